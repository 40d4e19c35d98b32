// The custom-protocol channel on the board's RS485 port (one end of a socat
// pair): against pymodbus serial RTU, a template of raw frames with the
// Modbus CRC placed by the channel reads and writes registers, replies go
// to the blocks of the answering id in the request's list, a write's reply
// to both lists; against the scripted responder, a CRC16-M reply block
// refuses a bad CRC while a CRC16-N one stores the same reply; the port
// that goes away ends the call at once and is opened again when it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/codec.h"
#include "fieldbus/fieldbus.h"
#include "modbus/peer_process.h"
#include "platform/log.h"
#include "responder_line.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::fresh_device;
using vb::test::one_class;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers/";
constexpr auto kLong = std::chrono::seconds(15);

std::string custom_template(const std::string &poll, const std::string &read, const std::string &write = "") {
  return R"({"info":{"protocol":["custom"],"model":"M","vendor":"V"},"poll_list":[)" + poll + R"(],"read_reg":[)" +
         read + R"(],"write_reg":[)" + write + "]}";
}

std::string block(int scan_rate, const std::string &id, const std::string &bytes, const std::string &crc, int send) {
  return R"({"scan_rate":)" + std::to_string(scan_rate) + R"(,"prot":[")" + id + R"(",")" + bytes + R"(",")" + crc +
         R"(",)" + std::to_string(send) + "]}";
}

// A 16-bit value sent high byte first ("BA") at byte of the reply (or
// request) of id; or of another type and order.
std::string word(const std::string &name, const std::string &id, int byte, const std::string &type = "int",
                 const std::string &order = "BA") {
  return R"({"tag":")" + name + R"(","type":"int","scale":1,"prot":[")" + id + "\"," + std::to_string(byte) + R"(,")" +
         type + R"(",")" + order + R"(",0,0,0]})";
}

std::string with_crc(std::string hex) {
  uint8_t bytes[256];
  const std::size_t n = hex.size() / 2;
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const uint16_t crc = crc16_M(bytes, static_cast<uint16_t>(n));
  char tail[8];
  std::snprintf(tail, sizeof tail, "%02x%02x", crc >> 8, crc & 0xFF);
  return hex + tail;
}

// Device template of a CRC16-M request 0x03 for register 0, its reply
// block 0x83 holding V.
std::string register_zero_template() {
  return custom_template(block(200, "0x03", "0103000000010000", "CRC16-M", 1) + "," +
                             block(200, "0x83", "", "CRC16-M", 0),
                         word("V", "0x83", 3));
}

// A site whose devices sit on "RS485_<port>", which the board opens at
// $VANTOR_ROOT/dev/ttytqx<port>: one end of a socat pair; the peer serves
// the far end. The channel and its devices outlive the test, and a running
// channel polls every device it holds, so each test takes a port of its own.
class CustomLine {
 public:
  explicit CustomLine(int port) : port_(port), name_("RS485_" + std::to_string(port)) {
    saved_level_ = g_proto_log_level;
    g_proto_log_level = std::getenv("DUMP") ? LOG_DEBUG : LOG_INFO;
    vb::test::spit(site.root.path("/dev/.keep"), "");
    vb::test::spit(site.root.path("/app/config/port_config.json"),
                   R"({"dev_cfg":{"uart":{"attr":[{"name":")" + name_ +
                       R"(","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    fieldbus_register_channel_functions();
  }
  ~CustomLine() {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
    if (::testing::Test::HasFailure() && std::getenv("DUMP"))
      for (const vb::LogLine &l : site.cap.lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
    g_proto_log_level = saved_level_;
  }

  // The socat pair (again), its links in place.
  void line_up() {
    socat_.reset();
    socat_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + near(), "pty,raw,echo=0,link=" + far()},
        true);
    ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(near()) && vb::test::exists(far()); }));
  }
  // The line first, so that the peer's end does not fall silent before.
  void line_down() {
    socat_.reset();
    peer_.reset();
  }
  PeerProcess &serve(std::vector<std::string> args) {
    peer_ = std::make_unique<PeerProcess>(std::move(args));
    EXPECT_FALSE(peer_->wait_line("ready ").empty());
    return *peer_;
  }
  PeerProcess &modbus_peer() { return serve({"/usr/bin/python3", kPeers + "modbus_peer.py", "servers", "--serial", far()}); }
  // The pair with the scripted responder in its custom mode on it.
  PeerProcess &responder_on_line() {
    line_up();
    return serve({"/usr/bin/python3", kPeers + "serial_responder.py", "--serial", far(), "--mode", "custom"});
  }

  void start(const std::vector<std::string> &devices) {
    site.load(one_class("PCS", devices));
    vantor_bridge_later_handle();
    chan_ = site.channel(name_);
    ASSERT_NE(chan_, nullptr);
    ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  }
  std::string device(const std::string &no, const std::string &tmpl) const {
    return dev_entry(no, name_, "custom", tmpl, R"(,"addr":"1","user_def":"frame_timeout=500;")");
  }
  const std::string &name() const { return name_; }

  int64_t value(const std::string &key) const { return site.tag(key)->read_cache.to_int(); }
  bool shows(const std::string &key, int64_t v) const {
    return vb::test::eventually([&] { return value(key) == v; }, kLong);
  }
  int write(const std::string &key, int64_t v) {
    tag_value_t t{};
    t.value.to_int = v;
    return write_data_to_tag_by_name(site.var, key.c_str(), &t);
  }
  channel_t *channel() const { return chan_; }

  vb::test::Site site;

 private:
  std::string near() const { return site.root.path("/dev/ttytqx" + std::to_string(port_)); }
  std::string far() const { return site.root.path("/far-end"); }

  int port_;
  std::string name_;
  int saved_level_;
  std::unique_ptr<PeerProcess> socat_;
  std::unique_ptr<PeerProcess> peer_;
  channel_t *chan_ = nullptr;
};

}  // namespace

TEST(CustomChannel, PollsAndWritesModbusRegistersThroughRawFrames) {
  CustomLine line(9);
  const std::string a = fresh_device("A"), b = fresh_device("B");
  line.line_up();
  line.modbus_peer();  // holding register n holds n
  // Device A reads registers 0 and 1 (interval block 0x01, reply 0x81) and
  // writes register 1 with FC6 (block 0x02, sent only for writes, reply
  // 0x82); QHI lays its value into the quantity's high byte of 0x01. Device
  // B has a 0x81 reply block in the round-robin list.
  line.site.write_template(
      "a.json", custom_template(block(200, "0x01", "0103000000020000", "CRC16-M", 1) + "," +
                                    block(200, "0x81", "", "CRC16-M", 0) + "," +
                                    block(1000, "0x02", "0106000100000000", "CRC16-M", 0) + "," +
                                    block(1000, "0x82", "", "CRC16-M", 0),
                                word("R0", "0x81", 3) + "," + word("R1", "0x81", 5) + "," + word("E1", "0x82", 4),
                                word("W1", "0x02", 4) + "," + word("QHI", "0x01", 4, "uint", "A")));
  line.site.write_template("b.json", custom_template(block(0, "0x81", "", "CRC16-M", 0), word("RR1", "0x81", 5)));
  line.start({line.device(a, "a.json"), line.device(b, "b.json")});

  // 01 03 00 00 00 02 went out with C4 0B, or pymodbus would not answer.
  EXPECT_TRUE(line.shows(a + ".R1", 1));
  EXPECT_EQ(line.value(a + ".R0"), 0);
  EXPECT_EQ(line.site.business("[数采]: " + line.name() + " 通道回复正常") > 0, true);
  EXPECT_EQ(line.value(b + ".RR1"), 0) << "a reply block of the other list is not reached by polling";

  ASSERT_EQ(line.write(a + ".W1", 77), 0);
  EXPECT_TRUE(line.shows(a + ".R1", 77)) << "the FC6 frame changed the register";
  EXPECT_EQ(line.value(a + ".E1"), 77) << "the echo of the write went to block 0x82";
  EXPECT_TRUE(vb::test::eventually([&] { return line.site.business("通道写 tag: W1 成功") == 1; }));
  EXPECT_EQ(line.value(b + ".RR1"), 0);

  // A write to a tag of the read request sends that request: its reply
  // reaches the 0x81 blocks of both lists.
  ASSERT_EQ(line.write(a + ".QHI", 0), 0);
  EXPECT_TRUE(line.shows(b + ".RR1", 77));
  EXPECT_EQ(line.site.business("通道出现系统级IO错误"), 0);
}

TEST(CustomChannel, ACrc16MBlockRefusesABadCrcThatACrc16NBlockStores) {
  CustomLine line(1);
  const std::string m = fresh_device("M"), n = fresh_device("N");
  PeerProcess &peer = line.responder_on_line();
  const std::string request = with_crc("010300000001");
  ASSERT_EQ(request, "010300000001840a");
  ASSERT_TRUE(peer.command("reply " + request + " 010302002a0000"));
  line.site.write_template("m.json", register_zero_template());
  line.site.write_template("n.json", custom_template(block(200, "0x83", "", "CRC16-N", 0), word("V", "0x83", 3)));
  line.start({line.device(m, "m.json"), line.device(n, "n.json")});

  EXPECT_FALSE(peer.wait_line("rx " + request).empty()) << "the CRC is placed in the last two bytes";
  EXPECT_TRUE(line.shows(n + ".V", 42));
  EXPECT_TRUE(vb::test::eventually([&] { return line.site.program("modbus crc error") > 0; }));
  EXPECT_NE(line.value(m + ".V"), 42);
  EXPECT_EQ(dev_is_online(line.site.device(m)), 1) << "a refused reply still shows the device answers";

  ASSERT_TRUE(peer.command("reply " + request + " " + with_crc("010302002b")));
  EXPECT_TRUE(line.shows(m + ".V", 43));
  EXPECT_TRUE(line.shows(n + ".V", 43));
}

TEST(CustomChannel, APortThatGoesAwayEndsTheCallAtOnceAndIsOpenedAgain) {
  CustomLine line(2);
  const std::string m = fresh_device("M");
  PeerProcess *peer = &line.responder_on_line();
  const std::string request = with_crc("010300000001");
  ASSERT_TRUE(peer->command("reply " + request + " " + with_crc("010302002a")));
  line.site.write_template("m.json", register_zero_template());
  line.start({line.device(m, "m.json")});
  EXPECT_TRUE(line.shows(m + ".V", 42));

  line.line_down();
  // The port closes once the call has ended, a moment after the line.
  EXPECT_TRUE(vb::test::eventually(
      [&] {
        return line.site.business(line.name() + " 通道出现系统级IO错误") == 1 && line.channel()->s.load() == -1;
      },
      kLong));
  EXPECT_EQ(line.site.program(line.name() + ":custom read error"), 1) << "one failed read, no spin";

  peer = &line.responder_on_line();
  ASSERT_TRUE(peer->command("reply " + request + " " + with_crc("010302002c")));
  EXPECT_TRUE(line.shows(m + ".V", 44));
  EXPECT_EQ(line.site.program("custom_proto_init success, in the channel:[" + line.name() + "]"), 2);
}

TEST(CustomChannel, TheRoundRobinTakesItsRequestBlocksInTurnPassingReplyBlocksOver) {
  CustomLine line(4);
  const std::string r = fresh_device("R");
  PeerProcess &peer = line.responder_on_line();
  const std::string four = with_crc("040300000001"), five = with_crc("050300000001");
  ASSERT_TRUE(peer.command("reply " + four + " " + with_crc("040302000a")));
  ASSERT_TRUE(peer.command("reply " + five + " " + with_crc("050302000b")));
  line.site.write_template("rr.json", custom_template(block(0, "0x84", "", "CRC16-M", 0) + "," +
                                                          block(0, "0x04", "0403000000010000", "CRC16-M", 1) + "," +
                                                          block(0, "0x05", "0503000000010000", "CRC16-M", 1) + "," +
                                                          block(0, "0x85", "", "CRC16-M", 0),
                                                      word("F", "0x84", 3) + "," + word("G", "0x85", 3)));
  line.start({line.device(r, "rr.json")});
  // The requests alternate, whichever came first.
  std::string last;
  for (int i = 0; i < 6; ++i) {
    const std::string rx = peer.wait_line("rx ");
    EXPECT_TRUE(rx == "rx " + four || rx == "rx " + five) << rx;
    EXPECT_NE(rx, last) << "request " << i;
    last = rx;
  }
  EXPECT_TRUE(line.shows(r + ".F", 10));
  EXPECT_TRUE(line.shows(r + ".G", 11));
}
