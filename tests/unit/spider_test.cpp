// The report of broken links printed at the end of a spider run.
#include "spider.h"

#include <gtest/gtest.h>

#include "captured_log.h"
#include "init.h"

namespace {

class SpiderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt = options{};
    opt.verbose = 0;
    log_set_levels({.verbose = 0});
  }
  void TearDown() override {
    spider_cleanup();
    opt = saved_;
    log_set_levels({});
  }
  std::string report() {
    captured_log log;
    print_broken_links();
    return log.text();
  }
  options saved_;
};

TEST_F(SpiderTest, NothingRecordedReportsNoBrokenLinks) {
  EXPECT_EQ(report(), "Found no broken links.\n\n");
}

TEST_F(SpiderTest, MissingRobotsFilesAreNotBrokenLinks) {
  nonexisting_url("http://h.example/robots.txt");
  nonexisting_url("https://h.example:8443/robots.txt");
  EXPECT_EQ(report(), "Found no broken links.\n\n");
  nonexisting_url("http://h.example/dir/robots.txt");
  EXPECT_EQ(report(), "Found 1 broken link.\n\nhttp://h.example/dir/robots.txt\n\n");
}

TEST_F(SpiderTest, EachUrlIsListedOnceInTheOrderFirstReported) {
  for (const char *u : {"http://h.example/b", "http://h.example/a", "http://h.example/b",
                        "http://other.example/c", "http://h.example/a"})
    nonexisting_url(u);
  EXPECT_EQ(report(),
            "Found 3 broken links.\n\n"
            "http://h.example/b\nhttp://h.example/a\nhttp://other.example/c\n\n");
}

TEST_F(SpiderTest, PasswordsAndControlBytesNeverReachTheReport) {
  nonexisting_url("http://user:secret@h.example/x");
  nonexisting_url("http://user:*password*@h.example/x");
  nonexisting_url("not a url\x1b[2J");
  EXPECT_EQ(report(),
            "Found 2 broken links.\n\n"
            "http://user:*password*@h.example/x\nnot a url%1B[2J\n\n");
}

TEST_F(SpiderTest, QuietModeWritesNothing) {
  nonexisting_url("http://h.example/x");
  opt.quiet = true;
  log_set_levels({.verbose = 0, .quiet = true});
  EXPECT_EQ(report(), "");
}

TEST_F(SpiderTest, CleanupForgetsTheLinks) {
  nonexisting_url("http://h.example/x");
  spider_cleanup();
  EXPECT_EQ(report(), "Found no broken links.\n\n");
}

}  // namespace
