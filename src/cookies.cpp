// The cookie jar (see cookies.h).
#include "cookies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <libpsl.h>

#include "hash.h"
#include "http.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

struct cookie_jar {
  /// Domain -> its cookies, oldest first: the back is the chain's head.
  nocase_string_hash_table<std::vector<cookie>> chains;
};

namespace {

cookie_jar_ptr the_jar;
bool cookies_loaded_p = false;

/// The current time, refreshed by every operation that tests expiry.
time_t cookies_now = 0;

void refresh_cookies_now() { cookies_now = std::time(nullptr); }

bool cookie_expired_p(const cookie &c) { return c.expires_at != 0 && c.expires_at < cookies_now; }

// ---- public suffixes ----

struct psl_deleter {
  void operator()(psl_ctx_t *context) const { psl_free(context); }
};
std::unique_ptr<psl_ctx_t, psl_deleter> psl_context;
bool psl_context_loaded = false;

/// The newest public-suffix list on the system, loaded once; null when there is none.
const psl_ctx_t *public_suffixes() {
  if (!psl_context_loaded) {
    psl_context.reset(psl_latest(nullptr));
    psl_context_loaded = true;
  }
  return psl_context.get();
}

/// False when the public-suffix list forbids `host` to set `domain` (a
/// public suffix, a partial IP address); true without a list.
bool public_suffix_allows(std::string_view domain, std::string_view host) {
  const psl_ctx_t *psl = public_suffixes();
  if (!psl) return true;
  return psl_is_cookie_domain_acceptable(psl, xstrdup_lower(host).c_str(), xstrdup_lower(domain).c_str()) != 0;
}

// ---- values ----

/// True when `text` holds a control byte (below 0x20, or DEL), other than
/// HT where `tab_allowed`.  Such bytes would break the Cookie header or the
/// lines of the cookie file.
bool has_control_p(std::string_view text, bool tab_allowed) {
  return std::any_of(text.begin(), text.end(), [tab_allowed](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return (byte < 0x20 && !(tab_allowed && ch == '\t')) || byte == 0x7f;
  });
}

/// Every field can be sent and written to the cookie file as it is.
bool cookie_fields_clean_p(const cookie &c) {
  return !has_control_p(c.domain, false) && !has_control_p(c.path, false) && !has_control_p(c.name, false) &&
         !has_control_p(c.value, true);
}

/// The whole text as a decimal floating-point number (one leading "+" allowed).
std::optional<double> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

/// Seconds since the epoch, truncated and clamped to the range of time_t.
time_t clamp_time(double seconds) {
  constexpr time_t lowest = std::numeric_limits<time_t>::min();
  constexpr time_t highest = std::numeric_limits<time_t>::max();
  if (seconds <= static_cast<double>(lowest)) return lowest;
  if (seconds >= static_cast<double>(highest)) return highest;
  return static_cast<time_t>(seconds);
}

// ---- Set-Cookie ----

/// One "name[=value]" parameter of a Set-Cookie value.
struct cookie_param {
  std::string_view name;
  std::optional<std::string_view> value;  ///< without its double quotes
  bool quoted = false;
};

enum param_scan { PARAM_FOUND, PARAM_END, PARAM_MALFORMED };

void skip_blanks(std::string_view &s) {
  while (!s.empty() && c_isspace(s.front())) s.remove_prefix(1);
}

/// Reads the parameter at the start of `s` and steps over it and its ";".
/// The name runs to white space, "=" or ";"; a quoted value to the closing
/// quote (the rest up to ";" is ignored), an unquoted one to ";" without
/// trailing white space.
param_scan next_param(std::string_view &s, cookie_param &param) {
  param = {};
  skip_blanks(s);
  if (s.empty()) return PARAM_END;
  size_t n = 0;
  while (n < s.size() && !c_isspace(s[n]) && s[n] != '=' && s[n] != ';') ++n;
  if (n == 0) return PARAM_MALFORMED;
  param.name = s.substr(0, n);
  s.remove_prefix(n);
  skip_blanks(s);
  if (!s.empty() && s.front() != ';') {
    if (s.front() != '=') return PARAM_MALFORMED;
    s.remove_prefix(1);
    skip_blanks(s);
    if (!s.empty() && s.front() == '"') {
      const size_t close = s.find('"', 1);
      if (close == s.npos) return PARAM_MALFORMED;
      param.value = s.substr(1, close - 1);
      param.quoted = true;
      s.remove_prefix(close + 1);
    } else {
      param.value = c_trim_right(s.substr(0, s.find(';')));
    }
    s.remove_prefix(std::min(s.find(';'), s.size()));
  }
  if (!s.empty()) s.remove_prefix(1);
  return PARAM_FOUND;
}

/// A parsed Set-Cookie value.
struct set_cookie_result {
  cookie c;
  bool domain_given = false;
  bool path_given = false;
  /// Expired on arrival: removes the stored cookie it names instead of being stored.
  bool delete_on_arrival = false;
};

/// Applies one attribute after the name=value pair; false when its value is
/// unusable.  Unknown attributes are ignored.
bool apply_attribute(set_cookie_result &r, const cookie_param &param) {
  const std::string_view value = param.value.value_or("");
  const auto named = [&param](std::string_view name) { return c_strcaseeq(param.name, name); };
  if (named("domain")) {
    if (value.empty() || has_control_p(value, false)) return false;
    r.c.domain = value.substr(value.front() == '.' ? 1 : 0);
    r.domain_given = true;
  } else if (named("path")) {
    if (value.empty() || has_control_p(value, false)) return false;
    r.c.path = value;
    r.path_given = true;
  } else if (named("expires")) {
    if (value.empty()) return false;
    const time_t when = http_atotm(std::string(value).c_str());
    if (when != -1) {
      r.c.permanent = true;
      r.c.expires_at = when;
      r.delete_on_arrival = when < cookies_now;
    }
  } else if (named("max-age")) {
    const std::optional<double> seconds = read_number(value);
    if (!seconds || !std::isfinite(*seconds) || *seconds == -1) return false;
    r.c.permanent = true;
    r.c.expires_at = clamp_time(static_cast<double>(cookies_now) + std::trunc(*seconds));
    r.delete_on_arrival = *seconds == 0;
  } else if (named("secure")) {
    r.c.secure = true;
  }
  return true;
}

/// Parses a Set-Cookie value; on failure nothing, with the byte offset where
/// parsing stopped in `*stopped_at`.
std::optional<set_cookie_result> parse_set_cookie(std::string_view text, size_t *stopped_at) {
  std::string_view s = text;
  const auto failed = [&]() -> std::optional<set_cookie_result> {
    *stopped_at = static_cast<size_t>(s.data() - text.data());
    return std::nullopt;
  };
  cookie_param param;
  if (next_param(s, param) != PARAM_FOUND || !param.value || has_control_p(param.name, false) ||
      has_control_p(*param.value, true))
    return failed();
  set_cookie_result r;
  r.c.name = param.name;
  r.c.value = param.quoted ? concat_strings("\"", *param.value, "\"") : std::string(*param.value);
  for (;;) {
    const param_scan scan = next_param(s, param);
    if (scan == PARAM_END) return r;
    if (scan == PARAM_MALFORMED || !apply_attribute(r, param)) return failed();
  }
}

/// The Set-Cookie text as shown in messages: the cookie's value (from the
/// first "=" to the next ";" or past the closing quote) is masked.
std::string masked_set_cookie(std::string_view text) {
  const size_t equals = text.find('=');
  if (equals == text.npos) return std::string(text);
  std::string_view rest = text.substr(equals + 1);
  skip_blanks(rest);
  size_t end = rest.npos;
  if (rest.starts_with('"')) {
    end = rest.find('"', 1);
    if (end != rest.npos) ++end;
  } else {
    end = rest.find(';');
  }
  return concat_strings(text.substr(0, text.size() - rest.size()), PASSWORD_MASK,
                        end == rest.npos ? std::string_view() : rest.substr(end));
}

/// The domain rules: `host` may set a cookie for `domain` when they are equal,
/// or when `domain` is a tail of `host` at a label boundary with at least two
/// labels, of which a two-label domain needs a generic top-level domain or a
/// first label longer than three characters (so "co.uk" is refused).
bool check_domain_match(std::string_view domain, std::string_view host) {
  if (c_strcaseeq(domain, host)) return true;
  if (!match_tail(host, domain, true)) return false;
  // The parser took one leading dot off already: a second one is an empty label.
  int labels = 0;
  for (size_t start = 0; start < domain.size();) {
    const size_t dot = domain.find('.', start);
    if (dot == start) return false;
    ++labels;
    if (dot == domain.npos) break;
    start = dot + 1;
  }
  if (labels < 2) return false;
  if (labels == 2) {
    static constexpr std::string_view generic[] = {".com", ".edu", ".net", ".org", ".gov", ".mil", ".int"};
    const bool generic_tld =
        std::any_of(std::begin(generic), std::end(generic), [&](auto tld) { return match_tail(domain, tld, true); });
    if (!generic_tld && domain.find('.') <= 3) return false;
  }
  // At a label boundary: foobar.com may not set bar.com.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

// ---- storing ----

/// Removes from `chain` the cookie that `c` replaces (same path, name and
/// port; the chain has its domain); false when there is none.
bool erase_matching(std::vector<cookie> &chain, const cookie &c) {
  const auto found = std::find_if(chain.begin(), chain.end(), [&c](const cookie &old) {
    return old.port == c.port && old.path == c.path && old.name == c.name;
  });
  if (found == chain.end()) return false;
  chain.erase(found);
  return true;
}

void log_stored_cookie(const cookie &c) {
  if (!opt.debug) return;
  const std::string expiry = c.expires_at ? datetime_str(c.expires_at) : std::string("none");
  debug_logprintf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n", escnonprint(c.domain), c.port,
                  c.port == -1 ? " (ANY)" : "", escnonprint(c.path), c.permanent ? "permanent" : "session",
                  c.secure ? "secure" : "insecure", expiry.c_str(), escnonprint(c.name), PASSWORD_MASK);
}

/// Stores `c` at the head of its domain's chain, replacing the cookie of the
/// same domain, path, name and port.
void store_cookie(cookie_jar &jar, cookie c) {
  std::vector<cookie> *chain = jar.chains.get(c.domain);
  if (chain && erase_matching(*chain, c)) debug_logprintf("Deleted old cookie (to be replaced.)\n");
  log_stored_cookie(c);
  if (!chain) chain = &jar.chains.put(c.domain, {});
  chain->push_back(std::move(c));
}

/// Removes the stored cookie that `c` names; an emptied chain goes too.
void discard_cookie(cookie_jar &jar, const cookie &c) {
  std::vector<cookie> *chain = jar.chains.get(c.domain);
  if (!chain || !erase_matching(*chain, c)) return;
  debug_logprintf("Discarded old cookie.\n");
  if (chain->empty()) jar.chains.remove(c.domain);
}

/// Fills in the domain of a parsed cookie; false (logged) when `host` may not set it.
bool settle_domain(set_cookie_result &r, std::string_view host, int port) {
  if (!r.domain_given) {
    r.c.domain = host;
    r.c.host_only = true;
    r.c.port = (port == 80 || port == 443) ? -1 : port;
    return true;
  }
  if (check_domain_match(r.c.domain, host) && public_suffix_allows(r.c.domain, host)) return true;
  logprintf(LOG_UNLESS_QUIET, _("Cookie coming from %s attempted to set domain to "), escnonprint(std::string(host)));
  logprintf(LOG_UNLESS_QUIET, "%s\n", escnonprint(r.c.domain));
  return false;
}

/// Fills in the path of a parsed cookie; false when the request path does not lie under it.
bool settle_path(set_cookie_result &r, const std::string &request_path) {
  if (!r.path_given) {
    r.c.path = request_path.substr(0, request_path.rfind('/') + 1);
    return true;
  }
  if (request_path.starts_with(r.c.path)) return true;
  debug_logprintf("Attempt to fake the path: %s, %s\n", escnonprint(r.c.path), escnonprint(request_path));
  return false;
}

// ---- matching ----

/// The chains a request to `host` looks at: the host's own, then those of
/// its parent domains that still hold a dot (none for an IPv4 address).
std::vector<const std::vector<cookie> *> candidate_chains(const cookie_jar &jar, std::string_view host) {
  std::vector<const std::vector<cookie> *> found;
  const auto look_up = [&](std::string_view domain) {
    if (const auto *chain = jar.chains.get(domain)) found.push_back(chain);
  };
  look_up(host);
  if (is_valid_ipv4_address(host)) return found;
  for (size_t dot = host.find('.'); dot != host.npos; dot = host.find('.', dot + 1)) {
    const std::string_view parent = host.substr(dot + 1);
    if (parent.find('.') == parent.npos) break;
    look_up(parent);
  }
  return found;
}

bool cookie_matches_p(const cookie &c, std::string_view host, int port, std::string_view request_path,
                      bool secure) {
  return !cookie_expired_p(c) && (!c.secure || secure) && (c.port == -1 || c.port == port) &&
         (!c.host_only || c_strcaseeq(c.domain, host)) && request_path.starts_with(c.path);
}

/// Longer domain first, then longer path.
bool more_specific_p(const cookie *a, const cookie *b) {
  if (a->domain.size() != b->domain.size()) return a->domain.size() > b->domain.size();
  return a->path.size() > b->path.size();
}

/// Keeps one cookie of each name and value, the most specific (the first
/// in chain order among equals), and puts the most specific first.
void order_matches(std::vector<const cookie *> &matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const cookie *a, const cookie *b) {
    if (const int order = a->name.compare(b->name)) return order < 0;
    if (const int order = a->value.compare(b->value)) return order < 0;
    return more_specific_p(a, b);
  });
  const auto same_pair = [](const cookie *a, const cookie *b) { return a->name == b->name && a->value == b->value; };
  matches.erase(std::unique(matches.begin(), matches.end(), same_pair), matches.end());
  std::stable_sort(matches.begin(), matches.end(), more_specific_p);
}

// ---- the cookie file ----

/// A domain that the domain field carries back unchanged and that could
/// match a host: not empty, and not beginning with ".", "#" or white space
/// (which the reader would strip or take for a comment).
bool storable_domain_p(std::string_view domain) {
  return !domain.empty() && domain.front() != '.' && domain.front() != '#' && !c_isspace(domain.front());
}

/// Reads the domain field: one leading "." removed, "[host]" or "[host]:port"
/// for hosts with colons, else a trailing ":digits" port (0 means any).
bool parse_domain_field(std::string_view field, cookie &c) {
  if (field.starts_with('.')) field.remove_prefix(1);
  std::string_view port_text;
  if (field.starts_with('[')) {
    const size_t close = field.rfind(']');
    if (close == field.npos) return false;
    const std::string_view after = field.substr(close + 1);
    if (!after.empty() && (after.size() < 2 || after.front() != ':')) return false;
    port_text = after.empty() ? after : after.substr(1);
    field = field.substr(1, close - 1);
  } else if (const size_t colon = field.rfind(':'); colon != field.npos && colon + 1 < field.size()) {
    const std::string_view digits = field.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), c_isdigit)) {
      port_text = digits;
      field = field.substr(0, colon);
    }
  }
  if (!storable_domain_p(field)) return false;
  c.domain = field;
  c.port = -1;
  if (port_text.empty()) return true;
  int port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return false;
  if (port != 0) c.port = port;
  return true;
}

/// The cookie of one line of a cookie file (without its LF), or nothing for
/// a malformed or expired one.
std::optional<cookie> parse_cookie_line(std::string_view line) {
  std::string_view fields[6];
  for (auto &field : fields) {
    const size_t tab = line.find('\t');
    if (tab == 0 || tab == line.npos) return std::nullopt;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  cookie c;
  if (!parse_domain_field(fields[0], c)) return std::nullopt;
  c.host_only = fields[1] != "TRUE";
  c.path = fields[2];
  c.secure = fields[3] == "TRUE";
  const std::optional<double> expiry = read_number(fields[4]);
  if (!expiry || !std::isfinite(*expiry)) return std::nullopt;
  c.expires_at = clamp_time(*expiry);
  c.permanent = c.expires_at != 0;
  if (cookie_expired_p(c)) return std::nullopt;
  c.name = fields[5];
  c.value = line;
  if (!cookie_fields_clean_p(c)) return std::nullopt;
  return c;
}

/// The domain field as written: "." unless host-only, a host with colons (or
/// a leading bracket) in brackets, and ":port" for a cookie bound to one port.
std::string domain_field(const cookie &c) {
  std::string field = c.host_only ? "" : ".";
  if (c.domain.find(':') != c.domain.npos || c.domain.starts_with('['))
    field += concat_strings("[", c.domain, "]");
  else
    field += c.domain;
  if (c.port != -1) field += aprintf(":%d", c.port);
  return field;
}

std::string cookie_file_line(const cookie &c) {
  return concat_strings(domain_field(c), c.host_only ? "\tFALSE\t" : "\tTRUE\t", c.path,
                        c.secure ? "\tTRUE\t" : "\tFALSE\t", aprintf("%.0f", static_cast<double>(c.expires_at)),
                        "\t", c.name, "\t", c.value, "\n");
}

/// Calls `visit(cookie)` for every cookie in file order.
template <typename Visit>
void walk_cookies(const cookie_jar &jar, Visit &&visit) {
  for (const auto &entry : jar.chains)
    for (auto it = entry.value.rbegin(); it != entry.value.rend(); ++it) visit(*it);
}

/// Writes the header and the cookies worth keeping; false at the first write error.
bool write_cookie_file(const cookie_jar &jar, FILE *fp) {
  const std::string head = concat_strings("# HTTP cookie file.\n# Generated by Trov on ", datetime_str(cookies_now),
                                          ".\n# Edit at your own risk.\n\n");
  bool ok = std::fwrite(head.data(), 1, head.size(), fp) == head.size();
  walk_cookies(jar, [&](const cookie &c) {
    if (!ok || !(c.permanent || opt.keepsessioncookies) || cookie_expired_p(c)) return;
    const std::string line = cookie_file_line(c);
    ok = std::fwrite(line.data(), 1, line.size(), fp) == line.size();
  });
  return ok && std::fflush(fp) == 0;
}

/// Where a save writes: a temporary file that replaces the cookie file once
/// complete, or the cookie file itself.
struct save_target {
  stream_ptr fp;
  std::string temporary;  ///< empty when writing in place
};

/// Writes in place when `file` is a symbolic link or not a regular file;
/// else opens a new temporary file beside it with the mode of the file it
/// replaces (0600 for a new one).  Nothing on failure, with errno set.
std::optional<save_target> open_save_target(const char *file) {
  struct stat st;
  mode_t mode = 0600;
  if (lstat(file, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      stream_ptr fp(std::fopen(file, "w"));
      if (!fp) return std::nullopt;
      return save_target{std::move(fp), {}};
    }
    mode = st.st_mode & 07777;
  }
  std::string temporary = concat_strings(file, ".XXXXXX");
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return std::nullopt;
  stream_ptr fp(fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr);
  if (!fp) {
    const int saved = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = saved;
    return std::nullopt;
  }
  return save_target{std::move(fp), std::move(temporary)};
}

/// Writes, closes and puts the new file in place; false (logged) on failure.
bool finish_save(const cookie_jar &jar, save_target &target, const char *file) {
  bool written = write_cookie_file(jar, target.fp.get());
  if (written && !target.temporary.empty()) written = fsync(fileno(target.fp.get())) == 0;
  if (!written) {
    logprintf(LOG_UNLESS_QUIET, _("Error writing to %s: %s\n"), quote(file), std::strerror(errno));
    return false;
  }
  if (std::fclose(target.fp.release()) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Error closing %s: %s\n"), quote(file), std::strerror(errno));
    return false;
  }
  if (!target.temporary.empty() && rename(target.temporary.c_str(), file) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Error writing to %s: %s\n"), quote(file), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void cookie_jar_deleter::operator()(cookie_jar *jar) const { std::default_delete<cookie_jar>()(jar); }

cookie_jar_ptr cookie_jar_new() { return cookie_jar_ptr(std::make_unique<cookie_jar>().release()); }

void cookie_handle_set_cookie(cookie_jar &jar, std::string_view host, int port, std::string_view path,
                              std::string_view set_cookie) {
  refresh_cookies_now();
  const std::string request_path = concat_strings("/", path);
  size_t stopped_at = 0;
  std::optional<set_cookie_result> r = parse_set_cookie(set_cookie, &stopped_at);
  if (!r) {
    logprintf(LOG_UNLESS_QUIET, _("Syntax error in Set-Cookie: %s at position %d.\n"),
              escnonprint(masked_set_cookie(set_cookie)), static_cast<int>(stopped_at));
    return;
  }
  if (!settle_domain(*r, host, port) || !settle_path(*r, request_path)) return;
  if (r->delete_on_arrival)
    discard_cookie(jar, r->c);
  else
    store_cookie(jar, std::move(r->c));
}

std::optional<std::string> cookie_header(cookie_jar &jar, std::string_view host, int port, std::string_view path,
                                         bool secure) {
  const auto chains = candidate_chains(jar, host);
  if (chains.empty()) return std::nullopt;
  refresh_cookies_now();
  const std::string request_path = concat_strings("/", path);
  std::vector<const cookie *> matches;
  for (const auto *chain : chains)
    for (auto it = chain->rbegin(); it != chain->rend(); ++it)
      if (cookie_matches_p(*it, host, port, request_path, secure)) matches.push_back(&*it);
  if (matches.empty()) return std::nullopt;
  order_matches(matches);
  std::string header;
  for (const cookie *c : matches) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

void cookie_jar_load(cookie_jar &jar, const char *file) {
  const std::optional<file_contents> contents = trov_read_file(file);
  if (!contents) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file), std::strerror(errno));
    return;
  }
  cookie_jar_load_text(jar, contents->view());
}

void cookie_jar_load_text(cookie_jar &jar, std::string_view text) {
  refresh_cookies_now();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
    skip_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<cookie> c = parse_cookie_line(line)) store_cookie(jar, std::move(*c));
  }
}

void cookie_jar_save(cookie_jar &jar, const char *file) {
  debug_logprintf("Saving cookies to %s.\n", escnonprint(file));
  refresh_cookies_now();
  std::optional<save_target> target = open_save_target(file);
  if (!target) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file), std::strerror(errno));
    return;
  }
  if (!finish_save(jar, *target, file)) {
    if (!target->temporary.empty()) unlink(target->temporary.c_str());
    return;
  }
  debug_logprintf("Done saving cookies.\n");
}

std::vector<cookie> cookie_jar_cookies(const cookie_jar &jar) {
  std::vector<cookie> all;
  walk_cookies(jar, [&all](const cookie &c) { all.push_back(c); });
  return all;
}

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
