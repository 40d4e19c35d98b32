// The fast-stop protections: tag callbacks on BMS, PCS and "EMS" tags that
// raise the charge and discharge prohibitions, the system-state word, the
// power limits and the fire and supply-loss states.
#pragma once

#include "tagdb/short_interface.h"

void *fast_charge_max_power_cb(char *name, tag_value_t *value);
void *fast_discha_max_power_cb(char *name, tag_value_t *value);
void *fast_stop_dod_protect_cb(char *name, tag_value_t *value);
void *fast_stop_charge_tab_cb(char *name, tag_value_t *value);
void *fast_stop_discharge_tab_cb(char *name, tag_value_t *value);
void *fast_stop_system_state_cb(char *name, tag_value_t *value);
void *fast_stop_temp_ctrl_cb(char *name, tag_value_t *value);
void *fast_stop_dc_voltage_unusual_cb(char *name, tag_value_t *value);
void *fast_stop_fire_cb(char *name, tag_value_t *value);
void *fast_stop_power_cb(char *name, tag_value_t *value);
// The number of peer cabinets reporting fire.
void lc_fire_cb(int fire_count);

// The tags of the system-state protection, with their bits.
inline constexpr int FAST_STOP_SYSTEM_STATE_TAB_SIZE = 16;
extern const char *const fast_stop_system_state_tab[FAST_STOP_SYSTEM_STATE_TAB_SIZE];
