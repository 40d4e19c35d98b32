// Device queries: counts by class and child type, the live-value pointer
// of a tag, and the group test over the group device tree.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "tagdb/dev_query.h"
#include "tagdb/channel_pool.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Class texts no other test uses, so the process-wide counts are ours.
std::string fresh(const char *prefix) {
  // One counter serves all prefixes, so two calls never return the same text: "PCS_q1" may be
  // followed by "PV_q2".
  static std::atomic<int> n{0};
  return std::string(prefix) + "_q" + std::to_string(++n);
}

// Looked up by name on each call rather than kept in a pointer, because another test may have
// emptied the root in between.
channel_t *chan() { return vb::test::root_channel("DEVQUERY", PROTOCOL_TYPE_MODBUS_TCP); }

device_t *device(channel_t *c, const std::string &cls, const char *child = nullptr) {
  device_t *d = vb::tagdb::add_device(c, fresh("DQ").c_str(), cls.c_str());
  // Without a child argument the field stays as add_device left it, which the child-type test uses
  // for its device without one.
  if (child != nullptr) d->dev_child_type = vb::tagdb::keep_text(child);
  return d;
}

int lines_with(const vb::LogCapture &cap, int level, const std::string &needle) {
  int n = 0;
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & 7) == level && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(DevQuery, CountsByClass) {
  const std::string pcs = fresh("PCS"), pv = fresh("PV");
  device(chan(), pcs);
  device(chan(), pcs);
  device(chan(), pcs);
  device(chan(), pv);
  // Same class as the three above, but attached with false, so the expected count stays 3 instead
  // of rising to 4.
  device_t *unlisted = vb::tagdb::new_device();
  unlisted->dev_type = vb::tagdb::keep_text(pcs.c_str());
  ASSERT_TRUE(vb::tagdb::attach_device(chan(), unlisted, false));

  std::string lower = pcs;
  // The cast is needed because tolower is undefined for negative char values.
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(get_same_type_devs_cnt(pcs.c_str()), 3) << "an unlisted device does not count";
  EXPECT_EQ(get_same_type_devs_cnt(pv.c_str()), 1);
  // The class is compared with case, so the lower-cased text matches nothing.
  EXPECT_EQ(get_same_type_devs_cnt(lower.c_str()), 0);
  EXPECT_EQ(get_same_type_devs_cnt(fresh("NONE").c_str()), 0);

  vb::LogCapture cap;
  // A null class gives -1 and an error line, which keeps a bad call apart from a count of zero.
  EXPECT_EQ(get_same_type_devs_cnt(nullptr), -1);
  EXPECT_EQ(lines_with(cap, LOG_ERR, "Invalid param ,need a specific type"), 1);
}

TEST(DevQuery, CountsByChildType) {
  const std::string meter = fresh("METER");
  device(chan(), meter, "GRID");
  device(chan(), meter, "GRID");
  device(chan(), meter);  // no child type
  // Right child type, wrong class: both must match, so "GRID" counts 2 and not 3.
  device(chan(), fresh("OTHER"), "GRID");
  struct Case {
    const char *main;  // NULL: the argument is NULL; "@": the class made above
    const char *child;
    int want;
  };
  // An empty child text must not match the device that has no child type, and "grid" must not
  // match "GRID".
  const Case cases[] = {
      {"@", "GRID", 2}, {"@", "TRAS_LV", 0}, {"@", "", 0}, {"@", "grid", 0}, {nullptr, "GRID", -1}, {"@", nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.main ? c.main : "(null)") + "/" + (c.child ? c.child : "(null)"));
    // A new capture per case keeps the error lines of one case out of the next one's count.
    vb::LogCapture cap;
    // The class name is made at run time, so the static table can only hold a placeholder for it.
    // A null argument is passed on separately below, since a std::string cannot represent it.
    const std::string main = c.main != nullptr && std::string(c.main) == "@" ? meter : (c.main ? c.main : "");
    EXPECT_EQ(get_same_child_type_devs_cnt(c.main ? main.c_str() : nullptr, c.child), c.want);
    EXPECT_EQ(lines_with(cap, LOG_ERR, "Invalid param ,need a specific type"), c.want < 0 ? 1 : 0);
  }
}

TEST(DevQuery, LiveValuePointer) {
  device_t *dev = device(chan(), fresh("X"));
  tag_t *i = vb::tagdb::add_tag(dev, "I", TYPE_TAG_INT);
  tag_t *d = vb::tagdb::add_tag(dev, "D", TYPE_TAG_FLOAT);
  ASSERT_NE(i, nullptr);
  ASSERT_NE(d, nullptr);
  // A tag is addressed as the device's number, a dot and the tag name.
  const std::string ki = std::string(dev->no) + ".I", kd = std::string(dev->no) + ".D";

  // The second argument states the type the caller will read, 0 for integer and 1 for double. A
  // mismatch yields null rather than a pointer to the wrong kind of value.
  EXPECT_EQ(get_tag_value_point_by_name(ki.c_str(), 1), nullptr) << "an integer tag asked for as double";
  EXPECT_EQ(get_tag_value_point_by_name(kd.c_str(), 0), nullptr);
  EXPECT_EQ(get_tag_value_point_by_name((std::string(dev->no) + ".Nope").c_str(), 0), nullptr);
  EXPECT_EQ(get_tag_value_point_by_name(nullptr, 0), nullptr);

  tag_cache *pi = get_tag_value_point_by_name(ki.c_str(), 0);
  tag_cache *pd = get_tag_value_point_by_name(kd.c_str(), 1);
  // The result is the address of the tag's own cache, not a copy, which is why the refreshes below
  // show through it.
  ASSERT_EQ(pi, &i->read_cache);
  ASSERT_EQ(pd, &d->read_cache);

  tag_value_t v{};
  v.type = TYPE_TAG_INT;
  v.value.to_int = 42;
  ASSERT_EQ(proto_set_tag(i, v, 1000), 0);
  EXPECT_EQ(pi->to_int(), 42) << "a later refresh is seen through the pointer";
  v.type = TYPE_TAG_FLOAT;
  v.value.to_float = 1.25;
  ASSERT_EQ(proto_set_tag(d, v, 1000), 0);
  EXPECT_DOUBLE_EQ(pd->to_float(), 1.25);
}

TEST(DevQuery, GroupHasPcs) {
  struct Case {
    const char *name;
    const char *tree;
    const char *group;
    int want;
  };
  // A match needs an "LC" entry at the top level whose own dev_tree holds a "PCS" with the group
  // as a string. In the second case the first controller's tree is empty, so the search has to go
  // on to the next one. A numeric group 1 does not match "1".
  const Case cases[] = {
      {"PCS of the group under a local controller",
       R"({"dev_tree":[{"type":"LC","dev_tree":[{"type":"PCS","group":"G2"},{"type":"PCS","group":"G1"}]}]})", "G1",
       1},
      {"second local controller",
       R"({"dev_tree":[{"type":"LC","dev_tree":[]},{"type":"LC","dev_tree":[{"type":"PCS","group":"G1"}]}]})", "G1",
       1},
      {"under an entry that is no local controller",
       R"({"dev_tree":[{"type":"EMS","dev_tree":[{"type":"PCS","group":"G1"}]}]})", "G1", 0},
      {"group is a number", R"({"dev_tree":[{"type":"LC","dev_tree":[{"type":"PCS","group":1}]}]})", "1", 0},
      {"another group", R"({"dev_tree":[{"type":"LC","dev_tree":[{"type":"PCS","group":"G2"}]}]})", "G1", 0},
      {"not a PCS", R"({"dev_tree":[{"type":"LC","dev_tree":[{"type":"BMS","group":"G1"}]}]})", "G1", 0},
      {"keys matched exactly", R"({"dev_tree":[{"Type":"LC","dev_tree":[{"type":"PCS","group":"G1"}]},
                                                {"type":"LC","dev_tree":[{"TYPE":"PCS","group":"G1"}]}]})",
       "G1", 0},
      {"LC without its own tree", R"({"dev_tree":[{"type":"LC"}]})", "G1", 0},
      {"no tree", R"({})", "G1", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vb::JsonPtr tree(cJSON_Parse(c.tree));
    ASSERT_TRUE(tree);
    vb::LogCapture cap;
    // Despite the function's name, 1 means that the group has a PCS and 0 that none was found.
    EXPECT_EQ(cur_group_not_exist_pcs(tree.get(), c.group), c.want);
    // The critical line, which says that the current group has no PCS, must appear exactly once
    // when the result is 0 and not at all otherwise.
    EXPECT_EQ(lines_with(cap, LOG_CRIT, std::string("当前组[") + c.group + "]没有PCS"), c.want ? 0 : 1);
  }
}
