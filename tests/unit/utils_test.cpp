/*
 * Checks number, string, encoding, digest, sorting, time, terminal, logging and file helpers
 * against fixed expected results with GoogleTest. Most value tests walk a local table of inputs
 * and outputs, and many add the input to the failure message so that the failing row can be found.
 * File tests share a fixture that gives each test its own scratch directory, where the bare file
 * names they use resolve. A few tests change state of the whole process, such as the time zone,
 * descriptor 2 or the log settings, so the order of saving, restoring and checking matters there.
 * Tests of code that ends the process run it in a child through EXPECT_EXIT.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// ---- numbers ----

TEST(Numbers, HumanReadable) {
  // Decimals appear while the scaled value is below the accuracy argument: 1536 / 1024 = 1.5 is
  // under 10 and gives "1.5K", but 20480 / 1024 = 20 gives "20K". The unit is chosen before
  // rounding, so 1048575 stays in K and rounds to "1024K" instead of turning into "1.0M". Likewise
  // 1023000 / 1024 = 999.02 keeps its two decimals under an accuracy of 1000, and 1024000 / 1024 =
  // 1000 loses them.
  const struct {
    int64_t n;
    int accuracy, decimals;
    const char *out;
  } cases[] = {
      {0, 10, 1, "0"},
      {1023, 10, 1, "1023"},
      {1024, 10, 1, "1.0K"},
      {1536, 10, 1, "1.5K"},
      {20480, 10, 1, "20K"},
      {1048575, 1000, 2, "1024K"},
      {1023000, 1000, 2, "999.02K"},
      {1048576, 10, 1, "1.0M"},
      {1024000, 1000, 2, "1000K"},
      {int64_t{5} << 30, 10, 1, "5.0G"},
      {int64_t{3} << 40, 10, 1, "3.0T"},
      {INT64_MAX, 10, 1, "8.0E"},
      {-5, 10, 1, "-5"},
  };
  for (const auto &c : cases) EXPECT_EQ(human_readable(c.n, c.accuracy, c.decimals), c.out) << c.n;
}

TEST(Numbers, ThousandSeparatorsInTheCLocale) {
  // INT64_MIN has no positive counterpart in int64_t, so the sign cannot be handled by plain
  // negation. The values -1000 and -999999 check that the minus sign is not counted as a digit
  // when the groups are formed.
  const struct {
    int64_t n;
    const char *out;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-999999, "-999,999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
  };
  for (const auto &c : cases) EXPECT_EQ(with_thousand_seps(c.n), c.out) << c.n;
}

TEST(Numbers, PrintDecimal) {
  // The rows sit where the precision changes: 9.94 keeps one decimal, while 9.95 becomes "10" and
  // not "10.0". 0.95 gives "0.9" because the nearest double lies slightly below 0.95. At the low
  // end 0.0006 rounds up to "0.001" and 0.0004 collapses to a bare "0".
  const struct {
    double x;
    const char *out;
  } cases[] = {
      {12.3, "12"}, {9.95, "10"},  {9.94, "9.9"},   {1.0, "1.0"},   {0.95, "0.9"},
      {0.5, "0.5"}, {0.04, "0.04"}, {0.001, "0.001"}, {0.0006, "0.001"}, {0.0004, "0"},
  };
  for (const auto &c : cases) EXPECT_EQ(print_decimal(c.x), c.out) << c.x;
}

TEST(Numbers, SecondsAsHumanTime) {
  // Seconds must be rounded before they are split into units: 59.5 becomes 60 and then "1m 0s",
  // and 3599.6 becomes 3600 and then "1h 0m 0s", so a part of 60 does not appear. Once a larger
  // unit is printed, the smaller ones follow even when zero. 0.25 is an exact tie in binary and
  // rounds to the even digit, "0.2s".
  const struct {
    double secs;
    const char *out;
  } cases[] = {
      {725.4, "12m 5s"},  {0.25, "0.2s"},          {59.4, "59s"},    {59.5, "1m 0s"},
      {0.0004, "0s"},     {3600, "1h 0m 0s"},      {3599.6, "1h 0m 0s"},
      {90061, "1d 1h 1m 1s"}, {86400 * 3 + 59, "3d 0h 0m 59s"},
  };
  for (const auto &c : cases) EXPECT_EQ(secs_to_human_time(c.secs), c.out) << c.secs;
}

TEST(Numbers, DecimalStringsAndDigitCounts) {
  const struct {
    int64_t n;
    const char *out;
  } cases[] = {{0, "0"}, {7, "7"}, {-7, "-7"}, {1234567890123, "1234567890123"},
               {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto &c : cases) {
    // The longest text is that of INT64_MIN, 20 characters with its sign, so 21 bytes with the
    // terminator.
    char buffer[24];
    char *end = number_to_string(buffer, c.n);
    EXPECT_STREQ(buffer, c.out);
    // The returned pointer is the position of the terminating NUL, which lets a caller append
    // there without measuring the text.
    EXPECT_EQ(end, buffer + std::strlen(c.out));
    // The minus sign counts as a position, so -7 gives 2.
    EXPECT_EQ(numdigit(c.n), static_cast<int>(std::strlen(c.out)));
  }
}

TEST(Numbers, ReadDecimalStopsAtTheFirstNonDigitAndChecksTheLimit) {
  // The limit is inclusive: 65535 passes for 0xFFFF and 65536 does not. Success moves the view
  // past the digits, and failure leaves it whole, even for "256.1" where digits were seen before
  // the limit was exceeded. At least one digit must come first, so empty text, a space and either
  // sign are refused. The rows just above INT64_MAX require the check to come before the
  // accumulated value can overflow.
  const struct {
    const char *text;
    int64_t limit;
    bool ok;
    int64_t value;
    const char *rest;
  } cases[] = {
      {"123abc", INT64_MAX, true, 123, "abc"},
      {"0", INT64_MAX, true, 0, ""},
      {"007/", INT64_MAX, true, 7, "/"},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX, ""},
      {"9223372036854775808", INT64_MAX, false, 0, "9223372036854775808"},
      {"99999999999999999999", INT64_MAX, false, 0, "99999999999999999999"},
      {"65535", 0xFFFF, true, 65535, ""},
      {"65536", 0xFFFF, false, 0, "65536"},
      {"256.1", 255, false, 0, "256.1"},
      {"", INT64_MAX, false, 0, ""},
      {" 1", INT64_MAX, false, 0, " 1"},
      {"-1", INT64_MAX, false, 0, "-1"},
      {"+1", INT64_MAX, false, 0, "+1"},
  };
  for (const auto &c : cases) {
    std::string_view text = c.text;
    int64_t value = 0;
    EXPECT_EQ(read_decimal(text, &value, c.limit), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(Numbers, StaticStringsRotateThroughThreeBuffers) {
  // All three results are taken before the first comparison, so a single shared buffer would make
  // a and b read "333" too. A caller may count on three results being usable together, and nothing
  // here promises more.
  const char *a = number_to_static_string(1);
  const char *b = number_to_static_string(-22);
  const char *c = number_to_static_string(333);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "-22");
  EXPECT_STREQ(c, "333");
}

// ---- strings ----

TEST(Strings, Sepstring) {
  // White space is skipped after a comma but kept before one and at the very start, so "b " and "
  // x" keep their spaces. Empty elements count, including the one after a final comma: " x,,y,"
  // has four. Empty input is the exception and gives no elements, not one empty element.
  const struct {
    const char *in;
    std::vector<std::string> out;
  } cases[] = {
      {"a, b ,c", {"a", "b ", "c"}},
      {"one", {"one"}},
      {" x,,y,", {" x", "", "y", ""}},
      {"a,\t \nb", {"a", "b"}},
      {"", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(sepstring(c.in), c.out) << c.in;
  EXPECT_TRUE(sepstring(nullptr).empty());
}

TEST(Strings, AprintfHandlesLongResults) {
  // Long enough that a small fixed buffer could not hold the result, so the size has to follow
  // from the formatted length.
  std::string big(5000, 'z');
  EXPECT_EQ(aprintf("<%s|%d>", big.c_str(), 42), "<" + big + "|42>");
  EXPECT_EQ(aprintf("%s", ""), "");
}

TEST(Strings, AsciiCaseFolding) {
  // The two trailing bytes are a capital letter in UTF-8 and must come through unchanged, since
  // folding covers ASCII letters alone.
  EXPECT_EQ(xstrdup_lower("MiXeD-123\xc3\x89"), "mixed-123\xc3\x89");
  EXPECT_TRUE(c_strcaseeq("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(c_strcaseeq("abc", "abcd"));
  // Both sides must be folded before comparing: as raw bytes 'c' (99) is above 'D' (68), which
  // would reverse the sign.
  EXPECT_LT(c_strcasecmp("abc", "ABD"), 0);
  EXPECT_GT(c_strcasecmp("b", "A"), 0);
  EXPECT_LT(c_strcasecmp("ab", "abc"), 0);
  EXPECT_TRUE(c_startswith_nocase("Basic realm=x", "basic"));
  EXPECT_FALSE(c_startswith_nocase("Bas", "basic"));
}

TEST(Strings, ListsAndConcatenation) {
  std::vector<std::string> first{"a"};
  vec_append(first, "b");
  merge_vecs(first, {"c", "d"});
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b", "c", "d"}));
  std::string mid = "mid";
  EXPECT_EQ(concat_strings("a", mid, std::string_view("z")), "amidz");
  const char *text = "hello world";
  // The end pointer is exclusive: offsets 6 to 11 give the five characters of "world".
  EXPECT_EQ(strdupdelim(text + 6, text + 11), "world");
}

TEST(Names, SuffixesAndTails) {
  // A trailing dot gives a suffix that is present but empty, while no dot in the last path
  // component gives nullopt. The dot in "a.b/c" belongs to a directory and does not count.
  EXPECT_EQ(suffix("a/b.tar.gz"), "gz");
  EXPECT_EQ(suffix("x."), "");
  EXPECT_EQ(suffix("a.b/c"), std::nullopt);
  EXPECT_EQ(suffix("plain"), std::nullopt);
  // One extra letter is accepted before "html", as in "xhtml" and "shtml", but not before "htm",
  // so "x.hhtm" fails.
  const struct {
    const char *name;
    bool html;
  } cases[] = {{"x.html", true},   {"x.HTM", true},   {"x.xhtml", true}, {"x.shtml", true},
               {"x.htmlx", false}, {"x", false},      {"a.html/b", false}, {"x.", false}, {"x.hhtm", false}};
  for (const auto &c : cases) EXPECT_EQ(has_html_suffix_p(c.name), c.html) << c.name;
  // The tail is compared as plain characters, so no dot is needed in front of it. The last
  // argument turns on case folding, and text shorter than the tail cannot match.
  EXPECT_TRUE(match_tail("a.gif", "gif", false));
  EXPECT_TRUE(match_tail("agif", "gif", false));
  EXPECT_FALSE(match_tail("a.GIF", "gif", false));
  EXPECT_TRUE(match_tail("a.GIF", "gif", true));
  EXPECT_FALSE(match_tail("if", "gif", true));
  EXPECT_TRUE(has_wildcards_p("a*b"));
  EXPECT_TRUE(has_wildcards_p("x[1]"));
  EXPECT_FALSE(has_wildcards_p("plain.txt"));
}

// ---- Base64 and digests ----

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *plain, *encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
}

TEST(Base64, DecodingRules) {
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode(" Zm9v\r\nYmFy \t"), "foobar");
  EXPECT_EQ(base64_decode("Zg==Zm8="), "ffo");  // padding ends a group, decoding goes on
  // The refused texts have the wrong amount of padding, an unfinished group, a character outside
  // the alphabet, or padding where a symbol must stand.
  for (const char *bad : {"Q===", "Zg=", "Zg", "Z", "Zm9v!A==", "=Zg=", "Zm=v", "Zg=x"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Base64, BinaryRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The lengths run 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they pass
  // through all three padding cases. The first byte is NUL, so the length must travel with the
  // data.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    std::string part = bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << len;
  }
}

TEST(Base32, Rfc4648Vectors) {
  // Each text is also decoded cut off at its first '='. Where there is none, find gives npos and
  // substr keeps the whole text.
  const struct {
    const char *plain, *encoded;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto &c : cases) {
    EXPECT_EQ(base32_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base32_decode(c.encoded), c.plain) << c.encoded;
    // Padding may be left out.
    EXPECT_EQ(base32_decode(std::string_view(c.encoded).substr(0, std::string_view(c.encoded).find('='))),
              c.plain) << c.encoded;
  }
}

TEST(Base32, DecodingRefusesWhatNoEncodingGives) {
  // Unlike the Base64 decoder, this one refuses white space, and lower case as well. A final group
  // can hold 2, 4, 5, 7 or 8 symbols, so "MZX" with 3 and the lone ninth symbol of "MZXW6YTBO"
  // match no whole number of bytes. "MZXW6==" has five symbols and needs three padding signs.
  for (const char *text : {"mzxw6ytb", "MZXW6YT1", "MZXW6YT ", "MZX=W6YT", "M=======", "MZXW6==",
                           "MZX", "MZXW6YTBO"})
    EXPECT_FALSE(base32_decode(text)) << text;
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(hex_lower(digest_bytes(digest_kind::md5, "abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_lower(digest_bytes(digest_kind::sha1, "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Feeding "a" and then "bc" must give the digest of "abc", so the result may not depend on how
  // the input is cut.
  digest_context ctx(digest_kind::sha1);
  ctx.update("a");
  ctx.update("bc");
  EXPECT_EQ(hex_lower(ctx.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---- sorting and time ----

struct item {
  int key;
  // Position before sorting. The comparison ignores it, so it shows whether items with equal keys
  // kept their order.
  int order;
};

int compare_items(const void *a, const void *b) {
  // The subtraction cannot overflow because the keys are 0 to 4.
  return static_cast<const item *>(a)->key - static_cast<const item *>(b)->key;
}

TEST(StableSort, MatchesTheStandardStableSort) {
  // The fixed seed makes each run sort the same input, so a failure can be repeated.
  std::mt19937 gen(7);
  for (size_t n : {0, 1, 2, 3, 10, 257}) {
    std::vector<item> items;
    for (size_t i = 0; i < n; ++i) items.push_back({static_cast<int>(gen() % 5), static_cast<int>(i)});
    std::vector<item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const item &a, const item &b) { return a.key < b.key; });
    // For n = 0 the data pointer may be null, so the sort must cope with an empty array without
    // touching it.
    stable_sort(items.data(), items.size(), sizeof(item), compare_items);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(items[i].key, expected[i].key);
      EXPECT_EQ(items[i].order, expected[i].order);
    }
  }
}

TEST(Time, LocalTimeStamps) {
  // The expected strings are UTC. The setting belongs to the process and is not put back, so tests
  // that run later in the same process see it too.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(datetime_str(0), "1970-01-01 00:00:00");
  EXPECT_EQ(datetime_str(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(time_str(3661), "01:01:01");
}

TEST(Random, StaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    int n = random_number(7);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 7);
    double f = random_float();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(ScreenWidth, ColumnsOfTheTerminalOnStandardError) {
  // The log file opened below is created inside this directory.
  scratch_dir scratch;
  int master, slave;
  struct winsize ws = {};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  // Descriptor 2 is swapped for the terminal because that is where the width is looked up. The
  // copy is needed to put the real standard error back.
  int saved = dup(2);
  dup2(slave, 2);
  int width = determine_screen_width();
  // With the log going to a file the width is expected to be 0, even though descriptor 2 is still
  // a terminal of 123 columns.
  log_init("log", false);
  int width_with_log = determine_screen_width();
  log_init(nullptr, false);
  dup2(saved, 2);
  close(saved);
  close(slave);
  close(master);
  // The widths are compared after descriptor 2 has been restored, so nothing the checks print can
  // end up in the closed terminal.
  EXPECT_EQ(width, 123);
  EXPECT_EQ(width_with_log, 0);
}

TEST(MemFatal, ReportsAndExits) {
  // The call runs in a child process whose exit code and standard error are matched. The pattern
  // is not anchored, so any text may stand before the first colon. MEMFATAL_UNKNOWN_SIZE swaps the
  // byte count for the words "enough memory".
  EXPECT_EXIT(memfatal("ctx", 100), ::testing::ExitedWithCode(1),
              ": ctx: Failed to allocate 100 bytes; memory exhausted\\.");
  EXPECT_EXIT(memfatal("aprintf", MEMFATAL_UNKNOWN_SIZE), ::testing::ExitedWithCode(1),
              ": aprintf: Failed to allocate enough memory; memory exhausted\\.");
}

// ---- files, in a fresh directory per test ----

class FileTest : public ::testing::Test {
 protected:
  static void write(const fs::path &path, const std::string &text) { write_whole_file(path, text); }
  static std::string read(const fs::path &path) { return read_whole_file(path); }

  // Must stay declared before dir_, because members are initialised in order of declaration and
  // dir_ refers to the path held here.
  scratch_dir scratch_;
  const fs::path &dir_ = scratch_.path();
};

TEST_F(FileTest, UniqueNameCountsUpFromOne) {
  EXPECT_EQ(unique_name("x"), "x");
  write("x", "");
  EXPECT_EQ(unique_name("x"), "x.1");
  write("x.1", "");
  write("x.3", "");
  // The first free number is taken, not one past the highest: 1 and 3 exist, so 2 is chosen.
  EXPECT_EQ(unique_name("x"), "x.2");
  fs::create_directory("d");
  EXPECT_EQ(unique_name("d"), "d.1");  // a directory takes the name too
}

TEST_F(FileTest, UniqueCreateNeverOverwrites) {
  write("trov-log", "old");
  write("trov-log.1", "old1");
  std::string name;
  stream_ptr fp = unique_create("trov-log", false, &name);
  ASSERT_TRUE(fp);
  EXPECT_EQ(name, "trov-log.2");
  fputs("new", fp.get());
  // Closing the stream flushes its buffer; before this the text might not be in the file yet.
  fp.reset();
  EXPECT_EQ(read("trov-log"), "old");
  EXPECT_EQ(read("trov-log.1"), "old1");
  EXPECT_EQ(read("trov-log.2"), "new");

  stream_ptr fresh = unique_create("other", true, nullptr);
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(fs::exists("other"));
}

TEST_F(FileTest, UniqueCreateSkipsADanglingLink) {
  // The name exists as a link to nothing: creating it exclusively fails, so
  // the next number is taken rather than writing through the link.
  fs::create_symlink(dir_ / "target", "log");
  std::string name;
  stream_ptr fp = unique_create("log", false, &name);
  ASSERT_TRUE(fp);
  EXPECT_EQ(name, "log.1");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FileTest, UniqueCreateFailsInAMissingDirectory) {
  // A missing directory is not a name clash, and no higher number would help, so the search has to
  // stop instead of trying on. The name is written on success alone.
  std::string name = "untouched";
  EXPECT_FALSE(unique_create("no/such/dir/f", false, &name));
  EXPECT_EQ(name, "untouched");
}

TEST_F(FileTest, FopenExclRefusesExistingFiles) {
  write("f", "keep");
  // Cleared first so that EEXIST below is known to come from this call.
  errno = 0;
  EXPECT_FALSE(fopen_excl("f", false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read("f"), "keep");
  EXPECT_TRUE(fopen_excl("g", true));
}

TEST_F(FileTest, MkalldirsCreatesTheDirectoryPart) {
  EXPECT_EQ(mkalldirs("a/b/c/file.html"), 0);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_FALSE(fs::exists("a/b/c/file.html"));
  EXPECT_EQ(mkalldirs("a/b/c/other"), 0);  // already there
  EXPECT_EQ(mkalldirs("plain"), 0);        // no directory part
  EXPECT_EQ(mkalldirs((dir_ / "abs/x").c_str()), 0);
  EXPECT_TRUE(fs::is_directory("abs"));
}

TEST_F(FileTest, MkalldirsReplacesAFileInTheWay) {
  fs::create_directory("a");
  write("a/b", "in the way");
  // Here the file stands at the full directory part, "a/b", and is replaced by a directory. A file
  // higher up the path makes the call fail instead, as MkalldirsReportsFailure shows.
  EXPECT_EQ(mkalldirs("a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory("a/b"));
}

TEST_F(FileTest, MkalldirsFollowsALinkToADirectory) {
  fs::create_directory("real");
  write("real/keep", "k");
  fs::create_directory_symlink("real", "link");
  EXPECT_EQ(mkalldirs("link/f"), 0);
  // The link must be taken for the directory it points to; treating it as a file in the way would
  // have removed it.
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(read("real/keep"), "k");
}

TEST_F(FileTest, MkalldirsReportsFailure) {
  write("f", "");
  // Kept as a copy so that the old settings can be put back after the quiet call.
  const log_settings levels = log_levels();
  log_set_levels({.quiet = true});  // keep the test output clean; the result is what counts
  errno = 0;
  EXPECT_NE(mkalldirs("f/g/h"), 0);  // "f" is a file, so "f/g" cannot be made
  log_set_levels(levels);
  // Read after the levels are restored, so neither the logging inside mkalldirs nor log_set_levels
  // may disturb errno.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(fs::is_regular_file("f"));
}

TEST_F(FileTest, MakeDirectoryWithAncestors) {
  // Unlike mkalldirs, this creates the last component as well. An existing directory counts as
  // success, with or without a trailing slash.
  EXPECT_EQ(make_directory("p/q/r"), 0);
  EXPECT_TRUE(fs::is_directory("p/q/r"));
  EXPECT_EQ(make_directory("p/q/r"), 0);
  EXPECT_EQ(make_directory("p/q/r/"), 0);
}

TEST_F(FileTest, ExistenceTests) {
  write("file", "12345");
  fs::create_directory("dir");
  fs::create_directory_symlink("dir", "dirlink");
  fs::create_symlink("nowhere", "dangling");
  // The two tests treat links differently. file_exists_p follows them, so a dangling link does not
  // exist. file_non_directory_p looks at the name itself, so a link counts as a non-directory even
  // when it leads to a directory. A missing name is false for both.
  const struct {
    const char *path;
    bool exists, non_directory;
  } cases[] = {{"file", true, true},    {"dir", true, false},       {"dirlink", true, true},
               {"dangling", false, true}, {"missing", false, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(file_exists_p(c.path), c.exists) << c.path;
    EXPECT_EQ(file_non_directory_p(c.path), c.non_directory) << c.path;
  }
  EXPECT_EQ(file_size("file"), 5);
  EXPECT_EQ(file_size("missing"), -1);
}

TEST(FileMerge, ReplacesTheLastComponent) {
  EXPECT_EQ(file_merge("a/b/c", ".listing"), "a/b/.listing");
  EXPECT_EQ(file_merge("c", ".listing"), ".listing");
  EXPECT_EQ(file_merge("/x", ".listing"), "/.listing");
  EXPECT_EQ(file_merge("a/", "f"), "a/f");
}

TEST_F(FileTest, TouchSetsBothTimes) {
  write("f", "");
  // A fixed moment in the past cannot be mistaken for the times the file got when it was written.
  touch("f", 1000000000);
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1000000000);
}

TEST_F(FileTest, RemoveLinkOnlyRemovesLinks) {
  write("f", "data");
  fs::create_symlink("f", "l");
  // Leaving a regular file alone is reported as success, and so is a missing name, so a result of
  // 0 does not mean that something was removed.
  EXPECT_EQ(remove_link("f"), 0);
  EXPECT_TRUE(fs::exists("f"));
  EXPECT_EQ(remove_link("l"), 0);
  EXPECT_FALSE(fs::is_symlink("l"));
  EXPECT_EQ(read("f"), "data");
  EXPECT_EQ(remove_link("missing"), 0);
}

TEST_F(FileTest, ReadFileMapsLargeRegularFilesAndReadsSmallOnes) {
  // Large files are mapped, small ones read into memory: both are private copies.
  for (const auto &[size, mapped] : {std::pair<size_t, bool>{1 << 20, true}, {10000, false}, {1, false}}) {
    std::string content(size, 'x');
    // The distinct tail shows a result that was cut short. It also makes the real sizes 1048579,
    // 10003 and 4 bytes; the exact point where mapping starts is not fixed by this test.
    content += "end";
    write("f", content);
    auto fc = trov_read_file("f");
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->mapped(), mapped) << size;
    EXPECT_EQ(fc->view(), content);
    fc->data()[0] = 'y';  // a private copy: the file stays as it was
    EXPECT_EQ(read("f"), content);

    file_contents moved = std::move(*fc);
    EXPECT_EQ(moved.length(), content.size());
    // Compared from the second byte because the first was overwritten with 'y' above.
    EXPECT_EQ(moved.view().substr(1), content.substr(1));
    // The source must give up its contents when moved from, so that the buffer or mapping is
    // released once.
    EXPECT_EQ(fc->length(), 0u);
  }
}

TEST_F(FileTest, ReadFileEmptyAndMissing) {
  write("empty", "");
  auto fc = trov_read_file("empty");
  ASSERT_TRUE(fc);
  // An empty file is a valid result of length 0, distinct from the false result for a missing one.
  EXPECT_EQ(fc->length(), 0u);
  EXPECT_FALSE(trov_read_file("missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, ReadFileFromAPipeGrowsTheBuffer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string content;
  // About 14 kB in total. A pipe does not tell its size in advance, so the reader has to enlarge
  // its buffer as data arrives.
  for (int i = 0; i < 3000; ++i) content += std::to_string(i) + "\n";
  std::thread writer([&] {
    size_t done = 0;
    while (done < content.size()) {
      // A write may accept part of the data, hence the running offset.
      ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The reader sees end of file once the write end is closed; without this it would wait
    // forever.
    close(fds[1]);
  });
  std::string name = "/dev/fd/" + std::to_string(fds[0]);
  auto fc = trov_read_file(name.c_str());
  // Joined before the assertion, since returning early with a joinable thread would terminate the
  // program.
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(fc);
  EXPECT_FALSE(fc->mapped());
  EXPECT_EQ(fc->view(), content);
}

TEST_F(FileTest, BackgroundChoosesALogFileAndTheChildDetaches) {
  write("trov-log", "taken");
  // The detached child reports through this pipe; end of file on it means
  // every process holding its write end is gone.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto go_to_background = [&] {
    dup2(2, 1);  // the parent's report goes to standard output; show it here
    fork_to_background(std::nullopt, true, false);
    // A process whose session id equals its own pid leads a session, which is what detaching with
    // setsid gives.
    std::string report = (getsid(0) == getpid() ? "detached " : "attached ") +
                         std::string(log_to_file_p() ? "to a file" : "to standard error");
    if (::write(fds[1], report.data(), report.size()) < 0) _exit(2);
    // Leaves at once, without the exit handlers and stream flushing inherited from the test
    // program.
    _exit(0);
  };
  EXPECT_EXIT(go_to_background(), ::testing::ExitedWithCode(0),
              "^Continuing in background, pid [0-9]+\\.\nOutput will be written to 'trov-log\\.1'\\.\n$");
  // The test's own write end has to go before the loop below, or reading would never reach end of
  // file. It cannot go earlier, because the child inherits it.
  close(fds[1]);
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // Reaching end of file also waited for the detached process, which may outlive the parent that
  // EXPECT_EXIT watched, so the file checks below run after it has finished.
  EXPECT_EQ(report, "detached to a file");
  EXPECT_TRUE(fs::exists("trov-log.1"));
  EXPECT_EQ(read("trov-log"), "taken");
}

}  // namespace
