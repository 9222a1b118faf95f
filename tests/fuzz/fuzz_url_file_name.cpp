// Computes local file names for arbitrary URLs under arbitrary naming
// settings and checks that no name can leave the download directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "init.h"
#include "log.h"
#include "url.h"

namespace {

void check(bool condition, const char *what, const std::string &name) {
  if (!condition) {
    std::fprintf(stdout, "violated: %s: [%s]\n", what, name.c_str());
    std::abort();
  }
}

void check_name(const std::string &name, bool restrict_control) {
  check(!name.empty(), "empty name", name);
  check(name.front() != '/', "absolute name", name);
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string element = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    check(element != "..", "parent element", name);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (restrict_control) {
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      check(c >= 0x20 && c != 0x7F, "control byte", name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned bits = data[0] | (data[1] << 8);
  url_settings settings;
  settings.dirstruct = bits & 1;
  settings.protocoldirectories = bits & 2;
  settings.addhostdir = !(bits & 4);
  settings.restrict_os = (bits >> 3) & 1;
  settings.restrict_control = !(bits & 0x10);
  settings.restrict_nonascii = bits & 0x20;
  settings.restrict_case = (bits >> 6) % 3;
  settings.cutdirs = (bits >> 8) & 7;
  settings.noclobber = true;  // no existence checks in the fuzzer's directory
  settings.iri = bits & 0x800;
  url_set_settings(settings);
  // The conversions' own messages would drown the fuzzer's output.
  log_set_levels({.verbose = 0, .quiet = true});

  // The URL, then optionally a newline and a replacement (server-chosen) name.
  const std::string_view all(reinterpret_cast<const char *>(data + 2), size - 2);
  const size_t nl = all.find('\n');
  url_ptr u = url_parse(all.substr(0, nl), nullptr, nullptr, true);
  if (!u) return 0;
  std::optional<std::string_view> replacement;
  if (nl != std::string_view::npos && !all.substr(nl + 1).empty()) replacement = all.substr(nl + 1);
  check_name(url_file_name(*u, replacement), settings.restrict_control);
  return 0;
}
