// Converts the links of arbitrary bytes saved as an HTML or CSS document:
// every other link points at a downloaded file, the rest at nothing.  The
// converted document must exist, no temporary file may be left beside it,
// a document without a converted link stays as it was, and a changed one
// has the original as its backup.  The first byte chooses the settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.h"
#include "convert.h"
#include "css-url.h"
#include "html-url.h"
#include "init.h"

namespace {

std::string contents(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  opt.quiet = true;
  opt.verbose = 0;
  opt.adjustextension = mode & 1;
  opt.backupconverted = mode & 2;
  const bool css = mode & 4;

  // One scratch directory per process, outside the corpus directory.
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trov-fuzz-convert-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "h" / "d");
  const std::string file = (dir / "h" / "d" / (css ? "x.css" : "x.html")).string();
  const std::string document(reinterpret_cast<const char *>(data + 1), size - 1);
  std::ofstream(file, std::ios::binary) << document;

  const char *url = css ? "http://h/d/x.css" : "http://h/d/x.html";
  register_download(url, file);
  css ? register_css(file) : register_html(file);
  downloaded_file(DLMODE_PLAIN, file);
  urlpos_ptr links = css ? get_urls_css_file(file.c_str(), url) : get_urls_html(file.c_str(), url, nullptr, nullptr);
  int n = 0;
  bool converted = false;
  for (const urlpos *p = links.get(); p; p = p->next.get(), ++n) {
    if (p->is_base || !p->written_absolute) converted = true;
    if (n % 2 == 0) {
      register_download(p->parsed_url->text, (dir / ("f" + std::to_string(n) + "?#%; '")).string());
      converted = true;
    }
  }
  convert_all_links();

  check(std::filesystem::exists(file), "document kept");
  for (const auto &entry : std::filesystem::directory_iterator(dir / "h" / "d"))
    check(entry.path().filename().string().find("trov-tmp") == std::string::npos, "no temporary file left");
  if (!converted) check(contents(file) == document, "unconverted document unchanged");
  if (opt.backupconverted && contents(file) != document)
    check(contents(file + ".orig") == document, "backup is the original");
  convert_cleanup();
  std::filesystem::remove_all(dir);
  return 0;
}
