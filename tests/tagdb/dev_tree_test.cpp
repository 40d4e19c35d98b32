// What the local web UI is given of the devices: the hidden-point set, the
// point and node objects of a device, the node list of the whole database
// and the device tree of a configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dev_tree.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/ui_tags.h"

using vb::test::slurp;
using vb::test::spit;

namespace {

// The printed text is copied into the returned string, so the result does not depend on the buffer
// held by t. cJSON prints nothing for a null tree, and that case becomes an empty string, which
// shows up as a failed comparison instead of a null pointer handed to std::string.
std::string compact(const cJSON *j) {
  vb::JsonText t(cJSON_PrintUnformatted(j));
  return t ? t.get() : "";
}

// A template point.
struct Pt {
  // Rows are written as positional aggregates, so the order of these fields is part of every table
  // below. A row may stop after the property; the limits are then equal, history is off and the
  // scale is 1.
  const char *tag;
  const char *disp;
  int property;
  int min = 0;
  int max = 0;
  DATA_HISTORY_TYPE history = HISTORY_TYPE_OFF;
  int type = 1;
  double scale = 1;
  const char *desc = "";
};

// Sets just the fields a Pt has; the rest keep what the caller's value-initialised record holds.
// The two names go into fixed arrays, so a longer text would be cut and still terminated.
void fill(reg_info_t &r, const Pt &p) {
  std::snprintf(r.name, sizeof r.name, "%s", p.tag);
  std::snprintf(r.disp_name, sizeof r.disp_name, "%s", p.disp);
  r.property = p.property;
  r.min = p.min;
  r.max = p.max;
  r.history_type = p.history;
  r.data_type = p.type;
  r.scale = p.scale;
  r.desc = p.desc;
}

// A device on its own channel with a template of these points.
struct Dev {
  // Builds channel, device and template directly through the database helpers, without a
  // configuration file. Nothing here takes the device out of the database again when the Dev goes
  // away, so a node object or node list that reads its template must be asked for while the Dev is
  // still alive.
  Dev(const char *chan, const char *no, const char *type, const char *child, const std::vector<Pt> &reads,
      const std::vector<Pt> &writes)
      : tpl(std::make_shared<template_t>()) {
    channel_t *c = vb::tagdb::add_channel(vb::tagdb::make_root(), chan, PROTOCOL_TYPE_NONE);
    dev = vb::tagdb::add_device(c, no, type);
    // A null child type stays null and is not turned into an empty text: the tests use both, and
    // the lookup of hidden points has to cope with either.
    dev->dev_child_type = child != nullptr ? vb::tagdb::keep_text(child) : nullptr;
    std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s name", no);
    for (const Pt &p : reads) {
      auto r = std::make_unique<read_reg_info_t>();
      fill(r->read_reg, p);
      tpl->read_tags.push_back(std::move(r));
    }
    for (const Pt &p : writes) {
      auto w = std::make_unique<write_reg_info_t>();
      fill(w->write_reg, p);
      tpl->write_tags.push_back(std::move(w));
    }
    // The device gets a bare pointer. The shared_ptr in tpl is what keeps the template and its
    // points alive, for as long as this Dev exists.
    dev->use_template = tpl.get();
  }
  std::shared_ptr<template_t> tpl;
  device_t *dev;
};

// The NAME values of one folder of a node object.
std::vector<std::string> folder(const cJSON *node, const char *key) {
  std::vector<std::string> out;
  const cJSON *p = nullptr;
  // The loop macro runs zero times for a null array, so a missing folder and an empty one both
  // give an empty vector. Every item must carry a NAME string, since it is read without a check.
  cJSON_ArrayForEach(p, cJSON_GetObjectItem(node, key)) out.push_back(cJSON_GetObjectItem(p, "NAME")->valuestring);
  return out;
}

// The points each node object has in STATUS whatever its template says. They come after the
// template's own status points and in this order, which matters because the vectors are compared
// element by element.
const std::vector<std::string> kFixed = {"Online", "vendor", "model", "FaultWords"};

// Takes its argument by value, so a row can pass a literal list and get it back extended:
// {"AlarmCnt"} becomes AlarmCnt, Online, vendor, model, FaultWords.
std::vector<std::string> with_fixed(std::vector<std::string> v) {
  v.insert(v.end(), kFixed.begin(), kFixed.end());
  return v;
}

// The hidden-point set and the UI configuration outlive a single test, so the fixture clears both
// before and after each one. A test that wants points hidden has to fill the set or load the
// configuration itself.
class DevTree : public ::testing::Test {
 protected:
  DevTree() {
    free_nondisplay_tags();
    vb::tagdb::ui_tag_cfg_reset();
    // Members are constructed before this body runs, so levels_ already exists when the level
    // changes. In the same way the destructor's body runs before root_, cap_ and db_ are torn
    // down.
    g_proto_log_level = LOG_DEBUG;
  }
  ~DevTree() override {
    free_nondisplay_tags();
    vb::tagdb::ui_tag_cfg_reset();
  }
  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::LogCapture cap_;
  vb::test::EmptyDatabase db_;  // the node list is of this test's devices alone
};

// Takes the set through its whole life: empty, filled, filled again, freed. The same EMS point
// "PowerLimit" goes from 0 to 1 and back to 0, so freeing must really return to the state in which
// nothing is hidden.
TEST_F(DevTree, HiddenPointSet) {
  char ems[] = "EMS";
  EXPECT_EQ(is_nondisplay_tag(ems, "PowerLimit", nullptr), 0) << "an empty set hides nothing";
  init_nondisplay_tags();
  struct Row {
    const char *cls;
    const char *child;
    const char *point;
    int hidden;
  };
  // The child type can hide a point by itself, and the class is still consulted when it does not.
  // "AlarmCnt" shows both sides: visible for class EMS and for LC/LC, hidden as soon as the child
  // type is VLC, even on a PCS.
  const Row rows[] = {
      // A class entry: its class alone.
      {"EMS", "", "PowerLimit", 1},
      {"EMS", nullptr, "SetPhaseCPower", 1},
      // The child lists of "LC" are flat: "EMS" child points hide on EMS devices too.
      {"EMS", "", "SingleVoltageTime", 1},
      {"EMS", "", "AlarmHisCnt", 1},
      {"EMS", "", "AlarmCnt", 0},
      {"LC", "VLC", "AlarmCnt", 1},
      {"LC", "VLC", "SetPhaseAPower", 1},
      {"LC", "LC", "SingleVoltageTime", 1},
      {"LC", "LC", "AlarmCnt", 0},
      {"LC", "LC", "PowerLimit", 0},
      {"LC", nullptr, "SingleVoltageTime", 1},  // "LC" as the class meets the "LC" child list
      // Other classes hide nothing unless their child type has a list.
      {"PCS", nullptr, "PowerLimit", 0},
      {"PCS", "DCDC", "SingleVoltageTime", 0},
      {"PCS", "EMS", "PowerLimit", 1},
      {"PCS", "VLC", "AlarmCnt", 1},
      {"PCS", "LC", "SingleVoltageTime", 1},
      // A child type without a hit falls back to the class.
      {"EMS", "X", "PowerLimit", 1},
      {nullptr, nullptr, "PowerLimit", 0},
  };
  for (const Row &r : rows) {
    // The class is passed as a writable char pointer, so each row's literal is copied into a
    // string that lives through the call. A null class must reach the function as null, not as the
    // empty copy.
    std::string cls = r.cls != nullptr ? r.cls : "";
    EXPECT_EQ(is_nondisplay_tag(r.cls != nullptr ? cls.data() : nullptr, r.point, r.child), r.hidden)
        << (r.cls ? r.cls : "(null)") << "/" << (r.child ? r.child : "(null)") << "/" << r.point;
  }
  init_nondisplay_tags();  // a second fill is harmless
  EXPECT_EQ(is_nondisplay_tag(ems, "PowerLimit", ""), 1);
  free_nondisplay_tags();
  EXPECT_EQ(is_nondisplay_tag(ems, "PowerLimit", ""), 0);
}

// Follows each kind of point to its folder. Alarms of the read and the write list meet in ALARM,
// reads first; P goes to DATA and Lim to SETTING. St, Q and WSt are not in the UI list and vanish,
// while Sf lands in no folder and is logged.
TEST_F(DevTree, NodeObjectOfADevice) {
  init_nondisplay_tags();
  // The UI configuration lists only "P" and "Lim" for device 7: every other
  // point is hidden from it, except alarm points.
  spit(root_.path("/app/config/ui_tags_config.json"), R"({"no_tags":[{"no":"7","tag_no":["P","Lim"]}]})");
  // The load reports an error, yet the "no_tags" part it has read stays in force: without it St, Q
  // and WSt would turn up in the text expected below.
  ASSERT_EQ(ui_tag_cfg_init(), -3);  // "type_tags" absent
  Dev d("c1", "7", "PCS", "DCDC",
        {{"P", "Power", PROPERTY_REALDATA, -10, 10, HISTORY_TYPE_BOTH, 1, 0.1, ""},
         {"St", "State", PROPERTY_SYSTEM},
         {"Flt", "Fault", PROPERTY_ALARM, 0, 0, HISTORY_TYPE_CHANGE, 0, 1, "0:Normal;1:Fault;"},
         {"Sf", "Scale factor", PROPERTY_SF},
         {"Q", "Reactive", PROPERTY_REALDATA}},
        {{"Lim", "Limit", PROPERTY_REALDATA, 5, 5}, {"WAl", "Write alarm", PROPERTY_ALARM}, {"WSt", "Hidden", 1}});
  vb::JsonPtr node(dev_node_sort(d.dev));
  ASSERT_TRUE(node);
  // The whole text is compared, so the order of folders and keys counts too. HAS_HISTORY is 1 for
  // P and Flt, whose history types differ, and 0 where history is off. MIN and MAX appear for P
  // with -10 and 10, but not for a point whose limits are equal, such as Lim with 5 and 5.
  EXPECT_EQ(compact(node.get()),
            R"({"TYPE":"PCS","DEV_NO":"7","DISP":"7 name","CHILD_TYPE":"DCDC",)"
            R"("ALARM":[{"NAME":"Flt","DISP":"Fault","TYPE":0,"SCALE":1,"PROPERTY":2,"HAS_HISTORY":1,)"
            R"("DESC":"0:Normal;1:Fault;"},)"
            R"({"NAME":"WAl","DISP":"Write alarm","TYPE":1,"SCALE":1,"PROPERTY":2,"HAS_HISTORY":0,"DESC":""}],)"
            R"("STATUS":[{"NAME":"Online","DISP":"Status","TYPE":0,"SCALE":0,"PROPERTY":0,"HAS_HISTORY":1,)"
            R"("DESC":"0:Offline;1:Online;"},)"
            R"({"NAME":"vendor","DISP":"Vendor","TYPE":3,"SCALE":0,"PROPERTY":0,"HAS_HISTORY":0,"DESC":""},)"
            R"({"NAME":"model","DISP":"Model","TYPE":3,"SCALE":0,"PROPERTY":0,"HAS_HISTORY":0,"DESC":""},)"
            R"({"NAME":"FaultWords","DISP":"Number of fault words","TYPE":0,"SCALE":0,"PROPERTY":0,)"
            R"("HAS_HISTORY":0,"DESC":""}],)"
            R"("SETTING":[{"NAME":"Lim","DISP":"Limit","TYPE":1,"SCALE":1,"PROPERTY":0,"HAS_HISTORY":0,"DESC":""}],)"
            R"("DATA":[{"NAME":"P","DISP":"Power","TYPE":1,"SCALE":0.1,"PROPERTY":0,"HAS_HISTORY":1,"DESC":"",)"
            R"("MIN":-10,"MAX":10}]})");
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "node[Sf] property error, property:3"), 1);
  // Every request reports the scale-factor point again.
  vb::JsonPtr again(dev_node_sort(d.dev));
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "node[Sf] property error, property:3"), 2);
}

// Gives the same seven points to six devices that differ in class and child type, with no UI
// configuration loaded, so each difference between the rows comes from the hidden-point set.
// "Online" is an alarm here and must appear in ALARM without displacing the fixed status point of
// that name.
TEST_F(DevTree, HiddenPointsOfTheNodeObject) {
  init_nondisplay_tags();
  const std::vector<Pt> reads = {{"AlarmCnt", "a", PROPERTY_SYSTEM},          {"AlarmHisCnt", "b", PROPERTY_SYSTEM},
                                 {"SingleVoltageTime", "c", PROPERTY_SYSTEM}, {"Online", "d", PROPERTY_ALARM},
                                 {"P", "e", PROPERTY_REALDATA}};
  const std::vector<Pt> writes = {{"PowerLimit", "f", PROPERTY_REALDATA}, {"SetPhaseAPower", "g", PROPERTY_REALDATA}};
  struct Row {
    const char *no, *cls, *child;
    std::vector<std::string> status, setting;
  };
  // For the first row, EMS hides "AlarmHisCnt" and "SingleVoltageTime" but not "AlarmCnt", and
  // both write points, so SETTING is empty. P3 is a PCS and gets the same result through its child
  // type; P2 has a child type without a list and hides nothing.
  const Row rows[] = {
      {"EMS", "EMS", "", with_fixed({"AlarmCnt"}), {}},
      {"L1", "LC", "VLC", with_fixed({}), {"PowerLimit"}},
      {"L2", "LC", "LC", with_fixed({"AlarmCnt", "AlarmHisCnt"}), {"PowerLimit", "SetPhaseAPower"}},
      {"P1", "PCS", nullptr, with_fixed({"AlarmCnt", "AlarmHisCnt", "SingleVoltageTime"}),
       {"PowerLimit", "SetPhaseAPower"}},
      {"P2", "PCS", "DCDC", with_fixed({"AlarmCnt", "AlarmHisCnt", "SingleVoltageTime"}),
       {"PowerLimit", "SetPhaseAPower"}},
      {"P3", "PCS", "EMS", with_fixed({"AlarmCnt"}), {}},
  };
  for (const Row &r : rows) {
    Dev d((std::string("ch") + r.no).c_str(), r.no, r.cls, r.child, reads, writes);
    vb::JsonPtr node(dev_node_sort(d.dev));
    ASSERT_TRUE(node) << r.no;
    EXPECT_EQ(folder(node.get(), "STATUS"), r.status) << r.no;
    EXPECT_EQ(folder(node.get(), "SETTING"), r.setting) << r.no;
    EXPECT_EQ(folder(node.get(), "ALARM"), std::vector<std::string>{"Online"}) << r.no;
    EXPECT_EQ(folder(node.get(), "DATA"), std::vector<std::string>{"P"}) << r.no;
  }
}

// The hidden-point set stays empty in this test, so whatever is missing was hidden by the UI
// configuration. It is matched by device type here, where the earlier test matched by device
// number.
TEST_F(DevTree, UiConfigurationSparesAlarmsAndFixedPoints) {
  spit(root_.path("/app/config/ui_tags_config.json"),
       R"({"no_tags":[],"type_tags":[{"type":"BMS","tag_no":["Soc"]}]})");
  ASSERT_EQ(ui_tag_cfg_init(), 0);
  Dev d("cb", "B1", "BMS", nullptr,
        {{"Soc", "SOC", PROPERTY_REALDATA}, {"Soh", "SOH", PROPERTY_REALDATA}, {"Fire", "Fire", PROPERTY_ALARM},
         {"Mode", "Mode", PROPERTY_SYSTEM}},
        {});
  vb::JsonPtr node(dev_node_sort(d.dev));
  ASSERT_TRUE(node);
  EXPECT_EQ(folder(node.get(), "DATA"), std::vector<std::string>{"Soc"});
  EXPECT_EQ(folder(node.get(), "ALARM"), std::vector<std::string>{"Fire"});
  EXPECT_EQ(folder(node.get(), "STATUS"), kFixed);  // "Mode" hidden; the fixed points never are
  // Without the UI check the same point object is made.
  reg_info_t soh{};
  fill(soh, {"Soh", "SOH", PROPERTY_REALDATA});
  // The last argument switches the UI check. "Soh" is not listed for BMS, so with 1 there is no
  // object and with 0 there is one; the device is needed because the list is looked up for it.
  EXPECT_EQ(tag_info_to_json(&soh, d.dev, 1), nullptr);
  vb::JsonPtr shown(tag_info_to_json(&soh, d.dev, 0));
  EXPECT_TRUE(shown);
}

// One device without a template must not spoil the list: it is logged and left out, and A1 still
// comes through. Both channels are logged, so the walk also visits the one that contributes no
// node.
TEST_F(DevTree, NodeListSkipsDevicesWithoutTemplate) {
  Dev a("na", "A1", "PCS", nullptr, {{"P", "p", PROPERTY_REALDATA}}, {});
  channel_t *c = vb::tagdb::add_channel(vb::tagdb::make_root(), "nb", PROTOCOL_TYPE_NONE);
  device_t *bare = vb::tagdb::add_device(c, "B2", "METER");
  EXPECT_EQ(dev_node_sort(bare), nullptr);
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "device[B2] template is null"), 1);
  int len = -1;
  // The text is a malloc buffer that the caller releases with free. The length handed back does
  // not count the terminating zero; len starts at -1 so that a call that never sets it is noticed.
  std::unique_ptr<char, decltype(&std::free)> text(get_node_sort(&len), &std::free);
  ASSERT_TRUE(text);
  EXPECT_EQ(len, static_cast<int>(std::strlen(text.get())));
  vb::JsonPtr list(cJSON_Parse(text.get()));
  ASSERT_TRUE(cJSON_IsArray(list.get()));
  std::vector<std::string> nos;
  const cJSON *n = nullptr;
  cJSON_ArrayForEach(n, list.get()) nos.push_back(cJSON_GetObjectItem(n, "DEV_NO")->valuestring);
  EXPECT_EQ(nos, std::vector<std::string>{"A1"});
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "device[B2] template_node_sort return null"), 1);
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "channel:na"), 1);
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "channel:nb"), 1);
}

// The demo site's configuration with its port placeholders filled in.
std::string demo_config() {
  std::string s = slurp(std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/config/device_config.json");
  for (const char *ph : {"@METER_PORT@", "@PCS_PORT@", "@BMS_PORT@"}) {
    // The variable is static, so it is one counter for all placeholders and all calls: the first
    // call gives 15020, 15021 and 15022, and a second would go on from 15023.
    static int port = 15020;
    // Replaces every occurrence of one placeholder with the same port before the counter moves on.
    // The loop ends because the digits put in can never contain the placeholder again.
    for (std::size_t at; (at = s.find(ph)) != std::string::npos;) s.replace(at, std::strlen(ph), std::to_string(port));
    ++port;
  }
  return s;
}

TEST_F(DevTree, DemoSiteNodeListAndTree) {
  vb::test::Site site;
  if (!site.var->channels.empty()) GTEST_SKIP() << "needs a database without channels";
  const std::string tdir = std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/template/";
  // The templates have to be in place before the load, which looks them up by the names used in
  // the configuration.
  for (const char *t : {"sim_grid_meter.json", "sim_pcs.json", "sim_bms.json", "sim_tms.json", "sim_ac.json"})
    site.write_template(t, slurp(tdir + t));
  const std::string cfg = demo_config();
  site.load(cfg);
  ASSERT_EQ(site.var->channels.size(), 3u);
  int len = 0;
  std::unique_ptr<char, decltype(&std::free)> text(get_node_sort(&len), &std::free);
  ASSERT_TRUE(text);
  vb::JsonPtr list(cJSON_Parse(text.get()));
  ASSERT_EQ(cJSON_GetArraySize(list.get()), 5);
  // Nodes are picked by position: the meter is 0 and the PCS is 1, the order in which the
  // configuration lists them. The five devices sit on three channels, so nodes and channels do not
  // correspond one to one.
  const cJSON *pcs = cJSON_GetArrayItem(list.get(), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(pcs, "TYPE")->valuestring, "PCS");
  EXPECT_STREQ(cJSON_GetObjectItem(pcs, "DEV_NO")->valuestring, "PCS");
  EXPECT_EQ(folder(pcs, "ALARM"), (std::vector<std::string>{"DevFault", "TotalFailure"}));
  EXPECT_EQ(folder(pcs, "STATUS"), kFixed);
  EXPECT_EQ(folder(pcs, "SETTING").front(), "StartStopCtr");
  EXPECT_EQ(folder(pcs, "DATA").front(), "RunStatu");
  const cJSON *meter = cJSON_GetArrayItem(list.get(), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(meter, "CHILD_TYPE")->valuestring, "GRID");

  // The tree of the same file, comments and all.
  const std::string file = root_.path("/app/config/device_config.json");
  spit(file, cfg);
  vb::JsonPtr tree(get_dev_tree_from_file(const_cast<char *>(file.c_str())));
  ASSERT_TRUE(tree);
  EXPECT_EQ(compact(tree.get()),
            R"({"dev_tree":[{"type":"METER","subtype":"GRID","no":"GRID_METER","name":"Grid meter"},)"
            R"({"type":"PCS","no":"PCS","name":"PCS"},{"type":"BMS","no":"BMS","name":"BMS"},)"
            R"({"type":"TMS","no":"TMS","name":"TMS"},{"type":"AC","no":"AC","name":"Air conditioner"}]})");
}

TEST_F(DevTree, TreeOfAConfigurationFile) {
  // Both are longer than the tree keeps: of the 80 digits 63 remain, and of the 200 letters 127,
  // as the expected text below spells out.
  const std::string long_name(200, 'n');
  const std::string long_no(80, '9');
  struct Row {
    const char *name;
    const char *text;  // NULL: no file
    const char *tree;  // NULL: no tree
    const char *line;  // ERR line expected
  };
  const std::string cut = R"({"dev_class":[{"type":"PCS","devs":[{"no":")" + long_no + R"(","name":")" + long_name + R"("}]}]})";
  const std::string cut_tree = R"({"dev_tree":[{"type":"PCS","no":")" + long_no.substr(0, 63) + R"(","name":")" +
                               long_name.substr(0, 127) + R"("}]})";
  // In the long row, "1" has no name, "x" has no number, and the number 3 is not a string, so only
  // "2" remains of PCS. "4" falls with its class, which has no type, and BMS and METER have no
  // devices to give, leaving "2" and "5".
  const Row rows[] = {
      {"missing file", nullptr, nullptr, "read file "},
      {"not JSON", "{\"dev_class\":[", nullptr, "parse file "},
      {"no dev_class", R"({"devs":[]})", nullptr, "no dev_class in file "},
      {"dev_class not an array", R"({"dev_class":{}})", nullptr, "no dev_class in file "},
      {"entries without no or name, classes without type or devs",
       R"({"dev_class":[{"type":"PCS","devs":[{"no":"1"},{"name":"x"},{"no":"2","name":"Two","type":"DCDC"},
           {"no":3,"name":"Three"}]},{"devs":[{"no":"4","name":"Four"}]},{"type":"BMS","devs":[]},
           {"type":"METER"},{"type":"FIRE","devs":[{"no":"5","name":"Five"}]}]})",
       R"({"dev_tree":[{"type":"PCS","subtype":"DCDC","no":"2","name":"Two"},{"type":"FIRE","no":"5","name":"Five"}]})",
       nullptr},
      {"comments", "// site\n{\"dev_class\":[/* one */{\"type\":\"PCS\",\"devs\":[{\"no\":\"1\",\"name\":\"P\"}]}]}",
       R"({"dev_tree":[{"type":"PCS","no":"1","name":"P"}]})", nullptr},
      {"long number and name are cut", cut.c_str(), cut_tree.c_str(), nullptr},
  };
  for (const Row &r : rows) {
    const std::string file = root_.path("/cfg/device_config.json");
    // All rows use one path, so the previous row's file has to go first; otherwise the row without
    // text would find it. The log capture is emptied for the same reason, so that a count of 1
    // belongs to this row.
    std::remove(file.c_str());
    if (r.text != nullptr) spit(file, r.text);
    cap_.clear();
    vb::JsonPtr tree(get_dev_tree_from_file(const_cast<char *>(file.c_str())));
    if (r.tree == nullptr) {
      EXPECT_FALSE(tree) << r.name;
    } else {
      ASSERT_TRUE(tree) << r.name;
      EXPECT_EQ(compact(tree.get()), r.tree) << r.name;
    }
    if (r.line != nullptr) {
      EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, std::string(r.line) + file), 1) << r.name;
    }
  }
  EXPECT_EQ(get_dev_tree_from_file(nullptr), nullptr);
}

}  // namespace
