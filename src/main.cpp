// The process entry: settings from the startup files and the command line,
// the consistency rules between them, the log and the output document, the
// signal handlers, the URL loop and the end-of-run work.
#include "main.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <libintl.h>

#include "build_info.h"
#include "config.h"
#include "convert.h"
#include "cookies.h"
#include "exits.h"
#include "ftp.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "progress.h"
#include "recur.h"
#include "ptimer.h"
#include "retr.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"

namespace {

constexpr int EXIT_GENERIC_ERROR = 1;
constexpr int EXIT_PARSE_ERROR = 2;

void print_try_help() {
  std::fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name.c_str());
}

// A consistency rule was broken: its message, the usage line, exit 1.
[[noreturn]] void conflict(const char *message) {
  std::fputs(message, stderr);
  print_usage(true);
  std::exit(EXIT_GENERIC_ERROR);
}

[[noreturn]] void fail(const char *message) {
  std::fputs(message, stderr);
  std::exit(EXIT_GENERIC_ERROR);
}

// ---------------------------------------------------------------------------
// The command line.

// Where an option's argument lies in the command line, and whether it is a
// secret, so that program_argstring can show the words without secrets.
struct argument_record {
  const char *word;    // the command-line word holding the argument
  std::size_t offset;  // where the argument starts in it ("--opt=" before it)
  enum { plain, secret, execute } kind;
};

struct command_line {
  std::vector<char *> original_words;  // argv before getopt permutes it
  std::vector<argument_record> arguments;
  bool append_output = false;
  int first_url = 0;
};

// The parser's complaint about the word it just rejected.  getopt_long's
// own messages would repeat an ambiguous "--pass=value" as typed, so they
// are switched off and worded here, with such a secret masked.  A rejected
// long option always moves past its word; a short letter inside a cluster
// does not.
void complain_about_option(char *const *argv, int optind_before) {
  const bool long_word = optind > optind_before && std::strncmp(argv[optind - 1], "--", 2) == 0;
  std::fputs(option_complaint(argv[0], long_word ? argv[optind - 1] : nullptr, static_cast<char>(optopt)).c_str(),
             stderr);
}

// `--no-config` suppresses the startup files and `--config` replaces them;
// the first of the two met counts.  The scan runs over a copy
// of the words, because getopt_long reorders what it scans and the main scan
// must see the command line as given.
void read_startup_files(const std::vector<char *> &words) {
  const option_switches &switches = init_switches();
  std::vector<char *> argv = words;
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  opterr = 0;
  for (;;) {
    int longindex = -1;
    const int optind_before = optind;
    const int ret = getopt_long(argc, argv.data(), switches.short_options.c_str(),
                                switches.long_options.data(), &longindex);
    if (ret == -1) break;
    // A long option's value is its row index, so '?' with an index is the
    // row that happens to sit at 63, not a complaint.
    if (ret == '?' && longindex < 0) {
      complain_about_option(argv.data(), optind_before);
      continue;
    }
    if (longindex < 0) continue;
    const option_hit hit = option_from_getopt(ret, longindex);
    if (!hit.row || hit.negated) continue;
    const std::string_view name = hit.row->name;
    if (name == "no-config") {
      if (!optarg || parse_boolean(optarg).value_or(false)) return;
    } else if (name == "config") {
      if (!run_trovrc(optarg)) {
        std::fprintf(stderr, _("Exiting due to error in %s\n"), escnonprint(optarg));
        std::exit(EXIT_PARSE_ERROR);
      }
      return;
    }
  }
  initialize();
}

// The usage line and the pointer to --help after a bad command line.
[[noreturn]] void usage_failure(int status) {
  print_usage(true);
  std::fputs("\n", stderr);
  print_try_help();
  std::exit(status);
}

// True when the option names the log file other than through
// `--append-output`: such a log is written afresh, whatever came before.
bool option_names_log_file(const option_row &row, const char *arg) {
  if (row.kind == OPTION_KIND_VALUE) return std::strcmp(row.target, "logfile") == 0;
  if (row.kind != OPTION_KIND_EXECUTE || !arg) return false;
  const parsed_line command = parse_line(arg);
  return command.status == LINE_OK && command.comind == command_by_name("logfile");
}

// Every option applied in command-line order.
void scan_options(int argc, char **argv, command_line &line) {
  const option_switches &switches = init_switches();
  optind = 0;
  opterr = 0;
  for (;;) {
    int longindex = -1;
    const int ret = getopt_long(argc, argv, switches.short_options.c_str(),
                                switches.long_options.data(), &longindex);
    if (ret == -1) break;
    const option_hit hit = option_from_getopt(ret, longindex);
    if (!hit.row) usage_failure(EXIT_PARSE_ERROR);
    if (optarg) {
      // The argument is the last word getopt_long consumed, or its tail.
      const char *word = argv[optind - 1];
      auto kind = argument_record::plain;
      if (option_sets_password_p(*hit.row)) kind = argument_record::secret;
      else if (hit.row->kind == OPTION_KIND_EXECUTE) kind = argument_record::execute;
      line.arguments.push_back({word, std::strlen(word) - std::strlen(optarg), kind});
    }
    char bad_letter = 0;
    switch (apply_option(hit, optarg, &bad_letter)) {
      case OPTION_APPLIED:
        if (option_names_log_file(*hit.row, optarg)) line.append_output = false;
        break;
      case OPTION_PRINT_HELP:
        print_help();
      case OPTION_PRINT_VERSION:
        print_version();
      case OPTION_APPEND_OUTPUT:
        line.append_output = true;
        break;
      case OPTION_ILLEGAL_NO_LETTER:
        std::fprintf(stderr, _("%s: illegal option -- `-n%c'\n"), exec_name.c_str(), bad_letter);
        usage_failure(EXIT_GENERIC_ERROR);
    }
  }
  line.first_url = optind;
}

// A URL word of the command line with the password of its user information
// masked; shorthands ("user:password@host/path") count as URLs.
std::string masked_url_text(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  return url_masked_text(text);
}

// An option value with a URL password masked; values that are not URLs
// (an address in a header, say) stay as given.
std::string masked_value_text(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return masked_url_text(text);
}

// The value of an `--execute` text with the secret masked: the command's
// value when the command is a password command, else any URL password.
std::string masked_execute_text(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::string(text);
  const std::string head(text.substr(0, equals + 1));
  if (execute_sets_password_p(text)) return head + PASSWORD_MASK;
  return head + masked_value_text(text.substr(equals + 1));
}

// One word as program_argstring shows it.
std::string shown_word(const char *word, const command_line &line) {
  const std::string_view whole = word;
  for (const auto &argument : line.arguments) {
    if (argument.word != word) continue;
    const std::string head(whole.substr(0, argument.offset));
    const std::string_view value = whole.substr(argument.offset);
    switch (argument.kind) {
      case argument_record::secret:
        return head + PASSWORD_MASK;
      case argument_record::execute:
        return head + masked_execute_text(value);
      case argument_record::plain:
        return head + masked_value_text(value);
    }
  }
  return masked_url_text(whole);
}

std::string build_argstring(const command_line &line) {
  std::string text;
  for (std::size_t i = 1; i < line.original_words.size(); ++i)
    text += "\"" + shown_word(line.original_words[i], line) + "\" ";
  return text;
}

// ---------------------------------------------------------------------------
// The password prompt.

// Reads one line from `fd`; nothing at end of input before any character.
std::optional<std::string> read_line(int fd) {
  std::string text;
  char c;
  ssize_t got;
  while ((got = read(fd, &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
    if (got < 0) continue;
    if (c == '\n') return text;
    text += c;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// The password typed on the terminal with echo off, or one line of standard
// input when there is no terminal.
std::optional<std::string> prompt_for_password() {
  log_flush_pending();
  if (opt.user)
    std::fprintf(stderr, _("Password for user %s: "), quote(opt.user->c_str()));
  else
    std::fputs(_("Password: "), stderr);
  std::fflush(stderr);

  const unique_fd tty{open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
  struct termios saved;
  if (tty.get() < 0 || tcgetattr(tty.get(), &saved) != 0) return read_line(STDIN_FILENO);

  struct termios quiet = saved;
  quiet.c_lflag &= ~(ECHO | ECHONL);
  tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  auto answer = read_line(tty.get());
  tcsetattr(tty.get(), TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  return answer;
}

// ---------------------------------------------------------------------------
// Consistency rules, in table order.

// Retrieval modes, verbosity and address families.
void apply_mode_rules() {
  if (opt.noclobber && opt.convertlinks) {
    std::fputs(_("Both --no-clobber and --convert-links were specified, only --convert-links will be used.\n"),
               stderr);
    opt.noclobber = false;
  }
  if (opt.reclevel == 0) opt.reclevel = -1;
  if (opt.spider || opt.deleteafter) opt.dirstruct_off = true;
  if (opt.pagerequisites && !opt.recursive) {
    opt.reclevel = 0;
    if (!opt.dirstruct_off) opt.dirstruct = true;
  }
  if (opt.verbose == -1) opt.verbose = !opt.quiet;
  if (opt.verbose == 1) opt.showprogress = true;
  publish_settings();
  if (opt.verbose == 1 && opt.quiet) conflict(_("Can't be verbose and quiet at the same time.\n"));
  if (opt.timestamping && opt.noclobber)
    conflict(_("Can't timestamp and not clobber old files at the same time.\n"));
  if (opt.inet4only && opt.inet6only)
    conflict(_("Cannot specify both --inet4-only and --inet6-only.\n"));
}

// The single output document.
void apply_output_document_rules(int url_count) {
  if (opt.outputdocument) {
    if (opt.convertlinks && (url_count > 1 || opt.pagerequisites || opt.recursive))
      conflict(_("Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
                 "with -p or -r. See the manual for details.\n\n"));
    if (opt.pagerequisites || opt.recursive)
      logputs(LOG_UNLESS_QUIET,
              _("WARNING: combining -O with -r or -p will mean that all downloaded content\n"
                "will be placed in the single file you specified.\n\n"));
    if (opt.timestamping) {
      logputs(LOG_UNLESS_QUIET,
              _("WARNING: timestamping does nothing in combination with -O. See the manual\n"
                "for details.\n\n"));
      opt.timestamping = false;
    }
    // "-" is standard output, whatever files the directory holds.
    if (opt.noclobber && *opt.outputdocument != "-" && file_exists_p(opt.outputdocument->c_str())) {
      logprintf(LOG_IF_VERBOSE, _("File `%s' already there; not retrieving.\n"),
                escnonprint(opt.outputdocument->c_str()));
      std::exit(EXIT_GENERIC_ERROR);
    }
  }
}

// WARC output and the settings it cannot work with.
void apply_warc_rules() {
  if (opt.warcfile) {
    if (opt.noclobber) {
      std::fputs(_("WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"), stderr);
      opt.noclobber = false;
    }
    if (opt.timestamping) {
      std::fputs(_("WARC output does not work with timestamping, timestamping will be disabled.\n"), stderr);
      opt.timestamping = false;
    }
    if (opt.spider) fail(_("WARC output does not work with --spider.\n"));
    if (opt.continue_ || opt.startpos >= 0) {
      std::fputs(_("WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
                 stderr);
      opt.continue_ = false;
      opt.startpos = -1;
    }
    if (opt.warccdxdedup && !opt.warcdigests)
      std::fputs(_("Digests are disabled; WARC deduplication will not find duplicate records.\n"), stderr);
    // The bar would write carriage returns into the archived log.
    if (opt.warckeeplog) opt.progress = "dot";
  }
}

// Passwords, start positions and the presence of URLs.
void apply_input_rules(int url_count) {
  if (opt.askpassword && opt.password)
    conflict(_("Cannot specify both --ask-password and --password.\n"));
  if (opt.startpos >= 0 && opt.continue_) {
    std::fputs(_("Specifying both --start-pos and --continue is not recommended; --continue will be disabled.\n"),
               stderr);
    opt.continue_ = false;
  }
  if (url_count == 0 && !opt.input) {
    std::fprintf(stderr, _("%s: missing URL\n"), exec_name.c_str());
    usage_failure(EXIT_GENERIC_ERROR);
  }
}

// The accept and reject expressions, compiled once.
void compile_regex_settings() {
  if (opt.regextype == 0) {
    opt.regex_compile_fn = compile_pcre_regex;
    opt.regex_match_fn = match_pcre_regex;
  } else {
    opt.regex_compile_fn = compile_posix_regex;
    opt.regex_match_fn = match_posix_regex;
  }
  if (opt.acceptregex) {
    opt.acceptregex_compiled = opt.regex_compile_fn(opt.acceptregex->c_str());
    if (!opt.acceptregex_compiled) std::exit(EXIT_GENERIC_ERROR);
  }
  if (opt.rejectregex) {
    opt.rejectregex_compiled = opt.regex_compile_fn(opt.rejectregex->c_str());
    if (!opt.rejectregex_compiled) std::exit(EXIT_GENERIC_ERROR);
  }
}

// The request method and body: POST data becomes the body of a POST.
void apply_method_rules() {
  if (opt.postdata || opt.postfile) {
    if (opt.postdata && opt.postfile) fail(_("You cannot specify both --post-data and --post-file.\n"));
    if (opt.method)
      fail(_("You cannot use --post-data or --post-file along with --method. "
             "--method expects data through --body-data and --body-file options"));
  }
  if (opt.bodydata || opt.bodyfile) {
    if (!opt.method)
      fail(_("You must specify a method through --method=HTTPMethod to use with --body-data or --body-file.\n"));
    if (opt.bodydata && opt.bodyfile) fail(_("You cannot specify both --body-data and --body-file.\n"));
  }
  if (opt.method && c_strcaseeq(*opt.method, "HEAD")) setoptval("spider", "1", "spider");
  if (opt.postdata || opt.postfile) {
    setoptval("method", "POST", "method");
    if (opt.postdata) {
      const std::string data = *opt.postdata;
      setoptval("bodydata", data.c_str(), "body-data");
      opt.postdata.reset();
    } else {
      const std::string file = *opt.postfile;
      setoptval("bodyfile", file.c_str(), "body-file");
      opt.postfile.reset();
    }
  }
}

// Charsets, and the password asked for on the terminal.
void apply_final_rules() {
  if (opt.iri) {
    if (opt.localencoding && !check_encoding_name(*opt.localencoding)) opt.localencoding.reset();
    if (!opt.localencoding) opt.localencoding = find_locale();
    if (opt.remoteencoding && !check_encoding_name(*opt.remoteencoding)) opt.remoteencoding.reset();
  }

  if (opt.askpassword) {
    opt.password = prompt_for_password();
    if (!opt.password || opt.password->empty()) std::exit(EXIT_GENERIC_ERROR);
  }
}

void apply_consistency_rules(int url_count) {
  apply_mode_rules();
  apply_output_document_rules(url_count);
  apply_warc_rules();
  apply_input_rules(url_count);
  compile_regex_settings();
  apply_method_rules();
  apply_final_rules();
}

// ---------------------------------------------------------------------------
// Output document and signals.

void open_output_document() {
  if (!opt.outputdocument) return;
  const char *name = opt.outputdocument->c_str();
  if (*opt.outputdocument == "-") {
    output_stream.reset(stdout);
  } else {
    output_stream.reset(std::fopen(name, opt.continue_ ? "ab" : "wb"));
    if (!output_stream) {
      std::fprintf(stderr, "%s: %s\n", escnonprint(name), std::strerror(errno));
      std::exit(EXIT_GENERIC_ERROR);
    }
    // Bodies arrive in large reads: each goes out in one write, where a
    // stdio buffer would split it at the buffer's size.
    std::setvbuf(output_stream.get(), nullptr, _IONBF, 0);
  }
  struct stat st;
  if (fstat(fileno(output_stream.get()), &st) == 0 && S_ISREG(st.st_mode))
    output_stream_regular = true;
  if (output_stream_regular && *opt.outputdocument != "-") register_written_file(name);
  if (!output_stream_regular && opt.convertlinks)
    conflict(_("-k can be used together with -O only if outputting to a regular file.\n"));
}

// SIGHUP and SIGUSR1: ask the log to move to a file at its next message.
void redirect_output_signal(int signal_number) {
  const char *name = signal_number == SIGHUP    ? "SIGHUP"
                     : signal_number == SIGUSR1 ? "SIGUSR1"
                                                : "WTF?!";
  log_request_redirect_output(name);
  progress_schedule_redirect();
}

void set_signal(int signal_number, void (*handler)(int), struct sigaction *previous = nullptr) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, previous);
}

void install_signal_handlers() {
  struct sigaction previous{};
  set_signal(SIGHUP, SIG_IGN, &previous);
  // A SIGHUP ignored by whoever started us (nohup) stays ignored.
  if (previous.sa_handler != SIG_IGN) set_signal(SIGHUP, redirect_output_signal);
  set_signal(SIGUSR1, redirect_output_signal);
  set_signal(SIGPIPE, SIG_IGN);
  set_signal(SIGWINCH, progress_handle_sigwinch);
}

// ---------------------------------------------------------------------------
// The URL loop.

void retrieve_one(const std::string &text) {
  iri_ptr i = iri_new();
  set_uri_encoding(*i, opt.localencoding ? std::optional<std::string_view>(*opt.localencoding) : std::nullopt,
                   true);
  int error = 0;
  url_ptr u = url_parse(text, &error, i.get(), true);
  if (!u) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", escnonprint(url_masked_text(text).c_str()),
              url_error(text, error).c_str());
    inform_exit_status(OUTCOME_URL_ERROR);
    return;
  }
  retrieve_named_url(*u, text, i.get(), "main()");
}

// The protocol clients of the retrieval driver.
void install_protocols() {
  set_protocol_loop(SCHEME_ID_HTTP, http_loop);
  set_protocol_loop(SCHEME_ID_HTTPS, http_loop);
  set_protocol_loop(SCHEME_ID_FTP, ftp_loop);
}

void retrieve_input_file() {
  if (!opt.input) return;
  int count = 0;
  inform_exit_status(retrieve_from_file(opt.input->c_str(), opt.forcehtml, &count));
  if (count == 0)
    logprintf(LOG_UNLESS_QUIET, _("No URLs found in %s.\n"),
              escnonprint(masked_url_text(*opt.input).c_str()));
}

void print_totals(ptimer &timer, int url_count) {
  const bool several = opt.recursive || opt.pagerequisites || url_count > 1 ||
                       (opt.input && total_downloaded_bytes != 0);
  if (!several || total_downloaded_bytes == 0) return;
  const std::string wall_time = secs_to_human_time(timer.measure());
  const std::string download_time = secs_to_human_time(total_download_time);
  logprintf(LOG_UNLESS_QUIET,
            _("FINISHED --%s--\nTotal wall clock time: %s\n"
              "Downloaded: %d files, %s in %s (%s)\n"),
            datetime_str(std::time(nullptr)).c_str(), wall_time.c_str(), numurls,
            human_readable(total_downloaded_bytes, 10, 1).c_str(), download_time.c_str(),
            retr_rate(total_downloaded_bytes, total_download_time));
  if (opt.quota && total_downloaded_bytes > opt.quota)
    logprintf(LOG_UNLESS_QUIET, _("Download quota of %s EXCEEDED!\n"),
              human_readable(opt.quota, 10, 1).c_str());
}

// End-of-run release; a failing close of the output document counts as an
// outcome.
void cleanup() {
  http_cleanup();
  // Before the log closes, so that the archive's copy of the log is complete.
  if (opt.warcfile && !warc_close()) inform_exit_status(OUTCOME_CLOSE_FAILED);
  log_close();
  if (output_stream && std::fclose(output_stream.release()) == EOF)
    inform_exit_status(OUTCOME_CLOSE_FAILED);
}

}  // namespace

int main(int argc, char **argv) {
  // The log goes to stderr, which C leaves unbuffered: every dot of the
  // progress display would be a system call of its own.  With a buffer the
  // log still flushes each message (logflush), and a message goes out in one
  // write; a line buffer would write a message with a line feed inside in two
  // pieces.  The few messages written to stderr outside the log are flushed
  // where they must be seen at once.  It must be set before anything is
  // written.
  static char stderr_buffer[BUFSIZ];
  std::setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);

  total_downloaded_bytes = 0;
  program_name = argc > 0 ? argv[0] : "trov";
  ptimer timer;

  std::setlocale(LC_ALL, "");
  bindtextdomain("trov", TROV_LOCALEDIR);
  textdomain("trov");

  const auto slash = program_name.rfind('/');
  exec_name = slash == std::string::npos ? program_name : program_name.substr(slash + 1);

  command_line line;
  line.original_words.assign(argv, argv + argc);

  defaults();
  init_switches();
  read_startup_files(line.original_words);
  scan_options(argc, argv, line);
  program_argstring = build_argstring(line);

  const int url_count = std::max(0, argc - line.first_url);
  apply_consistency_rules(url_count);
  publish_settings();

  if (opt.background) fork_to_background(opt.logfile, !opt.quiet || opt.serverresponse, line.append_output);
  if (opt.showprogress) set_progress_implementation(opt.progress ? opt.progress->c_str() : nullptr);

  std::vector<std::string> urls;
  for (int i = line.first_url; i < argc; ++i) {
    auto rewritten = rewrite_shorthand_url(argv[i]);
    urls.push_back(rewritten ? std::move(*rewritten) : std::string(argv[i]));
  }

  if (!opt.background) log_init(opt.logfile ? opt.logfile->c_str() : nullptr, line.append_output);
  // Messages go out in one write per wait (see log_hold_until_wait), not
  // one write each.
  log_hold_until_wait(true);
  if (opt.warcfile && !warc_init(warc_settings_from_options())) std::exit(EXIT_GENERIC_ERROR);
  debug_logprintf("DEBUG output created by Trov %s on %s.\n\n", version_string, build_os_type);

  open_output_document();
  install_signal_handlers();
  install_protocols();

  for (const auto &text : urls) retrieve_one(text);
  retrieve_input_file();

  if (opt.recursive && opt.spider) print_broken_links();
  print_totals(timer, url_count);
  save_cookies();
  if (opt.convertlinks && !opt.deleteafter) convert_all_links();
  cleanup();
  std::exit(get_exit_status());
}
