// A scalar field of a shared settings record. Many threads read the records
// without a lock while one writer at a time (under the record's lock)
// changes them; every access is a relaxed atomic, so reads never tear and
// the record stays free of data races. Reads and writes look like those of
// the plain type.
#pragma once

#include <atomic>

namespace vb {

template <class T>
class atomic_field {
 public:
  constexpr atomic_field() noexcept : v_(T{}) {}
  constexpr atomic_field(T v) noexcept : v_(v) {}  // NOLINT: reads like the plain type
  atomic_field(const atomic_field &o) noexcept : v_(o.load()) {}
  atomic_field &operator=(const atomic_field &o) noexcept {
    store(o.load());
    return *this;
  }
  atomic_field &operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT
  T load() const noexcept { return v_.load(std::memory_order_relaxed); }
  void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
  // Strong compare-exchange: when the field holds expected it becomes
  // desired and true is returned; else expected receives the value found.
  // Acquire-release on success, acquire on failure, so a claim taken with
  // it orders what its holder did before and after.
  bool compare_exchange(T &expected, T desired) noexcept {
    return v_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
  }

 private:
  std::atomic<T> v_;
};

static_assert(sizeof(atomic_field<int>) == sizeof(int));
static_assert(std::atomic<double>::is_always_lock_free);

}  // namespace vb
