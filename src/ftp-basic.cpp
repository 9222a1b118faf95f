// The FTP control connection: replies, commands, data-connection addresses
// and the login.
#include "ftp-basic.h"

#include <arpa/inet.h>

#include <cerrno>
#include <utility>

#include "ftp-opie.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

/// Closes a data-connection socket unless it was handed to the caller.
class listening_socket {
 public:
  // Takes ownership of `fd`; a negative value, as from a failed bind, owns nothing and is not
  // closed.
  explicit listening_socket(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  listening_socket(const listening_socket &) = delete;
  listening_socket &operator=(const listening_socket &) = delete;
  ~listening_socket() {
    if (fd_ >= 0) {
      // Closing may change errno, and the caller may still need the value from the failure that
      // led here.
      const int saved = errno;
      fd_close(fd_);
      errno = saved;
    }
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes the socket.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// The reply class: the first digit of the final line, or 0.
char reply_class(const std::string &line) { return line.empty() ? 0 : line[0]; }

// Three digits and a blank end a reply: "230 Done" is final, while "230-Welcome" and free text are
// continuation lines. The four-byte minimum keeps the index accesses in range.
bool final_line_p(std::string_view line) {
  return line.size() >= 4 && c_isdigit(line[0]) && c_isdigit(line[1]) && c_isdigit(line[2]) &&
         line[3] == ' ';
}

void echo_reply_line(const std::string &line) {
  if (opt.serverresponse)
    logprintf(LOG_UNLESS_QUIET, "%s\n", escnonprint(line));
  else
    debug_logprintf("%s\n", escnonprint(line));
}

void echo_request(std::string_view command, const std::string &line) {
  if (!opt.serverresponse && !opt.debug) return;
  // The password is replaced by a fixed text in both kinds of output, so the log does not even
  // show its length.
  const bool secret = c_strcaseeq(command, "PASS");
  if (opt.serverresponse) {
    if (secret)
      logputs(LOG_IN_ALL_MODES, "--> PASS Turtle Power!\n\n");
    else
      logprintf(LOG_IN_ALL_MODES, "--> %s\r\n\n", escnonprint(line.substr(0, line.size() - 2)));
  } else if (secret) {
    debug_logprintf("\n--> PASS Turtle Power!\n\n");
  } else {
    debug_logprintf("\n--> %s\r\n\n", escnonprint(line.substr(0, line.size() - 2)));
  }
}

/// Sends one command; OUTCOME_NET_WRITE_FAILED when it cannot be written.
retrieval_status send_command(int csock, std::string_view command,
                              std::optional<std::string_view> value = std::nullopt) {
  // Building the request also logs it, so the command shows up in the log before the write is
  // tried.
  const std::string request = ftp_request(command, value);
  if (fd_write(csock, request.data(), request.size(), -1) < 0) return OUTCOME_NET_WRITE_FAILED;
  return OUTCOME_FTP_OK;
}

/// Sends one command and reads the reply into `reply`.
retrieval_status exchange(int csock, std::string *reply, std::string_view command,
                          std::optional<std::string_view> value = std::nullopt) {
  // Commands and replies run in lockstep: one command, then its whole reply. A reply left unread
  // would be taken for the answer to the next command.
  retrieval_status err = send_command(csock, command, value);
  if (err != OUTCOME_FTP_OK) return err;
  return ftp_response(csock, reply);
}

/// A command whose success is one reply class, with the outcome for any
/// other reply.
retrieval_status simple_command(int csock, char success, retrieval_status refused,
                                std::string_view command,
                                std::optional<std::string_view> value = std::nullopt) {
  std::string reply;
  retrieval_status err = exchange(csock, &reply, command, value);
  if (err != OUTCOME_FTP_OK) return err;
  // A reply that arrives but has the wrong class gives `refused`; failures to write or read keep
  // their own outcome from exchange.
  return reply_class(reply) == success ? OUTCOME_FTP_OK : refused;
}

/// A command that succeeds with `success`, gives OUTCOME_FTP_NO_SUCH_FILE
/// for 5xx and OUTCOME_FTP_BAD_RESPONSE for anything else.
retrieval_status file_command(int csock, char success, std::string *reply, std::string_view command,
                              std::optional<std::string_view> value) {
  std::string line;
  retrieval_status err = exchange(csock, &line, command, value);
  // Copied before the error check, so the caller's string is overwritten even on failure, with an
  // empty text when no complete reply came.
  if (reply) *reply = line;
  if (err != OUTCOME_FTP_OK) return err;
  // A 5xx reply means the file or directory is not there; other unexpected classes, such as 4xx,
  // count as a bad response.
  if (reply_class(line) == '5') return OUTCOME_FTP_NO_SUCH_FILE;
  return reply_class(line) == success ? OUTCOME_FTP_OK : OUTCOME_FTP_BAD_RESPONSE;
}

// ---- number scanning for the address replies ----

/// Reads one decimal byte (0 to 255) from the front of `s`.
bool read_byte(std::string_view &s, int *out) {
  int64_t value = 0;
  // The limit of 255 rejects a number such as 256 instead of cutting it down to a byte.
  if (!read_decimal(s, &value, 255)) return false;
  *out = static_cast<int>(value);
  return true;
}

/// A byte followed by a comma, which is consumed.
bool read_byte_comma(std::string_view &s, int *out) {
  // On failure `s` may already have lost its digits, so callers give up rather than try another
  // reading.
  if (!read_byte(s, out) || s.empty() || s.front() != ',') return false;
  s.remove_prefix(1);
  return true;
}

/// The reply text after its code, from its first digit on.
std::optional<std::string_view> numbers_after_code(std::string_view reply) {
  // The code is skipped first because it consists of digits itself: "227 Passive
  // (10,0,0,5,19,137)" gives "10,0,0,5,19,137)".
  std::string_view s = reply.substr(std::min<size_t>(3, reply.size()));
  while (!s.empty() && !c_isdigit(s.front())) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  return s;
}

/// A passive-mode command: sends it, requires 2xx and parses the reply.
template <typename Parse>
retrieval_status passive_command(int csock, std::string_view command,
                                 std::optional<std::string_view> value, Parse parse) {
  std::string reply;
  retrieval_status err = exchange(csock, &reply, command, value);
  if (err != OUTCOME_FTP_OK) return err;
  // The class is tested before parsing, so a refusal is told apart from a 2xx reply that makes no
  // sense. The callers that fall back to another command rely on this difference.
  if (reply_class(reply) != '2') return OUTCOME_FTP_PASV_REFUSED;
  return parse(reply) ? OUTCOME_FTP_OK : OUTCOME_FTP_BAD_PASV_REPLY;
}

/// An active-mode command: a listening socket on the control connection's
/// local address, announced with `command` and the argument `format` makes.
retrieval_status active_command(int csock, int *local_sock, std::string_view command,
                                std::string (*format)(const ip_address &, int), bool ipv4_only) {
  *local_sock = -1;
  ip_address local;
  // The server has to connect back to this machine, so the address announced is the one the
  // control connection already uses on this side.
  if (!socket_ip_address(csock, &local, SOCKET_SIDE_LOCAL)) return OUTCOME_FTP_SYSTEM_ERROR;
  // PORT has room for four address bytes only, so an IPv6 address cannot be announced with it.
  if (ipv4_only && local.family != AF_INET) return OUTCOME_FTP_SYSTEM_ERROR;
  int port = 0;
  // The socket is bound before the command goes out, because the command must name its port. If a
  // later step fails, the destructor closes the socket.
  listening_socket sock(bind_local(local, &port));
  if (sock.get() < 0) return OUTCOME_FTP_SYSTEM_ERROR;
  retrieval_status err = simple_command(csock, '2', OUTCOME_FTP_PORT_REFUSED, command, format(local, port));
  // A refusal leaves `local_sock` at -1, so the caller has nothing to close and can try another
  // command.
  if (err != OUTCOME_FTP_OK) return err;
  *local_sock = sock.release();
  return OUTCOME_FTP_OK;
}

/// The one-time-password challenge in a USER reply: the password to send,
/// or nothing when the challenge is malformed.
std::optional<std::string> otp_password(std::string_view reply, std::string_view prefix,
                                        std::string_view pass) {
  // The caller has already matched the prefix, so what remains starts with the sequence number:
  // "99 ab1234" gives sequence 99 and seed "ab1234".
  std::string_view s = reply.substr(prefix.size());
  int64_t sequence = 0;
  if (!read_decimal(s, &sequence, FTP_OTP_SEQUENCE_MAX) || s.empty() || s.front() != ' ') return std::nullopt;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // The seed runs to the next blank or, without one, to the end of the reply; text behind it is
  // ignored.
  const std::string_view seed = s.substr(0, s.find(' '));
  if (seed.empty()) return std::nullopt;
  return skey_response(static_cast<int>(sequence), seed, pass);
}

}  // namespace

// ---- replies and commands ----

void ftp_progress_text(const char *text) {
  // With server responses on, the commands themselves are logged, so the short progress texts are
  // left out.
  if (!opt.serverresponse) logputs(LOG_IF_VERBOSE, text);
}

// Reads lines until the final one and hands over just that line, without its line end.
// Continuation lines are echoed and dropped. On failure `line` keeps its old content.
retrieval_status ftp_response(int fd, std::string *line) {
  size_t total = 0;
  for (;;) {
    std::optional<std::string> got = fd_read_line(fd);
    if (!got) return OUTCOME_FTP_BAD_RESPONSE;
    // The limit applies to the sum of all lines, so a server that keeps sending continuation lines
    // cannot hold the loop forever.
    total += got->size();
    if (total > FTP_REPLY_MAX_SIZE) {
      // No system call failed here, so errno is set by hand to give callers that report it a
      // fitting reason.
      errno = EMSGSIZE;
      return OUTCOME_FTP_BAD_RESPONSE;
    }
    // The line feed goes first, then the carriage return before it, so both "\r\n" and a bare "\n"
    // are accepted.
    if (!got->empty() && got->back() == '\n') got->pop_back();
    if (!got->empty() && got->back() == '\r') got->pop_back();
    echo_reply_line(*got);
    if (final_line_p(*got)) {
      *line = std::move(*got);
      return OUTCOME_FTP_OK;
    }
  }
}

std::string ftp_request(std::string_view command, std::optional<std::string_view> value) {
  std::string line(command);
  if (value) {
    std::string arg(*value);
    // A line end inside the argument would end the command early and make the server read the rest
    // as another command. "a\nb" is therefore sent as "a b".
    if (arg.find_first_of("\r\n") != std::string::npos) {
      const std::string old = arg;
      for (char &c : arg)
        if (c == '\r' || c == '\n') c = ' ';
      // A password is never shown, not even in the debug output.
      const bool secret = c_strcaseeq(command, "PASS");
      const std::string name(command);
      debug_logprintf("\nDetected newlines in %s \"%s\"; changing to %s \"%s\"\n", name.c_str(),
                      secret ? PASSWORD_MASK : escnonprint(old), name.c_str(),
                      secret ? PASSWORD_MASK : escnonprint(arg));
    }
    line += ' ';
    line += arg;
  }
  // echo_request cuts off these two bytes again before logging, so the line end has to be in place
  // when it is called.
  line += "\r\n";
  echo_request(command, line);
  return line;
}

// ---- login and session set-up ----

retrieval_status ftp_login(int csock, std::string_view user, std::string_view pass) {
  std::string reply;
  // The server speaks first: its greeting must be read before USER is sent, or it would be taken
  // for the reply to USER.
  retrieval_status err = ftp_response(csock, &reply);
  if (err != OUTCOME_FTP_OK) return err;
  if (reply_class(reply) != '2') return OUTCOME_FTP_SERVER_ERROR;

  err = exchange(csock, &reply, "USER", user);
  if (err != OUTCOME_FTP_OK) return err;
  // A 2xx reply to USER means the login is complete without a password, and PASS is not sent.
  if (reply_class(reply) == '2') return OUTCOME_FTP_OK;
  if (reply_class(reply) != '3') return OUTCOME_FTP_LOGIN_REFUSED;

  std::string password(pass);
  for (std::string_view prefix : {"331 s/key ", "331 opiekey "}) {
    // The prefixes end in a blank, so what follows them is the sequence number. An ordinary 331
    // reply matches neither, and the password goes out as given.
    if (!c_startswith_nocase(reply, prefix)) continue;
    std::optional<std::string> response = otp_password(reply, prefix, pass);
    // With a malformed challenge the login stops here, and the plain password is not sent in its
    // place.
    if (!response) return OUTCOME_FTP_LOGIN_REFUSED;
    password = std::move(*response);
    break;
  }
  err = exchange(csock, &reply, "PASS", password);
  if (err != OUTCOME_FTP_OK) return err;
  return reply_class(reply) == '2' ? OUTCOME_FTP_OK : OUTCOME_FTP_LOGIN_INCORRECT;
}

retrieval_status ftp_syst(int csock, ftp_system_type *system, ftp_unix_flavour *flavour) {
  std::string reply;
  retrieval_status err = exchange(csock, &reply, "SYST");
  if (err != OUTCOME_FTP_OK) return err;
  // Only 5xx is an error; after another class the text is still examined and may simply end as
  // SYS_OTHER.
  if (reply_class(reply) == '5') return OUTCOME_FTP_SERVER_ERROR;

  *flavour = UNIX_OTHER;
  std::string_view rest(reply);
  const size_t first_blank = rest.find(' ');
  // Keeps the text from the first blank on, then takes the word behind it: "215 UNIX Type: L8"
  // gives "UNIX".
  rest = first_blank == rest.npos ? std::string_view() : rest.substr(first_blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view word = rest.substr(0, rest.find(' '));

  static constexpr std::pair<std::string_view, ftp_system_type> systems[] = {
      {"VMS", SYS_VMS},          {"UNIX", SYS_UNIX},   {"WINDOWS_NT", SYS_WINNT},
      {"WINDOWS2000", SYS_WINNT}, {"MACOS", SYS_MACOS}, {"OS/400", SYS_OS400},
  };
  *system = SYS_OTHER;
  for (const auto &[name, type] : systems)
    if (!word.empty() && c_strcaseeq(word, name)) *system = type;
  if (*system == SYS_UNIX) {
    // The flavour is taken from the start of the whole reply, code included, so a UNIX server with
    // another code or wording stays UNIX_OTHER.
    if (c_startswith_nocase(reply, "215 UNIX Type: L8"))
      *flavour = UNIX_L8;
    else if (c_startswith_nocase(reply, "215 UNIX MultiNet Unix Emulation V5.3(93)"))
      *flavour = UNIX_MULTINET;
  }
  return OUTCOME_FTP_OK;
}

retrieval_status ftp_pwd(int csock, std::string *pwd) {
  std::string reply;
  retrieval_status err = exchange(csock, &reply, "PWD");
  if (err != OUTCOME_FTP_OK) return err;
  if (reply_class(reply) == '5') return OUTCOME_FTP_SERVER_ERROR;
  const size_t open = reply.find('"');
  // The directory is the text between the first two quotes: 257 "/pub" is current gives /pub.
  // Without an opening quote, `close` becomes npos as well, so the next test covers both missing
  // quotes.
  const size_t close = open == std::string::npos ? open : reply.find('"', open + 1);
  if (close == std::string::npos) return OUTCOME_FTP_SERVER_ERROR;
  *pwd = reply.substr(open + 1, close - open - 1);
  return OUTCOME_FTP_OK;
}

retrieval_status ftp_type(int csock, char type) {
  // The view is given its length of 1, so the terminating zero is not sent.
  const char letter[] = {type, 0};
  return simple_command(csock, '2', OUTCOME_FTP_TYPE_REFUSED, "TYPE", std::string_view(letter, 1));
}

retrieval_status ftp_cwd(int csock, std::string_view dir) {
  return file_command(csock, '2', nullptr, "CWD", dir);
}

retrieval_status ftp_size(int csock, std::string_view file, int64_t *size) {
  *size = 0;
  std::string reply;
  retrieval_status err = exchange(csock, &reply, "SIZE", file);
  if (err != OUTCOME_FTP_OK) return err;
  // A server that refuses SIZE is no failure: the size stays 0. Callers therefore cannot tell an
  // unknown size from an empty file.
  if (reply_class(reply) == '5') return OUTCOME_FTP_OK;
  // Skips the code and the blank: "213 2048" gives 2048. Text that is not a number also leaves 0
  // and still succeeds.
  std::string_view digits = std::string_view(reply).substr(std::min<size_t>(4, reply.size()));
  int64_t value = 0;
  if (read_decimal(digits, &value)) *size = value;
  return OUTCOME_FTP_OK;
}

retrieval_status ftp_rest(int csock, int64_t offset) {
  // Success is 3xx because REST merely sets the offset and the server waits for the command that
  // uses it.
  return simple_command(csock, '3', OUTCOME_FTP_REST_REFUSED, "REST", number_to_static_string(offset));
}

retrieval_status ftp_retr(int csock, std::string_view file, std::string *reply) {
  // Success is 1xx, the reply that opens the transfer. The closing reply comes after the data and
  // must be read separately, before the next command.
  return file_command(csock, '1', reply, "RETR", file);
}

// Tries "LIST -a" first and falls back to plain LIST after any failure. `avoid_list` is looked at
// only once "LIST -a" has failed, so with both flags set plain LIST is still sent. `list_a_used`
// tells the caller which form worked.
retrieval_status ftp_list(int csock, std::optional<std::string_view> file, bool avoid_list_a,
                          bool avoid_list, bool *list_a_used, std::string *reply) {
  *list_a_used = false;
  const std::string with_a = file ? concat_strings("-a ", *file) : std::string("-a");
  retrieval_status err = OUTCOME_FTP_BAD_RESPONSE;
  if (avoid_list_a) {
    debug_logprintf("(skipping \"LIST -a\")");
  } else {
    err = file_command(csock, '1', reply, "LIST", with_a);
    if (err == OUTCOME_FTP_OK) {
      *list_a_used = true;
      return err;
    }
    if (avoid_list) {
      debug_logprintf("(skipping \"LIST\")");
      return err;
    }
  }
  return file_command(csock, '1', reply, "LIST", file);
}

// ---- data connections ----

retrieval_status ftp_port(int csock, int *local_sock) {
  return active_command(csock, local_sock, "PORT", ip_address_to_port_repr, true);
}

retrieval_status ftp_lprt(int csock, int *local_sock) {
  return active_command(csock, local_sock, "LPRT", ip_address_to_lprt_repr, false);
}

retrieval_status ftp_eprt(int csock, int *local_sock) {
  return active_command(csock, local_sock, "EPRT", ip_address_to_eprt_repr, false);
}

retrieval_status ftp_do_port(int csock, int *local_sock) {
  *local_sock = -1;
  // The command is chosen by the peer's address family: PORT for IPv4, EPRT for IPv6.
  const int family = socket_family(csock, SOCKET_SIDE_PEER);
  if (family == AF_INET) {
    ftp_progress_text(_("==> PORT ... "));
    return ftp_port(csock, local_sock);
  }
  if (family != AF_INET6) return OUTCOME_FTP_SYSTEM_ERROR;
  ftp_progress_text(_("==> EPRT ... "));
  retrieval_status err = ftp_eprt(csock, local_sock);
  // LPRT is tried only when the server answered EPRT with a refusal. After a local or connection
  // failure it would not help, so that outcome is returned as it is.
  if (err == OUTCOME_FTP_PORT_REFUSED) {
    ftp_progress_text(_("==> LPRT ... "));
    err = ftp_lprt(csock, local_sock);
  }
  return err;
}

retrieval_status ftp_pasv(int csock, ip_address *addr, int *port) {
  *addr = ip_address{};
  return passive_command(csock, "PASV", std::nullopt,
                         [&](const std::string &reply) { return ftp_parse_pasv_reply(reply, addr, port); });
}

retrieval_status ftp_lpsv(int csock, ip_address *addr, int *port) {
  return passive_command(csock, "LPSV", std::nullopt,
                         [&](const std::string &reply) { return ftp_parse_lpsv_reply(reply, addr, port); });
}

retrieval_status ftp_epsv(int csock, const ip_address &addr, int *port) {
  // The argument names the address family wanted, 1 for IPv4 and 2 for IPv6. The reply holds just
  // a port, which is why the function takes an address but gives none back.
  return passive_command(csock, "EPSV", addr.family == AF_INET ? "1" : "2", [&](const std::string &reply) {
    debug_logprintf("respline is %s\n", escnonprint(reply));
    return ftp_parse_epsv_reply(reply, port);
  });
}

// Picks the passive command by the peer's family, with LPSV as the fallback when EPSV is refused.
// `port` is meaningful only on success.
retrieval_status ftp_do_pasv(int csock, ip_address *addr, int *port) {
  ip_address peer;
  if (!socket_ip_address(csock, &peer, SOCKET_SIDE_PEER)) return OUTCOME_FTP_SYSTEM_ERROR;
  retrieval_status err;
  if (peer.family == AF_INET) {
    ftp_progress_text(_("==> PASV ... "));
    // The address in the reply is parsed but dropped; the data connection goes to the control
    // connection's peer. A server behind address translation may announce an address that cannot
    // be reached from here.
    ip_address announced;
    err = ftp_pasv(csock, &announced, port);
  } else {
    ftp_progress_text(_("==> EPSV ... "));
    err = ftp_epsv(csock, peer, port);
    if (err == OUTCOME_FTP_PASV_REFUSED) {
      ftp_progress_text(_("==> LPSV ... "));
      ip_address announced;
      err = ftp_lpsv(csock, &announced, port);
    }
  }
  *addr = peer;
  return err;
}

bool ftp_parse_pasv_reply(std::string_view reply, ip_address *addr, int *port) {
  std::optional<std::string_view> found = numbers_after_code(reply);
  if (!found) return false;
  std::string_view s = *found;
  int bytes[6];
  for (int i = 0; i < 5; ++i)
    if (!read_byte_comma(s, &bytes[i])) return false;
  // The last number has no comma behind it; the text that follows is ignored.
  if (!read_byte(s, &bytes[5])) return false;
  const int announced = (bytes[4] << 8) | bytes[5];
  if (announced == 0) return false;
  ip_address ip;
  ip.family = AF_INET;
  for (int i = 0; i < 4; ++i) ip.address[static_cast<size_t>(i)] = static_cast<unsigned char>(bytes[i]);
  *addr = ip;
  *port = announced;
  return true;
}

bool ftp_parse_lpsv_reply(std::string_view reply, ip_address *addr, int *port) {
  std::optional<std::string_view> found = numbers_after_code(reply);
  if (!found) return false;
  std::string_view s = *found;
  int family = 0, length = 0;
  if (!read_byte_comma(s, &family) || (family != 4 && family != 6)) return false;
  // The length must fit the family, 4 or 16, which also bounds the loop that fills the address.
  if (!read_byte_comma(s, &length) || length != (family == 4 ? 4 : 16)) return false;
  ip_address ip;
  ip.family = family == 4 ? AF_INET : AF_INET6;
  for (int i = 0; i < length; ++i) {
    int byte = 0;
    if (!read_byte_comma(s, &byte)) return false;
    ip.address[static_cast<size_t>(i)] = static_cast<unsigned char>(byte);
  }
  int port_length = 0, high = 0, low = 0;
  if (!read_byte_comma(s, &port_length) || port_length > 2) return false;
  if (!read_byte_comma(s, &high) || !read_byte(s, &low)) return false;
  const int announced = (high << 8) | low;
  if (announced == 0) return false;
  debug_logprintf("lpsv addr is: %s\n", print_address(ip).c_str());
  debug_logprintf("tmpprt[0] is: %d\n", high);
  debug_logprintf("tmpprt[1] is: %d\n", low);
  debug_logprintf("*port is: %d\n", announced);
  *addr = ip;
  *port = announced;
  return true;
}

// Accepts the form (|||5001|), where any printable, non-blank character can stand in for the bar
// as long as it is the same throughout. The fields between the first three are empty, since only
// the port is announced.
bool ftp_parse_epsv_reply(std::string_view reply, int *port) {
  const size_t open = reply.find('(');
  if (open == reply.npos) return false;
  std::string_view s = reply.substr(open + 1);
  if (s.size() < 3) return false;
  const char delim = s[0];
  if (delim < 33 || delim > 126 || s[1] != delim || s[2] != delim) return false;
  s.remove_prefix(3);
  // At most five digits: "00080" is port 80, a sixth digit makes the reply invalid.
  if (s.size() > 5 && c_isdigit(s[0]) && c_isdigit(s[1]) && c_isdigit(s[2]) && c_isdigit(s[3]) &&
      c_isdigit(s[4]) && c_isdigit(s[5]))
    return false;
  int64_t value = 0;
  if (!read_decimal(s, &value, 65535) || value < 1) return false;
  // The number must be followed directly by the delimiter and the closing parenthesis, so
  // "(|||5001)" is rejected.
  if (s.size() < 2 || s[0] != delim || s[1] != ')') return false;
  *port = static_cast<int>(value);
  return true;
}

std::string ip_address_to_port_repr(const ip_address &addr, int port) {
  const auto &a = addr.address;
  // The port is split into its high and low byte: 5001 becomes 19,137, the reverse of what the
  // PASV parser does.
  return aprintf("%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], (port >> 8) & 0xff, port & 0xff);
}

std::string ip_address_to_lprt_repr(const ip_address &addr, int port) {
  const bool v4 = addr.family == AF_INET;
  std::string out = v4 ? "4,4" : "6,16";
  const size_t length = v4 ? 4 : 16;
  for (size_t i = 0; i < length; ++i) out += aprintf(",%d", addr.address[i]);
  out += aprintf(",2,%d,%d", (port >> 8) & 0xff, port & 0xff);
  return out;
}

std::string ip_address_to_eprt_repr(const ip_address &addr, int port) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(addr.family, addr.address.data(), text, sizeof text);
  return aprintf("|%d|%s|%d|", addr.family == AF_INET ? 1 : 2, text, port);
}

// ---- reply texts ----

char ftp_process_type(const std::optional<std::string> &params) {
  // The size test makes sure a letter follows "type=": "type=a" gives 'A', while a bare "type="
  // falls through to 'I'.
  if (params && params->size() > 5 && c_startswith_nocase(*params, "type=")) return c_toupper((*params)[5]);
  return 'I';
}

int64_t ftp_expected_bytes(std::string_view reply) {
  // Tries one opening parenthesis after another, because a file name may contain some: in "150
  // Opening a(1).txt (2048 bytes)" the 1 is not followed by "byte", so the search goes on and
  // finds 2048. A result of 0 means no size was found.
  for (size_t open = reply.find('('); open != reply.npos; open = reply.find('(', open + 1)) {
    std::string_view s = reply.substr(open + 1);
    int64_t value = 0;
    if (!read_decimal(s, &value)) continue;
    while (!s.empty() && c_isspace(s.front())) s.remove_prefix(1);
    if (c_startswith_nocase(s, "byte")) return value;
  }
  return 0;
}
