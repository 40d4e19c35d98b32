// The strategy dispatcher of a standard cabinet: the thread "EmsCtrlLoop"
// runs the strategy the control mode and the strategy type choose (the
// plan strategy, the demand strategy) or, outside the strategy mode, the
// manual-protect step every 200 ms. Leaving a strategy or entering another
// mode always passes through a zero request, so that no cabinet keeps a
// set-point that nobody maintains any more.
//
// The dispatcher's thread is the only one that runs the standard
// strategies and the manual-protect step of a standard cabinet; the
// grid-limit controllers rely on it.
#pragma once

#include <stop_token>

#include "settings/process.h"

// The dispatcher's body: runs until stop is requested.
void ems_ctrl_loop(pcs_ctrl_var_t *var, std::stop_token stop);

namespace vb::strategy {

// The stop the strategies' sleeps wait on: the dispatcher's on its thread,
// the process's shutdown elsewhere (a test running a strategy on a thread
// of its own).
std::stop_token strategy_stop_token();

}  // namespace vb::strategy
