// Reading the netrc file and looking credentials up in it.
#include "netrc.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

// What the next token means.
enum class expecting { keyword, machine, login, password, account };

// Feeding goes line by line, then `finish` hands over the list. `feed_line` cuts a line into
// tokens, `take_token` sends each to `take_keyword` or `take_value` according to `pending_`, and
// the open entry collects in `host_`, `acc_` and `passwd_` until the next "machine" or "default"
// closes it. The state lives in members, so a keyword and its value may stand on different lines.
class netrc_parser {
 public:
  explicit netrc_parser(const char *file_name) : file_name_(file_name) {}

  // Takes the tokens of one line.
  void feed_line(std::string_view line, int line_number);
  netrc_list finish();

 private:
  void take_token(const std::string &token, int line_number);
  void take_keyword(const std::string &token, int line_number);
  void take_value(const std::string &token);
  void start_entry(std::optional<std::string> host);
  void close_entry();

  // Not copied, so the caller's string must outlive the parser.
  const char *file_name_;
  netrc_list entries_;
  bool have_entry_ = false;
  std::optional<std::string> host_;
  std::optional<std::string> acc_;
  std::optional<std::string> passwd_;
  expecting pending_ = expecting::keyword;
  bool drop_value_ = false;          // keyword came before any machine name
  bool after_password_ = false;      // only stray words since the last password
  bool skip_rest_of_line_ = false;   // "macdef" met on this line
  bool in_macro_ = false;            // skipping a macro body
};

bool keyword_p(const std::string &token) {
  return token == "machine" || token == "default" || token == "login" || token == "password" ||
         token == "account" || token == "macdef";
}

void netrc_parser::feed_line(std::string_view line, int line_number) {
  // A macro body runs to the first blank line, which is swallowed with it. The entry open before
  // the macro stays open after it.
  if (in_macro_) {
    if (c_trim(line).empty()) in_macro_ = false;
    return;
  }
  skip_rest_of_line_ = false;
  std::size_t p = 0;
  while (!skip_rest_of_line_) {
    while (p < line.size() && c_isspace(line[p])) ++p;
    // A "#" starts a comment only where a token would begin: "ab#c" stays one token, while a value
    // that starts with "#" needs quotes or a backslash.
    if (p == line.size() || line[p] == '#') break;
    std::string token;
    // Quotes count only at the start of a token. They allow spaces and an empty value; without a
    // closing quote the token runs to the end of the line.
    const bool quoted = line[p] == '"';
    if (quoted) ++p;
    while (p < line.size()) {
      const char c = line[p];
      if (quoted ? c == '"' : c_isspace(c)) break;
      if (c == '\\') {
        // The next character is literal; a final backslash is dropped.
        if (++p == line.size()) break;
      }
      token += line[p++];
    }
    if (quoted && p < line.size()) ++p;  // the closing quote
    take_token(token, line_number);
  }
}

void netrc_parser::take_token(const std::string &token, int line_number) {
  if (pending_ != expecting::keyword) {
    // For "password my secret" the value is "my" and "secret" arrives as a stray word with this
    // flag set. The flag stays set through further stray words until a keyword clears it.
    after_password_ = pending_ == expecting::password;
    take_value(token);
    return;
  }
  // Stray words right after a password may be the rest of it (an unquoted
  // password with spaces), so they are never shown.
  if (after_password_ && !keyword_p(token)) {
    std::fprintf(stderr, _("%s: %s:%d: unknown token \"%s\"\n"), exec_name.c_str(),
                 escnonprint(file_name_), line_number, PASSWORD_MASK);
    return;
  }
  after_password_ = false;
  take_keyword(token, line_number);
}

void netrc_parser::take_keyword(const std::string &token, int line_number) {
  if (token == "machine") {
    pending_ = expecting::machine;
  } else if (token == "default") {
    start_entry(std::nullopt);
  } else if (token == "login" || token == "password" || token == "account") {
    pending_ = token == "login" ? expecting::login
             : token == "password" ? expecting::password
                                   : expecting::account;
    // The value is still consumed when dropped, otherwise the next token would be mistaken for a
    // keyword.
    drop_value_ = !have_entry_;
    if (drop_value_)
      std::fprintf(stderr, _("%s: %s:%d: warning: %s token appears before any machine name\n"),
                   exec_name.c_str(), escnonprint(file_name_), line_number, quote(token.c_str()));
  } else if (token == "macdef") {
    skip_rest_of_line_ = true;
    in_macro_ = true;
  } else {
    std::fprintf(stderr, _("%s: %s:%d: unknown token \"%s\"\n"), exec_name.c_str(),
                 escnonprint(file_name_), line_number, escnonprint(token.c_str()));
  }
}

void netrc_parser::take_value(const std::string &token) {
  const expecting what = pending_;
  // Reset before any return, so that exactly one token is taken as the value.
  pending_ = expecting::keyword;
  if (what == expecting::machine) {
    start_entry(token);
    return;
  }
  if (drop_value_) return;
  // A repeated login or password replaces the earlier one. An account value matches neither branch
  // and is discarded.
  if (what == expecting::login) acc_ = token;
  else if (what == expecting::password) passwd_ = token;
}

void netrc_parser::start_entry(std::optional<std::string> host) {
  close_entry();
  have_entry_ = true;
  host_ = std::move(host);
}

// An entry counts only when it names a login.
void netrc_parser::close_entry() {
  if (have_entry_ && acc_)
    entries_.push_back(netrc_entry{std::move(host_), std::move(*acc_), std::move(passwd_)});
  // Cleared even when the entry was not stored, so a password without a login cannot slip into the
  // next entry.
  host_.reset();
  acc_.reset();
  passwd_.reset();
}

netrc_list netrc_parser::finish() {
  // No keyword follows the last entry, so it has to be closed here or it would be lost.
  close_entry();
  have_entry_ = false;
  return std::move(entries_);
}

netrc_list netrc_entries;
bool netrc_looked_for = false;

void load_netrc() {
  // Set before anything can fail, so a missing home directory or file is not looked for again at
  // each call.
  netrc_looked_for = true;
  const auto home = home_dir();
  if (!home) return;
  const std::string path = *home + "/.netrc";
  struct stat st;
  // A file that does not exist is normal and gives no message; `parse_netrc` would report it.
  if (stat(path.c_str(), &st) != 0) return;
  netrc_entries = parse_netrc(path.c_str());
}

}  // namespace

netrc_list parse_netrc_text(std::string_view text, const char *file_name) {
  netrc_parser parser(file_name);
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    parser.feed_line(text.substr(0, end), ++line_number);
    // The last line has no newline and was passed whole; a newline at the very end adds no extra
    // empty line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.finish();
}

netrc_list parse_netrc(const char *file_name) {
  stream_ptr file(std::fopen(file_name, "r"));
  if (!file) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name.c_str(),
                 escnonprint(file_name), std::strerror(errno));
    std::fflush(stderr);
    return {};
  }
  std::string text;
  char buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  netrc_list list = parse_netrc_text(text, file_name);
  // The warnings are shown now, also when the log goes elsewhere.
  std::fflush(stderr);
  return list;
}

void search_netrc_list(const netrc_list &list, const char *host,
                       std::optional<std::string> &user,
                       std::optional<std::string> &password, bool use_default) {
  // From here on at most one of the two is set, so a known `user` means that `password` is still
  // empty.
  if (list.empty() || (user && password)) return;

  const netrc_entry *for_host = nullptr;
  const netrc_entry *for_login = nullptr;
  // With entries a/1 and b/2 for one host, user "b" gets password 2, user "c" gets none, and no
  // user gives a/1. Among duplicates the first match wins.
  for (const auto &entry : list) {
    if (!entry.host || !c_strcaseeq(entry.host->c_str(), host)) continue;
    if (!for_host) for_host = &entry;
    if (user && entry.acc == *user) {
      for_login = &entry;
      break;
    }
    if (!user) break;
  }

  if (for_host) {
    if (user) {
      // A password written for another login is not used.
      password = for_login ? for_login->passwd : std::nullopt;
    } else {
      user = for_host->acc;
      // The entry's password replaces one given without a user; an entry without a password leaves
      // that one in place.
      if (for_host->passwd) password = for_host->passwd;
    }
    return;
  }
  // The default entry never supplies a password for a login that the caller already has.
  if (!use_default || user) return;
  for (const auto &entry : list) {
    if (entry.host) continue;
    user = entry.acc;
    if (!password && entry.passwd) password = entry.passwd;
    return;
  }
}

void search_netrc(const char *host, std::optional<std::string> &user,
                  std::optional<std::string> &password, bool use_default) {
  if (!opt.netrc) return;
  if (!netrc_looked_for) load_netrc();
  search_netrc_list(netrc_entries, host, user, password, use_default);
}

void netrc_cleanup() {
  netrc_entries.clear();
  // Without this reset the next look-up would search the emptied list instead of loading the file.
  netrc_looked_for = false;
}
