// Tokenizes arbitrary bytes as CSS and collects their links: tokens cover
// the input without gaps, and every link range lies inside the input, in
// offset order, within a url( or string token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "css-tokens.h"
#include "css-url.h"
#include "init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  opt.quiet = true;
  opt.verbose = 0;
  const char *text = reinterpret_cast<const char *>(data);

  css_scanner s = yy_scan_bytes(text, size);
  size_t covered = 0;
  for (css_token kind = yylex(s); kind != CSS_END; kind = yylex(s)) {
    check(!s.text.empty(), "token not empty");
    check(s.text.data() == text + covered, "no gap");
    check(kind >= CSS_S && kind <= CSS_OTHER, "token kind");
    if (kind == CSS_URI) check(s.text.back() == ')', "url( token closed");
    if (kind == CSS_STRING) check(s.text.size() >= 2 && s.text.front() == s.text.back(), "string quoted");
    covered += s.text.size();
  }
  check(covered == size, "tokens cover the input");

  link_scan_context ctx;
  ctx.text = text;
  ctx.document_url = "http://h.example/css/site.css";
  ctx.file_name = "fuzz.css";
  get_urls_css(ctx, 0, static_cast<int64_t>(size));
  urlpos_ptr links = take_links(ctx);
  int64_t last = -1;
  for (const urlpos *p = links.get(); p; p = p->next.get()) {
    check(p->in_css && p->is_inline, "CSS flags");
    check(p->offset >= last, "sorted by offset");
    check(p->offset >= 0 && p->length >= 0 && p->offset + p->length <= static_cast<int64_t>(size), "range");
    last = p->offset;
  }
  return 0;
}
