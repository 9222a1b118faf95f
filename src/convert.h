// The download registry (which URL was saved under which local name, which
// redirections led there, which saved files are HTML or CSS documents) and
// the conversion of links in the saved documents for offline browsing.
#pragma once

#include <string>
#include <string_view>

#include "hash.h"

struct urlpos;

/// How a file was downloaded in this run.
enum downloaded_file_t {
  DLMODE_NOT_SEEN = 0,         ///< answer only: not registered
  DLMODE_PLAIN = 1,            ///< saved under its own name
  DLMODE_EXTENSION_ADDED = 2,  ///< saved with ".html" or ".css" appended
  DLMODE_QUERY = 3,            ///< ask only
};

/// Records that `url` was saved as `file`.
void register_download(std::string_view url, std::string_view file);
/// Records that `from` redirected to `to`, which must be registered.
void register_redirection(std::string_view from, std::string_view to);
/// Forgets a deleted file and every URL that mapped to it.
void register_delete_file(std::string_view file);
void register_html(std::string_view file);
void register_css(std::string_view file);
/// With `DLMODE_QUERY`: the registered mode of `file`.  With another mode:
/// registers it unless known (the first registration wins) and returns the
/// mode stored before, `DLMODE_NOT_SEEN` when there was none.
downloaded_file_t downloaded_file(downloaded_file_t mode, std::string_view file);

/// URL -> the local file it was saved as (redirection sources included).
const string_hash_table<std::string> &dl_url_file_map();
/// Local file -> the URL saved there.
const string_hash_table<std::string> &dl_file_url_map();
/// The files saved as HTML and as CSS documents, in order of registration.
const string_set &downloaded_html_set();
const string_set &downloaded_css_set();

/// Same URL except for a final "/" or "/index.html".
bool match_except_index(std::string_view a, std::string_view b);
/// The path from the directory of the local file `document` to the local
/// file `target`, both relative to the same directory.
std::string construct_relative(std::string_view document, std::string_view target);

/// The file holding `file` as it was downloaded: under link conversion with
/// backups, when this run did not write `file` (a time-stamped run found it
/// up to date), the backup an earlier run kept beside it, the ".orig" name
/// the time-stamp check examined; else `file` itself.
std::string downloaded_version(const std::string &file);

/// Rewrites the links of every saved HTML and CSS document.
void convert_all_links();
/// Rewrites the links of one document whose conversions are decided, taking
/// its content from `downloaded_version`; the document is replaced whole or
/// left untouched.
void convert_links(const char *file, const urlpos *links);
/// Empties every table.
void convert_cleanup();
