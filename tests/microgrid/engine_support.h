// Helpers of the engine tests: a blocking command run on its own thread
// while the test moves the manual clock each time it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/clock.h"

namespace vb::test {

// Runs command() on its own thread. Each time it sleeps, tick(seconds since
// the start) runs on this thread and the clock moves step_ms; once it has
// returned, tick runs once more. After limit_s seconds of the clock the
// ticks stop and the clock alone moves until the command returns. The
// command's result.
inline int run_stepped(ManualClock &clk, int64_t step_ms, const std::function<int()> &command,
                       const std::function<void(double)> &tick = {}, int64_t limit_s = 400) {
  const uint64_t start = clk.mono_ms();
  std::atomic<bool> done{false};
  std::atomic<int> result{INT_MIN};
  std::thread t([&] {
    result = command();
    done = true;
  });
  auto seconds = [&] { return static_cast<double>(clk.mono_ms() - start) / 1000.0; };
  while (!done.load()) {
    if (!clk.wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
    if (tick) tick(seconds());
    if (seconds() > static_cast<double>(limit_s)) break;
    clk.advance(step_ms);
  }
  while (!done.load()) {
    if (clk.wait_for_sleepers(1, std::chrono::milliseconds(20))) clk.advance(step_ms);
  }
  t.join();
  if (tick) tick(seconds());
  return result.load();
}

}  // namespace vb::test
