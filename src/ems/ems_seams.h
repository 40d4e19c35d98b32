// Calls of the EMS side into libraries above it, which set these hooks at
// start-up: the linkage rules and the microgrid PV commands, the group
// members' synchronisation, power sharing and the north plans, the OPC UA
// events and the data disk. Until a library sets its hooks the defaults do nothing,
// return 0, and say so once in the log.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "settings/plan.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

namespace vb::ems {

struct ems_seams_t {
  // Linkage rules: loads the rules of a file (a missing file leaves none);
  // clears the triggered latch of every loaded rule.
  void (*automatic_init)(const char *path);
  void (*clean_stop_state)(void);
  // Microgrid PV commands: the total PV power set-point (kW); on/off (0/1).
  int (*ph_set_power_callback)(double power);
  int (*ph_set_onoff_callback)(int onoff);
  // Group members: the virtual local controllers, the member totals, the
  // virtual battery units; the settings forwarded to the members (a refresh
  // callback); the callback for the number of peer cabinets reporting fire.
  void (*vlc_variant_cb_register)(pcs_ctrl_var_t *var);
  void (*lc_variant_cb_register)(pcs_ctrl_var_t *var);
  void (*bau_variant_cb_register)(pcs_ctrl_var_t *var);
  ems_data_cb_t lcServiceDataSync;
  void (*register_fire_cb)(void (*cb)(int fire_count));
  // The dated period plans of north control index 0..9 (the station MQTT
  // channels): an immutable list, ended by a year of 0 or after 366
  // entries, that the caller may keep; nullptr for none.
  std::shared_ptr<const std::vector<all_plan>> (*north_plan_list)(int index);
  // The group master's member distribution of the stored request (it reads
  // the request back with get_lc_power_info); 0.
  int (*update_lc_info)(void);
  // An OPC UA event from the Server object: source, severity, message.
  void (*callBaseEvent)(const char *source, int severity, const char *message);
  // The data disk, for the history export: its mount path (nullptr when
  // none is mounted) and the used share of its file system (0 on failure).
  const char *(*get_disk_path)(int *exit_status);
  double (*get_disk_usage)(const char *path, double *used_percent, uint64_t *used, uint64_t *total);
};

ems_seams_t &ems_seams();
ems_seams_t default_ems_seams();

}  // namespace vb::ems
