// Parses arbitrary text as a URL and as a link merged against a base, and
// checks that a parsed URL's own text parses back to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "init.h"
#include "log.h"
#include "iri.h"
#include "url.h"

namespace {

void same_url(const url &a, const url &b) {
  check(a.scheme == b.scheme, "scheme");
  check(a.host == b.host, "host");
  check(a.port == b.port, "port");
  check(a.path == b.path, "path");
  check(a.params == b.params, "params");
  check(a.query == b.query, "query");
  check(a.user == b.user, "user");
  check(a.password == b.password, "password");
}

void exercise(std::string_view text, bool percent_encode, iri *i) {
  int error = -1;
  url_ptr u = url_parse(text, &error, i, percent_encode);
  if (!u) {
    check(error > URL_ERR_NONE && error <= URL_ERR_INVALID_IPV6, "error code");
    check(!url_error(text, error).empty(), "message");
    std::string masked = url_masked_text(text);
    (void)masked;
    return;
  }
  check(error == URL_ERR_NONE, "no error");
  check(!u->host.empty(), "host present");
  check(u->port >= 0 && u->port <= 65535, "port range");
  const std::string shown = url_string(*u, CREDENTIALS_SHOW);
  url_ptr again = url_parse(shown, nullptr, nullptr, false);
  check(again != nullptr, "own text parses");
  same_url(*u, *again);
  const std::string masked = url_string(*u, CREDENTIALS_MASK_PASSWORD);
  if (u->password && !u->password->empty() && *u->password != "*password*")
    check(url_masked_text(text).find("*password*") != std::string::npos, "masked");
  (void)url_string(*u, CREDENTIALS_OMIT);
  (void)url_full_path(*u);
  (void)masked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  // URLs arrive as C strings; "%00" is never decoded, so a raw NUL could
  // not survive a round trip anyway.
  std::string_view all(reinterpret_cast<const char *>(data + 1), size - 1);
  all = all.substr(0, all.find('\0'));
  opt.iri = mode & 1;
  url_set_settings({.iri = opt.iri});
  // The conversions' own messages would drown the fuzzer's output.
  log_set_levels({.verbose = 0, .quiet = true});

  // The text up to the first newline is a base, the rest a link.
  const size_t nl = all.find('\n');
  const std::string_view first = all.substr(0, nl);
  exercise(first, mode & 2, nullptr);

  iri_ptr record = iri_new();
  if (mode & 4) set_uri_encoding(*record, "UTF-8", true);
  exercise(first, true, record.get());

  if (nl != std::string_view::npos) {
    const std::string_view link = all.substr(nl + 1);
    const std::string merged = uri_merge(first, link);
    exercise(merged, true, nullptr);
    (void)are_urls_equal(first, link);
  }
  if (auto rewritten = rewrite_shorthand_url(first)) exercise(*rewritten, true, nullptr);
  std::string unescaped(first);
  url_unescape(unescaped);
  (void)reencode_escapes(first);
  return 0;
}
