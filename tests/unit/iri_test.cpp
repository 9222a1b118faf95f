#include "iri.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "url.h"

namespace {

class IriTest : public ::testing::Test {
 protected:
  void SetUp() override { iri_set_settings({}); }
  void TearDown() override { iri_set_settings({}); }
};

TEST_F(IriTest, ParseCharset) {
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
  EXPECT_TRUE(check_encoding_name("UTF-8"));
  EXPECT_TRUE(check_encoding_name("ISO_8859-1:1987"));
  EXPECT_FALSE(check_encoding_name("utf 8"));
  EXPECT_FALSE(check_encoding_name("utf-8\t"));
  EXPECT_FALSE(check_encoding_name("\xC3\xA9"));
}

TEST_F(IriTest, FindLocalePrefersCharsetVariable) {
  const char *old = std::getenv("CHARSET");
  std::string saved = old ? old : "";
  setenv("CHARSET", "KOI8-R", 1);
  EXPECT_EQ(find_locale(), "KOI8-R");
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
  iri_set_settings({.iri = false, .remoteencoding = "KOI8-R"});
  i = iri_new();
  EXPECT_EQ(i->uri_charset, "KOI8-R");
  EXPECT_FALSE(i->to_utf8);
  i->unconverted_text = "x";
  iri_ptr copy = iri_dup(*i);
  EXPECT_EQ(copy->uri_charset, "KOI8-R");
  EXPECT_EQ(copy->unconverted_text, "x");
  iri_free(i);
  EXPECT_FALSE(i);
}

TEST_F(IriTest, EncodingsChangeUnlessRemoteEncodingFixesThem) {
  iri_ptr i = iri_new();
  set_uri_encoding(*i, "utf-8", false);
  EXPECT_EQ(i->uri_charset, "utf-8");
  set_uri_encoding(*i, "UTF-8", false);
  EXPECT_EQ(i->uri_charset, "utf-8");  // same name in another case: kept
  set_uri_encoding(*i, std::nullopt, false);
  EXPECT_FALSE(i->uri_charset);
  set_content_encoding(*i, "latin1");
  EXPECT_EQ(i->content_charset, "latin1");

  iri_set_settings({.remoteencoding = "KOI8-R"});
  i = iri_new();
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
  EXPECT_FALSE(remote_to_utf8(i, "http://h/%C3%A9", out));
  EXPECT_TRUE(remote_to_utf8(i, "http://h/\xC3\xA9", out));
  EXPECT_EQ(out, "http://h/\xC3\xA9");
}

TEST_F(IriTest, IdnEncode) {
  iri i;
  i.to_utf8 = true;
  EXPECT_EQ(idn_encode(i, "b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
  EXPECT_EQ(idn_encode(i, "fa\xC3\x9F.de"), "xn--fa-hia.de");  // non-transitional
  EXPECT_EQ(idn_encode(i, "example.com"), "example.com");
  EXPECT_FALSE(idn_encode(i, "a_b.de"));   // would otherwise name another host
  EXPECT_FALSE(idn_encode(i, "a\xFF.de"));  // not UTF-8
  // A host that was not converted as part of its URL is converted first.
  i.to_utf8 = false;
  EXPECT_FALSE(idn_encode(i, "b\xC3\xBC" "cher.de"));
  i.uri_charset = "UTF-8";
  EXPECT_EQ(idn_encode(i, "b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
}

TEST_F(IriTest, IdnDecode) {
  EXPECT_EQ(idn_decode("localhost"), "localhost");
  ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8"));
  EXPECT_EQ(idn_decode("xn--bcher-kva.de"), "b\xC3\xBC" "cher.de");
  std::setlocale(LC_ALL, "C");
  EXPECT_FALSE(idn_decode("xn--zz-\xFF"));
}

TEST_F(IriTest, ParserEncodesInternationalHosts) {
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
  EXPECT_EQ(u->host, "b\xC3\xBC" "cher.de");
  EXPECT_EQ(u->text, "http://b%C3%BCcher.de/");
}

TEST_F(IriTest, ParserRecordsTheUnconvertedText) {
  iri_ptr i = iri_new();
  set_uri_encoding(*i, "UTF-8", true);
  url_ptr u = url_parse("http://h/\xC3\xA9", nullptr, i.get(), false);
  ASSERT_TRUE(u);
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
