// FTP directory listings: parsers and the HTML index page.
#include "ftp-ls.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "init.h"
#include "log.h"
#include "main.h"
#include "url.h"
#include "utils.h"

namespace {

/// Month names are English whatever the locale.
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// The month (0 to 11) whose abbreviation `text` is, ASCII case ignored, or -1.
int month_index(std::string_view text) {
  // The whole of `text` has to match, so "MAR" gives 2 while "March" gives -1.
  for (size_t i = 0; i < month_names.size(); ++i)
    if (c_strcaseeq(text, month_names[i])) return static_cast<int>(i);
  return -1;
}

// False for an empty text, so after a true result read_unix_date can index the first character of
// the day.
bool all_digits_p(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!c_isdigit(c)) return false;
  return true;
}

/// The leading decimal digits of `s` as a number, consumed; nothing when
/// there are none or the value does not fit.
template <typename T>
std::optional<T> take_number(std::string_view &s) {
  int64_t value = 0;
  // The limit is the largest value of T, so the cast from the 64-bit intermediate below cannot cut
  // the number short.
  if (!read_decimal(s, &value, std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(value);
}

/// A size field: its decimal value, 0 when it is not a number that fits.
int64_t size_value(std::string_view text) {
  return take_number<int64_t>(text).value_or(0);
}

// A blank-separated word of a listing line. `text` is a view into that line, so a token is valid
// just as long as the line is neither changed nor destroyed; the VMS parser therefore splits anew
// after reading the next line into the same string.
struct token {
  std::string_view text;
  // Lets a parser take the rest of the line from this word on, which keeps the blanks inside a
  // file name that splitting would lose.
  size_t pos;  ///< offset in the line
};

// Only the blank separates words here, which is enough because clean_line has already turned tabs
// into blanks. Runs of blanks give no empty tokens, so each token has at least one character, and
// the callers read the first one unchecked.
std::vector<token> split_blanks(std::string_view line) {
  std::vector<token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    tokens.push_back({line.substr(start, i - start), start});
  }
  return tokens;
}

/// True when `name` must not become an entry: a NUL byte, an absolute
/// path, or a "." or ".." element would make a later step read or write
/// outside the listed directory.  "." and ".." themselves are dropped
/// quietly; anything else is reported.
bool rejected_name_p(const std::string &name) {
  if (name == "." || name == "..") {
    debug_logprintf("\nIgnoring `.' and `..'; ");
    return true;
  }
  // `name` must not be empty, as front() is called on it; the callers rule that out beforehand.
  bool unsafe = name.find('\0') != std::string::npos || name.front() == '/';
  // Walks the elements between slashes, so "a/../b" is rejected at its second element while "a..b"
  // passes. With no slash left, `end` becomes the length and `start` one more than it, which ends
  // the loop. A trailing slash gives a last, empty element, which is accepted.
  for (size_t start = 0; !unsafe && start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view element = std::string_view(name).substr(start, end - start);
    unsafe = element == "." || element == "..";
    start = end + 1;
  }
  if (unsafe) logprintf(LOG_IF_VERBOSE, _("Rejecting %s.\n"), quote(name));
  return unsafe;
}

time_t local_time(tm &t) {
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date. mktime also brings out-of-range fields into range and returns -1 for a time it cannot
  // represent, which the index page shows as unknown.
  t.tm_isdst = -1;
  return mktime(&t);
}

tm local_tm(time_t when) {
  tm t{};
  localtime_r(&when, &t);
  return t;
}

/// Opens a listing file; logs and returns nothing when it cannot.
std::optional<std::ifstream> open_listing(const char *file) {
  // Binary mode delivers the bytes as stored; the carriage returns of CRLF files are removed later
  // by clean_line.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(file), strerror(errno));
    return std::nullopt;
  }
  return in;
}

// ---------------------------------------------------------------- Unix

/// The date columns of a Unix line: "Mon DD YYYY" or "Mon DD HH:MM[:SS]".
struct unix_date {
  // Counted from 0 for January, as month_index returns it and as tm_mon expects it.
  int month = 0;
  int day = 0;
  // Set for the "Mon DD YYYY" form only. Its absence means that the time fields count and the year
  // has to be inferred, and it also decides the precision recorded for the entry.
  std::optional<int> year;
  int hour = 0, minute = 0, second = 0;
};

/// The day and the year or time that follow a month token; nothing when
/// they do not look like a date, so the scan for the month goes on.
std::optional<unix_date> read_unix_date(int month, std::string_view day_text, std::string_view when) {
  // These checks tell a real date from a word that happens to be a month name. In "-rw-r--r-- 1
  // may ftp 1024 Mar 5 2020 x" the owner "may" follows a number, but "ftp" is no day, so the scan
  // moves on to "Mar".
  if (!all_digits_p(day_text) || day_text.size() > 2 || when.empty() || !c_isdigit(when.front()))
    return std::nullopt;
  unix_date d;
  d.month = month;
  d.day = day_text.size() == 1 ? day_text[0] - '0' : (day_text[0] - '0') * 10 + (day_text[1] - '0');
  std::optional<int> number = take_number<int>(when);
  if (!number) return std::nullopt;
  // The character after the first number decides the form: "2020" ends there and is a year, while
  // "10:30" goes on with a colon, so 10 is the hour.
  if (when.empty() || when.front() != ':') {
    d.year = *number;
    return d;
  }
  d.hour = *number;
  when.remove_prefix(1);
  d.minute = take_number<int>(when).value_or(0);
  if (!when.empty() && when.front() == ':') {
    when.remove_prefix(1);
    d.second = take_number<int>(when).value_or(0);
  }
  return d;
}

void log_unix_date(const unix_date &d) {
  if (d.year)
    debug_logprintf("year: %d (no tm); ", *d.year);
  else
    debug_logprintf("time: %02d:%02d:%02d (no yr); ", d.hour, d.minute, d.second);
}

time_t unix_timestamp(const unix_date &d, const tm &now) {
  tm t{};
  t.tm_mon = d.month;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_min = d.minute;
  t.tm_sec = d.second;
  // A year from 1900 on is converted to the offset tm_year uses, and a smaller one is taken as
  // that offset already: 2020 gives 120, and 99 gives 99, meaning 1999. Without a year, a month
  // later than the current one is placed in the previous year: read in March 2024, "Nov 12 10:30"
  // becomes November 2023.
  if (d.year)
    t.tm_year = *d.year >= 1900 ? *d.year - 1900 : *d.year;
  else
    t.tm_year = d.month > now.tm_mon ? now.tm_year - 1 : now.tm_year;
  return local_time(t);
}

listing_entry_type unix_type(char c) {
  switch (c) {
    case '-':
      debug_logprintf("PLAINFILE; ");
      return ENTRY_FILE;
    case 'd':
      debug_logprintf("DIRECTORY; ");
      return ENTRY_DIRECTORY;
    case 'l':
      debug_logprintf("SYMLINK; ");
      return ENTRY_SYMLINK;
    default:
      debug_logprintf("UNKNOWN; ");
      return ENTRY_UNKNOWN;
  }
}

/// Splits the name column into name and link target and strips the
/// decorations of "ls -F"; false for a line that gives no usable name.
bool unix_name(listing_entry &e, std::string_view column) {
  std::string name(column);
  if (e.type == ENTRY_SYMLINK) {
    // The first arrow splits the column: "cur -> v1.2" has the arrow at 3, so the target starts at
    // 7 and the name is cut to "cur". A symlink line without an arrow gives no entry.
    const size_t arrow = name.find(" -> ");
    if (arrow == std::string::npos) return false;
    std::string target = name.substr(arrow + 4);
    if (target.empty() || target.find('\0') != std::string::npos) return false;
    debug_logprintf("link to: %s\n", escnonprint(target));
    e.link_target = std::move(target);
    name.resize(arrow);
  }
  // A one-character name is left whole, so stripping cannot empty it.
  if (name.size() > 1) {
    const char last = name.back();
    // A decoration is removed only where it fits the entry type, because the same character may be
    // part of a real name. For '*' an execute bit is needed as well, which is why parse_unix_line
    // must fill in the type and permissions before it calls this.
    if ((e.type == ENTRY_DIRECTORY && last == '/') || (e.type == ENTRY_SYMLINK && last == '@') ||
        (e.type == ENTRY_FILE && last == '*' && (e.permissions & 0111))) {
      debug_logprintf(last == '/' ? "trailing `/' on dir.\n"
                                  : last == '@' ? "trailing `@' on link.\n" : "trailing `*' on exec.\n");
      name.pop_back();
    }
  }
  debug_logprintf("%s\n", escnonprint(name));
  // The check comes after the target and the decoration are gone, so it judges the name exactly as
  // it will be stored.
  if (name.empty() || rejected_name_p(name)) return false;
  e.name = std::move(name);
  return true;
}

/// One line of a Unix listing; nothing for a bad or ignored line.
std::optional<listing_entry> parse_unix_line(std::string_view line, bool ignore_perms, const tm &now) {
  // The "total N" summary that heads a listing describes no file.
  if (c_startswith_nocase(line, "total")) return std::nullopt;
  const std::vector<token> tokens = split_blanks(line);
  if (tokens.empty()) return std::nullopt;
  listing_entry e;
  const std::string_view mode = tokens[0].text;
  e.type = unix_type(mode[0]);
  // With `ignore_perms` the mode column supplies just the type letter, and fixed permissions stand
  // in for the rest: 0755 for a directory and 0644 for everything else.
  if (ignore_perms) {
    e.permissions = e.type == ENTRY_DIRECTORY ? 0755 : 0644;
    debug_logprintf("implicit perms %0o; ", e.permissions);
  } else {
    e.permissions = symperms(mode.substr(1));
    debug_logprintf("perms %0o; ", e.permissions);
  }

  // The columns before the date vary between servers, so the month serves as the anchor: size one
  // token before it, day and year or time after it, name third after it. In "-rw-r--r-- 1 ftp ftp
  // 1024 Mar 5 2020 my file" the month is token 5, so the size is token 4 and the name starts at
  // token 8. The loop bound guarantees that the two date tokens exist.
  for (size_t i = 1; i + 2 < tokens.size(); ++i) {
    const int month = month_index(tokens[i].text);
    if (month < 0) continue;
    if (i == 1) return std::nullopt;  // no size column before the date
    if (!all_digits_p(tokens[i - 1].text)) continue;
    std::optional<unix_date> date = read_unix_date(month, tokens[i + 1].text, tokens[i + 2].text);
    if (!date) continue;
    e.size = size_value(tokens[i - 1].text);
    debug_logprintf("size: %s; month: %s; day: %d; ", number_to_static_string(e.size),
                    month_names[static_cast<size_t>(month)].data(), date->day);
    log_unix_date(*date);
    // Cutting the name from the line instead of using the token keeps its inner blanks, so "my
    // file" stays one name. A date with nothing after it ends the parse without an entry.
    if (i + 3 >= tokens.size() || !unix_name(e, line.substr(tokens[i + 3].pos))) return std::nullopt;
    // A line that shows a year has no time of day, so its timestamp is midnight and is good to the
    // day at best.
    e.time_precision = date->year ? PRECISION_DAY : PRECISION_MINUTE;
    e.timestamp = unix_timestamp(*date, now);
    return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Windows NT

/// Column where the name starts (two more with a four-digit year).
constexpr size_t winnt_name_column = 39;

/// "MM-DD-YY" or "MM-DD-YYYY" into `t`; false when the text is no date.
bool read_winnt_date(std::string_view s, tm &t, bool *four_digit_year) {
  std::optional<int> month = take_number<int>(s);
  if (!month || s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  std::optional<int> day = take_number<int>(s);
  if (!day || s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  std::optional<int> year = take_number<int>(s);
  if (!year || !s.empty()) return false;
  // Month 0 is read as January; a tm_mon of -1 would make mktime move the date into the previous
  // year.
  t.tm_mon = *month > 0 ? *month - 1 : 0;
  t.tm_mday = *day;
  *four_digit_year = *year >= 1900;
  // Two-digit years pivot at 71: "24" gives 124, which is 2024, and "98" stays 98, which is 1998.
  // A four-digit "2024" also gives 124, but sets the flag that moves the name column.
  t.tm_year = *year < 71 ? *year + 100 : *four_digit_year ? *year - 1900 : *year;
  return true;
}

/// "HH:MM" with an optional "AM" or "PM" into `t`.
bool read_winnt_time(std::string_view s, tm &t) {
  std::optional<int> hour = take_number<int>(s);
  if (!hour || s.empty() || s.front() != ':') return false;
  s.remove_prefix(1);
  const std::string_view minutes_field = s;
  std::optional<int> minute = take_number<int>(s);
  if (!minute) return false;
  t.tm_hour = *hour;
  t.tm_min = *minute;
  // The marker stands right after two minute digits: in "10:15AM" the minutes field is "15AM" and
  // its index 2 holds 'A'. A 24-hour time has no marker, and its hour stays as read.
  if (minutes_field.size() > 2) {
    const char marker = c_toupper(minutes_field[2]);
    if (marker == 'A' || marker == 'P') {
      // The 12 must become 0 before the afternoon shift: 12:30AM gives hour 0, 12:30PM gives 0 +
      // 12 = 12, and 01:05PM gives 13.
      if (t.tm_hour == 12) t.tm_hour = 0;
      if (marker == 'P') t.tm_hour += 12;
    }
  }
  return true;
}

std::optional<listing_entry> parse_winnt_line(std::string_view line) {
  // A line this short cannot hold a name in either layout. The length is tested again once the
  // date has shown which layout applies.
  if (line.size() <= winnt_name_column) return std::nullopt;
  const std::vector<token> tokens = split_blanks(line);
  if (tokens.size() < 3) return std::nullopt;
  tm t{};
  bool four_digit_year = false;
  if (!read_winnt_date(tokens[0].text, t, &four_digit_year) || !read_winnt_time(tokens[1].text, t))
    return std::nullopt;
  // The name is located by column and not by token, so blanks in it, leading ones included, are
  // kept. The two extra digits of a long year shift it from column 39 to 41.
  const size_t column = winnt_name_column + (four_digit_year ? 2 : 0);
  if (line.size() <= column) return std::nullopt;
  listing_entry e;
  e.name = std::string(line.substr(column));
  debug_logprintf("Name: '%s'\n", escnonprint(e.name));
  if (rejected_name_p(e.name)) return std::nullopt;

  debug_logprintf("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", t.tm_year + 1900, t.tm_mon, t.tm_mday,
                  t.tm_hour, t.tm_min);
  e.timestamp = local_time(t);
  e.time_precision = PRECISION_MINUTE;
  debug_logprintf("Timestamp: %ld\n", static_cast<long>(e.timestamp));
  // The third column holds either a marker such as "<DIR>" or the size in bytes, so its first
  // character is enough to tell them apart.
  if (tokens[2].text.front() == '<') {
    e.type = ENTRY_DIRECTORY;
    e.permissions = 0755;
    debug_logprintf("Directory\n");
  } else {
    e.type = ENTRY_FILE;
    e.size = size_value(tokens[2].text);
    e.permissions = 0644;
    debug_logprintf("File, size %s bytes\n", number_to_static_string(e.size));
  }
  return e;
}

// ---------------------------------------------------------------- VMS

/// Longest date-and-time text kept for one entry.
constexpr size_t vms_date_max = 31;

/// Reads "DD-MON-YYYY HH:MM:SS" from the front of `s` into `t`, field by
/// field, stopping at the first one that does not match (the fields read
/// so far stay).
void read_vms_date(std::string_view s, tm &t) {
  auto skip_blanks = [&] {
    while (!s.empty() && c_isspace(s.front())) s.remove_prefix(1);
  };
  // Reads a number of at most `max_digits` digits. When the number is missing or outside `low` to
  // `high`, it returns false and leaves `*out` as it was, so the caller's default survives.
  auto field = [&](int *out, size_t max_digits, int low, int high) {
    skip_blanks();
    std::string_view digits = s.substr(0, max_digits);
    int64_t value = 0;
    if (!read_decimal(digits, &value) || value < low || value > high) return false;
    // `digits` is a shortened copy of the front of `s`, so what was consumed from it has to be
    // removed from `s` too. For "2-JUN-2024" with two digits allowed, the copy is "2-"; after the
    // 2 is read one character is left, so 2 - 1 = 1 is removed.
    s.remove_prefix(std::min(max_digits, s.size()) - digits.size());
    *out = static_cast<int>(value);
    return true;
  };
  auto literal = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year = 0;
  if (!field(&t.tm_mday, 2, 1, 31) || !literal('-')) return;
  const int month = s.size() >= 3 ? month_index(s.substr(0, 3)) : -1;
  if (month < 0) return;
  t.tm_mon = month;
  s.remove_prefix(3);
  if (!literal('-') || !field(&year, 4, 0, 9999)) return;
  t.tm_year = year - 1900;
  // The blank between year and hour needs no handling here, because field() skips blanks before
  // each number.
  if (!field(&t.tm_hour, 2, 0, 23) || !literal(':') || !field(&t.tm_min, 2, 0, 59) || !literal(':')) return;
  // The upper limit of 61 leaves room for leap seconds. Hundredths after the seconds, as in
  // "10:15:30.45", are left unread.
  field(&t.tm_sec, 2, 0, 61);
}

/// The seconds TROV_TIMEZONE_DIFFERENTIAL asks to add, 0 when unset or unreadable.
long timezone_differential() {
  const char *text = getenv("TROV_TIMEZONE_DIFFERENTIAL");
  if (!text) return 0;
  std::string_view s(text);
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || negative)) s.remove_prefix(1);
  int64_t magnitude = 0;
  // Text left after the digits makes the whole setting unreadable: "-3600" gives -3600, while
  // "3600s" gives 0.
  if (!read_decimal(s, &magnitude) || !s.empty()) return 0;
  const long value = static_cast<long>(negative ? -magnitude : magnitude);
  debug_logprintf("Time differential = %ld.\n", value);
  return value;
}

/// The protection bits of "(S,O,G,W)": the system field is dropped, each
/// later field takes the next three bits.
uint32_t vms_permissions(std::string_view prot) {
  uint32_t perms = 0;
  bool first_comma = true;
  for (char c : prot) {
    if (c == ',') {
      // The first comma ends the system field and clears its bits, and each later comma makes room
      // for three more. In "(RWED,RWED,RE,)" the owner gives 7, the next comma 070, "RE" 075 and
      // the last comma 0750.
      perms = first_comma ? 0 : perms << 3;
      first_comma = false;
    } else if (c == 'R') {
      perms |= 4;
    } else if (c == 'W' || c == 'D') {
      perms |= 2;
    } else if (c == 'E') {
      perms |= 1;
    }
  }
  return perms & 0777;
}

/// The name column of a VMS entry: the version removed, escapes decoded,
/// ".DIR" marking a directory.  False when no usable name remains.
bool vms_name(listing_entry &e, std::string_view column) {
  std::string name(column);
  debug_logprintf("file name:   '%s'\n", escnonprint(name));
  // Finds where the trailing digits begin. They are a version only when an unescaped ';' stands
  // before them, so "A.TXT;12" becomes "A.TXT", while "A12" and "A^;12" keep their digits.
  size_t digits = name.size();
  while (digits > 0 && c_isdigit(name[digits - 1])) --digits;
  if (digits < name.size() && digits > 0 && name[digits - 1] == ';' && (digits < 2 || name[digits - 2] != '^'))
    name.resize(digits - 1);
  // The version has to be removed before this step: once the carets are gone, an escaped ';' looks
  // just like the one that introduces a version.
  eat_carets(name);
  debug_logprintf("file name-^: '%s'\n", escnonprint(name));
  e.type = ENTRY_FILE;
  e.permissions = 0644;
  if (match_tail(name, ".DIR", true)) {
    name.resize(name.size() - 4);
    e.type = ENTRY_DIRECTORY;
    debug_logprintf("Directory (nv)\n");
  } else if (match_tail(name, ".DIR;1", true)) {
    // Reached when the ';' was escaped in the listing: "X.DIR^;1" keeps its ending above and is
    // decoded to "X.DIR;1".
    name.resize(name.size() - 6);
    e.type = ENTRY_DIRECTORY;
    debug_logprintf("Directory (v)\n");
  } else {
    debug_logprintf("File\n");
  }
  if (e.type == ENTRY_DIRECTORY) e.permissions = 0755;
  debug_logprintf("Name: '%s'\n", escnonprint(name));
  // Decoding can produce a slash ("^2F") or a NUL byte ("^00"), so the name is checked after it
  // and not before.
  if (name.empty() || rejected_name_p(name)) return false;
  e.name = std::move(name);
  return true;
}

/// The date, time, owner and protection columns of a VMS entry.
void vms_fields(listing_entry &e, const std::vector<token> &tokens, size_t first, std::string &date) {
  // Columns are recognised by their shape and not by their position, because servers show
  // different sets of them. The tests run in order, and the length limit of the first two keeps
  // longer texts out of the date: "12-JUN-2024" and "10:15:30.45" have 11 characters each.
  for (size_t i = first; i < tokens.size(); ++i) {
    const std::string_view tok = tokens[i].text;
    debug_logprintf("Token: >%s<: ", escnonprint(std::string(tok)));
    if (tok.size() < 12 && tok.find('-') != tok.npos) {
      date = concat_strings(tok, " ");
      debug_logprintf("Date.\n");
    } else if (tok.size() < 12 && tok.find(':') != tok.npos) {
      // The time is appended to the date token, which already ends in a blank, giving "12-JUN-2024
      // 10:15:30" for read_vms_date. A date token replaces the text collected so far, so the time
      // has to come after it.
      date = concat_strings(date, tok).substr(0, vms_date_max);
      debug_logprintf("Time. ");
      debug_logprintf("Date time: >%s<\n", escnonprint(date));
    } else if (tok.find('[') != tok.npos) {
      debug_logprintf("Owner.\n");
    } else if (tok.find('(') != tok.npos) {
      e.permissions = vms_permissions(tok);
      debug_logprintf("Prot.  perms = %0o.\n", e.permissions);
    } else {
      debug_logprintf("Ignored (size?).\n");
    }
  }
}

/// Reads VMS lines one at a time, skipping every "Total of " line.
class vms_reader {
 public:
  explicit vms_reader(std::istream &in) : in_(in) {}
  bool next(std::string &line) {
    while (std::getline(in_, line)) {
      clean_line(line);
      if (!line.starts_with("Total of ")) return true;
    }
    return false;
  }

 private:
  std::istream &in_;
};

/// The first entry line: empty lines and the directory header skipped.
bool vms_first_entry_line(vms_reader &reader, std::string &line) {
  bool header_seen = false;
  while (reader.next(line)) {
    if (line.empty()) continue;
    // Just the first line ending in ']' counts as the directory header; a later one is handed on
    // as an entry line.
    if (!header_seen && line.back() == ']') {
      header_seen = true;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- utilities

size_t clean_line(std::string &line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Each tab becomes one blank, so the length and the column positions do not change; the NT
  // parser relies on fixed columns.
  for (char &c : line)
    if (c == '\t') c = ' ';
  return line.size();
}

// Turns nine mode characters, without the type letter, into permission bits: "rwxr-x---" gives 7,
// 5 and 0, hence 0750. A shorter text gives 0, and characters after the ninth are ignored.
uint32_t symperms(std::string_view text) {
  if (text.size() < 9) return 0;
  uint32_t perms = 0;
  for (size_t i = 0; i < 9; i += 3) {
    perms <<= 3;
    perms += (text[i] == 'r' ? 4 : 0) + (text[i + 1] == 'w' ? 2 : 0);
    // A lower-case 's' or 't' stands in the execute position and implies execute permission. The
    // set-id and sticky bits themselves are not returned, and capital 'S' and 'T' count as no
    // execute permission.
    const char x = text[i + 2];
    perms += (x == 'x' || x == 's' || x == 't') ? 1 : 0;
  }
  return perms;
}

// Decodes the caret escapes of VMS names: "A^20B" and "A^_B" both become "A B", and "A^.B" becomes
// "A.B". A caret at the very end has nothing to escape and is kept.
void eat_carets(std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '^' || i + 1 == name.size()) {
      out += name[i];
      continue;
    }
    const char next = name[i + 1];
    // Two hexadecimal digits take precedence over the one-character escape, so "^AB" is the single
    // byte 0xAB and not "AB".
    if (i + 2 < name.size() && c_isxdigit(next) && c_isxdigit(name[i + 2])) {
      int byte = 0;
      std::from_chars(name.data() + i + 1, name.data() + i + 3, byte, 16);
      out += static_cast<char>(byte);
      i += 2;
    } else {
      // An escaped slash becomes '?', because a real one would split the name into path elements.
      out += next == '_' ? ' ' : next == '/' ? '?' : next;
      i += 1;
    }
  }
  name = std::move(out);
}

// Each input character is looked at once and the result goes to a new string, so the '&' of an
// inserted entity is not escaped again. Bytes outside the five listed characters pass unchanged,
// including those of multi-byte text.
std::string html_quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case ' ': out += "&#32;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- parsers

fileinfo ftp_parse_unix_listing(std::istream &in, bool ignore_perms, time_t now) {
  const tm now_tm = local_tm(now);
  fileinfo list;
  std::string line;
  while (std::getline(in, line)) {
    clean_line(line);
    std::optional<listing_entry> e = parse_unix_line(line, ignore_perms, now_tm);
    if (e)
      list.push_back(std::move(*e));
    else
      debug_logprintf("Skipping.\n");
  }
  return list;
}

// Lines that do not start with a date and a time, such as headings, are dropped without ending the
// parse.
fileinfo ftp_parse_winnt_listing(std::istream &in) {
  fileinfo list;
  std::string line;
  while (std::getline(in, line)) {
    clean_line(line);
    if (std::optional<listing_entry> e = parse_winnt_line(line)) list.push_back(std::move(*e));
  }
  return list;
}

// An entry is either one line or a name alone on its line with the other columns on an indented
// second line. `line` holds the next unprocessed line whenever the loop starts over. A blank line
// or the end of the stream ends the listing, and what was collected so far is returned.
fileinfo ftp_parse_vms_listing(std::istream &in, time_t now) {
  fileinfo list;
  vms_reader reader(in);
  std::string line;
  if (!vms_first_entry_line(reader, line)) return list;
  const long differential = timezone_differential();
  // Midnight of the current day is the fallback for each entry: a field that read_vms_date cannot
  // read keeps the value from here.
  tm today = local_tm(now);
  today.tm_hour = today.tm_min = today.tm_sec = 0;

  for (;;) {
    std::vector<token> tokens = split_blanks(line);
    if (tokens.empty()) break;
    listing_entry e;
    // An unusable name does not stop the entry: its remaining columns are still read, so that the
    // reader stands at the next entry, and the result is dropped at the end.
    const bool usable = vms_name(e, tokens[0].text);
    size_t first_field = 1;
    if (tokens.size() == 1) {
      debug_logprintf("Getting additional line.\n");
      if (!reader.next(line)) {
        debug_logprintf("EOF.  Leaving listing parser.\n");
        break;
      }
      if (line.empty()) {
        debug_logprintf("Blank line.  Leaving listing parser.\n");
        break;
      }
      // The columns of the previous name never came, so that entry is dropped. `line` already
      // holds the next name, and the loop restarts without reading another line.
      if (line.front() != ' ') {
        debug_logprintf("Non-blank in column 1.  Must be a new file name?\n");
        continue;
      }
      tokens = split_blanks(line);
      if (tokens.empty()) {
        debug_logprintf("Null token.  Leaving listing parser.\n");
        break;
      }
      // On a continuation line the columns start at token 0, as there is no name before them.
      first_field = 0;
    }
    std::string date;
    vms_fields(e, tokens, first_field, date);
    tm t = today;
    read_vms_date(date, t);
    e.timestamp = local_time(t);
    // -1 marks a failed conversion, and adding the offset would turn it into a time that looks
    // real.
    if (e.timestamp != -1) e.timestamp += differential;
    e.time_precision = PRECISION_MINUTE;
    debug_logprintf("Timestamp: %ld\n", static_cast<long>(e.timestamp));
    if (usable) list.push_back(std::move(e));
    if (!reader.next(line) || line.empty()) break;
  }
  return list;
}

std::optional<fileinfo> ftp_parse_unix_ls(const char *file, bool ignore_perms) {
  std::optional<std::ifstream> in = open_listing(file);
  if (!in) return std::nullopt;
  return ftp_parse_unix_listing(*in, ignore_perms, time(nullptr));
}

std::optional<fileinfo> ftp_parse_winnt_ls(const char *file) {
  std::optional<std::ifstream> in = open_listing(file);
  if (!in) return std::nullopt;
  return ftp_parse_winnt_listing(*in);
}

std::optional<fileinfo> ftp_parse_vms_ls(const char *file) {
  std::optional<std::ifstream> in = open_listing(file);
  if (!in) return std::nullopt;
  return ftp_parse_vms_listing(*in, time(nullptr));
}

std::optional<fileinfo> ftp_parse_ls(const char *file, ftp_system_type system) {
  switch (system) {
    case SYS_UNIX:
      return ftp_parse_unix_ls(file, false);
    case SYS_VMS:
      return ftp_parse_vms_ls(file);
    case SYS_WINNT: {
      // A Windows server may emulate Unix listings; NT lines start with the date.
      std::optional<std::ifstream> in = open_listing(file);
      if (!in) return std::nullopt;
      // peek leaves the character in the stream, so the chosen parser still sees the complete
      // first line. For an empty file it returns EOF, which must be tested before the cast to
      // char; the Unix parser then returns an empty list.
      const int first = in->peek();
      if (first != EOF && c_isdigit(static_cast<char>(first))) return ftp_parse_winnt_listing(*in);
      return ftp_parse_unix_listing(*in, true, time(nullptr));
    }
    case SYS_MACOS:
      return ftp_parse_unix_ls(file, true);
    default:
      logputs(LOG_UNLESS_QUIET, _("Unsupported listing type, trying Unix listing parser.\n"));
      return ftp_parse_unix_ls(file, false);
  }
}

// ---------------------------------------------------------------- index page

namespace {

// Each form is 19 characters wide for a four-digit year, so the columns of the preformatted page
// line up: "2024 Mar 05 " takes 12, and the time or its blank replacement takes 7.
std::string index_time_column(const listing_entry &e) {
  tm t{};
  if (e.timestamp == -1 || !localtime_r(&e.timestamp, &t)) return "time unknown       ";
  std::string out = aprintf("%d %s %02d ", t.tm_year + 1900, month_names[static_cast<size_t>(t.tm_mon)].data(),
                            t.tm_mday);
  out += e.time_precision == PRECISION_MINUTE ? aprintf("%02d:%02d  ", t.tm_hour, t.tm_min) : "       ";
  return out;
}

// Every text is padded to 12 characters, which keeps the links in one column.
const char *index_type_column(listing_entry_type type) {
  switch (type) {
    case ENTRY_FILE: return "File        ";
    case ENTRY_DIRECTORY: return "Directory   ";
    case ENTRY_SYMLINK: return "Link        ";
    default: return "Not sure    ";
  }
}

/// "ftp://[user@]host:port/dir/": the start of every link on the page.
std::string index_link_base(const url &u) {
  std::string base = "ftp://";
  if (u.user) base += concat_strings(url_escape(*u.user), "@");
  // An IPv6 address contains colons itself, so it needs brackets to set it apart from the port
  // that follows.
  const bool ipv6 = u.host.find(':') != std::string::npos;
  base += ipv6 ? concat_strings("[", html_quote_string(u.host), "]") : html_quote_string(u.host);
  base += aprintf(":%d", u.port);
  if (u.directory.empty() || u.directory.front() != '/') base += '/';
  base += html_quote_string(u.directory);
  if (!u.directory.empty()) base += '/';
  return base;
}

std::string index_line(const listing_entry &e, const std::string &link_base) {
  const bool dir = e.type == ENTRY_DIRECTORY;
  std::string out = concat_strings("  ", index_time_column(e), index_type_column(e.type));
  // The name is escaped twice in different ways: as part of a URL inside the href, and as HTML
  // where the reader sees it. Names come from the server, so neither place may receive them raw.
  out += concat_strings("<a href=\"", link_base, url_escape_unsafe_and_reserved(e.name), dir ? "/" : "",
                        "\">", html_quote_string(e.name), dir ? "/" : "", "</a> ");
  if (e.type == ENTRY_FILE) out += aprintf(" (%s bytes)", number_to_static_string(e.size));
  if (e.type == ENTRY_SYMLINK)
    out += concat_strings("-> ", e.link_target ? html_quote_string(*e.link_target) : std::string("(nil)"));
  out += '\n';
  return out;
}

std::string index_page(const url &u, const fileinfo &list) {
  // The quoted temporaries live until the end of this full expression, so their c_str() pointers
  // stay valid during the call. The title is already escaped here and goes into both the title and
  // the heading unchanged.
  const std::string title =
      aprintf("Index of /%s on %s:%d", html_quote_string(u.directory).c_str(), html_quote_string(u.host).c_str(), u.port);
  std::string page = concat_strings("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n",
                                    "<html>\n<head>\n<title>", title, "</title>\n</head>\n<body>\n<h1>", title,
                                    "</h1>\n<hr>\n<pre>\n");
  const std::string link_base = index_link_base(u);
  for (const listing_entry &e : list) page += index_line(e, link_base);
  page += "</pre>\n</body>\n</html>\n";
  return page;
}

}  // namespace

retrieval_status ftp_index(const char *file, const url &u, const fileinfo &list) {
  const std::string page = index_page(u, list);
  // With a common output stream the page goes there and `file` is not touched. The stream stays
  // open for its other users, so it is flushed here to make write errors show up now.
  if (output_stream) {
    if (std::fwrite(page.data(), 1, page.size(), output_stream.get()) != page.size() ||
        std::fflush(output_stream.get()) != 0) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(opt.outputdocument.value_or("-")), strerror(errno));
      return OUTCOME_FILE_WRITE_FAILED;
    }
    return OUTCOME_FTP_OK;
  }
  stream_ptr out(std::fopen(file, "wb"));
  if (!out) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(file), strerror(errno));
    return OUTCOME_FILE_OPEN_FAILED;
  }
  // Registered only after the open has succeeded, so a file that could not be created is not
  // recorded.
  register_written_file(file);
  const bool written = std::fwrite(page.data(), 1, page.size(), out.get()) == page.size();
  // Buffered data may fail to reach the disk as late as fclose, so its result counts as much as
  // that of fwrite. It stands first in the condition so that the file is closed even after a short
  // write, and release() keeps `out` from closing it a second time.
  if (std::fclose(out.release()) != 0 || !written) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(file), strerror(errno));
    return OUTCOME_FILE_WRITE_FAILED;
  }
  return OUTCOME_FTP_OK;
}
