// The platform's get requests against a private broker and the fake
// platform: the value reports answered with the request's seq, plain and
// compressed; the plans twice with seq 0 and never on a slave; the tariff
// tables of a meter on its bus; and the reports the cycle sends by itself
// (alarms within a second, the dashboard stream, the north-control change).
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "meter/polled_rate_meter.h"
#include "records/alarm.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/cloud_seams.h"
#include "meter/tariff_seams.h"
#include "records/records_seams.h"
#include "strategy/diagnosis_seams.h"
#include "cloud_rig.h"

namespace {

using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::ScopedCloudSeams;
using vb::test::cloud::SiteRig;

// A site of an "EMS" device and a PCS, the cloud client logged in on a
// broker with the platform.
struct GetRig : SiteRig {
  // A member, so it is built after the SiteRig base and gone before it; the constructor body can
  // use both.
  PlatformSite site;
  mqtt_ovra2_var_t *v = nullptr;
  // Read by the member initializer, that is before the constructor body sets -1, so the destructor
  // puts back what the test found.
  int saved_control = get_north_control();

  // extra: more settings members; start_epoch_s: the clock's time before the start.
  explicit GetRig(const std::string &extra = "", int64_t start_epoch_s = 0) {
    // Moved before any value is stored or the client starts, so nothing is stamped with the old
    // time; 0 leaves the clock as SiteRig set it.
    if (start_epoch_s != 0) clk->set_epoch_ms(start_epoch_s * 1000);
    vantor_bridge_t *var = get_vantor_bridge_var();
    device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
    vb::tagdb::add_tag(ems, "SOC", TYPE_TAG_FLOAT);
    vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    device_t *pcs = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
    vb::tagdb::add_tag(pcs, "ActivePower", TYPE_TAG_FLOAT);
    vb::tagdb::add_tag(pcs, "OnOff", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    store("EMS.SOC", 55.5);
    store("EMS.SetPower", -20);
    store("PCS1.ActivePower", 12.25);
    store("PCS1.OnOff", 1);
    set_north_control(-1);
    // Leaves v null, as a failed login may too; the tests therefore assert v before they use the
    // platform.
    if (!site.up()) return;
    v = in_operation(site.broker, extra);
  }
  ~GetRig() { set_north_control(saved_control); }
  Platform &platform() { return *site.platform; }

  void store(const char *key, double value) {
    // The assertion leaves store() alone: for an unknown key the test is marked as failed, but the
    // constructor goes on.
    tag_t *t = find_tag_by_name(get_vantor_bridge_var(), key);
    ASSERT_NE(t, nullptr) << key;
    tag_value_t tv{};
    // The type picks the union member written below: 1 for to_float (55.5 for EMS.SOC), 0 for
    // to_int, where a fraction would be cut off.
    tv.type = t->data_type == TYPE_TAG_FLOAT ? 1 : 0;
    if (tv.type == 1)
      tv.value.to_float = value;
    else
      tv.value.to_int = static_cast<int64_t>(value);
    proto_set_tag(t, tv, vb::clock().mono_ms());
  }
};

// The globals the tariff test changes; the clients freed. The meter's
// channel and the tariff engine run on real time.
struct RateRig {
  vb::test::ScopedLogLevels levels;
  vb::test::ScopedEnv sn{"VANTOR_BOARD_SN", vb::test::cloud::kSn};
  vb::LogCapture log;
  cabinet_info_tm saved_cab = *get_cabinet_info();
  RateRig() {
    g_ems_log_level = LOG_DEBUG;
    vb::cloud::cloud_reset_for_test();
  }
  ~RateRig() {
    // The clients go first, so none of them is left when the cabinet record is overwritten with
    // the saved copy.
    vb::cloud::cloud_reset_for_test();
    *get_cabinet_info() = saved_cab;
  }
};

// The key is matched in its exact case. A missing key, a value that is no number or a null object
// gives -9999, which no test here expects, so the comparison fails instead of crashing.
double number(const cJSON *o, const char *key) {
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(it) ? it->valuedouble : -9999;
}

TEST(CloudGet, ValueReportsCarryTheRequestsSeqPlainAndCompressed) {
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  Platform &p = rig.platform();
  // Each case has its own seq, so the answer to 71 cannot pass for that to 72 although both are
  // Telemetry. Case 74 has a list entry without "no" and is still answered; case 75 shows that
  // these keys are accepted in another case.
  struct {
    const char *command;
    const char *func;
    int seq;
  } cases[] = {
      {R"(get Telemetry {"seq": 71})", "Telemetry", 71},
      {R"(getz Telemetry {"seq": 72})", "Telemetry", 72},
      {R"(get Telecontrol {"seq": 73})", "Telecontrol", 73},
      {R"(get SubTelemetry {"seq": 74, "messages": [{"no": "PCS1"}, {"other": 1}]})", "SubTelemetry", 74},
      {R"(getz SubTelecontrol {"SEQ": 75, "Messages": [{"No": "PCS1"}]})", "SubTelecontrol", 75},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(p.command(c.command));
    auto m = p.next(c.func, "GetResp");
    ASSERT_TRUE(m);
    vb::JsonPtr j = m->json();
    ASSERT_TRUE(j) << m->text;
    EXPECT_EQ(number(j.get(), "seq"), c.seq);
  }
  EXPECT_TRUE(p.bad().empty());
}

TEST(CloudGet, AValueRequestWithoutMessagesIsNotAnswered) {
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.platform().command(R"(get SubTelemetry {"seq": 9})"));
  // The log line proves that the request was handled. Without this wait, the count of 0 below
  // could just mean that the client had not got to it yet.
  EXPECT_TRUE(vb::test::eventually([&] { return rig.log.count(vb::LOG_STREAM_PROGRAM, "no queryList!") == 1; }));
  EXPECT_EQ(rig.platform().count("SubTelemetry", 500, "GetResp"), 0);
}

TEST(CloudGet, PlansAreAnsweredTwiceWithSeqZeroAndNeverOnASlave) {
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  Platform &p = rig.platform();
  ASSERT_TRUE(p.command(R"(get Schedule {"seq": 5})"));
  // One request brings both replies, told apart by StratagyType, 0 first and then 5. The request's
  // seq of 5 must not come back in either.
  for (int type : {0, 5}) {
    auto m = p.next("Schedule", "GetResp");
    ASSERT_TRUE(m) << type;
    vb::JsonPtr j = m->json();
    ASSERT_TRUE(j) << m->text;
    EXPECT_EQ(number(j.get(), "StratagyType"), type);
    EXPECT_EQ(number(j.get(), "seq"), 0);
  }
  // Switched on the running client after both replies were read, so neither is left over for the
  // count of 0 below.
  get_cabinet_info()->is_slave = 1;
  ASSERT_TRUE(p.command(R"(get Schedule {"seq": 6})"));
  EXPECT_TRUE(vb::test::eventually(
      [&] { return rig.log.count(vb::LOG_STREAM_PROGRAM, "FUNCTION_SCHEDULE in slave mode ,no response") == 1; }));
  EXPECT_EQ(p.count("Schedule", 500, "GetResp"), 0);
}

TEST(CloudGet, AlarmsQueuedInOneSecondGoOutAsOneMessage) {
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  alarm_info_t def{};
  def.alarm_code = 30101;
  def.reason_code = 2;
  def.severity = 2;
  alarm_real_t a{};
  a.alarm = &def;
  a.entity = "PCS1";
  a.status = 1;
  // Milliseconds, while the report carries whole seconds, cut and not rounded: 1700000000999 goes
  // out as 1700000000, not as 1700000001.
  a.raise = 1700000000999;
  mqtt_add_alarm_report_s(&a);
  // The quote has to be escaped in the message; otherwise the text would not parse as JSON below.
  a.entity = "PCS\"2";
  mqtt_add_alarm_report_s(&a);
  // Both alarms are queued before the clock moves, so the same pass of the cycle finds them
  // together.
  rig.tick();
  auto m = rig.platform().next("Alarm");
  ASSERT_TRUE(m);
  vb::JsonPtr j = m->json();
  ASSERT_TRUE(j) << m->text;
  const cJSON *msgs = cJSON_GetObjectItem(j.get(), "messages");
  ASSERT_EQ(cJSON_GetArraySize(msgs), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(msgs, 1), "entityInstance")->valuestring, "PCS\"2");
  EXPECT_EQ(number(cJSON_GetArrayItem(msgs, 0), "raiseTime"), 1700000000);
  EXPECT_EQ(get_alarm_report_queue_size(rig.v), 0);
  rig.tick();
  EXPECT_EQ(rig.platform().count("Alarm", 500), 0) << "an empty queue sends nothing";
}

TEST(CloudGet, TheDashboardStreamsEveryFiveSecondsUntilItsEnd) {
  SiteRig rig;
  vantor_bridge_t *var = get_vantor_bridge_var();
  device_t *pcs = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
  vb::tagdb::add_tag(pcs, "ActivePower", TYPE_TAG_FLOAT);
  // Has to be in place before the client starts. GetRig leaves no room for that, as its
  // constructor already brings the client into operation.
  vb::test::spit(rig.root.path(OVRA2_PUB_DEV_FILE), R"({"pub_dev_list": [{"type": "PCS", "tags": ["ActivePower"]}]})");
  PlatformSite site;
  ASSERT_TRUE(site.up());
  rig.watch("pub topic [ovra2/LcPost/SN4711/DashboardData]");
  rig.watch("package topic [ovra2/LcPost/SN4711/DashboardData]");
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker);
  ASSERT_NE(v, nullptr);
  // "DashboardCtrl" without "info": every 5 s for 60 s from now.
  const int64_t t0 = vb::epoch_s();
  v->pub_dev->end = t0 + 60;
  v->pub_dev->period = 5;
  // Ten seconds past the end, so a stream that did not stop would show up as extra times.
  rig.tick(70);
  std::vector<int64_t> at;
  for (int64_t t : rig.times_of("package topic [ovra2/LcPost/SN4711/DashboardData]")) at.push_back(t - t0);
  std::vector<int64_t> want;
  // The first tick sends at once, then every fifth: 1, 6, 11 up to 56, twelve in all. The next
  // would be 61, after the end at 60.
  for (int64_t t = 1; t <= 60; t += 5) want.push_back(t);
  EXPECT_EQ(at, want);
  EXPECT_EQ(site.platform->count("DashboardData", 2000), static_cast<int>(want.size()));
}

TEST(CloudGet, ANorthControlChangeReportsTheEmsValuesOfEveryLoggedInClient) {
  ScopedCloudSeams seams;  // installed before the client starts, restored after it has gone
  vb::cloud::install_cloud_seams();
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  EXPECT_EQ(vb::uaserver::cloud_seams().mqtt_ovra2_report_all_ems_on_north_control_changed,
            &mqtt_ovra2_report_all_ems_on_north_control_changed);
  // The rig started from -1, so a 3 in the report can come from this change only.
  set_north_control(3);
  // Called through the installed seam and without a tick: the report comes from the call, not from
  // the clock moving on.
  vb::uaserver::cloud_seams().mqtt_ovra2_report_all_ems_on_north_control_changed();
  auto m = rig.platform().next("Telemetry");
  ASSERT_TRUE(m);
  vb::JsonPtr j = m->json();
  ASSERT_TRUE(j) << m->text;
  EXPECT_EQ(number(cJSON_GetObjectItem(j.get(), "tags"), "northCtl"), 3);
}

TEST(CloudGet, FullReportsFallOnTheIntervalsOfTheLocalDay) {
  // 10:07:00 on 2026-01-01 (UTC) when the first tick comes.
  struct Rig : GetRig {
    // The sum gives 10:06:39; the 21 s are used up by the start and login before the first tick.
    Rig() : GetRig(R"("reportInterval": 900)", 1767225600LL + 10 * 3600 + 7 * 60 - 21) {}
  } rig;
  ASSERT_NE(rig.v, nullptr);
  rig.watch("report all data!");
  // 1381 s, from 10:07:00 to 10:30:01: past two quarter hours and short of the third at 10:45.
  rig.tick(8 * 60 + 1 + 15 * 60);  // to 10:30:xx
  std::vector<int> at;
  for (int64_t t : rig.times_of("report all data!")) at.push_back(static_cast<int>(t % 86400));
  // One at once when normal operation began, then on the quarter hours.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LT(at[0], 10 * 3600 + 8 * 60);
  // Counted from midnight, 10:15 is 36900 s or 41 times 900. An interval counted from the start at
  // 10:07 would give 10:22 instead.
  EXPECT_EQ(at[1], 10 * 3600 + 15 * 60);
  EXPECT_EQ(at[2], 10 * 3600 + 30 * 60);
  EXPECT_EQ(rig.site.platform->count("SubTelemetry", 2000), 3);
}

TEST(CloudGet, APendingRestartSendsTheEventLogEverySecond) {
  GetRig rig;
  ASSERT_NE(rig.v, nullptr);
  rig.tick(2);
  rig.site.platform->count("Log", 1000);  // the periodic one of the first tick, read before it is forgotten
  rig.site.platform->forget();
  // Held for exactly three ticks, which at one message a second makes the 3 expected below.
  get_pcs_ctrl_var()->restart_code = true;
  rig.tick(3);
  get_pcs_ctrl_var()->restart_code = false;
  EXPECT_EQ(rig.site.platform->count("Log", 2000), 3);
  rig.tick(3);
  // Counting does not use messages up, so this is the total since forget(): still 3 means that the
  // last three ticks sent none.
  EXPECT_EQ(rig.site.platform->count("Log", 1000), 3);
}

TEST(CloudGet, FlaggedDevicesAreReportedOnTheMinutesOfTheChangeInterval) {
  struct Rig : GetRig {
    // Starts at 09:59:09, so the ticks begin about 09:59:30 and the 61 of them cross one full
    // minute, 10:00:00.
    Rig() : GetRig(R"("changeReportInterval": 60)", 1767225600LL + 10 * 3600 - 21 - 30) {}
  } rig;
  ASSERT_NE(rig.v, nullptr);
  // Flagged by hand in place of a value change; sending the report has to clear the flag again.
  rig.v->dev_hash["PCS1"] = 1;
  rig.v->dev_hash["EMS"] = 1;
  rig.watch("package topic [ovra2/LcPost/SN4711/SubTelemetry]");
  rig.tick(61);
  const std::vector<int64_t> at = rig.times_of("package topic [ovra2/LcPost/SN4711/SubTelemetry]");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0] % 60, 0) << "on a full minute";
  EXPECT_EQ(rig.v->dev_hash["PCS1"], 0);
}

// ---- the tariff tables of a meter ----

TEST(CloudGet, MultiRateAnswersTheMetersRowsOrMinusOneWithAnEmptyInfo) {
  RateRig rig;
  vb::test::PolledMeter meter;
  ASSERT_NE(meter.chan, nullptr);
  ASSERT_EQ(get_rate_cfg(), 0);
  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  Platform platform(broker.port());
  ASSERT_TRUE(platform.ready());
  // Written before the client is initialised, since the broker's port is known only once it runs.
  vb::test::spit(meter.site.root.path(MQTT_OVRA2_CFG_FILE),
                 R"({"host": "127.0.0.1", "port": )" + std::to_string(broker.port()) + "}");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  mqtt_ovra2_start(v);
  ASSERT_TRUE(vb::test::cloud::CloudRig::session_up(v));
  // One row: from 1 January, 08:30 flat.
  tags_matrix table{};
  std::snprintf(table.dev_no, sizeof table.dev_no, "TOU1");
  table.row_num = 1;
  table.rows = static_cast<tags_matrix_row *>(std::calloc(2, sizeof(tags_matrix_row)));
  table.rows[0] = {static_cast<tags_matrix_Node *>(std::calloc(2, sizeof(tags_matrix_Node))), 1, 1, 1};
  table.rows[0].Node[0] = {8, 30, 3};
  // The result is kept and asserted after the rows are freed, because a failing ASSERT would
  // return at once and leak them.
  const int written = rate_cfg_write("TOU1", &table);
  rate_matrix_free_rows(&table);
  ASSERT_EQ(written, 0);
  ASSERT_TRUE(platform.command(R"(get GetMultiRate {"seq": 31, "info": {"dev_no": "TOU1"}})"));
  auto ok = platform.next("GetMultiRate", "GetResp", 20000);
  ASSERT_TRUE(ok);
  vb::JsonPtr j = ok->json();
  ASSERT_TRUE(j) << ok->text;
  EXPECT_EQ(number(j.get(), "seq"), 31);
  // The printed text belongs to a temporary that ends with this statement; the string takes its
  // copy before that.
  const std::string info = vb::JsonText(cJSON_PrintUnformatted(cJSON_GetObjectItem(j.get(), "info"))).get();
  // The fixture's meter model reads a segment's time back, not its date or tariff.
  EXPECT_EQ(info, R"({"dev_no":"TOU1","tags":[[[0,0],["08:30",0]]]})");
  ASSERT_TRUE(platform.command(R"(get GetMultiRate {"seq": 32, "info": {"dev_no": "NOPE"}})"));
  auto bad = platform.next("GetMultiRate", "GetResp", 20000);
  ASSERT_TRUE(bad);
  // Compared as raw text, so spacing counts too: a blank after "seq": but none after "result":.
  EXPECT_NE(bad->text.find(R"("seq": 32,)"), std::string::npos) << bad->text;
  EXPECT_NE(bad->text.find(R"("result":-1,"info":{}})"), std::string::npos) << bad->text;
  // A request without "info" or "dev_no" (exact case) gets no answer.
  ASSERT_TRUE(platform.command(R"(get GetMultiRate {"seq": 33, "INFO": {"dev_no": "TOU1"}})"));
  ASSERT_TRUE(platform.command(R"(get GetMultiRate {"seq": 34, "info": {"Dev_No": "TOU1"}})"));
  // Lets running table reads finish first, so a late answer cannot slip past the count. Those to
  // 31 and 32 were already taken by next(), so 0 means that neither 33 nor 34 was answered.
  EXPECT_TRUE(vb::cloud::wait_rate_tasks(20000));
  EXPECT_EQ(platform.count("GetMultiRate", 1000, "GetResp"), 0);
  EXPECT_TRUE(platform.bad().empty());
}

}  // namespace
