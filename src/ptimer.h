// The monotonic elapsed-time timer used for every duration and rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

/// Measures seconds elapsed since its creation or last reset; the measured
/// time never decreases, even when the clock jumps back.
class ptimer {
 public:
  /// Source of clock readings; replaceable so that tests can drive the clock.
  using clock_fn = timespec (*)();

  /// A timer started now, reading the system's monotonic clock.
  ptimer();
  explicit ptimer(clock_fn clock);

  /// Starts again from zero.
  void reset();
  /// Reads the clock and returns the elapsed seconds.
  double measure();
  /// The elapsed seconds of the last `measure`, without reading the clock.
  double read() const { return last_elapsed_; }
  /// Resolution of the system clock in seconds.
  static double resolution();

 private:
  clock_fn clock_;
  timespec origin_{};
  double last_elapsed_ = 0;
  double carried_elapsed_ = 0;
};

/// The end of a wait on the monotonic clock, shared by every time-out of
/// sockets and name lookups.  "never" waits without limit.
class deadline {
 public:
  using clock_type = std::chrono::steady_clock;
  /// Time-outs beyond this many seconds are treated as this long, so that
  /// the deadline arithmetic cannot overflow.
  static constexpr double max_timeout_seconds = 1e9;

  static deadline never() { return deadline{}; }
  /// `seconds` from now; zero or less is already due (a readiness probe).
  static deadline after(double seconds) {
    deadline d;
    d.limited_ = true;
    seconds = std::clamp(seconds, 0.0, max_timeout_seconds);
    d.end_ = clock_type::now() +
             std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    return d;
  }
  /// A limit of `seconds` when positive, no limit otherwise.
  static deadline from_timeout(double seconds) { return seconds > 0 ? after(seconds) : never(); }

  bool passed() const { return limited_ && clock_type::now() >= end_; }

  /// The remaining time for poll(), rounded up to whole milliseconds so a
  /// wait never ends before the deadline; -1 without limit.
  int poll_ms() const {
    if (!limited_) return -1;
    auto left = end_ - clock_type::now();
    if (left <= clock_type::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
  }

 private:
  bool limited_ = false;
  clock_type::time_point end_{};
};
