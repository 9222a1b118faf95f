// Feeds a certificate name pattern and a host name, separated by the first
// newline, to the host-name matcher.  The names come from the server's
// certificate and the URL.  Besides never crashing, a match must not depend
// on ASCII case, and a wildcard must never span a dot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "openssl.h"
#include "utils.h"

namespace {

std::string changed_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char &c : out) c = upper ? c_toupper(c) : c_tolower(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, cut), host = input.substr(cut + 1);

  const bool match = pattern_match(pattern, host);
  if (pattern_match(changed_case(pattern, true), changed_case(host, false)) != match) std::abort();
  if (match && std::count(pattern.begin(), pattern.end(), '.') != std::count(host.begin(), host.end(), '.'))
    std::abort();
  if (pattern.find('*') == std::string_view::npos && match != c_strcaseeq(pattern, host)) std::abort();
  return 0;
}
