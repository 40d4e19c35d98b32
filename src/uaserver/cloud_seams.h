// Calls of the System object's methods into the cloud platform link, which
// lies above this library: the link fills this table at start-up (src/app
// installs it). Until then the defaults do the least the methods allow and
// say so once in the log.
#pragma once

#include <ctime>

struct cJSON;
struct brelox_buff;
struct mqtt_ovra2_client_s;  // a cloud client (cloud/cloud.h)
typedef struct mqtt_ovra2_client_s mqtt_ovra2_var_t;

namespace vb::uaserver {

struct cloud_seams_t {
  // ---- configuration methods (ReadCfg, WriteCfg) ----
  // Forgets what the client client_id ("mqtt_ovra2" or "mqtt_stactrl") has
  // uploaded when the new settings' "host" or "port" differ from its stored
  // file; 0 when a record was deleted, -1 otherwise.
  int (*check_and_clear_upload_record)(const char *client_id, const cJSON *new_config);
  // Appends the cabinet summary {"name","capacity","power","station_name",
  // "tenant_id","cnt_id","rated_power"} (compact) to buf; 0, -1 failed.
  int (*read_cabinet_info)(brelox_buff *buf);
  // Writes the members of info into the cabinet settings by key; -1 for a
  // missing info or source or a set_time not newer than the recorded one.
  int (*set_cabinet_info)(const cJSON *info, const char *source, time_t set_time);
  // The cabinet-name request of a master: its "name" (or the current one)
  // with the current capacity, power, station, tenant and id, through
  // set_cabinet_info with source "webui" and the current time; 0 or -1.
  int (*set_lc_cabname_info)(const cJSON *req);

  // ---- log, alarm and system control methods ----
  // The running cloud client of a station id, or nullptr.
  mqtt_ovra2_var_t *(*get_mqtt_ovra2_var_by_id)(const char *id);
  // Publishes a device's template / the alarm definitions in a language;
  // 0 published, -1 otherwise.
  int (*upload_template_by_dev_no)(mqtt_ovra2_var_t *client, const char *dev_no, const char *lang,
                                   const char *msg_type);
  int (*upload_alarminfo_by_language)(mqtt_ovra2_var_t *client, const char *lang, const char *msg_type);
  // Writes "\"messages\":[" + the port-status script's output + "]" into
  // buf (len bytes); returns buf.
  char *(*get_net_string)(char *buf, int len);

  // ---- north-interface methods ----
  // Every cloud client reports its EMS read tags with the new north owner.
  void (*mqtt_ovra2_report_all_ems_on_north_control_changed)(void);
};

cloud_seams_t &cloud_seams();
cloud_seams_t default_cloud_seams();

}  // namespace vb::uaserver
