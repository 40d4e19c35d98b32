// The program's entry: the signals, the command line, the repair of the
// north MQTT settings pair, and `process_main`, which prepares the logs and
// settings, runs the start-up and hands the thread to the main loop.
#pragma once

#include "settings/process.h"

// ---- signals -----------------------------------------------------------------------------------
// The interrupt and terminate signals are blocked in every thread and taken
// by one thread "sig_wait", which calls sig_handler outside signal context.
// Called first by process_main and again by the start-up; the second call
// does nothing.
void sig_init(void);
// Logs the signal, sets rx_sig and the process's stop request; without EMS
// logic it ends the process at once with status 0.
void sig_handler(int signo);
// Ends the signal thread (orderly stop).
void sig_stop(void);

// ---- command line ------------------------------------------------------------------------------
struct cli_options {
  bool console = false;         // -c
  bool version = false;         // -v
  bool delete_history = false;  // -d
  int proto_level = -1;         // -L, applied when 0..7
  int ems_level = -1;           // -l, applied when 0..7
};

inline constexpr const char *kOptionString = "n:m:vhtcguepdl:L:";

// Parses the options into the block and opts. -1: go on; otherwise the
// process ends now with that status (-t, -h, an unknown option or a
// missing argument, after printing what they print).
int parse_command_line(pcs_ctrl_var_t *var, int argc, char **argv, cli_options *opts);

// The -m argument "address:port:user:password" (the password is the rest,
// colons allowed). An empty password is taken from the file named by
// VANTOR_MQTT_PASS_FILE (its first line), else from VANTOR_MQTT_PASS.
void parse_mqtt_argument(const char *arg, north_mqtt_param *out);

void print_help(void);
void print_version(void);

// ---- files -------------------------------------------------------------------------------------
// Keeps "/app/config/north/mqtt_north_cfg.json" when its "standard" array
// has more than one entry (the copy is removed); otherwise the copy replaces
// it. -1 when the file cannot be read, else 0.
int check_and_handle_mqtt_config(void);
// Removes "/app/database/opc-history.db".
int delete_history(void);

// ---- the process -------------------------------------------------------------------------------
// Runs the program; the status the process ends with.
int process_main(int argc, char **argv);
