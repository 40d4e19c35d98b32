// The G100 export-limitation protection in closed loop: the daemon
// in-process on the demo site against the simulated site, its history in
// the root's time-series store, the clock moved 100 ms a step (the main
// loop runs the protection once a simulated second). The simulator's meter
// says when the site exports; the "EMS" tags, the history as the store
// holds it and the PCS's registers say what the protection made of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/plan_loop_site.h"
#include "platform/clock.h"
#include "records/tsdb/tsdb.h"
#include "settings/usercfg.h"
#include "strategy/dispatcher.h"
#include "strategy/manual_protect.h"
#include "strategy/plan_strategy.h"

using vb::test::PlanLoopOptions;
using vb::test::PlanLoopSite;
using vb::test::show;
using vb::test::SimPlant;

namespace {

constexpr double kNear = 0.5;           // kW: a grid power "near" its target
constexpr int64_t kBackflowMs = 5'000;  // "G100BackflowSec": an export lasting longer is recorded
constexpr int64_t kLockMs = 62'000;     // "G100BackflowLockTime": after the record, a lasting one locks
constexpr int64_t kLateMs = 4'000;      // what the meter's poll and the protection's seconds may add
constexpr int kPcsOn = 0xFF00;          // the PCS's start/stop word when running

enum class Mode { plan, manual_protect };

// 60 kW of load and 10 kW of PV, the plan's 100 kW discharge all day, the
// history store on.
PlanLoopOptions g100_site() {
  PlanLoopOptions o;
  o.knobs = {"--load-kw", "60", "--load-kvar", "0", "--pv-kw", "10"};
  o.plan = {{8, 0, 20, 0, 100}};
  o.history_store = true;
  return o;
}

// The manual-protect mode as the dispatcher runs it: a step every 200 ms
// while "ControlMode" is 2. Its passes are not kept off the polls' instants
// as the plan strategy's are: a pass may read a poll of its own instant or
// the one before, a difference of one poll.
int manual_protect_loop(pcs_ctrl_var_t *) {
  while (g_usercfg_variant.ControlMode == 2) {
    manual_mode_power_protect();
    if (!vb::sleep_ms(200, vb::strategy::strategy_stop_token())) break;
  }
  return 0;
}

int ems_int(const PlanLoopSite &s, const char *key) {
  return static_cast<int>(s.tag((std::string("EMS.") + key).c_str())->read_cache.to_int());
}

// An "EMS" tag the program writes through the device's queue, once it
// holds want (real time, a generous deadline).
bool ems_holds(const PlanLoopSite &s, const char *key, int want) {
  return vb::test::eventually([&] { return ems_int(s, key) == want; }, std::chrono::seconds(5));
}

struct HistoryRow {
  int64_t start_time = 0;
  int abnormal = 0, result = 0;
};

// The history, oldest first, as a connection of the test's own reads it
// from the store; nullopt when the protection's database or table is not
// there.
std::optional<std::vector<HistoryRow>> history() {
  TAOS *db = tdengine_connect(nullptr, 0, nullptr, nullptr, "G100History");
  if (db == nullptr) return std::nullopt;
  const auto rows = vb::tsdb::range(db, "g100History", vb::tsdb::Range{});
  tdengine_disconnect(db);
  if (!rows) return std::nullopt;
  auto cell = [](const vb::tsdb::Value &v) {
    const int64_t *i = std::get_if<int64_t>(&v);
    return i != nullptr ? *i : INT64_MIN;
  };
  std::vector<HistoryRow> out;
  for (const vb::tsdb::Row &r : *rows)
    if (r.size() >= 3) out.push_back({cell(r[0]), static_cast<int>(cell(r[1])), static_cast<int>(cell(r[2]))});
  return out;
}

std::string show(const std::optional<std::vector<HistoryRow>> &h) {
  if (!h) return "history not readable";
  std::string out = std::to_string(h->size()) + " history rows";
  for (const HistoryRow &r : *h)
    out +=
        " (" + std::to_string(r.start_time) + ", " + std::to_string(r.abnormal) + ", " + std::to_string(r.result) + ")";
  return out;
}

// The protection's own lines of the program log.
std::string g100_log(const PlanLoopSite &s) {
  std::string out;
  for (const vb::LogLine &l : s.log.lines(vb::LOG_STREAM_PROGRAM))
    if (l.text.find("g100_protect.cpp") != std::string::npos) out += "\n  " + l.text;
  return out;
}

std::string at(const PlanLoopSite &s, const SimPlant &p) {
  auto value = [&](const char *key, bool integer = false) {
    const tag_t *t = s.tag(key);
    if (t == nullptr) return std::string("none");
    return integer ? std::to_string(t->read_cache.to_int()) : std::to_string(t->read_cache.to_float());
  };
  // What the modes read besides the plant, for a failure to show.
  return "at " + std::to_string(s.clock_ms()) + " ms: " + show(p) + ", G100 abnormal " +
         std::to_string(ems_int(s, "G100AbnormalState")) + " lock " + std::to_string(ems_int(s, "G100LockState")) +
         ", SysStatus " + std::to_string(ems_int(s, "SysStatus")) + ", SetPower " + value("EMS.SetPower") +
         ", ControlMode " + std::to_string(ems_int(s, "ControlMode")) + ", OnOff " + std::to_string(ems_int(s, "OnOff")) +
         ", dischargeMaxPower " + value("EMS.dischargeMaxPower") + ", GRID_METER.Online " + value("GRID_METER.Online", true) +
         " (the warnings: " + s.program_log(10, nullptr, LOG_WARNING) + ")";
}

// The protection's settings as built in, anti-backflow on or off (with a
// 5 kW margin), no load tracking, no reverse-to-charge, no wait between
// set-points, the plan strategy's type; the mode is the caller's.
bool g100_settings(PlanLoopSite &s, bool anti_backflow) {
  return s.set_ems({{"G100Enable", 1},
                    {"G100BackflowLimit", 0},
                    {"G100BackflowSec", kBackflowMs / 1000},
                    {"G100BackflowLockTime", kLockMs / 1000},
                    {"G100BabnormalCount10Min", 2},
                    {"G100ResetMaxCount", 3},
                    {"EnTraceLoad", 0},
                    {"EnSwD2C", 0},
                    {"EnProtectReverse", anti_backflow ? 1.0 : 0.0},
                    {"Pset", 5},
                    {"Adjpreriod", 0},
                    {"StratagyType", 0}});
}

// The settings with anti-backflow on, the mode last (in manual protect the
// operator's 100 kW after it); then the mode running and the import settled
// near the margin, nothing recorded.
void discharge_at_margin(PlanLoopSite &s, Mode mode) {
  ASSERT_TRUE(s.ready) << s.why_not_ready << s.program_log();
  ASSERT_TRUE(g100_settings(s, true));
  if (mode == Mode::plan) {
    ASSERT_TRUE(s.set_ems("ControlMode", 1));
    ASSERT_TRUE(s.start_strategy(ems_stratagy_period_ctrl));
  } else {
    // The mode before the request: in manual control (mode 0) the
    // operator's 100 kW would reach the PCS at once, unprotected, and the
    // export it makes may fall between two polls of the meter.
    ASSERT_TRUE(s.set_ems("ControlMode", 2));
    ASSERT_TRUE(s.start_strategy(manual_protect_loop));
    // "SetPower" is no setting: the operator writes the tag.
    tag_value_t v{};
    v.type = TYPE_TAG_FLOAT;
    v.value.to_float = 100;
    ASSERT_EQ(write_data_to_tag_by_name(s.root, "EMS.SetPower", &v), 0);
    ASSERT_TRUE(vb::test::eventually([&] { return s.tag("EMS.SetPower")->read_cache.to_float() == 100; }));
  }
  SimPlant p;
  ASSERT_TRUE(s.run_until([&] { return std::fabs((p = s.plant()).grid_p - 5) <= kNear; }, 30'000))
      << "not near 5 kW within 30 s, " << at(s, p) << s.program_log();
  const auto h = history();
  ASSERT_TRUE(h && h->empty()) << "the protection's store is not open and empty: " << show(h) << g100_log(s);
  ASSERT_EQ(ems_int(s, "G100AbnormalState"), 0) << g100_log(s);
}

// 20 kW of load against the 45 kW the PCS discharges and the 10 kW of PV:
// some 35 kW exported from the step that returns.
void drop_the_load(PlanLoopSite &s) {
  ASSERT_TRUE(s.set_load(20));
  ASSERT_TRUE(s.step());
  const SimPlant p = s.plant();
  ASSERT_LT(p.grid_p, -20) << "the load drop did not make the site export: " << show(p);
}

// The mode's anti-backflow ends the export well inside the protection's
// 5 s: the protection sees the export begin and end and records nothing, so
// nothing can lock.
void an_export_ended_in_time_is_not_recorded(Mode mode) {
  PlanLoopSite s(g100_site());
  ASSERT_NO_FATAL_FAILURE(discharge_at_margin(s, mode));
  ASSERT_NO_FATAL_FAILURE(drop_the_load(s));
  const int64_t drop_at = s.clock_ms() - PlanLoopSite::kStepMs;

  SimPlant p;
  int abnormal = 0;  // the highest "G100AbnormalState" seen
  const bool ended = s.run_until(
      [&] {
        abnormal = std::max(abnormal, ems_int(s, "G100AbnormalState"));
        return (p = s.plant()).grid_p >= 0;
      },
      kBackflowMs - (s.clock_ms() - drop_at));
  ASSERT_TRUE(ended) << "still exporting 5 s after the load drop, " << at(s, p) << s.program_log();

  // Long past the record an export of 5 s would have had.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_GE(p.grid_p, 0) << "exporting again, " << at(s, p) << s.program_log();
    abnormal = std::max(abnormal, ems_int(s, "G100AbnormalState"));
  }
  EXPECT_EQ(abnormal, 0) << "recorded" << g100_log(s);
  EXPECT_EQ(ems_int(s, "G100LockState"), 0) << g100_log(s);
  EXPECT_EQ(ems_int(s, "SysStatus"), 0) << s.program_log();
  const auto h = history();
  EXPECT_TRUE(h && h->empty()) << show(h) << g100_log(s);
  // It watched, on its open store: an export its once-a-second step saw
  // (one that ends fast may fall between two steps) ended unrecorded.
  EXPECT_EQ(ems_int(s, "G100AbnornalCount10Min"), 0) << "the protection did not run on its store" << g100_log(s);
  const int seen = s.log.count(vb::LOG_STREAM_PROGRAM, "G100模块监测到逆流");
  EXPECT_LE(seen, 1) << g100_log(s);
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "未记录"), seen) << g100_log(s);
}

// A PCS that keeps its 45 kW whatever its set-point (the anti-backflow
// asks it for 0) feeds the export the load drop makes: the export is
// recorded once it has lasted 5 s, and, the storage still contributing 62 s
// after the record, the storage is locked out: the lock state and its
// record, the system status, the set-point 0. The lock holds once the PCS
// follows again and the site no longer exports, whatever the mode asks.
void a_lasting_export_is_recorded_and_locks_the_storage(Mode mode) {
  PlanLoopSite s(g100_site());
  ASSERT_NO_FATAL_FAILURE(discharge_at_margin(s, mode));
  ASSERT_TRUE(s.hold_pcs_output(true));
  ASSERT_NO_FATAL_FAILURE(drop_the_load(s));
  const int64_t export_at = s.clock_ms() - PlanLoopSite::kStepMs;

  // Watches the export until done() holds after a step: it lasts, the PCS
  // running (an output switched off would end it), and nothing of the
  // protection's comes before its time.
  SimPlant p;
  auto watch = [&](const char *what, int64_t limit_ms, auto done, auto early) {
    for (int64_t t = 0; t < limit_ms; t += PlanLoopSite::kStepMs) {
      if (!s.step()) return false;
      p = s.plant();
      if (p.grid_p >= 0 || p.start_stop != kPcsOn) {
        ADD_FAILURE() << "the export ended before " << what << ", " << at(s, p) << g100_log(s) << s.program_log();
        return false;
      }
      if (done()) return true;
      if (early()) {
        ADD_FAILURE() << what << " too early, " << at(s, p) << g100_log(s);
        return false;
      }
    }
    ADD_FAILURE() << "no " << what << " within " << limit_ms << " ms, " << at(s, p) << g100_log(s);
    return false;
  };

  ASSERT_TRUE(watch(
      "the record", kBackflowMs + kLateMs, [&] { return ems_int(s, "G100AbnormalState") == 1; },
      [&] { return ems_int(s, "G100LockState") != 0; }));
  const int64_t recorded_at = s.clock_ms();
  const int64_t recorded_epoch = vb::clock().epoch_ms();
  EXPECT_GT(recorded_at - export_at, kBackflowMs) << g100_log(s);
  // The state is set before the record is written (on the main loop's thread).
  std::optional<std::vector<HistoryRow>> h;
  ASSERT_TRUE(vb::test::eventually([&] { return (h = history()) && h->size() == 1; })) << show(h) << g100_log(s);
  const HistoryRow row = h->front();
  EXPECT_EQ(row.abnormal, 1) << show(h);
  EXPECT_EQ(row.result, 0) << show(h);
  EXPECT_LE(row.start_time, recorded_epoch) << show(h);
  EXPECT_GT(row.start_time, recorded_epoch - 1'000) << show(h) << " recorded in the step to " << recorded_epoch;
  EXPECT_EQ(ems_int(s, "G100LockState"), 0);

  ASSERT_TRUE(watch(
      "the lock", kLockMs + kLateMs, [&] { return ems_int(s, "G100LockState") != 0; },
      [&] { return ems_int(s, "SysStatus") != 0; }));
  EXPECT_GT(s.clock_ms() - recorded_at, kLockMs) << g100_log(s);
  EXPECT_EQ(ems_int(s, "G100LockState"), 1) << "not the lock a user may lift" << g100_log(s);
  EXPECT_EQ(ems_int(s, "G100AbnormalState"), 1) << g100_log(s);
  EXPECT_TRUE(ems_holds(s, "SysStatus", 1)) << "the lock did not stop the system, " << at(s, p) << s.program_log();
  h = history();
  ASSERT_TRUE(h && h->size() == 1) << "the lock is not the event's record: " << show(h) << g100_log(s);
  EXPECT_EQ(h->front().start_time, row.start_time) << show(h);
  EXPECT_EQ(h->front().result, 3) << show(h);
  ASSERT_TRUE(s.step());
  p = s.plant();
  EXPECT_NEAR(p.pcs_set, 0, 0.05) << at(s, p) << s.program_log();

  // The PCS follows again and the load comes back: with no export, the
  // mode would discharge again; locked, the storage stays at 0.
  ASSERT_TRUE(s.hold_pcs_output(false));
  ASSERT_TRUE(s.set_load(60));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_NEAR(p.pcs_set, 0, 0.05) << "discharging while locked, " << at(s, p) << s.program_log();
    ASSERT_NEAR(p.pcs_p, 0, 0.05) << at(s, p);
    ASSERT_EQ(ems_int(s, "G100LockState"), 1) << at(s, p) << g100_log(s);
  }
  EXPECT_NEAR(p.grid_p, 50, kNear) << show(p);
  EXPECT_EQ(ems_int(s, "SysStatus"), 1) << s.program_log();
}

// Anti-backflow off: the plan strategy discharges its 100 kW into 60 kW of
// load and 10 kW of PV, so the site exports some 50 kW with the storage
// feeding it, by the site's own settings. The protection watches all the
// same: the export is recorded once it has lasted 5 s, the storage is
// locked 62 s after the record, and the very next set-point is 0.
void with_anti_backflow_off_a_contributing_export_is_recorded_and_locks() {
  PlanLoopSite s(g100_site());
  ASSERT_TRUE(s.ready) << s.why_not_ready << s.program_log();
  ASSERT_TRUE(g100_settings(s, false));
  ASSERT_TRUE(s.set_ems("ControlMode", 1));
  ASSERT_TRUE(s.start_strategy(ems_stratagy_period_ctrl));
  SimPlant p;
  ASSERT_TRUE(s.run_until([&] { return (p = s.plant()).grid_p < -20; }, 30'000))
      << "no export within 30 s, " << at(s, p) << s.program_log();
  const int64_t export_at = s.clock_ms();
  ASSERT_TRUE(s.run_until([&] { return ems_int(s, "G100AbnormalState") == 1; }, kBackflowMs + kLateMs))
      << "the export was not recorded, " << at(s, p) << g100_log(s);
  const int64_t recorded_at = s.clock_ms();
  EXPECT_GT(recorded_at - export_at, kBackflowMs - PlanLoopSite::kStepMs) << g100_log(s);
  EXPECT_EQ(ems_int(s, "G100LockState"), 0);
  // Only an export the storage still feeds 62 s after the record locks.
  ASSERT_TRUE(s.run_until([&] { return ems_int(s, "G100LockState") != 0; }, kLockMs + kLateMs))
      << "no lock, " << at(s, p = s.plant()) << g100_log(s);
  EXPECT_GT(s.clock_ms() - recorded_at, kLockMs) << g100_log(s);
  // The strategy's next pass is stopped.
  ASSERT_TRUE(s.run_until([&] { return std::fabs((p = s.plant()).pcs_set) < 0.05; }, 1'000))
      << "the set-point did not go to 0 at the lock, " << at(s, p) << s.program_log();
  const auto h = history();
  ASSERT_TRUE(h && h->size() == 1) << show(h) << g100_log(s);
  EXPECT_EQ(h->front().result, 3) << show(h);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_NEAR(p.pcs_set, 0, 0.05) << "discharging while locked, " << at(s, p) << s.program_log();
  }
  EXPECT_EQ(ems_int(s, "SysStatus"), 1) << s.program_log();
}

}  // namespace

TEST(G100Loop, WithAntiBackflowOffAnExportTheStorageFeedsIsRecordedAfter5SecondsAndLocks62SecondsLater) {
  with_anti_backflow_off_a_contributing_export_is_recorded_and_locks();
}

TEST(G100Loop, UnderThePlanStrategyAnExportEndedWithin5SecondsOfALoadDropIsNotRecorded) {
  an_export_ended_in_time_is_not_recorded(Mode::plan);
}

TEST(G100Loop, UnderManualProtectAnExportEndedWithin5SecondsOfALoadDropIsNotRecorded) {
  an_export_ended_in_time_is_not_recorded(Mode::manual_protect);
}

TEST(G100Loop, UnderThePlanStrategyAnExportThePcsKeepsFeedingIsRecordedAfter5SecondsAndLocks62SecondsLater) {
  a_lasting_export_is_recorded_and_locks_the_storage(Mode::plan);
}

TEST(G100Loop, UnderManualProtectAnExportThePcsKeepsFeedingIsRecordedAfter5SecondsAndLocks62SecondsLater) {
  a_lasting_export_is_recorded_and_locks_the_storage(Mode::manual_protect);
}
