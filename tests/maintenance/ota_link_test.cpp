// The device links of a firmware update: the link the port
// name chooses and its settings, the CAN settings, filters and frames on the
// loopback port, the receive rule on the manual clock, a link sharing the
// channel's bus from the script start, and exchanges over TCP with a
// responder of the test and over a socat serial pair.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/readiness.h"
#include "fieldbus/can_port.h"
#include "maintenance/frpc_bridge_rig.h"
#include "maintenance/ota.h"
#include "modbus/modbus_rig.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "support/scripted_line.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tagdb.h"

namespace {

using vb::fieldbus::LoopbackCanPort;
using vb::test::ScriptedLine;
using vb::test::modbus::Bytes;
using vb::test::modbus::hex;
using vb::test::modbus::Listener;
using vb::test::modbus::PeerProcess;
using vb::test::modbus::Pty;
using vb::test::modbus::read_n;
using vb::test::modbus::readable;
using vb::test::modbus::write_all;

struct Pair {
  vb::UniqueFd near, far;
};

Pair socket_pair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0) << std::strerror(errno);
  return {vb::UniqueFd(sv[0]), vb::UniqueFd(sv[1])};
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

termios termios_of(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0) << std::strerror(errno);
  return t;
}

// The output speed of a serial device as a new opener finds it.
speed_t speed_of(const std::string &path) {
  vb::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
  if (!fd.valid()) return B0;
  const termios t = termios_of(fd.get());
  return cfgetospeed(&t);
}

can_frame frame(uint32_t id, std::vector<uint8_t> data) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(f.data, data.data(), data.size() < 8 ? data.size() : 8);
  return f;
}

Bytes bytes_of(const can_frame &f) {
  const auto *p = reinterpret_cast<const uint8_t *>(&f);
  return Bytes(p, p + sizeof f);
}

// Runs f on a thread while the manual clock moves on in steps of 100 ms,
// so that what f waits for on the clock (the bitrate command's reply, the
// settling second) runs out; f's result.
template <class F>
auto while_advancing(vb::ManualClock &clk, F f) {
  auto done = std::async(std::launch::async, f);
  int steps = 0;
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    clk.advance(100);
    if (++steps == 1000) ADD_FAILURE() << "still waiting after 100 s of the clock";
  }
  return done.get();
}

class OtaLink : public ::testing::Test {
 protected:
  OtaLink() {
    g_proto_log_level = LOG_DEBUG;
    brelox_loglevel_set(LOG_DEBUG, vb::LOG_STREAM_PROGRAM);
    vb::tagdb::make_root();
  }
  ~OtaLink() override {
    if (HasFailure() && std::getenv("DUMP") != nullptr)
      for (const vb::LogLine &l : cap_.lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
  }

  // A channel of the database with the bus descriptor s, and a device on it
  // with the update's timings.
  channel_t *channel(const std::string &name, int s = -1) {
    channel_t *c = vb::tagdb::add_channel(get_vantor_bridge_var(), name.c_str(), PROTOCOL_TYPE_MODBUS_RTU);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    c->s = s;
    device_t *d = vb::tagdb::add_device(c, ("D" + std::to_string(++devices_)).c_str(), "PCS");
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      d->timeout = 800;
      d->interval = 120;
    }
    return c;
  }
  static device_t *device_of(channel_t *c) { return c != nullptr && c->devs.size() > 0 ? c->devs[0] : nullptr; }
  // The port settings file: entries of its "uart" and "can" sections.
  void ports(const std::string &uart, const std::string &can) {
    vb::test::spit(root_.path("/app/config/port_config.json"),
                   R"({"dev_cfg":{"uart":{"attr":[)" + uart + R"(]},"can":{"attr":[)" + can + "]}}}");
  }
  int logged(const std::string &needle) const { return cap_.count(vb::LOG_STREAM_PROGRAM, needle); }
  int lines_ending(const std::string &tail) const {
    int n = 0;
    for (const vb::LogLine &l : cap_.lines(vb::LOG_STREAM_PROGRAM))
      if (l.text.size() >= tail.size() && l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0) ++n;
    return n;
  }
  // The driver record as text, device paths relative to the root.
  std::string describe(const ota_hd_t *hd) const {
    std::ostringstream o;
    if (hd == nullptr) return "";
    if (hd->if_funs == &ota_uart_if && hd->type == INTERFACE_UART) {
      const auto *u = static_cast<const uart_attr *>(hd->data);
      std::string path = u->dev_f;
      if (path.rfind(root_.dir(), 0) == 0) path = path.substr(root_.dir().size());
      o << "uart " << path << " " << u->baud << " " << int{u->data_bit} << " " << int{u->stop_bit} << " "
        << u->parity;
    } else if (hd->if_funs == &ota_tcp_if && hd->type == INTERFACE_TCP) {
      const auto *t = static_cast<const ota_data_tcp *>(hd->data);
      o << "tcp " << t->ip << " " << t->port << " " << t->connect_timeout;
    } else if (hd->if_funs == &ota_can_if && hd->type == INTERFACE_CAN) {
      const auto *c = static_cast<const ota_can_attr *>(hd->data);
      o << "can " << c->dev_f << " " << (c->data ? c->data->bitrate : -1) << " "
        << (c->data ? c->data->filter_len : -1);
    } else {
      o << "?";
    }
    return o.str();
  }
  // A pseudo-terminal whose slave stands for the board's port device (a
  // link to it under the root).
  void board_port(const std::string &dev, Pty &pty) {
    vb::test::spit(root_.path("/dev/.keep"), "");
    ASSERT_EQ(symlink(pty.path().c_str(), root_.path(dev).c_str()), 0) << std::strerror(errno);
  }
  void manual_clock() { clock_.emplace(); }

  vb::test::ScopedLogLevels levels_;
  vb::test::TempRoot root_;
  vb::test::EmptyDatabase db_;
  std::shared_ptr<LoopbackCanPort> can_ = std::make_shared<LoopbackCanPort>();
  vb::fieldbus::ScopedCanPort can_installed_{can_};
  vb::LogCapture cap_;
  std::optional<vb::ScopedManualClock> clock_;
  int devices_ = 0;
};

// ---- the link the port name chooses ------------------------------------------------------

TEST_F(OtaLink, ThePortNameChoosesTheLinkAndItsSettings) {
  ports(R"({"name":"RS485_2","baud":19200,"data_bit":8,"stop_bit":1,"parity":"E"},)"
        R"({"name":"RS485_3","baud":9600,"data_bit":7,"stop_bit":2,"parity":"O"})",
        R"({"name":"CAN1","baud":250000,"filter":[{"id":"0x123","mask":"0x7FF"}]},)"
        R"({"name":"can0:7","baud":125000,"filter":[{"id":"0x1","mask":"0x7FF"},{"id":"0x2","mask":"0x7FF"}]})");
  Pty rs485_3;
  board_port("/dev/ttytqx3", rs485_3);
  struct Row {
    const char *why;
    const char *chan;
    int same;
    const char *port_value;
    int rc;
    type_if_t type;
    const char *dev_or_ip;
    uint16_t port;
    const char *link;  // describe(); "" for none
    int effect_fd;
    const char *name_line;
  };
  const Row rows[] = {
      {"an RS485 port: its serial settings", "RS485_2", 0, nullptr, 0, OTA_RS485, "RS485_2", 0,
       "uart /dev/ttytqx2 19200 8 1 E", 1, "ota origin channel info: RS485_2"},
      {"an address and port: TCP", "127.0.0.1:502", 0, nullptr, 0, OTA_SOCKET_TCP, "127.0.0.1", 502,
       "tcp 127.0.0.1 502 5", 1, "ota origin channel info: 127.0.0.1:502"},
      {"a CAN port: its interface", "CAN1", 0, nullptr, 0, OTA_CAN, "CAN1", 0, "can tqxcan1 250000 1", 1,
       "ota origin channel info: CAN1"},
      {"\"can\" before \":\"", "can0:7", 0, nullptr, 0, OTA_CAN, "can0:7", 0, "can can0:7 125000 2", 1,
       "ota origin channel info: can0:7"},
      {"same: the request's port, over a line of its own", "127.0.0.1:9", 1, "RS485_3", 0, OTA_RS485, "RS485_3", 0,
       "uart /dev/ttytqx3 9600 7 2 O", 0, "ota new channel info: RS485_3"},
      {"no kind of link", "ETH1", 0, nullptr, -1, OTA_NONE, "", 0, "", 0, "ota origin channel info: ETH1"},
      {"no colon, no kind", "10.0.0.1", 0, nullptr, -1, OTA_NONE, "", 0, "", 0, "ota origin channel info: 10.0.0.1"},
      {"same without a port pair", "RS485_2", 1, nullptr, -1, OTA_NONE, "", 0, "", 0,
       "ota new channel info: (null)"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    vb::tagdb::clear_root_for_test();
    vb::tagdb::make_root();
    cap_.clear();
    Pair bus = socket_pair();  // the channel's open bus
    channel_t *c = channel(r.chan, bus.near.get());
    ASSERT_NE(c, nullptr);

    ota_inter_t choice;
    EXPECT_EQ(ota_interface_type(c, r.same, r.port_value, &choice), r.rc);
    EXPECT_EQ(logged(r.name_line), 1);
    if (r.rc == 0) {
      EXPECT_EQ(choice.type, r.type);
      EXPECT_STREQ(choice.dev_or_ip, r.dev_or_ip);
      EXPECT_EQ(choice.port, r.port);
      EXPECT_EQ(logged("type: " + std::to_string(static_cast<int>(r.type)) + "(1: RS485 2:CAN 3:SOCKET_TCP"), 1);
    }

    cap_.clear();
    ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), r.same, r.port_value);
    EXPECT_EQ(describe(hd), r.link);
    if (hd == nullptr) {
      EXPECT_EQ(logged("ota interface type error!!!"), 1);
      continue;
    }
    EXPECT_EQ(hd->effect_fd, r.effect_fd);
    if (r.effect_fd) {
      EXPECT_EQ(hd->fd, -1) << "the channel's bus is taken at the script start";
    } else {
      EXPECT_GE(hd->fd, 0) << "connected at set-up";
    }
    EXPECT_STREQ(hd->name, r.same ? r.port_value : r.chan);
    EXPECT_STREQ(c->channel, r.chan) << "the channel keeps its own line";
    EXPECT_EQ(c->s.load(), bus.near.get());
    EXPECT_EQ(hd->read_time_out, 800u);
    EXPECT_EQ(hd->interval, 120u);
    EXPECT_EQ(hd->frame_gap, -1);
    EXPECT_TRUE(can_->opened().empty()) << "a CAN link of the channel's bus opens nothing";
    EXPECT_EQ(ota_free(hd), 0);
    EXPECT_TRUE(fd_open(bus.near.get()));
  }
}

// ---- CAN ---------------------------------------------------------------------------

TEST_F(OtaLink, CanFiltersAndFramesOnTheLoopbackPort) {
  struct Filter {
    const char *id, *mask;
    uint32_t want_id, want_mask;
  };
  const Filter filters[] = {
      {"0x18FF50E5", "0xFFFFFFFF", 0x18FF50E5u | CAN_EFF_FLAG, 0x9FFFFFFFu},  // ten characters: extended
      {"0x123", "0x7FF", 0x123u, 0x7FFu},                                     // five: standard
      {"12345", "0xE00007FF", 12345u, 0x800007FFu},                           // decimal, five: standard
      {"123456", "0x1FFFFFFF", 123456u | CAN_EFF_FLAG, 0x1FFFFFFFu},          // six: extended
  };
  std::string entries;
  for (const Filter &f : filters)
    entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + f.id + R"(","mask":")" + f.mask + R"("})";
  ports("", R"({"name":"CAN1","baud":250000,"filter":[)" + entries + "]}");

  std::unique_ptr<can_attr> attr = get_can_attr("CAN1");
  ASSERT_NE(attr, nullptr);
  ASSERT_EQ(attr->filter_len, static_cast<int>(std::size(filters)));
  for (std::size_t i = 0; i < std::size(filters); ++i) {
    SCOPED_TRACE(filters[i].id);
    EXPECT_EQ(attr->filters[i].can_id, filters[i].want_id);
    EXPECT_EQ(attr->filters[i].can_mask, filters[i].want_mask);
  }

  // The link: the bitrate command (no command server answers it within its
  // 5 s), a second to settle, then the port on "tqxcan1" with the filters.
  manual_clock();
  ota_hd_t *hd = new_ota_can(nullptr, 1, "CAN1");
  ASSERT_NE(hd, nullptr);
  EXPECT_STREQ(hd->name, "CAN1");
  const uint64_t before = (*clock_)->mono_ms();
  EXPECT_EQ(while_advancing(**clock_, [&] { return ota_connect(hd); }), 0);
  EXPECT_GE((*clock_)->mono_ms() - before, 6000u);
  EXPECT_EQ(logged("set can bitrate:ip link set 'tqxcan1' down; ip link set 'tqxcan1' up type can bitrate 250000"), 1);
  EXPECT_EQ(can_->opened(), std::vector<std::string>{"tqxcan1"});
  EXPECT_EQ(logged("tqxcan1 interface flags cannot be read"), 1) << "no such interface: not waited for";
  EXPECT_EQ(logged("interface not up"), 0);
  clock_.reset();  // the exchange runs in real time

  struct Delivery {
    uint32_t id;
    bool passes;
  };
  const Delivery deliveries[] = {
      {0x18FF50E5u | CAN_EFF_FLAG, true},
      {0x18FF50E5u | CAN_EFF_FLAG | CAN_RTR_FLAG, true},  // the remote-request bit is not in the mask
      {0x18FF50E5u, false},                               // the extended filter wants the flag
      {0x123u, true},
      {0x124u, false},
      {0x039u, true},                 // 12345's low eleven bits
      {0x039u | CAN_EFF_FLAG, false},  // ... a standard filter whose mask keeps the flag
      {123456u | CAN_EFF_FLAG, true},
  };
  for (const Delivery &d : deliveries) {
    SCOPED_TRACE(::testing::Message() << std::hex << d.id);
    EXPECT_EQ(can_->deliver(frame(d.id, {1})), d.passes);
  }

  // One exchange: stale frames go first, the request is one frame, each
  // read of the answer one frame record.
  ota_set_time(hd, 2000, 100);
  EXPECT_EQ(hd->if_funs->ota_flush(hd), 0);
  EXPECT_TRUE(can_->deliver(frame(0x123, {0xee})));
  EXPECT_TRUE(can_->deliver(frame(0x123, {0xef})));
  const can_frame request = frame(0x18FF50E5u | CAN_EFF_FLAG, {0x10, 0x20, 0x30});
  const can_frame answer1 = frame(0x123, {0xa1}), answer2 = frame(0x18FF50E5u | CAN_EFF_FLAG, {0xa2, 0xa3});
  auto device = std::async(std::launch::async, [&] {
    std::optional<can_frame> got = can_->next_sent(2000);
    if (got) {
      can_->deliver(answer1);
      can_->deliver(answer2);
    }
    return got;
  });
  const Bytes req = bytes_of(request);
  uint8_t buf[64] = {};
  EXPECT_EQ(ota_write(hd, req.data(), CAN_FRAME_BYTES, buf, sizeof buf), 2 * CAN_FRAME_BYTES);
  std::optional<can_frame> sent = device.get();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(bytes_of(*sent), req);
  Bytes both = bytes_of(answer1);
  const Bytes second = bytes_of(answer2);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(Bytes(buf, buf + 2 * CAN_FRAME_BYTES), both) << "the stale frames were flushed";

  // A request that is not one frame record goes out as it is.
  ota_set_single_time(hd, 50);
  const Bytes odd = hex("01 02 03 04 05");
  EXPECT_EQ(ota_write(hd, odd.data(), static_cast<int>(odd.size()), buf, sizeof buf), 0);
  EXPECT_EQ(logged("a request of 5 bytes is not one CAN frame record"), 1);

  EXPECT_EQ(ota_free(hd), 0);
  EXPECT_EQ(can_->closes(), 1);
  EXPECT_FALSE(can_->is_open());
}

TEST_F(OtaLink, CanSettingsDecideWhetherThereIsALink) {
  ports("", R"({"name":"CAN1","filter":[{}]},)"  // no bitrate: the interface keeps its own
            R"({"name":"CAN2","baud":250000,"filter":[{"id":"0x1"}]},)"
            R"({"name":"CAN3","baud":250000})");
  // Without settings there is nothing to open.
  for (const char *port : {"CAN2", "CAN3", "CAN9"}) {
    SCOPED_TRACE(port);
    cap_.clear();
    std::unique_ptr<can_attr> attr = get_can_attr(port);
    EXPECT_EQ(attr, nullptr);
    const std::string ifname = can_interface_name(port);
    EXPECT_EQ(connect_can(ifname.c_str(), attr.get()), -99);
    EXPECT_EQ(logged("get can attr error:" + ifname), 1);
    EXPECT_EQ(new_ota_can(nullptr, 1, port), nullptr);
    channel_t *c = channel(port);
    EXPECT_EQ(register_ota_interface("D1", c, device_of(c), 0, nullptr), nullptr);
    EXPECT_EQ(logged("new_ota_can error !!!"), 1);
  }
  EXPECT_TRUE(can_->opened().empty());

  // CAN1 without "baud": no bitrate command, no waits on the clock at all.
  manual_clock();
  const uint64_t before = (*clock_)->mono_ms();
  cap_.clear();
  channel_t *c = channel("CAN1");
  ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), 0, nullptr);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->effect_fd, 0) << "the channel has no bus";
  EXPECT_GE(hd->fd, 0);
  EXPECT_EQ(describe(hd), "can tqxcan1 0 1");
  EXPECT_EQ(can_->opened(), std::vector<std::string>{"tqxcan1"});
  EXPECT_EQ(logged("hw_can[CAN1]->sw_can[tqxcan1]"), 1);
  EXPECT_EQ(logged("set can bitrate"), 0);
  EXPECT_EQ((*clock_)->mono_ms(), before);
  EXPECT_EQ(logged("can channel fd is Invalid(-1), ota_hd will create!!!"), 1);
  EXPECT_TRUE(can_->deliver(frame(0x7ff, {})) ) << "the entry's filter passes everything";
  EXPECT_EQ(ota_free(hd), 0);
  EXPECT_EQ(can_->closes(), 1);
}

// ---- the receive rule ----------------------------------------------------------------

// The first piece within read_time_out, each further one within exactly
// interval ms of the one before, on the manual clock.
TEST_F(OtaLink, AnAnswerEndsAfterASilenceOfTheInterval) {
  struct Piece {
    uint64_t at;  // ms after the start
    const char *bytes;
  };
  struct Case {
    const char *why;
    uint32_t interval;
    std::vector<Piece> pieces;
    int room;
    const char *there;  // bytes waiting before the receive ("" none)
    bool peer_closed;   // the far end shut after them
    int64_t interrupt;  // the first wait interrupted after so many ms (0: not)
    const char *want;
    std::vector<int64_t> waits;
    uint64_t ends;  // ms after the start
    int64_t last;   // lastread, ms after the start; -1: unchanged
  };
  const Case cases[] = {
      {"two pieces 300 ms apart, an interval of one second", 1000, {{10, "01 02"}, {310, "03 04"}}, 64, "", false, 0,
       "01 02 03 04", {3000, 1000, 1000}, 1310, 310},
      {"two pieces 300 ms apart, an interval of 500 ms", 500, {{10, "01 02"}, {310, "03 04"}}, 64, "", false, 0,
       "01 02 03 04", {3000, 500, 500}, 810, 310},
      {"a piece 1.5 s after the first is not waited for", 500, {{10, "01 02"}, {1510, "03 04"}}, 64, "", false, 0,
       "01 02", {3000, 500}, 510, 10},
      {"nothing within read_time_out", 500, {}, 64, "", false, 0, "", {3000}, 3000, -1},
      {"a first piece at read_time_out is too late", 500, {{3000, "01"}}, 64, "", false, 0, "", {3000}, 3000, -1},
      {"a full room ends the answer", 500, {{10, "01 02"}, {110, "03 04"}}, 3, "", false, 0, "01 02 03",
       {3000, 500}, 110, 110},
      {"the peer closed: the bytes so far", 500, {}, 64, "0a 0b", true, 0, "0a 0b", {3000, 500}, 0, 0},
      {"an interrupted wait goes on for the time left", 500, {{1000, "aa"}}, 64, "", false, 300, "aa",
       {3000, 2700, 500}, 1500, 1000},
  };
  manual_clock();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    cap_.clear();
    Pair wire = socket_pair();
    ota_hd_t *hd = new_ota_tcp(nullptr, 1, "127.0.0.1", 1);
    ASSERT_NE(hd, nullptr);
    hd->fd = wire.near.release();  // connected: the link owns its end
    ota_set_time(hd, 3000, c.interval);
    const uint64_t t0 = (*clock_)->mono_ms();
    const uint64_t lastread0 = hd->lastread;
    auto line = std::make_shared<ScriptedLine>(**clock_, hd->fd, wire.far.get());
    vb::ScopedReadiness scripted(line);
    for (const Piece &p : c.pieces) line->at(t0 + p.at, hex(p.bytes));
    if (c.there[0] != '\0') write_all(wire.far.get(), hex(c.there));
    if (c.peer_closed) shutdown(wire.far.get(), SHUT_WR);
    if (c.interrupt > 0) line->interrupt_next_after(c.interrupt);

    uint8_t buf[64] = {};
    const Bytes want = hex(c.want);
    const int n = hd->if_funs->ota_rx(hd, buf, c.room);
    EXPECT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(buf, buf + (n > 0 ? n : 0)), want);
    EXPECT_EQ(line->waits, c.waits);
    EXPECT_EQ((*clock_)->mono_ms() - t0, c.ends);
    EXPECT_EQ(hd->lastread, c.last < 0 ? lastread0 : t0 + static_cast<uint64_t>(c.last));
    EXPECT_EQ(logged("A non blocked signal was caught"), c.interrupt > 0 ? 1 : 0);
    EXPECT_EQ(ota_free(hd), 0);
  }
}

// A CAN answer is read a frame record at a time, by the same rule.
TEST_F(OtaLink, CanAnswersComeAFrameRecordAtATime) {
  ports("", R"({"name":"CAN1","filter":[{}]})");
  const can_frame a = frame(0x123, {1, 2}), b = frame(0x18FF50E5u | CAN_EFF_FLAG, {3});
  struct Case {
    const char *why;
    uint32_t interval;
    uint64_t b_at;  // ms after the start; a comes at 10
    int room;
    int64_t interrupt;
    int want;  // bytes: a, then what of b fits
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {"two frames 300 ms apart, an interval of one second", 1000, 310, 64, 0, 32, {3000, 1000, 1000}},
      {"the second 1.5 s later, an interval of 500 ms; an interrupted wait", 500, 1510, 64, 5, 16, {3000, 2995, 500}},
      {"the room ends within the second record", 500, 20, 20, 0, 20, {3000, 500}},
  };
  manual_clock();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    cap_.clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    vb::UniqueFd far(sv[1]);
    ota_hd_t *hd = new_ota_can(nullptr, 1, "CAN1");
    ASSERT_NE(hd, nullptr);
    hd->fd = sv[0];  // an open port: the link owns it
    ota_set_time(hd, 3000, c.interval);
    const uint64_t t0 = (*clock_)->mono_ms();
    auto line = std::make_shared<ScriptedLine>(**clock_, hd->fd, far.get());
    vb::ScopedReadiness scripted(line);
    line->at(t0 + 10, bytes_of(a));
    line->at(t0 + c.b_at, bytes_of(b));
    if (c.interrupt > 0) line->interrupt_next_after(c.interrupt);
    uint8_t buf[64] = {};
    EXPECT_EQ(hd->if_funs->ota_rx(hd, buf, c.room), c.want);
    Bytes want = bytes_of(a);
    const Bytes second = bytes_of(b);
    want.insert(want.end(), second.begin(), second.end());
    want.resize(static_cast<std::size_t>(c.want));
    EXPECT_EQ(Bytes(buf, buf + c.want), want);
    EXPECT_EQ(line->waits, c.waits);
    EXPECT_EQ(logged("A non blocked signal was caught"), c.interrupt > 0 ? 1 : 0);
    EXPECT_EQ(ota_free(hd), 0);
    EXPECT_FALSE(fd_open(sv[0]));
  }
}

// ---- the channel's bus --------------------------------------------------------------------

// With same 0 and the channel's bus open, the link is not connected at
// set-up; at the script start it takes the channel's descriptor as it is
// then, and never closes it.
TEST_F(OtaLink, ALinkOnTheChannelsBusTakesItsCurrentDescriptorAtTheScriptStart) {
  Pair old_bus = socket_pair(), bus = socket_pair();
  // Nobody listens on the channel's address: a connect would fail.
  const int port = vb::test::bridge::free_port();
  channel_t *c = channel("127.0.0.1:" + std::to_string(port), old_bus.near.get());
  ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), 0, nullptr);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->effect_fd, 1);
  EXPECT_EQ(hd->fd, -1);
  const std::string old_fd = std::to_string(old_bus.near.get()), fd = std::to_string(bus.near.get());
  EXPECT_EQ(logged("tcp channel fd is Effect(" + old_fd + "), ota_hd inherit :" + old_fd), 1);
  EXPECT_EQ(ota_connect(hd), 0) << "connect does nothing";
  EXPECT_EQ(hd->fd, -1);

  c->s = bus.near.get();  // the channel reopened its transport meanwhile
  EXPECT_EQ(ota_take_channel_fd(hd), 0);
  EXPECT_EQ(hd->fd, bus.near.get());
  EXPECT_EQ(hd->effect_fd, 1);
  EXPECT_EQ(logged("tcp channel fd is Effect(" + fd + "), ota_hd inherit :" + fd), 1);

  ota_set_time(hd, 2000, 50);
  auto device = std::async(std::launch::async, [&] {
    const Bytes got = read_n(bus.far.get(), 3);
    write_all(bus.far.get(), hex("05 06"));
    return got;
  });
  const Bytes req = hex("01 02 03");
  uint8_t buf[16] = {};
  EXPECT_EQ(ota_write(hd, req.data(), 3, buf, sizeof buf), 2);
  EXPECT_EQ(device.get(), req);
  EXPECT_EQ(Bytes(buf, buf + 2), hex("05 06"));
  EXPECT_TRUE(readable(old_bus.far.get(), 0) == false) << "the old descriptor is not used";

  EXPECT_EQ(ota_dis_connect(hd), 0);
  EXPECT_EQ(ota_free(hd), 0);
  EXPECT_TRUE(fd_open(bus.near.get())) << "the channel's descriptor is never closed by the link";
  EXPECT_TRUE(fd_open(old_bus.near.get()));
  EXPECT_FALSE(readable(bus.far.get(), 0)) << "no end of stream at the device";
}

// Without the channel's bus (at set-up or at the script start) the link
// opens a connection of its own, and closes it when it goes.
TEST_F(OtaLink, WithoutTheChannelsBusTheLinkOpensItsOwn) {
  enum class Bus { none, closed_before_start, gone_at_start };
  struct Case {
    const char *why;
    Bus bus;
    bool listening;
    int take_rc;
  };
  const Case cases[] = {
      {"no bus at set-up: connected at set-up", Bus::none, true, 0},
      {"the bus closed before the script start", Bus::closed_before_start, true, 0},
      {"no bus any more at the script start", Bus::gone_at_start, true, 0},
      {"no bus at the script start and nobody to connect to", Bus::gone_at_start, false, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    cap_.clear();
    std::optional<Listener> device;
    if (k.listening) device.emplace();
    const int port = k.listening ? device->port() : vb::test::bridge::free_port();
    ::testing::internal::CaptureStderr();
    int s = -1;
    if (k.bus != Bus::none) s = fcntl(2, F_DUPFD_CLOEXEC, 0);
    channel_t *c = channel("127.0.0.1:" + std::to_string(port), s);
    ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), 0, nullptr);
    if (hd == nullptr) {
      ::testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "no link";
      if (s >= 0) close(s);
      continue;
    }
    vb::UniqueFd peer;
    if (k.bus == Bus::none) {
      EXPECT_EQ(hd->effect_fd, 0);
      EXPECT_GE(hd->fd, 0);
      peer = device->accept_one();
      EXPECT_TRUE(peer.valid()) << "connected at set-up";
    } else {
      EXPECT_EQ(hd->effect_fd, 1);
      if (k.bus == Bus::closed_before_start) {
        close(s);  // the number stays in the channel, naming nothing now
      } else {
        close(s);
        c->s = -1;
      }
    }
    EXPECT_EQ(ota_take_channel_fd(hd), k.take_rc);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const int seen = c->s.load();
    EXPECT_NE(err.find("[ERROR] fd=" + std::to_string(seen) + " is invalid (EBADF: Bad file descriptor)"),
              std::string::npos)
        << err;
    EXPECT_EQ(logged("tcp channel fd is Invalid(" + std::to_string(seen) + "), ota_hd will create!!!"), 1);
    EXPECT_EQ(hd->effect_fd, 0);
    if (k.take_rc == 0) {
      EXPECT_GE(hd->fd, 0);
      if (!peer.valid()) peer = device->accept_one();
      ASSERT_TRUE(peer.valid()) << "a connection of its own";
    } else {
      EXPECT_EQ(hd->fd, -1);
      EXPECT_EQ(logged("ota_connect error !!!"), 1);
    }
    EXPECT_EQ(ota_free(hd), 0);
    if (peer.valid()) {
      uint8_t b;
      ASSERT_TRUE(readable(peer.get(), 2000));
      EXPECT_EQ(read(peer.get(), &b, 1), 0) << "its own connection is closed with the link";
    }
  }
}

// ---- exchanges ------------------------------------------------------------------------------

// The request reaches the device, its answer comes back; stale bytes are
// flushed first; a failed send fails the exchange.
TEST_F(OtaLink, TcpExchangesWithADevice) {
  Listener device;
  const std::string addr = "127.0.0.1:" + std::to_string(device.port());
  channel_t *c = channel("RS485_1");  // the device's own line, not used
  device_of(c)->timeout = 2000;
  device_of(c)->interval = 50;
  ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), 1, addr.c_str());
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(describe(hd), "tcp 127.0.0.1 " + std::to_string(device.port()) + " 5");
  vb::UniqueFd peer = device.accept_one();
  ASSERT_TRUE(peer.valid());

  struct Exchange {
    const char *why;
    std::size_t stale;  // bytes waiting at the link before the request
    const char *request, *answer;
  };
  const Exchange exchanges[] = {
      {"one exchange", 0, "01 03 00 00 00 02 c4 0b 11 12 13 14 15 16 17 18 19 1a", "01 03 04 00 01 00 02"},
      {"a few stale bytes", 3, "01 06 00 01 00 05", "01 06 00 01 00 05"},
      {"more stale bytes than one piece of the flush", 300, "02 03", "02 83 01"},
  };
  for (const Exchange &e : exchanges) {
    SCOPED_TRACE(e.why);
    cap_.clear();
    if (e.stale > 0) {
      const std::string junk = vb::test::bridge::pattern(e.stale, 7);
      write_all(peer.get(), Bytes(junk.begin(), junk.end()));
      EXPECT_TRUE(vb::test::eventually([&] {
        int pending = 0;
        return ioctl(hd->fd, FIONREAD, &pending) == 0 && pending == static_cast<int>(e.stale);
      }));
    }
    const Bytes req = hex(e.request), ans = hex(e.answer);
    auto responder = std::async(std::launch::async, [&] {
      const Bytes got = read_n(peer.get(), req.size());
      write_all(peer.get(), ans);
      return got;
    });
    uint8_t buf[64] = {};
    EXPECT_EQ(ota_write(hd, req.data(), static_cast<int>(req.size()), buf, sizeof buf), static_cast<int>(ans.size()));
    EXPECT_EQ(responder.get(), req);
    EXPECT_EQ(Bytes(buf, buf + ans.size()), ans);
    EXPECT_EQ(logged("[" + addr + "]->Tx(" + std::to_string(req.size()) + "):"), 1);
    EXPECT_EQ(logged("[" + addr + "]->Rx(" + std::to_string(ans.size()) + "):"), 1);
  }
  // The first request's trace: 16 bytes a line.
  cap_.clear();
  {
    const Bytes req = hex(exchanges[0].request);
    auto responder = std::async(std::launch::async, [&] { return read_n(peer.get(), req.size()); });
    uint8_t buf[8];
    ota_set_single_time(hd, 20);
    EXPECT_EQ(ota_write(hd, req.data(), static_cast<int>(req.size()), buf, sizeof buf), 0) << "no answer";
    EXPECT_EQ(responder.get(), req);
    EXPECT_EQ(lines_ending(" 01 03 00 00 00 02 c4 0b 11 12 13 14 15 16 17 18 "), 1);
    EXPECT_EQ(lines_ending(" 19 1a "), 1);
    EXPECT_EQ(logged("->Rx(0):"), 1);
  }

  // The link's own end shut for sending: the send fails, and so does the exchange.
  cap_.clear();
  ASSERT_EQ(shutdown(hd->fd, SHUT_WR), 0);
  const Bytes req = hex("01 02");
  uint8_t buf[8];
  EXPECT_EQ(ota_write(hd, req.data(), 2, buf, sizeof buf), -1);
  EXPECT_EQ(logged("fd " + std::to_string(hd->fd) + ", send() failed: " + std::strerror(EPIPE) + " (errno=" +
                   std::to_string(EPIPE) + ")"),
            1);
  EXPECT_EQ(logged("channel[" + addr + "], ota send data error!"), 1);
  EXPECT_EQ(ota_free(hd), 0);
}

TEST_F(OtaLink, WritesAndSendsThatFailAreLogged) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  vb::UniqueFd rd(p[0]), wr(p[1]);
  const uint8_t b[2] = {1, 2};
  struct Case {
    const char *why;
    int (*op)(int, const uint8_t *, int);
    int fd;
    const char *call;
    int err;
  };
  const Case cases[] = {
      {"write on a read end", vb::maintenance::_write, rd.get(), "write()", EBADF},
      {"send on a pipe", vb::maintenance::_send, wr.get(), "send()", ENOTSOCK},
      {"write on no descriptor", vb::maintenance::_write, -1, "write()", EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    cap_.clear();
    EXPECT_EQ(c.op(c.fd, b, 2), -1);
    EXPECT_EQ(logged("fd " + std::to_string(c.fd) + ", " + c.call + " failed: " + std::strerror(c.err) +
                     " (errno=" + std::to_string(c.err) + ")"),
              1);
  }
  EXPECT_EQ(vb::maintenance::_write(wr.get(), b, 2), 2);
  EXPECT_EQ(read_n(rd.get(), 2), Bytes(b, b + 2));
}

// The update over the board's RS485 port, one end of a socat pair; the
// test holds the other end as the device.
TEST_F(OtaLink, SerialExchangeOverAPseudoTerminalPair) {
  const std::string near = root_.path("/dev/ttytqx5"), far = root_.path("/far-end");
  vb::test::spit(root_.path("/dev/.keep"), "");
  PeerProcess socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + near, "pty,raw,echo=0,link=" + far}, true);
  ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(near) && vb::test::exists(far); }));
  vb::UniqueFd dev(open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(dev.valid()) << std::strerror(errno);
  termios t{};
  ASSERT_EQ(tcgetattr(dev.get(), &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(dev.get(), TCSANOW, &t), 0);
  ports(R"({"name":"RS485_5","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"})", "");
  const speed_t before = speed_of(near);
  ASSERT_NE(before, B9600) << "the link's speed would not tell";

  channel_t *c = channel("RS485_5", 0);  // the channel has no bus: 0 is none
  device_of(c)->timeout = 2000;
  device_of(c)->interval = 300;
  ::testing::internal::CaptureStderr();
  ota_hd_t *hd = register_ota_interface("D1", c, device_of(c), 0, nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ERROR] fd=0 is invalid"), std::string::npos);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(describe(hd), "uart /dev/ttytqx5 9600 8 1 N");
  EXPECT_EQ(hd->effect_fd, 0);
  ASSERT_GE(hd->fd, 0);
  EXPECT_EQ(logged("uart channel fd is Invalid(0), ota_hd will create!!!"), 1);

  // A stale answer waits at the link; the exchange flushes it first.
  write_all(dev.get(), hex("ff fe"));
  ASSERT_TRUE(readable(hd->fd, 2000));
  const Bytes req = hex("01 10 00 00 00 01 02 00 2a");
  auto responder = std::async(std::launch::async, [&] {
    const Bytes got = read_n(dev.get(), req.size());
    write_all(dev.get(), hex("01 10 00 00 00 01"));  // answers in pieces: the scripted-line table
    return got;
  });
  uint8_t buf[32] = {};
  EXPECT_EQ(ota_write(hd, req.data(), static_cast<int>(req.size()), buf, sizeof buf), 6);
  EXPECT_EQ(responder.get(), req);
  EXPECT_EQ(Bytes(buf, buf + 6), hex("01 10 00 00 00 01"));
  EXPECT_EQ(logged("[RS485_5]->Tx(9):"), 1);

  const int fd = hd->fd;
  const termios during = termios_of(fd);
  EXPECT_EQ(cfgetospeed(&during), B9600);
  EXPECT_EQ(ota_free(hd), 0);
  EXPECT_FALSE(fd_open(fd)) << "its own line is closed";
  EXPECT_EQ(speed_of(near), before) << "the settings found at open are put back";
}

}  // namespace
