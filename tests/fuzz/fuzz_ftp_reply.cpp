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

#include "ftp-basic.h"
#include "init.h"
#include "socket_input.h"
#include "utils.h"

namespace {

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
  if (size > socket_input_max) return 0;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  check_parsers(input);
  const socket_input in(data, size);
  if (in.fd() < 0) return 0;

  opt.readtimeout = 5;
  std::string line;
  // Each reply consumes at least one byte, so the loop ends with the input.
  for (size_t replies = 0; ftp_response(in.fd(), &line) == OUTCOME_FTP_OK; ++replies) {
    if (!final_line_p(line) || replies > size) std::abort();
    check_parsers(line);
  }
  return 0;
}
