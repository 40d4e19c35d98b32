// The power steps of an AC-coupled site. While it runs on the mains, one
// step of the strategy in force each engine cycle: the peak-valley plan
// (discharge, rest and charge periods), grid-export priority, PV
// self-consumption and PV standby; while it runs as an island, the
// off-grid step; while it runs on the diesel generator, the diesel step.
//
// Every step computes a site PCS request p (kW, positive discharges) and a
// PV target t (kW), then hands both to the dispatch: adjust_to_target (the
// PV ramp) and ac_set_power (the split over the PV inverters and the
// cabinets, microgrid/ac_dispatch.h). The computations bound the grid at
// the connection point with the strategies' named grid-limit controllers
// (strategy/anti_reflux.h): antiReflux and its phase copies keep the import
// above the anti-backflow margin, xl_antiReflux and xl_LV_antiReflux keep it
// below the transformer, demand and low-voltage ceilings (and, on the
// diesel, below the generator's rating). Their state is shared with the
// standard strategies and the manual-protect mode; one engine runs.
//
// The computations take the strategy they serve (0 peak-valley, 1 dynamic
// capacity, 2 grid-export priority, 3 PV self-consumption, 4 PV standby,
// 5 time of use) and return the direction of their request: 1 discharge,
// 2 charge, 0 none. A measured value that is not a finite number counts as
// 0; no such value reaches p or t.
//
// Everything here runs on the AC engine thread; the hand-over values are
// stored atomically for the cabinet sender threads.
#pragma once

#include "microgrid/model/model.h"

namespace microgrid {

// ---- grid-connected --------------------------------------------------------------------

// One grid-connected step: the cabinet and site limits of the
// grid-connected SOC window, then the strategy in force (mode_select). A
// grid meter that is offline (or missing), a strategy without an AC
// computation (dynamic capacity, reported once each time it is selected)
// or an unknown one send 0 to the PCS and the PV. 0.
int start_ac_connect_grid_strategy();

// The strategy entries. Peak-valley runs the period of plan_statu (1
// discharge, 0 rest, 2 charge; another value sends 0) and clears the full
// and empty flags once the period changed. Export priority,
// self-consumption and standby need the PV: without it they send 0.
void ac_Cutpeak_Fillvalley();
void ac_Grid_Priority();
void ac_Photovol_Absorp();
void ac_Meet_Standby();
// Sends 0 to the PCS and the PV.
void unknow_status_standing();

// The discharge period (strategy 0) and self-consumption (strategy 3):
// the PV and the battery cover the load within the anti-backflow margin
// (or a load-tracking share of it), per phase under per-phase control;
// d2c lets the battery take up the PV the load leaves.
void ac_start_PeakElec_process(int en_ac_d2c, int strategy);
int ac_cal_peak_pv_power(double *pcs_power, double *pv_target, int EnReflux, int EnTraceLoad, int en_ac_d2c,
                         int strategy);

// Export priority: the PV covers the load, then the allowed export, then
// the battery; the battery exports only with EnBatteryNet 1.
void ac_start_Priority_process(int strategy);
int ac_cal_priority_pv_power(double *pcs_power, double *pv_target, double allowed_export, int strategy);

// The charge period (strategy 0) and standby (strategy 4): the battery
// charges at its limit, no deeper than the transformer, demand and
// low-voltage ceilings allow (c2d: discharging to relieve them); the PV
// keeps the site from exporting. Under time of use with a period in force
// the period's export allowance and its charge-from-grid switch apply.
void ac_start_VallElec_process(int en_ac_c2d, int strategy);
int ac_cal_vall_pv_power(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux, int EnTraceLoad,
                         int en_ac_c2d, int strategy);
int ac_cal_vall_pv_power_tou(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux,
                             int EnTraceLoad, int en_ac_c2d, int strategy);
// The rest period: the battery rests unless the ceilings call for a
// discharge (c2d) or the PV would export.
void ac_start_FaltElec_process(int en_ac_c2d, int strategy);
int ac_cal_falt_pv_power(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux, int EnTraceLoad,
                         int en_ac_c2d, int strategy);

// The plan direction of the previous peak-valley step; -1 before the first.
extern vb::atomic_field<int> last_paln_statu;

// ---- off-grid and diesel -------------------------------------------------------------

// One off-grid step: the limits of the off-grid SOC window, then
// ac_start_off_process. 0.
int start_ac_off_grid_strategy();
// The off-grid computation handed to the dispatch.
void ac_start_off_process();
// The grid-forming PCS get 5 kW, the PV what the battery can take. A
// battery that runs empty (or, with a diesel, below dg_boot_soc) starts the
// diesel when the time of use allows it; an empty battery without the
// diesel sheds the load (with a load breaker) or stops every PCS with
// request 0. A normal battery reconnects the load, a full one stops the PV.
void ac_cal_off_pv_power(double *pcs_power, double *pv_target);

// One diesel step (the caller computed the limits of the grid-connected
// window): the battery charges from what the generator spares below its
// rating; once no cabinet takes charge the diesel is commanded off.
void ac_start_cf_process();
// 2 (charge); the PV target is 0.
int ac_cal_cf_pv_power(double *pcs_power, double *pv_target);

// Forgets the previous plan direction and strategy. For tests only: both
// live for the process.
void ac_strategies_restart_for_test();

}  // namespace microgrid
