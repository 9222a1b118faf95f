// Retrieval of one document by URL whatever its scheme: one request record
// in, one result record out, dispatched through the table of protocol
// clients that `main` fills, following redirections.  Also URL lists,
// pacing between retrievals, numbered backups, the parts of a retry loop
// that every protocol shares (try banner, start offset, file time, "saved"
// lines, run totals), the body transfer and line reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"
#include "url.h"

struct iri;
struct urlpos;


/// Bits describing one retrieved document (the result flags of a retrieval).
enum doc_flag_bits {
  DOC_IS_HTML = 0x01,
  DOC_RETRIEVED = 0x02,
  DOC_EXTENSION_ADDED = 0x20,
  DOC_IS_CSS = 0x40,
};

/// Bits of one request a protocol client sends (the request flags).
enum request_flag_bits {
  DOC_HEAD_ONLY = 0x04,      ///< ask for the head only
  DOC_SEND_NO_CACHE = 0x08,  ///< ask caches on the way not to answer
};

// ------------------------------------------------------------------------
// Body transfer and the rate texts.

/// Read flags of `fd_read_body`.
enum read_flag_bits {
  READ_EXACTLY = 1,        ///< stop after exactly the given length
  READ_SKIP_STARTPOS = 2,  ///< bytes up to the start offset are read but not written to `out`
  READ_CHUNKED = 4,        ///< the body uses HTTP chunked transfer coding
  READ_DRAIN = 8,          ///< a body read only to free the connection: no progress display, no rate limit
  READ_AT_MOST = 16,       ///< with READ_CHUNKED: a body longer than the given length fails (EMSGSIZE)
  READ_SHOW_SKIPPED = 32,  ///< with READ_DRAIN: reads of at most 512 bytes, each shown in the debug log
};

/// Why a transfer failed: the negative results of `fd_read_body`,
/// `request_send` and `body_file_send`, each with one meaning.
enum transfer_error {
  TRANSFER_NETWORK_FAILED = -1,  ///< the connection failed (errno as left by the transport)
  TRANSFER_OUTPUT_FAILED = -2,   ///< writing the output file failed
  TRANSFER_ARCHIVE_FAILED = -3,  ///< writing the archive copy failed
};

/// Copies a body from `fd` to `out` (and every received byte to `warc_out`),
/// with chunked decoding, the read time-out, the rate limit and the progress
/// display.  0 or more on success; `TRANSFER_NETWORK_FAILED` on a read error
/// or time-out (errno as left by the transport, ETIMEDOUT for a time-out,
/// EPROTO for broken chunk framing, ECONNRESET for a chunked body cut short),
/// `TRANSFER_OUTPUT_FAILED` when writing `out` failed,
/// `TRANSFER_ARCHIVE_FAILED` when writing `warc_out` failed.  The counters
/// are added to.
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

/// The method and body the user asked to send; a plain redirection drops
/// them (the new location is fetched with GET).
struct request_body {
  std::optional<std::string> method;
  std::optional<std::string> data;  ///< sent as given
  std::optional<std::string> file;  ///< name of a file sent as the body
};

/// One retrieval: what to fetch and how.
struct retrieval_request {
  /// The URL to fetch; a protocol client is handed the current location.
  const url *location = nullptr;
  /// The URL first asked for, before any redirection.
  const url *original = nullptr;
  /// Its text as given (the key of the IRI fall-back and of redirections).
  std::string original_text;
  /// The proxy of this location, chosen by `retrieve_url`.
  const url *proxy = nullptr;
  std::optional<std::string> referer;
  /// The charset state of the URL and the document, or null.
  iri *charset = nullptr;
  bool recursive = false;
  /// File-name patterns in the URL are expanded (FTP).
  bool glob = false;
  request_body body;
  /// `request_flag_bits` asked for by the caller.
  int flags = 0;
  /// Leave out user headers and settings that carry credentials (after a
  /// redirection to another origin).
  bool drop_credential_headers = false;
  /// Record the outcome for the exit status.
  bool register_outcome = false;
  /// Fetch the document whole and afresh: spider mode and time-stamping do
  /// not apply (a robots file the crawler needs).
  bool fetch_whole = false;
};

/// The request for a URL the user named, with the settings' referer,
/// method, body and glob flag; the outcome is recorded.
retrieval_request retrieval_request_for(const url &u, std::string_view text, iri *charset);

/// Whether the user named a URL of this origin (scheme, host and port), on
/// the command line or in the input file (`retrieve_named_url`, the list
/// itself): only such origins receive the credentials the user gave.
bool named_origin_p(const url &u);

/// What one retrieval produced.
struct retrieval_result {
  retrieval_status status = OUTCOME_CONN_OK;
  std::optional<std::string> local_file;
  /// From a protocol client: the Location of a redirection.  From
  /// `retrieve_url`: the final URL after redirections or the IRI fall-back.
  std::optional<std::string> new_location;
  /// `doc_flag_bits` of the document.
  int doc_flags = 0;
};

/// One protocol client's retry loop for `rq.location` through `rq.proxy`;
/// it does not follow redirections, it reports them.
using protocol_loop_fn = retrieval_result (*)(const retrieval_request &rq);

/// Makes `loop` the client of `scheme`; `main` fills the table at start-up.
/// A URL whose scheme has no client is refused as unsupported.
void set_protocol_loop(scheme_id scheme, protocol_loop_fn loop);

/// Retrieves one document whatever its scheme, following redirections.
retrieval_result retrieve_url(const retrieval_request &request);

/// Retrieves a URL the user named (command line or input list): the whole
/// tree under recursion or page requisites, else the one document, removed
/// afterwards under `--delete-after`; `caller` names the list in the debug
/// line.
retrieval_status retrieve_named_url(const url &u, std::string_view text, iri *charset,
                                    const char *caller);

/// Under `--delete-after`, removes `file` when this run wrote it; `caller`
/// names the retrieval in the debug line.
void delete_after_retrieval(const std::optional<std::string> &file, const char *caller);

/// Retrieves every URL listed in a local file or in a document named by a
/// URL; `count` receives the number of entries reached.
retrieval_status retrieve_from_file(const char *file, bool html, int *count);

/// The proxy text for `u`, or nothing when it is reached directly.
std::optional<std::string> getproxy(const url &u);
bool url_uses_proxy(const url *u);
/// True when `host` ends with one of the suffixes of `list`.
bool no_proxy_match(std::string_view host, const std::vector<std::string> &list);

// ------------------------------------------------------------------------
// The parts of a protocol retry loop that do not depend on the protocol.

/// Waits before attempt `count` (1 for the first) of a document.
void sleep_between_retrievals(int count);
/// The "--time--  URL" line that opens try `count`; `shown` is the masked URL.
void log_try_banner(int count, const std::string &shown);
/// "Giving up." when the attempt is the last, else "Retrying.".
void printwhat(int attempt, int limit);

/// What the start offset of a try depends on.
struct start_offset_facts {
  int count = 0;               ///< the try, 1 for the first
  bool wrote_file = false;     ///< an earlier try of this retrieval created the local file
  bool resume_received = false;  ///< continue after the bytes already received
  int64_t present = 0;         ///< bytes of the document written by earlier tries
  /// The local name when it is known and not standard output.
  const std::string *local_name = nullptr;
};
/// The byte at which try `facts.count` starts: after what earlier tries
/// wrote, the `startpos` setting, or the local file's size under `continue`.
int64_t retrieval_start_offset(const start_offset_facts &facts);

/// Sets the modification time of the file just retrieved (or of the output
/// document when it is a regular file).
void set_retrieved_file_time(const std::string &local_name, time_t stamp);

/// The finished download's facts for the "saved" lines.
struct saved_report {
  std::string time_text;
  std::string rate_text;
  std::string shown_url;
  const std::string *local_name = nullptr;
  int64_t length_done = 0;
  int64_t length_expected = -1;  ///< -1 when unknown
  int count = 0;
  /// The terse line has a blank after "URL:" (the FTP client's form).
  bool blank_after_url_label = false;
};
/// The "saved" lines of a finished download.
void log_saved(const saved_report &report);
/// Adds a finished download to the run's totals.
void count_retrieved_file(int64_t bytes_received);
/// Adds the time one try spent on its body to the run's totals.
void count_download_time(double seconds);

/// The output goes to standard output (`--output-document -`).
bool output_to_stdout_p();
/// Existing local files may be overwritten (or appended to) rather than a
/// numbered name chosen.
bool clobbering_allowed_p();
/// `--no-clobber` keeps the existing file `name` instead of retrieving it.
bool keep_existing_file_p(const std::string &name);

/// Renames NAME.(n-1) to NAME.n down to NAME to NAME.1, keeping `backups`.
void rotate_backups(const char *fname);
/// Stores the `outputdocument` name (only when it names a regular file, not
/// standard output) or the default.
void set_local_file(std::optional<std::string> *place, const char *default_name);
/// True only at the first call of the run with a name that has a URL scheme.
bool input_file_url(const char *input);
/// Notes that this run opened `path` for writing; `--delete-after` removes
/// only such files.
void register_written_file(const std::string &path);
bool file_written_this_run_p(const std::string &path);

/// Releases a whole chain of link records.
void free_urlpos(std::unique_ptr<urlpos> &list);
