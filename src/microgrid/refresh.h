// The refresh of the site model: the control parameters from the "EMS"
// tags, every device of the site through the readers, the breaker and
// diesel signals, and the site values derived from them (PCS power, load,
// the SOC window in force, the grid state). A handful of results go back
// out as "EMS" tags.
//
// A DC site refreshes at the start of each engine cycle with
// dev_log_rwlock held for writing; an AC site on the AC engine thread
// without the lock. The refresh takes no lock of its own and allocates
// nothing; tag writes are queued to the "EMS" channel and seen by later
// reads once it has applied them.
#pragma once

#include "settings/process.h"

namespace microgrid {

// One refresh of the model; always 0. Every cabinet reader runs over every
// cabinet: a reader's failure code is logged for its cabinet and the walk
// goes on, so one failing device never freezes the data of the cabinets
// after it.
int Relevant_data_refresh();

// The start-time parameters: the topology switches from the cabinet
// settings (never re-read while the process runs), the configured limits
// and the SOC windows. Once, before the engine starts.
void microgrid_cfg_flush(pcs_ctrl_var_t *var);

// The next refresh computes the load again at once (as the first one does).
void refresh_forget_load_time();

}  // namespace microgrid
