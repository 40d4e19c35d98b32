// The fast-stop protections: tag callbacks on BMS, PCS and "EMS" tags that
// raise the charge and discharge prohibitions, the system-state word, the
// temperature-control and fire words, the power limits and the supply-loss
// state, and send a zero power request on entering a stop state.
//
// Each word is an atomic: setting or clearing one bit never loses another
// thread's bit. The actuation reads the words themselves (not only the
// tags they publish, which are queued), so a stop is seen by the very next
// request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ems/process_utils.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

void *fast_charge_max_power_cb(char *name, tag_value_t *value);
void *fast_discha_max_power_cb(char *name, tag_value_t *value);
void *fast_stop_dod_protect_cb(char *name, tag_value_t *value);
// Also called with a NULL value by check_voltage_time_std (a delayed
// cell-voltage trip is due).
void *fast_stop_charge_tab_cb(char *name, tag_value_t *value);
void *fast_stop_discharge_tab_cb(char *name, tag_value_t *value);
// Also called directly by the group's master-heartbeat check with
// "EMS.EmsConnectState". Besides the table's own tags it takes the same
// sources of the cabinet's further PCS and BMS ("PCS2".."PCS10":
// "DevFault", "TotalFailure", "Online"; "BMS2".."BMS10": the level-3
// warnings and "Online"), which set the same bits of the word. A BMS that
// is off line sets its bit whatever "EMS.EnBmsAlarm" says.
void *fast_stop_system_state_cb(char *name, tag_value_t *value);
// A system-state source set at once, as its tag's callback would set it:
// the callers of "EMS.AllFire", "EMS.TempCtrlErr" and "EMS.MeterError" use
// it so the very next request sees the stop, before the queued tag is
// applied.
void fast_stop_system_state_set(const char *name, int value);
// The system-state tags of the further PCS ("PCS2" up to the cabinet count)
// and of the further BMS that exist ("BMS2".."BMS10").
std::vector<std::string> further_system_state_tags(int cabinet_count);
void *fast_stop_temp_ctrl_cb(char *name, tag_value_t *value);
void *fast_stop_dc_voltage_unusual_cb(char *name, tag_value_t *value);
void *fast_stop_fire_cb(char *name, tag_value_t *value);
void *fast_stop_power_cb(char *name, tag_value_t *value);
// The number of peer cabinets reporting fire.
void lc_fire_cb(int fire_count);

// Main-loop step: completes the delayed cell-voltage trips.
void check_voltage_time_std(void);
// Main-loop step (every pass, every mode): a fire signal that was ignored
// inside the window after a supply loss is evaluated once the window ends.
void check_fire_after_power_loss(void);

// DOD hysteresis against the plan segment's SOC limits, with the caller's
// state: 1 charging to be limited, 2 discharging, 0 none.
int logic_dod_protect(const key_info_t *key, int *chadischapro, double soc);

// A BMS cell voltage as the cell-voltage protections read it, in
// millivolts, their limits' unit. From a BMS on line, a reading below 10 can
// only be volts (a template whose unit or scale is wrong), which compared as
// millivolts would never trip an over-voltage: it is scaled, said at
// WARNING once per episode of volts. A reading that is not a number, is
// negative, or lies from 10 up to 1000 is neither a cell's volts nor its
// millivolts (a centivolt template, a wrong sign): the protection cannot
// read its state, so the reading is refused and counts as beyond the limit,
// said at ERR once per episode of refused. From a BMS off line the reading
// passes as it is (its off-line state stops the power by itself), but one
// that is not a number is refused there too. what names the tag in the log.
struct CellVoltage {
  bool refused = false;  // no cell voltage: beyond every limit, never back inside
  double mv = 0;         // millivolts, when not refused
};
CellVoltage cell_voltage_mv(double reading, bool bms_online, const char *what, vb::Episode &volts,
                            vb::Episode &refused);

// The tags of the system-state protection, with their bits (0..15).
inline constexpr int FAST_STOP_SYSTEM_STATE_TAB_SIZE = 16;
extern const char *const fast_stop_system_state_tab[FAST_STOP_SYSTEM_STATE_TAB_SIZE];

namespace vb::ems {

// The present words (0: released).
uint32_t charge_prohibit_word();
uint32_t discharge_prohibit_word();
uint32_t system_status_word();

// For tests alone: every word released, every delay and episode ended, as
// at the start of the process (the tags are not written).
void protections_reset_for_test();

}  // namespace vb::ems
