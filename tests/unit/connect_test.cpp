// Sockets and transports against real loopback connections.

#include "connect.h"
#include "host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "init.h"
#include "log.h"
#include "main.h"

namespace {

// Builds an IPv4 address by having inet_pton write the four network-order bytes into the record.
// Text that does not parse fails the running test, but the record is still returned.
ip_address loopback(const char *text = "127.0.0.1") {
  ip_address ip;
  ip.family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, text, ip.address.data()), 1);
  return ip;
}

/// A port nobody listens on: bound once, then closed.
int closed_port() {
  // Port 0 asks the system for a free port, and bind_local stores the number it got here.
  int port = 0;
  int fd = bind_local(loopback(), &port);
  EXPECT_GE(fd, 0);
  fd_close(fd);
  return port;
}

// The buffer has room for the longest IPv6 text. An address inet_ntop rejects becomes "?", so a
// comparison fails instead of a string being built from null.
std::string ip_text(const ip_address &ip) {
  char buf[64];
  return inet_ntop(ip.family, ip.address.data(), buf, sizeof buf) ? buf : "?";
}

// Gives each test a loopback listener on a system-chosen port, a captured log and a private copy
// of the settings. Descriptors passed to track() are closed in TearDown, also when an ASSERT ends
// the test early.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    // log_ was constructed before this call, so the levels it restores at the end are those from
    // before the fixture.
    log_set_levels({.verbose = 1});
    exec_name = "trov";

    listen_fd_ = bind_local(loopback(), &port_);
    ASSERT_GE(listen_fd_, 0);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    for (int fd : open_) fd_close(fd);
    // A test that closes the listener itself sets listen_fd_ to -1; fd_close ignores that value.
    fd_close(listen_fd_);
    opt = saved_;
  }

  std::string log_text() { return log_.text(); }

  // Hands the descriptor straight back, so it can wrap a call that may fail. Negative results pass
  // through unrecorded for the caller to check.
  int track(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  /// A connected pair: our client end and the accepted server end.
  std::pair<int, int> connect_pair() {
    // Connecting before accepting works in one thread because the kernel completes the handshake
    // while the connection waits in the listener's queue.
    int client = track(connect_to_ip(loopback(), port_, nullptr));
    EXPECT_GE(client, 0) << strerror(errno);
    int server = track(accept_connection(listen_fd_));
    EXPECT_GE(server, 0) << strerror(errno);
    return {client, server};
  }

  // Call this after closing a tracked descriptor by hand. Otherwise TearDown would close the
  // number a second time, when it may already belong to another socket.
  void forget(int fd) { std::erase(open_, fd); }

  options saved_;
  captured_log log_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> open_;
};

TEST_F(ConnectTest, ExchangesDataAndReportsBothEnds) {
  auto [client, server] = connect_pair();

  ip_address local, peer;
  ASSERT_TRUE(socket_ip_address(client, &local, SOCKET_SIDE_LOCAL));
  ASSERT_TRUE(socket_ip_address(server, &peer, SOCKET_SIDE_PEER));
  EXPECT_EQ(ip_text(local), "127.0.0.1");
  EXPECT_EQ(ip_text(peer), "127.0.0.1");
  EXPECT_EQ(socket_family(client, SOCKET_SIDE_PEER), AF_INET);
  EXPECT_EQ(socket_family(-1, SOCKET_SIDE_LOCAL), -1);

  // True here means connected with nothing to read. Unread bytes make it false below, and so does
  // the end of the stream after the peer closes.
  EXPECT_TRUE(test_socket_open(client));
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  // The -1 in the length leaves out the literal's terminating NUL, so 18 bytes are sent. The -1 as
  // the last argument selects the default time-out.
  ASSERT_EQ(fd_write(server, request, sizeof request - 1, -1), static_cast<ssize_t>(sizeof request - 1));
  // Waits until the bytes have arrived; without this the next check could run too early and still
  // see an idle socket.
  ASSERT_EQ(select_fd(client, 10, READY_READ), 1);
  EXPECT_FALSE(test_socket_open(client));

  char buf[64];
  // Peeking leaves the bytes queued, so the read that follows must return all 18, "GET" included.
  ASSERT_EQ(fd_peek(client, buf, 3, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "GET");
  ssize_t n = fd_read(client, buf, sizeof buf, 10);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof request - 1));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), request);

  fd_close(server);
  forget(server);
  EXPECT_EQ(fd_read(client, buf, sizeof buf, 10), 0);
  EXPECT_FALSE(test_socket_open(client));
}

TEST_F(ConnectTest, RefusedConnectionIsReportedWithTheSystemText) {
  int port = closed_port();
  errno = 0;
  EXPECT_EQ(connect_to_ip(loopback(), port, "127.0.0.1"), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_ip(loopback(), port, "localhost"), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_ip(loopback(), port, nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  std::string p = std::to_string(port);
  // Three attempts give two lines, because a null name logs nothing. A name equal to the address
  // is shown once. Otherwise the decoded name comes first and the original follows in parentheses,
  // and "localhost" decodes to itself.
  EXPECT_EQ(log_text(), "Connecting to 127.0.0.1:" + p + "... failed: Connection refused.\n" +
                            "Connecting to localhost (localhost)|127.0.0.1|:" + p +
                            "... failed: Connection refused.\n");
  EXPECT_FALSE(retryable_socket_connect_error(ECONNREFUSED));
}

TEST_F(ConnectTest, SuccessfulConnectionMessages) {
  // With this off the host name is logged as given, without the decoded form and parentheses.
  opt.iri = false;
  int fd = track(connect_to_ip(loopback(), port_, "example.test"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log_text(), "Connecting to example.test|127.0.0.1|:" + std::to_string(port_) + "... connected.\n");
}

TEST_F(ConnectTest, InternationalNamesAreShownDecodedInTheLocaleCharset) {
  // The literals are split after the escape because "c" is a hex digit: "\xBC" directly followed
  // by "cher" would be read as one longer escape.
  const struct {
    const char *locale, *shown;
  } cases[] = {
      {"C.UTF-8", "b\xC3\xBC" "cher.example (xn--bcher-kva.example)"},
      {"de_DE.ISO-8859-1", "b\xFC" "cher.example (xn--bcher-kva.example)"},
  };
  std::string expected;
  for (const auto &c : cases) {
    ASSERT_TRUE(std::setlocale(LC_ALL, c.locale)) << c.locale << ": run tools/deps.sh test";
    ASSERT_GE(track(connect_to_ip(loopback(), port_, "xn--bcher-kva.example")), 0);
    expected += std::string("Connecting to ") + c.shown + "|127.0.0.1|:" + std::to_string(port_) + "... connected.\n";
  }
  // The locale belongs to the whole process, so it must not stay changed for the tests that
  // follow.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(log_text(), expected);
}

TEST_F(ConnectTest, ConnectToHostResolvesAndConnects) {
  int fd = track(connect_to_host("127.0.0.1", port_));
  ASSERT_GE(fd, 0);
  int server = track(accept_connection(listen_fd_));
  EXPECT_GE(server, 0);

  EXPECT_EQ(connect_to_host("127.0.0.1", closed_port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(ConnectTest, UnresolvableHostGivesTheUnresolvedResult) {
  opt.dnstimeout = 10;  // bounds the test if the resolver is unreachable
  // Drops the progress lines, so the log holds just the error message. The .invalid domain is
  // reserved and never resolves.
  log_set_levels({.verbose = 0});
  EXPECT_EQ(connect_to_host("no-such-host.invalid", 80), CONNECT_HOST_UNRESOLVED);
  EXPECT_EQ(log_text(), "trov: unable to resolve host address 'no-such-host.invalid'\n");
}

TEST_F(ConnectTest, ReadAndPeekTimeOutWithEtimedout) {
  auto [client, server] = connect_pair();
  char buf[16];
  // Cleared before each call so that an ETIMEDOUT left by an earlier one cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(fd_read(client, buf, sizeof buf, 0.05), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  errno = 0;
  EXPECT_EQ(fd_peek(client, buf, sizeof buf, 0.05), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_STREQ(fd_errstr(client), "Connection timed out");

  // -1 stands for the readtimeout setting.
  opt.readtimeout = 0.05;
  errno = 0;
  EXPECT_EQ(fd_read(client, buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  (void)server;
}

// Data already there is taken without waiting; an empty descriptor that is
// blocking, or no socket at all, still waits only as long as the time-out.
TEST_F(ConnectTest, BlockingSocketsAndPipesReadAndTimeOut) {
  struct pair_kind {
    const char *name;
    bool socket;
  };
  for (pair_kind kind : {pair_kind{"blocking socket pair", true}, pair_kind{"pipe", false}}) {
    SCOPED_TRACE(kind.name);
    int fds[2];
    ASSERT_EQ(kind.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    // The order matters for the pipe, where fds[0] is the read end and fds[1] the write end; the
    // two ends of a socket pair are alike.
    const int reader = fds[0];
    const int writer = fds[1];
    char buf[16];
    ASSERT_EQ(write(writer, "abc", 3), 3);
    // Peeking is a socket operation, so the pipe goes through the reads alone.
    if (kind.socket) {
      ASSERT_EQ(fd_peek(reader, buf, sizeof buf, 5), 3);
    }
    // Asks for 16 bytes with 3 present: the call must return the 3 and not block for the rest.
    ASSERT_EQ(fd_read(reader, buf, sizeof buf, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    errno = 0;
    EXPECT_EQ(fd_read(reader, buf, sizeof buf, 0.05), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    if (kind.socket) {
      errno = 0;
      EXPECT_EQ(fd_peek(reader, buf, sizeof buf, 0.05), -1);
      EXPECT_EQ(errno, ETIMEDOUT);
    }
    // With the writer gone, the same empty descriptor reports the end of the stream, 0, instead of
    // a time-out.
    close(writer);
    EXPECT_EQ(fd_read(reader, buf, sizeof buf, 5), 0);
    close(reader);
  }
}

TEST_F(ConnectTest, WriteLargerThanTheSocketBufferArrivesWhole) {
  // What the buffer takes at once goes without waiting; the rest waits for
  // the reader.  Every byte must arrive once and in order.
  auto [client, server] = connect_pair();
  std::string block(8 << 20, '\0');
  // The i / 4096 term moves the pattern on by one in each 4096-byte block: byte 0 is 0 and byte
  // 4096 is 1. Lost, repeated or swapped blocks therefore show up, as the pattern repeats only
  // after 1 MiB.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  // The reader needs its own thread, since the write cannot finish until someone drains the
  // socket. Its read time-out ends the loop on a stall, so join() returns.
  std::thread reader([&, server = server] {
    char buf[65536];
    ssize_t n;
    while (received.size() < block.size() && (n = fd_read(server, buf, sizeof buf, 10)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(fd_write(client, block.data(), block.size(), 10), static_cast<ssize_t>(block.size()));
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 8 MiB of data.
  EXPECT_TRUE(received == block) << received.size() << " of " << block.size() << " bytes";
}

TEST_F(ConnectTest, WriteToClosedPeerFails) {
  auto [client, server] = connect_pair();
  EXPECT_EQ(fd_write(client, "", 0, -1), 0);
  fd_close(server);
  forget(server);

  // The first writes may still be accepted locally; the reset arrives soon.
  std::string block(65536, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 1000 && r >= 0; ++i) r = fd_write(client, block.data(), block.size(), 10);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
}

TEST_F(ConnectTest, AcceptTimesOutWithEtimedout) {
  opt.connecttimeout = 0.05;
  errno = 0;
  // The wait for a client is bounded by connecttimeout, not readtimeout.
  EXPECT_EQ(accept_connection(listen_fd_), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(select_fd(listen_fd_, 0.01, READY_READ), 0);
}

TEST_F(ConnectTest, BindAddressIsTheLocalEnd) {
  opt.bindaddress = "127.0.0.2";
  auto [client, server] = connect_pair();
  ip_address local;
  ASSERT_TRUE(socket_ip_address(client, &local, SOCKET_SIDE_LOCAL));
  EXPECT_EQ(ip_text(local), "127.0.0.2");
  (void)server;
}

TEST(RetryableConnectError, ByErrorAndSetting) {
  struct row {
    int err;
    bool plain;
    bool with_retryconnrefused;
  };
  // Three groups: errors that are not retried under either setting, errors retried only with
  // retryconnrefused, and errors retried under both. ECONNREFUSED, for example, gives false and
  // then true.
  const row rows[] = {
      {EINVAL, false, false},         {EAFNOSUPPORT, false, false}, {EPROTONOSUPPORT, false, false},
      {ECONNREFUSED, false, true},    {ENETUNREACH, false, true},   {EHOSTUNREACH, false, true},
      {ETIMEDOUT, true, true},        {ECONNRESET, true, true},
  };
  options saved = opt;
  for (const row &r : rows) {
    opt.retryconnrefused = false;
    EXPECT_EQ(retryable_socket_connect_error(r.err), r.plain) << strerror(r.err);
    opt.retryconnrefused = true;
    EXPECT_EQ(retryable_socket_connect_error(r.err), r.with_retryconnrefused) << strerror(r.err);
  }
  opt = saved;
}

// A transport that serves a fixed text and records what it is asked to do.
struct fake_state {
  int reads = 0, polls = 0, closes = 0;
  // What fake_poll returns: 1 for ready, 0 for a time-out.
  int poll_result = 1;
  std::string written;
};

// Serves the same nine bytes from the start on every call, cut to the buffer size.
ssize_t fake_read(int, char *buf, size_t size, void *ctx) {
  auto *st = static_cast<fake_state *>(ctx);
  ++st->reads;
  const std::string text = "decrypted";
  size_t n = std::min(size, text.size());
  std::memcpy(buf, text.data(), n);
  return static_cast<ssize_t>(n);
}

ssize_t fake_write(int, const char *buf, size_t size, void *ctx) {
  // Takes at most 4 bytes per call, so fd_write must loop.
  size_t n = std::min<size_t>(size, 4);
  static_cast<fake_state *>(ctx)->written.append(buf, n);
  return static_cast<ssize_t>(n);
}

int fake_poll(int, double, int, void *ctx) {
  auto *st = static_cast<fake_state *>(ctx);
  ++st->polls;
  return st->poll_result;
}

const char *fake_errstr(int, void *) { return "fake transport failure"; }

void fake_close(int fd, void *ctx) {
  ++static_cast<fake_state *>(ctx)->closes;
  ::close(fd);
}

// peek is left empty: it falls back to the plain socket.
const transport fake_transport = {fake_read, fake_write, fake_poll, nullptr, fake_errstr, fake_close};

TEST_F(ConnectTest, RegisteredTransportReceivesTheIo) {
  auto [client, server] = connect_pair();
  fake_state st;
  // The descriptor keeps a pointer to st, a local variable, so the client must be closed before
  // the test returns and not left to TearDown.
  fd_register_transport(client, &fake_transport, &st);
  EXPECT_EQ(fd_transport_context(client), &st);
  EXPECT_EQ(fd_transport_context(server), nullptr);

  char buf[32];
  ssize_t n = fd_read(client, buf, sizeof buf, 5);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(std::string(buf, 9), "decrypted");
  EXPECT_EQ(st.polls, 1);

  // With no limit the transport is not polled.
  EXPECT_EQ(fd_read(client, buf, sizeof buf, 0), 9);
  EXPECT_EQ(st.polls, 1);

  // fake_write takes 4, 4 and 2 bytes, and fd_write must report the sum.
  EXPECT_EQ(fd_write(client, "0123456789", 10, 5), 10);
  EXPECT_EQ(st.written, "0123456789");

  // The empty peek slot reads the socket itself.
  ASSERT_EQ(fd_write(server, "raw", 3, 5), 3);
  ASSERT_EQ(fd_peek(client, buf, sizeof buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "raw");

  // A poll time-out stops the read before the transport is asked.
  st.poll_result = 0;
  int reads = st.reads;
  errno = 0;
  EXPECT_EQ(fd_read(client, buf, sizeof buf, 5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(st.reads, reads);
  EXPECT_STREQ(fd_errstr(client), "fake transport failure");

  fd_close(client);
  forget(client);
  EXPECT_EQ(st.closes, 1);
  // Closing also drops the registration, so a later socket with the same number does not inherit
  // this transport.
  EXPECT_EQ(fd_transport_context(client), nullptr);
  fd_close(-1);
  EXPECT_EQ(st.closes, 1);
}


TEST_F(ConnectTest, ConnectTimesOutWithEtimedout) {
  // Nobody accepts and the backlog is 1: once the queue is full, further
  // handshakes get no answer and only the connect time-out ends the wait.
  opt.connecttimeout = 0.2;
  int result = 0;
  // Successful connections stay open through track() and keep their places in the queue; the first
  // failure ends the loop.
  for (int i = 0; i < 16 && result >= 0; ++i) {
    errno = 0;
    result = track(connect_to_ip(loopback(), port_, nullptr));
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(ConnectTest, CachedHostThatNeverWorkedStartsOverFromItsFirstAddress) {
  // Empties the host cache, since an entry from an earlier test would remove the "Resolving" line
  // expected below.
  host_cleanup();
  opt.dnscache = true;
  opt.iri = false;
  int port = closed_port();
  EXPECT_EQ(connect_to_host("localhost", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The failed address is tried again (the mark wrapped), without a new lookup.
  EXPECT_EQ(connect_to_host("localhost", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  std::string failed = "Connecting to localhost|127.0.0.1|:" + std::to_string(port) +
                       "... failed: Connection refused.\n";
  EXPECT_EQ(log_text(), "Resolving localhost... 127.0.0.1\n" + failed + failed);
  host_cleanup();
}

TEST_F(ConnectTest, CachedHostThatStopsWorkingIsResolvedAgain) {
  host_cleanup();
  opt.dnscache = true;
  opt.iri = false;
  // This success is what separates the case from the previous test: a cached host that has worked
  // before is looked up again when it fails.
  int fd = track(connect_to_host("localhost", port_));
  ASSERT_GE(fd, 0);
  fd_close(listen_fd_);
  listen_fd_ = -1;

  EXPECT_EQ(connect_to_host("localhost", port_), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  std::string connecting = "Connecting to localhost|127.0.0.1|:" + std::to_string(port_) + "... ";
  // The second call accounts for the last four pieces: the cached address is refused, the name is
  // resolved afresh, and the new address is refused too.
  EXPECT_EQ(log_text(), "Resolving localhost... 127.0.0.1\n" + connecting + "connected.\n" +
                            connecting + "failed: Connection refused.\n" +
                            "Resolving localhost... 127.0.0.1\n" + connecting +
                            "failed: Connection refused.\n");
  host_cleanup();
}


/// The receive buffer the system reports for a socket asked for `size`
/// bytes (0: left at the default).
int reported_rcvbuf(int fd, int size) {
  if (size > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return got;
}

TEST_F(ConnectTest, LowRateLimitShrinksTheReceiveBuffer) {
  struct row {
    int64_t limitrate;
    int requested;  // 0: the system default
  };
  // A limit of 100 is raised to a 512-byte buffer and 4000 is used as it is, while 8192 and 0 (no
  // limit) leave the default.
  const row rows[] = {{100, 512}, {4000, 4000}, {8192, 0}, {0, 0}};
  for (const row &r : rows) {
    opt.limitrate = r.limitrate;
    int fd = track(connect_to_ip(loopback(), port_, nullptr));
    ASSERT_GE(fd, 0);
    int reference = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(reference, 0);
    // The kernel may adjust the size it is asked for, so the result is compared with a second
    // socket given the same request, not with the number itself.
    EXPECT_EQ(reported_rcvbuf(fd, 0), reported_rcvbuf(reference, r.requested)) << r.limitrate;
    ::close(reference);
    // Takes the connection off the short queue so that the next row can connect.
    int server = track(accept_connection(listen_fd_));
    EXPECT_GE(server, 0);
  }
}


TEST_F(ConnectTest, Ipv6LiteralIsShownInBrackets) {
  ip_address v6;
  v6.family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::1", v6.address.data()), 1);
  int port = 0;
  int listener = track(bind_local(v6, &port));
  ASSERT_GE(listener, 0) << strerror(errno);
  int fd = track(connect_to_ip(v6, port, "::1"));
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(socket_family(fd, SOCKET_SIDE_LOCAL), AF_INET6);
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(log_text(), "Connecting to [::1]:" + std::to_string(port) + "... connected.\n");
}

}  // namespace
