/*
 * Counts the master's writes, notices when the count stands still and turns both into the
 * controller's state. The write callback advances the counter and marks the master present,
 * check_ems_heartbeat compares the counter between its calls and marks it lost, and
 * check_master_ems_offline applies the outcome to the EMS tags. The three share nothing but
 * atomics, so no call waits for another.
 */
#include "group/heartbeat.h"

#include <atomic>
#include <cstring>

#include "ems/protections.h"
#include "group/group.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "tagdb/tag_interface.h"

namespace {

constexpr int kDisabledBeat = 255;
constexpr int kLostAfterS = 5;  // without a write, as the detector counts

std::atomic<int> g_heartbeat{0};
std::atomic<int> g_online{-1};
std::atomic<int> g_disable{0};

// The detector's state (its thread alone).
std::atomic<int> g_seen{0};
std::atomic<int> g_unchanged{0};
// The reaction's state (the main thread alone).
std::atomic<int> g_acted_disable{0};

void zero_set_points() {
  dev_set_dev_tag_int("EMS", "SetPower", 0);
  dev_set_dev_tag_int("EMS", "SetRePower", 0);
}

}  // namespace

int write_ems_heartbeat_cb(char *, int *value) {
  g_disable = value != nullptr && *value == kDisabledBeat ? 1 : 0;
  // The count of writes is kept, not the value written: a master that repeats 1 still changes it.
  // After 255 it wraps to 0.
  const int beat = g_heartbeat.load();
  g_heartbeat = beat > 254 ? 0 : beat + 1;
  g_online = 1;
  return 0;
}

int read_ems_heartbeat_cb(char *, int *value) {
  if (value != nullptr) *value = g_heartbeat.load();
  return 0;
}

int read_ems_connect_cb(char *, int *value) {
  if (value != nullptr) *value = g_online.load();
  return 0;
}

void check_ems_heartbeat(void *, int call_cycle) {
  const int beat = g_heartbeat.load();
  if (beat != g_seen.load()) {
    g_unchanged = 0;
    g_seen = beat;
    return;
  }
  // Whole division: a cycle of 1 s allows 5 unchanged looks, one of 2 s allows 2, and one above 5
  // s gives 0, so the first unchanged look counts as a loss.
  const int limit = call_cycle > 0 ? kLostAfterS / call_cycle : kLostAfterS;
  if (++g_unchanged >= limit) {
    // Only the writer moves the state to 1, and this only from 1 to 0.
    int present = 1;
    if (g_online.compare_exchange_strong(present, 0)) EMS_LOG(LOG_WARNING, "the master's heartbeat stopped");
  }
}

int get_ems_online(void) { return g_online.load(); }
int get_ems_disable(void) { return g_disable.load(); }

int check_master_ems_offline(void) {
  const int online = g_online.load();
  if (online < 0) return 0;
  int lost = 1;
  if (online == 0) {
    zero_set_points();
  } else {
    const int disable = g_disable.load();
    if (disable != g_acted_disable.load()) {
      g_acted_disable = disable;
      dev_set_dev_tag_int("EMS", "IsDisableByMaster", disable);
      if (disable == 1) zero_set_points();
    }
    // Both steps below wait for an enabled master: one that has written 255 from the start does
    // not yet make this controller a slave.
    if (disable == 0) {
      if (dev_get_dev_tag_int("EMS", "ControlMode") != 0) {
        // Manual control runs the PCS at the set-points in force: the
        // master's, not one left from before the handover.
        zero_set_points();
        dev_set_dev_tag_int("EMS", "ControlMode", 0);
      }
      cabinet_info_tm *cab = get_cabinet_info();
      if (cab->is_slave.load() == 0) {
        cab->is_slave = 1;
        get_pcs_ctrl_var()->cabinet_save = true;
        EMS_LOG(LOG_NOTICE, "a master's heartbeat arrived: this controller is a slave from now on");
      }
    }
    lost = 0;
  }
  char name[] = "EMS.EmsConnectState";
  tag_value_t v{};
  v.type = 0;
  v.value.to_int = lost;
  fast_stop_system_state_cb(name, &v);
  return 0;
}

namespace vb::group {

void heartbeat_reset_for_test() {
  g_heartbeat = 0;
  g_online = -1;
  g_disable = 0;
  g_seen = 0;
  g_unchanged = 0;
  g_acted_disable = 0;
}

}  // namespace vb::group
