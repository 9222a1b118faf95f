// The HTTP client: messages, one transaction, the retry loop.
#include "http.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <type_traits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "cookies.h"
#include "hash.h"
#include "host.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "openssl.h"
#include "progress.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"

namespace {

constexpr long HTTP_HEAD_INITIAL_SIZE = 512;
constexpr long HTTP_HEAD_MAX_SIZE = 65536;
constexpr size_t BODY_FILE_CHUNK = 8192;

void skip_ws(std::string_view &s) {
  while (!s.empty() && c_isspace(s.front())) s.remove_prefix(1);
}

bool breaks_framing(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string serialise(const request &req, bool masked) {
  std::string text;
  size_t size = req.method_name.size() + req.request_target.size() + 12 + 2;
  for (const auto &h : req.header_list) size += h.field_name.size() + h.field_value.size() + 4;
  text.reserve(size);
  text += req.method_name;
  text += ' ';
  text += (masked && req.shown_target) ? *req.shown_target : req.request_target;
  text += " HTTP/1.1\r\n";
  for (const auto &h : req.header_list) {
    text += h.field_name;
    text += ": ";
    text += (masked && credential_header_p(h.field_name)) ? std::string_view(PASSWORD_MASK)
                                                            : std::string_view(h.field_value);
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

/// Head terminator for `fd_read_hunk`: the first empty line, or the very
/// start when the reply does not begin with "HTTP" (HTTP/0.9).
const char *response_head_terminator(const char *start, const char *peeked, int peeklen) {
  if (start == peeked && std::memcmp(start, "HTTP", std::min(peeklen, 4)) != 0) return start;
  const char *p = peeked - start < 2 ? start : peeked - 2;
  const char *end = peeked + peeklen;
  for (; p < end - 2; ++p) {
    if (*p != '\n') continue;
    if (p[1] == '\r' && p[2] == '\n') return p + 3;
    if (p[1] == '\n') return p + 2;
  }
  if (end - start >= 2 && end[-2] == '\n' && end[-1] == '\n') return end;
  return nullptr;
}

bool head_is_complete(std::string_view head) {
  return head.ends_with("\n\n") || head.ends_with("\n\r\n");
}

/// The text of line or field `i` (up to the next element).
std::string_view resp_line(const response_head &resp, size_t i) {
  std::string_view line = resp.head_text.substr(resp.line_starts[i], resp.line_starts[i + 1] - resp.line_starts[i]);
  // Folded lines after the status line are dropped, never joined to it.
  if (size_t nl = line.find('\n'); i == 0 && nl != line.npos) line = line.substr(0, nl + 1);
  return line;
}

/// A header value with folded line breaks turned into spaces.
std::string unfold(std::string_view value) {
  std::string out(value);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

struct locale_deleter {
  void operator()(locale_t loc) const { freelocale(loc); }
};

locale_t c_time_locale() {
  static std::unique_ptr<std::remove_pointer_t<locale_t>, locale_deleter> loc(
      newlocale(LC_TIME_MASK, "C", locale_t(nullptr)));
  return loc.get();
}

/// What may follow a date: nothing, "GMT", or a numeric zone (ignored).
bool valid_date_tail(const char *rest) {
  while (c_isspace(*rest)) ++rest;
  if (!*rest || std::strncmp(rest, "GMT", 3) == 0) return true;
  return (*rest == '+' || *rest == '-') && c_isdigit(rest[1]);
}

}  // namespace

// ---------------------------------------------------------------- requests

request request_new(std::string_view method, std::string target) {
  request req;
  req.method_name = std::string(method);
  req.request_target = std::move(target);
  req.header_list.reserve(8);
  return req;
}

const std::string &request_method(const request &req) { return req.method_name; }

void request_set_header(request &req, std::string_view name, std::optional<std::string_view> value) {
  if (!value) return;
  for (auto &h : req.header_list) {
    if (c_strcaseeq(h.field_name, name)) {
      h.field_name = std::string(name);
      h.field_value = std::string(*value);
      return;
    }
  }
  req.header_list.push_back({std::string(name), std::string(*value)});
}

void request_set_user_header(request &req, std::string_view text) {
  size_t colon = text.find(':');
  if (colon == text.npos) return;
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && c_isspace(value.front())) value.remove_prefix(1);
  request_set_header(req, text.substr(0, colon), value);
}

bool request_remove_header(request &req, std::string_view name) {
  auto it = std::find_if(req.header_list.begin(), req.header_list.end(),
                         [&](const request_header &h) { return c_strcaseeq(h.field_name, name); });
  if (it == req.header_list.end()) return false;
  req.header_list.erase(it);
  return true;
}

std::string request_text(const request &req) { return serialise(req, false); }

std::string request_debug_text(const request &req) { return serialise(req, true); }

int64_t request_send(const request &req, int fd, FILE *warc_tmp) {
  bool bad = breaks_framing(req.method_name) || breaks_framing(req.request_target);
  for (const auto &h : req.header_list)
    bad = bad || breaks_framing(h.field_name) || breaks_framing(h.field_value);
  if (bad) {
    logprintf(LOG_IF_VERBOSE, _("Failed writing HTTP request: %s.\n"), std::strerror(EINVAL));
    errno = EINVAL;
    return TRANSFER_NETWORK_FAILED;
  }
  std::string text = request_text(req);
  if (opt.debug)
    debug_logprintf("\n---request begin---\n%s---request end---\n", request_debug_text(req).c_str());
  ssize_t written = fd_write(fd, text.data(), text.size(), -1);
  if (written < 0 || size_t(written) != text.size()) {
    logprintf(LOG_IF_VERBOSE, _("Failed writing HTTP request: %s.\n"), fd_errstr(fd));
    return TRANSFER_NETWORK_FAILED;
  }
  if (warc_tmp) {
    // The archive keeps no password: a target with one is stored as shown.
    const std::string archived = req.shown_target ? request_debug_text(req) : std::move(text);
    if (std::fwrite(archived.data(), 1, archived.size(), warc_tmp) != archived.size()) return TRANSFER_ARCHIVE_FAILED;
  }
  return int64_t(written);
}

int body_file_send(int fd, const char *path, int64_t promised_size, FILE *warc_tmp) {
  debug_logprintf("[writing BODY file %s ... ", escnonprint(path));
  stream_ptr f(std::fopen(path, "rb"));
  if (!f) return TRANSFER_NETWORK_FAILED;
  char chunk[BODY_FILE_CHUNK];
  int64_t written = 0;
  while (!std::feof(f.get()) && written < promised_size) {
    size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
    if (got == 0) break;
    size_t towrite = size_t(std::min<int64_t>(int64_t(got), promised_size - written));
    if (fd_write(fd, chunk, towrite, -1) < 0) return TRANSFER_NETWORK_FAILED;
    if (warc_tmp && std::fwrite(chunk, 1, towrite, warc_tmp) != towrite) return TRANSFER_ARCHIVE_FAILED;
    written += int64_t(towrite);
  }
  if (written < promised_size) {
    errno = EINVAL;
    return TRANSFER_NETWORK_FAILED;
  }
  debug_logprintf("done]\n");
  return 0;
}

// --------------------------------------------------------------- responses

std::optional<std::string> read_http_response_head(int fd) {
  auto head = fd_read_hunk(fd, response_head_terminator, HTTP_HEAD_INITIAL_SIZE, HTTP_HEAD_MAX_SIZE);
  if (head && !head->empty() && !head_is_complete(*head)) {
    errno = ECONNRESET;
    return std::nullopt;
  }
  // The reader's limit is the head's size limit, not a lack of memory.
  if (!head && errno == ENOMEM) errno = EMSGSIZE;
  return head;
}

response_head resp_new(std::string_view head_text) {
  response_head resp;
  resp.head_text = head_text;
  if (head_text.empty()) return resp;
  resp.line_starts.reserve(16);
  size_t pos = 0;
  for (;;) {
    resp.line_starts.push_back(pos);
    std::string_view rest = head_text.substr(pos);
    if (rest.empty() || rest.starts_with("\r\n") || rest.starts_with("\n")) break;
    do {
      size_t nl = head_text.find('\n', pos);
      pos = nl == head_text.npos ? head_text.size() : nl + 1;
    } while (pos < head_text.size() && (head_text[pos] == ' ' || head_text[pos] == '\t'));
  }
  return resp;
}

int resp_status(const response_head &resp, std::string *message) {
  if (resp.line_starts.empty()) {
    if (message) *message = _("No headers, assuming HTTP/0.9");
    return 200;
  }
  if (resp.line_starts.size() < 2) return -1;
  std::string_view line = resp_line(resp, 0);
  if (line.size() < 4 || !line.starts_with("HTTP")) return -1;
  line.remove_prefix(4);
  if (!line.empty() && line.front() == '/') {
    line.remove_prefix(1);
    while (!line.empty() && c_isdigit(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    while (!line.empty() && c_isdigit(line.front())) line.remove_prefix(1);
  }
  skip_ws(line);
  if (line.size() < 3 || !c_isdigit(line[0]) || !c_isdigit(line[1]) || !c_isdigit(line[2])) return -1;
  int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (message) *message = std::string(c_trim(line.substr(3)));
  return status;
}

int resp_header_locate(const response_head &resp, std::string_view name, int start, std::string *value) {
  if (resp.line_starts.size() < 2) return -1;
  for (size_t i = size_t(std::max(start, 1)); i + 1 < resp.line_starts.size(); ++i) {
    std::string_view field = resp_line(resp, i);
    if (field.size() > name.size() && field[name.size()] == ':' && c_strcaseeq(field.substr(0, name.size()), name)) {
      if (value) *value = unfold(c_trim(field.substr(name.size() + 1)));
      return int(i);
    }
  }
  return -1;
}

std::optional<std::string> resp_header_get(const response_head &resp, std::string_view name) {
  std::string value;
  if (resp_header_locate(resp, name, 1, &value) < 0) return std::nullopt;
  return value;
}

void print_server_response(const response_head &resp, const char *prefix) {
  for (size_t i = 0; i + 1 < resp.line_starts.size(); ++i) {
    std::string_view line = resp_line(resp, i);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    logprintf(LOG_IN_ALL_MODES, "%s%s\n", prefix, escnonprint(std::string(line).c_str()));
  }
}

std::optional<std::string> resp_header_list(const response_head &resp, std::string_view name) {
  std::optional<std::string> list;
  std::string value;
  for (int at = resp_header_locate(resp, name, 1, &value); at >= 0; at = resp_header_locate(resp, name, at + 1, &value))
    list = list ? *list + "," + value : value;
  return list;
}

bool list_has_token(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    if (c_strcaseeq(c_trim(list.substr(0, comma)), token)) return true;
    if (comma == list.npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string_view list_last_token(std::string_view list) {
  list = c_trim(list);
  while (list.ends_with(',')) list = c_trim(list.substr(0, list.size() - 1));
  size_t comma = list.rfind(',');
  return comma == list.npos ? list : c_trim(list.substr(comma + 1));
}

bool resp_keeps_alive(const response_head &resp) {
  if (resp.line_starts.size() < 2) return false;
  std::string tokens = resp_header_list(resp, "Connection").value_or("");
  if (list_has_token(tokens, "close")) return false;
  if (resp_line(resp, 0).starts_with("HTTP/1.0")) return list_has_token(tokens, "keep-alive");
  return true;
}

bool skip_short_body(int fd, int64_t contlen, bool chunked, int64_t limit) {
  if (!chunked && contlen <= 0) return true;
  if (contlen > limit) return false;
  const int flags = READ_DRAIN | READ_SHOW_SKIPPED | (chunked ? READ_CHUNKED | READ_AT_MOST : READ_EXACTLY);
  int64_t received = 0;
  int result = fd_read_body("", fd, nullptr, chunked ? limit : contlen, 0, &received, nullptr, nullptr, flags, nullptr);
  if (result < 0 || (!chunked && received != contlen)) {
    debug_logprintf("] aborting (%s).\n", result < 0 ? fd_errstr(fd) : "EOF received");
    return false;
  }
  debug_logprintf("] done.\n");
  return true;
}

// ---------------------------------------------------------- value parsers

bool parse_content_range(std::string_view hdr, int64_t *first_byte_pos, int64_t *last_byte_pos,
                         int64_t *entity_length) {
  if (c_startswith_nocase(hdr, "bytes")) {
    hdr.remove_prefix(5);
    if (!hdr.empty() && hdr.front() == ':') hdr.remove_prefix(1);
    skip_ws(hdr);
    if (hdr.empty()) return false;
  }
  int64_t first = 0, last = 0, total = -1;
  if (!read_decimal(hdr, &first)) return false;
  if (hdr.size() < 2 || hdr[0] != '-' || !c_isdigit(hdr[1])) return false;
  hdr.remove_prefix(1);
  if (!read_decimal(hdr, &last)) return false;
  if (hdr.size() < 2 || hdr[0] != '/' || !(c_isdigit(hdr[1]) || hdr[1] == '*')) return false;
  hdr.remove_prefix(1);
  if (hdr.front() != '*' && !read_decimal(hdr, &total)) return false;
  if (last < first || (total >= 0 && total <= last)) return false;
  *first_byte_pos = first;
  *last_byte_pos = last;
  *entity_length = total;
  return true;
}

bool extract_param(std::string_view *cursor, std::string_view *name, std::optional<std::string_view> *value,
                   char separator, bool *is_url_encoded) {
  std::string_view &s = *cursor;
  if (is_url_encoded) *is_url_encoded = false;
  skip_ws(s);
  if (s.empty()) return false;
  size_t n = 0;
  while (n < s.size() && !c_isspace(s[n]) && s[n] != '=' && s[n] != separator) ++n;
  if (n == 0) return false;
  std::string_view param_name = s.substr(0, n);
  s.remove_prefix(n);
  skip_ws(s);
  if (s.empty() || s.front() == separator) {
    if (!s.empty()) s.remove_prefix(1);
    *name = param_name;
    *value = std::nullopt;
    return true;
  }
  if (s.front() != '=') return false;
  s.remove_prefix(1);
  skip_ws(s);
  std::string_view param_value;
  if (!s.empty() && s.front() == '"') {
    size_t close = s.find('"', 1);
    if (close == s.npos) return false;
    param_value = s.substr(1, close - 1);
    s.remove_prefix(close + 1);
    size_t sep = s.find(separator);
    s.remove_prefix(sep == s.npos ? s.size() : sep);
  } else {
    size_t sep = s.find(separator);
    param_value = s.substr(0, sep);
    while (!param_value.empty() && c_isspace(param_value.back())) param_value.remove_suffix(1);
    s.remove_prefix(sep == s.npos ? s.size() : sep);
  }
  if (!s.empty()) s.remove_prefix(1);
  size_t star = param_name.find('*');
  if (star != param_name.npos) {
    bool several = param_name.find('*', star + 1) != param_name.npos;
    if (several || star + 1 == param_name.size()) {
      if (is_url_encoded) *is_url_encoded = true;
      size_t quote = param_value.rfind('\'');
      if (quote != param_value.npos) param_value.remove_prefix(quote + 1);
    }
    param_name = param_name.substr(0, star);
  }
  *name = param_name;
  *value = param_value;
  return true;
}

std::optional<std::string> parse_content_disposition(std::string_view text) {
  // An extended "filename*" wins over numbered continuations "filename*N",
  // which win over a plain "filename"; only continuations are concatenated.
  std::optional<std::string> plain, extended;
  std::vector<std::pair<int64_t, std::string>> parts;
  std::string_view cursor = text;
  for (;;) {
    std::string_view before = cursor;
    std::string_view name;
    std::optional<std::string_view> value;
    bool encoded = false;
    if (!extract_param(&cursor, &name, &value, ';', &encoded)) break;
    if (!value || !c_strcaseeq(name, "filename")) continue;
    skip_ws(before);
    std::string_view raw_name = before.substr(0, before.find_first_of(" \t=;"));
    std::string_view suffix = raw_name.substr(name.size());
    std::string_view received = *value;
    size_t slash = received.find_last_of("/\\");
    if (slash != received.npos) received.remove_prefix(slash + 1);
    if (received.empty()) continue;
    std::string piece(received);
    if (encoded) url_unescape(piece);
    if (suffix.empty()) {
      if (!plain) plain = std::move(piece);
    } else if (suffix == "*") {
      if (!extended) extended = std::move(piece);
    } else {
      std::string_view digits = suffix.substr(1);
      if (digits.ends_with('*')) digits.remove_suffix(1);
      int64_t number = 0;
      if (read_decimal(digits, &number) && digits.empty()) parts.emplace_back(number, std::move(piece));
    }
  }
  if (extended) return extended;
  if (!parts.empty()) {
    std::stable_sort(parts.begin(), parts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string joined;
    for (const auto &p : parts) joined += p.second;
    return joined;
  }
  return plain;
}

time_t http_atotm(const char *time_string) {
  static const char *const formats[] = {
      "%a, %d %b %Y %T",   // RFC 1123
      "%A, %d-%b-%y %T",   // RFC 850
      "%a %b %d %T %Y",    // asctime
      "%a, %d-%b-%Y %T",   // old cookie expiry dates
  };
  locale_t c_locale = c_time_locale();
  for (const char *format : formats) {
    struct tm t {};
    const char *rest = c_locale ? strptime_l(time_string, format, &t, c_locale) : strptime(time_string, format, &t);
    if (rest && valid_date_tail(rest)) return timegm(&t);
  }
  return -1;
}

// ------------------------------------------------------------ transaction

namespace {

/// Spider mode applies to this retrieval.
bool spider_p(const retrieval_request &rq) { return opt.spider && !rq.fetch_whole; }
/// Time-stamping applies to this retrieval.
bool timestamping_p(const retrieval_request &rq) { return opt.timestamping && !rq.fetch_whole; }

/// A socket, closed through its transport when its owner goes.
class transport_fd {
 public:
  transport_fd() = default;
  explicit transport_fd(int fd) : fd_(fd) {}
  transport_fd(transport_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  transport_fd &operator=(transport_fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~transport_fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) fd_close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

/// The one connection kept open for reuse by later requests.
struct persistent_conn {
  transport_fd socket;
  std::string host_name;
  int port_number = 0;
  bool uses_tls = false;
  /// A connection-bound authentication completed on this connection, so
  /// requests on it carry no Authorization header.
  bool authorized = false;
  /// The NTLM handshake on this connection.
  ntlm_context ntlm;
};

/// The one remembered connection.  It is made on first use, so that at exit
/// it goes before the transport table it is closed through.
std::optional<persistent_conn> &pconn() {
  static std::optional<persistent_conn> remembered;
  return remembered;
}

/// More rounds than any scheme needs: a server that keeps challenging fails.
constexpr int MAX_AUTH_ROUNDS = 4;

/// The connection of one try.  It is either finished (left open for reuse
/// when keep-alive is on) or invalidated; leaving scope invalidates it.
class http_connection {
 public:
  http_connection() = default;
  http_connection(const http_connection &) = delete;
  http_connection &operator=(const http_connection &) = delete;
  ~http_connection() { invalidate(); }

  int fd = -1;
  bool keep_alive = false;

  /// Takes a socket this try opened.
  void adopt(int sock) {
    own_ = transport_fd(sock);
    fd = sock;
  }
  void use_persistent() { fd = pconn()->socket.get(); }
  /// Hands the socket to the remembered-connection record.
  void remember(const std::string &host, int port, bool tls) {
    std::optional<persistent_conn> &remembered = pconn();
    if (remembered && remembered->socket.get() == fd) return;
    invalidate_persistent();
    remembered.emplace();
    remembered->socket = std::move(own_);
    remembered->host_name = host;
    remembered->port_number = port;
    remembered->uses_tls = tls;
    debug_logprintf("Registered socket %d for persistent reuse.\n", fd);
  }
  void finish() {
    if (!keep_alive || own_.get() >= 0) invalidate();
    fd = -1;
  }
  void invalidate() {
    if (fd < 0) return;
    if (pconn() && pconn()->socket.get() == fd)
      invalidate_persistent();
    else
      own_.reset();
    fd = -1;
  }
  /// Finishes after a body that is not wanted, when it can be skipped (at
  /// most `limit` bytes).  A body of unknown length ends only where the
  /// connection does, so that connection cannot carry another request.
  void finish_skipping(int64_t contlen, bool chunked, bool head_only, int64_t limit = 4096) {
    if (keep_alive && !head_only && (contlen != -1 || chunked) && skip_short_body(fd, contlen, chunked, limit))
      finish();
    else
      invalidate();
  }

 private:
  /// The socket while no record remembers it.
  transport_fd own_;
};

/// Whether the remembered connection can carry a request to `host`:`port`.
bool persistent_available_p(const std::string &host, int port, bool ssl, bool *host_lookup_failed) {
  const std::optional<persistent_conn> &remembered = pconn();
  if (!remembered || ssl != remembered->uses_tls || port != remembered->port_number) return false;
  if (!c_strcaseeq(host, remembered->host_name)) {
    if (ssl) return false;
    ip_address peer;
    if (!socket_ip_address(remembered->socket.get(), &peer, SOCKET_SIDE_PEER)) {
      invalidate_persistent();
      return false;
    }
    address_list_ref al = lookup_host(host.c_str(), 0);
    if (!al) {
      *host_lookup_failed = true;
      return false;
    }
    if (!address_list_contains(*al, peer)) return false;
  }
  if (!test_socket_open(remembered->socket.get())) {
    invalidate_persistent();
    return false;
  }
  return true;
}

// ------------------------------------------------------ authentication

/// What a scheme answers: the chosen challenge and the request it retries.
struct auth_question {
  std::string_view challenge;
  const std::string &user;
  const std::string &password;
  std::string_view method;
  std::string_view path;
  /// The NTLM state of the connection the challenge came on (a fresh one
  /// when that connection is not kept for the next round).
  ntlm_context &connection_ntlm;
};

/// How this client answers one authentication scheme.
struct auth_scheme {
  const char *name;
  /// The Authorization value answering the challenge, or nothing with
  /// `outcome` set; `finished` tells whether no further round is needed.
  std::optional<std::string> (*answer)(const auth_question &q, bool *finished, retrieval_status *outcome);
  /// The answer authorizes the connection rather than each request.
  bool connection_bound;
  /// Whether a challenge after a finished answer asks for a new answer to
  /// the same credentials (null: it never does, the credentials failed).
  bool (*asks_again)(std::string_view challenge);
};

std::optional<std::string> basic_answer(const auth_question &q, bool *finished, retrieval_status *outcome) {
  *finished = true;
  *outcome = OUTCOME_RETRIEVED;
  return basic_authentication_encode(q.user, q.password);
}

std::optional<std::string> digest_answer(const auth_question &q, bool *finished, retrieval_status *outcome) {
  *finished = true;
  return digest_authentication_encode(q.challenge, q.user, q.password, q.method, q.path, outcome);
}

/// A stale nonce: the server took the credentials, only the nonce expired.
bool digest_nonce_stale(std::string_view challenge) { return parse_digest_challenge(challenge).stale; }

std::optional<std::string> ntlm_answer(const auth_question &q, bool *finished, retrieval_status *outcome) {
  *outcome = OUTCOME_RETRIEVED;
  if (!ntlm_input(q.connection_ntlm, q.challenge)) {
    *finished = true;
    return std::nullopt;
  }
  return ntlm_output(q.connection_ntlm, q.user, q.password, finished);
}

constexpr auth_scheme auth_schemes[] = {
    {"Basic", basic_answer, false, nullptr},
    {"Digest", digest_answer, false, digest_nonce_stale},
    {"NTLM", ntlm_answer, true, nullptr},
};
const auth_scheme &basic_scheme = auth_schemes[0];
const auth_scheme &digest_scheme = auth_schemes[1];

/// The row of the scheme that opens `challenge`, or null for a scheme this
/// client does not answer.
const auth_scheme *find_auth_scheme(std::string_view challenge) {
  if (!known_authentication_scheme_p(challenge)) return nullptr;
  std::string_view name = challenge.substr(0, challenge.find_first_of(" \t"));
  for (const auth_scheme &scheme : auth_schemes)
    if (c_strcaseeq(name, scheme.name)) return &scheme;
  return nullptr;
}

/// A Digest challenge whose quality of protection and algorithm this client speaks.
bool digest_answerable_p(std::string_view challenge) {
  const digest_challenge parsed = parse_digest_challenge(challenge);
  return digest_qop_supported_p(parsed) && digest_algorithm_supported_p(parsed);
}

/// The challenge to answer among all those of the WWW-Authenticate fields:
/// Digest when both Digest and Basic are offered, else the first known one.
/// Of several Digest challenges (one per algorithm, say) the first one this
/// client can answer is taken, else the first.
std::optional<std::string> choose_challenge(const response_head &resp, const auth_scheme **scheme) {
  std::optional<std::string> chosen, digest;
  bool basic_offered = false, digest_answerable = false;
  *scheme = nullptr;
  std::string value;
  for (int i = resp_header_locate(resp, "WWW-Authenticate", 1, &value); i >= 0;
       i = resp_header_locate(resp, "WWW-Authenticate", i + 1, &value))
    for (std::string_view challenge : split_challenges(value)) {
      const auth_scheme *row = find_auth_scheme(challenge);
      if (!row) continue;
      if (!*scheme) {
        *scheme = row;
        chosen = std::string(challenge);
      }
      if (row == &digest_scheme && !digest_answerable && (!digest || digest_answerable_p(challenge))) {
        digest = std::string(challenge);
        digest_answerable = digest_answerable_p(challenge);
      }
      basic_offered = basic_offered || row == &basic_scheme;
    }
  if (digest && (basic_offered || *scheme == &digest_scheme)) {
    *scheme = &digest_scheme;
    return digest;
  }
  return chosen;
}

/// Origins that asked for Basic credentials (the credentials not from the
/// URL): later requests to them send Basic at once.
string_set &basic_authed_hosts() {
  static string_set origins(1);
  return origins;
}

void register_basic_auth_host(const url &u) {
  const std::string key = url_origin(u);
  if (basic_authed_hosts().contains(key)) return;
  basic_authed_hosts().add(key);
  debug_logprintf("Inserted %s into basic_authed_hosts\n", quote(key.c_str()));
}

/// Whether Basic credentials go to `u` before any challenge: with
/// --auth-no-challenge only to an origin the user named, otherwise only to
/// an origin that asked for them before.
bool basic_without_challenge_p(const url &u) {
  if (opt.authnochallenge && named_origin_p(u)) {
    debug_logprintf("Auth-without-challenge set, sending Basic credentials.\n");
    return true;
  }
  const std::string key = url_origin(u);
  if (basic_authed_hosts().contains(key)) {
    debug_logprintf("Found %s in basic_authed_hosts.\n", quote(key.c_str()));
    return true;
  }
  debug_logprintf("Host %s has not issued a general basic challenge.\n", quote(key.c_str()));
  return false;
}

// ------------------------------------------------------------- helpers

std::string host_header_value(const std::string &host, int port, int default_port) {
  std::string value = bracketed_host(host);
  if (port != default_port) value += ":" + std::to_string(port);
  return value;
}

/// A Content-Length value: decimal digits only, fitting in 64 bits.
int64_t parse_content_length(std::string_view text) {
  text = c_trim(text);
  int64_t value = -1;
  if (!read_decimal(text, &value) || !text.empty()) return -1;
  return value;
}

void log_malformed_status(int status) {
  logprintf(LOG_IF_VERBOSE, "%d\n", status);
  logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)).c_str(), status,
            escnonprint(_("Malformed status line")));
}

void log_length(int64_t contlen, int64_t contrange, bool has_range, const std::optional<std::string> &type) {
  // The pieces of the line go out together.
  log_set_flush(false);
  logputs(LOG_IF_VERBOSE, _("Length: "));
  if (contlen != -1) {
    int64_t full = contlen + contrange;
    logputs(LOG_IF_VERBOSE, number_to_static_string(full));
    if (full >= 1024) logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(full, 10, 1).c_str());
    if (has_range) {
      if (contlen >= 1024)
        logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(contlen),
                  human_readable(contlen, 10, 1).c_str());
      else
        logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(contlen));
    }
  } else {
    logputs(LOG_IF_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
  }
  if (type)
    logprintf(LOG_IF_VERBOSE, " [%s]\n", escnonprint(type->c_str()));
  else
    logputs(LOG_IF_VERBOSE, "\n");
  log_set_flush(true);
}

/// "name: error" for a local file that cannot be replaced or opened; errno
/// survives for the retry loop's own message.
void log_file_error(const std::string &name) {
  const int saved_errno = errno;
  logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(name.c_str()), std::strerror(saved_errno));
  errno = saved_errno;
}

/// Opens the local file for the body; null with errno set on failure.
stream_ptr open_local_file(http_transfer &hs) {
  const std::string &name = *hs.local_name;
  if (hs.start_offset) return stream_ptr(std::fopen(name.c_str(), "ab"));
  if (clobbering_allowed_p() || hs.created_file) return stream_ptr(std::fopen(name.c_str(), "wb"));
  // Exclusive creation, so that two runs never write one file: a name taken
  // meanwhile moves on to the next free number.
  for (;;) {
    stream_ptr f = fopen_excl(name.c_str(), true);
    if (f || errno != EEXIST) return f;
    std::string next = unique_name(name.c_str());
    if (next == name) return f;  // a name that exists only as a dangling link
    hs.local_name = std::move(next);
  }
}

void examine_previous_file(http_transfer &hs) {
  std::string examined = *hs.local_name;
  if (opt.backupconverted && file_exists_p((examined + ".orig").c_str())) examined += ".orig";
  struct stat st {};
  if (stat(examined.c_str(), &st) != 0) return;
  hs.previous_file = examined;
  hs.previous_size = st.st_size;
  hs.previous_mtime = st.st_mtime;
}

bool is_redirection(int status, bool has_location) {
  return status == 301 || status == 302 || status == 303 || status == 307 || (status == 300 && has_location);
}

/// "host:port" for CONNECT, the host in brackets when it is an IPv6 address.
std::string tunnel_target(const url &u) {
  return bracketed_host(u.host) + ":" + std::to_string(u.port);
}

void set_user_agent(request &req) {
  if (!opt.useragent)
    request_set_header(req, "User-Agent", software_text());
  else if (!opt.useragent->empty())
    request_set_header(req, "User-Agent", *opt.useragent);
}

/// Asks the proxy on `fd` for a tunnel to the origin of `u`.
retrieval_status open_tunnel(int fd, const url &u, const std::optional<std::string> &proxy_auth) {
  request req = request_new("CONNECT", tunnel_target(u));
  set_user_agent(req);
  if (proxy_auth) request_set_header(req, "Proxy-Authorization", *proxy_auth);
  request_set_header(req, "Host", tunnel_target(u));
  if (request_send(req, fd, nullptr) < 0) return OUTCOME_NET_WRITE_FAILED;
  auto head = read_http_response_head(fd);
  if (!head) {
    logprintf(LOG_IF_VERBOSE, _("Failed reading proxy response: %s\n"), fd_errstr(fd));
    return OUTCOME_HEADER_ERROR;
  }
  debug_logprintf("proxy responded with: [%s]\n", head->c_str());
  response_head resp = resp_new(*head);
  std::string reason;
  int status = resp_status(resp, &reason);
  if (status < 0) {
    log_malformed_status(status);
    return OUTCOME_HEADER_ERROR;
  }
  if (status != 200 || head->empty()) {
    logprintf(LOG_UNLESS_QUIET, _("Proxy tunneling failed: %s\n"), reason.empty() ? "?" : escnonprint(reason.c_str()));
    return OUTCOME_TLS_HANDSHAKE_FAILED;
  }
  return OUTCOME_CONN_OK;
}

// ------------------------------------------------------------ exchange

/// One try: the request, its connection, the parsed head and what the
/// steps have learned so far.  A step returns `OUTCOME_CONN_OK` to go on,
/// any other outcome ends the try.
struct http_exchange {
  http_exchange(const retrieval_request &request, http_transfer &transfer, int request_flags, int *flags)
      : rq(request), u(*request.location), proxy(request.proxy), hs(transfer), dt(flags),
        https(u.scheme == SCHEME_ID_HTTPS), head_only(request_flags & DOC_HEAD_ONLY),
        no_cache(request_flags & DOC_SEND_NO_CACHE) {}

  const retrieval_request &rq;
  const url &u;
  const url *proxy;
  http_transfer &hs;
  int *dt;
  const bool https;
  const bool head_only;
  const bool no_cache;
  bool inhibit_keep_alive = false;

  request req;
  std::optional<std::string> user, password;
  /// The proxy credential kept for the CONNECT request.
  std::optional<std::string> tunnel_auth;
  bool has_body = false;
  int64_t body_data_size = 0;
  /// The request carries a Cookie header from the jar.
  bool jar_cookie_set = false;

  http_connection conn;
  bool reused = false;

  std::optional<std::string> head;
  response_head resp;
  int status = 0;
  std::string reason;
  int64_t contlen = -1;
  bool chunked = false;
  /// The last answer needs no further round.
  bool auth_finished = false;
  /// The scheme of the last answer, if any.
  const auth_scheme *auth_used = nullptr;
  /// Basic credentials went out before any challenge.
  bool basic_sent = false;
  /// A connection-bound scheme answered a challenge in this try.
  bool connection_auth_used = false;
  std::optional<std::string> type;
  int64_t contrange = 0;
  bool has_range = false;

  /// The archive's records of this exchange (with the `warcfile` setting):
  /// the request bytes as sent, where the request body starts in them, the
  /// request record's time-stamp and id, and the server's address (none
  /// through a proxy).
  stream_ptr warc_request;
  int64_t warc_body_offset = -1;
  std::string warc_time;
  std::string warc_request_id;
  std::optional<ip_address> warc_ip;

  const ip_address *warc_peer() const { return warc_ip ? &*warc_ip : nullptr; }

  /// Where the socket goes: the proxy, if any.
  const std::string &conn_host() const { return proxy ? proxy->host : u.host; }
  int conn_port() const { return proxy ? proxy->port : u.port; }
  /// The endpoint the connection is remembered under: through a tunnel
  /// that is the origin.
  const std::string &endpoint_host() const { return (proxy && !https) ? proxy->host : u.host; }
  int endpoint_port() const { return (proxy && !https) ? proxy->port : u.port; }
};

/// The user and password for a request to `u`: the URL's, then the netrc
/// entry of the host, then the settings (only for an origin the user named,
/// and not after a redirection to another origin).  Basic credentials go
/// out at once where `basic_without_challenge_p` allows.
void request_credentials(http_exchange &ex) {
  ex.user = ex.u.user;
  ex.password = ex.u.password;
  search_netrc(ex.u.host.c_str(), ex.user, ex.password, false);
  if (!ex.rq.drop_credential_headers && named_origin_p(ex.u)) {
    if (!ex.user) ex.user = opt.httpuser ? opt.httpuser : opt.user;
    if (!ex.password) ex.password = opt.httppassword ? opt.httppassword : opt.password;
  }
  if (!ex.user || !ex.password || (ex.u.user && !opt.authnochallenge)) return;
  if (!basic_without_challenge_p(ex.u)) return;
  request_set_header(ex.req, "Authorization", basic_authentication_encode(*ex.user, *ex.password));
  ex.basic_sent = true;
}

/// Content-Type and Content-Length of the request body.
retrieval_status add_body_headers(http_exchange &ex) {
  const request_body &body = ex.rq.body;
  ex.has_body = body.method && (body.data || body.file);
  if (!ex.has_body) return OUTCOME_CONN_OK;
  request_set_header(ex.req, "Content-Type", "application/x-www-form-urlencoded");
  if (body.data) {
    ex.body_data_size = int64_t(body.data->size());
  } else {
    ex.body_data_size = file_size(body.file->c_str());
    if (ex.body_data_size == -1) {
      logprintf(LOG_UNLESS_QUIET, _("BODY data file %s missing: %s\n"), quote(body.file->c_str()),
                std::strerror(errno));
      return OUTCOME_LOCAL_FILE_BAD;
    }
  }
  request_set_header(ex.req, "Content-Length", number_to_static_string(ex.body_data_size));
  return OUTCOME_CONN_OK;
}

/// Resets the transfer and builds the request with the headers that stay
/// the same in every authentication round.
retrieval_status begin_exchange(http_exchange &ex) {
  if (ex.https && !ssl_init()) {
    scheme_disable(SCHEME_ID_HTTPS);
    logputs(LOG_UNLESS_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return OUTCOME_TLS_INIT_FAILED;
  }
  http_transfer &hs = ex.hs;
  hs.length_done = 0;
  hs.length_expected = -1;
  hs.body_result = -1;
  hs.read_error_text.reset();
  hs.location.reset();
  hs.last_modified_text.reset();
  hs.status_text.reset();
  hs.status_line_text.reset();
  hs.body_opened = false;
  ex.inhibit_keep_alive = !opt.httpkeepalive || opt.ignorelength;

  const url &u = ex.u;
  const std::string method = ex.head_only ? "HEAD" : ex.rq.body.method ? *ex.rq.body.method : "GET";
  if (ex.proxy && !ex.https) {
    // An FTP URL keeps its user information: the proxy logs in with it.
    const bool ftp = u.scheme == SCHEME_ID_FTP;
    ex.req = request_new(method, url_string(u, ftp ? CREDENTIALS_SHOW : CREDENTIALS_OMIT));
    if (ftp) ex.req.shown_target = url_string(u, CREDENTIALS_MASK_PASSWORD);
  } else {
    ex.req = request_new(method, url_full_path(u));
  }
  request &req = ex.req;
  if (ex.rq.referer) request_set_header(req, "Referer", *ex.rq.referer);
  if (ex.no_cache) {
    request_set_header(req, "Cache-Control", "no-cache, must-revalidate");
    request_set_header(req, "Pragma", "no-cache");
  }
  if (hs.start_offset > 0)
    request_set_header(req, "Range", aprintf("bytes=%s-", number_to_static_string(hs.start_offset)));
  set_user_agent(req);
  request_set_header(req, "Accept", "*/*");
  request_credentials(ex);
  request_set_header(req, "Host", host_header_value(u.host, u.port, scheme_default_port(u.scheme)));
  if (ex.inhibit_keep_alive) {
    request_set_header(req, "Connection", "Close");
  } else {
    request_set_header(req, "Connection", "Keep-Alive");
    if (ex.proxy) request_set_header(req, "Proxy-Connection", "Keep-Alive");
  }
  return add_body_headers(ex);
}

/// The headers set anew in every round: cookies, the user's header lines
/// and the proxy credentials.
void add_round_headers(http_exchange &ex) {
  if (opt.cookies && trov_cookie_jar()) {
    auto cookies = cookie_header(*trov_cookie_jar(), ex.u.host, ex.u.port, ex.u.path, ex.https);
    // A challenge may have removed the cookies sent in the last round.
    if (!cookies && ex.jar_cookie_set) request_remove_header(ex.req, "Cookie");
    ex.jar_cookie_set = cookies.has_value();
    request_set_header(ex.req, "Cookie", cookies);
  }
  for (const auto &line : opt.header) {
    std::string_view name = std::string_view(line).substr(0, line.find(':'));
    if (ex.rq.drop_credential_headers && credential_header_p(name)) continue;
    request_set_user_header(ex.req, line);
  }
  if (!ex.proxy) return;
  std::optional<std::string> proxy_user = ex.proxy->user, proxy_password = ex.proxy->password;
  if (opt.proxyuser && opt.proxypassword) {
    proxy_user = opt.proxyuser;
    proxy_password = opt.proxypassword;
  }
  if (!proxy_user || !proxy_password) return;
  std::string credential = basic_authentication_encode(*proxy_user, *proxy_password);
  if (ex.https)
    ex.tunnel_auth = std::move(credential);
  else
    request_set_header(ex.req, "Proxy-Authorization", credential);
}

/// Takes the remembered connection when it leads to the endpoint.
retrieval_status reuse_connection(http_exchange &ex) {
  bool host_lookup_failed = false;
  const std::string &host = ex.endpoint_host();
  const int port = ex.endpoint_port();
  if (persistent_available_p(host, port, ex.https, &host_lookup_failed)) {
    ex.conn.use_persistent();
    ex.reused = true;
    logprintf(LOG_IF_VERBOSE,
              socket_family(ex.conn.fd, SOCKET_SIDE_PEER) == AF_INET6 ? _("Reusing existing connection to [%s]:%d.\n")
                                                                       : _("Reusing existing connection to %s:%d.\n"),
              escnonprint(host.c_str()), port);
    debug_logprintf("Reusing fd %d.\n", ex.conn.fd);
    if (pconn()->authorized) request_remove_header(ex.req, "Authorization");
  } else if (host_lookup_failed) {
    logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name.c_str(),
              quote(host.c_str()));
    return OUTCOME_HOST_LOOKUP_FAILED;
  }
  return OUTCOME_CONN_OK;
}

/// Reuses the remembered connection or opens a new one, with the tunnel,
/// the TLS handshake and the certificate check.
retrieval_status open_connection(http_exchange &ex) {
  ex.conn.keep_alive = !ex.inhibit_keep_alive;
  ex.reused = false;
  if (!ex.inhibit_keep_alive)
    if (retrieval_status s = reuse_connection(ex); s != OUTCOME_CONN_OK) return s;
  if (ex.conn.fd >= 0) return OUTCOME_CONN_OK;
  int sock = connect_to_host(ex.conn_host(), ex.conn_port());
  if (sock == CONNECT_HOST_UNRESOLVED) return OUTCOME_HOST_LOOKUP_FAILED;
  if (sock < 0) return retryable_socket_connect_error(errno) ? OUTCOME_CONNECT_FAILED : OUTCOME_CONNECT_IMPOSSIBLE;
  ex.conn.adopt(sock);
  if (ex.https && ex.proxy) {
    retrieval_status tunnel = open_tunnel(ex.conn.fd, ex.u, ex.tunnel_auth);
    ex.tunnel_auth.reset();
    if (tunnel != OUTCOME_CONN_OK) return tunnel;
  }
  if (ex.https) {
    if (!ssl_connect_trov(ex.conn.fd, ex.u.host)) return OUTCOME_TLS_HANDSHAKE_FAILED;
    if (!ssl_check_certificate(ex.conn.fd, ex.u.host)) return OUTCOME_CERT_VERIFY_FAILED;
  }
  return OUTCOME_CONN_OK;
}

/// Opens the archive's copy of the request and notes the server's address.
retrieval_status open_request_archive(http_exchange &ex) {
  if (!opt.warcfile) return OUTCOME_CONN_OK;
  ex.warc_request = warc_tempfile();
  if (!ex.warc_request) return OUTCOME_WARC_TEMP_OPEN_FAILED;
  ex.warc_body_offset = -1;
  ex.warc_ip.reset();
  ip_address ip;
  if (!ex.proxy && socket_ip_address(ex.conn.fd, &ip, SOCKET_SIDE_PEER)) ex.warc_ip = ip;
  return OUTCOME_CONN_OK;
}

/// Sends the request body, copying it to the archive's copy of the request.
int64_t send_request_body(http_exchange &ex) {
  const request_body &body = ex.rq.body;
  FILE *warc = ex.warc_request.get();
  if (warc) ex.warc_body_offset = ftello(warc);
  if (body.data) {
    debug_logprintf("[BODY data: %s]\n", body.data->c_str());
    if (fd_write(ex.conn.fd, body.data->data(), body.data->size(), -1) < 0) return TRANSFER_NETWORK_FAILED;
    if (warc && std::fwrite(body.data->data(), 1, body.data->size(), warc) != body.data->size())
      return TRANSFER_ARCHIVE_FAILED;
    return 0;
  }
  if (ex.body_data_size == 0) return 0;
  return body_file_send(ex.conn.fd, body.file->c_str(), ex.body_data_size, warc);
}

/// Sends the request and its body.
retrieval_status send_request(http_exchange &ex) {
  int64_t sent = request_send(ex.req, ex.conn.fd, ex.warc_request.get());
  if (sent >= 0 && ex.has_body) sent = send_request_body(ex);
  if (sent < 0) return sent == TRANSFER_ARCHIVE_FAILED ? OUTCOME_WARC_TEMP_WRITE_FAILED : OUTCOME_NET_WRITE_FAILED;
  logprintf(LOG_IF_VERBOSE, _("%s request sent, awaiting response... "), ex.proxy ? "Proxy" : "HTTP");
  *ex.dt &= ~DOC_RETRIEVED;
  return OUTCOME_CONN_OK;
}

/// Writes the request record from the archive's copy of the request.
retrieval_status archive_request(http_exchange &ex) {
  if (!ex.warc_request) return OUTCOME_CONN_OK;
  ex.warc_time = warc_timestamp();
  ex.warc_request_id = warc_uuid_str();
  if (!warc_write_request_record(ex.u, ex.warc_time, ex.warc_request_id, ex.warc_peer(), std::move(ex.warc_request),
                                 ex.warc_body_offset))
    return OUTCOME_WARC_WRITE_FAILED;
  return OUTCOME_CONN_OK;
}

/// Reads response heads up to the first one that is not informational (1xx).
retrieval_status read_final_head(http_exchange &ex) {
  for (;;) {
    ex.head = read_http_response_head(ex.conn.fd);
    if (!ex.head) {
      if (errno == 0) {
        logputs(LOG_UNLESS_QUIET, _("No data received.\n"));
        return OUTCOME_HEADER_EOF;
      }
      logprintf(LOG_UNLESS_QUIET, _("Read error (%s) in headers.\n"), fd_errstr(ex.conn.fd));
      return OUTCOME_HEADER_ERROR;
    }
    debug_logprintf("\n---response begin---\n%s---response end---\n", ex.head->c_str());
    ex.resp = resp_new(*ex.head);
    // A reply without a head is HTTP/0.9 only as the first reply on a
    // connection; on a reused one it is leftover data.
    ex.status = (ex.reused && ex.head->empty()) ? -1 : resp_status(ex.resp, &ex.reason);
    if (ex.status < 0) {
      log_malformed_status(ex.status);
      return OUTCOME_HEADER_ERROR;
    }
    if (ex.status < 100 || ex.status > 199) break;
    debug_logprintf("Ignoring response\n");
  }
  ex.hs.status_line_text = ex.reason;
  if (!opt.serverresponse) {
    logprintf(LOG_IF_VERBOSE, "%2d %s\n", ex.status, escnonprint(ex.reason.c_str()));
  } else {
    logputs(LOG_IF_VERBOSE, "\n");
    print_server_response(ex.resp, "  ");
  }
  return OUTCOME_CONN_OK;
}

/// Notes the body's framing, keep-alive and the cookies of the response.
void note_response(http_exchange &ex) {
  // The last transfer coding frames the body; any other one means the
  // body runs to the end of the connection.
  auto transfer_encoding = resp_header_list(ex.resp, "Transfer-Encoding");
  ex.chunked = transfer_encoding && c_strcaseeq(list_last_token(*transfer_encoding), "chunked");
  ex.contlen = -1;
  if (!opt.ignorelength && !transfer_encoding)
    if (auto value = resp_header_get(ex.resp, "Content-Length")) ex.contlen = parse_content_length(*value);
  http_connection &conn = ex.conn;
  if (transfer_encoding && !ex.chunked) conn.keep_alive = false;
  if (!resp_keeps_alive(ex.resp)) conn.keep_alive = false;
  if (opt.cookies && trov_cookie_jar()) {
    std::string value;
    for (int at = resp_header_locate(ex.resp, "Set-Cookie", 1, &value); at >= 0;
         at = resp_header_locate(ex.resp, "Set-Cookie", at + 1, &value))
      cookie_handle_set_cookie(*trov_cookie_jar(), ex.u.host, ex.u.port, ex.u.path, value);
  }
  if (conn.keep_alive) conn.remember(ex.endpoint_host(), ex.endpoint_port(), ex.https);
}

/// Whether the challenge may be answered after an answer that finished its
/// scheme: only when the server asks again for the same scheme's answer.
bool answer_renewed(const http_exchange &ex, const auth_scheme *scheme, const std::optional<std::string> &challenge) {
  return challenge && scheme == ex.auth_used && scheme->asks_again && scheme->asks_again(*challenge);
}

/// The archive's copy of a response: its head as received; the body follows.
retrieval_status open_response_archive(const http_exchange &ex, warc_block_ptr &warc) {
  const std::string &head = *ex.head;
  warc = std::make_unique<warc_block>(warc_tempfile(), int64_t(head.size()));
  if (!warc->stream()) return OUTCOME_WARC_TEMP_OPEN_FAILED;
  if (std::fwrite(head.data(), 1, head.size(), warc->stream()) != head.size()) return OUTCOME_WARC_TEMP_WRITE_FAILED;
  return OUTCOME_CONN_OK;
}

/// Reads a body of `contlen` bytes (-1: unknown) into `out`, which is null
/// when the body is read only for the archive, and writes the response
/// record of the exchange when archiving.
retrieval_status read_response_body(http_exchange &ex, FILE *out, int64_t contlen, bool chunked) {
  http_transfer &hs = ex.hs;
  const std::string &head = *ex.head;
  if (out && opt.saveheaders && hs.start_offset == 0) {
    if (std::fwrite(head.data(), 1, head.size(), out) != head.size() || std::fflush(out) != 0) {
      hs.body_result = TRANSFER_OUTPUT_FAILED;
      return OUTCOME_FILE_WRITE_FAILED;
    }
  }
  warc_block_ptr warc;
  if (opt.warcfile)
    if (retrieval_status s = open_response_archive(ex, warc); s != OUTCOME_CONN_OK) return s;
  int flags = out ? 0 : READ_DRAIN;
  if (contlen != -1) flags |= READ_EXACTLY;
  if (out && hs.start_offset > 0 && !ex.has_range) flags |= READ_SKIP_STARTPOS;
  if (chunked) flags |= READ_CHUNKED;
  hs.length_done = hs.start_offset;
  hs.bytes_received = 0;
  hs.transfer_time = 0;
  hs.body_result = fd_read_body(hs.local_name ? hs.local_name->c_str() : "", ex.conn.fd, out,
                                contlen != -1 ? contlen : 0, hs.start_offset, &hs.bytes_received, &hs.length_done,
                                &hs.transfer_time, flags, warc ? warc->stream() : nullptr);
  switch (hs.body_result) {
    case TRANSFER_OUTPUT_FAILED:
      return OUTCOME_FILE_WRITE_FAILED;
    case TRANSFER_ARCHIVE_FAILED:
      return OUTCOME_WARC_TEMP_WRITE_FAILED;
    case TRANSFER_NETWORK_FAILED:
      hs.read_error_text = fd_errstr(ex.conn.fd);
      return OUTCOME_BODY_DONE;
    default:
      break;
  }
  if (warc && !warc_write_response_record(ex.u, ex.warc_time, ex.warc_request_id, ex.warc_peer(), std::move(warc),
                                          ex.type ? ex.type->c_str() : nullptr, ex.status,
                                          hs.location ? hs.location->c_str() : nullptr))
    return OUTCOME_WARC_WRITE_FAILED;
  return OUTCOME_BODY_DONE;
}

/// The status code and text, for the report of a failed try.
void note_status_line(http_exchange &ex) {
  ex.hs.status_code = ex.status;
  ex.hs.status_text = ex.reason.empty() ? std::string(_("(no description)")) : ex.reason;
}

/// Reads a body that is not stored into the archive and frees the
/// connection; `body_length` 0 means the response has none.  The transfer's
/// figures stay as they were: the body is not the document.  Any failure
/// ends the try with its outcome (a read error as `OUTCOME_BODY_DONE` with a
/// negative body result, so that the try reports the answer's status).
retrieval_status archive_unstored_body(http_exchange &ex, int64_t body_length) {
  http_transfer &hs = ex.hs;
  const int64_t length_done = hs.length_done, bytes_received = hs.bytes_received;
  const double transfer_time = hs.transfer_time;
  const int body_result = hs.body_result;
  const bool has_body = !ex.head_only && body_length != 0;
  retrieval_status s = read_response_body(ex, nullptr, has_body ? body_length : 0, has_body && ex.chunked);
  if (s != OUTCOME_BODY_DONE || hs.body_result < 0) {
    ex.conn.invalidate();
    return s;
  }
  // A body without a length ends with the connection.
  if (has_body && body_length == -1 && !ex.chunked)
    ex.conn.invalidate();
  else
    ex.conn.finish();
  hs.length_done = length_done;
  hs.bytes_received = bytes_received;
  hs.transfer_time = transfer_time;
  hs.body_result = body_result;
  return OUTCOME_CONN_OK;
}

/// Answers a 401 with the credentials for another round, or ends the try.
retrieval_status answer_challenge(http_exchange &ex, int round) {
  const auth_scheme *scheme = nullptr;
  auto challenge = choose_challenge(ex.resp, &scheme);
  // A connection-bound handshake needs the body gone to stay on the connection.
  const bool bound = scheme && scheme->connection_bound;
  const int challenged_fd = ex.conn.fd;
  if (!opt.warcfile) {
    ex.conn.finish_skipping(ex.contlen, ex.chunked, ex.head_only, bound ? 64 * 1024 : 4096);
  } else {
    // A try that ends here reports this answer.
    note_status_line(ex);
    if (retrieval_status s = archive_unstored_body(ex, ex.contlen); s != OUTCOME_CONN_OK) return s;
  }
  // Connection-bound state is that of the connection the challenge came on,
  // when it is still remembered for the next round; never another one's.
  ntlm_context fresh_ntlm;
  ntlm_context &connection_ntlm =
      (pconn() && pconn()->socket.get() == challenged_fd) ? pconn()->ntlm : fresh_ntlm;
  if (pconn()) pconn()->authorized = false;
  if (!ex.user || !ex.password || round >= MAX_AUTH_ROUNDS) return OUTCOME_AUTH_FAILED;
  if (ex.auth_finished && !answer_renewed(ex, scheme, challenge)) return OUTCOME_AUTH_FAILED;
  if (!challenge) {
    logputs(LOG_UNLESS_QUIET, _("Unknown authentication scheme.\n"));
    return OUTCOME_AUTH_FAILED;
  }
  if (ex.basic_sent && scheme == &basic_scheme) return OUTCOME_AUTH_FAILED;
  retrieval_status outcome = OUTCOME_AUTH_FAILED;
  const std::string path = url_full_path(ex.u);
  const auth_question question{*challenge, *ex.user, *ex.password, request_method(ex.req), path, connection_ntlm};
  auto authorization = scheme->answer(question, &ex.auth_finished, &outcome);
  ex.auth_used = scheme;
  if (!authorization) return outcome == OUTCOME_RETRIEVED ? OUTCOME_AUTH_FAILED : outcome;
  if (scheme->connection_bound) ex.connection_auth_used = true;
  if (scheme == &basic_scheme && !ex.u.user) register_basic_auth_host(ex.u);
  request_set_header(ex.req, "Authorization", *authorization);
  return OUTCOME_CONN_OK;
}

/// The local name from Content-Disposition or the URL, the check for a file
/// kept by --no-clobber, and the time-stamp survey.
retrieval_status choose_local_name(http_exchange &ex) {
  http_transfer &hs = ex.hs;
  if (!hs.local_name) {
    std::optional<std::string> disposition_name;
    if (opt.contentdisposition)
      if (auto value = resp_header_get(ex.resp, "Content-Disposition"))
        if (auto name = parse_content_disposition(*value)) {
          debug_logprintf("Parsed filename from Content-Disposition: %s\n", escnonprint(name->c_str()));
          // A server does not get to pick a dot-file such as ".netrc".
          if (name->front() == '.')
            debug_logprintf("Ignoring Content-Disposition name %s.\n", escnonprint(name->c_str()));
          else
            disposition_name = std::move(name);
        }
    hs.local_name = url_file_name(ex.u, disposition_name);
  }
  if (!hs.name_checked) {
    hs.name_checked = true;
    if (keep_existing_file_p(*hs.local_name)) {
      get_file_flags(hs.local_name->c_str(), ex.dt);
      return OUTCOME_NOT_NEEDED;
    }
    // Unless an option lets files be replaced, url_file_name has already
    // chosen a free name (numbered when the plain one is taken), and the
    // exclusive creation moves on should that one be taken meanwhile.
  }
  if (!hs.stamp_checked && timestamping_p(ex.rq)) examine_previous_file(hs);
  return OUTCOME_CONN_OK;
}

/// Notes the status, the media type, Location, Last-Modified and the range.
void note_status(http_exchange &ex) {
  http_transfer &hs = ex.hs;
  note_status_line(ex);
  if (auto content_type = resp_header_get(ex.resp, "Content-Type")) {
    ex.type = std::string(c_trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
    if (opt.iri && !opt.remoteencoding && ex.rq.charset)
      if (auto charset = parse_charset(*content_type)) set_content_encoding(*ex.rq.charset, *charset);
  }
  hs.location = resp_header_get(ex.resp, "Location");
  hs.last_modified_text = resp_header_get(ex.resp, "Last-Modified");
  if (auto value = resp_header_get(ex.resp, "Content-Range")) {
    int64_t first = 0, last = 0, total = 0;
    if (parse_content_range(*value, &first, &last, &total)) {
      ex.has_range = true;
      ex.contrange = first;
      if (!ex.chunked) ex.contlen = last - first + 1;
    }
  }
  if (ex.status / 100 == 2) *ex.dt |= DOC_RETRIEVED;
}

/// A body that is not stored: the try is over once the connection is free.
retrieval_status end_without_body(http_exchange &ex, retrieval_status outcome, int64_t body_length) {
  ex.hs.length_done = 0;
  ex.hs.body_result = 0;
  ex.hs.start_offset = 0;
  if (opt.warcfile) {
    if (retrieval_status s = archive_unstored_body(ex, body_length); s != OUTCOME_CONN_OK) return s;
  } else if (ex.head_only) {
    ex.conn.finish();
  } else {
    // A length of 0 is a response without a body, whatever its framing
    // headers say (a 304 may name the coding a full answer would have had).
    ex.conn.finish_skipping(body_length, body_length != 0 && ex.chunked, false);
  }
  return outcome;
}

/// The outcome of a redirection, after the "Location:" line.
retrieval_status redirection(http_exchange &ex) {
  const std::optional<std::string> &location = ex.hs.location;
  // A location with user information shows its password masked.
  const std::string shown_location =
      !location ? std::string() : location->find('@') == std::string::npos ? *location : url_masked_text(*location);
  logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"), location ? escnonprint_uri(shown_location.c_str()) : _("unspecified"),
            location ? _(" [following]") : "");
  const std::optional<std::string> &method = ex.rq.body.method;
  retrieval_status outcome = OUTCOME_REDIRECT;
  if (ex.status == 307 || ((ex.status == 301 || ex.status == 302) && method && !c_strcaseeq(*method, "post")))
    outcome = OUTCOME_REDIRECT_KEEP_METHOD;
  ex.hs.length_done = 0;
  ex.hs.body_result = 0;
  ex.hs.start_offset = 0;
  if (!opt.warcfile)
    ex.conn.finish_skipping(ex.contlen, ex.chunked, ex.head_only);
  else if (retrieval_status s = archive_unstored_body(ex, ex.contlen); s != OUTCOME_CONN_OK)
    return s;
  return outcome;
}

/// Sets the HTML and CSS flags from the media type, adding the extension
/// when asked to.
void classify_document(http_exchange &ex) {
  int &dt = *ex.dt;
  const std::optional<std::string> &type = ex.type;
  if (!type || c_startswith_nocase(*type, "text/html") || c_startswith_nocase(*type, "application/xhtml+xml"))
    dt |= DOC_IS_HTML;
  else
    dt &= ~DOC_IS_HTML;
  if (type && c_startswith_nocase(*type, "text/css"))
    dt |= DOC_IS_CSS;
  else
    dt &= ~DOC_IS_CSS;
  // With one output document the name is the user's, not ours to extend.
  if (opt.adjustextension && !opt.outputdocument) {
    if (dt & DOC_IS_HTML)
      ensure_extension(ex.hs, ".html", ex.dt);
    else if (dt & DOC_IS_CSS)
      ensure_extension(ex.hs, ".css", ex.dt);
  }
}

/// Decides what the status means for the body: none (204, redirection,
/// nothing wanted), nothing to do, a range error, or a body to store.
retrieval_status classify_status(http_exchange &ex) {
  http_transfer &hs = ex.hs;
  if (ex.status == 204) {
    hs.length_done = 0;
    hs.body_result = 0;
    hs.start_offset = 0;
    ex.conn.finish();
    return OUTCOME_BODY_DONE;
  }
  if (is_redirection(ex.status, hs.location.has_value())) return redirection(ex);
  if (ex.status == 300) *ex.dt |= DOC_RETRIEVED;
  classify_document(ex);
  // The added suffix may name a file kept from an earlier run.
  if ((*ex.dt & DOC_RETRIEVED) && (*ex.dt & DOC_EXTENSION_ADDED) && keep_existing_file_p(*hs.local_name)) {
    get_file_flags(hs.local_name->c_str(), ex.dt);
    return end_without_body(ex, OUTCOME_NOT_NEEDED, ex.contlen);
  }

  if (ex.status == 416 || (!timestamping_p(ex.rq) && hs.start_offset > 0 && ex.status == 200 && !ex.has_range &&
                           ex.contlen != -1 && hs.start_offset >= ex.contlen)) {
    logputs(LOG_IF_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs.length_done = ex.contlen;
    hs.body_result = 0;
    *ex.dt |= DOC_RETRIEVED;
    return OUTCOME_NOT_NEEDED;
  }
  if ((ex.has_range && ex.contrange != hs.start_offset) || (ex.status == 206 && !ex.has_range))
    return OUTCOME_RANGE_ERROR;
  hs.length_expected = ex.contlen != -1 ? ex.contlen + ex.contrange : -1;
  if (*ex.dt & DOC_RETRIEVED) log_length(ex.contlen, ex.contrange, ex.has_range, ex.type);
  if ((!(*ex.dt & DOC_RETRIEVED) && !opt.contentonerror) || ex.head_only)
    return end_without_body(ex, OUTCOME_BODY_DONE, ex.status == 304 ? 0 : ex.contlen);
  return OUTCOME_CONN_OK;
}

/// Opens the local file (or takes the output document) for the body.
retrieval_status open_output(http_exchange &ex, stream_ptr &own, FILE **out) {
  http_transfer &hs = ex.hs;
  if (opt.outputdocument) {
    *out = output_stream.get();
    if (!*out) errno = EBADF;
  } else {
    mkalldirs(hs.local_name->c_str());
    if (opt.backups > 0 && hs.start_offset == 0 && !hs.backups_rotated) {
      rotate_backups(hs.local_name->c_str());
      hs.backups_rotated = true;
    }
    if (!hs.start_offset && opt.unlink && file_exists_p(hs.local_name->c_str()) &&
        ::unlink(hs.local_name->c_str()) != 0) {
      log_file_error(*hs.local_name);
      return OUTCOME_UNLINK_FAILED;
    }
    own = open_local_file(hs);
    // The body arrives in large reads: each goes to the file in one write,
    // where a stdio buffer would split it at the buffer's size.
    if (own) std::setvbuf(own.get(), nullptr, _IONBF, 0);
    *out = own.get();
    if (*out) register_written_file(*hs.local_name);
  }
  if (!*out) {
    log_file_error(*hs.local_name);
    return OUTCOME_FILE_OPEN_FAILED;
  }
  hs.body_opened = true;
  hs.created_file = true;
  return OUTCOME_CONN_OK;
}

/// Stores the body in the local file; closing it is part of storing.
retrieval_status store_body(http_exchange &ex) {
  http_transfer &hs = ex.hs;
  stream_ptr own;
  FILE *out = nullptr;
  if (retrieval_status s = open_output(ex, own, &out); s != OUTCOME_CONN_OK) return s;
  logprintf(LOG_IF_VERBOSE, _("Saving to: %s\n"), output_to_stdout_p() ? quote("STDOUT") : quote(hs.local_name->c_str()));

  retrieval_status result = read_response_body(ex, out, ex.contlen, ex.chunked);
  int saved_errno = errno;
  if (hs.body_result >= 0)
    ex.conn.finish();
  else
    ex.conn.invalidate();
  if (own && std::fclose(own.release()) != 0 && result == OUTCOME_BODY_DONE && hs.body_result >= 0) {
    saved_errno = errno;
    hs.body_result = TRANSFER_OUTPUT_FAILED;
    result = OUTCOME_FILE_WRITE_FAILED;
  }
  errno = saved_errno;
  return result;
}

/// The rounds of request and response up to a final answer (one that is
/// not a challenge answered anew).
retrieval_status exchange_rounds(http_exchange &ex) {
  for (int round = 1;; ++round) {
    add_round_headers(ex);
    if (retrieval_status s = open_connection(ex); s != OUTCOME_CONN_OK) return s;
    if (retrieval_status s = open_request_archive(ex); s != OUTCOME_CONN_OK) return s;
    if (retrieval_status s = send_request(ex); s != OUTCOME_CONN_OK) return s;
    if (retrieval_status s = archive_request(ex); s != OUTCOME_CONN_OK) return s;
    if (retrieval_status s = read_final_head(ex); s != OUTCOME_CONN_OK) return s;
    note_response(ex);
    if (ex.status != 401) break;
    if (retrieval_status s = answer_challenge(ex, round); s != OUTCOME_CONN_OK) return s;
  }
  if (ex.connection_auth_used && pconn() && pconn()->socket.get() == ex.conn.fd) pconn()->authorized = true;
  return OUTCOME_CONN_OK;
}

}  // namespace

void invalidate_persistent() {
  if (!pconn()) return;
  debug_logprintf("Disabling further reuse of socket %d.\n", pconn()->socket.get());
  pconn().reset();
}

void get_file_flags(const char *name, int *dt) {
  logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n\n"), quote(name));
  *dt |= DOC_RETRIEVED;
  if (has_html_suffix_p(name)) *dt |= DOC_IS_HTML;
}

void ensure_extension(http_transfer &hs, const char *ext, int *dt) {
  std::string &name = *hs.local_name;
  size_t dot = name.rfind('.');
  if (dot != name.npos) {
    std::string_view suffix = std::string_view(name).substr(dot);
    if (c_strcaseeq(suffix, ext) || (std::strcmp(ext, ".html") == 0 && c_strcaseeq(suffix, ".htm"))) return;
  }
  std::string candidate = name + ext;
  if (!clobbering_allowed_p())
    for (int n = 1; file_exists_p(candidate.c_str()); ++n) candidate = name + "." + std::to_string(n) + ext;
  name = std::move(candidate);
  *dt |= DOC_EXTENSION_ADDED;
}

void free_hstat(http_transfer &hs) {
  hs.read_error_text.reset();
  hs.location.reset();
  hs.last_modified_text.reset();
  hs.status_text.reset();
  hs.status_line_text.reset();
  hs.local_name.reset();
  hs.previous_file.reset();
}

void http_cleanup() {
  invalidate_persistent();
  cookie_jar_release();
}

retrieval_status gethttp(const retrieval_request &rq, http_transfer &hs, int request_flags, int *doc_flags) {
  http_exchange ex(rq, hs, request_flags, doc_flags);
  if (retrieval_status s = begin_exchange(ex); s != OUTCOME_CONN_OK) return s;
  if (retrieval_status s = exchange_rounds(ex); s != OUTCOME_CONN_OK) return s;
  if (retrieval_status s = choose_local_name(ex); s != OUTCOME_CONN_OK) return s;
  note_status(ex);
  if (retrieval_status s = classify_status(ex); s != OUTCOME_CONN_OK) return s;
  return store_body(ex);
}

// ------------------------------------------------------------- retry loop

namespace {

/// The outcomes after which the try is repeated.
bool retryable_outcome(retrieval_status err) {
  switch (err) {
    case OUTCOME_SOCKET_FAILED:
    case OUTCOME_CONNECT_FAILED:
    case OUTCOME_FILE_EXISTS:
    case OUTCOME_HEADER_EOF:
    case OUTCOME_HEADER_ERROR:
    case OUTCOME_READ_FAILED:
    case OUTCOME_RANGE_ERROR:
    case OUTCOME_NET_WRITE_FAILED:
      return true;
    default:
      return false;
  }
}

/// The message that ends a retrieval for good after `err`, if any.
void report_final_outcome(retrieval_status err, const http_transfer &hs, int saved_errno) {
  auto line = [](const char *text) {
    logputs(LOG_IF_VERBOSE, "\n");
    logputs(LOG_UNLESS_QUIET, text);
  };
  const char *name = hs.local_name ? hs.local_name->c_str() : "";
  switch (err) {
    case OUTCOME_FILE_OPEN_FAILED:
    case OUTCOME_FILE_WRITE_FAILED:
      logputs(LOG_IF_VERBOSE, "\n");
      logprintf(LOG_UNLESS_QUIET, _("Cannot write to %s (%s).\n"), quote(name), std::strerror(saved_errno));
      break;
    case OUTCOME_ATTRIBUTE_MISSING:
      line(_("Required attribute missing from Header received.\n"));
      break;
    case OUTCOME_AUTH_FAILED:
      line(_("Username/Password Authentication Failed.\n"));
      break;
    case OUTCOME_WARC_WRITE_FAILED:
      line(_("Cannot write to WARC file.\n"));
      break;
    case OUTCOME_WARC_TEMP_OPEN_FAILED:
    case OUTCOME_WARC_TEMP_WRITE_FAILED:
      line(_("Cannot write to temporary WARC file.\n"));
      break;
    case OUTCOME_TLS_HANDSHAKE_FAILED:
      logputs(LOG_UNLESS_QUIET, _("Unable to establish SSL connection.\n"));
      break;
    case OUTCOME_UNLINK_FAILED:
      logputs(LOG_IF_VERBOSE, "\n");
      logprintf(LOG_UNLESS_QUIET, _("Cannot unlink %s (%s).\n"), quote(name), std::strerror(saved_errno));
      break;
    default:
      break;
  }
}

/// What a step of the retry loop decided.
enum class try_verdict { proceed, next_try, finished };

/// The tries of one HTTP retrieval and what they have learned.
struct http_retry {
  explicit http_retry(const retrieval_request &request)
      : rq(request), u(*request.location), shown(url_string(u, CREDENTIALS_MASK_PASSWORD)),
        resume_from_received(opt.warcfile.has_value()) {}

  const retrieval_request &rq;
  const url &u;
  const std::string shown;
  http_transfer hs;
  retrieval_result result;
  retrieval_status outcome = OUTCOME_CONN_OK;
  int count = 0;
  int request_flags = 0;
  bool got_head = false;
  bool time_came_from_head = false;
  bool got_name = false;
  bool head_first = false;
  bool resume_from_received;
  /// A 204: the document counts as retrieved, but no file was stored.
  bool stored_nothing = false;
  time_t tmr = -1;
  /// Bytes of the document present locally after the last try that wrote it.
  int64_t present = 0;
  /// The time after the try, for its messages.
  std::string tms;

  try_verdict finish(retrieval_status status) {
    outcome = status;
    return try_verdict::finished;
  }
};

/// The local name known before any request, and whether a HEAD comes first;
/// an outcome when the existing file is kept.
std::optional<retrieval_status> prepare_retry(http_retry &st) {
  if (opt.outputdocument && !output_to_stdout_p()) st.result.local_file = *opt.outputdocument;
  if (opt.cookies) load_cookies();
  if (opt.glob && has_wildcards_p(st.u.path)) logputs(LOG_IF_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));
  if (opt.outputdocument) {
    st.hs.local_name = *opt.outputdocument;
    st.got_name = true;
  } else if (!opt.contentdisposition) {
    st.hs.local_name = url_file_name(opt.trustservernames ? st.u : *st.rq.original);
    st.got_name = true;
  }
  if (st.got_name && keep_existing_file_p(*st.hs.local_name)) {
    get_file_flags(st.hs.local_name->c_str(), &st.result.doc_flags);
    return OUTCOME_RETRIEVED;
  }
  st.result.doc_flags = 0;
  // The local copy matters only to time-stamping: asked only then.
  st.head_first = spider_p(st.rq) || (opt.contentdisposition && opt.continue_) ||
                  (timestamping_p(st.rq) && (opt.contentdisposition || (st.got_name && !output_to_stdout_p() &&
                                                                    file_exists_p(st.hs.local_name->c_str()))));
  return std::nullopt;
}

/// The banner and the request flags and start offset of the next try.
void start_try(http_retry &st) {
  ++st.count;
  sleep_between_retrievals(st.count);
  if (spider_p(st.rq) && !st.got_head) logputs(LOG_IF_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
  log_try_banner(st.count, st.shown);
  st.request_flags = (st.head_first && !st.got_head) ? DOC_HEAD_ONLY : 0;
  start_offset_facts facts;
  facts.count = st.count;
  facts.wrote_file = st.hs.created_file;
  facts.resume_received = st.resume_from_received;
  facts.present = st.present;
  facts.local_name = (st.got_name && !output_to_stdout_p()) ? &*st.hs.local_name : nullptr;
  st.hs.start_offset = retrieval_start_offset(facts);
  if ((st.rq.proxy && st.count > 1) || !opt.cache) st.request_flags |= DOC_SEND_NO_CACHE;
}

/// Whether the outcome of the transaction repeats the try, ends the
/// retrieval or leaves a document to look at.
try_verdict judge_outcome(http_retry &st, retrieval_status err, int saved_errno) {
  if (retryable_outcome(err)) {
    printwhat(st.count, opt.tries);
    return try_verdict::next_try;
  }
  switch (err) {
    case OUTCOME_REDIRECT:
    case OUTCOME_REDIRECT_KEEP_METHOD:
      if (!st.hs.location) {
        logprintf(LOG_UNLESS_QUIET, _("ERROR: Redirection (%d) without location.\n"), st.hs.status_code);
        return st.finish(OUTCOME_BAD_STATUS_CODE);
      }
      return st.finish(err);
    case OUTCOME_NOT_NEEDED:
      return st.finish(OUTCOME_RETRIEVED);
    case OUTCOME_BODY_DONE:
      return try_verdict::proceed;
    default:
      report_final_outcome(err, st.hs, saved_errno);
      return st.finish(err);
  }
}

/// An answer that is not the document: a HEAD the server refuses is
/// retried as GET, anything else is the server's error.
try_verdict check_document(http_retry &st) {
  if (st.result.doc_flags & DOC_RETRIEVED) return try_verdict::proceed;
  if (opt.verbose <= 0) logprintf(LOG_IF_TERSE, "%s:\n", st.shown.c_str());
  if ((st.request_flags & DOC_HEAD_ONLY) && (st.hs.status_code == 500 || st.hs.status_code == 501)) {
    st.got_head = true;
    return try_verdict::next_try;
  }
  if (spider_p(st.rq) && !(st.rq.charset && st.rq.charset->to_utf8)) {
    nonexisting_url(st.shown);
    logputs(LOG_UNLESS_QUIET, _("Remote file does not exist -- broken link!!!\n"));
  } else {
    logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), st.tms.c_str(), st.hs.status_code,
              escnonprint(st.hs.status_text->c_str()));
  }
  logputs(LOG_IF_VERBOSE, "\n");
  return st.finish(OUTCOME_BAD_STATUS_CODE);
}

/// Whether the spider's survey of a HEAD answer asks for the document.
bool spider_wants_body(const http_retry &st) {
  const bool html = st.result.doc_flags & DOC_IS_HTML;
  if (opt.recursive && html) {
    logputs(LOG_IF_VERBOSE, _("Remote file exists and could contain links to other resources -- retrieving.\n\n"));
    return true;
  }
  if (opt.recursive)
    logputs(LOG_IF_VERBOSE, _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
  else if (html)
    logputs(LOG_IF_VERBOSE,
            _("Remote file exists and could contain further links,\nbut recursion is disabled -- not retrieving.\n\n"));
  else
    logputs(LOG_IF_VERBOSE, _("Remote file exists.\n\n"));
  logprintf(LOG_IF_TERSE, "%s URL: %s %2d %s\n", st.tms.c_str(), st.shown.c_str(), st.hs.status_code,
            st.hs.status_line_text ? escnonprint(st.hs.status_line_text->c_str()) : "");
  return false;
}

/// Time-stamping after the first HEAD: whether the local copy is current.
/// True when the retrieval ends here.
bool local_copy_current(http_retry &st) {
  const http_transfer &hs = st.hs;
  if (!hs.previous_file || st.tmr == -1) return false;
  const bool not_newer = hs.previous_mtime >= st.tmr;
  if (not_newer && (hs.length_expected == -1 || hs.length_expected == hs.previous_size)) {
    logprintf(LOG_IF_VERBOSE, _("Server file no newer than local file %s -- not retrieving.\n\n"),
              quote(hs.previous_file->c_str()));
    return true;
  }
  if (not_newer) {
    logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
              number_to_static_string(hs.previous_size));
  } else {
    st.resume_from_received = true;
    logputs(LOG_IF_VERBOSE, _("Remote file is newer, retrieving.\n"));
  }
  logputs(LOG_IF_VERBOSE, "\n");
  return false;
}

/// The first answer evaluated: Last-Modified, and after a HEAD the
/// time-stamp and spider decisions before the real download.
try_verdict survey_head(http_retry &st) {
  if (st.got_head) return try_verdict::proceed;
  st.got_head = true;
  const http_transfer &hs = st.hs;
  if (timestamping_p(st.rq) && !hs.last_modified_text) {
    logputs(LOG_UNLESS_QUIET, _("Last-modified header missing -- time-stamps turned off.\n"));
  } else if (hs.last_modified_text) {
    st.tmr = http_atotm(hs.last_modified_text->c_str());
    if (st.tmr == -1) logputs(LOG_IF_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
    if (st.request_flags & DOC_HEAD_ONLY) st.time_came_from_head = true;
  }
  if (!st.head_first) return try_verdict::proceed;
  if (timestamping_p(st.rq)) {
    if (local_copy_current(st)) return st.finish(OUTCOME_RETRIEVED);
    st.hs.stamp_checked = true;
  }
  if (spider_p(st.rq) && !spider_wants_body(st)) return st.finish(OUTCOME_RETRIEVED);
  st.got_name = true;
  // The real download gets the full number of tries.
  st.count = 0;
  return try_verdict::next_try;
}

/// A body has been read: the file time, the totals and the "saved" lines,
/// or the report of a transfer cut short.
try_verdict finish_download(http_retry &st) {
  http_transfer &hs = st.hs;
  if (hs.status_code == 204) {
    ++numurls;
    st.stored_nothing = true;
    return st.finish(OUTCOME_RETRIEVED);
  }
  const bool complete = (hs.length_expected != -1 && hs.length_done == hs.length_expected) ||
                        (hs.body_result == 0 && hs.length_expected == -1);
  if (opt.useservertimestamps && st.tmr != -1 && complete) {
    time_t stamp = st.tmr;
    if (st.time_came_from_head && hs.last_modified_text) {
      time_t newer = http_atotm(hs.last_modified_text->c_str());
      if (newer != -1) stamp = newer;
    }
    set_retrieved_file_time(*hs.local_name, stamp);
  }
  const std::string rate = retr_rate(hs.bytes_received, hs.transfer_time);
  count_download_time(hs.transfer_time);

  if (complete) {
    if (st.result.doc_flags & DOC_RETRIEVED)
      log_saved({st.tms, rate, st.shown, &*hs.local_name, hs.length_done, hs.length_expected, st.count});
    count_retrieved_file(hs.bytes_received);
    return st.finish(OUTCOME_RETRIEVED);
  }
  if (hs.body_result == 0) {
    if (hs.length_done >= hs.length_expected) return st.finish(OUTCOME_RETRIEVED);
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), st.tms.c_str(), rate.c_str(),
              number_to_static_string(hs.length_done));
  } else if (hs.length_expected == -1) {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), st.tms.c_str(), rate.c_str(),
              number_to_static_string(hs.length_done), hs.read_error_text ? hs.read_error_text->c_str() : "");
  } else {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), st.tms.c_str(), rate.c_str(),
              number_to_static_string(hs.length_done), number_to_static_string(hs.length_expected),
              hs.read_error_text ? hs.read_error_text->c_str() : "");
  }
  printwhat(st.count, opt.tries);
  return try_verdict::next_try;
}

/// One try and what it means for the retrieval.
try_verdict run_try(http_retry &st) {
  start_try(st);
  retrieval_status err = gethttp(st.rq, st.hs, st.request_flags, &st.result.doc_flags);
  const int saved_errno = errno;
  if (st.hs.body_opened) st.present = st.hs.length_done;
  st.tms = datetime_str(time(nullptr));
  if (st.hs.location) st.result.new_location = *st.hs.location;
  if (try_verdict v = judge_outcome(st, err, saved_errno); v != try_verdict::proceed) return v;
  if (try_verdict v = check_document(st); v != try_verdict::proceed) return v;
  if (try_verdict v = survey_head(st); v != try_verdict::proceed) return v;
  return finish_download(st);
}

}  // namespace

retrieval_result http_loop(const retrieval_request &rq) {
  http_retry st(rq);
  if (std::optional<retrieval_status> kept = prepare_retry(st)) {
    st.outcome = *kept;
  } else {
    st.outcome = OUTCOME_TRIES_EXHAUSTED;
    while (opt.tries == 0 || st.count < opt.tries)
      if (run_try(st) == try_verdict::finished) break;
  }
  retrieval_result &result = st.result;
  result.status = st.outcome;
  if (st.stored_nothing)
    result.local_file.reset();
  else if (result.status == OUTCOME_RETRIEVED)
    result.local_file = output_to_stdout_p() ? std::nullopt : st.hs.local_name;
  free_hstat(st.hs);
  return std::move(result);
}
