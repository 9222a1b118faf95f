/*
 * Checks how links are pulled out of HTML pages, out of CSS inside them and out of plain URL
 * lists. Most tests write a snippet to page.html, run get_urls_html on it and flatten the
 * resulting linked list with describe, so that one string comparison covers the resolved URL, its
 * byte span in the source and its flags. The parser works from the global opt, so the fixture
 * replaces opt and calls cleanup_html_url before and after a test.
 */
#include "html-url.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "captured_log.h"
#include "init.h"
#include "iri.h"
#include "scratch_dir.h"

namespace {

using links_t = std::vector<std::string>;

/// Each record as "url@offset+length" and its flags.
links_t describe(const urlpos_ptr &list) {
  links_t out;
  // The raw pointers borrow from the chain of owning next pointers, so the list must live until
  // the loop ends; a null list gives an empty vector.
  for (const urlpos *p = list.get(); p; p = p->next.get()) {
    std::string s = p->parsed_url->text + "@" + std::to_string(p->offset) + "+" + std::to_string(p->length);
    // Flag words are appended in the order of this table, and the expected strings depend on it:
    // an @import in a style element reads "inline css expect-css relative".
    const std::pair<bool, const char *> flags[] = {
        {p->is_inline, "inline"},         {p->in_css, "css"},
        {p->html_expected, "expect-html"}, {p->css_expected, "expect-css"},
        {p->is_base, "base"},             {p->no_download, "no-download"},
        {p->written_relative, "relative"}, {p->written_absolute, "absolute"},
    };
    for (const auto &[set, name] : flags)
      if (set) s += std::string(" ") + name;
    // Written for a refresh record even when its delay is 0, so "refresh=0" differs from a link
    // that is no refresh.
    if (p->is_refresh) s += " refresh=" + std::to_string(p->refresh_delay);
    out.push_back(s);
  }
  return out;
}

class HtmlUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt = options{};
    // Comes after opt is replaced, so that nothing the parser derived from an earlier test's
    // options reaches the first parse.
    cleanup_html_url();
  }
  void TearDown() override {
    opt = saved_;
    cleanup_html_url();
  }

  /// The links of `html` saved as "page.html" and retrieved from `url`.
  links_t links(const std::string &html, const char *url = "http://h/d/x.html", bool *nofollow = nullptr,
                iri *i = nullptr) {
    write_whole_file("page.html", html);
    return describe(get_urls_html("page.html", url, nofollow, i));
  }

  scratch_dir dir_;
  options saved_;
};

// A span covers the value as written, quotes and entities included: for an href of "page.html" 8
// bytes come before the value, and 9 characters plus 2 quotes make 8+11. The value /p?q=1&amp;r=2
// counts 14 bytes although its URL holds a plain ampersand. It also lacks the word relative,
// because it starts at the root. An empty href resolves to the page itself, while a mailto: link
// gives no record.
TEST_F(HtmlUrlTest, AttributesOfKnownTags) {
  const std::pair<const char *, links_t> cases[] = {
      {"<a href=\"page.html\">", {"http://h/d/page.html@8+11 expect-html relative"}},
      {"<A HREF=/p?q=1&amp;r=2>", {"http://h/p?q=1&r=2@8+14 expect-html"}},
      {"<img lowsrc=b.gif src='a.gif' href=c>",
       {"http://h/d/b.gif@12+5 inline relative", "http://h/d/a.gif@22+7 inline relative",
        "http://h/d/c@35+1 inline relative"}},
      {"<frame src=f.html><iframe src=i.html>",
       {"http://h/d/f.html@11+6 inline expect-html relative", "http://h/d/i.html@30+6 inline expect-html relative"}},
      {"<embed src=e href=h><object data=o><applet code=c>",
       {"http://h/d/e@11+1 inline expect-html relative", "http://h/d/h@18+1 expect-html relative",
        "http://h/d/o@33+1 inline relative", "http://h/d/c@48+1 inline relative"}},
      {"<body background=bg.png><td background=td.png><video src=v poster=p>",
       {"http://h/d/bg.png@17+6 inline relative", "http://h/d/td.png@39+6 inline relative",
        "http://h/d/v@57+1 inline relative", "http://h/d/p@66+1 inline relative"}},
      {"<form action=post.cgi><a name=x><p src=y>", {"http://h/d/post.cgi@13+8 no-download relative"}},
      {"<a href=\"http://o/x\">", {"http://o/x@8+12 expect-html absolute"}},
      {"<a href=\"mailto:x@y\"><a href=\"\">", {"http://h/d/x.html@29+2 expect-html relative"}},
  };
  for (const auto &[html, expected] : cases) EXPECT_EQ(links(html), expected) << html;
}

// The rel and type values choose the flags. A stylesheet, in any letter case, is inline and
// expected to be CSS, and a shortcut icon is inline, but a bare icon is treated like a page link.
// An RSS type keeps expect-html off. Without an href there is no record.
TEST_F(HtmlUrlTest, LinkElements) {
  const std::pair<const char *, links_t> cases[] = {
      {"<link rel=alternate type=application/rss+xml href=f.rss>", {"http://h/d/f.rss@50+5 relative"}},
      {"<link rel=icon href=i.ico>", {"http://h/d/i.ico@20+5 expect-html relative"}},
      {"<link rel=next type=TEXT/HTML href=n>", {"http://h/d/n@35+1 expect-html relative"}},
      {"<link rel=StyleSheet href=s.css>", {"http://h/d/s.css@26+5 inline expect-css relative"}},
      {"<link rel=\"shortcut icon\" href=f.ico>", {"http://h/d/f.ico@31+5 inline relative"}},
      {"<link href=plain>", {"http://h/d/plain@11+5 relative"}},
      {"<link rel=stylesheet>", {}},
  };
  for (const auto &[html, expected] : cases) EXPECT_EQ(links(html), expected) << html;
}

TEST_F(HtmlUrlTest, BaseElement) {
  EXPECT_EQ(links("<base href=\"/other/\"><a href=p>"),
            (links_t{"http://h/other/@11+9 base no-download", "http://h/other/p@29+1 expect-html relative"}));
  // Without a document URL the base's own text becomes the base.
  EXPECT_EQ(links("<base href=http://o/b/><a href=p>", nullptr),
            (links_t{"http://o/b/@11+11 base no-download absolute", "http://o/b/p@31+1 expect-html relative"}));
}

// With neither a document URL nor a base, a relative link is dropped with a message, while an
// absolute one is still reported.
TEST_F(HtmlUrlTest, WithoutDocumentUrl) {
  captured_log log;
  EXPECT_EQ(links("<a href=rel.html><a href=http://o/abs.html>", nullptr),
            links_t{"http://o/abs.html@25+17 expect-html absolute"});
  EXPECT_EQ(log.text(), "page.html: Cannot resolve incomplete link rel.html.\n");
  // -F with --base: the base setting stands in for the document's URL.
  opt.base = "http://b/dir/";
  EXPECT_EQ(links("<a href=rel.html>", nullptr), links_t{"http://b/dir/rel.html@8+8 expect-html relative"});
}

// The span is the whole content value, since the URL is only part of it: "5; url=next.html" with
// its quotes is 18 bytes. A delay too large for 32 bits is capped at INT32_MAX. A space before the
// semicolon or before the equals sign makes the value no refresh, but a space after either is
// accepted.
TEST_F(HtmlUrlTest, MetaRefresh) {
  const std::pair<const char *, links_t> cases[] = {
      {"<meta http-equiv=refresh content=\"5; url=next.html\">",
       {"http://h/d/next.html@33+18 expect-html relative refresh=5"}},
      {"<meta content='0;URL= /n' http-equiv=Refresh>", {"http://h/n@14+11 expect-html refresh=0"}},
      {"<meta http-equiv=refresh content=\"99999999999;url=n\">",
       {"http://h/d/n@33+19 expect-html relative refresh=" + std::to_string(INT32_MAX)}},
      {"<meta http-equiv=refresh content=\"5\">", {}},
      {"<meta http-equiv=refresh content=\"5; url =next.html\">", {}},
      {"<meta http-equiv=refresh content=\"5 ; url=next.html\">", {}},
      {"<meta http-equiv=refresh>", {}},
  };
  for (const auto &[html, expected] : cases) EXPECT_EQ(links(html), expected) << html;
}

// The content is split at commas, and trimmed items are compared whole and without regard to case,
// so "index nofollow" is one unknown item. The item none counts as nofollow.
TEST_F(HtmlUrlTest, RobotsMeta) {
  const std::pair<const char *, bool> cases[] = {
      {"index, NOFOLLOW", true}, {"none", true},     {"NONE", true},           {"index,follow", false},
      {" nofollow ", true},      {"noindex,nofollow", true}, {"nofollowx", false}, {"index nofollow", false},
      {"x y,nofollow", true},    {"", false},
  };
  for (const auto &[content, nofollow] : cases) {
    // Starts as the opposite of the expected value, so a parse that leaves the flag unwritten
    // fails the check.
    bool seen = !nofollow;
    links(std::string("<meta name=ROBOTS content=\"") + content + "\"><a href=x>", "http://h/", &seen);
    EXPECT_EQ(seen, nofollow) << content;
  }
  bool seen = true;
  links("<meta name=description content=nofollow>", "http://h/", &seen);
  EXPECT_FALSE(seen);
}

TEST_F(HtmlUrlTest, MetaCharsetFillsTheContentEncoding) {
  iri_ptr i = iri_new();
  links("<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">", "http://h/", nullptr, i.get());
  EXPECT_EQ(i->content_charset, "koi8-r");
  // A charset already known is kept, and a document's charset never reaches another.
  links("<meta http-equiv=content-type content=\"text/html; charset=utf-8\">", "http://h/", nullptr, i.get());
  EXPECT_EQ(i->content_charset, "koi8-r");
  iri_ptr fresh = iri_new();
  links("<a href=x>", "http://h/", nullptr, fresh.get());
  EXPECT_FALSE(fresh->content_charset);
}

// A CSS link spans the bare URL without quotes, unlike an HTML attribute: in the @import case 7
// bytes of tag and 9 of @import text put s.css at 16+5. A style element that is never closed
// yields nothing, because its contents are scanned at the end tag.
TEST_F(HtmlUrlTest, StyleAttributesAndElements) {
  const std::pair<const char *, links_t> cases[] = {
      {"<p style=\"background:url(x.png)\">", {"http://h/d/x.png@25+5 inline css relative"}},
      {"<p style=''><p style=color:red>", {}},
      {"<img src=a.png style='b:url(b.png)'>",
       {"http://h/d/a.png@9+5 inline relative", "http://h/d/b.png@28+5 inline css relative"}},
      {"<style>@import 's.css'; a{b:url(c.png)}</style>",
       {"http://h/d/s.css@16+5 inline css expect-css relative", "http://h/d/c.png@32+5 inline css relative"}},
      // Links of the contents are found at the end tag and still sort by position.
      {"<style>a{b:url(c.png)}<img src=i.png></style>",
       {"http://h/d/c.png@15+5 inline css relative", "http://h/d/i.png@31+5 inline relative"}},
      {"<style>a{b:url(c.png)}", {}},
  };
  for (const auto &[html, expected] : cases) EXPECT_EQ(links(html), expected) << html;
}

// Tag names match in any letter case, and ignoretags wins when a tag is in both lists, as the last
// step shows for a. Links from style attributes and style elements are reported whatever the lists
// say. The cleanup calls let the next parse pick up the changed lists.
TEST_F(HtmlUrlTest, FollowAndIgnoreTags) {
  const std::string html = "<a href=a.html><img src=i.png><p style='x:url(s.png)'><style>a{b:url(t.png)}</style>";
  opt.ignoretags = {"IMG"};
  EXPECT_EQ(links(html), (links_t{"http://h/d/a.html@8+6 expect-html relative",
                                  "http://h/d/s.png@46+5 inline css relative",
                                  "http://h/d/t.png@69+5 inline css relative"}));
  cleanup_html_url();
  opt.ignoretags.clear();
  opt.followtags = {"A", "blink"};
  EXPECT_EQ(links(html), (links_t{"http://h/d/a.html@8+6 expect-html relative",
                                  "http://h/d/s.png@46+5 inline css relative",
                                  "http://h/d/t.png@69+5 inline css relative"}));
  cleanup_html_url();
  opt.ignoretags = {"a"};
  EXPECT_EQ(links(html), (links_t{"http://h/d/s.png@46+5 inline css relative",
                                  "http://h/d/t.png@69+5 inline css relative"}));
}

// The page holds no literal "-->". By default both links are reported, even the one inside the
// comment. In strict mode "-- >" closes the comment after 20 bytes, so the remaining href value
// starts at 20+8=28.
TEST_F(HtmlUrlTest, StrictComments) {
  const std::string html = "<!-- <a href=a> -- ><a href=b>";
  EXPECT_EQ(links(html).size(), 2u);
  opt.strictcomments = true;
  EXPECT_EQ(links(html), links_t{"http://h/d/b@28+1 expect-html relative"});
}

TEST_F(HtmlUrlTest, MessagesMaskCredentials) {
  opt.debug = true;
  captured_log log;
  log_set_levels({.debug = true});
  links("<a href=\"http://u:secret@o/x\"><a href=\"y\">", "http://v:hidden@h/");
  const std::string text = log.text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  // Proves that the log was written at all; without it the two searches above would also pass on
  // empty output.
  EXPECT_NE(text.find("appending http://u:*password*@o/x to urlpos.\n"), std::string::npos) << text;
}

TEST_F(HtmlUrlTest, LinksSortByOffsetNewestFirstOnTies) {
  link_scan_context ctx;
  ctx.text = "";
  ctx.document_url = "http://h/";
  for (const auto &[text, offset] : {std::pair{"c", 30}, {"a", 10}, {"b1", 20}, {"b2", 20}, {"d", 40}})
    ASSERT_NE(append_url(text, offset, 1, ctx), nullptr);
  // b1 and b2 share offset 20, and b2, appended later, comes first. Taking the links also empties
  // the context.
  EXPECT_EQ(describe(take_links(ctx)), (links_t{"http://h/a@10+1 relative", "http://h/b2@20+1 relative",
                                               "http://h/b1@20+1 relative", "http://h/c@30+1 relative",
                                               "http://h/d@40+1 relative"}));
  EXPECT_TRUE(ctx.links.empty());
}

TEST_F(HtmlUrlTest, UnreadableFile) {
  captured_log log;
  EXPECT_EQ(get_urls_html("missing.html", "http://h/", nullptr, nullptr), nullptr);
  EXPECT_EQ(log.text(), "missing.html: No such file or directory\n");
}

TEST_F(HtmlUrlTest, UrlList) {
  write_whole_file("list", "\n  http://h/a  \r\n\r\nh/b\n\t\nhttp://h/c");
  EXPECT_EQ(describe(get_urls_file("list", std::nullopt)), (links_t{"http://h/a@0+0", "http://h/b@0+0", "http://h/c@0+0"}));
}

}  // namespace
