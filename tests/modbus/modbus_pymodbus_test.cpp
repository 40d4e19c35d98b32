// The Modbus library against pymodbus 3.0 (tests/peers/modbus_peer.py) on
// loopback and on a socat pseudo-terminal pair: this library as client of
// pymodbus servers over TCP, RTU over TCP, RTU over UDP and serial RTU, and
// as the server of a pymodbus client.
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "modbus_rig.h"
#include "peer_process.h"
#include "support/test_support.h"

namespace {

using namespace vb::test::modbus;
using vb::modbus::ContextPtr;

constexpr const char *kPython = "/usr/bin/python3";  // Debian's, with python3-pymodbus
const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// Returns the port listed under a name in the peer's ready line, or -1 when it is absent. The key
// is searched with its opening quote, so "tcp" does not match inside "rtu_tcp". The offset of 4
// covers two quotes, the colon and the space: for "tcp" the number starts 7 characters after the
// match.
int port_of(const std::string &json, const std::string &name) {
  const auto at = json.find("\"" + name + "\": ");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + name.size() + 4);
}

// One socat pair and one pymodbus server process for the whole suite.
class Pymodbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<vb::test::TempRoot>();
    const std::string a = dir_->path("/ttyA"), b = dir_->path("/ttyB");
    socat_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, true);
    // Both links must exist before the server is started, because it opens b by path; the a end is
    // kept for the serial client.
    ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(a) && vb::test::exists(b); }));
    serial_ = a;
    servers_ = std::make_unique<PeerProcess>(std::vector<std::string>{kPython, kPeer, "servers", "--serial", b});
    ports_ = servers_->wait_line("ready ");
    ASSERT_FALSE(ports_.empty()) << "pymodbus servers did not start";
  }
  static void TearDownTestSuite() {
    // Reset in reverse order of creation, so the directory holding the pty links outlives both
    // process objects.
    servers_.reset();
    socat_.reset();
    dir_.reset();
  }

  // The network kinds double as keys into ports_, so a name here must match one in the ready line;
  // "serial" uses the pty path instead. "tcp_reduced" is plain Modbus TCP on a port of its own.
  static ContextPtr client(const std::string &kind) {
    ContextPtr ctx;
    if (kind == "tcp" || kind == "tcp_reduced") ctx.reset(modbus_new_tcp("127.0.0.1", port_of(ports_, kind)));
    if (kind == "rtu_tcp") ctx.reset(modbus_new_rtu_tcp("127.0.0.1", port_of(ports_, kind)));
    if (kind == "rtu_udp") ctx.reset(modbus_new_rtu_udp("127.0.0.1", port_of(ports_, kind)));
    if (kind == "serial") ctx.reset(modbus_new_rtu(serial_.c_str(), 9600, 'N', 8, 1));
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(modbus_connect(ctx.get()), 0) << kind << ": " << modbus_strerror(errno);
    modbus_set_slave(ctx.get(), 1);  // pymodbus takes unit 0 for broadcast
    modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_PROTOCOL);
    modbus_set_response_timeout(ctx.get(), 2, 0);
    return ctx;
  }

  static inline std::unique_ptr<vb::test::TempRoot> dir_;
  static inline std::unique_ptr<PeerProcess> socat_;
  static inline std::unique_ptr<PeerProcess> servers_;
  static inline std::string ports_;
  static inline std::string serial_;
};

// GoogleTest counts this as a suite separate from Pymodbus, so the set-up and tear-down run once
// for each and the statics are filled afresh.
class PymodbusServer : public Pymodbus, public ::testing::WithParamInterface<std::string> {};

TEST_P(PymodbusServer, EveryFunctionCode) {
  ContextPtr ctx = client(GetParam());
  modbus_t *c = ctx.get();
  uint8_t bits[32] = {};
  uint16_t regs[125] = {};

  // The reads of initial values come first because the writes below change coils and registers
  // inside these same ranges.
  ASSERT_EQ(modbus_read_bits(c, 0, 10, bits), 10) << modbus_strerror(errno);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bits[i], 0);
  ASSERT_EQ(modbus_read_input_bits(c, 0, 10, bits), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bits[i], i % 2) << i;
  // 125 registers is the most the protocol allows in one read: 250 data bytes.
  ASSERT_EQ(modbus_read_registers(c, 0, 125, regs), 125) << modbus_strerror(errno);
  for (int i = 0; i < 125; ++i) EXPECT_EQ(regs[i], i);
  ASSERT_EQ(modbus_read_input_registers(c, 5, 3, regs), 3);
  EXPECT_EQ(regs[0], 1005);
  EXPECT_EQ(regs[2], 1007);

  ASSERT_EQ(modbus_write_bit(c, 3, 1), 1);
  ASSERT_EQ(modbus_read_bits(c, 3, 1, bits), 1);
  EXPECT_EQ(bits[0], 1);
  ASSERT_EQ(modbus_write_register(c, 7, 0x1234), 1);
  ASSERT_EQ(modbus_read_registers(c, 7, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x1234);
  // Nine bits spill into a second data byte. Packed lowest bit first, they travel as 0xCD 0x01.
  const uint8_t pattern[9] = {1, 0, 1, 1, 0, 0, 1, 1, 1};
  ASSERT_EQ(modbus_write_bits(c, 10, 9, pattern), 9);
  ASSERT_EQ(modbus_read_bits(c, 10, 9, bits), 9);
  EXPECT_EQ(0, std::memcmp(bits, pattern, 9));
  const uint16_t values[3] = {11, 22, 33};
  ASSERT_EQ(modbus_write_registers(c, 20, 3, values), 3);
  ASSERT_EQ(modbus_read_registers(c, 20, 3, regs), 3);
  EXPECT_EQ(regs[2], 33);
  // Register 30 still holds 30 (0x1E). The AND mask keeps 0x12, the OR mask adds 0x05 where the
  // AND mask is clear, and the result is 0x17.
  ASSERT_EQ(modbus_mask_write_register(c, 30, 0x00F2, 0x0025), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(c, 30, 1, regs), 1);
  EXPECT_EQ(regs[0], (30 & 0x00F2) | (0x0025 & ~0x00F2));
  const uint16_t wr[2] = {7, 8};
  // The server writes before it reads, so the reply already shows 7 and 8 at 41 and 42, between
  // the untouched 40 and 43.
  ASSERT_EQ(modbus_write_and_read_registers(c, 41, 2, wr, 40, 4, regs), 4) << modbus_strerror(errno);
  EXPECT_EQ(regs[0], 40);
  EXPECT_EQ(regs[1], 7);
  EXPECT_EQ(regs[2], 8);
  EXPECT_EQ(regs[3], 43);
  uint8_t id[64] = {};
  EXPECT_GT(modbus_report_slave_id(c, sizeof id, id), 0) << modbus_strerror(errno);

  // Exceptions 2 and 3 (quantity 0 is not checked on this side).
  EXPECT_EQ(modbus_read_registers(c, 190, 20, regs), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(modbus_read_registers(c, 0, 0, regs), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // And the link is still in step.
  EXPECT_EQ(modbus_read_registers(c, 7, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x1234);
}

// The parameter itself becomes the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modbus, PymodbusServer, ::testing::Values("tcp", "rtu_tcp", "rtu_udp", "serial"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

TEST_F(Pymodbus, IllegalFunctionFromAReducedDecoder) {
  ContextPtr ctx = client("tcp_reduced");
  // The exception must leave the connection usable, which the ordinary read after it checks.
  EXPECT_EQ(modbus_mask_write_register(ctx.get(), 1, 0xFF, 0), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  uint16_t r[1];
  EXPECT_EQ(modbus_read_registers(ctx.get(), 1, 1, r), 1);
}

// ---- a pymodbus client against this library's server --------------------------------

// Serves one client at a time on the listener until stopped.
void serve(std::stop_token stop, modbus_t *ctx, int listener, modbus_mapping_t *image) {
  int client = -1;
  uint8_t req[MODBUS_MAX_ADU_LENGTH];
  while (!stop.stop_requested()) {
    // While a client is connected only its socket is polled, so a second one waits in the
    // listener's backlog.
    pollfd p{client >= 0 ? client : listener, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request can go unnoticed on an idle socket.
    if (poll(&p, 1, 50) <= 0) continue;
    if (client < 0) {
      // Accept takes a pointer, so it gets a copy and the loop's own descriptor cannot be changed.
      int l = listener;
      client = modbus_tcp_accept(ctx, &l);
      continue;
    }
    modbus_set_socket(ctx, client);
    const int n = modbus_receive(ctx, req);
    // A failed receive, which includes the peer hanging up, ends this client and returns the loop
    // to the listener.
    if (n < 0) {
      close(client);
      client = -1;
      continue;
    }
    modbus_reply(ctx, req, n, image);
  }
  if (client >= 0) close(client);
  modbus_set_socket(ctx, -1);
}

TEST(ModbusPymodbusClient, TalksToTheLibraryServer) {
  vb::modbus::MappingPtr image(modbus_mapping_new(200, 200, 200, 200));
  for (int i = 0; i < 200; ++i) {
    image->tab_input_bits[i] = i % 2;
    image->tab_registers[i] = static_cast<uint16_t>(i);
    image->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
  }
  // Port 0 lets the kernel choose a free port; getsockname below finds out which, in network byte
  // order.
  ContextPtr ctx(modbus_new_tcp("127.0.0.1", 0));
  modbus_set_name(ctx.get(), "ModbusServerProc");
  vb::UniqueFd listener(modbus_tcp_listen(ctx.get(), 1));
  ASSERT_TRUE(listener.valid());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len);
  std::string out;
  int status = -1;
  {
    // The jthread passes its own stop token as the first argument. Leaving the block requests the
    // stop and joins, so the image is checked only after the server thread has ended.
    std::jthread server(serve, ctx.get(), listener.get(), image.get());
    out = vb::test::run_capture({kPython, kPeer, "client", "--port", std::to_string(ntohs(a.sin_port))}, &status);
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  EXPECT_EQ(image->tab_bits[3], 1);
  EXPECT_EQ(image->tab_registers[7], 0x1234);
  // This register started at 42, so 8 can only come from the client's write.
  EXPECT_EQ(image->tab_registers[42], 8);
}

}  // namespace
