// The thread "accident_upload": every 5 s it looks at the handshake. At its
// start (INIT) it picks the newest packed record and asks the cloud client
// to announce it; while the instructions are awaited it resets the
// handshake once their deadline has passed; after the upload it waits, in
// steps of 1 s, up to 600 s for the platform's clear and then starts over.
// A record whose offer lapsed goes back to CLOUD_UP at the next pick, so it
// is offered again until the platform clears it.
//
// The thread and the cloud client both move the state; the thread's moves
// out of a waiting state are compare-and-set, so a step the cloud client
// made meanwhile is never overwritten.
#include "records/accident_upload.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"

Accident_Upload_Control_t accident_upload_control;
Accident_dispose_t *clould_info = nullptr;

namespace {

constexpr int64_t kTickMs = 5000;
constexpr int64_t kClearStepMs = 1000;
constexpr uint64_t kClearWaitMs = 600 * 1000;
constexpr int64_t kFtpWaitSeconds = 600;
constexpr int64_t kClearFileSeconds = 120;

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

int64_t now_s() { return vb::epoch_s(); }

void copy_md5(char (&dst)[34], const char *src) {
  std::snprintf(dst, sizeof dst, "%.33s", src != nullptr ? src : "");
}

// Moves the state from `from` to `to` unless the cloud client moved it.
bool move_state(Accident_Upload_State_t from, Accident_Upload_State_t to) {
  return accident_upload_control.accident_upload_state.compare_exchange_strong(from, to);
}

// True while record is in the list and still the one picked (CLOUD_RUN);
// the caller holds the lock.
bool still_picked(const Accident_dispose_t *record) {
  if (Accident_dispose.next == nullptr) return false;
  list_for_each_safe(pos, n, &Accident_dispose) {
    if (list_entry(pos, Accident_dispose_t, Accident_queue) == record) return record->cloud == CLOUD_RUN;
  }
  return false;
}

void pick(void) {
  Accident_Upload_Control_t &c = accident_upload_control;
  c.send_accident_create_upload_flag.store(false);
  Accident_dispose_t *picked = accident_get_clould_api();
  {
    std::unique_lock lk(accident_dispose_rwlock);
    // The pick released the lock: a record cleared or deleted since then is
    // not offered.
    if (picked != nullptr && !still_picked(picked)) picked = nullptr;
    clould_info = picked;
    if (picked != nullptr) copy_md5(c.send_md5, picked->md5);
  }
  if (picked == nullptr) return;
  // The deadline stays where it was until the announcement is published, so
  // an announcement that never goes out lapses at the next tick.
  move_state(ACCIDENT_STATE_INIT, ACCIDENT_STATE_WAITING_FTP);
  c.send_accident_create_upload_flag.store(true);
  EMS_LOG(LOG_INFO, "accident send_accident_create_upload_flag set true!");
}

// Waits for the platform's clear, up to 600 s after the tick's start; false
// when asked to stop.
bool wait_for_clear(uint64_t tick_start_ms, std::stop_token stop) {
  Accident_Upload_Control_t &c = accident_upload_control;
  bool cleared = false;
  for (;;) {
    if (c.rcv_accident_clear_flag.load()) {
      cleared = true;
      break;
    }
    if (vb::clock().mono_ms() - tick_start_ms >= kClearWaitMs) break;
    if (!vb::sleep_ms(kClearStepMs, stop)) return false;
  }
  if (cleared)
    EMS_LOG(LOG_INFO, "Received clear flag, break waiting early");
  else
    EMS_LOG(LOG_WARNING, "accident wait clear timeout!");
  move_state(ACCIDENT_STATE_WAITING_CLEAR, ACCIDENT_STATE_INIT);
  return true;
}

// One tick; false when asked to stop.
bool tick(std::stop_token stop) {
  Accident_Upload_Control_t &c = accident_upload_control;
  const int64_t now = now_s();
  const uint64_t start_ms = vb::clock().mono_ms();
  switch (c.accident_upload_state.load()) {
    case ACCIDENT_STATE_INIT:
      pick();
      break;
    case ACCIDENT_STATE_WAITING_FTP:
      if (now >= c.accident_upload_time.rcv_ftp_time.load()) {
        EMS_LOG(LOG_WARNING, "accident wait ftp timeout!");
        move_state(ACCIDENT_STATE_WAITING_FTP, ACCIDENT_STATE_INIT);
      }
      break;
    case ACCIDENT_STATE_WAITING_CLEAR:
      return wait_for_clear(start_ms, stop);
  }
  return true;
}

void upload_loop(std::stop_token stop) {
  while (vb::sleep_ms(kTickMs, stop) && tick(stop)) {
  }
}

void reset_control(void) {
  Accident_Upload_Control_t &c = accident_upload_control;
  const int64_t now = now_s();
  c.accident_upload_state.store(ACCIDENT_STATE_INIT);
  c.send_accident_create_upload_flag.store(false);
  c.rcv_accident_clear_flag.store(false);
  c.accident_upload_time.send_md5_time.store(now);
  c.accident_upload_time.rcv_ftp_time.store(now);
  c.accident_upload_time.send_file_time.store(now);
  c.accident_upload_time.rcv_clear_file_time.store(now);
  {
    std::unique_lock lk(accident_dispose_rwlock);
    c.send_md5[0] = '\0';
  }
  c.rcv_md5[0] = '\0';
}

}  // namespace

int start_accident_upload_task(void) {
  if (worker().running()) {
    EMS_LOG(LOG_ERR, "accident upload thread failed");
    return -1;
  }
  reset_control();
  try {
    if (worker().start("accident_upload", upload_loop)) return 0;
  } catch (const std::system_error &) {
  }
  EMS_LOG(LOG_ERR, "accident upload thread failed");
  return -1;
}

void update_accident_send_md5_time(void) {
  const int64_t now = now_s();
  accident_upload_control.accident_upload_time.send_md5_time.store(now);
  accident_upload_control.accident_upload_time.rcv_ftp_time.store(now + kFtpWaitSeconds);
}

void update_accident_send_file_time(void) {
  const int64_t now = now_s();
  accident_upload_control.accident_upload_time.send_file_time.store(now);
  accident_upload_control.accident_upload_time.rcv_clear_file_time.store(now + kClearFileSeconds);
}

bool vb::records::accident_upload_offer(accident_upload_offer_t *out) {
  if (out == nullptr) return false;
  std::shared_lock lk(accident_dispose_rwlock);
  const Accident_dispose_t *r = clould_info;
  if (r == nullptr) return false;
  out->taos_timeid = r->taos_timeid;
  out->code_id = r->code_id;
  copy_md5(out->md5, r->md5);
  copy_md5(out->send_md5, accident_upload_control.send_md5);
  return true;
}

void vb::records::accident_upload_forget(const Accident_dispose_t *record) {
  if (record != nullptr && clould_info == record) clould_info = nullptr;
}

void vb::records::accident_upload_stop(void) { worker().stop(); }
