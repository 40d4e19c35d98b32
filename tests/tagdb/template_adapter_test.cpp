// Adapter functions of templates: pass-through and translating records,
// which tag a name resolves to, the per-device keys of the root's map, and
// the functions of a member's extension-adapter entry.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "tagdb/tag_interface.h"
#include "tagdb/template_fixture.h"

using vb::test::expect_json_eq;
using vb::test::TemplateParse;
using vb::test::template_text;

namespace {

// The two float points and the repeated name are chosen so that data_type shows which point a
// function found: "P" and "Pset" are float and come out as 1, "Start" and "Stop" give no type and
// come out as 0. "Both" is float in read_reg but int in write_reg, so its data_type tells the two
// lists apart. The text is a fragment without outer braces, because members are appended to it.
const char kPcsPoints[] = R"("read_reg":[{"tag":"P","type":"float","prot":[3,"1","int","AB",0,0,0]},
    {"tag":"Both","type":"float","prot":[3,"2","int","AB",0,0,0]}],
  "write_reg":[{"tag":"Start","prot":[6,"10","int","AB"]},{"tag":"Stop","prot":[6,"11","int","AB"]},
    {"tag":"Both","type":"int","prot":[6,"12","int","AB"]},{"tag":"Pset","type":"float","prot":[6,"13","int","AB"]}])";

// The adapter argument is pasted in as raw JSON, so a test can pass records with absent or empty
// members. The key is spelled "Adapter" here and "adapter" in the member test below; both
// spellings have to be read.
std::string pcs_template(const std::string &adapter) {
  return template_text("[\"modbus_tcp\"]", std::string(kPcsPoints) + ",\"Adapter\":" + adapter);
}

// This relies on make_root() handing back the root that parsing registered into. The map holds
// pointers to the records, so tests can compare identity and not just content; an absent key gives
// nullptr.
adapter_function_t *lookup(const std::string &key) { return vb::tagdb::make_root()->func_map_hash.find(key); }

}  // namespace

TEST(TemplateAdapter, RecordsAndResolution) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_TCP, "PCS");
  // Nine records go in and five stay, while the parse still returns 0: a bad record costs itself,
  // not the template. The third value map of set_onoff repeats "Start" and is dropped, so map_in 2
  // does not appear below.
  ASSERT_EQ(p.parse(pcs_template(R"([
      {"function":"set_onoff","value_maps":[{"tagname":"Start","map_in":1,"map_out":1},
                                            {"tagname":"Stop","map_in":0,"map_out":1},
                                            {"tagname":"Start","map_in":2}]},
      {"function":"get_power","tagname":"P"},
      {"function":"get_both","tagname":"Both"},
      {"function":"set_power","tagname":"Pset","value_maps":[{"tagname":"Start","map_in":1,"map_out":1}]},
      {"function":"get_soc","tagname":"SOC"},
      {"function":"get_mode","value_maps":[{"tagname":"Nope","map_in":1,"map_out":2}]},
      {"function":"","tagname":"P"},
      {"tagname":"P"},
      {"function":"nothing"}])")),
            0);
  // A function with its own tagname becomes one pass-through map with -1 on both sides. For
  // set_power that tagname wins over its value_maps, so "Start" is absent. get_both has data_type
  // 0, which means the int write point was taken before the float read point.
  expect_json_eq(p.member("adapter_functions"), R"([
      {"function":"set_onoff","maps":[{"map_in":1,"tagname":"Start","map_out":1,"data_type":0},
                                      {"map_in":0,"tagname":"Stop","map_out":1,"data_type":0}]},
      {"function":"get_power","maps":[{"map_in":-1,"tagname":"P","map_out":-1,"data_type":1}]},
      {"function":"get_both","maps":[{"map_in":-1,"tagname":"Both","map_out":-1,"data_type":0}]},
      {"function":"set_power","maps":[{"map_in":-1,"tagname":"Pset","map_out":-1,"data_type":1}]},
      {"function":"get_mode","maps":[]}])");

  const std::string no = p.dev.no;
  // Records keep their template order after the drops: get_soc is gone, so get_mode moves up to
  // index 4.
  ASSERT_EQ(p.t->adapter_functions.size(), 5u);
  EXPECT_EQ(lookup(no + ".set_onoff"), p.t->adapter_functions[0]);
  EXPECT_EQ(lookup(no + ".get_mode"), p.t->adapter_functions[4]) << "entered even without a map";
  EXPECT_EQ(lookup(no + ".get_soc"), nullptr);
  EXPECT_EQ(lookup(no + ".nothing"), nullptr);
  // A function that names no tag is dropped, and the operator is told.
  EXPECT_EQ(p.program("adapter function get_soc: tag SOC not found, function not registered"), 1);
  EXPECT_EQ(p.business("[数采]设备[" + no + "]适配函数[get_soc]的点位[SOC]不存在"), 1);
  EXPECT_EQ(p.program("adapter function get_mode: tag Nope not found, value map dropped"), 1);

  // The number was copied into a string earlier, so the key can still be built after the release.
  // p.t dangles once freed and is cleared before p goes out of scope.
  free_template(p.t);
  p.t = nullptr;
  EXPECT_EQ(lookup(no + ".set_onoff"), nullptr) << "a released record leaves the map";
}

TEST(TemplateAdapter, KeysPerDeviceCutAndTaken) {
  const std::string adapter = R"([{"function":"set_power","tagname":"Pset"},{"function":"set_power","tagname":"P"}])";
  TemplateParse a(PROTOCOL_TYPE_MODBUS_TCP, "PCS"), b(PROTOCOL_TYPE_MODBUS_TCP, "PCS");
  ASSERT_EQ(a.parse(pcs_template(adapter)), 0);
  // The second device parses the very file the first one wrote, so the two records differ in
  // nothing but the device number in their keys.
  ASSERT_EQ(b.parse_file(a.file), 0);
  adapter_function_t *fa = lookup(std::string(a.dev.no) + ".set_power");
  adapter_function_t *fb = lookup(std::string(b.dev.no) + ".set_power");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_NE(fa, fb);
  // The second function of one name stays out of the map; the first answers.
  EXPECT_EQ(fa, a.t->adapter_functions[0]);
  // Both records are named set_power, so the tag shows which one answers: "Pset" comes first in
  // the array, "P" second.
  EXPECT_STREQ(fa->maps[0].tagname, "Pset");
  EXPECT_EQ(a.program("key " + std::string(a.dev.no) + ".set_power is taken, the first function stays"), 1);
  EXPECT_EQ(a.t->adapter_functions.size(), 2u) << "the template still lists both";

  // Keys are cut to 63 characters.
  TemplateParse c(PROTOCOL_TYPE_MODBUS_TCP, "PCS");
  // Seventy characters exceed the limit whatever the device number is. With a number of 6
  // characters, for example, the dot takes one more and 56 of the f's remain.
  const std::string fn(70, 'f');
  ASSERT_EQ(c.parse(pcs_template("[{\"function\":\"" + fn + "\",\"tagname\":\"P\"}]")), 0);
  const std::string key = vb::tagdb::adapter_function_key(c.dev.no, fn.c_str());
  EXPECT_EQ(key.size(), 63u);
  EXPECT_EQ(key, (std::string(c.dev.no) + "." + fn).substr(0, 63));
  EXPECT_EQ(lookup(key), c.t->adapter_functions[0]);

  // Releasing a record that was kept out of a key leaves the holder's entry.
  TemplateParse d(PROTOCOL_TYPE_MODBUS_TCP, "PCS");
  // Taking over c's number makes both devices build the same key. It has to happen before the
  // parse, because the key is formed from the number while records are registered.
  std::snprintf(d.dev.no, sizeof d.dev.no, "%s", c.dev.no);
  ASSERT_EQ(d.parse(pcs_template("[{\"function\":\"" + fn + "\",\"tagname\":\"Pset\"}]")), 0);
  // Removal has to check that the entry points at the record being freed. Erasing by key alone
  // would unregister c's function, although c's template is still alive.
  free_template(d.t);
  d.t = nullptr;
  EXPECT_EQ(lookup(key), c.t->adapter_functions[0]);
}

TEST(TemplateAdapter, MemberExtensionEntry) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  // The static makes the channel once per process, so repeating the test in one run does not add
  // the same name again. The device below gets a fresh number each time instead.
  static channel_t *chan = vb::tagdb::add_channel(var, "tpl_adapter_lc", PROTOCOL_TYPE_OPCUA, "opcua");
  ASSERT_NE(chan, nullptr);
  const std::string no = vb::test::fresh_no("LC1.PCS");
  device_t *dev = vb::tagdb::add_device(chan, no.c_str(), "PCS");
  // These tags belong to the device and not to the template, and the extension entry resolves
  // against them. Their types, float and int, return as data_type 1 and 0.
  ASSERT_NE(vb::tagdb::add_tag(dev, "P_set", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw), nullptr);
  ASSERT_NE(vb::tagdb::add_tag(dev, "Run", TYPE_TAG_INT, vb::tagdb::tag_list::rw), nullptr);

  // The member device's template has points of its own too.
  TemplateParse p(PROTOCOL_TYPE_OPCUA);
  ASSERT_EQ(p.parse(template_text("[\"opcua\"]", R"("read_reg":[{"tag":"Local","type":"float","prot":[]}],
      "adapter":[{"function":"get_local","tagname":"Local"}])")),
            0);
  // The pointer is saved now because creat_ext_adapter replaces the template's list, after which
  // this record can no longer be reached through p.t.
  adapter_function_t *first = p.t->adapter_functions.at(0);

  vb::JsonPtr entry(cJSON_Parse(R"({"name":"adap.PCS1","adapter":[
      {"function":"set_power","tagname":"P_set"},
      {"function":"set_onoff","value_maps":[{"tagname":"Run","map_in":1,"map_out":1}]},
      {"function":"get_soc","tagname":"SOC"}]})"));
  // The result is 0 even though get_soc names an unknown tag: as in a template, that one function
  // is dropped and the others are kept.
  EXPECT_EQ(creat_ext_adapter(no.c_str(), p.t, entry.get()), 0);
  expect_json_eq(p.member("adapter_functions"), R"([
      {"function":"set_power","maps":[{"map_in":-1,"tagname":"P_set","map_out":-1,"data_type":1}]},
      {"function":"set_onoff","maps":[{"map_in":1,"tagname":"Run","map_out":1,"data_type":0}]}])");
  // Extension functions are keyed by the number passed in, while get_local stays under the number
  // of the device that parsed the template.
  EXPECT_EQ(lookup(no + ".set_power"), p.t->adapter_functions[0]);
  EXPECT_EQ(lookup(std::string(p.dev.no) + ".get_local"), first) << "the earlier records stay in the map";
  EXPECT_EQ(p.program("adapter function get_soc: tag SOC not found"), 1);
  EXPECT_EQ(creat_ext_adapter(no.c_str(), nullptr, entry.get()), -1);
}
