// Control safety, cycle by cycle: a stop, a fault, a prohibition, a value
// that is not a number, a limit of the wrong sign or a request beyond the
// rating never starts a PCS, reverses its power or drives it past what it
// was asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adapter/pe_fixture.h"
#include "common/json.h"
#include "ems/actuation.h"
#include "ems/ems_callbacks.h"
#include "ems/group_commands.h"
#include "ems/protected_site.h"
#include "ems/protections.h"
#include "platform/fsutil.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/cycle_table.h"
#include "support/test_support.h"

using vb::test::bms_device;
using vb::test::call;
using vb::test::int_value;
using vb::test::pcs_device;
using vb::test::PeDevice;
using vb::test::Protected;
using vb::test::tags_of;
using vb::test::Write;
using vb::test::Writes;

namespace {

// ---- the PCS models -------------------------------------------------------------------------

// A PCS model as the tests drive it: its device, its set-point tags, the
// writes that start it, and what it reports running and stopped.
struct Model {
  const char *name;
  PeDevice device;
  std::vector<std::string> active, reactive;
  Writes start;
  Writes running, stopped;
};

PeDevice vendor_pcs(const char *adapter, std::vector<std::string> ints, std::vector<std::string> floats) {
  ints.insert(ints.end(), {"DevFault", "TotalFailure"});
  std::map<std::string, std::string> tags = tags_of(ints);
  for (const std::string &f : floats) tags[f] = "float";
  return {"PCS", adapter, tags};
}

const std::vector<Model> &models() {
  static const std::vector<Model> m = {
      {"common adapter", pcs_device("PCS"), {"ActPowSet"}, {"ReactPowSet"}, {{"StartStop", 1}}, {{"RunState", 1}},
       {{"RunState", 0}}},
      {"inovance",
       vendor_pcs("inovance", {"RunStatu", "StartCtr", "StandbyCtr", "WorkMode", "FaultRst", "setConnect"},
                  {"ActPowSet", "ReactPowSet"}),
       {"ActPowSet"},
       {"ReactPowSet"},
       {{"StartCtr", 1}, {"StandbyCtr", 1}},
       {{"RunStatu", 1}},
       {{"RunStatu", 0}}},
      {"inpower",
       vendor_pcs("inpower", {"ControlMode", "SetRemoteLocal", "FaultRun", "FaultStop", "RunStatu", "Stoppage"},
                  {"ASplitPhaseActPowSet", "BSplitPhaseActPowSet", "CSplitPhaseActPowSet", "ASplitPhaseReactPowSet",
                   "BSplitPhaseReactPowSet", "CSplitPhaseReactPowSet", "ActivePower", "ReactivePower"}),
       {"ASplitPhaseActPowSet", "BSplitPhaseActPowSet", "CSplitPhaseActPowSet"},
       {"ASplitPhaseReactPowSet", "BSplitPhaseReactPowSet", "CSplitPhaseReactPowSet"},
       {{"SetRemoteLocal", 1}, {"FaultRun", 1}},
       {{"ControlMode", 1}, {"RunStatu", 1}, {"Stoppage", 0}},
       {{"ControlMode", 0}, {"RunStatu", 0}, {"Stoppage", 1}}},
  };
  return m;
}

bool has(const Writes &writes, const Write &w) {
  for (const Write &x : writes)
    if (x == w) return true;
  return false;
}

// ---- the site ---------------------------------------------------------------------------------

// A cabinet in manual mode with its protections and "EMS" commands wired,
// limits that let 200 kW through either way, every field write kept.
class SafetySite : public Protected {
 public:
  explicit SafetySite(const PeDevice &pcs = pcs_device("PCS"), std::vector<PeDevice> more = {bms_device()})
      : Protected(with(pcs, std::move(more))) {
    EXPECT_EQ(collector_flush_variant_monitor_add(get_pcs_ctrl_var(), ems_contrl_tab, EMS_CONTRL_TAB_SIZE,
                                                  ems_contrl_data_change_cb),
              0);
    g_usercfg_variant.ControlMode = 0;
    g_usercfg_variant.en_bms_power_limit = 0;
    set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
    set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
    set_ems_power_limits(200);
  }
  ~SafetySite() { set_pcs_stop_hold(false); }

  void set_ems_power_limits(double kw) {
    set_ems("MaxChargePower", kw, TYPE_TAG_FLOAT);
    set_ems("MaxDischaPower", kw, TYPE_TAG_FLOAT);
  }
  void reports(const std::string &no, const Writes &w) {
    for (const Write &x : w) report(no, x.tag, x.value);
  }
  // The field writes and the "EMS" writes they cause, all applied; the
  // field writes kept.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      const Writes w = apply();
      seen.insert(seen.end(), w.begin(), w.end());
      ASSERT_TRUE(settled());
    }
  }
  // The operator's set-point through "EMS.SetPower", and the same as a
  // strategy's request.
  void ask(double active, double reactive) {
    set_ems("SetRePower", reactive, TYPE_TAG_FLOAT);
    feed("EMS", "SetPower", active);
    lc_power_info_t r{active, reactive, 0, 0, 0};
    set_lc_power(&r);
    settle();
  }
  double sum(const std::vector<std::string> &tags) {
    double s = 0;
    for (const std::string &t : tags) s += field("PCS", t);
    return s;
  }

  Writes seen;

 private:
  static std::vector<PeDevice> with(const PeDevice &pcs, std::vector<PeDevice> more) {
    more.insert(more.begin(), pcs);
    return more;
  }
};

// A cause that stops the cabinet, and what takes it back.
struct Stop {
  const char *what;
  std::function<void(SafetySite &)> raise, lift;
};

const std::vector<Stop> &stops() {
  static const std::vector<Stop> s = {
      {"system fault (PCS device fault)", [](SafetySite &c) { c.feed("PCS", "DevFault", 1); },
       [](SafetySite &c) { c.feed("PCS", "DevFault", 0); }},
      {"both directions prohibited",
       [](SafetySite &c) {
         c.feed("EMS", "UserStopCha1", 1);
         c.feed("EMS", "UserStopDisCha1", 1);
       },
       [](SafetySite &c) {
         c.feed("EMS", "UserStopCha1", 0);
         c.feed("EMS", "UserStopDisCha1", 0);
       }},
      {"operator stop (EMS.OnOff 0)", [](SafetySite &c) { c.feed("EMS", "OnOff", 0); },
       [](SafetySite &c) { c.feed("EMS", "OnOff", 1); }},
      {"group off command", [](SafetySite &) { set_total_pcs_onoff(0); }, [](SafetySite &) { set_total_pcs_onoff(1); }},
      {"fire",
       [](SafetySite &c) {
         c.feed("EMS", "ExFire", 1);
         ++c.trips;
       },
       [](SafetySite &c) { c.feed("EMS", "ExFire", 0); }},
  };
  return s;
}

}  // namespace

// Every stop source on a running and on a stopped PCS of each kind, with a
// reactive set-point of 40 kvar standing: zero active and reactive
// set-points, no start command, also for the requests that follow; once the
// cause is gone (or the next start command came) power flows again. One
// site per model (the tag database lives for the process).
class EveryStop : public ::testing::TestWithParam<int> {};

TEST_P(EveryStop, GivesZeroSetPointsAndStartsNoPcs) {
  const Model &m = models()[static_cast<std::size_t>(GetParam())];
  SafetySite c(m.device);
  for (const bool running : {true, false}) {
    for (const Stop &stop : stops()) {
      SCOPED_TRACE(std::string(m.name) + (running ? ", running, " : ", stopped, ") + stop.what);
      c.reports("PCS", running ? m.running : m.stopped);
      if (running) {
        c.ask(50, 40);
        ASSERT_NEAR(c.sum(m.active), 50, 1e-3);
        ASSERT_NEAR(c.sum(m.reactive), 40, 1e-3);
      }
      c.seen.clear();
      stop.raise(c);
      c.settle();
      EXPECT_NEAR(c.sum(m.active), 0, 1e-9) << "at once";
      EXPECT_NEAR(c.sum(m.reactive), 0, 1e-9) << "at once";
      c.ask(50, 40);
      c.ask(0, 40);
      EXPECT_NEAR(c.sum(m.active), 0, 1e-9);
      EXPECT_NEAR(c.sum(m.reactive), 0, 1e-9);
      for (const Write &start : m.start) EXPECT_FALSE(has(c.seen, start)) << "started: " << start;

      // The cause gone, or the next start command: the next request runs.
      stop.lift(c);
      c.settle();
      c.reports("PCS", m.running);
      c.ask(50, 40);
      EXPECT_NEAR(c.sum(m.active), 50, 1e-3);
      EXPECT_NEAR(c.sum(m.reactive), 40, 1e-3);
      c.ask(0, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ControlSafety, EveryStop, ::testing::Range(0, 3), [](const auto &info) {
  std::string n = models()[static_cast<std::size_t>(info.param)].name;
  for (char &ch : n)
    if (ch == ' ') ch = '_';
  return n;
});

// The operator's stop sends one all-zero request itself: not "SetPower" 0
// with the standing reactive set-point.
TEST(ControlSafety, TheOperatorsStopIsAnAllZeroRequest) {
  SafetySite c;
  c.report("PCS", "RunState", 1);
  c.ask(50, 40);
  const int zero = c.program(vb::test::kZeroRequest);
  c.feed("EMS", "OnOff", 0);
  c.settle();
  EXPECT_EQ(c.program(vb::test::kZeroRequest), zero + 1);
  EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
  EXPECT_EQ(c.field("PCS", "ReactPowSet"), 0) << "the standing reactive set-point is not sent again";
  EXPECT_TRUE(pcs_stop_hold());
  EXPECT_TRUE(has(c.seen, {"StartStop", 0})) << "the PCS is told to stop";
  EXPECT_DOUBLE_EQ(c.ems_value("SetPower"), 0);
}

// One dead band: a request within 0.001 kW is no request in every step, so
// it neither skips the fault checks nor starts a PCS.
TEST(ControlSafety, OneDeadBand) {
  const struct {
    double request;
    bool fault;
    bool start;
    double sent;
  } cycles[] = {
      {0.001, false, false, 0},  {-0.001, false, false, 0}, {0.0011, false, true, 0.0011},
      {-0.0011, false, true, -0.0011}, {0.001, true, false, 0}, {-0.001, true, false, 0},
      {0.0011, true, false, 0},
  };
  SafetySite c;
  for (const auto &cy : cycles) {
    SCOPED_TRACE(std::to_string(cy.request) + (cy.fault ? " in a system fault" : ""));
    c.report("PCS", "RunState", 0);
    if (cy.fault) c.feed("PCS", "DevFault", 1);
    c.seen.clear();
    lc_power_info_t r{cy.request, 0, 0, 0, 0};
    set_lc_power(&r);
    c.settle();
    EXPECT_EQ(has(c.seen, {"StartStop", 1}), cy.start);
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), cy.sent, 1e-9);
    if (cy.fault) c.feed("PCS", "DevFault", 0);
  }
}

// A request that is not a number becomes a zero request with an ERR line;
// it passes no prohibition and reaches no register.
TEST(ControlSafety, RequestsThatAreNotNumbersAreZero) {
  const struct {
    double active, reactive, phase;
    bool zero;  // the whole request
  } cycles[] = {
      {NAN, 0, 0, true},  {INFINITY, 0, 0, true}, {-INFINITY, 0, 0, true}, {-50, NAN, 0, true},
      {-50, -INFINITY, 0, true}, {50, 10, NAN, false},
  };
  SafetySite c;
  c.feed("EMS", "UserStopCha1", 1);  // charging prohibited
  for (const auto &cy : cycles) {
    SCOPED_TRACE(std::to_string(cy.active) + " " + std::to_string(cy.reactive) + " " + std::to_string(cy.phase));
    c.report("PCS", "RunState", 0);
    c.site().cap.clear();
    c.seen.clear();
    lc_power_info_t r{cy.active, cy.reactive, cy.phase, 0, 0};
    set_lc_power(&r);
    c.settle();
    const lc_power_info_t stored = get_lc_power_info();
    EXPECT_TRUE(std::isfinite(stored.active_power) && std::isfinite(stored.reactive_power) &&
                std::isfinite(stored.phase_a_power));
    EXPECT_TRUE(std::isfinite(c.ems_value("LocalCtrlPower")));
    for (const Write &w : c.seen) EXPECT_TRUE(std::isfinite(w.value)) << w;
    if (cy.zero) {
      EXPECT_FALSE(has(c.seen, {"StartStop", 1}));
      EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
      EXPECT_EQ(c.field("PCS", "ReactPowSet"), 0);
      EXPECT_EQ(c.program("power request not a number"), 1);
    } else {
      EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-6);
      EXPECT_EQ(c.program("phase power of a request not a number"), 1);
    }
  }
}

// A limit that reads negative (a sign or unit problem of the BMS template,
// a rack current read negative) counts as 0: the result keeps the request's
// sign and never exceeds it; each source is said once per episode.
TEST(ControlSafety, LimitsOfTheWrongSignCountAsZero) {
  const struct {
    const char *what;
    double bms_charge, bms_discharge;  // "EMS.MaxChargePower", "EMS.MaxDischaPower"
    double ems_charge, ems_discharge;  // "EMS.chargeMaxPower", "EMS.dischargeMaxPower"
    double request, sent;
  } cycles[] = {
      {"BMS discharge limit -20, zero request", 100, -20, 200, 200, 0, 0},
      {"BMS discharge limit -20, discharge", 100, -20, 200, 200, 50, 0},
      {"BMS discharge limit -20, charge", 100, -20, 200, 200, -50, -50},
      {"BMS charge limit -20, zero request", -20, 100, 200, 200, 0, 0},
      {"BMS charge limit -20, charge", -20, 100, 200, 200, -50, 0},
      {"BMS charge limit -20, discharge", -20, 100, 200, 200, 50, 50},
      {"BMS limit not a number", NAN, NAN, 200, 200, 50, 0},
      {"EMS charge limit -20, charge", 100, 100, -20, 200, -50, 0},
      {"EMS charge limit -20, zero request", 100, 100, -20, 200, 0, 0},
      {"EMS discharge limit -20, discharge", 100, 100, 200, -20, 50, 0},
      {"EMS discharge limit -20, zero request", 100, 100, 200, -20, 0, 0},
      {"EMS discharge limit -20, charge", 100, 100, 200, -20, -50, -50},
      {"limits in order, charge", 30, 40, 200, 200, -50, -30},
      {"limits in order, discharge", 30, 40, 200, 200, 50, 40},
  };
  SafetySite c;
  c.report("PCS", "RunState", 1);
  g_usercfg_variant.en_bms_power_limit = 1;
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.what);
    c.set_ems("MaxChargePower", cy.bms_charge, TYPE_TAG_FLOAT);
    c.set_ems("MaxDischaPower", cy.bms_discharge, TYPE_TAG_FLOAT);
    c.set_ems("chargeMaxPower", cy.ems_charge, TYPE_TAG_FLOAT);
    c.set_ems("dischargeMaxPower", cy.ems_discharge, TYPE_TAG_FLOAT);
    lc_power_info_t r{cy.request, 0, 0, 0, 0};
    set_lc_power(&r);
    c.settle();
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), cy.sent, 1e-9);
    EXPECT_NEAR(c.ems_value("ExpectPower"), cy.sent, 1e-9);
  }
  // Each wrong limit was said once per episode: MaxDischaPower twice (two
  // episodes), the others once each.
  EXPECT_EQ(c.program("EMS.MaxDischaPower reads -20"), 1);
  EXPECT_EQ(c.program("EMS.MaxDischaPower reads nan"), 1);
  EXPECT_EQ(c.program("EMS.MaxChargePower reads -20"), 1);
  EXPECT_EQ(c.program("EMS.chargeMaxPower reads -20"), 1);
  EXPECT_EQ(c.program("EMS.dischargeMaxPower reads -20"), 1);

  // A rack current read negative makes a negative BMS charge limit: the
  // charge stops rather than turning into a discharge.
  c.set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.feed("BMS", "RackVoltage", 700);
  c.feed("BMS", "RackMaxChargeCur", -100);
  c.feed("BMS", "RackMaxDisChaCur", 50);
  ASSERT_DOUBLE_EQ(c.ems_value("MaxChargePower"), -70);
  ASSERT_DOUBLE_EQ(c.ems_value("MaxDischaPower"), 35);
  for (const double request : {0.0, -50.0, 50.0}) {
    SCOPED_TRACE(request);
    lc_power_info_t r{request, 0, 0, 0, 0};
    set_lc_power(&r);
    c.settle();
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), request < 0 ? 0 : std::min(request, 35.0), 1e-9);
  }
}

// The cabinet's rated apparent power bounds the set-points: the active power
// first, the reactive power within what is left; the episode is said once.
TEST(ControlSafety, TheRatingBoundsBothSetPoints) {
  const struct {
    double active, reactive;
    double sent_active, sent_reactive;
  } cycles[] = {
      {60, 80, 60, 80},      // exactly the rating
      {200, 0, 100, 0},      // twice the rating
      {-200, 30, -100, 0},   // the active power first
      {60, 1e6, 60, 80},     // 1e6 kvar
      {0, -1e6, 0, -100},
      {-80, -1e6, -80, -60},
      {50, 10, 50, 10},  // inside again: a new episode may start
      {300, 0, 100, 0},
  };
  SafetySite c;
  c.report("PCS", "RunState", 1);
  get_cabinet_info()->rated_power = 100;
  c.set_ems("dischargeMaxPower", 1000, TYPE_TAG_FLOAT);
  c.set_ems("chargeMaxPower", 1000, TYPE_TAG_FLOAT);
  for (const auto &cy : cycles) {
    SCOPED_TRACE(std::to_string(cy.active) + " kW " + std::to_string(cy.reactive) + " kvar");
    lc_power_info_t r{cy.active, cy.reactive, 0, 0, 0};
    set_lc_power(&r);
    c.settle();
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), cy.sent_active, 1e-3);
    EXPECT_NEAR(c.field("PCS", "ReactPowSet"), cy.sent_reactive, 1e-3);
  }
  EXPECT_EQ(c.program("request above the rated power of 100 kVA"), 2);

  // Without a positive rating no power goes out.
  get_cabinet_info()->rated_power = 0;
  lc_power_info_t r{50, 10, 0, 0, 0};
  set_lc_power(&r);
  c.settle();
  EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
  EXPECT_EQ(c.field("PCS", "ReactPowSet"), 0);
  EXPECT_EQ(c.program("rated_power of the cabinet settings is 0"), 1);
}

namespace {

// A request made on the "EMS" channel thread right after a protection
// callback, before the channel can apply the tags that callback queued.
std::function<void()> g_on_ems_thread;
void *run_on_ems_thread(char *, tag_value_t *) {
  if (g_on_ems_thread) g_on_ems_thread();
  return nullptr;
}

}  // namespace

// Fire, the temperature control and the meter error are seen by the very
// next request, before "EMS.AllFire", "EMS.TempCtrlErr" or "EMS.MeterError"
// is applied.
TEST(ControlSafety, AStopIsSeenBeforeItsTagIsApplied) {
  const struct {
    const char *what;
    std::function<void()> cause, clear;
    bool trip;
  } causes[] = {
      {"fire", [] { call(fast_stop_fire_cb, "EMS.ExFire", int_value(1)); },
       [] { call(fast_stop_fire_cb, "EMS.ExFire", int_value(0)); }, true},
      {"temperature control", [] { call(fast_stop_temp_ctrl_cb, "AIRCOND.FaultWarning", int_value(1)); },
       [] { call(fast_stop_temp_ctrl_cb, "AIRCOND.FaultWarning", int_value(0)); }, false},
      {"meter error", [] { fast_stop_system_state_set("EMS.MeterError", 1); },
       [] { fast_stop_system_state_set("EMS.MeterError", 0); }, false},
  };
  SafetySite c;
  c.report("PCS", "RunState", 1);
  c.ems_tag("RunOnEmsThread");
  static const char *const key[] = {"EMS.RunOnEmsThread"};
  ASSERT_EQ(collector_flush_variant_monitor_add(get_pcs_ctrl_var(), key, 1, run_on_ems_thread), 0);
  for (const auto &k : causes) {
    SCOPED_TRACE(k.what);
    g_on_ems_thread = [&] {
      k.cause();
      lc_power_info_t r{50, 20, 0, 0, 0};
      set_lc_power(&r);
    };
    c.feed("EMS", "RunOnEmsThread", 1);
    g_on_ems_thread = nullptr;
    c.settle();
    EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
    EXPECT_EQ(c.field("PCS", "ReactPowSet"), 0);
    if (k.trip) ++c.trips;
    k.clear();
    c.settle();
    c.ask(50, 20);
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-6) << "released";
  }
}

// Every PCS that gets a set-point is watched: a fault or the loss of "PCS2"
// stops the cabinet as one of "PCS" does, and one device's recovery leaves
// the other's fault standing.
TEST(ControlSafety, FurtherPcsAndBmsAreWatched) {
  PeDevice bms2 = bms_device("BMS2");
  Protected c({pcs_device("PCS"), pcs_device("PCS2"), bms_device(), bms2}, 2);
  c.set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
  g_usercfg_variant.ControlMode = 0;
  c.set_ems("EnBmsAlarm", 0);
  c.report("PCS", "RunState", 1);
  c.report("PCS2", "RunState", 0);
  constexpr uint32_t kPcsFault = 1u << 6, kPcsOffline = 1u << 16, kBmsHigh = 1u << 0, kBmsOffline = 1u << 17;
  const struct {
    const char *dev, *tag;
    int value;
    uint32_t word;
  } cycles[] = {
      {"PCS2", "DevFault", 1, kPcsFault},
      {"PCS", "DevFault", 1, kPcsFault},
      {"PCS", "DevFault", 0, kPcsFault},  // PCS2's fault stands
      {"PCS2", "DevFault", 0, 0},
      {"PCS2", "Online", 0, kPcsOffline},
      {"PCS2", "Online", 1, 0},
      {"BMS2", "CellVolHighWarn3", 1, 0},  // BMS alarms off: no alarm counts
      {"BMS2", "Online", 0, kBmsOffline},  // but a BMS off line stops the cabinet
      {"BMS2", "Online", 1, 0},
  };
  for (const auto &k : cycles) {
    SCOPED_TRACE(std::string(k.dev) + "." + k.tag + "=" + std::to_string(k.value));
    c.feed(k.dev, k.tag, k.value);
    EXPECT_EQ(vb::ems::system_status_word(), k.word);
    EXPECT_EQ(c.ems_value("SysStatus"), k.word != 0 ? 1 : 0);
    lc_power_info_t r{50, 0, 0, 0, 0};
    set_lc_power(&r);
    const Writes w = c.apply();
    EXPECT_NEAR(c.field("PCS", "ActPowSet"), k.word != 0 ? 0 : 50, 1e-9);
    EXPECT_EQ(c.field("PCS2", "ActPowSet"), 0) << "only the first entry gets a share";
    EXPECT_FALSE(has(w, {"StartStop", 1})) << "PCS2 is never started";
  }
  c.set_ems("EnBmsAlarm", 1);
  c.feed("BMS2", "CellVolHighWarn3", 1);
  EXPECT_EQ(vb::ems::system_status_word(), kBmsHigh);
  EXPECT_EQ(c.program("BMS2.CellVolHighWarn3 = 1: a fault of a further PCS or BMS stops the cabinet"), 1);
  c.feed("BMS2", "CellVolHighWarn3", 0);
  EXPECT_EQ(vb::ems::system_status_word(), 0u);
}

// A configured BMS that is off line gives zero power whatever
// "EMS.EnBmsAlarm" says, also one that has not answered since the start.
TEST(ControlSafety, AnOffLineBmsGivesZeroPower) {
  SafetySite c;
  c.set_ems("EnBmsAlarm", 0);
  c.report("PCS", "RunState", 1);
  c.feed("BMS", "Online", 0);
  c.ask(50, 10);
  EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
  EXPECT_EQ(c.field("PCS", "ReactPowSet"), 0);
  c.feed("BMS", "Online", 1);
  c.ask(50, 10);
  EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-6);

  c.report("BMS", "Online", 0);  // no callback ran: as before its first answer
  c.site().cap.clear();
  c.ask(50, 10);
  EXPECT_EQ(c.field("PCS", "ActPowSet"), 0);
  EXPECT_EQ(c.program("BMS is off line: active and reactive set-points 0"), 2);
}

// A site without a BMS is not held by one.
TEST(ControlSafety, ASiteWithoutABmsRuns) {
  SafetySite c(pcs_device("PCS"), {});
  c.report("PCS", "RunState", 1);
  c.ask(50, 10);
  EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-6);
}

// ---- the operator's stop across a restart -----------------------------------------------------

namespace {

// The stop hold kept in its file as the start-up keeps it, under the site's
// root; a restart is a process that starts with no hold in memory and loads
// the file. Afterwards the file is no longer kept.
class HoldFile {
 public:
  HoldFile() : path(vb_path(PCS_STOP_HOLD_FILE)) { load_pcs_stop_hold(); }
  ~HoldFile() { pcs_stop_hold_persist_end(); }
  void restart() {
    pcs_stop_hold_persist_end();
    set_pcs_stop_hold(false);
    load_pcs_stop_hold();
  }
  // What the file records: 1 hold, 0 none, -1 no file or no such record.
  int recorded() const {
    if (!vb::test::exists(path)) return -1;
    vb::JsonPtr j(cJSON_Parse(vb::test::slurp(path).c_str()));
    const cJSON *v = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "pcs_stop_hold") : nullptr;
    return cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? 1 : 0) : -1;
  }
  const std::string path;
};

}  // namespace

// An operator's stop (or the group's off) holds across a restart until a
// start command; the file is read before the first request. A file that
// cannot be read or says nothing usable counts as a hold.
TEST(ControlSafetyStopHold, AnOffCommandHoldsAcrossARestartUntilAStartCommand) {
  SafetySite c;
  c.report("PCS", "RunState", 1);
  HoldFile hold;
  using vb::test::CabinetSite;
  auto ask = [&c] { c.ask(50, 0); };
  auto file_is = [&hold](int want) {
    return [&hold, want](CabinetSite &, const Writes &) { EXPECT_EQ(hold.recorded(), want); };
  };
  auto restart = [&hold](CabinetSite &) { hold.restart(); };
  auto restart_with = [&hold](const std::string &text) {
    return [&hold, text](CabinetSite &) {
      vb::test::spit(hold.path, text);
      hold.restart();
    };
  };
  auto operator_onoff = [&c](int v) { return [&c, v](CabinetSite &) { c.feed("EMS", "OnOff", v); }; };
  const std::map<std::string, double> runs = {{"PCS.ActPowSet", 50}}, held = {{"PCS.ActPowSet", 0}};
  vb::test::run_cycles(
      c, {
             {"no file: no hold", 0, restart, ask, runs, file_is(-1)},
             {"the operator's stop", 0, operator_onoff(0), ask, held, file_is(1)},
             {"a restart: the first request already sees the hold", 0, restart, ask, held, file_is(1)},
             {"the operator's start lifts it", 0, operator_onoff(1), ask, runs, file_is(0)},
             {"a restart after the start: no hold", 0, restart, ask, runs, file_is(0)},
             {"the group's off, then a restart", 0,
              [&hold](CabinetSite &) {
                set_total_pcs_onoff(0);
                hold.restart();
              },
              ask, held, file_is(1)},
             {"the group's on lifts it", 0, [](CabinetSite &) { set_total_pcs_onoff(1); }, ask, runs, file_is(0)},
             {"a file that is not JSON counts as a hold", 0, restart_with("{\"pcs_stop_hold\": fa"), ask, held,
              nullptr},
             {"a file without the record counts as a hold", 0, restart_with("{}"), ask, held, nullptr},
             {"a record that is no state counts as a hold", 0, restart_with("{\"pcs_stop_hold\": \"no\"}"), ask,
              held, nullptr},
             {"the start command writes the file again", 0, operator_onoff(1), ask, runs, file_is(0)},
             {"a record of 1 is a hold", 0, restart_with("{\"pcs_stop_hold\": 1}"), ask, held, nullptr},
             {"a record of false is none", 0, restart_with("{\"pcs_stop_hold\": false}"), ask, runs, nullptr},
         });
  EXPECT_EQ(c.program("counted as a standing PCS off command until the next start command"), 3);
}

// A file that cannot be written: the hold stands in memory, the failure is
// said, and the next command writes it once the file can be written again.
TEST(ControlSafetyStopHold, AFileThatCannotBeWrittenIsWrittenByTheNextCommand) {
  SafetySite c;
  c.report("PCS", "RunState", 1);
  HoldFile hold;
  ASSERT_EQ(vb::make_parent_dirs(hold.path, 0755), 0);
  ASSERT_EQ(mkdir(hold.path.c_str(), 0755), 0);  // a folder in the way: nothing can be read or renamed over it
  hold.restart();
  c.ask(50, 0);
  EXPECT_EQ(c.field("PCS", "ActPowSet"), 0) << "an unreadable file counts as a hold";
  c.feed("EMS", "OnOff", 1);
  c.ask(50, 0);
  EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-9) << "the start command lifts it in memory";
  EXPECT_GE(c.program("cannot be written"), 1);
  ASSERT_EQ(rmdir(hold.path.c_str()), 0);
  c.feed("EMS", "OnOff", 1);  // no change, but the file did not show it
  EXPECT_EQ(hold.recorded(), 0);
  hold.restart();
  c.ask(50, 0);
  EXPECT_NEAR(c.field("PCS", "ActPowSet"), 50, 1e-9);
}

// Without the start-up's load the hold lives in memory only: no file.
TEST(ControlSafetyStopHold, WithoutTheLoadNoFileIsWritten) {
  SafetySite c;
  c.feed("EMS", "OnOff", 0);
  set_total_pcs_onoff(1);
  set_total_pcs_onoff(0);
  EXPECT_TRUE(pcs_stop_hold());
  EXPECT_FALSE(vb::test::exists(vb_path(PCS_STOP_HOLD_FILE)));
}
