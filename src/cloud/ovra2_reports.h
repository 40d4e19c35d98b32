// The reports of a cloud-link client: the "EMS" and device values
// ("Telemetry", "Telecontrol", "SubTelemetry", "SubTelecontrol"), the full
// report, the watched tag statuses, the per-device change report, the
// dashboard stream ("DashboardData"); and the alarm ("Alarm", "AllAlarm"),
// event-log ("Log"), group ("GridGroup") and plan ("Schedule") reports.
// Values are written into the JSON text by hand (integers "%ld", doubles
// "%.2f", a NaN or infinite double as null); texts from tags, devices,
// alarms and the event log are JSON-escaped.
//
// Files: "/app/config/change_report_tag_list.json" (the watched statuses),
// "/app/config/mqtt_pub_dev_list.json" (the dashboard tags),
// "/app/config/north/mqtt_north_cfg.json" (the north control's name).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/ovra2_client.h"

struct brelox_buff;
struct cJSON;

// Tag selections of the value reports.
enum OVRA2_TAG_TYPE { OVRA2_TAG_TYPE_R = 0, OVRA2_TAG_TYPE_RW = 1, OVRA2_TAG_TYPE_ALARM = 2 };

// Severities of an "Alarm" object.
enum OVRA2_SEVERITY {
  OVRA2_SEVERITY_CLEAR = -1,
  OVRA2_SEVERITY_WARNING = 0,
  OVRA2_SEVERITY_MINOR = 1,
  OVRA2_SEVERITY_MAJOR = 2,
  OVRA2_SEVERITY_CRITICAL = 3,
};

inline constexpr const char *OVRA2_CHANGE_TAG_FILE = "/app/config/change_report_tag_list.json";
inline constexpr const char *OVRA2_PUB_DEV_FILE = "/app/config/mqtt_pub_dev_list.json";
inline constexpr int OVRA2_NORTH_NAME_MAX = 64;  // entries of the north name table
inline constexpr int OVRA2_DEV_REQUEST_MAX = 256;  // device numbers of one request or change report

// ---- configuration, made at the client's creation ----
int load_changetag_config(mqtt_ovra2_var_t *var);
void init_change_report_list(mqtt_ovra2_var_t *var);
void init_pub_dev_list(mqtt_ovra2_var_t *var);

// ---- value reports ----
// The "EMS" report of type ("LcPost", "GetResp") into *data_all and its
// topic into *pub_topic.
void package_ems_data_by_type(mqtt_ovra2_var_t *var, const char *type, int tag_type, int seq, std::string *data_all,
                              std::string *pub_topic);
// The publish result, -1 when the client is not in OVRA2_HEARTBEAT.
int report_all_ems_data_by_type(mqtt_ovra2_var_t *var, const char *type, int tag_type, int seq);
// The device report: dev_name nullptr with dev_num 0 for every device, else
// dev_num device numbers.
void package_dev_data_by_type_and_name(mqtt_ovra2_var_t *var, const char *type, const char *const *dev_name,
                                       int dev_num, int tag_type, int seq, std::string *data_all,
                                       std::string *pub_topic);
int report_dev_data_by_type_and_name(mqtt_ovra2_var_t *var, const char *type, const char *const *dev_name, int dev_num,
                                     int tag_type, int seq);
// "Telemetry", then "SubTelemetry" of every device, on "LcPost".
void report_all_data(mqtt_ovra2_var_t *var);
// Every registered client in OVRA2_HEARTBEAT reports its "EMS" read values.
void mqtt_ovra2_report_all_ems_on_north_control_changed(void);
// 1 when a watched status changed since the last call.
int check_tag_status_change(mqtt_ovra2_var_t *var);
// 0 when flagged devices were reported (whatever the publish gave), -1
// when nothing was flagged.
int check_change_report(mqtt_ovra2_var_t *var);
void package_pub_data(mqtt_ovra2_var_t *var, std::string *data_all, std::string *pub_topic);
int report_pub_data(mqtt_ovra2_var_t *var);

// ---- pieces of the value reports ----
// The standard status members of one device ("StdRunStatus", ...; -1 where
// the adapter gives no value or a negative one); nothing unless the client
// is "mqtt_stactrl".
void get_std_enum_list_value(mqtt_ovra2_var_t *var, const char *dev_no, brelox_buff *l_buf);
// "CellVol", "CellTemp" and "PoleTemp" of the BMS bms_no, from the devices
// whose number contains bms_no followed by "_CELL" (local ones; of a slave
// EMS member's mirror for the second).
void get_cell_data_by_bms_name(const char *bms_no, brelox_buff *bufp);
void get_ems_slave_cell_data_by_bms_name(const char *bms_no, brelox_buff *bufp);

// One entry of the north control's name table.
struct ovra2_north_idx_name_t {
  int index = 0;
  char name[128] = {};
};
// The name table of "/app/config/north/mqtt_north_cfg.json" ("standard"
// before "custom", at most max entries) and the control index (the file's
// number "north_control", else the one in force): 0, or -1 (no file, not
// JSON, bad arguments; *north_ctl_out is the one in force then).
int ovra2_load_north_idx_name_table(ovra2_north_idx_name_t *tab, int max, int *out_cnt, int *north_ctl_out);
// Adds the entries of one array (a repeated index replaces the name); 0,
// -1 for bad arguments.
int ovra2_north_parse_array_to_table(const cJSON *arr, ovra2_north_idx_name_t *tab, int max, int *out_cnt);
// "local" for -1, the table's name of ctl, else "unknown".
const char *ovra2_resolve_north_name(int ctl, const ovra2_north_idx_name_t *tab, int n);
// s with '"' and '\\' escaped and bytes 0x01..0x1F as blanks; 0 or -1.
int ovra2_lbuff_append_json_string_body(brelox_buff *lbuf, const char *s);

// What the walk over dev_hash collects for one change report.
struct ovra2_change_collect_t {
  bool ems = false;                // the "EMS" entry was flagged
  std::vector<const char *> devs;  // flagged device numbers (the map's keys), at most OVRA2_DEV_REQUEST_MAX
};
// One entry of dev_hash: a flagged device is collected (the "EMS" entry
// marks the "EMS" report instead) and its flag cleared; an entry beyond the
// limit keeps its flag for the next report. unknow is not used. 0, or -1
// when the entry found no room.
int iter_dev(std::pair<const std::string, uint8_t> *hash_p, void *unknow, void *param);

// ---- alarm, event-log, group and plan reports ----
// "AllAlarm" (every active alarm) on "GetResp" with seq (0: the client's
// own next number); the publish result.
int report_all_alarm(mqtt_ovra2_var_t *var, int seq);
// Empties the client's alarm report queue into one "Alarm" message (none
// when the queue is empty); the nodes go whether or not it is sent.
void check_alarm_info(mqtt_ovra2_var_t *var);
// "Log": at most ten event-log entries not yet given to this client's
// reader, oldest first (sent also with none); the publish result.
int report_log_info(mqtt_ovra2_var_t *var);
// "GridGroup": the serial numbers of this cabinet and its fresh peers, with
// the client's current sequence number (not advanced); nothing without a
// readable "GRID_METER.Online" or while the grid meter's readings come from
// another cabinet.
void check_ems_num_change(mqtt_ovra2_var_t *var);
// One "Schedule" reply: type 5 the time-of-use plans, else the daily plans;
// up to seven days from the first dated today or later.
void mqtt_ovra2_PolicDataGet(mqtt_ovra2_var_t *var, int StratagyType);

struct ONE_LOG_INFO;
namespace vb::cloud {
// The event-log reader's callback of "Log": appends the entry as one object
// of at most 511 characters and a comma to the brelox_buff contex points
// at; 0. (In this namespace: the OPC UA log page has one of the same name.)
int sprint_log_info(ONE_LOG_INFO *log_info, void *contex);
}  // namespace vb::cloud
