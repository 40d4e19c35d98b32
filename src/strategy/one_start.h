// One-key start: brings a cabinet from any state to delivering a chosen
// power in six fixed steps (zero the request, PCS off, battery contactors
// closed, PCS connected, PCS on, the power), each writing one "EMS" control
// tag and confirming on later calls that it reads back the wanted value.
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
