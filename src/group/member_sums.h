// Status values the main loop keeps from the PCS readings, and a master's
// member sums.
#pragma once

#include <cstddef>

#include "settings/process.h"
#include "tagdb/short_interface.h"

// "ChDischStatus" of a device from its "ActivePower": 0 idle (within
// ±0.2), 1 charging, 2 discharging; 0.
int set_ChDischStatus(const char *dev);
// Per-phase PCS powers: ctrl_mode other than 1 copies the cabinet PCS's
// into the "EMS" tags, 1 those of every virtual local controller; 0.
int update_phase_power(int ctrl_mode);

// ---- a master's member sums (the group seen as one storage system) ----
// The members' values are combined into the tag of the same name of "EMS"
// on every refresh of a member's tag: "SOC" and "SOH" averaged,
// the powers and BMS limits summed, the run and connect states OR-ed; the
// fault and prohibition flags every 3 s by the main loop. A member counts
// for the watched tables when its "Online" is 1 and it is not disabled.

constexpr std::size_t kLcContexLen = 32;  // a member number of at most 31 characters
// The member numbers handed to the watches as their context, by member place.
extern char lc_contex[30][kLcContexLen];

extern const char *const lc_node_ave_sync_tab[2];
extern const char *const lc_node_sum_sync_tab[7];
extern const char *const lc_node_status_sync_tab[2];
extern const char *const fault_status_sync_tab[8];

// Registers the member watches of the average, sum and OR tables; 0.
int lc_variant_cb_register(pcs_ctrl_var_t *var);
// Registers callback as a refresh callback on each of the count tags of
// every member's device; 0 (failures are logged, the others go on).
int lc_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *tags, std::size_t count,
                                     ems_data_par_cb callback);
// The watch callbacks: name is "<member>.<tag>", context a member number.
void *lc_data_ave_tab_cb(char *name, tag_value_t *value, void *context);
void *lc_data_sum_tab_cb(char *name, tag_value_t *value, void *context);
void *lc_data_status_tab_cb(char *name, tag_value_t *value, void *context);
// A malloc'd copy of what follows the first point of text ("EMS.SOC" gives
// "SOC"); all of text when it has no point or starts with one; nullptr when
// out of memory (or for a null text). The caller frees it.
char *extract_tag_name(const char *text);
// The fault and prohibition flags (check_ems_and_fault_word_tag_status,
// group.h): "Fire" 1 when any enabled member reports a fire (0 with no
// enabled member); each other flag 1 when every enabled member has it
// (offline ones included; 1 when all are disabled, 0 for an empty group);
// written to "EMS" only when it differs from the value there.
