// The main loop: the control machinery that needs the loaded "EMS" device,
// then one pass about every second (per-pass bookkeeping, a 3 s block of
// slower work, and every 10 s or at once when asked the mailbox of the
// process control block: saves, restart, reboot and the orderly stop).
#pragma once

#include <cstdint>

#include "settings/process.h"

// Runs the loop on the calling thread. Without EMS logic it only sleeps
// (the signal handler ends the process). With it, it returns 0 after the
// pass that saw rx_sig: the pending saves of that pass are written first.
int ems_loop(pcs_ctrl_var_t *var);

// The save block of the exit pass (no restart or reboot command is sent),
// then the exit lines. 0.
int ems_exit_pass(pcs_ctrl_var_t *var);

// Stops every thread the program started; returns status.
int ems_stop(pcs_ctrl_var_t *var, int status);

// Requests the daily meter clock sync ("PCS_METER.SyncTime") once a day in
// hour 01; 0.
int check_sync_date_time(void);
// Computes "EMS.MeterError"; -1 when set, else 0. The 3 s block runs it on
// every cabinet, a slave's too: an off-line grid meter under a protection
// that needs it stops the slave's own PCS as it stops a master's.
int check_meter(void);
// Clears "EMS.MeterError" when it is 1; 0.
int meter_error_clean(void);
// 1 when the service manager reports the unit active, else 0.
int is_service_active(const char *name);

// The restart command for a board name (nullptr: unknown board).
const char *restart_command(const char *board_name);
