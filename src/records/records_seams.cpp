/*
 * Keeps one process-wide table of hooks, prefilled with defaults so that callers can call through
 * it without a null test. It also ends the records' threads, one stop call after another.
 */
#include "records/records_seams.h"

#include "platform/log.h"
#include "records/records.h"
#include "records/accident.h"
#include "records/accident_rule.h"
#include "records/accident_upload.h"
#include "records/records_threads.h"

namespace vb::records {

namespace {
void no_cloud_copy(const alarm_real_t *) { VB_NOT_BUILT_ONCE(EMS_LOG, "the cloud link's alarm reports"); }
const char *no_group_bms(const char *) { return nullptr; }
std::vector<domain_info_t> no_hosts() { return {}; }
// Stores -1 so that a caller reading exit_status never finds it unset.
const char *no_disk(int *exit_status) {
  if (exit_status != nullptr) *exit_status = -1;
  return nullptr;
}
double no_usage(const char *, double *used_percent, uint64_t *used, uint64_t *total) {
  if (used_percent != nullptr) *used_percent = 0;
  if (used != nullptr) *used = 0;
  if (total != nullptr) *total = 0;
  return 0;
}
}  // namespace

// The values are matched by position, so their order must follow the fields of records_seams_t.
records_seams_t default_records_seams() { return {no_cloud_copy, no_group_bms, no_hosts, no_disk, no_usage}; }

// Built on the first call; the reference lets a library replace single hooks.
records_seams_t &records_seams() {
  static records_seams_t s = default_records_seams();
  return s;
}

}  // namespace vb::records

void records_stop(void) {
  // The accidents first: the rules' matcher, the upload, then the recorder
  // whose records the other two use.
  vb::records::accident_event_stop();
  vb::records::accident_upload_stop();
  vb::records::accident_stop();
  vb::records::opt_log_stop_all();
  vb::records::snapshoot_stop();
  vb::records::abnormal_log_stop();
}
