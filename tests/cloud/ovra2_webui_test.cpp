// The web UI's side of the cloud link, through the OPC UA configuration
// methods called by node-opcua: new broker settings make a client forget
// what it has sent, the name push of a group master reaches the cabinet
// sync, and web UI and platform changes of the cabinet at once.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <thread>
#include <vector>

#include "cloud/ovra2_cabinet.h"
#include "cloud/ovra2_client.h"
#include "cloud/ovra2_sync.h"
#include "common/json.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "uaserver/cfg_fixture.h"
#include "uaserver/cloud_seams.h"
#include "cloud_rig.h"

namespace {

using vb::test::CfgAnswer;
using vb::test::CfgCall;
using vb::test::CfgServer;
using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

std::string cab_text(const char *key) {
  char buf[256] = {};
  read_cabinet_info_by_name(key, buf);
  return buf;
}

// The configuration methods on a loopback server, then the cloud rig: its
// scratch root is the one in force, and the methods reach the link's own
// entries. The server is made first and ends last.
struct WebUiRig {
  CfgServer ua;
  SiteRig cloud;
  vb::uaserver::cloud_seams_t saved = vb::uaserver::cloud_seams();
  PlatformSite site;
  WebUiRig() {
    vb::cloud::cabinet_info_record_reset_for_test();
    vb::uaserver::cloud_seams().check_and_clear_upload_record = check_and_clear_upload_record;
    vb::uaserver::cloud_seams().set_cabinet_info = set_cabinet_info;
    write_cabinet_info_by_name("name", "Cab A");
    int capacity = 100;
    write_cabinet_info_by_name("capacity", &capacity);
  }
  ~WebUiRig() {
    ua.server.stop();                   // its thread reads the clock the cloud rig puts back
    vb::cloud::cloud_reset_for_test();  // before the hooks its clients may reach are put back
    vb::cloud::cabinet_info_record_reset_for_test();
    vb::uaserver::cloud_seams() = saved;
    get_pcs_ctrl_var()->cabinet_save = false;
  }
  std::string path(const std::string &p) const { return cloud.root.path(p); }
  // The platform on a broker and the cloud client logged in there.
  bool online() { return site.up() && cloud.in_operation(site.broker) != nullptr; }
  std::vector<CfgAnswer> write(const std::vector<std::pair<std::string, std::string>> &keys) {
    std::vector<CfgCall> calls;
    for (const auto &[key, content] : keys) calls.push_back({"WriteCfg", {key, content}});
    return ua.call(calls);
  }
};

// The rules of the comparison are the template sync's own cases; here the
// web UI's path to them.
TEST(CloudWebUi, NewBrokerSettingsForgetWhatTheClientSent) {
  WebUiRig rig;
  const std::string ovra2_record = rig.path(std::string(SYNC_RECORD_PREFIX) + "mqtt_ovra2.json");
  const std::string stactrl_record = rig.path(std::string(SYNC_RECORD_PREFIX) + "mqtt_stactrl.json");
  struct {
    const char *what;
    const char *key;
    const char *before;  // the settings file before ("": none)
    const char *after;   // what the web UI writes
    bool ovra2_kept, stactrl_kept;
  } cases[] = {
      {"a first settings file", "ovra2_mqtt", "", R"({"host": "h1", "port": 1883})", true, true},
      {"the same host and port", "ovra2_mqtt", R"({"host": "h1", "port": 1883, "user": "a"})",
       R"({"host": "h1", "port": 1883, "user": "b"})", true, true},
      {"a new port", "ovra2_mqtt", R"({"host": "h1", "port": 1883})", R"({"host": "h1", "port": 8883})", false,
       true},
      {"the station controller's new port", "stactrl_mqtt", R"({"host": "h1", "port": 1883})",
       R"({"host": "h1", "port": 1884})", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const char *settings = std::string(c.key) == "ovra2_mqtt" ? MQTT_OVRA2_CFG_FILE : MQTT_STACTRL_CFG_FILE;
    std::remove(rig.path(settings).c_str());
    if (*c.before != '\0') vb::test::spit(rig.path(settings), c.before);
    vb::test::spit(ovra2_record, R"({"pcs.json": {"zh_CN": "0123"}})");
    vb::test::spit(stactrl_record, R"({"pcs.json": {"zh_CN": "4567"}})");
    const std::vector<CfgAnswer> a = rig.write({{c.key, c.after}});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, "Good");
    EXPECT_EQ(vb::test::exists(ovra2_record), c.ovra2_kept);
    EXPECT_EQ(vb::test::exists(stactrl_record), c.stactrl_kept);
    EXPECT_TRUE(vb::test::same_json(vb::test::slurp(rig.path(settings)), c.after)) << "the new settings are written";
  }
}

TEST(CloudWebUi, TheMastersNamePushIsACabinetChangeOfTheWebUi) {
  WebUiRig rig;
  ASSERT_TRUE(rig.online());
  Platform &p = *rig.site.platform;
  p.count("CabinetInfo", 300);
  p.forget();
  const std::vector<CfgAnswer> a = rig.write({{"lc_set_cabname", R"({"name": "From master"})"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, "Good");
  EXPECT_EQ(cab_text("name"), "From master");
  int capacity = 0;
  read_cabinet_info_by_name("capacity", &capacity);
  EXPECT_EQ(capacity, 100) << "the other settings written again with their own values";
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  EXPECT_STREQ(rec.source, "webui");
  EXPECT_EQ(rec.set_time, static_cast<time_t>(vb::epoch_s()));
  auto m = p.next("CabinetInfo", "LcPost");
  ASSERT_TRUE(m) << "announced to the platform";
  vb::JsonPtr j = m->json();
  ASSERT_TRUE(j) << m->text;
  const cJSON *info = cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "message"), "info");
  EXPECT_STREQ(vb::json_text(info, "name"), "From master") << m->text;
}

// The web UI writes the cabinet (its time: now, on the stopped clock)
// while the platform sends later changes. Each platform change is newer
// than everything before it, so each is taken, and the last one stands,
// whatever the interleaving; run under ThreadSanitizer with the suite.
TEST(CloudWebUi, WebUiAndPlatformChangesAtOnce) {
  WebUiRig rig;
  ASSERT_TRUE(rig.online());
  Platform &p = *rig.site.platform;
  const time_t now = static_cast<time_t>(vb::epoch_s());
  save_cabinet_info_record("mqtt_stactrl", now - 100);
  constexpr int kChanges = 20;
  std::vector<CfgAnswer> ua_answers;
  std::thread webui([&] {
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < 3 * kChanges; ++i)
      keys.emplace_back("cabinet_info", R"({"name": "W)" + std::to_string(i) + R"(", "capacity": )" +
                                            std::to_string(200 + i) + "}");
    ua_answers = rig.write(keys);
  });
  std::vector<int> results;
  for (int i = 1; i <= kChanges; ++i) {
    const std::string cmd = R"(set CabinetInfo {"seq": )" + std::to_string(700 + i) +
                            R"(, "message": {"time": )" + std::to_string(now + i) +
                            R"(, "info": {"name": "P)" + std::to_string(i) + R"("}}})";
    ASSERT_TRUE(p.command(cmd));
    auto a = p.next("CabinetInfo", "SetResp");
    ASSERT_TRUE(a) << cmd;
    vb::JsonPtr j = a->json();
    ASSERT_TRUE(j);
    results.push_back(cJSON_GetObjectItem(j.get(), "result")->valueint);
  }
  webui.join();
  EXPECT_EQ(results, std::vector<int>(kChanges, 0));
  ASSERT_EQ(ua_answers.size(), static_cast<std::size_t>(3 * kChanges));
  for (const CfgAnswer &a : ua_answers) EXPECT_EQ(a.status, "Good");
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  EXPECT_STREQ(rec.source, "mqtt_ovra2");
  EXPECT_EQ(rec.set_time, now + kChanges);
  EXPECT_EQ(cab_text("name"), "P" + std::to_string(kChanges));
  vb::JsonPtr file = vb::json_load_file(rig.path(SYNC_CABINET_INFO_RECORD_FILE));
  ASSERT_TRUE(file);
  EXPECT_EQ(cJSON_GetObjectItem(file.get(), "set_time")->valuedouble, static_cast<double>(now + kChanges));
}

}  // namespace
