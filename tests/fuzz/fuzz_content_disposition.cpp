// Feeds arbitrary bytes to the Content-Disposition and parameter parsers.
// A file name found is never empty, and every parameter consumes input, so
// the walk always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto name = parse_content_disposition(text); name && name->empty()) std::abort();

  for (char separator : {';', ','}) {
    std::string_view cursor = text;
    std::string_view name;
    std::optional<std::string_view> value;
    bool encoded = false;
    for (size_t left = cursor.size(); extract_param(&cursor, &name, &value, separator, &encoded);
         left = cursor.size())
      if (cursor.size() >= left) std::abort();
  }
  return 0;
}
