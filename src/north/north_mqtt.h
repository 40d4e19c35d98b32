// The station MQTT interface: up to eight channels to station brokers, the
// map of the devices they report, the payloads they exchange and the
// requests they answer. The day plans they keep are north_plans.h.
//
// Files: the map "/app/config/north/mqtt_north_map.json" (written by a north
// generation run, loaded once at start) and the channels'
// "/app/config/north/mqtt_north_cfg.json" (plain JSON; it holds the broker
// passwords and is never logged).
//
// Threads: "n_mqtt_loop" runs the 1 s status tick (logins, heartbeats, the
// reconfiguration), the 10 s report tick (PeriodReport, AlarmReport,
// CabInfo), both on the injected clock, the first after 1 s and 5 s; it
// alone changes the slot table, `mi`, `cabno_report`, the devices'
// `last_ts` and the tags' `report_flag`. The session library's threads run
// the state callback and the requests; they write `comm_status`,
// `heart_beat_lost_cnt` (atomics) and, through the Get AllAlarm answer,
// `cur_alarm` (atomic).
//
// Where the Parts leave room, this interface chose:
// - A map beyond the limits (32 classes, 64 devices of a class, 3072
//   realdata or alarm tags of a device, longer texts) is refused whole with
//   a log line naming what is over.
// - A ninth and later station entry is refused with a log line.
// - A reconfiguration whose count is neither one more nor unchanged matches
//   slots to entries by "index": a slot whose entry is gone is disconnected,
//   each new entry takes a free slot.
// - An entry with "tls" 1 connects with TLS and verifies the broker with
//   "/app/cert/mqtt_server_cacert.pem", and with the client certificate and
//   key ("/app/cert/mqtt_client_cert.pem", "/app/cert/mqtt_client_key.pem")
//   when both are present.
// - Unanswered heartbeats end nothing (`heart_beat_lost_cnt` counts them).
// - The loop's fatal set-up failures end the process with vb::request_exit(1).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_field.h"

struct mqtt_session_t;
struct mqtt_message_t;

// The session state of a station MQTT channel.
enum COMM_STATUS_E {
  COMM_STATUS_IDLE = 0,        // not started, or disconnected
  COMM_STATUS_CONNECTING = 1,  // the session is connecting
  COMM_STATUS_CONNECTED = 2,   // connected, not logged in
  COMM_STATUS_LOGIN = 3,       // logged in: reports, requests and commands flow
};

enum link_type_e { LINK_TYPE_MQTT = 0, LINK_TYPE_KAFKA = 1 };
enum login_result_code { LOGIN_REFUSE = 0, LOGIN_PASS = 1 };

inline constexpr int MQT_NORTH_CHANNEL_MAX = 8;
inline constexpr int MQT_NORTH_CLASS_MAX = 32;
inline constexpr int MQT_NORTH_DEV_MAX = 64;     // devices of a class
inline constexpr int MQT_NORTH_TAG_MAX = 3072;   // realdata, and alarm, tags of a device
inline constexpr const char *MQT_NORTH_PROTOCOL = "V2.6";
inline constexpr const char *MQT_NORTH_MAP_FILE = "/app/config/north/mqtt_north_map.json";
inline constexpr const char *MQT_NORTH_CFG_FILE = "/app/config/north/mqtt_north_cfg.json";

// ---- the loaded map ----

// One point of a map device.
struct mqt_north_tag_t {
  char name[64] = {};      // the tag's own name (without the device number)
  int data_type = 1;       // 0 integer, 1 float
  int property = 0;        // 0 realdata, 2 alarm
  vb::atomic_field<int> cur_alarm{0};  // last value read of an alarm tag
  int report_flag = 0;     // 1 while the raised state has been reported
};

struct mqt_north_dev_t {
  char no[32] = {};
  char disp_name[32] = {};
  std::vector<mqt_north_tag_t> realdata_tags;  // at most MQT_NORTH_TAG_MAX
  std::vector<mqt_north_tag_t> alarm_tags;     // at most MQT_NORTH_TAG_MAX
  int last_ts = 0;  // seconds since the epoch of the device's last PeriodReport
  int realdata_num() const { return static_cast<int>(realdata_tags.size()); }
  int alarm_num() const { return static_cast<int>(alarm_tags.size()); }
};

struct mqt_north_class_t {
  std::string class_type;  // empty: the map gave none (matches no device)
  bool has_class_type = false;
  char name[64] = {};
  int interval = 300;  // seconds between two PeriodReports of a device
  std::vector<std::unique_ptr<mqt_north_dev_t>> mqt_north_dev;  // at most MQT_NORTH_DEV_MAX
  int num() const { return static_cast<int>(mqt_north_dev.size()); }
};

// ---- channels ----

struct north_mqtt_hb_login_msg_t {
  int last_ts = 0;  // seconds since the epoch of the last one sent
  int mi = 0;       // number of the next one
};

struct mqt_north_var_s;

// One broker channel. The channel is its session's user data.
struct mqt_north_channel_s {
  mqtt_session_t *session = nullptr;  // nullptr when it could not be made
  mqt_north_var_s *var = nullptr;     // set when the channel is prepared
  north_mqtt_hb_login_msg_t heart_beat, login;
  std::atomic<unsigned> heart_beat_lost_cnt{0};
  int type = LINK_TYPE_MQTT;
  char addr[64] = {};  // broker host name or address
  uint16_t port = 0;
  char user[128] = {};
  char pass[128] = {};
  int lz4 = 0;
  std::atomic<int> enable{0};  // 1: on
  int index = 0;               // control index, compared with north_control
  int tls = 0;                 // 1: TLS, the broker verified
  bool connect_flag = false;   // the session was started and not stopped since
  char name[128] = {};
  std::atomic<int> comm_status{COMM_STATUS_IDLE};  // COMM_STATUS_E
  char client_id[128] = {};
  bool prepared = false;  // back reference, callbacks and subscriptions set
};
typedef mqt_north_channel_s mqt_north_channel_t;

// The state of the station MQTT interface.
struct mqt_north_var_s {
  char sn_str[64] = {};
  char protocol[32] = {};
  char cab_id[256] = {};
  char cab_station_name[128] = {};
  std::atomic<int> channel_cnt{0};  // slots in use; a slot is complete before the count covers it
  mqt_north_channel_s channel[MQT_NORTH_CHANNEL_MAX];
  int num = 0;  // classes of the map
  int heart_beat = 60;
  int login = 5;
  bool control_change = false;
  uint64_t mi = 0;  // number of PeriodReport and AlarmReport, advanced once per build
  time_t cabno_report = 0;
  std::vector<std::unique_ptr<mqt_north_class_t>> mqt_north_class;  // the loaded map
};
typedef mqt_north_var_s mqt_north_var_t;

struct login_info_t {
  int serial_num = 0;
  time_t timestamp = 0;
  int error_code = LOGIN_REFUSE;  // login_result_code
};

// ---- the map (loading) ----

// Loads the map file at path into var (appending classes): 0, or -1 (logged).
// path is the file's absolute name as the program names it (normally
// MQT_NORTH_MAP_FILE); this function puts it under the root prefix
// (vb_path), so callers pass it unprefixed. A map beyond the limits leaves
// var as it was.
int load_north_dev_info(mqt_north_var_t *var, const char *path);

// ---- payloads (each a new text the caller frees with free(), or nullptr) ----
// The builders of a channel take the state from channel->var, or from
// vb::north::mqt_north_state() when the channel has none.

char *_login_print(mqt_north_var_t *var, const login_info_t *info, const char *sn);
char *_heartbeat_print(mqt_north_var_t *var, int mi, const char *sn);
// Adds the number of device objects to *count.
char *_report_AllDev_data_print(mqt_north_var_t *var, int *count, uint64_t mi);
// Adds the number of alarm entries to *count.
char *_report_alarm_print(mqt_north_var_t *var, int *count, const char *funcId, uint64_t mi);
char *_report_allalarm_print(mqt_north_channel_t *channel, int *count, const char *funcId, int mi);
char *_report_SingleDev_data_print(mqt_north_channel_t *channel, const char *deviceType, const char *no,
                                   const char *funcId, int mi);
char *_lc_cabno_print(mqt_north_var_t *var, int mi);
// A Login reply into info (members present only): -1 for nullptr or a text
// that is not JSON, else 0.
int login_prase(login_info_t *info, const char *text);

// ---- channels ----

// Clears the state, loads map and settings, starts the channels and the
// thread "n_mqtt_loop" (declared in north.h): 0, or -1.
// int common_north_mqtt_Init(void);
int north_mqtt_init(mqt_north_var_t *var);
// The settings file (path unprefixed, as for the map): 0, or -1 when it
// cannot be read; settings that do not parse leave no channel and give 0.
int load_north_mqtt_cfg(mqt_north_var_t *var, const char *path);
int load_uplink_cfg(mqt_north_var_t *var, const char *text);
// The text member key of object into target (size bytes): 0 or -1 (logged).
int set_channel_obj_from_json(const void *object, const char *key, char *target, std::size_t size);
int north_mqtt_channel_create(mqt_north_var_t *var);
void north_mqtt_subscribe(mqt_north_channel_t *channel);
void north_mqtt_loop_init(mqt_north_var_t *var);
int status_poll(mqt_north_var_t *var);
void change_mqtt_session(mqt_north_var_t *var);
int cloud_north_mqtt_state_change(void *channel, int state);
// Sends len bytes of text data on topic, compressed (on topic + "/lz4") when
// the channel's lz4 is set: the session's publish result, -1 when the
// compression gives nothing.
int north_mqtt_publish_lz4(mqt_north_channel_t *channel, const char *topic, const char *data, int len);
void send_login_msg(mqt_north_var_t *var, mqt_north_channel_t *channel);
void send_heartbeat_msg(mqt_north_var_t *var, mqt_north_channel_t *channel);
void report_data_poll(mqt_north_var_t *var);
void report_alarm(mqt_north_var_t *var);
void lc_cabno_report(mqt_north_var_t *var);

// ---- requests ----

// The session library's message callback (user data: the channel): -1 when
// a compressed payload cannot be decompressed or a text is not JSON, else 0.
int recv_north_cloud_mqtt_msg(void *channel, mqtt_message_t *message);
void msg_login_result(mqt_north_channel_t *channel, const char *text);
void msg_confirm_connect(mqt_north_channel_t *channel);
int north_set_ems(mqt_north_channel_t *channel, const char *name, double value);
void get_single_device_data(mqt_north_channel_t *channel, const char *deviceType, const char *no, const char *funcId,
                            int mi);
void report_all_alarm(mqt_north_channel_t *channel, const char *funcId, int mi);
void north_write_response(mqt_north_channel_t *channel, int mi, int result, const char *funcId, const char *errormsg);

namespace vb::north {

// The interface's state (the one static instance).
mqt_north_var_t &mqt_north_state();
// The state a channel belongs to: its back reference, or the one instance
// for a channel not prepared yet; nullptr for nullptr.
mqt_north_var_t *channel_var(const mqt_north_channel_t *channel);
// Ends the loop and plan threads and every session (the orderly stop; also
// for tests). The state stays as it was.
void north_mqtt_stop();
// For tests: stops as above, frees the sessions and clears the state as at
// the start of the process.
void north_mqtt_reset_for_test();

}  // namespace vb::north
