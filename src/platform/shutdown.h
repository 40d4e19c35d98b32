// The process's stop request. The signal thread raises it on the interrupt
// or terminate signal; the waits of start-up (the broker wait, a command
// waiting for its reply) end early on it.
#pragma once

#include <stop_token>

namespace vb {

void request_shutdown();
bool shutdown_requested();
// Stops when the shutdown is requested.
std::stop_token shutdown_token();
// A fresh, unrequested stop. For tests only: nothing may wait on the old token.
void reset_shutdown_for_test();

}  // namespace vb
