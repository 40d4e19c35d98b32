// The G100 export-limitation protection: it watches the grid connection for
// export (backflow) and overload, records every lasting event in the
// history store ("g100History" of the time-series database "G100History"),
// and locks the storage out ("EMS.G100LockState", one of the system-state
// fault sources) when events recur while the storage contributes to them.
// A lock survives a restart through the history and is lifted by a user
// unlock after a wait, or by an administrator unlock. Export is watched
// whatever the anti-backflow switch ("EMS.EnProtectReverse").
//
// Every lock the protection sets, restores or lifts reaches the
// system-state word at once (fast_stop_system_state_set), not only through
// the queued tag: after a restart with a lock in the history the very
// first request is already stopped.
//
// A protection that cannot read its history cannot know whether a lock
// stands: with G100 enabled, until the store opens and its newest record is
// read the storage is locked (level 1, "G100 history not available" at
// ERR once per episode) and every step tries again; once it can be read the
// protection starts from it as a start does (its lock restored, or the lock
// held for want of the history lifted). Meanwhile both unlocks answer
// "Reset failed. The G100 history cannot be read: ..." and change nothing.
// With G100 disabled a missing history locks nothing.
//
// The main loop runs g100_protect_task once a second; the unlocks come from
// the management method "ResetRefluxState" ("reset": the user's unlock;
// "unlock": the administrator's, for the administrator role only: its
// caller checks the role). Both hold g100_protect_mutex; the store is
// shared and serialises itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "records/tsdb/tsdb.h"
#include "strategy/strategy.h"

enum g100_protect_abnormal_state {
  G100_ABNORMAL_STATE_NONE = 0,
  G100_ABNORMAL_STATE_BACKFLOW = 1,
  G100_ABNORMAL_STATE_OVERLOAD = 2,
};

enum g100_protect_state {
  G100_STATE_INIT = 0,
  G100_STATE_NORMAL = 1,
  G100_STATE_TO_ABNORMAL = 2,
  G100_STATE_ABNORMAL = 3,
  G100_STATE_TO_LOCK = 4,
  G100_STATE_LOCK = 5,
  G100_STATE_MAX = 6,
};

enum g100_protect_result {
  G100_RESULT_NONE = -1,
  G100_RESULT_RECOVER = 0,
  G100_RESULT_UNLOCK = 1,
  G100_RESULT_ADUNLOCK = 2,
  G100_RESULT_LOCK = 3,
  G100_RESULT_ADMIN_LOCK = 4,
  G100_RESULT_MAX = 5,
};

struct g100_protect_t {
  TAOS *db = nullptr;  // the history store, or null
  int abnormal = G100_ABNORMAL_STATE_NONE;
  int state = G100_STATE_INIT;
  int result = G100_RESULT_NONE;
  // Wall-clock ms of the event's start (TO_ABNORMAL) and, from ABNORMAL
  // on, of its record; 0 when there is none. The records, the counting
  // windows and the user-unlock wait use it.
  uint64_t start_time = 0;
  // The monotonic clock (ms) when start_time was taken: the filter and
  // lock times count from it, so a step of the wall clock neither records
  // nor locks an event early, nor holds a lock off.
  uint64_t start_mono = 0;
  // The lock's record has not been written yet: each step writes it again.
  bool record_pending = false;
  // Locked for want of a readable history (the state is INIT).
  bool history_lock = false;
};

extern std::mutex g100_protect_mutex;

// The user's unlock: 0 unlocked, -1 refused; the translated reason (or
// "Success") goes into result (size bytes, always terminated).
int g100_protoec_unlock(g100_protect_t *protect, char *result, std::size_t size);
// The administrator's unlock: 0 and "Success" into result, once the
// protection has read its history; before, -1 with the reason.
int g100_protoec_admin_unlock(g100_protect_t *protect, char *result, std::size_t size);

// The history store; each returns -1 when protect->db is null.
// Opens the store into protect->db: 0, or -1 (null) on failure.
int init_g100_protect_db(g100_protect_t *protect);
// The newest record's start_time, abnormal and result into the state (left
// as it is when the table is empty); 0, or -1 when the query fails.
int g100_protect_db_get_last_record(g100_protect_t *protect);
// Writes the state's record (start_time, abnormal, result), durably; a
// record of that start_time is replaced.
int g100_protect_db_insert(g100_protect_t *protect);
int g100_protect_db_update(g100_protect_t *protect);
// Events recorded in the last 10 minutes and the last day before now
// (wall-clock ms), counted since the newest administrator unlock; -1 when
// the history cannot give them (no store, a query it refused), which the
// lock check takes as past every limit: a protection that cannot read its
// state fails safe.
int g100_protect_db_get_10min_count(g100_protect_t *protect, uint64_t now);
int g100_protect_db_get_day_count(g100_protect_t *protect, uint64_t now);
// User unlocks in the last 30 days since the newest administrator unlock;
// -1 without a store, 0 when the query fails.
int g100_protect_db_get_reset_count_in_30days(g100_protect_t *protect, uint64_t now);
// Keeps the newest 1001 records; 0.
int g100_protect_db_clear(g100_protect_t *protect);

// Forgets the lock state put aside while the protection is suspended,
// lifts the lock it gave the system state and closes the store of protect
// (tests).
void g100_protect_reset_for_test(g100_protect_t *protect);
