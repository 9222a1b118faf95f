// The version string and the `--help` and `--version` texts.
#include "version.h"

#include <cassert>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "build_info.h"
#include "config.h"
#include "init.h"
#include "log.h"

// Builds the program's identification strings and prints the usage line, the option help and the
// version report. Help is driven by a static table: print_help walks its sections and
// print_help_line lays each option out in columns. The version report lists features in rows and
// passes long build strings to format_and_print_line for wrapping. Most text goes through out,
// which exits with status 3 on a failed write, and both print_help and print_version end in
// finish_output, so neither returns to its caller. print_usage and format_and_print_line do
// return, and the latter leaves write errors to its caller.
const char *const version_string = TROV_VERSION_STRING;

// Joins the pieces into a new string on each call, in the form "Trov/", the version, a space and
// the build system in parentheses.
std::string software_text() { return std::string("Trov/") + version_string + " (" + build_os_type + ")"; }

namespace {

// Exit status for failed output, used by out, by finish_output and by print_version for the lines
// it does not send through out.
constexpr int EXIT_IO_FAIL = 3;
// A strict width for the wrapped build lines, unless a single word is longer, but a soft one for
// the feature rows, which may run past it.
constexpr int MAX_CHARS_PER_LINE = 72;
// Indentation of wrapped lines; it is taken off the line width, so a width of 72 leaves 68 columns
// for words.
constexpr int TABULATION = 4;
// Descriptions start after this many columns.
constexpr int DESCRIPTION_COLUMN = 35;
constexpr const char *BUG_ADDRESS = "<bug-trov@trov.invalid>";

// Writes to standard output; a failed write ends the program with status 3.
__attribute__((format(printf, 1, 2))) void out(const char *format, ...) {
  // The format attribute lets the compiler check the arguments against a literal format. Output is
  // buffered, so a success here only means the text was accepted; finish_output finds errors that
  // appear when the buffer is written.
  va_list args;
  va_start(args, format);
  const int written = std::vprintf(format, args);
  va_end(args);
  if (written < 0) std::exit(EXIT_IO_FAIL);
}

// Ends a successful run with status 0, but only after the buffer has really been written. A full
// disk, for example, may not show up until this flush.
[[noreturn]] void finish_output() {
  // The flush result covers the data still in the buffer, while ferror also remembers earlier
  // failures on the stream, such as one in print_usage, which ignores the result of its fprintf.
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) std::exit(EXIT_IO_FAIL);
  std::exit(0);
}

// One option of the help text with its description; a description may hold
// "\n" for continuation lines.
struct help_line {
  // Must not be null, because print_help_line reads its first character; an empty string leaves
  // the column blank. With its comma it has to fit in five columns, so more than four characters
  // would be cut off.
  const char *short_form;
  const char *long_form;
  // Lines are broken only where the text holds a newline; nothing wraps a long description
  // automatically.
  const char *description;
};

// The initializer_list does not own its entries. Aggregate initialisation of the static table
// gives the entries the table's lifetime, but a copy of a section made from a local one would
// point at dead entries once that function returned.
struct help_section {
  const char *heading;
  std::initializer_list<help_line> lines;
};

// Sections and options are printed in the order given here. The table is read by print_help alone,
// so a new row changes the help text and does not add an option. Strings are stored as written and
// passed through _ when printed.
const help_section help_sections[] = {
    {"Startup:",
     {
         {"-V", "--version", "display the version of Trov and exit"},
         {"-h", "--help", "print this help"},
         {"-b", "--background", "go to background after startup"},
         {"-e", "--execute=COMMAND", "execute a `.trovrc'-style command"},
         {"", "--config=FILE", "read the startup commands from FILE"},
         {"", "--no-config", "do not read any startup file"},
     }},
    {"Logging and input file:",
     {
         {"-o", "--output-file=FILE", "log messages to FILE"},
         {"-a", "--append-output=FILE", "append messages to FILE"},
         {"-d", "--debug", "print lots of debugging information"},
         {"-q", "--quiet", "quiet (no output)"},
         {"-v", "--verbose", "be verbose (this is the default)"},
         {"-nv", "--no-verbose", "turn off verboseness, without being quiet"},
         {"", "--report-speed=TYPE", "output bandwidth as TYPE; TYPE can be bits"},
         {"-i", "--input-file=FILE", "download URLs found in local or external FILE"},
         {"-F", "--force-html", "treat input file as HTML"},
         {"-B", "--base=URL", "resolve HTML input-file links (-i -F)\nrelative to URL"},
     }},
    {"Download:",
     {
         {"-t", "--tries=NUMBER", "set number of retries to NUMBER (0 unlimits)"},
         {"", "--retry-connrefused", "retry even if connection is refused"},
         {"-O", "--output-document=FILE", "write documents to FILE"},
         {"-nc", "--no-clobber", "skip downloads that would download to\nexisting files (overwriting them)"},
         {"", "--clobber[=yes|no]", "overwrite existing files (the default)"},
         {"-c", "--continue", "resume getting a partially-downloaded file"},
         {"", "--start-pos=OFFSET", "start downloading from zero-based position\nOFFSET"},
         {"", "--progress=TYPE", "select progress gauge type (dot or bar)"},
         {"", "--dot-style=STYLE", "set the dot progress style (default, binary,\nmega or giga)"},
         {"", "--show-progress", "display the progress bar in any verbosity\nmode"},
         {"-N", "--timestamping", "don't re-retrieve files unless newer than\nlocal"},
         {"", "--no-use-server-timestamps", "don't set the local file's timestamp by\nthe one on the server"},
         {"-S", "--server-response", "print server response"},
         {"", "--spider", "don't download anything"},
         {"-T", "--timeout=SECONDS", "set all timeout values to SECONDS"},
         {"", "--dns-timeout=SECS", "set the DNS lookup timeout to SECS"},
         {"", "--connect-timeout=SECS", "set the connect timeout to SECS"},
         {"", "--read-timeout=SECS", "set the read timeout to SECS"},
         {"-w", "--wait=SECONDS", "wait SECONDS between retrievals"},
         {"", "--waitretry=SECONDS", "wait 1..SECONDS between retries of a\nretrieval"},
         {"", "--random-wait", "wait from 0.5*WAIT...1.5*WAIT secs between\nretrievals"},
         {"", "--no-proxy", "explicitly turn off proxy"},
         {"-Q", "--quota=NUMBER", "set retrieval quota to NUMBER"},
         {"", "--bind-address=ADDRESS", "bind to ADDRESS (hostname or IP) on local\nhost"},
         {"", "--limit-rate=RATE", "limit download rate to RATE"},
         {"", "--no-dns-cache", "disable caching DNS lookups"},
         {"", "--restrict-file-names=OS", "restrict chars in file names to ones OS\nallows"},
         {"", "--ignore-case", "ignore case when matching files/directories"},
         {"-4", "--inet4-only", "connect only to IPv4 addresses"},
         {"-6", "--inet6-only", "connect only to IPv6 addresses"},
         {"", "--prefer-family=FAMILY", "connect first to addresses of specified\nfamily, one of IPv6, IPv4, or none"},
         {"", "--user=USER", "set both ftp and http user to USER"},
         {"", "--password=PASS", "set both ftp and http password to PASS"},
         {"", "--ask-password", "prompt for passwords"},
         {"", "--no-iri", "turn off IRI support"},
         {"", "--local-encoding=ENC", "use ENC as the local encoding for IRIs"},
         {"", "--remote-encoding=ENC", "use ENC as the default remote encoding"},
         {"", "--unlink", "remove file before clobber"},
     }},
    {"Directories:",
     {
         {"-nd", "--no-directories", "don't create directories"},
         {"-x", "--force-directories", "force creation of directories"},
         {"-nH", "--no-host-directories", "don't create host directories"},
         {"", "--protocol-directories", "use protocol name in directories"},
         {"-P", "--directory-prefix=PREFIX", "save files to PREFIX/.."},
         {"", "--cut-dirs=NUMBER", "ignore NUMBER remote directory components"},
     }},
    {"HTTP options:",
     {
         {"", "--http-user=USER", "set http user to USER"},
         {"", "--http-password=PASS", "set http password to PASS"},
         {"", "--http-passwd=PASS", "the same as --http-password"},
         {"", "--no-cache", "disallow server-cached data"},
         {"", "--default-page=NAME", "change the default page name (normally\nthis is 'index.html'.)"},
         {"-E", "--adjust-extension", "save HTML/CSS documents with proper\nextensions"},
         {"", "--html-extension", "the same as --adjust-extension"},
         {"", "--ignore-length", "ignore 'Content-Length' header field"},
         {"", "--header=STRING", "insert STRING among the headers"},
         {"", "--max-redirect=NUMBER", "maximum redirections allowed per page"},
         {"", "--proxy-user=USER", "set USER as proxy username"},
         {"", "--proxy-password=PASS", "set PASS as proxy password"},
         {"", "--proxy-passwd=PASS", "the same as --proxy-password"},
         {"", "--referer=URL", "include 'Referer: URL' header in HTTP request"},
         {"", "--save-headers", "save the HTTP headers to file"},
         {"-U", "--user-agent=AGENT", "identify as AGENT instead of Trov/VERSION"},
         {"", "--no-http-keep-alive", "disable HTTP keep-alive (persistent\nconnections)"},
         {"", "--no-cookies", "don't use cookies"},
         {"", "--load-cookies=FILE", "load cookies from FILE before session"},
         {"", "--save-cookies=FILE", "save cookies to FILE after session"},
         {"", "--keep-session-cookies", "load and save session (non-permanent) cookies"},
         {"", "--post-data=STRING", "use the POST method; send STRING as the data"},
         {"", "--post-file=FILE", "use the POST method; send contents of FILE"},
         {"", "--method=HTTPMethod", "use method \"HTTPMethod\" in the request"},
         {"", "--body-data=STRING", "send STRING as data. --method MUST be set"},
         {"", "--body-file=FILE", "send contents of FILE. --method MUST be set"},
         {"", "--content-disposition", "honor the Content-Disposition header when\nchoosing local file names"},
         {"", "--content-on-error", "output the received content on server errors"},
         {"", "--auth-no-challenge", "send Basic HTTP authentication information\nwithout first waiting for the server's\nchallenge"},
     }},
    {"HTTPS (SSL/TLS) options:",
     {
         {"", "--secure-protocol=PR", "choose secure protocol, one of auto, SSLv2,\nSSLv3, TLSv1, TLSv1_1, TLSv1_2 and PFS"},
         {"", "--https-only", "only follow secure HTTPS links"},
         {"", "--no-check-certificate", "don't validate the server's certificate"},
         {"", "--certificate=FILE", "client certificate file"},
         {"", "--certificate-type=TYPE", "client certificate type, PEM or DER"},
         {"", "--private-key=FILE", "private key file"},
         {"", "--private-key-type=TYPE", "private key type, PEM or DER"},
         {"", "--ca-certificate=FILE", "file with the bundle of CAs"},
         {"", "--ca-directory=DIR", "directory where hash list of CAs is stored"},
         {"", "--random-file=FILE", "file with random data for seeding the SSL\nPRNG"},
         {"", "--egd-file=FILE", "file naming the EGD socket with random data"},
     }},
    {"FTP options:",
     {
         {"", "--ftp-user=USER", "set ftp user to USER"},
         {"", "--ftp-password=PASS", "set ftp password to PASS"},
         {"", "--no-remove-listing", "don't remove `.listing' files"},
         {"", "--dont-remove-listing", "the same as --no-remove-listing"},
         {"", "--no-glob", "turn off FTP file name globbing"},
         {"", "--no-passive-ftp", "disable the \"passive\" transfer mode"},
         {"", "--preserve-permissions", "preserve remote file permissions"},
         {"", "--retr-symlinks", "when recursing, get linked-to files (not dir)"},
         {"", "--no-htmlify", "keep raw directory listings instead of HTML\nindex pages"},
     }},
    {"WARC options:",
     {
         {"", "--warc-file=FILENAME", "save request/response data to a .warc.gz file"},
         {"", "--warc-header=STRING", "insert STRING into the warcinfo record"},
         {"", "--warc-max-size=NUMBER", "set maximum size of WARC files to NUMBER"},
         {"", "--warc-cdx", "write CDX index files"},
         {"", "--warc-dedup=FILENAME", "do not store records listed in this CDX file"},
         {"", "--no-warc-compression", "do not compress WARC files with GZIP"},
         {"", "--no-warc-digests", "do not calculate SHA1 digests"},
         {"", "--no-warc-keep-log", "do not store the log file in a WARC record"},
         {"", "--warc-tempdir=DIRECTORY", "location for temporary files created by the\nWARC writer"},
     }},
    {"Recursive download:",
     {
         {"-r", "--recursive", "specify recursive download"},
         {"-l", "--level=NUMBER", "maximum recursion depth (inf or 0 for\ninfinite)"},
         {"", "--delete-after", "delete files locally after downloading them"},
         {"-k", "--convert-links", "make links in downloaded HTML or CSS point to\nlocal files"},
         {"", "--backups=N", "before writing file X, rotate up to N backup\nfiles"},
         {"-K", "--backup-converted", "before converting file X, back up as X.orig"},
         {"-m", "--mirror", "shortcut for -N -r -l inf --no-remove-listing"},
         {"-p", "--page-requisites", "get all images, etc. needed to display HTML\npage"},
         {"", "--strict-comments", "turn on strict (SGML) handling of HTML\ncomments"},
     }},
    {"Recursive accept/reject:",
     {
         {"-A", "--accept=LIST", "comma-separated list of accepted extensions"},
         {"-R", "--reject=LIST", "comma-separated list of rejected extensions"},
         {"", "--accept-regex=REGEX", "regex matching accepted URLs"},
         {"", "--reject-regex=REGEX", "regex matching rejected URLs"},
         {"", "--regex-type=TYPE", "regex type (posix|pcre)"},
         {"-D", "--domains=LIST", "comma-separated list of accepted domains"},
         {"", "--exclude-domains=LIST", "comma-separated list of rejected domains"},
         {"", "--follow-ftp", "follow FTP links from HTML documents"},
         {"", "--follow-tags=LIST", "comma-separated list of followed HTML tags"},
         {"", "--ignore-tags=LIST", "comma-separated list of ignored HTML tags"},
         {"-H", "--span-hosts", "go to foreign hosts when recursive"},
         {"-L", "--relative", "follow relative links only"},
         {"-I", "--include-directories=LIST", "list of allowed directories"},
         {"", "--trust-server-names", "use the name specified by the redirection\nURL's last component"},
         {"-X", "--exclude-directories=LIST", "list of excluded directories"},
         {"-np", "--no-parent", "don't ascend to the parent directory"},
         {"", "--parent[=yes|no]", "allow ascending to the parent directory (the\ndefault)"},
     }},
};

// Assembles the whole entry in one string before writing it, because the padding depends on the
// length reached so far.
void print_help_line(const help_line &line) {
  std::string text = "  ";
  if (*line.short_form) text += std::string(line.short_form) + ",";
  // Pads the short form to a fixed seven columns so the long forms line up: "  -V," has five
  // characters and gains two spaces, "  -nv," has six and gains one.
  text.resize(2 + 5, ' ');
  text += line.long_form;
  // The long form starts at column 7, so one of up to 27 characters shares its line with the
  // description: "--version" ends at 16 and is padded to 35. From 28 characters on, the
  // description moves to the next line, indented by the same 35 columns, so the two never touch.
  if (text.size() < static_cast<std::size_t>(DESCRIPTION_COLUMN))
    text.resize(DESCRIPTION_COLUMN, ' ');
  else
    text += "\n" + std::string(DESCRIPTION_COLUMN, ' ');
  std::string_view description = _(line.description);
  // Each pass moves one line of the description into the text and indents the next. For
  // "--base=URL" it runs once: the part up to "(-i -F)" is appended, a newline and 35 spaces
  // follow, and "relative to URL" is left for the append after the loop.
  for (auto end = description.find('\n'); end != std::string_view::npos;
       end = description.find('\n')) {
    text.append(description.substr(0, end));
    text += "\n" + std::string(DESCRIPTION_COLUMN, ' ');
    // The extra one drops the newline itself; without it the next search would find the same
    // newline at position 0 and the loop would never end.
    description.remove_prefix(end + 1);
  }
  // Adds the last line, or the whole description when it holds no newline.
  text.append(description);
  out("%s\n", text.c_str());
}

}  // namespace

// Neither exits nor checks the write, so callers can go on with their own output. In print_help a
// failure here is still caught, since finish_output tests the stream's error flag.
void print_usage(bool to_stderr) {
  std::fprintf(to_stderr ? stderr : stdout, _("Usage: %s [OPTION]... [URL]...\n"),
               exec_name.c_str());
}

void print_help() {
  out(_("Vesk Trov %s, a non-interactive network retriever.\n"), version_string);
  print_usage(false);
  // The text is passed as an argument, not as the format, so a percent sign in it would print as
  // it stands. It already ends in a blank line, which is why the first section below adds none.
  out("\n%s", _("Mandatory arguments to long options are mandatory for short options too.\n\n"));
  bool first = true;
  for (const auto &section : help_sections) {
    if (!first) out("\n");
    first = false;
    out("%s\n", _(section.heading));
    for (const auto &line : section.lines) print_help_line(line);
  }
  out("\n");
  out(_("Mail bug reports and suggestions to %s\n"), BUG_ADDRESS);
  finish_output();
}

// Prints the prefix, then the words of line on indented lines below it, at most line_length
// columns wide. Returns 0, or -1 at the first failed write. Only spaces separate words; a tab or
// newline stays inside its word and counts as one column.
int format_and_print_line(std::FILE *stream, const char *prefix, const char *line,
                          int line_length) {
  assert(prefix != nullptr);
  assert(line != nullptr);
  // With a smaller width no columns would be left after the indentation. These checks vanish when
  // NDEBUG is defined, so callers must keep to them anyway.
  assert(line_length > TABULATION);
  if (std::fprintf(stream, "%s", prefix) < 0) return -1;
  // Starting at zero forces a line break before the first word, which leaves the prefix on a line
  // of its own.
  int remaining = 0;
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    // Only trailing spaces are left. Stopping here matters because remove_prefix must not be given
    // npos.
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last word find returns npos, and substr then takes everything that is left.
    const auto word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    const int length = static_cast<int>(word.size());
    // A word needs its length plus one column for the space after it. With 37 columns left, a word
    // of 36 fits and brings the count to 0, while one of 37 starts a new line. A word too long for
    // a whole line is not split; it drives the count negative, so the next word breaks again.
    if (remaining <= length) {
      if (std::fprintf(stream, "\n%*c", TABULATION, ' ') < 0) return -1;
      remaining = line_length - TABULATION;
    }
    // The precision is required because the word is a slice of line with no NUL at its end.
    if (std::fprintf(stream, "%.*s ", length, word.data()) < 0) return -1;
    remaining -= length + 1;
  }
  if (std::fprintf(stream, "\n") < 0) return -1;
  return 0;
}

void print_version() {
  out(_("Vesk Trov %s built on %s.\n\n"), version_string, build_os_type);

  const auto features = compiled_features();
  // The index advances only in the inner loop. That loop runs at least once per row, since the
  // budget starts positive and the outer test has just shown that a feature remains.
  for (std::size_t i = 0; i < features.size();) {
    int budget = MAX_CHARS_PER_LINE;
    while (budget > 0 && i < features.size()) {
      out("%s ", features[i]);
      // Charges two columns beyond the name, though only one space is printed. A feature is placed
      // while any budget is left, so rows can pass 72: names of 15 characters cost 17 each, four
      // leave 4, and the fifth still goes on the row, making 80 columns.
      budget -= static_cast<int>(std::strlen(features[i])) + 2;
      ++i;
    }
    out("\n");
  }
  out("\n");

  out("%s\n", _("Trovrc: "));
  // The environment and user lines appear only when their function returns a name; the system line
  // below is unconditional. Declaring the name inside the condition keeps its string alive while
  // it is printed.
  if (const auto env_file = trovrc_env_file_name()) out(_("    %s (env)\n"), escnonprint(env_file->c_str()));
  if (const auto user_file = trovrc_user_file_name()) out(_("    %s (user)\n"), escnonprint(user_file->c_str()));
  out(_("    %s (system)\n"), TROV_SYSTEM_TROVRC);

  const std::pair<const char *, const char *> build_lines[] = {
      {_("Locale: "), TROV_LOCALEDIR},
      {_("Compile: "), compilation_string},
      {_("Link: "), link_string},
  };
  // An entry with a null text is skipped together with its prefix. format_and_print_line reports a
  // failed write by its result instead of exiting as out does, so the exit happens here with the
  // same status.
  for (const auto &[prefix, text] : build_lines)
    if (text && format_and_print_line(stdout, prefix, text, MAX_CHARS_PER_LINE) < 0)
      std::exit(EXIT_IO_FAIL);

  out("\n");
  out("%s", _("Copyright (C) 2026 the Trov developers.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n"));
  out("\n");
  out("%s", _("Originally written and maintained by the Trov developers.\n"));
  out(_("Please send bug reports and questions to %s.\n"), BUG_ADDRESS);
  finish_output();
}
