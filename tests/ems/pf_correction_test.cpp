// Dynamic power-factor correction: the band check, the reactive set-point
// computed from the grid meter, and the correction cycle by cycle on the
// manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/log_guard.h"
#include "ems/cabinet_fixture.h"
#include "ems/pf_correction.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"

using vb::test::CabinetSite;
using vb::test::meter_device;

namespace {

TEST(PfCorrection, BandAroundTheTarget) {
  vb::LogCapture cap;
  struct Row {
    double pf, target, dev;
    int rc;
    const char *line;
  };
  const Row rows[] = {
      {0.98, 0.95, 0.05, 0, "功率因数在允许范围内，无需调整。当前 PF:0.9800, 目标 PF:0.9500, 偏差:0.0500"},
      {0.90, 0.95, 0.02, 1,
       "功率因数超出允许范围，需要调整。当前 PF:0.9000, 目标 PF:0.9500, 允许偏差:0.0200, 实际偏差:0.0500"},
      {1.00, 1.00, 0.00, 0, "功率因数在允许范围内，无需调整。当前 PF:1.0000, 目标 PF:1.0000, 偏差:0.0000"},
      // A measured value that is not a number cannot leave the band.
      {NAN, 0.95, 0.05, 0, "功率因数在允许范围内，无需调整。当前 PF:nan"},
      {0.90, 1.20, 0.00, -1, "目标功率因数无效：1.200000，必须在 0 到 1 之间"},
      {0.90, -0.10, 0.00, -1, "目标功率因数无效：-0.100000，必须在 0 到 1 之间"},
      {0.90, 0.50, -0.10, -1, "功率因数偏差无效：-0.100000，必须在 0 到 1 之间"},
      {0.90, 0.50, 1.50, -1, "功率因数偏差无效：1.500000，必须在 0 到 1 之间"},
      {0.90, 1.00, 0.01, -1, "目标功率因数 + 偏差超出范围：1.000000 + 0.010000 = 1.010000 > 1.0"},
      {0.90, 0.50, 0.60, -1, "目标功率因数 + 偏差超出范围：0.500000 + 0.600000 = 1.100000 > 1.0"},
      {0.90, 0.10, 0.20, -1, "目标功率因数 - 偏差超出范围：0.100000 - 0.200000 = -0.100000 < 0"},
      // A target of 0 passes the range checks but has no apparent power.
      {0.90, 0.00, 0.00, -1, "目标功率因数无效：0.000000，不能为 0"},
  };
  for (const Row &r : rows) {
    const int before = cap.count(vb::LOG_STREAM_PROGRAM, r.line);
    EXPECT_EQ(check_pf_adjust_condition(r.pf, r.target, r.dev), r.rc) << r.line;
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, r.line) - before, 1) << r.line;
  }
}

TEST(PfCorrection, ReactiveSetPointFromTheGridMeter) {
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_NOTICE;
  vb::LogCapture cap;
  struct Row {
    double p, q, cur, pf, target, rated;
    double next;
    const char *line;
  };
  const Row rows[] = {
      // S_t = 105.26 kVA, Q_t = 32.87 kvar: the set-point moves by -15.53.
      {100, 48.4, 0, 0.90, 0.95, 500, -15.53, "计算得到的补偿无功功率=-15.53 kVar, 设置给PCS的无功功率=-15.53 kVar"},
      {100, -48.4, 0, 0.90, 0.95, 500, 15.53, "计算得到的补偿无功功率=15.53 kVar, 设置给PCS的无功功率=15.53 kVar"},
      {100, 48.4, 10, 0.90, 0.95, 500, -5.53, "设置给PCS的无功功率=-5.53 kVar"},
      {100, 48.4, NAN, 0.90, 0.95, 500, 32.87, "cur_repower 为 NaN，使用当前无功功率代替"},
      // The rated power caps the apparent power: 150 kVA reaches 0.6667.
      {100, 20, 0, 0.45, 0.5, 150, 91.80,
       "目标视在功率=200.00 kVA（被限制为150.00 kVA）, 实际可达功率因数=0.6667, 补偿无功功率=91.80 kVar"},
      // Less than the active power: nothing to compensate with.
      {100, 48.4, 7, 0.90, 0.95, 80, 7, "额定功率80.00 kVA小于当前有功功率100.00 kW，无法进行无功补偿"},
  };
  for (const Row &r : rows) {
    const int before = cap.count(vb::LOG_STREAM_PROGRAM, r.line);
    EXPECT_NEAR(exec_dynamic_reactive_compensation(r.p, r.q, r.cur, r.pf, r.target, r.rated), r.next, 0.01)
        << r.line;
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, r.line) - before, 1) << r.line;
  }
}

// The settings of the correction, restored afterwards.
struct PfSettings {
  PfSettings()
      : target(g_usercfg_variant.PowerFactorTargetValue),
        dev(g_usercfg_variant.PowerFactorDeviation),
        period(g_usercfg_variant.PowerFactorAdjustmentPeriod),
        rated(get_cabinet_info()->rated_power) {}
  ~PfSettings() {
    g_usercfg_variant.PowerFactorTargetValue = target;
    g_usercfg_variant.PowerFactorDeviation = dev;
    g_usercfg_variant.PowerFactorAdjustmentPeriod = period;
    get_cabinet_info()->rated_power = rated;
  }
  float target, dev;
  int period, rated;
};

TEST(PfCorrection, CorrectionCycles) {
  CabinetSite c({meter_device("GRID_METER", "GRID")});
  PfSettings saved;
  g_ems_log_level = LOG_DEBUG;
  g_usercfg_variant.PowerFactorAdjustmentPeriod = 60;
  c.report("GRID_METER", "ActivePower", 100);
  c.report("GRID_METER", "ReactivePower", 48.4);
  struct Cycle {
    int advance_s;
    double pf;
    float target, dev;
    int rated;
    int rc;
    double repower;  // the set-point afterwards
    bool stamped;    // the adjustment time moved to now
    const char *line;
  };
  const Cycle cycles[] = {
      // The first adjustment is due at once.
      {0, 0.90, 0.95f, 0.02f, 500, 1, -15.53, true, "设置给PCS的无功功率=-15.53 kVar"},
      {30, 0.90, 0.95f, 0.02f, 500, -1, -15.53, false, "已过时间: 30秒, 需要间隔: 60秒"},
      // The meter still reads the same: the set-point moves again.
      {30, 0.90, 0.95f, 0.02f, 500, 1, -31.06, true, "设置给PCS的无功功率=-31.06 kVar"},
      {60, 0.96, 0.95f, 0.02f, 500, -1, -31.06, false, "功率因数在允许范围内"},
      {60, 0.90, 1.0f, 0.05f, 500, -2, -31.06, false, "目标功率因数 + 偏差超出范围"},
      {60, 0.90, 0.0f, 0.0f, 500, -2, -31.06, false, "不能为 0"},
      {60, 0.90, 0.95f, 0.02f, 80, 1, -31.06, true, "额定功率80.00 kVA小于当前有功功率100.00 kW"},
  };
  double repower = 0;
  time_t last = 0;
  for (const Cycle &k : cycles) {
    c.advance_s(k.advance_s);
    c.report("GRID_METER", "PowerFactor", k.pf);
    g_usercfg_variant.PowerFactorTargetValue = k.target;
    g_usercfg_variant.PowerFactorDeviation = k.dev;
    get_cabinet_info()->rated_power = k.rated;
    const time_t before = last;
    const int lines = c.program(k.line);
    EXPECT_EQ(Dynamic_Power_Factor_Correction(&repower, &last), k.rc) << k.line;
    EXPECT_NEAR(repower, k.repower, 0.01) << k.line;
    EXPECT_EQ(last, k.stamped ? vb::clock().epoch_ms() / 1000 : before) << k.line;
    EXPECT_EQ(c.program(k.line) - lines, 1) << k.line;
  }
}

// The correction integrates the grid meter's error period after period: on
// stale readings it would wind the set-point up without bound. While the
// meter is off line the set-point holds; with the meter back it never
// leaves the rating.
TEST(PfCorrection, HoldsWhileTheMeterIsOffLineAndStaysWithinTheRating) {
  CabinetSite c({meter_device("GRID_METER", "GRID")});
  PfSettings saved;
  g_usercfg_variant.PowerFactorAdjustmentPeriod = 1;
  g_usercfg_variant.PowerFactorTargetValue = 0.95f;
  g_usercfg_variant.PowerFactorDeviation = 0.02f;
  get_cabinet_info()->rated_power = 120;
  c.report("GRID_METER", "ActivePower", 100);
  c.report("GRID_METER", "ReactivePower", 48.4);
  c.report("GRID_METER", "PowerFactor", 0.90);
  double repower = 0;
  time_t last = 0;
  ASSERT_EQ(Dynamic_Power_Factor_Correction(&repower, &last), 1);
  const double held = repower;

  c.online("GRID_METER", false);
  for (int i = 0; i < 100; ++i) {
    c.advance_s(1);
    EXPECT_EQ(Dynamic_Power_Factor_Correction(&repower, &last), -1);
  }
  EXPECT_EQ(repower, held) << "no integration on stale readings";
  EXPECT_EQ(c.program("GRID_METER is off line: the power-factor correction holds"), 1);

  // Back on line with readings the PCS cannot move (the site's own reactive
  // load): each period adds the same error, the set-point stops at the rating.
  c.online("GRID_METER", true);
  for (int i = 0; i < 100; ++i) {
    c.advance_s(1);
    EXPECT_EQ(Dynamic_Power_Factor_Correction(&repower, &last), 1);
    EXPECT_LE(std::fabs(repower), 120.0) << "period " << i;
  }
  EXPECT_DOUBLE_EQ(repower, -120.0);
  c.report("GRID_METER", "ReactivePower", NAN);
  EXPECT_EQ(Dynamic_Power_Factor_Correction(&repower, &last), -1) << "a reading that is no number holds too";
  EXPECT_EQ(c.program("GRID_METER reads no numbers"), 1);
}

}  // namespace
