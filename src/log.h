// Leveled messages to standard error or a log file, the recent-lines ring,
// redirection to "trov-log" on a signal, and escaping of untrusted text.
#pragma once

#include <cstdio>
#include <string>

#include <libintl.h>

/// The first command-line word after its last "/"; starts every diagnostic.
inline std::string exec_name;

/// Looks a message up in the "trov" catalogue.
inline const char *_(const char *msgid) { return dgettext("trov", msgid); }

enum log_level {
  LOG_IF_VERBOSE = 0,       ///< written when `verbose` is on
  LOG_UNLESS_QUIET = 1,     ///< written when `quiet` is off
  LOG_IF_TERSE = 2,         ///< written when neither verbose nor quiet
  LOG_IN_ALL_MODES = 3,     ///< always written
  LOG_IF_SHOW_PROGRESS = 4  ///< written when `showprogress` is on
};

/// Which messages are written; start-up hands over the settings of the same
/// names whenever they change.
struct log_settings {
  int verbose = -1;           ///< 1 on, 0 off, -1 undecided (counts as on)
  bool quiet = false;         ///< only LOG_IN_ALL_MODES and above
  bool showprogress = false;  ///< LOG_IF_SHOW_PROGRESS is written
  bool debug = false;         ///< debug_logprintf is written
};

/// Replaces the levels in force.
void log_set_levels(const log_settings &levels);
/// The levels in force.
const log_settings &log_levels();

/// Opens `file` for appending or writing (exit 1 when it cannot be opened);
/// without a file the log is standard error, and a terminal there switches
/// on the recent-lines ring.
void log_init(const char *file, bool append);
/// Reports on standard error that the log `file` cannot be opened (errno)
/// and exits 1.
[[noreturn]] void log_open_failed(const char *file);
void logputs(log_level level, const char *text);
/// Exits 1 when the log is a pipe whose reader has gone.
void logprintf(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// Written only with the `debug` setting, whatever the verbosity.
void debug_logprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logflush();
/// Flushing after every message on or off; switching on flushes what is pending.
void log_set_flush(bool flush);
/// Holding messages in the stream's buffer until `log_flush_pending` on or
/// off (off flushes them), so that the messages between two waits cost one
/// write.  Whoever waits (on the network, a timer, the terminal) calls
/// `log_flush_pending` first; exit flushes the streams.
void log_hold_until_wait(bool hold);
/// Writes out held messages; exits 1 when the log is a pipe whose reader
/// has gone.
void log_flush_pending();
/// Remembering recent lines on or off; returns the previous state.
bool log_set_save_context(bool save);
/// A second stream that receives a copy of everything logged (not owned).
void log_set_warc_log_fp(FILE *fp);
/// Names the file that `log_init` opens when it is given none: the log file
/// chosen before going to the background.
void log_choose_file(const std::string &name);
/// True when `log_choose_file` named a file.
bool log_file_chosen_p();
/// True when messages go, or are to go, to a named file: one given to
/// `log_init` or chosen with `log_choose_file` (a redirection on a signal
/// does not count).
bool log_to_file_p();
/// Closes a log file; every later message is dropped.
void log_close();
/// Releases the buffers of the escaping functions.
void log_cleanup();
/// Called from the SIGHUP/SIGUSR1 handler; only records the request.
void log_request_redirect_output(const char *signal_name);
/// Writes the remembered lines, oldest first, to the log.
void log_dump_context();

/// Non-printable bytes as backslash-octal escapes; the text itself when clean.
const char *escnonprint(const char *text);
/// Non-printable bytes as %XX escapes.
const char *escnonprint_uri(const char *text);
/// The locale's quoting style: 'x' in non-UTF-8 locales, ‘x’ in UTF-8 ones,
/// with backslash escapes.  Results rotate through a few buffers, so several
/// may appear in one message.
const char *quote(const char *text);
const char *quote_n(int slot, const char *text);

inline const char *escnonprint(const std::string &text) { return escnonprint(text.c_str()); }
inline const char *escnonprint_uri(const std::string &text) { return escnonprint_uri(text.c_str()); }
inline const char *quote(const std::string &text) { return quote(text.c_str()); }
inline const char *quote_n(int slot, const std::string &text) { return quote_n(slot, text.c_str()); }
