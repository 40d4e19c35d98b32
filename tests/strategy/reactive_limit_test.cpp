// The reactive-aware transformer limits: the filter's smoothing, the
// ceilings for a reactive load, the inputs that give 0 with their log
// lines, and the values that must never reach a limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/log.h"
#include "strategy/reactive_limit.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ReactiveLimit : public ::testing::Test {
 protected:
  ReactiveLimit() : saved_(g_ems_log_level) { g_ems_log_level = LOG_INFO; }
  ~ReactiveLimit() override { g_ems_log_level = saved_; }

  // Program-log lines of the level that contain needle.
  int lines(int level, const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : cap_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::LogCapture cap_;

 private:
  int saved_;
};

TEST_F(ReactiveLimit, TheFilterStartsAtItsFirstSampleAndThenSmooths) {
  rea_power_filter_t f;
  active_power_result_t r;
  ASSERT_EQ(calc_active_power_limits(&f, 500, 450, 300, &r), 0);
  EXPECT_EQ(f.inited, 1);
  EXPECT_DOUBLE_EQ(f.grid_rea_power_flt, 300);
  EXPECT_DOUBLE_EQ(r.limit, 400);
  EXPECT_NEAR(r.target, std::sqrt(450.0 * 450 - 300.0 * 300), 1e-9);
  EXPECT_NEAR(r.target, 335.41, 0.01);
  EXPECT_EQ(lines(LOG_INFO, "calc grid_rea_power_flt"), 0);  // the first sample is taken as it is

  ASSERT_EQ(calc_active_power_limits(&f, 500, 450, 0, &r), 0);
  EXPECT_DOUBLE_EQ(f.grid_rea_power_flt, 210);
  EXPECT_NEAR(r.limit, std::sqrt(500.0 * 500 - 210.0 * 210), 1e-9);
  EXPECT_NEAR(r.limit, 453.76, 0.01);
  EXPECT_EQ(lines(LOG_INFO, "calc grid_rea_power_flt 210.000000 according to grid_rea_power 0.000000"), 1);
}

TEST_F(ReactiveLimit, EachFilterSmoothsOnlyItsOwnSamples) {
  rea_power_filter_t a, b;
  update_rea_power_filter(&a, 100);
  update_rea_power_filter(&b, -50);
  update_rea_power_filter(&a, 200);
  EXPECT_DOUBLE_EQ(a.grid_rea_power_flt, 130);
  EXPECT_DOUBLE_EQ(b.grid_rea_power_flt, -50);
  update_rea_power_filter(nullptr, 10);  // nothing to do, no crash
}

// calc_available_active_power: the cases that give 0 and which line they log.
struct AvailableCase {
  const char *name;
  double cap, rep;
  double want;
  int level;           // of the expected line, or -1 for none
  const char *needle;  // the line's text
};

TEST_F(ReactiveLimit, AvailableActivePowerAndItsRefusals) {
  const AvailableCase cases[] = {
      {"a 3-4-5 triangle", 500, 300, 400, -1, ""},
      {"reactive power of either sign", 500, -300, 400, -1, ""},
      {"reactive power equal to the cap", 500, 500, 0, -1, ""},
      {"reactive power above the cap", 500, 600, 0, LOG_ERR,
       "this scenario should not happen, appower_cap 500.000000, repower 600.000000"},
      {"a cap above 1e150", 1e151, 0, 0, LOG_WARNING, "appower_cap or repower too large, cap"},
      {"a reactive power above 1e150", 500, 1e151, 0, LOG_WARNING, "appower_cap or repower too large"},
      {"a cap far below -1e150 whose square is infinite", -1e200, 0, 0, LOG_WARNING,
       "appower_cap or repower too large"},
      {"an infinite cap", kInf, 0, 0, LOG_WARNING, "appower_cap or repower too large"},
      {"a cap that is not a number", kNaN, 100, 0, LOG_WARNING, "appower_cap or repower too large"},
      {"a reactive power that is not a number", 500, kNaN, 0, LOG_WARNING, "appower_cap or repower too large"},
  };
  for (const AvailableCase &c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    const double got = calc_available_active_power(c.cap, c.rep);
    EXPECT_DOUBLE_EQ(got, c.want);
    if (c.level >= 0) {
      EXPECT_EQ(lines(c.level, c.needle), 1);
    } else {
      EXPECT_EQ(lines(LOG_ERR, "appower_cap"), 0);
      EXPECT_EQ(lines(LOG_WARNING, "appower_cap"), 0);
    }
  }
}

TEST_F(ReactiveLimit, AnImpossibleCeilingGivesZeroWhileTheOtherStands) {
  rea_power_filter_t f;
  active_power_result_t r;
  ASSERT_EQ(calc_active_power_limits(&f, 500, 200, 300, &r), 0);  // target below the reactive load
  EXPECT_DOUBLE_EQ(r.limit, 400);
  EXPECT_DOUBLE_EQ(r.target, 0);
  EXPECT_EQ(lines(LOG_ERR, "this scenario should not happen"), 1);

  ASSERT_EQ(calc_active_power_limits(&f, 2e150, 450, 300, &r), 0);
  EXPECT_DOUBLE_EQ(r.limit, 0);
  EXPECT_NEAR(r.target, 335.41, 0.01);
  EXPECT_EQ(lines(LOG_WARNING, "appower_cap or repower too large"), 1);
}

TEST_F(ReactiveLimit, NullPointersChangeNothing) {
  rea_power_filter_t f;
  active_power_result_t r{1, 2};
  EXPECT_EQ(calc_active_power_limits(nullptr, 500, 450, 300, &r), -1);
  EXPECT_DOUBLE_EQ(r.limit, 1);
  EXPECT_DOUBLE_EQ(r.target, 2);
  EXPECT_EQ(calc_active_power_limits(&f, 500, 450, 300, nullptr), -1);
  EXPECT_EQ(f.inited, 0);  // the sample was not fed
}

TEST_F(ReactiveLimit, AReadingThatIsNotANumberNeverReachesTheFilterOrALimit) {
  rea_power_filter_t f;
  active_power_result_t r{123, 456};
  // Before any usable sample the reactive load is unknown: both ceilings 0.
  ASSERT_EQ(calc_active_power_limits(&f, 500, 450, kNaN, &r), 0);
  EXPECT_EQ(f.inited, 0);
  EXPECT_DOUBLE_EQ(r.limit, 0);
  EXPECT_DOUBLE_EQ(r.target, 0);

  ASSERT_EQ(calc_active_power_limits(&f, 500, 450, 300, &r), 0);
  for (double bad : {kNaN, kInf, -kInf}) {
    cap_.clear();
    ASSERT_EQ(calc_active_power_limits(&f, 500, 450, bad, &r), 0);
    EXPECT_DOUBLE_EQ(f.grid_rea_power_flt, 300) << bad;  // the old value is kept
    EXPECT_DOUBLE_EQ(r.limit, 400) << bad;
    EXPECT_EQ(lines(LOG_WARNING, "grid_rea_power_flt 300.000000 kept"), 1) << bad;
  }
  // The filter goes on from the kept value.
  ASSERT_EQ(calc_active_power_limits(&f, 500, 450, 0, &r), 0);
  EXPECT_DOUBLE_EQ(f.grid_rea_power_flt, 210);
}

}  // namespace
