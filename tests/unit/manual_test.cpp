// The manual page documents every command-line option, short letter and
// startup-file command of the tables, and nothing the tables do not have.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "init.h"
#include "version.h"

namespace {

// Rows whose long names exist only for the option parser: the letters of
// "-n" and the "-Y" switch.  The page documents them through their letters.
const std::set<std::string> internal_long_names = {"no", "proxy__compat"};

/// What the page documents, taken from the tag lines of its lists: option
/// names under OPTIONS, command names under the "Commands" subsection.
struct page_entries {
  // Names are stored without their leading dashes. Because these are sets, an option mentioned in
  // several tags counts once.
  std::set<std::string> long_names;
  std::set<char> letters;
  std::set<std::string> commands;
};

/// A tag line with "\-" read as "-" and the font changes removed.
std::string plain(std::string_view line) {
  // Example: the line `\fB\-\-all\fR` comes out as `--all`, the form the patterns in `add_options`
  // expect.
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // The bounds test comes first, so a backslash that ends the line is copied as it stands.
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') {
      // This lands on the font letter and the loop's own increment steps past it, so exactly three
      // characters vanish.
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

// One tag may hold several spellings. For `-o file, --output=file` this adds the letter `o` and
// the long name `output`, since the capture stops at the `=`.
void add_options(const std::string &tag, page_entries &page) {
  static const std::regex long_option(R"((?:^|[\s,\[])--([A-Za-z0-9_-]+))");
  // The dash must start the tag or follow a space or comma, and a letter or digit must come next.
  // So neither the dashes of `--output` nor the inner dash of `--no-check` yields a letter.
  static const std::regex short_option(R"((?:^|[\s,])-([A-Za-z0-9]))");
  for (std::sregex_iterator it(tag.begin(), tag.end(), long_option), end; it != end; ++it)
    page.long_names.insert((*it)[1]);
  for (std::sregex_iterator it(tag.begin(), tag.end(), short_option), end; it != end; ++it)
    page.letters.insert((*it)[1].str()[0]);
}

void add_command(const std::string &tag, page_entries &page) {
  // The optional `.B` macro is stepped over and the first lower-case word is captured: `.B
  // http_proxy = string` gives `http_proxy`. A tag that does not fit adds nothing.
  static const std::regex command(R"(^\s*(?:\.B\s+)?([a-z0-9_-]+))");
  std::smatch m;
  if (std::regex_search(tag, m, command)) page.commands.insert(m[1]);
}

page_entries read_page() {
  std::ifstream in(TROV_MANUAL_PAGE);
  // A function that returns a value cannot use the ASSERT macros, so an unreadable page is
  // recorded as a failure here and the loop below then finds no lines.
  EXPECT_TRUE(in) << "cannot read " << TROV_MANUAL_PAGE;
  page_entries page;
  std::string line, section, subsection;
  bool tag_next = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH ")) {
      section = line.substr(4);
      // A new section ends the old subsection; otherwise tags of later sections would still count
      // as commands.
      subsection.clear();
    } else if (line.starts_with(".SS ")) {
      subsection = line.substr(4);
    } else if (line == ".TP") {
      tag_next = true;
      // Skipping the reset at the loop's end keeps the flag alive for exactly one more line, the
      // tag itself.
      continue;
    } else if (tag_next && section == "OPTIONS") {
      // The section is tested first, so a tag under OPTIONS is read as an option whatever its
      // subsection is called.
      add_options(plain(line), page);
    } else if (tag_next && subsection == "Commands") {
      add_command(plain(line), page);
    }
    tag_next = false;
  }
  return page;
}

bool is_boolean(const option_row &row) { return row.kind == OPTION_KIND_BOOLEAN; }

// A space goes before every name, so the text can follow a message's colon directly; an empty set
// gives an empty string.
std::string listed(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += " " + name;
  return text;
}

TEST(ManualPage, DocumentsTheLongOptionsOfTheTable) {
  const page_entries page = read_page();
  // A boolean row counts as documented by either its own name or its "no-" twin.
  std::set<std::string> undocumented, known;
  for (const option_row &row : option_data) {
    const std::string name = row.name;
    // Internal names are recorded too, before the skip below; the reverse check therefore has to
    // reject them by itself.
    known.insert(name);
    if (is_boolean(row)) known.insert("no-" + name);
    if (internal_long_names.contains(name)) continue;
    if (!page.long_names.contains(name) && !(is_boolean(row) && page.long_names.contains("no-" + name)))
      undocumented.insert("--" + name);
  }
  std::set<std::string> unknown;
  // The second condition reports an internal long name that appears on the page, although the
  // table does have it.
  for (const std::string &name : page.long_names)
    if (!known.contains(name) || internal_long_names.contains(name)) unknown.insert("--" + name);
  EXPECT_TRUE(undocumented.empty()) << "options missing from the manual page:" << listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "options on the manual page that the option table lacks:" << listed(unknown);
}

TEST(ManualPage, DocumentsTheShortLettersOfTheTable) {
  const page_entries page = read_page();
  // Letters are turned into strings such as `-o` so that `listed` can print them.
  std::set<std::string> table, documented;
  // A zero letter marks a row without a short form.
  for (const option_row &row : option_data)
    if (row.letter) table.insert(std::string("-") + row.letter);
  for (char letter : page.letters) documented.insert(std::string("-") + letter);
  std::set<std::string> undocumented, unknown;
  for (const std::string &letter : table)
    if (!documented.contains(letter)) undocumented.insert(letter);
  for (const std::string &letter : documented)
    if (!table.contains(letter)) unknown.insert(letter);
  EXPECT_TRUE(undocumented.empty()) << "letters missing from the manual page:" << listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "letters on the manual page that the option table lacks:" << listed(unknown);
}

TEST(ManualPage, DocumentsTheStartupCommandsOfTheTable) {
  const page_entries page = read_page();
  // The table and the page are compared in both directions, so a missing command and a stale one
  // give separate messages.
  std::set<std::string> table, undocumented, unknown;
  for (int i = 0; i < command_count(); ++i) table.insert(command_name(i));
  for (const std::string &name : table)
    if (!page.commands.contains(name)) undocumented.insert(name);
  for (const std::string &name : page.commands)
    if (!table.contains(name)) unknown.insert(name);
  EXPECT_TRUE(undocumented.empty()) << "commands missing from the manual page:" << listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "commands on the manual page that the command table lacks:" << listed(unknown);
}

TEST(ManualPage, NamesTheProgramVersion) {
  std::ifstream in(TROV_MANUAL_PAGE);
  std::string line;
  // The read comes before the test, so the loop stops with the first `.TH` line still in `line`.
  while (std::getline(in, line) && !line.starts_with(".TH ")) {
  }
  // The surrounding quotes are part of the search: a page for version 1.20 does not pass for a
  // program at 1.2.
  EXPECT_NE(line.find(std::string("\"trov ") + version_string + "\""), std::string::npos) << line;
}

}  // namespace
