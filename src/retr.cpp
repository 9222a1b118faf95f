// The retrieval driver (scheme dispatch, proxies, redirections, URL lists,
// pacing, numbered backups) and the body transfer shared by the protocol
// clients (chunked decoding, start-offset skipping, read time-outs, the
// bandwidth limiter, the hunk and line readers, the rate texts).
#include "retr.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "exits.h"
#include "host.h"
#include "html-url.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "progress.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"

namespace {

// ------------------------------------------------------------------ limiter

/// The bandwidth limiter: bytes received in the current measuring window.
struct limit_state {
  int64_t window_bytes = 0;
  double window_start = 0;
  double carried_correction = 0;  ///< kept within [-0.5, +0.5]
};

limit_state limit_data;

void limit_bandwidth_reset() { limit_data = limit_state{}; }

/// Sleeps as long as needed to keep the transfer at the `limitrate` rate.
void limit_bandwidth(int64_t bytes, ptimer &timer) {
  double delta = timer.read() - limit_data.window_start;
  limit_data.window_bytes += bytes;
  double expected = static_cast<double>(limit_data.window_bytes) / static_cast<double>(opt.limitrate);
  if (expected > delta) {
    double sleep_time = expected - delta + limit_data.carried_correction;
    // A short sleep costs more in overhead than it gains: let bytes
    // accumulate until a sleep is worth doing.
    if (sleep_time < 0.2) {
      debug_logprintf("deferring a %.2f ms sleep (%s/%.2f).\n", sleep_time * 1000,
                      number_to_static_string(limit_data.window_bytes), delta);
      return;
    }
    debug_logprintf("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", sleep_time * 1000,
                    number_to_static_string(limit_data.window_bytes),
                    limit_data.carried_correction * 1000);
    double before = timer.measure();
    xsleep(sleep_time);
    double after = timer.measure();
    limit_data.carried_correction = std::clamp(sleep_time - (after - before), -0.5, 0.5);
  }
  limit_data.window_bytes = 0;
  limit_data.window_start = timer.read();
}

// ------------------------------------------------------------ hunk reader

/// Reads a hunk into `hunk`, reusing its storage; false for "none".
bool read_hunk_into(std::string &hunk, int fd, hunk_terminator_t terminator, long bufsize,
                    long maxsize) {
  assert((!maxsize || maxsize >= bufsize) && "!maxsize || maxsize >= bufsize");
  hunk.resize(static_cast<size_t>(bufsize));
  long tail = 0;
  for (;;) {
    ssize_t pklen = fd_peek(fd, hunk.data() + tail, static_cast<size_t>(bufsize - 1 - tail), -1);
    if (pklen < 0) return false;
    const char *end = terminator(hunk.data(), hunk.data() + tail, static_cast<int>(pklen));
    long remain;
    if (end) {
      remain = end - (hunk.data() + tail);
      assert(remain >= 0 && "remain >= 0");
      if (remain == 0) {
        hunk.resize(static_cast<size_t>(tail));
        return true;
      }
      if (bufsize - 1 < tail + remain) {
        bufsize = tail + remain + 1;
        hunk.resize(static_cast<size_t>(bufsize));
      }
    } else {
      remain = static_cast<long>(pklen);
    }
    // The bytes to take are known to be there: no time-out.
    ssize_t rdlen = fd_read(fd, hunk.data() + tail, static_cast<size_t>(remain), 0);
    if (rdlen < 0) return false;
    tail += static_cast<long>(rdlen);
    if (rdlen == 0) {
      if (tail == 0) {
        errno = 0;
        return false;
      }
      hunk.resize(static_cast<size_t>(tail));
      return true;
    }
    if (end && rdlen == remain) {
      hunk.resize(static_cast<size_t>(tail));
      return true;
    }
    if (tail == bufsize - 1) {
      if (maxsize && bufsize >= maxsize) {
        errno = ENOMEM;
        return false;
      }
      bufsize = maxsize ? std::min(bufsize * 2, maxsize) : bufsize * 2;
      hunk.resize(static_cast<size_t>(bufsize));
    }
  }
}

constexpr long line_size_hint = 128;
constexpr long line_max_size = 4096;

// ------------------------------------------------------------ body copying

/// The read size without a rate limit: large pieces keep the reads, writes
/// and progress updates per byte few (8 KiB pieces cost three times the CPU
/// time of 256 KiB ones on a local 1 GiB transfer).
constexpr int body_buffer_size = 256 * 1024;
/// The read size under a rate limit, lowered further to the limit itself.
constexpr int64_t limited_read_size = 8192;

/// Writes one received piece: the bytes past the start offset to `out`,
/// every byte to `warc_out`.  0, or -2 / -3 for a failed output / WARC write.
int write_data(FILE *out, FILE *warc_out, const char *buf, int64_t bufsize, int64_t *skip,
               int64_t *written) {
  if (!out && !warc_out) return 0;
  int64_t dropped = std::min(*skip, bufsize);
  *skip -= dropped;
  if (dropped < bufsize) {
    if (out) {
      std::fwrite(buf + dropped, 1, static_cast<size_t>(bufsize - dropped), out);
      std::fflush(out);
      if (std::ferror(out)) return -2;
    }
    *written += bufsize - dropped;
  }
  if (warc_out) {
    std::fwrite(buf, 1, static_cast<size_t>(bufsize), warc_out);
    std::fflush(warc_out);
    if (std::ferror(warc_out)) return -3;
  }
  return 0;
}

/// Copies a framing line of a chunked body to the WARC stream.
bool copy_to_warc(FILE *warc_out, const std::string &line) {
  if (!warc_out) return true;
  std::fwrite(line.data(), 1, line.size(), warc_out);
  std::fflush(warc_out);
  return !std::ferror(warc_out);
}

bool is_empty_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

/// Reads one framing line of a chunked body into `line` and copies it to
/// the WARC stream.  0, -1 (errno set; a line cut by the end of the stream
/// is ECONNRESET, an overlong one EPROTO) or -3.
int read_chunk_line(int fd, std::string &line, FILE *warc_out) {
  if (!read_hunk_into(line, fd, line_terminator, line_size_hint, line_max_size)) {
    if (errno == 0) errno = ECONNRESET;
    else if (errno == ENOMEM) errno = EPROTO;
    return -1;
  }
  if (!copy_to_warc(warc_out, line)) return -3;
  if (line.back() != '\n') {
    errno = ECONNRESET;
    return -1;
  }
  return 0;
}

/// Decoding state of a chunked body.
struct chunk_reader {
  int fd;
  FILE *warc_out;
  std::string line;
  int64_t remaining = 0;  ///< bytes left in the current chunk
  bool finished = false;  ///< the last chunk and the trailer were read

  /// Reads the next chunk-size line, and the trailer after the last chunk.
  int start_chunk() {
    if (int res = read_chunk_line(fd, line, warc_out); res < 0) return res;
    std::optional<int64_t> size = parse_chunk_size_line(line);
    if (!size) {
      errno = EPROTO;
      return -1;
    }
    remaining = *size;
    if (remaining > 0) return 0;
    do {
      if (int res = read_chunk_line(fd, line, warc_out); res < 0) return res;
    } while (!is_empty_line(line));
    finished = true;
    return 0;
  }

  /// Reads the line end that closes a chunk's data.
  int end_chunk() {
    if (int res = read_chunk_line(fd, line, warc_out); res < 0) return res;
    if (!is_empty_line(line)) {
      // The data did not end where the size line said: the framing is broken.
      errno = EPROTO;
      return -1;
    }
    return 0;
  }
};

/// Read time-out of the settings: 0 (no limit) for 0 or a negative value.
double read_timeout_setting() { return opt.readtimeout > 0 ? opt.readtimeout : 0; }

/// The time-out of one read under an interactive indicator, which keeps
/// drawing while the peer is idle; nothing when the read time-out expired.
std::optional<double> interactive_read_timeout(double idle) {
  constexpr double redraw_interval = 0.95;
  double limit = read_timeout_setting();
  if (limit == 0 || idle + redraw_interval <= limit) return redraw_interval;
  double remaining = limit - idle;
  if (remaining <= 0) return std::nullopt;
  return remaining;
}

}  // namespace

int fd_read_body(const char *downloaded_filename, int fd, FILE *out, int64_t toread,
                 int64_t startpos, int64_t *qtyread, int64_t *qtywritten, double *elapsed,
                 int flags, FILE *warc_out) {
  const bool exact = flags & READ_EXACTLY;
  const bool chunked = flags & READ_CHUNKED;
  int64_t skip = (flags & READ_SKIP_STARTPOS) ? startpos : 0;

  progress_ptr progress;
  bool progress_interactive = false;
  if (opt.showprogress) {
    // Skipped bytes are not shown as already present.
    int64_t start = skip ? 0 : startpos;
    int64_t total = (exact || toread > 0) ? start + toread : 0;
    progress = progress_create(downloaded_filename, start, total);
    progress_interactive = progress_interactive_p();
  }
  if (opt.limitrate > 0) limit_bandwidth_reset();
  std::optional<ptimer> timer;
  if (progress || opt.limitrate > 0 || elapsed) timer.emplace();
  double last_successful_read_tm = 0;

  std::array<char, body_buffer_size> buffer;  // left uninitialised: reads fill it
  int64_t read_size = body_buffer_size;
  // A limited transfer reads in small pieces, and a slow limit in pieces of
  // the limit itself, so that it does not come in bursts.
  if (opt.limitrate > 0) read_size = std::min(opt.limitrate, limited_read_size);

  chunk_reader chunks{fd, warc_out, {}};
  int64_t sum_read = 0;
  int64_t sum_written = 0;
  int ret = 0;

  while (!exact || sum_read < toread) {
    int64_t size = read_size;
    if (chunked) {
      if (chunks.remaining == 0) {
        ret = chunks.start_chunk();
        if (ret < 0 || chunks.finished) break;
      }
      size = std::min(chunks.remaining, read_size);
    } else if (exact) {
      size = std::min(toread - sum_read, read_size);
    }

    double timeout = read_timeout_setting();
    if (progress_interactive) {
      std::optional<double> interactive =
          interactive_read_timeout(timer->read() - last_successful_read_tm);
      if (!interactive) {
        errno = ETIMEDOUT;
        ret = -1;
        break;
      }
      timeout = *interactive;
    }

    ssize_t got = fd_read(fd, buffer.data(), static_cast<size_t>(size), timeout);
    if (progress_interactive && got < 0 && errno == ETIMEDOUT) {
      got = 0;  // the peer is idle: redraw and wait again
    } else if (got <= 0) {
      ret = got < 0 ? -1 : 0;
      // End of stream inside a chunked body: it was cut short.
      if (got == 0 && chunked) {
        errno = ECONNRESET;
        ret = -1;
      }
      break;
    }
    ret = static_cast<int>(got);

    if (timer) {
      timer->measure();
      if (got > 0) last_successful_read_tm = timer->read();
    }

    if (got > 0) {
      sum_read += got;
      if (int res = write_data(out, warc_out, buffer.data(), got, &skip, &sum_written); res < 0) {
        ret = res;
        break;
      }
      if (chunked) {
        chunks.remaining -= got;
        if (chunks.remaining == 0) {
          if (int res = chunks.end_chunk(); res < 0) {
            ret = res;
            break;
          }
        }
      }
    }

    if (opt.limitrate > 0) limit_bandwidth(got, *timer);
    if (progress) progress_update(progress.get(), got, timer->read());
  }

  // The caller reports a failure with the errno of the failed operation,
  // which finishing the display must not disturb.
  int saved_errno = errno;
  // A fresh reading: the last read may have failed or timed out after a
  // stall, and that time belongs in the rate and the reported time.
  if (timer) timer->measure();
  if (progress) progress_finish(std::move(progress), timer->read());
  errno = saved_errno;
  if (elapsed) *elapsed = timer->read();
  if (qtyread) *qtyread += sum_read;
  if (qtywritten) *qtywritten += sum_written;
  return ret;
}

std::optional<int64_t> parse_chunk_size_line(std::string_view line) {
  size_t pos = line.find_first_not_of(" \t");
  if (pos == std::string_view::npos || !c_isxdigit(line[pos])) return std::nullopt;
  int64_t size = 0;
  for (; pos < line.size() && c_isxdigit(line[pos]); ++pos) {
    char c = line[pos];
    int digit = c_isdigit(c) ? c - '0' : c_tolower(c) - 'a' + 10;
    if (size > (INT64_MAX - digit) / 16) return std::nullopt;
    size = size * 16 + digit;
  }
  pos = std::min(line.find_first_not_of(" \t", pos), line.size());
  std::string_view rest = line.substr(pos);
  if (rest.empty() || rest[0] == ';' || rest == "\r\n" || rest == "\n") return size;
  return std::nullopt;
}

const char *line_terminator(const char *, const char *peeked, int peeklen) {
  const void *p = std::memchr(peeked, '\n', static_cast<size_t>(peeklen));
  return p ? static_cast<const char *>(p) + 1 : nullptr;
}

std::optional<std::string> fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint,
                                        long maxsize) {
  std::string hunk;
  if (!read_hunk_into(hunk, fd, terminator, sizehint, maxsize)) return std::nullopt;
  return hunk;
}

std::optional<std::string> fd_read_line(int fd) {
  return fd_read_hunk(fd, line_terminator, line_size_hint, line_max_size);
}

// ------------------------------------------------------------------ driver

namespace {

/// The one-shot flags of the run.
bool first_retrieval = true;
bool first_input_file_url = true;

/// Local paths this run opened for writing.
std::unordered_set<std::string> written_files;

/// Masked and escaped, ready for a message.
std::string shown_url(std::string_view text) { return escnonprint(url_masked_text(text).c_str()); }

/// The request body and method, set aside while a plain redirection turns
/// the request into a GET; put back on every way out of `retrieve_url`.
class suspended_request_body {
 public:
  suspended_request_body() = default;
  suspended_request_body(const suspended_request_body &) = delete;
  suspended_request_body &operator=(const suspended_request_body &) = delete;
  ~suspended_request_body() {
    if (!active_) return;
    opt.bodydata = std::move(bodydata_);
    opt.bodyfile = std::move(bodyfile_);
    opt.method = std::move(method_);
  }

  bool active() const { return active_; }

  void suspend() {
    bodydata_ = std::exchange(opt.bodydata, std::nullopt);
    bodyfile_ = std::exchange(opt.bodyfile, std::nullopt);
    method_ = std::exchange(opt.method, std::nullopt);
    active_ = true;
  }

 private:
  bool active_ = false;
  std::optional<std::string> bodydata_;
  std::optional<std::string> bodyfile_;
  std::optional<std::string> method_;
};

/// The proxy setting or environment variable for a scheme.
std::optional<std::string> proxy_source(scheme_id scheme) {
  const std::optional<std::string> *setting = nullptr;
  const char *variable = nullptr;
  switch (scheme) {
    case SCHEME_ID_HTTP:
      setting = &opt.httpproxy;
      variable = "http_proxy";
      break;
    case SCHEME_ID_HTTPS:
      setting = &opt.httpsproxy;
      variable = "https_proxy";
      break;
    case SCHEME_ID_FTP:
      setting = &opt.ftpproxy;
      variable = "ftp_proxy";
      break;
    case SCHEME_ID_INVALID:
      return std::nullopt;
  }
  if (*setting) return *setting;
  if (const char *value = std::getenv(variable)) return std::string(value);
  return std::nullopt;
}

/// An "https://" proxy is spoken to over plain TCP like an "http://" one.
bool http_proxy_p(const url &proxy) {
  return proxy.scheme == SCHEME_ID_HTTP || proxy.scheme == SCHEME_ID_HTTPS;
}

/// The parsed proxy for `u`; false (after the message) when the proxy
/// setting is unusable.
bool choose_proxy(const url &u, url_ptr *proxy_url) {
  std::optional<std::string> proxy = getproxy(u);
  if (!proxy) return true;
  int error = URL_ERR_NONE;
  *proxy_url = url_parse(*proxy, &error, nullptr, true);
  if (!*proxy_url) {
    logprintf(LOG_UNLESS_QUIET, _("Error parsing proxy URL %s: %s.\n"), shown_url(*proxy).c_str(),
              url_error(*proxy, error).c_str());
    return false;
  }
  if (!http_proxy_p(**proxy_url) && (*proxy_url)->scheme != u.scheme) {
    logprintf(LOG_UNLESS_QUIET, _("Error in proxy URL %s: Must be HTTP.\n"), shown_url(*proxy).c_str());
    proxy_url->reset();
    return false;
  }
  return true;
}

/// Hands one attempt to the protocol client of the URL's scheme.
retrieval_status dispatch(const url &u, const url &orig_parsed, const url *proxy_url,
                          std::optional<std::string> *newloc, std::optional<std::string> *local_file,
                          const char *refurl, int *dt, bool recursive, iri *i, bool redirected,
                          bool drop_credential_headers) {
  if (u.scheme == SCHEME_ID_HTTP || u.scheme == SCHEME_ID_HTTPS ||
      (proxy_url && http_proxy_p(*proxy_url)))
    return http_loop(u, orig_parsed, newloc, local_file, refurl, dt, proxy_url, i,
                     drop_credential_headers);
  if (!retr_hooks().ftp_loop) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown_url(u.text).c_str(),
              url_error(u.text, URL_ERR_UNSUPPORTED_SCHEME).c_str());
    return OUTCOME_URL_ERROR;
  }
  // A redirection names one file: no globbing of its characters.
  retrieval_status result = retr_hooks().ftp_loop(u, local_file, dt, proxy_url, recursive,
                                                  redirected ? false : opt.glob);
  if (*local_file && has_html_suffix_p(**local_file)) *dt |= DOC_IS_HTML;
  return result;
}

void register_retrieved(std::string_view origurl, const url &u,
                        const std::string &local_file, int dt, bool redirected) {
  const retrieval_hooks &hooks = retr_hooks();
  if (hooks.register_download) hooks.register_download(u.text.c_str(), local_file.c_str());
  if (hooks.register_redirection && !opt.spider && redirected && origurl != u.text)
    hooks.register_redirection(std::string(origurl).c_str(), u.text.c_str());
  if (hooks.register_html && (dt & DOC_IS_HTML)) hooks.register_html(local_file.c_str());
  if (hooks.register_css && (dt & DOC_IS_CSS)) hooks.register_css(local_file.c_str());
}

}  // namespace

retrieval_hooks &retr_hooks() {
  static retrieval_hooks hooks;
  return hooks;
}

retrieval_status retrieve_url(const url &orig_parsed, std::string_view origurl,
                              std::optional<std::string> *file, std::optional<std::string> *newloc,
                              const char *refurl, int *dt, bool recursive, iri *i,
                              bool register_status) {
  int local_dt = 0;
  if (!dt) dt = &local_dt;
  if (!refurl && opt.referer) refurl = opt.referer->c_str();
  std::string url_text(origurl);
  if (file) file->reset();
  if (newloc) newloc->reset();

  const url *u = &orig_parsed;
  url_ptr owned_u;  // the current URL when it is not the caller's
  int redirection_count = 0;
  bool iri_fallbacked = false;
  bool drop_credential_headers = false;
  suspended_request_body body;
  std::optional<std::string> local_file;
  retrieval_status result;

  auto finish = [&](retrieval_status status) {
    if (register_status) inform_exit_status(status);
    return status;
  };

  for (;;) {
    url_ptr proxy_url;
    if (!choose_proxy(*u, &proxy_url)) return finish(OUTCOME_PROXY_ERROR);

    std::optional<std::string> mynewloc;
    local_file.reset();
    result = dispatch(*u, orig_parsed, proxy_url.get(), &mynewloc, &local_file, refurl, dt, recursive,
                      i, redirection_count > 0, drop_credential_headers);
    assert(result != OUTCOME_CONN_OK && "protocol loops return a final outcome");
    proxy_url.reset();

    if (result == OUTCOME_REDIRECT || result == OUTCOME_REDIRECT_KEEP_METHOD) {
      assert(mynewloc && "mynewloc != NULL");
      local_file.reset();
      std::string location = uri_merge(url_text, *mynewloc);
      if (i) {
        i->to_utf8 = opt.iri;
        set_content_encoding(*i, std::nullopt);
        i->unconverted_text.reset();
      }
      int error = URL_ERR_NONE;
      url_ptr newloc_parsed = url_parse(location, &error, i, true);
      if (!newloc_parsed) {
        std::string shown = escnonprint_uri(url_masked_text(location).c_str());
        logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown.c_str(), url_error(location, error).c_str());
        return finish(result);
      }
      if (++redirection_count > opt.maxredirect) {
        logprintf(LOG_UNLESS_QUIET, _("%d redirections exceeded.\n"), opt.maxredirect);
        return finish(OUTCOME_BAD_STATUS_CODE);
      }
      // Credentials the user meant for one host never follow a
      // redirection to another.
      if (newloc_parsed->host != orig_parsed.host) drop_credential_headers = true;
      url_text = newloc_parsed->text;
      owned_u = std::move(newloc_parsed);
      u = owned_u.get();
      if (result == OUTCOME_REDIRECT && !body.active()) body.suspend();
      continue;
    }

    if (!(*dt & DOC_RETRIEVED) && i && i->to_utf8) {
      i->to_utf8 = false;
      url_ptr reparsed = url_parse(origurl, nullptr, i, true);
      if (reparsed) {
        debug_logprintf("[IRI fallbacking to non-utf8 for %s\n", quote(url_masked_text(url_text).c_str()));
        url_text = reparsed->text;
        owned_u = std::move(reparsed);
        u = owned_u.get();
        iri_fallbacked = true;
        continue;
      }
      debug_logprintf("[Couldn't fallback to non-utf8 for %s\n", quote(url_masked_text(url_text).c_str()));
    }
    break;
  }

  if (local_file && (*dt & DOC_RETRIEVED))
    register_retrieved(origurl, *u, *local_file, *dt, redirection_count > 0);
  if (file) *file = std::move(local_file);
  if (newloc && (redirection_count > 0 || iri_fallbacked)) *newloc = std::move(url_text);
  return finish(result);
}

retrieval_status retrieve_from_file(const char *file, bool html, int *count) {
  iri_ptr list_iri = iri_new();
  set_uri_encoding(*list_iri, opt.localencoding, true);
  set_content_encoding(*list_iri, opt.localencoding);
  *count = 0;
  retrieval_status status = OUTCOME_RETRIEVED;

  std::string list_file = file;
  if (url_valid_scheme(file)) {
    int error = URL_ERR_NONE;
    url_ptr parsed = url_parse(file, &error, list_iri.get(), true);
    if (!parsed) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown_url(file).c_str(), url_error(file, error).c_str());
      return OUTCOME_URL_ERROR;
    }
    if (!opt.base) opt.base = file;
    std::optional<std::string> downloaded;
    int dt = 0;
    status = retrieve_url(*parsed, file, &downloaded, nullptr, nullptr, &dt, false, list_iri.get(), true);
    if (!downloaded || status != OUTCOME_RETRIEVED) return status;
    if (dt & DOC_IS_HTML) html = true;
    if (list_iri->content_charset && list_iri->content_charset != opt.localencoding)
      set_uri_encoding(*list_iri, list_iri->content_charset, false);
    list_iri->to_utf8 = opt.iri;
    list_iri->unconverted_text.reset();
    list_file = *downloaded;
  }

  // Until the HTML collector is installed, an HTML list is read line by line.
  urlpos_ptr links = html && retr_hooks().get_urls_html
                         ? retr_hooks().get_urls_html(list_file.c_str(), nullptr, list_iri.get())
                         : get_urls_file(list_file.c_str());
  // A list that cannot be read (a directory included) is a local-file
  // failure, not an empty success; the reader has already said why.
  struct stat list_st;
  if (!links && list_file != "-" &&
      (access(list_file.c_str(), R_OK) != 0 || (stat(list_file.c_str(), &list_st) == 0 && S_ISDIR(list_st.st_mode))))
    status = OUTCOME_LOCAL_FILE_BAD;

  for (urlpos *entry = links.get(); entry; entry = entry->next.get(), ++*count) {
    if (entry->no_download) continue;
    if (opt.quota > 0 && total_downloaded_bytes > opt.quota) {
      status = OUTCOME_QUOTA_EXCEEDED;
      break;
    }
    iri_ptr entry_iri = iri_dup(*list_iri);
    const url &listed = *entry->parsed_url;
    url_ptr reparsed = url_parse(listed.text, nullptr, entry_iri.get(), true);
    const url &target = reparsed ? *reparsed : listed;
    bool proxied = getproxy(listed).has_value();
    std::optional<std::string> local_file;
    int dt = 0;
    if ((opt.recursive || opt.pagerequisites) && retr_hooks().retrieve_tree &&
        (listed.scheme != SCHEME_ID_FTP || proxied)) {
      bool followftp = opt.followftp;
      if (listed.scheme == SCHEME_ID_FTP) opt.followftp = true;
      status = retr_hooks().retrieve_tree(target, entry_iri.get());
      opt.followftp = followftp;
    } else {
      status = retrieve_url(target, listed.text, &local_file, nullptr, nullptr, &dt, opt.recursive,
                            entry_iri.get(), true);
    }

    if (local_file && opt.deleteafter && file_exists_p(local_file->c_str()) &&
        file_written_this_run_p(*local_file)) {
      debug_logprintf("Removing file due to --delete-after in retrieve_from_file():\n");
      logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(local_file->c_str()));
      if (unlink(local_file->c_str()) != 0)
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
    }
  }
  return status;
}

std::optional<std::string> getproxy(const url &u) {
  if (!opt.useproxy) return std::nullopt;
  if (no_proxy_match(u.host, opt.noproxy)) return std::nullopt;
  std::optional<std::string> proxy = proxy_source(u.scheme);
  if (!proxy || proxy->empty()) return std::nullopt;
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(*proxy)) return rewritten;
  return proxy;
}

bool url_uses_proxy(const url *u) { return u && getproxy(*u).has_value(); }

bool no_proxy_match(std::string_view host, const std::vector<std::string> &list) {
  return !list.empty() && sufmatch(list, host);
}

void sleep_between_retrievals(int count) {
  if (first_retrieval) {
    // No wait before the very first retrieval of the run.
    first_retrieval = false;
    return;
  }
  if (opt.waitretry > 0 && count > 1) {
    // Linear back-off between retries of one document, capped by waitretry.
    xsleep(count > opt.waitretry ? opt.waitretry : count - 1);
  } else if (opt.wait > 0) {
    if (!opt.randomwait || count > 1) {
      xsleep(opt.wait);
    } else {
      // Between 0.5 and 1.5 times the wait, so that the average stays.
      double waitsecs = (0.5 + random_float()) * opt.wait;
      debug_logprintf("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, waitsecs);
      xsleep(waitsecs);
    }
  }
}

void printwhat(int attempt, int limit) {
  logputs(LOG_IF_VERBOSE, attempt == limit ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}

void rotate_backups(const char *fname) {
  struct stat sb;
  if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode)) return;
  // Missing members of the series are simply skipped.
  for (int n = opt.backups; n > 1; --n) {
    std::string from = aprintf("%s%s%d", fname, ".", n - 1);
    std::string to = aprintf("%s%s%d", fname, ".", n);
    std::rename(from.c_str(), to.c_str());
  }
  std::string first = aprintf("%s%s%d", fname, ".", 1);
  std::rename(fname, first.c_str());
}

void set_local_file(std::optional<std::string> *place, const char *default_name) {
  if (opt.outputdocument) {
    if (output_stream_regular) *place = *opt.outputdocument;
  } else {
    *place = default_name;
  }
}

bool input_file_url(const char *input) {
  if (!input || !first_input_file_url || !url_has_scheme(input)) return false;
  first_input_file_url = false;
  return true;
}

void free_urlpos(urlpos_ptr &list) { list.reset(); }

void register_written_file(const std::string &path) { written_files.insert(path); }

bool file_written_this_run_p(const std::string &path) { return written_files.contains(path); }
