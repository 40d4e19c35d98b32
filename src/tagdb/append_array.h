// An append-only array with a fixed capacity whose elements never move.
// One writer at a time appends (the caller serialises appends); any number
// of readers index it meanwhile without a lock: an element is in place
// before the size that covers it is published.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace vb {

template <class T, std::size_t Max, std::size_t Chunk = 64>
class append_array {
  static_assert(Max % Chunk == 0, "capacity must be a whole number of chunks");

 public:
  append_array() = default;
  append_array(const append_array &) = delete;
  append_array &operator=(const append_array &) = delete;

  static constexpr std::size_t capacity() { return Max; }
  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }

  // The element at i (< size()).
  T &operator[](std::size_t i) { return chunks_[i / Chunk].load(std::memory_order_acquire)[i % Chunk]; }
  const T &operator[](std::size_t i) const {
    return chunks_[i / Chunk].load(std::memory_order_acquire)[i % Chunk];
  }

  // Appends v; false when the array is full (or memory is short).
  bool push_back(T v) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    if (n >= Max) return false;
    auto &slot = chunks_[n / Chunk];
    T *chunk = slot.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      auto &own = owned_[n / Chunk];
      own.reset(new (std::nothrow) T[Chunk]());
      if (!own) return false;
      chunk = own.get();
      slot.store(chunk, std::memory_order_release);
    }
    chunk[n % Chunk] = std::move(v);
    size_.store(n + 1, std::memory_order_release);
    return true;
  }

  // For tests alone, which put a process-wide database back as it was:
  // forgets the elements from n on (their places are appended to again).
  // No reader may be indexing past n meanwhile.
  void truncate_for_test(std::size_t n) {
    if (n < size()) size_.store(n, std::memory_order_release);
  }

 private:
  std::array<std::atomic<T *>, Max / Chunk> chunks_{};    // what readers follow
  std::array<std::unique_ptr<T[]>, Max / Chunk> owned_{};  // the writer's ownership of the chunks
  std::atomic<std::size_t> size_{0};
};

}  // namespace vb
