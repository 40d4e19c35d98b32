// A group master's power sharing as cycle tables on the cabinet fixture:
// three members (LC1, LC2, LC3) as member devices on the fixture's channel,
// a request made through set_lc_power on a master (ctrl_mode 1), the
// members' set-points read back after the pass. Rows follow the Part's
// edge cases, with the mends: a member BMS limit that reads negative
// counts as 0, and a standing off command holds every member at 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_seams.h"
#include "group/member_entry.h"
#include "group/power_sharing.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/cycle_table.h"

using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::PeDevice;

namespace {

// Every member tag that the tables below report or read back is declared here: state, prohibit and
// coefficient tags as int, SOC and powers as float. A row that uses a further tag needs it added
// first.
PeDevice member_device(const std::string &no) {
  PeDevice d{no, "", {}, "", "LC"};
  for (const char *t : {"SysStatus", "ProhibiteCha", "ProhibiteDisc", "Installedcab_coeff"}) d.tags[t] = "int";
  for (const char *t : {"SOC", "MaxChargePower", "MaxDischaPower", "SetPower", "SetRePower", "SetPhaseAPower",
                        "SetPhaseBPower", "SetPhaseCPower"})
    d.tags[t] = "float";
  return d;
}

// The number is passed twice, as number and as name, so a log text reads the same whichever of the
// two it prints.
lc_it member(const char *no) { return vb::test::group::member_entry(no, no, eLC_TYPE_LC, "10.0.0.1"); }

// The order is active, reactive, phase A, B, C. The sign gives the direction: request(-100) is a
// charge, request(100) a discharge.
lc_power_info_t request(double p, double q = 0, double a = 0, double b = 0, double c = 0) { return {p, q, a, b, c}; }

// The master: three members, the sharing installed as the actuation's seam,
// the settings each test changes put back.
class PowerSharing : public ::testing::Test {
 protected:
  // The initialisers copy the global settings before the body overwrites them, and the destructor
  // puts these copies back. A test that changes a further global must add it to both places.
  PowerSharing()
      : site_({member_device("LC1"), member_device("LC2"), member_device("LC3")}),
        members_({member("LC1"), member("LC2"), member("LC3")}),
        saved_seam_(vb::ems::ems_seams().update_lc_info),
        saved_mode_(get_cabinet_info()->ctrl_mode),
        saved_slave_(get_cabinet_info()->is_slave.load()),
        saved_control_(g_usercfg_variant.ControlMode.load()),
        saved_strategy_(g_usercfg_variant.StratagyType.load()),
        saved_bms_limit_(g_usercfg_variant.en_bms_power_limit.load()),
        saved_phases_(g_usercfg_variant.EnableSinglePhaseReverse.load()) {
    // The sharing keeps state from pass to pass, such as a member's DOD mark, so it is cleared
    // before and after each test.
    vb::group::power_sharing_reset_for_test();
    vb::ems::ems_seams().update_lc_info = update_lc_info;
    get_cabinet_info()->ctrl_mode = 1;
    g_usercfg_variant.ControlMode = 0;
    g_usercfg_variant.en_bms_power_limit = 0;
    g_usercfg_variant.EnableSinglePhaseReverse = 0;
    // The limits of 1000 lie far above the requests in the tables, so nothing is clamped unless a
    // row lowers a limit itself.
    site_.set_ems("chargeMaxPower", 1000, TYPE_TAG_FLOAT);
    site_.set_ems("dischargeMaxPower", 1000, TYPE_TAG_FLOAT);
    for (const char *no : {"LC1", "LC2", "LC3"}) {
      // Equal coefficients give equal shares: a request of 60 becomes 20 for each of the three
      // members.
      site_.report(no, "Installedcab_coeff", 100);
      site_.report(no, "MaxChargePower", 1000);
      site_.report(no, "MaxDischaPower", 1000);
      site_.report(no, "SOC", 50);
    }
  }
  ~PowerSharing() override {
    // The hold is global and outlives the fixture. Releasing it here also covers a test that ends
    // while the off command still stands.
    set_pcs_stop_hold(false);
    vb::ems::ems_seams().update_lc_info = saved_seam_;
    get_cabinet_info()->ctrl_mode = saved_mode_;
    get_cabinet_info()->is_slave = saved_slave_;
    g_usercfg_variant.ControlMode = saved_control_;
    g_usercfg_variant.StratagyType = saved_strategy_;
    g_usercfg_variant.en_bms_power_limit = saved_bms_limit_;
    g_usercfg_variant.EnableSinglePhaseReverse = saved_phases_;
    vb::group::power_sharing_reset_for_test();
  }

  // One step: the request to the actuation, which shares it.
  static std::function<void()> share(lc_power_info_t r) {
    // The request is captured by value, and the lambda is mutable because set_lc_power takes a
    // non-const pointer: what it changes is this step's own copy.
    return [r]() mutable { set_lc_power(&r); };
  }
  // Every member's "SetPower" at sentinel, so that a member without a
  // write shows it.
  static std::function<void(CabinetSite &)> untouched(std::function<void(CabinetSite &)> more = {}) {
    return [more](CabinetSite &s) {
      // 999 is no expected share in the tables, so a "SetPower" that still reads 999 means no
      // write, while 0 means a write of 0. The row's own changes come after the sentinels.
      for (const char *no : {"LC1", "LC2", "LC3"}) s.report(no, "SetPower", 999);
      // Calling an empty std::function throws, so a row without changes of its own must be skipped
      // here.
      if (more) more(s);
    };
  }

  // Members are built in this order and destroyed in reverse after the destructor's body, so the
  // site and the member list still exist while that body puts the settings back.
  CabinetSite site_;
  vb::ScopedLcList members_;

 private:
  int (*saved_seam_)(void);
  int saved_mode_, saved_slave_, saved_control_, saved_strategy_, saved_bms_limit_, saved_phases_;
};

}  // namespace

TEST_F(PowerSharing, TheEmsLimitsClampTheRequestAndScaleItsPhases) {
  // The limits are cut to whole numbers before use: 100.7 allows 100 and 50.9 allows 50.
  site_.set_ems("chargeMaxPower", 100.7, TYPE_TAG_FLOAT);
  site_.set_ems("dischargeMaxPower", 50.9, TYPE_TAG_FLOAT);
  lc_power_info_t charge = request(-120.4);
  EXPECT_DOUBLE_EQ(ems_limit_power_info(&charge).active_power, -100);
  EXPECT_DOUBLE_EQ(charge.active_power, -100) << "changed in place too";
  // 80 is cut to 50, a factor of 0.625, and each phase follows it: A goes from 20 to 12.5 and C
  // from 40 to 25, so the phases still add up to the active power.
  lc_power_info_t discharge = request(80, 7, 20, 20, 40);
  const lc_power_info_t d = ems_limit_power_info(&discharge);
  EXPECT_DOUBLE_EQ(d.active_power, 50);
  EXPECT_DOUBLE_EQ(d.phase_a_power, 20 * 50.0 / 80);
  EXPECT_DOUBLE_EQ(d.phase_c_power, 40 * 50.0 / 80);
  EXPECT_DOUBLE_EQ(d.reactive_power, 7) << "the reactive power is not changed";
  // A negative limit stops the direction rather than turning it round.
  site_.set_ems("chargeMaxPower", -50, TYPE_TAG_FLOAT);
  lc_power_info_t reversed = request(-100);
  EXPECT_DOUBLE_EQ(ems_limit_power_info(&reversed).active_power, 0);
  // NaN compares false with every limit, so a plain comparison would let it through to the
  // members. It has to come out as 0, for the reactive power too.
  lc_power_info_t nan = request(std::nan(""), std::nan(""));
  const lc_power_info_t n = ems_limit_power_info(&nan);
  EXPECT_DOUBLE_EQ(n.active_power, 0);
  EXPECT_DOUBLE_EQ(n.reactive_power, 0);
}

TEST_F(PowerSharing, MembersShareByInstalledPowerAndTheirState) {
  // The rows run in order on one site and what a row sets stays set for the next; only "SetPower"
  // is put back to 999 each time. A row moved or removed changes the numbers of those after it.
  vb::test::run_cycles(site_, {
      {"coefficients 100 and 300 share 100 kW as 25 and 75; an offline third gets no write", 1000,
       untouched([](CabinetSite &s) {
         // The offline LC3 is left out of the sum as well: 100 / (100 + 300) gives LC1 25 of the
         // 100 kW and 10 of the 40 reactive.
         s.report("LC2", "Installedcab_coeff", 300);
         s.online("LC3", false);
       }),
       share(request(100, 40)),
       {{"LC1.SetPower", 25}, {"LC2.SetPower", 75}, {"LC1.SetRePower", 10}, {"LC2.SetRePower", 30},
        {"LC3.SetPower", 999}, {"EMS.ExpectPower", 100}}},
      {"one in protection gets 0", 1000,
       untouched([](CabinetSite &s) {
         // Protection differs from being offline: LC3 gets a written 0, yet its coefficient stays
         // out of the sum, so the others keep 25 and 75. In the charge that follows it counts
         // again: 100 / 500 of -100 is -20.
         s.online("LC3", true);
         s.report("LC3", "ProhibiteDisc", 1);
       }),
       share(request(100)),
       {{"LC1.SetPower", 25}, {"LC2.SetPower", 75}, {"LC3.SetPower", 0}}},
      {"protection for discharge only: a charge reaches it", 1000, untouched(), share(request(-100)),
       {{"LC1.SetPower", -20}, {"LC2.SetPower", -60}, {"LC3.SetPower", -20}}},
      {"a zero request is checked as a charge", 1000,
       untouched([](CabinetSite &s) {
         // All set-points are 0 here whichever direction is checked. Only the status tells: with
         // the charge prohibited and the discharge allowed, LC3 must come out as protected.
         s.report("LC3", "ProhibiteDisc", 0);
         s.report("LC3", "ProhibiteCha", 1);
       }),
       share(request(0)), {{"LC1.SetPower", 0}, {"LC2.SetPower", 0}, {"LC3.SetPower", 0}},
       [](CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(lc_info_copy().lc[2].status, LC_STATUS_PROTECT); }},
      {"a member in system error gets 0, a disabled one nothing", 1000,
       untouched([](CabinetSite &s) {
         // LC1 in error and LC2 disabled leave LC3 alone in the sum, so it takes the whole 60.
         s.report("LC3", "ProhibiteCha", 0);
         s.report("LC1", "SysStatus", 1);
         vb::lc_list_edit([](std::vector<lc_it> &l) { l[1].disabled = 1; });
       }),
       share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 999}, {"LC3.SetPower", 60}}},
      {"every usable member at coefficient 0: all 0", 1000,
       untouched([](CabinetSite &s) {
         // LC1 and LC2 are made usable again first, so that the zeros come from the coefficients
         // alone. Their sum is 0 and cannot serve as a divisor.
         s.report("LC1", "SysStatus", 0);
         vb::lc_list_edit([](std::vector<lc_it> &l) { l[1].disabled = 0; });
         for (const char *no : {"LC1", "LC2", "LC3"}) s.report(no, "Installedcab_coeff", 0);
       }),
       share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 0}, {"LC3.SetPower", 0}, {"EMS.ExpectPower", 0}}},
      {"a negative coefficient counts as 0", 1000,
       untouched([](CabinetSite &s) {
         // Taken as it stands, -5 would make the sum 195 and give LC1 a small charge during a
         // discharge. As 0 it leaves 60 * 100 / 200 = 30 for each of the others. The value stays,
         // so LC1 is still at 0 in the last row.
         s.report("LC1", "Installedcab_coeff", -5);
         s.report("LC2", "Installedcab_coeff", 100);
         s.report("LC3", "Installedcab_coeff", 100);
       }),
       share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 30}, {"LC3.SetPower", 30}}},
      {"the EMS system status faulted: every member with a write gets 0", 1000,
       untouched([](CabinetSite &s) { s.set_ems("SysStatus", 1); }), share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 0}, {"LC3.SetPower", 0}, {"EMS.ExpectPower", 0}}},
      {"a standing off command holds every member at 0", 1000,
       untouched([](CabinetSite &s) {
         // The fault of the row before is cleared first; otherwise it alone would explain the
         // zeros and the off command would go untested.
         s.set_ems("SysStatus", 0);
         set_pcs_stop_hold(true);
       }),
       share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 0}, {"LC3.SetPower", 0}}},
      {"released, the request is shared again", 1000, untouched([](CabinetSite &) { set_pcs_stop_hold(false); }),
       share(request(60)), {{"LC1.SetPower", 0}, {"LC2.SetPower", 30}, {"LC3.SetPower", 30}}},
  });
  // The negative coefficient stands for several passes, so the test asks for at least one line and
  // leaves open how often it repeats.
  EXPECT_GE(site_.business("[主从]LC1:装机功率系数异常,强制按0计算"), 1);
  EXPECT_GE(site_.business("[主从]LC3:状态->[2]离线"), 1);
}

TEST_F(PowerSharing, BmsLimitsClampEachShareWithoutTurningItRound) {
  // The constructor switches the BMS limits off. With them on, 90 is shared as 30 each, and a
  // share cut by its limit is not handed to the others: 10, 30, 30 makes 70 in all.
  g_usercfg_variant.en_bms_power_limit = 1;
  vb::test::run_cycles(site_, {
      {"a discharge share above the member's limit", 1000,
       untouched([](CabinetSite &s) { s.report("LC1", "MaxDischaPower", 10); }), share(request(90)),
       {{"LC1.SetPower", 10}, {"LC2.SetPower", 30}, {"LC3.SetPower", 30}}},
      {"a charge share below the member's limit", 1000,
       untouched([](CabinetSite &s) { s.report("LC2", "MaxChargePower", 5); }), share(request(-90)),
       {{"LC1.SetPower", -30}, {"LC2.SetPower", -5}, {"LC3.SetPower", -30}}},
      {"a negative charge limit counts as 0: no discharge comes of a charge", 1000,
       untouched([](CabinetSite &s) { s.report("LC2", "MaxChargePower", -50); }), share(request(-90)),
       {{"LC1.SetPower", -30}, {"LC2.SetPower", 0}, {"LC3.SetPower", -30}}},
      {"a negative discharge limit counts as 0", 1000,
       untouched([](CabinetSite &s) { s.report("LC3", "MaxDischaPower", -20); }), share(request(90)),
       {{"LC1.SetPower", 10}, {"LC2.SetPower", 30}, {"LC3.SetPower", 0}}},
  });
  // LC2's charge limit still reads -50 in the last row, and the line must nevertheless appear once
  // only. Negating -50 unchecked would give a bound of +50, which turns a charge into a discharge.
  EXPECT_EQ(site_.program("LC2.MaxChargePower reads -50.000000: a negative or non-numeric BMS limit counts as 0"), 1);
}

TEST_F(PowerSharing, PerPhaseSharesFollowTheRequestedPhasesOrTheMastersSplit) {
  // The first row's numbers: LC1's limit of 40 against the requested 60 is a factor of 2/3, and
  // its share is 0.5, so phases 10, 20, 30 become 3.33, 6.67, 10, in all 20. LC2 is not limited
  // and gets half of each phase, 15 on C.
  g_usercfg_variant.en_bms_power_limit = 1;
  g_usercfg_variant.EnableSinglePhaseReverse = 1;
  g_usercfg_variant.ControlMode = 1;
  g_usercfg_variant.StratagyType = 1;  // no DOD check
  vb::lc_list_edit([](std::vector<lc_it> &l) { l[2].disabled = 1; });  // two members: shares of 0.5
  vb::test::run_cycles(site_, {
      {"phases 10, 20, 30 with a member limit of 40: 20 kW as 3.33, 6.67, 10", 1000,
       untouched([](CabinetSite &s) { s.report("LC1", "MaxDischaPower", 40); }), share(request(60, 0, 10, 20, 30)),
       {{"LC1.SetPower", 20}, {"LC2.SetPower", 30}, {"LC1.SetPhaseAPower", 10.0 / 3}, {"LC1.SetPhaseBPower", 20.0 / 3},
        {"LC1.SetPhaseCPower", 10}, {"LC2.SetPhaseCPower", 15}}},
      {"per-phase mode without phases asked for: nothing", 1000, untouched(), share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 0}}},
      {"a slave whose master's phase set-points are all 0 splits its power in thirds", 1000,
       untouched([](CabinetSite &s) {
         // As a slave the split would follow the master's phase set-points. With all three at 0
         // they give no ratio, so LC1's 60 * 0.5 = 30 is split as 10, 10, 10.
         get_cabinet_info()->is_slave = 1;
         g_usercfg_variant.ControlMode = 0;  // manual: the share of the active power
         s.set_ems("SetPhaseAPower", 0, TYPE_TAG_FLOAT);
         s.set_ems("SetPhaseBPower", 0, TYPE_TAG_FLOAT);
         s.set_ems("SetPhaseCPower", 0, TYPE_TAG_FLOAT);
       }),
       share(request(60)),
       {{"LC1.SetPower", 30}, {"LC1.SetPhaseAPower", 10}, {"LC1.SetPhaseBPower", 10}, {"LC1.SetPhaseCPower", 10}}},
  });
}

TEST_F(PowerSharing, APlanSegmentChangeClearsTheMembersDodState) {
  g_usercfg_variant.ControlMode = 1;
  g_usercfg_variant.StratagyType = 0;  // the plan: its DOD limits hold
  // The band of 2 holds a DOD mark back from clearing at once: with the lower SOC at 10, a member
  // at 11 is inside by only 1 and still gets no discharge.
  site_.set_ems("EnProtectDOD", 1);
  site_.set_ems("SOCmaxErr", 2, TYPE_TAG_FLOAT);
  site_.set_ems("SOCminErr", 2, TYPE_TAG_FLOAT);
  key_info.socup = 90;
  key_info.soclower = 10;
  // Equal indexes mean that no segment change is pending on the first pass. The third row sets
  // index to 1, and LC1 takes part again although its SOC is still 11.
  key_info.index = 0;
  key_info.last_index = 0;
  vb::test::run_cycles(site_, {
      {"a member below the segment's lower SOC gets no discharge", 1000,
       untouched([](CabinetSite &s) { s.report("LC1", "SOC", 5); }), share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 30}, {"LC3.SetPower", 30}}},
      {"back inside by less than the band: still none", 1000,
       untouched([](CabinetSite &s) { s.report("LC1", "SOC", 11); }), share(request(60)),
       {{"LC1.SetPower", 0}, {"LC2.SetPower", 30}, {"LC3.SetPower", 30}}},
      {"the next segment starts afresh", 1000, untouched([](CabinetSite &) { key_info.index = 1; }),
       share(request(60)), {{"LC1.SetPower", 20}, {"LC2.SetPower", 20}, {"LC3.SetPower", 20}}},
      {"a charge reaches a member below the lower SOC", 1000,
       untouched([](CabinetSite &s) { s.report("LC1", "SOC", 5); }), share(request(-60)),
       {{"LC1.SetPower", -20}, {"LC2.SetPower", -20}, {"LC3.SetPower", -20}}},
  });
  // The change is noticed once: the fourth row runs with index still 1 and adds no second line.
  EXPECT_EQ(site_.program("策略时间段切换,强制清除策略DOD禁充、禁放标记..."), 1);
  EXPECT_GE(site_.business("[主从]LC1策略DOD禁放保护->触发"), 1);
}
