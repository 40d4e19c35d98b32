// The accident records: the record list and its rows in "accident_data",
// their restore at start, the thread "accident" that packs the records whose
// window is over and deletes those the platform cleared, and the calls of
// the rules, the upload and the cloud client.
#include "records/accident.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/file_util.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "records/accident_pack.h"
#include "records/accident_rule.h"
#include "records/accident_upload.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

// Drives each accident record from trigger to deletion through its pack and cloud states.
// accident_record_api writes a row and links the record at the head of the list. Once a second the
// worker walks the list, and handle packs a record whose window is over or deletes one marked
// CLOUD_DEL. Other threads offer a packed record through accident_get_clould_api and mark it
// through accident_del_api. While the worker runs, it alone unlinks and frees records, which lets
// it hold a record pointer without the lock.
list_head Accident_dispose = {&Accident_dispose, &Accident_dispose};
std::shared_mutex accident_dispose_rwlock;
std::atomic<int> accident_dispose_en{0};

namespace {

constexpr const char *kDatabase = "opchistory";
constexpr const char *kTable = "accident_data";
constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS accident_data (time TIMESTAMP, code_id INT, front_time INT, after_time INT, "
    "Occurrence_time BIGINT, pack INT, cloud INT, md5 VARCHAR(34));";
constexpr int64_t kTickMs = 1000;

// The connections: rows of accident_data, and the history read when packing.
TAOS *accident_conn = nullptr;
// Used by the worker without the lock during packing, hence separate from accident_conn, whose
// uses after the start happen under the write lock.
TAOS *accident_history = nullptr;
// The data disk the recorder was started on.
std::string g_disk;

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

int64_t now_s() { return vb::epoch_s(); }

// Steps back from the embedded link to its record. The list head lies in no record and must not be
// passed.
Accident_dispose_t *record_of(list_head *link) { return list_entry(link, Accident_dispose_t, Accident_queue); }

// Makes an unlinked record, which the caller owns until it is in the list. The minutes become a
// window in seconds: a trigger at 1000000 with 5 minutes before and 10 after gives 999700 to
// 1000600.
Accident_dispose_t *new_record(int code_id, int front_time, int after_time, int64_t occurrence) {
  // The braces zero the fields, and flush_locked relies on that: taos_timeid 0 means that no row
  // exists yet.
  auto *r = new (std::nothrow) Accident_dispose_t{};
  if (r == nullptr) {
    EMS_LOG(LOG_ERR, "<accident_info_init>:calloc failed for Accident_dispose_t tmp");
    return nullptr;
  }
  r->code_id = code_id;
  r->front_time = front_time;
  r->after_time = after_time;
  r->Occurrence_time = occurrence;
  r->start_time = occurrence - 60 * static_cast<int64_t>(front_time);
  r->end_time = occurrence + 60 * static_cast<int64_t>(after_time);
  r->pack = PACK_NON;
  r->cloud = CLOUD_NON;
  INIT_LIST_HEAD(&r->Accident_queue);
  return r;
}

// A failed query counts as "not taken", so the search in flush_locked ends even when the table
// cannot be read.
bool time_taken(int64_t t) {
  auto rows = vb::tsdb::range(accident_conn, kTable, vb::tsdb::Range{t, t, 0, 1});
  return rows && !rows->empty();
}

// Writes the record's row; a record without a row gets the time id now (in
// ms, moved up past any taken one). The caller holds the write lock.
void flush_locked(Accident_dispose_t *r) {
  // The time id is the row's time stamp and part of the package name, so a new record needs one of
  // its own: with 5000 and 5001 taken it gets 5002. Later flushes reuse the id and so address the
  // same row.
  const bool fresh = r->taos_timeid == 0;
  int64_t t = r->taos_timeid;
  if (fresh) {
    t = vb::clock().epoch_ms();
    while (time_taken(t)) ++t;
  }
  const vb::tsdb::Row row{t,
                          static_cast<int64_t>(r->code_id),
                          static_cast<int64_t>(r->front_time),
                          static_cast<int64_t>(r->after_time),
                          r->Occurrence_time,
                          static_cast<int64_t>(r->pack),
                          static_cast<int64_t>(r->cloud),
                          std::string(r->md5)};
  // taos_timeid is set only after a successful write. A new record whose insert failed keeps 0, is
  // not offered by accident_get_clould_api while it does, and gets a new id at its next flush.
  if (vb::tsdb::append(accident_conn, kTable, {row}) != 0) {
    if (fresh)
      EMS_LOG(LOG_ERR, "<Accident_flush_taos_info>:failed to insert data: %s", "row not stored");
    else
      EMS_LOG(LOG_ERR, "<Accident_flush_taos_info>:failed to update data: %s", "row not stored");
    return;
  }
  r->taos_timeid = t;
}

// For callers that do not hold the lock; with it held this would deadlock, since the mutex is not
// recursive.
void Accident_flush_taos_info(Accident_dispose_t *r) {
  std::unique_lock lk(accident_dispose_rwlock);
  flush_locked(r);
}

// Takes the write lock itself, so the caller must hold none. The package path is built from the
// record's fields and therefore before the delete. The row stays in the table; handle has already
// stored it as CLOUD_DEL.
void accident_dispose_del(Accident_dispose_t *r) {
  std::unique_lock lk(accident_dispose_rwlock);
  list_del(&r->Accident_queue);
  vb::records::accident_upload_forget(r);
  const std::string package = vb::records::accident_package_path(g_disk, *r);
  std::remove(package.c_str());
  EMS_LOG(LOG_INFO, "事故上报完毕，删除本地文件记录: code:%d taos_timeid:%ld  pack%d  cloud:%d  remove(%s)", r->code_id,
          static_cast<long>(r->taos_timeid), static_cast<int>(r->pack), static_cast<int>(r->cloud), package.c_str());
  delete r;
}

// Frees memory only: rows and packages stay, so accident_list_init can restore the records. The
// safe form of the loop fetches the next link before the current record is freed.
void free_records() {
  std::unique_lock lk(accident_dispose_rwlock);
  list_for_each_safe(pos, n, &Accident_dispose) {
    Accident_dispose_t *r = record_of(pos);
    list_del(pos);
    vb::records::accident_upload_forget(r);
    delete r;
  }
}

void close_connections() {
  tdengine_disconnect(accident_conn);
  tdengine_disconnect(accident_history);
  accident_conn = accident_history = nullptr;
}

TAOS *connect_db(const char *db) { return tdengine_connect(nullptr, 0, nullptr, nullptr, db); }

// Both connections on "opchistory", the database made first when missing,
// and the table; 0, 1 no connection, 2 no database.
int accident_conn_taos_init() {
  // A failed connection is taken to mean that the database is missing. It is then created over a
  // connection that names no database, and the connection is tried again.
  accident_history = connect_db(kDatabase);
  if (accident_history == nullptr) {
    TAOS *bare = connect_db(nullptr);
    if (bare == nullptr) {
      EMS_LOG(LOG_ERR, "<accident_conn_taos_init>:failed to connect to taos to create database: %s",
              taos_errstr(nullptr));
      return 2;
    }
    TAOS_RES *res = taos_query(bare, "CREATE DATABASE IF NOT EXISTS opchistory");
    // A failed CREATE is only logged, because the reconnect below decides whether the database is
    // usable.
    if (taos_errno(res) != 0) EMS_LOG(LOG_ERR, "<accident_conn_taos_init>:%s", taos_errstr(res));
    taos_free_result(res);
    tdengine_disconnect(bare);
    accident_history = connect_db(kDatabase);
  }
  accident_conn = accident_history != nullptr ? connect_db(kDatabase) : nullptr;
  if (accident_conn == nullptr) {
    EMS_LOG(LOG_ERR, "<accident_conn_taos_init>:failed to connect to taos after creating database: %s",
            taos_errstr(nullptr));
    close_connections();
    return 1;
  }
  TAOS_RES *res = taos_query(accident_conn, kCreateTable);
  if (taos_errno(res) != 0) EMS_LOG(LOG_ERR, "<accident_conn_taos_init>:%s", taos_errstr(res));
  taos_free_result(res);
  return 0;
}

// Accepts whichever type a column comes back as. A double is cut towards zero, a text such as "12"
// gives 12, and NULL gives 0, which reads as PACK_NON or CLOUD_NON for the state columns.
int64_t int_of(const vb::tsdb::Value &v) {
  if (const auto *i = std::get_if<int64_t>(&v)) return *i;
  if (const auto *d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto *s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Brings back every row not cleared, oldest first, so that the list ends
// newest first; a record offered when the process ended is ready again.
int accident_list_init() {
  auto rows = vb::tsdb::range(accident_conn, kTable, vb::tsdb::Range{});
  if (!rows) {
    EMS_LOG(LOG_ERR, "<accident_list_init>:Query failed: %s", "accident_data not readable");
    return 0;
  }
  for (const vb::tsdb::Row &row : *rows) {
    // The indexes follow the column order of kCreateTable, with the time stamp at 0 and md5 at 7.
    if (row.size() < 8 || int_of(row[6]) == CLOUD_DEL) continue;
    Accident_dispose_t *r = new_record(static_cast<int>(int_of(row[1])), static_cast<int>(int_of(row[2])),
                                       static_cast<int>(int_of(row[3])), int_of(row[4]));
    if (r == nullptr) continue;
    // Restoring the id lets later flushes rewrite this row and lets accident_package_path find the
    // package made before the restart.
    r->taos_timeid = int_of(row[0]);
    // PACK_RUN is not flushed while packing goes on, so a record interrupted there comes back as
    // PACK_NON. Its window is already over, and the worker packs it again.
    r->pack = static_cast<ACCIDENT_PACK>(int_of(row[5]));
    const int cloud = static_cast<int>(int_of(row[6]));
    r->cloud = cloud == CLOUD_RUN ? CLOUD_UP : static_cast<ACCIDENT_CLOUD>(cloud);
    if (const auto *md5 = std::get_if<std::string>(&row[7])) std::snprintf(r->md5, 33, "%s", md5->c_str());
    std::unique_lock lk(accident_dispose_rwlock);
    list_add(&r->Accident_queue, &Accident_dispose);
  }
  return 0;
}

// One record's turn in the walk of "accident".
void handle(Accident_dispose_t *r, int64_t now) {
  ACCIDENT_CLOUD cloud;
  {
    std::shared_lock lk(accident_dispose_rwlock);
    cloud = r->cloud;
  }
  // Tested before the "Accident_en" switch, so cleared records are deleted even while packing is
  // switched off.
  if (cloud == CLOUD_DEL) {
    Accident_flush_taos_info(r);  // so that the next start skips it
    accident_dispose_del(r);
    return;
  }
  // Switched off, records simply wait as PACK_NON and become due once the tag is nonzero again.
  if (dev_get_dev_tag_int("EMS", "Accident_en") == 0) return;
  bool due;
  {
    std::unique_lock lk(accident_dispose_rwlock);
    // The comparison is strict because the end second belongs to the window: with end_time 1000
    // the record is due from 1001 on. PACK_END and PACK_ERR never become due again, which makes a
    // failure final.
    if (r->pack == PACK_NON && now > r->end_time) r->pack = PACK_UP;
    due = r->pack == PACK_UP;
  }
  if (!due) return;
  const uint64_t t0 = vb::clock().mono_ms();
  // Called without the lock, because accident_top_pack takes it itself and the history reads would
  // otherwise block the other threads.
  const int ret = vb::records::accident_top_pack(r, accident_history, g_disk);
  const long took = static_cast<long>((vb::clock().mono_ms() - t0) / 1000);
  std::unique_lock lk(accident_dispose_rwlock);
  // A failed record keeps CLOUD_NON, so it is neither offered nor marked by accident_del_api.
  if (ret != 0) {
    r->pack = PACK_ERR;
    EMS_LOG(LOG_ERR, "事故:%d打包失败", r->code_id);
  } else {
    // Until this line the record is still PACK_RUN, and accident_get_clould_api passes it over
    // although accident_top_pack has already set CLOUD_UP.
    r->pack = PACK_END;
    r->cloud = CLOUD_UP;
    EMS_LOG(LOG_INFO, "事故:%d打包成功 耗时: %lds", r->code_id, took);
  }
  flush_locked(r);
}

// Walks the list newest first; the lock is held only to step on, and the
// next link is taken before a record is handled (which may delete it).
void tick() {
  const int64_t now = now_s();
  std::shared_lock lk(accident_dispose_rwlock);
  for (list_head *pos = Accident_dispose.next; pos != &Accident_dispose;) {
    // Stays valid while the lock is released, since only this thread unlinks. New records enter at
    // the head, behind the walk, and wait for the next tick.
    list_head *next = pos->next;
    lk.unlock();
    handle(record_of(pos), now);
    lk.lock();
    pos = next;
  }
}

void accident_dispose_loop(std::stop_token stop) {
  // Opens the calls for other threads; before this they are refused.
  accident_dispose_en.store(1);
  uint64_t next = vb::clock().mono_ms();
  while (!stop.stop_requested()) {
    // Ticks keep to a fixed grid: after 300 ms of work the sleep is 700 ms. After 2500 ms the grid
    // point has passed, so the next tick follows at once and the grid restarts from there.
    next += kTickMs;
    const uint64_t now = vb::clock().mono_ms();
    if (next < now) next = now;  // fell behind: no burst of ticks
    if (!vb::clock().sleep_ms(static_cast<int64_t>(next - now), stop)) break;
    tick();
  }
  accident_dispose_en.store(0);
}

int accident_dispose_init() {
  const char *disk = vb::records::records_seams().get_disk_path(nullptr);
  if (disk == nullptr || is_mounted(disk) != 0) {
    EMS_LOG(LOG_WARNING, "<accident_dispose_init>: disk %s not mounted, accident dispose disabled",
            disk != nullptr ? disk : "(none)");
    return -1;
  }
  // Set before the worker starts and read by it without the lock.
  g_disk = disk;
  if (accident_conn_taos_init() != 0 || accident_list_init() != 0) {
    EMS_LOG(LOG_ERR, "<accident_dispose_init>:Error accident dispose Init faild");
    close_connections();
    free_records();
    return 1;
  }
  // Started last, because the thread needs the disk, both connections and the restored list.
  if (!worker().start("accident", accident_dispose_loop))
    EMS_LOG(LOG_ERR, "<accident_dispose_init>:Error setting thread name");
  return 0;
}

}  // namespace

int accident_record_api(int code_id, int front_time, int after_time) {
  if (accident_dispose_en.load() == 0) {
    EMS_LOG(LOG_DEBUG, "<accident_record_api>:事故反演初始化未完成 or 失败 api无法支持");
    return -1;
  }
  Accident_dispose_t *r = new_record(code_id, front_time, after_time, now_s());
  if (r == nullptr) return 0;  // dropped, logged
  // One lock covers the row and the link, so the worker cannot meet the record before its row was
  // attempted.
  std::unique_lock lk(accident_dispose_rwlock);
  flush_locked(r);
  list_add(&r->Accident_queue, &Accident_dispose);
  return 0;
}

Accident_dispose_t *accident_get_clould_api(void) {
  if (accident_dispose_en.load() == 0) {
    EMS_LOG(LOG_DEBUG, "<accident_get_clould_api>:事故反演初始化未完成 or 失败 api无法支持");
    return nullptr;
  }
  std::unique_lock lk(accident_dispose_rwlock);
  for (list_head *pos = Accident_dispose.next; pos != &Accident_dispose; pos = pos->next) {
    Accident_dispose_t *r = record_of(pos);
    if (r->taos_timeid != 0 && r->pack == PACK_END && r->cloud == CLOUD_UP) {
      r->cloud = CLOUD_RUN;
      flush_locked(r);
      return r;
    }
    // Keeps an unfinished offer from blocking older records. With A, B and C ready, newest first,
    // successive calls return A, then B (A is reset), then A, then C (A and B are reset).
    if (r->cloud == CLOUD_RUN) r->cloud = CLOUD_UP;
  }
  return nullptr;
}

int accident_del_api(const char *md5) {
  if (md5 == nullptr || accident_dispose_en.load() == 0) return -1;
  std::unique_lock lk(accident_dispose_rwlock);
  for (list_head *pos = Accident_dispose.next; pos != &Accident_dispose; pos = pos->next) {
    Accident_dispose_t *r = record_of(pos);
    if (std::strncmp(r->md5, md5, sizeof r->md5) != 0) continue;
    // Only marks the record, since the worker may be holding a pointer to it. CLOUD_NON is left
    // alone, so an unpacked record survives.
    if (r->cloud != CLOUD_NON) r->cloud = CLOUD_DEL;
    return 0;
  }
  EMS_LOG(LOG_DEBUG, "<accident_del_api>: 未找到匹配的md5[%s]", md5);
  return -1;
}

std::string get_accident_info(int id) { return accident_rule_name(id); }

int accident_Init(void) {
  const int control = init_accident_control_task();
  const int plan = vb::records::accident_data_list_init(get_vantor_bridge_var());
  // The recorder needs both the rules and the read plan, while the upload task is started in
  // either case.
  const int dispose = control == 0 && plan == 0 ? accident_dispose_init() : 0;
  const int upload = start_accident_upload_task();
  // Zero only when each step gave zero; different failure codes merge, so the result does not tell
  // which step failed.
  return control | plan | dispose | upload;
}

namespace vb::records {

int accident_start(vantor_bridge_t *root) {
  // The plan comes first, because the worker reads it without a lock.
  if (accident_data_list_init(root) != 0) return -1;
  return accident_dispose_init();
}

void accident_stop(void) {
  // The worker must end first: it uses the records, the connections and the read plan released
  // below.
  worker().stop();
  accident_dispose_en.store(0);
  free_records();
  close_connections();
  accident_data_list_free();
}

}  // namespace vb::records
