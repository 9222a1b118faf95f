// Links found in documents (`urlpos` records) and the reading of plain URL
// lists, one URL per line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "url.h"

/// How link conversion rewrites a link.
enum link_conversion {
  LINK_KEEP = 0,
  LINK_TO_LOCAL = 1,
  LINK_TO_ABSOLUTE = 2,
  LINK_CLEAR_BASE = 3,
};

/// One link of a document; records form a chain in ascending `offset`.
struct urlpos {
  url_ptr parsed_url;                     ///< the link resolved and parsed
  std::optional<std::string> local_path;  ///< set by link conversion
  bool no_download = false;       ///< kept for link conversion only, never followed
  bool written_relative = false;  ///< the text had no scheme and did not begin with "/"
  bool written_absolute = false;  ///< the text began with a scheme
  bool is_base = false;           ///< the document's base address
  bool is_inline = false;         ///< a page requisite
  bool in_css = false;            ///< found in CSS text
  bool html_expected = false;
  bool css_expected = false;
  bool is_refresh = false;        ///< from a meta refresh
  int32_t refresh_delay = 0;      ///< seconds, with `is_refresh`
  link_conversion conversion = LINK_KEEP;
  int64_t offset = 0;  ///< byte offset of the link text in the document
  int64_t length = 0;  ///< byte length of the link text
  std::unique_ptr<urlpos> next;

  urlpos() = default;
  urlpos(const urlpos &) = delete;
  urlpos &operator=(const urlpos &) = delete;
  /// Releases the rest of the chain without recursing once per record.
  ~urlpos();
};

using urlpos_ptr = std::unique_ptr<urlpos>;

/// Reads a URL list: one URL per line, taken against `base` when given,
/// blank lines skipped; lines that do not parse are reported and left out.
/// Null when the file cannot be read or holds no URL.
urlpos_ptr get_urls_file(const char *file, const std::optional<std::string> &base);
