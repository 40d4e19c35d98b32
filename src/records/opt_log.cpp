// The operation log: who changed what, for every tag written through the
// OPC UA server and every set command of the cloud platform. Callers queue
// an entry and return; the writer thread, named after the log, stores the
// entries in the SQLite file "<data disk>/<name>.db" (table opt_log, journal
// mode DELETE), and after a minute without entries cuts the table back to
// the newest 2000 rows and closes the file. The next entry or page read
// opens it again. The log stores the texts it is given as they are.
//
// Locks: mutex guards the queue and is held only for a push or a pop;
// db_mutex guards the connection and its insert statement for every use
// (open, insert, clean-up, close, count, page). No thread holds both.
#include "records/opt_log.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "records/records_seams.h"
#include "records/records_threads.h"
#include "tagdb/tagdb.h"

namespace {

constexpr std::size_t kNameMax = 15;       // thread name and file stem
constexpr uint64_t kWaitMs = 1000;         // longest wait for an entry
constexpr uint64_t kIdleSeconds = 60;      // quiet before the clean-up and close
constexpr int kKeptRows = 2000;
constexpr std::size_t kPageReserve = 1024;

constexpr const char *kCreate =
    "CREATE TABLE IF NOT EXISTS opt_log (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, who TEXT, "
    "optdev TEXT, opt TEXT, what TEXT, content TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_opt_log_time ON opt_log(time);";
constexpr const char *kInsert = "INSERT INTO opt_log (time, who, optdev, opt, what, content) VALUES (?,?,?,?,?,?);";
constexpr const char *kCount = "SELECT COUNT(*) FROM opt_log;";
constexpr const char *kDeleteOldest =
    "DELETE FROM opt_log WHERE id IN (SELECT id FROM opt_log ORDER BY id ASC LIMIT ?);";
constexpr const char *kPage =
    "SELECT time, who, optdev, opt, what, content FROM opt_log ORDER BY id DESC LIMIT ? OFFSET ?;";

struct db_closer {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct stmt_finalizer {
  void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// One queued entry: the time it was added (epoch seconds) and the texts.
struct opt_log_it_s {
  int64_t time = 0;
  std::string who, opt, optdev, what, content;
};

}  // namespace

struct opt_log_t {
  std::deque<opt_log_it_s> list;  // oldest first
  std::condition_variable_any sem;
  std::mutex mutex;
  std::string name;
  uint64_t time = 0;  // seconds without an entry (writer thread only)
  std::atomic<uint64_t> idle_waits{0};
  std::string db_path;
  std::mutex db_mutex;
  db_ptr db;  // declared before the statement: finalized first
  stmt_ptr insert_stmt;
  vb::NamedWorker worker;
};

namespace {

// Every log made; each lives for the process (or until a test deletes it).
struct registry_t {
  std::mutex mu;
  std::list<std::unique_ptr<opt_log_t>> logs;
};
registry_t &registry() {
  static registry_t r;
  return r;
}

std::string text_of(const char *s) { return s != nullptr ? s : ""; }

// The local time of epoch seconds as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm_local {};
  char buf[32] = "";
  if (localtime_r(&t, &tm_local) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_local);
  return buf;
}

void close_db_locked(opt_log_t *log) {
  log->insert_stmt.reset();
  log->db.reset();
}

// Opens the database when it is not open: file, journal mode, table and
// index, insert statement. 0 when open; -1, -2, -3 for the step that failed.
int opt_log_open_db_locked(opt_log_t *log) {
  if (log->db) return 0;
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open(log->db_path.c_str(), &raw);
  db_ptr db(raw);
  if (rc != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "sqlite3_open(%s) failed: %s", log->db_path.c_str(),
            db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return -1;
  }
  (void)sqlite3_exec(db.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
  char *err = nullptr;
  if (sqlite3_exec(db.get(), kCreate, nullptr, nullptr, &err) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "sqlite3_exec(create table/index) failed: %s", err != nullptr ? err : "");
    sqlite3_free(err);
    return -2;
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db.get(), kInsert, -1, &st, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "sqlite3_prepare_v2(insert) failed: %s", sqlite3_errmsg(db.get()));
    return -3;
  }
  log->db = std::move(db);
  log->insert_stmt.reset(st);
  return 0;
}

// A prepared statement on the open connection; empty (logged) on failure.
stmt_ptr prepare_locked(opt_log_t *log, const char *sql, const char *what) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(log->db.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "%s: %s", what, sqlite3_errmsg(log->db.get()));
    sqlite3_finalize(st);
    return nullptr;
  }
  return stmt_ptr(st);
}

// Rows of the table on the open connection; -1 when they cannot be counted.
int count_locked(opt_log_t *log) {
  stmt_ptr st = prepare_locked(log, kCount, "prepare count failed");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(st.get(), 0);
}

// Keeps the newest kKeptRows rows.
void opt_log_cleanup_db_locked(opt_log_t *log) {
  if (!log->db) return;
  const int total = count_locked(log);
  if (total <= kKeptRows) return;
  stmt_ptr st = prepare_locked(log, kDeleteOldest, "delete old log failed");
  if (!st) return;
  sqlite3_bind_int(st.get(), 1, total - kKeptRows);
  if (sqlite3_step(st.get()) != SQLITE_DONE)
    EMS_LOG(LOG_ERR, "delete old log failed: %s", sqlite3_errmsg(log->db.get()));
}

void opt_log_store(opt_log_t *log, const opt_log_it_s &e) {
  std::lock_guard lk(log->db_mutex);
  if (opt_log_open_db_locked(log) != 0) {
    EMS_LOG(LOG_ERR, "open db failed, drop one log");
    return;
  }
  sqlite3_stmt *st = log->insert_stmt.get();
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  const std::string when = local_time_text(e.time);
  const std::string *values[] = {&when, &e.who, &e.optdev, &e.opt, &e.what, &e.content};
  for (int i = 0; i < 6; ++i) {
    if (sqlite3_bind_text(st, i + 1, values[i]->c_str(), static_cast<int>(values[i]->size()), SQLITE_STATIC) !=
        SQLITE_OK) {
      EMS_LOG(LOG_ERR, "sqlite3_bind_text failed");
      sqlite3_reset(st);
      return;
    }
  }
  if (sqlite3_step(st) != SQLITE_DONE) EMS_LOG(LOG_ERR, "sqlite3_step(insert) failed: %s", sqlite3_errmsg(log->db.get()));
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

// The oldest entry, waiting for one at most wait_ms; none after the wait or
// on a stop request with nothing queued.
std::optional<opt_log_it_s> opt_log_wait(opt_log_t *log, int64_t wait_ms, std::stop_token stop) {
  std::unique_lock lk(log->mutex);
  const std::size_t queued = log->list.size();
  lk.unlock();
  EMS_LOG(LOG_NOTICE, "%s: %zu entries queued", log->name.c_str(), queued);
  lk.lock();
  if (!vb::wait_for(log->sem, lk, wait_ms, stop, [log] { return !log->list.empty(); })) return std::nullopt;
  opt_log_it_s e = std::move(log->list.front());
  log->list.pop_front();
  return e;
}

// The writer: stores each entry as it comes. Without entries it wakes once
// a second, on whole seconds of the monotonic clock counted from the last
// entry (so time spent storing counts as quiet too); after kIdleSeconds of
// them, the clean-up and the close. A stop request stores what is still
// queued first.
void opt_log_thread(opt_log_t *log, std::stop_token stop) {
  uint64_t idle_since = vb::clock().mono_ms();
  for (;;) {
    const uint64_t next_tick = idle_since + (log->time + 1) * kWaitMs;
    const uint64_t now = vb::clock().mono_ms();
    const int64_t wait_ms = next_tick > now ? static_cast<int64_t>(next_tick - now) : 0;
    if (std::optional<opt_log_it_s> e = opt_log_wait(log, wait_ms, stop)) {
      log->time = 0;
      idle_since = vb::clock().mono_ms();
      opt_log_store(log, *e);
      continue;
    }
    if (stop.stop_requested()) break;
    const uint64_t woke = vb::clock().mono_ms();
    log->time = (woke - idle_since) / kWaitMs;
    if (log->time >= kIdleSeconds) {
      {
        std::lock_guard lk(log->db_mutex);
        opt_log_cleanup_db_locked(log);
        close_db_locked(log);
      }
      log->time = 0;
      idle_since = woke;
    }
    log->idle_waits.fetch_add(1);
  }
  std::lock_guard lk(log->db_mutex);
  close_db_locked(log);
}

opt_log_t *root_log() {
  const vantor_bridge_t *var = get_vantor_bridge_var();
  return var != nullptr ? static_cast<opt_log_t *>(var->opt_log) : nullptr;
}

bool need_display_content(const char *who) {
  return who == nullptr || (std::strcmp(who, "mqtt_ovra2") != 0 && std::strcmp(who, "mqtt_stactrl") != 0);
}

// Appends text (none: nothing) as the body of a JSON string.
void append_json_text(std::string &out, const char *text) {
  if (text != nullptr) out += vb::json_escape(text);
}

const char *column_text(sqlite3_stmt *st, int col) {
  return reinterpret_cast<const char *>(sqlite3_column_text(st, col));
}

// Appends the objects of page jump of num rows, newest first, each followed
// by a comma.
void append_page_rows(opt_log_t *log, int jump, int num, std::string &out) {
  std::lock_guard lk(log->db_mutex);
  if (opt_log_open_db_locked(log) != 0) {
    EMS_LOG(LOG_ERR, "Failed to open database");
    return;
  }
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(log->db.get(), kPage, -1, &raw, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "prepare sql failed: %s", sqlite3_errmsg(log->db.get()));
    sqlite3_finalize(raw);
    return;
  }
  stmt_ptr st(raw);
  sqlite3_bind_int(raw, 1, num);
  sqlite3_bind_int64(raw, 2, static_cast<int64_t>(jump) * num);
  // Member names against the columns: "Opt" shows the operation (optdev),
  // "OptDev" the device (opt).
  static constexpr struct {
    const char *key;
    int column;
  } kMembers[] = {{"{\"Time\":\"", 0}, {"\",\"Who\":\"", 1}, {"\",\"Opt\":\"", 2},
                  {"\",\"OptDev\":\"", 3}, {"\",\"What\":\"", 4}};
  while (sqlite3_step(raw) == SQLITE_ROW) {
    for (const auto &m : kMembers) {
      out += m.key;
      append_json_text(out, column_text(raw, m.column));
    }
    out += "\",\"Content\":\"";
    if (need_display_content(column_text(raw, 1))) append_json_text(out, column_text(raw, 5));
    out += "\"},";
  }
}

}  // namespace

opt_log_t *new_opt_log(const char *name) {
  const char *disk = vb::records::records_seams().get_disk_path(nullptr);
  if (disk == nullptr || is_mounted(disk) != 0) {
    EMS_LOG(LOG_WARNING, "opt_log: disk %s not mounted, opt_log disabled", disk != nullptr ? disk : "");
    return nullptr;
  }
  try {
    auto log = std::make_unique<opt_log_t>();
    log->name = text_of(name).substr(0, kNameMax);
    log->db_path = std::string(disk) + "/" + log->name + ".db";
    opt_log_t *p = log.get();
    registry_t &r = registry();
    std::lock_guard lk(r.mu);
    r.logs.push_back(std::move(log));
    return p;
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "opt_log: out of memory, opt_log disabled");
    return nullptr;
  }
}

int opt_log_start(opt_log_t *log) {
  if (log == nullptr) return -1;
  try {
    if (!log->worker.start(log->name.c_str(), [log](std::stop_token stop) { opt_log_thread(log, stop); })) {
      EMS_LOG(LOG_ERR, "%s: the writer runs already", log->name.c_str());
      return -1;
    }
  } catch (const std::system_error &e) {
    EMS_LOG(LOG_ERR, "%s: thread create failed: %s", log->name.c_str(), e.what());
    return -1;
  }
  return 0;
}

int opt_log_add(opt_log_t *log, const char *who, const char *opt, const char *optdev, const char *what,
                const char *content) {
  if (log == nullptr) return -1;
  try {
    opt_log_it_s e{vb::clock().epoch_ms() / 1000, text_of(who), text_of(opt), text_of(optdev), text_of(what),
                   text_of(content)};
    std::lock_guard lk(log->mutex);
    log->list.push_back(std::move(e));
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "%s: out of memory, entry dropped", log->name.c_str());
    return -2;
  }
  log->sem.notify_one();
  return 0;
}

int get_opt_log_count(void) {
  opt_log_t *log = root_log();
  if (log == nullptr) return -1;
  std::lock_guard lk(log->db_mutex);
  if (opt_log_open_db_locked(log) != 0) return -1;
  return count_locked(log);
}

std::unique_ptr<opt_log_buf> get_opt_log_data(int jump, int num) {
  std::unique_ptr<opt_log_buf> page;
  try {
    page = std::make_unique<opt_log_buf>();
    page->buff.reserve(kPageReserve);
    int total = get_opt_log_count();
    if (total < 0) {
      EMS_LOG(LOG_ERR, "Failure to get the total number of entries returns -1");
      total = 0;
    }
    page->num = total;
    page->buff = "{\"total\":" + std::to_string(total) + ",\"result\":[";
    if (opt_log_t *log = root_log(); log != nullptr)
      append_page_rows(log, jump, num, page->buff);
    else
      EMS_LOG(LOG_WARNING, "opt_log is NULL");
    if (page->buff.back() == ',') page->buff.pop_back();
    page->buff += "]}";
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "Failure to allocate memory!");
    return nullptr;
  }
  return page;
}

namespace vb::records {

void opt_log_stop_all(void) {
  registry_t &r = registry();
  std::lock_guard lk(r.mu);
  for (const auto &log : r.logs) log->worker.stop();
}

uint64_t opt_log_idle_waits(const opt_log_t *log) { return log != nullptr ? log->idle_waits.load() : 0; }

void delete_opt_log(opt_log_t *log) {
  std::unique_ptr<opt_log_t> owned;
  {
    registry_t &r = registry();
    std::lock_guard lk(r.mu);
    for (auto it = r.logs.begin(); it != r.logs.end(); ++it) {
      if (it->get() == log) {
        owned = std::move(*it);
        r.logs.erase(it);
        break;
      }
    }
  }
  if (owned) owned->worker.stop();
}

}  // namespace vb::records
