// The DL/T 645 codec over a scripted transport of the test's own: request
// bytes, reply reception with and without preamble, the checks, BCD value
// decoding (widths 1 to 5, signed, filler), read transactions with their
// results and pauses, the address read with its candidates and retries on
// the manual clock, and the broadcast time set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "meter/dlt645_codec.h"
#include "meter/meter_adapters.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Addresses are held in wire order, lowest byte first: this one goes into a frame as 01 00 00 00
// 00 00, and the simulator's "000000123456" further down is read back as 56 34 12 00 00 00.
const uint8_t kMeter[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint32_t kDi = 0x02010100;  // bytes 00 01 01 02

// A transport whose replies are scripted: each transmission moves the next
// answer into the input; rx hands out at most `chunk` bytes a call and,
// like the real ones, sets ETIMEDOUT when it runs dry; flush drops input.
struct FakeBus {
  std::deque<Bytes> answers;
  Bytes input;
  std::vector<Bytes> sent;
  std::vector<uint64_t> sent_at, flushed_at;
  int chunk = 1000;
  bool tx_fails = false;
  bool answer_only_preamble = false;  // answer only requests that start with 0xFE
};

FakeBus &bus_of(dlt645_hd_t *hd) { return *static_cast<FakeBus *>(hd->data); }

int fake_connect(dlt645_hd_t *) { return 0; }
int fake_tx(dlt645_hd_t *hd, const uint8_t *p, int n) {
  FakeBus &b = bus_of(hd);
  // A failed send returns before anything is recorded or taken from the queue, so sent and answers
  // stay as they were.
  if (b.tx_fails) {
    errno = EPIPE;
    return -1;
  }
  b.sent.emplace_back(p, p + n);
  b.sent_at.push_back(vb::clock().mono_ms());
  // The test for n > 0 guards p[0]. A request that gets no answer leaves the queue alone, so the
  // scripted reply is still there for a later attempt that does start with 0xFE.
  const bool answer = !b.answer_only_preamble || (n > 0 && p[0] == 0xFE);
  if (answer && !b.answers.empty()) {
    // The new answer replaces whatever was left in the input instead of being added to it, so
    // unread bytes of one answer cannot run into the next.
    b.input = b.answers.front();
    b.answers.pop_front();
  }
  return n;
}
int fake_rx(dlt645_hd_t *hd, uint8_t *buf, int count) {
  FakeBus &b = bus_of(hd);
  // errno is cleared first so that ETIMEDOUT after the call belongs to this call and not to an
  // earlier one.
  errno = 0;
  const int n = std::min({count, b.chunk, static_cast<int>(b.input.size())});
  // An empty vector may hand out a null data pointer, so the copy is skipped when there is nothing
  // to give.
  if (n > 0) std::memcpy(buf, b.input.data(), static_cast<size_t>(n));
  b.input.erase(b.input.begin(), b.input.begin() + n);
  // A read cut down by chunk counts as short too: with chunk 3, a call for 10 bytes returns 3 with
  // ETIMEDOUT set although more input is waiting. The receiver has to call again after such a
  // partial read to get the whole frame.
  if (n < count) errno = ETIMEDOUT;
  return n;
}
int fake_flush(dlt645_hd_t *hd) {
  bus_of(hd).input.clear();
  // The time of each flush is kept as well as the fact of it, so tests can check both how often
  // the codec flushes and how long it waited before doing so.
  bus_of(hd).flushed_at.push_back(vb::clock().mono_ms());
  return 0;
}
int fake_close(dlt645_hd_t *) { return 0; }
const dlt645_if_t kFakeIf = {fake_connect, fake_tx, fake_rx, fake_flush, fake_close, fake_close};

// The handle points at the bus inside the same object, so a copied Fixture would still talk to the
// bus of the one it was copied from. Tests build it in place as a local and do not pass it around.
struct Fixture {
  FakeBus bus;
  dlt645_hd_t hd{};
  explicit Fixture(dlt645_protocal_t ver = DLT645_2007) {
    std::strcpy(hd.name, "RS485_1");
    hd.fd = 3;
    hd.proto_ver = ver;
    hd.if_funs = &kFakeIf;
    hd.data = &bus;
    hd.frame_gap = -1;
  }
};

// A reply frame from addr: data given as decoded bytes (0x33 added here).
Bytes reply(const uint8_t *addr, uint8_t ctrl, const Bytes &data, int preamble = 0) {
  Bytes f(static_cast<size_t>(preamble), 0xFE);
  // The checksum starts at the first 0x68, not at the preamble, so the same frame has the same sum
  // with or without leading 0xFE bytes.
  const size_t at = f.size();
  f.push_back(0x68);
  f.insert(f.end(), addr, addr + 6);
  f.push_back(0x68);
  f.push_back(ctrl);
  f.push_back(static_cast<uint8_t>(data.size()));
  // The addition wraps at 256. A decoded byte of 0xCC therefore goes out as 0xFF, which is how the
  // tests below script filler.
  for (uint8_t d : data) f.push_back(static_cast<uint8_t>(d + 0x33));
  uint8_t s = 0;
  // The sum runs from the first 0x68 to the last data byte, modulo 256. For the values 34 12 78 56
  // under kDi it is 0x1A, the byte before the final 0x16 in the trace that ReadTransaction
  // expects.
  for (size_t i = at; i < f.size(); ++i) s = static_cast<uint8_t>(s + f[i]);
  f.push_back(s);
  f.push_back(0x16);
  return f;
}
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Bytes kDiBytes = {0x00, 0x01, 0x01, 0x02};
Bytes reply_2007(const Bytes &values, int preamble = 0) { return reply(kMeter, 0x91, cat(kDiBytes, values), preamble); }

// Here pos is the number of decimal places and data_len the number of BCD bytes in one value. With
// pos 0 the decoder stores 64-bit integers, with a higher pos it stores doubles, so a test must
// read the output with int_at or double_at to match.
dlt645_poll_info_t block(int pos, int data_len, dlt645_ext_t type = DLT645_EXT_UNSIGNED, uint32_t di = kDi) {
  dlt645_poll_info_t b{};
  b.data_id = di;
  b.type = type;
  b.pos = pos;
  b.data_len = static_cast<uint8_t>(data_len);
  return b;
}

// Decoded values lie 8 bytes apart in a plain byte buffer. Copying the bytes out avoids reading an
// int64_t through a pointer that may not be aligned for it.
int64_t int_at(const uint8_t *v, int i) {
  int64_t x;
  std::memcpy(&x, v + i * 8, 8);
  return x;
}
double double_at(const uint8_t *v, int i) {
  double x;
  std::memcpy(&x, v + i * 8, 8);
  return x;
}

using UtcZone = vb::test::ScopedTimeZone;

// The program log at its most verbose for a scope.
struct Verbose {
  // The member initializer runs before the constructor body, so this holds the level from before
  // the change, and the destructor puts that level back even when an ASSERT leaves the test early.
  int saved = g_proto_log_level;
  Verbose() { g_proto_log_level = LOG_DEBUG; }
  ~Verbose() { g_proto_log_level = saved; }
};

// Runs fn on a thread, moving the manual clock by step whenever it sleeps;
// the number of moves.
template <class F>
int drive(vb::ManualClock &clock, int64_t step, F fn) {
  // The flag is written by the worker and read by the loop below, hence atomic. It is set after fn
  // returns, and the join comes before the return, so results that fn wrote by reference can be
  // read once drive is done.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  int moves = 0;
  while (!done) {
    // The 20 ms limit is real time: when no sleeper turns up, the loop goes round and looks at
    // done again, so a fn that never sleeps ends with 0 moves. The count equals the number of
    // pauses only if step covers a whole pause; a smaller step would need several moves for one.
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) {
      clock.advance(step);
      ++moves;
    }
  }
  t.join();
  return moves;
}

}  // namespace

// ---- requests ---------------------------------------------------------------

TEST(Dlt645Codec, ReadRequests) {
  uint8_t buf[32];
  // A frame is 12 bytes plus its data: 4 identifier bytes make 16 here, while the 1997 form sends
  // just the low two identifier bytes and makes 14. The sum 0xB6 is the low byte of 0x1B6.
  ASSERT_EQ(dlt645_2007_pack_read_cmd(kMeter, kDi, buf, sizeof buf), 16);
  EXPECT_EQ(Bytes(buf, buf + 16),
            (Bytes{0x68, 0x01, 0, 0, 0, 0, 0, 0x68, 0x11, 0x04, 0x33, 0x34, 0x34, 0x35, 0xB6, 0x16}));
  ASSERT_EQ(dlt645_1997_pack_read_cmd(kMeter, kDi, buf, sizeof buf), 14);
  EXPECT_EQ(Bytes(buf, buf + 14), (Bytes{0x68, 0x01, 0, 0, 0, 0, 0, 0x68, 0x01, 0x02, 0x33, 0x34, 0x3B, 0x16}));
  // A buffer one byte too small is refused with -1 instead of being given a cut frame.
  EXPECT_EQ(dlt645_2007_pack_read_cmd(kMeter, kDi, buf, 15), -1);
  EXPECT_EQ(dlt645_1997_pack_read_cmd(kMeter, kDi, buf, 13), -1);
  EXPECT_EQ(sum_check(buf, 0), 0);
  // 0xFF + 0x02 is 0x101, and the checksum keeps the low byte, 0x01.
  const uint8_t wrap[] = {0xFF, 0x02};
  EXPECT_EQ(sum_check(wrap, 2), 0x01);
}

TEST(Dlt645Codec, TimeSetBroadcast) {
  Fixture f;
  {
    // The frame carries local time, so the zone is pinned to UTC to make the expected bytes the
    // same on every machine.
    UtcZone utc;
    ASSERT_EQ(dlt645_sync_date_time(&f.hd, 1772719629), 0);  // 2026-03-05 14:07:09
  }
  ASSERT_EQ(f.bus.sent.size(), 1u);
  // Requests and replies share one frame layout, so the reply builder can make the expected
  // request. The data runs second, minute, hour, day, month, two-digit year in BCD: 14:07:09 on
  // 2026-03-05 becomes 09 07 14 05 03 26.
  EXPECT_EQ(f.bus.sent[0], reply((const uint8_t[]){0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, 0x08,
                                 {0x09, 0x07, 0x14, 0x05, 0x03, 0x26}));
  EXPECT_EQ(f.bus.sent[0].size(), 18u);
  EXPECT_TRUE(f.bus.flushed_at.empty());  // broadcast: no flush, no reply awaited
  f.bus.tx_fails = true;
  EXPECT_EQ(dlt645_sync_date_time(&f.hd, 1772719629), -1);
}

// ---- reception --------------------------------------------------------------

TEST(Dlt645Codec, ReplyReception) {
  const Bytes whole = reply_2007({0x12, 0x34});
  // The returned length counts the preamble: three 0xFE plus the 18-byte frame give 21. Up to five
  // are accepted; with six the result stays at the first 10 bytes with a preamble of 0. It also
  // stops at 10 when the data will not fit, as with 16 bytes of room for a frame of 18. A frame
  // cut after its head returns what came, 10 + 3 = 13.
  struct Case {
    const char *what;
    Bytes in;
    int chunk, size, want_len, want_pre;
  } cases[] = {
      {"plain", whole, 1000, 128, 18, 0},
      {"three FE", cat(Bytes(3, 0xFE), whole), 1000, 128, 21, 3},
      {"five FE, in chunks of 3", cat(Bytes(5, 0xFE), whole), 3, 128, 23, 5},
      {"six FE refused", cat(Bytes(6, 0xFE), whole), 1000, 128, 10, 0},
      {"FE then garbage", cat(Bytes{0xFE, 0x00}, whole), 1000, 128, 10, 0},
      {"short head", Bytes(whole.begin(), whole.begin() + 7), 1000, 128, 7, 0},
      {"cut after head", Bytes(whole.begin(), whole.begin() + 13), 1000, 128, 13, 0},
      {"no room for the data", whole, 1000, 16, 10, 0},
      {"nothing", {}, 1000, 128, 0, 0},
  };
  for (const Case &c : cases) {
    Fixture f;
    f.bus.input = c.in;
    f.bus.chunk = c.chunk;
    uint8_t buf[128];
    // Starting at -1 shows that the codec writes the preamble count itself, also when it is 0 or
    // nothing was received.
    int pre = -1;
    EXPECT_EQ(dlt645_get_ack(&f.hd, buf, c.size, &pre), c.want_len) << c.what;
    EXPECT_EQ(pre, c.want_pre) << c.what;
  }
}

// ---- checks -----------------------------------------------------------------

TEST(Dlt645Codec, Checks) {
  const Bytes good = reply_2007({0x12, 0x34});
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes resummed_bad_end = good;
  // The end byte is not part of the sum, so the checksum stays right and this frame fails for its
  // end byte alone.
  resummed_bad_end.back() = 0x17;
  // In these rows dlt645_recv_check turns a failed common check into -1 and keeps -2 for a valid
  // frame with the wrong identifier. The order of checks shows too: a changed start byte also
  // spoils the sum, yet the result is -1 and not -3. The identifier is compared for 0x91 and 0x81
  // but not for 0x93, whose data is an address.
  struct Case {
    const char *what;
    Bytes frame;
    int len_delta, common, recv;
  } cases[] = {
      {"good", good, 0, 0, 0},
      {"start byte", with(0, 0x69), 0, -1, -1},
      {"second start byte", with(7, 0x00), 0, -1, -1},
      {"end byte", resummed_bad_end, 0, -1, -1},
      {"one byte short", good, -1, -2, -1},
      {"sum", with(good.size() - 2, 0x00), 0, -3, -1},
      {"abnormal 0xD1", reply(kMeter, 0xD1, {0x02}), 0, -4, -1},
      {"follow-up 0xB1", reply(kMeter, 0xB1, cat(kDiBytes, {0x12})), 0, -4, -1},
      {"other meter", reply(kOther, 0x91, cat(kDiBytes, {0x12})), 0, -6, -1},
      {"other identifier", reply(kMeter, 0x91, {0x00, 0x02, 0x01, 0x02, 0x12}), 0, 0, -2},
      {"1997 identifier", reply(kMeter, 0x81, {0x00, 0x01, 0x12}), 0, 0, -2},  // upper bits of kDi set
      {"other control, no identifier check", reply(kMeter, 0x93, {0x00, 0x00, 0x00, 0x00}), 0, 0, 0},
  };
  for (const Case &c : cases) {
    const int len = static_cast<int>(c.frame.size()) + c.len_delta;
    EXPECT_EQ(dlt645_common_check(c.frame.data(), len, kMeter), c.common) << c.what;
    EXPECT_EQ(dlt645_recv_check(c.frame.data(), len, kMeter, kDi), c.recv) << c.what;
  }
  // A 1997 identifier is two bytes, low byte first, so 10 90 on the decoded side is 0x9010. Asking
  // for 0x9011 differs in the low byte and must be refused.
  const Bytes r97 = reply(kMeter, 0x81, {0x10, 0x90, 0x12});
  EXPECT_EQ(dlt645_recv_check(r97.data(), static_cast<int>(r97.size()), kMeter, 0x9010), 0);
  EXPECT_EQ(dlt645_recv_check(r97.data(), static_cast<int>(r97.size()), kMeter, 0x9011), -2);
}

// ---- values -----------------------------------------------------------------

TEST(Dlt645Codec, Values) {
  // Bytes are BCD, lowest first: 12 34 56 78 reads as 78563412, and two decimal places make it
  // 785634.12. For a signed value the top bit of the last byte is the sign: 34 92 gives digits
  // 1234 and a minus. Seven bytes at width 2 give three values and the odd byte is dropped. Errors
  // are told apart by code: -1 for a negative pos, -3 for a pos or width of 6, -4 for width 0.
  struct Case {
    const char *what;
    dlt645_poll_info_t blk;
    Bytes values;  // decoded bytes after the identifier
    int want_count;
    std::vector<double> want;  // pos 0: integers
  } cases[] = {
      {"4 bytes pos 2", block(2, 4), {0x12, 0x34, 0x56, 0x78}, 1, {785634.12}},
      {"signed 2 bytes negative", block(0, 2, DLT645_EXT_SIGNED), {0x34, 0x92}, 1, {-1234}},
      {"signed 2 bytes positive", block(0, 2, DLT645_EXT_SIGNED), {0x34, 0x12}, 1, {1234}},
      {"signed 1 byte", block(0, 1, DLT645_EXT_SIGNED), {0x85}, 1, {-5}},
      {"unsigned type ignores bit 7", block(0, 1), {0x85}, 1, {85}},
      {"type MAX decodes unsigned", block(0, 1, DLT645_EXT_MAX), {0x85}, 1, {85}},
      {"seven bytes, width 2", block(1, 2), {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x99}, 3, {0.1, 0.2, 0.3}},
      {"5 bytes whole", block(0, 5), {0x99, 0x99, 0x99, 0x99, 0x99}, 1, {9999999999.0}},
      {"5 bytes pos 5", block(5, 5), {0x99, 0x99, 0x99, 0x99, 0x99}, 1, {99999.99999}},
      {"5 bytes signed", block(1, 5, DLT645_EXT_SIGNED), {0x01, 0x00, 0x00, 0x00, 0x80}, 1, {-0.1}},
      {"3 bytes pos 3", block(3, 3), {0x56, 0x34, 0x12}, 1, {123.456}},
      {"pos 6", block(6, 2), {0x01, 0x00}, -3, {}},
      {"data_len 6", block(0, 6), {1, 2, 3, 4, 5, 6}, -3, {}},
      {"data_len 0", block(0, 0), {0x01, 0x00}, -4, {}},
      {"negative pos", block(-1, 2), {0x01, 0x00}, -1, {}},
      {"only the identifier", block(0, 2), {}, 0, {}},
  };
  for (const Case &c : cases) {
    const Bytes f = reply_2007(c.values);
    uint8_t v[256];
    uint8_t bad[32];
    // Filling the marks with 7 beforehand proves that the decoder writes a 0 for a good value and
    // does not merely leave the array untouched.
    std::memset(bad, 7, sizeof bad);
    // No frame length is passed, so the decoder has to work out the number of values from the L
    // byte in the frame. Callers must have checked the frame against the received length first.
    ASSERT_EQ(dlt645_extract_data(&c.blk, f.data(), v, sizeof v, bad), c.want_count) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(bad[i], 0) << c.what;
      if (c.blk.pos == 0)
        EXPECT_EQ(int_at(v, static_cast<int>(i)), static_cast<int64_t>(c.want[i])) << c.what;
      else
        EXPECT_DOUBLE_EQ(double_at(v, static_cast<int>(i)), c.want[i]) << c.what;
    }
  }
  // Room for count x 8 bytes.
  const Bytes three = reply_2007({1, 0, 2, 0, 3, 0});
  const dlt645_poll_info_t b = block(0, 2);
  uint8_t v[24];
  // Three values need 3 x 8 = 24 bytes. With 23 the call fails with -2 and does not return the two
  // that would fit. The array of marks is optional and may be null.
  EXPECT_EQ(dlt645_extract_data(&b, three.data(), v, 23, nullptr), -2);
  EXPECT_EQ(dlt645_extract_data(&b, three.data(), v, 24, nullptr), 3);
  // A 1997 reply's values follow a 2-byte identifier.
  const Bytes r97 = reply(kMeter, 0x81, {0x10, 0x90, 0x34, 0x12});
  EXPECT_EQ(dlt645_extract_data(&b, r97.data(), v, 24, nullptr), 1);
  EXPECT_EQ(int_at(v, 0), 1234);
}

TEST(Dlt645Codec, NonBcdValuesAreMarked) {
  Verbose verbose;
  vb::LogCapture log;
  // Three 2-byte values: the middle one is FF filler on the wire, the last
  // has a nibble of 10.
  const Bytes f = reply_2007({0x34, 0x12, 0xCC, 0xCC, 0x0A, 0x00});
  // Index 16 is the first byte of the middle value: 10 head bytes, 4 identifier bytes and 2 bytes
  // of the first value come before it.
  ASSERT_EQ(f[16], 0xFF);
  uint8_t v[256], bad[32];
  const dlt645_poll_info_t ints = block(0, 2);
  ASSERT_EQ(dlt645_extract_data(&ints, f.data(), v, sizeof v, bad), 3);
  EXPECT_EQ((Bytes{bad[0], bad[1], bad[2]}), (Bytes{0, 1, 1}));
  EXPECT_EQ(int_at(v, 0), 1234);
  // A bad value keeps its place so that later values do not shift, and it gets a stand-out
  // content: the smallest int64_t here, NaN when decoding to doubles. The two bad values of this
  // reply together produce one log line.
  EXPECT_EQ(int_at(v, 1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "not BCD"), 1);
  const dlt645_poll_info_t doubles = block(1, 2);
  ASSERT_EQ(dlt645_extract_data(&doubles, f.data(), v, sizeof v, bad), 3);
  EXPECT_DOUBLE_EQ(double_at(v, 0), 123.4);
  EXPECT_TRUE(std::isnan(double_at(v, 1)));
  // The sign bit is not a digit of a signed value, but the rest must be.
  const Bytes neg = reply_2007({0x34, 0x92});
  const Bytes high = reply_2007({0x34, 0x8A});
  const dlt645_poll_info_t s = block(0, 2, DLT645_EXT_SIGNED), u = block(0, 2);
  // 0x92 passes both ways: unsigned it is the digits 9 and 2, signed it is 1 and 2 after the sign
  // bit is removed. 0x8A fails as signed because the low nibble is still 10 once the sign bit is
  // gone.
  for (auto [blk, fr, want] : {std::tuple{&s, &neg, 0}, std::tuple{&u, &neg, 0}, std::tuple{&s, &high, 1}}) {
    ASSERT_EQ(dlt645_extract_data(blk, fr->data(), v, sizeof v, bad), 1);
    EXPECT_EQ(bad[0], want);
  }
}

TEST(Dlt645Codec, Analysis) {
  const dlt645_poll_info_t b = block(0, 2);
  uint8_t v[256];
  const Bytes good = reply_2007({0x34, 0x12});
  EXPECT_EQ(dlt645_analysis(&b, good.data(), static_cast<int>(good.size()), kMeter, v, sizeof v), 1);
  EXPECT_EQ(dlt645_analysis(&b, good.data(), static_cast<int>(good.size()), kOther, v, sizeof v), -1);
  // This frame is valid but has L = 4, the identifier alone. Zero values come back as -7, so a
  // caller can tell an empty reply from a count.
  const Bytes empty = reply_2007({});
  EXPECT_EQ(dlt645_analysis(&b, empty.data(), static_cast<int>(empty.size()), kMeter, v, sizeof v), -7);
  // L shorter than the identifier: no values, and nothing past the frame.
  const Bytes shorter = reply(kMeter, 0x91, {0x00, 0x01});
  EXPECT_EQ(dlt645_analysis(&b, shorter.data(), static_cast<int>(shorter.size()), kMeter, v, sizeof v), -7);
}

// ---- read transaction -------------------------------------------------------

TEST(Dlt645Codec, ReadTransaction) {
  // The three lists catch the same exchange at different points: bytes as sent, bytes as received
  // with their preamble, and the reply after the checks with the preamble removed. The callbacks
  // are lambdas without captures, as plain function pointers must be, so each gets its list
  // through the context pointer.
  struct Hooks {
    std::vector<Bytes> sent, received, replies;
  } hooks;
  Fixture f;
  f.bus.answers.push_back(reply_2007({0x34, 0x12, 0x78, 0x56}, 3));
  f.hd.raw_send_cb = [](dlt645_hd_t *, const uint8_t *p, int n, void *ctx) {
    static_cast<Hooks *>(ctx)->sent.emplace_back(p, p + n);
    return 0;
  };
  f.hd.raw_send_channel = &hooks;
  f.hd.raw_receive_cb = [](dlt645_hd_t *, const uint8_t *p, int n, void *ctx) {
    static_cast<Hooks *>(ctx)->received.emplace_back(p, p + n);
    return 0;
  };
  f.hd.raw_receive_channel = &hooks;
  auto on_reply = [](dlt645_hd_t *, const uint8_t *p, int n, void *ctx) {
    static_cast<Hooks *>(ctx)->replies.emplace_back(p, p + n);
    return 0;
  };
  const dlt645_poll_info_t b = block(0, 2);
  uint8_t v[256];
  Verbose verbose;
  vb::LogCapture log;
  ASSERT_EQ(dlt645_read_data(&f.hd, kMeter, on_reply, &hooks, &b, v, sizeof v), 2);
  // Frame traces: a heading, then 16 bytes a line.
  std::vector<std::string> lines;
  // The part up to the first space is cut off so that the comparison does not depend on how a log
  // line begins.
  for (const vb::LogLine &l : log.lines(vb::LOG_STREAM_PROGRAM)) lines.push_back(l.text.substr(l.text.find(' ') + 1));
  const std::vector<std::string> want = {"[RS485_1]->Tx(16):", "68 01 00 00 00 00 00 68 11 04 33 34 34 35 b6 16 ",
                                         "[RS485_1]->Rx(23):", "fe fe fe 68 01 00 00 00 00 00 68 91 08 33 34 34 ",
                                         "35 67 45 ab 89 1a 16 "};
  // The wanted lines must stand next to each other in this order, but other log lines may come
  // before or after them. Clearing lines both marks the find and ends the loop, since its size is
  // then 0.
  for (size_t i = 0; i + want.size() <= lines.size(); ++i)
    if (std::equal(want.begin(), want.end(), lines.begin() + static_cast<long>(i))) lines.clear();
  EXPECT_TRUE(lines.empty()) << "frame traces not found";
  EXPECT_EQ(int_at(v, 0), 1234);
  EXPECT_EQ(int_at(v, 1), 5678);
  ASSERT_EQ(f.bus.sent.size(), 1u);
  uint8_t req[32];
  dlt645_2007_pack_read_cmd(kMeter, kDi, req, sizeof req);
  EXPECT_EQ(f.bus.sent[0], Bytes(req, req + 16));
  EXPECT_EQ(hooks.sent, f.bus.sent);
  ASSERT_EQ(hooks.received.size(), 1u);
  EXPECT_EQ(hooks.received[0], reply_2007({0x34, 0x12, 0x78, 0x56}, 3));  // preamble included
  ASSERT_EQ(hooks.replies.size(), 1u);
  EXPECT_EQ(hooks.replies[0], reply_2007({0x34, 0x12, 0x78, 0x56}));  // checked frame only
  // A good read flushes once. The "send fails" row of ReadResults also counts one flush, so that
  // flush comes before the request goes out and clears stale input.
  EXPECT_EQ(f.bus.flushed_at.size(), 1u);

  // The same call on a 1997 handle must switch to the 14-byte request with control 0x01 and accept
  // control 0x81 with a two-byte identifier.
  Fixture old(DLT645_1997);
  old.bus.answers.push_back(reply(kMeter, 0x81, {0x10, 0x90, 0x34, 0x12}));
  const dlt645_poll_info_t b97 = block(2, 2, DLT645_EXT_UNSIGNED, 0x9010);
  ASSERT_EQ(dlt645_read_data(&old.hd, kMeter, nullptr, nullptr, &b97, v, sizeof v), 1);
  EXPECT_DOUBLE_EQ(double_at(v, 0), 12.34);
  EXPECT_EQ(old.bus.sent[0].size(), 14u);
  EXPECT_EQ(old.bus.sent[0][8], 0x01);
}

TEST(Dlt645Codec, ReadResults) {
  const Bytes good = reply_2007({0x34, 0x12});
  Bytes truncated = good;
  truncated.pop_back();
  const Bytes filler = reply_2007({0x34, 0x12, 0xCC, 0xCC});  // FF FF on the wire
  // A count of values is positive and a time-out is 0. A frame that lost its final byte is a
  // time-out and causes a second flush, while silence leaves nothing to flush. An error reply
  // counts as ABNORMAL only from the addressed meter and with control 0xD1, the error answer to
  // request 0x11; 0xD3 or another address is REJECTED. Filler still counts as a value and is
  // reported through the marks.
  struct Case {
    const char *what;
    std::vector<Bytes> answers;
    bool tx_fails;
    int want;
    int flushes;  // after the first
    Bytes bad;
  } cases[] = {
      {"good", {good}, false, 1, 0, {0}},
      {"three FE", {cat(Bytes(3, 0xFE), good)}, false, 1, 0, {0}},
      {"six FE", {cat(Bytes(6, 0xFE), good)}, false, DLT645_READ_SHORT, 0, {}},
      {"other identifier", {reply(kMeter, 0x91, {0x00, 0x02, 0x01, 0x02, 0x34, 0x12})}, false, DLT645_READ_REJECTED,
       1, {}},
      {"cut short: timed out", {truncated}, false, 0, 1, {}},
      {"silence", {}, false, 0, 0, {}},
      {"send fails", {good}, true, DLT645_READ_TX_FAILED, 0, {}},
      {"abnormal, own meter", {reply(kMeter, 0xD1, {0x02})}, false, DLT645_READ_ABNORMAL, 1, {}},
      {"abnormal, other meter", {reply(kOther, 0xD1, {0x02})}, false, DLT645_READ_REJECTED, 1, {}},
      {"abnormal of another request", {reply(kMeter, 0xD3, {0x02})}, false, DLT645_READ_REJECTED, 1, {}},
      {"L below 4", {reply(kMeter, 0x91, {0x00, 0x01})}, false, DLT645_READ_NO_VALUES, 0, {}},
      {"filler", {filler}, false, 2, 0, {0, 1}},
  };
  for (const Case &c : cases) {
    Fixture f;
    f.bus.answers.assign(c.answers.begin(), c.answers.end());
    f.bus.tx_fails = c.tx_fails;
    const dlt645_poll_info_t b = block(0, 2);
    uint8_t v[256], bad[32];
    EXPECT_EQ(dlt645_read_data(&f.hd, kMeter, nullptr, nullptr, &b, v, sizeof v, bad), c.want) << c.what;
    // The 1 is the flush before the request, and the table gives those that follow a bad reply.
    EXPECT_EQ(f.bus.flushed_at.size(), 1u + c.flushes) << c.what;
    for (size_t i = 0; i < c.bad.size(); ++i) EXPECT_EQ(bad[i], c.bad[i]) << c.what << " value " << i;
  }
}

TEST(Dlt645Codec, RejectedReplyWaitsReadTimeoutThenFlushes) {
  // The manual clock is in place before the read starts, so its pause passes when drive moves the
  // time and not in real time.
  vb::ScopedManualClock clock;
  Fixture f;
  f.hd.read_time_out = 300;
  f.bus.answers.push_back(reply(kOther, 0x91, cat(kDiBytes, {0x34, 0x12})));
  const dlt645_poll_info_t b = block(0, 2);
  uint8_t v[256];
  int ret = 1;
  const uint64_t t0 = clock->mono_ms();
  EXPECT_EQ(drive(*clock, 300, [&] { ret = dlt645_read_data(&f.hd, kMeter, nullptr, nullptr, &b, v, sizeof v); }), 1);
  EXPECT_EQ(ret, DLT645_READ_REJECTED);
  // The first flush precedes the request at t0, the second follows the full 300 ms wait. In that
  // order, bytes still arriving during the pause are dropped as well; flushing first would leave
  // them for the next read.
  EXPECT_EQ(f.bus.flushed_at, (std::vector<uint64_t>{t0, t0 + 300}));
}

// ---- address read -----------------------------------------------------------

namespace {
const uint8_t kWildcard[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
// Address 0xAA six times is the wildcard, control 0x13 asks for the address and L is 0. The sum is
// 0xDF: the two 0x68 and the six 0xAA come to 0xCC modulo 256, and 0x13 is added.
const Bytes kAddrRequest = {0x68, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x68, 0x13, 0x00, 0xDF, 0x16};
}  // namespace

TEST(Dlt645Codec, AddressCandidates) {
  const uint8_t found[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  // The builder would add 0x33 to the data, so the frame is made empty, then L is set to 6 and the
  // bytes are inserted unchanged. The sum is left as built, which works because
  // dlt645_decode_rda_addr does not look at it. Less 0x33, the fourth byte 0x11 becomes 0xDE,
  // which is not BCD, so the data as sent is taken, ahead of the valid address in the frame head.
  Bytes raw_bcd = reply(found, 0x93, {});  // data bytes on the wire BCD, less 0x33 not
  const Bytes raw_data = {0x45, 0x67, 0x89, 0x11, 0x22, 0x33};
  raw_bcd[9] = 6;
  raw_bcd.insert(raw_bcd.begin() + 10, raw_data.begin(), raw_data.end());
  struct Case {
    const char *what;
    Bytes frame;
    int want;
    Bytes addr;
    const char *trace;
  } cases[] = {
      {"data less 0x33", reply(kWildcard, 0x93, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}), 0,
       {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, "decode data-0x33"},
      {"data as sent", raw_bcd, 0, raw_data, "decode data-raw"},
      {"address field", reply(found, 0x93, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}), 0,
       Bytes(found, found + 6), "decode frame-addr"},
      {"none", reply(kWildcard, 0x93, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}), -9, {}, "bcd invalid"},
  };
  for (const Case &c : cases) {
    Fixture f;
    Verbose verbose;
    vb::LogCapture log;
    uint8_t out[6] = {};
    EXPECT_EQ(dlt645_decode_rda_addr(&f.hd, c.frame.data(), out, "plain", 1), c.want) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(Bytes(out, out + 6), c.addr) << c.what;
    }
    EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, c.trace), 1) << c.what;
  }
  EXPECT_EQ(dlt645_is_valid_bcd_addr(nullptr), 0);
  EXPECT_EQ(dlt645_is_valid_bcd_addr(found), 1);
  EXPECT_EQ(dlt645_is_valid_bcd_addr(kWildcard), 0);
  // The high nibble 1 is a digit and the low nibble 10 is not, so both halves of a byte have to be
  // checked.
  const uint8_t low_nibble[6] = {0x1A, 0, 0, 0, 0, 0};
  EXPECT_EQ(dlt645_is_valid_bcd_addr(low_nibble), 0);
}

TEST(Dlt645Codec, AddressReadFirstAnswer) {
  // Nothing advances this clock, so the test also relies on a first good answer being returned
  // without a pause.
  vb::ScopedManualClock clock;
  Fixture f;
  f.bus.answers.push_back(reply(kMeter, 0x93, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, 2));
  uint8_t out[6];
  ASSERT_EQ(dlt645_get_broadcast_addr(&f.hd, out, 6), 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x12, 0x34, 0x56, 0x78, 0x90, 0x12}));
  ASSERT_EQ(f.bus.sent.size(), 1u);
  EXPECT_EQ(f.bus.sent[0], kAddrRequest);
  EXPECT_EQ(dlt645_get_broadcast_addr(&f.hd, out, 5), -1);
  EXPECT_EQ(dlt645_get_broadcast_addr(nullptr, out, 6), -1);
  EXPECT_EQ(dlt645_get_broadcast_addr(&f.hd, nullptr, 6), -1);
}

TEST(Dlt645Codec, AddressReadSilentBus) {
  vb::ScopedManualClock clock;
  Fixture f;
  uint8_t out[6];
  int ret = 0;
  const uint64_t t0 = clock->mono_ms();
  // Six attempts give six pauses of 200 ms, so there is one after the last attempt too, and a
  // silent bus costs 1200 ms. The -3 is the code for a reply that is too short, here one of no
  // bytes.
  EXPECT_EQ(drive(*clock, 200, [&] { ret = dlt645_get_broadcast_addr(&f.hd, out, 6); }), 6);
  EXPECT_EQ(ret, -3);
  ASSERT_EQ(f.bus.sent.size(), 6u);
  // Attempts 1 to 3 send the bare request, attempts 4 to 6 put four 0xFE in front of it.
  const Bytes with_fe = cat(Bytes(4, 0xFE), kAddrRequest);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f.bus.sent[i], i < 3 ? kAddrRequest : with_fe) << "attempt " << i + 1;
    EXPECT_EQ(f.bus.sent_at[i], t0 + 200 * i) << "attempt " << i + 1;
  }
}

TEST(Dlt645Codec, AddressReadPreambleStrategy) {
  vb::ScopedManualClock clock;
  Fixture f;
  f.bus.answer_only_preamble = true;
  f.bus.answers.push_back(reply(kMeter, 0x93, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}));
  uint8_t out[6];
  int ret = 0;
  // The bus ignores the three bare requests, and each costs one pause. The fourth request carries
  // the preamble and is answered at once, hence 3 moves and 4 transmissions.
  EXPECT_EQ(drive(*clock, 200, [&] { ret = dlt645_get_broadcast_addr(&f.hd, out, 6); }), 3);
  EXPECT_EQ(ret, 6);
  EXPECT_EQ(f.bus.sent.size(), 4u);
}

TEST(Dlt645Codec, AddressReadBadReplies) {
  const Bytes good = reply(kMeter, 0x93, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12});
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Each fault has its own code and log text, and the last attempt's code is what the caller gets.
  // A failed send is tried six times as well, but without pauses, which is why its row expects 0
  // moves and still 6 log lines. In this 18-byte frame index 7 is the second start byte, 16 the
  // sum and 17 the end byte.
  struct Case {
    const char *what;
    Bytes answer;
    bool tx_fails;
    int want, pauses;
    const char *trace;
  } cases[] = {
      {"send fails", good, true, -2, 0, "tx failed"},
      {"short", Bytes(good.begin(), good.begin() + 11), false, -3, 6, "rx too short"},
      {"start", with(7, 0x00), false, -4, 6, "start code invalid"},
      {"control", reply(kMeter, 0x91, {1, 2, 3, 4, 5, 6}), false, -5, 6, "ctrl invalid"},
      {"length", reply(kMeter, 0x93, {1, 2, 3, 4, 5}), false, -6, 6, "(expect=6)"},
      {"end", with(17, 0x00), false, -7, 6, "frame len/end invalid"},
      {"sum", with(16, 0x00), false, -8, 6, "checksum invalid"},
      {"no address", reply(kWildcard, 0x93, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}), false, -9, 6, "bcd invalid"},
  };
  for (const Case &c : cases) {
    vb::ScopedManualClock clock;
    Verbose verbose;
    vb::LogCapture log;
    Fixture f;
    // One copy for each of the six attempts; with fewer, the later attempts would meet a silent
    // bus and end in -3 instead of the expected code.
    f.bus.answers.assign(6, c.answer);
    f.bus.tx_fails = c.tx_fails;
    uint8_t out[6];
    int ret = 0;
    EXPECT_EQ(drive(*clock, 200, [&] { ret = dlt645_get_broadcast_addr(&f.hd, out, 6); }), c.pauses) << c.what;
    EXPECT_EQ(ret, c.want) << c.what;
    EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, c.trace), 6) << c.what;
  }
}

// ---- against the meter simulator over TCP -----------------------------------

namespace {
int json_port(const std::string &line, const std::string &key) {
  const size_t at = line.find("\"" + key + "\": ");
  // The 4 covers the two quotes, the colon and the space around the key, so the number starts
  // right after them and atoi stops at the first character that is not a digit. A missing key
  // gives -1, which the port checks in the tests catch.
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 4);
}
// Owns the handle and frees it at the end of the scope, also when an ASSERT returns early. A copy
// would free it twice, so it is kept as a local.
struct TcpHandle {
  dlt645_hd_t *hd;
  TcpHandle(int port, dlt645_protocal_t ver) : hd(new_dlt645_tcp("127.0.0.1", static_cast<uint16_t>(port), ver)) {
    if (hd != nullptr) dlt645_set_time(hd, 1000, 100);
  }
  ~TcpHandle() { dlt645_free(hd); }
};
}  // namespace

TEST(Dlt645Codec, AgainstSimulator) {
  const std::string sim = std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py";
  // A --value option reads identifier=width:decimals:sign:values, and the blocks used below must
  // match it: 02010100=2:1:u goes with block(1, 2). The filler option hits the second of the three
  // voltages. Preamble and small chunks make the codec put replies together from several reads.
  vb::test::modbus::PeerProcess peer({"/usr/bin/python3", sim, "--addr", "000000123456", "--value",
                                      "02010100=2:1:u:220.1,221.0,219.9", "--filler", "02010100:2:2", "--value",
                                      "9010=4:2:u:785634.12", "--value", "02020100=3:3:s:-1.5", "--preamble", "2",
                                      "--chunk", "5", "--chunk-gap", "10"});
  ASSERT_TRUE(peer.started());
  const std::string ready = peer.wait_line("ready ");
  const int port = json_port(ready, "tcp");
  ASSERT_GT(port, 0) << ready;

  TcpHandle t(port, DLT645_2007);
  ASSERT_NE(t.hd, nullptr);
  ASSERT_EQ(dlt645_connect(t.hd), 0);
  uint8_t addr[6] = {};
  ASSERT_EQ(dlt645_get_broadcast_addr(t.hd, addr, sizeof addr), 6);
  EXPECT_EQ(Bytes(addr, addr + 6), (Bytes{0x56, 0x34, 0x12, 0x00, 0x00, 0x00}));

  uint8_t v[256], bad[32];
  const dlt645_poll_info_t volts = block(1, 2);
  ASSERT_EQ(dlt645_read_data(t.hd, addr, nullptr, nullptr, &volts, v, sizeof v, bad), 3);
  // The filler sits in the middle and must not move the third voltage, so 219.9 is still found at
  // index 2.
  EXPECT_EQ((Bytes{bad[0], bad[1], bad[2]}), (Bytes{0, 1, 0}));
  EXPECT_DOUBLE_EQ(double_at(v, 0), 220.1);
  EXPECT_DOUBLE_EQ(double_at(v, 2), 219.9);
  const dlt645_poll_info_t current = block(3, 3, DLT645_EXT_SIGNED, 0x02020100);
  ASSERT_EQ(dlt645_read_data(t.hd, addr, nullptr, nullptr, &current, v, sizeof v, bad), 1);
  EXPECT_DOUBLE_EQ(double_at(v, 0), -1.5);
  // The simulator was given no value for this identifier, so it answers with an error reply, which
  // must come back as ABNORMAL and not as a time-out.
  const dlt645_poll_info_t unknown = block(0, 2, DLT645_EXT_UNSIGNED, 0x02030100);
  EXPECT_EQ(dlt645_read_data(t.hd, addr, nullptr, nullptr, &unknown, v, sizeof v), DLT645_READ_ABNORMAL);

  TcpHandle old(port, DLT645_1997);
  ASSERT_NE(old.hd, nullptr);
  ASSERT_EQ(dlt645_connect(old.hd), 0);
  const dlt645_poll_info_t energy = block(2, 4, DLT645_EXT_UNSIGNED, 0x9010);
  ASSERT_EQ(dlt645_read_data(old.hd, addr, nullptr, nullptr, &energy, v, sizeof v), 1);
  EXPECT_DOUBLE_EQ(double_at(v, 0), 785634.12);

  {
    UtcZone utc;
    ASSERT_EQ(dlt645_sync_date_time(t.hd, 1772719629), 0);
  }
  EXPECT_EQ(peer.wait_line("timeset "), "timeset 2026-03-05 14:07:09");

  // A DL/T 645 meter's "SyncTime" sends the same broadcast, whichever meter
  // adapter its template names.
  device_t dev;
  std::snprintf(dev.no, sizeof dev.no, "M645");
  dev.proto_type = PROTOCOL_TYPE_DLT645_2007;
  tag_t tag;
  tag.name = "SyncTime";
  tag.dev_ptr = &dev;
  // The tag's pending write is the time in Unix seconds, the same moment as above, so each adapter
  // must make the simulator print the same line.
  tag.write_cache.set_int(1772719629);
  for (auto handle : {meter_at_at182g_adp_handle, meter_acrel_dtsd1352_adp_handle, meter_dlt645_common_adp_handle}) {
    {
      UtcZone utc;
      ASSERT_EQ(handle(&tag, t.hd), 0);
    }
    EXPECT_EQ(peer.wait_line("timeset "), "timeset 2026-03-05 14:07:09");
  }
}

TEST(Dlt645Codec, ALateOrGarbledSimulatorReplyGivesNoValues) {
  const std::string sim = std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py";
  // The late reply comes after 1500, beyond the read time of 1000 that TcpHandle sets, so the read
  // ends as a time-out with 0. The wrong sum arrives in time and is refused with an error code. In
  // neither case may a count of values come back.
  struct Case {
    const char *what;
    std::vector<std::string> options;
    int result;
  } cases[] = {
      {"a reply after the read time-out", {"--late", "1500"}, 0},
      {"a reply with a wrong sum", {"--garble"}, -8},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"/usr/bin/python3", sim, "--addr", "000000123456", "--value",
                                     "02010100=2:1:u:220.1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // Each case starts its own simulator, because the fault is chosen by its command line.
    vb::test::modbus::PeerProcess peer(argv);
    ASSERT_TRUE(peer.started()) << c.what;
    const int port = json_port(peer.wait_line("ready "), "tcp");
    ASSERT_GT(port, 0) << c.what;
    TcpHandle t(port, DLT645_2007);
    ASSERT_EQ(dlt645_connect(t.hd), 0) << c.what;
    const uint8_t addr[6] = {0x56, 0x34, 0x12, 0x00, 0x00, 0x00};
    uint8_t v[256];
    const dlt645_poll_info_t volts = block(1, 2);
    EXPECT_EQ(dlt645_read_data(t.hd, addr, nullptr, nullptr, &volts, v, sizeof v), c.result) << c.what;
  }
}
