// Services of the microgrid control that the main loop calls.
#pragma once

#include "settings/process.h"

// Starts the one-shot thread "MicrogridtopologyIni_Task", which builds the
// site model and starts the DC or AC engine; 0 or -1.
int MicrogridtopologyIni(pcs_ctrl_var_t *var);
