// The HTTP cookie jar: cookies set by servers through Set-Cookie, chosen for
// each request under the domain, path, port and secure rules and sent as one
// Cookie header, and kept between runs in a cookie file of seven TAB-separated
// fields per line.  The jar is indexed by domain, so a request looks at the
// chains of its host and the host's parent domains only.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cookie_jar;

struct cookie_jar_deleter {
  void operator()(cookie_jar *jar) const;
};
using cookie_jar_ptr = std::unique_ptr<cookie_jar, cookie_jar_deleter>;

/// One stored cookie.
struct cookie {
  std::string domain;      ///< without a leading dot; the key of its chain
  int port = -1;           ///< the only port it is sent to, or -1 for any
  std::string path;        ///< path prefix it is sent for, beginning with "/"
  bool secure = false;     ///< sent over HTTPS only
  bool host_only = false;  ///< sent to exactly `domain`, not to its subdomains
  bool permanent = false;  ///< has an expiry time and is kept in the cookie file
  time_t expires_at = 0;   ///< seconds since the epoch; 0 for a session cookie
  std::string name;
  std::string value;  ///< a value received in double quotes keeps them

  bool operator==(const cookie &) const = default;
};

cookie_jar_ptr cookie_jar_new();
/// Handles one Set-Cookie field; `path` is the URL path without its leading "/".
void cookie_handle_set_cookie(cookie_jar &jar, std::string_view host, int port,
                              std::string_view path, std::string_view set_cookie);
/// The Cookie header value for a request, or nothing when no cookie matches.
std::optional<std::string> cookie_header(cookie_jar &jar, std::string_view host, int port,
                                         std::string_view path, bool secure);
/// Adds the cookies of a cookie file; an unreadable file is reported.
void cookie_jar_load(cookie_jar &jar, const char *file);
/// Adds the cookies of cookie-file text; malformed lines are skipped.
void cookie_jar_load_text(cookie_jar &jar, std::string_view text);
/// Writes the permanent cookies (all with `keepsessioncookies`) that have not
/// expired.  A regular file is replaced only once the new one is complete.
void cookie_jar_save(cookie_jar &jar, const char *file);
/// Every stored cookie, expired ones included, in the order of the cookie
/// file: domains in the order they were first stored, each newest first.
std::vector<cookie> cookie_jar_cookies(const cookie_jar &jar);

/// The run's one jar (created by `load_cookies`), or null before that.
cookie_jar *trov_cookie_jar();
/// Creates the run's jar if needed and loads the `loadcookies` file once.
void load_cookies();
/// Saves the jar to the `savecookies` file.
void save_cookies();
/// Releases the run's jar.
void cookie_jar_release();
