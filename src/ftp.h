// The FTP client: one try of a transfer (login, system type, directory
// change, size, data connection, restart, retrieval or listing, final
// reply), the retry loop under `--tries`, the ".listing" file and the HTML
// index page of a directory, and the work driven by listings: wildcard
// patterns, recursion into directories, symbolic links, permissions and
// file times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftp-basic.h"
#include "ftp-ls.h"
#include "retr.h"

/// What the next `getftp` call must do (`ftp_connection::cmd`).
enum ftp_command_bits : uint32_t {
  DO_LOGIN = 1,          ///< connect and log in
  DO_CWD = 2,            ///< change to the URL's directory
  DO_RETR = 4,           ///< retrieve the file
  DO_LIST = 8,           ///< retrieve the directory listing
  KEEP_CONNECTION = 16,  ///< leave the control connection open afterwards
};

/// The conversation's state (`ftp_connection::state`).
enum ftp_state_bits : uint32_t {
  STATE_STANDALONE = 1,    ///< a single file: every try logs in and changes directory itself
  STATE_CWD_DONE = 2,      ///< the control connection is in the right directory
  STATE_NO_LIST_A = 4,     ///< do not send "LIST -a"
  STATE_NO_LIST = 8,       ///< do not fall back to "LIST"
  STATE_LIST_DECIDED = 16, ///< the choice between the two listing commands is final
};

/// Which entries of a listing `ftp_retrieve_glob` keeps.
enum glob_action {
  GLOB_PATTERN = 0,  ///< names matching the URL's file name as a wildcard pattern
  GLOB_EVERY = 1,    ///< every entry (directory descent)
  GLOB_SINGLE = 2,   ///< only the entry named like the URL's file
};

/// One FTP conversation, kept across the tries and files of one retrieval.
/// It owns its control connection.
struct ftp_connection {
  ftp_connection() = default;
  ~ftp_connection() { close_control(); }
  ftp_connection(const ftp_connection &) = delete;
  ftp_connection &operator=(const ftp_connection &) = delete;

  uint32_t state = 0;  ///< `ftp_state_bits`
  uint32_t cmd = 0;    ///< `ftp_command_bits`
  int control_fd = -1;  ///< the control connection, -1 when none
  double transfer_seconds = 0;  ///< duration of the last data transfer
  ftp_system_type system_type = SYS_UNIX;
  ftp_unix_flavour unix_flavour = UNIX_OTHER;
  std::optional<std::string> initial_dir;  ///< reported by PWD after login
  std::string target;  ///< the local file the current retrieval writes
  const url *proxy_url = nullptr;  ///< an FTP proxy to connect to instead of the server

  /// Closes the control connection (a later try logs in again).
  void close_control();
};

/// The retry loop of the FTP client for `rq.location`: one file, a
/// directory's index page, a wildcard pattern or a recursive walk.
retrieval_result ftp_loop(const retrieval_request &rq);

/// Retrieves one file (or, with `DO_LIST`, one listing) under `--tries`.
/// `f` is the file's listing entry when it was found in a listing.  The
/// local name goes to `local_file` when asked; otherwise `--delete-after`
/// is applied here.
retrieval_status ftp_loop_internal(url &u, const listing_entry *f, ftp_connection &con,
                                   std::optional<std::string> *local_file);

/// Fetches and parses the listing of the URL's directory into `files`.
retrieval_status ftp_get_listing(url &u, ftp_connection &con, fileinfo *files);

/// Retrieves the entries of the URL's directory that `action` keeps.
retrieval_status ftp_retrieve_glob(url &u, ftp_connection &con, glob_action action);
/// Retrieves the entries of one listing and descends into its directories.
retrieval_status ftp_retrieve_list(url &u, fileinfo &files, ftp_connection &con);
/// Descends into the directory entries of `files`: OUTCOME_RETRIEVED or
/// OUTCOME_QUOTA_EXCEEDED.
retrieval_status ftp_retrieve_dirs(url &u, const fileinfo &files, ftp_connection &con);

/// The "Length:" line of a transfer.
void print_length(int64_t size, int64_t start, bool authoritative);

/// True for a listed name that could lead outside its directory: absolute,
/// "." or "..", containing "../", or ending in "/." or "/..".
bool has_insecure_name_p(std::string_view name);
/// True when a symbolic link `depth` directories below the download root
/// may point to `target`: a relative path whose leading ".." segments do
/// not climb above the root and that has no "." or ".." segment after them.
bool symlink_target_inside_p(std::string_view target, int depth);
