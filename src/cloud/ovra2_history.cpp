// The offline store of a cloud-link client: one SQLite file per client,
// table "ovra2_history" (ID = the epoch second of storing, topic, payload),
// at most 5000 rows (a trigger refuses more). Reports that are not sent or
// not acknowledged are kept as "ContinueData" messages and replayed one at
// a time, oldest first, once the link works.
//
// Threads: storing and replay run on the client's cycle thread; the
// acknowledgements arrive on the session's delivery thread. Each wait has a
// flag that is cleared before the publish and set by the acknowledgement
// under the wait's mutex, so an acknowledgement that comes while the
// publish is still running is not missed.
#include "cloud/ovra2_history.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_reports.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

constexpr const char *kDatabaseBase = "/app/database/ovra2_history";
constexpr int kRowLimit = 5000;
constexpr const char *kReportFunc = "SubTelemetry";
constexpr const char *kStoredFunc = "ContinueData";
static_assert(sizeof("SubTelemetry") == sizeof("ContinueData"), "the funcId is overwritten in place");
constexpr std::size_t kTopicMax = 512;

constexpr const char *kCreateTable =
    " CREATE TABLE IF NOT EXISTS ovra2_history (ID INTEGER PRIMARY KEY, topic TEXT NOT NULL, payload TEXT NOT NULL);";
constexpr const char *kCreateTriggerFmt =
    "CREATE TRIGGER IF NOT EXISTS  prevent_insert BEFORE INSERT ON ovra2_history FOR EACH ROW BEGIN     SELECT "
    "RAISE(ABORT, 'Maximum row limit reached')     WHERE (SELECT COUNT(*) FROM ovra2_history ) >= %d; END;";
constexpr const char *kInsert = "INSERT INTO ovra2_history (ID, topic, payload) VALUES (?, ?, ?);";
constexpr const char *kSelectOldest = "SELECT topic,payload FROM 'ovra2_history' ORDER BY ID ASC LIMIT 1;";
constexpr const char *kDeleteOldest =
    "DELETE FROM 'ovra2_history' WHERE ID IN (SELECT ID FROM 'ovra2_history' ORDER BY ID ASC LIMIT 1);";

// The acknowledgement flags of one client. sub_acked is read and written
// under the client's mutex, continue_acked under the store's
// history_mutex; store is the store of the replay in progress (set by the
// cycle thread from before its publish to the end of its wait, read by the
// delivery thread), nullptr between replays.
struct ack_state_t {
  bool sub_acked = false;
  bool continue_acked = false;
  std::atomic<offline_db_s *> store{nullptr};
};

std::mutex g_acks_mu;
std::unordered_map<const mqtt_ovra2_var_t *, std::unique_ptr<ack_state_t>> g_acks;

// The flags of var (made on first use; an entry lives as long as the
// process, so a reference stays valid).
ack_state_t &acks_of(const mqtt_ovra2_var_t *var) {
  std::lock_guard lk(g_acks_mu);
  std::unique_ptr<ack_state_t> &e = g_acks[var];
  if (e == nullptr) e = std::make_unique<ack_state_t>();
  return *e;
}

bool store_open(const mqtt_ovra2_var_t *var) { return var->offline_db != nullptr && var->offline_db->db != nullptr; }

const char *id_of(const mqtt_ovra2_var_t *var) { return var->station_id != nullptr ? var->station_id : ""; }

int64_t wait_ms(const mqtt_ovra2_var_t *var) { return static_cast<int64_t>(var->cond_wait_sec) * 1000; }

// Opens the file of db into a fresh connection and makes the table and the
// trigger; the connection, or nullptr (logged).
sqlite3 *open_store(const std::string &file, const char *station_id) {
  if (vb::make_parent_dirs(file, 0755) != 0)
    EMS_LOG(LOG_WARNING, "the folder of %s cannot be made: %s", file.c_str(), std::strerror(errno));
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "sqlite3_open error:%s", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  EMS_LOG(LOG_DEBUG, "Creat Table :ovra2_history");
  char *err = nullptr;
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, &err) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "Creat Table: %s, errMsg:%s", station_id, err != nullptr ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    sqlite3_close(db);
    return nullptr;
  }
  char trigger[512];
  std::snprintf(trigger, sizeof trigger, kCreateTriggerFmt, kRowLimit);
  if (sqlite3_exec(db, trigger, nullptr, nullptr, &err) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "Creat TRIGGER: %s, errMsg:%s", trigger, err != nullptr ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Owns a prepared statement.
struct Stmt {
  sqlite3_stmt *st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// Opens the store when it is not open; true when it is open afterwards.
bool ensure_store(mqtt_ovra2_var_t *var) {
  if (!store_open(var)) init_offline_db_table(var, id_of(var));
  return store_open(var);
}

}  // namespace

void init_offline_db_table(mqtt_ovra2_var_t *var, const char *station_id) {
  if (var == nullptr || station_id == nullptr) return;
  char name[256];
  std::snprintf(name, sizeof name, "%s_%s.db", kDatabaseBase, station_id);
  const std::string file = vb_path(name);
  if (var->offline_db != nullptr) {
    // A record without a connection: open into it (a waiting replay or an
    // acknowledgement may know its mutex, so it stays).
    if (var->offline_db->db == nullptr) {
      var->offline_db->database = file;
      var->offline_db->db = open_store(file, station_id);
    }
    return;
  }
  std::unique_ptr<offline_db_s> store(new (std::nothrow) offline_db_s);
  if (store == nullptr) {
    EMS_LOG(LOG_ERR, "malloc offline_db error");
    return;
  }
  store->database = file;
  store->db = open_store(file, station_id);
  if (store->db == nullptr) return;  // released; offline_db stays empty
  var->offline_db = std::move(store);
}

int saving_publish_error_data(mqtt_ovra2_var_t *var, const char *text) {
  if (var == nullptr) return -1;
  if (!ensure_store(var)) {
    EMS_LOG(LOG_ERR, "saving data error, init_offline_db_table error");
    return -1;
  }
  if (text == nullptr) return -1;
  std::string payload = text;
  const std::size_t at = payload.find(kReportFunc);
  if (at == std::string::npos) return -1;
  payload.replace(at, std::strlen(kStoredFunc), kStoredFunc);
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, "ovra2/%s/%s/%s", "LcPost", var->topic_sn, kStoredFunc);

  sqlite3 *db = var->offline_db->db;
  Stmt s;
  int rc = sqlite3_prepare_v2(db, kInsert, -1, &s.st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(s.st, 1, vb::epoch_s());
    sqlite3_bind_text(s.st, 2, topic, -1, SQLITE_STATIC);
    sqlite3_bind_text(s.st, 3, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
    rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return 0;
  }
  if ((rc & 0xff) == SQLITE_CONSTRAINT)
    EMS_LOG(LOG_NOTICE, "sqlite3_exec_command error: %s", sqlite3_errmsg(db));
  else
    EMS_LOG(LOG_ERR, "sqlite3_exec_command error: %d, %s", rc, sqlite3_errmsg(db));
  EMS_LOG(LOG_ERR, "saving data error, sqlite3_exec_command error");
  return -1;
}

int report_all_dev_data_with_history(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  std::string text, topic;
  package_dev_data_by_type_and_name(var, "LcPost", nullptr, 0, OVRA2_TAG_TYPE_R, 0, &text, &topic);
  ack_state_t &acks = acks_of(var);
  int ret = -1;
  bool published = false;
  if (var->ovra2_status.load() == OVRA2_HEARTBEAT) {
    EMS_LOG(LOG_INFO, "report dev data!");
    {
      std::lock_guard lk(var->mutex);
      acks.sub_acked = false;
    }
    ret = mqtt_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size()));
    published = true;
    if (ret != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  }
  bool keep = !published || ret < 0;
  if (!keep) {
    std::unique_lock lk(var->mutex);
    keep = !vb::wait_for(var->cond, lk, wait_ms(var), var->halt.get_token(), [&] { return acks.sub_acked; });
  }
  if (keep) {
    EMS_LOG(LOG_NOTICE, "publish data error saving !!");
    saving_publish_error_data(var, text.c_str());
  }
  return ret;
}

int report_all_dev_history_data(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  if (!ensure_store(var)) {
    EMS_LOG(LOG_ERR, "report_all_dev_history_data error, init_offline_db_table error");
    return -1;
  }
  offline_db_s &store = *var->offline_db;
  ack_state_t &acks = acks_of(var);

  std::string topic, payload;
  {
    Stmt s;
    int rc = sqlite3_prepare_v2(store.db, kSelectOldest, -1, &s.st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) {
      EMS_LOG(LOG_INFO, "sqlite history data is null");
      return 0;
    }
    if (rc != SQLITE_ROW) {
      // A store that cannot be read is a failure, so the cycle backs off.
      EMS_LOG(LOG_ERR, "getHistoryData_backend_sqlite error:%s", sqlite3_errmsg(store.db));
      return -1;
    }
    const unsigned char *t = sqlite3_column_text(s.st, 0);
    const unsigned char *p = sqlite3_column_text(s.st, 1);
    topic = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    payload = p != nullptr ? reinterpret_cast<const char *>(p) : "";
  }

  EMS_LOG(LOG_DEBUG, "sqlite package topic [%s] data:[%s]", topic.c_str(), payload.c_str());
  {
    std::lock_guard lk(store.history_mutex);
    acks.continue_acked = false;
  }
  acks.store.store(&store);
  EMS_LOG(LOG_DEBUG, "report history data!");
  bool acked = false;
  const int ret = mqtt_publish_message(var, topic.c_str(), payload.c_str(), static_cast<int>(payload.size()));
  if (ret == 0) {
    std::unique_lock lk(store.history_mutex);
    acked = vb::wait_for(store.history_cond, lk, wait_ms(var), var->halt.get_token(), [&] { return acks.continue_acked; });
  }
  acks.store.store(nullptr);
  if (ret != 0) {
    EMS_LOG(LOG_WARNING, "send data error!!");
    return -1;
  }
  if (!acked) return -1;  // the row stays and goes out again
  EMS_LOG(LOG_DEBUG, "send history success delete current data!!");
  sqlite3_exec_command(store.db, kDeleteOldest);
  return 0;
}

void history_ack_subtelemetry(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  ack_state_t &acks = acks_of(var);
  {
    std::lock_guard lk(var->mutex);
    acks.sub_acked = true;
  }
  var->cond.notify_all();
}

void history_ack_continue(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  ack_state_t &acks = acks_of(var);
  offline_db_s *store = acks.store.load();
  if (store == nullptr) return;  // no replay in progress: nothing waits
  {
    std::lock_guard lk(store->history_mutex);
    acks.continue_acked = true;
  }
  store->history_cond.notify_all();
}
