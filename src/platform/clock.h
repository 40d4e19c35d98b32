// Clocks and waits. Periods, timeouts and intervals run on a monotonic
// clock; wall-clock (epoch) time is only for what users and peers see.
// Both come from one Clock, which a test replaces with a ManualClock so that
// it moves time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace vb {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds (unaffected by setting the date).
  virtual uint64_t mono_ms() const = 0;
  // Milliseconds since the Unix epoch.
  virtual int64_t epoch_ms() const = 0;
  // Sleeps ms milliseconds of this clock's time, or until stop is requested.
  // Returns false when woken by the stop request.
  virtual bool sleep_ms(int64_t ms, std::stop_token stop) = 0;
  // Longest stretch of real time a timed wait may block before it looks at
  // this clock again.
  virtual std::chrono::milliseconds wait_slice(int64_t remaining_ms) const = 0;
};

// The system clocks: CLOCK_MONOTONIC and CLOCK_REALTIME.
class SystemClock final : public Clock {
 public:
  uint64_t mono_ms() const override;
  int64_t epoch_ms() const override;
  bool sleep_ms(int64_t ms, std::stop_token stop) override;
  std::chrono::milliseconds wait_slice(int64_t remaining_ms) const override;
};

// A clock that only moves when told to. Sleepers wake when advance() carries
// the time past their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t mono_start_ms = 1'000'000, int64_t epoch_start_ms = 1'767'225'600'000);
  uint64_t mono_ms() const override;
  int64_t epoch_ms() const override;
  bool sleep_ms(int64_t ms, std::stop_token stop) override;
  std::chrono::milliseconds wait_slice(int64_t remaining_ms) const override;

  void advance(int64_t ms);
  void set_epoch_ms(int64_t epoch_ms);  // a date change: monotonic time stays
  // Number of threads blocked in sleep_ms whose deadline is still ahead (a
  // sleeper that advance() has made due no longer counts, even before it
  // has woken), so waiting for sleepers after an advance waits for them to
  // sleep again.
  int sleepers() const;
  // Blocks (real time, bounded) until at least n threads sleep; false on timeout.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // For a clock going out of use: every sleep ends now, and every later
  // one at once, false as after a stop request; then waits (real time,
  // bounded) until no thread is inside sleep_ms. false on timeout.
  bool release(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  uint64_t mono_;
  int64_t epoch_;
  std::multiset<uint64_t> deadlines_;  // of the threads in sleep_ms
  bool released_ = false;

  int pending_locked() const;
};

// The clock in force (a SystemClock unless a test installed another).
Clock &clock();
// Installs a clock; nullptr restores the system clock. Not for use while
// threads are running.
void set_clock(std::shared_ptr<Clock> c);

// Installs a ManualClock for the lifetime of the object. At its end the
// system clock is back and the manual one is released (above), so a thread
// still sleeping on it, a detached one included, wakes instead of sleeping
// on a clock that is gone.
class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock &) = delete;
  ScopedManualClock &operator=(const ScopedManualClock &) = delete;
  ManualClock &operator*() { return *clock_; }
  ManualClock *operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

// Whole seconds since the Unix epoch on the clock in force, rounded down
// (also before 1970).
inline int64_t epoch_s() {
  const int64_t ms = clock().epoch_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Stop-aware sleep on the clock in force; false when stopped.
inline bool sleep_ms(int64_t ms, std::stop_token stop = {}) { return clock().sleep_ms(ms, stop); }

// Waits on cv (lock held by the caller) until pred() holds, timeout_ms of the
// clock in force have passed, or stop is requested. Returns pred().
template <class Lock, class Pred>
bool wait_for(std::condition_variable_any &cv, Lock &lock, int64_t timeout_ms, std::stop_token stop,
              Pred pred);

// The same until the clock in force reads deadline (mono ms). A caller that
// computed its deadline from a reading of the clock waits for exactly that
// instant, however far the clock moved meanwhile.
template <class Lock, class Pred>
bool wait_until(std::condition_variable_any &cv, Lock &lock, uint64_t deadline, std::stop_token stop,
                Pred pred) {
  Clock &c = clock();
  while (!pred()) {
    const uint64_t now = c.mono_ms();
    if (now >= deadline || stop.stop_requested()) return pred();
    cv.wait_for(lock, stop, c.wait_slice(static_cast<int64_t>(deadline - now)), pred);
  }
  return true;
}

template <class Lock, class Pred>
bool wait_for(std::condition_variable_any &cv, Lock &lock, int64_t timeout_ms, std::stop_token stop,
              Pred pred) {
  const uint64_t deadline = clock().mono_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  return wait_until(cv, lock, deadline, stop, pred);
}

}  // namespace vb
