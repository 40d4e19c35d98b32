// The process's stop request. The signal thread raises it on the interrupt
// or terminate signal; the waits of start-up (the broker wait, a command
// waiting for its reply) end early on it.
//
// A component that must end the whole process (for the service manager to
// start it again) asks for it with request_exit: the same stop request,
// plus the exit status the program's entry returns after its orderly stop.
#pragma once

#include <optional>
#include <stop_token>

namespace vb {

void request_shutdown();
bool shutdown_requested();
// Stops when the shutdown is requested.
std::stop_token shutdown_token();

// Requests the shutdown and the process's exit status; the first request's
// status holds. Then calls the exit hook, on the calling thread.
void request_exit(int status);
// The status of the first request_exit, if there was one.
std::optional<int> requested_exit_status();
// What request_exit calls after recording the status (the program's entry
// sets it to raise its main loop's stop flag); nullptr for nothing.
void set_exit_hook(void (*hook)());

// A fresh, unrequested stop and no exit status. For tests only: nothing may
// wait on the old token.
void reset_shutdown_for_test();

}  // namespace vb
