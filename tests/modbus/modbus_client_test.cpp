// Client side of the Modbus library against a peer the test plays byte by
// byte, on every kind of transport: frame layouts, decoding, the checks of a
// reply, the errors, the traces and callbacks, and late replies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "modbus_rig.h"
#include "platform/log.h"

namespace {

using namespace vb::test::modbus;

// The parameter is the transport. Every TEST_P below runs once for each value of all_kinds(), so
// it must hold for serial, TCP and UDP framing alike.
class EachKind : public ::testing::TestWithParam<Kind> {};

// gtest puts this into the test name, so kind_name must give a different text for each kind, made
// of letters, digits and underscores only.
std::string kind_param_name(const ::testing::TestParamInfo<Kind> &i) { return kind_name(i.param); }

// ---- CRC ---------------------------------------------------------------------------

TEST(ModbusCrc, KnownVectors) {
  struct {
    const char *frame;
    const char *crc_on_wire;
  } cases[] = {
      {"01 03 00 00 00 0A", "C5 CD"},
      {"02 07", "41 12"},
      {"31 32 33 34 35 36 37 38 39", "37 4B"},  // "123456789": check value 0x4B37
      {"11 03 00 6B 00 03", "76 87"},
  };
  for (const auto &c : cases) {
    // The CRC is appended in place and the new length returned, so the buffer needs two bytes more
    // than the frame.
    uint8_t buf[64];
    const Bytes in = hex(c.frame);
    std::memcpy(buf, in.data(), in.size());
    ASSERT_EQ(modbus_calculate_crc(buf, static_cast<int>(in.size())), static_cast<int>(in.size()) + 2);
    // The expected text passes through hex and to_hex as well, so that upper or lower case makes
    // no difference.
    EXPECT_EQ(to_hex(Bytes(buf + in.size(), buf + in.size() + 2)), to_hex(hex(c.crc_on_wire))) << c.frame;
  }
  // The table agrees with the bitwise reference on every byte value.
  for (int b = 0; b < 256; ++b) {
    // The register starts at 0xFFFF, so the first byte b selects table entry 0xFF ^ b. Over the
    // loop that reaches all 256 entries.
    const Bytes one = {static_cast<uint8_t>(b), static_cast<uint8_t>(255 - b)};
    EXPECT_EQ(vb::modbus::detail::crc16(one.data(), 2), crc_ref(one)) << b;
  }
}

// ---- every function code, every kind ----------------------------------------------

struct Out {
  // Zeroed at the start, so a byte written past the requested count shows up as nonzero in the
  // checks.
  uint8_t bits[32] = {};
  uint16_t regs[130] = {};
  uint8_t id[16] = {};
};

// Request and reply are written without transport framing; the rig adds the CRC or the MBAP
// header, so one list serves all the kinds. check is empty for plain writes, which return nothing
// but their count.
struct ClientCase {
  const char *name;
  const char *request;  // unit and PDU as sent
  const char *reply;    // unit and PDU answered
  std::function<int(modbus_t *, Out &)> call;
  int rc;
  std::function<void(const Out &)> check;
};

// Packed with the lowest bit first, 1 0 1 1 0 0 1 1 is 0xCD and the remaining 1 0 is 0x01. That
// gives the data bytes CD 01 of the write_bits request.
const uint8_t kCoils[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
const uint16_t kRegs[2] = {0x000A, 0x0102};
const uint16_t kWrRegs[3] = {0x00FF, 0x00FF, 0x00FF};

// The call and the two frames of an entry must agree. write_bit, for instance, is called with 7
// and must still send FF 00, since any nonzero value means on.
std::vector<ClientCase> client_cases() {
  return {
      {"read_bits", "01 01 00 13 00 0A", "01 01 02 CD 01",
       [](modbus_t *c, Out &o) { return modbus_read_bits(c, 0x13, 10, o.bits); }, 10,
       [](const Out &o) {
         const uint8_t want[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
         EXPECT_EQ(0, std::memcmp(o.bits, want, 10));
         EXPECT_EQ(o.bits[10], 0);  // exactly nb bytes written
       }},
      {"read_input_bits", "01 02 00 C4 00 16", "01 02 03 AC DB 35",
       [](modbus_t *c, Out &o) { return modbus_read_input_bits(c, 0xC4, 22, o.bits); }, 22,
       [](const Out &o) {
         // The 22 coils are packed again for comparison: 8 + 8 + 6, so only the low six bits of
         // the last byte 0x35 were asked for.
         EXPECT_EQ(modbus_get_byte_from_bits(o.bits, 0, 8), 0xAC);
         EXPECT_EQ(modbus_get_byte_from_bits(o.bits, 8, 8), 0xDB);
         EXPECT_EQ(modbus_get_byte_from_bits(o.bits, 16, 6), 0x35);
       }},
      {"read_registers", "01 03 00 6B 00 03", "01 03 06 02 2B 00 00 00 64",
       [](modbus_t *c, Out &o) { return modbus_read_registers(c, 0x6B, 3, o.regs); }, 3,
       [](const Out &o) {
         // Registers travel high byte first, so 02 2B becomes 0x022B.
         EXPECT_EQ(o.regs[0], 0x022B);
         EXPECT_EQ(o.regs[1], 0);
         EXPECT_EQ(o.regs[2], 0x64);
       }},
      {"read_input_registers", "01 04 00 08 00 01", "01 04 02 00 0A",
       [](modbus_t *c, Out &o) { return modbus_read_input_registers(c, 8, 1, o.regs); }, 1,
       [](const Out &o) { EXPECT_EQ(o.regs[0], 10); }},
      {"write_bit", "01 05 00 AC FF 00", "01 05 00 AC FF 00",
       [](modbus_t *c, Out &) { return modbus_write_bit(c, 0xAC, 7); }, 1, nullptr},
      {"write_bit off", "01 05 00 AC 00 00", "01 05 00 AC 00 00",
       [](modbus_t *c, Out &) { return modbus_write_bit(c, 0xAC, 0); }, 1, nullptr},
      {"write_register", "01 06 00 01 00 03", "01 06 00 01 00 03",
       [](modbus_t *c, Out &) { return modbus_write_register(c, 1, 3); }, 1, nullptr},
      {"write_bits", "01 0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A",
       [](modbus_t *c, Out &) { return modbus_write_bits(c, 0x13, 10, kCoils); }, 10, nullptr},
      {"write_registers", "01 10 00 01 00 02 04 00 0A 01 02", "01 10 00 01 00 02",
       [](modbus_t *c, Out &) { return modbus_write_registers(c, 1, 2, kRegs); }, 2, nullptr},
      {"mask_write_register", "01 16 00 04 00 F2 00 25", "01 16 00 04 00 F2 00 25",
       [](modbus_t *c, Out &) { return modbus_mask_write_register(c, 4, 0x00F2, 0x0025); }, 1, nullptr},
      {"write_and_read_registers", "01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
       "01 17 0C 00 FE 0A CD 00 01 00 03 00 0D 00 FF",
       [](modbus_t *c, Out &o) { return modbus_write_and_read_registers(c, 0x0E, 3, kWrRegs, 3, 6, o.regs); }, 6,
       [](const Out &o) {
         const uint16_t want[6] = {0x00FE, 0x0ACD, 0x0001, 0x0003, 0x000D, 0x00FF};
         EXPECT_EQ(0, std::memcmp(o.regs, want, sizeof want));
       }},
      {"report_slave_id", "01 11", "01 11 0A B4 FF 51 56 52 33 2E 31 2E 34",
       [](modbus_t *c, Out &o) { return modbus_report_slave_id(c, 4, o.id); }, 10,
       [](const Out &o) {
         // The slave reports ten bytes (0A), but max_dest is 4. The result is still 10, the length
         // reported and not the number copied, so a caller must not use it as an index into its
         // buffer without comparing it with max_dest.
         EXPECT_EQ(o.id[0], 0xB4);
         EXPECT_EQ(o.id[1], 0xFF);
         EXPECT_EQ(o.id[3], 'V');
         EXPECT_EQ(o.id[4], 0);  // at most max_dest bytes copied
       }},
  };
}

TEST_P(EachKind, EveryFunctionCodeFrameAndResult) {
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  // The expected transaction id for TCP. The rig is shared by all the cases, so the id grows by
  // one per request, starting at 1.
  int t_id = 0;
  for (const auto &c : client_cases()) {
    SCOPED_TRACE(c.name);
    Out out;
    // The answer has to be set up first, because the call does not return before it has a reply or
    // gives up.
    rig.reply(hex(c.reply));
    EXPECT_EQ(c.call(rig.ctx(), out), c.rc) << modbus_strerror(errno);
    // back() on an empty list is undefined, so the test stops here if nothing was sent.
    ASSERT_FALSE(rig.requests().empty());
    EXPECT_EQ(to_hex(rig.requests().back()), to_hex(rig.wire(hex(c.request), ++t_id)));
    if (c.check) c.check(out);
  }
}

// 125 registers are the most one read may ask for, and make the longest reply to it: 250 data
// bytes, announced as FA.
TEST_P(EachKind, HundredTwentyFiveRegistersInOneReply) {
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  Bytes reply = hex("01 03 FA");
  for (int i = 0; i < 125; ++i) reply.insert(reply.end(), {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  rig.reply(reply);
  uint16_t regs[125] = {};
  ASSERT_EQ(modbus_read_registers(rig.ctx(), 0, 125, regs), 125) << modbus_strerror(errno);
  // On the serial kinds 1 unit, 1 function, 1 count, 250 data and 2 CRC bytes make 255. On TCP the
  // 7-byte header, function, count and data make 259. Receive buffers must hold the larger one.
  EXPECT_EQ(rig.wire(reply).size(), is_rtu(GetParam()) ? 255u : 259u);
  EXPECT_EQ(regs[124], 124);
}

// ---- replies that do not fit -------------------------------------------------------

TEST_P(EachKind, ExceptionRepliesBecomeLibraryErrors) {
  struct {
    const char *reply;
    int err;
  } cases[] = {
      {"01 83 01", MODBUS_ERROR_BASE + 1},       {"01 83 02", MODBUS_ERROR_BASE + 2},
      {"01 83 03", MODBUS_ERROR_BASE + 3},       {"01 83 0B", MODBUS_ERROR_BASE + 11},
      {"01 83 0C", MODBUS_ERROR_BAD_EXCEPTION},  {"01 83 00", MODBUS_ERROR_BAD_EXCEPTION},
      {"01 84 02", MODBUS_ERROR_BAD_EXCEPTION},  // not the function asked
  };
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  // An exception reply carries the function code with the top bit set, so 0x83 answers function 3.
  // Codes 1 to 11 become MODBUS_ERROR_BASE plus the code; 0, 12 and the 0x84 for a function that
  // was not asked are all reported as a bad exception.
  for (const auto &c : cases) {
    uint16_t r[2];
    rig.reply(hex(c.reply));
    errno = 0;
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 2, r), -1) << c.reply;
    EXPECT_EQ(errno, c.err) << c.reply;
  }
}

TEST(ModbusClient, ExceptionReplyIsNotFollowedByAFlush) {
  for (Kind k : {Kind::Rtu, Kind::Tcp}) {
    ClientRig rig(k);
    ASSERT_TRUE(rig.ok());
    // The extra byte AA is a marker: a flush after the exception would remove it. An exception is
    // a complete and valid answer, so the line is still in step and needs no recovery.
    rig.reply_raw(cat(rig.wire(hex("01 83 02")), hex("AA")));
    uint16_t r[2];
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 2, r), -1);
    EXPECT_EQ(errno, MODBUS_ERROR_BASE + 2);
    EXPECT_TRUE(rig.arrived(200)) << kind_name(k) << ": the byte after the exception is still there";
  }
}

TEST_P(EachKind, RepliesThatDoNotMatchTheRequestAreBadData) {
  struct {
    const char *name;
    std::function<int(modbus_t *)> call;
    const char *reply;
  } cases[] = {
      {"short", [](modbus_t *c) { uint16_t r[2]; return modbus_read_registers(c, 0, 2, r); }, "01 03 02 00 01"},
      {"function", [](modbus_t *c) { uint16_t r[2]; return modbus_read_registers(c, 0, 2, r); }, "01 04 04 00 01 00 02"},
      {"quantity", [](modbus_t *c) { return modbus_write_registers(c, 1, 2, kRegs); }, "01 10 00 01 00 03"},
      {"coil bytes", [](modbus_t *c) { uint8_t b[16]; return modbus_read_bits(c, 0, 9, b); }, "01 01 01 FF"},
  };
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  modbus_set_response_timeout(rig.ctx(), 0, 20000);  // the recovery sleeps it
  // Each reply is well framed but contradicts its request: 2 data bytes where 2 registers need 4,
  // function 4 in answer to 3, a quantity of 3 for 2 registers written, and one byte for 9 coils,
  // which need two.
  for (const auto &c : cases) {
    rig.reply(hex(c.reply));
    errno = 0;
    EXPECT_EQ(c.call(rig.ctx()), -1) << c.name;
    EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA) << c.name;
  }
}

TEST_P(EachKind, OversizeReplyIsRefusedBeforeItsData) {
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  // Only the head of a reply announcing 255 data bytes: refused at once,
  // not waited for.
  const Bytes head = GetParam() == Kind::Tcp ? hex("00 01 00 00 01 02 01 03 FF") : hex("01 03 FF");
  // The TCP length field is consistent with the announced size: 0x0102 is 258, that is unit,
  // function and count plus 255 data bytes. So it is the data count that has to be refused, as no
  // more than 250 bytes can answer 125 registers.
  rig.reply_raw(head);
  // The timeout is far longer than a refusal takes. Finishing within 4 seconds proves that the
  // call did not wait for the missing data.
  modbus_set_response_timeout(rig.ctx(), 5, 0);
  uint16_t r[125];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 125, r), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ModbusClient, RtuReplyFromAnotherUnitIsBadSlave) {
  // These are the four kinds that carry RTU frames; plain TCP has its own test of the identifiers
  // in its header.
  for (Kind k : {Kind::Rtu, Kind::RtuRcrc, Kind::RtuTcp, Kind::RtuUdp}) {
    ClientRig rig(k);
    ASSERT_TRUE(rig.ok());
    modbus_set_response_timeout(rig.ctx(), 0, 20000);  // the recovery sleeps it
    // The callback takes a context pointer, so the counter is handed over by address and must
    // outlive the calls made on the rig.
    int seen = 0;
    modbus_set_raw_receive_callback(
        rig.ctx(), [](modbus_t *, const uint8_t *, int, void *n) { ++*static_cast<int *>(n); }, &seen);
    // The rig adds a valid checksum, so only the unit 2, where unit 1 was asked, can cause the
    // error.
    rig.reply(hex("02 03 02 00 07"));
    uint16_t r[1];
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
    EXPECT_EQ(errno, MODBUS_ERROR_BAD_SLAVE) << kind_name(k);
    EXPECT_EQ(seen, 1) << "the ignored frame still reaches the receive callback";
  }
}

TEST(ModbusClient, CrcErrorsAndTheReversedOrder) {
  struct {
    Kind kind;
    bool reversed_reply;
    bool ok;
  } cases[] = {
      {Kind::Rtu, false, true},
      {Kind::Rtu, true, false},
      {Kind::RtuRcrc, true, true},
      {Kind::RtuRcrc, false, false},
  };
  for (const auto &c : cases) {
    // Every case gets a fresh rig, so nothing left from a bad frame can influence the next case.
    ClientRig rig(c.kind);
    ASSERT_TRUE(rig.ok());
    const Bytes pdu = hex("01 03 02 12 34");
    rig.reply_raw(c.reversed_reply ? with_rcrc(pdu) : with_crc(pdu));
    uint16_t r[1] = {};
    int seen = 0;
    modbus_set_raw_receive_callback(
        rig.ctx(), [](modbus_t *, const uint8_t *, int, void *n) { ++*static_cast<int *>(n); }, &seen);
    const int rc = modbus_read_registers(rig.ctx(), 0, 1, r);
    if (c.ok) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(r[0], 0x1234);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, MODBUS_ERROR_BAD_CRC);
      // A frame with a wrong CRC is dropped before the receive callback, unlike a valid frame from
      // another unit, which is still passed to it.
      EXPECT_EQ(seen, 0);
    }
  }
  // The reversed kind sends the CRC high byte first.
  ClientRig rig(Kind::RtuRcrc);
  rig.reply(cat(hex("01 03 14"), Bytes(20, 0)));
  uint16_t r[10];
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 10, r), 10);
  // For the same frame the normal kind sends C5 CD, as in the known vectors above.
  EXPECT_EQ(to_hex(rig.requests().back()), "01 03 00 00 00 0a cd c5");
}

TEST(ModbusClient, TcpTransactionAndProtocolIdentifiers) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  modbus_set_response_timeout(rig.ctx(), 0, 20000);
  uint16_t r[1];
  // The first request of a context has transaction id 1, so 7 cannot belong to it.
  rig.reply_raw(mbap(7, hex("01 03 02 00 01")));  // another transaction
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
  // This is the second request, so id 2 is right and the protocol number alone makes the reply
  // wrong.
  rig.reply_raw(mbap(2, hex("01 03 02 00 01"), 1));  // protocol 1
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);

  // After 65535 comes 0.
  static_cast<modbus_tcp_t *>(rig.ctx()->backend_data.get())->t_id = 65534;
  // The stored id is that of the last request, so 65534 makes the next one 65535. The field has 16
  // bits and must wrap to 0 there.
  for (int want : {65535, 0, 1}) {
    rig.reply(hex("01 03 02 00 01"));
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1);
    const Bytes &req = rig.requests().back();
    EXPECT_EQ((req[0] << 8) | req[1], want);
  }
}

TEST(ModbusClient, LimitsAreCheckedBeforeAnythingIsSent) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  uint8_t bits[2100];
  uint16_t regs[130] = {};
  // Every call asks for one more than the limit: 2000 bits or 125 registers to read, 1968 bits or
  // 123 registers to write, and in the combined request 121 to write and 125 to read.
  const std::function<int()> calls[] = {
      [&] { return modbus_read_bits(rig.ctx(), 0, 2001, bits); },
      [&] { return modbus_read_input_bits(rig.ctx(), 0, 2001, bits); },
      [&] { return modbus_read_registers(rig.ctx(), 0, 126, regs); },
      [&] { return modbus_read_input_registers(rig.ctx(), 0, 126, regs); },
      [&] { return modbus_write_bits(rig.ctx(), 0, 1969, bits); },
      [&] { return modbus_write_registers(rig.ctx(), 0, 124, regs); },
      [&] { return modbus_write_and_read_registers(rig.ctx(), 0, 122, regs, 0, 1, regs); },
      [&] { return modbus_write_and_read_registers(rig.ctx(), 0, 1, regs, 0, 126, regs); },
  };
  for (const auto &call : calls) {
    errno = 0;
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(errno, MODBUS_ERROR_TOO_MANY_DATA);
  }
  uint8_t raw[300] = {1, 3};
  // A destination size of 0 is refused as a bad argument, not as too much data.
  EXPECT_EQ(modbus_report_slave_id(rig.ctx(), 0, bits), -1);
  EXPECT_EQ(errno, EINVAL);
  // A raw request needs at least the unit and the function code, so one byte is too short; 255
  // bytes are too long.
  EXPECT_EQ(modbus_send_raw_request(rig.ctx(), raw, 1), -1);
  EXPECT_EQ(modbus_send_raw_request(rig.ctx(), raw, 255), -1);
  EXPECT_EQ(errno, EINVAL);
  // None of the refused calls may have reached the wire, where a slave might have acted on it.
  EXPECT_TRUE(rig.requests().empty());
}

TEST(ModbusClient, TimeoutAndClosedPeer) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  modbus_set_response_timeout(rig.ctx(), 0, 20000);
  uint16_t r[1];
  // No reply was set up, so this runs into the 20 ms timeout.
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  ClientRig closed(Kind::Tcp);
  closed.close_peer();
  EXPECT_EQ(modbus_read_registers(closed.ctx(), 0, 1, r), -1);
  // A connection closed by the peer is reported as ECONNRESET, which lets a caller tell it from a
  // slave that is merely silent.
  EXPECT_EQ(errno, ECONNRESET);

  ClientRig udp(Kind::RtuUdp);
  modbus_set_response_timeout(udp.ctx(), 0, 20000);
  EXPECT_EQ(modbus_read_registers(udp.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(ModbusClient, UdpErrorFromNoListenerStaysATimeout) {
  // The socket is bound and closed again at once, which leaves an address with no listener.
  sockaddr_in gone{};
  { vb::UniqueFd s = udp_socket(&gone); }  // a port nobody listens on now
  vb::modbus::ContextPtr ctx(modbus_new_rtu_udp("127.0.0.1", ntohs(gone.sin_port)));
  ASSERT_EQ(modbus_connect(ctx.get()), 0);
  modbus_set_slave(ctx.get(), 1);
  modbus_set_response_timeout(ctx.get(), 0, 30000);
  uint16_t r[1];
  // The system may answer a datagram to a closed port with an ICMP error, which a connected socket
  // then returns from a later call. The second round covers an error left over from the first
  // request; both must look like a slave that does not answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(modbus_read_registers(ctx.get(), 0, 1, r), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
}

TEST(ModbusClient, UdpDropsDatagramsFromOtherAddressesAndOversizeOnes) {
  ClientRig rig(Kind::RtuUdp);
  ASSERT_TRUE(rig.ok());
  sockaddr_in other{};
  vb::UniqueFd foreign = udp_socket(&other, "127.0.0.2");
  // The frame is valid and comes from the right unit, so the source address is the only thing that
  // gives it away. Its value 0x66 would show as 102 instead of 7.
  const Bytes spoof = with_crc(hex("01 03 02 00 66"));
  // 300 bytes are more than the 256 an RTU frame may have.
  const Bytes oversize(300, 0x01);
  // Both unwanted datagrams are sent in response to the request. The call has to skip them and
  // keep waiting for the real answer instead of failing on the first one.
  rig.on_request = [&] {
    const sockaddr_in &to = rig.client_address();
    sendto(foreign.get(), spoof.data(), spoof.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    rig.push(oversize);
  };
  rig.reply(hex("01 03 02 00 07"));
  uint16_t r[1] = {};
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 7);
}

TEST(ModbusClient, ProtocolRecoveryFlushesAfterACrcError) {
  for (Kind k : {Kind::Rtu, Kind::RtuTcp}) {
    ClientRig rig(k);
    ASSERT_TRUE(rig.ok());
    modbus_set_response_timeout(rig.ctx(), 0, 20000);
    // The first seven bytes form a complete frame whose CRC 00 00 is wrong; AA BB CC is what
    // follows it. After a CRC error the position in the stream is uncertain, so the recovery must
    // discard those bytes too, or the next reply would be read from the wrong place.
    rig.reply_raw(cat(cat(hex("01 03 02 00 01"), hex("00 00")), hex("AA BB CC")));
    uint16_t r[1];
    EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
    EXPECT_EQ(errno, MODBUS_ERROR_BAD_CRC);
    EXPECT_FALSE(rig.arrived(50)) << kind_name(k) << ": what followed the bad frame is gone";
  }
}

TEST(ModbusClient, LinkRecoveryReconnectsAfterTheConnectionIsLost) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  modbus_set_error_recovery(rig.ctx(), MODBUS_ERROR_RECOVERY_LINK);
  rig.close_peer();
  uint16_t r[1];
  // The recovery restores the link but does not repeat the request: the call still fails, and the
  // caller has to ask again.
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // A new connection is waiting on the listener, on a socket of its own.
  vb::UniqueFd again = rig.listener().accept_one();
  EXPECT_TRUE(again.valid());
  // The context must hold an open socket again, so the next request needs no explicit connect.
  EXPECT_GE(rig.fd(), 0);
}

// ---- a reply that comes late -------------------------------------------------------

TEST_P(EachKind, LateReplyIsNeverTakenForTheNextRequest) {
  // An RTU frame has no transaction id, so a late answer looks exactly like the answer to the next
  // identical request. The client therefore has to get rid of waiting input before it sends. The
  // values tell the two apart: 0x6F is 111 and 0xDE is 222.
  ClientRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  modbus_set_response_timeout(rig.ctx(), 0, 30000);
  uint16_t r[1] = {};
  rig.reply_none();
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The answer to the first request arrives between the two requests.
  rig.push(rig.wire(hex("01 03 02 00 6F"), 1));
  // The late frame has to be waiting before the second request goes out; otherwise the test would
  // pass or fail by timing.
  ASSERT_TRUE(rig.arrived());
  // The short timeout was only meant for the first request; the second gets a full second so that
  // a slow machine does not fail it.
  modbus_set_response_timeout(rig.ctx(), 1, 0);
  rig.reply(hex("01 03 02 00 DE"));
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 222);
}

TEST(ModbusClient, UdpSecondFrameOfADatagramIsNotTheNextAnswer) {
  ClientRig rig(Kind::RtuUdp);
  ASSERT_TRUE(rig.ok());
  // Both frames have a valid CRC. The first answers the request; the second, with 0x014D = 333,
  // must be dropped with the rest of its datagram and not be kept for the next call.
  rig.reply_raw(cat(with_crc(hex("01 03 02 00 6F")), with_crc(hex("01 03 02 01 4D"))));
  uint16_t r[1] = {};
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1);
  EXPECT_EQ(r[0], 111);
  rig.reply(hex("01 03 02 00 DE"));
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), 1);
  EXPECT_EQ(r[0], 222);
}

// ---- traces, callbacks, pass-through -------------------------------------------------

struct LogLevel {
  // The trace level is a global. Restoring it in the destructor also covers the early return of a
  // failed ASSERT, so later tests do not run with tracing on.
  explicit LogLevel(int level) : saved(g_proto_log_level) { g_proto_log_level = level; }
  ~LogLevel() { g_proto_log_level = saved; }
  int saved;
};

TEST(ModbusClient, FrameTracesOnlyAtLevelSeven) {
  ClientRig rig(Kind::Rtu);
  ASSERT_TRUE(rig.ok());
  modbus_set_name(rig.ctx(), "RS485_1");
  const Bytes reply = hex("01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A");
  uint16_t r[10];
  {
    LogLevel level(6);
    vb::LogCapture cap;
    rig.reply(reply);
    ASSERT_EQ(modbus_read_registers(rig.ctx(), 0, 10, r), 10);
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "->"), 0);
  }
  LogLevel level(7);
  vb::LogCapture cap;
  rig.reply(reply);
  ASSERT_EQ(modbus_read_registers(rig.ctx(), 0, 10, r), 10);
  rig.reply_raw(cat(hex("01 03 02 00 01"), hex("00 00")));  // a bad CRC is traced too
  modbus_set_response_timeout(rig.ctx(), 0, 20000);
  EXPECT_EQ(modbus_read_registers(rig.ctx(), 0, 1, r), -1);
  const auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
  // Two requests and two replies, one line each, in the order Tx, Rx, Tx, Rx.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto &l : lines) {
    EXPECT_EQ(l.priority, LOG_USER | LOG_DEBUG);
    // rfind with position 0 means that the line has to begin with this text.
    EXPECT_EQ(l.text.rfind("*modbus.cpp:", 0), 0u) << l.text;
  }
  // The number in brackets is the length of the whole frame with its CRC: 6 + 2 = 8 here, and 3 +
  // 20 + 2 = 25 for the reply.
  EXPECT_NE(lines[0].text.find(" [RS485_1]->Tx(8): 01 03 00 00 00 0a c5 cd "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find(" [RS485_1]->Rx(25): 01 03 14 00 01 "), std::string::npos) << lines[1].text;
  EXPECT_NE(lines[3].text.find("->Rx(7): 01 03 02 00 01 00 00 "), std::string::npos) << lines[3].text;
}

TEST(ModbusClient, RawCallbacksSeeWholeFrames) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  // Each call of the callback replaces the content, so a frame delivered in pieces would leave
  // only its last piece here and fail the comparison below.
  Bytes received;
  modbus_set_raw_receive_callback(
      rig.ctx(),
      [](modbus_t *, const uint8_t *f, int n, void *out) { *static_cast<Bytes *>(out) = Bytes(f, f + n); },
      &received);
  rig.reply(hex("01 06 00 01 00 03"));
  EXPECT_EQ(modbus_write_register(rig.ctx(), 1, 3), 1);
  // The length 6 counts what follows the field: the unit and five bytes of function, address and
  // value.
  EXPECT_EQ(to_hex(rig.requests().back()), "00 01 00 00 00 06 01 06 00 01 00 03");  // MBAP length filled in
  EXPECT_EQ(to_hex(received), "00 01 00 00 00 06 01 06 00 01 00 03");
}

TEST(ModbusClient, TransparentPassThrough) {
  ClientRig rig(Kind::Tcp);
  ASSERT_TRUE(rig.ok());
  rig.reply(hex("01 03 04 00 0A 00 14"));
  const Bytes req = hex("01 03 00 00 00 02");
  uint8_t dest[256];
  // The request goes in as unit and PDU without a checksum. The reply comes back in RTU form: the
  // TCP header is removed and a CRC added, which gives 3 + 4 + 2 = 9 bytes.
  ASSERT_EQ(modbus_communication_transparent(rig.ctx(), req.data(), 6, dest), 9) << modbus_strerror(errno);
  EXPECT_EQ(to_hex(rig.requests().back()), "00 01 00 00 00 06 01 03 00 00 00 02");
  EXPECT_EQ(to_hex(Bytes(dest, dest + 9)), to_hex(with_crc(hex("01 03 04 00 0A 00 14"))));

  // One byte more than the 100 the call accepts.
  uint8_t big[101] = {1, 3};
  EXPECT_EQ(modbus_communication_transparent(rig.ctx(), big, 101, dest), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_TOO_MANY_DATA);

  ClientRig rtu(Kind::Rtu);
  errno = 0;
  EXPECT_EQ(modbus_communication_transparent(rtu.ctx(), req.data(), 6, dest), -1);
  // On a serial context the call fails without setting errno and without sending, so errno cannot
  // tell a caller the reason.
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(rtu.requests().empty());
}

// The EachKind tests run only because of this line; a transport added to all_kinds() is covered
// without further changes here.
INSTANTIATE_TEST_SUITE_P(Modbus, EachKind, ::testing::ValuesIn(all_kinds()), kind_param_name);

}  // namespace
