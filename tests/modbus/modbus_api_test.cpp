// Constructors, settings, error texts, the register image and the data
// conversions of the Modbus library.
#include <termios.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modbus_rig.h"

namespace {

using namespace vb::test::modbus;
using vb::modbus::ContextPtr;

// Each lambda captures nothing and so converts to a plain function pointer, which lets the loop
// run the constructors one at a time and check errno right after each.
TEST(ModbusApi, ConstructorsRefuseBadArguments) {
  struct {
    const char *name;
    modbus_t *(*make)();
  } refused[] = {
      {"rtu NULL device", [] { return modbus_new_rtu(nullptr, 9600, 'N', 8, 1); }},
      {"rtu empty device", [] { return modbus_new_rtu("", 9600, 'N', 8, 1); }},
      {"rtu baud 0", [] { return modbus_new_rtu("/dev/ttyS1", 0, 'N', 8, 1); }},
      {"rtu parity X", [] { return modbus_new_rtu("/dev/ttyS1", 9600, 'X', 8, 1); }},
      {"rcrc parity X", [] { return modbus_new_rtu_rcrc("/dev/ttyS1", 9600, 'X', 8, 1); }},
      {"tcp empty ip", [] { return modbus_new_tcp("", 502); }},
      {"tcp 16-character ip", [] { return modbus_new_tcp("192.168.100.2001", 502); }},
      {"rtu_tcp empty ip", [] { return modbus_new_rtu_tcp("", 502); }},
      {"rtu_udp 16-character ip", [] { return modbus_new_rtu_udp("192.168.100.2001", 502); }},
      {"tcp_pi empty node", [] { return modbus_new_tcp_pi("", "502"); }},
      {"tcp_pi empty service", [] { return modbus_new_tcp_pi("host", ""); }},
      {"tcp_pi NULL service", [] { return modbus_new_tcp_pi("host", nullptr); }},
      {"tcp_pi 32-character service", [] { return modbus_new_tcp_pi("host", "0123456789012345678901234567890x"); }},
  };
  for (const auto &c : refused) {
    // Cleared for each row, since an EINVAL left by the previous row would otherwise satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(c.make(), nullptr) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  // 15 characters is the longest dotted IPv4 address and must still be accepted; the refused
  // address above is one character longer.
  ContextPtr fifteen(modbus_new_tcp("192.168.100.200", 502));
  EXPECT_NE(fifteen, nullptr);
  // A null node is allowed here, while an empty node and a null service are refused above.
  ContextPtr any(modbus_new_tcp_pi(nullptr, "502"));
  EXPECT_NE(any, nullptr);
}

TEST(ModbusApi, FreshContexts) {
  ContextPtr rtu(modbus_new_rtu("/dev/ttyS1", 9600, 'N', 8, 1));
  ContextPtr tcp(modbus_new_tcp(nullptr, 502));
  ContextPtr rtu_udp(modbus_new_rtu_udp("127.0.0.1", 502));
  // A fresh RTU context has no unit yet and reports -1, so one has to be set first. The TCP and
  // the rtu_udp kinds start at 255.
  EXPECT_EQ(modbus_get_slave(rtu.get()), -1);
  EXPECT_EQ(modbus_get_slave(tcp.get()), 255);
  EXPECT_EQ(modbus_get_slave(rtu_udp.get()), 255);
  EXPECT_EQ(modbus_get_socket(tcp.get()), -1);
  EXPECT_EQ(static_cast<modbus_tcp_t *>(tcp->backend_data.get())->ip, std::string("0"));
  // Preset to 9 so that a getter that fails to write one of them shows up in the sum. Adding both
  // parts in microseconds accepts any split of the 500 ms.
  uint32_t sec = 9, usec = 9;
  modbus_get_response_timeout(rtu.get(), &sec, &usec);
  EXPECT_EQ(sec * 1000000 + usec, 500000u);
  modbus_get_byte_timeout(rtu.get(), &sec, &usec);
  EXPECT_EQ(sec * 1000000 + usec, 500000u);
  // RTU has just the unit byte before the function code; TCP has the 7-byte MBAP header, which
  // ends with the unit.
  EXPECT_EQ(modbus_get_header_length(rtu.get()), 1);
  EXPECT_EQ(modbus_get_header_length(tcp.get()), 7);

  // Character time and RTS delay from the line settings.
  EXPECT_EQ(static_cast<modbus_rtu_t *>(rtu->backend_data.get())->onebyte_time, 1041);
  // The delay starts as one character time. 9600 8N1 sends 1 start, 8 data and 1 stop bit, so 10 *
  // 1000000 / 9600 = 1041 microseconds, rounded down.
  EXPECT_EQ(modbus_rtu_get_rts_delay(rtu.get()), 1041);
  ContextPtr even(modbus_new_rtu("/dev/ttyS1", 9600, 'E', 8, 2));
  // Parity and a second stop bit make it 12 bits: 12 * 1000000 / 9600 = 1250.
  EXPECT_EQ(static_cast<modbus_rtu_t *>(even->backend_data.get())->onebyte_time, 1250);
  // The serial settings belong to the serial kinds.
  EXPECT_EQ(modbus_rtu_get_rts(tcp.get()), -1);
  EXPECT_EQ(modbus_rtu_set_rts_delay(rtu.get(), -1), -1);
  EXPECT_EQ(modbus_rtu_set_rts_delay(rtu.get(), 10), 0);
  EXPECT_EQ(modbus_rtu_get_serial_mode(rtu.get()), MODBUS_RTU_RS232);
}

TEST(ModbusApi, UnitRules) {
  ContextPtr rtu(modbus_new_rtu("/dev/ttyS1", 9600, 'N', 8, 1));
  ContextPtr rtu_tcp(modbus_new_rtu_tcp("127.0.0.1", 502));
  ContextPtr tcp(modbus_new_tcp("127.0.0.1", 502));
  struct {
    modbus_t *ctx;
    int unit;
    int rc;
  } cases[] = {
      {rtu.get(), 0, 0},      {rtu.get(), 247, 0},     {rtu.get(), 248, -1},     {rtu.get(), 255, -1},
      {rtu.get(), -1, -1},    {rtu_tcp.get(), 1, 0},   {rtu_tcp.get(), 255, -1}, {tcp.get(), 0, 0},
      {tcp.get(), 247, 0},    {tcp.get(), 248, -1},    {tcp.get(), 255, 0},      {tcp.get(), 256, -1},
  };
  // Units 0 to 247 are valid on each kind listed. 255 is accepted on plain TCP alone; rtu_tcp
  // carries serial frames and keeps the serial limit although it runs over a TCP connection.
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(modbus_set_slave(c.ctx, c.unit), c.rc) << c.unit;
    if (c.rc == -1) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST(ModbusApi, SettingsAndNullContexts) {
  ContextPtr tcp(modbus_new_tcp("127.0.0.1", 502));
  // A zero response timeout is refused, while a zero byte timeout is accepted below. In both, the
  // microseconds must stay under 1000000.
  EXPECT_EQ(modbus_set_response_timeout(tcp.get(), 0, 0), -1);
  EXPECT_EQ(modbus_set_response_timeout(tcp.get(), 1, 1000000), -1);
  EXPECT_EQ(modbus_set_response_timeout(tcp.get(), 5, 0), 0);
  EXPECT_EQ(modbus_set_byte_timeout(tcp.get(), 0, 1000000), -1);
  EXPECT_EQ(modbus_set_byte_timeout(tcp.get(), 0, 0), 0);

  const std::string sixty(60, 'n');
  EXPECT_EQ(modbus_set_name(tcp.get(), sixty.c_str()), 0);
  // A name that is too long is cut without an error: 47 characters plus the terminator fill 48
  // bytes.
  EXPECT_EQ(std::string(modbus_get_name(tcp.get())), sixty.substr(0, 47));

  errno = 0;
  EXPECT_EQ(get_fd_by_ctx(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(modbus_connect(nullptr), -1);
  EXPECT_EQ(modbus_set_slave(nullptr, 1), -1);
  EXPECT_EQ(modbus_read_registers(nullptr, 0, 1, nullptr), -1);
  EXPECT_EQ(modbus_flush(nullptr), -1);
  // These three return nothing, so the check is simply that they come back when given a null
  // context.
  modbus_close(nullptr);
  modbus_free(nullptr);
  modbus_set_raw_send_callback(nullptr, nullptr, nullptr);
}

TEST(ModbusApi, ErrorTexts) {
  struct {
    int err;
    const char *text;
  } cases[] = {
      {112345679, "Illegal function"},
      {112345680, "Illegal data address"},
      {112345681, "Illegal data value"},
      {112345682, "Slave device or server failure"},
      {112345683, "Acknowledge"},
      {112345684, "Slave device or server is busy"},
      {112345685, "Negative acknowledge"},
      {112345686, "Memory parity error"},
      {112345688, "Gateway path unavailable"},
      {112345689, "Target device failed to respond"},
      {MODBUS_ERROR_BAD_CRC, "Invalid CRC"},
      {MODBUS_ERROR_BAD_DATA, "Invalid data"},
      {MODBUS_ERROR_BAD_EXCEPTION, "Invalid exception code"},
      {MODBUS_ERROR_TOO_MANY_DATA, "Too many data"},
      {MODBUS_ERROR_BAD_SLAVE, "Response not from requested slave"},
  };
  // The first ten numbers are 112345678 plus the Modbus exception code, so code 1 is 112345679 and
  // code 11 is 112345689. Code 9 is left out of the list and has no text of its own.
  for (const auto &c : cases) EXPECT_STREQ(modbus_strerror(c.err), c.text);
  // The library's own errors continue after exception code 11. Callers may compare or store the
  // numbers, so their values are pinned too.
  EXPECT_EQ(MODBUS_ERROR_BAD_CRC, 112345690);
  EXPECT_EQ(MODBUS_ERROR_BAD_SLAVE, 112345695);
  // Copied into a string at once, because strerror may reuse its buffer in the next call.
  const std::string nine = modbus_strerror(112345687);  // the system's text of the number
  EXPECT_EQ(nine, std::string(strerror(112345687)));
  const std::string timeout = modbus_strerror(ETIMEDOUT);
  EXPECT_EQ(timeout, std::string(strerror(ETIMEDOUT)));
}

TEST(ModbusApi, ConnectFailures) {
  // 300 does not fit in an octet, so the address is refused at connect and not by the constructor,
  // which checked only its length. The socket must stay at -1.
  ContextPtr bad_ip(modbus_new_rtu_udp("300.1.1.1", 502));
  EXPECT_EQ(modbus_connect(bad_ip.get()), -1);
  EXPECT_EQ(modbus_get_socket(bad_ip.get()), -1);
  ContextPtr bad_ip_tcp(modbus_new_rtu_tcp("300.1.1.1", 502));
  EXPECT_EQ(modbus_connect(bad_ip_tcp.get()), -1);
  EXPECT_EQ(modbus_get_socket(bad_ip_tcp.get()), -1);

  int port;
  {
    // The listener lives just long enough to get a free port number. Once it is closed, connecting
    // to that port is refused.
    Listener gone;
    port = gone.port();
  }
  for (auto make : {modbus_new_tcp, modbus_new_rtu_tcp}) {
    ContextPtr ctx(make("127.0.0.1", port));
    EXPECT_EQ(modbus_connect(ctx.get()), -1);
    EXPECT_EQ(modbus_get_socket(ctx.get()), -1);
  }
  ContextPtr no_device(modbus_new_rtu("/nonexistent/tty", 9600, 'N', 8, 1));
  EXPECT_EQ(modbus_connect(no_device.get()), -1);
  // errno from the failed open has to reach the caller unchanged.
  EXPECT_EQ(errno, ENOENT);
}

TEST(ModbusApi, SerialLineSettingsOnAPseudoTerminal) {
  struct {
    int baud;
    char parity;
    int data_bit;
    int stop_bit;
    speed_t speed;
  } cases[] = {
      {9600, 'N', 8, 1, B9600}, {14400, 'N', 8, 1, B9600},  // unknown rate: 9600
      {115200, 'E', 7, 2, B115200}, {19200, 'O', 8, 1, B19200},
  };
  for (const auto &c : cases) {
    Pty pty;
    ContextPtr ctx(modbus_new_rtu(pty.path().c_str(), c.baud, c.parity, c.data_bit, c.stop_bit));
    ASSERT_EQ(modbus_connect(ctx.get()), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(modbus_get_socket(ctx.get()), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    // (A pseudo-terminal keeps 8 data bits and no parity whatever it is told.)
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop_bit == 2);
    // Input parity checking is a flag the pseudo-terminal does keep, so it stands in for the
    // parity bits that cannot be read back.
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 'N');
    // Frames are binary, so the terminal must not interpret any byte. Software flow control would
    // swallow 0x11 and 0x13, and ICRNL would turn 0x0D into 0x0A.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    // Output processing could send a 0x0A byte as 0x0D 0x0A and break the frame.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Canonical mode would hold input back until a line end, and ISIG would take the usual
    // interrupt character 0x03, which is also the function code for reading registers, as a
    // signal.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With VMIN 0 a read is not bound to wait until a first byte arrives.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    modbus_close(ctx.get());
    EXPECT_EQ(modbus_get_socket(ctx.get()), -1);
  }
}

TEST(ModbusApi, RegisterImage) {
  // Holding registers come before input registers in the argument order.
  vb::modbus::MappingPtr m(modbus_mapping_new_start_address(1, 2, 3, 4, 5, 6, 7, 8));
  ASSERT_NE(m, nullptr);
  // The eight arguments are all different, so any two that were swapped would show.
  EXPECT_EQ(m->start_bits, 1);
  EXPECT_EQ(m->nb_bits, 2);
  EXPECT_EQ(m->start_input_bits, 3);
  EXPECT_EQ(m->nb_input_bits, 4);
  EXPECT_EQ(m->start_registers, 5);
  EXPECT_EQ(m->nb_registers, 6);
  EXPECT_EQ(m->start_input_registers, 7);
  EXPECT_EQ(m->nb_input_registers, 8);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m->tab_registers[i], 0);
  vb::modbus::MappingPtr empty(modbus_mapping_new(0, 3, 0, 0));
  // A table with a count of 0 is a null pointer and not an empty allocation, so check the count
  // before using the table.
  EXPECT_EQ(empty->tab_bits, nullptr);
  EXPECT_NE(empty->tab_input_bits, nullptr);
  EXPECT_EQ(empty->tab_registers, nullptr);
  EXPECT_EQ(empty->tab_input_registers, nullptr);
  modbus_mapping_free(nullptr);
}

TEST(ModbusApi, BitConversions) {
  uint8_t bits[16] = {};
  // The lowest bit goes first: 0xA5 is 1010 0101, so cells 4 to 11 become 1 0 1 0 0 1 0 1 and
  // cells 0 to 3 stay untouched.
  modbus_set_bits_from_byte(bits, 4, 0xA5);
  EXPECT_EQ(to_hex(Bytes(bits, bits + 12)), "00 00 00 00 01 00 01 00 00 01 00 01");
  EXPECT_EQ(modbus_get_byte_from_bits(bits, 4, 8), 0xA5);
  // Only three cells are read, 1 0 1, which gives 5.
  EXPECT_EQ(modbus_get_byte_from_bits(bits, 4, 3), 0x05);
  const uint8_t packed[2] = {0xCD, 0x01};
  uint8_t out[12] = {};
  // Ten bits starting at cell 1: 0xCD fills cells 1 to 8 with 1 0 1 1 0 0 1 1, and the two low
  // bits of 0x01 fill cells 9 and 10. Cell 11 must stay 0, so the unused bits of the last byte are
  // not written.
  modbus_set_bits_from_bytes(out, 1, 10, packed);
  EXPECT_EQ(to_hex(Bytes(out, out + 12)), "00 01 00 01 01 00 00 01 01 01 00 00");
}

TEST(ModbusApi, FloatConversions) {
  struct {
    const char *name;
    float (*get)(const uint16_t *);
    void (*set)(float, uint16_t *);
    uint16_t r0, r1;  // registers of 1.0f (0x3F800000)
  } cases[] = {
      {"abcd", modbus_get_float_abcd, modbus_set_float_abcd, 0x0000, 0x803F},
      {"dcba", modbus_get_float_dcba, modbus_set_float_dcba, 0x3F80, 0x0000},
      {"badc", modbus_get_float_badc, modbus_set_float_badc, 0x0000, 0x3F80},
      {"cdab", modbus_get_float_cdab, modbus_set_float_cdab, 0x803F, 0x0000},
      {"plain", modbus_get_float, modbus_set_float, 0x0000, 0x3F80},
  };
  // The variants differ in which register holds the high half of the float and in whether the
  // bytes within a register are swapped. With 1.0f, "dcba" puts 0x3F80 first, "cdab" puts it first
  // with swapped bytes as 0x803F, "badc" and "plain" put 0x3F80 second, and "abcd" puts 0x803F
  // second.
  for (const auto &c : cases) {
    const uint16_t src[2] = {c.r0, c.r1};
    EXPECT_EQ(c.get(src), 1.0f) << c.name;
    uint16_t dest[2] = {};
    c.set(1.0f, dest);
    EXPECT_EQ(dest[0], c.r0) << c.name;
    EXPECT_EQ(dest[1], c.r1) << c.name;
    // 1.0f has two zero bytes in its low half, so swapping them would go unnoticed. The four bytes
    // of -123.456f all differ, and the round trip must give back exactly the same value.
    c.set(-123.456f, dest);
    EXPECT_EQ(c.get(dest), -123.456f) << c.name;
  }
}

}  // namespace
