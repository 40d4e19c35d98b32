// Defaults of the parts of the cloud link that are not built yet. Each does
// the least its callers allow and says so once in the log.
#include <cstring>

#include "cloud/cloud.h"
#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "platform/log.h"

void mqtt_dp_start(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_dp_start"); }

// ---- management sub-session: none is made ----
int mqtt_ovra2_dp_init(mqtt_ovra2_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_ovra2_dp_init");
  return -1;
}
void mqtt_dp_session_start(mqtt_dp_var_t *) {}
void destory_mqtt_dp_var(mqtt_dp_var_t *) {}
void mqtt_dp_lc_info_task(mqtt_dp_var_t *, int64_t) {}
void mqtt_dp_config_task(mqtt_dp_var_t *, int64_t) {}
void mqtt_hardware_monitor_task(mqtt_dp_var_t *, int64_t) {}

// ---- dispatcher tables ----
int deal_snapshoot_data(mqtt_ovra2_var_t *, cJSON *, int, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "deal_snapshoot_data (answered with result 1)");
  return -1;
}
int deal_accident_upload_info(mqtt_ovra2_var_t *, cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "deal_accident_upload_info");
  return -1;
}
int deal_accident_clear(cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "deal_accident_clear");
  return -1;
}
int accident_info_report_upload(mqtt_ovra2_var_t *, const char *, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "accident_info_report_upload");
  return -1;
}
