// The CSS tokenizer, written out by hand: each match function returns the
// length of its match at a position (0 for none), and yylex picks the
// longest, preferring the kind listed first.
#include "css-tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "utils.h"

namespace {

constexpr bool css_space_p(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
constexpr bool line_end_p(char c) { return c == '\n' || c == '\r' || c == '\f'; }
constexpr bool nonascii_p(char c) { return static_cast<unsigned char>(c) >= 0x80; }

/// Bytes of an unquoted url( value besides escapes: 33, 35-38, 42-126 and 128 and above.
constexpr bool url_char_p(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 33 || (u >= 35 && u <= 38) || (u >= 42 && u <= 126) || u >= 128;
}

class css_matcher {
 public:
  explicit css_matcher(std::string_view in) : in_(in) {}

  std::string_view slice(size_t p, size_t n) const { return in_.substr(p, n); }
  bool at(size_t p, char c) const { return p < in_.size() && in_[p] == c; }

  /// A backslash and one to six hexadecimal digits with an optional blank,
  /// or a backslash and any character but a line end.
  size_t escape(size_t p) const {
    if (!at(p, '\\') || p + 1 >= in_.size()) return 0;
    size_t q = p + 1;
    if (!c_isxdigit(in_[q])) return line_end_p(in_[q]) ? 0 : 2;
    while (q < in_.size() && q - p <= 6 && c_isxdigit(in_[q])) ++q;
    if (q < in_.size() && css_space_p(in_[q])) ++q;
    return q - p;
  }
  size_t nmstart(size_t p) const {
    if (p >= in_.size()) return 0;
    const char c = in_[p];
    if (c_isalpha(c) || c == '_' || nonascii_p(c)) return 1;
    return escape(p);
  }
  size_t nmchar(size_t p) const {
    if (p >= in_.size()) return 0;
    const char c = in_[p];
    if (c_isalnum(c) || c == '_' || c == '-' || nonascii_p(c)) return 1;
    return escape(p);
  }
  size_t name_chars(size_t p) const {
    const size_t start = p;
    while (size_t n = nmchar(p)) p += n;
    return p - start;
  }
  size_t ident(size_t p) const {
    const size_t dash = at(p, '-') ? 1 : 0;
    const size_t first = nmstart(p + dash);
    if (!first) return 0;
    return dash + first + name_chars(p + dash + first);
  }
  size_t digits(size_t p) const {
    size_t q = p;
    while (q < in_.size() && c_isdigit(in_[q])) ++q;
    return q - p;
  }
  /// Digits, digits "." digits, or "." digits.
  size_t number(size_t p) const {
    const size_t whole = digits(p);
    if (at(p + whole, '.')) {
      if (const size_t fraction = digits(p + whole + 1)) return whole + 1 + fraction;
    }
    return whole;
  }
  size_t blanks(size_t p) const {
    size_t q = p;
    while (q < in_.size() && css_space_p(in_[q])) ++q;
    return q - p;
  }

  struct string_match {
    size_t length;
    bool closed;
  };
  /// A string from its quote: closed by the same quote, or cut short before
  /// a line end or the end of input.  A backslash continues it over a line end.
  string_match quoted_string(size_t p) const {
    const char quote = in_[p];
    size_t q = p + 1;
    while (q < in_.size()) {
      const char c = in_[q];
      if (c == quote) return {q + 1 - p, true};
      if (line_end_p(c)) break;
      if (c == '\\') {
        if (q + 1 >= in_.size()) break;
        if (line_end_p(in_[q + 1])) {
          q += in_[q + 1] == '\r' && at(q + 2, '\n') ? 3 : 2;
          continue;
        }
        q += escape(q);
        continue;
      }
      ++q;
    }
    return {q - p, false};
  }

  /// Where the blanks and ")" that close a url( reference end, when they
  /// follow `p`; else 0.
  size_t closing_paren(size_t p) const {
    const size_t q = p + blanks(p);
    return at(q, ')') ? q + 1 : 0;
  }
  /// The end of the longest unquoted url( reference whose URL starts at `p`,
  /// or 0.  A backslash is both a URL byte and the start of an escape, so
  /// every reading is followed: bit k of `reachable` marks position i + k
  /// as a possible end of the URL (escapes are at most 8 bytes long).
  size_t unquoted_url_close(size_t p) const {
    size_t best = 0;
    uint32_t reachable = 1;
    for (size_t i = p; reachable; ++i, reachable >>= 1) {
      if (!(reachable & 1)) continue;
      if (const size_t close = closing_paren(i)) best = std::max(best, close);
      if (i >= in_.size()) break;
      if (url_char_p(in_[i])) reachable |= 2;
      if (const size_t n = escape(i)) reachable |= 1u << n;
    }
    return best;
  }
  /// "url(" blanks, a string or an unquoted URL, blanks ")".
  size_t uri(size_t p) const {
    if (!c_startswith_nocase(in_.substr(p), "url(")) return 0;
    size_t q = p + 4;
    q += blanks(q);
    if (!at(q, '"') && !at(q, '\'')) {
      const size_t close = unquoted_url_close(q);
      return close ? close - p : 0;
    }
    const string_match s = quoted_string(q);
    if (!s.closed) return 0;
    const size_t close = closing_paren(q + s.length);
    return close ? close - p : 0;
  }

  bool keyword(size_t p, std::string_view word) const { return c_startswith_nocase(in_.substr(p), word); }

 private:
  std::string_view in_;
};

/// The kind of a number followed by the identifier `unit`.
css_token dimension_kind(std::string_view unit) {
  static constexpr std::pair<std::string_view, css_token> units[] = {
      {"em", CSS_EMS},     {"ex", CSS_EXS},     {"px", CSS_LENGTH},  {"cm", CSS_LENGTH},
      {"mm", CSS_LENGTH},  {"in", CSS_LENGTH},  {"pt", CSS_LENGTH},  {"pc", CSS_LENGTH},
      {"deg", CSS_ANGLE},  {"rad", CSS_ANGLE},  {"grad", CSS_ANGLE}, {"ms", CSS_TIME},
      {"s", CSS_TIME},     {"hz", CSS_FREQ},    {"khz", CSS_FREQ},
  };
  for (const auto &[name, kind] : units)
    if (c_strcaseeq(unit, name)) return kind;
  return CSS_DIMENSION;
}

struct token_match {
  css_token kind;
  size_t length;
};

token_match match_blank(css_scanner &s, const css_matcher &m) {
  const size_t p = s.position;
  if (p >= s.plain_blanks_end) {
    const size_t run_end = p + m.blanks(p);
    if (run_end < s.input.size()) {
      switch (s.input[run_end]) {
        case '{': return {CSS_LBRACE, run_end + 1 - p};
        case '+': return {CSS_PLUS, run_end + 1 - p};
        case '>': return {CSS_GREATER, run_end + 1 - p};
        case ',': return {CSS_COMMA, run_end + 1 - p};
        default: break;
      }
    }
    s.plain_blanks_end = run_end;
  }
  return {CSS_S, 1};
}

token_match match_slash(css_scanner &s) {
  const size_t p = s.position;
  if (p + 1 < s.input.size() && s.input[p + 1] == '*' && p + 2 < s.unclosed_comment_from) {
    const size_t close = s.input.find("*/", p + 2);
    if (close != std::string_view::npos) return {CSS_S, close + 2 - p};
    s.unclosed_comment_from = p + 2;
  }
  return {CSS_OTHER, 1};
}

token_match match_at_keyword(const css_matcher &m, size_t p) {
  static constexpr std::pair<std::string_view, css_token> words[] = {
      {"@import", CSS_IMPORT_SYM}, {"@page", CSS_PAGE_SYM}, {"@media", CSS_MEDIA_SYM},
      {"@charset ", CSS_CHARSET_SYM}};
  for (const auto &[word, kind] : words)
    if (m.keyword(p, word)) return {kind, word.size()};
  return {CSS_OTHER, 1};
}

token_match match_number(const css_matcher &m, size_t p) {
  const size_t num = m.number(p);
  if (!num) return {CSS_OTHER, 1};
  if (m.at(p + num, '%')) return {CSS_PERCENTAGE, num + 1};
  if (const size_t unit = m.ident(p + num)) return {dimension_kind(m.slice(p + num, unit)), num + unit};
  return {CSS_NUMBER, num};
}

/// IDENT, FUNCTION or URI from an identifier start; nothing when none starts here.
token_match match_word(const css_matcher &m, size_t p) {
  if (const size_t uri = m.uri(p)) return {CSS_URI, uri};
  const size_t id = m.ident(p);
  if (!id) return {CSS_OTHER, 0};
  if (m.at(p + id, '(')) return {CSS_FUNCTION, id + 1};
  return {CSS_IDENT, id};
}

token_match match_bang(const css_matcher &m, size_t p) {
  const size_t q = p + 1 + m.blanks(p + 1);
  if (m.keyword(q, "important")) return {CSS_IMPORTANT_SYM, q + 9 - p};
  return {CSS_OTHER, 1};
}

token_match match_token(css_scanner &s) {
  const css_matcher m(s.input);
  const size_t p = s.position;
  const char c = s.input[p];
  if (css_space_p(c)) return match_blank(s, m);
  switch (c) {
    case '/': return match_slash(s);
    case '<': return m.keyword(p, "<!--") ? token_match{CSS_CDO, 4} : token_match{CSS_OTHER, 1};
    case '~': return m.at(p + 1, '=') ? token_match{CSS_INCLUDES, 2} : token_match{CSS_OTHER, 1};
    case '|': return m.at(p + 1, '=') ? token_match{CSS_DASHMATCH, 2} : token_match{CSS_OTHER, 1};
    case '{': return {CSS_LBRACE, 1};
    case '+': return {CSS_PLUS, 1};
    case '>': return {CSS_GREATER, 1};
    case ',': return {CSS_COMMA, 1};
    case '"':
    case '\'': {
      const css_matcher::string_match str = m.quoted_string(p);
      return {str.closed ? CSS_STRING : CSS_INVALID, str.length};
    }
    case '#': {
      const size_t name = m.name_chars(p + 1);
      return name ? token_match{CSS_HASH, name + 1} : token_match{CSS_OTHER, 1};
    }
    case '@': return match_at_keyword(m, p);
    case '!': return match_bang(m, p);
    case '-':
      if (m.keyword(p, "-->")) return {CSS_CDC, 3};
      break;
    default: break;
  }
  if (c_isdigit(c) || c == '.') return match_number(m, p);
  if (const token_match word = match_word(m, p); word.length) return word;
  return {CSS_OTHER, 1};
}

}  // namespace

css_scanner yy_scan_bytes(const char *bytes, size_t length) {
  css_scanner s;
  s.input = std::string_view(bytes, length);
  return s;
}

css_token yylex(css_scanner &s) {
  if (s.position >= s.input.size()) {
    s.text = {};
    return CSS_END;
  }
  const token_match t = match_token(s);
  s.text = s.input.substr(s.position, t.length);
  s.position += t.length;
  return t.kind;
}
