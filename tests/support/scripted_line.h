// A line whose input arrives on the injected clock, for the byte transports
// that wait through vb::readiness(): chunks are written to the far end at
// set times of a ManualClock, and a wait moves the clock instead of letting
// real time pass.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "common/readiness.h"
#include "platform/clock.h"

namespace vb::test {

// Chunks written to the far end at set times of the manual clock. A wait
// that reaches the next chunk's time (strictly within its timeout) moves the
// clock there, writes it and reports input; one that does not moves the
// clock by the whole timeout and expires. A wait may be set to be
// interrupted by a signal after some time.
class ScriptedLine final : public vb::Readiness {
 public:
  using Bytes = std::vector<uint8_t>;

  ScriptedLine(vb::ManualClock &clock, int near, int far) : clock_(clock), near_(near), far_(far) {}

  void at(uint64_t when_ms, Bytes b) { chunks_.push_back({when_ms, std::move(b)}); }
  void interrupt_next_after(int64_t ms) { interrupt_ = ms; }
  // Writes every chunk whose time has come.
  void deliver_due() {
    bool wrote = false;
    while (!chunks_.empty() && chunks_.front().when <= clock_.mono_ms()) {
      write_whole(chunks_.front().bytes);
      chunks_.pop_front();
      wrote = true;
    }
    // A pseudo-terminal passes bytes on a moment later: wait (real time)
    // until the reader can see them.
    if (wrote) {
      EXPECT_TRUE(readable(near_, 2000));
    }
  }

  int wait_readable(int fd, int64_t timeout_ms) override {
    waits.push_back(timeout_ms);
    if (interrupt_) {
      clock_.advance(*interrupt_);
      interrupt_.reset();
      errno = EINTR;
      return -1;
    }
    deliver_due();
    if (readable(fd, 0)) return 1;
    const uint64_t now = clock_.mono_ms();
    if (!chunks_.empty() && chunks_.front().when < now + static_cast<uint64_t>(timeout_ms)) {
      clock_.advance(static_cast<int64_t>(chunks_.front().when - now));
      deliver_due();
      return 1;
    }
    clock_.advance(timeout_ms);
    return 0;
  }

  std::vector<int64_t> waits;  // the timeout of every wait, in order

 private:
  struct Chunk {
    uint64_t when;
    Bytes bytes;
  };

  static bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
  void write_whole(const Bytes &b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(far_, b.data() + off, b.size() - off);
      if (n <= 0) {
        ADD_FAILURE() << "scripted chunk not written: " << std::strerror(errno);
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  }

  vb::ManualClock &clock_;
  int near_, far_;
  std::deque<Chunk> chunks_;
  std::optional<int64_t> interrupt_;
};

}  // namespace vb::test
