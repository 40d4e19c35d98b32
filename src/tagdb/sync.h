// Synchronisation objects of a channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/clock.h"

namespace vb {

// A counting semaphore whose timed wait runs on the monotonic clock in
// force (an injected clock in tests) and ends early on a stop request.
class counting_sem {
 public:
  void post() {
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_one();
  }
  // Takes one count, waiting up to timeout_ms; false on time-out or stop.
  bool wait_ms(int64_t timeout_ms, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!vb::wait_for(cv_, lk, timeout_ms, stop, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  // The same until the clock in force reads deadline_ms (mono ms).
  bool wait_until_ms(uint64_t deadline_ms, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!vb::wait_until(cv_, lk, deadline_ms, stop, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  bool try_wait() { return wait_ms(0); }
  long count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  long count_ = 0;
};

}  // namespace vb
