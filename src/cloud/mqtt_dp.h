// The management ("dp") client: a second, smaller client of the cloud
// protocol for the platform's device-management side. Two forms share the
// record and the message handler:
//   - the stand-alone client (`mqtt_dp_start`, cabinet key "en_mqtt_dp"):
//     settings "/app/config/dp_mqtt.json", thread "mqtt_task_dp", its own
//     login, heartbeat and commissioning report;
//   - the management sub-session of each cloud-link client
//     (`mqtt_ovra2_dp_init`), made from that client's settings, whose
//     controller-information, configuration and hardware tasks the client's
//     cycle runs.
// Both report the hardware state, the identity and firmware of this
// controller and its peers, and carry out "Config" and "Upgrade" (the
// configuration archives of "/app/temp/config", the firmware hand-over of
// "/app/temp/upgrade/upgrade_info").
//
// Sharing: `status` and `cur_seq` are atomics (the cycle and the session
// library's delivery thread both use them); the task stamps belong to the
// thread that runs the tasks. Passwords never reach a log.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ovra2_client.h"
#include "platform/worker.h"

struct cJSON;
struct mqtt_session_t;
struct mqtt_message_t;

inline constexpr const char *MQTT_DP_CFG_FILE = "/app/config/dp_mqtt.json";
inline constexpr const char *MQTT_DP_STATION_ID = "mqtt_dp";
inline constexpr const char *MQTT_DP_CONFIG_DIR = "/app/temp/config";
inline constexpr const char *MQTT_DP_CONFIG_SET_DIR = "/app/temp/config/set";
inline constexpr const char *MQTT_DP_CONFIG_INFO_FILE = "/app/temp/config/set/info";
inline constexpr const char *MQTT_DP_MD5_RECORD_PREFIX = "/app/temp/config/ems_md5_";
inline constexpr const char *MQTT_DP_UPGRADE_DIR = "/app/temp/upgrade";
inline constexpr const char *MQTT_DP_UPGRADE_INFO_FILE = "/app/temp/upgrade/upgrade_info";
inline constexpr int MQTT_DP_BACKOFF_MAX = 6;  // last index of the back-off table

typedef enum {
  MQTT_DP_CONNECTING = 0,
  MQTT_DP_LOGINING = 1,
  MQTT_DP_DEVREPORTING = 2,
  MQTT_DP_HEARTBEAT = 3,
} MQTT_DP_STATUS;

struct mqtt_dp_param_t {
  char host[32] = {};
  char user[32] = {};
  char pass[32] = {};
  int port = 0;
  char up_url[128] = {};  // configuration uploads
  int enable_tls = 0;     // 0 plain, 1 or 2 as the cloud-link client's "enable_tls"
  bool disenable_lz4 = false;
  bool operation = false;  // configuration tracking on (set at creation and by "Config" get)
};

// One controller: this one or a peer.
struct lc_info_t {
  char name[32] = {};
  char no[32] = {};
  char ua_url[256] = {};
  char sn[32] = {};
  char model[32] = {};
  char product[64] = {};
  char version[64] = {};
  bool is_lc = false;
};

struct disk_info_t {
  char name[32] = {};
  int used = 0;   // MiB
  int total = 0;  // MiB
};

struct hardware_info_t {
  int cpu_usage = 0;
  int mem_used = 0;   // MiB
  int mem_total = 0;  // MiB
  disk_info_t disk_info[2];
  int disk_info_num = 0;
  int signal = 99;
};

struct mqtt_dp_timer_t {
  int64_t last_time = 0;  // epoch s
  int interval = 0;       // s
};

struct mqtt_dp_login_t {
  int64_t last_time = 0;  // epoch s
  int backoff_count = 0;  // index into the back-off table, at most MQTT_DP_BACKOFF_MAX
};

struct mqtt_dp_config_t {
  int64_t last_time = 0;
  int interval = 7200;
  std::atomic<bool> operation{false};  // read by the cycle, turned on by a "Config" get
};

struct mqtt_dp_lc_list_t {
  lc_info_t ems_info;
  std::vector<lc_info_t> lc_list;
  int lc_num = 0;
  int64_t last_time = 0;
  int interval = 5;
};

struct mqtt_dp_var_s {
  const char *station_id = nullptr;  // not owned: "mqtt_dp", or the owning client's
  mqtt_dp_param_t base_param;
  mqtt_session_t *session = nullptr;
  char topic_sn[128] = {};
  vb::NamedWorker mqtt_cycle_tid;  // the stand-alone client's thread
  std::atomic<uint64_t> cur_seq{1};
  int log_fd = -1;
  std::atomic<int> status{MQTT_DP_CONNECTING};
  mqtt_dp_login_t login;
  mqtt_dp_timer_t heartbeat;
  mqtt_dp_config_t config;
  mqtt_dp_timer_t hardware;
  mqtt_dp_lc_list_t lc_info;

  ~mqtt_dp_var_s();
};

// ---- creation and life ----

// Creates and starts the stand-alone client; failures are logged and the
// client released.
void mqtt_dp_start(void);
// Fills a stand-alone record from "/app/config/dp_mqtt.json" and creates
// its session: 0 or -1.
int mqtt_dp_client_init(mqtt_dp_var_t *var);
// Loads "/app/config/dp_mqtt.json" into base_param: 0, -1 (unreadable, not
// JSON, a required key missing; logged).
int load_mqtt_dp_info(mqtt_dp_var_t *var);
// The management sub-session of cloud-link client var: 0 made (var->dp
// set), -1 not (var->dp stays nullptr).
int mqtt_ovra2_dp_init(mqtt_ovra2_var_t *var);
// Starts a sub-session's session (the cloud-link client's start calls it).
void mqtt_dp_session_start(mqtt_dp_var_t *dp);
// Stops and frees a record (nullptr allowed).
void destory_mqtt_dp_var(mqtt_dp_var_t *dp);
// This controller and, with "en_lc_ctrl", the group's peer controllers.
void init_mqtt_dp_lc_list(mqtt_dp_var_t *var);

// ---- messages ----

// The message callback of both forms.
int mqtt_dp_handle_recv_msg(void *user_data, mqtt_message_t *msg);
// One decoded message: the handler's result, or -1.
int mqtt_process_recv_msg(mqtt_dp_var_t *var, const char *type, const char *funcId, const char *text);
// The state callback of the stand-alone client; 0.
int mqtt_state_change(void *user_data, int state);
// As mqtt_publish_message of the cloud link, for a management record:
// compressed unless disenable_lz4; no business-log lines.
int mqtt_dp_publish_message(mqtt_dp_var_t *var, const char *topic, const char *text, int len);
// The envelope with cur_seq as own counter (seq 0 takes the next one).
std::string package_based_field(mqtt_dp_var_t *var, const char *funcId, int seq, const char *members);
// The result message of the cloud link on "ovra2/<type>/<sn>/<func_id>"
// through the management session.
int mqtt_publish_simple_result(mqtt_dp_var_t *var, const char *type, const char *func_id, int seq, int result,
                               const char *info_key, const cJSON *info);

// ---- tasks, with the current epoch second ----

void mqtt_dp_login_task(mqtt_dp_var_t *var, int64_t now);
void mqtt_dp_heartbeat_task(mqtt_dp_var_t *var, int64_t now);
void mqtt_dp_lc_info_task(mqtt_dp_var_t *var, int64_t now);
void mqtt_hardware_monitor_task(mqtt_dp_var_t *var, int64_t now);
void mqtt_report_activition_task(mqtt_dp_var_t *var);
// The "Active" answer of the platform.
int mqtt_dp_activition_result(mqtt_dp_var_t *var, const cJSON *root);

// ---- configuration and upgrade requests ----

void mqtt_dp_config_task(mqtt_dp_var_t *var, int64_t now);
void mqtt_dp_check_ems_config(mqtt_dp_var_t *var);
// "Config", type "Set" or "Get": 0 or -1.
int mqtt_process_config_message(mqtt_dp_var_t *var, const char *type, const cJSON *root);
int mqtt_dp_get_ems_config(mqtt_dp_var_t *var, const char *sn);
int upgrade_mqtt_config_operation(mqtt_dp_var_t *var);
// "Upgrade", type "Set" only: 0 or -1.
int mqtt_process_upgrade_message(mqtt_dp_var_t *var, const char *type, const cJSON *root);

// One configuration set request, owned by its thread.
struct mqtt_dp_set_config_t {
  char md5[33] = {};
  char url[256] = {};
  char file[256] = {};
  char sn[32] = {};
  int seq = 0;
  mqtt_dp_var_t *var = nullptr;
  std::thread::id tid;
};

// The download and hand-over of one configuration; each takes and
// releases (task, start on failure) a request made with new.
void *mqtt_dp_set_config_task(void *arg);
// Starts the detached thread for the request: 0, or -1 (request released).
int mqtt_dp_set_config_task_start(mqtt_dp_set_config_t *arg);
// Writes the info file "/app/temp/config/set/info" for a downloaded
// configuration: 0 or -1 (serial number unknown, file not written).
int notify_set_config(mqtt_dp_set_config_t *arg);

// One peer package of an upgrade.
struct mqtt_dp_lc_upgrade_info_t {
  char url[256] = {};
  char file[256] = {};  // local file name
  char md5[33] = {};
  std::vector<std::string> sn;
  std::vector<std::string> ip;  // parallel to sn; "" when the member is unknown
  int num = 0;
};

// One upgrade request; one runs at a time.
struct mqtt_dp_upgrade_info_t {
  std::vector<mqtt_dp_lc_upgrade_info_t> lc_info;
  int lc_num = 0;
  int do_index = 0;  // position of the peer entry being downloaded
  int ems = 0;       // 1: this controller's package follows the peers'
  char url[256] = {};
  char md5[33] = {};
  char file[256] = {};  // local file name
  mqtt_dp_var_t *var = nullptr;
  int seq = 0;
  std::thread::id tid;
};

// The upgrade thread (takes the record).
void *mqtt_db_upgrade_ems_task(void *arg);
// Appends the hand-over line of package index (0 this controller, n the
// nth peer entry) to "/app/temp/upgrade/upgrade_info": 0 or -1.
int notify_ems_upgrade_monitor(mqtt_dp_upgrade_info_t *upgrade, int index);
// "Progress" code 2 (handed over) and code 3 (failed, with the code) for
// package index.
void mqtt_db_publish_upgress_start(mqtt_dp_upgrade_info_t *upgrade, int index);
void mqtt_db_publish_upgress_failure(mqtt_dp_upgrade_info_t *upgrade, int index, int code);
// Download progress of the running upgrade's peer package and of this
// controller's package: 0 goes on, -1 aborts (no running upgrade).
int mqtt_dp_download_lc_callback(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);
int mqtt_dp_download_ems_callback(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);
void destory_upgrade_struct(mqtt_dp_upgrade_info_t *upgrade);

namespace vb::cloud {

// The CPU usage in percent over about a second (the hardware task and the
// snapshot's compression check); tests put another.
using cpu_sampler_fn = int (*)(double *cpu_used);
cpu_sampler_fn &cpu_sampler();

// The running stand-alone client, or nullptr.
mqtt_dp_var_t *dp_client();
// The orderly stop of the stand-alone client: its thread ends, its session
// disconnects (called by cloud_stop).
void dp_stop();
// Tests: the stand-alone client stops and is released; an upgrade or
// configuration thread still running is waited for.
void dp_reset_for_test();
// Tests: waits until no configuration-set or upgrade thread runs.
void dp_requests_wait_for_test();

}  // namespace vb::cloud
