// Registration of the site model: cabinets and their devices from the
// grouping file (identity, device numbers, kinds, limits, bad files), site
// devices from the tag database by class and child type, and the scales.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "microgrid/micro_site.h"

namespace {

using namespace vb::test;
using microgrid::cabinet_inside_t;

// The device numbers of a list, in order.
template <class List>
std::vector<std::string> numbers(const List &list) {
  // Entries from num on are not part of the list, so comparing this vector checks the count, the
  // order and the numbers in one go.
  std::vector<std::string> out;
  for (int i = 0; i < list.num; ++i) out.emplace_back(list.dev[i].no);
  return out;
}

// 1/3 as the scales keep it: single precision, stored as a double.
constexpr double kThird = 0.3333333432674408;

// One row: the first device of a group as JSON text, and what the cabinet should be after the test
// has added the same second device, PCS9 of LC2, behind it.
struct IdentityCase {
  const char *name;
  std::string first_device;
  std::string cabinet_no;
  std::vector<std::string> pcs;
  std::string business;  // the identity message
};

// A cabinet takes its number from "mp" only if its first device also has "mpd"; otherwise it is
// "equity". The prefix of a device number needs "mp" alone. So PCS1 with mp LC2 and mpd D7 gives
// cabinet LC2, device LC2.PCS1 and a message naming D7, while without mpd the device is still
// LC2.PCS1 but the cabinet is "equity".
TEST(GroupRegistration, CabinetIdentityAndDeviceNumbers) {
  // 30 characters and the dot fill the 31 a device number can hold, so "PCS1" is cut off entirely
  // and the number ends in the dot. The cabinet number, 30 characters without a dot, still fits.
  const std::string long_mp(30, 'M');
  const std::vector<IdentityCase> cases = {
      {"master-slave", group_dev("PCS1", "PCS", ",\"mp\":\"LC2\",\"mpd\":\"D7\""), "LC2", {"LC2.PCS1", "LC2.PCS9"},
       "(主从柜) 注册D7 cab no: LC2"},
      {"mp without mpd", group_dev("PCS1", "PCS", ",\"mp\":\"LC2\""), "equity", {"LC2.PCS1", "LC2.PCS9"},
       "(对等柜) 注册单柜 cab no: equity"},
      {"no member", group_dev("PCS1", "PCS"), "equity", {"PCS1", "LC2.PCS9"}, "(对等柜) 注册单柜 cab no: equity"},
      // An incomplete first device still decides the identity, and is skipped.
      {"incomplete first", "{\"type\":\"PCS\",\"mp\":\"LC5\",\"mpd\":\"LC5\"}", "LC5", {"LC2.PCS9"},
       "(主从柜) 注册LC5 cab no: LC5"},
      // Numbers keep 31 characters.
      {"long", group_dev("PCS1", "PCS", ",\"mp\":\"" + long_mp + "\",\"mpd\":\"x\""), long_mp,
       {long_mp + ".", "LC2.PCS9"}, "(主从柜) 注册x cab no: " + long_mp},
  };
  for (const IdentityCase &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite s;
    // A later device names another member: it changes no identity.
    s.write_groups(groups_file({group_of({k.first_device, group_dev("PCS9", "PCS", ",\"mp\":\"LC2\",\"mpd\":\"LC9\"")})}));
    // These two checks are fatal because cabinet(0) is read right after them. A failure returns
    // from the whole test, so the remaining rows do not run.
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(s.cabinets(), 1);
    EXPECT_STREQ(s.cabinet(0).no, k.cabinet_no.c_str());
    EXPECT_EQ(numbers(s.cabinet(0).pcs), k.pcs);
    EXPECT_EQ(s.business(k.business), 1);
    // The bare fragment counts identity messages of any wording, so a second one caused by PCS9
    // and its mpd LC9 would show up here.
    EXPECT_EQ(s.business("cab no:"), 1);
    // Index 0 is the first device that was registered, not the first in the file: in the
    // "incomplete first" row that is LC2.PCS9, as a skipped device uses up no slot.
    EXPECT_EQ(s.business("[微网初始化]: Cab " + k.cabinet_no + " PCS设备注册 [0]:" + k.pcs[0]), 1);
  }
}

// The device text of a group with a single entry, and the length each of the five device lists of
// the cabinet should have afterwards.
struct KindCase {
  const char *name;
  std::string device;
  int pcs, bms, mppt, meter_pcs, meter_mppt;
};

// A device needs a "no" and a string "type" to be registered, and a meter also a "subtype" of PCS
// or MPPT. The rows expecting no PCS rely on the site not being in AC mode, where a cabinet
// without one still counts one, as the Scales test shows.
TEST(GroupRegistration, DeviceKinds) {
  const std::vector<KindCase> cases = {
      {"PCS", group_dev("D", "PCS"), 1, 0, 0, 0, 0},
      {"BMS", group_dev("D", "BMS"), 0, 1, 0, 0, 0},
      {"MPPT", group_dev("D", "MPPT"), 0, 0, 1, 0, 0},
      {"PCS meter", group_dev("D", "METER", ",\"subtype\":\"PCS\""), 0, 0, 0, 1, 0},
      {"MPPT meter", group_dev("D", "METER", ",\"subtype\":\"MPPT\""), 0, 0, 0, 0, 1},
      {"meter of another subtype", group_dev("D", "METER", ",\"subtype\":\"GRID\""), 0, 0, 0, 0, 0},
      {"meter without subtype", group_dev("D", "METER"), 0, 0, 0, 0, 0},
      {"other type", group_dev("D", "PV"), 0, 0, 0, 0, 0},
      {"type not a string", "{\"no\":\"D\",\"type\":3}", 0, 0, 0, 0, 0},
      {"no number", "{\"type\":\"PCS\"}", 0, 0, 0, 0, 0},
      {"not an object", "\"PCS\"", 0, 0, 0, 0, 0},
  };
  for (const KindCase &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite s;
    s.write_groups(groups_file({group_of({k.device})}));
    s.load();
    // The group makes a cabinet even when its only entry registers nowhere, so the count is 1 in
    // every row.
    ASSERT_EQ(s.cabinets(), 1);
    const cabinet_inside_t &c = s.cabinet(0);
    EXPECT_EQ(c.pcs.num, k.pcs);
    EXPECT_EQ(c.bms.num, k.bms);
    EXPECT_EQ(c.mppt.num, k.mppt);
    EXPECT_EQ(c.meter_pcs.num, k.meter_pcs);
    EXPECT_EQ(c.meter_mppt.num, k.meter_mppt);
    EXPECT_STREQ(c.no, "equity");
  }
}

// The vectors are indexed by cabinet and need one entry per group, while pcs_scale is a single
// value because every PCS of the site gets the same share.
struct ScaleCase {
  const char *name;
  int mode;
  std::vector<std::string> groups;
  std::vector<int> pcs_num;           // per cabinet
  std::vector<double> cabinet_scale;  // per cabinet
  double pcs_scale;                   // of every PCS
  std::vector<double> mppt_scale;     // of every MPPT, per cabinet
  int mpptnum;
  std::vector<std::string> ids;  // cabinet identities
};

// Three shares are checked. A PCS gets 1 / all PCS of the site, a cabinet the sum over its own
// PCS, and an MPPT 1 / the MPPTs of its own cabinet. With two_pcs and one_pcs that is 1/3 per PCS,
// 2/3 and 1/3 per cabinet, 1.0 for M1 and 0.25 for each of M2 to M5.
TEST(GroupRegistration, Scales) {
  const std::string two_pcs = group_of({group_dev("P1", "PCS"), group_dev("P2", "PCS"), group_dev("M1", "MPPT")});
  const std::string one_pcs = group_of({group_dev("P3", "PCS"), group_dev("M2", "MPPT"), group_dev("M3", "MPPT"),
                                        group_dev("M4", "MPPT"), group_dev("M5", "MPPT")});
  const std::string meters = group_of({group_dev("PM", "METER", ",\"subtype\":\"PCS\"")});
  // The sum is made in single precision and then widened, as the scales below are compared
  // exactly; 2.0 / 3.0 in double precision is a different number.
  const double two_thirds = static_cast<double>(1.0f / 3.0f + 1.0f / 3.0f);
  // The mode decides what a cabinet without a PCS counts for. In AC it gets one PCS slot, so
  // two_pcs and meters make 2 + 1 = 3 and each share is 1/3. In DC it gets none, so the two real
  // PCS have 0.5 each and the meters-only cabinet has scale 0.
  const std::vector<ScaleCase> cases = {
      {"three PCS", MODE_MICROGRID_DC, {two_pcs, one_pcs}, {2, 1}, {two_thirds, kThird}, kThird, {1.0, 0.25}, 5,
       {"equity", "equity"}},
      {"AC meters-only cabinet", MODE_MICROGRID_AC, {two_pcs, meters}, {2, 1}, {two_thirds, kThird}, kThird,
       {1.0, 0.0}, 1, {"equity", "equity"}},
      {"DC meters-only cabinet", MODE_MICROGRID_DC, {two_pcs, meters}, {2, 0}, {1.0, 0.0}, 0.5, {1.0, 0.0}, 1,
       {"equity", "equity"}},
      {"empty devices, AC", MODE_MICROGRID_AC, {"{\"devices\":[]}"}, {1}, {1.0}, 1.0, {0.0}, 0, {""}},
      {"missing devices, DC", MODE_MICROGRID_DC, {"{\"group\":\"G\"}", two_pcs}, {0, 2}, {0.0, 1.0}, 0.5, {0.0, 1.0},
       1, {"", "equity"}},
  };
  for (const ScaleCase &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite s({pcs_device("PCS"), bms_device()}, k.mode);
    s.write_groups(groups_file(k.groups));
    s.load();
    ASSERT_EQ(s.cabinets(), static_cast<int>(k.groups.size()));
    // The count covers the whole site: 1 in the first cabinet and 4 in the second make 5.
    EXPECT_EQ(microgrid::microgrid_ctrl.mpptnum, k.mpptnum);
    for (int i = 0; i < s.cabinets(); ++i) {
      const cabinet_inside_t &c = s.cabinet(i);
      EXPECT_EQ(c.pcs.num, k.pcs_num[i]) << i;
      EXPECT_EQ(c.cab_cfg.scale, k.cabinet_scale[i]) << i;
      // This includes the slot an AC cabinet gets without having a PCS in the file; it carries the
      // same scale as the real ones.
      for (int p = 0; p < c.pcs.num; ++p) EXPECT_EQ(c.pcs.dev[p].info.pcs_cfg.scale, k.pcs_scale) << i;
      // A cabinet without an MPPT skips this loop, so its 0.0 in mppt_scale is never compared.
      for (int m = 0; m < c.mppt.num; ++m) EXPECT_EQ(c.mppt.dev[m].info.mppt_cfg.scale, k.mppt_scale[i]) << i;
      EXPECT_EQ(c.no, k.ids[i]) << i;
    }
  }
}

// Cabinets are filled in file order, and the group past the limit is dropped with a message while
// the first sixteen stay in use.
TEST(GroupRegistration, SeventeenGroupsMakeSixteenCabinets) {
  MicroSite s;
  std::vector<std::string> groups;
  for (int i = 0; i < 17; ++i) groups.push_back(group_of({group_dev("PCS" + std::to_string(i), "PCS")}));
  s.write_groups(groups_file(groups));
  s.load();
  ASSERT_EQ(s.cabinets(), microgrid::kCabinetMax);
  EXPECT_STREQ(s.cabinet(15).pcs.dev[0].no, "PCS15");
  EXPECT_EQ(s.business("[微网初始化]: 注册设备数量超限!!!"), 1);
  EXPECT_EQ(s.business("PCS16"), 0);
  // The dropped group does not count towards the share: 1/16, not 1/17.
  EXPECT_EQ(s.cabinet(0).pcs.dev[0].info.pcs_cfg.scale, static_cast<double>(1.0f / 16.0f));
}

// The limit holds for each list on its own: the group has 99 devices, 33 of each of three kinds,
// and every list still fills up to 32.
TEST(GroupRegistration, ThirtyThreeDevicesOfAKindKeepTheFirstThirtyTwo) {
  MicroSite s;
  std::vector<std::string> devs;
  // The kinds are interleaved, so a list that is full must not end the registration of the others.
  for (int i = 0; i < 33; ++i) {
    devs.push_back(group_dev("P" + std::to_string(i), "PCS"));
    devs.push_back(group_dev("PM" + std::to_string(i), "METER", ",\"subtype\":\"PCS\""));
    devs.push_back(group_dev("MM" + std::to_string(i), "METER", ",\"subtype\":\"MPPT\""));
  }
  s.write_groups(groups_file({group_of(devs)}));
  s.load();
  const cabinet_inside_t &c = s.cabinet(0);
  ASSERT_EQ(c.pcs.num, microgrid::kDevListMax);
  EXPECT_STREQ(c.pcs.dev[31].no, "P31");
  EXPECT_EQ(c.meter_pcs.num, microgrid::kDevListMax);
  EXPECT_EQ(c.meter_mppt.num, microgrid::kDevListMax);
  // Device numbers start at 0, so P32 is the 33rd PCS; the meters are PM32 and MM32 and do not
  // match this fragment.
  EXPECT_EQ(s.business("P32"), 0);
  EXPECT_EQ(s.program("created meter_pcs error, num=32"), 1);
  // This line comes from the 33rd MPPT meter: the group contains no device of type MPPT.
  EXPECT_EQ(s.program("created mppt device error, num=32"), 1);
  EXPECT_EQ(c.pcs.dev[0].info.pcs_cfg.scale, static_cast<double>(1.0f / 32.0f));
}

// One unusable file: its content, a fragment the program log must contain, and how many format
// errors the business log should show.
struct BadFileCase {
  const char *name;
  std::string text;  // "" leaves the file missing
  const char *program;
  int format_error;  // business lines of a root that is no array
};

// A bad file costs the site its cabinets but does not fail the load: it still returns 0, and no
// cabinet is left behind.
TEST(GroupRegistration, UnusableFileGivesNoCabinet) {
  const std::string group = group_of({group_dev("PCS1", "PCS")});
  // The text is padded with empty groups until it is just over the limit and then closed. It stays
  // valid JSON with a good group in front, so its size is the only reason to refuse it.
  std::string big = "[" + group;
  while (static_cast<long>(big.size()) <= microgrid::kDevGroupCfgMaxBytes) big += ",{}";
  big += "]";
  // The unparsable text also starts with a good group, which shows that a parse error discards the
  // whole file and not just the part behind the error.
  const std::vector<BadFileCase> cases = {
      {"missing", "", "cannot open", 0},
      {"unparsable", "[" + group + ",{\"devices\":[}]", "Error before: }]", 0},
      {"root an object", "{\"devices\":[]}", "Root is not an array", 1},
      {"over 1 MiB", big, "larger than 1048576 bytes", 0},
  };
  for (const BadFileCase &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite s;
    if (!k.text.empty()) s.write_groups(k.text);
    EXPECT_EQ(s.load(), 0);
    EXPECT_EQ(s.cabinets(), 0);
    EXPECT_EQ(microgrid::dev_info_all.cabinet_info.cabinet_inside[0], nullptr);
    EXPECT_GE(s.program(k.program), 1);
    EXPECT_EQ(s.business("设备分组配置文件格式错误"), k.format_error);
    // This function takes the path rather than the loaded model, so it is called after the log
    // lines of the load have been counted.
    EXPECT_EQ(microgrid::dev_group_cfg_get_cab_num(s.group_file().c_str()), 0);
    // The site devices are registered all the same.
    EXPECT_EQ(s.business("[微网初始化]: 柜内设备信息注册..."), 1);
  }
}

// The file as the System object's configuration method writes it: a group
// name, and devices with sub-devices of their own, which register nothing.
TEST(GroupRegistration, FileOfTheConfigurationMethodLoads) {
  MicroSite s({pcs_device("PCS"), bms_device()}, MODE_MICROGRID_DC);
  // BMS9 and PCS9 sit in the "devices" of PCS1, one level too deep to be registered. G1 has "mp"
  // without "mpd" and G2 has both, so the cabinets become "equity" and LC2; the group names play
  // no part.
  s.write_groups(R"([
    {"group": "G1", "devices": [
      {"no": "PCS1", "type": "PCS", "mp": "LC1",
       "devices": [{"no": "BMS9", "mp": "LC1"}, {"no": "PCS9", "type": "PCS", "mp": "LC1"}]},
      {"no": "BMS1", "type": "BMS", "mp": "LC1"}]},
    {"group": "G2", "devices": [{"no": "PCS2", "type": "PCS", "mp": "LC2", "mpd": "LC2"}]}
  ])");
  s.load();
  ASSERT_EQ(s.cabinets(), 2);
  EXPECT_STREQ(s.cabinet(0).no, "equity");
  // Comparing the whole list also proves that the nested PCS9 was not added.
  EXPECT_EQ(numbers(s.cabinet(0).pcs), std::vector<std::string>{"LC1.PCS1"});
  EXPECT_EQ(numbers(s.cabinet(0).bms), std::vector<std::string>{"LC1.BMS1"});
  EXPECT_STREQ(s.cabinet(1).no, "LC2");
  EXPECT_EQ(numbers(s.cabinet(1).pcs), std::vector<std::string>{"LC2.PCS2"});
  EXPECT_EQ(s.business("PCS9"), 0);
}

// The count and the registration come from one reading of the file: the
// cabinets registered are exactly the ones made.
TEST(GroupRegistration, FileIsReadOnce) {
  MicroSite s;
  s.write_groups(groups_file({group_of({group_dev("PCS1", "PCS")}), group_of({group_dev("PCS2", "PCS")})}));
  // Without the non-blocking flag the read loop below would hang once the queue is empty; with it,
  // read fails and the loop ends.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watch needs an existing file and must not see the test's own write, so it is added between
  // write_groups and load.
  ASSERT_GE(inotify_add_watch(fd, s.group_file().c_str(), IN_OPEN | IN_CLOSE), 0);
  s.load();
  int opens = 0;
  // The buffer is read through inotify_event pointers and therefore needs that type's alignment.
  // Events lie back to back, each a header followed by len bytes of name, so the loop steps by
  // both.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
      if (reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) ++opens;
  close(fd);
  // A separate pass to count the groups would show up as a second open.
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(s.cabinets(), 2);
  EXPECT_STREQ(s.cabinet(1).pcs.dev[0].no, "PCS2");
}

// Meters go to a site list by their child type, PV units by their class. The PCS meter PM and the
// MPPT MP1 are in the tag database too but belong to no site list, so no registration line may
// name them.
TEST(SiteRegistration, SiteDevicesByClassAndChildType) {
  MicroSite s({pcs_device("PCS"), bms_device(), meter_device("GM", "GRID"), meter_device("LV", "TRAS_LV"),
               meter_device("PVM", "PV"), meter_device("LD", "LOAD"), meter_device("DG1", "DG"),
               meter_device("PM", "PCS"), pv_device("PV1"), pv_device("PV2"), pv_device("PV3"), mppt_device("MP1")},
              MODE_MICROGRID_AC);
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev("BMS", "BMS")})}));
  s.load();
  const microgrid::dev_info_all_t &all = microgrid::dev_info_all;
  EXPECT_EQ(numbers(all.meter_grid), std::vector<std::string>{"GM"});
  EXPECT_EQ(numbers(all.meter_grid_lv), std::vector<std::string>{"LV"});
  EXPECT_EQ(numbers(all.meter_pv), std::vector<std::string>{"PVM"});
  EXPECT_EQ(numbers(all.meter_load), std::vector<std::string>{"LD"});
  EXPECT_EQ(numbers(all.meter_dg), std::vector<std::string>{"DG1"});
  EXPECT_EQ(numbers(all.pv), (std::vector<std::string>{"PV1", "PV2", "PV3"}));
  // The DG1 meter switches this on; the next test has no such meter and expects 0.
  EXPECT_EQ(microgrid::microgrid_cfg.en_dg_meter, 1);
  // Three PV units share the site evenly, 1/3 each, compared exactly in the stored precision.
  for (int i = 0; i < all.pv.num; ++i) EXPECT_EQ(all.pv.dev[i].info.pv_cfg.scale, kThird);
  EXPECT_EQ(s.business("[微网初始化]: 关口表设备注册 GM: type:METER"), 1);
  EXPECT_EQ(s.business("[微网初始化]: 柴发表设备注册 DG1: type:METER"), 1);
  EXPECT_EQ(s.business("[微网初始化]: PV表设备注册 PV2: type:PV"), 1);
  EXPECT_EQ(s.business("PM: type"), 0);
  EXPECT_EQ(s.business("MP1: type"), 0);
  // The AC summary.
  EXPECT_EQ(s.program("ac..."), 1);
  EXPECT_EQ(s.business("ac pv[2] no:PV3 scale:0.333333"), 1);
  EXPECT_EQ(s.business("~~ meter_grid[0] no:GM"), 1);
  EXPECT_EQ(s.business("~~ cabinet[0] cabinet:equity, pcs[0] no:PCS scale:1.000000"), 1);
}

// With no PV unit or MPPT to divide by, their scales are 0 instead of the result of a division by
// zero.
TEST(SiteRegistration, NoPvGivesScaleZero) {
  MicroSite s({pcs_device("PCS"), bms_device(), meter_device("GM", "GRID")});
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS")})}));
  s.load();
  EXPECT_EQ(microgrid::dev_info_all.pv.num, 0);
  EXPECT_EQ(microgrid::microgrid_cfg.en_dg_meter, 0);
  // The misspelt word is part of the logged text and has to match it.
  EXPECT_EQ(s.program("toatal pcs_num:1 df_pcs_scale:1.000000, pv_num:0 df_pv_scale:0.000000 df_mppt_scale:0.000000"),
            1);
  EXPECT_EQ(s.program("dc..."), 1);
}

// Site lists have the same limit as cabinet lists: LD0 to LD31 are kept, and LD32 is refused with
// a line that names it.
TEST(SiteRegistration, AFullSiteListKeepsItsFirstThirtyTwo) {
  std::vector<PeDevice> devices = {pcs_device("PCS"), bms_device()};
  for (int i = 0; i < 33; ++i) devices.push_back(meter_device("LD" + std::to_string(i), "LOAD"));
  MicroSite s(devices);
  // An empty array is a valid file without groups, so only the site devices matter here.
  s.write_groups("[]");
  s.load();
  ASSERT_EQ(microgrid::dev_info_all.meter_load.num, microgrid::kDevListMax);
  EXPECT_STREQ(microgrid::dev_info_all.meter_load.dev[31].no, "LD31");
  EXPECT_EQ(s.program("created meter_load device[LD32] error, num=32"), 1);
}

struct LimitCase {
  const char *name;
  int ctrl_mode;
  std::vector<int> capacity;
  std::vector<double> scale;  // after ac_cab_scale_calculate
};

// In master-slave mode a cabinet's scale is its share of the capacity: 100 / (100 + 300) = 0.25,
// which turns the site's -200 and 400 into -50 and 100. Peer cabinets keep the 0.5 that
// registration gave them for one PCS out of two.
TEST(CabinetLimits, CapacityScalesAndConfiguredLimits) {
  const std::vector<LimitCase> cases = {
      {"master-slave", 1, {100, 300}, {0.25, 0.75}},
      {"peer cabinets keep their scales", 0, {100, 300}, {0.5, 0.5}},
  };
  for (const LimitCase &k : cases) {
    SCOPED_TRACE(k.name);
    MicroSite s({pcs_device("PCS"), bms_device()}, MODE_MICROGRID_AC);
    s.write_groups(groups_file({group_of({group_dev("A", "PCS")}), group_of({group_dev("B", "PCS")})}));
    s.load();
    // The mode, the site limits and the capacities must all be set before the two calls below,
    // which work from them.
    get_cabinet_info()->ctrl_mode = k.ctrl_mode;
    microgrid::microgrid_ctrl.chargeMaxPower = -200;
    microgrid::microgrid_ctrl.dischargeMaxPower = 400;
    microgrid::microgrid_ctrl.pvMax = 90;
    for (int i = 0; i < 2; ++i) s.cabinet(i).cab_cfg.capacity = k.capacity[i];
    microgrid::dev_cfg_flush();
    microgrid::ac_cab_scale_calculate();
    for (int i = 0; i < 2; ++i) {
      const cabinet_inside_t &c = s.cabinet(i);
      EXPECT_DOUBLE_EQ(c.cab_cfg.scale, k.scale[i]) << i;
      EXPECT_DOUBLE_EQ(c.cab_ctrl.charge_max_cfg, -200 * k.scale[i]) << i;
      EXPECT_DOUBLE_EQ(c.cab_ctrl.discharge_max_cfg, 400 * k.scale[i]) << i;
      // Each cabinet gets 90 / 2 = 45 in both rows, so the PV limit does not follow the capacity
      // share.
      EXPECT_DOUBLE_EQ(c.cab_cfg.mppt_power_max, 45) << i;
    }
  }
}

}  // namespace
