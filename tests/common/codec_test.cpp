/*
 * Checks hex, checksum, scale and address conversions against tables of inputs and expected
 * results, then checks uptime and two kinds of wait. The waits block, so each runs in its own
 * thread, which sets an atomic flag when the call returns, while the test thread moves the clock
 * or signals. Most of these tests put a manual clock in force, and real time then serves only to
 * limit how long a test may hang. Plain results such as the return code are read only after the
 * join, which makes the thread's writes visible.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/enums.h"
#include "log_guard.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"

namespace {

using namespace std::chrono_literals;

TEST(Hex, DigitsAndPairs) {
  EXPECT_EQ(toAsciiHigh(0x3C), '3');
  EXPECT_EQ(toAsciiLow(0x3C), 'C');
  EXPECT_EQ(toAsciiHigh(0xF0), 'F');
  EXPECT_EQ(toAsciiLow(0x0a), 'A');

  char two[2];
  // The low digit goes first here, so 0x3C is stored as "C3".
  GEN_Num2ASIC(0x3C, two);
  EXPECT_EQ(two[0], 'C');
  EXPECT_EQ(two[1], '3');

  const uint8_t bytes[] = {0x1F, 0xA0};
  char out[8];
  // The filler shows where writing stops. With a separator each byte takes three characters, the
  // last one included, so two bytes fill six and the seventh is still '#': no terminator is added.
  std::fill(std::begin(out), std::end(out), '#');
  GEN_ARRHEX2ASIC(bytes, out, 2, ' ');
  EXPECT_EQ(std::string(out, 7), "1F A0 #");
  std::fill(std::begin(out), std::end(out), '#');
  // A separator of 0 is left out rather than stored, giving two characters per byte.
  GEN_ARRHEX2ASIC(bytes, out, 2, 0);
  EXPECT_EQ(std::string(out, 5), "1FA0#");
}

TEST(Hex, FromAscii) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = 7;
  struct Case {
    char hi, lo;
    uint8_t value;
    const char *log;  // nullptr: no line
  };
  // 0xFF is also the value of the digits FF, so the return value alone does not tell a bad
  // character; the log line does.
  const std::vector<Case> cases = {
      {'4', 'f', 0x4F, nullptr},
      {'A', 'b', 0xAB, nullptr},
      {'0', '0', 0x00, nullptr},
      {'g', '0', 0xFF, "Invalid high ASCII character: g "},
      {'0', 'z', 0xFF, "Invalid low ASCII character: z "},
      {'x', 'y', 0xFF, "Invalid high ASCII character: x "},  // high tested first, one line
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps earlier lines out of the count.
    vb::LogCapture cap;
    EXPECT_EQ(fromAscii(c.hi, c.lo), c.value) << c.hi << c.lo;
    const auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.hi << c.lo;
    // The mask drops the facility bits, leaving the severity.
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_NE(lines[0].text.find("[proto_syslog]"), std::string::npos);
    EXPECT_NE(lines[0].text.find(c.log), std::string::npos) << lines[0].text;
  }
}

TEST(Hex, TextToBytes) {
  struct Case {
    std::string text;
    int length;  // characters looked at
    std::vector<uint8_t> bytes;
    int result;
  };
  // Pairs are formed from the digits left after skipping: "1-2:3g4" reads as 1234 and gives 0x12,
  // 0x34. An odd number of digits gives 0 for the whole text, not the pairs before the odd one.
  const std::vector<Case> cases = {
      {"01 02 0a", 8, {0x01, 0x02, 0x0A}, 3},
      {"abc", 3, {}, 0},
      {"ABcd", 4, {0xAB, 0xCD}, 2},
      {"ABcd", 3, {}, 0},             // only the first 3 characters count
      {"1-2:3g4", 7, {0x12, 0x34}, 2},  // every non-digit skipped
      {"", 0, {}, 0},
  };
  for (const Case &c : cases) {
    uint8_t out[16];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(GEN_ARRASIC2HEX(c.text.c_str(), out, static_cast<uint8_t>(c.length)), c.result) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.text;
    // For a rejected text this is out[0], so the buffer must still hold its filler at the start.
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text;  // nothing written beyond
  }
}

TEST(Hex, StringToHex) {
  struct Case {
    const char *text;
    uint8_t value;
  };
  // Dots are skipped and the last two digits stay: "1.2.3" is 0x123, which cut to eight bits is
  // 0x23.
  const std::vector<Case> cases = {{"2.1", 0x21}, {"20", 0x20}, {"1.2.3", 0x23}, {"ff", 0xFF}, {"", 0}, {"..", 0}};
  for (const Case &c : cases) EXPECT_EQ(stringToHex(c.text), c.value) << c.text;
}

TEST(Crc, ModbusVectors) {
  struct Case {
    std::vector<uint8_t> frame;
    uint8_t first, second;  // CRC bytes as they go on the wire
  };
  const std::vector<Case> cases = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5, 0xCD},
      {{0x01, 0x03, 0x00, 0x01, 0x00, 0x01}, 0xD5, 0xCA},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = c.frame;
    const uint16_t crc = crc16_M(f.data(), static_cast<uint16_t>(f.size()));
    // The high byte of the result is the one sent first, so 0xC5CD goes out as C5 CD. Code that
    // appends the CRC must keep this order, or the check over the whole frame no longer gives 0.
    EXPECT_EQ(crc >> 8, c.first);
    EXPECT_EQ(crc & 0xFF, c.second);
    EXPECT_EQ(crc, crc16(f.data(), static_cast<int>(f.size())));
    // A frame with its CRC appended leaves a CRC of 0.
    f.push_back(c.first);
    f.push_back(c.second);
    EXPECT_EQ(crc16_M(f.data(), static_cast<uint16_t>(f.size())), 0);
  }
  EXPECT_EQ(get_crc16_by_string("CRC16-M"), CRC16_M);
}

TEST(Scale, IsOneInterval) {
  struct Case {
    double v;
    bool one;
  };
  // The accepted range is not symmetric: 0.99995 passes below 1, while above it 1.00001 is already
  // too far.
  const std::vector<Case> cases = {{1.0, true},      {0.99995, true},  {1.000009, true}, {0.9999, false},
                                   {1.00001, false}, {-1.0, false},    {0.0, false},     {10.0, false}};
  for (const Case &c : cases) EXPECT_EQ(check_float_is_1(c.v), c.one) << c.v;
}

TEST(Address, Parse) {
  struct Case {
    const char *text;
    uint32_t value;
  };
  // Reading stops at the first character that does not fit, so "12ab" is 12. Text with no number
  // gives 0, the same as a real address 0.
  const std::vector<Case> cases = {
      {"0x1A", 26},  {"0X1a", 26},         {"26", 26},         {"x1A", 0},   {"12ab", 12},
      {"  40001", 40001}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"", 0}, {"abc", 0}, {"0x", 0},
      {"4294967295", 4294967295u},
  };
  for (const Case &c : cases) {
    std::string s = c.text;
    EXPECT_EQ(analysis_addr(s.data()), c.value) << c.text;
    // The result is a heap block that the caller must free.
    uint32_t *p = analysis_addr_with_p(s.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, c.value) << c.text;
    std::free(p);
  }
  EXPECT_EQ(analysis_addr(nullptr), 0u);
}

// ---- clock and waits -------------------------------------------------------------

TEST(Uptime, FollowsTheClockInForce) {
  const uint64_t a = sysuptime();
  EXPECT_GT(a, 0u);
  vb::ScopedManualClock mc;
  const uint64_t t0 = sysuptime();
  EXPECT_EQ(t0, mc->mono_ms());
  mc->advance(1234);
  EXPECT_EQ(sysuptime(), t0 + 1234);
}

// True when done is set within the real-time limit.
bool finishes(std::atomic<bool> &done, std::chrono::milliseconds limit) {
  // Measured on the steady clock, since the injected one may be standing still.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return done.load();
}

TEST(FrameGap, WaitsOnTheInjectedClock) {
  vb::ScopedManualClock mc;
  const uint64_t now = mc->mono_ms();

  // Cases that return at once: no gap, gap already passed, reading from the future.
  struct Case {
    uint64_t lastread;
    int32_t gap;
  };
  // At now - 50 the elapsed time equals the gap, which already counts as passed. For now + 1000 an
  // unsigned now - lastread would wrap to a huge number.
  for (const Case &c : std::vector<Case>{{now, 0}, {now, -5}, {now - 50, 50}, {now - 80, 50}, {now + 1000, 50}}) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      frame_wgap_delay(c.lastread, c.gap);
      done = true;
    });
    // The clock does not move here, so a call that slept at all would miss this limit.
    const bool ok = finishes(done, 2s);
    if (!ok) mc->advance(100000);  // free the thread before failing
    t.join();
    EXPECT_TRUE(ok) << c.lastread << " " << c.gap;
  }

  // Last frame 20 ms ago, gap 50: it sleeps the remaining 30 ms of clock time.
  std::atomic<bool> done{false};
  std::thread t([&] {
    frame_wgap_delay(now - 20, 50);
    done = true;
  });
  // The thread must be asleep before the clock moves, or it would work out its remainder from the
  // later time.
  ASSERT_TRUE(mc->wait_for_sleepers(1));
  // 20 + 29 = 49 ms since the last frame, one short of the gap; the next step reaches 50.
  mc->advance(29);
  ASSERT_TRUE(mc->wait_for_sleepers(1));
  EXPECT_FALSE(done.load());
  mc->advance(1);
  EXPECT_TRUE(finishes(done, 2s));
  if (!done) mc->advance(100000);
  t.join();
}

struct CondPair {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  ~CondPair() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mu);
  }
};

TEST(CondWait, TimesOutOnTheInjectedClockWithoutRealSleeping) {
  vb::ScopedManualClock mc;
  CondPair cp;
  std::atomic<bool> done{false};
  int rc = -1;
  uint64_t waited = 0;
  const auto real_start = std::chrono::steady_clock::now();
  std::thread t([&] {
    const uint64_t t0 = vb::clock().mono_ms();
    rc = cond_wait(&cp.cv, &cp.mu, 0, 1500);
    waited = vb::clock().mono_ms() - t0;
    done = true;
  });
  // Move clock time on in steps until the waiter gives up.
  const auto limit = real_start + 5s;
  // Small steps, because an advance made before the waiter has read its start time does not count
  // for it. About 15 steps cover 1500 ms, far below the real-time bound checked at the end.
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    mc->advance(100);
    std::this_thread::sleep_for(1ms);
  }
  if (!done) cond_signal(&cp.cv, &cp.mu);
  t.join();
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(waited, 1500u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1000ms);
}

TEST(CondWait, SignalWakesTheWaiter) {
  // With a test clock that never moves, only the signal can end the wait.
  vb::ScopedManualClock mc;
  CondPair cp;
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    rc = cond_wait(&cp.cv, &cp.mu, 10, 0);
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    // Repeated because a signal sent while nobody waits is lost.
    cond_signal(&cp.cv, &cp.mu);
    std::this_thread::sleep_for(1ms);
  }
  if (!done) mc->advance(100000);
  t.join();
  EXPECT_EQ(rc, 0);
}

TEST(CondWait, SystemClock) {
  CondPair cp;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cond_wait(&cp.cv, &cp.mu, 0, 30), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A negative time counts as expired.
  EXPECT_EQ(cond_wait(&cp.cv, &cp.mu, 0, -10), ETIMEDOUT);

  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    rc = cond_wait(&cp.cv, &cp.mu, 5, 0);
    done = true;
  });
  while (!done.load()) {
    cond_signal(&cp.cv, &cp.mu);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(rc, 0);
  // The start was taken before the first wait, so this bound covers all three.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
