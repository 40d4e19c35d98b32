// The member directories and member devices of a group master, on a scratch
// root: the directories made and pruned (never on an incomplete list, never
// through a symbolic link), the templates rewritten for OPC UA polling, the
// vendor and model copied from a template, and the devices built for local,
// virtual local and slave controllers with the merged member device file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "group/group.h"
#include "group/member_entry.h"
#include "group/member_devices.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "support/test_support.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"

namespace fs = std::filesystem;

namespace {

void write(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A parsed JSON file, or null.
vb::JsonPtr json_file(const std::string &path) { return vb::JsonPtr(cJSON_Parse(slurp(path).c_str())); }

lc_it member(const char *no, const char *name, LC_TYPE type, const char *ip = "10.0.0.2") {
  return vb::test::group::member_entry(no, name, type, ip);
}

// A Modbus template as the web UI stores it, with a write point that is
// not read back.
constexpr const char *kPcsTemplate = R"({
  // comments are allowed
  "info": {"protocol": ["modbus_tcp"], "vendor": "Acme", "model": "P-100", "type": "PCS"},
  "poll_list": [{"scan_rate": 1000, "prot": [3, "0", 2]}],
  "read_reg": [{"tag": "P", "name": "Power", "type": "float", "property": "realdata", "scale": 1,
                "prot": [3, "0", "int", "AB"]}],
  "write_reg": [{"tag": "Set", "name": "Set-point", "type": "float", "property": "realdata", "scale": 1,
                 "no_fetch": 1, "prot": [3, "1", "int", "AB"]}]
})";

constexpr const char *kLcTemplate = R"({
  "info": {"protocol": ["opcua"], "vendor": "Vantor", "model": "LC-1", "type": "LC"},
  "read_reg": [{"tag": "Soc", "name": "SOC", "type": "float", "property": "realdata", "scale": 1, "prot": ""}],
  "write_reg": []
})";

// The template of the members' own devices of virtual and slave
// controllers, as the start-up writes it.
constexpr const char *kVlcTemplate = R"({
  "info": {"protocol": ["lc", "opcua"], "vendor": "Vantor", "model": "LC", "type": "EMS"},
  "read_reg": [{"tag": "Soc", "name": "SOC", "type": "float", "property": "realdata", "scale": 1, "prot": ""}],
  "write_reg": []
})";

class MemberDevices : public ::testing::Test {
 protected:
  MemberDevices() {
    group_register_channel_functions();
    write(root_.path("/app/template/sim_pcs.json"), kPcsTemplate);
    write(root_.path("/app/template/lc_template.json"), kLcTemplate);
    write(root_.path("/app/template/vlc_template.json"), kVlcTemplate);
    fs::create_directories(root_.path("/tmp"));
    fs::create_directories(root_.path("/app/config"));
  }
  ~MemberDevices() override { unsetenv("VANTOR_LC_AGENT_PORT"); }

  std::string devs(const std::string &p = "") const { return root_.path("/app/config/lc_devs") + p; }
  static device_t *device(const char *no, channel_t **chan = nullptr) {
    channel_t *c = nullptr;
    device_t *d = nullptr;
    if (find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), no, &c, &d) != 0) return nullptr;
    if (chan != nullptr) *chan = c;
    return d;
  }

  std::string all_lines() const {
    std::string out;
    for (const vb::LogLine &l : log_.lines()) out += l.text + "\n";
    return out;
  }

  vb::test::TempRoot root_;
  vb::test::EmptyDatabase db_;
  vb::LogCapture log_;
};

}  // namespace

TEST_F(MemberDevices, TemplatesAreRewrittenForOpcUaPolling) {
  vb::JsonText text(template_to_opcua(root_.path("/app/template/sim_pcs.json").c_str()));
  ASSERT_TRUE(text);
  vb::JsonPtr t(cJSON_Parse(text.get()));
  ASSERT_TRUE(t);
  const cJSON *info = cJSON_GetObjectItem(t.get(), "info");
  EXPECT_EQ(vb::JsonText(cJSON_PrintUnformatted(cJSON_GetObjectItem(info, "protocol"))).get(),
            std::string(R"(["opcua"])"));
  EXPECT_STREQ(cJSON_GetObjectItem(info, "vendor")->valuestring, "Acme") << "the rest of info stays";
  EXPECT_EQ(cJSON_GetObjectItem(t.get(), "poll_list"), nullptr);
  const cJSON *r = cJSON_GetObjectItem(t.get(), "read_reg")->child;
  EXPECT_STREQ(cJSON_GetObjectItem(r, "prot")->valuestring, "");
  EXPECT_STREQ(cJSON_GetObjectItem(r, "tag")->valuestring, "P");
  const cJSON *w = cJSON_GetObjectItem(t.get(), "write_reg")->child;
  EXPECT_STREQ(cJSON_GetObjectItem(w, "prot")->valuestring, "");
  EXPECT_EQ(cJSON_GetObjectItem(w, "no_fetch"), nullptr);

  EXPECT_EQ(template_to_opcua(root_.path("/app/template/none.json").c_str()), nullptr);
  write(root_.path("/app/template/broken.json"), "{\"info\": ");
  EXPECT_EQ(template_to_opcua(root_.path("/app/template/broken.json").c_str()), nullptr);
}

TEST_F(MemberDevices, VendorAndModelComeFromTheTemplatesInfo) {
  write(root_.path("/app/template/no_info.json"), R"({"read_reg": []})");
  write(root_.path("/app/template/no_vendor.json"), R"({"info": {"model": "M"}})");
  write(root_.path("/app/template/no_model.json"), R"({"info": {"vendor": "V"}})");
  write(root_.path("/app/template/bare.json"), R"({"info": {}})");
  write(root_.path("/app/template/broken.json"), "{");
  const struct {
    const char *device;
    int result;
    const char *vendor, *model;
  } rows[] = {
      {R"({"no": "P"})", -1, nullptr, nullptr},
      {R"({"template": "none.json"})", -2, nullptr, nullptr},
      {R"({"template": "broken.json"})", -3, nullptr, nullptr},
      {R"({"template": "no_info.json"})", -5, nullptr, nullptr},
      {R"({"template": "no_vendor.json"})", -4, nullptr, "M"},
      {R"({"template": "no_model.json"})", -100, "V", nullptr},
      {R"({"template": "bare.json"})", -104, nullptr, nullptr},
      {R"({"template": "sim_pcs.json", "vendor": "old"})", 0, "Acme", "P-100"},
      {R"({"template": "/app/template/sim_pcs.json"})", 0, "Acme", "P-100"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.device);
    vb::JsonPtr dev(cJSON_Parse(row.device));
    EXPECT_EQ(dev_add_vendor_and_model(dev.get()), row.result);
    const cJSON *v = cJSON_GetObjectItem(dev.get(), "vendor");
    const cJSON *m = cJSON_GetObjectItem(dev.get(), "model");
    if (row.vendor != nullptr) {
      EXPECT_STREQ(v != nullptr ? v->valuestring : "", row.vendor);
    }
    if (row.model != nullptr) {
      EXPECT_STREQ(m != nullptr ? m->valuestring : "", row.model);
    }
  }
}

// Directories of members are made; a former member's goes with its
// content, but not what a symbolic link in it points at; plain files and
// links beside them stay.
TEST_F(MemberDevices, DirectoriesFollowTheMemberList) {
  vb::ScopedLcList list({member("B1", "Cab1", eLC_TYPE_LC), member("E1", "Slave", eLC_TYPE_EMS)});
  const std::string outside = root_.path("/outside");
  write(outside + "/keep.txt", "x");
  write(devs("/OLD/device_config.json"), "{}");
  write(devs("/OLD/sub/deeper.json"), "{}");
  ASSERT_EQ(symlink(outside.c_str(), devs("/OLD/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), devs("/LINKED").c_str()), 0);
  write(devs("/note.txt"), "a plain file");

  ASSERT_EQ(creat_lc_devs_dir(), 0);
  EXPECT_TRUE(fs::is_directory(devs("/B1")));
  EXPECT_TRUE(fs::is_directory(devs("/E1")));
  EXPECT_FALSE(fs::exists(devs("/OLD")));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << "the link was removed, not followed";
  EXPECT_TRUE(fs::is_symlink(devs("/LINKED"))) << "a link beside the directories is no directory of a member";
  EXPECT_TRUE(fs::exists(devs("/note.txt")));
}

// A list that is missing, or holds an entry the loader left empty, costs no
// member its directory.
TEST_F(MemberDevices, AnIncompleteListPrunesNothing) {
  write(devs("/B2/device_config.json"), "{}");
  {
    vb::ScopedLcList empty(std::vector<lc_it>{});
    ASSERT_EQ(creat_lc_devs_dir(), 0);
    EXPECT_TRUE(fs::exists(devs("/B2/device_config.json")));
  }
  {
    vb::ScopedLcList holed({member("B1", "Cab1", eLC_TYPE_LC), lc_it{}});
    ASSERT_EQ(creat_lc_devs_dir(), 0);
    EXPECT_TRUE(fs::is_directory(devs("/B1")));
    EXPECT_TRUE(fs::exists(devs("/B2/device_config.json")));
  }
}

TEST_F(MemberDevices, ADirectoryThatCannotBeMadeIsNamedByItsIndex) {
  write(devs("/B2"), "a file where the directory should be");
  vb::ScopedLcList list({member("B1", "Cab1", eLC_TYPE_LC), member("B2", "Cab2", eLC_TYPE_LC)});
  EXPECT_EQ(creat_lc_devs_dir(), -3);
}

// A local controller B1 named Cab1 whose own configuration holds PCS1
// named PCS: the device B1.PCS1 named Cab1.PCS polls B1's agent over OPC
// UA with the rewritten template; the member's own device B1 gets the
// default template copied at its first start; the merged file shows the
// device with its vendor, model and group.
TEST_F(MemberDevices, ALocalControllersDevicesArePrefixedAndPolledOverOpcUa) {
  setenv("VANTOR_LC_AGENT_PORT", "14841", 1);
  vb::ScopedLcList list({member("B1", "Cab1", eLC_TYPE_LC)});
  write(devs("/B1/device_config.json"), R"({
    // the member's own configuration
    "dev_class": [{"type": "PCS", "devs": [
      {"no": "PCS1", "name": "PCS", "channel": "192.168.1.9:502", "protocol": "modbus_tcp", "addr": "1",
       "template": "sim_pcs.json"},
      {"no": "PCS2", "name": "Evil", "channel": "192.168.1.9:502", "protocol": "modbus_tcp", "addr": "2",
       "template": "../../app/config/ems_cfg.json"}]}]})");
  ASSERT_EQ(creat_lc_devs_dir(), 0);
  ASSERT_EQ(load_lc_and_device(), 0);

  channel_t *chan = nullptr;
  device_t *own = device("B1", &chan);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(chan->channel, "10.0.0.2:14841");
  EXPECT_EQ(own->proto_type, PROTOCOL_TYPE_OPCUA);
  EXPECT_EQ(slurp(devs("/B1/lc_template.json")), kLcTemplate) << "the default template copied at the first start";

  device_t *pcs = device("B1.PCS1", &chan);
  ASSERT_NE(pcs, nullptr);
  EXPECT_STREQ(pcs->disp_name, "Cab1.PCS");
  EXPECT_STREQ(chan->channel, "10.0.0.2:14841");
  EXPECT_EQ(pcs->proto_type, PROTOCOL_TYPE_OPCUA);
  EXPECT_EQ(pcs->sample_period.load(), 10);
  vb::JsonPtr copy = json_file(root_.path("/tmp/sim_pcs.json"));
  ASSERT_TRUE(copy) << "the rewritten template is kept under /tmp by its file name";
  EXPECT_EQ(cJSON_GetObjectItem(copy.get(), "poll_list"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(copy.get(), "write_reg")->child, "no_fetch"), nullptr);

  EXPECT_EQ(device("B1.PCS2"), nullptr) << "a template outside the template folder is refused";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "is no file of /app/template"), 1);

  vb::JsonPtr merged = json_file(root_.path("/app/config/lc/_all_lc_device_cfg.json"));
  ASSERT_TRUE(merged);
  const cJSON *cls = cJSON_GetObjectItem(merged.get(), "dev_class")->child;
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(cls, "type")->valuestring, "PCS");
  const cJSON *d = cJSON_GetObjectItem(cls, "devs")->child;
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(d, "no")->valuestring, "B1.PCS1");
  EXPECT_STREQ(cJSON_GetObjectItem(d, "name")->valuestring, "Cab1.PCS");
  EXPECT_STREQ(cJSON_GetObjectItem(d, "group")->valuestring, "B1");
  EXPECT_STREQ(cJSON_GetObjectItem(d, "vendor")->valuestring, "Acme");
  EXPECT_STREQ(cJSON_GetObjectItem(d, "model")->valuestring, "P-100");
  EXPECT_STREQ(cJSON_GetObjectItem(d, "channel")->valuestring, "192.168.1.9:502")
      << "the merged file keeps the member's own view of its devices";
}

// A virtual local controller's devices are this controller's own: they keep
// their channel, protocol and template. A slave's own device polls its
// server; its devices are mirrored elsewhere, so none is loaded here. A
// member whose configuration is missing gets only its own device.
TEST_F(MemberDevices, VirtualControllersKeepTheirDevicesAndSlavesGetTheirOwnDeviceOnly) {
  vb::ScopedLcList list({member("LC", "Here", eLC_TYPE_VLC), member("E1", "Slave", eLC_TYPE_EMS, "10.0.0.3"),
                         member("B3", "NoConfig", eLC_TYPE_LC)});
  write(devs("/LC/device_config.json"), R"({"dev_class": [{"type": "PCS", "devs": [
      {"no": "PCS", "name": "PCS", "channel": "LC2", "protocol": "lc", "template": "vlc_template.json"}]}]})");
  write(devs("/E1/device_config.json"), R"({"dev_class": [{"type": "PCS", "devs": [
      {"no": "PCS", "name": "PCS", "channel": "127.0.0.1:1503", "protocol": "modbus_tcp", "addr": "1",
       "template": "sim_pcs.json"}]}]})");
  ASSERT_EQ(creat_lc_devs_dir(), 0);
  ASSERT_EQ(load_lc_and_device(), 0);

  channel_t *chan = nullptr;
  device_t *vlc = device("LC.PCS", &chan);
  ASSERT_NE(vlc, nullptr) << all_lines();
  EXPECT_STREQ(chan->channel, "LC2");
  EXPECT_EQ(vlc->proto_type, PROTOCOL_TYPE_LC);
  EXPECT_STREQ(vlc->disp_name, "Here.PCS");
  ASSERT_NE(device("LC", &chan), nullptr);
  EXPECT_EQ(device("LC")->proto_type, PROTOCOL_TYPE_LC);

  ASSERT_NE(device("E1", &chan), nullptr);
  EXPECT_STREQ(chan->channel, "10.0.0.3:4840");
  EXPECT_EQ(device("E1.PCS"), nullptr);

  EXPECT_NE(device("B3"), nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "加载从机[B3]的设备出错，错误码:-1"), 1);
}

// The first 30 members count; the rest get nothing, said once by the
// device loader.
TEST_F(MemberDevices, TheFirstThirtyMembersCount) {
  std::vector<lc_it> many;
  for (int i = 1; i <= 32; ++i) {
    const std::string no = "M" + std::to_string(i);
    many.push_back(member(no.c_str(), no.c_str(), eLC_TYPE_EMS));
  }
  vb::ScopedLcList list(many);
  vb::business_log_reset_for_test();  // it says a text once until it changes
  ASSERT_EQ(creat_lc_devs_dir(), 0);
  ASSERT_EQ(load_lc_and_device(), 0);
  EXPECT_NE(device("M30"), nullptr) << all_lines();
  EXPECT_EQ(device("M31"), nullptr);
  EXPECT_FALSE(fs::exists(devs("/M31")));
  EXPECT_EQ(log_.count(vb::LOG_STREAM_BUSINESS, "后2个从机不加入"), 1);
}
