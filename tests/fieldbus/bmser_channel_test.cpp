// The binary-flow channel against a private broker: reports fed with
// mosquitto_pub from packet files become tags, writes arrive as Set packets.
#include "fieldbus/bmser_channel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fieldbus/fieldbus.h"
#include "fieldbus/proto_bmser.h"
#include "platform/clock.h"
#include "settings/process.h"
#include "support/broker.h"
#include "tagdb/channel.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"

using vb::test::Broker;
using vb::test::dev_entry;
using vb::test::eventually;
using vb::test::Site;

namespace {

// A global environment's SetUp runs once before the first test, so the channel functions are
// registered before a fixture looks up a channel.
class Families : public ::testing::Environment {
 public:
  void SetUp() override { fieldbus_register_channel_functions(); }
};
// The initializer runs before main, in time for the test run. GoogleTest owns and deletes the
// object, so this pointer must not be freed.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Families);

// Packets published on a topic, as a subscriber sees them.
struct Listener {
  // Guards got, which on_message fills while the test reads it through size and at.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  mqtt_session_t *s = nullptr;
  static int on_message(void *self, mqtt_message_t *m) {
    auto *l = static_cast<Listener *>(self);
    const auto *p = static_cast<const uint8_t *>(m->payload);
    std::lock_guard lk(l->mu);
    // The payload bytes are copied, so what the test reads later does not depend on the message.
    l->got.emplace_back(p, p + m->payloadLen);
    return 0;
  }
  static int on_state(void *self, int state) {
    static_cast<Listener *>(self)->connected = state == MQTT_CONNECTED;
    return 0;
  }
  // Its initializer runs before the constructor body, so it is ready before the session starts and
  // on_state can set it.
  std::atomic<bool> connected{false};
  Listener(int port, const std::string &topic) {
    s = mqtt_session_new("bmser-test-listener", this);
    mqtt_session_set_address(s, "127.0.0.1", port, "", "");
    mqtt_session_set_opts(s, 0, 10);
    // The callbacks and the topic are set before the start, so the first connection change is not
    // missed.
    mqtt_session_set_callbacks(s, on_message, on_state);
    mqtt_session_subscribe(s, topic.c_str());
    mqtt_session_start(s);
  }
  // The destructor body runs before the members are destroyed, so the session ends while mu and
  // got still exist.
  ~Listener() { mqtt_session_destroy_and_free(s); }
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<uint8_t> at(std::size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

// Builds a packet of one block. The content is 16-bit registers, high byte first: 8 bytes from
// start 1 cover sub ids 1 to 4.
std::vector<uint8_t> report(uint32_t block, uint16_t start, const std::vector<uint8_t> &content) {
  return new_bmser_proto_pack({}, {new_block_data(block, start, content.data(), static_cast<uint16_t>(content.size() / 2),
                                                  static_cast<uint16_t>(content.size()))});
}

// Joins a private broker, a site with one bmser_bin device and its channel. SetUp does not start
// the channel thread; each test does, after it has made its listeners and taken its counts.
class BmserChannel : public ::testing::Test {
 protected:
  // manual_clock: the channel thread waits on an injected clock, installed
  // before any thread runs. host: the broker host text of the channel.
  explicit BmserChannel(bool manual_clock = false, std::string host_text = "127.0.0.1") : host_name(host_text) {
    if (manual_clock) clock.emplace();
  }
  void SetUp() override {
    g_proto_log_level = LOG_NOTICE;  // the client's start line is counted
    broker.log_subscriptions();
    ASSERT_TRUE(broker.start());
    // The serial is cut at the hyphen to AB12, the name that publish and the Set listener use in
    // their topics. The reset below makes it be read again from this root.
    vb::test::spit(site.root.path("/app/config/fac.ini"), "[factory]\nsn = AB12-34\n");
    bmser_gw_sn_reset_for_test();
    // The marker tag m has its own block, 0x300, so sync never disturbs u, s and b in block 0x100.
    site.write_template("bms.json", R"({"info":{"protocol":["bmser_bin"],"model":"M","vendor":"V"},
      "poll_list":[{"scan_rate":1000,"prot":["0x100","1",10]},{"scan_rate":1000,"prot":["0x300","1",1]}],
      "read_reg":[{"tag":"u","scale":1,"type":"int","prot":["0x100","1","U16",0,0,0]},{"tag":"s","scale":1,"type":"int","prot":["0x100","2","S32",0,0,0]},
                  {"tag":"b","scale":1,"type":"int","prot":["0x100","4","BIT16",3,2,0]},{"tag":"m","scale":1,"type":"int","prot":["0x300","1","U16",0,0,0]}],
      "write_reg":[{"tag":"ws","scale":1,"type":"int","prot":["0x200","5","S16",0,0,0]},{"tag":"wu","scale":1,"type":"int","prot":["0x200","6","U16",0,0,0]},
                   {"tag":"wl","scale":1,"type":"int","prot":["0x200","7","U32",0,0,0]},{"tag":"wf","scale":1,"type":"int","prot":["0x200","9","FLOAT",0,0,0]},
                   {"tag":"wt","scale":1,"type":"int","prot":["0x200","11","S16",0,0,0]}]})");
    host = host_name + ":" + std::to_string(broker.port());
    site.load(vb::test::one_class("BMS", {dev_entry(no, host, "bmser_bin", "bms.json", ",\"addr\":\"1\"")}));
    vantor_bridge_later_handle();
    chan = site.channel(host);
    ASSERT_NE(chan, nullptr);
  }
  void TearDown() override {
    // The thread is stopped before the fixture's members go, as it uses the site, the broker and
    // perhaps the clock. The channel is null if SetUp stopped early.
    if (chan != nullptr) vb::tagdb::stop_channel_thread(chan);
    g_proto_log_level = saved_level;
  }
  void publish(const std::string &kind, const std::vector<uint8_t> &pack) {
    // The packet goes through a file because it can hold zero bytes, which a command-line argument
    // cannot carry.
    const std::string file = site.root.path("/pack.bin");
    vb::test::spit(file, std::string(pack.begin(), pack.end()));
    int st = -1;
    vb::test::run_capture({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                           "ipc/AB12/bms/1/bcudata/" + kind + "/binaryFlow", "-f", file},
                          &st, true);
    EXPECT_EQ(st, 0);
  }
  // Publishes the marker value until it is seen: everything sent before it has been handled.
  void sync(int marker) {
    // The marker is published again on each try, since a message sent before the channel has
    // subscribed is lost. It must differ from the current value of m, or the wait proves nothing,
    // and fit in one byte.
    ASSERT_TRUE(eventually([&] {
      publish("GetResp", report(0x300, 1, {0, static_cast<uint8_t>(marker)}));
      return value("m") == marker;
    }, std::chrono::seconds(20))) << dump();
  }
  std::string dump() {
    std::string out;
    out += std::string("sn=") + bmser_protocol_get_gw_sn() + "\n";
    for (const auto &l : site.cap.lines()) out += l.text + "\n";
    return out;
  }
  tag_t *tag(const std::string &name) { return site.tag(no + "." + name); }
  // The stored value in the tag's own view.
  double value(const std::string &name) {
    const tag_t *t = tag(name);
    return t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
  }
  void write(const std::string &name, int64_t v, bool is_double = false, double d = 0) {
    tag_value_t val{};
    val.type = is_double ? 1 : 0;
    if (is_double) val.value.to_float = d;
    else val.value.to_int = v;
    // A result of 0 means only that the write was accepted. The channel thread sends it later, and
    // it can still fail there, as the write to wf does.
    ASSERT_EQ(write_data_to_tag_by_name(site.var, (no + "." + name).c_str(), &val), 0);
  }

  // Declared first, so it is destroyed last, after the site and the broker.
  std::optional<vb::ScopedManualClock> clock;
  // Read when the fixture is built, before SetUp changes the level, so TearDown can put the old
  // one back.
  int saved_level = g_proto_log_level;
  std::string host_name;
  Site site;
  Broker broker;
  // A new device name for each fixture, BFC1, BFC2 and so on, keeps the tests in one process
  // apart.
  std::string no = fresh_no();
  static std::string fresh_no() {
    static int n = 0;
    return "BFC" + std::to_string(++n);
  }
  std::string host;
  channel_t *chan = nullptr;
};

}  // namespace

TEST(BmserGatewaySn, LettersAndDigitsAfterTheLastSnLine) {
  vb::test::TempRoot root;
  vb::test::spit(root.path("/a.ini"), "x\nsn = AB12-34\n");
  // The later line wins even though its key follows another word, and the value ends at the space:
  // LAST9.
  vb::test::spit(root.path("/b.ini"), "sn = FIRST\nhw sn = LAST9 x\n");
  EXPECT_EQ(bmser_read_gw_sn(root.path("/a.ini")), "AB12");
  EXPECT_EQ(bmser_read_gw_sn(root.path("/b.ini")), "LAST9");
  EXPECT_EQ(bmser_read_gw_sn(root.path("/none.ini")), "");
  EXPECT_EQ(bmser_default_gw_sn(), "VB0000000001");
}

TEST(BmserGatewaySn, TheDefaultIsAProcessSetting) {
  vb::test::TempRoot root;  // no fac.ini
  struct Case {
    const char *file;
    const char *sn;
  };
  // A default with a hyphen is refused whole, not cut to GW as a serial from fac.ini would be. A
  // number or a missing key also leaves the built-in default.
  const Case cases[] = {{R"({"bmser_default_gw_sn":"GW0000000042"})", "GW0000000042"},
                        {R"({"bmser_default_gw_sn":"GW-1"})", "VB0000000001"},
                        {R"({"bmser_default_gw_sn":12})", "VB0000000001"},
                        {R"({})", "VB0000000001"}};
  for (const Case &c : cases) {
    vb::test::spit(root.path("/app/config/proto_sys.json"), c.file);
    ASSERT_EQ(load_sys_cfg(), 0);
    // The reset follows the load, so the next read of the serial sees the new setting.
    bmser_gw_sn_reset_for_test();
    EXPECT_EQ(std::string(bmser_protocol_get_gw_sn()), c.sn) << c.file;
  }
  // The setting belongs to the process and would reach later tests, so the file is removed before
  // the settings are loaded again.
  std::remove(root.path("/app/config/proto_sys.json").c_str());
  load_sys_cfg();  // every key back to its default
  bmser_gw_sn_reset_for_test();
}

TEST_F(BmserChannel, ReportsBecomeTagsAndBadOnesChangeNothing) {
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  // Shows that the channel is subscribed; the reports below are published only once and would
  // otherwise be lost.
  sync(1);
  // Sub id 1 is 0x0005, so u is 5. Sub ids 2 and 3 form 0xFFFFFFFE, so s is -2. Sub id 4 is
  // 0x0018, and two bits from bit 3 give b as 3.
  publish("GetResp", report(0x100, 1, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x18}));
  sync(2);
  EXPECT_EQ(value("u"), 5);
  EXPECT_EQ(value("s"), -2);
  EXPECT_EQ(value("b"), 3);
  EXPECT_EQ(site.device(no)->dev_data.last_refresh_time.load() != 0, true);

  // The poll entry for this block starts at sub id 1, so a report starting at 2 is dropped. Taken,
  // it would make s 0x00090000.
  publish("GetResp", report(0x100, 2, {0x00, 0x09, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00}));
  std::vector<uint8_t> off = report(0x100, 1, {0x00, 0x09, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00});
  // One byte too many makes the whole packet refused, though its content is well formed and would
  // set both u and s to 9.
  off.push_back(0);
  publish("GetResp", off);
  publish("SetResp", report(0x100, 1, {0x00, 0x07}));  // write replies decode alike; the S32 lies past it
  sync(3);
  // The 7 would hide a 9 taken from the refused packet, so it is s, still -2, that shows both bad
  // reports were dropped.
  EXPECT_EQ(value("u"), 7);
  EXPECT_EQ(value("s"), -2) << "a start sub id 2, a packet one byte long";

  // The channel thread keeps running through the restart, so the next sync passes only if its
  // client connects and subscribes again.
  broker.stop();
  ASSERT_TRUE(broker.start());
  sync(4);  // subscriptions renewed
}

TEST_F(BmserChannel, WritesAreSetPacketsAndAFloatWriteFails) {
  Listener set(broker.port(), "ipc/AB12/bms/1/bcudata/Set/binaryFlow");
  // The listener must be connected before the first write, or its Set packet could be missed.
  ASSERT_TRUE(eventually([&] { return set.connected.load(); }));
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  sync(1);
  struct Case {
    const char *tag;
    int64_t value;
    std::vector<uint8_t> tail;  // sub id, sub_num, bytes, content
  };
  // An S16 takes -3 as 0xFFFD. A U16 is held to its range: -3 becomes 0 and 70000 becomes 65535. A
  // U32 carries 70000 as 0x00011170, with sub_num still 1 although it fills four bytes.
  const Case cases[] = {{"ws", -3, {0, 5, 0, 1, 0, 2, 0xFF, 0xFD}},
                        {"wu", -3, {0, 6, 0, 1, 0, 2, 0x00, 0x00}},
                        {"wu", 70000, {0, 6, 0, 1, 0, 2, 0xFF, 0xFF}},
                        {"wl", 70000, {0, 7, 0, 1, 0, 4, 0x00, 0x01, 0x11, 0x70}}};
  uint32_t last = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tag);
    write(cases[i].tag, cases[i].value);
    // Waiting for each packet before the next write keeps case i at index i and shows that one
    // write gives one packet.
    ASSERT_TRUE(eventually([&] { return set.size() == i + 1; }, std::chrono::seconds(10)));
    const std::vector<uint8_t> p = set.at(i);
    bmser_bin_pack h;
    ASSERT_EQ(bms_extract_pack(p.data(), p.size(), &h), 0);
    EXPECT_EQ(h.dev_len + h.cmd_len, 0);
    const std::vector<uint8_t> payload(h.payload, h.payload + h.payload_len);
    // After the leading 1 come the four bytes of block 0x200, high byte first.
    std::vector<uint8_t> want = {1, 0, 0, 2, 0};
    want.insert(want.end(), cases[i].tail.begin(), cases[i].tail.end());
    EXPECT_EQ(payload, want);
    // The first transaction id is not fixed; after it each write adds one.
    if (i > 0) {
      EXPECT_EQ(h.trans_id, last + 1);
    }
    last = h.trans_id;
  }
  EXPECT_EQ(site.business("通道写 tag: ws 成功"), 1);

}

namespace {
class BmserChannelRestart : public BmserChannel {
 protected:
  BmserChannelRestart() : BmserChannel(true) {}
};
}  // namespace

TEST_F(BmserChannelRestart, AFailedFloatWriteRestartsTheChannelThreeSecondsLater) {
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  sync(1);
  // Clients made, as the program log counts them (the business log writes
  // a repeated text of the same area and object only once).
  const auto made = [&] { return site.program("new_bmser_protocol success, bmser protocol start"); };
  ASSERT_EQ(made(), 1);
  // The channel thread waits for writes, not in a sleep: the sleepers now
  // are other threads', which stay asleep while the clock stands.
  const int others = (*clock)->sleepers();
  // The call itself succeeds; the failure comes on the channel thread, which cannot send a FLOAT,
  // and shows in the log and the tag's state code.
  write("wf", 0, true, 1.5);
  ASSERT_TRUE(eventually([&] { return site.business("通道写 tag: wf 失败") == 1; }));
  EXPECT_EQ(tag("wf")->state_code.load(), 1);
  EXPECT_EQ(site.program("type is not supported, type = 4"), 1);
  // The clock may move only once the thread is asleep, or the advance would not count towards its
  // 3 s.
  ASSERT_TRUE(eventually([&] { return (*clock)->sleepers() > others; })) << "the channel thread waits to restart";
  (*clock)->advance(2999);
  // Nothing is due before the 3 s: a short look finds no new client.
  EXPECT_FALSE(eventually([&] { return made() > 1; }, std::chrono::milliseconds(300)));
  (*clock)->advance(1);
  // 2999 and 1 make the full 3000 ms. The 20 s are real time for the thread to wake and build its
  // client.
  ASSERT_TRUE(eventually([&] { return made() == 2; }, std::chrono::seconds(20))) << dump();
  sync(2);  // the new client's subscriptions carry reports again
}

namespace {
// A host text naming "bmser_lib" whose first 15 characters, all that a
// client keeps, are still the broker's address: were a client made, it
// would reach the broker.
class BmserLibChannel : public BmserChannel {
 protected:
  BmserLibChannel() : BmserChannel(true, "127.000.000.001bmser_lib") {}
};
}  // namespace

TEST_F(BmserLibChannel, NeverSubscribesAndOnlyLogsEveryThreeSeconds) {
  EXPECT_EQ(bmser_select_channel(chan), &bmser_bin_lib_channel);
  // Counted before the thread starts, because this channel's loop sleeps on the clock and would
  // otherwise be in the count.
  const int others = (*clock)->sleepers();
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  const std::string loop = "channel " + host + " loop";
  ASSERT_TRUE(eventually([&] { return site.program(loop) == 1; }));
  // n is the total of loop lines expected. The first pass needs no advance, then each 3000 ms adds
  // exactly one, and the thread must be asleep again before the clock moves.
  for (int n = 2; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return (*clock)->sleepers() > others; }));
    (*clock)->advance(3000);
    ASSERT_TRUE(eventually([&] { return site.program(loop) == n; })) << n;
  }
  // The broker's log names subscriptions: a listener's shows, none of the channel's.
  Listener l(broker.port(), "probe/topic");
  ASSERT_TRUE(eventually([&] { return l.connected.load(); }, std::chrono::seconds(20)));
  // Finding the probe topic shows that the broker does log subscriptions; without it, the missing
  // "ipc/" below would prove nothing.
  ASSERT_TRUE(eventually([&] { return broker.log().find("probe/topic") != std::string::npos; }));
  EXPECT_EQ(broker.log().find("ipc/"), std::string::npos) << broker.log();
  EXPECT_EQ(site.business("通道创建"), 0);
  EXPECT_EQ(site.business("通道增加设备"), 0);
}

TEST_F(BmserChannel, AWakeUpWithoutAWriteKeepsTheClient) {
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  sync(1);
  const int made = site.program("bmser protocol start");
  ASSERT_EQ(made, 1);
  // The two posts wake the thread with no write waiting. That must not be taken for a failed
  // write, which would drop the client and restart it.
  chan->write_sem.post();
  chan->write_sem.post();
  write("wt", 1);
  ASSERT_TRUE(eventually([&] { return site.business("通道写 tag: wt 成功") == 1; }));
  sync(2);
  // A restart would have logged the start line again, so an equal count means the same client
  // served the write and the last sync.
  EXPECT_EQ(site.program("bmser protocol start"), made) << "the client stays";
}

