#include "ptimer.h"

#include <gtest/gtest.h>

namespace {

// A clock the test moves by hand.
timespec fake_now{1000, 0};
timespec read_fake_clock() { return fake_now; }
void set_fake_clock(time_t sec, long nsec) { fake_now = {sec, nsec}; }

TEST(Ptimer, MeasuresFromItsStart) {
  set_fake_clock(1000, 0);
  ptimer timer(read_fake_clock);
  EXPECT_DOUBLE_EQ(timer.measure(), 0.0);
  set_fake_clock(1001, 500000000);
  EXPECT_DOUBLE_EQ(timer.measure(), 1.5);
  set_fake_clock(1003, 0);
  EXPECT_DOUBLE_EQ(timer.read(), 1.5);  // read does not look at the clock
  EXPECT_DOUBLE_EQ(timer.measure(), 3.0);
  timer.reset();
  EXPECT_DOUBLE_EQ(timer.read(), 0.0);
  set_fake_clock(1004, 250000000);
  EXPECT_DOUBLE_EQ(timer.measure(), 1.25);
}

TEST(Ptimer, ClockGoingBackwardsNeverShrinksTheElapsedTime) {
  set_fake_clock(500, 0);
  ptimer timer(read_fake_clock);
  set_fake_clock(510, 0);
  EXPECT_DOUBLE_EQ(timer.measure(), 10.0);
  set_fake_clock(400, 0);  // jump back 110 seconds
  EXPECT_DOUBLE_EQ(timer.measure(), 10.0);
  set_fake_clock(402, 0);  // time runs on from the new reading
  EXPECT_DOUBLE_EQ(timer.measure(), 12.0);
  set_fake_clock(401, 900000000);
  EXPECT_DOUBLE_EQ(timer.measure(), 12.0);
}

TEST(Ptimer, SystemClockIsUsableAndNeverDecreases) {
  EXPECT_GT(ptimer::resolution(), 0.0);
  EXPECT_LT(ptimer::resolution(), 1.0);
  ptimer timer;
  double previous = 0;
  for (int i = 0; i < 1000; ++i) {
    double now = timer.measure();
    EXPECT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
