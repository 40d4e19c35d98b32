// The alarm, event-log, group and plan reports of a cloud-link client: the
// "Alarm" objects drained from the report queue, "AllAlarm", the "Log"
// batches of the client's own event-log reader, "GridGroup" and when it is
// held back, and the "Schedule" replies of both plan kinds. Texts that need
// a strict JSON reader go through the fake platform on a private broker;
// the rest are read from the client's "pub topic" log lines.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_cycle.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "logs/event_log.h"
#include "meter/meter_sharing.h"
#include "meter/modbus_channel.h"
#include "meter/raw_frames.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "records/alarm.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/short_interface.h"
#include "tagdb/site_fixture.h"
#include "cloud_rig.h"

namespace {

using vb::test::Broker;
using vb::test::cloud::CloudRig;
using vb::test::cloud::kSn;
using vb::test::cloud::Platform;

// The texts the client published on topic, in order (from its log).
std::vector<std::string> published(const CloudRig &rig, const std::string &topic) {
  const std::string head = "pub topic [" + topic + "] data:[";
  std::vector<std::string> out;
  for (const vb::LogLine &l : rig.log.lines(vb::LOG_STREAM_PROGRAM)) {
    const auto at = l.text.find(head);
    if (at == std::string::npos) continue;
    std::string body = l.text.substr(at + head.size());
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    if (!body.empty() && body.back() == ']') body.pop_back();
    out.push_back(body);
  }
  return out;
}

const std::string kAlarmTopic = std::string("ovra2/LcPost/") + kSn + "/Alarm";
const std::string kAllAlarmTopic = std::string("ovra2/GetResp/") + kSn + "/AllAlarm";
const std::string kLogTopic = std::string("ovra2/LcPost/") + kSn + "/Log";
const std::string kGroupTopic = std::string("ovra2/LcPost/") + kSn + "/GridGroup";
const std::string kScheduleTopic = std::string("ovra2/GetResp/") + kSn + "/Schedule";

// An alarm definition for the queued nodes.
struct alarm_def {
  alarm_info_t info;
  alarm_def(uint32_t code, uint8_t reason, uint8_t severity) {
    info.alarm_code = code;
    info.reason_code = reason;
    info.severity = severity;
  }
};

std::unique_ptr<alarm_report_t> node(const alarm_info_t *def, const std::string &entity,
                                     std::optional<std::string> additional, uint8_t status, uint64_t raise,
                                     uint64_t recovery = 0) {
  auto n = std::make_unique<alarm_report_t>();
  n->alarm = def;
  n->entity = entity;
  n->additional = std::move(additional);
  n->status = status;
  n->raise = raise;
  n->recovery = recovery;
  return n;
}

// A client on a private broker with the platform listening; its cycle stays
// before its first tick (the clock is not moved), so only the test's calls
// send.
struct OnlineRig : CloudRig {
  Broker broker;
  std::optional<Platform> platform;
  mqtt_ovra2_var_t *v = nullptr;
  bool up() {
    if (!broker.start()) return false;
    platform.emplace(broker.port());
    if (!platform->ready()) return false;
    settings_on("mqtt_ovra2", broker.port());
    v = start("mqtt_ovra2");
    return v != nullptr;
  }
  void expect_strict() {
    for (const std::string &b : platform->bad()) ADD_FAILURE() << b;
  }
};

// ---- "Alarm" ------------------------------------------------------------------------------------

TEST(CloudAlarm, TwoAlarmsOfOneSecondGoOutInOneStrictMessage) {
  OnlineRig rig;
  ASSERT_TRUE(rig.up());
  alarm_def fan(20004, 21, OVRA2_SEVERITY_MAJOR);
  alarm_def door(30001, 2, OVRA2_SEVERITY_WARNING);
  // Texts that must be escaped: quotes, a backslash, control characters.
  ASSERT_EQ(push_alarm_report_to_queue(rig.v, node(&fan.info, "PCS\"1\\a", "t=\"45\"\n\x01", 1, 1700000000100)), 0);
  ASSERT_EQ(push_alarm_report_to_queue(rig.v, node(&door.info, "BMS\t2", std::nullopt, 1, 1700000000999)), 0);
  check_alarm_info(rig.v);
  EXPECT_EQ(get_alarm_report_queue_size(rig.v), 0);
  auto m = rig.platform->next("Alarm");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic.rfind(kAlarmTopic, 0), 0u) << m->topic;
  vb::JsonPtr doc = m->json();
  ASSERT_TRUE(doc) << m->text;
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "funcId")->valuestring, "Alarm");
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "seq")->valueint, 1);
  const cJSON *msgs = cJSON_GetObjectItem(doc.get(), "messages");
  ASSERT_EQ(cJSON_GetArraySize(msgs), 2);
  const cJSON *a = cJSON_GetArrayItem(msgs, 0);
  EXPECT_STREQ(cJSON_GetObjectItem(a, "alarmCode")->valuestring, "20004");
  EXPECT_EQ(cJSON_GetObjectItem(a, "reasonCode")->valueint, 21);
  EXPECT_EQ(cJSON_GetObjectItem(a, "severity")->valueint, 2);
  EXPECT_STREQ(cJSON_GetObjectItem(a, "entityInstance")->valuestring, "PCS\"1\\a");
  EXPECT_STREQ(cJSON_GetObjectItem(a, "additionalParam")->valuestring, "t=\"45\"\n\x01");
  EXPECT_EQ(cJSON_GetObjectItem(a, "raiseTime")->valuedouble, 1700000000.0);
  const cJSON *b = cJSON_GetArrayItem(msgs, 1);
  EXPECT_STREQ(cJSON_GetObjectItem(b, "alarmCode")->valuestring, "30001");
  EXPECT_STREQ(cJSON_GetObjectItem(b, "entityInstance")->valuestring, "BMS\t2");
  EXPECT_STREQ(cJSON_GetObjectItem(b, "additionalParam")->valuestring, "");
  EXPECT_EQ(cJSON_GetObjectItem(b, "raiseTime")->valuedouble, 1700000000.0);
  EXPECT_EQ(rig.platform->count("Alarm", 300), 0);
  rig.expect_strict();
}

TEST(CloudAlarm, ObjectsOfRaisedAndRecoveredAlarms) {
  alarm_def def(20004, 21, OVRA2_SEVERITY_CRITICAL);
  struct {
    const char *what;
    uint8_t status;
    uint64_t raise, recovery;
    std::optional<std::string> additional;
    const char *object;
  } cases[] = {
      {"raised", 1, 1700000000999, 0, "12.5",
       R"({"alarmCode":"20004","reasonCode":21,"severity":3,"entityInstance":"PCS1","additionalParam":"12.5", "raiseTime":1700000000})"},
      {"recovered", 0, 1700000000999, 1700000123456, std::nullopt,
       R"({"alarmCode":"20004","reasonCode":21,"severity":-1,"entityInstance":"PCS1","additionalParam":"", "raiseTime":1700000123})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CloudRig rig;
    mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(push_alarm_report_to_queue(v, node(&def.info, "PCS1", c.additional, c.status, c.raise, c.recovery)), 0);
    check_alarm_info(v);
    const auto sent = published(rig, kAlarmTopic);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(std::string("\"messages\":[") + c.object + "]}"), std::string::npos) << sent[0];
    // Not connected: the publish fails and the node is gone all the same.
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "mqtt publish failed, ret:"), 1);
    EXPECT_EQ(get_alarm_report_queue_size(v), 0);
    EXPECT_EQ(pop_alarm_from_report_queue(v), nullptr);
  }
}

TEST(CloudAlarm, AnEmptyQueueSendsNothingAndALongTextStaysWithinItsObject) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  check_alarm_info(v);
  EXPECT_TRUE(published(rig, kAlarmTopic).empty());
  EXPECT_EQ(v->seq.load(), 1u);  // no number taken

  alarm_def def(20004, 21, OVRA2_SEVERITY_MINOR);
  ASSERT_EQ(push_alarm_report_to_queue(v, node(&def.info, std::string(700, '"'), std::string(900, 'x'), 1, 1000)), 0);
  check_alarm_info(v);
  const auto sent = published(rig, kAlarmTopic);
  ASSERT_EQ(sent.size(), 1u);
  const auto from = sent[0].find("\"messages\":[") + 12;
  const std::string object = sent[0].substr(from, sent[0].size() - from - 2);  // without "]}"
  EXPECT_LE(object.size(), 1022u);
  EXPECT_EQ(object.back(), '}');
  EXPECT_EQ(object.find("\\\"x"), std::string::npos);  // the entity's escapes are whole, never cut in two
  vb::JsonPtr doc(cJSON_Parse(sent[0].c_str()));
  ASSERT_TRUE(doc) << sent[0];
}

TEST(CloudAlarm, AllAlarmCarriesTheActiveAlarmsWithTheGivenSeq) {
  CloudRig rig;
  alarm_control_t &ctl = alarm_control();
  std::list<std::unique_ptr<alarm_real_t>> saved;
  {
    std::lock_guard lk(ctl.alarm_real_list_mutex);
    saved.swap(ctl.alarm_real_list);
  }
  struct Restore {
    alarm_control_t &ctl;
    std::list<std::unique_ptr<alarm_real_t>> &saved;
    ~Restore() {
      std::lock_guard lk(ctl.alarm_real_list_mutex);
      ctl.alarm_real_list.swap(saved);
    }
  } restore{ctl, saved};
  alarm_def def(20004, 21, OVRA2_SEVERITY_MAJOR);
  {
    std::lock_guard lk(ctl.alarm_real_list_mutex);
    ctl.alarm_real_list.push_back(node(&def.info, "PCS1", std::nullopt, 1, 1700000000999));
  }
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  report_all_alarm(v, 17);
  report_all_alarm(v, 0);
  const auto sent = published(rig, kAllAlarmTopic);
  ASSERT_EQ(sent.size(), 2u);
  const char *members =
      R"("messages":[{"alarmCode":20004,"reasonCode":21,"severity":2,"entityInstance":"PCS1","additionalParam":"","raiseTime":1700000000}]})";
  EXPECT_NE(sent[0].find(R"({"funcId":"AllAlarm","lcSN":"SN4711","seq": 17,)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(members), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("seq": 1,)"), std::string::npos) << sent[1];  // the client's own number
  EXPECT_EQ(v->seq.load(), 2u);
}

// ---- "Log" --------------------------------------------------------------------------------------

TEST(CloudLog, TwelveEntriesGoOutAsTenThenTwoThenNone) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  rig.clk->set_epoch_ms(1716200000000);
  for (int i = 1; i <= 12; ++i) server_add_new_log(LOG_CODE_OVRA2_READ, "EMS", LOG_MODE_TRIG, i, nullptr);
  for (int round = 0; round < 3; ++round) report_log_info(v);
  const auto sent = published(rig, kLogTopic);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::vector<int>> values;
  for (const std::string &t : sent) {
    vb::JsonPtr doc(cJSON_Parse(t.c_str()));
    ASSERT_TRUE(doc) << t;
    const cJSON *msgs = cJSON_GetObjectItem(doc.get(), "messages");
    ASSERT_TRUE(cJSON_IsArray(msgs)) << t;
    std::vector<int> got;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, msgs) got.push_back(cJSON_GetObjectItem(e, "value")->valueint);
    values.push_back(got);
  }
  EXPECT_EQ(values, (std::vector<std::vector<int>>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 12}, {}}));
  EXPECT_NE(sent[1].find(R"("messages":[{"logCode":70105,"entityInstance":"EMS","value":11,"additionalParam":"",)"
                         R"("raiseTime":1716200000},{"logCode":70105,)"),
            std::string::npos)
      << sent[1];
  EXPECT_NE(sent[2].find(R"(,"messages":[]})"), std::string::npos) << sent[2];
}

TEST(CloudLog, QuotesAndLineEndsInTheTextsStayStrictJson) {
  OnlineRig rig;
  ASSERT_TRUE(rig.up());
  server_add_new_log(LOG_CODE_OVRA2_READ, "PCS\"3\n", LOG_MODE_TRIG, 3, "a\\b\t\"c\"");
  server_add_new_log(LOG_CODE_OVRA2_READ, "EMS", LOG_MODE_TRIG, 4, nullptr);
  // The client's own connection events may come first.
  std::vector<std::pair<std::string, std::string>> texts;
  for (int round = 0; round < 3 && texts.size() < 2; ++round) {
    EXPECT_EQ(report_log_info(rig.v), 0);
    auto m = rig.platform->next("Log");
    ASSERT_TRUE(m) << round;
    vb::JsonPtr doc = m->json();
    ASSERT_TRUE(doc) << m->text;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(doc.get(), "messages")) {
      if (cJSON_GetObjectItem(e, "logCode")->valueint == LOG_CODE_OVRA2_READ)
        texts.emplace_back(cJSON_GetObjectItem(e, "entityInstance")->valuestring,
                           cJSON_GetObjectItem(e, "additionalParam")->valuestring);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"PCS\"3\n", "a\\b\t\"c\""}, {"EMS", ""}}));
  rig.expect_strict();
}

TEST(CloudLog, EntryObjects) {
  const std::string long_source(600, '"');
  struct {
    const char *what;
    const char *no;
    const char *add;
    std::string object;  // empty: only its size and form are checked
  } cases[] = {
      {"plain", "EMS", "x=1",
       R"({"logCode":70105,"entityInstance":"EMS","value":7,"additionalParam":"x=1","raiseTime":1716200000},)"},
      {"no texts", nullptr, nullptr,
       R"({"logCode":70105,"entityInstance":"","value":7,"additionalParam":"","raiseTime":1716200000},)"},
      {"escaped", "a\"b", "\r\x1f",
       R"({"logCode":70105,"entityInstance":"a\"b","value":7,"additionalParam":"\r\u001f","raiseTime":1716200000},)"},
      {"too long", long_source.c_str(), "tail", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ONE_LOG_INFO info{};
    info.log_code = LOG_CODE_OVRA2_READ;
    info.no = c.no;
    info.value = 7;
    info.add = c.add;
    info.raiseTime = 1716200000;
    brelox_buff b{};
    ASSERT_EQ(lbuff_init(&b, 16), 0);
    EXPECT_EQ(vb::cloud::sprint_log_info(&info, &b), 0);
    const std::string out(b.bufptr, static_cast<std::size_t>(b.curlen));
    lbuff_free(&b);
    if (!c.object.empty()) {
      EXPECT_EQ(out, c.object);
    } else {
      EXPECT_LE(out.size(), 511u);
      EXPECT_EQ(out.back(), ',');
      vb::JsonPtr doc(cJSON_Parse(out.substr(0, out.size() - 1).c_str()));
      ASSERT_TRUE(doc) << out;
      EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "value")->valueint, 7);
    }
  }
}

TEST(CloudLog, EachClientReadsItsOwnEntriesAndAClientWithoutAReaderSendsAnEmptyList) {
  CloudRig rig;
  mqtt_ovra2_var_t *a = mqtt_ovra2_client_init("mqtt_ovra2");
  mqtt_ovra2_var_t *b = mqtt_ovra2_client_init("mqtt_stactrl");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->log_fd, b->log_fd);
  server_add_new_log(LOG_CODE_EMS_START, "EMS", LOG_MODE_TRIG, 1, nullptr);
  report_log_info(a);
  report_log_info(a);
  report_log_info(b);
  const auto sent = published(rig, kLogTopic);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find(R"("messages":[{"logCode":70001,"entityInstance":"EMS","value":1,)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("messages":[]})"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(R"("messages":[{"logCode":70001,)"), std::string::npos) << sent[2];
  // Each message takes the client's own number.
  EXPECT_NE(sent[1].find(R"("seq": 2,)"), std::string::npos) << sent[1];

  b->log_fd = -1;
  server_add_new_log(LOG_CODE_EMS_START, "EMS", LOG_MODE_TRIG, 2, nullptr);
  report_log_info(b);
  const auto after = published(rig, kLogTopic);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[3].find(R"("messages":[]})"), std::string::npos) << after[3];
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "has no event-log reader"), 1);
}

// ---- "GridGroup" --------------------------------------------------------------------------------

const char kMeterTemplate[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0",4]}],
  "read_reg":[{"tag":"P","type":"int","scale":1,"prot":[3,"0","int","AB",0,0,0]}]})";
constexpr vb::test::Mac kLowerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr vb::test::Mac kOwnMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// A site whose grid meter "GRID_METER" sits on a Modbus TCP channel that
// nothing polls; a client without a broker.
struct GroupRig : CloudRig {
  std::string saved_group = get_cabinet_info()->cnt_id;
  vb::test::Site site;
  std::string channel;
  mqtt_ovra2_var_t *v = nullptr;

  explicit GroupRig(bool grid_meter) {
    static int sites = 0;
    channel = "127.0.0.1:" + std::to_string(5620 + ++sites);
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", "G1");
    if (grid_meter) {
      meter_register_channel_functions();
      site.write_template("meter.json", kMeterTemplate);
      site.load(R"({"dev_class":[{"type":"METER","devs":[)" +
                vb::test::dev_entry("GRID_METER", channel, "modbus_tcp", "meter.json", R"(,"addr":"1","type":"GRID")") +
                "]}]}");
      vantor_bridge_later_handle();
    }
    v = mqtt_ovra2_client_init("mqtt_ovra2");
  }
  ~GroupRig() {
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", saved_group.c_str());
  }
};

TEST(CloudGroup, NoGridMeterNoGridGroup) {
  GroupRig rig(false);
  ASSERT_NE(rig.v, nullptr);
  double online = 0;
  ASSERT_NE(dev_get_dev_tag_float_with_result("GRID_METER", "Online", &online), 0);
  check_ems_num_change(rig.v);
  EXPECT_TRUE(published(rig, kGroupTopic).empty());
  EXPECT_EQ(rig.v->seq.load(), 1u);
}

TEST(CloudGroup, GridGroupCarriesTheCurrentCounterAndLeavesItAlone) {
  GroupRig rig(true);
  ASSERT_NE(rig.v, nullptr);
  rig.v->seq = 7;
  check_ems_num_change(rig.v);
  check_ems_num_change(rig.v);
  const auto sent = published(rig, kGroupTopic);
  ASSERT_EQ(sent.size(), 2u);
  for (const std::string &t : sent) {
    EXPECT_NE(t.find(R"({"funcId":"GridGroup","lcSN":"SN4711","seq": 7,)"), std::string::npos) << t;
    EXPECT_NE(t.find(R"(,"info":["SN4711"]})"), std::string::npos) << t;
  }
  EXPECT_EQ(rig.v->seq.load(), 7u);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "mqtt publish ems sn failed"), 2);
}

TEST(CloudGroup, NoGridGroupWhileTheGridMeterComesFromAnotherCabinet) {
  GroupRig rig(true);
  ASSERT_NE(rig.v, nullptr);
  channel_t *chan = rig.site.channel(rig.channel);
  ASSERT_NE(chan, nullptr);
  vb::test::PairOpener opener(kOwnMac, 300);
  ASSERT_EQ(check_broadcast_data_start(chan), 0);
  // However the test ends, the watcher forgets what it heard.
  struct Forget {
    channel_t *chan;
    ~Forget() {
      check_broadcast_data_start(chan);
      check_broadcast_data_stop(chan);
    }
  } forget{chan};
  ASSERT_TRUE(opener.wait_open(1));
  // Registers 0-3 of unit 1 from a cabinet of lower address.
  const std::vector<uint8_t> shared = {0, 0, 8, 0, 1, 0x34, 0x12, 0, 0, 1, 0, 0xA0, 0x86};
  opener.send(0, kLowerMac, "G1-" + rig.channel, shared);
  ASSERT_TRUE(vb::test::eventually([] { return get_is_rx_broadcast_data() == 1; }));
  check_ems_num_change(rig.v);
  EXPECT_TRUE(published(rig, kGroupTopic).empty());

  check_broadcast_data_start(chan);  // listens afresh: nothing heard
  check_broadcast_data_stop(chan);
  ASSERT_EQ(get_is_rx_broadcast_data(), 0);
  check_ems_num_change(rig.v);
  EXPECT_EQ(published(rig, kGroupTopic).size(), 1u);
}

// ---- "Schedule" ---------------------------------------------------------------------------------

// The plan tables, the local time-of-use settings and the segment count as
// they were, put back at the end.
struct ScheduleRig : CloudRig {
  std::unique_ptr<usercfg_variant_t> saved_cfg = std::make_unique<usercfg_variant_t>(g_usercfg_variant);
  int saved_tou_max = get_pcs_ctrl_var()->tou_max_num;
  mqtt_ovra2_var_t *v = nullptr;

  ScheduleRig() {
    vb::settings::all_plans_reset_for_test();
    get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
    v = mqtt_ovra2_client_init("mqtt_ovra2");
  }
  ~ScheduleRig() {
    vb::settings::all_plans_reset_for_test();
    get_pcs_ctrl_var()->tou_max_num = saved_tou_max;
    std::lock_guard lk(usercfg_lock());
    g_usercfg_variant = *saved_cfg;
  }
  void today(int year, int month, int day) { clk->set_epoch_ms(vb::test::utc_ms(year, month, day, 12, 0, 0)); }
  // The one reply of type, parsed; its text in *text.
  vb::JsonPtr reply(int type, std::string *text = nullptr) {
    log.clear();
    mqtt_ovra2_PolicDataGet(v, type);
    const auto sent = published(*this, kScheduleTopic);
    if (sent.size() != 1) return nullptr;
    if (text != nullptr) *text = sent[0];
    return vb::JsonPtr(cJSON_Parse(sent[0].c_str()));
  }
  static std::vector<std::string> dates(const cJSON *doc) {
    std::vector<std::string> out;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, cJSON_GetObjectItem(doc, "messages")) out.push_back(cJSON_GetObjectItem(d, "Date")->valuestring);
    return out;
  }
};

std::string day_plan(const std::string &date, int power) {
  return R"({"Date":")" + date + R"(","Schedule":[{"StartTime":"01:00","EndTime":"02:30","Power":)" +
         std::to_string(power) + R"(,"RePower":3,"SOCUpperLimit":90,"SOCLowerLimit":10}]})";
}

int parse_daily(const std::vector<std::string> &dates) {
  std::string list = "[";
  for (std::size_t i = 0; i < dates.size(); ++i) list += (i ? "," : "") + day_plan(dates[i], static_cast<int>(i) + 1);
  vb::JsonPtr doc(cJSON_Parse((list + "]").c_str()));
  return parse_all_plan(doc.get());
}

TEST(CloudSchedule, DailyPlansFromTodayOnInAnyMonthAtMostSeven) {
  struct {
    const char *what;
    int y, m, d;
    std::vector<std::string> plans;
    std::vector<std::string> listed;
  } cases[] = {
      {"one before today",
       2024, 5, 20,
       {"2024-05-19", "2024-05-21", "2024-05-22", "2024-06-01"},
       {"2024-05-21", "2024-05-22", "2024-06-01"}},
      {"only next month's on the 31st",
       2024, 5, 31,
       {"2024-06-01", "2024-06-02"},
       {"2024-06-01", "2024-06-02"}},
      {"next year's on New Year's Eve", 2024, 12, 31, {"2024-12-30", "2025-01-01"}, {"2025-01-01"}},
      {"nine from today",
       2024, 5, 20,
       {"2024-05-20", "2024-05-21", "2024-05-22", "2024-05-23", "2024-05-24", "2024-05-25", "2024-05-26",
        "2024-05-27", "2024-05-28"},
       {"2024-05-20", "2024-05-21", "2024-05-22", "2024-05-23", "2024-05-24", "2024-05-25", "2024-05-26"}},
      {"all past", 2024, 5, 20, {"2024-04-30", "2024-05-19"}, {}},
      {"none", 2024, 5, 20, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleRig rig;
    ASSERT_NE(rig.v, nullptr);
    rig.today(c.y, c.m, c.d);
    if (!c.plans.empty()) {
      ASSERT_EQ(parse_daily(c.plans), 0);
    }
    vb::JsonPtr doc = rig.reply(0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(ScheduleRig::dates(doc.get()), c.listed);
  }
}

TEST(CloudSchedule, DailyReplyText) {
  ScheduleRig rig;
  ASSERT_NE(rig.v, nullptr);
  rig.today(2024, 5, 20);
  vb::JsonPtr list(cJSON_Parse((std::string("[") + day_plan("2024-05-20", -20) + R"(,{"Date":"2024-05-21","Schedule":[
      {"StartTime":"00:00","EndTime":"00:00","Power":5},{"StartTime":"03:00","EndTime":"04:00","Power":6}]}])")
                                   .c_str()));
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  std::string text;
  ASSERT_TRUE(rig.reply(3, &text));  // any type but 5: the daily plans
  const std::string now = std::to_string(vb::test::utc_ms(2024, 5, 20, 12, 0, 0) / 1000);
  EXPECT_EQ(text, R"({"funcId":"Schedule","lcSN":"SN4711","StratagyType":0,"seq":0,"time":)" + now +
                      R"(,"messages":[{"Date":"2024-05-20","Schedule":[{"StartTime":"01:00","EndTime":"02:30",)"
                      R"("Power":-20,"RePower":3,"SOCUpperLimit":90,"SOCLowerLimit":10}]},)"
                      R"({"Date":"2024-05-21","Schedule":[]}]})");
  // Not connected: the failure, then the closing line.
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "mqtt_ovra2_PolicDataGet:Error: send data error!!"), 1);
  const auto lines = rig.log.lines(vb::LOG_STREAM_PROGRAM);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().text.find(" send data"), std::string::npos) << lines.back().text;
  EXPECT_EQ(rig.v->seq.load(), 1u);
}

TEST(CloudSchedule, TimeOfUseSegmentsWithTheLocalUserDefinedValues) {
  ScheduleRig rig;
  ASSERT_NE(rig.v, nullptr);
  rig.today(2024, 5, 20);
  {
    std::lock_guard lk(usercfg_lock());
    TOU_local_info_t &seg = g_usercfg_variant.TOU_info[0];
    seg.userdefNum = 4;
    seg.userdef[0].id = "price";
    seg.userdef[0].data_type = 1;
    seg.userdef[1].id = "mode";
    seg.userdef[1].data_type = 0;
    seg.userdef[2].id = "level";
    seg.userdef[2].data_type = 1;
    seg.userdef[3].id = nullptr;  // no id: no member
    seg.userdef[3].data_type = 0;
    TOU_local_info_t &second = g_usercfg_variant.TOU_info[1];
    second.userdefNum = 1;
    second.userdef[0].id = "count";
    second.userdef[0].data_type = 0;
  }
  vb::JsonPtr list(cJSON_Parse(R"([{"Date":"2024-05-20","Schedule":[
      {"StartTime":"06:00","EndTime":"07:15","StratagyType":3,"Power":40,"SOCUpperLimit":95,"SOCLowerLimit":15,
       "SurplusToGrid":1,"EnBatteryNet":1,"ChargePower":11,"DischargePower":12,"ChargeGrid":14,"ChargeDG":13,
       "price":1.5,"other":9},
      {"StartTime":"08:00","EndTime":"09:00","Power":1,"count":4.7}]}])"));
  ASSERT_EQ(parse_all_TOU_plan(list.get()), 0);
  std::string text;
  vb::JsonPtr doc = rig.reply(5, &text);
  ASSERT_TRUE(doc) << text;
  EXPECT_NE(text.find(R"({"funcId":"Schedule","lcSN":"SN4711","StratagyType":5,"seq":0,"time":)"), std::string::npos);
  EXPECT_NE(text.find(R"({"Date":"2024-05-20","Schedule":[{"StartTime":"06:00","EndTime":"07:15","StratagyType":3,)"
                      R"("Power":40,"SOCUpperLimit":95,"SOCLowerLimit":15,"SurplusToGrid":1,"EnBatteryNet":1,)"
                      R"("ChargePower":11,"DischargePower":12,"ChargeGrid":14,"ChargeDG":13,)"
                      R"("price":1.500000,"mode":0,"level":0.000000},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("ChargeDG":0,"count":4}]}]})"), std::string::npos) << text;
  EXPECT_EQ(text.find("other"), std::string::npos);
}

}  // namespace
