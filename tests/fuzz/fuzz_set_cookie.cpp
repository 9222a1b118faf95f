// Feeds arbitrary text to the Set-Cookie handler, one value a line, as sent
// by a few hosts, then builds their Cookie headers.  Whatever is stored must
// be sendable and belong to the host that set it: no control byte in a field
// (HT only inside a value), a path beginning with "/", a domain that is the
// host or one of its tails; and no header may carry a control byte.  The
// handler reports refusals on standard error; run with -close_fd_mask=2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cookies.h"
#include "utils.h"

namespace {

constexpr const char *hosts[] = {"www.example.org", "shop.example.org", "192.168.1.10", "::1", "h"};

bool has_control_p(std::string_view text, bool tab_allowed) {
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && !(tab_allowed && ch == '\t')) || byte == 0x7f) return true;
  }
  return false;
}

void check_stored(const cookie_jar &jar) {
  for (const cookie &c : cookie_jar_cookies(jar)) {
    if (has_control_p(c.domain, false) || has_control_p(c.path, false) || has_control_p(c.name, false) ||
        has_control_p(c.value, true) || c.name.empty() || !c.path.starts_with('/'))
      std::abort();
    bool owned = false;
    for (std::string_view host : hosts)
      owned = owned || c_strcaseeq(c.domain, host) ||
              (match_tail(host, c.domain, true) && host[host.size() - c.domain.size() - 1] == '.');
    if (!owned) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto jar = cookie_jar_new();
  for (size_t n = 0; !text.empty(); ++n) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
    cookie_handle_set_cookie(*jar, hosts[n % std::size(hosts)], n % 3 ? 80 : 8080, "dir/page", line);
  }
  check_stored(*jar);
  for (const char *host : hosts)
    for (const char *path : {"", "dir/page", "dir"})
      if (auto header = cookie_header(*jar, host, 80, path, true); header && has_control_p(*header, true))
        std::abort();
  return 0;
}
