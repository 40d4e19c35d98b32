// The power half of the DC command layer: a site request becomes one
// expected power per cabinet, per PCS and per MPPT charger, sent through
// the paced senders (microgrid/senders.h); the per-cabinet setters the
// strategies combine; the SOC homing and protection sweeps; the two
// verified stops.
//
// Powers in kW, PCS positive for discharge, negative for charge. Safety of
// what reaches a device: a value that is not a finite number is sent as 0
// (or not at all), a limit only ever lowers a magnitude towards 0 and never
// changes a sign, and a stop never starts a PCS or raises its power.
//
// Everything here runs on the DC engine thread with dev_log_rwlock held for
// writing (and on the manual-protect step, on the same thread).
#pragma once

#include "microgrid/model/model.h"

namespace microgrid {

// ---- site senders ----------------------------------------------------------------
//
// Every set-point sent with a prohibited direction ("EMS.ProhibiteCha",
// "EMS.ProhibiteDisc" or the protections' words) is 0 in that direction,
// whatever the control mode; with charging prohibited no cabinet's MPPT
// target exceeds what its PCS is to put out, so the PV never charges the
// battery.

// The flag of a stop's zero: sent at once, whatever the spacing and the
// resend period (flag 1 resends unchanged values once the spacing allows).
inline constexpr int kSendNow = 2;

// Writes the request to "EMS.LocalCtrlPower", limits it to
// [chargeMaxPower, dischargeMaxPower] as the site pcs_exp_power, then
// limits and sends every cabinet's own pcs_exp_power (set_all_pcs_exp_power).
// flag 1 resends unchanged values once the spacing allows, kSendNow at
// once. 0.
int PCS_set_power(double power_exp, int flag);
// With PV disabled only zeroes the site mppt_exp_power. Otherwise limits
// the request to [0, pvMax] as the site mppt_exp_power, then distributes
// and sends every cabinet's own mppt_exp_power. 0.
int MPPT_set_power(double exp_power, int flag);
// Zeroes every cabinet's expected PCS power and sends it at once
// (kSendNow) until every online PCS reports its set-point (0 kW) in whole
// kW: 0, or 1 once more than 9 s have passed. Sleeps 1 s between tries on
// the engine's stop token (command_stop): a stop request ends the wait
// with 1, the zero sent.
int pcs_stop();
// The same for the MPPT chargers, 0 at once with PV disabled; 1 after 30 s.
int mppt_stop();
// The engine's last word when it stops: 0 to every PCS (active power and,
// under per-phase control, the phase set-points) and, with PV enabled,
// every MPPT, at once and unconfirmed; the site and cabinet targets and
// "EMS.LocalCtrlPower" 0.
void stop_all_setpoints();
// Zeroes the site and cabinet targets and sends them without the resend flag.
void stop_power_allocation();
// SOC homing of every cabinet; the sum of their bms_exp_power.
double cabinet_bms_centering();
// SOC derating of every cabinet's limits (BMS_protect_to_ctrl_PCS).
void cabinet_bms_protect();
// The request limited to [chargeMaxPower, dischargeMaxPower] into each
// cabinet's pcs_exp_power by its scale (test_pcs_set_power); nothing sent. 0.
int PCS_set_power_cab(double power_exp);
// The limited request as the site pcs_exp_power and every cabinet's share
// of it (cabinet_pcs_exp_power_set); nothing sent. 0.
int set_pcs_exp_out_power(double pcs_exp_power);

// The refresh the stop checks run before comparing (the model refresh of
// the engine); null refreshes nothing.
void set_stop_check_refresh(void (*refresh)());

// ---- per-cabinet callbacks (traverse_cab_dev_func[_arg]); each returns 0 ----------
// unless told otherwise.

// pcs_exp_power = site pcs_exp_power x cab_cfg.scale, logged.
int cabinet_pcs_exp_power_set(cabinet_inside_t *cab);
// The same, not logged.
int set_pcs_power(cabinet_inside_t *cab);
// support_load_power = microgrid_data.load_power x cab_cfg.scale.
int cabinet_support_load_power(cabinet_inside_t *cab);
// mppt_exp_power = pcs_output_power - bms_exp_power while the cabinet may
// charge, else 0; at most cab_ctrl.mppt_power_max.
int cabinet_mppt_exp_power_set(cabinet_inside_t *cab);
// mppt_exp_power = pcs_exp_power - bms_exp_power while it may charge, else 0.
int off_grid_mppt_exp_power_func(cabinet_inside_t *cab);
// bms_exp_power from the cabinet's SOC homing; added to the double at arg.
int cabinet_homingAlgorithmSOC(cabinet_inside_t *cab, void *arg);
// pcs_charge_max_set = -|the double at arg x cab_cfg.scale|.
int set_pcs_ctrl_chargepower(cabinet_inside_t *cab, void *arg);
// pcs_discharge_max_set = the double at arg (0 when negative), unscaled.
int set_pcs_ctrl_dischargepower(cabinet_inside_t *cab, void *arg);
// pcs_charge_max_set = the double at arg (0 when positive), unscaled.
int set_cab_charge_max(cabinet_inside_t *cab, void *arg);
// The limits of this cycle back to what the cabinet can take now.
int pcs_limit_reset(cabinet_inside_t *cab);
int pcs_power_reset(cabinet_inside_t *cab);   // pcs_exp_power = 0
int mppt_power_reset(cabinet_inside_t *cab);  // mppt_exp_power = 0
int set_bms_power_zero(cabinet_inside_t *cab);  // bms_exp_power = 0
// Adds to the double at arg: mppt_out_power when bms_exp_power is 0 or
// negative, else bms_exp_power.
int get_mppt_power(cabinet_inside_t *cab, void *arg);
// After the stop-check refresh: 1 when some online PCS's measured output
// differs from its out_power_set in whole kW, else 0.
int pcs_power_check_power(cabinet_inside_t *cab);
// The same over the MPPT chargers' measured power and power_set.
int mppt_power_check_power(cabinet_inside_t *cab);
// Limits the cabinet's pcs_exp_power (its limits of this cycle, then what
// it can take now), applies the surplus-to-grid rule and sends each PCS its
// share; arg points to the int resend flag (null: 0).
int set_all_pcs_exp_power(cabinet_inside_t *cab, void *arg);
// Splits the cabinet's mppt_exp_power over its MPPT chargers' power_set by
// the PV regulation.
int mppt_power_distribution(cabinet_inside_t *cab);
// Sends each MPPT's power_set (paced) and switches it on or off by it; arg
// points to the int resend flag (null: 0).
int traverse_mppt_callback_power_set(cabinet_inside_t *cab, void *arg);

// ---- device callbacks (traverse_pcs / traverse_mppt) --------------------------------

// Write the double or int at value through the device's adapter function
// named tag. 0.
int traverse_pcs_callback_double_set(_pcs_t *pcs, const char *tag, void *value);
int traverse_pcs_callback_int_set(_pcs_t *pcs, const char *tag, void *value);
int traverse_mppt_callback_double_set(_mppt_t *mppt, const char *tag, void *value);
int traverse_mppt_callback_int_set(_mppt_t *mppt, const char *tag, void *value);

}  // namespace microgrid
