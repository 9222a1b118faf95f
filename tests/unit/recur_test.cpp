#include "recur.h"

#include <gtest/gtest.h>

#include <string>

#include "html-url.h"
#include "init.h"

namespace {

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
