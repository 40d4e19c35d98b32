// One-key start: brings a cabinet from any state to delivering a chosen
// power in six fixed steps (zero the request, PCS off, battery contactors
// closed, PCS connected, PCS on, the power). Each step commands through one
// "EMS" control tag ("EMS.SetPower", "EMS.OnOff", "EMS.BmsUpper",
// "EMS.SetConnect") and is done only once the equipment reports the goal on
// a later call, never because the tag it wrote reads back:
//   1 the request reads 0 and every PCS's measured power is within 1 kW of 0;
//   2 every PCS reports that it is off (pe_get_onoff);
//   3 every BMS reports its contactors closed ("ContactorState", else its
//     adapter's get_connect); the close is commanded only while every PCS
//     still reports off, and a BMS without such feedback fails the step;
//   4 every PCS reports that it is connected (pe_get_connect);
//   5 every PCS reports that it runs (pe_get_onoff);
//   6 the request reads the power within 1 kW, every PCS still runs and the
//     measured power does not run against the request (the limits may hold
//     it below the request).
// The PCS are those the commands address (group_commands.h); a feedback that
// cannot be read, or a device off line, gives "Failed".
// An operator's client drives the sequence with small JSON commands through
// one_start_loop; the process keeps one sequence, made on the first call.
#pragma once

#include <cjson/cJSON.h>

#include <string>

enum one_start_status {
  one_start_no_start = 0,
  one_start_processing = 1,
  one_start_completed = 2,
  one_start_stoped = 3,
};

enum one_start_it_status {
  one_start_it_no_start = 0,
  one_start_it_processing = 1,
  one_start_it_pass = 2,
};

struct one_start_it;
// A step's operation: par is the command's "par" object, or NULL.
typedef int (*one_start_it_fun)(one_start_it *it, const cJSON *par);

// One step of the sequence.
struct one_start_it {
  const char *name;
  one_start_it_status status;
  char message[256];  // a message id, translated when the status is built
  one_start_it_fun fun;
};

struct one_start;
// One command: its name and its operation on the sequence.
struct one_start_cmd {
  const char *cmd;
  int (*fun)(one_start *os, const cJSON *par);
};

// The sequence.
struct one_start {
  std::string no;  // not read
  one_start_status status;
  int it_size;
  int cur_it;  // the current step; it_size once the last has been passed
  one_start_it *it;
  const one_start_cmd *cmd;
  int cmd_size;
};

// Runs one command, a JSON object: "opt" (the command: "start", "stop",
// "set", "get") and "par" (an object; "set" takes "setpower", kW, for the
// last step). Returns a newly allocated formatted JSON reply, which the
// caller frees with cJSON_free (NULL only when memory runs out): the status
// object with "opt" and "code" 0; or "opt" = "opt" and "code" -100 ("opt"
// missing), -101 (unknown command), -102 (text not JSON). The reply is also
// printed to standard output as "one_start_loop <reply>".
char *one_start_loop(const char *opt);

// The status object: "status" (the sequence status) and "it", one object
// per step in order with "name", "status" and "message" (names and
// messages in the current language). A new tree the caller deletes.
cJSON *one_start_get_status(const one_start *os);
