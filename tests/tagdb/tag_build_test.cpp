// Building devices into their channels: poll blocks, system tags, template
// tags bound to their blocks, what is published, the scale extras, the
// fault count, and the block tag lists bound before the channels start
// (the frame protocols' bindings are tested with their library).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_guard.h"
#include "settings/language.h"
#include "tagdb/binding.h"
#include "tagdb/device.h"
#include "meter/proto_modbus.h"
#include "tagdb/site_fixture.h"
#include "tagdb/sys_tags.h"
#include "tagdb/ui_tags.h"

using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::RecordingUa;
using vb::test::names;
using vb::test::Site;

namespace {

// The group library's virtual battery units, recorded.
struct GroupFake {
  // Stands in for the library call through a seam. It keeps only the device number and the unit
  // name, joined as "number:unit", so a test can compare whole calls as strings. The 0 it returns
  // lets the build go on as after a call that worked.
  static int vir_bau(channel_t *, device_t *dev, const char *, const char *bau, const char *) {
    calls.push_back(std::string(dev->no) + ":" + bau);
    return 0;
  }
  static int bcu(const char *, const char *) { return 0; }
  // Static because the seams are plain function pointers and carry no context. The list therefore
  // outlives a test phase and has to be cleared before each load whose calls are to be judged.
  static inline std::vector<std::string> calls;
};

// One counter serves all prefixes, so the number goes up with each call whatever the prefix: a
// first call with "TB" gives TB1 and a following one with "MTR" gives MTR2. Tests must keep the
// returned string, since a second call gives another device number.
std::string fresh(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

// The polls, reads and writes texts are pasted in unquoted and must be complete JSON arrays. The
// adapter name is pasted between quotes. Its default "A" is a placeholder, and the meter test
// passes "dlt645" to get the adapter's own point.
std::string modbus_tpl(const std::string &polls, const std::string &reads, const std::string &writes = "[]",
                       const std::string &adapter = "A") {
  return R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":"M","vendor":"V","adapter":")" + adapter +
         R"("},"poll_list":)" + polls + R"(,"read_reg":)" + reads + R"(,"write_reg":)" + writes + "}";
}

// The function code goes in as a number but the address as a string: point("R0", 3, 0) yields
// {"tag":"R0","prot":[3,"0","int","AB",0,0,0]}. The extra text lands just before the closing
// brace, so it must start with a comma.
std::string point(const std::string &tag, int fc, int addr, const std::string &more = "") {
  return R"({"tag":")" + tag + R"(","prot":[)" + std::to_string(fc) + ",\"" + std::to_string(addr) +
         R"(","int","AB",0,0,0])" + more + "}";
}

// A write point has a shorter prot array than a read point: it ends after the byte order text,
// without the three trailing numbers.
std::string wpoint(const std::string &tag, int fc, int addr) {
  return R"({"tag":")" + tag + R"(","prot":[)" + std::to_string(fc) + ",\"" + std::to_string(addr) +
         R"(","int","AB"]})";
}


}  // namespace

// Follows one template from its poll list to the blocks, from there to the points bound to them,
// then to the published nodes and the tag lists of the blocks. The later checks depend on the
// block order that the first ones establish.
TEST(TagBuild, BlocksTagsAndTheirBinding) {
  Site site;
  RecordingUa ua;
  // The entries cover 3:0-39 every 100 ms, 3:40-79 every 1000 ms, 4:0-9 at 99 ms and 3:90-91 at 0
  // ms. The fifth has a function code but no address or length, so it makes no block and is logged
  // once.
  site.write_template("a.json", modbus_tpl(R"([{"scan_rate":100,"prot":[3,"0",40]},{"scan_rate":1000,"prot":[3,"40",40]},
      {"scan_rate":99,"prot":[4,"0",10]},{"scan_rate":0,"prot":[3,"90",2]},{"scan_rate":500,"prot":[3]}])",
                                           "[" + point("R0", 3, 0) + "," + point("R40", 3, 40) + "," + point("I5", 4, 5) +
                                               "," + point("R91", 3, 91) + "," + point("Lost", 3, 200) + "," +
                                               point("F", 3, 41, R"(,"property":"sf")") + "]",
                                           "[" + wpoint("W6", 6, 41) + "," + wpoint("W3", 3, 41) + "]"));
  const std::string no = fresh("TB");
  site.load(one_class("PCS", {dev_entry(no, "RS485_1", "modbus_rtu", "a.json", ",\"addr\":\"1\"")}));
  channel_t *chan = site.channel("RS485_1");
  device_t *dev = site.device(no);
  ASSERT_TRUE(chan && dev);
  ASSERT_EQ(chan->chunks_interv.size(), 2u) << "100 ms and more: interval blocks";
  ASSERT_EQ(chan->chunks_nonstop.size(), 2u) << "99 ms and 0 ms: round-robin blocks";
  EXPECT_EQ(site.program("invalid poll config at template!"), 1);
  // Index 1 being the 1000 ms block shows that blocks keep the template's order within their list.
  // The block numbers expected below rest on that.
  EXPECT_EQ(chan->chunks_interv[1]->poll_interv, 1000u);
  EXPECT_EQ(dev->chunks_interv.size(), 2u);
  EXPECT_EQ(dev->chunks_nonstop.size(), 2u);
  EXPECT_EQ(dev->min_scan_rate, 100u) << "0 ms counts as 100";

  // Type 0 means an interval block, 1 a round-robin block, and num is the index within that list.
  // R40 falls just past block 0 (0-39) and so gets 0,1. R91 is the last register of the second
  // round-robin block and gets 1,1. W6 has the same address as W3 but function code 6, which no
  // block polls, so it stays unbound like Lost.
  struct Bound {
    const char *key;
    int type, num;
  } bound[] = {{"R0", 0, 0},  {"R40", 0, 1}, {"I5", 1, 0},   {"R91", 1, 1},
               {"Lost", 255, -1}, {"W6", 255, -1}, {"W3", 0, 1}, {"F", 0, 1}};
  for (const Bound &b : bound) {
    tag_t *t = site.tag(no + "." + b.key);
    ASSERT_NE(t, nullptr) << b.key;
    // Going through unsigned char makes the unbound marker read as 255 whether or not the field's
    // own type is signed.
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(t->poll_list_type)), b.type) << b.key;
    EXPECT_EQ(t->poll_list_num, b.num) << b.key;
  }
  EXPECT_EQ(site.program("dev:" + no + ", Lost's poll_list no find"), 1);
  // The system tags, then the points in template order.
  ASSERT_EQ(dev->sys_info_tags.size(), 2u);
  EXPECT_STREQ(dev->sys_info_tags[0]->name, "Online");
  EXPECT_STREQ(dev->sys_info_tags[1]->name, "ChannelLock");
  // The six read points include Lost and F, and the two write points include W6: a point without a
  // block, or one that is not published, still belongs to its device's lists.
  EXPECT_EQ(dev->ro_tags.size(), 6u);
  EXPECT_EQ(dev->rw_tags.size(), 2u);
  // Published: every point but the scale-factor one, in the folder of its
  // property, writable when it is a write point.
  EXPECT_EQ(ua.rec.variables.count(no + ".F"), 0u);
  // The first number of the pair is the folder. The second is 1 for a node that can only be read
  // and 0 for a writable one, which is where R0 and W3 differ.
  EXPECT_EQ(ua.rec.variables.at(no + ".R0"), std::make_pair(0, 1));
  EXPECT_EQ(ua.rec.variables.at(no + ".W3"), std::make_pair(0, 0));
  EXPECT_EQ(ua.rec.variables.at(no + ".Online"), std::make_pair(1, 1));
  EXPECT_EQ(ua.rec.dev_nodes, std::vector<std::string>{no});
  EXPECT_EQ(ua.rec.string_nodes, (std::vector<std::string>{no + ".vendor=V", no + ".model=M"}));
  EXPECT_EQ(ua.rec.alarm_nodes, std::vector<std::string>{no + ".FaultWords"});

  // The block lists: interval blocks only; a write point joins the blocks
  // of its own function code that cover it.
  EXPECT_EQ(vantor_bridge_later_handle(), 0);
  const auto *b0 = static_cast<modbus_poll_info_t *>(chan->chunks_interv[0]->chunk_proto_ptr);
  const auto *b1 = static_cast<modbus_poll_info_t *>(chan->chunks_interv[1]->chunk_proto_ptr);
  EXPECT_EQ(names(b0->p_tag), std::vector<std::string>{"R0"});
  // W3 is at address 41 with function code 3, inside 40-79, and comes after the read points. W6 at
  // the same address is left out because of its function code.
  EXPECT_EQ(names(b1->p_tag), (std::vector<std::string>{"R40", "F", "W3"}));
  EXPECT_EQ(b1->index, 1);
  // I5 is bound to this very block by type and number, yet the block's own list stays empty
  // because it is a round-robin block.
  EXPECT_TRUE(static_cast<modbus_poll_info_t *>(chan->chunks_nonstop[0]->chunk_proto_ptr)->p_tag.empty());
}

TEST(TagBuild, SystemTagsAndTheMeterClock) {
  Site site;
  RecordingUa ua;
  // With empty poll, read and write lists, any tag beyond the two system tags must come from the
  // "dlt645" adapter.
  site.write_template("m.json", modbus_tpl("[]", "[]", "[]", "dlt645"));
  const std::string no = fresh("MTR");
  site.load(one_class("METER", {dev_entry(no, "RS485_2", "modbus_rtu", "m.json", ",\"addr\":\"1\"")}));
  device_t *dev = site.device(no);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->is_meter, 1);
  EXPECT_EQ(dev->min_scan_rate, 999999999u) << "no poll list";
  tag_t *online = dev->sys_info_tags[0];
  tag_t *lock = dev->sys_info_tags[1];
  EXPECT_STREQ(online->disp_name, language_translate("Online"));
  EXPECT_EQ(online->property, PROPERTY_REALDATA);
  EXPECT_EQ(online->history_type, HISTORY_TYPE_BOTH);
  EXPECT_DOUBLE_EQ(online->scale.load(), 1.0);
  // Online's description goes through the translation table, so the expected text follows the
  // current language. The one of ChannelLock is compared with a fixed text.
  EXPECT_STREQ(online->desc, language_translate("0:Offline;1:Online;"));
  EXPECT_EQ(lock->property, PROPERTY_ALARM);
  EXPECT_EQ(lock->point_type, PROPERTY_ALARM);
  EXPECT_EQ(lock->history_type, HISTORY_TYPE_OFF);
  EXPECT_STREQ(lock->desc, "0:未锁定;1:锁定;");
  EXPECT_EQ(ua.rec.enums, (std::vector<std::string>{no + ".Online_enum", no + ".ChannelLock_enum"}));

  tag_t *sync = site.tag(no + ".SyncTime");
  ASSERT_NE(sync, nullptr) << "the meter adapter's point";
  EXPECT_EQ(dev->adp, device_adapter_probe("dlt645"));
  // Device and adapter point at the same tag object. As the tag is in neither the read nor the
  // write list, a walk over those lists does not meet it; it is reached by its key or through the
  // adapter.
  EXPECT_EQ(dev->adp->tag, sync);
  EXPECT_EQ(sync->no_fetch, 1);
  EXPECT_EQ(sync->history_type, HISTORY_TYPE_CHANGE);
  EXPECT_EQ(sync->proto_ptr, nullptr);
  EXPECT_EQ(dev->ro_tags.size() + dev->rw_tags.size(), 0u) << "in no tag list";
  EXPECT_EQ(ua.rec.variables.at(no + ".SyncTime"), std::make_pair(0, 0)) << "the setting folder, writable";
}

TEST(TagBuild, FaultWordsCountActiveAlarmPoints) {
  Site site;
  RecordingUa ua;
  // A1 is an integer alarm and A2 a float alarm, so both compare paths are used. N has no alarm
  // property and must not count even when it holds 1.
  site.write_template("al.json", modbus_tpl(R"([{"scan_rate":1000,"prot":[3,"0",10]}])",
                                            "[" + point("A1", 3, 0, R"(,"property":"alarm")") + "," +
                                                point("A2", 3, 1, R"(,"property":"alarm","type":"float")") + "," +
                                                point("N", 3, 2) + "]",
                                            "[" + wpoint("W", 3, 3) + "]"));
  const std::string no = fresh("ALM");
  site.load(one_class("PCS", {dev_entry(no, "RS485_3", "modbus_rtu", "al.json", ",\"addr\":\"1\""),
                              dev_entry(no, "RS485_3", "modbus_rtu", "al.json", ",\"addr\":\"2\"")}));
  tag_t *a1 = site.tag(no + ".A1");
  tag_t *a2 = site.tag(no + ".A2");
  tag_t *n = site.tag(no + ".N");
  ASSERT_TRUE(a1 && a2 && n);
  total_cb *cb = ua.rec.alarm_records.at(0);
  ASSERT_EQ(cb->onRead, read_alarm_cb);
  std::string node = no + ".FaultWords";
  int v = -1;
  // A point counts when it holds 1, not when it is merely non-zero: an A1 of 2 gives 0. A float
  // needs only to be close, so 0.99995 counts, while 0.9999 does not. With A1 at 1 and A2 at
  // 0.99995 the result is 2.
  struct Row {
    int64_t a1;
    double a2;
    int64_t n;
    int want;
  } rows[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 0, 0}, {1, 0.99995, 0, 2}, {0, 0.9999, 0, 0}, {0, 1.0, 0, 1}};
  for (const Row &r : rows) {
    a1->read_cache.set_int(r.a1);
    a2->read_cache.set_float(r.a2);
    n->read_cache.set_int(r.n);
    ASSERT_EQ(cb->onRead(node.data(), &v), 0);
    EXPECT_EQ(v, r.want) << r.a1 << " " << r.a2;
  }
  // The second device of that number adds its own alarm points (its tags
  // were refused under the taken keys, so it has none).
  EXPECT_EQ(get_dev_alarm_cnt(no.c_str()), 1);
  // The callback takes a mutable name, hence the array here and the std::string buffers elsewhere.
  // A name without a point has no device part and is refused.
  char bad[] = "nodot";
  EXPECT_EQ(read_alarm_cb(bad, &v), -1);
  std::string member = "LC1." + no + ".FaultWords";
  EXPECT_EQ(read_alarm_cb(member.data(), &v), 0);
  EXPECT_EQ(v, 0) << "the number before the last point: LC1.<no>, no such device";
}

TEST(TagBuild, ExtrasAndVirtualProtocols) {
  vb::test::LogLevelGuard levels;
  // The message about the new scale, checked below, must pass this level. The guard is taken
  // before the level is changed.
  g_proto_log_level = LOG_NOTICE;
  Site site;
  site.write_template("ct.json", modbus_tpl(R"([{"scan_rate":1000,"prot":[3,"0",10]}])",
                                            "[" + point("I", 3, 0, R"(,"scale":0.5,"extra":["ct","x"])") + "," +
                                                point("U", 3, 1, R"(,"scale":2,"extra":["pt"])") + "]"));
  site.write_template("ems.json", R"({"info":{"protocol":["ems"],"model":"M","vendor":"V"},
      "read_reg":[{"tag":"S","prot":[]}]})");
  const std::string a = fresh("CT"), b = fresh("CT1"), e = fresh("E");
  site.load(one_class("METER", {dev_entry(a, "RS485_4", "modbus_rtu", "ct.json", ",\"addr\":\"1\",\"user_def\":\"ct=200;pt=1.00000;\""),
                                dev_entry(b, "RS485_4", "modbus_rtu", "ct.json", ",\"addr\":\"2\""),
                                dev_entry(e, "EMS", "ems", "ems.json")}));
  EXPECT_DOUBLE_EQ(site.tag(a + ".I")->scale.load(), 100.0);
  EXPECT_DOUBLE_EQ(site.tag(a + ".U")->scale.load(), 2.0) << "a factor of 1 is skipped";
  EXPECT_DOUBLE_EQ(site.tag(b + ".I")->scale.load(), 0.5) << "ct defaults to 1";
  EXPECT_EQ(site.program(a + ".I from extra get new ct:200.000000, now scale:100.000000"), 1);
  tag_t *s = site.tag(e + ".S");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->poll_list_type, 0);
  EXPECT_EQ(s->poll_list_num, 0) << "virtual channels need no block";
}

TEST(TagBuild, HiddenTagsAreNotReported) {
  Site site;
  site.write_template("h.json", modbus_tpl(R"([{"scan_rate":1000,"prot":[3,"0",10]}])",
                                           "[" + point("Shown", 3, 0) + "," + point("Hidden", 3, 1) + "]",
                                           "[" + wpoint("WHidden", 6, 2) + "]"));
  const std::string no = fresh("HID"), other = fresh("OTH");
  // The file must exist before ui_tag_cfg_init reads it, and both must come before the load. Only
  // Shown is listed for HIDECLASS, so the other template points of that class are the hidden ones.
  vb::test::spit(site.root.path("/app/config/ui_tags_config.json"),
                 R"({"no_tags":[],"type_tags":[{"type":"HIDECLASS","tag_no":["Shown"]}]})");
  ASSERT_EQ(ui_tag_cfg_init(), 0);
  // Both devices use the same template on the same channel and differ only in class, so any
  // difference in no_report comes from the class.
  site.load(std::string("{\"dev_class\":[{\"type\":\"HIDECLASS\",\"devs\":[") +
            dev_entry(no, "127.0.0.9:502", "modbus_tcp", "h.json", ",\"addr\":\"1\"") + "]},{\"type\":\"PCS\",\"devs\":[" +
            dev_entry(other, "127.0.0.9:502", "modbus_tcp", "h.json", ",\"addr\":\"2\"") + "]}]}");
  vantor_bridge_later_handle();
  // Drops the configuration again so that it does not reach the tests that follow. The flags
  // already set on the tags stay and are checked below.
  vb::tagdb::ui_tag_cfg_reset();
  EXPECT_EQ(site.tag(no + ".Shown")->no_report, 0);
  EXPECT_EQ(site.tag(no + ".Hidden")->no_report, 1);
  EXPECT_EQ(site.tag(no + ".WHidden")->no_report, 1);
  EXPECT_EQ(site.tag(other + ".Hidden")->no_report, 0) << "another class is not configured";
  EXPECT_EQ(site.tag(no + ".Online")->no_report, 0) << "system tags are not judged";
}

// Which extension data a device is offered follows the cabinet settings.
TEST(TagBuild, ExtensionDataByCabinetSettings) {
  Site site;
  // group_seams returns a reference to shared state, so the real functions are saved here and put
  // back after each load.
  const vb::tagdb::group_device_seams saved = vb::tagdb::group_seams();
  vb::tagdb::group_seams() = {GroupFake::vir_bau, GroupFake::bcu};
  GroupFake::calls.clear();

  site.write_template("x.json", modbus_tpl(R"([{"scan_rate":1000,"prot":[3,"0",10]}])", "[" + point("P", 3, 0) + "]"));
  const std::string slave = fresh("SLV"), ems = fresh("EMS"), plain = fresh("PLN");
  // The first node carries the slave's own device number, and the units below it are that
  // controller's. The two BCU units share group G7, which must lead to one virtual unit, G7_BAU,
  // and not to two.
  vb::test::spit(site.root.path("/app/config/dev_group_info.json"), R"({"dev_tree":[
      {"no":")" + slave + R"(","type":"EMS","dev_tree":[
         {"no":"BAU1","name":"unit 1","type":"BMS","subtype":"BAU","group":"G1"},
         {"no":"LC1","type":"LC","dev_tree":[{"no":"PCS1","type":"PCS","group":"G1"}]}]},
      {"no":"LCX","type":"LC","dev_tree":[{"no":"PCS1","type":"PCS","group":"G1"}]},
      {"no":"BCU1","type":"BMS","subtype":"BCU","group":"G7"},
      {"no":"BCU2","type":"BMS","subtype":"BCU","group":"G7"}]})");
  vb::test::spit(site.root.path("/app/config/lc_devs/" + plain + "/ext_dev.json"),
                 R"([{"dev_no":"E1","dev_name":"ext","ro_tags":[{"tag":"T","name":"t","type":"int"}]}])");
  // Both settings are read while the devices are built, so they have to be in place before the
  // load.
  get_cabinet_info()->ms_mode = 1;
  get_cabinet_info()->en_tag_map = 1;
  site.load(std::string("{\"dev_class\":[{\"type\":\"PCS\",\"devs\":[") +
            dev_entry(slave, "RS485_6", "modbus_rtu", "x.json", ",\"addr\":\"1\",\"user_def\":\"is_ems=1;\"") + "," +
            dev_entry(plain, "RS485_6", "modbus_rtu", "x.json", ",\"addr\":\"2\"") + "]},{\"type\":\"EMS\",\"devs\":[" +
            dev_entry(ems, "RS485_6", "modbus_rtu", "x.json", ",\"addr\":\"3\"") + "]}]}");
  vb::tagdb::group_seams() = saved;

  EXPECT_NE(site.tag(slave + ".BAU1.SOC"), nullptr) << "the slave controller's battery unit";
  // The slave is of class PCS and only marked is_ems=1 in its user_def, which does not make it an
  // EMS device here.
  EXPECT_EQ(GroupFake::calls, std::vector<std::string>{ems + ":G7_BAU"}) << "only the EMS device gets virtual units";
  EXPECT_NE(site.tag(plain + ".E1.T"), nullptr) << "extension tags for every device with a file";
  EXPECT_NE(site.device(plain)->ext_fun, nullptr);

  // With ms_mode 0 neither battery step runs.
  get_cabinet_info()->ms_mode = 0;
  get_cabinet_info()->en_tag_map = 0;
  GroupFake::calls.clear();
  vb::tagdb::group_seams() = {GroupFake::vir_bau, GroupFake::bcu};
  // New numbers are needed because the devices of the first load already hold their keys. The
  // is_ems=1 mark is repeated so that only the cabinet settings differ for the slave.
  const std::string ems2 = fresh("EMS"), slave2 = fresh("SLV");
  site.load(std::string("{\"dev_class\":[{\"type\":\"EMS\",\"devs\":[") +
            dev_entry(ems2, "RS485_6", "modbus_rtu", "x.json", ",\"addr\":\"4\"") + "," +
            dev_entry(slave2, "RS485_6", "modbus_rtu", "x.json", ",\"addr\":\"5\",\"user_def\":\"is_ems=1;\"") + "]}]}");
  vb::tagdb::group_seams() = saved;
  EXPECT_TRUE(GroupFake::calls.empty());
  EXPECT_EQ(site.device(slave2)->ext_fun, nullptr);
}
