// Body transfer over a socket pair fed by the test, the hunk and line
// readers, the rate texts, numbered backups, proxy choice and URL lists.
#include "retr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "captured_log.h"
#include "connect.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "socket_pair.h"
#include "url.h"

namespace {

/// A socket pair whose peer end is fed from another thread.
class socket_feed : public socket_pair {
 public:
  socket_feed() = default;
  ~socket_feed() { finish_sending(); }

  /// Sends `data` from another thread, then closes the peer end unless
  /// `keep_open`, so that bodies larger than the socket buffer work.
  void send(std::string data, bool keep_open = false) {
    writer = std::thread([this, data = std::move(data), keep_open] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(peer, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (!keep_open) close_peer();
    });
  }
  void finish_sending() {
    if (writer.joinable()) writer.join();
  }
  /// Everything left unread on the connection.
  std::string rest() {
    finish_sending();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::thread writer;
};

/// An in-memory output stream.
class memory_stream {
 public:
  memory_stream() : stream(open_memstream(&data, &size)) {}
  ~memory_stream() {
    if (stream) std::fclose(stream);
    std::free(data);
  }
  memory_stream(const memory_stream &) = delete;
  memory_stream &operator=(const memory_stream &) = delete;
  std::string text() {
    std::fflush(stream);
    return std::string(data, size);
  }
  FILE *stream;

 private:
  char *data = nullptr;
  size_t size = 0;
};

class RetrTest : public ::testing::Test {
 protected:
  void SetUp() override { opt = options{}; }
  void TearDown() override {
    opt = options{};
    log_set_levels({});
  }
};

struct body_result {
  int ret;
  int err;
  int64_t read;
  int64_t written;
  std::string out;
  std::string warc;
};

body_result read_body(socket_feed &feed, int64_t toread, int64_t startpos, int flags) {
  memory_stream out, warc;
  int64_t qtyread = 0, qtywritten = 0;
  double elapsed = -1;
  errno = 0;
  int ret = fd_read_body("file", feed.fd, out.stream, toread, startpos, &qtyread, &qtywritten,
                         &elapsed, flags, warc.stream);
  int err = errno;
  EXPECT_GE(elapsed, 0);
  return {ret, err, qtyread, qtywritten, out.text(), warc.text()};
}

// ------------------------------------------------------------ chunked

struct chunked_case {
  const char *name;
  std::string wire;
  int ret;
  int err;  ///< errno when ret is TRANSFER_NETWORK_FAILED
  std::string decoded;
};

class ChunkedTest : public RetrTest, public ::testing::WithParamInterface<chunked_case> {};

TEST_P(ChunkedTest, DecodesOrFails) {
  const chunked_case &c = GetParam();
  socket_feed feed;
  feed.send(c.wire);
  body_result r = read_body(feed, 0, 0, READ_CHUNKED);
  EXPECT_EQ(r.ret, c.ret);
  if (c.ret == TRANSFER_NETWORK_FAILED) {
    EXPECT_EQ(r.err, c.err) << std::strerror(r.err);
  }
  EXPECT_EQ(r.out, c.decoded);
  EXPECT_EQ(r.written, static_cast<int64_t>(c.decoded.size()));
  // The WARC copy is the wire text as far as it was consumed.
  EXPECT_EQ(r.warc, c.wire.substr(0, r.warc.size()));
  if (c.ret == 0) {
    EXPECT_EQ(r.warc, c.wire);
  }
}

const std::string big_chunk(20000, 'z');

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedTest,
    ::testing::Values(
        chunked_case{"one_chunk", "5\r\nhello\r\n0\r\n\r\n", 0, 0, "hello"},
        chunked_case{"extensions_and_blanks", "3;name=v\r\nabc\r\n 2 \r\nde\r\n0;x\r\n\r\n", 0, 0, "abcde"},
        chunked_case{"upper_hex", "A\r\n0123456789\r\n0\r\n\r\n", 0, 0, "0123456789"},
        chunked_case{"bare_line_feeds", "2\nab\n0\n\n", 0, 0, "ab"},
        chunked_case{"trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", 0, 0, "x"},
        chunked_case{"larger_than_buffer", "4e20\r\n" + big_chunk + "\r\n0\r\n\r\n", 0, 0, big_chunk},
        chunked_case{"empty_body", "0\r\n\r\n", 0, 0, ""},
        chunked_case{"not_hex", "zz\r\nhello\r\n0\r\n\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"negative", "-5\r\nhello\r\n0\r\n\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"plus_sign", "+5\r\nhello\r\n0\r\n\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"junk_after_size", "5x\r\nhello\r\n0\r\n\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"empty_size_line", "\r\nhello\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"overflow", "8000000000000000\r\nhello\r\n", TRANSFER_NETWORK_FAILED, EPROTO, ""},
        chunked_case{"data_longer_than_size", "3\r\nhello\r\n0\r\n\r\n", TRANSFER_NETWORK_FAILED, EPROTO, "hel"},
        chunked_case{"cut_inside_chunk", "5\r\nhel", TRANSFER_NETWORK_FAILED, ECONNRESET, "hel"},
        chunked_case{"cut_before_last_chunk", "5\r\nhello\r\n", TRANSFER_NETWORK_FAILED, ECONNRESET, "hello"},
        chunked_case{"cut_inside_size_line", "5\r\nhello\r\n0", TRANSFER_NETWORK_FAILED, ECONNRESET, "hello"},
        chunked_case{"cut_inside_trailer", "0\r\nX-Sum: 1\r\n", TRANSFER_NETWORK_FAILED, ECONNRESET, ""},
        chunked_case{"nothing_at_all", "", TRANSFER_NETWORK_FAILED, ECONNRESET, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RetrTest, ChunkedLeavesTheNextResponseUnread) {
  socket_feed feed;
  feed.send("5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n");
  body_result r = read_body(feed, 0, 0, READ_CHUNKED);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(feed.rest(), "HTTP/1.1 200 OK\r\n");
}

// ------------------------------------------------------------ plain bodies

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(RetrTest, ExactLengthStopsThereAndLeavesTheRest) {
  std::string body = pattern(30000);
  socket_feed feed;
  feed.send(body + "NEXT");
  body_result r = read_body(feed, 30000, 0, READ_EXACTLY);
  EXPECT_GT(r.ret, 0);  // the size of the last read
  EXPECT_EQ(r.out, body);
  EXPECT_EQ(r.warc, body);
  EXPECT_EQ(r.read, 30000);
  EXPECT_EQ(r.written, 30000);
  EXPECT_EQ(feed.rest(), "NEXT");
}

TEST_F(RetrTest, ExactLengthShortBodyEndsWithTheStream) {
  socket_feed feed;
  feed.send("only this");
  body_result r = read_body(feed, 1000, 0, READ_EXACTLY);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 9);
  EXPECT_EQ(r.out, "only this");
}

TEST_F(RetrTest, EmptyExactBodyReadsNothing) {
  socket_feed feed;
  feed.send("untouched");
  body_result r = read_body(feed, 0, 0, READ_EXACTLY);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 0);
  EXPECT_EQ(feed.rest(), "untouched");
}

TEST_F(RetrTest, UntilEndOfStream) {
  std::string body = pattern(50000);
  socket_feed feed;
  feed.send(body);
  opt.showprogress = true;  // the indicator is driven but shows nothing
  log_set_levels({.showprogress = true});
  body_result r = read_body(feed, 0, 0, 0);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, body);
  EXPECT_EQ(r.read, 50000);
}

TEST_F(RetrTest, SkipStartposDropsOnlyFromTheOutput) {
  std::string body = pattern(25000);
  socket_feed feed;
  feed.send(body);
  body_result r = read_body(feed, 25000, 10000, READ_EXACTLY | READ_SKIP_STARTPOS);
  EXPECT_EQ(r.read, 25000);
  EXPECT_EQ(r.written, 15000);
  EXPECT_EQ(r.out, body.substr(10000));
  EXPECT_EQ(r.warc, body);
}

TEST_F(RetrTest, SkipStartposInsideChunkedBody) {
  socket_feed feed;
  feed.send("6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n");
  body_result r = read_body(feed, 0, 8, READ_CHUNKED | READ_SKIP_STARTPOS);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "ij");
  EXPECT_EQ(r.read, 10);
  EXPECT_EQ(r.written, 2);
}

TEST_F(RetrTest, StartposWithoutSkipWritesEverything) {
  socket_feed feed;
  feed.send("abcdef");
  body_result r = read_body(feed, 6, 100, READ_EXACTLY);
  EXPECT_EQ(r.out, "abcdef");
  EXPECT_EQ(r.written, 6);
}

TEST_F(RetrTest, CountersAreAddedTo) {
  socket_feed feed;
  feed.send("12345");
  int64_t qtyread = 100, qtywritten = 50;
  memory_stream out;
  EXPECT_EQ(fd_read_body("f", feed.fd, out.stream, 0, 0, &qtyread, &qtywritten, nullptr, 0, nullptr), 0);
  EXPECT_EQ(qtyread, 105);
  EXPECT_EQ(qtywritten, 55);
}

TEST_F(RetrTest, WithoutStreamsBytesAreStillCounted) {
  socket_feed feed;
  feed.send("drain me");
  int64_t qtyread = 0;
  EXPECT_EQ(fd_read_body("f", feed.fd, nullptr, 0, 0, &qtyread, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(qtyread, 8);
}

TEST_F(RetrTest, RateLimitKeepsTheData) {
  std::string body = pattern(20000);
  opt.limitrate = 10 * 1024 * 1024;  // high enough that every sleep is deferred
  socket_feed feed;
  feed.send(body);
  body_result r = read_body(feed, 20000, 0, READ_EXACTLY);
  EXPECT_EQ(r.out, body);
}

TEST_F(RetrTest, SlowRateLimitReadsInSmallPiecesAndDefersShortSleeps) {
  opt.limitrate = 1000;
  captured_log log;
  log_set_levels({.debug = true});
  std::string body = pattern(1100);
  socket_feed feed;
  feed.send(body);
  body_result r = read_body(feed, 1100, 0, READ_EXACTLY);
  EXPECT_EQ(r.out, body);
  std::string text = log.text();
  // The first piece is cut to the limit and owes about a second; the last
  // hundred bytes owe only a tenth, which is not worth a sleep.
  EXPECT_NE(text.find("\nsleeping "), std::string::npos) << text;
  EXPECT_NE(text.find(" ms for 1000 bytes, adjust 0.00 ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find("deferring a "), std::string::npos) << text;
  EXPECT_NE(text.find(" ms sleep (100/"), std::string::npos) << text;
}

TEST_F(RetrTest, WriteFailures) {
  std::unique_ptr<FILE, int (*)(FILE *)> full(std::fopen("/dev/full", "w"), std::fclose);
  ASSERT_TRUE(full);
  {
    socket_feed feed;
    feed.send("data");
    errno = 0;
    EXPECT_EQ(fd_read_body("f", feed.fd, full.get(), 0, 0, nullptr, nullptr, nullptr, 0, nullptr), TRANSFER_OUTPUT_FAILED);
    EXPECT_EQ(errno, ENOSPC);
  }
  std::clearerr(full.get());
  {
    socket_feed feed;
    feed.send("data");
    memory_stream out;
    EXPECT_EQ(fd_read_body("f", feed.fd, out.stream, 0, 0, nullptr, nullptr, nullptr, 0, full.get()), TRANSFER_ARCHIVE_FAILED);
  }
  std::clearerr(full.get());
  {
    socket_feed feed;
    feed.send("0\r\n\r\n");
    EXPECT_EQ(fd_read_body("f", feed.fd, nullptr, 0, 0, nullptr, nullptr, nullptr, READ_CHUNKED, full.get()),
              TRANSFER_ARCHIVE_FAILED);
  }
}

TEST_F(RetrTest, IdlePeerTimesOut) {
  opt.readtimeout = 0.05;
  socket_feed feed;
  feed.send("partial", /*keep_open=*/true);
  body_result r = read_body(feed, 100, 0, READ_EXACTLY);
  EXPECT_EQ(r.ret, TRANSFER_NETWORK_FAILED);
  EXPECT_EQ(r.err, ETIMEDOUT);
  EXPECT_EQ(r.out, "partial");
}

// ------------------------------------------------------------ hunks

TEST_F(RetrTest, LinesAreReadOneByOne) {
  socket_feed feed;
  feed.send("first\nsecond\r\nabc");
  EXPECT_EQ(fd_read_line(feed.fd), "first\n");
  EXPECT_EQ(fd_read_line(feed.fd), "second\r\n");
  EXPECT_EQ(fd_read_line(feed.fd), "abc");  // cut by the end of the stream
  errno = EINVAL;
  EXPECT_FALSE(fd_read_line(feed.fd));
  EXPECT_EQ(errno, 0);
}

TEST_F(RetrTest, LongLinesGrowTheBufferUpToTheLimit) {
  std::string line(3000, 'x');
  socket_feed feed;
  feed.send(line + "\n" + std::string(5000, 'y'));
  EXPECT_EQ(fd_read_line(feed.fd), line + "\n");
  errno = 0;
  EXPECT_FALSE(fd_read_line(feed.fd));
  EXPECT_EQ(errno, ENOMEM);
}

const char *blank_line_terminator(const char *hunk, const char *peeked, int peeklen) {
  std::string_view all(hunk, static_cast<size_t>(peeked - hunk + peeklen));
  size_t at = all.find("\r\n\r\n");
  return at == std::string_view::npos ? nullptr : hunk + at + 4;
}

TEST_F(RetrTest, HunkStopsAtItsTerminatorAcrossPeeks) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n";
  socket_feed feed;
  feed.send(head + "BODY");
  EXPECT_EQ(fd_read_hunk(feed.fd, blank_line_terminator, 16, 0), head);
  EXPECT_EQ(feed.rest(), "BODY");
}

// ------------------------------------------------------------ backups

class BackupTest : public RetrTest {
 protected:
  void SetUp() override {
    RetrTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("retr_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    RetrTest::TearDown();
  }
  void put(const std::string &name, const std::string &text) { std::ofstream(dir / name) << text; }
  std::string get(const std::string &name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const std::string &name) { return (dir / name).string(); }
  std::filesystem::path dir;
};

TEST_F(BackupTest, RotatesTheSeries) {
  opt.backups = 2;
  put("a", "new");
  put("a.1", "old");
  put("a.2", "oldest");
  rotate_backups(path("a").c_str());
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(get("a.1"), "new");
  EXPECT_EQ(get("a.2"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.3"));
}

TEST_F(BackupTest, SkipsMissingMembers) {
  opt.backups = 3;
  put("a", "new");
  put("a.2", "two");
  rotate_backups(path("a").c_str());
  EXPECT_EQ(get("a.1"), "new");
  EXPECT_EQ(get("a.3"), "two");
}

TEST_F(BackupTest, LeavesDirectoriesAlone) {
  opt.backups = 1;
  std::filesystem::create_directory(dir / "d");
  rotate_backups(path("d").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d.1"));
}

// ------------------------------------------------------------ proxies

struct proxy_case {
  const char *name;
  const char *target;
  bool useproxy;
  std::optional<std::string> httpproxy;
  std::optional<std::string> httpsproxy;
  std::vector<std::string> noproxy;
  std::optional<std::string> expected;
};

TEST_F(RetrTest, ProxyChoice) {
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("ftp_proxy");
  const proxy_case cases[] = {
      {"http_setting", "http://h.example/", true, "http://p:3128/", {}, {}, "http://p:3128/"},
      {"shorthand", "http://h.example/", true, "p:3128", {}, {}, "http://p:3128"},
      {"https_has_its_own_source", "https://h.example/", true, "http://p:3128/", {}, {}, std::nullopt},
      {"https_setting", "https://h.example/", true, {}, "http://s:1/", {}, "http://s:1/"},
      {"proxies_off", "http://h.example/", false, "http://p:3128/", {}, {}, std::nullopt},
      {"noproxy_suffix", "http://www.h.example/", true, "http://p:3128/", {}, {"h.example"}, std::nullopt},
      {"noproxy_other", "http://www.h.example/", true, "http://p:3128/", {}, {"other.org"}, "http://p:3128/"},
      {"empty_value", "http://h.example/", true, "", {}, {}, std::nullopt},
  };
  for (const proxy_case &c : cases) {
    opt = options{};
    opt.useproxy = c.useproxy;
    opt.httpproxy = c.httpproxy;
    opt.httpsproxy = c.httpsproxy;
    opt.noproxy = c.noproxy;
    url_ptr u = url_parse(c.target, nullptr, nullptr, true);
    ASSERT_TRUE(u) << c.name;
    EXPECT_EQ(getproxy(*u), c.expected) << c.name;
    EXPECT_EQ(url_uses_proxy(u.get()), c.expected.has_value()) << c.name;
  }
  EXPECT_FALSE(url_uses_proxy(nullptr));
}

TEST_F(RetrTest, ProxyFromTheEnvironment) {
  setenv("ftp_proxy", "http://envproxy:8080/", 1);
  url_ptr u = url_parse("ftp://h.example/file", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(getproxy(*u), "http://envproxy:8080/");
  opt.ftpproxy = "http://setting:1/";
  EXPECT_EQ(getproxy(*u), "http://setting:1/");
  unsetenv("ftp_proxy");
}

TEST_F(RetrTest, UnusableProxiesFailTheRetrieval) {
  unsetenv("http_proxy");
  url_ptr u = url_parse("http://h.example/x", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  for (const char *proxy : {"http://[bad", "ftp://p.example:21/"}) {
    opt.httpproxy = proxy;
    retrieval_request rq = retrieval_request_for(*u, u->text, nullptr);
    rq.register_outcome = false;
    retrieval_result got = retrieve_url(rq);
    EXPECT_EQ(got.status, OUTCOME_PROXY_ERROR) << proxy;
    EXPECT_FALSE(got.local_file);
    EXPECT_FALSE(got.new_location);
  }
}

// ------------------------------------------------------------ driver

/// What a protocol client was handed, kept as text: the request's URLs
/// do not outlive the call.
struct seen_request {
  std::string location;
  bool proxied;
  std::optional<std::string> method;
  std::optional<std::string> data;
  bool drop_credential_headers;
  bool glob;
};

std::vector<retrieval_result> script;
std::vector<seen_request> seen;

/// A protocol client that answers each call with the next scripted result.
retrieval_result scripted_loop(const retrieval_request &rq) {
  seen.push_back({rq.location->text, rq.proxy != nullptr, rq.body.method, rq.body.data,
                  rq.drop_credential_headers, rq.glob});
  return script.at(seen.size() - 1);
}

retrieval_result scripted(retrieval_status status, std::optional<std::string> location = {},
                          std::optional<std::string> file = {}) {
  retrieval_result r;
  r.status = status;
  r.new_location = std::move(location);
  r.local_file = std::move(file);
  if (status == OUTCOME_RETRIEVED) r.doc_flags = DOC_RETRIEVED;
  return r;
}

class DriverTest : public RetrTest {
 protected:
  void SetUp() override {
    RetrTest::SetUp();
    unsetenv("http_proxy");
    unsetenv("ftp_proxy");
    script.clear();
    seen.clear();
    set_protocol_loop(SCHEME_ID_HTTP, scripted_loop);
  }
  void TearDown() override {
    set_protocol_loop(SCHEME_ID_HTTP, nullptr);
    RetrTest::TearDown();
  }
  retrieval_result fetch(const char *text, request_body body = {}) {
    parsed = url_parse(text, nullptr, nullptr, true);
    EXPECT_TRUE(parsed);
    retrieval_request rq = retrieval_request_for(*parsed, text, nullptr);
    rq.register_outcome = false;
    rq.glob = true;
    rq.body = std::move(body);
    return retrieve_url(rq);
  }
  url_ptr parsed;
};

struct redirection_case {
  const char *name;
  retrieval_status status;
  const char *location;
  const char *followed;
  bool method_kept;
  bool credentials_dropped;
};

TEST_F(DriverTest, RedirectionsCarryTheBodyOnlyWhenAskedAndCredentialsOnlyToTheSameHost) {
  const redirection_case cases[] = {
      {"plain_same_host", OUTCOME_REDIRECT, "/b", "http://h.example/b", false, false},
      {"plain_other_host", OUTCOME_REDIRECT, "http://o.example/b", "http://o.example/b", false, true},
      {"keep_same_host", OUTCOME_REDIRECT_KEEP_METHOD, "/b", "http://h.example/b", true, false},
      {"keep_other_host", OUTCOME_REDIRECT_KEEP_METHOD, "http://o.example/b", "http://o.example/b", true, true},
  };
  for (const redirection_case &c : cases) {
    script = {scripted(c.status, c.location), scripted(OUTCOME_RETRIEVED, {}, "b")};
    seen.clear();
    retrieval_result got = fetch("http://h.example/a", {"PUT", "payload", {}});
    EXPECT_EQ(got.status, OUTCOME_RETRIEVED) << c.name;
    EXPECT_EQ(got.local_file, "b") << c.name;
    EXPECT_EQ(got.new_location, c.followed) << c.name;
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].location, "http://h.example/a") << c.name;
    EXPECT_EQ(seen[0].method, "PUT") << c.name;
    EXPECT_TRUE(seen[0].glob) << c.name;
    EXPECT_FALSE(seen[0].drop_credential_headers) << c.name;
    EXPECT_EQ(seen[1].location, c.followed) << c.name;
    EXPECT_EQ(seen[1].method.has_value(), c.method_kept) << c.name;
    EXPECT_EQ(seen[1].data.has_value(), c.method_kept) << c.name;
    EXPECT_FALSE(seen[1].glob) << c.name;
    EXPECT_EQ(seen[1].drop_credential_headers, c.credentials_dropped) << c.name;
  }
}

TEST_F(DriverTest, RedirectionLimitEndsTheRetrieval) {
  opt.maxredirect = 1;
  script = {scripted(OUTCOME_REDIRECT, "/b"), scripted(OUTCOME_REDIRECT, "/c"), scripted(OUTCOME_RETRIEVED)};
  retrieval_result got = fetch("http://h.example/a");
  EXPECT_EQ(got.status, OUTCOME_BAD_STATUS_CODE);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(got.local_file);
  EXPECT_FALSE(got.new_location);
}

TEST_F(DriverTest, SchemesWithoutAClientAreUnsupportedUnlessProxiedOverHttp) {
  captured_log log;
  retrieval_result got = fetch("ftp://h.example/f");
  EXPECT_EQ(got.status, OUTCOME_URL_ERROR);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(log.text().find("ftp://h.example/f: Unsupported scheme"), std::string::npos) << log.text();

  opt.ftpproxy = "http://p.example:3128/";
  script = {scripted(OUTCOME_RETRIEVED, {}, "f")};
  got = fetch("ftp://h.example/f");
  EXPECT_EQ(got.status, OUTCOME_RETRIEVED);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].proxied);
  EXPECT_FALSE(got.new_location);
}

// ------------------------------------------------------------ URL lists

TEST_F(BackupTest, EmptyUrlListRetrievesNothing) {
  put("list", "\n   \r\n\t\n");
  int count = -1;
  EXPECT_EQ(retrieve_from_file(path("list").c_str(), false, &count), OUTCOME_RETRIEVED);
  EXPECT_EQ(count, 0);
}

TEST_F(BackupTest, MissingUrlListIsALocalFileFailure) {
  int count = -1;
  EXPECT_EQ(retrieve_from_file(path("absent").c_str(), false, &count), OUTCOME_LOCAL_FILE_BAD);
  EXPECT_EQ(count, 0);
  put("empty", "");
  EXPECT_EQ(retrieve_from_file(path("empty").c_str(), false, &count), OUTCOME_RETRIEVED);
  EXPECT_EQ(count, 0);
}

TEST_F(BackupTest, QuotaStopsTheListBeforeTheNextEntry) {
  put("list", "http://h.example/a\nhttp://h.example/b\n");
  opt.quota = 10;
  int64_t saved = total_downloaded_bytes;
  total_downloaded_bytes = 11;
  int count = -1;
  EXPECT_EQ(retrieve_from_file(path("list").c_str(), false, &count), OUTCOME_QUOTA_EXCEEDED);
  EXPECT_EQ(count, 0);
  total_downloaded_bytes = saved;
}

TEST_F(RetrTest, InputFileUrlIsTrueOnce) {
  EXPECT_FALSE(input_file_url(nullptr));
  EXPECT_FALSE(input_file_url("list.txt"));
  EXPECT_TRUE(input_file_url("http://h.example/list"));
  EXPECT_FALSE(input_file_url("http://h.example/list"));
}

TEST_F(RetrTest, LocalFileFollowsTheOutputDocument) {
  std::optional<std::string> place;
  set_local_file(&place, "default");
  EXPECT_EQ(place, "default");
  place.reset();
  opt.outputdocument = "-";
  output_stream_regular = false;
  set_local_file(&place, "default");
  EXPECT_FALSE(place);
  // Standard output redirected to a regular file is still not a file
  // named "-".
  output_stream_regular = true;
  set_local_file(&place, "default");
  EXPECT_FALSE(place);
  opt.outputdocument = "out.html";
  set_local_file(&place, "default");
  EXPECT_EQ(place, "out.html");
  output_stream_regular = false;
}

}  // namespace
