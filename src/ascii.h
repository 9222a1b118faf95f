// ASCII character classes, case folding and trimming, independent of the
// locale.
#pragma once

#include <cstddef>
#include <string_view>

constexpr bool c_isspace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool c_isdigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool c_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool c_isalnum(char c) { return c_isalpha(c) || c_isdigit(c); }
constexpr bool c_isxdigit(char c) {
  return c_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool c_isprint(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
}
constexpr char c_tolower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char c_toupper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

/// The text without trailing white space.
constexpr std::string_view c_trim_right(std::string_view s) {
  while (!s.empty() && c_isspace(s.back())) s.remove_suffix(1);
  return s;
}
/// The text without leading and trailing white space.
constexpr std::string_view c_trim(std::string_view s) {
  while (!s.empty() && c_isspace(s.front())) s.remove_prefix(1);
  return c_trim_right(s);
}

/// ASCII case-insensitive comparison: <0, 0, >0 like strcmp.  Constexpr, so
/// tables of names can be checked for order at compile time.
constexpr int c_strcasecmp(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(c_tolower(a[i]));
    const auto cb = static_cast<unsigned char>(c_tolower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
/// ASCII case-insensitive equality.
constexpr bool c_strcaseeq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && c_strcasecmp(a, b) == 0;
}
