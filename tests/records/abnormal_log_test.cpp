// The abnormal-point log: the watch list and what makes the log stay off,
// the poller's match (by device number, by class, every tag, the property),
// the rules over runs of deliveries (arming, the value latch, the point's
// count of "jump" rules, a rule that does not compile), the hex dumps and
// their cut, the bound on waiting deliveries; and end to end, the Modbus TCP
// channel polling pymodbus with the real frames in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "meter/meter_adapters.h"
#include "meter/modbus_channel.h"
#include "modbus/modbus.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "records/abnormal_log.h"
#include "records/records.h"
#include "records/records_threads.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::Site;

namespace {

// A point of the watch list; a member given as nullptr is left out.
std::string point(const char *tag, const char *dev, const char *type, const char *rule, const char *desc = "d",
                  const char *property = "realdata") {
  std::string s;
  auto member = [&](const char *key, const char *v) {
    if (v == nullptr) return;
    s += std::string(s.empty() ? "" : ",") + "\"" + key + "\":\"" + v + "\"";
  };
  member("tag_name", tag);
  member("device_name", dev);
  member("device_type", type);
  member("property", property);
  member("rule", rule);
  member("description", desc);
  return "{" + s + "}";
}

std::string watch_list(const std::vector<std::string> &points, const std::string &more = "") {
  std::string s = "{\"points\":[";
  for (std::size_t i = 0; i < points.size(); ++i) s += (i ? "," : "") + points[i];
  return s + "]" + more + "}";
}

// The stream-3 lines.
std::vector<std::string> abnormal_lines(const vb::LogCapture &cap) {
  std::vector<std::string> out;
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_ABNORMAL)) out.push_back(l.text);
  return out;
}

// Bytes of a hex-dump line after its head.
int dumped_bytes(const std::string &line) {
  const std::size_t at = line.find("): ");
  return at == std::string::npos ? -1 : static_cast<int>((line.size() - at - 3) / 3);
}

// The log on a scratch site of two devices of one class and one of another,
// whose tags the test itself stores and delivers. The classes carry no
// built-in alarms: the devices stay, offline, in the process's tag database.
class AbnormalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_register_channel_functions();
    g_ems_log_level = LOG_INFO;
    site.write_template("t.json", R"({"info":{"protocol":["modbus_rtu"],"model":"M","vendor":"V"},
      "poll_list":[{"scan_rate":1000,"prot":[3,"0",10]}],
      "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":[3,"0","int","AB",0,0,0]},
                  {"tag":"Ub","type":"float","scale":1,"prot":[3,"1","int","AB",0,0,0]},
                  {"tag":"I1","type":"int","scale":1,"prot":[3,"2","int","AB",0,0,0]},
                  {"tag":"AL","type":"int","scale":1,"property":"alarm","prot":[3,"3","int","AB",0,0,0]}]})");
    auto dev = [](const std::string &no, int addr) {
      return dev_entry(no, "RS485_9", "modbus_rtu", "t.json", ",\"addr\":\"" + std::to_string(addr) + "\"");
    };
    site.load(R"({"dev_class":[{"type":"FIRE","devs":[)" + dev("P3", 1) + "," + dev("P4", 2) +
              R"(]},{"type":"DG","devs":[)" + dev("M1", 3) + "]}]}");
    // Every tag unarmed and unlatched, whatever an earlier test left.
    for (const char *k : {"P3.Ua", "P3.Ub", "P3.I1", "P3.AL", "P4.Ua", "M1.Ua"}) {
      tag(k)->abnormal_rull_inited = 0;
      tag(k)->is_abnormal.store(false);
    }
  }
  void TearDown() override { vb::records::abnormal_log_stop(); }

  int start(const std::string &text) {
    vb::test::spit(site.root.path("/app/abnormal_info/abnormal.json"), text);
    return abnormal_log_init();
  }
  tag_t *tag(const std::string &key) {
    tag_t *t = site.tag(key);
    EXPECT_NE(t, nullptr) << key;
    return t;
  }
  // Stores v into the tag as a poll would and delivers it with the frames;
  // the delivery's result once the worker has finished it.
  int deliver(tag_t *t, double v, const std::vector<uint8_t> &send = {1, 3}, const std::vector<uint8_t> &recv = {1, 3, 0}) {
    tag_value_t tv{};
    tv.type = t->data_type;
    if (t->data_type == TYPE_TAG_FLOAT)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    proto_set_tag(t, tv, 1);
    return offer({t}, send, recv);
  }
  int offer(const std::vector<tag_t *> &tags, const std::vector<uint8_t> &send = {1},
            const std::vector<uint8_t> &recv = {2}) {
    const long before = vb::records::abnormal_log_done();
    static const uint8_t kNone = 0;  // an empty frame is a length of 0, not a null pointer
    const int r = abnormal_log_match_record(tags.data(), static_cast<int>(tags.size()),
                                            send.empty() ? &kNone : send.data(), static_cast<int>(send.size()),
                                            recv.empty() ? &kNone : recv.data(), static_cast<int>(recv.size()));
    if (r == 0) {
      EXPECT_TRUE(vb::test::eventually([&] { return vb::records::abnormal_log_done() > before; }));
    }
    return r;
  }
  int fired(const std::string &needle) const { return site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag: " + needle); }

  vb::test::LogLevelGuard levels;
  Site site;
};

}  // namespace

// ---- the watch list -------------------------------------------------------------------

TEST_F(AbnormalLog, WithoutAUsableWatchListTheLogStaysOff) {
  struct Case {
    const char *name;
    const char *text;  // nullptr: no file
    const char *says;
  };
  const Case cases[] = {
      {"no file", nullptr, "file can't open"},
      {"not JSON", "{\"points\":[", "load_abnormal_points_cfg failed"},
      {"comments are not JSON here", "{\"points\":[] // none\n}", "load_abnormal_points_cfg failed"},
      {"no array", "{\"points\":{}}", "points is not an array"},
      {"empty array", "{\"points\":[]}", "Invalid point count: 0"},
  };
  tag_t *ua = tag("P3.Ua");
  for (const Case &c : cases) {
    site.cap.clear();
    if (c.text != nullptr)
      vb::test::spit(site.root.path("/app/abnormal_info/abnormal.json"), c.text);
    else
      std::remove(site.root.path("/app/abnormal_info/abnormal.json").c_str());
    EXPECT_EQ(abnormal_log_init(), -1) << c.name;
    EXPECT_EQ(site.program(c.says), 1) << c.name;
    EXPECT_EQ(site.program("load_abnormal_points_cfg failed"), 1) << c.name;
    EXPECT_FALSE(vb::records::abnormal_log_running()) << c.name;
    const uint8_t f[] = {1};
    EXPECT_EQ(abnormal_log_match_record(&ua, 1, f, 1, f, 1), -1) << c.name << ": every delivery refused";
    EXPECT_TRUE(abnormal_lines(site.cap).empty()) << c.name;
  }
}

TEST_F(AbnormalLog, StartWritesItsLineInLocalTime) {
  vb::ScopedManualClock clock;  // 2026-01-01 00:00:00 UTC
  vb::test::ScopedTimeZone zone("CST-8");
  ASSERT_EQ(start(watch_list({point("Ua", "P3", "", "value>250")})), 0);
  EXPECT_TRUE(vb::records::abnormal_log_running());
  EXPECT_EQ(abnormal_lines(site.cap), std::vector<std::string>{"=== Abnormal Log Started at 2026-01-01 08:00:00 ==="});
  const std::vector<vb::LogLine> l = site.cap.lines(vb::LOG_STREAM_ABNORMAL);
  EXPECT_EQ(l[0].priority & LOG_PRIMASK, LOG_DEBUG);
}

// ---- the match ------------------------------------------------------------------------

TEST_F(AbnormalLog, PointsMatchByDeviceNumberByClassAndEveryTag) {
  struct Case {
    const char *name;
    std::string point;
    std::vector<const char *> matched;  // of the keys below
  };
  const Case cases[] = {
      {"device and tag", point("Ua", "P3", "DG", "1"), {"P3.Ua"}},
      {"class and tag", point("Ua", "", "FIRE", "1"), {"P3.Ua", "P4.Ua"}},
      {"every tag of the device", point("", "P3", "", "1"), {"P3.Ua", "P3.I1"}},
      {"every tag of the class", point("", "", "FIRE", "1"), {"P3.Ua", "P3.I1", "P4.Ua"}},
      {"the property", point("", "P3", "", "1", "d", "alarm"), {"P3.AL"}},
      {"an unknown property is realdata", point("AL", "P3", "", "1", "d", "status"), {}},
      {"device type absent", point("Ua", "P3", nullptr, "1"), {}},
      {"tag name absent", point(nullptr, "P3", "", "1"), {}},
      {"device name absent", point("Ua", nullptr, "FIRE", "1"), {}},
      {"an unknown device", point("Ua", "9", "", "1"), {}},
  };
  const char *keys[] = {"P3.Ua", "P3.I1", "P3.AL", "P4.Ua", "M1.Ua"};
  for (const Case &c : cases) {
    ASSERT_EQ(start(watch_list({c.point})), 0) << c.name;
    for (const char *k : keys) {
      bool want = false;
      for (const char *m : c.matched) want = want || std::string(m) == k;
      EXPECT_EQ(offer({tag(k)}), want ? 0 : -2) << c.name << ": " << k;
    }
  }
}

TEST_F(AbnormalLog, OneWatchedTagQueuesTheWholeDelivery) {
  ASSERT_EQ(start(watch_list({point("I1", "P3", "", "value > 0", "count")})), 0);
  tag_t *ua = tag("P3.Ua"), *i1 = tag("P3.I1");
  EXPECT_EQ(offer({ua}), -2);
  EXPECT_EQ(offer({ua, i1}), 0);  // arms 3.I1
  tag_value_t v{};
  v.value.to_int = 7;
  proto_set_tag(i1, v, 1);
  EXPECT_EQ(offer({ua, nullptr, i1}), 0);
  EXPECT_EQ(fired("P3.I1=(7),count"), 1) << "an integer tag is written as an integer";
  const uint8_t f[] = {1};
  EXPECT_EQ(abnormal_log_match_record(&i1, 1, nullptr, 0, f, 1), -1);
  EXPECT_EQ(abnormal_log_match_record(&i1, 1, f, 1, nullptr, 0), -1);
  EXPECT_EQ(abnormal_log_match_record(nullptr, 1, f, 1, f, 1), -1);
  EXPECT_EQ(site.program("abnormal_log_match_record tag or recv_rawdata is NULL"), 3);
}

// ---- the rules ------------------------------------------------------------------------

TEST_F(AbnormalLog, RulesWriteOnceEachTimeTheyStartToHold) {
  struct Case {
    const char *rule;
    std::vector<double> values;  // delivered in turn
    std::vector<int> lines;      // "Abnormal Tag" lines each delivery writes
  };
  const Case cases[] = {
      // The first delivery only arms the tag; the value latch is cleared at
      // or below 250.
      {"value>250", {251, 251, 260, 250, 251, 251}, {0, 1, 0, 0, 1, 0}},
      {"value >= 10 && jump > 5", {0, 20, 30, 31, 40}, {0, 1, 0, 0, 1}},  // "value >" in it: the latch
      // No value comparison: the point's count, reset when the rule fails.
      {"jump > 100", {0, 200, 400, 400, 600}, {0, 1, 0, 0, 1}},
      // "value <" in it too: a comparison of last_value takes the latch.
      {"last_value < 0", {-1, -1, 5, 5, -2, 7}, {0, 1, 0, 0, 0, 1}},
      {"sqrt(value - 1000)", {0, 1, 1}, {0, 1, 0}},  // NaN counts as holding
      {"0", {1, 2}, {0, 0}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(start(watch_list({point("Ua", "P3", "", c.rule, c.rule)})), 0) << c.rule;
    tag_t *ua = tag("P3.Ua");
    ua->abnormal_rull_inited = 0;
    ua->is_abnormal.store(false);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const int before = fired("P3.Ua=");
      ASSERT_EQ(deliver(ua, c.values[i]), 0);
      EXPECT_EQ(fired("P3.Ua=") - before, c.lines[i]) << c.rule << ", delivery " << i;
    }
  }
  char want[64];
  std::snprintf(want, sizeof want, "P3.Ua=(%.4f),value>250", 251.0);
  EXPECT_EQ(fired(want), 2);
}

TEST_F(AbnormalLog, ACountRuleCountsForThePointWhicheverTagItHeldFor) {
  ASSERT_EQ(start(watch_list({point("Ua", "", "FIRE", "jump > 100", "j")})), 0);
  tag_t *a = tag("P3.Ua"), *b = tag("P4.Ua");
  ASSERT_EQ(deliver(a, 0), 0);
  ASSERT_EQ(deliver(b, 0), 0);
  ASSERT_EQ(deliver(a, 200), 0);
  ASSERT_EQ(deliver(b, 200), 0);
  EXPECT_EQ(fired("P3.Ua=(200.0000),j"), 1);
  EXPECT_EQ(fired("P4.Ua="), 0) << "the run of the point goes on";
}

TEST_F(AbnormalLog, ARuleThatDoesNotCompileIsReportedAtEachDeliveryAndNeverFires) {
  ASSERT_EQ(start(watch_list({point("Ua", "P3", "", "value >"), point("Ub", "P3", "", "value >> 3"),
                              point("I1", "P3", "", nullptr)})),
            0);
  tag_t *ua = tag("P3.Ua"), *ub = tag("P3.Ub"), *i1 = tag("P3.I1");
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(deliver(ua, 500), 0);
    ASSERT_EQ(deliver(ub, 500), 0);
    ASSERT_EQ(deliver(i1, 500), 0);
  }
  EXPECT_EQ(site.program("表达式解析错误 at position 7 (可能已到字符串末尾)"), 3) << "not at the arming delivery";
  EXPECT_EQ(site.program("表达式解析错误 near position 8: 'value >><HERE> 3'"), 3);
  EXPECT_EQ(site.program("规则表达式为空, 标签: P3.I1"), 3);
  EXPECT_EQ(fired(""), 0);
}

// ---- the record of a delivery ---------------------------------------------------------

TEST_F(AbnormalLog, AFiringDeliveryIsFollowedByItsCountFramesAndDashes) {
  // Each tag's value rule and a rule of every tag of the device, whose count
  // the point keeps for both tags.
  ASSERT_EQ(start(watch_list({point("Ua", "P3", "", "value>250", "hi"), point("Ub", "P3", "", "value>250"),
                              point("", "P3", "", "value - 1 > 0", "any")})),
            0);
  tag_t *ua = tag("P3.Ua"), *ub = tag("P3.Ub");
  ASSERT_EQ(offer({ua, ub}), 0);
  std::vector<uint8_t> send(400), recv = {0x01, 0xAB, 0x0f};
  for (std::size_t i = 0; i < send.size(); ++i) send[i] = static_cast<uint8_t>(i);
  tag_value_t v{1, 0, {}, {}};
  v.value.to_float = 300;
  proto_set_tag(ua, v, 1);
  proto_set_tag(ub, v, 1);
  site.cap.clear();
  ASSERT_EQ(offer({ua, ub}, send, recv), 0);
  const std::vector<std::string> l = abnormal_lines(site.cap);
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0], "Abnormal Tag: P3.Ua=(300.0000),hi");
  EXPECT_EQ(l[1], "Abnormal Tag: P3.Ua=(300.0000),any");
  EXPECT_EQ(l[2], "Abnormal Tag: P3.Ub=(300.0000),d");
  EXPECT_EQ(l[3], "Abnormal Count: 3");
  EXPECT_EQ(l[4].rfind("send Data (Length: 400): 00 01 02 ", 0), 0u) << l[4];
  EXPECT_LE(l[4].size(), 1023u);
  EXPECT_EQ(dumped_bytes(l[4]), 332) << "bytes go in while the line is at most 1019 characters";
  EXPECT_EQ(l[5], "recv Data (Length: 3): 01 AB 0F ");
  EXPECT_EQ(l[6], std::string(40, '-'));
  // Nothing fires: nothing written; an empty request is left out.
  site.cap.clear();
  ASSERT_EQ(offer({ua}, {}, {7}), 0);
  EXPECT_TRUE(abnormal_lines(site.cap).empty());
  v.value.to_float = 100;  // clears the latch of P3.Ua
  proto_set_tag(ua, v, 1);
  ASSERT_EQ(offer({ua}, {}, {7}), 0);
  EXPECT_TRUE(abnormal_lines(site.cap).empty());
  v.value.to_float = 260;
  proto_set_tag(ua, v, 1);
  ASSERT_EQ(offer({ua}, {}, {7}), 0);
  EXPECT_EQ(abnormal_lines(site.cap),
            (std::vector<std::string>{"Abnormal Tag: P3.Ua=(260.0000),hi", "Abnormal Count: 1",
                                      "recv Data (Length: 1): 07 ", std::string(40, '-')}));
}

// ---- the bound ------------------------------------------------------------------------

TEST_F(AbnormalLog, AStalledWorkerMeetsTheBoundAndTheBurstIsLoggedOnce) {
  struct Case {
    std::string more;
    int limit;
  };
  const Case cases[] = {{"", vb::records::kAbnormalQueueLimitDefault}, {",\"queue_limit\":5", 5}};
  for (const Case &c : cases) {
    ASSERT_EQ(start(watch_list({point("Ua", "P3", "", "value>250")}, c.more)), 0);
    site.cap.clear();
    vb::records::abnormal_log_hold_worker(true);
    tag_t *ua = tag("P3.Ua");
    const std::vector<uint8_t> f(64, 0x55);
    auto raw = [&] { return abnormal_log_match_record(&ua, 1, f.data(), 64, f.data(), 64); };
    for (int i = 0; i < c.limit; ++i) ASSERT_EQ(raw(), 0) << i;
    EXPECT_EQ(vb::records::abnormal_log_pending(), c.limit);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(raw(), -1);
    EXPECT_EQ(vb::records::abnormal_log_pending(), c.limit);
    EXPECT_EQ(site.program("[AbnormalLog] queue full"), 1);
    vb::records::abnormal_log_hold_worker(false);
    EXPECT_TRUE(vb::test::eventually([&] { return vb::records::abnormal_log_done() == c.limit; }));
    EXPECT_EQ(offer({ua}), 0);
    EXPECT_EQ(site.program("[AbnormalLog] queue accepts deliveries again, 3 refused"), 1);
    EXPECT_EQ(site.program("[AbnormalLog] queue full"), 1);
  }
}

TEST_F(AbnormalLog, StopEndsTheWorkerAndRefusesDeliveries) {
  ASSERT_EQ(start(watch_list({point("Ua", "P3", "", "value>250")})), 0);
  vb::records::abnormal_log_hold_worker(true);
  tag_t *ua = tag("P3.Ua");
  const uint8_t f[] = {1};
  ASSERT_EQ(abnormal_log_match_record(&ua, 1, f, 1, f, 1), 0);
  vb::records::abnormal_log_stop();
  EXPECT_FALSE(vb::records::abnormal_log_running());
  EXPECT_TRUE(vb::test::no_thread_named("abnormal_log"));
  EXPECT_EQ(abnormal_log_match_record(&ua, 1, f, 1, f, 1), -1);
}

// ---- end to end -----------------------------------------------------------------------

namespace {

const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// Writes one holding register of the peer over a connection of the test's
// own; true when the peer acknowledged it.
bool write_register(int port, int addr, int value) {
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return false;
  modbus_set_slave(ctx, 1);
  const bool ok = modbus_connect(ctx) == 0 && modbus_write_register(ctx, addr, value) == 1;
  modbus_close(ctx);
  modbus_free(ctx);
  return ok;
}

}  // namespace

// The Modbus TCP channel polls 50 holding registers of pymodbus (register n
// holds n) five times a second; device 3 reads Ua from register 10 and Ub
// from register 11.
TEST(AbnormalLogModbus, TheChannelsExchangesReachTheLogWithTheirFrames) {
  vb::test::LogLevelGuard levels;
  Site site;
  vb::test::modbus::PeerProcess peer({"/usr/bin/python3", kPeer, "servers"});
  const std::string ready = peer.wait_line("ready ");
  vb::JsonPtr ports(cJSON_Parse(ready.size() > 6 ? ready.substr(6).c_str() : "{}"));
  const cJSON *tcp = ports ? cJSON_GetObjectItemCaseSensitive(ports.get(), "tcp") : nullptr;
  ASSERT_TRUE(cJSON_IsNumber(tcp)) << ready;
  const int port = tcp->valueint;
  const std::string name = "127.0.0.1:" + std::to_string(port);
  site.write_template("peer.json", R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
    "poll_list":[{"scan_rate":200,"prot":[3,"0",50]}],
    "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":[3,"10","int","AB",0,0,0]},
                {"tag":"Ub","type":"float","scale":1,"prot":[3,"11","int","AB",0,0,0]}]})");
  meter_register_channel_functions();
  site.load(vb::test::one_class(
      "PCS", {dev_entry("3", name, "modbus_tcp", "peer.json", ",\"addr\":\"1\",\"user_def\":\"frame_timeout=300;\"")}));
  vb::test::spit(site.root.path("/app/abnormal_info/abnormal.json"),
                 watch_list({point("Ua", "3", "", "value>250", "phase A high"),
                             point("Ub", "", "PCS", "jump > 100", "phase B jumped")}));
  ASSERT_EQ(abnormal_log_init(), 0);
  vantor_bridge_later_handle();
  channel_t *chan = site.channel(name);
  ASSERT_NE(chan, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  // Some polls: armed, nothing holds.
  auto polls = [&](long n) {
    const long until = vb::records::abnormal_log_done() + n;
    return vb::test::eventually([&] { return vb::records::abnormal_log_done() >= until; });
  };
  ASSERT_TRUE(polls(3));
  EXPECT_EQ(site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag"), 0);

  ASSERT_TRUE(write_register(port, 10, 251));
  ASSERT_TRUE(vb::test::eventually([&] { return site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag") > 0; }));
  ASSERT_TRUE(polls(4));
  EXPECT_EQ(site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag: 3.Ua=(251.0000),phase A high"), 1)
      << "once per entry into the condition";
  ASSERT_TRUE(write_register(port, 10, 200));
  ASSERT_TRUE(polls(3));
  ASSERT_TRUE(write_register(port, 10, 252));
  EXPECT_TRUE(vb::test::eventually(
      [&] { return site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag: 3.Ua=(252.0000),phase A high") == 1; }));
  ASSERT_TRUE(write_register(port, 11, 500));
  EXPECT_TRUE(vb::test::eventually(
      [&] { return site.cap.count(vb::LOG_STREAM_ABNORMAL, "Abnormal Tag: 3.Ub=(500.0000),phase B jumped") == 1; }));
  ASSERT_TRUE(polls(3));
  vb::tagdb::stop_channel_thread(chan);
  vb::records::abnormal_log_stop();

  // Each record: its line, the count, the request and reply as polled, the dashes.
  const std::vector<std::string> l = abnormal_lines(site.cap);
  const char *const kRegisters[] = {" 00 09 00 FB 00 0B ", " 00 09 00 FC 00 0B ", " 00 FC 01 F4 00 0C "};
  int records = 0;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i].rfind("Abnormal Tag: ", 0) != 0) continue;
    ++records;
    ASSERT_LE(records, 3);
    ASSERT_LT(i + 4, l.size());
    EXPECT_EQ(l[i + 1], "Abnormal Count: 1");
    // Transaction id, protocol 0, length 6, unit 1, read holding registers 0..49.
    EXPECT_EQ(l[i + 2].rfind("send Data (Length: 12): ", 0), 0u) << l[i + 2];
    EXPECT_NE(l[i + 2].find(" 00 00 00 06 01 03 00 00 00 32 "), std::string::npos) << l[i + 2];
    // Length 103 after the header, unit 1, 100 bytes; register 0 holds 0.
    EXPECT_EQ(l[i + 3].rfind("recv Data (Length: 109): ", 0), 0u) << l[i + 3];
    EXPECT_NE(l[i + 3].find(" 00 00 00 67 01 03 64 00 00 00 01 00 02 "), std::string::npos) << l[i + 3];
    // Registers 9 to 11 (or 10 to 12) as they were when that exchange ran.
    EXPECT_NE(l[i + 3].find(kRegisters[records - 1]), std::string::npos) << l[i + 3];
    EXPECT_EQ(l[i + 4], std::string(40, '-'));
  }
  EXPECT_EQ(records, 3);
}
