// Progress indicators.  "dot" prints one dot per `dotbytes` bytes in rows
// with statistics at each row end; "bar" redraws one line with the file
// name, percentage, bar, size, speed and time estimate.  The bar falls back
// to dots when its output is not a terminal, and a log redirection switches
// the next indicator to dots.
#include "progress.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <utility>

#include <unistd.h>

#include "log.h"
#include "ptimer.h"
#include "utils.h"

/// The per-transfer state of one indicator kind.
struct progress_indicator {
  virtual ~progress_indicator() = default;
  virtual void update(int64_t bytes, double elapsed) = 0;
  virtual void draw() = 0;
  virtual void finish(double elapsed) = 0;
};

namespace {

progress_settings settings;

struct progress_impl {
  std::string_view name;
  bool interactive;  ///< redraws itself while the transfer is idle
  progress_ptr (*create)(const char *file_name, int64_t initial, int64_t total);
  void (*set_params)(const char *params);
};

progress_ptr dot_create(const char *file_name, int64_t initial, int64_t total);
void dot_set_params(const char *params);
progress_ptr bar_create(const char *file_name, int64_t initial, int64_t total);
void bar_set_params(const char *params);

constexpr progress_impl implementations[] = {
    {"dot", false, dot_create, dot_set_params},
    {"bar", true, bar_create, bar_set_params},
};
constexpr const progress_impl *dot_impl = &implementations[0];

const progress_impl *current_impl = dot_impl;
bool current_impl_locked = false;
/// A "bar:noscroll" description keeps long file names still in the bar.
bool bar_noscroll = false;
volatile sig_atomic_t output_redirected = 0;
volatile sig_atomic_t received_sigwinch = 0;

std::string_view implementation_name(std::string_view description) {
  return description.substr(0, description.find(':'));
}

const progress_impl *find_implementation(std::string_view name) {
  for (const progress_impl &impl : implementations)
    if (impl.name.starts_with(name)) return &impl;
  return nullptr;
}

/// Decimals of a rate: 3 significant digits up to 99.9, none above.

// ------------------------------------------------------------ columns

/// Walks a text character by character in display columns: a character of
/// unknown width takes one column, and from the first invalid or incomplete
/// sequence on every byte counts as one column.
class column_walker {
 public:
  explicit column_walker(std::string_view text) : text_(text) {}
  bool done() const { return text_.empty(); }
  /// Bytes and columns of the next character, without moving past it.
  std::pair<size_t, int> peek() {
    if (invalid_) return {1, 1};
    wchar_t wc = 0;
    mbstate_t state = state_;
    size_t n = std::mbrtowc(&wc, text_.data(), text_.size(), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      invalid_ = true;
      return {1, 1};
    }
    next_state_ = state;
    if (n == 0) n = 1;  // an embedded NUL
    const int width = wcwidth(wc);
    return {n, width < 0 ? 1 : width};
  }
  void advance(size_t bytes) {
    if (!invalid_) state_ = next_state_;
    text_.remove_prefix(bytes);
  }

 private:
  std::string_view text_;
  mbstate_t state_{}, next_state_{};
  bool invalid_ = false;
};

int count_cols(std::string_view text) {
  column_walker walker(text);
  int columns = 0;
  while (!walker.done()) {
    const auto [bytes, cols] = walker.peek();
    columns += cols;
    walker.advance(bytes);
  }
  return columns;
}

/// The bytes of `text` that fill at most `max_cols` columns; a wide
/// character that does not fit is left out.  `*cols` receives the columns
/// those bytes take.
size_t cols_to_bytes(std::string_view text, int max_cols, int *cols) {
  column_walker walker(text);
  size_t bytes = 0;
  int columns = 0;
  while (!walker.done()) {
    const auto [size, width] = walker.peek();
    if (columns + width > max_cols) break;
    columns += width;
    bytes += size;
    walker.advance(size);
  }
  *cols = columns;
  return bytes;
}

// ------------------------------------------------------------ dots

struct dot_geometry {
  int64_t bytes;  ///< bytes per dot
  int spacing;    ///< dots per group
  int in_line;    ///< dots per row
  int64_t row_bytes() const { return bytes * in_line; }
};

/// The style a "dot:STYLE" description or the `dotstyle` setting chose; it
/// takes the place of the separate dot settings.
std::optional<dot_geometry> chosen_dot_style;

/// The chosen style, else the dot settings with the "default" style's value
/// for any that is not positive.
dot_geometry current_dot_geometry() {
  if (chosen_dot_style) return *chosen_dot_style;
  return {settings.dotbytes > 0 ? settings.dotbytes : 1024, settings.dotspacing > 0 ? settings.dotspacing : 10,
          settings.dotsinline > 0 ? settings.dotsinline : 50};
}

/// Appends `text` right-aligned in `width` columns, as "%*s" prints it.
void append_padded(std::string &out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

/// Appends the head of the row that starts at `offset` bytes: a line feed and
/// the offset in KiB, right-aligned in six columns.
void append_row_head(std::string &out, int64_t offset) {
  out += '\n';
  append_padded(out, number_to_static_string(offset / 1024), 6);
  out += 'K';
}

class dot_progress final : public progress_indicator {
 public:
  dot_progress(int64_t initial, int64_t total);
  void update(int64_t bytes, double elapsed) override;
  void draw() override;
  void finish(double elapsed) override;

 private:
  /// Appends the statistics that end a row (`last`: the final, partial one)
  /// whose last byte came in at `row_end`.
  void append_row_stats(std::string &out, bool last, double row_end);

  const dot_geometry geometry_ = current_dot_geometry();
  int64_t start_bytes_;
  int64_t expected_bytes_;
  int64_t pending_bytes_ = 0;
  double elapsed_now_ = 0;
  // The bytes received since the last draw, and the time of that draw: a
  // draw that completes several rows shares the time between them.
  int64_t new_bytes_ = 0;
  double drawn_time_ = 0;
  int64_t rows_done_ = 0;
  int dots_in_row_ = 0;
  // The current row's head is out: a resumed row may hold no dot yet.
  bool row_started_ = false;
  double row_start_time_ = 0;
};

dot_progress::dot_progress(int64_t initial, int64_t total) : start_bytes_(initial), expected_bytes_(total) {
  if (initial <= 0) return;
  const int64_t row_bytes = geometry_.row_bytes();
  int64_t remainder = initial % row_bytes;
  const int64_t skipped = initial - remainder;
  if (skipped > 0) {
    const int64_t skipped_k = skipped / 1024;
    const int width = std::max(numdigit(skipped_k), 6) + 2;
    logprintf(LOG_IF_SHOW_PROGRESS, _("\n%*s[ skipping %sK ]"), width, "", number_to_static_string(skipped_k));
  }
  logprintf(LOG_IF_SHOW_PROGRESS, "\n%6sK", number_to_static_string(skipped / 1024));
  row_started_ = true;
  for (; remainder >= geometry_.bytes; remainder -= geometry_.bytes) {
    if (dots_in_row_ % geometry_.spacing == 0) logputs(LOG_IF_SHOW_PROGRESS, " ");
    logputs(LOG_IF_SHOW_PROGRESS, ",");
    ++dots_in_row_;
  }
  assert(dots_in_row_ < geometry_.in_line && "dp->dots < opt.dots_in_line");
  pending_bytes_ = remainder;
  rows_done_ = skipped / row_bytes;
}

void dot_progress::update(int64_t bytes, double elapsed) {
  pending_bytes_ += bytes;
  new_bytes_ += bytes;
  elapsed_now_ = elapsed;
}

// The update is composed first and logged as one message: a large read adds
// hundreds of dots, and one log call per dot would cost more than the read.
void dot_progress::draw() {
  const int64_t row_bytes = geometry_.row_bytes();
  // Bytes drawn now that arrived before the last draw.
  const int64_t earlier_bytes = pending_bytes_ - new_bytes_;
  int64_t drawn = 0;
  std::string out;
  while (pending_bytes_ >= geometry_.bytes) {
    if (!row_started_) {
      append_row_head(out, rows_done_ * row_bytes);
      row_started_ = true;
    }
    if (dots_in_row_ % geometry_.spacing == 0) out += ' ';
    // The dots up to the end of this group or row, as far as the bytes reach.
    const int64_t dots = std::min({static_cast<int64_t>(geometry_.spacing - dots_in_row_ % geometry_.spacing),
                                   static_cast<int64_t>(geometry_.in_line - dots_in_row_),
                                   pending_bytes_ / geometry_.bytes});
    out.append(static_cast<size_t>(dots), '.');
    dots_in_row_ += static_cast<int>(dots);
    pending_bytes_ -= dots * geometry_.bytes;
    drawn += dots * geometry_.bytes;
    if (dots_in_row_ >= geometry_.in_line) {
      ++rows_done_;
      dots_in_row_ = 0;
      row_started_ = false;
      // The row ended where its last byte came in, the new bytes taken as
      // spread evenly over the time since the last draw.
      const double share = new_bytes_ > 0 ? std::clamp(static_cast<double>(drawn - earlier_bytes) /
                                                            static_cast<double>(new_bytes_), 0.0, 1.0)
                                          : 1.0;
      append_row_stats(out, false, drawn_time_ + (elapsed_now_ - drawn_time_) * share);
    }
  }
  new_bytes_ = 0;
  drawn_time_ = elapsed_now_;
  if (!out.empty()) logprintf(LOG_IF_SHOW_PROGRESS, "%s", out.c_str());
}

void dot_progress::finish(double elapsed) {
  elapsed_now_ = elapsed;
  std::string out;
  if (!row_started_) append_row_head(out, rows_done_ * geometry_.row_bytes());
  for (int i = dots_in_row_; i < geometry_.in_line; ++i) {
    if (i % geometry_.spacing == 0) out += ' ';
    out += ' ';
  }
  append_row_stats(out, true, elapsed_now_);
  log_set_flush(false);
  logprintf(LOG_IF_SHOW_PROGRESS, "%s", out.c_str());
  if (settings.verbose)
    logputs(LOG_IF_VERBOSE, "\n\n");
  else
    logputs(LOG_IF_SHOW_PROGRESS, "\n");
  log_set_flush(true);
}

void dot_progress::append_row_stats(std::string &out, bool last, double row_end) {
  const int64_t row_bytes = geometry_.row_bytes();
  int64_t displayed = rows_done_ * row_bytes + dots_in_row_ * geometry_.bytes;
  if (last) displayed += pending_bytes_;

  if (expected_bytes_ > 0) {
    const double percentage = std::floor(100.0 * static_cast<double>(displayed) / static_cast<double>(expected_bytes_));
    char digits[24];
    number_to_string(digits, static_cast<int>(std::min(percentage, 999.0)));
    append_padded(out, digits, 3);
    out += '%';
  }

  // The row that just ended, or the row in progress for the last one.
  const int64_t row = last ? rows_done_ : rows_done_ - 1;
  int64_t row_qty = last ? dots_in_row_ * geometry_.bytes + pending_bytes_ : row_bytes;
  if (start_bytes_ > 0 && row == start_bytes_ / row_bytes) row_qty -= start_bytes_ % row_bytes;
  out += format_rate(std::max<int64_t>(row_qty, 0), std::max(row_end - row_start_time_, 0.0), rate_style::dot_row);
  row_start_time_ = row_end;

  if (!last) {
    if (expected_bytes_ > displayed && displayed > start_bytes_) {
      const double eta = row_end * static_cast<double>(expected_bytes_ - displayed) /
                         static_cast<double>(displayed - start_bytes_);
      if (eta < INT_MAX - 1)
        out += ' ' + eta_to_human_short(static_cast<int>(eta + 0.5), true);
    }
  } else if (elapsed_now_ >= 10) {
    out += '=' + eta_to_human_short(static_cast<int>(elapsed_now_ + 0.5), true);
  } else {
    out += '=' + print_decimal(elapsed_now_) + 's';
  }
}

progress_ptr dot_create(const char *, int64_t initial, int64_t total) {
  return progress_ptr(std::make_unique<dot_progress>(initial, total).release());
}

void dot_set_params(const char *params) {
  if (!params || !*params) params = settings.dotstyle ? settings.dotstyle->c_str() : nullptr;
  if (!params) return;
  static constexpr struct {
    std::string_view name;
    int64_t bytes;
    int spacing;
    int in_line;
  } styles[] = {
      {"default", 1024, 10, 50},
      {"binary", 8192, 16, 48},
      {"mega", 65536, 8, 48},
      {"giga", 1048576, 8, 32},
  };
  for (const auto &style : styles) {
    if (c_strcaseeq(params, style.name)) {
      chosen_dot_style = dot_geometry{style.bytes, style.spacing, style.in_line};
      return;
    }
  }
  fprintf(stderr, _("Invalid dot style %s; leaving unchanged.\n"), quote(params));
}

// ------------------------------------------------------------ the bar

constexpr int default_screen_width = 80;
constexpr int minimum_screen_width = 45;
constexpr double redraw_interval = 0.2;
constexpr int speed_history_size = 20;
constexpr double min_sample_seconds = 0.15;
constexpr double stall_seconds = 5;

int (*width_source)() = determine_screen_width;
bool screen_width_measured = false;
int terminal_width = 0;  ///< columns reported by the terminal, 0 when unknown
int screen_width = 0;    ///< the width the bar is laid out for

void measure_screen_width() {
  terminal_width = std::max(width_source(), 0);
  screen_width = terminal_width == 0 ? default_screen_width : std::max(terminal_width, minimum_screen_width);
  screen_width_measured = true;
}

/// Columns the emitted line may fill: the layout width, or less on a
/// terminal narrower than the layout, so the line never wraps.
int display_columns() {
  int columns = screen_width - 1;
  if (terminal_width > 0) columns = std::min(columns, terminal_width - 1);
  return std::max(columns, 0);
}

struct speed_history {
  int next_slot = 0;
  std::array<double, speed_history_size> slot_seconds{};
  std::array<int64_t, speed_history_size> slot_bytes{};
  double sum_seconds = 0;
  int64_t sum_bytes = 0;
};

class bar_progress final : public progress_indicator {
 public:
  bar_progress(const char *file_name, int64_t initial, int64_t total);
  void update(int64_t bytes, double elapsed) override;
  void draw() override;
  void finish(double elapsed) override;

 private:
  void raise_total();
  void update_speed_ring(int64_t bytes, double elapsed);
  void create_image(double elapsed, bool done);
  void append_name(bool done);
  void append_bar();
  void append_speed(double elapsed);
  void append_time(double elapsed, bool done);
  void display_image();

  std::string file_name_;  ///< the name escaped, so it cannot steer the terminal
  int64_t start_bytes_;
  int64_t expected_bytes_;
  int64_t received_ = 0;
  double last_draw_time_ = 0;
  double elapsed_now_ = 0;
  int line_width_;
  int line_columns_;  ///< columns emitted, at most `line_width_`
  std::string line_text_;
  int frame_count_ = 0;
  speed_history speed_ring_;
  double sample_start_ = 0;
  int64_t sample_bytes_ = 0;
  bool is_stalled_ = false;
  double eta_computed_at_ = 0;
  int64_t eta_seconds_ = -1;  ///< -1 until an estimate exists
};

bar_progress::bar_progress(const char *file_name, int64_t initial, int64_t total)
    : file_name_(escnonprint(file_name ? file_name : "")), start_bytes_(initial), expected_bytes_(total) {
  // A known total below what is present already is raised to it; an
  // unknown one stays unknown.
  if (expected_bytes_ > 0 && expected_bytes_ < start_bytes_) expected_bytes_ = start_bytes_;
  if (!screen_width_measured || received_sigwinch) {
    received_sigwinch = 0;
    measure_screen_width();
  }
  line_width_ = screen_width - 1;
  line_columns_ = display_columns();
  logputs(LOG_IF_VERBOSE, "\n");
  create_image(0, false);
  display_image();
}

void bar_progress::raise_total() {
  if (expected_bytes_ > 0 && start_bytes_ + received_ > expected_bytes_) expected_bytes_ = start_bytes_ + received_;
}

void bar_progress::update(int64_t bytes, double elapsed) {
  elapsed_now_ = elapsed;
  received_ += bytes;
  raise_total();
  update_speed_ring(bytes, elapsed);
}

void bar_progress::draw() {
  bool force = false;
  if (received_sigwinch) {
    received_sigwinch = 0;
    measure_screen_width();
    if (screen_width - 1 != line_width_ || display_columns() != line_columns_) {
      line_width_ = screen_width - 1;
      line_columns_ = display_columns();
      force = true;
    }
  }
  if (!force && elapsed_now_ - last_draw_time_ < redraw_interval) return;
  create_image(elapsed_now_, false);
  display_image();
  last_draw_time_ = elapsed_now_;
}

void bar_progress::finish(double elapsed) {
  elapsed_now_ = elapsed;
  raise_total();
  create_image(elapsed, true);
  display_image();
  logputs(LOG_IF_VERBOSE, "\n");
  logputs(LOG_IF_SHOW_PROGRESS, "\n");
}

void bar_progress::update_speed_ring(int64_t bytes, double elapsed) {
  double age = elapsed - sample_start_;
  sample_bytes_ += bytes;
  if (age < min_sample_seconds) return;
  if (bytes == 0) {
    if (age >= stall_seconds) {
      // Nothing for a while: forget the old speed, so that it is not shown
      // as if the transfer went on at that rate.
      is_stalled_ = true;
      speed_ring_ = speed_history{};
      sample_bytes_ = 0;
    }
    return;
  }
  if (is_stalled_) {
    is_stalled_ = false;
    age = 1;  // the idle time before this data is not part of the sample
  }
  speed_history &ring = speed_ring_;
  const int slot = ring.next_slot;
  ring.sum_seconds -= ring.slot_seconds[slot];
  ring.sum_bytes -= ring.slot_bytes[slot];
  ring.slot_seconds[slot] = age;
  ring.slot_bytes[slot] = sample_bytes_;
  ring.sum_seconds += age;
  ring.sum_bytes += sample_bytes_;
  sample_start_ = elapsed;
  sample_bytes_ = 0;
  ring.next_slot = (slot + 1) % speed_history_size;
}

int name_width(int line_width) { return line_width / 4; }

int bar_width(int line_width) {
  int width = line_width - (name_width(line_width) + 38);
  return width < 5 ? 0 : width;
}

void bar_progress::append_name(bool done) {
  const int width = name_width(line_width_);
  const int name_cols = count_cols(file_name_);
  int shown_cols = name_cols;
  if (name_cols <= width) {
    line_text_ += file_name_;
  } else {
    int offset = (bar_noscroll || done) ? 0 : frame_count_ % (name_cols - width);
    int skipped_cols = 0;
    const size_t start = cols_to_bytes(file_name_, offset, &skipped_cols);
    std::string_view rest = std::string_view(file_name_).substr(start);
    line_text_.append(rest.substr(0, cols_to_bytes(rest, width, &shown_cols)));
  }
  line_text_.append(static_cast<size_t>(width - shown_cols) + 1, ' ');
}

void bar_progress::append_bar() {
  const int width = bar_width(line_width_);
  if (width <= 0) return;
  const int64_t size = start_bytes_ + received_;
  line_text_ += '[';
  if (expected_bytes_ > 0) {
    const double total = static_cast<double>(expected_bytes_);
    const int insz = static_cast<int>(std::floor(static_cast<double>(start_bytes_) / total * width));
    const int dlsz = static_cast<int>(std::floor(static_cast<double>(size) / total * width));
    assert(dlsz <= width && "dlsz <= progress_size");
    assert(insz <= dlsz && "insz <= dlsz");
    line_text_.append(static_cast<size_t>(insz), '+');
    if (dlsz > insz) {
      line_text_.append(static_cast<size_t>(dlsz - insz - 1), '=');
      line_text_ += '>';
    }
    line_text_.append(static_cast<size_t>(width - dlsz), ' ');
  } else {
    // A "<=>" marker bouncing between the brackets.
    const int ind = frame_count_ % (2 * width - 6);
    const int position = ind < width - 2 ? ind + 1 : 2 * width - ind - 5;
    for (int i = 0; i < width; ++i) {
      line_text_ += i == position - 1 ? '<' : i == position ? '=' : i == position + 1 ? '>' : ' ';
    }
  }
  line_text_ += ']';
}

void bar_progress::append_speed(double elapsed) {
  const speed_history &ring = speed_ring_;
  if (ring.sum_seconds > 0 && ring.sum_bytes > 0) {
    const double seconds = std::max(ring.sum_seconds + elapsed - sample_start_, 0.0);
    line_text_ += format_rate(ring.sum_bytes + sample_bytes_, seconds, rate_style::bar);
  } else {
    line_text_ += " --.-KB/s";
  }
}

void bar_progress::append_time(double elapsed, bool done) {
  if (done) {
    line_text_ += _("   in ");
    if (elapsed >= 10)
      line_text_ += eta_to_human_short(static_cast<int>(elapsed + 0.5), false);
    else
      line_text_ += print_decimal(elapsed) + "s";
    return;
  }
  if (expected_bytes_ <= 0) return;
  const int64_t size = start_bytes_ + received_;
  if (received_ > 0 && elapsed > 3) {
    // The estimate changes at most about once a second, so that it can be read.
    if (size == expected_bytes_ || eta_seconds_ < 0 || elapsed - eta_computed_at_ >= 0.99) {
      const double eta = elapsed * static_cast<double>(expected_bytes_ - size) / static_cast<double>(received_) + 0.5;
      eta_seconds_ = eta < static_cast<double>(INT_MAX) ? static_cast<int64_t>(eta) : INT_MAX;
      eta_computed_at_ = elapsed;
    }
    if (eta_seconds_ < INT_MAX - 1) {
      char text[64];
      snprintf(text, sizeof text, _("   eta %s"), eta_to_human_short(static_cast<int>(eta_seconds_), false).c_str());
      line_text_ += text;
      return;
    }
  }
  line_text_.append(13, ' ');
}

void bar_progress::create_image(double elapsed, bool done) {
  line_text_.clear();
  const int64_t size = start_bytes_ + received_;
  append_name(done);

  if (expected_bytes_ > 0) {
    const double percentage = std::floor(100.0 * static_cast<double>(size) / static_cast<double>(expected_bytes_));
    assert(percentage <= 100 && "percentage <= 100");
    char text[16];
    if (percentage < 100)
      snprintf(text, sizeof text, "%3d%%", static_cast<int>(percentage));
    else
      snprintf(text, sizeof text, "100%%");
    line_text_ += text;
  } else {
    line_text_ += "    ";
  }

  append_bar();
  ++frame_count_;

  char text[32];
  snprintf(text, sizeof text, " %7s ", human_readable(size, 1000, 2).c_str());
  line_text_ += text;
  append_speed(elapsed);
  append_time(elapsed, done);

  const int columns = count_cols(line_text_);
  if (columns < line_width_) line_text_.append(static_cast<size_t>(line_width_ - columns), ' ');
}

void bar_progress::display_image() {
  int columns = 0;
  std::string_view shown(line_text_);
  shown = shown.substr(0, cols_to_bytes(shown, line_columns_, &columns));
  // Bar images are redrawn in place; they do not belong among the recent
  // lines replayed after a log redirection.
  const bool saved = log_set_save_context(false);
  logprintf(LOG_IF_SHOW_PROGRESS, "\r%.*s", static_cast<int>(shown.size()), shown.data());
  log_set_save_context(saved);
  // A redraw is due: it goes out now, not at the next wait.
  log_flush_pending();
}

progress_ptr bar_create(const char *file_name, int64_t initial, int64_t total) {
  return progress_ptr(std::make_unique<bar_progress>(file_name, initial, total).release());
}

void bar_set_params(const char *params) {
  std::string_view words = params ? params : "";
  while (!words.empty()) {
    const size_t end = std::min(words.find(':'), words.size());
    const std::string_view word = words.substr(0, end);
    if (word == "force") current_impl_locked = true;
    if (word == "noscroll") bar_noscroll = true;
    words.remove_prefix(std::min(end + 1, words.size()));
  }
  if (current_impl_locked) return;
  const char *term = std::getenv("TERM");
  if (settings.logfile || log_file_chosen_p() || !isatty(fileno(stderr)) || (term && std::strcmp(term, "emacs") == 0))
    set_progress_implementation("dot");
}

}  // namespace

void progress_indicator_deleter::operator()(progress_indicator *indicator) const {
  std::default_delete<progress_indicator>{}(indicator);
}

void progress_set_settings(const progress_settings &new_settings) { settings = new_settings; }

bool valid_progress_implementation_p(std::string_view description) {
  return find_implementation(implementation_name(description)) != nullptr;
}

void set_progress_implementation(const char *description) {
  std::string_view text = description ? description : "bar";
  const progress_impl *impl = find_implementation(implementation_name(text));
  assert(impl && "descriptions are validated when the setting is read");
  if (!impl) return;
  current_impl = impl;
  current_impl_locked = false;
  const size_t colon = text.find(':');
  const std::string params = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
  impl->set_params(colon == std::string_view::npos ? nullptr : params.c_str());
}

void progress_schedule_redirect() { output_redirected = 1; }

progress_ptr progress_create(const char *file_name, int64_t initial, int64_t total) {
  if (output_redirected) {
    if (!current_impl_locked) set_progress_implementation("dot");
    output_redirected = 0;
  }
  return current_impl->create(file_name, initial, total);
}

bool progress_interactive_p() { return current_impl->interactive; }

void progress_update(progress_indicator *indicator, int64_t bytes, double elapsed) {
  indicator->update(bytes, elapsed);
  indicator->draw();
}

void progress_finish(progress_ptr indicator, double elapsed) { indicator->finish(elapsed); }

// Installed with sigaction, the handler stays in place; it only records the
// change, and the next draw measures the terminal again.
void progress_handle_sigwinch(int) { received_sigwinch = 1; }

// ------------------------------------------------------------ rates

int64_t convert_to_bits(int64_t bytes) { return settings.reportspeed ? bytes * 8 : bytes; }

double calc_rate(int64_t bytes, double secs, int *units) {
  assert(secs >= 0 && "secs >= 0");
  assert(bytes >= 0 && "bytes >= 0");
  const double base = settings.reportspeed ? 1000.0 : 1024.0;
  if (secs == 0) secs = ptimer::resolution() / 2.0;  // no division by zero
  double rate = static_cast<double>(convert_to_bits(bytes)) / secs;
  if (rate < base) {
    *units = 0;
  } else if (rate < base * base) {
    *units = 1;
    rate /= base;
  } else if (rate < base * base * base) {
    *units = 2;
    rate /= base * base;
  } else {
    *units = 3;
    rate /= base * base * base;
  }
  return rate;
}

std::string format_rate(int64_t bytes, double secs, rate_style style) {
  struct style_row {
    const char *format;  ///< takes the decimals, the value and the unit text
    std::array<const char *, 4> byte_units, bit_units;
  };
  static constexpr style_row styles[] = {
      {"%.*f %s", {"B/s", "KB/s", "MB/s", "GB/s"}, {"b/s", "Kb/s", "Mb/s", "Gb/s"}},
      {" %4.*f%s", {" ", "K", "M", "G"}, {" ", "K", "M", "G"}},
      {" %4.*f%s", {" B/s", "KB/s", "MB/s", "GB/s"}, {" b/s", "Kb/s", "Mb/s", "Gb/s"}},
  };
  const style_row &row = styles[static_cast<int>(style)];
  int units = 0;
  const double rate = calc_rate(bytes, secs, &units);
  const int decimals = rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
  char text[64];
  snprintf(text, sizeof text, row.format, decimals, rate, (settings.reportspeed ? row.bit_units : row.byte_units)[units]);
  return text;
}

const char *retr_rate(int64_t bytes, double secs) {
  static char text[64];
  snprintf(text, sizeof text, "%s", format_rate(bytes, secs, rate_style::saved_line).c_str());
  return text;
}

std::string eta_to_human_short(int seconds, bool condensed) {
  const char *space = condensed ? "" : " ";
  char text[48];
  if (seconds < 100)
    snprintf(text, sizeof text, "%ds", seconds);
  else if (seconds < 100 * 60)
    snprintf(text, sizeof text, "%dm%s%ds", seconds / 60, space, seconds % 60);
  else if (seconds < 48 * 3600)
    snprintf(text, sizeof text, "%dh%s%dm", seconds / 3600, space, (seconds / 60) % 60);
  else if (seconds < 100 * 86400)
    snprintf(text, sizeof text, "%dd%s%dh", seconds / 86400, space, (seconds / 3600) % 24);
  else
    snprintf(text, sizeof text, "%dd", seconds / 86400);
  return text;
}

void progress_set_width_source(int (*source)()) {
  width_source = source ? source : determine_screen_width;
  screen_width_measured = false;
}
