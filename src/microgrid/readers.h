// The readers that fill the site model from the devices, and the functions
// that turn cabinet values into site values: totals, SOC, the on/off and
// grid states of AC cabinets, the night flag.
//
// A reader writes only into the model and never commands a device. Values
// come from the device's "Online" tag, the named functions of its template
// (dev_get_function_double / dev_get_function_int), the power-equipment
// facade (pe_get_power, pe_get_repower, pe_get_onoff, pe_get_connect) and,
// for an AC cabinet, the tags of the cabinet's own device. A read that
// fails leaves its field as it was unless a reader says otherwise.
//
// The readers run on the engine thread that owns the model (the DC engine
// under dev_log_rwlock for writing). Cabinet readers return a
// dev_serial_t code (0 success) for traverse_cab_dev_func; site readers
// return a code the refresh does not act on.
#pragma once

#include "microgrid/model/model.h"

namespace microgrid {

// ---- cabinet readers (DC) ------------------------------------------------------

// Raises both enable flags of the cabinet, then reads every PCS: "Online",
// active and reactive power (and the phase powers with EnPhaseCtrl; 0 kW
// when any of them failed), on/off and grid-connection state. A PCS whose
// grid-connection state cannot be read clears both flags and ends the
// cabinet with PCS_ERR before its sums are updated. Without any PCS online
// and on/off-readable, both flags are cleared. Then the cabinet's output
// sums and its PCS limits, and adds its set-point to pcs_exp_power_actual.
int pcs_flush_data(cabinet_inside_t *cab);
// Runs after the PCS reader of every cabinet and only clears the enable
// flags: the BMS shares of the configured limits against what each BMS
// allows now, the rack cell voltages (in millivolts: a BMS on line that
// reports volts is scaled, said once), the SOC mean, ceiling and floor (0
// for a cabinet without BMS), the cell-voltage protection and the
// time-of-use cap. A BMS off line (its "Online" not 1) gives its cabinet
// 0 kW both ways and clears both flags (said once per episode). BMS_ERR
// when the cabinet's last BMS could not be read.
int bms_flush_data(cabinet_inside_t *cab);
// The MPPT chargers of the cabinet: power (from voltage and current when
// the power cannot be read; MPPT_ERR when those fail too), the site's MPPT
// bus values over the online chargers, the cabinet's MPPT output.
int mppt_flush_data(cabinet_inside_t *cab);
// The cabinet's MPPT meters: "Online", power, voltage, current;
// METER_MPPT_ERR at the first failed read.
int meter_mppt_flush_data(cabinet_inside_t *cab);
// The cabinet's PCS meters: "Online", power, the three phase voltages and
// phase powers; METER_PCS_ERR at the first failed read.
int meter_pcs_flush_data(cabinet_inside_t *cab);
// Adds the phase powers of the cabinet's first PCS meter (or, without one,
// of its first PCS) to microgrid_data.PhasePower. 0.
int get_phase_power_dc(cabinet_inside_t *cab);

// ---- cabinet readers (AC) ------------------------------------------------------

// The tags of the cabinet's own device into its records; adds its set-point
// to pcs_exp_power_actual. 0.
int lc_flush_data(cabinet_inside_t *cab);
// Adds the cabinet's PhasePowerA..C to microgrid_data.PhasePower. 0.
int get_phase_power_ac(cabinet_inside_t *cab);

// ---- site readers --------------------------------------------------------------

// Each reads every device of its list; the code tells that some read failed.
int meter_grid_flush_data();     // METER_GRID_ERR
int meter_grid_lv_flush_data();  // METER_GRID_ERR; grid_lv_appower from entry 0
int meter_pv_flush_data();       // METER_PV_ERR
int pv_flush_data();             // PV_ERR; the PV phase values of the site
// These stop at the first failed read.
int meter_load_flush_data();  // METER_LOAD_ERR
int meter_dg_flush_data();    // METER_DG_ERR; entry 0 only, with en_dg_meter 1

// ---- AC site values ------------------------------------------------------------

// PV power, the state summaries, the PCS totals, the SOC mean, ceiling and
// floor of the online usable cabinets, and the capacity scales with the
// limits they give each cabinet.
void calculate_lc_data();
// night_flag turns 1 once pv_power has stayed below 1 kW for "DeadNight"
// seconds (180 when 0), and 0 once it has stayed at 1 kW or more as long.
void update_dead_night_flag(float pv_power);

// State summaries; "usable" is en 0. See each for its early answer; when
// none applies, 1 when some cabinet (inverter) passed was online, else 0.
int flush_cabinet_online();                      // 1 when a cabinet is online
int flush_cabinet_onoff(int onoff);              // 0: 0 when a usable cabinet is on; 1: 1 then
int flush_cabinet_grid_offgrid(int grid_offgrid);  // 0 when a usable cabinet is (1 dis-, 0) connected
int flush_pv_onoff(int onoff);                   // 0: 0 when an online inverter is on; 1: 1 then

// ---- site sums -----------------------------------------------------------------

double get_all_pv_power();        // online PV inverters
double get_all_pv_repower();
double get_all_meter_pv_power();  // online PV meters
double get_all_meter_pv_repower();
double get_all_mppt_power();      // every MPPT of every cabinet
double get_all_pcs_outpower();    // every PCS of every cabinet
// microgrid_data.SOC_average = the mean SOC of the cabinets that have a
// BMS (0 when none has); returned.
double get_soc_average();

// ---- aggregate callbacks (traverse_cab_dev_func_arg); each returns 0 ------------

// Adds the cabinet's limits to microgrid_ctrl.discharge_max_set and
// charge_max_set; arg unused.
int get_all_en_power(cabinet_inside_t *cab, void *arg);
// Adds the SOC of a cabinet with a BMS to microgrid_data.SOC_average.
int get_all_soc_average(cabinet_inside_t *cab, void *arg);
// arg: a double adding pcs_output_power / pcs_output_repower.
int get_all_cab_out_power(cabinet_inside_t *cab, void *arg);
int get_all_cab_out_repower(cabinet_inside_t *cab, void *arg);
// arg: double[3] adding the cabinet's PhasePower.
int get_all_cab_out_phasepower(cabinet_inside_t *cab, void *arg);
// The site SOC mean of an AC site: arg a double adding the SOC, and an int
// counting the cabinet, both for a cabinet that is online, usable and has a
// PCS, so the mean stays a percentage.
int get_all_cab_soc_sum(cabinet_inside_t *cab, void *arg);
int get_all_cab_real_sum(cabinet_inside_t *cab, void *arg);

}  // namespace microgrid
