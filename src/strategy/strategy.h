// Services of the energy strategies and the grid protection that the
// start-up and the main loop call.
#pragma once

#include "settings/process.h"

// Starts the thread "loop_1s_task" (grid-power sampling, monthly maximum
// demand); 0, or -1 when the thread cannot be created.
int p1_filter_task_init(void);
// Ends "loop_1s_task" (within a second) and waits for it.
void p1_filter_task_stop(void);
// Starts the thread "EmsCtrlLoop", the strategy dispatcher of a standard
// cabinet; 0, or -1 when the thread cannot be created.
int stratagy_period_ctrl_init(pcs_ctrl_var_t *var);
// Ends "EmsCtrlLoop" (within a strategy pass, after its zero request) and
// waits for it.
void stratagy_period_ctrl_stop(void);
// Starts the thread "heat_task" (thermal management of the cabinet, or of
// every member with en_lc set); 0.
int heat_management_main(int en_lc);
// Ends "heat_task" (within a pass) and waits for it.
void heat_management_stop(void);

// The G100 export-limitation protection's record; one global instance,
// passed by address.
struct g100_protect_t;
extern g100_protect_t g100_protect;

// Opens the G100 history store and restores the protection state; 0, or -1
// when the store cannot be opened.
int g100_protect_init(g100_protect_t *protect);
// One protection step, once per main-loop pass.
int g100_protect_task(g100_protect_t *protect);
