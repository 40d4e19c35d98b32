// Waiting until a descriptor has input. The byte transports wait through
// readiness() rather than calling poll themselves, so that a test can put in
// a waiter that decides when bytes arrive and moves a ManualClock instead of
// letting real time pass.
#pragma once

#include <cstdint>
#include <memory>

namespace vb {

class Readiness {
 public:
  virtual ~Readiness() = default;
  // Waits at most timeout_ms (0: only looks) until fd can be read without
  // blocking (input, end of stream or a pending error). 1 readable, 0 the
  // time ran out, -1 the wait failed with errno set (EINTR: a signal
  // interrupted it).
  virtual int wait_readable(int fd, int64_t timeout_ms) = 0;
};

// The system's waiter: poll(2).
class PollReadiness final : public Readiness {
 public:
  int wait_readable(int fd, int64_t timeout_ms) override;
};

// The waiter in force (a PollReadiness unless a test installed another).
Readiness &readiness();
// Installs a waiter; nullptr restores poll. Not for use while threads wait.
void set_readiness(std::shared_ptr<Readiness> r);

// Installs a waiter for the lifetime of the object.
class ScopedReadiness {
 public:
  explicit ScopedReadiness(std::shared_ptr<Readiness> r) { set_readiness(std::move(r)); }
  ~ScopedReadiness() { set_readiness(nullptr); }
  ScopedReadiness(const ScopedReadiness &) = delete;
  ScopedReadiness &operator=(const ScopedReadiness &) = delete;
};

// Waits on readiness() for at most timeout_ms of the clock in force. A wait
// that a signal interrupts calls on_interrupt (when given) and resumes for
// the time that remains. 1 readable, 0 the time ran out, -1 another wait
// error (errno tells).
int wait_readable_for(int fd, int64_t timeout_ms, void (*on_interrupt)() = nullptr);

}  // namespace vb
