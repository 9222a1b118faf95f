/*
 * Checks how charset names are parsed and stored, how URL text is converted to UTF-8, and how host
 * names move between Unicode and their ASCII "xn--" form. The first tests call the conversion
 * functions directly on an iri record; the later ones pass such a record to url_parse and look at
 * the host, text and path that come out. Settings and the C locale are shared by the whole
 * process, so the fixture resets the settings around each test, and tests that switch the locale
 * return to "C" when they run through. Non-ASCII text is written as byte escapes because results
 * are compared byte for byte.
 */
#include "iri.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "captured_log.h"
#include "url.h"

namespace {

class IriTest : public ::testing::Test {
 protected:
  // A remoteencoding left over from one test would fix the charset of records created in the next,
  // so the settings are reset on both sides of a test.
  void SetUp() override { iri_set_settings({}); }
  void TearDown() override { iri_set_settings({}); }
};

TEST_F(IriTest, ParseCharset) {
  // An unquoted value runs up to white space, not to a semicolon, so ";x" stays in the name.
  // Quotes are stripped only as a pair: a lone opening quote is kept. An empty value or one that
  // starts with a non-ASCII byte counts as no charset.
  const std::pair<const char *, std::optional<std::string>> cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=utf-8;x", "utf-8;x"},
      {"text/html; CharSet=\"utf-8\"", "utf-8"},
      {"text/html; charset=koi8-r extra", "koi8-r"},
      {"text/html; charset=\"a", "\"a"},
      {"text/html", std::nullopt},
      {"", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text/html; charset=\xC3\xA9", std::nullopt},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(parse_charset(in), out) << in;
}

TEST_F(IriTest, CheckEncodingName) {
  // Punctuation such as "_", "-" and ":" is accepted in a name; white space and bytes outside
  // ASCII make it invalid.
  EXPECT_TRUE(check_encoding_name("UTF-8"));
  EXPECT_TRUE(check_encoding_name("ISO_8859-1:1987"));
  EXPECT_FALSE(check_encoding_name("utf 8"));
  EXPECT_FALSE(check_encoding_name("utf-8\t"));
  EXPECT_FALSE(check_encoding_name("\xC3\xA9"));
}

TEST_F(IriTest, FindLocalePrefersCharsetVariable) {
  // The value is copied at once because setenv may invalidate the pointer from getenv. Afterwards
  // the pointer only tells whether the variable was set, so that it can be restored or removed.
  const char *old = std::getenv("CHARSET");
  std::string saved = old ? old : "";
  setenv("CHARSET", "KOI8-R", 1);
  EXPECT_EQ(find_locale(), "KOI8-R");
  // An empty CHARSET does not count as a choice. The name then depends on the environment, so the
  // test can only require that there is one.
  setenv("CHARSET", "", 1);
  EXPECT_FALSE(find_locale().empty());
  if (old)
    setenv("CHARSET", saved.c_str(), 1);
  else
    unsetenv("CHARSET");
}

TEST_F(IriTest, NewRecordFollowsSettings) {
  iri_ptr i = iri_new();
  EXPECT_FALSE(i->uri_charset);
  EXPECT_TRUE(i->to_utf8);
  // The two settings act separately: remoteencoding still names the charset of a new record while
  // iri = false turns its to_utf8 off.
  iri_set_settings({.iri = false, .remoteencoding = "KOI8-R"});
  i = iri_new();
  EXPECT_EQ(i->uri_charset, "KOI8-R");
  EXPECT_FALSE(i->to_utf8);
  i->unconverted_text = "x";
  iri_ptr copy = iri_dup(*i);
  EXPECT_EQ(copy->uri_charset, "KOI8-R");
  EXPECT_EQ(copy->unconverted_text, "x");
  // iri_free also clears the caller's pointer, which is why it can be tested afterwards.
  iri_free(i);
  EXPECT_FALSE(i);
}

TEST_F(IriTest, EncodingsChangeUnlessRemoteEncodingFixesThem) {
  iri_ptr i = iri_new();
  set_uri_encoding(*i, "utf-8", false);
  EXPECT_EQ(i->uri_charset, "utf-8");
  set_uri_encoding(*i, "UTF-8", false);
  EXPECT_EQ(i->uri_charset, "utf-8");  // same name in another case: kept
  // Passing no charset clears the stored one.
  set_uri_encoding(*i, std::nullopt, false);
  EXPECT_FALSE(i->uri_charset);
  set_content_encoding(*i, "latin1");
  EXPECT_EQ(i->content_charset, "latin1");

  iri_set_settings({.remoteencoding = "KOI8-R"});
  i = iri_new();
  // A configured remoteencoding wins over unforced changes, so "utf-8" is ignored here and the
  // content charset below stays unset. Only the call with true as its last argument replaces the
  // name.
  set_uri_encoding(*i, "utf-8", false);
  EXPECT_EQ(i->uri_charset, "KOI8-R");
  set_content_encoding(*i, "utf-8");
  EXPECT_FALSE(i->content_charset);
  set_uri_encoding(*i, "ISO-8859-2", true);
  EXPECT_EQ(i->uri_charset, "ISO-8859-2");
}

TEST_F(IriTest, RemoteToUtf8) {
  iri i;
  std::string out;
  EXPECT_FALSE(remote_to_utf8(i, "http://h/\xC3\xA9", out));
  i.uri_charset = "utf-8";
  // Even a UTF-8 source shows the difference between the two spellings: the escaped URL is plain
  // ASCII and yields false, while the raw bytes yield true although the output equals the input.
  EXPECT_FALSE(remote_to_utf8(i, "http://h/%C3%A9", out));
  EXPECT_TRUE(remote_to_utf8(i, "http://h/\xC3\xA9", out));
  EXPECT_EQ(out, "http://h/\xC3\xA9");
}

TEST_F(IriTest, ConvertsFromOtherCharsets) {
  // 500 input bytes become 1500 output bytes, so the result cannot fit into a buffer sized after
  // the input.
  const std::string kana(500, '\xB1');  // half-width katakana: three UTF-8 bytes each
  std::string kana_utf8;
  for (int n = 0; n < 500; ++n) kana_utf8 += "\xEF\xBD\xB1";
  // For example, "%E9" in ISO-8859-1 is the byte E9, U+00E9, and comes out as C3 A9. "%2F" is
  // ASCII and keeps its escape. In the last SHIFT_JIS row, 82 A0 is one character, FF is invalid,
  // and the final 82 lacks its second byte, so both of these are copied through.
  const struct {
    const char *charset;
    std::string in;
    std::optional<std::string> out;  // nothing: reported as not converted
  } cases[] = {
      {"ISO-8859-1", "http://h/caf\xE9", "http://h/caf\xC3\xA9"},
      {"iso-8859-1", "http://h/caf%E9", "http://h/caf\xC3\xA9"},
      // Escapes of ASCII bytes keep naming the same resource.
      {"ISO-8859-1", "http://h/a%2Fb%3Fc%23d%25e%26%E9%e9", "http://h/a%2Fb%3Fc%23d%25e%26\xC3\xA9\xC3\xA9"},
      {"ISO-8859-1", "http://h/plain%41", std::nullopt},
      {"KOI8-R", "http://h/\xC1\xC2", "http://h/\xD0\xB0\xD0\xB1"},
      {"SHIFT_JIS", "http://h/\x82\xA0", "http://h/\xE3\x81\x82"},
      {"SHIFT_JIS", kana, kana_utf8},
      // A stateful charset: the shifts are not part of the text.
      {"ISO-2022-JP", "http://h/\x1B$B$\"\x1B(B", "http://h/\xE3\x81\x82"},
      // An invalid byte is copied as it is and the conversion goes on.
      {"SHIFT_JIS", "http://h/\x82\xA0\xFF\x82\xA0\x82", "http://h/\xE3\x81\x82\xFF\xE3\x81\x82\x82"},
      {"ANSI_X3.4-1968", "http://h/\xE9", std::nullopt},
      {"NO-SUCH-CHARSET", "http://h/\xE9", std::nullopt},
  };
  for (const auto &c : cases) {
    iri i;
    i.uri_charset = c.charset;
    // The marker shows that a call returning false leaves the output string alone.
    std::string out = "unchanged";
    EXPECT_EQ(remote_to_utf8(i, c.in, out), c.out.has_value()) << c.charset << " " << c.in;
    EXPECT_EQ(out, c.out.value_or("unchanged")) << c.charset << " " << c.in;
  }
}

TEST_F(IriTest, ConversionMessages) {
  captured_log log;
  log_set_levels({.verbose = 1});
  iri i;
  std::string out;
  // An ASCII text, escaped delimiters included, comes out unchanged and is not reported.
  for (const char *charset : {"ANSI_X3.4-1968", "ISO-8859-1", "ISO-2022-JP"}) {
    i.uri_charset = charset;
    EXPECT_FALSE(remote_to_utf8(i, "http://h/a%2Fb%41", out)) << charset;
  }
  EXPECT_EQ(log.fresh(), "");
  i.uri_charset = "NO-SUCH-CHARSET";
  EXPECT_FALSE(remote_to_utf8(i, "http://h/\xE9", out));
  EXPECT_EQ(log.fresh(), "Conversion from 'NO-SUCH-CHARSET' to 'UTF-8' isn't supported\n");
  i.uri_charset = "SHIFT_JIS";
  // The two FF bytes lead to a single notice about invalid input. In the report the password is
  // masked and non-ASCII bytes are percent-escaped on both sides, so 82 A0 appears as %82%A0 and
  // its UTF-8 form as %E3%81%82.
  EXPECT_TRUE(remote_to_utf8(i, "http://u:secret@h/\xFF\x82\xA0\xFF", out));
  EXPECT_EQ(log.fresh(),
            "Incomplete or invalid multibyte sequence encountered\n"
            "converted 'http://u:*password*@h/%FF%82%A0%FF' (SHIFT_JIS) -> 'http://u:*password*@h/%FF%E3%81%82%FF' "
            "(UTF-8)\n");
}

TEST_F(IriTest, IdnEncode) {
  iri i;
  i.to_utf8 = true;
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, "c" would become part of \xBC.
  EXPECT_EQ(idn_encode(i, "b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
  // The sharp s survives as a letter of its own; transitional processing would have given
  // "fass.de".
  EXPECT_EQ(idn_encode(i, "fa\xC3\x9F.de"), "xn--fa-hia.de");  // non-transitional
  EXPECT_EQ(idn_encode(i, "example.com"), "example.com");
  EXPECT_FALSE(idn_encode(i, "a_b.de"));   // would otherwise name another host
  EXPECT_FALSE(idn_encode(i, "a\xFF.de"));  // not UTF-8
  // A host that was not converted as part of its URL is converted first.
  i.to_utf8 = false;
  // With to_utf8 off and no uri_charset there is nothing to convert from, so the call fails until
  // a charset is named below.
  EXPECT_FALSE(idn_encode(i, "b\xC3\xBC" "cher.de"));
  i.uri_charset = "UTF-8";
  EXPECT_EQ(idn_encode(i, "b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
}

TEST_F(IriTest, IdnDecode) {
  EXPECT_EQ(idn_decode("localhost"), "localhost");
  // The decoded name comes out in the charset of the current locale: the same host ends up with C3
  // BC for its umlaut here and with the single byte FC under ISO-8859-1.
  ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8"));
  EXPECT_EQ(idn_decode("xn--bcher-kva.de"), "b\xC3\xBC" "cher.de");
  // Labels that decode to the C1 control U+009B (CSI) or to U+0085 are not
  // shown decoded, in either charset.
  EXPECT_FALSE(idn_decode("xn--a31mx-xea.de"));
  EXPECT_FALSE(idn_decode("xn--ab-qa.de"));
  ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.ISO-8859-1")) << "run tools/deps.sh test";
  EXPECT_EQ(idn_decode("xn--bcher-kva.de"), "b\xFC" "cher.de");
  EXPECT_FALSE(idn_decode("xn--a31mx-xea.de"));
  std::setlocale(LC_ALL, "C");
  EXPECT_FALSE(idn_decode("xn--zz-\xFF"));
}

TEST_F(IriTest, ParserEncodesInternationalHosts) {
  // Escaped, raw and upper-case spellings must all give the same host. The third has C3 9C, the
  // capital letter, which is folded to C3 BC before encoding.
  const char *inputs[] = {"http://b%C3%BCcher.de/x", "http://b\xC3\xBC" "cher.de/x", "http://B%C3%9Ccher.de/x"};
  for (const char *in : inputs) {
    iri_ptr i = iri_new();
    set_uri_encoding(*i, "UTF-8", true);
    int error = -1;
    url_ptr u = url_parse(in, &error, i.get(), true);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->host, "xn--bcher-kva.de") << in;
    EXPECT_EQ(u->text, "http://xn--bcher-kva.de/x") << in;
  }
  // Without a record, or with the setting off, the host stays decoded.
  url_ptr u = url_parse("http://b%C3%BCcher.de/", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  // The host holds the raw bytes while the text keeps them percent-escaped.
  EXPECT_EQ(u->host, "b\xC3\xBC" "cher.de");
  EXPECT_EQ(u->text, "http://b%C3%BCcher.de/");
}

TEST_F(IriTest, ParserRecodesUrlsFromTheLocaleCharset) {
  // Both locales must lead to the same URL: E4 in ISO-8859-1 and C3 A4 in UTF-8 each end as
  // %C3%A4. Escaped delimiters such as %2F and %26 stay escaped, as decoding them would change the
  // URL's structure.
  const struct {
    const char *locale, *in, *text;
  } cases[] = {
      {"C.UTF-8", "http://B\xC3\xBC" "cher.example/\xC3\xA4", "http://xn--bcher-kva.example/%C3%A4"},
      {"C.UTF-8", "http://h/%C3%A4?q=%26", "http://h/%C3%A4?q=%26"},
      {"de_DE.ISO-8859-1", "http://B\xFC" "cher.example/\xE4", "http://xn--bcher-kva.example/%C3%A4"},
      {"de_DE.ISO-8859-1", "http://h/%E4%2F?q=%26", "http://h/%C3%A4%2F?q=%26"},
      // Mixed scripts in one name, each label in its own script.
      {"C.UTF-8", "http://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.b\xC3\xBC" "cher.de/",
       "http://xn--e1afmkfd.xn--bcher-kva.de/"},
      {"C.UTF-8", "http://\xE6\x97\xA5\xE6\x9C\xAC.jp/", "http://xn--wgv71a.jp/"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(std::setlocale(LC_ALL, c.locale)) << c.locale << ": run tools/deps.sh test";
    iri_ptr i = iri_new();
    // The record takes its charset from the locale set just above. A CHARSET variable in the
    // environment would take precedence and upset these cases.
    set_uri_encoding(*i, find_locale(), true);
    int error = -1;
    url_ptr u = url_parse(c.in, &error, i.get(), true);
    ASSERT_TRUE(u) << c.locale << " " << c.in;
    EXPECT_EQ(u->text, c.text) << c.locale << " " << c.in;
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(IriTest, ParserRefusesNamesWithoutAnAsciiForm) {
  const char *inputs[] = {
      "http://a_b%C3%A9.example/",            // "_" has no place in a converted name
      "http://b%FFcher.example/",              // not UTF-8
      "http://a\xD7\x90" "b.example/",          // right-to-left letter between left-to-right ones
      "http://xn--a\xC3\xA9.example/",          // an ASCII-form prefix on a Unicode label
      "http://%C2%AD/x",                        // a soft hyphen alone maps to an empty name
  };
  for (const char *in : inputs) {
    iri_ptr i = iri_new();
    set_uri_encoding(*i, "UTF-8", true);
    int error = -1;
    EXPECT_FALSE(url_parse(in, &error, i.get(), true)) << in;
    EXPECT_EQ(error, URL_ERR_INVALID_HOST) << in;
  }
  // An ASCII name is never refused for want of an IDNA form.
  iri_ptr i = iri_new();
  // %41 is "A", which is decoded and lowered to "a". The host is then plain ASCII, so its
  // underscore is accepted, unlike the one in the first refused input.
  url_ptr u = url_parse("http://a_b%41.example/", nullptr, i.get(), true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "a_ba.example");
}

TEST_F(IriTest, ParserRecordsTheUnconvertedText) {
  iri_ptr i = iri_new();
  set_uri_encoding(*i, "UTF-8", true);
  url_ptr u = url_parse("http://h/\xC3\xA9", nullptr, i.get(), false);
  ASSERT_TRUE(u);
  // The path is escaped and has no leading slash, while unconverted_text below keeps the URL with
  // its raw bytes.
  EXPECT_EQ(u->path, "%C3%A9");
  EXPECT_TRUE(i->to_utf8);
  EXPECT_EQ(i->unconverted_text, "http://h/\xC3\xA9");
  // Nothing to convert: the record stops converting.
  i = iri_new();
  set_uri_encoding(*i, "UTF-8", true);
  ASSERT_TRUE(url_parse("http://h/x", nullptr, i.get(), false));
  EXPECT_FALSE(i->to_utf8);
  EXPECT_FALSE(i->unconverted_text);
}

}  // namespace
