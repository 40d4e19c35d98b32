// The Modbus channel against pymodbus on loopback: the configured points
// follow the peer's registers, queued writes go out with the function code
// their rule calls for and are read back, a device the library cannot
// address is skipped, a system tag's write takes effect without a bus.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "meter/meter_adapters.h"
#include "meter/modbus_channel.h"
#include "modbus/modbus.h"
#include "modbus/peer_process.h"
#include "modbus/peer_registers.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::Site;
using vb::test::modbus::PeerProcess;

namespace {

// The script's path is built from VB_SOURCE_DIR, so the tests do not depend on the directory they
// are started in.
const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// The peer's image: holding register n holds n, input register n holds
// 1000 + n, discrete inputs are on at odd addresses.
const char kTemplate[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":200,"prot":[3,"0",50]},{"scan_rate":200,"prot":[2,"0",8]},
               {"scan_rate":0,"prot":[4,"50",10]}],
  "read_reg":[
    {"tag":"H5","type":"int","scale":1,"prot":[3,"5","int","AB",0,0,0]},
    {"tag":"H20","type":"int","scale":1,"prot":[3,"20","int","ABCD",0,0,0]},
    {"tag":"H20L","type":"int","scale":1,"prot":[3,"20","uint","CDAB",0,0,0]},
    {"tag":"H49","type":"int","scale":1,"prot":[3,"49","int","ABCD",0,0,0]},
    {"tag":"D3","type":"int","scale":1,"prot":[2,"3","bool","A",0,0,0]},
    {"tag":"D4","type":"int","scale":1,"prot":[2,"4","bool","A",0,0,1]},
    {"tag":"I52","type":"int","scale":1,"prot":[4,"52","uint","AB",0,0,0]}],
  "write_reg":[
    {"tag":"W30","type":"int","scale":1,"prot":[3,"30","int","AB"]},
    {"tag":"W40","type":"int","scale":1,"prot":[3,"40","int","ABCD"]},
    {"tag":"W35","type":"int","scale":1,"prot":[6,"35","int","AB"]},
    {"tag":"W36","type":"int","scale":1,"prot":[6,"36","int","ABCD"]}]})";

// Interval blocks alone: one every second.
const char kIntervalOnlyTemplate[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0",50]}],
  "read_reg":[{"tag":"H5","type":"int","scale":1,"prot":[3,"5","int","AB",0,0,0]}],
  "write_reg":[{"tag":"W30","type":"int","scale":1,"prot":[3,"30","int","AB"]}]})";

// A site of Modbus TCP devices (one per unit) on the peer's server, the
// channel running.
class ChannelSite {
 public:
  // The peer starts first because its port is known only from its ready line, and that port is
  // part of the channel name each device entry carries. The template has to be on disk before the
  // site that refers to it is loaded, and the channel thread starts last, when the tags and the
  // channel functions are in place.
  explicit ChannelSite(const std::vector<std::string> &units = {"1"}, const char *tmpl = kTemplate)
      : peer_({"/usr/bin/python3", kPeer, "servers"}) {
    // The line is the word ready, a space and a JSON object, so the object starts at character 6.
    // A line no longer than that is replaced by an empty object, since substr past the end of a
    // string would throw; the missing port is then reported below.
    const std::string ready = peer_.wait_line("ready ");
    vb::JsonPtr ports(cJSON_Parse(ready.size() > 6 ? ready.substr(6).c_str() : "{}"));
    const cJSON *tcp = ports ? cJSON_GetObjectItemCaseSensitive(ports.get(), "tcp") : nullptr;
    // A constructor cannot use the ASSERT macros, which return a value-less result. The failure is
    // recorded and construction goes on with port 0.
    EXPECT_TRUE(cJSON_IsNumber(tcp)) << ready;
    name_ = "127.0.0.1:" + std::to_string(cJSON_IsNumber(tcp) ? tcp->valueint : 0);
    site_.write_template("peer.json", tmpl);
    std::vector<std::string> entries;
    // The devices are named D1, D2 and so on in the order of the units. They all carry the same
    // channel name, so one channel serves them and only their unit address tells them apart.
    for (std::size_t i = 0; i < units.size(); ++i)
      entries.push_back(dev_entry("D" + std::to_string(i + 1), name_, "modbus_tcp", "peer.json",
                                  ",\"addr\":\"" + units[i] + "\",\"user_def\":\"frame_timeout=300;\""));
    site_.load(one_class("PCS", entries));
    vantor_bridge_later_handle();
    meter_register_channel_functions();
    chan_ = site_.channel(name_);
    EXPECT_NE(chan_, nullptr);
    // The check above does not leave the constructor, so a null channel has to be kept away from
    // the thread start here, and from the stop in the destructor.
    if (chan_ != nullptr) {
      EXPECT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
    }
  }
  // This body runs before the members are destroyed, so the channel thread is stopped while the
  // peer still answers and the tags still exist. The members then go in reverse order, the peer
  // before the site.
  ~ChannelSite() {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
  }

  // An unknown key gives INT64_MIN, which no test expects, so a misspelt tag fails its comparison
  // instead of passing as 0.
  int64_t value(const std::string &key) const {
    const tag_t *t = site_.tag(key);
    return t == nullptr ? INT64_MIN : t->read_cache.to_int();
  }
  // The channel thread fills the cache in its own time, so a value is waited for rather than read
  // once; false means that it did not appear within the time eventually allows.
  bool shows(const std::string &key, int64_t want) const {
    return vb::test::eventually([&] { return value(key) == want; });
  }
  // The result speaks for the queuing alone. D1.W36 below is accepted here with 0 and fails only
  // later, when the channel thread comes to send it.
  int write(const std::string &key, int64_t v) {
    tag_value_t tv{};
    tv.value.to_int = v;
    return write_data_to_tag_by_name(site_.var, key.c_str(), &tv);
  }
  tag_t *tag(const std::string &key) const { return site_.tag(key); }
  channel_t *channel() const { return chan_; }
  Site &site() { return site_; }

 private:
  Site site_;
  PeerProcess peer_;
  std::string name_;
  channel_t *chan_ = nullptr;
};

}  // namespace

TEST(ModbusChannel, PointsFollowThePeersRegisters) {
  ChannelSite s;
  struct Point {
    const char *key;
    int64_t want;
  };
  // Holding registers 20 and 21 hold 20 and 21. In ABCD order the first is the high word, giving
  // 20 * 65536 + 21 = 1310741; in CDAB order the second is, giving 1376276. Input register 52
  // holds 1000 + 52.
  const Point points[] = {
      {"D1.H5", 5},
      {"D1.H20", (20 << 16) | 21},
      {"D1.H20L", (21 << 16) | 20},
      {"D1.D3", 1},
      {"D1.D4", 1},      // reversed: input 4 is off
      {"D1.I52", 1052},  // a round-robin block
  };
  for (const Point &p : points) EXPECT_TRUE(s.shows(p.key, p.want)) << p.key << " shows " << s.value(p.key);
  EXPECT_GT(s.channel()->s.load(), 0) << "the open transport's descriptor is kept for borrowers";
  EXPECT_EQ(s.value("D1.Online"), 1);
  // The block reads registers 0 to 49, and H49 needs 49 and 50. H5 and H20 come from the same
  // block and have already shown, so the flag is not 0 merely because nothing was polled yet.
  EXPECT_EQ(s.tag("D1.H49")->inited.load(), 0) << "a two-register value past the block's end is not decoded";
}

TEST(ModbusChannel, QueuedWritesGoOutByTheirRuleAndAreReadBack) {
  ChannelSite s;
  // Waiting for a polled value first makes sure the connection is up before writes are queued.
  ASSERT_TRUE(s.shows("D1.H5", 5));
  ASSERT_EQ(s.write("D1.W30", 777), 0);    // function code 3, one register: written with 6
  // 70000 is 0x00011170, so it fills both registers with different nonzero words, 0x0001 and
  // 0x1170; a lost or swapped word would change the value read back.
  ASSERT_EQ(s.write("D1.W40", 70000), 0);  // two registers: written with 16
  ASSERT_EQ(s.write("D1.W35", 4242), 0);   // write-only code 6: no read-back
  EXPECT_TRUE(s.shows("D1.W30", 777));
  EXPECT_TRUE(s.shows("D1.W40", 70000));
  EXPECT_TRUE(s.shows("D1.W35", 4242)) << "an acknowledged write-only point takes the written value";
  EXPECT_EQ(s.tag("D1.W35")->state_code.load(), 0);
  EXPECT_EQ(s.tag("D1.W30")->state_code.load(), 0);
  // A four-byte value under the single-register code is refused.
  ASSERT_EQ(s.write("D1.W36", 5), 0);
  // The refusal happens on the channel thread, so its log lines are waited for. Once they are
  // there, the tag can be checked for not having taken the value.
  EXPECT_TRUE(vb::test::eventually([&] { return s.site().program("tag extract error [tag:W36], len = 4") > 0; }));
  EXPECT_TRUE(vb::test::eventually([&] { return s.site().business("通道写tag: D1.W36 失败") > 0; }));
  EXPECT_NE(s.value("D1.W36"), 5) << "a refused write leaves the tag";
  // The registers really changed: the poll block covers them.
  EXPECT_TRUE(s.shows("D1.H20", (20 << 16) | 21));
}

// Without round-robin blocks the channel waits between passes until its
// next block is due: each block is still polled at its rate, and a queued
// write goes out at once, not at the next pass.
TEST(ModbusChannel, BetweenPassesAQueuedWriteEndsTheWait) {
  ChannelSite s({"1"}, kIntervalOnlyTemplate);
  ASSERT_TRUE(s.shows("D1.H5", 5));
  // The counter is atomic because the callback runs where the tag is stored, on the channel
  // thread, while the test reads and resets it. It travels through the context pointer, as a
  // lambda that captures could not be passed as a plain function pointer.
  std::atomic<int> stores{0};
  ASSERT_EQ(register_data_flush_cb_by_tag(s.site().var, s.tag("D1.H5"),
                                          [](void *ctx, tag_t *) -> void * {
                                            static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
                                            return nullptr;
                                          },
                                          &stores),
            0);
  // H5 has only just been polled, so the next block is due almost a second later. A write held
  // back until then would overrun the 500 ms limit.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s.write("D1.W30", 321), 0);
  ASSERT_TRUE(s.shows("D1.W30", 321));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "the write waited for a pass";
  // Polled once a second: 3 stores in 3.5 s (one more or less by the phase).
  stores = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_GE(stores.load(), 2);
  EXPECT_LE(stores.load(), 4);
}

TEST(ModbusChannel, ChannelLockTakesEffectWithoutTheBus) {
  ChannelSite s;
  ASSERT_TRUE(s.shows("D1.H5", 5));
  ASSERT_EQ(s.write("D1.ChannelLock", 1), 0);
  EXPECT_TRUE(s.shows("D1.ChannelLock", 1));
  // The missing line means something only after the value has shown, because by then the write has
  // been handled.
  EXPECT_EQ(s.site().program("modbus write tag error, tag:D1.ChannelLock"), 0) << "not a failed write";
  ASSERT_EQ(s.write("D1.ChannelLock", 0), 0);
  EXPECT_TRUE(s.shows("D1.ChannelLock", 0));
  EXPECT_EQ(s.value("D1.Online"), 1);
}

TEST(ModbusChannel, ADeviceTheLibraryCannotAddressIsSkippedAndTheOthersArePolled) {
  // Unit 250 is above 247, the highest device address Modbus defines. It is listed first, so D2
  // gets its values only if the channel goes on past the device it skips.
  ChannelSite s({"250", "1"});
  EXPECT_TRUE(s.shows("D2.H5", 5));
  EXPECT_TRUE(vb::test::eventually([&] { return s.site().program("[dev:D1] skipped: unit id out of range") > 0; }));
  ASSERT_EQ(s.write("D1.W30", 9), 0);
  ASSERT_EQ(s.write("D2.W30", 31), 0);
  EXPECT_TRUE(s.shows("D2.W30", 31));
  EXPECT_TRUE(vb::test::eventually([&] { return s.site().business("通道写tag: D1.W30 失败") > 0; }))
      << "a write to the refused unit is not made";
  EXPECT_GE(s.site().program("dev:D1, tag:W30 not written: unit 250 out of range"), 1);
  EXPECT_NE(s.value("D1.W30"), 9);
  // The descriptor is noted after the skip and the refused write have both happened, and compared
  // again after another look at D2.
  const int fd = s.channel()->s.load();
  EXPECT_TRUE(s.shows("D2.H20", (20 << 16) | 21));
  EXPECT_EQ(s.channel()->s.load(), fd) << "the skipped device never ends the call";
}

TEST(ModbusChannel, ARs485PortPollsThroughItsDevicePath) {
  Site site;
  // The board's "RS485_9" is $VANTOR_ROOT/dev/ttytqx9: one end of a socat
  // pair, pymodbus serial RTU on the other.
  const std::string near = site.root.path("/dev/ttytqx9"), far = site.root.path("/far-end");
  // Writing a file below dev makes sure the directory is there when socat comes to create its link
  // in it.
  vb::test::spit(site.root.path("/dev/.keep"), "");
  PeerProcess socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + near, "pty,raw,echo=0,link=" + far}, true);
  // The links appear some time after socat starts, and the serial peer started next has to open
  // the far one.
  ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(near) && vb::test::exists(far); }));
  PeerProcess peer({"/usr/bin/python3", kPeer, "servers", "--serial", far});
  ASSERT_FALSE(peer.wait_line("ready ").empty());
  vb::test::spit(site.root.path("/app/config/port_config.json"),
                 R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_9","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
  std::string tpl = kTemplate;
  // The 12 characters replaced are the ten of the protocol name and its two quotes, so the rest of
  // the template, and with it the expected values, is the same as over TCP.
  tpl.replace(tpl.find("\"modbus_tcp\""), 12, "\"modbus_rtu\"");
  site.write_template("peer.json", tpl);
  site.load(one_class("PCS", {dev_entry("S1", "RS485_9", "modbus_rtu", "peer.json",
                                        ",\"addr\":\"1\",\"user_def\":\"frame_timeout=500;\"")}));
  vantor_bridge_later_handle();
  meter_register_channel_functions();
  channel_t *chan = site.channel("RS485_9");
  ASSERT_NE(chan, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  auto value = [&](const char *key) { return site.tag(key)->read_cache.to_int(); };
  EXPECT_TRUE(vb::test::eventually([&] { return value("S1.H20") == ((20 << 16) | 21); }, std::chrono::seconds(10)));
  tag_value_t v{};
  v.value.to_int = 4321;
  ASSERT_EQ(write_data_to_tag_by_name(site.var, "S1.W30", &v), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return value("S1.W30") == 4321; }, std::chrono::seconds(10)));
  // The thread is stopped while the peer, the socat pair and the site are still there; they go at
  // the end of this scope.
  vb::tagdb::stop_channel_thread(chan);
}

namespace {

// The clock registers of a meter whose template names the adapter, read
// back by the channel.
std::string clock_template(const std::string &adapter) {
  std::string t = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":")" + adapter + R"("},
    "poll_list":[{"scan_rate":200,"prot":[3,"0x501A",4]}],"read_reg":[)";
  for (int i = 0; i < 4; ++i)
    t += std::string(i ? "," : "") + R"({"tag":"C)" + std::to_string(i) + R"(","type":"int","scale":1,"prot":[3,")" +
         std::to_string(0x501A + i) + R"(","uint","AB",0,0,0]})";
  return t + "]}";
}

// 2024-03-05 14:07:09 and 2024-03-10 (a Sunday) 14:07:09, UTC.
constexpr int64_t kTuesday = 1709647629, kSunday = 1710079629;

}  // namespace

TEST(ModbusChannel, SyncTimeSetsTheMetersClockByItsAdapter) {
  vb::test::ScopedEnv tz("TZ", "UTC");
  // The C library takes up the changed TZ here; the expected registers below are all in UTC.
  tzset();
  // The temporary string outlives the constructor call, which is the only place the pointer is
  // used.
  ChannelSite site({"1"}, clock_template("at_at182g").c_str());
  const std::string name = site.channel()->channel;
  const int port = std::stoi(name.substr(name.find(':') + 1));
  // The registers are read by port and not through the context handed to the adapters, so the
  // check does not lean on the connection under test.
  auto clock_regs = [&] { return vb::test::modbus::holding_registers(port, 0x501A, 4); };
  // The handles get a context of the test's own.
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_connect(ctx), 0);
  modbus_set_slave(ctx, 1);
  device_t dev;
  std::snprintf(dev.no, sizeof dev.no, "M1");
  tag_t tag;
  tag.name = "SyncTime";
  tag.dev_ptr = &dev;
  using handle_fn = int (*)(tag_t *, void *);
  // For the Tuesday, at_at182g packs decimal digits: 0x2420 is year 24 and century 20, 0x0503 day
  // 5 and month 3, 0x1402 hour 14 and weekday 2, 0x0907 second 9 and minute 7. The acrel case
  // packs plain binary, 0x0709 for 7 min 9 s, 0x050E for day 5 and hour 14, 0x1803 for 2024 and
  // March; its fourth register still holds 0x0907 from the case before. The order of the cases
  // therefore matters.
  struct Case {
    const char *what;
    handle_fn handle;
    protocol_type_t protocol;
    int64_t time;
    int result;
    std::vector<uint16_t> regs;  // empty: unchanged
  } cases[] = {
      {"at_at182g, a Tuesday", meter_at_at182g_adp_handle, PROTOCOL_TYPE_MODBUS_TCP, kTuesday, 0,
       {0x2420, 0x0503, 0x1402, 0x0907}},
      {"at_at182g, a Sunday is weekday 7", meter_at_at182g_adp_handle, PROTOCOL_TYPE_MODBUS_RTU, kSunday, 0,
       {0x2420, 0x1003, 0x1407, 0x0907}},
      {"acrel_dtsd1352, plain numbers", meter_acrel_dtsd1352_adp_handle, PROTOCOL_TYPE_MODBUS_RTU_RCRC, kTuesday, 0,
       {0x0709, 0x050E, 0x1803, 0x0907}},
      {"before 2020", meter_at_at182g_adp_handle, PROTOCOL_TYPE_MODBUS_TCP, 1577807999, -100, {}},
      {"the first second taken", meter_at_at182g_adp_handle, PROTOCOL_TYPE_MODBUS_TCP, 1577808000, 0,
       {0x1920, 0x3112, 0x1602, 0x0000}},
      {"dlt645 on a Modbus meter", meter_dlt645_common_adp_handle, PROTOCOL_TYPE_MODBUS_TCP, kTuesday, -88, {}},
      {"dlt698", meter_dlt698_common_adp_handle, PROTOCOL_TYPE_MODBUS_TCP, kTuesday, -88, {}},
      {"another protocol", meter_at_at182g_adp_handle, PROTOCOL_TYPE_NONE, kTuesday, -88, {}},
  };
  for (const Case &c : cases) {
    // The registers carry over from case to case, so what counts as unchanged is read anew before
    // each call.
    const std::vector<uint16_t> before = clock_regs();
    dev.proto_type = c.protocol;
    tag.write_cache.set_int(c.time);
    EXPECT_EQ(c.handle(&tag, ctx), c.result) << c.what;
    EXPECT_EQ(clock_regs(), c.regs.empty() ? before : c.regs) << c.what;
  }
  // A tag without a register rule that is not "SyncTime" sets no clock.
  tag.name = "Other";
  dev.proto_type = PROTOCOL_TYPE_MODBUS_TCP;
  tag.write_cache.set_int(kSunday);
  const std::vector<uint16_t> before = clock_regs();
  EXPECT_EQ(meter_at_at182g_adp_handle(&tag, ctx), -88);
  EXPECT_EQ(clock_regs(), before);

  // Through the channel's write path: the meter's image, read back.
  tag_value_t v{};
  // The last clock set was 2019-12-31 16:00:00, with 0x1920 in the first register and 0 in the
  // last. Seeing Tuesday's words in C0 and C3 therefore proves a new write through the channel.
  v.value.to_int = kTuesday;
  ASSERT_EQ(write_data_to_tag_by_name(site.site().var, "D1.SyncTime", &v), 0);
  EXPECT_TRUE(site.shows("D1.C0", 0x2420));
  EXPECT_TRUE(site.shows("D1.C3", 0x0907));
  modbus_close(ctx);
  modbus_free(ctx);
}
