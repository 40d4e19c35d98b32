// The cloud-link clients against private brokers and the fake platform:
// login with back-off, the one-time reports, heartbeats and their misses,
// both clients, reconnection, TLS and broker logins, the offline-store
// steps and the dispatcher's common checks. The cycles run on the manual
// clock; the sessions and the platform on real time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_cycle.h"
#include "cloud/ovra2_frame.h"
#include "common/json.h"
#include "common/lz4_text.h"
#include "logs/event_log.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "tagdb/tag.h"
#include "cloud_rig.h"

namespace {

using vb::test::Broker;
using vb::test::cloud::CloudRig;
using vb::test::cloud::events_of;
using vb::test::cloud::kSn;
using vb::test::cloud::Platform;
using vb::test::cloud::platform_msg;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

// Every payload the platform received was strict JSON.
void expect_strict(Platform &p) {
  for (const std::string &b : p.bad()) ADD_FAILURE() << b;
}

TEST(CloudCycle, LoginBackoffOfBothClients) {
  struct {
    const char *station;
    std::vector<int64_t> offsets;  // from the first tick
    int seconds;
  } cases[] = {
      {"mqtt_ovra2", {0, 10, 40, 100, 700, 2500, 6100, 9700}, 9701},
      {"mqtt_stactrl", {0, 10, 40, 100, 160, 220}, 221},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.station);
    SiteRig rig;
    Broker broker;
    ASSERT_TRUE(broker.start());
    Platform platform(broker.port());
    ASSERT_TRUE(platform.ready());
    rig.settings_on(c.station, broker.port());
    rig.watch("暂未回复登陆请求");
    mqtt_ovra2_var_t *v = rig.start(c.station);
    ASSERT_NE(v, nullptr);
    const int64_t started = vb::epoch_s();
    // Nothing for the first 20 s.
    ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
    rig.clk->advance(OVRA2_FIRST_TICK_MS - 1);
    EXPECT_EQ(platform.count("Login", 300), 0);
    rig.clk->advance(1);
    ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
    rig.tick(c.seconds);
    std::vector<int64_t> got;
    for (int64_t t : rig.times_of("暂未回复登陆请求")) got.push_back(t - started - 21);
    EXPECT_EQ(got, c.offsets);
    EXPECT_EQ(platform.count("Login", 2000), static_cast<int>(c.offsets.size()));
    EXPECT_EQ(events_of(LOG_OVRA2_LOGIN), std::vector<std::string>{"EMS|1"});
    EXPECT_EQ(events_of(LOG_OVRA2_NET), std::vector<std::string>({"EMS|1", "EMS|2"}));
    expect_strict(platform);
  }
}

TEST(CloudCycle, AcknowledgedLoginGivesDeviceInfoThenAHeartbeatEveryMinute) {
  SiteRig rig;
  Broker broker;
  broker.log_subscriptions();
  ASSERT_TRUE(broker.start());
  Platform platform(broker.port());
  ASSERT_TRUE(platform.ready());
  ASSERT_TRUE(platform.command("ack Login on"));
  rig.settings_on("mqtt_ovra2", broker.port());
  rig.watch("pub topic [ovra2/LcPost/SN4711/HeartBeat]");
  // Texts that need escaping: the modem's position ends in a line end.
  vb::test::spit(rig.root.path("/etc/location_4g.txt"), "31.23N,121.47E\n");
  std::snprintf(get_cabinet_info()->name, sizeof get_cabinet_info()->name, "%s", "储能柜\"1");
  mqtt_ovra2_var_t *v = rig.start("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  rig.pass_start();
  ASSERT_TRUE(rig.tick_until(v, OVRA2_DEVREPORTING));
  auto login = platform.next("Login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->kind, 'z');
  EXPECT_NE(login->topic.find("ovra2/LcPost/SN4711/Login/lz4/"), std::string::npos) << login->topic;
  vb::JsonPtr lj = login->json();
  ASSERT_TRUE(lj) << login->text;
  const cJSON *li = cJSON_GetObjectItem(lj.get(), "info");
  EXPECT_STREQ(cJSON_GetObjectItem(li, "station")->valuestring, "31.23N,121.47E\n");
  EXPECT_STREQ(cJSON_GetObjectItem(li, "name")->valuestring, "储能柜\"1");
  rig.tick();  // the one-time reports
  ASSERT_EQ(v->ovra2_status, OVRA2_HEARTBEAT);
  auto info = platform.next("DeviceInfo");
  ASSERT_TRUE(info);
  vb::JsonPtr tree = info->json();
  ASSERT_TRUE(tree);
  EXPECT_STREQ(cJSON_GetObjectItem(tree.get(), "lcSN")->valuestring, kSn);
  const cJSON *cls = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(tree.get(), "info"), "dev_class"), 0);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(cls, "type")->valuestring, "PCS");
  // The first heartbeat at the next tick, then every 60 s.
  const int64_t t0 = vb::epoch_s();
  rig.tick(121);
  std::vector<int64_t> hb;
  for (int64_t t : rig.times_of("pub topic [ovra2/LcPost/SN4711/HeartBeat]")) hb.push_back(t - t0);
  EXPECT_EQ(hb, std::vector<int64_t>({1, 61, 121}));
  EXPECT_EQ(platform.count("HeartBeat", 2000), 3);
  EXPECT_EQ(v->offlinecount.load(), 3);  // none acknowledged
  EXPECT_EQ(events_of(LOG_OVRA2_LOGIN), std::vector<std::string>({"EMS|1", "EMS|2"}));
  // The client's own messages take rising numbers (other reports take theirs in between).
  auto h1 = platform.next("HeartBeat");
  auto h2 = platform.next("HeartBeat");
  ASSERT_TRUE(h1 && h2);
  EXPECT_GT(cJSON_GetObjectItem(h2->json().get(), "seq")->valueint,
            cJSON_GetObjectItem(h1->json().get(), "seq")->valueint);
  // Every subscription, the set topics with the write switch.
  const std::string subs = broker.log();
  for (const char *t : {"ovra2/LcPostResp/SN4711/+", "ovra2/Get/SN4711/+", "ovra2/LcPostResp/SN4711/+/lz4",
                        "ovra2/Get/SN4711/+/lz4", "ovra2/Set/SN4711/+", "ovra2/Set/SN4711/+/lz4"})
    EXPECT_NE(subs.find(std::string(" ") + t), std::string::npos) << t;
  EXPECT_NE(subs.find("as SN4711_mqtt_ovra2"), std::string::npos);
  expect_strict(platform);
}

TEST(CloudCycle, OnlyTheFirstHeartbeatAcknowledgementOfTheProcessSendsTheExtraReports) {
  SiteRig rig;
  Broker ba, bb;
  ASSERT_TRUE(ba.start());
  ASSERT_TRUE(bb.start());
  Platform pa(ba.port()), pb(bb.port());
  ASSERT_TRUE(pa.ready());
  ASSERT_TRUE(pb.ready());
  ASSERT_TRUE(pa.command("ack Login on"));
  ASSERT_TRUE(pb.command("ack Login on"));
  rig.settings_on("mqtt_ovra2", ba.port());
  rig.settings_on("mqtt_stactrl", bb.port(), R"("disable_lz4": 1)");
  mqtt_ovra2_var_t *a = rig.start("mqtt_ovra2");
  mqtt_ovra2_var_t *b = rig.start("mqtt_stactrl");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  rig.pass_start(2);
  ASSERT_TRUE(rig.tick_until(a, OVRA2_HEARTBEAT, 10, 2));
  ASSERT_TRUE(rig.tick_until(b, OVRA2_HEARTBEAT, 10, 2));
  EXPECT_EQ(pa.count("DeviceInfo", 1000), 1);
  EXPECT_EQ(pb.count("DeviceInfo", 1000), 1);
  // The station-controller client is acknowledged first.
  ASSERT_TRUE(pb.command("ack HeartBeat on"));
  rig.tick(61, 2);
  ASSERT_TRUE(vb::test::eventually([&] { return vb::cloud::first_heartbeat_reported().load(); }));
  EXPECT_EQ(pb.count("DeviceInfo", 1000), 2);
  ASSERT_TRUE(pa.command("ack HeartBeat on"));
  rig.tick(61, 2);
  EXPECT_TRUE(vb::test::eventually([&] { return a->offlinecount.load() < 3; }));
  EXPECT_EQ(pa.count("DeviceInfo", 1000), 1);
  // The plain client's messages carry no "/lz4".
  auto hb = pb.next("HeartBeat");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->kind, 'p');
  EXPECT_EQ(hb->topic, "ovra2/LcPost/SN4711/HeartBeat");
  expect_strict(pa);
  expect_strict(pb);
}

TEST(CloudCycle, MissedHeartbeatsReturnToLoginOnlyWhenKeepingOfflineData) {
  for (int save : {1, 0}) {
    SCOPED_TRACE(save);
    SiteRig rig;
    PlatformSite site;
    ASSERT_TRUE(site.up());
    Broker &broker = site.broker;
    Platform &platform = *site.platform;
    mqtt_ovra2_var_t *v = rig.in_operation(broker, "\"saveDisconnectData\": " + std::to_string(save));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(platform.command("ack Login off"));
    platform.forget();
    rig.tick(1 + 120);  // three heartbeats
    EXPECT_EQ(v->ovra2_status, OVRA2_HEARTBEAT);
    rig.tick(60);  // the fourth
    EXPECT_EQ(platform.count("HeartBeat", 1000), 4);
    if (save == 1) {
      EXPECT_EQ(v->ovra2_status, OVRA2_LOGINING);
      rig.tick();
      EXPECT_EQ(platform.count("Login", 1000), 1);
    } else {
      EXPECT_EQ(v->ovra2_status, OVRA2_HEARTBEAT);
      rig.tick(60);
      EXPECT_EQ(platform.count("HeartBeat", 1000), 5);
      EXPECT_EQ(platform.count("Login", 0), 0);
    }
  }
}

TEST(CloudCycle, ABrokerRestartLogsInAgainAndEveryTopicIsHeard) {
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  Broker &broker = site.broker;
  Platform &platform = *site.platform;
  mqtt_ovra2_var_t *v = rig.in_operation(broker);
  ASSERT_NE(v, nullptr);
  broker.stop();
  ASSERT_TRUE(vb::test::eventually([&] { return v->ovra2_status == OVRA2_CONNECTING; }));
  rig.tick(3);
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(rig.connected(v, 15000, 2));
  // The platform reconnects by itself; logins repeat until one is heard.
  ASSERT_TRUE(platform.resubscribed());
  ASSERT_TRUE(rig.tick_until(v, OVRA2_HEARTBEAT, 200));
  // Set requests plain and compressed and get requests: each reaches the
  // dispatcher (the cloud holds north control: the empty writes are done).
  rig.log.clear();
  ASSERT_TRUE(platform.command(R"(set Telecontrol {"seq": 5, "tags": {}})"));
  ASSERT_TRUE(platform.command(R"(setz Telecontrol {"seq": 6, "tags": {}})"));
  ASSERT_TRUE(platform.command(R"(get Telemetry {"seq": 7})"));
  ASSERT_TRUE(platform.command(R"(getz Telemetry {"seq": 8})"));
  for (int seq : {5, 6}) {
    auto r = platform.next("Telecontrol", "SetResp");
    ASSERT_TRUE(r) << seq;
    EXPECT_EQ(r->topic.rfind("ovra2/SetResp/SN4711/Telecontrol/lz4/", 0), 0u) << r->topic;
    vb::JsonPtr j = r->json();
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "result")->valueint, OVRA2_SUCCESS);
  }
  EXPECT_TRUE(vb::test::eventually(
      [&] { return rig.log.count(vb::LOG_STREAM_PROGRAM, "received message_type:Get function_id:Telemetry") == 2; }));
  EXPECT_EQ(events_of(LOG_OVRA2_NET), std::vector<std::string>({"EMS|1", "EMS|2", "EMS|1", "EMS|2"}));
  expect_strict(platform);
}

TEST(CloudCycle, ALoginAcknowledgementInNormalOperationRepeatsTheOneTimeReports) {
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  Broker &broker = site.broker;
  Platform &platform = *site.platform;
  mqtt_ovra2_var_t *v = rig.in_operation(broker);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(platform.count("DeviceInfo", 1000), 1);
  ASSERT_TRUE(platform.command(R"(respz Login {"seq": 1, "result": 0})"));
  ASSERT_TRUE(vb::test::eventually([&] { return v->ovra2_status == OVRA2_DEVREPORTING; }));
  rig.tick();
  EXPECT_EQ(v->ovra2_status, OVRA2_HEARTBEAT);
  EXPECT_EQ(platform.count("DeviceInfo", 1000), 2);
}

TEST(CloudCycle, TheOrderlyStopEndsTheCycleAndTheSession) {
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker);
  ASSERT_NE(v, nullptr);
  vb::cloud::cloud_stop();
  EXPECT_FALSE(v->mqtt_cycle_tid.running());
  EXPECT_EQ(mqtt_session_get_state(v->session), MQTT_DISCONNECTED);
  EXPECT_EQ(v->ovra2_status, OVRA2_CONNECTING);
  EXPECT_EQ(rig.clk->sleepers(), 0);
}

// ---- TLS and broker logins ----

struct tls_case {
  const char *name;
  int mode;
  bool own_ca;  // the broker's CA in the CA file (else another CA)
  bool logs_in;
};

TEST(CloudCycle, TlsModesAndBrokerLogins) {
  const tls_case cases[] = {
      {"CA only", 1, true, true},
      {"CA, client certificate and key", 2, true, true},
      {"a CA that signed nothing of the broker's", 1, false, false},
  };
  for (const tls_case &c : cases) {
    SCOPED_TRACE(c.name);
    SiteRig rig;
    vb::test::TestPki pki;
    std::filesystem::create_directories(rig.root.path("/pki"));
    ASSERT_TRUE(vb::test::make_test_pki(rig.root.path("/pki"), &pki));
    Broker broker(vb::test::BrokerTls{pki.ca_cert, pki.server_cert, pki.server_key, c.mode == 2});
    ASSERT_TRUE(broker.start());
    std::vector<std::string> tls = {"--ca", pki.ca_cert, "--cert", pki.client_cert, "--key", pki.client_key};
    Platform platform(broker.port(), tls);
    ASSERT_TRUE(platform.ready());
    ASSERT_TRUE(platform.command("ack Login on"));
    std::filesystem::create_directories(rig.root.path("/app/cert"));
    std::filesystem::copy_file(c.own_ca ? pki.ca_cert : pki.other_ca_cert, rig.root.path(MQTT_CA_FILE));
    std::filesystem::copy_file(pki.client_cert, rig.root.path(MQTT_CERT_FILE));
    std::filesystem::copy_file(pki.client_key, rig.root.path(MQTT_KEY_FILE));
    rig.settings("mqtt_ovra2", R"({"host": "localhost", "port": )" + std::to_string(broker.port()) +
                                   R"(, "enable_tls": )" + std::to_string(c.mode) + "}");
    mqtt_ovra2_var_t *v = rig.start("mqtt_ovra2", c.logs_in);
    ASSERT_NE(v, nullptr);
    rig.pass_start();
    if (c.logs_in) {
      EXPECT_TRUE(rig.tick_until(v, OVRA2_HEARTBEAT));
    } else {
      rig.tick(60);
      EXPECT_NE(mqtt_session_get_state(v->session), MQTT_CONNECTED);
      EXPECT_EQ(platform.count("Login", 500), 0);
    }
  }
}

TEST(CloudCycle, AWrongPasswordNeverLogsInAndNoPasswordIsLogged) {
  for (const char *pass : {"right-Pass-1", "wrong-Pass-2"}) {
    SCOPED_TRACE(pass);
    SiteRig rig;
    Broker broker;
    broker.require_password("site", "right-Pass-1");
    ASSERT_TRUE(broker.start());
    Platform platform(broker.port(), {"--user", "site", "--password", "right-Pass-1"});
    ASSERT_TRUE(platform.ready());
    ASSERT_TRUE(platform.command("ack Login on"));
    rig.settings_on("mqtt_ovra2", broker.port(), std::string(R"("user": "site", "pass": ")") + pass + "\"");
    const bool right = std::strcmp(pass, "right-Pass-1") == 0;
    mqtt_ovra2_var_t *v = rig.start("mqtt_ovra2", right);
    ASSERT_NE(v, nullptr);
    rig.pass_start();
    if (right) {
      EXPECT_TRUE(rig.tick_until(v, OVRA2_HEARTBEAT));
    } else {
      rig.tick(30);
      EXPECT_NE(v->ovra2_status, OVRA2_HEARTBEAT);
      EXPECT_NE(mqtt_session_get_state(v->session), MQTT_CONNECTED);
    }
    for (const vb::LogLine &l : rig.log.lines()) EXPECT_EQ(l.text.find("-Pass-"), std::string::npos) << l.text;
  }
}

TEST(CloudCycle, WithoutTheWriteSwitchTheSetTopicsAreNotSubscribed) {
  SiteRig rig;
  get_cabinet_info()->en_mqtt_ovra2_write = 0;
  Broker broker;
  broker.log_subscriptions();
  ASSERT_TRUE(broker.start());
  rig.settings_on("mqtt_ovra2", broker.port());
  ASSERT_NE(rig.start("mqtt_ovra2"), nullptr);
  // The client's own subscriptions lack the set topics; its management
  // sub-session (client id "<sn>_ovra2_dp") takes them whatever the switch,
  // for "Config" and "Upgrade".
  auto subscribed = [&](const std::string &client, const std::string &topic) {
    std::istringstream lines(broker.log());
    for (std::string line; std::getline(lines, line);)
      if (line.find(client + " ") != std::string::npos && line.find(topic) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(vb::test::eventually([&] {
    return subscribed("SN4711_mqtt_ovra2", "ovra2/Get/SN4711/+/lz4") &&
           subscribed("SN4711_ovra2_dp", "ovra2/Set/SN4711/+/lz4");
  })) << broker.log();
  EXPECT_FALSE(subscribed("SN4711_mqtt_ovra2", "ovra2/Set/")) << broker.log();
}

TEST(CloudCycle, TlsOutsideOneAndTwoIsPlain) {
  SiteRig rig;
  Broker broker;
  ASSERT_TRUE(broker.start());
  rig.settings_on("mqtt_ovra2", broker.port(), R"("enable_tls": 3)");
  EXPECT_NE(rig.start("mqtt_ovra2"), nullptr);  // connected to a plain listener
}

// ---- offline-store steps ----

TEST(CloudCycle, FullReportSlotsWithHistoryFollowTheLocalDay) {
  SiteRig rig;
  // 10:07:30 on 2026-01-01 (UTC); no broker: the steps run in every state.
  rig.clk->set_epoch_ms(1767225600000LL + (10 * 3600 + 7 * 60 + 30 - 21) * 1000LL);
  rig.settings("mqtt_ovra2", R"({"host": "127.0.0.1", "port": 1, "saveDisconnectData": 1, "reportInterval": 900})");
  rig.watch("report all data with history");
  mqtt_ovra2_var_t *v = rig.start("mqtt_ovra2", false);
  ASSERT_NE(v, nullptr);
  rig.pass_start();
  rig.tick(1);
  rig.tick(15 * 60 + 14 * 3600);  // to 00:22:31
  std::vector<int> seconds_of_day;
  for (int64_t t : rig.times_of("report all data with history")) seconds_of_day.push_back(static_cast<int>(t % 86400));
  ASSERT_GE(seconds_of_day.size(), 4u);
  EXPECT_EQ(seconds_of_day[0], 10 * 3600 + 7 * 60 + 30);
  EXPECT_EQ(seconds_of_day[1], 10 * 3600 + 15 * 60);
  EXPECT_EQ(seconds_of_day[2], 10 * 3600 + 30 * 60);
  // After midnight one at once, then on the slots again.
  const std::vector<int> tail(seconds_of_day.end() - 3, seconds_of_day.end());
  EXPECT_EQ(tail, std::vector<int>({23 * 3600 + 45 * 60, 0, 15 * 60}));
}

TEST(CloudCycle, TheDailyPurgeKeepsThirtyDays) {
  SiteRig rig;
  // 23:59:50, so the purge falls in the first ten seconds of the next day.
  const int64_t midnight = 1767225600LL + 86400;
  rig.clk->set_epoch_ms((midnight - 10 - 20) * 1000LL);
  rig.settings("mqtt_ovra2", R"({"host": "127.0.0.1", "port": 1, "saveDisconnectData": 1})");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  v->offline_db = std::make_unique<offline_db_s>();
  ASSERT_EQ(sqlite3_open(":memory:", &v->offline_db->db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec_command(v->offline_db->db, "CREATE TABLE ovra2_history(ID INTEGER, DATA TEXT)"), 0);
  const int64_t old31 = midnight - 31 * 86400, old29 = midnight - 29 * 86400;
  const std::string ins = "INSERT INTO ovra2_history VALUES(" + std::to_string(old31) + ", 'a'), (" +
                          std::to_string(old29) + ", 'b')";
  ASSERT_EQ(sqlite3_exec_command(v->offline_db->db, ins.c_str()), 0);
  mqtt_ovra2_start(v);
  rig.pass_start();
  rig.tick(9);  // up to 23:59:59
  auto rows = [&] {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(v->offline_db->db, "SELECT ID FROM ovra2_history ORDER BY ID", -1, &st, nullptr);
    std::vector<int64_t> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(rows(), std::vector<int64_t>({old31, old29}));
  rig.tick(1);  // 00:00:00
  EXPECT_EQ(rows(), std::vector<int64_t>({old29}));
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "delete history data!"), 1);
  rig.tick(20);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "delete history data!"), 1);
}

// ---- the dispatcher's common checks ----

struct dispatch_case {
  const char *name;
  const char *topic;
  std::string payload;
  int result;
  const char *log;  // a line the message leaves
};

TEST(CloudDispatch, CommonChecks) {
  const std::vector<char> z = vb::lz4_compress_text(R"({"seq": 3})", 10);
  const dispatch_case cases[] = {
      {"broken JSON", "ovra2/Get/SN4711/Telemetry", "{\"seq\": ", -1, "json parse error"},
      {"no seq", "ovra2/Set/SN4711/Telecontrol", R"({"tags": {"SetPower": 5}})", 0, "no seq!"},
      {"seq not a number", "ovra2/Set/SN4711/Telecontrol", R"({"seq": "5"})", 0, "no seq!"},
      {"a broken block", "ovra2/Get/SN4711/Telemetry/lz4", "\x01\x02\x03", -1, "Not enough space!!!"},
      {"compressed", "ovra2/Get/SN4711/Telemetry/lz4", std::string(z.begin(), z.end()), 0, "get mode 0"},
      {"strategy type", "ovra2/Get/SN4711/Schedule", R"({"seq": 4, "StratagyType": 5})", 0, "get mode 5"},
      {"another type", "ovra2/Post/SN4711/Telemetry", R"({"seq": 4})", 0, "seq 4!"},
  };
  for (const dispatch_case &c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
    ASSERT_NE(v, nullptr);
    mqtt_message_t msg{};
    msg.topic = c.topic;
    msg.payload = c.payload.data();
    msg.payloadLen = static_cast<int>(c.payload.size());
    EXPECT_EQ(vb::cloud::mqtt_handle_recv_msg(v, &msg), c.result);
    EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "pub topic [ovra2/SetResp"), 0);
  }
}

TEST(CloudDispatch, AnswersCarryTheRequestsSeqAndSeqZeroTakesTheClientsNext) {
  CloudRig rig;
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  auto send = [&](const char *payload) {
    mqtt_message_t msg{};
    msg.topic = "ovra2/Set/SN4711/Telecontrol";
    msg.payload = payload;
    msg.payloadLen = static_cast<int>(std::strlen(payload));
    return vb::cloud::mqtt_handle_recv_msg(v, &msg);
  };
  EXPECT_EQ(send(R"({"seq": 12, "tags": {"SetPower": 50}})"), 0);
  EXPECT_EQ(send(R"({"SEQ": 0})"), 0);  // member names without regard to case
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, R"(data:[{"funcId":"Telecontrol","lcSN":"SN4711","seq": 12,)"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, R"(data:[{"funcId":"Telecontrol","lcSN":"SN4711","seq": 1,)"), 1);
  EXPECT_EQ(v->seq.load(), 2u);
}

TEST(CloudDispatch, HeartbeatAcknowledgementsCountDownAndLoginOnesAdvanceTheState) {
  SiteRig rig;
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  v->offlinecount = 2;
  auto ack = [&](const char *func) {
    const std::string topic = std::string("ovra2/LcPostResp/SN4711/") + func;
    const char *payload = R"({"seq": 9, "result": 0})";
    mqtt_message_t msg{};
    msg.topic = topic.c_str();
    msg.payload = payload;
    msg.payloadLen = static_cast<int>(std::strlen(payload));
    return vb::cloud::mqtt_handle_recv_msg(v, &msg);
  };
  EXPECT_EQ(ack("HeartBeat"), 0);
  EXPECT_EQ(v->offlinecount.load(), 1);
  EXPECT_TRUE(vb::cloud::first_heartbeat_reported().load());
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "first heart report over!!"), 1);
  EXPECT_EQ(ack("HeartBeat"), 0);
  EXPECT_EQ(v->offlinecount.load(), 0);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "first heart report over!!"), 1);
  v->ovra2_status = OVRA2_CONNECTING;
  EXPECT_EQ(ack("Login"), 0);
  EXPECT_EQ(v->ovra2_status.load(), OVRA2_DEVREPORTING);
}

}  // namespace
