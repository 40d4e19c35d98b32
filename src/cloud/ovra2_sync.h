// The template and alarm-file uploads of a cloud-link client.
//
// After every acknowledged login a client compares the device templates,
// the EMS template and (station-controller client only) the alarm
// definition files with the MD5 sums it remembers having sent to its broker
// and queues the new or changed ones; the cycle then sends one file per
// second. The platform ("Template", "Alarmfile" get requests) and the web UI
// (through the OPC UA system object) can ask for one file at any time.
//
// Files: the sync record "/app/temp/sync_record_<station id>.json"
// (formatted JSON: per file name {"zh_CN": md5, "en_US": md5}, or the MD5
// text itself for "ems_template_master_config.json"); device templates
// "/app/global/template/<lang>/<name>"; the EMS template
// "/app/template/ems_template_master_config.json"; alarm files
// "/app/global/alarminfo/<lang>/alarm_def.json".
//
// Threads: the rebuild and the drain run on the client's cycle thread and
// alone touch the queue; the on-request uploads run on the session
// library's thread or the OPC UA server thread and touch neither the queue
// nor the record.
#pragma once

#include <string>

#include "cloud/ovra2_client.h"
#include "common/json.h"

struct cJSON;

inline constexpr const char *SYNC_RECORD_PREFIX = "/app/temp/sync_record_";
inline constexpr const char *SYNC_TEMP_DIR = "/app/temp/";
inline constexpr const char *SYNC_TEMPLATE_DIR = "/app/global/template";
inline constexpr const char *SYNC_EMS_TEMPLATE_FILE = "/app/template/ems_template_master_config.json";
inline constexpr const char *SYNC_EMS_TEMPLATE_NAME = "ems_template_master_config.json";
inline constexpr const char *SYNC_ALARM_FILE_ZH = "/app/global/alarminfo/zh_CN/alarm_def.json";
inline constexpr const char *SYNC_ALARM_FILE_EN = "/app/global/alarminfo/en_US/alarm_def.json";
inline constexpr const char *SYNC_DEVICE_CONFIG_FILE = "/app/config/device_config.json";
inline constexpr const char *SYNC_LC_DEVICE_CONFIG_FILE = "/app/config/lc/_all_lc_device_cfg.json";
inline constexpr int SYNC_UPLOAD_QUEUE_FIRST_CAPACITY = 64;
inline constexpr int SYNC_MEMBER_NO_MAX = 191;

// ---- the queue, run by the cycle ----

// Rebuilds the upload queue from the files and the sync record (after an
// acknowledged login). 0, -1 when "/app/temp/" cannot be had.
int check_and_upload_templates_and_alarm(mqtt_ovra2_var_t *var);
// Sends at most one queued file, at most one attempt per second on the
// clock in force. A file that has vanished or no longer parses is skipped
// (logged); a failed publish is tried again the next second. Always 0.
int drain_sync_upload_queue(mqtt_ovra2_var_t *var);

// ---- uploads on request ----

// The template of one device in languages ("zh_CN" or "en_US") as message
// kind topic_post. dev_no is a device number of "/app/config/device_config.json",
// or "<member>.<device>" for a device of a group member, whose configuration
// is "/app/config/lc_devs/<member>/device_config.json" (member 1 to 191
// characters, no "/", not "." or ".."). 0 published, -1 otherwise.
int upload_template_by_dev_no(mqtt_ovra2_var_t *var, const char *dev_no, const char *languages, const char *topic_post);
// The alarm file of lang ("zh_CN" or "en_US") as message kind topic_post.
// 0 published, -1 otherwise (a missing file is logged).
int upload_alarminfo_by_language(mqtt_ovra2_var_t *var, const char *lang, const char *topic_post);
// The get requests "Template" (info: non-empty strings "dev_no", "lang")
// and "Alarmfile" (info: "lang"), answered as "GetResp": 0 sent, -1
// otherwise (a request with a member missing is not answered).
int upload_template_request(mqtt_ovra2_var_t *var, const cJSON *info);
int upload_alarm_requset(mqtt_ovra2_var_t *var, const cJSON *info);

// Before new settings of client mqtt_id ("mqtt_ovra2" or "mqtt_stactrl")
// are written: when config has a non-empty string "host" and a non-zero
// integer "port", and the current settings file parses and its "host" or
// "port" is missing or differs, the client's sync record file is deleted.
// 0 when it was deleted, -1 otherwise.
int check_and_clear_upload_record(const char *mqtt_id, const cJSON *config);

// Reads the JSON file, prints it again without formatting and publishes
//   {"funcId":..., "lcSN":..., "seq": <current counter>, "time": ..., "lang": ...,
//    "file": filename, "template"|"alarm": <content>}
// on "ovra2/<topic_post>/<sn>/<Funcid>" ("alarm" for "Alarmfile"). The
// publish result (0 sent), -1 when the file is missing, unreadable or not
// JSON.
int mqtt_upload_temp_or_alarm(mqtt_ovra2_var_t *var, const char *topic_post, const char *Funcid, const char *lang,
                              const char *filename, const char *file_path);

// ---- supporting operations ----

// 0 when dir exists or was created (mode 0755), else -1 (logged).
int check_temp_dir(const char *dir);
// The client's sync record file path.
std::string sync_record_path(const mqtt_ovra2_var_t *var);
// The record, or an empty object when the file is missing or not JSON.
vb::JsonPtr get_sync_record_json(mqtt_ovra2_var_t *var);
// Writes the record formatted (whole file replaced); 0 or -1 (logged).
int save_sync_record_json(mqtt_ovra2_var_t *var, const cJSON *record);
// Drops the items and the record, zeroes cursor and last attempt.
void clear_sync_upload_queue(mqtt_ovra2_var_t *var);
// Queues an item unless one of the same type, file name and language is
// queued; the array starts at 64 and doubles when full. 0 (also for a
// duplicate), -1 when the array cannot grow or a text does not fit (logged).
int sync_upload_queue_push(sync_upload_queue_t *q, sync_upload_type_e type, const char *filename, const char *lang,
                           const char *file_path, const char *md5);
// Queues the translated files of one device template that the record does
// not hold with their MD5.
void enqueue_device_template(mqtt_ovra2_var_t *var, const char *filename, const cJSON *record);
// 0, -1 when the EMS template is missing.
int enqueue_ems_template_if_needed(mqtt_ovra2_var_t *var, const cJSON *record);
void enqueue_alarms_if_needed(mqtt_ovra2_var_t *var, const cJSON *record);
// Notes the item's MD5 in the record after it was sent.
void update_sync_record_after_upload(cJSON *record, const sync_upload_item_t *item);
// "/app/config/device_config.json", with the members' device classes of
// "/app/config/lc/_all_lc_device_cfg.json" appended when the cabinet's
// ctrl_mode is not 0; empty (logged) when the file does not parse.
vb::JsonPtr get_device_config();
