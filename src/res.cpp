// Parsing robots files, matching paths against their rules, the registry of
// rules by site, and retrieving a site's robots file.
#include "res.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "hash.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

/// The user-agent name under which a record addresses this program.
constexpr std::string_view robots_agent_name = "trov";

/// Where the parser stands between lines.
struct parse_state {
  site_specs specs;
  bool agent_applies = false;  // the current record addresses this program or "*"
  bool agent_exact = false;    // ... this program by name
  bool found_exact = false;    // some record addressed this program by name
  bool record_has_rules = false;
};

struct robots_field {
  std::string_view name;
  std::string_view value;
};

enum class line_kind { blank, malformed, field };

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && c_isspace(text[at])) ++at;
  return at;
}

/// The line without a comment and the white space around it.  A "#" starts
/// a comment at the start of the content or after white space; glued to
/// other text it belongs to the value.
std::string_view line_content(std::string_view line) {
  line.remove_prefix(skip_space(line, 0));
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || c_isspace(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  }
  return c_trim_right(line);
}

/// Splits "name : value"; the name is letters, digits and "-".
line_kind split_field(std::string_view line, robots_field &field) {
  const std::string_view content = line_content(line);
  if (content.empty()) return line_kind::blank;
  size_t end = 0;
  while (end < content.size() && (c_isalnum(content[end]) || content[end] == '-')) ++end;
  const size_t colon = skip_space(content, end);
  if (end == 0 || colon == content.size() || content[colon] != ':') return line_kind::malformed;
  field.name = content.substr(0, end);
  field.value = content.substr(skip_space(content, colon + 1));
  return line_kind::field;
}

void take_user_agent(parse_state &s, std::string_view value) {
  // Further user-agent lines of a record that already applies are not
  // looked at: the record keeps the agent it was first found to apply to.
  if (s.record_has_rules || !s.agent_applies) {
    const bool exact = c_strcaseeq(value, robots_agent_name);
    s.agent_applies = exact || value == "*";
    s.agent_exact = exact;
  }
  if (s.agent_exact) s.found_exact = true;
  s.record_has_rules = false;
}

void take_rule(parse_state &s, std::string_view value, bool allowed) {
  if (s.agent_applies) {
    if (!value.empty() && value.front() == '/') value.remove_prefix(1);
    s.specs.rules.push_back(robot_rule{std::string(value), allowed, s.agent_exact});
  }
  s.record_has_rules = true;
}

void take_line(parse_state &s, std::string_view line, size_t line_number) {
  robots_field field;
  switch (split_field(line, field)) {
    case line_kind::blank:
      return;
    case line_kind::malformed:
      debug_logprintf("Ignoring malformed line %zu\n", line_number);
      return;
    case line_kind::field:
      break;
  }
  if (c_strcaseeq(field.name, "user-agent"))
    take_user_agent(s, field.value);
  else if (c_strcaseeq(field.name, "allow"))
    take_rule(s, field.value, true);
  else if (c_strcaseeq(field.name, "disallow"))
    take_rule(s, field.value, field.value.empty());
  else
    debug_logprintf("Ignoring unknown field at line %zu\n", line_number);
}

bool encoded_slash_at(std::string_view s, size_t at) { return url_escape_at(s, at) == '/'; }

/// The character at s[at], an escape standing for the byte it encodes
/// except for an encoded "/", which keeps its "%"; and how many bytes it
/// spans.
std::pair<char, size_t> path_char_at(std::string_view s, size_t at) {
  const std::optional<char> decoded = url_escape_at(s, at);
  if (decoded && *decoded != '/') return {*decoded, 3};
  return {s[at], 1};
}

/// True when `rule` is a prefix of `path`, escapes compared by what they
/// encode.  An encoded "/" is not a path separator: it matches only another
/// encoded "/" ("%2F" and "%2f" alike).
bool rule_matches_p(std::string_view rule, std::string_view path) {
  size_t r = 0, p = 0;
  while (r < rule.size()) {
    if (p == path.size()) return false;
    if (encoded_slash_at(rule, r) && encoded_slash_at(path, p)) {
      r += 3;
      p += 3;
      continue;
    }
    const auto [rc, rlen] = path_char_at(rule, r);
    const auto [pc, plen] = path_char_at(path, p);
    if (rc != pc) return false;
    r += rlen;
    p += plen;
  }
  return true;
}

/// The registry: "host:port" (case ignored) to that site's rules.
nocase_string_hash_table<site_specs> &registered_specs() {
  static nocase_string_hash_table<site_specs> table;
  return table;
}

std::string registry_key(std::string_view host, int port) {
  return concat_strings(host, ":", std::to_string(port));
}

/// The iri record of a robots retrieval: the caller's URL charset unless
/// the remote encoding is set, and no conversion to UTF-8.
iri_ptr robots_iri(const iri *caller) {
  iri_ptr i = iri_new();
  if (caller && caller->uri_charset) set_uri_encoding(*i, *caller->uri_charset, false);
  i->to_utf8 = false;
  return i;
}

/// The retrieval of a robots file through the driver: no redirection
/// report, no referer of its own, not recursive, outcome not recorded.
retrieval_status fetch_robots_url(const url &u, std::optional<std::string> *file, iri *i) {
  retrieval_request rq;
  // The robots file is fetched whole and afresh even in spider and
  // time-stamping runs.
  rq.fetch_whole = true;
  rq.location = &u;
  rq.original = &u;
  rq.original_text = u.text;
  rq.charset = i;
  retrieval_result got = retrieve_url(rq);
  *file = std::move(got.local_file);
  return got.status;
}

}  // namespace

site_specs res_parse(std::string_view text) {
  parse_state s;
  size_t line_number = 1;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    take_line(s, text.substr(0, eol), line_number++);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  }
  std::vector<robot_rule> &rules = s.specs.rules;
  if (s.found_exact)
    std::erase_if(rules, [](const robot_rule &r) { return !r.agent_exact; });
  else
    rules.shrink_to_fit();
  return std::move(s.specs);
}

std::optional<site_specs> res_parse_from_file(const char *file) {
  std::optional<file_contents> contents = trov_read_file(file);
  if (!contents) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open %s: %s\n"), escnonprint(file), strerror(errno));
    return std::nullopt;
  }
  return res_parse(contents->view());
}

bool res_match_path(const site_specs *specs, std::string_view path) {
  if (!specs) return true;
  for (const robot_rule &rule : specs->rules) {
    if (!rule_matches_p(rule.path, path)) continue;
    if (opt.debug)
      debug_logprintf("%s path %s because of rule %s.\n", rule.allowed ? "Allowing" : "Rejecting",
                      escnonprint_uri(std::string(path)), quote(rule.path));
    return rule.allowed;
  }
  return true;
}

bool res_match_path(const site_specs *specs, const url &u) {
  if (!u.query) return res_match_path(specs, u.path);
  return res_match_path(specs, concat_strings(u.path, "?", *u.query));
}

void res_register_specs(std::string_view host, int port, site_specs specs) {
  registered_specs().put(registry_key(host, port), std::move(specs));
}

const site_specs *res_get_specs(std::string_view host, int port) {
  return registered_specs().get(registry_key(host, port));
}

bool res_retrieve_file(std::string_view url_text, std::optional<std::string> *file, const iri *i) {
  const std::string robots_url = uri_merge(url_text, "/robots.txt");
  iri_ptr robots_charset = robots_iri(i);
  logputs(LOG_IF_VERBOSE, _("Loading robots.txt; please ignore errors.\n"));
  int error = 0;
  url_ptr u = url_parse(robots_url, &error, robots_charset.get(), false);
  if (!u) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", escnonprint_uri(url_masked_text(robots_url)),
              url_error(robots_url, error).c_str());
    return false;
  }
  std::optional<std::string> local_file;
  const bool retrieved = fetch_robots_url(*u, &local_file, robots_charset.get()) == OUTCOME_RETRIEVED;
  if (file) *file = retrieved ? std::move(local_file) : std::nullopt;
  return retrieved;
}

bool is_robots_txt_url(std::string_view url_text) {
  return are_urls_equal(uri_merge(url_text, "/robots.txt"), url_text);
}

void res_cleanup() { registered_specs().clear(); }
