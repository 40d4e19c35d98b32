// The states of an AC-coupled site on the shared state record: for each of
// INIT, AWAIT, CONNECT_GRID, OFF_GRID, CF_CONNECT_GRID (on the diesel) and
// ABNORMAL its handover detection (the state's condition table), its init
// (one action step of the state's list per engine cycle) and its behaviour
// (the state's work of one cycle), and the exit callback that zeroes the
// power after every switch.
//
// An AC init reports its completion, not a state: 1 once its action list is
// complete, 0 while steps remain. _state_init runs it without switching on
// the result. INIT, AWAIT and ABNORMAL hold the site at zero with every
// cabinet and the PV commanded off; CONNECT_GRID, OFF_GRID and
// CF_CONNECT_GRID run their strategy. Each behaviour clears its own
// forced-switch request bit (ABNORMAL all of them) and waits one second,
// which paces the engine.
//
// Everything here runs on the AC engine thread "ac_microgrid"; its waits
// end on the stop token that thread binds.
#pragma once

#include <atomic>
#include <cstdint>

#include "microgrid/state_machine.h"

namespace microgrid {

// Set by the engine thread when the control mode leaves automatic: the
// first switch after the return keeps the PV set-point and zeroes only the
// PCS. Cleared by that switch's exit callback.
extern std::atomic<bool> g_skip_pv_zero_on_switch;

// The single AC state record.
current_stat_t *get_ac_state_machine();

// Fills the record afresh (every slot, the exit callback states_switch_exev)
// and switches it to STATE_INIT, which leaves last_state at STATE_AWAIT.
void ac_state_machine_Init(current_stat_t *record);

// Waits one second, then runs the current state's init: its result (1
// complete, 0 steps remain), or -1 ("Err state_init: state:%d init
// unregistered") for a missing record or init. Never switches. 0 without
// running the init when the engine was stopped during the wait.
int _state_init(current_stat_t *record);

// The exit callback: PCS set-point 0 and, unless g_skip_pv_zero_on_switch
// was set (then cleared), PV target 0 too; both dispatched. current.
RELEVANCE_STATE states_switch_exev(RELEVANCE_STATE previous, RELEVANCE_STATE current);

// Handover detections: the next state.
RELEVANCE_STATE ac_init_handover_detect(RELEVANCE_STATE current);
RELEVANCE_STATE ac_await_handover_detect(RELEVANCE_STATE current);
RELEVANCE_STATE ac_grid_handover_detect(RELEVANCE_STATE current);
RELEVANCE_STATE ac_off_grid_handover_detect(RELEVANCE_STATE current);
RELEVANCE_STATE ac_cfgrid_handover_detect(RELEVANCE_STATE current);
RELEVANCE_STATE ac_abnormal_handover_detect(RELEVANCE_STATE current);

// Inits: 1 once the state's action list is complete, else 0.
int ac_init_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);
int ac_await_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);
int ac_grid_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);
int ac_off_grid_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);
int ac_cfgrid_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);
int ac_abnormal_init(RELEVANCE_STATE previous, RELEVANCE_STATE current);

// Behaviours: 0.
int ac_init_behaviour_func(RELEVANCE_STATE current);
int ac_await_behaviour_func(RELEVANCE_STATE current);
int ac_grid_behaviour_func(RELEVANCE_STATE current);
int ac_off_grid_behaviour_func(RELEVANCE_STATE current);
int ac_cfgrid_behaviour_func(RELEVANCE_STATE current);
int ac_abnormal_behaviour_func(RELEVANCE_STATE current);

// Waits ms on the calling thread's command stop token (bind_command_stop);
// false once stop was requested.
bool ac_wait_ms(int64_t ms);

}  // namespace microgrid
