// The MPPT, PV, BMS and grid adapters: their own set-point and power
// operations over the template's functions.
#include <gtest/gtest.h>

#include <string>

#include "adapter/pe.h"
#include "adapter/pe_fixture.h"

using vb::test::PeSite;
using vb::test::Writes;

namespace {

// The set_power and OutPowerSet functions map to different tags, so the tag in a queued write
// shows which route a set-point took: "Set" for the template's own set_power, "Pct" for a
// percentage worked out by the adapter.
const char kPowerFunctions[] = R"([{"function":"get_power","tagname":"P"},{"function":"set_power","tagname":"Set"},
                                   {"function":"OutPowerSet","tagname":"Pct"}])";

PeSite &site_of(PeSite &s, const std::string &adapter, const std::string &functions = kPowerFunctions,
                const std::string &set_type = "float") {
  s.build({{"DEV", adapter, {{"P", "float"}, {"Set", set_type}, {"Pct", "float"}}, functions}});
  return s;
}

}  // namespace

// The adapter sends request / output * 100 to OutPowerSet. With P at 60, a request of 30 gives 50
// and -15 gives -25, so the sign is kept; 90 gives 150, so nothing is cut at 100. Applying a write
// changes only Pct, never P, which is why every row divides by the same 60.
TEST(EquipmentAdapters, PercentageOfThePresentOutput) {
  PeSite s;
  site_of(s, "percentage_abs");
  s.report("DEV", "P", 60);
  const struct {
    double request;
    double sent;
  } cases[] = {{30, 50}, {-15, -25}, {60, 100}, {90, 150}};
  for (const auto &c : cases) {
    EXPECT_EQ(pe_set_power("DEV", c.request), 0);
    EXPECT_EQ(s.apply(), (Writes{{"Pct", c.sent}})) << c.request;
  }
  // The named value "set_power" goes to the template function unconverted.
  EXPECT_EQ(pe_set_value("DEV", "set_power", 30), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Set", 30}}));
  double p = 0;
  EXPECT_EQ(pe_get_power("DEV", &p), 0);
  EXPECT_DOUBLE_EQ(p, 60.0);
}

TEST(EquipmentAdapters, PercentageWithoutABaseKeepsTheLastSetPoint) {
  PeSite s;
  site_of(s, "percentage_abs");
  s.report("DEV", "P", 40);
  // 10 of a present 40 is 25 percent; this is the set-point that has to survive the zero base
  // below.
  ASSERT_EQ(pe_set_power("DEV", 10), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Pct", 25}}));
  // Night: the base reads 0. Nothing is sent, the call is no failure, and
  // the line is written when the base drops, not at every call.
  s.report("DEV", "P", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pe_set_power("DEV", 10), 0);
  EXPECT_TRUE(s.apply().empty());
  // Applying a write copies its value into the tag's read cache, so the 25 still found here is the
  // last percentage sent and was not overwritten with a 0.
  EXPECT_DOUBLE_EQ(s.site.tag("DEV.Pct")->read_cache.to_float(), 25.0);
  const std::string line = "DEV power base is 0, set-point";
  EXPECT_EQ(s.site.program(line), 1);
  EXPECT_EQ(s.site.program("DEV set power failed"), 0);
  // Morning: sent again; the next drop is told again.
  s.report("DEV", "P", 20);
  // 10 of 20 is 50 percent. A base that is back also rearms the log line, and since the capture is
  // not cleared in between, the count below reaches 2 in total.
  EXPECT_EQ(pe_set_power("DEV", 10), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Pct", 50}}));
  s.report("DEV", "P", 0);
  EXPECT_EQ(pe_set_power("DEV", 10), 0);
  EXPECT_EQ(s.site.program(line), 2);
}

TEST(EquipmentAdapters, WithoutGetPowerThePowerReadsZero) {
  PeSite s;
  const char functions[] = R"([{"function":"set_power","tagname":"Set"},{"function":"OutPowerSet","tagname":"Pct"}])";
  s.build({{"PA", "percentage_abs", {{"Set", "float"}, {"Pct", "float"}}, functions},
           {"B", "bms", {{"Set", "float"}}, functions},
           {"G", "grid", {{"Set", "float"}}, functions}});
  for (const char *no : {"PA", "B", "G"}) {
    // The 99 is there to be overwritten: the call must store 0 even though it returns -2, so a
    // caller that ignores the result does not go on with an old power.
    double p = 99;
    EXPECT_EQ(pe_get_power(no, &p), -2) << no;
    EXPECT_DOUBLE_EQ(p, 0.0) << no;
  }
  // The percentage has no base: nothing is sent. The BMS and grid
  // set-points are the common ones.
  EXPECT_EQ(pe_set_power("PA", 10), -2);
  EXPECT_TRUE(s.apply().empty());
  EXPECT_EQ(pe_set_power("B", 10), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Set", 10}}));
}

TEST(EquipmentAdapters, BmsAndGridReadTheTemplatePower) {
  PeSite s;
  s.build({{"BMS", "bms", {{"P", "float"}}, R"([{"function":"get_power","tagname":"P"}])"},
           {"GRID", "grid", {{"P", "float"}}, R"([{"function":"get_power","tagname":"P"}])"},
           {"GRID2", "grid", {{"P", "float"}}, ""}});
  s.report("BMS", "P", -12.5);
  s.report("GRID", "P", 7.25);
  double p = 0;
  EXPECT_EQ(pe_get_power("BMS", &p), 0);
  EXPECT_DOUBLE_EQ(p, -12.5);
  EXPECT_EQ(pe_get_power("GRID", &p), 0);
  EXPECT_DOUBLE_EQ(p, 7.25);
  // GRID2 has no adapter functions at all; presetting 99 again shows that the 0 is stored by the
  // failing call and is not left over.
  p = 99;
  EXPECT_EQ(pe_get_power("GRID2", &p), -2);
  EXPECT_DOUBLE_EQ(p, 0.0);
}

// The new percentage is present * request / output, held within 0 to 100: 40 * 25 / 50 = 20, while
// 80 * 100 / 50 = 160 is sent as 100 and 40 * -10 / 50 = -8 as 0. An output of 0 cannot be divided
// by, so the request alone then decides between 100 and 0.
TEST(EquipmentAdapters, RelativePercentageScalesThePresentSetPoint) {
  PeSite s;
  site_of(s, "percentage_relative");
  const struct {
    double output;   // "get_power"
    double present;  // "set_power" read back, percent
    double request;
    Writes sent;
  } cases[] = {
      {50, 40, 25, {{"Set", 20}}},    // half the output: half the percentage
      {50, 40, 75, {{"Set", 60}}},
      {50, 80, 100, {{"Set", 100}}},  // kept within 100
      {50, 40, -10, {{"Set", 0}}},    // and above 0
      {0, 0, 10, {{"Set", 100}}},     // no output: opened, so it can start
      {0, 30, 0, {{"Set", 0}}},       // no output, nothing wanted: closed
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    s.report("DEV", "P", c.output);
    // Set has to be reported anew for each row, because applying the previous row's write left its
    // result in the same tag's read cache, where it would count as the present percentage.
    s.report("DEV", "Set", c.present);
    EXPECT_EQ(pe_set_power("DEV", c.request), 0);
    EXPECT_EQ(s.apply(), c.sent);
  }
  double p = 0;
  s.report("DEV", "P", 33);
  EXPECT_EQ(pe_get_power("DEV", &p), 0);
  EXPECT_DOUBLE_EQ(p, 33.0);
}

TEST(EquipmentAdapters, RelativePercentageNeedsBothReadings) {
  PeSite s;
  s.build({{"NOGET", "percentage_relative", {{"Set", "float"}}, R"([{"function":"set_power","tagname":"Set"}])"},
           {"NOSETMAP", "percentage_relative", {{"P", "float"}, {"Set", "int"}},
            R"([{"function":"get_power","tagname":"P"},
                {"function":"set_power","value_maps":[{"tagname":"Set","map_in":100,"map_out":1}]}])"}});
  EXPECT_EQ(pe_set_power("NOGET", 10), -2);
  // P is readable here, so the -2 below can only come from reading the set-point back, the other
  // half of the calculation.
  s.report("NOSETMAP", "P", 10);
  s.report("NOSETMAP", "Set", 3);  // no map translates 3 back
  EXPECT_EQ(pe_set_power("NOSETMAP", 10), -2);
  EXPECT_TRUE(s.apply().empty());
}

TEST(EquipmentAdapters, FourInputMpptSumsItsInputs) {
  PeSite s;
  // InputPower3 is left out on purpose: a missing input adds nothing and does not fail the read,
  // so the sum is 1.5 + 2.0 + 3.0 = 6.5. The template has no get_power function, so the tags are
  // found by their names.
  s.build({{"MPPT", "mppt_ytsn", {{"InputPower1", "float"}, {"InputPower2", "float"}, {"InputPower4", "float"}}, ""}});
  s.report("MPPT", "InputPower1", 1.5);
  s.report("MPPT", "InputPower2", 2.0);
  s.report("MPPT", "InputPower4", 3.0);
  double p = 0;
  EXPECT_EQ(pe_get_power("MPPT", &p), 0);
  EXPECT_DOUBLE_EQ(p, 6.5);
  EXPECT_EQ(pe_set_power("MPPT", 1), -2) << "the common set_power, which the template lacks";
}

TEST(EquipmentAdapters, AbsoluteSetPointsPassUnchanged) {
  PeSite s;
  s.build({{"PV", "absolute_PV", {{"P", "float"}, {"Set", "float"}}, kPowerFunctions},
           {"PVI", "absolute_PV", {{"P", "float"}, {"Set", "int"}}, kPowerFunctions},
           {"MP", "absolute", {{"P", "float"}, {"Set", "float"}}, kPowerFunctions}});
  EXPECT_EQ(pe_set_power("PV", 12.5), 0);
  EXPECT_EQ(pe_set_power("PVI", 12.5), 0);
  EXPECT_EQ(pe_set_power("MP", -4.75), 0);
  // The writes carry no device number, so only their order tells the three devices apart. The 12.5
  // for PVI becomes 13 because its Set is an int tag and halves round away from zero; the negative
  // value passes without a limit.
  EXPECT_EQ(s.apply(), (Writes{{"Set", 12.5}, {"Set", 13}, {"Set", -4.75}}));
  s.report("MP", "P", 8.5);
  double p = 0;
  EXPECT_EQ(pe_get_power("MP", &p), 0);
  EXPECT_DOUBLE_EQ(p, 8.5);
}
