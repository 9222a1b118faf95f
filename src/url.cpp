// URL parsing, escaping and merging; local file names for URLs.
#include "url.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "iri.h"
#include "log.h"
#include "utils.h"

// Splits a URL into its parts, writes those parts back as text, joins links to a base and derives
// the local file name to save under. url_parse finds the component boundaries first and copies and
// decodes them afterwards; path, params, query and fragment stay in escaped form, while user,
// password, host, directory and file_part are held decoded. url_string and rebuild_path escape the
// decoded parts again when text is needed. The scheme table, indexed by scheme_id with the invalid
// scheme last, and the settings copy are shared state: url_parse and the file name code read both,
// so url_set_settings and scheme_disable affect later calls.
scheme_info supported_schemes[SCHEME_ID_INVALID + 1] = {
    {"http", "http://", 80, SCHEME_FLAG_QUERY | SCHEME_FLAG_FRAGMENT},
    {"https", "https://", 443, SCHEME_FLAG_QUERY | SCHEME_FLAG_FRAGMENT},
    {"ftp", "ftp://", 21, SCHEME_FLAG_PARAMS | SCHEME_FLAG_FRAGMENT},
    {nullptr, nullptr, -1, 0},
};

namespace {

// Replaced as a whole by url_set_settings. url_parse looks at the iri flag; the file name
// functions at the end use the rest.
url_settings settings;

// The two bits are independent: "/" is reserved but not unsafe, a space is unsafe but not
// reserved, and "#" is both.
constexpr unsigned char URLCHR_RESERVED = 1;
constexpr unsigned char URLCHR_UNSAFE = 2;

// Starts with every byte unsafe and then clears or reclassifies the listed ones, so control bytes,
// the space, "%" and everything from 0x80 up stay unsafe without being named. `set` assigns the
// bits rather than adding them, so a later call for the same character replaces the earlier class.
constexpr std::array<unsigned char, 256> make_urlchr_table() {
  std::array<unsigned char, 256> t{};
  for (auto &c : t) c = URLCHR_UNSAFE;
  auto set = [&t](std::string_view chars, unsigned char bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = bits;
  };
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 0;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 0;
  for (int c = '0'; c <= '9'; ++c) t[c] = 0;
  set("-._~!'()*", 0);
  set("$&+,/;=?", URLCHR_RESERVED);
  set("#:@[]", URLCHR_RESERVED | URLCHR_UNSAFE);
  return t;
}

constexpr auto urlchr_table = make_urlchr_table();

// True when the byte has at least one of the bits in `mask`; passing both bits therefore asks for
// reserved or unsafe, not for both at once.
bool urlchr_test(unsigned char c, unsigned char mask) { return (urlchr_table[c] & mask) != 0; }
bool reserved_char_p(unsigned char c) { return urlchr_test(c, URLCHR_RESERVED); }
bool unsafe_char_p(unsigned char c) { return urlchr_test(c, URLCHR_UNSAFE); }

constexpr char hex_digits[] = "0123456789ABCDEF";

// The argument must already be known to be a hex digit, since any other character falls through to
// the last line and yields a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

/// True when s[i] starts a "%XX" escape.
bool escape_at(std::string_view s, size_t i) {
  // The size test comes first so that a "%" among the last two characters, as in "50%" or "%4", is
  // not read past the end.
  return i + 2 < s.size() && s[i] == '%' && c_isxdigit(s[i + 1]) && c_isxdigit(s[i + 2]);
}

// Needs escape_at(s, i) to be true. For "%2F" it computes 2 * 16 + 15 = 47, the code of "/".
char decode_escape_at(std::string_view s, size_t i) {
  return static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
}

// Takes an unsigned byte on purpose: with a negative char the shift would give a negative index
// into hex_digits. 0xE9 becomes "%E9".
void append_escape(std::string &out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

/// The common escaper: every character for which `needs` is true becomes %XX.
template <typename Pred>
std::string escape_if(std::string_view s, Pred needs) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs(c))
      append_escape(out, c);
    else
      out += ch;
  }
  return out;
}

// "%" is itself unsafe, so text that already holds escapes is escaped a second time: "%20" becomes
// "%2520". Use this on decoded text, and reencode_escapes on text that may hold escapes.
std::string escape_mask(std::string_view s, unsigned char mask) {
  return escape_if(s, [mask](unsigned char c) { return urlchr_test(c, mask); });
}

/// User names and passwords also lose "/", "?" and ";", so that the text
/// of a URL parses back to the same credentials and host.
std::string escape_userinfo(std::string_view s) {
  // The unsafe class already covers ":", "@" and "#", so a password "a@b" is written "a%40b" and
  // cannot end the credentials early.
  return escape_if(s, [](unsigned char c) { return unsafe_char_p(c) || c == '/' || c == '?' || c == ';'; });
}

// The search resumes after the inserted text, so a replacement that contains `from` does not loop.
// `from` must not be empty.
void replace_all(std::string &s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

/// Directory text for a path: reserved and unsafe characters escaped, "/" kept.
std::string escape_directory(std::string_view dir) {
  std::string out = escape_mask(dir, URLCHR_RESERVED | URLCHR_UNSAFE);
  // A literal "%2F" in the decoded directory is not touched here, because its "%" has just become
  // "%25" and the text reads "%252F".
  replace_all(out, "%2F", "/");
  return out;
}

/// A set of bytes tested with one lookup (a search with find_first_of
/// costs a search of the set for every byte of the text).
class byte_set {
 public:
  constexpr byte_set() = default;
  constexpr explicit byte_set(std::string_view chars) {
    for (char c : chars) add(c);
  }
  constexpr void add(char c) {
    const auto b = static_cast<unsigned char>(c);
    // The top two bits of the byte choose one of four words and the low six the bit within it: "a"
    // is 97, so word 1, bit 33.
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  constexpr bool contains(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return (bits_[b >> 6] >> (b & 63)) & 1;
  }

 private:
  uint64_t bits_[4] = {};
};

/// The first position at or after `from` whose byte is in `set`, else the end.
size_t find_or_end(std::string_view s, const byte_set &set, size_t from) {
  while (from < s.size() && !set.contains(s[from])) ++from;
  // The result is at most the text's size, so callers can use it directly in substr and test it
  // against size().
  return std::min(from, s.size());
}

/// Where the components of a scheme's URLs end: the host at ":/" and ";",
/// "?", "#" as far as the scheme allows them, the port at the same less
/// ":", the path at the same less ":/".
struct scheme_separators {
  byte_set host, port, path;
  // A character the scheme gives no meaning to is left out of the sets and stays ordinary text:
  // ";" remains part of an HTTP path, and "?" part of an FTP one.
  explicit scheme_separators(scheme_id scheme) {
    const int flags = supported_schemes[scheme].flags;
    for (char c : {';', '?', '#'}) {
      const int flag = c == ';' ? SCHEME_FLAG_PARAMS : c == '?' ? SCHEME_FLAG_QUERY : SCHEME_FLAG_FRAGMENT;
      if (!(flags & flag)) continue;
      host.add(c);
      port.add(c);
      path.add(c);
    }
    host.add(':');
    host.add('/');
    port.add('/');
  }
};

constexpr byte_set fragment_start("#");

/// Bytes a decoded host may not hold, besides the control bytes.
constexpr byte_set host_forbidden(" /\\?#@:[]");

/// A decoded host may not carry characters that would name another
/// authority, path or file once printed or written to disk.
bool host_chars_valid(std::string_view host) {
  // Meant for the host after decoding, where "a%2Fb" has turned into "a/b". Bytes from 0x80 up
  // pass, as they may belong to an international name.
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || host_forbidden.contains(ch)) return false;
  }
  return true;
}

// Splits at the last "/" before decoding, so that an escaped slash stays inside its part:
// "a/b%2Fc" gives directory "a" and file "b/c". A path ending in "/" gives an empty file part, and
// one without a slash an empty directory.
void split_path(url &u) {
  size_t slash = u.path.rfind('/');
  if (slash == std::string::npos) {
    u.directory.clear();
    u.file_part = u.path;
  } else {
    u.directory = u.path.substr(0, slash);
    u.file_part = u.path.substr(slash + 1);
  }
  url_unescape(u.directory);
  url_unescape(u.file_part);
}

// Run after directory or file_part changes, to bring path and text back in line with them. The
// path has no leading "/", which is why an empty directory yields the bare file name; url_string
// adds the slash.
void rebuild_path(url &u) {
  std::string file = escape_mask(u.file_part, URLCHR_RESERVED | URLCHR_UNSAFE);
  u.path = u.directory.empty() ? file : escape_directory(u.directory) + "/" + file;
  u.text = url_string(u, CREDENTIALS_SHOW);
}

// Indexed directly by the error code in url_error, so the order and number of entries must follow
// url_error_code.
constexpr const char *parse_errors[] = {
    "No error",
    "Unsupported scheme %s",
    "Scheme missing",
    "Invalid host name",
    "Bad port number",
    "Invalid user name",
    "Unterminated IPv6 numeric address",
    "IPv6 addresses not supported",
    "Invalid IPv6 numeric address",
};

}  // namespace

// ---------------------------------------------------------------------------
// Schemes

bool url_has_scheme(std::string_view text) {
  // A dot ends the scan, so "example.com:80" has no scheme, while "localhost:80" counts as having
  // one because only the characters up to the colon are looked at.
  size_t i = 0;
  while (i < text.size() && (c_isalnum(text[i]) || text[i] == '+' || text[i] == '-'))
    ++i;
  return i > 0 && i < text.size() && text[i] == ':';
}

scheme_id url_scheme(std::string_view text) {
  for (int i = 0; i < SCHEME_ID_INVALID; ++i) {
    std::string_view prefix = supported_schemes[i].prefix;
    if (text.size() >= prefix.size() && c_strcaseeq(text.substr(0, prefix.size()), prefix)) {
      if (supported_schemes[i].flags & SCHEME_FLAG_DISABLED) return SCHEME_ID_INVALID;
      return static_cast<scheme_id>(i);
    }
  }
  return SCHEME_ID_INVALID;
}

bool url_valid_scheme(std::string_view text) { return url_scheme(text) != SCHEME_ID_INVALID; }

// Gives -1 for SCHEME_ID_INVALID, from the table's last entry.
int scheme_default_port(scheme_id scheme) { return supported_schemes[scheme].default_port; }

// Changes the shared table, so the effect holds for the later calls of url_scheme and everything
// built on it. URLs that are already parsed keep their scheme and can still be printed.
void scheme_disable(scheme_id scheme) { supported_schemes[scheme].flags |= SCHEME_FLAG_DISABLED; }

std::string url_origin(const url &u) {
  std::string host = u.host;
  for (char &c : host) c = c_tolower(c);
  if (host.find(':') != host.npos) host = "[" + host + "]";
  const char *scheme = u.scheme < SCHEME_ID_INVALID ? supported_schemes[u.scheme].name : "";
  return std::string(scheme) + "://" + host + ":" + std::to_string(u.port);
}

bool schemes_are_similar_p(scheme_id a, scheme_id b) {
  if (a == b) return true;
  return (a == SCHEME_ID_HTTP && b == SCHEME_ID_HTTPS) || (a == SCHEME_ID_HTTPS && b == SCHEME_ID_HTTP);
}

// ---------------------------------------------------------------------------
// Escaping

std::string url_escape(std::string_view s) { return escape_mask(s, URLCHR_UNSAFE); }

// For one component taken as plain data: "a/b" becomes "a%2Fb", where url_escape would keep the
// slash.
std::string url_escape_unsafe_and_reserved(std::string_view s) {
  return escape_mask(s, URLCHR_RESERVED | URLCHR_UNSAFE);
}

// Returns nothing unless a complete "%XX" starts at `at`. Unlike url_unescape it also decodes
// "%00", so a result holding a zero byte is possible.
std::optional<char> url_escape_at(std::string_view s, size_t at) {
  if (!escape_at(s, at)) return std::nullopt;
  return decode_escape_at(s, at);
}

namespace {

/// Decodes in place the escapes whose byte passes `wanted` (never "%00").
std::string &unescape_bytes(std::string &s, bool (*wanted)(unsigned char)) {
  // The write position never passes the read position, so the bytes still to be read are
  // unchanged. Decoded bytes are not looked at again: "%2541" becomes "%41", not "A".
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r, ++w) {
    if (escape_at(s, r)) {
      char c = decode_escape_at(s, r);
      if (c != '\0' && wanted(static_cast<unsigned char>(c))) {
        s[w] = c;
        // Skips the two hex digits; the loop's own step moves past the "%".
        r += 2;
        continue;
      }
    }
    s[w] = s[r];
  }
  s.resize(w);
  return s;
}

}  // namespace

// Since "%00" is kept as three characters, decoding cannot put a zero byte into text that is later
// used as a C string.
std::string &url_unescape(std::string &s) {
  return unescape_bytes(s, [](unsigned char) { return true; });
}

// Leaves escapes of ASCII bytes alone, so "%2F" and "%20" keep their meaning while "%C3%A9" turns
// into its two raw bytes.
std::string &url_unescape_non_ascii(std::string &s) {
  return unescape_bytes(s, [](unsigned char c) { return c >= 0x80; });
}

namespace {

/// True when reencode_escapes would change `s`.
bool needs_reencoding(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Must agree with the branches of reencode_escapes: if it misses a case, url_parse skips the
    // re-encoding and uses the raw input.
    if (c == '%' ? !escape_at(s, i) : unsafe_char_p(c) && !reserved_char_p(c)) return true;
  }
  return false;
}

}  // namespace

// Repairs text that may be partly escaped. Existing escapes stay, a stray "%" becomes "%25", and
// unsafe bytes are escaped unless they are also reserved, such as "#" or "@". "100% x" gives
// "100%25%20x". Running it again changes nothing.
std::string reencode_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (escape_at(s, i))
        out += '%';
      else
        out += "%25";
    } else if (unsafe_char_p(c) && !reserved_char_p(c)) {
      append_escape(out, c);
    } else {
      out += s[i];
    }
  }
  return out;
}

// Removes "." and ".." segments in place from a path without its leading "/", and returns whether
// the path got shorter. The write position t stays at or behind the read position h, so no second
// buffer is needed. For "a/../b", "a/" is written, ".." moves t back to 0, and "b" is copied,
// leaving "b". Escaped dots such as "%2E%2E" are not recognised as dot segments.
bool path_simplify(scheme_id scheme, std::string &path) {
  const size_t end = path.size();
  size_t h = 0;      // read position
  size_t t = 0;      // write position
  size_t floor = 0;  // ".." never backs up over this
  auto segment_is = [&](std::string_view seg) {
    // The segment must end at a "/" or at the end of the path, so names like "..a" or ".profile"
    // are copied as ordinary text.
    return path.compare(h, seg.size(), seg) == 0 && (h + seg.size() == end || path[h + seg.size()] == '/');
  };
  // Moves past n characters and the "/" after them, stopping at the end when the segment is the
  // last.
  auto skip = [&](size_t n) { h = (h + n < end) ? h + n + 1 : end; };
  while (h < end) {
    if (segment_is(".")) {
      skip(1);
    } else if (segment_is("..")) {
      if (t > floor) {
        --t;  // onto the "/" that ends the last written segment
        while (t > floor && path[t - 1] != '/') --t;
        skip(2);
      } else if (scheme == SCHEME_ID_FTP) {
        // An FTP path may really climb above the login directory, so a leading ".." is copied,
        // with its slash if there is one.
        size_t stop = (h + 2 < end) ? h + 3 : end;
        while (h < stop) path[t++] = path[h++];
        // Raising the floor protects the kept ".." from a later one: "../../x" stays as it is
        // rather than cancelling itself out.
        floor = t;
      } else {
        // Elsewhere a ".." with nothing left to remove is dropped, so "../x" becomes "x".
        skip(2);
      }
    } else {
      while (h < end && path[h] != '/') path[t++] = path[h++];
      if (h < end) path[t++] = path[h++];
    }
  }
  // Dropped segments are the sole source of change and each shortens the text, so equal length
  // means an unchanged path.
  if (t == end) return false;
  path.resize(t);
  return true;
}

// ---------------------------------------------------------------------------
// Parsing

url_ptr url_parse(std::string_view input, int *error, iri *i, bool percent_encode) {
  // Stores the code if the caller asked for one and gives the null pointer that each failing path
  // returns.
  auto fail = [error](url_error_code code) {
    if (error) *error = code;
    return url_ptr();
  };

  scheme_id scheme = url_scheme(input);
  if (scheme == SCHEME_ID_INVALID)
    return fail(url_has_scheme(input) ? URL_ERR_UNSUPPORTED_SCHEME : URL_ERR_SCHEME_MISSING);

  // The text parsed: the input itself unless it is converted or re-encoded.
  std::string working;
  // Tells whether `working` holds the text to parse. An empty string could not signal that as
  // clearly.
  bool own_copy = false;
  if (i && i->to_utf8) {
    std::string utf8;
    // Converts from the text kept by an earlier conversion when there is one, so that converted
    // text is not converted twice. The outcome is stored back in to_utf8, and a failure falls
    // through to the plain percent-encoding below.
    i->to_utf8 = remote_to_utf8(*i, i->unconverted_text ? std::string_view(*i->unconverted_text) : input, utf8);
    if (i->to_utf8) {
      i->unconverted_text = std::string(input);
      working = reencode_escapes(utf8);
      own_copy = true;
    }
  }
  if (!own_copy && percent_encode && needs_reencoding(input)) {
    working = reencode_escapes(input);
    own_copy = true;
  }

  // The components found below are views into `working` or `input`. `working` must therefore not
  // be changed or moved until they have been copied into the url object.
  const std::string_view p = own_copy ? std::string_view(working) : input;
  const scheme_separators seps(scheme);
  size_t pos = std::strlen(supported_schemes[scheme].prefix);

  std::optional<std::string_view> userinfo;
  static constexpr byte_set userinfo_end("@/?#;");
  size_t at = find_or_end(p, userinfo_end, pos);
  if (at < p.size() && p[at] == '@') {
    userinfo = p.substr(pos, at - pos);
    pos = at + 1;
  }

  std::string_view host;
  bool ipv6_literal = false;
  if (pos < p.size() && p[pos] == '[') {
    size_t close = p.find(']', pos + 1);
    if (close == std::string_view::npos) return fail(URL_ERR_UNTERMINATED_IPV6);
    // The brackets are dropped here; append_host, bracketed_host and url_origin put them back when
    // they see a ":" in the host.
    host = p.substr(pos + 1, close - pos - 1);
    if (!is_valid_ipv6_address(host)) return fail(URL_ERR_INVALID_IPV6);
    pos = close + 1;
    if (pos < p.size() && !seps.host.contains(p[pos])) return fail(URL_ERR_INVALID_HOST);
    ipv6_literal = true;
  } else {
    size_t e = find_or_end(p, seps.host, pos);
    host = p.substr(pos, e - pos);
    pos = e;
  }
  if (host.empty()) return fail(URL_ERR_INVALID_HOST);

  int port = supported_schemes[scheme].default_port;
  if (pos < p.size() && p[pos] == ':') {
    size_t e = find_or_end(p, seps.port, pos + 1);
    std::string_view digits = p.substr(pos + 1, e - pos - 1);
    if (!digits.empty()) {
      int64_t value = 0;
      if (!read_decimal(digits, &value, 0xFFFF) || !digits.empty()) return fail(URL_ERR_BAD_PORT);
      port = static_cast<int>(value);
    }
    pos = e;
  }

  std::string_view path;
  if (pos < p.size() && p[pos] == '/') {
    size_t e = find_or_end(p, seps.path, pos + 1);
    path = p.substr(pos + 1, e - pos - 1);
    pos = e;
  }

  const int flags = supported_schemes[scheme].flags;
  std::optional<std::string_view> params, query, fragment;
  if ((flags & SCHEME_FLAG_PARAMS) && pos < p.size() && p[pos] == ';') {
    // Parameters run up to the "#", since that is the sole separator that can still follow them in
    // a scheme with parameters.
    size_t e = find_or_end(p, fragment_start, pos + 1);
    params = p.substr(pos + 1, e - pos - 1);
    pos = e;
  }
  if ((flags & SCHEME_FLAG_QUERY) && pos < p.size() && p[pos] == '?') {
    size_t e = find_or_end(p, fragment_start, pos + 1);
    query = p.substr(pos + 1, e - pos - 1);
    pos = e;
  }
  if ((flags & SCHEME_FLAG_FRAGMENT) && pos < p.size() && p[pos] == '#') {
    fragment = p.substr(pos + 1);
    pos = p.size();
  }

  auto u = std::make_unique<url>();
  if (userinfo) {
    if (userinfo->empty() || userinfo->front() == ':') return fail(URL_ERR_INVALID_USER);
    // Splits at the first colon, before decoding, so a password may contain more colons and a user
    // name can hold an escaped one. Without a colon the password stays unset, which differs from
    // the empty password of "u:@h".
    size_t colon = userinfo->find(':');
    u->user = std::string(userinfo->substr(0, colon));
    url_unescape(*u->user);
    if (colon != std::string_view::npos) {
      u->password = std::string(userinfo->substr(colon + 1));
      url_unescape(*u->password);
    }
  }

  u->scheme = scheme;
  u->host = std::string(host);
  u->port = port;
  u->path = std::string(path);
  // Runs before split_path, so that directory and file_part are taken from the simplified path.
  const bool path_modified = path_simplify(scheme, u->path);
  split_path(*u);

  bool host_modified = false;
  const bool host_escaped = u->host.find('%') != std::string::npos;
  if (host_escaped) {
    url_unescape(u->host);
    host_modified = true;
  }
  // Host names do not depend on case, so they are stored in lower case, after decoding so that
  // escaped capitals are covered too.
  for (char &c : u->host) {
    char lower = c_tolower(c);
    if (lower != c) {
      c = lower;
      host_modified = true;
    }
  }
  // Checks the decoded form, because an escape could have hidden a separator from the scan above.
  // An IPv6 literal is exempt: its colons would fail here, and it has been validated already.
  if (!ipv6_literal && !host_chars_valid(u->host)) return fail(URL_ERR_INVALID_HOST);
  if (host_escaped && settings.iri && i) {
    // A name with characters outside ASCII that has no IDNA form cannot be
    // looked up or sent in a Host header: refuse it rather than pass raw bytes on.
    if (auto ascii = idn_encode(*i, u->host)) {
      // The mapping may leave nothing (a lone soft hyphen) or turn a
      // compatibility character into a separator such as "/": check again.
      if (ascii->empty() || !host_chars_valid(*ascii)) return fail(URL_ERR_INVALID_HOST);
      u->host = std::move(*ascii);
    } else if (std::any_of(u->host.begin(), u->host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return fail(URL_ERR_INVALID_HOST);
  }

  if (params) u->params = std::string(*params);
  if (query) u->query = std::string(*query);
  if (fragment) u->fragment = std::string(*fragment);

  if (settings.iri || path_modified || u->fragment || host_modified || u->path.empty())
    u->text = url_string(*u, CREDENTIALS_SHOW);
  else if (own_copy)
    u->text = std::move(working);
  else
    u->text = std::string(input);

  if (error) *error = URL_ERR_NONE;
  return u;
}

std::string url_error(std::string_view text, int error) {
  // A code outside the table is a programming error, so the program stops rather than index past
  // parse_errors.
  if (error < URL_ERR_NONE || error > URL_ERR_INVALID_IPV6) {
    std::fprintf(stderr, "url_error: invalid error code %d\n", error);
    std::fflush(stderr);
    std::abort();
  }
  if (error == URL_ERR_UNSUPPORTED_SCHEME) {
    // The word before the first ":" is what the user typed as scheme; "https" gets its own
    // message, since it can be unsupported merely because it was disabled.
    std::string word(text.substr(0, text.find(':')));
    if (c_strcaseeq(word, "https")) return _("HTTPS support not compiled in");
    return aprintf(_(parse_errors[error]), quote(word.c_str()));
  }
  return _(parse_errors[error]);
}

// ---------------------------------------------------------------------------
// Building texts

namespace {

// Writes the parts as stored, since they are already in escaped form. Params and query are
// optional values, so an empty query still writes its "?": "a?" survives a round trip.
void append_full_path(std::string &out, const url &u) {
  out += '/';
  out += u.path;
  if (u.params) {
    out += ';';
    out += *u.params;
  }
  if (u.query) {
    out += '?';
    out += *u.query;
  }
}

/// The host as url_string writes it: unsafe bytes and ";" escaped (a
/// decoded ";" would start the parameters of an FTP URL when the text is
/// parsed again), ":" kept, and in brackets when it holds a ":".
void append_host(std::string &out, std::string_view host) {
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != ':' && (unsafe_char_p(c) || c == ';'))
      append_escape(out, c);
    else
      out += ch;
  }
  if (bracket) out += ']';
}

}  // namespace

std::string url_full_path(const url &u) {
  std::string out;
  // The extra ones count the leading "/" and the ";" and "?" separators.
  out.reserve(1 + u.path.size() + (u.params ? u.params->size() + 1 : 0) + (u.query ? u.query->size() + 1 : 0));
  append_full_path(out, u);
  return out;
}

std::string bracketed_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return concat_strings("[", host, "]");
}

// Does not write the fragment. The mode decides whether credentials appear in full, with the
// password masked, or not at all; a URL without a password gets no mask.
std::string url_string(const url &u, url_auth_mode mode) {
  const scheme_info &info = supported_schemes[u.scheme];
  std::string out;
  // Room for the usual case, in which nothing is escaped.
  out.reserve(std::strlen(info.prefix) + u.host.size() + 8 + 1 + u.path.size() +
              (u.params ? u.params->size() + 1 : 0) + (u.query ? u.query->size() + 1 : 0));
  out += info.prefix;
  if (mode != CREDENTIALS_OMIT && u.user) {
    out += escape_userinfo(*u.user);
    if (u.password) {
      out += ':';
      // The mask is written as it is, without passing through the escaper.
      out += (mode == CREDENTIALS_MASK_PASSWORD) ? std::string(PASSWORD_MASK) : escape_userinfo(*u.password);
    }
    out += '@';
  }
  append_host(out, u.host);
  if (u.port != info.default_port) {
    char digits[24];
    out += ':';
    out.append(digits, number_to_string(digits, u.port));
  }
  append_full_path(out, u);
  return out;
}

std::string url_masked_text(std::string_view text) {
  if (url_ptr u = url_parse(text, nullptr, nullptr, true)) return url_string(*u, CREDENTIALS_MASK_PASSWORD);
  // Unparsable: be generous about where a password may end, since it is
  // the unescaped "/", "?" or "#" inside one that breaks a parse.
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  // Without a colon between the start and the "@" there is no password to hide, so the text is
  // returned unchanged.
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + PASSWORD_MASK + std::string(text.substr(at));
}

// Expects the directory decoded and without a leading slash. An already escaped "a%20b" would be
// escaped again to "a%2520b".
void url_set_dir(url &u, std::string_view dir) {
  u.directory = std::string(dir);
  rebuild_path(u);
}

// Expects a decoded name; a "/" in it is written as "%2F" and does not add a path level.
void url_set_file(url &u, std::string_view file) {
  u.file_part = std::string(file);
  rebuild_path(u);
}

// ---------------------------------------------------------------------------
// Merging and shorthands

std::string uri_merge(std::string_view base, std::string_view link) {
  if (url_has_scheme(link)) return std::string(link);

  static constexpr byte_set ftp_path_end(";#"), path_end("?#");
  // The base's query or parameters must be cut off first, or a "/" inside them would be taken for
  // the last slash of the path.
  const size_t end = find_or_end(base, url_scheme(base) == SCHEME_ID_FTP ? ftp_path_end : path_end, 0);
  const std::string_view before_end = base.substr(0, end);
  auto joined = [](std::string_view a, std::string_view b) { return concat_strings(a, b); };

  if (link.empty()) return std::string(base);
  if (link[0] == '?') return joined(before_end, link);
  // Cuts at the "#" and not at before_end, so the base's query is kept.
  if (link[0] == '#') return joined(base.substr(0, base.find('#')), link);
  if (link.size() >= 2 && link[0] == '/' && link[1] == '/') {
    size_t slash = before_end.find('/');
    if (slash != std::string_view::npos && slash + 1 < before_end.size() && before_end[slash + 1] == '/')
      return joined(base.substr(0, slash), link);
    return std::string(link);
  }
  if (link[0] == '/') {
    size_t dslash = before_end.find("//");
    if (dslash == std::string_view::npos) return std::string(link);
    size_t slash = before_end.find('/', dslash + 2);
    if (slash == std::string_view::npos) return joined(before_end, link);
    return joined(base.substr(0, slash), link);
  }
  size_t last = before_end.rfind('/');
  if (last == std::string_view::npos) return std::string(link);
  size_t colon = base.find(':');
  if (colon != std::string_view::npos && last == colon + 2 && base.compare(colon, 3, "://") == 0)
    return concat_strings(before_end, "/", link);
  return joined(base.substr(0, last + 1), link);
}

// Turns "host", "host/path" and "host:port/path" into HTTP URLs and "host:path" into an FTP one.
// Returns nothing when the text has a supported scheme, starts with ":" or "/", or has "://" after
// an unknown word.
std::optional<std::string> rewrite_shorthand_url(std::string_view text) {
  if (url_scheme(text) != SCHEME_ID_INVALID) return std::nullopt;
  size_t p = text.find_first_of(":/");
  if (p == 0) return std::nullopt;
  if (p == std::string_view::npos || text[p] == '/') return "http://" + std::string(text);
  if (text.compare(p, 3, "://") == 0) return std::nullopt;
  size_t d = p + 1;
  while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
  // Digits after the colon count as a port if the text ends there or a "/" follows, so "h:80/x" is
  // HTTP while "h:80x" is an FTP path.
  if (d > p + 1 && (d == text.size() || text[d] == '/')) return "http://" + std::string(text);
  std::string out = "ftp://" + std::string(text);
  out[6 + p] = '/';
  return out;
}

// ---------------------------------------------------------------------------
// Comparison and numeric addresses

bool are_urls_equal(std::string_view a, std::string_view b) {
  // Yields the next character, with an escape decoded unless it stands for a reserved one. "%7E"
  // therefore equals "~", but "%2F" differs from "/", since the two mean different things in a
  // path.
  auto next = [](std::string_view s, size_t &i) {
    if (escape_at(s, i)) {
      char c = decode_escape_at(s, i);
      if (!reserved_char_p(static_cast<unsigned char>(c))) {
        i += 3;
        return c;
      }
    }
    return s[i++];
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Case is ignored throughout the text, the path included, which also makes "%2f" equal to
    // "%2F".
    if (c_tolower(next(a, i)) != c_tolower(next(b, j))) return false;
  }
  // Both texts must be used up together; otherwise one is just the beginning of the other.
  return i == a.size() && j == b.size();
}

bool is_valid_ipv4_address(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    std::string_view rest = s.substr(i);
    int64_t value = 0;
    if (!read_decimal(rest, &value, 255)) return false;
    // read_decimal shortens `rest` by what it read, so the difference in size gives the position
    // after the number.
    i = s.size() - rest.size();
    ++groups;
    if (i == s.size()) return groups == 4;
    // Refuses a fifth group as well as a stray character, so "1.2.3.4.5" fails at its fourth dot.
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// Counts the bytes the written groups stand for, two per hex group and four for an IPv4 tail, and
// compares the sum with 16. For "::1" the double colon is noted, one group gives 2 bytes, and 2 is
// below 16, so it is valid.
bool is_valid_ipv6_address(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;
    // Steps over the first colon only, so the loop meets the second one without digits before it
    // and records the "::" there.
    i = 1;
  }
  size_t group_start = i;
  bool saw_xdigit = false;
  bool saw_double_colon = false;
  unsigned value = 0;
  int bytes = 0;
  while (i < s.size()) {
    char ch = s[i++];
    if (c_isxdigit(ch)) {
      value = value * 16 + static_cast<unsigned>(hex_value(ch));
      if (value > 0xFFFF) return false;
      saw_xdigit = true;
      continue;
    }
    if (ch == ':') {
      // Remembered because an IPv4 tail is recognised at its first dot, when its leading digits
      // have already been read as hex.
      group_start = i;
      if (!saw_xdigit) {
        // A second "::" would leave it unclear how many zero groups each one stands for.
        if (saw_double_colon) return false;
        saw_double_colon = true;
        continue;
      }
      // A single colon at the end, as in "1:", has no group after it. A closing "::" leaves
      // through the branch above instead.
      if (i == s.size()) return false;
      if (bytes + 2 > 16) return false;
      bytes += 2;
      saw_xdigit = false;
      value = 0;
      continue;
    }
    if (ch == '.' && bytes + 4 <= 16 && is_valid_ipv4_address(s.substr(group_start))) {
      bytes += 4;
      // Keeps the digits before the first dot from being counted again as a hex group after the
      // loop. The IPv4 check has covered the rest of the text, so the loop can stop.
      saw_xdigit = false;
      break;
    }
    return false;
  }
  if (saw_xdigit) {
    if (bytes + 2 > 16) return false;
    bytes += 2;
  }
  // With "::" at least one group must be left out, so the written ones must cover fewer than 16
  // bytes; without it they must cover all 16.
  return saw_double_colon ? bytes < 16 : bytes == 16;
}

bool is_valid_ip_address(std::string_view text) {
  return is_valid_ipv4_address(text) || is_valid_ipv6_address(text);
}

// ---------------------------------------------------------------------------
// Local file names

namespace {

constexpr unsigned char FILECHR_UNIX = 1;
constexpr unsigned char FILECHR_WINDOWS = 2;
constexpr unsigned char FILECHR_CONTROL = 4;

// Bits are added here, so one byte can be in several classes: byte 0 is in all three. "%" is in
// none, which lets escapes already written pass through append_quoted.
constexpr std::array<unsigned char, 256> make_filechr_table() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] |= FILECHR_CONTROL;
  for (int c = 0x7F; c <= 0x9F; ++c) t[c] |= FILECHR_CONTROL;
  t[0] |= FILECHR_UNIX | FILECHR_WINDOWS;
  t['/'] |= FILECHR_UNIX | FILECHR_WINDOWS;
  for (char c : std::string_view("\\:*?\"<>|")) t[static_cast<unsigned char>(c)] |= FILECHR_WINDOWS;
  return t;
}

constexpr auto filechr_table = make_filechr_table();

// These are the values compared with restrict_os and restrict_case in the settings and must match
// what is stored there.
constexpr int RESTRICT_WINDOWS = 1;
constexpr int CASE_LOWER = 1;
constexpr int CASE_UPPER = 2;

bool windows_mode() { return settings.restrict_os == RESTRICT_WINDOWS; }

// Adds nothing to an empty buffer, so a relative name does not turn into one that starts at the
// root.
void append_sep(std::string &buf) {
  if (!buf.empty()) buf += '/';
}

bool utf8_locale() {
  std::string charset = find_locale();
  return c_strcaseeq(charset, "UTF-8") || c_strcaseeq(charset, "UTF8");
}

}  // namespace

// Returns 0 for ASCII, for a stray continuation byte and for a malformed or cut-off sequence, so a
// result above 0 means a complete multibyte character of 2 to 4 bytes.
size_t utf8_sequence_length(std::string_view text, size_t at) {
  // Past the end it gives 0, which fails the range tests below, so a truncated sequence needs no
  // separate length check.
  auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
  const unsigned lead = byte(0);
  size_t length;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no over-long forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

namespace {

/// Appends `element` with the characters the naming settings forbid
/// written as %XX, then applies the case setting to what was appended.
/// In a UTF-8 locale the bytes of a valid multibyte character are not
/// control characters, whatever their value.
void append_quoted(std::string &buf, std::string_view element) {
  // A segment "%2E%2E" gets past path_simplify and decodes to ".."; written as such it would lead
  // out of the target directory.
  if (element == "..") element = "%2E%2E";
  const unsigned char mask = static_cast<unsigned char>((windows_mode() ? FILECHR_WINDOWS : FILECHR_UNIX) |
                                                        (settings.restrict_control ? FILECHR_CONTROL : 0));
  // The locale matters only when control bytes are quoted, as the table marks 0x80 to 0x9F as
  // such. Without this, "É" (C3 89) would have its second byte written as "%89".
  const bool utf8 = !settings.restrict_nonascii && (mask & FILECHR_CONTROL) && utf8_locale();
  const size_t start = buf.size();
  for (size_t k = 0; k < element.size(); ++k) {
    auto c = static_cast<unsigned char>(element[k]);
    if (size_t length = utf8 && c >= 0x80 ? utf8_sequence_length(element, k) : 0; length > 0) {
      buf += element.substr(k, length);
      // One less than the length, since the loop adds the last step.
      k += length - 1;
    } else if ((filechr_table[c] & mask) || (settings.restrict_nonascii && c >= 0x80)) {
      append_escape(buf, c);
    } else {
      buf += element[k];
    }
  }
  // Starts at `start` so that a prefix already in the buffer keeps its case. The hex digits of
  // escapes are changed too: "%2F" becomes "%2f" in lower case.
  if (settings.restrict_case == CASE_LOWER || settings.restrict_case == CASE_UPPER) {
    for (size_t k = start; k < buf.size(); ++k)
      buf[k] = settings.restrict_case == CASE_LOWER ? c_tolower(buf[k]) : c_toupper(buf[k]);
  }
}

/// The host directory: "/" and control bytes are always quoted, in every
/// mode, so that no host can add or leave a path element.
void append_host_dir(std::string &buf, const url &u) {
  if (u.host == "..") {
    buf += "%2E%2E";
  } else {
    for (char ch : u.host) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '/' || (filechr_table[c] & FILECHR_CONTROL))
        append_escape(buf, c);
      else
        buf += ch;
    }
  }
  // Keeps servers on different ports of one host apart. Windows names may not contain ":", so "+"
  // takes its place there: "h+8080".
  if (u.port != scheme_default_port(u.scheme)) {
    buf += windows_mode() ? '+' : ':';
    buf += std::to_string(u.port);
  }
}

// Walks the segments that end in "/", leaving the file name out. The path is split while still
// escaped, so "a%2Fb" is one segment and is quoted again after decoding. With cutdirs 1, "a/b/f"
// skips "a" and appends "b".
void append_dir_structure(std::string &buf, const url &u) {
  std::string_view path = u.path;
  int cut = settings.cutdirs;
  for (size_t start = 0, slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    std::string segment(path.substr(start, slash - start));
    if (cut < 1 && !segment.empty()) {
      append_sep(buf);
      append_quoted(buf, url_unescape(segment));
    }
    // Counts down for empty segments too, so in "a//b/f" the empty one uses up one of the cut
    // directories.
    --cut;
  }
}

/// The limit of the last directory asked about: the files of one directory
/// come one after another, and the limit belongs to the file system, so one
/// query serves them all.
struct name_limit_cache {
  std::string dir;
  long limit = 0;
  bool valid = false;
};
name_limit_cache last_name_limit;

/// The longest file name allowed in `dir`, looking upwards past directories
/// that do not exist yet; 0 when unknown or unlimited.
long max_file_name_length(std::string dir) {
  if (dir.empty()) dir = ".";
  if (last_name_limit.valid && last_name_limit.dir == dir) return last_name_limit.limit;
  // Only an answer for the directory itself is kept: one that does not exist
  // yet may be made on another file system.
  const std::string asked = dir;
  while (true) {
    // pathconf returns -1 both for an error and for no limit; errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit >= 0 || errno == 0) {
      if (limit < 0) limit = 0;
      if (dir == asked) last_name_limit = {asked, limit, true};
      return limit;
    }
    // Climbing helps only when the directory is missing. "/" and "." have no parent to try, and
    // stopping there guarantees the loop ends.
    if (errno != ENOENT || dir == "/" || dir == ".") {
      std::perror("pathconf");
      return 0;
    }
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
      dir = ".";
    else if (slash == 0)
      dir = "/";
    else
      dir.resize(slash);
  }
}

// Measures the quoted name, in bytes, against the directory's limit less 19: with a limit of 255,
// names over 236 bytes are cut. An unknown limit of 0 becomes -19 and leaves the name alone. The
// cut is made at the end, so an extension goes first.
void shorten_to_limit(std::string &fname, const std::string &dir) {
  long limit = max_file_name_length(dir) - 19;
  if (limit <= 0 || fname.size() <= static_cast<size_t>(limit)) return;
  logprintf(LOG_UNLESS_QUIET, _("The name is too long, %lu chars total.\n"), static_cast<unsigned long>(fname.size()));
  logputs(LOG_UNLESS_QUIET, _("Trying to shorten...\n"));
  fname.resize(static_cast<size_t>(limit));
  logprintf(LOG_UNLESS_QUIET, _("New name is %s.\n"), escnonprint(fname.c_str()));
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool is_real_directory(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void url_set_settings(const url_settings &new_settings) { settings = new_settings; }

// Builds prefix, optional protocol and host directories, path directories and file name, in that
// order. A replacement takes the place of the file name and the query, and is quoted like them.
std::string url_file_name(const url &u, std::optional<std::string_view> replacement) {
  std::string buf;
  if (settings.dirprefix) buf = *settings.dirprefix;

  if (settings.dirstruct) {
    if (settings.protocoldirectories) {
      append_sep(buf);
      buf += supported_schemes[u.scheme].name;
    }
    if (settings.addhostdir) {
      append_sep(buf);
      append_host_dir(buf, u);
    }
    append_dir_structure(buf, u);
  }

  std::string raw_name;
  if (replacement) {
    raw_name = std::string(*replacement);
  } else {
    // file_part is decoded whereas the query is added in its escaped form. "?" is not allowed in
    // Windows names, so "@" stands in for it there.
    raw_name = !u.file_part.empty() ? u.file_part : settings.defaultpage.value_or("index.html");
    if (u.query) {
      raw_name += windows_mode() ? '@' : '?';
      raw_name += *u.query;
    }
  }
  std::string fname;
  append_quoted(fname, raw_name);
  // Comes after quoting, which can lengthen the name, and before the name is joined on, while
  // `buf` still holds just the directory.
  shorten_to_limit(fname, buf);

  append_sep(buf);
  buf += fname;

  const bool keep_name = settings.noclobber || settings.continue_ || settings.timestamping || settings.dirstruct ||
                         settings.outputdocument || settings.backups > 0;
  // Under these settings an existing file of that name is accepted and the name is returned
  // unchanged. A directory of that name cannot be written as a file, so unique_name is asked in
  // that case as well.
  if (keep_name && !is_real_directory(buf)) return buf;
  return unique_name(buf.c_str());
}
