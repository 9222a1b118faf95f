// Loads arbitrary text as a cookie file, saves the jar and loads the saved
// file again: the second jar must hold exactly the cookies of the first, so
// whatever the reader accepts the writer carries back unchanged.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "cookies.h"
#include "init.h"

namespace {

/// A file of this run's own, removed at exit; the saves put their temporary
/// files beside it.
struct scratch_file {
  std::string name = "/tmp/fuzz-cookie-file-XXXXXX";
  scratch_file() {
    const int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    close(fd);
  }
  ~scratch_file() { unlink(name.c_str()); }
};

const char *scratch_name() {
  static const scratch_file file;
  return file.name.c_str();
}

std::vector<cookie> sorted(std::vector<cookie> all) {
  std::sort(all.begin(), all.end(), [](const cookie &a, const cookie &b) {
    return std::tie(a.domain, a.port, a.path, a.name) < std::tie(b.domain, b.port, b.path, b.name);
  });
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  opt.keepsessioncookies = true;
  auto first = cookie_jar_new();
  cookie_jar_load_text(*first, std::string_view(reinterpret_cast<const char *>(data), size));
  cookie_jar_save(*first, scratch_name());
  auto second = cookie_jar_new();
  cookie_jar_load(*second, scratch_name());

  // Cookies that expire while this runs may be left out of the save.
  std::vector<cookie> expected = cookie_jar_cookies(*first);
  const time_t soon = std::time(nullptr) + 5;
  std::vector<cookie> got = cookie_jar_cookies(*second);
  std::erase_if(expected, [soon](const cookie &c) { return c.expires_at != 0 && c.expires_at < soon; });
  std::erase_if(got, [soon](const cookie &c) { return c.expires_at != 0 && c.expires_at < soon; });
  if (sorted(expected) != sorted(got)) std::abort();
  return 0;
}
