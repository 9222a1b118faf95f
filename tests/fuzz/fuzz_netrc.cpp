// Feeds arbitrary bytes to the netrc parser and looks a few hosts up in
// the result.  The parser warns on standard error; run with
// -close_fd_mask=2 to keep the fuzzer's own output readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const netrc_list list = parse_netrc_text(text, "fuzz.netrc");
  for (const char *host : {"h", "example.com", ""}) {
    std::optional<std::string> user;
    std::optional<std::string> password;
    search_netrc_list(list, host, user, password, true);
    std::optional<std::string> known_user = std::string("u");
    std::optional<std::string> no_password;
    search_netrc_list(list, host, known_user, no_password, false);
  }
  return 0;
}
