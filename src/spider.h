// The spider's report of broken links: the URLs found missing during a run,
// listed once each at the end of it.
#pragma once

#include <string_view>

/// Remembers a URL that turned out not to exist.  A site's robots file is
/// not a broken link and is ignored; a password in the URL is masked.
void nonexisting_url(std::string_view url_text);
/// Logs how many broken links were found and lists them in the order they
/// were first reported.
void print_broken_links();
/// Forgets the remembered URLs.
void spider_cleanup();
