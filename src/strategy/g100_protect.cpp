// The G100 export-limitation protection: its state machine, its history
// store and the unlocks.
#include "strategy/g100_protect.h"

#include <time.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ems/protections.h"
#include "microgrid/model/model_seams.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

g100_protect_t g100_protect;
std::mutex g100_protect_mutex;

namespace {

constexpr const char *kDatabase = "G100History";
constexpr const char *kTable = "g100History";
constexpr int64_t kTenMinutesMs = 600'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kThirtyDaysMs = 2'592'000'000;
constexpr std::size_t kKeep = 1001;  // records the prune keeps
constexpr int kSurplusToGrid = 2;    // STRATAGY_TYPE of the microgrid strategy that exports by design
constexpr double kContributes = 0.1;  // kW of storage output

// The lock state put aside while the protection is suspended (under
// g100_protect_mutex).
bool g100_lock_saved = false;
int g100_lock_state_old = 0;
// The lock level last given to the system state (under g100_protect_mutex).
int g100_word_level = 0;

// The refusals of the unlocks when there is no lock to lift, and while the
// history cannot be read (both unlocks).
constexpr const char *kNotLocked = "Failed to reset, the system is not in the reflux failed state";
constexpr const char *kNoHistory =
    "Reset failed. The G100 history cannot be read: the storage stays locked until it can";

int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }
void set_ems(const char *tag, int v) { dev_set_dev_tag_int("EMS", tag, v); }

// The lock state: its tag, queued, and the system state at once, so that
// the very next request is stopped (or freed) without waiting for the
// queued tag to be applied. Every set, restore and lift goes through it.
void publish_lock(int level) {
  set_ems("G100LockState", level);
  fast_stop_system_state_set("EMS.G100LockState", level);
  g100_word_level = level;
}
int lock_level(int result) { return result == G100_RESULT_ADMIN_LOCK ? 2 : 1; }

// Runs a statement: "" when it succeeded, else the store's reason.
std::string exec(TAOS *db, const std::string &sql) {
  TAOS_RES *res = taos_query(db, sql.c_str());
  std::string error = taos_errno(res) == 0 ? "" : taos_errstr(res);
  if (taos_errno(res) != 0 && error.empty()) error = "NULL";
  taos_free_result(res);
  return error;
}

int64_t cell_int(const vb::tsdb::Value &v) {
  if (const int64_t *i = std::get_if<int64_t>(&v)) return *i;
  if (const double *d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

// The rows from now - window on, oldest first.
std::optional<std::vector<vb::tsdb::Row>> window(g100_protect_t *p, uint64_t now, int64_t window_ms) {
  vb::tsdb::Range r;
  r.from = static_cast<int64_t>(now) - window_ms;
  auto rows = vb::tsdb::range(p->db, kTable, r);
  if (!rows) EMS_LOG(LOG_ERR, "query g100 history failed, err=%s", "the store refused the query (its reason logged before)");
  return rows;
}

// Events since the newest administrator unlock in the window.
// A count the history cannot give (no store, a query it refused).
constexpr int kCountUnknown = -1;

// One more than count passes limit. A count the history cannot give counts
// as past it: a protection that cannot read its state fails safe.
bool over_limit(int count, int limit) { return count == kCountUnknown || count + 1 > limit; }

int event_count(g100_protect_t *p, uint64_t now, int64_t window_ms) {
  if (p == nullptr || p->db == nullptr) return kCountUnknown;
  const auto rows = window(p, now, window_ms);
  if (!rows) return kCountUnknown;
  int n = 0;
  for (const vb::tsdb::Row &row : *rows) {
    if (row.size() >= 3 && cell_int(row[2]) == G100_RESULT_ADUNLOCK)
      n = 0;
    else
      ++n;
  }
  return n;
}

int write_record(g100_protect_t *p) {
  if (p == nullptr || p->db == nullptr) return -1;
  const vb::tsdb::Row row{static_cast<int64_t>(p->start_time), static_cast<int64_t>(p->abnormal),
                          static_cast<int64_t>(p->result)};
  if (vb::tsdb::append(p->db, kTable, {row}) != 0) {
    EMS_LOG(LOG_ERR, "insert g100 history failed, err=%s", "the store refused the row (its reason logged before)");
    return -1;
  }
  return 0;
}

const char *kind_text(int abnormal) { return abnormal == G100_ABNORMAL_STATE_OVERLOAD ? "超载" : "逆流"; }

// NORMAL with no event open.
void start_normal(g100_protect_t *p) {
  p->state = G100_STATE_NORMAL;
  p->abnormal = G100_ABNORMAL_STATE_NONE;
  p->result = G100_RESULT_RECOVER;
  p->start_time = 0;
  p->start_mono = 0;
}

// Back to NORMAL: the event ended.
void to_normal(g100_protect_t *p) {
  set_ems("G100AbnormalState", 0);
  start_normal(p);
}

void stamp(g100_protect_t *p, uint64_t now, uint64_t mono) {
  p->start_time = now;
  p->start_mono = mono;
}

struct Inputs {
  double grid_p = 0, grid_s = 0, pcs = 0;
  int backflow_limit = 0, overload_limit = 0;
  // This step's counts (the tags are written through the queue).
  int count_10min = 0, count_day = 0, reset_count = 0;
};

uint64_t elapsed(const g100_protect_t *p, uint64_t mono) { return mono >= p->start_mono ? mono - p->start_mono : 0; }
uint64_t seconds_ms(int s) { return s > 0 ? static_cast<uint64_t>(s) * 1000 : 0; }

void handle_normal(g100_protect_t *p, const Inputs &in, uint64_t now, uint64_t mono) {
  // Export is watched whatever the anti-backflow switch: a site that lets
  // the storage export is the one the protection is for.
  if (in.grid_p < in.backflow_limit) {
    p->state = G100_STATE_TO_ABNORMAL;
    p->abnormal = G100_ABNORMAL_STATE_BACKFLOW;
    p->result = G100_RESULT_RECOVER;
    stamp(p, now, mono);
    EMS_LOG(LOG_WARNING, "G100模块监测到逆流, grid_p=%lf, backflow_limit=%lf", in.grid_p,
            static_cast<double>(in.backflow_limit));
  } else if (in.grid_s > in.overload_limit && ems_int("EnProtectTransf") > 0) {
    p->state = G100_STATE_TO_ABNORMAL;
    p->abnormal = G100_ABNORMAL_STATE_OVERLOAD;
    p->result = G100_RESULT_RECOVER;
    stamp(p, now, mono);
    EMS_LOG(LOG_WARNING, "G100模块监测到超载, grid_s=%lf, pmlmax=%d, overload_limit=%lf", in.grid_s, ems_int("Pmlmax"),
            static_cast<double>(in.overload_limit));
  }
}

// Right after an event's record: the storage contributing to an event
// that recurs too often goes to TO_LOCK.
void lock_check(g100_protect_t *p, const Inputs &in) {
  const bool contributes = p->abnormal == G100_ABNORMAL_STATE_OVERLOAD ? !(in.pcs > kContributes)
                                                                        : !(in.pcs < kContributes);
  if (!contributes) return;
  const int min10_limit = ems_int("G100BabnormalCount10Min");
  const int day_limit = ems_int("G100BabnormalCountDay");
  if (min10_limit > 0 && over_limit(in.count_10min, min10_limit)) {
    EMS_LOG(LOG_WARNING, "G100模块 10 分钟内逆流次数超过 min10_limit=%d 次, 设备锁定", min10_limit);
    p->state = G100_STATE_TO_LOCK;
  } else if (day_limit > 0 && over_limit(in.count_day, day_limit)) {
    EMS_LOG(LOG_WARNING, "G100模块 1 天内逆流次数超过 day_limit=%d 次, 设备锁定", day_limit);
    p->state = G100_STATE_TO_LOCK;
  }
}

void record_event(g100_protect_t *p, const Inputs &in, int kind, uint64_t now, uint64_t mono) {
  set_ems("G100AbnormalState", kind);
  p->state = G100_STATE_ABNORMAL;
  p->result = G100_RESULT_RECOVER;
  stamp(p, now, mono);
  g100_protect_db_insert(p);
  lock_check(p, in);
}

void handle_to_abnormal(g100_protect_t *p, const Inputs &in, uint64_t now, uint64_t mono) {
  if (in.grid_p < in.backflow_limit) {
    const int sec = ems_int("G100BackflowSec");
    if (elapsed(p, mono) > seconds_ms(sec)) {
      EMS_LOG(LOG_WARNING, "G100模块 持续逆流超过 backflow_sec_limit=%d 秒, 本次逆流被记录", sec);
      record_event(p, in, G100_ABNORMAL_STATE_BACKFLOW, now, mono);
    }
  } else if (in.grid_s > in.overload_limit) {
    const int sec = ems_int("G100OverloadSec");
    if (elapsed(p, mono) > seconds_ms(sec)) {
      EMS_LOG(LOG_WARNING, "G100模块 持续超载超过 overload_sec_limit=%d 秒, 本次超载被记录", sec);
      record_event(p, in, G100_ABNORMAL_STATE_OVERLOAD, now, mono);
    }
  } else {
    EMS_LOG(LOG_NOTICE, "G100模块 异常状态恢复, 本次 %s 未记录", kind_text(p->abnormal));
    to_normal(p);
  }
}

void handle_abnormal(g100_protect_t *p, const Inputs &in, uint64_t mono) {
  const bool backflow = p->abnormal == G100_ABNORMAL_STATE_BACKFLOW;
  const bool overload = p->abnormal == G100_ABNORMAL_STATE_OVERLOAD;
  if (backflow && in.pcs > kContributes && in.grid_p < in.backflow_limit &&
      elapsed(p, mono) > seconds_ms(ems_int("G100BackflowLockTime"))) {
    p->state = G100_STATE_TO_LOCK;
  } else if (overload && in.pcs < kContributes && in.grid_s > in.overload_limit &&
             elapsed(p, mono) > seconds_ms(ems_int("G100OverloadLockTime"))) {
    p->state = G100_STATE_TO_LOCK;
  } else if ((backflow && !(in.grid_p < in.backflow_limit)) || (overload && !(in.grid_s > in.overload_limit))) {
    EMS_LOG(LOG_NOTICE, "G100模块 逆流恢复, 本次 %s 异常自动恢复, 未锁定", kind_text(p->abnormal));
    to_normal(p);
  }
}

// The lock: its record is written durably before the lock state; a record
// that could not be written is written again at each step, and the lock
// takes effect at once all the same.
void handle_to_lock(g100_protect_t *p, const Inputs &in) {
  const int lock_limit = ems_int("G100ResetMaxCount");
  int level = 1;
  if (in.reset_count + 1 > lock_limit) {
    p->result = G100_RESULT_ADMIN_LOCK;
    level = 2;
    EMS_LOG(LOG_WARNING, "G100模块 30 天内锁定次数超过 lock_limit=%d 次, 设备锁定, 本次解锁需超级管理员权限",
            lock_limit);
  } else {
    p->result = G100_RESULT_LOCK;
    EMS_LOG(LOG_WARNING, "G100模块 30 天内锁定次数未超过 lock_limit=%d 次, 设备锁定, 请于 %d 分钟后手动解锁设备",
            lock_limit, ems_int("G100UnlockTime"));
  }
  p->state = G100_STATE_LOCK;
  p->record_pending = g100_protect_db_update(p) != 0;
  publish_lock(level);
}

void write_text(char *out, std::size_t size, const char *text) {
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text);
}

// Unlocked: NORMAL with no event, no result, the lock and abnormal states 0.
void unlocked(g100_protect_t *p, char *out, std::size_t size) {
  p->record_pending = false;
  publish_lock(0);
  set_ems("G100AbnormalState", 0);
  start_normal(p);
  p->result = G100_RESULT_NONE;
  write_text(out, size, language_translate("Success"));
}

}  // namespace

// ---- the store --------------------------------------------------------------------------------

namespace {

// Opens the store: its connection, or null with the reason in why. Loud,
// each failure is traced as the start's open traces it; quiet (the
// retries while the history is missing), the caller says it once.
TAOS *open_store(bool loud, std::string &why) {
  // The store is local: the quiet open needs none of the connection's
  // defaults, which tdengine_connect fills in only for its log line.
  TAOS *conn = loud ? tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr)
                    : taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
  if (conn == nullptr) {
    why = taos_errstr(nullptr);
    if (loud) EMS_LOG(LOG_ERR, "taos connect g100 database failed");
    return nullptr;
  }
  // Each failure names its step (the log takes literal formats).
  const std::string db = kDatabase;
  why = exec(conn, "CREATE DATABASE IF NOT EXISTS " + db);
  if (!why.empty()) {
    if (loud) EMS_LOG(LOG_ERR, "create alarm history db failed, err=%s", why.c_str());
  } else if (!(why = exec(conn, "USE " + db)).empty()) {
    if (loud) EMS_LOG(LOG_ERR, "use alarm history db failed, err=%s", why.c_str());
  } else if (!(why = exec(conn, std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                                    " (start_time TIMESTAMP, abnormal INT, result INT)"))
                  .empty()) {
    if (loud) EMS_LOG(LOG_ERR, "create alarm history stb failed, err=%s", why.c_str());
  }
  if (!why.empty()) {
    tdengine_disconnect(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

int init_g100_protect_db(g100_protect_t *protect) {
  if (protect == nullptr) return -1;
  std::string why;
  protect->db = open_store(true, why);
  return protect->db != nullptr ? 0 : -1;
}

int g100_protect_db_get_last_record(g100_protect_t *protect) {
  if (protect == nullptr || protect->db == nullptr) return -1;
  vb::tsdb::Range r;
  r.newest_first = true;
  r.limit = 1;
  const auto rows = vb::tsdb::range(protect->db, kTable, r);
  if (!rows) {
    EMS_LOG(LOG_ERR, "query g100 history failed, err=%s", "the store refused the query (its reason logged before)");
    return -1;
  }
  if (rows->empty()) return 0;
  const vb::tsdb::Row &row = rows->front();
  if (row.size() < 3) return -1;
  protect->start_time = static_cast<uint64_t>(cell_int(row[0]));
  protect->abnormal = static_cast<int>(cell_int(row[1]));
  protect->result = static_cast<int>(cell_int(row[2]));
  return 0;
}

int g100_protect_db_insert(g100_protect_t *protect) { return write_record(protect); }
int g100_protect_db_update(g100_protect_t *protect) { return write_record(protect); }

int g100_protect_db_get_10min_count(g100_protect_t *protect, uint64_t now) {
  return event_count(protect, now, kTenMinutesMs);
}
int g100_protect_db_get_day_count(g100_protect_t *protect, uint64_t now) { return event_count(protect, now, kDayMs); }

int g100_protect_db_get_reset_count_in_30days(g100_protect_t *protect, uint64_t now) {
  if (protect == nullptr || protect->db == nullptr) return -1;
  const auto rows = window(protect, now, kThirtyDaysMs);
  if (!rows) return 0;  // the lock still comes; only who may lift it is at stake
  int n = 0;
  for (const vb::tsdb::Row &row : *rows) {
    const int64_t result = row.size() >= 3 ? cell_int(row[2]) : int64_t{G100_RESULT_NONE};
    if (result == G100_RESULT_ADUNLOCK)
      n = 0;
    else if (result == G100_RESULT_UNLOCK)
      ++n;
  }
  return n;
}

int g100_protect_db_clear(g100_protect_t *protect) {
  if (protect == nullptr || protect->db == nullptr) return -1;
  vb::tsdb::Range r;
  r.newest_first = true;
  r.skip = kKeep - 1;
  r.limit = 1;
  const auto rows = vb::tsdb::range(protect->db, kTable, r);
  if (!rows) return -1;
  if (rows->empty() || rows->front().empty()) return 0;
  return vb::tsdb::delete_before(protect->db, kTable, cell_int(rows->front()[0])) < 0 ? -1 : 0;
}

// ---- start and step ---------------------------------------------------------------------------

namespace {

// The newest record could not be read: said once until it can be.
vb::Episode g100_unread;

void publish_counts(g100_protect_t *p, uint64_t now) {
  set_ems("G100AbnornalCount10Min", g100_protect_db_get_10min_count(p, now));
  set_ems("G100AbnornalCountDay", g100_protect_db_get_day_count(p, now));
  set_ems("G100ResetCount", g100_protect_db_get_reset_count_in_30days(p, now));
}

// The start from the open store's newest record: its lock is restored at
// its level, anything else (no record, RECOVER, UNLOCK, ADUNLOCK) starts
// NORMAL and lifts the lock held for want of the history. false, with the
// reason, when the record cannot be read: the protection cannot know
// whether a lock stands, and does not start.
bool start_from_history(g100_protect_t *p, std::string &why) {
  g100_protect_t last = *p;
  last.result = G100_RESULT_NONE;
  if (const int ret = g100_protect_db_get_last_record(&last); ret != 0) {
    if (g100_unread.begin()) EMS_LOG(LOG_ERR, "G100 模块获取记录失败, ret=%d", ret);
    why = "its newest record cannot be read";
    return false;
  }
  g100_unread.end();
  if (last.result == G100_RESULT_LOCK || last.result == G100_RESULT_ADMIN_LOCK) {
    p->state = G100_STATE_LOCK;
    p->abnormal = last.abnormal;
    p->result = last.result;
    p->start_time = last.start_time;
    p->start_mono = vb::clock().mono_ms();
    publish_lock(lock_level(last.result));
    set_ems("G100AbnormalState", last.abnormal);
    EMS_LOG(LOG_WARNING, "G100 lock restored from the history: level %d, abnormal %d, recorded at %" PRIu64,
            lock_level(last.result), last.abnormal, last.start_time);
  } else {
    start_normal(p);
    if (p->history_lock) {
      publish_lock(0);
      EMS_LOG(LOG_WARNING, "G100 history readable again, no lock in it: the lock held for want of it is lifted");
    }
  }
  p->history_lock = false;
  publish_counts(p, static_cast<uint64_t>(vb::clock().epoch_ms()));
  return true;
}

// A later try of the start: the store opened (quietly: the lock's line
// names the reason once) and its newest record read.
bool retry_start(g100_protect_t *p, std::string &why) {
  if (p->db == nullptr) p->db = open_store(false, why);
  return p->db != nullptr && start_from_history(p, why);
}

// Not started, the history unreadable: with G100 enabled the storage is
// locked until it can be read (a protection that cannot read its state
// stops the power), with it disabled nothing is.
void want_history(g100_protect_t *p, bool enabled, const std::string &why) {
  if (enabled) {
    if (!p->history_lock) {
      p->history_lock = true;
      EMS_LOG(LOG_ERR, "G100 history not available (%s): the storage is locked until it can be read", why.c_str());
    }
    publish_lock(1);
  } else if (p->history_lock) {
    p->history_lock = false;
    publish_lock(0);
    EMS_LOG(LOG_WARNING, "G100 disabled: the lock held for want of its history is lifted");
  }
}

}  // namespace

int g100_protect_init(g100_protect_t *protect) {
  if (protect == nullptr) return -1;
  std::lock_guard lk(g100_protect_mutex);
  std::string why;
  protect->db = open_store(true, why);
  if (protect->db == nullptr) EMS_LOG(LOG_ERR, "init g100_protect db failed");
  if (protect->db != nullptr && start_from_history(protect, why)) return 0;
  // The settings record decides: the "EMS" tags get the configuration only
  // when the main loop starts, and the lock must stand before anything can
  // send a set-point.
  want_history(protect, g_usercfg_variant.g100Enable > 0, why);
  return protect->db != nullptr ? 0 : -1;
}

int g100_protect_task(g100_protect_t *protect) {
  if (protect == nullptr) return 0;
  const uint64_t now = static_cast<uint64_t>(vb::clock().epoch_ms());
  Inputs in;
  in.count_10min = g100_protect_db_get_10min_count(protect, now);
  in.count_day = g100_protect_db_get_day_count(protect, now);
  in.reset_count = g100_protect_db_get_reset_count_in_30days(protect, now);
  set_ems("G100AbnornalCount10Min", in.count_10min);
  set_ems("G100AbnornalCountDay", in.count_day);
  set_ems("G100ResetCount", in.reset_count);

  std::lock_guard lk(g100_protect_mutex);
  const bool microgrid = get_cabinet_info()->mode_microgrid != 0;
  const bool surplus_to_grid = microgrid && mode_select() == kSurplusToGrid;
  set_ems("RefluxUnlimitHint", ems_int("EnProtectReverse") == 1 && surplus_to_grid ? 1 : 0);
  const int enable = ems_int("G100Enable");
  if (enable == 1) {
    if (surplus_to_grid) {
      // Export is the site's chosen strategy: the protection stands aside.
      if (!g100_lock_saved) {
        g100_lock_state_old = g100_word_level;
        g100_lock_saved = true;
        EMS_LOG(LOG_NOTICE, "G100_LOCK_STATE saved: %d", g100_lock_state_old);
      }
      set_ems("G100UnlimitHint", 1);
      publish_lock(0);
      return 0;
    }
    if (g100_lock_saved) {
      publish_lock(g100_lock_state_old);
      g100_lock_saved = false;
      EMS_LOG(LOG_NOTICE, "G100_LOCK_STATE restored: %d", g100_lock_state_old);
    }
  }
  set_ems("G100UnlimitHint", 0);
  if (protect->state == G100_STATE_INIT) {
    // The history could not be read yet: each step tries again while the
    // protection is on or still holds the lock it took for want of it.
    if (enable <= 0 && !protect->history_lock) return 0;
    std::string why;
    if (!retry_start(protect, why)) {
      want_history(protect, enable > 0, why);
      return 0;
    }
  }
  if (protect->record_pending) protect->record_pending = g100_protect_db_update(protect) != 0;
  if (protect->state == G100_STATE_LOCK) {
    // The lock state is written again each step: only an unlock lifts a
    // lock, whatever else wrote the tag.
    publish_lock(lock_level(protect->result));
    return 0;
  }
  if (enable <= 0) return 0;

  const uint64_t mono = vb::clock().mono_ms();
  in.grid_p = dev_get_dev_tag_float("GRID_METER", "ActivePower");
  in.grid_s = dev_get_dev_tag_float("GRID_METER", "ApparentPower");
  in.pcs = dev_get_dev_tag_float("EMS", "PcsActivePower");
  // A reading that is not a number neither records, clears nor locks: the
  // state waits for the next real one.
  if (!std::isfinite(in.grid_p) || !std::isfinite(in.grid_s)) return 0;
  in.backflow_limit = ems_int("G100BackflowLimit");
  in.overload_limit = ems_int("G100OverloadLimit");
  switch (protect->state) {
    case G100_STATE_NORMAL: handle_normal(protect, in, now, mono); break;
    case G100_STATE_TO_ABNORMAL: handle_to_abnormal(protect, in, now, mono); break;
    case G100_STATE_ABNORMAL: handle_abnormal(protect, in, mono); break;
    case G100_STATE_TO_LOCK: handle_to_lock(protect, in); break;
    default: break;
  }
  return 0;
}

// ---- the unlocks ------------------------------------------------------------------------------

int g100_protoec_unlock(g100_protect_t *protect, char *result, std::size_t size) {
  if (protect == nullptr) return -1;
  std::lock_guard lk(g100_protect_mutex);
  if (protect->history_lock) {
    write_text(result, size, language_translate(kNoHistory));
    return -1;
  }
  if (protect->state != G100_STATE_LOCK) {
    write_text(result, size, language_translate(kNotLocked));
    return -1;
  }
  if (protect->result == G100_RESULT_ADMIN_LOCK) {
    write_text(result, size, language_translate("Reset failed. Administrator privileges are required for this reset"));
    return -1;
  }
  const int unlock_min = ems_int("G100UnlockTime");
  const int64_t wait_ms = static_cast<int64_t>(unlock_min) * 60'000;
  const int64_t now = vb::clock().epoch_ms();
  if (now - static_cast<int64_t>(protect->start_time) > wait_ms) {
    protect->result = G100_RESULT_UNLOCK;
    g100_protect_db_update(protect);
    unlocked(protect, result, size);
    return 0;
  }
  const time_t allowed = static_cast<time_t>(protect->start_time / 1000 + static_cast<uint64_t>(unlock_min) * 60 + 1);
  char when[32] = "";
  struct tm tm {};
  if (localtime_r(&allowed, &tm) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  if (result != nullptr && size > 0)
    std::snprintf(result, size, language_translate("Cannot reset. Reset is allowed after %s"), when);
  return -1;
}

int g100_protoec_admin_unlock(g100_protect_t *protect, char *result, std::size_t size) {
  if (protect == nullptr) return 0;
  std::lock_guard lk(g100_protect_mutex);
  // Without its history the protection has not started: nothing can be
  // recorded, and the lock it holds for want of the history stays.
  if (protect->state == G100_STATE_INIT) {
    write_text(result, size, language_translate(protect->history_lock ? kNoHistory : kNotLocked));
    return -1;
  }
  if (protect->state == G100_STATE_ABNORMAL || protect->state == G100_STATE_TO_LOCK ||
      protect->state == G100_STATE_LOCK) {
    protect->result = G100_RESULT_ADUNLOCK;
    g100_protect_db_update(protect);
  } else {
    g100_protect_t copy = *protect;
    if (g100_protect_db_get_last_record(&copy) == 0 && copy.start_time != 0 && copy.result != G100_RESULT_ADUNLOCK) {
      copy.result = G100_RESULT_ADUNLOCK;
      g100_protect_db_update(&copy);
    }
  }
  set_ems("G100ResetCount", 0);
  unlocked(protect, result, size);
  return 0;
}

void g100_protect_reset_for_test(g100_protect_t *protect) {
  std::lock_guard lk(g100_protect_mutex);
  g100_lock_saved = false;
  g100_lock_state_old = 0;
  g100_unread.end();
  // The system state forgets the lock this protection gave it.
  if (g100_word_level != 0) fast_stop_system_state_set("EMS.G100LockState", 0);
  g100_word_level = 0;
  if (protect == nullptr) return;
  if (protect->db != nullptr) tdengine_disconnect(protect->db);
  *protect = g100_protect_t{};
}
