// URL parsing, escaping and merging; the scheme table; the local file name
// a URL is stored under.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct iri;

enum scheme_id {
  SCHEME_ID_HTTP = 0,
  SCHEME_ID_HTTPS = 1,
  SCHEME_ID_FTP = 2,
  SCHEME_ID_INVALID = 3  ///< end of the table; "no supported scheme"
};

enum scheme_flag_bits {
  SCHEME_FLAG_DISABLED = 1,  ///< the scheme is treated as unknown
  SCHEME_FLAG_PARAMS = 2,    ///< the URL may carry ";params"
  SCHEME_FLAG_QUERY = 4,     ///< the URL may carry "?query"
  SCHEME_FLAG_FRAGMENT = 8,  ///< the URL may carry "#fragment"
};

struct scheme_info {
  const char *name;
  const char *prefix;  ///< name followed by "://"
  int default_port;
  int flags;
};

/// One entry per scheme_id, the last (SCHEME_ID_INVALID) without a name.
/// Mutable: scheme_disable sets SCHEME_FLAG_DISABLED.
extern scheme_info supported_schemes[SCHEME_ID_INVALID + 1];

enum url_error_code {
  URL_ERR_NONE = 0,
  URL_ERR_UNSUPPORTED_SCHEME = 1,
  URL_ERR_SCHEME_MISSING = 2,
  URL_ERR_INVALID_HOST = 3,
  URL_ERR_BAD_PORT = 4,
  URL_ERR_INVALID_USER = 5,
  URL_ERR_UNTERMINATED_IPV6 = 6,
  URL_ERR_IPV6_UNSUPPORTED = 7,  ///< kept for the message table; never returned
  URL_ERR_INVALID_IPV6 = 8,
};

/// What every display writes in place of a password.
inline constexpr const char PASSWORD_MASK[] = "*password*";

enum url_auth_mode {
  CREDENTIALS_SHOW = 0,
  CREDENTIALS_MASK_PASSWORD = 1,  ///< the password is written as "*password*"
  CREDENTIALS_OMIT = 2,
};

/// A parsed URL.  `text` is the internal key (queue, registry) and may hold
/// a password: never print it, print url_string(u, CREDENTIALS_MASK_PASSWORD).
struct url {
  std::string text;
  scheme_id scheme = SCHEME_ID_INVALID;
  std::string host;  ///< lower-case, unescaped; IPv6 literal without brackets
  int port = 0;
  std::string path;  ///< escaped, without the leading "/", dot segments removed
  std::optional<std::string> params;    ///< after ";" (FTP only)
  std::optional<std::string> query;     ///< after "?" (HTTP and HTTPS only)
  std::optional<std::string> fragment;  ///< after "#"
  std::string directory;  ///< unescaped part of `path` before its last "/"
  std::string file_part;  ///< unescaped part of `path` after its last "/"
  std::optional<std::string> user;      ///< unescaped
  std::optional<std::string> password;  ///< unescaped; empty after "u:@"
};

using url_ptr = std::unique_ptr<url>;

/// Parses `text`; null on failure with the url_error_code stored in *error
/// (when error is not null).  `i` may be null.  `percent_encode` runs
/// reencode_escapes on the input first.
url_ptr url_parse(std::string_view text, int *error, iri *i, bool percent_encode);
/// The message for a failed parse of `text` with `error`.
std::string url_error(std::string_view text, int error);
inline void url_free(url_ptr &u) { u.reset(); }

/// scheme://[user[:password]@]host[:port]/path[;params][?query], never the fragment.
std::string url_string(const url &u, url_auth_mode mode);
/// The host as written in a URL or a Host header: "[::1]" for a host that
/// holds a ":" (an IPv6 address), else unchanged.
std::string bracketed_host(std::string_view host);
/// The text as it may be shown: url_string in CREDENTIALS_MASK_PASSWORD when
/// it parses, else the text with the password of its user information masked.
std::string url_masked_text(std::string_view text);
/// "/" + path [";" params] ["?" query]: the HTTP request target.
std::string url_full_path(const url &u);
/// Replace `directory` / `file_part` with the (unescaped) argument and
/// rebuild `path` and `text`.
void url_set_dir(url &u, std::string_view dir);
void url_set_file(url &u, std::string_view file);

/// The absolute form of `link` relative to `base`.
std::string uri_merge(std::string_view base, std::string_view link);
/// "host/path" -> "http://host/path", "host:dir/f" -> "ftp://host/dir/f";
/// nothing when the text needs no rewriting.
std::optional<std::string> rewrite_shorthand_url(std::string_view text);

/// True when the text starts with [A-Za-z0-9+-]+ ":".
bool url_has_scheme(std::string_view text);
/// The enabled scheme whose prefix starts the text (any case), else SCHEME_ID_INVALID.
scheme_id url_scheme(std::string_view text);
bool url_valid_scheme(std::string_view text);
int scheme_default_port(scheme_id scheme);
void scheme_disable(scheme_id scheme);
/// The origin of the URL, "scheme://host:port" with the lower-case host:
/// the key of everything that must not cross from one site to another.
std::string url_origin(const url &u);
/// Equal schemes, or HTTP and HTTPS.
bool schemes_are_similar_p(scheme_id a, scheme_id b);
/// Compares two URL texts, decoding escapes of unreserved characters and ignoring ASCII case.
bool are_urls_equal(std::string_view a, std::string_view b);

bool is_valid_ipv4_address(std::string_view text);
/// The text between the brackets of an IPv6 literal.
bool is_valid_ipv6_address(std::string_view text);
bool is_valid_ip_address(std::string_view text);

/// Escapes unsafe characters (also "%").
std::string url_escape(std::string_view s);
/// Escapes reserved and unsafe characters.
std::string url_escape_unsafe_and_reserved(std::string_view s);
/// The byte of the "%XX" escape that starts at s[at], or nothing when no
/// escape starts there.
std::optional<char> url_escape_at(std::string_view s, size_t at);
/// Decodes %XX in place (except "%00"); returns its argument.
std::string &url_unescape(std::string &s);
/// Decodes in place only the escapes of bytes 0x80 and above, so that the
/// escaped delimiters of a URL ("%2F", "%3F", "%25" ...) stay as written.
std::string &url_unescape_non_ascii(std::string &s);
/// Escapes only what still needs it: stray "%" and unsafe, unreserved characters.
std::string reencode_escapes(std::string_view s);
/// Removes "." and ".." segments in place; true when the path changed.
bool path_simplify(scheme_id scheme, std::string &path);

/// The settings that shape parsed URLs and local file names, named after the
/// settings they come from; start-up hands them over whenever they change.
struct url_settings {
  bool iri = true;                          ///< host names may be internationalised
  std::optional<std::string> dirprefix{};   ///< directory prefix for all files
  bool dirstruct = false;                   ///< rebuild the remote directories locally
  bool protocoldirectories = false;         ///< a directory named after the scheme
  bool addhostdir = true;                   ///< a directory named after the host
  int cutdirs = 0;                          ///< leading remote directories dropped
  std::optional<std::string> defaultpage{}; ///< name for URLs ending in "/"
  int restrict_os = 0;                      ///< file-name characters: 0 Unix, 1 Windows
  bool restrict_control = true;             ///< quote control characters
  bool restrict_nonascii = false;           ///< quote bytes outside ASCII
  int restrict_case = 0;                    ///< 0 unchanged, 1 lower, 2 upper
  /// A name is used as it is, never numbered, when any of these is set
  /// (`noclobber`, `continue`, `timestamping`, `outputdocument`, `backups`).
  bool noclobber = false;
  bool continue_ = false;
  bool timestamping = false;
  bool outputdocument = false;
  int backups = 0;
};

/// Replaces the settings in force.
void url_set_settings(const url_settings &settings);

/// The local path a document from `u` is stored under, under the naming
/// settings; `replacement` (a Content-Disposition name) replaces the URL's
/// file part.
std::string url_file_name(const url &u, std::optional<std::string_view> replacement = std::nullopt);
/// The length of the valid UTF-8 multibyte character starting at `at` in
/// `text` (no over-long forms, surrogates or values above U+10FFFF), or 0.
size_t utf8_sequence_length(std::string_view text, size_t at);
