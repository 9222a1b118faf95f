/*
 * Checks the HTTP client's handling of response heads, short bodies, header values and requests.
 * The parsing tests feed tables of text to one function and compare the results. The reading tests
 * use a socket_pair: the test plays the server on one end, and the code under test reads from
 * s.fd. Some of them then read on from the same socket to prove that nothing beyond the head or
 * body was consumed. Requests are checked as text, as the masked copy for the log, and as bytes
 * arriving at the peer.
 */
#include "http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "captured_log.h"
#include "connect.h"
#include "init.h"
#include "socket_pair.h"

namespace {

// A status of -1 marks a malformed line; its message is null because the reason is not checked
// then.
struct status_case {
  const char *head;
  int status;
  const char *message;
};

// The version may be missing, but the code needs three digits and the protocol name is
// case-sensitive. An empty head stands for an HTTP/0.9 answer and yields 200 with a made-up
// reason. The reason is trimmed and may be empty.
TEST(RespStatus, StatusLines) {
  const status_case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.0 301 Moved Permanently\n\n", 301, "Moved Permanently"},
      {"HTTP/1.1 404\r\n\r\n", 404, ""},
      {"HTTP 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.1   503   Busy  \r\n\r\n", 503, "Busy"},
      {"HTTP/1.1 20 OK\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 abc\r\n\r\n", -1, nullptr},
      {"http/1.1 200 OK\r\n\r\n", -1, nullptr},
      {"HTT\r\n\r\n", -1, nullptr},
      {"", 200, "No headers, assuming HTTP/0.9"},
      // A folded line right after the status line is not part of the reason.
      {"HTTP/1.1 200 OK\r\n Date: today\r\nA: b\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 200 OK\n\tmore\n\n", 200, "OK"},
  };
  for (const auto &c : cases) {
    // Preset so that a missing reason must be written as an empty string, not just left alone.
    std::string message = "unset";
    response_head resp = resp_new(c.head);
    EXPECT_EQ(resp_status(resp, &message), c.status) << c.head;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.head;
    }
  }
}

// Names match whole and in any letter case, so "Content" finds nothing, and a space before the
// colon hides the field. In a folded value the CR and LF each become a space and the tab stays,
// hence "one", two spaces, tab, "two".
TEST(RespHeader, LookupRules) {
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length : 5\r\n"
      "content-type:  text/html; charset=utf-8  \r\n"
      "X-Folded: one\r\n"
      "\ttwo\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "\r\n";
  response_head resp = resp_new(head);
  EXPECT_FALSE(resp_header_get(resp, "Content-Length"));
  EXPECT_EQ(resp_header_get(resp, "Content-Type").value_or("?"), "text/html; charset=utf-8");
  EXPECT_EQ(resp_header_get(resp, "x-folded").value_or("?"), "one  \ttwo");
  EXPECT_FALSE(resp_header_get(resp, "Content"));

  std::vector<std::string> cookies;
  std::string value;
  // The search resumes at the index after the last match; a negative index means there are no more
  // fields of that name.
  for (int i = resp_header_locate(resp, "Set-Cookie", 0, &value); i >= 0;
       i = resp_header_locate(resp, "Set-Cookie", i + 1, &value))
    cookies.push_back(value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

// HTTP/1.1 persists unless told otherwise, while HTTP/1.0 needs a keep-alive token. A close token
// wins over keep-alive, even from a second Connection field. Tokens are compared whole, so
// "closed" and "keep-alive-ish" have no effect. An empty head does not persist.
TEST(RespKeepsAlive, VersionAndConnectionTokens) {
  struct {
    const char *head;
    bool keeps;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: x-other ,  KEEP-ALIVE \r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive-ish\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", true},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(resp_keeps_alive(resp_new(c.head)), c.keeps) << c.head;
}

// Empty items at the end are skipped, and the token comes back trimmed but in the spelling
// received.
TEST(ListLastToken, TransferCodings) {
  struct {
    const char *list, *last;
  } cases[] = {
      {"chunked", "chunked"},
      {"gzip, chunked", "chunked"},
      {"gzip,Chunked ", "Chunked"},
      {"chunked, gzip", "gzip"},
      {"gzip, chunked, ,", "chunked"},
      {"  ", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(list_last_token(c.list), c.last) << c.list;
}

TEST(ReadResponseHead, TerminatorsAndHttp09) {
  {
    socket_pair s;
    s.send("HTTP/1.0 200 OK\nA: b\n\nbody");
    auto head = read_http_response_head(s.fd);
    ASSERT_TRUE(head);
    // The head ends exactly at the empty line; the read below finds the body still on the socket.
    EXPECT_EQ(*head, "HTTP/1.0 200 OK\nA: b\n\n");
    char rest[8] = {};
    EXPECT_EQ(fd_read(s.fd, rest, 4, 0), 4);
    EXPECT_STREQ(rest, "body");
  }
  {
    // Data that does not start like a status line gives an empty head, not a failure. The peer
    // stays open and sends no more, so the reader has to decide from the bytes it has instead of
    // waiting for an empty line.
    socket_pair s;
    s.send("<html>hello");
    auto head = read_http_response_head(s.fd);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "");
  }
  {
    // The empty line arrives split across two reads.
    socket_pair s;
    s.send("HTTP/1.1 204 No Content\r\nA: b\r");
    std::thread later([&] { s.send("\n\r\nnext"); });
    auto head = read_http_response_head(s.fd);
    // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
    // thread ends the program. The lambda also uses s by reference.
    later.join();
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n");
  }
}

TEST(ReadResponseHead, EndOfStream) {
  {
    socket_pair s;
    s.close_peer();
    // Set to a nonzero value to prove that the reader clears it: errno 0 tells a clean end before
    // the first byte from a read error.
    errno = EINVAL;
    EXPECT_FALSE(read_http_response_head(s.fd));
    EXPECT_EQ(errno, 0);
  }
  {
    // A head cut before its empty line is a read error, never a head.
    socket_pair s;
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
    s.close_peer();
    EXPECT_FALSE(read_http_response_head(s.fd));
    EXPECT_EQ(errno, ECONNRESET);
  }
}

TEST(ReadResponseHead, OverLongHeadIsTooLong) {
  socket_pair s;
  // Writes from a second thread because 70017 bytes may not fit in the socket buffer, and the
  // write would then block until the reader takes some.
  std::thread writer([&] {
    std::string head = "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x');
    if (::write(s.peer, head.data(), head.size()) < 0) return;
  });
  errno = 0;
  EXPECT_FALSE(read_http_response_head(s.fd));
  EXPECT_EQ(errno, EMSGSIZE);
  writer.join();
}

TEST(SkipShortBody, ChunkedAndLimits) {
  {
    socket_pair s;
    // The size is hexadecimal: 0x12c=300. The text after the last chunk belongs to the next
    // response and must stay on the socket for the connection to be reusable.
    std::string body = "12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\nNEXT";
    s.send(body);
    EXPECT_TRUE(skip_short_body(s.fd, -1, true));
    char rest[5] = {};
    EXPECT_EQ(fd_read(s.fd, rest, 4, 0), 4);
    EXPECT_STREQ(rest, "NEXT");
  }
  // Chunk framing follows the body reader's rules: extensions after ";" are
  // ignored, anything else after the size, or a chunk not closed by an empty
  // line, is a failure.
  const std::pair<const char *, bool> chunked_cases[] = {
      {"3;name=value\r\nabc\r\n0\r\n\r\n", true},
      {"3 \r\nabc\r\n0\r\nTrailer: x\r\n\r\n", true},
      {"zz\r\n", false},
      {"3zz\r\nabc\r\n0\r\n\r\n", false},
      {"3\r\nabcd\r\n0\r\n\r\n", false},
      {"3\r\nabc\r\n0\r\n", false},
  };
  for (const auto &[body, ok] : chunked_cases) {
    socket_pair s;
    s.send(body);
    // Closing the peer makes a body that breaks off end in a failure instead of a read that waits
    // for more.
    s.close_peer();
    EXPECT_EQ(skip_short_body(s.fd, -1, true), ok) << body;
  }
  {
    socket_pair s;
    // No data is sent and the peer stays open, so these calls must return without reading. A
    // length of 5000 is over the default limit and is refused at once; an unknown length without
    // chunks and a length of 0 leave nothing to skip.
    EXPECT_FALSE(skip_short_body(s.fd, 5000, false));
    EXPECT_TRUE(skip_short_body(s.fd, -1, false));
    EXPECT_TRUE(skip_short_body(s.fd, 0, false));
  }
  {
    socket_pair s;
    s.send("abc");
    s.close_peer();
    EXPECT_FALSE(skip_short_body(s.fd, 10, false));
  }
  {
    // A chunked body longer than the limit is not drained, however it is
    // split: the caller drops the connection instead.
    socket_pair s;
    s.send("32\r\n" + std::string(50, 'x') + "\r\n32\r\n" + std::string(50, 'y') + "\r\n0\r\n\r\n");
    s.close_peer();
    // Each chunk is 0x32=50 bytes: the first fits in the limit of 80, but together they make 100.
    EXPECT_FALSE(skip_short_body(s.fd, -1, true, 80));
  }
  {
    socket_pair s;
    s.send("32\r\n" + std::string(50, 'x') + "\r\n0\r\n\r\n");
    s.close_peer();
    EXPECT_TRUE(skip_short_body(s.fd, -1, true, 80));
  }
}

// One opening text is logged for each read and one closing text for the whole body, which is why
// the brackets do not pair up. A read takes at most 512 bytes, so 600 bytes, or a chunk of
// 0x258=600, are logged as 512 and then 88.
TEST(SkipShortBody, DebugLogShowsTheBytesSkipped) {
  struct skip_log_case {
    std::string body;
    int64_t contlen;
    bool chunked;
    std::string log;
  };
  const std::string big(600, 'x');
  const skip_log_case cases[] = {
      {"hello", 5, false, "Skipping 5 bytes of body: [hello] done.\n"},
      // At most 512 bytes a read, each read announced with what is left.
      {big, 600, false,
       "Skipping 600 bytes of body: [" + big.substr(0, 512) + "Skipping 88 bytes of body: [" + big.substr(512) +
           "] done.\n"},
      {"5\r\nhello\r\n2\r\nab\r\n0\r\n\r\n", -1, true,
       "Skipping 5 bytes of body: [helloSkipping 2 bytes of body: [ab] done.\n"},
      // A chunk is read in pieces too, each announced with its own size.
      {"258\r\n" + big + "\r\n0\r\n\r\n", -1, true,
       "Skipping 512 bytes of body: [" + big.substr(0, 512) + "Skipping 88 bytes of body: [" + big.substr(512) +
           "] done.\n"},
      {"abc", 10, false, "Skipping 10 bytes of body: [abcSkipping 7 bytes of body: [] aborting (EOF received).\n"},
      {"", 0, false, ""},
  };
  // The global options are put back after the loop. The checks in it use EXPECT, which does not
  // leave the test early, so the restore is reached after a mismatch too.
  const options saved = opt;
  opt.debug = true;
  for (const auto &c : cases) {
    captured_log log;
    log_set_levels({.debug = true});
    socket_pair s;
    s.send(c.body);
    s.close_peer();
    skip_short_body(s.fd, c.contlen, c.chunked);
    EXPECT_EQ(log.text(), c.log) << c.body;
  }
  opt = saved;
}

// A total of -1 stands for "*", a length the server does not know. The numbers in rows that fail
// are not compared.
struct range_case {
  const char *text;
  bool ok;
  int64_t first, last, total;
};

// The range is inclusive and must lie inside the total: 0-0/1 is one byte, while 100-199/199 fails
// because the last valid position is 198. A number too large for 64 bits is refused rather than
// wrapped.
TEST(ParseContentRange, Forms) {
  const range_case cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes: 100-199/1000", true, 100, 199, 1000},
      {"100-199/1000", true, 100, 199, 1000},
      {"BYTES 0-0/1", true, 0, 0, 1},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes ", false, 0, 0, 0},
      {"bytes 100-/1000", false, 0, 0, 0},
      {"bytes 100-199", false, 0, 0, 0},
      {"bytes 200-100/1000", false, 0, 0, 0},
      {"bytes 100-199/199", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // No expected value is -7, so an output left unwritten on success is noticed.
    int64_t first = -7, last = -7, total = -7;
    EXPECT_EQ(parse_content_range(c.text, &first, &last, &total), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
      EXPECT_EQ(total, c.total) << c.text;
    }
  }
}

// Each call takes one parameter off the front of the cursor, so the order of the calls matters. A
// semicolon inside quotes does not split, and text between the closing quote and the next
// semicolon is dropped. For c* the charset and language are removed, but the value stays
// percent-encoded and encoded is set; d*0 loses its suffix without counting as encoded.
TEST(ExtractParam, NamesValuesAndEncoding) {
  std::string_view cursor = R"(attachment; a = "x;y" junk; b=plain ; c*=UTF-8'en'v%20w; d*0=p)";
  std::string_view name;
  std::optional<std::string_view> value;
  bool encoded = true;
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &encoded));
  EXPECT_EQ(name, "attachment");
  EXPECT_FALSE(value);
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &encoded));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(value.value_or("?"), "x;y");
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &encoded));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(value.value_or("?"), "plain");
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &encoded));
  EXPECT_EQ(name, "c");
  EXPECT_EQ(value.value_or("?"), "v%20w");
  EXPECT_TRUE(encoded);
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &encoded));
  EXPECT_EQ(name, "d");
  EXPECT_EQ(value.value_or("?"), "p");
  EXPECT_FALSE(encoded);
  // The cursor is used up, and false ends the iteration. An unterminated quote, tried below,
  // returns false as well.
  EXPECT_FALSE(extract_param(&cursor, &name, &value, ';', &encoded));

  std::string_view unterminated = R"(a="open)";
  EXPECT_FALSE(extract_param(&unterminated, &name, &value, ';', nullptr));
}

// A quoted name is cut to the part after its last slash or backslash, and if nothing remains, as
// with "dir/", there is no name. Numbered pieces are joined by number, not by position. The
// extended form replaces a plain filename, while of two plain ones the first is kept.
TEST(ParseContentDisposition, FileNames) {
  const std::pair<const char *, const char *> cases[] = {
      {R"(attachment; filename="x.txt")", "x.txt"},
      {R"(attachment; filename="../../x.txt")", "x.txt"},
      {R"(attachment; filename="C:\dir\y.bin")", "y.bin"},
      {R"(attachment; filename*=UTF-8''a%20b.txt)", "a b.txt"},
      {R"(attachment; filename*0="ab"; filename*1="cd")", "abcd"},
      {R"(attachment; filename*1="cd"; filename*0="ab")", "abcd"},
      {R"(attachment; filename="plain.txt"; filename*=UTF-8''ext.txt)", "ext.txt"},
      {R"(attachment; filename="one"; filename="two")", "one"},
      {R"(attachment; filename*=UTF-8''..%2F..%2Fx)", "../../x"},
      {R"(attachment; filename="dir/")", nullptr},
      {R"(inline)", nullptr},
      {R"(attachment; name="x")", nullptr},
  };
  for (const auto &[text, expected] : cases) {
    auto name = parse_content_disposition(text);
    if (expected) {
      EXPECT_EQ(name.value_or("<none>"), expected) << text;
    } else {
      EXPECT_FALSE(name) << text;
    }
  }
}

// The accepted spellings of one moment must give the same count of seconds, whatever the local
// time zone is. A two-digit 94 is read as 1994, a missing zone counts as GMT, and a named zone
// such as PST gives -1.
TEST(HttpAtotm, DateForms) {
  const std::pair<const char *, time_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0200", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 PST", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(http_atotm(text), expected) << text;
}

// Setting a header that exists replaces it in place, so the order stays as first added. User
// headers match in any letter case but keep the user's spelling, lose the spaces after the colon
// and are appended when new. A header without a value adds no line, and a user line without a
// colon is ignored.
TEST(Request, HeaderOrderAndReplacement) {
  request req = request_new("GET", "/a?b");
  request_set_header(req, "User-Agent", "ua");
  request_set_header(req, "Host", "example.org");
  request_set_header(req, "Connection", "Keep-Alive");
  request_set_header(req, "Referer", std::nullopt);
  request_set_user_header(req, "host:   other.example");
  request_set_user_header(req, "X-New: 1");
  request_set_user_header(req, "no colon here");
  EXPECT_EQ(request_text(req),
            "GET /a?b HTTP/1.1\r\n"
            "User-Agent: ua\r\n"
            "host: other.example\r\n"
            "Connection: Keep-Alive\r\n"
            "X-New: 1\r\n"
            "\r\n");
  EXPECT_TRUE(request_remove_header(req, "CONNECTION"));
  EXPECT_FALSE(request_remove_header(req, "Connection"));
  EXPECT_EQ(request_text(req), "GET /a?b HTTP/1.1\r\nUser-Agent: ua\r\nhost: other.example\r\nX-New: 1\r\n\r\n");
}

TEST(Request, DebugCopyMasksCredentials) {
  request req = request_new("GET", "/");
  request_set_header(req, "Authorization", "Basic dXNlcjpzZWNyZXQ=");
  request_set_header(req, "proxy-authorization", "Basic c2VjcmV0");
  request_set_header(req, "Cookie", "session=secret");
  request_set_header(req, "Accept", "*/*");
  std::string shown = request_debug_text(req);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  // The encoded form has to disappear as well as the plain word, since Base64 can be reversed by
  // anyone who reads the log. Header names and harmless values stay visible.
  EXPECT_EQ(shown.find("dXNl"), std::string::npos);
  EXPECT_NE(shown.find("Authorization: *password*\r\n"), std::string::npos);
  EXPECT_NE(shown.find("Accept: */*\r\n"), std::string::npos);
}

TEST(Request, SendWritesExactBytesAndRefusesBrokenFraming) {
  socket_pair s;
  request req = request_new("HEAD", "/x");
  request_set_header(req, "Host", "h");
  std::string expected = "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // On success the result is the number of bytes written, here the whole request with its empty
  // line.
  EXPECT_EQ(request_send(req, s.fd, nullptr), int64_t(expected.size()));
  std::string got(expected.size(), '\0');
  ASSERT_EQ(::read(s.peer, got.data(), got.size()), ssize_t(got.size()));
  EXPECT_EQ(got, expected);

  request bad = request_new("GET", "/");
  // A line break in a value would end the header and let the rest pass as another one. Setting
  // such a value is not checked here; sending it has to fail.
  request_set_header(bad, "X-Injected", "a\r\nEvil: 1");
  EXPECT_EQ(request_send(bad, s.fd, nullptr), TRANSFER_NETWORK_FAILED);
}

}  // namespace
