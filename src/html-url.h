// Links found in documents (`urlpos` records): collection from HTML
// documents through the tag scanner, and the reading of plain URL lists, one
// URL per line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url.h"
#include "utils.h"

struct iri;
struct scanned_tag;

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

/// The state of one document scan, shared by the HTML and CSS collectors.
struct link_scan_context {
  const char *text = nullptr;               ///< the document's bytes, origin of all offsets
  std::optional<std::string> own_base;      ///< set by the document's own base element
  std::optional<std::string_view> document_url;  ///< the document's URL, else the `base` setting
  const char *file_name = "";               ///< the local file, prefix of messages
  bool nofollow = false;                    ///< a robots meta element forbids following links
  std::optional<std::string> meta_charset;  ///< the charset named by a meta content type
  std::vector<urlpos_ptr> links;            ///< in the order found
};

/// The contents of a document to scan, or nothing after the message that
/// it cannot be read.
std::optional<file_contents> read_scanned_document(const char *file);
/// A scan context over `contents`; the document's URL is `url`, else the
/// `base` setting.
link_scan_context document_scan_context(const file_contents &contents, const char *file, const char *url);

/// Resolves `link_text` against the context's base, parses it and adds a
/// record for the `length` bytes at `offset`; null (after a message where
/// one is due) when the link cannot be resolved or parsed.
urlpos *append_url(std::string_view link_text, int64_t offset, int64_t length, link_scan_context &ctx);
/// The context's links as a chain in ascending offset; of records with equal
/// offsets the one found last comes first.  The context keeps none.
urlpos_ptr take_links(link_scan_context &ctx);

/// The value of the tag's first attribute named `name` (ASCII case
/// ignored); its index goes to `index_out` when given.
std::optional<std::string_view> find_attr(const scanned_tag &tag, std::string_view name, size_t *index_out);

/// The links of the HTML document in `file`.  `url` is its URL (null: the
/// `base` setting, which may be unset too); whether a robots meta element
/// said "nofollow" goes to `nofollow_out`; a charset named by a meta element
/// becomes the content encoding of `i` when it has none.  Null when the file
/// cannot be read or holds no link.
urlpos_ptr get_urls_html(const char *file, const char *url, bool *nofollow_out, iri *i);
/// The same for a document already read from `file`.
urlpos_ptr get_urls_html_in(const file_contents &contents, const char *file, const char *url, bool *nofollow_out,
                            iri *i);

/// Builds the tag and attribute sets from `followtags` and `ignoretags`;
/// get_urls_html calls it on first use.
void init_interesting();
/// Releases the sets; the next scan builds them again.
void cleanup_html_url();
