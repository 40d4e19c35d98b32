// The breaker and diesel commands of a DC site. The program commands the
// grid-tie breaker (ICB), the load breaker (LCB) and the diesel generator
// through the "EMS" control tags "IcbCtrl", "LcbCtrl" and "DgCtrl" (1
// close or start, 0 open or stop) and learns their positions from the
// feedback tags "ConnSign", "IcbSign", "LcbSign" and "DgSign", which the
// refresh copies into DI/DO entry 0 of the model. What carries these tags
// to the hardware (a linkage rule, a DI/DO device) is the site's mapping.
//
// Runs on the DC engine thread with dev_log_rwlock held for writing; a
// verified command blocks the cycle while it waits (its waits end on the
// command stop token, pcs_commands.h).
#pragma once

namespace microgrid {

// Closes (1) or opens (0) the grid-tie breaker. Nothing is written while
// the breaker is not under program control or its feedback already shows
// the position. flag 1 verifies: the command is repeated each second until
// the feedback follows (0) or more than 9 s have passed (1).
int dido_set_icb(int set_value, int flag);
// Starts (1) or stops (0) the diesel generator; the command is stored also
// when no diesel is enabled. Unverified: 0. flag 1 repeats the command
// every 10 s while the feedback differs, for up to 200 s: 1 when it never
// follows.
int set_dg_statu(int set_value, int flag);
// 1 when the grid connection feedback (conn_sign) is 1, else 0.
int get_dg_statu();
// Commands the load breaker; flag 1 verifies for at most 10 s (1 when the
// feedback never follows).
int dido_set_lcb(int set_value, int flag);
// Writes the three stored commands again: "EMS.DgCtrl", "EMS.LcbCtrl",
// "EMS.IcbCtrl", in this order. 0.
int dido_dg_ctrl_set();
// The first diesel meter's active power when a diesel meter is
// registered, else 0.
double GD_get_out_power();

}  // namespace microgrid
