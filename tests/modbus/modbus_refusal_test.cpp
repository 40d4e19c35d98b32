// Replies that are not the answer to their request: every one is refused
// with its reason by name, and the exchange after it starts clean. Modbus
// TCP against a peer the test plays byte by byte; serial RTU on a socat
// pair against a device that misbehaves on request
// (tests/peers/modbus_misbehave.py), whose late answers must never be taken
// for a later request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "modbus_rig.h"
#include "peer_process.h"
#include "support/test_support.h"

namespace {

using namespace vb::test::modbus;
using vb::modbus::ContextPtr;

const std::string kMisbehave = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_misbehave.py";

// An MBAP frame whose length field is given (-1: the right one).
Bytes tcp_frame(int t_id, const Bytes &unit_pdu, int length = -1) {
  Bytes b = mbap(t_id, unit_pdu);
  if (length >= 0) {
    b[4] = static_cast<uint8_t>(length >> 8);
    b[5] = static_cast<uint8_t>(length);
  }
  return b;
}

bool contains(const char *text, const std::string &needle) { return std::string(text).find(needle) != std::string::npos; }

// ---- Modbus TCP ---------------------------------------------------------------------

// Each reply to "read one holding register at 0 of unit 1": taken, or
// refused with its error and its reason; the next exchange succeeds either
// way.
TEST(ModbusRefusal, TcpRepliesAreTakenOnlyWhenTheyAnswerTheRequest) {
  struct Case {
    const char *what;
    std::function<Bytes(int t_id)> reply;
    int err;  // 0: taken
    const char *refusal;
    int reply_slave;
  };
  const Bytes ok = hex("01 03 02 00 2A");
  const Case cases[] = {
      {"right", [&](int t) { return tcp_frame(t, ok); }, 0, "", 1},
      {"another transaction", [&](int t) { return tcp_frame(t + 5, ok); }, MODBUS_ERROR_BAD_DATA,
       "transaction id 0x", -1},
      {"another unit", [](int t) { return tcp_frame(t, hex("03 03 02 00 2A")); }, MODBUS_ERROR_BAD_SLAVE,
       "unit id 3, expected 1", -1},
      {"unit 0 answers any unit", [](int t) { return tcp_frame(t, hex("00 03 02 00 2A")); }, 0, "", 0},
      {"unit 255 answers any unit", [](int t) { return tcp_frame(t, hex("FF 03 02 00 2A")); }, 0, "", 255},
      {"another function", [](int t) { return tcp_frame(t, hex("01 04 02 00 2A")); }, MODBUS_ERROR_BAD_DATA,
       "function code 0x04, expected 0x03", -1},
      {"MBAP length 0", [&](int t) { return tcp_frame(t, ok, 0); }, MODBUS_ERROR_BAD_DATA,
       "MBAP length 0 out of range", -1},
      {"MBAP length one short", [&](int t) { return tcp_frame(t, ok, 4); }, MODBUS_ERROR_BAD_DATA,
       "MBAP length 4, expected 5", -1},
      {"MBAP length one long", [&](int t) { return tcp_frame(t, ok, 6); }, MODBUS_ERROR_BAD_DATA,
       "MBAP length 6, expected 5", -1},
      {"MBAP length 65535", [&](int t) { return tcp_frame(t, ok, 65535); }, MODBUS_ERROR_BAD_DATA,
       "MBAP length 65535 out of range", -1},
      {"byte count past the frame", [](int t) { return tcp_frame(t, hex("01 03 04 00 2A")); }, MODBUS_ERROR_BAD_DATA,
       "short frame: 11 bytes received, 2 more awaited", -1},
      {"byte count of another quantity", [](int t) { return tcp_frame(t, hex("01 03 04 00 2A 00 2B")); },
       MODBUS_ERROR_BAD_DATA, "byte count 4, expected 2", -1},
      {"garbage before a right reply", [&](int t) { return cat(hex("AA BB CC"), tcp_frame(t, ok)); },
       MODBUS_ERROR_BAD_DATA, "MBAP length", -1},
      {"trailing bytes after a right reply", [&](int t) { return cat(tcp_frame(t, ok), hex("EE EE")); }, 0, "", 1},
      {"exception", [](int t) { return tcp_frame(t, hex("01 83 02")); }, MODBUS_ERROR_BASE + 2,
       "exception 2 (Illegal data address)", -1},
  };
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  modbus_set_response_timeout(rig.ctx(), 0, 100000);  // the recovery sleeps it
  modbus_set_byte_timeout(rig.ctx(), 0, 50000);
  int t_id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t r[1] = {};
    rig.reply_raw(c.reply(++t_id));
    errno = 0;
    const int rc = modbus_read_registers(rig.ctx(), 0, 1, r);
    if (c.err == 0) {
      EXPECT_EQ(rc, 1) << modbus_get_refusal(rig.ctx());
      EXPECT_EQ(r[0], 42);
      EXPECT_STREQ(modbus_get_refusal(rig.ctx()), "");
      EXPECT_EQ(modbus_get_reply_slave(rig.ctx()), c.reply_slave);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.err) << modbus_strerror(errno);
      EXPECT_TRUE(contains(modbus_get_refusal(rig.ctx()), c.refusal)) << modbus_get_refusal(rig.ctx());
    }
    // The stream is in step again: the next exchange is answered and taken.
    rig.reply(hex("01 03 02 00 07"));
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1) << modbus_get_refusal(rig.ctx());
    EXPECT_EQ(r[0], 7);
    t_id = (rig.requests().back()[0] << 8) | rig.requests().back()[1];
  }
}

// A write is answered by the echo of its address and of its value or
// quantity; any other echo is not its answer.
TEST(ModbusRefusal, WriteRepliesEchoTheirRequest) {
  static const uint16_t kRegs[2] = {10, 20};
  const struct {
    const char *what;
    std::function<int(modbus_t *)> call;
    const char *reply;
    const char *refusal;
  } cases[] = {
      {"single register, address", [](modbus_t *c) { return modbus_write_register(c, 1, 3); }, "01 06 00 02 00 03",
       "address 0x0002, expected 0x0001"},
      {"single register, value", [](modbus_t *c) { return modbus_write_register(c, 1, 3); }, "01 06 00 01 00 04",
       "value 0x0004, expected 0x0003"},
      {"coil, value", [](modbus_t *c) { return modbus_write_bit(c, 5, 1); }, "01 05 00 05 00 00",
       "value 0x0000, expected 0xFF00"},
      {"registers, address", [](modbus_t *c) { return modbus_write_registers(c, 1, 2, kRegs); }, "01 10 00 00 00 02",
       "address 0x0000, expected 0x0001"},
      {"registers, quantity", [](modbus_t *c) { return modbus_write_registers(c, 1, 2, kRegs); },
       "01 10 00 01 00 03", "quantity 0x0003, expected 0x0002"},
  };
  for (Kind k : {Kind::Tcp, Kind::Rtu}) {
    ClientRig rig(k);
    ASSERT_TRUE(rig.ok());
    modbus_set_response_timeout(rig.ctx(), 0, 20000);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(kind_name(k)) + ": " + c.what);
      rig.reply(hex(c.reply));
      errno = 0;
      EXPECT_EQ(c.call(rig.ctx()), -1);
      EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
      EXPECT_STREQ(modbus_get_refusal(rig.ctx()), c.refusal);
    }
  }
}

// ---- RTU: a failed exchange leaves the line to fall silent -----------------------------

// After a failed exchange the next request waits until the line has been
// silent for the response timeout: a late reply that comes meanwhile is
// dropped and counted; a healthy exchange waits for nothing.
TEST(ModbusRefusal, RtuLateReplyArrivingBeforeTheNextRequestIsDropped) {
  for (Kind k : {Kind::Rtu, Kind::RtuTcp, Kind::RtuUdp}) {
    SCOPED_TRACE(kind_name(k));
    ClientRig rig(k);
    ASSERT_TRUE(rig.ok());
    modbus_set_response_timeout(rig.ctx(), 0, 100000);
    uint16_t r[1] = {};
    rig.reply_none();
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
    EXPECT_STREQ(modbus_get_refusal(rig.ctx()), "timeout, no reply");
    // The late answer comes 40 ms after the time-out, while the next
    // request waits for silence.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      rig.push(rig.wire(hex("01 03 02 00 6F")));
    });
    rig.reply(hex("01 03 02 00 DE"));
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1) << modbus_get_refusal(rig.ctx());
    late.join();
    EXPECT_EQ(r[0], 222);
    EXPECT_EQ(modbus_get_dropped(rig.ctx()), 7) << "the late reply, whole";
    rig.reply(hex("01 03 02 00 01"));
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1);
    EXPECT_EQ(modbus_get_dropped(rig.ctx()), 0);
    EXPECT_FALSE(rig.ctx()->resync_pending) << "a healthy exchange leaves nothing to wait for";
  }
}

// A line that never falls silent is given up on after three timeouts; the
// request is not sent.
TEST(ModbusRefusal, RtuLineThatNeverFallsSilentIsGivenUpOn) {
  ClientRig rig(Kind::Rtu);
  ASSERT_TRUE(rig.ok());
  // Noise every 5 ms against a 300 ms timeout: the line stays busy even on
  // a loaded machine (under the thread sanitizer a sleep may take far longer).
  modbus_set_response_timeout(rig.ctx(), 0, 300000);
  uint16_t r[1] = {};
  rig.reply_none();
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      rig.push(hex("55"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const size_t sent = rig.requests().size();
  errno = 0;
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  stop = true;
  noise.join();
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
  EXPECT_TRUE(contains(modbus_get_refusal(rig.ctx()), "line not silent")) << modbus_get_refusal(rig.ctx());
  EXPECT_EQ(rig.requests().size(), sent) << "nothing is sent into the noise";
}

// Serial RTU on a socat pair against a device that answers every other
// request 700 ms late while the timeout is 500 ms: two blocks of the same
// function code and size keep their own values across 20 polls; a bad CRC,
// another unit's reply, a flipped bit and noise before a reply are refused
// by name, and the device is read again once it behaves.
class RtuMisbehaving : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a = dir_.path("/ttyA"), b = dir_.path("/ttyB");
    socat_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, true);
    ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(a) && vb::test::exists(b); }));
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", kMisbehave, "--serial", b});
    ASSERT_FALSE(peer_->wait_line("ready ").empty());
    ctx_.reset(modbus_new_rtu(a.c_str(), 9600, 'N', 8, 1));
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(modbus_connect(ctx_.get()), 0) << strerror(errno);
    modbus_set_slave(ctx_.get(), 1);
    modbus_set_error_recovery(ctx_.get(), MODBUS_ERROR_RECOVERY_PROTOCOL);
    modbus_set_response_timeout(ctx_.get(), 0, 500000);
  }

  vb::test::TempRoot dir_;
  std::unique_ptr<PeerProcess> socat_;
  std::unique_ptr<PeerProcess> peer_;
  ContextPtr ctx_;
};

TEST_F(RtuMisbehaving, ALateAnswerIsNeverTakenForTheNextBlock) {
  ASSERT_TRUE(peer_->command("mode late 700 2"));
  int taken = 0, dropped = 0;
  for (int poll = 0; poll < 20; ++poll) {
    const int addr = poll % 2 == 0 ? 0 : 100;  // two blocks: holding registers 0-1 and 100-101
    uint16_t r[2] = {};
    const int rc = modbus_read_registers(ctx_.get(), addr, 2, r);
    dropped += modbus_get_dropped(ctx_.get());
    if (rc == -1) {
      EXPECT_STREQ(modbus_get_refusal(ctx_.get()), "timeout, no reply") << "poll " << poll;
      continue;
    }
    ++taken;
    EXPECT_EQ(r[0], 1000 + addr) << "poll " << poll << ": the block's own values";
    EXPECT_EQ(r[1], 1001 + addr) << "poll " << poll;
  }
  EXPECT_GE(taken, 5) << "the answers in time are taken";
  EXPECT_GT(dropped, 0) << "the late answers were dropped and counted";
}

TEST_F(RtuMisbehaving, FaultyRepliesAreRefusedByName) {
  const struct {
    const char *mode;
    int err;
    const char *refusal;
  } cases[] = {
      {"crc", MODBUS_ERROR_BAD_CRC, "CRC 0x"},
      {"unit 5", MODBUS_ERROR_BAD_SLAVE, "unit id 5, expected 1"},
      {"bitflip", MODBUS_ERROR_BAD_CRC, "CRC 0x"},
      {"noise", MODBUS_ERROR_BAD_DATA, "byte count 254 past the largest frame"},
      {"function", MODBUS_ERROR_BAD_DATA, "function code 0x04, expected 0x03"},
      {"bytecount", MODBUS_ERROR_BAD_DATA, "short frame"},
  };
  // Every case answers; a busy machine may take the peer longer than the
  // late-answer test's 500 ms to start its reply, and the pty pair's relay
  // may hand a reply over in parts that come far apart.
  modbus_set_byte_timeout(ctx_.get(), 1, 0);
  modbus_set_response_timeout(ctx_.get(), 3, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(peer_->command(std::string("mode ") + c.mode));
    uint16_t r[2] = {};
    errno = 0;
    EXPECT_EQ(modbus_read_registers(ctx_.get(), 0, 2, r), -1);
    EXPECT_EQ(errno, c.err) << modbus_strerror(errno);
    EXPECT_TRUE(contains(modbus_get_refusal(ctx_.get()), c.refusal)) << modbus_get_refusal(ctx_.get());
    ASSERT_TRUE(peer_->command("mode ok"));
    EXPECT_EQ(modbus_read_registers(ctx_.get(), 0, 2, r), 2) << modbus_get_refusal(ctx_.get());
    EXPECT_EQ(r[0], 1000);
  }
}

}  // namespace
