// Feeds arbitrary text to the HTTP date parser, which must never crash and
// must give the same answer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  time_t first = http_atotm(text.c_str());
  if (http_atotm(text.c_str()) != first) std::abort();
  return 0;
}
