// Waiting for input: the poll waiter on a pipe, and the timed wait that
// goes on for the time left when a signal interrupts it, on the injected
// clock.
#include "common/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"

namespace {

// Owns both ends of a pipe. The destructor closes whatever is not negative, so a test that closes
// an end itself must set that slot to -1; otherwise the number would be closed twice, and might by
// then belong to another descriptor.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

TEST(PollReadiness, TellsInputEndOfStreamExpiryAndABadDescriptor) {
  vb::PollReadiness r;
  Pipe p;
  // A timeout of 0 asks without waiting, so an empty pipe answers 0 at once.
  EXPECT_EQ(r.wait_readable(p.fd[0], 0), 0) << "nothing written yet";
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  EXPECT_EQ(r.wait_readable(p.fd[0], 1000), 1);
  char c;
  ASSERT_EQ(read(p.fd[0], &c, 1), 1);
  // The byte is already read, so what makes the descriptor readable next is the closed write end.
  close(p.fd[1]);
  p.fd[1] = -1;
  EXPECT_EQ(r.wait_readable(p.fd[0], 1000), 1) << "end of stream is readable";
  Pipe closed;
  // The number is kept after its descriptor is closed, and nothing is opened before the wait, so
  // poll meets a number that is not open.
  const int gone = closed.fd[0];
  close(gone);
  closed.fd[0] = -1;
  errno = 0;
  EXPECT_EQ(r.wait_readable(gone, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// Interrupted after the given stretches of manual time, then expires.
class Interrupting final : public vb::Readiness {
 public:
  Interrupting(vb::ManualClock &clock, std::vector<int64_t> interrupts) : clock_(clock), interrupts_(interrupts) {}
  int wait_readable(int, int64_t timeout_ms) override {
    asked.push_back(timeout_ms);
    if (next_ < interrupts_.size()) {
      clock_.advance(interrupts_[next_++]);
      errno = EINTR;
      return -1;
    }
    // With the interruptions used up, the whole timeout passes and the wait expires.
    clock_.advance(timeout_ms);
    return 0;
  }
  std::vector<int64_t> asked;

 private:
  vb::ManualClock &clock_;
  std::vector<int64_t> interrupts_;
  std::size_t next_ = 0;
};

int g_interrupts = 0;
void count_interrupt() { ++g_interrupts; }

TEST(WaitReadableFor, AnInterruptedWaitGoesOnForTheTimeLeft) {
  vb::ScopedManualClock clock;
  // Traced: 1000 is asked and 300 pass, 700 is asked and 650 pass, 50 is asked and 50 pass. The
  // third interruption leaves 0, which is still asked once and then expires.
  auto fake = std::make_shared<Interrupting>(*clock, std::vector<int64_t>{300, 650, 50});
  vb::ScopedReadiness installed(fake);
  const uint64_t start = clock->mono_ms();
  g_interrupts = 0;
  EXPECT_EQ(vb::wait_readable_for(3, 1000, count_interrupt), 0);
  EXPECT_EQ(fake->asked, (std::vector<int64_t>{1000, 700, 50, 0}));
  EXPECT_EQ(g_interrupts, 3);
  EXPECT_EQ(clock->mono_ms() - start, 1000u);
}

TEST(WaitReadableFor, AnotherWaitErrorIsReturned) {
  struct Failing final : vb::Readiness {
    int wait_readable(int, int64_t) override {
      errno = ENOMEM;
      return -1;
    }
  };
  vb::ScopedReadiness installed(std::make_shared<Failing>());
  EXPECT_EQ(vb::wait_readable_for(3, 1000), -1);
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
