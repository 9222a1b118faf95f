// Collects the links of arbitrary bytes saved as an HTML document and
// checks the list: sorted by offset, every range inside the document, every
// record with a parsed URL.  The first byte chooses the settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  // Link messages would drown the fuzzer's output.
  opt.quiet = true;
  opt.verbose = 0;
  opt.strictcomments = mode & 1;
  opt.base.reset();
  if (mode & 2) opt.base = "http://base.example/dir/";

  // One scratch file per process, outside the corpus directory.
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("trov-fuzz-" + std::to_string(getpid()) + ".html")).string();
  const char *file = path.c_str();
  FILE *out = std::fopen(file, "wb");
  if (!out) return 0;
  std::fwrite(data + 1, 1, size - 1, out);
  std::fclose(out);
  const auto length = static_cast<int64_t>(size - 1);

  iri_ptr i = iri_new();
  bool nofollow = false;
  urlpos_ptr links = get_urls_html(file, (mode & 4) ? "http://h.example/d/x.html" : nullptr, &nofollow, i.get());
  int64_t last = -1;
  for (const urlpos *p = links.get(); p; p = p->next.get()) {
    check(p->parsed_url != nullptr, "parsed URL");
    check(p->offset >= last, "sorted by offset");
    check(p->offset >= 0 && p->length >= 0 && p->offset + p->length <= length, "range inside the document");
    check(!(p->written_relative && p->written_absolute), "relative or absolute");
    last = p->offset;
  }
  unlink(file);
  return 0;
}
