// Server side of the Modbus library: every function code answered from a
// register image with start addresses, over TCP and RTU framing; the TCP
// server framing by the MBAP header; the RTU unit filter; the server sockets.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modbus_rig.h"

namespace {

using namespace vb::test::modbus;

// Feeds hand-made request frames to a server context and compares its reply bytes, its return
// codes and the register image with expected values. ServerRig holds both ends of one link, a
// loopback TCP connection or a pseudo-terminal, and its exchange method runs send, receive and
// reply in turn on a single thread, with the kernel's buffers holding the bytes in between. Table
// cases run under both framings through EachFraming; the ModbusServer tests cover one framing, the
// reply guards or the listening sockets. Expected addresses and values follow from test_image, so
// a change there shifts the case table too.
constexpr int kTid = 0x1234;

// Coils 10..29, discrete inputs 20..29 (on at odd offsets), holding
// registers 100..119 (= offset), input registers 200..209 (= address).
vb::modbus::MappingPtr test_image() {
  // The arguments are start and count pairs for coils, discrete inputs, holding registers and
  // input registers. The tab_ arrays are indexed by offset from the start, so coil 10 is
  // tab_bits[0] and register 101 is tab_registers[1].
  vb::modbus::MappingPtr m(modbus_mapping_new_start_address(10, 20, 20, 10, 100, 20, 200, 10));
  for (int i = 0; i < 10; ++i) m->tab_input_bits[i] = i % 2;
  for (int i = 0; i < 20; ++i) m->tab_registers[i] = static_cast<uint16_t>(i);
  for (int i = 0; i < 10; ++i) m->tab_input_registers[i] = static_cast<uint16_t>(200 + i);
  // Coils 10, 13 and 21 are on. Reading 12 coils from 10 therefore gives 09 (bits 0 and 3) and 08
  // (bit 3 of the second byte).
  m->tab_bits[0] = m->tab_bits[3] = m->tab_bits[11] = 1;
  return m;
}

// A server context on unit 1 whose client end the test holds.
class ServerRig {
 public:
  explicit ServerRig(bool tcp) : tcp_(tcp) {
    if (tcp) {
      ctx_.reset(modbus_new_tcp("127.0.0.1", 0));
      int l = -1;
      // Port 0 lets the kernel pick a free port. The helper looks it up, connects and accepts, and
      // hands the listening descriptor back through l, which listener_ then owns.
      client_ = tcp_client_of(ctx_.get(), &l);
      listener_.reset(l);
    } else {
      // The context opens the slave side by path, while frames go in and out through the master.
      // Unit 1 is set because RTU requests are filtered by unit.
      ctx_.reset(modbus_new_rtu(pty_.path().c_str(), 9600, 'E', 8, 1));
      modbus_set_slave(ctx_.get(), 1);
      EXPECT_EQ(modbus_connect(ctx_.get()), 0);
    }
    // Seconds and microseconds: 1 ms.
    modbus_set_response_timeout(ctx_.get(), 0, 1000);
  }
  modbus_t *ctx() const { return ctx_.get(); }
  int peer() const { return tcp_ ? client_.get() : pty_.master(); }
  // The default identifier is used for a request and its expected reply alike, so a TCP comparison
  // also proves that the server echoes the transaction identifier.
  Bytes wire(const Bytes &unit_pdu, int t_id = kTid) const { return tcp_ ? mbap(t_id, unit_pdu) : with_crc(unit_pdu); }
  void send(const Bytes &b) const { write_all(peer(), b); }

  // One request in, one reply out: the reply's bytes ({} for none).
  Bytes exchange(const Bytes &request_wire, modbus_mapping_t *m, int *receive_rc = nullptr, int *reply_rc = nullptr) {
    send(request_wire);
    uint8_t req[MODBUS_MAX_ADU_LENGTH];
    const int n = modbus_receive(ctx(), req);
    if (receive_rc) *receive_rc = n;
    // 0 means a frame that was skipped, -1 an error. Either way modbus_reply is not called and
    // reply_rc keeps the caller's value.
    if (n <= 0) return {};
    const int r = modbus_reply(ctx(), req, n, m);
    if (reply_rc) *reply_rc = r;
    // When the server reports nothing sent, the line must be silent too. Stray bytes come back as
    // the marker EE, so a caller's check for an empty result fails. The pseudo-terminal gets 50 ms
    // for such bytes to show up, TCP is polled once.
    if (r <= 0) return readable(peer(), tcp_ ? 0 : 50) ? Bytes{0xEE} : Bytes{};
    // Reads just the count that modbus_reply returned. Surplus bytes would stay queued and spoil
    // the next exchange on this rig.
    return read_n(peer(), static_cast<size_t>(r));
  }

 private:
  bool tcp_;
  // Declared before ctx_, so the context is destroyed while the master is still open.
  Pty pty_;
  vb::modbus::ContextPtr ctx_;
  vb::UniqueFd listener_;
  vb::UniqueFd client_;
};

struct ServerCase {
  const char *name;
  const char *request;  // unit and PDU
  const char *reply;    // unit and PDU, or nullptr for no answer
  // Looks at the image after the exchange; empty when the reply alone decides the case.
  std::function<void(const modbus_mapping_t &)> check;
};

// Requests and replies carry no header or CRC; the test wraps them for the framing under test.
// Each case assumes an untouched image, so the order of cases does not matter.
std::vector<ServerCase> server_cases() {
  // Limits are hit by one: coil 001E is 30, just past 29, and quantity 0015 is 21 of 20 coils.
  // Three registers from 0076 would reach 120, so register 118 must keep its 18: a refused write
  // changes nothing, not even the part in range. The mask write gives (0 AND F2) OR (25 AND NOT
  // F2) = 05. Write and read stores 1234 before it reads, so the reply shows the new value.
  return {
      {"read coils", "01 01 00 0A 00 0C", "01 01 02 09 08", nullptr},
      {"read coils below the start", "01 01 00 09 00 01", "01 81 02", nullptr},
      {"read coils past the end", "01 01 00 0A 00 15", "01 81 02", nullptr},
      {"read coils quantity 0", "01 01 00 0A 00 00", "01 81 03", nullptr},
      {"read coils quantity 2001", "01 01 00 0A 07 D1", "01 81 03", nullptr},
      {"read discrete inputs", "01 02 00 14 00 0A", "01 02 02 AA 02", nullptr},
      {"read holding registers", "01 03 00 64 00 03", "01 03 06 00 00 00 01 00 02", nullptr},
      {"read holding registers quantity 126", "01 03 00 64 00 7E", "01 83 03", nullptr},
      {"read input registers", "01 04 00 C8 00 02", "01 04 04 00 C8 00 C9", nullptr},
      {"input registers are their own table", "01 04 00 64 00 01", "01 84 02", nullptr},
      {"write coil on", "01 05 00 0B FF 00", "01 05 00 0B FF 00",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_bits[1], 1); }},
      {"write coil off", "01 05 00 0A 00 00", "01 05 00 0A 00 00",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_bits[0], 0); }},
      {"write coil bad value", "01 05 00 0B 12 34", "01 85 03",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_bits[1], 0); }},
      {"write coil past the end", "01 05 00 1E FF 00", "01 85 02", nullptr},
      {"write register", "01 06 00 65 AB CD", "01 06 00 65 AB CD",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[1], 0xABCD); }},
      {"write register past the end", "01 06 00 78 00 01", "01 86 02", nullptr},
      {"write coils", "01 0F 00 0C 00 0A 02 FF 03", "01 0F 00 0C 00 0A",
       [](const modbus_mapping_t &m) {
         // FF 03 holds ten one bits, low bit first, for coils 12 to 21, which are offsets 2 to 11.
         // Offset 12 proves that the padding bits of the last byte are not written.
         for (int i = 2; i < 12; ++i) EXPECT_EQ(m.tab_bits[i], 1) << i;
         EXPECT_EQ(m.tab_bits[12], 0);
       }},
      {"write coils byte count short", "01 0F 00 0C 00 0A 01 FF", "01 8F 03",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_bits[2], 0); }},
      {"write coils byte count long", "01 0F 00 0C 00 02 02 FF FF", "01 8F 03",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_bits[2], 0); }},
      {"write registers", "01 10 00 66 00 02 04 00 01 00 02", "01 10 00 66 00 02",
       [](const modbus_mapping_t &m) {
         EXPECT_EQ(m.tab_registers[2], 1);
         EXPECT_EQ(m.tab_registers[3], 2);
       }},
      {"write registers byte count short", "01 10 00 66 00 03 04 00 01 00 02", "01 90 03",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[2], 2); }},
      {"write registers quantity 0", "01 10 00 66 00 00 00", "01 90 03", nullptr},
      {"write registers past the end", "01 10 00 76 00 03 06 00 01 00 02 00 03", "01 90 02",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[18], 18); }},
      {"report server id", "01 11", "01 11 0A B4 FF 51 56 52 33 2E 31 2E 34", nullptr},
      {"mask write", "01 16 00 64 00 F2 00 25", "01 16 00 64 00 F2 00 25",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[0], 0x0005); }},
      {"write and read", "01 17 00 64 00 02 00 65 00 01 02 12 34", "01 17 04 00 00 12 34",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[1], 0x1234); }},
      {"write and read, write below the start", "01 17 00 64 00 01 00 63 00 01 02 00 07", "01 97 02",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[0], 0); }},
      {"write and read, byte count wrong", "01 17 00 64 00 01 00 65 00 01 04 00 07 00 07", "01 97 03",
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[1], 1); }},
      {"unknown function", "01 41", "01 C1 01", nullptr},
      {"broadcast write is applied, not answered", "00 06 00 65 00 07", nullptr,
       [](const modbus_mapping_t &m) { EXPECT_EQ(m.tab_registers[1], 7); }},
  };
}

// The parameter is ServerRig's tcp flag: true for TCP, false for RTU.
class EachFraming : public ::testing::TestWithParam<bool> {};

TEST_P(EachFraming, EveryFunctionCodeFromTheImage) {
  // One connection serves the whole table, so a request that is not fully consumed would show up
  // as a failure in the following case.
  ServerRig rig(GetParam());
  for (const auto &c : server_cases()) {
    SCOPED_TRACE(c.name);
    auto m = test_image();
    int receive_rc = 0;
    int reply_rc = 0;
    const Bytes got = rig.exchange(rig.wire(hex(c.request)), m.get(), &receive_rc, &reply_rc);
    // Refused requests and the broadcast are received normally as well; it is modbus_reply that
    // judges them.
    EXPECT_GT(receive_rc, 0);
    if (c.reply != nullptr)
      EXPECT_EQ(to_hex(got), to_hex(rig.wire(hex(c.reply))));
    else
      EXPECT_TRUE(got.empty()) << to_hex(got);
    // Runs after refusals too, where it shows that the image was left alone.
    if (c.check) c.check(*m);
  }
}

// Function 07 is received, but modbus_reply fails with ENOPROTOOPT and sends nothing, unlike
// function 41 in the table, which gets exception 01.
TEST_P(EachFraming, ReadDeviceIdentificationIsNotAnswered) {
  ServerRig rig(GetParam());
  auto m = test_image();
  int reply_rc = 0;
  EXPECT_TRUE(rig.exchange(rig.wire(hex("01 07")), m.get(), nullptr, &reply_rc).empty());
  EXPECT_EQ(reply_rc, -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
}

INSTANTIATE_TEST_SUITE_P(Modbus, EachFraming, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tcp" : "Rtu"; });

TEST(ModbusServer, TcpRequestsAreFramedByTheirMbapHeader) {
  ServerRig rig(true);
  auto m = test_image();
  uint8_t req[MODBUS_MAX_ADU_LENGTH];

  // Frames the library cannot parse are answered, and what follows them in
  // the stream is the next request.
  struct {
    const char *name;
    Bytes request;
    const char *reply;
  } answered[] = {
      {"unknown function with data", mbap(5, hex("01 41 01 02 03 04")), "01 C1 01"},
      {"shorter than its function needs", mbap(6, hex("01 03 00 64")), "01 83 03"},
      {"write registers byte count wrong", mbap(7, hex("01 10 00 64 00 02 03 00 01 00")), "01 90 03"},
      {"write registers data missing", mbap(8, hex("01 10 00 64 00 02 04 00 01")), "01 90 03"},
      {"write coils byte count wrong", mbap(9, hex("01 0F 00 0A 00 0A 01 FF")), "01 8F 03"},
  };
  const Bytes next = mbap(10, hex("01 03 00 64 00 01"));
  for (const auto &c : answered) {
    SCOPED_TRACE(c.name);
    rig.send(cat(c.request, next));  // one write: both in the buffer
    // The first reply must carry the bad frame's own identifier, taken from its first two bytes;
    // the second must answer identifier 10 with register 100, which is 0.
    for (const Bytes &want : {mbap((c.request[0] << 8) | c.request[1], hex(c.reply)), mbap(10, hex("01 03 02 00 00"))}) {
      const int n = modbus_receive(rig.ctx(), req);
      ASSERT_GT(n, 0);
      const int r = modbus_reply(rig.ctx(), req, n, m.get());
      ASSERT_GT(r, 0);
      EXPECT_EQ(to_hex(read_n(rig.peer(), static_cast<size_t>(r))), to_hex(want));
    }
    // The image is shared by these cases. Both register writes carry 1 for register 100, so 0 here
    // means they were refused before storing.
    EXPECT_EQ(m->tab_registers[0], 0);
    EXPECT_EQ(m->tab_bits[0], 1);
  }

  // A header that cannot be trusted drops the client.
  const char *dropped[] = {"00 01 00 01 00 06 01 03 00 64 00 01",  // protocol 1
                           "00 01 00 00 00 01 01 03",              // length 1
                           "00 01 00 00 00 FF 01 03"};             // length 255
  for (const char *bad : dropped) {
    // A new connection per header, because the failed receive ends the use of the old one.
    ServerRig fresh(true);
    fresh.send(hex(bad));
    // Cleared so that the error of the previous round cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(modbus_receive(fresh.ctx(), req), -1) << bad;
    EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA) << bad;
  }
}

TEST(ModbusServer, RtuRequestForAnotherUnitAndItsReplyAreSkipped) {
  ServerRig rig(false);
  auto m = test_image();
  int receive_rc = -1;
  EXPECT_TRUE(rig.exchange(with_crc(hex("02 03 00 64 00 01")), m.get(), &receive_rc).empty());
  // The skipped request makes the server expect unit 2's answer next. That answer is 7 bytes long
  // with its CRC, while a function 03 request has 8; read as a request, it would leave the server
  // waiting for one more byte.
  EXPECT_EQ(receive_rc, 0);
  // Unit 2's reply is read and dropped, even though it looks like a request.
  EXPECT_TRUE(rig.exchange(with_crc(hex("02 03 02 00 05")), m.get(), &receive_rc).empty());
  EXPECT_EQ(receive_rc, 0);
  // Shows that the stream is back in step: a request for unit 1 is answered again.
  EXPECT_EQ(to_hex(rig.exchange(with_crc(hex("01 03 00 64 00 01")), m.get())), to_hex(with_crc(hex("01 03 02 00 00"))));
}

TEST(ModbusServer, RtuRequestWithBadCrcIsRefused) {
  ServerRig rig(false);
  uint8_t req[MODBUS_MAX_ADU_LENGTH];
  rig.send(cat(hex("01 03 00 64 00 01"), hex("00 00")));
  EXPECT_EQ(modbus_receive(rig.ctx(), req), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_CRC);
  // An announced byte count past the frame buffer is refused before the data.
  rig.send(hex("01 10 00 64 00 7F FE"));
  // FE announces 254 data bytes, which with 7 bytes before them and 2 of CRC makes 263, over the
  // 256 of an RTU frame. The count matches 127 registers, so size alone is at fault, and no data
  // was sent.
  EXPECT_EQ(modbus_receive(rig.ctx(), req), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
}

TEST(ModbusServer, ReplyGuardsItsInput) {
  vb::modbus::ContextPtr ctx(modbus_new_tcp("127.0.0.1", 0));
  auto m = test_image();
  const Bytes short_frame = hex("00 01 00 00 00");
  EXPECT_EQ(modbus_reply(ctx.get(), short_frame.data(), 5, m.get()), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BAD_DATA);
  // The same short frame now yields EINVAL, so the missing mapping is checked before the length.
  EXPECT_EQ(modbus_reply(ctx.get(), short_frame.data(), 5, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  const uint8_t req[8] = {0, 1, 0, 0, 0, 2, 1, 3};
  // The context was never connected, so EINVAL comes from checking the code: 12 is one above 0B,
  // the highest standard exception.
  EXPECT_EQ(modbus_reply_exception(ctx.get(), req, 12), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ModbusServer, ReplyExceptionSendsTheCode) {
  ServerRig rig(true);
  const Bytes req = mbap(3, hex("01 03 00 64 00 01"));
  const int r = modbus_reply_exception(rig.ctx(), req.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
  // Six header bytes, then unit, function with its high bit set (03 becomes 83) and the code.
  ASSERT_EQ(r, 9);
  EXPECT_EQ(to_hex(read_n(rig.peer(), 9)), to_hex(mbap(3, hex("01 83 06"))));
}

// ---- server sockets ----------------------------------------------------------------

TEST(ModbusServer, AcceptKeepsTheListenerOnTransientErrors) {
  vb::modbus::ContextPtr srv(modbus_new_tcp("127.0.0.1", 0));
  int listener = modbus_tcp_listen(srv.get(), 4);
  ASSERT_GE(listener, 0);
  // Owns the descriptor, while the plain int stays for comparison.
  vb::UniqueFd own_listener(listener);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  vb::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the backlog, so it is pending before any accept call.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  // No descriptor left for the new connection.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor. Using that number as the limit leaves no descriptor
  // for accept, while those already open keep working.
  const int next_fd = dup(0);
  close(next_fd);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next_fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // A copy, because accept takes a pointer and sets the variable to -1 when it closes the socket.
  int s = listener;
  const int rc = modbus_tcp_accept(srv.get(), &s);
  // Saved before setrlimit can change errno. The limit is restored before the checks, so a failed
  // check cannot leave it tight for later tests.
  const int err = errno;
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(s, listener);

  // There is no second connect: the connection refused for lack of a descriptor must still be
  // pending.
  const int accepted = modbus_tcp_accept(srv.get(), &s);
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(modbus_get_socket(srv.get()), accepted);
  vb::UniqueFd own_accepted(accepted);
  // own_accepted closes the descriptor, so the context must not keep it.
  modbus_set_socket(srv.get(), -1);

  // A socket that cannot accept at all is closed.
  int not_listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Needs no owner of its own, since the call closes the socket and resets the variable.
  EXPECT_EQ(modbus_tcp_accept(srv.get(), &not_listening), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(not_listening, -1);
}

TEST(ModbusServer, ListenOnAnyAddressAndByHostName) {
  for (const char *ip : {"0.0.0.0", "0"}) {
    vb::modbus::ContextPtr srv(modbus_new_tcp(ip, 0));
    vb::UniqueFd l(modbus_tcp_listen(srv.get(), 1));
    ASSERT_TRUE(l.valid());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY)) << ip;
  }
  vb::modbus::ContextPtr rtu(modbus_new_rtu("/dev/null", 9600, 'N', 8, 1));
  // An RTU context has no address to listen on, so the call fails by its kind.
  EXPECT_EQ(modbus_tcp_listen(rtu.get(), 1), -1);

  // Host-name kind: listen, connect, one raw request and its answer.
  vb::modbus::ContextPtr srv(modbus_new_tcp_pi("127.0.0.1", "0"));
  int l = modbus_tcp_pi_listen(srv.get(), 1);
  ASSERT_GE(l, 0);
  vb::UniqueFd own(l);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
  vb::modbus::ContextPtr cli(modbus_new_tcp_pi("127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str()));
  ASSERT_EQ(modbus_connect(cli.get()), 0);
  ASSERT_GE(modbus_tcp_pi_accept(srv.get(), &l), 0);
  const Bytes raw = hex("01 03 00 64 00 01");
  // The six bytes are unit and PDU; the context adds the six-byte MBAP header, hence 12.
  ASSERT_EQ(modbus_send_raw_request(cli.get(), raw.data(), 6), 12);
  uint8_t req[MODBUS_MAX_ADU_LENGTH];
  const int n = modbus_receive(srv.get(), req);
  ASSERT_EQ(n, 12);
  auto m = test_image();
  // A value other than the image's 0, so the answer must come from this register: 77 is 004D.
  m->tab_registers[0] = 77;
  ASSERT_EQ(modbus_reply(srv.get(), req, n, m.get()), 11);
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  ASSERT_EQ(modbus_receive_confirmation(cli.get(), rsp), 11);
  // Identifier 1 belongs to the first request of a new client context.
  EXPECT_EQ(to_hex(Bytes(rsp, rsp + 11)), to_hex(mbap(1, hex("01 03 02 00 4D"))));
}

}  // namespace
