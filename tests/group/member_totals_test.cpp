// A master's member totals: the members' values combined into the "EMS"
// tags by the watches (each refresh of a member tag recomputes over all
// members), and the fault flags of the main loop's 3 s block. Members are
// devices of the fixture's second channel; a refresh is a store with its
// callbacks run, as a member channel does it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/group.h"
#include "group/member_entry.h"
#include "group/member_sums.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::group::member_entry;

struct Member {
  const char *no;
  LC_TYPE type;
  int online;
  int disabled;
};

class MemberTotals : public ::testing::Test {
 protected:
  MemberTotals() : saved_ms_mode_(get_cabinet_info()->ms_mode) {
    for (const char *t : {"SOC", "SOH", "ActivePower", "ReactivePower", "MaxChargePower"})
      ems_.tag(t, TYPE_TAG_FLOAT);
    for (const char *t : {"OnOffStatus", "ConnectStatus"}) ems_.tag(t);
    for (const char *t : fault_status_sync_tab) ems_.tag(t);
  }
  ~MemberTotals() override { get_cabinet_info()->ms_mode = saved_ms_mode_; }

  // The member list, each member's "Online", and the tags the tables name
  // (floating values but "SOH", an integer, and the flags).
  void members(const std::vector<Member> &ms) {
    std::vector<lc_it> list;
    for (const Member &m : ms) {
      lc_it e = member_entry(m.no, m.no, m.type, "10.0.0.1");
      e.disabled = m.disabled;
      list.push_back(e);
      ems_.other(m.no, "Online")->read_cache.set_int(m.online);
      for (const char *t : lc_node_ave_sync_tab)
        ems_.other(m.no, t, std::strcmp(t, "SOH") == 0 ? TYPE_TAG_INT : TYPE_TAG_FLOAT);
      for (const char *t : lc_node_sum_sync_tab) ems_.other(m.no, t, TYPE_TAG_FLOAT);
      for (const char *t : lc_node_status_sync_tab) ems_.other(m.no, t);
      for (const char *t : fault_status_sync_tab) ems_.other(m.no, t);
    }
    list_.emplace(list);
  }
  // The member stores a value: its refresh callbacks run on this thread.
  void refresh(const std::string &no, const std::string &tag, double v) { reflush_data_up(put(no, tag, v)); }
  // Sets a member value without callbacks.
  tag_t *put(const std::string &no, const std::string &tag, double v) {
    tag_t *t = ems_.other(no, tag);
    if (t->data_type == TYPE_TAG_INT)
      t->read_cache.set_int(static_cast<int64_t>(v));
    else
      t->read_cache.set_float(v);
    return t;
  }
  double ems(const std::string &tag) {
    EXPECT_TRUE(ems_.settled());
    tag_t *t = ems_.tag(tag);
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  int lines(int level, const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::EmsDevice ems_;
  std::optional<vb::ScopedLcList> list_;

 private:
  int saved_ms_mode_;
};

const std::vector<Member> kThree = {
    {"LC1", eLC_TYPE_LC, 1, 0}, {"LC2", eLC_TYPE_VLC, 1, 0}, {"LC3", eLC_TYPE_LC, 0, 0}};

}  // namespace

TEST(MemberTotalsNames, TheTagNameIsWhatFollowsTheFirstPoint) {
  struct Row {
    const char *text, *name;
  };
  const Row rows[] = {{"EMS.SOC", "SOC"}, {"LC3.BMS1.RkSoc", "BMS1.RkSoc"}, {"SOC", "SOC"}, {".SOC", ".SOC"},
                      {"LC1.", ""}};
  for (const Row &row : rows) {
    char *name = extract_tag_name(row.text);
    ASSERT_NE(name, nullptr) << row.text;
    EXPECT_STREQ(name, row.name) << row.text;
    EXPECT_NE(name, row.text) << "a copy";
    std::free(name);
  }
  EXPECT_EQ(extract_tag_name(nullptr), nullptr);
}

TEST_F(MemberTotals, EachRefreshRecombinesEveryCountingMember) {
  members(kThree);
  ASSERT_EQ(lc_variant_cb_register(nullptr), 0);
  put("LC1", "SOC", 50);
  put("LC3", "SOC", 70);  // offline
  struct Row {
    const char *what;
    const char *no, *tag;
    double v;
    const char *ems_tag;
    double want;
  };
  const Row rows[] = {
      {"the average skips a member at 0 and an offline one", "LC2", "SOC", 0, "SOC", 50},
      {"a second reading above 0 counts", "LC2", "SOC", 60, "SOC", 55},
      {"an integer tag's average is written as an integer", "LC1", "SOH", 97, "SOH", 97},
      {"... cut towards 0", "LC2", "SOH", 98, "SOH", 97},
      {"the sum over the counting members", "LC1", "ActivePower", 10, "ActivePower", 10},
      {"... and the second", "LC2", "ActivePower", 20.5, "ActivePower", 30.5},
      {"an offline member's value does not count", "LC3", "ActivePower", 100, "ActivePower", 30.5},
      {"a value that is no number is no reading", "LC1", "ActivePower", std::nan(""), "ActivePower", 20.5},
      {"OR: one counting member connected", "LC2", "ConnectStatus", 1, "ConnectStatus", 1},
      {"... none connected", "LC2", "ConnectStatus", 0, "ConnectStatus", 0},
      {"... an offline member's connection does not count", "LC3", "ConnectStatus", 1, "ConnectStatus", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    refresh(row.no, row.tag, row.v);
    EXPECT_DOUBLE_EQ(ems(row.ems_tag), row.want);
  }

  // Every member offline: the average has no member and is 0.
  put("LC1", "Online", 0);
  put("LC2", "Online", 0);
  refresh("LC1", "SOC", 40);
  EXPECT_EQ(ems("SOC"), 0);
  // A disabled member does not count either.
  list_.reset();
  members({{"LC1", eLC_TYPE_LC, 1, 1}, {"LC2", eLC_TYPE_LC, 1, 0}});
  put("LC1", "SOC", 80);
  refresh("LC2", "SOC", 30);
  EXPECT_EQ(ems("SOC"), 30);
}

TEST_F(MemberTotals, TheGroupModeSaysWhichMembersASumCounts) {
  members(kThree);
  ASSERT_EQ(lc_variant_cb_register(nullptr), 0);
  put("LC1", "ActivePower", 10);
  struct Row {
    int ms_mode;
    double want;
  };
  for (const Row row : {Row{0, 30}, Row{1, 20}, Row{2, 0}, Row{0, 30}}) {
    SCOPED_TRACE(row.ms_mode);
    get_cabinet_info()->ms_mode = row.ms_mode;
    refresh("LC2", "ActivePower", 20);
    EXPECT_EQ(ems("ActivePower"), row.want);
  }
}

TEST_F(MemberTotals, RegistrationTellsWhatItCannotWatch) {
  // A device number holds 31 characters: a longer member number is cut in
  // the context and names no device; a tag name of 64 characters or more
  // is not registered.
  const std::string long_no(40, 'L'), longer_no(60, 'M');
  std::vector<lc_it> list = {member_entry("LC1", "a", eLC_TYPE_LC, "10.0.0.1"),
                             member_entry(long_no.c_str(), "b", eLC_TYPE_LC, "10.0.0.2"),
                             member_entry(longer_no.c_str(), "c", eLC_TYPE_LC, "10.0.0.3"),
                             member_entry("LC4", "d", eLC_TYPE_LC, "10.0.0.4")};
  const vb::ScopedLcList scoped(list);
  for (const char *no : {"LC1", "LC4"}) {
    ems_.other(no, "SOC", TYPE_TAG_FLOAT);
    ems_.other(no, "Online")->read_cache.set_int(1);
  }
  ems_.other("LC4", "SOH", TYPE_TAG_FLOAT);  // LC1 has no "SOH"
  const char *const tags[] = {"SOC", "SOH"};
  EXPECT_EQ(lc_collector_variant_monitor_add(nullptr, tags, 2, lc_data_ave_tab_cb), 0);
  EXPECT_STREQ(lc_contex[0], "LC1");
  EXPECT_EQ(std::string(lc_contex[1]), long_no.substr(0, 31));
  EXPECT_STREQ(lc_contex[3], "LC4");
  EXPECT_EQ(lines(LOG_WARNING, "lc no truncated: " + long_no), 1);
  EXPECT_EQ(lines(LOG_ERR, "vlc add monitor fail:LC1.SOH"), 1);
  EXPECT_EQ(lines(LOG_ERR, "vlc add monitor fail:" + long_no + ".SO"), 2);
  EXPECT_EQ(lines(LOG_ERR, "node_name too long: " + longer_no + ".SO"), 2);
  // The others go on: the watches of the members after the failures work.
  put("LC1", "SOC", 20);
  refresh("LC4", "SOC", 40);
  EXPECT_EQ(ems("SOC"), 30);
  refresh("LC4", "SOH", 90);
  EXPECT_EQ(ems("SOH"), 90);
}

TEST_F(MemberTotals, FaultFlagsNeedEveryEnabledMemberButOneFireIsTheGroups) {
  int fire_stores = 0;
  struct Row {
    const char *what;
    std::vector<Member> members;
    std::vector<int> cha, fire;  // each member's "ProhibiteCha" and "Fire"
    int ems_cha, ems_fire;
  };
  const Row rows[] = {
      {"every enabled member prohibits: the group does", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 0}},
       {1, 1}, {0, 0}, 1, 0},
      {"one does not: the group does not", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 0}}, {1, 0}, {0, 0}, 0, 0},
      {"an offline member still counts", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 0, 0}}, {1, 0}, {0, 0}, 0, 0},
      {"a disabled one does not", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 1}}, {1, 0}, {0, 0}, 1, 0},
      {"the one enabled member's fire is the group's", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 1}}, {0, 0},
       {1, 0}, 0, 1},
      {"a fire on one of two enabled members is the group's", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 0}},
       {0, 0}, {0, 1}, 0, 1},
      {"a fire on a disabled member is not", {{"A", eLC_TYPE_LC, 1, 0}, {"B", eLC_TYPE_LC, 1, 1}}, {0, 0}, {0, 1}, 0,
       0},
      {"every member disabled: the prohibitions stand, no fire", {{"A", eLC_TYPE_LC, 1, 1}, {"B", eLC_TYPE_LC, 1, 1}},
       {0, 0}, {1, 1}, 1, 0},
      {"an empty group: nothing", {}, {}, {}, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    list_.reset();
    members(row.members);
    for (std::size_t i = 0; i < row.members.size(); ++i) {
      put(row.members[i].no, "ProhibiteCha", row.cha[i]);
      put(row.members[i].no, "Fire", row.fire[i]);
    }
    // The flags nobody set: every member 1, so they follow the group.
    for (const Member &m : row.members) put(m.no, "BmsLimited", 1);
    EXPECT_EQ(check_ems_and_fault_word_tag_status(), 0);
    EXPECT_EQ(ems("ProhibiteCha"), row.ems_cha);
    EXPECT_EQ(ems("Fire"), row.ems_fire);
    EXPECT_EQ(ems("BmsLimited"), row.members.empty() ? 0 : 1);
  }

  // A flag is written only when it changes.
  ASSERT_EQ(collector_variant_monitor_add_one_with_par(
                nullptr, "EMS.Fire", [](char *, tag_value_t *, void *n) -> void * {
                  ++*static_cast<int *>(n);
                  return nullptr;
                },
                &fire_stores, 1),
            0);
  list_.reset();
  members({{"A", eLC_TYPE_LC, 1, 0}});
  put("A", "Fire", 1);
  for (int i = 0; i < 3; ++i) {
    check_ems_and_fault_word_tag_status();
    ASSERT_TRUE(ems_.settled());
  }
  EXPECT_EQ(ems("Fire"), 1);
  EXPECT_EQ(fire_stores, 1);
}

// Three channel threads refresh their members' powers at once: the write
// queued last is computed from the newest values of all three.
TEST_F(MemberTotals, RefreshesFromThreeChannelsAtOnceEndOnTheNewestSum) {
  members({{"LC1", eLC_TYPE_LC, 1, 0}, {"LC2", eLC_TYPE_LC, 1, 0}, {"LC3", eLC_TYPE_LC, 1, 0}});
  ASSERT_EQ(lc_variant_cb_register(nullptr), 0);
  constexpr int kRounds = 300;
  {
    std::vector<std::jthread> channels;
    for (int c = 1; c <= 3; ++c)
      channels.emplace_back([this, c] {
        tag_t *t = ems_.other("LC" + std::to_string(c), "ActivePower");
        for (int i = 1; i <= kRounds; ++i) {
          tag_value_t v{};
          v.type = 1;
          v.value.to_float = c * 1000.0 + i;
          proto_set_tag_no_scale_offset(t, v, 0);
        }
      });
  }
  EXPECT_DOUBLE_EQ(ems("ActivePower"), 6000.0 + 3 * kRounds);
}
