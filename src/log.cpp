// Leveled messages, the recent-lines ring, redirection to "trov-log" after a
// signal, and the quoting and escaping of untrusted text.
#include "log.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <langinfo.h>
#include <unistd.h>
#include <wctype.h>

#include "ascii.h"
#include "files.h"

namespace {

constexpr const char *default_redirect_file = "trov-log";
constexpr int saved_lines = 24;
// A formatted message that cannot be produced in this much room is dropped.
constexpr size_t max_format_buffer = 1 << 20;

log_settings levels;
bool named_file = false;        // log_init opened a named file
std::string chosen_file;        // the file log_init opens when given none
stream_ptr owned_logfp;         // the log file, when it is not standard error
FILE *logfp = nullptr;          // the log stream; null means standard error
// Copy for the WARC writer, not owned; never flushed here, as the writer
// reads it once, at the end of the run, and flushes it first.
FILE *warclogfp = nullptr;
bool inhibit_logging = false;
bool save_context_p = false;
bool flush_log_p = true;
bool hold_until_wait = false;  // messages wait for log_flush_pending
bool needs_flushing = false;

std::array<std::string, saved_lines> log_lines;
int log_line_current = -1;
bool trailing_line = false;

enum redirect_state : sig_atomic_t { REDIRECT_NONE = 0, REDIRECT_REQUESTED = 1, REDIRECT_DONE = 2 };
volatile sig_atomic_t redirect_request = REDIRECT_NONE;
const char *volatile redirect_request_signal_name = nullptr;

FILE *get_log_fp() {
  if (inhibit_logging) return nullptr;
  return logfp ? logfp : stderr;
}

bool level_enabled(log_level level) {
  switch (level) {
    case LOG_IF_VERBOSE: return levels.verbose != 0;
    case LOG_UNLESS_QUIET: return !levels.quiet;
    case LOG_IF_TERSE: return levels.verbose == 0 && !levels.quiet;
    case LOG_IN_ALL_MODES: return true;
    case LOG_IF_SHOW_PROGRESS: return levels.showprogress;
  }
  return true;
}

void advance_line(int &index) { index = (index + 1) % saved_lines; }

// Stores one piece of text that ends with a line feed or is the last piece.
void saved_append_1(std::string_view piece) {
  if (piece.empty()) return;
  if (trailing_line) {
    log_lines[log_line_current] += piece;
    trailing_line = false;
  } else {
    if (log_line_current == -1) log_line_current = 0;
    log_lines[log_line_current].assign(piece);
  }
  if (piece.back() == '\n')
    advance_line(log_line_current);
  else
    trailing_line = true;
}

void saved_append(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    saved_append_1(text.substr(0, end));
    text.remove_prefix(end);
  }
}

void clear_ring() {
  for (auto &line : log_lines) {
    line.clear();
    line.shrink_to_fit();
  }
  log_line_current = -1;
  trailing_line = false;
}

void redirect_output(const char *signal_name) {
  std::string name;
  stream_ptr fp = unique_create(default_redirect_file, false, &name);
  if (fp) {
    owned_logfp = std::move(fp);
    logfp = owned_logfp.get();
    fprintf(stderr, _("\n%s received, redirecting output to %s.\n"), signal_name, quote(name.c_str()));
    log_dump_context();
  } else {
    int saved_errno = errno;
    fprintf(stderr, _("\n%s received.\n"), signal_name);
    fprintf(stderr, _("%s: %s; disabling logging.\n"), default_redirect_file, strerror(saved_errno));
    inhibit_logging = true;
  }
  // stderr is fully buffered and the log now goes elsewhere: show the notice now.
  fflush(stderr);
  save_context_p = false;
}

void check_redirect_output() {
  if (redirect_request == REDIRECT_REQUESTED) {
    redirect_request = REDIRECT_DONE;
    const char *name = redirect_request_signal_name;
    redirect_output(name ? name : "WTF?!");
  }
}

// Held messages go out at the latest this long after the last write, so
// that a long stretch of work without waits still shows its lines, and a
// kill in such a stretch loses at most this much of them.
constexpr long max_hold_ms = 100;
long last_flush_ms = 0;

long coarse_now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether a message goes out as soon as it is written.
bool flush_each_message() {
  if (!flush_log_p) return false;
  return !hold_until_wait || coarse_now_ms() - last_flush_ms >= max_hold_ms;
}

// Flushes the log (the archive's copy is flushed when it is archived);
// false, with errno from the flush, when that failed.
bool flush_streams(FILE *fp) {
  bool ok = !fp || fflush(fp) == 0;
  int saved_errno = errno;
  needs_flushing = false;
  if (hold_until_wait) last_flush_ms = coarse_now_ms();
  errno = saved_errno;
  return ok;
}

void after_write() {
  if (flush_each_message())
    logflush();
  else
    needs_flushing = true;
}

// Formats into a string, growing the room as the formatter asks; nothing
// when the message cannot be formatted within the limit.
std::optional<std::string> format_message(const char *format, va_list args) {
  std::string buffer(128, '\0');
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) {
      if (buffer.size() * 2 > max_format_buffer) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    } else if (static_cast<size_t>(n) >= buffer.size()) {
      buffer.resize(static_cast<size_t>(n) + 1);
    } else {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
  }
}

// Writes a formatted message; false when a write to the stream failed.
bool vlog(const char *format, va_list args) {
  FILE *fp = get_log_fp();
  bool ok = true;
  if (!save_context_p && !warclogfp) {
    ok = vfprintf(fp, format, args) >= 0;
  } else {
    std::optional<std::string> text = format_message(format, args);
    if (!text) return true;
    if (save_context_p) saved_append(*text);
    ok = fputs(text->c_str(), fp) >= 0;
    if (warclogfp) fputs(text->c_str(), warclogfp);
  }
  if (flush_each_message()) {
    ok = flush_streams(fp) && ok;
  } else {
    needs_flushing = true;
  }
  return ok;
}

// ---- escaping ----

std::array<std::string, 3> escape_ring;
int escape_ring_index = 0;

// A byte as a backslash and three octal digits.
void append_octal(std::string &out, unsigned char c) {
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

// Non-printable bytes as backslash-octal escapes, or as %XX with `as_uri`.
const char *escnonprint_internal(const char *text, bool as_uri) {
  if (!text) return text;
  const char *p = text;
  while (*p && c_isprint(*p)) ++p;
  if (!*p) return text;

  static constexpr char digits[] = "0123456789ABCDEF";
  std::string &out = escape_ring[escape_ring_index];
  escape_ring_index = (escape_ring_index + 1) % static_cast<int>(escape_ring.size());
  out.clear();
  for (p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c_isprint(*p)) {
      out += *p;
      continue;
    }
    if (as_uri) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else {
      append_octal(out, c);
    }
  }
  return out.c_str();
}

// ---- quoting ----

bool locale_is_utf8() {
  const char *codeset = nl_langinfo(CODESET);
  return codeset && (c_strcaseeq(codeset, "UTF-8") || c_strcaseeq(codeset, "UTF8"));
}

// Length of the valid UTF-8 sequence at the start of `s` with its code
// point, or 0 when the bytes there are not valid UTF-8.
size_t decode_utf8(std::string_view s, char32_t &cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void append_control_escape(std::string &out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\v': out += "\\v"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: append_octal(out, c);
  }
}

std::string quote_text(const char *text) {
  const bool utf8 = locale_is_utf8();
  std::string_view s = text ? text : "";
  std::string out = utf8 ? "\xe2\x80\x98" : "'";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'' && !utf8) {
      out += "\\'";
    } else if (c < 0x20) {
      append_control_escape(out, c);
    } else if (c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == 0x7f || !utf8) {
      append_octal(out, c);
    } else {
      char32_t cp = 0;
      size_t len = decode_utf8(s.substr(i), cp);
      if (len == 0 || (cp >= 0x80 && cp <= 0x9f) || !iswprint(static_cast<wint_t>(cp))) {
        // Invalid bytes and non-printable characters: every byte escaped.
        size_t n = len ? len : 1;
        for (size_t k = 0; k < n; ++k) append_octal(out, static_cast<unsigned char>(s[i + k]));
        i += n;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
  }
  out += utf8 ? "\xe2\x80\x99" : "'";
  return out;
}

std::array<std::string, 8> quote_ring;
int quote_ring_index = 0;
std::map<int, std::string> quote_slots;  // node-based, so results stay put

}  // namespace

void log_set_levels(const log_settings &new_levels) { levels = new_levels; }

const log_settings &log_levels() { return levels; }

void log_choose_file(const std::string &name) { chosen_file = name; }

bool log_file_chosen_p() { return !chosen_file.empty(); }

bool log_to_file_p() { return named_file || log_file_chosen_p(); }

void log_open_failed(const char *file) {
  fprintf(stderr, "%s: %s: %s\n", exec_name.c_str(), escnonprint(file), strerror(errno));
  exit(1);
}

void log_init(const char *file, bool append) {
  if (!file && log_file_chosen_p()) file = chosen_file.c_str();
  inhibit_logging = false;
  named_file = file != nullptr;
  redirect_request = REDIRECT_NONE;
  if (file) {
    FILE *fp = fopen(file, append ? "a" : "w");
    if (!fp) log_open_failed(file);
    owned_logfp.reset(fp);
    logfp = fp;
  } else {
    owned_logfp.reset();
    logfp = stderr;
    if (isatty(fileno(stderr))) save_context_p = true;
  }
}

void logputs(log_level level, const char *text) {
  check_redirect_output();
  FILE *fp = get_log_fp();
  if (!fp || !text) return;
  if (!level_enabled(level)) return;
  fputs(text, fp);
  if (warclogfp) fputs(text, warclogfp);
  if (save_context_p) saved_append(text);
  after_write();
}

void logprintf(log_level level, const char *format, ...) {
  check_redirect_output();
  if (!get_log_fp()) return;
  if (!level_enabled(level)) return;
  va_list args;
  va_start(args, format);
  errno = 0;
  bool ok = vlog(format, args);
  int saved_errno = errno;
  va_end(args);
  if (!ok && saved_errno == EPIPE) exit(1);
}

void debug_logprintf(const char *format, ...) {
  if (!levels.debug) return;
  check_redirect_output();
  if (!get_log_fp()) return;
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void logflush() { flush_streams(get_log_fp()); }

void log_hold_until_wait(bool hold) {
  if (!hold) log_flush_pending();
  hold_until_wait = hold;
  last_flush_ms = coarse_now_ms();
}

void log_flush_pending() {
  if (!needs_flushing) return;
  errno = 0;
  bool ok = flush_streams(get_log_fp());
  if (!ok && errno == EPIPE) exit(1);
}

void log_set_flush(bool flush) {
  if (flush == flush_log_p) return;
  if (flush && needs_flushing && !hold_until_wait) logflush();
  flush_log_p = flush;
}

bool log_set_save_context(bool save) {
  bool old = save_context_p;
  save_context_p = save;
  return old;
}

void log_set_warc_log_fp(FILE *fp) { warclogfp = fp; }

void log_close() {
  owned_logfp.reset();
  logfp = nullptr;
  inhibit_logging = true;
  save_context_p = false;
  clear_ring();
}

void log_cleanup() {
  for (auto &buffer : escape_ring) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
}

void log_request_redirect_output(const char *signal_name) {
  if (redirect_request == REDIRECT_NONE && save_context_p) redirect_request = REDIRECT_REQUESTED;
  redirect_request_signal_name = signal_name;
}

void log_dump_context() {
  FILE *fp = get_log_fp();
  if (!fp || log_line_current == -1) return;
  int num = log_line_current;
  if (trailing_line) advance_line(num);
  do {
    const std::string &line = log_lines[num];
    if (!line.empty()) {
      fputs(line.c_str(), fp);
      if (warclogfp) fputs(line.c_str(), warclogfp);
    }
    advance_line(num);
  } while (num != log_line_current);
  if (trailing_line && !log_lines[log_line_current].empty()) {
    fputs(log_lines[log_line_current].c_str(), fp);
    if (warclogfp) fputs(log_lines[log_line_current].c_str(), warclogfp);
  }
  fflush(fp);
}

const char *escnonprint(const char *text) { return escnonprint_internal(text, false); }
const char *escnonprint_uri(const char *text) { return escnonprint_internal(text, true); }

const char *quote(const char *text) {
  std::string &slot = quote_ring[quote_ring_index];
  quote_ring_index = (quote_ring_index + 1) % static_cast<int>(quote_ring.size());
  slot = quote_text(text);
  return slot.c_str();
}

const char *quote_n(int slot, const char *text) {
  std::string &buffer = quote_slots[slot];
  buffer = quote_text(text);
  return buffer.c_str();
}
