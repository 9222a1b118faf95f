// The CSS tokenizer: splits style sheet text into tokens that cover it
// without gaps.  At each position the longest match wins, and of equally
// long matches the kind listed first.
#pragma once

#include <cstddef>
#include <string_view>

enum css_token {
  CSS_END = 0,            ///< end of input
  CSS_S = 1,              ///< one white-space byte, or one complete comment
  CSS_CDO = 2,            ///< "<!--"
  CSS_CDC = 3,            ///< "-->"
  CSS_INCLUDES = 4,       ///< "~="
  CSS_DASHMATCH = 5,      ///< "|="
  CSS_LBRACE = 6,         ///< blanks and "{"
  CSS_PLUS = 7,           ///< blanks and "+"
  CSS_GREATER = 8,        ///< blanks and ">"
  CSS_COMMA = 9,          ///< blanks and ","
  CSS_STRING = 10,        ///< a quoted string
  CSS_INVALID = 11,       ///< a string whose closing quote is missing before the line end
  CSS_IDENT = 12,
  CSS_HASH = 13,          ///< "#" and name characters
  CSS_IMPORT_SYM = 14,    ///< "@import"
  CSS_PAGE_SYM = 15,      ///< "@page"
  CSS_MEDIA_SYM = 16,     ///< "@media"
  CSS_CHARSET_SYM = 17,   ///< "@charset "
  CSS_IMPORTANT_SYM = 18, ///< "!", blanks, "important"
  CSS_EMS = 19,
  CSS_EXS = 20,
  CSS_LENGTH = 21,        ///< px, cm, mm, in, pt, pc
  CSS_ANGLE = 22,         ///< deg, rad, grad
  CSS_TIME = 23,          ///< ms, s
  CSS_FREQ = 24,          ///< Hz, kHz
  CSS_DIMENSION = 25,     ///< a number and any other identifier
  CSS_PERCENTAGE = 26,
  CSS_NUMBER = 27,
  CSS_URI = 28,           ///< "url(" blanks, a string or an unquoted URL, blanks ")"
  CSS_FUNCTION = 29,      ///< an identifier directly followed by "("
  CSS_OTHER = 30,         ///< any other single byte (a NUL byte included)
};

/// The state of one scan over a byte range that the caller keeps alive.
struct css_scanner {
  std::string_view input;
  size_t position = 0;
  std::string_view text;  ///< the last token's bytes
  /// Blanks before this position are known not to lead to "{", "+", ">" or ",".
  size_t plain_blanks_end = 0;
  /// No comment opened at or after this position is closed.
  size_t unclosed_comment_from = std::string_view::npos;
};

/// Starts a scan over `length` bytes at `bytes` (not copied).
css_scanner yy_scan_bytes(const char *bytes, size_t length);
/// The next token's kind (CSS_END at the end); its bytes are in `s.text`.
css_token yylex(css_scanner &s);
