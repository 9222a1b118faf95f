#include "recur.h"

#include <gtest/gtest.h>

#include <string>

#include <fnmatch.h>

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

}  // namespace
