#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "css-url.h"
#include "ftp-ls.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "ptimer.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

struct download_registry {
  string_hash_table<std::string> file_url;
  string_hash_table<std::string> url_file;
  /// The reverse of `url_file`, so that forgetting a file costs only its
  /// own URLs.
  string_hash_table<std::vector<std::string>> urls_of_file;
  string_set html;
  string_set css;
  string_hash_table<downloaded_file_t> modes;
  /// Files whose backup was made in this run.
  string_set backed_up;
};

download_registry &registry() {
  static download_registry r;
  return r;
}

void unmap_url(std::string_view url) {
  download_registry &r = registry();
  const std::string *file = r.url_file.get(url);
  if (!file) return;
  if (std::vector<std::string> *urls = r.urls_of_file.get(*file)) {
    std::erase(*urls, url);
    if (urls->empty()) r.urls_of_file.remove(*file);
  }
  r.url_file.remove(url);
}

void map_url(std::string_view url, std::string_view file) {
  download_registry &r = registry();
  unmap_url(url);
  r.url_file.put(url, std::string(file));
  if (std::vector<std::string> *urls = r.urls_of_file.get(file))
    urls->emplace_back(url);
  else
    r.urls_of_file.put(file, std::vector<std::string>{std::string(url)});
}

/// Drops every URL that maps to `file`.
void unmap_file_urls(std::string_view file) {
  download_registry &r = registry();
  std::vector<std::string> *urls = r.urls_of_file.get(file);
  if (!urls) return;
  for (const std::string &url : *urls) r.url_file.remove(url);
  r.urls_of_file.remove(file);
}

}  // namespace

bool match_except_index(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == 0) return false;
  if (i == a.size() && i == b.size()) return true;
  if (i < a.size() && i < b.size()) return false;
  std::string_view longer = i < a.size() ? a : b;
  std::string_view rest = longer.substr(i);
  if (rest.front() != '/') rest = longer.substr(i - 1);
  return rest == "/" || rest == "/index.html";
}

void register_download(std::string_view url, std::string_view file) {
  download_registry &r = registry();
  if (const std::string *old = r.file_url.get(file)) {
    if (*old == url) return;
    if (match_except_index(url, *old) && !r.url_file.contains(url)) {
      map_url(url, file);
      return;
    }
    r.file_url.remove(file);
    unmap_file_urls(file);
  }
  r.file_url.put(file, std::string(url));
  map_url(url, file);
}

void register_redirection(std::string_view from, std::string_view to) {
  download_registry &r = registry();
  const std::string *file = r.url_file.get(to);
  assert(file && "a redirection target is registered before its source");
  if (!file || r.url_file.contains(from)) return;
  std::string target = *file;
  map_url(from, target);
}

void register_delete_file(std::string_view file) {
  download_registry &r = registry();
  r.file_url.remove(file);
  unmap_file_urls(file);
}

void register_html(std::string_view file) { registry().html.add(file); }
void register_css(std::string_view file) { registry().css.add(file); }

downloaded_file_t downloaded_file(downloaded_file_t mode, std::string_view file) {
  download_registry &r = registry();
  const downloaded_file_t *stored = r.modes.get(file);
  if (stored) return *stored;
  if (mode != DLMODE_QUERY) r.modes.put(file, mode);
  return DLMODE_NOT_SEEN;
}

const string_hash_table<std::string> &dl_url_file_map() { return registry().url_file; }
const string_hash_table<std::string> &dl_file_url_map() { return registry().file_url; }
const string_set &downloaded_html_set() { return registry().html; }
const string_set &downloaded_css_set() { return registry().css; }

std::string construct_relative(std::string_view document, std::string_view target) {
  size_t common = 0;
  for (size_t i = 0; i < document.size() && i < target.size() && document[i] == target[i]; ++i)
    if (document[i] == '/') common = i + 1;
  const auto ups = std::count(document.begin() + static_cast<std::ptrdiff_t>(common), document.end(), '/');
  std::string out;
  for (std::ptrdiff_t n = 0; n < ups; ++n) out += "../";
  out += target.substr(common);
  return out;
}

void convert_cleanup() {
  download_registry &r = registry();
  r.file_url.clear();
  r.url_file.clear();
  r.urls_of_file.clear();
  r.html.clear();
  r.css.clear();
  r.modes.clear();
  r.backed_up.clear();
}

// ---------------------------------------------------------------------------
// Rewriting one document.

namespace {

/// Escapes what would change the meaning of a local name inside a URL.
std::string local_name_for_link(std::string_view relative) {
  if (relative.find_first_of("?#%;") == std::string_view::npos) return std::string(relative);
  std::string out;
  for (char c : relative) {
    switch (c) {
      case '%': out += "%25"; break;
      case '#': out += "%23"; break;
      case ';': out += "%3B"; break;
      case '?': out += opt.adjustextension ? "%3F" : "?"; break;
      default: out += c;
    }
  }
  return out;
}

/// A local name whose first segment holds ":" would read as a scheme.
std::string guard_scheme_like(std::string text) {
  const size_t colon = text.find(':');
  if (colon != std::string::npos && colon < text.find('/')) text.insert(0, "./");
  return text;
}

/// Text placed unquoted in a CSS url() or @import: blanks, quotes,
/// parentheses, backslashes and control bytes are percent-escaped.
std::string css_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\')
      out += aprintf("%%%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

/// The fragment of an old link value: from the first "#" that does not
/// follow "&" (an entity such as "&#35;" is not a fragment).
std::string_view old_fragment(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i)
    if (value[i] == '#' && (i == 0 || value[i - 1] != '&')) return value.substr(i);
  return {};
}

/// The quote character of an old attribute value, or nothing when it was
/// written unquoted.
std::optional<char> old_quote(std::string_view old_raw) {
  if (old_raw.size() >= 2 && (old_raw.front() == '"' || old_raw.front() == '\'') && old_raw.back() == old_raw.front())
    return old_raw.front();
  return std::nullopt;
}

/// The new link text made safe inside an attribute value delimited by
/// `quote_char`.
std::string attribute_quoted(std::string_view text, char quote_char) {
  std::string quoted = html_quote_string(text);
  if (quote_char != '\'') return quoted;
  std::string out;
  for (char c : quoted) out += c == '\'' ? std::string("&#39;") : std::string(1, c);
  return out;
}

/// The text written for an HTML attribute value whose new content is
/// `quoted` (already made safe), quotes and old fragment included.
std::string attribute_text(std::string_view old_raw, std::string_view quoted) {
  const std::optional<char> q = old_quote(old_raw);
  const std::string_view old_value = q ? old_raw.substr(1, old_raw.size() - 2) : old_raw;
  const std::string quote_char(1, q.value_or('"'));
  return concat_strings(quote_char, quoted, old_fragment(old_value), quote_char);
}

/// The replacement of one link's bytes.
std::string replacement_text(const urlpos &link, std::string_view old_raw, const char *file) {
  if (link.conversion == LINK_CLEAR_BASE) return link.in_css ? std::string() : attribute_text(old_raw, "");
  std::string target;
  if (link.conversion == LINK_TO_LOCAL) {
    target = guard_scheme_like(local_name_for_link(construct_relative(file, *link.local_path)));
    if (opt.debug)
      debug_logprintf("TO_RELATIVE: %s to %s at position %lld in %s.\n",
                      url_string(*link.parsed_url, CREDENTIALS_MASK_PASSWORD).c_str(), target.c_str(),
                      static_cast<long long>(link.offset), file);
  } else {
    target = url_string(*link.parsed_url, CREDENTIALS_OMIT);
    debug_logprintf("TO_COMPLETE: <something> to %s at position %lld in %s.\n", target.c_str(),
                    static_cast<long long>(link.offset), file);
  }
  if (link.in_css) return concat_strings(css_escape(target), old_fragment(old_raw));
  std::string quoted = attribute_quoted(target, old_quote(old_raw).value_or('"'));
  if (link.is_refresh) quoted = aprintf("%d; URL=%s", link.refresh_delay, quoted.c_str());
  return attribute_text(old_raw, quoted);
}

/// The document with its converted links; counts what was made local and
/// what absolute.
std::string converted_content(std::string_view content, const urlpos *links, const char *file, int *to_local,
                              int *to_absolute) {
  std::string out;
  out.reserve(content.size());
  size_t copied = 0;
  for (const urlpos *link = links; link; link = link->next.get()) {
    const auto offset = static_cast<size_t>(std::max<int64_t>(link->offset, 0));
    if (offset >= content.size()) {
      debug_logprintf("Something strange is going on.  Please investigate.");
      break;
    }
    if (link->conversion == LINK_KEEP) {
      if (opt.debug)
        debug_logprintf("Skipping %s at position %lld.\n",
                        url_string(*link->parsed_url, CREDENTIALS_MASK_PASSWORD).c_str(),
                        static_cast<long long>(link->offset));
      continue;
    }
    // A link overlapping one already written, or running past the end, is
    // left alone.
    if (link->offset < 0 || offset < copied || link->length < 0 ||
        static_cast<size_t>(link->length) > content.size() - offset)
      continue;
    const auto length = static_cast<size_t>(link->length);
    out.append(content.substr(copied, offset - copied));
    out += replacement_text(*link, content.substr(offset, length), file);
    copied = offset + length;
    if (link->conversion == LINK_TO_LOCAL) ++*to_local;
    if (link->conversion == LINK_TO_ABSOLUTE) ++*to_absolute;
  }
  out.append(content.substr(copied));
  return out;
}

/// The name of the downloaded version kept beside a converted document.
std::string backup_name(const char *file) {
  std::string name = file;
  if (downloaded_file(DLMODE_QUERY, name) == DLMODE_EXTENSION_ADDED) {
    for (std::string_view added : {".html", ".css"}) {
      if (name.size() > added.size() && name.ends_with(added)) {
        name.resize(name.size() - added.size());
        break;
      }
    }
  }
  return name + ".orig";
}

/// Keeps the downloaded version of `file` once per run; false when the
/// backup was wanted and could not be made.
bool back_up_original(const char *file) {
  download_registry &r = registry();
  if (!opt.backupconverted || downloaded_file(DLMODE_QUERY, file) == DLMODE_NOT_SEEN ||
      r.backed_up.contains(file))
    return true;
  const std::string backup = backup_name(file);
  // A hard link keeps the original under its name until the converted copy
  // replaces it, so a crash at any point leaves the page in place; a rename
  // serves where links are not supported.  A backup left by an earlier run
  // is removed only when it is in the way.
  bool linked = link(file, backup.c_str()) == 0;
  if (!linked && errno == EEXIST) {
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
      logprintf(LOG_UNLESS_QUIET, _("Cannot back up %s as %s: %s\n"), file, backup.c_str(), std::strerror(errno));
      return false;
    }
    linked = link(file, backup.c_str()) == 0;
  }
  if (!linked && rename(file, backup.c_str()) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot back up %s as %s: %s\n"), file, backup.c_str(), std::strerror(errno));
    return false;
  }
  r.backed_up.add(file);
  return true;
}

/// Creates a new file beside `file` for its converted content.
std::optional<std::string> create_temporary(const char *file, int *fd_out) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = aprintf("%s.trov-tmp%d.%d", file, static_cast<int>(getpid()), n);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *fd_out = fd;
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Puts the file `temporary` in the place of `file` in one step.  Exchanging
/// the two names and removing the old file's (it lives on as the backup, or
/// goes) does what a rename over `file` does, without the write-out of the
/// new data that ext4 starts when a rename replaces a file.  A plain rename
/// serves where the names cannot be exchanged.
bool swap_into_place(const char *temporary, const char *file) {
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, file, RENAME_EXCHANGE) == 0) {
    if (unlink(temporary) == 0) return true;
    // Not a file (a directory, say): the names go back as they were.
    int saved_errno = errno;
    renameat2(AT_FDCWD, temporary, AT_FDCWD, file, RENAME_EXCHANGE);
    errno = saved_errno;
    return false;
  }
  return rename(temporary, file) == 0;
}

/// Writes `content` to a temporary file and renames it over `file`, making
/// the backup just before; on any failure the original stays as it was.
bool replace_file(const char *file, std::string_view content) {
  int fd = -1;
  std::optional<std::string> temporary = create_temporary(file, &fd);
  if (!temporary) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
    return false;
  }
  bool written = write_all(fd, content);
  int saved_errno = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved_errno = errno;
  }
  if (!written) {
    unlink(temporary->c_str());
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file, std::strerror(saved_errno));
    return false;
  }
  if (!back_up_original(file)) {
    unlink(temporary->c_str());
    return false;
  }
  if (!swap_into_place(temporary->c_str(), file)) {
    saved_errno = errno;
    unlink(temporary->c_str());
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file, std::strerror(saved_errno));
    return false;
  }
  return true;
}

}  // namespace

std::string downloaded_version(const std::string &file) {
  if (!opt.convertlinks || !opt.backupconverted || file_written_this_run_p(file)) return file;
  std::string backup = file + ".orig";
  return file_exists_p(backup.c_str()) ? backup : file;
}

namespace {

/// Rewrites `file` with its links converted; `content` is its downloaded
/// version, or null to read that now.
void convert_links_in(const char *file, const urlpos *links, const file_contents *content) {
  logprintf(LOG_IF_VERBOSE, _("Converting %s... "), file);
  bool any = false;
  for (const urlpos *link = links; link && !any; link = link->next.get()) any = link->conversion != LINK_KEEP;
  if (!any) {
    logputs(LOG_IF_VERBOSE, _("nothing to do.\n"));
    return;
  }
  std::optional<file_contents> read;
  if (!content) {
    read = trov_read_file(downloaded_version(file).c_str());
    if (!read) {
      logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
      return;
    }
    content = &*read;
  }
  int to_local = 0;
  int to_absolute = 0;
  const std::string converted = converted_content(content->view(), links, file, &to_local, &to_absolute);
  if (!replace_file(file, converted)) return;
  logprintf(LOG_IF_VERBOSE, "%d-%d\n", to_local, to_absolute);
}

}  // namespace

void convert_links(const char *file, const urlpos *links) { convert_links_in(file, links, nullptr); }

namespace {

/// Decides the conversion of each link of a document.
void decide_conversions(urlpos *links) {
  iri_ptr local = iri_new();
  set_uri_encoding(*local, opt.localencoding, true);
  for (urlpos *link = links; link; link = link->next.get()) {
    if (link->is_base) {
      link->conversion = LINK_CLEAR_BASE;
      continue;
    }
    url_ptr reparsed = url_parse(link->parsed_url->text, nullptr, local.get(), true);
    if (!reparsed) continue;
    // The masked URL of the debug lines is built only when they are written.
    auto shown = [&reparsed] { return url_string(*reparsed, CREDENTIALS_MASK_PASSWORD); };
    if (const std::string *file = dl_url_file_map().get(reparsed->text)) {
      link->conversion = LINK_TO_LOCAL;
      link->local_path = *file;
      if (opt.debug) debug_logprintf("will convert url %s to local %s\n", shown().c_str(), file->c_str());
    } else if (!link->written_absolute) {
      link->conversion = LINK_TO_ABSOLUTE;
      if (opt.debug) debug_logprintf("will convert url %s to complete\n", shown().c_str());
    }
  }
}

/// Converts every document of `documents`; the number processed.
int convert_documents(const string_set &documents, bool css) {
  int count = 0;
  for (const std::string &file : documents.to_array()) {
    const std::string *url = dl_file_url_map().get(file);
    if (!url) {
      debug_logprintf("Apparently %s has been removed.\n", file.c_str());
      continue;
    }
    const std::string document_url = *url;
    if (opt.debug) debug_logprintf("Scanning %s (from %s)\n", file.c_str(), url_masked_text(document_url).c_str());
    // The downloaded version is read once, for the scan and for the rewriting.
    const std::string source = downloaded_version(file);
    const std::optional<file_contents> content = read_scanned_document(source.c_str());
    urlpos_ptr links;
    if (content)
      links = css ? get_urls_css_in(*content, source.c_str(), document_url.c_str())
                  : get_urls_html_in(*content, source.c_str(), document_url.c_str(), nullptr, nullptr);
    decide_conversions(links.get());
    // The document's line ("Converting ... N-M") goes out in one write.
    log_set_flush(false);
    convert_links_in(file.c_str(), links.get(), content ? &*content : nullptr);
    log_set_flush(true);
    ++count;
    free_urlpos(links);
  }
  return count;
}

}  // namespace

void convert_all_links() {
  ptimer timer;
  int count = convert_documents(downloaded_html_set(), false);
  count += convert_documents(downloaded_css_set(), true);
  logprintf(LOG_IF_VERBOSE, _("Converted %d files in %s seconds.\n"), count,
            print_decimal(timer.measure()).c_str());
}
