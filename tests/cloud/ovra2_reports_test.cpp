// The value reports of a cloud-link client on an in-memory tag database:
// the "EMS" and device selections by property, the standard status members
// of the station-controller client, the cell arrays, the north control's
// members and its name table, the closing of the objects, the full report's
// order and sequence numbers, strict JSON whatever values and names hold,
// the devices of slave EMS members, the watched statuses, the per-device
// change report and the dashboard stream.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_rig.h"
#include "cloud/ovra2_client.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "group/group.h"
#include "group/slave_mirror.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "cloud_rig.h"
#include "group/member_entry.h"

namespace {

using vb::test::spit;
using vb::test::cloud::strict;

// The rig puts this number into the client's topic_sn and topic() builds the expected topics from
// it, so both sides of a comparison change together.
constexpr const char *kSn = "SN0042";
// JSON has no literal for NaN or infinity. The tests feed these two in to see null come out, as a
// member's value or as an array element.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- strict JSON -----------------------------------------------------------------------------------

std::vector<std::string> keys(const cJSON *o) {
  // cJSON keeps members in a linked list in text order, so comparing this vector checks order and
  // repeats as well as presence. A null object gives an empty vector, because cJSON_ArrayForEach
  // accepts null, and a child without a name gives "".
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, o) out.emplace_back(e->string != nullptr ? e->string : "");
  return out;
}

std::string compact(const cJSON *j) {
  if (j == nullptr) return "<none>";
  // cJSON_PrintUnformatted returns allocated text that the caller must free. The holder t owns it
  // until the return value has been copied out.
  vb::JsonText t(cJSON_PrintUnformatted(j));
  return t ? t.get() : "<none>";
}

// The "tags" of the message object numbered no ("messages"), or nullptr.
const cJSON *tags_of(const cJSON *msg, const std::string &no) {
  // The search stops at the first match. Where a number occurs twice, as PCS1 does in the
  // dashboard message, only the tags of its first object are returned.
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(msg, "messages")) {
    const char *n = vb::json_text(e, "no");
    if (n != nullptr && no == n) return cJSON_GetObjectItemCaseSensitive(e, "tags");
  }
  return nullptr;
}

std::vector<std::string> numbers_of(const cJSON *msg) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(msg, "messages")) {
    const char *n = vb::json_text(e, "no");
    out.emplace_back(n != nullptr ? n : "<none>");
  }
  return out;
}

// ---- the adapter functions devices answer ----------------------------------------------------------

std::map<std::pair<std::string, std::string>, int> g_adapter;  // (device, function) -> value

// Stands in for the adapter's integer read and looks the pair up in g_adapter. An absent pair
// returns -1 and leaves *value untouched, which is how a test models a device that lacks a
// function. Null arguments are turned into "" because a std::string must not be built from null.
int fake_get_int_value(const char *dev, const char *function, int *value) {
  const auto it = g_adapter.find({dev != nullptr ? dev : "", function != nullptr ? function : ""});
  if (it == g_adapter.end()) return -1;
  *value = it->second;
  return 0;
}

// ---- a tag of a fixture device ---------------------------------------------------------------------

struct tag_spec {
  // Describes one tag for ReportRig::device(). The name is a borrowed pointer, so it has to
  // outlive the call, which string literals do. The defaults describe a read-only integer with the
  // real-data property and the value 0.
  const char *name;
  int data_type = TYPE_TAG_INT;
  int property = PROPERTY_REALDATA;
  double value = 0;
  // The list and the property are independent of each other, and the selection tests combine them
  // freely, for example a read-write tag with the alarm property.
  vb::tagdb::tag_list list = vb::tagdb::tag_list::ro;
};

tag_spec ro(const char *name, double v, int prop = PROPERTY_REALDATA) {
  return {name, TYPE_TAG_INT, prop, v, vb::tagdb::tag_list::ro};
}
// Needed wherever a fraction, NaN or infinity matters, since an integer tag would go through the
// int64_t cast in set_value().
tag_spec rof(const char *name, double v, int prop = PROPERTY_REALDATA) {
  return {name, TYPE_TAG_FLOAT, prop, v, vb::tagdb::tag_list::ro};
}
tag_spec rw(const char *name, double v, int prop = PROPERTY_REALDATA) {
  return {name, TYPE_TAG_INT, prop, v, vb::tagdb::tag_list::rw};
}
// Puts the tag in the system list with the system property. In the reports such tags come ahead of
// those of the read-only list.
tag_spec online(double v = 1) { return {"Online", TYPE_TAG_INT, PROPERTY_SYSTEM, v, vb::tagdb::tag_list::sys}; }

// Writes straight into the read cache, so no device or scaling is involved. The branch has to
// follow data_type: an integer tag drops the fraction, 2.9 becoming 2, and NaN may go only to a
// float tag because converting it to an integer is undefined.
void set_value(tag_t *t, double v) {
  if (t->data_type == TYPE_TAG_FLOAT)
    t->read_cache.set_float(v);
  else
    t->read_cache.set_int(static_cast<int64_t>(v));
}

// What every test here changes: the root, the log thresholds, the tag
// database, the adapter table, the data-collection switch, the north
// control, the member list; and a client of its own (not registered).
struct ReportRig {
  // Members are built in this order and destroyed in reverse, after the destructor body has run.
  // The log capture therefore ends before the thresholds are put back, and the temporary root is
  // the last of these three to go.
  vb::test::TempRoot root;
  vb::test::ScopedLogLevels levels;
  vb::LogCapture log;
  // The table is copied by value before the constructor body installs the fake, so the destructor
  // still has the former functions to put back. The two saved integers below rely on the same
  // order: initializers run before the body.
  const short_pe_seams saved_pe = *short_get_pe_seams();
  const int saved_collect = g_usercfg_variant.EnDataCollect;
  const int saved_north = get_north_control();
  vb::ScopedLcList members;
  // Set by the constructor and no longer usable once the destructor has cleared the root.
  vantor_bridge_t *db = nullptr;
  mqtt_ovra2_client_s client;

  // The station decides what the client reports: "mqtt_stactrl" adds the standard status members,
  // the default does not.
  explicit ReportRig(const char *station = "mqtt_ovra2") {
    // The threshold goes down to debug because the tests count log lines and packaged() reads the
    // built messages out of them. A line filtered out here would look like a message never made.
    g_ems_log_level = LOG_DEBUG;
    // The root is global, so devices left by an earlier test have to go before the new one is
    // made. Otherwise they would appear in this test's reports.
    vb::tagdb::clear_root_for_test();
    db = vb::tagdb::make_root();
    g_adapter.clear();
    // Value initialization leaves the other function pointers of the table null. Only the integer
    // read is provided.
    short_pe_seams fake{};
    fake.pe_get_int_value = fake_get_int_value;
    short_set_pe_seams(&fake);
    g_usercfg_variant.EnDataCollect = 0;
    // -1 means local control, reported as "local". Tests that need another control set it after
    // the rig is built.
    set_north_control(-1);
    client.station_id = station;
    std::snprintf(client.topic_sn, sizeof client.topic_sn, "%s", kSn);
    // The heartbeat state is normal operation. In the login state the "EMS" report is refused with
    // -1, so without this line the tests would see no Telemetry message.
    client.ovra2_status = OVRA2_HEARTBEAT;
    client.pub_dev = std::make_unique<pub_dev_t>();
  }
  // Undoes by hand the global changes that no scoped member covers: the database root, the adapter
  // table, the seams, the collection switch and the north control.
  ~ReportRig() {
    vb::tagdb::clear_root_for_test();
    g_adapter.clear();
    short_set_pe_seams(&saved_pe);
    g_usercfg_variant.EnDataCollect = saved_collect;
    set_north_control(saved_north);
  }
  // A copy would restore the same global state a second time, possibly in the middle of another
  // test.
  ReportRig(const ReportRig &) = delete;
  ReportRig &operator=(const ReportRig &) = delete;

  // The name alone picks the protocol: exactly "EMS" gives the EMS protocol, any other name Modbus
  // TCP.
  channel_t *channel(const char *name) {
    const protocol_type_t proto = std::strcmp(name, "EMS") == 0 ? PROTOCOL_TYPE_EMS : PROTOCOL_TYPE_MODBUS_TCP;
    return vb::tagdb::add_channel(db, name, proto);
  }
  // Adds a device and its tags in the order given, which is the order the reports are expected to
  // keep within a list. The type may be null; two tests use that for a device without a class.
  device_t *device(channel_t *chan, const char *no, const char *type, const std::vector<tag_spec> &tags) {
    device_t *dev = vb::tagdb::add_device(chan, no, type);
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns a pointer. The explicit checks below do the stopping instead.
    EXPECT_NE(dev, nullptr) << no;
    if (dev == nullptr) return nullptr;
    for (const tag_spec &s : tags) {
      tag_t *t = vb::tagdb::add_tag(dev, s.name, s.data_type, s.list);
      EXPECT_NE(t, nullptr) << no << "." << s.name;
      if (t == nullptr) continue;
      t->property = s.property;
      // Both fields get the same value, so a tag has one classification whichever of the two is
      // read.
      t->point_type = s.property;
      set_value(t, s.value);
    }
    return dev;
  }
  // The key is the device number, a dot and the tag name, such as "PCS1.P". For a slave's device
  // the number already holds a dot, as in "S1.BMS7.SOC".
  tag_t *tag(const std::string &key) { return find_tag_by_name(db, key.c_str()); }
  void file(const char *path, const std::string &text) { spit(root.path(path), text); }

  std::string ems(int tag_type = OVRA2_TAG_TYPE_R, std::string *topic = nullptr) {
    std::string text, t;
    package_ems_data_by_type(&client, "LcPost", tag_type, 0, &text, &t);
    if (topic != nullptr) *topic = t;
    return text;
  }
  // Builds the field devices' message without sending it. An empty list of names asks for every
  // device, otherwise the names select devices in the order given.
  std::string devs(int tag_type = OVRA2_TAG_TYPE_R, const std::vector<const char *> &names = {},
                   std::string *topic = nullptr) {
    std::string text, t;
    // An empty vector's data() may or may not be null, so null is passed explicitly to make "no
    // names" unambiguous.
    package_dev_data_by_type_and_name(&client, "GetResp", names.empty() ? nullptr : names.data(),
                                      static_cast<int>(names.size()), tag_type, 0, &text, &t);
    if (topic != nullptr) *topic = t;
    return text;
  }
  // Counts over everything captured since the last log.clear(). Tests that loop over cases with
  // one rig clear the log first, or earlier cases would add to the count.
  int logged(const std::string &needle) const { return log.count(vb::LOG_STREAM_PROGRAM, needle); }
  // The messages built, in order, as (topic, text) from their log lines.
  std::vector<std::pair<std::string, std::string>> packaged() const {
    // With no session nothing leaves the client, so the log line written for each built message is
    // the way to see it. For "package topic [a] data:[{}]" the topic starts at 15 and its end is
    // found at 16, the data starts at 24, and 27 - 1 - 24 = 2 characters make the text "{}".
    std::vector<std::pair<std::string, std::string>> out;
    for (const vb::LogLine &l : log.lines(vb::LOG_STREAM_PROGRAM)) {
      const auto p = l.text.find("package topic [");
      const auto d = l.text.find("] data:[");
      // The order of the tests matters: back() is undefined on an empty string, and such a line
      // has already been skipped because nothing was found in it. The closing bracket is required
      // since the length below leaves one character off.
      if (p == std::string::npos || d == std::string::npos || l.text.back() != ']') continue;
      const auto ts = p + std::strlen("package topic [");
      const auto ds = d + std::strlen("] data:[");
      out.emplace_back(l.text.substr(ts, d - ts), l.text.substr(ds, l.text.size() - 1 - ds));
    }
    return out;
  }
};

// For example topic("LcPost", "Telemetry") gives "ovra2/LcPost/SN0042/Telemetry".
std::string topic(const char *type, const char *func) { return std::string("ovra2/") + type + "/" + kSn + "/" + func; }

}  // namespace

// ---- selections ------------------------------------------------------------------------------------

TEST(CloudReports, TagsAreSelectedByPropertyAndList) {
  // Each list holds tags of several properties, so a wrong rule shows up as an extra or a missing
  // key. Scale factors (PROPERTY_SF) are reported nowhere. Read-only alarms are left out too, yet
  // the "EMS" read-write tag with the alarm property, ControlMode, belongs to the read report and
  // not to the read-write one. For a field device the same combination, SetAlarm, is in neither.
  ReportRig r;
  channel_t *ems = r.channel("EMS");
  r.device(ems, "EMS", "EMS",
           {online(), ro("SysStatus", 3), ro("EmsFault", 1, PROPERTY_ALARM), rof("Gain", 0.1, PROPERTY_SF),
            rw("OnOff", 1), rw("ControlMode", 2, PROPERTY_ALARM), rw("Secret", 9, PROPERTY_SF)});
  channel_t *tcp = r.channel("tcp1");
  r.device(tcp, "PCS1", "PCS",
           {ro("P", 5), ro("Fault", 1, PROPERTY_ALARM), ro("P_SF", 2, PROPERTY_SF), ro("State", 4, PROPERTY_SYSTEM),
            online(), {"ChannelLock", TYPE_TAG_INT, PROPERTY_SYSTEM, 0, vb::tagdb::tag_list::sys}, rw("SetP", 7),
            rw("SetAlarm", 1, PROPERTY_ALARM)});
  struct Case {
    const char *what;
    int tag_type;
    bool ems;
    std::vector<std::string> keys;
    std::string topic;
  };
  // The keys are in report order: the north control members, then the system list, then the
  // read-only list, and for "EMS" the read-write alarm tag last.
  const std::vector<Case> cases = {
      {"EMS read", OVRA2_TAG_TYPE_R, true, {"northCtl", "northName", "Online", "SysStatus", "ControlMode"},
       topic("LcPost", "Telemetry")},
      {"EMS read-write", OVRA2_TAG_TYPE_RW, true, {"northCtl", "northName", "OnOff"}, topic("LcPost", "Telecontrol")},
      {"device read", OVRA2_TAG_TYPE_R, false, {"Online", "ChannelLock", "P", "State"},
       topic("GetResp", "SubTelemetry")},
      {"device read-write", OVRA2_TAG_TYPE_RW, false, {"SetP"}, topic("GetResp", "SubTelecontrol")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string t;
    const std::string text = c.ems ? r.ems(c.tag_type, &t) : r.devs(c.tag_type, {}, &t);
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
    EXPECT_EQ(t, c.topic);
    // funcId has to repeat the last part of the topic: what follows the final slash of
    // "ovra2/LcPost/SN0042/Telemetry" is "Telemetry".
    EXPECT_STREQ(vb::json_text(msg.get(), "funcId"), c.topic.substr(c.topic.rfind('/') + 1).c_str());
    EXPECT_STREQ(vb::json_text(msg.get(), "lcSN"), kSn);
    if (c.ems) {
      EXPECT_EQ(keys(cJSON_GetObjectItemCaseSensitive(msg.get(), "tags")), c.keys);
    } else {
      EXPECT_EQ(numbers_of(msg.get()), std::vector<std::string>{"PCS1"}) << "EMS is not a field device";
      EXPECT_EQ(keys(tags_of(msg.get(), "PCS1")), c.keys);
    }
  }
  // Values as written: integers plain, doubles with two decimals.
  r.tag("PCS1.P")->read_cache.set_int(-123456789012LL);
  EXPECT_NE(r.devs().find("\"P\":-123456789012,"), std::string::npos);
}

// A cell device belongs to the BMS whose number stands before "_CELL", on whatever channel it
// sits. BMS1 and BMS11 are both present because a bare prefix match would hand BMS11's 9999 to
// BMS1.
TEST(CloudReports, CellArraysComeFromTheBmsOwnCellDevices) {
  ReportRig r;
  channel_t *a = r.channel("tcp1");
  channel_t *b = r.channel("tcp2");
  r.device(a, "BMS1", "BMS", {ro("Soc", 50)});
  // Only tags of the cell device's read-only list feed the arrays here: RkCeVolt9 is in the
  // read-write list and its 3200 must not appear. The Soc of 1 must not replace or repeat the
  // BMS's own 50.
  r.device(a, "BMS1_CELL1", "CELL",
           {ro("RkCeVolt1", 3300), rof("RkCeVolt2", 3.3051), rof("RkCeTemp1", 25.5), ro("PoleTemp1", 31),
            ro("Soc", 1), {"RkCeVolt9", TYPE_TAG_INT, PROPERTY_REALDATA, 3200, vb::tagdb::tag_list::rw}});
  r.device(a, "BMS11", "BMS", {});
  // Alarm and scale-factor properties, which the normal selection leaves out, do not keep a tag
  // out of the arrays. PoleTemp1 here and RkCeTemp1 of BMS1_CELL2 show that.
  r.device(a, "BMS11_CELL1", "CELL", {ro("RkCeVolt1", 9999), rof("PoleTemp1", kNan, PROPERTY_ALARM)});
  r.device(b, "BMS1_CELL2", "CELL", {ro("RkCeVolt1", 3301), ro("RkCeTemp1", 26, PROPERTY_SF)});
  r.device(b, "BMS_METER", "METER", {ro("P", 2)});
  const std::string text = r.devs();
  const vb::JsonPtr msg = strict(text);
  ASSERT_TRUE(msg) << text;
  EXPECT_EQ(numbers_of(msg.get()), (std::vector<std::string>{"BMS1", "BMS11", "BMS_METER"}))
      << "cell devices are not reported of their own";
  struct Case {
    const char *no;
    std::string arrays;
  };
  // For BMS1 the voltages are 3300 as an integer, 3.3051 rounded to 3.31, then 3301 from the
  // second channel. A value JSON cannot express keeps its place as null, and a BMS without cells
  // still carries three empty arrays. BMS_METER gets them although its type is METER, because the
  // number decides.
  const std::vector<Case> cases = {
      {"BMS1", R"("CellVol":[3300,3.31,3301],"CellTemp":[25.50,26],"PoleTemp":[31],"Soc":50)"},
      {"BMS11", R"("CellVol":[9999],"CellTemp":[],"PoleTemp":[null])"},
      {"BMS_METER", R"("CellVol":[],"CellTemp":[],"PoleTemp":[],"P":2)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.no);
    // The whole object is matched as text, with the "} }" ending of a full report, so member order
    // and number format are checked along with the values.
    const std::string object = std::string("{\"no\":\"") + c.no + "\",\"tags\":{" + c.arrays + "} }";
    EXPECT_NE(text.find(object), std::string::npos) << text;
  }
}

// The device number, not the type, decides the members: every device here has type "X". A number
// holding both BMS and PCS counts as a BMS, and PCS_METER gets no standard members at all.
TEST(CloudReports, StandardStatusMembersOnlyFromTheStationControllerClient) {
  struct Want {
    const char *no;
    std::vector<std::string> keys;
    // values[i] belongs to keys[i], and only that many leading keys are checked for their value.
    // The arrays and P behind them are checked for presence and order alone.
    std::vector<int> values;
  };
  struct Case {
    const char *station;
    std::vector<Want> want;
  };
  // For PCS1 two functions answer 1 and the missing get_mode gives -1. For BMS1 a status of 2
  // passes through while the negative precharge answer -5 is reported as -1. BMS_PCS2 answers only
  // get_onoff, which a BMS is not asked for, so both its members are -1.
  const std::vector<Case> cases = {
      {"mqtt_ovra2",
       {{"PCS1", {"P"}, {}},
        {"BMS1", {"CellVol", "CellTemp", "PoleTemp", "P"}, {}},
        {"PCS_METER", {"P"}, {}},
        {"BMS_PCS2", {"CellVol", "CellTemp", "PoleTemp", "P"}, {}}}},
      {"mqtt_stactrl",
       {{"PCS1", {"StdRunStatus", "StdGridStatus", "StdCtrlStatus", "P"}, {1, 1, -1}},
        {"BMS1", {"StdRunStatus", "StdPrechaStatus", "CellVol", "CellTemp", "PoleTemp", "P"}, {2, -1}},
        {"PCS_METER", {"P"}, {}},
        {"BMS_PCS2", {"StdRunStatus", "StdPrechaStatus", "CellVol", "CellTemp", "PoleTemp", "P"}, {-1, -1}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.station);
    ReportRig r(c.station);
    channel_t *chan = r.channel("tcp1");
    for (const char *no : {"PCS1", "BMS1", "PCS_METER", "BMS_PCS2"}) r.device(chan, no, "X", {ro("P", 1)});
    // PCS1 has no "get_mode"; BMS1's precharge is negative; the meter
    // answers every function and still gets none.
    g_adapter = {{{"PCS1", "get_onoff"}, 1},      {{"PCS1", "get_connect"}, 1},     {{"BMS1", "get_status"}, 2},
                 {{"BMS1", "get_prechar"}, -5},   {{"PCS_METER", "get_onoff"}, 1},  {{"PCS_METER", "get_connect"}, 1},
                 {{"PCS_METER", "get_mode"}, 1},  {{"BMS_PCS2", "get_onoff"}, 1}};
    const vb::JsonPtr msg = strict(r.devs());
    ASSERT_TRUE(msg);
    for (const Want &w : c.want) {
      SCOPED_TRACE(w.no);
      const cJSON *tags = tags_of(msg.get(), w.no);
      EXPECT_EQ(keys(tags), w.keys);
      for (std::size_t i = 0; i < w.values.size(); ++i)
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tags, w.keys[i].c_str())->valueint, w.values[i]) << w.keys[i];
    }
    // The dashboard's entries carry them too.
    r.file(OVRA2_PUB_DEV_FILE, R"({"pub_dev_list":[{"type":"X","tags":["P"]}]})");
    // The list is built from the file and the devices already in the database, so both must exist
    // before this call, and the call must come before the message is packaged.
    init_pub_dev_list(&r.client);
    std::string text, t;
    package_pub_data(&r.client, &text, &t);
    const vb::JsonPtr dash = strict(text);
    ASSERT_TRUE(dash) << text;
    // PCS1's dashboard entry holds P and the AlarmCnt added to each object, 2 keys. With the three
    // standard members it is 5.
    EXPECT_EQ(keys(tags_of(dash.get(), "PCS1")).size(), std::strcmp(c.station, "mqtt_stactrl") == 0 ? 5u : 2u);
  }
}

// ---- north control members --------------------------------------------------------------------------

TEST(CloudReports, NorthControlMembersComeFirstWithTheirName) {
  // file is the configuration on disk and in_memory the control in force; ctl and name are what
  // the report must show. A numeric control in the file wins, and the one in memory counts if the
  // file is missing, unreadable or has no number there.
  struct Case {
    const char *what;
    std::optional<std::string> file;
    int in_memory;
    int ctl;
    std::string name;
  };
  const std::string long_name(200, 'n');
  // Names are resolved in a fixed order: -1 is "local" even if an entry has that index, a known
  // index gives its entry, anything else is "unknown". Custom entries are taken after the standard
  // ones, so "B" replaces "A" for index 5.
  const std::vector<Case> cases = {
      {"local control, no file", std::nullopt, -1, -1, "local"},
      {"custom entry with a quote", std::string(R"({"north_control":12,"standard":[{"index":1,"name":"IEC104"}],)"
                                                R"("custom":[{"index":12,"name":"Site \"B\" \\ 2"}]})"),
       -1, 12, "Site \"B\" \\ 2"},
      {"no entry of the index", std::string(R"({"north_control":7,"standard":[{"index":1,"name":"IEC104"}],)"
                                            R"("custom":[{"index":12,"name":"x"}]})"),
       -1, 7, "unknown"},
      {"missing file, control in force", std::nullopt, 3, 3, "unknown"},
      {"not JSON", std::string("{\"north_control\":1"), 1, 1, "unknown"},
      {"file without a number control", std::string(R"({"north_control":"2","standard":[{"index":5,"name":"MB"}]})"), 5,
       5, "MB"},
      {"custom replaces standard", std::string(R"({"north_control":5,"standard":[{"index":5,"name":"A"}],)"
                                               R"("custom":[{"index":5,"name":"B"}]})"),
       -1, 5, "B"},
      {"entries without number index or string name are skipped",
       std::string(R"({"north_control":4,"standard":[{"index":"4","name":"bad"},{"index":4,"name":9},)"
                   R"({"index":4,"name":"good"}]})"),
       -1, 4, "good"},
      {"control characters become blanks", std::string(R"({"north_control":0,"custom":[{"index":0,"name":"a\tb\u0001c"}]})"),
       -1, 0, "a b c"},
      {"long name cut to 127", std::string(R"({"north_control":9,"custom":[{"index":9,"name":")") + long_name + "\"}]}",
       -1, 9, std::string(127, 'n')},
      {"the file's control -1", std::string(R"({"north_control":-1,"custom":[{"index":-1,"name":"x"}]})"), 3, -1,
       "local"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReportRig r;
    r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
    // Has to come after the rig, whose constructor sets the control to -1.
    set_north_control(c.in_memory);
    if (c.file) r.file("/app/config/north/mqtt_north_cfg.json", *c.file);
    const std::string text = r.ems();
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
    const cJSON *tags = cJSON_GetObjectItemCaseSensitive(msg.get(), "tags");
    // The two members come ahead of the device's own tags even when the name is only "local" or
    // "unknown".
    EXPECT_EQ(keys(tags), (std::vector<std::string>{"northCtl", "northName", "SysStatus"}));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tags, "northCtl")->valueint, c.ctl);
    EXPECT_STREQ(vb::json_text(tags, "northName"), c.name.c_str());
  }
}

// Room is counted in distinct indexes. Standard entries 0 to 69 fill the table with 0 to 63;
// custom index 3 overwrites its existing place, while index 100 would need a new one and is
// dropped.
TEST(CloudReports, NorthNameTableHoldsSixtyFourEntries) {
  ReportRig r;
  std::string standard, custom;
  for (int i = 0; i < 70; ++i)
    standard += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"name\":\"s" +
                std::to_string(i) + "\"}";
  custom = R"({"index":3,"name":"replaced"},{"index":100,"name":"no room"})";
  r.file("/app/config/north/mqtt_north_cfg.json",
         "{\"north_control\":63,\"standard\":[" + standard + "],\"custom\":[" + custom + "]}");
  std::vector<ovra2_north_idx_name_t> tab(OVRA2_NORTH_NAME_MAX);
  // -5 is a value the loader gives in neither case, so the checks below prove that both outputs
  // were written.
  int n = -5, ctl = -5;
  ASSERT_EQ(ovra2_load_north_idx_name_table(tab.data(), OVRA2_NORTH_NAME_MAX, &n, &ctl), 0);
  EXPECT_EQ(n, 64);
  EXPECT_EQ(ctl, 63);
  EXPECT_STREQ(ovra2_resolve_north_name(63, tab.data(), n), "s63");
  EXPECT_STREQ(ovra2_resolve_north_name(64, tab.data(), n), "unknown") << "the rest of the array is left out";
  EXPECT_STREQ(ovra2_resolve_north_name(3, tab.data(), n), "replaced") << "a repeat needs no room";
  EXPECT_STREQ(ovra2_resolve_north_name(100, tab.data(), n), "unknown");
  // One line comes from the standard array, at its 65th entry, and one from the custom array, at
  // index 100. The remaining standard entries add no further lines.
  EXPECT_EQ(r.logged("ovra2 north cfg index table full (max=64)"), 2) << "once for each array";

  // Unusable files and arguments: -1, the control in force.
  set_north_control(2);
  r.file("/app/config/north/mqtt_north_cfg.json", "not json");
  EXPECT_EQ(ovra2_load_north_idx_name_table(tab.data(), OVRA2_NORTH_NAME_MAX, &n, &ctl), -1);
  EXPECT_EQ(ctl, 2);
  EXPECT_EQ(n, 0);
  // A missing file must behave like an unparsable one. The path goes through the root again so
  // that the temporary copy is the one removed.
  std::remove(r.root.path("/app/config/north/mqtt_north_cfg.json").c_str());
  EXPECT_EQ(ovra2_load_north_idx_name_table(tab.data(), OVRA2_NORTH_NAME_MAX, &n, &ctl), -1);
  EXPECT_EQ(ovra2_load_north_idx_name_table(nullptr, OVRA2_NORTH_NAME_MAX, &n, &ctl), -1);
  EXPECT_EQ(ovra2_load_north_idx_name_table(tab.data(), OVRA2_NORTH_NAME_MAX, nullptr, &ctl), -1);
  // Local control needs no table: the answer is expected with a null pointer and zero entries.
  EXPECT_STREQ(ovra2_resolve_north_name(-1, nullptr, 0), "local");
}

// ---- objects and messages ---------------------------------------------------------------------------

TEST(CloudReports, FullReportsCloseWithABlankNamedDevicesWithout) {
  // The two endings are part of the message text that receivers see, and a JSON parser cannot tell
  // them apart. That is why the parsed numbers are checked first and the raw text afterwards.
  ReportRig r;
  channel_t *chan = r.channel("tcp1");
  for (const char *no : {"PCS1", "PCS2", "M1"}) r.device(chan, no, "X", {ro("P", 1)});
  struct Case {
    const char *what;
    std::vector<const char *> names;
    std::vector<std::string> numbers;
    std::string close;
    int get_lines;
  };
  // Named devices come in request order and repeats are kept. Of the four names in the third case,
  // "NOPE" is skipped, which leaves three objects and three "ovra2 get " lines.
  const std::vector<Case> cases = {
      {"every device", {}, {"PCS1", "PCS2", "M1"}, "} }", 0},
      {"one device", {"PCS2"}, {"PCS2"}, "}}", 1},
      {"twice, and one unknown", {"PCS2", "NOPE", "PCS2", "M1"}, {"PCS2", "PCS2", "M1"}, "}}", 3},
      {"none known", {"NOPE"}, {}, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r.log.clear();
    const std::string text = r.devs(OVRA2_TAG_TYPE_R, c.names);
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
    EXPECT_EQ(numbers_of(msg.get()), c.numbers);
    if (c.numbers.empty()) {
      // With no known device the message is still complete and valid, with an empty array in place
      // of the objects.
      EXPECT_NE(text.find("\"messages\":[]}"), std::string::npos) << text;
    } else {
      // The ending that does not belong must be absent from the entire text. This works because
      // the message itself closes with "]}", which matches neither form.
      const std::string other = c.close == "}}" ? "} }" : "}}";
      EXPECT_NE(text.find("\"P\":1" + c.close), std::string::npos) << text;
      EXPECT_EQ(text.find(other), std::string::npos) << text;
    }
    EXPECT_EQ(r.logged("ovra2 get "), c.get_lines);
  }
}

// Covers numbering and order together: the client's counter supplies 41 for the "EMS" message and,
// having moved on, 42 for the device message.
TEST(CloudReports, FullReportSendsTelemetryThenSubTelemetryEachWithItsOwnSeq) {
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
  r.device(r.channel("tcp1"), "PCS1", "PCS", {ro("P", 1)});
  r.client.seq = 41;
  report_all_data(&r.client);
  auto msgs = r.packaged();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].first, topic("LcPost", "Telemetry"));
  EXPECT_EQ(msgs[1].first, topic("LcPost", "SubTelemetry"));
  const vb::JsonPtr a = strict(msgs[0].second), b = strict(msgs[1].second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(a.get(), "seq")->valueint, 41);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(b.get(), "seq")->valueint, 42);
  EXPECT_EQ(r.logged("report all data!"), 1);
  EXPECT_EQ(r.logged("report ovra data!"), 1);
  EXPECT_EQ(r.logged("send data error!!"), 2) << "no session: nothing is sent, and the log says so";

  // A get request keeps its number; out of normal operation the "EMS"
  // report is not made, the device report still is.
  r.log.clear();
  // The number 900 passed by the caller is used instead of the client's counter, so the answer can
  // be matched to its request. The result is non-zero because there is no session, yet the message
  // has been built and logged.
  EXPECT_NE(report_all_ems_data_by_type(&r.client, "GetResp", OVRA2_TAG_TYPE_RW, 900), 0) << "publish fails";
  msgs = r.packaged();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, topic("GetResp", "Telecontrol"));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(strict(msgs[0].second).get(), "seq")->valueint, 900);
  r.client.ovra2_status = OVRA2_LOGINING;
  r.log.clear();
  // Outside normal operation the refusal comes before anything is packaged. The message counted
  // below is therefore the device report of report_all_data() alone.
  EXPECT_EQ(report_all_ems_data_by_type(&r.client, "LcPost", OVRA2_TAG_TYPE_R, 0), -1);
  report_all_data(&r.client);
  msgs = r.packaged();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, topic("LcPost", "SubTelemetry"));
}

// The call goes through the registered clients. The rig's own client is in the heartbeat state too
// but not registered, so two messages at most are expected, never three.
TEST(CloudReports, NorthControlChangeReachesEveryClientInNormalOperation) {
  vb::test::cloud::CloudRig rig;
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
  mqtt_ovra2_var_t *cloud = mqtt_ovra2_client_init("mqtt_ovra2");
  mqtt_ovra2_var_t *station = mqtt_ovra2_client_init("mqtt_stactrl");
  ASSERT_TRUE(cloud != nullptr && station != nullptr);
  // 0 puts only the cloud client in normal operation, 1 only the station controller, 2 both.
  for (const int heartbeat_of : {0, 1, 2}) {
    SCOPED_TRACE(heartbeat_of);
    cloud->ovra2_status = heartbeat_of != 1 ? OVRA2_HEARTBEAT : OVRA2_LOGINING;
    station->ovra2_status = heartbeat_of != 0 ? OVRA2_HEARTBEAT : OVRA2_CONNECTING;
    // The counters are read anew in each round, since the previous round has moved them. The
    // unsigned difference below stays correct even if a counter wraps.
    const uint32_t seq_cloud = cloud->seq, seq_station = station->seq;
    r.log.clear();
    mqtt_ovra2_report_all_ems_on_north_control_changed();
    const int want = heartbeat_of == 2 ? 2 : 1;
    EXPECT_EQ(static_cast<int>(r.packaged().size()), want);
    EXPECT_EQ(cloud->seq - seq_cloud, heartbeat_of != 1 ? 1u : 0u);
    EXPECT_EQ(station->seq - seq_station, heartbeat_of != 0 ? 1u : 0u);
  }
}

// Quotes, backslashes, tabs and line breaks in device and tag names have to be escaped, and values
// JSON cannot hold have to become null. All three message builders are checked, since each writes
// names and values.
TEST(CloudReports, OddValuesAndNamesStayStrictJson) {
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {rof("Nan", kNan), rof("Inf", -kInf), ro("Sta\"te", 2)});
  channel_t *chan = r.channel("tcp1");
  r.device(chan, "PCS\"9", "PCS",
           {rof("Big", 1e300), rof("Neg", -0.004), rof("Round", 2.675), rof("Nan", kNan), ro("Tab\tName", 1),
            ro("Back\\slash", 3)});
  r.device(chan, "BMS\n1", "BMS", {rof("Inf", kInf)});
  // The cell device is still matched to its BMS when the number contains a line break, so matching
  // has to use the raw number and not its escaped form.
  r.device(chan, "BMS\n1_CELL1", "CELL", {rof("RkCeVolt1", kNan), rof("RkCeTemp1", 20)});
  r.file(OVRA2_PUB_DEV_FILE, R"({"pub_dev_list":[{"type":"PCS","tags":["Nan","Tab\tName"]}]})");
  init_pub_dev_list(&r.client);
  std::string dash, t;
  package_pub_data(&r.client, &dash, &t);
  // Strict parsing comes first for each text: a single stray character would make the detailed
  // checks below meaningless.
  for (const std::string &text : {r.ems(), r.devs(), dash}) {
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
  }
  const vb::JsonPtr ems = strict(r.ems());
  const cJSON *et = cJSON_GetObjectItemCaseSensitive(ems.get(), "tags");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(et, "Nan")));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(et, "Inf")));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(et, "Sta\"te")->valueint, 2);

  const std::string text = r.devs();
  const vb::JsonPtr msg = strict(text);
  const cJSON *pcs = tags_of(msg.get(), "PCS\"9");
  ASSERT_NE(pcs, nullptr) << text;
  EXPECT_EQ(keys(pcs), (std::vector<std::string>{"Big", "Neg", "Round", "Nan", "Tab\tName", "Back\\slash"}));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(pcs, "Nan")));
  // 2.675 has no exact binary form and is stored slightly lower, so two decimals give 2.67 and not
  // 2.68. -0.004 rounds to -0.00, whose sign is still valid JSON.
  EXPECT_NE(text.find("\"Neg\":-0.00,\"Round\":2.67,"), std::string::npos) << "printf's rounding of %.2f";
  // 1e300 printed with two decimals takes 301 digits plus ".00", 304 characters. With the quoted
  // name, the colon and the comma that makes 311, which fits the 400 here and shows that a short
  // fixed number buffer would cut the value.
  char big[400];
  std::snprintf(big, sizeof big, "\"Big\":%.2f,", 1e300);
  EXPECT_NE(text.find(big), std::string::npos);
  const cJSON *bms = tags_of(msg.get(), "BMS\n1");
  ASSERT_NE(bms, nullptr);
  EXPECT_EQ(compact(cJSON_GetObjectItemCaseSensitive(bms, "CellVol")), "[null]");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(bms, "Inf")));
}

// ---- slave EMS members --------------------------------------------------------------------------------

namespace {

// The canned answer describes four devices: a BMS, a cell device of that BMS, a cell device whose
// number names no BMS, and a PCS. TYPE 1 makes a floating-point tag and 0 an integer one, which is
// why SOC can hold 55.556 and RkCeTemp1 can hold NaN.
constexpr const char *kSlaveSort =
    R"([{"TYPE":"BMS","DEV_NO":"BMS7","DISP":"BMS7","CHILD_TYPE":"","SETTING":[{"NAME":"SetSoc","TYPE":1,"PROPERTY":0}],)"
    R"("ALARM":[{"NAME":"RackAlarm","TYPE":0,"SCALE":1,"PROPERTY":2}],"DATA":[{"NAME":"SOC","TYPE":1,"SCALE":0.1,"PROPERTY":0}],)"
    R"("STATUS":[{"NAME":"Online","TYPE":0,"PROPERTY":1}]},)"
    R"({"TYPE":"CELL","DEV_NO":"BMS7_CELL1","DISP":"C","CHILD_TYPE":"","SETTING":[],"ALARM":[],)"
    R"("DATA":[{"NAME":"RkCeVolt1","TYPE":0,"PROPERTY":0},{"NAME":"RkCeTemp1","TYPE":1,"PROPERTY":0}],"STATUS":[]},)"
    R"({"TYPE":"CELL","DEV_NO":"BMS_CELLS","DISP":"C","CHILD_TYPE":"","SETTING":[],"ALARM":[],)"
    R"("DATA":[{"NAME":"RkCeVolt1","TYPE":0,"PROPERTY":0}],"STATUS":[]},)"
    R"({"TYPE":"PCS","DEV_NO":"PCS3","DISP":"P","CHILD_TYPE":"","SETTING":[],"ALARM":[],)"
    R"("DATA":[{"NAME":"P","TYPE":0,"PROPERTY":0}],"STATUS":[]}])";

// The entry only borrows the slave record. SlaveMirror owns it, so the mirror has to outlive the
// list that holds the entry.
lc_it member(const char *no, LC_TYPE type, slave_ems_s *slave) {
  lc_it m = vb::test::group::member_entry(no, no, type, "127.0.0.2");
  m.slave = slave;
  return m;
}

// A slave EMS member's mirror made from a canned "node_sort" (no connection).
struct SlaveMirror {
  // Owned by this object and released in its destructor. Declare a mirror after the ReportRig,
  // whose database it uses, so that it is freed before that database is cleared.
  slave_ems_s *s = nullptr;
  explicit SlaveMirror(const char *no) {
    s = new_slave_ems("127.0.0.2", no, no, 1);
    // The answer must be in place before slave_ems_get_cfg() asks for it. After that devices come
    // before tags, because tags need a device to hang on.
    vb::group::slave_ems_answer_for_test(s, "node_sort", kSlaveSort);
    slave_ems_get_cfg(s);
    EXPECT_EQ(slave_ems_creat_dev(s), 0);
    EXPECT_EQ(slave_ems_creat_dev_tag(s), 0);
  }
  ~SlaveMirror() { vb::group::slave_ems_free_for_test(s); }
  SlaveMirror(const SlaveMirror &) = delete;
  SlaveMirror &operator=(const SlaveMirror &) = delete;
  // Sets the flag directly, as no connection will ever do it. The number carries the member's
  // prefix, as in "S1.BMS7". A failed ASSERT leaves only this function, hence the
  // ASSERT_NO_FATAL_FAILURE around the calls.
  void online(const std::string &no, int v) {
    device_t *d = slave_ems_get_dev(s, no.c_str());
    ASSERT_NE(d, nullptr) << no;
    d->online = v;
  }
};

}  // namespace

// Slave devices are appended after the local ones, provided collection is on, the member is an EMS
// type with a mirror, and the device is online. Unlike a local cell device, S1.BMS7_CELL1 is
// reported on its own as well as feeding the arrays of S1.BMS7, while S1.BMS_CELLS stays out even
// though it is online.
TEST(CloudReports, SlaveEmsDevicesAfterAMemberWithoutMirror) {
  ReportRig r;
  r.device(r.channel("tcp1"), "PCS1", "PCS", {ro("P", 1)});
  SlaveMirror slave("S1");
  for (const char *no : {"S1.BMS7", "S1.BMS7_CELL1", "S1.BMS_CELLS"}) ASSERT_NO_FATAL_FAILURE(slave.online(no, 1));
  // The one device left offline, so its absence from the expected numbers shows the online check
  // at work.
  ASSERT_NO_FATAL_FAILURE(slave.online("S1.PCS3", 0));
  // The value goes into the cache directly, so the SCALE of 0.1 in the canned answer does not
  // apply: 55.556 is reported as 55.56.
  set_value(r.tag("S1.BMS7.SOC"), 55.556);
  set_value(r.tag("S1.BMS7.RackAlarm"), 1);
  set_value(r.tag("S1.BMS7_CELL1.RkCeVolt1"), 3290);
  set_value(r.tag("S1.BMS7_CELL1.RkCeTemp1"), kNan);
  // The first member is a local controller without a mirror, one more an
  // EMS member without one, and a local controller that has a record.
  SlaveMirror lc_record("L9");
  // The members without a mirror stand before S1 on purpose: they must be passed over, not end the
  // walk through the list.
  const vb::ScopedLcList list({member("LC1", eLC_TYPE_LC, nullptr), member("S0", eLC_TYPE_EMS, nullptr),
                               member("L9", eLC_TYPE_LC, lc_record.s), member("S1", eLC_TYPE_EMS, slave.s)});
  // L9's devices are all online, so nothing but the member's type, a local controller, can be what
  // keeps them out of the report.
  for (const char *no : {"L9.BMS7", "L9.BMS7_CELL1", "L9.BMS_CELLS", "L9.PCS3"})
    ASSERT_NO_FATAL_FAILURE(lc_record.online(no, 1));
  struct Case {
    const char *what;
    int collect;
    int tag_type;
    std::vector<const char *> names;
    std::vector<std::string> numbers;
  };
  // A named request narrows the local devices only: "NOPE" matches none of them, but the slave's
  // devices still follow. A read-write request lists the same slave devices with nothing except
  // Online, not even SetSoc.
  const std::vector<Case> cases = {
      {"collection off", 0, OVRA2_TAG_TYPE_R, {}, {"PCS1"}},
      {"every device", 1, OVRA2_TAG_TYPE_R, {}, {"PCS1", "S1.BMS7", "S1.BMS7_CELL1"}},
      {"a named request", 1, OVRA2_TAG_TYPE_R, {"NOPE"}, {"S1.BMS7", "S1.BMS7_CELL1"}},
      {"read-write", 1, OVRA2_TAG_TYPE_RW, {}, {"PCS1", "S1.BMS7", "S1.BMS7_CELL1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_usercfg_variant.EnDataCollect = c.collect;
    r.log.clear();
    const std::string text = r.devs(c.tag_type, c.names);
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
    EXPECT_EQ(numbers_of(msg.get()), c.numbers);
    // The flag is 0 or 1, so this asks for two lines per report with collection on and none with
    // it off.
    EXPECT_EQ(r.logged("ems_slave is DISENBED"), c.collect * 2);
    // With collection off there is no S1.BMS7 object to look into.
    if (c.collect == 0) continue;
    const cJSON *bms = tags_of(msg.get(), "S1.BMS7");
    if (c.tag_type == OVRA2_TAG_TYPE_R) {
      EXPECT_EQ(keys(bms), (std::vector<std::string>{"Online", "CellVol", "CellTemp", "PoleTemp", "RackAlarm", "SOC"}));
      // The text differs from a local device's in one detail that parsing would hide: a blank
      // after the colon of Online. The "} }" ending also holds for the named request, where local
      // devices would close with "}}".
      EXPECT_NE(text.find(R"({"no":"S1.BMS7","tags":{"Online": 1,"CellVol":[3290],"CellTemp":[null],"PoleTemp":[],)"
                          R"("RackAlarm":1,"SOC":55.56} })"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(keys(bms), std::vector<std::string>{"Online"});
    }
  }
}

// ---- watched statuses ---------------------------------------------------------------------------------

namespace {

// Turns each item into "device|type|tag|func" so that lists can be compared in one step. The
// separate count has to agree with the list's size, which is checked on every use.
std::vector<std::string> items_of(const mqtt_ovra2_var_t &v) {
  std::vector<std::string> out;
  for (const tag_config_t &c : v.tag_config_list)
    out.push_back(std::string(c.dev_name) + "|" + c.type_name + "|" + c.tag_name + "|" + std::to_string(c.func));
  EXPECT_EQ(v.tag_config_count, static_cast<int>(v.tag_config_list.size()));
  return out;
}

// Has the same form as items_of(), with the last known status at the end. That is the value the
// next check compares against.
std::vector<std::string> statuses_of(const mqtt_ovra2_var_t &v) {
  std::vector<std::string> out;
  for (const device_status_t &s : v.device_status_list)
    out.push_back(std::string(s.dev_no) + "|" + s.tag_name + "|" + std::to_string(s.func) + "|" +
                  std::to_string(s.last_status));
  EXPECT_EQ(v.device_status_count, static_cast<int>(v.device_status_list.size()));
  return out;
}

// A final 1 means the name is an adapter function, 0 that it is a tag of the device. The built-in
// pair thus watches one of each kind.
const std::vector<std::string> kBuiltIn = {"PCS|PCS|get_connect|1", "BMS|BMS|RackCagDsgState|0"};

}  // namespace

// Loading succeeds with 0 in every case, because a file that gives no usable item falls back to
// the built-in pair. The log line is what tells the reasons apart.
TEST(CloudChange, TheConfigurationFileOrTheBuiltInItems) {
  const std::string long_no(40, 'N');
  struct Case {
    const char *what;
    std::optional<std::string> file;
    std::vector<std::string> items;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, kBuiltIn, "使用默认配置点位, 2个配置项"},
      {"not JSON", std::string("{\"change_tag_list\":["), kBuiltIn, "JSON解析失败"},
      {"no array", std::string(R"({"change_tag_list":{"type":"PCS"}})"), kBuiltIn,
       "JSON格式错误:缺少change_tag_list数组"},
      {"no string tag", std::string(R"({"change_tag_list":[{"type":"PCS","no":"PCS","tags":[1,null]},{"no":"x","tags":["a"]}]})"),
       kBuiltIn, "没有找到有效的配置项"},
      {"valid",
       std::string(R"({"change_tag_list":[{"type":"PCS","no":"PCS","tags":["RunState",5,"Fault"]},)"
                   R"({"type":"BMS","tags":["X"]},{"type":"METER","no":"M","tags":"Y"},)"
                   R"({"type":"BMS","no":")") +
           long_no + R"(","tags":["Z"]}]})",
       {"PCS|PCS|RunState|0", "PCS|PCS|Fault|0", std::string(31, 'N') + "|BMS|Z|0"}, "成功加载点位配置文件，共3个配置项"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReportRig r;
    if (c.file) r.file(OVRA2_CHANGE_TAG_FILE, *c.file);
    EXPECT_EQ(load_changetag_config(&r.client), 0);
    EXPECT_EQ(items_of(r.client), c.items);
    EXPECT_EQ(r.logged(c.log), 1);
  }
}

// A device matches if its type equals the item's and its number contains the item's "no" anywhere,
// so XPCS2 matches while the type PCSX and the missing type do not. Two devices with three tags
// each give six statuses.
TEST(CloudChange, StatusesOfTheDevicesThatMatchAnItem) {
  ReportRig r;
  channel_t *chan = r.channel("tcp1");
  r.device(chan, "PCS1", "PCS", {ro("RunState", 3), ro("Fault", 4)});
  r.device(chan, "XPCS2", "PCS", {ro("RunState", 5)});
  r.device(chan, "PCS3", "PCSX", {ro("RunState", 6)});
  r.device(chan, "PCS4", nullptr, {ro("RunState", 7)});
  r.device(chan, "BMS1", "BMS", {ro("RackCagDsgState", 2)});
  r.file(OVRA2_CHANGE_TAG_FILE, R"({"change_tag_list":[{"type":"PCS","no":"PCS","tags":["RunState","Fault","Gone"]}]})");
  load_changetag_config(&r.client);
  init_change_report_list(&r.client);
  // Statuses start from the current value, so the first check does not take the initial state for
  // a change. A tag the device does not have is still listed, with 0.
  EXPECT_EQ(statuses_of(r.client),
            (std::vector<std::string>{"PCS1|RunState|0|3", "PCS1|Fault|0|4", "PCS1|Gone|0|0", "XPCS2|RunState|0|5",
                                      "XPCS2|Fault|0|0", "XPCS2|Gone|0|0"}));
  EXPECT_EQ(r.logged("成功初始化设备状态列表，共6个监控项"), 1);
  EXPECT_EQ(r.logged("添加设备状态监控: 设备编号=PCS1, 点位名称=Fault, 是否使用适配器=0,初始值=4"), 1);

  // Loading and initializing again replace the earlier lists: the six statuses are gone although
  // their devices still exist.
  r.file(OVRA2_CHANGE_TAG_FILE, R"({"change_tag_list":[{"type":"METER","no":"M","tags":["P"]}]})");
  load_changetag_config(&r.client);
  init_change_report_list(&r.client);
  EXPECT_TRUE(r.client.device_status_list.empty());
  EXPECT_EQ(r.logged("没有找到匹配的设备配置项"), 1);
}

// However many statuses change between two checks, one full report follows. The meter M1 matches
// no built-in item and is never watched.
TEST(CloudChange, BuiltInItemsGiveOneFullReportPerChange) {
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
  channel_t *chan = r.channel("tcp1");
  r.device(chan, "PCS1", "PCS", {ro("P", 1)});
  r.device(chan, "BMS1", "BMS", {ro("RackCagDsgState", 0)});
  r.device(chan, "M1", "METER", {ro("P", 1)});
  // Must be set before the list is initialized, since the starting status is read from the adapter
  // there. Otherwise the first step would count as a change from 0 to 1.
  g_adapter[{"PCS1", "get_connect"}] = 1;
  ASSERT_EQ(load_changetag_config(&r.client), 0);
  init_change_report_list(&r.client);
  ASSERT_EQ(statuses_of(r.client), (std::vector<std::string>{"PCS1|get_connect|1|1", "BMS1|RackCagDsgState|0|0"}));
  struct Step {
    std::optional<int> connect;  // nullopt: the adapter gives none (read as 0)
    int dsg;
    int changed;
    int lines;  // statuses that changed
  };
  // Each change is followed by the same values again to show that the new status has been
  // remembered. In the sixth step connect goes 0 to 1 and dsg 3 to 4, giving two log lines but one
  // change. In the eighth the adapter stops answering, which reads as 0, so the explicit 0 after
  // it is no change.
  const std::vector<Step> steps = {
      {1, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 0}, {0, 3, 1, 1}, {0, 3, 0, 0},
      {1, 4, 1, 2}, {1, 4, 0, 0}, {std::nullopt, 4, 1, 1}, {0, 4, 0, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step &s = steps[i];
    if (s.connect)
      g_adapter[{"PCS1", "get_connect"}] = *s.connect;
    else
      g_adapter.erase({"PCS1", "get_connect"});
    set_value(r.tag("BMS1.RackCagDsgState"), s.dsg);
    // Clears after the values are set and before the check, so the messages and lines counted
    // below belong to this step alone.
    r.log.clear();
    // As the cycle does it.
    const int changed = check_tag_status_change(&r.client);
    if (changed != 0) report_all_data(&r.client);
    EXPECT_EQ(changed, s.changed);
    const auto msgs = r.packaged();
    int telemetry = 0, sub = 0;
    for (const auto &m : msgs) {
      telemetry += m.first == topic("LcPost", "Telemetry") ? 1 : 0;
      sub += m.first == topic("LcPost", "SubTelemetry") ? 1 : 0;
    }
    // changed is 0 or 1 and also gives the expected number of messages of each kind: a full report
    // is one of both, or nothing.
    EXPECT_EQ(telemetry, s.changed);
    EXPECT_EQ(sub, s.changed);
    EXPECT_EQ(r.logged("点位状态变化"), s.lines);
  }
}

// dev_hash maps a device number to a flag, 1 for a report still due. A check returns 0 if it found
// flags, clears those it took, and returns -1 if there were none.
TEST(CloudChange, FlaggedDevicesAreReportedOnceAndAtMost256AtATime) {
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
  channel_t *chan = r.channel("tcp1");
  for (const char *no : {"PCS1", "PCS2", "BMS1"}) r.device(chan, no, "X", {ro("P", 1)});
  EXPECT_EQ(check_change_report(&r.client), -1) << "nothing flagged";
  EXPECT_TRUE(r.packaged().empty());

  // PCS2 is in the map with flag 0, so being listed is not enough to be reported. The "EMS" entry
  // leads to the Telemetry message, the others share one SubTelemetry message.
  r.client.dev_hash = {{"EMS", 1}, {"PCS1", 1}, {"PCS2", 0}, {"BMS1", 1}};
  EXPECT_EQ(check_change_report(&r.client), 0);
  const auto msgs = r.packaged();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].first, topic("LcPost", "Telemetry"));
  EXPECT_EQ(msgs[1].first, topic("LcPost", "SubTelemetry"));
  const vb::JsonPtr sub = strict(msgs[1].second);
  ASSERT_TRUE(sub);
  std::vector<std::string> got = numbers_of(sub.get());
  // The objects follow the order in which the devices were added, not the order of the map.
  EXPECT_EQ(got, (std::vector<std::string>{"PCS1", "BMS1"})) << "device order";
  for (const auto &[no, flag] : r.client.dev_hash) EXPECT_EQ(flag, 0) << no;
  r.log.clear();
  EXPECT_EQ(check_change_report(&r.client), -1);
  EXPECT_TRUE(r.packaged().empty());

  // Only the "EMS" entry.
  r.client.dev_hash["EMS"] = 1;
  EXPECT_EQ(check_change_report(&r.client), 0);
  // With no field device flagged, the SubTelemetry message is not made at all.
  ASSERT_EQ(r.packaged().size(), 1u);

  // 300 flagged: 256 now, the rest at the next report.
  r.client.dev_hash.clear();
  // No device has these numbers, yet their flags are taken and cleared like the others. The limit
  // therefore counts flags, not objects written: 300 - 256 = 44 remain for the second call.
  for (int i = 0; i < 300; ++i) r.client.dev_hash["D" + std::to_string(i)] = 1;
  // Adds up the flags, which are 0 or 1, and so gives the number still due.
  const auto flagged = [&] {
    int n = 0;
    for (const auto &e : r.client.dev_hash) n += e.second;
    return n;
  };
  EXPECT_EQ(check_change_report(&r.client), 0);
  EXPECT_EQ(flagged(), 44);
  EXPECT_EQ(check_change_report(&r.client), 0);
  EXPECT_EQ(flagged(), 0);
  EXPECT_EQ(check_change_report(&r.client), -1);
}

// ---- dashboard ------------------------------------------------------------------------------------------

TEST(CloudDashboard, EntriesPerDeviceAndElementAndTheirMessage) {
  // An entry is made for each pair of a device and a file element of the same type, walking the
  // devices first. PCS has two elements, so PCS1 and PCS2 have two entries each; with one for
  // "EMS" and one for BMS1 that makes 6. The device without a type and the element without one do
  // not pair up.
  ReportRig r;
  r.device(r.channel("EMS"), "EMS", "EMS", {ro("SysStatus", 1)});
  channel_t *chan = r.channel("tcp1");
  r.device(chan, "PCS1", "PCS", {ro("P", 11), rof("Q", 2.5), ro("AlarmCnt", 3), ro("Fault", 1, PROPERTY_ALARM)});
  r.device(chan, "PCS2", "PCS", {ro("P", 12)});
  r.device(chan, "BMS1", "BMS", {ro("Soc", 40, PROPERTY_ALARM)});
  r.device(chan, "X1", nullptr, {ro("P", 1)});
  r.file(OVRA2_PUB_DEV_FILE, R"({"pub_dev_list":[{"type":"PCS","tags":["P","Nope","Fault"]},{"type":"PCS","tags":["Q"]},)"
                             R"({"type":"BMS","tags":["Soc"]},{"type":"METER","tags":[]},{"type":"EMS","tags":["SysStatus"]},)"
                             R"({"tags":["P"]}]})");
  init_pub_dev_list(&r.client);
  std::vector<std::string> entries;
  // Tags that a device lacks are dropped from its entry, but the entry stays: PCS2 has no Q and
  // keeps an empty one. Fault and Soc show that the property does not matter here, as the file
  // names the tags itself.
  for (const pub_dev_list_t &e : r.client.pub_dev->pub_dev_list) {
    std::string s = std::string(e.device->no) + ":";
    for (const tag_t *t : e.tag_pub_list) s += std::string(t->name) + ",";
    EXPECT_EQ(e.pub_tag_num, static_cast<int>(e.tag_pub_list.size()));
    entries.push_back(s);
  }
  EXPECT_EQ(entries,
            (std::vector<std::string>{"EMS:SysStatus,", "PCS1:P,Fault,", "PCS1:Q,", "PCS2:P,", "PCS2:", "BMS1:Soc,"}))
      << "more entries than devices: two elements of one class give two each";
  EXPECT_EQ(r.client.pub_dev->pub_dev_list_num, 6);

  std::string text, t;
  r.client.seq = 7;
  package_pub_data(&r.client, &text, &t);
  EXPECT_EQ(t, topic("LcPost", "DashboardData"));
  const vb::JsonPtr msg = strict(text);
  ASSERT_TRUE(msg) << text;
  EXPECT_STREQ(vb::json_text(msg.get(), "funcId"), "DashboardData");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(msg.get(), "seq")->valueint, 7);
  // The "EMS" entry is in the list but not in the message, which leaves five objects from six
  // entries.
  EXPECT_EQ(numbers_of(msg.get()), (std::vector<std::string>{"PCS1", "PCS1", "PCS2", "PCS2", "BMS1"}));
  // AlarmCnt is added after the listed tags without being asked for: PCS1's own tag gives 3, and a
  // device without that tag gets 0. An entry with no tags of its own thus still makes a valid
  // object.
  EXPECT_NE(text.find(R"({"no":"PCS1","tags":{"P":11,"Fault":1,"AlarmCnt":3}},{"no":"PCS1","tags":{"Q":2.50,"AlarmCnt":3}},)"
                      R"({"no":"PCS2","tags":{"P":12,"AlarmCnt":0}},{"no":"PCS2","tags":{"AlarmCnt":0}},)"
                      R"({"no":"BMS1","tags":{"Soc":40,"AlarmCnt":0}}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(r.packaged().size(), 1u);
  r.log.clear();
  // Without a session the send fails and the caller is told by a non-zero result.
  EXPECT_NE(report_pub_data(&r.client), 0) << "no session";
  EXPECT_EQ(r.logged("send data error!!"), 1);
}

// Each case fails one step later than the one before: reading, parsing, finding the array, and
// finding anything in it. The log text identifies the step.
TEST(CloudDashboard, UnusableFilesLeaveTheListEmpty) {
  struct Case {
    const char *what;
    std::optional<std::string> file;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "read_file_data "},
      {"not JSON", std::string("{\"pub_dev_list\":"), "cJSON_Parse "},
      {"no array", std::string(R"({"pub_dev_list":{"type":"PCS"}})"), "cJSON_GetObjectItem "},
      {"empty array", std::string(R"({"pub_dev_list":[]})"), "pub_dev_list size <= 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReportRig r;
    // A device that could match is present, so the empty list is due to the file and not to an
    // empty database.
    r.device(r.channel("tcp1"), "PCS1", "PCS", {ro("P", 11)});
    if (c.file) r.file(OVRA2_PUB_DEV_FILE, *c.file);
    init_pub_dev_list(&r.client);
    EXPECT_TRUE(r.client.pub_dev->pub_dev_list.empty());
    EXPECT_EQ(r.client.pub_dev->pub_dev_list_num, 0);
    EXPECT_EQ(r.logged(c.log), 1);
    // Packaging must still work on an empty list and give a valid message with no objects.
    std::string text, t;
    package_pub_data(&r.client, &text, &t);
    const vb::JsonPtr msg = strict(text);
    ASSERT_TRUE(msg) << text;
    EXPECT_NE(text.find("\"messages\":[]}"), std::string::npos);
  }
}
