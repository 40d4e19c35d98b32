// The power steps of a DC-coupled site: while it runs on the mains, one
// step of the configured strategy each engine cycle (the plan with its
// discharge, charge and idle periods, dynamic capacity expansion, grid
// priority, PV self-consumption, PV-storage backup); while it runs off the
// grid, the off-grid step.
//
// Every strategy is built from the same blocks: the discharge capability D
// and the charge capability C (this unit's limits, or the group's with peer
// units behind the same grid meter, microgrid/peer_share.h), the release
// controller (load tracking or anti-backflow, antiReflux and its phase
// copies), the charge protections (transformer capacity, maximum demand,
// low-voltage transformer: xl_antiReflux, xl_LV_antiReflux), the peer split
// and the hand-off to the cabinets (microgrid/cabinet_split.h with PV, each
// cabinet's scale without). The controllers are the strategies' named
// copies (strategy/anti_reflux.h), shared with the standard strategies and
// the manual-protect mode.
//
// Powers in kW, PCS positive for discharge, grid positive for import. A
// value that is not a finite number never becomes a set-point (the senders
// of microgrid/distribution.h send it as 0).
//
// Everything here runs on the DC engine thread with dev_log_rwlock held for
// writing. The stop token of a step ends the peer broadcast's 500 ms wait
// at once (the engine hands its own).
#pragma once

#include <stop_token>

#include "microgrid/model/model.h"

namespace microgrid {

// One grid-connected step of the strategy in force (mode_select): 0 plan,
// 1 dynamic capacity expansion, 2 grid priority, 3 PV self-consumption,
// 4 PV-storage backup; any other value stops the PCS and the MPPT
// chargers. 0.
int Grid_connected_mode(std::stop_token stop = {});

// One step of the plan (peak-load shifting) by plan_statu: discharge (1),
// charge (2) or idle (0); another period zeroes and sends every power. A
// change of period first resets the cabinet limits and the anti-backflow
// window and stops the PCS and the MPPT chargers.
void peakLoadShifting(std::stop_token stop = {});

// The idle rule of a cabinet without the multi-cabinet split; arg points
// to the site power (double). With PV disabled, or without PV or MPPT
// devices, the cabinet's expected power is 0; otherwise its share of the
// power is taken from its PV output and its battery wish. 0.
int peakLoadShifting_stewing(cabinet_inside_t *cab, void *arg);

// PV self-consumption: the PV and the battery cover the load, the grid
// never takes more than the anti-backflow margin allows. With PV disabled
// every power is zeroed and sent.
void PhotovoltaicAbsorption(std::stop_token stop = {});
// Grid priority: as self-consumption, with the export allowance of the
// strategy (or its time-of-use segment) let into the grid. With PV
// disabled every power is zeroed and sent.
void GridPriority(std::stop_token stop = {});
// PV-storage backup: the battery charges under the charge protections (not
// from the grid when the time-of-use segment forbids it) while the PV
// beyond it covers the load.
void Emergency_backup_power(std::stop_token stop = {});
// Dynamic capacity expansion: discharge while the grid import is above
// upper_limit, charge inside the daily window while it is below
// lower_limit; the mode changes only while the PCS rest. 0.
int Dynamic_capacity_expansion(std::stop_token stop = {});

// The off-grid step: the PCS carry the island's load (their power is not
// commanded); the MPPT chargers get what the load and the battery wish
// leave for them.
void off_grid_mode();

// ---- cabinet callbacks (traverse_cab_dev_func[_arg]); each returns 0 ---------------
// The cabinet's expected power is first limited as the PCS sender limits
// it (its limits of this cycle, then what it can take now).

// Capacity expansion, discharge: MPPT target = expected power - BMS wish.
int DCE_discharge_mppt_exp_power(cabinet_inside_t *cab);
// Capacity expansion, charge: MPPT target = -BMS wish; expected power =
// max(PV output, 0) + BMS wish, at least max(site pcs_exp_power x scale,
// BMS wish), at most 0; added to the double at arg.
int DCE_charge_pcs_mppt_exp_power(cabinet_inside_t *cab, void *arg);
// Capacity expansion at rest (no caller): a charging battery takes the PV,
// a resting one passes it on; the expected power is added to the double
// at arg.
int DCE_stewing_mppt_exp_power(cabinet_inside_t *cab, void *arg);
// Off grid: the expected power is the cabinet's measured PCS output.
int off_grid_set_pcs_power(cabinet_inside_t *cab);

// Forgets the plan period of the previous cycle and the capacity
// expansion's mode. For tests only: both live for the process.
void dc_strategies_restart_for_test();
// The capacity expansion's mode: 0 none yet, 1 discharge, 2 charge.
int dc_expansion_mode();

}  // namespace microgrid
