/*
 * Checks how saved pages are rewritten for local browsing: the conversion tests write a page or
 * style sheet to disk, register it along with the URLs that were downloaded, run
 * convert_all_links() and look at what is left on disk. The tables behind the register_ functions
 * and the global opt outlive a test, so the fixture resets them on both sides of it. File names
 * are relative and resolve inside the scratch directory the fixture holds. The first two tests
 * need none of this state and call the path and URL helpers directly.
 */
#include "convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "html-url.h"
#include "init.h"
#include "scratch_dir.h"

namespace {

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt = options{};
    opt.verbose = 0;
    convert_cleanup();
    cleanup_html_url();
  }
  void TearDown() override {
    opt = saved_;
    convert_cleanup();
    cleanup_html_url();
  }

  /// Saves `content` as `file`, downloaded from `url` as HTML.
  void saved_html(const std::string &file, const std::string &url, const std::string &content,
                  downloaded_file_t mode = DLMODE_PLAIN) {
    // A bare name such as "p.html" has an empty parent path, so "." is passed in its place; for
    // "h/d/page.html" the directories h and h/d are created.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(file).parent_path());
    write_whole_file(file, content);
    // The URL mapping lets links in other documents find this file, register_html puts it among
    // the documents to convert, and the mode decides how its backup is named.
    register_download(url, file);
    register_html(file);
    downloaded_file(mode, file);
  }

  // Being a member, it is built before SetUp and destroyed after TearDown, so the relative names
  // stay valid for the whole test.
  scratch_dir dir_;
  options saved_;
};

TEST(ConstructRelative, PathsBetweenLocalFiles) {
  struct row {
    const char *document, *target, *expected;
  } rows[] = {
      {"host/a/b.html", "host/c/d.png", "../c/d.png"},
      {"host/a/b.html", "host/a/d.png", "d.png"},
      {"host/b.html", "host/a/b/c.png", "a/b/c.png"},
      {"host/a/b/c.html", "host/x.png", "../../x.png"},
      {"a.html", "b.html", "b.html"},
      {"host/ab/x.html", "host/abc/y.html", "../abc/y.html"},
      {"one/x.html", "two/x.html", "../two/x.html"},
  };
  // The shared part is cut back to a whole directory: "host/ab/x.html" and "host/abc/y.html" have
  // "host/ab" in common as text but only "host/" as directories, which gives one "../" and then
  // "abc/y.html".
  for (const row &r : rows) EXPECT_EQ(construct_relative(r.document, r.target), r.expected) << r.document;
}

TEST(MatchExceptIndex, TrailingSlashAndIndexPage) {
  EXPECT_TRUE(match_except_index("http://h/foo", "http://h/foo/"));
  EXPECT_TRUE(match_except_index("http://h/foo/index.html", "http://h/foo"));
  EXPECT_TRUE(match_except_index("http://h/foo/", "http://h/foo/index.html"));
  EXPECT_TRUE(match_except_index("http://h/a", "http://h/a"));
  EXPECT_FALSE(match_except_index("http://h/foo", "http://h/foo/x.html"));
  EXPECT_FALSE(match_except_index("http://h/foo", "http://h/bar"));
  EXPECT_FALSE(match_except_index("a", "b"));
  // Only the exact name index.html counts as the index page.
  EXPECT_FALSE(match_except_index("http://h/foo/", "http://h/foo/index.htm"));
}

TEST_F(ConvertTest, RegistryMapsBothWaysAndForgetsDeletedFiles) {
  register_download("http://h/a", "h/a");
  register_download("http://h/b", "h/b");
  register_download("http://h/final", "h/final");
  // The source URL takes over the file of its target, so the target has to be registered first.
  register_redirection("http://h/old", "http://h/final");
  EXPECT_EQ(*dl_url_file_map().get("http://h/old"), "h/final");
  // A redirection source already registered keeps its own file.
  register_redirection("http://h/a", "http://h/final");
  EXPECT_EQ(*dl_url_file_map().get("http://h/a"), "h/a");

  // Both URLs that led to the file are forgotten, the redirected one included, although the
  // file-to-URL map held just one of them.
  register_delete_file("h/final");
  EXPECT_EQ(dl_url_file_map().get("http://h/final"), nullptr);
  EXPECT_EQ(dl_url_file_map().get("http://h/old"), nullptr);
  EXPECT_EQ(dl_file_url_map().get("h/final"), nullptr);
  EXPECT_EQ(*dl_url_file_map().get("http://h/b"), "h/b");
}

TEST_F(ConvertTest, SameFileForTwoUrls) {
  register_download("http://h/x", "h/x");
  register_download("http://h/y", "h/x");
  // The later URL replaces the earlier one in both maps.
  EXPECT_EQ(*dl_file_url_map().get("h/x"), "http://h/y");
  // The file now holds the content of the later URL, so a link to the earlier one must no longer
  // be pointed at it.
  EXPECT_EQ(dl_url_file_map().get("http://h/x"), nullptr);
  // Unless they differ only by the index page.
  register_download("http://h/d/", "h/d/index.html");
  register_download("http://h/d/index.html", "h/d/index.html");
  // The reverse map keeps the first of the two spellings, while both URLs still find the file.
  EXPECT_EQ(*dl_file_url_map().get("h/d/index.html"), "http://h/d/");
  EXPECT_EQ(*dl_url_file_map().get("http://h/d/"), "h/d/index.html");
  EXPECT_EQ(*dl_url_file_map().get("http://h/d/index.html"), "h/d/index.html");
}

TEST_F(ConvertTest, DownloadModeFirstRegistrationWins) {
  // DLMODE_QUERY only asks: the next call still reports DLMODE_NOT_SEEN, so nothing was recorded
  // here.
  EXPECT_EQ(downloaded_file(DLMODE_QUERY, "f"), DLMODE_NOT_SEEN);
  EXPECT_EQ(downloaded_file(DLMODE_EXTENSION_ADDED, "f"), DLMODE_NOT_SEEN);
  // The result is the mode recorded earlier, not the one passed in, and DLMODE_PLAIN does not
  // overwrite it.
  EXPECT_EQ(downloaded_file(DLMODE_PLAIN, "f"), DLMODE_EXTENSION_ADDED);
  EXPECT_EQ(downloaded_file(DLMODE_QUERY, "f"), DLMODE_EXTENSION_ADDED);
}

TEST_F(ConvertTest, LinksOfADocument) {
  saved_html("h/d/page.html", "http://h/d/page.html",
             "<a href=\"x.html#sec\">1</a><a href=other.html>2</a>"
             "<a href='http://far/'>3</a><img src='../img.png'>"
             "<base href=\"http://h/d/\"><a href=\"q.html&#35;x\">5</a>"
             "<meta http-equiv=\"refresh\" content=\"5; url=x.html\">");
  // The targets may be registered after the page, because links are resolved only when
  // convert_all_links() runs.
  register_download("http://h/d/x.html", "h/d/x.html");
  register_download("http://h/img.png", "h/i m'g.png");
  register_download("http://h/d/q.html", "h/d/q.html");
  convert_all_links();
  // Downloaded targets become relative and keep "#sec"; other.html was not downloaded and becomes
  // absolute. The space and the quote in the image's name turn into character references, so the
  // single-quoted attribute stays intact. The base is emptied, as the new links are relative to
  // the file itself, and the refresh keeps its delay of 5.
  EXPECT_EQ(read_whole_file("h/d/page.html"),
            "<a href=\"x.html#sec\">1</a><a href=\"http://h/d/other.html\">2</a>"
            "<a href='http://far/'>3</a><img src='../i&#32;m&#39;g.png'>"
            "<base href=\"\"><a href=\"q.html\">5</a>"
            "<meta http-equiv=\"refresh\" content=\"5; URL=x.html\">");
}

TEST_F(ConvertTest, SpecialCharactersOfLocalNames) {
  saved_html("h/p.html", "http://h/p.html", "<a href=\"a%3Fb\">1</a><a href=\"c%23d;e\">2</a><a href=\"./x:y\">3</a>");
  register_download("http://h/a%3Fb", "h/a?b");
  register_download("http://h/c%23d;e", "h/c#d;e");
  register_download("http://h/x:y", "h/x:y");
  convert_all_links();
  // A "#" in a file name must be escaped or it would start a fragment. "./" stays in front of
  // "x:y", which would otherwise read as a URL with the scheme x.
  EXPECT_EQ(read_whole_file("h/p.html"),
            "<a href=\"a?b\">1</a><a href=\"c%23d%3Be\">2</a><a href=\"./x:y\">3</a>");
  // With this option on, the "?" in the same local name is written as %3F instead of being left
  // plain.
  opt.adjustextension = true;
  saved_html("h/q.html", "http://h/q.html", "<a href=\"a%3Fb\">1</a>");
  convert_all_links();
  EXPECT_EQ(read_whole_file("h/q.html"), "<a href=\"a%3Fb\">1</a>");
}

TEST_F(ConvertTest, StyleSheetLinks) {
  write_whole_file("s.css", "a { background: url( \"img/x y.png#f\" ) } @import 'gone.css';");
  register_download("http://h/s.css", "s.css");
  register_css("s.css");
  register_download("http://h/img/x%20y.png", "img/x y.png");
  convert_all_links();
  // In a style sheet the space becomes %20, not a character reference as in HTML. The blanks
  // inside url( ), the quotes and "#f" are kept, and the missing import is completed from the URL
  // of the sheet.
  EXPECT_EQ(read_whole_file("s.css"), "a { background: url( \"img/x%20y.png#f\" ) } @import 'http://h/gone.css';");
}

TEST_F(ConvertTest, BackupsOncePerRunWithTheAddedExtensionReplaced) {
  opt.backupconverted = true;
  saved_html("page.php.html", "http://h/page.php", "<a href=\"other\">x</a>", DLMODE_EXTENSION_ADDED);
  saved_html("plain.html", "http://h/plain.html", "<a href=\"other\">y</a>");
  convert_all_links();
  // With DLMODE_EXTENSION_ADDED the last extension gives way to .orig, so page.php.html is backed
  // up as page.php.orig; a plain download gets .orig appended.
  EXPECT_EQ(read_whole_file("page.php.orig"), "<a href=\"other\">x</a>");
  EXPECT_EQ(read_whole_file("plain.html.orig"), "<a href=\"other\">y</a>");
  EXPECT_EQ(read_whole_file("plain.html"), "<a href=\"http://h/other\">y</a>");
  // A second conversion in the same run keeps the first backup.
  write_whole_file("plain.html", "<a href=\"again\">z</a>");
  convert_all_links();
  EXPECT_EQ(read_whole_file("plain.html.orig"), "<a href=\"other\">y</a>");
  EXPECT_EQ(read_whole_file("plain.html"), "<a href=\"http://h/again\">z</a>");
}

TEST_F(ConvertTest, ConversionLeavesThePageAndItsBackupOnly) {
  struct row {
    bool backup;
    const char *earlier_backup;  // a backup left by an earlier run, or null
  } rows[] = {{false, nullptr}, {true, nullptr}, {true, "<a href=\"old\">w</a>"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.earlier_backup ? "earlier backup" : r.backup ? "backup" : "no backup");
    // Makes each row a run of its own, so that the page counts as not yet backed up.
    convert_cleanup();
    for (const auto &entry : std::filesystem::directory_iterator(".")) std::filesystem::remove(entry.path());
    opt.backupconverted = r.backup;
    if (r.earlier_backup) write_whole_file("p.html.orig", r.earlier_backup);
    saved_html("p.html", "http://h/p.html", "<a href=\"other\">x</a>");
    convert_all_links();
    EXPECT_EQ(read_whole_file("p.html"), "<a href=\"http://h/other\">x</a>");
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(".")) names.insert(entry.path().filename());
    if (r.backup) {
      // The whole directory is compared, so a leftover temporary file would fail the test too.
      EXPECT_EQ(names, (std::set<std::string>{"p.html", "p.html.orig"}));
      // A backup from an earlier run is replaced by the page as this run downloaded it.
      EXPECT_EQ(read_whole_file("p.html.orig"), "<a href=\"other\">x</a>");
    } else {
      EXPECT_EQ(names, std::set<std::string>{"p.html"});
    }
  }
}

TEST_F(ConvertTest, FailedBackupLeavesTheDocumentAlone) {
  opt.backupconverted = true;
  saved_html("p.html", "http://h/p.html", "<a href=\"other\">x</a>");
  // A directory in the way of the backup name cannot be replaced.
  std::filesystem::create_directory("p.html.orig");
  // The file inside keeps the directory from being removed as an empty one.
  write_whole_file("p.html.orig/keep", "k");
  convert_all_links();
  // Without a backup the conversion would destroy the only copy of the downloaded text, so the
  // page stays unconverted.
  EXPECT_EQ(read_whole_file("p.html"), "<a href=\"other\">x</a>");
  for (const auto &entry : std::filesystem::directory_iterator("."))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST_F(ConvertTest, RemovedDocumentsAreSkipped) {
  saved_html("gone.html", "http://h/gone.html", "<a href=\"other\">x</a>");
  register_delete_file("gone.html");
  std::filesystem::remove("gone.html");
  convert_all_links();
  // Conversion must not bring the file back under its old name.
  EXPECT_FALSE(std::filesystem::exists("gone.html"));
}

}  // namespace
