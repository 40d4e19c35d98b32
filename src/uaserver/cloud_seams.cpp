#include "uaserver/cloud_seams.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/process.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(EMS_LOG, what)

int check_and_clear_upload_record(const char *, const cJSON *) {
  VB_SAY_ONCE("cloud upload records");
  return -1;
}

// Adds name and the cabinet's capacity, power, station and tenant, the
// fields both cabinet summaries open with; the caller holds the settings'
// lock.
void add_cabinet_summary(cJSON *o, const cabinet_info_tm *c, const char *name) {
  cJSON_AddStringToObject(o, "name", name);
  cJSON_AddNumberToObject(o, "capacity", c->cab_capacity);
  cJSON_AddNumberToObject(o, "power", c->cab_power);
  cJSON_AddStringToObject(o, "station_name", c->cab_station_name);
  cJSON_AddStringToObject(o, "tenant_id", c->tenant_id);
}

// The cabinet summary of the web UI, its seven fields read under the
// settings' lock.
int read_cabinet_info(brelox_buff *buf) {
  if (buf == nullptr) return -1;
  vb::JsonPtr o(cJSON_CreateObject());
  if (!o) return -1;
  {
    const cabinet_info_tm *c = get_cabinet_info();
    std::lock_guard lk(cabinet_info_lock());
    add_cabinet_summary(o.get(), c, c->name);
    cJSON_AddStringToObject(o.get(), "cnt_id", c->cnt_id);
    cJSON_AddNumberToObject(o.get(), "rated_power", c->rated_power);
  }
  const vb::JsonText text(cJSON_PrintUnformatted(o.get()));
  if (!text) return -1;
  return lbuff_append(buf, text.get(), static_cast<int>(std::strlen(text.get())));
}

// The row of key in the cabinet key table, or nullptr.
const cabinet_info_tab_t *cabinet_row(const char *key) {
  for (const cabinet_info_tab_t &row : cabinet_info_tab)
    if (row.cab_key != nullptr && std::strcmp(row.cab_key, key) == 0) return &row;
  return nullptr;
}

// Writes the members of info into the cabinet settings by key: a text to a
// text key, a number's integer to an integer key, "" empties a text key
// and zeroes an integer one; anything else changes nothing. Without the
// cloud link there is no sync record, so every change made later than the
// epoch is newer than the recorded one.
int set_cabinet_info(const cJSON *info, const char *source, time_t set_time) {
  if (info == nullptr || source == nullptr || *source == '\0' || set_time <= 0) return -1;
  VB_SAY_ONCE("the cabinet information's sync record and cloud report");
  const cJSON *it = nullptr;
  cJSON_ArrayForEach(it, info) {
    const cabinet_info_tab_t *row = it->string != nullptr ? cabinet_row(it->string) : nullptr;
    if (row == nullptr) continue;
    const bool text_key = std::strcmp(row->cab_type, "string") == 0;
    if (cJSON_IsString(it) && text_key) {
      write_cabinet_info_by_name(it->string, it->valuestring);
    } else if (cJSON_IsString(it) && *it->valuestring == '\0') {
      const int zero = 0;
      write_cabinet_info_by_name(it->string, &zero);
    } else if (cJSON_IsNumber(it) && !text_key) {
      const int value = it->valueint;
      write_cabinet_info_by_name(it->string, &value);
    }
  }
  get_pcs_ctrl_var()->cabinet_save = true;
  return 0;
}

// The master's name for this controller with the current capacity, power,
// station, tenant and id, as a web UI change now.
int set_lc_cabname_info(const cJSON *req) {
  vb::JsonPtr o(cJSON_CreateObject());
  if (!o) {
    EMS_LOG(LOG_ERR, "lc creat cabinfo json cJSON_CreateObject error");
    return -1;
  }
  const char *name = vb::json_text(req, "name");
  {
    const cabinet_info_tm *c = get_cabinet_info();
    std::lock_guard lk(cabinet_info_lock());
    add_cabinet_summary(o.get(), c, name != nullptr ? name : c->name);
    cJSON_AddStringToObject(o.get(), "id", c->cab_id);
  }
  vb::uaserver::cloud_seams().set_cabinet_info(o.get(), "webui", static_cast<time_t>(vb::epoch_s()));
  return 0;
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
