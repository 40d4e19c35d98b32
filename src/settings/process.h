// The process control block: one record, reached through
// get_pcs_ctrl_var(), holding the process settings, the start parameters of
// the tag database and the main loop's mailbox. The group member list is
// not here: it is published as snapshots by lc_list.h, since it may be
// reloaded while other threads read it.
//
// The mailbox flags (config_save, cabinet_save, restart_code, reboot_code,
// rx_sig, reflush_flag) are lock-free atomics: a signal handler, tag
// callbacks, OPC UA and MQTT threads set them and only the main loop acts on
// them. The other fields are set on the main thread during start-up, before
// the threads that read them exist.
#pragma once

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include <cjson/cJSON.h>

struct vantor_bridge_s;        // the tag-database root
struct north_mqtt_client_s;    // the binary-flow MQTT server side

enum ALARM_STATUS { ALARM_STATUS_NO = 0, ALARM_STATUS_TRIG = 1 };

// Start data of the OPC UA server.
struct UA_BASE_DATA {
  uint16_t port = 0;
  bool open_history = true;
  int point_num = 0;
  int history_num = 60000;
  const char *history_db_pwd = nullptr;
  int64_t history_database_size = 0;
  bool en_encryption = true;
  bool data_persistence = false;
  // [0] the cabinet settings record, [3] the network interface name, [4] a
  // copy of the serial number; [1] and [2] unused.
  void *someExInfo[5] = {};
};

// Start data of the Modbus TCP server.
struct MODBUS_SERVER_BASE_PARAM {
  const char *config_file_pwd = nullptr;
  char *config_str_to_ems = nullptr;  // the "EMS" Modbus-server map text
};

// Start parameters of the tag-database root.
struct vantor_bridge_param_t {
  bool enable_open_ua = true;
  UA_BASE_DATA ua_base_data;
  int db_update_interval = 60;  // seconds
  // Directory of the time-series store's files (key "tsdb_dir"), an
  // absolute path under the program's root.
  char tsdb_dir[256] = "/mnt/ssd/taos";
  bool enable_modbus_server = true;
  MODBUS_SERVER_BASE_PARAM modbus_ser_data;
};

// Broker settings of the binary-flow MQTT server side (option -m).
struct north_mqtt_param {
  char addr[256];
  char user[256];
  char pass[256];
  char client_id[256];
  char topic_sn[256];
  int port;
};

struct domain_info_t {
  char domain[128];
  uint16_t port;
  int status;
};

// The north host list.
struct domain_list_t {
  domain_info_t *list;
  int count;
};

// The extension maps a slave writes for its master.
struct ext_map_t {
  cJSON *ext_adapter;
  cJSON *ext_dev;
};

typedef struct pcs_ctrl_var_s {
  int second_period_timer;
  int chargeType;
  ALARM_STATUS alarm_status_list[4];
  std::atomic<bool> config_chaged;
  std::atomic<bool> config_save;
  std::atomic<bool> cabinet_save;
  std::atomic<bool> restart_code;
  std::atomic<int> reboot_code;  // 23205 (0x5AA5) asks for a reboot
  std::atomic<int> rx_sig;       // 1 once the interrupt signal arrived
  int system_status;
  sem_t datachange_sem;
  sem_t rack_temp_sem;
  vantor_bridge_s *device_layer_ptr;
  bool enable_ems;
  bool enable_group_ctrl;
  vantor_bridge_param_t param;
  int snapshoot_interval;
  int tou_max_num;
  int ch_broadcast_timeout;
  int sample_rate;
  int history_data_rolling;
  int cabinet_cnt;
  int pv_pcs_num;
  char sn_str[64];
  char proc_name[32];
  north_mqtt_param mqttparam;
  bool north_mqtt_enable;
  north_mqtt_client_s *north_mqtt_var;
  char net_node[32];
  std::atomic<time_t> power_down_time;  // when the supply was lost (0: supplied)
  int db_update_interval;
  domain_list_t domain_list;
  std::atomic<int> reflush_flag;
  ext_map_t ext_map;
} pcs_ctrl_var_t;

inline constexpr int REBOOT_REQUEST_CODE = 23205;
inline constexpr int TOU_MAX_NUM_LOW = 10;
inline constexpr int TOU_MAX_NUM_HIGH = 96;

// The one block; never NULL.
pcs_ctrl_var_t *get_pcs_ctrl_var(void);
// Segments in use of the period and time-of-use plans, 10..96.
int get_tou_max_num(void);

// The defaults the process starts from before the settings file and the
// options: EMS logic off, the start parameters as built in, sample rate 10,
// both log thresholds 4, 96 plan segments.
void pcs_ctrl_var_set_defaults(pcs_ctrl_var_t *var);

// Reads "/app/config/proto_sys.json" into the block: -1 unreadable, -2 not
// JSON, else 0. Missing keys (or all, on failure) take their defaults.
// It also sets the file-transfer settings (vb::transfer_settings()) from
// "transfer_tls_verify", "transfer_connect_timeout",
// "transfer_low_speed_limit", "transfer_low_speed_time" and
// "transfer_total_timeout", and the self-diagnosis resolver addresses
// (diagnosis_resolvers()) from "diagnosis_resolvers".
int load_sys_cfg(void);

// The three resolver addresses the self-diagnosis pings last, from
// proto_sys.json's "diagnosis_resolvers" (load_sys_cfg), else the defaults
// "8.8.8.8", "1.1.1.1", "114.114.114.114". Any thread.
std::array<std::string, 3> diagnosis_resolvers(void);

// How long an IEC 104 command waits for the outstation's activation
// confirmation, ms: proto_sys.json's "iec104_confirm_timeout" in seconds
// (load_sys_cfg; taken from 1 to 3600), else 15 s. Any thread.
int iec104_confirm_timeout_ms(void);

// The largest text a received cloud MQTT payload may expand to, bytes:
// proto_sys.json's "mqtt_payload_limit" (load_sys_cfg; 64 KiB to 256 MiB),
// else 16 MiB. Any thread.
int mqtt_payload_limit_bytes(void);

// The gateway serial number the BMS binary flow uses when "sn = " of
// fac.ini gives none: proto_sys.json's "bmser_default_gw_sn" (load_sys_cfg;
// 1 to 63 letters and digits), else "VB0000000001". Any thread.
std::string bmser_default_gw_sn_setting(void);

// How device update scripts are run: the interpreters (a program name
// looked up in PATH, or an absolute path) of ".lua" scripts, of the ".lua"
// syntax check ("luac -p"), of ".py" and of ".js" scripts, and how long the
// program waits for a script to open its answer FIFO, seconds.
struct OtaScriptSettings {
  std::string lua = "lua";
  std::string luac = "luac";
  std::string python = "python3";
  std::string node = "node";
  int response_open_timeout_s = 10;
};
// From proto_sys.json's "ota_lua", "ota_luac", "ota_python", "ota_node"
// (1 to 255 printable characters without blanks) and
// "ota_response_open_timeout" (1 to 3600) (load_sys_cfg), else the
// defaults above. Any thread.
OtaScriptSettings ota_script_settings(void);
void set_ota_script_settings(const OtaScriptSettings &s);

// 30 on the board "TARQVEX_RV340", else 15.
int get_snapshoot_interval_by_board_name(void);
