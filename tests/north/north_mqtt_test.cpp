// The station MQTT channels against private mosquitto brokers and a station
// script on paho (tests/peers/north_station.py): login and heartbeat
// timing, reports, Get and Set requests with north control, LZ4 channels,
// reconfiguration, TLS and broker logins. The loop thread runs on the
// manual clock; the sessions on real time.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/lz4_text.h"
#include "ems/ems_seams.h"
#include "logs/event_log.h"
#include "modbus/peer_process.h"
#include "north/north.h"
#include "north/north_mqtt.h"
#include "north/north_plans.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::Broker;
using vb::test::modbus::PeerProcess;

// The rig sets this serial as the board's VANTOR_BOARD_SN and each station script gets it through
// --sn, so both ends build the same topics, such as brelox/Post/SN0001/Login.
constexpr const char *kSn = "SN0001";
const std::string kStation = std::string(VB_SOURCE_DIR) + "/tests/peers/north_station.py";

// The map: a grid meter and an air conditioner (class "AC", whose devices
// are of type "AIRCOND").
constexpr const char *kMap = R"({"dev_class": [
  {"class_type": "GRID_METER", "name": "GRID_METER", "devs": [
    {"no": "GRID_METER_1", "name": "Grid meter", "tag_info": [["ActivePower", "realdata", "F32"], ["Alarm1", "alarm", "I32"]]}]},
  {"class_type": "AC", "name": "AIRCOND", "devs": [
    {"no": "AC1", "name": "Air conditioner", "tag_info": [["Temp", "realdata", "F32"], ["AcAlarm", "alarm", "I32"]]}]}
]})";

// A station entry on a broker (switched on unless extra says otherwise).
std::string entry(const std::string &name, int port, const std::string &extra = "") {
  // A plain text search for the quoted member name. Extras that bring their own "enable" suppress
  // the default one, so the object does not carry the member twice.
  const bool own_enable = extra.find("\"enable\"") != std::string::npos;
  return R"({"name": ")" + name + R"(", "host": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "user": "", "pass": "")" + (own_enable ? "" : R"(, "enable": 1)") +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The list opens with two switched-off standard entries, so the first station entry sits at
// position 2 counting from 0, although it becomes channel 0. The head, if there is one, goes in
// front of the list as top-level members.
std::string cfg(const std::vector<std::string> &entries, const std::string &head = "") {
  std::string s = "{" + (head.empty() ? "" : head + ", ") +
                  R"("standard": [{"name": "iec104", "enable": 0}, {"name": "modbus", "enable": 0})";
  for (const std::string &e : entries) s += ", " + e;
  return s + "]}";
}

// The member names of an object, in order.
std::vector<std::string> keys(const cJSON *object) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  // The macro follows the child links, which objects and arrays share, and does nothing for a null
  // object, so a missing object gives an empty list.
  cJSON_ArrayForEach(e, object) out.emplace_back(e->string != nullptr ? e->string : "");
  return out;
}

// The events of a code as "source|value|text".
std::vector<std::string> events_of(LOG_CODE_LIST code) {
  // The log reader takes a plain callback and a void pointer. The lambda therefore captures
  // nothing and reaches the wanted code and the result list through this struct.
  struct ctx_t {
    LOG_CODE_LIST code;
    std::vector<std::string> out;
  } ctx{code, {}};
  client_get_log_with_offset(
      -1, 1, get_all_log_num(),
      [](ONE_LOG_INFO *e, void *p) {
        auto *c = static_cast<ctx_t *>(p);
        // Events of other codes are passed over, so a test sees only its own kind. A null source
        // or text becomes an empty string, for example "|1|".
        if (e->log_code == c->code)
          c->out.push_back(std::string(e->no ? e->no : "") + "|" + std::to_string(e->value) + "|" +
                           (e->add ? e->add : ""));
        return 0;
      },
      &ctx);
  return ctx.out;
}

// A station script on a broker.
class Station {
 public:
  // The script is started at once and given up to 15 s to report "ready". A constructor cannot use
  // ASSERT, so the outcome is kept for the caller to check through ready().
  explicit Station(int port)
      : p_({"/usr/bin/python3", kStation, "--port", std::to_string(port), "--sn", kSn}) {
    ready_ = p_.wait_line("ready", 15000) == "ready";
  }
  bool ready() const { return ready_; }
  bool command(const std::string &line) { return p_.command(line); }
  // The next message on a topic ending with suffix: "z|p TEXT", or "".
  std::string next(const std::string &suffix, int limit_ms = 10000) {
    // Messages on other topics are read and dropped on the way to the wanted one, so a test has to
    // ask for messages in the order they arrive. The time limit applies to each wait for a line,
    // not to the whole search.
    for (;;) {
      const std::string line = p_.wait_line("rx ", limit_ms);
      if (line.empty()) return "";
      // For "rx brelox/Post/SN0001/Login p {...}" the topic ends at the first space and the caller
      // gets "p {...}".
      const std::string rest = line.substr(3);
      const auto sp = rest.find(' ');
      const std::string topic = rest.substr(0, sp);
      // The length is compared first because the subtraction would wrap around for a topic shorter
      // than the suffix.
      if (topic.size() >= suffix.size() && topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0)
        return rest.substr(sp + 1);
    }
  }
  // The JSON of the next message on a topic ending with suffix.
  vb::JsonPtr next_json(const std::string &suffix, char *kind = nullptr, int limit_ms = 10000) {
    const std::string m = next(suffix, limit_ms);
    // The kind letter and its space take two characters, and the JSON starts at offset 2. Null
    // comes back both when nothing arrived and when the text does not parse, so one ASSERT_TRUE on
    // the result covers both.
    if (m.size() < 2) return nullptr;
    if (kind != nullptr) *kind = m[0];
    return vb::JsonPtr(cJSON_Parse(m.c_str() + 2));
  }
  // Any "bad" line so far (an unreadable payload).
  std::string bad() { return p_.wait_line("bad ", 1); }

 private:
  PeerProcess p_;
  bool ready_ = false;
};

// The saved_ members are filled by their initialisers before the constructor body changes the
// globals they copy. The destructor body runs while all members still exist, and the temporary
// root, declared first, is removed last.
struct StationRig {
  vb::test::TempRoot root;
  vb::ScopedManualClock clk;
  vb::test::ScopedTimeZone tz{"UTC0"};
  vb::test::ScopedEnv sn{"VANTOR_BOARD_SN", kSn};
  vb::LogCapture log;
  vantor_bridge_t *var = nullptr;
  cabinet_info_tm saved_cab = *get_cabinet_info();
  int saved_control = get_north_control();
  int saved_level = g_ems_log_level;
  std::optional<vb::ScopedLcList> members;
  vb::ems::ems_seams_t saved_seams = vb::ems::ems_seams();
  int saved_segments = get_pcs_ctrl_var()->tou_max_num;

  StationRig() {
    // Set ahead of the loop below, which asks get_tou_max_num() how many periods need tags.
    get_pcs_ctrl_var()->tou_max_num = 4;
    vb::ems::ems_seams().north_plan_list = north_plan_row;
    // Many tests judge behaviour by counting log lines, so debug output is switched on for the
    // whole rig.
    g_ems_log_level = LOG_DEBUG;
    // Event log, channels and plans are process-wide. They are cleared here as well as in the
    // destructor, so that a test does not start with what another one left behind.
    vb::event_log_reset_for_test();
    vb::north::north_mqtt_reset_for_test();
    vb::north::north_plan_reset_for_test();
    cabinet_info_tm *cab = get_cabinet_info();
    cab->en_north_mqtt = 1;
    cab->ctrl_mode = 0;
    // The quote in the id is deliberate: a message that did not escape it would fail to parse at
    // the station.
    std::snprintf(cab->cab_id, sizeof cab->cab_id, "%s", "CAB\"7");
    std::snprintf(cab->cab_station_name, sizeof cab->cab_station_name, "%s", "Station");
    vb::tagdb::clear_root_for_test();
    var = vb::tagdb::make_root();
    channel_t *ems_chan = vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS);
    device_t *ems = vb::tagdb::add_device(ems_chan, "EMS", "EMS");
    vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(ems, "Forced", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    // A tag name with a quote in it, used by the EmsSet rows to check that names are escaped in
    // answers and kept as they are in events.
    vb::tagdb::add_tag(ems, "a\"b", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    // With four periods this makes 32 tags, from S1StHour to S4SOCLowerLimit. They are the tags in
    // which the schedule test looks for the applied plan.
    for (int n = 1; n <= get_tou_max_num(); ++n)
      for (const char *f : {"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower", "SOCUpperLimit", "SOCLowerLimit"})
        vb::tagdb::add_tag(ems, ("S" + std::to_string(n) + f).c_str(), TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    channel_t *chan = vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP);
    device_t *gm = vb::tagdb::add_device(chan, "GRID_METER_1", "METER");
    gm->dev_child_type = "GRID";
    vb::tagdb::add_tag(gm, "ActivePower", TYPE_TAG_FLOAT);
    vb::tagdb::add_tag(gm, "Alarm1", TYPE_TAG_INT);
    device_t *ac = vb::tagdb::add_device(chan, "AC1", "AIRCOND");
    vb::tagdb::add_tag(ac, "Temp", TYPE_TAG_FLOAT);
    vb::tagdb::add_tag(ac, "AcAlarm", TYPE_TAG_INT);
    // Three decimals on purpose: reports and DevData answers are expected to show 12.35, which
    // proves the rounding to two places.
    store("GRID_METER_1.ActivePower", 12.346);
    store("AC1.Temp", 21.5);
    // Only the map is written here. Each test writes its own settings file, and the test for
    // missing settings depends on there being none.
    vb::test::spit(root.path(MQT_NORTH_MAP_FILE), kMap);
  }
  ~StationRig() {
    // The interface and the plans are reset first, while the tag tree, the manual clock and the
    // temporary root they work with still exist.
    vb::north::north_mqtt_reset_for_test();
    vb::north::north_plan_reset_for_test();
    members.reset();
    vb::tagdb::clear_root_for_test();
    *get_cabinet_info() = saved_cab;
    // The globals go back to the values saved before the constructor ran, so tests of other suites
    // in the same process are not affected.
    vb::ems::ems_seams() = saved_seams;
    get_pcs_ctrl_var()->tou_max_num = saved_segments;
    set_north_control(saved_control);
    vb::event_log_reset_for_test();
    g_ems_log_level = saved_level;
  }

  tag_t *tag(const char *key) { return find_tag_by_name(var, key); }
  // Puts a value into a tag as if a device had just been read, stamped with the manual clock.
  // ASSERT_NE leaves only this function, so an unknown key fails the test without ending it.
  void store(const char *key, double v) {
    tag_t *t = tag(key);
    ASSERT_NE(t, nullptr) << key;
    tag_value_t tv{};
    // The type flag says which union member counts: 1 for to_float, 0 for to_int. Alarm1 is an
    // integer tag, so storing 1 fills to_int, and a fraction would be cut off.
    tv.type = t->data_type == TYPE_TAG_FLOAT ? 1 : 0;
    if (tv.type == 1)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    proto_set_tag(t, tv, vb::clock().mono_ms());
  }
  void write_cfg(const std::string &text) { vb::test::spit(root.path(MQT_NORTH_CFG_FILE), text); }
  // The argument is the slot in the channel array, not the "index" member of the entry: slot 0 may
  // well hold index 5. The reference points into live state, so each read gives the current value.
  mqt_north_channel_t &ch(int i) { return vb::north::mqt_north_state().channel[i]; }
  // Polls in real time and leaves the manual clock alone, because connecting and receiving go on
  // without ticks.
  bool wait_status(int i, int status, int limit_ms = 10000) {
    return vb::test::eventually([&] { return ch(i).comm_status == status; }, std::chrono::milliseconds(limit_ms));
  }
  // One second of the loop: it has run its ticks when it sleeps again
  // (the loop and the plan thread sleep on the clock).
  void tick(int seconds = 1) {
    // The clock moves one second at a time, so that the loop gets a turn at each second. Waiting
    // before the step makes sure both threads are parked and will notice it; waiting after it lets
    // their work finish before the test looks. The interface must be started first, as otherwise
    // the two sleepers are not there.
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clk->wait_for_sleepers(2));
      clk->advance(1000);
      ASSERT_TRUE(clk->wait_for_sleepers(2));
    }
  }
  // Counts the publish lines in the program log. The closing bracket is part of the search, so
  // "Login" does not match the topic "Login/lz4" of a compressed channel.
  int sent(const std::string &function) {
    return log.count(vb::LOG_STREAM_PROGRAM, std::string("pub topic [brelox/Post/") + kSn + "/" + function + "]");
  }
  // Starts the interface and waits for channel i to be connected.
  void start_connected(std::initializer_list<int> channels) {
    // No tick is needed here, since the sessions connect in real time. An ASSERT that fails ends
    // only this helper, not the calling test.
    ASSERT_EQ(common_north_mqtt_Init(), 0);
    for (int i : channels) ASSERT_TRUE(wait_status(i, COMM_STATUS_CONNECTED)) << "channel " << i;
  }
  // Logs channel i in through its station (which then answers logins).
  void log_in(Station &s, int i) {
    // A login refused earlier is repeated only 6 s after it was sent, so up to 8 ticks are allowed
    // to reach the next attempt. After each tick up to 2 s of real time are given for the reply.
    // The number of ticks used varies, so tests must not count on it.
    ASSERT_TRUE(s.command("login 1"));
    for (int k = 0; k < 8 && ch(i).comm_status != COMM_STATUS_LOGIN; ++k) {
      tick();
      wait_status(i, COMM_STATUS_LOGIN, 2000);
    }
    ASSERT_EQ(ch(i).comm_status, COMM_STATUS_LOGIN);
  }
};

// One channel on a broker of its own, with a station on it.
struct OneChannel : StationRig {
  // The broker is declared before the station, so the script is stopped first and its broker after
  // it. Both are gone before the base destructor resets the interface.
  Broker b;
  std::optional<Station> st;
  OneChannel() {
    EXPECT_TRUE(b.start());
    // The station can only be created now, because it needs the port of the started broker.
    st.emplace(b.port());
    EXPECT_TRUE(st->ready());
  }
  // Starts the interface with one entry (the rest of its members in extra)
  // and waits until it is connected.
  void start(const std::string &extra = "", const std::string &head = "") {
    // The single entry becomes channel 0, as the two standard entries before it take no channel.
    write_cfg(cfg({entry("A", b.port(), extra)}, head));
    start_connected({0});
  }
};

// ---- login and heartbeat -----------------------------------------------------------

TEST(NorthMqtt, LogsInAtTheFirstTickRepeatsARefusedLoginEveryLoginPlusOneSecondsThenBeats) {
  OneChannel r;
  Station &st = *r.st;
  r.start(R"("index": 2)", R"("heart_beat": 3)");
  EXPECT_NE(r.b.log().find(std::string(kSn) + "_UP_2"), std::string::npos) << "the id of the third entry";
  // Makes the station refuse logins until log_in() changes its mind further down.
  ASSERT_TRUE(st.command("login 0"));
  r.tick();
  char kind = 0;
  vb::JsonPtr login = st.next_json("/Login", &kind);
  ASSERT_TRUE(login);
  EXPECT_EQ(kind, 'p');
  EXPECT_EQ(keys(login.get()), (std::vector<std::string>{"funcId", "stationno", "stationname", "vendor", "protocol", "mi", "time"}));
  EXPECT_EQ(cJSON_GetObjectItem(login.get(), "mi")->valueint, 0);
  // The manual clock stands still between ticks, so the time in the message can be compared
  // exactly.
  EXPECT_EQ(cJSON_GetObjectItem(login.get(), "time")->valuedouble, static_cast<double>(vb::epoch_s()));
  EXPECT_STREQ(cJSON_GetObjectItem(login.get(), "stationno")->valuestring, "CAB\"7");
  // The refusal travels in real time. Waiting for it before the next tick keeps the clock from
  // running ahead of the reply.
  ASSERT_TRUE(vb::test::eventually([&] { return r.log.count(vb::LOG_STREAM_PROGRAM, "gateway login failed") == 1; }));
  EXPECT_EQ(r.ch(0).comm_status, COMM_STATUS_CONNECTED) << "a refused login keeps the connection";
  // The login went out at tick 1, so ticks 2 to 6 must stay quiet and tick 7, six seconds after
  // the first, sends the second one.
  r.tick(5);
  EXPECT_EQ(r.sent("Login"), 1) << "not again within login + 1 s";
  r.tick();
  EXPECT_EQ(r.sent("Login"), 2);
  login = st.next_json("/Login");
  ASSERT_TRUE(login);
  // The message number went from 0 to 1 with the second login.
  EXPECT_EQ(cJSON_GetObjectItem(login.get(), "mi")->valueint, 1);
  ASSERT_TRUE(vb::test::eventually([&] { return r.log.count(vb::LOG_STREAM_PROGRAM, "gateway login failed") == 2; }));

  // The last refused login was sent at tick 7, so the accepted one is due at tick 13, within the 8
  // ticks that log_in() allows.
  r.log_in(st, 0);
  EXPECT_EQ(r.sent("HeartBeat"), 0);
  r.tick();
  EXPECT_EQ(r.sent("HeartBeat"), 1) << "the first heartbeat at the next tick";
  vb::JsonPtr hb = st.next_json("/HeartBeat");
  ASSERT_TRUE(hb);
  EXPECT_EQ(keys(hb.get()), (std::vector<std::string>{"funcId", "stationno", "stationname", "vendor", "mi", "time"}));
  // With heart_beat set to 3, two more ticks bring nothing and the third brings the second
  // heartbeat.
  r.tick(2);
  EXPECT_EQ(r.sent("HeartBeat"), 1);
  r.tick();
  EXPECT_EQ(r.sent("HeartBeat"), 2) << "every heart_beat seconds";
  ASSERT_TRUE(vb::test::eventually([&] { return r.ch(0).heart_beat_lost_cnt == 0; })) << "the replies clear the count";
  // Two refused logins and the accepted one.
  EXPECT_EQ(r.sent("Login"), 3) << "no login once logged in";
}

TEST(NorthMqtt, WithoutHeartBeatAndLoginARefusedLoginIsRepeatedEverySixSeconds) {
  OneChannel r;
  r.start(R"("client_id": "own-id")");
  // A client_id in the entry is used for the connection as given.
  EXPECT_NE(r.b.log().find("own-id"), std::string::npos);
  r.tick();
  EXPECT_EQ(r.sent("Login"), 1);
  // Again one login at tick 1, none in ticks 2 to 6 and the next at tick 7, this time without any
  // timing in the settings.
  r.tick(5);
  EXPECT_EQ(r.sent("Login"), 1);
  r.tick();
  EXPECT_EQ(r.sent("Login"), 2);
  // The value in use when the settings have no heart_beat.
  EXPECT_EQ(vb::north::mqt_north_state().heart_beat, 60);
}

// ---- reports --------------------------------------------------------------------------

TEST(NorthMqtt, ReportsGoToLoggedInChannelsAndCabInfoToEveryChannelWithMasterAndSlaveOperation) {
  StationRig r;
  // Switches on master and slave operation, on which CabInfo depends; the rig starts with it off.
  get_cabinet_info()->ctrl_mode = 1;
  std::vector<lc_it> list(3);
  const char *names[] = {"Cab A", "Local", "Cab B"};
  // Members 0 and 2 are of the EMS type and the middle one is an LC. CabInfo must list only the
  // two EMS cabinets, so "Local" is missing from the expected text.
  for (int i = 0; i < 3; ++i) {
    std::snprintf(list[i].no, sizeof list[i].no, "M%d", i);
    std::snprintf(list[i].name, sizeof list[i].name, "%s", names[i]);
    list[i].type = i == 1 ? eLC_TYPE_LC : eLC_TYPE_EMS;
  }
  r.members.emplace(std::move(list));
  Broker b1, b2;
  ASSERT_TRUE(b1.start());
  ASSERT_TRUE(b2.start());
  Station s1(b1.port()), s2(b2.port());
  ASSERT_TRUE(s1.ready() && s2.ready());
  r.write_cfg(cfg({entry("A", b1.port(), R"("index": 2)"), entry("B", b2.port(), R"("index": 3)")}));
  r.start_connected({0, 1});
  // Only channel 0 is logged in. Channel 1 stays merely connected, to show which reports still
  // reach it.
  r.log_in(s1, 0);
  // Stored before the report tick, so that the alarm report has one alarm to carry.
  r.store("GRID_METER_1.Alarm1", 1);
  r.tick(5);  // the first report tick, 5 s after the start
  // In the order of the tick: PeriodReport, AlarmReport, CabInfo.
  vb::JsonPtr period = s1.next_json("/PeriodReport");
  ASSERT_TRUE(period);
  const cJSON *data = cJSON_GetObjectItem(period.get(), "data");
  // One element for each of the two devices in the map, the grid meter first.
  ASSERT_EQ(cJSON_GetArraySize(data), 2);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetArrayItem(data, 0), "tags"), "ActivePower")->valuedouble,
            12.35);
  vb::JsonPtr alarm = s1.next_json("/AlarmReport");
  ASSERT_TRUE(alarm);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(alarm.get(), "alarms")), 1);
  ASSERT_TRUE(s1.next_json("/CabInfo"));
  vb::JsonPtr cab = s2.next_json("/CabInfo");
  ASSERT_TRUE(cab) << "also on a channel not logged in";
  // Printing the list as compact text checks names, order and the absence of other members in one
  // comparison. The text belongs to the caller and is released with cJSON_free.
  vb::JsonPtr cabs = vb::JsonPtr(cJSON_Duplicate(cJSON_GetObjectItem(cab.get(), "cabs"), 1));
  char *text = cJSON_PrintUnformatted(cabs.get());
  EXPECT_STREQ(text, R"([{"name":"Cab A"},{"name":"Cab B"}])");
  cJSON_free(text);
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "channel 1 send data error"), 0) << "nothing tried where not logged in";
  // This wait also discards whatever else channel 1 has received, which no longer matters at this
  // point.
  EXPECT_EQ(s2.next("/PeriodReport", 500), "");
  // Ten seconds on: nothing due, no change, CabInfo not again within 300 s.
  r.tick(10);
  // One log line stands for the whole CabInfo report, although both brokers received it.
  EXPECT_EQ(r.sent("CabInfo"), 1);
  EXPECT_EQ(r.sent("PeriodReport"), 1);
  EXPECT_EQ(r.sent("AlarmReport"), 1);
}

TEST(NorthMqtt, NoCabInfoWithoutMasterAndSlaveOperation) {
  OneChannel r;
  r.start();
  // Fifteen seconds go well past the first report tick. CabInfo does not need a login, so its
  // absence here comes from the operating mode alone.
  r.tick(15);
  EXPECT_EQ(r.sent("CabInfo"), 0);
}

// ---- Get requests ---------------------------------------------------------------------

TEST(NorthMqtt, GetRequestsAreAnsweredOnlyOnceLoggedIn) {
  OneChannel r;
  Station &st = *r.st;
  r.start(R"("index": 2)");
  const std::string get = std::string("brelox/Get/") + kSn + "/";
  // The raw text completes the topic and adds the payload after a space, giving
  // brelox/Get/SN0001/DevData followed by the JSON.
  ASSERT_TRUE(st.command("pub " + get + R"(DevData {"mi": 5, "deviceType": "METER", "no": "GRID_METER_1"})"));
  EXPECT_EQ(st.next("/GetRsp/" + std::string(kSn) + "/DevData", 1000), "") << "dropped before login";
  r.log_in(st, 0);
  // A meter number naming the grid meter class finds the map's meter.
  ASSERT_TRUE(st.command("pub " + get + R"(DevData {"mi": 6, "deviceType": "METER", "no": "GRID_METER_1"})"));
  vb::JsonPtr a = st.next_json("/DevData");
  ASSERT_TRUE(a);
  // The number is that of the second request, so this is not a late answer to the dropped one with
  // 5.
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, 6);
  const cJSON *tags = cJSON_GetObjectItem(a.get(), "tags");
  // Only ActivePower is expected: Alarm1 is in the map as an alarm, not as realdata.
  ASSERT_EQ(cJSON_GetArraySize(tags), 1);
  EXPECT_EQ(cJSON_GetObjectItem(tags, "ActivePower")->valuedouble, 12.35);
  ASSERT_TRUE(st.command("pub " + get + R"(DevData {"mi": 7, "deviceType": "AIRCOND", "no": "AC1"})"));
  a = st.next_json("/DevData");
  ASSERT_TRUE(a);
  // A request whose type matches no map class is still answered, with an empty tag list.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(a.get(), "tags")), 0) << "the map class is AC";
  ASSERT_TRUE(st.command("pub " + get + R"(AllAlarm {"mi": 8})"));
  a = st.next_json("/AllAlarm");
  ASSERT_TRUE(a);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, 8);
  // Three requests that get no answer: one without a message number, one that is not JSON, and one
  // for an unknown function. The first two leave one log line each, counted below.
  ASSERT_TRUE(st.command("pub " + get + R"(AllAlarm {"no_mi": 1})"));
  ASSERT_TRUE(st.command("pub " + get + R"(AllAlarm not json)"));
  ASSERT_TRUE(st.command("pub " + get + R"(Unknown {"mi": 9})"));
  EXPECT_EQ(st.next("/GetRsp/" + std::string(kSn) + "/", 1000), "");
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "no mi!"), 1);
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "json parse error"), 1);
}

// ---- Set requests ---------------------------------------------------------------------

struct SetRig : StationRig {
  // Two channels on separate brokers: slot 0 has index 2 and slot 1 has index 3. Control is given
  // to 3, so station s3 may write and s2 may not.
  Broker b2, b3;
  std::optional<Station> s2, s3;
  SetRig() {
    EXPECT_TRUE(b2.start());
    EXPECT_TRUE(b3.start());
    s2.emplace(b2.port());
    s3.emplace(b3.port());
    EXPECT_TRUE(s2->ready() && s3->ready());
    write_cfg(cfg({entry("two", b2.port(), R"("index": 2)"), entry("three", b3.port(), R"("index": 3)")}));
    start_connected({0, 1});
    // Has to come before the first log_in(), whose ticks drive both channels. If s3 refused that
    // login, channel 1 would have to wait six seconds for its next one.
    EXPECT_TRUE(s3->command("login 1"));  // both answer the first login
    log_in(*s2, 0);
    log_in(*s3, 1);
    set_north_control(3);
  }
  static std::string set_topic(const std::string &function) { return std::string("brelox/Set/") + kSn + "/" + function; }
};

// A missing member and one that is not a string both give "", so an expected "" does not prove
// that the member was there.
std::string text_of(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

TEST(NorthMqtt, EmsSetIsCarriedOutAndAnsweredOnlyOnTheChannelHoldingControl) {
  SetRig r;
  ASSERT_TRUE(r.s2->command("pub " + SetRig::set_topic("EmsSet") + R"( {"mi": 1, "tags": {"SetPower": 40}})"));
  EXPECT_EQ(r.s2->next("/SetRsp/" + std::string(kSn) + "/EmsSet", 1000), "") << "not the controlling channel";
  EXPECT_TRUE(events_of(LOG_CODE_NORTH_MQTT_WRITE_POINT).empty());
  tag_t *power = r.tag("EMS.SetPower");
  // The write list is shared with other threads, so its size is read under the channel's lock.
  const auto queued = [power] {
    std::lock_guard lk(power->chan_ptr->list_rwlock);
    return power->chan_ptr->wirte_list.size();
  };
  EXPECT_EQ(queued(), 0u) << "nothing written";

  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("EmsSet") + R"( {"mi": 2, "tags": {"SetPower": 50}})"));
  vb::JsonPtr a = r.s3->next_json("/EmsSet");
  ASSERT_TRUE(a);
  EXPECT_EQ(keys(a.get()), (std::vector<std::string>{"identifier", "stationno", "stationname", "result", "mi", "timestamp",
                                            "errormsg"}));
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, 2);
  EXPECT_EQ(text_of(a.get(), "stationno"), "CAB\"7") << "escaped in the answer";
  // The event names the device as source, has value 1 for a write carried out, and gives channel
  // name, tag and value in its text.
  EXPECT_EQ(events_of(LOG_CODE_NORTH_MQTT_WRITE_POINT), (std::vector<std::string>{"EMS|1|three/:SetPower/50.000000"}));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(power->write_cache.to_float(), 50.0) << "queued to the tag";

  struct row {
    const char *tags;
    int result;
    const char *errormsg;
    std::vector<std::string> events;
  };
  // Forces EMS.Forced to 1, so that the row writing 3 to it meets a tag that refuses normal
  // writes.
  tag_value_t forced{};
  forced.type = 1;
  forced.value.to_float = 1;
  ASSERT_EQ(reflush_data_by_name_force(r.var, "EMS.Forced", &forced), 0);
  // Tags are handled one by one: in the first row SetPower is written although Nope fails, and the
  // answer has result 0 and names only the failure. Event value 2 marks a refused write. A value
  // of the wrong type leaves no event, and an empty tag object counts as success.
  const row rows[] = {
      {R"({"SetPower": 50, "Nope": 1})", 0, "EMS.Nope:can find tag  ",
       {"EMS|1|three/:SetPower/50.000000", "EMS|2|three/:EMS.Nope/1.000000"}},
      {R"({"Forced": 3})", 0, "EMS.Forced:have force set  ", {"EMS|2|three/:EMS.Forced/3.000000"}},
      {R"({"a\"b": 2})", 1, "", {"EMS|1|three/:a\"b/2.000000"}},
      {R"({"x\"y": 2})", 0, "EMS.x\"y:can find tag  ", {"EMS|2|three/:EMS.x\"y/2.000000"}},
      {R"({"SetPower": "50"})", 0, "EMS.SetPower:invalid value  ", {}},
      {R"({})", 1, "", {}},
  };
  // Raised before each use, so the rows carry 11 to 16, and an answer left over from another row
  // would be noticed.
  int mi = 10;
  for (const row &c : rows) {
    SCOPED_TRACE(c.tags);
    // Cleared for each row, so the events compared are only those of that request.
    vb::event_log_reset_for_test();
    ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("EmsSet") + " {\"mi\": " + std::to_string(++mi) +
                              ", \"tags\": " + c.tags + "}"));
    a = r.s3->next_json("/EmsSet");
    ASSERT_TRUE(a) << "the answer parses";
    EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, mi);
    EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, c.result);
    EXPECT_EQ(text_of(a.get(), "errormsg"), c.errormsg);
    EXPECT_EQ(events_of(LOG_CODE_NORTH_MQTT_WRITE_POINT), c.events);
  }
  // Unlike the empty object in the table, a missing "tags" member is an error.
  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("EmsSet") + R"( {"mi": 30})"));
  a = r.s3->next_json("/EmsSet");
  ASSERT_TRUE(a);
  EXPECT_EQ(text_of(a.get(), "errormsg"), "no tags");
  // An unknown Set function gets an error answer, whereas an unknown Get function is only dropped.
  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("Reboot") + R"( {"mi": 31})"));
  a = r.s3->next_json("/Reboot");
  ASSERT_TRUE(a);
  EXPECT_EQ(text_of(a.get(), "errormsg"), "no support function id");
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 0);
}

TEST(NorthMqtt, AScheduleIsStoredAppliedByThePlanThreadAndARefusedOneLeavesThePlanInUse) {
  SetRig r;
  // Today's date by the manual clock, in UTC to agree with the rig's time zone. A plan for another
  // day would not be the one applied at the next tick.
  const std::string today = [] {
    char d[32];
    const time_t now = static_cast<time_t>(vb::epoch_s());
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(d, sizeof d, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(d);
  }();
  // Hours and minutes without leading zeros, such as "8:30" and "12:0", must be accepted.
  const std::string good = R"({"mi": 3, "messages": [{"Date": ")" + today +
                           R"(", "Schedule": [{"StartTime": "8:30", "EndTime": "12:0", "Power": 100}]}]})";
  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("Schedule") + " " + good));
  vb::JsonPtr a = r.s3->next_json("/Schedule");
  ASSERT_TRUE(a);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 1);
  EXPECT_EQ(events_of(LOG_CODE_NORTH_MQTT_WRITE_PLAN), (std::vector<std::string>{"EMS|1|three"}));
  char file[128];
  // The plan file is numbered by the control index, here 3, not by the channel slot, which is 1.
  std::snprintf(file, sizeof file, NORTH_PLAN_FILE_FMT, 3);
  const std::string kept = vb::test::slurp(r.root.path(file));
  EXPECT_NE(kept.find("8:30"), std::string::npos);
  // Storing the plan does not touch the tags yet; the plan thread does that when the clock moves.
  r.tick();
  tag_value_t v{};
  ASSERT_EQ(read_data_form_tag_by_name(r.var, "EMS.S1Power", 0, &v), 0);
  EXPECT_EQ(v.value.to_int, 100) << "today's plan reached the period tags";
  // The start "8:30" is split over two tags, and 30 is its minute part.
  ASSERT_EQ(read_data_form_tag_by_name(r.var, "EMS.S1StMin", 0, &v), 0);
  EXPECT_EQ(v.value.to_int, 30);

  // This period has no Power, which makes the whole schedule a format error.
  const std::string bad = R"({"mi": 4, "messages": [{"Date": ")" + today +
                          R"(", "Schedule": [{"StartTime": "9:00", "EndTime": "10:0"}]}]})";
  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("Schedule") + " " + bad));
  a = r.s3->next_json("/Schedule");
  ASSERT_TRUE(a);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 0);
  EXPECT_EQ(text_of(a.get(), "errormsg"), "format error");
  EXPECT_EQ(vb::test::slurp(r.root.path(file)), kept) << "the file keeps the plan in use";
  // Asks the plan thread to apply the stored plans again. If the refused schedule had got into the
  // store, the tag would no longer read 100 after the tick.
  north_g_reflush_all_plan = 1;
  r.tick();
  ASSERT_EQ(read_data_form_tag_by_name(r.var, "EMS.S1Power", 0, &v), 0);
  EXPECT_EQ(v.value.to_int, 100) << "and so does the store";
  // The event log was not cleared in between, so the single event is that of the good schedule and
  // the refused one added none.
  EXPECT_EQ(events_of(LOG_CODE_NORTH_MQTT_WRITE_PLAN).size(), 1u);

  ASSERT_TRUE(r.s3->command("pub " + SetRig::set_topic("Schedule") + R"( {"mi": 5})"));
  a = r.s3->next_json("/Schedule");
  ASSERT_TRUE(a);
  EXPECT_EQ(text_of(a.get(), "errormsg"), "no messages");
}

TEST(NorthMqtt, AChannelWithoutIndexWritesWhileTheIec104SlaveHoldsControl) {
  OneChannel r;
  Station &st = *r.st;
  r.start();
  r.log_in(st, 0);
  // The entry has no index and so counts as 0, which is also the control value set here. The write
  // is therefore allowed.
  set_north_control(0);
  ASSERT_TRUE(st.command("pub brelox/Set/" + std::string(kSn) + R"(/EmsSet {"mi": 1, "tags": {"SetPower": 7}})"));
  vb::JsonPtr a = st.next_json("/EmsSet");
  ASSERT_TRUE(a);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 1);
  EXPECT_NE(r.log.count(vb::LOG_STREAM_PROGRAM, "index 0 shares write control with the IEC 104 slave"), 0);
}

TEST(NorthMqtt, AScheduleForAControlIndexBeyondThePlanStoreIsAFormatError) {
  OneChannel r;
  Station &st = *r.st;
  // Control and index are both 12, so the request passes the control check and is refused only
  // when the plan is to be stored.
  set_north_control(12);
  r.start(R"("index": 12)");
  r.log_in(st, 0);
  ASSERT_TRUE(st.command("pub brelox/Set/" + std::string(kSn) + R"(/Schedule {"mi": 2, "messages": []})"));
  vb::JsonPtr a = st.next_json("/Schedule");
  ASSERT_TRUE(a);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "result")->valueint, 0);
  EXPECT_EQ(text_of(a.get(), "errormsg"), "format error");
}

// ---- LZ4 -------------------------------------------------------------------------------

TEST(NorthMqtt, AnLz4ChannelAnswersCompressedAndDropsPayloadsItCannotRead) {
  OneChannel r;
  Station &st = *r.st;
  r.start(R"("lz4": 1, "index": 2)");
  // log_in() is not used here, because the test wants to look at the login message itself.
  ASSERT_TRUE(st.command("login 1"));
  r.tick();
  char kind = 0;
  ASSERT_TRUE(st.next_json("/Login/lz4", &kind)) << "the station reads the block";
  EXPECT_EQ(kind, 'z');
  ASSERT_TRUE(r.wait_status(0, COMM_STATUS_LOGIN)) << "the compressed reply logged it in";
  const std::string get = std::string("brelox/Get/") + kSn + "/AllAlarm";
  r.store("GRID_METER_1.Alarm1", 1);
  ASSERT_TRUE(st.command("publz4 " + get + R"(/lz4 {"mi": 11})"));
  vb::JsonPtr a = st.next_json("/AllAlarm/lz4", &kind);
  ASSERT_TRUE(a);
  EXPECT_EQ(kind, 'z');
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, 11);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(a.get(), "alarms")), 1);
  // This request is sent uncompressed, on the topic without the /lz4 ending.
  ASSERT_TRUE(st.command("pub " + get + R"( {"mi": 12})"));
  a = st.next_json("/AllAlarm/lz4", &kind);
  ASSERT_TRUE(a) << "a plain request is answered compressed too";
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "mi")->valueint, 12);
  // A zero-length block, one that does not fit 15 times its size, and bytes
  // that are no block at all.
  const std::string big(4000, 'x');
  // 4000 equal characters shrink to a block of under 267 bytes. Fifteen times its size is then
  // less than 4000, so the text cannot fit; the assertion below checks that this holds.
  const std::vector<char> block = vb::lz4_compress_text(big.c_str(), static_cast<int>(big.size()));
  ASSERT_LT(block.size() * 15, big.size());
  // No hex digits after the topic, so the payload is empty.
  ASSERT_TRUE(st.command("pubhex " + get + "/lz4"));
  ASSERT_TRUE(st.command("pubhex " + get + "/lz4 " +
                         vb::test::to_hex(reinterpret_cast<const uint8_t *>(block.data()), block.size())));
  ASSERT_TRUE(st.command("pubhex " + get + "/lz4 ff00ff00ff"));
  // One line for each of the three payloads. Waiting for all of them shows that they have been
  // handled before the check that no answer came.
  ASSERT_TRUE(vb::test::eventually([&] { return r.log.count(vb::LOG_STREAM_PROGRAM, "Not enough space!!!") == 3; }));
  EXPECT_EQ(st.next("/AllAlarm/lz4", 500), "");
  EXPECT_EQ(st.bad(), "") << "every payload the channel sent was readable";
  // Unreadable payloads cost the channel neither its connection nor its login.
  EXPECT_EQ(r.ch(0).comm_status, COMM_STATUS_LOGIN);
}

// ---- reconfiguration -------------------------------------------------------------------

TEST(NorthMqtt, SwitchingAChannelOffAndOnKeepsItsSessionAndAnAddedEntryTakesASlot) {
  StationRig r;
  Broker b;
  ASSERT_TRUE(b.start());
  r.write_cfg(cfg({entry("A", b.port(), R"("index": 2)")}));
  r.start_connected({0});
  // Kept only to compare addresses later, to show that switching off and on does not create a new
  // session.
  mqtt_session_t *session = r.ch(0).session;
  r.write_cfg(cfg({entry("A", b.port(), R"("index": 2, "enable": 0)")}));
  // The flag is how new settings are announced: the loop reads the file at its next tick and
  // clears the flag. The file has to be written before the flag is set.
  northcfg_change = true;
  r.tick();
  EXPECT_FALSE(northcfg_change);
  ASSERT_TRUE(r.wait_status(0, COMM_STATUS_IDLE));
  EXPECT_FALSE(r.ch(0).connect_flag);
  r.write_cfg(cfg({entry("A", b.port(), R"("index": 2)")}));
  northcfg_change = true;
  r.tick();
  ASSERT_TRUE(r.wait_status(0, COMM_STATUS_CONNECTED));
  EXPECT_EQ(r.ch(0).session, session) << "the same session object";

  r.write_cfg(cfg({entry("A", b.port(), R"("index": 2)"), entry("B", b.port(), R"("index": 4)")}));
  northcfg_change = true;
  r.tick();
  // A keeps slot 0 and the new entry is added behind it in slot 1.
  EXPECT_EQ(get_mqt_north_var()->channel_cnt, 2);
  ASSERT_TRUE(r.wait_status(1, COMM_STATUS_CONNECTED));
  EXPECT_EQ(r.ch(1).index, 4);

  // Two entries replaced by another one: matched by index.
  r.write_cfg(cfg({entry("C", b.port(), R"("index": 5)")}));
  // Index 5 matches neither 2 nor 4, so C takes over slot 0. Slot 1 has no entry any more and is
  // switched off.
  northcfg_change = true;
  r.tick();
  ASSERT_TRUE(r.wait_status(1, COMM_STATUS_IDLE));
  ASSERT_TRUE(r.wait_status(0, COMM_STATUS_CONNECTED));
  EXPECT_EQ(r.ch(0).index, 5);
  EXPECT_STREQ(r.ch(0).name, "C");
  EXPECT_EQ(r.ch(1).enable, 0);
}

TEST(NorthMqtt, EntriesBeyondTheEighthAndAChannelSwitchedOffAtStartAreHandled) {
  StationRig r;
  std::vector<std::string> entries;
  // All entries are switched off, so the made-up port 1 is not contacted.
  for (int i = 0; i < 9; ++i) entries.push_back(entry("E" + std::to_string(i), 1, R"("enable": 0)"));
  r.write_cfg(cfg(entries));
  ASSERT_EQ(common_north_mqtt_Init(), 0);
  EXPECT_EQ(get_mqt_north_var()->channel_cnt, 8);
  // Positions count from 0 and include the two standard entries: E0 is entry 2, so the ninth one,
  // E8, is entry 10.
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "station MQTT entry 10 refused"), 1);
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_BUSINESS, "北向mqtt通道未创建"), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.ch(i).comm_status, COMM_STATUS_IDLE);
  // Each entry has a "pass" member, so logging the settings text anywhere would show up here.
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "\"pass\""), 0) << "the settings text is never logged";
}

TEST(NorthMqtt, AMissingMapOrSettingsFileStartsNothing) {
  StationRig r;
  EXPECT_EQ(common_north_mqtt_Init(), -1) << "no settings";
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_BUSINESS, "北向mqtt任务初始化失败"), 1);
  EXPECT_EQ(vb::test::threads_named("n_mqtt_loop"), 0);
  r.write_cfg("not json");
  ASSERT_EQ(common_north_mqtt_Init(), 0) << "settings that do not parse leave no channel";
  EXPECT_EQ(get_mqt_north_var()->channel_cnt, 0);
  // The start before this succeeded, so the interface is reset before another start is tried.
  vb::north::north_mqtt_reset_for_test();
  // The settings file is still in place, so this time the failure can only come from the missing
  // map.
  std::remove(r.root.path(MQT_NORTH_MAP_FILE).c_str());
  EXPECT_EQ(common_north_mqtt_Init(), -1) << "no map";
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_BUSINESS, "请生成mqtt北向点表后重新启动程序"), 1);
}

// ---- TLS and broker logins ---------------------------------------------------------------

TEST(NorthMqtt, ATlsEntryVerifiesTheBrokerAndAWrongPasswordIsRetried) {
  StationRig r;
  vb::test::TestPki pki;
  std::filesystem::create_directories(r.root.path("/pki"));
  ASSERT_TRUE(vb::test::make_test_pki(r.root.path("/pki"), &pki));
  Broker tls(vb::test::BrokerTls{pki.ca_cert, pki.server_cert, pki.server_key, false});
  ASSERT_TRUE(tls.start());
  Broker locked;
  locked.require_password("station", "right");
  ASSERT_TRUE(locked.start());
  // The channel takes its CA certificate from this path under the root, so the file has to be
  // there before the start.
  vb::test::spit(r.root.path("/app/cert/mqtt_server_cacert.pem"), vb::test::slurp(pki.ca_cert));
  // Written out by hand because entry() fixes the host and leaves user and password empty.
  r.write_cfg(cfg({R"({"name": "T", "host": "localhost", "port": )" + std::to_string(tls.port()) +
                       R"(, "user": "", "pass": "", "enable": 1, "tls": 1})",
                   R"({"name": "W", "host": "127.0.0.1", "port": )" + std::to_string(locked.port()) +
                       R"(, "user": "station", "pass": "wrong", "enable": 1})"}));
  // start_connected() is not used, as the second channel is not going to connect.
  ASSERT_EQ(common_north_mqtt_Init(), 0);
  EXPECT_TRUE(r.wait_status(0, COMM_STATUS_CONNECTED)) << "the broker's certificate verified";
  // A single refusal would not show a retry, so at least two are awaited.
  EXPECT_TRUE(vb::test::eventually(
      [&] { return r.log.count(vb::LOG_STREAM_PROGRAM, "broker refused the connection") >= 2; },
      std::chrono::seconds(10)))
      << "refused, and tried again";
  EXPECT_EQ(r.ch(1).comm_status, COMM_STATUS_CONNECTING);
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "wrong"), 0) << "the password is never logged";

  // Another CA: the broker is not trusted, and the channel keeps trying.
  vb::north::north_mqtt_reset_for_test();
  // The CA is exchanged while the interface is reset, so the next start reads the other one.
  vb::test::spit(r.root.path("/app/cert/mqtt_server_cacert.pem"), vb::test::slurp(pki.other_ca_cert));
  // The broker notes a connection when it is opened, before the certificate is judged, so its log
  // also shows attempts that fail in the handshake.
  const auto connections = [&] {
    const std::string l = tls.log();
    int n = 0;
    for (auto at = l.find("New connection from"); at != std::string::npos; at = l.find("New connection from", at + 1))
      ++n;
    return n;
  };
  // The broker has been running since the first half and its log still holds those connections, so
  // only the increase counts. Two more mean a first attempt and a retry.
  const int before = connections();
  ASSERT_EQ(common_north_mqtt_Init(), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return connections() >= before + 2; }, std::chrono::seconds(10)));
  EXPECT_NE(r.ch(0).comm_status, COMM_STATUS_CONNECTED);
}

}  // namespace
