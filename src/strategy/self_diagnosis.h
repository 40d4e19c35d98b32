// Self-diagnosis: fixed lists of commissioning checks run one after another
// on the thread "self_diagnosis" for the local cabinet or one group member.
// The factory suite (11 checks) looks at a cabinet at rest, the charge suite
// (8 checks) at one that charges. Progress and results go to the event log
// (LOG_CODE_DIAGNOSIS, object "EMS": 1 start with the number of checks, 2
// passed or 3 not passed per check, 4 the end with the counts) and are read
// back as JSON with self_diagnosis_get_status.
//
// A member number that is neither empty nor "LC" prefixes every device name
// ("<no>.BMS"); otherwise the local names are used.
//
// Every wait of a run (the 1 s pauses, the samples of the charge suite, the
// pings) is on the clock in force and ends on a stop, so self_diagnosis_stop
// returns with the thread finished.
#pragma once

#include <cjson/cJSON.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/worker.h"

enum self_diagnosis_status {
  self_diagnosis_no_start = 0,
  self_diagnosis_processing = 1,
  self_diagnosis_completed = 2,
  self_diagnosis_stoped = 3,
};

enum self_diagnosis_it_status {
  self_diagnosis_it_no_start = 0,
  self_diagnosis_it_processing = 1,
  self_diagnosis_it_pass = 2,
  self_diagnosis_it_no_pass = 3,
};

// A check: called with the suite's member number; gives pass or no pass and
// the message to show (left empty for none), or processing when stop ended
// one of its waits.
typedef self_diagnosis_it_status (*self_diagnosis_fun)(const char *no, std::string &message, std::stop_token stop);

struct self_diagnosis_it {
  const char *name;  // translated once at process start
  self_diagnosis_it_status status;
  std::string message;
  self_diagnosis_fun fun;
};

// The check tables and their sizes.
extern self_diagnosis_it factory_it[];
extern const int factory_it_count;  // 11
extern self_diagnosis_it charge_it[];
extern const int charge_it_count;  // 8

struct self_diagnosis {
  char no[32] = {};  // member number, at most 31 characters; "" local
  self_diagnosis_status status = self_diagnosis_no_start;
  int it_size = 0;
  int cur_it = 0;                    // the check being run (0-based)
  std::vector<self_diagnosis_it> it;  // the suite's copy of its table
  bool running = false;              // a run is recorded (start refuses)
  mutable std::mutex mu;             // guards the fields above
  std::mutex ctl_mu;                 // orders start, stop and deinit
  vb::NamedWorker thread;
};

// A new suite over factory_it or charge_it, or over it[0 .. it_size-1];
// nullptr when out of memory or the table is empty. The caller deletes it
// (after self_diagnosis_stop).
self_diagnosis *factory_diagnosis_new(const char *no);
self_diagnosis *charge_diagnosis_new(const char *no);
self_diagnosis *self_diagnosis_new(const char *no, const self_diagnosis_it *it, int it_size);
// Every check reset, the member number copied (at most 31 characters),
// status no_start. 0; -1 for no suite.
int self_diagnosis_init(self_diagnosis *this_p, const char *no, const self_diagnosis_it *it, int it_size);
// Resets every check and the status and starts the run: 0 started, -1 a run
// is still going, -2 the thread could not be started. -3 and -4 (preparing
// the thread) are kept for callers; this build does not return them.
int self_diagnosis_start(self_diagnosis *this_p);
// Ends a run and waits for its thread: -2 no suite, 0 otherwise; the status
// becomes stopped when a run was going. The check in progress gets no event.
int self_diagnosis_stop(self_diagnosis *this_p);
// Checks left in processing go back to no_start.
void self_diagnosis_stop_handle(self_diagnosis *this_p);
// Every check back to no_start with no message (the suite status stays).
void self_diagnosis_deinit(self_diagnosis *this_p);
// {"status": n, "it": [{"name", "status", "message"}, ...]}, read whole
// under the suite's lock; the caller deletes it. nullptr for no suite.
cJSON *self_diagnosis_get_status(self_diagnosis *this_p);

// Registers the translators of factory_it and charge_it (the
// TRANSLATE_FACTORY and TRANSLATE_CHARGE slots). Call before
// init_multilanguage().
void self_diagnosis_register_table_translators(void);
