// The cabinet-information sync: members applied by the key table with
// their conversions, refusals, the record and its file, and against two
// brokers with the fake platform the changes from each side with their
// answers and announcements, the announcement after every acknowledged
// login, and the one critical section for changes from several threads.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <barrier>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ovra2_cabinet.h"
#include "cloud/ovra2_client.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "uaserver/cloud_seams.h"
#include "cloud_rig.h"

namespace {

using vb::test::cloud::CloudRig;
using vb::test::cloud::Platform;
using vb::test::cloud::platform_msg;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

// Null for text that is not JSON, which is why callers assert on the result before using it.
vb::JsonPtr parse(const char *text) { return vb::JsonPtr(cJSON_Parse(text)); }

// The zeroed buffer makes the result an empty text if the read writes nothing.
std::string cab_text(const char *key) {
  char buf[256] = {};
  read_cabinet_info_by_name(key, buf);
  return buf;
}
// The odd start value sets a read that wrote nothing apart from a real 0.
int cab_int(const char *key) {
  int v = -12345;
  read_cabinet_info_by_name(key, &v);
  return v;
}

// Writes a cabinet key directly, text or integer.
void put(const char *key, const char *text) { write_cabinet_info_by_name(key, text); }
// The write function takes an untyped pointer: the text version passes the text itself, this one
// the address of the integer. The type given here must fit the key's type in the cabinet table.
void put(const char *key, int value) { write_cabinet_info_by_name(key, &value); }

// The file lies under the rig's scratch root, so each rig has a record file of its own.
std::string record_file(const CloudRig &rig) { return rig.root.path(SYNC_CABINET_INFO_RECORD_FILE); }

// What the sync changes besides the cloud rig's globals: the record, the
// save flag and the OPC UA hook table; the cabinet starts from known values.
struct CabinetRig : SiteRig {
  // Both initialisers run before the constructor body changes what they save.
  bool saved_flag = get_pcs_ctrl_var()->cabinet_save;
  vb::uaserver::cloud_seams_t saved_seams = vb::uaserver::cloud_seams();
  CabinetRig() {
    // Forgets the record of an earlier test; a newer time left in memory would make this test's
    // changes count as outdated.
    vb::cloud::cabinet_info_record_reset_for_test();
    put("name", "Cab A");
    put("station_name", "Site A");
    put("tenant_id", "T-1");
    put("id", "C-0001");
    put("capacity", 100);
    put("power", 50);
    // Lowered after the writes above, so that a raised flag in a test comes from the sync and not
    // from this preparation.
    get_pcs_ctrl_var()->cabinet_save = false;
  }
  // The client is reset before the record, so it cannot fill the record again. The cabinet's
  // values are not put back; the next rig writes its own starting values.
  ~CabinetRig() {
    vb::cloud::cloud_reset_for_test();
    vb::cloud::cabinet_info_record_reset_for_test();
    vb::uaserver::cloud_seams() = saved_seams;
    get_pcs_ctrl_var()->cabinet_save = saved_flag;
  }
};

// One object per row, applied to a fresh cabinet. A member that cannot be converted is skipped
// with a log line and its key keeps the old value, yet the call as a whole returns 0: capacity
// "4x2" leaves 100, the value from the rig. Fractions are cut (3.7 gives 3) and an empty text
// gives 0. Key names are case-sensitive, and unknown ones are passed over.
TEST(CloudCabinetApply, EveryKeyOfTheTableTakesItsMemberWithConversions) {
  struct row {
    const char *info;
    const char *key;
    // Also selects the check: with a text the key is read as text and value is ignored, with
    // nullptr it is read as an integer.
    const char *text;  // expected text of a text key, or nullptr
    int value;         // expected value of an integer key
    const char *log;   // a line the member leaves, or nullptr
  } cases[] = {
      {R"({"name": "North 1"})", "name", "North 1", 0, nullptr},
      {R"({"station_name": ""})", "station_name", "", 0, nullptr},
      {R"({"location": "1.5,2.5"})", "location", "1.5,2.5", 0, nullptr},
      {R"({"tenant_id": 4711})", "tenant_id", "4711", 0, nullptr},
      {R"({"tenant_id": -3})", "tenant_id", "-3", 0, nullptr},
      {R"({"tenant_id": 12.5})", "tenant_id", "12.5", 0, nullptr},
      {R"({"capacity": 215})", "capacity", nullptr, 215, nullptr},
      {R"({"capacity": 3.7})", "capacity", nullptr, 3, nullptr},
      {R"({"capacity": "430"})", "capacity", nullptr, 430, nullptr},
      {R"({"capacity": "-12"})", "capacity", nullptr, -12, nullptr},
      {R"({"capacity": ""})", "capacity", nullptr, 0, nullptr},
      {R"({"capacity": "4x2"})", "capacity", nullptr, 100, "is not a whole decimal number"},
      {R"({"capacity": "12.5"})", "capacity", nullptr, 100, "is not a whole decimal number"},
      {R"({"capacity": "99999999999"})", "capacity", nullptr, 100, "is not a whole decimal number"},
      {R"({"capacity": 1e12})", "capacity", nullptr, 100, "out of range"},
      {R"({"power": true})", "power", nullptr, 50, "not a number or text"},
      {R"({"name": null})", "name", "Cab A", 0, "not a text or number"},
      {R"({"en_tag_map": 1})", "en_tag_map", nullptr, 1, nullptr},
      {R"({"Name": "other case", "nokey": 5})", "name", "Cab A", 0, nullptr},
      {R"({"power": 75, "name": "Two"})", "power", nullptr, 75, nullptr},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.info);
    CabinetRig rig;
    // The rig does not set this key, and one row expects it to become 1, so it has to start from
    // 0.
    put("en_tag_map", 0);
    // Lowered once more, because the line above wrote to the cabinet after the rig had lowered it.
    get_pcs_ctrl_var()->cabinet_save = false;
    vb::JsonPtr info = parse(c.info);
    ASSERT_TRUE(info);
    // The present time is newer than the record the rig has just reset, so the time check lets
    // every row through.
    EXPECT_EQ(set_cabinet_info(info.get(), "webui", vb::epoch_s()), 0);
    if (c.text != nullptr)
      EXPECT_EQ(cab_text(c.key), c.text);
    else
      EXPECT_EQ(cab_int(c.key), c.value);
    // Holds for the rows with a refused member too: the flag follows the accepted call, not an
    // actual change of value.
    EXPECT_TRUE(get_pcs_ctrl_var()->cabinet_save.load());
    if (c.log != nullptr) {
      EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    }
  }
}

// A refused call returns -1 and leaves the cabinet, the save flag, the record in memory and its
// file exactly as they were.
TEST(CloudCabinetApply, RefusalsTouchNothing) {
  // The first four rows use a time ten seconds later, which would be accepted, so their refusal
  // comes from the named defect. The last two have valid content and fail on the time alone: it
  // must be strictly later than the recorded one.
  const time_t recorded = 1'700'000'000;
  struct row {
    const char *what;
    const char *info;  // nullptr: no object
    const char *source;
    time_t set_time;
  } cases[] = {
      {"no information", nullptr, "webui", recorded + 10},
      {"no source", R"({"name": "X"})", nullptr, recorded + 10},
      {"empty source", R"({"name": "X"})", "", recorded + 10},
      {"not an object", R"(["name", "X"])", "webui", recorded + 10},
      {"the recorded time", R"({"name": "X", "capacity": 9})", "webui", recorded},
      {"an older time", R"({"name": "X", "capacity": 9})", "mqtt_ovra2", recorded - 1},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.what);
    CabinetRig rig;
    // Gives the time check something to compare with and creates the file whose text is compared
    // at the end.
    save_cabinet_info_record("mqtt_stactrl", recorded);
    const std::string file = vb::test::slurp(record_file(rig));
    // Lowered after the record is saved, so the check below sees what the refused call did.
    get_pcs_ctrl_var()->cabinet_save = false;
    // A null text becomes a null object, which is how the first row passes no information at all.
    vb::JsonPtr info = c.info != nullptr ? parse(c.info) : nullptr;
    EXPECT_EQ(set_cabinet_info(info.get(), c.source, c.set_time), -1);
    EXPECT_EQ(cab_text("name"), "Cab A");
    EXPECT_EQ(cab_int("capacity"), 100);
    EXPECT_FALSE(get_pcs_ctrl_var()->cabinet_save.load());
    const sync_cabinet_info_t rec = cabinet_info_record_copy();
    EXPECT_EQ(rec.set_time, recorded);
    EXPECT_STREQ(rec.source, "mqtt_stactrl");
    EXPECT_EQ(vb::test::slurp(record_file(rig)), file);
  }
}

// Tests the question alone, without applying anything, so all rows can share one cabinet with "Cab
// A" and "Site A". An empty name differs and counts as a change; the number 5 does not count, as
// it is no text.
TEST(CloudCabinetApply, OnlyAChangedNameOrStationNameIsASyncChange) {
  CabinetRig rig;
  struct row {
    const char *member;
    int sync;
  } cases[] = {
      {R"({"name": "Cab B"})", 1},         {R"({"station_name": "Site B"})", 1},
      {R"({"name": "Cab A"})", 0},         {R"({"station_name": "Site A"})", 0},
      {R"({"name": ""})", 1},              {R"({"name": 5})", 0},
      {R"({"tenant_id": "T-2"})", 0},      {R"({"capacity": 7})", 0},
      {R"({"unknown": "Cab B"})", 0},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.member);
    vb::JsonPtr o = parse(c.member);
    ASSERT_TRUE(o);
    // The function takes the member itself, not the object around it, hence the child of the
    // parsed object.
    EXPECT_EQ(is_sync_cabinet_info(o->child), c.sync);
  }
  EXPECT_EQ(is_sync_cabinet_info(nullptr), 0);
}

TEST(CloudCabinetRecord, SavedFormattedAndLoadedBack) {
  {
    CabinetRig rig;
    // 47 characters, of which the record keeps the first 31, so the text read back ends in
    // "thirt".
    save_cabinet_info_record("a-source-name-longer-than-thirty-one-characters", 1'767'225'601);
    const std::string text = vb::test::slurp(record_file(rig));
    EXPECT_NE(text.find("\n\t"), std::string::npos) << text;  // formatted
    vb::JsonPtr j = parse(text.c_str());
    ASSERT_TRUE(j) << text;
    EXPECT_STREQ(vb::json_text(j.get(), "source"), "a-source-name-longer-than-thirt");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "set_time")->valuedouble, 1'767'225'601);
    // No temporary file is left beside it.
    for (const auto &e : std::filesystem::directory_iterator(rig.root.path("/app/temp")))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // The two members are loaded independently: one of the wrong type leaves its old value while the
  // other is still taken. So a text "77" keeps the time 5 but takes the source, and a numeric
  // source keeps "before" but takes the time 88. The 40-digit source is cut to 31 characters.
  struct row {
    const char *what;
    const char *file;  // nullptr: none
    time_t set_time;
    const char *source;
    const char *log;
  } cases[] = {
      {"both", R"({"source": "webui", "set_time": 77})", 77, "webui", nullptr},
      {"a text time", R"({"source": "mqtt_ovra2", "set_time": "77"})", 5, "mqtt_ovra2", nullptr},
      {"a number source", R"({"source": 3, "set_time": 88})", 88, "before", nullptr},
      {"a long source", R"({"source": "0123456789012345678901234567890123456789"})", 5,
       "0123456789012345678901234567890", nullptr},
      {"not JSON", "{source", 5, "before", "is not a JSON object"},
      {"no file", nullptr, 5, "before", nullptr},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.what);
    CabinetRig rig;
    // Known values in memory, so that a member the load does not take can be recognised by
    // "before" or 5.
    save_cabinet_info_record("before", 5);
    if (c.file != nullptr)
      vb::test::spit(record_file(rig), c.file);
    else
      std::filesystem::remove(record_file(rig));
    // Reads the file over the record in memory; a missing or unreadable file leaves that record
    // alone.
    init_sync_cabinet_info_record();
    const sync_cabinet_info_t rec = cabinet_info_record_copy();
    EXPECT_EQ(rec.set_time, c.set_time);
    EXPECT_STREQ(rec.source, c.source);
    if (c.log != nullptr) {
      EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    }
  }
}

// Covers the two ends of an announcement: the platform's acknowledgement of it and a publish that
// fails. Neither is passed on as an error by the return value; both show in the log.
TEST(CloudCabinetSync, AcknowledgementsAndFailedPublishesAreLogged) {
  CabinetRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  rig.settings_on("mqtt_ovra2", site.broker.port());
  mqtt_ovra2_var_t *v = rig.start("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  // Through the dispatcher: the platform's acknowledgement with a failure.
  ASSERT_TRUE(site.platform->command(R"(resp CabinetInfo {"funcId": "CabinetInfo", "seq": 9, "result": 2})"));
  EXPECT_TRUE(vb::test::eventually(
      [&] { return rig.log.count(vb::LOG_STREAM_PROGRAM, "sync_cabinet_info_response failed, result: 2") == 1; }));
  // A result that is missing or is no number is treated as -1, so even the text "0" counts as a
  // failure.
  struct row {
    const char *ack;
    const char *log;  // nullptr: nothing logged
  } cases[] = {
      {R"({"funcId": "CabinetInfo", "seq": 4, "result": 0})", nullptr},
      {R"({"funcId": "CabinetInfo", "seq": 4, "result": 3})", "sync_cabinet_info_response failed, result: 3"},
      {R"({"funcId": "CabinetInfo", "seq": 4})", "sync_cabinet_info_response failed, result: -1"},
      {R"({"result": "0"})", "sync_cabinet_info_response failed, result: -1"},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.ack);
    // Emptied for each row, so the exact counts below concern one acknowledgement.
    rig.log.clear();
    vb::JsonPtr root = parse(c.ack);
    // Returns 0 for a failure reported by the platform as well; -1 is kept for missing arguments,
    // as checked after the loop.
    EXPECT_EQ(sync_cabinet_info_response(v, root.get()), 0);
    EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "sync_cabinet_info_response failed"), c.log ? 1 : 0);
    if (c.log != nullptr) {
      EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    }
  }
  vb::JsonPtr ok = parse(R"({"result": 0})");
  EXPECT_EQ(sync_cabinet_info_response(nullptr, ok.get()), -1);
  EXPECT_EQ(sync_cabinet_info_response(v, nullptr), -1);

  rig.log.clear();
  mqtt_ovra2_var_t *off = mqtt_ovra2_client_init("mqtt_stactrl");  // not started: publishing fails
  ASSERT_NE(off, nullptr);
  // Still 0 although nothing could be sent: a caller learns of the failed publish from the log
  // alone.
  EXPECT_EQ(publish_sync_cabinet_info_payload(off, "webui", 5), 0);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "mqtt_publish_message failed, topic: ovra2/LcPost/SN4711/CabinetInfo"),
            1);
  for (const vb::LogLine &l : rig.log.lines(vb::LOG_STREAM_PROGRAM))
    if (l.text.find("mqtt_publish_message failed") != std::string::npos) {
      // The low three bits of a syslog priority are the severity, and 3 is an error.
      EXPECT_EQ(l.priority & 7, 3);
    }
  EXPECT_EQ(publish_sync_cabinet_info_payload(nullptr, "webui", 5), -1);
}

// Both clients connected, each to a broker with the platform, which reach
// the sync through the command dispatcher; their cycles stay before their
// first tick, so only the sync sends anything.
struct TwoSites : CabinetRig {
  // These brokers are destroyed before the base rig's destructor body runs, which is why this
  // struct's own destructor has to reset the clients first.
  PlatformSite cloud, station;
  mqtt_ovra2_var_t *ovra2 = nullptr, *stactrl = nullptr;
  // Read before the constructor body sets the new value.
  int saved_control = get_north_control();
  TwoSites() {
    set_north_control(-1);  // the platforms' set commands are carried out
    // An early return leaves both clients null, which ready() reports to the test.
    if (!cloud.up() || !station.up()) return;
    settings_on("mqtt_ovra2", cloud.broker.port());
    settings_on("mqtt_stactrl", station.broker.port());
    ovra2 = start("mqtt_ovra2");
    stactrl = start("mqtt_stactrl");
  }
  ~TwoSites() {
    // Ends the clients while their brokers still exist and before the control setting changes
    // back. The base destructor resets again, by then with no client left.
    vb::cloud::cloud_reset_for_test();
    set_north_control(saved_control);
  }
  bool ready() const { return ovra2 != nullptr && stactrl != nullptr; }
  Platform &platform(bool of_cloud) { return of_cloud ? *cloud.platform : *station.platform; }
};

// The "message" of an announcement, checked against the cabinet and the
// record it should carry.
void expect_announcement(const platform_msg &m, const char *sour, time_t time) {
  // The function returns void because the ASSERT macros need that. A failed ASSERT leaves just
  // this function, so the caller goes on with its own checks.
  EXPECT_NE(m.topic.find("ovra2/LcPost/SN4711/CabinetInfo"), std::string::npos) << m.topic;
  vb::JsonPtr j = m.json();
  ASSERT_TRUE(j) << m.text;
  EXPECT_STREQ(vb::json_text(j.get(), "funcId"), "CabinetInfo");
  EXPECT_STREQ(vb::json_text(j.get(), "lcSN"), vb::test::cloud::kSn);
  // The number itself is left open, as an announcement carries no number the test has chosen.
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(j.get(), "seq")));
  const cJSON *msg = cJSON_GetObjectItem(j.get(), "message");
  ASSERT_TRUE(cJSON_IsObject(msg)) << m.text;
  EXPECT_STREQ(vb::json_text(msg, "sour"), sour);
  EXPECT_EQ(cJSON_GetObjectItem(msg, "time")->valuedouble, static_cast<double>(time));
  const cJSON *info = cJSON_GetObjectItem(msg, "info");
  ASSERT_TRUE(cJSON_IsObject(info)) << m.text;
  // Compared with the cabinet as it is now, not with fixed texts, so this has to be called before
  // the cabinet is changed again.
  EXPECT_EQ(vb::json_text(info, "name"), cab_text("name"));
  EXPECT_EQ(vb::json_text(info, "station_name"), cab_text("station_name"));
  EXPECT_EQ(vb::json_text(info, "tenant_id"), cab_text("tenant_id"));
  EXPECT_EQ(vb::json_text(info, "id"), cab_text("id"));
  EXPECT_EQ(cJSON_GetObjectItem(info, "capacity")->valuedouble, cab_int("capacity"));
  EXPECT_EQ(cJSON_GetObjectItem(info, "power")->valuedouble, cab_int("power"));
}

// The side a change comes from: the web UI and the master call functions directly, the two
// platforms send a command through their broker.
enum class from { webui, cloud, station, master };

// Each row sets a known state, lets one side make a change and then checks the cabinet, the
// record, its file, the answer and the announcements. An accepted change of a name made by one
// platform is announced to the other one, a change by the web UI or the master to both.
TEST(CloudCabinetSync, ChangesFromEverySideWithTheirAnswersAndAnnouncements) {
  TwoSites rig;
  ASSERT_TRUE(rig.ready());
  // Connects the OPC UA hook table to the real function; the rig puts the saved table back.
  vb::uaserver::cloud_seams().set_cabinet_info = set_cabinet_info;
  const time_t now = static_cast<time_t>(vb::epoch_s());
  // 100 seconds in the past, so that changes made with the present time are newer than the record.
  const time_t rec_time = now - 100;
  struct row {
    const char *what;
    from side;
    const char *message;  // web UI / master: the object applied; platforms: the command's "message"
    // The special value -99 sends the command without any "time" member.
    time_t cmd_time;      // a platform's "time", relative to the recorded time
    // An older or missing time brings no answer; the sender gets the recorded state announced
    // instead. An equal time is answered with -1 and no announcement.
    int answer;           // "result" of the answer; 99: no answer
    const char *key;      // a cabinet key and its expected text afterwards
    const char *text;
    const char *rec_source;  // the record afterwards
    // The shift by two keeps 0 and 1 free for their special meanings: a command one second after
    // the recorded time is written as 3, one five seconds after it as 7.
    time_t rec_time;         // 0: the recorded time unchanged; 1: now; else recorded + this - 2
    // Both stay false if neither the name nor the station name changed: the capacity or power is
    // applied, but the record keeps its source and time.
    bool to_cloud, to_station;  // announced on the cloud's / the station controller's platform
  } cases[] = {
      {"web UI renames", from::webui, R"({"name": "Cab W"})", 0, 99, "name", "Cab W", "webui", 1, true, true},
      {"web UI changes only the capacity", from::webui, R"({"capacity": 300, "name": "Cab A"})", 0, 99,
       "capacity", "300", "mqtt_stactrl", 0, false, false},
      {"cloud, one second later, new station name", from::cloud,
       R"({"info": {"station_name": "Site C"}})", 1, 0, "station_name", "Site C", "mqtt_ovra2", 3, false,
       true},
      {"station controller renames later", from::station, R"({"info": {"name": "Cab S"}})", 5, 0, "name",
       "Cab S", "mqtt_stactrl", 7, true, false},
      {"cloud, an older time", from::cloud, R"({"info": {"name": "Cab Old", "capacity": 1}})", -1, 99, "name",
       "Cab A", "mqtt_stactrl", 0, true, false},
      {"cloud, no time at all", from::cloud, R"({"info": {"name": "Cab Old"}})", -99, 99, "name", "Cab A",
       "mqtt_stactrl", 0, true, false},
      {"cloud, the recorded time", from::cloud, R"({"info": {"name": "Cab Same"}})", 0, -1, "name", "Cab A",
       "mqtt_stactrl", 0, false, false},
      {"cloud, no info", from::cloud, R"({"name": "Cab N"})", 1, 99, "name", "Cab A", "mqtt_stactrl", 0, false,
       false},
      {"cloud, a later time, nothing synchronised", from::cloud, R"({"info": {"power": "60"}})", 1, 0, "power",
       "60", "mqtt_stactrl", 0, false, false},
      {"master pushes the member name", from::master, R"({"name": "Member 2"})", 0, 99, "name", "Member 2",
       "webui", 1, true, true},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.what);
    // Known state: the cabinet's values, a record, nothing waiting.
    put("name", "Cab A");
    put("station_name", "Site A");
    put("capacity", 100);
    put("power", 50);
    // Written directly, so every row starts from the same source and time whatever the row before
    // recorded.
    save_cabinet_info_record("mqtt_stactrl", rec_time);
    for (bool of_cloud : {true, false}) {
      // Called for its wait, with the result unused: late messages of the previous row arrive here
      // and are then dropped, so they are not counted for this row.
      rig.platform(of_cloud).count("CabinetInfo", 100);
      rig.platform(of_cloud).forget();
    }
    vb::JsonPtr m = parse(c.message);
    ASSERT_TRUE(m);
    // A different number for each row, 600 for the first and 601 for the second, so an answer can
    // be matched to its own command.
    const int seq = 600 + static_cast<int>(&c - cases);
    switch (c.side) {
      case from::webui:
        EXPECT_EQ(set_cabinet_info(m.get(), "webui", now), 0);
        break;
      case from::master:
        EXPECT_EQ(vb::uaserver::cloud_seams().set_lc_cabname_info(m.get()), 0);
        break;
      case from::cloud:
      case from::station: {
        if (c.cmd_time != -99) cJSON_AddNumberToObject(m.get(), "time", static_cast<double>(rec_time + c.cmd_time));
        vb::JsonPtr req(cJSON_CreateObject());
        cJSON_AddNumberToObject(req.get(), "seq", seq);
        // The request takes over the message, hence the release(). From here on m is empty and
        // must not be used; keeping ownership in both would free the tree twice.
        cJSON_AddItemToObject(req.get(), "message", m.release());
        const vb::JsonText text(cJSON_PrintUnformatted(req.get()));
        // The wait below counts lines from zero, so this must come before the command is sent.
        rig.log.clear();
        ASSERT_TRUE(rig.platform(c.side == from::cloud).command(std::string("set CabinetInfo ") + text.get()));
        // Handled once the dispatcher's command thread has returned from it.
        ASSERT_TRUE(vb::test::eventually([&] {
          // The command's own line shows that it arrived; one of the other three shows how it
          // ended: an answer, an announcement or the refusal for the missing "info".
          return rig.log.count(vb::LOG_STREAM_PROGRAM, "function_id:CabinetInfo") == 1 &&
                 (rig.log.count(vb::LOG_STREAM_PROGRAM, "ovra2/SetResp/SN4711/CabinetInfo") >= 1 ||
                  rig.log.count(vb::LOG_STREAM_PROGRAM, "ovra2/LcPost/SN4711/CabinetInfo") >= 1 ||
                  rig.log.count(vb::LOG_STREAM_PROGRAM, "no \"info\"") == 1);
        })) << [&] {
          // Evaluated just when the wait has failed: the start of each log line, to show how far
          // the command got.
          std::string all;
          for (const vb::LogLine &l : rig.log.lines(vb::LOG_STREAM_PROGRAM)) all += l.text.substr(0, 200) + "\n";
          return all;
        }();
        break;
      }
    }
    if (c.key != nullptr) {
      // Looks up the key's type in the cabinet table, which decides whether it is read as text or
      // as an integer; the row gives its expected value as text either way.
      const cabinet_info_tab_t *row = nullptr;
      for (const cabinet_info_tab_t &r : cabinet_info_tab)
        if (std::strcmp(r.cab_key, c.key) == 0) row = &r;
      ASSERT_NE(row, nullptr);
      if (std::strcmp(row->cab_type, "string") == 0)
        EXPECT_EQ(cab_text(c.key), c.text);
      else
        EXPECT_EQ(cab_int(c.key), std::stoi(c.text));
    }
    if (c.side == from::master) {  // the other fields written again with their own values
      EXPECT_EQ(cab_text("station_name"), "Site A");
      EXPECT_EQ(cab_int("capacity"), 100);
      EXPECT_EQ(cab_int("power"), 50);
    }
    // Decodes the column: 0 gives the old time, 1 the present time, and 7 gives the recorded time
    // plus 5, which is the time the station controller sent.
    const time_t want_time = c.rec_time == 0 ? rec_time : c.rec_time == 1 ? now : rec_time + c.rec_time - 2;
    const sync_cabinet_info_t rec = cabinet_info_record_copy();
    EXPECT_STREQ(rec.source, c.rec_source);
    EXPECT_EQ(rec.set_time, want_time);
    // The file has to agree with the record in memory, also after a refused change, when both
    // still hold the starting values.
    vb::JsonPtr file = vb::json_load_file(record_file(rig));
    ASSERT_TRUE(file);
    EXPECT_STREQ(vb::json_text(file.get(), "source"), c.rec_source);
    EXPECT_EQ(cJSON_GetObjectItem(file.get(), "set_time")->valuedouble, static_cast<double>(want_time));

    if (c.side == from::cloud || c.side == from::station) {
      Platform &p = rig.platform(c.side == from::cloud);
      // Proving that no answer comes takes a full wait, here 500 ms.
      if (c.answer == 99) {
        EXPECT_EQ(p.count("CabinetInfo", 500, "SetResp"), 0);
      } else {
        auto a = p.next("CabinetInfo", "SetResp");
        ASSERT_TRUE(a);
        vb::JsonPtr j = a->json();
        ASSERT_TRUE(j) << a->text;
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq);
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "result")->valueint, c.answer);
      }
    }
    for (bool of_cloud : {true, false}) {
      SCOPED_TRACE(of_cloud ? "cloud platform" : "station controller");
      Platform &p = rig.platform(of_cloud);
      if ((of_cloud ? c.to_cloud : c.to_station)) {
        // Takes the one expected announcement out, so the count below must find nothing more,
        // whether or not one was due.
        auto a = p.next("CabinetInfo");
        ASSERT_TRUE(a);
        expect_announcement(*a, rec.source, rec.set_time);
      }
      EXPECT_EQ(p.count("CabinetInfo", 300), 0);
      // Anything the fake platform objected to in the messages it received fails the test too.
      for (const std::string &b : p.bad()) ADD_FAILURE() << b;
    }
  }
}

TEST(CloudCabinetSync, EveryAcknowledgedLoginAnnouncesOnce) {
  CabinetRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  Platform &p = *site.platform;
  // Written for its file: the reset on the next line clears the memory, so the source and time
  // announced later can come only from loading that file.
  save_cabinet_info_record("mqtt_stactrl", 1'700'000'000);  // loaded again at the client's creation
  vb::cloud::cabinet_info_record_reset_for_test();
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker);
  ASSERT_NE(v, nullptr);
  auto first = p.next("CabinetInfo");
  ASSERT_TRUE(first);
  expect_announcement(*first, "mqtt_stactrl", 1'700'000'000);
  // Three more seconds of the client's cycle bring no repeat: the announcement belongs to the
  // login, not to the clock.
  rig.tick(3);
  EXPECT_EQ(p.count("CabinetInfo", 500), 0);
  // A second acknowledged login on the running client, without a new connection.
  ASSERT_TRUE(p.command(R"(resp Login {"seq": 1, "result": 0})"));
  // The tick has to wait for this state; given earlier, it could run a cycle that does not yet
  // know of the login.
  ASSERT_TRUE(vb::test::eventually([&] { return v->ovra2_status == OVRA2_DEVREPORTING; }));
  rig.tick();
  auto second = p.next("CabinetInfo");
  ASSERT_TRUE(second);
  expect_announcement(*second, "mqtt_stactrl", 1'700'000'000);
  EXPECT_EQ(p.count("CabinetInfo", 500), 0);
}

// Two sides changing the name at once with interleaved times: at every
// step both start together and the later change must be the one applied
// and recorded, whichever thread gets there first.
TEST(CloudCabinetConcurrency, InterleavedChangesLeaveTheNewestAppliedAndRecorded) {
  CabinetRig rig;
  constexpr int kSteps = 1500;
  const time_t base = 1'800'000'000;
  int wrong = 0;
  int step = 0;
  // The barrier calls this on one thread while both sides are held, so the plain integers need no
  // lock. It must be noexcept, as std::barrier requires of its completion function.
  auto check = [&]() noexcept {
    // The later of the step's two times: in step 0 the sides use base + 1 and base + 2, so base +
    // 2 must be recorded, along with the name "n1800000002".
    const time_t newest = base + 2 * step + 2;
    const sync_cabinet_info_t rec = cabinet_info_record_copy();
    if (rec.set_time != newest || std::strcmp(rec.source, "mqtt_stactrl") != 0 ||
        cab_text("name") != "n" + std::to_string(newest))
      ++wrong;
    ++step;
  };
  // The first barrier releases both threads together into the change; the second holds them until
  // the result has been checked, so no step overlaps the next.
  std::barrier start(2);
  std::barrier done(2, check);
  auto side = [&](const char *source, int offset) {
    for (int i = 0; i < kSteps; ++i) {
      // With offsets 1 and 2 the times interleave and keep rising: step 1 uses base + 3 and base +
      // 4, both newer than anything recorded in step 0.
      const time_t t = base + 2 * i + offset;
      const std::string info = R"({"name": "n)" + std::to_string(t) + R"(", "capacity": )" + std::to_string(i) + "}";
      // Prepared before the barrier, so that the threads meet in the change itself and not while
      // building text.
      vb::JsonPtr o = parse(info.c_str());
      start.arrive_and_wait();
      // The result is not checked, because it depends on the order: if the web UI's change comes
      // second, its time is older than the recorded one and it is refused with -1.
      set_cabinet_info(o.get(), source, t);
      done.arrive_and_wait();
    }
  };
  std::thread a(side, "webui", 1);
  std::thread b(side, "mqtt_stactrl", 2);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  // The time of the last step's later change: with i = 1499, base + 2998 + 2 is base + 3000.
  const time_t last = base + 2 * kSteps;
  // The file must hold the newest change as well, which would fail if an older record could be
  // written over a newer one.
  vb::JsonPtr file = vb::json_load_file(record_file(rig));
  ASSERT_TRUE(file);
  EXPECT_STREQ(vb::json_text(file.get(), "source"), "mqtt_stactrl");
  EXPECT_EQ(cJSON_GetObjectItem(file.get(), "set_time")->valuedouble, static_cast<double>(last));
  EXPECT_EQ(cab_text("name"), "n" + std::to_string(last));
}

}  // namespace
