// A whole site loaded as the controller loads it at start-up: a device
// configuration file with Modbus TCP and RTU, DL/T 645, DL/T 698.45, CAN
// and YD/T 1363 devices and one Lua template, which the command server
// runs with the real lua5.1 (on the real clock), then the block bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "fieldbus/proto_can.h"
#include "fieldbus/proto_ydt1363.h"
#include "meter/proto_dlt645.h"
#include "meter/proto_dlt698.h"
#include "meter/proto_modbus.h"
#include "platform/cmd_client.h"
#include "platform/root.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "tagdb/binding.h"
#include "tagdb/lua_scripts.h"
#include "tagdb/site_fixture.h"
#include "tagdb/template.h"

using vb::test::names;
using vb::test::Site;
using vb::test::spit;

namespace {

// Generates a Modbus template for its user_def: the model is the value of
// "model=", the file name carries the MD5 of the whole argument, computed
// by md5sum reading it from a temporary file.
const std::string kLuaTemplate = std::string(kLuaScriptHead) + R"LUA(local ud = arg[1] or ""
local model = ud:match("model=([%w_]+)") or "none"
local out = (arg[0]:gsub("%.lua$", "")) .. "-LUAGEN-" .. md5(ud):sub(1, 12) .. ".json"
local g = assert(io.open(out .. ".part", "wb"))
g:write('{"info":{"protocol":["modbus_tcp"],"vendor":"lua","model":"' .. model .. '","adapter":"lua_adp"},',
        '"poll_list":[{"scan_rate":1000,"prot":[3,"0",4]}],',
        '"read_reg":[{"tag":"L1","type":"int","scale":1,"prot":[3,"1","int","AB",0,0,0]}],"write_reg":[]}')
g:close()
assert(os.rename(out .. ".part", out))
)LUA";

// P at 0x101 and Pset at 0x105 both fall in the 1000 ms block, ten registers from 0x100, and State
// falls in the 50 ms block at 0x200. The block checks below rest on these addresses. The adapter
// entries at the end become function keys such as PCS2.set_power.
const char kModbusTpl[] = R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":"PCS-1","vendor":"ACME",
  "adapter":"pcs_x","compatible":[]},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0x100",10]},{"scan_rate":50,"prot":[3,"0x200",2]}],
  "read_reg":[{"tag":"P","type":"float","scale":0.1,"prot":[3,"0x101","int","AB",0,0,0]},
              {"tag":"State","desc":"0:Stop;1:Run;","prot":[3,"0x200","uint","AB",0,0,0]}],
  "write_reg":[{"tag":"Pset","type":"float","prot":[3,"0x105","int","AB"],"no_fetch":1}],
  "adapter":[{"function":"set_power","tagname":"Pset"},{"function":"get_power","tagname":"P"}]})";

// Tag and poll entry share one identifier, so Ua has exactly one block it can belong to.
const char kDlt645Tpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"DTSD","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":2000,"prot":["0x0201FF00","unsigned",1,2]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x0201FF00",0]}]})";

const char kDlt698Tpl[] = R"({"info":{"protocol":["dlt698"],"model":"M698","vendor":"M","adapter":"dlt698"},
  "poll_list":[{"scan_rate":2000,"prot":["0x00100200","unsigned",2,0]}],
  "read_reg":[{"tag":"Ep","type":"float","scale":1,"prot":["0x00100200",0]}]})";

// BMS1 and BMS_CELLS both use this template on CAN1, so the same frame identifier occurs twice on
// one channel and cannot by itself tell which block a tag belongs to.
const char kCanTpl[] = R"({"info":{"protocol":["can_raw"],"model":"B","vendor":"C"},
  "poll_list":[{"scan_rate":500,"prot":["0x18FF50E5","0102030405060708",1,-1]}],
  "read_reg":[{"tag":"Soc","scale":1,"prot":["0x18FF50E5",0,"uint","AB",0,0,0]}]})";

// The poll entry holds $ADR instead of a number; YDT1 has address 7, and its block is expected to
// carry 7.
const char kYdtTpl[] = R"({"info":{"protocol":["ydt1363_2014"],"model":"Y","vendor":"Y","user_def":{"ver":"2.1"}},
  "poll_list":[{"scan_rate":1000,"prot":["0x42","DATAF","$ADR"]}],
  "read_reg":[{"tag":"V","type":"float","scale":1,"prot":["0x42",0,"float","ABCD",0,0,0]}]})";


}  // namespace

TEST(SiteLoad, AWholeSite) {
  Site site;
  // The checks below use absolute positions in the channel and block lists, which channels left
  // from elsewhere would shift.
  if (!site.var->channels.empty()) GTEST_SKIP() << "needs a database without channels";
  namespace fs = std::filesystem;
  const std::string bin = site.root.path("/bin");
  fs::create_directories(bin);
  // The interpreter is started under the plain name lua, so a link of that name leads to lua5.1.
  // The link can be made even if the target is missing; the generation would then fail later.
  fs::create_symlink("/usr/bin/lua5.1", bin + "/lua");
  const char *old_path = std::getenv("PATH");
  // The scratch folder goes in front so that its lua is found first. The old path stays behind it
  // because the template still needs md5sum. The text is joined into a new string before the
  // variable is replaced, so the pointer from getenv is not used after the change.
  vb::test::ScopedEnv path("PATH", (bin + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  // The client is told where the broker is through the environment, so both variables must be set
  // before cmd_client_init, and the port is taken only after the broker has started.
  vb::test::ScopedEnv host("VANTOR_MQTT_HOST", "127.0.0.1");
  vb::test::ScopedEnv port("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
  vb::test::CommandServerOptions opts;
  opts.run_prefixes = {"lua "};
  opts.run_root = site.root.path("/run");
  // The run folder has to exist before the server is created with these options.
  fs::create_directories(opts.run_root);
  vb::test::CommandServer server(broker.port(), opts);
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(cmd_client_init("cmdclient"), 0);

  site.write_template("pcs.json", kModbusTpl);
  site.write_template("meter645.json", kDlt645Tpl);
  site.write_template("meter698.json", kDlt698Tpl);
  site.write_template("bms_can.json", kCanTpl);
  site.write_template("ydt.json", kYdtTpl);
  site.write_template("gen.lua", kLuaTemplate);
  // PCS1 and LUA1 share one TCP channel, and BMS1 and BMS_CELLS share CAN1, so eight devices give
  // six channels. The apostrophe in LUA1's user_def has to survive the trip to the Lua command:
  // the generated file name contains the MD5 of the argument, so an altered argument would produce
  // a different name.
  const std::string config = R"({"dev_class":[
    {"type":"PCS","devs":[
      {"no":"PCS1","name":"PCS one","channel":"127.0.0.1:1502","protocol":"modbus_tcp","addr":"1",
       "template":"pcs.json","user_def":"base_addr=1;"},
      {"no":"PCS2","name":"PCS two","channel":"RS485_1","protocol":"modbus_rtu","addr":"2","template":"pcs.json"},
      {"no":"LUA1","name":"generated","channel":"127.0.0.1:1502","protocol":"modbus_tcp","addr":"3",
       "template":"gen.lua","user_def":"model=GEN_7;it's=1;"}]},
    {"type":"METER","devs":[
      {"no":"PCS_METER","name":"grid meter","channel":"RS485_2","protocol":"dlt645_2007","addr":"000012345678",
       "template":"meter645.json","type":"GRID"},
      {"no":"M698","name":"meter 698","channel":"RS485_3","protocol":"dlt698","addr":"000000000001",
       "template":"meter698.json"}]},
    {"type":"BMS","devs":[
      {"no":"BMS1","name":"rack","channel":"CAN1","protocol":"can_raw","addr":"1","template":"bms_can.json"},
      {"no":"BMS_CELLS","name":"cells","channel":"CAN1","protocol":"can_raw","addr":"2","template":"bms_can.json"}]},
    {"type":"OTHERS","devs":[
      {"no":"YDT1","name":"rectifier","channel":"RS485_4","protocol":"ydt1363_2014","addr":"7","template":"ydt.json"}]}
  ]})";
  spit(site.root.path("/app/config/device_config.json"), config);

  // The last argument 1 says that the text is a file path; Site::load passes 0 for configuration
  // text.
  load_device_cfg(site.var, vb_path("/app/config/device_config.json").c_str(), 1);
  EXPECT_EQ(vantor_bridge_later_handle(), 0);
  // The client is shut down here, while the broker and the command server are still alive; both go
  // only at the end of the test.
  cmd_client_shutdown();

  // Channels in the order of their first device, each with its transport.
  std::vector<std::string> channels;
  for (std::size_t i = 0; i < site.var->channels.size(); ++i) channels.push_back(site.var->channels[i]->channel);
  EXPECT_EQ(channels, (std::vector<std::string>{"127.0.0.1:1502", "RS485_1", "RS485_2", "RS485_3", "CAN1", "RS485_4"}));
  channel_t *tcp = site.channel("127.0.0.1:1502");
  ASSERT_EQ(tcp->devs.size(), 2u);
  // proto_ptr has no type of its own. The cast is right only for the protocol the channel was
  // configured with, which holds for each cast below.
  const auto *mb = static_cast<modbus_proto *>(tcp->proto_ptr);
  EXPECT_EQ(mb->type, MDBUS_TCP);
  EXPECT_EQ(mb->dev_or_ip, "127.0.0.1");
  EXPECT_EQ(mb->port, 1502);
  EXPECT_EQ(static_cast<modbus_proto *>(site.channel("RS485_1")->proto_ptr)->type, MDBUS_RTU);
  EXPECT_EQ(static_cast<dlt645_proto_t *>(site.channel("RS485_2")->proto_ptr)->type, dlt645_proto_t::DLT645_UART);
  EXPECT_STREQ(static_cast<can_proto_s *>(site.channel("CAN1")->proto_ptr)->dev, "CAN1");

  // The Lua template was generated for the device's user_def and parsed.
  device_t *lua = site.device("LUA1");
  ASSERT_NE(lua, nullptr);
  // The script's pattern takes letters, digits and underscores, so it stops at the semicolon and
  // yields GEN_7.
  EXPECT_STREQ(lua->use_template->model, "GEN_7");
  EXPECT_STREQ(lua->use_template->vendor, "lua");
  EXPECT_NE(site.tag("LUA1.L1"), nullptr);

  // Devices: addresses, tags, the base address, the meter clock point.
  device_t *pcs1 = site.device("PCS1");
  ASSERT_NE(pcs1, nullptr);
  EXPECT_STREQ(pcs1->dev_type, "PCS");
  EXPECT_EQ(*static_cast<uint32_t *>(pcs1->proto_ptr), 1u);
  // base_addr=1 moves 0x101 to 0x102 for PCS1. PCS2 uses the same template without a base and
  // keeps 0x101, so the shift belongs to the device and must not leak into the shared template.
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(site.tag("PCS1.P")->proto_ptr)->reg_addr, 0x102);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(site.tag("PCS2.P")->proto_ptr)->reg_addr, 0x101);
  EXPECT_EQ(site.tag("PCS1.Pset")->no_fetch, 1);
  EXPECT_NE(site.var->func_map_hash.find("PCS2.set_power"), nullptr);
  device_t *meter = site.device("PCS_METER");
  EXPECT_EQ(meter->is_meter, 1);
  EXPECT_STREQ(meter->dev_child_type, "GRID");
  // The address is stored with its last digit pair first: 000012345678 begins with 0x78.
  EXPECT_EQ(static_cast<dlt645_dev_attr *>(meter->proto_ptr)->bcd_addr[0], 0x78);
  // Neither meter template defines SyncTime; the load adds it to both meters.
  EXPECT_NE(site.tag("PCS_METER.SyncTime"), nullptr);
  EXPECT_NE(site.tag("M698.SyncTime"), nullptr);
  // Twelve digits packed two to a byte make six bytes.
  EXPECT_EQ(static_cast<dlt698_dev_attr *>(site.device("M698")->proto_ptr)->addr.len, 6);
  EXPECT_EQ(*static_cast<uint32_t *>(site.device("YDT1")->proto_ptr), 7u);

  // Bindings: each tag knows its block, each block its tags.
  tag_t *state = site.tag("PCS2.State");
  EXPECT_EQ(state->poll_list_type, 1) << "the 50 ms block is round-robin";
  // chunks_interv holds the timed blocks, so entry 0 is the 1000 ms one; the 50 ms block is not in
  // this list.
  const auto *pcs2_block = static_cast<modbus_poll_info_t *>(site.channel("RS485_1")->chunks_interv[0]->chunk_proto_ptr);
  // Pset belongs to the block because its address lies inside the range, although it comes from
  // write_reg and has no_fetch set.
  EXPECT_EQ(names(pcs2_block->p_tag), (std::vector<std::string>{"P", "Pset"}));
  // PCS1 puts one timed block on this channel, at index 0, so LUA1's block follows at index 1.
  const auto *lua_block = static_cast<modbus_poll_info_t *>(tcp->chunks_interv[1]->chunk_proto_ptr);
  EXPECT_EQ(lua_block->index, 1) << "the second device's block on the channel";
  EXPECT_EQ(names(lua_block->p_tag), std::vector<std::string>{"L1"});
  EXPECT_EQ(site.tag("PCS_METER.Ua")->poll_list_num, 0);
  EXPECT_EQ(site.tag("M698.Ep")->poll_list_num, 0);
  channel_t *can = site.channel("CAN1");
  ASSERT_EQ(can->chunks_interv.size(), 2u);
  // Both blocks on CAN1 have the same frame identifier. A search by identifier alone would stop at
  // block 0, which is BMS1's, so the match has to take the device into account.
  EXPECT_EQ(site.tag("BMS_CELLS.Soc")->poll_list_num, 1) << "its own device's block";
  EXPECT_EQ(names(static_cast<proto_can_poll *>(can->chunks_interv[1]->chunk_proto_ptr)->p_tag),
            std::vector<std::string>{"Soc"});
  const auto *ydt = static_cast<proto_ydt1363_poll *>(site.channel("RS485_4")->chunks_interv[0]->chunk_proto_ptr);
  EXPECT_EQ(ydt->val, 7u);
  EXPECT_EQ(names(ydt->p_tag), std::vector<std::string>{"V"});

  // The published list: every entry but the CELLS one, with vendor and model.
  vb::JsonPtr list(cJSON_Parse(site.var->dev_info_string));
  ASSERT_TRUE(list);
  std::vector<std::string> listed;
  cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, cJSON_GetObjectItem(list.get(), "dev_class")) {
    cJSON *d = nullptr;
    cJSON_ArrayForEach(d, cJSON_GetObjectItem(cls, "devs")) {
      listed.push_back(cJSON_GetObjectItem(d, "no")->valuestring);
      EXPECT_NE(cJSON_GetObjectItem(d, "vendor"), nullptr) << listed.back();
    }
  }
  // The order is that of the configuration, class by class. Seven of the eight devices appear;
  // being left out of this list does not keep a device from being built.
  EXPECT_EQ(listed, (std::vector<std::string>{"PCS1", "PCS2", "LUA1", "PCS_METER", "M698", "BMS1", "YDT1"}));
  EXPECT_NE(site.tag("BMS_CELLS.Soc"), nullptr) << "built all the same";
}
