// Write values made into the numbers of fixed-width fields: the cut toward
// zero with its rounding guard, the integer path of unit scales and the
// saturation at the field's range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/codec.h"
#include "log_guard.h"
#include "platform/log.h"

namespace {

write_number wi(int64_t v) { return {false, v, 0.0}; }
write_number wd(double v) { return {true, 0, v}; }

TEST(CutQuotient, IntegersMeantAreKept) {
  const struct {
    double value, offset, divisor, want;
  } cases[] = {
      {0.7, 0, 0.1, 7},      {0.3, 0, 0.1, 3},       {-0.3, 0, 0.1, -3},   {2.3, 0, 0.1, 23},
      {0.7, 0, 0.01, 70},    {1000.3, 1000, 0.1, 3}, {12.58, 0, 0.1, 125}, {-12.58, 0, 0.1, -125},
      {0.29, 0, 0.1, 2},     {25.0, 0, 0.1, 250},    {2.9, 0, 1, 2},       {-2.9, 0, 1, -2},
      {1e300, 0, 1e-10, INFINITY},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cut_quotient(c.value, c.offset, c.divisor), c.want) << c.value << " / " << c.divisor;
  EXPECT_TRUE(std::isnan(cut_quotient(NAN, 0, 0.1)));
}

TEST(WriteField, IntegersHeldInsideTheFieldsRange) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    write_number w;
    double offset, scale;
    bool is_signed;
    int bytes;
    int64_t want;
    bool beyond;
  } cases[] = {
      {wi(16777217), 0, 1, true, 4, 16777217, false},  // unit scale: no single-precision detour
      {wi(9007199254740993), 0, 1, false, 8, 9007199254740993, false},
      {wi(10), 2.7, 1, true, 2, 8, false},  // less the offset's integer part
      {wi(kMax - 5), -5, 1, true, 8, kMax, false},
      {wi(kMax), -5, 1, true, 8, kMax, true},
      {wi(kMin), 5, 1, true, 8, kMin, true},
      {wi(kMax), -5, 1, true, 2, 32767, true},
      {wi(-1), 0, 1, false, 8, 0, true},
      {wd(3300), 0, 0.1, true, 2, 32767, true},
      {wd(3276.7), 0, 0.1, true, 2, 32767, false},
      {wd(-3276.9), 0, 0.1, true, 2, -32768, true},
      {wd(6553.5), 0, 0.1, false, 2, 65535, false},
      {wd(1e30), 0, 1, false, 8, kMax, true},
      {wd(-1e30), 0, 1, true, 8, kMin, true},
      {wd(INFINITY), 0, 0.1, true, 4, 2147483647, true},
      {wd(255.9), 0, 1, false, 1, 255, false},
      {wd(256), 0, 1, false, 1, 255, true},
  };
  for (const auto &c : cases) {
    vb::LogCapture logs;
    const std::string what = std::to_string(c.w.is_double ? c.w.d : static_cast<double>(c.w.i)) + " in " +
                             std::to_string(c.bytes) + (c.is_signed ? " signed" : " unsigned");
    EXPECT_EQ(write_field_integer(c.w, c.offset, c.scale, c.is_signed, c.bytes, "D1.P", "field"), c.want) << what;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "write of D1.P: "), c.beyond ? 1 : 0) << what;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "does not fit its field"), c.beyond ? 1 : 0) << what;
  }
  EXPECT_EQ(write_field_integer(wd(NAN), 0, 1, true, 2, "D1.P", "field"), 0);
}

TEST(WriteField, RealsHeldInsideTheirPrecision) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  const double fmax = std::numeric_limits<float>::max();
  vb::LogCapture logs;
  EXPECT_EQ(write_field_real(wi(16777217), 0, 1, 8, "D1.P", "field"), 16777217.0);
  EXPECT_EQ(write_field_real(wi(3), 1.5, 1, 4, "D1.P", "field"), 2.0);  // integer path
  EXPECT_EQ(write_field_real(wd(12.5), 0, 0.1, 4, "D1.P", "field"), 12.5 / 0.1);
  EXPECT_TRUE(logs.lines(vb::LOG_STREAM_PROGRAM).empty());
  EXPECT_EQ(write_field_real(wd(1e39), 0, 1, 4, "D1.P", "field"), fmax);
  EXPECT_EQ(write_field_real(wd(-1e39), 0, 1, 4, "D1.P", "field"), -fmax);
  EXPECT_EQ(write_field_real(wd(1e39), 0, 1, 8, "D1.P", "field"), 1e39);
  EXPECT_EQ(write_field_real(wd(INFINITY), 0, 1, 8, "D1.P", "field"), std::numeric_limits<double>::max());
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "write of D1.P: "), 3);
}

}  // namespace
