#include "platform/clock.h"

#include <ctime>
#include <iterator>
#include <thread>

namespace vb {

namespace {

uint64_t read_ms(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

std::shared_ptr<Clock> &installed() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace

uint64_t SystemClock::mono_ms() const { return read_ms(CLOCK_MONOTONIC); }

int64_t SystemClock::epoch_ms() const { return static_cast<int64_t>(read_ms(CLOCK_REALTIME)); }

bool SystemClock::sleep_ms(int64_t ms, std::stop_token stop) {
  if (ms <= 0) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

std::chrono::milliseconds SystemClock::wait_slice(int64_t remaining_ms) const {
  return std::chrono::milliseconds(remaining_ms);
}

ManualClock::ManualClock(uint64_t mono_start_ms, int64_t epoch_start_ms)
    : mono_(mono_start_ms), epoch_(epoch_start_ms) {}

uint64_t ManualClock::mono_ms() const {
  std::lock_guard lk(mu_);
  return mono_;
}

int64_t ManualClock::epoch_ms() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

bool ManualClock::sleep_ms(int64_t ms, std::stop_token stop) {
  std::unique_lock lk(mu_);
  const uint64_t deadline = mono_ + static_cast<uint64_t>(ms < 0 ? 0 : ms);
  if (released_) return false;
  const auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lk, stop, [&] { return mono_ >= deadline || released_; });
  deadlines_.erase(mine);
  cv_.notify_all();
  return reached && !released_ && !stop.stop_requested();
}

std::chrono::milliseconds ManualClock::wait_slice(int64_t remaining_ms) const {
  // Manual time does not pass by itself: look again soon.
  return std::chrono::milliseconds(remaining_ms < 2 ? remaining_ms : 2);
}

void ManualClock::advance(int64_t ms) {
  {
    std::lock_guard lk(mu_);
    mono_ += static_cast<uint64_t>(ms);
    epoch_ += ms;
  }
  cv_.notify_all();
}

void ManualClock::set_epoch_ms(int64_t epoch_ms) {
  std::lock_guard lk(mu_);
  epoch_ = epoch_ms;
}

int ManualClock::pending_locked() const {
  return static_cast<int>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return pending_locked();
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pending_locked() >= n; });
}

Clock &clock() { return *installed(); }

void set_clock(std::shared_ptr<Clock> c) {
  installed() = c ? std::move(c) : std::make_shared<SystemClock>();
}

ScopedManualClock::ScopedManualClock() : clock_(std::make_shared<ManualClock>()) { set_clock(clock_); }

bool ManualClock::release(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  released_ = true;
  cv_.notify_all();
  return cv_.wait_for(lk, limit, [&] { return deadlines_.empty(); });
}

ScopedManualClock::~ScopedManualClock() {
  set_clock(nullptr);
  clock_->release();
}

}  // namespace vb
