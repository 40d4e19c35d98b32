// The alarm history: one row per occurrence in "alarmRealTab" of the
// time-series database "opcalarm", written at the raise and rewritten at
// the recovery, read back at start (the active rows), counted and paged for
// the operator (the recovered rows) and pruned once a day.
//
// A row is keyed by raise time, code, reason and entity, so two alarms
// raised in one millisecond keep a row each and a recovery rewrites the row
// of its own raise. Rows are written with bound values only.
//
// The engine thread, the OPC UA method threads and the main loop share the
// one connection alarm_control().db; history_mu covers every use of it
// (and of the pointer itself). Definitions and tags are looked up outside
// that lock, and the active list is never locked inside it, so it nests
// with no other lock.
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "records/alarm.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *kDatabase = "opcalarm";
constexpr const char *kTable = "alarmRealTab";
constexpr int kColumns = 8;
constexpr std::size_t kEntityBytes = 64;
constexpr std::size_t kTagnameBytes = 96;
constexpr std::size_t kAdditionBytes = 64;
constexpr const char *kNullText = "(null)";

std::mutex history_mu;

// A query's result, freed with it.
class Result {
 public:
  Result(TAOS *db, const std::string &sql) : res_(taos_query(db, sql.c_str())) {}
  ~Result() { taos_free_result(res_); }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;

  bool ok() const { return taos_errno(res_) == 0; }
  const char *error() const { return taos_errstr(res_); }
  // The next row; false after the last.
  bool next() {
    row_ = taos_fetch_row(res_);
    if (row_ == nullptr) return false;
    fields_ = taos_fetch_fields(res_);
    lengths_ = taos_fetch_lengths(res_);
    count_ = taos_num_fields(res_);
    return true;
  }
  int columns() const { return count_; }
  // Cell i of the current row as an integer (0 for NULL or a text).
  int64_t integer(int i) const {
    if (i >= count_ || row_[i] == nullptr) return 0;
    const void *p = row_[i];
    switch (fields_[i].type) {
      case TSDB_DATA_TYPE_BOOL:
      case TSDB_DATA_TYPE_TINYINT: return *static_cast<const int8_t *>(p);
      case TSDB_DATA_TYPE_SMALLINT: return *static_cast<const int16_t *>(p);
      case TSDB_DATA_TYPE_INT: return *static_cast<const int32_t *>(p);
      case TSDB_DATA_TYPE_FLOAT: return static_cast<int64_t>(*static_cast<const float *>(p));
      case TSDB_DATA_TYPE_DOUBLE: return static_cast<int64_t>(*static_cast<const double *>(p));
      case TSDB_DATA_TYPE_VARCHAR:
      case TSDB_DATA_TYPE_NCHAR: return 0;
      default: return *static_cast<const int64_t *>(p);
    }
  }
  // Cell i of the current row as a text; nullopt for NULL or an empty text.
  std::optional<std::string> text(int i) const {
    if (i >= count_ || row_[i] == nullptr) return std::nullopt;
    const int8_t t = fields_[i].type;
    if (t != TSDB_DATA_TYPE_VARCHAR && t != TSDB_DATA_TYPE_NCHAR) return std::to_string(integer(i));
    if (lengths_ == nullptr || lengths_[i] <= 0) return std::nullopt;
    return std::string(static_cast<const char *>(row_[i]), static_cast<std::size_t>(lengths_[i]));
  }

 private:
  TAOS_RES *res_;
  TAOS_ROW row_ = nullptr;
  TAOS_FIELD *fields_ = nullptr;
  int *lengths_ = nullptr;
  int count_ = 0;
};

// One stored row, as read back.
struct stored_row {
  uint64_t raise_time = 0;
  uint64_t recovery_time = 0;
  int32_t alarm_code = 0;
  int32_t reason_code = 0;
  std::optional<std::string> entity, tagname, addition;
  int32_t status = 0;
};

// The current row of a SELECT * on the table, in its column order.
stored_row row_of(const Result &r) {
  stored_row s;
  s.raise_time = static_cast<uint64_t>(r.integer(0));
  s.recovery_time = static_cast<uint64_t>(r.integer(1));
  s.alarm_code = static_cast<int32_t>(r.integer(2));
  s.reason_code = static_cast<int32_t>(r.integer(3));
  s.entity = r.text(4);
  s.tagname = r.text(5);
  s.addition = r.text(6);
  s.status = static_cast<int32_t>(r.integer(7));
  return s;
}

// A text for its column: NULL as "(null)", cut to the column's bytes.
std::string column_text(const char *text, std::size_t max) {
  std::string s = text != nullptr ? text : kNullText;
  vb::utf8_cut(s, max);
  return s;
}

// Writes one row (history_mu held).
int write_row(TAOS *db, const alarm_db_t *alarm) {
  if (db == nullptr || alarm == nullptr) return -1;
  const vb::tsdb::Row row{static_cast<int64_t>(alarm->raise_time),
                          static_cast<int64_t>(alarm->recovery_time),
                          static_cast<int64_t>(alarm->alarm_code),
                          static_cast<int64_t>(alarm->reason_code),
                          column_text(alarm->entity, kEntityBytes),
                          column_text(alarm->dev_tag_name, kTagnameBytes),
                          column_text(alarm->addition, kAdditionBytes),
                          static_cast<int64_t>(alarm->status)};
  if (vb::tsdb::append(db, kTable, {row}) != 0) {
    EMS_LOG(LOG_ERR, "insret alarm: %d.%d to taosd failed: %s", alarm->alarm_code, alarm->reason_code,
            "the store refused the row (its reason logged before)");
    return -1;
  }
  return 0;
}

// The row of a stored occurrence with new recovery values.
alarm_db_t db_row_of(const stored_row &s, uint64_t recovery_time, int32_t status) {
  alarm_db_t a;
  a.raise_time = s.raise_time;
  a.recovery_time = recovery_time;
  a.alarm_code = s.alarm_code;
  a.reason_code = s.reason_code;
  a.entity = s.entity ? s.entity->c_str() : "";
  a.dev_tag_name = s.tagname ? s.tagname->c_str() : "";
  a.addition = s.addition ? s.addition->c_str() : nullptr;
  a.status = status;
  return a;
}

// The table's columns and key.
constexpr const char *kLayout =
    "(raise_time TIMESTAMP, recovery_time BIGINT UNSIGNED, alarm_code INT, reason_code INT, "
    "entity VARCHAR(64), tagname VARCHAR(96), addition VARCHAR(64), status TINYINT, "
    "PRIMARY KEY (raise_time, alarm_code, reason_code, entity))";
const std::vector<std::string> kKey = {"raise_time", "alarm_code", "reason_code", "entity"};

int create_alarm_table(TAOS *db) {
  Result r(db, std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " " + kLayout);
  if (!r.ok()) {
    EMS_LOG(LOG_ERR, "create alarm table failed, err=%s", r.error());
    return -1;
  }
  return 0;
}

// The number of columns of the table, or -1 when it cannot be described.
int check_alarm_table_num_columns(TAOS *db) {
  Result r(db, std::string("DESCRIBE ") + kTable);
  if (!r.ok()) return -1;
  int n = 0;
  while (r.next()) ++n;
  return n;
}

// Keeps a table of the 8 columns (one of the earlier key gets today's,
// its rows kept); anything else is dropped and made anew.
int check_and_create_table(TAOS *db) {
  bool listed = false;
  {
    Result r(db, std::string("SHOW TABLES LIKE '") + kTable + "';");
    if (!r.ok()) {
      EMS_LOG(LOG_ERR, "Error in query: %s", r.error());
      return -1;
    }
    listed = r.next();
  }
  if (listed) {
    if (check_alarm_table_num_columns(db) == kColumns) {
      if (vb::tsdb::key_columns(db, kTable) == kKey) return 0;
      // The 8 columns of earlier versions, keyed by the raise time alone (two
      // alarms of one millisecond shared a row): the rows are kept under the
      // key of today.
      const int kept = vb::tsdb::rebuild_table(db, kTable, kLayout);
      if (kept >= 0)
        EMS_LOG(LOG_NOTICE, "alarm history table keyed by raise time, code, reason and entity: %d rows kept", kept);
      else
        EMS_LOG(LOG_ERR, "alarm history table of the earlier key kept as it is: it cannot be rebuilt");
      return 0;
    }
    Result r(db, std::string("DROP TABLE ") + kTable);
    if (!r.ok()) EMS_LOG(LOG_ERR, "Error dropping table: %s", r.error());
  }
  return create_alarm_table(db);
}

// The key of an occurrence.
using occurrence_key = std::tuple<int32_t, int32_t, std::string>;

}  // namespace

int init_alarm_db(TAOS **db) {
  if (db == nullptr) return -1;
  std::lock_guard lk(history_mu);
  TAOS *conn = tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr);
  if (conn == nullptr) {
    EMS_LOG(LOG_ERR, "tdengine connect failed");
    return -1;
  }
  for (const std::string &sql : {std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase,
                                  std::string("use ") + kDatabase}) {
    Result r(conn, sql);
    if (!r.ok()) {
      EMS_LOG(LOG_ERR, "create alarm history db failed, err=%s", r.error());
      tdengine_disconnect(conn);
      return -1;
    }
  }
  if (check_and_create_table(conn) != 0) {
    EMS_LOG(LOG_ERR, "create alarm history db failed");
    tdengine_disconnect(conn);
    return -1;
  }
  *db = conn;
  return 0;
}

void get_all_real_alarm_from_db(void) {
  std::vector<stored_row> rows;
  {
    std::lock_guard lk(history_mu);
    TAOS *db = alarm_control().db;
    if (db == nullptr) return;
    Result r(db, std::string("SELECT * FROM ") + kTable + " WHERE status = 1 ORDER BY raise_time");
    if (!r.ok()) {
      EMS_LOG(LOG_ERR, "select alarm from taosd failed: %s", r.error());
      return;
    }
    while (r.next()) rows.push_back(row_of(r));
  }

  // Definitions and tags are looked up without the history's lock.
  const uint64_t now = static_cast<uint64_t>(vb::clock().epoch_ms());
  std::vector<alarm_db_t> write_back;
  // The occurrences to list, each with its row.
  std::vector<std::pair<std::unique_ptr<alarm_real_t>, const stored_row *>> restored;
  std::map<occurrence_key, std::size_t> by_key;  // into restored
  for (const stored_row &s : rows) {
    const alarm_info_t *info =
        get_alarm_info_by_code(static_cast<uint32_t>(s.alarm_code), static_cast<uint32_t>(s.reason_code));
    if (info == nullptr) {
      EMS_LOG(LOG_ERR, "find alarm info from hash failed code: %d.%d", s.alarm_code, s.reason_code);
      continue;
    }
    const std::string tagname = s.tagname.value_or("");
    if (find_tag_by_name(get_vantor_bridge_var(), tagname.c_str()) == nullptr) {
      EMS_LOG(LOG_ERR, "find alarm tag failed tag: %s", tagname.c_str());
      write_back.push_back(db_row_of(s, now, 0));
      continue;
    }
    auto real = std::make_unique<alarm_real_t>();
    real->alarm = info;
    real->entity = s.entity.value_or("");
    real->tagname = tagname;
    real->additional = s.addition;
    real->status = 1;
    real->raise = s.raise_time;
    real->recovery = s.recovery_time;
    // An occurrence is listed once. Two active rows of one occurrence mean
    // that a recovery write was lost: the older one (rows come oldest
    // first) ended when the newer was raised, and is closed with that time.
    const occurrence_key key{s.alarm_code, s.reason_code, real->entity};
    if (auto it = by_key.find(key); it != by_key.end()) {
      auto &[listed, older] = restored[it->second];
      EMS_LOG(LOG_WARNING, "alarm %d.%d of %s stored active twice, the older row is closed", s.alarm_code,
              s.reason_code, real->entity.c_str());
      write_back.push_back(db_row_of(*older, s.raise_time, 0));
      listed = std::move(real);
      older = &s;
      continue;
    }
    by_key.emplace(key, restored.size());
    restored.emplace_back(std::move(real), &s);
  }

  if (!write_back.empty()) {
    std::lock_guard lk(history_mu);
    for (const alarm_db_t &a : write_back) write_row(alarm_control().db, &a);
  }

  alarm_control_t &ctl = alarm_control();
  std::lock_guard lk(ctl.alarm_real_list_mutex);
  for (auto &entry : restored) {
    std::unique_ptr<alarm_real_t> &real = entry.first;
    if (static_cast<int32_t>(ctl.alarm_real_list.size()) >= ctl.alarm_real_list_max_size) {
      EMS_LOG(LOG_ERR, "real alarm is null or push to queue failed, code: %d.%d",
              static_cast<int>(real->alarm->alarm_code), static_cast<int>(real->alarm->reason_code));
      continue;
    }
    ctl.alarm_real_list.push_back(std::move(real));
    ctl.alarm_real_list_size.store(static_cast<int32_t>(ctl.alarm_real_list.size()));
  }
}

int flush_alarm_db_to_database(const alarm_db_t *alarm) {
  if (alarm == nullptr) return -1;
  std::lock_guard lk(history_mu);
  if (alarm_control().db == nullptr) return -1;
  return write_row(alarm_control().db, alarm);
}

int recovery_alarm_to_db(const alarm_real_t *alarm) {
  if (alarm == nullptr) return -1;
  if (alarm->alarm == nullptr) {
    EMS_LOG(LOG_ERR, "recovery alarm of %s not written: it has no alarm definition", alarm->tagname.c_str());
    return -1;
  }
  alarm_db_t a;
  a.raise_time = alarm->raise;
  a.recovery_time = alarm->recovery;
  a.alarm_code = static_cast<int32_t>(alarm->alarm->alarm_code);
  a.reason_code = alarm->alarm->reason_code;
  a.entity = alarm->entity.c_str();
  a.dev_tag_name = alarm->tagname.c_str();
  a.addition = alarm->additional ? alarm->additional->c_str() : nullptr;
  a.status = alarm->status;
  std::lock_guard lk(history_mu);
  if (alarm_control().db == nullptr) return -1;
  return write_row(alarm_control().db, &a);
}

int get_alarm_history_count(void) {
  std::lock_guard lk(history_mu);
  TAOS *db = alarm_control().db;
  if (db == nullptr) return 0;
  Result r(db, std::string("SELECT COUNT(*) FROM ") + kTable + " WHERE status = 0");
  if (!r.ok()) {
    EMS_LOG(LOG_ERR, "Failed to query alarm history count: %s", r.error());
    return 0;
  }
  if (!r.next()) return 0;
  return static_cast<int>(r.integer(0));
}

std::unique_ptr<alarm_history_buf> get_alarm_history_data(int jump, int num) {
  {
    std::lock_guard lk(history_mu);
    if (alarm_control().db == nullptr) {
      EMS_LOG(LOG_ERR, "Database does not exist!");
      return nullptr;
    }
  }
  auto page = std::make_unique<alarm_history_buf>();
  page->num = get_alarm_history_count();
  if (page->num < 0) page->num = 0;
  page->buff.reserve(1024);
  page->buff += "{\"total\":" + std::to_string(page->num) + ",\"result\":[";

  std::vector<stored_row> rows;
  if (jump < 0 || num <= 0) {
    EMS_LOG(LOG_ERR, "alarm history page %d of size %d: the page must be 0 or more and the size more than 0", jump,
            num);
  } else {
    std::lock_guard lk(history_mu);
    TAOS *db = alarm_control().db;
    if (db != nullptr) {
      char sql[192];
      snprintf(sql, sizeof sql,
               "SELECT * FROM %s WHERE status = 0 ORDER BY raise_time DESC, alarm_code DESC, reason_code DESC, "
               "entity DESC LIMIT %d OFFSET %lld;",
               kTable, num, static_cast<long long>(jump) * num);
      Result r(db, sql);
      if (!r.ok()) EMS_LOG(LOG_ERR, "Failed to query alarm history: %s", r.error());
      else
        while (r.next()) rows.push_back(row_of(r));
    }
  }

  int64_t id = static_cast<int64_t>(jump > 0 ? jump : 0) * (num > 0 ? num : 0);
  bool any = false;
  for (const stored_row &s : rows) {
    const alarm_info_t *info =
        get_alarm_info_by_code(static_cast<uint32_t>(s.alarm_code), static_cast<uint32_t>(s.reason_code));
    if (info == nullptr) continue;
    const std::string addition = s.addition.value_or("");
    std::string &b = page->buff;
    b += "{\"AlarmID\": " + std::to_string(id++) + ", \"AlarmCode\": " + std::to_string(s.alarm_code) +
         ", \"ReasonCode\": " + std::to_string(s.reason_code) +
         ", \"Severity\": " + std::to_string(static_cast<int>(info->severity)) + ", \"EntityInstance\": \"";
    b += vb::json_escape(s.entity.value_or(""));
    b += "\", \"AdditionalParam\":\"";
    if (addition.compare(0, std::strlen(kNullText), kNullText) != 0) b += vb::json_escape(addition);
    b += "\", \"RaiseTime\": " + std::to_string(s.raise_time / 1000) +
         ",\"RecoveryTime\": " + std::to_string(s.recovery_time / 1000) + "},";
    any = true;
  }
  if (any) page->buff.pop_back();
  page->buff += "]}";
  return page;
}

void delete_staledated_alarm(int count) {
  if (count < 0) {
    EMS_LOG(LOG_ERR, "alarm history prune to %d rows: the count must be 0 or more", count);
    return;
  }
  std::lock_guard lk(history_mu);
  TAOS *db = alarm_control().db;
  if (db == nullptr) return;
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT raise_time FROM alarmrealtab ORDER BY raise_time DESC LIMIT 1 OFFSET %d;", count);
  uint64_t t = 0;
  {
    Result r(db, sql);
    if (!r.ok()) {
      EMS_LOG(LOG_ERR, "select staledated alarm failed: %s", r.error());
      return;
    }
    if (!r.next()) return;
    t = static_cast<uint64_t>(r.integer(0));
  }
  snprintf(sql, sizeof sql, "DELETE FROM alarmrealtab WHERE raise_time < %" PRIu64 ";", t);
  Result r(db, sql);
  if (!r.ok()) EMS_LOG(LOG_ERR, "delete staledated alarm failed: %s", r.error());
}

void close_alarm_db(TAOS *db) {
  if (db == nullptr) return;
  std::lock_guard lk(history_mu);
  if (alarm_control().db == db) alarm_control().db = nullptr;
  tdengine_disconnect(db);
}
