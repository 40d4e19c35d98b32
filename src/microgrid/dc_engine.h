// The DC microgrid engine: the thread "dc_microgrid" that drives the DC
// state machine every 400 ms, and the six DC states (INIT, AWAIT,
// CONNECT_GRID, OFF_GRID, CF_CONNECT_GRID on the diesel, ABNORMAL).
//
// A cycle refreshes the site model and, in every control mode, first asks
// whether any PCS may run (the actuation's stop states: a system fault or
// fire, both directions prohibited, a BMS off line, an operator's standing
// off command): while one holds, PCS and MPPT are stopped every cycle and
// nothing else runs. Otherwise it honours the control mode (manual: PCS
// and MPPT stopped on each entry into the mode, then nothing; manual
// protect: stopped on each entry, then the manual-protect step), applies
// the time-of-use custom values, publishes the state in
// "EMS.StateMachine", lets the state decide the next one and runs its
// behaviour. The thread holds dev_log_rwlock for writing for the whole
// cycle and releases it only during the 400 ms pause. Every wait watches
// the thread's stop token: state_machine_stop ends the thread within one
// wait, and the thread's last act is a 0 to every PCS and MPPT set-point.
#pragma once

#include <cstdint>
#include <stop_token>

#include "microgrid/state_machine.h"

namespace microgrid {

// The DC state machine's record; null until state_machine_Init.
extern current_stat_t *state_machine_Micgp;

// Fills the six states and the exit hook, refreshes the model once,
// switches to STATE_INIT and starts the thread "dc_microgrid"; 0, or 1 when
// the thread could not be named or was already running (logged).
int state_machine_Init();
// Asks the thread to stop and waits for it (it zeroes every set-point
// before it ends); nothing when none runs.
void state_machine_stop();
// The thread body; returns once stop is requested.
void state_machine_pthread(current_stat_t *record, std::stop_token stop);

// 1 when the strategy in force (choose_func) is time of use (traced and
// logged), else 0.
int TOU_userdef_mode();
// Writes the custom values of the current time-of-use segment to their
// full-name tags where the tag holds another value. 0.
int execute_TOU_userdef();

// The per-cabinet rule of the diesel state with capacity protection: the
// MPPT target and the expected PCS power from the cabinet's BMS wish;
// the MPPT target is added to the double at sum. 0.
int peakLoadShifting_pcs_mppt_exp_power(cabinet_inside_t *cab, void *sum);
// MPPT target = expected PCS power - BMS power, added to the double at sum. 0.
int mppt_exp_power_set(cabinet_inside_t *cab, void *sum);

// Cycles the thread has started since the program began (tests).
uint64_t dc_engine_cycles();

}  // namespace microgrid
