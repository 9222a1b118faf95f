// The progress indicators: the choice between them, the dot rows of every
// style, the bar line for given sizes, widths and times, and the duration
// texts.  Output goes to a log file that each test reads back.
#include "progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Drives the indicators with scripted byte counts and elapsed times, then compares the log text
// they leave, so no real clock or terminal decides a result. The fixture resets the global
// settings, log levels and terminal width around each case and opens a fresh log. Most cases
// choose a style, pass their steps to transfer, which creates, updates and finishes one indicator,
// and then read the log whole or cut it into bar images. Settings must be installed before the
// style is chosen, and the style before the transfer starts. Two guard objects swap standard error
// and TERM where the choice of indicator depends on them.
std::string spaces(size_t n) { return std::string(n, ' '); }

// Shared by every case, so SetUp puts it back to 80; a case changes it to imitate a terminal of
// another size.
int terminal_columns = 80;
int fake_terminal_width() { return terminal_columns; }

class ProgressTest : public ::testing::Test {
 protected:
  // The column count is reset before the width source is installed, so that a measurement through
  // that source finds 80. The log name is relative while log_text reads it under dir_, so the
  // process must be working in the scratch directory by now.
  void SetUp() override {
    progress_set_settings({});
    log_set_levels({.verbose = 1, .showprogress = true});
    terminal_columns = 80;
    progress_set_width_source(fake_terminal_width);
    log_init("log.txt", false);
  }
  // The log is closed while the scratch directory still exists, because the members are destroyed
  // after TearDown. The null width source takes the fake one out again.
  void TearDown() override {
    log_close();
    log_set_levels({});
    progress_set_settings({});
    progress_set_width_source(nullptr);
  }

  // Each case gets a new fixture, so this starts from the defaults; a change has no effect until
  // it is passed to progress_set_settings.
  progress_settings settings;

  std::string log_text() {
    // Text still buffered in the logger would be missing from the file without this flush.
    logflush();
    return read_whole_file(dir_ / "log.txt");
  }

  /// The bar images written so far, in order (each follows a "\r").
  std::vector<std::string> images() {
    std::vector<std::string> result;
    std::string text = log_text();
    size_t pos = 0;
    while ((pos = text.find('\r', pos)) != std::string::npos) {
      // An image ends at the next carriage return or newline, or at the end of the text if the log
      // is still open-ended. For example "\n\rAB\rCD\n\n" yields "AB" and "CD".
      size_t end = text.find_first_of("\r\n", pos + 1);
      result.push_back(text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
      // Moves one past the carriage return just handled; searching from the same position would
      // find it again without end.
      pos = pos + 1;
    }
    return result;
  }

  // Must stay declared before dir_, which is a reference bound to this object's path and is
  // initialised in declaration order.
  scratch_dir scratch_;
  const fs::path &dir_ = scratch_.path();
};

// ---------------------------------------------------------------- choice

TEST_F(ProgressTest, ValidDescriptions) {
  // The part before the colon may be empty, a full name or its first letter, in lower case.
  // Whatever follows the colon does not affect validity here, as ":anything" shows.
  const struct {
    const char *description;
    bool valid;
  } cases[] = {
      {"dot", true},        {"bar", true},  {"", true},     {"d", true},     {"b", true},
      {"bar:force", true},  {"bar:", true}, {"dot:mega", true}, {":anything", true},
      {"dots", false},      {"barx", false}, {"x", false},   {"force:bar", false}, {"DOT", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(valid_progress_implementation_p(c.description), c.valid) << c.description;
}

/// Puts a pseudo-terminal (or, with `terminal` false, /dev/null) on
/// standard error for the lifetime of the object.
class stderr_replacement {
 public:
  // On any failure saved_ stays -1, which ok() reports and which tells the destructor to leave
  // standard error alone.
  explicit stderr_replacement(bool terminal) {
    int fd = -1;
    if (terminal) {
      // O_NOCTTY, here and on the other end, keeps the pseudo-terminal from becoming the
      // controlling terminal of the process.
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
      fd = open(ptsname(master_), O_RDWR | O_NOCTTY);
    } else {
      fd = open("/dev/null", O_WRONLY);
    }
    if (fd < 0) return;
    // Pushes out buffered text while the descriptor still points at the old target, so it does not
    // end up in the replacement.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    // Standard error now holds its own duplicate, so this descriptor is no longer needed.
    close(fd);
  }
  // Standard error is restored first and the master closed last: the master has to stay open for
  // as long as its other end is in use.
  ~stderr_replacement() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int master_ = -1;
  int saved_ = -1;
};

/// Sets TERM for the lifetime of the object.
class term_setting {
 public:
  explicit term_setting(const char *value) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    if (const char *old = std::getenv("TERM")) saved_ = old;
    setenv("TERM", value, 1);
  }
  ~term_setting() {
    if (saved_)
      setenv("TERM", saved_->c_str(), 1);
    else
      unsetenv("TERM");
  }

 private:
  // Empty when TERM was not set at all, which the destructor restores by unsetting it; that
  // differs from TERM set to an empty string.
  std::optional<std::string> saved_;
};

// A bar needs a terminal, a TERM other than exactly "emacs" ("emacsen" passes) and no log file;
// "force" overrides the last two. A null description selects the bar as well.
TEST_F(ProgressTest, BarOnATerminalOnly) {
  stderr_replacement terminal(true);
  ASSERT_TRUE(terminal.ok() && isatty(STDERR_FILENO));
  const struct {
    const char *term;
    bool logfile;
    const char *description;
    bool interactive;
  } cases[] = {
      {"xterm", false, "bar", true},         {"xterm", false, "bar:", true},
      {"xterm", false, nullptr, true},       {"emacs", false, "bar", false},
      {"emacs", false, "bar:force", true},   {"emacsen", false, "bar", true},
      {"xterm", true, "bar", false},         {"xterm", true, "bar:force", true},
  };
  for (const auto &c : cases) {
    // Built anew in each round, so the earlier TERM is back before the next case sets its own.
    term_setting term(c.term);
    settings.logfile = c.logfile;
    progress_set_settings(settings);
    set_progress_implementation(c.description);
    EXPECT_EQ(progress_interactive_p(), c.interactive)
        << c.term << " " << c.logfile << " " << (c.description ? c.description : "(none)");
  }
}

// "force" is honoured in any position among the options, as in "bar:noscroll:force", and also
// after the one-letter name.
TEST_F(ProgressTest, BarGivesWayToDotsOffATerminalUnlessForced) {
  stderr_replacement not_terminal(false);
  ASSERT_TRUE(not_terminal.ok());
  term_setting term("xterm");
  const struct {
    const char *description;
    bool interactive;
  } cases[] = {
      {"bar", false}, {"bar:", false}, {nullptr, false}, {"bar:force", true},
      {"bar:noscroll:force", true}, {"dot", false}, {"b:force", true},
  };
  for (const auto &c : cases) {
    set_progress_implementation(c.description);
    EXPECT_EQ(progress_interactive_p(), c.interactive) << (c.description ? c.description : "(none)");
  }
}

TEST_F(ProgressTest, RedirectSwitchesTheNextIndicatorToDots) {
  stderr_replacement terminal(true);
  ASSERT_TRUE(terminal.ok() && isatty(STDERR_FILENO));
  term_setting term("xterm");
  set_progress_implementation("bar");
  ASSERT_TRUE(progress_interactive_p());
  // Created before the redirect is scheduled, so it must live out its life as a bar; the switch
  // takes place in the next progress_create.
  progress_ptr bar = progress_create("f", 0, 0);
  progress_schedule_redirect();
  EXPECT_TRUE(progress_interactive_p());  // the running bar goes on
  progress_finish(std::move(bar), 0.1);
  const size_t bar_images = images().size();
  // One image from creation and one from finishing, since there was no update between them.
  EXPECT_EQ(bar_images, 2u);

  progress_ptr dots = progress_create("f", 0, 0);
  EXPECT_FALSE(progress_interactive_p());
  progress_update(dots.get(), 1024, 0.5);
  progress_finish(std::move(dots), 0.5);
  // Dot output contains no carriage return, so an unchanged image count shows that no further bar
  // was drawn.
  EXPECT_EQ(images().size(), bar_images);
  EXPECT_NE(log_text().find("\n     0K ."), std::string::npos);
}

// ------------------------------------------------------------ rates

struct rate_case {
  int64_t bytes;
  double secs;
  bool bits;
  const char *text;
};

// Byte rates scale by 1024 and bit rates by 1000: 1536 bytes give 1.50 KB/s, while 1000 bytes are
// 8000 bits and give 8.00 Kb/s. Values below 10 carry two decimals, below 100 one, and larger ones
// none. 1023 stays in plain bytes because it is under the first step.
TEST_F(ProgressTest, RateTexts) {
  const rate_case cases[] = {
      {1536, 1, false, "1.50 KB/s"},
      {1000, 1, true, "8.00 Kb/s"},
      {500, 1, false, "500 B/s"},
      {5, 1, false, "5.00 B/s"},
      {20 * 1024, 2, false, "10.0 KB/s"},
      {235LL * 1024 * 1024, 1, false, "235 MB/s"},
      {3LL * 1024 * 1024 * 1024, 2, false, "1.50 GB/s"},
      {125000000, 1, true, "1.00 Gb/s"},
      {1023, 1, false, "1023 B/s"},
  };
  for (const rate_case &c : cases) {
    settings.reportspeed = c.bits;
    progress_set_settings(settings);
    EXPECT_STREQ(retr_rate(c.bytes, c.secs), c.text) << c.bytes << " in " << c.secs;
  }
}

TEST_F(ProgressTest, RateOfZeroSecondsUsesTheTimerResolution) {
  // Starts outside the valid range 0 to 3, so a call that left it untouched would fail the checks
  // below.
  int units = -1;
  double rate = calc_rate(100, 0, &units);
  EXPECT_GT(rate, 0);
  EXPECT_TRUE(std::isfinite(rate));
  EXPECT_GE(units, 0);
  EXPECT_LE(units, 3);
}

// The same count of 100 comes back as it is or multiplied by eight, depending on the installed
// setting.
TEST_F(ProgressTest, BitsOnlyWhenAsked) {
  settings.reportspeed = false;
  progress_set_settings(settings);
  EXPECT_EQ(convert_to_bits(100), 100);
  settings.reportspeed = true;
  progress_set_settings(settings);
  EXPECT_EQ(convert_to_bits(100), 800);
  settings.reportspeed = false;
  progress_set_settings(settings);
}

// ---------------------------------------------------------------- dots

void transfer(const char *name, int64_t initial, int64_t total,
              const std::vector<std::pair<int64_t, double>> &steps, double end) {
  progress_ptr p = progress_create(name, initial, total);
  // The byte count is what arrived in this step, not a running sum, whereas the time is counted
  // from the start of the transfer.
  for (auto [bytes, at] : steps) progress_update(p.get(), bytes, at);
  progress_finish(std::move(p), end);
}

// Each group brings its own leading space, so full_row(5, 10) is 55 characters long and can follow
// the row's "0K" directly.
std::string full_row(int groups, int spacing, char dot = '.') {
  std::string row;
  for (int i = 0; i < groups; ++i) row += " " + std::string(static_cast<size_t>(spacing), dot);
  return row;
}

// The last row holds 3000 bytes, which is two whole dots of 1024; the remainder draws nothing. Its
// rate is 3000 bytes over the last 0.5 s, or 5.86K. The padding stands for 48 absent dots and the
// 4 gaps between groups. After the first row 54200 bytes remain at 51200 a second, hence 1s.
TEST_F(ProgressTest, DotRowsWithKnownTotal) {
  set_progress_implementation("dot");
  transfer("f", 0, 105400, {{51200, 1.0}, {51200, 2.0}, {3000, 2.5}}, 2.5);
  EXPECT_EQ(log_text(), "\n     0K" + full_row(5, 10) + " 48% 50.0K 1s"
                        "\n    50K" + full_row(5, 10) + " 97% 50.0K 0s"
                        "\n   100K .." + spaces(48 + 4) + "100% 5.86K=2.5s\n\n");
}

TEST_F(ProgressTest, DotRowsWithUnknownTotalAndLongTransfer) {
  set_progress_implementation("dot");
  // 20 KiB per second: the row rate is 20.0K, no percentage, no estimate;
  // the last row's 2048 bytes took 10.1 seconds.
  transfer("f", 0, 0, {{51200, 2.5}, {2048, 2.6}}, 12.6);
  // The last row's time runs up to the finish at 12.6 and not to the update at 2.6, which is why
  // its rate is so low: 2048 / 10.1 is about 203.
  EXPECT_EQ(log_text(), "\n     0K" + full_row(5, 10) + " 20.0K"
                        "\n    50K .." + spaces(52) + "  203 =13s\n\n");
}

TEST_F(ProgressTest, OneReadCompletingSeveralRowsSharesItsTime) {
  set_progress_implementation("dot");
  // 153600 bytes in the second second: each row completed then, the last
  // one too, shows that second's rate (150K), none a rate over no time; the
  // first row also holds the 1024 bytes of the first second.
  transfer("f", 0, 0, {{1024, 1.0}, {3 * 51200, 2.0}}, 2.0);
  // The second read is spread over the rows by bytes. The first row takes 50176 of its 153600
  // bytes, about 0.327 s, so 51200 bytes in 1.327 s make 37.7K. Each later full row gets a third
  // of a second, which makes 150K.
  EXPECT_EQ(log_text(), "\n     0K" + full_row(5, 10) + " 37.7K"
                        "\n    50K" + full_row(5, 10) + "  150K"
                        "\n   100K" + full_row(5, 10) + "  150K"
                        "\n   150K ." + spaces(53) + "  150K=2.0s\n\n");
}

TEST_F(ProgressTest, DotEstimateRules) {
  set_progress_implementation("dot");
  // An estimate beyond the 32-bit range is left out; a condensed one shows
  // minutes and seconds without a space.
  transfer("f", 0, int64_t{1} << 50, {{51200, 1000.0}}, 1000.0);
  std::string text = log_text();
  EXPECT_NE(text.find(" 51.2 \n"), std::string::npos) << text;  // 51200 B over 1000 s

  // Starts the log empty again, so the text read next belongs to the second transfer alone.
  log_init("log.txt", false);
  // One of 126 equal rows is done in one second, leaving 125 seconds, shown as 2m5s; the share of
  // 0.79 percent is cut down to 0%.
  transfer("f", 0, 51200 * 126, {{51200, 1.0}}, 1.0);
  text = log_text();
  EXPECT_NE(text.find("  0% 50.0K 2m5s\n"), std::string::npos) << text;
}

// Of the 100000 bytes already present, one whole row of 51200 is replaced by the "skipping" line
// and 48800 start the next. The 2400 new bytes fill that row exactly, to 102400 or 64% of the
// total. The remaining 57600 bytes at 2400 a second give 24s, and the row after it stays empty.
TEST_F(ProgressTest, DotResumeLayout) {
  set_progress_implementation("dot");
  transfer("f", 100000, 160000, {{2400, 1.0}}, 1.0);
  // 47 commas for the 48800 bytes of the resumed row, three new dots; the
  // row's rate counts only the 2400 bytes received.
  EXPECT_EQ(log_text(), "\n" + spaces(8) + "[ skipping 50K ]"
                        "\n    50K" + full_row(4, 10, ',') + " ,,,,,,,..." + " 64% 2.34K 24s"
                        "\n   100K" + spaces(55) + " 64% 0.00 =1.0s\n\n");
}

// 3000 bytes are less than a row, so there is no "skipping" line, just two commas. With nothing
// received the rate is 0.00.
TEST_F(ProgressTest, DotResumeWithinTheFirstRow) {
  set_progress_implementation("dot");
  transfer("f", 3000, 0, {}, 0.5);
  EXPECT_EQ(log_text(), "\n     0K ,," + spaces(52) + " 0.00 =0.5s\n\n");
}

TEST_F(ProgressTest, DotLayoutPerStyle) {
  const struct {
    const char *style;
    int64_t bytes;
    int spacing;
    int in_line;
    const char *second_head;
  } cases[] = {
      {"default", 1024, 10, 50, "    50K"},
      {"binary", 8192, 16, 48, "   384K"},
      {"mega", 65536, 8, 48, "  3072K"},
      {"giga", 1048576, 8, 32, " 32768K"},
  };
  for (const auto &c : cases) {
    log_init("log.txt", false);
    set_progress_implementation((std::string("dot:") + c.style).c_str());
    // One dot more than a full row is sent, so the second row must start at the row size: for
    // binary 8192 * 48 / 1024 is 384K.
    const int64_t row = c.bytes * c.in_line;
    transfer("f", 0, 0, {{row + c.bytes, 1.0}}, 1.0);
    const std::string text = log_text();
    const std::string expected_start = "\n     0K" + full_row(c.in_line / c.spacing, c.spacing) + " ";
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << c.style;
    // The padding covers the absent dots plus the gaps between groups: 49 + 4 for the default
    // style, 47 + 2 for binary.
    EXPECT_NE(text.find(std::string("\n") + c.second_head + " ." +
                        spaces(static_cast<size_t>(c.in_line - 1 + c.in_line / c.spacing - 1))),
              std::string::npos)
        << c.style << ": " << text;
  }
}

/// Checks the rows the dot indicator now draws for one row and one dot more:
/// a full first row of `in_line` dots in groups of `spacing`, and a second
/// row that starts at the first row's size.
void expect_dot_layout(int64_t bytes, int spacing, int in_line, const std::string &text, const char *label) {
  const int64_t row = bytes * in_line;
  const std::string expected_start = "\n     0K" + full_row(in_line / spacing, spacing) + " ";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << label;
  char second_head[32];
  snprintf(second_head, sizeof second_head, "\n%6lldK .", static_cast<long long>(row / 1024));
  EXPECT_NE(text.find(second_head), std::string::npos) << label << ": " << text;
}

// Style names match in either case. The dotstyle setting applies when the description names no
// style, and an unknown style keeps the layout that was in force.
TEST_F(ProgressTest, DotStyles) {
  const struct {
    const char *description;
    const char *dotstyle;
    int64_t bytes;
    int spacing;
    int in_line;
  } cases[] = {
      {"dot:default", nullptr, 1024, 10, 50}, {"dot:binary", nullptr, 8192, 16, 48},
      {"dot:mega", nullptr, 65536, 8, 48},    {"dot:GIGA", nullptr, 1048576, 8, 32},
      {"dot", "binary", 8192, 16, 48},        {"dot:", "Mega", 65536, 8, 48},
      {"bar", "giga", 1048576, 8, 32},  // falls back to dots in that style
      {"dot:huge", nullptr, 1024, 10, 50},    // invalid: unchanged
      {"dot", nullptr, 1024, 10, 50},
  };
  // With a log file the plain "bar" description gives way to dots, which the "giga" case depends
  // on.
  settings.logfile = true;
  progress_set_settings(settings);
  for (const auto &c : cases) {
    log_init("log.txt", false);
    // Drops the previous case's dotstyle and returns to the default layout, so that "dot:huge" has
    // a known layout to leave unchanged.
    progress_set_settings({.logfile = true});
    set_progress_implementation("dot:default");
    settings.dotstyle = c.dotstyle ? std::optional<std::string>(c.dotstyle) : std::nullopt;
    progress_set_settings(settings);
    set_progress_implementation(c.description);
    transfer("f", 0, 0, {{c.bytes * c.in_line + c.bytes, 1.0}}, 1.0);
    expect_dot_layout(c.bytes, c.spacing, c.in_line, log_text(), c.description);
  }
}

// A row is 10240 bytes, which is no multiple of 100, so in the second run rows end in the middle
// of an update. The log must still match byte for byte, rates included. The total is 25600, so the
// two full rows stand at 40% and 80%.
TEST_F(ProgressTest, DotRowsAreTheSameForAnyUpdateSize) {
  // Rows of 10 dots in groups of 4: a row ends inside a group.
  settings.dotbytes = 1024;
  settings.dotspacing = 4;
  settings.dotsinline = 10;
  progress_set_settings(settings);
  set_progress_implementation("dot");
  transfer("f", 0, 25 * 1024, {{25 * 1024 - 300, 1.0}}, 1.0);
  const std::string whole = log_text();
  EXPECT_EQ(whole.substr(0, 25), "\n     0K .... .... .. 40%") << whole;
  EXPECT_NE(whole.find("\n    10K .... .... .. 80%"), std::string::npos) << whole;
  EXPECT_NE(whole.find("\n    20K .... "), std::string::npos) << whole;

  log_init("log.txt", false);
  // The same 25300 bytes in pieces of 100, arriving at the same pace.
  std::vector<std::pair<int64_t, double>> pieces;
  for (int i = 1; i <= 253; ++i) pieces.emplace_back(100, i / 253.0);
  transfer("f", 0, 25 * 1024, pieces, 1.0);
  EXPECT_EQ(log_text(), whole);
}

// The default layout shows in both rows: 2048 bytes present make two commas, and 2048 + 51200
// bytes run two dots past a row of 50.
TEST_F(ProgressTest, NonPositiveDotSettingsUseTheDefaultStyle) {
  settings.dotbytes = 0;
  settings.dotspacing = -3;
  settings.dotsinline = 0;
  settings.logfile = true;
  progress_set_settings(settings);
  set_progress_implementation("dot");
  transfer("f", 2048, 0, {{51200, 1.0}}, 1.0);
  const std::string text = log_text();
  EXPECT_EQ(text.substr(0, 20), "\n     0K ,,........ ");
  EXPECT_NE(text.find("\n    50K .."), std::string::npos) << text;
}

// Verbosity is lowered in the progress settings and in the log levels alike; the blank line that
// follows a finished transfer in the other cases is then absent.
TEST_F(ProgressTest, DotFinishWhenNotVerboseEndsWithOneNewline) {
  settings.verbose = 0;
  progress_set_settings(settings);
  log_set_levels({.verbose = 0, .showprogress = true});
  set_progress_implementation("dot");
  transfer("f", 0, 0, {{1024, 0.5}}, 0.5);
  EXPECT_EQ(log_text(), "\n     0K ." + spaces(49 + 4) + " 2.00K=0.5s\n");
}

// ---------------------------------------------------------------- bar

TEST_F(ProgressTest, BarImagesAtEightyColumns) {
  set_progress_implementation("bar:force");
  transfer("file.bin", 0, 1000000, {{100000, 0.5}, {400000, 4.0}, {100000, 4.5}, {400000, 8.0}}, 8.0);
  // At 80 columns a line has 79: name in 0 to 19, percentage in 20 to 23, brackets at 24 and 47
  // around 22 bar columns, size from 48, speed from 56 and the time from 66. Later cases cut
  // images at these columns.
  const std::vector<std::string> shown = images();
  // One image at creation, one for each of the four updates, which lie at least 0.5 s apart, and
  // one at the finish.
  ASSERT_EQ(shown.size(), 6u);
  const std::string name = "file.bin" + spaces(12);
  EXPECT_EQ(shown[0], name + "  0%[" + spaces(22) + "]       0  --.-KB/s" + spaces(13));
  EXPECT_EQ(shown[1], name + " 10%[=>" + spaces(20) + "]  97.66K   195KB/s" + spaces(13));
  EXPECT_EQ(shown[2], name + " 50%[==========>" + spaces(11) + "] 488.28K   122KB/s   eta 4s    ");
  // Half a second later the estimate is shown again, not recomputed.
  EXPECT_EQ(shown[3], name + " 60%[============>" + spaces(9) + "] 585.94K   130KB/s   eta 4s    ");
  EXPECT_EQ(shown[4], name + "100%[=====================>] 976.56K   122KB/s   eta 0s    ");
  EXPECT_EQ(shown[5], name + "100%[=====================>] 976.56K   122KB/s   in 8.0s   ");
  for (const std::string &image : shown) EXPECT_EQ(image.size(), 79u) << image;
  EXPECT_EQ(log_text().substr(0, 2), "\n\r");
  EXPECT_EQ(log_text().substr(log_text().size() - 2), "\n\n");
}

TEST_F(ProgressTest, BarRedrawsAtMostFiveTimesASecond) {
  set_progress_implementation("bar:force");
  transfer("f", 0, 1000, {{10, 0.05}, {10, 0.1}, {10, 0.19}, {10, 0.21}, {10, 0.3}}, 0.3);
  EXPECT_EQ(images().size(), 3u);  // first, at 0.21, final
}

TEST_F(ProgressTest, BarResumedShowsPresentBytes) {
  set_progress_implementation("bar:force");
  transfer("f", 500000, 1000000, {{250000, 1.0}}, 1.0);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 3u);
  // Of 22 bar columns the resumed half fills 11 with plus signs. At 75% the bar is 16 columns
  // long, leaving 5 for the new data with its arrowhead.
  EXPECT_EQ(shown[1].substr(20, 24), " 75%[+++++++++++====>   ");
}

// The three-column marker has positions 0 to 19 in a bar of 22 columns and moves one per image, so
// it touches the right edge at image 19 and turns. Updates are 0.25 s apart, so each one is drawn.
TEST_F(ProgressTest, BarUnknownSizeMarkerAndFinalTime) {
  set_progress_implementation("bar:force");
  std::vector<std::pair<int64_t, double>> steps;
  for (int i = 1; i <= 20; ++i) steps.push_back({100, 0.25 * i});
  transfer("f", 0, 0, steps, 12.4);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 22u);
  EXPECT_EQ(shown[0].substr(20, 28), "    [<=>" + spaces(19) + "]");
  EXPECT_EQ(shown[1].substr(20, 28), "    [ <=>" + spaces(18) + "]");
  EXPECT_EQ(shown[19].substr(20, 28), "    [" + spaces(19) + "<=>]");
  EXPECT_EQ(shown[20].substr(20, 28), "    [" + spaces(18) + "<=> ]");  // on its way back
  for (size_t i = 0; i + 1 < shown.size(); ++i)
    EXPECT_EQ(shown[i].find("eta"), std::string::npos) << shown[i];
  // 2000 bytes; the ring holds 5 seconds, and the open sample 7.4 more.
  EXPECT_EQ(shown[21].substr(48), "   1.95K   161 B/s   in 12s" + spaces(4));
}

// The update at 2.9 s is too early for an estimate. The one at 3.5 s is late enough, but its
// result does not fit 32 bits, so the field stays blank.
TEST_F(ProgressTest, BarEstimateWaitsThreeSecondsAndLeavesOutHugeOnes) {
  set_progress_implementation("bar:force");
  transfer("f", 0, int64_t{1} << 50, {{1000, 2.9}, {1000, 3.5}}, 3.5);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1].substr(66), spaces(13));
  EXPECT_EQ(shown[2].substr(66), spaces(13));
}

// Each total is 1000 bytes plus the wanted seconds times 250, so the remaining time comes out
// exact; 273600 s is 3 days and 4 hours.
TEST_F(ProgressTest, BarLongEstimates) {
  const struct {
    int64_t total;
    const char *text;
  } cases[] = {
      {1000 + 600 * 250, "   eta 10m 0s"},
      {1000 + 273600 * 250, "   eta 3d 4h"},
      {1000 + int64_t{150} * 86400 * 250, "   eta 150d"},
  };
  for (const auto &c : cases) {
    log_init("log.txt", false);
    set_progress_implementation("bar:force");
    // 1000 bytes in 4 seconds: 250 bytes a second.
    transfer("f", 0, c.total, {{1000, 4.0}}, 4.0);
    // Image 1 comes from the update at 4.0 s, past the three seconds an estimate waits for; image
    // 0 was drawn at creation.
    EXPECT_EQ(images()[1].substr(66, std::string(c.text).size()), c.text) << c.text;
  }
}

// An update of zero bytes is allowed and still redraws the line. After 5.5 s without data the
// speed is blanked. The next 10240 bytes then show as 10.0KB/s, where an average over the whole
// transfer would give about 16.6KB/s.
TEST_F(ProgressTest, BarSpeedRingForgetsAStall) {
  set_progress_implementation("bar:force");
  transfer("f", 0, 1000000, {{100000, 0.5}, {0, 6.0}, {10240, 6.5}}, 6.5);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[2].substr(57, 9), " --.-KB/s");
  EXPECT_EQ(shown[3].substr(57, 9), " 10.0KB/s");  // the new data counts as one second
}

TEST_F(ProgressTest, BarSpeedInBits) {
  settings.reportspeed = true;
  progress_set_settings(settings);
  set_progress_implementation("bar:force");
  transfer("f", 0, 0, {{125000, 1.0}}, 1.0);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 3u);
  // The placeholder keeps its "KB/s" even in bit mode; the unit changes with the first data, where
  // 125000 bytes become 1.00Mb/s.
  EXPECT_EQ(shown[0].substr(57, 9), " --.-KB/s");
  EXPECT_EQ(shown[1].substr(57, 9), " 1.00Mb/s");
}

// The name column shows 19 characters and a space, and each redraw moves the window one character
// on. The final image and the "noscroll" option show the start of the name.
TEST_F(ProgressTest, BarScrollsLongNames) {
  set_progress_implementation("bar:force");
  transfer("abcdefghijklmnopqrstuvwxyz.bin", 0, 100, {{10, 0.3}, {10, 0.6}}, 0.6);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].substr(0, 20), "abcdefghijklmnopqrs ");
  EXPECT_EQ(shown[1].substr(0, 20), "bcdefghijklmnopqrst ");
  EXPECT_EQ(shown[2].substr(0, 20), "cdefghijklmnopqrstu ");
  EXPECT_EQ(shown[3].substr(0, 20), "abcdefghijklmnopqrs ");  // done: from the start

  log_init("log.txt", false);
  set_progress_implementation("bar:noscroll:force");
  transfer("abcdefghijklmnopqrstuvwxyz.bin", 0, 100, {{10, 0.3}}, 0.3);
  for (const std::string &image : images()) EXPECT_EQ(image.substr(0, 20), "abcdefghijklmnopqrs ");
}

// Control bytes appear as octal escapes and the column is cut after escaping, so the carriage
// return, "\015", is left as "\0". A raw carriage return would also split the line into images
// shorter than 79.
TEST_F(ProgressTest, BarEscapesTheFileName) {
  set_progress_implementation("bar:force:noscroll");
  transfer("a\033]0;pwned\007\r\n.bin", 0, 100, {{100, 1.0}}, 1.0);
  const std::string text = log_text();
  for (char c : text) {
    // The indicator writes these two itself to separate images and to end the line.
    if (c == '\r' || c == '\n') continue;
    // The cast keeps bytes from 0x80 upwards positive where char is signed, so they are not taken
    // for control bytes.
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << "control byte " << int(c);
  }
  for (const std::string &image : images()) {
    EXPECT_EQ(image.substr(0, 20), "a\\033]0;pwned\\007\\0 ");
    EXPECT_EQ(image.size(), 79u);
  }
}

// Every layout leaves the last column free, so each image is one shorter than the terminal is
// wide.
TEST_F(ProgressTest, BarNeverWiderThanTheTerminal) {
  const struct {
    int columns;
    size_t shown;
  } cases[] = {
      {30, 29}, {45, 44}, {50, 49}, {61, 60}, {200, 199},
      {0, 79},  // unknown: laid out for 80
  };
  for (const auto &c : cases) {
    log_init("log.txt", false);
    terminal_columns = c.columns;
    // Installed again after the column count changes, because a bar may otherwise keep the width
    // measured last.
    progress_set_width_source(fake_terminal_width);
    set_progress_implementation("bar:force");
    transfer("f.bin", 0, 1000000, {{500000, 4.0}}, 4.0);
    const std::vector<std::string> shown = images();
    EXPECT_EQ(shown.size(), 3u);
    for (const std::string &image : shown) EXPECT_EQ(image.size(), c.shown) << c.columns << ": " << image;
  }
}

TEST_F(ProgressTest, BarNarrowTerminalLayout) {
  terminal_columns = 30;
  progress_set_width_source(fake_terminal_width);
  set_progress_implementation("bar:force");
  transfer("f.bin", 0, 1000000, {}, 0.5);
  const std::vector<std::string> shown = images();
  ASSERT_EQ(shown.size(), 2u);
  // There is no room for a bar here, and the rest is cut at 29 columns: 12 for the name, 4 for the
  // percentage, 8 for the size and 5 of the speed text.
  EXPECT_EQ(shown[0], "f.bin" + spaces(7) + "  0%       0  --.");
}

TEST_F(ProgressTest, BarFollowsAResize) {
  set_progress_implementation("bar:force");
  progress_ptr p = progress_create("f.bin", 0, 1000000);
  progress_update(p.get(), 1000, 0.5);
  terminal_columns = 120;
  // The handler is called directly instead of raising the signal; the new width is then picked up
  // by the next update.
  progress_handle_sigwinch(SIGWINCH);
  progress_update(p.get(), 1000, 0.55);  // redrawn at once, though only 0.05 s passed
  terminal_columns = 20;
  progress_handle_sigwinch(SIGWINCH);
  progress_update(p.get(), 1000, 0.6);
  progress_update(p.get(), 1000, 0.65);  // nothing changed: not redrawn
  progress_finish(std::move(p), 0.7);
  const std::vector<std::string> shown = images();
  // Creation, the updates at 0.5, 0.55 and 0.6, and the finish; the update at 0.65 comes too soon
  // after an image and follows no resize.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1].size(), 79u);
  EXPECT_EQ(shown[2].size(), 119u);
  EXPECT_EQ(shown[2].substr(30, 58), "  0%[" + spaces(52) + "]");  // 119 - (119 / 4 + 38) = 52
  EXPECT_EQ(shown[3].size(), 19u);
  EXPECT_EQ(shown[4].size(), 19u);

  // The next bar keeps the width measured last.
  transfer("g", 0, 0, {}, 0.1);
  EXPECT_EQ(images().back().size(), 19u);
}

// ---------------------------------------------------------------- durations

TEST(EtaToHumanShort, Formats) {
  // Two units are shown at most and smaller ones are dropped, so 172799 s reads 47h 59m. The form
  // changes at 100 seconds, 100 minutes, 48 hours and 100 days, and the cases sit on or next to
  // these limits.
  const struct {
    int seconds;
    bool condensed;
    const char *text;
  } cases[] = {
      {0, false, "0s"},          {99, true, "99s"},          {100, false, "1m 40s"},
      {600, false, "10m 0s"},    {600, true, "10m0s"},       {5999, true, "99m59s"},
      {6000, false, "1h 40m"},   {172799, false, "47h 59m"}, {172800, true, "2d0h"},
      {273600, false, "3d 4h"},  {8639999, false, "99d 23h"}, {8640000, false, "100d"},
      {150 * 86400, true, "150d"},
  };
  for (const auto &c : cases) EXPECT_EQ(eta_to_human_short(c.seconds, c.condensed), c.text) << c.seconds;
}

}  // namespace
