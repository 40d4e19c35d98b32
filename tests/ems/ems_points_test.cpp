// The "EMS" point tables, the registry, the generated plan points and the
// resolution of user-defined time-of-use values, the descriptions that
// depend on the cabinet, and the translation of the tables.
#include "ems/ems_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ems/ems_points_support.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::EmsPointsRecords;

std::string text_or(const char *s, const char *none = "<none>") { return s != nullptr ? s : none; }

// ---- the tables ------------------------------------------------------------------

TEST(EmsPointTables, CountsAndCommonFields) {
  // Both the real array size and the exported count are pinned. Code that walks a table relies on
  // the count, so adding a row means changing the array, its count and these numbers together.
  EXPECT_EQ(std::size(ems_base_variant), 219u);
  EXPECT_EQ(std::size(ems_microgri_variant), 59u);
  EXPECT_EQ(std::size(vlc_base_variant), 87u);
  EXPECT_EQ(g_ems_base_variant_count, 219);
  EXPECT_EQ(g_ems_microgri_count, 59);
  EXPECT_EQ(g_vlc_variant_count, 87);

  struct table {
    const ems_base_variant_t *rows;
    int count;
    const char *dev;
  };
  // Each table is paired with the device name its rows must carry: the two EMS tables share "EMS",
  // the third uses "LC".
  for (const table &t : {table{ems_base_variant, g_ems_base_variant_count, "EMS"},
                         table{ems_microgri_variant, g_ems_microgri_count, "EMS"},
                         table{vlc_base_variant, g_vlc_variant_count, "LC"}}) {
    // The set starts empty for each table, so a repeated tag fails only within one table. The same
    // tag may still appear in two tables.
    std::set<std::string> names;
    for (int i = 0; i < t.count; ++i) {
      const ems_base_variant_t &r = t.rows[i];
      SCOPED_TRACE(r.variant);
      EXPECT_STREQ(r.dev, t.dev);
      // The exact float comparison works because 1.0 has an exact binary form.
      EXPECT_EQ(r.coefficient, 1.0f);
      EXPECT_TRUE(r.flag == 0 || r.flag == 1);
      EXPECT_TRUE(r.point_type == PROPERTY_REALDATA || r.point_type == PROPERTY_ALARM);
      EXPECT_NE(r.name, nullptr);
      EXPECT_TRUE(names.insert(r.variant).second) << "twice in one table";
      // A strict comparison, so a built-in row may not leave its range at 0/0. The generated
      // points do carry 0/0, so this rule is for table rows alone.
      EXPECT_LT(r.min, r.max);
    }
  }
}

// The expected contents of one table row. The index is a position, so inserting or removing a row
// shifts the later ones and breaks their cases here, which also guards the row order that the
// registry tests depend on.
struct RowCase {
  char table;  // 'B' ems_base_variant, 'M' ems_microgri_variant, 'V' vlc_base_variant
  int index;
  const char *variant;
  const char *name;
  int flag;
  int data_type;
  int point_type;
  const char *history;
  // Null and "" are different expectations: null means the row has no description at all, "" means
  // it has an empty one.
  const char *desc;  // nullptr: none
  int fun_code;
  int addr;
  DATA_TYPE type;
  DATA_ORDER order;
  int min, max;
};

// googletest uses this operator to print the parameter when a case fails. The first case prints as
// B0_EnTraceLoad instead of a dump of bytes.
std::ostream &operator<<(std::ostream &os, const RowCase &c) { return os << c.table << c.index << "_" << c.variant; }

class EmsPointTableRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(EmsPointTableRows, AsTheTableGivesIt) {
  const RowCase &c = GetParam();
  // Any letter other than 'B' or 'M' selects vlc_base_variant, so a mistyped letter in a case
  // shows up as a mismatch against that table. The index is not range-checked here and must lie
  // inside the chosen table.
  const ems_base_variant_t *rows =
      c.table == 'B' ? ems_base_variant : c.table == 'M' ? ems_microgri_variant : vlc_base_variant;
  const ems_base_variant_t &r = rows[c.index];
  EXPECT_STREQ(r.variant, c.variant);
  EXPECT_STREQ(r.name, c.name);
  EXPECT_EQ(r.flag, c.flag);
  EXPECT_EQ(r.data_type, c.data_type);
  EXPECT_EQ(r.point_type, c.point_type);
  EXPECT_STREQ(r.history_type, c.history);
  EXPECT_EQ(text_or(r.desc), text_or(c.desc));
  EXPECT_EQ(r.fun_code, c.fun_code);
  EXPECT_EQ(r.addr, c.addr);
  EXPECT_EQ(r.type, c.type);
  EXPECT_EQ(r.order, c.order);
  EXPECT_EQ(r.min, c.min);
  EXPECT_EQ(r.max, c.max);
}

constexpr int I = EMS_POINT_INT, F = EMS_POINT_FLOAT, RD = PROPERTY_REALDATA, AL = PROPERTY_ALARM;
const char *const kEnabled = "0:Disabled;1:Enabled;";

// The samples cover first and last rows, both data types, alarms and unusual encodings. Row B31
// expects a null description, its state before set_point_desc fills it. Row B151 pairs a float
// data_type with TYPE_INT and ORDER_ABCD, which shows that the value type and the register
// encoding are independent columns.
INSTANTIATE_TEST_SUITE_P(
    Sample, EmsPointTableRows,
    ::testing::Values(
        RowCase{'B', 0, "EnTraceLoad", "Enable load tracking", 1, I, RD, "change", kEnabled, 3, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 4, "Pmlmax", "Transformer capacity(kVA)", 1, I, RD, "change", "", 3, 4, TYPE_INT, ORDER_AB, 0, 10000},
        RowCase{'B', 8, "SOCmax", "Maximum charging SOC(%)", 1, F, RD, "change", "", 3, 9, TYPE_FLOAT, ORDER_ABCD, 0, 100},
        RowCase{'B', 31, "StratagyType", "Set strategy mode", 1, I, RD, "change", nullptr, 3, 38, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 45, "WStartHot", "Work Heating start-up temperature(℃)", 1, I, RD, "change", "", 3, 53, TYPE_INT, ORDER_AB, -100, 100},
        RowCase{'B', 49, "SStartHot", "TEMP for heating start-up in idle(℃)", 1, I, RD, "change", "", 3, 1792, TYPE_INT, ORDER_AB, -100, 100},
        RowCase{'B', 58, "AirCondAheadTime", "AC early start time(min)", 1, I, RD, "change", "", 3, 60, TYPE_INT, ORDER_ABCD, 0, 600},
        RowCase{'B', 59, "ProtectReverseWin", "Anti-backflow sliding window(s)", 1, I, RD, "change", "", 3, 62, TYPE_UINT, ORDER_AB, 0, 10000},
        RowCase{'B', 60, "MaxDemand", "Maximum demand(kW)", 0, I, RD, "change", "", 3, 63, TYPE_INT, ORDER_ABCD, -1000, 1000},
        RowCase{'B', 84, "SingleVoltageTime", "Single cell voltage protection  delay time(s)", 1, I, RD, "change", "", 3, 100, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 90, "EnNotOtherConnectTest", "Enable north connectivity test", 1, I, RD, "change", "", 3, 109, TYPE_BOOL, ORDER_A, 0, 1},
        RowCase{'B', 91, "OnOff", "Power on/off", 1, I, RD, "both", "0:Off;1:On;", 3, 256, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 99, "SetPvPower", "Restrict PV power percentage", 1, F, RD, "change", "", 3, 271, TYPE_FLOAT, ORDER_AB, 0, 100},
        RowCase{'B', 127, "PcsFaultReset", "PCS fault reset", 1, I, RD, "change", "0:normal;1:To Be Reset;", 3, 320, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 132, "EnBatteryNet", "Enable Battery Net", 1, I, RD, "off", kEnabled, 3, 308, TYPE_INT, ORDER_AB, 0, 10000},
        RowCase{'B', 136, "SysStatus", "System operating status", 0, I, RD, "change", "0:Normal;1:Abnormal;", 4, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'B', 147, "BmsLimited", "DOD protection", 0, I, AL, "change", "0:Unprotected;1:Protected;", 4, 18, TYPE_UINT, ORDER_AB, -1000, 1000},
        RowCase{'B', 151, "PvCurPercent", "Set PV percentage(%)", 0, F, RD, "change", "", 4, 25, TYPE_INT, ORDER_ABCD, -1000, 1000},
        RowCase{'B', 153, "PcsActivePower", "PCS total active power(kW)", 0, F, RD, "period", "", 4, 35, TYPE_FLOAT, ORDER_AB, -1000, 1000},
        RowCase{'B', 176, "SysStoped", "EMS manual protection", 0, I, AL, "change", "0:Unprotected;1:Protected;", 2, 2, TYPE_BOOL, ORDER_A, -1000, 1000},
        RowCase{'B', 179, "UserAlarm1", "Custom Tip 1", 0, I, AL, "change", "", 2, 9, TYPE_BOOL, ORDER_A, -1000, 1000},
        RowCase{'B', 193, "AirCondStartStopCtrl", "AC control", 1, I, RD, "change", "0:Off;1:On;", 2, 30, TYPE_BOOL, ORDER_A, -1000, 1000},
        RowCase{'B', 210, "ChDischStatus", "Charge/Discharge status", 0, I, RD, "change", "0:Idle;1:Charge;2:Discharge;", 2, 44, TYPE_BOOL, ORDER_A, -1000, 1000},
        RowCase{'B', 218, "ReversePowerChargMargin", "Reverse power charge margin(KW)", 1, I, RD, "off", "", 2, 160, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'M', 0, "ConnSign", "conn sign", 0, I, RD, "change", "0:disconnect;1:connect;", 4, 768, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'M', 5, "StateMachine", "StateMachine status", 0, I, RD, "change",
                "0:待机状态;1:市电并网状态;2:离网状态;3:柴发并网状态;4:初始状态;5:异常状态;6:默认;", 4, 773, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'M', 19, "LcbAbnormal", "Lcb startup abnormal", 1, I, RD, "change", "0:正常;1:合闸异常;2:分闸异常;", 3, 1030, TYPE_INT, ORDER_A, -1000, 1000},
        RowCase{'M', 24, "PvKm", "Growth slope of PV inverter(%)", 1, I, RD, "change", "", 3, 1038, TYPE_INT, ORDER_ABCD, 0, 100},
        RowCase{'M', 31, "Mppt_EQ_TL", "Photovoltaic ascending step value", 1, F, RD, "both", "", 3, 1290, TYPE_FLOAT, ORDER_ABCD, 0, 100},
        RowCase{'M', 34, "PH_ON_OFF", "Photovoltaic power off", 1, I, RD, "change", "0:Off;1:On;", 4, 1296, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'M', 46, "micro_check", "micro check", 1, I, RD, "change", "1:检查", 4, 1363, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'M', 58, "EnMicroAutoRecovery", "Enable automatic recovery of state machine", 1, I, RD, "change", kEnabled, 4, 1385, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'V', 0, "EnBmsAlarm", "Enable BMS alarms", 1, I, RD, "change", kEnabled, 0, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'V', 4, "PcsAutoTurnOffTime", "PCS auto-shutdown time(s)", 1, I, RD, "change", "", 0, 0, TYPE_INT, ORDER_AB, 0, 100},
        RowCase{'V', 8, "SetConnect", "Set on/off-grid mode", 1, I, RD, "both", "0:Off-grid;1:On-grid;", 0, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'V', 50, "DFanTemThreShold", "Fan following TEMP threshold(℃)", 1, I, RD, "change", "", 0, 0, TYPE_INT, ORDER_AB, 0, 600},
        RowCase{'V', 52, "Fan", "Fan", 1, I, RD, "change", "0:Off;1:On;", 0, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'V', 64, "ProhibiteDisc", "Discharging prohibited protection", 0, I, AL, "change", "0:Unprotected;1:Protected;", 0, 0, TYPE_INT, ORDER_AB, -1000, 1000},
        RowCase{'V', 70, "MaxChargePower", "BMS Maximum Charging Power", 0, F, RD, "both", "", 0, 0, TYPE_FLOAT, ORDER_ABCD, -1000, 1000},
        RowCase{'V', 76, "SOC", "SOC", 0, F, RD, "both", "", 0, 0, TYPE_FLOAT, ORDER_ABCD, -1000, 1000},
        RowCase{'V', 86, "PhaseCPower", "phase c power", 0, F, RD, "both", "", 0, 0, TYPE_FLOAT, ORDER_ABCD, -1000, 1000}),
    [](const ::testing::TestParamInfo<RowCase> &i) {
      // Builds the test name suffix, for example B0_EnTraceLoad. googletest needs unique names
      // made of letters, digits and underscores; table letter plus index gives the uniqueness, so
      // variants used here must contain no dots or spaces.
      return std::string(1, i.param.table) + std::to_string(i.param.index) + "_" + i.param.variant;
    });

// The built-in points of one function code never share a register (the
// Modbus server could not serve both).
TEST(EmsPointTables, BuiltInRegistersDoNotOverlap) {
  // The EMS and microgrid tables are checked together because both can be in the registry at once.
  // The LC table stays out; its sampled rows have function code 0 and address 0, so an overlap
  // check would mean nothing for them.
  std::map<int, std::vector<const ems_base_variant_t *>> by_code;
  for (const ems_base_variant_t &r : ems_base_variant) by_code[r.fun_code].push_back(&r);
  for (const ems_base_variant_t &r : ems_microgri_variant) by_code[r.fun_code].push_back(&r);
  for (auto &[code, pts] : by_code) {
    // Once sorted by address, comparing neighbours is enough: if every point starts at or after
    // the end of the one before it, no two points in the group can overlap.
    std::sort(pts.begin(), pts.end(), [](auto *a, auto *b) { return a->addr < b->addr; });
    // Starts at 1 because each step looks back one point, so a group with a single point passes.
    // Example: AirCondAheadTime is at 60 with ORDER_ABCD and ProtectReverseWin at 62, which passes
    // as long as that order takes no more than two registers.
    for (std::size_t i = 1; i < pts.size(); ++i)
      EXPECT_GE(pts[i]->addr, pts[i - 1]->addr + get_data_order_size(pts[i - 1]->order))
          << "code " << code << ": " << pts[i - 1]->variant << " and " << pts[i]->variant;
  }
}

// ---- the registry ----------------------------------------------------------------

ems_base_variant_t special(const char *variant, int code, int addr) {
  // Value initialisation leaves the fields not set below at zero or null, so such a point has no
  // description and a 0/0 range.
  ems_base_variant_t p{};
  p.dev = "EMS";
  // Only the pointer is kept, and name uses the same one, so the text passed in must outlive the
  // row and its registry copies. The callers pass string literals.
  p.variant = variant;
  p.name = variant;
  p.flag = 1;
  p.history_type = "off";
  // The narrowing is deliberate: the function code must fit in 8 bits and the address in 16.
  p.fun_code = static_cast<uint8_t>(code);
  p.addr = static_cast<uint16_t>(addr);
  p.type = TYPE_INT;
  p.order = ORDER_AB;
  p.coefficient = 1.0f;
  return p;
}

using EmsRegistry = EmsPointsRecords;

// Covers ownership: the registry stores its own row structs, shares their texts, and hands out the
// live pointer array, so callers can change its order.
TEST_F(EmsRegistry, CopiesRowsAndHandsOutItsOwnArray) {
  ems_base_variant_t row = special("A", 3, 7);
  ASSERT_EQ(ems_base_variant_add(&row), 0);
  ASSERT_EQ(ems_base_variant_sing_add(&row), 0);
  row.addr = 99;  // the entries are copies
  auto reg = registry();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_NE(reg[0], &row);
  EXPECT_EQ(reg[0]->addr, 7);
  // EXPECT_EQ on two char pointers compares addresses, not contents, so this proves the string
  // itself was not duplicated. Whoever adds a row must therefore keep its texts alive while the
  // entry exists.
  EXPECT_EQ(reg[0]->variant, row.variant);  // texts are shared
  // The rank is the position in the registry. The caller's own row has equal texts but is not an
  // entry, so it gets -1: the lookup goes by identity, not by content.
  EXPECT_EQ(vb::ems::registry_rank(reg[1]), 1);
  EXPECT_EQ(vb::ems::registry_rank(&row), -1);

  // The caller may reorder the live array.
  ems_base_variant_t **arr = nullptr;
  int n = 0;
  ASSERT_EQ(ems_base_variant_get(&arr, &n), 0);
  // Swaps two entries through the array handed out. The vector reg was taken earlier and keeps the
  // old order, so the new first entry must equal the old reg[1].
  std::swap(arr[0], arr[1]);
  EXPECT_EQ(registry()[0], reg[1]);

  // Freeing empties the registry but leaves it usable: the three rows added next make a size of 3,
  // not 5. The pointers held in reg must not be followed after this call.
  ems_base_variant_free();
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(ems_base_variant_multi_add(ems_base_variant, 3), 0);
  EXPECT_EQ(registry().size(), 3u);
}

TEST_F(EmsRegistry, Holds4096AndNeverReplacesAnEntry) {
  // Fills 4094 of the 4096 places with identical rows. That they are accepted also shows that the
  // registry does not reject duplicate tags or registers.
  std::vector<ems_base_variant_t> rows(EMS_VARIANT_MAX - 2, special("Fill", 0, 0));
  ASSERT_EQ(ems_base_variant_multi_add(rows.data(), static_cast<int>(rows.size())), 0);
  const ems_base_variant_t *first = registry()[0];

  // Capturing starts after the fill, so the counts below cover the refusals alone.
  vb::LogCapture cap;
  // Stops at the first refused row: two of five fit.
  const ems_base_variant_t more[5] = {special("M0", 3, 0), special("M1", 3, 1), special("M2", 3, 2),
                                      special("M3", 3, 3), special("M4", 3, 4)};
  // M0 and M1 take places 4094 and 4095, M2 is refused and logged, and M3 and M4 are not tried,
  // hence one log line instead of three.
  EXPECT_EQ(ems_base_variant_multi_add(more, 5), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "over the max size:4096"), 1);
  EXPECT_EQ(ems_base_variant_sing_add(&more[4]), -1);
  auto reg = registry();
  ASSERT_EQ(reg.size(), 4096u);
  // The first entry is still the same object, so a refused add neither moves nor overwrites what
  // is already stored.
  EXPECT_EQ(reg[0], first);
  EXPECT_STREQ(reg[4094]->variant, "M0");
  EXPECT_STREQ(reg[4095]->variant, "M1");
}

// The generator goes on past a full registry; every later point is refused
// the same way and the device is built from what fits.
TEST_F(EmsRegistry, AFullRegistryRefusesTheRestOfTheGeneratedPoints) {
  // The largest time-of-use count plus a microgrid cabinet gives the longest generated list, so
  // the limit is crossed well before the generator ends.
  get_pcs_ctrl_var()->tou_max_num = 96;
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_AC;
  std::vector<ems_base_variant_t> rows(3500, special("Node", 0, 0));
  ASSERT_EQ(ems_base_variant_multi_add(rows.data(), static_cast<int>(rows.size())), 0);
  vb::LogCapture cap;
  // The generator reports success even though points were refused; the log is the sign that some
  // are missing.
  EXPECT_EQ(add_ems_variant(), 0);
  auto reg = registry();
  ASSERT_EQ(reg.size(), 4096u);
  EXPECT_STREQ(reg[3500]->variant, "EnTraceLoad");
  // 219 table rows fit, then 377 period points: the last is the first of segment 48.
  EXPECT_STREQ(reg[4095]->variant, "S48StHour");
  // Every generated point past the limit is refused on its own; the
  // microgrid rows stop at their first refused row.
  const int generated = 3500 + 219 + 768 + 96 * 14;
  // The sum is 3500 + 219 + 768 + 1344 = 5831 points, of which 5831 - 4096 = 1735 are refused one
  // by one. The microgrid table adds a single line because its bulk add stops at the first
  // refusal, giving 1736.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "over the max size:4096"), generated - 4096 + 1);
}

// ---- the generated points ---------------------------------------------------------

using EmsAddVariant = EmsPointsRecords;

// A generated point: the generator defaults with its tag, name and register.
void expect_generated(const ems_base_variant_t *p, const std::string &tag, const std::string &name, int addr) {
  // The trace names the tag in each failure, which matters because this helper runs for hundreds
  // of points. The point must not be null; the helper reads it without a check.
  SCOPED_TRACE(tag);
  EXPECT_STREQ(p->dev, "EMS");
  // The tag is a std::string, so this compares contents, unlike a comparison of two char pointers.
  EXPECT_EQ(p->variant, tag);
  EXPECT_EQ(p->name, name);
  EXPECT_EQ(p->flag, 1);
  EXPECT_EQ(p->data_type, EMS_POINT_INT);
  EXPECT_EQ(p->point_type, PROPERTY_REALDATA);
  EXPECT_STREQ(p->history_type, "off");
  EXPECT_EQ(p->fun_code, 3);
  EXPECT_EQ(p->addr, addr);
  EXPECT_EQ(p->type, TYPE_INT);
  EXPECT_EQ(p->order, ORDER_AB);
  EXPECT_EQ(p->coefficient, 1.0f);
  // Generated points carry no limits: both bounds stay 0.
  EXPECT_EQ(p->min, 0);
  EXPECT_EQ(p->max, 0);
}

TEST_F(EmsAddVariant, TablesThenPeriodThenTimeOfUsePoints) {
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  ASSERT_EQ(add_ems_variant(), 0);
  auto reg = registry();
  // 219 table rows, 96 segments of 8 period points and 10 segments of 14 time-of-use points make
  // 1127. The period part stays at 96 segments whatever tou_max_num says.
  ASSERT_EQ(reg.size(), 219u + 768u + 10u * 14u);
  for (int i = 0; i < g_ems_base_variant_count; ++i) {
    EXPECT_STREQ(reg[i]->variant, ems_base_variant[i].variant);
    EXPECT_EQ(reg[i]->addr, ems_base_variant[i].addr);
  }

  // The order of these eight entries is part of the contract: the position k is both the offset in
  // the registry and the offset of the register within a segment.
  const char *period[8][2] = {{"StHour", "Starting hour of the %d strategy"},
                              {"StMin", "Starting minute of the %d strategy"},
                              {"EnHour", "Ending hour of the %d strategy"},
                              {"EnMin", "Ending minute of the %d strategy"},
                              {"Power", "Executed power of the %d strategy(-charging +discharging)"},
                              {"RePower", "Executed repower of the %d strategy"},
                              {"SOCUpperLimit", "Soc Limit upper of the %d strategy"},
                              {"SOCLowerLimit", "Soc Limit lower of the %d strategy"}};
  for (int n = 1; n <= 96; ++n) {
    for (int k = 0; k < 8; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, period[k][1], n);
      // Segments count from 1, hence n - 1. For n = 2 and k = 4 the entry is 219 + 8 + 4 = 231,
      // its tag is S2Power and its register 4096 + 8 + 4 = 4108.
      const std::size_t at = 219 + 8 * (n - 1) + k;
      expect_generated(reg[at], "S" + std::to_string(n) + period[k][0], name, 4096 + 8 * (n - 1) + k);
      EXPECT_EQ(reg[at]->desc, nullptr);
    }
  }
  // The last period point ends at 4096 + 767 = 4863, directly below 4864, where the time-of-use
  // registers begin. More period points would run into that block.
  EXPECT_EQ(reg[219 + 767]->addr, 4863);

  const char *tou[14][2] = {{"StHour", "Starting hour of the %d TOU strategy"},
                            {"StMin", "Starting minute of the %d TOU strategy"},
                            {"EnHour", "Ending hour of the %d TOU strategy"},
                            {"EnMin", "Ending minute of the %d TOU strategy"},
                            {"Power", "Max power of the %d TOU strategy"},
                            {"StratagyType", "Strategy of the %d TOU strategy"},
                            {"SOCUpperLimit", "Soc Limit upper of the %d TOU strategy"},
                            {"SOCLowerLimit", "Soc Limit lower of the %d TOU strategy"},
                            {"SurplusToGrid", "Surplus to the grid of the %d TOU strategy"},
                            {"EnBatteryNet", "Enable Battery net of the %d TOU strategy"},
                            {"ChargePower", "Start charge power of the %d TOU strategy"},
                            {"DischargePower", "Start discharge power of the %d TOU strategy"},
                            {"ChargeGrid", "Allow charge from grid of the %d TOU strategy"},
                            {"ChargeDG", "Allow charge from DG of the %d TOU strategy"}};
  for (int m = 1; m <= 10; ++m) {
    for (int k = 0; k < 14; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, tou[k][1], m);
      // The time-of-use block starts after 219 + 768 = 987 entries. For m = 2 and k = 5 the entry
      // is 987 + 14 + 5 = 1006, its tag is TOUS2StratagyType and its register 4864 + 14 + 5 =
      // 4883.
      const std::size_t at = 219 + 768 + 14 * (m - 1) + k;
      expect_generated(reg[at], "TOUS" + std::to_string(m) + tou[k][0], name, 4864 + 14 * (m - 1) + k);
      // Position 5 is StratagyType, the one point of the segment with a description. The other
      // thirteen must have null, which shows that the text does not carry over to the points after
      // it.
      if (k == 5) {
        EXPECT_EQ(text_or(reg[at]->desc),
                  "0:Self use absorption;1:To grid first;2:Emergency backup power;3:Dynamic augmentation;4:User defined");
      } else {
        EXPECT_EQ(reg[at]->desc, nullptr);
      }
    }
  }
}

// The count is the whole registry size, including the two specials that the test adds first.
struct LayoutCase {
  int tou;
  int microgrid;
  std::size_t count;
};

// EmsPointsRecords is already a test fixture, so only WithParamInterface is added. TestWithParam
// would bring in a second testing::Test base.
class EmsAddVariantLayout : public EmsPointsRecords, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(EmsAddVariantLayout, MicrogridRowsLastOnlyOnAMicrogridCabinet) {
  const LayoutCase &c = GetParam();
  get_pcs_ctrl_var()->tou_max_num = c.tou;
  get_cabinet_info()->mode_microgrid = c.microgrid;
  // Node-map specials come first.
  const ems_base_variant_t a = special("NodeA", 3, 3000), b = special("NodeB", 4, 3001);
  ASSERT_EQ(ems_base_variant_sing_add(&a), 0);
  ASSERT_EQ(ems_base_variant_sing_add(&b), 0);
  // The generator appends to what is already registered instead of starting over, so the two node
  // points keep places 0 and 1 and everything else shifts by two.
  ASSERT_EQ(add_ems_variant(), 0);
  auto reg = registry();
  ASSERT_EQ(reg.size(), c.count);
  EXPECT_STREQ(reg[0]->variant, "NodeA");
  EXPECT_STREQ(reg[1]->variant, "NodeB");
  EXPECT_STREQ(reg[2]->variant, "EnTraceLoad");
  const std::string last_tou = "TOUS" + std::to_string(c.tou) + "ChargeDG";
  // One past the last time-of-use entry. For 10 segments it is 2 + 219 + 768 + 140 = 1129, so
  // reg[1128] must be TOUS10ChargeDG at register 4864 + 140 - 1 = 5003.
  const std::size_t tou_end = 2 + 219 + 768 + 14 * static_cast<std::size_t>(c.tou);
  EXPECT_EQ(reg[tou_end - 1]->variant, last_tou);
  EXPECT_EQ(reg[tou_end - 1]->addr, 4864 + 14 * c.tou - 1);
  // DC and AC cabinets are treated alike: either one gets the whole microgrid table, in table
  // order, right behind the time-of-use points.
  if (c.microgrid != MODE_MICROGRID_NONE) {
    for (int i = 0; i < g_ems_microgri_count; ++i) {
      EXPECT_STREQ(reg[tou_end + i]->variant, ems_microgri_variant[i].variant);
      EXPECT_EQ(reg[tou_end + i]->addr, ems_microgri_variant[i].addr);
    }
  } else {
    // Without a microgrid it is not enough that the size fits: no entry anywhere in the registry
    // may carry a microgrid tag.
    for (const ems_base_variant_t *p : reg)
      for (const ems_base_variant_t &m : ems_microgri_variant) EXPECT_STRNE(p->variant, m.variant);
  }
}

// The sums spell out the layout part by part: specials, base table, period points, time-of-use
// points and, for the last two cases, the 59 microgrid rows.
INSTANTIATE_TEST_SUITE_P(Modes, EmsAddVariantLayout,
                         ::testing::Values(LayoutCase{10, MODE_MICROGRID_NONE, 2 + 219 + 768 + 140},
                                           LayoutCase{24, MODE_MICROGRID_NONE, 2 + 219 + 768 + 24 * 14},
                                           LayoutCase{96, MODE_MICROGRID_DC, 2 + 219 + 768 + 96 * 14 + 59},
                                           LayoutCase{10, MODE_MICROGRID_AC, 2 + 219 + 768 + 140 + 59}));

// Device tags a user-defined value may name.
struct FieldTags {
  tag_t *soc;
  tag_t *mode;
};

const FieldTags &field_tags() {
  // The static local builds the channel, device and tags once per process; later calls return the
  // same pointers and do not add the device to the tag database again.
  static const FieldTags t = [] {
    vantor_bridge_t *var = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(var, "EMSPT_FIELD", PROTOCOL_TYPE_NONE, "none");
    device_t *dev = vb::tagdb::add_device(chan, "BMSPT1", "BMS");
    FieldTags f{vb::tagdb::add_tag(dev, "SOC", TYPE_TAG_FLOAT), vb::tagdb::add_tag(dev, "Mode", TYPE_TAG_INT)};
    // These descriptions are what the resolved points are expected to take over, so the texts
    // differ from those in the tables to make the source recognisable.
    f.soc->desc = vb::tagdb::keep_text("0:Low;1:High;");
    f.mode->desc = vb::tagdb::keep_text("0:Off;1:On;");
    return f;
  }();
  return t;
}

// One user-defined value as the configuration gives it. Each text may be null: without a name the
// tag is used for display, and without an id the value is refused.
struct Userdef {
  const char *id;
  const char *name;
  const char *tag;
};

void set_userdefs(int seg, const std::vector<Userdef> &values) {
  // Segments are numbered from 1 in tags and names but from 0 in the configuration, so seg must be
  // at least 1. The list must also fit the segment's userdef array, since nothing here limits it.
  TOU_local_info_t &s = g_usercfg_variant.TOU_info[seg - 1];
  s.userdefNum = static_cast<int>(values.size());
  for (std::size_t j = 0; j < values.size(); ++j) {
    s.userdef[j].id = values[j].id;
    s.userdef[j].name = values[j].name;
    s.userdef[j].tag = values[j].tag;
    // Starts from 0, so a 1 found after the generator has run can only come from the type it
    // resolved.
    s.userdef[j].data_type = 0;
  }
}

// Returns the first entry with this tag, or null if there is none. Callers that read the result
// assert on it or pass a tag the generator must have produced.
const ems_base_variant_t *find_point(const std::vector<ems_base_variant_t *> &reg, const std::string &tag) {
  for (const ems_base_variant_t *p : reg)
    if (tag == p->variant) return p;
  return nullptr;
}

// What a user-defined value must look like once resolved. Type, order, value type and description
// come from the point it names; the address comes from its place in the segment.
struct ResolvedCase {
  const char *tag;          // the generated tag
  const char *name;         // display name
  const char *desc;         // nullptr: none
  int data_type;
  DATA_TYPE type;
  DATA_ORDER order;
  int addr;
};

// Resolution looks tags up in the tag database, which other tests of this
// program fill with "EMS" tags: the values are resolved in a process of
// their own.
TEST_F(EmsAddVariant, UserDefinedValuesResolvedAndOnTheNextRegister) {
  std::string output;
  // The environment variable tells the helper that it was started on purpose. Its output is
  // collected so that a failure in the other process can be read here.
  const int status = vb::test::run_helper_test("EmsPointsHelper.DISABLED_UserDefinedValues",
                                               {{"VB_EMS_USERDEF_HELPER", "1"}}, &output);
  EXPECT_EQ(status, 0) << output;
}

// The DISABLED_ prefix keeps googletest from running this in a normal pass, and the variable check
// skips it even when disabled tests are switched on.
TEST(EmsPointsHelper, DISABLED_UserDefinedValues) {
  if (std::getenv("VB_EMS_USERDEF_HELPER") == nullptr) GTEST_SKIP() << "helper of EmsAddVariant";
  // The later cases need this tag to be absent: if it existed, u2 would be found in the tag
  // database instead of the point table and its log line would not appear.
  ASSERT_EQ(find_tag_by_name(vb::tagdb::make_root(), "EMS.SOC"), nullptr);
  // This call creates the device tags, so it has to come before add_ems_variant, which resolves
  // the values against them.
  ASSERT_NE(field_tags().soc, nullptr);
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  set_userdefs(1, {
                      {"u0", "Grid limit", "BMSPT1.SOC"},   // a double device tag, named
                      {"u1", nullptr, "BMSPT1.Mode"},       // an integer device tag, unnamed
                      {"u2", nullptr, "EMS.SOC"},           // an "EMS" row, no tag yet
                      {"u3", "Conn", "EMS.ConnSign"},       // a microgrid row
                      {"u4", nullptr, "LC3.SOC"},           // a virtual local-controller row
                      {"u5", "Lc on", "LC3.OnOff"},
                      {"u6", nullptr, "BMS9.None"},         // resolves nowhere
                      {"u7", nullptr, "LCX"},               // "LC" without a point
                      {"u8", "PV", "EMS.PvCurPercent"},     // float value, integer encoding
                  });
  set_userdefs(2, {{"u0", nullptr, "BMSPT1.SOC"}});
  // The first value has no id and is refused; the second shows that the rest of the segment is
  // still handled.
  set_userdefs(3, {{nullptr, nullptr, nullptr}, {"u1", "Later", "BMSPT1.Mode"}});

  vb::LogCapture cap;
  ASSERT_EQ(add_ems_variant(), 0);
  auto reg = vb::test::ems_registry();
  // Eleven user-defined points come on top of the 1127 usual ones: nine from segment 1 and one
  // each from segments 2 and 3. Segment 3 lists two values, but the one without an id adds no
  // point.
  EXPECT_EQ(reg.size(), 219u + 768u + 140u + 9u + 1u + 1u);

  // Each value takes one address, even with ORDER_ABCD. Segment 1 has its fixed points at 4864 to
  // 4877 and its values at 4878 to 4886, so segment 2 starts at 4887 and its value is at 4901.
  // Segment 3 starts at 4902, leaves 4916 for the refused value and puts u1 at 4917. Values that
  // resolve nowhere fall back to TYPE_INT, ORDER_AB and no description.
  const ResolvedCase cases[] = {
      {"TOUS1u0", "Grid limit of the 1 TOU strategy", "0:Low;1:High;", 1, TYPE_FLOAT, ORDER_ABCD, 4878},
      {"TOUS1u1", "BMSPT1.Mode of the 1 TOU strategy", "0:Off;1:On;", 0, TYPE_INT, ORDER_AB, 4879},
      {"TOUS1u2", "EMS.SOC of the 1 TOU strategy", "", 1, TYPE_FLOAT, ORDER_ABCD, 4880},
      {"TOUS1u3", "Conn of the 1 TOU strategy", "0:disconnect;1:connect;", 0, TYPE_INT, ORDER_AB, 4881},
      {"TOUS1u4", "LC3.SOC of the 1 TOU strategy", "", 1, TYPE_FLOAT, ORDER_ABCD, 4882},
      {"TOUS1u5", "Lc on of the 1 TOU strategy", "0:Off;1:On;", 0, TYPE_INT, ORDER_AB, 4883},
      {"TOUS1u6", "BMS9.None of the 1 TOU strategy", nullptr, 0, TYPE_INT, ORDER_AB, 4884},
      {"TOUS1u7", "LCX of the 1 TOU strategy", nullptr, 0, TYPE_INT, ORDER_AB, 4885},
      {"TOUS1u8", "PV of the 1 TOU strategy", "", 1, TYPE_INT, ORDER_ABCD, 4886},
      {"TOUS2u0", "BMSPT1.SOC of the 2 TOU strategy", "0:Low;1:High;", 1, TYPE_FLOAT, ORDER_ABCD, 4901},
      // The refused value before it keeps its register.
      {"TOUS3u1", "Later of the 3 TOU strategy", "0:Off;1:On;", 0, TYPE_INT, ORDER_AB, 4917},
  };
  for (const ResolvedCase &c : cases) {
    SCOPED_TRACE(c.tag);
    const ems_base_variant_t *p = find_point(reg, c.tag);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, c.name);
    EXPECT_EQ(text_or(p->desc), text_or(c.desc));
    EXPECT_EQ(p->data_type, c.data_type);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->order, c.order);
    EXPECT_EQ(p->addr, c.addr);
    EXPECT_EQ(p->fun_code, 0);  // not served, yet on a register
    EXPECT_EQ(p->flag, 1);
    EXPECT_STREQ(p->history_type, "off");
    EXPECT_EQ(p->min, 0);
    EXPECT_EQ(p->max, 0);
  }
  // The defaults are back for the points after them.
  expect_generated(find_point(reg, "TOUS2StHour"), "TOUS2StHour", "Starting hour of the 2 TOU strategy", 4887);
  // The value just before this point in segment 1 had a description, type and order of its own, so
  // a leftover would show here first.
  EXPECT_EQ(find_point(reg, "TOUS2StHour")->desc, nullptr);
  expect_generated(find_point(reg, "TOUS3StHour"), "TOUS3StHour", "Starting hour of the 3 TOU strategy", 4902);
  // 4902 + 14 fixed points + 2 values = 4918: the refused value counts towards the start of the
  // next segment too.
  expect_generated(find_point(reg, "TOUS4StHour"), "TOUS4StHour", "Starting hour of the 4 TOU strategy", 4918);

  // The resolved value types are written back into the configuration.
  const int types[] = {1, 0, 1, 0, 1, 0, 0, 0, 1};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(g_usercfg_variant.TOU_info[0].userdef[j].data_type.load(), types[j]) << j;
  EXPECT_EQ(g_usercfg_variant.TOU_info[1].userdef[0].data_type.load(), 1);

  // Values without a name whose tag does not exist (u2, u4, u6, u7).
  for (const char *line : {"TOU ERR time 0 info 2 not find!", "TOU ERR time 0 info 4 not find!",
                           "TOU ERR time 0 info 6 not find!", "TOU ERR time 0 info 7 not find!"})
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, line), 1) << line;
  // The total shows that nothing else was reported: u3, u5 and u8 name table points too, but they
  // have a display name and so cause no line.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "not find!"), 4);
  // This message counts segments from 1, while the "not find!" lines count from 0: "time 0" there
  // is segment 1, "segment 3" here is index 2.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "TOU userdef[0] of segment 3 has no id"), 1);
}

// ---- descriptions that depend on the cabinet ------------------------------------------

struct DescCase {
  // One cabinet mode, the answer expected from enable_microgrid, and the strategy list that
  // follows from it.
  int microgrid;
  int enabled;
  const char *desc;
};

class EmsPointDesc : public EmsPointsRecords, public ::testing::WithParamInterface<DescCase> {};

TEST_P(EmsPointDesc, StrategyTypeListsTheCabinetsStrategies) {
  const DescCase &c = GetParam();
  get_cabinet_info()->mode_microgrid = c.microgrid;
  // The selector takes its answer from the cabinet settings, so it can be called with a null
  // argument.
  EXPECT_EQ(enable_microgrid(nullptr), c.enabled);
  // Copies the row before the call, so the old description pointer is still there to compare with
  // afterwards.
  const ems_base_variant_t before0 = ems_base_variant[0];
  // Fills row 31 only while its description is null. The cases expect different texts, so each one
  // has to start with that row still unset.
  set_point_desc();
  EXPECT_STREQ(ems_base_variant[31].variant, "StratagyType");
  EXPECT_STREQ(ems_base_variant[31].desc, c.desc);
  EXPECT_EQ(ems_base_variant[0].desc, before0.desc);  // rows with a description keep it
  // Once set it stays for the process, whatever the cabinet says later.
  get_cabinet_info()->mode_microgrid = c.enabled ? MODE_MICROGRID_NONE : MODE_MICROGRID_AC;
  // The cabinet mode has just been switched to the opposite kind, so a second call that looked at
  // it again would replace the list. The text must stay as it was.
  set_point_desc();
  EXPECT_STREQ(ems_base_variant[31].desc, c.desc);
}

// DC and AC expect the same six strategies; a cabinet without a microgrid offers the first two.
INSTANTIATE_TEST_SUITE_P(
    Cabinets, EmsPointDesc,
    ::testing::Values(
        DescCase{MODE_MICROGRID_NONE, 0, "0:Planning Mode;1:Dynamic Expansion;"},
        DescCase{MODE_MICROGRID_DC, 1,
                 "0:Planning Mode;1:Dynamic Expansion;2:Grid First;3:Self Consumption;4:Backup Power;5:TOU;"},
        DescCase{MODE_MICROGRID_AC, 1,
                 "0:Planning Mode;1:Dynamic Expansion;2:Grid First;3:Self Consumption;4:Backup Power;5:TOU;"}));

TEST(EmsPointDescMap, OneEntryForStrategyType) {
  // Asserted, not just expected, because the lines below read entry 0 and the first element of
  // both lists.
  ASSERT_EQ(EMS_POINT_DESC_MAP_COUNT, 1);
  const ems_point_desc_map_t &e = ems_point_desc_map[0];
  // The entry pairs a test function with two lists, one for each answer. StratagyType is in both,
  // so the row gets a description whichever way the test goes.
  EXPECT_EQ(e.test, &enable_microgrid);
  ASSERT_EQ(e.true_count, 1);
  ASSERT_EQ(e.false_count, 1);
  EXPECT_STREQ(e.true_list[0].tag, "StratagyType");
  EXPECT_STREQ(e.false_list[0].tag, "StratagyType");
}

// ---- translation ----------------------------------------------------------------------
//
// Tables are translated once per process, so the start runs in a helper
// process of this program with a small catalogue of its own.

const char kCatalogue[] = R"(msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "Enable load tracking"
msgstr "启用负载跟踪"

msgid "0:Disabled;1:Enabled;"
msgstr "0:禁用;1:启用;"

msgid "0:Planning Mode;1:Dynamic Expansion;"
msgstr "0:计划模式;1:动态扩容;"

msgid "conn sign"
msgstr "并网信号"

msgid "0:disconnect;1:connect;"
msgstr "0:断开;1:连接;"

msgid "Enable BMS alarms"
msgstr "启用BMS告警"

#, c-format
msgid "Starting hour of the %d strategy"
msgstr "第%d段策略开始小时"

#, c-format
msgid "Strategy of the %d TOU strategy"
msgstr "第%d段分时策略类型"

msgid "0:Self use absorption;1:To grid first;2:Emergency backup power;3:Dynamic augmentation;4:User defined"
msgstr "0:自发自用;1:优先上网;2:应急备电;3:动态扩容;4:自定义"

#, c-format
msgid "of the %d TOU strategy"
msgstr "（第%d段分时策略）"
)";

TEST(EmsPointsHelper, DISABLED_TranslatedStart) {
  // The variable carries the path of the report file and also marks a deliberate start. The locale
  // is set before init_multilanguage runs, and LANGUAGE is removed because gettext gives it
  // priority over LC_ALL.
  const char *report = std::getenv("VB_EMS_TR_REPORT");
  if (report == nullptr) GTEST_SKIP() << "helper of EmsPointTranslation";
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  // The display name "Grid" is not in the catalogue, so the result shows the suffix being
  // translated on its own and joined to the name as given.
  set_userdefs(1, {{"u0", "Grid", "EMS.SOC"}});
  // The order of the next four calls matters. The translators are registered and the strategy list
  // is set before init_multilanguage, so that list is translated too. The points are added last
  // because the registry copies rows as they stand, and earlier copies would keep the English
  // texts.
  ems_register_table_translators();
  set_point_desc();
  init_multilanguage();
  ASSERT_EQ(add_ems_variant(), 0);
  ems_base_variant_t **arr = nullptr;
  int n = 0;
  ems_base_variant_get(&arr, &n);
  std::ofstream out(report);
  auto line = [&](const std::string &k, const char *v) { out << k << '\t' << text_or(v) << '\n'; };
  line("base0.name", ems_base_variant[0].name);
  line("base0.desc", ems_base_variant[0].desc);
  line("base1.name", ems_base_variant[1].name);
  line("base4.desc", ems_base_variant[4].desc);
  line("base31.desc", ems_base_variant[31].desc);
  line("micro0.name", ems_microgri_variant[0].name);
  line("micro0.desc", ems_microgri_variant[0].desc);
  line("vlc0.name", vlc_base_variant[0].name);
  line("vlc0.desc", vlc_base_variant[0].desc);
  line("vlc4.name", vlc_base_variant[4].name);
  for (int i = 0; i < n; ++i) {
    const std::string v = arr[i]->variant;
    // Reports a chosen few: a period name with and without a translation, a time-of-use point with
    // a description, a user-defined value and a copied table row.
    if (v == "S3StHour" || v == "S3StMin" || v == "TOUS2StratagyType" || v == "TOUS1u0" || v == "EnTraceLoad") {
      line(v + ".name", arr[i]->name);
      line(v + ".desc", arr[i]->desc);
    }
  }
}

TEST(EmsPointTranslation, TablesAndGeneratedNamesInTheSystemLanguage) {
  vb::test::TempRoot root;
  const std::string po = root.path("/language.po");
  vb::test::spit(po, kCatalogue);
  const std::string mo = root.path("/app/global/language/zh_CN/LC_MESSAGES/language.mo");
  // msgfmt does not create missing directories, so a placeholder is written at the target path
  // first and then overwritten.
  vb::test::spit(mo, "");
  // Starts at -1, so a command that never sets the status is not taken for a success.
  int status = -1;
  // With -c, msgfmt also checks the catalogue itself; for entries marked c-format the translation
  // must use the same %d as the original.
  vb::test::run_capture({"msgfmt", "-c", "-o", mo, po}, &status);
  ASSERT_EQ(status, 0) << "msgfmt";

  const std::string report = root.path("/report.txt");
  // The helper has to finish successfully before the report is read; a failed start would
  // otherwise appear as a long list of wrong texts.
  ASSERT_EQ(vb::test::run_helper_test("EmsPointsHelper.DISABLED_TranslatedStart", {{"VB_EMS_TR_REPORT", report}}), 0);
  std::map<std::string, std::string> r;
  for (const auto &f : vb::test::read_report(report))
    if (f.size() == 2) r[f[0]] = f[1];

  // Covers both outcomes: texts in the catalogue come back translated, the others as written.
  // S3StMin has no entry and stays English, while S3StHour has its number filled in after
  // translation, so "%d" becomes 3 inside the Chinese text.
  const std::map<std::string, std::string> want = {
      {"base0.name", "启用负载跟踪"},
      {"base0.desc", "0:禁用;1:启用;"},
      {"base1.name", "Enable anti-backflow protection"},  // no translation: as written
      {"base4.desc", ""},                                 // empty stays empty
      {"base31.desc", "0:计划模式;1:动态扩容;"},          // set first, then translated
      {"micro0.name", "并网信号"},
      {"micro0.desc", "0:断开;1:连接;"},
      {"vlc0.name", "启用BMS告警"},
      {"vlc0.desc", "0:禁用;1:启用;"},
      {"vlc4.name", "PCS auto-shutdown time(s)"},
      {"EnTraceLoad.name", "启用负载跟踪"},  // the registry copies the translated row
      {"S3StHour.name", "第3段策略开始小时"},
      {"S3StHour.desc", "<none>"},
      {"S3StMin.name", "Starting minute of the 3 strategy"},
      {"TOUS2StratagyType.name", "第2段分时策略类型"},
      {"TOUS2StratagyType.desc", "0:自发自用;1:优先上网;2:应急备电;3:动态扩容;4:自定义"},
      {"TOUS1u0.name", "Grid （第1段分时策略）"},
      {"TOUS1u0.desc", ""},
  };
  for (const auto &[k, v] : want) EXPECT_EQ(r[k], v) << k;
}

}  // namespace
