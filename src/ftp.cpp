// The FTP client: transfer sessions, the retry loop, listings, globbing and
// recursion.
#include "ftp.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <utility>

#include "ascii.h"
#include "connect.h"
#include "convert.h"
#include "exits.h"
#include "files.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "progress.h"
#include "recur.h"
#include "url.h"
#include "utils.h"
#include "warc.h"

// The rest of the client reads a negative `control_fd` as "no session": prepare_command then asks
// for a new login. Resetting it here also makes a second call harmless, which matters because
// error paths and their callers may both close.
void ftp_connection::close_control() {
  if (control_fd >= 0) fd_close(control_fd);
  control_fd = -1;
}

namespace {

/// Owns one data-connection socket (connected or listening).
class data_socket {
 public:
  data_socket() = default;
  ~data_socket() { reset(); }
  data_socket(const data_socket &) = delete;
  data_socket &operator=(const data_socket &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    // The old socket goes before the new one is stored, so an object holds at most one. `errno` is
    // kept across the close because callers still report the failure that led to it.
    if (fd_ >= 0) {
      const int saved = errno;
      fd_close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  /// The place for a function that hands over a new socket.
  int *receive() {
    // The held socket is closed first, since the callee writes straight into `fd_` and would
    // otherwise overwrite the last reference to an open descriptor.
    reset();
    return &fd_;
  }

 private:
  int fd_ = -1;
};

/// One try of a transfer and what it learns on the way.
struct ftp_try {
  ftp_try(ftp_connection &connection, const url &location) : con(connection), u(location) {}

  ftp_connection &con;
  const url &u;
  int64_t announced = 0;  ///< the size a listing gave, 0 when none
  int64_t *received = nullptr;  ///< bytes of the file present after the try, offset included
  // Offset the try resumes from; 0 means the whole file. run_try passes 0 for a listing, so
  // listings are fetched in full.
  int64_t restval = 0;
  // Number of the try, from 1. Above 1, open_local_file may truncate an existing file even where
  // clobbering is not allowed.
  int count = 1;
  int64_t *last_expected_bytes = nullptr;  ///< the size the previous final reply announced
  // Points into the ftp_retry, so that backups are rotated once for all tries together and a retry
  // does not push the partial file into the backups.
  bool *backups_rotated = nullptr;
  FILE *warc_out = nullptr;  ///< the archive copy of a retrieved file, or null
  bool opened_file = false;
  // Full size of the file, 0 while unknown. It is filled from the SIZE reply, then from the
  // previous final reply if still 0, and a size from the listing overrides both just before the
  // body is read.
  int64_t expected_bytes = 0;
  // Set when the server refused REST. The body then starts at byte 0 although `restval` is not 0,
  // and transfer_body asks the reader to skip the part already on disk.
  bool rest_failed = false;
  bool list_a_used = false;
  // Bytes the first pass brought with "LIST -a"; another_listing_pass compares the plain LIST of
  // the second pass with it.
  int64_t list_a_bytes = 0;
  data_socket data;
  data_socket listener;
};

/// An error line of the session: it ends the pending progress line first.
void error_line(const std::string &text) {
  logputs(LOG_IF_VERBOSE, "\n");
  logputs(LOG_UNLESS_QUIET, text.c_str());
}

/// Closes the control connection after a failed exchange, with the message
/// of a bad reply or a failed write.
retrieval_status drop_control(ftp_connection &con, retrieval_status err) {
  // Other outcomes close the connection without a message. The outcome is handed back unchanged so
  // that a caller can close and return in one statement.
  if (err == OUTCOME_FTP_BAD_RESPONSE)
    error_line(_("Error in server response, closing control connection.\n"));
  else if (err == OUTCOME_NET_WRITE_FAILED)
    error_line(_("Write failed, closing control connection.\n"));
  con.close_control();
  return err;
}

// These two outcomes mean the dialogue itself broke down, so the control connection cannot be used
// further. Refusals by the server are not included: callers handle those one by one, often keeping
// the session.
bool reply_failed_p(retrieval_status err) {
  return err == OUTCOME_FTP_BAD_RESPONSE || err == OUTCOME_NET_WRITE_FAILED;
}

// A quota of 0 means no limit. The comparison is strict: with a quota of 1000, a total of 1000
// bytes still passes and 1001 stops.
bool quota_exceeded_p() { return opt.quota && total_downloaded_bytes > opt.quota; }

struct credentials {
  std::string user;
  std::string password;
};

/// The URL's user and password, completed from netrc and the settings.
credentials login_credentials(const url &u) {
  std::optional<std::string> user = u.user;
  std::optional<std::string> password = u.password;
  // The URL comes first, then netrc, then the FTP settings, then the general ones, and last the
  // anonymous defaults. Name and password are completed separately, so each may come from a
  // different source. After the fallbacks both hold a value, possibly an empty password, which is
  // why they can be dereferenced at the end.
  search_netrc(u.host.c_str(), user, password, true);
  if (!user) user = opt.ftpuser ? opt.ftpuser : opt.user ? opt.user : std::string("anonymous");
  if (!password)
    password = opt.ftppassword ? opt.ftppassword
               : opt.password  ? opt.password
                               : std::optional<std::string>(opt.ftpanonymouspassword.value_or(""));
  return {std::move(*user), std::move(*password)};
}

retrieval_status connect_control(ftp_connection &con, const url &u) {
  const url *proxy = con.proxy_url;
  // With a proxy the connection goes to the proxy's host and port; log_in then names the real
  // server. `errno` is read right after the call, because it decides between an outcome that is
  // retried and one that ends the retrieval.
  const int fd = connect_to_host(proxy ? proxy->host : u.host, proxy ? proxy->port : u.port);
  if (fd == CONNECT_HOST_UNRESOLVED) return OUTCOME_HOST_LOOKUP_FAILED;
  if (fd < 0) return retryable_socket_connect_error(errno) ? OUTCOME_CONNECT_FAILED : OUTCOME_CONNECT_IMPOSSIBLE;
  con.control_fd = fd;
  return OUTCOME_FTP_OK;
}

retrieval_status log_in(ftp_connection &con, const url &u) {
  const credentials who = login_credentials(u);
  logprintf(LOG_IF_VERBOSE, _("Logging in as %s ... "), escnonprint(who.user));
  if (opt.serverresponse) logputs(LOG_IN_ALL_MODES, "\n");
  // Through a proxy the server to reach travels in the user name.
  const std::string login_user = con.proxy_url ? concat_strings(who.user, "@", u.host) : who.user;
  const retrieval_status err = ftp_login(con.control_fd, login_user, who.password);
  const char *message = nullptr;
  // Every outcome but success leaves the control connection closed, so a failed login cannot be
  // mistaken for an open session by the next try. A refused login is retried by ftp_loop_internal,
  // while an incorrect one is final.
  switch (err) {
    case OUTCOME_FTP_OK:
      if (!opt.serverresponse) logputs(LOG_IF_VERBOSE, _("Logged in!\n"));
      return err;
    case OUTCOME_FTP_BAD_RESPONSE:
    case OUTCOME_NET_WRITE_FAILED:
      return drop_control(con, err);
    case OUTCOME_FTP_SERVER_ERROR:
      message = _("Error in server greeting.\n");
      break;
    case OUTCOME_FTP_LOGIN_REFUSED:
      message = _("The server refuses login.\n");
      break;
    case OUTCOME_FTP_LOGIN_INCORRECT:
      message = _("Login incorrect.\n");
      break;
    default:
      break;
  }
  if (message) error_line(message);
  con.close_control();
  return err;
}

/// SYST, and the listing command it settles for some systems.
retrieval_status learn_system(ftp_connection &con) {
  ftp_progress_text(_("==> SYST ... "));
  const retrieval_status err = ftp_syst(con.control_fd, &con.system_type, &con.unix_flavour);
  if (reply_failed_p(err)) return drop_control(con, err);
  // A server that does not answer SYST usefully is no reason to give up: the session goes on with
  // the system type as ftp_syst left it.
  if (err == OUTCOME_FTP_SERVER_ERROR)
    error_line(_("Server error, can't determine system type.\n"));
  else
    ftp_progress_text(_("done.    "));
  // STATE_LIST_DECIDED makes another_listing_pass accept the first listing, and the second bit
  // tells ftp_list which form of the command to leave out. Systems not named here find their
  // command by comparing two listings.
  if (con.system_type == SYS_VMS) {
    debug_logprintf("\nVMS: I know it and I will use \"LIST\" as standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_LIST_A;
  } else if (con.system_type == SYS_UNIX && con.unix_flavour == UNIX_MULTINET) {
    debug_logprintf("\nUNIX MultiNet: I know it and I will use \"LIST\" as standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_LIST_A;
  } else if (con.system_type == SYS_UNIX && con.unix_flavour == UNIX_L8) {
    debug_logprintf("\nUNIX TYPE L8: I know it and I will use \"LIST -a\" as standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_LIST;
  }
  return OUTCOME_FTP_OK;
}

/// PWD and TYPE after the login.
retrieval_status learn_directory_and_type(ftp_connection &con, const url &u) {
  ftp_progress_text(_("==> PWD ... "));
  std::string pwd;
  retrieval_status err = ftp_pwd(con.control_fd, &pwd);
  if (reply_failed_p(err)) return drop_control(con, err);
  // Without a usable PWD reply the root stands in, so cwd_target turns a relative "pub" into
  // "/pub".
  con.initial_dir = err == OUTCOME_FTP_SERVER_ERROR ? std::string("/") : pwd;
  ftp_progress_text(_("done.\n"));

  const char type = ftp_process_type(u.params);
  ftp_progress_text(aprintf(_("==> TYPE %c ... "), type).c_str());
  err = ftp_type(con.control_fd, type);
  if (reply_failed_p(err)) return drop_control(con, err);
  // The transfer type must be accepted before any data is moved. The connection is closed here, so
  // the retry that follows this outcome starts with a fresh login.
  if (err == OUTCOME_FTP_TYPE_REFUSED) {
    error_line(aprintf(_("Unknown type `%c', closing control connection.\n"), type));
    con.close_control();
    return err;
  }
  ftp_progress_text(_("done.  "));
  return OUTCOME_FTP_OK;
}

/// Connects, logs in and learns the server's system, directory and type.
retrieval_status open_session(ftp_connection &con, const url &u) {
  // The order matters: the login needs the connection, and the system type and initial directory
  // must be known before change_directory builds its path. Each step after the connect closes the
  // control connection itself when it fails, so nothing is left to undo here.
  retrieval_status err = connect_control(con, u);
  if (err != OUTCOME_FTP_OK) return err;
  if ((err = log_in(con, u)) != OUTCOME_FTP_OK) return err;
  if ((err = learn_system(con)) != OUTCOME_FTP_OK) return err;
  return learn_directory_and_type(con, u);
}

/// The directory to change to: a relative one is taken from the initial
/// directory, except on servers whose paths are not Unix-like.
std::string cwd_target(const ftp_connection &con, const std::string &dir) {
  // A path such as "C:/pub" counts as absolute on a system that is not Unix; on Unix it is an
  // ordinary relative name. `dir` must not be empty, because its first character is read;
  // change_directory returns earlier for an empty directory.
  const bool drive = con.system_type != SYS_UNIX && dir.size() >= 2 && c_isalpha(dir[0]) && dir[1] == ':';
  if (dir.front() == '/' || con.system_type == SYS_VMS || con.system_type == SYS_OS400 || drive) return dir;
  // Trailing slashes are trimmed so that exactly one separates the parts: "/home/joe/" and "pub"
  // give "/home/joe/pub", and an initial directory of "/" shrinks to nothing and gives "/pub".
  std::string_view pwd = con.initial_dir ? std::string_view(*con.initial_dir) : std::string_view();
  while (!pwd.empty() && pwd.back() == '/') pwd.remove_suffix(1);
  std::string target = concat_strings(pwd, "/", dir);
  debug_logprintf("Prepended initial PWD to relative path:\n");
  debug_logprintf("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", escnonprint(std::string(pwd)), escnonprint(dir),
                  escnonprint(target));
  return target;
}

retrieval_status change_directory(ftp_connection &con, const url &u) {
  if (!(con.cmd & DO_CWD)) {
    logputs(LOG_IF_VERBOSE, _("==> CWD not required.\n"));
    return OUTCOME_FTP_OK;
  }
  if (u.directory.empty()) {
    logputs(LOG_IF_VERBOSE, _("==> CWD not needed.\n"));
    return OUTCOME_FTP_OK;
  }
  debug_logprintf("changing working directory\n");
  const std::string target = cwd_target(con, u.directory);
  const bool vms = con.system_type == SYS_VMS;
  // On VMS a relative target stays relative, so the walk first returns to the initial directory;
  // on a kept connection the current directory may be that of an earlier listing. A target "a/b"
  // therefore takes three steps: the initial directory, "a/b" and "[]". Other systems take one.
  // The number of a step appears only in the log.
  std::vector<std::pair<int, std::string>> steps;
  if (vms && target.front() != '/') {
    debug_logprintf("Using two-step CWD for relative path.\n");
    steps.emplace_back(0, con.initial_dir.value_or(""));
  }
  steps.emplace_back(1, target);
  if (vms && target.find('/') != std::string::npos) {
    debug_logprintf("Using extra \"CWD []\" step for VMS server.\n");
    steps.emplace_back(2, "[]");
  }
  for (const auto &[number, dir] : steps) {
    ftp_progress_text(aprintf(_("==> CWD (%d) %s ... "), number, escnonprint(dir)).c_str());
    const retrieval_status err = ftp_cwd(con.control_fd, dir);
    // This outcome ends the retrieval in ftp_loop_internal, as a repeated try would ask for the
    // same directory. The message names the directory from the URL even when an auxiliary step was
    // the one refused.
    if (err == OUTCOME_FTP_NO_SUCH_FILE) {
      error_line(aprintf(_("No such directory %s.\n\n"), quote(u.directory)));
      con.close_control();
      return err;
    }
    if (err != OUTCOME_FTP_OK) return drop_control(con, err);
    ftp_progress_text(_("done.\n"));
  }
  return OUTCOME_FTP_OK;
}

retrieval_status ask_size(ftp_try &t) {
  // A size from the listing makes the question needless, and a pure listing pass has no file to
  // ask about.
  if (!(t.con.cmd & DO_RETR) || t.announced) return OUTCOME_FTP_OK;
  ftp_progress_text(aprintf(_("==> SIZE %s ... "), escnonprint(t.u.file_part)).c_str());
  int64_t size = 0;
  const retrieval_status err = ftp_size(t.con.control_fd, t.u.file_part, &size);
  if (err != OUTCOME_FTP_OK) return drop_control(t.con, err);
  // A size of 0 counts as unknown.
  t.expected_bytes = size;
  ftp_progress_text(size ? aprintf("%s\n", number_to_static_string(size)).c_str() : _("done.\n"));
  return OUTCOME_FTP_OK;
}

/// Passive mode first; active mode when passive is off or fails.
retrieval_status open_data_connection(ftp_try &t) {
  ftp_connection &con = t.con;
  // A refused or unreadable PASV reply leaves the control connection usable, so the code falls
  // through to PORT on the same session. Failing to connect to the announced port is different: it
  // ends the try and closes the session, without a fallback to active mode.
  if (opt.passiveftp) {
    ip_address addr;
    int port = 0;
    const retrieval_status err = ftp_do_pasv(con.control_fd, &addr, &port);
    if (reply_failed_p(err)) return drop_control(con, err);
    if (err == OUTCOME_FTP_PASV_REFUSED) {
      error_line(_("Cannot initiate PASV transfer.\n"));
    } else if (err == OUTCOME_FTP_BAD_PASV_REPLY) {
      error_line(_("Cannot parse PASV response.\n"));
    } else if (err == OUTCOME_FTP_OK) {
      debug_logprintf("trying to connect to %s port %d\n", print_address(addr).c_str(), port);
      const int fd = connect_to_ip(addr, port, nullptr);
      if (fd < 0) {
        // Saved before close_control, which may change `errno`; both the message and the choice of
        // outcome depend on the connect error.
        const int saved = errno;
        con.close_control();
        logprintf(LOG_IF_VERBOSE, _("couldn't connect to %s port %d: %s\n"), print_address(addr).c_str(), port,
                  std::strerror(saved));
        return retryable_socket_connect_error(saved) ? OUTCOME_CONNECT_FAILED : OUTCOME_CONNECT_IMPOSSIBLE;
      }
      t.data.reset(fd);
      ftp_progress_text(_("done.    "));
      return OUTCOME_FTP_OK;
    }
  }
  // In active mode this only sets up the listening socket. The server connects after it has
  // received the transfer command, so accept_data_connection runs after RETR or LIST has been
  // sent.
  const retrieval_status err = ftp_do_port(con.control_fd, t.listener.receive());
  if (reply_failed_p(err)) return drop_control(con, err);
  // This failure is local, so the control connection stays open and a later try can reuse the
  // session.
  if (err == OUTCOME_FTP_SYSTEM_ERROR) {
    error_line(aprintf(_("Bind error (%s).\n"), std::strerror(errno)));
    return err;
  }
  if (err == OUTCOME_FTP_PORT_REFUSED) {
    error_line(_("Invalid PORT.\n"));
    con.close_control();
    return err;
  }
  ftp_progress_text(_("done.    "));
  return OUTCOME_FTP_OK;
}

retrieval_status restart_transfer(ftp_try &t) {
  // REST applies to the command that follows it, so it is sent directly before RETR, after the
  // data connection has been arranged.
  if (!(t.con.cmd & DO_RETR) || !t.restval) return OUTCOME_FTP_OK;
  ftp_progress_text(aprintf(_("==> REST %s ... "), number_to_static_string(t.restval)).c_str());
  const retrieval_status err = ftp_rest(t.con.control_fd, t.restval);
  if (reply_failed_p(err)) return drop_control(t.con, err);
  // The refusal is not an error. `restval` keeps its value and the local file is still opened for
  // appending; the server sends from byte 0, and transfer_body has the bytes before the offset
  // skipped.
  if (err == OUTCOME_FTP_REST_REFUSED) {
    logputs(LOG_IF_VERBOSE, _("\nREST failed, starting from scratch.\n"));
    t.rest_failed = true;
  } else {
    ftp_progress_text(_("done.    "));
  }
  return OUTCOME_FTP_OK;
}

retrieval_status send_retr(ftp_try &t) {
  if (opt.verbose > 0 && !opt.serverresponse && t.restval) logputs(LOG_IF_VERBOSE, "\n");
  ftp_progress_text(aprintf(_("==> RETR %s ... "), escnonprint(t.u.file_part)).c_str());
  const retrieval_status err = ftp_retr(t.con.control_fd, t.u.file_part);
  // The control connection stays open, since only this one name failed: a walk over a listing goes
  // on with the next entry on the same session.
  if (err == OUTCOME_FTP_NO_SUCH_FILE) {
    error_line(aprintf(_("No such file %s.\n\n"), quote(t.u.file_part)));
    return err;
  }
  if (err != OUTCOME_FTP_OK) return drop_control(t.con, err);
  ftp_progress_text(_("done.\n"));
  // A file whose size is still unknown borrows the size from the final reply of an earlier try. On
  // the first try that value is 0 as well, and the length stays unknown.
  if (!t.expected_bytes) t.expected_bytes = *t.last_expected_bytes;
  return OUTCOME_FTP_OK;
}

retrieval_status send_list(ftp_try &t) {
  ftp_connection &con = t.con;
  ftp_progress_text(_("==> LIST ... "));
  // The state bits exclude the forms of the command already ruled out, and `list_a_used` reports
  // whether "LIST -a" was the one that worked. No path is given: the listing is of the current
  // directory, which change_directory has set.
  const retrieval_status err = ftp_list(con.control_fd, std::nullopt, con.state & STATE_NO_LIST_A,
                                        con.state & STATE_NO_LIST, &t.list_a_used);
  if (err == OUTCOME_FTP_NO_SUCH_FILE) {
    error_line(aprintf(_("No such file or directory %s.\n\n"), quote(".")));
    return err;
  }
  if (err != OUTCOME_FTP_OK) return drop_control(con, err);
  ftp_progress_text(_("done.\n"));
  if (!t.expected_bytes) t.expected_bytes = *t.last_expected_bytes;
  return OUTCOME_FTP_OK;
}

/// In active mode, the server's connection, taken only from the address the
/// control connection goes to.
retrieval_status accept_data_connection(ftp_try &t) {
  // In passive mode the data socket is connected already and nothing is to be accepted.
  if (t.data.get() >= 0) return OUTCOME_FTP_OK;
  ip_address peer;
  int fd = -1;
  // The expected address is read from the control connection, so a connection from another host is
  // not taken as the data of this transfer. `errno` from whichever of the two calls failed feeds
  // the message below.
  if (socket_ip_address(t.con.control_fd, &peer, SOCKET_SIDE_PEER)) fd = accept_connection_from(t.listener.get(), peer);
  if (fd < 0) {
    logprintf(LOG_UNLESS_QUIET, _("accept: %s\n"), std::strerror(errno));
    // The server may still answer the transfer command; a later try starts
    // on a fresh control connection.
    t.con.close_control();
    return OUTCOME_CONNECT_FAILED;
  }
  t.data.reset(fd);
  return OUTCOME_FTP_OK;
}

void log_target_error(const std::string &target) {
  logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(target), std::strerror(errno));
}

/// Opens the local file of the transfer; the output document for a file
/// when one is set.
retrieval_status open_local_file(ftp_try &t, stream_ptr &own, FILE **out) {
  ftp_connection &con = t.con;
  const bool listing = con.cmd & DO_LIST;
  const std::string &target = con.target;
  // The output document is shared by all files, so `own` stays empty and transfer_body flushes the
  // stream instead of closing it. No system call has failed when the stream is missing, hence the
  // explicit `errno` for the message.
  if (opt.outputdocument && !listing) {
    *out = output_stream.get();
    if (!*out) {
      errno = EBADF;
      log_target_error(*opt.outputdocument);
      con.close_control();
      return OUTCOME_FILE_OPEN_FAILED;
    }
    t.opened_file = true;
    return OUTCOME_FTP_OK;
  }
  mkalldirs(target.c_str());
  // Rotation has to come before the file is opened, while the old content still carries the plain
  // name. A resumed file is not rotated, because its existing bytes are the ones being extended.
  if (!listing && opt.backups > 0 && t.restval == 0 && !*t.backups_rotated) {
    rotate_backups(target.c_str());
    *t.backups_rotated = true;
  }
  if (t.restval && !listing) {
    own.reset(std::fopen(target.c_str(), "ab"));
  } else if (listing || clobbering_allowed_p() || t.count > 1) {
    // Removing the name first gives the download a new file. Opening with "wb" alone would
    // truncate the existing one in place, and other hard links to it would lose their content too.
    if (opt.unlink && file_exists_p(target.c_str()) && ::unlink(target.c_str()) != 0) {
      log_target_error(target);
      con.close_control();
      return OUTCOME_UNLINK_FAILED;
    }
    own.reset(std::fopen(target.c_str(), "wb"));
  } else {
    // Exclusive creation covers the gap between choosing a free name and opening it. If another
    // process made the file meanwhile, nothing is overwritten: the outcome is retryable and
    // ftp_loop_internal chooses the name again.
    own = fopen_excl(target.c_str(), true);
    if (!own && errno == EEXIST) {
      logprintf(LOG_UNLESS_QUIET, _("%s has sprung into existence.\n"), escnonprint(target));
      con.close_control();
      return OUTCOME_FILE_EXISTS;
    }
  }
  if (!own) {
    log_target_error(target);
    con.close_control();
    return OUTCOME_FILE_OPEN_FAILED;
  }
  // The data arrives in large reads: each goes to the file in one write,
  // where a stdio buffer would split it at the buffer's size.
  std::setvbuf(own.get(), nullptr, _IONBF, 0);
  register_written_file(target);
  // run_try carries this over into `wrote_file`, from which later tries work out whether they may
  // resume from the bytes on disk.
  t.opened_file = true;
  *out = own.get();
  return OUTCOME_FTP_OK;
}

/// What the body transfer left for the final reply.
struct body_outcome {
  int result = 0;  ///< of `fd_read_body`, or TRANSFER_OUTPUT_FAILED when closing failed
  std::string time_text;
  std::string rate_text;
};

body_outcome transfer_body(ftp_try &t, FILE *out, stream_ptr &own) {
  ftp_connection &con = t.con;
  // The reader wants what is still to come: 1000 expected bytes and an offset of 400 give 600. It
  // is 0 when the size is unknown or not beyond the offset.
  const int64_t remaining = t.expected_bytes > t.restval ? t.expected_bytes - t.restval : 0;
  int64_t read_bytes = 0;
  const std::string shown_name = (opt.outputdocument && !(con.cmd & DO_LIST)) ? *opt.outputdocument : con.target;
  body_outcome b;
  b.result = fd_read_body(shown_name.c_str(), t.data.get(), out, remaining, t.restval, &read_bytes, t.received,
                          &con.transfer_seconds, t.rest_failed ? READ_SKIP_STARTPOS : 0,
                          (con.cmd & DO_RETR) ? t.warc_out : nullptr);
  // The formatting and closing below may change `errno`, while transfer_once prints it for a
  // failed write. It is therefore restored, unless closing the file is itself the failure to
  // report.
  const int saved = errno;
  b.time_text = datetime_str(time(nullptr));
  b.rate_text = retr_rate(read_bytes, con.transfer_seconds);
  count_download_time(con.transfer_seconds);
  t.listener.reset();
  // A file of our own is closed here and released from `own` so that it is not closed twice; a
  // shared stream is only flushed. A failure at this point turns a good result into an output
  // failure but does not replace an earlier error.
  const bool closed_well = own ? std::fclose(own.release()) == 0 : (!out || std::fflush(out) == 0);
  if (!closed_well && b.result >= 0)
    b.result = TRANSFER_OUTPUT_FAILED;
  else
    errno = saved;
  return b;
}

/// The reply after the data: the transfer counts only when it is 2xx.
retrieval_status read_final_reply(ftp_try &t, const body_outcome &b) {
  ftp_connection &con = t.con;
  // After a network failure transfer_once has already printed the time and rate, so the prefix is
  // left out.
  auto time_prefix = [&] {
    if (b.result != TRANSFER_NETWORK_FAILED)
      logprintf(LOG_UNLESS_QUIET, "%s (%s) - ", b.time_text.c_str(), b.rate_text.c_str());
  };
  std::string line;
  if (ftp_response(con.control_fd, &line) != OUTCOME_FTP_OK) {
    time_prefix();
    logputs(LOG_UNLESS_QUIET, _("Control connection closed.\n"));
    con.close_control();
    return OUTCOME_FTP_TRANSFER_ABORTED;
  }
  *t.last_expected_bytes = ftp_expected_bytes(line);
  // The control connection stays open after a negative reply, so the next try can reuse the
  // session. ftp_loop_internal may still count the file as complete when its length matches the
  // listing.
  if (line.empty() || line[0] != '2') {
    time_prefix();
    logputs(LOG_UNLESS_QUIET, _("Data transfer aborted.\n"));
    return OUTCOME_FTP_TRANSFER_ABORTED;
  }
  // Even a positive reply does not make up for a data connection that failed: part of the body may
  // be missing.
  if (b.result == TRANSFER_NETWORK_FAILED) return OUTCOME_FTP_TRANSFER_ABORTED;
  return OUTCOME_BODY_DONE;
}

/// Spider mode: whether the file appears in its directory's listing.
retrieval_status spider_check(ftp_try &t) {
  ftp_connection &con = t.con;
  // ftp_get_listing clears STATE_STANDALONE and DO_RETR for its own use, so both are put back
  // afterwards. It runs the whole retry loop again from inside this try, but with DO_LIST alone,
  // so the inner transfer does not come back to this function.
  const uint32_t standalone = con.state & STATE_STANDALONE;
  url dir = t.u;
  fileinfo files;
  const retrieval_status err = ftp_get_listing(dir, con, &files);
  con.cmd |= DO_RETR;
  con.state |= standalone;
  con.close_control();
  if (err != OUTCOME_RETRIEVED) return err;
  bool found = false;
  for (const listing_entry &f : files) found = found || f.name == t.u.file_part;
  logputs(LOG_IF_VERBOSE, "\n");
  logprintf(LOG_UNLESS_QUIET, found ? _("File %s exists.\n") : _("No such file %s.\n"), quote(t.u.file_part));
  return found ? OUTCOME_BODY_DONE : OUTCOME_FTP_NO_SUCH_FILE;
}

/// Steps from the data connection to the final reply, for one file or one
/// listing pass.
retrieval_status transfer_once(ftp_try &t) {
  ftp_connection &con = t.con;
  // The protocol fixes the order: arrange the data connection, send REST, send the command, accept
  // in active mode, read the body, close the data socket, read the final reply. The local file is
  // opened only after the command has been accepted, so a missing remote file does not create or
  // truncate a local one.
  retrieval_status err = open_data_connection(t);
  if (err != OUTCOME_FTP_OK) return err;
  if ((err = restart_transfer(t)) != OUTCOME_FTP_OK) return err;
  // A spider looks the file up in the listing instead of fetching it.
  if ((con.cmd & DO_RETR) && opt.spider) return spider_check(t);
  err = (con.cmd & DO_RETR) ? send_retr(t) : send_list(t);
  if (err != OUTCOME_FTP_OK) return err;
  // Some servers announce the remainder instead of the full size. With 1000 bytes in the listing
  // and an offset of 400, an announced 600 is that remainder; it is raised to 1000 because
  // transfer_body subtracts the offset itself.
  if (t.announced && t.restval && t.expected_bytes == t.announced - t.restval) {
    debug_logprintf("Lying FTP server found, adjusting.\n");
    t.expected_bytes = t.announced;
  }
  if ((err = accept_data_connection(t)) != OUTCOME_FTP_OK) return err;

  // `own` holds a file opened for this transfer and closes it on an early return. `out` is the
  // stream actually written to, which may be the shared output document.
  stream_ptr own;
  FILE *out = nullptr;
  if ((err = open_local_file(t, own, &out)) != OUTCOME_FTP_OK) return err;
  if (t.announced) {
    print_length(t.announced, t.restval, true);
    t.expected_bytes = t.announced;
  } else if (t.expected_bytes) {
    print_length(t.expected_bytes, t.restval, false);
  }
  const body_outcome b = transfer_body(t, out, own);
  // These are local failures; `errno` still holds the cause that transfer_body preserved. The
  // control connection is closed because the server may be in the middle of sending.
  if (b.result == TRANSFER_OUTPUT_FAILED || b.result == TRANSFER_ARCHIVE_FAILED) {
    logprintf(LOG_UNLESS_QUIET, _("%s: %s, closing control connection.\n"), escnonprint(con.target),
              std::strerror(errno));
    con.close_control();
    return b.result == TRANSFER_OUTPUT_FAILED ? OUTCOME_FILE_WRITE_FAILED : OUTCOME_WARC_TEMP_WRITE_FAILED;
  }
  if (b.result == TRANSFER_NETWORK_FAILED) {
    logprintf(LOG_UNLESS_QUIET, _("%s (%s) - Data connection: %s; "), b.time_text.c_str(), b.rate_text.c_str(),
              fd_errstr(t.data.get()));
    if (opt.serverresponse) logputs(LOG_IN_ALL_MODES, "\n");
  }
  // The socket is closed only now because the error text above is read from it.
  t.data.reset();
  if ((err = read_final_reply(t, b)) != OUTCOME_BODY_DONE) return err;
  if (!(con.cmd & KEEP_CONNECTION)) con.close_control();
  return OUTCOME_BODY_DONE;
}

/// With `serverresponse`, the listing as received.
void echo_listing(const std::string &file) {
  if (!opt.serverresponse) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    logprintf(LOG_IN_ALL_MODES, "%s: %s\n", escnonprint(file), std::strerror(errno));
    return;
  }
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    logprintf(LOG_IN_ALL_MODES, "%s\n", escnonprint(line));
  }
}

/// The choice between "LIST -a" and "LIST" after listing pass `pass`; true
/// when the listing is to be fetched once more.
bool another_listing_pass(ftp_try &t, int pass) {
  uint32_t &state = t.con.state;
  // With the command settled, the listing just fetched is final. This also ends the third pass,
  // which runs after the decision has been made.
  if (state & STATE_LIST_DECIDED) return false;
  const int64_t bytes = *t.received;
  if (pass == 1) {
    // The bit can be set here without a decision when an earlier try failed during its second
    // pass. The plain listing is then accepted as it is.
    if (state & STATE_NO_LIST_A) return false;
    if (!t.list_a_used) {
      debug_logprintf("\"LIST -a\" failed: I will use \"LIST\" as standard list command\n");
      state |= STATE_LIST_DECIDED | STATE_NO_LIST_A;
      return false;
    }
    // The first pass cannot show whether the server understood "-a" or took it for a file name, so
    // a plain LIST is fetched for comparison. Setting STATE_NO_LIST_A makes send_list use that
    // form in the next pass.
    t.list_a_bytes = bytes;
    state |= STATE_NO_LIST_A;
    return true;
  }
  if (pass != 2) return false;
  // Say "LIST -a" gave 500 bytes. If plain LIST gives 700, it wins, and its output is already in
  // the listing file. The bit set after the first pass stays, so later directories use plain LIST
  // at once.
  if (bytes > t.list_a_bytes) {
    debug_logprintf("LIST returned more data than \"LIST -a\": I will use \"LIST\" as standard list command\n");
    state |= STATE_LIST_DECIDED;
    return false;
  }
  // Otherwise "LIST -a" is at least as good and is allowed again. An empty second listing proves
  // nothing, so no decision is recorded and the next directory compares anew.
  state &= ~STATE_NO_LIST_A;
  if (bytes == 0) return false;
  state |= STATE_LIST_DECIDED | STATE_NO_LIST;
  // Against 500 bytes from "LIST -a", a second pass of 300 has overwritten the better listing, so
  // a third pass fetches it again. Equal sizes need no further pass, as the file on disk serves
  // equally well.
  if (bytes < t.list_a_bytes) {
    debug_logprintf("LIST returned less data than \"LIST -a\": I will use \"LIST -a\" as standard list command\n");
    return true;
  }
  debug_logprintf("LIST returned the same amount of data of \"LIST -a\": I will use \"LIST -a\" as standard list "
                  "command\n");
  return false;
}

/// One try: the session up to the size, then the transfer (a listing
/// possibly in several passes).
retrieval_status getftp(ftp_try &t) {
  ftp_connection &con = t.con;
  *t.received = t.restval;
  con.transfer_seconds = 0;
  retrieval_status err = OUTCOME_FTP_OK;
  if ((con.cmd & DO_LOGIN) && (err = open_session(con, t.u)) != OUTCOME_FTP_OK) return err;
  if ((err = change_directory(con, t.u)) != OUTCOME_FTP_OK) return err;
  if ((err = ask_size(t)) != OUTCOME_FTP_OK) return err;
  // Only ask_size can have set `expected_bytes` by now. With 1000 bytes on disk and a SIZE of 1000
  // nothing is left to fetch, and `received` already equals the offset, so the totals come out
  // right. An unknown size does not count as complete.
  if ((con.cmd & DO_RETR) && t.restval > 0 && t.expected_bytes && t.restval >= t.expected_bytes) {
    logputs(LOG_IF_VERBOSE, _("File has already been retrieved.\n"));
    con.close_control();
    return OUTCOME_BODY_DONE;
  }
  if (!(con.cmd & (DO_LIST | DO_RETR))) return OUTCOME_BODY_DONE;
  // A file leaves the loop after one round; a listing may take up to three. Each round overwrites
  // the listing file, so the last one is what gets parsed.
  for (int pass = 1;; ++pass) {
    if ((err = transfer_once(t)) != OUTCOME_BODY_DONE || !(con.cmd & DO_LIST)) return err;
    echo_listing(con.target);
    // Without a control connection no further pass can be made, and the listing at hand is kept.
    if (con.control_fd < 0 || !another_listing_pass(t, pass)) return OUTCOME_BODY_DONE;
    *t.received = 0;
    t.expected_bytes = 0;
  }
}

/// Outcomes that end the retrieval of the file at once.
bool fatal_outcome_p(retrieval_status err) {
  // An aborted transfer is in neither this set nor the retryable one, because ftp_loop_internal
  // first checks whether the file is complete all the same. An outcome in neither set that is not
  // an abort ends the loop and is returned.
  switch (err) {
    case OUTCOME_HOST_LOOKUP_FAILED:
    case OUTCOME_CONNECT_IMPOSSIBLE:
    case OUTCOME_FTP_LOGIN_INCORRECT:
    case OUTCOME_FTP_NO_SUCH_FILE:
    case OUTCOME_FILE_OPEN_FAILED:
    case OUTCOME_FILE_WRITE_FAILED:
    case OUTCOME_FTP_PASV_REFUSED:
    case OUTCOME_CONTINUE_UNSUPPORTED:
    case OUTCOME_UNLINK_FAILED:
    case OUTCOME_WARC_TEMP_WRITE_FAILED:
      return true;
    default:
      return false;
  }
}

/// Outcomes after which the try is repeated.
bool retryable_outcome_p(retrieval_status err) {
  switch (err) {
    case OUTCOME_SOCKET_FAILED:
    case OUTCOME_CONNECT_FAILED:
    case OUTCOME_FTP_LOGIN_REFUSED:
    case OUTCOME_FTP_PORT_REFUSED:
    case OUTCOME_FTP_SYSTEM_ERROR:
    case OUTCOME_FTP_TYPE_REFUSED:
    case OUTCOME_FTP_BAD_RESPONSE:
    case OUTCOME_FTP_SERVER_ERROR:
    case OUTCOME_FILE_EXISTS:
    case OUTCOME_FTP_BAD_PASV_REPLY:
    case OUTCOME_NET_WRITE_FAILED:
      return true;
    default:
      return false;
  }
}

/// The command bits of the next try.
void prepare_command(ftp_connection &con) {
  // A standalone retrieval builds its command from nothing. An open connection there comes from an
  // earlier try of the same file, so login and CWD have been done. Otherwise the caller's DO_LIST
  // or DO_RETR bits are kept and only login and CWD are adjusted.
  if (con.state & STATE_STANDALONE) {
    con.cmd = DO_RETR | KEEP_CONNECTION;
    if (con.control_fd < 0) con.cmd |= DO_LOGIN | DO_CWD;
    return;
  }
  if (con.control_fd < 0)
    con.cmd |= DO_LOGIN;
  else
    con.cmd &= ~DO_LOGIN;
  if (con.state & STATE_CWD_DONE)
    con.cmd &= ~DO_CWD;
  else
    con.cmd |= DO_CWD;
}

/// The tries of one file or listing.
struct ftp_retry {
  ftp_retry(url &location, const listing_entry *entry, ftp_connection &connection, std::string name)
      : u(location), f(entry), con(connection), local_name(std::move(name)) {}

  url &u;
  // Null when the file was not taken from a listing; its size is then asked for with SIZE.
  const listing_entry *f;
  ftp_connection &con;
  std::string local_name;
  int count = 0;
  // Bytes present after the latest try, offset included. It is written through `ftp_try::received`
  // and offered as the resume position of the next try.
  int64_t len = 0;
  int64_t restval = 0;
  int64_t last_expected_bytes = 0;
  // Once true it stays true: a later try that fails before opening the file does not undo what an
  // earlier one wrote.
  bool wrote_file = false;
  bool backups_rotated = false;
  /// With `--warc-file`: the retrieved bytes for the archive's resource
  /// record, and the server's address (none through a proxy).
  warc_block_ptr warc_tmp;
  std::optional<ip_address> warc_ip;
};

/// The heading of a try: time, URL, the try number and the local name.
void log_try_heading(int count, const url &u, const std::string &local_name) {
  if (opt.verbose <= 0) return;
  const std::string tms = datetime_str(time(nullptr));
  // The eight blanks match the width of "(try: 2)", so the local names line up between first and
  // repeated tries.
  const std::string try_text = count > 1 ? aprintf(_("(try:%2d)"), count) : std::string(8, ' ');
  logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n  %s => %s\n", tms.c_str(),
            url_string(u, CREDENTIALS_MASK_PASSWORD).c_str(), try_text.c_str(), quote(local_name));
}

retrieval_status run_try(ftp_retry &r) {
  ftp_connection &con = r.con;
  ++r.count;
  sleep_between_retrievals(r.count);
  prepare_command(con);
  const bool listing = (con.cmd & DO_LIST) && !(con.cmd & DO_RETR);
  // The archive copy is created on the first try and kept for later ones. Listings are not
  // archived.
  if (opt.warcfile && !listing && !r.warc_tmp) {
    r.warc_tmp = std::make_unique<warc_block>(warc_tempfile(), 0);
    if (!r.warc_tmp->stream()) {
      r.warc_tmp.reset();
      return OUTCOME_WARC_TEMP_OPEN_FAILED;
    }
  }
  start_offset_facts facts;
  facts.count = r.count;
  facts.wrote_file = r.wrote_file;
  facts.present = r.len;
  facts.local_name = output_to_stdout_p() ? nullptr : &r.local_name;
  r.restval = listing ? 0 : retrieval_start_offset(facts);
  log_try_heading(r.count, r.u, r.local_name);

  ftp_try t{con, r.u};
  // The size listed for a symbolic link is that of the link, not of the file it leads to, so it is
  // not used and SIZE is asked instead.
  t.announced = (r.f && r.f->type != ENTRY_SYMLINK) ? r.f->size : 0;
  t.received = &r.len;
  t.restval = r.restval;
  t.count = r.count;
  t.last_expected_bytes = &r.last_expected_bytes;
  t.backups_rotated = &r.backups_rotated;
  t.warc_out = r.warc_tmp ? r.warc_tmp->stream() : nullptr;
  const retrieval_status err = getftp(t);
  ip_address peer;
  // The peer address can be read only while the control connection is open, so it is taken after
  // each try that leaves one. An address from an earlier try remains when a later one ends with
  // the connection closed.
  if (r.warc_tmp && !con.proxy_url && con.control_fd >= 0 && socket_ip_address(con.control_fd, &peer, SOCKET_SIDE_PEER))
    r.warc_ip = peer;
  r.wrote_file = r.wrote_file || t.opened_file;
  // The working directory belongs to the session: it survives with the connection and is lost with
  // it. prepare_command reads this bit to decide whether the next try needs a CWD.
  if (con.control_fd >= 0)
    con.state |= STATE_CWD_DONE;
  else
    con.state &= ~STATE_CWD_DONE;
  return err;
}

/// The local name: the output document when set, else the target.
std::string shown_local_name(const ftp_connection &con) {
  return opt.outputdocument ? *opt.outputdocument : con.target;
}

/// The finished file: the "saved" lines, the totals, `--delete-after`.
void finish_file(ftp_retry &r, bool listing, bool asked_for_name) {
  ftp_connection &con = r.con;
  const std::string tms = datetime_str(time(nullptr));
  // Only the bytes fetched by the last try: a file of 1000 bytes resumed at 400 counts 600 towards
  // the rate and the totals.
  const int64_t got = r.len - r.restval;
  if (con.state & STATE_STANDALONE) con.close_control();
  if (!opt.spider) {
    saved_report report{tms, retr_rate(got, con.transfer_seconds), url_string(r.u, CREDENTIALS_MASK_PASSWORD),
                        &r.local_name, r.len, -1, r.count, true};
    log_saved(report);
  }
  if (listing) {
    // A listing that is about to be removed does not count as a retrieved file.
    if (!opt.removelisting) count_retrieved_file(got);
    return;
  }
  if (opt.spider) return;
  count_retrieved_file(got);
  if (asked_for_name) return;
  // The driver registers the file it is told about; files of a listing are
  // registered here.
  if (opt.convertlinks && !opt.deleteafter) downloaded_file(DLMODE_PLAIN, con.target);
  delete_after_retrieval(con.target, "ftp_loop_internal()");
}

}  // namespace

retrieval_status ftp_loop_internal(url &u, const listing_entry *f, ftp_connection &con,
                                   std::optional<std::string> *local_file) {
  // Each entry of a listing gets its own local name from the URL. Without an entry a target set
  // beforehand is kept, which is how ftp_get_listing directs the output to its ".listing" file.
  if (f || con.target.empty()) con.target = url_file_name(u);
  const bool listing = (con.cmd & DO_LIST) && !(con.cmd & DO_RETR);
  ftp_retry r{u, f, con, listing ? con.target : shown_local_name(con)};
  // A listing is fetched even when an old ".listing" exists, because a stale one would drive the
  // whole walk.
  if (!listing && keep_existing_file_p(con.target)) {
    logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n"), quote(con.target));
    return OUTCOME_RETRIEVED;
  }
  remove_link(con.target.c_str());
  // A standalone retrieval drops everything learned about an earlier session, such as the settled
  // list command or a finished CWD.
  if (con.state & STATE_STANDALONE) con.state = STATE_STANDALONE;
  // prepare_command may set KEEP_CONNECTION for a standalone file; the caller's own choice is put
  // back after success.
  const uint32_t keep = con.cmd & KEEP_CONNECTION;

  for (;;) {
    const retrieval_status err = run_try(r);
    if (fatal_outcome_p(err) || err == OUTCOME_WARC_TEMP_OPEN_FAILED) return err;
    // A missing or negative final reply does not spoil a file whose length is known: if the
    // listing said 1000 and 1000 bytes are present, it is complete. Without a listed size, an
    // aborted transfer is tried again.
    const bool complete =
        err == OUTCOME_BODY_DONE || (err == OUTCOME_FTP_TRANSFER_ABORTED && f && f->size && r.len == f->size);
    if (complete) break;
    if (!retryable_outcome_p(err) && err != OUTCOME_FTP_TRANSFER_ABORTED) return err;
    // Another file has taken the chosen name, so a new one is asked for before the next try.
    if (err == OUTCOME_FILE_EXISTS) {
      con.target = url_file_name(u);
      r.local_name = listing ? con.target : shown_local_name(con);
    }
    printwhat(r.count, opt.tries);
    // A limit of 0 means no limit. With a limit of 3 the third failure ends the loop, as `count`
    // was raised at the start of the try.
    if (opt.tries && r.count >= opt.tries) {
      if (con.state & STATE_STANDALONE) con.close_control();
      return OUTCOME_TRIES_EXHAUSTED;
    }
  }
  finish_file(r, listing, local_file != nullptr);
  // The archive record is written once, after success, and takes over the temporary copy.
  if (r.warc_tmp && !opt.spider &&
      !warc_write_resource_record(u, r.warc_ip ? &*r.warc_ip : nullptr, std::move(r.warc_tmp)))
    return OUTCOME_WARC_WRITE_FAILED;
  con.cmd = (con.cmd & ~KEEP_CONNECTION) | keep;
  if (local_file && !output_to_stdout_p()) *local_file = r.local_name;
  return OUTCOME_RETRIEVED;
}

retrieval_status ftp_get_listing(url &u, ftp_connection &con, fileinfo *files) {
  // `con.target` is lent to the listing file and given back after the loop. DO_RETR is not
  // restored: callers that go on to fetch files, ftp_retrieve_list and spider_check, set it again
  // themselves.
  std::string saved_target = std::move(con.target);
  con.state &= ~STATE_STANDALONE;
  con.cmd |= DO_LIST | KEEP_CONNECTION;
  con.cmd &= ~DO_RETR;
  con.target = file_merge(url_file_name(u).c_str(), ".listing");
  debug_logprintf("Using %s as listing tmp file.\n", quote(con.target));
  const retrieval_status err = ftp_loop_internal(u, nullptr, con, nullptr);
  const std::string listing = std::exchange(con.target, std::move(saved_target));
  files->clear();
  if (err == OUTCOME_RETRIEVED) {
    // The system type was learned during the login inside the loop, so the parser can be chosen
    // only now. If the file cannot be read, `files` stays empty although the outcome is a success.
    // The listing file is removed after parsing, not before.
    if (std::optional<fileinfo> parsed = ftp_parse_ls(listing.c_str(), con.system_type)) *files = std::move(*parsed);
    if (opt.removelisting) {
      if (::unlink(listing.c_str()) == 0)
        logprintf(LOG_IF_VERBOSE, _("Removed %s.\n"), quote(listing));
      else
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
    }
  }
  con.cmd &= ~DO_LIST;
  return err;
}

void print_length(int64_t size, int64_t start, bool authoritative) {
  logprintf(LOG_IF_VERBOSE, _("Length: %s"), number_to_static_string(size));
  // From 1024 bytes up a rounded form follows the exact number; the remainder of a resumed file is
  // treated the same way. For 5000 bytes resumed at 4500, the remainder is shown as 500 alone.
  if (size >= 1024) logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(size, 10, 1).c_str());
  if (start > 0) {
    if (size - start < 1024)
      logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(size - start));
    else
      logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(size - start),
                human_readable(size - start, 10, 1).c_str());
  }
  logputs(LOG_IF_VERBOSE, authoritative ? "\n" : _(" (unauthoritative)\n"));
}

// ------------------------------------------------------------------------
// Listings: patterns, recursion, links.

bool has_insecure_name_p(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name == "." || name == "..") return true;
  // This is a plain substring search, so "a/../b" is caught and "x../y" is refused along with it.
  // A name such as "..x" passes. The endings below catch a last element that no slash follows.
  if (name.find("../") != std::string_view::npos) return true;
  return name.ends_with("/.") || name.ends_with("/..");
}

bool symlink_target_inside_p(std::string_view target, int depth) {
  if (target.empty() || target.front() == '/') return false;
  int climbs = 0;
  bool leading = true;
  while (!target.empty()) {
    const size_t slash = target.find('/');
    const std::string_view segment = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    // Only leading ".." segments are counted. With depth 2, "../../x" is accepted and "../../../x"
    // is not. A ".." after a named segment, as in "a/../b", is refused outright, because "a" may
    // itself be a link and then the climb cannot be judged from the text.
    if (segment == ".." && leading) {
      ++climbs;
      continue;
    }
    if (!segment.empty()) leading = false;
    if (segment == "." || segment == "..") return false;
  }
  return climbs <= depth;
}

namespace {

/// The depth of the FTP directory walk, balanced by every return of
/// `ftp_retrieve_list`.
int ftp_depth = 0;

struct depth_step {
  // Counting in a constructor and destructor keeps the depth right on each early return of
  // ftp_retrieve_list. The outermost list has depth 1.
  depth_step() { ++ftp_depth; }
  ~depth_step() { --ftp_depth; }
  depth_step(const depth_step &) = delete;
  depth_step &operator=(const depth_step &) = delete;
};

void reject_entry(const listing_entry &f) { logprintf(LOG_IF_VERBOSE, _("Rejecting %s.\n"), quote(f.name)); }

/// Drops unacceptable files, unsafe names and all but the last of
/// repeated names.
void filter_listing(fileinfo &files) {
  const bool lists = !opt.accept.empty() || !opt.reject.empty();
  // How many entries with a name are still to come. For the names a, b, a the count of "a" starts
  // at 2: the first drops it to 1 and is removed, the last drops it to 0 and stays. The count is
  // lowered for every entry, including those refused for another reason.
  std::unordered_map<std::string, int> later;
  for (const listing_entry &f : files) ++later[f.name];
  for (auto it = files.begin(); it != files.end();) {
    const bool repeated = --later[it->name] > 0;
    // The accept and reject lists do not apply to directories, since wanted files may lie below
    // one whose own name does not match.
    const bool refused = lists && it->type != ENTRY_DIRECTORY && !acceptable(it->name);
    if (refused || repeated || has_insecure_name_p(it->name)) {
      reject_entry(*it);
      it = files.erase(it);
    } else {
      ++it;
    }
  }
}

/// Keeps the entries `action` asks for; false when matching failed.
bool match_listing(fileinfo &files, const std::string &file, glob_action action) {
  if (file.empty() || action == GLOB_EVERY) return true;
  for (auto it = files.begin(); it != files.end();) {
    bool keep;
    if (action == GLOB_PATTERN) {
      const int m = opt.ignorecase ? fnmatch_nocase(file.c_str(), it->name.c_str(), 0)
                                   : fnmatch(file.c_str(), it->name.c_str(), 0);
      // Any other value means the pattern could not be evaluated. The list may be half filtered by
      // then, and ftp_retrieve_glob gives up instead of using it.
      if (m != 0 && m != FNM_NOMATCH) {
        logprintf(LOG_UNLESS_QUIET, _("Error matching %s against %s: %s\n"), quote_n(0, file),
                  quote_n(1, it->name), std::strerror(errno));
        return false;
      }
      keep = m == 0;
    } else {
      keep = opt.ignorecase ? c_strcaseeq(it->name, file) : it->name == file;
    }
    it = keep ? std::next(it) : files.erase(it);
  }
  return true;
}

/// The number of directories `dir` lies below `root`, or -1 when it is not
/// inside it.
int depth_below(const std::string &root, const std::string &dir) {
  if (dir == root) return 0;
  // The slash in the prefix keeps "/data2" from counting as inside "/data". For the root "/data",
  // "/data/a/b" leaves "a/b" with one slash, which gives depth 2. The root "/" already ends in a
  // slash.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!dir.starts_with(prefix)) return -1;
  int depth = 1;
  for (size_t i = prefix.size(); i < dir.size(); ++i) depth += dir[i] == '/';
  return depth;
}

/// Whether a link at `local` may point to `target` without leaving the
/// download directory.
bool symlink_allowed_p(const std::string &local, const std::string &target) {
  const size_t slash = local.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
  char root_buf[PATH_MAX];
  char dir_buf[PATH_MAX];
  // Both paths are resolved through existing links, so the depth counts real directories. The
  // link's directory must exist by now, which is why make_local_symlink creates it first. An
  // unresolvable path refuses the link.
  if (!realpath(opt.dirprefix.value_or(".").c_str(), root_buf) || !realpath(dir.c_str(), dir_buf)) return false;
  const int depth = depth_below(root_buf, dir_buf);
  return depth >= 0 && symlink_target_inside_p(target, depth);
}

void make_local_symlink(const listing_entry &f, const std::string &local) {
  if (!f.link_target) {
    logputs(LOG_UNLESS_QUIET, _("Invalid name of the symlink, skipping.\n"));
    return;
  }
  const std::string &target = *f.link_target;
  mkalldirs(local.c_str());
  if (!symlink_allowed_p(local, target)) {
    logprintf(LOG_UNLESS_QUIET, _("Rejecting symlink %s -> %s (outside the download directory).\n"),
              quote_n(0, local), quote_n(1, target));
    return;
  }
  char buf[PATH_MAX];
  // This fails when nothing is there or the name is not a link, and the link is then made.
  // readlink adds no terminating NUL, so the returned length delimits the text.
  const ssize_t n = readlink(local.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == target) {
    logprintf(LOG_IF_VERBOSE, _("Already have correct symlink %s -> %s\n\n"), quote_n(0, local),
              quote_n(1, target));
    return;
  }
  logprintf(LOG_IF_VERBOSE, _("Creating symlink %s -> %s\n"), quote_n(0, local), quote_n(1, target));
  ::unlink(local.c_str());
  // symlink() does not replace an existing name, hence the removal just above. That removal may
  // fail simply because there was nothing to remove; a real obstacle shows up as the error of this
  // call.
  if (symlink(target.c_str(), local.c_str()) != 0)
    logprintf(LOG_UNLESS_QUIET, _("symlink: %s\n"), std::strerror(errno));
  logputs(LOG_IF_VERBOSE, "\n");
}

/// Time-stamping: whether the local copy of a plain file is to be replaced.
bool remote_file_wanted(const ftp_connection &con, const listing_entry &f) {
  struct stat st;
  if (!opt.timestamping || f.type != ENTRY_FILE || stat(con.target.c_str(), &st) != 0) return true;
  // Only Unix and Windows listings give sizes that can be trusted.
  const bool sizes_trusted = con.system_type == SYS_UNIX || con.system_type == SYS_WINNT;
  const bool same_size = !sizes_trusted || st.st_size == f.size;
  // Both conditions must hold to skip the file: a local copy at least as new, and an equal size
  // where sizes are compared. An unknown remote time of -1 counts as older than a local file dated
  // 1970 or later, leaving the size to decide.
  if (f.timestamp <= st.st_mtime && same_size) {
    logprintf(LOG_IF_VERBOSE, _("Remote file no newer than local file %s -- not retrieving.\n"), quote(con.target));
    return false;
  }
  if (same_size)
    logprintf(LOG_IF_VERBOSE, _("Remote file is newer than local file %s -- retrieving.\n\n"), quote(con.target));
  else
    logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n\n"),
              number_to_static_string(st.st_size));
  return true;
}

/// Retrieves, links or skips one entry by its type.
retrieval_status retrieve_entry(url &u, const listing_entry &f, ftp_connection &con, bool wanted) {
  // Skipped entries report success so that the walk goes on. Directories are merely noted here;
  // ftp_retrieve_dirs descends into them after the whole list is done. A link recreated locally
  // ignores `wanted`, because make_local_symlink itself compares the existing link.
  switch (f.type) {
    case ENTRY_FILE:
      return wanted ? ftp_loop_internal(u, &f, con, nullptr) : OUTCOME_RETRIEVED;
    case ENTRY_DIRECTORY:
      if (!opt.recursive) logprintf(LOG_UNLESS_QUIET, _("Skipping directory %s.\n"), quote(f.name));
      return OUTCOME_RETRIEVED;
    case ENTRY_SYMLINK:
      if (opt.retrsymlinks) return wanted ? ftp_loop_internal(u, &f, con, nullptr) : OUTCOME_RETRIEVED;
      make_local_symlink(f, con.target);
      return OUTCOME_RETRIEVED;
    case ENTRY_UNKNOWN:
      break;
  }
  logprintf(LOG_UNLESS_QUIET, _("%s: unknown/unsupported file type.\n"), quote(f.name));
  return OUTCOME_RETRIEVED;
}

/// Permissions and modification time of the regular file just written,
/// never through a link.
void apply_listing_attributes(const listing_entry &f, const ftp_connection &con, bool fetched) {
  std::optional<std::string> local;
  set_local_file(&local, con.target.c_str());
  struct stat st;
  // lstat does not follow a link, so a local symbolic link is not regular here and neither chmod
  // nor touch is applied to what it points to.
  const bool regular = local && lstat(local->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (fetched && regular && f.type == ENTRY_FILE && opt.preservepermissions) {
    if (f.permissions)
      chmod(local->c_str(), f.permissions);
    else
      debug_logprintf("Unrecognized permissions for %s.\n", escnonprint(*local));
  }
  const bool kept_as_link = f.type == ENTRY_SYMLINK && !opt.retrsymlinks;
  if (opt.useservertimestamps && fetched && f.timestamp != -1 && regular && !kept_as_link)
    touch(local->c_str(), f.timestamp);
  else if (f.timestamp == -1)
    logprintf(LOG_UNLESS_QUIET, _("%s: corrupt time-stamp.\n"), quote(f.name));
}

bool stops_walk_p(retrieval_status err) {
  // These failures concern more than one file, so the remaining entries are not attempted. Other
  // errors are noted for the exit status and the walk continues.
  switch (err) {
    case OUTCOME_QUOTA_EXCEEDED:
    case OUTCOME_HOST_LOOKUP_FAILED:
    case OUTCOME_FILE_WRITE_FAILED:
    case OUTCOME_WARC_WRITE_FAILED:
    case OUTCOME_WARC_TEMP_OPEN_FAILED:
    case OUTCOME_WARC_TEMP_WRITE_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

retrieval_status ftp_retrieve_list(url &u, fileinfo &files, ftp_connection &con) {
  depth_step step;
  // A level of -1 means no limit. `step` has already counted this list, so the comparison includes
  // the current level.
  if (opt.reclevel != -1 && ftp_depth > opt.reclevel) {
    debug_logprintf("Recursion depth %d exceeded max. depth %d.\n", ftp_depth, opt.reclevel);
    return OUTCOME_DEPTH_EXCEEDED;
  }
  con.state &= ~STATE_STANDALONE;
  if (!(con.state & STATE_CWD_DONE)) con.cmd |= DO_CWD;
  con.cmd |= DO_RETR | KEEP_CONNECTION;
  if (con.control_fd < 0)
    con.cmd |= DO_LOGIN;
  else
    con.cmd &= ~DO_LOGIN;

  retrieval_status err = OUTCOME_RETRIEVED;
  for (const listing_entry &f : files) {
    if (quota_exceeded_p()) return OUTCOME_QUOTA_EXCEEDED;
    // The URL and connection are changed in place for each entry and put back afterwards, because
    // the descent into subdirectories and the caller go on using them. Attributes are applied
    // before that, while `con.target` still names the entry's file.
    const std::string old_file = u.file_part;
    std::string old_target = con.target;
    url_set_file(u, f.name);
    con.target = url_file_name(u);
    const bool wanted = remote_file_wanted(con, f);
    err = retrieve_entry(u, f, con, wanted);
    apply_listing_attributes(f, con, wanted && err == OUTCOME_RETRIEVED);
    url_set_file(u, old_file);
    con.target = std::move(old_target);
    if (err != OUTCOME_RETRIEVED) inform_exit_status(err);
    if (stops_walk_p(err)) break;
    // After the first entry the session stands in the right directory. If the connection is lost,
    // prepare_command sets these bits again.
    con.cmd &= ~(DO_CWD | DO_LOGIN);
  }
  if (opt.recursive && !stops_walk_p(err)) {
    // With a limit of 2, the list at depth 1 descends and the one at depth 2 does not. The result
    // of the descent replaces the status of the last file; errors of single files have already
    // gone to inform_exit_status.
    if (opt.reclevel == -1 || ftp_depth < opt.reclevel)
      err = ftp_retrieve_dirs(u, files, con);
    else
      debug_logprintf("Will not retrieve dirs since depth is %d (max %d).\n", ftp_depth, opt.reclevel);
  }
  return err;
}

retrieval_status ftp_retrieve_dirs(url &u, const fileinfo &files, ftp_connection &con) {
  for (const listing_entry &f : files) {
    if (quota_exceeded_p()) break;
    if (f.type != ENTRY_DIRECTORY) continue;
    const std::string odir = u.directory;
    // No second slash is added at the root: "" and "a" give "a", "/" and "a" give "/a", "pub" and
    // "a" give "pub/a".
    const std::string newdir =
        (odir.empty() || odir == "/") ? concat_strings(odir, f.name) : concat_strings(odir, "/", f.name);
    debug_logprintf("Composing new CWD relative to the initial directory.\n");
    debug_logprintf("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", escnonprint(odir),
                    escnonprint(f.name), escnonprint(newdir));
    if (!accdir(newdir)) {
      logprintf(LOG_IF_VERBOSE, _("Not descending to %s as it is excluded/not-included.\n"), quote(newdir));
      continue;
    }
    // The connection is still in the parent or in a sibling's subtree, so the next listing needs a
    // CWD. `newdir` is the whole path from the start, which cwd_target completes from the initial
    // directory, so it does not matter where the session stands.
    con.state &= ~STATE_CWD_DONE;
    url_set_dir(u, newdir);
    // This leads back to ftp_retrieve_list one level deeper. The result is not used, so a
    // subdirectory that fails does not keep its siblings from being visited; the quota is checked
    // afresh on each round.
    ftp_retrieve_glob(u, con, GLOB_EVERY);
    url_set_dir(u, odir);
  }
  return quota_exceeded_p() ? OUTCOME_QUOTA_EXCEEDED : OUTCOME_RETRIEVED;
}

retrieval_status ftp_retrieve_glob(url &u, ftp_connection &con, glob_action action) {
  con.cmd |= KEEP_CONNECTION;
  fileinfo files;
  retrieval_status err = ftp_get_listing(u, con, &files);
  if (err != OUTCOME_RETRIEVED) return err;
  filter_listing(files);
  if (!match_listing(files, u.file_part, action)) return OUTCOME_NO_PATTERN_MATCH;
  // A single name that the listing lacks is still requested directly, as a server may hold files
  // it does not list; STATE_STANDALONE makes that a retrieval of its own. An empty directory in a
  // recursive walk is a success.
  if (!files.empty()) {
    err = ftp_retrieve_list(u, files, con);
  } else if (action == GLOB_PATTERN) {
    logprintf(LOG_IF_VERBOSE, _("No matches on pattern %s.\n"), quote(u.file_part));
    err = OUTCOME_NO_PATTERN_MATCH;
  } else if (action == GLOB_SINGLE) {
    con.state |= STATE_STANDALONE;
    err = ftp_loop_internal(u, nullptr, con, nullptr);
  }
  // The quota outranks the other outcomes, so that callers stop.
  return quota_exceeded_p() ? OUTCOME_QUOTA_EXCEEDED : err;
}

// ------------------------------------------------------------------------
// The entry point.

namespace {

/// The HTML index page of the directory the URL names.
retrieval_status write_index(url &u, ftp_connection &con, retrieval_result &result) {
  fileinfo files;
  retrieval_status err = ftp_get_listing(u, con, &files);
  // Without `htmlify`, or in spider mode, fetching the listing was the whole task.
  if (err != OUTCOME_RETRIEVED || !opt.htmlify || opt.spider) return err;
  const std::string file = opt.outputdocument ? *opt.outputdocument
                           : !con.target.empty() ? con.target
                                                 : url_file_name(u);
  err = ftp_index(file.c_str(), u, files);
  // ftp_index reports success as OUTCOME_FTP_OK, so it is tested against that value and turned
  // into OUTCOME_RETRIEVED at the end.
  if (err != OUTCOME_FTP_OK) return err;
  if (opt.verbose > 0) {
    if (opt.outputdocument)
      logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s.\n"), quote(file));
    else
      logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s [%s].\n"), quote(file),
                number_to_static_string(file_size(file.c_str())));
  }
  if (!output_to_stdout_p()) result.local_file = file;
  return OUTCOME_RETRIEVED;
}

}  // namespace

retrieval_result ftp_loop(const retrieval_request &rq) {
  retrieval_result result;
  // A copy: globbing and recursion move its file and directory.
  url u = *rq.location;
  ftp_connection con;
  con.state = STATE_STANDALONE;
  con.proxy_url = rq.proxy;
  retrieval_status err;
  if (u.file_part.empty() && !rq.recursive) {
    err = write_index(u, con, result);
  } else {
    // Time-stamping and preserved permissions take the listing route even for one plain file,
    // because the listing supplies the remote time, size and permission bits. That route does not
    // set `local_file`; only the direct one does.
    const bool pattern = rq.glob && has_wildcards_p(u.file_part);
    if (pattern || rq.recursive || opt.timestamping || opt.preservepermissions)
      err = ftp_retrieve_glob(u, con, pattern ? GLOB_PATTERN : GLOB_SINGLE);
    else
      err = ftp_loop_internal(u, nullptr, con, &result.local_file);
  }
  if (err == OUTCOME_FTP_OK) err = OUTCOME_RETRIEVED;
  if (err == OUTCOME_RETRIEVED) result.doc_flags |= DOC_RETRIEVED;
  if (result.local_file && has_html_suffix_p(*result.local_file)) result.doc_flags |= DOC_IS_HTML;
  result.status = err;
  return result;
}
