// "WriteCfg" and its dispatcher: every key writes its file (compact where
// the group files are), a longer name holding a key works, text that is not
// JSON and unknown names get the error reply, a file that cannot be
// replaced gives the write error and no event; the device configuration
// split, the member list's own address, the set-IP request, the member
// enable, the cloud settings, the cabinet settings and the group
// information that ends the process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "common/json.h"
#include "handler_call.h"

namespace {

using namespace vb::test;  // the fixture of the configuration methods

constexpr const char *kError =
    "{\"result\":\"error\",\"info\":\"input name list:price_config,device_config,port_config,system_config,"
    "trigger_config,lc_list,lc_setip, ovra2_mqtt , stactrl_mqtt, dev_group_info;input content must be json\"}";
constexpr const char *kOk = "{\"result\":\"ok\"}";
constexpr const char *kWriteFailed = "{\"result\":\"error\",\"info\":\"write failed\"}";

// Through node-opcua as the web UI: each key's file, formatted or compact,
// the comments of the content gone; a name holding a key; the replies and
// events of the failures.
TEST(WriteCfg, EachKeyWritesItsFile) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  get_cabinet_info()->en_lc = 0;
  const std::string content = "{\"a\": 1, /* note */ \"b\": [\"x\", 2]}";
  const std::string clean = "{\"a\":1,\"b\":[\"x\",2]}";
  struct Row {
    const char *name;
    const char *file;
    bool compact;
  };
  const Row rows[] = {
      {"device_config", "/app/config/device_config.json", false},
      {"port_config", "/app/config/port_config.json", false},
      {"system_config", "/app/config/system_cfg.json", false},
      {"TOU_config", "/app/config/TOU_config.json", false},
      {"price_config", "/app/config/price.json", false},
      {"trigger_config", "/app/config/proto_trigger_cfg.json", false},
      {"tms_mapping", "/app/adapter/tms_mapping.json", false},
      {"dev_group_cfg", "/app/config/dev_group_cfg.json", true},
      {"my_price_config_v2", "/app/config/price.json", false},
  };
  s.put("/app/config/ovra2_mqtt.json/blocker", "a folder in the file's place");
  std::vector<CfgCall> calls;
  for (const Row &r : rows) calls.push_back({"WriteCfg", {r.name, content}});
  calls.push_back({"WriteCfg", {"price_config", "{not json"}});
  calls.push_back({"WriteCfg", {"Port_config", content}});
  calls.push_back({"WriteCfg", {"ovra2_mqtt", "{\"host\":\"h\"}"}});
  calls.push_back({"WriteCfg", {"price_config", ""}});
  const std::vector<vb::test::CfgAnswer> got = s.call(calls, "smu");
  ASSERT_EQ(got.size(), calls.size());
  std::vector<std::string> want_events;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got[i].status, "Good");
    EXPECT_EQ(got[i].result, kOk);
    const std::string text = s.file(rows[i].file);
    EXPECT_TRUE(same_json(text, clean)) << text;
    EXPECT_EQ(text.find('\n') == std::string::npos, rows[i].compact) << text;
    want_events.emplace_back(rows[i].name);
  }
  const std::size_t n = std::size(rows);
  EXPECT_EQ(got[n].result, kError) << "not JSON";
  EXPECT_EQ(got[n + 1].result, kError) << "names are matched with their case";
  EXPECT_EQ(got[n + 2].status, "Good");
  EXPECT_EQ(got[n + 2].result, kWriteFailed) << "a folder where the file should be";
  EXPECT_EQ(got[n + 3].result, kError) << "an empty content is no input";
  EXPECT_EQ(write_events(), want_events) << "70206 for the writes that were made, by name";
  EXPECT_EQ(s.file("/app/config/price.json").find("not json"), std::string::npos);
  EXPECT_TRUE(vb::test::exists(s.server.root.path("/app/config/ovra2_mqtt.json/blocker")));
}

// A viewer may not write; host (the master's login) may.
TEST(WriteCfg, ViewerIsRefusedAndTheMasterWrites) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  const std::vector<CfgCall> calls = {{"WriteCfg", {"price_config", "{\"p\":1}"}}};
  EXPECT_EQ(s.call(calls, "user")[0].status, "BadUserAccessDenied");
  EXPECT_FALSE(s.has("/app/config/price.json"));
  EXPECT_EQ(s.call(calls, "host")[0].result, kOk);
  EXPECT_TRUE(s.has("/app/config/price.json"));
}

TEST(WriteCfg, DispatcherResults) {
  CfgServer s;
  EXPECT_EQ(save_ems_string_to_file("price_config", "[1,"), -1);
  EXPECT_EQ(s.server.program("parse cfg file error"), 1);
  EXPECT_EQ(save_ems_string_to_file("no_such_name", "{}"), -2);
  EXPECT_EQ(save_ems_string_to_file("TOU_config", "{\"t\":[]}"), 0) << "the time-of-use method's name";
  EXPECT_TRUE(same_json(s.file("/app/config/TOU_config.json"), "{\"t\":[]}"));
  // A name of more than 255 bytes is refused before the dispatcher.
  std::string long_name(256, 'x');
  long_name.replace(0, 11, "price_confi");
  long_name[11] = 'g';
  const HandlerReply r = call_text_handler(ua_cbset, {long_name, "{}"});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.outputs, 1);
  EXPECT_EQ(r.text, kError);
  EXPECT_FALSE(s.has("/app/config/price.json"));
}

// The cloud settings hold credentials: stored owner-only, their content not
// logged, the client's upload record judged with the new settings.
TEST(WriteCfg, CloudSettingsAreSecret) {
  CfgServer s;
  const std::string secret = "{\"host\":\"cloud.example\",\"port\":8883,\"password\":\"pw-7f3a\"}";
  EXPECT_EQ(save_ems_string_to_file("ovra2_mqtt", secret.c_str()), 0);
  EXPECT_EQ(save_ems_string_to_file("stactrl_mqtt", secret.c_str()), 0);
  EXPECT_EQ(seam_record().cleared, (std::vector<std::string>{"mqtt_ovra2", "mqtt_stactrl"}));
  for (const char *f : {"/app/config/ovra2_mqtt.json", "/app/config/stactrl_mqtt.json"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(same_json(s.file(f), secret));
    struct stat st {};
    ASSERT_EQ(::stat(s.server.root.path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(s.server.program("pw-7f3a"), 0);
  EXPECT_EQ(s.server.program("write config ovra2_mqtt, "), 1) << "the name and the length";
  // Others are logged with their content.
  EXPECT_EQ(save_ems_string_to_file("price_config", "{\"price\":42}"), 0);
  EXPECT_EQ(s.server.program("\"price\":42"), 1);
}

// With master/slave mode on, the device configuration is split: a "PV"
// device stays here, another goes to both local-controller files; every file
// keeps every class with its type.
TEST(WriteCfg, DeviceConfigSplitsWithMasterSlaveMode) {
  CfgServer s;
  get_cabinet_info()->en_lc = 1;
  const char *cfg = R"({"dev_class":[
      {"type":"METER","devs":[{"no":"PV_METER1","name":"pv"},{"no":"BMS1","name":"b"}]},
      {"devs":[{"no":"GRID","name":"g"}]},
      "not an entry"]})";
  EXPECT_EQ(save_ems_string_to_file("device_config", cfg), 0);
  EXPECT_TRUE(same_json(s.file("/app/config/device_config.json"),
                        R"({"dev_class":[{"type":"METER","devs":[{"no":"PV_METER1","name":"pv"}]},
                            {"type":"","devs":[{"no":"GRID","name":"g"}]}]})"))
      << s.file("/app/config/device_config.json");
  const char *lc = R"({"dev_class":[{"type":"METER","devs":[{"no":"BMS1","name":"b"}]},{"type":"","devs":[]}]})";
  EXPECT_TRUE(same_json(s.file("/app/config/lc/device_config.json"), lc));
  EXPECT_TRUE(same_json(s.file("/app/config/lc_devs/LC/device_config.json"), lc));

  get_cabinet_info()->en_lc = 0;
  EXPECT_EQ(save_ems_string_to_file("device_config", cfg), 0);
  EXPECT_TRUE(same_json(s.file("/app/config/device_config.json"), cfg)) << "whole without master/slave mode";
}

TEST(WriteCfg, OwnDevicePatterns) {
  for (const char *no : {"PV", "PV2", "LOAD1", "DG", "TOTAL_PV", "GRID_M", "TRAS_LV1", "X.PV"}) EXPECT_EQ(is_ems_dev(no), 1) << no;
  for (const char *no : {"PCS1", "BMS", "pv", "", "TRAS"}) EXPECT_EQ(is_ems_dev(no), 0) << no;
  EXPECT_EQ(is_ems_dev(nullptr), 0);
}

// The member list: a "vlc" member without an address gets the address of
// the interface of -n (lo here); one with an address keeps it.
TEST(WriteCfg, MemberListFillsTheOwnAddress) {
  CfgServer s;
  const char *list = R"({"devices":[{"no":"LC1","type":"vlc","sn":"A"},{"no":"LC2","type":"vlc","ipaddr":""},
      {"no":"LC3","type":"vlc","ipaddr":"10.1.1.3"},{"no":"E1","type":"ems"}]})";
  EXPECT_EQ(save_ems_string_to_file("lc_list", list), 0);
  const vb::JsonPtr got = parsed(s.file("/app/config/ems_lc_list.json"));
  ASSERT_TRUE(got);
  const cJSON *devs = cJSON_GetObjectItem(got.get(), "devices");
  const char *want[] = {"127.0.0.1", "127.0.0.1", "10.1.1.3", nullptr};
  for (int i = 0; i < 4; ++i) {
    const cJSON *ip = cJSON_GetObjectItem(cJSON_GetArrayItem(devs, i), "ipaddr");
    if (want[i] == nullptr)
      EXPECT_EQ(ip, nullptr);
    else
      EXPECT_STREQ(cJSON_GetStringValue(ip), want[i]);
  }
  // check_ip_nonnull on its own: results and the kept text.
  char *text = strdup("{\"devices\":{}}");
  EXPECT_EQ(check_ip_nonnull(&text), -3);
  EXPECT_STREQ(text, "{\"devices\":{}}");
  std::free(text);
  text = strdup("nope");
  EXPECT_EQ(check_ip_nonnull(&text), -2);
  std::free(text);
  EXPECT_EQ(check_ip_nonnull(nullptr), -1);
}

// "lc_setip": DHCP (empty address and gateway) when asked or when either
// is missing; nothing without a serial number.
TEST(WriteCfg, SetIpOfALocalController) {
  CfgServer s;
  const char *cases[] = {
      R"({"sn":"LC-9","dhcp":1,"ipaddr":"10.0.0.5","gateway":"10.0.0.1"})",
      R"({"sn":"LC-9","ipaddr":"10.0.0.5"})",
      R"({"sn":"LC-9","dhcp":0,"ipaddr":"10.0.0.5","gateway":"10.0.0.1"})",
      R"({"dhcp":1})",
      R"({"sn":"","ipaddr":"10.0.0.5","gateway":"10.0.0.1"})",
  };
  for (const char *c : cases) EXPECT_EQ(save_ems_string_to_file("lc_setip", c), 0) << c;
  EXPECT_EQ(seam_record().setip,
            (std::vector<std::string>{"LC-9||", "LC-9||", "LC-9|10.0.0.5|10.0.0.1"}));
  EXPECT_EQ(s.server.program("Target LC SN not specified"), 2);
}

// "set_lc_enable_status": the member in memory and in the file.
TEST(WriteCfg, MemberEnableInMemoryAndFile) {
  CfgServer s;
  s.put("/app/config/ems_lc_list.json",
        R"({"devices":[{"no":"LC1","sn":"A","name":"a","ipaddr":"10.0.0.2","disabled":0,"type":"lc"},
                       {"no":"LC2","sn":"B","name":"b","ipaddr":"10.0.0.3","disabled":0,"type":"lc"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  EXPECT_EQ(save_ems_string_to_file("set_lc_enable_status", R"({"no":"LC2","disable":1})"), 0);
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].disabled, 0);
  EXPECT_EQ(members[1].disabled, 1);
  const vb::JsonPtr file = parsed(s.file("/app/config/ems_lc_list.json"));
  ASSERT_TRUE(file);
  const cJSON *devs = cJSON_GetObjectItem(file.get(), "devices");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "disabled")->valueint, 0);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 1), "disabled")->valueint, 1);

  EXPECT_EQ(save_ems_string_to_file("set_lc_enable_status", R"({"no":"LC7"})"), 0);
  EXPECT_EQ(s.server.program("LC no LC7 not found in ems_lc_list.json"), 1);
  s.put("/app/config/ems_lc_list.json", R"({"devices":{}})");
  EXPECT_EQ(update_lc_enble_status(parsed(R"({"no":"LC1","disable":1})").get()), -1);
  EXPECT_EQ(s.server.program("devices is not an array in ems_lc_list.json"), 1);
  EXPECT_EQ(s.file("/app/config/ems_lc_list.json"), R"({"devices":{}})") << "unchanged";
  EXPECT_EQ(vb::lc_list_snapshot()[0].disabled, 1) << "the list in memory changes all the same";
  EXPECT_EQ(members[0].disabled, 0) << "a list held before the change stays as it was";
}

// "cabinet_info" and "lc_set_cabname" change the cabinet settings and flag
// them for saving; the name push keeps the other settings.
TEST(WriteCfg, CabinetSettings) {
  CfgServer s;
  char name[128] = {};
  read_cabinet_info_by_name("name", name);
  const std::string saved_name = name;
  int saved_cap = 0;
  read_cabinet_info_by_name("capacity", &saved_cap);
  get_pcs_ctrl_var()->cabinet_save = false;
  EXPECT_EQ(save_ems_string_to_file("cabinet_info", R"({"name":"Cab W","capacity":321,"unknown":5})"), 0);
  read_cabinet_info_by_name("name", name);
  EXPECT_STREQ(name, "Cab W");
  int cap = 0;
  read_cabinet_info_by_name("capacity", &cap);
  EXPECT_EQ(cap, 321);
  EXPECT_TRUE(get_pcs_ctrl_var()->cabinet_save.load());
  EXPECT_EQ(save_ems_string_to_file("lc_set_cabname", R"({"name":"From master"})"), 0);
  read_cabinet_info_by_name("name", name);
  EXPECT_STREQ(name, "From master");
  read_cabinet_info_by_name("capacity", &cap);
  EXPECT_EQ(cap, 321);
  write_cabinet_info_by_name("name", saved_name.c_str());
  write_cabinet_info_by_name("capacity", &saved_cap);
}

// "dev_group_info": written compact, then the process is asked to end with
// status 0; a failed write gives the write error and no stop.
TEST(WriteCfg, GroupInformationEndsTheProcess) {
  CfgServer s;
  s.put("/app/config/dev_group_info.json/blocker", "");
  EXPECT_EQ(save_ems_string_to_file("dev_group_info", R"({"dev_tree": []})"), SAVE_CFG_WRITE_FAILED);
  EXPECT_FALSE(vb::requested_exit_status().has_value());
  std::remove(s.server.root.path("/app/config/dev_group_info.json/blocker").c_str());
  std::remove(s.server.root.path("/app/config/dev_group_info.json").c_str());
  EXPECT_EQ(save_ems_string_to_file("dev_group_info", R"({"dev_tree": []})"), 0);
  EXPECT_EQ(s.file("/app/config/dev_group_info.json"), R"({"dev_tree":[]})");
  EXPECT_EQ(vb::requested_exit_status(), 0);
  EXPECT_EQ(s.server.program("write config file dev_group_info success, vantor_bridge exit!!!!"), 1);
}

}  // namespace
