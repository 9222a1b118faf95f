// Feeds arbitrary bytes to the Unix, Windows NT and VMS listing parsers and
// renders each result as an index page.  No entry may have a name that is
// empty, absolute, holds a NUL byte or a "." or ".." element, and no name
// or link target may add markup to the page.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "ftp-ls.h"
#include "init.h"
#include "main.h"
#include "url.h"

namespace {

/// The page's own '<' and '"' characters: its fixed tags and DOCTYPE.
constexpr size_t template_tags = 14;
constexpr size_t template_quotes = 2;

void check_name(const listing_entry &e) {
  const std::string &name = e.name;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) std::abort();
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view element = std::string_view(name).substr(start, end == name.npos ? name.npos : end - start);
    if (element == "." || element == "..") std::abort();
    if (end == name.npos) break;
    start = end + 1;
  }
  if (e.link_target && e.link_target->find('\0') != std::string::npos) std::abort();
  if (e.permissions > 0777) std::abort();
}

void check_index(const fileinfo &list) {
  static const url_ptr base = [] {
    int error = 0;
    return url_parse("ftp://u@example.com/pub/", &error, nullptr, false);
  }();
  char *data = nullptr;
  size_t size = 0;
  output_stream.reset(open_memstream(&data, &size));
  if (!output_stream) return;
  if (ftp_index(nullptr, *base, list) != OUTCOME_FTP_OK) std::abort();
  output_stream.reset();
  const std::string_view page(data, size);
  size_t tags = 0, quotes = 0;
  for (char c : page) {
    tags += c == '<';
    quotes += c == '"';
  }
  std::free(data);
  if (tags != template_tags + 2 * list.size() || quotes != template_quotes + 2 * list.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  opt.verbose = 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const time_t now = 1718452800;  // a fixed day, so runs repeat
  for (int parser = 0; parser < 4; ++parser) {
    std::istringstream in(text);
    fileinfo list;
    switch (parser) {
      case 0: list = ftp_parse_unix_listing(in, false, now); break;
      case 1: list = ftp_parse_unix_listing(in, true, now); break;
      case 2: list = ftp_parse_winnt_listing(in); break;
      default: list = ftp_parse_vms_listing(in, now); break;
    }
    for (const listing_entry &e : list) check_name(e);
    check_index(list);
  }
  return 0;
}
