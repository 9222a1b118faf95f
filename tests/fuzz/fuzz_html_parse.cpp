// Scans arbitrary bytes as HTML and checks what the scanner reports: every
// position lies inside the document and inside its tag, tags come in
// document order, names are lower case, and content spans end at their end
// tag.  The first byte chooses the scan flags and the name filters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "hash.h"
#include "html-parse.h"

namespace {

struct document {
  const char *begin;
  const char *end;
  const char *last_tag = nullptr;
};

bool lower_name_p(std::string_view name) {
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '=' ||
        c == '/')
      return false;
  return !name.empty();
}

void check_tag(const scanned_tag &tag, void *arg) {
  auto &doc = *static_cast<document *>(arg);
  check(tag.tag_start >= doc.begin && tag.tag_end <= doc.end && tag.tag_start < tag.tag_end, "tag span");
  check(*tag.tag_start == '<', "tag starts at <");
  check(tag.tag_end[-1] == '>' || tag.tag_end[-1] == '<', "tag ends at > or <");
  check(!doc.last_tag || tag.tag_start > doc.last_tag, "document order");
  doc.last_tag = tag.tag_start;
  check(lower_name_p(tag.name), "tag name");
  check(tag.attr_count == static_cast<int>(tag.attributes.size()), "attribute count");
  for (const tag_attribute &a : tag.attributes) {
    check(lower_name_p(a.name), "attribute name");
    check(a.raw_value_start > tag.tag_start && a.raw_value_start + a.raw_value_length < tag.tag_end,
          "raw value inside the tag");
    check(a.raw_value_length > 0, "raw value present");
    // Decoding and trimming only ever shorten a value.
    check(a.value.size() <= static_cast<size_t>(a.raw_value_length), "value length");
  }
  check(!tag.content_start == !tag.content_end, "content span complete");
  if (tag.content_start) {
    check(tag.is_end_tag, "contents only at end tags");
    // A start tag cut short by the "<" of its own end tag has its contents
    // start one past that "<".
    check(tag.content_start >= doc.begin && tag.content_start <= tag.content_end + 1, "content order");
    check(tag.content_end == tag.tag_start, "contents end at the end tag");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;

  static string_set tags = [] {
    string_set s;
    for (const char *name : {"a", "p", "style", "B"}) s.add(name);
    return s;
  }();
  static nocase_string_set attributes = [] {
    nocase_string_set s;
    for (const char *name : {"href", "src", "style"}) s.add(name);
    return s;
  }();

  document doc{text, text + length};
  const html_name_filter tag_filter = (mode & 4) ? html_name_filter(tags) : html_name_filter();
  const html_name_filter attribute_filter = (mode & 8) ? html_name_filter(attributes) : html_name_filter();
  map_html_tags(text, length, check_tag, &doc, static_cast<int>(mode & 3), tag_filter, attribute_filter);
  return 0;
}
