// The refresh of the site model: the parameter rules, the demand window,
// the SOC tag clamps, the SOC window in force, the load computed at most
// every 4 s, and reader walks that go on past a failing cabinet.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "microgrid/micro_site.h"
#include "microgrid/refresh.h"
#include "settings/process.h"
#include "support/cycle_table.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using microgrid::cabinet_inside_t;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;

// "EMS" tags the refresh reads that a test may set: 0 before each test
// (the "EMS" device lives as long as the test program).
const char *const kIntTags[] = {
    "K2",           "chargeMaxPower", "dischargeMaxPower", "DemandMargin",   "DemandStartHour", "DemandStartMin",
    "DemandEndHour", "DemandEndMin",  "SOCmaxErr",         "SOCminErr",      "EnProtectDOD",    "SOCmax",
    "SOCmin",       "SOCmaxNet",      "SOCminNet",         "SOCmaxNetDead",  "SOCminNetDead",   "PvMaxPower",
    "EnableSinglePhaseReverse", "OnOffStatus", "ConnectStatus"};
// These go through set_ems with TYPE_TAG_FLOAT, while kIntTags relies on its default type. A tag a
// new test sets belongs in the list of its type, or its value carries over into the next test.
const char *const kFloatTags[] = {"singleMaxVoltage", "singleMaxVoltageErr", "singleMinVoltage",
                                  "singleMinVoltageErr", "GridPower", "LoadPower"};

using vb::test::device_with;
using vb::test::kBmsFunctions;

// Model fields the refresh leaves behind that other tests read.
void reset_model() {
  // The model is one global object shared by the tests of the program, so a field left set here
  // would be seen by the next test. RefreshSite runs this both before it loads a site and when it
  // is destroyed.
  microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  c.EN_CELL_VOLT = 0;
  c.volmax = c.volmaxerr = c.volmin = c.volminerr = c.singleV_sleep = 0;
  c.choose_func = 0;
  c.ControlMode = 0;
  // Drops the pointer, so that a later test cannot follow it to an entry that an earlier one
  // selected.
  c.current_tou_info = nullptr;
  c.en_DOD = 0;
  c.EnPhaseCtrl = 0;
  c.dead_night = 0;
  c.pcs_exp_power_actual = 0.0;
  c.Single_Cell_Vol_Threshold_Alarm = 0;
  c.SOC_max = c.SOC_min = 0.0;
  c.plan_set_power = 0.0;
  microgrid::microgrid_data = {};
  // Without this the 4 s limit would span two tests: the first refresh of a new site could count
  // as too early and keep the old load instead of computing one.
  microgrid::refresh_forget_load_time();
}

// A site of the given devices and grouping file, its start parameters
// loaded, the EMS logic on.
class RefreshSite {
 public:
  // One cabinet: the fixture PCS "PCS" and BMS "BMS".
  RefreshSite()
      : RefreshSite({vb::test::pcs_device("PCS"), vb::test::bms_device()},
                    {group_of({group_dev("PCS", "PCS"), group_dev("BMS", "BMS")})}) {}
  // The order of the body matters: the tags are zeroed and the model reset first, then the
  // grouping file is written, the site loaded from it, and last the parameters flushed into the
  // model. Tests set their own tag and model values after construction, since anything set earlier
  // would be wiped here.
  RefreshSite(const std::vector<PeDevice> &devices, const std::vector<std::string> &groups,
              int mode = MODE_MICROGRID_DC)
      : site(devices, mode) {
    for (const char *t : kIntTags) site.cab.set_ems(t, 0);
    for (const char *t : kFloatTags) site.cab.set_ems(t, 0, TYPE_TAG_FLOAT);
    // The control variable outlives the fixture, so its flag is kept here and put back by the
    // destructor.
    saved_enable_ems_ = get_pcs_ctrl_var()->enable_ems;
    get_pcs_ctrl_var()->enable_ems = true;
    reset_model();
    site.write_groups(groups_file(groups));
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. A failed load therefore marks the test as failed, but its body still
    // runs.
    EXPECT_EQ(site.load(), 0);
    microgrid::microgrid_cfg_flush(get_pcs_ctrl_var());
  }
  // This body runs before the member "site" is destroyed, so the flag and the model are restored
  // while the site still exists.
  ~RefreshSite() {
    get_pcs_ctrl_var()->enable_ems = saved_enable_ems_;
    reset_model();
  }
  // A copy would restore the saved flag and reset the model a second time, possibly in the middle
  // of another test.
  RefreshSite(const RefreshSite &) = delete;
  RefreshSite &operator=(const RefreshSite &) = delete;

  // A result of 0 is required even when a device reader fails, as in the test with the failing
  // BMS.
  void refresh() { EXPECT_EQ(microgrid::Relevant_data_refresh(), 0); }
  CabinetSite &fixture() { return site.cab; }
  // The index follows the order of the groups passed to the constructor: 0 is the first group.
  cabinet_inside_t &cab(int i) { return site.cabinet(i); }

  MicroSite site;

 private:
  bool saved_enable_ems_ = false;
};

// Stores into "EMS.DemandEndHour" since the test program started.
std::atomic<int> g_end_hour_stores{0};
// Counts calls without looking at the value, so a store made by a test's own set_ems can count as
// well as one made by the refresh. Callers compare the count around the refresh alone.
void *count_store(void *, tag_t *) {
  ++g_end_hour_stores;
  return nullptr;
}
void watch_end_hour(CabinetSite &s) {
  // The static local makes the registration happen once per program, on the first call.
  // Registering for each site would add the callback again to a tag that lives on, and one store
  // could then count several times.
  static const bool registered = [&] {
    return register_data_flush_cb_by_tag(vb::tagdb::make_root(), s.ems_tag("DemandEndHour"), count_store,
                                         nullptr) == 0;
  }();
  ASSERT_TRUE(registered);
}

// ---- parameters ---------------------------------------------------------------------------

TEST(Refresh, ParameterRules) {
  RefreshSite s;
  // A reference to the live model, so that the lambdas in the table read the values as they are
  // after each refresh, not when the table was built.
  const microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  struct Case {
    const char *tag;
    int type;
    double value;
    std::function<double()> got;
    double want;
  };
  // The rows run in order on one site, and a tag keeps its value in later rows. K2 ends between
  // 0.8 and 1.0: 150 gives 1.0, 20 gives 0.8, and 0 gives 1.0 rather than the lower bound. The
  // charge limit comes out negative and the discharge limit positive whatever sign the tag has.
  // 3.6509 becomes 3650 because 3650.9 is cut off, not rounded. A DemandMargin of 0 yields 30,
  // while 12 is taken as it is.
  const Case cases[] = {
      {"K2", TYPE_TAG_INT, 150, [&] { return c.TraceLoad.load(); }, 1.0},
      {"K2", TYPE_TAG_INT, 20, [&] { return c.TraceLoad.load(); }, 0.8},
      {"K2", TYPE_TAG_INT, 0, [&] { return c.TraceLoad.load(); }, 1.0},
      {"chargeMaxPower", TYPE_TAG_INT, 50, [&] { return c.chargeMaxPower.load(); }, -50.0},
      {"chargeMaxPower", TYPE_TAG_INT, -50, [&] { return c.chargeMaxPower.load(); }, -50.0},
      {"dischargeMaxPower", TYPE_TAG_INT, -60, [&] { return c.dischargeMaxPower.load(); }, 60.0},
      {"singleMaxVoltage", TYPE_TAG_FLOAT, 3.6509, [&] { return static_cast<double>(c.volmax.load()); }, 3650.0},
      {"DemandMargin", TYPE_TAG_INT, 0, [&] { return c.PmlmaxDiff.load(); }, 30.0},
      {"DemandMargin", TYPE_TAG_INT, 12, [&] { return c.PmlmaxDiff.load(); }, 12.0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.tag) + " " + std::to_string(k.value));
    s.fixture().set_ems(k.tag, k.value, k.type);
    s.refresh();
    EXPECT_NEAR(k.got(), k.want, 1e-9);
  }
}

TEST(Refresh, CabinetLimitsFollowTheSiteLimitsAndScale) {
  RefreshSite s;
  s.fixture().set_ems("chargeMaxPower", 80);
  s.fixture().set_ems("dischargeMaxPower", -90);
  s.fixture().set_ems("PvMaxPower", 40);
  s.refresh();
  // Taken from the loaded site rather than fixed in the test. The check that it is above zero
  // matters: with a scale of 0 both limit comparisons below would hold as 0 equals 0.
  const double scale = s.cab(0).cab_cfg.scale;
  EXPECT_GT(scale, 0.0);
  EXPECT_DOUBLE_EQ(s.cab(0).cab_ctrl.charge_max_cfg, -80.0 * scale);
  EXPECT_DOUBLE_EQ(s.cab(0).cab_ctrl.discharge_max_cfg, 90.0 * scale);
  // Unlike the two limits above, this one is expected without the scale.
  EXPECT_DOUBLE_EQ(s.cab(0).cab_cfg.mppt_power_max, 40.0);
}

// ---- demand window ------------------------------------------------------------------------

TEST(Refresh, ReversedDemandWindowIsEmptied) {
  RefreshSite s;
  watch_end_hour(s.fixture());
  const microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  auto window = [](int sh, int sm, int eh, int em) {
    return [=](CabinetSite &f) {
      f.set_ems("DemandStartHour", sh);
      f.set_ems("DemandStartMin", sm);
      f.set_ems("DemandEndHour", eh);
      f.set_ems("DemandEndMin", em);
    };
  };
  // Declared outside the lambdas because "step" writes it and the checks built by "model" read it
  // later, both by reference.
  int stores_before = 0;
  auto step = [&] {
    // Sampled right before the refresh, so that the row's own setting of DemandEndHour does not
    // pass for a store by the refresh.
    stores_before = g_end_hour_stores.load();
    s.refresh();
  };
  // The model's window and whether "DemandEndHour" was written.
  auto model = [&](int sh, int sm, int eh, int em, bool written) {
    // The expected numbers are captured by value since they are parameters of "model" and are gone
    // when the check runs. In the table below the first two rows differ only in the start minute:
    // 30 is past 15, so the end becomes 22:30, while 10 is not and the window stays.
    return [&, sh, sm, eh, em, written](CabinetSite &, const vb::test::Writes &) {
      EXPECT_EQ(c.DemandStartHour, sh);
      EXPECT_EQ(c.DemandStartMin, sm);
      EXPECT_EQ(c.DemandEndHour, eh);
      EXPECT_EQ(c.DemandEndMin, em);
      EXPECT_EQ(g_end_hour_stores.load() != stores_before, written);
    };
  };
  vb::test::run_cycles(
      s.fixture(),
      {
          {"22:30-06:15 is emptied, its end rewritten", 0, window(22, 30, 6, 15), step,
           {{"EMS.DemandEndHour", 22}, {"EMS.DemandEndMin", 30}}, model(22, 30, 22, 30, true)},
          {"22:10-06:15 stays (10 before 15)", 400, window(22, 10, 6, 15), step,
           {{"EMS.DemandEndHour", 6}, {"EMS.DemandEndMin", 15}}, model(22, 10, 6, 15, false)},
          {"06:15-22:30 stays", 400, window(6, 15, 22, 30), step, {{"EMS.DemandEndHour", 22}},
           model(6, 15, 22, 30, false)},
          {"10:00-10:00 is empty without a write", 400, window(10, 0, 10, 0), step,
           {{"EMS.DemandEndHour", 10}, {"EMS.DemandEndMin", 0}}, model(10, 0, 10, 0, false)},
      });
}

// ---- SOC tags and windows -----------------------------------------------------------------

TEST(Refresh, SocLimitTagsAreBroughtInsideTheOuterLimits) {
  RefreshSite s;
  // Each row sets all six tags, because the refresh writes clamped values back into them. With the
  // outer limits 90 and 10, the first row's 95 and 92 come down to 90, and its 5 and 8 go up to
  // 10. The second row lies inside and must come back unchanged.
  auto limits = [](int net_max, int net_min, int dead_max, int dead_min) {
    return [=](CabinetSite &f) {
      f.set_ems("SOCmax", 90);
      f.set_ems("SOCmin", 10);
      f.set_ems("SOCmaxNet", net_max);
      f.set_ems("SOCminNet", net_min);
      f.set_ems("SOCmaxNetDead", dead_max);
      f.set_ems("SOCminNetDead", dead_min);
    };
  };
  auto step = [&] { s.refresh(); };
  vb::test::run_cycles(
      s.fixture(),
      {
          {"outside: clamped", 0, limits(95, 5, 92, 8), step,
           {{"EMS.SOCmaxNet", 90}, {"EMS.SOCminNet", 10}, {"EMS.SOCmaxNetDead", 90}, {"EMS.SOCminNetDead", 10}},
           nullptr},
          {"inside: kept", 400, limits(80, 20, 85, 15), step,
           {{"EMS.SOCmaxNet", 80}, {"EMS.SOCminNet", 20}, {"EMS.SOCmaxNetDead", 85}, {"EMS.SOCminNetDead", 15}},
           nullptr},
      });
}

TEST(Refresh, AcSiteSocWindowInForce) {
  struct Case {
    const char *name;
    bool with_pcs;
    double want_max, want_min;
  };
  // The grid-connected window 80..20, the off-grid one 70..30; 55..45 was in force.
  const Case cases[] = {
      {"PCS entries: the off-grid window", true, 70, 30},
      {"no PCS and grid_statu -1: unchanged", false, 55, 45},
  };
  // A new site is built for each case, so the window left by the first cannot decide the second.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> group = {group_dev("BMS", "BMS")};
    if (k.with_pcs) group.push_back(group_dev("PCS", "PCS"));
    RefreshSite s({vb::test::pcs_device("PCS"), vb::test::bms_device()}, {group_of(group)}, MODE_MICROGRID_AC);
    CabinetSite &f = s.fixture();
    f.set_ems("EnProtectDOD", 1);
    // SOCmin stays at the 0 set by the constructor. The outer limits are thus 100 and 0, and
    // clamping leaves the four values below alone.
    f.set_ems("SOCmax", 100);
    f.set_ems("SOCmaxNet", 80);
    f.set_ems("SOCminNet", 20);
    f.set_ems("SOCmaxNetDead", 70);
    f.set_ems("SOCminNetDead", 30);
    // These model fields are set after the constructor, which clears them, and before the refresh
    // that reads them. 55 and 45 occur in neither window, so a wrong choice and an unchanged
    // window can be told apart.
    microgrid::microgrid_data.grid_statu = -1;
    microgrid::microgrid_ctrl.SOC_max = 55.0;
    microgrid::microgrid_ctrl.SOC_min = 45.0;
    s.refresh();
    EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.SOC_max, k.want_max);
    EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.SOC_min, k.want_min);
  }
}

// ---- load ---------------------------------------------------------------------------------

TEST(Refresh, LoadIsComputedAtMostEveryFourSeconds) {
  RefreshSite s({vb::test::pcs_device("PCS"), vb::test::bms_device(),
                 device_with("RGRID", "METER", {"get_power"}, ",\"type\":\"GRID\"")},
                {group_of({group_dev("PCS", "PCS"), group_dev("BMS", "BMS")})});
  // The meter is in the device list but in no group. If it were not found as the grid meter, the
  // grid part of the expected loads would be missing, so the test stops here.
  ASSERT_EQ(microgrid::dev_info_all.meter_grid.num, 1);
  auto power = [](double pcs, double grid) {
    return [=](CabinetSite &f) {
      f.report("PCS", "ActivePower", pcs);
      f.report("RGRID", "get_power", grid);
    };
  };
  auto step = [&] { s.refresh(); };
  // Checks the model's load, which may lag behind the tag. The rows below add up to 0, 1000, 3900,
  // 4000, 7900 and 8000 ms. At 3900 the tag already shows 30 + 6 = 36 while the model keeps 15; at
  // 4000 it takes 36, and the next 4 s count from there.
  auto load = [](double want) {
    return [want](CabinetSite &, const vb::test::Writes &) {
      EXPECT_DOUBLE_EQ(microgrid::microgrid_data.load_power, want);
    };
  };
  // Without a load meter: grid + PCS (+ diesel, none here). "LoadPower" is
  // grid + PCS at every refresh.
  vb::test::run_cycles(s.fixture(),
                       {
                           {"first refresh computes", 0, power(10, 5), step,
                            {{"EMS.LoadPower", 15}, {"EMS.GridPower", 5}}, load(15)},
                           {"1 s later: kept", 1000, power(20, 5), step, {{"EMS.LoadPower", 25}}, load(15)},
                           {"3.9 s: kept", 2900, power(30, 6), step, {{"EMS.LoadPower", 36}}, load(15)},
                           {"4 s: computed", 100, power(30, 6), step, {{"EMS.LoadPower", 36}}, load(36)},
                           {"7.9 s: kept", 3900, power(1, 1), step, {{"EMS.LoadPower", 2}}, load(36)},
                           {"8 s: computed", 100, power(1, 1), step, {{"EMS.LoadPower", 2}}, load(2)},
                       });
}

// ---- reader walks -------------------------------------------------------------------------

TEST(Refresh, FailingBmsInCabinetZeroLeavesCabinetOneRefreshed) {
  // The first BMS cannot tell its limits: its reader fails every time.
  const std::vector<std::string> no_limits = {"SOC", "rackmaxv", "rackminv"};
  // The failing BMS sits in the first group, so that a walk which stopped at its error would never
  // reach the second cabinet.
  RefreshSite s({vb::test::pcs_device("PCS"), device_with("RBMS_BAD", "BMS", no_limits),
                 vb::test::pcs_device("PCS2"), device_with("RBMS_OK", "BMS", kBmsFunctions)},
                {group_of({group_dev("PCS", "PCS"), group_dev("RBMS_BAD", "BMS")}),
                 group_of({group_dev("PCS2", "PCS"), group_dev("RBMS_OK", "BMS")})});
  // Fatal, since the checks below index cabinet 1.
  ASSERT_EQ(s.site.cabinets(), 2);
  CabinetSite &f = s.fixture();
  f.report("RBMS_BAD", "SOC", 30);
  f.report("RBMS_OK", "SOC", 70);
  // The voltage and current limits are what RBMS_BAD has no function for. With them cabinet 1 is
  // expected to allow charging, while cabinet 0 stays at 0.
  f.report("RBMS_OK", "get_vol", 500);
  f.report("RBMS_OK", "get_chargecur", 100);
  f.report("RBMS_OK", "get_dischacur", 100);
  f.report("RBMS_OK", "rackmaxv", 3300);
  f.report("RBMS_OK", "rackminv", 3200);
  f.report("PCS2", "ActivePower", 12);
  s.refresh();
  EXPECT_DOUBLE_EQ(s.cab(1).cab_data.SOC_average, 70.0);
  EXPECT_EQ(s.cab(1).cab_data.rackVmax, 3300);
  EXPECT_EQ(s.cab(1).cab_ctrl.bms_charge_enabled, 1);
  EXPECT_EQ(s.cab(0).cab_ctrl.bms_charge_enabled, 0);
  // The PCS values of cabinet 1 must arrive too, not only those of its BMS.
  EXPECT_DOUBLE_EQ(s.cab(1).cab_data.pcs_output_power, 12.0);
  // At least one message, not an exact number, as the reader may report its failure more than
  // once.
  EXPECT_GE(f.program("bms template cfg error"), 1);
  // A later change in cabinet 1 still arrives.
  f.report("RBMS_OK", "SOC", 65);
  // The reader in cabinet 0 fails again here, so this also shows that an earlier failure does not
  // block later refreshes.
  s.refresh();
  EXPECT_DOUBLE_EQ(s.cab(1).cab_data.SOC_average, 65.0);
}

TEST(Refresh, OnOffStatusFollowsTheRunStatesOnAndOffGrid) {
  RefreshSite s({vb::test::pcs_device("PCS"), vb::test::pcs_device("PCS2"), vb::test::bms_device()},
                {group_of({group_dev("PCS", "PCS"), group_dev("PCS2", "PCS"), group_dev("BMS", "BMS")})});
  // Both PCS get the same connection state, so only the run states can differ within a row.
  // OnOffStatus is expected to be 1 only when both run: 1 and 0 give 0, and being on or off grid
  // makes no difference to it.
  auto pcs = [](int run1, int run2, int connect) {
    return [=](CabinetSite &f) {
      f.report("PCS", "RunState", run1);
      f.report("PCS2", "RunState", run2);
      f.report("PCS", "Connect", connect);
      f.report("PCS2", "Connect", connect);
    };
  };
  // The grid state comes from the grid check of the next refresh, which
  // looks at the connection states this one read.
  auto step = [&] {
    // With a single refresh the grid check would still use the previous row's connection states:
    // the second row would see 0 from the first and miss the expected ConnectStatus of 1.
    s.refresh();
    s.refresh();
  };
  vb::test::run_cycles(
      s.fixture(),
      {
          {"both on, off-grid", 0, pcs(1, 1, 0), step, {{"EMS.OnOffStatus", 1}, {"EMS.ConnectStatus", 0}}, nullptr},
          {"both on, grid-connected", 400, pcs(1, 1, 1), step, {{"EMS.OnOffStatus", 1}, {"EMS.ConnectStatus", 1}}, nullptr},
          {"one off", 400, pcs(1, 0, 1), step, {{"EMS.OnOffStatus", 0}, {"EMS.ConnectStatus", 1}}, nullptr},
          {"both off, off-grid", 400, pcs(0, 0, 0), step, {{"EMS.OnOffStatus", 0}, {"EMS.ConnectStatus", 0}}, nullptr},
      });
}

}  // namespace
