#include "records/records_seams.h"

#include "platform/log.h"

namespace vb::records {

namespace {
void no_cloud_copy(const alarm_real_t *) { VB_NOT_BUILT_ONCE(EMS_LOG, "the cloud link's alarm reports"); }
const char *no_group_bms(const char *) { return nullptr; }
std::vector<domain_info_t> no_hosts() { return {}; }
}  // namespace

records_seams_t default_records_seams() { return {no_cloud_copy, no_group_bms, no_hosts}; }

records_seams_t &records_seams() {
  static records_seams_t s = default_records_seams();
  return s;
}

}  // namespace vb::records
