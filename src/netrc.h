// Credentials from the user's netrc file ("~/.netrc"), read once per run and
// looked up by host name, with the "default" entry as a last resort.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One "machine" or "default" entry of a netrc file.
struct netrc_entry {
  std::optional<std::string> host;    ///< absent for the "default" entry
  std::string acc;                    ///< the login
  std::optional<std::string> passwd;  ///< the password, when given
};

using netrc_list = std::vector<netrc_entry>;

/// Reads and parses a netrc file; an unreadable file is reported and gives
/// an empty list.
netrc_list parse_netrc(const char *file_name);

/// Parses netrc text; `file_name` only labels the warnings.
netrc_list parse_netrc_text(std::string_view text, const char *file_name);

/// Completes `user` and `password` for `host` from the run's netrc list
/// (read from the home directory at the first call).  Either may already
/// hold the URL's own value.  With `use_default` the "default" entry serves
/// hosts that have no entry of their own (FTP).
void search_netrc(const char *host, std::optional<std::string> &user,
                  std::optional<std::string> &password, bool use_default);

/// The same look-up in a given list.
void search_netrc_list(const netrc_list &list, const char *host,
                       std::optional<std::string> &user,
                       std::optional<std::string> &password, bool use_default);

/// Forgets the run's list; the next look-up reads the file again.
void netrc_cleanup();
