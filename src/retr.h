// Retrieval of one document by URL whatever its scheme, URL lists, pacing
// between retrievals, numbered backups, and the outcome codes every
// retrieval function returns; the body transfer and line reading shared by
// the protocol clients, and the rate texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct url;
struct iri;
struct urlpos;

/// The outcome of a retrieval; each maps to an exit value (see exits.h).
enum retrieval_status {
  OUTCOME_CONN_OK = 0,  ///< the connection stage produced no error (initial value of status variables)
  OUTCOME_HOST_LOOKUP_FAILED = 1,  ///< the host name does not resolve
  OUTCOME_SOCKET_FAILED = 2,  ///< a socket cannot be created or bound
  OUTCOME_CONNECT_FAILED = 3,  ///< connection failed or refused
  OUTCOME_TLS_HANDSHAKE_FAILED = 4,  ///< the TLS connection fails to establish
  OUTCOME_CONNECT_IMPOSSIBLE = 5,  ///< connection cannot be made at all
  OUTCOME_REDIRECT = 6,  ///< server gave a new location; method and body are not carried to the new URL
  OUTCOME_FTP_OK = 7,  ///< an FTP command exchange succeeded (used inside the FTP client)
  OUTCOME_FTP_LOGIN_INCORRECT = 8,  ///< PASS answered non-2xx
  OUTCOME_FTP_LOGIN_REFUSED = 9,  ///< the server refused the login (reply to USER neither 2xx nor 3xx)
  OUTCOME_FTP_PORT_REFUSED = 10,  ///< PORT, LPRT or EPRT answered non-2xx
  OUTCOME_FTP_SYSTEM_ERROR = 11,  ///< local socket/address failure during FTP setup
  OUTCOME_FTP_NO_SUCH_FILE = 12,  ///< CWD, RETR or LIST answered 5xx
  OUTCOME_FTP_TYPE_REFUSED = 13,  ///< TYPE answered non-2xx
  OUTCOME_FTP_BAD_RESPONSE = 14,  ///< control-connection reply unreadable or unexpected
  OUTCOME_FTP_SERVER_ERROR = 15,  ///< server error (bad greeting, SYST or PWD failure)
  OUTCOME_FTP_TRANSFER_ABORTED = 16,  ///< final reply after the data transfer bad ("Data transfer aborted.")
  OUTCOME_FTP_REST_REFUSED = 17,  ///< REST answered non-3xx
  OUTCOME_URL_ERROR = 18,  ///< the URL does not parse
  OUTCOME_FILE_OPEN_FAILED = 19,  ///< the local output file does not open
  OUTCOME_FILE_EXISTS = 20,  ///< exclusive creation of the output file failed
  OUTCOME_FILE_WRITE_FAILED = 21,  ///< writing the output file failed (body transfer result -2)
  OUTCOME_HEADER_EOF = 22,  ///< connection closed before the response header was complete
  OUTCOME_HEADER_ERROR = 23,  ///< read error or malformed status line in the response header
  OUTCOME_RETRIEVED = 24,  ///< success
  OUTCOME_DEPTH_EXCEEDED = 25,  ///< recursion depth exceeded
  OUTCOME_BAD_STATUS_CODE = 26,  ///< server error response; also "%d redirections exceeded."
  OUTCOME_FTP_BAD_PASV_REPLY = 27,  ///< the PASV, LPSV or EPSV reply does not parse
  OUTCOME_FTP_PASV_REFUSED = 28,  ///< PASV, LPSV or EPSV answered non-2xx
  OUTCOME_CONTINUE_UNSUPPORTED = 29,  ///< resumption requested but not possible
  OUTCOME_NOT_NEEDED = 30,  ///< nothing to transfer (local copy current or already complete)
  OUTCOME_BODY_DONE = 31,  ///< body transfer finished; caller classifies further
  OUTCOME_READ_FAILED = 32,  ///< read error while receiving data
  OUTCOME_TRIES_EXHAUSTED = 33,  ///< retry limit reached
  OUTCOME_LOCAL_FILE_BAD = 34,  ///< a local input file (such as the body file) is missing or unreadable
  OUTCOME_RANGE_ERROR = 35,  ///< requested range not satisfiable or inconsistent
  OUTCOME_NO_PATTERN_MATCH = 36,  ///< FTP glob pattern matched nothing
  OUTCOME_PROXY_ERROR = 37,  ///< proxy URL unparsable or of the wrong scheme
  OUTCOME_AUTH_FAILED = 38,  ///< HTTP authorization failed
  OUTCOME_QUOTA_EXCEEDED = 39,  ///< download quota exceeded (the input-file and recursive loops stop)
  OUTCOME_NET_WRITE_FAILED = 40,  ///< writing to the connection failed
  OUTCOME_TLS_INIT_FAILED = 41,  ///< the TLS library fails to initialise ("Disabling SSL due to encountered errors.")
  OUTCOME_CERT_VERIFY_FAILED = 42,  ///< server certificate verification failed
  OUTCOME_UNLINK_FAILED = 43,  ///< removing a local file failed
  OUTCOME_REDIRECT_KEEP_METHOD = 44,  ///< new location; method and body ARE carried to the new URL
  OUTCOME_CLOSE_FAILED = 45,  ///< closing the `--output-document` stream failed at exit
  OUTCOME_ATTRIBUTE_MISSING = 46,  ///< a Digest authentication challenge lacks a required attribute
  OUTCOME_UNKNOWN_ATTRIBUTE = 47,  ///< a Digest challenge names an unsupported quality of protection or algorithm
  OUTCOME_WARC_WRITE_FAILED = 48,  ///< writing a WARC record failed
  OUTCOME_WARC_TEMP_OPEN_FAILED = 49,  ///< the WARC temporary file cannot be created
  OUTCOME_WARC_TEMP_WRITE_FAILED = 50,  ///< writing the WARC temporary copy failed (body transfer result -3)
};

/// Number of `retrieval_status` values.
inline constexpr int RETRIEVAL_STATUS_COUNT = 51;

/// Bits describing one retrieved document.
enum doc_flag_bits {
  DOC_IS_HTML = 0x01,
  DOC_RETRIEVED = 0x02,
  DOC_HEAD_ONLY = 0x04,
  DOC_SEND_NO_CACHE = 0x08,
  DOC_EXTENSION_ADDED = 0x20,
  DOC_IS_CSS = 0x40,
};

// ------------------------------------------------------------------------
// Body transfer and the rate texts.

/// Read flags of `fd_read_body`.
enum read_flag_bits {
  READ_EXACTLY = 1,        ///< stop after exactly the given length
  READ_SKIP_STARTPOS = 2,  ///< bytes up to the start offset are read but not written to `out`
  READ_CHUNKED = 4,        ///< the body uses HTTP chunked transfer coding
};

/// Copies a body from `fd` to `out` (and every received byte to `warc_out`),
/// with chunked decoding, the read time-out, the rate limit and the progress
/// display.  0 or more on success; -1 on a read error or time-out (errno as
/// left by the transport, ETIMEDOUT for a time-out, EPROTO for broken chunk
/// framing, ECONNRESET for a chunked body cut short); -2 when writing
/// `out` failed, -3 when writing `warc_out` failed.  The counters are added to.
int fd_read_body(const char *downloaded_filename, int fd, FILE *out, int64_t toread,
                 int64_t startpos, int64_t *qtyread, int64_t *qtywritten, double *elapsed,
                 int flags, FILE *warc_out);

/// Finds the end of a hunk: gets the hunk so far, the start of the bytes
/// just peeked and their number; returns the position just after the
/// terminator, or nullptr.
using hunk_terminator_t = const char *(*)(const char *hunk, const char *peeked, int peeklen);

/// Reads up to and including the terminator, never beyond it.  Absent on a
/// read error, at end of stream before any byte (errno 0), or when the hunk
/// would exceed `maxsize` (ENOMEM; 0 means no limit).  A hunk cut by the end
/// of the stream is returned as far as it goes.
std::optional<std::string> fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint,
                                        long maxsize);
/// Terminator of `fd_read_line`: a line feed, which the line includes.
const char *line_terminator(const char *hunk, const char *peeked, int peeklen);
/// One line of at most 4096 bytes.
std::optional<std::string> fd_read_line(int fd);
/// The size on a chunk-size line: optional blanks, hexadecimal digits (no
/// sign) that fit in 64 bits, then blanks, an extension after ";" or the
/// line end.  Nothing for any other line.
std::optional<int64_t> parse_chunk_size_line(std::string_view line);

// ------------------------------------------------------------------------
// The retrieval driver.

/// Retrieves one document whatever its scheme, following redirections.
/// `file` and `newloc` (each may be null) receive the local file name and,
/// after a redirection, the final URL.  A null `refurl` means the `referer`
/// setting; a null `dt` a local flags word.
retrieval_status retrieve_url(const url &orig_parsed, std::string_view origurl,
                              std::optional<std::string> *file, std::optional<std::string> *newloc,
                              const char *refurl, int *dt, bool recursive, iri *i,
                              bool register_status);

/// Retrieves every URL listed in a local file or in a document named by a
/// URL; `count` receives the number of entries reached.
retrieval_status retrieve_from_file(const char *file, bool html, int *count);

/// The proxy text for `u`, or nothing when it is reached directly.
std::optional<std::string> getproxy(const url &u);
bool url_uses_proxy(const url *u);
/// True when `host` ends with one of the suffixes of `list`.
bool no_proxy_match(std::string_view host, const std::vector<std::string> &list);

/// Waits before attempt `count` (1 for the first) of a document.
void sleep_between_retrievals(int count);
/// "Giving up." when the attempt is the last, else "Retrying.".
void printwhat(int attempt, int limit);
/// Renames NAME.(n-1) to NAME.n down to NAME to NAME.1, keeping `backups`.
void rotate_backups(const char *fname);
/// Stores the `outputdocument` name (only when it is a regular file) or the default.
void set_local_file(std::optional<std::string> *place, const char *default_name);
/// True only at the first call of the run with a name that has a URL scheme.
bool input_file_url(const char *input);
/// Notes that this run opened `path` for writing; `--delete-after` removes
/// only such files.
void register_written_file(const std::string &path);
bool file_written_this_run_p(const std::string &path);

/// Releases a whole chain of link records.
void free_urlpos(std::unique_ptr<urlpos> &list);

/// Modules of later stages that the driver hands work to.  Each entry stays
/// null until its module installs it at start-up.
struct retrieval_hooks {
  /// The FTP retry loop: URL, local file, flags, proxy, recursive, glob.
  retrieval_status (*ftp_loop)(const url &u, std::optional<std::string> *local_file, int *dt,
                               const url *proxy, bool recursive, bool glob) = nullptr;
  /// The recursive crawler, started from one URL.
  retrieval_status (*retrieve_tree)(const url &start, iri *i) = nullptr;
  /// The links of a local HTML document; `base` may be null.
  std::unique_ptr<urlpos> (*get_urls_html)(const char *file, const char *base, iri *i) = nullptr;
  /// The download registry that link conversion reads.
  void (*register_download)(const char *url_text, const char *file) = nullptr;
  void (*register_redirection)(const char *from, const char *to) = nullptr;
  void (*register_html)(const char *file) = nullptr;
  void (*register_css)(const char *file) = nullptr;
};

/// The run's hooks.
retrieval_hooks &retr_hooks();
