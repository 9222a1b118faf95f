// The HTML tag scanner: walks a document once, skips comments and
// declarations, and reports each start or end tag of interest with its
// attributes, their decoded values and the positions of the raw values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hash.h"

/// Scan flags.
enum scan_flag_bits {
  SCAN_STRICT_COMMENTS = 1,  ///< "<!" always starts an SGML declaration
  SCAN_TRIM_VALUES = 2,      ///< quoted values lose outer white space and line breaks
};

/// One recorded attribute.  The strings live in scanner storage that the
/// next tag reuses.
struct tag_attribute {
  std::string_view name;        ///< lower-cased
  std::string_view value;       ///< entities decoded (and trimmed, with SCAN_TRIM_VALUES)
  const char *raw_value_start;  ///< opening quote, first value byte, or the name of a value-less attribute
  int64_t raw_value_length;     ///< quotes included
};

/// What the callback receives for one tag; valid only during the callback.
struct scanned_tag {
  std::string_view name;  ///< lower-cased
  bool is_end_tag = false;
  int attr_count = 0;
  std::span<const tag_attribute> attributes;  ///< `attr_count` entries in document order
  const char *tag_start = nullptr;  ///< the "<" that opened the tag
  const char *tag_end = nullptr;    ///< one past the ">" (or the "<") that ended it
  /// For an end tag whose start tag is open: just after that start tag, and
  /// this tag's own "<".  Null otherwise.  When the start tag was cut short
  /// by this very "<" ('<a href=x</a>'), the start is one past the end.
  const char *content_start = nullptr;
  const char *content_end = nullptr;
};

/// A set of names a scan records, looked up as the names are written in the
/// document; the set's own comparison decides whether case matters.  A
/// default-constructed filter allows every name.
class html_name_filter {
 public:
  html_name_filter() = default;
  html_name_filter(const string_set &names) : set_(&names), contains_(&contains_in<string_set>) {}
  html_name_filter(const nocase_string_set &names)
      : set_(&names), contains_(&contains_in<nocase_string_set>) {}
  html_name_filter(const short_name_set &names) : set_(&names), contains_(&contains_in<short_name_set>) {}

  bool allows(std::string_view name) const { return !set_ || contains_(set_, name); }

 private:
  template <typename Set>
  static bool contains_in(const void *set, std::string_view name) {
    return static_cast<const Set *>(set)->contains(name);
  }

  const void *set_ = nullptr;
  bool (*contains_)(const void *, std::string_view) = nullptr;
};

using tag_callback = void (*)(const scanned_tag &tag, void *arg);

/// Scans `size` bytes of `text`, calling `callback` for every tag whose name
/// `tags` allows; only attributes that `attributes` allows are recorded.
void map_html_tags(const char *text, size_t size, tag_callback callback, void *arg, int flags,
                   html_name_filter tags = {}, html_name_filter attributes = {});
