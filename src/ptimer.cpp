// Elapsed-time timer over CLOCK_MONOTONIC (CLOCK_REALTIME when the system
// has no monotonic clock).
#include "ptimer.h"

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

struct clock_choice {
  clockid_t id;
  double resolution;
};

// The first clock whose resolution can be read wins.
clock_choice choose_clock() {
  for (clockid_t id : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    timespec res;
    if (clock_getres(id, &res) == 0) {
      double seconds = static_cast<double>(res.tv_sec) + static_cast<double>(res.tv_nsec) / 1e9;
      // A reported resolution of zero becomes 1 ms, so callers get a positive value.
      return {id, seconds > 0 ? seconds : 0.001};
    }
  }
  logprintf(LOG_UNLESS_QUIET, _("Cannot get REALTIME clock frequency: %s\n"), strerror(errno));
  return {CLOCK_REALTIME, 0.001};
}

const clock_choice &chosen_clock() {
  // Chosen once, on first use, so that all system readings come from one clock; readings of
  // different clocks can't be subtracted.
  static const clock_choice choice = choose_clock();
  return choice;
}

timespec system_clock_now() {
  timespec now;
  clock_gettime(chosen_clock().id, &now);
  return now;
}

double seconds_between(const timespec &from, const timespec &to) {
  // The nanosecond part may be negative and then borrows from the seconds: 1.9 s to 3.1 s gives 2
  // - 0.8 = 1.2.
  return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

}  // namespace

ptimer::ptimer() : ptimer(system_clock_now) {}

// `reset` reads through `clock_`, which must therefore be set first.
ptimer::ptimer(clock_fn clock) : clock_(clock) { reset(); }

void ptimer::reset() {
  origin_ = clock_();
  last_elapsed_ = 0;
  carried_elapsed_ = 0;
}

double ptimer::measure() {
  timespec now = clock_();
  double elapsed = carried_elapsed_ + seconds_between(origin_, now);
  if (elapsed < last_elapsed_) {
    // The clock went backwards: continue from the last reading.
    origin_ = now;
    // With 5 s measured before the jump, this call returns 5 again, and a call 2 s later returns 5
    // + 2 = 7.
    carried_elapsed_ = last_elapsed_;
    elapsed = last_elapsed_;
  }
  last_elapsed_ = elapsed;
  return elapsed;
}

double ptimer::resolution() { return chosen_clock().resolution; }
