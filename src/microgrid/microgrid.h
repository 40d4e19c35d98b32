// Services of the microgrid control that the main loop calls.
#pragma once

#include "settings/process.h"

// Starts the one-shot thread "MicrogridtopologyIni_Task", which builds the
// site model and starts the DC or AC engine; 0 or -1.
int MicrogridtopologyIni(pcs_ctrl_var_t *var);

namespace vb::microgrid {

// Fills the hook table of the strategies (microgrid/model/model_seams.h)
// with the engine's functions; once at start, before any engine or
// strategy thread runs.
void install_hooks();

// Ends every thread of the microgrid engine (the start thread, the DC
// engine, the screen data), each within one of its waits; nothing for a
// thread that does not run. The main loop's orderly stop calls it.
void microgrid_stop();

}  // namespace vb::microgrid
