// The start of the microgrid engine (MicrogridtopologyIni, microgrid.h) and
// the screen data: the one-shot start thread builds the site model, waits
// for a cabinet group, loads the start-time parameters and starts the DC
// or AC engine and the thread "micro_screen", which publishes the site's
// summary values to "EMS" tags once a second.
#pragma once

#include "microgrid/model/model.h"
#include "tagdb/tag.h"

struct UD_log;

namespace microgrid {

// Starts the DC engine (state_machine_Init). 0.
int start_dc_microgrid();
// Starts the AC engine (microgrid/ac_engine.h): the start values, the
// cabinet sender threads, the state record, "micro.log" and the thread
// "ac_microgrid". 0, or -1 when the thread cannot be started.
int start_ac_microgrid();

// Enable rule of "dc_micro.log": bit 1 of the trace mask ud_log_Level.
int set_micro_log_en(UD_log *self);
// Makes an engine's trace buffer of file (under that rule) into slot, once:
// a slot that holds one keeps it.
void open_engine_trace(UD_log *&slot, const char *file);

// Sums the tag over the numbered devices dev, dev1 ... dev19 (the pass
// stops at the first name missing from the tag database). 1: some value was
// a double, *value holds the sum as a double; 0: all were integers, *value
// holds the integer sum; -1: nothing read, *value untouched.
int value_Concentration(const char *dev, const char *tag, tag_value_t *value);

// Read the tag with the full name nod as an integer or a double through the
// tag database, without a log line; the read's code (0 success, -1 absent).
int collector_read_one_int_data_del_log(const char *nod, int *resp_val);
int collector_read_one_float_data_del_log(const char *nod, double *resp_val);

// Adds the sum of Vol x Cur over the cabinet's BMS to *value (W). 0.
int get_all_bms_power(cabinet_inside_t *cab, double *value);

// One pass of the screen data (the thread runs one a second).
void flush_screen_control_data();

}  // namespace microgrid
