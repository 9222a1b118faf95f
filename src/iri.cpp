// Internationalised URLs: charset state, IDNA host names, charset names.
#include "iri.h"

#include <cstdlib>

#include <idn2.h>
#include <langinfo.h>

#include "log.h"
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

void log_idn_failure(const char *format, int code) {
  logprintf(LOG_IF_VERBOSE, format, code, quote(idn2_strerror(code)));
}

}  // namespace

void iri_set_settings(const iri_settings &new_settings) { settings = new_settings; }

iri_ptr iri_new() {
  auto i = std::make_unique<iri>();
  i->uri_charset = settings.remoteencoding;
  i->to_utf8 = settings.iri;
  return i;
}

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
  // Conversion from other charsets is not performed; their URLs are used as they are.
  return false;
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
  char *raw = nullptr;
  int rc = idn2_to_unicode_8zlz(input.c_str(), &raw, 0);
  idn2_string decoded(raw);
  if (rc != IDN2_OK) {
    log_idn_failure(_("idn_decode failed (%d): %s\n"), rc);
    return std::nullopt;
  }
  return std::string(decoded.get());
}
