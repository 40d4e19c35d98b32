// The serial handles of the custom, YD/T 1363 and UPS channels: exchanges
// on a pseudo-terminal (statuses, the UPS line-feed and "ACK" checks, a
// peer that goes away), the receive's timing on the injected clock, a port
// that reports readable without bytes, the constructors behind the meter
// library's seams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/readiness.h"
#include "fieldbus/fieldbus.h"
#include "fieldbus/serial_handle.h"
#include "meter/serial_seams.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"

using vb::fieldbus::xfer_result;
using vb::fieldbus::xfer_status;

namespace {

// A pseudo-terminal: the handle opens the slave path, the test is the
// device behind the master.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
  }
  ~Pty() { close_master(); }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  const std::string &path() const { return path_; }
  void send(const std::string &bytes) const { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // What the handle sent, waiting up to a generous second for the first byte.
  std::string sent() const {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    for (int wait = 1000; poll(&p, 1, wait) > 0; wait = 50) {
      char buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

template <class Hd, class New, class Connect>
Hd *open_on(const Pty &pty, New make, Connect connect, uint32_t timeout_ms = 2000, uint32_t interval_ms = 200) {
  Hd *hd = make(pty.path().c_str(), 9600, 8, 1, 'N');
  if (hd == nullptr || connect(hd) != 0) return hd;
  hd->read_time_out = timeout_ms;
  hd->interval = interval_ms;
  return hd;
}

struct CustomOnPty {
  Pty pty;
  custom_hd_t *hd = open_on<custom_hd_t>(pty, new_custom_uart, custom_connect);
  ~CustomOnPty() { custom_free(hd); }
};

struct UpsOnPty {
  Pty pty;
  ups_hd_t *hd = open_on<ups_hd_t>(pty, new_ups_uart, ups_connect);
  ~UpsOnPty() { ups_free(hd); }
};

const uint8_t kRequest[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

}  // namespace

// ---- exchanges on a pseudo-terminal --------------------------------------------------

TEST(SerialHandle, ByteExchangeSendsTheRequestAndTakesTheReply) {
  CustomOnPty line;
  ASSERT_NE(line.hd, nullptr);
  ASSERT_GE(line.hd->fd, 0);
  line.pty.send("\x01\x03\x04\x00\x00\x00\x01");
  // A reply already waiting before the request is flushed: only the answer counts.
  ASSERT_TRUE(vb::test::eventually([&] {
    pollfd p{line.hd->fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }));
  std::thread peer([&] {
    EXPECT_EQ(line.pty.sent(), std::string(reinterpret_cast<const char *>(kRequest), sizeof kRequest));
    line.pty.send(std::string("\x01\x03\x04\x00\x00\x00\x02\x2a\x32", 9));
  });
  uint8_t rx[64] = {};
  const xfer_result r = custom_read(line.hd, kRequest, sizeof kRequest, rx, sizeof rx);
  peer.join();
  EXPECT_EQ(r.status, xfer_status::reply);
  EXPECT_EQ(r.rc, 9);
  EXPECT_EQ(r.bytes, 9);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(rx[6], 0x02);
}

TEST(SerialHandle, SilenceIsATimeOutNotAnError) {
  CustomOnPty line;
  ASSERT_NE(line.hd, nullptr);
  uint8_t rx[16];
  const xfer_result q = custom_write(line.hd, kRequest, sizeof kRequest, rx, sizeof rx);
  EXPECT_EQ(q.status, xfer_status::timed_out);
  EXPECT_EQ(q.rc, 0);
  EXPECT_FALSE(q.io_failed());
}

TEST(SerialHandle, APeerThatGoesAwayEndsTheExchangeAsAnIoErrorAtOnce) {
  CustomOnPty line;
  ASSERT_NE(line.hd, nullptr);
  line.pty.close_master();
  line.hd->read_time_out = 5000;  // the receive must not sit this out
  uint8_t rx[16];
  const auto start = std::chrono::steady_clock::now();
  const xfer_result r = custom_read(line.hd, kRequest, sizeof kRequest, rx, sizeof rx);
  EXPECT_TRUE(r.io_failed());
  EXPECT_EQ(r.rc, -1);
  EXPECT_GT(r.err, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(SerialHandle, ASendFailureNamesTheChannelAndKeepsItsErrorNumber) {
  vb::LogCapture cap;
  Pty pty;
  ydt1363_hd_t *hd = new_ydt1363_uart(pty.path().c_str(), 9600, 8, 1, 'N');
  ASSERT_NE(hd, nullptr);
  ydt1363_set_name(hd, "RS485_3");
  hd->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail with EBADF
  uint8_t rx[8];
  const xfer_result r = ydt1363_write(hd, kRequest, sizeof kRequest, rx, sizeof rx);
  EXPECT_TRUE(r.io_failed());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EBADF);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "channel[RS485_3], ydt1363 send data error!"), 1);
  ydt1363_free(hd);
}

TEST(SerialHandle, UpsReadAcceptsOnlyAReplyEndingInALineFeed) {
  struct Case {
    std::string reply;
    int rc;
    xfer_status status;
  };
  const std::string body = "(230.1 229.8 050.0 1";  // 20 bytes
  for (const Case &c : {Case{body + "\r\n", 22, xfer_status::reply}, Case{body + "\r", -3, xfer_status::protocol},
                        Case{"", 0, xfer_status::timed_out}}) {
    SCOPED_TRACE(c.reply);
    vb::LogCapture cap;
    UpsOnPty line;
    ASSERT_NE(line.hd, nullptr);
    ups_set_name(line.hd, "RS485_2");
    std::thread peer([&] {
      EXPECT_EQ(line.pty.sent(), "Q1\r");
      if (!c.reply.empty()) line.pty.send(c.reply);
    });
    char buf[128];
    // The receive of a reply that ended by silence leaves ETIMEDOUT behind;
    // the status, not errno, says how the exchange went.
    const xfer_result r = ups_read(line.hd, "Q1\r", buf, sizeof buf);
    peer.join();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.io_failed());
    EXPECT_EQ(std::string(buf), c.reply);
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "[RS485_2] the received data has an error"), c.rc == -3 ? 1 : 0);
  }
}

TEST(SerialHandle, UpsWriteLooksForAckInAtMost63Bytes) {
  struct Case {
    std::string reply;
    int rc;
    int bytes;
  };
  for (const Case &c : {Case{"ACK\r", 0, 4}, Case{"NAK\r", -2, 4}, Case{"", -2, 0},
                        Case{std::string(70, 'x') + "ACK" + std::string(27, 'y'), -2, 63}}) {
    SCOPED_TRACE(c.reply);
    UpsOnPty line;
    ASSERT_NE(line.hd, nullptr);
    std::thread peer([&] {
      EXPECT_EQ(line.pty.sent(), "S03\r");
      if (!c.reply.empty()) line.pty.send(c.reply);
    });
    const xfer_result r = ups_write(line.hd, "S03\r");
    peer.join();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_FALSE(r.io_failed());
  }
}

TEST(SerialHandle, UpsWriteReportsAFailedReceiveAsMinusThree) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  ups_hd_t *hd = new_ups_uart("/dev/null", 9600, 8, 1, 'N');
  ASSERT_NE(hd, nullptr);
  hd->fd = fds[0];
  ups_set_time(hd, 1000, 50);
  shutdown(fds[1], SHUT_WR);  // the command still goes out; the reply side has ended
  const xfer_result r = ups_write(hd, "S03\r");
  EXPECT_TRUE(r.io_failed());
  EXPECT_EQ(r.rc, -3);
  EXPECT_EQ(r.err, EIO);
  char got[8] = {};
  EXPECT_EQ(read(fds[1], got, sizeof got), 4);
  ups_free(hd);
  close(fds[1]);
}

// ---- the receive on the injected clock ----------------------------------------------------

namespace {

// A line whose bytes arrive at scripted moments of the injected clock: a
// wait that a chunk falls into moves the clock to it and delivers it, any
// other wait moves the clock by its whole length. Records each wait asked.
class ScriptedLine final : public vb::Readiness {
 public:
  ScriptedLine(vb::ManualClock &clock, int far) : clock_(clock), far_(far), start_(clock.mono_ms()) {}

  // Bytes that arrive at_ms after the start.
  void at(int64_t at_ms, const std::string &bytes) { script_.push_back({at_ms, bytes}); }

  int wait_readable(int fd, int64_t timeout_ms) override {
    waits.push_back(timeout_ms);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return 1;
    const int64_t now = static_cast<int64_t>(clock_.mono_ms() - start_);
    if (!script_.empty() && script_.front().at_ms <= now + timeout_ms) {
      clock_.advance(script_.front().at_ms - now);
      EXPECT_EQ(write(far_, script_.front().bytes.data(), script_.front().bytes.size()),
                static_cast<ssize_t>(script_.front().bytes.size()));
      script_.pop_front();
      return 1;
    }
    clock_.advance(timeout_ms);
    return 0;
  }

  int64_t elapsed() const { return static_cast<int64_t>(clock_.mono_ms() - start_); }

  std::vector<int64_t> waits;

 private:
  struct chunk {
    int64_t at_ms;
    std::string bytes;
  };
  vb::ManualClock &clock_;
  int far_;
  uint64_t start_;
  std::deque<chunk> script_;
};

// A custom handle whose descriptor is one end of a socket pair (the test
// holds the other), with the given timing.
struct TimedLine {
  TimedLine(uint32_t timeout_ms, uint32_t interval_ms) {
    // Non-blocking, as open_uart leaves a port.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    hd = new_custom_uart("/dev/null", 9600, 8, 1, 'N');
    hd->fd = fds[0];
    custom_set_time(hd, timeout_ms, interval_ms);
    line = std::make_shared<ScriptedLine>(*clock, fds[1]);
  }
  ~TimedLine() {
    custom_free(hd);
    close(fds[1]);
  }
  xfer_result rx(int count) { return hd->if_funs->rx(hd, buf, count); }

  vb::ScopedManualClock clock;
  int fds[2] = {-1, -1};
  custom_hd_t *hd = nullptr;
  std::shared_ptr<ScriptedLine> line;
  uint8_t buf[64] = {};
};

}  // namespace

TEST(SerialHandleTiming, EachNextByteIsAwaitedForTheIntervalInMilliseconds) {
  for (const int64_t interval : {999, 1000, 1500}) {
    SCOPED_TRACE(interval);
    TimedLine t(2000, static_cast<uint32_t>(interval));
    vb::ScopedReadiness use(t.line);
    t.line->at(700, "ab");
    t.line->at(700 + interval, "c");      // just inside the interval: taken
    t.line->at(700 + 2 * interval + 1, "d");  // one millisecond late: the reply has ended
    const xfer_result r = t.rx(32);
    EXPECT_EQ(r.status, xfer_status::reply);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(t.buf), static_cast<std::size_t>(r.bytes)), "abc");
    EXPECT_EQ(t.line->waits, (std::vector<int64_t>{2000, interval, interval}));
    EXPECT_EQ(t.line->elapsed(), 700 + 2 * interval);
  }
}

TEST(SerialHandleTiming, AZeroTimeOutTakesOnlyWhatIsWaiting) {
  TimedLine t(0, 0);
  vb::ScopedReadiness use(t.line);
  t.line->at(1, "late");
  EXPECT_EQ(t.rx(32).status, xfer_status::timed_out);
  EXPECT_EQ(t.line->elapsed(), 0);
  ASSERT_EQ(write(t.fds[1], "xyz", 3), 3);
  const xfer_result r = t.rx(32);
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(t.line->elapsed(), 0);
}

TEST(SerialHandleTiming, AFullBufferReturnsWithoutWaitingForSilence) {
  TimedLine t(1000, 500);
  vb::ScopedReadiness use(t.line);
  t.line->at(100, "0123456789");
  const xfer_result r = t.rx(4);
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.status, xfer_status::reply);
  EXPECT_EQ(t.line->waits, (std::vector<int64_t>{1000}));
  EXPECT_EQ(t.line->elapsed(), 100);
}

namespace {

// A waiter that reports readable whatever the line holds.
struct AlwaysReadable final : vb::Readiness {
  int calls = 0;
  int wait_readable(int, int64_t) override {
    ++calls;
    return 1;
  }
};

// A waiter interrupted once by a signal 300 ms into its wait, then silent.
struct InterruptedOnce final : vb::Readiness {
  explicit InterruptedOnce(vb::ManualClock &c) : clock(c) {}
  vb::ManualClock &clock;
  std::vector<int64_t> waits;
  int wait_readable(int, int64_t timeout_ms) override {
    waits.push_back(timeout_ms);
    if (waits.size() == 1) {
      clock.advance(300);
      errno = EINTR;
      return -1;
    }
    clock.advance(timeout_ms);
    return 0;
  }
};

}  // namespace

TEST(SerialHandleTiming, AReadablePortWithoutBytesEndsAsAnIoErrorWithoutSpinning) {
  TimedLine t(1000, 100);
  auto waiter = std::make_shared<AlwaysReadable>();
  vb::ScopedReadiness use(waiter);
  const xfer_result r = t.rx(16);
  EXPECT_TRUE(r.io_failed());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EAGAIN);
  EXPECT_EQ(waiter->calls, 1);
  // The far end gone: end of input, the same outcome.
  close(t.fds[1]);
  t.fds[1] = -1;
  const xfer_result gone = t.rx(16);
  EXPECT_TRUE(gone.io_failed());
  EXPECT_EQ(gone.err, EIO);
  EXPECT_EQ(waiter->calls, 2);
}

TEST(SerialHandleTiming, ASignalResumesTheWaitForWhatWasLeft) {
  vb::LogCapture cap;
  TimedLine t(1000, 100);
  auto waiter = std::make_shared<InterruptedOnce>(*t.clock);
  vb::ScopedReadiness use(waiter);
  const xfer_result r = t.rx(16);
  EXPECT_EQ(r.status, xfer_status::timed_out);
  EXPECT_EQ(waiter->waits, (std::vector<int64_t>{1000, 700}));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "A non blocked signal was caught"), 1);
}

// ---- construction ----------------------------------------------------------------------------

TEST(SerialHandle, AHandleWhoseConnectFailedClosesNothing) {
  ups_hd_t *hd = new_ups_uart("/nonexistent/ttyS9", 9600, 8, 1, 'N');
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->fd, -1);
  EXPECT_STREQ(hd->name, "/nonexistent/ttyS9");
  EXPECT_EQ(hd->read_time_out, 0u);
  EXPECT_EQ(ups_connect(hd), -1);
  EXPECT_EQ(hd->fd, -1);
  // A descriptor the handle never owned survives its free.
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  hd->fd = -1;
  EXPECT_EQ(ups_free(hd), 0);
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);
  EXPECT_EQ(ups_free(nullptr), -1);
}

TEST(SerialHandle, NamesAreCutTo31Characters) {
  custom_hd_t *hd = new_custom_uart("/dev/null", 9600, 8, 1, 'N');
  ASSERT_NE(hd, nullptr);
  custom_set_name(hd, std::string(40, 'n').c_str());
  EXPECT_EQ(std::string(hd->name), std::string(31, 'n'));
  EXPECT_EQ(custom_set_time(hd, 250, 20), 0);
  EXPECT_EQ(hd->read_time_out, 250u);
  EXPECT_EQ(hd->interval, 20u);
  custom_free(hd);
  EXPECT_EQ(new_custom_uart(std::string(70, 'p').c_str(), 9600, 8, 1, 'N'), nullptr);
}

TEST(SerialHandle, TheMeterSeamsReachTheHandlesAfterRegistration) {
  vb::meter::serial_seams_t saved = vb::meter::serial_seams();
  fieldbus_register_channel_functions();
  Pty pty;
  custom_hd_t *named = static_cast<custom_hd_t *>(vb::meter::serial_seams().custom.create("/dev/null", 9600, 8, 1, 'N'));
  ASSERT_NE(named, nullptr);
  vb::meter::serial_seams().custom.set_name(named, "RS485_7");
  EXPECT_STREQ(named->name, "RS485_7");
  custom_free(named);
  for (vb::meter::serial_handle_ops *ops : {&vb::meter::serial_seams().custom, &vb::meter::serial_seams().ydt1363,
                                            &vb::meter::serial_seams().ups}) {
    ASSERT_TRUE(ops->complete());
    void *hd = ops->create(pty.path().c_str(), 9600, 8, 1, 'N');
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(ops->connect(hd), 0);
    ops->set_name(hd, "RS485_7");
    EXPECT_EQ(ops->free(hd), 0);
  }
  vb::meter::serial_seams() = saved;
}
