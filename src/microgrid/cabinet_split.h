// The split of a DC site's request over its cabinets by their PV and
// battery situation. Each cabinet has its own MPPT chargers on its DC bus
// (PV output M = mppt_out_power) and its own battery wish
// (B = bms_exp_power from the SOC homing: a cabinet is charging when B < 0,
// discharging when B > 0, resting when B = 0). The entries write every
// cabinet's pcs_exp_power and mppt_exp_power; the strategy then sends them
// with PCS_set_power and MPPT_set_power (microgrid/distribution.h).
//
// Powers in kW, PCS positive for discharge. Every division by a sum of 0
// gives 0, except the discharge weight over all cabinets, where a sum below
// 1 counts as 1. Nothing written here is NaN: a non-finite input counts
// as 0.
//
// Runs on the DC engine thread with dev_log_rwlock held for writing.
#pragma once

#include "microgrid/model/model.h"

namespace microgrid {

// ---- entries (each traces its headline; without a cabinet: an ERR line, -1,
// nothing written) -------------------------------------------------------------------

// Discharge split of the site request: the extra export allowance of a
// time-of-use segment without anti-backflow, cab_pcs_dispower, then a PV
// regulation run across the cabinets (target: the request plus the PV of
// the charging cabinets) whose results, less B, become the MPPT targets
// (0 for a discharging cabinet, at most pcs_exp_power - B for a charging
// one, at most -pcs_charge_max_actual for a resting one). 0.
int Multi_cabinet_power_distribution(double power);
// Charge split: exp_power is what the site may put out from PV (the
// release), charge_max the site charge power (negative). MPPT targets from
// a regulation run towards the release less the charging cabinets' present
// expected power, then cab_pcs_chargpower and
// cabinet_mppt_and_bms_power_set for every cabinet. 0.
int Multi_cabinet_power_distribution_charge(double exp_power, double charge_max);
// Rest split: as the charge split with the target in whole kW
// (trunc(power) - trunc(X)) and a charge limit of 0. 0.
int Multi_cabinet_power_distribution_stewing(double power);

// ---- cabinet passes ---------------------------------------------------------------

// The discharge pass: with A, Dd, Cd the Dmax sums over all, discharging
// and charging cabinets, Cm and Im the PV of the charging and resting ones
// and Mall = Cm + Im:
// - P >= Mall: each cabinet M + (P - Mall) x Dmax / max(A, 1);
// - P < Mall, d = P - Im: d in [0, Cd): charging d x M / Cm (d x Dmax / Cd
//   when Cm is 0), discharging 0; d >= Cd: charging Dmax, discharging
//   (d - Cd) x Dmax / Dd; d < 0: charging and discharging 0 (the resting
//   cabinets' PV already covers the request); resting min(P x M / Im, M);
//   and when Im exceeds P every charging cabinet 0.
void cab_pcs_dispower(double pcs_power);
// The charge pass: a charging cabinet's share s = max(Cmax, M + B) of
// T = max(S, charge_limit) (S the sum of the shares), at least B + M, its
// MPPT target at most -B; a discharging cabinet min(mppt_exp_power, P), a
// resting one min(M, P).
void cab_pcs_chargpower(double power, double charge_limit);
// An alternative rest pass (not used by the entries): the charging
// cabinets share the output of the others; discharging cabinets take
// their MPPT target, resting ones their PV.
void cab_pcs_stewing();

// ---- per-cabinet callbacks of the regulation runs and the passes -------------------
// arg points to the run's Photovoltaic_power_adjust (pv_regulation.h); each
// callback takes the next unit, counting the run's num up: the entries set
// num to 0 after the init and again before the results are handed out.
// 0, or -1 without a record or past its table.

// Discharge run: the cabinet enters with its measured PCS output, weight 1/N.
int info_set_data_callback(cabinet_inside_t *cab, void *arg);
// Discharge run: mppt_exp_power from the unit's result as the discharge
// split says; traced and business-logged.
int info_set_mppt_power_callback(cabinet_inside_t *cab, void *arg);
// Charge and rest runs: a charging cabinet enters with output 0, the others
// with their measured PCS output, weight 1/N.
int cab_charge_info_set_data_callback(cabinet_inside_t *cab, void *arg);
// Charge and rest runs: mppt_exp_power = the unit's result.
int cab_charge_info_set_mppt_power_callback(cabinet_inside_t *cab, void *arg);
// After the charge and rest passes: mppt_exp_power less B; 0 for a
// discharging cabinet, at most pcs_exp_power - B for a charging one, at
// most -pcs_charge_max_actual for a resting one; traced and business-logged. 0.
int cabinet_mppt_and_bms_power_set(cabinet_inside_t *cab);
// The same without logging (no caller).
int cabinet_mppt_and_bms_power_set_dispower(cabinet_inside_t *cab);

}  // namespace microgrid
