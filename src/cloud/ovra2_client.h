// The cloud-link clients: "mqtt_ovra2" talks to the cloud platform,
// "mqtt_stactrl" to a site's station controller with the same protocol.
// Each has its own broker, settings, session, state, cycle thread and
// queues. This header holds the client record, its settings, the registry
// (at most four clients, never removed) and the services shared by the
// parts of the link: the alarm report queue, the forbidden alarm codes,
// Base64 decoding and one SQL statement on the offline store.
//
// Files: settings "/app/config/ovra2_mqtt.json" and
// "/app/config/stactrl_mqtt.json" (comments allowed; keys matched exactly),
// the tracking switch "/app/temp/operation", TLS files under "/app/cert".
// The default broker host and password, used where a settings file names
// none, are installation settings (settings/install_secrets.h); passwords
// never reach a log.
//
// Sharing: the registry is appended to by the start-up only; a client is
// complete and its pointer stored before the count covers it, so readers
// (the alarm engine, the OPC UA methods, the clients) take no lock.
// `ovra2_status`, `offlinecount`, `seq` and the process-wide first-heartbeat
// flag are atomics: the cycle thread and the session library's delivery
// thread both write them.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/cloud.h"
#include "common/json.h"
#include "meter/tariff_seams.h"  // OVRA2_STATUS
#include "platform/worker.h"
#include "records/alarm.h"

struct mqtt_session_t;
struct device_s;
typedef struct device_s device_t;
struct tag_s;
typedef struct tag_s tag_t;
struct mqtt_dp_var_s;  // the management sub-session of a client
typedef struct mqtt_dp_var_s mqtt_dp_var_t;

inline constexpr int MQTT_OVRA2_CLIENT_MAX = 4;
inline constexpr int MQTT_OVRA2_ALARM_QUEUE_MAX = 1000;
inline constexpr const char *MQTT_OVRA2_CFG_FILE = "/app/config/ovra2_mqtt.json";
inline constexpr const char *MQTT_STACTRL_CFG_FILE = "/app/config/stactrl_mqtt.json";
inline constexpr const char *MQTT_OPERATION_FILE = "/app/temp/operation";
inline constexpr const char *MQTT_CA_FILE = "/app/cert/mqtt_server_cacert.pem";
inline constexpr const char *MQTT_CERT_FILE = "/app/cert/mqtt_client_cert.pem";
inline constexpr const char *MQTT_KEY_FILE = "/app/cert/mqtt_client_key.pem";
inline constexpr const char *MQTT_DEFAULT_USER = "localuser";

// The "result" of replies.
enum RESPONSE_RESULT { OVRA2_SUCCESS = 0, OVRA2_ERROR = 1 };

// The settings of one client.
typedef struct mqtt_ovra2_param_s {
  std::optional<std::string> addr;        // broker host; none: the installation's default broker
  std::optional<std::string> user;        // none: "localuser"
  std::optional<std::string> pass;        // none: the installation's default password
  std::optional<std::string> config_url;  // where configuration archives are uploaded
  int port = 0;            // 0: 1883
  int reportInterval = 0;        // s, full report aligned to the local day; 0 off
  int changeReportInterval = 0;  // s; 0 off
  int saveDisconnectData = 0;    // keep reports while offline, the heartbeat-miss rule
  int tls = 0;                   // 1 CA only, 2 CA and client certificate; else plain
  int disable_lz4 = 0;
  int operation = 0;             // configuration tracking ("/app/temp/operation")
  int change_deadband = 0;       // s, the tag-status change check
} mqtt_ovra2_param;

// The offline store of a client ("/app/database/ovra2_history_<id>.db").
struct offline_db_s {
  std::string database;  // the file's path
  sqlite3 *db = nullptr;
  std::condition_variable_any history_cond;  // "ContinueData" acknowledgement
  std::mutex history_mutex;
  ~offline_db_s();
};

// The alarm report queue that the alarm engine fills and the cycle empties.
struct alarm_report_list_s {
  std::list<std::unique_ptr<alarm_report_t>> alarm_report_queue;
  std::mutex alarm_report_queue_mutex;
  int alarm_report_queue_size = 0;
  int alarm_report_queue_max_size = MQTT_OVRA2_ALARM_QUEUE_MAX;
};

// One device of the dashboard stream.
struct pub_dev_list_t {
  int pub_tag_num = 0;
  device_t *device = nullptr;
  std::vector<tag_t *> tag_pub_list;
};

// The dashboard stream; end and period are set by "DashboardCtrl".
struct pub_dev_t {
  std::atomic<int64_t> end{0};     // epoch s
  std::atomic<int64_t> period{0};  // s
  std::vector<pub_dev_list_t> pub_dev_list;
  int pub_dev_list_num = 0;
};

// A watched tag-status selection of the change-tag configuration.
struct tag_config_t {
  char dev_name[32] = {};   // a text the device number must contain
  char type_name[32] = {};  // the device class, matched exactly
  char tag_name[64] = {};
  int func = 0;             // 1: read through the adapter function "get_connect"
};

// A watched status of one device.
struct device_status_t {
  char dev_no[32] = {};
  char tag_name[64] = {};
  int last_status = 0;
  int func = 0;
};

enum sync_upload_type_e {
  SYNC_UPLOAD_TYPE_TEMPLATE = 0,      // a device template, one item per language
  SYNC_UPLOAD_TYPE_EMS_TEMPLATE = 1,  // the EMS template, in the system language
  SYNC_UPLOAD_TYPE_ALARM = 2,         // an alarm-definition file (station controller only)
};

struct sync_upload_item_t {
  sync_upload_type_e type = SYNC_UPLOAD_TYPE_TEMPLATE;
  char filename[128] = {};
  char lang[16] = {};
  char file_path[256] = {};
  char md5[33] = {};
};

// Queued template and alarm-file uploads.
struct sync_upload_queue_t {
  std::vector<sync_upload_item_t> items;  // the first `count` are queued
  int count = 0;                          // items queued
  int capacity = 0;                       // items room was made for: 64 at first, doubled when full
  int cursor = 0;                         // next item to send
  int64_t last_send_ts = 0;               // epoch s of the last attempt
  vb::JsonPtr record;                     // the sync record, kept while the queue drains
};

// One client.
struct mqtt_ovra2_client_s {
  const char *station_id = nullptr;  // not owned: lives for the process
  mqtt_ovra2_param base_param;
  mqtt_session_t *session = nullptr;
  char topic_sn[64] = {};
  vb::NamedWorker mqtt_cycle_tid;
  // Asked when the client stops: ends the waits for an acknowledgement.
  std::stop_source halt;
  std::atomic<uint32_t> seq{1};  // the next own sequence number
  std::atomic<int> ovra2_status{OVRA2_LOGINING};
  // Devices with a pending change report: device number -> flag.
  std::unordered_map<std::string, uint8_t> dev_hash;
  int log_fd = -1;
  std::atomic<int> offlinecount{0};
  int cond_wait_sec = 10;
  int backoff_count = 6;
  std::condition_variable_any cond;  // "SubTelemetry" acknowledgement
  std::mutex mutex;
  std::atomic<int> snapshoot_thread_state{0};
  std::unique_ptr<offline_db_s> offline_db;
  std::unique_ptr<alarm_report_list_s> alarm_report_list;
  std::unique_ptr<pub_dev_t> pub_dev;
  mqtt_dp_var_t *dp = nullptr;  // owned; nullptr when it could not be made
  int64_t last_check_time = 0;
  std::vector<device_status_t> device_status_list;
  int device_status_count = 0;
  std::vector<tag_config_t> tag_config_list;
  int tag_config_count = 0;
  sync_upload_queue_t sync_upload_queue;
  bool write_allowed = false;  // the write switch, read at creation

  ~mqtt_ovra2_client_s();
};

// ---- registry and life ----

mqtt_ovra2_var_t *get_mqtt_ovra2_var_by_id(const char *id);
// Fills base_param from the station's settings file: 0, -1 (unknown station
// id or file unreadable), -2 (not JSON).
int load_mqtt_ovra2_info(mqtt_ovra2_var_t *var, const char *station_id);
// Releases a client that failed during its creation.
void destory_mqtt_ovra2_var_t(mqtt_ovra2_var_t *var);

// ---- alarm report queue ----

// A copy of the occurrence to every client's queue; always 0.
int mqtt_add_alarm_report_s(const alarm_real_t *alarm);
// 0 queued, -1 full (the node is dropped).
int push_alarm_report_to_queue(mqtt_ovra2_var_t *var, std::unique_ptr<alarm_report_t> node);
// The oldest node, or nullptr.
std::unique_ptr<alarm_report_t> pop_alarm_from_report_queue(mqtt_ovra2_var_t *var);
int get_alarm_report_queue_size(mqtt_ovra2_var_t *var);

// ---- small services ----

// A JSON array of integers becomes the whole list of forbidden alarm codes
// (non-numbers skipped; an empty array clears it).
void save_forbidden_alarm_codes(const cJSON *alarmCodes);
// Standard Base64 into out (sized at least 3/4 of the text's length plus
// one), NUL-terminated: the decoded length, or -1 for a character outside
// the alphabet or a length that is not a multiple of 4.
int base64_decode(const char *text, unsigned char *out);
// One statement, rows discarded: 0 or -1 (logged).
int sqlite3_exec_command(sqlite3 *db, const char *sql);

namespace vb::cloud {

// The registered clients, in registration order.
int client_count();
mqtt_ovra2_var_t *client_at(int i);

// The process-wide first-heartbeat flag (set by the first HeartBeat
// acknowledgement that any client receives).
std::atomic<bool> &first_heartbeat_reported();

// The broker host a client uses: its "host", else the installation's
// default broker ("" when neither is set).
std::string client_broker_host(const mqtt_ovra2_var_t *var);
// The cloud client's broker host, for the self-diagnosis ping.
std::string cloud_server_host();

// Installs the link's entries in the hook tables of the libraries below it
// (tariff, records, diagnosis, OPC UA cloud methods).
void install_cloud_seams();

// The orderly stop: every cycle thread ends and every session disconnects
// (the clients stay registered; callbacks no longer run).
void cloud_stop();

// Tests: every cycle thread ends, every session stops, every client is
// freed, the registry and the first-heartbeat flag are cleared.
void cloud_reset_for_test();

}  // namespace vb::cloud
