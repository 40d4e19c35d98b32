// The DL/T 698.45 codec: the request frame and its check sequence (against
// crcmod's X-25), address and OAD texts, the frame checks, the decoding of
// Get-Response-Normal data into 8-byte value slots, reception with its
// preamble and read transactions on a pseudo-terminal whose replies a
// scripted line hands over on the manual clock, and against the meter
// simulator (an encoder of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/readiness.h"
#include "logs/business_log.h"
#include "meter/dlt698_codec.h"
#include "meter/meter_site.h"
#include "modbus/modbus_rig.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace {

using vb::test::modbus::Bytes;
using vb::test::modbus::cat;
using vb::test::modbus::hex;
using vb::test::modbus::Pty;
using vb::test::modbus::readable;
using vb::test::modbus::read_n;
using vb::test::modbus::to_hex;
using vb::test::modbus::write_all;

const dlt698_oad_t kOad = {0x0010, 0x02, 0x00};  // 1049088

dlt698_addr_t addr_of(const char *text) {
  dlt698_addr_t a{};
  EXPECT_EQ(dlt698_parse_addr_string(text, &a), 0) << text;
  return a;
}

dlt698_poll_info_t block(int pos, int data_len = 0, dlt698_oad_t oad = kOad) {
  dlt698_poll_info_t b{};
  b.oad = oad;
  b.type = DLT698_EXT_UNSIGNED;
  b.pos = pos;
  b.data_len = static_cast<uint8_t>(data_len);
  return b;
}

// A reply frame of the server at addr carrying apdu (control 0xC3: server
// to client, a response).
Bytes reply_frame(const dlt698_addr_t &addr, const Bytes &apdu, int preamble = 0) {
  Bytes f;
  const int n = addr.len;
  const int l = static_cast<int>(apdu.size()) + n + 9;
  f.push_back(0x68);
  f.push_back(static_cast<uint8_t>(l));
  f.push_back(static_cast<uint8_t>(l >> 8));
  f.push_back(0xC3);
  f.push_back(static_cast<uint8_t>(n - 1));
  for (int i = n - 1; i >= 0; --i) f.push_back(addr.bytes[i]);
  f.push_back(0x00);
  const uint16_t hcs = dlt698_crc16(f.data() + 1, n + 5);
  f.push_back(static_cast<uint8_t>(hcs));
  f.push_back(static_cast<uint8_t>(hcs >> 8));
  f.insert(f.end(), apdu.begin(), apdu.end());
  const uint16_t fcs = dlt698_crc16(f.data() + 1, l - 2);
  f.push_back(static_cast<uint8_t>(fcs));
  f.push_back(static_cast<uint8_t>(fcs >> 8));
  f.push_back(0x16);
  f.insert(f.begin(), static_cast<size_t>(preamble), 0xFE);
  return f;
}

// A Get-Response-Normal for oad: result (the result byte and what follows)
// and the closing follow-report and time-tag fields.
Bytes response(const Bytes &result, dlt698_oad_t oad = kOad) {
  Bytes a = {0x85, 0x01, 0x01, static_cast<uint8_t>(oad.oi >> 8), static_cast<uint8_t>(oad.oi), oad.attr,
             oad.index};
  a.insert(a.end(), result.begin(), result.end());
  a.push_back(0x00);
  a.push_back(0x00);
  return a;
}
Bytes data_result(const char *data) {
  Bytes r = {0x01};
  const Bytes d = hex(data);
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

int64_t int_at(const std::vector<uint8_t> &v, int i) {
  int64_t x;
  std::memcpy(&x, v.data() + i * 8, 8);
  return x;
}
double double_at(const std::vector<uint8_t> &v, int i) {
  double x;
  std::memcpy(&x, v.data() + i * 8, 8);
  return x;
}
// The first slots hold want: integers at pos 0, doubles otherwise.
void expect_values(const std::vector<uint8_t> &v, int pos, const std::vector<double> &want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (pos == 0)
      EXPECT_EQ(int_at(v, static_cast<int>(i)), static_cast<int64_t>(want[i])) << "slot " << i;
    else
      EXPECT_DOUBLE_EQ(double_at(v, static_cast<int>(i)), want[i]) << "slot " << i;
  }
}

// ---- a meter line whose replies come on the injected clock ------------------------

// Each wait that finds no input hands over the next scripted chunk (written
// to the pseudo-terminal's master) or, with none left, moves the manual
// clock by the whole timeout and expires.
class ScriptedMeter final : public vb::Readiness {
 public:
  ScriptedMeter(vb::ManualClock &clock, int far) : clock_(clock), far_(far) {}
  void then(Bytes b) { chunks_.push_back(std::move(b)); }

  int wait_readable(int fd, int64_t timeout_ms) override {
    if (readable(fd, 0)) return 1;
    if (!chunks_.empty()) {
      write_all(far_, chunks_.front());
      chunks_.pop_front();
      // The pseudo-terminal passes bytes on a moment later.
      EXPECT_TRUE(readable(fd, 2000));
      return 1;
    }
    clock_.advance(timeout_ms);
    return 0;
  }

 private:
  vb::ManualClock &clock_;
  int far_;
  std::deque<Bytes> chunks_;
};

// A DL/T 698.45 handle on a pseudo-terminal, the scripted meter at its far
// end and the hooks' copies.
class Dlt698Read : public ::testing::Test {
 protected:
  Dlt698Read() {
    hd_ = new_dlt698_uart(pty_.path().c_str(), 9600, 8, 1, 'N');
    EXPECT_EQ(dlt698_connect(hd_), 0) << strerror(errno);
    dlt698_set_name(hd_, "RS485_3");
    dlt698_set_time(hd_, 500, 20);
    dlt698_set_raw_send_callback(hd_, keep, &sent_);
    dlt698_set_raw_receive_callback(hd_, keep, &received_);
    vb::business_log_reset_for_test();
  }
  ~Dlt698Read() override { EXPECT_EQ(dlt698_free(hd_), 0); }

  static int keep(dlt698_hd_t *, const uint8_t *p, int n, void *ctx) {
    static_cast<std::vector<Bytes> *>(ctx)->emplace_back(p, p + n);
    return 0;
  }
  // The n bytes the codec wrote to the line (one request: 29).
  Bytes wire(size_t n = 29) { return read_n(pty_.master(), n); }
  int business(const char *text) const { return cap_.count(vb::LOG_STREAM_BUSINESS, text); }

  vb::ScopedManualClock clock_;
  Pty pty_;
  dlt698_hd_t *hd_ = nullptr;
  std::shared_ptr<ScriptedMeter> meter_ = std::make_shared<ScriptedMeter>(*clock_, pty_.master());
  vb::ScopedReadiness installed_{meter_};
  vb::LogCapture cap_;
  std::vector<Bytes> sent_, received_;
  const dlt698_addr_t addr_ = addr_of("000000000001");
};

// Runs fn on a thread, moving the manual clock by step whenever it sleeps.
template <class F>
void drive(vb::ManualClock &clock, int64_t step, F fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done)
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) clock.advance(step);
  t.join();
}

}  // namespace

// ---- requests and the check sequence ----------------------------------------------

TEST(Dlt698Codec, GetRequestFrame) {
  const dlt698_addr_t a = addr_of("000000000001");
  dlt698_oad_t oad{};
  ASSERT_EQ(dlt698_parse_oad_string("1049088", &oad), 0);
  uint8_t buf[64];
  const int n = dlt698_pack_get_request(&a, 1, &oad, buf, sizeof buf);
  ASSERT_EQ(n, 25);
  EXPECT_EQ(to_hex(Bytes(buf, buf + n)), to_hex(hex("68 17 00 43 05 01 00 00 00 00 00 00 A7 E6 05 01 01 00 10 02 00 "
                                                    "00 FE 19 16")));
  // PIID 65 goes out as 1; the frame needs all 25 bytes.
  uint8_t again[64];
  ASSERT_EQ(dlt698_pack_get_request(&a, 65, &oad, again, sizeof again), 25);
  EXPECT_EQ(Bytes(again, again + 25), Bytes(buf, buf + 25));
  EXPECT_EQ(dlt698_pack_get_request(&a, 1, &oad, buf, 24), -1);
  dlt698_addr_t none{};
  EXPECT_EQ(dlt698_pack_get_request(&none, 1, &oad, buf, sizeof buf), -1);
  none.len = 17;
  EXPECT_EQ(dlt698_pack_get_request(&none, 1, &oad, buf, sizeof buf), -1);
  EXPECT_EQ(dlt698_pack_get_request(&a, 1, nullptr, buf, sizeof buf), -1);

  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(dlt698_crc16(check, sizeof check), 0x906E);
}

// The HCS and FCS of generated frames (address lengths 1 to 16, several
// OADs and PIIDs) agree with crcmod's X-25.
TEST(Dlt698Codec, CheckSequencesAgreeWithCrcmod) {
  int status = -1;
  vb::test::run_capture({"/usr/bin/python3", "-c", "import crcmod.predefined"}, &status, true);
  if (status != 0) GTEST_SKIP() << "python3 cannot import crcmod";

  const char *addrs[] = {"01", "0A0000000001", "000000000001", "123456789012", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
  const dlt698_oad_t oads[] = {kOad, {0x2000, 0x02, 0x01}, {0xFFFF, 0xFF, 0xFF}};
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, crcmod.predefined\n"
                                   "f = crcmod.predefined.mkCrcFun('x-25')\n"
                                   "for h in sys.argv[1:]:\n"
                                   "    print('%04x' % f(bytes.fromhex(h)))\n"};
  auto plain_hex = [](const uint8_t *p, const uint8_t *end) {
    std::string h = to_hex(Bytes(p, end));
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
  };
  std::string expected;
  uint8_t piid = 0;
  for (const char *text : addrs) {
    for (const dlt698_oad_t &oad : oads) {
      const dlt698_addr_t a = addr_of(text);
      uint8_t buf[64];
      piid = static_cast<uint8_t>(piid + 7);
      const int n = dlt698_pack_get_request(&a, piid, &oad, buf, sizeof buf);
      ASSERT_GT(n, 0);
      const int sa = a.len;
      argv.push_back(plain_hex(buf + 1, buf + 6 + sa));  // under the HCS
      argv.push_back(plain_hex(buf + 1, buf + n - 3));   // under the FCS
      char line[16];
      std::snprintf(line, sizeof line, "%04x\n", dlt698_read_u16_le(buf + 6 + sa));
      expected += line;
      std::snprintf(line, sizeof line, "%04x\n", dlt698_read_u16_le(buf + n - 3));
      expected += line;
    }
  }
  const std::string out = vb::test::run_capture(argv, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, expected);
}

// ---- texts ---------------------------------------------------------------------------

TEST(Dlt698Codec, AddressAndOadTexts) {
  struct Case {
    const char *text;
    int rc;
    const char *bytes;
  };
  const Case cases[] = {
      {"000000000001", 0, "00 00 00 00 00 01"},
      {"0A0000000001", 0, "0A 00 00 00 00 01"},
      {"a1b2", 0, "A1 B2"},
      {"00112233445566778899AABBCCDDEEFF", 0, "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
      {"12345", -1, ""},
      {"0011223344556677889900112233445566", -1, ""},  // 34 characters
      {"", -1, ""},
      {"0G", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dlt698_addr_t a{};
    EXPECT_EQ(dlt698_parse_addr_string(c.text, &a), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(to_hex(Bytes(a.bytes, a.bytes + a.len)), to_hex(hex(c.bytes)));
      EXPECT_EQ(a.ca, 0);
    }
  }
  // The frame carries the address reversed.
  const dlt698_addr_t a = addr_of("000000000001");
  uint8_t buf[64];
  ASSERT_GT(dlt698_pack_get_request(&a, 1, &kOad, buf, sizeof buf), 0);
  EXPECT_EQ(Bytes(buf + 5, buf + 11), hex("01 00 00 00 00 00"));

  uint8_t out[16];
  EXPECT_EQ(dlt698_parse_addr_bcd("000000000001", out, sizeof out), 6);
  EXPECT_EQ(dlt698_parse_addr_bcd("0A0000000001", out, sizeof out), -1);
  EXPECT_EQ(dlt698_parse_addr_hex("0A0000000001", out, sizeof out), 6);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(dlt698_parse_addr_hex("0A00", out, 1), -1);
  EXPECT_EQ(dlt698_parse_addr_hex("0A0", out, sizeof out), -1);
  EXPECT_EQ(dlt698_char_to_nibble('f'), 15);
  EXPECT_EQ(dlt698_char_to_nibble('g'), -1);

  for (const char *text : {"1049088", "0x00100200", "0X00100200"}) {
    SCOPED_TRACE(text);
    dlt698_oad_t oad{1, 1, 1};
    ASSERT_EQ(dlt698_parse_oad_string(text, &oad), 0);
    EXPECT_EQ(oad.oi, 0x0010);
    EXPECT_EQ(oad.attr, 2);
    EXPECT_EQ(oad.index, 0);
    EXPECT_EQ(dlt698_oad_equal(&oad, &kOad), 1);
  }
  EXPECT_EQ(dlt698_oad_equal(&kOad, nullptr), 0);
}

// ---- frame checks ---------------------------------------------------------------------

TEST(Dlt698Codec, FrameCheckCodes) {
  const dlt698_addr_t a = addr_of("000000000001");
  const Bytes good = reply_frame(a, response(data_result("06 00 00 00 01")));
  const int len = static_cast<int>(good.size());
  ASSERT_EQ(dlt698_frame_check(good.data(), len, &a), len);
  // Bytes after the frame are not part of it.
  Bytes longer = good;
  longer.push_back(0x00);
  EXPECT_EQ(dlt698_frame_check(longer.data(), len + 1, &a), len);

  auto mutate = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const Bytes empty_apdu = reply_frame(a, {});
  struct Case {
    const char *what;
    Bytes frame;
    int len;
    int rc;
  };
  const Case cases[] = {
      {"11 bytes", good, 11, -1},
      {"no 0x68", mutate([](Bytes &b) { b[0] = 0x69; }), len, -1},
      {"cut short", good, len - 1, -3},
      {"no end byte", mutate([](Bytes &b) { b.back() = 0x17; }), len, -3},
      {"HCS", mutate([](Bytes &b) { b[12] ^= 0x01; }), len, -5},
      {"FCS", mutate([&](Bytes &b) { b[len - 5] ^= 0x01; }), len, -6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dlt698_frame_check(c.frame.data(), c.len, &a), c.rc);
  }
  // An empty APDU passes; one more address byte than the frame has room for
  // leaves no end to the header.
  const int elen = static_cast<int>(empty_apdu.size());
  EXPECT_EQ(dlt698_frame_check(empty_apdu.data(), elen, &a), elen);
  Bytes wide = empty_apdu;
  wide[4] = 0x06;
  EXPECT_EQ(dlt698_frame_check(wide.data(), elen, &a), -4);

  const dlt698_addr_t other = addr_of("000000000002");
  EXPECT_EQ(dlt698_frame_check(good.data(), len, &other), -7);
  const dlt698_addr_t shorter = addr_of("0000000001");
  EXPECT_EQ(dlt698_frame_check(good.data(), len, &shorter), -7);
  EXPECT_EQ(dlt698_frame_check(good.data(), len, nullptr), len);
}

// ---- decoding ----------------------------------------------------------------------------

// Get-Response-Normal data into value slots: int64_t at pos 0, doubles
// over 10^pos for 1..5.
TEST(Dlt698Codec, DataToValues) {
  const dlt698_addr_t a = addr_of("000000000001");
  struct Case {
    const char *what;
    Bytes result;
    int pos, data_len, buf_bytes;
    int rc;
    std::vector<double> values;
    bool bare = false;  // no follow-report and time-tag fields after the result
  };
  const Case cases[] = {
      {"zero", data_result("06 00 00 00 00"), 0, 0, 64, 1, {0}},
      {"256", data_result("06 00 00 01 00"), 0, 0, 64, 1, {256}},
      {"double-long-unsigned above 2^31", data_result("06 FF FF FF FF"), 0, 0, 64, 1, {4294967295.0}},
      {"double-long", data_result("05 FF FF FF FE"), 0, 0, 64, 1, {-2}},
      {"double-long at pos 2", data_result("05 FF FF FF FE"), 2, 0, 64, 1, {-0.02}},
      {"long-unsigned at pos 1", data_result("12 09 01"), 1, 0, 64, 1, {230.5}},
      {"long at pos 1", data_result("10 FF 38"), 1, 0, 64, 1, {-20.0}},
      {"integer", data_result("0F 80"), 0, 0, 64, 1, {-128}},
      {"unsigned at pos 5", data_result("11 FF"), 5, 0, 64, 1, {0.00255}},
      {"array of three, data_len 2", data_result("01 03 12 00 01 12 00 02 12 00 03"), 0, 2, 64, 2, {1, 2}},
      {"array of three", data_result("01 03 12 00 01 12 00 02 12 00 03"), 3, 0, 64, 3, {0.001, 0.002, 0.003}},
      {"structure holding a date-time", data_result("02 03 12 00 05 1C 07 EA 01 01 00 00 00 12 00 06"), 0, 0, 64,
       1, {5}},
      {"array cut short", data_result("01 03 12 00 01 12 00"), 0, 0, 64, 1, {1}, true},
      {"array of none", data_result("01 00"), 0, 0, 64, 0, {}},
      {"two slots fit of three", data_result("01 03 12 00 01 12 00 02 12 00 03"), 0, 0, 16, 2, {1, 2}},
      {"no count", data_result("01"), 0, 0, 64, -2, {}, true},
      {"the one value does not fit", data_result("06 00 00 00 01"), 0, 0, 4, -3, {}},
      {"null", data_result("00"), 0, 0, 64, -4, {}},
      {"value cut short", data_result("06 00 00"), 0, 0, 64, -4, {}, true},
      {"data start at once", hex("06 00 00 00 07"), 0, 0, 64, 1, {7}},
      {"no data", hex("01"), 0, 0, 64, DLT698_AN_NO_DATA, {}, true},
      {"DAR", hex("00 06"), 0, 0, 64, DLT698_AN_DAR, {}},
      {"negative pos", data_result("06 00 00 00 01"), -1, 0, 64, -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const dlt698_poll_info_t b = block(c.pos, c.data_len);
    Bytes apdu = response(c.result);
    if (c.bare) apdu.resize(apdu.size() - 2);
    const Bytes f = reply_frame(a, apdu);
    std::vector<uint8_t> v(static_cast<size_t>(c.buf_bytes), 0xAA);
    const int rc = dlt698_analysis(&b, f.data(), static_cast<int>(f.size()), &a, v.data(), c.buf_bytes);
    EXPECT_EQ(rc, c.rc);
    expect_values(v, c.pos, c.values);
  }
}

TEST(Dlt698Codec, ReplyThatDoesNotAnswer) {
  const dlt698_addr_t a = addr_of("000000000001");
  const dlt698_poll_info_t b = block(0);
  struct Case {
    const char *what;
    Bytes apdu;
    int rc;
  };
  const Case cases[] = {
      {"another OAD", response(data_result("06 00 00 00 01"), {0x0010, 0x02, 0x01}), DLT698_AN_NOT_OURS},
      {"another service", hex("86 01 01 00 10 02 00 01 06 00 00 00 01"), DLT698_AN_NOT_OURS},
      {"not normal", hex("85 02 01 00 10 02 00 01 06 00 00 00 01"), DLT698_AN_NOT_OURS},
      {"one byte", hex("85"), DLT698_AN_APDU},
      {"cut before the result", hex("85 01 01 00 10 02 00"), DLT698_AN_APDU},
      {"DAR without its code", hex("85 01 01 00 10 02 00 00"), DLT698_AN_APDU},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = reply_frame(a, c.apdu);
    std::vector<uint8_t> v(64);
    EXPECT_EQ(dlt698_analysis(&b, f.data(), static_cast<int>(f.size()), &a, v.data(), 64), c.rc);
  }
  const Bytes f = reply_frame(a, response(data_result("06 00 00 00 01")));
  std::vector<uint8_t> v(64);
  const dlt698_addr_t other = addr_of("000000000002");
  EXPECT_EQ(dlt698_analysis(&b, f.data(), static_cast<int>(f.size()), &other, v.data(), 64), DLT698_AN_FRAME);
}

// More decimal places than there are divisors: nothing decoded, said once
// for the block however often it is polled.
TEST(Dlt698Codec, PosAboveFiveDecodesNothingAndSaysSoOnce) {
  vb::LogCapture cap;
  const dlt698_addr_t a = addr_of("000000000001");
  const Bytes f = reply_frame(a, response(data_result("06 00 00 00 01")));
  // Blocks kept for the life of the program, so that no other block (of
  // another test or an earlier run of this one) had their address.
  static std::vector<std::unique_ptr<dlt698_poll_info_t>> kept;
  kept.push_back(std::make_unique<dlt698_poll_info_t>(block(6)));
  kept.push_back(std::make_unique<dlt698_poll_info_t>(block(7, 0, {0x2000, 0x02, 0x00})));
  const dlt698_poll_info_t &six = *kept[kept.size() - 2];
  const dlt698_poll_info_t &seven = *kept.back();
  std::vector<uint8_t> v(64, 0xAA);
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(dlt698_analysis(&six, f.data(), static_cast<int>(f.size()), &a, v.data(), 64), -1);
  }
  EXPECT_EQ(v, std::vector<uint8_t>(64, 0xAA));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "pos 6"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "oad=0x00100200"), 1);
  const Bytes g = reply_frame(a, response(data_result("06 00 00 00 01"), seven.oad));
  EXPECT_EQ(dlt698_analysis(&seven, g.data(), static_cast<int>(g.size()), &a, v.data(), 64), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "oad=0x20000200: pos 7"), 1);
}

// ---- reception and read transactions -----------------------------------------------------

TEST_F(Dlt698Read, PreambleOfFourIsAcceptedFive) {
  const Bytes frame = reply_frame(addr_, response(data_result("06 00 00 00 2A")));
  const int flen = static_cast<int>(frame.size());
  for (int pre : {0, 1, 4}) {
    SCOPED_TRACE(pre);
    meter_->then(reply_frame(addr_, response(data_result("06 00 00 00 2A")), pre));
    uint8_t buf[512];
    int got_pre = -1;
    EXPECT_EQ(dlt698_get_ack(hd_, buf, sizeof buf, &got_pre), flen);
    EXPECT_EQ(got_pre, pre);
    EXPECT_EQ(Bytes(buf, buf + flen), frame);
  }
  meter_->then(reply_frame(addr_, response(data_result("06 00 00 00 2A")), 5));
  uint8_t buf[512];
  int got_pre = -1;
  EXPECT_EQ(dlt698_get_ack(hd_, buf, sizeof buf, &got_pre), 4);
  EXPECT_EQ(got_pre, 0);
  dlt698_flush(hd_);

  // A buffer too small for the frame, another first byte, silence.
  meter_->then(frame);
  EXPECT_EQ(dlt698_get_ack(hd_, buf, flen - 1, nullptr), 3);
  dlt698_flush(hd_);
  meter_->then(hex("00 68"));
  EXPECT_EQ(dlt698_get_ack(hd_, buf, sizeof buf, nullptr), 1);
  dlt698_flush(hd_);
  EXPECT_EQ(dlt698_get_ack(hd_, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Wake-up bytes only: their number, and the buffer holds them.
  meter_->then(hex("FE FE FE"));
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(dlt698_get_ack(hd_, buf, sizeof buf, nullptr), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), hex("FE FE FE"));
}

// One transaction: the request on the wire with its preamble (and through
// the send hook), the reply through the receive hook and the reply hook,
// the values.
TEST_F(Dlt698Read, ReadTransaction) {
  const Bytes frame = reply_frame(addr_, response(data_result("01 02 06 00 00 09 01 06 FF FF FF FF")), 4);
  meter_->then(frame);
  std::vector<Bytes> replies;
  const dlt698_poll_info_t b = block(0);
  std::vector<uint8_t> v(512);
  int dar = -1;
  EXPECT_EQ(dlt698_read_data(hd_, &addr_, Dlt698Read::keep, &replies, &b, v.data(), 512, &dar), 2);
  EXPECT_EQ(dar, 0);
  EXPECT_EQ(int_at(v, 0), 2305);
  EXPECT_EQ(int_at(v, 1), 4294967295LL);
  const Bytes request = hex("FE FE FE FE 68 17 00 43 05 01 00 00 00 00 00 00 A7 E6 05 01 01 00 10 02 00 00 FE 19 16");
  EXPECT_EQ(to_hex(wire()), to_hex(request));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], request);
  const Bytes bare(frame.begin() + 4, frame.end());
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], bare);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], bare);
  EXPECT_EQ(hd_->piid, 2);
}

// Failed replies: the result, the business line, and whether the codec
// paused the read timeout and emptied the line after a rejected frame.
TEST_F(Dlt698Read, FailedReplies) {
  const dlt698_addr_t other = addr_of("000000000002");
  const Bytes good = reply_frame(addr_, response(data_result("06 00 00 00 01")));
  const Bytes cut(good.begin(), good.begin() + 20);
  struct Case {
    const char *what;
    std::vector<Bytes> chunks;
    int pos;
    int rc, dar;
    const char *line;
    // ms of the clock the transaction took: the first byte waits 500, a
    // chunk ends after 20 of silence, the read of the rest is tried once
    // more (500), a rejected frame pauses 500.
    uint64_t waited;
    bool paused;      // the rejected frame's pause and flush
  };
  const Case cases[] = {
      {"silence", {}, 0, 0, 0, "dlt698 rx data error", 500, false},
      {"short reply, then silence", {hex("68 17 00 43 05")}, 0, 0, 0, "dlt698 rx data error", 520, false},
      {"another first byte", {hex("00 68 17 00 43 05 01 00 00 00 00 00 00")}, 0, DLT698_READ_SHORT, 0,
       "dlt698 rx data error", 0, false},
      {"five 0xFE", {reply_frame(addr_, response(data_result("06 00 00 00 01")), 5)}, 0, DLT698_READ_SHORT, 0,
       "dlt698 rx data error", 0, false},
      {"another meter", {cat(reply_frame(other, response(data_result("06 00 00 00 01"))), hex("16 16"))}, 0,
       DLT698_READ_REJECTED, 0, "dlt698 recv check error", 500, true},
      {"cut frame, then silence", {cut}, 0, 0, 0, "dlt698 recv check error", 1020, true},
      {"DAR", {reply_frame(addr_, response(hex("00 06")))}, 0, DLT698_READ_NO_VALUES, 1,
       "dlt698 extract data error", 0, false},
      {"pos 6", {good}, 6, DLT698_READ_NO_VALUES, 0, "dlt698 extract data error", 0, false},
      {"another OAD", {reply_frame(addr_, response(data_result("06 00 00 00 01"), {0x0010, 0x02, 0x01}))}, 0,
       DLT698_READ_NO_VALUES, 0, "dlt698 extract data error", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vb::business_log_reset_for_test();
    cap_.clear();
    for (const Bytes &b : c.chunks) meter_->then(b);
    const dlt698_poll_info_t b = block(c.pos);
    std::vector<uint8_t> v(512);
    int dar = -1, rc = 99;
    const uint64_t t0 = clock_->mono_ms();
    drive(*clock_, 500, [&] { rc = dlt698_read_data(hd_, &addr_, nullptr, nullptr, &b, v.data(), 512, &dar); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(dar, c.dar);
    EXPECT_EQ(business(c.line), 1);
    EXPECT_EQ(clock_->mono_ms() - t0, c.waited);
    if (c.paused) {
      EXPECT_FALSE(readable(hd_->fd, 0)) << "the rest of a rejected reply is dropped";
    }
    dlt698_flush(hd_);
    EXPECT_EQ(wire().size(), 29u);
  }
}

// PIID 1, 2, ..., 63, 1 over successive requests, answered or not; a
// request that is not sent leaves it.
TEST_F(Dlt698Read, PiidRunsOneToSixtyThree) {
  const dlt698_poll_info_t b = block(0);
  std::vector<uint8_t> v(512);
  for (int i = 0; i < 64; ++i) {
    if (i % 2 == 0) meter_->then(reply_frame(addr_, response(data_result("06 00 00 00 01"))));
    const int rc = dlt698_read_data(hd_, &addr_, nullptr, nullptr, &b, v.data(), 512);
    EXPECT_EQ(rc, i % 2 == 0 ? 1 : 0) << i;
    const Bytes w = wire();
    ASSERT_EQ(w.size(), 29u) << i;
    EXPECT_EQ(w[4 + 8 + 6 + 2], i % 63 + 1) << i;
  }
  EXPECT_EQ(hd_->piid, 2);

  dlt698_addr_t none{};
  EXPECT_EQ(dlt698_read_data(hd_, &none, nullptr, nullptr, &b, v.data(), 512), DLT698_READ_TX_FAILED);
  EXPECT_EQ(dlt698_read_data(hd_, &addr_, nullptr, nullptr, nullptr, v.data(), 512), DLT698_READ_TX_FAILED);
  EXPECT_EQ(dlt698_read_data(nullptr, &addr_, nullptr, nullptr, &b, v.data(), 512), DLT698_READ_TX_FAILED);
  const int fd = hd_->fd;
  hd_->fd = -1;
  EXPECT_EQ(dlt698_read_data(hd_, &addr_, nullptr, nullptr, &b, v.data(), 512), DLT698_READ_TX_FAILED);
  hd_->fd = fd;
  EXPECT_EQ(hd_->piid, 2);

  EXPECT_EQ(dlt698_set_piid(hd_, 64 + 5), 0);
  EXPECT_EQ(hd_->piid, 5);
  EXPECT_EQ(dlt698_set_piid(nullptr, 1), -1);
}

// Replies of the meter simulator, which builds its frames on its own and
// checks them against crcmod: values of each type, an array, a structure
// ending in a date-time, four 0xFE in front, a DAR for an object it lacks.
TEST(Dlt698Codec, ReadsTheMeterSimulator) {
  vb::test::modbus::PeerProcess sim({"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/dlt698_sim.py",
                                     "--addr", "000000000001", "--pty", "--preamble", "4", "--value",
                                     "20000200=long-unsigned:2305", "--value",
                                     "00100200=double-long-unsigned:100,200,4294967295", "--struct",
                                     "20010200=double-long:-5,7,datetime"});
  const std::string path = vb::test::pty_of(sim);
  ASSERT_FALSE(path.empty());
  dlt698_hd_t *hd = new_dlt698_uart(path.c_str(), 9600, 8, 1, 'N');
  ASSERT_EQ(dlt698_connect(hd), 0) << strerror(errno);
  dlt698_set_time(hd, 2000, 50);
  const dlt698_addr_t a = addr_of("000000000001");
  struct Case {
    dlt698_oad_t oad;
    int pos, rc, dar;
    std::vector<double> values;
  };
  const Case cases[] = {
      {{0x2000, 0x02, 0x00}, 1, 1, 0, {230.5}},
      {{0x0010, 0x02, 0x00}, 0, 3, 0, {100, 200, 4294967295.0}},
      {{0x2001, 0x02, 0x00}, 0, 2, 0, {-5, 7}},
      {{0x0020, 0x02, 0x00}, 0, DLT698_READ_NO_VALUES, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.oad.oi);
    const dlt698_poll_info_t b = block(c.pos, 0, c.oad);
    std::vector<uint8_t> v(512);
    int dar = -1;
    EXPECT_EQ(dlt698_read_data(hd, &a, nullptr, nullptr, &b, v.data(), 512, &dar), c.rc);
    EXPECT_EQ(dar, c.dar);
    expect_values(v, c.pos, c.values);
  }
  EXPECT_EQ(dlt698_free(hd), 0);
}
