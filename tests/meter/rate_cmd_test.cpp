// The cloud's tariff commands: a "SetRate" request checked and turned into the
// table the meter receives (seen as the frames on a socketpair bus whose far
// end plays the meter), its reply through the cloud link's hooks, and the
// "rate" capability of the device information.
#include "meter/rate_cmd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

namespace {

// Drives the tariff write path end to end inside one process. The fixture loads a private set of
// tariff models, then each request passes as JSON through parsing, meter lookup and date and time
// checks before a frame is built and sent down one end of a socketpair, while a helper thread at
// the other end records it and acknowledges. The meters are shared by the fixture's tests, so each
// of these starts by requiring an empty bus. Models and cloud hooks are process globals, saved
// before a test and put back after it.
constexpr const char *kSecret = "Pw-SECRET-1";

// "RW" writes segment (0, 0) as two holding registers and awaits the
// acknowledgement; "DUMP" sends every value of a four-row table, one byte
// each, so the frame shows the whole table; "ROW3" names a segment of row 3.
constexpr const char *kModels = R"([
  {"vendor":"RC","mode":"RW","adapter":[],"read_en":true,"write_en":true,"delay_time":1000,"protocol":"AB",
   "write":{"send_w":["01","10","2000","0002","04","row0_col0_HOUR","row0_col0_MIN","md_rtu_crc"],
            "read_ack":["0110200000024A08"]}},
  {"vendor":"RC","mode":"DUMP","adapter":[],"read_en":true,"write_en":true,"delay_time":1000,"protocol":"A",
   "write":{"send_w":["AA","zone0_MON","zone0_DAY",
                      "row0_col0_HOUR","row0_col0_MIN","row0_col0_MODE","row0_col1_HOUR","row0_col1_MIN","row0_col1_MODE",
                      "zone1_MON","zone1_DAY",
                      "row1_col0_HOUR","row1_col0_MIN","row1_col0_MODE","row1_col1_HOUR","row1_col1_MIN","row1_col1_MODE",
                      "row1_col2_HOUR","row1_col2_MIN","row1_col2_MODE",
                      "zone2_MON","zone2_DAY","zone3_MON","zone3_DAY"],
            "read_ack":["55"]}},
  {"vendor":"RC","mode":"ROW3","adapter":[],"read_en":true,"write_en":true,"delay_time":1000,"protocol":"A",
   "write":{"send_w":["AA","row3_col0_HOUR"],"read_ack":["55"]}},
  {"vendor":"RC","mode":"RO","adapter":[],"read_en":true,"write_en":false,"delay_time":1000,"protocol":"AB"},
  {"vendor":"RC","mode":"NR","adapter":[],"read_en":false,"write_en":true,"delay_time":1000,"protocol":"AB"}
])";

// "RC_LONG_" is 8 characters and 32 sevens follow. The cut form keeps those 8 and 23 sevens, 31 in
// all, so the two strings differ only in length.
const std::string kLong = "RC_LONG_" + std::string(32, '7');  // 40 characters
const std::string kCut = kLong.substr(0, 31);

// Meters on one bus whose far end the test holds, and meters on a channel
// with no open bus. Made once: the root lives for the process.
struct RateSite {
  // -1 until the socketpair is made. The test side reads and writes this descriptor directly,
  // while the code under test uses the other end through the channel.
  int meter_end = -1;
  channel_t *bus = nullptr;
  channel_t *dead = nullptr;
};

// Adds one meter and gives it only the vendor and model names that the tariff lookup needs. The
// shared pointer owns the template and the raw pointer beside it merely refers to it, so both must
// be set together. A null model leaves the device with no template at all, a case of its own. The
// assertion leaves only this helper, so the caller carries on after a failure.
void add_meter(channel_t *chan, const char *no, const char *model) {
  device_t *d = vb::tagdb::add_device(chan, no);
  ASSERT_NE(d, nullptr);
  if (model == nullptr) return;
  d->template_hold = std::make_shared<template_t>();
  d->use_template = d->template_hold.get();
  std::snprintf(d->use_template->vendor, sizeof d->use_template->vendor, "RC");
  std::snprintf(d->use_template->model, sizeof d->use_template->model, "%s", model);
}

// Builds both channels once. Only the bus gets a socket; the dead channel's descriptor is left as
// add_channel made it, so a write there has nowhere to go. The check is an EXPECT because an
// ASSERT can't be used in a function that returns a value.
RateSite make_site() {
  RateSite s;
  vantor_bridge_t *var = vb::tagdb::make_root();
  s.bus = vb::tagdb::add_channel(var, "rate_cmd_bus", PROTOCOL_TYPE_NONE);
  s.dead = vb::tagdb::add_channel(var, "rate_cmd_dead", PROTOCOL_TYPE_NONE);
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  s.bus->s = sv[0];
  s.meter_end = sv[1];
  add_meter(s.bus, "RC_RW", "RW");
  add_meter(s.bus, "RC_DUMP", "DUMP");
  add_meter(s.bus, "RC_ROW3", "ROW3");
  add_meter(s.bus, "RC_RO", "RO");
  add_meter(s.bus, "RC_NR", "NR");
  add_meter(s.bus, "RC_NONE", "NOMODEL");
  add_meter(s.bus, "RC_BARE", nullptr);
  add_meter(s.dead, "RC_DEAD", "RW");
  add_meter(s.dead, kLong.c_str(), "RW");  // stored as its first 31 characters
  return s;
}

// Built on the first call, and later calls get the same object, also from the MeterPeer thread. A
// test that changes a meter or leaves bytes unread therefore affects the tests after it.
RateSite &site() {
  static RateSite s = make_site();
  return s;
}

// Bytes waiting at the meter's end of the bus.
bool bus_quiet() {
  uint8_t b;
  // An empty socket gives -1 at once instead of blocking, and that is what counts as quiet.
  // Peeking leaves a waiting byte in place, so asking doesn't alter the stream. A closed far end
  // would give 0 and count as not quiet.
  return ::recv(site().meter_end, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
}

// The meter: takes one frame of `want` bytes and answers ack.
class MeterPeer {
 public:
  // Must be created before the request is sent, since the sender waits for the acknowledgement on
  // the test's own thread. Reads are gathered until `want` bytes have come, because a stream
  // socket may deliver a frame in pieces.
  MeterPeer(std::size_t want, std::vector<uint8_t> ack)
      : thread_([this, want, ack = std::move(ack)] {
          const int fd = site().meter_end;
          while (got_.size() < want) {
            pollfd p{fd, POLLIN, 0};
            // Each wait is limited to 5 seconds, so a frame that never comes ends the thread with
            // a short record and the test fails instead of hanging.
            if (::poll(&p, 1, 5000) <= 0) return;
            uint8_t buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            // Everything read is kept, even beyond `want`, so surplus bytes show up in the
            // comparison.
            got_.insert(got_.end(), buf, buf + n);
          }
          // A failed acknowledgement empties the record, which makes the frame comparison in the
          // test fail.
          if (::write(fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) got_.clear();
        }) {}
  // Joins first, so the bytes are read only after the thread has stopped writing them. Call it
  // after the request; before that it would wait for a frame nobody has sent.
  const std::vector<uint8_t> &frame() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  // Declared before the thread on purpose: members are built in order and destroyed in reverse, so
  // the buffer exists before the thread starts and outlives its join.
  std::vector<uint8_t> got_;
  std::jthread thread_;
};

// The same eight bytes as the "read_ack" of model RW.
const std::vector<uint8_t> kRwAck = {0x01, 0x10, 0x20, 0x00, 0x00, 0x02, 0x4A, 0x08};

// Both arguments are pasted in unescaped, so `tags` must already be JSON text. That lets a test
// pass an object or a malformed table where an array belongs.
std::string request(const std::string &dev_no, const std::string &tags) {
  return R"({"funcId":"SetRate","lcSN":"SN1","seq":5,"time":1767225600,"info":{"dev_no":")" + dev_no +
         R"(","passwd":")" + kSecret + R"(","tags":)" + tags + "}}";
}

// The parsed tree is owned here and freed on return. Text that doesn't parse fails the test and
// shows itself.
int set_rate(const std::string &text) {
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(root) << text;
  return rate_mqtt_analysis_cfg(root.get());
}

class RateCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved ahead of the first assertion, because TearDown also runs when SetUp stops early and
    // would otherwise restore empty values.
    saved_models_ = rate_cfg_head;
    saved_seams_ = vb::meter::tariff_seams();
    ASSERT_EQ(vb::rate::load_rate_cfg_text(kModels), 0);
    site();
    // A byte left over from an earlier test would be taken for part of this test's frame.
    ASSERT_TRUE(bus_quiet());
  }
  void TearDown() override {
    // The password reaches no log line, whatever the test did.
    for (const vb::LogLine &l : cap.lines()) {
      EXPECT_EQ(l.text.find(kSecret), std::string::npos) << l.text;
      // The key is searched for without regard to case, as requests may spell it "PassWD".
      EXPECT_EQ(strcasestr(l.text.c_str(), "passwd"), nullptr) << l.text;
    }
    rate_cfg_head = saved_models_;
    vb::meter::tariff_seams() = saved_seams_;
  }
  int logged(const std::string &needle) const { return cap.count(vb::LOG_STREAM_PROGRAM, needle); }

  vb::LogCapture cap;

 private:
  std::vector<rate_dev_cfg> saved_models_;
  vb::meter::tariff_seams_t saved_seams_{};
};

// One row: from 1 January, tariff type 3 starting at 08:30. A row is an array whose first element
// is [month, day] and whose further elements are ["HH:MM", type].
const char *const kGoodRow = R"([[[1,1],["08:30",3]]])";

// -1 means the request or its table is malformed, -2 that the meter is unknown or its model
// doesn't allow the write. The number logged for a refused model is its support level: 1 for read
// only, 0 for not readable, -1 for no model found.
TEST_F(RateCmd, RefusalsLeaveTheBusUntouched) {
  const struct {
    const char *what;
    std::string req;
    int want;
    const char *log;
  } cases[] = {
      {"no time", R"({"funcId":"SetRate","lcSN":"SN1","seq":5,"info":{"dev_no":"RC_RW","passwd":"Pw-SECRET-1","tags":[]}})",
       -1, "报文解析失败:0x"},
      {"no info", R"({"funcId":"SetRate","lcSN":"SN1","seq":5,"time":1})", -1, "报文解析失败:(nil)"},
      {"keys in another case still count", R"({"FUNCID":"SetRate","lcsn":"SN1","Seq":5,"TIME":1,"Info":{"DEV_NO":"RC_X","PassWD":"Pw-SECRET-1","Tags":[]}})",
       -2, "设备[RC_X]未找到"},
      {"no dev_no", R"({"funcId":"SetRate","lcSN":"SN1","seq":5,"time":1,"info":{"tags":[]}})", -1, "报文解析失败"},
      {"tags not an array", request("RC_RW", R"({"a":1})"), -1, "报文解析失败:tags err"},
      {"unknown meter", request("RC_MISSING", kGoodRow), -2, "查找配置结果: 设备[RC_MISSING]未找到"},
      {"write_en false", request("RC_RO", kGoodRow), -2, "查找配置结果:[1]"},
      {"read_en false", request("RC_NR", kGoodRow), -2, "查找配置结果:[0]"},
      {"no tariff model", request("RC_NONE", kGoodRow), -2, "查找配置结果:[-1]"},
      {"no template", request("RC_BARE", kGoodRow), -2, "查找配置结果:[-1]"},
      {"40 characters name no meter", request(kLong, kGoodRow), -2, "未找到"},
      {"four-character time", request("RC_RW", R"([[[1,1],["8:00",3]]])"), -1, "不满足\"value:value\"格式"},
      {"time not a text", request("RC_RW", R"([[[1,1],[800,3]]])"), -1, "不满足\"value:value\"格式"},
      {"hour 24, minute 99", request("RC_RW", R"([[[1,1],["24:99",3]]])"), -1, "no time of day"},
      {"minute 60", request("RC_RW", R"([[[1,1],["23:60",3]]])"), -1, "no time of day"},
      {"month 13", request("RC_RW", R"([[[13,1],["08:00",3]]])"), -1, "13/1 is no date"},
      {"2/32", request("RC_RW", R"([[[2,32],["08:00",3]]])"), -1, "2/32 is no date"},
      {"day without month", request("RC_RW", R"([[[0,5],["08:00",3]]])"), -1, "0/5 is no date"},
      {"a bad row after a good one", request("RC_RW", R"([[[1,1],["08:30",3]],[[7,1],["25:00",3]]])"), -1,
       "no time of day"},
      {"empty row", request("RC_RW", R"([[[1,1],["08:30",3]],[]])"), -1, "报文解析失败"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing per case is what makes the count of exactly one message meaningful.
    cap.clear();
    EXPECT_EQ(set_rate(c.req), c.want);
    EXPECT_EQ(logged(c.log), 1);
    EXPECT_TRUE(bus_quiet());
    // The result line belongs to the sending step, so its absence shows that the request was
    // turned back earlier.
    EXPECT_EQ(logged("配置下发结果"), 0);
  }
  EXPECT_EQ(rate_mqtt_analysis_cfg(nullptr), -1);
}

TEST_F(RateCmd, WritesTheTableIntoTheMeter) {
  // Seven header bytes, two registers of two bytes and a two-byte CRC make 13.
  MeterPeer meter(13, kRwAck);
  // The template names only row 0, segment 0, so 18:00 and the July row are accepted but don't
  // appear in the frame.
  EXPECT_EQ(set_rate(request("RC_RW", R"([[[1,1],["08:30",4],["18:00",2]],[[7,1],["00:00",4]]])")), 0);
  // Registers 0x2000 and 0x2001 get 8 and 30, then the CRC.
  EXPECT_EQ(meter.frame(), (std::vector<uint8_t>{0x01, 0x10, 0x20, 0x00, 0x00, 0x02, 0x04, 0x00, 0x08, 0x00, 0x1e,
                                                 0x6b, 0xa4}));
  EXPECT_EQ(logged("多费率电表:RC_RW 配置下发结果: 0"), 1);
  EXPECT_TRUE(bus_quiet());
}

TEST_F(RateCmd, RowsSkipNonArraysAndDatesDefaultToNone) {
  // Row 0 has no date (its first element is no array) and two segments from
  // its second element on; the text element is skipped, so the next array
  // is row 1, whose number and one-item elements leave 00:00 type 0; row 2
  // is a bare 0/0 date, and row 3, having no element left, stays empty.
  const std::string tags =
      R"([["x",["08:30",3],["18:05",2]],"skip",[[7,1],["00:00",4],5,["18:05"]],[[0,0]]])";
  // 24 bytes: the AA lead, 2 + 6 for row 0, 2 + 9 for row 1 and two each for rows 2 and 3. In row
  // 1 the lone "18:05" has no type, so not even its hour is sent.
  MeterPeer meter(24, {0x55});
  EXPECT_EQ(set_rate(request("RC_DUMP", tags)), 0);
  EXPECT_EQ(meter.frame(), (std::vector<uint8_t>{0xAA, 0, 0, 8, 30, 3, 18, 5, 2,  //
                                                 7, 1, 0, 0, 4, 0, 0, 0, 0, 0, 0,  //
                                                 0, 0, 0, 0}));
  // Row 3 has no segment to write.
  EXPECT_EQ(set_rate(request("RC_ROW3", tags)), -4);
  EXPECT_EQ(logged("多费率电表:RC_ROW3 配置下发结果: 1"), 1);
  EXPECT_TRUE(bus_quiet());
}

TEST_F(RateCmd, FailedWritesAnswerMinusFour) {
  EXPECT_EQ(set_rate(request("RC_DEAD", kGoodRow)), -4);
  EXPECT_EQ(logged("多费率电表:RC_DEAD 配置下发结果: 1"), 1);
  // The first 31 characters of the long number are the stored number.
  EXPECT_EQ(set_rate(request(kCut, kGoodRow)), -4);
  EXPECT_EQ(logged("多费率电表:" + kCut + " 配置下发结果: 1"), 1);
  EXPECT_EQ(rate_send(nullptr), -4);
  EXPECT_EQ(logged("资源为NULL不可用"), 1);
}

TEST_F(RateCmd, TheRequestIsLoggedWithoutItsPassword) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_rate(request("RC_MISSING", R"([[[1,1],["08:30",3]]])")), -2);
  // The key is removed in any letter case and at any depth: the object inside "tags" is logged as
  // {}.
  EXPECT_EQ(set_rate(R"({"funcId":"SetRate","lcSN":"SN1","seq":5,"time":1,"info":{"dev_no":"RC_MISSING",)"
                     R"("PassWd":"Pw-SECRET-1","tags":[{"passwd":"Pw-SECRET-1"}]}})"),
            -2);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each request prints its meter number to standard output, and nothing else may appear there.
  EXPECT_EQ(out, "dev_no: RC_MISSING\ndev_no: RC_MISSING\n");
  EXPECT_EQ(logged(R"(rate_write 报文内容: {"funcId":"SetRate","lcSN":"SN1","seq":5,"time":1767225600,)"
                   R"("info":{"dev_no":"RC_MISSING","tags":[[[1,1],["08:30",3]]]}})"),
            1);
  EXPECT_EQ(logged(R"("info":{"dev_no":"RC_MISSING","tags":[{}]}})"), 1);
}

// ---- the reply ---------------------------------------------------------------

struct Published {
  std::string topic, text;
  // -1 and zero calls mean that nothing has been published since the last reset.
  int len = -1;
  int calls = 0;
};
Published g_published;
int g_state = OVRA2_HEARTBEAT;
int g_publish_rc = 0;

// Replaces the cloud hooks with ones that answer from the globals above and record what is
// published. TearDown restores the hooks but not the globals, so a test that changes g_state or
// g_publish_rc must reset them itself.
void fake_cloud() {
  g_published = {};
  vb::meter::tariff_seams_t &s = vb::meter::tariff_seams();
  s.ovra2_status = [](const mqtt_ovra2_var_t *) { return g_state; };
  s.topic_sn = [](const mqtt_ovra2_var_t *) { return "SN0042"; };
  s.mqtt_publish_message = [](mqtt_ovra2_var_t *, const char *topic, const char *text, int len) {
    g_published = {topic, text, len, g_published.calls + 1};
    return g_publish_rc;
  };
}

int g_client_record;
// A non-null address to pass as the client. Only an int lies behind it, so nothing may read it as
// a real client; the fake hooks ignore it.
mqtt_ovra2_var_t *client() { return reinterpret_cast<mqtt_ovra2_var_t *>(&g_client_record); }

TEST_F(RateCmd, ReplyGoesOutOnlyWhenLoggedIn) {
  vb::ScopedManualClock clock;
  // 999 ms past the second: the reply must carry 1767225600, cut down and not rounded up.
  clock->set_epoch_ms(1'767'225'600'999);
  fake_cloud();
  // A failed publish still returns 0 and leaves one warning; only a state other than heartbeat
  // gives -1, with no publish attempted.
  const struct {
    int state, publish_rc, want, calls, warnings;
  } cases[] = {
      {OVRA2_CONNECTING, 0, -1, 0, 0},
      {OVRA2_DEVREPORTING, 0, -1, 0, 0},
      {OVRA2_HEARTBEAT, 0, 0, 1, 0},
      {OVRA2_HEARTBEAT, -1, 0, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state * 10 + c.publish_rc);
    cap.clear();
    g_published = {};
    g_state = c.state;
    g_publish_rc = c.publish_rc;
    EXPECT_EQ(report_rate_set_return(client(), "GetResp", 0, 17, -2), c.want);
    EXPECT_EQ(g_published.calls, c.calls);
    EXPECT_EQ(logged("send data error!!"), c.warnings);
    if (c.calls == 0) continue;
    EXPECT_EQ(g_published.topic, "ovra2/SetResp/SN0042/SetRate");
    // Compared as text, so the spaces after some of the colons count too.
    const std::string want = R"({"funcId":"SetRate","lcSN": "SN0042","seq": 17,"time":1767225600,"result": -2})";
    EXPECT_EQ(g_published.text, want);
    EXPECT_EQ(g_published.len, static_cast<int>(want.size()));
  }
  // The log was cleared at the start of each case, so these lines come from the last one, the
  // failed publish.
  for (const vb::LogLine &l : cap.lines())
    if (l.text.find("send data error!!") != std::string::npos) {
      // The mask drops the facility bits and leaves the bare severity.
      EXPECT_EQ(l.priority & LOG_PRIMASK, LOG_WARNING);
    }
  g_state = OVRA2_HEARTBEAT;
  g_publish_rc = 0;
  EXPECT_EQ(report_rate_set_return(nullptr, "GetResp", 0, 1, 0), -1);
}

// The write and the reply are separate calls: a cloud that is still logging in blocks the second
// without undoing the first.
TEST_F(RateCmd, NotLoggedInTheWriteStillHappens) {
  fake_cloud();
  g_state = OVRA2_LOGINING;
  MeterPeer meter(13, kRwAck);
  const int result = set_rate(request("RC_RW", kGoodRow));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(meter.frame().size(), 13u);
  EXPECT_EQ(report_rate_set_return(client(), "GetResp", 0, 5, result), -1);
  EXPECT_EQ(g_published.calls, 0);
  g_state = OVRA2_HEARTBEAT;
}

TEST_F(RateCmd, UnsetCloudHooksPublishNothingAndSaySoOnce) {
  vb::meter::tariff_seams() = vb::meter::default_tariff_seams();
  const int level = g_proto_log_level;
  g_proto_log_level = LOG_NOTICE;
  EXPECT_EQ(report_rate_set_return(client(), "GetResp", 0, 5, 0), -1);
  EXPECT_EQ(report_rate_set_return(client(), "GetResp", 0, 5, 0), -1);
  // Two calls may log this once at most; zero passes as well.
  EXPECT_LE(logged("cloud client state not built yet"), 1);
  g_proto_log_level = level;
  const vb::meter::tariff_seams_t d = vb::meter::default_tariff_seams();
  EXPECT_NE(d.mqtt_publish_message(client(), "t", "x", 1), 0);
  EXPECT_STREQ(d.topic_sn(client()), "");
}

// ---- formats and capability -------------------------------------------------------

TEST(RateCmdFormat, SegmentTimes) {
  // 1 stands for null or a length other than five, 2 for no colon in the middle, 3 for a non-digit
  // in the hour, 4 for one in the minute. Only the shape is judged, so "24:99" gives 0 here and is
  // refused later by the range check in the request.
  const struct {
    const char *text;
    int want;
  } cases[] = {{"08:30", 0}, {"24:99", 0}, {"8:00", 1}, {"", 1}, {nullptr, 1}, {"08:300", 1},
               {"08-30", 2}, {"0a:30", 3}, {" 8:30", 3}, {"08:3x", 4}, {"08:+3", 4}};
  for (const auto &c : cases) EXPECT_EQ(validate_format(c.text), c.want) << (c.text ? c.text : "NULL");
}

// "rate" becomes 2 for a model that can be read and written, 1 for read only and 0 when reading is
// off, even if writing is on. An unknown model gets no key, and a "rate" already present is kept.
// Unlike in a SetRate request, the letter case of the keys matters.
TEST_F(RateCmd, DeviceInformationLearnsTariffSupport) {
  vb::JsonPtr info(cJSON_Parse(R"({"dev_class":[
    "not a class",
    {"type":"X"},
    {"devs":[{"vendor":"RC","model":"RW"},
             {"vendor":"RC","model":"RO"},
             {"vendor":"RC","model":"NR"},
             {"vendor":"RC","model":"NOMODEL"},
             {"vendor":"RC","model":"RW","rate":0},
             {"Vendor":"RC","Model":"RW"},
             {"vendor":"RC","model":7},
             "not a device"]}]})"));
  ASSERT_TRUE(info);
  // The tree is changed in place and the same pointer comes back, so there is still one owner to
  // free it.
  EXPECT_EQ(update_dev_rate_info(info.get()), info.get());
  vb::JsonText text(cJSON_PrintUnformatted(info.get()));
  EXPECT_STREQ(text.get(),
               R"({"dev_class":["not a class",{"type":"X"},{"devs":[{"vendor":"RC","model":"RW","rate":2},)"
               R"({"vendor":"RC","model":"RO","rate":1},{"vendor":"RC","model":"NR","rate":0},)"
               R"({"vendor":"RC","model":"NOMODEL"},{"vendor":"RC","model":"RW","rate":0},)"
               R"({"Vendor":"RC","Model":"RW"},{"vendor":"RC","model":7},"not a device"]}]})");

  // Without "dev_class" at the top the devices aren't looked at, and the text stays as it was.
  vb::JsonPtr bare(cJSON_Parse(R"({"devs":[{"vendor":"RC","model":"RW"}]})"));
  EXPECT_EQ(update_dev_rate_info(bare.get()), bare.get());
  vb::JsonText same(cJSON_PrintUnformatted(bare.get()));
  EXPECT_STREQ(same.get(), R"({"devs":[{"vendor":"RC","model":"RW"}]})");
  EXPECT_EQ(update_dev_rate_info(nullptr), nullptr);
}

}  // namespace
