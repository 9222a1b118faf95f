// Recodes arbitrary text to UTF-8 from a charset chosen by the first byte,
// checks the result against a direct conversion where one is known, and
// parses the text as a URL with that charset: a parsed host is always ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "url.h"

namespace {

constexpr const char *charsets[] = {"UTF-8", "ISO-8859-1", "SHIFT_JIS", "ISO-2022-JP",
                                    "KOI8-R", "UTF-16",     "GB18030",   "NO-SUCH-CHARSET"};

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

/// Latin-1 to UTF-8 written out by hand, after the escapes of non-ASCII bytes are decoded.
std::string latin1_to_utf8(std::string_view text) {
  std::string decoded(text);
  url_unescape_non_ascii(decoded);
  std::string out;
  for (char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

void check_conversion(const char *charset, std::string_view text) {
  iri i;
  i.uri_charset = charset;
  std::string out;
  const bool converted = remote_to_utf8(i, text, out);
  if (converted) check(out != text || std::string_view(charset) == "UTF-8", "a conversion changes the text");
  if (std::string_view(charset) == "UTF-8") {
    check(converted == has_non_ascii(text), "UTF-8 text is copied exactly when it holds raw bytes");
    if (converted) check(out == text, "UTF-8 copy");
  } else if (std::string_view(charset) == "ISO-8859-1") {
    const std::string expected = latin1_to_utf8(text);
    check(converted == (expected != text), "Latin-1 converted when it changes");
    if (converted) check(out == expected, "Latin-1 result");
  }
}

void check_parse(const char *charset, std::string_view text) {
  iri_ptr record = iri_new();
  set_uri_encoding(*record, charset, true);
  url_ptr u = url_parse(text, nullptr, record.get(), true);
  if (!u) return;
  check(!has_non_ascii(u->host), "a parsed host is ASCII");
  url_ptr again = url_parse(u->text, nullptr, nullptr, false);
  check(again != nullptr, "own text parses");
  check(again->host == u->host, "own text keeps the host");
  (void)idn_decode(u->host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *charset = charsets[data[0] % std::size(charsets)];
  std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  opt.iri = true;
  url_set_settings({.iri = true});
  iri_set_settings({});
  // The conversions' own messages would drown the fuzzer's output.
  log_set_levels({.verbose = 0, .quiet = true});
  check_conversion(charset, text);
  check_parse(charset, text);
  return 0;
}
