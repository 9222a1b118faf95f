// Internationalised URLs: the per-retrieval charset state, IDNA conversion of
// host names, charset names from Content-Type values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The charset state of one retrieval, passed to url_parse and the link collectors.
struct iri {
  std::optional<std::string> uri_charset;       ///< charset of the URLs of the current page or server
  std::optional<std::string> content_charset;   ///< charset declared for the document content
  std::optional<std::string> unconverted_text;  ///< the last URL text before conversion to UTF-8
  bool to_utf8 = false;                         ///< convert URLs to UTF-8 before parsing
};

using iri_ptr = std::unique_ptr<iri>;

/// The settings new charset states start from, named after the settings
/// they come from; start-up hands them over whenever they change.
struct iri_settings {
  bool iri = true;                                ///< URLs are converted to UTF-8
  std::optional<std::string> remoteencoding{};    ///< the servers' charset, fixed by the user
};

/// Replaces the settings in force.
void iri_set_settings(const iri_settings &settings);

/// uri_charset from `remoteencoding`, to_utf8 from the `iri` setting.
iri iri_initial();
/// iri_initial on the heap.
iri_ptr iri_new();
iri_ptr iri_dup(const iri &i);
inline void iri_free(iri_ptr &i) { i.reset(); }

/// Unless forced, does nothing while `remoteencoding` is set.
void set_uri_encoding(iri &i, std::optional<std::string_view> charset, bool force);
void set_content_encoding(iri &i, std::optional<std::string_view> charset);

/// The charset name of a Content-Type value, or nothing.
std::optional<std::string> parse_charset(std::string_view content_type);
/// True when the name is ASCII without white space; otherwise logs "Encoding %s isn't valid".
bool check_encoding_name(std::string_view name);
/// The charset of the current locale (CHARSET when set, else the locale's codeset, else "ASCII").
std::string find_locale();

/// True when a UTF-8 text different from `text` was produced into `out`.
bool remote_to_utf8(const iri &i, std::string_view text, std::string &out);
/// The IDNA ASCII form of `host`, or nothing.
std::optional<std::string> idn_encode(const iri &i, std::string_view host);
/// The host in Unicode (locale's charset), or nothing.
std::optional<std::string> idn_decode(std::string_view host);
