// SOC windows, derating and homing: the derating of a cabinet's limits by
// its SOC at and around the window's edges (and that it never widens a
// limit, turns its sign or sets an enable flag), the homing state machine
// case by case and over an SOC trajectory, the windows from the tags, the
// strategy and the period in force, the low-SOC warning, and unknown (NaN)
// inputs everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/model/model.h"
#include "microgrid/soc_window.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "support/test_support.h"

namespace {

using namespace microgrid;

// Stands for an unknown input. Every ordered comparison with NaN is false, so the rows using it
// show which way the checks fall when nothing can be compared.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The window fields of the control record these functions read, reset
// before and after each test.
void reset_window() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.en_DOD = 0;
  c.SOC_min = 0.0;
  c.SOC_max = 0.0;
  c.SOCminReturnDiff = 0.0;
  c.SOCmaxReturnDiff = 0.0;
  c.SOC_max_combin = 0.0;
  c.SOC_min_combin = 0.0;
  c.SOC_max_netdead = 0.0;
  c.SOC_min_netdead = 0.0;
  c.choose_func = 0;
  // Has to be cleared between tests: it is a plain pointer, and the window test aims it at a
  // period that lives on its own stack.
  c.current_tou_info = nullptr;
  c.EnBatteryNet = 0;
  c.SOCNetLimit = 0;
  c.SocAlarmThreshold = 0.0;
  // The average SOC sits in the data record, not in the control record, so it needs its own reset
  // here.
  microgrid_data.SOC_average = 0.0;
}

// A cabinet for the derating, with the DC trace buffer enabled under a
// temporary root and the logs captured.
class Derating : public ::testing::Test {
 protected:
  // root_ and cap_ are members and so already exist when this body runs: the directory can be
  // created under the temporary root, and the log lines that follow are captured. The trace buffer
  // is created after UD_log_init, and the enable update comes last so that it covers the new
  // buffer.
  Derating() {
    reset_window();
    std::filesystem::create_directories(root_.path("/tmp"));
    vb::business_log_reset_for_test();
    UD_log_init();
    micro_log = UD_log_creat("dc_micro.log", [](UD_log *) { return 1; });
    UD_log_update_en();
  }
  // The body runs before the members are destroyed, so the trace log is taken down while its
  // temporary root still exists. The global micro_log is cleared first, so that it does not
  // outlive the buffer it points to.
  ~Derating() override {
    micro_log = nullptr;
    vb::trace_log_reset_for_test();
    reset_window();
  }
  // Trace lines are buffered, so they are flushed to the file before it is read back.
  std::string trace() {
    fwrite_flush_UD_log(micro_log);
    return vb::test::slurp(root_.path("/tmp/dc_micro.log"));
  }
  // Sets the cabinet's inputs, both enable flags to `enabled`, and derates.
  void derate(double soc, double d_actual, double c_actual, int enabled = 1) {
    cab_->cab_data.SOC_average = soc;
    cab_->cab_ctrl.pcs_discharge_max_actual = d_actual;
    cab_->cab_ctrl.pcs_charge_max_actual = c_actual;
    // The derating only ever clears these flags, so they are set anew before each call; otherwise
    // a flag cleared by one row would still read 0 in the next.
    cab_->cab_ctrl.bms_discharge_enabled = enabled;
    cab_->cab_ctrl.bms_charge_enabled = enabled;
    EXPECT_EQ(BMS_protect_to_ctrl_PCS(cab_.get()), 0);
  }
  double dis() const { return cab_->cab_ctrl.pcs_discharge_max_set; }
  double chg() const { return cab_->cab_ctrl.pcs_charge_max_set; }

  vb::test::TempRoot root_;
  vb::LogCapture cap_;
  // One cabinet serves a whole test, so the full-battery latch soc_max_reached carries over from
  // one derate call to the next unless a test resets it.
  std::unique_ptr<cabinet_inside_t> cab_ = std::make_unique<cabinet_inside_t>();
};

// Rows are filled by position, with the minimum before the maximum; WindowCase further down has
// the maximum first. Discharge limits are positive and charge limits negative.
struct DerateCase {
  const char *what;
  int en_DOD;
  double soc_min, soc_max, min_diff, max_diff;
  double soc, d_actual, c_actual;
  double want_dis, want_chg;
};

// Discharge ramps linearly over the band above the minimum: with minimum 10, difference 5 and SOC
// 12 the limit is (12 - 10) / 5 * 100 = 40. A minimum of -5 counts as 0, so SOC 0.5 gives 0.5 / 5
// * 100 = 10. Charge has no ramp, it is either full or 0. An unknown SOC, window edge or return
// difference stops both directions even at SOC 50, while an unknown actual limit zeroes only its
// own side.
TEST_F(Derating, LimitsAtAndAroundTheWindowEdges) {
  const DerateCase cases[] = {
      // what                                   DOD  min   max  mind maxd   S      D     C     dis   chg
      {"windows off: no derating below min", 0, 10, 90, 5, 5, 3, 100, -80, 100, -80},
      {"windows off: no derating above max", 0, 10, 90, 5, 5, 99, 100, -80, 100, -80},
      {"ramp over the band above the minimum", 1, 10, 90, 5, 0, 12, 100, -80, 40, -80},
      {"at the minimum discharge stops", 1, 10, 90, 5, 0, 10, 100, -80, 0, -80},
      {"below the minimum discharge stops", 1, 10, 90, 5, 0, 4, 100, -80, 0, -80},
      {"top of the ramp is the full limit", 1, 10, 90, 5, 0, 15, 100, -80, 100, -80},
      {"above the ramp the full limit", 1, 10, 90, 5, 0, 15.5, 100, -80, 100, -80},
      {"no band without a return difference", 1, 10, 90, 0, 0, 10.1, 100, -80, 100, -80},
      {"charge goes on below the maximum", 1, 10, 90, 0, 5, 89.9, 100, -80, 100, -80},
      {"charge stops at the maximum, also with a return difference", 1, 10, 90, 0, 5, 90, 100, -80, 100, 0},
      {"charge stays stopped between max and max + diff", 1, 10, 90, 0, 5, 94.9, 100, -80, 100, 0},
      {"charge stops above max + diff", 1, 10, 90, 0, 5, 97, 100, -80, 100, 0},
      {"without a diff charge stops at max", 1, 10, 90, 0, 0, 90, 100, -80, 100, 0},
      {"without a diff charge on below max", 1, 10, 90, 0, 0, 89.9, 100, -80, 100, -80},
      {"max + diff is at most 100", 1, 10, 98, 0, 5, 100, 100, -80, 100, 0},
      {"max above 100 reads as 100", 1, 10, 120, 0, 0, 99.9, 100, -80, 100, -80},
      {"max above 100 stops at 100", 1, 10, 120, 0, 0, 100, 100, -80, 100, 0},
      {"a negative return difference counts as 0", 1, 10, 120, 0, -10, 99.9, 100, -80, 100, -80},
      {"negative min reads as 0", 1, -5, 90, 5, 0, 0.5, 100, -80, 10, -80},
      {"negative min: stop at 0", 1, -5, 90, 5, 0, 0, 100, -80, 0, -80},
      {"actual limits of the wrong sign", 1, 10, 90, 0, 0, 50, -100, 80, 100, -80},
      {"unknown SOC stops both ways", 1, 10, 90, 5, 5, kNaN, 100, -80, 0, 0},
      {"unknown minimum stops both ways", 1, kNaN, 90, 5, 5, 50, 100, -80, 0, 0},
      {"unknown maximum stops both ways", 1, 10, kNaN, 5, 5, 50, 100, -80, 0, 0},
      {"unknown return difference stops", 1, 10, 90, kNaN, 5, 50, 100, -80, 0, 0},
      {"unknown discharge limit is 0", 1, 10, 90, 5, 5, 50, kNaN, -80, 0, -80},
      {"unknown charge limit is 0", 0, 10, 90, 5, 5, 50, 100, kNaN, 100, 0},
  };
  for (const DerateCase &k : cases) {
    SCOPED_TRACE(k.what);
    cab_->cab_ctrl.soc_max_reached = 0;  // each row a cabinet that has not been full yet
    microgrid_ctrl.en_DOD = k.en_DOD;
    microgrid_ctrl.SOC_min = k.soc_min;
    microgrid_ctrl.SOC_max = k.soc_max;
    microgrid_ctrl.SOCminReturnDiff = k.min_diff;
    microgrid_ctrl.SOCmaxReturnDiff = k.max_diff;
    derate(k.soc, k.d_actual, k.c_actual);
    EXPECT_DOUBLE_EQ(dis(), k.want_dis);
    EXPECT_DOUBLE_EQ(chg(), k.want_chg);
    // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so a stopped charge limit that came out as
    // negative zero needs this separate sign check.
    EXPECT_FALSE(std::signbit(chg()) && chg() == 0.0) << "negative zero";
    // A limit under 1 kW clears its flag; one at least 1 kW leaves it.
    EXPECT_EQ(cab_->cab_ctrl.bms_discharge_enabled.load(), k.want_dis < 1 ? 0 : 1);
    EXPECT_EQ(cab_->cab_ctrl.bms_charge_enabled.load(), k.want_chg > -1 ? 0 : 1);
  }
}

// The charge stop at the window's maximum and its release, cycle by cycle
// on one cabinet: the return difference delays the restart below the
// maximum, it never lets the battery charge past it.
TEST_F(Derating, ChargeStopsAtTheMaximumAndRestartsBelowTheReturnBand) {
  struct Row {
    const char *what;
    double max_diff, soc;
    double want_chg;
  };
  // The order of the rows matters, as soc_max_reached is not reset between them. With maximum 90
  // and difference 5 the restart needs an SOC strictly below 85. So 87 on the way down gives 0,
  // but 89.9 after the release at 84.9 gives the full -80: inside the band the result depends on
  // the row before.
  const Row rows[] = {
      {"below the maximum: charging", 5, 88, -80},
      {"at the maximum: stopped (the old code charged on to 95)", 5, 90, 0},
      {"falling inside the band: still stopped", 5, 87, 0},
      {"at max - diff: still stopped", 5, 85, 0},
      {"below max - diff: charging again", 5, 84.9, -80},
      {"back inside the band from below: charging", 5, 89.9, -80},
      {"at the maximum again: stopped", 5, 90, 0},
      {"no return difference: released just below the maximum", 0, 89.9, -80},
      {"no return difference: stopped at the maximum", 0, 90, 0},
      {"windows off release the stop", -1, 95, -80},
  };
  microgrid_ctrl.SOC_min = 10;
  microgrid_ctrl.SOC_max = 90;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // A negative max_diff is only this table's mark for windows off; the std::max below keeps it
    // out of the control record.
    microgrid_ctrl.en_DOD = r.max_diff < 0 ? 0 : 1;
    microgrid_ctrl.SOCmaxReturnDiff = std::max(r.max_diff, 0.0);
    // The minimum's return difference is still 0 from the reset, so there is no discharge ramp and
    // discharge stays at 100 in every row.
    derate(r.soc, 100, -80);
    EXPECT_DOUBLE_EQ(chg(), r.want_chg);
    EXPECT_DOUBLE_EQ(dis(), 100) << "the discharge side is untouched";
    EXPECT_EQ(cab_->cab_ctrl.bms_charge_enabled.load(), r.want_chg == 0 ? 0 : 1);
  }
}

// The fixture's reset leaves en_DOD at 0, so the limits pass through unchanged and only the flags
// react. The threshold is exclusive: 0.5 kW clears a flag, exactly 1 kW keeps it.
TEST_F(Derating, SmallLimitsClearTheFlagsAlsoWithWindowsOff) {
  derate(50, 0.5, -0.5);
  EXPECT_DOUBLE_EQ(dis(), 0.5);
  EXPECT_DOUBLE_EQ(chg(), -0.5);
  EXPECT_EQ(cab_->cab_ctrl.bms_discharge_enabled.load(), 0);
  EXPECT_EQ(cab_->cab_ctrl.bms_charge_enabled.load(), 0);
  derate(50, 1, -1);
  EXPECT_EQ(cab_->cab_ctrl.bms_discharge_enabled.load(), 1);
  EXPECT_EQ(cab_->cab_ctrl.bms_charge_enabled.load(), 1);
}

// Over every SOC and a spread of windows: the limits keep their signs, are
// never wider than the actual ones, and a cleared flag is never set.
TEST_F(Derating, NeverWidensTurnsOrEnables) {
  microgrid_ctrl.en_DOD = 1;
  // The spread includes windows turned inside out, such as minimum 60 with maximum 40, and edges
  // outside 0..100. The step of 0.25 is exact in binary, so the loop hits whole-number edges
  // precisely and ends on 105 itself. The full-battery latch runs on from one window into the
  // next, which is fine because these bounds hold whether or not it is set.
  for (double mind : {0.0, 3.0, 20.0})
    for (double maxd : {0.0, 5.0, 30.0})
      for (double lo : {-10.0, 0.0, 15.0, 60.0})
        for (double hi : {40.0, 90.0, 100.0, 130.0})
          for (double s = -5; s <= 105; s += 0.25) {
            microgrid_ctrl.SOC_min = lo;
            microgrid_ctrl.SOC_max = hi;
            microgrid_ctrl.SOCminReturnDiff = mind;
            microgrid_ctrl.SOCmaxReturnDiff = maxd;
            // Both flags go in as 0, so any 1 afterwards means that the derating set one.
            derate(s, 120, -90, 0);
            // Written as comparisons that must be true, so a NaN limit fails too. ASSERT ends the
            // sweep at the first bad point instead of reporting thousands.
            ASSERT_TRUE(dis() >= 0 && dis() <= 120) << s << " " << lo << " " << mind << " -> " << dis();
            ASSERT_TRUE(chg() <= 0 && chg() >= -90) << s << " " << hi << " " << maxd << " -> " << chg();
            ASSERT_EQ(cab_->cab_ctrl.bms_discharge_enabled.load(), 0);
            ASSERT_EQ(cab_->cab_ctrl.bms_charge_enabled.load(), 0);
          }
}

TEST_F(Derating, TracesAndLogsTheLimits) {
  microgrid_ctrl.en_DOD = 1;
  microgrid_ctrl.SOC_min = 10;
  microgrid_ctrl.SOC_max = 90;
  microgrid_ctrl.SOCminReturnDiff = 5;
  // SOC 12 lies in the band from 10 to 15, so discharge is derated to 40 while charge keeps -80.
  // Different values on the two sides would expose swapped numbers in the text.
  derate(12, 100, -80);
  EXPECT_NE(trace().find("\n<最大放电限制:40.000000>\n<最大充电限制:-80.000000>"), std::string::npos);
  // The business log puts both limits on one line, separated by a space, where the trace uses line
  // breaks. One derating must give exactly one such line.
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_BUSINESS,
                       "id[" + std::to_string(DC_ID_0008) + "]:[直流耦合]: <最大放电限制:40.000000> <最大充电限制:-80.000000>"),
            1);
}

// ---- homing ---------------------------------------------------------------------------

class Homing : public ::testing::Test {
 protected:
  Homing() { reset_window(); }
  ~Homing() override { reset_window(); }
};

// State 0 is off, 1 raises the SOC with the charge limit cmax (negative power), 2 lowers it with
// the discharge limit dmax. The target is soc_max, and diff is the half width of the band around
// it.
struct HomingCase {
  const char *what;
  int en_DOD;
  double soc_max, diff;
  int state;
  double soc, dmax, cmax;
  double want_power;
  int want_state;
};

// With target 50 and a diff of 5, homing starts at 45 or below and at 55 or above, both edges
// included. With en_DOD set the edges are clamped to 0..100: target 98 gives 103, clamped to 100,
// so SOC 100 starts lowering, while unclamped it is still inside the band. With target 100 the
// clamped edge is the target itself, so lowering ends in the same call with power 0. A limit of
// the wrong sign or an unknown value gives power 0 without leaving the state.
TEST_F(Homing, Cases) {
  const HomingCase cases[] = {
      // what                                DOD max diff st   soc   dmax cmax  power st
      {"no diff reads 5: enter raising", 0, 50, 0, 0, 45, 40, -30, -30, 1},
      {"just inside the band: off", 0, 50, 0, 0, 45.1, 40, -30, 0, 0},
      {"inside the band above: off", 0, 50, 0, 0, 52, 40, -30, 0, 0},
      {"enter lowering", 0, 50, 0, 0, 55, 40, -30, 40, 2},
      {"raising goes on below target", 0, 50, 0, 1, 49.9, 40, -30, -30, 1},
      {"raising ends at target", 0, 50, 0, 1, 50, 40, -30, 0, 0},
      {"raising ends above target", 0, 50, 0, 1, 53, 40, -30, 0, 0},
      {"lowering goes on above target", 0, 50, 0, 2, 50.1, 40, -30, 40, 2},
      {"lowering ends at target", 0, 50, 0, 2, 50, 40, -30, 0, 0},
      {"lowering ends below target", 0, 50, 0, 2, 47, 40, -30, 0, 0},
      {"configured diff: enter at 47", 0, 50, 3, 0, 47, 40, -30, -30, 1},
      {"configured diff: off at 47.1", 0, 50, 3, 0, 47.1, 40, -30, 0, 0},
      {"negative diff reads 5", 0, 50, -2, 0, 47, 40, -30, 0, 0},
      {"discharge limit of the wrong sign", 0, 50, 0, 2, 60, -10, -30, 0, 2},
      {"charge limit of the wrong sign", 0, 50, 0, 1, 40, 40, 10, 0, 1},
      {"band clamped at 100 ends at once", 1, 100, 5, 0, 100, 40, -30, 0, 0},
      {"clamped band edge enters lowering", 1, 98, 5, 0, 100, 40, -30, 40, 2},
      {"unclamped: 100 is inside the band", 0, 98, 5, 0, 100, 40, -30, 0, 0},
      {"clamped at 0 enters raising", 1, 2, 5, 0, 0, 40, -30, -30, 1},
      {"a state of no meaning is off", 0, 50, 0, 7, 52, 40, -30, 0, 0},
      {"unknown SOC: 0, state kept", 0, 50, 0, 1, kNaN, 40, -30, 0, 1},
      {"unknown SOC off: stays off", 0, 50, 0, 0, kNaN, 40, -30, 0, 0},
      {"unknown target: 0, state kept", 0, kNaN, 0, 2, 60, 40, -30, 0, 2},
      {"unknown charge limit gives 0", 0, 50, 0, 1, 40, 40, kNaN, 0, 1},
      {"unknown discharge limit gives 0", 0, 50, 0, 2, 60, kNaN, -30, 0, 2},
      {"unknown diff reads 5", 0, 50, kNaN, 0, 45, 40, -30, -30, 1},
  };
  for (const HomingCase &k : cases) {
    SCOPED_TRACE(k.what);
    microgrid_ctrl.en_DOD = k.en_DOD;
    // A fresh state for each row, since the call both reads it and writes the next state back.
    vb::atomic_field<int> state{k.state};
    const double p = homingAlgorithmSOC(k.soc, 0, k.soc_max, k.diff, k.dmax, k.cmax, &state);
    EXPECT_DOUBLE_EQ(p, k.want_power);
    EXPECT_EQ(state.load(), k.want_state);
  }
}

// The hysteresis over cycles: a homing starts only outside the band around
// the target and then runs to the target itself.
TEST_F(Homing, Trajectory) {
  struct Step {
    double soc, want_power;
    int want_state;
  };
  // The same region gives different power depending on the state: 48 after reaching the target
  // stays off, while 47 after starting at 45 still charges at -30.
  const Step steps[] = {
      {60, 40, 2},  {55, 40, 2}, {51, 40, 2},  {50, 0, 0}, {48, 0, 0},  {46, 0, 0},  {45, -30, 1},
      {47, -30, 1}, {49.9, -30, 1}, {50, 0, 0}, {53, 0, 0}, {54.9, 0, 0}, {55, 40, 2},
  };
  // Declared outside the loop on purpose: each step continues from the state the previous one
  // left.
  vb::atomic_field<int> state{0};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.soc);
    EXPECT_DOUBLE_EQ(homingAlgorithmSOC(s.soc, 0, 50, 5, 40, -30, &state), s.want_power);
    EXPECT_EQ(state.load(), s.want_state);
  }
}

// ---- windows and warning --------------------------------------------------------------

// The "EMS" device with the window tags; the plan and the cabinet settings
// restored afterwards.
class Windows : public ::testing::Test {
 protected:
  // The settings are copied in the initialiser list, before the body overwrites the segment count
  // and the first segment.
  Windows() : saved_cfg_(g_usercfg_variant), saved_segments_(get_pcs_ctrl_var()->tou_max_num) {
    reset_window();
    tzset();
    // Noon lies well inside the plan segment set below, so the plan is in force for every row.
    site_.clock.clock->set_epoch_ms(vb::test::utc_ms(2027, 3, 10, 12, 0, 0));
    site_.set_ems("SOCmaxNet", 95);
    site_.set_ems("SOCminNet", 10);
    site_.set_ems("SOCmaxNetDead", 90);
    site_.set_ems("SOCminNetDead", 5);
    site_.set_ems("SOCmax", 100, TYPE_TAG_FLOAT);
    site_.set_ems("SOCmin", 0, TYPE_TAG_FLOAT);
    // One plan segment over the whole day.
    get_pcs_ctrl_var()->tou_max_num = 1;
    tou_seg_t &seg = g_usercfg_variant.tou[0];
    seg.StHour = 0;
    seg.StMin = 0;
    seg.EnHour = 23;
    seg.EnMin = 59;
    // Upper and lower both 0 make a segment that narrows nothing, because a plan window counts
    // only when its lower edge is below its upper one.
    seg.SocUp = 0;
    seg.SocLower = 0;
  }
  ~Windows() override {
    get_pcs_ctrl_var()->tou_max_num = saved_segments_;
    g_usercfg_variant = saved_cfg_;
    reset_window();
  }

  vb::test::CabinetSite site_;
  usercfg_variant_t saved_cfg_;
  int saved_segments_;
};

// Filled by position, with upper or maximum before lower or minimum throughout.
struct WindowCase {
  const char *what;
  int en_DOD, strategy;
  bool tou;  // a time-of-use period in force
  int tou_strategy, tou_upper, tou_lower, tou_battery_net;
  int tag_battery_net, net_limit;
  int plan_up, plan_lower;
  double want_max, want_min, want_max_dead, want_min_dead;
  int want_battery_net;
};

// Narrowing takes the smaller maximum and the larger minimum: tags 95 and 10 with a period of 80
// and 20 give 80 and 20, but with 99 and 5 stay 95 and 10. With surplus strategy 2 and battery net
// on, SOCNetLimit raises the minimum in the same way: 30 gives 30, 4 leaves 10. The net-dead
// window stays at its tags, 90 and 5, whatever narrows the other one. With the windows off both
// become 0..100, yet the period still sets its net flag.
TEST_F(Windows, FromTagsStrategyAndPeriod) {
  // Neither 0 nor 1, so a flag left alone can be told from one written with either value.
  constexpr int U = 7;  // EnBatteryNet before the call: kept unless the strategy sets it
  const WindowCase cases[] = {
      // what                            DOD st tou ts up lo bn  tbn lim pup plo   max min mxd mnd bn
      {"windows off: 0..100", 0, 5, true, 1, 80, 20, 1, 0, 0, 0, 0, 100, 0, 100, 0, 1},
      {"pv storage: the tags", 1, 3, false, 0, 0, 0, 0, 1, 30, 0, 0, 95, 10, 90, 5, U},
      {"tou period narrows", 1, 5, true, 0, 80, 20, 0, 0, 0, 0, 0, 80, 20, 90, 5, U},
      {"tou period never widens", 1, 5, true, 0, 99, 5, 0, 0, 0, 0, 0, 95, 10, 90, 5, U},
      {"tou surplus period: its net flag", 1, 5, true, 1, 99, 5, 1, 0, 0, 0, 0, 95, 10, 90, 5, 1},
      {"tou surplus period: net flag 0", 1, 5, true, 1, 99, 5, 0, 1, 0, 0, 0, 95, 10, 90, 5, 0},
      {"tou without a period: the tags", 1, 5, false, 0, 0, 0, 0, 1, 0, 0, 0, 95, 10, 90, 5, U},
      {"surplus with battery net: limit", 1, 2, false, 0, 0, 0, 0, 1, 30, 0, 0, 95, 30, 90, 5, 1},
      {"surplus: limit below the tag", 1, 2, false, 0, 0, 0, 0, 1, 4, 0, 0, 95, 10, 90, 5, 1},
      {"surplus without battery net", 1, 2, false, 0, 0, 0, 0, 0, 30, 0, 0, 95, 10, 90, 5, 0},
      {"plan segment narrows", 1, 0, false, 0, 0, 0, 0, 0, 0, 80, 20, 80, 20, 90, 5, U},
      {"plan segment lower not below upper", 1, 0, false, 0, 0, 0, 0, 0, 0, 20, 30, 95, 10, 90, 5, U},
      {"plan segment lower equal upper", 1, 0, false, 0, 0, 0, 0, 0, 0, 50, 50, 95, 10, 90, 5, U},
  };
  for (const WindowCase &k : cases) {
    SCOPED_TRACE(k.what);
    TOU_local_info_t period{};
    period.strategy = k.tou_strategy;
    period.SOCUpperLimit = k.tou_upper;
    period.SOCLowerLimit = k.tou_lower;
    period.EnBatteryNet = k.tou_battery_net;
    microgrid_ctrl.en_DOD = k.en_DOD;
    microgrid_ctrl.choose_func = k.strategy;
    microgrid_ctrl.current_tou_info = k.tou ? &period : nullptr;
    microgrid_ctrl.EnBatteryNet = U;
    // Nonzero beforehand, so that clearing them with the windows off can be seen.
    microgrid_ctrl.SOCmaxReturnDiff = 3;
    microgrid_ctrl.SOCminReturnDiff = 3;
    site_.set_ems("EnBatteryNet", k.tag_battery_net);
    site_.set_ems("SOCNetLimit", k.net_limit);
    g_usercfg_variant.tou[0].SocUp = k.plan_up;
    g_usercfg_variant.tou[0].SocLower = k.plan_lower;

    Microgrid_soc_decision();

    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOC_max_combin.load(), k.want_max);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOC_min_combin.load(), k.want_min);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOC_max_netdead.load(), k.want_max_dead);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOC_min_netdead.load(), k.want_min_dead);
    EXPECT_EQ(microgrid_ctrl.EnBatteryNet.load(), k.want_battery_net);
    // The limit is taken over from its tag in every row, also where it does not affect the
    // minimum.
    EXPECT_EQ(microgrid_ctrl.SOCNetLimit.load(), k.net_limit);
    // Return differences are cleared only with the windows off.
    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOCmaxReturnDiff.load(), k.en_DOD == 1 ? 3 : 0);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.SOCminReturnDiff.load(), k.en_DOD == 1 ? 3 : 0);
    // period goes out of scope at the end of this iteration, so the global pointer must not keep
    // its address.
    microgrid_ctrl.current_tou_info = nullptr;
  }
}

TEST_F(Windows, LowSocWarning) {
  struct Case {
    double soc, threshold;
    int want;
  };
  // The warning needs an SOC strictly below the threshold: 19.9 against 20 warns, 20 does not, and
  // a threshold of 0 gives no warning at SOC 0. With either value unknown the tag is written as 0.
  const Case cases[] = {{19.9, 20, 1}, {20, 20, 0}, {35, 20, 0}, {0, 0, 0}, {kNaN, 20, 0}, {5, kNaN, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.soc);
    // Starts the tag at the opposite of the expected value, so a call that writes nothing fails
    // the row, also where 0 is wanted.
    site_.set_ems("SocAlarmCtrl", 1 - k.want);
    microgrid_data.SOC_average = k.soc;
    microgrid_ctrl.SocAlarmThreshold = k.threshold;
    SocrearlyWarning();
    // The tag is read back only once the site has settled; an ASSERT, because a value read earlier
    // would say nothing about the warning.
    ASSERT_TRUE(site_.settled());
    EXPECT_EQ(site_.ems_value("SocAlarmCtrl"), k.want);
  }
}

}  // namespace
