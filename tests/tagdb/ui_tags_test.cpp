// UI point configuration: loading "/app/config/ui_tags_config.json" and
// deciding, per device and point, whether the point is shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/ui_tags.h"

namespace {

// Checks how a UI configuration file decides whether a point is shown. LoadAndDecide writes the
// file of each Case, loads it with ui_tag_cfg_init and puts its queries to ui_tag_show; the other
// tests cover the set insertion and the reset. The loaded lists are process-wide state that
// ui_tag_show reads without being handed them, so they are reset around each test and before each
// case.
struct Query {
  const char *tag;
  const char *no;
  const char *type;
  const char *sub;  // NULL: the device has no child type
  int shown;
};

struct Case {
  const char *name;
  std::optional<std::string> file;  // nullopt: no file
  // 0 when both lists are arrays, -1 without a file, -2 when the text does not parse as plain
  // JSON, -3 when a list is missing or is no array. With -3 an already loaded "no_tags" stays in
  // force.
  int init_rc;
  std::vector<Query> queries;
};

class UiTags : public ::testing::Test {
 protected:
  // Reset on both sides, so a test neither starts from lists loaded earlier nor leaves its own to
  // the next one.
  UiTags() { vb::tagdb::ui_tag_cfg_reset(); }
  ~UiTags() override { vb::tagdb::ui_tag_cfg_reset(); }
  vb::test::TempRoot root_;
};

TEST_F(UiTags, LoadAndDecide) {
  // An entry without its key, or with a number where a text is due, is skipped: device 11
  // therefore keeps showing everything. An entry with a key but no "tag_no" does count, as an
  // empty list, and hides every point of device 10.
  const char *with_both = R"({
    "no_tags": [{"no": "7", "tag_no": ["Ua", "P"]}, {"no": "9", "tag_no": []}, {"no": "10"},
                {"tag_no": ["Ua"]}, {"no": 11, "tag_no": ["Ua"]}],
    "type_tags": [{"type": "PCS", "tag_no": ["P"]}, {"type": "PCS", "sub_type": "DCDC", "tag_no": ["Q"]},
                  {"sub_type": "BAU", "tag_no": ["Soc"]}, {"type": "BMS", "sub_type": "", "tag_no": ["Soc"]}]
  })";
  // The expected answers are 0 for hidden, 1 for listed under the device number and 4 for listed
  // under the class. When no list applies the point is shown, with 2 if the query has a child type
  // and 3 if it has none. The number is looked up first: "P" of device 7 gives 1 by number, and of
  // device 1 gives 4 by class.
  const Case cases[] = {
      {"no file: everything shown", std::nullopt, -1,
       {{"P", "1", "PCS", nullptr, 3}, {"P", "1", "PCS", "DCDC", 2}, {"Ua", "7", "METER", nullptr, 3}}},
      {"by device number", R"({"no_tags": [{"no": "7", "tag_no": ["Ua"]}]})", -3,
       {{"Ua", "7", "METER", nullptr, 1},
        {"Ub", "7", "METER", nullptr, 0},
        {"Ua", "7", "METER", "X", 1},
        {"Ub", "8", "METER", nullptr, 3},
        {"Ub", "70", "METER", nullptr, 3}}},
      {"class without child type", R"({"no_tags": [], "type_tags": [{"type": "PCS", "tag_no": ["P"]}]})", 0,
       {{"P", "1", "PCS", nullptr, 4},
        {"Q", "1", "PCS", nullptr, 0},
        {"P", "1", "PCS", "DCDC", 2},  // class.child not configured: all shown
        {"Q", "1", "PCS", "DCDC", 2},
        {"P", "1", "BMS", nullptr, 3}}},
      {"class narrowed to a child type",
       R"({"no_tags": [], "type_tags": [{"type": "PCS", "sub_type": "DCDC", "tag_no": ["P"]}]})", 0,
       {{"P", "1", "PCS", "DCDC", 4},
        {"Q", "1", "PCS", "DCDC", 0},
        {"P", "1", "PCS", "AC", 2},
        // A PCS without child type is not judged by the DCDC entry.
        {"P", "1", "PCS", nullptr, 3},
        {"Q", "1", "PCS", nullptr, 3}}},
      {"number before class, empty lists, skipped entries, empty child type", with_both, 0,
       {{"Ua", "7", "PCS", nullptr, 1},
        {"P", "7", "PCS", "DCDC", 1},
        {"Q", "7", "PCS", "DCDC", 0},  // listed by number: the class entry does not apply
        {"Ua", "9", "PCS", nullptr, 0},
        {"P", "9", "PCS", nullptr, 0},
        {"Ua", "10", "PCS", nullptr, 0},  // no "tag_no": empty
        {"Ua", "11", "METER", nullptr, 3},  // a number that is not a text is no entry
        {"P", "1", "PCS", nullptr, 4},
        {"Q", "1", "PCS", nullptr, 0},
        {"Q", "1", "PCS", "DCDC", 4},
        {"P", "1", "PCS", "DCDC", 0},
        {"Soc", "1", "BMS", "", 4},
        {"Volt", "1", "BMS", "", 0},
        {"Soc", "1", "BMS", nullptr, 3},
        {"Soc", "1", "BMS", "BAU", 2}}},
      {"type_tags not an array keeps no_tags",
       R"({"no_tags": [{"no": "7", "tag_no": ["Ua"]}], "type_tags": {"type": "PCS", "tag_no": ["P"]}})", -3,
       {{"Ua", "7", "PCS", nullptr, 1}, {"Ub", "7", "PCS", nullptr, 0}, {"P", "1", "PCS", nullptr, 3}}},
      {"no_tags not an array loads nothing",
       R"({"no_tags": {"no": "7", "tag_no": ["Ua"]}, "type_tags": [{"type": "PCS", "tag_no": ["P"]}]})", -3,
       {{"Ub", "7", "PCS", nullptr, 3}, {"Q", "1", "PCS", nullptr, 3}}},
      {"leading comment", "// ui\n{\"no_tags\": [{\"no\": \"7\", \"tag_no\": []}]}", -2,
       {{"Ua", "7", "PCS", nullptr, 3}}},
      {"trailing comment", "{\"no_tags\": [{\"no\": \"7\", \"tag_no\": []}]}\n/* end */\n", -2,
       {{"Ua", "7", "PCS", nullptr, 3}}},
      {"not JSON", "{\"no_tags\": [", -2, {{"Ua", "7", "PCS", nullptr, 3}}},
      {"empty file", "", -2, {{"Ua", "7", "PCS", nullptr, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vb::tagdb::ui_tag_cfg_reset();
    const std::string path = root_.path("/app/config/ui_tags_config.json");
    // The path is the same for all rows, so a row without a file must not find the one an earlier
    // row wrote.
    std::remove(path.c_str());
    // Tests whether there is a text, not whether it is empty: an empty text still makes a file,
    // which gives -2 and not the -1 of a missing one.
    if (c.file) vb::test::spit(path, *c.file);
    EXPECT_EQ(ui_tag_cfg_init(), c.init_rc);
    for (const Query &q : c.queries) {
      SCOPED_TRACE(std::string(q.no) + "/" + q.type + "/" + (q.sub ? q.sub : "(none)") + "/" + q.tag);
      EXPECT_EQ(ui_tag_show(q.tag, q.no, q.type, q.sub), q.shown);
    }
  }
}

TEST_F(UiTags, AddHashReportsPresenceAndLogs) {
  vb::test::LogLevelGuard levels;
  // The line for a new key is logged at LOG_INFO, so the level is raised to let it through.
  g_proto_log_level = LOG_DEBUG;
  vb::LogCapture cap;
  ui_tag_set set;
  char ptr[32];
  // The log lines carry the set's address as %p prints it, so the expected text is built in the
  // same way.
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(&set));
  const auto lines = [&](int level, const std::string &text) {
    int n = 0;
    // The mask drops the facility bits and leaves the level. Needles that end in a newline match
    // the whole key, so "7.Ua" cannot match a longer one.
    for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(text) != std::string::npos) ++n;
    return n;
  };

  EXPECT_EQ(add_hash(&set, "7.Ua"), 0);
  // The result is 1 for a key already there, 0 for a new one and negative for a null argument. A
  // repeat leaves the set as it was, but is logged at error level.
  EXPECT_EQ(add_hash(&set, "7.Ua"), 1);
  EXPECT_EQ(add_hash(&set, "7.Ub"), 0);
  EXPECT_EQ(set, (ui_tag_set{"7.Ua", "7.Ub"}));
  EXPECT_EQ(lines(LOG_INFO, std::string("hash_intptr_addptr ok, ") + ptr + "->7.Ua\n"), 1);
  EXPECT_EQ(lines(LOG_ERR, std::string("hash_intptr_findptr ok, ") + ptr + "->7.Ua\n"), 1);

  EXPECT_LT(add_hash(&set, nullptr), 0);
  EXPECT_LT(add_hash(nullptr, "x"), 0);
  EXPECT_EQ(lines(LOG_ERR, "hash_intptr_addptr failed, "), 2);
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(UiTags, ResetShowsEverythingAgain) {
  vb::test::spit(root_.path("/app/config/ui_tags_config.json"),
                 R"({"no_tags": [{"no": "7", "tag_no": []}], "type_tags": [{"type": "PCS", "tag_no": []}]})");
  ASSERT_EQ(ui_tag_cfg_init(), 0);
  // An empty "tag_no" hides everything its entry covers: device 7 by its number, device 1 by the
  // class PCS. Both must be hidden first, or the 3 after the reset would prove nothing.
  ASSERT_EQ(ui_tag_show("P", "7", "PCS", nullptr), 0);
  ASSERT_EQ(ui_tag_show("P", "1", "PCS", nullptr), 0);
  vb::tagdb::ui_tag_cfg_reset();
  EXPECT_EQ(ui_tag_show("P", "7", "PCS", nullptr), 3);
  EXPECT_EQ(ui_tag_show("P", "1", "PCS", nullptr), 3);
  // NULL class and point count as empty texts; a NULL number matches no device.
  EXPECT_EQ(ui_tag_show(nullptr, nullptr, nullptr, nullptr), 3);
}

}  // namespace
