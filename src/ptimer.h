// The monotonic elapsed-time timer used for every duration and rate.
#pragma once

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
