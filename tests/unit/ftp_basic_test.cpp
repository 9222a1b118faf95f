// The FTP control connection against a scripted server on a loopback
// connection: replies, commands, login, passive and active mode.

#include "ftp-basic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "connect.h"
#include "init.h"
#include "utils.h"

namespace {

ip_address address_of(const char *text) {
  ip_address ip;
  ip.family = std::string_view(text).find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  EXPECT_EQ(inet_pton(ip.family, text, ip.address.data()), 1);
  return ip;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// A server on a loopback TCP connection.  Its script runs in a thread on
/// the server end (blocking); afterwards the thread collects everything the
/// client sends until the client closes.
class scripted_peer {
 public:
  using script = std::function<void(int fd)>;

  /// Sends `replies` at once and then ends the stream.
  explicit scripted_peer(std::string replies, const char *host = "127.0.0.1")
      : scripted_peer(
            [replies](int fd) {
              send_all(fd, replies);
              shutdown(fd, SHUT_WR);
            },
            host) {}

  scripted_peer(script talk, const char *host) {
    const ip_address ip = address_of(host);
    int port = 0;
    const int listener = bind_local(ip, &port);
    if (listener < 0) return;
    client_ = connect_to_ip(ip, port, nullptr);
    server_ = accept_connection(listener);
    fd_close(listener);
    if (client_ < 0 || server_ < 0) return;
    fcntl(server_, F_SETFL, fcntl(server_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this, talk] {
      talk(server_);
      char buf[4096];
      ssize_t n;
      while ((n = recv(server_, buf, sizeof buf, 0)) > 0) received_.append(buf, static_cast<size_t>(n));
    });
  }
  ~scripted_peer() {
    if (client_ >= 0) fd_close(client_);
    if (thread_.joinable()) thread_.join();
    if (server_ >= 0) close(server_);
  }
  scripted_peer(const scripted_peer &) = delete;
  scripted_peer &operator=(const scripted_peer &) = delete;

  bool ok() const { return client_ >= 0 && server_ >= 0; }
  int fd() const { return client_; }
  /// Closes the client end; everything the client sent.
  std::string sent() {
    fd_close(client_);
    client_ = -1;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int client_ = -1, server_ = -1;
  std::thread thread_;
  std::string received_;
};

/// What a call did against a peer: its outcome and everything it sent.
struct dialogue {
  retrieval_status status;
  std::string sent;
};

/// Runs `call` on the client end of a peer that sends `replies` and then
/// ends the stream.
dialogue talk(std::string replies, const std::function<retrieval_status(int fd)> &call,
              const char *host = "127.0.0.1") {
  scripted_peer peer(std::move(replies), host);
  if (!peer.ok()) {
    ADD_FAILURE() << "no loopback connection to " << host;
    return {OUTCOME_FTP_SYSTEM_ERROR, ""};
  }
  const retrieval_status status = call(peer.fd());
  return {status, peer.sent()};
}

bool ipv6_loopback_available() {
  int port = 0;
  const int fd = bind_local(address_of("::1"), &port);
  if (fd < 0) return false;
  fd_close(fd);
  return true;
}

class FtpBasic : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.readtimeout = 5;
    opt.verbose = 1;
    opt.quiet = false;
  }
  void TearDown() override { opt = saved_; }

 private:
  options saved_;
};

// ---------------------------------------------------------------- replies

TEST_F(FtpBasic, ReadsReplies) {
  struct row {
    const char *bytes;
    retrieval_status status;
    const char *line;
  };
  const row rows[] = {
      {"220 ready\r\n", OUTCOME_FTP_OK, "220 ready"},
      {"220-Welcome\r\n220-more\r\n220 ready\r\n", OUTCOME_FTP_OK, "220 ready"},
      // A continuation line that looks final ends the reply early.
      {"220-Welcome\r\n123 stop\r\n220 ready\r\n", OUTCOME_FTP_OK, "123 stop"},
      {"230-a\n230 bare LF\n", OUTCOME_FTP_OK, "230 bare LF"},
      {"200 no line end", OUTCOME_FTP_OK, "200 no line end"},
      {"220 two CRs\r\r\n", OUTCOME_FTP_OK, "220 two CRs\r"},
      {"", OUTCOME_FTP_BAD_RESPONSE, ""},
      {"220-never finished\r\n", OUTCOME_FTP_BAD_RESPONSE, ""},
      {"220\r\n", OUTCOME_FTP_BAD_RESPONSE, ""},
      {"22x ok\r\n", OUTCOME_FTP_BAD_RESPONSE, ""},
      {"2200ok\r\n", OUTCOME_FTP_BAD_RESPONSE, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.bytes);
    std::string line;
    EXPECT_EQ(talk(r.bytes, [&](int fd) { return ftp_response(fd, &line); }).status, r.status);
    if (r.status == OUTCOME_FTP_OK) {
      EXPECT_EQ(line, r.line);
    }
  }
}

TEST_F(FtpBasic, OverlongLineIsRefused) {
  std::string line;
  EXPECT_EQ(talk("220 " + std::string(5000, 'x') + "\r\n", [&](int fd) { return ftp_response(fd, &line); }).status,
            OUTCOME_FTP_BAD_RESPONSE);
}

TEST_F(FtpBasic, EndlessReplyIsCutOff) {
  // Continuation lines for ever: the reader gives up after the reply limit
  // instead of reading until the server stops.
  scripted_peer peer(
      [](int fd) {
        const std::string line = "220-" + std::string(200, 'y') + "\r\n";
        while (send_all(fd, line)) {
        }
      },
      "127.0.0.1");
  ASSERT_TRUE(peer.ok());
  std::string line;
  errno = 0;
  EXPECT_EQ(ftp_response(peer.fd(), &line), OUTCOME_FTP_BAD_RESPONSE);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(FtpBasic, SilentServerTimesOut) {
  opt.readtimeout = 0.2;
  scripted_peer peer([](int fd) { send_all(fd, "220-hello\r\n"); }, "127.0.0.1");
  ASSERT_TRUE(peer.ok());
  std::string line;
  EXPECT_EQ(ftp_response(peer.fd(), &line), OUTCOME_FTP_BAD_RESPONSE);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(FtpBasic, EchoEscapesRepliesAndHidesPasswords) {
  captured_log log;
  opt.serverresponse = true;
  opt.debug = true;
  log_set_levels({.debug = true});
  const dialogue d =
      talk("220 hi \033[2J\r\n331 pw\r\n230 in\r\n", [](int fd) { return ftp_login(fd, "joe", "sec\nret"); });
  EXPECT_EQ(d.status, OUTCOME_FTP_OK);
  EXPECT_EQ(d.sent, "USER joe\r\nPASS sec ret\r\n");
  const std::string text = log.text();
  EXPECT_NE(text.find("220 hi \\033[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--> USER joe\r\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--> PASS Turtle Power!\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Detected newlines in PASS"), std::string::npos) << text;
  EXPECT_EQ(text.find("sec"), std::string::npos) << text;
  EXPECT_EQ(text.find("ret"), std::string::npos) << text;
}

// ---------------------------------------------------------------- login

TEST_F(FtpBasic, Login) {
  struct row {
    const char *replies;
    const char *pass;
    retrieval_status status;
    const char *sent;
  };
  const row rows[] = {
      {"220 hi\r\n331 pw\r\n230 in\r\n", "pw", OUTCOME_FTP_OK, "USER u\r\nPASS pw\r\n"},
      {"220-multi\r\n220 hi\r\n230 no password needed\r\n", "pw", OUTCOME_FTP_OK, "USER u\r\n"},
      {"421 busy\r\n", "pw", OUTCOME_FTP_SERVER_ERROR, ""},
      {"220 hi\r\n530 go away\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 pw\r\n530 wrong\r\n", "pw", OUTCOME_FTP_LOGIN_INCORRECT, "USER u\r\nPASS pw\r\n"},
      {"220 hi\r\n", "pw", OUTCOME_FTP_BAD_RESPONSE, "USER u\r\n"},
      // One-time-password challenges: sequence, seed (case folded), rest ignored.
      {"220 hi\r\n331 S/Key 99 TeSt ext\r\n230 in\r\n", "This is a test.", OUTCOME_FTP_OK,
       "USER u\r\nPASS BAIL TUFT BITS GANG CHEF THY\r\n"},
      {"220 hi\r\n331 opiekey 0 correct\r\n230 in\r\n", "OTP's are good", OUTCOME_FTP_OK,
       "USER u\r\nPASS ULAN NEW ARMY FUSE SUIT EYED\r\n"},
      {"220 hi\r\n331 s/key 99x seed\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 s/key 99\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 s/key  seed\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      // The sequence number is capped: a server cannot make the client hash for minutes.
      {"220 hi\r\n331 s/key 9999 seed\r\n230 in\r\n", "pw", OUTCOME_FTP_OK,
       "USER u\r\nPASS VEND LUST SKAT OLDY CANT TIE\r\n"},
      {"220 hi\r\n331 s/key 10000 seed\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 s/key 2147483647 seed\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 s/key 99999999999 seed\r\n", "pw", OUTCOME_FTP_LOGIN_REFUSED, "USER u\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.replies);
    const dialogue d = talk(r.replies, [&](int fd) { return ftp_login(fd, "u", r.pass); });
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(d.sent, r.sent);
  }
}

// ---------------------------------------------------------------- commands

TEST_F(FtpBasic, CommandOutcomes) {
  using call = std::function<retrieval_status(int)>;
  struct row {
    const char *reply;
    call run;
    retrieval_status status;
    const char *sent;
  };
  const call type_i = [](int fd) { return ftp_type(fd, 'I'); };
  const call cwd = [](int fd) { return ftp_cwd(fd, "/pub/x"); };
  const call rest = [](int fd) { return ftp_rest(fd, 100); };
  const call retr = [](int fd) { return ftp_retr(fd, "f.txt"); };
  const row rows[] = {
      {"200 ok\r\n", type_i, OUTCOME_FTP_OK, "TYPE I\r\n"},
      {"504 no\r\n", type_i, OUTCOME_FTP_TYPE_REFUSED, "TYPE I\r\n"},
      {"250 ok\r\n", cwd, OUTCOME_FTP_OK, "CWD /pub/x\r\n"},
      {"550 no\r\n", cwd, OUTCOME_FTP_NO_SUCH_FILE, "CWD /pub/x\r\n"},
      {"421 bye\r\n", cwd, OUTCOME_FTP_BAD_RESPONSE, "CWD /pub/x\r\n"},
      {"350 ok\r\n", rest, OUTCOME_FTP_OK, "REST 100\r\n"},
      {"502 no\r\n", rest, OUTCOME_FTP_REST_REFUSED, "REST 100\r\n"},
      {"150 here\r\n", retr, OUTCOME_FTP_OK, "RETR f.txt\r\n"},
      {"550 none\r\n", retr, OUTCOME_FTP_NO_SUCH_FILE, "RETR f.txt\r\n"},
      {"226 odd\r\n", retr, OUTCOME_FTP_BAD_RESPONSE, "RETR f.txt\r\n"},
      {"", retr, OUTCOME_FTP_BAD_RESPONSE, "RETR f.txt\r\n"},
      // A name with line breaks cannot add a command.
      {"550 none\r\n", [](int fd) { return ftp_retr(fd, "a\r\nDELE b"); }, OUTCOME_FTP_NO_SUCH_FILE,
       "RETR a  DELE b\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.sent) + r.reply);
    const dialogue d = talk(r.reply, r.run);
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(d.sent, r.sent);
  }
}

TEST_F(FtpBasic, RetrHandsBackTheReply) {
  std::string reply;
  EXPECT_EQ(talk("150 Opening BINARY mode data connection for f (1234 bytes).\r\n",
                 [&](int fd) { return ftp_retr(fd, "f", &reply); })
                .status,
            OUTCOME_FTP_OK);
  EXPECT_EQ(ftp_expected_bytes(reply), 1234);
}

TEST_F(FtpBasic, Size) {
  struct row {
    const char *reply;
    retrieval_status status;
    int64_t size;
  };
  const row rows[] = {
      {"213 1234\r\n", OUTCOME_FTP_OK, 1234},
      {"550 unknown\r\n", OUTCOME_FTP_OK, 0},
      {"213 99999999999999999999\r\n", OUTCOME_FTP_OK, 0},
      {"213 -5\r\n", OUTCOME_FTP_OK, 0},
      {"213 many\r\n", OUTCOME_FTP_OK, 0},
      {"", OUTCOME_FTP_BAD_RESPONSE, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    int64_t size = -7;
    const dialogue d = talk(r.reply, [&](int fd) { return ftp_size(fd, "f.bin", &size); });
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(d.sent, "SIZE f.bin\r\n");
  }
}

TEST_F(FtpBasic, Syst) {
  struct row {
    const char *reply;
    retrieval_status status;
    ftp_system_type system;
    ftp_unix_flavour flavour;
  };
  const row rows[] = {
      {"215 UNIX Type: L8\r\n", OUTCOME_FTP_OK, SYS_UNIX, UNIX_L8},
      {"215 unix type: l8 Version: BSD-199506\r\n", OUTCOME_FTP_OK, SYS_UNIX, UNIX_L8},
      {"215 UNIX MultiNet Unix Emulation V5.3(93)\r\n", OUTCOME_FTP_OK, SYS_UNIX, UNIX_MULTINET},
      {"215 UNIX Type: A N\r\n", OUTCOME_FTP_OK, SYS_UNIX, UNIX_OTHER},
      {"215 Windows_NT\r\n", OUTCOME_FTP_OK, SYS_WINNT, UNIX_OTHER},
      {"215 WINDOWS2000 version 5\r\n", OUTCOME_FTP_OK, SYS_WINNT, UNIX_OTHER},
      {"215 VMS\r\n", OUTCOME_FTP_OK, SYS_VMS, UNIX_OTHER},
      {"215 MACOS Peter's Server\r\n", OUTCOME_FTP_OK, SYS_MACOS, UNIX_OTHER},
      {"215 OS/400 is the remote operating system.\r\n", OUTCOME_FTP_OK, SYS_OS400, UNIX_OTHER},
      {"215 \r\n", OUTCOME_FTP_OK, SYS_OTHER, UNIX_OTHER},
      {"215 Plan9\r\n", OUTCOME_FTP_OK, SYS_OTHER, UNIX_OTHER},
      {"500 what\r\n", OUTCOME_FTP_SERVER_ERROR, SYS_OTHER, UNIX_OTHER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    ftp_system_type system = SYS_OTHER;
    ftp_unix_flavour flavour = UNIX_OTHER;
    EXPECT_EQ(talk(r.reply, [&](int fd) { return ftp_syst(fd, &system, &flavour); }).status, r.status);
    if (r.status == OUTCOME_FTP_OK) {
      EXPECT_EQ(system, r.system);
      EXPECT_EQ(flavour, r.flavour);
    }
  }
}

TEST_F(FtpBasic, Pwd) {
  struct row {
    const char *reply;
    retrieval_status status;
    const char *dir;
  };
  const row rows[] = {
      {"257 \"/pub\" is current directory\r\n", OUTCOME_FTP_OK, "/pub"},
      {"257 \"\" empty\r\n", OUTCOME_FTP_OK, ""},
      {"257 /pub is current directory\r\n", OUTCOME_FTP_SERVER_ERROR, "old"},
      {"257 \"/unterminated\r\n", OUTCOME_FTP_SERVER_ERROR, "old"},
      {"550 no\r\n", OUTCOME_FTP_SERVER_ERROR, "old"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    std::string dir = "old";
    EXPECT_EQ(talk(r.reply, [&](int fd) { return ftp_pwd(fd, &dir); }).status, r.status);
    EXPECT_EQ(dir, r.dir);
  }
}

TEST_F(FtpBasic, ListCandidates) {
  struct row {
    const char *replies;
    std::optional<std::string_view> file;
    bool avoid_list_a, avoid_list;
    retrieval_status status;
    bool list_a_used;
    const char *sent;
  };
  const row rows[] = {
      {"150 ok\r\n", std::nullopt, false, false, OUTCOME_FTP_OK, true, "LIST -a\r\n"},
      {"500 -a?\r\n150 ok\r\n", std::nullopt, false, false, OUTCOME_FTP_OK, false, "LIST -a\r\nLIST\r\n"},
      {"150 ok\r\n", std::nullopt, true, false, OUTCOME_FTP_OK, false, "LIST\r\n"},
      {"550 no\r\n", std::nullopt, false, true, OUTCOME_FTP_NO_SUCH_FILE, false, "LIST -a\r\n"},
      {"550 no\r\n425 no data\r\n", std::nullopt, false, false, OUTCOME_FTP_BAD_RESPONSE, false,
       "LIST -a\r\nLIST\r\n"},
      {"150 ok\r\n", "sub dir", false, false, OUTCOME_FTP_OK, true, "LIST -a sub dir\r\n"},
      {"150 ok\r\n", "sub", true, false, OUTCOME_FTP_OK, false, "LIST sub\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.sent);
    bool used = !r.list_a_used;
    const dialogue d =
        talk(r.replies, [&](int fd) { return ftp_list(fd, r.file, r.avoid_list_a, r.avoid_list, &used); });
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(used, r.list_a_used);
    EXPECT_EQ(d.sent, r.sent);
  }
}

// ---------------------------------------------------------------- passive-mode replies

TEST(FtpAddressReplies, Pasv) {
  struct row {
    const char *reply;
    bool ok;
    const char *addr;
    int port;
  };
  const row rows[] = {
      {"227 Entering Passive Mode (10,0,0,1,4,1)", true, "10.0.0.1", 1025},
      {"227 Entering Passive Mode (10,0,0,1,4,1", true, "10.0.0.1", 1025},
      {"227 =192,168,1,2,255,255 then text", true, "192.168.1.2", 65535},
      {"227 Entering Passive Mode (10,0,0,1,4)", false, "", 0},
      {"227 Entering Passive Mode (10,0,0,1,4,)", false, "", 0},
      {"227 Entering Passive Mode (10,0,0,256,4,1)", false, "", 0},
      {"227 Entering Passive Mode (10,0,0,1,4,99999999999999999999)", false, "", 0},
      {"227 Entering Passive Mode (10,0,0,1,0,0)", false, "", 0},
      {"227 Entering Passive Mode (10, 0,0,1,4,1)", false, "", 0},
      {"227 Entering Passive Mode", false, "", 0},
      {"227", false, "", 0},
      {"", false, "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    ip_address addr;
    int port = -1;
    ASSERT_EQ(ftp_parse_pasv_reply(r.reply, &addr, &port), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(addr.family, AF_INET);
    EXPECT_EQ(addr.address, address_of(r.addr).address);
    EXPECT_EQ(port, r.port);
  }
}

TEST(FtpAddressReplies, Epsv) {
  struct row {
    const char *reply;
    bool ok;
    int port;
  };
  const row rows[] = {
      {"229 Entering Extended Passive Mode (|||990|)", true, 990},
      {"229 Entering Extended Passive Mode (!!!990!)", true, 990},
      {"229 (|||65535|) trailing", true, 65535},
      {"229 (|||00001|)", true, 1},
      {"229 (|||123456|)", false, 0},
      {"229 (|||65536|)", false, 0},
      {"229 (|||0|)", false, 0},
      {"229 (|||)", false, 0},
      {"229 (   990 )", false, 0},
      {"229 (|!|990|)", false, 0},
      {"229 (|||990!)", false, 0},
      {"229 (|||990|", false, 0},
      {"229 (\x7f\x7f\x7f" "990\x7f)", false, 0},
      {"229 (|||990", false, 0},
      {"229 no parenthesis |||990|", false, 0},
      {"229 (", false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    int port = -1;
    ASSERT_EQ(ftp_parse_epsv_reply(r.reply, &port), r.ok);
    if (r.ok) {
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(FtpAddressReplies, Lpsv) {
  struct row {
    const char *reply;
    bool ok;
    const char *addr;
    int port;
  };
  const row rows[] = {
      {"228 Entering Long Passive Mode (4,4,10,0,0,1,2,4,1)", true, "10.0.0.1", 1025},
      {"228 (6,16,32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,1,2,7,208)", true, "2001:db8::1", 2000},
      {"228 (4,4,10,0,0,1,2,4,1,extra)", true, "10.0.0.1", 1025},
      {"228 (5,4,10,0,0,1,2,4,1)", false, "", 0},
      {"228 (4,16,10,0,0,1,2,4,1)", false, "", 0},
      {"228 (6,4,10,0,0,1,2,4,1)", false, "", 0},
      {"228 (4,4,10,0,0,1,3,4,1)", false, "", 0},
      {"228 (4,4,10,0,0,1,2,4)", false, "", 0},
      {"228 (4,4,10,0,0,300,2,4,1)", false, "", 0},
      {"228 (4,4,10,0,0,1,2,0,0)", false, "", 0},
      {"228 (4,4,10,0,0)", false, "", 0},
      {"228 (4,99999999999999999999,10,0,0,1,2,4,1)", false, "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reply);
    ip_address addr;
    int port = -1;
    ASSERT_EQ(ftp_parse_lpsv_reply(r.reply, &addr, &port), r.ok);
    if (!r.ok) continue;
    const ip_address want = address_of(r.addr);
    EXPECT_EQ(addr.family, want.family);
    EXPECT_EQ(addr.address, want.address);
    EXPECT_EQ(port, r.port);
  }
}

TEST(FtpAddressReplies, ActiveModeArguments) {
  EXPECT_EQ(ip_address_to_port_repr(address_of("10.1.2.3"), 1025), "10,1,2,3,4,1");
  EXPECT_EQ(ip_address_to_lprt_repr(address_of("10.1.2.3"), 1025), "4,4,10,1,2,3,2,4,1");
  EXPECT_EQ(ip_address_to_lprt_repr(address_of("2001:db8::1"), 2000),
            "6,16,32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,1,2,7,208");
  EXPECT_EQ(ip_address_to_eprt_repr(address_of("10.1.2.3"), 1025), "|1|10.1.2.3|1025|");
  EXPECT_EQ(ip_address_to_eprt_repr(address_of("2001:db8::1"), 2000), "|2|2001:db8::1|2000|");
}

TEST(FtpReplyTexts, TransferTypeAndAnnouncedSize) {
  EXPECT_EQ(ftp_process_type(std::nullopt), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=a")), 'A');
  EXPECT_EQ(ftp_process_type(std::string("TYPE=i")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("mode=a")), 'I');

  EXPECT_EQ(ftp_expected_bytes("150 Opening BINARY mode data connection for x (1234 bytes)."), 1234);
  EXPECT_EQ(ftp_expected_bytes("150 Opening (mode) for x (77 BYTES)"), 77);
  EXPECT_EQ(ftp_expected_bytes("150 Opening data connection (12 parts)"), 0);
  EXPECT_EQ(ftp_expected_bytes("150 (99999999999999999999 bytes)"), 0);
  EXPECT_EQ(ftp_expected_bytes("150 ("), 0);
  EXPECT_EQ(ftp_expected_bytes("226 done"), 0);
}

// ---------------------------------------------------------------- data connections

TEST_F(FtpBasic, PassiveModeUsesTheControlPeer) {
  struct row {
    const char *host;
    const char *replies;
    retrieval_status status;
    int port;
    const char *sent;
  };
  const row rows[] = {
      // The announced address is checked but never becomes the target.
      {"127.0.0.1", "227 Entering Passive Mode (10,9,8,7,4,1)\r\n", OUTCOME_FTP_OK, 1025, "PASV\r\n"},
      {"127.0.0.1", "502 no\r\n", OUTCOME_FTP_PASV_REFUSED, 0, "PASV\r\n"},
      {"127.0.0.1", "227 Entering Passive Mode (10,9,8,7,4)\r\n", OUTCOME_FTP_BAD_PASV_REPLY, 0, "PASV\r\n"},
      {"::1", "229 Extended (|||2000|)\r\n", OUTCOME_FTP_OK, 2000, "EPSV 2\r\n"},
      {"::1", "500 no EPSV\r\n228 Long (4,4,10,9,8,7,2,7,209)\r\n", OUTCOME_FTP_OK, 2001, "EPSV 2\r\nLPSV\r\n"},
      {"::1", "229 Extended (|||0|)\r\n", OUTCOME_FTP_BAD_PASV_REPLY, 0, "EPSV 2\r\n"},
  };
  const bool have_v6 = ipv6_loopback_available();
  for (const row &r : rows) {
    SCOPED_TRACE(r.replies);
    if (std::string_view(r.host) == "::1" && !have_v6) continue;
    ip_address addr;
    int port = 0;
    const dialogue d = talk(r.replies, [&](int fd) { return ftp_do_pasv(fd, &addr, &port); }, r.host);
    EXPECT_EQ(d.status, r.status);
    const ip_address want = address_of(r.host);
    EXPECT_EQ(addr.family, want.family);
    EXPECT_EQ(addr.address, want.address);
    if (r.status == OUTCOME_FTP_OK) {
      EXPECT_EQ(port, r.port);
    }
    EXPECT_EQ(d.sent, r.sent);
  }
}

int local_port(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

TEST_F(FtpBasic, ActiveModeAnnouncesTheListeningSocket) {
  struct row {
    const char *host;
    const char *replies;
    retrieval_status status;
    /// The last command sent for the listening socket's port.
    std::function<std::string(int port)> last_command;
  };
  const row rows[] = {
      {"127.0.0.1", "200 ok\r\n", OUTCOME_FTP_OK,
       [](int port) { return aprintf("PORT 127,0,0,1,%d,%d\r\n", port >> 8, port & 0xff); }},
      {"127.0.0.1", "500 no\r\n", OUTCOME_FTP_PORT_REFUSED, nullptr},
      {"::1", "200 ok\r\n", OUTCOME_FTP_OK, [](int port) { return aprintf("EPRT |2|::1|%d|\r\n", port); }},
      {"::1", "500 no\r\n200 ok\r\n", OUTCOME_FTP_OK,
       [](int port) {
         return aprintf("LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,%d,%d\r\n", port >> 8, port & 0xff);
       }},
      {"::1", "500 no\r\n500 no\r\n", OUTCOME_FTP_PORT_REFUSED, nullptr},
  };
  const bool have_v6 = ipv6_loopback_available();
  for (const row &r : rows) {
    SCOPED_TRACE(r.replies);
    if (std::string_view(r.host) == "::1" && !have_v6) continue;
    int sock = -2;
    const dialogue d = talk(r.replies, [&](int fd) { return ftp_do_port(fd, &sock); }, r.host);
    EXPECT_EQ(d.status, r.status);
    if (r.status != OUTCOME_FTP_OK) {
      EXPECT_EQ(sock, -1);
      continue;
    }
    ASSERT_GE(sock, 0);
    const int port = local_port(sock);
    fd_close(sock);
    const std::string &sent = d.sent;
    const std::string want = r.last_command(port);
    ASSERT_GE(sent.size(), want.size());
    EXPECT_EQ(sent.substr(sent.size() - want.size()), want);
  }
}

}  // namespace
