// Throughput of the document scanners on generated pages: the tag scanner
// alone (every attribute recorded, and only link attributes recorded), link
// collection from a saved HTML document, CSS link collection, and hostile
// pages: unclosed start tags followed by unmatched end tags, and unclosed
// comments.  Saved documents named on the command line (pages of a mirrored
// site, say) are also collected from, as one more case.
//
//   bench_html_scan [megabytes [cases [file...]]]
//     megabytes: input per case (default 64)
//     cases: a comma-separated choice of scan,links,html,css,hostile,files
//            (default all)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "css-url.h"
#include "hash.h"
#include "html-parse.h"
#include "html-url.h"
#include "init.h"

namespace {

/// Deterministic pseudo-random numbers, so every run scans the same page.
struct lcg {
  // The seed is fixed and each page builder starts its own generator, so the text of one page does
  // not depend on which others were built before it.
  uint64_t state = 0x2545f4914f6cdd1dULL;
  unsigned next(unsigned limit) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator modulo 2^64 repeat after short periods, so only the top 31 bits
    // are used. The limit must not be zero.
    return static_cast<unsigned>((state >> 33) % limit);
  }
};

// Callers draw an index with next(16), so that number must change together with the count of words
// here.
const char *const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit",
                             "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "et"};

// Takes the generator by reference, so successive calls continue one sequence instead of repeating
// the same words. The text always ends in a separator.
void append_text(std::string &out, lcg &rng, int count) {
  for (int k = 0; k < count; ++k) {
    out += words[rng.next(16)];
    out += rng.next(12) == 0 ? ", " : " ";
  }
}

/// A page of articles with headings, paragraphs, links, images, lists,
/// comments, entities, a style element and style attributes.
std::string ordinary_page(size_t size) {
  lcg rng;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Generated page</title><link rel=\"stylesheet\" href=\"/css/site.css\">"
      "<style>body { background: url(/img/bg.png) } h2 { font-size: 1.5em }</style>"
      "<script src=\"/js/app.js\"></script></head>\n<body class=\"home\">\n";
  // The size is tested only between articles, so the page ends on a whole article and comes out
  // somewhat longer than asked.
  for (unsigned n = 0; page.size() < size; ++n) {
    const std::string id = std::to_string(n);
    page += "<div class=\"post\" id=\"post-" + id + "\">\n<h2><a href=\"/articles/" + id +
            ".html\" title=\"Article " + id + "\">";
    append_text(page, rng, 5);
    page += "</a></h2>\n<p>";
    // Gives paragraphs of 40 to 79 words.
    append_text(page, rng, 40 + static_cast<int>(rng.next(40)));
    page += " <a href=\"https://example.com/search?q=" + id + "&amp;page=2\">more &raquo;</a> ";
    append_text(page, rng, 30);
    page += "</p>\n<img src=\"/img/" + id + ".jpg\" alt=\"Picture " + id +
            "\" width=\"640\" height=\"480\">\n<!-- article " + id + " -->\n<ul class=\"tags\">";
    // Tag links have only 16 possible targets and so recur across the page, while the links built
    // from the article number are all different.
    for (int t = 0; t < 3; ++t) page += "<li><a href=\"/tag/" + std::string(words[rng.next(16)]) + "\">tag</a></li>";
    page += "</ul>\n<p style=\"color: #333\"><em>";
    append_text(page, rng, 12);
    page += "</em> &copy; 2024</p>\n</div>\n";
  }
  page += "</body></html>\n";
  return page;
}

// Each round adds one url() among selectors, numbers and a comment that hold no link, so most of
// the text is there to be skipped.
std::string style_sheet(size_t size) {
  lcg rng;
  std::string css = "@import url(\"/css/base.css\");\n@charset \"utf-8\";\n";
  for (unsigned n = 0; css.size() < size; ++n) {
    const std::string id = std::to_string(n);
    // Adding 100 to a draw below 800 gives 100 to 899, always three digits and thus a well-formed
    // short colour.
    css += ".item-" + id + " > a:hover, #main .c" + id + " { color: #" + std::to_string(100 + rng.next(800)) +
           "; margin: 0 " + std::to_string(rng.next(20)) + "px 1.5em; }\n/* section " + id + " */\n.bg-" + id +
           " { background: url(/img/bg-" + id + ".png) no-repeat 50% 0; font: 12px/1.4 sans-serif !important }\n";
  }
  return css;
}

// If every end tag searched all the open start tags, 200000 of each would cost 40 billion steps
// for a page of only 1.6 MB.
std::string hostile_page(size_t tags) {
  std::string page;
  for (size_t k = 0; k < tags; ++k) page += "<br>";
  for (size_t k = 0; k < tags; ++k) page += "</x>";
  return page;
}

// The argument must point to a size_t, the counter that the callers hand to map_html_tags.
void count_tag(const scanned_tag &, void *arg) { ++*static_cast<size_t *>(arg); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A megabyte is 10^6 bytes here. The rate keeps its fraction but the total is cut to whole
// megabytes, so 1.6 MB prints as 1. The extra text lands inside the parentheses and brings its own
// leading comma.
void report(const char *what, size_t bytes, double seconds, const std::string &extra) {
  std::printf("%-44s %8.1f MB/s  (%zu MB in %.3f s%s)\n", what, bytes / seconds / 1e6, bytes / 1000000, seconds,
              extra.c_str());
}

void bench_scanner(const char *what, const std::string &page, size_t total, html_name_filter attributes) {
  size_t tags = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  // Whole passes only: a page just over 1 MB is scanned 64 times for a total of 64 MB.
  while (bytes < total) {
    map_html_tags(page.data(), page.size(), count_tag, &tags, SCAN_TRIM_VALUES, {}, attributes);
    bytes += page.size();
  }
  // bytes is the number of passes times the page size, so this quotient is the tag count of a
  // single pass.
  report(what, bytes, seconds_since(start), ", " + std::to_string(tags * page.size() / bytes) + " tags a page");
}

size_t file_size(const char *file) {
  FILE *in = std::fopen(file, "rb");
  if (!in || std::fseek(in, 0, SEEK_END) != 0) {
    std::perror(file);
    std::exit(1);
  }
  const long size = std::ftell(in);
  std::fclose(in);
  return static_cast<size_t>(size);
}

/// Collects the links of each file in turn, as a crawl of their site would.
void bench_files(const char *what, const std::vector<const char *> &files, size_t total) {
  size_t links = 0, bytes = 0, pages = 0;
  std::vector<size_t> sizes;
  // Sizes are taken before the clock starts, which keeps this extra opening of files out of the
  // result and stops on an unreadable file before any timing.
  for (const char *file : files) sizes.push_back(file_size(file));
  const auto start = std::chrono::steady_clock::now();
  // The total is tested after a full round, so every file is read equally often and the average
  // number of links weighs them alike.
  while (bytes < total) {
    for (size_t k = 0; k < files.size(); ++k) {
      const std::string url = std::string("http://example.org/dir/") + files[k];
      urlpos_ptr list = get_urls_html(files[k], url.c_str(), nullptr, nullptr);
      for (const urlpos *p = list.get(); p; p = p->next.get()) ++links;
      bytes += sizes[k];
      ++pages;
    }
  }
  report(what, bytes, seconds_since(start), ", " + std::to_string(links / pages) + " links a page");
}

void bench_collection(const std::string &page, size_t total) {
  const char *file = "html_scan_bench.html";
  FILE *out = std::fopen(file, "wb");
  // fclose is checked too, because buffered data may fail to reach the disk only at that point.
  if (!out || std::fwrite(page.data(), 1, page.size(), out) != page.size() || std::fclose(out) != 0) {
    std::perror(file);
    std::exit(1);
  }
  bench_files("get_urls_html (read, scan, resolve, parse)", {file}, total);
  // Every pass reads the file again, so it can go only after the last one.
  std::remove(file);
}

void bench_css(const std::string &css, size_t total) {
  size_t links = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (bytes < total) {
    // A fresh context for each pass keeps links of earlier passes from being counted again.
    link_scan_context ctx;
    ctx.text = css.data();
    ctx.document_url = "http://example.org/css/site.css";
    get_urls_css(ctx, 0, static_cast<int64_t>(css.size()));
    links += ctx.links.size();
    bytes += css.size();
  }
  report("get_urls_css", bytes, seconds_since(start),
         ", " + std::to_string(links * css.size() / bytes) + " links a sheet");
}

/// One scan of a page built to make a careless scanner quadratic.
void bench_hostile(const char *what, const std::string &page) {
  size_t tags = 0;
  const auto start = std::chrono::steady_clock::now();
  map_html_tags(page.data(), page.size(), count_tag, &tags, SCAN_TRIM_VALUES, {}, {});
  report(what, page.size(), seconds_since(start), ", " + std::to_string(tags) + " tags");
}

}  // namespace

int main(int argc, char **argv) {
  const size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) * 1000000;
  const std::string cases = argc > 2 ? argv[2] : "scan,links,html,css,hostile,files";
  auto wanted = [&cases](std::string_view name) {
    // Commas around both the list and the name make only whole names match: "html,css" becomes
    // ",html,css,", which contains ",css," but not ",cs,".
    return ("," + cases + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  // With fewer than three arguments both ends of the range are argv + argc, which gives an empty
  // list.
  const std::vector<const char *> files(argv + std::min(argc, 3), argv + argc);
  opt.quiet = true;
  const std::string page = ordinary_page(1000000);

  if (wanted("scan")) bench_scanner("map_html_tags, every attribute", page, total, {});
  nocase_string_set link_attributes;
  for (const char *name : {"href", "src", "lowsrc", "background", "data", "code", "poster", "rel", "type",
                           "http-equiv", "name", "content", "action", "style"})
    link_attributes.add(name);
  if (wanted("links")) bench_scanner("map_html_tags, link attributes", page, total, link_attributes);
  if (wanted("html")) bench_collection(page, total);
  if (wanted("css")) bench_css(style_sheet(1000000), total);

  if (wanted("hostile")) {
    bench_hostile("map_html_tags, 200000 <br> then 200000 </x>", hostile_page(200000));
    std::string comments;
    // Makes 1 MB without a single comment end. Searching to the end of the page from each opener
    // would read about 125 billion bytes.
    for (int k = 0; k < 250000; ++k) comments += "<!--";
    bench_hostile("map_html_tags, 250000 unclosed <!--", comments);
  }
  // The test for files is needed because "files" is among the default cases: with an empty list
  // bench_files would add no bytes and never reach its total.
  if (wanted("files") && !files.empty())
    bench_files(("get_urls_html, the " + std::to_string(files.size()) + " files given").c_str(), files, total);
  return 0;
}
