// The members' linkage rules merged into one file for the master, and the
// current period-plan segment in the plan key info.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "ems/cabinet_fixture.h"
#include "ems/process_utils.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;

namespace {

// Members LC1..LCn as the member list holds them, restored afterwards.
class Members {
 public:
  explicit Members(std::initializer_list<const char *> nos) : scoped_(list_of(nos)) {}

 private:
  // Static, because it runs in the constructor's initializer list, before scoped_ exists. The
  // entries keep the order given, and an empty string stays in as an entry with an empty number.
  static std::vector<lc_it> list_of(std::initializer_list<const char *> nos) {
    std::vector<lc_it> list;
    for (const char *no : nos) {
      // Zeroed first, so every field other than the number has a defined value. snprintf cuts a
      // number that is too long and still terminates it.
      lc_it m{};
      std::snprintf(m.no, sizeof m.no, "%s", no);
      list.push_back(m);
    }
    return list;
  }
  vb::ScopedLcList scoped_;
};

// Parses and prints again without formatting, so texts that differ only in white space compare
// equal, while the order of keys and array items still counts. Text that does not parse comes back
// inside a marker, which makes the comparison fail with the offending text visible.
std::string canon(const std::string &text) {
  vb::JsonPtr j(cJSON_Parse(text.c_str()));
  if (!j) return "<not JSON: " + text + ">";
  vb::JsonText out(cJSON_PrintUnformatted(j.get()));
  return out.get();
}

}  // namespace

TEST(LinkageRulesMerge, MembersRulesAddressTheirOwnTags) {
  vb::test::TempRoot root;
  const std::string out = root.path("/tmp/automatic_control.json");
  spit(root.path("/app/config/automatic_control.json"), R"([{"name":"BMS.SOC","act":[{"name":"PCS.OnOff"}]}])");
  // "name" occurs here as a key and, under "items", as a plain string. Only the values of the keys
  // get the prefix, so "items" must come out unchanged.
  spit(root.path("/app/config/lc_devs/LC1/automatic_control.json"),
       R"([{"cond":{"name":"BMS.SOC","value":90},"act":[{"name":"PCS.OnOff","items":["name"]}]}])");
  spit(root.path("/app/config/lc_devs/LC3/automatic_control.json"), "{broken");
  // Each entry takes another path: LC1 has rules, LC2 has no file, index 2 has no number, and LC3
  // has a file that does not parse. The last three are logged and skipped, and the merge still
  // returns true.
  Members members({"LC1", "LC2", "", "LC3"});
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_NOTICE;
  vb::LogCapture cap;
  ASSERT_TRUE(automatic_cfg_merged(out.c_str()));
  // The base rule comes first with its names untouched. LC1's rule follows, with "LC1." before the
  // names in both "cond" and "act".
  EXPECT_EQ(canon(slurp(out)), canon(R"([{"name":"BMS.SOC","act":[{"name":"PCS.OnOff"}]},
      {"cond":{"name":"LC1.BMS.SOC","value":90},"act":[{"name":"LC1.PCS.OnOff","items":["name"]}]}])"));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "automatic_cfg_merged: File not found, skip: "), 1) << "LC2";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "automatic_cfg_merged: LC no is empty, skip index 2"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Invalid JSON format in: "), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "automatic_cfg_merged: Failed to append JSON file: "), 1);
  EXPECT_EQ(canon(slurp(root.path("/app/config/automatic_control.json"))),
            canon(R"([{"name":"BMS.SOC","act":[{"name":"PCS.OnOff"}]}])"))
      << "the base file is not changed";
}

TEST(LinkageRulesMerge, BaseAndMemberListCases) {
  vb::test::TempRoot root;
  const std::string out = root.path("/tmp/automatic_control.json");
  {
    // This root holds no rules file for LC1, so the output shows what becomes of the base alone.
    Members members({"LC1"});
    spit(root.path("/app/config/automatic_control.json"), R"({"name":"not an array"})");
    ASSERT_TRUE(automatic_cfg_merged(out.c_str()));
    EXPECT_EQ(canon(slurp(out)), "[]") << "a base that is no array becomes an empty one";
    spit(root.path("/app/config/automatic_control.json"), R"([{"name":"X.Y"}])");
    ASSERT_TRUE(automatic_cfg_merged(out.c_str()));
    EXPECT_EQ(canon(slurp(out)), canon(R"([{"name":"X.Y"}])")) << "no member files: a copy of the base";
  }
  {
    Members none({});
    // Earlier content in the output makes it visible that the refused merge leaves the file alone.
    spit(out, "earlier");
    vb::LogCapture cap;
    EXPECT_FALSE(automatic_cfg_merged(out.c_str()));
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "automatic_cfg_merged: Invalid LC list"), 1);
    EXPECT_EQ(slurp(out), "earlier") << "nothing written";
  }
  EXPECT_FALSE(automatic_cfg_merged(nullptr));
  // The file named here holds a valid array by now, so the null result comes from the target being
  // an object.
  vb::JsonPtr target(cJSON_CreateObject());
  EXPECT_EQ(append_json_file(target.get(), root.path("/app/config/automatic_control.json").c_str(), "P."), nullptr)
      << "the target must be an array";
  // The prefix reaches nested objects through the array, but a "name" that is a number stays as it
  // is.
  vb::JsonPtr item(cJSON_Parse(R"({"name":"a","kids":[{"name":"b"},{"name":5}]})"));
  add_prefix_to_name(item.get(), "M.");
  EXPECT_EQ(canon(vb::JsonText(cJSON_PrintUnformatted(item.get())).get()),
            canon(R"({"name":"M.a","kids":[{"name":"M.b"},{"name":5}]})"));
}

// ---- the plan key info --------------------------------------------------------------------

TEST(PlanKeyInfo, TheCurrentSegmentFillsTheKeyInfo) {
  vb::test::CabinetSite c;
  tagdb_connect_settings_tag_io();
  vb::test::ScopedTimeZone tz;
  c.clock.clock->set_epoch_ms(1773489600000);  // 2026-03-14 12:00:00 UTC
  c.set_ems("SOCmax", 90, TYPE_TAG_FLOAT);
  c.set_ems("SOCmin", 10, TYPE_TAG_FLOAT);
  // A reference into the global settings, so the change of StHour further down acts on the same
  // segment. Slot 1 is also the index expected in key_info.
  tou_seg_t &s = g_usercfg_variant.tou[1];
  s.StHour = 8;
  s.EnHour = 16;
  s.Power = 250;
  s.RePower = 25;
  // Both limits lie outside the EMS range of 10 to 90, so 95 is lowered to 90 and 5 is raised to
  // 10.
  s.SocUp = 95;
  s.SocLower = 5;
  EXPECT_EQ(update_plan_cfg(nullptr), 250.0);
  EXPECT_EQ(key_info.index, 1);
  EXPECT_EQ(key_info.power, 250);
  EXPECT_EQ(key_info.repower, 25);
  EXPECT_EQ(key_info.socup, 90) << "held within the EMS limits";
  EXPECT_EQ(key_info.soclower, 10);
  EXPECT_EQ(key_info.last_index, -1) << "the readers keep it";
  EXPECT_EQ(c.program("current plan: [power:250 kw] [repower:25 kw] [soc_up: 90] [soc_low: 10]"), 1);

  // The clock has not moved: noon lies within 8 to 16 but before 13, so no segment applies and
  // index, power and return value fall back to -1, 0 and 0.0.
  s.StHour = 13;
  EXPECT_EQ(update_plan_cfg(nullptr), 0.0);
  EXPECT_EQ(key_info.index, -1);
  EXPECT_EQ(key_info.power, 0);
  EXPECT_EQ(c.program("没有发现策略"), 1);
  tzset();
}

TEST(DirectoryHelpers, SizeAndFirstNameOfTheRegularFilesDirectlyInside) {
  vb::test::TempRoot root;
  const std::string dir = root.path("/export");
  vb::test::spit(dir + "/b", std::string(10, 'x'));
  vb::test::spit(dir + "/a", std::string(20, 'y'));
  vb::test::spit(dir + "/sub/c", std::string(100, 'z'));  // not entered
  // Filled beforehand to show that the call overwrites it.
  char first[256] = "stale";
  // 10 + 20 bytes; counting sub/c as well would give 130. The name reported is "a", although "b"
  // was written first.
  EXPECT_EQ(get_dir_size(dir.c_str(), first), 30);
  EXPECT_STREQ(first, "a");
  EXPECT_EQ(is_dir(dir.c_str()), 1);
  EXPECT_EQ(is_dir((dir + "/a").c_str()), 0);
  EXPECT_EQ(is_dir((dir + "/none").c_str()), 0);

  // Writing a file and removing it again leaves an empty directory behind. That gives size 0 and
  // clears the name left by the earlier call, whereas a missing directory gives -1.
  vb::test::spit(root.path("/empty/.keep"), "");
  std::remove(root.path("/empty/.keep").c_str());
  EXPECT_EQ(get_dir_size(root.path("/empty").c_str(), first), 0);
  EXPECT_STREQ(first, "");
  EXPECT_EQ(get_dir_size(root.path("/none").c_str(), first), -1);
}
