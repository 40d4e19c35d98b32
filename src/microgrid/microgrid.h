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

}  // namespace vb::microgrid
