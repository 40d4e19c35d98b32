// Thermal management of the battery rooms: the thermal-management unit
// (TMS: cooling, heating, self-circulation from the rack temperatures), the
// room air conditioner (by power activity or by the period plan) and the
// draught fan (by PCS power or IGBT temperature, with a run-on time), all
// on the thread "heat_task" every "EMS.HeatCtrCycle" seconds. On a master
// with members the TMS and fan controls run for every virtual
// local-controller member instead of for the local devices.
//
// The devices are driven through the power-equipment facade: the TMS by
// the functions "set_mode", "set_cool" and "set_heat" of its template, the
// air conditioner by "set_onoff". The commands repeat on every pass, so a
// failed one is sent again by the next.
#pragma once

#include <cstdint>

struct lc_it;

// Modes of "TMSCtrlState" and of the TMS function "set_mode".
enum TMS_MODE { TMS_STANDBY = 0, TMS_COOL = 1, TMS_HEAT = 2, TMS_CYCLE = 3, TMS_AUTO = 4 };
// Commands of the air conditioner's "set_onoff".
enum AC_MODE { AC_STOP = 0, AC_START = 1 };

// One TMS decision for member lc (null: the local cabinet) at power (kW).
void heat_management_tms(double power, const lc_it *lc);
// One air-conditioner decision (cur_rack_sum is not used).
void heat_management_ac(double power, int cur_rack_sum);
// One air-conditioner decision at powernow (kW).
void check_aircond_startstop(double powernow);
// One fan decision for member ems_or_lc (null: the local cabinet); 0.
int fan_ctrl(const lc_it *ems_or_lc);
// The TMS dev_no's mode: the facade's result.
int tms_set_mode_api(int mode, const char *dev_no);
// The TMS dev_no's cooling (TMS_COOL) or heating (TMS_HEAT) target: the
// facade's result, or -1 for another mode.
int tms_set_temp_api(int mode, int value, const char *dev_no);
// The local air conditioner "AC" on (1) or off (0): the facade's result, or
// -2 for another value.
int ac_set_mode_api(int mode);
// The air conditioner of every online virtual local-controller member on
// (1) or off (0): the last facade's result, or -2 for another value.
int MS_ac_set_mode_api(int mode);

namespace vb::strategy {

// One pass of "heat_task" (without its sleep). The air conditioners are
// those of the members when the cabinet key "en_lc" is set.
void heat_management_pass(void);
// Seconds between two passes: "EMS.HeatCtrCycle", or 10 when that is 0 or
// less (logged once per value).
int heat_cycle_s(void);
// The plan window of the air conditioner: the segment start..end (seconds
// of the day) widened by ahead before and delay after, bounds included,
// running past midnight where the segment or a margin does. A segment whose
// start equals its end is empty.
bool aircond_window_holds(int start, int end, int ahead, int delay, int now);
// Forgets the module times (the air conditioner's last activity, the fan's
// last activity) and the logged cycle value. For tests only.
void heat_management_reset_for_test(void);

}  // namespace vb::strategy
