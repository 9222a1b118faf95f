// The cookie jar: Set-Cookie parsing and the domain and path rules, the
// Cookie header, and the cookie file.
#include "cookies.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "captured_log.h"
#include "init.h"
#include "scratch_dir.h"

// Found by argument-dependent lookup, so it lives beside `cookie`.
std::ostream &operator<<(std::ostream &os, const cookie &c) {
  // GoogleTest prints cookies through this operator when a comparison fails. The permanent flag is
  // not printed, so two cookies that differ only there look alike in the failure text.
  return os << "{" << c.domain << " " << c.port << " " << c.path << " " << c.name << "=" << c.value
            << (c.host_only ? " host-only" : "") << (c.secure ? " secure" : "") << " expires " << c.expires_at
            << "}";
}

namespace {

using namespace std::string_literals;

// Puts the global opt back after tests that change it. The table-driven suites below do not derive
// from this class, so their test bodies must leave opt alone. Jars need no reset, since each test
// makes its own.
class Cookies : public testing::Test {
 protected:
  void SetUp() override { saved_ = opt; }
  void TearDown() override { opt = saved_; }

 private:
  options saved_;
};

/// A cookie as a test expects it; `expires_in` is seconds from now (0: session).
cookie stored(std::string domain, int port, std::string path, std::string name, std::string value,
              bool host_only = false, bool secure = false, long expires_in = 0) {
  cookie c;
  c.domain = std::move(domain);
  c.port = port;
  c.path = std::move(path);
  c.name = std::move(name);
  c.value = std::move(value);
  c.host_only = host_only;
  c.secure = secure;
  // The two expiry fields go together: 60 gives a permanent cookie that ends at now + 60, while 0
  // gives a session cookie with expires_at 0. For a table case the clock is read when the table is
  // built, before the test runs, and expect_same has to absorb that gap.
  c.permanent = expires_in != 0;
  c.expires_at = expires_in ? std::time(nullptr) + expires_in : 0;
  return c;
}


/// Expiry times of a test and of the jar may lie a second apart.
void expect_same(const std::vector<cookie> &got, const std::vector<cookie> &want) {
  // The loop indexes both vectors by the size of got, so a mismatch has to stop here. ASSERT_EQ
  // leaves only this helper; the calling test goes on. Cookies are compared position by position,
  // so want must be in the order in which the jar lists them.
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    cookie g = got[i], w = want[i];
    EXPECT_NEAR(static_cast<double>(g.expires_at), static_cast<double>(w.expires_at), 2) << g;
    // Once the times are known to be close they are made equal in the copy, so that the comparison
    // below judges the other fields exactly.
    g.expires_at = w.expires_at;
    EXPECT_EQ(g, w);
  }
}

// ---- Set-Cookie ----

struct set_cookie_case {
  // Becomes part of the test name, so it has to be unique within the table and may hold only
  // letters, digits and underscores.
  const char *label;
  const char *host;
  int port;
  const char *path;  // without its leading "/"
  // A std::string because some cases contain a NUL byte, at which a C string would end.
  std::string set_cookie;
  // The jar starts empty, so this is the complete expected content: one cookie, or none for a
  // header that is refused or already expired.
  std::optional<cookie> expected;  // nothing: refused
};

class SetCookie : public testing::TestWithParam<set_cookie_case> {};

// Path is checked as a plain text prefix of the request path: /foo is accepted from "foobar"
// although no "/" follows the prefix, and /other is refused from "dir/page". Without a Path
// attribute the cookie gets the request's directory, so "dir/page" gives /dir/ and "page" gives /.
TEST_P(SetCookie, StoresOrRefuses) {
  const auto &c = GetParam();
  captured_log log;
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, c.host, c.port, c.path, c.set_cookie);
  if (c.expected)
    expect_same(cookie_jar_cookies(*jar), {*c.expected});
  else
    EXPECT_TRUE(cookie_jar_cookies(*jar).empty());
}

// 1 << 20 is 1,048,576 bytes; the huge_value case expects all of them to be stored, uncut.
const std::string huge(1 << 20, 'v');

// Attributes are read from left to right and the last one that sets the expiry or the domain
// decides: "Max-Age=0; Max-Age=60" keeps the cookie for 60 seconds, while "Max-Age=60" followed by
// an Expires in 1970 leaves none. An Expires that cannot be parsed is ignored, but an empty one
// refuses the whole cookie. A fractional age is truncated, so +60.9 counts as 60. A tab is allowed
// inside a value but not in a path, and a newline or NUL refuses the cookie.
INSTANTIATE_TEST_SUITE_P(
    Table, SetCookie,
    testing::Values(
        // Without Domain: host-only, bound to a port other than 80 and 443,
        // path up to the last "/" of the request path.
        set_cookie_case{"host_only_port_8080", "www.example.org", 8080, "dir/page", "a=1",
                        stored("www.example.org", 8080, "/dir/", "a", "1", true)},
        set_cookie_case{"port_80_any", "www.example.org", 80, "page", "a=1",
                        stored("www.example.org", -1, "/", "a", "1", true)},
        set_cookie_case{"port_443_any", "www.example.org", 443, "", "a=1",
                        stored("www.example.org", -1, "/", "a", "1", true)},
        // Domain attribute.
        set_cookie_case{"leading_dot", "www.example.org", 80, "", "a=1; Domain=.example.org",
                        stored("example.org", -1, "/", "a", "1")},
        set_cookie_case{"own_host", "www.example.com", 80, "", "a=1; domain=www.example.com",
                        stored("www.example.com", -1, "/", "a", "1")},
        set_cookie_case{"generic_two_labels", "www.example.com", 80, "", "a=1; Domain=example.com",
                        stored("example.com", -1, "/", "a", "1")},
        set_cookie_case{"case_ignored", "www.example.org", 80, "", "a=1; DOMAIN=EXAMPLE.ORG",
                        stored("EXAMPLE.ORG", -1, "/", "a", "1")},
        set_cookie_case{"long_first_label", "www.abcd.xy", 80, "", "a=1; Domain=abcd.xy",
                        stored("abcd.xy", -1, "/", "a", "1")},
        set_cookie_case{"registrable_under_suffix", "www.example.co.uk", 80, "", "a=1; Domain=example.co.uk",
                        stored("example.co.uk", -1, "/", "a", "1")},
        set_cookie_case{"own_ip_address", "192.168.1.10", 8080, "", "a=1; Domain=192.168.1.10",
                        stored("192.168.1.10", -1, "/", "a", "1")},
        set_cookie_case{"not_a_label_boundary", "evilexample.org", 80, "", "a=1; Domain=.example.org", {}},
        set_cookie_case{"other_host", "www.example.org", 80, "", "a=1; Domain=other.org", {}},
        set_cookie_case{"subdomain_of_host", "example.org", 80, "", "a=1; Domain=www.example.org", {}},
        set_cookie_case{"top_level_domain", "www.example.com", 80, "", "a=1; Domain=com", {}},
        set_cookie_case{"short_country_pair", "www.example.co.uk", 80, "", "a=1; Domain=co.uk", {}},
        set_cookie_case{"short_first_label", "www.abc.xy", 80, "", "a=1; Domain=abc.xy", {}},
        set_cookie_case{"public_suffix_list", "user.github.io", 80, "", "a=1; Domain=github.io", {}},
        set_cookie_case{"partial_ip_address", "192.168.1.10", 80, "", "a=1; Domain=168.1.10", {}},
        set_cookie_case{"two_leading_dots", "www.example.org", 80, "", "a=1; Domain=..example.org", {}},
        set_cookie_case{"empty_label", "www.example.org", 80, "", "a=1; Domain=www..org", {}},
        // Path attribute.
        set_cookie_case{"path_above_request", "h.example", 80, "dir/sub/page", "a=1; Path=/dir",
                        stored("h.example", -1, "/dir", "a", "1", true)},
        set_cookie_case{"path_prefix_without_boundary", "h.example", 80, "foobar", "a=1; Path=/foo",
                        stored("h.example", -1, "/foo", "a", "1", true)},
        set_cookie_case{"path_elsewhere", "h.example", 80, "dir/page", "a=1; Path=/other", {}},
        // Values.
        set_cookie_case{"quoted_value_keeps_quotes", "h.example", 80, "", "a=\"x y\"; Path=/",
                        stored("h.example", -1, "/", "a", "\"x y\"", true)},
        set_cookie_case{"empty_value", "h.example", 80, "", "a=", stored("h.example", -1, "/", "a", "", true)},
        set_cookie_case{"tab_inside_value", "h.example", 80, "", "a=x\ty",
                        stored("h.example", -1, "/", "a", "x\ty", true)},
        set_cookie_case{"star_in_name", "h.example", 80, "", "a*b=it's",
                        stored("h.example", -1, "/", "a*b", "it's", true)},
        set_cookie_case{"huge_value", "h.example", 80, "", "a=" + huge, stored("h.example", -1, "/", "a", huge, true)},
        set_cookie_case{"unknown_attributes", "h.example", 80, "", "a=1; HttpOnly; SameSite=Lax; Version=1;",
                        stored("h.example", -1, "/", "a", "1", true)},
        set_cookie_case{"secure_value_ignored", "h.example", 80, "", "a=1; secure=no",
                        stored("h.example", -1, "/", "a", "1", true, true)},
        // Expiry.
        set_cookie_case{"max_age", "h.example", 80, "", "a=1; Max-Age=60",
                        stored("h.example", -1, "/", "a", "1", true, false, 60)},
        set_cookie_case{"max_age_truncated", "h.example", 80, "", "a=1; max-age=+60.9",
                        stored("h.example", -1, "/", "a", "1", true, false, 60)},
        set_cookie_case{"later_max_age_wins", "h.example", 80, "", "a=1; Max-Age=0; Max-Age=60",
                        stored("h.example", -1, "/", "a", "1", true, false, 60)},
        set_cookie_case{"later_expires_wins", "h.example", 80, "",
                        "a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {}},
        set_cookie_case{"max_age_zero", "h.example", 80, "", "a=1; Max-Age=0", {}},
        set_cookie_case{"expires_past", "h.example", 80, "", "a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", {}},
        set_cookie_case{"expires_unparsable_ignored", "h.example", 80, "", "a=1; expires=soon",
                        stored("h.example", -1, "/", "a", "1", true)},
        set_cookie_case{"later_domain_wins", "www.example.org", 80, "", "a=1; Domain=other.org; Domain=example.org",
                        stored("example.org", -1, "/", "a", "1")},
        // Syntax errors.
        set_cookie_case{"no_equals", "h.example", 80, "", "a", {}},
        set_cookie_case{"no_name", "h.example", 80, "", "=1", {}},
        set_cookie_case{"unclosed_quote", "h.example", 80, "", "a=\"x", {}},
        set_cookie_case{"empty_parameter", "h.example", 80, "", "a=1; ; Secure", {}},
        set_cookie_case{"junk_after_name", "h.example", 80, "", "a=1; Path /x", {}},
        set_cookie_case{"empty_domain", "h.example", 80, "", "a=1; Domain=", {}},
        set_cookie_case{"empty_path", "h.example", 80, "", "a=1; Path=", {}},
        set_cookie_case{"empty_expires", "h.example", 80, "", "a=1; Expires=", {}},
        set_cookie_case{"max_age_letters", "h.example", 80, "", "a=1; Max-Age=abc", {}},
        set_cookie_case{"max_age_minus_one", "h.example", 80, "", "a=1; Max-Age=-1", {}},
        set_cookie_case{"max_age_infinite", "h.example", 80, "", "a=1; Max-Age=inf", {}},
        set_cookie_case{"max_age_nan", "h.example", 80, "", "a=1; Max-Age=nan", {}},
        set_cookie_case{"nul_in_value", "h.example", 80, "", "a=x\0y"s, {}},
        set_cookie_case{"newline_in_value", "h.example", 80, "", "a=x\ny", {}},
        set_cookie_case{"control_in_name", "h.example", 80, "", "a\x01=1", {}},
        set_cookie_case{"nul_in_path", "h.example", 80, "", "a=1; Path=/\0"s, {}},
        set_cookie_case{"tab_in_path", "h.example", 80, "a\tb", "a=1; Path=/a\tb", {}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Cookies, FarMaxAgeIsClampedToTheLatestTime) {
  auto jar = cookie_jar_new();
  // 1e300 seconds is far beyond what time_t can hold, and converting such a double directly would
  // be undefined, so the jar has to limit it first.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "a=1; Max-Age=1e300");
  const auto all = cookie_jar_cookies(*jar);
  // Stops the test before all[0] is read from an empty vector.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].expires_at, std::numeric_limits<time_t>::max());
}

TEST_F(Cookies, ExpiresFormatsAreRead) {
  // RFC 1123, RFC 850 (two-digit year), asctime and the old cookie form.
  for (const char *date : {"Wed, 09 Jun 2038 10:18:14 GMT", "Wednesday, 09-Jun-38 10:18:14 GMT",
                           "Wed Jun  9 10:18:14 2038", "Wed, 09-Jun-2038 10:18:14 GMT"}) {
    auto jar = cookie_jar_new();
    cookie_handle_set_cookie(*jar, "h.example", 80, "", "a=1; Expires="s + date);
    const auto all = cookie_jar_cookies(*jar);
    ASSERT_EQ(all.size(), 1u) << date;
    EXPECT_TRUE(all[0].permanent);
    // This is 10:18:14 UTC on 9 June 2038, so the asctime form, which names no zone, must be read
    // as GMT and the two-digit year 38 as 2038, not 1938. The number is above 2147483647 and would
    // not fit a signed 32-bit time.
    EXPECT_EQ(all[0].expires_at, 2159691494) << date;
  }
}

TEST_F(Cookies, MessagesForRefusedCookiesHideTheValue) {
  opt.debug = true;
  captured_log log;
  log_set_levels({.debug = true});
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "sid=secret; max-age=abc");
  // The position counts in the header as received, not in the masked text: "sid=secret; " takes 12
  // characters and "max-age=abc" another 11, so 23 is its end.
  EXPECT_EQ(log.fresh(), "Syntax error in Set-Cookie: sid=*password*; max-age=abc at position 23.\n");
  // The quoted value contains a semicolon. Masking has to run to the closing quote, because
  // stopping at the first ";" would print the rest of the value.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "sid=\"se;cret\"; path");
  EXPECT_EQ(log.fresh(), "Syntax error in Set-Cookie: sid=*password*; path at position 19.\n");
  cookie_handle_set_cookie(*jar, "evilexample.org", 80, "", "a=1; Domain=.example.org");
  // The domain appears without the leading dot it was sent with.
  EXPECT_EQ(log.fresh(), "Cookie coming from evilexample.org attempted to set domain to example.org\n");
  cookie_handle_set_cookie(*jar, "h.example", 80, "dir/x", "a=1; Path=/other");
  // Both paths are shown with a leading "/", although the handler was given "dir/x".
  EXPECT_EQ(log.fresh(), "Attempt to fake the path: /other, /dir/x\n");
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "sid=secret; Max-Age=60");
  // Kept in a variable because fresh() hands out each piece of log text once and three checks need
  // this line. The expiry depends on the clock, so only the text on either side of it is compared.
  const std::string stored_line = log.fresh();
  EXPECT_NE(stored_line.find("Stored cookie h.example -1 (ANY) / <permanent> <insecure> [expiry "), std::string::npos)
      << stored_line;
  EXPECT_NE(stored_line.find("] sid *password*\n"), std::string::npos) << stored_line;
  EXPECT_EQ(stored_line.find("secret"), std::string::npos);
}

TEST_F(Cookies, NewCookieReplacesTheOneWithSameDomainPathNameAndPort) {
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "", "a=1; Domain=example.org");
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "dir/x", "a=2; Domain=example.org");
  cookie_handle_set_cookie(*jar, "www.example.org", 8080, "", "a=3");
  // Domains compare without regard to case, so this replaces a=1 even though another host sent it,
  // and the jar takes over the new spelling. The cookie for /dir/ has another path and the one on
  // 8080 another port, so both stay.
  cookie_handle_set_cookie(*jar, "shop.example.org", 80, "", "a=4; Domain=EXAMPLE.org");
  // Within one domain the newest cookie comes first, so a=4 is listed before a=2.
  expect_same(cookie_jar_cookies(*jar), {stored("EXAMPLE.org", -1, "/", "a", "4"),
                                         stored("example.org", -1, "/dir/", "a", "2"),
                                         stored("www.example.org", 8080, "/", "a", "3", true)});
  // Max-Age=0 removes only the cookie with the same path and port.
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "", "a=x; Domain=example.org; Max-Age=0");
  // Sent from port 80, this stands for a cookie valid on any port, which is not the one bound to
  // 8080, so a=3 survives.
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "", "a=x; Max-Age=0");
  expect_same(cookie_jar_cookies(*jar), {stored("example.org", -1, "/dir/", "a", "2"),
                                         stored("www.example.org", 8080, "/", "a", "3", true)});
}

// ---- the Cookie header ----

/// A jar holding the cookies of a cookie-file text.
cookie_jar_ptr jar_from(const std::string &file_text) {
  // Filling the jar from file text lets a case hold cookies that a Set-Cookie header could not
  // bring in, such as one for .org or .168.1.10. That way the sending rules are tested by
  // themselves.
  auto jar = cookie_jar_new();
  cookie_jar_load_text(*jar, file_text);
  return jar;
}

struct header_case {
  const char *label;
  // Seven fields separated by tabs: domain, TRUE if subdomains get the cookie too, path, TRUE if
  // it is secure, expiry, name and value. An expiry of 0 marks a session cookie.
  std::string file;  // the jar, as cookie-file lines
  const char *host;
  int port;
  // Given without its leading "/", as in the Set-Cookie table.
  const char *path;
  bool secure;
  // No value means that no Cookie header is to be sent at all, which differs from an empty header.
  std::optional<std::string> header;
};

class CookieHeader : public testing::TestWithParam<header_case> {};

TEST_P(CookieHeader, ChoosesAndOrdersCookies) {
  const auto &c = GetParam();
  auto jar = jar_from(c.file);
  EXPECT_EQ(cookie_header(*jar, c.host, c.port, c.path, c.secure), c.header);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CookieHeader,
    testing::Values(
        header_case{"longer_path_first",
                    ".example.org\tTRUE\t/\tFALSE\t0\ta\troot\n"
                    ".example.org\tTRUE\t/dir/\tFALSE\t0\ta\tdir\n",
                    "www.example.org", 80, "dir/page", false, "a=dir; a=root"},
        header_case{"longer_domain_first",
                    ".example.org\tTRUE\t/dir/\tFALSE\t0\tb\t2\n"
                    "www.example.org\tFALSE\t/\tFALSE\t0\tc\t1\n",
                    "www.example.org", 80, "dir/page", false, "c=1; b=2"},
        header_case{"ties_in_name_order",
                    "h.example\tFALSE\t/\tFALSE\t0\tz\t1\n"
                    "h.example\tFALSE\t/\tFALSE\t0\tb\t2\n"
                    "h.example\tFALSE\t/\tFALSE\t0\tm\t3\n",
                    "h.example", 80, "", false, "b=2; m=3; z=1"},
        header_case{"same_pair_sent_once_most_specific",
                    ".example.org\tTRUE\t/\tFALSE\t0\ta\t1\n"
                    ".www.example.org\tTRUE\t/\tFALSE\t0\ta\t1\n"
                    ".example.org\tTRUE\t/d/\tFALSE\t0\tb\t2\n",
                    "www.example.org", 80, "d/x", false, "a=1; b=2"},
        header_case{"path_prefix_without_boundary", "h.example\tFALSE\t/foo\tFALSE\t0\ta\t1\n", "h.example", 80,
                    "foobar", false, "a=1"},
        header_case{"path_not_matching", "h.example\tFALSE\t/dir/\tFALSE\t0\ta\t1\n", "h.example", 80, "dir",
                    false, std::nullopt},
        header_case{"secure_not_over_http", "h.example\tFALSE\t/\tTRUE\t0\ta\t1\n", "h.example", 80, "", false,
                    std::nullopt},
        header_case{"secure_over_https", "h.example\tFALSE\t/\tTRUE\t0\ta\t1\n", "h.example", 443, "", true, "a=1"},
        header_case{"port_bound", "h.example:8080\tFALSE\t/\tFALSE\t0\ta\t1\n", "h.example", 80, "", false,
                    std::nullopt},
        header_case{"port_bound_same_port", "h.example:8080\tFALSE\t/\tFALSE\t0\ta\t1\n", "h.example", 8080, "",
                    false, "a=1"},
        header_case{"host_only_not_to_subdomain", "example.org\tFALSE\t/\tFALSE\t0\ta\t1\n", "www.example.org", 80,
                    "", false, std::nullopt},
        header_case{"domain_cookie_to_subdomain", ".example.org\tTRUE\t/\tFALSE\t0\ta\t1\n", "shop.example.org", 80,
                    "", false, "a=1"},
        header_case{"host_case_ignored", "H.Example\tFALSE\t/\tFALSE\t0\ta\t1\n", "h.example", 80, "", false,
                    "a=1"},
        header_case{"no_parent_of_ipv4", ".168.1.10\tTRUE\t/\tFALSE\t0\ta\t1\n", "192.168.1.10", 80, "", false,
                    std::nullopt},
        header_case{"no_top_level_domain", ".org\tTRUE\t/\tFALSE\t0\ta\t1\n", "example.org", 80, "", false,
                    std::nullopt},
        header_case{"empty_jar", "", "h.example", 80, "", false, std::nullopt}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Cookies, ExpiredCookiesAreNotSent) {
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "a=1");
  // A Max-Age of -5 puts the expiry five seconds into the past, so b must not appear in the
  // header.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "b=2; Max-Age=-5");
  EXPECT_EQ(cookie_header(*jar, "h.example", 80, "", false), "a=1");
  // The expired cookie takes the place of the valid one. The jar must not fall back to the old
  // value, and with nothing left to send there is no header.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "a=1; Max-Age=-5");
  EXPECT_EQ(cookie_header(*jar, "h.example", 80, "", false), std::nullopt);
}

// ---- the cookie file ----

/// The file without its "# Generated by Trov on ..." line.
std::string without_date(std::string text) {
  const size_t at = text.find("# Generated by Trov on ");
  // The line is erased together with its newline, so the blank line after it remains for the
  // comparison. If no newline followed, the unsigned length would wrap to a huge number and
  // erase() would cut to the end of the text.
  if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

TEST_F(Cookies, SaveWritesTheFileFormatAndLoadReadsItBack) {
  scratch_dir dir;
  // Needed for the cookie s below, which has no expiry and would otherwise be left out of the
  // file.
  opt.keepsessioncookies = true;
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "d/x", "a=1; Domain=example.org; Max-Age=3600; Secure");
  cookie_handle_set_cookie(*jar, "h.example", 8080, "", "s=\"x y\"");
  // The colons of an IPv6 address would run into the one before the port, so the file writes this
  // host as [::1]:8080.
  cookie_handle_set_cookie(*jar, "::1", 8080, "", "six=6; Max-Age=3600");
  // Naming the host in Domain makes a second cookie with the same name and path: it is valid on
  // any port and not host-only. The file marks that with a leading dot and TRUE.
  cookie_handle_set_cookie(*jar, "::1", 80, "", "six=any; Max-Age=3600; Domain=::1");
  // The value is the last field of a line, so a tab inside it can be written as it is and read
  // back whole.
  cookie_handle_set_cookie(*jar, "www.example.org", 80, "", "b=tab\there; Domain=example.org; Max-Age=3600");
  // Already expired when the jar is saved, so no line for it is expected in the file.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "gone=1; Max-Age=-5");
  cookie_jar_save(*jar, "cookies.txt");

  // One expiry serves all the expected lines but the session cookie's, since those cookies were
  // set with the same Max-Age of 3600.
  const std::string expiry = std::to_string(cookie_jar_cookies(*jar)[0].expires_at);
  // Cookies of one domain are written newest first, so b comes before a although it was set later.
  // The session cookie is written with expiry 0.
  EXPECT_EQ(without_date(read_whole_file("cookies.txt")),
            "# HTTP cookie file.\n# Edit at your own risk.\n\n"
            ".example.org\tTRUE\t/\tFALSE\t" + expiry + "\tb\ttab\there\n"
            ".example.org\tTRUE\t/d/\tTRUE\t" + expiry + "\ta\t1\n"
            "h.example:8080\tFALSE\t/\tFALSE\t0\ts\t\"x y\"\n"
            ".[::1]\tTRUE\t/\tFALSE\t" + expiry + "\tsix\tany\n"
            "[::1]:8080\tFALSE\t/\tFALSE\t" + expiry + "\tsix\t6\n");

  // Each line is stored as the newest of its chain, so order aside the jar comes back whole.
  auto reloaded = cookie_jar_new();
  cookie_jar_load(*reloaded, "cookies.txt");
  std::vector<cookie> kept = cookie_jar_cookies(*jar), back = cookie_jar_cookies(*reloaded);
  // The jar may still hold the expired cookie, which the file leaves out, so it is taken out
  // before comparing.
  std::erase_if(kept, [](const cookie &c) { return c.name == "gone"; });
  // Domain, port, path and name together identify a cookie in a jar, so no two elements tie and
  // the sorted order is fixed. Without the port, the two "six" cookies would differ by domain,
  // port and path in nothing.
  const auto by_content = [](const cookie &a, const cookie &b) {
    return std::tie(a.domain, a.port, a.path, a.name) < std::tie(b.domain, b.port, b.path, b.name);
  };
  std::sort(kept.begin(), kept.end(), by_content);
  std::sort(back.begin(), back.end(), by_content);
  EXPECT_EQ(back, kept);
}

TEST_F(Cookies, SessionCookiesAreSavedOnlyWhenKept) {
  scratch_dir dir;
  auto jar = cookie_jar_new();
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "session=1");
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "permanent=1; Max-Age=60");
  // Relies on keepsessioncookies being off when the test starts; the same jar is then saved again
  // with it on, so the option is the only difference between the two files.
  cookie_jar_save(*jar, "plain.txt");
  opt.keepsessioncookies = true;
  cookie_jar_save(*jar, "kept.txt");
  const std::string plain = read_whole_file("plain.txt"), kept = read_whole_file("kept.txt");
  EXPECT_EQ(plain.find("session"), std::string::npos);
  EXPECT_NE(plain.find("\tpermanent\t1\n"), std::string::npos);
  EXPECT_NE(kept.find("h.example\tFALSE\t/\tFALSE\t0\tsession\t1\n"), std::string::npos);
  auto reloaded = cookie_jar_new();
  cookie_jar_load(*reloaded, "kept.txt");
  const auto all = cookie_jar_cookies(*reloaded);
  ASSERT_EQ(all.size(), 2u);
  // all[0] is the session cookie because loading turns the order round: the jar lists "permanent"
  // first as the newer one, the file keeps that order, and the last line read becomes the newest
  // in the new jar.
  EXPECT_FALSE(all[0].permanent);
  EXPECT_EQ(all[0].expires_at, 0);
}

struct file_line_case {
  const char *label;
  // A std::string so that a line may contain NUL bytes. Many cases end without a newline, which
  // the loader must accept for the last line of a file.
  std::string line;
  std::optional<cookie> expected;  // nothing: skipped
};

class CookieFileLine : public testing::TestWithParam<file_line_case> {};

TEST_P(CookieFileLine, LoadsOrSkips) {
  captured_log log;
  auto jar = jar_from(GetParam().line);
  if (GetParam().expected)
    expect_same(cookie_jar_cookies(*jar), {*GetParam().expected});
  else
    EXPECT_TRUE(cookie_jar_cookies(*jar).empty());
  // Bad lines are skipped without any message, so the log has to stay empty for refused and
  // accepted lines alike.
  EXPECT_EQ(log.text(), "");
}

// Seven fields are needed, but the last may be empty: a line that ends in "a" and a tab loads with
// an empty value, while one that ends in "a" has six fields and is skipped. Only the exact word
// TRUE sets a flag, so "true" and "yes" count as no. Port 0 becomes -1, valid on any port, and
// 70000 is out of range. An expiry of 0.4 truncates to 0 and makes a session cookie, whereas 1000
// is a moment in 1970 and has passed.
INSTANTIATE_TEST_SUITE_P(
    Table, CookieFileLine,
    testing::Values(
        file_line_case{"domain_cookie", ".example.org\tTRUE\t/p\tTRUE\t4115787494\ta\tb c\n",
                       [] {
                         // stored() takes an expiry relative to now, but the file holds an
                         // absolute time, so both expiry fields are set by hand. The time lies in
                         // the year 2100, so the cookie loads as unexpired.
                         cookie c = stored("example.org", -1, "/p", "a", "b c", false, true);
                         c.permanent = true;
                         c.expires_at = 4115787494;
                         return c;
                       }()},
        file_line_case{"crlf_and_leading_blanks", "  \th.example\tFALSE\t/\tFALSE\t0\ta\t1\r\n",
                       stored("h.example", -1, "/", "a", "1", true)},
        file_line_case{"value_may_hold_tabs", "h.example\tFALSE\t/\tFALSE\t0\ta\t1\t2",
                       stored("h.example", -1, "/", "a", "1\t2", true)},
        file_line_case{"empty_value", "h.example\tFALSE\t/\tFALSE\t0\ta\t", stored("h.example", -1, "/", "a", "", true)},
        file_line_case{"not_TRUE_means_host_only", "h.example\ttrue\t/\tyes\t0\ta\t1",
                       stored("h.example", -1, "/", "a", "1", true)},
        file_line_case{"port_zero_means_any", "h.example:0\tFALSE\t/\tFALSE\t0\ta\t1",
                       stored("h.example", -1, "/", "a", "1", true)},
        file_line_case{"bracketed_host_and_port", "[::1]:8080\tFALSE\t/\tFALSE\t0\ta\t1",
                       stored("::1", 8080, "/", "a", "1", true)},
        file_line_case{"fractional_expiry_below_one_is_session", "h.example\tFALSE\t/\tFALSE\t0.4\ta\t1",
                       stored("h.example", -1, "/", "a", "1", true)},
        file_line_case{"comment", "# h.example\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"http_only_line_is_a_comment", "#HttpOnly_h.example\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"six_fields", "h.example\tFALSE\t/\tFALSE\t0\ta", {}},
        file_line_case{"empty_field", "h.example\tFALSE\t\tFALSE\t0\ta\t1", {}},
        file_line_case{"spaces_for_tabs", "h.example FALSE / FALSE 0 a 1", {}},
        file_line_case{"unreadable_expiry", "h.example\tFALSE\t/\tFALSE\tsoon\ta\t1", {}},
        file_line_case{"infinite_expiry", "h.example\tFALSE\t/\tFALSE\tinf\ta\t1", {}},
        file_line_case{"expired", "h.example\tFALSE\t/\tFALSE\t1000\ta\t1", {}},
        file_line_case{"only_a_dot", ".\tTRUE\t/\tFALSE\t0\ta\t1", {}},
        // Domains the field could not carry back: the reader would strip the
        // dot or blank, or take the line for a comment.
        file_line_case{"two_leading_dots", "..example.org\tTRUE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"domain_after_dot_is_a_comment_sign", ".#x\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"domain_after_dot_is_blank", ". x\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"port_out_of_range", "h.example:70000\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"unclosed_bracket", "[::1\tFALSE\t/\tFALSE\t0\ta\t1", {}},
        file_line_case{"nul_in_value", "h.example\tFALSE\t/\tFALSE\t0\ta\tx\0y"s, {}},
        file_line_case{"cr_inside_value", "h.example\tFALSE\t/\tFALSE\t0\ta\tx\ry", {}},
        file_line_case{"nul_in_name", "h.example\tFALSE\t/\tFALSE\t0\ta\0b\t1"s, {}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Cookies, LaterDuplicateLineReplacesEarlierAndGarbageIsSkipped) {
  auto jar = jar_from(
      "# HTTP cookie file.\n"
      "h.example\tFALSE\t/\tFALSE\t0\ta\told\n"
      "\x01\x02garbage\n"
      "\n"
      "h.example\tFALSE\t/\tFALSE\t0\ta\tnew\n"
      "h.example\tFALSE\t/\tFALSE\t0\tb\t2");
  // Neither the line of control characters nor the empty line ends the loading, the second line
  // for a replaces the first, and the last line counts without a newline.
  EXPECT_EQ(cookie_header(*jar, "h.example", 80, "", false), "a=new; b=2");
}

TEST_F(Cookies, UnreadableFileIsReportedAndLeavesTheJar) {
  scratch_dir dir;
  captured_log log;
  auto jar = jar_from("h.example\tFALSE\t/\tFALSE\t0\ta\t1\n");
  cookie_jar_load(*jar, "missing.txt");
  EXPECT_EQ(log.text(), "Cannot open cookies file 'missing.txt': No such file or directory\n");
  // A failed load adds nothing and removes nothing: the cookie loaded before is still there.
  EXPECT_EQ(cookie_jar_cookies(*jar).size(), 1u);
}

TEST_F(Cookies, SaveKeepsTheModeAndFollowsSymbolicLinks) {
  scratch_dir dir;
  // The cookie has a far expiry because session cookies are not saved by default, and the checks
  // below look for its line in each file.
  auto jar = jar_from("h.example\tFALSE\t/\tFALSE\t4115787494\ta\t1\n");
  cookie_jar_save(*jar, "new.txt");
  // A new file is readable and writable by its owner only, since cookies often carry login
  // sessions.
  EXPECT_EQ(std::filesystem::status("new.txt").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  write_whole_file("shared.txt", "old");
  // Set explicitly, so that the umask of the test run has no influence on the starting mode.
  chmod("shared.txt", 0644);
  cookie_jar_save(*jar, "shared.txt");
  struct stat st;
  ASSERT_EQ(stat("shared.txt", &st), 0);
  // The mask removes the file type bits from st_mode. Saving must leave an existing file at 0644
  // and not narrow it to the mode used for new files.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(read_whole_file("shared.txt").find("\ta\t1\n"), std::string::npos);

  // The link dangles at first: target.txt does not exist until saving through the link creates it.
  std::filesystem::create_symlink("target.txt", "link.txt");
  cookie_jar_save(*jar, "link.txt");
  // Renaming a new file over link.txt would replace the link itself, so the save has to resolve it
  // first.
  EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
  EXPECT_NE(read_whole_file("target.txt").find("\ta\t1\n"), std::string::npos);
  // Nothing is left behind but the files named.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "new.txt", "shared.txt", "target.txt"}));
}

TEST_F(Cookies, FailedSaveLeavesTheOldFileWhole) {
  scratch_dir dir;
  captured_log log;
  std::string text;
  // Each line is at least 40 bytes long, so 2000 of them make 80,000 bytes or more, far beyond the
  // limit of 4096 set below. The expiry is far off, so the cookies are written at all.
  for (int i = 0; i < 2000; ++i) text += "h.example\tFALSE\t/\tFALSE\t4115787494\tn" + std::to_string(i) + "\tv\n";
  auto jar = jar_from(text);
  write_whole_file("cookies.txt", "previous contents\n");

  // A file-size limit makes the write fail part of the way through.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG; the signal's default action
  // would end the test process.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  cookie_jar_save(*jar, "cookies.txt");
  // Restored before anything is checked, because the limit applies to the whole process and would
  // also hit files written by later tests.
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(log.text(), "Error writing to 'cookies.txt': File too large\n");
  EXPECT_EQ(read_whole_file("cookies.txt"), "previous contents\n");
  // The old file is the only entry, so no partly written temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

TEST_F(Cookies, SaveReportsAFileThatCannotBeCreated) {
  scratch_dir dir;
  captured_log log;
  auto jar = jar_from("h.example\tFALSE\t/\tFALSE\t4115787494\ta\t1\n");
  // The directory is missing, so the failure comes when the file is opened and the message names
  // the open, not a write.
  cookie_jar_save(*jar, "no-such-dir/cookies.txt");
  EXPECT_EQ(log.text(), "Cannot open cookies file 'no-such-dir/cookies.txt': No such file or directory\n");
  // text() leaves the log as it is, so this call discards the first message before the next one is
  // read.
  log.fresh();
  // On Linux this device can be opened but refuses all writes with ENOSPC, so the error shows up
  // only when data is written out.
  cookie_jar_save(*jar, "/dev/full");
  EXPECT_EQ(log.fresh(), "Error writing to '/dev/full': No space left on device\n");
}

TEST_F(Cookies, HostileNamesAndValuesNeverAddLines) {
  scratch_dir dir;
  captured_log log;
  // All cookies here are session cookies. Without this option none would be written, and a hostile
  // one that got into the jar would go unnoticed.
  opt.keepsessioncookies = true;
  auto jar = cookie_jar_new();
  // The first string would add a complete line for evil.example if its newline reached the file,
  // and the tab in the third would shift the fields of its line. The s suffix keeps the text after
  // the NUL in the fourth, and the last hides its newline inside quotes.
  for (const std::string &hostile :
       {"a=1\nevil.example\tTRUE\t/\tFALSE\t0\tx\ty"s, "a=1\r\nx"s, "a\tb=1"s, "a=1\0\nx"s, "a=\"1\n2\""s})
    cookie_handle_set_cookie(*jar, "h.example", 80, "", hostile);
  // A valid cookie shows that saving still works after the refusals, and that a tab in a value
  // adds no line.
  cookie_handle_set_cookie(*jar, "h.example", 80, "", "ok=1\t2");
  cookie_jar_save(*jar, "cookies.txt");
  EXPECT_EQ(without_date(read_whole_file("cookies.txt")),
            "# HTTP cookie file.\n# Edit at your own risk.\n\nh.example\tFALSE\t/\tFALSE\t0\tok\t1\t2\n");
}

}  // namespace
