/*
 * Checks the tag sort lists for north-bound devices from three sides: the constant built-in
 * tables, the lookup by device type, and the lists built from a JSON file. A list comes from
 * init_sort_tag_list, where 0 takes the built-in tables and 1 tries the file first, and
 * get_mq_north_tag_sort then picks the entry for a type. The tests compare rows and also captured
 * log lines, because the log tells which path produced a list. Log lines pile up during a test, so
 * tables of cases that count exact matches clear the capture before each case.
 */
#include "north/sort_lists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/test_support.h"

namespace {

// Starts with a slash, so a root directory can be put straight in front of it, as the expected
// error texts of the fallback cases do.
const char *const CONFIG = "/app/config/north/fixed_tags_config.json";

// The order is part of the contract: is_builtin compares index by index, and the table of expected
// sizes follows it too. Index 4, for example, is _ac_sort, which the lookup test also expects as
// list[4] in the log.
const mq_north_tag_sort_t *const BUILTIN[] = {&_meter_sort, &_pcs_sort, &_bms_sort,  &_cell_sort,
                                              &_ac_sort,    &_tms_sort, &_pv_sort,   &_mppt_sort,
                                              &_dg_sort,    &_fire_sort, &_ems_sort, &_other_sort};

// Every test gets a root of its own, sees every line of the EMS log and
// leaves the log threshold as it found it.
class SortLists : public ::testing::Test {
 protected:
  // The initializer list reads the old threshold before the body overwrites the global; assigning
  // first would save LOG_DEBUG instead.
  SortLists() : saved_level_(g_ems_log_level) { g_ems_log_level = LOG_DEBUG; }
  // Restoring in the destructor also covers a test body that an ASSERT leaves early, so later
  // tests in the process do not inherit LOG_DEBUG.
  ~SortLists() override { g_ems_log_level = saved_level_; }

  void write_config(const std::string &text) { vb::test::spit(root_.path(CONFIG), text); }

  // Lines of the EMS log at level whose text contains needle.
  int logged(int level, const std::string &needle) const {
    // A count instead of a flag lets a test demand exactly one line, which also catches a message
    // logged twice.
    int n = 0;
    // A syslog priority can carry facility bits next to the level, so the mask is applied before
    // the comparison. The text is matched as a substring, so a needle may leave out the function
    // name in front.
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Appended to failing log checks, so that a wrong count shows what was logged instead.
  std::string all_lines() const {
    std::string s;
    for (const vb::LogLine &l : log_.lines()) s += l.text + "\n";
    return s;
  }

  // Compares addresses, not contents: a list built from a file with identical rows would not pass.
  // Both the counter and the vector size must be 12 before the loop, which keeps the indexing in
  // range.
  static bool is_builtin(const mq_north_tag_sort_list &l) {
    if (l.num != 12 || l.list.size() != 12) return false;
    for (std::size_t i = 0; i < 12; ++i)
      if (l.list[i] != BUILTIN[i]) return false;
    return true;
  }

  vb::test::TempRoot root_;
  // Collects over the whole test, so a count of 1 holds only if the message came up once since the
  // start or the last clear().
  vb::LogCapture log_;

 private:
  int saved_level_;
};

// ---- the built-in lists ----

TEST_F(SortLists, DefaultListHoldsTheTwelveBuiltInListsInOrder) {
  auto l = init_sort_tag_list(0);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(is_builtin(*l));
  EXPECT_EQ(logged(LOG_NOTICE, "init_sort_tag_list: using default tag list with 12 items"), 1) << all_lines();

  // In the order of BUILTIN. The 793 EMS rows are 7 leading rows, 96 segments of 8 (768), 12
  // monthly thresholds and 6 closing rows.
  const int sizes[] = {25, 29, 23, 1, 11, 8, 4, 3, 31, 12, 793, 1};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(BUILTIN[i]->size, sizes[i]) << "list " << i;
}

// Every built-in row is a descriptor of one of the two kinds, reserved,
// realdata, without a description; names fit and are unique per list.
TEST_F(SortLists, EveryBuiltInRowIsADescriptorOfOneOfTheTwoKinds) {
  // An ASSERT inside returns from the lambda only, so a broken row ends the check of its own list
  // while the loop below goes on to the next.
  auto check = [](const tag_t *rows, int size, const std::string &where) {
    // Created per call, so names must be unique within one list, while a name such as "Online" may
    // occur in several.
    std::set<std::string> names;
    for (int r = 0; r < size; ++r) {
      const tag_t &t = rows[r];
      SCOPED_TRACE(where + " row " + std::to_string(r));
      // These two must be fatal, since strlen and the set insertion below would read through a
      // null pointer.
      ASSERT_NE(t.name, nullptr);
      ASSERT_NE(t.disp_name, nullptr);
      EXPECT_GT(std::strlen(t.name), 0u);
      // strlen counts bytes, not characters. A Chinese character in the display names takes 3
      // bytes in UTF-8, so 63 bytes hold 21 of them. Names read from the file are cut at the same
      // length.
      EXPECT_LE(std::strlen(t.name), 63u);
      EXPECT_GT(std::strlen(t.disp_name), 0u);
      EXPECT_LE(std::strlen(t.disp_name), 63u);
      EXPECT_TRUE(names.insert(t.name).second) << "duplicate " << t.name;
      EXPECT_EQ(t.desc, nullptr);
      EXPECT_EQ(t.property, 0);
      EXPECT_EQ(t.active, 1);
      // Type and scale are tested as a pair, so an integer row with scale 0.1 fails. Exact
      // comparison works because the expected scales are plain literals and nothing is computed.
      const bool integer = t.data_type == 0 && t.scale == 1.0;
      const bool floating = t.data_type == 1 && t.scale == 0.1;
      EXPECT_TRUE(integer || floating) << t.name << " type " << t.data_type << " scale " << t.scale;
      EXPECT_EQ(t.offset, 0.0);
      EXPECT_EQ(t.chan_ptr, nullptr);
      EXPECT_EQ(t.dev_ptr, nullptr);
      EXPECT_EQ(t.point_type, 0);
    }
  };
  for (const mq_north_tag_sort_t *s : BUILTIN) {
    const std::string where = s->dev_type[0];
    check(s->sort_tags, s->size, where);
    // A built-in list without blocked names has an array that holds just the terminator, not a
    // null pointer; lists from the file differ here and carry null.
    ASSERT_NE(s->black_list, nullptr) << where;
    // Only the EMS list has blocked names and special rows. Its special rows go through the same
    // check after the loop, with a name set of their own.
    if (s != &_ems_sort) {
      EXPECT_EQ(s->black_list[0], nullptr) << where;
      EXPECT_EQ(s->special_list, nullptr) << where;
    }
  }
  ASSERT_NE(_ems_sort.special_list, nullptr);
  check(_ems_sort.special_list->sort_tags, _ems_sort.special_list->size, "EMS special");
}

// One expected row, addressed by its zero-based index. The scale has no field because it follows
// from data_type.
struct RowCase {
  const mq_north_tag_sort_t *list;
  int row;
  const char *name;
  const char *disp_name;
  int data_type;  // 0 integer (scale 1), 1 float (scale 0.1)
};

// Pins rows by position, with several taken from borders where an inserted or lost row would show:
// EMS rows 766 and 767 are the end of segment 95 and the start of segment 96, and 774 and 775 the
// end of the segments and the first threshold.
TEST_F(SortLists, BuiltInRowsSitAtTheirPlaces) {
  const RowCase cases[] = {
      {&_meter_sort, 0, "Online", "在线", 0},
      {&_meter_sort, 7, "ActivePower", "总有功功率(kW)", 1},
      {&_meter_sort, 23, "ActiveEnergy", "正向有功总电能(KWH)", 1},
      {&_meter_sort, 24, "ReactiveEnergy", "反向有功总电能(KWH)", 1},
      {&_pcs_sort, 8, "AphaseActPower", "A相有功功率(kW)", 1},
      {&_pcs_sort, 19, "Factor", "总功率因数", 1},
      {&_pcs_sort, 23, "Frequency", "电网频率(Hz)", 1},
      {&_pcs_sort, 24, "RunStatu", "运行状态", 0},
      {&_pcs_sort, 27, "ControlMode", "远程/就地状态", 0},
      {&_pcs_sort, 28, "HeatSinkTemp", "散热器温度(℃)", 1},
      {&_bms_sort, 1, "SOC", "SOC(%)", 1},
      {&_bms_sort, 2, "SOH", "SOH(%)", 0},
      {&_bms_sort, 14, "RackInsulatValue", "Rack绝缘值(KΩ)", 0},
      {&_bms_sort, 22, "AllDisChargeVol", "累计放电电量(KWh)", 1},
      {&_cell_sort, 0, "Online", "在线", 0},
      {&_ac_sort, 3, "IndoorHum", "柜内湿度", 1},
      {&_ac_sort, 10, "OnOff", "开关机", 0},
      {&_tms_sort, 7, "HeatRetDiff", "制热回差(℃)", 1},
      {&_pv_sort, 3, "ReactivePower", "无功功率(kW)", 1},
      {&_mppt_sort, 2, "ActivePower", "有功功率(kW)", 1},
      {&_dg_sort, 27, "OilTemp", "燃油温度(°C)", 1},
      {&_dg_sort, 28, "EngineSpeed", "发动机转速(r/min)", 0},
      {&_dg_sort, 30, "GenFrequency", "发电频率(Hz)", 1},
      {&_fire_sort, 4, "PM2.5", "PM2.5浓度", 0},
      {&_fire_sort, 11, "FaultAlarm", "故障告警", 0},
      {&_other_sort, 0, "Online", "在线", 0},
      {&_ems_sort, 0, "ControlMode", "设置工作模式", 0},
      {&_ems_sort, 4, "ModbusTcpHeartbeat", "ModbusTcp心跳位", 0},
      {&_ems_sort, 5, "SetPower", "设置有功功率(kW)", 1},
      {&_ems_sort, 6, "SetRePower", "设置无功功率(kVar)", 1},
      {&_ems_sort, 7, "S1StHour", "第1段策略开始小时", 0},
      {&_ems_sort, 11, "S1Power", "第1段执行功率(-充 +放)", 0},
      {&_ems_sort, 14, "S1SOCLowerLimit", "第1段策略SOC下限", 0},
      {&_ems_sort, 15, "S2StHour", "第2段策略开始小时", 0},
      {&_ems_sort, 766, "S95SOCLowerLimit", "第95段策略SOC下限", 0},
      {&_ems_sort, 767, "S96StHour", "第96段策略开始小时", 0},
      {&_ems_sort, 774, "S96SOCLowerLimit", "第96段策略SOC下限", 0},
      {&_ems_sort, 775, "DemandThreshold1", "1月需量控制门限(kW)", 0},
      {&_ems_sort, 786, "DemandThreshold12", "12月需量控制门限(kW)", 0},
      {&_ems_sort, 787, "DemandStartHour", "需量充电开始小时", 0},
      {&_ems_sort, 792, "dischargeThreshold", "开始放电功率(kW)", 0},
  };
  for (const RowCase &c : cases) {
    SCOPED_TRACE(std::string(c.list->dev_type[0]) + " row " + std::to_string(c.row));
    // sort_tags is a bare pointer without bounds, so the index has to be checked against size
    // before the row is touched.
    ASSERT_LT(c.row, c.list->size);
    const tag_t &t = c.list->sort_tags[c.row];
    EXPECT_STREQ(t.name, c.name);
    EXPECT_STREQ(t.disp_name, c.disp_name);
    EXPECT_EQ(t.data_type, c.data_type);
    EXPECT_EQ(t.scale, c.data_type == 0 ? 1.0 : 0.1);
  }
}

// The lists that share rows: PCS with the meter, MPPT with PV.
TEST_F(SortLists, SharedRowsAreTheSame) {
  auto same = [](const tag_t &a, const tag_t &b) {
    return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.disp_name, b.disp_name) == 0 &&
           a.data_type == b.data_type && a.scale == b.scale;
  };
  // 25 is the length of the meter list; the PCS list has 29 rows, so the index is valid in both.
  for (int r = 0; r < 25; ++r) {
    // Rows outside these two ranges must differ, not merely be allowed to. Row 24, for example, is
    // "RunStatu" in the PCS list and "ReactiveEnergy" in the meter list.
    const bool shared = r <= 7 || (r >= 11 && r <= 18);
    EXPECT_EQ(same(_pcs_sort.sort_tags[r], _meter_sort.sort_tags[r]), shared) << "row " << r;
  }
  // The MPPT list has exactly 3 rows, so all of it equals the start of the PV list.
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(same(_mppt_sort.sort_tags[r], _pv_sort.sort_tags[r])) << "row " << r;
}

// Each of the 96 segments holds its eight rows in the same order, and only
// rows 5 and 6 of the EMS list are floats.
TEST_F(SortLists, EmsSegmentRowsFollowTheirNumbers) {
  // Runs parallel to disp: index k picks both the name suffix and the display text of a row, so
  // the two arrays must keep the same order.
  const char *const names[] = {"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower", "SOCUpperLimit", "SOCLowerLimit"};
  const char *const disp[] = {"策略开始小时", "策略开始分钟", "策略结束小时", "策略结束分钟",
                              "执行功率(-充 +放)", "执行无功功率", "策略SOC上限", "策略SOC下限"};
  for (int n = 1; n <= 96; ++n) {
    for (int k = 0; k < 8; ++k) {
      // Seven rows precede the segments and n counts from 1. Segment 2 starts at 7 + 8 * 1 = 15
      // ("S2StHour"), and the last row of segment 96 is 7 + 8 * 95 + 7 = 774.
      const tag_t &t = _ems_sort.sort_tags[7 + 8 * (n - 1) + k];
      EXPECT_EQ(std::string(t.name), "S" + std::to_string(n) + names[k]);
      EXPECT_EQ(std::string(t.disp_name), "第" + std::to_string(n) + "段" + disp[k]);
    }
  }
  // m also counts from 1, so the thresholds fill rows 775 to 786, right behind the last segment.
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(std::string(_ems_sort.sort_tags[774 + m].name), "DemandThreshold" + std::to_string(m));
  for (int r = 0; r < _ems_sort.size; ++r) EXPECT_EQ(_ems_sort.sort_tags[r].data_type, (r == 5 || r == 6) ? 1 : 0) << r;
}

TEST_F(SortLists, EmsBlackListAndSpecialRows) {
  // The black list carries no length and ends at a null pointer, so the entries are counted up to
  // it; with 46 entries the last index is 45.
  int n = 0;
  while (_ems_sort.black_list[n] != nullptr) ++n;
  EXPECT_EQ(n, 46);
  EXPECT_STREQ(_ems_sort.black_list[0], "SetConnect");
  EXPECT_STREQ(_ems_sort.black_list[40], "Online");
  EXPECT_STREQ(_ems_sort.black_list[45], "SetPvPower");

  // The cases expecting 0 show that an unlisted name passes, that matching respects case, and that
  // an empty name matches nothing.
  struct {
    const char *name;
    int listed;
  } const names[] = {{"SetConnect", 1}, {"ResetRefuseStateTimes", 1}, {"SetPvPower", 1}, {"Online", 1},
                     {"SetPower", 0},   {"setconnect", 0},            {"", 0}};
  for (const auto &c : names) EXPECT_EQ(find_blacklist(_ems_sort.black_list, c.name), c.listed) << c.name;
  // A list holding only its terminator and a null list must both answer 0. The second matters for
  // file entries without blocked names, whose black_list is null.
  EXPECT_EQ(find_blacklist(_meter_sort.black_list, "Online"), 0);
  EXPECT_EQ(find_blacklist(nullptr, "Online"), 0);

  const special_list_t *sp = _ems_sort.special_list;
  ASSERT_NE(sp, nullptr);
  // Fatal, because the loop below reads eight rows whatever the size says.
  ASSERT_EQ(sp->size, 8);
  const char *const special[][2] = {{"SysStatus", "系统运行状态"},          {"AvgSOC", "平均SOC(%)"},
                                    {"TotalActivePower", "总有功功率(kW)"},   {"TotalReactivePower", "总无功功率(kVar)"},
                                    {"UpAdjustPower", "可上调功率(kW)"},      {"DownAdjustPower", "可下调功率(kW)"},
                                    {"RechargeableEnergy", "可充电能(kWh)"}, {"DischargeableEnergy", "可放电能(kWh)"}};
  for (int r = 0; r < 8; ++r) {
    EXPECT_STREQ(sp->sort_tags[r].name, special[r][0]);
    EXPECT_STREQ(sp->sort_tags[r].disp_name, special[r][1]);
    EXPECT_EQ(sp->sort_tags[r].data_type, r == 0 ? 0 : 1) << r;
  }
}

// ---- lookup ----

TEST_F(SortLists, DeviceTypesFindTheirBuiltInList) {
  auto l = init_sort_tag_list(0);
  ASSERT_NE(l, nullptr);
  // Some lists serve two names, such as "AC" and "AIRCOND". The last four cases have no list: two
  // unknown types, a lower-case spelling and an empty name.
  const struct {
    const char *type;
    const mq_north_tag_sort_t *list;
  } cases[] = {
      {"EMS", &_ems_sort},   {"METER", &_meter_sort},     {"PCS", &_pcs_sort},       {"BMS", &_bms_sort},
      {"CELL", &_cell_sort}, {"AC", &_ac_sort},           {"AIRCOND", &_ac_sort},    {"TMS", &_tms_sort},
      {"LIQUID_COOL", &_tms_sort},                        {"PV", &_pv_sort},         {"MPPT", &_mppt_sort},
      {"DG", &_dg_sort},     {"FIRE", &_fire_sort},       {"OTHER", &_other_sort},   {"OTHERS", &_other_sort},
      {"GRID", nullptr},     {"DIDO", nullptr},           {"meter", nullptr},        {"", nullptr},
  };
  for (const auto &c : cases) EXPECT_EQ(get_mq_north_tag_sort(c.type, l.get()), c.list) << c.type;

  // Exactly one line is expected because the loop asks for each type once. Index 4 and 11 tags are
  // the place and size of _ac_sort.
  EXPECT_EQ(logged(LOG_NOTICE, "get_mq_north_tag_sort: found match for dev_type 'AIRCOND' at list[4], has 11 tags"), 1)
      << all_lines();
  EXPECT_EQ(logged(LOG_WARNING, "get_mq_north_tag_sort: no match found for dev_type 'DIDO'"), 1) << all_lines();
  EXPECT_EQ(get_mq_north_tag_sort("PCS", nullptr), nullptr);
}

// Entries that are absent or serve nothing are passed over; the first list
// naming the type wins.
TEST_F(SortLists, LookupSkipsEmptyEntriesAndTakesTheFirstMatch) {
  // Type names end at a null pointer, like the black lists, so the array needs its last element.
  const char *const types[] = {"PCS", "X", nullptr};
  const mq_north_tag_sort_t untyped{};
  // Has no rows but names its types, which is enough to match: a size of 0 does not make the
  // lookup pass over an entry.
  const mq_north_tag_sort_t second{.dev_type = types, .size = 0, .sort_tags = nullptr, .black_list = nullptr,
                                   .special_list = nullptr};
  mq_north_tag_sort_list l;
  // "PCS" is named by the third and the fourth entry, so getting the third proves the order. The
  // null pointer and the entry without types stand in front, so the lookup must step over both to
  // reach a match.
  l.list = {nullptr, &untyped, &second, &_pcs_sort};
  l.num = 4;
  EXPECT_EQ(get_mq_north_tag_sort("PCS", &l), &second);
  EXPECT_EQ(get_mq_north_tag_sort("X", &l), &second);
  EXPECT_EQ(logged(LOG_NOTICE, "found match for dev_type 'X' at list[2], has 0 tags"), 1) << all_lines();
}

// ---- the file ----

struct FallbackCase {
  const char *what;
  std::optional<std::string> file;  // nullopt: no file
  // Handed to init_sort_tag_list as it is; 0 leaves the file unread, even a good one.
  int need_add_version;
  // Each text must occur exactly once at its level; the order in which they were logged is not
  // checked.
  std::vector<std::pair<int, std::string>> lines;  // level and text expected
  std::vector<std::string> absent;                 // texts that must not appear
};

// Whatever is wrong with the file costs only the file.
TEST_F(SortLists, UnusableFileFallsBackToTheBuiltInLists) {
  // A valid file, so the cases using it fall back for one reason only: a comment line put in
  // front, or a need_add_version of 0.
  const std::string pcs_only = R"({"version":1,"devices":[{"dev_types":["PCS"],"tags":[{"name":"A"}]}]})";
  // The two warnings tell the stages apart: this one follows a file that cannot be read, parsed or
  // accepted by version, the next one a file that loaded but gave no usable device entries.
  const std::string load_warn = "init_sort_tag_list: Failed to load fixed tags config, falling back to default";
  const std::string build_warn =
      "init_sort_tag_list: Failed to initialize sort tag list from config, falling back to default";
  const std::string defaults = "init_sort_tag_list: using default tag list with 12 items";
  // "{root}" stands for the directory of the case's root, which is known only once that root
  // exists.
  const std::vector<FallbackCase> cases = {
      {"no file", std::nullopt, 1,
       {{LOG_ERR, "Failed to open config file {root}" + std::string(CONFIG) + ": No such file or directory"},
        {LOG_ERR, "Failed to read config file {root}" + std::string(CONFIG)},
        {LOG_WARNING, load_warn},
        {LOG_NOTICE, defaults}},
       {}},
      {"version 2", R"({"version":2,"devices":[{"dev_types":["PCS"]}]})", 1,
       {{LOG_ERR, "Config file version mismatch. Expected 1, got 2"}, {LOG_WARNING, load_warn}},
       {}},
      {"no version", R"({"devices":[]})", 1, {{LOG_ERR, "Config file missing version field"}}, {}},
      {"version as text", R"({"version":"1","devices":[]})", 1, {{LOG_ERR, "Config file missing version field"}}, {}},
      {"broken JSON", R"({"version":1,"devices":[)", 1,
       {{LOG_ERR, "Failed to parse config file as JSON"}, {LOG_WARNING, load_warn}},
       {}},
      {"comments are not JSON", "// sorted\n" + pcs_only, 1, {{LOG_ERR, "Failed to parse config file as JSON"}}, {}},
      {"devices element a number", R"({"version":1,"devices":[{"dev_types":["PCS"]},5]})", 1,
       {{LOG_ERR, "Invalid device object at index 1"},
        {LOG_ERR, "Invalid config for initializing sort tag list"},
        {LOG_WARNING, build_warn},
        {LOG_NOTICE, defaults}},
       {}},
      {"devices not an array", R"({"version":1,"devices":{}})", 1,
       {{LOG_ERR, "Invalid devices array in config file"}, {LOG_WARNING, build_warn}},
       {}},
      {"devices empty", R"({"version":1,"devices":[]})", 1,
       {{LOG_ERR, "Invalid config for initializing sort tag list"}, {LOG_WARNING, build_warn}},
       {"Invalid devices array"}},
      {"need_add_version 0 never reads the file", R"({"version":1,"devices":[)", 0,
       {{LOG_NOTICE, defaults}},
       {"Failed to parse", "Failed to open", "falling back"}},
      {"need_add_version 0, good file", pcs_only, 0, {{LOG_NOTICE, defaults}}, {"from config"}},
  };
  for (const FallbackCase &c : cases) {
    SCOPED_TRACE(c.what);
    // It is created while the fixture's root still lives, and the expected error paths name this
    // inner one. A file left by an earlier case would spoil the case that needs none.
    vb::test::TempRoot root;  // a fresh root per case
    if (c.file) vb::test::spit(root.path(CONFIG), *c.file);
    // Without this the counts would add up over the cases, since many of them log the same
    // warnings.
    log_.clear();
    auto l = init_sort_tag_list(c.need_add_version);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(is_builtin(*l));
    for (const auto &[level, text] : c.lines) {
      std::string t = text;
      // The 6 is the length of "{root}"; texts without the placeholder stay as they are.
      if (auto p = t.find("{root}"); p != std::string::npos) t.replace(p, 6, root.dir());
      EXPECT_EQ(logged(level, t), 1) << t << "\n" << all_lines();
    }
    for (const std::string &text : c.absent)
      EXPECT_EQ(logged(LOG_ERR, text) + logged(LOG_WARNING, text) + logged(LOG_NOTICE, text), 0)
          << text << "\n" << all_lines();
  }
}

// The file replaces the built-in lists as a whole.
TEST_F(SortLists, FileWithOnlyPcsLeavesEveryOtherTypeWithoutAList) {
  write_config(R"({"version":1,"devices":[{"dev_types":["PCS"],"tags":[
      {"name":"Online","disp_name":"在线","data_type":0,"scale":1,"active":1},
      {"name":"Power","disp_name":"功率","data_type":1,"scale":0.1}]}]})");
  auto l = init_sort_tag_list(1);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->num, 1);
  EXPECT_EQ(logged(LOG_NOTICE, "init_sort_tag_list: created sort list with 1 items from config"), 1) << all_lines();
  const mq_north_tag_sort_t *pcs = get_mq_north_tag_sort("PCS", l.get());
  ASSERT_NE(pcs, nullptr);
  // Makes sure the entry came from the file and the built-in PCS list was not mixed in.
  EXPECT_NE(pcs, &_pcs_sort);
  ASSERT_EQ(pcs->size, 2);
  EXPECT_STREQ(pcs->sort_tags[1].name, "Power");
  EXPECT_STREQ(pcs->sort_tags[1].disp_name, "功率");
  // A key absent from the file gives a null pointer here, where a built-in list would have an
  // empty array.
  EXPECT_EQ(pcs->black_list, nullptr);
  EXPECT_EQ(pcs->special_list, nullptr);
  for (const char *t : {"METER", "BMS", "EMS", "OTHER"}) EXPECT_EQ(get_mq_north_tag_sort(t, l.get()), nullptr) << t;
}

struct RowFileCase {
  const char *what;
  // Only a pointer is kept, so a text put together at run time must live as long as the table of
  // cases.
  const char *tag;  // one tag object
  std::string name;
  std::string disp_name;
  int data_type;
  int property;
  double scale;
  int active;
};

// How one tag object of the file becomes a row.
TEST_F(SortLists, FileRowsTakeTheirKeysOrTheDefaults) {
  // 70 bytes, 7 more than a name may hold.
  const std::string long_name(70, 'n');
  // 'a' and 30 characters of 3 bytes: the 21st would end at byte 64.
  std::string wide = "a";
  for (int i = 0; i < 30; ++i) wide += "段";
  // The cut falls between characters: wide has 91 bytes, and a plain cut at 63 would leave 2 bytes
  // of the 21st character behind. So 1 + 20 * 3 = 61 bytes are expected.
  const std::string wide_cut = wide.substr(0, 1 + 20 * 3);
  // Kept in a named variable because the case below stores just its c_str().
  const std::string long_tag = R"({"name":")" + long_name + R"(","disp_name":")" + wide + R"("})";
  // An absent or unusable scale becomes 0.0, not 1. Text is accepted as a number for scale alone,
  // and then the whole of it must be numeric apart from blanks around it: " 2.5 " gives 2.5 and
  // "0.1x" gives 0.0. Fractions in integer fields are dropped, so 3.7 becomes 3.
  const std::vector<RowFileCase> cases = {
      {"all keys", R"({"name":"A","disp_name":"甲","data_type":1,"property":2,"scale":0.1,"active":1})", "A", "甲", 1, 2,
       0.1, 1},
      {"scale as text", R"({"name":"A","scale":"0.1"})", "A", "", 0, 0, 0.1, 0},
      {"scale as text with blanks", R"({"name":"A","scale":" 2.5 "})", "A", "", 0, 0, 2.5, 0},
      {"no scale", R"({"name":"A","data_type":1})", "A", "", 1, 0, 0.0, 0},
      {"scale text not a number", R"({"name":"A","scale":"0.1x"})", "A", "", 0, 0, 0.0, 0},
      {"scale of another type", R"({"name":"A","scale":true})", "A", "", 0, 0, 0.0, 0},
      {"integer parts", R"({"name":"A","data_type":1.9,"property":2.2,"active":3.7})", "A", "", 1, 2, 0.0, 3},
      {"numbers as text count as absent", R"({"name":"A","data_type":"1","property":"1","active":"1"})", "A", "", 0, 0,
       0.0, 0},
      {"name of another type", R"({"name":5,"disp_name":null})", "", "", 0, 0, 0.0, 0},
      {"empty object", R"({})", "", "", 0, 0, 0.0, 0},
      {"long names cut to 63 bytes", long_tag.c_str(), long_name.substr(0, 63), wide_cut, 0, 0, 0.0, 0},
  };
  for (const RowFileCase &c : cases) {
    SCOPED_TRACE(c.what);
    write_config(std::string(R"({"version":1,"devices":[{"dev_types":["BMS"],"tags":[)") + c.tag + "]}]}");
    auto l = init_sort_tag_list(1);
    ASSERT_NE(l, nullptr);
    // One entry also rules out the fallback, which would bring twelve.
    ASSERT_EQ(l->num, 1) << all_lines();
    const mq_north_tag_sort_t *s = l->list[0];
    ASSERT_EQ(s->size, 1);
    const tag_t &t = s->sort_tags[0];
    // A missing name arrives as an empty string and not as a null pointer, unlike desc.
    EXPECT_EQ(std::string(t.name), c.name);
    EXPECT_EQ(std::string(t.disp_name), c.disp_name);
    EXPECT_EQ(t.data_type, c.data_type);
    EXPECT_EQ(t.property, c.property);
    EXPECT_DOUBLE_EQ(t.scale, c.scale);
    EXPECT_EQ(t.active, c.active);
    EXPECT_EQ(t.desc, nullptr);
    EXPECT_EQ(t.chan_ptr, nullptr);
    EXPECT_EQ(t.offset, 0.0);
  }
}

// Entries, their type names, black lists and special rows.
TEST_F(SortLists, FileEntriesServeTheirStringTypes) {
  // The first two entries name no type and are dropped, tags included. The others mix strings with
  // numbers in their lists, and the numbers are left out.
  write_config(R"({"version":1,"devices":[
      {"tags":[{"name":"Skipped"}]},
      {"dev_types":[],"tags":[{"name":"Skipped"}]},
      {"dev_types":["PV",5],"tags":[{"name":"P1"},{"name":"P2"}],"black_list":["X",7,"Y"],
       "special_list":{"sort_tags":[{"name":"Sum","disp_name":"合计","data_type":1,"scale":"0.1","active":1}]}},
      {"dev_types":[3,"AC","AIRCOND"],"tags":{},"black_list":[1,2],"special_list":{}},
      {"dev_types":["DG"],"tags":[{"name":"D"},7],"special_list":[]}
  ]})");
  auto l = init_sort_tag_list(1);
  ASSERT_NE(l, nullptr);
  // Five entries less the two without types; the rest keep their order in the file, so PV comes
  // first.
  ASSERT_EQ(l->num, 3) << all_lines();
  EXPECT_EQ(logged(LOG_NOTICE, "created sort list with 3 items from config"), 1);

  const mq_north_tag_sort_t *pv = get_mq_north_tag_sort("PV", l.get());
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(pv, l->list[0]);
  EXPECT_STREQ(pv->dev_type[0], "PV");
  // The 5 beside "PV" leaves no gap: the terminator follows the last string directly.
  EXPECT_EQ(pv->dev_type[1], nullptr);
  ASSERT_EQ(pv->size, 2);
  EXPECT_STREQ(pv->sort_tags[0].name, "P1");
  EXPECT_STREQ(pv->sort_tags[1].name, "P2");
  ASSERT_NE(pv->black_list, nullptr);
  EXPECT_EQ(find_blacklist(pv->black_list, "X"), 1);
  EXPECT_EQ(find_blacklist(pv->black_list, "Y"), 1);
  // "X" and "Y" moved together over the dropped 7, so the terminator sits at index 2.
  EXPECT_EQ(pv->black_list[2], nullptr);
  ASSERT_NE(pv->special_list, nullptr);
  ASSERT_EQ(pv->special_list->size, 1);
  const tag_t &sum = pv->special_list->sort_tags[0];
  EXPECT_STREQ(sum.name, "Sum");
  EXPECT_STREQ(sum.disp_name, "合计");
  EXPECT_EQ(sum.data_type, 1);
  EXPECT_DOUBLE_EQ(sum.scale, 0.1);
  EXPECT_EQ(sum.active, 1);

  // Tags not an array: no rows; a black list without strings: none; a
  // special_list object without rows: an empty special list.
  const mq_north_tag_sort_t *ac = get_mq_north_tag_sort("AIRCOND", l.get());
  ASSERT_NE(ac, nullptr);
  EXPECT_EQ(ac, get_mq_north_tag_sort("AC", l.get()));
  EXPECT_EQ(ac->size, 0);
  EXPECT_EQ(ac->black_list, nullptr);
  ASSERT_NE(ac->special_list, nullptr);
  EXPECT_EQ(ac->special_list->size, 0);
  // PV and DG add nothing to this count. PV has both arrays, the tags of DG are an array with one
  // bad element, which gets another message, and its special_list is not an object whose rows
  // would be read.
  EXPECT_EQ(logged(LOG_ERR, "Invalid tags array in config file"), 2) << all_lines();  // AC's tags and its sort_tags

  // A tag element that is not an object costs the whole array; a
  // special_list that is not an object is no special list.
  const mq_north_tag_sort_t *dg = get_mq_north_tag_sort("DG", l.get());
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->size, 0);
  EXPECT_EQ(dg->special_list, nullptr);
  EXPECT_EQ(logged(LOG_ERR, "Invalid tag object at index 1"), 1) << all_lines();

  EXPECT_EQ(get_mq_north_tag_sort("BMS", l.get()), nullptr);
}

// A file entry must fit the copy area of a device: at most 1000 sort rows
// and 32 special rows, else the whole file is refused.
TEST_F(SortLists, FileEntryBeyondTheCopyAreaRefusesTheFile) {
  auto rows = [](int n) {
    std::string s = "[";
    // The comma goes before every element but the first, so n = 0 yields a valid empty array.
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"name":"T)" + std::to_string(i) + R"("})";
    return s + "]";
  };
  // The first case fills both limits at once; the other two exceed one limit by a single row and
  // leave the other kind empty, so the message can name only one cause.
  const struct {
    int sort_rows;
    int special_rows;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {1000, 32, nullptr},
      {1001, 0, "init_sort_tag_list_from_config: device entry 1 ('BMS') has 1001 sort rows, at most 1000 fit"},
      {0, 33, "init_sort_tag_list_from_config: device entry 1 ('BMS') has 33 special rows, at most 32 fit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sort_rows) + " rows, " + std::to_string(c.special_rows) + " special");
    log_.clear();
    write_config(R"({"version":1,"devices":[{"dev_types":["PCS"],"tags":[{"name":"A"}]},
        {"dev_types":["BMS","CELL"],"tags":)" + rows(c.sort_rows) + R"(,"special_list":{"sort_tags":)" +
                 rows(c.special_rows) + "}}]}");
    // Loading by itself does not apply the limits: the parsed file still reports 1001 rows, and
    // the refusal comes when the list is built.
    auto config = load_fixed_tags_config();
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->dev_count, 2);
    EXPECT_EQ(config->dev_configs[1].tag_count, c.sort_rows);
    // The list is built twice, once directly from the parsed file and once through
    // init_sort_tag_list, which shows the plain result and the fallback side by side.
    auto direct = init_sort_tag_list_from_config(*config);
    auto l = init_sort_tag_list(1);
    ASSERT_NE(l, nullptr);
    if (c.error == nullptr) {
      ASSERT_NE(direct, nullptr);
      EXPECT_EQ(l->num, 2);
      // Looks up the second type name of the entry, so it also shows that both names lead to the
      // same rows.
      const mq_north_tag_sort_t *bms = get_mq_north_tag_sort("CELL", l.get());
      ASSERT_NE(bms, nullptr);
      EXPECT_EQ(bms->size, 1000);
      EXPECT_STREQ(bms->sort_tags[999].name, "T999");
      ASSERT_NE(bms->special_list, nullptr);
      EXPECT_EQ(bms->special_list->size, 32);
    } else {
      // The PCS entry in front fits, yet nothing of it is kept: one oversized entry costs the
      // whole list. The message calls the BMS entry number 1 because entries count from 0.
      EXPECT_EQ(direct, nullptr);
      EXPECT_TRUE(is_builtin(*l));
      EXPECT_EQ(logged(LOG_ERR, c.error), 2) << all_lines();  // once per build
      // Once, not twice, because the direct build only returns null and the warning belongs to
      // init_sort_tag_list.
      EXPECT_EQ(logged(LOG_WARNING, "Failed to initialize sort tag list from config, falling back to default"), 1);
    }
  }
}

// The lists built from the file own their texts: they outlive the parsed
// file and every list made before them.
TEST_F(SortLists, FileListsOwnTheirTexts) {
  write_config(R"({"version":1,"devices":[{"dev_types":["EMS"],"tags":[{"name":"First","disp_name":"一"}],
      "black_list":["Hidden"]}]})");
  // Declared outside the block so that it lives on after config is destroyed at the closing brace.
  std::unique_ptr<mq_north_tag_sort_list> l;
  {
    auto config = load_fixed_tags_config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->version, 1);
    l = init_sort_tag_list_from_config(*config);
    // Overwrites the five letters of "First" in the parsed file after the list was built. A list
    // that merely pointed there would read "xxxxx", without relying on what freed memory happens
    // to hold.
    std::memset(config->dev_configs[0].tags[0].name, 'x', 5);
  }
  auto again = init_sort_tag_list(1);  // a second list from the same file is independent
  ASSERT_NE(l, nullptr);
  ASSERT_NE(again, nullptr);
  // Destroyed before the first list is read, so texts shared between the two would be gone by
  // then.
  again.reset();
  const mq_north_tag_sort_t *ems = get_mq_north_tag_sort("EMS", l.get());
  ASSERT_NE(ems, nullptr);
  EXPECT_STREQ(ems->sort_tags[0].name, "First");
  EXPECT_STREQ(ems->sort_tags[0].disp_name, "一");
  EXPECT_EQ(find_blacklist(ems->black_list, "Hidden"), 1);
}

}  // namespace
