// The tag callbacks that wire the "EMS" device to the rest of the system:
// configuration tags copied into the EMS user configuration, command tags
// turned into actions on the equipment, device values mirrored into "EMS"
// tags, and the fast-stop protections' watches; the "pcs_sync" thread that
// keeps the "EMS" on/off and grid states in step with the PCS; and three
// routines the main loop runs every 3 s.
#pragma once

#include <cstddef>

#include "ems/actuation.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

// Callback tag tables.
inline constexpr std::size_t EMS_CONTRL_TAB_SIZE = 14;
extern const char *const ems_contrl_tab[EMS_CONTRL_TAB_SIZE];
inline constexpr std::size_t LC_SERVER_SYNC_TAG_SIZE = 48;
extern const char *const lc_server_sync_tag[LC_SERVER_SYNC_TAG_SIZE];

// Every registration, in order, by the cabinet's mode; the code of the last.
int variant_cb_register(pcs_ctrl_var_t *var);
// The configuration tags of the key table, then the period and time-of-use
// tags of the segments in use; the code of the last registration (a
// negative time-of-use registration ends it at once).
int ems_config_point_register(pcs_ctrl_var_t *var, const ems_cfg_info_t *tab, int count, ems_data_cb_t cb);

void *ems_config_data_change_cb(char *name, tag_value_t *value);
void *ems_contrl_data_change_cb(char *name, tag_value_t *value);
void *ems_contrl_data_change_cb_lc_ctr_mode(char *name, tag_value_t *value);
void *ems_on_off_status_tab_cb(char *name, tag_value_t *value);
void *node_sync_tab_cb(char *name, tag_value_t *value);
void *fast_ph_ctrl_function(char *name, tag_value_t *value);
void *ud_log_ctrl_function(char *name, tag_value_t *value);

// A manual power request: handed to set_lc_power in manual control
// (ControlMode 0) only; in strategy mode the strategies own the set-point
// and in manual protect the protection step reads "EMS.SetPower" itself.
void mul_ems_expect_power_set(lc_power_info_t request);
// Zeroes the per-phase set-points of the PCS (of every virtual local
// controller in a group).
void clear_all_pcs_power(void);
// Clears both prohibition flags; 0.
int clean_prohibite_chag_and_dischag(int cabinet_count);

// The "pcs_sync" thread: started by variant_cb_register in a standalone
// cabinet that is not a microgrid; ends within one period when stopped.
void pcs_sync_start(void);
void pcs_sync_stop(void);
bool pcs_sync_running(void);

// The cabinet and PV counts from the configured devices.
void require_cabinet_count(pcs_ctrl_var_t *var);
// Main-loop routines.
void set_alarm_cnt(int count);
void set_hisalarm_cnt(int count);
void set_sample_period_by_run_state(void);

// For tests alone: every missing callback tag is said again, as at the
// start of the process.
void ems_callbacks_reset_for_test(void);
