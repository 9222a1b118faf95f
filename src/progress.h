// The progress indicators shown while a body is transferred: a row of dots
// with statistics at each row end, or a self-redrawing bar line; the choice
// between them and the calls a transfer makes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// One indicator, created per body transfer.
struct progress_indicator;

/// Releases an indicator that was not finished (nothing is drawn).
struct progress_indicator_deleter {
  void operator()(progress_indicator *indicator) const;
};
using progress_ptr = std::unique_ptr<progress_indicator, progress_indicator_deleter>;

/// True when the part of `description` before the first ":" is a prefix of
/// "dot" or of "bar" (the empty text means "dot").
bool valid_progress_implementation_p(std::string_view description);

/// The settings the indicators follow, named after the settings they come
/// from; start-up hands them over whenever they change.
struct progress_settings {
  int verbose = -1;                          ///< 0: the dots end with a bare line feed
  bool reportspeed = false;                  ///< rates in bits per second
  bool logfile = false;                      ///< a log file was named: no bar unless forced
  std::optional<std::string> dotstyle{};     ///< style for a "dot" without one
  int64_t dotbytes = 1024;                   ///< bytes per dot
  int dotspacing = 10;                       ///< dots per group
  int dotsinline = 50;                       ///< dots per row
};

/// Replaces the settings in force.
void progress_set_settings(const progress_settings &settings);

/// Chooses the indicator from a validated description such as "bar:force";
/// nullptr means "bar".
void set_progress_implementation(const char *description);

/// Asks the next `progress_create` to give way to "dot" (after a log
/// redirection); safe to call from a signal handler.
void progress_schedule_redirect();

/// Starts an indicator for `file_name`; `initial` bytes are already present
/// and `total` is the expected size (0 when unknown).
progress_ptr progress_create(const char *file_name, int64_t initial, int64_t total);

/// True when the current indicator redraws itself while no data arrives.
bool progress_interactive_p();

/// Reports `bytes` just received at `elapsed` seconds since the start.
void progress_update(progress_indicator *indicator, int64_t bytes, double elapsed);

/// Draws the final state and releases the indicator.
void progress_finish(progress_ptr indicator, double elapsed);

/// SIGWINCH handler: notes that the terminal width must be measured again.
void progress_handle_sigwinch(int signal_number);

/// A short duration text: "45s", "10m 0s", "3h 5m", "3d 4h", "150d";
/// `condensed` leaves out the space between the two units.
std::string eta_to_human_short(int seconds, bool condensed);

/// How a rate is written: in the "saved" line ("1.50 KB/s"), at the end of a
/// dot row (" 1.50K") or in the bar (" 1.50KB/s").
enum class rate_style { saved_line, dot_row, bar };

/// Bytes as bits when speeds are reported in bits, else unchanged.
int64_t convert_to_bits(int64_t bytes);
/// The download rate of `bytes` in `secs` in the unit chosen by its size;
/// `units` receives the unit index 0 to 3.
double calc_rate(int64_t bytes, double secs, int *units);
/// The rate of `bytes` in `secs` as text in `style`.
std::string format_rate(int64_t bytes, double secs, rate_style style);
/// The rate as text for the "saved" line, such as "1.50 KB/s", in a static
/// buffer.
const char *retr_rate(int64_t bytes, double secs);

/// Where the bar learns the terminal's width in columns (0 when unknown);
/// replaceable so that tests can choose the width.  The width is measured
/// again at the next bar.
void progress_set_width_source(int (*source)());
