// FTP directory listings: the Unix, Windows NT and VMS parsers, the choice
// between them by server type, and the HTML index page of a listing.
// No parsed name is absolute or holds a "." or ".." element or a NUL byte,
// so no entry can lead a later step outside the directory it belongs to.
#pragma once

#include <cstdint>
#include <ctime>
#include <istream>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "ftp-basic.h"
#include "retr.h"

struct url;

enum listing_entry_type {
  ENTRY_FILE = 0,
  ENTRY_DIRECTORY = 1,
  ENTRY_SYMLINK = 2,
  ENTRY_UNKNOWN = 3,
};

enum listing_time_precision {
  PRECISION_MINUTE = 0,  ///< hour and minute were listed
  PRECISION_DAY = 1,     ///< only the date was listed
};

/// One remote file of a listing.
struct listing_entry {
  listing_entry_type type = ENTRY_UNKNOWN;
  std::string name;  ///< as listed (decoded for VMS)
  int64_t size = 0;  ///< 0 when unknown
  time_t timestamp = -1;  ///< -1 when unknown
  listing_time_precision time_precision = PRECISION_DAY;
  uint32_t permissions = 0;  ///< Unix permission bits (0777 mask)
  std::optional<std::string> link_target;  ///< for symbolic links
};

/// The entries of one listing in listing order.
using fileinfo = std::list<listing_entry>;

/// Parses the listing file with the parser for the server's system;
/// nothing when the file cannot be read (logged).
std::optional<fileinfo> ftp_parse_ls(const char *file, ftp_system_type system);
/// Each parser reads the file itself; nothing when it cannot be opened.
std::optional<fileinfo> ftp_parse_unix_ls(const char *file, bool ignore_perms);
std::optional<fileinfo> ftp_parse_winnt_ls(const char *file);
std::optional<fileinfo> ftp_parse_vms_ls(const char *file);

/// The parsers over an open stream.  `now` is the time from which a Unix
/// entry without a year and a VMS entry without a date are completed.
fileinfo ftp_parse_unix_listing(std::istream &in, bool ignore_perms, time_t now);
fileinfo ftp_parse_winnt_listing(std::istream &in);
fileinfo ftp_parse_vms_listing(std::istream &in, time_t now);

/// Writes the HTML index page of `list` for the directory URL `u` to the
/// output document when one is open, else to `file`.
retrieval_status ftp_index(const char *file, const url &u, const fileinfo &list);

/// Removes trailing CR and LF characters and turns tabs into blanks;
/// returns the new length.
size_t clean_line(std::string &line);
/// Permission bits of a nine-character "rwxr-xr-x" text; 0 when shorter.
uint32_t symperms(std::string_view text);
/// Decodes the caret escapes of a VMS name in place.
void eat_carets(std::string &name);
/// The text with "&", "\"", "<", ">" and blanks as HTML character references.
std::string html_quote_string(std::string_view text);
