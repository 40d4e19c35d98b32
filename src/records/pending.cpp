// Defaults until the alarms and records are built: no alarms, no rules, no
// database, no recorder.
#include "platform/log.h"
#include "records/records.h"
#include "records/records_threads.h"

int abnormal_log_init(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "abnormal_log_init");
  return -1;
}

void snapshoot_init(pcs_ctrl_var_t *) { VB_NOT_BUILT_ONCE(EMS_LOG, "snapshoot_init"); }

opt_log_t *new_opt_log(const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "new_opt_log");
  return nullptr;
}

int opt_log_start(opt_log_t *) { return -1; }

// Without an operation log there is nowhere to queue the entry.
int opt_log_add(opt_log_t *, const char *, const char *, const char *, const char *, const char *) { return -1; }

int accident_Init(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "accident_Init");
  return -1;
}

int abnormal_log_match_record(tag_t *const *, int, const uint8_t *, int, const uint8_t *, int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "abnormal_log_match_record");
  return -1;
}

// No thread of these runs yet.
void vb::records::opt_log_stop_all(void) {}
void vb::records::snapshoot_stop(void) {}
void vb::records::abnormal_log_stop(void) {}
