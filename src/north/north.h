// Services of the northbound station interfaces that the start-up and the
// System object's north methods call.
#pragma once

#include <atomic>

#include "north/north_mqtt.h"

struct iec104_slave_s;  // the IEC 104 slave record

// Loads "/app/config/north/iec104_north_map.json" and creates the slave;
// the record, or nullptr when the map cannot be loaded.
iec104_slave_s *iec104_server_init(void);
// Starts the thread "Iec104Task"; refuses nullptr with
// "param is NULL or server init err task return!".
void iec104_server_start(iec104_slave_s *slave);
// Ends the thread and the server (the orderly stop); nullptr accepted.
void iec104_server_stop(iec104_slave_s *slave);
// Loads the station MQTT map and settings and starts the station MQTT
// channels and the thread "n_mqtt_loop"; 0, or -1.
int common_north_mqtt_Init(void);
// Starts the north-link monitor, the thread "monitor_north" (5 s cycles):
// 0 (also when it runs already), or -1 when the thread cannot be created.
int create_monitor_north_connect_status_task(void);
// Ends the thread "monitor_north" (the orderly stop); nothing when it does
// not run.
void north_monitor_stop(void);
// Loads the custom north node map into the root's northdevs (nodemap.h):
// 0, or -1.
int north_cloud_load_nodemap(const char *path);

// The station MQTT interface's state; never nullptr.
const mqt_north_var_s *get_mqt_north_var(void);

// ---- what the System object's north methods reach ----
// The reply room of create_north_cfg.
inline constexpr int NORTH_CFG_REPLY_SIZE = 4096;
// Generates the north point maps of a protocol (1 MQTT, 2 Modbus TCP, 3 IEC
// 104) and their spreadsheet export, synchronously, and writes
// {"result":"0","path":<export file>} into out (NORTH_CFG_REPLY_SIZE
// bytes); 0, or -1 for any other protocol. Through north_seams().
int create_north_cfg(int protocol, char *out);

// Keeps the plan a station's Modbus plan write left in the "EMS" period
// tags as the day plans of control index (0..9) for 366 days from today,
// in the store and its plan file; 0, or -1 for another index.
int save_modbus_plan_to_file(int index);

// Values of north_conn_status.
enum NORTH_COMM_STATUS_E {
  NORTH_COMM_STATUS_DISCONNECT = 0,
  NORTH_COMM_STATUS_CONNECTED = 1,
  NORTH_COMM_STATUS_DISLOGIN = 2,  // connected, not logged in
};
// Link state per north interface, kept by the north-link monitor: [0] the
// IEC 104 slave, [1] the Modbus TCP server (1 up, 0 down), [2 + i] the i-th
// station MQTT channel (1 logged in, 2 connected, 0 connecting). Zeros until
// the monitor sees a link.
inline constexpr int NORTH_CONN_STATUS_COUNT = 10;
extern std::atomic<int> north_conn_status[NORTH_CONN_STATUS_COUNT];
// Set to 1 to make the north plan thread apply the north schedule again.
extern std::atomic<int> north_g_reflush_all_plan;
// Set after a north MQTT channel is stored in
// "/app/config/north/mqtt_north_cfg.json": the standard north MQTT loop
// clears it and reloads its channels.
extern std::atomic<bool> northcfg_change;

namespace vb::north {

// The north services the System object's methods reach; tests install
// doubles.
struct north_seams_t {
  int (*create_north_cfg)(int protocol, char *out);
};

north_seams_t &north_seams();

// For tests: while it lives, the north-link monitor reads the station MQTT
// state given instead of get_mqt_north_var()'s (which must outlive it).
class ScopedMqtNorthVar {
 public:
  explicit ScopedMqtNorthVar(const mqt_north_var_s *state);
  ~ScopedMqtNorthVar();
  ScopedMqtNorthVar(const ScopedMqtNorthVar &) = delete;
  ScopedMqtNorthVar &operator=(const ScopedMqtNorthVar &) = delete;

 private:
  const mqt_north_var_s *saved_;
};
// For tests: ends the thread "monitor_north" and puts the monitor back as
// at the start of the process (north_conn_status zeros, no time-out seen).
void north_monitor_reset_for_test();
// The north map generator of north_model.h.
north_seams_t default_north_seams();
// One generation run of the protocol (serialised with every other run).
int north_cfg_generate(int protocol, char *out);

}  // namespace vb::north
