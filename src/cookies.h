// The HTTP cookie jar as the HTTP client calls it.  The jar keeps nothing:
// Set-Cookie values are dropped, no request gets a Cookie header, and
// loading and saving the cookie file do nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct cookie_jar;

struct cookie_jar_deleter {
  void operator()(cookie_jar *jar) const;
};
using cookie_jar_ptr = std::unique_ptr<cookie_jar, cookie_jar_deleter>;

cookie_jar_ptr cookie_jar_new();
/// Handles one Set-Cookie field; `path` is the URL path without its leading "/".
void cookie_handle_set_cookie(cookie_jar &jar, std::string_view host, int port,
                              std::string_view path, std::string_view set_cookie);
/// The Cookie header value for a request, or nothing when no cookie matches.
std::optional<std::string> cookie_header(cookie_jar &jar, std::string_view host, int port,
                                         std::string_view path, bool secure);
void cookie_jar_load(cookie_jar &jar, const char *file);
void cookie_jar_save(cookie_jar &jar, const char *file);

/// The run's one jar (created by `load_cookies`), or null before that.
cookie_jar *trov_cookie_jar();
/// Creates the run's jar if needed and loads the `loadcookies` file once.
void load_cookies();
/// Saves the jar to the `savecookies` file.
void save_cookies();
/// Releases the run's jar.
void cookie_jar_release();
