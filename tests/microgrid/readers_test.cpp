// The device readers that fill the site model, and the site values made
// from the cabinets: BMS shares and limits, the enable flags, the
// cell-voltage protection, the time-of-use cap, the night flag, the AC
// state summaries and SOC mean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microgrid/micro_site.h"
#include "microgrid/readers.h"
#include "support/cycle_table.h"

namespace {

using microgrid::cabinet_inside_t;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;

using vb::test::device_with;
using vb::test::kBmsFunctions;

PeDevice bms_with(const std::string &no, const std::vector<std::string> &functions = kBmsFunctions) {
  return device_with(no, "BMS", functions);
}

// What one BMS reports.
struct BmsValues {
  // The defaults describe a healthy rack: 100 A at 500 V gives 50 kW each way, and the cells lie
  // inside 2800 to 3650 mV. A test names only the values it changes.
  double soc = 50, vol = 500, cur = 0, charge_cur = 100, discharge_cur = 100;
  double charge_power = 0, discharge_power = 0;
  double cell_max = 3300, cell_min = 3200;
};

// The site model's control fields these tests set, back to zero afterwards.
void reset_ctrl() {
  // The control block is one object for the whole process, so a value left behind would change the
  // next test. The fixtures therefore call this both when they start and when they end.
  microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  c.EN_CELL_VOLT = 0;
  c.volmax = c.volmaxerr = c.volmin = c.volminerr = c.singleV_sleep = 0;
  c.choose_func = 0;
  // This pointer may refer to a local variable of a test, so it must not outlive that test.
  c.current_tou_info = nullptr;
  c.chargeMaxPower = 0.0;
  c.dischargeMaxPower = 0.0;
  c.pcs_exp_power_actual = 0.0;
  c.Single_Cell_Vol_Threshold_Alarm = 0;
  c.EnPhaseCtrl = 0;
  c.dead_night = 0;
  microgrid::microgrid_data = {};
}

// A DC site of one cabinet: the PCS "PCS" and the given BMS, limits of
// 200 kW either way and 100 kW configured for the cabinet, cells between
// 2800 and 3650 mV.
class DcCabinet {
 public:
  // The devices must exist before the groups can name them, and the groups must be written before
  // load builds the cabinet from them. The limits are set last, so they stand whatever the load
  // put there.
  explicit DcCabinet(const std::vector<PeDevice> &bms) : site(devices(bms)) {
    reset_ctrl();
    std::vector<std::string> group = {group_dev("PCS", "PCS")};
    for (const PeDevice &b : bms) group.push_back(group_dev(b.no, "BMS"));
    site.write_groups(groups_file({group_of(group)}));
    // EXPECT, because the ASSERT macros return from the enclosing function with a statement a
    // constructor cannot hold.
    EXPECT_EQ(site.load(), 0);
    microgrid::microgrid_ctrl.chargeMaxPower = -200.0;
    microgrid::microgrid_ctrl.dischargeMaxPower = 200.0;
    microgrid::microgrid_ctrl.volmax = 3650;
    microgrid::microgrid_ctrl.volmin = 2800;
    // With a scale of 1 the cabinet's part of the site limits is the full 200 kW, so the
    // configured 100 kW is the tighter bound. It is shared among the BMS: 50 kW each for two, 100
    // kW for one.
    cab().cab_cfg.scale = 1.0;
    cab().cab_ctrl.charge_max_cfg = -100.0;
    cab().cab_ctrl.discharge_max_cfg = 100.0;
  }
  // Runs before the member site is destroyed, so the globals are reset while the model still
  // stands.
  ~DcCabinet() { reset_ctrl(); }
  DcCabinet(const DcCabinet &) = delete;
  DcCabinet &operator=(const DcCabinet &) = delete;

  cabinet_inside_t &cab() const { return site.cabinet(0); }
  const microgrid::bms_data_t &bms(int i) const { return cab().bms.dev[i].info.bms_data; }
  CabinetSite &fixture() { return site.cab; }

  // Writes the full set of values each time, so a field a test does not name returns to its
  // default and does not keep what an earlier call reported.
  void report(const std::string &no, const BmsValues &v) {
    const std::pair<const char *, double> values[] = {
        {"SOC", v.soc},
        {"get_vol", v.vol},
        {"get_cur", v.cur},
        {"get_chargecur", v.charge_cur},
        {"get_dischacur", v.discharge_cur},
        {"get_Chargepower", v.charge_power},
        {"get_disChapower", v.discharge_power},
        {"rackmaxv", v.cell_max},
        {"rackminv", v.cell_min}};
    // A tag the device's template lacks is skipped, so tests can leave out functions and still use
    // this helper; the reader then finds that value unreadable.
    for (const auto &[tag, value] : values)
      if (site.cab.site().tag(no + "." + tag) != nullptr) site.cab.report(no, tag, value);
  }
  // One refresh of the cabinet: its PCS, then its BMS.
  int refresh() {
    // The site alarm is cleared ahead of the readers, so the value a test sees afterwards was
    // raised during this refresh.
    microgrid::microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm = 0;
    // The order matters: the PCS reader sets the limits and raises the enable flags, and the BMS
    // reader then only lowers the limits and clears flags. The other way round, the PCS reader
    // would raise again what the BMS had forbidden.
    last_pcs = microgrid::pcs_flush_data(&cab());
    last_bms = microgrid::bms_flush_data(&cab());
    return last_bms;
  }
  int last_pcs = -1, last_bms = -1;

  MicroSite site;

 private:
  // Static, because it runs in the initialiser list before the fixture is complete.
  static std::vector<PeDevice> devices(const std::vector<PeDevice> &bms) {
    std::vector<PeDevice> all = {vb::test::pcs_device("PCS")};
    all.insert(all.end(), bms.begin(), bms.end());
    return all;
  }
};

// ---- BMS shares and limits ------------------------------------------------------------

TEST(BmsReader, SharesAndCurrentLimitsGiveTheCabinetLimits) {
  // Each of the two BMS has a share of 100 / 2 = 50 kW, and its own limit is the smaller of this
  // share and current times voltage.
  DcCabinet s({bms_with("BMS1"), bms_with("BMS2")});
  // 100 A at 500 V is 50 kW: the share of -50 stays; 60 A is 30 kW.
  s.report("BMS1", {.soc = 40, .charge_cur = 100, .discharge_cur = 120, .cell_max = 3400, .cell_min = 3100});
  // At 500 V, 60 A allows 30 kW of charge and 20 A allows 10 kW of discharge, both below the
  // share. The 120 A of the other BMS would allow 60 kW and are cut to 50.
  s.report("BMS2", {.soc = 60, .charge_cur = 60, .discharge_cur = 20, .cell_max = 3350, .cell_min = 3150});
  ASSERT_EQ(s.refresh(), microgrid::SUCCESS);
  EXPECT_DOUBLE_EQ(s.bms(0).charging_power_max, -50.0);
  EXPECT_DOUBLE_EQ(s.bms(1).charging_power_max, -30.0);
  EXPECT_DOUBLE_EQ(s.bms(0).discharging_power_max, 50.0);
  EXPECT_DOUBLE_EQ(s.bms(1).discharging_power_max, 10.0);
  const microgrid::_ctrl &c = s.cab().cab_ctrl;
  // The cabinet's limits are the sums over its BMS: -50 - 30 = -80 for charge, 50 + 10 = 60 for
  // discharge. Charge limits are negative throughout the model.
  EXPECT_DOUBLE_EQ(c.pcs_charge_max_actual, -80.0);
  EXPECT_DOUBLE_EQ(c.pcs_discharge_max_actual, 60.0);
  const microgrid::_data &d = s.cab().cab_data;
  EXPECT_DOUBLE_EQ(d.SOC_average, 50.0);
  EXPECT_DOUBLE_EQ(d.SOC_ceiling, 60.0);
  EXPECT_DOUBLE_EQ(d.SOC_floor, 40.0);
  // The extremes go over all racks of the cabinet: the highest cell of any BMS and the lowest of
  // any, here both from BMS1.
  EXPECT_EQ(d.rackVmax, 3400);
  EXPECT_EQ(d.rackVmin, 3100);
  EXPECT_EQ(c.bms_charge_enabled, 1);
  EXPECT_EQ(c.bms_discharge_enabled, 1);
}

TEST(BmsReader, UnreadableCurrentLimitsFallBackToPowerLimits) {
  struct Case {
    const char *name;
    const char *bms;  // a number of its own: a device's functions are those of its first template
    std::vector<std::string> functions;
    double want_charge, want_discharge;
    int want_code, want_charge_flag, want_discharge_flag;
  };
  std::vector<std::string> no_currents, nothing;
  for (const std::string &f : kBmsFunctions) {
    // Only the charge current is taken out. The discharge current of 100 A can still be read and
    // would give 50 kW, yet 70 is expected: one unreadable current moves both directions to the
    // power limits.
    if (f != "get_chargecur") no_currents.push_back(f);
    // This BMS keeps its SOC and cell voltages but offers neither currents, voltage nor powers, so
    // no limit can be made and the result has to be 0 kW, not the full share.
    if (f == "SOC" || f == "rackmaxv" || f == "rackminv") nothing.push_back(f);
  }
  const Case cases[] = {
      // The power limits are signed loosely: the reader takes magnitudes.
      {"power limits", "BMS_P", no_currents, -40.0, 70.0, microgrid::SUCCESS, 1, 1},
      {"no limit at all", "BMS_N", nothing, 0.0, 0.0, microgrid::BMS_ERR, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    DcCabinet s({bms_with(k.bms, k.functions)});
    // The signs are reversed on purpose: +40 must become a charge limit of -40 and -70 a discharge
    // limit of +70. Both magnitudes are below the 100 kW share of a single BMS, so they arrive
    // uncut.
    s.report(k.bms, {.charge_power = 40, .discharge_power = -70});
    EXPECT_EQ(s.refresh(), k.want_code);
    EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_charge_max_actual, k.want_charge);
    EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_discharge_max_actual, k.want_discharge);
    EXPECT_EQ(s.cab().cab_ctrl.bms_charge_enabled, k.want_charge_flag);
    EXPECT_EQ(s.cab().cab_ctrl.bms_discharge_enabled, k.want_discharge_flag);
  }
}

// ---- enable flags -------------------------------------------------------------------------

TEST(CabinetReaders, EnableFlagsAreRaisedByThePcsReaderAndOnlyClearedAfter) {
  DcCabinet s({bms_with("BMS1")});
  // Builds the check for one row; the values are captured by copy because the row runs after this
  // lambda has returned.
  auto flags = [&](int charge, int discharge) {
    return [&s, charge, discharge](CabinetSite &, const vb::test::Writes &) {
      EXPECT_EQ(s.cab().cab_ctrl.bms_charge_enabled, charge);
      EXPECT_EQ(s.cab().cab_ctrl.bms_discharge_enabled, discharge);
    };
  };
  auto refresh = [&] { s.refresh(); };
  // Each row gives a name, the milliseconds that pass, the change to the devices, the refresh and
  // the check. The rows share one site, so each also shows that the flags recover from the row
  // before.
  vb::test::run_cycles(
      s.fixture(),
      {
          {"PCS offline: both cleared though the BMS allows both", 0,
           [&](CabinetSite &c) {
             c.online("PCS", false);
             s.report("BMS1", {});
           },
           refresh, {}, flags(0, 0)},
          {"PCS back: both raised again", 400, [](CabinetSite &c) { c.online("PCS", true); }, refresh, {},
           flags(1, 1)},
          {"BMS allows no charge", 400, [&](CabinetSite &) { s.report("BMS1", {.charge_cur = 0}); }, refresh, {},
           flags(0, 1)},
          {"BMS allows no discharge", 400, [&](CabinetSite &) { s.report("BMS1", {.discharge_cur = 0}); }, refresh,
           {}, flags(1, 0)},
          {"PCS offline and the BMS allows both", 400,
           [&](CabinetSite &c) {
             // The BMS gets its default currents back in the same row, so the cleared flags can
             // only come from the PCS being off line.
             c.online("PCS", false);
             s.report("BMS1", {});
           },
           refresh, {}, flags(0, 0)},
      });
}

TEST(CabinetReaders, UnreadableGridStateEndsThePcsReader) {
  // A PCS whose template cannot tell its grid connection.
  PeDevice pcs = vb::test::pcs_device("PCS_NC");
  // The template leaves out get_connect while the power and the run state remain readable, so only
  // the grid state can fail.
  pcs.functions = R"([{"function":"get_power","tagname":"ActivePower"},
                      {"function":"get_repower","tagname":"ReactivePower"},
                      {"function":"get_onoff","tagname":"RunState"}])";
  MicroSite site({pcs, bms_with("BMS1")});
  reset_ctrl();
  site.write_groups(groups_file({group_of({group_dev("PCS_NC", "PCS"), group_dev("BMS1", "BMS")})}));
  ASSERT_EQ(site.load(), 0);
  cabinet_inside_t &cab = site.cabinet(0);
  // A recognisable old sum: the device reports 30 kW, and if the reader added it before noticing
  // the missing grid state, this value would change.
  cab.cab_data.pcs_output_power = 12.0;
  site.cab.report("PCS_NC", "ActivePower", 30);
  EXPECT_EQ(microgrid::pcs_flush_data(&cab), microgrid::PCS_ERR);
  EXPECT_EQ(cab.cab_ctrl.bms_charge_enabled, 0);
  EXPECT_EQ(cab.cab_ctrl.bms_discharge_enabled, 0);
  EXPECT_DOUBLE_EQ(cab.cab_data.pcs_output_power, 12.0);  // the sums wait for a full reading
  // A negative value marks a grid state that could not be read, distinct from the readings 0 and
  // 1.
  EXPECT_LT(cab.pcs.dev[0].info.pcs_data.PF_network, 0);
  reset_ctrl();
}

TEST(CabinetReaders, PcsReaderSumsAndLimits) {
  // Two PCS, the second without phase powers in its template.
  PeDevice second = vb::test::pcs_device("PCS_NP");
  // No phase power function here, which leaves the whole active power as the only reading of this
  // PCS.
  second.functions = R"([{"function":"get_power","tagname":"ActivePower"},
                         {"function":"get_repower","tagname":"ReactivePower"},
                         {"function":"get_onoff","tagname":"RunState"},
                         {"function":"get_connect","tagname":"Connect"}])";
  MicroSite site({vb::test::pcs_device("PCS"), second});
  reset_ctrl();
  site.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev("PCS_NP", "PCS")})}));
  ASSERT_EQ(site.load(), 0);
  cabinet_inside_t &cab = site.cabinet(0);
  microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  // With the scale of 0.5 set below, the cabinet's limits become -200 x 0.5 = -100 and 300 x 0.5 =
  // 150.
  c.chargeMaxPower = -200.0;
  c.dischargeMaxPower = 300.0;
  c.pcs_exp_power_actual = 5.0;
  cab.cab_cfg.scale = 0.5;
  cab.cab_ctrl.pcs_exp_power.store(40.0);
  // A leftover value the reader has to clear, since the phase powers of a cabinet would otherwise
  // carry over from an earlier refresh.
  cab.cab_data.PhasePower[0] = 9.0;
  for (const char *no : {"PCS", "PCS_NP"}) {
    site.cab.report(no, "ActivePower", 30);
    site.cab.report(no, "ReactivePower", 4);
  }
  site.cab.report("PCS", "PhaseAPower", 10);

  struct Case {
    const char *name;
    int phase_ctrl;
    double want_power;
  };
  // With per-phase control a PCS whose phase powers cannot be read counts 0 kW.
  for (const Case &k : {Case{"whole", 0, 60.0}, Case{"per phase", 1, 30.0}}) {
    SCOPED_TRACE(k.name);
    c.EnPhaseCtrl = k.phase_ctrl;
    // The reader adds the cabinet's 40 kW to this site sum on each call, 5 + 40 = 45. Without
    // setting it back, the second pass would end at 85.
    c.pcs_exp_power_actual = 5.0;
    EXPECT_EQ(microgrid::pcs_flush_data(&cab), microgrid::SUCCESS);
    // Two PCS at 30 kW give 60. With per-phase control the second one drops out and 30 remain,
    // while the reactive sum of 4 + 4 is the same in both cases.
    EXPECT_DOUBLE_EQ(cab.cab_data.pcs_output_power, k.want_power);
    EXPECT_DOUBLE_EQ(cab.cab_data.pcs_output_repower, 8.0);
    EXPECT_DOUBLE_EQ(cab.cab_data.PhasePower[0], 0.0);
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_charge_max_set, -100.0);
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_discharge_max_set, 150.0);
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_discharge_max_actual, 150.0);
    EXPECT_DOUBLE_EQ(c.pcs_exp_power_actual, 45.0);
  }
  EXPECT_DOUBLE_EQ(cab.pcs.dev[0].info.pcs_data.AphaseActivePower, 10.0);
  // The first PCS's phase powers are the cabinet's share of the site's.
  microgrid::microgrid_data.PhasePower[0] = 1.0;
  // Adds to the site's phase power and does not replace it, 1 + 10 = 11, so that several cabinets
  // can contribute. It uses the reading of the first PCS, not the cabinet's own PhasePower, which
  // was just checked to be 0.
  microgrid::get_phase_power_dc(&cab);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.PhasePower[0], 11.0);
  reset_ctrl();
}

TEST(CabinetReaders, MpptPowerFromVoltageAndCurrentWhenUnreadable) {
  struct Case {
    const char *name;
    const char *no;  // each variant its own number
    std::vector<std::string> functions;
    int want_code;
    double want_power;
  };
  // The fallback takes the magnitude of voltage times current: -600 V and 20 A give 12 kW. In the
  // first row the power reading of 15 wins although both factors are available. Without a current
  // there is no power at all.
  const Case cases[] = {
      {"power read", "MPPT_A", {"get_power", "get_onoff", "get_vol", "get_cur"}, microgrid::SUCCESS, 15.0},
      {"from voltage and current", "MPPT_B", {"get_onoff", "get_vol", "get_cur"}, microgrid::SUCCESS, 12.0},
      {"nothing to read", "MPPT_C", {"get_onoff", "get_vol"}, microgrid::MPPT_ERR, 0.0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite site({vb::test::pcs_device("PCS"), device_with(k.no, "MPPT", k.functions)});
    reset_ctrl();
    site.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev(k.no, "MPPT")})}));
    ASSERT_EQ(site.load(), 0);
    cabinet_inside_t &cab = site.cabinet(0);
    cab.cab_cfg.scale = 0.5;
    microgrid::microgrid_ctrl.pvMax = 80.0;
    const std::pair<const char *, double> values[] = {
        {"get_power", 15}, {"get_onoff", 1}, {"get_vol", -600}, {"get_cur", 20}};
    for (const auto &[tag, v] : values)
      if (site.cab.site().tag(std::string(k.no) + "." + tag) != nullptr) site.cab.report(k.no, tag, v);
    // Starts at 1 to show that the bus current is summed onto what is there: 1 + 20 = 21.
    microgrid::microgrid_data.mppt_BusCur = 1.0;
    EXPECT_EQ(microgrid::mppt_flush_data(&cab), k.want_code);
    // Checked before the error case leaves the loop: the limit 80 x 0.5 = 40 comes from the
    // configuration and is set even when the device cannot be read.
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.mppt_power_max, 40.0);
    if (k.want_code != microgrid::SUCCESS) continue;
    const microgrid::microgrid_data_t &d = microgrid::microgrid_data;
    EXPECT_DOUBLE_EQ(cab.cab_data.mppt_out_power, k.want_power);
    EXPECT_DOUBLE_EQ(d.mppt_BusVol, 0.0);  // a negative voltage reads 0
    EXPECT_DOUBLE_EQ(d.mppt_BusCur, 21.0);
    EXPECT_DOUBLE_EQ(d.mppt_BusPow, k.want_power);
    EXPECT_EQ(d.mppt_OnOff, 1);
    EXPECT_DOUBLE_EQ(microgrid::get_all_mppt_power(), k.want_power);
  }
  reset_ctrl();
}

// ---- site meters ----------------------------------------------------------------------------

TEST(SiteReaders, LoadMetersStopAtTheFirstFailureGridMetersReadOn) {
  // The first meter of each list cannot read its power.
  MicroSite site({device_with("LOAD_BAD", "METER", {"get_repower"}, ",\"type\":\"LOAD\""),
                  device_with("LOAD_OK", "METER", {"get_power"}, ",\"type\":\"LOAD\""),
                  device_with("GRID_BAD", "METER", {"get_repower"}, ",\"type\":\"GRID\""),
                  device_with("GRID_OK", "METER", {"get_power", "get_repower"}, ",\"type\":\"GRID\"")});
  reset_ctrl();
  ASSERT_EQ(site.load(), 0);
  ASSERT_EQ(microgrid::dev_info_all.meter_load.num, 2);
  ASSERT_EQ(microgrid::dev_info_all.meter_grid.num, 2);
  for (const char *no : {"LOAD_OK", "GRID_OK"}) site.cab.report(no, "get_power", 25);
  // The failing grid meter still has a readable reactive power, which must be stored although its
  // active power is missing.
  site.cab.report("GRID_BAD", "get_repower", 7);
  // An old value that tells a skipped write from a write of 0.
  microgrid::dev_info_all.meter_load.dev[0].info.meter_load_data.power = 3.0;

  // The failing meter is first in the list, so the second stays unread even though it reports 25
  // kW; its on_line is still 0 for the same reason.
  EXPECT_EQ(microgrid::meter_load_flush_data(), microgrid::METER_LOAD_ERR);
  const microgrid::Dev_METER_LOAD_t &load = microgrid::dev_info_all.meter_load;
  EXPECT_EQ(load.dev[0].info.meter_load_data.on_line, 1);
  EXPECT_DOUBLE_EQ(load.dev[0].info.meter_load_data.power, 3.0);  // a failed read keeps the value
  EXPECT_EQ(load.dev[1].info.meter_load_data.on_line, 0);         // not read
  EXPECT_DOUBLE_EQ(load.dev[1].info.meter_load_data.power, 0.0);

  // The error of the first meter is returned in the end, but the loop goes on, so an error code
  // here does not mean the other grid meters are out of date.
  EXPECT_EQ(microgrid::meter_grid_flush_data(), microgrid::METER_GRID_ERR);
  const microgrid::Dev_METER_GRID_t &grid = microgrid::dev_info_all.meter_grid;
  EXPECT_DOUBLE_EQ(grid.dev[0].info.meter_grid_data.rea_power, 7.0);
  EXPECT_DOUBLE_EQ(grid.dev[1].info.meter_grid_data.act_power, 25.0);
  EXPECT_EQ(grid.dev[1].info.meter_grid_data.on_line, 1);
  reset_ctrl();
}

// ---- cell-voltage protection ------------------------------------------------------------

// The cell-voltage protection on: 2800..3650 mV, recovery bands of 50 mV,
// a hold of 10 s.
void cell_voltage_limits() {
  microgrid::microgrid_ctrl_t &c = microgrid::microgrid_ctrl;
  c.EN_CELL_VOLT = 1;
  c.volmax = 3650;
  c.volmaxerr = 50;
  c.volmin = 2800;
  c.volminerr = 50;
  // In seconds, while the cycle tables below count milliseconds: the hold of 10 equals 10000
  // there.
  c.singleV_sleep = 10;
}

TEST(BmsReader, CellVoltageTripsAfterTheHoldAndClearsInsideBothLimits) {
  DcCabinet s({bms_with("BMS1")});
  cell_voltage_limits();
  // Both hold times start cleared, so that the first row begins with no count running on either
  // side.
  s.cab().cab_data.singleVmaxtime = 0;
  s.cab().cab_data.singleVmintime = 0;
  auto cells = [&s](double max, double min) {
    return [&s, max, min](CabinetSite &) { s.report("BMS1", {.cell_max = max, .cell_min = min}); };
  };
  // alarm, site alarm, charge limit, discharge limit
  auto want = [&s](int alarm, double charge, double discharge) {
    return [&s, alarm, charge, discharge](CabinetSite &, const vb::test::Writes &) {
      // The cabinet's alarm and the site's must agree after each refresh. The site's is cleared by
      // refresh beforehand, so a standing alarm has to be raised again each time.
      EXPECT_EQ(s.cab().cab_data.single_cell_alarm, alarm);
      EXPECT_EQ(microgrid::microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm, alarm);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_charge_max_actual, charge);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_discharge_max_actual, discharge);
      // The charge flag follows the limit: a limit of 0 kW also clears it, a negative one leaves
      // it as the PCS reader raised it.
      EXPECT_EQ(s.cab().cab_ctrl.bms_charge_enabled, charge < 0 ? 1 : 0);
    };
  };
  auto refresh = [&] { s.refresh(); };
  // The hold must be exceeded, so 10000 ms do not trip and 10001 ms do. The limit and the alarm
  // are released separately: at 3620 mV charging returns because the cell is below 3650, but the
  // alarm stays until the highest cell is below 3650 - 50 = 3600 and the lowest above 2800 + 50 =
  // 2850. That is why 3590 with 2840 does not clear it.
  vb::test::run_cycles(s.fixture(),
                       {
                           {"inside", 0, cells(3300, 3200), refresh, {}, want(0, -50, 50)},
                           {"at the limit, the hold starts", 0, cells(3650, 3200), refresh, {}, want(0, -50, 50)},
                           {"held 10 s: not yet", 10000, cells(3650, 3200), refresh, {}, want(0, -50, 50)},
                           {"past the hold: charge taken away", 1, cells(3650, 3200), refresh, {}, want(1, 0, 50)},
                           {"below the limit, inside the band: alarm stays", 400, cells(3620, 3200), refresh, {},
                            want(1, -50, 50)},
                           {"below the band but the lowest cell near its limit", 400, cells(3590, 2840), refresh,
                            {}, want(1, -50, 50)},
                           {"both inside their bands: cleared", 400, cells(3590, 3200), refresh, {},
                            want(0, -50, 50)},
                           {"low side held past the hold: discharge taken away", 400, cells(3300, 2800), refresh,
                            {}, want(0, -50, 50)},
                           {"", 10001, cells(3300, 2800), refresh, {}, want(1, -50, 0)},
                       });
}

// A BMS that reports its cells in volts (a template of the wrong unit or
// scale) is compared as millivolts: its over-voltage trips after the hold,
// and a healthy rack neither trips nor reads a lowest cell of 3 mV.
TEST(BmsReader, CellVoltagesReportedInVoltsAreComparedAsMillivolts) {
  DcCabinet s({bms_with("BMS_VOLTS")});
  cell_voltage_limits();
  auto cells = [&s](double max, double min) {
    return [&s, max, min](CabinetSite &) { s.report("BMS_VOLTS", {.cell_max = max, .cell_min = min}); };
  };
  // The rack extremes in mV, the alarm, the charge and discharge limits.
  auto want = [&s](int vmax, int vmin, int alarm, double charge, double discharge) {
    return [&s, vmax, vmin, alarm, charge, discharge](CabinetSite &, const vb::test::Writes &) {
      // The stored extremes are checked as well as the limits, since they show the conversion
      // itself: 3.65 must be kept as 3650.
      EXPECT_EQ(s.cab().cab_data.rackVmax, vmax);
      EXPECT_EQ(s.cab().cab_data.rackVmin, vmin);
      EXPECT_EQ(s.cab().cab_data.single_cell_alarm, alarm);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_charge_max_actual, charge);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_discharge_max_actual, discharge);
    };
  };
  auto refresh = [&] { s.refresh(); };
  // The refused readings fail towards the restricted side: an unusable highest cell counts as
  // 1,000,000 mV and an unusable lowest cell as 0 mV, so each trips its own direction after the
  // hold. In the last two rows the highest cell is fine again, so charging returns to -50, while
  // the lowest cell at 0 mV keeps the alarm and later takes the discharge away.
  vb::test::run_cycles(
      s.fixture(),
      {
          {"healthy rack in volts: read as 3300 and 3200 mV", 0, cells(3.3, 3.2), refresh, {},
           want(3300, 3200, 0, -50, 50)},
          {"past the hold: the lowest cell is no 3 mV, discharge stays", 10001, cells(3.3, 3.2), refresh, {},
           want(3300, 3200, 0, -50, 50)},
          {"highest cell at the limit in volts: the hold starts", 0, cells(3.65, 3.2), refresh, {},
           want(3650, 3200, 0, -50, 50)},
          {"past the hold: charge taken away", 10001, cells(3.65, 3.2), refresh, {}, want(3650, 3200, 1, 0, 50)},
          {"millivolts again: compared as they are", 400, cells(3500, 3200), refresh, {},
           want(3500, 3200, 0, -50, 50)},
          // Neither volts nor millivolts (a centivolt template): refused, the
          // highest cell taken as beyond every limit.
          {"highest cell 365, in no unit: the hold starts", 0, cells(365, 3200), refresh, {},
           want(1'000'000, 3200, 0, -50, 50)},
          {"past the hold: charge taken away", 10001, cells(365, 3200), refresh, {},
           want(1'000'000, 3200, 1, 0, 50)},
          {"lowest cell negative, in no unit: refused, taken as 0 mV; the alarm stands", 400, cells(3500, -1),
           refresh, {}, want(3500, 0, 1, -50, 50)},
          {"past the hold: discharge taken away", 10001, cells(3500, -1), refresh, {},
           want(3500, 0, 1, -50, 0)},
      });
  // The 3.3 was read in two refreshes and must be logged only for the first.
  EXPECT_EQ(s.site.program("BMS BMS_VOLTS rackmaxv reads 3.3 while the BMS is on line: taken as volts"), 1)
      << "said once per episode";
}

// A BMS off line no longer guards its rack: whatever it last reported, its
// cabinet gets 0 kW both ways and both enable flags cleared until it is
// back; said once per episode.
TEST(BmsReader, AnOfflineBmsGivesItsCabinetNothingEitherWay) {
  // Two BMS, so that one staying on line could still offer its own 50 kW; the cabinet must give
  // that up too.
  DcCabinet s({bms_with("BMS_OFF_A"), bms_with("BMS_OFF_B")});
  // 100 A at 500 V: 50 kW each way from each BMS.
  s.report("BMS_OFF_A", {});
  s.report("BMS_OFF_B", {});
  auto online = [](bool a, bool b) {
    return [a, b](CabinetSite &site) {
      site.online("BMS_OFF_A", a);
      site.online("BMS_OFF_B", b);
    };
  };
  auto want = [&s](double charge, double discharge, int flags) {
    return [&s, charge, discharge, flags](CabinetSite &, const vb::test::Writes &) {
      // A BMS off line is a state the reader handles, not a failed read, so the code stays SUCCESS
      // while the limits are 0. A caller cannot learn of it from the return value.
      EXPECT_EQ(s.last_bms, microgrid::SUCCESS);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_charge_max_actual, charge);
      EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_discharge_max_actual, discharge);
      EXPECT_EQ(s.cab().cab_ctrl.bms_charge_enabled, flags);
      EXPECT_EQ(s.cab().cab_ctrl.bms_discharge_enabled, flags);
    };
  };
  auto refresh = [&] { s.refresh(); };
  vb::test::run_cycles(s.fixture(), {
                                        {"both on line", 1000, online(true, true), refresh, {}, want(-100, 100, 1)},
                                        {"one off line: its cached limits count for nothing", 1000,
                                         online(true, false), refresh, {}, want(0, 0, 0)},
                                        {"still off line", 1000, online(true, false), refresh, {}, want(0, 0, 0)},
                                        {"back on line", 1000, online(true, true), refresh, {}, want(-100, 100, 1)},
                                        {"the other off line", 1000, online(false, true), refresh, {},
                                         want(0, 0, 0)},
                                        {"both back", 1000, online(true, true), refresh, {}, want(-100, 100, 1)},
                                    });
  // BMS_OFF_B stays off line for two refreshes and is reported once. The return message appears
  // twice, once after each outage, and not for the first refresh, where nothing had been off line.
  EXPECT_EQ(s.site.program("BMS BMS_OFF_B is off line: the cabinet neither charges nor discharges"), 1);
  EXPECT_EQ(s.site.program("BMS BMS_OFF_A is off line: the cabinet neither charges nor discharges"), 1);
  EXPECT_EQ(s.site.program("every BMS is on line again"), 2);
}

// ---- time-of-use cap --------------------------------------------------------------------

TEST(BmsReader, TimeOfUsePeriodPowerCapsBothDirections) {
  struct Case {
    const char *name;
    int period_power;
    bool period;
    double want_charge, want_discharge;
  };
  const Case cases[] = {
      {"80 kW period", 80, true, -80.0, 80.0},
      {"negative period power counts 0", -10, true, 0.0, 0.0},
      {"no period in force", 0, false, 0.0, 0.0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    DcCabinet s({bms_with("BMS1")});
    // The BMS allows 150 kW charge and 120 kW discharge, the cabinet 200.
    s.cab().cab_ctrl.charge_max_cfg = -200.0;
    // The configured limits are raised to 200 kW so that the 80 kW of the period are the smallest
    // bound in both directions and nothing else hides the cap.
    s.cab().cab_ctrl.discharge_max_cfg = 200.0;
    // 150 A and 120 A at 1000 V are 150 and 120 kW; the two differ, so equal results of 80 can
    // only come from the period.
    s.report("BMS1", {.vol = 1000, .charge_cur = 150, .discharge_cur = 120});
    TOU_local_info_t tou{};
    tou.Power = k.period_power;
    // The value 5 is what makes the reader apply the period's power; reset_ctrl leaves 0, under
    // which the other tests see no such cap.
    microgrid::microgrid_ctrl.choose_func = 5;
    // Without a period the pointer is null, and the reader must give 0 kW both ways, not leave the
    // limits uncapped.
    microgrid::microgrid_ctrl.current_tou_info = k.period ? &tou : nullptr;
    s.refresh();
    EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_charge_max_actual, k.want_charge);
    EXPECT_DOUBLE_EQ(s.cab().cab_ctrl.pcs_discharge_max_actual, k.want_discharge);
    EXPECT_EQ(s.site.program("TOU power must >= 0 current value is -10 ,will use 0!"), k.period_power < 0 ? 1 : 0);
    // The local tou is destroyed before s, whose destructor is the next to clear this pointer, so
    // it is cleared here while its target still exists.
    microgrid::microgrid_ctrl.current_tou_info = nullptr;
  }
}

// ---- night flag ---------------------------------------------------------------------------

TEST(NightFlag, TurnsOnAfterTheHoldBelowOneKilowatt) {
  DcCabinet s({bms_with("BMS1")});
  // The PV power is bound when the row is built, and the flag is updated with it when the row
  // runs, after the clock has moved on.
  auto pv = [](float kw) { return [kw] { microgrid::update_dead_night_flag(kw); }; };
  auto night = [](int want) {
    return [want](CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(microgrid::microgrid_data.night_flag, want); };
  };
  // A reading of exactly 1.0 kW counts as daylight and throws the count away, although 179 s had
  // passed. From the restart, 179900 + 100 = 180000 ms turn the flag on, so here the hold is
  // reached at equality, unlike the cell-voltage hold. The way back to day needs the same 180 s at
  // 1 kW or more.
  vb::test::run_cycles(s.fixture(), {
                                         {"daylight", 0, nullptr, pv(5.0f), {}, night(0)},
                                         {"dusk starts the count", 1000, nullptr, pv(0.9f), {}, night(0)},
                                         {"179 s", 179000, nullptr, pv(0.9f), {}, night(0)},
                                         {"one reading of 1 kW", 500, nullptr, pv(1.0f), {}, night(0)},
                                         {"dark again: the count restarts", 500, nullptr, pv(0.9f), {}, night(0)},
                                         {"179.9 s after the restart", 179900, nullptr, pv(0.5f), {}, night(0)},
                                         {"180 s after the restart", 100, nullptr, pv(0.5f), {}, night(1)},
                                         {"1 kW for less than the hold", 1000, nullptr, pv(1.0f), {}, night(1)},
                                         {"1 kW for the hold", 180000, nullptr, pv(2.0f), {}, night(0)},
                                     });
}

// ---- AC site --------------------------------------------------------------------------------

// An AC cabinet's values.
struct Lc {
  // By default a cabinet is on line, without a fault, switched off, disconnected and has one PCS.
  // A nonzero en takes it out of the usable ones.
  int on_line = 1, en = 0, onoff = 0, connect = 0, pcs = 1;
  double soc = 50;
  int capacity = 100;
};

// A site model of hand-made AC cabinets, emptied again afterwards.
class AcModel {
 public:
  explicit AcModel(const std::vector<Lc> &cabinets) {
    // The site model is global, so cabinets left by an earlier test are removed before the new
    // ones are entered.
    vb::test::clear_site_model();
    reset_ctrl();
    microgrid::Cabinet_t &cabs = microgrid::dev_info_all.cabinet_info;
    cabs.num = static_cast<int>(cabinets.size());
    for (int i = 0; i < cabs.num; ++i) {
      cabinet_inside_t *c = cabs.cabinet_inside[i] = new cabinet_inside_t();
      const Lc &v = cabinets[i];
      // Numbers run from LC1, one ahead of the index, and the AC reader finds the cabinet's device
      // by this number.
      std::snprintf(c->no, sizeof c->no, "LC%d", i + 1);
      c->pcs.num = v.pcs;
      c->cab_data.on_line = v.on_line;
      c->cab_data.en = v.en;
      c->cab_data.onoff = v.onoff;
      c->cab_data.connect = v.connect;
      c->cab_data.SOC_average = v.soc;
      c->cab_cfg.capacity = v.capacity;
    }
  }
  ~AcModel() {
    vb::test::clear_site_model();
    reset_ctrl();
  }
  AcModel(const AcModel &) = delete;
  AcModel &operator=(const AcModel &) = delete;
  static cabinet_inside_t &cab(int i) { return *microgrid::dev_info_all.cabinet_info.cabinet_inside[i]; }
};

TEST(AcSite, StateSummaries) {
  struct Case {
    const char *name;
    std::vector<Lc> cabinets;
    int on_line, on_statu, off_statu, grid_statu, offgrid_statu;
  };
  // The two grid summaries are not opposites. With one cabinet connected and one not, both are 0;
  // with a connected but faulted cabinet both are 1, because the fault keeps it from counting as
  // connected for offgrid_statu only. A single usable cabinet that is on is enough to bring
  // off_statu to 0.
  const Case cases[] = {
      {"no cabinet", {}, 0, 0, 0, 0, 0},
      {"online, usable, off and disconnected", {{.onoff = 0, .connect = 0}}, 1, 1, 1, 0, 1},
      {"on and connected", {{.onoff = 1, .connect = 1}}, 1, 1, 0, 1, 0},
      {"offline cabinets only", {{.on_line = 0}, {.on_line = 0}}, 0, 0, 0, 0, 0},
      {"a faulted cabinet on does not count", {{.en = 1, .onoff = 1, .connect = 1}}, 1, 1, 1, 1, 1},
      {"one on of two", {{.onoff = 0, .connect = 1}, {.onoff = 1, .connect = 1}}, 1, 1, 0, 1, 0},
      {"mixed connection", {{.connect = 1}, {.connect = 0}}, 1, 1, 1, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    AcModel m(k.cabinets);
    microgrid::calculate_lc_data();
    const microgrid::microgrid_data_t &d = microgrid::microgrid_data;
    EXPECT_EQ(d.on_line, k.on_line);
    EXPECT_EQ(d.on_statu, k.on_statu);
    EXPECT_EQ(d.off_statu, k.off_statu);
    EXPECT_EQ(d.grid_statu, k.grid_statu);
    EXPECT_EQ(d.offgrid_statu, k.offgrid_statu);
  }
}

TEST(AcSite, PvSummariesCountOnlineInverters) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> inverters;  // on_line, statu
    int pv_on, pv_off;
  };
  // The off summary needs an inverter on line and none of those on line switched on, so one that
  // is on brings it to 0. The first summary is 1 even for an inverter that is off, so both can be
  // 1 together. Inverters off line count for neither.
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"online and off", {{1, 0}}, 1, 1},
      {"online and on", {{1, 0}, {1, 1}}, 1, 0},
      {"offline one on", {{0, 1}}, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    AcModel m({});
    microgrid::Dev_PV_t &pv = microgrid::dev_info_all.pv;
    pv.num = static_cast<int>(k.inverters.size());
    for (int i = 0; i < pv.num; ++i) {
      pv.dev[i].info.pv_data.on_line = k.inverters[i].first;
      pv.dev[i].info.pv_data.statu = k.inverters[i].second;
    }
    // The argument chooses the summary, 1 for the first and 0 for the off one; it is not a state
    // to be set.
    EXPECT_EQ(microgrid::flush_pv_onoff(1), k.pv_on);
    EXPECT_EQ(microgrid::flush_pv_onoff(0), k.pv_off);
  }
}

TEST(AcSite, SocMeanStaysAPercentageAndScalesFollowCapacity) {
  // The offline cabinet still holds a stale 90 %, the last one has no PCS.
  AcModel m({{.soc = 60, .capacity = 100}, {.on_line = 0, .soc = 90, .capacity = 300}, {.pcs = 0, .soc = 40, .capacity = 0}});
  microgrid::microgrid_ctrl.chargeMaxPower = -200.0;
  microgrid::microgrid_ctrl.dischargeMaxPower = 400.0;
  // The capacities add up to 100 + 300 + 0 = 400, the offline cabinet included, which gives scales
  // of 0.25, 0.75 and 0. The second cabinet's limits follow as -200 x 0.75 = -150 and 400 x 0.75 =
  // 300.
  microgrid::calculate_lc_data();
  const microgrid::microgrid_data_t &d = microgrid::microgrid_data;
  // Only the first cabinet enters the mean: the second is off line and the third has no PCS. The
  // floor of 40 still comes from the third, so the floor and the mean do not cover the same
  // cabinets.
  EXPECT_DOUBLE_EQ(d.SOC_average, 60.0);
  EXPECT_DOUBLE_EQ(d.SOC_ceiling, 60.0);
  EXPECT_DOUBLE_EQ(d.SOC_floor, 40.0);
  EXPECT_DOUBLE_EQ(AcModel::cab(0).cab_cfg.scale, 0.25);
  EXPECT_DOUBLE_EQ(AcModel::cab(1).cab_ctrl.charge_max_cfg, -150.0);
  EXPECT_DOUBLE_EQ(AcModel::cab(1).cab_ctrl.discharge_max_cfg, 300.0);
  EXPECT_DOUBLE_EQ(AcModel::cab(2).cab_cfg.scale, 0.0);
}

TEST(AcSite, NoUsableCabinetGivesAnEmptySocMean) {
  // One cabinet is off line and the other has a nonzero en, so two different reasons leave no
  // cabinet to average and the division by a count of 0 must be avoided.
  AcModel m({{.on_line = 0, .soc = 70}, {.en = 3, .soc = 80}});
  microgrid::calculate_lc_data();
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.SOC_average, 0.0);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.SOC_ceiling, 0.0);
  // With no cabinet to compare, the floor ends at 100 and the ceiling at 0, so the floor is above
  // the ceiling. Code that uses the range has to expect this.
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.SOC_floor, 100.0);
}

// ---- AC cabinet reader ----------------------------------------------------------------------

TEST(AcCabinetReader, CabinetDeviceTagsFillTheCabinet) {
  // The template has neither a reactive power nor a "PhaseBPower" tag, and the two gaps are
  // treated differently below: the reactive power goes to 0, the phase power keeps its old value.
  PeDevice lc{"LC1",
              "",
              {{"Online", "int"}, {"OnOffStatus", "int"}, {"ConnectStatus", "int"}, {"ActivePower", "float"},
               {"SOC", "float"}, {"SysStatus", "int"}, {"ProhibiteCha", "int"}, {"PhaseAPower", "int"},
               {"MaxChargePower", "float"}, {"MaxDischaPower", "float"}, {"LcCapacity", "int"}},
              "",
              "LC"};
  CabinetSite site({lc});
  const std::pair<const char *, double> values[] = {
      {"OnOffStatus", 1},  {"ConnectStatus", 1},     {"ActivePower", -42.5}, {"SOC", 66},
      {"SysStatus", 0},    {"ProhibiteCha", 1},      {"PhaseAPower", -14},   {"MaxChargePower", 90},
      {"MaxDischaPower", 110}, {"LcCapacity", 0}};
  for (const auto &[tag, v] : values) site.report("LC1", tag, v);
  // The cabinet starts off line, so the on_line of 1 checked below must come from the reader.
  AcModel m(std::vector<Lc>{{.on_line = 0}});
  cabinet_inside_t &cab = AcModel::cab(0);
  std::snprintf(cab.no, sizeof cab.no, "LC1");
  cab.cab_data.pcs_output_repower = 3.0;
  cab.cab_data.PhasePowerB = 8;  // "PhaseBPower" is missing: kept
  // The reader adds this target to the site's sum, which AcModel has reset to 0, so -20 is
  // expected there.
  cab.cab_ctrl.pcs_exp_power.store(-20.0);
  EXPECT_EQ(microgrid::lc_flush_data(&cab), 0);
  const microgrid::_data &d = cab.cab_data;
  EXPECT_EQ(d.on_line, 1);
  EXPECT_EQ(d.onoff, 1);
  EXPECT_EQ(d.connect, 1);
  EXPECT_DOUBLE_EQ(d.pcs_output_power, -42.5);
  EXPECT_DOUBLE_EQ(d.pcs_output_repower, 0.0);
  EXPECT_DOUBLE_EQ(d.SOC_average, 66.0);
  EXPECT_EQ(d.prohibited_char, 1);
  EXPECT_EQ(d.PhasePowerA, -14);
  EXPECT_EQ(d.PhasePowerB, 8);
  // The device reports its charge limit as a positive 90; the model keeps charge negative, so the
  // reader turns the sign.
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_charge_max_actual, -90.0);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_discharge_max_actual, 110.0);
  // A reported capacity of 0 must not reach the model, where it would take the cabinet's share of
  // the site limits away.
  EXPECT_EQ(cab.cab_cfg.capacity, 100);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.pcs_exp_power_actual, -20.0);
  microgrid::get_phase_power_ac(&cab);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.PhasePower[0], -14.0);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.PhasePower[1], 8.0);
}

// ---- DC SOC ---------------------------------------------------------------------------------

TEST(DcSite, CabinetWithoutBmsHasSocZeroAndStaysOutOfTheMean) {
  AcModel m({{.soc = 37}, {.soc = 80}});
  cabinet_inside_t &bare = AcModel::cab(0);
  // Only the number of BMS is set, which is enough for the site mean to count this cabinet; the
  // other one keeps 0.
  AcModel::cab(1).bms.num = 1;
  // Raised by hand, as the PCS reader would do, so that the clearing by the BMS reader can be
  // seen.
  bare.cab_ctrl.bms_charge_enabled = 1;
  bare.cab_ctrl.bms_discharge_enabled = 1;
  // Having no BMS is no error, but the SOC of 37 must go to 0 and both flags must fall, since no
  // battery stands behind the cabinet.
  EXPECT_EQ(microgrid::bms_flush_data(&bare), microgrid::SUCCESS);
  EXPECT_DOUBLE_EQ(bare.cab_data.SOC_average, 0.0);
  EXPECT_EQ(bare.cab_ctrl.bms_charge_enabled, 0);
  EXPECT_EQ(bare.cab_ctrl.bms_discharge_enabled, 0);
  // The mean divides by the cabinets with a BMS only. Counting the bare one with its 0 would give
  // (0 + 80) / 2 = 40. The result is both returned and stored in microgrid_data.
  EXPECT_DOUBLE_EQ(microgrid::get_soc_average(), 80.0);
  EXPECT_DOUBLE_EQ(microgrid::microgrid_data.SOC_average, 80.0);
}

}  // namespace
