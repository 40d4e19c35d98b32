// The switching half of the DC command layer: all PCS of the site on or
// off and grid-connected or off-grid, each checked against what the PCS
// report and resent until they follow or two minutes have passed; the
// automatic turn-off of idle PCS; the same through the cabinets' own tags
// (AC sites); a generic write-and-verify over a device's functions.
//
// Every command here runs on the engine thread (with dev_log_rwlock held
// for writing on a DC site) and blocks it while it waits. A verified walk
// resends once its resend period has passed since its last send, whatever
// the length of one check, and ends early, as a failure, once the engine's
// stop token (bind_command_stop) is asked to stop.
#pragma once

#include <stop_token>

#include "microgrid/model/model.h"

namespace microgrid {

// Appends to the DC engine's trace buffer "dc_micro.log" once the engine
// start made it; nothing before.
void dc_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The outcome of a command for the operator: the trace line and the
// business log line (level 5, area, object obj) of failure or success,
// each formatted with the commanded value.
void log_command_outcome(bool failed, int value, int area, const char *obj, const char *trace_failed,
                         const char *trace_done, const char *log_failed, const char *log_done);

// The stop token the waits of the commands on this thread watch; empty
// (never stops) until set. The engine threads bind theirs at start.
void bind_command_stop(std::stop_token stop);
std::stop_token command_stop();

// ---- site commands: 0 success, non-zero failure --------------------------------------
//
// A start (1) is never sent while a stop state holds (power_stop_reason of
// the actuation: a system fault, both directions prohibited, a BMS off
// line, an operator's off command): the command returns 0 at once with
// nothing sent (said once per episode), and a stop that comes during a
// walk withholds its resends. The engines keep the site stopped meanwhile
// and command the start again once the stop has ended.

// Switches every PCS on (1) or off (0) and verifies; 1 on a site that is
// neither DC nor AC.
int set_pcs_onoff(int flag);
// Switches every PCS to grid-connected (1) or off-grid (0) and verifies.
int set_pcs_connect(int flag);

// The verified PCS walks: nothing is sent when every PCS already reports
// the request; else the request goes to every PCS at once and again each
// 30 s (connect: 20 s) since the last send, a check follows every second,
// and the walk gives up 120 s after its start with the last check.
int set_all_pcs_onoff_tag(int flag);
int set_all_pcs_connect_tag(int flag);
// The automatic turn-off of idle PCS first (it may turn the request into
// off), then set_all_pcs_onoff_tag and the result log.
int set_all_pcs_onoff_tag_pcs_auto(int flag);
// The same through every cabinet's "OnOff" or "SetConnect" tag, checked
// against the cabinets' reports; 1 after 120 s without agreement.
int set_all_pcs_onoff_lc(int flag);
int set_all_pcs_connect_lc(int flag);

// ---- walk callbacks (traverse_pcs; value points to an int) ----------------------------

int traverse_pcs_callback_set_onoff(_pcs_t *pcs, const char *tag, void *value);      // 0
int traverse_pcs_callback_check_onoff(_pcs_t *pcs, const char *tag, void *value);    // 0 equal, -1
int traverse_pcs_callback_set_connect(_pcs_t *pcs, const char *tag, void *value);    // 1 send failed
// Refreshes the model, then 0 when the PCS's PF_network equals the value, -1.
int traverse_pcs_callback_check_connect(_pcs_t *pcs, const char *tag, void *value);
// The same comparison without the refresh.
int traverse_pcs_check_connect(_pcs_t *pcs, const char *tag, void *value);
// 0 when every PCS's PF_network equals flag (no refresh), else non-zero.
int check_all_pcs_connect_status(int flag);

// ---- cabinet callbacks (traverse_cab_dev_func) ------------------------------------------

int set_cab_onoff(cabinet_inside_t *cab);     // writes the onoff request to its "OnOff"; 0
int get_cab_onoff(cabinet_inside_t *cab);     // refreshes; 1 when its onoff differs
int set_cab_connect(cabinet_inside_t *cab);   // writes Grid_offgrid to its "SetConnect"; 0
int get_cab_connect(cabinet_inside_t *cab);   // refreshes; 1 when its connect differs

// ---- generic write-and-verify through a device's adapter functions ---------------------

// 0 at once when the read through tagname_get already equals value_check;
// else writes value_set through tagname_set, sleeps sleep_time seconds and
// reads back, until equal (0) or overtime seconds have passed (1).
int set_value_check_value_int(int value_set, int value_check, const char *dev_name, const char *tagname_set,
                              const char *tagname_get, int sleep_time, int overtime);
// The same for doubles (equal within 1e-6), always writing at least once.
int set_value_check_value_double(double value_set, double value_check, const char *dev_name, const char *tagname_set,
                                 const char *tagname_get, int sleep_time, int overtime);

// Forgets the automatic turn-off's idle timer (tests).
void pcs_auto_reset_for_test();

}  // namespace microgrid
