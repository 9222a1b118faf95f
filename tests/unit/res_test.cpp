// Robots files: which rules a file yields for this program, which paths
// they let through, the registry of rules by site, and the retrieval of a
// site's robots file from a loopback server.
#include "res.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "captured_log.h"
#include "exits.h"
#include "http.h"
#include "init.h"
#include "retr.h"
#include "scratch_dir.h"
#include "url.h"

namespace {

using namespace std::string_literals;

class ResTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt = options{};
    opt.verbose = 1;
    log_set_levels({.verbose = 1});
    set_protocol_loop(SCHEME_ID_HTTP, http_loop);
  }
  void TearDown() override {
    set_protocol_loop(SCHEME_ID_HTTP, nullptr);
    res_cleanup();
    opt = saved_;
    log_set_levels({});
  }
  options saved_;
};

struct rule_view {
  std::string path;
  bool allowed;
  bool exact;
  bool operator==(const rule_view &) const = default;
};

std::ostream &operator<<(std::ostream &os, const rule_view &r) {
  return os << "{\"" << r.path << "\", " << (r.allowed ? "allow" : "deny") << ", "
            << (r.exact ? "exact" : "star") << "}";
}

std::vector<rule_view> rules_of(const site_specs &specs) {
  std::vector<rule_view> out;
  for (const robot_rule &r : specs.rules) out.push_back({r.path, r.allowed, r.agent_exact});
  return out;
}

// ------------------------------------------------------------ parsing

struct parse_case {
  const char *name;
  std::string text;
  std::vector<rule_view> rules;
};

TEST_F(ResTest, ParseGivesTheRulesThatApplyToUs) {
  const parse_case cases[] = {
      {"empty_text", "", {}},
      {"star_record", "User-agent: *\nDisallow: /private\n", {{"private", false, false}}},
      {"allow_and_disallow_in_file_order", "User-agent: *\nAllow: /a\nDisallow: /b\n",
       {{"a", true, false}, {"b", false, false}}},
      {"empty_disallow_allows", "User-agent: *\nDisallow:\n", {{"", true, false}}},
      {"disallow_root", "User-agent: *\nDisallow: /\n", {{"", false, false}}},
      {"only_one_slash_removed", "User-agent: *\nDisallow: //x\nDisallow: y\n",
       {{"/x", false, false}, {"y", false, false}}},
      {"our_record_drops_the_star_records",
       "User-agent: *\nDisallow: /\n\nUser-agent: trov\nAllow: /\nUser-agent: *\nDisallow: /z\n",
       {{"", true, true}}},
      {"our_name_any_case", "USER-AGENT: TrOv\nDISALLOW: /x", {{"x", false, true}}},
      {"second_agent_line_of_an_applying_record_is_not_read",
       "User-agent: *\nUser-agent: trov\nDisallow: /a\n", {{"a", false, false}}},
      {"agent_line_after_a_foreign_one_is_read", "User-agent: other\nUser-agent: trov\nDisallow: /a\n",
       {{"a", false, true}}},
      {"versioned_name_is_not_ours", "User-agent: trov/1.0\nDisallow: /a\n", {}},
      {"name_containing_ours_is_not_ours", "User-agent: trovbot\nDisallow: /a\n", {}},
      {"foreign_record", "User-agent: other\nDisallow: /\nUser-agent: *\nDisallow: /b\n",
       {{"b", false, false}}},
      {"rules_before_any_agent_are_dropped", "Disallow: /a\nUser-agent: *\nDisallow: /b\n",
       {{"b", false, false}}},
      {"blank_line_does_not_end_a_record", "User-agent: trov\n\nUser-agent: *\nDisallow: /\n",
       {{"", false, true}}},
      {"comments", "# head\nUser-agent: * # all\nDisallow: /cgi-bin # scripts\nDisallow: /a#b\n  # indented\n",
       {{"cgi-bin", false, false}, {"a#b", false, false}}},
      {"crlf_lines", "User-agent: *\r\nDisallow: /a\r\nAllow: /b \r\n", {{"a", false, false}, {"b", true, false}}},
      {"last_line_without_newline", "User-agent: *\nDisallow: /last", {{"last", false, false}}},
      {"blanks_around_the_colon", "  User-agent :*\nDisallow\t:\t/t\t\n", {{"t", false, false}}},
      {"value_keeps_inner_blanks_and_escapes", "User-agent: *\nDisallow: /a b/%7E\n", {{"a b/%7E", false, false}}},
      {"garbage_lines_change_nothing",
       "User-agent: *\nthis is not a field\n: novalue\nDisallow /nocolon\nUser_agent: x\n"
       "Sitemap: http://h/s.xml\nCrawl-delay: 10\nDisallow: /kept\n",
       {{"kept", false, false}}},
      {"nul_bytes_are_ordinary_bytes", "User-agent: *\nDisallow: /a\0b\n\0junk: x\nDisallow: /c\n"s,
       {{"a\0b"s, false, false}, {"c", false, false}}},
  };
  for (const parse_case &c : cases) EXPECT_EQ(rules_of(res_parse(c.text)), c.rules) << c.name;
}

TEST_F(ResTest, HugeLinesAreKeptWhole) {
  const std::string long_value(1 << 20, 'a');
  const site_specs specs = res_parse("User-agent: *\nDisallow: /" + long_value + "\nDisallow: /z");
  ASSERT_EQ(specs.rules.size(), 2u);
  EXPECT_EQ(specs.rules[0].path, long_value);
  EXPECT_EQ(specs.rules[1].path, "z");
  EXPECT_FALSE(res_match_path(&specs, long_value + "/x"));
  EXPECT_TRUE(res_match_path(&specs, long_value.substr(1)));
}

TEST_F(ResTest, SkippedLinesAreReportedWithTheirNumbers) {
  captured_log log;
  opt.debug = true;
  log_set_levels({.verbose = 1, .debug = true});
  res_parse("User-agent: *\r\n\r\n# note\r\nbogus line\r\nCrawl-delay: 5\r\nDisallow: /a\r\n");
  EXPECT_EQ(log.text(), "Ignoring malformed line 4\nIgnoring unknown field at line 5\n");
}

// ------------------------------------------------------------ matching

struct match_case {
  const char *name;
  std::string robots;
  std::vector<std::pair<std::string, bool>> paths;  // path, allowed
};

TEST_F(ResTest, MatchLetsThroughWhatTheRulesAllow) {
  const match_case cases[] = {
      {"disallowed_prefix", "User-agent: *\nDisallow: /private\n",
       {{"private/x", false}, {"private.html", false}, {"private", false}, {"privat", true},
        {"public/x", true}, {"", true}}},
      {"no_rules", "", {{"", true}, {"x", true}}},
      {"empty_disallow", "User-agent: *\nDisallow:\n", {{"", true}, {"any/thing", true}}},
      {"disallow_root", "User-agent: *\nDisallow: /\n", {{"", false}, {"any/thing", false}}},
      {"our_record_over_the_star_record", "User-agent: *\nDisallow: /\n\nUser-agent: trov\nAllow: /\n",
       {{"", true}, {"x", true}}},
      {"foreign_record_is_ignored", "User-agent: other\nDisallow: /\n", {{"x", true}}},
      {"first_matching_rule_decides", "User-agent: *\nAllow: /x\nDisallow: /\n",
       {{"x/y", true}, {"x", true}, {"y", false}}},
      {"first_matching_rule_decides_reversed", "User-agent: *\nDisallow: /\nAllow: /x\n", {{"x/y", false}}},
      {"encoded_slash_is_not_a_separator", "User-agent: *\nDisallow: /a%2Fb\n",
       {{"a/b", true}, {"a%2Fb", false}, {"a%2fb/c", false}}},
      {"plain_slash_rule_and_encoded_path", "User-agent: *\nDisallow: /a/b\n", {{"a%2Fb", true}, {"a/b", false}}},
      {"escapes_stand_for_their_characters", "User-agent: *\nDisallow: /%7Euser\nDisallow: /b%C3%A9\n",
       {{"~user/x", false}, {"%7Euser/x", false}, {"%7euser", false}, {"~use", true},
        {"b\xC3\xA9/p", false}, {"b%c3%a9", false}}},
      {"plain_rule_and_escaped_path", "User-agent: *\nDisallow: /~user\n", {{"%7Euser", false}, {"%7E", true}}},
      {"broken_escapes_compare_literally", "User-agent: *\nDisallow: /a%\nDisallow: /b%4\nDisallow: /c%zz\n",
       {{"a%", false}, {"a%25", false}, {"a", true}, {"b%4x", false}, {"b%41", true}, {"c%zz", false}, {"c", true}}},
      {"case_matters_in_paths", "User-agent: *\nDisallow: /Private\n", {{"private", true}, {"Private", false}}},
      {"comment_and_hash_in_value", "User-agent: *\nDisallow: /cgi-bin # scripts\nDisallow: /a#b\n",
       {{"cgi-bin/x", false}, {"a#b", false}, {"a", true}}},
  };
  for (const match_case &c : cases) {
    const site_specs specs = res_parse(c.robots);
    for (const auto &[path, allowed] : c.paths)
      EXPECT_EQ(res_match_path(&specs, path), allowed) << c.name << ": " << path;
  }
}

TEST_F(ResTest, NoSpecsAllowEverything) { EXPECT_TRUE(res_match_path(nullptr, "any/thing")); }

TEST_F(ResTest, UrlQueriesTakePartInTheMatch) {
  const site_specs specs = res_parse("User-agent: *\nDisallow: /search?q=\n");
  const std::pair<const char *, bool> cases[] = {
      {"http://h.example/search?q=x", false},
      {"http://h.example/search", true},
      {"http://h.example/search?other=1", true},
      {"http://h.example/search?", true},
  };
  for (const auto &[text, allowed] : cases) {
    url_ptr u = url_parse(text, nullptr, nullptr, true);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(res_match_path(&specs, *u), allowed) << text;
  }
}

TEST_F(ResTest, MatchReportsTheDecidingRule) {
  captured_log log;
  opt.debug = true;
  log_set_levels({.verbose = 1, .debug = true});
  const site_specs specs = res_parse("User-agent: *\nAllow: /a/ok\nDisallow: /a\n");
  EXPECT_TRUE(res_match_path(&specs, "a/ok/x"));
  EXPECT_FALSE(res_match_path(&specs, "a/b"));
  EXPECT_TRUE(res_match_path(&specs, "c"));
  EXPECT_EQ(log.text(),
            "Allowing path a/ok/x because of rule 'a/ok'.\n"
            "Rejecting path a/b because of rule 'a'.\n");
}

// ------------------------------------------------------------ registry and files

TEST_F(ResTest, RegistryKeepsRulesPerHostAndPort) {
  EXPECT_EQ(res_get_specs("h.example", 80), nullptr);
  res_register_specs("h.example", 80, res_parse("User-agent: *\nDisallow: /a\n"));
  res_register_specs("h.example", 8080, site_specs{});

  const site_specs *specs = res_get_specs("H.Example", 80);
  ASSERT_NE(specs, nullptr);
  EXPECT_FALSE(res_match_path(specs, "a"));
  ASSERT_NE(res_get_specs("h.example", 8080), nullptr);
  EXPECT_TRUE(res_get_specs("h.example", 8080)->rules.empty());
  EXPECT_EQ(res_get_specs("h.example", 81), nullptr);
  EXPECT_EQ(res_get_specs("other.example", 80), nullptr);

  // IPv6 hosts hold colons of their own; the port still tells sites apart.
  res_register_specs("::1", 80, res_parse("User-agent: *\nDisallow: /v6\n"));
  EXPECT_EQ(res_get_specs("::1:80", 80), nullptr);
  EXPECT_EQ(res_get_specs("::", 180), nullptr);
  ASSERT_NE(res_get_specs("::1", 80), nullptr);

  res_register_specs("h.example", 80, res_parse("User-agent: *\nDisallow: /b\n"));
  specs = res_get_specs("h.example", 80);
  ASSERT_NE(specs, nullptr);
  EXPECT_TRUE(res_match_path(specs, "a"));
  EXPECT_FALSE(res_match_path(specs, "b"));

  res_cleanup();
  EXPECT_EQ(res_get_specs("h.example", 80), nullptr);
  EXPECT_EQ(res_get_specs("::1", 80), nullptr);
}

TEST_F(ResTest, ParseFromFile) {
  scratch_dir dir;
  write_whole_file("robots.txt", "User-agent: *\r\nDisallow: /x\r\n");
  const std::optional<site_specs> specs = res_parse_from_file("robots.txt");
  ASSERT_TRUE(specs);
  EXPECT_EQ(rules_of(*specs), (std::vector<rule_view>{{"x", false, false}}));

  write_whole_file("empty.txt", "");
  const std::optional<site_specs> empty = res_parse_from_file("empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());

  captured_log log;
  EXPECT_FALSE(res_parse_from_file("absent\n.txt"));
  EXPECT_EQ(log.text(), "Cannot open absent\\012.txt: No such file or directory\n");
}

TEST_F(ResTest, RecognisesRobotsUrls) {
  const std::pair<const char *, bool> cases[] = {
      {"http://h.example/robots.txt", true},
      {"https://h.example:8443/robots.txt", true},
      {"http://h.example/robots%2Etxt", true},
      {"http://h.example/dir/robots.txt", false},
      {"http://h.example/robots.txt?x=1", false},
      {"http://h.example/", false},
      {"http://h.example/robots.txt.bak", false},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(is_robots_txt_url(text), expected) << text;
}

// ------------------------------------------------------------ retrieval

/// Answers one HTTP connection on a loopback port with a fixed reply and
/// keeps the request head it received.
class one_reply_server {
 public:
  explicit one_reply_server(std::string reply) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 1) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      std::abort();
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
  }
  ~one_reply_server() {
    thread_.join();
    close(listen_fd_);
  }
  one_reply_server(const one_reply_server &) = delete;
  one_reply_server &operator=(const one_reply_server &) = delete;

  int port() const { return port_; }
  /// The request head; complete once the client has its answer.
  const std::string &request() const { return request_; }

 private:
  void serve(const std::string &reply) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = write(fd, reply.data() + done, reply.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

std::string http_reply(const std::string &status, const std::string &body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ResTest, RetrievesTheRobotsFileOfTheSite) {
  scratch_dir dir;
  captured_log log;
  opt.tries = 1;
  const std::string robots = "User-agent: *\nDisallow: /secret\n";
  std::optional<std::string> file;
  {
    one_reply_server server(http_reply("200 OK", robots));
    const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/dir/page.html?q=1";
    EXPECT_TRUE(res_retrieve_file(page, &file, nullptr));
    EXPECT_EQ(server.request().substr(0, server.request().find("\r\n")), "GET /robots.txt HTTP/1.1");
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(read_whole_file(*file), robots);
  EXPECT_EQ(log.text().find("Loading robots.txt; please ignore errors.\n"), 0u);
  const std::optional<site_specs> specs = res_parse_from_file(file->c_str());
  ASSERT_TRUE(specs);
  EXPECT_FALSE(res_match_path(&*specs, "secret/x"));
}

TEST_F(ResTest, MissingRobotsFileIsNotRetrieved) {
  scratch_dir dir;
  captured_log log;
  opt.tries = 1;
  std::optional<std::string> file = "stale";
  {
    one_reply_server server(http_reply("404 Not Found", "gone"));
    EXPECT_FALSE(res_retrieve_file("http://127.0.0.1:" + std::to_string(server.port()) + "/x", &file, nullptr));
  }
  EXPECT_FALSE(file);
  // A site without a robots file is no failure of the run.
  EXPECT_EQ(get_exit_status(), 0);
}

TEST_F(ResTest, UnparsableRobotsUrlIsReportedMasked) {
  captured_log log;
  std::optional<std::string> file;
  EXPECT_FALSE(res_retrieve_file("http://u:secret@h.example:99999/x", &file, nullptr));
  EXPECT_FALSE(file);
  const std::string text = log.text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("http://u:*password*@h.example:99999/robots.txt: Bad port number.\n"), std::string::npos)
      << text;
}

}  // namespace
