// The HTTP client: messages, one transaction, the retry loop.
#include "http.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include "build_info.h"
#include "connect.h"
#include "cookies.h"
#include "host.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "openssl.h"
#include "progress.h"
#include "url.h"
#include "utils.h"
#include "version.h"

namespace {

constexpr long HTTP_HEAD_INITIAL_SIZE = 512;
constexpr long HTTP_HEAD_MAX_SIZE = 65536;
constexpr size_t BODY_FILE_CHUNK = 8192;
constexpr int64_t SKIP_SIZE = 512;
constexpr int64_t SKIP_THRESHOLD = 4096;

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

bool is_empty_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

/// Reads trailer lines up to and including the empty one.
bool skip_trailer(int fd) {
  for (;;) {
    auto line = fd_read_line(fd);
    if (!line || line->back() != '\n') return false;
    if (is_empty_line(*line)) return true;
  }
}

const char *read_error_text(int fd, ssize_t ret) { return ret == 0 ? "EOF received" : fd_errstr(fd); }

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
    return -1;
  }
  std::string text = request_text(req);
  if (opt.debug)
    debug_logprintf("\n---request begin---\n%s---request end---\n", request_debug_text(req).c_str());
  ssize_t written = fd_write(fd, text.data(), text.size(), -1);
  if (written < 0 || size_t(written) != text.size()) {
    logprintf(LOG_IF_VERBOSE, _("Failed writing HTTP request: %s.\n"), fd_errstr(fd));
    return -1;
  }
  if (warc_tmp && std::fwrite(text.data(), 1, text.size(), warc_tmp) != text.size()) return -2;
  return int64_t(text.size());
}

int body_file_send(int fd, const char *path, int64_t promised_size, FILE *warc_tmp) {
  debug_logprintf("[writing BODY file %s ... ", escnonprint(path));
  stream_ptr f(std::fopen(path, "rb"));
  if (!f) return -1;
  char chunk[BODY_FILE_CHUNK];
  int64_t written = 0;
  while (!std::feof(f.get()) && written < promised_size) {
    size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
    if (got == 0) break;
    size_t towrite = size_t(std::min<int64_t>(int64_t(got), promised_size - written));
    if (fd_write(fd, chunk, towrite, -1) < 0) return -1;
    if (warc_tmp && std::fwrite(chunk, 1, towrite, warc_tmp) != towrite) return -2;
    written += int64_t(towrite);
  }
  if (written < promised_size) {
    errno = EINVAL;
    return -1;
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

bool skip_short_body(int fd, int64_t contlen, bool chunked) {
  if (contlen > SKIP_THRESHOLD) return false;
  int64_t remaining_chunk = 0;
  while (contlen > 0 || chunked) {
    if (chunked && remaining_chunk == 0) {
      auto line = fd_read_line(fd);
      if (!line) return false;
      std::optional<int64_t> size = parse_chunk_size_line(*line);
      if (!size) return false;
      remaining_chunk = *size;
      if (remaining_chunk == 0) {
        if (!skip_trailer(fd)) return false;
        break;
      }
      contlen = remaining_chunk;
    }
    char dlbuf[SKIP_SIZE + 1];
    int64_t want = std::min(contlen, SKIP_SIZE);
    debug_logprintf("Skipping %s bytes of body: [", std::to_string(want).c_str());
    ssize_t ret = fd_read(fd, dlbuf, size_t(want), -1);
    if (ret <= 0) {
      debug_logprintf("] aborting (%s).\n", read_error_text(fd, ret));
      return false;
    }
    contlen -= ret;
    if (chunked) {
      remaining_chunk -= ret;
      if (remaining_chunk == 0) {
        auto crlf = fd_read_line(fd);
        if (!crlf || !is_empty_line(*crlf)) return false;
      }
    }
    debug_logprintf("%.*s", int(ret), dlbuf);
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

/// The one connection kept open for reuse by later requests.
struct persistent_conn {
  int fd = -1;
  std::string host_name;
  int port_number = 0;
  bool uses_tls = false;
  /// An NTLM handshake completed on this connection.
  bool ntlm_authorized = false;
};

persistent_conn pconn;
bool pconn_active = false;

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

  void finish() {
    if (!keep_alive) invalidate();
    fd = -1;
  }
  void invalidate() {
    if (fd < 0) return;
    if (pconn_active && pconn.fd == fd)
      invalidate_persistent();
    else
      fd_close(fd);
    fd = -1;
  }
  /// Finishes after a body that is not wanted, when it can be skipped.  A
  /// body of unknown length ends only where the connection does, so that
  /// connection cannot carry another request.
  void finish_skipping(int64_t contlen, bool chunked, bool head_only) {
    if (keep_alive && !head_only && (contlen != -1 || chunked) && skip_short_body(fd, contlen, chunked))
      finish();
    else
      invalidate();
  }
};

bool clobbering_allowed() {
  return opt.noclobber || opt.continue_ || opt.timestamping || opt.dirstruct || opt.outputdocument ||
         opt.backups > 0;
}

bool writes_to_stdout() { return opt.outputdocument && *opt.outputdocument == "-"; }

std::string default_user_agent() { return aprintf("Trov/%s (%s)", version_string, build_os_type); }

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

/// The scheme of a challenge answered by this client.  Digest and NTLM join
/// Basic when their encoders arrive.
bool known_authentication_scheme_p(std::string_view challenge) {
  std::string_view scheme = challenge.substr(0, challenge.find_first_of(" \t"));
  return c_strcaseeq(scheme, "Basic");
}

std::string basic_authentication_encode(const std::string &user, const std::string &password) {
  return "Basic " + base64_encode(user + ":" + password);
}

/// The Authorization value answering `challenge`, or nothing with `outcome`
/// set; `finished` tells whether the scheme needs no further round.
std::optional<std::string> create_authorization_line(std::string_view challenge, const std::string &user,
                                                     const std::string &password, bool *finished,
                                                     retrieval_status *outcome) {
  *outcome = OUTCOME_AUTH_FAILED;
  if (!c_startswith_nocase(challenge, "Basic")) return std::nullopt;
  *finished = true;
  *outcome = OUTCOME_RETRIEVED;
  return basic_authentication_encode(user, password);
}

/// The first challenge of a scheme this client answers.
std::optional<std::string> choose_challenge(const response_head &resp) {
  std::string value;
  for (int i = resp_header_locate(resp, "WWW-Authenticate", 1, &value); i >= 0;
       i = resp_header_locate(resp, "WWW-Authenticate", i + 1, &value))
    if (known_authentication_scheme_p(value)) return value;
  return std::nullopt;
}

void log_malformed_status(int status) {
  logprintf(LOG_IF_VERBOSE, "%d\n", status);
  logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)).c_str(), status,
            escnonprint(_("Malformed status line")));
}

void log_length(int64_t contlen, int64_t contrange, bool has_range, const std::optional<std::string> &type) {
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
  if (clobbering_allowed() || hs.created_file) return stream_ptr(std::fopen(name.c_str(), "wb"));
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

/// Stores the body in `out` (which may be null when only draining).
retrieval_status read_response_body(http_transfer &hs, int fd, FILE *out, int64_t contlen, bool has_range,
                                    bool chunked, std::string_view head) {
  if (out && opt.saveheaders && hs.start_offset == 0) {
    if (std::fwrite(head.data(), 1, head.size(), out) != head.size() || std::fflush(out) != 0) {
      hs.body_result = -2;
      return OUTCOME_FILE_WRITE_FAILED;
    }
  }
  int flags = 0;
  if (contlen != -1) flags |= READ_EXACTLY;
  if (out && hs.start_offset > 0 && !has_range) flags |= READ_SKIP_STARTPOS;
  if (chunked) flags |= READ_CHUNKED;
  hs.length_done = hs.start_offset;
  hs.bytes_received = 0;
  hs.transfer_time = 0;
  hs.body_result = fd_read_body(hs.local_name->c_str(), fd, out, contlen != -1 ? contlen : 0, hs.start_offset,
                                &hs.bytes_received, &hs.length_done, &hs.transfer_time, flags, nullptr);
  if (hs.body_result >= 0) return OUTCOME_BODY_DONE;
  if (hs.body_result == -2) return OUTCOME_FILE_WRITE_FAILED;
  if (hs.body_result == -3) return OUTCOME_WARC_TEMP_WRITE_FAILED;
  hs.read_error_text = fd_errstr(fd);
  return OUTCOME_BODY_DONE;
}

/// The user and password for a request to `u`: the URL's, then the netrc
/// entry of the host, then the settings (not after a redirection to
/// another host, which must not receive the user's credentials).
void request_credentials(const url &u, const http_transfer &hs, std::optional<std::string> &user,
                         std::optional<std::string> &password) {
  user = u.user;
  password = u.password;
  search_netrc(u.host.c_str(), user, password, false);
  if (hs.drop_credential_headers) return;
  if (!user) user = opt.httpuser ? opt.httpuser : opt.user;
  if (!password) password = opt.httppassword ? opt.httppassword : opt.password;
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

retrieval_status redirection_outcome(int status) {
  if (status == 307) return OUTCOME_REDIRECT_KEEP_METHOD;
  if ((status == 301 || status == 302) && opt.method && !c_strcaseeq(*opt.method, "post"))
    return OUTCOME_REDIRECT_KEEP_METHOD;
  return OUTCOME_REDIRECT;
}

/// "host:port" for CONNECT, the host in brackets when it is an IPv6 address.
std::string tunnel_target(const url &u) {
  return bracketed_host(u.host) + ":" + std::to_string(u.port);
}

void set_user_agent(request &req) {
  if (!opt.useragent)
    request_set_header(req, "User-Agent", default_user_agent());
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

}  // namespace

void register_persistent(const char *host, int port, int fd, bool ssl) {
  if (pconn_active) {
    if (pconn.fd == fd) return;
    invalidate_persistent();
  }
  pconn_active = true;
  pconn.fd = fd;
  pconn.host_name = host;
  pconn.port_number = port;
  pconn.uses_tls = ssl;
  pconn.ntlm_authorized = false;
  debug_logprintf("Registered socket %d for persistent reuse.\n", fd);
}

void invalidate_persistent() {
  if (!pconn_active) return;
  debug_logprintf("Disabling further reuse of socket %d.\n", pconn.fd);
  pconn_active = false;
  fd_close(pconn.fd);
  pconn = persistent_conn{};
}

bool persistent_available_p(const char *host, int port, bool ssl, bool *host_lookup_failed) {
  if (!pconn_active || ssl != pconn.uses_tls || port != pconn.port_number) return false;
  if (!c_strcaseeq(host, pconn.host_name)) {
    if (ssl) return false;
    ip_address peer;
    if (!socket_ip_address(pconn.fd, &peer, SOCKET_SIDE_PEER)) {
      invalidate_persistent();
      return false;
    }
    address_list_ref al = lookup_host(host, 0);
    if (!al) {
      *host_lookup_failed = true;
      return false;
    }
    if (!address_list_contains(*al, peer)) return false;
  }
  if (!test_socket_open(pconn.fd)) {
    invalidate_persistent();
    return false;
  }
  return true;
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
  if (!clobbering_allowed())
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

retrieval_status gethttp(const url &u, http_transfer &hs, int *dt, const url *proxy, iri *i,
                         [[maybe_unused]] int count) {
  const bool https = u.scheme == SCHEME_ID_HTTPS;
  if (https && !ssl_init()) {
    scheme_disable(SCHEME_ID_HTTPS);
    logputs(LOG_UNLESS_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return OUTCOME_TLS_INIT_FAILED;
  }

  hs.length_done = 0;
  hs.length_expected = -1;
  hs.body_result = -1;
  hs.read_error_text.reset();
  hs.location.reset();
  hs.last_modified_text.reset();
  hs.status_text.reset();
  hs.status_line_text.reset();
  hs.body_opened = false;
  const bool inhibit_keep_alive = !opt.httpkeepalive || opt.ignorelength;
  const bool head_only = *dt & DOC_HEAD_ONLY;

  const std::string method = head_only ? "HEAD" : opt.method ? *opt.method : "GET";
  request req;
  if (proxy && !https) {
    // An FTP URL keeps its user information: the proxy logs in with it.
    const bool ftp = u.scheme == SCHEME_ID_FTP;
    req = request_new(method, url_string(u, ftp ? CREDENTIALS_SHOW : CREDENTIALS_OMIT));
    if (ftp) req.shown_target = url_string(u, CREDENTIALS_MASK_PASSWORD);
  } else {
    req = request_new(method, url_full_path(u));
  }

  if (hs.referrer_url) request_set_header(req, "Referer", hs.referrer_url);
  if (*dt & DOC_SEND_NO_CACHE) {
    request_set_header(req, "Cache-Control", "no-cache, must-revalidate");
    request_set_header(req, "Pragma", "no-cache");
  }
  if (hs.start_offset > 0)
    request_set_header(req, "Range", aprintf("bytes=%s-", number_to_static_string(hs.start_offset)));
  set_user_agent(req);
  request_set_header(req, "Accept", "*/*");

  std::optional<std::string> user, password;
  request_credentials(u, hs, user, password);

  request_set_header(req, "Host", host_header_value(u.host, u.port, scheme_default_port(u.scheme)));
  if (inhibit_keep_alive) {
    request_set_header(req, "Connection", "Close");
  } else {
    request_set_header(req, "Connection", "Keep-Alive");
    if (proxy) request_set_header(req, "Proxy-Connection", "Keep-Alive");
  }

  int64_t body_data_size = 0;
  const bool has_body = opt.method && (opt.bodydata || opt.bodyfile);
  if (has_body) {
    request_set_header(req, "Content-Type", "application/x-www-form-urlencoded");
    if (opt.bodydata) {
      body_data_size = int64_t(opt.bodydata->size());
    } else {
      body_data_size = file_size(opt.bodyfile->c_str());
      if (body_data_size == -1) {
        logprintf(LOG_UNLESS_QUIET, _("BODY data file %s missing: %s\n"), quote(opt.bodyfile->c_str()),
                  std::strerror(errno));
        return OUTCOME_LOCAL_FILE_BAD;
      }
    }
    request_set_header(req, "Content-Length", number_to_static_string(body_data_size));
  }

  // Where the socket goes, and the endpoint it is remembered under: through
  // a tunnel that is the origin.
  const std::string &conn_host = proxy ? proxy->host : u.host;
  const int conn_port = proxy ? proxy->port : u.port;
  const std::string &endpoint_host = (proxy && !https) ? proxy->host : u.host;
  const int endpoint_port = (proxy && !https) ? proxy->port : u.port;
  std::optional<std::string> tunnel_auth;
  std::optional<std::string> head;
  response_head resp;
  http_connection conn;
  int status = 0;
  std::string reason;
  int64_t contlen = -1;
  bool chunked = false;
  bool auth_finished = false;

  for (int round = 1;; ++round) {
    if (opt.cookies && trov_cookie_jar())
      request_set_header(req, "Cookie", cookie_header(*trov_cookie_jar(), u.host, u.port, u.path, https));
    for (const auto &line : opt.header) {
      std::string_view name = std::string_view(line).substr(0, line.find(':'));
      if (hs.drop_credential_headers && credential_header_p(name)) continue;
      request_set_user_header(req, line);
    }
    if (proxy) {
      std::optional<std::string> proxy_user = proxy->user, proxy_password = proxy->password;
      if (opt.proxyuser && opt.proxypassword) {
        proxy_user = opt.proxyuser;
        proxy_password = opt.proxypassword;
      }
      if (proxy_user && proxy_password) {
        std::string credential = basic_authentication_encode(*proxy_user, *proxy_password);
        if (https)
          tunnel_auth = std::move(credential);
        else
          request_set_header(req, "Proxy-Authorization", credential);
      }
    }

    conn.keep_alive = !inhibit_keep_alive;
    bool reused = false;
    if (!inhibit_keep_alive) {
      bool host_lookup_failed = false;
      if (persistent_available_p(endpoint_host.c_str(), endpoint_port, https, &host_lookup_failed)) {
        conn.fd = pconn.fd;
        reused = true;
        logprintf(LOG_IF_VERBOSE,
                  socket_family(conn.fd, SOCKET_SIDE_PEER) == AF_INET6 ? _("Reusing existing connection to [%s]:%d.\n")
                                                                       : _("Reusing existing connection to %s:%d.\n"),
                  escnonprint(endpoint_host.c_str()), endpoint_port);
        debug_logprintf("Reusing fd %d.\n", conn.fd);
        if (pconn.ntlm_authorized) request_remove_header(req, "Authorization");
      } else if (host_lookup_failed) {
        logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name.c_str(),
                  quote(endpoint_host.c_str()));
        return OUTCOME_HOST_LOOKUP_FAILED;
      }
    }
    if (conn.fd < 0) {
      int sock = connect_to_host(conn_host, conn_port);
      if (sock == CONNECT_HOST_UNRESOLVED) return OUTCOME_HOST_LOOKUP_FAILED;
      if (sock < 0) return retryable_socket_connect_error(errno) ? OUTCOME_CONNECT_FAILED : OUTCOME_CONNECT_IMPOSSIBLE;
      conn.fd = sock;
      if (https && proxy) {
        retrieval_status tunnel = open_tunnel(conn.fd, u, tunnel_auth);
        tunnel_auth.reset();
        if (tunnel != OUTCOME_CONN_OK) return tunnel;
      }
      if (https) {
        if (!ssl_connect_trov(conn.fd, u.host)) return OUTCOME_TLS_HANDSHAKE_FAILED;
        if (!ssl_check_certificate(conn.fd, u.host)) return OUTCOME_CERT_VERIFY_FAILED;
      }
    }

    int64_t sent = request_send(req, conn.fd, nullptr);
    if (sent >= 0 && has_body) {
      if (opt.bodydata) {
        debug_logprintf("[BODY data: %s]\n", opt.bodydata->c_str());
        if (fd_write(conn.fd, opt.bodydata->data(), opt.bodydata->size(), -1) < 0) sent = -1;
      } else if (body_data_size != 0) {
        sent = body_file_send(conn.fd, opt.bodyfile->c_str(), body_data_size, nullptr);
      }
    }
    if (sent < 0) return sent == -2 ? OUTCOME_WARC_TEMP_WRITE_FAILED : OUTCOME_NET_WRITE_FAILED;

    logprintf(LOG_IF_VERBOSE, _("%s request sent, awaiting response... "), proxy ? "Proxy" : "HTTP");
    *dt &= ~DOC_RETRIEVED;

    for (;;) {
      head = read_http_response_head(conn.fd);
      if (!head) {
        if (errno == 0) {
          logputs(LOG_UNLESS_QUIET, _("No data received.\n"));
          return OUTCOME_HEADER_EOF;
        }
        logprintf(LOG_UNLESS_QUIET, _("Read error (%s) in headers.\n"), fd_errstr(conn.fd));
        return OUTCOME_HEADER_ERROR;
      }
      debug_logprintf("\n---response begin---\n%s---response end---\n", head->c_str());
      resp = resp_new(*head);
      // A reply without a head is HTTP/0.9 only as the first reply on a
      // connection; on a reused one it is leftover data.
      status = (reused && head->empty()) ? -1 : resp_status(resp, &reason);
      if (status < 0) {
        log_malformed_status(status);
        return OUTCOME_HEADER_ERROR;
      }
      if (status < 100 || status > 199) break;
      debug_logprintf("Ignoring response\n");
    }

    hs.status_line_text = reason;
    if (!opt.serverresponse) {
      logprintf(LOG_IF_VERBOSE, "%2d %s\n", status, escnonprint(reason.c_str()));
    } else {
      logputs(LOG_IF_VERBOSE, "\n");
      print_server_response(resp, "  ");
    }

    // The last transfer coding frames the body; any other one means the
    // body runs to the end of the connection.
    auto transfer_encoding = resp_header_list(resp, "Transfer-Encoding");
    chunked = transfer_encoding && c_strcaseeq(list_last_token(*transfer_encoding), "chunked");
    contlen = -1;
    if (!opt.ignorelength && !transfer_encoding)
      if (auto value = resp_header_get(resp, "Content-Length")) contlen = parse_content_length(*value);
    if (transfer_encoding && !chunked) conn.keep_alive = false;
    if (!resp_keeps_alive(resp)) conn.keep_alive = false;
    if (opt.cookies && trov_cookie_jar()) {
      std::string value;
      for (int at = resp_header_locate(resp, "Set-Cookie", 1, &value); at >= 0;
           at = resp_header_locate(resp, "Set-Cookie", at + 1, &value))
        cookie_handle_set_cookie(*trov_cookie_jar(), u.host, u.port, u.path, value);
    }
    if (conn.keep_alive) register_persistent(endpoint_host.c_str(), endpoint_port, conn.fd, https);

    if (status != 401) break;

    conn.finish_skipping(contlen, chunked, head_only);
    if (pconn_active) pconn.ntlm_authorized = false;
    if (auth_finished || !user || !password || round >= MAX_AUTH_ROUNDS) return OUTCOME_AUTH_FAILED;
    auto challenge = choose_challenge(resp);
    if (!challenge) {
      logputs(LOG_UNLESS_QUIET, _("Unknown authentication scheme.\n"));
      return OUTCOME_AUTH_FAILED;
    }
    retrieval_status outcome = OUTCOME_AUTH_FAILED;
    auto authorization = create_authorization_line(*challenge, *user, *password, &auth_finished, &outcome);
    if (!authorization) return outcome == OUTCOME_RETRIEVED ? OUTCOME_AUTH_FAILED : outcome;
    request_set_header(req, "Authorization", *authorization);
  }

  if (!hs.local_name) {
    std::optional<std::string> disposition_name;
    if (opt.contentdisposition)
      if (auto value = resp_header_get(resp, "Content-Disposition"))
        if (auto name = parse_content_disposition(*value)) {
          debug_logprintf("Parsed filename from Content-Disposition: %s\n", escnonprint(name->c_str()));
          // A server does not get to pick a dot-file such as ".netrc".
          if (name->front() == '.')
            debug_logprintf("Ignoring Content-Disposition name %s.\n", escnonprint(name->c_str()));
          else
            disposition_name = std::move(name);
        }
    hs.local_name = url_file_name(u, disposition_name);
  }

  if (!hs.name_checked) {
    hs.name_checked = true;
    if (opt.noclobber && !opt.outputdocument && file_exists_p(hs.local_name->c_str())) {
      get_file_flags(hs.local_name->c_str(), dt);
      return OUTCOME_NOT_NEEDED;
    }
    if (!clobbering_allowed()) hs.local_name = unique_name(hs.local_name->c_str());
  }

  if (!hs.stamp_checked && opt.timestamping) examine_previous_file(hs);

  hs.status_code = status;
  hs.status_text = reason.empty() ? std::string(_("(no description)")) : reason;
  std::optional<std::string> type;
  if (auto content_type = resp_header_get(resp, "Content-Type")) {
    type = std::string(c_trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
    if (opt.iri && !opt.remoteencoding && i)
      if (auto charset = parse_charset(*content_type)) set_content_encoding(*i, *charset);
  }
  hs.location = resp_header_get(resp, "Location");
  hs.last_modified_text = resp_header_get(resp, "Last-Modified");
  int64_t contrange = 0;
  bool has_range = false;
  if (auto value = resp_header_get(resp, "Content-Range")) {
    int64_t first = 0, last = 0, total = 0;
    if (parse_content_range(*value, &first, &last, &total)) {
      has_range = true;
      contrange = first;
      if (!chunked) contlen = last - first + 1;
    }
  }
  if (status / 100 == 2) *dt |= DOC_RETRIEVED;

  if (status == 204) {
    hs.length_done = 0;
    hs.body_result = 0;
    hs.start_offset = 0;
    conn.finish();
    return OUTCOME_BODY_DONE;
  }

  if (is_redirection(status, hs.location.has_value())) {
    // A location with user information shows its password masked.
    const std::string shown_location =
        !hs.location ? std::string() : hs.location->find('@') == std::string::npos ? *hs.location
                                                                                     : url_masked_text(*hs.location);
    logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"),
              hs.location ? escnonprint_uri(shown_location.c_str()) : _("unspecified"),
              hs.location ? _(" [following]") : "");
    hs.length_done = 0;
    hs.body_result = 0;
    hs.start_offset = 0;
    conn.finish_skipping(contlen, chunked, head_only);
    return redirection_outcome(status);
  }
  if (status == 300) *dt |= DOC_RETRIEVED;

  if (!type || c_startswith_nocase(*type, "text/html") || c_startswith_nocase(*type, "application/xhtml+xml"))
    *dt |= DOC_IS_HTML;
  else
    *dt &= ~DOC_IS_HTML;
  if (type && c_startswith_nocase(*type, "text/css"))
    *dt |= DOC_IS_CSS;
  else
    *dt &= ~DOC_IS_CSS;

  // With one output document the name is the user's, not ours to extend.
  if (opt.adjustextension && !opt.outputdocument) {
    if (*dt & DOC_IS_HTML)
      ensure_extension(hs, ".html", dt);
    else if (*dt & DOC_IS_CSS)
      ensure_extension(hs, ".css", dt);
  }

  if (status == 416 || (!opt.timestamping && hs.start_offset > 0 && status == 200 && !has_range && contlen != -1 &&
                        hs.start_offset >= contlen)) {
    logputs(LOG_IF_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs.length_done = contlen;
    hs.body_result = 0;
    *dt |= DOC_RETRIEVED;
    return OUTCOME_NOT_NEEDED;
  }

  if ((has_range && contrange != hs.start_offset) || (status == 206 && !has_range)) return OUTCOME_RANGE_ERROR;

  hs.length_expected = contlen != -1 ? contlen + contrange : -1;

  if (*dt & DOC_RETRIEVED) log_length(contlen, contrange, has_range, type);

  if ((!(*dt & DOC_RETRIEVED) && !opt.contentonerror) || head_only) {
    hs.length_done = 0;
    hs.body_result = 0;
    hs.start_offset = 0;
    if (head_only)
      conn.finish();
    else
      conn.finish_skipping(status == 304 ? 0 : contlen, chunked, false);
    return OUTCOME_BODY_DONE;
  }

  stream_ptr own;
  FILE *out = nullptr;
  if (opt.outputdocument) {
    out = output_stream.get();
    if (!out) errno = EBADF;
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
    out = own.get();
    if (out) register_written_file(*hs.local_name);
  }
  if (!out) {
    log_file_error(*hs.local_name);
    return OUTCOME_FILE_OPEN_FAILED;
  }
  hs.body_opened = true;
  hs.created_file = true;

  logprintf(LOG_IF_VERBOSE, _("Saving to: %s\n"), writes_to_stdout() ? quote("STDOUT") : quote(hs.local_name->c_str()));

  retrieval_status result = read_response_body(hs, conn.fd, out, contlen, has_range, chunked, *head);
  int saved_errno = errno;
  if (hs.body_result >= 0)
    conn.finish();
  else
    conn.invalidate();
  if (own && std::fclose(own.release()) != 0 && result == OUTCOME_BODY_DONE && hs.body_result >= 0) {
    saved_errno = errno;
    hs.body_result = -2;
    result = OUTCOME_FILE_WRITE_FAILED;
  }
  errno = saved_errno;
  return result;
}

// ------------------------------------------------------------- retry loop

namespace {

bool regular_file_size(const std::string &name, int64_t *size) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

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

/// Whether the spider's survey of a HEAD answer asks for the document.
bool spider_wants_body(int dt, const std::string &tms, const std::string &shown, const http_transfer &hs) {
  const bool html = dt & DOC_IS_HTML;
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
  logprintf(LOG_IF_TERSE, "%s URL: %s %2d %s\n", tms.c_str(), shown.c_str(), hs.status_code,
            hs.status_line_text ? escnonprint(hs.status_line_text->c_str()) : "");
  return false;
}

/// The "saved" lines and the run's totals for a completed download.
void report_saved(const http_transfer &hs, const std::string &tms, const char *rate, const std::string &shown,
                  int count, int dt) {
  if (dt & DOC_RETRIEVED) {
    const char *name = hs.local_name->c_str();
    const char *done = number_to_static_string(hs.length_done);
    if (hs.length_expected != -1) {
      const char *expected = number_to_static_string(hs.length_expected);
      if (writes_to_stdout())
        logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms.c_str(), rate, "", done,
                  expected);
      else
        logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms.c_str(), rate, quote(name), done,
                  expected);
      logprintf(LOG_IF_TERSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", tms.c_str(), shown.c_str(), done, expected,
                escnonprint(name), count);
    } else {
      if (writes_to_stdout())
        logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms.c_str(), rate, "", done);
      else
        logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms.c_str(), rate, quote(name), done);
      logprintf(LOG_IF_TERSE, "%s URL:%s [%s] -> \"%s\" [%d]\n", tms.c_str(), shown.c_str(), done,
                escnonprint(name), count);
    }
  }
  ++numurls;
  total_downloaded_bytes += hs.bytes_received;
}

}  // namespace

retrieval_status http_loop(const url &u, const url &original_url, std::optional<std::string> *newloc,
                           std::optional<std::string> *local_file, const char *referer, int *dt,
                           const url *proxy, iri *i, bool drop_credential_headers) {
  int count = 0;
  bool got_head = false;
  bool time_came_from_head = false;
  bool got_name = false;
  bool resume_from_received = opt.warcfile.has_value();
  time_t tmr = -1;
  // Bytes of the document present locally after the last try that wrote it.
  int64_t present = 0;
  http_transfer hs;
  hs.referrer_url = referer;
  hs.drop_credential_headers = drop_credential_headers;
  const std::string shown = url_string(u, CREDENTIALS_MASK_PASSWORD);

  auto done = [&](retrieval_status result) {
    if (result == OUTCOME_RETRIEVED && local_file) {
      if (writes_to_stdout())
        local_file->reset();
      else
        *local_file = hs.local_name;
    }
    free_hstat(hs);
    return result;
  };

  if (local_file && opt.outputdocument) {
    if (writes_to_stdout())
      local_file->reset();
    else
      *local_file = *opt.outputdocument;
  }
  if (opt.cookies) load_cookies();
  if (opt.glob && has_wildcards_p(u.path)) logputs(LOG_IF_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  if (opt.outputdocument) {
    hs.local_name = *opt.outputdocument;
    got_name = true;
  } else if (!opt.contentdisposition) {
    hs.local_name = url_file_name(opt.trustservernames ? u : original_url);
    got_name = true;
  }
  if (got_name && opt.noclobber && !opt.outputdocument && file_exists_p(hs.local_name->c_str())) {
    get_file_flags(hs.local_name->c_str(), dt);
    return done(OUTCOME_RETRIEVED);
  }

  *dt = 0;
  const bool local_copy = got_name && !writes_to_stdout() && file_exists_p(hs.local_name->c_str());
  const bool head_first = opt.spider || (opt.contentdisposition && opt.continue_) ||
                          (opt.timestamping && (local_copy || opt.contentdisposition));

  while (opt.tries == 0 || count < opt.tries) {
    ++count;
    sleep_between_retrievals(count);
    std::string tms = datetime_str(time(nullptr));
    if (opt.spider && !got_head)
      logputs(LOG_IF_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
    if (opt.verbose > 0) {
      if (count > 1)
        logprintf(LOG_UNLESS_QUIET, "--%s--  %s  %s\n", tms.c_str(), aprintf(_("(try:%2d)"), count).c_str(),
                  shown.c_str());
      else
        logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n", tms.c_str(), shown.c_str());
    }

    if (head_first && !got_head)
      *dt |= DOC_HEAD_ONLY;
    else
      *dt &= ~DOC_HEAD_ONLY;

    int64_t local_size = 0;
    if (resume_from_received)
      hs.start_offset = present;
    else if (opt.startpos >= 0)
      hs.start_offset = hs.created_file ? present : opt.startpos;
    else if (opt.continue_ && got_name && !writes_to_stdout() && regular_file_size(*hs.local_name, &local_size))
      hs.start_offset = local_size;
    else if (count > 1)
      hs.start_offset = present;
    else
      hs.start_offset = 0;

    if ((proxy && count > 1) || !opt.cache)
      *dt |= DOC_SEND_NO_CACHE;
    else
      *dt &= ~DOC_SEND_NO_CACHE;

    retrieval_status err = gethttp(u, hs, dt, proxy, i, count);
    const int saved_errno = errno;
    if (hs.body_opened) present = hs.length_done;
    tms = datetime_str(time(nullptr));
    if (hs.location && newloc) *newloc = *hs.location;

    if (retryable_outcome(err)) {
      printwhat(count, opt.tries);
      continue;
    }
    switch (err) {
      case OUTCOME_REDIRECT:
      case OUTCOME_REDIRECT_KEEP_METHOD:
        if (!hs.location) {
          logprintf(LOG_UNLESS_QUIET, _("ERROR: Redirection (%d) without location.\n"), hs.status_code);
          return done(OUTCOME_BAD_STATUS_CODE);
        }
        return done(err);
      case OUTCOME_NOT_NEEDED:
        return done(OUTCOME_RETRIEVED);
      case OUTCOME_BODY_DONE:
        break;
      default:
        report_final_outcome(err, hs, saved_errno);
        return done(err);
    }

    if (!(*dt & DOC_RETRIEVED)) {
      if (opt.verbose <= 0) logprintf(LOG_IF_TERSE, "%s:\n", shown.c_str());
      if ((*dt & DOC_HEAD_ONLY) && (hs.status_code == 500 || hs.status_code == 501)) {
        got_head = true;
        continue;
      }
      if (opt.spider && !(i && i->to_utf8)) {
        logputs(LOG_UNLESS_QUIET, _("Remote file does not exist -- broken link!!!\n"));
      } else {
        logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), tms.c_str(), hs.status_code,
                  escnonprint(hs.status_text->c_str()));
      }
      logputs(LOG_IF_VERBOSE, "\n");
      return done(OUTCOME_BAD_STATUS_CODE);
    }

    if (!got_head) {
      got_head = true;
      if (opt.timestamping && !hs.last_modified_text) {
        logputs(LOG_UNLESS_QUIET, _("Last-modified header missing -- time-stamps turned off.\n"));
      } else if (hs.last_modified_text) {
        tmr = http_atotm(hs.last_modified_text->c_str());
        if (tmr == -1) logputs(LOG_IF_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
        if (*dt & DOC_HEAD_ONLY) time_came_from_head = true;
      }
      if (head_first) {
        if (opt.timestamping) {
          if (hs.previous_file && tmr != -1) {
            const bool not_newer = hs.previous_mtime >= tmr;
            if (not_newer && (hs.length_expected == -1 || hs.length_expected == hs.previous_size)) {
              logprintf(LOG_IF_VERBOSE, _("Server file no newer than local file %s -- not retrieving.\n\n"),
                        quote(hs.previous_file->c_str()));
              return done(OUTCOME_RETRIEVED);
            }
            if (not_newer) {
              logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
                        number_to_static_string(hs.previous_size));
            } else {
              resume_from_received = true;
              logputs(LOG_IF_VERBOSE, _("Remote file is newer, retrieving.\n"));
            }
            logputs(LOG_IF_VERBOSE, "\n");
          }
          hs.stamp_checked = true;
        }
        if (opt.spider && !spider_wants_body(*dt, tms, shown, hs)) return done(OUTCOME_RETRIEVED);
        got_name = true;
        *dt &= ~DOC_HEAD_ONLY;
        count = 0;
        continue;
      }
    }

    // No content: the document counts as retrieved, but nothing was stored,
    // so there is no file to report, stamp or hand back.
    if (hs.status_code == 204) {
      ++numurls;
      if (local_file) local_file->reset();
      free_hstat(hs);
      return OUTCOME_RETRIEVED;
    }

    const bool complete = (hs.length_expected != -1 && hs.length_done == hs.length_expected) ||
                          (hs.body_result == 0 && hs.length_expected == -1);
    if (opt.useservertimestamps && tmr != -1 && complete) {
      std::optional<std::string> stamped;
      set_local_file(&stamped, hs.local_name->c_str());
      if (stamped) {
        if (time_came_from_head && hs.last_modified_text) {
          time_t newer = http_atotm(hs.last_modified_text->c_str());
          if (newer != -1) tmr = newer;
        }
        touch(stamped->c_str(), tmr);
      }
    }

    const std::string rate = retr_rate(hs.bytes_received, hs.transfer_time);
    total_download_time += hs.transfer_time;

    if (hs.length_expected != -1 && hs.length_done == hs.length_expected) {
      report_saved(hs, tms, rate.c_str(), shown, count, *dt);
      return done(OUTCOME_RETRIEVED);
    }
    if (hs.body_result == 0) {
      if (hs.length_expected == -1) {
        report_saved(hs, tms, rate.c_str(), shown, count, *dt);
        return done(OUTCOME_RETRIEVED);
      }
      if (hs.length_done < hs.length_expected) {
        logprintf(LOG_IF_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), tms.c_str(), rate.c_str(),
                  number_to_static_string(hs.length_done));
        printwhat(count, opt.tries);
        continue;
      }
      return done(OUTCOME_RETRIEVED);
    }
    if (hs.length_expected == -1)
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), tms.c_str(), rate.c_str(),
                number_to_static_string(hs.length_done), hs.read_error_text ? hs.read_error_text->c_str() : "");
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), tms.c_str(), rate.c_str(),
                number_to_static_string(hs.length_done), number_to_static_string(hs.length_expected),
                hs.read_error_text ? hs.read_error_text->c_str() : "");
    printwhat(count, opt.tries);
  }
  return done(OUTCOME_TRIES_EXHAUSTED);
}
