// The AC microgrid engine: its start values, its start (the cabinet sender
// threads, the state record, the trace "micro.log" and the engine thread
// "ac_microgrid") and the thread's cycle.
//
// Every cycle first asks whether a stop state holds (power_stop_reason of
// ems/actuation.h: a system fault, both directions prohibited, a BMS off
// line, the standing off command): while one does, in every control mode,
// every cabinet and the PV are held at 0 and neither a manual-protect step
// nor a state's init or behaviour runs (in automatic control the states'
// detection and switch still run).
//
// In automatic control ("ControlMode" 1) a cycle runs the current state's
// init until its action list is complete, publishes the state in
// "EMS.StateMachine", lets the state's condition table decide the next one
// (a switch zeroes the power) and runs the state's behaviour; the one-second
// waits in the init and the behaviours pace it. Each entry into manual (0)
// or manual protect (2), from any other mode, zeroes PCS and PV and stops
// the PV once (leaving automatic control, "EMS.SetPower" and
// "EMS.SetRePower" too: they showed the measured power, no operator's
// request); later cycles run one manual-protect step, and the machine is
// held in STATE_INIT with every action list back at its first step, so that
// the return to automatic starts over (the PCS at 0 at once, the PV
// set-point kept at the first switch). The hand-over belongs to a mode
// only once its entry zero is done (ac_handover_mode). The traces
// "micro.log" and "dc_micro.log" are flushed after every cycle.
//
// The engine thread is the only writer of the state record, cut_flag and
// the hand-over commands and set-points; microgrid_stop ends it and the
// sender threads, which leave every cabinet's set-points and the PV
// inverters at 0.
#pragma once

#include <cstdint>
#include <stop_token>

#include "microgrid/state_machine.h"

namespace microgrid {

// The display names of the AC states (the state log).
struct micro_state_tab_t {
  RELEVANCE_STATE state;
  const char *name;
};
extern const micro_state_tab_t micro_state_tab[STATE_MAX];

// The AC start values of the model: every command and feedback -1 (none
// yet), every set-point 0, the cabinets online with BMS limits of 100 kW
// each way and capacity 100, a fresh cut_flag of 128 bits; then the
// cabinets' static shares.
void ac_microgrid_param_Init();

// Once per cycle: "EMS.TotalPvPower", "EMS.TotalPcsPower" and "EMS.AverSoc",
// then the site's powers and SOC and the engine's parameters at DEBUG, to
// "micro.log" and the business log.
void inf_printf();

// The engine thread's body; returns once stop is requested.
void ac_state_machine_pthread(current_stat_t *record, std::stop_token stop);

// Ends the engine thread, then the sender threads, whose last act sends 0
// to every cabinet's "SetPower" and phase set-points and to the PV
// inverters; the model keeps no handed-over set-point. Nothing for a thread
// that does not run (a site without AC engine is not written to).
void ac_microgrid_stop();

// Cycles the engine thread has begun since the program started (tests).
uint64_t ac_engine_cycles();

}  // namespace microgrid
