// Ports and the Modbus transport of a channel: the board's port table, the
// serial settings of "/app/config/port_config.json" on a scratch root, the
// contexts of every Modbus kind with their names, and real transactions
// against pymodbus (tests/peers/modbus_peer.py) over TCP, RTU over TCP and
// serial RTU on a socat pseudo-terminal pair linked at a port's device path.
#include "meter/modbus_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modbus/modbus_rig.h"
#include "modbus/peer_process.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "support/test_support.h"

namespace {

using vb::test::modbus::Bytes;
using vb::test::modbus::hex;
using vb::test::modbus::PeerProcess;
using vb::test::modbus::Pty;

// Deleter for Context: release goes through modbus_proto_deinit, and the return code is checked,
// so each test that owns a context tests its release too. A unique_ptr does not call its deleter
// on null, so the null case is checked by hand in OpeningFailures.
struct Deinit {
  void operator()(modbus_t *ctx) const { EXPECT_EQ(modbus_proto_deinit(ctx), 0); }
};
using Context = std::unique_ptr<modbus_t, Deinit>;

// Program-log lines of a capture, joined, for "contains" checks.
std::string joined(const vb::LogCapture &cap) {
  // The newline after each entry keeps a needle from matching across two neighbouring log lines.
  // With nothing captured the result is an empty string, which the tests compare with "" to show
  // that a call logged nothing.
  std::string all;
  for (const auto &l : cap.lines(vb::LOG_STREAM_PROGRAM)) all += l.text + "\n";
  return all;
}

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// A port settings file with one 9600 8N1 entry per port name.
std::string port_config(const std::vector<std::string> &names) {
  std::string attr;
  for (const auto &n : names) {
    // JSON allows no trailing comma, so the separator goes in front of every entry but the first.
    // An empty name list gives a valid file with an empty "attr" array.
    if (!attr.empty()) attr += ",";
    attr += R"({"name": ")" + n + R"(", "baud": 9600, "data_bit": 8, "stop_bit": 1, "parity": "N"})";
  }
  return R"({"dev_cfg": {"uart": {"attr": [)" + attr + "]}}}";
}

// Every test: its own root, the board it names, every trace captured.
class Transport : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so saved_level_ already holds the earlier level when
  // 7 is set. Moving the save into the body after the assignment would make the destructor restore
  // 7.
  Transport() { g_proto_log_level = 7; }
  ~Transport() override { g_proto_log_level = saved_level_; }

  // Assigning alone would build the new guard first and destroy the old one afterwards, so the old
  // guard's restore would overwrite the name just set.
  void board(const char *name) {
    board_.reset();  // restores the name before the next one is set
    board_ = std::make_unique<vb::test::ScopedEnv>("VANTOR_BOARD_NAME", name);
  }
  // Has to run before the call that reads the settings. A test that leaves it out has no settings
  // file under its scratch root, which the virtual-port test depends on.
  void config(const std::string &text) { vb::test::spit(root_.path("/app/config/port_config.json"), text); }
  // Links the board path (such as "/dev/ttytqx3") under the root to target.
  void link(const std::string &board_path, const std::string &target) {
    const std::string at = root_.path(board_path);
    // create_symlink does not create missing parent directories and throws if the link already
    // exists, so a test can link each board path only once.
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::create_symlink(target, at);
  }

  int saved_level_ = g_proto_log_level;
  vb::test::TempRoot root_;
  // The board in force unless a test calls board(). On it RS485_n maps to /dev/ttytqxn, which is
  // why most tests link or create ttytqx paths.
  std::unique_ptr<vb::test::ScopedEnv> board_ =
      std::make_unique<vb::test::ScopedEnv>("VANTOR_BOARD_NAME", "TARQVEX_RK3568");
  vb::LogCapture cap_;
};

// ---- the port table ------------------------------------------------------------

using Row = std::array<const char *, PORT_MAX>;  // RS485_1 .. RS485_12, RS232_1

// Checks every port of every row, including ports that have no device. A row that lists fewer than
// PORT_MAX names is filled up with null pointers: mt7621 names 4 of 13, so RS485_5 to RS232_1 are
// expected to be null. EXPECT_STREQ takes two nulls as equal and a null against a string as a
// mismatch, so both a missing and a surplus device show up.
TEST_F(Transport, BoardTableEveryRow) {
  // Named once because this board gives the same device to two ports, RS485_2 and RS232_1.
  const char *S0 = "/dev/ttyS0";
  const Row mt7628 = {"/dev/ttyS1",   S0,           nullptr,        nullptr,        "/dev/ttysym1",
                      "/dev/ttysym2", "/dev/ttysym3", "/dev/ttysym4", "/dev/ttysym5", "/dev/ttysym6",
                      "/dev/ttysym7", "/dev/ttysym8", S0};
  const Row mt7621 = {"/dev/ttyFTDI0", "/dev/ttyFTDI1", "/dev/ttyFTDI2", "/dev/ttyFTDI3"};
  const Row defstr = {"/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS5"};
  const Row tqx = {"/dev/ttytqx1", "/dev/ttytqx2", "/dev/ttytqx3",  "/dev/ttytqx4",  "/dev/ttytqx5",
                   "/dev/ttytqx6", "/dev/ttytqx7", "/dev/ttytqx8",  "/dev/ttytqx9",  "/dev/ttytqx10",
                   "/dev/ttytqx11", "/dev/ttytqx12", nullptr};
  // The first five ports have no device. The names start at index 5, so RS485_6 is ttyS4 and
  // RS485_7 is ttyS3; the device numbers do not rise with the port numbers.
  const Row bau = {nullptr, nullptr, nullptr, nullptr, nullptr, "/dev/ttyS4", "/dev/ttyS3", "/dev/ttyS7", "/dev/ttyS8"};
  const Row other = {"/dev/ttymxc1", "/dev/ttymxc2", "/dev/ttymxc3", "/dev/ttymxc4", "/dev/ttysym1",
                     "/dev/ttysym2", "/dev/ttysym3", "/dev/ttysym4", "/dev/ttysym5", "/dev/ttysym6",
                     "/dev/ttysym7", "/dev/ttysym8", nullptr};
  struct Case {
    const char *board;
    // A reference, since several boards expect the same row; the rows are locals declared before
    // the cases and outlive them.
    const Row &row;
  };
  const Case cases[] = {
      {"FENMARK-MT7628-128M-32M", mt7628},
      {"FENMARK-MT7621-512M-256M", mt7621},
      {"default-string-default-string", defstr},
      {"TARQVEX_RK3568", tqx},
      {"TARQVEX_RV340", tqx},
      {"TARQVEX_", tqx},
      // Rows are tried in order: the "TARQVEX_" row takes this board first.
      {"TARQVEX_BAU-K52-118", tqx},
      {"BAU-K52-118", bau},
      {"BAU-K52-118-V2", bau},
      // Exact names match exactly; prefixes are case-sensitive.
      {"FENMARK-MT7628-128M-32M-B", other},
      {"XFENMARK-MT7621-512M-256M", other},
      {"tarqvex_rk3568", other},
      {"X-BAU-K52-118", other},
      {"IMX6UL-BOARD", other},
  };
  for (const Case &c : cases) {
    board(c.board);
    for (int port = 0; port < PORT_MAX; ++port) {
      const char *got = get_tty_from_port(port);
      const char *want = c.row[static_cast<size_t>(port)];
      EXPECT_STREQ(got, want) << c.board << " " << port_enum2char(port);
    }
    // Neither value is an index into the table: PORT_MAX is one past the last port. Both must give
    // null instead of reading outside a row.
    EXPECT_EQ(get_tty_from_port(PORT_ERROR), nullptr) << c.board;
    EXPECT_EQ(get_tty_from_port(PORT_MAX), nullptr) << c.board;
  }
}

// Two different causes must end in the same -1: a name that is no port at all, such as "RS485_13"
// or the lower-case "rs485_1", and a valid port without a device on the current board, such as
// RS232_1 on TARQVEX_RK3568.
TEST_F(Transport, ChangeNameToDev) {
  struct Case {
    const char *board;
    const char *name;
    int rc;
    const char *path;  // when rc is 0
  };
  const Case cases[] = {
      {"TARQVEX_RK3568", "RS485_10", 0, "/dev/ttytqx10"},
      {"TARQVEX_RK3568", "RS485_1", 0, "/dev/ttytqx1"},
      {"TARQVEX_RK3568", "RS232_1", -1, nullptr},
      {"FENMARK-MT7628-128M-32M", "RS485_2", 0, "/dev/ttyS0"},
      {"FENMARK-MT7628-128M-32M", "RS232_1", 0, "/dev/ttyS0"},
      {"FENMARK-MT7628-128M-32M", "RS485_3", -1, nullptr},
      {"BAU-K52-118", "RS485_9", 0, "/dev/ttyS8"},
      {"BAU-K52-118", "RS485_5", -1, nullptr},
      {"TARQVEX_RK3568", "rs485_1", -1, nullptr},
      {"TARQVEX_RK3568", "RS485_13", -1, nullptr},
      {"TARQVEX_RK3568", "", -1, nullptr},
  };
  for (const Case &c : cases) {
    board(c.board);
    // Without this the lines of an earlier failing case would break the check that a successful
    // call logs nothing.
    cap_.clear();
    // The marker shows that a failed call leaves the caller's buffer as it was, so callers must
    // look at the return code before using the path.
    char out[24] = "untouched";
    EXPECT_EQ(change_name_to_dev(c.name, out), c.rc) << c.board << " " << c.name;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.path) << c.name;
      EXPECT_EQ(joined(cap_), "") << c.name;
    } else {
      EXPECT_STREQ(out, "untouched") << c.name;
      EXPECT_TRUE(contains(joined(cap_), std::string("uart name to dev error, ") + c.name)) << joined(cap_);
    }
  }
  cap_.clear();
  char out[24];
  // A null name is refused like an unknown one, and the trace prints it as "(null)".
  EXPECT_EQ(change_name_to_dev(nullptr, out), -1);
  EXPECT_TRUE(contains(joined(cap_), "uart name to dev error, (null)"));
}

// The whole name has to match, case included: one extra letter at the end, a missing "TARQVEX_" or
// lower case all give 0. The port table is looser, as it also takes names by prefix.
TEST_F(Transport, IsBmserBau) {
  const std::pair<const char *, int> cases[] = {
      {"TARQVEX_BAU-K52-118", 1}, {"TARQVEX_BAU-K52-118X", 0}, {"BAU-K52-118", 0},
      {"TARQVEX_RK3568", 0},      {"tarqvex_bau-k52-118", 0},
  };
  for (const auto &[name, want] : cases) {
    board(name);
    EXPECT_EQ(is_bmser_BAU(), want) << name;
  }
}

// ---- serial settings -------------------------------------------------------------

TEST_F(Transport, LoadUartParCodes) {
  const std::string file = root_.path("/app/config/port_config.json");
  struct Case {
    const char *what;
    const char *text;  // nullptr: no file
    const char *name;
    int rc;
    // A std::string and not a plain pointer, because the first two traces contain the scratch
    // path, which is known only at run time.
    std::string trace;
  };
  // The rows follow the lookup inwards: file, JSON, "dev_cfg", "uart", "attr", the entry, its
  // fields and last the device. Each breaks one step and keeps the earlier ones valid, so the code
  // tells how far the call got. A bad baud and a bad data_bit share -9, and only the trace tells
  // them apart.
  const Case cases[] = {
      {"no file", nullptr, "RS485_1", -1, "load uart config file error, file:" + file},
      {"not JSON", "{\"dev_cfg\": ", "RS485_1", -2, "parse file to json obj error, file:" + file},
      {"no dev_cfg", R"({"dev": {}})", "RS485_1", -3, "invalid dev_cfg"},
      {"dev_cfg not an object", R"({"dev_cfg": 3})", "RS485_1", -3, "invalid dev_cfg"},
      {"no uart", R"({"dev_cfg": {"lan": {"attr": []}}})", "RS485_1", -4, "invalid uart"},
      {"no attr", R"({"dev_cfg": {"uart": {"list": []}}})", "RS485_1", -6, "invalid attr"},
      {"attr not an array", R"({"dev_cfg": {"uart": {"attr": {}}}})", "RS485_1", -6, "invalid attr"},
      {"no such entry", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_2", "baud": 9600}]}}})", "RS485_1", -7,
       "no available config was found, RS485_1"},
      {"no baud", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "data_bit": 8, "stop_bit": 1,
        "parity": "N"}]}}})", "RS485_1", -9, "invalid baud, RS485_1"},
      {"baud as text", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "baud": "9600", "data_bit": 8,
        "stop_bit": 1, "parity": "N"}]}}})", "RS485_1", -9, "invalid baud, RS485_1"},
      {"no data_bit", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "baud": 9600, "stop_bit": 1,
        "parity": "N"}]}}})", "RS485_1", -9, "invalid data_bit, RS485_1"},
      {"no stop_bit", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "baud": 9600, "data_bit": 8,
        "parity": "N"}]}}})", "RS485_1", -10, "invalid stop_bit, RS485_1"},
      {"no parity", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "baud": 9600, "data_bit": 8,
        "stop_bit": 1}]}}})", "RS485_1", -11, "invalid parity, RS485_1"},
      {"empty parity", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_1", "baud": 9600, "data_bit": 8,
        "stop_bit": 1, "parity": ""}]}}})", "RS485_1", -11, "invalid parity, RS485_1"},
      {"no device on the board", R"({"dev_cfg": {"uart": {"attr": [{"name": "RS232_1", "baud": 9600,
        "data_bit": 8, "stop_bit": 1, "parity": "N"}]}}})", "RS232_1", -12, "uart name to dev error, RS232_1"},
  };
  for (const Case &c : cases) {
    // Removes the file of the previous row, so that the row without text really finds none. On the
    // first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(file);
    if (c.text != nullptr) config(c.text);
    cap_.clear();
    uart_par_t par{};
    // The device path must stay untouched on every failure, including the last row, where all
    // fields are valid and only the device lookup fails.
    std::strcpy(par.f_name, "untouched");
    EXPECT_EQ(extract_uart_par(c.name, &par), c.rc) << c.what;
    EXPECT_STREQ(par.f_name, "untouched") << c.what;
    const std::string log = joined(cap_);
    EXPECT_TRUE(contains(log, c.trace)) << c.what << ":\n" << log;
    // Each failure writes this general line naming the port as well as the specific trace checked
    // above.
    EXPECT_TRUE(contains(log, std::string("extract uart par error,Please check whether exist [") + c.name +
                                  "] in you config"))
        << c.what;
  }
}

TEST_F(Transport, LoadUartParFillsTheRecord) {
  // The text holds both kinds of C++ comment, so the load succeeds only if the parser accepts
  // them. RS485_10 appears twice with different values in every field, so a mix of the two entries
  // would be noticed.
  config(R"({
    // the port table of the board
    "dev_cfg": {
      "uart": {"attr": [
        {"baud": 1200},                                   /* no name: skipped */
        {"name": "RS485_1", "baud": 9600, "data_bit": 8, "stop_bit": 1, "parity": "N"},
        {"name": "RS485_10", "baud": 19200, "data_bit": 7, "stop_bit": 2, "parity": "Even"},
        {"name": "RS485_10", "baud": 4800, "data_bit": 8, "stop_bit": 1, "parity": "O"}
      ]},
      "lan": {"attr": [{"name": "lan"}]}
    }
  })");
  struct Case {
    const char *name;
    const char *f_name;
    int baud;
    int data_bit;
    int stop_bit;
    // A single letter, although the file may spell the word out: "Even" is stored as 'E'.
    char parity;
  };
  const Case cases[] = {
      {"RS485_1", "/dev/ttytqx1", 9600, 8, 1, 'N'},
      {"RS485_10", "/dev/ttytqx10", 19200, 7, 2, 'E'},  // the first entry of the name
  };
  for (const Case &c : cases) {
    uart_par_t par{};
    ASSERT_EQ(load_uart_par(c.name, &par), 0) << c.name << "\n" << joined(cap_);
    EXPECT_STREQ(par.f_name, c.f_name);
    EXPECT_EQ(par.baud, c.baud);
    EXPECT_EQ(par.data_bit, c.data_bit);
    EXPECT_EQ(par.stop_bit, c.stop_bit);
    EXPECT_EQ(par.parity, c.parity);
  }
  // Neither the entry without a name nor the duplicate may leave a trace when the load succeeds.
  EXPECT_EQ(joined(cap_), "");
}

// ---- opening contexts --------------------------------------------------------------

TEST_F(Transport, ContextNamesAndSettings) {
  // Opening a context connects at once, so every kind needs something at its far end: a listening
  // socket for the TCP kinds, a pseudo-terminal for the serial ones. No Modbus traffic takes place
  // here.
  vb::test::modbus::Listener listener;
  Pty pty3, pty4;
  link("/dev/ttytqx3", pty3.path());
  link("/dev/ttytqx4", pty4.path());
  config(port_config({"RS485_3", "RS485_4"}));
  // The TCP kinds are named by address and port, the serial kinds by their port name from the
  // settings.
  const std::string at = "127.0.0.1:" + std::to_string(listener.port());
  struct Case {
    modbus_if_t type;
    std::string dev_or_ip;
    std::string name;
  };
  const Case cases[] = {
      {MDBUS_TCP, "127.0.0.1", at},
      {MDBUS_RTU_OVER_TCP, "127.0.0.1", at},
      {MDBUS_RTU, "RS485_3", "RS485_3"},
      {MDBUS_RTU_RCRC, "RS485_4", "RS485_4"},
  };
  for (const Case &c : cases) {
    // The serial kinds get the listener's port number too; their expected names show that it does
    // not end up in the name.
    modbus_proto p{c.type, c.dev_or_ip, static_cast<uint16_t>(listener.port())};
    Context ctx(modbus_proto_init(&p));
    ASSERT_NE(ctx, nullptr) << c.name << "\n" << joined(cap_);
    EXPECT_STREQ(modbus_get_name(ctx.get()), c.name.c_str());
    EXPECT_GE(get_fd_by_ctx(ctx.get()), 0) << c.name;
    // Both start from values other than the expected 5 and 0, so a getter that wrote nothing would
    // be caught.
    uint32_t sec = 0, usec = 1;
    ASSERT_EQ(modbus_get_response_timeout(ctx.get(), &sec, &usec), 0);
    EXPECT_EQ(sec, 5u) << c.name;
    EXPECT_EQ(usec, 0u) << c.name;
    EXPECT_EQ(ctx->error_recovery, MODBUS_ERROR_RECOVERY_PROTOCOL) << c.name;  // the library's inside
  }
  EXPECT_FALSE(contains(joined(cap_), "error")) << joined(cap_);
}

// The reversed-CRC kind on its pseudo-terminal: the request carries the CRC
// high byte first and so must the reply.
TEST_F(Transport, ReversedCrcTransaction) {
  using vb::test::modbus::with_rcrc;
  Pty pty;
  link("/dev/ttytqx4", pty.path());
  config(port_config({"RS485_4"}));
  modbus_proto p{MDBUS_RTU_RCRC, "RS485_4", 0};
  Context ctx(modbus_proto_init(&p));
  ASSERT_NE(ctx, nullptr) << joined(cap_);
  // The send hook takes a plain function pointer, so its lambda cannot capture; the terminal's
  // master end and the recorded request travel through the user argument instead.
  struct Io {
    int master;
    Bytes request;
  } io{pty.master(), {}};
  modbus_set_raw_send_callback(
      ctx.get(),
      [](modbus_t *, const uint8_t *frame, int length, void *arg) {
        auto *s = static_cast<Io *>(arg);
        s->request.assign(frame, frame + length);
        // The reply is written from inside the send hook, because the test's only thread stays in
        // modbus_proto_read until a reply or the timeout. The frame reads: unit 7, function 4, 4
        // data bytes, then the registers 1234 and abcd.
        vb::test::modbus::write_all(s->master, with_rcrc(hex("07 04 04 12 34 ab cd")));
      },
      &io);
  uint16_t regs[2] = {};
  // For registers the result is in bytes: 2 registers of 2 bytes give 4.
  ASSERT_EQ(modbus_proto_read(ctx.get(), 7, 4, 0x10, 2, regs), 4) << modbus_strerror(errno);
  // Unit 7, function 4, address 0x0010, count 0x0002, with the checksum appended in the same
  // swapped order as in the reply.
  EXPECT_EQ(io.request, with_rcrc(hex("07 04 00 10 00 02")));
  EXPECT_EQ(regs[0], 0x1234);
  EXPECT_EQ(regs[1], 0xabcd);
}

TEST_F(Transport, OpeningFailures) {
  config(port_config({"RS485_1", "RS485_2", "RS232_1"}));
  int closed_port;
  {
    // The listener exists only to obtain a free port number. Once the block ends it is gone, and
    // connecting to that port is refused.
    vb::test::modbus::Listener gone;
    closed_port = gone.port();
  }
  struct Case {
    const char *what;
    modbus_if_t type;
    const char *dev_or_ip;
    uint16_t port;
    const char *trace;  // besides "modbus proto init error !!!" (nullptr: that line is not written)
  };
  // Two stages of failure are told apart. Rows with a trace fail before a connection is tried and
  // end with the general init line. Rows without one get as far as modbus_connect, fail there and
  // must not write that line. RS485_1 belongs to the second group: its settings and device name
  // are valid, but nothing exists at that path under the scratch root.
  const Case cases[] = {
      {"TCP by host name kind", MDBUS_TCP_PI, "127.0.0.1", 502, "modbus proto init error !!!"},
      {"unknown kind", static_cast<modbus_if_t>(9), "127.0.0.1", 502, "modbus proto init error !!!"},
      {"port not in the file", MDBUS_RTU, "RS485_5",  0,
       "extract uart par error,Please check whether exist [RS485_5] in you config"},
      {"no device on the board", MDBUS_RTU_RCRC, "RS232_1", 0, "uart name to dev error, RS232_1"},
      {"device missing", MDBUS_RTU, "RS485_1", 0, nullptr},
      {"nobody listening", MDBUS_TCP, "127.0.0.1", static_cast<uint16_t>(closed_port), nullptr},
      {"host name, not an address", MDBUS_RTU_OVER_TCP, "localhost", 502, nullptr},
  };
  for (const Case &c : cases) {
    cap_.clear();
    modbus_proto p{c.type, c.dev_or_ip, c.port};
    EXPECT_EQ(modbus_proto_init(&p), nullptr) << c.what;
    const std::string log = joined(cap_);
    if (c.trace != nullptr) {
      EXPECT_TRUE(contains(log, c.trace)) << c.what << ":\n" << log;
      EXPECT_TRUE(contains(log, "modbus proto init error !!!")) << c.what;
    } else {
      EXPECT_TRUE(contains(log, "modbus_connect error, ret = -1")) << c.what << ":\n" << log;
      EXPECT_FALSE(contains(log, "modbus proto init error !!!")) << c.what;
    }
  }
  cap_.clear();
  EXPECT_EQ(modbus_proto_init(nullptr), nullptr);
  EXPECT_TRUE(contains(joined(cap_), "modbus proto init error !!!"));
  // Releasing null counts as success, so a caller may pass on the result of a failed init.
  EXPECT_EQ(modbus_proto_deinit(nullptr), 0);
}

TEST_F(Transport, BadParityIsRefusedByName) {
  // An empty parity already fails in the settings load; "x" is not empty and gets through it, so
  // the refusal comes later, when the context is created.
  config(R"({"dev_cfg": {"uart": {"attr": [{"name": "RS485_2", "baud": 9600, "data_bit": 8, "stop_bit": 1,
      "parity": "x"}]}}})");
  Pty pty;
  // A working terminal is linked so that a missing device cannot be the reason for the failure.
  link("/dev/ttytqx2", pty.path());
  modbus_proto p{MDBUS_RTU, "RS485_2", 0};
  EXPECT_EQ(modbus_proto_init(&p), nullptr);
  const std::string log = joined(cap_);
  EXPECT_TRUE(contains(log, "modbus context of [RS485_2] not created: ")) << log;
  EXPECT_TRUE(contains(log, "modbus proto init error !!!")) << log;
}

TEST_F(Transport, WarnsWhenTheDeviceIsHeldOpen) {
  // A plain file at the device path, held open: the warning, then the
  // serial set-up fails on it.
  const std::string dev = root_.path("/dev/ttytqx5");
  vb::test::spit(dev, "");
  // The holder is the test process itself, which is enough to trigger the warning. The warning
  // does not stop the opening: the connect error expected below shows that the attempt still went
  // ahead.
  vb::UniqueFd held(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  config(port_config({"RS485_5"}));
  modbus_proto p{MDBUS_RTU, "RS485_5", 0};
  EXPECT_EQ(modbus_proto_init(&p), nullptr);
  const std::string log = joined(cap_);
  EXPECT_TRUE(contains(log, "warning!!!!! another process is using the " + dev)) << log;
  EXPECT_TRUE(contains(log, "modbus_connect error, ret = -1")) << log;
}

TEST_F(Transport, ResponseTimeout) {
  // modbus_new_tcp only builds the context and does not connect, so no server is needed.
  vb::modbus::ContextPtr ctx(modbus_new_tcp("127.0.0.1", 502));
  ASSERT_NE(ctx, nullptr);
  struct Case {
    int ms;
    int rc;
    uint32_t sec, usec;  // in force afterwards
  };
  // Milliseconds are split into whole seconds and a rest in microseconds: 1500 gives 1 s and
  // 500000 us. The order of rows matters because they share one context: 0 and -20 are refused and
  // must leave the 5 s set by the row before them.
  const Case cases[] = {{1500, 0, 1, 500000}, {250, 0, 0, 250000}, {5000, 0, 5, 0},
                        {0, -1, 5, 0},        {-20, -1, 5, 0},     {999, 0, 0, 999000}};
  for (const Case &c : cases) {
    EXPECT_EQ(setmodebustimeout(ctx.get(), c.ms), c.rc) << c.ms;
    uint32_t sec = 0, usec = 0;
    modbus_get_response_timeout(ctx.get(), &sec, &usec);
    EXPECT_EQ(sec, c.sec) << c.ms;
    EXPECT_EQ(usec, c.usec) << c.ms;
  }
}

// ---- the battery-unit board ----------------------------------------------------------

// The bridge's UDP end on loopback: the bridge port is fixed, so a moment's
// wait covers another run that holds it.
vb::UniqueFd bridge_socket(uint16_t port) {
  vb::UniqueFd fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  vb::test::eventually([&] {
    // Each attempt starts with a new socket, which replaces the one whose bind failed.
    fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  });
  return fd;
}

TEST_F(Transport, BauVirtualPortIsRtuOverUdp) {
  board("TARQVEX_BAU-K52-118");  // and no port settings file at all
  // On this board a plain RTU context for RS485_2 sends its frames to a local UDP port, yet the
  // context keeps the serial port's name.
  modbus_proto p{MDBUS_RTU, "RS485_2", 0};
  Context ctx(modbus_proto_init(&p));
  ASSERT_NE(ctx, nullptr) << joined(cap_);
  EXPECT_STREQ(modbus_get_name(ctx.get()), "RS485_2");
  EXPECT_TRUE(contains(joined(cap_), "RS485_2 is virtual device[udp->127.0.0.1:12001]")) << joined(cap_);

  // The bridge socket is opened after the context, which works because UDP needs no peer to be
  // present when the context is opened.
  vb::UniqueFd bridge = bridge_socket(12001);
  ASSERT_TRUE(bridge.valid());
  // The client's address is fixed before the request, so the reply can be
  // sent as the request goes out.
  sockaddr_in client{};
  // The port stays 0, so the kernel picks a free one at bind, and getsockname then reports it as
  // the address to reply to. This binding works only while the context's socket is neither bound
  // nor connected.
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof client;
  const int s = get_fd_by_ctx(ctx.get());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&client), sizeof client), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&client), &len), 0);
  struct Io {
    int bridge;
    sockaddr_in client;
  } io{bridge.get(), client};
  modbus_set_raw_send_callback(
      ctx.get(),
      [](modbus_t *, const uint8_t *, int, void *arg) {
        auto *o = static_cast<Io *>(arg);
        // Unit 3, function 1, one data byte. The byte 05 is binary 101 and is unpacked from the
        // lowest bit up, so the three coils read 1, 0, 1.
        const Bytes reply = vb::test::modbus::with_crc(hex("03 01 01 05"));
        sendto(o->bridge, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&o->client),
               sizeof o->client);
      },
      &io);
  uint8_t bits[3] = {};
  // For coils the result is the number of bits, 3 here, and not a byte count as with registers.
  ASSERT_EQ(modbus_proto_read(ctx.get(), 3, 1, 8, 3, bits), 3) << modbus_strerror(errno);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 1);
  uint8_t got[64];
  // The request was sent before the read returned, so it is already queued here; not waiting makes
  // a missing request fail the test instead of hanging it.
  const ssize_t n = recv(bridge.get(), got, sizeof got, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // The datagram is an ordinary RTU frame, checksum included: unit 3, function 1, address 8, count
  // 3.
  EXPECT_EQ(Bytes(got, got + n), vb::test::modbus::with_crc(hex("03 01 00 08 00 03")));
}

// The same RS485_2 that goes over UDP as plain RTU has to open its own device as MDBUS_RTU_RCRC,
// so both the port and the kind decide about the relay.
TEST_F(Transport, BauSerialPortsOpenTheirDevices) {
  board("TARQVEX_BAU-K52-118");
  Pty pty6, pty2;
  link("/dev/ttytqx6", pty6.path());
  link("/dev/ttytqx2", pty2.path());
  config(port_config({"RS485_6", "RS485_2"}));
  struct Case {
    modbus_if_t type;
    const char *port;
  };
  // "RS485_6" is not relayed; the reversed-CRC kind never is.
  const Case cases[] = {{MDBUS_RTU, "RS485_6"}, {MDBUS_RTU_RCRC, "RS485_2"}};
  for (const Case &c : cases) {
    cap_.clear();
    modbus_proto p{c.type, c.port, 0};
    Context ctx(modbus_proto_init(&p));
    ASSERT_NE(ctx, nullptr) << c.port << "\n" << joined(cap_);
    EXPECT_STREQ(modbus_get_name(ctx.get()), c.port);
    EXPECT_FALSE(contains(joined(cap_), "virtual device")) << c.port;
  }
}

// ---- transactions against pymodbus ----------------------------------------------------

constexpr const char *kPython = "/usr/bin/python3";
const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// Finds a number by plain text search, without a JSON parser. The 4 skips two quotes, the colon
// and one space, so for "tcp" the number starts 7 characters after the match. The opening quote
// keeps "tcp" from matching inside "rtu_tcp". The writer must put exactly one space after the
// colon; otherwise the result is -1.
int port_of(const std::string &json, const std::string &name) {
  const auto at = json.find("\"" + name + "\": ");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + name.size() + 4);
}

// The pymodbus servers, with serial RTU on the far end of a socat pair whose
// near end is "RS485_9" of the board ($VANTOR_ROOT/dev/ttytqx9).
class Pymodbus : public Transport, public ::testing::WithParamInterface<modbus_if_t> {
 protected:
  // The order is fixed: the directory must exist before socat places its link there, both links
  // must exist before the peer opens the far end, and the ready line must arrive before proto()
  // can look up a port. A failed assertion here skips the test body, but TearDown still runs and
  // copes with pointers never set.
  void SetUp() override {
    const std::string near = root_.path("/dev/ttytqx9"), far = root_.path("/far-end");
    std::filesystem::create_directories(root_.path("/dev"));
    socat_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + near, "pty,raw,echo=0,link=" + far},
        true);
    ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(near) && vb::test::exists(far); }));
    servers_ = std::make_unique<PeerProcess>(std::vector<std::string>{kPython, kPeer, "servers", "--serial", far});
    ports_ = servers_->wait_line("ready ");
    ASSERT_FALSE(ports_.empty()) << "pymodbus servers did not start";
    config(port_config({"RS485_9"}));
  }
  void TearDown() override {
    // The servers hold the far end of the terminal pair, so they go before the socat process that
    // provides it.
    servers_.reset();
    socat_.reset();
  }

  // Built on request because the TCP port numbers come from the ready line of this run. Any kind
  // other than the two TCP ones is treated as serial RTU.
  modbus_proto proto() const {
    switch (GetParam()) {
      case MDBUS_TCP: return {MDBUS_TCP, "127.0.0.1", static_cast<uint16_t>(port_of(ports_, "tcp"))};
      case MDBUS_RTU_OVER_TCP:
        return {MDBUS_RTU_OVER_TCP, "127.0.0.1", static_cast<uint16_t>(port_of(ports_, "rtu_tcp"))};
      default: return {MDBUS_RTU, "RS485_9", 0};
    }
  }

  std::unique_ptr<PeerProcess> socat_;
  std::unique_ptr<PeerProcess> servers_;
  std::string ports_;
};

// Register image of the peer: coils off, discrete inputs on at odd
// addresses, holding registers equal to their address, input registers
// 1000 plus their address; unit 1.
TEST_P(Pymodbus, ReadsEveryKindOfData) {
  modbus_proto p = proto();
  Context ctx(modbus_proto_init(&p));
  ASSERT_NE(ctx, nullptr) << joined(cap_);
  modbus_t *c = ctx.get();

  struct Case {
    int slave, func_code, addr, count, rc;
    std::vector<int> data;  // the first values read
  };
  // The rc column follows the kind of data: bits return their count, registers twice their count,
  // so 125 registers give 250.
  const Case cases[] = {
      {1, 1, 0, 10, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 2, 0, 10, 10, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {1, 2, 7, 2, 2, {1, 0}},
      {1, 3, 0, 125, 250, {0, 1, 2, 3}},
      {1, 3, 120, 5, 10, {120, 121, 122, 123, 124}},
      {1, 4, 5, 3, 6, {1005, 1006, 1007}},
      {257, 3, 9, 1, 2, {9}},  // the unit's low 8 bits
  };
  for (const Case &k : cases) {
    uint8_t bits[2000];
    uint16_t regs[125];
    // 0xEE is neither a valid bit value nor a register value expected here, so an element the read
    // did not fill stands out.
    std::memset(bits, 0xEE, sizeof bits);
    std::memset(regs, 0xEE, sizeof regs);
    const bool is_bits = k.func_code <= 2;
    // Bits arrive one per byte and registers as 16-bit words, so the function code decides which
    // buffer is passed. The cast gives both branches of the conditional a common type.
    ASSERT_EQ(modbus_proto_read(c, k.slave, k.func_code, k.addr, k.count, is_bits ? static_cast<void *>(bits) : regs),
              k.rc)
        << "fc " << k.func_code << " at " << k.addr << ": " << modbus_strerror(errno);
    for (size_t i = 0; i < k.data.size(); ++i)
      EXPECT_EQ(is_bits ? bits[i] : regs[i], k.data[i]) << "fc " << k.func_code << " at " << k.addr + i;
    // The row lists only its first four values; this checks that the longest read also filled its
    // last register.
    if (k.func_code == 3 && k.count == 125) {
      EXPECT_EQ(regs[124], 124);
    }
    if (is_bits) {
      EXPECT_EQ(bits[k.count], 0xEE) << "fc " << k.func_code;  // nothing past count
    }
  }

  // Refusals, the peer's exception, and the link still in step.
  uint16_t regs[32] = {};
  cap_.clear();
  // 248 is refused while 257 is accepted above, so the range is checked on the low 8 bits: 257
  // becomes 1, but 248 stays 248 and exceeds 247.
  EXPECT_EQ(modbus_proto_read(c, 248, 3, 0, 1, regs), -99);
  EXPECT_TRUE(contains(joined(cap_), "modbus set slave addr error,ragnge:(0-247)")) << joined(cap_);
  // Only functions 1 to 4 read data in this call; the write codes and the combined 23 are turned
  // down with -2.
  for (int fc : {0, 5, 6, 15, 16, 23}) EXPECT_EQ(modbus_proto_read(c, 1, fc, 0, 1, regs), -2) << fc;
  // The last address asked for is 209, outside the peer's registers. It answers with an exception,
  // which reaches the caller as -1 with the reason in errno.
  EXPECT_EQ(modbus_proto_read(c, 1, 3, 190, 20, regs), -1);
  EXPECT_EQ(errno, MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  // A normal read on the same context must work straight after the refusals and the exception,
  // which shows that no leftover bytes disturb the next reply.
  ASSERT_EQ(modbus_proto_read(c, 1, 4, 0, 2, regs), 4);
  EXPECT_EQ(regs[0], 1000);
  EXPECT_EQ(regs[1], 1001);
}

// Runs the test once per kind, with fresh peers each time. The function below supplies the suffix,
// as in "Kinds/Pymodbus.ReadsEveryKindOfData/Tcp".
INSTANTIATE_TEST_SUITE_P(Kinds, Pymodbus, ::testing::Values(MDBUS_TCP, MDBUS_RTU_OVER_TCP, MDBUS_RTU),
                         [](const ::testing::TestParamInfo<modbus_if_t> &i) {
                           if (i.param == MDBUS_TCP) return "Tcp";
                           // Everything else is called "SerialRtu", so another kind added to the
                           // list needs its own name here, as GoogleTest rejects duplicates, and
                           // its own case in proto().
                           return i.param == MDBUS_RTU_OVER_TCP ? "RtuOverTcp" : "SerialRtu";
                         });

}  // namespace
