#include "html-parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hash.h"

namespace {

using namespace std::literals;

/// Printable form of scanner output: bytes outside 0x20-0x7e as \xNN.
std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

struct recorder {
  const char *doc;
  std::vector<std::string> tags;
};

/// One tag as "name[start,end) attr=value@offset+length ... {content_start,content_end}".
void record_tag(const scanned_tag &tag, void *arg) {
  auto &r = *static_cast<recorder *>(arg);
  std::string s = (tag.is_end_tag ? "/" : "") + visible(tag.name) + "[" + std::to_string(tag.tag_start - r.doc) +
                  "," + std::to_string(tag.tag_end - r.doc) + ")";
  EXPECT_EQ(tag.attr_count, static_cast<int>(tag.attributes.size()));
  for (const tag_attribute &a : tag.attributes) {
    s += " " + visible(a.name) + "=" + visible(a.value) + "@" + std::to_string(a.raw_value_start - r.doc) + "+" +
         std::to_string(a.raw_value_length);
  }
  if (tag.content_start || tag.content_end) {
    s += " {" + std::to_string(tag.content_start - r.doc) + "," + std::to_string(tag.content_end - r.doc) + "}";
  }
  r.tags.push_back(s);
}

std::string scan(std::string_view doc, int flags, html_name_filter tags = {}, html_name_filter attrs = {}) {
  recorder r{doc.data(), {}};
  map_html_tags(doc.data(), doc.size(), record_tag, &r, flags, tags, attrs);
  std::string joined;
  for (const std::string &t : r.tags) joined += (joined.empty() ? "" : " | ") + t;
  return joined;
}

struct scan_case {
  std::string_view doc;
  int flags;
  const char *expected;
};

constexpr int TRIM = SCAN_TRIM_VALUES;
constexpr int STRICT = SCAN_STRICT_COMMENTS;

TEST(HtmlParse, TagsAndAttributes) {
  const scan_case cases[] = {
      {"<A HREF='x'>", 0, "a[0,12) href=x@8+3"},
      {"<img src = 'a.png' alt>", 0, "img[0,23) src=a.png@11+7 alt=alt@19+3"},
      {"<IMG ALT Src=a.png>", 0, "img[0,19) alt=alt@5+3 src=a.png@13+5"},
      {"<br/><br /><hr/ >", 0, "br[0,5) | br[5,11) | hr[11,17)"},
      {"x<a href=\"p q\" title=t>y", 0, "a[1,23) href=p q@9+5 title=t@21+1"},
      // A tag ended by "<" is reported, and the "<" starts the next tag.
      {"<a href=x<b>", 0, "a[0,10) href=x@8+1 | b[9,12)"},
      {"<a\thref\n=\r'x'\f>", 0, "a[0,15) href=x@10+3"},
  };
  for (const scan_case &c : cases) EXPECT_EQ(scan(c.doc, c.flags), c.expected) << visible(c.doc);
}

TEST(HtmlParse, QuotedValuesAcrossLines) {
  const scan_case cases[] = {
      {"<a href=\" x\n\">", TRIM, "a[0,14) href=x@8+5"},
      {"<a href=\" x\n\">", 0, "a[0,14) href= x\\x0a@8+5"},
      {"<a href=\"\r\na\r\nb \">", TRIM, "a[0,18) href=ab@8+9"},
      // Entities keep the line breaks they produce; only raw ones go.
      {"<a href=\"a&#10;b\">", TRIM, "a[0,18) href=a\\x0ab@8+9"},
      // Across a line, "<" or ">" before the closing quote drops the tag;
      // scanning goes on from there.
      {"<a href=\"x\n><b>\">", 0, "b[12,15)"},
      {"<a href=\"x\n<b>\">", 0, "b[11,14)"},
      // On one line ">" is part of the value.
      {"<a href=\"x>y\">", 0, "a[0,14) href=x>y@8+5"},
      // No closing quote and no line feed: the scan is over.
      {"<i><a href=\"x><b>", 0, "i[0,3)"},
  };
  for (const scan_case &c : cases) EXPECT_EQ(scan(c.doc, c.flags), c.expected) << visible(c.doc);
}

TEST(HtmlParse, MalformedMarkup) {
  const scan_case cases[] = {
      {"<a href=><b>", 0, "b[9,12)"},
      {"<a / href=x><b>", 0, "b[12,15)"},
      {"< a><><b>", 0, "b[6,9)"},
      {"</a x><b>", 0, "b[6,9)"},
      {"<a =x><b>", 0, "b[6,9)"},
      {"<a \x01><b>", 0, "b[5,8)"},
      {"<a h\xe9=1><b>", 0, "b[8,11)"},
      {"<a\0 href=x><b>"sv, 0, "b[11,14)"},
      {"<a href=x\0y>"sv, 0, "a[0,12) href=x\\x00y@8+3"},
      // An unfinished last tag is never reported.
      {"<b><a href=x", 0, "b[0,3)"},
      {"<b><a", 0, "b[0,3)"},
      {"<b></", 0, "b[0,3)"},
      {"<b><", 0, "b[0,3)"},
      {"<b><a href=", 0, "b[0,3)"},
      {"<b><a href ", 0, "b[0,3)"},
      {"", 0, ""},
  };
  for (const scan_case &c : cases) EXPECT_EQ(scan(c.doc, c.flags), c.expected) << visible(c.doc);
}

TEST(HtmlParse, CommentsAndDeclarations) {
  const scan_case cases[] = {
      {"<!-- <a href=x> --><b>", 0, "b[19,22)"},
      {"<!----><b>", 0, "b[7,10)"},
      // "<!-->" does not end the comment that it opens.
      {"<!--> <a href=x> --><b>", 0, "b[20,23)"},
      // Without an end the comment is no comment.
      {"<!-- <a href=x>", 0, "a[5,15) href=x@13+1"},
      {"<!-- <a href=x> -- >", 0, "a[5,15) href=x@13+1"},
      {"<!-- <!-- <a href=x>", 0, "a[10,20) href=x@18+1"},
      {"<!-- a <!-- b --> <a href=x>", 0, "a[18,28) href=x@26+1"},
      {"<!-- <a href=x> -- >", STRICT, ""},
      // Strict: the last "--" opens a comment that never closes, so the
      // declaration backs out and the link is seen.
      {"<!-- a -- b --><a href=x>", STRICT, "a[15,25) href=x@23+1"},
      {"<!-- a -- -- b --><a href=x>", STRICT, "a[18,28) href=x@26+1"},
      {"<!DOCTYPE html><a href=x>", 0, "a[15,25) href=x@23+1"},
      {"<!DOCTYPE html PUBLIC \"-//x>y\"><b>", 0, "b[31,34)"},
      {"<!DOCTYPE a-b><c>", 0, "c[14,17)"},
      // Interrupted by "<": the declaration ends after it.
      {"<!DOCTYPE <a href=x><b>", 0, "b[20,23)"},
      // Unexpected characters or the end of the document back out after the "!".
      {"<!x \x01 <a href=x>", 0, "a[6,16) href=x@14+1"},
      {"<!x \"<a href=x>", 0, "a[5,15) href=x@13+1"},
      {"<!><b>", 0, "b[3,6)"},
  };
  for (const scan_case &c : cases) EXPECT_EQ(scan(c.doc, c.flags), c.expected) << visible(c.doc);
}

TEST(HtmlParse, Entities) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&amp;&lt;&#65;&#x42;&#233;&AMP;", "&<AB&#233;&AMP;"},
      {"&quot;&apos;&gt", "\"'>"},
      {"&#X43&#68;;", "CD;"},
      {"&ampx &amp-", "&ampx &-"},
      {"&#0; &#128; &#127;", "&#0; &#128; \x7f"},
      // A digit that would take the value to 256 or more makes it no entity.
      {"&#0065; &#650; &#x0041; &#x410;", "A &#650; A &#x410;"},
      {"&#; &#x; &; &", "&#; &#x; &; &"},
  };
  for (const auto &[value, decoded] : cases) {
    const std::string doc = "<a b=\"" + std::string(value) + "\" c=" + std::string(value.substr(0, 5)) + ">";
    const std::string text = scan(doc, TRIM);
    EXPECT_NE(text.find(" b=" + visible(decoded) + "@"), std::string::npos) << value << " -> " << text;
  }
  // Unquoted values decode too.
  EXPECT_EQ(scan("<a b=&lt;x>", 0), "a[0,11) b=<x@5+5");
}

TEST(HtmlParse, ContentsOfElements) {
  const scan_case cases[] = {
      {"<p>text</P>", 0, "p[0,3) | /p[7,11) {3,7}"},
      {"<P>text</p>", 0, "p[0,3) | /p[7,11) {3,7}"},
      // The end tag closes every element opened after its start tag.
      {"<b><i>x</b></i>", 0, "b[0,3) | i[3,6) | /b[7,11) {3,7} | /i[11,15)"},
      {"<p>a<p>b</p>c</p>", 0, "p[0,3) | p[4,7) | /p[8,12) {7,8} | /p[13,17) {3,13}"},
      // A start tag that was abandoned has no contents, but is closed.
      {"<p a=>x</p></p>", 0, "/p[7,11) | /p[11,15)"},
      {"</p><p>", 0, "/p[0,4) | p[4,7)"},
      {"<p><b>x</b ></p>", 0, "p[0,3) | b[3,6) | /b[7,12) {6,7} | /p[12,16) {3,12}"},
  };
  for (const scan_case &c : cases) EXPECT_EQ(scan(c.doc, c.flags), c.expected) << visible(c.doc);
}

TEST(HtmlParse, ContentsOfElementsUnderManyOpenTags) {
  // Shallow and deep stacks of unclosed tags find the same start tags: the
  // outer element opened before the stack grew deep, an inner one after.
  for (int depth : {3, 31, 32, 33, 200}) {
    std::string doc = "<div>";
    for (int k = 0; k < depth; ++k) doc += k % 2 ? "<I>" : "<br>";
    const size_t p = doc.size();
    doc += "<p>x</P></q></DIV></div>";
    recorder r{doc.data(), {}};
    map_html_tags(doc.data(), doc.size(), record_tag, &r, 0, {}, {});
    ASSERT_EQ(r.tags.size(), static_cast<size_t>(depth) + 6) << depth;
    const auto at = [](size_t n) { return std::to_string(n); };
    EXPECT_EQ(r.tags[depth + 2], "/p[" + at(p + 4) + "," + at(p + 8) + ") {" + at(p + 3) + "," + at(p + 4) + "}");
    EXPECT_EQ(r.tags[depth + 3], "/q[" + at(p + 8) + "," + at(p + 12) + ")");
    EXPECT_EQ(r.tags[depth + 4], "/div[" + at(p + 12) + "," + at(p + 18) + ") {5," + at(p + 12) + "}");
    EXPECT_EQ(r.tags[depth + 5], "/div[" + at(p + 18) + "," + at(p + 24) + ")") << "closed with the first";
  }
}

TEST(HtmlParse, NameFilters) {
  string_set only_a;
  only_a.add("a");
  nocase_string_set href;
  href.add("HREF");
  // Tag names are looked up as written; the set decides about case.
  EXPECT_EQ(scan("<A href=x><a href=y title=t><b>", 0, only_a), "a[10,28) href=y@18+1 title=t@26+1");
  EXPECT_EQ(scan("<a href=x title=t Href=z>", 0, {}, href), "a[0,25) href=x@8+1 href=z@23+1");
  // A tag not of interest always resumes after its ending character.
  EXPECT_EQ(scan("<i x=1<a href=y>", 0, only_a), "");
  // Tags not of interest still open elements.
  nocase_string_set style;
  style.add("style");
  EXPECT_EQ(scan("<style>x</style>", 0, style), "style[0,7) | /style[8,16) {7,8}");
  // An end tag not of interest leaves the open elements alone.
  EXPECT_EQ(scan("<b><style>x</b></style>", 0, style), "style[3,10) | /style[15,23) {10,15}");
}

TEST(HtmlParse, LargeTagsAndManyAttributes) {
  const std::string big(100000, 'v');
  std::string doc = "<a href=\"" + big + "\"";
  for (int k = 0; k < 20; ++k) doc += " a" + std::to_string(k) + "=" + std::to_string(k);
  doc += "><b c=d>";
  const std::string text = scan(doc, TRIM);
  const std::string b_start = std::to_string(doc.size() - 7);
  EXPECT_TRUE(text.starts_with("a[0," + b_start + ") href=" + big + "@8+100002 a0=0@")) << text.substr(0, 40);
  EXPECT_NE(text.find(" a19=19@"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" | b[" + b_start + "," + std::to_string(doc.size()) + ") c=d@" +
                             std::to_string(doc.size() - 2) + "+1"));
}

}  // namespace
