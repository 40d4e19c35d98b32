/*
 * Waits for input through one replaceable waiter, poll by default. wait_readable_for adds a
 * deadline on the clock in force and resumes after signals. readiness() returns a plain reference,
 * so replacing the waiter can destroy one still in use.
 */
#include "common/readiness.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "platform/clock.h"

namespace vb {

namespace {

std::shared_ptr<Readiness> &installed() {
  static std::shared_ptr<Readiness> r = std::make_shared<PollReadiness>();
  return r;
}

}  // namespace

int PollReadiness::wait_readable(int fd, int64_t timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ms = timeout_ms < 0 ? 0 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  const int rc = poll(&p, 1, ms);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // poll counts a bad descriptor as an event, not an error; without this it would pass for
  // readable.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  return 1;
}

Readiness &readiness() { return *installed(); }

void set_readiness(std::shared_ptr<Readiness> r) {
  installed() = r ? std::move(r) : std::make_shared<PollReadiness>();
}

int wait_readable_for(int fd, int64_t timeout_ms, void (*on_interrupt)()) {
  Clock &c = clock();
  const uint64_t deadline = c.mono_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  int64_t left = timeout_ms < 0 ? 0 : timeout_ms;
  for (;;) {
    const int rc = readiness().wait_readable(fd, left);
    if (rc >= 0 || errno != EINTR) return rc;
    if (on_interrupt != nullptr) on_interrupt();
    const uint64_t now = c.mono_ms();
    // Unsigned subtraction would wrap once the deadline has passed, hence the comparison first.
    left = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
  }
}

}  // namespace vb
