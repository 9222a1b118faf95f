// Links in CSS text: url() references and @import targets, from style
// sheets and from the style elements and attributes of HTML documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "html-url.h"

/// Adds the links in the `length` bytes at `offset` of the context's
/// document; their offsets count from the start of the whole document.
void get_urls_css(link_scan_context &ctx, int64_t offset, int64_t length);

/// The links of the style sheet in `file`, resolved against `url` (null: the
/// `base` setting).  Null when the file cannot be read or holds no link.
urlpos_ptr get_urls_css_file(const char *file, const char *url);
/// The same for a style sheet already read from `file`.
urlpos_ptr get_urls_css_in(const file_contents &contents, const char *file, const char *url);

/// The URL inside the url( token of `length` bytes at `offset` of `text`,
/// with `offset` and `length` narrowed to exactly that URL; nothing when the
/// token is not a url( reference or holds only blanks.
std::optional<std::string> get_uri_string(const char *text, int64_t *offset, int64_t *length);
