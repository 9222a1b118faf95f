// Feeds arbitrary bytes to the FTP reply reader through a socket pair, and
// every reply line and the whole input to the passive-mode address parsers
// and the announced-size reader.  A reply must end on a final line, the
// reader must stop at the end of the input, and a parsed port must be a
// valid one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "ftp-basic.h"
#include "init.h"
#include "utils.h"

namespace {

/// Fits in the socket buffer, so the whole input is written before reading.
constexpr size_t max_input = 64 * 1024;

void check_parsers(std::string_view reply) {
  ip_address addr;
  int port = -1;
  if (ftp_parse_pasv_reply(reply, &addr, &port) && (addr.family != AF_INET || port < 1 || port > 65535))
    std::abort();
  port = -1;
  if (ftp_parse_lpsv_reply(reply, &addr, &port) &&
      ((addr.family != AF_INET && addr.family != AF_INET6) || port < 1 || port > 65535))
    std::abort();
  port = -1;
  if (ftp_parse_epsv_reply(reply, &port) && (port < 1 || port > 65535)) std::abort();
  if (ftp_expected_bytes(reply) < 0) std::abort();
}

bool final_line_p(const std::string &line) {
  return line.size() >= 4 && c_isdigit(line[0]) && c_isdigit(line[1]) && c_isdigit(line[2]) && line[3] == ' ' &&
         line.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > max_input) return 0;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  check_parsers(input);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int sndbuf = static_cast<int>(2 * max_input);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  if (done < size) {
    close(fds[0]);
    return 0;
  }

  opt.readtimeout = 5;
  std::string line;
  // Each reply consumes at least one byte, so the loop ends with the input.
  for (size_t replies = 0; ftp_response(fds[0], &line) == OUTCOME_FTP_OK; ++replies) {
    if (!final_line_p(line) || replies > size) std::abort();
    check_parsers(line);
  }
  close(fds[0]);
  return 0;
}
