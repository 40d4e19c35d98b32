// What every protocol family makes of the repository's templates and
// device configurations, held against recorded output: the template check
// tool's record of each template for each protocol its "info" names, and
// the channels, devices, tags, poll blocks and protocol records the device
// construction builds from each device configuration (with the protocol
// families registered as the start-up registers them). A change in what a
// family parses or binds shows here as a difference in a file.
//
// VB_GOLDEN_WRITE=1 writes the recorded files anew instead of comparing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/families.h"
#include "common/json.h"
#include "platform/log.h"
#include "records_dump.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/tagdb.h"

using vb::test::slurp;
using vb::test::spit;

namespace {

const std::string kSource = VB_SOURCE_DIR;
const std::string kFamilies = kSource + "/tests/app/families";

bool writing() {
  const char *w = std::getenv("VB_GOLDEN_WRITE");
  return w != nullptr && *w == '1';
}

// Compares text with the recorded file (or records it).
void expect_recorded(const std::string &file, const std::string &text) {
  if (writing()) {
    spit(file, text);
    return;
  }
  const std::string want = slurp(file);
  ASSERT_FALSE(want.empty()) << "no recorded output " << file << " (VB_GOLDEN_WRITE=1 records it)";
  EXPECT_TRUE(want == text) << file << " differs; what is made now:\n" << text;
}

std::vector<std::string> files_of(const std::string &dir, const std::string &suffix) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n[0] == '.' || n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the registry --------------------------------------------------------------

// What the start-up registers: a family for every protocol a device can
// name, with its rule for the online check after its channel returns.
TEST(ProtocolRecords, EveryProtocolHasItsFamily) {
  vb::app::register_protocol_families();
  const struct {
    protocol_type_t type;
    const char *family;  // nullptr: none
    after_return_t after;
    bool blockless, channel_function;
  } rows[] = {
      {PROTOCOL_TYPE_NONE, nullptr, after_return_t::result, false, false},
      {PROTOCOL_TYPE_SCRIPT, nullptr, after_return_t::result, false, false},
      {PROTOCOL_TYPE_MODBUS_TCP, "modbus", after_return_t::result, false, true},
      {PROTOCOL_TYPE_MODBUS_RTU, "modbus", after_return_t::result, false, true},
      {PROTOCOL_TYPE_MODBUS_RTU_RCRC, "modbus", after_return_t::result, false, true},
      {PROTOCOL_TYPE_DLT645_2007, "dlt645", after_return_t::never_check, false, true},
      {PROTOCOL_TYPE_DLT645_1997, "dlt645", after_return_t::never_check, false, true},
      {PROTOCOL_TYPE_DLT698, "dlt698", after_return_t::result, false, true},
      {PROTOCOL_TYPE_EMS, "ems", after_return_t::result, true, true},
      {PROTOCOL_TYPE_LC, "lc", after_return_t::result, true, true},
      {PROTOCOL_TYPE_OPCUA, "opcua", after_return_t::result, true, true},
      {PROTOCOL_TYPE_UPS, "ups", after_return_t::result, false, true},
      {PROTOCOL_TYPE_BMSER_BIN, "bmser", after_return_t::result, false, true},
      {PROTOCOL_TYPE_CAN, "can", after_return_t::result, false, true},
      {PROTOCOL_TYPE_IEC104_CLIENT, "iec104", after_return_t::always_check, true, true},
      {PROTOCOL_TYPE_CUSTOM, "custom", after_return_t::always_check, false, true},
      {PROTOCOL_TYPE_YDT1363_2014, "ydt1363", after_return_t::always_check, false, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(get_protocal_string(r.type));
    const protocol_family *f = tagdb_protocol_family(r.type);
    if (r.family == nullptr) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, r.family);
    EXPECT_EQ(f->blockless, r.blockless);
    EXPECT_NE(f->channel_transport, nullptr) << "every family can make its channels";
    const channel_protocol_t c = tagdb_channel_protocol(r.type);
    EXPECT_EQ(c.after_return, r.after);
    EXPECT_EQ(c.function != nullptr, r.channel_function);
  }
}

// ---- templates -----------------------------------------------------------------

struct TemplateSource {
  const char *name;    // prefix of the recorded files
  std::string dir;
  std::string suffix;  // of the template files
  bool selector;       // the file's first byte chooses a fuzz case, the template follows
};

// The protocol names of "info"."protocol" (at most 17), or "none" when the
// file names none that can be read.
std::vector<std::string> named_protocols(const std::string &text) {
  std::vector<std::string> out;
  vb::JsonPtr j(json_parse_string_with_comments(text.c_str()));
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "info"), "protocol");
  const cJSON *p = nullptr;
  if (cJSON_IsArray(list)) {
    cJSON_ArrayForEach(p, list) {
      if (out.size() >= 17) break;
      if (cJSON_IsString(p)) out.push_back(p->valuestring);
    }
  }
  if (out.empty()) out.push_back("none");
  return out;
}

TEST(ProtocolRecords, EveryTemplateChecksAsRecorded) {
  const TemplateSource sources[] = {
      {"demo", kSource + "/examples/demo-site/app/template", ".json", false},
      {"families", kFamilies + "/site/app/template", ".json", false},
      {"fuzz", kSource + "/tests/fuzz/corpus/template", "", true},
  };
  vb::test::TempRoot root;
  for (const TemplateSource &s : sources) {
    const std::vector<std::string> names = files_of(s.dir, s.suffix);
    EXPECT_FALSE(names.empty()) << "no templates in " << s.dir;
    for (const std::string &name : names) {
      std::string text = slurp(s.dir + "/" + name);
      if (s.selector && !text.empty()) text.erase(0, 1);
      const std::string file = root.path("/" + name);
      spit(file, text);
      std::string out;
      for (const std::string &proto : named_protocols(text)) {
        int status = -1;
        const std::string got = vb::test::run_capture({VB_TEMPLATE_CHECK, "-n", "DEV", proto, file}, &status, true);
        out += "== " + proto + " exit " + std::to_string(status) + "\n" + got;
      }
      expect_recorded(kFamilies + "/expected/templates/" + s.name + "-" + name + ".txt", out);
    }
  }
}

// ---- device configurations ---------------------------------------------------------

struct SiteCase {
  const char *name;
  std::string config;        // the device configuration
  std::string templates;     // the folder of the templates it names
  friend void PrintTo(const SiteCase &c, std::ostream *os) { *os << c.name; }
};

class DeviceRecords : public ::testing::TestWithParam<SiteCase> {};

TEST_P(DeviceRecords, AsRecorded) {
  const SiteCase &c = GetParam();
  vb::test::TempRoot root;
  for (const std::string &t : files_of(c.templates, ".json"))
    spit(root.path("/app/template/" + t), slurp(c.templates + "/" + t));
  spit(root.path("/app/config/device_config.json"), slurp(c.config));
  // Quiet while the configuration loads; the thresholds are put back after.
  vb::test::ScopedLogLevels levels;
  brelox_loglevel_set(0, 0);
  vb::app::register_protocol_families();
  // The process's one root holds only this configuration's channels: an
  // earlier test of the program may have left its own in it.
  vb::tagdb::clear_root_for_test();
  vantor_bridge_t *var = vb::tagdb::make_root();
  load_device_cfg(var, root.path("/app/config/device_config.json").c_str(), 1);
  vantor_bridge_later_handle();
  vb::JsonText text(cJSON_Print(vb::test::dump::site(var).get()));
  vb::tagdb::clear_root_for_test();
  expect_recorded(kFamilies + "/expected/devices/" + c.name + ".json", std::string(text.get()) + "\n");
}

const std::string kFamilyTemplates = kFamilies + "/site/app/template";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DeviceRecords,
    ::testing::Values(
        SiteCase{"families", kFamilies + "/site/app/config/device_config.json", kFamilyTemplates},
        SiteCase{"demo", kSource + "/examples/demo-site/app/config/device_config.json",
                 kSource + "/examples/demo-site/app/template"},
        SiteCase{"fuzz-site", kSource + "/tests/fuzz/corpus/device_config/site", kFamilyTemplates},
        SiteCase{"fuzz-lc", kSource + "/tests/fuzz/corpus/device_config/lc", kFamilyTemplates},
        SiteCase{"fuzz-ui", kSource + "/tests/fuzz/corpus/device_config/ui", kFamilyTemplates}),
    [](const ::testing::TestParamInfo<SiteCase> &i) {
      std::string n = i.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
