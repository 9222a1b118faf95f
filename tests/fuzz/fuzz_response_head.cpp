// Feeds arbitrary bytes to the response-head reader (through a socket pair)
// and to the head parser.  The head read must be a prefix of the input, and
// every header value found must lie within the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "connect.h"
#include "http.h"

namespace {

/// Fits in the socket buffer, so the whole input is written before reading.
constexpr size_t max_input = 64 * 1024;

void parse(std::string_view text) {
  response_head resp = resp_new(text);
  std::string message;
  int status = resp_status(resp, &message);
  if (status < -1 || status > 999) std::abort();
  for (const char *name : {"Content-Length", "Set-Cookie", "Content-Range", "X"}) {
    std::string value;
    for (int i = resp_header_locate(resp, name, 0, &value); i >= 0; i = resp_header_locate(resp, name, i + 1, &value))
      if (value.size() > text.size()) std::abort();
  }
  int64_t first = 0, last = 0, total = 0;
  if (auto range = resp_header_get(resp, "Content-Range"))
    if (parse_content_range(*range, &first, &last, &total) && (first < 0 || last < first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > max_input) return 0;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  parse(input);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size && ::write(sv[1], data, size) != ssize_t(size)) std::abort();
  ::close(sv[1]);
  auto head = read_http_response_head(sv[0]);
  fd_close(sv[0]);
  if (head) {
    if (!input.starts_with(*head)) std::abort();
    parse(*head);
  }
  return 0;
}
