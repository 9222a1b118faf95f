// Link records, link collection from HTML documents and plain URL lists.
#include "html-url.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "css-url.h"
#include "exits.h"
#include "hash.h"
#include "html-parse.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "utils.h"

// Turns HTML documents and plain URL lists into chains of link records. For HTML, one scan context
// travels through the tag scanner's callback: a table picks the handler for a tag, the handler
// passes attribute values and their raw positions to append_url, and take_links finally orders and
// chains the stored records. A base element changes the context during the scan, so it affects
// only links handled after it. The tag and attribute sets are shared by successive scans and must
// be built before the scanner runs.
urlpos::~urlpos() {
  // Left to the implicit member destruction, each record would destroy its successor from within
  // its own destructor, and a long chain could exhaust the stack. Here each record has already
  // given up its `next` when it is deleted.
  urlpos_ptr rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

namespace {

/// The URL of one list line after the base URL and the short forms.
std::string list_line_url(std::string_view line, const std::optional<std::string> &base) {
  std::string text = base ? uri_merge(*base, line) : std::string(line);
  // The short forms are tested on the merged text, so a base URL takes effect before any
  // rewriting.
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(text)) return *rewritten;
  return text;
}

}  // namespace

urlpos_ptr get_urls_file(const char *file, const std::optional<std::string> &base) {
  std::optional<file_contents> contents = trov_read_file(file);
  if (!contents) {
    std::string name = escnonprint(file);
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name.c_str(), std::strerror(errno));
    return nullptr;
  }
  debug_logprintf("Loaded %s (size %s).\n", escnonprint(file),
                  number_to_static_string(static_cast<int64_t>(contents->length())));

  urlpos_ptr head;
  // `tail` points at the empty slot where the next record goes: first `head`, then the `next` of
  // the newest record. This keeps the list's order without walking the chain.
  urlpos_ptr *tail = &head;
  std::string_view rest = contents->view();
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = c_trim(rest.substr(0, newline));
    // A last line without a newline must empty `rest` explicitly: npos + 1 wraps to 0, and
    // substr(0) would yield the same line forever.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;

    std::string text = list_line_url(line, base);
    int error = URL_ERR_NONE;
    url_ptr parsed = url_parse(text, &error, nullptr, false);
    if (!parsed) {
      std::string name = escnonprint(file);
      std::string shown = escnonprint(url_masked_text(text).c_str());
      logprintf(LOG_UNLESS_QUIET, _("%s: Invalid URL %s: %s\n"), name.c_str(), shown.c_str(),
                url_error(text, error).c_str());
      // A bad line affects the exit status but does not stop the reading of the lines after it.
      inform_exit_status(OUTCOME_URL_ERROR);
      continue;
    }
    *tail = std::make_unique<urlpos>();
    (*tail)->parsed_url = std::move(parsed);
    tail = &(*tail)->next;
  }
  return head;
}

// ---- appending links ----

namespace {

/// A link text as it may appear in a message: credentials masked, escaped.
std::string shown_link(std::string_view text) { return escnonprint(url_masked_text(text)); }

// The two kinds of failure are reported differently: a relative link without a base gives a normal
// message, while a link that does not parse shows up only in debug output. Both return null.
url_ptr parse_link(std::string_view text, iri &i, link_scan_context &ctx,
                   std::optional<std::string_view> base) {
  // The debug lines' texts are built only when they are written.
  const bool debug = opt.debug;
  if (!base) {
    if (debug)
      debug_logprintf("%s: no base, merge will use \"%s\".\n", escnonprint(ctx.file_name), shown_link(text).c_str());
    // Without a base only a link with its own scheme can be used; "page.html" is reported and
    // dropped.
    if (!url_has_scheme(text)) {
      logprintf(LOG_UNLESS_QUIET, _("%s: Cannot resolve incomplete link %s.\n"), escnonprint(ctx.file_name),
                shown_link(text).c_str());
      return nullptr;
    }
    url_ptr u = url_parse(text, nullptr, &i, false);
    if (!u && debug)
      debug_logprintf("%s: link \"%s\" doesn't parse.\n", escnonprint(ctx.file_name), shown_link(text).c_str());
    return u;
  }
  const std::string merged = uri_merge(*base, text);
  if (debug) {
    debug_logprintf("%s: merge(%s, %s) -> %s\n", escnonprint(ctx.file_name), shown_link(*base).c_str(),
                    shown_link(text).c_str(), shown_link(merged).c_str());
  }
  url_ptr u = url_parse(merged, nullptr, &i, false);
  if (!u && debug)
    debug_logprintf("%s: merged link \"%s\" doesn't parse.\n", escnonprint(ctx.file_name), shown_link(merged).c_str());
  return u;
}

}  // namespace

urlpos *append_url(std::string_view link_text, int64_t offset, int64_t length, link_scan_context &ctx) {
  // Taken from the text as written, because the merged URL no longer shows whether the author of
  // the link gave a scheme.
  const bool has_scheme = url_has_scheme(link_text);
  std::optional<std::string_view> base = ctx.document_url;
  // The document's own base element takes precedence over its URL. `base` is only a view of the
  // context's string, so `own_base` must not change until the link has been parsed.
  if (ctx.own_base) base = *ctx.own_base;

  // A fresh record per link: the parse may change it.
  iri i = iri_initial();
  set_uri_encoding(i, opt.localencoding, true);
  i.to_utf8 = true;
  url_ptr u = parse_link(link_text, i, ctx, base);
  if (!u) return nullptr;
  if (opt.debug) debug_logprintf("appending %s to urlpos.\n", escnonprint(url_string(*u, CREDENTIALS_MASK_PASSWORD)));

  auto record = std::make_unique<urlpos>();
  record->parsed_url = std::move(u);
  record->offset = offset;
  record->length = length;
  // "a.html" sets written_relative and a link with a scheme sets written_absolute; "/a.html" sets
  // neither.
  record->written_relative = !has_scheme && !link_text.starts_with('/');
  record->written_absolute = has_scheme;
  ctx.links.push_back(std::move(record));
  // The pointer stays good while further links are added, since a growing vector moves the owning
  // pointers and not the records. Handlers use it to set flags on the new record.
  return ctx.links.back().get();
}

urlpos_ptr take_links(link_scan_context &ctx) {
  // Reversed and then stably sorted, records of equal offset end up newest
  // first.  Links are mostly found in document order: then nothing moves.
  const bool ascending =
      std::adjacent_find(ctx.links.begin(), ctx.links.end(), [](const urlpos_ptr &a, const urlpos_ptr &b) {
        // Equal offsets count as out of order too, because the newest of them has to come first
        // and so they must go through the reversal.
        return a->offset >= b->offset;
      }) == ctx.links.end();
  if (!ascending) {
    // Offsets 10, 40, 40', 20 in order of discovery reverse to 20, 40', 40, 10 and sort to 10, 20,
    // 40', 40. The sort must be stable, or the order of the equal pair would be left to chance.
    std::reverse(ctx.links.begin(), ctx.links.end());
    std::stable_sort(ctx.links.begin(), ctx.links.end(),
                     [](const urlpos_ptr &a, const urlpos_ptr &b) { return a->offset < b->offset; });
  }
  urlpos_ptr head;
  // Each record is put in front of the chain, so walking from the back leaves the lowest offset at
  // the head.
  for (auto it = ctx.links.rbegin(); it != ctx.links.rend(); ++it) {
    (*it)->next = std::move(head);
    head = std::move(*it);
  }
  ctx.links.clear();
  return head;
}

// The returned view points into scanner storage and must not be kept beyond the callback.
// `index_out` is written only on a match.
std::optional<std::string_view> find_attr(const scanned_tag &tag, std::string_view name, size_t *index_out) {
  for (size_t k = 0; k < tag.attributes.size(); ++k) {
    if (c_strcaseeq(tag.attributes[k].name, name)) {
      if (index_out) *index_out = k;
      return tag.attributes[k].value;
    }
  }
  return std::nullopt;
}

// ---- the tag and attribute tables ----

namespace {

// Bit values, so that a row can carry both: a frame's source is a page requisite and is also
// expected to be HTML.
enum link_attr_kind { LINK_ATTR_REQUISITE = 1, LINK_ATTR_HTML = 2 };

// The ids double as row numbers of `known_tags`, so a new tag needs its row at the same position
// there. KNOWN_TAG_COUNT must stay last.
enum known_tag_id {
  TAG_A, TAG_APPLET, TAG_AREA, TAG_BASE, TAG_BGSOUND, TAG_BODY, TAG_EMBED, TAG_FIG, TAG_FORM,
  TAG_FRAME, TAG_IFRAME, TAG_IMG, TAG_INPUT, TAG_LAYER, TAG_LINK, TAG_META, TAG_OBJECT,
  TAG_OVERLAY, TAG_SCRIPT, TAG_TABLE, TAG_TD, TAG_TH, TAG_VIDEO, TAG_AUDIO, TAG_SOURCE,
  KNOWN_TAG_COUNT
};

using tag_handler = void (*)(int tagid, const scanned_tag &tag, link_scan_context &ctx);

struct known_tag {
  int tagid;
  std::string_view name;
  tag_handler handler;
};

struct tag_url_attribute {
  int tagid;
  std::string_view attr_name;
  int kind;
};

// Rows of one tag must stay together, as tag_find_urls reads them as one run. The names also feed
// the scanner's attribute filter, and the base and link handlers depend on "href" getting in from
// here.
constexpr tag_url_attribute tag_url_attributes[] = {
    {TAG_A, "href", LINK_ATTR_HTML},
    {TAG_APPLET, "code", LINK_ATTR_REQUISITE},
    {TAG_AREA, "href", LINK_ATTR_HTML},
    {TAG_BGSOUND, "src", LINK_ATTR_REQUISITE},
    {TAG_BODY, "background", LINK_ATTR_REQUISITE},
    {TAG_EMBED, "href", LINK_ATTR_HTML},
    {TAG_EMBED, "src", LINK_ATTR_REQUISITE | LINK_ATTR_HTML},
    {TAG_FIG, "src", LINK_ATTR_REQUISITE},
    {TAG_FRAME, "src", LINK_ATTR_REQUISITE | LINK_ATTR_HTML},
    {TAG_IFRAME, "src", LINK_ATTR_REQUISITE | LINK_ATTR_HTML},
    {TAG_IMG, "href", LINK_ATTR_REQUISITE},
    {TAG_IMG, "lowsrc", LINK_ATTR_REQUISITE},
    {TAG_IMG, "src", LINK_ATTR_REQUISITE},
    {TAG_INPUT, "src", LINK_ATTR_REQUISITE},
    {TAG_LAYER, "src", LINK_ATTR_REQUISITE | LINK_ATTR_HTML},
    {TAG_OBJECT, "data", LINK_ATTR_REQUISITE},
    {TAG_OVERLAY, "src", LINK_ATTR_REQUISITE | LINK_ATTR_HTML},
    {TAG_SCRIPT, "src", LINK_ATTR_REQUISITE},
    {TAG_TABLE, "background", LINK_ATTR_REQUISITE},
    {TAG_TD, "background", LINK_ATTR_REQUISITE},
    {TAG_TH, "background", LINK_ATTR_REQUISITE},
    {TAG_VIDEO, "src", LINK_ATTR_REQUISITE},
    {TAG_VIDEO, "poster", LINK_ATTR_REQUISITE},
    {TAG_AUDIO, "src", LINK_ATTR_REQUISITE},
    {TAG_AUDIO, "poster", LINK_ATTR_REQUISITE},
    {TAG_SOURCE, "src", LINK_ATTR_REQUISITE},
};

/// Further attributes the handlers read.
constexpr std::string_view additional_attributes[] = {"rel",  "type",    "http-equiv", "name",
                                                      "content", "action", "style"};

constexpr bool url_attributes_sorted() {
  for (size_t k = 1; k < std::size(tag_url_attributes); ++k)
    if (tag_url_attributes[k - 1].tagid > tag_url_attributes[k].tagid) return false;
  return true;
}
// Checking for ascending ids is a simple way to prove adjacency; a stray row further down would
// otherwise be skipped silently.
static_assert(url_attributes_sorted(), "the rows of one tag must be adjacent");

constexpr bool has_url_attributes(int tagid) {
  for (const tag_url_attribute &row : tag_url_attributes)
    if (row.tagid == tagid) return true;
  return false;
}

// `p` must point into the buffer that `ctx.text` starts, as the scanner's raw positions do; the
// difference is meaningless for a pointer into a decoded value.
int64_t document_offset(const link_scan_context &ctx, const char *p) { return p - ctx.text; }

/// Appends the value of the tag's attribute number `index` at its raw position.
urlpos *append_attribute(const scanned_tag &tag, size_t index, link_scan_context &ctx) {
  const tag_attribute &a = tag.attributes[index];
  // The link is resolved from the decoded value, but the recorded span is that of the raw bytes,
  // quotes included, since decoding can change the length.
  return append_url(a.value, document_offset(ctx, a.raw_value_start), a.raw_value_length, ctx);
}

/// Appends the value of the tag's first attribute called `name`, if any.
urlpos *append_named_attribute(const scanned_tag &tag, std::string_view name, link_scan_context &ctx) {
  size_t index = 0;
  if (!find_attr(tag, name, &index)) return nullptr;
  return append_attribute(tag, index, ctx);
}

// Attributes form the outer loop so that links are added in document order, which usually spares
// take_links its sort. A repeated attribute yields a link each time, whereas
// append_named_attribute takes only the first.
void tag_find_urls(int tagid, const scanned_tag &tag, link_scan_context &ctx) {
  const auto *first = std::find_if(std::begin(tag_url_attributes), std::end(tag_url_attributes),
                                   [tagid](const tag_url_attribute &row) { return row.tagid == tagid; });
  for (size_t k = 0; k < tag.attributes.size(); ++k) {
    // The run of rows ends at the first other id. If the tag has no rows, `first` is the table's
    // end and the loop does not start.
    for (const auto *row = first; row != std::end(tag_url_attributes) && row->tagid == tagid; ++row) {
      if (!c_strcaseeq(tag.attributes[k].name, row->attr_name)) continue;
      if (urlpos *link = append_attribute(tag, k, ctx)) {
        if (row->kind & LINK_ATTR_REQUISITE) link->is_inline = true;
        if (row->kind & LINK_ATTR_HTML) link->html_expected = true;
      }
    }
  }
}

void tag_handle_base(int, const scanned_tag &tag, link_scan_context &ctx) {
  size_t index = 0;
  const std::optional<std::string_view> href = find_attr(tag, "href", &index);
  if (!href) return;
  // The element's own link is added before `own_base` is replaced, so it is not resolved against
  // itself. If it cannot be parsed, the base stays as it was.
  urlpos *link = append_attribute(tag, index, ctx);
  if (!link) return;
  link->no_download = true;
  link->is_base = true;
  // Merged with the document's URL, not with an earlier base element: for a document at /a/b.html,
  // "sub/" gives /a/sub/.
  ctx.own_base = ctx.document_url ? uri_merge(*ctx.document_url, *href) : std::string(*href);
}

void tag_handle_form(int, const scanned_tag &tag, link_scan_context &ctx) {
  if (urlpos *link = append_named_attribute(tag, "action", ctx)) link->no_download = true;
}

void tag_handle_link(int, const scanned_tag &tag, link_scan_context &ctx) {
  urlpos *link = append_named_attribute(tag, "href", ctx);
  if (!link) return;
  const std::optional<std::string_view> rel = find_attr(tag, "rel", nullptr);
  // Without a rel the link is still recorded, but with no expectation about its type.
  if (!rel) return;
  if (c_strcaseeq(*rel, "stylesheet")) {
    link->is_inline = true;
    link->css_expected = true;
  } else if (c_strcaseeq(*rel, "shortcut icon")) {
    link->is_inline = true;
  } else {
    const std::optional<std::string_view> type = find_attr(tag, "type", nullptr);
    // A missing type is taken as HTML; for an alternate with type "application/rss+xml" the flag
    // stays off.
    if (!type || c_strcaseeq(*type, "text/html")) link->html_expected = true;
  }
}

/// "5; url=next.html": the delay and the link text, or nothing.
std::optional<std::pair<int32_t, std::string_view>> parse_refresh(std::string_view content) {
  std::string_view rest = content;
  int64_t delay = 0;
  if (!read_decimal(rest, &delay, INT32_MAX)) {
    // No digits: a delay of 0; more than the largest delay: that delay.
    const size_t digits = std::find_if_not(rest.begin(), rest.end(), c_isdigit) - rest.begin();
    // "99999999999;url=x" has 11 digits and exceeds the limit, so the delay becomes INT32_MAX;
    // ";url=x" has none and keeps 0. Either way the digits are skipped so that the ";" comes next.
    if (digits > 0) delay = INT32_MAX;
    rest.remove_prefix(digits);
  }
  auto skip_space = [&rest] {
    while (!rest.empty() && c_isspace(rest.front())) rest.remove_prefix(1);
  };
  // A content of just "5" reloads the same page and names no link.
  if (!rest.starts_with(';')) return std::nullopt;
  rest.remove_prefix(1);
  skip_space();
  // The prefix test comes first, so there are at least three characters and substr(3, 1) cannot
  // throw; for a bare "url" it is empty and fails the comparison.
  if (!c_startswith_nocase(rest, "url") || rest.substr(3, 1) != "=") return std::nullopt;
  rest.remove_prefix(4);
  skip_space();
  return std::pair{static_cast<int32_t>(delay), rest};
}

/// True when a robots meta content forbids following links.
bool robots_nofollow_p(std::string_view content) {
  if (c_strcaseeq(content, "none")) return true;
  size_t p = 0;
  for (;;) {
    while (p < content.size() && c_isspace(content[p])) ++p;
    const size_t start = p;
    while (p < content.size() && content[p] != ',' && !c_isspace(content[p])) ++p;
    if (c_strcaseeq(content.substr(start, p - start), "nofollow")) return true;
    // For "noindex, nofollow" the first word ends at 7, where the comma is found; the next round
    // starts at 8, skips the space and matches "nofollow". Text between a word and its comma is
    // ignored.
    const size_t comma = content.find(',', p);
    if (comma == std::string_view::npos) return false;
    p = comma + 1;
  }
}

void tag_handle_meta(int, const scanned_tag &tag, link_scan_context &ctx) {
  const std::optional<std::string_view> name = find_attr(tag, "name", nullptr);
  const std::optional<std::string_view> http_equiv = find_attr(tag, "http-equiv", nullptr);
  size_t content_index = 0;
  const std::optional<std::string_view> content = find_attr(tag, "content", &content_index);
  if (!content) return;

  // http-equiv is examined before name, so an element with a refresh or content-type is not also
  // read as a robots element.
  if (http_equiv && c_strcaseeq(*http_equiv, "refresh")) {
    const auto refresh = parse_refresh(*content);
    if (!refresh) return;
    const tag_attribute &raw = tag.attributes[content_index];
    // The span covers the entire content value, delay included, while the link text is only the
    // part after "url=". That is why the delay is stored in the record.
    if (urlpos *link = append_url(refresh->second, document_offset(ctx, raw.raw_value_start),
                                  raw.raw_value_length, ctx)) {
      link->is_refresh = true;
      link->refresh_delay = refresh->first;
      link->html_expected = true;
    }
  } else if (http_equiv && c_strcaseeq(*http_equiv, "content-type")) {
    // A later content type that names a charset replaces an earlier one.
    if (std::optional<std::string> charset = parse_charset(*content)) ctx.meta_charset = std::move(charset);
  } else if (name && c_strcaseeq(*name, "robots")) {
    // Once set, the flag stays set for the rest of the document, whatever later robots elements
    // say.
    if (robots_nofollow_p(*content)) ctx.nofollow = true;
  }
}

constexpr known_tag known_tags[] = {
    {TAG_A, "a", tag_find_urls},           {TAG_APPLET, "applet", tag_find_urls},
    {TAG_AREA, "area", tag_find_urls},     {TAG_BASE, "base", tag_handle_base},
    {TAG_BGSOUND, "bgsound", tag_find_urls}, {TAG_BODY, "body", tag_find_urls},
    {TAG_EMBED, "embed", tag_find_urls},   {TAG_FIG, "fig", tag_find_urls},
    {TAG_FORM, "form", tag_handle_form},   {TAG_FRAME, "frame", tag_find_urls},
    {TAG_IFRAME, "iframe", tag_find_urls}, {TAG_IMG, "img", tag_find_urls},
    {TAG_INPUT, "input", tag_find_urls},   {TAG_LAYER, "layer", tag_find_urls},
    {TAG_LINK, "link", tag_handle_link},   {TAG_META, "meta", tag_handle_meta},
    {TAG_OBJECT, "object", tag_find_urls}, {TAG_OVERLAY, "overlay", tag_find_urls},
    {TAG_SCRIPT, "script", tag_find_urls}, {TAG_TABLE, "table", tag_find_urls},
    {TAG_TD, "td", tag_find_urls},         {TAG_TH, "th", tag_find_urls},
    {TAG_VIDEO, "video", tag_find_urls},   {TAG_AUDIO, "audio", tag_find_urls},
    {TAG_SOURCE, "source", tag_find_urls},
};
static_assert(std::size(known_tags) == KNOWN_TAG_COUNT);

constexpr bool known_tags_consistent() {
  for (size_t k = 0; k < std::size(known_tags); ++k) {
    if (known_tags[k].tagid != static_cast<int>(k)) return false;
    // A tag served by tag_find_urls without any URL attributes would never yield a link, so such a
    // row fails the build.
    if (known_tags[k].handler == tag_find_urls && !has_url_attributes(known_tags[k].tagid)) return false;
  }
  return true;
}
static_assert(known_tags_consistent(), "rows are indexed by tag id, and generic tags have URL attributes");

/// Looked up for every tag and attribute of every document: small tables
/// compared by length, not hashed.
struct interesting_sets {
  short_name_table<const known_tag *> tags;
  short_name_set attributes;
};
// Empty until init_interesting fills it. The mapper dereferences it unchecked, and the scanner's
// filter points into it, so it must not be reset during a scan.
std::optional<interesting_sets> interesting;

// ---- one document ----

void check_style_attr(const scanned_tag &tag, link_scan_context &ctx) {
  size_t index = 0;
  if (!find_attr(tag, "style", &index)) return;
  const tag_attribute &a = tag.attributes[index];
  int64_t start = document_offset(ctx, a.raw_value_start);
  int64_t length = a.raw_value_length;
  // The CSS scan must not see the quotes: a quoted value of raw length 11 at offset 100 becomes 9
  // bytes at offset 101.
  if (*a.raw_value_start == '"' || *a.raw_value_start == '\'') {
    ++start;
    length -= 2;
  }
  // An empty quoted value shrinks from 2 to 0 and has nothing to scan.
  if (length > 0) get_urls_css(ctx, start, length);
}

void collect_tags_mapper(const scanned_tag &tag, void *arg) {
  link_scan_context &ctx = *static_cast<link_scan_context *>(arg);
  // Tags that are unknown, ignored or not among the followed ones have no row, but their style
  // attributes are still examined below.
  if (const known_tag *const *row = interesting->tags.get(tag.name)) (*row)->handler((*row)->tagid, tag, ctx);
  check_style_attr(tag, ctx);
  // The text of a style element is known only once its end tag arrives. In '<style</style>' the
  // content start lies one past its end, and the last test keeps a length of -1 from the CSS scan.
  if (tag.is_end_tag && c_strcaseeq(tag.name, "style") && tag.content_start && tag.content_end &&
      tag.content_end >= tag.content_start) {
    get_urls_css(ctx, document_offset(ctx, tag.content_start), tag.content_end - tag.content_start);
  }
}

}  // namespace

void init_interesting() {
  // Later changes to the tag options have no effect until cleanup_html_url has dropped the sets.
  if (interesting) return;
  interesting_sets sets;
  short_name_table<const known_tag *> tags;
  for (const known_tag &row : known_tags) tags.put(row.name, &row);
  // Ignored tags go first and the followed ones are then picked from what remains, so a tag named
  // in both options is ignored. Names without a row in `known_tags` are dropped.
  for (const std::string &name : opt.ignoretags) tags.remove(name);
  if (!opt.followtags.empty()) {
    short_name_table<const known_tag *> followed;
    for (const std::string &name : opt.followtags)
      if (const known_tag *const *row = tags.get(name)) followed.put(name, *row);
    tags = std::move(followed);
  }
  sets.tags = std::move(tags);
  for (std::string_view name : additional_attributes) sets.attributes.add(name);
  for (const tag_url_attribute &row : tag_url_attributes) sets.attributes.add(row.attr_name);
  interesting = std::move(sets);
}

void cleanup_html_url() { interesting.reset(); }

std::optional<file_contents> read_scanned_document(const char *file) {
  std::optional<file_contents> contents = trov_read_file(file);
  if (!contents) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(file), std::strerror(errno));
    return std::nullopt;
  }
  debug_logprintf("Loaded %s (size %s).\n", escnonprint(file),
                  number_to_static_string(static_cast<int64_t>(contents->length())));
  return contents;
}

// The context borrows the contents, the file name and the URL (or the `base` setting) without
// copying them, so they must outlive the scan.
link_scan_context document_scan_context(const file_contents &contents, const char *file, const char *url) {
  link_scan_context ctx;
  ctx.text = contents.data();
  if (url)
    ctx.document_url = url;
  else if (opt.base)
    ctx.document_url = *opt.base;
  ctx.file_name = file;
  return ctx;
}

urlpos_ptr get_urls_html(const char *file, const char *url, bool *nofollow_out, iri *i) {
  std::optional<file_contents> contents = read_scanned_document(file);
  // On this path `nofollow_out` is left untouched, so the caller has to initialise it.
  if (!contents) return nullptr;
  return get_urls_html_in(*contents, file, url, nofollow_out, i);
}

urlpos_ptr get_urls_html_in(const file_contents &contents, const char *file, const char *url, bool *nofollow_out,
                            iri *i) {
  link_scan_context ctx = document_scan_context(contents, file, url);
  init_interesting();

  const int flags = SCAN_TRIM_VALUES | (opt.strictcomments ? SCAN_STRICT_COMMENTS : 0);
  // The tag filter stays empty because any tag may carry a style attribute, and the style element
  // itself has no row in `known_tags`. Only the attributes are filtered.
  map_html_tags(contents.data(), contents.length(), collect_tags_mapper, &ctx, flags, {},
                interesting->attributes);

  // Applied after the scan and only when no charset is known yet, so one already set takes
  // precedence over the document's own.
  if (i && !i->content_charset && ctx.meta_charset) set_content_encoding(*i, *ctx.meta_charset);
  debug_logprintf("no-follow in %s: %d\n", escnonprint(file), ctx.nofollow ? 1 : 0);
  if (nofollow_out) *nofollow_out = ctx.nofollow;
  return take_links(ctx);
}
