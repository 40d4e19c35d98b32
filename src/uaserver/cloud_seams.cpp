#include "uaserver/cloud_seams.h"

#include <atomic>
#include <cstdio>

#include "platform/log.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(EMS_LOG, what)

int check_and_clear_upload_record(const char *, const cJSON *) {
  VB_SAY_ONCE("cloud upload records");
  return -1;
}

int read_cabinet_info(brelox_buff *) {
  VB_SAY_ONCE("read_cabinet_info");
  return -1;
}

int set_cabinet_info(const cJSON *, const char *, time_t) {
  VB_SAY_ONCE("set_cabinet_info");
  return -1;
}

int set_lc_cabname_info(const cJSON *) {
  VB_SAY_ONCE("set_lc_cabname_info");
  return -1;
}

mqtt_ovra2_var_t *get_mqtt_ovra2_var_by_id(const char *) {
  VB_SAY_ONCE("cloud clients");
  return nullptr;
}

int upload_template_by_dev_no(mqtt_ovra2_var_t *, const char *, const char *, const char *) {
  VB_SAY_ONCE("cloud template upload");
  return -1;
}

int upload_alarminfo_by_language(mqtt_ovra2_var_t *, const char *, const char *) {
  VB_SAY_ONCE("cloud alarm-file upload");
  return -1;
}

// No port-status script: an empty message list.
char *get_net_string(char *buf, int len) {
  VB_SAY_ONCE("port-status report");
  if (buf != nullptr && len > 0) std::snprintf(buf, static_cast<size_t>(len), "%s", "\"messages\":[]");
  return buf;
}

void report_north_control_changed() { VB_SAY_ONCE("cloud north-control report"); }

}  // namespace

namespace vb::uaserver {

cloud_seams_t default_cloud_seams() {
  return {check_and_clear_upload_record, read_cabinet_info,           set_cabinet_info,
          set_lc_cabname_info,           get_mqtt_ovra2_var_by_id,    upload_template_by_dev_no,
          upload_alarminfo_by_language,  get_net_string,              report_north_control_changed};
}

cloud_seams_t &cloud_seams() {
  static cloud_seams_t s = default_cloud_seams();
  return s;
}

}  // namespace vb::uaserver
