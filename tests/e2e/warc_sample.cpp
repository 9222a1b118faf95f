// Writes a small sample archive through the WARC writer, for the tests that
// read it back with independent tools.
//   warc_sample BASE [--plain] [--no-digests] [--cdx] [--max-size=N]
//               [--dedup=CDXFILE] [--header=LINE]...
// Records: an HTTP POST with credentials and its chunked response, a GET
// with a redirect, and an FTP file; then the closing records.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect.h"
#include "log.h"
#include "url.h"
#include "warc.h"

namespace {

stream_ptr holding(const std::string &bytes) {
  stream_ptr f = warc_tempfile();
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) std::exit(3);
  return f;
}

// A staged block of `bytes`, written in pieces that cut across the payload
// offset, so its digests come from the staging.
warc_block_ptr staged(const std::string &bytes, int64_t payload_offset) {
  auto b = std::make_unique<warc_block>(warc_tempfile(), payload_offset);
  for (size_t i = 0; b->stream() && i < bytes.size(); i += 5000) {
    const size_t n = std::min<size_t>(5000, bytes.size() - i);
    if (std::fwrite(bytes.data() + i, 1, n, b->stream()) != n) std::exit(3);
  }
  if (!b->stream()) std::exit(3);
  return b;
}

bool http_exchange(const char *address, const std::string &request, int64_t request_payload,
                   const std::string &head, const std::string &body, int status,
                   const char *location) {
  const url_ptr u = url_parse(address, nullptr, nullptr, false);
  if (!u) return false;
  ip_address ip;
  inet_pton(AF_INET, "192.0.2.7", ip.address.data());
  const std::string ts = warc_timestamp();
  const std::string id = warc_uuid_str();
  return warc_write_request_record(*u, ts, id, &ip, holding(request), request_payload) &&
         warc_write_response_record(*u, ts, id, &ip, staged(head + body, static_cast<int64_t>(head.size())),
                                    "text/html", status, location);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: warc_sample BASE [options]\n", stderr);
    return 2;
  }
  warc_settings s;
  s.base = argv[1];
  s.arguments = "\"--warc-file=sample\" ";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") s.compression = false;
    else if (a == "--no-digests") s.digests = false;
    else if (a == "--cdx") s.cdx = true;
    else if (a.starts_with("--max-size=")) s.max_size = std::atoll(a.c_str() + 11);
    else if (a.starts_with("--dedup=")) s.cdx_dedup = a.substr(8);
    else if (a.starts_with("--header=")) s.headers.push_back(a.substr(9));
    else return 2;
  }
  log_init(nullptr, false);
  if (!warc_init(s)) return 1;

  const std::string post = "POST /form HTTP/1.1\r\nHost: example.com\r\n"
                           "Authorization: Basic dTpw\r\nContent-Length: 7\r\n\r\n";
  const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  bool ok = http_exchange("http://u:p@example.com/form", post + "a=1&b=2",
                          static_cast<int64_t>(post.size()),
                          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n",
                          chunked, 200, nullptr);
  ok = http_exchange("http://example.com/old", "GET /old HTTP/1.1\r\nHost: example.com\r\n\r\n", -1,
                     "HTTP/1.1 301 Moved\r\nLocation: http://example.com/new\r\n"
                     "Content-Length: 3\r\n\r\n",
                     "bye", 301, "http://example.com/new") && ok;
  const url_ptr ftp = url_parse("ftp://example.com/pub/file.bin", nullptr, nullptr, false);
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 251);
  ok = ftp && warc_write_resource_record(*ftp, nullptr, staged(bytes, 0)) && ok;
  ok = warc_close() && ok;
  return ok ? 0 : 1;
}
