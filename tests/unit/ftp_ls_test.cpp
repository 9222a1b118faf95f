// FTP listing parsers, the dispatch by server type and the HTML index page.

#include "ftp-ls.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "init.h"
#include "scratch_dir.h"
#include "url.h"

namespace {

time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

/// The time every parse is completed from: 15 June 2024, noon.
const time_t now = utc(2024, 6, 15, 12);

/// Local time is UTC while a test runs, so time stamps are exact.
class FtpLs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    if (const char *tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    unsetenv("TROV_TIMEZONE_DIFFERENTIAL");
    opt.verbose = 1;
    opt.quiet = false;
  }
  void TearDown() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    unsetenv("TROV_TIMEZONE_DIFFERENTIAL");
    opt = saved_;
  }

 private:
  options saved_;
  std::optional<std::string> old_tz_;
};

struct expected_entry {
  listing_entry_type type;
  std::string name;
  int64_t size;
  uint32_t permissions;
  listing_time_precision precision;
  time_t timestamp;
  std::optional<std::string> link_target = std::nullopt;
};

void expect_entries(const fileinfo &got, const std::vector<expected_entry> &want) {
  ASSERT_EQ(got.size(), want.size());
  auto it = got.begin();
  for (const expected_entry &w : want) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(it->type, w.type);
    EXPECT_EQ(it->name, w.name);
    EXPECT_EQ(it->size, w.size);
    EXPECT_EQ(it->permissions, w.permissions) << std::oct << it->permissions;
    EXPECT_EQ(it->time_precision, w.precision);
    EXPECT_EQ(it->timestamp, w.timestamp);
    EXPECT_EQ(it->link_target, w.link_target);
    ++it;
  }
}

fileinfo parse_unix(const std::string &text, bool ignore_perms = false) {
  std::istringstream in(text);
  return ftp_parse_unix_listing(in, ignore_perms, now);
}

// ---------------------------------------------------------------- Unix

TEST_F(FtpLs, UnixLines) {
  struct row {
    std::string line;
    std::optional<expected_entry> entry;  ///< nothing: the line adds no entry
  };
  const row rows[] = {
      {"-rw-r--r--   1 ftp  ftp   1234 Mar  5  2001 a b.txt",
       expected_entry{ENTRY_FILE, "a b.txt", 1234, 0644, PRECISION_DAY, utc(2001, 3, 5)}},
      {"lrwxrwxrwx 1 u g 7 Jan 10 12:30 cur -> current/",
       expected_entry{ENTRY_SYMLINK, "cur", 7, 0777, PRECISION_MINUTE, utc(2024, 1, 10, 12, 30), "current/"}},
      {"lrwxrwxrwx 1 u g 7 Jan 10 12:30 cur", std::nullopt},
      // Without a year: this year, or last year for a month after the current one.
      {"-rw-r--r-- 1 u g 10 Dec 24 23:59 late",
       expected_entry{ENTRY_FILE, "late", 10, 0644, PRECISION_MINUTE, utc(2023, 12, 24, 23, 59)}},
      {"-rw-r--r-- 1 u g 10 jun 14 08:00:07 secs",
       expected_entry{ENTRY_FILE, "secs", 10, 0644, PRECISION_MINUTE, utc(2024, 6, 14, 8, 0, 7)}},
      {"-rw-r--r-- 1 ftp 99 Feb 29 2000 no group",
       expected_entry{ENTRY_FILE, "no group", 99, 0644, PRECISION_DAY, utc(2000, 2, 29)}},
      {"-rw-r--r-- 1 u g 1 Mar 5 99 short year",
       expected_entry{ENTRY_FILE, "short year", 1, 0644, PRECISION_DAY, utc(1999, 3, 5)}},
      {"crw-rw-rw- 1 root root 1, 3 Mar  5  2001 null",
       expected_entry{ENTRY_UNKNOWN, "null", 3, 0666, PRECISION_DAY, utc(2001, 3, 5)}},
      {"drwxr-xr-x 2 u g 4096 Mar 5 2001 pub/",
       expected_entry{ENTRY_DIRECTORY, "pub", 4096, 0755, PRECISION_DAY, utc(2001, 3, 5)}},
      {"-rwxr-x--- 1 u g 5 Mar 5 2001 run*",
       expected_entry{ENTRY_FILE, "run", 5, 0750, PRECISION_DAY, utc(2001, 3, 5)}},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 star*",
       expected_entry{ENTRY_FILE, "star*", 5, 0644, PRECISION_DAY, utc(2001, 3, 5)}},
      {"lrwxrwxrwx 1 u g 5 Mar 5 2001 l@ -> t",
       expected_entry{ENTRY_SYMLINK, "l", 5, 0777, PRECISION_DAY, utc(2001, 3, 5), "t"}},
      {"drwsr-S--T 1 u g 5 Mar 5 2001 odd bits",
       expected_entry{ENTRY_DIRECTORY, "odd bits", 5, 0740, PRECISION_DAY, utc(2001, 3, 5)}},
      {"drwxrwxrwt 1 u g 5 Mar 5 2001 tmp",
       expected_entry{ENTRY_DIRECTORY, "tmp", 5, 0777, PRECISION_DAY, utc(2001, 3, 5)}},
      {"-rw 1 u g 5 Mar 5 2001 short mode",
       expected_entry{ENTRY_FILE, "short mode", 5, 0, PRECISION_DAY, utc(2001, 3, 5)}},
      // User and group named like months are not the date.
      {"-rw-r--r-- 1 jan mar 321 Apr  1  2010 x",
       expected_entry{ENTRY_FILE, "x", 321, 0644, PRECISION_DAY, utc(2010, 4, 1)}},
      {"-rw-r--r-- 1 u g 99999999999999999999 Mar 5 2001 huge",
       expected_entry{ENTRY_FILE, "huge", 0, 0644, PRECISION_DAY, utc(2001, 3, 5)}},
      {"-rw-r--r--\t1 u\tg 5 Mar 5 2001 tabbed\r",
       expected_entry{ENTRY_FILE, "tabbed", 5, 0644, PRECISION_DAY, utc(2001, 3, 5)}},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 \x1b[31mred",
       expected_entry{ENTRY_FILE, "\x1b[31mred", 5, 0644, PRECISION_DAY, utc(2001, 3, 5)}},
      // A link target is kept as listed; whether it may become a link is decided where links are made.
      {"lrwxrwxrwx 1 u g 11 Mar 5 2001 pw -> /etc/passwd",
       expected_entry{ENTRY_SYMLINK, "pw", 11, 0777, PRECISION_DAY, utc(2001, 3, 5), "/etc/passwd"}},
      {"-rw-r--r-- Mar 5 2001 x", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar xx 2001 x", std::nullopt},
      {"total 12", std::nullopt},
      {"TOTAL 12", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"hello world, this is not a listing", std::nullopt},
      // "LIST -a" shows the directory itself and its parent: never entries.
      {"drwxr-xr-x 2 u g 4096 Mar 5 2001 .", std::nullopt},
      {"drwxr-xr-x 2 u g 4096 Mar 5 2001 ..", std::nullopt},
      {"drwxr-xr-x 2 u g 4096 Mar 5 2001 ../", std::nullopt},
      {"lrwxrwxrwx 1 u g 5 Mar 5 2001 ..@ -> x", std::nullopt},
      // Names that would leave the directory.
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 ../etc/passwd", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 /etc/passwd", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 a/../../b", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 a/..", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Mar 5 2001 ok/./x", std::nullopt},
      {std::string("-rw-r--r-- 1 u g 5 Mar 5 2001 a\0/../x", 36), std::nullopt},
      {std::string("lrwxrwxrwx 1 u g 5 Mar 5 2001 l -> a\0b", 38), std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const fileinfo got = parse_unix(r.line);
    if (r.entry)
      expect_entries(got, {*r.entry});
    else
      EXPECT_TRUE(got.empty()) << got.front().name;
  }
}

TEST_F(FtpLs, UnixListingKeepsOrderAndRejectsLoudly) {
  captured_log log;
  const fileinfo got = parse_unix(
      "total 3\r\n"
      "drwxr-xr-x 2 u g 4096 Mar 5 2001 .\r\n"
      "-rw-r--r-- 1 u g 1 Mar 5 2001 README\r\n"
      "-rw-r--r-- 1 u g 2 Mar 5 2001 ../escape\r\n"
      "-rw-r--r-- 1 u g 3 Mar 5 2001 readme\r\n");
  expect_entries(got, {{ENTRY_FILE, "README", 1, 0644, PRECISION_DAY, utc(2001, 3, 5)},
                       {ENTRY_FILE, "readme", 3, 0644, PRECISION_DAY, utc(2001, 3, 5)}});
  const std::string text = log.text();
  EXPECT_NE(text.find("Rejecting '../escape'."), std::string::npos) << text;
  EXPECT_EQ(text.find("Rejecting '.'"), std::string::npos) << text;
}

TEST_F(FtpLs, UnixIgnoringPermissions) {
  const fileinfo got = parse_unix(
      "-rwxrwxrwx 1 u g 5 Mar 5 2001 f\n"
      "drwx------ 1 u g 5 Mar 5 2001 d\n"
      "lrwxrwxrwx 1 u g 5 Mar 5 2001 l -> f\n",
      true);
  expect_entries(got, {{ENTRY_FILE, "f", 5, 0644, PRECISION_DAY, utc(2001, 3, 5)},
                       {ENTRY_DIRECTORY, "d", 5, 0755, PRECISION_DAY, utc(2001, 3, 5)},
                       {ENTRY_SYMLINK, "l", 5, 0644, PRECISION_DAY, utc(2001, 3, 5), "f"}});
}

TEST(FtpLsUtilities, CleanLineAndCarets) {
  std::string line = "a\tb\r\n\r\n";
  EXPECT_EQ(clean_line(line), 3u);
  EXPECT_EQ(line, "a b");
  line = "\r\n";
  EXPECT_EQ(clean_line(line), 0u);

  struct row {
    const char *in, *out;
  };
  const row rows[] = {{"A^_B^2EC", "A B.C"}, {"Q^/", "Q?"}, {"^^x", "^x"}, {"^.^;1", ".;1"},
                      {"end^", "end^"},      {"^2", "2"},    {"^2g", "2g"},  {"^41^42", "AB"}};
  for (const row &r : rows) {
    std::string name = r.in;
    eat_carets(name);
    EXPECT_EQ(name, r.out) << r.in;
  }
  EXPECT_EQ(html_quote_string("a <b> & \"c\""), "a&#32;&lt;b&gt;&#32;&amp;&#32;&quot;c&quot;");
}

// ---------------------------------------------------------------- Windows NT

/// An NT line with the name at column 39 (41 with a four-digit year).
std::string nt(const std::string &date, const std::string &time, const std::string &field, const std::string &name) {
  std::string line = date + "  " + time;
  if (field == "<DIR>")
    line += "       <DIR>          ";
  else
    line += std::string(21 - field.size(), ' ') + field + " ";
  return line + name;
}

TEST_F(FtpLs, WindowsNtLines) {
  struct row {
    std::string line;
    std::optional<expected_entry> entry;
  };
  const row rows[] = {
      {nt("01-02-03", "04:05PM", "<DIR>", "pub"),
       expected_entry{ENTRY_DIRECTORY, "pub", 0, 0755, PRECISION_MINUTE, utc(2003, 1, 2, 16, 5)}},
      {nt("01-02-03", "12:00AM", "1234", "midnight.txt"),
       expected_entry{ENTRY_FILE, "midnight.txt", 1234, 0644, PRECISION_MINUTE, utc(2003, 1, 2, 0, 0)}},
      {nt("01-02-03", "12:00PM", "5", "noon file"),
       expected_entry{ENTRY_FILE, "noon file", 5, 0644, PRECISION_MINUTE, utc(2003, 1, 2, 12, 0)}},
      {nt("12-31-98", "11:59pm", "7", "old"),
       expected_entry{ENTRY_FILE, "old", 7, 0644, PRECISION_MINUTE, utc(1998, 12, 31, 23, 59)}},
      {nt("11-30-1999", "11:59PM", "77", "y2k"),
       expected_entry{ENTRY_FILE, "y2k", 77, 0644, PRECISION_MINUTE, utc(1999, 11, 30, 23, 59)}},
      // A 24-hour time has no marker: 12 stays 12.
      {nt("01-02-03", "12:30  ", "5", "h24"),
       expected_entry{ENTRY_FILE, "h24", 5, 0644, PRECISION_MINUTE, utc(2003, 1, 2, 12, 30)}},
      {nt("01-02-03", "04:05PM", "99999999999999999999", "huge"),
       expected_entry{ENTRY_FILE, "huge", 0, 0644, PRECISION_MINUTE, utc(2003, 1, 2, 16, 5)}},
      {nt("01-02-03", "04:05PM", "<DIR>", ".."), std::nullopt},
      {nt("01-02-03", "04:05PM", "<DIR>", "../up"), std::nullopt},
      {nt("01-02-03", "04:05PM", "5", "/abs"), std::nullopt},
      {"01-02-03  04:05PM       <DIR>", std::nullopt},
      {"this line is long enough but it is not a listing line at all", std::nullopt},
      {"01/02/03  04:05PM       <DIR>          slashes", std::nullopt},
      {"01-02-03  04.05PM       <DIR>          dots", std::nullopt},
      {"", std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    std::istringstream in(r.line + "\r\n");
    const fileinfo got = ftp_parse_winnt_listing(in);
    if (r.entry)
      expect_entries(got, {*r.entry});
    else
      EXPECT_TRUE(got.empty()) << got.front().name;
  }
}

// ---------------------------------------------------------------- VMS

fileinfo parse_vms(const std::string &text) {
  std::istringstream in(text);
  return ftp_parse_vms_listing(in, now);
}

TEST_F(FtpLs, VmsListing) {
  const fileinfo got = parse_vms(
      "\r\n"
      "Directory ANONYMOUS_ROOT:[000000]\r\n"
      "\r\n"
      "README.TXT;3         2/4     5-MAY-2004 10:11:12  [SYS,USER]  (RWED,RWED,RE,)\r\n"
      "A^_B^2EC.DIR;1       1/3     6-JUN-2005 01:02:03.45  [SYS,USER]  (RWE,RWE,RE,RE)\r\n"
      "LONG_NAME_FILE.DAT;12\r\n"
      "                     9/12    7-jul-2006 13:14:15  [SYS,USER]  (RWED,RWED,R,)\r\n"
      "Total of 3 files, 12/19 blocks.\r\n"
      "DATEONLY.TXT;1  8-AUG-2007\r\n"
      "NODATE.TXT\t1/1\t[SYS]\r\n"
      "\r\n"
      "AFTER.TXT;1  8-AUG-2007\r\n");
  expect_entries(got, {{ENTRY_FILE, "README.TXT", 0, 0750, PRECISION_MINUTE, utc(2004, 5, 5, 10, 11, 12)},
                       {ENTRY_DIRECTORY, "A B.C", 0, 0755, PRECISION_MINUTE, utc(2005, 6, 6, 1, 2, 3)},
                       {ENTRY_FILE, "LONG_NAME_FILE.DAT", 0, 0740, PRECISION_MINUTE, utc(2006, 7, 7, 13, 14, 15)},
                       {ENTRY_FILE, "DATEONLY.TXT", 0, 0644, PRECISION_MINUTE, utc(2007, 8, 8)},
                       {ENTRY_FILE, "NODATE.TXT", 0, 0644, PRECISION_MINUTE, utc(2024, 6, 15)}});
}

TEST_F(FtpLs, VmsEdges) {
  struct row {
    const char *text;
    std::vector<std::string> names;
  };
  const row rows[] = {
      {"Total of 0 files.\r\n", {}},
      {"", {}},
      // A name on its own line followed by another name: the first has no fields.
      {"FIRST.TXT;1\r\nSECOND.TXT;1 5-MAY-2004 10:11:12\r\n", {"SECOND.TXT"}},
      {"FIRST.TXT;1\r\n", {}},
      {"FIRST.TXT;1\r\n\r\nSECOND.TXT;1 5-MAY-2004\r\n", {}},
      {"FIRST.TXT;1\r\n     \r\n", {}},
      // A version after "^;" belongs to the name.
      {"A^;1.DIR;1 5-MAY-2004\r\n", {"A;1"}},
      {"X.DIR^;1 5-MAY-2004\r\n", {"X"}},
      // Decoded names that would leave the directory, or hold a NUL.
      {"^2E^2E.DIR;1 5-MAY-2004\r\n^2Fetc^2Fpasswd;1 5-MAY-2004\r\nA^00B;1 5-MAY-2004\r\n"
       ".DIR;1 5-MAY-2004\r\nOK.TXT;1 5-MAY-2004\r\n",
       {"OK.TXT"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<std::string> names;
    for (const listing_entry &e : parse_vms(r.text)) names.push_back(e.name);
    EXPECT_EQ(names, r.names);
  }
}

TEST_F(FtpLs, VmsTimeDifferential) {
  setenv("TROV_TIMEZONE_DIFFERENTIAL", "3600", 1);
  fileinfo got = parse_vms("README.TXT;3 5-MAY-2004 10:11:12\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().timestamp, utc(2004, 5, 5, 11, 11, 12));
  setenv("TROV_TIMEZONE_DIFFERENTIAL", "-60", 1);
  got = parse_vms("README.TXT;3 5-MAY-2004 10:11:12\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().timestamp, utc(2004, 5, 5, 10, 10, 12));
}

// ---------------------------------------------------------------- dispatch

TEST_F(FtpLs, DispatchBySystemType) {
  scratch_dir dir;
  write_whole_file(".listing-unix", "-rwx------ 1 u g 5 Mar 5 2001 f\n");
  write_whole_file(".listing-nt", nt("01-02-03", "04:05PM", "<DIR>", "pub") + "\r\n");
  write_whole_file(".listing-vms", "README.TXT;3 5-MAY-2004 10:11:12 (RWED,RWED,RE,)\r\n");

  struct row {
    const char *file;
    ftp_system_type system;
    const char *name;
    uint32_t permissions;
  };
  const row rows[] = {
      {".listing-unix", SYS_UNIX, "f", 0700},
      {".listing-unix", SYS_WINNT, "f", 0644},  // Unix listings from Windows: implicit permissions
      {".listing-unix", SYS_MACOS, "f", 0644},
      {".listing-unix", SYS_OS400, "f", 0700},
      {".listing-nt", SYS_WINNT, "pub", 0755},
      {".listing-vms", SYS_VMS, "README.TXT", 0750},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.system));
    std::optional<fileinfo> got = ftp_parse_ls(r.file, r.system);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().name, r.name);
    EXPECT_EQ(got->front().permissions, r.permissions);
  }

  captured_log log;
  EXPECT_TRUE(ftp_parse_ls(".listing-unix", SYS_OTHER));
  EXPECT_NE(log.fresh().find("Unsupported listing type, trying Unix listing parser.\n"), std::string::npos);
  for (ftp_system_type system : {SYS_UNIX, SYS_VMS, SYS_WINNT}) EXPECT_FALSE(ftp_parse_ls("missing", system));
  EXPECT_NE(log.fresh().find("missing: No such file or directory\n"), std::string::npos);
}

// ---------------------------------------------------------------- index page

TEST_F(FtpLs, IndexPage) {
  scratch_dir dir;
  int error = 0;
  url_ptr u = url_parse("ftp://joe:secret@ftp.example.com:2121/pub/my%20dir/", &error, nullptr, false);
  ASSERT_TRUE(u);
  fileinfo list;
  list.push_back({ENTRY_FILE, "a&b <c>.txt", 1234, utc(2001, 3, 5), PRECISION_DAY, 0644, std::nullopt});
  list.push_back({ENTRY_DIRECTORY, "sub", 0, utc(2024, 1, 10, 12, 30), PRECISION_MINUTE, 0755, std::nullopt});
  list.push_back({ENTRY_SYMLINK, "cur", 7, -1, PRECISION_MINUTE, 0777, std::string("\"><script>x</script>")});
  list.push_back({ENTRY_SYMLINK, "dangling", 7, -1, PRECISION_DAY, 0777, std::nullopt});
  list.push_back({ENTRY_UNKNOWN, "\"><img src=x>", 0, utc(2001, 3, 5), PRECISION_DAY, 0, std::nullopt});

  ASSERT_EQ(ftp_index("index.html", *u, list), OUTCOME_FTP_OK);
  const std::string base = "ftp://joe@ftp.example.com:2121/pub/my&#32;dir/";
  const std::string want =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
      "<html>\n<head>\n<title>Index of /pub/my&#32;dir on ftp.example.com:2121</title>\n</head>\n<body>\n"
      "<h1>Index of /pub/my&#32;dir on ftp.example.com:2121</h1>\n<hr>\n<pre>\n"
      "  2001 Mar 05        File        <a href=\"" + base + "a%26b%20%3Cc%3E.txt\">a&amp;b&#32;&lt;c&gt;.txt</a>  (1234 bytes)\n"
      "  2024 Jan 10 12:30  Directory   <a href=\"" + base + "sub/\">sub/</a> \n"
      "  time unknown       Link        <a href=\"" + base + "cur\">cur</a> -> &quot;&gt;&lt;script&gt;x&lt;/script&gt;\n"
      "  time unknown       Link        <a href=\"" + base + "dangling\">dangling</a> -> (nil)\n"
      "  2001 Mar 05        Not sure    <a href=\"" + base + "%22%3E%3Cimg%20src%3Dx%3E\">&quot;&gt;&lt;img&#32;src=x&gt;</a> \n"
      "</pre>\n</body>\n</html>\n";
  EXPECT_EQ(read_whole_file("index.html"), want);
}

TEST_F(FtpLs, IndexPageBracketsIpv6AndReportsOpenFailures) {
  scratch_dir dir;
  int error = 0;
  url_ptr u = url_parse("ftp://[::1]/", &error, nullptr, false);
  ASSERT_TRUE(u);
  fileinfo list;
  list.push_back({ENTRY_FILE, "f", 1, -1, PRECISION_DAY, 0644, std::nullopt});
  ASSERT_EQ(ftp_index("index.html", *u, list), OUTCOME_FTP_OK);
  const std::string page = read_whole_file("index.html");
  EXPECT_NE(page.find("<title>Index of / on ::1:21</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"ftp://[::1]:21/f\">f</a>"), std::string::npos) << page;

  captured_log log;
  EXPECT_EQ(ftp_index("no/such/dir/index.html", *u, list), OUTCOME_FILE_OPEN_FAILED);
  EXPECT_NE(log.text().find("no/such/dir/index.html: No such file or directory\n"), std::string::npos);
}

}  // namespace
