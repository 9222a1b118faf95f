#include "url.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "init.h"
#include "iri.h"

namespace {

// Every test starts from the built-in settings and an enabled scheme table.
class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override { url_set_settings({}); }
  void TearDown() override {
    url_set_settings({});
    for (auto &s : supported_schemes) s.flags &= ~SCHEME_FLAG_DISABLED;
  }
};

url_ptr parse(std::string_view text, bool percent_encode = true, int *error = nullptr) {
  return url_parse(text, error, nullptr, percent_encode);
}

// ---------------------------------------------------------------------------
// Parsing

struct parse_case {
  const char *input;
  scheme_id scheme;
  const char *host;
  int port;
  const char *path;
  const char *text;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> params = std::nullopt;
  std::optional<std::string> fragment = std::nullopt;
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> password = std::nullopt;
};

TEST_F(UrlTest, ParsesValidUrls) {
  const parse_case cases[] = {
      {"HTTP://h/x", SCHEME_ID_HTTP, "h", 80, "x", "http://h/x"},
      {"http://H/x", SCHEME_ID_HTTP, "h", 80, "x", "http://h/x"},
      {"http://h", SCHEME_ID_HTTP, "h", 80, "", "http://h/"},
      {"http://h:/x", SCHEME_ID_HTTP, "h", 80, "x", "http://h/x"},
      {"http://h:80/x", SCHEME_ID_HTTP, "h", 80, "x", "http://h/x"},
      {"http://h:65535/", SCHEME_ID_HTTP, "h", 65535, "", "http://h:65535/"},
      {"http://h:0/", SCHEME_ID_HTTP, "h", 0, "", "http://h:0/"},
      {"https://h/", SCHEME_ID_HTTPS, "h", 443, "", "https://h/"},
      {"https://h:80/", SCHEME_ID_HTTPS, "h", 80, "", "https://h:80/"},
      {"ftp://h/x", SCHEME_ID_FTP, "h", 21, "x", "ftp://h/x"},
      {"http://u:@h/", SCHEME_ID_HTTP, "h", 80, "", "http://u:@h/", {}, {}, {}, "u", ""},
      {"http://u@h/", SCHEME_ID_HTTP, "h", 80, "", "http://u@h/", {}, {}, {}, "u", std::nullopt},
      {"http://u%40x:p%3Aw@h/", SCHEME_ID_HTTP, "h", 80, "", "http://u%40x:p%3Aw@h/", {}, {}, {}, "u@x", "p:w"},
      {"http://[::1]/", SCHEME_ID_HTTP, "::1", 80, "", "http://[::1]/"},
      {"http://[::1]:8080/x", SCHEME_ID_HTTP, "::1", 8080, "x", "http://[::1]:8080/x"},
      {"http://[::FFFF:1.2.3.4]/", SCHEME_ID_HTTP, "::ffff:1.2.3.4", 80, "", "http://[::ffff:1.2.3.4]/"},
      {"http://h/a#f", SCHEME_ID_HTTP, "h", 80, "a", "http://h/a", {}, {}, "f"},
      {"http://h/a?q=1#f", SCHEME_ID_HTTP, "h", 80, "a", "http://h/a?q=1", "q=1", {}, "f"},
      {"http://h?q", SCHEME_ID_HTTP, "h", 80, "", "http://h/?q", "q"},
      {"http://h#f", SCHEME_ID_HTTP, "h", 80, "", "http://h/", {}, {}, "f"},
      {"ftp://h/f;type=a", SCHEME_ID_FTP, "h", 21, "f", "ftp://h/f;type=a", {}, "type=a"},
      {"http://h/f;type=a", SCHEME_ID_HTTP, "h", 80, "f;type=a", "http://h/f;type=a"},
      {"ftp://h/a?b", SCHEME_ID_FTP, "h", 21, "a?b", "ftp://h/a?b"},
      {"http://h/a/./b/../c", SCHEME_ID_HTTP, "h", 80, "a/c", "http://h/a/c"},
      {"http://h/../x", SCHEME_ID_HTTP, "h", 80, "x", "http://h/x"},
      {"ftp://h/../x", SCHEME_ID_FTP, "h", 21, "../x", "ftp://h/../x"},
      {"http://H%41st/", SCHEME_ID_HTTP, "hast", 80, "", "http://hast/"},
      {"http://h/a b", SCHEME_ID_HTTP, "h", 80, "a%20b", "http://h/a%20b"},
      // A decoded ";" stays escaped so that the text names the same FTP host.
      {"ftp://a%3Bb/x", SCHEME_ID_FTP, "a;b", 21, "x", "ftp://a%3Bb/x"},
      {"http://h:8080", SCHEME_ID_HTTP, "h", 8080, "", "http://h:8080/"},
      {"http://h?", SCHEME_ID_HTTP, "h", 80, "", "http://h/?", ""},
      {"ftp://h/a;", SCHEME_ID_FTP, "h", 21, "a", "ftp://h/a;", {}, ""},
      {"ftp://[::1]:2121;type=i", SCHEME_ID_FTP, "::1", 2121, "", "ftp://[::1]:2121/;type=i", {}, "type=i"},
      {"http://u:p:q@h/", SCHEME_ID_HTTP, "h", 80, "", "http://u:p%3Aq@h/", {}, {}, {}, "u", "p:q"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    int error = -1;
    url_ptr u = parse(c.input, true, &error);
    ASSERT_TRUE(u);
    EXPECT_EQ(error, URL_ERR_NONE);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->params, c.params);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST_F(UrlTest, SplitsPathIntoUnescapedDirectoryAndFile) {
  url_ptr u = parse("http://h/a%20b/c%2Fd");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "a%20b/c%2Fd");
  EXPECT_EQ(u->directory, "a b");
  EXPECT_EQ(u->file_part, "c/d");
  u = parse("http://h/d/e/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->directory, "d/e");
  EXPECT_EQ(u->file_part, "");
  u = parse("http://h/f.html");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->directory, "");
  EXPECT_EQ(u->file_part, "f.html");
}

struct error_case {
  const char *input;
  url_error_code code;
  const char *message;
};

TEST_F(UrlTest, RejectsMalformedUrlsWithTheirMessages) {
  const error_case cases[] = {
      {"http://h:65536/", URL_ERR_BAD_PORT, "Bad port number"},
      {"http://h:8a/", URL_ERR_BAD_PORT, "Bad port number"},
      {"http://h:99999999999999999999/", URL_ERR_BAD_PORT, "Bad port number"},
      {"http://@h/", URL_ERR_INVALID_USER, "Invalid user name"},
      {"http://:pw@h/", URL_ERR_INVALID_USER, "Invalid user name"},
      {"http:///x", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://u@/x", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://[::1/", URL_ERR_UNTERMINATED_IPV6, "Unterminated IPv6 numeric address"},
      {"http://[1:2]/", URL_ERR_INVALID_IPV6, "Invalid IPv6 numeric address"},
      {"http://[]/", URL_ERR_INVALID_IPV6, "Invalid IPv6 numeric address"},
      {"http://[::1]x/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"mailto:x", URL_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme 'mailto'"},
      {"foo://x", URL_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme 'foo'"},
      {"http:x", URL_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme 'http'"},
      {"www", URL_ERR_SCHEME_MISSING, "Scheme missing"},
      {"/x/y", URL_ERR_SCHEME_MISSING, "Scheme missing"},
      // Decoded hosts that would name a path, another authority or a control sequence.
      {"http://a%2Fb/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%2F..%2F..%2Fetc/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%20b/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%0Ab/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%7Fb/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%5Cb/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%3A80/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%40b/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%23b/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a%5Bb%5D/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://u@a@b/", URL_ERR_INVALID_HOST, "Invalid host name"},
      {"http://a\\b/", URL_ERR_INVALID_HOST, "Invalid host name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    int error = -1;
    EXPECT_FALSE(parse(c.input, true, &error));
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(url_error(c.input, error), c.message);
  }
}

TEST_F(UrlTest, ErrorCodeIsOptional) { EXPECT_FALSE(url_parse("www", nullptr, nullptr, false)); }

TEST_F(UrlTest, EveryErrorCodeHasItsMessage) {
  const char *messages[] = {"No error",
                            "Unsupported scheme 'x'",
                            "Scheme missing",
                            "Invalid host name",
                            "Bad port number",
                            "Invalid user name",
                            "Unterminated IPv6 numeric address",
                            "IPv6 addresses not supported",
                            "Invalid IPv6 numeric address"};
  for (int code = URL_ERR_NONE; code <= URL_ERR_INVALID_IPV6; ++code) EXPECT_EQ(url_error("x:y", code), messages[code]);
}

TEST_F(UrlTest, DisabledHttpsReadsAsNotCompiledIn) {
  scheme_disable(SCHEME_ID_HTTPS);
  int error = -1;
  EXPECT_FALSE(parse("https://h/", true, &error));
  EXPECT_EQ(error, URL_ERR_UNSUPPORTED_SCHEME);
  EXPECT_EQ(url_error("HTTPS://h/", error), "HTTPS support not compiled in");
  EXPECT_EQ(url_scheme("https://h/"), SCHEME_ID_INVALID);
  EXPECT_FALSE(url_valid_scheme("https://h/"));
  EXPECT_TRUE(parse("http://h/"));
}

TEST_F(UrlTest, TextKeptAsWrittenOnlyWithIriOffAndNothingNormalised) {
  url_set_settings({.iri = false});
  const std::pair<const char *, const char *> cases[] = {
      {"HTTP://h/x", "HTTP://h/x"},
      {"http://h:80/x", "http://h:80/x"},
      {"http://H/x", "http://h/x"},          // host changed
      {"http://h/a/../x", "http://h/x"},     // path simplified
      {"http://h/x#f", "http://h/x"},        // fragment
      {"HTTP://h", "http://h/"},             // empty path
      {"http://h/a b", "http://h/a%20b"},    // percent-encoded input is the working text
  };
  for (const auto &[in, text] : cases) {
    SCOPED_TRACE(in);
    url_ptr u = parse(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, text);
  }
  url_ptr raw = parse("http://h/a b", false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "http://h/a b");
}

TEST_F(UrlTest, PercentEncodeFlagRepairsOnlyWhatIsWrong) {
  url_ptr u = parse("http://h/a b%zz%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text, "http://h/a%20b%25zz%41");
  u = parse("http://h/a b", false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "a b");
}

// ---------------------------------------------------------------------------
// Escaping

TEST_F(UrlTest, EscapingFunctions) {
  EXPECT_EQ(url_escape("a b%/?#:~\x01\xff"), "a%20b%25/?%23%3A~%01%FF");
  EXPECT_EQ(url_escape_unsafe_and_reserved("a b%/?#:~&="), "a%20b%25%2F%3F%23%3A~%26%3D");
  const std::pair<const char *, const char *> reencode[] = {
      {"a b", "a%20b"},   {"%zz", "%25zz"},     {"%4", "%254"},      {"%41", "%41"},     {"%", "%25"},
      {"#:@[]?&", "#:@[]?&"}, {"\xC3\xA9", "%C3%A9"}, {"x\"<>", "x%22%3C%3E"}, {"", ""},
  };
  for (const auto &[in, out] : reencode) EXPECT_EQ(reencode_escapes(in), out) << in;
  const std::pair<const char *, const char *> unescape[] = {
      {"%41%6a", "Aj"}, {"%00", "%00"}, {"%4", "%4"}, {"%", "%"}, {"%zz%20", "%zz "}, {"a%2Fb", "a/b"},
  };
  for (const auto &[in, out] : unescape) {
    std::string s = in;
    EXPECT_EQ(url_unescape(s), out) << in;
  }
  const std::pair<const char *, const char *> non_ascii[] = {
      {"%E9%e9", "\xE9\xE9"}, {"%2F%3F%23%25%26%7F", "%2F%3F%23%25%26%7F"}, {"%80a%FF", "\x80" "a\xFF"},
      {"%C3%A9%2F", "\xC3\xA9%2F"}, {"%00%E", "%00%E"},
  };
  for (const auto &[in, out] : non_ascii) {
    std::string s = in;
    EXPECT_EQ(url_unescape_non_ascii(s), out) << in;
  }
}

// ---------------------------------------------------------------------------
// Texts

TEST_F(UrlTest, UrlStringCredentialModes) {
  url_ptr u = parse("http://u:p@h:8080/d/f;x?q#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, CREDENTIALS_SHOW), "http://u:p@h:8080/d/f;x?q");
  EXPECT_EQ(url_string(*u, CREDENTIALS_MASK_PASSWORD), "http://u:*password*@h:8080/d/f;x?q");
  EXPECT_EQ(url_string(*u, CREDENTIALS_OMIT), "http://h:8080/d/f;x?q");
  u = parse("ftp://u@h/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, CREDENTIALS_MASK_PASSWORD), "ftp://u@h/x");
}

TEST_F(UrlTest, CredentialsWithDelimitersSurviveARoundTrip) {
  url u;
  u.scheme = SCHEME_ID_HTTP;
  u.host = "h";
  u.port = 80;
  u.user = "a/b?c;d@e";
  u.password = "p:w/x?y#z;@";
  std::string text = url_string(u, CREDENTIALS_SHOW);
  EXPECT_EQ(text, "http://a%2Fb%3Fc%3Bd%40e:p%3Aw%2Fx%3Fy%23z%3B%40@h/");
  url_ptr back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, u.user);
  EXPECT_EQ(back->password, u.password);
  EXPECT_EQ(back->host, "h");
  EXPECT_EQ(back->path, "");
  EXPECT_EQ(url_masked_text(text), "http://a%2Fb%3Fc%3Bd%40e:*password*@h/");
}

TEST_F(UrlTest, MaskedTextNeverShowsThePassword) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://u:secret@h/x", "http://u:*password*@h/x"},
      {"http://h/x", "http://h/x"},
      // Unparsable texts: everything between the user's ":" and the last "@".
      {"http://u:se/cr?et@h/x", "http://u:*password*@h/x"},
      {"http://u:secret@h:bad/", "http://u:*password*@h:bad/"},
      {"foo://u:secret@h/", "foo://u:*password*@h/"},
      {"u:secret@h", "u:*password*@h"},
      {"http://h:bad/", "http://h:bad/"},
      {"nonsense", "nonsense"},
  };
  for (const auto &[in, out] : cases) {
    EXPECT_EQ(url_masked_text(in), out) << in;
    EXPECT_EQ(url_masked_text(in).find("secret"), std::string::npos) << in;
  }
}

TEST_F(UrlTest, FullPathIsTheRequestTarget) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://h", "/"}, {"http://h/a/b?x=1#f", "/a/b?x=1"}, {"ftp://h/f;type=i", "/f;type=i"}, {"http://h/a;b", "/a;b"},
  };
  for (const auto &[in, out] : cases) {
    url_ptr u = parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(url_full_path(*u), out) << in;
  }
}

TEST_F(UrlTest, SetDirAndFileRebuildPathAndText) {
  url_ptr u = parse("ftp://u:p@h/a/b");
  ASSERT_TRUE(u);
  url_set_dir(*u, "x y/z");
  EXPECT_EQ(u->path, "x%20y/z/b");
  EXPECT_EQ(u->text, "ftp://u:p@h/x%20y/z/b");
  url_set_file(*u, "c/d;e");
  EXPECT_EQ(u->path, "x%20y/z/c%2Fd%3Be");
  url_set_dir(*u, "");
  EXPECT_EQ(u->path, "c%2Fd%3Be");
  EXPECT_EQ(u->text, "ftp://u:p@h/c%2Fd%3Be");
}

// ---------------------------------------------------------------------------
// Path simplification

TEST_F(UrlTest, PathSimplify) {
  struct ps_case {
    scheme_id scheme;
    const char *in;
    const char *out;
  };
  const ps_case cases[] = {
      {SCHEME_ID_HTTP, "a/./b", "a/b"},       {SCHEME_ID_HTTP, "a/b/..", "a/"},
      {SCHEME_ID_HTTP, "a/b/.", "a/b/"},      {SCHEME_ID_HTTP, "./", ""},
      {SCHEME_ID_HTTP, "a//b", "a//b"},       {SCHEME_ID_HTTP, "../a", "a"},
      {SCHEME_ID_FTP, "../a", "../a"},        {SCHEME_ID_HTTP, "a/../../b", "b"},
      {SCHEME_ID_FTP, "a/../../b", "../b"},   {SCHEME_ID_FTP, "../../a/../b", "../../b"},
      {SCHEME_ID_HTTP, "..", ""},             {SCHEME_ID_HTTP, "a/..b/.c", "a/..b/.c"},
      {SCHEME_ID_HTTP, "a/b/c/../../d", "a/d"}, {SCHEME_ID_HTTP, "", ""},
  };
  for (const auto &c : cases) {
    std::string path = c.in;
    bool changed = path_simplify(c.scheme, path);
    EXPECT_EQ(path, c.out) << c.in;
    EXPECT_EQ(changed, std::string(c.in) != c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Merging

TEST_F(UrlTest, MergeFollowsTheLinkKinds) {
  const std::pair<const char *, const char *> against_dfq[] = {
      {"", "http://h/d/f?q"},        {"?x", "http://h/d/f?x"}, {"#a", "http://h/d/f?q#a"},
      {"//g/p", "http://g/p"},       {"/p", "http://h/p"},     {"g", "http://h/d/g"},
      {"ftp://x/y", "ftp://x/y"},    {"../g", "http://h/d/../g"},
  };
  for (const auto &[link, out] : against_dfq) EXPECT_EQ(uri_merge("http://h/d/f?q", link), out) << link;

  struct merge_case {
    const char *base, *link, *out;
  };
  const merge_case quirks[] = {
      {"http://h?q", "g", "http://h/g"},
      {"http://h", "g", "http://h/g"},
      {"http://h", "/p", "http://h/p"},
      {"http://h?a/b", "/p", "http://h/p"},
      {"http://h/a?x/y", "g", "http://h/g"},
      {"ftp://h/d/f;type=a", "g", "ftp://h/d/g"},
      {"ftp://h/d/f?x/y", "g", "ftp://h/d/f?x/g"},
      {"noslash", "g", "g"},
      {"x:y", "/p", "/p"},
      {"x:y", "//g/p", "//g/p"},
      {"http://h/a#f/g", "#z", "http://h/a#z"},
      {"http://h/a#f/g", "g", "http://h/g"},
      {"ftp://h/d/f;type=a", "?x", "ftp://h/d/f?x"},
      {"ftp://h/d/f;type=a", "/p", "ftp://h/p"},
  };
  for (const auto &c : quirks) EXPECT_EQ(uri_merge(c.base, c.link), c.out) << c.base << " + " << c.link;
}

TEST_F(UrlTest, MergeThenParseResolvesLikeRfc3986) {
  const std::pair<const char *, const char *> cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"//g", "http://g/"},           {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q"},   {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},      {"g;x", "http://a/b/c/g;x"},    {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},         {"./", "http://a/b/c/"},        {"..", "http://a/b/"},
      {"../", "http://a/b/"},         {"../g", "http://a/b/g"},       {"../..", "http://a/"},
      {"../../", "http://a/"},        {"../../g", "http://a/g"},      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},         {"/../g", "http://a/g"},        {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},    {"./../g", "http://a/b/g"},     {"g/../h", "http://a/b/c/h"},
  };
  for (const auto &[link, out] : cases) {
    std::string merged = uri_merge("http://a/b/c/d;p?q", link);
    url_ptr u = parse(merged);
    ASSERT_TRUE(u) << link;
    EXPECT_EQ(u->text, out) << link;
  }
}

// ---------------------------------------------------------------------------
// Shorthands and schemes

TEST_F(UrlTest, RewriteShorthand) {
  const std::pair<const char *, std::optional<std::string>> cases[] = {
      {"h/x", "http://h/x"},
      {"h", "http://h"},
      {"h:8080", "http://h:8080"},
      {"h:8080/x", "http://h:8080/x"},
      {"h:dir/f", "ftp://h/dir/f"},
      {"h:", "ftp://h/"},
      {"h:80x", "ftp://h/80x"},
      {"/x", std::nullopt},
      {":x", std::nullopt},
      {"foo://x", std::nullopt},
      {"http://h/", std::nullopt},
      {"FTP://h/", std::nullopt},
      {"h:/x", "ftp://h//x"},
      {"h:8080?x", "ftp://h/8080?x"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(rewrite_shorthand_url(in), out) << in;
}

TEST_F(UrlTest, SchemeRecognition) {
  EXPECT_TRUE(url_has_scheme("a+b-9:x"));
  EXPECT_FALSE(url_has_scheme(":x"));
  EXPECT_FALSE(url_has_scheme("a.b:x"));
  EXPECT_FALSE(url_has_scheme("abc"));
  EXPECT_EQ(url_scheme("FtP://h"), SCHEME_ID_FTP);
  EXPECT_EQ(url_scheme("https://h"), SCHEME_ID_HTTPS);
  EXPECT_EQ(url_scheme("http:/h"), SCHEME_ID_INVALID);
  EXPECT_EQ(scheme_default_port(SCHEME_ID_FTP), 21);
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_ID_HTTP, SCHEME_ID_HTTPS));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_ID_FTP, SCHEME_ID_FTP));
  EXPECT_FALSE(schemes_are_similar_p(SCHEME_ID_HTTP, SCHEME_ID_FTP));
}

TEST_F(UrlTest, AreUrlsEqual) {
  EXPECT_TRUE(are_urls_equal("http://h/%7Ex", "HTTP://H/~x"));
  EXPECT_TRUE(are_urls_equal("http://h/%41", "http://h/a"));
  EXPECT_FALSE(are_urls_equal("http://h/a%2Fb", "http://h/a/b"));
  EXPECT_TRUE(are_urls_equal("http://h/a%2fb", "http://h/a%2Fb"));
  EXPECT_FALSE(are_urls_equal("http://h/a", "http://h/ab"));
  EXPECT_TRUE(are_urls_equal("%", "%"));
  EXPECT_TRUE(are_urls_equal("%25", "%"));
}

TEST_F(UrlTest, NumericAddresses) {
  for (const char *ok : {"010.0.0.1", "1.2.3.4", "255.255.255.255", "0.0.0.0"}) EXPECT_TRUE(is_valid_ipv4_address(ok)) << ok;
  for (const char *bad : {"1.2.3", "1.2.3.4.", "1..2.3", "256.1.1.1", "", "1.2.3.4.5", "a.b.c.d", " 1.2.3.4"})
    EXPECT_FALSE(is_valid_ipv4_address(bad)) << bad;
  for (const char *ok : {"::", "::1", "1::", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "fe80::a:B"})
    EXPECT_TRUE(is_valid_ipv6_address(ok)) << ok;
  for (const char *bad : {":1", "1:::2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "", "1:", "1:2:3:4:5:6:7",
                          "1:2:3:4:5:6:7::8", "::1.2.3", "g::", "1:2:3:4:5:6:7:1.2.3.4"})
    EXPECT_FALSE(is_valid_ipv6_address(bad)) << bad;
  EXPECT_TRUE(is_valid_ip_address("::1"));
  EXPECT_TRUE(is_valid_ip_address("1.2.3.4"));
  EXPECT_FALSE(is_valid_ip_address("example.com"));
  const std::string_view text = "[::1]";
  EXPECT_TRUE(is_valid_ipv6_address({text.data() + 1, text.data() + 4}));
}

// ---------------------------------------------------------------------------
// Local file names

class FileNameTest : public UrlTest {
 protected:
  void SetUp() override {
    UrlTest::SetUp();
    char templ[] = "/tmp/trov-url-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    UrlTest::TearDown();
  }
  /// The local name of `text` under `settings`.
  std::string name_of(const char *text, std::optional<std::string_view> replacement = std::nullopt) {
    url_set_settings(settings);
    url_ptr u = parse(text);
    EXPECT_TRUE(u) << text;
    return u ? url_file_name(*u, replacement) : std::string();
  }
  static void touch_file(const std::string &path) { std::ofstream(path).put('x'); }

  url_settings settings;
  std::filesystem::path dir_, old_cwd_;
};

struct name_case {
  const char *url;
  const char *expected;
  void (*configure)(url_settings &);
};

TEST_F(FileNameTest, DirectoryLayoutSettings) {
  const name_case cases[] = {
      {"http://h/a/b/c.html", "c.html", [](url_settings &) {}},
      {"http://h/a/b/c.html", "h/a/b/c.html", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h/a/b/c.html", "h/b/c.html", [](url_settings &s) { s.dirstruct = true; s.cutdirs = 1; }},
      {"http://h/a/b/c.html", "h/c.html", [](url_settings &s) { s.dirstruct = true; s.cutdirs = 5; }},
      {"http://h/a/b/c.html", "a/b/c.html", [](url_settings &s) { s.dirstruct = true; s.addhostdir = false; }},
      {"http://h/a/b/c.html", "c.html", [](url_settings &s) { s.dirstruct = true; s.addhostdir = false; s.cutdirs = 2; }},
      {"http://h/a/b/c.html", "http/h/a/b/c.html", [](url_settings &s) { s.dirstruct = true; s.protocoldirectories = true; }},
      {"https://h/c", "https/c", [](url_settings &s) { s.dirstruct = true; s.protocoldirectories = true; s.addhostdir = false; }},
      {"http://h/a/b/c.html", "d/c.html", [](url_settings &s) { s.dirprefix = "d"; }},
      {"http://h/a/b/c.html", "d/h/a/b/c.html", [](url_settings &s) { s.dirprefix = "d"; s.dirstruct = true; }},
      {"http://h/a//b/c", "h/a/b/c", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h/a//b/c", "h/b/c", [](url_settings &s) { s.dirstruct = true; s.cutdirs = 2; }},
      {"http://h:8080/x", "h:8080/x", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h:8080/x", "h+8080/x", [](url_settings &s) { s.dirstruct = true; s.restrict_os = 1; }},
      {"http://h:80/x", "h/x", [](url_settings &s) { s.dirstruct = true; }},
      {"http://[::1]:8080/x", "::1:8080/x", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h/dir/", "h/dir/index.html", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h/dir/", "index.html", [](url_settings &) {}},
      {"http://h", "index.html", [](url_settings &) {}},
      {"http://h/dir/", "h/dir/default.htm", [](url_settings &s) { s.dirstruct = true; s.defaultpage = "default.htm"; }},
      {"http://h/a%20b/c%2Fd", "h/a b/c%2Fd", [](url_settings &s) { s.dirstruct = true; }},
      {"ftp://h/../x", "h/%2E%2E/x", [](url_settings &s) { s.dirstruct = true; }},
      {"ftp://h/..", "%2E%2E", [](url_settings &) {}},
      {"http://h/%2E%2E/%2e%2e/x", "h/%2E%2E/%2E%2E/x", [](url_settings &s) { s.dirstruct = true; }},
      {"http://%2E%2E/x", "%2E%2E/x", [](url_settings &s) { s.dirstruct = true; }},
      // Combinations: the host and its port are never case-converted or cut.
      {"http://h:8080/a/b/c", "p/http/h:8080/b/c",
       [](url_settings &s) { s.dirprefix = "p"; s.dirstruct = true; s.protocoldirectories = true; s.cutdirs = 1; }},
      {"https://h:443/x", "h/x", [](url_settings &s) { s.dirstruct = true; }},
      {"https://h:80/x", "h:80/x", [](url_settings &s) { s.dirstruct = true; }},
      {"ftp://h:2121/d/f", "h+2121/d/f", [](url_settings &s) { s.dirstruct = true; s.restrict_os = 1; }},
      {"http://h:8080/a/b", "h:8080/A/B", [](url_settings &s) { s.dirstruct = true; s.restrict_case = 2; }},
      {"http://h:8080/D/A:B", "h+8080/d/a%3ab",
       [](url_settings &s) { s.dirstruct = true; s.restrict_os = 1; s.restrict_case = 1; }},
      {"http://h/d/?q", "h/d/index.html?q", [](url_settings &s) { s.dirstruct = true; }},
      {"http://h/a/b/c", "p/c", [](url_settings &s) { s.dirprefix = "p"; s.cutdirs = 1; s.protocoldirectories = true; }},
  };
  for (const auto &c : cases) {
    settings = url_settings{};
    c.configure(settings);
    EXPECT_EQ(name_of(c.url), c.expected) << c.url;
  }
}

TEST_F(FileNameTest, QueryAndRestrictionModes) {
  const name_case cases[] = {
      {"http://h/s?a=1&b=%41", "s?a=1&b=%41", [](url_settings &) {}},
      {"http://h/s?a=1&b=%41", "s@a=1&b=%41", [](url_settings &s) { s.restrict_os = 1; }},
      {"http://h/s?", "s?", [](url_settings &) {}},
      {"http://h/s?a/b", "s?a%2Fb", [](url_settings &) {}},
      {"http://h/S?A=1", "s@a=1", [](url_settings &s) { s.restrict_os = 1; s.restrict_case = 1; }},
      {"http://h/a%01%3F", "a\x01%3F", [](url_settings &s) { s.restrict_os = 1; s.restrict_control = false; }},
      {"http://h/%C3%A9", "%C3%A9", [](url_settings &s) { s.restrict_nonascii = true; s.restrict_case = 2; }},
      {"http://h/?x", "index.html?x", [](url_settings &) {}},
      {"http://h/A:b", "A:b", [](url_settings &) {}},
      {"http://h/A:b", "A%3Ab", [](url_settings &s) { s.restrict_os = 1; }},
      {"http://h/A:b", "a%3ab", [](url_settings &s) { s.restrict_os = 1; s.restrict_case = 1; }},
      {"http://h/A:b%C3%A9", "A:B\xC3\xA9", [](url_settings &s) { s.restrict_case = 2; }},
      {"http://h/a%5C*%3C%3E%7C%22", "a\\*<>|\"", [](url_settings &) {}},
      {"http://h/a%5C*%3C%3E%7C%22", "a%5C%2A%3C%3E%7C%22", [](url_settings &s) { s.restrict_os = 1; }},
      {"http://h/a%01b%7F%C2%85", "a%01b%7F\xC2%85", [](url_settings &) {}},
      {"http://h/a%01b%7F", "a\x01" "b\x7F", [](url_settings &s) { s.restrict_control = false; }},
      {"http://h/%C3%A9", "\xC3\xA9", [](url_settings &) {}},
      {"http://h/%C3%A9", "%C3%A9", [](url_settings &s) { s.restrict_nonascii = true; }},
      {"http://h/%C3%A9", "%c3%a9", [](url_settings &s) { s.restrict_nonascii = true; s.restrict_case = 1; }},
      {"http://h/D%C3%A9/F", "h/d\xC3\xA9/f", [](url_settings &s) { s.dirstruct = true; s.restrict_case = 1; }},
  };
  for (const auto &c : cases) {
    settings = url_settings{};
    c.configure(settings);
    EXPECT_EQ(name_of(c.url), c.expected) << c.url;
  }
}

TEST(Utf8SequenceLength, ValidAndInvalidForms) {
  struct {
    const char *text;
    size_t length;
  } cases[] = {
      {"\xC3\xA9", 2},         {"\xE2\x80\x93", 3},     {"\xF0\x9F\x98\x80", 4}, {"\xC2\x85", 2},
      {"\xF4\x8F\xBF\xBF", 4}, {"a", 0},                 {"\x93", 0},               {"\xC0\xAF", 0},
      {"\xC1\xBF", 0},         {"\xE0\x80\xAF", 0},     {"\xED\xA0\x80", 0},      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0}, {"\xE2\x80", 0},         {"\xE2\x80x", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << c.text;
}

TEST_F(FileNameTest, Utf8LocaleKeepsMultibyteCharacters) {
  struct {
    const char *url, *utf8_name, *other_name;
  } cases[] = {
      {"http://h/caf%C3%A9-%E2%80%93.txt", "caf\xC3\xA9-\xE2\x80\x93.txt", "caf\xC3\xA9-\xE2%80%93.txt"},
      // Bytes 0x80 to 0x9F outside a valid character stay control characters.
      {"http://h/a%80b%E2%80", "a%80b\xE2%80", "a%80b\xE2%80"},
      {"http://h/%E0%80%AF%ED%A0%80", "\xE0%80\xAF\xED\xA0%80", "\xE0%80\xAF\xED\xA0%80"},
      {"http://h/%F0%9F%98%80%01", "\xF0\x9F\x98\x80%01", "\xF0%9F%98%80%01"},
  };
  for (const char *charset : {"UTF-8", "ISO-8859-1"}) {
    setenv("CHARSET", charset, 1);
    for (const auto &c : cases) {
      settings = url_settings{};
      EXPECT_EQ(name_of(c.url), charset[0] == 'U' ? c.utf8_name : c.other_name) << charset << " " << c.url;
    }
  }
  settings = url_settings{};
  settings.restrict_nonascii = true;
  EXPECT_EQ(name_of("http://h/%E2%80%93"), "%E2%80%93");
  unsetenv("CHARSET");
}

TEST_F(FileNameTest, ReplacementNameHasNoQueryAndCannotClimb) {
  settings.dirstruct = true;
  EXPECT_EQ(name_of("http://h/d/x?q", "y.txt"), "h/d/y.txt");
  EXPECT_EQ(name_of("http://h/d/x", "../../etc/passwd"), "h/d/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(name_of("http://h/d/x", ".."), "h/d/%2E%2E");
  settings.dirstruct = false;
  EXPECT_EQ(name_of("http://h/d/x", "/etc/passwd"), "%2Fetc%2Fpasswd");
}

// Whatever the URL says, the name stays below the download directory: no
// element is "..", the name is relative, and no element is empty.
TEST_F(FileNameTest, NoUrlLeavesTheDownloadDirectory) {
  const char *urls[] = {
      "http://h/../../x",       "ftp://h/../../x",          "ftp://h/a/../../../x",   "http://h/%2E%2E/%2E%2E/x",
      "http://h/..%2F..%2Fx",   "ftp://h/%2e%2e%2f%2e%2e/", "http://%2E%2E/%2E%2E/",  "ftp://%2e%2e/../..",
      "http://h/a%00/..%00/x",  "ftp://h//../x",            "http://h/x?/../../y",   "ftp://h/..;type=a",
  };
  for (int mode = 0; mode < 4; ++mode) {
    for (const char *text : urls) {
      settings = url_settings{};
      settings.dirstruct = mode & 1;
      settings.restrict_os = (mode >> 1) & 1;
      settings.addhostdir = true;
      std::string name = name_of(text);
      SCOPED_TRACE(text + (" -> " + name));
      ASSERT_FALSE(name.empty());
      EXPECT_NE(name.front(), '/');
      size_t start = 0;
      while (true) {
        size_t slash = name.find('/', start);
        std::string element = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        EXPECT_NE(element, "..");
        EXPECT_FALSE(element.empty());
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
  }
}

TEST_F(FileNameTest, NumberedNamesAvoidExistingFiles) {
  EXPECT_EQ(name_of("http://h/x"), "x");
  touch_file("x");
  EXPECT_EQ(name_of("http://h/x"), "x.1");
  touch_file("x.1");
  EXPECT_EQ(name_of("http://h/x"), "x.2");

  const std::vector<void (*)(url_settings &)> keepers = {
      [](url_settings &s) { s.noclobber = true; },  [](url_settings &s) { s.continue_ = true; }, [](url_settings &s) { s.timestamping = true; },
      [](url_settings &s) { s.outputdocument = true; }, [](url_settings &s) { s.backups = 1; },
  };
  for (auto keep : keepers) {
    settings = url_settings{};
    keep(settings);
    EXPECT_EQ(name_of("http://h/x"), "x");
  }
}

TEST_F(FileNameTest, ExistingDirectoryGetsANumberedName) {
  settings.dirstruct = true;
  std::filesystem::create_directories("h/d");
  EXPECT_EQ(name_of("http://h/d"), "h/d.1");
  touch_file("h/f");
  EXPECT_EQ(name_of("http://h/f"), "h/f");
  std::filesystem::create_directory_symlink("d", "h/link");
  EXPECT_EQ(name_of("http://h/link"), "h/link");
}

TEST_F(FileNameTest, LongNamesAreShortened) {
  long limit = pathconf(".", _PC_NAME_MAX);
  if (limit <= 19) GTEST_SKIP() << "file system without a name limit";
  const std::string long_name(static_cast<size_t>(limit) + 45, 'n');
  const std::string text = "http://h/d/" + long_name;
  const std::string cut = long_name.substr(0, static_cast<size_t>(limit - 19));
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_of(text.c_str()), cut);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "The name is too long, " + std::to_string(long_name.size()) +
                                                        " chars total.\nTrying to shorten...\nNew name is " + cut +
                                                        ".\n");
  // Directories that do not exist yet are looked up through their parents.
  settings.dirstruct = true;
  settings.dirprefix = "not/yet/there";
  EXPECT_EQ(name_of(text.c_str()), "not/yet/there/h/d/" + long_name.substr(0, static_cast<size_t>(limit - 19)));
  // A name at the margin is kept.
  const std::string fits(static_cast<size_t>(limit - 19), 'f');
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_of(("http://h/" + fits).c_str()), "not/yet/there/h/" + fits);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
