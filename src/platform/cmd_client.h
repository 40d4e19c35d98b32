// Command client: the program does not start shell commands for its
// maintenance work itself; it asks the command server, a separate process
// listening on the local MQTT broker, to run them and, when asked to, waits
// for the exit status and the output.
//
// Protocol with the command server:
//   request on "ipc/cmdsvr/call/vantor_bridge":
//     {"name":"vantor_bridge","argv":["/bin/sh","-c",<command>],"timeout":<s>,"seq":<n>}
//   reply on "ipc/cmdsvr/resp/vantor_bridge":
//     {"seq":<n>,"status":<exit status>,"resp":<output>,"timedout":<0|1>}
//
// The command text goes to a shell. Every outside value put into it must be
// validated and quoted with vb::shell_quote (platform/shell.h).
#pragma once

#include <condition_variable>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/list.h"
#include "platform/mqtt_session.h"

// One waiting call; lives on the caller's stack for the duration of the call.
struct CMD_INFO {
  int seq = 0;
  int status = -1;
  int timeout = 0;   // the reply's "timedout"
  std::string resp;  // the reply's text; empty for none
  std::condition_variable_any cmd_info_sem;
  int posted = 0;    // replies stored since the call was linked
};

// List node of a waiting call.
struct cmd_write_list_t {
  list_head list;
  CMD_INFO *cmdInfo;
};

// Creates the session to the local broker (vb::local_broker_host/port, no
// login) under client_id, subscribes to the reply topic and waits up to 30 s
// (one check a second on the clock in force) for the connection. 0, also
// when the wait ran out (the session keeps trying in the background) or the
// process stop (platform/shutdown.h) ended it; -1 when the session cannot be
// made or a client is already running.
int cmd_client_init(const char *client_id);

// Runs arg on the command server.
//   getreturn 0: sends the request and returns at once: 0 when it was handed
//     to the network, the session's non-zero code otherwise. dist_arg is not used.
//   getreturn non-zero: sends and waits up to timeout seconds (monotonic)
//     for the reply (the process stop ends the wait early). -1 when no
//     reply came in time or the reply says "timedout"; the session's non-zero code when the request could not be
//     sent (returned once the wait has run out); otherwise the reply's
//     "status". The reply's text is discarded when dist_arg is NULL; when
//     *dist_arg is NULL it is handed over in *dist_arg (malloc'd, the caller
//     frees it with free()), and *dist_arg stays NULL when no text came. A
//     *dist_arg that already points to a buffer is left alone (no size is
//     known) and the text is dropped.
// Any thread.
int cmd_call(const char *arg, int timeout, char **dist_arg, int getreturn);
// As cmd_call, and a request on stop also ends the wait as if no reply came.
int cmd_call(const char *arg, int timeout, char **dist_arg, int getreturn, std::stop_token stop);

// Sends one echo request to testip with the system's ping (deadline
// timeout_s seconds, output discarded) through the command server and
// waits at most timeout_s seconds for its exit status: 0 when the address
// answered, else -1. testip must be IPv4 dotted text, an IPv6 address or a
// host name (vb::is_ping_host); anything else is refused with a log line before any
// command is sent, and counts as not answering. The address goes to the
// shell as one quoted argument. A request on stop ends the wait (-1).
int Ping_Test_IP(const char *testip, int timeout_s, std::stop_token stop = {});

namespace vb {
// True for IPv4 dotted text (four numbers 0..255), an IPv6 address (as
// inet_pton reads it) or a host name (labels of letters, digits and '-', not
// starting or ending with '-', joined by '.', at most 253 characters).
bool is_ping_host(std::string_view host);
}  // namespace vb

// Message callback of the session: stores a reply in the call waiting for
// its number and wakes that call. Always 0.
int cmd_client_recv_msg(void *user_data, mqtt_message_t *msg);

// Disconnects and frees the session (orderly stop, tests). Calls still
// waiting run into their time-out. cmd_client_init may be called again.
void cmd_client_shutdown();
