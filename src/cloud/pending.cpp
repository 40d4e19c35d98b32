// Defaults of the parts of the cloud link that are not built yet. Each does
// the least its callers allow and says so once in the log.
#include <cstring>

#include "cloud/cloud.h"
#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_history.h"
#include "cloud/ovra2_sync.h"
#include "platform/log.h"

void mqtt_dp_start(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_dp_start"); }

// ---- offline store: none ----
void init_offline_db_table(mqtt_ovra2_var_t *, const char *) { VB_NOT_BUILT_ONCE(EMS_LOG, "init_offline_db_table"); }
int report_all_dev_data_with_history(mqtt_ovra2_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "report_all_dev_data_with_history");
  return -1;
}
int report_all_dev_history_data(mqtt_ovra2_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "report_all_dev_history_data");
  return -1;
}

// ---- cabinet and template sync: nothing is synchronised ----
void init_sync_cabinet_info_record(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "init_sync_cabinet_info_record"); }
void send_sync_cabinet_info(mqtt_ovra2_var_t *) { VB_NOT_BUILT_ONCE(EMS_LOG, "send_sync_cabinet_info"); }
int sync_cabinet_info_response(mqtt_ovra2_var_t *, const cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "sync_cabinet_info_response");
  return 0;
}
int check_and_upload_templates_and_alarm(mqtt_ovra2_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "check_and_upload_templates_and_alarm");
  return 0;
}
int drain_sync_upload_queue(mqtt_ovra2_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "drain_sync_upload_queue");
  return 0;
}
int upload_template_request(mqtt_ovra2_var_t *, const cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "upload_template_request (no answer)");
  return -1;
}
int upload_alarm_requset(mqtt_ovra2_var_t *, const cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "upload_alarm_requset (no answer)");
  return -1;
}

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
void ovra2_set_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *, int seq, int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "the cloud set commands (answered with result 1)");
  if (std::strcmp(funcId, "Config") == 0 || std::strcmp(funcId, "Upgrade") == 0) return;
  write_response(var, seq, OVRA2_ERROR, funcId);
}
void ovra2_post_resp(mqtt_ovra2_var_t *, const char *, cJSON *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "the cloud acknowledgements other than Login and HeartBeat");
}
int accident_info_report_upload(mqtt_ovra2_var_t *, const char *, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "accident_info_report_upload");
  return -1;
}
