// The accident records: a window of history around a rule match (minutes
// before and after the trigger), packed by the thread "accident" into
// "<data disk>/accident/<time id>_<code>.tar.gz" once the window is over,
// offered to the platform and deleted when it clears the package. Records
// live in the list Accident_dispose (newest first) and in the table
// "accident_data" of "opchistory", which brings them back after a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "platform/list.h"

typedef enum {
  PACK_NON = 0,  // window not yet over
  PACK_UP = 1,   // due for packing
  PACK_RUN = 2,  // being packed
  PACK_END = 3,  // packed
  PACK_ERR = 4,  // packing failed (final)
} ACCIDENT_PACK;

typedef enum {
  CLOUD_NON = 0,  // not offered (every unpacked record)
  CLOUD_UP = 1,   // ready to be offered
  CLOUD_RUN = 2,  // offered in the running upload handshake
  CLOUD_DEL = 3,  // cleared by the platform: record and package go
} ACCIDENT_CLOUD;

// One accident record. pack and cloud are read and written under
// accident_dispose_rwlock; the other fields are fixed once the record is
// in the list (taos_timeid and md5 change only in the thread "accident",
// under the write lock).
struct Accident_dispose_t {
  int code_id;      // the id of the rule that started it
  int front_time;   // minutes recorded before the trigger
  int after_time;   // minutes recorded after the trigger
  int pack_cnt;     // packing attempts in this run
  int64_t taos_timeid;  // ms time stamp of its row in accident_data; 0 until written
  list_head Accident_queue;  // link in Accident_dispose
  int64_t start_time;        // window start, s since the epoch
  int64_t Occurrence_time;   // trigger, s since the epoch
  int64_t end_time;          // window end, s since the epoch
  ACCIDENT_PACK pack;
  ACCIDENT_CLOUD cloud;
  char md5[34];  // package MD5, 32 lowercase hex digits; "" until packed
};

// The record list (newest first) and its lock: readers walk, writers
// insert, unlink and change pack or cloud.
extern list_head Accident_dispose;
extern std::shared_mutex accident_dispose_rwlock;
// 1 while the thread "accident" runs; until then no record is made or offered.
extern std::atomic<int> accident_dispose_en;

// Starts a record triggered now with the rule's id and minutes (its row
// written, the time id made then); 0, or -1 when the recorder is not
// running.
int accident_record_api(int code_id, int front_time, int after_time);
// The newest packed record ready to offer, now marked CLOUD_RUN (its row
// rewritten); records left CLOUD_RUN on the way go back to CLOUD_UP.
// nullptr when none qualifies or the recorder is not running.
Accident_dispose_t *accident_get_clould_api(void);
// Marks the record whose md5 is given CLOUD_DEL (unless it was never
// offered); the thread "accident" deletes it and its package within a
// second. 0 when found, -1 when not, for nullptr or without the recorder.
int accident_del_api(const char *md5);
// The name of the rule whose id is id, or "".
std::string get_accident_info(int id);

struct vantor_bridge_s;
typedef struct vantor_bridge_s vantor_bridge_t;

namespace vb::records {

// The recorder without the rules and the upload: the history read plan of
// root's devices, the database, the restore and the thread "accident".
// 0, or the first step's failure (-1 no disk or no plan, 1 no database).
int accident_start(vantor_bridge_t *root);
// Ends the thread "accident" (nothing when it does not run) and forgets the
// records in memory; the recorder is off until accident_Init again.
void accident_stop(void);

}  // namespace vb::records
