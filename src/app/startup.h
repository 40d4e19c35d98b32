// The ordered start-up: builds the tag database from the device
// configuration, loads the energy-management configuration, builds the
// internal "EMS" device and starts every subsystem's services, then the
// engine (OPC UA server thread, channel threads, north servers).
#pragma once

#include "settings/process.h"

// Runs the start-up on the main thread. 0, also when a stop request arrived
// during one of its waits or the OPC UA server could not be made (which asks
// for the exit status 0): the remaining steps are skipped and the main loop
// makes its exit pass at once. Otherwise the status the process ends with
// (the data-disk path cannot be found).
int ems_init(pcs_ctrl_var_t *var);

// Checks that the data disk is mounted ("SsdNotExist"): the command's status
// (0 mounted). *exit_status gets a non-zero status the process ends with
// when the data-disk path cannot be found.
int judge_ssd_exist(int *exit_status = nullptr);

// The fixed serial text of the binary-flow topics.
inline constexpr const char *kBinaryFlowTopicSn = "vantor";
