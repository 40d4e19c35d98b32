// The north map generator's cases: units and sections, point kinds and
// addresses, the version rule, the fixed-tags file, the saved order over
// runs and the address guards.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "north/north_site.h"

namespace {

using vb::test::north::dev_spec;
using vb::test::north::kLock;
using vb::test::north::kOnline;
using vb::test::north::NorthSite;
using vb::test::north::site_spec;
using vb::test::north::tag_spec;

// ---- reading the maps ----

struct mo_row {
  // The unit is the "addr" of the enclosing "pts" element, since the point's own row does not
  // carry it. The other fields come from fixed columns of the row.
  int unit = 0;
  // Modbus function code of the read: the cases expect 1 for coils, 3 for holding registers and 4
  // for input registers.
  int fc = 0;
  unsigned addr = 0;
  std::string type;
  double coefficient = 0;
};

// Modbus rows by point name.
std::map<std::string, mo_row> mo_rows(const cJSON *map) {
  // Walks two levels, units and then their points. A null map or one without "pts" gives an empty
  // result, because cJSON's lookup and its loop macro accept null; a later rows.at() then throws
  // and fails the case.
  std::map<std::string, mo_row> rows;
  const cJSON *unit = nullptr;
  cJSON_ArrayForEach(unit, cJSON_GetObjectItem(map, "pts")) {
    const int addr = cJSON_GetObjectItem(unit, "addr")->valueint;
    const cJSON *r = nullptr;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(unit, "pointInfo")) {
      // A point is a plain array read by position: 0 name, 1 function code, 2 address, 3 type, 5
      // coefficient. A change in the generator's column order has to be followed here.
      mo_row m;
      m.unit = addr;
      m.fc = cJSON_GetArrayItem(r, 1)->valueint;
      // The address is stored as text, not as a number, so valueint would not give it. std::stoul
      // throws on text without digits, which fails the case.
      m.addr = static_cast<unsigned>(std::stoul(cJSON_GetArrayItem(r, 2)->valuestring));
      m.type = cJSON_GetArrayItem(r, 3)->valuestring;
      m.coefficient = cJSON_GetArrayItem(r, 5)->valuedouble;
      // emplace keeps the first row of a repeated name, so a point listed twice shows up here
      // once, with its first address.
      rows.emplace(cJSON_GetArrayItem(r, 0)->valuestring, m);
    }
  }
  return rows;
}

// The returned pointer belongs to the map: keep the JsonPtr alive while using it. Gives nullptr
// when no unit has this address.
const cJSON *mo_unit(const cJSON *map, int addr) {
  const cJSON *unit = nullptr;
  cJSON_ArrayForEach(unit, cJSON_GetObjectItem(map, "pts")) {
    if (cJSON_GetObjectItem(unit, "addr")->valueint == addr) return unit;
  }
  return nullptr;
}

// IEC 104 rows: "<kind>:<point name>" -> IOA, kinds "RP", "RM", "RC", "RR".
std::map<std::string, unsigned> iec_rows(const cJSON *map, std::vector<int> *common_addrs = nullptr) {
  // The order matters: kinds[k] labels the k-th list of "pointInfo", so the names must stand in
  // the order in which the map writes its four lists.
  static const char *const kinds[4] = {"RP", "RM", "RC", "RR"};
  std::map<std::string, unsigned> rows;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, cJSON_GetObjectItem(map, "pts")) {
    // One value per "pts" element, in file order and with repeats kept, so a caller can see
    // whether devices share an element or got one each.
    if (common_addrs != nullptr) common_addrs->push_back(cJSON_GetObjectItem(el, "commonAddr")->valueint);
    for (int k = 0; k < 4; ++k) {
      const cJSON *list = cJSON_GetArrayItem(cJSON_GetObjectItem(el, "pointInfo"), k);
      const cJSON *r = nullptr;
      cJSON_ArrayForEach(r, cJSON_GetObjectItem(list, "points")) {
        // The kind is part of the key because one tag can be both a measurement and a command:
        // EMS.Spare appears as "RM:EMS.Spare" and as "RR:EMS.Spare" with different IOAs. Here a
        // repeated key keeps the last address.
        rows[std::string(kinds[k]) + ":" + cJSON_GetArrayItem(r, 0)->valuestring] =
            static_cast<unsigned>(std::stoul(cJSON_GetArrayItem(r, 1)->valuestring));
      }
    }
  }
  return rows;
}

// In the saved file active 0 is a live point and 1 a reserved point or placeholder, which holds an
// address without being listed once the order is saved. The -1 defaults therefore also tell "no
// such entry" from both.
struct order_entry {
  int active = -1;
  int address = -1;  // -1: none
  int ctrl = -1;
};

// Saved entries of one device by tag name, in file order (a name may repeat).
std::vector<std::pair<std::string, order_entry>> order_of(const cJSON *file, const std::string &dev) {
  std::vector<std::pair<std::string, order_entry>> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(file, "tag_order")) {
    if (dev != cJSON_GetObjectItem(e, "dev_no")->valuestring) continue;
    order_entry o;
    o.active = cJSON_GetObjectItem(e, "active")->valueint;
    // Both addresses are optional in the file. A missing key leaves -1, which differs from a saved
    // address of 0.
    if (const cJSON *a = cJSON_GetObjectItem(e, "address")) o.address = a->valueint;
    if (const cJSON *c = cJSON_GetObjectItem(e, "ctrl_address")) o.ctrl = c->valueint;
    out.emplace_back(cJSON_GetObjectItem(e, "tag_name")->valuestring, o);
  }
  return out;
}

// Gives the first entry of that name, as a copy. Without a match it returns the defaults, so an
// expectation on active fails instead of passing by chance.
order_entry entry_named(const cJSON *file, const std::string &dev, const std::string &name) {
  for (const auto &[n, o] : order_of(file, dev))
    if (n == name) return o;
  return {};
}

// Data type 1, property 0, scale 0.1. Such a tag gets the coefficient 1 / 0.1 = 10 and the integer
// type, and takes two register addresses, so neighbours are at 30001, 30003 and so on.
tag_spec ro_float(const char *name) { return {name, 1, 0, 0.1}; }

// n read-only float tags named prefix0, prefix1, ... (names kept for the
// life of the process).
std::vector<tag_spec> many(const char *prefix, int n, int property = 0, int data_type = 1) {
  std::vector<tag_spec> v;
  // The temporary string dies at the end of the statement, so the name goes through keep_text,
  // which gives the spec a pointer that outlasts it.
  for (int i = 0; i < n; ++i)
    v.push_back({vb::tagdb::keep_text((std::string(prefix) + std::to_string(i)).c_str()), data_type, property, 0.1});
  return v;
}

// The third field is the child type, which a PCS does not need. Of the default tags ActivePower
// also has a built-in row, while DcVoltage has none and comes after the built-in rows.
dev_spec pcs(const char *no, std::vector<tag_spec> ro = {ro_float("ActivePower"), ro_float("DcVoltage")}) {
  return {no, "PCS", nullptr, std::move(ro), {kOnline, kLock}, {}};
}
// The child type "GRID" is what puts the meter in class GRID_METER; a METER without one gets no
// class and no points.
dev_spec grid_meter(const char *no, std::vector<tag_spec> ro = {ro_float("ActivePower")}) {
  return {no, "METER", "GRID", std::move(ro), {kOnline}, {}};
}
// The caller gives only the read-write tags, the last list. SysStatus is there so that the device
// also has a read-only tag.
dev_spec ems(std::vector<tag_spec> rw) {
  return {"EMS", "EMS", nullptr, {{"SysStatus", 0, 0, 1}}, {kOnline}, std::move(rw)};
}

// A map file without "version": the run keeps the older layout.
constexpr const char *kVersion1Map = R"({"ver": 2, "pts": []})";

// gtest builds a new fixture for each test, so files saved under root_ carry over between the
// sites of one test but not between tests. Cases that need a clean start within a loop make a
// TempRoot of their own.
class NorthCases : public ::testing::Test {
 protected:
  vb::test::TempRoot root_;  // outlives the sites of one test
};

// ---- units, sections, kinds ----

TEST_F(NorthCases, UnitsSectionsAndClassesOfTheGoldenSite) {
  {
    // Both blocks use root_, so the second site starts with the files that the first run saved
    // there.
    NorthSite golden(vb::test::north::golden_channels(), true, &root_);
    ASSERT_EQ(golden.run(2), 0);
    vb::JsonPtr map = golden.json("modbustcp_north_map.json");
    const auto rows = mo_rows(map.get());
    // The fourth grid meter is section 3 of unit 162.
    EXPECT_EQ(rows.at("GM4.Online").unit, 162);
    // A meter section is 500 registers: 30001 + 3 x 500 = 31501, while GM1 in section 0 starts at
    // 30001.
    EXPECT_EQ(rows.at("GM4.Online").addr, 31501u);
    EXPECT_EQ(rows.at("GM1.Online").addr, 30001u);
    EXPECT_EQ(rows.at("PCS1.Online").unit, 2);
    EXPECT_EQ(rows.at("PCS3.Online").unit, 4);
    EXPECT_EQ(rows.count("M5.ActivePower"), 0u) << "a meter without child type has no class";
    EXPECT_EQ(golden.log().count(vb::LOG_STREAM_PROGRAM, "device no:M5 parent class:METER no support!!!"), 1);
    // Two DG and a FIRE: shared units 173 (two sections) and 174.
    ASSERT_NE(mo_unit(map.get(), 173), nullptr);
    // The table size follows the sections in use: two of 500 registers each make 1000.
    EXPECT_EQ(cJSON_GetObjectItem(mo_unit(map.get(), 173), "nb_input_registers")->valueint, 1000);
    EXPECT_EQ(cJSON_GetObjectItem(mo_unit(map.get(), 174), "nb_bits")->valueint, 500);
    EXPECT_STREQ(cJSON_GetObjectItem(mo_unit(map.get(), 2), "start_registers")->valuestring, "40001");
  }
  {
    NorthSite golden(vb::test::north::golden_channels(), true, &root_);
    ASSERT_EQ(golden.run(1), 0);
    vb::JsonPtr map = golden.json("mqtt_north_map.json");
    // Without this flag the loop would pass silently when the map has no class AC.
    bool found = false;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(map.get(), "dev_class")) {
      if (std::string(cJSON_GetObjectItem(c, "class_type")->valuestring) != "AC") continue;
      found = true;
      EXPECT_STREQ(cJSON_GetObjectItem(c, "name")->valuestring, "AIRCOND");
    }
    EXPECT_TRUE(found) << "an AIRCOND device is in class AC";
  }
}

TEST_F(NorthCases, OnePcsAndTwoGridMetersGiveThreeCommonAddresses) {
  NorthSite site({{"tcp", {pcs("PCS1"), grid_meter("GM1"), grid_meter("GM2")}}}, false, &root_);
  ASSERT_EQ(site.run(3), 0);
  vb::JsonPtr map = site.json("iec104_north_map.json");
  std::vector<int> cas;
  // cas gets 2 for PCS1 and a single 162 for both meters, since devices that share a unit share
  // one "pts" element.
  const auto rows = iec_rows(map.get(), &cas);
  EXPECT_EQ(cas, (std::vector<int>{2, 162}));
  // Both meters share 162, in their sections of 300 measurements.
  EXPECT_EQ(rows.at("RM:GM1.Online"), 16385u);
  // Section 1 starts 300 IOAs further, at 16685. PCS1 begins at 16385 again because its common
  // address is its own, so equal IOAs do not collide.
  EXPECT_EQ(rows.at("RM:GM2.Online"), 16385u + 300);
  EXPECT_EQ(rows.at("RM:PCS1.Online"), 16385u);
}

TEST_F(NorthCases, CachedUnitsStayAndNewDevicesTakeTheNextAboveTheLargest) {
  NorthSite site({{"tcp", {pcs("PCS1"), pcs("PCS2"), pcs("PCS3"), grid_meter("GM1"), grid_meter("GM2")}}}, false,
                 &root_);
  // Must be written before the run, which loads it. PCS9 is not a device of this site but still
  // holds unit 3, and GM2 sits in section 4 with the sections below it empty.
  site.put("dev_addr_info.json", R"({
    // kept from an earlier configuration
    "PCS": [{"no": "PCS1", "addr": 2, "section_indx": 0}, {"no": "PCS3", "addr": 4, "section_indx": 0},
            {"no": "PCS9", "addr": 3, "section_indx": 0}],
    "GRID_METER": [{"no": "GM2", "addr": 162, "section_indx": 4}]})");
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  EXPECT_EQ(rows.at("PCS1.Online").unit, 2);
  // The largest PCS unit in the file is 4, so PCS2 gets 4 + 1 = 5, although unit 3 has no live
  // device.
  EXPECT_EQ(rows.at("PCS2.Online").unit, 5) << "never a freed unit, never one still in the file";
  EXPECT_EQ(rows.at("PCS3.Online").unit, 4);
  // Sections follow the same rule: GM2 keeps section 4 and starts at 32001, and GM1 takes 4 + 1 =
  // 5 and starts at 32501, not the empty section 0.
  EXPECT_EQ(rows.at("GM2.Online").addr, 30001u + 4 * 500);
  EXPECT_EQ(rows.at("GM1.Online").addr, 30001u + 5 * 500);
  // The file keeps the loaded entries first, the new ones after.
  vb::JsonPtr file = site.json("dev_addr_info.json");
  std::vector<std::string> pcs_nos;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(file.get(), "PCS")) pcs_nos.push_back(cJSON_GetObjectItem(e, "no")->valuestring);
  EXPECT_EQ(pcs_nos, (std::vector<std::string>{"PCS1", "PCS3", "PCS9", "PCS2"}));
}

TEST_F(NorthCases, RegisterTypesAndCoefficientsFollowTheScale) {
  struct row {
    int data_type;
    double scale;
    DATA_TYPE type;
    double coefficient;
  };
  // The coefficient is the reciprocal of the scale: 0.5 gives 2 and 10 gives 0.1. A scale of
  // 0.99995 is expected to count as 1, though its exact reciprocal is slightly above that. With
  // scale 1 the data type decides between integer and float.
  const row rows[] = {
      {1, 0.1, TYPE_INT, 10},  {1, 1.0, TYPE_FLOAT, 1},  {1, 10, TYPE_FLOAT, 0.1},   {0, 0.1, TYPE_INT, 10},
      {0, 1, TYPE_INT, 1},     {1, 0.5, TYPE_INT, 2},    {1, -1.0, TYPE_BOOL, -1},   {1, -0.1, TYPE_INT, -10},
      {1, 0.99995, TYPE_FLOAT, 1},
  };
  for (const row &r : rows) {
    // Value-initialised, so the fields that are not set below are zero or null.
    tag_t t{};
    t.dev_tag_name = "X.Y";
    t.data_type = r.data_type;
    t.scale = r.scale;
    EXPECT_EQ(north_register_type(&t), r.type) << r.data_type << " " << r.scale;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, as a scale like 0.1 has no exact
    // binary form.
    EXPECT_DOUBLE_EQ(north_coefficient(&t), r.coefficient) << r.data_type << " " << r.scale;
  }
  // A scale of 0 (a fixed-tags row without "scale") is no coefficient.
  vb::LogCapture log;
  tag_t t{};
  t.dev_tag_name = "PCS1.Bad";
  t.data_type = 1;
  t.scale = 0.0;
  EXPECT_EQ(north_register_type(&t), TYPE_BOOL);
  EXPECT_EQ(north_coefficient(&t), 1.0);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "north point PCS1.Bad: scale 0 gives no coefficient"), 1);
}

TEST_F(NorthCases, TheOlderLayoutMakesEmsSortRowsHoldingRegistersAndSystemTagsCoils) {
  // The fields after the name are data type, property and scale. Property 0 ends up in holding
  // registers here, and properties 1 and 2 in coils.
  NorthSite site({{"EMS", {ems({{"OnOff", 0, 0, 1}, {"Sw1", 0, 1, 1}, {"Sw2", 0, 2, 1}, {"Sw3", 0, 1, 1},
                               {"Spare", 1, 0, 1.0}})}}},
                 false, &root_);
  // The run decides the layout from the map that is already there and then replaces it, so the old
  // map has to be in place first.
  site.put("modbustcp_north_map.json", kVersion1Map);
  ASSERT_EQ(site.run(2), 0);
  vb::JsonPtr map = site.json("modbustcp_north_map.json");
  // The new map must stay without "version", or the next run would take it for the current layout
  // and move the addresses.
  EXPECT_EQ(cJSON_GetObjectItem(map.get(), "version"), nullptr);
  const auto rows = mo_rows(map.get());
  // The two reserved rows come first and take two registers each, 40001 and 40003, which puts the
  // device's first own tag, OnOff, at 40005.
  EXPECT_EQ(rows.at("EMS.ControlMode").addr, 40001u);
  EXPECT_EQ(rows.at("EMS.StratagyType").addr, 40003u);
  EXPECT_EQ(rows.at("EMS.OnOff").addr, 40005u);
  // Coils have their own address range and take one address each, so the switches are 1, 2 and 3
  // whatever registers lie between them in the tag list.
  EXPECT_EQ(rows.at("EMS.Sw1").addr, 1u);
  EXPECT_EQ(rows.at("EMS.Sw2").addr, 2u);
  EXPECT_EQ(rows.at("EMS.Sw3").addr, 3u);
  EXPECT_EQ(rows.at("EMS.Sw3").fc, 1);
  EXPECT_EQ(rows.at("EMS.Spare").fc, 3);
  // Data type 1 with scale 1.0 gives a float, as in the table of register types above.
  EXPECT_EQ(rows.at("EMS.Spare").type, "float");
  EXPECT_EQ(rows.at("EMS.SysStatus").fc, 4) << "its read-only tags stay read-only";
  EXPECT_EQ(rows.count("EMS.Online"), 0u) << "black-listed";
}

TEST_F(NorthCases, TheVersionRuleReadsTheProtocolsMap) {
  struct row {
    const char *map;  // nullptr: none
    bool version;
  };
  // Only a missing file or the number 2 leads to a versioned map. Version 1, a missing key, the
  // text "2" and a file that does not parse all keep the older layout.
  const row rows[] = {{nullptr, true}, {R"({"version": 2})", true}, {R"({"version": 1})", false},
                      {R"({"ver": 2})", false}, {R"({"version": "2"})", false}, {"not json", false}};
  for (const row &r : rows) {
    // A new directory per row, because the run writes a map of its own that would decide the
    // layout for the next row.
    vb::test::TempRoot root;
    NorthSite site({{"tcp", {pcs("PCS1")}}}, false, &root);
    if (r.map != nullptr) site.put("iec104_north_map.json", r.map);
    ASSERT_EQ(site.run(3), 0);
    vb::JsonPtr map = site.json("iec104_north_map.json");
    EXPECT_EQ(cJSON_GetObjectItem(map.get(), "version") != nullptr, r.version) << (r.map ? r.map : "no map");
  }
}

TEST_F(NorthCases, OtherProtocolsAndFailedRunsAnswerMinusOne) {
  NorthSite site({{"tcp", {pcs("PCS1")}}}, false, &root_);
  // 1, 2 and 3 are the protocols the generator knows, so these are the values on both sides of
  // that range and a negative one.
  for (int p : {0, 4, -1}) {
    std::string reply;
    EXPECT_EQ(site.run(p, &reply), -1);
    EXPECT_EQ(reply, "unchanged");
  }
  // A refused protocol must leave nothing behind, not even an empty directory. This has to be
  // checked before the successful run below creates it.
  EXPECT_FALSE(vb::test::exists(root_.path(NORTH_DIR)));
  // Success: the directory is not writable for others.
  ASSERT_EQ(site.run(2), 0);
  struct stat st{};
  ASSERT_EQ(::stat(root_.path(NORTH_DIR).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A directory that cannot hold the map: no success.
  vb::test::TempRoot other;
  NorthSite blocked({{"tcp", {pcs("PCS1")}}}, false, &other);
  // A plain file at the directory's path keeps the run from creating the directory or writing into
  // it, whatever rights the test runs with.
  vb::test::spit(other.path(NORTH_DIR), "a file, not a folder");
  std::string reply;
  EXPECT_EQ(blocked.run(3, &reply), -1);
  EXPECT_EQ(reply, "unchanged");
}

TEST_F(NorthCases, TheFixedTagsFileReplacesTheBuiltInLists) {
  NorthSite site({{"tcp", {pcs("PCS1"), grid_meter("GM1")}}}, false, &root_);
  // ActivePower has no scale on purpose, and the scale of Reserve1 is text. Only the PCS type is
  // named, so meters have no list in this file.
  site.put("fixed_tags_config.json", R"({"version": 1, "devices": [{"dev_types": ["PCS"],
      "tags": [{"name": "ActivePower", "data_type": 1}, {"name": "Reserve1", "scale": "0.1", "data_type": 1}]}]})");
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  // A row without scale: coefficient 1, not infinite.
  EXPECT_EQ(rows.at("PCS1.ActivePower").addr, 30001u);
  // The device's own ActivePower tag has scale 0.1, which would give 10. The result of 1 shows
  // that the row from the file decides, not the tag.
  EXPECT_EQ(rows.at("PCS1.ActivePower").coefficient, 1.0);
  EXPECT_EQ(rows.at("PCS1.Reserve1").addr, 30003u);
  EXPECT_EQ(rows.at("PCS1.Reserve1").coefficient, 10.0);
  EXPECT_EQ(rows.count("PCS1.RunStatu"), 0u) << "the built-in PCS rows are replaced";
  // DcVoltage is not in the file's list, so it follows the two fixed rows: 30001 + 2 x 2 = 30005.
  EXPECT_EQ(rows.at("PCS1.DcVoltage").addr, 30005u);
  // The meter has no list now: its own tags in order.
  EXPECT_EQ(rows.at("GM1.ActivePower").addr, 30001u);
  EXPECT_EQ(rows.at("GM1.ActivePower").coefficient, 10.0);
  EXPECT_EQ(rows.count("GM1.AphaseVoltage"), 0u);
  // At least once, since a run may ask for the coefficient of one point more than once.
  EXPECT_GE(site.log().count(vb::LOG_STREAM_PROGRAM, "north point PCS1.ActivePower: scale 0"), 1);

  // An entry beyond the copy area makes the file unusable: built-in lists.
  std::string big = R"({"version": 1, "devices": [{"dev_types": ["PCS"], "tags": [)";
  // Builds the 1001 rows R0 to R1000, with a comma before each except the first.
  for (int i = 0; i < 1001; ++i) big += (i ? "," : "") + std::string(R"({"name": "R)") + std::to_string(i) + R"("})";
  big += "]}]}";
  site.put("fixed_tags_config.json", big);
  // The first run left a map and a saved order. Both are replaced so that the second run uses the
  // current layout and finds no saved addresses; otherwise those given under the short list would
  // be kept.
  site.put("modbustcp_north_map.json", R"({"version": 2})");
  site.put("tag_order.json_modbus.json", R"({"tag_order": []})");
  ASSERT_EQ(site.run(2), 0);
  const auto again = mo_rows(site.json("modbustcp_north_map.json").get());
  // 24 built-in rows come before RunStatu, at two registers each: 30001 + 48 = 30049. No R0 means
  // that nothing of the oversized file was used.
  EXPECT_EQ(again.at("PCS1.RunStatu").addr, 30001u + 2 * 24);
  EXPECT_EQ(again.count("PCS1.R0"), 0u);
}

// ---- the saved order over runs ----

TEST_F(NorthCases, AnUnchangedSecondRunKeepsEveryAddress) {
  const site_spec spec = {
      {"EMS", {ems({{"OnOff", 0, 0, 1}, {"SetPower", 1, 0, 0.1}, {"FanSwitch", 0, 1, 1}, {"Spare", 1, 0, 1.0}})}},
      {"tcp", {pcs("PCS1"), grid_meter("GM1"), grid_meter("GM2")}}};
  for (int p : {2, 3}) {
    SCOPED_TRACE(p);
    // Each protocol starts from an empty directory, so neither finds the files the other saved.
    vb::test::TempRoot root;
    NorthSite site(spec, false, &root);
    // The older layout: the "EMS" device's reserved rows come before its
    // own read-write tags.
    site.put(p == 2 ? "modbustcp_north_map.json" : "iec104_north_map.json", kVersion1Map);
    const char *map_name = p == 2 ? "modbustcp_north_map.json" : "iec104_north_map.json";
    const char *order_name = p == 2 ? "tag_order.json_modbus.json" : "tag_order.json_iec104.json";
    ASSERT_EQ(site.run(p), 0);
    // Read into memory before the next run, which overwrites both files.
    vb::JsonPtr first = site.json(map_name);
    vb::JsonPtr first_order = site.json(order_name);
    ASSERT_EQ(site.run(p), 0);
    vb::JsonPtr second = site.json(map_name);
    vb::JsonPtr second_order = site.json(order_name);
    if (p == 2) {
      const auto a = mo_rows(first.get());
      const auto b = mo_rows(second.get());
      // Every live point keeps its address; reserved points leave the lists.
      for (const auto &[name, row] : b) {
        ASSERT_EQ(a.count(name), 1u) << name;
        EXPECT_EQ(a.at(name).addr, row.addr) << name;
        EXPECT_EQ(a.at(name).fc, row.fc) << name;
      }
      // PCS1 has no tag RunStatu, only the built-in row. Such a row is listed while there is no
      // saved order and left out once there is one.
      EXPECT_EQ(b.count("PCS1.RunStatu"), 0u);
      EXPECT_EQ(a.count("PCS1.RunStatu"), 1u);
      EXPECT_EQ(b.at("EMS.Spare").addr, a.at("EMS.Spare").addr);
    } else {
      const auto a = iec_rows(first.get());
      const auto b = iec_rows(second.get());
      for (const auto &[key, ioa] : b) {
        ASSERT_EQ(a.count(key), 1u) << key;
        EXPECT_EQ(a.at(key), ioa) << key;
      }
      // The commands: after 793 rows (most of them reserved) they keep
      // their IOAs, where list positions would have moved them.
      EXPECT_EQ(b.at("RR:EMS.Spare"), 25089u + 793);
      // Single commands and set-points are numbered in separate ranges, from 24577 and from 25089.
      // FanSwitch is the first single command; OnOff is the third set-point, after two reserved
      // rows.
      EXPECT_EQ(b.at("RC:EMS.FanSwitch"), 24577u);
      EXPECT_EQ(b.at("RR:EMS.OnOff"), 25089u + 2);
      EXPECT_EQ(entry_named(second_order.get(), "EMS", "Spare").ctrl, 25089 + 793);
    }
    // The reserved points keep their saved addresses.
    EXPECT_EQ(entry_named(first_order.get(), "PCS1", "RunStatu").address,
              entry_named(second_order.get(), "PCS1", "RunStatu").address);
    // This also proves that the entry exists: if it were missing from both files, the comparison
    // above would hold with -1 on each side.
    EXPECT_EQ(entry_named(second_order.get(), "PCS1", "RunStatu").active, 1);
    // A third run changes nothing more.
    ASSERT_EQ(site.run(p), 0);
    vb::JsonPtr third_order = site.json(order_name);
    // The printed text covers every field and the order of the entries, so an entry that only
    // moves is noticed too.
    vb::JsonText t2(cJSON_PrintUnformatted(second_order.get())), t3(cJSON_PrintUnformatted(third_order.get()));
    EXPECT_STREQ(t2.get(), t3.get());
  }
}

TEST_F(NorthCases, ARemovedTagKeepsItsAddressForItsReturnAndNoNewTagTakesIt) {
  for (int p : {2, 3}) {
    SCOPED_TRACE(p);
    vb::test::TempRoot root;
    const char *map_name = p == 2 ? "modbustcp_north_map.json" : "iec104_north_map.json";
    const char *order_name = p == 2 ? "tag_order.json_modbus.json" : "tag_order.json_iec104.json";
    // Gives 0 for a point that is not listed, a value no listed point of these cases has. For IEC
    // 104 it looks only among the measurements, where these read-only tags are.
    const auto address_of = [&](const NorthSite &s, const std::string &point) -> unsigned {
      vb::JsonPtr m = s.json(map_name);
      if (p == 2) {
        const auto rows = mo_rows(m.get());
        return rows.count(point) ? rows.at(point).addr : 0;
      }
      const auto rows = iec_rows(m.get());
      return rows.count("RM:" + point) ? rows.at("RM:" + point) : 0;
    };
    unsigned dc = 0;
    std::set<unsigned> first_addresses;
    {
      // The three sites below share one directory and stand for one site over time: DcVoltage is
      // there, then gone while NewOne arrives, then back.
      NorthSite site({{"tcp", {pcs("PCS1", {ro_float("ActivePower"), ro_float("DcVoltage"), ro_float("Temp")})}}},
                     false, &root);
      ASSERT_EQ(site.run(p), 0);
      dc = address_of(site, "PCS1.DcVoltage");
      ASSERT_NE(dc, 0u);
      // Collects the addresses of live and reserved entries alike, since a new tag may take
      // neither. order_of copies names and numbers, so the loop does not depend on the temporary
      // JSON.
      for (const auto &[n, o] : order_of(site.json(order_name).get(), "PCS1")) first_addresses.insert(o.address);
    }
    {
      NorthSite site({{"tcp", {pcs("PCS1", {ro_float("ActivePower"), ro_float("Temp"), ro_float("NewOne")})}}}, false,
                     &root);
      ASSERT_EQ(site.run(p), 0);
      EXPECT_EQ(address_of(site, "PCS1.DcVoltage"), 0u) << "a placeholder is not listed";
      // The entry stays in the saved order with active 1 and its old address. That is what blocks
      // the address and lets the tag find it again.
      const order_entry e = entry_named(site.json(order_name).get(), "PCS1", "DcVoltage");
      EXPECT_EQ(e.active, 1);
      EXPECT_EQ(static_cast<unsigned>(e.address), dc);
      // NewOne has no saved entry, so the run has to pick an address. The one DcVoltage gave up
      // would be free if only the listed points were looked at.
      const unsigned fresh = address_of(site, "PCS1.NewOne");
      ASSERT_NE(fresh, 0u);
      EXPECT_EQ(first_addresses.count(fresh), 0u) << "a fresh address is none a saved point or placeholder holds";
    }
    {
      NorthSite site({{"tcp", {pcs("PCS1", {ro_float("ActivePower"), ro_float("DcVoltage"), ro_float("Temp"),
                                            ro_float("NewOne")})}}},
                     false, &root);
      ASSERT_EQ(site.run(p), 0);
      EXPECT_EQ(address_of(site, "PCS1.DcVoltage"), dc) << "the returning tag gets its address back";
      // The placeholder itself turns live again, and NewOne stays in the tag list so that the two
      // have to exist side by side.
      EXPECT_EQ(entry_named(site.json(order_name).get(), "PCS1", "DcVoltage").active, 0);
    }
  }
}

TEST_F(NorthCases, ASecondSavedEntryOfOneNameBecomesAPlaceholder) {
  NorthSite site({{"tcp", {pcs("PCS1")}}}, false, &root_);
  site.put("modbustcp_north_map.json", R"({"version": 2})");
  // Four kinds of entry: the first of a name, which counts; a second of the same name; one whose
  // protocol_type is not Modbus; and one without an address.
  site.put("tag_order.json_modbus.json", R"({"tag_order": [
      {"tag_name": "DcVoltage", "active": 0, "protocol_type": 2, "address": 30101, "dev_no": "PCS1", "dev_type": "PCS"},
      {"tag_name": "DcVoltage", "active": 0, "protocol_type": 2, "address": 30201, "dev_no": "PCS1", "dev_type": "PCS"},
      {"tag_name": "Online", "active": 0, "protocol_type": 3, "address": 30301, "dev_no": "PCS1", "dev_type": "PCS"},
      {"tag_name": "ActivePower", "active": 0, "protocol_type": 2, "dev_no": "PCS1", "dev_type": "PCS"}]})");
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  EXPECT_EQ(rows.at("PCS1.DcVoltage").addr, 30101u);
  const auto order = order_of(site.json("tag_order.json_modbus.json").get(), "PCS1");
  int seen = 0;
  for (const auto &[n, o] : order) {
    if (n != "DcVoltage") continue;
    ++seen;
    // The first entry stays live with 30101. The second turns inactive but keeps 30201, so its
    // address remains taken.
    EXPECT_EQ(o.active, seen == 1 ? 0 : 1);
    EXPECT_EQ(o.address, seen == 1 ? 30101 : 30201);
  }
  EXPECT_EQ(seen, 2);
  // Another protocol's entry and an entry without address reorder nothing:
  // Online keeps its fresh address, which no saved entry holds.
  EXPECT_NE(rows.at("PCS1.Online").addr, 30301u);
  // A float point takes two registers, so the placeholder holds 30201 and 30202, and no point may
  // start on either.
  for (const auto &[name, row] : rows) {
    EXPECT_NE(row.addr, 30201u) << name;
    EXPECT_NE(row.addr, 30202u) << name;
  }
}

TEST_F(NorthCases, AModbusOrderNeverMovesIecAddresses) {
  NorthSite site(vb::test::north::golden_channels(), true, &root_);
  // Two runs settle the IEC 104 order (the second drops reserved points
  // from the lists); the other protocols' runs in between change nothing.
  ASSERT_EQ(site.run(3), 0);
  ASSERT_EQ(site.run(3), 0);
  // The raw text is kept, so the comparison at the end covers formatting and order as well as
  // addresses.
  const std::string iec = site.file("iec104_north_map.json");
  const std::string iec_order = site.file("tag_order.json_iec104.json");
  ASSERT_EQ(site.run(2), 0);
  ASSERT_EQ(site.run(1), 0);
  ASSERT_EQ(site.run(3), 0);
  EXPECT_TRUE(site.file("iec104_north_map.json") == iec);
  EXPECT_TRUE(site.file("tag_order.json_iec104.json") == iec_order);
}

TEST_F(NorthCases, AnIecOrderWithoutCommandAddressesNumbersCommandsByPosition) {
  NorthSite site({{"EMS", {ems({{"OnOff", 0, 0, 1}, {"Spare", 1, 0, 1.0}})}}}, false, &root_);
  site.put("iec104_north_map.json", kVersion1Map);
  // A saved order with measurement addresses but no "ctrl_address". Spare stands before OnOff, the
  // reverse of the tag list, which shows whose order numbers the commands.
  site.put("tag_order.json_iec104.json", R"({"tag_order": [
      {"tag_name": "Spare", "active": 0, "protocol_type": 3, "address": 16400, "dev_no": "EMS", "dev_type": "EMS"},
      {"tag_name": "OnOff", "active": 0, "protocol_type": 3, "address": 16387, "dev_no": "EMS", "dev_type": "EMS"}]})");
  ASSERT_EQ(site.run(3), 0);
  const auto rows = iec_rows(site.json("iec104_north_map.json").get());
  EXPECT_EQ(rows.at("RM:EMS.Spare"), 16400u);
  // Commands count from 25089 in the order of the saved file: Spare is at position 0 and OnOff at
  // position 1. The measurement addresses 16400 and 16387 play no part in it.
  EXPECT_EQ(rows.at("RR:EMS.Spare"), 25089u);
  EXPECT_EQ(rows.at("RR:EMS.OnOff"), 25090u);
  // From now on the command IOAs are saved.
  EXPECT_EQ(entry_named(site.json("tag_order.json_iec104.json").get(), "EMS", "OnOff").ctrl, 25090);
}

// ---- guards ----

TEST_F(NorthCases, TheThirtyThirdPcsIsLeftOut) {
  std::vector<dev_spec> devs;
  // PCS number i gets unit i + 1, so 32 devices fill units 2 to 33 and the 33rd would need unit
  // 34.
  for (int i = 1; i <= 33; ++i) devs.push_back(pcs(vb::tagdb::keep_text(("PCS" + std::to_string(i)).c_str())));
  NorthSite site({{"tcp", devs}}, false, &root_);
  // Leaving a device out is not a failure: the run still answers 0 and writes the map for the
  // others.
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  EXPECT_EQ(rows.at("PCS32.Online").unit, 33);
  EXPECT_EQ(rows.count("PCS33.Online"), 0u) << "unit 34 is the first BMS's";
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "device[PCS33]: unit 34 is outside the class's units 2 to 33"), 1);
  vb::JsonPtr file = site.json("dev_addr_info.json");
  // The device left out gets no entry either, so no unit outside the range is saved for later
  // runs.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(file.get(), "PCS")), 32);
}

TEST_F(NorthCases, AUnitOrSectionTheFileGivesTwiceIsTheFirstDevicesOnly) {
  NorthSite site({{"tcp", {pcs("PCS1"), pcs("PCS2"), grid_meter("GM1"), grid_meter("GM2")}}}, false, &root_);
  // The PCS entries have no "section_indx" and are still accepted. The meters may share unit 162,
  // but not section 1 of it.
  site.put("dev_addr_info.json", R"({"PCS": [{"no": "PCS1", "addr": 2}, {"no": "PCS2", "addr": 2}],
      "GRID_METER": [{"no": "GM1", "addr": 162, "section_indx": 1}, {"no": "GM2", "addr": 162, "section_indx": 1}]})");
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  EXPECT_EQ(rows.at("PCS1.Online").unit, 2);
  EXPECT_EQ(rows.count("PCS2.Online"), 0u);
  // Section 1 starts at 30001 + 500 = 30501. GM2 is not moved to a free section but left out.
  EXPECT_EQ(rows.at("GM1.Online").addr, 30501u);
  EXPECT_EQ(rows.count("GM2.Online"), 0u);
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "is device[PCS1]'s already, device left out"), 1);
}

TEST_F(NorthCases, PointsBeyondTheirSectionAreNotListed) {
  // 25 meter rows and 300 more: 650 register addresses in a section of 500;
  // 325 measurements in a section of 300.
  NorthSite site({{"rtu", {grid_meter("GM1", many("P", 300)), grid_meter("GM2")}}}, false, &root_);
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  // P224 follows 25 + 224 = 249 points, so it starts at 30001 + 498 = 30499 and fills the
  // section's last two registers. P225 would start at 30501, where GM2's section begins, and P225
  // to P299 are the 75 points in the log.
  EXPECT_EQ(rows.at("GM1.P224").addr, 30001u + 498) << "the last that fits";
  EXPECT_EQ(rows.count("GM1.P225"), 0u);
  EXPECT_EQ(rows.at("GM2.Online").addr, 30501u) << "the next meter's section is its own";
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "device[GM1]: 75 input register points leave the device's section or "
                                                     "range, not listed (the first: GM1.P225 at 30501)"),
            1);
  ASSERT_EQ(site.run(3), 0);
  const auto iec = iec_rows(site.json("iec104_north_map.json").get());
  // Measurements take one IOA each, so more of them fit: P274 is number 25 + 274 = 299, counted
  // from 0, the last of 300.
  EXPECT_EQ(iec.at("RM:GM1.P274"), 16385u + 299);
  EXPECT_EQ(iec.count("RM:GM1.P275"), 0u);
  EXPECT_EQ(iec.at("RM:GM2.Online"), 16385u + 300);
}

TEST_F(NorthCases, ASectionBeyondTheAddressSpaceListsNothing) {
  NorthSite site({{"rtu", {grid_meter("GM1")}}}, false, &root_);
  // 30001 + 80 x 500 = 70001 does not fit in 16 bits. Cut to 16 bits it would land on a low
  // address, so the points must be dropped, not wrapped.
  site.put("dev_addr_info.json", R"({"GRID_METER": [{"no": "GM1", "addr": 162, "section_indx": 80}]})");
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  EXPECT_TRUE(rows.empty()) << "30001 + 80 x 500 passes 65535";
  // All 25 built-in meter rows are counted. The device's own tags, ActivePower and Online, are
  // among these rows and add none.
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "device[GM1]: 25 input register points leave the device's section"), 1);
}

TEST_F(NorthCases, AUnitOfItsOwnDeclaresTablesThatHoldItsPoints) {
  NorthSite site({{"tcp", {pcs("PCS1", many("P", 1100)), pcs("PCS2")}}}, false, &root_);
  ASSERT_EQ(site.run(2), 0);
  vb::JsonPtr map = site.json("modbustcp_north_map.json");
  const auto rows = mo_rows(map.get());
  const unsigned last = rows.at("PCS1.P1099").addr;
  // 29 built-in rows come first, so P0 is point 29 and P1099 is point 1128: 30001 + 2256 = 32257.
  EXPECT_EQ(last, 30001u + 2 * (29 + 1099));
  // The last point takes two registers, hence the + 2: 32257 + 2 - 30001 = 2258. One register less
  // would cut its second half off.
  EXPECT_EQ(static_cast<unsigned>(cJSON_GetObjectItem(mo_unit(map.get(), 2), "nb_input_registers")->valueint),
            last + 2 - 30001);
  // PCS2 has few points and keeps the usual 2000, so the larger table is a matter of one unit. The
  // bit table of PCS1 does not grow either, as its extra points are all registers.
  EXPECT_EQ(cJSON_GetObjectItem(mo_unit(map.get(), 3), "nb_input_registers")->valueint, 2000);
  EXPECT_EQ(cJSON_GetObjectItem(mo_unit(map.get(), 2), "nb_bits")->valueint, 200);
}

TEST_F(NorthCases, CommandsBeyondTheirIoaRangeAreNotListed) {
  // Data type 0 with property 1 makes these tags single commands; 520 of them are 8 more than the
  // range from 24577 to 25088 holds.
  NorthSite site({{"EMS", {ems(many("Sw", 520, 1, 0))}}}, false, &root_);
  site.put("iec104_north_map.json", kVersion1Map);
  ASSERT_EQ(site.run(3), 0);
  const auto rows = iec_rows(site.json("iec104_north_map.json").get());
  EXPECT_EQ(rows.at("RC:EMS.Sw511"), 25088u);
  EXPECT_EQ(rows.count("RC:EMS.Sw512"), 0u) << "25089 is the first set-point";
  // A switch whose command has no IOA is not listed among the RP points either.
  EXPECT_EQ(rows.count("RP:EMS.Sw512"), 0u);
}

}  // namespace

namespace {

using vb::test::north::NorthSite;

// The generator keeps its counters, device caches and models in objects shared by the whole
// process, so state left by one run would reach the next. These cases check that state as well as
// the files.
class NorthRunState : public ::testing::Test {
 protected:
  vb::test::TempRoot root_;
};

// True when the shared state is as a finished run leaves it: no planned sizes in the Modbus and
// IEC 104 class tables, no cached devices, no protocol chosen and no model held. Call it between
// runs only, as it reads the tables without a lock.
bool plans_at_zero() {
  for (const mo_class_info_t &r : get_mo_proto_info()->mo_class_info)
    if (r.nb_bits || r.nb_input_bits || r.nb_registers || r.nb_input_registers) return false;
  for (const iec_class_info_t &r : get_iec104_proto_info()->iec_class_info)
    if (r.nb_rp || r.nb_rm || r.nb_rc || r.nb_rr) return false;
  for (const class_name_t &c : _class_name)
    if (!c.ptr.empty()) return false;
  const north_info_t *info = get_north_info();
  return info->protocol_type == N_PROTOCOL_TYPE_NONE && info->tag_order_list.empty() && info->tag_order_exist == 0 &&
         !info->mq_north_info.mq_north_inside && !info->mq_north_info.mq_xlsx_book &&
         !info->mq_north_info.mq_north_tag_sort_list;
}

TEST_F(NorthRunState, EveryRunEndsWithCountersCachesAndModelsBackToZero) {
  NorthSite site(vb::test::north::golden_channels(), true, &root_);
  // The order has each protocol run after another one, and 2 and 3 run twice, so leftovers of a
  // different protocol would show.
  for (int p : {2, 3, 1, 3, 2}) {
    ASSERT_EQ(site.run(p), 0) << p;
    EXPECT_TRUE(plans_at_zero()) << p;
  }
  // A failed run too.
  vb::test::TempRoot other;
  NorthSite blocked({{"tcp", {pcs("PCS1")}}}, false, &other);
  // The file at the directory's path makes the run fail late, when it has to write, so the early
  // return for an unknown protocol is not what is tested here.
  vb::test::spit(other.path(NORTH_DIR), "a file");
  EXPECT_EQ(blocked.run(2), -1);
  EXPECT_TRUE(plans_at_zero());
}

TEST_F(NorthRunState, RunsFromTwoThreadsTakeTurns) {
  NorthSite site(vb::test::north::golden_channels(), true, &root_);
  ASSERT_EQ(site.run(2), 0);
  const std::string modbus = site.file("modbustcp_north_map.json");
  // The second run drops the reserved points from the lists. Only its map is the stable text that
  // a further run must repeat.
  ASSERT_EQ(site.run(2), 0);
  const std::string settled = site.file("modbustcp_north_map.json");
  // run answers 0 or -1 in these cases, so -2 shows a thread that stored no result.
  int r2 = -2, r3 = -2;
  {
    std::thread a([&] { r2 = site.run(2); });
    std::thread b([&] { r3 = site.run(3); });
    // The lambdas write r2 and r3 by reference; joining first is what makes reading them below
    // free of a race.
    a.join();
    b.join();
  }
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(r3, 0);
  // Counters or caches mixed up between the two runs would change sizes or addresses, so the
  // Modbus map must match the settled text exactly.
  EXPECT_TRUE(site.file("modbustcp_north_map.json") == settled);
  EXPECT_NE(site.json("iec104_north_map.json"), nullptr);
  EXPECT_TRUE(plans_at_zero());
  EXPECT_FALSE(modbus.empty());
}

TEST_F(NorthRunState, ANewDeviceAmongSavedOnesGetsTheAddressesOfAFreshRun) {
  // What a fresh run gives the meter GM2 in section 1.
  std::map<std::string, mo_row> fresh;
  {
    vb::test::TempRoot root;
    NorthSite site({{"rtu", {grid_meter("GM1"), grid_meter("GM2", {ro_float("ActivePower"), ro_float("Extra")})}}},
                   false, &root);
    ASSERT_EQ(site.run(2), 0);
    fresh = mo_rows(site.json("modbustcp_north_map.json").get());
  }
  // GM1 has a saved order; GM2 joins later in the same section.
  {
    NorthSite site({{"rtu", {grid_meter("GM1")}}}, false, &root_);
    // Two runs: the first saves GM1's order and the second already works from it, so GM1's
    // reserved rows are gone from the lists before GM2 joins.
    ASSERT_EQ(site.run(2), 0);
    ASSERT_EQ(site.run(2), 0);
  }
  NorthSite site({{"rtu", {grid_meter("GM1"), grid_meter("GM2", {ro_float("ActivePower"), ro_float("Extra")})}}},
                 false, &root_);
  ASSERT_EQ(site.run(2), 0);
  const auto rows = mo_rows(site.json("modbustcp_north_map.json").get());
  for (const char *p : {"GM2.Online", "GM2.ActivePower", "GM2.ReactiveEnergy", "GM2.Extra"}) {
    // ReactiveEnergy is a reserved row of GM2. It must be listed because GM2 has no saved order
    // yet, although GM1 beside it has one.
    ASSERT_EQ(rows.count(p), 1u) << p;
    EXPECT_EQ(rows.at(p).addr, fresh.at(p).addr) << p;
  }
  // Section 1 begins at 30501, and 25 rows of two registers come first: 30551. Counting GM1's
  // shortened list instead would give a lower address.
  EXPECT_EQ(rows.at("GM2.Extra").addr, 30501u + 2 * 25) << "its extra tag after its 25 rows";
  EXPECT_EQ(rows.count("GM1.ReactiveEnergy"), 0u) << "GM1's reserved rows have left its lists";
}

TEST_F(NorthRunState, ADeviceThatChangedClassGetsAnEntryInItsNewClass) {
  NorthSite site({{"rtu", {grid_meter("GM1")}}}, false, &root_);
  // GM1 is saved under another class than the one it has now. GMX is not a device of the site but
  // occupies section 0 of unit 162.
  site.put("dev_addr_info.json", R"({"LOAD_METER": [{"no": "GM1", "addr": 165, "section_indx": 2}],
      "GRID_METER": [{"no": "GMX", "addr": 162, "section_indx": 0}]})");
  ASSERT_EQ(site.run(3), 0);
  const auto rows = iec_rows(site.json("iec104_north_map.json").get());
  EXPECT_EQ(rows.at("RM:GM1.Online"), 16385u + 300) << "section 1 of unit 162, after GMX's";
  vb::JsonPtr file = site.json("dev_addr_info.json");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(file.get(), "LOAD_METER")), 1) << "the old entry stays";
  // GMX's old entry and the new one for GM1. The entry in the other class is not moved, so GM1
  // stands in the file twice, once per class.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(file.get(), "GRID_METER")), 2);
}

// The export model: a sheet per class, a device per device, an item per
// point in slot order with its tag's fields and its protocol record.
TEST_F(NorthRunState, TheExportModelMirrorsThePointModel) {
  NorthSite site({{"tcp", {pcs("PCS1"), grid_meter("GM1")}}}, false, &root_);
  north_info_t *info = get_north_info();
  // The model is built by hand here instead of through run(), so this case sets the shared fields
  // itself and has to undo them at the end.
  info->protocol_type = N_PROTOCOL_TYPE_MODBUS_TCP;
  info->need_add_version = 1;
  info->mq_north_info.mq_north_tag_sort_list = init_sort_tag_list(1);
  auto inside = mq_north_init();
  auto book = mq_xlsx_init();
  // The order is fixed: loading fills the point model from the devices, and the sync then copies
  // that model into the export book. Syncing first would copy an empty model.
  mq_load_device_cfg(site.var(), inside.get());
  mq_inside_sync_xlsx(inside.get(), book.get(), N_PROTOCOL_TYPE_MODBUS_TCP);
  EXPECT_STREQ(book->name, "modbustcp_north.xlsx");
  ASSERT_EQ(book->mq_xlsx_sheet.size(), 2u);
  EXPECT_STREQ(book->mq_xlsx_sheet[0]->name, "PCS");
  EXPECT_STREQ(book->mq_xlsx_sheet[1]->name, "GRID_METER");
  // d, and the items taken from it below, are references into the book, so they must not be used
  // after book.reset().
  const mq_xlsx_dev_t &d = *book->mq_xlsx_sheet[0]->mq_xlsx_dev[0];
  EXPECT_STREQ(d.no, "PCS1");
  ASSERT_TRUE(d.mo);
  EXPECT_EQ(d.mo->addr, 2u);
  // The PCS list has 29 built-in rows. Online and ActivePower bind to rows among them, so only
  // DcVoltage is added at the end.
  EXPECT_EQ(d.mo->inputr_tag.size(), 29u + 1);
  ASSERT_EQ(d.mq_xlsx_item.size(), 29u + 1);
  const mq_xlsx_item_t &online = d.mq_xlsx_item[0];
  EXPECT_EQ(online.dev_tag_name, "PCS1.Online");
  EXPECT_EQ(online.active, 0);
  EXPECT_EQ(online.disp_name, "Online") << "a bound row takes the tag's display name";
  // Slot 1 is a built-in row without a tag on this device: active 1, with the display name from
  // the built-in list. Its address is 30001 + 2 = 30003.
  const mq_xlsx_item_t &reserved = d.mq_xlsx_item[1];
  EXPECT_EQ(reserved.name, "AphaseVoltage");
  EXPECT_EQ(reserved.active, 1);
  EXPECT_EQ(reserved.disp_name, "A相电压(V)");
  ASSERT_TRUE(reserved.mo);
  EXPECT_EQ(reserved.mo->addr, 30003u);
  EXPECT_EQ(reserved.mo->function_code, S_CODE_TYPE);
  EXPECT_EQ(reserved.mo->coefficient, 10.0);
  EXPECT_EQ(d.mq_xlsx_item.back().name, "DcVoltage");
  // Put the north state back as a run leaves it.
  inside.reset();
  book.reset();
  mq_free_total(&info->mq_north_info);
  clear_mo_class_nb(get_mo_proto_info()->mo_class_info);
  clear_dev_info();
  info->protocol_type = N_PROTOCOL_TYPE_NONE;
  // plans_at_zero() does not look at this field, so the check below would not notice if the reset
  // were dropped.
  info->need_add_version = 0;
  EXPECT_TRUE(plans_at_zero());
}

}  // namespace
