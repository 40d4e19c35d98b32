// The alarm definitions on a scratch site: the file into the code and
// template tables, template alarms with their parameter names, built-in
// rows on a device's tags, the instantiation of a condition row ("&", "%",
// "$DEV_NO." and the local controller's group BMS), attaching, the
// additional text, and the built-in table itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/log_guard.h"
#include "logs/business_log.h"
#include "meter/modbus_channel.h"
#include "records/alarm.h"
#include "records/records_seams.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"

using vb::test::dev_entry;
using vb::test::Site;

namespace {

// One counter serves all prefixes, so no two calls in a process give the same name: fresh("ADL")
// and then fresh("ADLB") might give ADL5 and ADLB6. Devices of earlier tests stay in the root, so
// a fixed name could meet an old device.
std::string fresh(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

// A point of a template: tag, display name, type, whether an alarm point.
struct Pt {
  // The strings are spliced into the JSON unescaped, so they must hold no quotes or backslashes.
  std::string tag;
  std::string name;
  std::string type = "int";
  // Written as "property":"alarm"; the template pass binds definitions to points marked this way
  // and leaves the others alone.
  bool alarm = false;
};

// Builds a device template as JSON text. Points get the register addresses 0, 1, 2 and so on in
// list order. Type, vendor, model and tag together make the key of a template alarm, the type
// coming from the device configuration and not from here.
std::string tpl(const std::string &vendor, const std::string &model, const std::vector<Pt> &points) {
  std::string reads;
  int addr = 0;
  for (const Pt &p : points) {
    if (!reads.empty()) reads += ",";
    reads += R"({"tag":")" + p.tag + R"(","name":")" + p.name + R"(","type":")" + p.type + R"(","prot":[3,")" +
             std::to_string(addr++) + R"(","int","AB",0,0,0])" + (p.alarm ? R"(,"property":"alarm")" : "") + "}";
  }
  return R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":")" + model + R"(","vendor":")" + vendor +
         R"("},"poll_list":[{"scan_rate":1000,"prot":[3,"0",100]}],"read_reg":[)" + reads + "]}";
}

// A device configuration of several classes: (type, entries).
std::string classes(const std::vector<std::pair<std::string, std::vector<std::string>>> &cls) {
  // The entries are finished JSON objects, as device() returns them; this adds just the brackets
  // and the commas between them.
  std::string s = "{\"dev_class\":[";
  for (std::size_t i = 0; i < cls.size(); ++i) {
    s += (i ? ",{\"type\":\"" : "{\"type\":\"") + cls[i].first + "\",\"devs\":[";
    for (std::size_t j = 0; j < cls[i].second.size(); ++j) s += (j ? "," : "") + cls[i].second[j];
    s += "]}";
  }
  return s + "]}";
}

// All these devices share the channel RS485_9, so their bus addresses must differ. The counter
// runs on across tests: the first call gives 2, the 249th gives 250, the 250th gives 1, and the
// 251st is back at 2.
std::string device(const std::string &no, const std::string &tmpl) {
  static int addr = 0;
  return dev_entry(no, "RS485_9", "modbus_rtu", tmpl, ",\"addr\":\"" + std::to_string(++addr % 250 + 1) + "\"");
}

// One definition of the file.
std::string def(int code, int reason, const std::string &tag = "", const std::string &paras = "",
                const std::string &category = "Equipments", const std::string &severity = "Major") {
  std::string s = "{\"alarmCode\":" + std::to_string(code) + ",\"reasonCode\":" + std::to_string(reason) +
                  ",\"categoryDisplay\":\"" + category + "\",\"severityDisplay\":\"" + severity + "\"";
  // An empty tag or parameter list leaves the key out altogether, rather than writing an empty
  // string. Without a tag the definition goes into the code table but not into the template table.
  if (!tag.empty()) s += ",\"tag\":\"" + tag + "\"";
  if (!paras.empty()) s += ",\"additionalInfoParas\":\"" + paras + "\"";
  return s + "}";
}

// Type, vendor and model become the front of the template key: FIRE, V and M with a definition for
// A1 give "FIRE.V.M.A1".
std::string model(const std::string &type, const std::string &vendor, const std::string &mdl,
                  const std::vector<std::string> &defs) {
  std::string s = "{\"type\":\"" + type + "\",\"vendor\":\"" + vendor + "\",\"model\":\"" + mdl + "\",\"tags\":[";
  for (std::size_t i = 0; i < defs.size(); ++i) s += (i ? "," : "") + defs[i];
  return s + "]}";
}

// The outermost object of the definition file. The loader needs "vendor_models" to be an array,
// and refuses the whole file otherwise.
std::string file(const std::vector<std::string> &models) {
  std::string s = "{\"vendor_models\":[";
  for (std::size_t i = 0; i < models.size(); ++i) s += (i ? "," : "") + models[i];
  return s + "]}";
}

// Restores the alarms' hooks when it goes.
struct SeamsGuard {
  // A copy taken at construction, so the guard must be declared before the test sets its first
  // hook; otherwise the test's own hook would be put back at the end.
  vb::records::records_seams_t saved = vb::records::records_seams();
  ~SeamsGuard() { vb::records::records_seams() = saved; }
};

// Fixture for tests that run in a fixed order: write the templates, load the site, write the
// definitions, then init(). Binding looks up tags of loaded devices, so a device loaded after
// init() would carry no alarms. Most devices here have the type FIRE, which has no group in the
// built-in table, so they get template alarms alone.
class AlarmDef : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_register_channel_functions();  // the devices' Modbus records
    g_ems_log_level = LOG_INFO;          // the notice lines too
    // The alarm tables and the business log are shared by the whole process. They are emptied
    // before the test as well as after it, so counts and "empty" checks do not depend on which
    // test ran before.
    alarm_info_clear(&alarm_control());
    vb::business_log_reset_for_test();
  }
  // Runs before the fixture's members are destroyed, so the instances, which point at tags, are
  // dropped while the site still exists.
  void TearDown() override {
    alarm_info_clear(&alarm_control());
    vb::business_log_reset_for_test();
  }

  // Replaces the file as a whole. The tables do not change until init() reads it.
  void definitions(const std::string &text) { vb::test::spit(site.root.path("/app/alarminfo/alarm_def.json"), text); }
  // Loads the definitions and then binds them to tags. Gives 0 even when single definitions were
  // refused, and -1 when the file as a whole cannot be used.
  int init() { return init_alarm_info(&alarm_control()); }
  // The instances on a tag (full name); empty when it carries none.
  std::vector<const alarm_info_t *> on(const std::string &key) {
    // The pointers are borrowed from the control's tables and must not be used after
    // alarm_info_clear().
    std::vector<const alarm_info_t *> out;
    // find() and not operator[], which would add an empty entry for an unknown key and so spoil
    // later checks of the table.
    auto it = alarm_control().alarm_tag_hash.find(key);
    if (it != alarm_control().alarm_tag_hash.end())
      for (const auto &a : it->second->alarm_info) out.push_back(a.get());
    return out;
  }
  // Null when the tag carries no such instance. The reason is 8 bits wide, as stored, so a caller
  // has to pass the shortened value: 44 for a definition written with 300.
  const alarm_info_t *one(const std::string &key, uint32_t code, uint8_t reason) {
    for (const alarm_info_t *a : on(key))
      if (a->alarm_code == code && a->reason_code == reason) return a;
    return nullptr;
  }
  std::string text_of(const alarm_info_t *a) {
    std::optional<std::string> t = get_additional_param_string(a);
    return t ? *t : "<none>";
  }

  vb::test::LogLevelGuard levels;
  Site site;
};

}  // namespace

// ---- the file ---------------------------------------------------------------------------------

TEST_F(AlarmDef, EntriesWithATagServeTemplatesAllServeCodes) {
  // Three definitions, two of them with a tag. The code table therefore holds 3 entries and the
  // template table 2: FIRE.V.M.A1 and FIRE.V.M2.A1.
  definitions(file({model("FIRE", "V", "M", {def(30001, 0, "A1"), def(30002, 0)}),
                    model("FIRE", "V", "M2", {def(30003, 300, "A1", "T1;")})}));
  ASSERT_EQ(init(), 0);
  alarm_control_t &c = alarm_control();
  EXPECT_EQ(c.alarm_code_hash.size(), 3u);
  ASSERT_EQ(c.alarm_info_hash.size(), 2u);
  ASSERT_TRUE(c.alarm_info_hash.count("FIRE.V.M.A1"));
  EXPECT_EQ(c.alarm_info_hash.at("FIRE.V.M.A1"), get_alarm_info_by_code(30001, 0)) << "the same definition";
  const alarm_info_t *plain = get_alarm_info_by_code(30002, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->para_list, nullptr);
  EXPECT_EQ(plain->additional_para, nullptr);
  EXPECT_EQ(plain->condition_num, 0);
  // 300 is 256 + 44, so the definition is stored under 44.
  const alarm_info_t *low = get_alarm_info_by_code(30003, 44);
  ASSERT_NE(low, nullptr) << "reason 300 keeps its low 8 bits";
  ASSERT_NE(low->para_list, nullptr);
  EXPECT_EQ(*low->para_list, "T1;");
  // The lookup does not shorten its argument in the same way: asking for 300 finds nothing,
  // although the definition was written with that number.
  EXPECT_EQ(get_alarm_info_by_code(30003, 300), nullptr);
  EXPECT_EQ(get_alarm_info_by_code(30004, 0), nullptr);
}

TEST_F(AlarmDef, CategoryAndSeverityNames) {
  // Names match exactly, in English or Chinese. "Cutomized" is the spelling that gives 1, while
  // "Customized" gives 255, the value for an unknown name. Case counts too: "critical" gives 255,
  // not 3. "Clear" also gives 255, so by the number alone it looks the same as an unknown
  // severity.
  struct Case {
    const char *category, *severity;
    int want_category, want_severity;
  } cases[] = {
      {"Communication", "Clear", 0, 255},
      {"通讯", "清除", 0, 255},
      {"Cutomized", "Warning", 1, 0},
      {"自定义", "提示", 1, 0},
      {"Customized", "Minor", 255, 1},
      {"Equipments", "一般", 2, 1},
      {"设备", "Major", 2, 2},
      {"Resources", "重要", 3, 2},
      {"资源", "Critical", 3, 3},
      {"Services", "严重", 4, 3},
      {"业务", "", 4, 255},
      {"", "critical", 255, 255},
  };
  std::vector<std::string> defs;
  // The index serves as the reason code, which makes each code.reason pair unique. With equal
  // pairs the first definition would stay and the rest would be refused.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    defs.push_back(def(31000, static_cast<int>(i), "", "", cases[i].category, cases[i].severity));
  definitions(file({model("FIRE", "V", "M", defs)}));
  ASSERT_EQ(init(), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const alarm_info_t *d = get_alarm_info_by_code(31000, static_cast<uint32_t>(i));
    // Also shows that an unknown or empty category or severity name does not get a definition
    // refused; it is stored with 255.
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->category, cases[i].want_category) << cases[i].category;
    EXPECT_EQ(d->severity, cases[i].want_severity) << cases[i].severity;
  }
}

TEST_F(AlarmDef, RefusedDefinitionsAreLoggedAndTheRestLoads) {
  // The first model holds a repeated 32001.0, a code of 0, an entry without a severity, one whose
  // code is a string, and a good one at the end to show that loading goes on. The second model has
  // no "tags" array.
  definitions(
      file({model("FIRE", "V", "M",
                  {def(32001, 0, "", "", "Equipments", "Minor"), def(32001, 0, "", "", "Services", "Critical"),
                   def(0, 1), R"({"alarmCode":32002,"reasonCode":0,"categoryDisplay":"Equipments"})",
                   R"({"alarmCode":"32003","reasonCode":0,"categoryDisplay":"Equipments","severityDisplay":"Minor"})",
                   def(32004, 0)}),
            R"({"type":"FIRE","vendor":"V","model":"M"})"}));
  // Refused entries do not fail the load.
  ASSERT_EQ(init(), 0);
  const alarm_info_t *first = get_alarm_info_by_code(32001, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->severity, 1) << "the first definition of a code stays";
  EXPECT_EQ(site.program("insert alarm info to alarm_code_hash failed, key: 32001.0"), 1);
  EXPECT_EQ(site.program("alarm_code: 0 is not support"), 1);
  // Two lines: one for 32002, which lacks its severity, and one for "32003", whose code is text
  // and not a number.
  EXPECT_EQ(site.program("read alarm info failed, no tag_name or info or entity_type"), 2);
  EXPECT_EQ(get_alarm_info_by_code(0, 1), nullptr);
  EXPECT_EQ(get_alarm_info_by_code(32002, 0), nullptr);
  EXPECT_EQ(get_alarm_info_by_code(32003, 0), nullptr);
  EXPECT_NE(get_alarm_info_by_code(32004, 0), nullptr);
  // What is left is 32001.0 and 32004.0.
  EXPECT_EQ(alarm_control().alarm_code_hash.size(), 2u);
  EXPECT_EQ(
      site.program("vendor_models[1] of " + site.root.path("/app/alarminfo/alarm_def.json") + " has no tags array"), 1);
}

TEST_F(AlarmDef, AFileThatCannotServeBindsNothing) {
  struct Case {
    const char *name;
    const char *text;  // nullptr: no file
    const char *line;
  } cases[] = {
      {"missing", nullptr, "id[132]:[告警]读取告警信息文件: "},
      {"not json", "{\"vendor_models\":[", "id[132]:[告警]解析告警文件："},
      {"comments", "// a note\n{\"vendor_models\":[]}", "id[132]:[告警]解析告警文件："},
      {"no vendor_models", "{\"models\":[]}", "id[132]:parse alarm info file: "},
      {"vendor_models not an array", "{\"vendor_models\":{}}", "id[132]:parse alarm info file: "},
  };
  // A device with an alarm point is loaded first, so that binding would have something to complain
  // about. Without it, the missing "id[133]" lines below would prove nothing.
  const std::string no = fresh("ADX");
  site.write_template("adx.json", tpl("V", "M", {{"A1", "Alarm one", "int", true}}));
  site.load(classes({{"FIRE", {device(no, "adx.json")}}}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with empty tables and logs, since the expected counts of 1 are meant per
    // case.
    alarm_info_clear(&alarm_control());
    vb::business_log_reset_for_test();
    site.cap.clear();
    const std::string path = site.root.path("/app/alarminfo/alarm_def.json");
    // Removes what the previous case wrote, so that a case without text really runs without a
    // file. The result is ignored because there may be nothing to remove.
    std::remove(path.c_str());
    if (c.text != nullptr) definitions(c.text);
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(site.business(c.line), 1);
    EXPECT_EQ(site.business(path), 1) << "the line names the file";
    EXPECT_TRUE(alarm_control().alarm_code_hash.empty());
    EXPECT_TRUE(alarm_control().alarm_tag_hash.empty());
    EXPECT_TRUE(alarm_control().alarm_tag_order.empty());
    EXPECT_EQ(site.business("id[133]"), 0) << "no binding was tried";
    // Two stages can fail. A file that cannot be read or parsed stops before the tables are
    // filled; one that parses but has no usable "vendor_models" array also gives the program log
    // line about the temporary hash.
    const bool no_models = std::strstr(c.line, "parse alarm info file") != nullptr;
    EXPECT_EQ(site.program("insert all alarm in temp hash failed"), no_models ? 1 : 0);
  }
}

// ---- template alarms --------------------------------------------------------------------------

TEST_F(AlarmDef, TemplateAlarmsAndTheirParameterNames) {
  const std::string no = fresh("ADT");
  // One character over the limit of 63 for a parameter name.
  const std::string long_name(64, 'x');
  site.write_template("adt.json", tpl("V", "M",
                                      {{"A1", "Alarm one", "int", true},
                                       {"A2", "Alarm two", "int", true},
                                       {"A3", "Alarm three", "int", true},
                                       {"A4", "Alarm four", "int", true},
                                       {"A5", "Alarm five", "int", true},
                                       {"N", "Plain", "int", false},
                                       {"T1", "Temp one", "float", false},
                                       {"T2", "Temp two", "int", false}}));
  site.load(classes({{"FIRE", {device(no, "adt.json")}}}));
  // Each definition covers one way a parameter list can go: two names, a last name without its
  // ";", no list, a name with no tag behind it, and a name that is too long. 33006 sits on a point
  // not marked as an alarm, and 33007 on a tag that the template does not list.
  definitions(file({model("FIRE", "V", "M",
                          {def(33001, 0, "A1", "T1;T2;"), def(33002, 0, "A2", "T1;T2"), def(33003, 0, "A3"),
                           def(33005, 0, "A5", "Missing;" + long_name + ";T2;"), def(33006, 0, "N", "T1;"),
                           def(33007, 0, "ChannelLock")}),
                    model("FIRE", "V", "OTHER", {def(33004, 0, "A4")})}));
  ASSERT_EQ(init(), 0);

  const alarm_info_t *a1 = one(no + ".A1", 33001, 0);
  ASSERT_NE(a1, nullptr);
  // A template alarm has a single condition, its own tag being at least 1.
  ASSERT_EQ(a1->condition_num, 1);
  EXPECT_EQ(a1->condition[0].tag, site.tag(no + ".A1"));
  EXPECT_EQ(a1->condition[0].condition, CONDITION_GE);
  EXPECT_EQ(a1->condition[0].value, 1);
  EXPECT_EQ(a1->para_list, get_alarm_info_by_code(33001, 0)->para_list) << "shared with the definition";
  ASSERT_NE(a1->additional_para, nullptr);
  EXPECT_EQ(a1->additional_para->num, 2);
  EXPECT_EQ(a1->additional_para->addtype[0], ALARM_PARA_NAME);
  // 1 stands for ";" and 0 for ",". The separator after the last parameter is recorded like the
  // others but left out of the text, as the next check shows.
  EXPECT_EQ(a1->additional_para->spilit[1], 1);
  const std::string dev = no + " name";
  EXPECT_EQ(text_of(a1), dev + ".Temp one;" + dev + ".Temp two");
  EXPECT_EQ(text_of(one(no + ".A2", 33002, 0)), dev + ".Temp one") << "a last name without ';' is not taken";

  const alarm_info_t *a3 = one(no + ".A3", 33003, 0);
  ASSERT_NE(a3, nullptr);
  EXPECT_EQ(a3->additional_para, nullptr);
  // A template alarm without parameters has no parameter block, so the result is nullopt. A
  // built-in alarm without parameters has an empty block and gives "(null)".
  EXPECT_EQ(get_additional_param_string(a3), std::nullopt) << "no parameters: no text at all";

  // The two bad names are treated differently. "Missing" keeps its place and prints as "(null)",
  // here with a comma after it, while the overlong name is dropped and takes no place.
  EXPECT_EQ(text_of(one(no + ".A5", 33005, 0)), "(null)," + dev + ".Temp two");
  // The log line joins device and tag with an underscore, not with the dot used in the table keys.
  EXPECT_EQ(site.program("find tag " + no + "_Missing failed"), 1);
  EXPECT_EQ(site.program("of tag " + no + ".A5: additional parameter " + long_name + " is longer than 63"), 1)
      << "the long name is refused, naming it and the alarm's tag";

  EXPECT_TRUE(on(no + ".A4").empty()) << "defined for another model";
  EXPECT_EQ(site.business("id[133]:[告警]获取告警信息失败, 确认文件是否定义了[FIRE.V.M.A4]告警信息, tag:" + no + ".A4"),
            1);
  EXPECT_TRUE(on(no + ".N").empty()) << "not an alarm point";
  EXPECT_NE(one(no + ".ChannelLock", 33007, 0), nullptr) << "the system tags are alarm points too";
}

TEST_F(AlarmDef, OverlongTemplateKeysMatchNothing) {
  // Vendor and model of 63 characters each: the key is longer than any
  // table key (127) and matches nothing, with a line at loading and one at
  // binding.
  const std::string v(63, 'v'), m(63, 'm');
  const std::string no = fresh("ADK");
  site.write_template("adk.json", tpl(v, m, {{"A1", "Alarm one", "int", true}}));
  site.load(classes({{"FIRE", {device(no, "adk.json")}}}));
  // The key would be "FIRE." (5) + 63 + 1 + 63 + 1 + "A1" (2) = 135 characters, over the limit of
  // 127.
  definitions(file({model("FIRE", v, m, {def(34001, 0, "A1")})}));
  ASSERT_EQ(init(), 0);
  // The length limit concerns the template key. The code table is keyed by code and reason, so the
  // same definition is still found there.
  EXPECT_NE(get_alarm_info_by_code(34001, 0), nullptr) << "the code table has it";
  EXPECT_TRUE(alarm_control().alarm_info_hash.empty());
  EXPECT_EQ(site.program("insert alarm info to alarm_info_hash failed, key: FIRE." + v + "." + m + ".A1"), 1);
  EXPECT_TRUE(on(no + ".A1").empty());
  EXPECT_EQ(site.business("确认文件是否定义了[FIRE." + v + "." + m + ".A1]告警信息, tag:" + no + ".A1"), 1);
  EXPECT_EQ(site.business("告警信息, tag:" + no + "."), 2) << "A1 and ChannelLock";
}

// ---- built-in rows ----------------------------------------------------------------------------

TEST_F(AlarmDef, BuiltInRowsOnTheDevicesTags) {
  const std::string no = fresh("ADB");
  // CellVolLowWarn3 is left out on purpose, so that one built-in row finds no tag.
  site.write_template("adb.json", tpl("V", "M",
                                      {{"CellVolHighWarn3", "High 3", "int", false},
                                       {"RackVoltage", "Rack voltage", "float", false},
                                       {"RackVolHighWarn3", "Rack high 3", "int", false},
                                       {"RackVolLowWarn3", "Rack low 3", "int", false}}));
  site.load(classes({{"BMS", {device(no, "adb.json")}}}));
  // A healthy BMS: the root outlives the test, and the engine's tests
  // evaluate every device in it.
  site.tag(no + ".Online")->read_cache.set_int(1);
  // Well above the 50 at or below which the RackVoltage row raises its alarm.
  site.tag(no + ".RackVoltage")->read_cache.set_float(400);
  // 20004.7 is not declared.
  definitions(file({model("BMS", "V", "M",
                          {def(10003, 0), def(10020, 3, "ChannelLock"), def(20004, 1), def(20004, 2), def(20004, 3),
                           def(20004, 4), def(20012, 1)})}));
  // The BMS group has eight rows. One finds no tag (CellVolLowWarn3) and one no definition
  // (20004.7); the other six bind, which gives the six tags listed at the end of the test.
  ASSERT_EQ(init(), 0);

  EXPECT_EQ(
      site.business("id[133]:[告警]代码中注册的点位未在设备中找到, 注册失败, tag: CellVolLowWarn3, dev_no: " + no), 1);
  EXPECT_EQ(site.business("dev_no: " + no), 1) << "only the missing tag";
  EXPECT_EQ(site.business("id[133]:[告警]代码中注册的点位未找到指定的告警信息, 注册失败, tag: " + no +
                          ".Online, key: 20004.7"),
            1);
  const std::vector<const alarm_info_t *> online = on(no + ".Online");
  // Two rows of the group name "Online", 10003.0 and 20004.7. The second has no definition here,
  // so a single instance remains.
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]->alarm_code, 10003u);
  ASSERT_EQ(online[0]->condition_num, 1);
  EXPECT_EQ(online[0]->condition[0].condition, CONDITION_LE);
  EXPECT_EQ(online[0]->condition[0].value, 0);
  EXPECT_EQ(online[0]->condition[0].tag, site.tag(no + ".Online"));
  EXPECT_EQ(text_of(online[0]), "(null)") << "a built-in alarm without parameters";

  // The template alarm on "ChannelLock" (GE 1, no parameters) is replaced
  // by the built-in row of the same code.
  const std::vector<const alarm_info_t *> lock = on(no + ".ChannelLock");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0]->reason_code, 3);
  // A template instance without parameters has a null block, so a block that is not null shows
  // which of the two instances is in place.
  ASSERT_NE(lock[0]->additional_para, nullptr) << "the built-in instance";
  EXPECT_EQ(text_of(lock[0]), "(null)");

  for (const char *tag : {"CellVolHighWarn3", "RackVolHighWarn3", "RackVolLowWarn3", "RackVoltage"})
    EXPECT_EQ(on(no + "." + tag).size(), 1u) << tag;
  const alarm_info_t *rack = one(no + ".RackVoltage", 20012, 1);
  ASSERT_NE(rack, nullptr);
  EXPECT_EQ(rack->condition[0].condition, CONDITION_LE);
  EXPECT_EQ(rack->condition[0].value, 50);
  EXPECT_EQ(rack->additional_para->num, 1);
  // The row names its parameter without "&" or "%", which makes it the value of a tag, not a name
  // or a literal.
  EXPECT_EQ(rack->additional_para->addtype[0], ALARM_PARA_VALUE);
  // The engine walks the tags in order of first use: the template pass
  // first ("ChannelLock"), then the built-in rows in table order.
  std::vector<std::string> order;
  // The list may hold tags of devices from other tests, so it is filtered by device. The dot is
  // part of the comparison, or ADB1 would also match ADB12.
  for (const alarm_tag_t *t : alarm_control().alarm_tag_order)
    if (std::strncmp(t->tag->dev_tag_name, (no + ".").c_str(), no.size() + 1) == 0) order.push_back(t->tag->name);
  // "ChannelLock" stays in front although its instance was replaced later: a replacement does not
  // move the tag in the list.
  EXPECT_EQ(order, (std::vector<std::string>{"ChannelLock", "Online", "CellVolHighWarn3", "RackVolHighWarn3",
                                             "RackVolLowWarn3", "RackVoltage"}));
}

TEST_F(AlarmDef, ALocalControllerReachesItsGroupsBms) {
  SeamsGuard seams;
  const std::string lc = fresh("ADL"), bms = fresh("ADLB");
  site.write_template("adl.json", tpl("V", "M",
                                      {{"BmsLimited", "Limited", "int", false},
                                       {"SOCmin", "SOC min", "int", false},
                                       {"SOCmax", "SOC max", "float", false},
                                       {"EnProtectDOD", "DOD", "int", false}}));
  site.write_template("adlb.json", tpl("V", "B", {{"SOC", "SOC", "float", false}}));
  // The second device is entered as FIRE, which has no built-in group, so no BMS rows are bound to
  // it. It serves just as the owner of the SOC tag.
  site.load(classes({{"LC", {device(lc, "adl.json")}}, {"FIRE", {device(bms, "adlb.json")}}}));
  // The hooks are lambdas without captures, so whatever they read or record has to be static. A
  // static is initialised once per process, hence the separate assignments for each run of the
  // test.
  static std::string group_bms;
  group_bms = bms;
  static std::string asked;
  asked.clear();
  vb::records::records_seams().get_bms_no_by_lc_no = [](const char *lc_no) -> const char * {
    asked = lc_no;
    return group_bms.c_str();
  };
  definitions(file({model("LC", "V", "M", {def(20003, 0)})}));
  ASSERT_EQ(init(), 0);
  // The hook gets the number of the controller itself, with no tag name attached.
  EXPECT_EQ(asked, lc);

  const alarm_info_t *a = one(lc + ".BmsLimited", 20003, 0);
  ASSERT_NE(a, nullptr);
  const alarm_val_t &p = *a->additional_para;
  ASSERT_EQ(p.num, 3);
  EXPECT_EQ(p.tags[0], site.tag(lc + ".SOCmin"));
  EXPECT_EQ(p.tags[1], site.tag(lc + ".SOCmax"));
  // "$DEV_NO.BMS.SOC" first becomes the controller's own "BMS.SOC". As there is no such tag, the
  // hook is asked for the group's BMS and "SOC" is looked up on that device.
  EXPECT_EQ(p.tags[2], site.tag(bms + ".SOC")) << "the LC has no BMS.SOC of its own";
  // The row's own condition on BmsLimited comes first, then its child condition on EnProtectDOD.
  ASSERT_EQ(a->condition_num, 2);
  EXPECT_EQ(a->condition[1].tag, site.tag(lc + ".EnProtectDOD"));
  EXPECT_EQ(a->condition[1].condition, CONDITION_GE);
  EXPECT_EQ(a->condition[1].value, 1);
  site.tag(lc + ".SOCmin")->read_cache.set_int(10);
  site.tag(lc + ".SOCmax")->read_cache.set_float(90.5);
  site.tag(bms + ".SOC")->read_cache.set_float(55.254);
  // Integers print as they are and floats with two decimals: 90.5 becomes 90.50 and 55.254 becomes
  // 55.25.
  EXPECT_EQ(text_of(a), "10,90.50,55.25");
  EXPECT_EQ(site.business("id[133]:[告警]代码中注册的点位未在设备中找到, 注册失败, tag: SysStatus, dev_no: " + lc), 1);

  // Without a group BMS the parameter stays unresolved.
  vb::records::records_seams().get_bms_no_by_lc_no = [](const char *) -> const char * { return nullptr; };
  const alarm_info_cond_t *row = &alarm_config_list[1].tages[2];
  // The row is picked by position, so this stops the test if the table's order changes, before a
  // different row is tried.
  ASSERT_STREQ(row->tag_name, "BmsLimited");
  // Built directly and not attached to a tag, so the instance belongs to the test and the tables
  // stay as they were.
  std::unique_ptr<alarm_info_t> alone =
      make_alarm_info_with_cond_para(get_alarm_info_by_code(20003, 0), row, site.tag(lc + ".BmsLimited"));
  ASSERT_NE(alone, nullptr);
  // An unresolved parameter keeps its slot with a null tag, so those around it do not shift.
  EXPECT_EQ(alone->additional_para->tags[2], nullptr);
  EXPECT_EQ(text_of(alone.get()), "10,90.50,(null)");
  // The count covers the whole test: the lookup during init(), which the group's BMS answered,
  // left no such line.
  EXPECT_EQ(site.program("find " + lc + ".BMS.SOC tag err"), 1);

  // Only a local controller asks for its group's BMS.
  vb::records::records_seams().get_bms_no_by_lc_no = [](const char *lc_no) -> const char * {
    asked = lc_no;
    return group_bms.c_str();
  };
  asked.clear();
  // The same row on a device that is no controller. "$DEV_NO" now stands for the BMS, whose
  // "BMS.SOC" does not exist, and the hook is not asked.
  std::unique_ptr<alarm_info_t> other =
      make_alarm_info_with_cond_para(get_alarm_info_by_code(20003, 0), row, site.tag(bms + ".SOC"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->additional_para->tags[2], nullptr);
  EXPECT_EQ(asked, "");
}

// ---- a condition row --------------------------------------------------------------------------

TEST_F(AlarmDef, ConditionRowParametersAndChildren) {
  const std::string no = fresh("ADC"), other = fresh("ADCO");
  site.write_template("adc.json", tpl("V", "M",
                                      {{"Self", "Self point", "int", false},
                                       {"V1", "Value one", "float", false},
                                       {"V2", "Value two", "int", false}}));
  site.load(classes({{"FIRE", {device(no, "adc.json"), device(other, "adc.json")}}}));
  definitions(file({model("FIRE", "V", "M", {def(35001, 0)})}));
  ASSERT_EQ(init(), 0);
  // The row stores plain character pointers, so these strings need names and must live until the
  // instance is built.
  const std::string name_param = "&" + other + ".V1;";
  const std::string full_child = other + ".V2";
  alarm_info_cond_t row;
  row.alarm_code = 35001;
  row.additional_para[0] = name_param.c_str();  // name of a full tag, ";"
  row.additional_para[1] = "&$DEV_NO.V2";       // name of the device's tag, ","
  row.additional_para[2] = "%literal text;";    // a literal, ";"
  row.additional_para[3] = "$DEV_NO.V1";        // value of the device's tag
  row.additional_para[4] = "$DEV_NO.Nothing;";  // not found
  // An empty parameter ends the list, so the one after it is not read and five are counted, not
  // six.
  row.additional_para[5] = "";                  // ends the list
  row.additional_para[6] = "$DEV_NO.V2";
  row.cond = CONDITION_GT;
  row.value = 7;
  row.child_conds[0] = {"$DEV_NO.V1", CONDITION_LT, 3};
  // Unlike an empty parameter, an empty child condition does not end the list: entries 1 and 2 are
  // skipped and entry 4 is still used.
  row.child_conds[1] = {"", CONDITION_GE, 1};               // empty
  row.child_conds[2] = {"$DEV_NO.V2", CONDITION_ERROR, 1};  // empty
  row.child_conds[3] = {"NOPE.Missing", CONDITION_GE, 1};   // not found
  row.child_conds[4] = {full_child.c_str(), CONDITION_EQ, 4};
  tag_t *self = site.tag(no + ".Self");
  std::unique_ptr<alarm_info_t> a = make_alarm_info_with_cond_para(get_alarm_info_by_code(35001, 0), &row, self);
  ASSERT_NE(a, nullptr);

  const alarm_val_t &p = *a->additional_para;
  ASSERT_EQ(p.num, 5);
  const uint8_t kinds[] = {ALARM_PARA_NAME, ALARM_PARA_NAME, ALARM_PARA_LITERAL, ALARM_PARA_VALUE, ALARM_PARA_VALUE};
  // A trailing ";" gives 1 and its absence 0, which prints as a comma. The mark is stripped before
  // the tag or literal is used.
  const uint8_t seps[] = {1, 0, 1, 0, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.addtype[i], kinds[i]) << i;
    EXPECT_EQ(p.spilit[i], seps[i]) << i;
  }
  EXPECT_EQ(p.tags[0], site.tag(other + ".V1"));
  EXPECT_EQ(p.tags[1], site.tag(no + ".V2"));
  EXPECT_EQ(p.literal[2], "literal text");
  EXPECT_EQ(p.tags[3], site.tag(no + ".V1"));
  // A parameter that is not found stays as an empty slot, whereas a child condition that is not
  // found is dropped.
  EXPECT_EQ(p.tags[4], nullptr);
  EXPECT_EQ(site.program("find " + no + ".Nothing tag err"), 1);
  site.tag(no + ".V1")->read_cache.set_float(2.5);
  // A name prints as the display names of device and tag joined by a dot, a value as the current
  // reading. The fifth parameter has a ";" too, but a separator at the end of the text is not
  // printed.
  EXPECT_EQ(text_of(a.get()), other + " name.Value one;" + no + " name.Value two,literal text;2.50,(null)");

  // Five child entries were given; two are empty and one names no tag. The remaining two move up
  // behind the row's own condition, so entry 4 lands at index 2.
  ASSERT_EQ(a->condition_num, 3);
  EXPECT_EQ(a->condition[0].tag, self);
  EXPECT_EQ(a->condition[0].condition, CONDITION_GT);
  EXPECT_EQ(a->condition[0].value, 7);
  EXPECT_EQ(a->condition[1].tag, site.tag(no + ".V1"));
  EXPECT_EQ(a->condition[1].condition, CONDITION_LT);
  EXPECT_EQ(a->condition[2].tag, site.tag(other + ".V2"));
  EXPECT_EQ(a->condition[2].value, 4);
  EXPECT_EQ(site.program("child tag not found, tag name: NOPE.Missing"), 1);
  EXPECT_EQ(site.program("告警触发条件点位不存在，需要确认tag: NOPE.Missing"), 1);

  // A missing definition or tag gives no instance, rather than one that is partly filled.
  EXPECT_EQ(make_alarm_info_with_cond_para(nullptr, &row, self), nullptr);
  EXPECT_EQ(make_alarm_info_with_cond_para(get_alarm_info_by_code(35001, 0), &row, nullptr), nullptr);
}

TEST_F(AlarmDef, AttachingReplacesTheSameCodeAndStopsAtSixteen) {
  const std::string no = fresh("ADA");
  site.write_template("ada.json", tpl("V", "M", {{"P", "Point", "int", false}, {"Q", "Other", "int", false}}));
  site.load(classes({{"FIRE", {device(no, "ada.json")}}}));
  std::vector<std::string> defs;
  // One definition more than a tag can hold, so that the refusal further down is due to the limit
  // and not to a missing definition.
  for (int r = 0; r <= MAX_ALARM_INFO_NUM; ++r) defs.push_back(def(36001, r));
  definitions(file({model("FIRE", "V", "M", defs)}));
  ASSERT_EQ(init(), 0);
  tag_t *p = site.tag(no + ".P");
  // Makes a new instance on each call, since attaching takes over ownership. The value is what
  // tells a replacement from the instance it replaces.
  auto instance = [&](uint8_t reason, int32_t value) {
    alarm_info_cond_t row;
    row.cond = CONDITION_GE;
    row.value = value;
    return make_alarm_info_with_cond_para(get_alarm_info_by_code(36001, reason), &row, p);
  };
  const std::size_t before = alarm_control().alarm_tag_order.size();
  ASSERT_EQ(add_alarm_info_to_alarm_tag(p, instance(0, 1)), 0);
  const alarm_info_t *first = on(no + ".P").at(0);
  ASSERT_EQ(add_alarm_info_to_alarm_tag(p, instance(0, 5)), 0);
  ASSERT_EQ(on(no + ".P").size(), 1u) << "the same code.reason again: the last one";
  EXPECT_EQ(on(no + ".P")[0]->condition[0].value, 5);
  // The object stays at its address and takes on the new content, so a pointer obtained before the
  // replacement now shows the value 5.
  EXPECT_EQ(on(no + ".P")[0], first) << "in place";
  // Reason 0 is already attached; these calls fill the tag up to its limit.
  for (int r = 1; r < MAX_ALARM_INFO_NUM; ++r) ASSERT_EQ(add_alarm_info_to_alarm_tag(p, instance(r, 1)), 0) << r;
  EXPECT_EQ(add_alarm_info_to_alarm_tag(p, instance(MAX_ALARM_INFO_NUM, 1)), -1);
  EXPECT_EQ(on(no + ".P").size(), static_cast<std::size_t>(MAX_ALARM_INFO_NUM));
  // At the limit a known code.reason is still accepted, because it takes no new place.
  EXPECT_EQ(add_alarm_info_to_alarm_tag(p, instance(3, 9)), 0) << "a replacement still fits";
  EXPECT_EQ(one(no + ".P", 36001, 3)->condition[0].value, 9);
  EXPECT_EQ(alarm_control().alarm_tag_order.size(), before + 1) << "the tag is listed once";
  EXPECT_EQ(alarm_control().alarm_tag_order.back()->tag, p);
  EXPECT_EQ(add_alarm_info_to_alarm_tag(nullptr, instance(0, 1)), -1);
  EXPECT_EQ(add_alarm_info_to_alarm_tag(p, nullptr), -1);
}

// ---- additional text --------------------------------------------------------------------------

TEST_F(AlarmDef, WhitelistAlarmNamesTheFailedNorthHosts) {
  SeamsGuard seams;
  const std::string no = fresh("ADW");
  site.write_template("adw.json", tpl("V", "M", {{"WhitelistAlarm", "Whitelist", "int", false}}));
  site.load(classes({{"FIRE", {device(no, "adw.json")}}}));
  definitions(file({model("EMS", "", "", {def(20004, 21), def(20004, 20)})}));
  ASSERT_EQ(init(), 0);
  alarm_info_cond_t row;
  row.cond = CONDITION_GE;
  row.value = 1;
  tag_t *t = site.tag(no + ".WhitelistAlarm");
  // The two instances share row and tag and differ in the reason alone, so a difference in their
  // texts comes from the code 20004.21.
  std::unique_ptr<alarm_info_t> white = make_alarm_info_with_cond_para(get_alarm_info_by_code(20004, 21), &row, t);
  std::unique_ptr<alarm_info_t> other = make_alarm_info_with_cond_para(get_alarm_info_by_code(20004, 20), &row, t);
  ASSERT_TRUE(white && other);

  // Static for the same reason as in the controller test: the hook below captures nothing.
  static std::vector<domain_info_t> hosts;
  auto host = [](const char *name, uint16_t port, int status) {
    domain_info_t d{};
    std::snprintf(d.domain, sizeof d.domain, "%s", name);
    d.port = port;
    d.status = status;
    return d;
  };
  // The list is read anew for each text, so assigning to it changes the next text without building
  // the alarm again.
  vb::records::records_seams().north_hosts = [] { return hosts; };
  hosts = {host("h1", 4001, 1), host("10.0.0.2", 4002, 0), host("h2", 4003, 1)};
  // Hosts with status 1 are listed as domain:port, joined by "/"; the one with status 0 is left
  // out.
  EXPECT_EQ(text_of(white.get()), "h1:4001/h2:4003");
  EXPECT_EQ(text_of(other.get()), "(null)") << "another code has no bound text";
  // The whole text stops at 2047 bytes.
  hosts.clear();
  std::string joined;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "host" + std::to_string(i) + std::string(90, 'a');
    hosts.push_back(host(name.c_str(), 80, 1));
    joined += (i ? "/" : "") + name + ":80";
  }
  // Thirty hosts give 10 x 98 + 20 x 99 + 29 separators = 2989 bytes, so the limit really applies.
  // The text is cut at the byte count, even in the middle of a host.
  ASSERT_GT(joined.size(), 2047u);
  EXPECT_EQ(text_of(white.get()), joined.substr(0, 2047));
  // With no host to name, the text is "(null)", the same as for an empty list.
  hosts = {host("h1", 4001, 0)};
  EXPECT_EQ(text_of(white.get()), "(null)");
  hosts.clear();
  EXPECT_EQ(text_of(white.get()), "(null)");
}

TEST_F(AlarmDef, TextsAreCutAtCharacterBoundaries) {
  const std::string no = fresh("ADU");
  // Display names are at most 63 bytes: 21 three-byte characters.
  std::string wide;
  for (int i = 0; i < 21; ++i) wide += "温";
  site.write_template("adu.json", tpl("V", "M", {{"P", wide, "int", false}}));
  site.load(classes({{"FIRE", {device(no, "adu.json")}}}));
  definitions(file({model("FIRE", "V", "M", {def(37001, 0)})}));
  ASSERT_EQ(init(), 0);
  const std::string long_literal = "%" + std::string(200, 'a') + ";";
  // No ";" at the end, so the names are joined by commas, and the first ";" in the text is the one
  // after the literal.
  const std::string name_param = "&" + no + ".P";
  alarm_info_cond_t row;
  // Fills each parameter slot: the long literal first, then the same name in the rest.
  for (int i = 0; i < MAX_ADDITIONAL_PARA_NUM; ++i)
    row.additional_para[i] = i == 0 ? long_literal.c_str() : name_param.c_str();
  std::unique_ptr<alarm_info_t> a =
      make_alarm_info_with_cond_para(get_alarm_info_by_code(37001, 0), &row, site.tag(no + ".P"));
  ASSERT_NE(a, nullptr);
  const std::string text = text_of(a.get());
  // 200 characters were given. The limit of 105 bytes includes the separator, which leaves 104 for
  // the text.
  const std::string first = text.substr(0, text.find(';'));
  EXPECT_EQ(first, std::string(104, 'a')) << "a piece with its separator is at most 105 bytes";
  // Every other piece is the device's and the tag's display names.
  const std::string piece = no + " name." + site.tag(no + ".P")->disp_name;
  // 105 bytes for the literal with its separator, 14 names with a comma each, and the last name
  // without one. A name such as "ADU9 name." plus 63 bytes comes to 73, so it is not cut.
  EXPECT_EQ(text.size(), 105 + 14 * (piece.size() + 1) + piece.size());
  // A piece is cut on a character boundary: 35 three-byte characters
  // leave 34 and the separator.
  std::string chars;
  // 35 characters of three bytes make 105, one more than the 104 left beside the separator.
  // Cutting at 104 would split a character, so 34 of them, 102 bytes, remain.
  for (int i = 0; i < 35; ++i) chars += "温";
  const std::string wide_literal = "%" + chars + ";";
  alarm_info_cond_t one_wide;
  one_wide.additional_para[0] = wide_literal.c_str();
  std::unique_ptr<alarm_info_t> b =
      make_alarm_info_with_cond_para(get_alarm_info_by_code(37001, 0), &one_wide, site.tag(no + ".P"));
  EXPECT_EQ(text_of(b.get()), chars.substr(0, 34 * 3));
}

// ---- the built-in table -----------------------------------------------------------------------

TEST(AlarmConfigList, GroupsAndRows) {
  struct Group {
    const char *type;
    int rows;
  } groups[] = {{"EMS", 38}, {"LC", 6},      {"METER", 2}, {"AC", 2},          {"OTHERS", 2},
                {"TMS", 2},  {"AIRCOND", 2}, {"DIDO", 2},  {"LIQUID_COOL", 2}, {"HUMITURE", 2},
                {"BMS", 8},  {"PCS", 4},     {"PV", 2},    {"MPPT", 2},        {"UPS", 2}};
  // Stops here if the number differs, because the loop below uses the same index for the table and
  // for the expected groups.
  ASSERT_EQ(alarm_config_list_num, 15);
  for (int g = 0; g < alarm_config_list_num; ++g) {
    const alarm_define_t &d = alarm_config_list[g];
    EXPECT_STREQ(d.dev_type, groups[g].type);
    // Goes through the unused rows as well: past the group's own rows the alarm code must be 0, so
    // a row added without raising the expected count is noticed.
    for (int r = 0; r < ALARM_DEFINE_ROWS; ++r) {
      const alarm_info_cond_t &row = d.tages[r];
      if (r < groups[g].rows) {
        EXPECT_NE(row.alarm_code, 0u) << d.dev_type << " " << r;
        EXPECT_NE(row.tag_name, nullptr) << d.dev_type << " " << r;
        EXPECT_TRUE(row.update_cond) << d.dev_type << " " << r;
        EXPECT_NE(row.cond, CONDITION_ERROR) << d.dev_type << " " << r;
      } else {
        EXPECT_EQ(row.alarm_code, 0u) << d.dev_type << " " << r;
      }
    }
  }
}

TEST(AlarmConfigList, TheTwoRowGroups) {
  // Lists each group that has exactly two rows, by its position in the table: "Online" at 0 or
  // below, then "ChannelLock" at 1 or above. The online code can repeat between groups, as 10005
  // does for AC and AIRCOND, while the code 10020 is common to them and the reason tells the
  // device types apart.
  struct Two {
    int group;
    uint32_t online_code;
    uint8_t lock_reason;
  } twos[] = {{2, 10004, 4}, {3, 10005, 5}, {4, 10012, 10},  {5, 10010, 8},   {6, 10005, 5}, {7, 10012, 6},
              {8, 10010, 8}, {9, 10011, 9}, {12, 10013, 11}, {13, 10014, 12}, {14, 10009, 7}};
  for (const Two &t : twos) {
    const alarm_define_t &d = alarm_config_list[t.group];
    SCOPED_TRACE(d.dev_type);
    EXPECT_STREQ(d.tages[0].tag_name, "Online");
    EXPECT_EQ(d.tages[0].alarm_code, t.online_code);
    EXPECT_EQ(d.tages[0].reason_code, 0);
    EXPECT_EQ(d.tages[0].cond, CONDITION_LE);
    EXPECT_EQ(d.tages[0].value, 0);
    EXPECT_STREQ(d.tages[1].tag_name, "ChannelLock");
    EXPECT_EQ(d.tages[1].alarm_code, 10020u);
    EXPECT_EQ(d.tages[1].reason_code, t.lock_reason);
    EXPECT_EQ(d.tages[1].cond, CONDITION_GE);
    EXPECT_EQ(d.tages[1].value, 1);
    // Neither row has parameters or child conditions, so the first slot of both lists is null.
    for (const alarm_info_cond_t &row : {d.tages[0], d.tages[1]}) {
      EXPECT_EQ(row.additional_para[0], nullptr);
      EXPECT_EQ(row.child_conds[0].tag_name, nullptr);
    }
  }
}

TEST(AlarmConfigList, SampledRows) {
  // In the expected lists, "EMS." names a tag of that fixed device, while "$DEV_NO." is replaced
  // by the number of the device being bound. The condition of a child is written as its number, so
  // "$DEV_NO.EnProtectDOD 1 1" means CONDITION_GE with the value 1.
  struct Sample {
    int group, row;
    const char *tag;
    uint32_t code;
    uint8_t reason;
    ALARM_CONDITION cond;
    int32_t value;
    std::vector<std::string> params;
    std::vector<std::string> children;  // "name cond value"
  } samples[] = {
      {0,
       0,
       "BmsLimited",
       20003,
       0,
       CONDITION_GE,
       1,
       {"EMS.SOCmin", "EMS.SOCmax", "BMS.SOC"},
       {"EMS.EnProtectDOD 1 1"}},
      {0, 1, "IoProtect", 20004, 5, CONDITION_GE, 1, {}, {}},
      {0, 14, "WhitelistAlarm", 20004, 21, CONDITION_GE, 1, {}, {}},
      {0, 17, "ExFire", 20007, 1, CONDITION_GE, 1, {}, {}},
      {0,
       22,
       "ProhibiteDisc",
       20014,
       0,
       CONDITION_GE,
       1,
       {"EMS.BmsLimited", "BMS.CellVolLowWarn2", "BMS.CellVolLowWarn3", "BMS.RackVolLowWarn2", "BMS.RackVolLowWarn3"},
       {}},
      {0, 27, "G100LockState", 20028, 0, CONDITION_EQ, 1, {"EMS.G100BackflowLockTime"}, {"EMS.G100AbnormalState 2 1"}},
      {0,
       30,
       "G100LockState",
       20028,
       3,
       CONDITION_EQ,
       2,
       {"EMS.G100OverloadLockTime", "EMS.G100ResetMaxCount"},
       {"EMS.G100AbnormalState 2 2"}},
      {0, 32, "G100AbnormalState", 20028, 5, CONDITION_EQ, 2, {}, {}},
      {0, 37, "HistoryDataReadAlarm", 20033, 0, CONDITION_GE, 1, {}, {}},
      {1, 0, "Online", 10001, 0, CONDITION_LE, 0, {}, {}},
      {1,
       2,
       "BmsLimited",
       20003,
       0,
       CONDITION_GE,
       1,
       {"$DEV_NO.SOCmin", "$DEV_NO.SOCmax", "$DEV_NO.BMS.SOC"},
       {"$DEV_NO.EnProtectDOD 1 1"}},
      {1,
       5,
       "CellThresholdAlarm",
       20021,
       0,
       CONDITION_GE,
       1,
       {"$DEV_NO.singleMinVoltage", "$DEV_NO.singleMaxVoltage", "$DEV_NO.BMS.RackMinVoltage",
        "$DEV_NO.BMS.RackMaxVoltage"},
       {}},
      {10, 1, "ChannelLock", 10020, 3, CONDITION_GE, 1, {}, {}},
      {10, 5, "RackVolLowWarn3", 20004, 4, CONDITION_GE, 1, {}, {"EMS.EnBmsAlarm 1 1"}},
      {10, 6, "Online", 20004, 7, CONDITION_LE, 0, {}, {}},
      {10, 7, "RackVoltage", 20012, 1, CONDITION_LE, 50, {"EMS.RackVoltage"}, {}},
      {11, 2, "Online", 20004, 6, CONDITION_LE, 0, {}, {}},
      {11, 3, "DevFault", 20004, 9, CONDITION_GE, 1, {}, {}},
  };
  for (const Sample &s : samples) {
    const alarm_info_cond_t &row = alarm_config_list[s.group].tages[s.row];
    SCOPED_TRACE(std::string(alarm_config_list[s.group].dev_type) + " row " + std::to_string(s.row));
    EXPECT_STREQ(row.tag_name, s.tag);
    EXPECT_EQ(row.alarm_code, s.code);
    EXPECT_EQ(row.reason_code, s.reason);
    EXPECT_EQ(row.cond, s.cond);
    EXPECT_EQ(row.value, s.value);
    std::vector<std::string> params;
    // Null slots are skipped, so the comparison covers the texts and their order, not the slot
    // each one sits in.
    for (const char *p : row.additional_para)
      if (p != nullptr) params.push_back(p);
    EXPECT_EQ(params, s.params);
    std::vector<std::string> children;
    // Collected in the same way, with name, condition and value put into one string so that a
    // mismatch shows the whole entry.
    for (const alarm_child_cond_t &c : row.child_conds)
      if (c.tag_name != nullptr)
        children.push_back(std::string(c.tag_name) + " " + std::to_string(c.cond) + " " + std::to_string(c.value));
    EXPECT_EQ(children, s.children);
  }
}
