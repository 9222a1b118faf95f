// Parsing netrc files and looking credentials up in them.
#include "netrc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "init.h"
#include "main.h"

namespace {

using opt_string = std::optional<std::string>;

// The part of a parsed entry that the tests compare. The defaulted comparison goes field by field,
// so an absent password differs from an empty one.
struct entry_view {
  // Absent for the `default` entry.
  opt_string host;
  std::string acc;
  opt_string passwd;
  bool operator==(const entry_view &) const = default;
};

// Keeps the order of the parser's list. The second argument is the file name that diagnostics
// show, which is why the expected messages below begin with `trov: netrc:`.
std::vector<entry_view> parse(const std::string &text) {
  std::vector<entry_view> out;
  for (const auto &e : parse_netrc_text(text, "netrc")) out.push_back({e.host, e.acc, e.passwd});
  return out;
}

// Lets a failed comparison print entries readably, with absent values shown as marked words
// instead of empty text.
std::ostream &operator<<(std::ostream &os, const entry_view &e) {
  return os << "{" << e.host.value_or("<default>") << ", " << e.acc << ", "
            << e.passwd.value_or("<none>") << "}";
}

struct parse_case {
  // Becomes part of the test's name, so it must be unique in the table and use just letters,
  // digits and underscores.
  const char *name;
  std::string text;
  std::vector<entry_view> entries;
};

class NetrcParse : public testing::TestWithParam<parse_case> {};

TEST_P(NetrcParse, GivesEntriesInFileOrder) {
  // Several inputs provoke warnings on purpose. They are captured and dropped here, because the
  // diagnostics tests below check their wording.
  testing::internal::CaptureStderr();
  const auto entries = parse(GetParam().text);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(entries, GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, NetrcParse,
    testing::Values(
        parse_case{"machine_and_default",
                   "machine h login u password p\ndefault login anonymous password x\n",
                   {{"h", "u", "p"}, {std::nullopt, "anonymous", "x"}}},
        parse_case{"values_on_following_lines", "machine\nh\nlogin\n  u\npassword\tp", {{"h", "u", "p"}}},
        parse_case{"quoted_password_with_spaces", "machine h login u password \"a b  c\"\n",
                   {{"h", "u", "a b  c"}}},
        parse_case{"escaped_quote_inside_quotes", "machine h login u password \"a\\\"b\"\n",
                   {{"h", "u", "a\"b"}}},
        parse_case{"backslash_outside_quotes", "machine h login u password a\\ b\\\\c\n",
                   {{"h", "u", "a b\\c"}}},
        parse_case{"quote_closes_token", "machine h login \"u\"password p\n", {{"h", "u", "p"}}},
        parse_case{"unterminated_quote_runs_to_line_end",
                   "machine h login u password \"p q\nmachine k login v\n",
                   {{"h", "u", "p q"}, {"k", "v", std::nullopt}}},
        parse_case{"backslash_at_line_end_dropped", "machine h login u password p\\\n",
                   {{"h", "u", "p"}}},
        parse_case{"entry_without_login_ignored", "machine h password p\nmachine k login v password w\n",
                   {{"k", "v", "w"}}},
        parse_case{"comments", "# machine x login y\nmachine h login u # password p\n",
                   {{"h", "u", std::nullopt}}},
        parse_case{"hash_inside_token", "machine h login u password p#q\n", {{"h", "u", "p#q"}}},
        parse_case{"macdef_skipped_to_blank_line",
                   "machine h login u macdef init\ncd /pub\nmachine bogus login bogus\n   \n"
                   "machine k login v password w\n",
                   {{"h", "u", std::nullopt}, {"k", "v", "w"}}},
        parse_case{"account_ignored", "machine h account acct login u password p\n", {{"h", "u", "p"}}},
        parse_case{"keyword_without_value_at_end", "machine h login u password", {{"h", "u", std::nullopt}}},
        parse_case{"keywords_are_case_sensitive", "machine h Login x login u\n", {{"h", "u", std::nullopt}}},
        parse_case{"unknown_token_skips_one_word", "machine h bogus login u password p\n",
                   {{"h", "u", "p"}}},
        parse_case{"login_before_machine_dropped", "login early password e\nmachine h login u\n",
                   {{"h", "u", std::nullopt}}},
        parse_case{"empty_login_counts", "machine h login \"\" password p\n", {{"h", "", "p"}}}),
    [](const testing::TestParamInfo<parse_case> &info) { return std::string(info.param.name); });

TEST(NetrcDiagnostics, NameFileLineAndToken) {
  exec_name = "trov";
  testing::internal::CaptureStderr();
  parse_netrc_text("login x\nmachine h\nlogin u bogus\n", "/home/me/.netrc");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "trov: /home/me/.netrc:1: warning: 'login' token appears before any machine name\n"
            "trov: /home/me/.netrc:3: unknown token \"bogus\"\n");
}

TEST(NetrcDiagnostics, WordsAfterPasswordAreMasked) {
  exec_name = "trov";
  testing::internal::CaptureStderr();
  // `my` is the password, and the words behind it may be the rest of an unquoted one. `very`,
  // `secret` and, across the line end, `bogus` are therefore masked in the messages.
  const auto entries = parse("machine h login u password my very secret\nbogus machine k login v\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "trov: netrc:1: unknown token \"*password*\"\n"
            "trov: netrc:1: unknown token \"*password*\"\n"
            "trov: netrc:2: unknown token \"*password*\"\n");
  // States the rule by itself, so it still holds a maintainer to it if the message format above is
  // changed.
  EXPECT_EQ(err.find("secret"), std::string::npos);
  // The stray words do not disturb parsing: the password stays `my`, and `machine` starts the next
  // entry.
  EXPECT_EQ(entries, (std::vector<entry_view>{{"h", "u", "my"}, {"k", "v", std::nullopt}}));
}

TEST(NetrcDiagnostics, UnreadableFileGivesEmptyList) {
  exec_name = "trov";
  testing::internal::CaptureStderr();
  // A missing file is reported but yields an empty list, not a failure the caller must handle.
  const auto entries = parse_netrc("/nonexistent/dir/.netrc");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(err, "trov: Cannot read /nonexistent/dir/.netrc (No such file or directory).\n");
}

struct search_case {
  const char *name;
  const char *host;
  // User and password as already known before the look-up, for example from the URL; an empty
  // optional means unknown.
  opt_string user;
  opt_string password;
  // Whether the `default` entry may answer for a host that no `machine` entry names.
  bool use_default;
  opt_string want_user;
  opt_string want_password;
};

class NetrcSearch : public testing::TestWithParam<search_case> {};

// The two shared entries differ in letter case and login, which exercises both host comparison and
// file order. One host has no password, and the default entry stands last.
const char *const search_file =
    "machine h login u password p\n"
    "machine Shared.Example login first password one\n"
    "machine shared.example login second password two\n"
    "machine nopass.example login np\n"
    "default login anonymous password x\n";

TEST_P(NetrcSearch, CompletesCredentials) {
  const auto list = parse_netrc_text(search_file, "netrc");
  const auto &c = GetParam();
  // The search fills in its arguments, and the test parameter is constant, so it works on copies.
  opt_string user = c.user;
  opt_string password = c.password;
  search_netrc_list(list, c.host, user, password, c.use_default);
  EXPECT_EQ(user, c.want_user);
  EXPECT_EQ(password, c.want_password);
}

// Examples: user `second` on `shared.example` passes over the first entry and gets `two`. User `v`
// on `h` matches no login, so the password stays empty even though the default entry is allowed. A
// given password survives when an entry supplies just the user.
INSTANTIATE_TEST_SUITE_P(
    Lookup, NetrcSearch,
    testing::Values(
        search_case{"ftp_known_host", "h", {}, {}, true, "u", "p"},
        search_case{"ftp_other_host_gets_default", "other", {}, {}, true, "anonymous", "x"},
        search_case{"http_other_host_gets_nothing", "other", {}, {}, false, {}, {}},
        search_case{"host_ignores_case", "H", {}, {}, false, "u", "p"},
        search_case{"url_user_matches_login", "h", "u", {}, false, "u", "p"},
        search_case{"url_user_other_login_gets_no_password", "h", "v", {}, true, "v", {}},
        search_case{"first_entry_for_login_wins", "shared.example", "second", {}, false, "second", "two"},
        search_case{"first_entry_for_host_without_user", "SHARED.example", {}, {}, false, "first", "one"},
        search_case{"both_known_untouched", "h", "a", "b", true, "a", "b"},
        search_case{"url_password_kept_without_netrc_password", "nopass.example", {}, "given", false, "np",
                    "given"},
        search_case{"default_keeps_url_password", "other", {}, "given", true, "anonymous", "given"},
        search_case{"default_not_used_with_url_user", "other", "me", {}, true, "me", {}}),
    [](const testing::TestParamInfo<search_case> &info) { return std::string(info.param.name); });

// The run's list comes from ~/.netrc, read at the first look-up, and only
// while the `netrc` setting is on.
TEST(NetrcSearchRun, ReadsHomeNetrcOnce) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto home = std::filesystem::temp_directory_path() / ("netrc-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // first look-up.
  std::ofstream(home / ".netrc") << "machine h login u password p\n";
  setenv("HOME", home.c_str(), 1);

  // The look-up with the setting off must not count as the one read of the file; otherwise the
  // next look-up would find nothing.
  opt.netrc = false;
  opt_string user, password;
  search_netrc("h", user, password, false);
  EXPECT_FALSE(user);

  opt.netrc = true;
  search_netrc("h", user, password, false);
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");

  // With the file gone, the next look-up can succeed only from the list kept in memory. It needs
  // fresh variables, since the earlier ones are already filled.
  std::filesystem::remove_all(home);
  opt_string again_user, again_password;
  search_netrc("h", again_user, again_password, false);
  EXPECT_EQ(again_user, "u") << "the file is read once per run";
  netrc_cleanup();
}

}  // namespace
