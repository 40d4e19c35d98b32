// The bookkeeping of the accident upload handshake with the cloud platform:
// the controller announces a packed record, the platform says where to
// upload it, the controller uploads it and reports the end, the platform
// clears it. The thread "accident_upload" picks the record to offer (one at
// a time) and puts the handshake back to its start when a step is overdue;
// the cloud client "mqtt_ovra2" carries the messages and writes into the
// same record. Both sides poll it.
//
// Sharing: the state and the two flags are atomic, and so are the times.
// The offered record clould_info and send_md5 are written under the write
// lock of accident_dispose_rwlock before the announcement flag is set;
// readers take the read lock (accident_upload_offer does) and take a
// nullptr clould_info as nothing to send. A record deleted while offered
// takes itself out of clould_info (accident_upload_forget), so the pointer
// never outlives its record. rcv_md5 is the cloud client's alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "records/accident.h"

typedef enum {
  ACCIDENT_STATE_INIT = 0,          // no handshake running; a record may be picked
  ACCIDENT_STATE_WAITING_FTP = 1,   // announced; waiting for the upload instructions
  ACCIDENT_STATE_WAITING_CLEAR = 2, // uploaded and reported; waiting for the clear
} Accident_Upload_State_t;

// Seconds since the epoch.
struct Accident_Upload_Time_t {
  std::atomic<int64_t> send_md5_time{0};        // announcement sent
  std::atomic<int64_t> rcv_ftp_time{0};         // deadline of the instructions: send_md5_time + 600
  std::atomic<int64_t> send_file_time{0};       // upload finished and reported
  std::atomic<int64_t> rcv_clear_file_time{0};  // send_file_time + 120 (recorded only)
};

struct Accident_Upload_Control_t {
  std::atomic<Accident_Upload_State_t> accident_upload_state{ACCIDENT_STATE_INIT};
  Accident_Upload_Time_t accident_upload_time;
  // Set by the thread when a record is to be announced; the cloud client
  // sends the announcement and clears it.
  std::atomic<bool> send_accident_create_upload_flag{false};
  // Set by the cloud client when the platform's clear arrived; cleared by it
  // when an upload begins its wait for the clear.
  std::atomic<bool> rcv_accident_clear_flag{false};
  char send_md5[34] = {};  // MD5 of the package announced (under the record lock)
  char rcv_md5[34] = {};   // MD5 of the last clear received
};

extern Accident_Upload_Control_t accident_upload_control;
// The record offered now, or nullptr; guarded by accident_dispose_rwlock.
extern Accident_dispose_t *clould_info;

// Resets the handshake (INIT, flags false, every time now, MD5 texts empty)
// and starts "accident_upload"; 0, or -1 when the thread cannot be created
// (or runs already).
int start_accident_upload_task(void);
// The announcement was published: send_md5_time = now, rcv_ftp_time = now + 600.
void update_accident_send_md5_time(void);
// The upload and its end report are done: send_file_time = now,
// rcv_clear_file_time = now + 120.
void update_accident_send_file_time(void);

namespace vb::records {

// What the cloud client needs of the offered record, copied under the read
// lock: its package stem (time id and code), its own MD5 and the MD5
// announced.
struct accident_upload_offer_t {
  int64_t taos_timeid;
  int code_id;
  char md5[34];
  char send_md5[34];
};
// Copies the offer; false when no record is offered.
bool accident_upload_offer(accident_upload_offer_t *out);

// The deletion of a record calls this while it holds accident_dispose_rwlock
// for writing, before the record is freed: clould_info is cleared when it
// points to record.
void accident_upload_forget(const Accident_dispose_t *record);

// Ends "accident_upload" (within a second, also during its wait for the
// clear); the handshake's state is left as it was.
void accident_upload_stop(void);

}  // namespace vb::records
