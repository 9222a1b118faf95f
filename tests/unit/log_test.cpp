/*
 * Checks the logging functions by writing to a real log file in a scratch directory and reading it
 * back, with stderr captured where messages go there. Further tests cover escaping and quoting,
 * whose results are compared as strings or as pointers. The log's state is shared by the whole
 * process, so the fixture opens the log before each of its tests and closes it afterwards. The
 * ring of recent lines is observed by dumping it into the same log and taking the text that was
 * added. Calls that end the process run in a child through EXPECT_EXIT.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {


// Each test runs in a fresh directory with a log file of its own and the
// default verbosity.
class LogTest : public ::testing::Test {
 protected:
  // The scratch_ member exists before SetUp runs, so the relative name "log.txt" lands in the
  // fresh directory that log_text reads from.
  void SetUp() override {
    log_set_levels({.verbose = 1});
    log_init("log.txt", false);
  }
  // Holding is switched off first, so a test that stops early does not pass it on to the next one.
  void TearDown() override {
    log_hold_until_wait(false);
    log_close();
    log_set_levels({});
  }
  // Flushes before reading, so it cannot tell whether a message had already reached the file.
  // Tests about buffering and holding read the file directly for that reason.
  std::string log_text() {
    logflush();
    return read_whole_file(dir_ / "log.txt");
  }

  scratch_dir scratch_;
  // Refers to the path inside scratch_, so it has to be declared after it.
  const fs::path &dir_ = scratch_.path();
};

struct level_case {
  int verbose;
  bool quiet;
  bool showprogress;
  log_level level;
  bool written;
};

TEST_F(LogTest, LevelsFollowVerbositySettings) {
  // Quiet silences LOG_IF_TERSE and LOG_UNLESS_QUIET, but not LOG_IN_ALL_MODES, nor
  // LOG_IF_SHOW_PROGRESS when showprogress is set. LOG_IF_TERSE also stays silent at verbose 1.
  const level_case cases[] = {
      {1, false, false, LOG_IF_VERBOSE, true},     {0, false, false, LOG_IF_VERBOSE, false},
      {0, false, false, LOG_IF_TERSE, true},       {1, false, false, LOG_IF_TERSE, false},
      {0, true, false, LOG_IF_TERSE, false},       {0, true, false, LOG_UNLESS_QUIET, false},
      {1, false, false, LOG_UNLESS_QUIET, true},   {0, true, false, LOG_IN_ALL_MODES, true},
      {1, false, false, LOG_IF_SHOW_PROGRESS, false}, {0, true, true, LOG_IF_SHOW_PROGRESS, true},
  };
  for (const auto &c : cases) {
    log_set_levels({.verbose = c.verbose, .quiet = c.quiet, .showprogress = c.showprogress});
    // The file keeps growing from case to case, so only the part past the earlier length belongs
    // to this case. Expecting "pf" makes sure that logputs and logprintf apply the same rule.
    std::string before = log_text();
    logputs(c.level, "p");
    logprintf(c.level, "%s", "f");
    std::string added = log_text().substr(before.size());
    EXPECT_EQ(added, c.written ? "pf" : "") << "level " << c.level << " verbose " << c.verbose << " quiet "
                                            << c.quiet;
  }
}

TEST_F(LogTest, DebugOnlyWithDebugSetting) {
  debug_logprintf("hidden %d\n", 1);
  // Debug output appears although quiet is set as well.
  log_set_levels({.verbose = 1, .quiet = true, .debug = true});
  debug_logprintf("shown %d\n", 2);
  EXPECT_EQ(log_text(), "shown 2\n");
}

TEST_F(LogTest, FlushingOffDefersOutputUntilSwitchedOn) {
  log_set_flush(false);
  logputs(LOG_IN_ALL_MODES, "pending");
  // Reading directly matters here: log_text would flush the pending text and hide the delay.
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "");
  log_set_flush(true);
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "pending");
}

TEST_F(LogTest, HeldMessagesGoOutAtTheNextWait) {
  log_hold_until_wait(true);
  logputs(LOG_IN_ALL_MODES, "one ");
  logprintf(LOG_IN_ALL_MODES, "%s ", "two");
  // The end of a group of pieces is no wait.
  log_set_flush(false);
  logputs(LOG_IN_ALL_MODES, "three");
  log_set_flush(true);
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "");
  // This call stands for the wait: it writes all held pieces in order, but holding stays on, so "
  // four" is held again until holding is switched off.
  log_flush_pending();
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "one two three");
  logputs(LOG_IN_ALL_MODES, " four");
  log_hold_until_wait(false);
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "one two three four");
  logputs(LOG_IN_ALL_MODES, " five");
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "one two three four five");
}

TEST_F(LogTest, HeldMessagesGoOutAfterAWhileWithoutAWait) {
  log_hold_until_wait(true);
  logputs(LOG_IN_ALL_MODES, "early ");
  // The pause outlasts the time a message may be held, so the next one goes to the file at once
  // and takes "early " with it. The two messages after that start a new holding period and must
  // stay out of the file.
  usleep(150 * 1000);
  logprintf(LOG_IN_ALL_MODES, "%s", "late");
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "early late");
  // Then messages are held again.
  logprintf(LOG_IN_ALL_MODES, "%s", " again");
  logputs(LOG_IN_ALL_MODES, " and again");
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "early late");
}

TEST_F(LogTest, WarcCopyGetsEverything) {
  FILE *copy = tmpfile();
  ASSERT_NE(copy, nullptr);
  log_set_warc_log_fp(copy);
  std::string longer(300, 'y');
  logputs(LOG_IN_ALL_MODES, "one\n");
  logprintf(LOG_IN_ALL_MODES, "two %s\n", longer.c_str());
  // The log must let go of the stream before it is closed below, or later messages would go to a
  // closed FILE.
  log_set_warc_log_fp(nullptr);
  // Going from writing to reading on one stream needs a repositioning call, and the reading has to
  // start at the beginning. The 309 bytes written fit well into the buffer.
  rewind(copy);
  char buffer[1024] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, copy);
  fclose(copy);
  EXPECT_EQ(std::string(buffer, n), "one\ntwo " + longer + "\n");
  EXPECT_EQ(log_text(), "one\ntwo " + longer + "\n");
}

TEST_F(LogTest, AppendKeepsAndWriteTruncates) {
  logputs(LOG_IN_ALL_MODES, "first\n");
  // Opening again while a log is open replaces it. With true the earlier text is kept; with false,
  // further down, the file starts empty.
  log_init("log.txt", true);
  logputs(LOG_IN_ALL_MODES, "second\n");
  EXPECT_EQ(log_text(), "first\nsecond\n");
  log_init("log.txt", false);
  logputs(LOG_IN_ALL_MODES, "third\n");
  EXPECT_EQ(log_text(), "third\n");
}

TEST_F(LogTest, NothingIsWrittenAfterClose) {
  logputs(LOG_IN_ALL_MODES, "kept\n");
  log_close();
  logputs(LOG_IN_ALL_MODES, "dropped\n");
  logprintf(LOG_IN_ALL_MODES, "dropped %d\n", 2);
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "kept\n");
}

TEST(LogInit, UnusableFileExitsWithStatusOne) {
  // The pattern may match anywhere in stderr, so the program name printed before the colon does
  // not matter.
  EXPECT_EXIT(log_init("/nonexistent-dir/x.log", false), ::testing::ExitedWithCode(1),
              ": /nonexistent-dir/x.log: No such file or directory\n");
}

TEST(LogInit, BrokenPipeEndsTheProgram) {
  // With the read end closed, a write fails. SIGPIPE is ignored so that the failure comes back as
  // an error instead of killing the child. The other exits use 3 and 0, so status 1 can only come
  // from the logging code.
  auto write_to_closed_pipe = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    std::string name = "/dev/fd/" + std::to_string(fds[1]);
    log_init(name.c_str(), true);
    logprintf(LOG_IN_ALL_MODES, "%s\n", "nobody reads this");
    _exit(0);
  };
  EXPECT_EXIT(write_to_closed_pipe(), ::testing::ExitedWithCode(1), "");
}

// ---- the ring of recent lines, seen through a dump into the log ----

class RingTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    log_set_save_context(true);
  }
  // The ring's contents as the dump writes them.
  std::string dump() {
    // The dump is appended to the log, so cutting off the text that was there before leaves just
    // the ring's lines.
    std::string before = log_text();
    log_dump_context();
    return log_text().substr(before.size());
  }
};

// Both ends are included: numbered_lines(7, 30) gives 24 lines.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(RingTest, EmptyRingDumpsNothing) { EXPECT_EQ(dump(), ""); }

TEST_F(RingTest, KeepsTheLastTwentyFourLines) {
  for (int i = 1; i <= 30; ++i) logprintf(LOG_IN_ALL_MODES, "line %d\n", i);
  // Of 30 lines the first 6 have been overwritten, which leaves 7 to 30.
  EXPECT_EQ(dump(), numbered_lines(7, 30));
}

TEST_F(RingTest, FewerLinesThanSlots) {
  logputs(LOG_IN_ALL_MODES, "a\nb\n");
  logputs(LOG_IN_ALL_MODES, "c\n");
  EXPECT_EQ(dump(), "a\nb\nc\n");
}

TEST_F(RingTest, UnfinishedLineComesLastAfterTwentyThree) {
  for (int i = 1; i <= 30; ++i) logprintf(LOG_IN_ALL_MODES, "line %d\n", i);
  logputs(LOG_IN_ALL_MODES, "tail");
  EXPECT_EQ(dump(), numbered_lines(8, 30) + "tail");
}

TEST_F(RingTest, PiecesJoinIntoOneLine) {
  logputs(LOG_IN_ALL_MODES, "abc");
  logprintf(LOG_IN_ALL_MODES, "%s\n", "def");
  // A line ends at its newline, not at the end of a call: "abc" and "def" join, while this one
  // call finishes "x" and leaves "y" open.
  logputs(LOG_IN_ALL_MODES, "x\ny");
  EXPECT_EQ(dump(), "abcdef\nx\ny");
}

TEST_F(RingTest, LongLinesAreKeptWhole) {
  // Two ways past 128 characters: this line arrives with 200 at once, the other has 100 and
  // reaches 200 with its second piece.
  std::string line200(200, 'L');
  std::string grown = std::string(100, 'a') + std::string(100, 'b');
  logputs(LOG_IN_ALL_MODES, (line200 + "\n").c_str());
  logputs(LOG_IN_ALL_MODES, std::string(100, 'a').c_str());  // inline, then grows past 128
  logprintf(LOG_IN_ALL_MODES, "%s\n", std::string(100, 'b').c_str());
  EXPECT_EQ(dump(), line200 + "\n" + grown + "\n");
}

TEST_F(RingTest, DroppedMessagesAreNotRemembered) {
  log_set_levels({.verbose = 1, .quiet = true});
  logputs(LOG_UNLESS_QUIET, "quiet\n");
  logputs(LOG_IN_ALL_MODES, "loud\n");
  EXPECT_EQ(dump(), "loud\n");
}

TEST_F(RingTest, CloseEmptiesTheRing) {
  logputs(LOG_IN_ALL_MODES, "old\n");
  log_close();
  // Appending leaves "old" in the file, but dump() counts only added text, so an empty result
  // speaks for the ring alone.
  log_init("log.txt", true);
  log_set_save_context(true);
  EXPECT_EQ(dump(), "");
}

// ---- redirection after SIGHUP / SIGUSR1 ----

TEST_F(LogTest, RedirectionNeedsContextSaving) {
  // Context saving is off in this fixture, so the request has no effect and the message stays in
  // log.txt.
  log_request_redirect_output("SIGHUP");
  logputs(LOG_IN_ALL_MODES, "stays\n");
  EXPECT_FALSE(fs::exists(dir_ / "trov-log"));
  EXPECT_EQ(log_text(), "stays\n");
}

TEST_F(LogTest, RedirectionMovesTheLogOnceWithItsHistory) {
  // The name is already taken, so the redirection has to pick "trov-log.1" and leave this file as
  // it is.
  std::ofstream(dir_ / "trov-log") << "earlier run\n";
  log_set_save_context(true);
  for (int i = 1; i <= 30; ++i) logprintf(LOG_IN_ALL_MODES, "line %d\n", i);

  testing::internal::CaptureStderr();
  // The request is only noted; the switch happens inside the next logging call, which is why
  // stderr is captured separately for the two steps.
  log_request_redirect_output("SIGUSR1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the handler itself does nothing

  testing::internal::CaptureStderr();
  logputs(LOG_IN_ALL_MODES, "after\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nSIGUSR1 received, redirecting output to 'trov-log.1'.\n");
  logflush();
  // The new file begins with the ring's 24 lines, followed by the message that triggered the
  // switch.
  EXPECT_EQ(read_whole_file(dir_ / "trov-log.1"), numbered_lines(7, 30) + "after\n");
  EXPECT_EQ(read_whole_file(dir_ / "trov-log"), "earlier run\n");

  // Context saving is over, so a second signal changes nothing.
  log_set_save_context(true);
  log_request_redirect_output("SIGHUP");
  logputs(LOG_IN_ALL_MODES, "more\n");
  logflush();
  EXPECT_FALSE(fs::exists(dir_ / "trov-log.2"));
  EXPECT_EQ(read_whole_file(dir_ / "trov-log.1"), numbered_lines(7, 30) + "after\nmore\n");
}

TEST_F(LogTest, FailedRedirectionDisablesLogging) {
  // A working directory that no longer exists refuses every new file.
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  // The process stays in the removed directory, where no file can be created. log.txt is still
  // open and is read through dir_.
  fs::remove(dir_ / "gone");
  log_set_save_context(true);
  log_request_redirect_output("SIGHUP");
  testing::internal::CaptureStderr();
  // This call tries the switch, fails and disables logging. The next is dropped silently, so the
  // notice appears once and neither text reaches log.txt.
  logputs(LOG_IN_ALL_MODES, "lost\n");
  logprintf(LOG_IN_ALL_MODES, "lost %d\n", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nSIGHUP received.\ntrov-log: No such file or directory; disabling logging.\n");
  EXPECT_EQ(read_whole_file(dir_ / "log.txt"), "");
}

// ---- escaping and quoting ----

TEST(Escape, NonPrintableBytes) {
  // Each non-printable byte is escaped by itself, as three octal digits or two hex digits: a
  // newline, value 10, becomes \012 or %0A. Bytes of a UTF-8 character count as non-printable
  // here.
  const struct {
    const char *in, *octal, *percent;
  } cases[] = {
      {"a\nb", "a\\012b", "a%0Ab"},
      {"\x7f", "\\177", "%7F"},
      {"\x1b[2J", "\\033[2J", "%1B[2J"},
      {"caf\xc3\xa9", "caf\\303\\251", "caf%C3%A9"},
      {"\t\r", "\\011\\015", "%09%0D"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(escnonprint(c.in), c.octal) << c.in;
    EXPECT_STREQ(escnonprint_uri(c.in), c.percent) << c.in;
  }
}

TEST(Escape, PrintableTextIsReturnedItself) {
  const char *clean = "GET /index.html?a=b HTTP/1.1";
  // EXPECT_EQ on char pointers compares addresses, so this requires the argument itself back and
  // not an equal copy.
  EXPECT_EQ(escnonprint(clean), clean);
  EXPECT_EQ(escnonprint_uri(clean), clean);
}

TEST(Escape, ThreeResultsCanBeUsedTogether) {
  // All three calls are made before any result is read, so one shared result buffer would fail the
  // first check.
  const char *a = escnonprint("1\n");
  const char *b = escnonprint("2\n");
  const char *c = escnonprint("3\n");
  EXPECT_STREQ(a, "1\\012");
  EXPECT_STREQ(b, "2\\012");
  EXPECT_STREQ(c, "3\\012");
}

TEST(Quote, ApostrophesInTheCLocale) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  const struct {
    const char *in, *out;
  } cases[] = {
      {"index.html", "'index.html'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {"\a\b\f\v", "'\\a\\b\\f\\v'"},
      {"\x01\x1f", "'\\001\\037'"},
      {"\x7f", "'\\177'"},
      {"caf\xc3\xa9", "'caf\\303\\251'"},
  };
  for (const auto &c : cases) EXPECT_STREQ(quote(c.in), c.out) << c.in;
}

TEST(Quote, TypographicQuotesInUtf8Locales) {
  if (!setlocale(LC_ALL, "C.UTF-8") && !setlocale(LC_ALL, "C.utf8")) GTEST_SKIP() << "no UTF-8 locale";
  const struct {
    const char *in, *out;
  } cases[] = {
      {"index.html", "\u2018index.html\u2019"},
      {"it's", "\u2018it's\u2019"},
      {"caf\xc3\xa9", "\u2018caf\xc3\xa9\u2019"},
      {"a\nb", "\u2018a\\nb\u2019"},
      {"a\\b", "\u2018a\\\\b\u2019"},
      {"\xc2\x85", "\u2018\\302\\205\u2019"},  // C1 control
      {"\xff", "\u2018\\377\u2019"},           // invalid byte
      {"\xc3", "\u2018\\303\u2019"},           // truncated sequence
      {"\xe0\x80\xaf", "\u2018\\340\\200\\257\u2019"},  // overlong "/"
      {"\x7f", "\u2018\\177\u2019"},
  };
  for (const auto &c : cases) EXPECT_STREQ(quote(c.in), c.out) << c.in;
  setlocale(LC_ALL, "C");
}

TEST(Quote, SeveralResultsInOneMessage) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  const char *a = quote("a");
  const char *b = quote("b");
  // Numbered results must not overwrite those of the plain quote calls above, even with number 0,
  // since all four are read only at the end.
  const char *c = quote_n(0, "c");
  const char *d = quote_n(1, "d");
  EXPECT_STREQ(a, "'a'");
  EXPECT_STREQ(b, "'b'");
  EXPECT_STREQ(c, "'c'");
  EXPECT_STREQ(d, "'d'");
}

}  // namespace
