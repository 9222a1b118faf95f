// The set of broken links and the report printed from it.
#include "spider.h"

#include <libintl.h>

#include "hash.h"
#include "log.h"
#include "res.h"
#include "url.h"

namespace {

/// The broken URLs (masked), in the order they were first reported.
string_set &nonexisting_urls() {
  static string_set set;
  return set;
}

}  // namespace

void nonexisting_url(std::string_view url_text) {
  if (is_robots_txt_url(url_text)) return;
  nonexisting_urls().add(url_masked_text(url_text));
}

void print_broken_links() {
  string_set &urls = nonexisting_urls();
  if (urls.empty()) {
    logputs(LOG_UNLESS_QUIET, _("Found no broken links.\n\n"));
    return;
  }
  const int count = static_cast<int>(urls.count());
  logprintf(LOG_UNLESS_QUIET,
            dngettext("trov", "Found %d broken link.\n\n", "Found %d broken links.\n\n", count), count);
  urls.for_each([](const std::string &shown) {
    logprintf(LOG_UNLESS_QUIET, "%s\n", escnonprint_uri(shown));
    return false;
  });
  logputs(LOG_UNLESS_QUIET, "\n");
}

void spider_cleanup() { nonexisting_urls().clear(); }
