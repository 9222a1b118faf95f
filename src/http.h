// The HTTP client: request and response messages with their value parsers,
// one transaction (`gethttp`) in named steps over one exchange record, with
// the remembered keep-alive connection and the table of authentication
// schemes, and the retry loop with time-stamping (`http_loop`).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retr.h"

struct url;
struct iri;

// ---------------------------------------------------------------- requests

/// One header field of an outgoing request.
struct request_header {
  std::string field_name;
  std::string field_value;
};

/// One outgoing request; headers are sent in insertion order.
struct request {
  std::string method_name;
  std::string request_target;
  /// The target as debug output shows it, when that differs (credentials).
  std::optional<std::string> shown_target;
  std::vector<request_header> header_list;
};

request request_new(std::string_view method, std::string target);
const std::string &request_method(const request &req);
/// Adds the header, or overwrites a header of the same name (any case) in
/// place; an absent value leaves the request unchanged.
void request_set_header(request &req, std::string_view name, std::optional<std::string_view> value);
/// One `header` setting entry "Name: value"; text without a colon is ignored.
void request_set_user_header(request &req, std::string_view text);
bool request_remove_header(request &req, std::string_view name);
/// The exact bytes sent on the wire.
std::string request_text(const request &req);
/// The request as shown by the debug output, credential values masked.
std::string request_debug_text(const request &req);
/// Writes the request; the byte count, `TRANSFER_NETWORK_FAILED` on a
/// network failure (or a field that could break the framing),
/// `TRANSFER_ARCHIVE_FAILED` when the WARC copy falls short.
int64_t request_send(const request &req, int fd, FILE *warc_tmp);
/// Sends exactly `promised_size` bytes of the file: 0 or a `transfer_error`.
int body_file_send(int fd, const char *path, int64_t promised_size, FILE *warc_tmp);

// --------------------------------------------------------------- responses

/// Reads the response head; absent with errno 0 when the peer closed first.
std::optional<std::string> read_http_response_head(int fd);

/// A parsed response head; views into text owned by the caller.
struct response_head {
  std::string_view head_text;
  /// Offsets of the status line, of every header field, and of the
  /// terminating empty line; empty for an HTTP/0.9 reply.
  std::vector<size_t> line_starts;
};

response_head resp_new(std::string_view head_text);
/// The status code, or -1 for a malformed status line; the reason phrase
/// goes to `message` when given.
int resp_status(const response_head &resp, std::string *message);
/// Index of the first field at or after `start` named `name`, or -1.
int resp_header_locate(const response_head &resp, std::string_view name, int start,
                       std::string *value);
/// The value of the first field named `name` (folded lines joined by spaces).
std::optional<std::string> resp_header_get(const response_head &resp, std::string_view name);
void print_server_response(const response_head &resp, const char *prefix);
/// Every field named `name` joined into one comma-separated list, or absent.
std::optional<std::string> resp_header_list(const response_head &resp, std::string_view name);
/// Whether the comma-separated `list` holds `token` (ignoring case and blanks).
bool list_has_token(std::string_view list, std::string_view token);
/// The last entry of a comma-separated list, blanks trimmed ("" for none).
std::string_view list_last_token(std::string_view list);
/// Whether the connection may carry another request after this response:
/// not after a "close" token in Connection, and after an HTTP/1.0 reply
/// only with a "keep-alive" token.
bool resp_keeps_alive(const response_head &resp);
/// Reads and drops a body of at most `limit` bytes so the connection can
/// carry another request; false when it is longer or cannot be read.
bool skip_short_body(int fd, int64_t contlen, bool chunked, int64_t limit = 4096);

// ---------------------------------------------------------- value parsers

bool parse_content_range(std::string_view text, int64_t *first_byte_pos, int64_t *last_byte_pos,
                         int64_t *entity_length);
/// One "name[=value]" parameter of a `separator`-separated list; `value` is
/// absent for a parameter without one.
bool extract_param(std::string_view *cursor, std::string_view *name,
                   std::optional<std::string_view> *value, char separator, bool *is_url_encoded);
/// The file name of a Content-Disposition value, without any directory part.
std::optional<std::string> parse_content_disposition(std::string_view text);
/// Seconds since the epoch for an HTTP date in any of its forms, or -1.
time_t http_atotm(const char *time_string);

// ------------------------------------------------------------ transaction

/// State of one HTTP retrieval across its tries.
struct http_transfer {
  int64_t length_done = 0;
  int64_t length_expected = -1;
  int64_t start_offset = 0;
  /// The body reader's result: 0 or more, or a `transfer_error`.
  int body_result = -1;
  std::optional<std::string> read_error_text;
  std::optional<std::string> location;
  std::optional<std::string> last_modified_text;
  int status_code = 0;
  std::optional<std::string> status_line_text;
  std::optional<std::string> status_text;
  int64_t bytes_received = 0;
  double transfer_time = 0;
  std::optional<std::string> local_name;
  bool name_checked = false;
  bool stamp_checked = false;
  std::optional<std::string> previous_file;
  int64_t previous_size = 0;
  time_t previous_mtime = 0;
  /// This try opened the output for the body.
  bool body_opened = false;
  /// This retrieval created the local file (a later try may truncate it).
  bool created_file = false;
  /// The numbered backups were rotated for this document.
  bool backups_rotated = false;
};

/// One try of `rq.location`: `request_flags` are `request_flag_bits`,
/// `doc_flags` receives the `doc_flag_bits` of the answer.
retrieval_status gethttp(const retrieval_request &rq, http_transfer &hs, int request_flags, int *doc_flags);
/// Forgets the remembered keep-alive connection, closing it.
void invalidate_persistent();
void ensure_extension(http_transfer &hs, const char *ext, int *dt);
void get_file_flags(const char *name, int *dt);
void free_hstat(http_transfer &hs);
/// End-of-run release of the remembered connection and the cookie jar.
void http_cleanup();

// ------------------------------------------------------------- retry loop

/// Retrieves one HTTP or HTTPS URL (or any URL through an HTTP proxy):
/// the tries of `rq.location` with time-stamping; a redirection is
/// reported in the result, not followed.
retrieval_result http_loop(const retrieval_request &rq);
