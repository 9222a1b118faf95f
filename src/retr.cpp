// The retrieval driver (the protocol table, proxies, redirections, URL
// lists, pacing, numbered backups, the shared parts of a retry loop) and
// the body transfer shared by the protocol clients (chunked decoding,
// start-offset skipping, read time-outs, the bandwidth limiter, the hunk and
// line readers, the rate texts).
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
#include "convert.h"
#include "exits.h"
#include "hash.h"
#include "host.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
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
/// The read size of a body skipped to free the connection.
constexpr int64_t skipped_read_size = 512;

/// Writes one received piece: the bytes past the start offset to `out`,
/// every byte to `warc_out`.  0, or the `transfer_error` of the failed write.
int write_data(FILE *out, FILE *warc_out, const char *buf, int64_t bufsize, int64_t *skip,
               int64_t *written) {
  if (!out && !warc_out) return 0;
  int64_t dropped = std::min(*skip, bufsize);
  *skip -= dropped;
  if (dropped < bufsize) {
    if (out) {
      std::fwrite(buf + dropped, 1, static_cast<size_t>(bufsize - dropped), out);
      std::fflush(out);
      if (std::ferror(out)) return TRANSFER_OUTPUT_FAILED;
    }
    *written += bufsize - dropped;
  }
  if (warc_out) {
    std::fwrite(buf, 1, static_cast<size_t>(bufsize), warc_out);
    std::fflush(warc_out);
    if (std::ferror(warc_out)) return TRANSFER_ARCHIVE_FAILED;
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
/// the WARC stream.  0, or `TRANSFER_NETWORK_FAILED` (errno set; a line cut
/// by the end of the stream is ECONNRESET, an overlong one EPROTO) or
/// `TRANSFER_ARCHIVE_FAILED`.
int read_chunk_line(int fd, std::string &line, FILE *warc_out) {
  if (!read_hunk_into(line, fd, line_terminator, line_size_hint, line_max_size)) {
    if (errno == 0) errno = ECONNRESET;
    else if (errno == ENOMEM) errno = EPROTO;
    return TRANSFER_NETWORK_FAILED;
  }
  if (!copy_to_warc(warc_out, line)) return TRANSFER_ARCHIVE_FAILED;
  if (line.back() != '\n') {
    errno = ECONNRESET;
    return TRANSFER_NETWORK_FAILED;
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
      return TRANSFER_NETWORK_FAILED;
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
      return TRANSFER_NETWORK_FAILED;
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
  const bool drain = flags & READ_DRAIN;
  const bool at_most = chunked && (flags & READ_AT_MOST);
  const int64_t limitrate = drain ? 0 : opt.limitrate;
  int64_t skip = (flags & READ_SKIP_STARTPOS) ? startpos : 0;

  progress_ptr progress;
  bool progress_interactive = false;
  if (opt.showprogress && !drain) {
    // Skipped bytes are not shown as already present.
    int64_t start = skip ? 0 : startpos;
    int64_t total = (exact || toread > 0) ? start + toread : 0;
    progress = progress_create(downloaded_filename, start, total);
    progress_interactive = progress_interactive_p();
  }
  if (limitrate > 0) limit_bandwidth_reset();
  std::optional<ptimer> timer;
  if (progress || limitrate > 0 || elapsed) timer.emplace();
  double last_successful_read_tm = 0;

  std::array<char, body_buffer_size> buffer;  // left uninitialised: reads fill it
  int64_t read_size = body_buffer_size;
  // A limited transfer reads in small pieces, and a slow limit in pieces of
  // the limit itself, so that it does not come in bursts.
  if (limitrate > 0) read_size = std::min(limitrate, limited_read_size);
  const bool show_skipped = drain && (flags & READ_SHOW_SKIPPED);
  if (show_skipped) read_size = skipped_read_size;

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
        if (at_most && chunks.remaining > toread - sum_read) {
          errno = EMSGSIZE;
          ret = TRANSFER_NETWORK_FAILED;
          break;
        }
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
        ret = TRANSFER_NETWORK_FAILED;
        break;
      }
      timeout = *interactive;
    }

    if (show_skipped)
      debug_logprintf("Skipping %s bytes of body: [",
                      number_to_static_string(chunked ? size : toread - sum_read));
    ssize_t got = fd_read(fd, buffer.data(), static_cast<size_t>(size), timeout);
    if (show_skipped && got > 0) debug_logprintf("%.*s", static_cast<int>(got), buffer.data());
    if (progress_interactive && got < 0 && errno == ETIMEDOUT) {
      got = 0;  // the peer is idle: redraw and wait again
    } else if (got <= 0) {
      ret = got < 0 ? TRANSFER_NETWORK_FAILED : 0;
      // End of stream inside a chunked body: it was cut short.
      if (got == 0 && chunked) {
        errno = ECONNRESET;
        ret = TRANSFER_NETWORK_FAILED;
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

    if (limitrate > 0) limit_bandwidth(got, *timer);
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

/// The retry loop of each scheme's client, filled by `main`.
std::array<protocol_loop_fn, SCHEME_ID_INVALID> protocol_loops{};

/// Masked and escaped, ready for a message.
std::string shown_url(std::string_view text) { return escnonprint(url_masked_text(text).c_str()); }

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

/// The client for `u`: through an HTTP proxy every URL (FTP included) is
/// an HTTP request.
protocol_loop_fn protocol_loop_for(const url &u, const url *proxy) {
  if (proxy && http_proxy_p(*proxy) && u.scheme != SCHEME_ID_HTTPS) return protocol_loops[SCHEME_ID_HTTP];
  return u.scheme < SCHEME_ID_INVALID ? protocol_loops[u.scheme] : nullptr;
}

/// Hands one location to the protocol client of its scheme.
retrieval_result dispatch(const retrieval_request &rq) {
  protocol_loop_fn loop = protocol_loop_for(*rq.location, rq.proxy);
  if (!loop) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown_url(rq.location->text).c_str(),
              url_error(rq.location->text, URL_ERR_UNSUPPORTED_SCHEME).c_str());
    retrieval_result unsupported;
    unsupported.status = OUTCOME_URL_ERROR;
    return unsupported;
  }
  return loop(rq);
}

/// Clears the charset state that belonged to the previous location.
void reset_charset_for_redirection(iri *i) {
  if (!i) return;
  i->to_utf8 = opt.iri;
  set_content_encoding(*i, std::nullopt);
  i->unconverted_text.reset();
}

/// The state `retrieve_url` keeps across redirections.
struct redirection_walk {
  retrieval_request rq;
  std::string url_text;
  url_ptr owned;  ///< the current location when it is not the caller's
  int redirection_count = 0;
  bool iri_fallbacked = false;

  void move_to(url_ptr next) {
    url_text = next->text;
    owned = std::move(next);
    rq.location = owned.get();
  }
};

/// Follows the Location of a redirection; an outcome ends the retrieval.
std::optional<retrieval_status> follow_redirection(redirection_walk &walk, const retrieval_result &result) {
  assert(result.new_location && "a redirection carries its location");
  std::string location = uri_merge(walk.url_text, *result.new_location);
  reset_charset_for_redirection(walk.rq.charset);
  int error = URL_ERR_NONE;
  url_ptr parsed = url_parse(location, &error, walk.rq.charset, true);
  if (!parsed) {
    std::string shown = escnonprint_uri(url_masked_text(location).c_str());
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown.c_str(), url_error(location, error).c_str());
    return result.status;
  }
  if (++walk.redirection_count > opt.maxredirect) {
    logprintf(LOG_UNLESS_QUIET, _("%d redirections exceeded.\n"), opt.maxredirect);
    return OUTCOME_BAD_STATUS_CODE;
  }
  // Credentials the user meant for one origin never follow a redirection to
  // another (host, port or scheme).
  if (url_origin(*parsed) != url_origin(*walk.rq.original)) walk.rq.drop_credential_headers = true;
  walk.move_to(std::move(parsed));
  // A redirection names one file: no globbing of its characters.
  walk.rq.glob = false;
  if (result.status == OUTCOME_REDIRECT) walk.rq.body = request_body{};
  return std::nullopt;
}

/// A document not found under its UTF-8 form is asked for once more under
/// the original text; false when there is nothing to retry.
bool fall_back_from_utf8(redirection_walk &walk) {
  iri *i = walk.rq.charset;
  if (!i || !i->to_utf8) return false;
  i->to_utf8 = false;
  url_ptr reparsed = url_parse(walk.rq.original_text, nullptr, i, true);
  if (!reparsed) {
    debug_logprintf("[Couldn't fallback to non-utf8 for %s\n", quote(url_masked_text(walk.url_text).c_str()));
    return false;
  }
  debug_logprintf("[IRI fallbacking to non-utf8 for %s\n", quote(url_masked_text(walk.url_text).c_str()));
  walk.move_to(std::move(reparsed));
  walk.iri_fallbacked = true;
  return true;
}

/// Tells the download registry what a finished retrieval saved.
void register_retrieval(const std::string &original_text, const std::string &final_text, bool redirected,
                        const retrieval_result &result) {
  if (!result.local_file || !(result.doc_flags & DOC_RETRIEVED)) return;
  const std::string &file = *result.local_file;
  register_download(final_text, file);
  if (!opt.spider && redirected && final_text != original_text) register_redirection(original_text, final_text);
  if (result.doc_flags & DOC_IS_HTML) register_html(file);
  if (result.doc_flags & DOC_IS_CSS) register_css(file);
  // A file found up to date was not downloaded: it gets no new backup, which
  // would replace the downloaded version with an earlier conversion.
  if (opt.convertlinks && !opt.deleteafter && file_written_this_run_p(file))
    downloaded_file(result.doc_flags & DOC_EXTENSION_ADDED ? DLMODE_EXTENSION_ADDED : DLMODE_PLAIN, file);
}

/// The origins of the URLs the user named.
string_set &named_origins() {
  static string_set origins;
  return origins;
}

/// The URL list itself: the local file, or the document the URL names.
/// Nothing after a failure, whose outcome goes to `status`.
std::optional<std::string> fetch_list(const char *file, iri &list_iri, retrieval_status *status, bool *html) {
  if (!url_valid_scheme(file)) return std::string(file);
  int error = URL_ERR_NONE;
  url_ptr parsed = url_parse(file, &error, &list_iri, true);
  if (!parsed) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", shown_url(file).c_str(), url_error(file, error).c_str());
    *status = OUTCOME_URL_ERROR;
    return std::nullopt;
  }
  named_origins().add(url_origin(*parsed));
  retrieval_request rq = retrieval_request_for(*parsed, file, &list_iri);
  rq.recursive = false;
  retrieval_result got = retrieve_url(rq);
  *status = got.status;
  if (!got.local_file || got.status != OUTCOME_RETRIEVED) return std::nullopt;
  if (got.doc_flags & DOC_IS_HTML) *html = true;
  if (list_iri.content_charset && list_iri.content_charset != opt.localencoding)
    set_uri_encoding(list_iri, list_iri.content_charset, false);
  list_iri.to_utf8 = opt.iri;
  list_iri.unconverted_text.reset();
  return got.local_file;
}

}  // namespace

void delete_after_retrieval(const std::optional<std::string> &file, const char *caller) {
  // Files this run did not write (an existing file kept by -nc or -N) are
  // never deleted.
  if (!opt.deleteafter || !file || !file_exists_p(file->c_str()) || !file_written_this_run_p(*file)) return;
  debug_logprintf("Removing file due to --delete-after in %s:\n", caller);
  logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(file->c_str()));
  if (unlink(file->c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
}

void set_protocol_loop(scheme_id scheme, protocol_loop_fn loop) { protocol_loops.at(scheme) = loop; }

bool named_origin_p(const url &u) { return named_origins().contains(url_origin(u)); }

retrieval_request retrieval_request_for(const url &u, std::string_view text, iri *charset) {
  retrieval_request rq;
  rq.location = &u;
  rq.original = &u;
  rq.original_text = std::string(text);
  rq.referer = opt.referer;
  rq.charset = charset;
  rq.recursive = opt.recursive;
  rq.glob = opt.glob;
  rq.body = request_body{opt.method, opt.bodydata, opt.bodyfile};
  rq.register_outcome = true;
  return rq;
}

retrieval_result retrieve_url(const retrieval_request &request) {
  redirection_walk walk{request, request.original_text, {}};
  retrieval_result result;
  auto finish = [&](retrieval_status status) {
    if (request.register_outcome) inform_exit_status(status);
    result.status = status;
    return std::move(result);
  };

  for (;;) {
    url_ptr proxy_url;
    if (!choose_proxy(*walk.rq.location, &proxy_url)) return finish(OUTCOME_PROXY_ERROR);
    walk.rq.proxy = proxy_url.get();
    result = dispatch(walk.rq);
    walk.rq.proxy = nullptr;
    assert(result.status != OUTCOME_CONN_OK && "protocol loops return a final outcome");

    if (result.status == OUTCOME_REDIRECT || result.status == OUTCOME_REDIRECT_KEEP_METHOD) {
      if (std::optional<retrieval_status> end = follow_redirection(walk, result)) {
        result.local_file.reset();
        result.new_location.reset();
        return finish(*end);
      }
      continue;
    }
    if (!(result.doc_flags & DOC_RETRIEVED) && fall_back_from_utf8(walk)) continue;
    break;
  }
  register_retrieval(request.original_text, walk.rq.location->text, walk.redirection_count > 0, result);
  if (walk.redirection_count > 0 || walk.iri_fallbacked)
    result.new_location.emplace(std::move(walk.url_text));
  else
    result.new_location.reset();
  return finish(result.status);
}

retrieval_status retrieve_named_url(const url &u, std::string_view text, iri *charset, const char *caller) {
  named_origins().add(url_origin(u));
  if (crawl_start_p(u)) return retrieve_tree(u, charset);
  retrieval_result got = retrieve_url(retrieval_request_for(u, text, charset));
  delete_after_retrieval(got.local_file, caller);
  return got.status;
}

retrieval_status retrieve_from_file(const char *file, bool html, int *count) {
  iri_ptr list_iri = iri_new();
  set_uri_encoding(*list_iri, opt.localencoding, true);
  set_content_encoding(*list_iri, opt.localencoding);
  *count = 0;
  retrieval_status status = OUTCOME_RETRIEVED;

  std::optional<std::string> list_file = fetch_list(file, *list_iri, &status, &html);
  if (!list_file) return status;
  // Relative lines of a list fetched by URL are taken against that URL.
  std::optional<std::string> base = opt.base;
  if (!base && url_valid_scheme(file)) base = file;

  // An HTML list (--force-html, or a list document served as HTML) gives
  // the links of the document, taken against the base.
  // Standard input may keep the reader waiting.
  log_flush_pending();
  urlpos_ptr links = html ? get_urls_html(list_file->c_str(), base ? base->c_str() : nullptr, nullptr, list_iri.get())
                          : get_urls_file(list_file->c_str(), base);
  // A list that cannot be read (a directory included) is a local-file
  // failure, not an empty success; the reader has already said why.
  struct stat list_st;
  if (!links && *list_file != "-" &&
      (access(list_file->c_str(), R_OK) != 0 || (stat(list_file->c_str(), &list_st) == 0 && S_ISDIR(list_st.st_mode))))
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
    status = retrieve_named_url(reparsed ? *reparsed : listed, listed.text, entry_iri.get(),
                                "retrieve_from_file()");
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

void log_try_banner(int count, const std::string &shown) {
  if (opt.verbose <= 0) return;
  std::string tms = datetime_str(time(nullptr));
  if (count > 1)
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s  %s\n", tms.c_str(), aprintf(_("(try:%2d)"), count).c_str(), shown.c_str());
  else
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n", tms.c_str(), shown.c_str());
}

int64_t retrieval_start_offset(const start_offset_facts &facts) {
  // With startpos a later try starts after what this retrieval already
  // wrote, so that no data is written twice.
  if (facts.resume_received) return facts.present;
  if (opt.startpos >= 0) return facts.wrote_file ? facts.present : opt.startpos;
  struct stat st {};
  if (opt.continue_ && facts.local_name && stat(facts.local_name->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return st.st_size;
  return facts.count > 1 ? facts.present : 0;
}

void set_retrieved_file_time(const std::string &local_name, time_t stamp) {
  std::optional<std::string> stamped;
  set_local_file(&stamped, local_name.c_str());
  if (stamped) touch(stamped->c_str(), stamp);
}

void log_saved(const saved_report &r) {
  const char *tms = r.time_text.c_str();
  const char *rate = r.rate_text.c_str();
  const char *name = r.local_name->c_str();
  const std::string done = number_to_static_string(r.length_done);
  if (r.length_expected != -1) {
    const std::string expected = number_to_static_string(r.length_expected);
    if (output_to_stdout_p())
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms, rate, "", done.c_str(),
                expected.c_str());
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms, rate, quote(name), done.c_str(),
                expected.c_str());
    logprintf(LOG_IF_TERSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", tms, r.shown_url.c_str(), done.c_str(),
              expected.c_str(), escnonprint(name), r.count);
  } else {
    if (output_to_stdout_p())
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms, rate, "", done.c_str());
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms, rate, quote(name), done.c_str());
    logprintf(LOG_IF_TERSE, "%s URL:%s%s [%s] -> \"%s\" [%d]\n", tms, r.blank_after_url_label ? " " : "",
              r.shown_url.c_str(), done.c_str(), escnonprint(name), r.count);
  }
}

void count_retrieved_file(int64_t bytes_received) {
  ++numurls;
  total_downloaded_bytes += bytes_received;
}

void count_download_time(double seconds) { total_download_time += seconds; }

bool output_to_stdout_p() { return opt.outputdocument && *opt.outputdocument == "-"; }

bool clobbering_allowed_p() {
  return opt.noclobber || opt.continue_ || opt.timestamping || opt.dirstruct || opt.outputdocument ||
         opt.backups > 0;
}

bool keep_existing_file_p(const std::string &name) {
  return opt.noclobber && !opt.outputdocument && file_exists_p(name.c_str());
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
    // "-" is standard output, even when that is a regular file: there is
    // no file of that name to stamp or to change.
    if (output_stream_regular && !output_to_stdout_p()) *place = *opt.outputdocument;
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
