// The offline store of the cloud client: opening, storing, the row limit,
// the replay and its acknowledgement waits, called directly on a client
// whose session runs without its cycle; and the store inside the cycle
// (reports kept while the broker is away and replayed oldest first after,
// the back-off of failing replays). Acknowledgements are given by a log
// hook at the moment the message is handed to the session, that is before
// its publish returns; waits that must run out are ended by moving the
// manual clock while the call runs on another thread.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_cycle.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_history.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "cloud_rig.h"

namespace {

using namespace std::chrono_literals;
using vb::test::eventually;
using vb::test::cloud::CloudRig;
using vb::test::cloud::platform_msg;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

constexpr const char *kDbFile = "/app/database/ovra2_history_mqtt_ovra2.db";
constexpr const char *kContinueTopic = "ovra2/LcPost/SN4711/ContinueData";

struct row_t {
  int64_t id;
  std::string topic, payload;
  bool operator==(const row_t &) const = default;
};

// The rows of the store's file, read through a connection of the test's own.
std::vector<row_t> rows_of(const std::string &file) {
  std::vector<row_t> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ID, topic, payload FROM ovra2_history ORDER BY ID", -1, &st, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(st, 0), reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                       reinterpret_cast<const char *>(sqlite3_column_text(st, 2))});
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int64_t row_count(const std::string &file) { return static_cast<int64_t>(rows_of(file).size()); }

bool exec_on(const std::string &file, const std::string &sql) {
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

int64_t number_of(const std::string &json, const char *key) {
  vb::JsonPtr j(cJSON_Parse(json.c_str()));
  const cJSON *n = j ? cJSON_GetObjectItem(j.get(), key) : nullptr;
  return cJSON_IsNumber(n) ? static_cast<int64_t>(n->valuedouble) : -1;
}

// Lines with level and the epoch second they were written at.
struct seen_line {
  int level;
  int64_t at;
  std::string text;
};

// The log hook: acknowledges the cloud client's "SubTelemetry" and
// "ContinueData" messages while they are being published (as a platform
// answering at once would), and keeps the lines that hold a watched text.
struct Acker {
  std::atomic<bool> ack_sub{true}, ack_continue{true};
  std::atomic<int> subs{0}, continues{0};  // messages handed to the session
  std::mutex mu;
  std::vector<std::string> needles;
  std::vector<seen_line> seen;

  void install(vb::LogCapture &log, std::vector<std::string> watch = {}) {
    needles = std::move(watch);
    log.on_line([this](const vb::LogLine &l) {
      mqtt_ovra2_var_t *v = get_mqtt_ovra2_var_by_id("mqtt_ovra2");
      if (l.text.find("ovra2/LcPost/SN4711/SubTelemetry[ret=0]") != std::string::npos) {
        ++subs;
        if (ack_sub) history_ack_subtelemetry(v);
      } else if (l.text.find("ovra2/LcPost/SN4711/ContinueData[ret=0]") != std::string::npos) {
        ++continues;
        if (ack_continue) history_ack_continue(v);
      }
      std::lock_guard lk(mu);
      for (const std::string &n : needles)
        if (l.text.find(n) != std::string::npos) seen.push_back({l.priority & 7, vb::epoch_s(), l.text});
    });
  }
  std::vector<seen_line> lines() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// The cloud client with its store; its session connected to port (0: not
// started) and no cycle, so the test thread makes every call itself.
mqtt_ovra2_var_t *bare_client(CloudRig &rig, int port, int status = OVRA2_HEARTBEAT) {
  rig.settings_on("mqtt_ovra2", port == 0 ? 1 : port, "\"saveDisconnectData\": 1");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  if (v == nullptr) return nullptr;
  if (port != 0 && (mqtt_session_start(v->session) != 0 || !rig.connected(v))) return nullptr;
  v->ovra2_status = status;
  return v;
}

// Runs call on another thread and lets its wait of cond_wait_sec (10 s) run
// out on the manual clock: not over after 9.999 s, over after more time.
int timed_out(vb::ManualClock &clk, const std::function<bool()> &published, const std::function<int()> &call) {
  std::future<int> f = std::async(std::launch::async, call);
  EXPECT_TRUE(eventually(published, std::chrono::seconds(20)));
  clk.advance(9999);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "the wait ended before cond_wait_sec";
  for (int i = 0; i < 20 && f.wait_for(200ms) != std::future_status::ready; ++i) clk.advance(1000);
  return f.get();
}

// Runs call on another thread and acknowledges 9.999 s into its wait.
int acked_late(vb::ManualClock &clk, const std::function<bool()> &published, const std::function<void()> &ack,
               const std::function<int()> &call) {
  std::future<int> f = std::async(std::launch::async, call);
  EXPECT_TRUE(eventually(published, std::chrono::seconds(20)));
  clk.advance(9999);
  ack();
  return f.get();
}

// A logged-in bare client on a broker with the fake platform, its
// acknowledgements given by the Acker (which outlives the rig, whose
// threads may still log into it).
struct AckedSite {
  Acker acker;
  SiteRig rig;
  PlatformSite site;
  mqtt_ovra2_var_t *v = nullptr;
  std::string file = rig.root.path(kDbFile);
  AckedSite() {
    if (!site.up()) return;
    acker.install(rig.log);
    v = bare_client(rig, site.broker.port());
  }
};

// ---- opening ----

TEST(CloudHistoryStore, OpensTheClientsFileWithTableAndTrigger) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = bare_client(rig, 0);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->offline_db, nullptr);
  ASSERT_NE(v->offline_db->db, nullptr);
  EXPECT_EQ(v->offline_db->database, rig.root.path(kDbFile));
  std::vector<std::string> objects;
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(v->offline_db->db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name", -1,
                               &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) objects.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(objects, std::vector<std::string>({"table ovra2_history", "trigger prevent_insert"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(rig.root.path(kDbFile)));
}

struct open_failure_case {
  const char *name;
  std::function<void(const std::string &file)> obstacle;
  const char *log;  // the reason logged at level 3
};

TEST(CloudHistoryStore, AStoreThatCannotBeMadeStaysEmptyAndIsTriedAgain) {
  const std::vector<open_failure_case> cases = {
      {"a folder in the place of the file",
       [](const std::string &f) { std::filesystem::create_directories(f); }, "sqlite3_open error:"},
      {"a file that is no database", [](const std::string &f) { vb::test::spit(f, std::string(4096, 'x')); },
       "Creat Table: mqtt_ovra2, errMsg:"},
      {"a view named like the table",
       [](const std::string &f) {
         std::filesystem::create_directories(std::filesystem::path(f).parent_path());
         ASSERT_TRUE(exec_on(f, "CREATE VIEW ovra2_history AS SELECT 1 AS ID, 't' AS topic, 'p' AS payload"));
       },
       "Creat TRIGGER: CREATE TRIGGER IF NOT EXISTS  prevent_insert BEFORE INSERT ON ovra2_history"},
  };
  for (const open_failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    const std::string file = rig.root.path(kDbFile);
    c.obstacle(file);
    mqtt_ovra2_var_t *v = bare_client(rig, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->offline_db, nullptr);
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    // Every later attempt tries again: still failing, then with the obstacle gone.
    EXPECT_EQ(report_all_dev_history_data(v), -1);
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "report_all_dev_history_data error, init_offline_db_table error"),
              1);
    EXPECT_EQ(saving_publish_error_data(v, R"({"funcId":"SubTelemetry"})"), -1);
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "saving data error, init_offline_db_table error"), 1);
    std::filesystem::remove_all(file);
    EXPECT_EQ(saving_publish_error_data(v, R"({"funcId":"SubTelemetry"})"), 0);
    ASSERT_NE(v->offline_db, nullptr);
    EXPECT_EQ(rows_of(file), std::vector<row_t>({{vb::epoch_s(), kContinueTopic, R"({"funcId":"ContinueData"})"}}));
  }
}

// ---- storing ----

struct saving_case {
  const char *name;
  std::string text;
  int result;
  std::string payload;  // stored; empty: nothing stored
};

TEST(CloudHistoryStore, StoringTurnsTheFirstSubTelemetryIntoContinueData) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = bare_client(rig, 0);
  ASSERT_NE(v, nullptr);
  const std::string file = rig.root.path(kDbFile);
  const std::vector<saving_case> cases = {
      {"no SubTelemetry", R"({"funcId":"Telemetry","seq": 4})", -1, ""},
      {"a report", R"({"funcId":"SubTelemetry","lcSN":"SN4711","seq": 9,"time":123,"messages":[]})", 0,
       R"({"funcId":"ContinueData","lcSN":"SN4711","seq": 9,"time":123,"messages":[]})"},
      {"only the first occurrence", R"({"funcId":"SubTelemetry","note":"SubTelemetry"})", 0,
       R"({"funcId":"ContinueData","note":"SubTelemetry"})"},
      {"quotes stay text", R"({"funcId":"SubTelemetry","name":"x'); DROP TABLE ovra2_history; --"})", 0,
       R"({"funcId":"ContinueData","name":"x'); DROP TABLE ovra2_history; --"})"},
  };
  std::vector<row_t> want;
  for (const saving_case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.clk->advance(1000);
    EXPECT_EQ(saving_publish_error_data(v, c.text.c_str()), c.result);
    if (!c.payload.empty()) want.push_back({vb::epoch_s(), kContinueTopic, c.payload});
    EXPECT_EQ(rows_of(file), want);
  }
  // A second row in the same second is refused (logged as a constraint).
  rig.log.clear();
  EXPECT_EQ(saving_publish_error_data(v, R"({"funcId":"SubTelemetry","n":2})"), -1);
  EXPECT_EQ(rows_of(file), want);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "sqlite3_exec_command error: UNIQUE constraint failed"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "saving data error, sqlite3_exec_command error"), 1);
}

TEST(CloudHistoryStore, FiveThousandRowsAreTheLimit) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = bare_client(rig, 0, OVRA2_LOGINING);
  ASSERT_NE(v, nullptr);
  const std::string file = rig.root.path(kDbFile);
  ASSERT_TRUE(exec_on(file,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4999) "
                      "INSERT INTO ovra2_history SELECT x, 't', 'p' FROM c;"));
  EXPECT_EQ(row_count(file), 4999);
  EXPECT_EQ(saving_publish_error_data(v, R"({"funcId":"SubTelemetry"})"), 0);
  EXPECT_EQ(row_count(file), 5000);
  const int64_t last = vb::epoch_s();
  rig.clk->advance(1000);
  rig.log.clear();
  EXPECT_EQ(report_all_dev_data_with_history(v), -1);  // not in operation: to be kept, but refused
  EXPECT_EQ(row_count(file), 5000);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "publish data error saving !!"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "Maximum row limit reached"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "saving data error, sqlite3_exec_command error"), 1);
  EXPECT_EQ(rows_of(file).back(), (row_t{last, kContinueTopic, R"({"funcId":"ContinueData"})"}));
}

// ---- the report kept for replay ----

TEST(CloudHistoryReport, AReportIsKeptUnlessItsAcknowledgementComesInTime) {
  AckedSite h;
  ASSERT_NE(h.v, nullptr);
  Acker &acker = h.acker;
  SiteRig &rig = h.rig;
  PlatformSite &site = h.site;
  mqtt_ovra2_var_t *v = h.v;
  const std::string &file = h.file;
  auto sent_after = [&](int base) { return std::function<bool()>([&, base] { return acker.subs.load() > base; }); };
  auto call = [&] { return report_all_dev_data_with_history(v); };

  // Acknowledged at once, while the publish runs: nothing kept.
  EXPECT_EQ(report_all_dev_data_with_history(v), 0);
  EXPECT_TRUE(rows_of(file).empty());
  auto first = site.platform->next("SubTelemetry");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic.rfind("ovra2/LcPost/SN4711/SubTelemetry/lz4/", 0), 0u) << first->topic;

  // Acknowledged just inside cond_wait_sec: nothing kept.
  acker.ack_sub = false;
  rig.clk->advance(1000);
  EXPECT_EQ(acked_late(*rig.clk, sent_after(acker.subs), [&] { history_ack_subtelemetry(v); }, call), 0);
  EXPECT_TRUE(rows_of(file).empty());
  ASSERT_TRUE(site.platform->next("SubTelemetry"));

  // An acknowledgement from before the publish does not count; none in
  // time: kept with the seq and time it was built with.
  rig.clk->advance(1000);
  history_ack_subtelemetry(v);
  const int64_t built = vb::epoch_s();
  EXPECT_EQ(timed_out(*rig.clk, sent_after(acker.subs), call), 0);  // the publish result
  auto sent = site.platform->next("SubTelemetry");
  ASSERT_TRUE(sent);
  std::vector<row_t> rows = rows_of(file);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].id, built + 10);
  std::string want = sent->text;
  want.replace(want.find("SubTelemetry"), 12, "ContinueData");
  EXPECT_EQ(rows[0].payload, want);
  EXPECT_EQ(number_of(rows[0].payload, "time"), built);
  EXPECT_EQ(rows[0].payload.rfind(R"({"funcId":"ContinueData")", 0), 0u);
  EXPECT_EQ(rows[0].topic, kContinueTopic);

  // Not in operation: kept at once, nothing sent.
  v->ovra2_status = OVRA2_LOGINING;
  rig.clk->advance(1000);
  rig.log.clear();
  EXPECT_EQ(report_all_dev_data_with_history(v), -1);
  rows = rows_of(file);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().id, vb::epoch_s());
  EXPECT_EQ(number_of(rows.back().payload, "time"), vb::epoch_s());
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "send data error!!"), 0);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "publish data error saving !!"), 1);

  // A publish refused by the session (a positive result, not connected):
  // the acknowledgement is still waited for; then the report is kept.
  mqtt_session_disconn(v->session);
  v->ovra2_status = OVRA2_HEARTBEAT;
  rig.clk->advance(1000);
  rig.log.clear();
  const int64_t refused = vb::epoch_s();
  EXPECT_GT(timed_out(*rig.clk, [&] { return rig.log.count(vb::LOG_STREAM_PROGRAM, "send data error!!") == 1; }, call),
            0);
  rows = rows_of(file);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(number_of(rows.back().payload, "time"), refused);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "publish data error saving !!"), 1);
  EXPECT_EQ(acker.subs.load(), 3);
}

// The orderly stop ends a wait for an acknowledgement at once, the clock
// standing still: the report is kept, the replay's row stays.
TEST(CloudHistoryReport, TheStopEndsAWaitAndKeepsWhatWasNotAcknowledged) {
  AckedSite h;
  ASSERT_NE(h.v, nullptr);
  h.acker.ack_sub = false;
  h.acker.ack_continue = false;
  std::future<int> report = std::async(std::launch::async, [&] { return report_all_dev_data_with_history(h.v); });
  ASSERT_TRUE(eventually([&] { return h.acker.subs.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(report.wait_for(50ms), std::future_status::timeout) << "waits for its acknowledgement";
  h.v->halt.request_stop();  // what the orderly stop asks first
  ASSERT_EQ(report.wait_for(5s), std::future_status::ready) << "ended by the stop, not by the clock";
  EXPECT_EQ(report.get(), 0);
  ASSERT_EQ(rows_of(h.file).size(), 1u) << "kept for the replay";
  EXPECT_EQ(report_all_dev_history_data(h.v), -1) << "sent, not acknowledged: the row stays";
  EXPECT_EQ(rows_of(h.file).size(), 1u);
}

// ---- the replay ----

TEST(CloudHistoryReplay, OldestFirstDeletedWhenAcknowledgedSentAgainWhenNot) {
  AckedSite h;
  ASSERT_NE(h.v, nullptr);
  Acker &acker = h.acker;
  SiteRig &rig = h.rig;
  PlatformSite &site = h.site;
  mqtt_ovra2_var_t *v = h.v;
  const std::string &file = h.file;
  auto sent_after = [&](int base) { return std::function<bool()>([&, base] { return acker.continues.load() > base; }); };
  auto call = [&] { return report_all_dev_history_data(v); };

  // Empty: nothing sent.
  EXPECT_EQ(report_all_dev_history_data(v), 0);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "sqlite history data is null"), 1);
  EXPECT_EQ(acker.continues.load(), 0);

  const std::string a = R"({"funcId":"SubTelemetry","seq": 7,"time":100,"messages":[]})";
  const std::string b = R"({"funcId":"SubTelemetry","seq": 8,"time":200,"messages":[]})";
  ASSERT_EQ(saving_publish_error_data(v, a.c_str()), 0);
  rig.clk->advance(1000);
  ASSERT_EQ(saving_publish_error_data(v, b.c_str()), 0);
  const std::vector<row_t> stored = rows_of(file);
  ASSERT_EQ(stored.size(), 2u);

  // Acknowledged at once: the oldest goes and is deleted.
  EXPECT_EQ(report_all_dev_history_data(v), 0);
  auto m = site.platform->next("ContinueData");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic.rfind(std::string(kContinueTopic) + "/lz4/", 0), 0u) << m->topic;
  EXPECT_EQ(m->text, stored[0].payload);
  EXPECT_EQ(rows_of(file), std::vector<row_t>({stored[1]}));

  // Not acknowledged within cond_wait_sec: the row stays ...
  acker.ack_continue = false;
  EXPECT_EQ(timed_out(*rig.clk, sent_after(acker.continues), call), -1);
  m = site.platform->next("ContinueData");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, stored[1].payload);
  EXPECT_EQ(rows_of(file), std::vector<row_t>({stored[1]}));
  // ... and goes out again, its seq and time unchanged; acknowledged just in time.
  EXPECT_EQ(acked_late(*rig.clk, sent_after(acker.continues), [&] { history_ack_continue(v); }, call), 0);
  m = site.platform->next("ContinueData");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, stored[1].payload);
  EXPECT_EQ(number_of(m->text, "seq"), 8);
  EXPECT_EQ(number_of(m->text, "time"), 200);
  EXPECT_TRUE(rows_of(file).empty());
  EXPECT_EQ(report_all_dev_history_data(v), 0);
  EXPECT_EQ(site.platform->count("ContinueData", 300), 0);

  // A publish that fails: -1 at once, the row stays.
  acker.ack_continue = true;
  rig.clk->advance(1000);
  ASSERT_EQ(saving_publish_error_data(v, a.c_str()), 0);
  mqtt_session_disconn(v->session);
  rig.log.clear();
  EXPECT_EQ(report_all_dev_history_data(v), -1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "send data error!!"), 1);
  EXPECT_EQ(row_count(file), 1);
}

TEST(CloudHistoryReplay, ABrokenStoreIsAFailureNamedInTheLog) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = bare_client(rig, 0);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(exec_on(rig.root.path(kDbFile), "DROP TABLE ovra2_history"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_all_dev_history_data(v), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  int found = 0;
  for (const vb::LogLine &l : rig.log.lines(vb::LOG_STREAM_PROGRAM))
    if (l.text.find("getHistoryData_backend_sqlite error:no such table: ovra2_history") != std::string::npos) {
      ++found;
      EXPECT_EQ(l.priority & 7, LOG_ERR);
    }
  EXPECT_EQ(found, 1);
}

// ---- inside the cycle ----

TEST(CloudHistoryCycle, ReportsKeptWhileTheBrokerIsAwayGoOutOldestFirstAfter) {
  Acker acker;  // outlives the rig, whose threads may still log into it
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  ASSERT_TRUE(site.platform->command("ack HeartBeat on"));
  acker.install(rig.log);
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker, "\"saveDisconnectData\": 1, \"reportInterval\": 60");
  ASSERT_NE(v, nullptr);
  const std::string file = rig.root.path(kDbFile);
  rig.tick(2);
  EXPECT_TRUE(rows_of(file).empty());  // what was kept before the login went out at once

  site.broker.stop();
  ASSERT_TRUE(eventually([&] { return v->ovra2_status == OVRA2_CONNECTING; }));
  site.platform->forget();
  const int64_t from = vb::epoch_s();
  rig.tick(180);
  const std::vector<row_t> kept = rows_of(file);
  ASSERT_EQ(kept.size(), 3u);
  for (const row_t &r : kept) {
    EXPECT_GT(r.id, from);
    EXPECT_EQ(r.id % 60, 0);
    EXPECT_EQ(r.topic, kContinueTopic);
    EXPECT_EQ(r.payload.rfind(R"({"funcId":"ContinueData")", 0), 0u) << r.payload;
    EXPECT_EQ(number_of(r.payload, "time"), r.id);
  }

  ASSERT_TRUE(site.broker.start());
  ASSERT_TRUE(rig.connected(v, 15000, 2));
  ASSERT_TRUE(site.platform->resubscribed());
  ASSERT_TRUE(rig.tick_until(v, OVRA2_HEARTBEAT, 60));
  rig.tick(5);
  for (const row_t &r : kept) {
    // A report sent before the broker went away may reach the platform's
    // peer after forget(): it is not one of the kept ones.
    auto m = site.platform->next("ContinueData");
    while (m && number_of(m->text, "time") <= from) m = site.platform->next("ContinueData");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, r.payload);
  }
  EXPECT_TRUE(eventually([&] { return rows_of(file).empty(); }));
  for (const std::string &b : site.platform->bad()) ADD_FAILURE() << b;
}

TEST(CloudHistoryCycle, FailingReplaysBackOff) {
  Acker acker;  // outlives the rig, whose threads may still log into it
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  ASSERT_TRUE(site.platform->command("ack HeartBeat on"));
  acker.install(rig.log, {"getHistoryData_backend_sqlite error"});
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker, "\"saveDisconnectData\": 1");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(exec_on(rig.root.path(kDbFile), "DROP TABLE ovra2_history"));
  rig.tick(1 + 10 + 30 + 60 + 5);
  const std::vector<seen_line> failures = acker.lines();
  ASSERT_EQ(failures.size(), 4u);
  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < failures.size(); ++i) gaps.push_back(failures[i].at - failures[i - 1].at);
  EXPECT_EQ(gaps, std::vector<int64_t>({10, 30, 60}));
  for (const seen_line &l : failures) EXPECT_EQ(l.level, LOG_ERR) << l.text;
  EXPECT_EQ(v->ovra2_status, OVRA2_HEARTBEAT);
}

}  // namespace
