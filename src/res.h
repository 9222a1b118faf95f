// Robots exclusion: a site's robots file parsed into the path rules that
// apply to this program, URL paths matched against them, the run's registry
// of rules by host and port, and the retrieval of a site's robots file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct url;
struct iri;

/// One Allow or Disallow line of a record that applies to this program.
struct robot_rule {
  std::string path;          ///< the value without one leading "/", %-escapes as written
  bool allowed = false;      ///< an Allow line, or a Disallow line with an empty value
  bool agent_exact = false;  ///< from a record naming this program itself, not "*"
};

/// The rules of one site, in file order.  When the file has a record for
/// this program by name, only the rules of such records are kept.
struct site_specs {
  std::vector<robot_rule> rules;
};

/// Parses the text of a robots file (any bytes; lines end in LF or CRLF).
site_specs res_parse(std::string_view text);
/// Parses a local robots file; nothing when it cannot be read, after
/// "Cannot open %s: %s" at the not-quiet level.
std::optional<site_specs> res_parse_from_file(const char *file);

/// True when `path` (a URL path without its leading "/", %-escaped) may be
/// followed: the first rule whose path is a prefix of it decides, and a path
/// that no rule matches is allowed, as is every path when `specs` is null.
bool res_match_path(const site_specs *specs, std::string_view path);
/// The same for the path of `u` followed by "?" and its query when it has one.
bool res_match_path(const site_specs *specs, const url &u);

/// Registers the rules of the site at `host` and `port` for the rest of the
/// run, replacing an earlier registration of that host and port.
void res_register_specs(std::string_view host, int port, site_specs specs);
/// The rules registered for `host` and `port`, or null.  The pointer stays
/// valid until that site is registered again or `res_cleanup`.
const site_specs *res_get_specs(std::string_view host, int port);

/// Retrieves the robots file of the site of `url_text` ("/robots.txt" on its
/// host and port) as an ordinary download, without recording the outcome for
/// the exit status.  True when it was retrieved; `file` then receives the
/// local file name, if the document was stored in one.  `i` gives the
/// charset of the caller's URLs and may be null.
bool res_retrieve_file(std::string_view url_text, std::optional<std::string> *file, const iri *i);

/// True when `url_text` names its site's robots file.
bool is_robots_txt_url(std::string_view url_text);

/// Empties the registry.
void res_cleanup();
