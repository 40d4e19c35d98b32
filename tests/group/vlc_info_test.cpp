// The records of the virtual local controllers: their set-up from the
// member list (BMS number, settings list, power-control view), the lookups
// in the device-group file, the callback registration by name, the
// power-sync queue on the injected clock and the zero set-points. The VLC
// devices live on an "LC" channel whose thread does not run, so the writes
// the set-up and the zero-power routine queue stay in its write list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/member_entry.h"
#include "group/vlc_info.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "support/test_support.h"
#include "tagdb/channel.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::eventually;
using vb::test::group::member_entry;

// The tags the power-control view binds, with their data types.
struct TagType {
  const char *name;
  int type;
};
// The order matters to the binding test below: its expected codes are -100 minus a tag's place in
// this table, counted from 1. SetPower is fifth and gives -105, BmsPowerLimit seventh and gives
// -107, SetPhaseCPower last and gives -117.
constexpr TagType kViewTags[] = {
    {"OnOff", TYPE_TAG_INT},           {"SysStatus", TYPE_TAG_INT},         {"ProhibiteCha", TYPE_TAG_INT},
    {"ProhibiteDisc", TYPE_TAG_INT},   {"SetPower", TYPE_TAG_FLOAT},        {"PowerLimit", TYPE_TAG_FLOAT},
    {"BmsPowerLimit", TYPE_TAG_INT},   {"MaxChargePower", TYPE_TAG_FLOAT},  {"MaxDischaPower", TYPE_TAG_FLOAT},
    {"BmsLimitedCh", TYPE_TAG_INT},    {"BmsLimitedDc", TYPE_TAG_INT},      {"SOCmax", TYPE_TAG_FLOAT},
    {"SOCmin", TYPE_TAG_FLOAT},        {"SetRePower", TYPE_TAG_FLOAT},      {"SetPhaseAPower", TYPE_TAG_FLOAT},
    {"SetPhaseBPower", TYPE_TAG_FLOAT}, {"SetPhaseCPower", TYPE_TAG_FLOAT},
};

// What a registered callback saw.
struct Seen {
  std::string name;
  void *par;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
// Has the signature of a tag callback. The name is copied into a string, so an entry stays valid
// whatever becomes of the caller's buffer, while par is kept as the bare pointer so that a test
// can compare its address. The value is ignored.
void *record(char *name, tag_value_t *, void *par) {
  std::lock_guard lk(g_seen_mu);
  g_seen.push_back({name, par});
  return nullptr;
}

// The member list, the VLC devices and their BMS and PCS, the device-group
// file under a temporary root, the cabinet's variant; records, queue,
// member list, cabinet settings and tags as they were afterwards.
class VlcInfo : public ::testing::Test {
 protected:
  // chan_ is declared last, so channel() runs once the temporary root, the log capture and the tag
  // guard exist. The callback list is global and must be emptied here, or entries of an earlier
  // test would be counted.
  VlcInfo() : chan_(channel()) {
    vb::business_log_reset_for_test();
    vb::group::vlc_info_reset_for_test();
    std::lock_guard lk(g_seen_mu);
    g_seen.clear();
  }
  // The body runs before the members are destroyed, so the records are reset while the member
  // list, the tags and the temporary root they were built from are still there.
  ~VlcInfo() override {
    vb::group::vlc_info_reset_for_test();
    vb::business_log_reset_for_test();
  }

  static channel_t *channel() {
    static channel_t *chan = nullptr;
    // The static pointer outlives a test, but the channel may have left the tag tree in the
    // meantime. It is used again only if it is still in the root; otherwise a new one is added.
    if (chan == nullptr || !vb::test::in_root(chan))
      chan = vb::tagdb::add_channel(vb::tagdb::make_root(), "VLCINFO", PROTOCOL_TYPE_LC, "lc");
    return chan;
  }
  device_t *device(const std::string &no, const char *type = "LC") {
    return vb::tagdb::add_device(chan_, no.c_str(), type);
  }
  // A VLC device with the view's tags but drop, and retyped with the other type.
  void vlc_device(const std::string &no, const char *drop = nullptr, const char *retyped = nullptr) {
    device_t *d = device(no);
    for (const TagType &t : kViewTags) {
      if (drop != nullptr && std::strcmp(t.name, drop) == 0) continue;
      // 1 - type swaps the two data types, which works only while their constants are 0 and 1. The
      // tag then exists under the right name with the wrong type, a different failure from a
      // dropped tag.
      const bool other = retyped != nullptr && std::strcmp(t.name, retyped) == 0;
      vb::tagdb::add_tag(d, t.name, other ? 1 - t.type : t.type, vb::tagdb::tag_list::rw);
    }
    vb::tagdb::add_tag(d, "Installedcab_coeff", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  }
  // emplace destroys the previous ScopedLcList before it builds the next, so two are never in
  // force together and a loop can call this for each row.
  void members(std::vector<lc_it> list) { list_.emplace(std::move(list)); }
  static void ms_mode(int mode) { get_cabinet_info()->ms_mode = mode; }
  void group_file(const std::string &dev_tree) {
    vb::test::spit(root_.path("/app/config/dev_group_info.json"), R"({"dev_tree":)" + dev_tree + "}");
  }
  int business(const std::string &text) const { return log_.count(vb::LOG_STREAM_BUSINESS, text); }

  // Members are destroyed in reverse order: the member list goes first and the temporary root
  // last, so the guards in between still have the directory while they restore their state.
  vb::test::TempRoot root_;
  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::CabinetGuard cabinet_;
  vb::test::TagDbGuard tags_;
  std::optional<vb::ScopedLcList> list_;
  channel_t *chan_;
};

}  // namespace

TEST_F(VlcInfo, TheStandardVariantNamesTheBmsAfterTheMember) {
  struct Row {
    int mode;
    int result;
    const char *no;   // of the VLC's record
    const char *bms;  // nullptr: none
  };
  const Row rows[] = {{MS_MODE_STD, 0, "VLC1", "VLC1.BMS"}, {2, -1, "", nullptr}};
  g_ems_log_level = LOG_DEBUG;
  vlc_device("VLC1");
  vb::tagdb::add_tag(device("VLC1.BMS", "BMS"), "SOC", TYPE_TAG_FLOAT);
  vb::tagdb::add_tag(device("VLC1.PCS", "PCS"), "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  members({member_entry("LC0", "LC0", eLC_TYPE_LC, "10.0.0.1"), member_entry("VLC1", "VLC1", eLC_TYPE_VLC, "")});
  // Mode 2 fails, yet the settings list and the view's number are expected in both rows: they are
  // filled in even when no BMS is found. Only the record's own number and its BMS stay empty. The
  // reset keeps the first row's record from answering for the second.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode);
    vb::group::vlc_info_reset_for_test();
    ms_mode(row.mode);
    EXPECT_EQ(vlc_device_init(get_pcs_ctrl_var()), row.result);
    const vlc_dev_info &r = g_vlc_info[1];  // the member's place
    EXPECT_STREQ(r.no, row.no);
    EXPECT_STREQ(r.ext_info, row.bms);
    EXPECT_STREQ(g_vlc_info[0].no, "") << "a local controller has no record";
    ASSERT_NE(r.cfg_list, nullptr) << "the settings list is made in every variant";
    EXPECT_EQ(std::string(r.cfg_list->cfg_file), root_.path("/app/config/lc_devs/VLC1/lc_user_cfg.json"));
    EXPECT_STREQ(r.pwer_ctr_info.no, "VLC1");
  }

  // The loop ended on the failing mode, so the record is set up again with a BMS before anything
  // is registered.
  vb::group::vlc_info_reset_for_test();
  ms_mode(MS_MODE_STD);
  ASSERT_EQ(vlc_device_init(get_pcs_ctrl_var()), 0);
  // The two forms of a name: one that starts with a dot is appended to the BMS number, so ".SOC"
  // becomes "VLC1.BMS.SOC"; the other is put after the member number and a dot, so "PCS.Online"
  // becomes "VLC1.PCS.Online".
  const char *const table[] = {".SOC", "PCS.Online"};
  EXPECT_EQ(vlc_collector_variant_monitor_add(get_pcs_ctrl_var(), table, 2, record, 1), 0);
  vantor_bridge_t *root = vb::tagdb::make_root();
  reflush_data_up(find_tag_by_name(root, "VLC1.BMS.SOC"));
  reflush_data_up(find_tag_by_name(root, "VLC1.PCS.Online"));
  // Taken only after both refreshes: record() locks the same mutex, which is not recursive, so
  // holding it during them would block a callback made on this thread.
  std::lock_guard lk(g_seen_mu);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].name, "VLC1.BMS.SOC");
  EXPECT_EQ(g_seen[1].name, "VLC1.PCS.Online");
  EXPECT_EQ(g_seen[0].par, &g_vlc_info[1]) << "the record is the context";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "vlc add monitor success:VLC1.BMS.SOC"), 1);
}

// The BMS is sought in the group of the PCS entry. A BAU there is taken first, a single BCU stands
// for itself, and several BCUs without a BAU give a name made from the group, "G1_BAU". B9 lies in
// G2 and must not count: with it, the row with one rack would have two. Without a PCS entry there
// is no group to search.
TEST_F(VlcInfo, TheGroupedVariantFindsTheBmsOfThePcsGroup) {
  struct Row {
    const char *what;
    std::string devices;  // of member VLC1 in the device-group file
    const char *bms;      // nullptr: none
  };
  const char *pcs = R"({"no":"PCS","type":"PCS","group":"G1"})";
  const char *b1 = R"({"no":"B1","type":"BMS","subtype":"BCU","group":"G1"})";
  const char *b2 = R"({"no":"B2","type":"BMS","subtype":"BCU","group":"G1"})";
  const char *u1 = R"({"no":"U1","type":"BMS","subtype":"BAU","group":"G1"})";
  const char *other = R"({"no":"B9","type":"BMS","subtype":"BCU","group":"G2"})";
  auto devs = [](std::vector<const char *> d) {
    std::string s = "[";
    // The string starts as "[", of size 1, so the first entry gets no comma and each later one
    // does.
    for (const char *e : d) s += (s.size() > 1 ? "," : "") + std::string(e);
    return s + "]";
  };
  const std::vector<Row> rows = {
      {"two racks", devs({pcs, b1, b2, other}), "VLC1.G1_BAU"},
      {"one rack", devs({pcs, b1, other}), "VLC1.B1"},
      {"a unit", devs({pcs, b1, b2, u1}), "VLC1.U1"},
      {"no PCS entry", devs({b1, b2}), nullptr},
  };
  vlc_device("VLC1");
  members({member_entry("VLC1", "VLC1", eLC_TYPE_VLC, "")});
  ms_mode(MS_MODE_DC);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Records and captured logs are cleared for each row, because the checks below expect exactly
    // one message per set-up.
    vb::group::vlc_info_reset_for_test();
    vb::business_log_reset_for_test();
    log_.clear();
    // LC9 comes first with an empty tree, so the lookup has to match the member's number and
    // cannot just take the first entry.
    group_file(R"([{"no":"LC9","dev_tree":[]},{"no":"VLC1","dev_tree":)" + row.devices + "}]");
    EXPECT_EQ(vlc_device_init(get_pcs_ctrl_var()), row.bms != nullptr ? 0 : -1);
    EXPECT_STREQ(g_vlc_info[0].ext_info, row.bms);
    if (row.bms != nullptr) {
      EXPECT_EQ(business(std::string("[虚拟从机]分组VLC1找到对应的BMS:") + row.bms), 1);
    } else {
      EXPECT_EQ(business("[虚拟从机]分组VLC1没有找到对应的BMS"), 1);
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "该分组[VLC1]没有找到对应的BMS设备"), 1);
    }
  }
  std::remove(root_.path("/app/config/dev_group_info.json").c_str());
  EXPECT_EQ(get_bms_no_by_lc_no("VLC1"), nullptr) << "no device-group file";
}

TEST_F(VlcInfo, ABindingFailureGivesItsCodeAndLeavesTheLaterVlcsUnbound) {
  struct Row {
    const char *what;
    const char *drop, *retyped;
    int result;
  };
  const Row rows[] = {
      {"no BmsPowerLimit", "BmsPowerLimit", nullptr, -107},
      {"SetPower an integer", nullptr, "SetPower", -105},
      {"no SetPhaseCPower", "SetPhaseCPower", nullptr, -117},
      {"OnOff a double", nullptr, "OnOff", -101},
      {"a whole template", nullptr, nullptr, 0},  // last: the view below is bound
  };
  ms_mode(MS_MODE_STD);
  vlc_device("VLCOK");
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Devices stay on the channel from row to row, so each row takes a new number. With a shared
    // one, a tag added by an earlier row would fill the gap this row needs.
    const std::string no = "VLCB" + std::to_string(++n);
    vlc_device(no, row.drop, row.retyped);
    // The faulty VLC is listed before the good one, so VLCOK at place 1 shows whether the set-up
    // went on after the failure.
    members({member_entry(no.c_str(), no.c_str(), eLC_TYPE_VLC, ""),
             member_entry("VLCOK", "VLCOK", eLC_TYPE_VLC, "")});
    vb::group::vlc_info_reset_for_test();
    EXPECT_EQ(vlc_device_init(get_pcs_ctrl_var()), row.result);
    EXPECT_EQ(g_vlc_info[1].pwer_ctr_info.on_off == nullptr, row.result != 0) << "the VLC after the failure";
  }
  // A bound view reads the tags' live values.
  tag_t *limit = find_tag_by_name(vb::tagdb::make_root(), "VLCOK.PowerLimit");
  limit->read_cache.set_float(42.5);
  // The view holds the address of the tag's read cache, not a copy. That is why 42.5, stored after
  // the binding, can be read through it.
  EXPECT_EQ(g_vlc_info[1].pwer_ctr_info.limit_power, &limit->read_cache);
  EXPECT_EQ(g_vlc_info[1].pwer_ctr_info.limit_power->to_float(), 42.5);
  EXPECT_EQ(get_tag_value_point_by_tagname("VLCOK", "PowerLimit", TYPE_TAG_INT), nullptr) << "another type";
  EXPECT_EQ(get_tag_value_point_by_tagname(std::string(60, 'V').c_str(), "OnOff", TYPE_TAG_INT), nullptr);
}

TEST_F(VlcInfo, TheZeroPowerRoutineQueuesFiveZeroSetPoints) {
  vlc_device("VLC1");
  // The channel can outlive a test and nothing drains it, so writes left by earlier set-ups are
  // taken out first. Otherwise they would appear among the five.
  while (get_data_from_list(chan_)) {
  }
  vlc_set_zero_power("VLC1");
  std::vector<std::string> names;
  while (std::unique_ptr<write_list_t> w = get_data_from_list(chan_)) {
    names.push_back(w->w_tag.dev_tag_name);
    EXPECT_EQ(w->w_tag.write_cache.to_float(), 0.0) << w->w_tag.dev_tag_name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"VLC1.SetPower", "VLC1.SetRePower", "VLC1.SetPhaseAPower",
                                             "VLC1.SetPhaseBPower", "VLC1.SetPhaseCPower"}));
  vlc_set_zero_power(nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "vlc_set_zero_power: vlc_no is NULL"), 1);
}

TEST_F(VlcInfo, TheQueueHoldsFiftyOneRequestsInOrder) {
  // A request is recognised by the address of its view: subtracting the start of the array gives
  // back its number. 53 views cover the 51 that fit, the one refused (51) and the one added later
  // (52).
  vlc_power_ctr views[53]{};
  auto request = [&](int k) { return std::make_unique<vlc_power_it>(vlc_power_it{&views[k]}); };
  ASSERT_EQ(vlc_power_init(&vp), 0);
  for (int k = 0; k < 51; ++k) ASSERT_EQ(vlc_power_add(&vp, request(k)), 0) << k;
  EXPECT_EQ(vlc_power_add(&vp, request(51)), -1) << "51 waiting already";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "vlc_power_add: semaphore is full, drop one"), 1);
  // With a timeout of 0 the wait returns at once, so the same call can empty the queue below and
  // end the loop with null.
  std::unique_ptr<vlc_power_it> first = vlc_power_wait(&vp, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pwer_ctr_info, &views[0]) << "the oldest";
  EXPECT_EQ(vlc_power_add(&vp, request(52)), 0) << "room again after one wait";
  std::vector<int> order;
  while (std::unique_ptr<vlc_power_it> it = vlc_power_wait(&vp, 0)) order.push_back(int(it->pwer_ctr_info - views));
  std::vector<int> want;
  for (int k = 1; k < 51; ++k) want.push_back(k);
  // Number 51 is absent because a refused request is dropped, not kept for later. The order is 1
  // to 50, then 52.
  want.push_back(52);
  EXPECT_EQ(order, want);
}

TEST_F(VlcInfo, AWaitOnAnEmptyQueueEndsWhenTheClockHasMovedItsTimeout) {
  vb::ScopedManualClock clock;
  ASSERT_EQ(vlc_power_init(&vp), 0);
  std::atomic<bool> done{false};
  // Starts non-null, so the null checked at the end must come from the wait that timed out.
  std::unique_ptr<vlc_power_it> got = std::make_unique<vlc_power_it>();
  std::thread waiter([&] {
    got = vlc_power_wait(&vp, 200);
    done = true;
  });
  // The clock may move only once the thread is waiting. Moved earlier, the 200 ms would be counted
  // from a later start and the steps of 199 and 1 would not reach the end.
  ASSERT_TRUE(eventually([] { return vlc_power_waiting(&vp) == 1; }));
  clock->advance(199);
  EXPECT_FALSE(done.load()) << "a millisecond before its time";
  clock->advance(1);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(got, nullptr);

  // A request added meanwhile ends the wait at once.
  vlc_power_ctr view{};
  // The clock is not moved again, so this wait can end only through the added request; if the add
  // did not wake it, the join would not return.
  std::thread consumer([&] { got = vlc_power_wait(&vp, 200); });
  ASSERT_TRUE(eventually([] { return vlc_power_waiting(&vp) == 1; }));
  ASSERT_EQ(vlc_power_add(&vp, std::make_unique<vlc_power_it>(vlc_power_it{&view})), 0);
  consumer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->pwer_ctr_info, &view);
}
