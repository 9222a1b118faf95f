// The outcome codes every retrieval function returns, and the process exit
// status: every outcome is mapped to an exit value and the most significant
// one seen during the run is kept.
#pragma once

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
  OUTCOME_FILE_WRITE_FAILED = 21,  ///< writing the output file failed (`TRANSFER_OUTPUT_FAILED`)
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
  OUTCOME_WARC_TEMP_WRITE_FAILED = 50,  ///< writing the WARC temporary copy failed (`TRANSFER_ARCHIVE_FAILED`)
};

/// Number of `retrieval_status` values.
inline constexpr int RETRIEVAL_STATUS_COUNT = 51;


/// The exit value an outcome stands for; 0 for success, 9 for "generic".
int get_status_for_err(retrieval_status status);

/// Running record of the exit value; the smaller non-zero value wins, so a
/// network failure (4) outranks a server error (8).
struct exit_status_record {
  int final_exit_status = 0;  ///< 0 = nothing recorded yet

  void inform(retrieval_status status);
  /// The value to exit with: the recorded one, with 9 reported as 1.
  int get() const;
};

/// Records an outcome in the run's exit status.
void inform_exit_status(retrieval_status status);
/// The value the process exits with.
int get_exit_status();
