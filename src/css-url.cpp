// Links in CSS text.
#include "css-url.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "css-tokens.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// Walks a stretch of CSS text token by token and adds a link to the scan context for url()
// references and @import targets. The file entry point reads the document, builds a context and
// scans it from offset 0; a caller with its own context passes the stretch to scan. The loop finds
// where a token starts by adding up the lengths of the tokens before it, so a token taken from the
// scanner but not counted, even a blank, would shift the later links.
constexpr bool css_blank_p(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

/// The token as it may appear in a message: the URL inside it (the bytes at
/// `url_offset`) masked, everything escaped.
std::string shown_token(const char *text, int64_t token_offset, std::string_view token, int64_t url_offset,
                        int64_t url_length) {
  // Both offsets count from the start of the document: for url(a.png) at 100 the URL is at 104, so
  // `before` is 4.
  const auto before = static_cast<size_t>(url_offset - token_offset);
  const std::string_view url(text + url_offset, url_length);
  std::string shown = concat_strings(token.substr(0, before), url_masked_text(url),
                                     token.substr(before + url_length));
  return escnonprint(shown);
}

/// Appends the link of the token of `length` bytes at `offset`; `import` for
/// the target of an @import rule.
void append_css_link(link_scan_context &ctx, css_token kind, std::string_view token, int64_t offset,
                     int64_t relative, bool import) {
  int64_t url_offset = offset;
  int64_t url_length = static_cast<int64_t>(token.size());
  std::optional<std::string> uri;
  if (kind == CSS_URI) {
    uri = get_uri_string(ctx.text, &url_offset, &url_length);
  } else {
    // A string token still has its two quotes: "a.css", 7 bytes at 20, becomes 5 bytes at 21.
    url_offset += 1;
    url_length -= 2;
    uri = std::string(token.substr(1, token.size() - 2));
  }
  if (!uri) return;
  urlpos *link = append_url(*uri, url_offset, url_length, ctx);
  if (opt.debug) {
    const std::string shown = shown_token(ctx.text, offset, token, url_offset, url_length);
    debug_logprintf(import ? "Found @import: [%s] at %s [%s]\n" : "Found URI: [%s] at %s [%s]\n", shown.c_str(),
                    number_to_static_string(relative), escnonprint(url_masked_text(*uri)));
  }
  if (!link) return;
  link->is_inline = true;
  link->in_css = true;
  if (import) link->css_expected = true;
}

}  // namespace

std::optional<std::string> get_uri_string(const char *text, int64_t *offset, int64_t *length) {
  // Five bytes is the shortest form, url(), which gives an empty string rather than nothing.
  if (*length < 5 || !c_startswith_nocase(std::string_view(text + *offset, *length), "url(")) return std::nullopt;
  *offset += 4;
  *length -= 5;
  while (*length > 0 && css_blank_p(text[*offset])) {
    ++*offset;
    if (--*length == 0) return std::nullopt;
  }
  while (*length > 0 && css_blank_p(text[*offset + *length - 1])) --*length;
  // Quotes are looked for after the blanks are gone, so url( 'a.png' ) also gives a.png.
  if (*length >= 2 && (text[*offset] == '\'' || text[*offset] == '"')) {
    ++*offset;
    *length -= 2;
  }
  return std::string(text + *offset, *length);
}

void get_urls_css(link_scan_context &ctx, int64_t offset, int64_t length) {
  if (length < 0) return;
  css_scanner s = yy_scan_bytes(ctx.text + offset, static_cast<size_t>(length));
  int64_t position = 0;
  for (css_token kind = yylex(s); kind != CSS_END; kind = yylex(s)) {
    if (kind == CSS_IMPORT_SYM) {
      // Must be counted before the next yylex, which replaces `s.text`.
      position += static_cast<int64_t>(s.text.size());
      kind = yylex(s);
      while (kind == CSS_S) {
        position += static_cast<int64_t>(s.text.size());
        kind = yylex(s);
      }
      // Another token here yields no link but is still counted below.
      if (kind == CSS_STRING || kind == CSS_URI)
        append_css_link(ctx, kind, s.text, offset + position, position, true);
    } else if (kind == CSS_URI) {
      append_css_link(ctx, kind, s.text, offset + position, position, false);
    }
    position += static_cast<int64_t>(s.text.size());
    // The reads after @import may have reached the end; without this the loop step would scan past
    // it.
    if (kind == CSS_END) break;
  }
  debug_logprintf("\n");
}

urlpos_ptr get_urls_css_file(const char *file, const char *url) {
  std::optional<file_contents> contents = read_scanned_document(file);
  if (!contents) return nullptr;
  return get_urls_css_in(*contents, file, url);
}

urlpos_ptr get_urls_css_in(const file_contents &contents, const char *file, const char *url) {
  link_scan_context ctx = document_scan_context(contents, file, url);
  get_urls_css(ctx, 0, static_cast<int64_t>(contents.length()));
  return take_links(ctx);
}
