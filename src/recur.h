// The recursive crawler and its acceptance rules: breadth-first retrieval
// from a start URL, scanning every retrieved HTML and CSS document for links
// and judging each link by a fixed sequence of tests before it is queued one
// level deeper; the accept and reject lists for file names, the include and
// exclude lists for directories, and the accept and reject expressions for
// whole URLs (POSIX or PCRE2).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "init.h"
#include "iri.h"
#include "retr.h"
#include "url.h"

struct urlpos;

// ---- acceptance rules ----

/// True when the accept and reject lists allow the file name (only the part
/// after the last "/" is tested; the output document always passes).
bool acceptable(std::string_view name);
/// True when some entry of `list` matches `name`: a wildcard pattern through
/// fnmatch, else a tail of the name (`backward`) or the whole name.
bool in_acclist(const std::vector<std::string> &list, std::string_view name, bool backward);
/// True when the URL passes the accept and reject expressions.
bool accept_url(const char *url);
/// True when the directory passes the include and exclude lists.
bool accdir(std::string_view directory);
/// True when some entry of `list` matches the directory.
bool dir_matches_p(const std::vector<std::string> &list, std::string_view directory);
/// True when `d2` is `d1` or lies below it.
bool subdir_p(std::string_view d1, std::string_view d2);
/// fnmatch with ASCII case folding.
int fnmatch_nocase(const char *pattern, const char *text, int flags);

/// POSIX extended expression without sub-matches; null after printing
/// "Invalid regular expression" when it does not compile.
regex_handle compile_posix_regex(const char *pattern);
/// PCRE2 expression; null after printing the same message on failure.
regex_handle compile_pcre_regex(const char *pattern);
/// True on a match; matching errors are logged and count as no match.
bool match_posix_regex(const void *compiled, const char *text);
bool match_pcre_regex(const void *compiled, const char *text);

// ---- the crawler ----

/// One URL waiting in the crawl queue.
struct queued_url {
  std::string url;
  std::optional<std::string> referer;  ///< the document the link was found in; none for the start URL
  int depth = 0;                       ///< link distance from the start URL
  bool scan_as_html = false;           ///< the document may be scanned as HTML
  iri_ptr charset;                     ///< charset state for its retrieval
  bool scan_as_css = false;            ///< the document may be scanned as CSS
};

/// First-in first-out queue of the URLs a crawl still has to visit.
struct url_queue {
  std::deque<queued_url> elements;
  int32_t count = 0;
  int32_t maxcount = 0;  ///< the largest `count` reached (debug output)
};

void url_enqueue(url_queue &queue, queued_url element);
/// The head of the queue, or nothing when it is empty.
std::optional<queued_url> url_dequeue(url_queue &queue);

/// What one crawl keeps for its whole length.
struct crawl_state {
  const url *start = nullptr;
  /// URLs queued or decided against in this crawl.
  string_set black_list;
  /// FTP links are followed (--follow-ftp, or a crawl that began at an FTP URL).
  bool follow_ftp = false;
  /// The crawl's charset state, for the retrieval of robots files.
  const iri *charset = nullptr;
};

/// Whether the link found in the document `parent` at `depth` is queued.
bool download_child_p(const urlpos &link, const url &parent, int depth, crawl_state &crawl);
/// Whether the target of a redirection from `pre_redirect` still deserves
/// to be scanned.
bool descend_redirect_p(const std::string &redirected, const url &pre_redirect, int depth, crawl_state &crawl);

/// Retrieves everything reachable from `start_url` under the recursion
/// settings.  `OUTCOME_RETRIEVED`, `OUTCOME_QUOTA_EXCEEDED` or
/// `OUTCOME_FILE_WRITE_FAILED`; other failures of single retrievals do not
/// stop the crawl.  `charset` may be null.
retrieval_status retrieve_tree(const url &start_url, const iri *charset);

/// A URL the user named goes to the crawler rather than to a single
/// retrieval (recursion or page requisites, and a scheme the crawler walks).
bool crawl_start_p(const url &u);
