// The walks over the site model (cabinets, PCS, MPPT chargers), the
// per-cabinet limit callbacks, the grid-connection check, the strategy in
// force, and the hook table the strategies reach them through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microgrid/iterators.h"
#include "microgrid/micro_site.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "strategy/manual_protect.h"

namespace {

using microgrid::cabinet_inside_t;

// A site model of cabinets holding the given numbers of PCS (and as many
// MPPT chargers), the program log captured; emptied again afterwards.
class Model {
 public:
  // The old log level is saved in the initialiser list, before the body overwrites it, and the
  // capture is already running when the body starts. Everything built here is process-wide state,
  // so at most one Model may exist at a time.
  explicit Model(const std::vector<int> &pcs_per_cabinet) : saved_level_(g_ems_log_level) {
    // Debug level lets the low-priority lines through to the capture, which program() counts.
    g_ems_log_level = LOG_DEBUG;
    vb::test::clear_site_model();
    microgrid::Cabinet_t &cabs = microgrid::dev_info_all.cabinet_info;
    // The count must match the filled slots: cabinet() and the walks dereference each entry below
    // num without a null check.
    cabs.num = static_cast<int>(pcs_per_cabinet.size());
    for (int i = 0; i < cabs.num; ++i) {
      cabs.cabinet_inside[i] = new cabinet_inside_t();
      cabs.cabinet_inside[i]->pcs.num = pcs_per_cabinet[i];
      // Equal counts let one table of expected "c.d" positions serve both the PCS walk and the
      // MPPT walk.
      cabs.cabinet_inside[i]->mppt.num = pcs_per_cabinet[i];
    }
    // The hook tests replace entries of this table, so each model starts from the defaults again.
    vb::microgrid::model_seams() = vb::microgrid::default_model_seams();
  }
  ~Model() {
    vb::test::clear_site_model();
    microgrid::microgrid_data = {};
    microgrid::microgrid_ctrl.choose_func = 0;
    // A test points this at a period on its own stack, so the pointer must not survive into the
    // next test.
    microgrid::microgrid_ctrl.current_tou_info = nullptr;
    microgrid::microgrid_ctrl.pcs_exp_power.store(0.0);
    vb::microgrid::model_seams() = vb::microgrid::default_model_seams();
    g_ems_log_level = saved_level_;
  }
  // A copy would clear the global model a second time and put the log level back while the first
  // is still in use.
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  static cabinet_inside_t &cabinet(int i) { return *microgrid::dev_info_all.cabinet_info.cabinet_inside[i]; }
  // The index of a cabinet record, or -1.
  static int index_of(const cabinet_inside_t *cab) {
    // Compares addresses, not contents, so a callback given a copy of a record is reported as -1.
    for (int i = 0; i < microgrid::dev_info_all.cabinet_info.num; ++i)
      if (&cabinet(i) == cab) return i;
    return -1;
  }
  int program(const std::string &needle) const { return cap_.count(vb::LOG_STREAM_PROGRAM, needle); }

 private:
  int saved_level_;
  vb::LogCapture cap_;
};

// ---- the walk over the cabinets -----------------------------------------------------------------

// What a walk's callback saw, and the code it returns at one cabinet.
struct CabinetScript {
  std::vector<int> called;
  int fail_at = -1;
  int code = 0;
  // The index is recorded before the result is chosen, so a failing cabinet still appears in
  // called. With fail_at at -1 no valid index matches and the walk sees only zeros.
  int step(const cabinet_inside_t *cab) {
    const int i = Model::index_of(cab);
    called.push_back(i);
    return i == fail_at ? code : 0;
  }
};
// The plain walk passes its callback nothing but the cabinet, so that variant has to keep its
// script in a global; the other variant gets its script through the void pointer.
CabinetScript g_cab_script;

int scripted_cabinet(cabinet_inside_t *cab) { return g_cab_script.step(cab); }
int scripted_cabinet_arg(cabinet_inside_t *cab, void *arg) { return static_cast<CabinetScript *>(arg)->step(cab); }

// code is what the callback returns, want what the walk returns. They differ on purpose: each
// failing case expects 1, and the particular error code shows only in the log text.
struct WalkCase {
  const char *name;
  int cabinets;
  int fail_at;
  int code;
  std::vector<int> want_called;
  int want;
  const char *want_log;  // the error line, or null for none
};

// For "fails on cabinet 1" the callback returns 0 at cabinet 0 and PCS_ERR at cabinet 1, so
// cabinet 2 is not visited: called is {0, 1}, the result 1, with one error line.
TEST(CabinetWalk, StopsAtTheFirstFailureAndLogsItsText) {
  const std::vector<WalkCase> cases = {
      {"every cabinet succeeds", 3, -1, 0, {0, 1, 2}, 0, nullptr},
      {"fails on cabinet 1", 3, 1, microgrid::PCS_ERR, {0, 1}, 1, "ERR: pcs template cfg error"},
      {"fails on cabinet 0", 3, 0, microgrid::METER_GRID_ERR, {0}, 1, "ERR: meter_grid template cfg error"},
      {"fails on the last", 2, 1, microgrid::BMS_ERR, {0, 1}, 1, "ERR: bms template cfg error"},
      {"no cabinet", 0, -1, 0, {}, 0, nullptr},
  };
  for (const WalkCase &k : cases) {
    for (const bool with_arg : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (with_arg ? " (with argument)" : ""));
      // A new Model for each pass also means a new capture, without which the counts of 1 below
      // would add up over the cases.
      Model m(std::vector<int>(k.cabinets, 1));
      CabinetScript local{{}, k.fail_at, k.code};
      g_cab_script = local;
      const int got = with_arg ? microgrid::traverse_cab_dev_func_arg(scripted_cabinet_arg, &local)
                               : microgrid::traverse_cab_dev_func(scripted_cabinet);
      EXPECT_EQ(got, k.want);
      EXPECT_EQ(with_arg ? local.called : g_cab_script.called, k.want_called);
      // Counting the bare prefix first rules out a second error line; the check after it then
      // proves that the single line has the right text.
      EXPECT_EQ(m.program("ERR: "), k.want_log ? 1 : 0);
      if (k.want_log) {
        EXPECT_EQ(m.program(k.want_log), 1);
      }
    }
  }
}

// ---- the walks over the PCS and the MPPT chargers -----------------------------------------------

// "c.d" of each device a walk called, and the result it returns at one.
struct DeviceScript {
  std::vector<std::string> called;
  std::string fail_at;
  int result = 0;
  const char *tag = nullptr;
  void *value = nullptr;
};
DeviceScript g_dev_script;

// Turns a device's address back into its position: the second PCS of cabinet 0 gives "0.1". The
// member pointer selects the list to search. An address outside the list gives "?", which no
// expected sequence contains, so a wrong pointer fails the test.
template <class List>
std::string where(const void *dev, List cabinet_inside_t::*list) {
  for (int c = 0; c < microgrid::dev_info_all.cabinet_info.num; ++c)
    for (int d = 0; d < (Model::cabinet(c).*list).num; ++d)
      if (&(Model::cabinet(c).*list).dev[d] == dev) return std::to_string(c) + "." + std::to_string(d);
  return "?";
}

// An empty fail_at equals no position, so each call then returns 0.
int scripted(const std::string &at, const char *tag, void *value) {
  g_dev_script.called.push_back(at);
  g_dev_script.tag = tag;
  g_dev_script.value = value;
  return at == g_dev_script.fail_at ? g_dev_script.result : 0;
}
int scripted_pcs(microgrid::_pcs_t *pcs, const char *tag, void *value) {
  return scripted(where(pcs, &cabinet_inside_t::pcs), tag, value);
}
int scripted_mppt(microgrid::_mppt_t *mppt, const char *tag, void *value) {
  return scripted(where(mppt, &cabinet_inside_t::mppt), tag, value);
}

struct DeviceCase {
  const char *name;
  std::string fail_at;
  int result;
  std::vector<std::string> want_called;
  int want;
};

// Cabinet 0 has three devices and cabinet 1 two. A 1 at "0.0" skips "0.1" and "0.2", goes on with
// "1.0", and is not passed on: the walk returns 0. A 7 at "0.1" stops everything and is itself the
// result.
TEST(DeviceWalk, ResultOneSkipsTheCabinetAnotherEndsTheWalk) {
  const std::vector<DeviceCase> cases = {
      {"all succeed", "", 0, {"0.0", "0.1", "0.2", "1.0", "1.1"}, 0},
      {"1 skips the rest of cabinet 0", "0.0", 1, {"0.0", "1.0", "1.1"}, 0},
      {"1 on the last of a cabinet", "0.2", 1, {"0.0", "0.1", "0.2", "1.0", "1.1"}, 0},
      {"7 ends the walk", "0.1", 7, {"0.0", "0.1"}, 7},
      {"-1 ends the walk in cabinet 1", "1.0", -1, {"0.0", "0.1", "0.2", "1.0"}, -1},
  };
  int value = 42;
  for (const DeviceCase &k : cases) {
    for (const bool mppt : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (mppt ? " (MPPT)" : " (PCS)"));
      Model m({3, 2});
      // The assignment also sets tag and value back to null, so the checks below see what this
      // walk passed on.
      g_dev_script = {{}, k.fail_at, k.result};
      const int got = mppt ? microgrid::traverse_mppt(scripted_mppt, "OnOff", &value)
                           : microgrid::traverse_pcs(scripted_pcs, "OnOff", &value);
      EXPECT_EQ(got, k.want);
      EXPECT_EQ(g_dev_script.called, k.want_called);
      EXPECT_STREQ(g_dev_script.tag, "OnOff");
      EXPECT_EQ(g_dev_script.value, &value);
    }
  }
}

// ---- the limit callbacks ------------------------------------------------------------------------

struct LimitCase {
  const char *name;
  double charge_max, discharge_max, pv_max;
  std::vector<double> scales;
  std::vector<double> want_charge, want_discharge;
  double want_mppt_max;  // per cabinet, from traverse_dev_cfg_callback
};

// Each cabinet gets the site limit times its scale, charge as a negative and discharge as a
// positive whatever the sign of the setting: 100 at scale 0.5 gives -50 for charge. The PV limit
// ignores the scale and is split evenly: 90 over three cabinets is 30 each, even for the one at
// scale 0.
TEST(LimitCallbacks, CabinetLimitsFromTheSiteLimitsAndTheScale) {
  const std::vector<LimitCase> cases = {
      {"two cabinets", -100, 80, 60, {0.25, 0.75}, {-25, -75}, {20, 60}, 30},
      {"signs of the settings dropped", 100, -80, 90, {0.5, 0.5, 0}, {-50, -50, 0}, {40, 40, 0}, 30},
  };
  for (const LimitCase &k : cases) {
    for (const bool with_pv : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (with_pv ? " (with PV)" : ""));
      Model m(std::vector<int>(k.scales.size(), 1));
      microgrid::microgrid_ctrl.chargeMaxPower = k.charge_max;
      microgrid::microgrid_ctrl.dischargeMaxPower = k.discharge_max;
      microgrid::microgrid_ctrl.pvMax = k.pv_max;
      for (std::size_t i = 0; i < k.scales.size(); ++i) {
        Model::cabinet(static_cast<int>(i)).cab_cfg.scale = k.scales[i];
        // A marker no calculation here yields; the callback without PV must leave it untouched.
        Model::cabinet(static_cast<int>(i)).cab_cfg.mppt_power_max = -7;
      }
      EXPECT_EQ(microgrid::traverse_cab_dev_func(with_pv ? microgrid::traverse_dev_cfg_callback
                                                         : microgrid::traverse_cab_scale_flush_callback),
                0);
      for (std::size_t i = 0; i < k.scales.size(); ++i) {
        const cabinet_inside_t &cab = Model::cabinet(static_cast<int>(i));
        EXPECT_DOUBLE_EQ(cab.cab_ctrl.charge_max_cfg, k.want_charge[i]) << i;
        EXPECT_DOUBLE_EQ(cab.cab_ctrl.discharge_max_cfg, k.want_discharge[i]) << i;
        EXPECT_DOUBLE_EQ(cab.cab_cfg.mppt_power_max, with_pv ? k.want_mppt_max : -7) << i;
      }
    }
  }
}

// ---- the grid-connection check ------------------------------------------------------------------

struct ConnectCase {
  const char *name;
  int grid_statu;
  std::vector<int> pf_network;  // cabinet 0 holds the first, cabinet 1 the rest
  int want;
};

// The site state changes only if every PCS reads the same valid value. {0, 0, -1} on a connected
// site stays 1, although the two readable ones agree on 0. With no PCS the state is kept too.
TEST(ConnectCheck, FollowsThePcsOnlyWhenTheyAllAgree) {
  const std::vector<ConnectCase> cases = {
      {"all agree with the site", 1, {1, 1, 1}, 1},
      {"all went off-grid", 1, {0, 0, 0}, 0},
      {"all went grid-connected", 0, {1, 1, 1}, 1},
      {"disagreeing, stays connected", 1, {1, 0, 1}, 1},
      {"disagreeing, stays off-grid", 0, {0, 1, 1}, 0},
      {"one unreadable, stays off-grid", 0, {1, -1, 1}, 0},
      {"one unreadable, stays connected", 1, {0, 0, -1}, 1},
      {"no PCS", 1, {}, 1},
  };
  for (const ConnectCase &k : cases) {
    SCOPED_TRACE(k.name);
    const int n = static_cast<int>(k.pf_network.size());
    // Three values become one PCS in cabinet 0 and two in cabinet 1, so the agreement has to hold
    // across cabinets. The empty case still has a cabinet, just without PCS.
    Model m(n == 0 ? std::vector<int>{0} : std::vector<int>{1, n - 1});
    for (int i = 0; i < n; ++i) {
      cabinet_inside_t &cab = Model::cabinet(i == 0 ? 0 : 1);
      cab.pcs.dev[i == 0 ? 0 : i - 1].info.pcs_data.PF_network = k.pf_network[i];
    }
    // This is the previous state, which check_connect falls back on and then overwrites with its
    // result, so it has to be set before the call.
    microgrid::microgrid_data.grid_statu = k.grid_statu;
    EXPECT_EQ(microgrid::check_connect(), k.want);
    EXPECT_EQ(microgrid::microgrid_data.grid_statu.load(), k.want);
    // Starting from true makes the case without PCS count as all connected, so
    // pcs_check_connect(1) is expected to return 0 there as well.
    bool all_connected = true;
    for (int v : k.pf_network) all_connected = all_connected && v == 1;
    EXPECT_EQ(microgrid::pcs_check_connect(1) == 0, all_connected);
  }
}

// ---- the strategy in force ----------------------------------------------------------------------

struct ModeCase {
  const char *name;
  int choose_func;
  int period_strategy;  // -2: no period in force
  int want;
  const char *want_tou_line;
};

// Only choose_func 5 looks at the period, whose strategies 0, 1, 2 and 3 become modes 3, 2, 4 and
// 1; another strategy gives -1. Without a period the 5 comes back unchanged. With choose_func 2, a
// period of strategy 2 is ignored and the result is 2, not 4.
TEST(ModeSelect, TimeOfUsePeriodMapsItsStrategy) {
  const std::vector<ModeCase> cases = {
      {"period PV storage", 5, 0, 3, "当前是TOU"},
      {"period surplus to grid", 5, 1, 2, "当前是TOU"},
      {"period standby", 5, 2, 4, "当前是TOU"},
      {"period demand fixed", 5, 3, 1, "当前是TOU"},
      {"period of another strategy", 5, 4, -1, "当前是TOU"},
      {"time of use, no period", 5, -2, 5, "当前不是TOU"},
      {"surplus to grid with a period", 2, 2, 2, "当前不是TOU"},
      {"demand fixed, no period", 1, -2, 1, "当前不是TOU"},
  };
  for (const ModeCase &k : cases) {
    SCOPED_TRACE(k.name);
    Model m({1});
    TOU_local_info_t period{};
    period.strategy = k.period_strategy;
    microgrid::microgrid_ctrl.choose_func = k.choose_func;
    microgrid::microgrid_ctrl.current_tou_info = k.period_strategy == -2 ? nullptr : &period;
    EXPECT_EQ(microgrid::mode_select(), k.want);
    EXPECT_EQ(m.program(k.want_tou_line), 1);
    // Both possible lines contain this text, so a count of 1 shows that the other one was not
    // logged as well.
    EXPECT_EQ(m.program("TOU"), 1);
    EXPECT_EQ(m.program("当前的策略模式:" + std::to_string(k.want)), 1);
  }
}

// ---- the hook table -----------------------------------------------------------------------------

std::vector<int> g_shared_out;
// Returning 0 keeps the walk going; another code would end it at the first cabinet and leave the
// second unrecorded.
int record_share(cabinet_inside_t *cab) {
  g_shared_out.push_back(Model::index_of(cab));
  return 0;
}

// A request of 12.5 kW must arrive unchanged as the site set-point and then reach the share hook
// once per cabinet, in index order: {0, 1}.
TEST(InstallHooks, ManualProtectOnADcSiteWalksTheCabinets) {
  Model m({1, 2});
  // Site limits the request stays inside (the site set-point is limited by them).
  microgrid::microgrid_ctrl.dischargeMaxPower = 100;
  microgrid::microgrid_ctrl.chargeMaxPower = -100;
  vb::microgrid::install_hooks();
  // Set after the Model is built, since its constructor puts the default seams back.
  vb::microgrid::model_seams().cabinet_pcs_exp_power_set = record_share;
  g_shared_out.clear();
  protect_apply(MODE_MICROGRID_DC, 12.5, 0);
  EXPECT_EQ(g_shared_out, (std::vector<int>{0, 1}));
  EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.pcs_exp_power.load(), 12.5);
  // The Model destructor does not reset these two limits, so the test clears them itself.
  microgrid::microgrid_ctrl.dischargeMaxPower = 0;
  microgrid::microgrid_ctrl.chargeMaxPower = 0;
  EXPECT_EQ(m.program("traverse_cab_dev_func not built"), 0);
}

// The inputs stay the same on both sides of install_hooks, so the change from -1 to 2 can come
// only from the table. The 2 is the mapping of period strategy 1, which shows that the call
// reached the engine's own selection.
TEST(InstallHooks, StrategyInForceThroughTheTable) {
  Model m({1});
  TOU_local_info_t period{};
  period.strategy = 1;
  microgrid::microgrid_ctrl.choose_func = 5;
  microgrid::microgrid_ctrl.current_tou_info = &period;
  EXPECT_EQ(::mode_select(), -1);  // the default: no engine
  vb::microgrid::install_hooks();
  EXPECT_EQ(::mode_select(), 2);
}

}  // namespace
