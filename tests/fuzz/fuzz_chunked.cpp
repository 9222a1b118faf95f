// Feeds arbitrary bytes to the chunked body decoder through a socket pair.
// Whatever the input, the decoder must not crash, must copy to the WARC
// stream exactly the bytes it consumed, in order, and must never write more
// body bytes than it received.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "init.h"
#include "retr.h"
#include "socket_input.h"

namespace {

struct memory_file {
  char *data = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&data, &size);
  ~memory_file() {
    std::fclose(stream);
    std::free(data);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const socket_input in(data, size);
  if (in.fd() < 0) return 0;

  opt.readtimeout = 5;
  memory_file out, warc;
  int64_t qtyread = 0;
  int64_t qtywritten = 0;
  fd_read_body("fuzz", in.fd(), out.stream, 0, 0, &qtyread, &qtywritten, nullptr, READ_CHUNKED,
               warc.stream);
  std::fflush(out.stream);
  std::fflush(warc.stream);

  std::string_view input(reinterpret_cast<const char *>(data), size);
  if (warc.size > size || input.substr(0, warc.size) != std::string_view(warc.data, warc.size)) std::abort();
  if (out.size != static_cast<size_t>(qtywritten) || qtywritten > qtyread || out.size > warc.size)
    std::abort();
  return 0;
}
