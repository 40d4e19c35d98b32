// The station MQTT map loader and payload builders on an in-memory site
// (tests/north/north_site.h): map files written into the site's scratch
// root, tag values set in the tag database, the clock moved by hand.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "group/slave_mirror.h"
#include "north/north_mqtt.h"
#include "north/north_site.h"
#include "platform/clock.h"
#include "settings/lc_list.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::north::NorthSite;

// The name NorthSite::put() takes; load() then reads the map through MQT_NORTH_MAP_FILE, so both
// have to lead to the same file.
constexpr const char *kMapName = "mqtt_north_map.json";
// Expected "time" and last_ts values are this plus the seconds the test has advanced the clock.
constexpr int64_t kStart = 1'767'225'600;  // the manual clock's epoch, seconds

// A builder's text, owned.
struct Text {
  // The builders hand over a text that the caller releases with free(), hence the deleter. The
  // pointer makes Text move-only, so one text is released once.
  std::unique_ptr<char, decltype(&std::free)> p{nullptr, &std::free};
  explicit Text(char *t) : p(t, &std::free) {}
  std::string str() const { return p ? std::string(p.get()) : std::string("<null>"); }
  // Null both for a null text and for one that does not parse; callers that need to tell the two
  // apart use str().
  vb::JsonPtr json() const { return vb::JsonPtr(p ? cJSON_Parse(p.get()) : nullptr); }
};

// A point row of a map text.
std::string pt(const char *name, const char *prop, const char *type) {
  // Nothing is escaped, so names must not hold quotes or backslashes. pt("SOC", "realdata", "F32")
  // gives ["SOC","realdata","F32"].
  return std::string("[\"") + name + "\",\"" + prop + "\",\"" + type + "\"]";
}

// A device of a map text.
std::string dev(const char *no, const std::vector<std::string> &points, const char *name = nullptr) {
  // Without a name the number doubles as the display name. A test that wants only one of the two
  // to break a length limit has to pass the name itself.
  std::string s = std::string("{\"no\":\"") + no + "\",\"name\":\"" + (name != nullptr ? name : no) + "\",\"tag_info\":[";
  for (std::size_t i = 0; i < points.size(); ++i) s += (i ? "," : "") + points[i];
  return s + "]}";
}

// A class of a map text.
std::string cls(const char *class_type, const char *name, const std::vector<std::string> &devs) {
  // A null class_type leaves the member out altogether, which is not the same as an empty text:
  // the loader records the difference in has_class_type.
  std::string s = "{";
  if (class_type != nullptr) s += std::string("\"class_type\":\"") + class_type + "\",";
  s += std::string("\"name\":\"") + name + "\",\"devs\":[";
  for (std::size_t i = 0; i < devs.size(); ++i) s += (i ? "," : "") + devs[i];
  return s + "]}";
}

std::string map_of(const std::vector<std::string> &classes) {
  std::string s = "{\"dev_class\":[";
  for (std::size_t i = 0; i < classes.size(); ++i) s += (i ? "," : "") + classes[i];
  return s + "]}";
}

// The map most tests report from: local devices of several classes, an
// alias class and a mirrored device of the member "S1".
std::string site_map() {
  // Tests reach into the loaded map by position: class 0 is EMS, 1 is PCS and 3 is GRID_METER, and
  // PCS1 is the first device of its class. New classes belong at the end, and new points change
  // the expected texts below.
  return map_of({
      cls("EMS", "EMS", {dev("EMS", {pt("SysStatus", "realdata", "I32"), pt("EmsFault", "alarm", "I32")})}),
      cls("PCS", "PCS",
          {dev("PCS1", {pt("ActivePower", "realdata", "F32"), pt("DcVoltage", "realdata", "F32"),
                        pt("FaultCode", "alarm", "I32")}),
           dev("PCS2", {pt("ActivePower", "realdata", "F32")})}),
      cls("BMS", "BMS",
          {dev("BMS1", {pt("SOC", "realdata", "F32"), pt("CellVmax", "realdata", "I32"),
                        pt("CellVdiff", "realdata", "I32")}),
           dev("S1.BMS7", {pt("SOC", "realdata", "F32"), pt("Online", "realdata", "I32"),
                           pt("RackAlarm", "alarm", "I32")})}),
      cls("GRID_METER", "GRID_METER",
          {dev("GM1", {pt("ActivePower", "realdata", "F32"), pt("ReactivePower", "realdata", "F32")})}),
      cls("AC", "AIRCOND", {dev("AC1", {pt("IndoorTemp", "realdata", "F32"), pt("AcFault", "alarm", "I32")})}),
      cls("FIRE", "FIRE", {dev("FIRE1", {pt("FireLevel", "alarm", "F32")})}),
  });
}

class NorthMqttMsgTest : public ::testing::Test {
 protected:
  // Runs on a site that is already built, since the extra tags are hung on its devices. The map
  // itself is not loaded here; each test calls load() with its own text.
  void SetUp() override {
    var_ = std::make_unique<mqt_north_var_t>();
    std::snprintf(var_->cab_id, sizeof var_->cab_id, "%s", "CAB01");
    std::snprintf(var_->cab_station_name, sizeof var_->cab_station_name, "%s", "Station A");
    std::snprintf(var_->protocol, sizeof var_->protocol, "%s", MQT_NORTH_PROTOCOL);
    // Some builders take the channel and others the state behind it; both lead to the same var_,
    // so alarm state left by one builder is seen by the other.
    channel_.var = var_.get();
    // Points the golden site lacks: a scaled integer and alarms of the
    // alias class.
    add_tag("BMS1", "CellVdiff", 0, 0.001, PROPERTY_REALDATA);
    add_tag("AC1", "AcFault", 0, 1, PROPERTY_ALARM);
    // Data type 1 makes this a float tag, which lets the edge test feed an alarm point fractions
    // such as 1.7.
    add_tag("FIRE1", "FireLevel", 1, 1, PROPERTY_ALARM);
  }

  // The device is found through its "Online" tag, so no must name a site device that has one. The
  // ASSERTs leave only this helper; the test itself goes on.
  void add_tag(const char *no, const char *name, int data_type, double scale, int property) {
    tag_t *any = find_tag_by_dev_and_node(site_.var(), no, "Online");
    ASSERT_NE(any, nullptr) << no;
    tag_t *t = vb::tagdb::add_tag(any->dev_ptr, name, data_type);
    ASSERT_NE(t, nullptr);
    t->scale = scale;
    t->property = property;
    t->point_type = property;
  }

  // The loader appends to var_, so a test that loads several maps and wants each alone must clear
  // mqt_north_class and num in between.
  int load(const std::string &text) {
    site_.put(kMapName, text);
    return load_north_dev_info(var_.get(), MQT_NORTH_MAP_FILE);
  }

  // A missing tag is a recorded failure and a null result, not an abort. The setters below skip
  // the write in that case.
  tag_t *tag(const char *no, const char *name) {
    tag_t *t = find_tag_by_dev_and_node(site_.var(), no, name);
    EXPECT_NE(t, nullptr) << no << "." << name;
    return t;
  }
  void set_int(const char *no, const char *name, int64_t v) {
    if (tag_t *t = tag(no, name)) t->read_cache.set_int(v);
  }
  void set_float(const char *no, const char *name, double v) {
    if (tag_t *t = tag(no, name)) t->read_cache.set_float(v);
  }

  // The mirror device "S1.BMS7" and its tag of that name.
  slave_ems_dev_view mirror() {
    // Mirrored devices hang under the list members that have a slave, so the search goes member by
    // member over a snapshot and compares the full number, prefix included.
    for (const lc_it &m : vb::lc_list_snapshot())
      if (m.slave != nullptr)
        for (const slave_ems_dev_view &v : slave_ems_get_devs(m.slave))
          if (std::string(v.dev->no) == "S1.BMS7") return v;
    ADD_FAILURE() << "no mirror device S1.BMS7";
    return {};
  }
  tag_t *mirror_tag(const char *name) {
    const slave_ems_dev_view v = mirror();
    // A mirrored device keeps its tags in three separate lists; the first tag of that name wins,
    // in the order ro, rw, sys.
    const std::pair<tag_t *const *, int> lists[] = {{v.ro, v.ro_num}, {v.rw, v.rw_num}, {v.sys, v.sys_num}};
    for (const auto &[list, n] : lists)
      for (int i = 0; i < n; ++i)
        if (std::string(list[i]->name) == name) return list[i];
    ADD_FAILURE() << "no mirror tag " << name;
    return nullptr;
  }

  // Building a report has a side effect: the devices it includes get a new last_ts and are not due
  // again until their class interval has passed. Calling this twice at the same clock time
  // therefore gives a full report and then an empty one.
  Text period(int *count = nullptr, uint64_t mi = 0) {
    int n = 0;
    Text t(_report_AllDev_data_print(var_.get(), &n, mi));
    if (count != nullptr) *count = n;
    return t;
  }
  // Stateful like period(): an edge that has been reported is remembered in the point's
  // report_flag, so a second call with unchanged tags has no entries.
  Text alarms(int *count = nullptr) {
    int n = 0;
    Text t(_report_alarm_print(var_.get(), &n, "AlarmReport", 0));
    if (count != nullptr) *count = n;
    return t;
  }

  // The "no" of every device object of a PeriodReport.
  static std::vector<std::string> numbers(const Text &report) {
    // A null or unparsable report gives an empty list, because cJSON_GetObjectItem and
    // cJSON_ArrayForEach both accept null. Where an empty list is expected, the count from
    // period() is the second check.
    std::vector<std::string> out;
    vb::JsonPtr j = report.json();
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "data")) out.emplace_back(vb::json_text(e, "no"));
    return out;
  }
  // The device object numbered no of a PeriodReport ("" when absent), compact.
  static std::string device_object(const Text &report, const std::string &no) {
    // Re-printing the one object keeps its member order, so callers can compare it as text without
    // spelling out the report's header.
    vb::JsonPtr j = report.json();
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "data")) {
      if (no == vb::json_text(e, "no")) {
        vb::JsonText t(cJSON_PrintUnformatted(e));
        return t.get();
      }
    }
    return "";
  }
  // "no/name/stat" of every alarm entry.
  static std::vector<std::string> entries(const Text &report) {
    // One flat text per entry, such as "PCS1/FaultCode/1", lets a whole report be compared in
    // order with a single list.
    std::vector<std::string> out;
    vb::JsonPtr j = report.json();
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "alarms")) {
      out.push_back(std::string(vb::json_text(e, "no")) + "/" + vb::json_text(e, "name") + "/" +
                    std::to_string(cJSON_GetObjectItem(e, "stat")->valueint));
    }
    return out;
  }

  NorthSite site_;
  vb::ScopedManualClock clock_;
  std::unique_ptr<mqt_north_var_t> var_;
  mqt_north_channel_t channel_;
};

// ---- loading ----

TEST_F(NorthMqttMsgTest, LoadsPointsByPropertyAndType) {
  // The points of PCS1 are counted from 0 in the log: 4 is the row of two members and 7 the row
  // whose property is a number. The "system" and "sf" rows are well formed but end up in neither
  // list.
  const std::string text = map_of({
      cls("PCS", "PCS",
          {dev("PCS1",
               {pt("ActivePower", "realdata", "F32"), pt("FaultAlarm", "alarm", "I32"), pt("RunState", "system", "I32"),
                pt("Sf1", "sf", "I32"), "[\"Short\",\"realdata\"]", pt("Count", "realdata", "I32"),
                pt("Odd", "realdata", "U16"), "[\"Num\",1,\"I32\"]"},
               "Inverter 1")}),
      cls(nullptr, "NOTYPE", {dev("X1", {pt("A", "realdata", "F32")})}),
  });
  ASSERT_EQ(load(text), 0);
  ASSERT_EQ(var_->num, 2);
  ASSERT_EQ(var_->mqt_north_class.size(), 2u);

  const mqt_north_class_t &c = *var_->mqt_north_class[0];
  EXPECT_EQ(c.class_type, "PCS");
  EXPECT_TRUE(c.has_class_type);
  EXPECT_STREQ(c.name, "PCS");
  // The map gives no interval, so this is the default, in seconds.
  EXPECT_EQ(c.interval, 300);
  ASSERT_EQ(c.num(), 1);
  const mqt_north_dev_t &d = *c.mqt_north_dev[0];
  EXPECT_STREQ(d.no, "PCS1");
  EXPECT_STREQ(d.disp_name, "Inverter 1");
  EXPECT_EQ(d.last_ts, 0);

  struct row {
    const char *name;
    int data_type, property;
  };
  // Type I32 loads as 0 and F32 as 1. The unlisted type "U16" does not drop the point: it is
  // logged and loaded as 1. Order follows the map, with the skipped rows closed up.
  const std::vector<row> realdata = {{"ActivePower", 1, 0}, {"Count", 0, 0}, {"Odd", 1, 0}};
  const std::vector<row> alarm = {{"FaultAlarm", 0, 2}};
  // The property is 0 for realdata and 2 for alarm points. Both alarm fields must start at 0,
  // since the first AlarmReport is worked out against them.
  const auto check = [](const std::vector<mqt_north_tag_t> &got, const std::vector<row> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_STREQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].data_type, want[i].data_type) << want[i].name;
      EXPECT_EQ(got[i].property, want[i].property) << want[i].name;
      EXPECT_EQ(got[i].cur_alarm.load(), 0);
      EXPECT_EQ(got[i].report_flag, 0);
    }
  };
  check(d.realdata_tags, realdata);
  check(d.alarm_tags, alarm);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "invalid north tag :4"), 1);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "invalid north tag :7"), 1);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "U16"), 1);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "class[0] class_type:PCS, name:PCS, default interval:300"), 1);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "class[0][0], no:PCS1, name:Inverter 1"), 1);

  const mqt_north_class_t &n = *var_->mqt_north_class[1];
  EXPECT_FALSE(n.has_class_type);
  EXPECT_EQ(n.class_type, "");
  EXPECT_STREQ(n.name, "NOTYPE");
}

TEST_F(NorthMqttMsgTest, LoadFailuresReturnMinusOne) {
  struct row {
    const char *what;
    const char *text;  // nullptr: no file
    const char *log;
  };
  const std::vector<row> rows = {
      {"missing file", nullptr, "read cfg file /app/config/north/mqtt_north_map.json error"},
      {"not JSON", "{\"dev_class\":[", "parse cfg file /app/config/north/mqtt_north_map.json error"},
      {"no dev_class", "{\"version\":2}", "get north dev info failed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    site_.log().clear();
    // The file of the row before would still be there, so it goes first; the "missing file" row
    // then stays without one. The log is emptied for the same reason, as each row expects exactly
    // one line.
    std::remove(site_.path(kMapName).c_str());
    if (r.text != nullptr) site_.put(kMapName, r.text);
    EXPECT_EQ(load_north_dev_info(var_.get(), MQT_NORTH_MAP_FILE), -1);
    EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, r.log), 1);
    // A failed load leaves the class count as it was, here 0.
    EXPECT_EQ(var_->num, 0);
  }
  EXPECT_EQ(load_north_dev_info(nullptr, MQT_NORTH_MAP_FILE), -1);
  EXPECT_EQ(load_north_dev_info(var_.get(), nullptr), -1);
}

TEST_F(NorthMqttMsgTest, MapBeyondTheLimitsIsRefusedWhole) {
  const auto points = [](int n, const char *prop) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(pt(("T" + std::to_string(i)).c_str(), prop, "I32"));
    return v;
  };
  const auto devs = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(dev(("D" + std::to_string(i)).c_str(), {}));
    return v;
  };
  const auto classes = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(cls("PCS", ("C" + std::to_string(i)).c_str(), {}));
    return v;
  };
  // Lengths in pairs, one at the limit and one a character past it: 63 and 64 for tag and class
  // names, 31 and 32 for device numbers and display names.
  const std::string t64(64, 't'), t63(63, 't'), n32(32, 'n'), n31(31, 'n'), c64(64, 'c'), c63(63, 'c');
  struct row {
    const char *what;
    std::string text;
    bool refused;
    const char *log;
  };
  // Rows come at a limit and one past it. The 65-device row puts a good class first, to show that
  // a refusal also drops what was read before the fault. The 32-character device number gets a
  // short display name, because dev() would otherwise repeat the number there and either field
  // could cause the refusal.
  const std::vector<row> rows = {
      {"32 classes", map_of(classes(32)), false, ""},
      {"33 classes", map_of(classes(33)), true, "more than 32 classes"},
      {"64 devices", map_of({cls("PCS", "PCS", devs(64))}), false, ""},
      {"65 devices", map_of({cls("OK", "OK", {}), cls("PCS", "PCS", devs(65))}), true, "more than 64 devices"},
      {"3072 realdata and 3072 alarm tags",
       [&] {
         // Both kinds together in one device: the limit of 3072 holds for each list on its own, so
         // 6144 points still load.
         std::vector<std::string> p = points(3072, "realdata");
         for (const std::string &a : points(3072, "alarm")) p.push_back(a);
         return map_of({cls("PCS", "PCS", {dev("P1", p)})});
       }(),
       false, ""},
      {"3073 realdata tags", map_of({cls("PCS", "PCS", {dev("P1", points(3073, "realdata"))})}), true,
       "more than 3072 realdata tags"},
      {"3073 alarm tags", map_of({cls("PCS", "PCS", {dev("P1", points(3073, "alarm"))})}), true,
       "more than 3072 alarm tags"},
      {"tag name of 63", map_of({cls("PCS", "PCS", {dev("P1", {pt(t63.c_str(), "realdata", "I32")})})}), false, ""},
      {"tag name of 64", map_of({cls("PCS", "PCS", {dev("P1", {pt(t64.c_str(), "realdata", "I32")})})}), true,
       "longer than 63"},
      {"device number of 31", map_of({cls("PCS", "PCS", {dev(n31.c_str(), {})})}), false, ""},
      {"device number of 32", map_of({cls("PCS", "PCS", {dev(n32.c_str(), {}, "short")})}), true, "longer than 31"},
      {"display name of 32", map_of({cls("PCS", "PCS", {dev("P1", {}, n32.c_str())})}), true, "longer than 31"},
      {"class name of 63", map_of({cls("PCS", c63.c_str(), {})}), false, ""},
      {"class name of 64", map_of({cls("PCS", c64.c_str(), {})}), true, "longer than 63"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Loads append, so without this the classes of one accepted row would count towards the next
    // row's limit of 32. num has to be reset along with the vector.
    var_->mqt_north_class.clear();
    var_->num = 0;
    site_.log().clear();
    const int before_level = g_ems_log_level;
    // LOG_ERR still has to let the refusal messages through, as the refused rows look for them
    // below.
    g_ems_log_level = LOG_ERR;  // the per-device lines of the large maps are not wanted here
    const int result = load(r.text);
    // The level is global, so it is put back before the checks, which may leave the loop body.
    g_ems_log_level = before_level;
    if (r.refused) {
      EXPECT_EQ(result, -1);
      // Refused whole: neither the class at fault nor those before it remain.
      EXPECT_EQ(var_->num, 0);
      EXPECT_TRUE(var_->mqt_north_class.empty());
      EXPECT_GE(site_.log().count(vb::LOG_STREAM_PROGRAM, r.log), 1);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_GE(var_->num, 1);
    }
  }
}

TEST_F(NorthMqttMsgTest, LoadAppendsToClassesAlreadyLoaded) {
  ASSERT_EQ(load(map_of({cls("PCS", "PCS", {})})), 0);
  ASSERT_EQ(load(map_of({cls("BMS", "BMS", {})})), 0);
  ASSERT_EQ(var_->num, 2);
  // The index in the log carries on from the classes already held, so the second map's only class
  // is logged as class[1], not class[0].
  EXPECT_EQ(var_->mqt_north_class[1]->class_type, "BMS");
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "class[1] class_type:BMS"), 1);
}

// ---- fixed payloads ----

TEST_F(NorthMqttMsgTest, FixedPayloadsInMemberOrder) {
  // Three members of which the middle one has type eLC_TYPE_LC. CabInfo lists only the two of type
  // eLC_TYPE_EMS, in list order.
  std::vector<lc_it> members(3);
  const struct {
    const char *name;
    LC_TYPE type;
  } kinds[] = {{"Cab East", eLC_TYPE_EMS}, {"Local", eLC_TYPE_LC}, {"Cab West", eLC_TYPE_EMS}};
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::snprintf(members[i].no, sizeof members[i].no, "M%zu", i);
    std::snprintf(members[i].name, sizeof members[i].name, "%s", kinds[i].name);
    members[i].type = kinds[i].type;
  }
  const vb::ScopedLcList list(members);
  // Moves the clock off its start, so the "time" members show the moment of building, kStart + 5.
  // Login is the exception: its time and mi come from info.
  clock_->advance(5'000);
  const login_info_t info{4, 1'700'000'123, LOGIN_PASS};
  struct row {
    const char *what;
    Text text;
    std::string want;
  };
  const std::string t = std::to_string(kStart + 5);
  // The texts are built while this array is initialised, with the clock standing still, so they
  // share one time. The two alarm rows also pass a null count, which the builders accept. Neither
  // the "SN1" argument nor info's LOGIN_PASS shows up in a payload.
  const row rows[] = {
      {"Login", Text(_login_print(var_.get(), &info, "SN1")),
       R"({"funcId":"Login","stationno":"CAB01","stationname":"Station A","vendor":"BRELOX","protocol":"V2.6",)"
       R"("mi":4,"time":1700000123})"},
      {"HeartBeat", Text(_heartbeat_print(var_.get(), 9, "SN1")),
       R"({"funcId":"HeartBeat","stationno":"CAB01","stationname":"Station A","vendor":"BRELOX","mi":9,"time":)" + t +
           "}"},
      {"CabInfo", Text(_lc_cabno_print(var_.get(), 1)),
       R"({"funcId":"CabInfo","protocol":"V2.6","mi":1,"time":)" + t +
           R"(,"cabs":[{"name":"Cab East"},{"name":"Cab West"}]})"},
      {"empty AlarmReport", Text(_report_alarm_print(var_.get(), nullptr, "AlarmReport", 12)),
       R"({"funcId":"AlarmReport","stationno":"CAB01","stationname":"Station A","mi":12,"time":)" + t +
           R"(,"alarms":[]})"},
      {"empty AllAlarm", Text(_report_allalarm_print(&channel_, nullptr, "AllAlarm", 3)),
       R"({"funcId":"AllAlarm","stationno":"CAB01","stationname":"Station A","mi":3,"time":)" + t + R"(,"alarms":[]})"},
  };
  for (const row &r : rows) EXPECT_EQ(r.text.str(), r.want) << r.what;
}

TEST_F(NorthMqttMsgTest, PeriodReportText) {
  ASSERT_EQ(load(map_of({cls("EMS", "EMS", {dev("EMS", {pt("SysStatus", "realdata", "I32")})}),
                         cls("GRID_METER", "GRID_METER",
                             {dev("GM1", {pt("ActivePower", "realdata", "F32"),
                                          pt("ReactivePower", "realdata", "F32")})})})),
            0);
  set_int("EMS", "SysStatus", 3);
  set_float("GM1", "ActivePower", 12.3456);
  set_float("GM1", "ReactivePower", -3.14159);
  int count = 0;
  const Text r = period(&count, 7);
  // Compared as raw text, so member order and number format count too. Floats are rounded to two
  // decimals: 12.3456 becomes 12.35 and -3.14159 becomes -3.14. The device type reads METER
  // although the class is GRID_METER.
  EXPECT_EQ(r.str(),
            R"({"funcId":"PeriodReport","stationno":"CAB01","stationname":"Station A","mi":7,"time":)" +
                std::to_string(kStart) +
                R"(,"data":[{"no":"EMS","deviceType":"EMS","tags":{"SysStatus":3}},)"
                R"({"no":"GM1","deviceType":"METER","tags":{"ActivePower":12.35,"ReactivePower":-3.14}}]})");
  EXPECT_EQ(count, 2);
}

// ---- PeriodReport ----

TEST_F(NorthMqttMsgTest, PeriodReportFollowsTheClassInterval) {
  ASSERT_EQ(load(site_map()), 0);
  // Set after loading, in place of the default 300 s the other classes keep.
  var_->mqt_north_class[3]->interval = 60;  // GRID_METER
  // The mirrored S1.BMS7 comes last although the map lists it before GM1: local devices are
  // reported first.
  const std::vector<std::string> all = {"EMS", "PCS1", "PCS2", "BMS1", "GM1", "AC1", "FIRE1", "S1.BMS7"};
  struct step {
    int64_t advance_s;
    std::vector<std::string> due;
  };
  // Each device counts from its own last report. GM1 (60 s) is sent at 0, 60, 299 and 359; at 300
  // it is left out, as only 1 s has passed since 299. The others (300 s) are sent at 0 and 300.
  // The advances 59 then 1, and 239 then 1, show that the interval must be reached in full.
  const std::vector<step> steps = {
      {0, all},
      {59, {}},
      {1, {"GM1"}},
      {239, {"GM1"}},
      {1, {"EMS", "PCS1", "PCS2", "BMS1", "AC1", "FIRE1", "S1.BMS7"}},
      {59, {"GM1"}},
  };
  // Running total of the advances, used only to name the failing step.
  int64_t at = 0;
  for (const step &s : steps) {
    clock_->advance(s.advance_s * 1000);
    at += s.advance_s;
    SCOPED_TRACE("at +" + std::to_string(at) + " s");
    int count = 0;
    const Text r = period(&count);
    EXPECT_EQ(numbers(r), s.due);
    EXPECT_EQ(count, static_cast<int>(s.due.size()));
  }
  // PCS1 was last sent at +300, and the report at +359 that left it out did not touch its last_ts.
  EXPECT_EQ(var_->mqt_north_class[1]->mqt_north_dev[0]->last_ts, static_cast<int>(kStart + 300));
}

TEST_F(NorthMqttMsgTest, PeriodReportValues) {
  ASSERT_EQ(load(site_map()), 0);
  set_float("PCS1", "ActivePower", 100.0);
  // Rounds up to a whole number and is printed as 800, without decimals; 100.0 likewise appears as
  // 100.
  set_float("PCS1", "DcVoltage", 799.996);
  set_float("BMS1", "SOC", 55.554);
  set_int("BMS1", "CellVmax", 3312);
  set_int("BMS1", "CellVdiff", 25);  // a scaled integer tag stays an integer
  set_float("AC1", "IndoorTemp", 24.5);
  mirror_tag("SOC")->read_cache.set_float(66.666);
  // The tag says offline and the device's own online field says online. The report shows 1, so for
  // a mirrored device "Online" comes from the field and not from the tag's cache.
  mirror_tag("Online")->read_cache.set_int(0);
  mirror().dev->online = 1;
  const Text r = period();
  struct row {
    const char *no;
    const char *object;
  };
  // The alias class AC appears with the type AIRCOND. FIRE1 has no realdata points, yet it is
  // still listed, with an empty tags object.
  const row rows[] = {
      {"PCS1", R"({"no":"PCS1","deviceType":"PCS","tags":{"ActivePower":100,"DcVoltage":800}})"},
      {"BMS1", R"({"no":"BMS1","deviceType":"BMS","tags":{"SOC":55.55,"CellVmax":3312,"CellVdiff":25}})"},
      {"AC1", R"({"no":"AC1","deviceType":"AIRCOND","tags":{"IndoorTemp":24.5}})"},
      {"S1.BMS7", R"({"no":"S1.BMS7","deviceType":"BMS","tags":{"SOC":66.67,"Online":1}})"},
      {"FIRE1", R"({"no":"FIRE1","deviceType":"FIRE","tags":{}})"},  // alarm points only
  };
  for (const row &w : rows) {
    EXPECT_EQ(device_object(r, w.no), w.object) << w.no;
  }
}

TEST_F(NorthMqttMsgTest, PeriodReportPassesOverUnmatchedDevices) {
  // A class without class_type matches nothing; a class key that no list
  // holds matches nothing; a device of a class not in the map is left out.
  ASSERT_EQ(load(map_of({cls(nullptr, "PCS", {dev("PCS1", {pt("ActivePower", "realdata", "F32")})}),
                         cls("NOSUCH", "NOSUCH", {dev("PCS2", {pt("ActivePower", "realdata", "F32")})}),
                         cls("PCS", "PCS", {dev("PCS3", {pt("ActivePower", "realdata", "F32")}), dev("PCSX", {})})})),
            0);
  int count = 0;
  const Text r = period(&count);
  // PCS1 and PCS2 do exist on the site and are reported with the usual map, so their absence here
  // comes from the class lookup alone.
  EXPECT_EQ(numbers(r), std::vector<std::string>{"PCS3"});
  EXPECT_EQ(count, 1);
}

// ---- AlarmReport and AllAlarm ----

TEST_F(NorthMqttMsgTest, AlarmReportReportsEdges) {
  ASSERT_EQ(load(site_map()), 0);
  struct tick {
    int pcs1_fault;
    double fire;  // a float-typed alarm point, cut to an integer
    std::vector<std::string> want;
  };
  // 0 to 1 raises an alarm, with 1.7 cut to 1. From 1 to 2 nothing is reported, as the alarm still
  // stands; 0.4 is cut to 0 and clears it. The last two ticks show that only the value 1 raises: 0
  // to 2 is not reported, and so the return to 0 has nothing to clear.
  const std::vector<tick> ticks = {
      {0, 0, {}},
      {1, 1.7, {"PCS1/FaultCode/1", "FIRE1/FireLevel/1"}},
      {1, 1.2, {}},
      {2, 2.5, {}},
      {0, 0.4, {"PCS1/FaultCode/0", "FIRE1/FireLevel/0"}},
      {2, 2, {}},
      {0, 0, {}},
  };
  // The ticks share one report state, so each expectation depends on the ticks before it; they
  // cannot be reordered or run alone.
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    set_int("PCS1", "FaultCode", ticks[i].pcs1_fault);
    set_float("FIRE1", "FireLevel", ticks[i].fire);
    int count = 0;
    const Text r = alarms(&count);
    EXPECT_EQ(entries(r), ticks[i].want);
    EXPECT_EQ(count, static_cast<int>(ticks[i].want.size()));
    const mqt_north_tag_t &t = var_->mqt_north_class[1]->mqt_north_dev[0]->alarm_tags[0];
    // The last value read follows the tag even when no entry is made: 2 is stored on the ticks
    // that report nothing.
    EXPECT_EQ(t.cur_alarm.load(), ticks[i].pcs1_fault);
  }
}

TEST_F(NorthMqttMsgTest, AlarmsRaisedAtStartAreReportedOnceAndAllAlarmListsThem) {
  ASSERT_EQ(load(site_map()), 0);
  set_int("EMS", "EmsFault", 1);
  set_int("AC1", "AcFault", 1);  // the alias class is never in the alarm payloads
  mirror_tag("RackAlarm")->read_cache.set_int(1);

  // Asked for before the first AlarmReport on purpose. If this answer marked the alarms as
  // reported, the AlarmReport below would come out empty and the raise would be lost.
  const Text all = Text(_report_allalarm_print(&channel_, nullptr, "AllAlarm", 5));
  EXPECT_EQ(entries(all), (std::vector<std::string>{"EMS/EmsFault/1", "S1.BMS7/RackAlarm/1"}));
  // The answer updates the last value read, not the reported state.
  const mqt_north_dev_t &ems = *var_->mqt_north_class[0]->mqt_north_dev[0];
  EXPECT_EQ(ems.alarm_tags[0].cur_alarm.load(), 1);
  EXPECT_EQ(ems.alarm_tags[0].report_flag, 0);

  int count = 0;
  EXPECT_EQ(entries(alarms(&count)), (std::vector<std::string>{"EMS/EmsFault/1", "S1.BMS7/RackAlarm/1"}));
  EXPECT_EQ(count, 2);
  // The AlarmReport, unlike the answer above, does mark the point as reported, which is why the
  // next call finds no entries.
  EXPECT_EQ(ems.alarm_tags[0].report_flag, 1);
  EXPECT_TRUE(entries(alarms()).empty());
  // Still raised: the answer lists them again.
  EXPECT_EQ(entries(Text(_report_allalarm_print(&channel_, nullptr, "AllAlarm", 6))).size(), 2u);
}

// ---- DevData ----

TEST_F(NorthMqttMsgTest, DevDataAnswers) {
  ASSERT_EQ(load(site_map()), 0);
  set_float("GM1", "ActivePower", -50.126);
  set_float("GM1", "ReactivePower", 7);
  set_float("PCS1", "ActivePower", 10);
  mirror_tag("SOC")->read_cache.set_float(40);
  // The reverse of the period report test: field 0, tag 1. The answer gives "Online":0, so this
  // builder takes the field as well.
  mirror().dev->online = 0;
  mirror_tag("Online")->read_cache.set_int(1);
  struct row {
    const char *type;
    const char *no;
    const char *tags;
  };
  // An unknown device such as PCS9 still gets a complete answer, with empty tags. Tags that were
  // not set read 0, as DcVoltage and IndoorTemp do, and -50.126 is rounded to -50.13.
  const row rows[] = {
      {"METER", "GM1", "{}"},  // a number without GRID_METER or PCS_METER names no class
      {"GRID_METER", "GM1", R"({"ActivePower":-50.13,"ReactivePower":7})"},
      {"PCS", "PCS1", R"({"ActivePower":10,"DcVoltage":0})"},
      {"PCS", "PCS9", "{}"},
      {"AIRCOND", "AC1", "{}"},  // the class is "AC"
      {"AC", "AC1", R"({"IndoorTemp":0})"},
      {"BMS", "S1.BMS7", R"({"SOC":40,"Online":0})"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.no);
    const Text t(_report_SingleDev_data_print(&channel_, r.type, r.no, "DevData", 21));
    // The type and number are echoed as asked for, even where they match nothing, so the requester
    // can pair the answer with its question.
    EXPECT_EQ(t.str(), std::string(R"({"funcId":"DevData","stationno":"CAB01","stationname":"Station A","deviceType":")") +
                           r.type + R"(","no":")" + r.no + R"(","mi":21,"time":)" + std::to_string(kStart) +
                           R"(,"tags":)" + r.tags + "}");
  }
}

TEST_F(NorthMqttMsgTest, DevDataMeterNumbersPickTheClass) {
  // Meters numbered after their class, as the map of a real site has them.
  ASSERT_EQ(load(map_of({cls("GRID_METER", "GRID_METER", {dev("GRID_METER_1", {pt("Ua", "realdata", "F32")})}),
                         cls("PCS_METER", "PCS_METER", {dev("PCS_METER_1", {pt("Ub", "realdata", "I32")})})})),
            0);
  // Used only to reach GM1's channel, so that the new meter sits beside the existing one.
  tag_t *any = find_tag_by_dev_and_node(site_.var(), "GM1", "Online");
  ASSERT_NE(any, nullptr);
  device_t *gm = vb::tagdb::add_device(any->chan_ptr, "GRID_METER_1", "METER");
  ASSERT_NE(gm, nullptr);
  gm->dev_child_type = vb::tagdb::keep_text("GRID");
  vb::tagdb::add_tag(gm, "Ua", 1)->read_cache.set_float(230.456);
  // The loader has written its own lines about these points; emptied here, the log holds just the
  // lines of the answers counted at the end.
  site_.log().clear();
  struct row {
    const char *no;
    const char *tags;
  };
  // All three are asked for as "METER", and the number decides: GRID_METER_1 leads to class
  // GRID_METER, with 230.456 rounded to 230.46, and PCS_METER_1 to class PCS_METER. M5 contains
  // neither name and gets empty tags.
  const row rows[] = {{"GRID_METER_1", R"({"Ua":230.46})"}, {"PCS_METER_1", R"({"Ub":0})"}, {"M5", "{}"}};
  for (const row &r : rows) {
    const Text t(_report_SingleDev_data_print(&channel_, "METER", r.no, "DevData", 1));
    vb::JsonPtr j = t.json();
    ASSERT_TRUE(j) << r.no;
    vb::JsonText tags(cJSON_PrintUnformatted(cJSON_GetObjectItem(j.get(), "tags")));
    EXPECT_STREQ(tags.get(), r.tags) << r.no;
  }
  // One line for each point answered, with the data type 1 for the F32 point and 0 for the I32
  // one.
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "tag:Ua data_type:1"), 1);
  EXPECT_EQ(site_.log().count(vb::LOG_STREAM_PROGRAM, "tag:Ub data_type:0"), 1);
}

// ---- Login reply ----

TEST(NorthMqttMsgLogin, ParsesTheMembersPresent) {
  struct row {
    const char *text;
    int result;
    login_info_t want;
  };
  // Values that no reply text below contains, so a member the parser left alone can be told from
  // one it wrote.
  const login_info_t start{11, 22, 7};
  // Result 1 maps to LOGIN_PASS and 0 to LOGIN_REFUSE. A missing member keeps the caller's value,
  // and so does a result given as a text, without making the call fail; even {} returns 0. Only a
  // text that is not JSON, the empty one included, gives -1, and then nothing is changed.
  const row rows[] = {
      {R"({"mi":3,"time":1700000000,"result":1})", 0, {3, 1700000000, LOGIN_PASS}},
      {R"({"result":0})", 0, {11, 22, LOGIN_REFUSE}},
      {R"({"mi":5})", 0, {5, 22, 7}},
      {"{}", 0, {11, 22, 7}},
      {R"({"result":"1"})", 0, {11, 22, 7}},
      {"not json", -1, {11, 22, 7}},
      {"", -1, {11, 22, 7}},
  };
  for (const row &r : rows) {
    // A new copy for each row, since the parser fills the struct in place and would carry values
    // over.
    login_info_t info = start;
    EXPECT_EQ(login_prase(&info, r.text), r.result) << r.text;
    EXPECT_EQ(info.serial_num, r.want.serial_num) << r.text;
    EXPECT_EQ(info.timestamp, r.want.timestamp) << r.text;
    EXPECT_EQ(info.error_code, r.want.error_code) << r.text;
  }
  login_info_t info{};
  // Either argument may be null; both cases give -1, like a text that does not parse.
  EXPECT_EQ(login_prase(&info, nullptr), -1);
  EXPECT_EQ(login_prase(nullptr, "{}"), -1);
}

}  // namespace
