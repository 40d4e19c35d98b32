// Event log: the newest 1000 notable events of the controller as numbered
// codes, held in memory for the OPC UA page reader and the cloud clients.
// Nothing is written to a file; the log starts empty with the process.
#pragma once

#include <ctime>

enum LOG_CODE_LIST {
  LOG_CODE_PCS_GRID_ONOFF = 10001,
  LOG_CODE_PCS_ONOFF = 10002,
  LOG_CODE_NET_MONITOR = 30001,
  LOG_CODE_EMS_START = 70001,
  LOG_CODE_DIAGNOSIS = 70002,
  LOG_CODE_SAVE_FILE = 70003,
  LOG_CODE_REFLUSH_PLAN = 70004,
  LOG_CODE_REFLUX = 70005,
  LOG_CODE_OVRA2_NO_CTRL_PERMISSON = 70006,
  LOG_CODE_IEC104_CONNECTION = 70007,
  LOG_CODE_MODBUSTCP_CONNECTION = 70008,
  LOG_OVRA2_LOGIN = 70101,
  LOG_CODE_OVRA2_WRITE_POINT = 70102,
  LOG_CODE_OVRA2_WRITE_PLAN = 70103,
  LOG_CODE_OVRA2_DISABLE_ALARM = 70104,
  LOG_CODE_OVRA2_READ = 70105,
  LOG_OVRA2_NET = 70106,
  LOG_CODE_NORTH_MQTT_WRITE_POINT = 70115,
  LOG_CODE_NORTH_MQTT_WRITE_PLAN = 70116,
  LOG_CODE_OPC_CLIENT_WTIRE = 70201,
  LOG_CODE_OPC_FORMATE_DISK = 70202,
  LOG_CODE_OPC_UPGRADE = 70203,
  LOG_CODE_OPC_RESTART = 70204,
  LOG_CODE_OPC_REBOOT = 70205,
  LOG_CODE_OPC_WTITE_FILE = 70206,
  LOG_CODE_OPC_SET_TIMING = 70207,
  LOG_CODE_OPC_FACTORY_DIAGNOSIS = 70208,
  LOG_CODE_OPC_CAHRGE_DIAGNOSIS = 70209,
  LOG_CODE_OPC_GFP = 70210,
  LOG_CODE_OPC_PING = 70211,
  LOG_CODE_OPC_CONSOLE = 70212,
  LOG_CODE_OPC_FILE = 70213,
};

enum LOG_MODE {
  LOG_MODE_PERIOD = 0,  // a report equal to the last one of its code is not recorded
  LOG_MODE_TRIG = 1,    // always recorded
};

// Most events held; older ones are pushed out.
inline constexpr int LOG_MODULE_MAX_NUM = 1000;
// Most readers (ids 0..7).
inline constexpr int LOG_MODULE_MAX_CLIENT = 8;

// One recorded event as a reader sees it. The texts belong to the log and
// are valid only during the callback.
struct ONE_LOG_INFO {
  LOG_CODE_LIST log_code;
  int handlers;    // always 0
  const char *no;  // source (device or object), or null
  int value;       // the writer's value
  const char *add; // additional text, or null
  int trigger_list[LOG_MODULE_MAX_CLIENT];  // per reader id: 1 once delivered
  time_t raiseTime;                         // seconds since the epoch
};

// Called for each event handed out, with the log locked: it must not call
// back into the event log. Its result is not looked at.
typedef int (*get_log_cb_t)(ONE_LOG_INFO *info, void *context);

// Empties the log. 0. Called once at start-up before any writer.
int log_module_server_init(void);

// Records an event; in LOG_MODE_PERIOD only when value differs from the value
// last recorded in that mode for the code. Empty texts are kept as null.
// Always 0.
int server_add_new_log(LOG_CODE_LIST log_code, const char *no, LOG_MODE mode, int value, const char *add);

// Forgets the remembered period-mode value of the code. 0.
int period_state_clean(LOG_CODE_LIST log_code);

// A new reader id 0..7, or -1 once eight have been handed out.
int log_module_client_init(void);

// Number of events held (0..1000), read without the lock.
int get_all_log_num(void);

// fd < 0 (page access): hands the events at positions start_num ..
// start_num + num - 1 (from 1, oldest first) to the callback.
// fd 0..7 (a reader): hands the events at position start_num or later not
// yet delivered to that reader, marks them delivered, and stops after num
// (at least one when any is pending). A negative num means 1001.
// Returns the number handed to the callback.
int client_get_log_with_offset(int fd, int start_num, int num, get_log_cb_t get_log_cb, void *context);

namespace vb {

// Empties the log, forgets the period-mode values and the reader ids handed
// out. For tests only.
void event_log_reset_for_test();

}  // namespace vb
