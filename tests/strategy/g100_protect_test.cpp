// The G100 export-limitation protection step by step on the cabinet
// fixture, on the manual wall and monotonic clocks, with its history in a
// scratch store: the filter times, the contribution, the counts and the
// locks, the unlocks, the suspension on a microgrid site, the restart and
// the lock the very first request sees, wall clock steps, and a store that
// fails or cannot be opened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_refresh.h"
#include "ems/protections.h"
#include "microgrid/model/model_seams.h"
#include "platform/root.h"
#include "records/tsdb/tsdb.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "strategy/g100_protect.h"
#include "support/cycle_table.h"
#include "support/test_support.h"

namespace {

using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::run_cycles;

int64_t at(int h, int m, int s) { return vb::test::utc_ms(2027, 3, 10, h, m, s); }

constexpr uint32_t kLockBit = 1u << 14;  // "EMS.G100LockState" in the system-state word

// One cabinet with its grid meter, the protection's built-in settings,
// anti-backflow on, 10 kW imported and the PCS standing (its limits let
// 200 kW through), the history in the scratch root's "/mnt/ssd/taos". The
// settings record's "G100Enable" is restored afterwards.
class G100Site {
 public:
  G100Site()
      : c({vb::test::pcs_device("PCS"), vb::test::bms_device(), vb::test::meter_device("GRID_METER", "GRID")}),
        saved_enable_(g_usercfg_variant.g100Enable) {
    mkdir(root().path("/mnt").c_str(), 0755);
    mkdir(root().path("/mnt/ssd").c_str(), 0755);
    vb::tsdb::set_directory("");
    g100_protect_reset_for_test(&p);
    c.clock.clock->set_epoch_ms(at(12, 0, 0));
    for (const auto &[tag, v] : std::vector<std::pair<const char *, int>>{{"G100Enable", 1},
                                                                          {"G100UnlockTime", 240},
                                                                          {"G100ResetMaxCount", 3},
                                                                          {"G100BabnormalCount10Min", 2},
                                                                          {"G100BabnormalCountDay", 4},
                                                                          {"G100BackflowLimit", 0},
                                                                          {"G100BackflowSec", 5},
                                                                          {"G100BackflowLockTime", 62},
                                                                          {"G100OverloadLimit", 1000},
                                                                          {"G100OverloadSec", 5},
                                                                          {"G100OverloadLockTime", 62},
                                                                          {"EnProtectReverse", 1},
                                                                          {"EnProtectTransf", 0},
                                                                          {"G100LockState", 0},
                                                                          {"G100AbnormalState", 0}})
      c.set_ems(tag, v);
    c.set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
    c.set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
    grid(10);
    pcs(0);
  }
  ~G100Site() {
    g100_protect_reset_for_test(&p);
    vb::microgrid::model_seams() = vb::microgrid::default_model_seams();
    vb::tsdb::set_directory("");
    g_usercfg_variant.g100Enable = saved_enable_;
  }

  // The meter's active power (kW, positive import) and apparent power.
  void grid(double kw, double kva = -1) {
    c.report("GRID_METER", "ActivePower", kw);
    c.report("GRID_METER", "ApparentPower", kva >= 0 ? kva : std::fabs(kw));
  }
  void pcs(double kw) { c.set_ems("PcsActivePower", kw, TYPE_TAG_FLOAT); }
  int init() {
    const int r = g100_protect_init(&p);
    c.settle_all();
    return r;
  }
  // n steps, a second apart.
  void steps(int n = 1) {
    for (int i = 0; i < n; ++i) {
      c.advance_s(1);
      g100_protect_task(&p);
      c.settle_all();
    }
  }
  int ems(const char *tag) { return static_cast<int>(c.ems_value(tag)); }
  int lock() { return ems("G100LockState"); }
  // One export event recorded: export for 6 s (the storage output pcs_kw),
  // then the export ends and the protection is NORMAL again.
  void event(double pcs_kw) {
    pcs(pcs_kw);
    grid(-10);
    steps(7);
    EXPECT_EQ(p.state, G100_STATE_ABNORMAL);
    grid(10);
    steps(1);
  }
  // A contributing export, recorded after its 6 s.
  void recorded_export() {
    pcs(30);
    grid(-10);
    steps(7);
    ASSERT_EQ(p.state, G100_STATE_ABNORMAL);
  }
  // A contributing export that lasts: recorded, then locked 62 s later.
  void lasting_export() {
    recorded_export();
    steps(64);
    ASSERT_EQ(p.state, G100_STATE_LOCK);
  }
  std::string unlock() {
    char text[128] = "";
    last_unlock = g100_protoec_unlock(&p, text, sizeof text);
    c.settle_all();
    return text;
  }
  std::string admin_unlock() {
    char text[128] = "";
    EXPECT_EQ(g100_protoec_admin_unlock(&p, text, sizeof text), 0);
    c.settle_all();
    return text;
  }
  // The history rows as sqlite3 reads its file: "start_time|abnormal|result".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    const std::string file = vb::tsdb::directory() + "/g100history.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      ADD_FAILURE() << "cannot open " << file;
      return out;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT start_time, abnormal, result FROM g100History ORDER BY start_time", -1, &st,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + "|" + std::to_string(sqlite3_column_int(st, 1)) +
                      "|" + std::to_string(sqlite3_column_int(st, 2)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The site's scratch root.
  vb::test::TempRoot &root() { return c.site().root; }

  // The active set-point the PCS gets for a request of kw now, from the
  // system state as it stands (the queued "EMS" tags not yet applied).
  double setpoint_for(double kw) {
    lc_power_info_t r{kw, 0, 0, 0, 0};
    set_lc_power(&r);
    c.apply();
    return c.field("PCS", "ActPowSet");
  }
  bool word_locked() const { return (vb::ems::system_status_word() & kLockBit) != 0; }

  // The data disk unmounted (the store's folder gone with it) and back.
  void unmount() { ASSERT_EQ(rename(root().path("/mnt/ssd").c_str(), root().path("/mnt/away").c_str()), 0); }
  void mount() { ASSERT_EQ(rename(root().path("/mnt/away").c_str(), root().path("/mnt/ssd").c_str()), 0); }

  CabinetSite c;
  g100_protect_t p;
  int last_unlock = 0;

 private:
  int saved_enable_;
};

// A cycle row: one step a second later with the grid at grid_kw.
CycleRow export_row(G100Site &g, const std::string &name, double grid_kw, std::map<std::string, double> tags) {
  return {name, 1000, [&g, grid_kw](CabinetSite &) { g.grid(grid_kw); }, [&g] { g100_protect_task(&g.p); },
          std::move(tags), {}};
}

TEST(G100Filter, AnExportOfExactlyTheFilterTimeIsNotRecordedOneSecondMoreIs) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g.pcs(0);
  std::vector<CycleRow> rows = {export_row(g, "export seen", -10, {{"EMS.G100AbnormalState", 0}})};
  for (int s = 1; s <= 5; ++s) rows.push_back(export_row(g, "export " + std::to_string(s) + " s", -10, {}));
  rows.push_back(export_row(g, "ends after 5 s", 10, {{"EMS.G100AbnormalState", 0}}));
  run_cycles(g.c, rows);
  EXPECT_EQ(g.p.state, G100_STATE_NORMAL);
  EXPECT_TRUE(g.rows().empty());

  rows = {export_row(g, "export seen", -10, {})};
  for (int s = 1; s <= 5; ++s) rows.push_back(export_row(g, "export " + std::to_string(s) + " s", -10, {}));
  rows.push_back(export_row(g, "6 s: recorded", -10, {{"EMS.G100AbnormalState", 1}}));
  run_cycles(g.c, rows);
  EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
  ASSERT_EQ(g.rows().size(), 1u);
  EXPECT_EQ(g.rows()[0], std::to_string(at(12, 0, 14)) + "|1|0");
}

// Export is watched whatever the anti-backflow switch: with it off (a
// site whose settings let the storage export) a contributing export is
// recorded after its filter time and locks the storage after its lock time
// all the same, the lock in the system state at once; with it on, likewise.
TEST(G100Filter, AnExportIsRecordedAndLocksWhateverTheAntiBackflowSwitch) {
  for (int reverse : {0, 1}) {
    SCOPED_TRACE("EnProtectReverse " + std::to_string(reverse));
    G100Site g;
    g.c.set_ems("EnProtectReverse", reverse);
    ASSERT_EQ(g.init(), 0);
    g.pcs(30);
    std::vector<CycleRow> rows = {export_row(g, "export seen", -10, {{"EMS.G100AbnormalState", 0}})};
    for (int s = 1; s <= 5; ++s) rows.push_back(export_row(g, "export " + std::to_string(s) + " s", -10, {}));
    rows.push_back(export_row(g, "6 s: recorded", -10, {{"EMS.G100AbnormalState", 1}, {"EMS.G100LockState", 0}}));
    for (int s = 1; s <= 63; ++s)
      rows.push_back(export_row(g, std::to_string(s) + " s after the record", -10, {{"EMS.G100LockState", 0}}));
    CycleRow locked = export_row(g, "64 s after the record: locked", -10, {{"EMS.G100LockState", 1}});
    locked.check = [&g](CabinetSite &, const vb::test::Writes &) { EXPECT_TRUE(g.word_locked()); };
    rows.push_back(locked);
    run_cycles(g.c, rows);
    EXPECT_EQ(g.p.state, G100_STATE_LOCK);
    EXPECT_EQ(g.rows().size(), 1u);
  }
}

TEST(G100Filter, AnOverloadIsRecordedUnderTheTransformerProtectionOnly) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g.c.set_ems("G100OverloadLimit", 100);
  g.grid(90, 120);
  g.steps(10);
  EXPECT_EQ(g.p.state, G100_STATE_NORMAL) << "recorded with EnProtectTransf 0";
  g.c.set_ems("EnProtectTransf", 1);
  g.steps(7);
  EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
  EXPECT_EQ(g.ems("G100AbnormalState"), 2);
  // The storage charging adds to an overload: a lasting one locks.
  g.pcs(-20);
  g.steps(64);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
  EXPECT_EQ(g.lock(), 1);
}

TEST(G100Contribution, ANonContributingExportIsRecordedNeverLocksAndEndsWithTheExport) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  // Five events inside 10 minutes, every one of them the PV's alone.
  for (int i = 0; i < 5; ++i) {
    g.event(0.05);
    EXPECT_EQ(g.p.state, G100_STATE_NORMAL) << "event " << i;
    EXPECT_EQ(g.lock(), 0) << "event " << i;
  }
  EXPECT_EQ(g.rows().size(), 5u);
  EXPECT_EQ(g.ems("G100AbnornalCount10Min"), 5);
  // A lasting one neither.
  g.pcs(0.05);
  g.grid(-10);
  g.steps(200);
  EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
  EXPECT_EQ(g.lock(), 0);
}

TEST(G100Contribution, AReadingThatIsNotANumberNeitherClearsNorRecordsAnExport) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  ASSERT_NO_FATAL_FAILURE(g.recorded_export());
  g.grid(std::nan(""), std::nan(""));
  g.steps(5);
  EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
  EXPECT_EQ(g.rows().size(), 1u);
  // Still exporting once the meter reads again: the lock time ran on.
  g.grid(-10);
  g.steps(60);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
}

TEST(G100Lock, TheThirdEventIn10MinutesOrTheFifthInADayLocksWhenTheStorageContributes) {
  {
    G100Site g;
    ASSERT_EQ(g.init(), 0);
    g.event(20);
    g.event(20);
    EXPECT_EQ(g.lock(), 0);
    EXPECT_EQ(g.ems("G100AbnornalCount10Min"), 2);
    g.pcs(20);
    g.grid(-10);
    g.steps(7);  // recorded: the third in 10 minutes
    EXPECT_EQ(g.p.state, G100_STATE_TO_LOCK);
    g.steps(1);
    EXPECT_EQ(g.p.state, G100_STATE_LOCK);
    EXPECT_EQ(g.lock(), 1);
    EXPECT_EQ(g.ems("G100AbnormalState"), 1);
    EXPECT_EQ(g.c.program("10 分钟内逆流次数超过 min10_limit=2 次"), 1);
  }
  {
    G100Site g;
    ASSERT_EQ(g.init(), 0);
    for (int i = 0; i < 4; ++i) {
      g.event(20);
      EXPECT_EQ(g.lock(), 0) << "event " << i;
      g.c.clock.clock->advance(11 * 60 * 1000);  // out of the 10 minutes
    }
    EXPECT_EQ(g.ems("G100AbnornalCountDay"), 4);
    g.pcs(20);
    g.grid(-10);
    g.steps(8);
    EXPECT_EQ(g.p.state, G100_STATE_LOCK);
    EXPECT_EQ(g.c.program("1 天内逆流次数超过 day_limit=4 次"), 1);
  }
}

TEST(G100Lock, AContributingExportStillPresentAfterTheLockTimeLocksAsAFirstEvent) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  ASSERT_NO_FATAL_FAILURE(g.recorded_export());
  const uint64_t recorded = g.p.start_time;
  g.steps(62);  // 62 s after the record: not yet
  EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
  g.steps(1);
  EXPECT_EQ(g.p.state, G100_STATE_TO_LOCK);
  g.steps(1);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
  EXPECT_EQ(g.lock(), 1);
  EXPECT_EQ(g.rows(), std::vector<std::string>{std::to_string(recorded) + "|1|3"});
  // Locked, the protection does nothing more, whatever the grid does.
  g.grid(10);
  g.steps(5);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
}

TEST(G100Unlock, TheUserWaitsTheUnlockTimeAndAfterTheAllowedUnlocksOnlyTheAdministratorMay) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  EXPECT_EQ(g.unlock(), "Failed to reset, the system is not in the reflux failed state");
  EXPECT_EQ(g.last_unlock, -1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("lock " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(g.lasting_export());
    EXPECT_EQ(g.lock(), 1);
    const uint64_t recorded = g.p.start_time;
    // A minute before the wait is over: refused, with the time it ends.
    g.c.clock.clock->set_epoch_ms(static_cast<int64_t>(recorded) + 239 * 60'000);
    char allowed[32];
    const time_t t = static_cast<time_t>(recorded / 1000 + 240 * 60 + 1);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(allowed, sizeof allowed, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(g.unlock(), std::string("Cannot reset. Reset is allowed after ") + allowed);
    EXPECT_EQ(g.last_unlock, -1);
    EXPECT_EQ(g.p.state, G100_STATE_LOCK);
    g.c.clock.clock->set_epoch_ms(static_cast<int64_t>(recorded) + 240 * 60'000 + 1);
    EXPECT_EQ(g.unlock(), "Success");
    EXPECT_EQ(g.last_unlock, 0);
    EXPECT_EQ(g.lock(), 0);
    EXPECT_EQ(g.p.state, G100_STATE_NORMAL);
    g.grid(10);
    g.steps(1);
    EXPECT_EQ(g.ems("G100ResetCount"), i + 1);
  }
  // The fourth lock in 30 days needs the administrator.
  ASSERT_NO_FATAL_FAILURE(g.lasting_export());
  EXPECT_EQ(g.lock(), 2);
  g.c.clock.clock->set_epoch_ms(static_cast<int64_t>(g.p.start_time) + 300 * 60'000);
  EXPECT_EQ(g.unlock(), "Reset failed. Administrator privileges are required for this reset");
  EXPECT_EQ(g.lock(), 2);
  EXPECT_EQ(g.admin_unlock(), "Success");
  EXPECT_EQ(g.lock(), 0);
  EXPECT_EQ(g.p.state, G100_STATE_NORMAL);
  // Every count starts again from the administrator's unlock.
  g.grid(10);
  g.steps(1);
  EXPECT_EQ(g.ems("G100ResetCount"), 0);
  EXPECT_EQ(g.ems("G100AbnornalCount10Min"), 0);
  EXPECT_EQ(g.ems("G100AbnornalCountDay"), 0);
  const std::vector<std::string> rows = g.rows();
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].substr(rows[i].size() - 2), "|1") << rows[i];
  EXPECT_EQ(rows[3].substr(rows[3].size() - 2), "|2") << rows[3];

  // With no user unlock allowed, every lock is the administrator's.
  g.c.set_ems("G100ResetMaxCount", 0);
  ASSERT_NO_FATAL_FAILURE(g.lasting_export());
  EXPECT_EQ(g.lock(), 2);
}

TEST(G100Unlock, AnAdministratorUnlockInNormalClosesTheNewestRecordAndTheCountsStartAgain) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g.event(20);
  g.event(20);
  EXPECT_EQ(g.ems("G100AbnornalCount10Min"), 2);
  EXPECT_EQ(g.admin_unlock(), "Success");
  g.steps(1);
  EXPECT_EQ(g.ems("G100AbnornalCount10Min"), 0);
  EXPECT_EQ(g.ems("G100AbnornalCountDay"), 0);
  const std::vector<std::string> rows = g.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(rows[0].size() - 2), "|0");
  EXPECT_EQ(rows[1].substr(rows[1].size() - 2), "|2");
}

int fake_strategy = -1;
int faked_mode_select() { return fake_strategy; }

TEST(G100Suspension, SurplusToGridOnAMicrogridSiteSetsTheLockAsideAndLeavingItRestoresIt) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  ASSERT_NO_FATAL_FAILURE(g.lasting_export());
  ASSERT_EQ(g.lock(), 1);
  vb::microgrid::model_seams().mode_select = faked_mode_select;
  get_cabinet_info()->mode_microgrid = 1;
  fake_strategy = 2;
  g.steps(3);
  EXPECT_EQ(g.lock(), 0);
  EXPECT_EQ(g.ems("G100UnlimitHint"), 1);
  EXPECT_EQ(g.ems("RefluxUnlimitHint"), 1);
  EXPECT_EQ(g.c.program("G100_LOCK_STATE saved: 1"), 1);
  fake_strategy = 0;
  g.steps(1);
  EXPECT_EQ(g.lock(), 1);
  EXPECT_EQ(g.ems("G100UnlimitHint"), 0);
  EXPECT_EQ(g.ems("RefluxUnlimitHint"), 0);
  EXPECT_EQ(g.c.program("G100_LOCK_STATE restored: 1"), 1);
  // The same strategy on a standard cabinet is not looked at.
  get_cabinet_info()->mode_microgrid = 0;
  fake_strategy = 2;
  g.steps(1);
  EXPECT_EQ(g.lock(), 1);
}

// A case of the start: the history's newest record (its result, NONE for
// no record) and the lock level the protection then holds.
struct HistoryCase {
  const char *what;
  int result, level;
};

// The newest record written into the site's store before the start (none
// for result NONE): a backflow recorded at 11:00, an hour before the start.
void history_with(G100Site &g, int result) {
  ASSERT_EQ(init_g100_protect_db(&g.p), 0);
  if (result != G100_RESULT_NONE) {
    g100_protect_t r = g.p;
    r.start_time = static_cast<uint64_t>(at(11, 0, 0));
    r.abnormal = G100_ABNORMAL_STATE_BACKFLOW;
    r.result = result;
    ASSERT_EQ(g100_protect_db_insert(&r), 0);
  }
  g100_protect_reset_for_test(&g.p);
}

// A row of a restart table: one step, then the set-point a 50 kW request
// gets. A lock stops the very next request, before anything queued is
// applied; a lift frees the requests once the system status it publishes
// (queued, as every "EMS" tag) is applied, so a free one is asked after the
// row has settled.
CycleRow request_row(G100Site &g, const std::string &name, std::function<void()> step, double setpoint,
                     std::map<std::string, double> tags = {}) {
  auto got = std::make_shared<double>(-1);
  const bool stopped = setpoint == 0;
  return {name, 1000, nullptr,
          [&g, step, got, stopped] {
            step();
            if (stopped) *got = g.setpoint_for(50);
          },
          std::move(tags),
          [&g, got, setpoint, stopped](CabinetSite &, const vb::test::Writes &) {
            EXPECT_EQ(g.word_locked(), stopped) << "the system state's lock bit";
            if (!stopped) *got = g.setpoint_for(50);
            EXPECT_NEAR(*got, setpoint, 1e-6) << "the PCS set-point for a 50 kW request";
          }};
}

// A restart with a lock in the history: the lock comes back at its level,
// and the very first request after the start is already stopped: the
// system state has the lock before any queued tag is applied, and the
// start-up's self-test does not clear the status it shows. The lock is
// written again each step, whatever cleared its tag; an unlock frees the
// next request at once. A history without a lock (the control) stops
// nothing.
TEST(G100Restart, ALockInTheHistoryStopsTheVeryFirstRequestAtItsLevel) {
  const HistoryCase cases[] = {{"a user's lock", G100_RESULT_LOCK, 1},
               {"an administrator's lock", G100_RESULT_ADMIN_LOCK, 2},
               {"a lock unlocked by the user", G100_RESULT_UNLOCK, 0},
               {"no record", G100_RESULT_NONE, 0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    G100Site g;
    ASSERT_NO_FATAL_FAILURE(history_with(g, k.result));
    const double locked_sp = k.level != 0 ? 0 : 50;
    std::vector<CycleRow> rows = {
        request_row(g, "the start", [&g] { EXPECT_EQ(g100_protect_init(&g.p), 0); }, locked_sp,
                    {{"EMS.G100LockState", k.level}, {"EMS.G100AbnormalState", k.level != 0 ? 1 : 0}}),
        // The start-up's self-test, later, leaves the lock in the status
        // the group and the microgrid engines read.
        request_row(g, "the self-test", [] { emsctrl_proc_init(get_pcs_ctrl_var()); }, locked_sp,
                    {{"EMS.SysStatus", k.level != 0 ? 1 : 0}}),
        request_row(g, "a step, the lock's tag cleared by another writer",
                    [&g] {
                      g.c.set_ems("G100LockState", 0);
                      g100_protect_task(&g.p);
                    },
                    locked_sp, {{"EMS.G100LockState", k.level}}),
    };
    run_cycles(g.c, rows);
    if (k.level != 0) {
      EXPECT_EQ(g.p.start_time, static_cast<uint64_t>(at(11, 0, 0))) << "the lock's record";
    }
    rows.clear();
    if (k.level != 0)
      rows.push_back(request_row(g, "the administrator's unlock",
                                 [&g] {
                                   char text[128];
                                   EXPECT_EQ(g100_protoec_admin_unlock(&g.p, text, sizeof text), 0);
                                 },
                                 50, {{"EMS.G100LockState", 0}}));
    run_cycles(g.c, rows);
    EXPECT_EQ(g.c.program("G100 lock restored from the history"), k.level != 0 ? 1 : 0);
  }
}

TEST(G100Clock, WallClockStepsOfAnHourNeitherRecordLockNorDelay) {
  for (int64_t step : {3'600'000, -3'600'000}) {
    SCOPED_TRACE("wall clock step " + std::to_string(step) + " ms");
    G100Site g;
    ASSERT_EQ(g.init(), 0);
    g.pcs(30);
    g.grid(-10);
    g.steps(2);
    ASSERT_EQ(g.p.state, G100_STATE_TO_ABNORMAL);
    g.c.clock.clock->set_epoch_ms(g.c.clock.clock->epoch_ms() + step);
    g.steps(1);
    EXPECT_EQ(g.p.state, G100_STATE_TO_ABNORMAL) << "recorded at the step";
    g.steps(4);  // 6 s of export in all on the monotonic clock
    ASSERT_EQ(g.p.state, G100_STATE_ABNORMAL) << "the record was held off";
    g.c.clock.clock->set_epoch_ms(g.c.clock.clock->epoch_ms() + step);
    g.steps(10);
    EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL) << "locked at the step";
    g.steps(53);  // 63 s after the record
    EXPECT_EQ(g.p.state, G100_STATE_TO_LOCK) << "the lock was held off";
  }
}

constexpr const char *kNoHistory =
    "Reset failed. The G100 history cannot be read: the storage stays locked until it can";

// Both unlocks while the history cannot be read: refused, nothing changes.
CycleRow unlocks_refused_row(G100Site &g) {
  return {"both unlocks", 0, nullptr,
          [&g] {
            char text[128] = "";
            EXPECT_EQ(g100_protoec_unlock(&g.p, text, sizeof text), -1);
            EXPECT_STREQ(text, kNoHistory);
            text[0] = 0;
            EXPECT_EQ(g100_protoec_admin_unlock(&g.p, text, sizeof text), -1);
            EXPECT_STREQ(text, kNoHistory);
          },
          {{"EMS.G100LockState", 1}},
          [&g](CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(g.p.state, G100_STATE_INIT); }};
}

// A store that cannot be opened at the start (the data disk not mounted)
// with G100 enabled: the storage is locked at once (the very first request
// is stopped), the counts are -1, each step tries the store again, both
// unlocks are refused with the reason, and one ERR line says why. Once the
// disk is back the protection starts as a start would: a lock in the
// history stays, at its level; without one the lock is lifted and the
// protection watches (an export is recorded after its filter time).
TEST(G100Store, AStoreThatCannotBeOpenedLocksUntilItOpensAndThenStartsFromItsHistory) {
  const HistoryCase cases[] = {{"an empty history", G100_RESULT_NONE, 0},
               {"a history whose newest event ended", G100_RESULT_RECOVER, 0},
               {"a user's lock in the history", G100_RESULT_LOCK, 1},
               {"an administrator's lock in the history", G100_RESULT_ADMIN_LOCK, 2}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    G100Site g;
    ASSERT_NO_FATAL_FAILURE(history_with(g, k.result));
    ASSERT_NO_FATAL_FAILURE(g.unmount());
    auto step = [&g] { g100_protect_task(&g.p); };
    std::vector<CycleRow> rows = {
        request_row(g, "the start without the disk", [&g] { EXPECT_EQ(g100_protect_init(&g.p), -1); }, 0,
                    {{"EMS.G100LockState", 1}, {"EMS.G100AbnormalState", 0}}),
    };
    for (int s = 1; s <= 3; ++s)
      rows.push_back(request_row(g, "still no disk, " + std::to_string(s) + " s", step, 0,
                                 {{"EMS.G100LockState", 1},
                                  {"EMS.G100AbnornalCount10Min", -1},
                                  {"EMS.G100AbnornalCountDay", -1},
                                  {"EMS.G100ResetCount", -1}}));
    rows.push_back(unlocks_refused_row(g));
    rows.push_back(request_row(
        g, "the disk back",
        [&g, step] {
          g.mount();
          step();
        },
        k.level != 0 ? 0 : 50, {{"EMS.G100LockState", k.level}, {"EMS.G100AbnornalCountDay", k.result != G100_RESULT_NONE ? 1 : 0}}));
    run_cycles(g.c, rows);
    EXPECT_EQ(g.c.program("init g100_protect db failed"), 1);
    EXPECT_EQ(g.c.program("G100 history not available"), 1) << "one line for the episode";
    EXPECT_EQ(g.p.state, k.level != 0 ? G100_STATE_LOCK : G100_STATE_NORMAL);
    if (k.level == 0) {
      // It watches again.
      g.pcs(30);
      g.grid(-10);
      g.steps(7);
      EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
      EXPECT_EQ(g.ems("G100AbnormalState"), 1);
    }
  }
}

// With G100 disabled a missing store locks nothing, and the hints are
// written all the same; G100 enabled while the store is still missing locks
// the storage at once, disabled again lifts that lock (the control rows).
TEST(G100Store, WithG100DisabledAMissingStoreLocksNothing) {
  G100Site g;
  ASSERT_NO_FATAL_FAILURE(history_with(g, G100_RESULT_NONE));
  ASSERT_NO_FATAL_FAILURE(g.unmount());
  g_usercfg_variant.g100Enable = 0;
  g.c.set_ems("G100Enable", 0);
  g.c.set_ems("RefluxUnlimitHint", 1);
  g.c.set_ems("G100UnlimitHint", 1);
  g.pcs(30);
  g.grid(-10);
  auto step = [&g] { g100_protect_task(&g.p); };
  auto enable = [&g, step](int on) {
    return [&g, step, on] {
      g.c.set_ems("G100Enable", on);
      step();
    };
  };
  std::vector<CycleRow> rows = {
      request_row(g, "the start without the disk", [&g] { EXPECT_EQ(g100_protect_init(&g.p), -1); }, 50,
                  {{"EMS.G100LockState", 0}}),
      request_row(g, "a step", step, 50,
                  {{"EMS.G100LockState", 0},
                   {"EMS.RefluxUnlimitHint", 0},
                   {"EMS.G100UnlimitHint", 0},
                   {"EMS.G100AbnornalCount10Min", -1}}),
      request_row(g, "G100 enabled", enable(1), 0, {{"EMS.G100LockState", 1}}),
      request_row(g, "a step", step, 0, {{"EMS.G100LockState", 1}}),
      request_row(g, "G100 disabled again", enable(0), 50, {{"EMS.G100LockState", 0}}),
  };
  for (int s = 1; s <= 60; ++s) rows.push_back(request_row(g, "exporting, " + std::to_string(s) + " s", step, 50));
  run_cycles(g.c, rows);
  EXPECT_EQ(g.p.state, G100_STATE_INIT);
  EXPECT_EQ(g.c.program("G100 history not available"), 1);
  EXPECT_EQ(g.c.program("the lock held for want of its history is lifted"), 1);
}

// A store whose newest record cannot be read (its table of another form):
// the protection cannot know whether a lock stands, so with G100 enabled
// the storage is locked from the start (the store itself opened) and the
// reading is tried each step, said once; the table repaired, the
// protection starts from what it holds.
TEST(G100Store, AHistoryThatCannotBeReadLocksUntilItCanBe) {
  G100Site g;
  ASSERT_NO_FATAL_FAILURE(history_with(g, G100_RESULT_NONE));
  TAOS *other = tdengine_connect(nullptr, 0, nullptr, nullptr, "G100History");
  ASSERT_NE(other, nullptr);
  for (const char *sql : {"DROP TABLE g100History", "CREATE TABLE g100History (start_time TIMESTAMP)",
                          "INSERT INTO g100History VALUES (1000)"})
    taos_free_result(taos_query(other, sql));
  auto step = [&g] { g100_protect_task(&g.p); };
  std::vector<CycleRow> rows = {
      request_row(g, "the start", [&g] { EXPECT_EQ(g100_protect_init(&g.p), 0); }, 0, {{"EMS.G100LockState", 1}}),
  };
  for (int s = 1; s <= 3; ++s) rows.push_back(request_row(g, "unreadable, " + std::to_string(s) + " s", step, 0));
  rows.push_back(unlocks_refused_row(g));
  rows.push_back(request_row(
      g, "the table repaired, a user's lock in it",
      [&g, other, step] {
        for (const char *sql :
             {"DROP TABLE g100History", "CREATE TABLE g100History (start_time TIMESTAMP, abnormal INT, result INT)"})
          taos_free_result(taos_query(other, sql));
        g100_protect_t r = g.p;
        r.db = other;
        r.start_time = static_cast<uint64_t>(at(11, 0, 0));
        r.abnormal = G100_ABNORMAL_STATE_OVERLOAD;
        r.result = G100_RESULT_LOCK;
        EXPECT_EQ(g100_protect_db_insert(&r), 0);
        step();
      },
      0, {{"EMS.G100LockState", 1}, {"EMS.G100AbnormalState", 2}}));
  run_cycles(g.c, rows);
  tdengine_disconnect(other);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
  EXPECT_EQ(g.c.program("G100 模块获取记录失败"), 1);
  EXPECT_EQ(g.c.program("G100 history not available"), 1);
}

// The rows as sqlite3 reads them, the result moving from RECOVER to LOCK
// to UNLOCK; a lock whose record could not be written is locked all the
// same and its record written at a later step.
TEST(G100Store, TheRecordMovesFromRecoverToLockToUnlockAndALockRecordNotWrittenIsWrittenLater) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g.pcs(30);
  g.grid(-10);
  g.steps(7);
  const std::string key = std::to_string(g.p.start_time);
  EXPECT_EQ(g.rows(), std::vector<std::string>{key + "|1|0"});
  g.steps(63);
  ASSERT_EQ(g.p.state, G100_STATE_TO_LOCK);
  // The store refuses writes for a while: the table is gone.
  TAOS *other = tdengine_connect(nullptr, 0, nullptr, nullptr, "G100History");
  ASSERT_NE(other, nullptr);
  taos_free_result(taos_query(other, "DROP TABLE g100History"));
  g.steps(1);
  EXPECT_EQ(g.p.state, G100_STATE_LOCK);
  EXPECT_EQ(g.lock(), 1) << "the lock waited for its record to be written";
  EXPECT_GE(g.c.program("insert g100 history failed"), 1);
  g.steps(2);
  taos_free_result(
      taos_query(other, "CREATE TABLE IF NOT EXISTS g100History (start_time TIMESTAMP, abnormal INT, result INT)"));
  tdengine_disconnect(other);
  g.steps(1);
  EXPECT_EQ(g.rows(), std::vector<std::string>{key + "|1|3"});
  g.c.clock.clock->set_epoch_ms(static_cast<int64_t>(g.p.start_time) + 241 * 60'000);
  EXPECT_EQ(g.unlock(), "Success");
  EXPECT_EQ(g.rows(), std::vector<std::string>{key + "|1|1"});
}

// The counts decide whether a recorded event locks: when the history
// cannot give them, the event locks at once (as if past the limits), where
// one the history counts as the first of the day waits for its lock time.
TEST(G100Store, AnEventWhoseCountsTheHistoryCannotGiveLocksAtOnce) {
  for (const bool counts_readable : {true, false}) {
    SCOPED_TRACE(counts_readable ? "counts read: the first event waits" : "counts unreadable: locks");
    G100Site g;
    ASSERT_EQ(g.init(), 0);
    TAOS *other = tdengine_connect(nullptr, 0, nullptr, nullptr, "G100History");
    ASSERT_NE(other, nullptr);
    if (!counts_readable) taos_free_result(taos_query(other, "DROP TABLE g100History"));
    tdengine_disconnect(other);
    g.pcs(30);
    g.grid(-10);
    g.steps(8);
    if (counts_readable) {
      EXPECT_EQ(g.p.state, G100_STATE_ABNORMAL);
      EXPECT_EQ(g.lock(), 0);
    } else {
      EXPECT_EQ(g.p.state, G100_STATE_LOCK);
      EXPECT_EQ(g.lock(), 1);
    }
  }
}

TEST(G100Store, ThePruneKeepsTheNewest1001Records) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g100_protect_t r = g.p;
  for (int i = 0; i < 1005; ++i) {
    r.start_time = static_cast<uint64_t>(at(1, 0, 0)) + static_cast<uint64_t>(i) * 1000;
    r.abnormal = 1;
    r.result = G100_RESULT_RECOVER;
    ASSERT_EQ(g100_protect_db_insert(&r), 0);
  }
  EXPECT_EQ(g100_protect_db_clear(&g.p), 0);
  const std::vector<std::string> rows = g.rows();
  ASSERT_EQ(rows.size(), 1001u);
  EXPECT_EQ(rows.front(), std::to_string(at(1, 0, 4)) + "|1|0");
  g100_protect_t none;
  EXPECT_EQ(g100_protect_db_clear(&none), -1);
  EXPECT_EQ(g100_protect_db_get_10min_count(&none, 0), -1);
}

}  // namespace

namespace {

// The unlocks come from the management method's thread while the main loop
// steps: the state and the store are shared under the protection's lock.
TEST(G100Concurrency, UnlocksFromAnotherThreadWhileTheStepRuns) {
  G100Site g;
  ASSERT_EQ(g.init(), 0);
  g.pcs(30);
  g.grid(-10);
  std::atomic<bool> done{false};
  std::thread method([&] {
    char text[128];
    while (!done.load()) {
      g100_protoec_unlock(&g.p, text, sizeof text);
      g100_protoec_admin_unlock(&g.p, text, sizeof text);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 200; ++i) {
    g.c.advance_s(1);
    g100_protect_task(&g.p);
  }
  done = true;
  method.join();
  g.c.settle_all();
  std::lock_guard lk(g100_protect_mutex);
  EXPECT_GE(g.p.state, G100_STATE_NORMAL);
  EXPECT_LT(g.p.state, G100_STATE_MAX);
}

}  // namespace
