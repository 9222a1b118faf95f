// Internationalised URLs: charset state, IDNA host names, charset names.
#include "iri.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

iri_settings settings;

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

/// Stores `charset` in `field` unless it already holds the same name.
void replace_charset(std::optional<std::string> &field, std::optional<std::string_view> charset) {
  if (field && charset && c_strcaseeq(*field, *charset)) return;
  if (charset)
    field = std::string(*charset);
  else
    field.reset();
}

void debug_charset(const char *format, std::optional<std::string_view> charset) {
  if (!log_levels().debug) return;
  std::string name = charset ? std::string(*charset) : std::string();
  debug_logprintf(format, charset ? quote(name.c_str()) : "None");
}

struct idn2_deleter {
  void operator()(char *p) const { idn2_free(p); }
};
using idn2_string = std::unique_ptr<char, idn2_deleter>;

/// A host label made of letters, digits and hyphens only (empty labels pass).
bool ldh_host(std::string_view host) {
  for (char c : host) {
    if (!c_isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

/// An open iconv conversion, closed when dropped.
struct iconv_handle {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  iconv_handle() = default;
  explicit iconv_handle(iconv_t d) : cd(d) {}
  iconv_handle(iconv_handle &&o) noexcept : cd(o.cd) { o.cd = reinterpret_cast<iconv_t>(-1); }
  iconv_handle &operator=(iconv_handle &&) = delete;
  ~iconv_handle() {
    if (valid()) iconv_close(cd);
  }
  bool valid() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

/// One conversion to UTF-8 per charset name (case-insensitive), opened on first
/// use and reset before each text; a name iconv does not know is remembered too.
iconv_t utf8_converter(const std::string &charset) {
  static std::map<std::string, iconv_handle> converters;
  std::string key;
  for (char c : charset) key += c_tolower(c);
  auto found = converters.find(key);
  if (found == converters.end())
    found = converters.emplace(key, iconv_handle(iconv_open("UTF-8", charset.c_str()))).first;
  if (!found->second.valid()) {
    logprintf(LOG_IF_VERBOSE, _("Conversion from %s to %s isn't supported\n"), quote_n(0, charset),
              quote_n(1, "UTF-8"));
    return found->second.cd;
  }
  iconv(found->second.cd, nullptr, nullptr, nullptr, nullptr);
  return found->second.cd;
}

/// Runs the conversion over `in` into `out`. An invalid or incomplete sequence
/// is reported once and its first byte copied unchanged; false on any other error.
bool run_conversion(iconv_t cd, std::string_view in, std::string &out) {
  out.assign(in.size() * 2, '\0');
  char *src = const_cast<char *>(in.data());
  size_t src_left = in.size();
  size_t written = 0;
  bool reported = false;
  for (;;) {
    char *dst = out.data() + written;
    size_t dst_left = out.size() - written;
    // Once the input is used up, a last call writes what a stateful charset still holds.
    const bool flushing = src_left == 0;
    const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left) : iconv(cd, &src, &src_left, &dst, &dst_left);
    written = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      if (!reported) logputs(LOG_IF_VERBOSE, _("Incomplete or invalid multibyte sequence encountered\n"));
      reported = true;
      if (dst_left == 0) out.resize(out.size() + 2 * src_left + 1);
      out[written++] = *src++;
      --src_left;
    } else if (errno == E2BIG) {
      out.resize(out.size() + 2 * src_left + 16);
    } else {
      logprintf(LOG_IF_VERBOSE, _("Unhandled errno %d\n"), errno);
      return false;
    }
  }
  out.resize(written);
  return true;
}

/// The text in UTF-8, converted from `charset` after decoding its escapes of
/// non-ASCII bytes; nothing when the conversion cannot be made.
std::optional<std::string> convert_to_utf8(const std::string &charset, std::string_view text) {
  iconv_t cd = utf8_converter(charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string input(text);
  url_unescape_non_ascii(input);
  std::string out;
  if (!run_conversion(cd, input, out)) return std::nullopt;
  // A text that comes out as it went in (any ASCII URL) is not worth a line.
  if (out != text)
    logprintf(LOG_IF_VERBOSE, _("converted '%s' (%s) -> '%s' (%s)\n"), url_masked_text(text).c_str(),
              charset.c_str(), url_masked_text(out).c_str(), "UTF-8");
  return out;
}

/// True when `text` holds no byte above 0x7F, neither raw nor escaped.
bool ascii_text_p(std::string_view text) {
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) return false;
    if (c == '%') {
      const std::optional<char> escaped = url_escape_at(text, k);
      if (escaped && static_cast<unsigned char>(*escaped) >= 0x80) return false;
    }
  }
  return true;
}

/// True when the conversion turns `in` into itself without any complaint.
bool converts_to_itself(iconv_t cd, std::string_view in) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[512];
  char *src = const_cast<char *>(in.data());
  size_t src_left = in.size();
  char *dst = out;
  size_t dst_left = sizeof out;
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0) return false;
  if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) return false;
  return std::string_view(out, sizeof out - dst_left) == in;
}

/// True when `charset` writes every ASCII byte as that byte, alone and in a
/// row, so that an ASCII text needs no conversion.  Asked of iconv once per
/// name (case-insensitive).
bool ascii_superset_p(const std::string &charset) {
  static std::map<std::string, bool> known;
  std::string key;
  for (char c : charset) key += c_tolower(c);
  if (auto found = known.find(key); found != known.end()) return found->second;
  iconv_handle handle(iconv_open("UTF-8", charset.c_str()));
  bool same = handle.valid();
  std::string all;
  for (int c = 0; c < 0x80 && same; ++c) {
    all += static_cast<char>(c);
    same = converts_to_itself(handle.cd, all.substr(all.size() - 1));
  }
  same = same && converts_to_itself(handle.cd, all);
  known.emplace(key, same);
  return same;
}

void log_idn_failure(const char *format, int code) {
  logprintf(LOG_IF_VERBOSE, format, code, quote(idn2_strerror(code)));
}

/// Whether the UTF-8 text holds a C0 or C1 control character or DEL.
bool has_control_character(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

void iri_set_settings(const iri_settings &new_settings) { settings = new_settings; }

iri iri_initial() {
  iri i;
  i.uri_charset = settings.remoteencoding;
  i.to_utf8 = settings.iri;
  return i;
}

iri_ptr iri_new() { return std::make_unique<iri>(iri_initial()); }

iri_ptr iri_dup(const iri &i) { return std::make_unique<iri>(i); }

void set_uri_encoding(iri &i, std::optional<std::string_view> charset, bool force) {
  debug_charset("URI encoding = %s\n", charset);
  if (!force && settings.remoteencoding) return;
  replace_charset(i.uri_charset, charset);
}

void set_content_encoding(iri &i, std::optional<std::string_view> charset) {
  debug_charset("URI content encoding = %s\n", charset);
  if (settings.remoteencoding) return;
  replace_charset(i.content_charset, charset);
}

bool check_encoding_name(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || c_isspace(c)) {
      std::string copy(name);
      logprintf(LOG_IF_VERBOSE, _("Encoding %s isn't valid\n"), quote(copy.c_str()));
      return false;
    }
  }
  return true;
}

std::optional<std::string> parse_charset(std::string_view content_type) {
  constexpr std::string_view key = "charset=";
  size_t found = 0;
  while (found + key.size() <= content_type.size() && !c_startswith_nocase(content_type.substr(found), key)) ++found;
  if (found + key.size() > content_type.size()) return std::nullopt;
  std::string_view name = content_type.substr(found + key.size());
  size_t stop = 0;
  while (stop < name.size() && !c_isspace(name[stop])) ++stop;
  name = name.substr(0, stop);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name.empty() || !check_encoding_name(name)) return std::nullopt;
  return std::string(name);
}

std::string find_locale() {
  // The program set the locale from the environment at start-up.
  const char *charset = std::getenv("CHARSET");
  if (charset && *charset) return charset;
  charset = nl_langinfo(CODESET);
  if (charset && *charset) return charset;
  return "ASCII";
}

bool remote_to_utf8(const iri &i, std::string_view text, std::string &out) {
  if (!i.uri_charset) return false;
  if (c_strcaseeq(*i.uri_charset, "UTF-8")) {
    // Already UTF-8: report raw bytes as converted, so the parser re-encodes them.
    if (!has_non_ascii(text)) return false;
    out = std::string(text);
    return true;
  }
  // An ASCII text comes out of such a charset as it went in.
  if (ascii_text_p(text) && ascii_superset_p(*i.uri_charset)) return false;
  std::optional<std::string> converted = convert_to_utf8(*i.uri_charset, text);
  if (!converted || *converted == text) return false;
  out = std::move(*converted);
  return true;
}

std::optional<std::string> idn_encode(const iri &i, std::string_view host) {
  std::string utf8;
  if (!i.to_utf8) {
    if (!remote_to_utf8(i, host, utf8)) return std::nullopt;
  } else {
    utf8 = std::string(host);
  }
  char *raw = nullptr;
  int rc = idn2_to_ascii_8z(utf8.c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) rc = idn2_to_ascii_8z(utf8.c_str(), &raw, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  idn2_string ascii(raw);
  if (rc != IDN2_OK) {
    log_idn_failure(_("idn_encode failed (%d): %s\n"), rc);
    return std::nullopt;
  }
  // Without the STD3 rules the library lets "_" and other punctuation
  // through; such a name is refused rather than silently altered.
  if (!ldh_host(ascii.get())) {
    log_idn_failure(_("idn_encode failed (%d): %s\n"), IDN2_DISALLOWED);
    return std::nullopt;
  }
  return std::string(ascii.get());
}

std::optional<std::string> idn_decode(std::string_view host) {
  std::string input(host);
  // The decoded name is shown as it stands, so a label that decodes to a
  // control character (which a terminal would act on) is refused and the
  // ASCII form shown instead.
  char *utf8_raw = nullptr;
  int rc = idn2_to_unicode_8z8z(input.c_str(), &utf8_raw, 0);
  idn2_string utf8(utf8_raw);
  if (rc == IDN2_OK && has_control_character(utf8.get())) rc = IDN2_DISALLOWED;
  char *raw = nullptr;
  if (rc == IDN2_OK) rc = idn2_to_unicode_8zlz(input.c_str(), &raw, 0);
  idn2_string decoded(raw);
  if (rc != IDN2_OK) {
    log_idn_failure(_("idn_decode failed (%d): %s\n"), rc);
    return std::nullopt;
  }
  return std::string(decoded.get());
}
