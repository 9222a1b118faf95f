// The settings record `opt` and the start-up configuration: built-in defaults,
// startup files, `--execute` commands and the command table they share with
// the command-line options.
#pragma once

#include <getopt.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A compiled accept/reject expression; the deleter frees the library object.
using regex_handle = std::shared_ptr<void>;
using regex_compile_fn_t = regex_handle (*)(const char *pattern);
using regex_match_fn_t = bool (*)(const void *compiled, const char *text);

/// Every behaviour switch of the program.  Fields are named after the
/// startup-file command that sets them.
struct options {
  int verbose = -1;  ///< verbose output: 1 on, 0 off; -1 until start-up resolves it
  bool quiet = false;  ///< no output except errors
  int tries = 20;  ///< attempts per document; 0 = unlimited
  bool retryconnrefused = false;  ///< treat a refused connection as retryable
  bool background = false;  ///< go to the background after start-up
  bool ignorelength = false;  ///< ignore the server's content length
  bool recursive = false;  ///< recursive retrieval
  bool spanhosts = false;  ///< follow links to other hosts
  int maxredirect = 20;  ///< redirections followed per retrieval
  bool relativeonly = false;  ///< follow only relative links
  bool noparent = false;  ///< never ascend above the start directory
  int reclevel = 5;  ///< recursion depth; -1 = unlimited (0 and "inf" become -1 at start-up)
  bool dirstruct = false;  ///< build the remote directory hierarchy locally
  bool dirstruct_off = false;  ///< directories explicitly not wanted: recursion and page requisites must not switch `dirstruct` on
  int cutdirs = 0;  ///< leading remote directory components to drop
  bool addhostdir = true;  ///< put files under a directory named after the host
  bool protocoldirectories = false;  ///< put files under a directory named after the scheme
  bool noclobber = false;  ///< never overwrite or re-fetch existing files
  bool unlink = false;  ///< delete a file before overwriting it
  std::optional<std::string> dirprefix;  ///< directory prefix for all files
  std::optional<std::string> logfile;  ///< log file name (`--output-file`, `--append-output`)
  std::optional<std::string> input;  ///< input file of URLs (a file name or a URL)
  std::optional<std::string> chooseconfig;  ///< startup file named by `--config`
  bool noconfig = false;  ///< read no startup file
  bool forcehtml = false;  ///< treat the input file as HTML
  std::optional<std::string> defaultpage;  ///< local name used for URLs ending in "/"
  bool spider = false;  ///< check existence only, store nothing
  std::vector<std::string> accept;  ///< accepted file-name suffixes or patterns
  std::vector<std::string> reject;  ///< rejected file-name suffixes or patterns
  std::vector<std::string> excludedirectories;  ///< excluded directories
  std::vector<std::string> includedirectories;  ///< included directories
  bool ignorecase = false;  ///< case-insensitive matching of the lists above
  std::optional<std::string> acceptregex;  ///< regular expression of accepted URLs (source text)
  std::optional<std::string> rejectregex;  ///< regular expression of rejected URLs (source text)
  regex_handle acceptregex_compiled;  ///< `acceptregex` compiled at start-up
  regex_handle rejectregex_compiled;  ///< `rejectregex` compiled at start-up
  int regextype = 1;  ///< regular-expression dialect: 0 PCRE, 1 POSIX
  regex_compile_fn_t regex_compile_fn = nullptr;  ///< compile function chosen by `regextype` at start-up
  regex_match_fn_t regex_match_fn = nullptr;  ///< match function chosen by `regextype` at start-up
  std::vector<std::string> domains;  ///< accepted domains
  std::vector<std::string> excludedomains;  ///< rejected domains
  bool dnscache = true;  ///< cache host-name lookups
  std::vector<std::string> followtags;  ///< HTML tags to follow
  std::vector<std::string> ignoretags;  ///< HTML tags to ignore
  bool followftp = false;  ///< follow FTP links from HTML
  bool retrsymlinks = true;  ///< FTP: fetch the targets of symbolic links
  std::optional<std::string> outputdocument;  ///< single output file ("-" = standard output)
  std::optional<std::string> warcfile;  ///< WARC file name base
  std::optional<std::string> warctempdir;  ///< directory for WARC temporary files
  std::optional<std::string> warccdxdedup;  ///< CDX file of records not to store again (`--warc-dedup`)
  int64_t warcmaxsize = 0;  ///< maximum WARC file size; 0 = no limit
  bool warccompression = true;  ///< gzip-compress WARC records
  bool warcdigests = true;  ///< compute SHA-1 digests for WARC records
  bool warccdx = false;  ///< write CDX index files
  bool warckeeplog = true;  ///< store the log in a WARC record
  std::vector<std::string> warcheader;  ///< extra lines for the warcinfo record
  std::optional<std::string> user;  ///< user name for all protocols
  std::optional<std::string> password;  ///< password for all protocols
  bool askpassword = false;  ///< prompt for the password
  bool continue_ = false;  ///< resume partly downloaded files
  int64_t startpos = -1;  ///< start offset of every download
  std::optional<std::string> ftpuser;  ///< FTP user
  std::optional<std::string> ftppassword;  ///< FTP password
  std::optional<std::string> ftpanonymouspassword = std::string("-pavo@");  ///< password for anonymous FTP logins
  bool netrc = true;  ///< look up credentials in the user's netrc file
  bool glob = true;  ///< FTP file-name globbing
  bool passiveftp = true;  ///< FTP passive mode
  std::optional<std::string> httpuser;  ///< HTTP user
  std::optional<std::string> httppassword;  ///< HTTP password
  std::vector<std::string> header;  ///< extra request header lines
  bool httpkeepalive = true;  ///< persistent HTTP connections
  bool useproxy = true;  ///< use proxies
  bool cache = true;  ///< HTTP caching allowed
  std::optional<std::string> httpproxy;  ///< proxy for HTTP URLs
  std::optional<std::string> ftpproxy;  ///< proxy for FTP URLs
  std::optional<std::string> httpsproxy;  ///< proxy for HTTPS URLs
  std::vector<std::string> noproxy;  ///< host suffixes reached without proxy
  std::optional<std::string> base;  ///< base URL for relative links of an HTML input file
  std::optional<std::string> progress;  ///< progress indicator description
  bool showprogress = false;  ///< show the progress indicator
  bool noscroll = false;  ///< do not scroll long file names in the bar
  std::optional<std::string> proxyuser;  ///< proxy user
  std::optional<std::string> proxypassword;  ///< proxy password
  double readtimeout = 900;  ///< idle time-out of a read; 0 = none
  double dnstimeout = 0;  ///< name-lookup time-out; 0 = none
  double connecttimeout = 0;  ///< connect time-out; 0 = none
  bool randomwait = false;  ///< randomise the wait between retrievals
  double wait = 0;  ///< wait between retrievals
  double waitretry = 10;  ///< longest wait between retries of one document
  bool robots = true;  ///< honour robots exclusion
  int64_t limitrate = 0;  ///< bandwidth limit; 0 = none
  int64_t quota = 0;  ///< download quota; 0 = none
  bool serverresponse = false;  ///< print server responses
  bool saveheaders = false;  ///< store HTTP headers in the file
  bool contentonerror = false;  ///< store the body of error responses
  bool debug = false;  ///< debug output
  bool timestamping = false;  ///< fetch only newer files
  bool backupconverted = false;  ///< keep an .orig copy before converting
  int backups = 0;  ///< number of numbered backups kept when a file is overwritten
  std::optional<std::string> useragent;  ///< User-Agent text
  std::optional<std::string> referer;  ///< Referer of the first request
  bool convertlinks = false;  ///< convert links after the run
  bool removelisting = true;  ///< delete FTP listing files
  bool htmlify = true;  ///< produce HTML for FTP directory listings
  std::optional<std::string> dotstyle;  ///< dot-progress style name
  int64_t dotbytes = 1024;  ///< bytes per dot
  int dotsinline = 50;  ///< dots per line
  int dotspacing = 10;  ///< dots per group
  bool deleteafter = false;  ///< delete each file after download
  bool adjustextension = false;  ///< add .html / .css suffixes
  bool pagerequisites = false;  ///< fetch page requisites
  std::optional<std::string> bindaddress;  ///< local address to bind
  int secureprotocol = 0;  ///< TLS protocol choice
  bool checkcertificate = true;  ///< verify server certificates
  std::optional<std::string> certificate;  ///< client certificate file
  std::optional<std::string> privatekey;  ///< private key file
  int certificatetype = 0;  ///< client certificate format
  int privatekeytype = 0;  ///< private key format
  std::optional<std::string> cadirectory;  ///< directory of CA certificates
  std::optional<std::string> cacertificate;  ///< CA certificate bundle
  std::optional<std::string> randomfile;  ///< random seed file for TLS
  std::optional<std::string> egdfile;  ///< entropy-gathering daemon socket
  bool httpsonly = false;  ///< follow only HTTPS links
  bool cookies = true;  ///< use cookies
  std::optional<std::string> loadcookies;  ///< cookie file to load
  std::optional<std::string> savecookies;  ///< cookie file to save at the end
  bool keepsessioncookies = false;  ///< also save session cookies
  std::optional<std::string> postdata;  ///< POST body text
  std::optional<std::string> postfile;  ///< POST body file
  std::optional<std::string> method;  ///< HTTP method
  std::optional<std::string> bodydata;  ///< request body text
  std::optional<std::string> bodyfile;  ///< request body file
  int restrict_os = 0;  ///< file-name character set: 0 Unix, 1 Windows
  bool restrict_control = true;  ///< quote control characters in file names
  bool restrict_nonascii = false;  ///< quote bytes outside ASCII in file names
  int restrict_case = 0;  ///< file-name case: 0 unchanged, 1 lower, 2 upper
  bool strictcomments = false;  ///< strict HTML comment parsing
  bool preservepermissions = false;  ///< FTP: keep remote permissions
  bool inet4only = false;  ///< IPv4 only
  bool inet6only = false;  ///< IPv6 only
  int preferfamily = 2;  ///< address family first tried: 0 IPv4, 1 IPv6, 2 none
  bool contentdisposition = false;  ///< honour Content-Disposition file names
  bool authnochallenge = false;  ///< send Basic credentials without a challenge
  bool iri = true;  ///< internationalised URL support
  std::optional<std::string> remoteencoding;  ///< default charset of remote URLs
  std::optional<std::string> localencoding;  ///< local charset
  bool trustservernames = false;  ///< name files after the last redirection target
  bool useservertimestamps = true;  ///< set local file times from the server
  bool showalldnsentries = false;  ///< print all resolved addresses
  bool reportspeed = false;  ///< report rates in bits per second
};

/// The one process-wide settings record.
extern options opt;

/// Clears `opt` and applies the built-in defaults (`noproxy` from the
/// environment variable no_proxy when it is set).
void defaults();
/// Hands the settings of `opt` that the log, the charset state, the progress
/// indicators and the URL module read to them (`log_set_levels`,
/// `iri_set_settings`, `progress_set_settings`, `url_set_settings`);
/// start-up calls it whenever they may have changed.
void publish_settings();

// ---------------------------------------------------------------------------
// Commands: the startup-file syntax "name = value" and the command table.

enum line_status {
  LINE_OK = 0,
  LINE_EMPTY = 1,
  LINE_SYNTAX_ERROR = 2,
  LINE_UNKNOWN_COMMAND = 3,
};

/// The outcome of `parse_line`: the name as written, the value, and the
/// command index when the status is LINE_OK (-1 otherwise).
struct parsed_line {
  line_status status = LINE_EMPTY;
  std::string name;
  std::string value;
  int comind = -1;
};

parsed_line parse_line(std::string_view text);

/// "on", "yes", "1" are true and "off", "no", "0" false (case ignored);
/// nothing for any other value.
std::optional<bool> parse_boolean(std::string_view value);

/// Index of the command `name` (exact letters, any case), or -1.
int command_by_name(std::string_view name);
/// Number of rows of the command table.
int command_count();
/// The lower-case name of command `comind`.
const char *command_name(int comind);

/// Checks and stores `value` through command `comind` into `record`; `label`
/// names the command in error messages.  With `debug` on it first writes
/// "Setting %s (%s) to %s" (secrets masked).  False when the value is rejected
/// (the message is already printed).
bool setval_internal(int comind, const char *label, const char *value, options &record = opt);
/// As setval_internal, then expands a leading "~/" of file and directory
/// values to the home directory (startup-file lines only).
bool setval_internal_tilde(int comind, const char *label, const char *value, options &record = opt);

/// Applies command `com` on behalf of the command-line option `optname`
/// (labelled "--optname"); exits 2 when the value is rejected.
void setoptval(const char *com, const char *val, const char *optname);
/// Applies one `--execute` text; exits 2 on a bad line or a rejected value.
void run_command(const char *text);
/// Reads one startup file; true when every line was accepted (an unreadable
/// file counts as read).
bool run_trovrc(const char *file);
/// Reads the system startup file and then the user's (or TROVRC's) file;
/// exits on the errors described for them.
void initialize();

/// The home directory (HOME, else the password database), looked up once.
std::optional<std::string> home_dir();
/// The file named by TROVRC; exits 1 when it names a missing file.
std::optional<std::string> trovrc_env_file_name();
/// "~/.trovrc" when it exists.
std::optional<std::string> trovrc_user_file_name();
/// The TROVRC file when there is one, else the user's file.
std::optional<std::string> trovrc_file_name();

/// True for the commands whose values are secrets (`password`, `passwd`,
/// `ftppassword`, `ftppasswd`, `httppassword`, `httppasswd`, `proxypassword`,
/// `proxypasswd`, `ftpanonymouspassword`).
bool password_command_p(int comind);
/// True when an `--execute` text sets one of the password commands.
bool execute_sets_password_p(std::string_view text);

// ---------------------------------------------------------------------------
// Command-line options: the option table and the tables getopt_long needs.

enum option_kind {
  OPTION_KIND_VALUE = 0,             ///< required argument -> setoptval
  OPTION_KIND_BOOLEAN = 1,           ///< optional argument; bare "1", "no-" twin "0"
  OPTION_KIND_FUNCALL = 2,           ///< `--help`, `--version`
  OPTION_KIND_APPEND_OUTPUT = 3,     ///< "logfile", opened for appending
  OPTION_KIND_CLOBBER = 4,           ///< "noclobber", inverted yes/no argument
  OPTION_KIND_DONT_REMOVE_LISTING = 5,
  OPTION_KIND_EXECUTE = 6,           ///< run_command with the argument
  OPTION_KIND_NO = 7,                ///< the letters of `-n`
  OPTION_KIND_PARENT = 8,            ///< "noparent", as clobber
};

struct option_row {
  const char *name;    ///< long name without dashes
  char letter;         ///< short letter, 0 when none
  option_kind kind;
  const char *target;  ///< command receiving the value; the option name for funcall rows
  int arg_rule;        ///< 0 none, 1 required, 2 optional; -1 derived from the kind
};

inline constexpr int OPTION_ROW_COUNT = 146;
inline constexpr int NEGATED_BOOLEAN_FLAG = 1024;
extern const std::array<option_row, OPTION_ROW_COUNT> option_data;

/// The derived tables for getopt_long.
struct option_switches {
  std::vector<struct option> long_options;  ///< 212 entries and the zero terminator
  std::string short_options;                ///< "A:Ea:bKB:..."
  std::array<int, 96> optmap{};             ///< letter - 32 -> index in long_options, -1 none
};

/// Builds the tables on first use and returns them.
const option_switches &init_switches();

/// One option as getopt_long reported it, resolved to its row.
struct option_hit {
  const option_row *row = nullptr;  ///< null: not an option of the table
  bool negated = false;             ///< the "no-" twin of a boolean row
};

/// Resolves a getopt_long result: `longindex` as getopt_long stored it (the
/// caller sets it to -1 before each call, so -1 means a short letter `ret`).
option_hit option_from_getopt(int ret, int longindex);

/// What the caller still has to do after `apply_option`.
enum option_action {
  OPTION_APPLIED,            ///< done (a rejected value has already exited 2)
  OPTION_PRINT_HELP,         ///< call print_help
  OPTION_PRINT_VERSION,      ///< call print_version
  OPTION_ILLEGAL_NO_LETTER,  ///< `-n` with a letter other than v, H, d, c, p
  OPTION_APPEND_OUTPUT,      ///< `logfile` was set and the log opens for appending
};

/// Applies one option with its argument (null when none was given).  For
/// OPTION_ILLEGAL_NO_LETTER the offending letter is stored in *bad_letter
/// (the letters before it are applied).
option_action apply_option(const option_hit &hit, const char *arg, char *bad_letter);

/// True when the option's value is a secret (its target is a password command).
bool option_sets_password_p(const option_row &row);

/// What the option parser says about a command-line word it rejects, worded
/// and translated as the C library's getopt_long words it.  `word` is the
/// "--name[=value]" word of a bad long option, or null for a bad short
/// option `letter`.  An ambiguous abbreviation that could name a password
/// option shows the mask in place of its value.
std::string option_complaint(const char *program, const char *word, char letter);
