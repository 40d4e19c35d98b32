// Loading the device configuration: channels shared by name and their
// transports, devices refused and what they leave, the published device
// list, and the merge of the local-controller devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "meter/proto_dlt698.h"
#include "meter/proto_modbus.h"
#include "platform/root.h"
#include "settings/process.h"
#include "tagdb/binding.h"
#include "tagdb/ext_map.h"
#include "tagdb/tag_interface.h"
#include "tagdb/site_fixture.h"

using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::RecordingUa;
using vb::test::Site;

namespace {

// A Modbus template: one interval block of 10 registers from 0, one read
// point at 1 and one write point at 2, and a "set_power" function.
const char kModbusTpl[] = R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":"M1","vendor":"V1",
  "adapter":"pcs_x","compatible":[]},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0",10]}],
  "read_reg":[{"tag":"P","type":"float","scale":1,"prot":[3,"1","int","AB",0,0,0]}],
  "write_reg":[{"tag":"Pset","type":"float","prot":[3,"2","int","AB"]}],
  "adapter":[{"function":"set_power","tagname":"Pset"}]})";

// One polled item and one read point that share an identifier, with no write points and no adapter
// functions. A "SyncTime" tag found on a device of this template therefore does not come from this
// text.
const char kDlt698Tpl[] = R"({"info":{"protocol":["dlt698"],"model":"M","vendor":"V","adapter":"dlt698"},
  "poll_list":[{"scan_rate":1000,"prot":["0x00100200","unsigned",2,0]}],
  "read_reg":[{"tag":"E","type":"float","prot":["0x00100200",0]}]})";

// One counter serves all prefixes, so successive calls give A1, B2, C3. Tag and function keys
// start with the device number, and fresh numbers keep those of one test apart from the keys of
// the tests run before it.
std::string unique_no(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

// The list pointer is null until something has been published; that case reads as an empty text.
std::string published(const Site &s) { return s.var->dev_info_string ? s.var->dev_info_string : ""; }

}  // namespace

// Two devices name "RS485_7" and share one channel, while "rs485_7" differs in case and becomes a
// second one. The template may be given as a bare file name or as a full path under the template
// directory.
TEST(DeviceConfig, ChannelsAreSharedByExactName) {
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  const std::string a = unique_no("A"), b = unique_no("B"), c = unique_no("C");
  site.load(one_class("PCS", {dev_entry(a, "RS485_7", "modbus_rtu", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(b, "RS485_7", "modbus_rtu", "/app/template/pcs.json", ",\"addr\":\"2\""),
                              dev_entry(c, "rs485_7", "modbus_rtu", "pcs.json", ",\"addr\":\"3\"")}));
  channel_t *upper = site.channel("RS485_7");
  channel_t *lower = site.channel("rs485_7");
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  ASSERT_EQ(upper->devs.size(), 2u) << "both template names give the same file";
  EXPECT_STREQ(upper->devs[1]->no, b.c_str());
  EXPECT_EQ(lower->devs.size(), 1u);
  // The cast is valid because a Modbus channel keeps a modbus_proto behind proto_ptr. The name
  // holds no address, so with modbus_rtu it is taken as a serial line: the whole name becomes the
  // device and the port stays 0.
  const auto *t = static_cast<modbus_proto *>(upper->proto_ptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->type, MDBUS_RTU);
  EXPECT_EQ(t->dev_or_ip, "RS485_7");
  EXPECT_EQ(t->port, 0);
  EXPECT_STREQ(upper->protocol, "modbus_rtu");
  // The device is built whole: its class, template, tags and functions.
  device_t *dev = site.device(a);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->dev_type, "PCS");
  EXPECT_STREQ(dev->use_template->vendor, "V1");
  EXPECT_EQ(dev->sys_info_tags.size(), 2u);
  EXPECT_NE(site.tag(a + ".P"), nullptr);
  // Functions are entered under the device number and the function name, here
  // "<number>.set_power", which is why later tests can look for what a refused device left behind.
  EXPECT_NE(site.var->func_map_hash.find(a + ".set_power"), nullptr);
}

// The transport follows from the protocol and the form of the channel name together. An address
// with modbus_rtu means RTU frames over TCP, the same protocol on a plain name is serial, and
// dlt698 accepts the plain name but not the address.
TEST(DeviceConfig, TransportsFromTheChannelName) {
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  site.write_template("m698.json", kDlt698Tpl);
  const std::string a = unique_no("A"), b = unique_no("B"), c = unique_no("C"), d = unique_no("D"),
                    e = unique_no("E");
  site.load(one_class("PCS", {dev_entry(a, "127.0.0.1:4001", "modbus_rtu", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(b, "127.0.0.2", "modbus_tcp", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(c, "127.0.0.2", "modbus_rtu", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(d, "127.0.0.3:1234", "dlt698", "m698.json", ",\"addr\":\"000000000001\""),
                              dev_entry(e, "RS485_8", "dlt698", "m698.json", ",\"addr\":\"000000000001\"")}));
  const auto *over_tcp = static_cast<modbus_proto *>(site.channel("127.0.0.1:4001")->proto_ptr);
  EXPECT_EQ(over_tcp->type, MDBUS_RTU_OVER_TCP);
  EXPECT_EQ(over_tcp->dev_or_ip, "127.0.0.1");
  EXPECT_EQ(over_tcp->port, 4001);
  channel_t *tcp = site.channel("127.0.0.2");
  ASSERT_NE(tcp, nullptr);
  const auto *t = static_cast<modbus_proto *>(tcp->proto_ptr);
  EXPECT_EQ(t->type, MDBUS_TCP);
  EXPECT_EQ(t->port, 8080);
  EXPECT_EQ(site.program("modbus tcp channel 127.0.0.2 names no port, port 8080 used"), 1);
  // A device of another protocol on that channel is refused whole.
  EXPECT_EQ(tcp->devs.size(), 1u);
  // The channel was created for modbus_tcp by device b, and c asks for modbus_rtu. The refusal is
  // checked in three places, since a device, its tags and its functions are registered separately.
  EXPECT_EQ(site.device(c), nullptr);
  EXPECT_EQ(site.tag(c + ".P"), nullptr);
  EXPECT_EQ(site.var->func_map_hash.find(c + ".set_power"), nullptr) << "a refused device leaves no function";
  // DL/T 698.45 runs on serial lines only.
  EXPECT_EQ(site.channel("127.0.0.3:1234"), nullptr);
  EXPECT_EQ(site.program("dlt698 only supports RS485 uart, tcp is not supported: 127.0.0.3:1234"), 1);
  EXPECT_EQ(site.business("[数采]通道[127.0.0.3:1234]创建失败"), 1);
  const auto *serial = static_cast<dlt698_proto_t *>(site.channel("RS485_8")->proto_ptr);
  EXPECT_EQ(serial->dev_or_ip, "RS485_8");
  EXPECT_NE(site.device(e)->adp, nullptr) << "the dlt698 meter adapter";
  // Neither the adapter's "SyncTime" nor anything like it is in the template's point list, so
  // finding the tag shows that the adapter was set up along with the device.
  EXPECT_NE(site.tag(e + ".SyncTime"), nullptr);
}

// Entries that cannot be built are refused; those with defaults load; the
// rest of the file loads either way.
TEST(DeviceConfig, RefusedAndDefaultedEntries) {
  // All entries go into a single file, with the two good ones last, so a refused entry that ended
  // the load would be noticed by their absence.
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  site.write_template("m698.json", kDlt698Tpl);
  const std::string ok = unique_no("OK"), minimal = unique_no("MIN");
  struct Row {
    std::string entry;
    const char *business;  // the refusal's entry, or "" for a device that loads
  } rows[] = {
      {R"({"no":"NOCH","protocol":"modbus_tcp","template":"pcs.json"})", "通道名称为空"},
      {R"({"no":"NOPROTO","channel":"RS485_9","template":"pcs.json"})", "协议不支持"},
      {R"({"no":"NOTPL","channel":"RS485_9","protocol":"modbus_rtu","addr":"1"})", "设备[NOTPL]模板获取失败"},
      {R"({"no":"MISSTPL","channel":"RS485_9","protocol":"modbus_rtu","template":"gone.json"})",
       "]不存在或内容不存在"},
      {R"({"no":"WRONGPROTO","channel":"RS485_9","protocol":"can_raw","template":"pcs.json"})", "协议 当前程序无法识别"},
      {R"({"no":"NOADDR698","channel":"RS485_10","protocol":"dlt698","template":"m698.json"})", "DLT698地址异常"},
      {R"({"no":"BADADDR","channel":"RS485_9","protocol":"modbus_rtu","addr":"x1","template":"pcs.json"})",
       "MODBUS地址[x1]无效"},
      {"{\"no\":\"" + minimal + R"(","channel":"RS485_9","protocol":"modbus_rtu","template":"pcs.json"})", ""},
      {dev_entry(ok, "RS485_9", "modbus_rtu", "pcs.json", ",\"addr\":\"4\",\"user_def\":\"base_addr=1;\""), ""},
  };
  std::vector<std::string> entries;
  for (const Row &r : rows) entries.push_back(r.entry);
  site.load(one_class("PCS", entries));
  for (const Row &r : rows) {
    SCOPED_TRACE(r.entry);
    if (*r.business) {
      // Each refusal must be written exactly once, and under a text that tells it from the other
      // refusals.
      EXPECT_EQ(site.business(r.business), 1);
    }
  }
  // Seven of the nine rows are refused and each gives one such line, whatever the reason was; the
  // two rows with an empty business text load.
  EXPECT_EQ(site.program("failed to create channel"), 7);
  channel_t *chan = site.channel("RS485_9");
  ASSERT_NE(chan, nullptr);
  ASSERT_EQ(chan->devs.size(), 2u);
  device_t *m = site.device(minimal);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->disp_name, "");
  EXPECT_EQ(m->dev_child_type, nullptr);
  // Without "addr" the device gets Modbus address 1. An address that is present but not a number,
  // like "x1" above, is refused instead of falling back to this default.
  EXPECT_EQ(*static_cast<uint32_t *>(m->proto_ptr), 1u);
  EXPECT_EQ(m->sample_period, get_default_sample_rare());
  // This channel was named only by the dlt698 entry without an address, so the refusal must not
  // leave an empty channel behind.
  EXPECT_EQ(site.channel("RS485_10"), nullptr);
  // The base address of the second device moved its registers, not the first's.
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(site.tag(ok + ".P")->proto_ptr)->reg_addr, 2);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(site.tag(minimal + ".P")->proto_ptr)->reg_addr, 1);
}

// The number is the key of tags and functions but not of devices: both devices join the channel,
// and the second then fails to enter each of its tags.
TEST(DeviceConfig, TwoDevicesOfOneNumber) {
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  const std::string no = unique_no("DUP");
  site.load(one_class("PCS", {dev_entry(no, "RS485_11", "modbus_rtu", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(no, "RS485_11", "modbus_rtu", "pcs.json", ",\"addr\":\"2\"")}));
  channel_t *chan = site.channel("RS485_11");
  ASSERT_EQ(chan->devs.size(), 2u) << "devices are not compared";
  tag_t *p = site.tag(no + ".P");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dev_ptr, chan->devs[0]) << "the first device's tags stay";
  EXPECT_EQ(chan->devs[1]->ro_tags.size(), 0u);
  EXPECT_EQ(site.program("hash_intptr_addptr failed, key: " + no + ".Pset"), 1);
  // The count takes every line that contains the text, and the key ending in ".P" is also the
  // start of the one ending in ".Pset". One failure of each makes 2.
  EXPECT_EQ(site.program("hash_intptr_addptr failed, key: " + no + ".P"), 2) << "P and Pset";
  EXPECT_EQ(site.program("hash_intptr_addptr failed, key: " + no + ".Online"), 1);
}

// Devices naming one template share its points: one list of points and
// rules for two devices of the same settings, each device still with its
// own address, poll records bound to its own tags, tags, callbacks and
// adapter functions; a device with another base address, and every device
// of a template with a reported point, parse their own.
TEST(DeviceConfig, DevicesOfOneTemplateShareItsPoints) {
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  // The second read point has no "prot" and is reported when the template is parsed. That one
  // report is what keeps the template's points from being shared, so that each device produces its
  // own.
  site.write_template("odd.json", R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V"},
    "poll_list":[{"scan_rate":1000,"prot":[3,"0",10]}],
    "read_reg":[{"tag":"P","type":"float","prot":[3,"1","int","AB",0,0,0]},{"tag":"NoProt"}]})");
  const std::string a = unique_no("SA"), b = unique_no("SB"), c = unique_no("SC"), d = unique_no("SD"),
                    e = unique_no("SE");
  // Only a and b have identical settings and may share. Device c uses the same template file, but
  // its base address changes the register in every rule.
  const std::string ud = ",\"user_def\":\"frame_timeout=500;\"";
  site.load(one_class("PCS", {dev_entry(a, "127.0.3.1:502", "modbus_tcp", "pcs.json", ",\"addr\":\"1\"" + ud),
                              dev_entry(b, "127.0.3.1:502", "modbus_tcp", "pcs.json", ",\"addr\":\"2\"" + ud),
                              dev_entry(c, "127.0.3.2:502", "modbus_tcp", "pcs.json",
                                        ",\"addr\":\"3\",\"user_def\":\"base_addr=100;\""),
                              dev_entry(d, "127.0.3.3:502", "modbus_tcp", "odd.json", ",\"addr\":\"1\""),
                              dev_entry(e, "127.0.3.3:502", "modbus_tcp", "odd.json", ",\"addr\":\"2\"")}));
  device_t *da = site.device(a), *db = site.device(b), *dc = site.device(c), *dd = site.device(d),
           *de = site.device(e);
  ASSERT_TRUE(da && db && dc && dd && de);
  const template_t *ta = da->use_template, *tb = db->use_template;
  // The template record belongs to the device, while the point lists inside it may be shared. Code
  // that changes a point through one device's record would therefore change it for the other as
  // well.
  ASSERT_NE(ta, tb) << "each device has a record of its own";
  EXPECT_TRUE(ta->read_tags.shares_with(tb->read_tags));
  EXPECT_TRUE(ta->write_tags.shares_with(tb->write_tags));
  EXPECT_EQ(ta->read_tags[0]->read_reg.proto_ptr, tb->read_tags[0]->read_reg.proto_ptr) << "one rule for both";
  EXPECT_FALSE(ta->read_tags.shares_with(dc->use_template->read_tags)) << "another base address, other rules";
  // Register 1 of the template plus the base address 100.
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(dc->use_template->read_tags[0]->read_reg.proto_ptr)->reg_addr, 101);
  EXPECT_FALSE(dd->use_template->read_tags.shares_with(de->use_template->read_tags));
  // Devices d and e each report the point once, which makes 2. The number in the message counts
  // from one: [2] is the second entry of read_reg.
  EXPECT_EQ(site.business("[数采]模板文件[" + vb_path("/app/template/odd.json") + "] 读点位第[2]条缺少prot"), 2)
      << "every device of the template reports its point";

  // What is the device's own stays its own.
  EXPECT_EQ(*static_cast<uint32_t *>(da->proto_ptr), 1u);
  EXPECT_EQ(*static_cast<uint32_t *>(db->proto_ptr), 2u);
  ASSERT_FALSE(ta->poll_list.empty());
  // Poll records must not be shared, because each holds pointers to the tags of its own device, as
  // the checks below show.
  ASSERT_NE(ta->poll_list[0].proto_ptr, tb->poll_list[0].proto_ptr);
  // The poll blocks are bound to their tags by this later step, so it has to run before block_tags
  // is used.
  vantor_bridge_later_handle();
  auto block_tags = [](const template_t *t) {
    return static_cast<modbus_poll_info_t *>(t->poll_list[0].proto_ptr)->p_tag;
  };
  // The block covers registers 0 to 9, so both the read point at 1 and the write point at 2 fall
  // into it, the read point first.
  ASSERT_EQ(block_tags(ta).size(), 2u);
  EXPECT_EQ(block_tags(ta)[0], site.tag(a + ".P"));
  EXPECT_EQ(block_tags(tb)[0], site.tag(b + ".P"));
  tag_t *pa = site.tag(a + ".P"), *pb = site.tag(b + ".P");
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa->proto_ptr, pb->proto_ptr);
  int calls_a = 0;
  // The lambda captures nothing, so that it can be passed as a plain function pointer; the counter
  // travels through the context argument and must stay valid as long as the tag may be set.
  auto count = [](void *ctx, tag_t *) -> void * {
    ++*static_cast<int *>(ctx);
    return nullptr;
  };
  ASSERT_EQ(register_data_flush_cb_by_tag(site.var, pa, count, &calls_a), 0);
  // The other device's tag is set first and must leave the counter at 0. Only then does the same
  // call on the registered tag show that the callback works at all.
  proto_set_tag(pb, tag_value_t{}, 1);
  EXPECT_EQ(calls_a, 0) << "callbacks are the tag's own";
  proto_set_tag(pa, tag_value_t{}, 1);
  EXPECT_EQ(calls_a, 1);
  const adapter_function_t *fa = site.var->func_map_hash.find(a + ".set_power");
  const adapter_function_t *fb = site.var->func_map_hash.find(b + ".set_power");
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(fa, fb);
}

// 70 field channels: the first 62 are built, the other 8 refused by name,
// and the "EMS" device built after them still finds its channel (and so
// would the local controllers').
TEST(DeviceConfig, FieldChannelsLeaveThePlacesOfTheInternalChannels) {
  Site site;
  // The limit is on the whole database, so channels left by others would shift the point at which
  // the refusals begin.
  if (!site.var->channels.empty()) GTEST_SKIP() << "needs a database without channels";
  site.write_template("pcs.json", kModbusTpl);
  site.write_template("ems.json", R"({"info":{"protocol":["ems"],"model":"EMS","vendor":"V"},
    "read_reg":[{"tag":"SysStatus","type":"int","prot":[]}],"write_reg":[{"tag":"SetPower","type":"float","prot":[]}]})");
  constexpr int kField = 70;
  std::vector<std::string> entries;
  // Every device has an address of its own and so asks for a channel of its own: CH0 to CH61 get
  // one, CH62 to CH69 do not.
  for (int i = 0; i < kField; ++i)
    entries.push_back(dev_entry("CH" + std::to_string(i), "127.0.1." + std::to_string(i) + ":502", "modbus_tcp",
                                "pcs.json", ",\"addr\":\"1\""));
  // Comes after the limit is reached but names the channel of CH0, so it needs no new place. The
  // limit counts channels, not devices.
  entries.push_back(dev_entry("LATE", "127.0.1.0:502", "modbus_tcp", "pcs.json", ",\"addr\":\"2\""));
  site.load(one_class("PCS", entries));
  ASSERT_EQ(site.var->channels.size(), TAGDB_MAX_FIELD_CHANNELS);
  for (int i = 0; i < kField; ++i) {
    const std::string no = "CH" + std::to_string(i);
    const bool built = i < static_cast<int>(TAGDB_MAX_FIELD_CHANNELS);
    EXPECT_EQ(site.device(no) != nullptr, built) << no;
    if (!built) {
      EXPECT_EQ(site.program("channel 127.0.1." + std::to_string(i) + ":502 of device " + no +
                             " refused: the field channels are full"),
                1)
          << no;
    }
  }
  // The program log names each of the eight refused devices, while the business log gets a single
  // entry for all of them.
  EXPECT_EQ(site.business("[数采]创建设备失败，通道数量超过最大限制"), 1) << "one entry, written once";
  EXPECT_NE(site.device("LATE"), nullptr) << "an existing channel still takes devices";
  EXPECT_EQ(site.channel("127.0.1.0:502")->devs.size(), 2u);

  // A second load adds to the same database. The EMS channel takes one of the places kept beyond
  // the field limit, so the count grows by one although the field channels are full.
  site.load(one_class("EMS", {dev_entry("EMS", "EMS", "ems", "ems.json", "")}));
  ASSERT_NE(site.device("EMS"), nullptr) << "the EMS device has its place";
  EXPECT_NE(site.tag("EMS.SetPower"), nullptr);
  EXPECT_EQ(site.var->channels.size(), TAGDB_MAX_FIELD_CHANNELS + 1);
  EXPECT_TRUE(vb::tagdb::channel_place_left(site.var, PROTOCOL_TYPE_LC)) << "and so has the local controllers' channel";
  // The answer depends on the protocol asked about: at the same fill level the local controllers'
  // channel still fits and another Modbus TCP channel does not.
  EXPECT_FALSE(vb::tagdb::channel_place_left(site.var, PROTOCOL_TYPE_MODBUS_TCP));
}

TEST(DeviceConfig, The257thDeviceIsRefusedBeforeAnythingIsBuilt) {
  Site site;
  // Has to exist before the load, because it records the device nodes while they are being
  // created.
  RecordingUa ua;
  site.write_template("pcs.json", kModbusTpl);
  const std::string prefix = unique_no("N");
  std::vector<std::string> entries;
  // The addresses repeat after 200, so device 200 has address 0 again and the last one, 256, has
  // 56. Devices of one channel are not compared by address, so the number of devices is the only
  // reason for a refusal.
  for (int i = 0; i < 257; ++i)
    entries.push_back(dev_entry(prefix + "_" + std::to_string(i), "RS485_12", "modbus_rtu", "pcs.json",
                                ",\"addr\":\"" + std::to_string(i % 200) + "\""));
  site.load(one_class("PCS", entries));
  channel_t *chan = site.channel("RS485_12");
  ASSERT_NE(chan, nullptr);
  EXPECT_EQ(chan->devs.size(), TAGDB_MAX_DEVICES);
  const std::string last = prefix + "_256";
  // Numbers start at 0, so "_256" is the 257th device and meets a channel that already holds 256.
  EXPECT_EQ(site.program("channel[RS485_12] created device[" + last + "] error, devs_size=256"), 1);
  EXPECT_EQ(site.tag(last + ".Online"), nullptr);
  EXPECT_EQ(site.var->func_map_hash.find(last + ".set_power"), nullptr);
  // The template has one interval block, so the channel must hold exactly one per accepted device;
  // a 257th would mean that the refusal came after the blocks were made.
  EXPECT_EQ(chan->chunks_interv.size(), 256u) << "no block of the refused device";
  EXPECT_EQ(ua.rec.dev_nodes.size(), 256u) << "no OPC UA object either";
}

TEST(DeviceConfig, PublishedDeviceList) {
  vb::test::LogLevelGuard levels;
  g_proto_log_level = LOG_INFO;
  Site site;
  site.write_template("pcs.json", kModbusTpl);
  const std::string cells = unique_no("BMS_CELLS"), small = unique_no("cells"), broken = unique_no("BRK"),
                    other = unique_no("OTH");
  // Covers each way a class can fall short: an empty type with a device in it, an empty device
  // array, and no device array. The empty array is a valid class and is not reported, so only one
  // "devs" message is expected below.
  const std::string config = std::string("{\"dev_class\":[") + R"({"type":"","devs":[)" +
                             dev_entry(other, "RS485_13", "modbus_rtu", "pcs.json", ",\"addr\":\"9\"") + "]}," +
                             R"({"type":"BMS","devs":[)" +
                             dev_entry(cells, "RS485_13", "modbus_rtu", "pcs.json", ",\"addr\":\"1\"") + "," +
                             dev_entry(small, "RS485_13", "modbus_rtu", "pcs.json", ",\"addr\":\"2\"") + "," +
                             dev_entry(broken, "RS485_13", "modbus_rtu", "none.json", ",\"addr\":\"3\"") + "]}," +
                             R"({"type":"BMS","devs":[]},{"type":"PCS"}]})";
  vb::test::spit(site.root.path("/app/config/device_config.json"), config);
  load_device_cfg(site.var, vb_path("/app/config/device_config.json").c_str(), 1);
  // An empty type is treated like a missing one: it is logged in both places and the devices of
  // the class are not built.
  EXPECT_EQ(site.program("type is NULL"), 1);
  EXPECT_EQ(site.business("[数采]无法获取到dev_class的type对象"), 1);
  EXPECT_EQ(site.business("[数采]无法获取到dev_class的devs对象"), 1);
  EXPECT_EQ(site.device(other), nullptr) << "a class without a type is skipped";
  EXPECT_NE(site.device(cells), nullptr) << "built, only left out of the list";
  EXPECT_NE(site.tag(cells + ".P"), nullptr);

  vb::JsonPtr list(cJSON_Parse(published(site).c_str()));
  ASSERT_TRUE(list);
  // Index 1 is still BMS, so the skipped class without a type keeps its place in the published
  // list.
  cJSON *bms = cJSON_GetArrayItem(cJSON_GetObjectItem(list.get(), "dev_class"), 1);
  cJSON *devs = cJSON_GetObjectItem(bms, "devs");
  // Three devices were configured. The BMS_CELLS one is taken out and the others move up, so the
  // device numbered with lower-case "cells" is now at 0 and the one with the unknown template at
  // 1.
  ASSERT_EQ(cJSON_GetArraySize(devs), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "no")->valuestring, small.c_str());
  // Vendor and model are not in the configuration; they are added to the published entry from the
  // device's template.
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "vendor")->valuestring, "V1");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "model")->valuestring, "M1");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 1), "vendor"), nullptr) << "its template did not load";
  EXPECT_EQ(site.program("delete:" + cells), 1);

  // Another configuration does not replace the published list.
  const std::string before = published(site);
  vb::test::spit(site.root.path("/app/config/ems_device_master_config.json"),
                 one_class("EMS", {dev_entry(unique_no("X"), "RS485_13", "modbus_rtu", "pcs.json", ",\"addr\":\"4\"")}));
  load_device_cfg(site.var, vb_path("/app/config/ems_device_master_config.json").c_str(), 1);
  site.load(one_class("LC", {}));
  EXPECT_EQ(published(site), before);
}

TEST(DeviceConfig, FileFailures) {
  Site site;
  // The pointer is kept, not the text: the check at the end compares addresses, so even a list
  // rebuilt with equal content would fail it.
  const char *const before = site.var->dev_info_string;
  const std::string missing = site.root.path("/app/config/device_config.json");
  load_device_cfg(site.var, missing.c_str(), 1);
  EXPECT_EQ(site.business("[数采]读取设备配置文件[" + missing + "]失败"), 1);
  EXPECT_EQ(site.program("read cfg file " + missing + " error"), 1);
  vb::test::spit(missing, "{not json");
  load_device_cfg(site.var, missing.c_str(), 1);
  EXPECT_EQ(site.business("[数采]配置文件[" + missing + "]内容不是json"), 1);
  // Valid JSON without "dev_class" is a failure of its own, distinct from an unreadable file and
  // from a text that is not JSON.
  site.load("{\"devices\":[]}");
  EXPECT_EQ(site.business("[数采]无法获取到dev_class对象"), 1);
  load_device_cfg(site.var, nullptr, 1);
  EXPECT_EQ(site.program("device_config_pwd is NULL"), 1);
  EXPECT_EQ(site.var->dev_info_string, before) << "no list is published from a failed load";
}

// A slave's refused device leaves nothing in the extension maps.
TEST(DeviceConfig, ARefusedDeviceLeavesNoExtensionMapEntry) {
  Site site;
  // The extension maps are filled on a slave. Discarding them first removes entries of earlier
  // tests, and discarding again at the end leaves none for the next.
  get_cabinet_info()->is_slave = 1;
  vb::tagdb::ext_map_discard();
  site.write_template("pcs.json", kModbusTpl);
  const std::string kept = unique_no("K"), refused = unique_no("R");
  // The second device asks for modbus_tcp on a channel that the first has made modbus_rtu, and so
  // is refused.
  site.load(one_class("PCS", {dev_entry(kept, "RS485_14", "modbus_rtu", "pcs.json", ",\"addr\":\"1\""),
                              dev_entry(refused, "RS485_14", "modbus_tcp", "pcs.json", ",\"addr\":\"2\"")}));
  cJSON *devs = get_pcs_ctrl_var()->ext_map.ext_dev;
  ASSERT_EQ(cJSON_GetArraySize(devs), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "dev_no")->valuestring, kept.c_str());
  // The template has one adapter function, so one entry stands for the kept device and a second
  // would belong to the refused one.
  EXPECT_EQ(cJSON_GetArraySize(get_pcs_ctrl_var()->ext_map.ext_adapter), 1);
  vb::tagdb::ext_map_discard();
}

// ---- merge of the local-controller devices ---------------------------------------

class DeviceConfigMerge : public ::testing::Test {
 protected:
  // Both settings are needed for a merge to take place: ctrl_mode set and en_lc clear. The tests
  // rely on this start and change the values only to show that nothing happens otherwise.
  void SetUp() override {
    get_cabinet_info()->ctrl_mode = 1;
    get_cabinet_info()->en_lc = 0;
  }
  std::string main_file() const { return site.root.path("/app/config/device_config.json"); }
  std::string lc_file() const { return site.root.path("/app/config/lc/device_config.json"); }
  // Gives the device numbers in file order, each followed by a comma, so "P1,P2," shows order and
  // duplicates at once. A class that is missing gives an empty text, as the cJSON lookups and the
  // loop accept null.
  static std::string devs_of(const std::string &file, const char *type) {
    vb::JsonPtr j(cJSON_Parse(vb::test::slurp(file).c_str()));
    cJSON *cls = find_dev_class_by_type(cJSON_GetObjectItem(j.get(), "dev_class"), type);
    std::string out;
    cJSON *d = nullptr;
    cJSON_ArrayForEach(d, cJSON_GetObjectItem(cls, "devs")) out += std::string(cJSON_GetObjectItem(d, "no")->valuestring) + ",";
    return out;
  }
  Site site;
};

TEST_F(DeviceConfigMerge, DevicesComeBackOnceAndTheFileIsEmptied) {
  vb::test::spit(main_file(), R"({"dev_class":[{"type":"PCS","devs":[{"no":"P1"}]}]} // comments go)");
  // Holds the three cases of a merge: a type the main file has, whose device is appended; a type
  // it lacks, which is added as a new class; and a class without a type, which is skipped and
  // logged.
  vb::test::spit(lc_file(), R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]},{"type":"LC","devs":[{"no":"LC1"}]},
      {"devs":[{"no":"X"}]}]})");
  EXPECT_EQ(check_device_cfg_update(), 0);
  EXPECT_EQ(devs_of(main_file(), "PCS"), "P1,P2,");
  EXPECT_EQ(devs_of(main_file(), "LC"), "LC1,");
  // The file is emptied, not deleted, and to exactly this text. The ".merging" file exists only
  // during the merge and must be gone afterwards.
  EXPECT_EQ(vb::test::slurp(lc_file()), "{\"dev_class\":[]}");
  EXPECT_EQ(site.program("merge_device_cfg_files: skip dev_class without type"), 1);
  EXPECT_FALSE(vb::test::exists(lc_file() + ".merging"));
  check_device_cfg_update();
  EXPECT_EQ(devs_of(main_file(), "PCS"), "P1,P2,") << "an empty file adds nothing";
}

// A start that stopped after the main file took the devices in, but before
// the local-controller file was emptied, does not take them in again.
TEST_F(DeviceConfigMerge, AnInterruptedMergeIsNotAppliedTwice) {
  vb::test::spit(main_file(), R"({"dev_class":[{"type":"PCS","devs":[{"no":"P1"}]}]})");
  const std::string pending = R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]}]})";
  vb::test::spit(lc_file(), pending);
  check_device_cfg_update();
  ASSERT_EQ(devs_of(main_file(), "PCS"), "P1,P2,");
  // Put back what the interrupted start would have left: the claim of the
  // merge it made and the full local-controller file.
  vb::JsonPtr main(cJSON_Parse(vb::test::slurp(main_file()).c_str()));
  // The merge writes its identifier into the main file together with the devices. This mark is
  // what lets a later start recognise a merge that has already been applied.
  const std::string id = cJSON_GetObjectItem(main.get(), "lc_merge_id")->valuestring;
  vb::test::spit(lc_file(), pending);
  vb::test::spit(lc_file() + ".merging", R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]}],"lc_merge_id":")" + id +
                                             "\"}");
  // The claim carries the identifier the main file already has, so the devices are not appended
  // again, but the rest of the work is finished: the pending file is emptied and the claim
  // removed.
  check_device_cfg_update();
  EXPECT_EQ(devs_of(main_file(), "PCS"), "P1,P2,");
  EXPECT_EQ(vb::test::slurp(lc_file()), "{\"dev_class\":[]}");
  EXPECT_FALSE(vb::test::exists(lc_file() + ".merging"));
  // The same devices parked again later are a new merge.
  vb::test::spit(lc_file(), pending);
  check_device_cfg_update();
  // Without a claim the same content counts as a new merge, and devices are not compared by
  // number, so P2 is now there twice. Only the identifier protects against applying a merge twice.
  EXPECT_EQ(devs_of(main_file(), "PCS"), "P1,P2,P2,");
}

TEST_F(DeviceConfigMerge, NothingHappensWithoutAPendingMerge) {
  const std::string main_text = R"({"dev_class":[{"type":"PCS","devs":[{"no":"P1"}]}]})";
  vb::test::spit(main_file(), main_text);
  check_device_cfg_update();  // no local-controller file
  // The file is compared byte for byte, so even rewriting it with the same content in another
  // layout would fail.
  EXPECT_EQ(vb::test::slurp(main_file()), main_text);
  EXPECT_FALSE(vb::test::exists(lc_file()));
  vb::test::spit(lc_file(), "{not json");
  check_device_cfg_update();
  EXPECT_EQ(vb::test::slurp(main_file()), main_text);
  // A pending file that cannot be parsed is left as it was, so its content is not lost.
  EXPECT_EQ(vb::test::slurp(lc_file()), "{not json");
  // Each pair breaks one of the two conditions: in the first ctrl_mode is off, in the second en_lc
  // is on. The device P9 must then stay out of the main file.
  for (auto [ctrl, lc] : {std::pair{0, 0}, std::pair{1, 1}}) {
    get_cabinet_info()->ctrl_mode = ctrl;
    get_cabinet_info()->en_lc = lc;
    vb::test::spit(lc_file(), R"({"dev_class":[{"type":"PCS","devs":[{"no":"P9"}]}]})");
    check_device_cfg_update();
    EXPECT_EQ(vb::test::slurp(main_file()), main_text);
  }
}

TEST(DeviceConfigMergeFiles, Results) {
  vb::test::TempRoot root;
  const std::string base = root.path("/base.json"), add = root.path("/add.json");
  // Has two classes of the same type, the second empty, so that the final check can tell which of
  // them receives the device.
  vb::test::spit(base, R"({"dev_class":[{"type":"PCS","devs":[{"no":"P1"}]},{"type":"PCS","devs":[]}]})");
  vb::test::spit(add, R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]}]})");
  // The failing calls come first and use the same base file. The count of 2 at the end therefore
  // also shows that none of them has added anything to it.
  EXPECT_EQ(merge_device_cfg_files(nullptr, add.c_str()), -1);
  EXPECT_EQ(merge_device_cfg_files(base.c_str(), root.path("/none.json").c_str()), -2);
  vb::test::spit(root.path("/bad.json"), "[1,");
  EXPECT_EQ(merge_device_cfg_files(base.c_str(), root.path("/bad.json").c_str()), -3);
  vb::test::spit(root.path("/noclass.json"), "{\"devs\":[]}");
  EXPECT_EQ(merge_device_cfg_files(base.c_str(), root.path("/noclass.json").c_str()), -4);
  // An unreadable main file gives the same -2 as an unreadable file to add, so the code alone does
  // not tell which of the two was missing.
  EXPECT_EQ(merge_device_cfg_files(root.path("/missing/dir/x.json").c_str(), add.c_str()), -2);
  EXPECT_EQ(merge_device_cfg_files(base.c_str(), add.c_str()), 0);
  vb::JsonPtr j(cJSON_Parse(vb::test::slurp(base).c_str()));
  cJSON *classes = cJSON_GetObjectItem(j.get(), "dev_class");
  // One device was there and one was added to it; the second PCS class stays at 0.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(classes, 0), "devs")), 2)
      << "appended to the first class of the type";
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(classes, 1), "devs")), 0);

  // "devs" is a number here, so there is no array to append to. It is replaced by a new one, which
  // then holds the single device of the source.
  vb::JsonPtr dst(cJSON_Parse(R"({"type":"A","devs":5})"));
  vb::JsonPtr src(cJSON_Parse(R"({"type":"A","devs":[{"no":"1"}]})"));
  append_devs_array(dst.get(), src.get());
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dst.get(), "devs")), 1) << "a devs that is no array is replaced";
  EXPECT_EQ(find_dev_class_by_type(nullptr, "A"), nullptr);
}
