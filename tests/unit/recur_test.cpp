#include "recur.h"

#include <gtest/gtest.h>

#include <string>

#include <fnmatch.h>

#include "html-url.h"
#include "init.h"

namespace {

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override { opt = options{}; }
  void TearDown() override { opt = options{}; }
};

TEST_F(RulesTest, AcceptAndRejectLists) {
  const struct {
    std::vector<std::string> accept, reject;
    bool ignorecase;
    const char *name;
    bool ok;
  } cases[] = {
      {{"jpg", "*.png"}, {}, false, "a.jpg", true},
      {{"jpg", "*.png"}, {}, false, "b.png", true},
      {{"jpg", "*.png"}, {}, false, "c.gif", false},
      {{"jpg", "*.png"}, {}, false, "xjpg", true},  // a tail, no dot needed
      {{"jpg"}, {"bad*.jpg"}, false, "bad1.jpg", false},
      {{"jpg"}, {"bad*.jpg"}, false, "good.jpg", true},
      {{"jpg"}, {"bad*.jpg"}, false, "good.png", false},
      {{}, {"gif"}, false, "a.gif", false},
      {{}, {"gif"}, false, "a.html", true},
      {{}, {"gif"}, false, "A.GIF", true},
      {{}, {"gif"}, true, "A.GIF", false},
      {{}, {"*.GIF"}, true, "a.gif", false},
      {{}, {"gif"}, false, "d/e/f.gif", false},
      {{}, {}, false, "anything", true},
  };
  for (const auto &c : cases) {
    opt.accept = c.accept;
    opt.reject = c.reject;
    opt.ignorecase = c.ignorecase;
    EXPECT_EQ(acceptable(c.name), c.ok) << c.name;
  }
}

TEST_F(RulesTest, OutputDocumentAlwaysPasses) {
  opt.reject = {"html"};
  opt.outputdocument = "page.html";
  EXPECT_TRUE(acceptable("page.html"));
  EXPECT_FALSE(acceptable("other.html"));
}

TEST_F(RulesTest, ExactListMatching) {
  EXPECT_TRUE(in_acclist({"a.gif"}, "a.gif", false));
  EXPECT_FALSE(in_acclist({"gif"}, "a.gif", false));
  opt.ignorecase = true;
  EXPECT_TRUE(in_acclist({"A.gif"}, "a.GIF", false));
}

TEST_F(RulesTest, DirectoryLists) {
  const struct {
    std::vector<std::string> include, exclude;
    const char *dir;
    bool ok;
  } cases[] = {
      {{}, {"/tmp*"}, "tmp", false},   {{}, {"/tmp*"}, "tmpx", false}, {{}, {"/tmp*"}, "a/tmp", true},
      {{}, {"/a/b"}, "a/b", false},    {{}, {"/a/b"}, "a/b/c", false}, {{}, {"/a/b"}, "a/bc", true},
      {{}, {"/a/b"}, "/a/b", false},   {{"/x"}, {}, "x/y", true},      {{"/x"}, {}, "y", false},
      {{"/x"}, {}, "", false},         {{""}, {}, "", true},           {{"/x"}, {"/x/private"}, "x/private/z", false},
  };
  for (const auto &c : cases) {
    opt.includedirectories = c.include;
    opt.excludedirectories = c.exclude;
    EXPECT_EQ(accdir(c.dir), c.ok) << c.dir;
  }
}

TEST_F(RulesTest, Subdirectories) {
  EXPECT_TRUE(subdir_p("", "anything"));
  EXPECT_TRUE(subdir_p("a/b", "a/b"));
  EXPECT_TRUE(subdir_p("a/b", "a/b/c"));
  EXPECT_FALSE(subdir_p("a/b", "a/bc"));
  EXPECT_FALSE(subdir_p("a/b/c", "a/b"));
  EXPECT_FALSE(subdir_p("A/B", "a/b/c"));
  opt.ignorecase = true;
  EXPECT_TRUE(subdir_p("A/B", "a/b/c"));
}

TEST_F(RulesTest, UrlExpressions) {
  EXPECT_TRUE(accept_url("http://h/a.png"));  // no expressions
  opt.regex_match_fn = match_posix_regex;
  opt.acceptregex_compiled = compile_posix_regex("\\.gif$");
  EXPECT_TRUE(accept_url("http://h/a.gif"));
  EXPECT_FALSE(accept_url("http://h/a.png"));
  opt.rejectregex_compiled = compile_posix_regex("/private/");
  EXPECT_FALSE(accept_url("http://h/private/a.gif"));
}

TEST(Fnmatch, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(fnmatch_nocase("*.GIF", "photo.gif", 0), 0);
  EXPECT_EQ(fnmatch_nocase("[A-C]x", "bX", 0), 0);
  EXPECT_NE(fnmatch_nocase("a/*", "A/b/c", FNM_PATHNAME), 0);
}

// ---- regular expressions ----

TEST(Regex, PosixExtended) {
  regex_handle re = compile_posix_regex("\\.(gif|png)$");
  ASSERT_TRUE(re);
  EXPECT_TRUE(match_posix_regex(re.get(), "http://h/a.gif"));
  EXPECT_TRUE(match_posix_regex(re.get(), "http://h/a.png"));
  EXPECT_FALSE(match_posix_regex(re.get(), "http://h/a.jpg"));
  EXPECT_FALSE(match_posix_regex(re.get(), "http://h/agif"));
}

TEST(Regex, Pcre) {
  regex_handle re = compile_pcre_regex("^http://h/(?!private/)\\w+\\.html$");
  ASSERT_TRUE(re);
  EXPECT_TRUE(match_pcre_regex(re.get(), "http://h/page.html"));
  EXPECT_FALSE(match_pcre_regex(re.get(), "http://h/private/x.html"));
  EXPECT_FALSE(compile_posix_regex("(?!x)"));  // not POSIX syntax
}

TEST(Regex, BadPatternsAreReported) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(compile_posix_regex("a(b"));
  std::string posix = testing::internal::GetCapturedStderr();
  EXPECT_EQ(posix.rfind("Invalid regular expression 'a(b', ", 0), 0u) << posix;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(compile_pcre_regex("a(b"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid regular expression 'a(b', missing closing parenthesis\n");
}

TEST(UrlQueue, FirstInFirstOut) {
  url_queue q;
  for (int depth = 0; depth < 3; ++depth) {
    queued_url e;
    e.url = "http://h/" + std::to_string(depth);
    e.depth = depth;
    e.scan_as_css = depth == 1;
    url_enqueue(q, std::move(e));
  }
  EXPECT_EQ(q.count, 3);
  std::optional<queued_url> first = url_dequeue(q);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://h/0");
  queued_url more;
  more.url = "http://h/3";
  url_enqueue(q, std::move(more));
  EXPECT_EQ(url_dequeue(q)->scan_as_css, true);
  EXPECT_EQ(url_dequeue(q)->url, "http://h/2");
  EXPECT_EQ(url_dequeue(q)->url, "http://h/3");
  EXPECT_FALSE(url_dequeue(q));
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.maxcount, 3);
}

class DownloadChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt = options{};
    opt.robots = false;
    start_ = url_parse("http://h/docs/index.html", nullptr, nullptr, true);
    crawl_.start = start_.get();
  }
  void TearDown() override { opt = saved_; }

  /// Whether the link `text`, found in the start page at `depth`, is queued.
  bool child(const std::string &text, int depth = 0, bool is_inline = false, bool relative = false) {
    urlpos link;
    link.parsed_url = url_parse(text, nullptr, nullptr, true);
    link.is_inline = is_inline;
    link.written_relative = relative;
    return download_child_p(link, *start_, depth, crawl_);
  }

  url_ptr start_;
  crawl_state crawl_;
  options saved_;
};

TEST_F(DownloadChildTest, SchemesAndHosts) {
  EXPECT_TRUE(child("http://h/docs/a.html"));
  EXPECT_TRUE(child("https://h/docs/a.html"));
  EXPECT_FALSE(child("ftp://h/docs/a.html"));
  EXPECT_FALSE(child("http://other/a.html"));
  crawl_.follow_ftp = true;
  EXPECT_TRUE(child("ftp://h/docs/a.html"));
  opt.httpsonly = true;
  EXPECT_FALSE(child("http://h/docs/b.html"));
  EXPECT_TRUE(child("https://h/docs/b.html"));
  opt.httpsonly = false;
  opt.spanhosts = true;
  EXPECT_TRUE(child("http://other/a.html"));
  opt.excludedomains = {"other"};
  EXPECT_FALSE(child("http://other/b.html"));
}

TEST_F(DownloadChildTest, BlackList) {
  crawl_.black_list.add("http://h/docs/seen.html");
  EXPECT_FALSE(child("http://h/docs/seen.html"));
  EXPECT_TRUE(child("http://h/docs/new.html"));
}

TEST_F(DownloadChildTest, NoParentAndRequisites) {
  opt.noparent = true;
  EXPECT_TRUE(child("http://h/docs/sub/a.html"));
  EXPECT_FALSE(child("http://h/top.png", 0, true));
  EXPECT_FALSE(child("http://h/docsx/a.html"));
  // Another port of the same scheme is another site.
  EXPECT_TRUE(child("http://h:81/a.html"));
  opt.pagerequisites = true;
  EXPECT_TRUE(child("http://h/top.png", 0, true));
  EXPECT_FALSE(child("http://h/top.html"));
}

TEST_F(DownloadChildTest, RelativeOnly) {
  opt.relativeonly = true;
  EXPECT_FALSE(child("http://h/docs/a.html"));
  EXPECT_TRUE(child("http://h/docs/a.html", 0, false, true));
}

TEST_F(DownloadChildTest, HtmlPagesPassTheSuffixListsWhileTheyLeadFurther) {
  opt.accept = {"jpg"};
  opt.reclevel = 3;
  EXPECT_TRUE(child("http://h/docs/a.jpg"));
  EXPECT_FALSE(child("http://h/docs/a.png"));
  EXPECT_TRUE(child("http://h/docs/a.html", 1));
  // At depth 2 of 3 its links would not be followed: the lists decide.
  EXPECT_FALSE(child("http://h/docs/b.html", 2));
  EXPECT_TRUE(child("http://h/docs/"));
  opt.reclevel = -1;
  EXPECT_TRUE(child("http://h/docs/c.html", 40));
}

TEST_F(DownloadChildTest, ExcludedDirectories) {
  opt.excludedirectories = {"/docs/private"};
  EXPECT_FALSE(child("http://h/docs/private/a.html"));
  EXPECT_TRUE(child("http://h/docs/privateer/a.html"));
}

}  // namespace
