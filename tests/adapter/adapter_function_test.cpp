// Template-defined adapter functions run by the common adapter: writes
// through pass-through and value maps, reads translated back, rounding,
// and the lines that say a value had no map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "adapter/adapter_function.h"
#include "adapter/pe.h"
#include "adapter/pe_fixture.h"

using vb::test::PeSite;
using vb::test::Writes;

namespace {

const char kNoMap[] = "Error, invalid function name [";

// A PCS on the common adapter whose template maps the functions below.
void build(PeSite &s) {
  s.build({{"PCS",
            "",
            {{"Pf", "float"}, {"Pi", "int"}, {"Run", "int"}, {"A", "int"}, {"B", "int"}, {"Pmeas", "float"}},
            R"([{"function":"set_power","tagname":"Pf"},
                {"function":"set_repower","tagname":"Pi"},
                {"function":"set_onoff","value_maps":[{"tagname":"Run","map_in":1,"map_out":65280},
                                                      {"tagname":"Run","map_in":0,"map_out":255}]},
                {"function":"get_onoff","value_maps":[{"tagname":"Run","map_in":1,"map_out":65280},
                                                      {"tagname":"Run","map_in":0,"map_out":255}]},
                {"function":"set_connect","value_maps":[{"tagname":"A","map_in":1,"map_out":1},
                                                        {"tagname":"B","map_in":1,"map_out":0},
                                                        {"tagname":"A","map_in":0,"map_out":0}]},
                {"function":"get_mode","value_maps":[{"tagname":"A","map_in":1,"map_out":5},
                                                     {"tagname":"B","map_in":2,"map_out":7},
                                                     {"tagname":"A","map_in":3,"map_out":9}]},
                {"function":"get_power","tagname":"Pi"},
                {"function":"get_repower","tagname":"Pmeas"},
                {"function":"get_float_as_int","tagname":"Pmeas"},
                {"function":"fault_rst","value_maps":[{"tagname":"Gone","map_in":1,"map_out":1}]}])"}});
}

}  // namespace

TEST(AdapterFunction, DoubleToIntRoundsHalvesAwayFromZero) {
  const struct {
    double in;
    int out;
  } cases[] = {{2.5, 3},   {-2.5, -3}, {0.49, 0}, {-0.5, -1},        {1.6, 2},
               {0.6, 1},   {-12.5, -13}, {1e12, 2147483647}, {-1e12, -2147483647 - 1},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto &c : cases) EXPECT_EQ(double_to_int(c.in), c.out) << c.in;
}

TEST(AdapterFunction, WritesThroughTheMaps) {
  PeSite s;
  build(s);
  const struct {
    const char *function;
    double value;
    int rc;  // of pe_set_value
    Writes writes;
  } cases[] = {
      {"set_power", 12.34, 0, {{"Pf", 12.34}}},
      {"set_power", -1.2, 0, {{"Pf", -1.2}}},
      {"set_repower", 12.5, 0, {{"Pi", 13}}},
      {"set_repower", -12.5, 0, {{"Pi", -13}}},
      {"set_onoff", 1, 0, {{"Run", 65280}}},
      {"set_onoff", 0.6, 0, {{"Run", 65280}}},  // 0.6 rounds to 1
      {"set_onoff", 0, 0, {{"Run", 255}}},
      {"set_onoff", 1.6, -2, {}},
      {"set_onoff", 2, -2, {}},
      // Every map is visited: one input may write several tags.
      {"set_connect", 1, 0, {{"A", 1}, {"B", 0}}},
      {"set_connect", 0, 0, {{"A", 0}}},
      {"not_defined", 1, -2, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.value));
    s.site.cap.clear();
    EXPECT_EQ(pe_set_value("PCS", c.function, c.value), c.rc);
    EXPECT_EQ(s.apply(), c.writes);
    const bool mapped = c.rc == 0 || std::string(c.function) == "not_defined";
    EXPECT_EQ(s.site.program(kNoMap), mapped ? 0 : 1) << "only a defined function without a map is logged";
  }
  // The common slots run the functions of their names; fault reset is
  // "fault_rst", whose only map was dropped with its tag.
  EXPECT_EQ(pe_set_power("PCS", 3.5), 0);
  EXPECT_EQ(pe_set_onoff("PCS", 0), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Pf", 3.5}, {"Run", 255}}));
  s.site.cap.clear();
  EXPECT_EQ(pe_set_fault_rst("PCS", 1), -2);
  EXPECT_EQ(s.site.program("Error, invalid function name [fault_rst] in [adapter_function_set]"), 1);
  EXPECT_EQ(pe_set_mode("PCS", 1), -2) << "no set_mode function";
}

TEST(AdapterFunction, ReadsTranslateBack) {
  PeSite s;
  build(s);
  // A value written and read back by the channel.
  pe_set_onoff("PCS", 1);
  EXPECT_EQ(pe_get_onoff("PCS"), -2) << "not applied yet: the register's 0 has no map";
  s.apply();
  EXPECT_EQ(pe_get_onoff("PCS"), 1);

  const struct {
    const char *tag;
    double reported;
    const char *function;
    int rc;
    int value;
  } ints[] = {
      {"Run", 255, "get_onoff", 0, 0},
      {"Run", 65280, "get_onoff", 0, 1},
      {"Run", 7, "get_onoff", -2, 7},  // the value read stays
      {"A", 5, "get_mode", 0, 1},
      {"A", 9, "get_mode", 0, 3},      // A is read again after B
      {"Pmeas", 41.5, "get_float_as_int", 0, 42},
  };
  for (const auto &c : ints) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.reported));
    s.report("PCS", c.tag, c.reported);
    s.site.cap.clear();
    int v = -100;
    EXPECT_EQ(pe_get_int_value("PCS", c.function, &v), c.rc);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(s.site.program("Error, invalid function name [" + std::string(c.function) +
                             "] in [adapter_function_get_int]"),
              c.rc == 0 ? 0 : 1);
  }
  s.report("PCS", "A", 0);
  s.report("PCS", "B", 7);
  EXPECT_EQ(pe_get_mode("PCS"), 2);

  s.report("PCS", "Pi", 42);
  double p = 0;
  EXPECT_EQ(pe_get_power("PCS", &p), 0);
  EXPECT_DOUBLE_EQ(p, 42.0);
  s.report("PCS", "Pmeas", -3.25);
  EXPECT_EQ(pe_get_repower("PCS", &p), 0);
  EXPECT_DOUBLE_EQ(p, -3.25);
  // Get-double matches a value map after rounding the value read.
  s.report("PCS", "Run", 255);
  EXPECT_EQ(pe_get_double_value("PCS", "get_onoff", &p), 0);
  EXPECT_DOUBLE_EQ(p, 0.0);

  // A function the template lacks: -1 from the operation, no line.
  s.site.cap.clear();
  int v = 0;
  EXPECT_EQ(pe_get_int_value("PCS", "get_nothing", &v), -2);
  EXPECT_EQ(pe_get_double_value("PCS", "get_nothing", &p), -2);
  EXPECT_EQ(pe_get_connect("PCS"), -2);
  EXPECT_EQ(s.site.program(kNoMap), 0);
}

TEST(AdapterFunction, CommonStateReadsStoreWhatTheyRead) {
  PeSite s;
  build(s);
  pe_class *pe = pe_get_obj_by_name("PCS");
  ASSERT_NE(pe, nullptr);
  s.report("PCS", "Run", 7);
  int v = -5;
  EXPECT_EQ(common_get_onoff(pe, &v), -1);
  EXPECT_EQ(v, 7) << "the value read is stored even when no map matched";
  v = -5;
  EXPECT_EQ(common_get_connect(pe, &v), -1);
  EXPECT_EQ(v, 0) << "without a function the preset 0 is stored";
}

TEST(AdapterFunction, KeysLongerThanTheMapHoldsAreNeverFound) {
  PeSite s;
  // "PCS." is 4 characters: a function name of 59 makes a key of 63, one
  // of 60 a key the template registered cut to 63.
  const std::string fits = "f" + std::string(58, 'x');
  const std::string cut = "f" + std::string(59, 'x');
  s.build({{"PCS", "", {{"T", "int"}},
            "[{\"function\":\"" + fits + "\",\"tagname\":\"T\"},{\"function\":\"" + cut + "\",\"tagname\":\"T\"}]"}});
  EXPECT_EQ(pe_set_value("PCS", fits.c_str(), 4), 0);
  EXPECT_EQ(pe_set_value("PCS", cut.c_str(), 5), -2);
  EXPECT_EQ(s.apply(), (Writes{{"T", 4}}));
  EXPECT_EQ(pe_set_value("PCS", std::string(200, 'y').c_str(), 1), -2);
}
