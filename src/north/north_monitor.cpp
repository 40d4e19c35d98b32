// The north-link monitor, the thread "monitor_north". A station master that
// controls the site through the IEC 104 slave or the Modbus TCP server
// toggles a heartbeat point of the "EMS" device every 5 s. Every 5 s the
// monitor reads both heartbeats: a changed one marks its link up (and
// clears the link's connection alarm); one that stays the same for 12 reads
// in a row (about a minute) marks it down. The storage system is shut down
// ("OnOff", "ControlMode" and "SetPower" to 0) only when an enabled link
// goes from up to down; a link that never came up only raises its alarm. A
// disabled link's alarm is held at 0. The monitor also keeps
// north_conn_status, mirroring the station MQTT channels' session states.
//
// Every tag access goes through the short tag interface (writes are queued),
// and north_conn_status is written by this thread alone.
#include <atomic>
#include <system_error>

#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

std::atomic<int> north_conn_status[NORTH_CONN_STATUS_COUNT] = {};

namespace {

constexpr const char *kEms = "EMS";
constexpr int64_t kCycleMs = 5000;
// A link whose heartbeat was read unchanged more often than this in a row
// (12 reads, about a minute) is down.
constexpr int kUnchangedLimit = 11;
// Station MQTT channels mirrored: 8, at indices 2..9.
constexpr int kMqttFirst = 2;
constexpr int kMqttMax = 8;
static_assert(kMqttFirst + kMqttMax <= NORTH_CONN_STATUS_COUNT);

// One heartbeat-watched interface.
struct north_link_s {
  const char *heartbeat;                              // tag of "EMS", toggled by the master
  const char *alarm;                                  // tag of "EMS", 1 while the link is down
  vb::atomic_field<int> vantor_bridge_t::*enable;     // of the tag-database root
  int status_index;                                   // into north_conn_status
  LOG_CODE_LIST event_code;
};

enum : int { LINK_IEC104 = 0, LINK_MODBUSTCP = 1, LINK_COUNT = 2 };

const north_link_s kLinks[LINK_COUNT] = {
    {"Iec104Heartbeat", "Iec104ConnAlarm", &vantor_bridge_t::iec104_enable, 0, LOG_CODE_IEC104_CONNECTION},
    {"ModbusTcpHeartbeat", "ModbusTcpConnAlarm", &vantor_bridge_t::modbus_enable, 1, LOG_CODE_MODBUSTCP_CONNECTION},
};

// Event values.
constexpr int kEventDown = 1;
constexpr int kEventUp = 2;

// Set until the first time-out of the link since the start: that time-out
// records one event more, so it is recorded even for a link that never
// came up.
std::atomic<bool> first_init_iec104{true};
std::atomic<bool> first_init_modbus{true};

std::atomic<bool> &first_init(int link) { return link == LINK_IEC104 ? first_init_iec104 : first_init_modbus; }

// The station MQTT state a test installed, or null.
std::atomic<const mqt_north_var_s *> g_test_mqt_state{nullptr};

const mqt_north_var_s *station_mqtt_state() {
  const mqt_north_var_s *s = g_test_mqt_state.load();
  return s != nullptr ? s : get_mqt_north_var();
}

vb::NamedWorker &monitor_worker() {
  static vb::NamedWorker w;
  return w;
}

// The texts are literal at each call site: the business log then keys them
// by area alone, so every change of a link's state is written.
void log_link_up(int link) {
  if (link == LINK_IEC104) {
    EMS_LOG(LOG_ERR, "iec104 connection status [disconnect] -> [connect]!");
    BUSINESS_LOG(5, NORTH_ID_0036, nullptr, "[北向]:iec104 connection status [disconnect] -> [connect]!");
  } else {
    EMS_LOG(LOG_ERR, "modbustcp connection status [disconnect] -> [connect]!");
    BUSINESS_LOG(5, NORTH_ID_0037, nullptr, "[北向]:modbustcp connection status [disconnect] -> [connect]!");
  }
}

void log_link_down(int link) {
  if (link == LINK_IEC104) {
    EMS_LOG(LOG_ERR, "iec104 connection status [connect] -> [disconnect]!");
    BUSINESS_LOG(5, NORTH_ID_0036, nullptr, "[北向]:iec104 connection status [connect] -> [disconnect]!");
  } else {
    EMS_LOG(LOG_ERR, "modbustcp connection status [connect] -> [disconnect]!");
    BUSINESS_LOG(5, NORTH_ID_0037, nullptr, "[北向]:modbustcp connection status [connect] -> [disconnect]!");
  }
}

void record_event(const north_link_s &l, int value) {
  server_add_new_log(l.event_code, kEms, LOG_MODE_TRIG, value, nullptr);
}

void clear_alarm(const north_link_s &l) {
  if (dev_get_dev_tag_int(kEms, l.alarm) != 0) dev_set_dev_tag_int(kEms, l.alarm, 0);
}

bool link_enabled(const north_link_s &l) {
  const vantor_bridge_t *root = get_vantor_bridge_var();
  return root != nullptr && (root->*l.enable).load() != 0;
}

// What the thread keeps from one cycle to the next.
struct monitor_state_s {
  int last_heartbeat[LINK_COUNT] = {};
  int unchanged[LINK_COUNT] = {};
};

void read_heartbeats(int (&out)[LINK_COUNT]) {
  for (int i = 0; i < LINK_COUNT; ++i) out[i] = dev_get_dev_tag_int(kEms, kLinks[i].heartbeat);
}

// A changed heartbeat: the link is up.
void link_alive(int link) {
  const north_link_s &l = kLinks[link];
  if (north_conn_status[l.status_index].load() == NORTH_COMM_STATUS_DISCONNECT) {
    record_event(l, kEventUp);
    log_link_up(link);
  }
  north_conn_status[l.status_index] = NORTH_COMM_STATUS_CONNECTED;
  clear_alarm(l);
}

// The heartbeat stood still too long: the link is down.
void link_timed_out(int link) {
  const north_link_s &l = kLinks[link];
  if (link_enabled(l)) {
    if (north_conn_status[l.status_index].load() == NORTH_COMM_STATUS_CONNECTED) {
      // Nobody above controls the site any more: stop it.
      dev_set_dev_tag_int(kEms, "OnOff", 0);
      dev_set_dev_tag_int(kEms, "ControlMode", 0);
      dev_set_dev_tag_float(kEms, "SetPower", 0.0);
      record_event(l, kEventDown);
      log_link_down(link);
    }
    dev_set_dev_tag_int(kEms, l.alarm, 1);
    if (first_init(link).exchange(false)) record_event(l, kEventDown);
  } else {
    clear_alarm(l);
  }
  north_conn_status[l.status_index] = NORTH_COMM_STATUS_DISCONNECT;
}

// The session states of the station MQTT channels; an idle channel keeps
// the status it had.
void mirror_station_mqtt() {
  const mqt_north_var_s *mq = station_mqtt_state();
  if (mq == nullptr) return;
  int n = mq->channel_cnt;
  if (n > kMqttMax) n = kMqttMax;
  for (int i = 0; i < n; ++i) {
    std::atomic<int> &status = north_conn_status[kMqttFirst + i];
    switch (mq->channel[i].comm_status) {
      case COMM_STATUS_LOGIN:
        status = NORTH_COMM_STATUS_CONNECTED;
        break;
      case COMM_STATUS_CONNECTED:
        status = NORTH_COMM_STATUS_DISLOGIN;
        break;
      case COMM_STATUS_CONNECTING:
        status = NORTH_COMM_STATUS_DISCONNECT;
        break;
      default:
        break;
    }
  }
}

void monitor_cycle(monitor_state_s &st) {
  int now[LINK_COUNT];
  read_heartbeats(now);
  for (int i = 0; i < LINK_COUNT; ++i) {
    if (now[i] == st.last_heartbeat[i]) {
      ++st.unchanged[i];
    } else {
      link_alive(i);
      st.unchanged[i] = 0;
    }
  }
  mirror_station_mqtt();
  for (int i = 0; i < LINK_COUNT; ++i) {
    if (st.unchanged[i] <= kUnchangedLimit) continue;
    link_timed_out(i);
    st.unchanged[i] = 0;
  }
  for (int i = 0; i < LINK_COUNT; ++i) st.last_heartbeat[i] = now[i];
}

// The first cycle follows the first reading at once, so its reads count as
// unchanged: the 12th cycle, a minute after the start, times out a link
// whose heartbeat never moved.
void monitor_north_connect_status_task(std::stop_token stop) {
  if (!vb::sleep_ms(kCycleMs, stop)) return;
  monitor_state_s st;
  read_heartbeats(st.last_heartbeat);
  do {
    monitor_cycle(st);
  } while (vb::sleep_ms(kCycleMs, stop));
}

}  // namespace

int create_monitor_north_connect_status_task(void) {
  bool started = false;
  try {
    started = monitor_worker().start("monitor_north", monitor_north_connect_status_task);
  } catch (const std::system_error &) {
    BUSINESS_LOG(3, NORTH_ID_0035, nullptr, "[北向]:检测北向连接状态[心跳点位] 任务启动失败");
    EMS_LOG(LOG_ERR, "monitor_north_connect_status_task thread");
    return -1;
  }
  if (started) BUSINESS_LOG(5, NORTH_ID_0035, nullptr, "[北向]:检测北向连接状态[心跳点位] 任务启动成功");
  return 0;
}

void north_monitor_stop(void) { monitor_worker().stop(); }

namespace vb::north {

ScopedMqtNorthVar::ScopedMqtNorthVar(const mqt_north_var_s *state) : saved_(g_test_mqt_state.exchange(state)) {}

ScopedMqtNorthVar::~ScopedMqtNorthVar() { g_test_mqt_state.store(saved_); }

void north_monitor_reset_for_test() {
  north_monitor_stop();
  for (std::atomic<int> &s : north_conn_status) s = NORTH_COMM_STATUS_DISCONNECT;
  first_init_iec104 = true;
  first_init_modbus = true;
}

}  // namespace vb::north
