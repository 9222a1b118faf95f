// Tests of the command table, the value parsers, the line syntax, startup
// files and the option table as getopt_long sees it.
#include "init.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "main.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    exec_name = "trov";
    defaults();
  }
};

/// Applies one command to a fresh record; returns the record, the result
/// and what was printed on standard error.
struct applied {
  options record;
  bool ok;
  std::string err;
};

applied apply(const char *command, const char *value, const char *label = nullptr) {
  applied a;
  const int comind = command_by_name(command);
  EXPECT_GE(comind, 0) << command;
  CaptureStderr();
  a.ok = setval_internal(comind, label ? label : command, value, a.record);
  a.err = GetCapturedStderr();
  return a;
}

// ---------------------------------------------------------------------------
// Value parsers, one table per stored type.

TEST_F(InitTest, NumbersAndInf) {
  const struct {
    const char *command, *value;
    bool ok;
    int expected;  // the value stored, or the default kept after a rejection
    int options::*field;
  } cases[] = {
      {"tries", "inf", true, 0, &options::tries},
      {"tries", "INF", true, 0, &options::tries},
      {"numtries", "7", true, 7, &options::tries},
      {"reclevel", "0", true, 0, &options::reclevel},
      {"reclevel", "inf", true, 0, &options::reclevel},
      {"cutdirs", "  +7", true, 7, &options::cutdirs},
      {"cutdirs", "-0", true, 0, &options::cutdirs},
      {"backups", "2147483647", true, 2147483647, &options::backups},
      {"backups", "2147483648", false, 0, &options::backups},
      {"dotsinline", "-1", false, 50, &options::dotsinline},
      {"dotsinline", "7 ", false, 50, &options::dotsinline},
      {"dotsinline", "", false, 50, &options::dotsinline},
      {"dotsinline", "+", false, 50, &options::dotsinline},
      {"dotsinline", "1x", false, 50, &options::dotsinline},
      {"dotsinline", "0x10", false, 50, &options::dotsinline},
      {"dotspacing", "inf", false, 10, &options::dotspacing},
      {"maxredirect", "99999999999999999999", false, 20, &options::maxredirect},
  };
  for (const auto &c : cases) {
    const auto a = apply(c.command, c.value);
    EXPECT_EQ(a.ok, c.ok) << c.command << "=" << c.value;
    EXPECT_EQ(a.record.*c.field, c.expected) << c.command << "=" << c.value;
  }
}

TEST_F(InitTest, NumberDiagnostic) {
  const auto a = apply("tries", "5 ", "--tries");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.err, "trov: --tries: Invalid number '5 '.\n");
  EXPECT_EQ(a.record.tries, 20);
}

struct bytes_case {
  const char *value;
  bool ok;
  int64_t expected;
};

TEST_F(InitTest, ByteValues) {
  const bytes_case cases[] = {
      {"1.5k", true, 1536},
      {"inf", true, 0},
      {"INF", false, 0},
      {"5 M", true, 5 * 1048576LL},
      {"  10  ", true, 10},
      {"2g", true, 2 * 1073741824LL},
      {"1T", true, 1099511627776LL},
      {".5k", true, 512},
      {"0.1k", true, 102},
      {"1.9", true, 1},
      {"+3", true, 3},
      {"-0", true, 0},
      {"-1", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"k", false, 0},
      {".", false, 0},
      {"1.2.3", false, 0},
      {"1 2", false, 0},
      {"12b", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"8388607t", true, 8388607LL * 1099511627776LL},
      {"8388608t", false, 0},
      {"99999999999999999999999k", false, 0},
  };
  for (const auto &c : cases) {
    for (const char *command : {"quota", "limitrate"}) {
      const auto a = apply(command, c.value);
      EXPECT_EQ(a.ok, c.ok) << command << "=" << c.value;
      const int64_t got = std::string(command) == "quota" ? a.record.quota : a.record.limitrate;
      EXPECT_EQ(got, c.ok ? c.expected : 0) << command << "=" << c.value;
    }
  }
  const auto a = apply("quota", "-1");
  EXPECT_EQ(a.err, "trov: quota: Invalid byte value '-1'\n");
  EXPECT_EQ(apply("startpos", "x").record.startpos, -1);  // a rejected value leaves the default
}

struct time_case {
  const char *value;
  bool ok;
  double expected;
};

TEST_F(InitTest, TimeValues) {
  const time_case cases[] = {
      {"1.5m", true, 90},  {"-3", true, -3},        {"2 h", true, 7200}, {"1w", true, 604800},
      {"1D", true, 86400}, {"10s", true, 10},       {"0.25", true, 0.25}, {" 5 ", true, 5},
      {"2x", false, 900},  {"", false, 900},        {"s", false, 900},   {"inf", false, 900},
      {"1e3", false, 900}, {"--1", false, 900},
  };
  for (const auto &c : cases) {
    const auto a = apply("readtimeout", c.value);
    EXPECT_EQ(a.ok, c.ok) << c.value;
    EXPECT_DOUBLE_EQ(a.record.readtimeout, c.expected) << c.value;
  }
  EXPECT_EQ(apply("wait", "2x").err, "trov: wait: Invalid time period '2x'\n");
  const auto t = apply("timeout", "7");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.record.readtimeout, 7);
  EXPECT_EQ(t.record.connecttimeout, 7);
  EXPECT_EQ(t.record.dnstimeout, 7);
  EXPECT_EQ(apply("timeout", "x", "--timeout").err, "trov: --timeout: Invalid time period 'x'\n");
}

TEST_F(InitTest, Booleans) {
  struct {
    const char *value;
    bool ok, expected;
  } const cases[] = {{"on", true, true},   {"YES", true, true},   {"1", true, true},   {"Off", true, false},
                     {"no", true, false},  {"0", true, false},    {"true", false, true}, {"", false, true},
                     {"2", false, true},   {" on", false, true},  {"onn", false, true}};
  for (const auto &c : cases) {
    const auto a = apply("dnscache", c.value);
    EXPECT_EQ(a.ok, c.ok) << c.value;
    EXPECT_EQ(a.record.dnscache, c.expected) << c.value;
  }
  EXPECT_EQ(apply("glob", "maybe", "--glob").err, "trov: --glob: Invalid boolean 'maybe'; use `on' or `off'.\n");
  EXPECT_EQ(apply("verbose", "off").record.verbose, 0);
  EXPECT_EQ(apply("verbose", "on").record.verbose, 1);
  EXPECT_EQ(apply("alwaysrest", "on").record.continue_, true);
  EXPECT_EQ(apply("htmlextension", "on").record.adjustextension, true);
}

TEST_F(InitTest, StringsFilesAndDirectories) {
  EXPECT_EQ(apply("method", "pAtch").record.method, "PATCH");
  EXPECT_EQ(apply("login", "bob").record.ftpuser, "bob");
  EXPECT_EQ(apply("passwd", "s").record.ftppassword, "s");
  EXPECT_EQ(apply("ftpanonymouspassword", "me@").record.ftpanonymouspassword, "me@");
  EXPECT_EQ(options().ftpanonymouspassword, "-pavo@");
  EXPECT_EQ(apply("logfile", "~/x").record.logfile, "~/x");  // no expansion outside startup files
  const struct {
    const char *value, *expected;
  } dirs[] = {{"/tmp/x//", "/tmp/x"}, {"/", "/"}, {"///", "/"}, {"", ""}, {"d", "d"}};
  for (const auto &d : dirs) EXPECT_EQ(apply("dirprefix", d.value).record.dirprefix, d.expected) << d.value;
  const auto ua = apply("useragent", "");
  EXPECT_TRUE(ua.ok);
  ASSERT_TRUE(ua.record.useragent.has_value());  // empty but present: send no User-Agent
  EXPECT_EQ(*ua.record.useragent, "");
  const auto bad = apply("useragent", "a\nb");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.record.useragent.has_value());
  EXPECT_EQ(bad.err, "trov: useragent: Invalid value 'a\\nb'.\n");
}

TEST_F(InitTest, Lists) {
  options record;
  const int accept = command_by_name("accept");
  ASSERT_TRUE(setval_internal(accept, "accept", "a, b ,c", record));
  EXPECT_EQ(record.accept, (std::vector<std::string>{"a", "b ", "c"}));
  ASSERT_TRUE(setval_internal(accept, "accept", "d", record));
  EXPECT_EQ(record.accept.size(), 4u);
  ASSERT_TRUE(setval_internal(accept, "accept", "", record));
  EXPECT_TRUE(record.accept.empty());
  const int include = command_by_name("includedirectories");
  ASSERT_TRUE(setval_internal(include, "include", "/a/,/b//,/", record));
  EXPECT_EQ(record.includedirectories, (std::vector<std::string>{"/a", "/b/", "/"}));
}

TEST_F(InitTest, NoProxyDefaultFromEnvironment) {
  setenv("no_proxy", "localhost, .example.com", 1);
  defaults();
  unsetenv("no_proxy");
  EXPECT_EQ(opt.noproxy, (std::vector<std::string>{"localhost", ".example.com"}));
  defaults();
  EXPECT_TRUE(opt.noproxy.empty());
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.verbose, -1);
}

// ---------------------------------------------------------------------------
// Special commands.

TEST_F(InitTest, RestrictFileNames) {
  auto a = apply("restrictfilenames", "windows,lowercase");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.record.restrict_os, 1);
  EXPECT_EQ(a.record.restrict_case, 1);
  EXPECT_TRUE(a.record.restrict_control);
  EXPECT_FALSE(a.record.restrict_nonascii);

  options record;
  const int comind = command_by_name("restrictfilenames");
  ASSERT_TRUE(setval_internal(comind, "r", "nocontrol,ascii", record));
  ASSERT_TRUE(setval_internal(comind, "r", "uppercase", record));  // adds to the earlier words
  EXPECT_FALSE(record.restrict_control);
  EXPECT_TRUE(record.restrict_nonascii);
  EXPECT_EQ(record.restrict_case, 2);

  a = apply("restrictfilenames", "windows,Lowercase,ascii");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.record.restrict_os, 0);  // nothing stored unless every word is valid
  EXPECT_EQ(a.err,
            "trov: restrictfilenames: Invalid restriction 'Lowercase,ascii',\n"
            "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n");
  EXPECT_FALSE(apply("restrictfilenames", "").ok);
  EXPECT_FALSE(apply("restrictfilenames", "unix,").ok);
  EXPECT_FALSE(apply("restrictfilenames", "1", "--restrict-file-names").ok);
}

TEST_F(InitTest, KeywordCommands) {
  const struct {
    const char *command, *value;
    bool ok;
    int expected;
    int options::*field;
  } cases[] = {
      {"secureprotocol", "auto", true, 0, &options::secureprotocol},
      {"secureprotocol", "SSLv2", true, 1, &options::secureprotocol},
      {"secureprotocol", "sslv3", true, 2, &options::secureprotocol},
      {"secureprotocol", "TLSv1", true, 3, &options::secureprotocol},
      {"secureprotocol", "tlsv1_1", true, 4, &options::secureprotocol},
      {"secureprotocol", "tlsv1_2", true, 5, &options::secureprotocol},
      {"secureprotocol", "PFS", true, 6, &options::secureprotocol},
      {"secureprotocol", "tlsv1_3", false, 0, &options::secureprotocol},
      {"preferfamily", "IPv4", true, 0, &options::preferfamily},
      {"preferfamily", "ipv6", true, 1, &options::preferfamily},
      {"preferfamily", "NONE", true, 2, &options::preferfamily},
      {"regextype", "PCRE", true, 0, &options::regextype},
      {"regextype", "posix", true, 1, &options::regextype},
      {"certificatetype", "DER", true, 1, &options::certificatetype},
      {"privatekeytype", "asn1", true, 1, &options::privatekeytype},
      {"privatekeytype", "pem", true, 0, &options::privatekeytype},
      {"privatekeytype", "p12", false, 0, &options::privatekeytype},
  };
  for (const auto &c : cases) {
    const auto a = apply(c.command, c.value);
    EXPECT_EQ(a.ok, c.ok) << c.command << "=" << c.value;
    EXPECT_EQ(a.record.*c.field, c.expected) << c.command << "=" << c.value;
  }
  EXPECT_EQ(apply("secureprotocol", "tls", "--secure-protocol").err,
            "trov: --secure-protocol: Invalid value 'tls'.\n");
}

TEST_F(InitTest, CommandsThatStoreOnFailure) {
  // These three set a fallback value and still report the error.
  options record;
  record.preferfamily = 0;
  record.regextype = 0;
  record.reportspeed = true;
  CaptureStderr();
  EXPECT_FALSE(setval_internal(command_by_name("preferfamily"), "p", "IPv5", record));
  EXPECT_FALSE(setval_internal(command_by_name("regextype"), "r", "perl", record));
  EXPECT_FALSE(setval_internal(command_by_name("reportspeed"), "--report-speed", "1", record));
  EXPECT_EQ(GetCapturedStderr(),
            "trov: p: Invalid value 'IPv5'.\n"
            "trov: r: Invalid value 'perl'.\n"
            "trov: --report-speed: Invalid value '1'.\n");
  EXPECT_EQ(record.preferfamily, 2);
  EXPECT_EQ(record.regextype, 1);
  EXPECT_FALSE(record.reportspeed);
  EXPECT_TRUE(apply("reportspeed", "BITS").record.reportspeed);
}

TEST_F(InitTest, Progress) {
  for (const char *good : {"dot", "bar:force", "d", "", "ba:noscroll", "dot:mega"})
    EXPECT_EQ(apply("progress", good).record.progress, good) << good;
  const auto a = apply("progress", "x", "--progress");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.record.progress.has_value());
  EXPECT_EQ(a.err, "trov: --progress: Invalid progress type 'x'.\n");
}

TEST_F(InitTest, Headers) {
  options record;
  const int header = command_by_name("header");
  CaptureStderr();
  EXPECT_TRUE(setval_internal(header, "header", "X-Foo: bar", record));
  EXPECT_TRUE(setval_internal(header, "header", "Accept:x", record));
  EXPECT_FALSE(setval_internal(header, "header", "X-Foo : bar", record));
  EXPECT_FALSE(setval_internal(header, "header", ": bar", record));
  EXPECT_FALSE(setval_internal(header, "header", "NoColon", record));
  EXPECT_FALSE(setval_internal(header, "header", "A: b\nC: d", record));
  EXPECT_FALSE(setval_internal(command_by_name("warcheader"), "warcheader", "bad", record));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(record.header, (std::vector<std::string>{"X-Foo: bar", "Accept:x"}));
  EXPECT_NE(err.find("trov: header: Invalid header 'X-Foo : bar'.\n"), std::string::npos);
  EXPECT_NE(err.find("trov: warcheader: Invalid WARC header 'bad'.\n"), std::string::npos);
  EXPECT_TRUE(setval_internal(header, "header", "", record));
  EXPECT_TRUE(record.header.empty());
}

TEST_F(InitTest, DirectoryStructureCommands) {
  options record;
  ASSERT_TRUE(setval_internal(command_by_name("recursive"), "r", "on", record));
  EXPECT_TRUE(record.dirstruct);

  options off;
  ASSERT_TRUE(setval_internal(command_by_name("dirstruct"), "d", "off", off));
  EXPECT_TRUE(off.dirstruct_off);
  ASSERT_TRUE(setval_internal(command_by_name("recursive"), "r", "on", off));
  ASSERT_TRUE(setval_internal(command_by_name("mirror"), "m", "on", off));
  EXPECT_FALSE(off.dirstruct);  // explicitly unwanted directories stay off
  EXPECT_TRUE(off.recursive);
  EXPECT_TRUE(off.timestamping);
  EXPECT_EQ(off.reclevel, -1);
  EXPECT_FALSE(off.removelisting);

  const auto m = apply("mirror", "off");
  EXPECT_TRUE(m.ok);
  EXPECT_FALSE(m.record.recursive);
  const auto h = apply("htmlify", "off");
  EXPECT_FALSE(h.record.htmlify);
  EXPECT_FALSE(h.record.removelisting);
}

// ---------------------------------------------------------------------------
// The line syntax.

TEST_F(InitTest, ParseLine) {
  const struct {
    const char *text;
    line_status status;
    const char *name, *value, *command;
  } cases[] = {
      {"Dir_Prefix = /tmp", LINE_OK, "Dir_Prefix", "/tmp", "dirprefix"},
      {"dir-prefix=/tmp", LINE_OK, "dir-prefix", "/tmp", "dirprefix"},
      {"  tries = 5   \n", LINE_OK, "tries", "5", "tries"},
      {"tries =", LINE_OK, "tries", "", "tries"},
      {"header = a # b", LINE_OK, "header", "a # b", "header"},
      {"useragent=\"x y\"", LINE_OK, "useragent", "\"x y\"", "useragent"},
      {"TRIES\t=\t7", LINE_OK, "TRIES", "7", "tries"},
      {"", LINE_EMPTY, "", "", nullptr},
      {"   \r\n", LINE_EMPTY, "", "", nullptr},
      {"  # tries = 5", LINE_EMPTY, "", "", nullptr},
      {"= x", LINE_UNKNOWN_COMMAND, "", "x", nullptr},
      {"foo = bar", LINE_UNKNOWN_COMMAND, "foo", "bar", nullptr},
      {"tries 5", LINE_SYNTAX_ERROR, "tries", "", nullptr},
      {"tries", LINE_SYNTAX_ERROR, "tries", "", nullptr},
      {"tries.x = 5", LINE_SYNTAX_ERROR, "tries", "", nullptr},
  };
  for (const auto &c : cases) {
    const parsed_line line = parse_line(c.text);
    EXPECT_EQ(line.status, c.status) << c.text;
    if (c.status == LINE_EMPTY) continue;
    EXPECT_EQ(line.name, c.name) << c.text;
    if (c.status == LINE_SYNTAX_ERROR) continue;
    EXPECT_EQ(line.value, c.value) << c.text;
    if (c.command) EXPECT_EQ(line.comind, command_by_name(c.command)) << c.text;
    else EXPECT_EQ(line.comind, -1) << c.text;
  }
}

TEST_F(InitTest, CommandTable) {
  EXPECT_EQ(command_count(), 151);
  for (int i = 0; i < command_count(); ++i) EXPECT_EQ(command_by_name(command_name(i)), i);
  EXPECT_EQ(command_by_name("NoClobber"), command_by_name("noclobber"));
  EXPECT_EQ(command_by_name("no_clobber"), -1);
  EXPECT_EQ(command_by_name(""), -1);
}

// ---------------------------------------------------------------------------
// Startup files.

class StartupFileTest : public InitTest {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    InitTest::SetUp();
    char pattern[] = "/tmp/init_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const char *name, const std::string &content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(StartupFileTest, ErrorsAreCountedAndReadingGoesOn) {
  const std::string file = write("rc",
                                 "# comment\n"
                                 "tries = 3\n"
                                 "bogus_cmd = 1\n"
                                 "quota = -1\n"
                                 "wait 5\n"
                                 "\n"
                                 "Cut-Dirs = 2\n");
  CaptureStderr();
  EXPECT_FALSE(run_trovrc(file.c_str()));
  EXPECT_EQ(GetCapturedStderr(),
            "trov: Unknown command 'bogus_cmd' in " + file + " at line 3.\n" +
            "trov: quota: Invalid byte value '-1'\n" + "trov: Error in " + file + " at line 4.\n" +
            "trov: Syntax error in " + file + " at line 5.\n");
  EXPECT_EQ(opt.tries, 3);
  EXPECT_EQ(opt.cutdirs, 2);
  EXPECT_EQ(opt.quota, 0);
}

TEST_F(StartupFileTest, GoodFileAndMissingFile) {
  const std::string file = write("rc", "tries=4\r\nheader = X-A: 1\nheader = X-B: 2\n");
  EXPECT_TRUE(run_trovrc(file.c_str()));
  EXPECT_EQ(opt.tries, 4);
  EXPECT_EQ(opt.header, (std::vector<std::string>{"X-A: 1", "X-B: 2"}));

  const std::string missing = (dir_ / "missing").string();
  CaptureStderr();
  EXPECT_TRUE(run_trovrc(missing.c_str()));
  EXPECT_EQ(GetCapturedStderr(), "trov: Cannot read " + missing + " (No such file or directory).\n");
}

TEST_F(StartupFileTest, TildeExpansion) {
  const auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  std::string base = *home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string file = write("rc",
                                 "dir_prefix = ~//d/\n"
                                 "output_document = ~/o\n"
                                 "tries = 1\n"
                                 "referer = ~/r\n"
                                 "load_cookies = ~x\n");
  ASSERT_TRUE(run_trovrc(file.c_str()));
  EXPECT_EQ(opt.dirprefix, base + "/d");
  EXPECT_EQ(opt.outputdocument, base + "/o");
  EXPECT_EQ(opt.referer, "~/r");  // strings are never expanded
  EXPECT_EQ(opt.loadcookies, "~x");
}

// ---------------------------------------------------------------------------
// Debug output hides secrets.

TEST_F(InitTest, DebugLineMasksSecrets) {
  log_set_levels({.debug = true});
  options record;
  CaptureStderr();
  setval_internal(command_by_name("ftppasswd"), "--ftp-password", "s3cret", record);
  setval_internal(command_by_name("ftpanonymouspassword"), "ftpanonymouspassword", "anon-s3cret", record);
  setval_internal(command_by_name("header"), "header", "authorization: Basic s3cret", record);
  setval_internal(command_by_name("header"), "header", "X-Plain: visible", record);
  setval_internal(command_by_name("header"), "--header", " Cookie : s3cret", record);  // invalid, still hidden
  setval_internal(command_by_name("httpproxy"), "httpproxy", "http://u:s3cret@proxy:3128/", record);
  setval_internal(command_by_name("tries"), "tries", "3", record);
  log_set_levels({});
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting --ftp-password (ftppasswd) to *password*\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting header (header) to authorization: *password*\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting header (header) to X-Plain: visible\n"), std::string::npos) << err;
  EXPECT_NE(err.find("trov: --header: Invalid header 'Cookie: *password*'.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting httpproxy (httpproxy) to http://u:*password*@proxy:3128/"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting tries (tries) to 3\n"), std::string::npos) << err;
  EXPECT_EQ(record.ftppassword, "s3cret");  // only the display is masked
}

TEST_F(InitTest, PasswordPredicates) {
  const struct {
    const char *option;
    bool secret;
  } options_[] = {{"password", true},       {"ftp-password", true}, {"http-passwd", true},
                  {"http-password", true},  {"proxy-passwd", true}, {"proxy-password", true},
                  {"user", false},          {"http-user", false},   {"ask-password", false}};
  for (const auto &o : options_) {
    const option_row *row = nullptr;
    for (const option_row &r : option_data)
      if (std::string(r.name) == o.option) row = &r;
    ASSERT_NE(row, nullptr) << o.option;
    EXPECT_EQ(option_sets_password_p(*row), o.secret) << o.option;
  }
  EXPECT_TRUE(execute_sets_password_p("passwd = x"));
  EXPECT_TRUE(execute_sets_password_p("ftp_anonymous_password=x"));
  EXPECT_TRUE(execute_sets_password_p("Proxy-Passwd=x"));
  EXPECT_FALSE(execute_sets_password_p("user=x"));
  EXPECT_FALSE(execute_sets_password_p("password"));
}

// ---------------------------------------------------------------------------
// The option table through the real getopt_long.

struct scanned {
  std::vector<std::pair<option_hit, std::string>> hits;  // the argument, "<none>" when absent
  int errors = 0;
};

scanned scan(std::vector<std::string> words) {
  const option_switches &s = init_switches();
  words.insert(words.begin(), "trov");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  scanned result;
  optind = 0;
  opterr = 0;
  while (true) {
    int longindex = -1;
    const int ret = getopt_long(static_cast<int>(words.size()), argv.data(), s.short_options.c_str(),
                                s.long_options.data(), &longindex);
    if (ret == -1) break;
    const option_hit hit = option_from_getopt(ret, longindex);
    if (!hit.row) {
      ++result.errors;
      continue;
    }
    result.hits.emplace_back(hit, optarg ? optarg : "<none>");
  }
  return result;
}

TEST(OptionTable, DerivedTables) {
  const option_switches &s = init_switches();
  EXPECT_EQ(option_data.size(), 146u);
  EXPECT_EQ(s.long_options.size(), 213u);  // 212 entries and the terminator
  EXPECT_EQ(s.long_options.back().name, nullptr);
  EXPECT_EQ(s.short_options, "A:Ea:bKB:ckdP:D:X:e:xFhEI:46i:l:mn:O:o:pY:qQ:rR:LSHT:Nt:U:vVw:");
  const int e = s.optmap['E' - 32];
  ASSERT_GE(e, 0);
  EXPECT_STREQ(s.long_options[static_cast<size_t>(e)].name, "html-extension");
  EXPECT_EQ(s.optmap['z' - 32], -1);
}

TEST(OptionTable, GetoptResolution) {
  const struct {
    std::vector<std::string> words;
    const char *row;
    bool negated;
    const char *arg;
  } cases[] = {
      {{"--no-verbose"}, "verbose", true, "<none>"},
      {{"--verbose=off"}, "verbose", false, "off"},
      {{"-v"}, "verbose", false, "<none>"},
      {{"--retr-sym"}, "retr-symlinks", false, "<none>"},
      {{"-E"}, "html-extension", false, "<none>"},
      {{"--no-no-clobber"}, "no-clobber", true, "<none>"},
      {{"-t", "3"}, "tries", false, "3"},
      {{"-t3"}, "tries", false, "3"},
      {{"--tries", "3"}, "tries", false, "3"},
      {{"-nvc"}, "no", false, "vc"},
      {{"--clobber=no"}, "clobber", false, "no"},
      {{"-Y", "off"}, "proxy__compat", false, "off"},
      {{"--backups=3"}, "backups", false, "3"},
  };
  for (const auto &c : cases) {
    const scanned r = scan(c.words);
    ASSERT_EQ(r.errors, 0) << c.words[0];
    ASSERT_EQ(r.hits.size(), 1u) << c.words[0];
    EXPECT_STREQ(r.hits[0].first.row->name, c.row) << c.words[0];
    EXPECT_EQ(r.hits[0].first.negated, c.negated) << c.words[0];
    EXPECT_EQ(r.hits[0].second, c.arg) << c.words[0];
  }
  // A "no-" twin takes no argument; `--no-parent` is a row of its own, so its
  // argument reaches the boolean command (which rejects "x", see below).
  for (const char *bad : {"--verb", "--no-verbose=x", "--nonexistent", "-z", "--tries", "--no-verb"}) {
    const scanned r = scan({bad});
    EXPECT_EQ(r.errors, 1) << bad;
    EXPECT_TRUE(r.hits.empty()) << bad;
  }
}

/// What getopt_long itself prints about the first word of `words` it rejects.
std::string getopt_own_complaint(const std::vector<std::string> &words) {
  const option_switches &s = init_switches();
  std::vector<std::string> copy{"prog"};
  copy.insert(copy.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (auto &w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  optind = 0;
  opterr = 1;
  CaptureStderr();
  while (getopt_long(static_cast<int>(copy.size()), argv.data(), s.short_options.c_str(),
                     s.long_options.data(), nullptr) != '?') {
  }
  return GetCapturedStderr();
}

TEST(OptionTable, ComplaintsAreWordedAsGetoptWordsThem) {
  const struct {
    std::vector<std::string> words;
    const char *long_word;  // the rejected word, null for a short letter
    char letter;
  } cases[] = {
      {{"--nonexistent"}, "--nonexistent", 0},
      {{"--nonexistent=value"}, "--nonexistent=value", 0},
      {{"--verb"}, "--verb", 0},
      {{"--verb=on"}, "--verb=on", 0},
      {{"--warc-c"}, "--warc-c", 0},
      {{"--no-verbose=x"}, "--no-verbose=x", 0},
      {{"--dont-remove-listing=1"}, "--dont-remove-listing=1", 0},
      {{"--tries"}, "--tries", 0},
      {{"--tri"}, "--tri", 0},
      {{"-z"}, nullptr, 'z'},
      {{"-qz"}, nullptr, 'z'},
      {{"-O"}, nullptr, 'O'},
      {{"-qt"}, nullptr, 't'},
      {{"-:"}, nullptr, ':'},
  };
  for (const auto &c : cases)
    EXPECT_EQ(option_complaint("prog", c.long_word, c.letter), getopt_own_complaint(c.words)) << c.words[0];
}

TEST(OptionTable, AmbiguousPasswordAbbreviationHidesItsValue) {
  EXPECT_EQ(option_complaint("trov", "--pass=s3cret", 0),
            "trov: option '--pass=*password*' is ambiguous; possibilities: '--passive-ftp' '--password'\n");
  EXPECT_EQ(option_complaint("trov", "--http-pass=s3cret", 0),
            "trov: option '--http-pass=*password*' is ambiguous; possibilities: '--http-passwd' "
            "'--http-password'\n");
  // Without a value there is nothing to hide; an unknown name is not known
  // to be a password option.
  EXPECT_EQ(option_complaint("trov", "--pass", 0), getopt_own_complaint({"--pass"}).replace(0, 4, "trov"));
  EXPECT_EQ(option_complaint("trov", "--passwrd=x", 0), "trov: unrecognized option '--passwrd=x'\n");
}

/// Applies the options of `words` to `opt` as the driver's main scan does.
option_action apply_words(std::vector<std::string> words, char *bad_letter = nullptr) {
  char letter = 0;
  option_action last = OPTION_APPLIED;
  for (const auto &[hit, arg] : scan(std::move(words)).hits) {
    last = apply_option(hit, arg == "<none>" ? nullptr : arg.c_str(), &letter);
    if (last != OPTION_APPLIED) break;
  }
  if (bad_letter) *bad_letter = letter;
  return last;
}

TEST_F(InitTest, ApplyOptionKinds) {
  apply_words({"--no-verbose"});
  EXPECT_EQ(opt.verbose, 0);
  apply_words({"-v"});
  EXPECT_EQ(opt.verbose, 1);

  const struct {
    std::vector<std::string> words;
    bool noclobber;
  } clobber[] = {{{"--clobber"}, false},   {{"--clobber=no"}, true}, {{"--clobber=0"}, true},
                 {{"--clobber=Yes"}, false}, {{"--clobber=ON"}, false}, {{"--no-clobber"}, true},
                 {{"--no-no-clobber"}, false}};
  for (const auto &c : clobber) {
    opt.noclobber = !c.noclobber;
    apply_words(c.words);
    EXPECT_EQ(opt.noclobber, c.noclobber) << c.words[0];
  }
  apply_words({"--parent=n"});
  EXPECT_TRUE(opt.noparent);
  apply_words({"--parent"});
  EXPECT_FALSE(opt.noparent);

  apply_words({"--backups=3"});
  EXPECT_EQ(opt.backups, 3);
  apply_words({"--backups"});
  EXPECT_EQ(opt.backups, 1);
  apply_words({"--no-backups"});
  EXPECT_EQ(opt.backups, 0);

  apply_words({"--dont-remove-listing"});
  EXPECT_FALSE(opt.removelisting);
  apply_words({"-E"});
  EXPECT_TRUE(opt.adjustextension);
  apply_words({"-e", "tries=7"});
  EXPECT_EQ(opt.tries, 7);
  apply_words({"-Y", "off"});
  EXPECT_FALSE(opt.useproxy);
  apply_words({"-x"});
  EXPECT_TRUE(opt.dirstruct);

  EXPECT_EQ(apply_words({"-a", "log.txt"}), OPTION_APPEND_OUTPUT);
  EXPECT_EQ(opt.logfile, "log.txt");
  EXPECT_EQ(apply_words({"--help"}), OPTION_PRINT_HELP);
  EXPECT_EQ(apply_words({"-V"}), OPTION_PRINT_VERSION);
}

TEST_F(InitTest, NoLetters) {
  opt.verbose = 1;
  EXPECT_EQ(apply_words({"-nvcHdp"}), OPTION_APPLIED);
  EXPECT_EQ(opt.verbose, 0);
  EXPECT_TRUE(opt.noclobber);
  EXPECT_FALSE(opt.addhostdir);
  EXPECT_FALSE(opt.dirstruct);
  EXPECT_TRUE(opt.dirstruct_off);
  EXPECT_TRUE(opt.noparent);

  defaults();
  char letter = 0;
  EXPECT_EQ(apply_words({"-nvq"}, &letter), OPTION_ILLEGAL_NO_LETTER);
  EXPECT_EQ(letter, 'q');
  EXPECT_EQ(opt.verbose, 0);  // letters before the bad one are applied
}

using InitDeathTest = InitTest;

TEST_F(InitDeathTest, RejectedValuesExitTwo) {
  EXPECT_EXIT(apply_words({"--report-speed"}), testing::ExitedWithCode(2),
              "^trov: --report-speed: Invalid value '1'.\n$");
  EXPECT_EXIT(apply_words({"--no-report-speed"}), testing::ExitedWithCode(2),
              "^trov: --report-speed: Invalid value '0'.\n$");
  EXPECT_EXIT(apply_words({"--restrict-file-names"}), testing::ExitedWithCode(2), "Invalid restriction '1',");
  EXPECT_EXIT(apply_words({"--no-parent=x"}), testing::ExitedWithCode(2),
              "^trov: --no-parent: Invalid boolean 'x'; use `on' or `off'.\n$");
  EXPECT_EXIT(apply_words({"--tries=5 "}), testing::ExitedWithCode(2), "^trov: --tries: Invalid number '5 '.\n$");
  EXPECT_EXIT(apply_words({"-e", "tries=x"}), testing::ExitedWithCode(2), "^trov: tries: Invalid number 'x'.\n$");
  EXPECT_EXIT(run_command(""), testing::ExitedWithCode(2), "^trov: Invalid --execute command ''\n$");
  EXPECT_EXIT(run_command("nosuch=1"), testing::ExitedWithCode(2),
              "^trov: Invalid --execute command 'nosuch=1'\n$");
  EXPECT_EXIT(run_command("tries 3"), testing::ExitedWithCode(2), "Invalid --execute command 'tries 3'");
  EXPECT_EXIT(run_command("http_password s3cret"), testing::ExitedWithCode(2),
              "^trov: Invalid --execute command 'http_password \\*password\\*'\n$");
}

}  // namespace
