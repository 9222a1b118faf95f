// The crawler and its acceptance rules: file-name lists, directory lists,
// URL expressions, the crawl queue, the link tests and the crawl itself.
#include "recur.h"

#include <fnmatch.h>
#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "convert.h"
#include "css-url.h"
#include "exits.h"
#include "files.h"
#include "host.h"
#include "html-url.h"
#include "log.h"
#include "main.h"
#include "res.h"
#include "utils.h"

int fnmatch_nocase(const char *pattern, const char *text, int flags) {
  // Folding both sides keeps the case rule ASCII-only, whatever the locale.
  return fnmatch(xstrdup_lower(pattern).c_str(), xstrdup_lower(text).c_str(), flags);
}

namespace {
int fnmatch_setting(const std::string &pattern, std::string_view text, int flags) {
  std::string name(text);
  return opt.ignorecase ? fnmatch_nocase(pattern.c_str(), name.c_str(), flags)
                        : fnmatch(pattern.c_str(), name.c_str(), flags);
}
}  // namespace

bool in_acclist(const std::vector<std::string> &list, std::string_view name, bool backward) {
  for (const std::string &entry : list) {
    if (has_wildcards_p(entry)) {
      if (fnmatch_setting(entry, name, 0) == 0) return true;
    } else if (backward) {
      if (match_tail(name, entry, opt.ignorecase)) return true;
    } else if (opt.ignorecase ? c_strcaseeq(name, entry) : name == entry) {
      return true;
    }
  }
  return false;
}

bool acceptable(std::string_view name) {
  if (opt.outputdocument && *opt.outputdocument == name) return true;
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  bool has_accept = !opt.accept.empty(), has_reject = !opt.reject.empty();
  if (has_accept && !in_acclist(opt.accept, name, true)) return false;
  if (has_reject && in_acclist(opt.reject, name, true)) return false;
  return true;
}

bool accept_url(const char *url) {
  if (!opt.regex_match_fn) return true;
  if (opt.acceptregex_compiled && !opt.regex_match_fn(opt.acceptregex_compiled.get(), url)) return false;
  if (opt.rejectregex_compiled && opt.regex_match_fn(opt.rejectregex_compiled.get(), url)) return false;
  return true;
}

bool subdir_p(std::string_view d1, std::string_view d2) {
  if (d1.empty()) return true;
  size_t i = 0;
  while (i < d1.size() && i < d2.size()) {
    bool same = opt.ignorecase ? c_tolower(d1[i]) == c_tolower(d2[i]) : d1[i] == d2[i];
    if (!same) return false;
    ++i;
  }
  return i == d1.size() && (i == d2.size() || d2[i] == '/');
}

bool dir_matches_p(const std::vector<std::string> &list, std::string_view directory) {
  for (const std::string &entry : list) {
    std::string_view p = entry;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (has_wildcards_p(p)) {
      if (fnmatch_setting(std::string(p), directory, FNM_PATHNAME) == 0) return true;
    } else if (subdir_p(p, directory)) {
      return true;
    }
  }
  return false;
}

bool accdir(std::string_view directory) {
  if (!directory.empty() && directory.front() == '/') directory.remove_prefix(1);
  if (!opt.includedirectories.empty() && !dir_matches_p(opt.includedirectories, directory)) return false;
  if (!opt.excludedirectories.empty() && dir_matches_p(opt.excludedirectories, directory)) return false;
  return true;
}

namespace {
void report_bad_regex(const char *pattern, const char *error) {
  fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(pattern), error);
}

void report_match_error(const char *text, int code) {
  logprintf(LOG_IF_VERBOSE, _("Error while matching %s: %d\n"), quote(text), code);
}

struct posix_regex {
  regex_t compiled;
  ~posix_regex() { regfree(&compiled); }
};

// One match block serves every PCRE2 match: the run is single-threaded.
pcre2_match_data *pcre_match_block() {
  static std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> block(
      pcre2_match_data_create(10, nullptr), &pcre2_match_data_free);
  return block.get();
}
}  // namespace

regex_handle compile_posix_regex(const char *pattern) {
  auto re = std::make_shared<posix_regex>();
  int code = regcomp(&re->compiled, pattern, REG_EXTENDED | REG_NOSUB);
  if (code != 0) {
    char error[256];
    regerror(code, &re->compiled, error, sizeof error);
    // A failed regcomp leaves nothing to free.
    std::memset(&re->compiled, 0, sizeof re->compiled);
    report_bad_regex(pattern, error);
    return nullptr;
  }
  return std::shared_ptr<void>(re, &re->compiled);
}

bool match_posix_regex(const void *compiled, const char *text) {
  int code = regexec(static_cast<const regex_t *>(compiled), text, 0, nullptr, 0);
  if (code == 0) return true;
  if (code != REG_NOMATCH) report_match_error(text, code);
  return false;
}

regex_handle compile_pcre_regex(const char *pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error_code,
                                   &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR error[256];
    pcre2_get_error_message(error_code, error, sizeof error);
    report_bad_regex(pattern, reinterpret_cast<const char *>(error));
    return nullptr;
  }
  return std::shared_ptr<void>(code, [](void *p) { pcre2_code_free(static_cast<pcre2_code *>(p)); });
}

bool match_pcre_regex(const void *compiled, const char *text) {
  int rc = pcre2_match(static_cast<const pcre2_code *>(compiled), reinterpret_cast<PCRE2_SPTR>(text),
                       std::strlen(text), 0, 0, pcre_match_block(), nullptr);
  if (rc >= 0) return true;
  if (rc != PCRE2_ERROR_NOMATCH) report_match_error(text, rc);
  return false;
}

// ---------------------------------------------------------------------------
// The crawler.

namespace {

constexpr int INFINITE_RECURSION = -1;

std::string masked(std::string_view text) { return url_masked_text(text); }

}  // namespace

// ---------------------------------------------------------------------------
// The queue.

void url_enqueue(url_queue &queue, queued_url element) {
  // The debug lines' masked URLs cost a parse each: built only when written.
  if (opt.debug) {
    debug_logprintf("Enqueuing %s at depth %d\n", masked(element.url).c_str(), element.depth);
    if (element.charset)
      debug_logprintf("[IRI Enqueuing %s with %s\n", quote_n(0, masked(element.url)),
                      element.charset->uri_charset ? quote_n(1, *element.charset->uri_charset) : "None");
  }
  queue.elements.push_back(std::move(element));
  if (++queue.count > queue.maxcount) queue.maxcount = queue.count;
  debug_logprintf("Queue count %d, maxcount %d.\n", queue.count, queue.maxcount);
}

std::optional<queued_url> url_dequeue(url_queue &queue) {
  if (queue.elements.empty()) return std::nullopt;
  queued_url element = std::move(queue.elements.front());
  queue.elements.pop_front();
  --queue.count;
  if (opt.debug) debug_logprintf("Dequeuing %s at depth %d\n", masked(element.url).c_str(), element.depth);
  debug_logprintf("Queue count %d, maxcount %d.\n", queue.count, queue.maxcount);
  return element;
}

// ---------------------------------------------------------------------------
// The tests a link must pass.

namespace {

bool http_like_p(scheme_id scheme) { return scheme == SCHEME_ID_HTTP || scheme == SCHEME_ID_HTTPS; }

/// Writes the reason of a refusal and the verdict; always false.
bool refuse(std::string_view reason) {
  debug_logprintf("%.*s", static_cast<int>(reason.size()), reason.data());
  debug_logprintf("Decided NOT to load it.\n");
  return false;
}

/// The scheme tests: HTTPS only, the schemes followed, relative links only.
bool scheme_followed_p(const urlpos &link, const crawl_state &crawl) {
  const url &u = *link.parsed_url;
  if (opt.httpsonly && u.scheme != SCHEME_ID_HTTPS) return refuse("Not following non-HTTPS links.\n");
  const bool http_like = http_like_p(u.scheme);
  if (!http_like && !(u.scheme == SCHEME_ID_FTP && crawl.follow_ftp))
    return refuse("Not following non-HTTP schemes.\n");
  if (http_like && opt.relativeonly && !link.written_relative)
    return refuse("It doesn't really look like a relative link.\n");
  return true;
}

/// The no-parent rule: a link on the start URL's site stays within the
/// start directory (page requisites excepted).
bool within_parent_p(const urlpos &link, const url &start) {
  const url &u = *link.parsed_url;
  if (!opt.noparent || !schemes_are_similar_p(u.scheme, start.scheme) || !c_strcaseeq(u.host, start.host))
    return true;
  if (u.scheme == start.scheme && u.port != start.port) return true;
  if (opt.pagerequisites && link.is_inline) return true;
  if (subdir_p(start.directory, u.directory)) return true;
  return refuse(aprintf("Going to \"%s\" would escape \"%s\" with no_parent on.\n", u.directory.c_str(),
                        start.directory.c_str()));
}

/// The accept and reject lists; an HTML page that can still lead further is
/// fetched anyway (and removed after scanning when the lists reject it).
bool name_accepted_p(const url &u, int depth) {
  if (u.file_part.empty()) return true;
  if (has_html_suffix_p(u.file_part) &&
      (opt.reclevel == INFINITE_RECURSION || depth < opt.reclevel - 1 || opt.pagerequisites))
    return true;
  if (acceptable(u.file_part)) return true;
  return refuse(
      aprintf("%s (%s) does not match acc/rej rules.\n", masked(u.text).c_str(), escnonprint(u.file_part)));
}

/// The user's tests on domains, directories, expressions and names.
bool user_rules_allow_p(const urlpos &link, int depth, const crawl_state &crawl) {
  const url &u = *link.parsed_url;
  if (!accept_domain(u)) return refuse("The domain was not accepted.\n");
  if (!within_parent_p(link, *crawl.start)) return false;
  if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) && !accdir(u.directory))
    return refuse(aprintf("%s (%s) is excluded/not-included.\n", masked(u.text).c_str(), u.directory.c_str()));
  if (!accept_url(u.text.c_str()))
    return refuse(aprintf("%s is excluded/not-included through regex.\n", masked(u.text).c_str()));
  return name_accepted_p(u, depth);
}

/// The site's robots rules, fetched and registered on the first link to it.
const site_specs *robots_rules(const url &u, const crawl_state &crawl) {
  if (const site_specs *known = res_get_specs(u.host, u.port)) return known;
  std::optional<std::string> file;
  std::optional<site_specs> parsed;
  if (res_retrieve_file(u.text, &file, crawl.charset) && file) {
    parsed = res_parse_from_file(file->c_str());
    if ((opt.deleteafter || opt.spider) && file_written_this_run_p(*file)) {
      logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(*file));
      if (unlink(file->c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
      register_delete_file(*file);
    }
  }
  // A site without a readable robots file allows everything.
  res_register_specs(u.host, u.port, parsed ? std::move(*parsed) : res_parse(""));
  return res_get_specs(u.host, u.port);
}

/// Robots exclusion of HTTP and HTTPS links; a refused URL is not asked
/// about again in this crawl.
bool robots_allow_p(const url &u, crawl_state &crawl) {
  if (!opt.robots || !http_like_p(u.scheme)) return true;
  if (res_match_path(robots_rules(u, crawl), u)) return true;
  crawl.black_list.add(u.text);
  return refuse(aprintf("Not following %s because robots.txt forbids it.\n", masked(u.text).c_str()));
}

}  // namespace

bool download_child_p(const urlpos &link, const url &parent, int depth, crawl_state &crawl) {
  const url &u = *link.parsed_url;
  if (opt.debug) debug_logprintf("Deciding whether to enqueue \"%s\".\n", masked(u.text).c_str());
  if (crawl.black_list.contains(u.text)) {
    if (opt.spider && opt.debug)
      debug_logprintf("download_child_p: parent->url is: %s\n", masked(parent.text).c_str());
    return refuse("Already on the black list.\n");
  }
  if (!scheme_followed_p(link, crawl) || !user_rules_allow_p(link, depth, crawl)) return false;
  if (schemes_are_similar_p(u.scheme, parent.scheme) && !opt.spanhosts && !c_strcaseeq(u.host, parent.host))
    return refuse(aprintf("This is not the same hostname as the parent's (%s and %s).\n", u.host.c_str(),
                          parent.host.c_str()));
  if (!robots_allow_p(u, crawl)) return false;
  debug_logprintf("Decided to load it.\n");
  return true;
}

bool descend_redirect_p(const std::string &redirected, const url &pre_redirect, int depth, crawl_state &crawl) {
  urlpos link;
  link.parsed_url = url_parse(redirected, nullptr, nullptr, true);
  if (!link.parsed_url) return false;
  if (download_child_p(link, pre_redirect, depth, crawl)) return true;
  if (opt.debug) debug_logprintf("Redirection \"%s\" failed the test.\n", masked(redirected).c_str());
  return false;
}

// ---------------------------------------------------------------------------
// The crawl.

namespace {

bool quota_exceeded_p() { return opt.quota > 0 && total_downloaded_bytes > opt.quota; }

/// What became of one queued URL.
struct visit {
  std::string url_text;  ///< the URL the document came from (after redirections)
  std::optional<std::string> local_file;
  bool descend = false;
  bool as_css = false;
  bool requisites_only = false;
};

/// A document downloaded earlier in the run is reused, not fetched again.
bool reuse_download(const queued_url &element, visit &v) {
  const std::string *file = dl_url_file_map().get(element.url);
  if (!file) return false;
  if (opt.debug)
    debug_logprintf("Already downloaded \"%s\", reusing it from \"%s\".\n", masked(element.url).c_str(),
                    escnonprint(*file));
  v.url_text = element.url;
  v.local_file = *file;
  v.as_css = element.scan_as_css && downloaded_css_set().contains(*file);
  v.descend = v.as_css || (element.scan_as_html && downloaded_html_set().contains(*file));
  return true;
}

/// Retrieves one queued URL; false when it does not parse.
bool fetch_element(const queued_url &element, crawl_state &crawl, visit &v, retrieval_status *status) {
  int error = URL_ERR_NONE;
  url_ptr parsed = url_parse(element.url, &error, element.charset.get(), true);
  if (!parsed) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", masked(element.url).c_str(), url_error(element.url, error).c_str());
    inform_exit_status(OUTCOME_URL_ERROR);
    return false;
  }
  retrieval_request rq = retrieval_request_for(*parsed, element.url, element.charset.get());
  if (element.referer) rq.referer = element.referer;
  rq.recursive = false;
  retrieval_result got = retrieve_url(rq);
  *status = got.status;
  v.local_file = std::move(got.local_file);
  // A spider's HEAD answer leaves no file to scan, though it counts as
  // retrieved; otherwise a retrieved document is on disk.
  const bool retrieved = v.local_file && got.status == OUTCOME_RETRIEVED && (got.doc_flags & DOC_RETRIEVED) &&
                         (!opt.spider || file_exists_p(v.local_file->c_str()));
  if (retrieved && element.scan_as_html && (got.doc_flags & DOC_IS_HTML)) v.descend = true;
  // A link expected to be a style sheet is scanned as one whatever its type.
  if (retrieved && ((got.doc_flags & DOC_IS_CSS) || element.scan_as_css)) {
    v.descend = true;
    v.as_css = true;
  }
  if (got.new_location) {
    // A fall-back that found the document under the queued text itself is
    // no redirection: that text is on the black list, and the page is scanned.
    if (v.descend && *got.new_location != element.url) {
      if (descend_redirect_p(*got.new_location, *parsed, element.depth, crawl))
        crawl.black_list.add(element.url);
      else
        v.descend = false;
    }
    v.url_text = std::move(*got.new_location);
  } else {
    v.url_text = parsed->text;
  }
  return true;
}

/// The depth limit; page requisites of the last level are still fetched.
/// A style sheet reached past the limit is one of them, so its imports and
/// images are fetched however long the chain of imports is.
void apply_depth_limit(int depth, visit &v) {
  if (!v.descend || opt.reclevel == INFINITE_RECURSION || depth < opt.reclevel) return;
  if (opt.pagerequisites && (depth == opt.reclevel || depth == opt.reclevel + 1 || v.as_css)) {
    v.requisites_only = true;
    return;
  }
  debug_logprintf("Not descending further; at depth %d, max. %d.\n", depth, opt.reclevel);
  v.descend = false;
}

/// Scans the visited document and queues the links that pass the tests.
void queue_children(const queued_url &element, const visit &v, url_queue &queue, crawl_state &crawl) {
  bool nofollow = false;
  const std::string source = downloaded_version(*v.local_file);
  urlpos_ptr children = v.as_css ? get_urls_css_file(source.c_str(), v.url_text.c_str())
                                 : get_urls_html(source.c_str(), v.url_text.c_str(), &nofollow,
                                                 element.charset.get());
  if (opt.robots && nofollow) return;
  url_ptr parent = url_parse(v.url_text, nullptr, nullptr, true);
  if (!parent) return;
  // The Referer never carries the credentials of the page it names.
  const std::string referer = parent->user ? url_string(*parent, CREDENTIALS_OMIT) : parent->text;
  for (const urlpos *child = children.get(); child; child = child->next.get()) {
    if (child->no_download) continue;
    if (v.requisites_only && !child->is_inline) continue;
    if (!download_child_p(*child, *parent, element.depth, crawl)) continue;
    queued_url next;
    next.charset = iri_new();
    set_uri_encoding(*next.charset, element.charset ? element.charset->content_charset : std::nullopt, false);
    next.url = child->parsed_url->text;
    next.referer = referer;
    next.depth = element.depth + 1;
    next.scan_as_html = child->html_expected;
    next.scan_as_css = child->css_expected;
    crawl.black_list.add(next.url);
    url_enqueue(queue, std::move(next));
  }
}

/// Why a visited file is removed again, or null when it stays.
const char *removal_reason(const visit &v) {
  if (opt.deleteafter) return "--delete-after";
  if (opt.spider) return "--spider";
  if (!acceptable(*v.local_file)) return "recursive rejection criteria";
  return nullptr;
}

/// Removes a file the run wrote but should not keep.  Files that were
/// there before the run (kept by -nc or an up-to-date -N) stay.
void remove_unwanted(const visit &v) {
  if (!v.local_file || !file_written_this_run_p(*v.local_file)) return;
  const char *reason = removal_reason(v);
  if (!reason) return;
  debug_logprintf("Removing file due to %s in recursive_retrieve():\n", reason);
  if (opt.deleteafter || opt.spider)
    logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(*v.local_file));
  else
    logprintf(LOG_IF_VERBOSE, _("Removing %s since it should be rejected.\n"), escnonprint(*v.local_file));
  if (unlink(v.local_file->c_str()) != 0 && errno != ENOENT)
    logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
  logputs(LOG_IF_VERBOSE, "\n");
  register_delete_file(*v.local_file);
}

iri_ptr crawl_charset(const iri *given) {
  if (given) {
    iri_ptr copy = iri_new();
    copy->uri_charset = given->uri_charset;
    copy->content_charset = given->content_charset;
    copy->to_utf8 = given->to_utf8;
    // The start URL's text is already in UTF-8: parsing it again converts
    // the text the user gave once more, never the converted text.
    copy->unconverted_text = given->unconverted_text;
    return copy;
  }
  iri_ptr fresh = iri_new();
  set_uri_encoding(*fresh, opt.localencoding, true);
  return fresh;
}

}  // namespace

retrieval_status retrieve_tree(const url &start_url, const iri *charset) {
  crawl_state crawl;
  crawl.start = &start_url;
  crawl.follow_ftp = opt.followftp || start_url.scheme == SCHEME_ID_FTP;
  url_queue queue;
  queued_url first;
  first.url = start_url.text;
  first.scan_as_html = true;
  first.charset = crawl_charset(charset);
  const iri_ptr crawl_iri = iri_dup(*first.charset);
  crawl.charset = crawl_iri.get();
  crawl.black_list.add(first.url);
  url_enqueue(queue, std::move(first));

  retrieval_status status = OUTCOME_RETRIEVED;
  while (!quota_exceeded_p() && status != OUTCOME_FILE_WRITE_FAILED) {
    std::optional<queued_url> element = url_dequeue(queue);
    if (!element) break;
    visit v;
    if (!reuse_download(*element, v) && !fetch_element(*element, crawl, v, &status)) continue;
    apply_depth_limit(element->depth, v);
    if (v.descend) queue_children(*element, v, queue, crawl);
    remove_unwanted(v);
  }

  if (quota_exceeded_p()) return OUTCOME_QUOTA_EXCEEDED;
  if (status == OUTCOME_FILE_WRITE_FAILED) return OUTCOME_FILE_WRITE_FAILED;
  return OUTCOME_RETRIEVED;
}

bool crawl_start_p(const url &u) {
  if (!opt.recursive && !opt.pagerequisites) return false;
  return u.scheme != SCHEME_ID_FTP || url_uses_proxy(&u);
}
