// "ReadCfg" through node-opcua: every name with its file present and
// absent ("{}", "" or the error reply as the name gives), exact names only,
// the credentials for operators; the device configuration with the local
// controllers' part, the group device tree, the group-to-controller list,
// the reverse-proxy address; and a master's client (vb::ua::Client as
// "host") reading what 8.103 and 8.122 read and pushing the cabinet name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "common/json.h"
#include "opcua/ua_client.h"
#include "platform/utils.h"
#include "tagdb/tagdb.h"

namespace {

using namespace vb::test;  // the fixture of the configuration methods

constexpr const char *kError =
    "{\"result\":\"error\",\"info\":\"input name list:lc_scan,lc_list,temp_info,price_config,device_config,"
    "port_config,node_sort,system_config,trigger_config, dev_info, ovra2_mqtt,stactrl_mqtt,dev_tree,cabinet_info\"}";

// One name of the table: the file that feeds it, what the reply is with the
// file and without it.
struct Row {
  const char *name;
  const char *file;     // nullptr: fed otherwise
  const char *content;  // what the file holds
  const char *present;  // the reply with it (nullptr: the content itself)
  const char *absent;   // the reply without it
};

const Row kRows[] = {
    {"temp_info", "/app/template/template_info", R"([{"templete":"a.json","info":{}}])", nullptr, kError},
    {"device_config", "/app/config/device_config.json", R"({"dev_class":[]})", nullptr, "{}"},
    {"4G", "/tmp/status_info.json", R"({"csq":20})", nullptr, "{}"},
    {"port_config", "/app/config/port_config.json", R"({"dev_cfg":{}})", nullptr, "{}"},
    {"system_config", "/app/config/system_cfg.json", R"({"id":"C1"})", nullptr, "{}"},
    {"price_config", "/app/config/price.json", R"({"price":1})", nullptr, "{}"},
    {"trigger_config", "/app/config/proto_trigger_cfg.json", R"({"t":1})", nullptr, "{}"},
    {"tms_mapping", "/app/adapter/tms_mapping.json", R"({"tms":1})", nullptr, "{}"},
    {"ac_mapping", "/app/config/ac_mapping.json", R"({"ac":1})", nullptr, "{}"},
    {"ovra2_mqtt", "/app/config/ovra2_mqtt.json", R"({"host":"o"})", nullptr, "{}"},
    {"stactrl_mqtt", "/app/config/stactrl_mqtt.json", R"({"host":"s"})", nullptr, "{}"},
    {"subdomain_read", "/etc/frpc.toml", "serverAddr = \"frp.example.com\"\nsubdomain = \"cab7\"\n",
     "{\n\t\"subdomain\":\t\"https://cab7.frp.example.com:50080\"\n}", ""},
    {"dev_tree", "/app/config/device_config.json",
     R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","name":"p","type":"X"}]}]})",
     R"({"dev_tree":[{"type":"PCS","subtype":"X","no":"PCS1","name":"p"}],"group_info":[]})", ""},
    {"g2lc", "/app/config/dev_group_cfg.json", R"([{"group":"G","devices":[{"no":"P","type":"PCS","mp":"LC1"}]}])",
     "[{\n\t\t\"Group\":\t\"G\",\n\t\t\"LcNo\":\t\"LC1\",\n\t\t\"SLcNo\":\t\"\",\n\t\t\"SLcFrpcAddr\":\t\"\",\n\t\t"
     "\"SLcIpAddr\":\t\"\"\n\t}]",
     ""},
    {"dev_group_info", "/app/config/dev_group_info.json", R"({"dev_tree":[]})", nullptr, ""},
    {"lc_alarmcnt", nullptr, nullptr, R"({"lc_alarmcnt":[{"no":"E1"}]})", R"({"lc_alarmcnt":[]})"},
    {"lc_scan", nullptr, nullptr, R"({"devices":[{"sn":"S1"}]})", ""},
    {"lc_list", nullptr, nullptr, R"({"devices":[{"sn":"M1"}]})", ""},
    {"port_config ", nullptr, nullptr, kError, kError},
    {"Port_config", nullptr, nullptr, kError, kError},
    {"no_such_name", nullptr, nullptr, kError, kError},
};

// The seam doubles of the views fed by the group: one row each.
disc_devinfo_t g_peer{};
void install_group_rows() {
  vb::group::cfg_seams_t &g = vb::group::cfg_seams();
  g.make_slave_alarm_info_json = [] { return strdup(R"({"lc_alarmcnt":[{"no":"E1"}]})"); };
  g.get_discover_devs = [](int *n) -> disc_devinfo_t * {
    *n = 1;
    return &g_peer;
  };
  g.free_discover_devs = [](disc_devinfo_t *, int) {};
  g.get_discover_devbuf = [](disc_devinfo_t *, int, char *out, int max) {
    return std::snprintf(out, static_cast<std::size_t>(max), "%s", R"({"devices":[{"sn":"S1"}]})");
  };
  g.load_discovery_config = [](int *n) {
    *n = 1;
    return reinterpret_cast<hash_intptr_t *>(&g_peer);
  };
  g.free_discovery_config = [](hash_intptr_t *) {};
  g.get_discover_cfgbuf = [](hash_intptr_t *, int, char *out, int max) {
    return std::snprintf(out, static_cast<std::size_t>(max), "%s", R"({"devices":[{"sn":"M1"}]})");
  };
}

std::vector<CfgCall> table_calls() {
  std::vector<CfgCall> calls;
  for (const Row &r : kRows) calls.push_back({"ReadCfg", {r.name}});
  calls.push_back({"ReadCfg", {""}});
  return calls;
}

TEST(ReadCfg, EveryNamePresentAndAbsent) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  const std::vector<CfgCall> calls = table_calls();
  {
    CfgServer s;
    get_cabinet_info()->en_lc = 0;
    get_cabinet_info()->ctrl_mode = 0;
    const std::vector<CfgAnswer> absent = s.call(calls);
    ASSERT_EQ(absent.size(), calls.size());
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      SCOPED_TRACE(kRows[i].name);
      EXPECT_EQ(absent[i].status, "Good");
      EXPECT_EQ(absent[i].result, kRows[i].absent);
    }
    EXPECT_EQ(absent.back().result, kError) << "no name";
    EXPECT_EQ(s.server.program("get template info return null"), 1);
  }

  // A server of its own for the present files: the group's rows are
  // installed before its thread starts reading them.
  CfgServer s;
  get_cabinet_info()->en_lc = 0;
  get_cabinet_info()->ctrl_mode = 0;
  for (const Row &r : kRows)
    if (r.file != nullptr && std::strcmp(r.name, "dev_tree") != 0) s.put(r.file, r.content);
  install_group_rows();
  std::vector<CfgAnswer> present = s.call(calls);
  ASSERT_EQ(present.size(), calls.size());
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row &r = kRows[i];
    SCOPED_TRACE(r.name);
    if (std::strcmp(r.name, "dev_tree") == 0) continue;
    EXPECT_EQ(present[i].result, r.present != nullptr ? r.present : r.content);
  }
  // The views that no file feeds: the cabinet summary, the UI node list
  // and the loaded device configuration.
  const std::vector<CfgAnswer> views =
      s.call({{"ReadCfg", {"cabinet_info"}}, {"ReadCfg", {"node_sort"}}, {"ReadCfg", {"dev_info"}}});
  const vb::JsonPtr cab = parsed(views[0].result);
  ASSERT_TRUE(cab) << views[0].result;
  EXPECT_EQ(cJSON_GetArraySize(cab.get()), 7);
  for (const char *k : {"name", "capacity", "power", "station_name", "tenant_id", "cnt_id", "rated_power"})
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(cab.get(), k), nullptr) << k;
  EXPECT_TRUE(cJSON_IsArray(parsed(views[1].result).get())) << views[1].result;
  const vantor_bridge_t *db = get_vantor_bridge_var();
  EXPECT_EQ(views[2].result, db != nullptr && db->dev_info_string != nullptr ? db->dev_info_string : "");
  // The device tree of the device configuration file, with the groups.
  s.put("/app/config/device_config.json", kRows[12].content);
  std::remove(s.server.root.path("/app/config/dev_group_cfg.json").c_str());
  present = s.call({{"ReadCfg", {"dev_tree"}}});
  EXPECT_TRUE(same_json(present[0].result, kRows[12].present)) << present[0].result;
}

// Empty files count as missing where the reply is "{}".
TEST(ReadCfg, EmptyFileGivesBraces) {
  CfgServer s;
  s.put("/app/config/price.json", "");
  brelox_buff buf{};
  ASSERT_EQ(lbuff_init(&buf, 16), 0);
  strcatfileinfo("/app/config/price.json", &buf);
  EXPECT_STREQ(buf.bufptr, "{}");
  lbuff_free(&buf);
}

// The cloud settings hold credentials: a viewer is refused, operators and
// the master's login read them.
TEST(ReadCfg, CredentialsNeedTheOperatorRole) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  s.put("/app/config/ovra2_mqtt.json", R"({"password":"p"})");
  s.put("/app/config/price.json", R"({"price":1})");
  const std::vector<CfgCall> calls = {
      {"ReadCfg", {"ovra2_mqtt"}}, {"ReadCfg", {"stactrl_mqtt"}}, {"ReadCfg", {"price_config"}}};
  const std::vector<CfgAnswer> viewer = s.call(calls, "user");
  EXPECT_EQ(viewer[0].status, "BadUserAccessDenied");
  EXPECT_EQ(viewer[1].status, "BadUserAccessDenied");
  EXPECT_EQ(viewer[2].result, R"({"price":1})");
  EXPECT_EQ(s.server.program("OPC UA ReadCfg: the cloud settings refused to user"), 2);
  for (const char *user : {"smu", "host", "admin"}) EXPECT_EQ(s.call(calls, user)[0].result, R"({"password":"p"})") << user;
}

// "4G" reads a file other programs write in the shared /tmp: only a regular
// file of its own is read. A FIFO planted there would hold the server thread
// (and every OPC UA service with it) until something writes to it; a link or
// a folder is no status either. Each answers "{}".
TEST(ReadCfg, TheModemStatusIsARegularFileOnly) {
  CfgServer s;
  const std::string status = s.server.root.path("/tmp/status_info.json");
  auto read_4g = [] {
    char *t = get_4g_status();
    std::string out = t != nullptr ? t : "<null>";
    std::free(t);
    return out;
  };
  s.put("/tmp/elsewhere.json", R"({"csq":1})");
  ASSERT_EQ(::symlink(s.server.root.path("/tmp/elsewhere.json").c_str(), status.c_str()), 0);
  EXPECT_EQ(read_4g(), "<null>") << "a link";
  ASSERT_EQ(std::remove(status.c_str()), 0);
  ASSERT_EQ(::mkdir(status.c_str(), 0755), 0);
  EXPECT_EQ(read_4g(), "<null>") << "a folder";
  ASSERT_EQ(::rmdir(status.c_str()), 0);
  ASSERT_EQ(::mkfifo(status.c_str(), 0666), 0);
  std::future<std::string> got = std::async(std::launch::async, read_4g);
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer of the FIFO";
    const int w = ::open(status.c_str(), O_WRONLY | O_NONBLOCK);  // lets it end
    if (w >= 0) ::close(w);
  }
  EXPECT_EQ(got.get(), "<null>") << "a FIFO";
  ASSERT_EQ(std::remove(status.c_str()), 0);
  s.put("/tmp/status_info.json", R"({"csq":20})");
  EXPECT_EQ(read_4g(), R"({"csq":20})");
}

// With master/slave mode on, the local controllers' part joins the reply;
// "{}" when one of the two does not parse; the main file alone as it is.
TEST(ReadCfg, DeviceConfigWithTheLocalControllersPart) {
  CfgServer s;
  const std::string own = R"({"dev_class":[{"type":"METER","devs":[{"no":"PV1"}]}]})";
  s.put("/app/config/device_config.json", own);
  get_cabinet_info()->en_lc = 1;
  auto view = [] {
    char *t = get_device_cfg();
    std::string out = t != nullptr ? t : "<null>";
    std::free(t);
    return out;
  };
  EXPECT_EQ(view(), own) << "only the main file";
  s.put("/app/config/lc/device_config.json", R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1"}]}]})");
  EXPECT_TRUE(same_json(view(), R"({"dev_class":[{"type":"METER","devs":[{"no":"PV1"}]},
                                                 {"type":"PCS","devs":[{"no":"PCS1"}]}]})"))
      << view();
  s.put("/app/config/lc/device_config.json", "{broken");
  EXPECT_EQ(view(), "{}");
  get_cabinet_info()->en_lc = 0;
  EXPECT_EQ(view(), own) << "master/slave mode off: the file unchanged";
  std::remove(s.server.root.path("/app/config/device_config.json").c_str());
  EXPECT_EQ(view(), "{}");
}

// The group device tree: a virtual controller from its member directory, a
// slave controller from its client's tree, a local controller nothing; the
// groups of the grouping file.
TEST(ReadCfg, GroupDeviceTree) {
  CfgServer s;
  s.put("/app/config/device_config.json", R"({"dev_class":[{"type":"EMS","devs":[{"no":"EMS","name":"e"}]}]})");
  s.put("/app/config/lc_devs/VLC1/device_config.json",
        R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","name":"p1"}]}]})");
  s.put("/app/config/ems_lc_list.json",
        R"({"devices":[{"no":"VLC1","sn":"A","name":"virtual","ipaddr":"","disabled":0,"type":"vlc"},
                       {"no":"E1","sn":"B","name":"slave","ipaddr":"10.0.0.3","disabled":0,"type":"ems"},
                       {"no":"E2","sn":"C","name":"gone","ipaddr":"10.0.0.4","disabled":0,"type":"ems"},
                       {"no":"LC1","sn":"D","name":"lc","ipaddr":"10.0.0.5","disabled":0,"type":"lc"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  int fake = 0;
  vb::lc_list_edit([&fake](std::vector<lc_it> &m) { m[1].slave = reinterpret_cast<slave_ems_s *>(&fake); });
  seam_record().slave_tree = R"({"dev_tree":[{"type":"BMS","no":"BMS1","name":"b"}]})";
  s.put("/app/config/dev_group_cfg.json", R"([{"group":"G1","devices":[]}])");
  char *text = get_dev_tree_and_group_cfg();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(same_json(text, R"({"dev_tree":[{"type":"EMS","no":"EMS","name":"e"},
      {"dev_tree":[{"type":"PCS","no":"PCS1","name":"p1"}],"type":"LC","no":"VLC1","name":"virtual"},
      {"dev_tree":[{"type":"BMS","no":"BMS1","name":"b"}],"type":"LC","no":"E1","name":"slave"}],
      "group_info":[{"group":"G1","devices":[]}]})"))
      << text;
  EXPECT_EQ(std::string(text).find('\n'), std::string::npos) << "compact";
  std::free(text);
  EXPECT_EQ(s.server.program("E2 slave is null"), 1);
  s.put("/app/config/dev_group_cfg.json", "[broken");
  text = get_dev_tree_and_group_cfg();
  EXPECT_EQ(std::string(text).find("group_info"), std::string::npos) << "a grouping file that does not parse";
  std::free(text);
}

// The group-to-controller list: the last PCS is the main controller, the
// first BMS the second one with its proxy address and member address.
TEST(ReadCfg, GroupToController) {
  CfgServer s;
  s.put("/app/config/ems_lc_list.json",
        R"({"devices":[{"no":"LC2","sn":"B","name":"b","ipaddr":"10.0.0.9","disabled":0,"type":"lc"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  static const slave_lc_frpcaddr_t rows[] = {{"LC2", "old"}, {"LC9", "x"}, {"LC2", "https://b.frp:50080"}};
  vb::group::cfg_seams().get_lc_list_frpcaddr = [] { return rows; };
  vb::group::cfg_seams().get_lc_list_frpcaddr_count = [] { return 3; };
  s.put("/app/config/dev_group_cfg.json", R"([
      {"group":"G1","devices":[{"no":"P1","type":"PCS","mp":"LC1"},{"no":"B1","type":"BMS","mp":"LC2"},
                               {"no":"P2","type":"PCS","mp":"LC3"},{"no":"B2","type":"BMS","mp":"LC4"}]},
      {"group":"G2","devices":[{"no":"B3","type":"BMS","mp":"LC5"}]},
      {"devices":[{"no":"P4","type":"PCS","mp":"LC6"}]}])");
  char *text = get_group_2_lc();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(same_json(text, R"([{"Group":"G1","LcNo":"LC3","SLcNo":"LC2","SLcFrpcAddr":"https://b.frp:50080",
                                  "SLcIpAddr":"10.0.0.9"}])"))
      << text;
  std::free(text);
  s.put("/app/config/dev_group_cfg.json", "[oops");
  EXPECT_EQ(get_group_2_lc(), nullptr);
}

// The reverse-proxy address: both keys make it; without the subdomain
// there is none; the value is cut at its quote and to its length.
TEST(ReadCfg, ReverseProxyAddress) {
  CfgServer s;
  auto addr = [] {
    char *t = get_whole_subdomain();
    std::string out = t != nullptr ? t : "<null>";
    std::free(t);
    return out;
  };
  s.put("/etc/frpc.toml", "# proxy\nserverAddr =  \"frp.example.com\" # main\nsubdomain=\"a-very-long-subdomain-name\"\n");
  EXPECT_EQ(addr(), "https://a-very-long-sub.frp.example.com:50080");
  s.put("/etc/frpc.toml", "serverAddr = \"frp.example.com\"\n");
  EXPECT_EQ(addr(), "<null>");
  char buf[12];
  EXPECT_EQ(getval_in_file("serverAddr", buf, sizeof buf, "/etc/frpc.toml"), 0);
  EXPECT_STREQ(buf, " = \"frp.exa") << "at most len - 1 characters";
  EXPECT_EQ(getval_in_file("serverAddrX", buf, 11, "/etc/frpc.toml"), -1) << "pattern not shorter than len";
  EXPECT_EQ(getval_in_file("x", buf, sizeof buf, "/etc/none.toml"), -1);
}

// A master reads what its slave client reads and pushes the cabinet name,
// with the stack's own client logged in as "host".
TEST(ReadCfg, MasterClientReadsAndPushes) {
  CfgServer s;
  s.server.start();
  vantor_bridge_t *root = vb::tagdb::make_root();
  char *saved_info = root->dev_info_string;
  root->dev_info_string = strdup(R"({"dev_class":[{"type":"PCS","devs":[]}]})");
  s.put("/app/config/device_config.json", R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","name":"p"}]}]})");
  s.put("/app/config/dev_group_info.json", R"({"dev_tree":[{"no":"PCS1","group":"G"}]})");
  s.put("/etc/frpc.toml", "serverAddr = \"f.example\"\nsubdomain = \"s1\"\n");
  char name[128] = {};
  read_cabinet_info_by_name("name", name);
  const std::string saved_name = name;

  vb::ua::Client c;
  ASSERT_EQ(c.connect(s.server.url(), "host", vb::settings::kUaDefaultPassword), vb::ua::status::Good);
  auto read_cfg = [&c](const std::string &n) {
    std::vector<vb::ua::Variant> out;
    const vb::ua::StatusCode st = c.call(ua_user_string_2_node_id("Advance"), ua_user_string_2_node_id("ReadCfg"),
                                         {vb::ua::Variant::scalar<std::string>(n)}, out);
    EXPECT_EQ(st, vb::ua::status::Good) << n;
    const auto *v = out.empty() ? nullptr : out[0].values<std::string>();
    return v != nullptr && v->size() == 1 ? (*v)[0] : std::string("<none>");
  };
  EXPECT_TRUE(same_json(read_cfg("dev_tree"), R"({"dev_tree":[{"type":"PCS","no":"PCS1","name":"p"}],"group_info":[]})"));
  EXPECT_EQ(read_cfg("dev_group_info"), R"({"dev_tree":[{"no":"PCS1","group":"G"}]})");
  EXPECT_TRUE(parsed(read_cfg("node_sort")) != nullptr);
  EXPECT_EQ(read_cfg("dev_info"), root->dev_info_string);
  const vb::JsonPtr sub = parsed(read_cfg("subdomain_read"));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(sub.get(), "subdomain")), "https://s1.f.example:50080");

  std::vector<vb::ua::Variant> out;
  EXPECT_EQ(c.call(ua_user_string_2_node_id("Advance"), ua_user_string_2_node_id("WriteCfg"),
                   {vb::ua::Variant::scalar<std::string>("lc_set_cabname"),
                    vb::ua::Variant::scalar<std::string>(R"({"name":"Member 3"})")},
                   out),
            vb::ua::status::Good);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((*out[0].values<std::string>())[0], R"({"result":"ok"})");
  read_cabinet_info_by_name("name", name);
  EXPECT_STREQ(name, "Member 3");
  c.disconnect();
  write_cabinet_info_by_name("name", saved_name.c_str());
  std::free(root->dev_info_string);
  root->dev_info_string = saved_info;
}

}  // namespace
