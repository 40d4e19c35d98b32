// The BMS alarm queries on the time-series store.
#include "fieldbus/bmser_alarm.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace {

// Answers one page of a BMS's stored alarms as JSON text. A request opens its own connection,
// counts the entity's rows, reads the page only when that count is above zero, and closes the
// connection before building the text. Rows pass through as stored, after a check that each is one
// complete JSON value, because they are joined into an array without being re-encoded.
constexpr const char *kDatabase = "BmsAlarm";
constexpr const char *kTable = "bmserAlarm";

// The entity is always a bound parameter: it is only ever compared.
using vb::tsdb::Value;

// The parser may stop after the first complete value, so the end pointer must also reach the end
// of the text: {"a":1}x parses, but the leftover x would break the enclosing array.
bool is_json(const std::string &text) {
  const char *end = nullptr;
  cJSON *j = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  const bool ok = j != nullptr && end == text.data() + text.size();
  cJSON_Delete(j);
  return ok;
}

// Skips trailing blanks a writer may leave after the object.
std::string trimmed(std::string text) {
  // Needed before is_json, where the parser's end pointer stops ahead of trailing blanks and the
  // text would be refused.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  return text;
}

}  // namespace

int bmser_init_db(TAOS **db) {
  if (db == nullptr) return -1;
  *db = tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr);
  if (*db == nullptr) {
    PROTO_LOG(LOG_ERR, "tdengine connect failed");
    return -1;
  }
  TAOS_RES *r = taos_query(*db, (std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase).c_str());
  if (r == nullptr) {
    PROTO_LOG(LOG_ERR, "create alarm history db failed");
    return -1;
  }
  if (taos_errno(r) != 0) {
    PROTO_LOG(LOG_ERR, "create alarm history db failed, err=%s", taos_errstr(r));
    taos_free_result(r);
    return -1;
  }
  // The result belongs to the caller and is freed on the failure path as well as here.
  taos_free_result(r);
  taos_free_result(taos_query(*db, (std::string("USE ") + kDatabase).c_str()));
  return 0;
}

int bmser_close_db(TAOS *db) {
  if (db != nullptr) tdengine_disconnect(db);
  return 0;
}

int bmser_alarm_total(TAOS *db, const char *entity) {
  if (db == nullptr || entity == nullptr) return -1;
  const auto rows = vb::tsdb::select(db, std::string("SELECT COUNT(*) FROM ") + kTable + " WHERE entity = ?",
                                     {Value(std::string(entity))}, "bmser alarm total");
  if (!rows) {
    PROTO_LOG(LOG_ERR, "get alarm total failed");
    return -1;
  }
  if (rows->empty() || rows->front().empty()) {
    PROTO_LOG(LOG_ERR, "get alarm total failed, row is null");
    return -1;
  }
  const auto *n = std::get_if<int64_t>(&rows->front()[0]);
  // A count that is not an integer, is negative or does not fit an int becomes -1, the same answer
  // as a failed query.
  return n != nullptr && *n >= 0 && *n <= INT32_MAX ? static_cast<int>(*n) : -1;
}

int bmser_alarm_search(TAOS *db, std::vector<bmser_alarm_t> *alarm_l, const char *entity, int64_t offset,
                       int64_t limit) {
  if (db == nullptr || alarm_l == nullptr || entity == nullptr || offset < 0 || limit <= 0) return 0;
  const auto rows = vb::tsdb::select(
      db, std::string("SELECT * FROM ") + kTable + " WHERE entity = ? ORDER BY raise_time DESC LIMIT ? OFFSET ?",
      {Value(std::string(entity)), Value(limit), Value(offset)}, "bmser alarm search");
  if (!rows) {
    PROTO_LOG(LOG_ERR, "get alarm total failed");
    return 0;
  }
  int n = 0;
  for (const vb::tsdb::Row &row : *rows) {
    // SELECT * gives columns by position, so the table's order matters: 0 is the time, 1 the
    // entity, 2 the text.
    if (row.size() < 3) continue;
    const auto *text = std::get_if<std::string>(&row[2]);
    if (text == nullptr || text->empty()) continue;  // no text: nothing to list
    bmser_alarm_t a;
    if (const auto *t = std::get_if<int64_t>(&row[0])) a.raise_time = static_cast<time_t>(*t);
    if (const auto *e = std::get_if<std::string>(&row[1])) std::snprintf(a.entity, sizeof a.entity, "%s", e->c_str());
    a.frame = *text;
    alarm_l->push_back(std::move(a));
    ++n;
  }
  return n;
}

int get_bmser_alarm_buf(brelox_buff *buf, const char *entity, int page, int page_size) {
  if (buf == nullptr || entity == nullptr || page_size <= 0 || page < 0) return -1;
  // Widened before multiplying, since page 100000 of 50000 rows is 5000000000, beyond an int. Page
  // 2 of 20 rows skips the newest 40.
  const int64_t offset = static_cast<int64_t>(page) * page_size;
  int total = -1;
  std::vector<bmser_alarm_t> alarms;
  TAOS *db = nullptr;
  // An entity longer than any stored one matches nothing.
  if (std::strlen(entity) <= BMSER_ALARM_ENTITY_MAX && bmser_init_db(&db) == 0) {
    total = bmser_alarm_total(db, entity);
    if (total > 0) bmser_alarm_search(db, &alarms, entity, offset, page_size);
  }
  // Runs on every path: db is still null when the entity was too long, and may hold an open
  // connection when bmser_init_db failed after connecting.
  bmser_close_db(db);
  if (total < 0) total = 0;

  std::string list;
  for (const bmser_alarm_t &a : alarms) {
    const std::string text = trimmed(a.frame);
    if (!is_json(text)) {
      PROTO_LOG(LOG_ERR, "bms alarm of %s raised at %lld left out: its text is not JSON", a.entity,
              static_cast<long long>(a.raise_time));
      continue;
    }
    list += (list.empty() ? "" : ",") + text;
  }
  if (!list.empty()) {
    // The total counts all the entity's rows, so it can exceed the number of alarms listed.
    lbuff_sprintf(buf, "{\"total\":%d,\"alarms\":[", total);
    lbuff_append(buf, list.data(), static_cast<int>(list.size()));
    lbuff_append(buf, "]}", 2);
    return 0;
  }
  // Text already in the buffer is kept. The -1 also covers a page past the last alarm, not just a
  // failure.
  if (buf->curlen == 0) lbuff_sprintf(buf, "{\"total\":%d, \"alarms\":[]}", total);
  return -1;
}
