// Settings record and start-up configuration: the built-in defaults, the
// command table with its value parsers, the startup files and the option
// table that maps the command line onto the same commands.
#include "init.h"

#include <libintl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <variant>

#include "config.h"
#include "iri.h"
#include "log.h"
#include "progress.h"
#include "url.h"
#include "utils.h"

// The process-wide settings record. Startup file lines, `--execute` texts and command-line options
// write to it through `set_value`, which runs the handler of the command and then hands the record
// to `publish_settings`. The log, iri, progress and url modules work from what was published
// there, so a field assigned directly reaches them only at the next publication. `defaults`
// replaces the whole record, so it has to run before the startup files and the options, or their
// settings are lost.
options opt;

namespace {

/// The value as a quoted text for a message (the value may hold any byte).
const char *quoted(std::string_view value) { return quote(std::string(value).c_str()); }

// ---------------------------------------------------------------------------
// The command table.

using command_place = std::variant<std::monostate, bool options::*, int options::*, int64_t options::*,
                                   double options::*, std::optional<std::string> options::*,
                                   std::vector<std::string> options::*>;
using command_handler = bool (*)(const char *label, std::string_view value, options &record,
                                 const command_place &place);

// One command. Handler and place have to agree on the type: `cmd_boolean` with a pointer to an int
// member compiles, but `field` then throws `std::bad_variant_access` when the command is used.
struct command_row {
  // Spelled without "-" and "_", because `command_key` drops these from the typed name before the
  // lookup; a table name with a dash could not be reached from a startup file.
  const char *name;
  command_handler handler;
  // Empty (`std::monostate`) for the special commands, whose handlers ignore it and choose the
  // fields themselves.
  command_place place;
};

// Turns the member pointer in `place` into a reference to that field of `record`. `T` has to be
// the exact field type, since `std::get` does no conversion and throws on a mismatch.
template <typename T>
T &field(options &record, const command_place &place) {
  return record.*std::get<T options::*>(place);
}

// --- Value syntax shared by several handlers.

}  // namespace

// Only these whole words count, in any case. Nothing is trimmed and nothing is guessed, so "true",
// " on" and the empty value all come back absent and the calling handler reports them.
std::optional<bool> parse_boolean(std::string_view value) {
  for (const char *yes : {"on", "yes", "1"})
    if (c_strcaseeq(value, yes)) return true;
  for (const char *no : {"off", "no", "0"})
    if (c_strcaseeq(value, no)) return false;
  return std::nullopt;
}

namespace {

/// Optional leading white space, optional sign, at least one digit, nothing
/// after; the result fits in an int and is not negative.
std::optional<int> parse_number(std::string_view value) {
  // Only leading white space is skipped. A trailing blank stays in `digits` and makes the number
  // invalid; values from `parse_line` are already trimmed by then.
  size_t i = 0;
  while (i < value.size() && c_isspace(value[i])) ++i;
  bool negative = false;
  // The index moves past the sign whichever sign it is, while `negative` is set for "-" alone.
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  std::string_view digits = value.substr(i);
  int64_t n = 0;
  // The digits that were read are taken off the view, so a view that is not empty afterwards means
  // trailing text: "12x" leaves "x" and is rejected. The limit keeps the later cast to int
  // lossless.
  if (!read_decimal(digits, &n, std::numeric_limits<int>::max()) || !digits.empty()) return std::nullopt;
  // "-0" passes as 0, while "-1" is refused. Code that needs a negative setting, such as the -1
  // that `cmd_spec_mirror` stores in `reclevel`, therefore has to assign it directly.
  if (negative && n != 0) return std::nullopt;
  return static_cast<int>(n);
}

/// A decimal with optional sign and at most one ".", white space around it
/// ignored: the integer digits and the fraction digits, kept apart so that
/// large byte counts stay exact.
struct decimal {
  bool negative = false;
  // Both parts are views into the parsed text, which has to outlive the record. "1.5" gives "1"
  // and "5", ".5" leaves this part empty, and "5." leaves the fraction empty.
  std::string_view whole;
  std::string_view fraction;
};

// Checks the form only and computes nothing, so that each caller can choose exact integer or
// floating-point arithmetic for the digits.
std::optional<decimal> parse_decimal(std::string_view text) {
  text = c_trim(text);
  decimal d;
  // One sign at most is taken off. A second sign, or a blank after the sign as in "- 5", stays in
  // the digits and fails the check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The split is at the first point. In "1.2.3" the fraction becomes "2.3", and its second point
  // fails the digit check, so no separate test for several points is needed.
  const size_t dot = text.find('.');
  d.whole = text.substr(0, dot);
  if (dot != std::string_view::npos) d.fraction = text.substr(dot + 1);
  // Refuses the empty text, a lone sign and a lone point. The digit check would let them through,
  // since `std::all_of` is true for an empty range.
  if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
  for (std::string_view part : {d.whole, d.fraction})
    if (!std::all_of(part.begin(), part.end(), c_isdigit)) return std::nullopt;
  return d;
}

// Builds the value in floating point: "12.5" goes 1, 12, then 12 + 5 * 0.1 = 12.5. Long digit
// strings lose precision, which is why `parse_bytes` uses this for the fraction alone. The sign is
// applied last, so "-1.5" becomes -1.5 and not -0.5.
double decimal_value(const decimal &d) {
  double v = 0;
  for (char c : d.whole) v = v * 10 + (c - '0');
  double scale = 0.1;
  for (char c : d.fraction) {
    v += (c - '0') * scale;
    scale /= 10;
  }
  return d.negative ? -v : v;
}

/// Splits a trailing unit letter off `value` (white space after it ignored);
/// returns the multiplier, 1 when the last character is not a unit.
template <size_t N>
double split_unit(std::string_view &value, const char (&units)[N], const double (&factors)[N - 1]) {
  // `value` belongs to the caller and is shortened in place; after the call it holds the number
  // without its unit.
  value = c_trim_right(value);
  if (value.empty()) return 1;
  const char last = c_tolower(value.back());
  // `N` counts the terminating null of the literal, so the loop stops one short of it. This also
  // matches the `N - 1` factors, and a unit added without a factor does not compile.
  for (size_t i = 0; i + 1 < N; ++i)
    if (last == units[i]) {
      // A blank between number and unit stays behind, as in "10 k", which leaves "10 ";
      // `parse_decimal` trims it.
      value.remove_suffix(1);
      return factors[i];
    }
  // An unknown letter is left in place on purpose of the number check: "10x" keeps its "x" and
  // `parse_decimal` refuses it.
  return 1;
}

/// Byte counts: "inf" is 0, else a non-negative decimal with an optional
/// k, m, g or t multiplier; the product must fit in 64 bits.
std::optional<int64_t> parse_bytes(std::string_view value) {
  // This match is exact in case, unlike the "inf" of `cmd_number_inf`. "INF" falls through, has no
  // known unit at its end, and is rejected as a number.
  if (value == "inf") return 0;
  value = c_trim_right(value);
  if (value.empty()) return std::nullopt;
  static constexpr char units[] = "kmgt";
  static constexpr double factors[] = {1024.0, 1048576.0, 1073741824.0, 1099511627776.0};
  // The factors are powers of two, which a double holds exactly, so the cast changes nothing. A
  // lone "k" leaves an empty number here and is refused by the next check.
  const auto multiplier = static_cast<int64_t>(split_unit(value, units, factors));
  const auto d = parse_decimal(value);
  if (!d) return std::nullopt;
  // The whole part is summed in 64-bit integers with an overflow check at every digit. In a
  // double, counts above 2^53 would start to lose their low digits.
  int64_t whole = 0;
  for (char c : d->whole) {
    if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, c - '0', &whole))
      return std::nullopt;
  }
  // A negative count is refused unless it is zero: "-0" and "-0.0" pass, "-1" and "-0.5" do not.
  // The fraction has to be looked at as well, because "-0.5" has a whole part of 0.
  if (d->negative && (whole != 0 || std::any_of(d->fraction.begin(), d->fraction.end(),
                                                 [](char c) { return c != '0'; })))
    return std::nullopt;
  int64_t result = 0;
  // The scaling can overflow even when the digits fitted: "8388608t" is 2^23 * 2^40 = 2^63, one
  // more than the largest signed 64-bit value, so it is rejected.
  if (__builtin_mul_overflow(whole, multiplier, &result)) return std::nullopt;
  const decimal fraction_only{false, {}, d->fraction};
  // The fraction is scaled by itself and cut towards zero. "1.5k" gives 1 * 1024 plus 0.5 * 1024 =
  // 1536, while "0.5" without a unit gives 0 bytes.
  const auto part = static_cast<int64_t>(decimal_value(fraction_only) * static_cast<double>(multiplier));
  if (__builtin_add_overflow(result, part, &result)) return std::nullopt;
  return result;
}

/// Durations in seconds: a decimal (negative allowed) with an optional
/// s, m, h, d or w multiplier.
std::optional<double> parse_time(std::string_view value) {
  value = c_trim_right(value);
  if (value.empty()) return std::nullopt;
  static constexpr char units[] = "smhdw";
  static constexpr double factors[] = {1, 60, 3600, 86400, 604800};
  // Here "m" means minutes, whereas `parse_bytes` reads it as a factor of 1048576. "1.5m" gives 90
  // and "2h" gives 7200; without a unit the number is taken as seconds.
  const double multiplier = split_unit(value, units, factors);
  const auto d = parse_decimal(value);
  if (!d) return std::nullopt;
  // The sign is kept, so a negative duration is stored as given by `cmd_time` and
  // `cmd_spec_timeout`; neither adds a range check.
  return decimal_value(*d) * multiplier;
}

/// Looks `value` up among `names` ignoring case; the index is the stored code.
template <size_t N>
std::optional<int> parse_keyword(std::string_view value, const char *const (&names)[N]) {
  // Since the position is what gets stored, the order of a caller's `names` array defines the
  // meaning of the field. Adding a word anywhere but at the end renumbers the ones behind it.
  for (size_t i = 0; i < N; ++i)
    if (c_strcaseeq(value, names[i])) return static_cast<int>(i);
  return std::nullopt;
}

// `format` needs exactly three `%s`, in this order: program name, label, quoted value. The text
// goes straight to standard error and not through the log.
void report(const char *format, const char *label, std::string_view value) {
  std::fprintf(stderr, format, exec_name.c_str(), label, quoted(value));
}

// Returns false like its two siblings below, so that a handler can report and fail in a single
// return statement.
bool report_boolean(const char *label, std::string_view value) {
  report(_("%s: %s: Invalid boolean %s; use `on' or `off'.\n"), label, value);
  return false;
}

bool report_value(const char *label, std::string_view value) {
  report(_("%s: %s: Invalid value %s.\n"), label, value);
  return false;
}

bool report_time(const char *label, std::string_view value) {
  report(_("%s: %s: Invalid time period %s\n"), label, value);
  return false;
}

// All trailing slashes go, but the last remaining character is kept: "a//" becomes "a", and "///"
// becomes "/" so that the root directory does not turn into an empty name.
std::string directory_without_slashes(std::string_view value) {
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

/// Appends the comma-separated items of `value`; an empty value clears the list.
void append_items(std::vector<std::string> &list, std::string_view value, bool directories) {
  // This is the way to drop a list that an earlier startup file or option built up; any other
  // value only adds to it.
  if (value.empty()) {
    list.clear();
    return;
  }
  for (std::string &item : sepstring(std::string(value).c_str())) {
    // Takes off one slash at most, unlike `directory_without_slashes`, and leaves a lone "/"
    // alone, which would otherwise become an empty item.
    if (directories && item.size() > 1 && item.back() == '/') item.pop_back();
    list.push_back(std::move(item));
  }
}

/// A header line: a name without white space, a colon, no line feed anywhere.
bool check_user_specified_header(std::string_view text) {
  const size_t colon = text.find(':');
  // A colon at position 0 means an empty name, which is refused just like a text with no colon.
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (std::any_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), c_isspace)) return false;
  // A line feed anywhere would let one setting produce more than one header line.
  return text.find('\n') == std::string_view::npos;
}

// --- The handlers with a place.

bool cmd_boolean(const char *label, std::string_view value, options &record, const command_place &place) {
  // The pattern of the plain handlers: parse first, report and return false on failure, and assign
  // only a good value, so that a bad one leaves the field as it was.
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  field<bool>(record, place) = *b;
  return true;
}

// Accepts 0 up to the largest int. `field<int>` limits this handler to int members; the 64-bit
// ones go through `cmd_bytes`.
bool cmd_number(const char *label, std::string_view value, options &record, const command_place &place) {
  const auto n = parse_number(value);
  if (!n) {
    report(_("%s: %s: Invalid number %s.\n"), label, value);
    return false;
  }
  field<int>(record, place) = *n;
  return true;
}

// Stores "inf" as 0, the same value an explicit "0" gives, so the two cannot be told apart later.
// The table uses it for `tries`, its alias `numtries`, and `reclevel`.
bool cmd_number_inf(const char *label, std::string_view value, options &record, const command_place &place) {
  if (c_strcaseeq(value, "inf")) {
    field<int>(record, place) = 0;
    return true;
  }
  return cmd_number(label, value, record, place);
}

// An empty value is stored as a present but empty string. It does not return the setting to
// absent, so code testing `has_value` sees it as set.
bool cmd_string(const char *, std::string_view value, options &record, const command_place &place) {
  field<std::optional<std::string>>(record, place) = std::string(value);
  return true;
}

// Converts before storing, so "post" and "POST" end up as the same text.
bool cmd_string_uppercase(const char *, std::string_view value, options &record, const command_place &place) {
  std::string upper(value);
  std::transform(upper.begin(), upper.end(), upper.begin(), c_toupper);
  field<std::optional<std::string>>(record, place) = std::move(upper);
  return true;
}

// Stores exactly what `cmd_string` stores, but has to stay a function of its own:
// `set_value_tilde` compares the handler address with this one to decide whether a leading "~/" is
// expanded.
bool cmd_file(const char *label, std::string_view value, options &record, const command_place &place) {
  return cmd_string(label, value, record, place);
}

// Also recognised by its address in `set_value_tilde`, which repeats the slash removal on the
// expanded path.
bool cmd_directory(const char *, std::string_view value, options &record, const command_place &place) {
  field<std::optional<std::string>>(record, place) = directory_without_slashes(value);
  return true;
}

// Repeated commands accumulate: "accept = a,b" followed by "accept = c" leaves three items.
bool cmd_vector(const char *, std::string_view value, options &record, const command_place &place) {
  append_items(field<std::vector<std::string>>(record, place), value, false);
  return true;
}

// As `cmd_vector`, but each item loses one trailing slash, so "/pub/" and "/pub" are stored alike.
bool cmd_directory_vector(const char *, std::string_view value, options &record, const command_place &place) {
  append_items(field<std::vector<std::string>>(record, place), value, true);
  return true;
}

// The field has to be an `int64_t` member. "inf" arrives here as 0 from `parse_bytes`, so it
// cannot be distinguished from a plain zero.
bool cmd_bytes(const char *label, std::string_view value, options &record, const command_place &place) {
  const auto n = parse_bytes(value);
  if (!n) {
    report(_("%s: %s: Invalid byte value %s\n"), label, value);
    return false;
  }
  field<int64_t>(record, place) = *n;
  return true;
}

// Behaves the same as `cmd_bytes`; `quota` is the command that uses it.
bool cmd_bytes_sum(const char *label, std::string_view value, options &record, const command_place &place) {
  return cmd_bytes(label, value, record, place);
}

bool cmd_time(const char *label, std::string_view value, options &record, const command_place &place) {
  const auto t = parse_time(value);
  if (!t) return report_time(label, value);
  field<double>(record, place) = *t;
  return true;
}

// "der" and "asn1" are two words for one code: both are stored as 1, and "pem" as 0. The positions
// 1 and 2 from `parse_keyword` are therefore folded here.
bool cmd_cert_type(const char *label, std::string_view value, options &record, const command_place &place) {
  static constexpr const char *names[] = {"pem", "der", "asn1"};
  const auto code = parse_keyword(value, names);
  if (!code) return report_value(label, value);
  field<int>(record, place) = *code == 0 ? 0 : 1;
  return true;
}

// --- The special commands, which write one or several fields themselves.

bool cmd_spec_dirstruct(const char *label, std::string_view value, options &record, const command_place &) {
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  // Two fields are needed because a false `dirstruct` may just mean that nobody asked for it.
  // `dirstruct_off` records an explicit "off", which `cmd_spec_recursive` and `cmd_spec_mirror`
  // respect, so "off" wins whether it comes before or after them. A later "on" clears it.
  record.dirstruct = *b;
  record.dirstruct_off = !*b;
  return true;
}

/// A header line as messages may show it: the values of credential headers
/// are replaced by the mask.
std::string shown_header(std::string_view header) {
  // Without a colon `find` gives `npos` and the whole text is taken as the name. That matters
  // because rejected lines, which may lack the colon, are shown through this function too.
  const std::string_view name = c_trim(header.substr(0, header.find(':')));
  if (credential_header_p(name)) return std::string(name) + ": " + PASSWORD_MASK;
  return std::string(header);
}

// Each accepted line is added to the list, and an empty value empties it. Names are not compared
// here, so two lines with the same name are both kept.
bool cmd_spec_header(const char *label, std::string_view value, options &record, const command_place &) {
  if (value.empty()) {
    record.header.clear();
    return true;
  }
  if (!check_user_specified_header(value)) {
    // The rejected line goes through `shown_header`, because a malformed credential header can
    // still hold the secret.
    report(_("%s: %s: Invalid header %s.\n"), label, shown_header(value));
    return false;
  }
  record.header.emplace_back(value);
  return true;
}

bool cmd_spec_warcheader(const char *label, std::string_view value, options &record, const command_place &) {
  if (value.empty()) {
    record.warcheader.clear();
    return true;
  }
  // The same form check as for request headers, but the lines go to a separate list with its own
  // clearing by an empty value.
  if (!check_user_specified_header(value)) {
    report(_("%s: %s: Invalid WARC header %s.\n"), label, value);
    return false;
  }
  record.warcheader.emplace_back(value);
  return true;
}

bool cmd_spec_htmlify(const char *label, std::string_view value, options &record, const command_place &) {
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  record.htmlify = *b;
  // Switching off also clears `removelisting`. Switching on does not restore it, so "off" followed
  // by "on" leaves it false.
  if (!*b) record.removelisting = false;
  return true;
}

bool cmd_spec_mirror(const char *label, std::string_view value, options &record, const command_place &) {
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  // Only "on" has an effect. "off" is accepted but undoes nothing, since the fields below may have
  // been set by other commands.
  if (*b) {
    record.recursive = true;
    if (!record.dirstruct_off) record.dirstruct = true;
    record.timestamping = true;
    // A value the `reclevel` command cannot produce, as `parse_number` refuses negatives. A
    // `reclevel` command given after `mirror` replaces it, and one given before is overwritten
    // here.
    record.reclevel = -1;
    record.removelisting = false;
  }
  return true;
}

bool cmd_spec_preferfamily(const char *label, std::string_view value, options &record, const command_place &) {
  static constexpr const char *names[] = {"IPv4", "IPv6", "none"};
  const auto code = parse_keyword(value, names);
  // The field is written even for an unknown word, falling back to 2, the code of "none". The
  // failure is still reported, but unlike most handlers this one does not keep the earlier value.
  record.preferfamily = code.value_or(2);
  return code ? true : report_value(label, value);
}

bool cmd_spec_progress(const char *label, std::string_view value, options &record, const command_place &) {
  // The progress module decides which names it knows, so a new progress type needs no change here.
  // The whole value is stored, not just a checked part of it.
  if (!valid_progress_implementation_p(value)) {
    report(_("%s: %s: Invalid progress type %s.\n"), label, value);
    return false;
  }
  record.progress = std::string(value);
  return true;
}

bool cmd_spec_recursive(const char *label, std::string_view value, options &record, const command_place &) {
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  record.recursive = *b;
  // Recursion brings the directory structure with it unless that was switched off explicitly.
  // Turning recursion off again leaves `dirstruct` as it is.
  if (*b && !record.dirstruct_off) record.dirstruct = true;
  return true;
}

bool cmd_spec_regextype(const char *label, std::string_view value, options &record, const command_place &) {
  static constexpr const char *names[] = {"pcre", "posix"};
  const auto code = parse_keyword(value, names);
  // An unknown word stores 1, the code of "posix", and still returns failure.
  record.regextype = code.value_or(1);
  return code ? true : report_value(label, value);
}

bool cmd_spec_reportspeed(const char *label, std::string_view value, options &record, const command_place &) {
  // "bits" is the one accepted word. Any other value sets the field to false before the failure is
  // reported, so an earlier "bits" does not survive it.
  record.reportspeed = c_strcaseeq(value, "bits");
  return record.reportspeed ? true : report_value(label, value);
}

bool cmd_spec_restrictfilenames(const char *label, std::string_view value, options &record,
                                const command_place &) {
  // Work is done on copies, so a bad word late in the list leaves the record untouched. They start
  // from the current settings, so several commands add up: "windows" followed by "lowercase" keeps
  // both.
  int os = record.restrict_os, letter_case = record.restrict_case;
  bool control = record.restrict_control, nonascii = record.restrict_nonascii;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    // For the last word `comma` is `npos`, and passing it on as the length takes the rest of the
    // value.
    const std::string_view word = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Words are compared with their case, unlike keywords elsewhere. Within a group the later word
    // wins, so "unix,windows" ends with `os` at 1. No word turns `control` back on or `nonascii`
    // off.
    if (word == "unix") os = 0;
    else if (word == "windows") os = 1;
    else if (word == "lowercase") letter_case = 1;
    else if (word == "uppercase") letter_case = 2;
    else if (word == "nocontrol") control = false;
    else if (word == "ascii") nonascii = true;
    else {
      // The message shows everything from the bad word onwards. An empty value or a trailing comma
      // yields an empty word and ends here as well.
      report(_("%s: %s: Invalid restriction %s,\n"
               "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
             label, value.substr(start));
      return false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  record.restrict_os = os;
  record.restrict_case = letter_case;
  record.restrict_control = control;
  record.restrict_nonascii = nonascii;
  return true;
}

bool cmd_spec_secureprotocol(const char *label, std::string_view value, options &record, const command_place &) {
  // The positions are the stored codes, from 0 for "auto" to 6 for "pfs", so this order has to
  // match the code that reads `secureprotocol`.
  static constexpr const char *names[] = {"auto", "sslv2", "sslv3", "tlsv1", "tlsv1_1", "tlsv1_2", "pfs"};
  const auto code = parse_keyword(value, names);
  if (!code) return report_value(label, value);
  record.secureprotocol = *code;
  return true;
}

bool cmd_spec_timeout(const char *label, std::string_view value, options &record, const command_place &) {
  const auto t = parse_time(value);
  if (!t) return report_time(label, value);
  // One value for three fields, so order matters: "timeout" after "readtimeout" overwrites it,
  // whereas before it acts as a default for the other two.
  record.readtimeout = record.connecttimeout = record.dnstimeout = *t;
  return true;
}

bool cmd_spec_useragent(const char *label, std::string_view value, options &record, const command_place &) {
  // The value is meant for a header line, and a line feed in it would begin another one.
  if (value.find('\n') != std::string_view::npos) return report_value(label, value);
  record.useragent = std::string(value);
  return true;
}

bool cmd_spec_verbose(const char *label, std::string_view value, options &record, const command_place &) {
  const auto b = parse_boolean(value);
  if (!b) return report_boolean(label, value);
  // `verbose` is an int and not a bool, so this cannot go through `cmd_boolean`: `field<bool>`
  // would not match the member type.
  record.verbose = *b ? 1 : 0;
  return true;
}

/// Sorted by name: command_by_name bisects it.
constexpr std::array<command_row, 151> commands = {{
    {"accept", cmd_vector, &options::accept},
    {"acceptregex", cmd_string, &options::acceptregex},
    {"addhostdir", cmd_boolean, &options::addhostdir},
    {"adjustextension", cmd_boolean, &options::adjustextension},
    {"alwaysrest", cmd_boolean, &options::continue_},
    {"askpassword", cmd_boolean, &options::askpassword},
    {"authnochallenge", cmd_boolean, &options::authnochallenge},
    {"background", cmd_boolean, &options::background},
    {"backupconverted", cmd_boolean, &options::backupconverted},
    {"backups", cmd_number, &options::backups},
    {"base", cmd_string, &options::base},
    {"bindaddress", cmd_string, &options::bindaddress},
    {"bodydata", cmd_string, &options::bodydata},
    {"bodyfile", cmd_string, &options::bodyfile},
    {"cacertificate", cmd_file, &options::cacertificate},
    {"cache", cmd_boolean, &options::cache},
    {"cadirectory", cmd_directory, &options::cadirectory},
    {"certificate", cmd_file, &options::certificate},
    {"certificatetype", cmd_cert_type, &options::certificatetype},
    {"checkcertificate", cmd_boolean, &options::checkcertificate},
    {"chooseconfig", cmd_file, &options::chooseconfig},
    {"connecttimeout", cmd_time, &options::connecttimeout},
    {"contentdisposition", cmd_boolean, &options::contentdisposition},
    {"contentonerror", cmd_boolean, &options::contentonerror},
    {"continue", cmd_boolean, &options::continue_},
    {"convertlinks", cmd_boolean, &options::convertlinks},
    {"cookies", cmd_boolean, &options::cookies},
    {"cutdirs", cmd_number, &options::cutdirs},
    {"debug", cmd_boolean, &options::debug},
    {"defaultpage", cmd_string, &options::defaultpage},
    {"deleteafter", cmd_boolean, &options::deleteafter},
    {"dirprefix", cmd_directory, &options::dirprefix},
    {"dirstruct", cmd_spec_dirstruct, {}},
    {"dnscache", cmd_boolean, &options::dnscache},
    {"dnstimeout", cmd_time, &options::dnstimeout},
    {"domains", cmd_vector, &options::domains},
    {"dotbytes", cmd_bytes, &options::dotbytes},
    {"dotsinline", cmd_number, &options::dotsinline},
    {"dotspacing", cmd_number, &options::dotspacing},
    {"dotstyle", cmd_string, &options::dotstyle},
    {"egdfile", cmd_file, &options::egdfile},
    {"excludedirectories", cmd_directory_vector, &options::excludedirectories},
    {"excludedomains", cmd_vector, &options::excludedomains},
    {"followftp", cmd_boolean, &options::followftp},
    {"followtags", cmd_vector, &options::followtags},
    {"forcehtml", cmd_boolean, &options::forcehtml},
    {"ftpanonymouspassword", cmd_string, &options::ftpanonymouspassword},
    {"ftppasswd", cmd_string, &options::ftppassword},
    {"ftppassword", cmd_string, &options::ftppassword},
    {"ftpproxy", cmd_string, &options::ftpproxy},
    {"ftpuser", cmd_string, &options::ftpuser},
    {"glob", cmd_boolean, &options::glob},
    {"header", cmd_spec_header, {}},
    {"htmlextension", cmd_boolean, &options::adjustextension},
    {"htmlify", cmd_spec_htmlify, {}},
    {"httpkeepalive", cmd_boolean, &options::httpkeepalive},
    {"httppasswd", cmd_string, &options::httppassword},
    {"httppassword", cmd_string, &options::httppassword},
    {"httpproxy", cmd_string, &options::httpproxy},
    {"httpsonly", cmd_boolean, &options::httpsonly},
    {"httpsproxy", cmd_string, &options::httpsproxy},
    {"httpuser", cmd_string, &options::httpuser},
    {"ignorecase", cmd_boolean, &options::ignorecase},
    {"ignorelength", cmd_boolean, &options::ignorelength},
    {"ignoretags", cmd_vector, &options::ignoretags},
    {"includedirectories", cmd_directory_vector, &options::includedirectories},
    {"inet4only", cmd_boolean, &options::inet4only},
    {"inet6only", cmd_boolean, &options::inet6only},
    {"input", cmd_file, &options::input},
    {"iri", cmd_boolean, &options::iri},
    {"keepsessioncookies", cmd_boolean, &options::keepsessioncookies},
    {"limitrate", cmd_bytes, &options::limitrate},
    {"loadcookies", cmd_file, &options::loadcookies},
    {"localencoding", cmd_string, &options::localencoding},
    {"logfile", cmd_file, &options::logfile},
    {"login", cmd_string, &options::ftpuser},
    {"maxredirect", cmd_number, &options::maxredirect},
    {"method", cmd_string_uppercase, &options::method},
    {"mirror", cmd_spec_mirror, {}},
    {"netrc", cmd_boolean, &options::netrc},
    {"noclobber", cmd_boolean, &options::noclobber},
    {"noconfig", cmd_boolean, &options::noconfig},
    {"noparent", cmd_boolean, &options::noparent},
    {"noproxy", cmd_vector, &options::noproxy},
    {"numtries", cmd_number_inf, &options::tries},
    {"outputdocument", cmd_file, &options::outputdocument},
    {"pagerequisites", cmd_boolean, &options::pagerequisites},
    {"passiveftp", cmd_boolean, &options::passiveftp},
    {"passwd", cmd_string, &options::ftppassword},
    {"password", cmd_string, &options::password},
    {"postdata", cmd_string, &options::postdata},
    {"postfile", cmd_file, &options::postfile},
    {"preferfamily", cmd_spec_preferfamily, {}},
    {"preservepermissions", cmd_boolean, &options::preservepermissions},
    {"privatekey", cmd_file, &options::privatekey},
    {"privatekeytype", cmd_cert_type, &options::privatekeytype},
    {"progress", cmd_spec_progress, {}},
    {"protocoldirectories", cmd_boolean, &options::protocoldirectories},
    {"proxypasswd", cmd_string, &options::proxypassword},
    {"proxypassword", cmd_string, &options::proxypassword},
    {"proxyuser", cmd_string, &options::proxyuser},
    {"quiet", cmd_boolean, &options::quiet},
    {"quota", cmd_bytes_sum, &options::quota},
    {"randomfile", cmd_file, &options::randomfile},
    {"randomwait", cmd_boolean, &options::randomwait},
    {"readtimeout", cmd_time, &options::readtimeout},
    {"reclevel", cmd_number_inf, &options::reclevel},
    {"recursive", cmd_spec_recursive, {}},
    {"referer", cmd_string, &options::referer},
    {"regextype", cmd_spec_regextype, {}},
    {"reject", cmd_vector, &options::reject},
    {"rejectregex", cmd_string, &options::rejectregex},
    {"relativeonly", cmd_boolean, &options::relativeonly},
    {"remoteencoding", cmd_string, &options::remoteencoding},
    {"removelisting", cmd_boolean, &options::removelisting},
    {"reportspeed", cmd_spec_reportspeed, {}},
    {"restrictfilenames", cmd_spec_restrictfilenames, {}},
    {"retrsymlinks", cmd_boolean, &options::retrsymlinks},
    {"retryconnrefused", cmd_boolean, &options::retryconnrefused},
    {"robots", cmd_boolean, &options::robots},
    {"savecookies", cmd_file, &options::savecookies},
    {"saveheaders", cmd_boolean, &options::saveheaders},
    {"secureprotocol", cmd_spec_secureprotocol, {}},
    {"serverresponse", cmd_boolean, &options::serverresponse},
    {"showalldnsentries", cmd_boolean, &options::showalldnsentries},
    {"showprogress", cmd_boolean, &options::showprogress},
    {"spanhosts", cmd_boolean, &options::spanhosts},
    {"spider", cmd_boolean, &options::spider},
    {"startpos", cmd_bytes, &options::startpos},
    {"strictcomments", cmd_boolean, &options::strictcomments},
    {"timeout", cmd_spec_timeout, {}},
    {"timestamping", cmd_boolean, &options::timestamping},
    {"tries", cmd_number_inf, &options::tries},
    {"trustservernames", cmd_boolean, &options::trustservernames},
    {"unlink", cmd_boolean, &options::unlink},
    {"useproxy", cmd_boolean, &options::useproxy},
    {"user", cmd_string, &options::user},
    {"useragent", cmd_spec_useragent, {}},
    {"useservertimestamps", cmd_boolean, &options::useservertimestamps},
    {"verbose", cmd_spec_verbose, {}},
    {"wait", cmd_time, &options::wait},
    {"waitretry", cmd_time, &options::waitretry},
    {"warccdx", cmd_boolean, &options::warccdx},
    {"warccdxdedup", cmd_file, &options::warccdxdedup},
    {"warccompression", cmd_boolean, &options::warccompression},
    {"warcdigests", cmd_boolean, &options::warcdigests},
    {"warcfile", cmd_file, &options::warcfile},
    {"warcheader", cmd_spec_warcheader, {}},
    {"warckeeplog", cmd_boolean, &options::warckeeplog},
    {"warcmaxsize", cmd_bytes, &options::warcmaxsize},
    {"warctempdir", cmd_directory, &options::warctempdir},
}};

// Compares every neighbouring pair the way `find_command` compares names. The test is strict, so a
// duplicate name is refused along with a misplaced one.
constexpr bool commands_sorted() {
  for (size_t i = 1; i < commands.size(); ++i)
    if (c_strcasecmp(commands[i - 1].name, commands[i].name) >= 0) return false;
  return true;
}
// Without this check a row in the wrong place would build and then simply not be found for some
// names.
static_assert(commands_sorted(), "the command table must be sorted for bisection");

// Bisects the half-open range from `lo` to `hi`. For 151 rows it starts at index 75 and needs at
// most eight comparisons. It is constexpr so that `option_targets_valid` can resolve the option
// table while compiling.
constexpr int find_command(std::string_view name) {
  size_t lo = 0, hi = commands.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int cmp = c_strcasecmp(name, commands[mid].name);
    if (cmp == 0) return static_cast<int>(mid);
    // `mid` itself has been compared already and is left out of both halves, so the range shrinks
    // at every step and the loop ends, also for a name that is not in the table.
    if (cmp < 0) hi = mid;
    else lo = mid + 1;
  }
  return -1;
}

/// The name as looked up: "-" and "_" are ignored ("dir_prefix", "dir-prefix").
std::string command_key(std::string_view name) {
  // Upper and lower case are left alone because `find_command` ignores them. "Dir-Prefix" becomes
  // "DirPrefix", which finds "dirprefix".
  std::string key;
  std::copy_if(name.begin(), name.end(), std::back_inserter(key), [](char c) { return c != '-' && c != '_'; });
  return key;
}

// The masking goes by command name, not by field, so each alias needs its own entry even where it
// shares a field, as "passwd" and "ftppassword" do. A new password command missing from this list
// would have its value written to the debug output.
constexpr const char *password_commands[] = {
    "ftpanonymouspassword", "ftppasswd", "ftppassword", "httppasswd", "httppassword",
    "passwd",               "password",  "proxypasswd", "proxypassword"};
// The value of these may carry a user and password inside the URL, so it is shown through
// `url_masked_text` and the host stays readable.
constexpr const char *proxy_url_commands[] = {"ftpproxy", "httpproxy", "httpsproxy"};
// Settings that may hold a URL among other texts.
constexpr const char *other_url_commands[] = {"base", "input", "referer"};

// An exact comparison is enough, since the callers pass names from the command table and not typed
// text.
template <size_t N>
bool named_in(const char *name, const char *const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](const char *n) { return std::strcmp(n, name) == 0; });
}

/// The value as the debug line may show it: secrets replaced by the mask.
std::string displayed_value(int comind, std::string_view value) {
  // The table name decides, not the typed label, so "http-password" and "httppassword" are treated
  // alike.
  const char *name = commands[comind].name;
  if (named_in(name, password_commands)) return PASSWORD_MASK;
  if (named_in(name, proxy_url_commands)) return url_masked_text(value);
  // These settings may hold plain text or a file name. Without an "@" there can be no user part in
  // a URL, and the value is shown as it is.
  if (named_in(name, other_url_commands) && value.find('@') != std::string_view::npos)
    return url_masked_text(value);
  // Header lines are recognised by their handler; only the value of a credential header is hidden.
  if (commands[comind].handler == cmd_spec_header) return shown_header(value);
  return std::string(value);
}

// Every change made by command goes through here: show it for debugging, run the handler, publish
// the result. `label` is what messages call the setting, either the name as typed or the option
// with its dashes.
bool set_value(int comind, const char *label, std::string_view value, options &record) {
  assert(0 <= comind && static_cast<size_t>(comind) < commands.size());
  // The masked text is built only when it will be printed. The level is read before the handler
  // runs, so the command that switches debugging on does not itself appear.
  if (log_levels().debug)
    debug_logprintf("Setting %s (%s) to %s\n", label, commands[comind].name,
                    escnonprint(displayed_value(comind, value).c_str()));
  const command_row &row = commands[comind];
  const bool ok = row.handler(label, value, record, row.place);
  // Done even when the handler failed, because some of them, such as `cmd_spec_preferfamily`,
  // write a fallback value first. A record other than `opt` is filled without touching the other
  // modules.
  if (&record == &opt) publish_settings();
  return ok;
}

/// "~/rest" as the home directory joined with "rest"; nothing for other values
/// or without a home directory.
std::optional<std::string> expand_tilde(std::string_view value) {
  // Only "~/" at the very start counts. A lone "~", "~name/file" and a tilde later in the value
  // stay as they are.
  if (value.size() < 2 || value[0] != '~' || value[1] != '/') return std::nullopt;
  // This is a copy, so taking the slashes off it below does not alter the remembered home
  // directory. A home of "/" becomes empty and "~/x" then gives "/x", not "//x".
  auto home = home_dir();
  if (!home) return std::nullopt;
  while (!home->empty() && home->back() == '/') home->pop_back();
  // Drops the tilde; the loop then drops every slash behind it, so "~//x" and "~/x" give the same
  // path.
  value.remove_prefix(1);
  while (!value.empty() && value.front() == '/') value.remove_prefix(1);
  return *home + "/" + std::string(value);
}

// Used for startup file lines, where no shell has expanded the value. `run_command` and
// `setoptval` call `set_value` instead and leave "~/" untouched.
bool set_value_tilde(int comind, const char *label, std::string_view value, options &record) {
  // The handler stores the raw value first and the expanded path replaces it afterwards. A value
  // the handler refuses is therefore never expanded.
  if (!set_value(comind, label, value, record)) return false;
  const command_row &row = commands[comind];
  // Only these two handlers mark a value as a path. Both store an optional string, which is what
  // makes the `field` access below valid; a further path handler has to keep to that type.
  const bool is_file = row.handler == cmd_file, is_directory = row.handler == cmd_directory;
  if (is_file || is_directory) {
    if (auto expanded = expand_tilde(value))
      field<std::optional<std::string>>(record, row.place) =
          is_directory ? directory_without_slashes(*expanded) : std::move(*expanded);
  }
  return true;
}

/// A rejected `--execute` text as its message may show it: when it names a
/// password command, the rest of the text is replaced by the mask.
std::string shown_execute_text(std::string_view text, const parsed_line &line) {
  // `parse_line` fills in the name even on a syntax error, so "password abc" without "=" is still
  // recognised and its text hidden. An unknown name gives -1, which `password_command_p` answers
  // with false.
  if (!password_command_p(find_command(command_key(line.name)))) return std::string(text);
  return line.name + " " + PASSWORD_MASK;
}

// For names written in the program itself. A miss is a programming error and not bad input, hence
// an assertion and no message.
int command_index(const char *com) {
  const int comind = find_command(com);
  assert(comind >= 0);
  return comind;
}

// Owns the buffer that `getline` allocates and enlarges with `malloc`, so it has to be released
// with `free`. One buffer serves all lines of a file.
struct line_buffer {
  // Null together with a size of 0 tells `getline` to allocate the first buffer itself.
  char *data = nullptr;
  size_t size = 0;
  ~line_buffer() { std::free(data); }
};

/// True when `a` and `b` name one file (same path, or same device and inode).
bool same_file_p(const std::string &a, const std::string &b) {
  // Equal paths count as one file without looking at the disk, even if nothing exists there.
  if (a == b) return true;
  struct stat sa, sb;
  // If either file cannot be examined the two count as different. Comparing device and inode
  // recognises links and differently written paths.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

/// Runs the system startup file `file`; a failure ends the program.
void run_system_trovrc(const std::string &file, const char *failure_message) {
  // `run_trovrc` also returns true for a file it cannot open, so the exit here follows only from
  // lines that were wrong.
  if (!run_trovrc(file.c_str())) {
    std::fprintf(stderr, failure_message, escnonprint(file.c_str()));
    std::exit(2);
  }
}

// ---------------------------------------------------------------------------
// The option table (sorted by name, as getopt_long sees it).

constexpr std::array<option_row, OPTION_ROW_COUNT> make_option_data() {
  // Each row holds the long name, the short letter or 0, the kind, the command it feeds, and the
  // argument rule. A rule of -1 leaves the choice to the kind; otherwise it is the `getopt_long`
  // code, 0 for none, 1 for required and 2 for optional. Two rows may share a letter, as with 'E';
  // the later one is then used, and both feed the same command.
  return {{
      {"accept", 'A', OPTION_KIND_VALUE, "accept", -1},
      {"accept-regex", 0, OPTION_KIND_VALUE, "acceptregex", -1},
      {"adjust-extension", 'E', OPTION_KIND_BOOLEAN, "adjustextension", -1},
      {"append-output", 'a', OPTION_KIND_APPEND_OUTPUT, "logfile", 1},
      {"ask-password", 0, OPTION_KIND_BOOLEAN, "askpassword", -1},
      {"auth-no-challenge", 0, OPTION_KIND_BOOLEAN, "authnochallenge", -1},
      {"background", 'b', OPTION_KIND_BOOLEAN, "background", -1},
      {"backup-converted", 'K', OPTION_KIND_BOOLEAN, "backupconverted", -1},
      {"backups", 0, OPTION_KIND_BOOLEAN, "backups", -1},
      {"base", 'B', OPTION_KIND_VALUE, "base", -1},
      {"bind-address", 0, OPTION_KIND_VALUE, "bindaddress", -1},
      {"body-data", 0, OPTION_KIND_VALUE, "bodydata", -1},
      {"body-file", 0, OPTION_KIND_VALUE, "bodyfile", -1},
      {"ca-certificate", 0, OPTION_KIND_VALUE, "cacertificate", -1},
      {"ca-directory", 0, OPTION_KIND_VALUE, "cadirectory", -1},
      {"cache", 0, OPTION_KIND_BOOLEAN, "cache", -1},
      {"certificate", 0, OPTION_KIND_VALUE, "certificate", -1},
      {"certificate-type", 0, OPTION_KIND_VALUE, "certificatetype", -1},
      {"check-certificate", 0, OPTION_KIND_BOOLEAN, "checkcertificate", -1},
      {"clobber", 0, OPTION_KIND_CLOBBER, "noclobber", 2},
      {"config", 0, OPTION_KIND_VALUE, "chooseconfig", -1},
      {"connect-timeout", 0, OPTION_KIND_VALUE, "connecttimeout", -1},
      {"content-disposition", 0, OPTION_KIND_BOOLEAN, "contentdisposition", -1},
      {"content-on-error", 0, OPTION_KIND_BOOLEAN, "contentonerror", -1},
      {"continue", 'c', OPTION_KIND_BOOLEAN, "continue", -1},
      {"convert-links", 'k', OPTION_KIND_BOOLEAN, "convertlinks", -1},
      {"cookies", 0, OPTION_KIND_BOOLEAN, "cookies", -1},
      {"cut-dirs", 0, OPTION_KIND_VALUE, "cutdirs", -1},
      {"debug", 'd', OPTION_KIND_BOOLEAN, "debug", -1},
      {"default-page", 0, OPTION_KIND_VALUE, "defaultpage", -1},
      {"delete-after", 0, OPTION_KIND_BOOLEAN, "deleteafter", -1},
      {"directories", 0, OPTION_KIND_BOOLEAN, "dirstruct", -1},
      {"directory-prefix", 'P', OPTION_KIND_VALUE, "dirprefix", -1},
      {"dns-cache", 0, OPTION_KIND_BOOLEAN, "dnscache", -1},
      {"dns-timeout", 0, OPTION_KIND_VALUE, "dnstimeout", -1},
      {"domains", 'D', OPTION_KIND_VALUE, "domains", -1},
      {"dont-remove-listing", 0, OPTION_KIND_DONT_REMOVE_LISTING, "removelisting", 0},
      {"dot-style", 0, OPTION_KIND_VALUE, "dotstyle", -1},
      {"egd-file", 0, OPTION_KIND_VALUE, "egdfile", -1},
      {"exclude-directories", 'X', OPTION_KIND_VALUE, "excludedirectories", -1},
      {"exclude-domains", 0, OPTION_KIND_VALUE, "excludedomains", -1},
      {"execute", 'e', OPTION_KIND_EXECUTE, "execute", 1},
      {"follow-ftp", 0, OPTION_KIND_BOOLEAN, "followftp", -1},
      {"follow-tags", 0, OPTION_KIND_VALUE, "followtags", -1},
      {"force-directories", 'x', OPTION_KIND_BOOLEAN, "dirstruct", -1},
      {"force-html", 'F', OPTION_KIND_BOOLEAN, "forcehtml", -1},
      {"ftp-password", 0, OPTION_KIND_VALUE, "ftppassword", -1},
      {"ftp-user", 0, OPTION_KIND_VALUE, "ftpuser", -1},
      {"glob", 0, OPTION_KIND_BOOLEAN, "glob", -1},
      {"header", 0, OPTION_KIND_VALUE, "header", -1},
      {"help", 'h', OPTION_KIND_FUNCALL, "help", 0},
      {"host-directories", 0, OPTION_KIND_BOOLEAN, "addhostdir", -1},
      {"html-extension", 'E', OPTION_KIND_BOOLEAN, "adjustextension", -1},
      {"htmlify", 0, OPTION_KIND_BOOLEAN, "htmlify", -1},
      {"http-keep-alive", 0, OPTION_KIND_BOOLEAN, "httpkeepalive", -1},
      {"http-passwd", 0, OPTION_KIND_VALUE, "httppassword", -1},
      {"http-password", 0, OPTION_KIND_VALUE, "httppassword", -1},
      {"http-user", 0, OPTION_KIND_VALUE, "httpuser", -1},
      {"https-only", 0, OPTION_KIND_BOOLEAN, "httpsonly", -1},
      {"ignore-case", 0, OPTION_KIND_BOOLEAN, "ignorecase", -1},
      {"ignore-length", 0, OPTION_KIND_BOOLEAN, "ignorelength", -1},
      {"ignore-tags", 0, OPTION_KIND_VALUE, "ignoretags", -1},
      {"include-directories", 'I', OPTION_KIND_VALUE, "includedirectories", -1},
      {"inet4-only", '4', OPTION_KIND_BOOLEAN, "inet4only", -1},
      {"inet6-only", '6', OPTION_KIND_BOOLEAN, "inet6only", -1},
      {"input-file", 'i', OPTION_KIND_VALUE, "input", -1},
      {"iri", 0, OPTION_KIND_BOOLEAN, "iri", -1},
      {"keep-session-cookies", 0, OPTION_KIND_BOOLEAN, "keepsessioncookies", -1},
      {"level", 'l', OPTION_KIND_VALUE, "reclevel", -1},
      {"limit-rate", 0, OPTION_KIND_VALUE, "limitrate", -1},
      {"load-cookies", 0, OPTION_KIND_VALUE, "loadcookies", -1},
      {"local-encoding", 0, OPTION_KIND_VALUE, "localencoding", -1},
      {"max-redirect", 0, OPTION_KIND_VALUE, "maxredirect", -1},
      {"method", 0, OPTION_KIND_VALUE, "method", -1},
      {"mirror", 'm', OPTION_KIND_BOOLEAN, "mirror", -1},
      {"no", 'n', OPTION_KIND_NO, "no", 1},
      {"no-clobber", 0, OPTION_KIND_BOOLEAN, "noclobber", -1},
      {"no-config", 0, OPTION_KIND_BOOLEAN, "noconfig", -1},
      {"no-parent", 0, OPTION_KIND_BOOLEAN, "noparent", -1},
      {"output-document", 'O', OPTION_KIND_VALUE, "outputdocument", -1},
      {"output-file", 'o', OPTION_KIND_VALUE, "logfile", -1},
      {"page-requisites", 'p', OPTION_KIND_BOOLEAN, "pagerequisites", -1},
      {"parent", 0, OPTION_KIND_PARENT, "noparent", 2},
      {"passive-ftp", 0, OPTION_KIND_BOOLEAN, "passiveftp", -1},
      {"password", 0, OPTION_KIND_VALUE, "password", -1},
      {"post-data", 0, OPTION_KIND_VALUE, "postdata", -1},
      {"post-file", 0, OPTION_KIND_VALUE, "postfile", -1},
      {"prefer-family", 0, OPTION_KIND_VALUE, "preferfamily", -1},
      {"preserve-permissions", 0, OPTION_KIND_BOOLEAN, "preservepermissions", -1},
      {"private-key", 0, OPTION_KIND_VALUE, "privatekey", -1},
      {"private-key-type", 0, OPTION_KIND_VALUE, "privatekeytype", -1},
      {"progress", 0, OPTION_KIND_VALUE, "progress", -1},
      {"protocol-directories", 0, OPTION_KIND_BOOLEAN, "protocoldirectories", -1},
      {"proxy", 0, OPTION_KIND_BOOLEAN, "useproxy", -1},
      {"proxy-passwd", 0, OPTION_KIND_VALUE, "proxypassword", -1},
      {"proxy-password", 0, OPTION_KIND_VALUE, "proxypassword", -1},
      {"proxy-user", 0, OPTION_KIND_VALUE, "proxyuser", -1},
      {"proxy__compat", 'Y', OPTION_KIND_VALUE, "useproxy", -1},
      {"quiet", 'q', OPTION_KIND_BOOLEAN, "quiet", -1},
      {"quota", 'Q', OPTION_KIND_VALUE, "quota", -1},
      {"random-file", 0, OPTION_KIND_VALUE, "randomfile", -1},
      {"random-wait", 0, OPTION_KIND_BOOLEAN, "randomwait", -1},
      {"read-timeout", 0, OPTION_KIND_VALUE, "readtimeout", -1},
      {"recursive", 'r', OPTION_KIND_BOOLEAN, "recursive", -1},
      {"referer", 0, OPTION_KIND_VALUE, "referer", -1},
      {"regex-type", 0, OPTION_KIND_VALUE, "regextype", -1},
      {"reject", 'R', OPTION_KIND_VALUE, "reject", -1},
      {"reject-regex", 0, OPTION_KIND_VALUE, "rejectregex", -1},
      {"relative", 'L', OPTION_KIND_BOOLEAN, "relativeonly", -1},
      {"remote-encoding", 0, OPTION_KIND_VALUE, "remoteencoding", -1},
      {"remove-listing", 0, OPTION_KIND_BOOLEAN, "removelisting", -1},
      {"report-speed", 0, OPTION_KIND_BOOLEAN, "reportspeed", -1},
      {"restrict-file-names", 0, OPTION_KIND_BOOLEAN, "restrictfilenames", -1},
      {"retr-symlinks", 0, OPTION_KIND_BOOLEAN, "retrsymlinks", -1},
      {"retry-connrefused", 0, OPTION_KIND_BOOLEAN, "retryconnrefused", -1},
      {"save-cookies", 0, OPTION_KIND_VALUE, "savecookies", -1},
      {"save-headers", 0, OPTION_KIND_BOOLEAN, "saveheaders", -1},
      {"secure-protocol", 0, OPTION_KIND_VALUE, "secureprotocol", -1},
      {"server-response", 'S', OPTION_KIND_BOOLEAN, "serverresponse", -1},
      {"show-progress", 0, OPTION_KIND_BOOLEAN, "showprogress", -1},
      {"span-hosts", 'H', OPTION_KIND_BOOLEAN, "spanhosts", -1},
      {"spider", 0, OPTION_KIND_BOOLEAN, "spider", -1},
      {"start-pos", 0, OPTION_KIND_VALUE, "startpos", -1},
      {"strict-comments", 0, OPTION_KIND_BOOLEAN, "strictcomments", -1},
      {"timeout", 'T', OPTION_KIND_VALUE, "timeout", -1},
      {"timestamping", 'N', OPTION_KIND_BOOLEAN, "timestamping", -1},
      {"tries", 't', OPTION_KIND_VALUE, "tries", -1},
      {"trust-server-names", 0, OPTION_KIND_BOOLEAN, "trustservernames", -1},
      {"unlink", 0, OPTION_KIND_BOOLEAN, "unlink", -1},
      {"use-server-timestamps", 0, OPTION_KIND_BOOLEAN, "useservertimestamps", -1},
      {"user", 0, OPTION_KIND_VALUE, "user", -1},
      {"user-agent", 'U', OPTION_KIND_VALUE, "useragent", -1},
      {"verbose", 'v', OPTION_KIND_BOOLEAN, "verbose", -1},
      {"verbose", 0, OPTION_KIND_BOOLEAN, "verbose", -1},
      {"version", 'V', OPTION_KIND_FUNCALL, "version", 0},
      {"wait", 'w', OPTION_KIND_VALUE, "wait", -1},
      {"waitretry", 0, OPTION_KIND_VALUE, "waitretry", -1},
      {"warc-cdx", 0, OPTION_KIND_BOOLEAN, "warccdx", -1},
      {"warc-compression", 0, OPTION_KIND_BOOLEAN, "warccompression", -1},
      {"warc-dedup", 0, OPTION_KIND_VALUE, "warccdxdedup", -1},
      {"warc-digests", 0, OPTION_KIND_BOOLEAN, "warcdigests", -1},
      {"warc-file", 0, OPTION_KIND_VALUE, "warcfile", -1},
      {"warc-header", 0, OPTION_KIND_VALUE, "warcheader", -1},
      {"warc-keep-log", 0, OPTION_KIND_BOOLEAN, "warckeeplog", -1},
      {"warc-max-size", 0, OPTION_KIND_VALUE, "warcmaxsize", -1},
      {"warc-tempdir", 0, OPTION_KIND_VALUE, "warctempdir", -1},
  }};
}

constexpr bool option_targets_valid(const std::array<option_row, OPTION_ROW_COUNT> &rows) {
  for (const option_row &row : rows) {
    // The targets of these three kinds, such as "help" or "no", are not command names, so looking
    // them up would fail.
    const bool is_command = row.kind != OPTION_KIND_FUNCALL && row.kind != OPTION_KIND_EXECUTE &&
                            row.kind != OPTION_KIND_NO;
    if (is_command && find_command(row.target) < 0) return false;
    // For kinds other than value and boolean nothing else defines the argument, so a row of theirs
    // with -1 is an error in the table.
    if (row.kind != OPTION_KIND_VALUE && row.kind != OPTION_KIND_BOOLEAN && row.arg_rule == -1) return false;
  }
  return true;
}
// Guarantees that `command_index` finds the target of every such row, so a misspelt target stops
// the build and not the user's run.
static_assert(option_targets_valid(make_option_data()), "every option must feed a known command");

/// Clobber and parent arguments: "1", "y..." or "on..." mean yes.
bool yes_answer_p(const char *arg) {
  // Anything not recognised as yes means no, without a complaint: "0", "off", "no" and the empty
  // text all do. The second character is read only after an "o", so the read stays within the
  // text.
  return arg[0] == '1' || arg[0] == 'y' || arg[0] == 'Y' ||
         (c_tolower(arg[0]) == 'o' && c_tolower(arg[1]) == 'n');
}

/// Applies the letters of `-n`; false with *bad_letter at the first unknown one.
bool apply_no_letters(const char *letters, const char *optname, char *bad_letter) {
  // Letters take effect one after the other, so for "-nvx" the "v" has already been applied when
  // "x" is reported.
  for (const char *p = letters; *p; ++p) {
    switch (*p) {
      case 'v': setoptval("verbose", "0", optname); break;
      case 'H': setoptval("addhostdir", "0", optname); break;
      case 'd': setoptval("dirstruct", "0", optname); break;
      // This letter and 'p' pass "1" because the commands are negative by name: not clobbering
      // means switching `noclobber` on. The letters above switch a positive command off.
      case 'c': setoptval("noclobber", "1", optname); break;
      case 'p': setoptval("noparent", "1", optname); break;
      default:
        *bad_letter = *p;
        return false;
    }
  }
  // Reached for an empty text as well, which changes nothing and counts as success.
  return true;
}

}  // namespace

// Rows are referred to by index from the `getopt_long` entries and by pointer from `option_hit`,
// so the array has to stay in place and unchanged for the whole run.
const std::array<option_row, OPTION_ROW_COUNT> option_data = make_option_data();

// ---------------------------------------------------------------------------

void publish_settings() {
  // The values are matched to the receiving structures by position, here and in the calls below.
  // Two neighbouring bools in the wrong order would compile, so any change to those structures has
  // to be repeated here in the same order.
  log_set_levels({opt.verbose, opt.quiet, opt.showprogress, opt.debug});
  iri_set_settings({opt.iri, opt.remoteencoding});
  // The progress module learns only whether a log file was named, not which one; `outputdocument`
  // is reduced in the same way for the url module.
  progress_set_settings({opt.verbose, opt.reportspeed, opt.logfile.has_value(), opt.dotstyle, opt.dotbytes,
                         opt.dotspacing, opt.dotsinline});
  url_set_settings({opt.iri, opt.dirprefix, opt.dirstruct, opt.protocoldirectories, opt.addhostdir, opt.cutdirs,
                    opt.defaultpage, opt.restrict_os, opt.restrict_control, opt.restrict_nonascii, opt.restrict_case,
                    opt.noclobber, opt.continue_, opt.timestamping, opt.outputdocument.has_value(), opt.backups});
}

void defaults() {
  // Drops every earlier setting, lists included, and returns to the initial values in the
  // declaration of `options`.
  opt = options{};
  publish_settings();
  // Can follow the publication because `noproxy` is not among the published fields. Since list
  // commands append, a later "noproxy = host" adds to the entries from the environment, and an
  // empty value removes them.
  if (const char *no_proxy = std::getenv("no_proxy")) opt.noproxy = sepstring(no_proxy);
}

// Splits one line into name and value and looks the name up, without running anything or printing
// a message. For "dir_prefix = /tmp/x" the name stays "dir_prefix", the value is "/tmp/x", and the
// index is that of "dirprefix".
parsed_line parse_line(std::string_view text) {
  parsed_line result;
  text = c_trim(text);
  // "#" starts a comment only as the first character; later in the line it belongs to the value.
  // The result goes back with its initial status.
  if (text.empty() || text.front() == '#') return result;
  size_t i = 0;
  while (i < text.size() && (c_isalnum(text[i]) || text[i] == '_' || text[i] == '-')) ++i;
  // Stored before the syntax is checked, so that the error path can still tell whether a password
  // command was meant.
  result.name = std::string(text.substr(0, i));
  while (i < text.size() && c_isspace(text[i])) ++i;
  // Covers a name without "=" as well as a stray character in the name: "foo.bar = 1" stops at the
  // point.
  if (i == text.size() || text[i] != '=') {
    result.status = LINE_SYNTAX_ERROR;
    return result;
  }
  ++i;
  while (i < text.size() && c_isspace(text[i])) ++i;
  // The rest is taken literally, with inner blanks and any quotes kept. It may be empty, which the
  // list commands use to clear themselves.
  result.value = std::string(text.substr(i));
  // A line starting with "=" has an empty name and ends as an unknown command, since no table
  // entry matches it.
  result.comind = find_command(command_key(result.name));
  result.status = result.comind < 0 ? LINE_UNKNOWN_COMMAND : LINE_OK;
  return result;
}

// Takes the bare table spelling, in any case. Dashes and underscores are not dropped here, so
// "dir-prefix" gives -1.
int command_by_name(std::string_view name) { return find_command(name); }

int command_count() { return static_cast<int>(commands.size()); }

const char *command_name(int comind) {
  assert(0 <= comind && static_cast<size_t>(comind) < commands.size());
  return commands[comind].name;
}

// Entry point for callers that bring their own record. With a record other than `opt` the other
// modules are not informed of the change.
bool setval_internal(int comind, const char *label, const char *value, options &record) {
  return set_value(comind, label, value, record);
}

bool setval_internal_tilde(int comind, const char *label, const char *value, options &record) {
  return set_value_tilde(comind, label, value, record);
}

// Sets one command from the command line; any failure ends the program with status 2, so callers
// need no result. The label carries the dashes so that messages name the option the user typed.
void setoptval(const char *com, const char *val, const char *optname) {
  assert(val != nullptr);
  const std::string label = std::string("--") + optname;
  if (!set_value(command_index(com), label.c_str(), val, opt)) std::exit(2);
}

// Runs the text of `--execute` with the syntax of a startup file line, but stops the program at
// the first problem.
void run_command(const char *text) {
  const parsed_line line = parse_line(text);
  // Stricter than a startup file: an empty text or a comment is an error here too, because its
  // status is not `LINE_OK`.
  if (line.status != LINE_OK) {
    std::fprintf(stderr, _("%s: Invalid --execute command %s\n"), exec_name.c_str(),
                 quoted(shown_execute_text(text, line)));
    std::exit(2);
  }
  if (!set_value(line.comind, line.name.c_str(), line.value, opt)) std::exit(2);
}

bool run_trovrc(const char *file) {
  const stream_ptr fp(std::fopen(file, "r"));
  // Saved at once, because the calls made before the message is printed may change `errno`.
  const int open_errno = errno;
  const char *shown = escnonprint(file);
  if (!fp) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name.c_str(), shown, std::strerror(open_errno));
    // A file that cannot be opened is reported but counts as success, so the program goes on
    // without its settings.
    return true;
  }
  // An own copy, so that the name stays intact whatever later calls of `escnonprint` do;
  // `set_value` makes such calls while the lines are processed.
  const std::string file_shown = shown;
  line_buffer buffer;
  int errors = 0;
  ssize_t length;
  // Ends at -1, for the end of the file or a read error. The length goes along with the data, so a
  // null byte within a line does not cut it short; the line feed at the end is trimmed by
  // `parse_line`.
  for (int ln = 1; (length = getline(&buffer.data, &buffer.size, fp.get())) >= 0; ++ln) {
    const parsed_line line = parse_line(std::string_view(buffer.data, static_cast<size_t>(length)));
    switch (line.status) {
      case LINE_OK:
        // An error is counted and reading continues. All problems of the file are reported in one
        // run, and the good lines still take effect. The handler has already printed what is wrong
        // with the value; this message adds the place.
        if (!set_value_tilde(line.comind, line.name.c_str(), line.value, opt)) {
          std::fprintf(stderr, _("%s: Error in %s at line %d.\n"), exec_name.c_str(), file_shown.c_str(), ln);
          ++errors;
        }
        break;
      case LINE_EMPTY:
        break;
      case LINE_SYNTAX_ERROR:
        std::fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), exec_name.c_str(), file_shown.c_str(), ln);
        ++errors;
        break;
      case LINE_UNKNOWN_COMMAND:
        std::fprintf(stderr, _("%s: Unknown command %s in %s at line %d.\n"), exec_name.c_str(),
                     quoted(line.name), file_shown.c_str(), ln);
        ++errors;
        break;
    }
  }
  return errors == 0;
}

void initialize() {
  std::optional<std::string> system_file;
  const char *env = std::getenv("SYSTEM_TROVRC");
  // A `SYSTEM_TROVRC` that names no existing file is passed over without a message, and the
  // built-in location is tried instead.
  if (env && file_exists_p(env)) {
    system_file = env;
    // The system file runs first so that the user's file can override it. For list commands the
    // user's items are added behind the system's.
    run_system_trovrc(*system_file, _("Parsing system trovrc file (env SYSTEM_TROVRC) failed.  Please check\n"
                                      "'%s',\n"
                                      "or specify a different file using --config.\n"));
  } else if (file_exists_p(TROV_SYSTEM_TROVRC)) {
    system_file = TROV_SYSTEM_TROVRC;
    run_system_trovrc(*system_file, _("Parsing system trovrc file failed.  Please check\n"
                                      "'%s',\n"
                                      "or specify a different file using --config.\n"));
  }
  const auto user_file = trovrc_file_name();
  // Having no user file is the normal case and not an error.
  if (!user_file) return;
  // Reading one file twice would add every list item and header line a second time, so the second
  // reading is skipped with a warning.
  if (system_file && same_file_p(*system_file, *user_file)) {
    std::fprintf(stderr, _("%s: Warning: Both system and user trovrc point to %s.\n"), exec_name.c_str(),
                 quote(user_file->c_str()));
    return;
  }
  if (!run_trovrc(user_file->c_str())) std::exit(2);
}

std::optional<std::string> home_dir() {
  // Determined on the first call and kept, so a later change of `HOME` has no effect. Callers get
  // a copy.
  static const std::optional<std::string> home = []() -> std::optional<std::string> {
    // A `HOME` that is set but empty is used as it stands; the user database is asked only when
    // the variable is absent.
    if (const char *env = std::getenv("HOME")) return std::string(env);
    // The directory is copied into a string, because `getpwuid` returns storage that a later call
    // may overwrite.
    if (const struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
  }();
  return home;
}

std::optional<std::string> trovrc_env_file_name() {
  const char *env = std::getenv("TROVRC");
  // An empty variable counts as not set, so the file in the home directory is then considered.
  if (!env || !*env) return std::nullopt;
  if (!file_exists_p(env)) {
    std::fprintf(stderr, _("%s: TROVRC points to %s, which doesn't exist.\n"), exec_name.c_str(),
                 escnonprint(env));
    // The user named this file explicitly, so its absence ends the program, with status 1 where
    // bad contents give 2.
    std::exit(1);
  }
  return std::string(env);
}

std::optional<std::string> trovrc_user_file_name() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  std::string file = *home + "/.trovrc";
  // Nobody asked for this file by name, so its absence is passed on without a message.
  if (!file_exists_p(file.c_str())) return std::nullopt;
  return file;
}

std::optional<std::string> trovrc_file_name() {
  // A file named by `TROVRC` replaces the one in the home directory; the two are not combined.
  if (auto env = trovrc_env_file_name()) return env;
  return trovrc_user_file_name();
}

bool password_command_p(int comind) {
  // The range test lets callers pass the -1 of a failed lookup directly, and the answer is then
  // false.
  return 0 <= comind && static_cast<size_t>(comind) < commands.size() &&
         named_in(commands[comind].name, password_commands);
}

// Parses as `run_command` does but runs nothing. A text that `run_command` would refuse, such as
// "password" without "=", gives false.
bool execute_sets_password_p(std::string_view text) {
  const parsed_line line = parse_line(text);
  return line.status == LINE_OK && password_command_p(line.comind);
}

// ---------------------------------------------------------------------------

const option_switches &init_switches() {
  // Built once on first use. The entries hold raw pointers to the option names and to `no_names`;
  // both have static storage, so the pointers stay valid after the initialiser returns.
  static const option_switches switches = [] {
    option_switches s;
    // The "no-" names must not move once long_options points at them.
    static std::vector<std::string> no_names;
    no_names.reserve(option_data.size());
    // All negated names are created before the second loop takes pointers to them. That loop
    // consumes them in order through `next_no_name`, so both loops have to select the same rows.
    for (const option_row &row : option_data)
      if (row.kind == OPTION_KIND_BOOLEAN) no_names.push_back(std::string("no-") + row.name);
    // -1 marks a letter without an option, which `option_from_getopt` checks for.
    s.optmap.fill(-1);
    size_t next_no_name = 0;
    for (size_t i = 0; i < option_data.size(); ++i) {
      const option_row &row = option_data[i];
      int has_arg;
      switch (row.kind) {
        case OPTION_KIND_VALUE: has_arg = required_argument; break;
        case OPTION_KIND_BOOLEAN: has_arg = optional_argument; break;
        default:
          assert(row.arg_rule != -1 && "cmdopt->argtype != -1");
          has_arg = row.arg_rule;
          break;
      }
      if (row.letter) {
        // The map holds the position in `long_options`, not the row number. The two drift apart
        // because boolean rows add a second entry: "append-output" is row 3 but entry 4, since
        // "no-adjust-extension" comes before it. Subtracting 32 makes the space character index 0.
        s.optmap[static_cast<size_t>(row.letter - 32)] = static_cast<int>(s.long_options.size());
        s.short_options += row.letter;
        // The optional value of a boolean exists in the long form only. For the letter no colon is
        // added, so in "-cd" the "d" is another option and not the value of "c".
        if (has_arg == required_argument) s.short_options += ':';
      }
      // With a null flag pointer `getopt_long` returns `val`, here the row number.
      s.long_options.push_back({row.name, has_arg, nullptr, static_cast<int>(i)});
      // The negated entry refers to the same row with one extra bit, which has to lie above every
      // row number so that both can be separated again.
      if (row.kind == OPTION_KIND_BOOLEAN)
        s.long_options.push_back({no_names[next_no_name++].c_str(), no_argument, nullptr,
                                  static_cast<int>(i) | NEGATED_BOOLEAN_FLAG});
    }
    assert(s.long_options.size() <= 293 && "o <= countof (long_options)");
    // `getopt_long` finds the end of the table by this zeroed entry.
    s.long_options.push_back({nullptr, 0, nullptr, 0});
    return s;
  }();
  return switches;
}

// Finds the option for a result of `getopt_long`. `longindex` has to be negative for a short
// option, so the caller resets it before each call, as `getopt_long` writes it only for long ones.
// It takes priority over `ret`, because a row number such as 65 could be mistaken for the letter
// 'A'.
option_hit option_from_getopt(int ret, int longindex) {
  const option_switches &s = init_switches();
  int entry = longindex;
  if (entry < 0) {
    // Keeps the subtraction below within the map. The "?" that reports an error lies in this range
    // but has no option, so it ends as an empty hit at the next check.
    if (ret < 32 || ret > 127) return {};
    entry = s.optmap[static_cast<size_t>(ret - 32)];
    if (entry < 0) return {};
  }
  // Rules out the terminating entry as well as positions beyond it.
  if (static_cast<size_t>(entry) + 1 >= s.long_options.size()) return {};
  const int val = s.long_options[static_cast<size_t>(entry)].val;
  // Clears the extra bit to get the row and returns the bit separately, so "no-cookies" leads to
  // the row of "cookies" with `negated` true.
  return {&option_data[static_cast<size_t>(val & ~NEGATED_BOOLEAN_FLAG)], (val & NEGATED_BOOLEAN_FLAG) != 0};
}

// Carries out one option. Bad values end the program inside `setoptval` or `run_command`, so the
// result only tells the caller what is left to do: print something, open the log for appending, or
// complain about a letter.
option_action apply_option(const option_hit &hit, const char *arg, char *bad_letter) {
  assert(hit.row != nullptr);
  const option_row &row = *hit.row;
  switch (row.kind) {
    case OPTION_KIND_VALUE:
      setoptval(row.target, arg, row.name);
      break;
    case OPTION_KIND_BOOLEAN:
      // Without an argument the option means "1", and a negated one "0". A given argument is
      // passed on unchanged, so "--backups=3" reaches the number handler as "3" although the row
      // is of the boolean kind.
      setoptval(row.target, hit.negated ? "0" : (arg ? arg : "1"), row.name);
      break;
    case OPTION_KIND_FUNCALL:
      // The table has two rows of this kind, "help" and "version", so whatever is not "help" is
      // the version. A third row would need its own case.
      return std::strcmp(row.name, "help") == 0 ? OPTION_PRINT_HELP : OPTION_PRINT_VERSION;
    case OPTION_KIND_APPEND_OUTPUT:
      // Sets the same command as "output-file"; only the returned action makes the difference
      // between appending and starting anew.
      setoptval(row.target, arg, row.name);
      return OPTION_APPEND_OUTPUT;
    case OPTION_KIND_CLOBBER:
    case OPTION_KIND_PARENT:
      // The option is positive and its command negative, so the answer is turned round:
      // "--clobber" stores "0" in `noclobber`, and "--clobber=no" stores "1".
      setoptval(row.target, !arg || yes_answer_p(arg) ? "0" : "1", row.name);
      break;
    case OPTION_KIND_DONT_REMOVE_LISTING:
      setoptval(row.target, "0", row.name);
      break;
    case OPTION_KIND_EXECUTE:
      run_command(arg);
      break;
    case OPTION_KIND_NO:
      if (!apply_no_letters(arg, row.name, bad_letter)) return OPTION_ILLEGAL_NO_LETTER;
      break;
  }
  return OPTION_APPLIED;
}

bool option_sets_password_p(const option_row &row) {
  // Other kinds are left out, so `--execute`, which can also set a password, has to be checked
  // with `execute_sets_password_p`.
  return (row.kind == OPTION_KIND_VALUE) && password_command_p(find_command(row.target));
}

// Builds the message `getopt_long` would print, so that a secret on the command line can be
// hidden. `word` is the long option as typed, with its two dashes, or null when the problem is the
// short option `letter`.
std::string option_complaint(const char *program, const char *word, char letter) {
  const option_switches &s = init_switches();
  // The texts live in the C library's own catalogue, as getopt_long's do.
  const auto libc_text = [](const char *text) { return dgettext("libc", text); };
  if (!word) {
    // A null letter would match the end of the string and ":" would match the argument marks, so
    // neither is looked up.
    const char *entry = letter && letter != ':' ? std::strchr(s.short_options.c_str(), letter) : nullptr;
    // A colon behind the letter means the option exists and takes a value, so the missing value is
    // the problem; otherwise the letter itself is unknown.
    if (entry && entry[1] == ':')
      return aprintf(libc_text("%s: option requires an argument -- '%c'\n"), program, letter);
    return aprintf(libc_text("%s: invalid option -- '%c'\n"), program, letter);
  }

  // The same search getopt_long makes: an exact name first, else every
  // option the word abbreviates; abbreviations of options that differ in
  // argument or value make the word ambiguous.
  const std::string_view rest = word + 2;
  // The name ends at the first "=": "--tries=3" gives "tries", and `has_value` is true because the
  // rest is longer than the name.
  const std::string_view name = rest.substr(0, rest.find('='));
  const bool has_value = name.size() < rest.size();
  const struct option *found = nullptr;
  // Exact names come first because some are also the start of others: "--no" is an option itself,
  // but would be ambiguous among all the "no-" names.
  for (const struct option *p = s.long_options.data(); p->name && !found; ++p)
    if (name == p->name) found = p;
  std::vector<const struct option *> ambiguous;
  if (!found) {
    for (const struct option *p = s.long_options.data(); p->name; ++p) {
      if (std::string_view(p->name).substr(0, name.size()) != name) continue;
      if (!found) {
        // Every entry has a `val` of its own, so any second match leads here.
        found = p;
      } else if (p->has_arg != found->has_arg || p->flag != found->flag || p->val != found->val) {
        // The first match is added only now. With a single match the list stays empty, and that is
        // how the code below tells a clear abbreviation from an ambiguous one.
        if (ambiguous.empty()) ambiguous.push_back(found);
        ambiguous.push_back(p);
      }
    }
  }

  if (!found) return aprintf(libc_text("%s: unrecognized option '%s%s'\n"), program, "--", rest.data());
  if (!ambiguous.empty()) {
    // One password option among the candidates is enough to hide the value: "--http-pas=x" fits
    // "http-passwd" and "http-password", so the mask is shown behind the "=". Without a value
    // there is nothing to hide.
    const bool secret = has_value && std::any_of(ambiguous.begin(), ambiguous.end(), [](const struct option *p) {
                          return option_sets_password_p(option_data[static_cast<size_t>(p->val & ~NEGATED_BOOLEAN_FLAG)]);
                        });
    const std::string shown = secret ? std::string(name) + "=" + PASSWORD_MASK : std::string(rest);
    std::string text =
        aprintf(libc_text("%s: option '%s%s' is ambiguous; possibilities:"), program, "--", shown.c_str());
    for (const struct option *p : ambiguous) text += aprintf(" '%s%s'", "--", p->name);
    return text + "\n";
  }
  // The option is known from here on, so the complaint concerns its argument: a value for an
  // option that takes none, such as "--no-cookies=1", or else a missing one.
  if (has_value && found->has_arg == no_argument)
    return aprintf(libc_text("%s: option '%s%s' doesn't allow an argument\n"), program, "--", found->name);
  return aprintf(libc_text("%s: option '%s%s' requires an argument\n"), program, "--", found->name);
}
