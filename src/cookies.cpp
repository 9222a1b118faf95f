// The cookie jar interface over a jar that keeps nothing (see cookies.h).
#include "cookies.h"

#include "init.h"

struct cookie_jar {};

namespace {

cookie_jar_ptr the_jar;
bool cookies_loaded_p = false;

}  // namespace

void cookie_jar_deleter::operator()(cookie_jar *jar) const { std::default_delete<cookie_jar>()(jar); }

cookie_jar_ptr cookie_jar_new() { return cookie_jar_ptr(std::make_unique<cookie_jar>().release()); }

void cookie_handle_set_cookie(cookie_jar &, std::string_view, int, std::string_view, std::string_view) {}

std::optional<std::string> cookie_header(cookie_jar &, std::string_view, int, std::string_view, bool) {
  return std::nullopt;
}

void cookie_jar_load(cookie_jar &, const char *) {}

void cookie_jar_save(cookie_jar &, const char *) {}

cookie_jar *trov_cookie_jar() { return the_jar.get(); }

void load_cookies() {
  if (!the_jar) the_jar = cookie_jar_new();
  if (opt.loadcookies && !cookies_loaded_p) {
    cookie_jar_load(*the_jar, opt.loadcookies->c_str());
    cookies_loaded_p = true;
  }
}

void save_cookies() {
  if (the_jar && opt.savecookies) cookie_jar_save(*the_jar, opt.savecookies->c_str());
}

void cookie_jar_release() { the_jar.reset(); }
