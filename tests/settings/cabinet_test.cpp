// Cabinet settings: the key table, the file (missing, not JSON, round trip,
// write failures, killed writers) and the keyed access.
#include "settings/cabinet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/process.h"
#include "settings/settings_fixture.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;

namespace {

// Tests rely on starting from the built-in values that BuiltinValues pins. A test that runs
// several cases calls reset_settings_records() between them, because the record and the save flag
// are shared by all keyed calls.
class Cabinet : public vb::test::SettingsRecords {};

// True when s is well-formed UTF-8 (no truncated or stray sequences).
bool valid_utf8(const std::string &s) {
  // Walks lead byte by lead byte: the high bits of the lead tell how many continuation bytes must
  // follow, and i then jumps over the whole character. An empty text is valid.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    if (c < 0x80)
      more = 0;
    else if ((c & 0xE0) == 0xC0)
      more = 1;
    else if ((c & 0xF0) == 0xE0)
      more = 2;
    else if ((c & 0xF8) == 0xF0)
      more = 3;
    else
      return false;
    // Catches a character cut off at the end. A three-byte character has more = 2; with only two
    // bytes left at i = 0, 0 + 2 >= 2 and the text is refused before the loop below reads past it.
    if (i + more >= s.size() && more > 0) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// Compares keys exactly, case included. Callers use the result directly as an index, so they must
// pass a key that the table holds; -1 is no valid index.
int row_of(const char *key) {
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i)
    if (std::strcmp(cabinet_info_tab[i].cab_key, key) == 0) return i;
  return -1;
}

// The count is in units, not bytes: 60 times a three-byte character gives 180 bytes.
std::string repeat(const std::string &unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// The place where load_cabinet_info_cfg() looks for its file, inside the scratch root; tests that
// plant or inspect the file must use this path.
std::string system_cfg(const TempRoot &root) { return root.path("/app/config/system_cfg.json"); }

// The keys of a parsed object, in file order.
std::vector<std::string> keys_of(const cJSON *obj) {
  // A null object gives an empty list, so a failed parse shows up as a key mismatch instead of a
  // crash. Repeated keys are kept as they come.
  std::vector<std::string> out;
  for (const cJSON *c = obj ? obj->child : nullptr; c; c = c->next) out.emplace_back(c->string);
  return out;
}

// Table order matters here: the written file is compared with this list as a sequence, not as a
// set.
std::vector<std::string> table_keys() {
  std::vector<std::string> out;
  for (const auto &row : cabinet_info_tab) out.emplace_back(row.cab_key);
  return out;
}

}  // namespace

// Pins the order, key, field offset, kind and label of each row. A new or moved row in the table
// needs the same change here, since rows are compared by position.
TEST_F(Cabinet, KeyTable) {
  struct Row {
    const char *key;
    std::size_t ofs;
    const char *kind;
    const char *label;
  };
  // The label is checked along with the rest, so two keys may share one: "cnt_id" and "cnt_id_l"
  // both show "Connect Id", and only key and offset tell them apart.
  const std::vector<Row> rows = {
      {"id", offsetof(cabinet_info_tm, cab_id), "string", "Cabinet number"},
      {"cnt_id", offsetof(cabinet_info_tm, cnt_id), "string", "Connect Id"},
      {"cnt_id_l", offsetof(cabinet_info_tm, cnt_id_l), "string", "Connect Id"},
      {"name", offsetof(cabinet_info_tm, name), "string", "Cabinet name"},
      {"location", offsetof(cabinet_info_tm, cab_location), "string", "coordinate"},
      {"capacity", offsetof(cabinet_info_tm, cab_capacity), "int", "Installed capacity(kWh)"},
      {"power", offsetof(cabinet_info_tm, cab_power), "int", "Installed power(kW)"},
      {"time", offsetof(cabinet_info_tm, cab_time), "string", "Time"},
      {"local", offsetof(cabinet_info_tm, cab_local), "string", "Position"},
      {"station_name", offsetof(cabinet_info_tm, cab_station_name), "string", "Default site name"},
      {"en_cloud", offsetof(cabinet_info_tm, en_ems_cloud), "int", "Enable EMS cloud"},
      {"tenant_id", offsetof(cabinet_info_tm, tenant_id), "string", "OVRA tenant ID"},
      {"en_mqtt_dp", offsetof(cabinet_info_tm, en_mqtt_dp), "int", "Enable OVRA2"},
      {"en_mqtt_ovra2", offsetof(cabinet_info_tm, en_mqtt_ovra2), "int", "Enable OVRA2"},
      {"en_mqtt_ovra2_write", offsetof(cabinet_info_tm, en_mqtt_ovra2_write), "int", "Enable OVRA2 write operation"},
      {"en_mqtt_stactrl", offsetof(cabinet_info_tm, en_mqtt_stactrl), "int", "Enable Station mqtt"},
      {"en_mqtt_stactrl_write", offsetof(cabinet_info_tm, en_mqtt_stactrl_write), "int",
       "Enable Station mqtt write operation"},
      {"en_lc", offsetof(cabinet_info_tm, en_lc), "int", "Enable master-slave mode"},
      {"en_lc_ctrl", offsetof(cabinet_info_tm, en_lc_ctrl), "int", "Enable slave controller"},
      {"mode", offsetof(cabinet_info_tm, ctrl_mode), "int", "Control mode"},
      {"mode_microgrid", offsetof(cabinet_info_tm, mode_microgrid), "int", "微网拓扑模式"},
      {"en_diesel_generator", offsetof(cabinet_info_tm, en_diesel_generator), "int", "柴发使能"},
      {"en_photovoltaic", offsetof(cabinet_info_tm, en_photovoltaic), "int", "光伏使能"},
      {"en_mains", offsetof(cabinet_info_tm, en_mains), "int", "市电使能"},
      {"en_charging_pile", offsetof(cabinet_info_tm, en_charging_pile), "int", "充电桩使能"},
      {"en_esc", offsetof(cabinet_info_tm, en_esc), "int", "使能储能柜"},
      {"en_sts", offsetof(cabinet_info_tm, en_sts), "int", "使能STS"},
      {"en_icb", offsetof(cabinet_info_tm, en_icb), "int", "使能并离网断路器"},
      {"en_lcb", offsetof(cabinet_info_tm, en_lcb), "int", "使能负载断路器"},
      {"en_ats", offsetof(cabinet_info_tm, en_ats), "int", "使能ATS"},
      {"en_north_mqtt", offsetof(cabinet_info_tm, en_north_mqtt), "int", "Enable MQTT Standard North"},
      {"en_custom_mqtt", offsetof(cabinet_info_tm, en_custom_mqtt), "int", "Enable MQTT Custom North"},
      {"ms_mode", offsetof(cabinet_info_tm, ms_mode), "int", "主从模式"},
      {"is_slave", offsetof(cabinet_info_tm, is_slave), "int", "是从机"},
      {"rated_power", offsetof(cabinet_info_tm, rated_power), "int", "额定功率"},
      {"en_pcs_bus", offsetof(cabinet_info_tm, en_pcs_bus), "int", "使能PCS时序逻辑"},
      {"en_tag_map", offsetof(cabinet_info_tm, en_tag_map), "int", "Enable TAG Map"},
  };
  // Stops the test on a count mismatch, because the loop below indexes rows up to the table's own
  // count.
  ASSERT_EQ(rows.size(), static_cast<size_t>(CABINET_INFO_TAB_COUNT));
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_STREQ(cabinet_info_tab[i].cab_key, rows[i].key);
    // The table keeps offsets as int while offsetof yields size_t, hence the cast before
    // comparing.
    EXPECT_EQ(cabinet_info_tab[i].cab_member_ofs, static_cast<int>(rows[i].ofs));
    EXPECT_STREQ(cabinet_info_tab[i].cab_type, rows[i].kind);
    EXPECT_STREQ(cabinet_info_tab[i].cab_show_name, rows[i].label);
  }
}

// Other tests build on these numbers, such as a power of 2000 as the sign that nothing was stored.
// Changing a built-in value means changing those tests too.
TEST_F(Cabinet, BuiltinValues) {
  const cabinet_info_tm *c = get_cabinet_info();
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->cab_id, "000000");
  EXPECT_STREQ(c->cnt_id, "def");
  EXPECT_STREQ(c->cnt_id_l, "");
  EXPECT_STREQ(c->name, "default");
  EXPECT_STREQ(c->cab_location, "0.0,0.0");
  EXPECT_STREQ(c->cab_time, "1960-1-1");
  EXPECT_STREQ(c->cab_local, "default");
  EXPECT_STREQ(c->cab_station_name, "default");
  EXPECT_STREQ(c->tenant_id, "000000");
  EXPECT_EQ(c->cab_power, 2000);
  // This field has no row in the key table, so neither the file nor keyed access reaches it.
  EXPECT_EQ(c->pack_temp_point, 28);
  EXPECT_EQ(c->rated_power, 80);
  EXPECT_EQ(c->en_mqtt_dp, 1);
  EXPECT_EQ(c->en_mqtt_ovra2, 1);
  EXPECT_EQ(c->en_mqtt_ovra2_write, 1);
  EXPECT_EQ(c->cabinet_id, nullptr);
  EXPECT_EQ(c->mode_microgrid, MODE_MICROGRID_NONE);
}

TEST_F(Cabinet, MissingFileIsWrittenFromBuiltins) {
  TempRoot root;
  // The -1 reports that no file was there to read, even though the same call goes on to create
  // one. The second load at the end finds that file and returns 0.
  EXPECT_EQ(load_cabinet_info_cfg(get_cabinet_info()), -1);
  const std::string text = slurp(system_cfg(root));
  ASSERT_FALSE(text.empty());
  // cJSON's formatted style: one key per line, tab indentation.
  EXPECT_EQ(text.rfind("{\n\t\"id\":\t\"000000\",\n\t\"cnt_id\":\t\"def\",\n", 0), 0u) << text;

  vb::JsonPtr j(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(j);
  // Every row of the table is written, in table order, including those whose value is 0 or an
  // empty text.
  EXPECT_EQ(keys_of(j.get()), table_keys());

  // Lists every text row. A text key left out here would fall to the number branch below and fail
  // there.
  const std::map<std::string, std::string> texts = {
      {"id", "000000"},       {"cnt_id", "def"},        {"cnt_id_l", ""},
      {"name", "default"},    {"location", "0.0,0.0"},  {"time", "1960-1-1"},
      {"local", "default"},   {"station_name", "default"}, {"tenant_id", "000000"},
  };
  // Lists only the numbers that are not 0; any other number key, such as "capacity", is expected
  // to be 0.
  const std::map<std::string, int> ints = {
      {"power", 2000}, {"en_mqtt_dp", 1}, {"en_mqtt_ovra2", 1}, {"en_mqtt_ovra2_write", 1}, {"rated_power", 80},
  };
  for (const cJSON *c = j->child; c; c = c->next) {
    SCOPED_TRACE(c->string);
    if (auto t = texts.find(c->string); t != texts.end()) {
      ASSERT_TRUE(cJSON_IsString(c));
      EXPECT_EQ(std::string(c->valuestring), t->second);
    } else {
      ASSERT_TRUE(cJSON_IsNumber(c));
      auto n = ints.find(c->string);
      EXPECT_EQ(c->valueint, n == ints.end() ? 0 : n->second);
    }
  }
  // Loading the written file gives the same record.
  EXPECT_EQ(load_cabinet_info_cfg(get_cabinet_info()), 0);
  EXPECT_EQ(get_cabinet_info()->cab_power, 2000);
}

TEST_F(Cabinet, ParseMatchesKeys) {
  // Longer than the name field, which holds 127 bytes and the terminator.
  const std::string long_name(300, 'n');
  // 60 three-byte characters: 127 bytes is no character boundary.
  const std::string chinese = repeat("储", 60);
  // For each case the record is reset, before() prepares it, the text is parsed and check() looks
  // at the outcome.
  struct Case {
    const char *what;
    std::string text;
    std::function<void(cabinet_info_tm *)> before;  // may be empty
    std::function<void(const cabinet_info_tm *)> check;
  };
  // Where the expected result equals the built-in value, before() first sets something else.
  // Capacity is 0 by default, so it is preset to 7 to prove that the text "500" really stores 0
  // and isn't just skipped. A text field treats a wrong type differently: it stays unchanged.
  const std::vector<Case> cases = {
      {"key case ignored", R"({"MODE": 1})", {}, [](const cabinet_info_tm *c) { EXPECT_EQ(c->ctrl_mode, 1); }},
      {"text key case ignored", R"({"Name": "east"})", {},
       [](const cabinet_info_tm *c) { EXPECT_STREQ(c->name, "east"); }},
      {"text for an int gives 0", R"({"capacity": "500"})", [](cabinet_info_tm *c) { c->cab_capacity = 7; },
       [](const cabinet_info_tm *c) { EXPECT_EQ(c->cab_capacity, 0); }},
      {"true gives 1", R"({"capacity": true})", {}, [](const cabinet_info_tm *c) { EXPECT_EQ(c->cab_capacity, 1); }},
      {"false gives 0", R"({"power": false})", {}, [](const cabinet_info_tm *c) { EXPECT_EQ(c->cab_power, 0); }},
      {"null gives 0", R"({"power": null})", {}, [](const cabinet_info_tm *c) { EXPECT_EQ(c->cab_power, 0); }},
      {"number", R"({"power": 1500, "rated_power": 90, "mode_microgrid": 2})", {},
       [](const cabinet_info_tm *c) {
         EXPECT_EQ(c->cab_power, 1500);
         EXPECT_EQ(c->rated_power, 90);
         EXPECT_EQ(c->mode_microgrid, MODE_MICROGRID_AC);
       }},
      {"missing keys unchanged", R"({"capacity": 500})", {},
       [](const cabinet_info_tm *c) {
         // Only the key present in the text is stored; the parser doesn't reset the other fields
         // to their built-in values first.
         EXPECT_EQ(c->cab_capacity, 500);
         EXPECT_EQ(c->cab_power, 2000);
         EXPECT_STREQ(c->cab_id, "000000");
         EXPECT_EQ(c->en_mqtt_dp, 1);
       }},
      {"number for a text unchanged", R"({"id": 5})", {},
       [](const cabinet_info_tm *c) { EXPECT_STREQ(c->cab_id, "000000"); }},
      {"keyless field not read", R"({"pack_temp_point": 5, "en_virtual_meter": 1})", {},
       [](const cabinet_info_tm *c) {
         // Keys that match a field of the record but have no row in the table are ignored.
         EXPECT_EQ(c->pack_temp_point, 28);
         EXPECT_EQ(c->en_virtual_meter, 0);
       }},
      {"300-char name cut to 127", "{\"name\": \"" + long_name + "\"}", {},
       [&](const cabinet_info_tm *c) { EXPECT_EQ(std::string(c->name), long_name.substr(0, 127)); }},
      {"chinese name cut at a boundary", "{\"name\": \"" + chinese + "\"}", {},
       [&](const cabinet_info_tm *c) {
         // 60 characters are 180 bytes. 127 bytes would hold 42 characters and one stray byte, so
         // the cut falls back to 42 * 3 = 126.
         const std::string got = c->name;
         EXPECT_EQ(got, chinese.substr(0, 126));
         EXPECT_TRUE(valid_utf8(got));
       }},
      {"comments allowed", "/* site */ {\"power\": 10 // kW\n}", {},
       [](const cabinet_info_tm *c) { EXPECT_EQ(c->cab_power, 10); }},
      {"not JSON changes nothing", "{\"power\": 10,", [](cabinet_info_tm *c) { c->cab_capacity = 9; },
       [](const cabinet_info_tm *c) {
         // Although "power": 10 is readable before the text breaks off, it isn't stored: parsing
         // has to succeed as a whole. The preset 9 shows that the record isn't reset either.
         EXPECT_EQ(c->cab_power, 2000);
         EXPECT_EQ(c->cab_capacity, 9);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The record is shared, so without this a case would see the values left by the one before.
    vb::test::reset_settings_records();
    cabinet_info_tm *c = get_cabinet_info();
    if (k.before) k.before(c);
    // The return value is 0 even for the text that isn't JSON, so a caller can't learn from it
    // whether anything was stored.
    EXPECT_EQ(paser_cabinet_info_file(c, k.text.c_str()), 0);
    k.check(c);
  }
  EXPECT_EQ(paser_cabinet_info_file(get_cabinet_info(), nullptr), 0);
}

// Fills the record by keyed writes, saves it, resets it, loads it back and compares by keyed
// reads, so a fault in any row's file or keyed access shows under that row's key.
TEST_F(Cabinet, LoadSaveRoundTrip) {
  TempRoot root;
  cabinet_info_tm *c = get_cabinet_info();
  // A different value in every row.
  std::vector<std::string> want_text(CABINET_INFO_TAB_COUNT);
  std::vector<int> want_int(CABINET_INFO_TAB_COUNT);
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i) {
    const char *key = cabinet_info_tab[i].cab_key;
    if (std::strcmp(cabinet_info_tab[i].cab_type, "string") == 0) {
      // Quotes, a backslash and a non-ASCII character must survive JSON escaping. The key inside
      // makes each value unique, and even "station_name" gives only 21 bytes, short enough not to
      // be cut.
      want_text[i] = std::string("值-") + key + "-\"q\"\\";
      write_cabinet_info_by_name(key, want_text[i].c_str());
    } else if (std::strcmp(key, "mode") != 0 && std::strcmp(key, "en_lc") != 0) {
      // Gives every number row its own non-zero value: row 5, "capacity", gets 16. The 1 and 5
      // used below for the last two keys don't occur among the other number rows, so swapped
      // fields would be noticed.
      want_int[i] = i * 3 + 1;
      write_cabinet_info_by_name(key, &want_int[i]);
    }
  }
  // en_lc is kept only in master/slave mode (mode 1), so these two go last.
  want_int[row_of("mode")] = 1;
  // While the mode is 0, each keyed write clears en_lc, even a write to another key. With the mode
  // set first, the following write of 5 stays.
  write_cabinet_info_by_name("mode", &want_int[row_of("mode")]);
  want_int[row_of("en_lc")] = 5;
  write_cabinet_info_by_name("en_lc", &want_int[row_of("en_lc")]);

  const std::string file = system_cfg(root);
  ASSERT_EQ(write_cabinet_info_file(c, file.c_str()), 0);
  const std::string first = slurp(file);

  // Puts the built-in values back, so that the values read below can only come from the file. The
  // pointer c stays usable, as the reset works on the same record.
  vb::test::reset_settings_records();
  ASSERT_EQ(load_cabinet_info_cfg(c), 0);
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i) {
    const char *key = cabinet_info_tab[i].cab_key;
    SCOPED_TRACE(key);
    if (std::strcmp(cabinet_info_tab[i].cab_type, "string") == 0) {
      char buf[256] = {};
      read_cabinet_info_by_name(key, buf);
      EXPECT_EQ(std::string(buf), want_text[i]);
    } else {
      // No wanted value is negative, so a key that isn't read leaves -1 and fails the comparison.
      int v = -1;
      read_cabinet_info_by_name(key, &v);
      EXPECT_EQ(v, want_int[i]);
    }
  }
  // Saving what was loaded must give the same bytes, which also covers formatting and key order.
  ASSERT_EQ(write_cabinet_info_file(c, file.c_str()), 0);
  EXPECT_EQ(slurp(file), first);
}

TEST_F(Cabinet, WriteFailureIsReported) {
  TempRoot root;
  cabinet_info_tm *c = get_cabinet_info();
  // The parent is a regular file (tests run as root, so modes do not stop us).
  spit(root.path("/app/plain"), "x");
  // A path below a regular file can't be opened for anyone, root included.
  EXPECT_EQ(write_cabinet_info_file(c, root.path("/app/plain/system_cfg.json").c_str()), -1);
  // The target is a folder.
  ASSERT_EQ(mkdir(root.path("/app/dir.json").c_str(), 0755), 0);
  EXPECT_EQ(write_cabinet_info_file(c, root.path("/app/dir.json").c_str()), -1);
  // A null path and a null record are refused with -1 as well, before anything is written.
  EXPECT_EQ(write_cabinet_info_file(c, nullptr), -1);
  EXPECT_EQ(write_cabinet_info_file(nullptr, root.path("/app/x.json").c_str()), -1);
  // A good target still works.
  EXPECT_EQ(write_cabinet_info_file(c, root.path("/app/ok.json").c_str()), 0);

  // A missing file that cannot be created: still -1, the record untouched.
  spit(root.path("/app/config"), "not a folder");
  // With a regular file where the folder belongs, the settings file can neither be read nor
  // created.
  EXPECT_EQ(load_cabinet_info_cfg(c), -1);
  EXPECT_EQ(c->cab_power, 2000);
}

// A damaged file must not be replaced by built-in values, or the site's settings would be lost. It
// stays in place, a copy goes to ".bad", and the record keeps its built-in values.
TEST_F(Cabinet, NotJsonFileIsKeptAndCopiedAside) {
  TempRoot root;
  const std::string file = system_cfg(root);
  // Misses its closing brace and ends inside a comment, yet starts with readable keys, so a parser
  // that stored values as it went would be caught by the checks on power and name.
  const std::string broken = "{\"power\": 10, \"name\": \"x\"\n/* cut off";
  spit(file, broken);
  vb::LogCapture cap;
  // Returns 0, unlike a missing file, which gives -1.
  EXPECT_EQ(load_cabinet_info_cfg(get_cabinet_info()), 0);
  EXPECT_EQ(slurp(file), broken);
  EXPECT_EQ(slurp(file + ".bad"), broken);
  EXPECT_EQ(get_cabinet_info()->cab_power, 2000);
  EXPECT_STREQ(get_cabinet_info()->name, "default");
  int errs = 0;
  // The low three bits of a syslog priority are the severity; masking them drops any facility
  // bits. Exactly one error line must name the file.
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & 7) == LOG_ERR && l.text.find(file) != std::string::npos) ++errs;
  EXPECT_EQ(errs, 1);
  // Neither the copy nor the load may leave a temporary file behind.
  EXPECT_EQ(vb::test::count_entries(root.path("/app/config"), ".tmp-"), 0);
}

// After storing, a keyed write applies one rule, en_lc cleared unless ctrl_mode is 1, and raises
// cabinet_save to ask for a save. Each block resets the record and the flag to see these effects
// apart.
TEST_F(Cabinet, KeyedWriteRules) {
  cabinet_info_tm *c = get_cabinet_info();
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  const int one = 1;
  const int zero = 0;

  // is_slave while ctrl_mode is 0 also clears en_lc.
  c->en_lc = 1;
  write_cabinet_info_by_name("is_slave", &one);
  EXPECT_EQ(c->is_slave, 1);
  EXPECT_EQ(c->en_lc, 0);
  EXPECT_TRUE(var->cabinet_save);

  // In master/slave mode en_lc stays.
  vb::test::reset_settings_records();
  // The mode must be 1 before the keyed write, as the rule is applied during that call.
  c->ctrl_mode = 1;
  c->en_lc = 1;
  write_cabinet_info_by_name("is_slave", &zero);
  EXPECT_EQ(c->en_lc, 1);
  EXPECT_TRUE(var->cabinet_save);

  // en_lc itself cannot be set outside master/slave mode.
  vb::test::reset_settings_records();
  // The call gives no error; the value simply doesn't last, because the rule runs in the same
  // call.
  write_cabinet_info_by_name("en_lc", &one);
  EXPECT_EQ(c->en_lc, 0);

  // Unknown key: nothing stored, the rule and the save request still apply.
  vb::test::reset_settings_records();
  c->en_lc = 1;
  write_cabinet_info_by_name("no_such_key", &one);
  EXPECT_EQ(c->en_lc, 0);
  EXPECT_TRUE(var->cabinet_save);

  // NULL key or value: nothing at all.
  vb::test::reset_settings_records();
  c->en_lc = 1;
  // Unlike an unknown key, a null argument ends the call before the rule: en_lc keeps its 1
  // although the mode is 0, and no save is requested.
  write_cabinet_info_by_name(nullptr, &one);
  write_cabinet_info_by_name("is_slave", nullptr);
  EXPECT_EQ(c->en_lc, 1);
  EXPECT_EQ(c->is_slave, 0);
  EXPECT_FALSE(var->cabinet_save);

  // Texts: cut to the field, at a UTF-8 boundary.
  vb::test::reset_settings_records();
  write_cabinet_info_by_name("name", std::string(300, 'a').c_str());
  EXPECT_EQ(std::strlen(c->name), 127u);
  const std::string chinese = repeat("站", 30);  // 90 bytes into cnt_id[64]
  write_cabinet_info_by_name("cnt_id", chinese.c_str());
  EXPECT_EQ(std::string(c->cnt_id), chinese.substr(0, 63));  // 63 = 21 characters
  // The leading "a" shifts the boundaries: 1 + 20 * 3 = 61 bytes fit, while a 21st character would
  // end at 64, beyond the 63 bytes available.
  write_cabinet_info_by_name("cnt_id", ("a" + chinese).c_str());
  EXPECT_EQ(std::string(c->cnt_id), "a" + chinese.substr(0, 60));
  EXPECT_TRUE(valid_utf8(c->cnt_id));
  // Keyed access matches keys exactly.
  write_cabinet_info_by_name("NAME", "upper");
  // "NAME" matches no row and leaves the earlier 127 bytes in place. The file parser is different:
  // it ignores the case of keys.
  EXPECT_EQ(std::strlen(c->name), 127u);
}

TEST_F(Cabinet, KeyedReadAndCompare) {
  char buf[128];
  // Fills the buffer with non-zero bytes, so the comparison holds only if the read writes the
  // terminator too.
  std::memset(buf, 'z', sizeof buf);
  read_cabinet_info_by_name("name", buf);
  EXPECT_STREQ(buf, "default");
  int v = -1;
  read_cabinet_info_by_name("power", &v);
  EXPECT_EQ(v, 2000);
  v = -1;
  // An unknown key leaves the caller's variable alone, so a caller should set a default before
  // reading.
  read_cabinet_info_by_name("unknown", &v);
  EXPECT_EQ(v, -1);
  read_cabinet_info_by_name(nullptr, &v);
  read_cabinet_info_by_name("power", nullptr);
  EXPECT_EQ(v, -1);

  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  // 7 is neither of the values the call stores, so it shows whether found was written at all.
  int found = 7;
  EXPECT_EQ(cabinet_info_cmp_by_name("name", "default", &found), 0);
  EXPECT_EQ(found, 1);
  found = 7;
  // The sign is that of the stored value against the given one: "default" sorts after "a" and
  // before "x".
  EXPECT_GT(cabinet_info_cmp_by_name("name", "a", &found), 0);
  EXPECT_LT(cabinet_info_cmp_by_name("name", "x", &found), 0);
  const int p = 1990;
  // For numbers the result is the difference, stored minus given: 2000 - 1990 = 10.
  EXPECT_EQ(cabinet_info_cmp_by_name("power", &p, &found), 10);
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(var->cabinet_save);

  // A difference could also be -2, so found, set to 0 here, is what tells an unknown key from a
  // real result. This comparison raises the save flag too, although it stores nothing.
  EXPECT_EQ(cabinet_info_cmp_by_name("unknown", &p, &found), -2);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(var->cabinet_save);

  // Clears the flag raised just above, so that the null calls can be shown not to raise it.
  var->cabinet_save = false;
  found = 7;
  EXPECT_EQ(cabinet_info_cmp_by_name(nullptr, &p, &found), -1);
  EXPECT_EQ(cabinet_info_cmp_by_name("power", nullptr, &found), -1);
  EXPECT_EQ(found, 7);
  EXPECT_FALSE(var->cabinet_save);

  // Extreme values do not overflow.
  const int low = -2147483647 - 1;
  EXPECT_GT(cabinet_info_cmp_by_name("power", &low, &found), 0);

  // Room for three characters and the terminator.
  char small[4];
  cabinet_info_copy_text(get_cabinet_info()->name, small, sizeof small);
  EXPECT_STREQ(small, "def");
}

// One thread keeps replacing the name while another reads it; a read must give one whole value,
// never a mixture.
TEST_F(Cabinet, TextReadsNeverTear) {
  // Both texts are 120 bytes long, so neither is cut to the field, and they share no byte, so any
  // mixture differs from both.
  const std::string a(120, 'a');
  const std::string b = repeat("储", 40);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) write_cabinet_info_by_name("name", (i % 2 ? a : b).c_str());
  });
  for (int i = 0; i < 20000; ++i) {
    char buf[128];
    read_cabinet_info_by_name("name", buf);
    const std::string got = buf;
    // The built-in name is accepted as well, because the reader may run before the writer's first
    // store.
    if (got != a && got != b && got != "default") {
      ADD_FAILURE() << "torn text: " << got;
      // Leaves the loop and not the test: the writer must still be stopped and joined, since
      // destroying a joinable std::thread ends the program.
      break;
    }
  }
  stop = true;
  writer.join();
}

// Writers are killed at work over and over; after each round the file must hold one complete
// record, either the old or the new one.
TEST_F(Cabinet, SurvivesKilledWriters) {
  TempRoot root;
  const std::string dir = root.path("/app/config");
  const std::string file = dir + "/system_cfg.json";
  // Works on copies, so the two records stay fixed however often they are written.
  cabinet_info_tm a = *get_cabinet_info();
  cabinet_info_tm b = *get_cabinet_info();
  // 8 * 14 = 112 characters fit the name field and make the two files differ in length as well as
  // content.
  std::snprintf(b.name, sizeof b.name, "%s", repeat("second record ", 8).c_str());
  b.cab_power = 1234;
  b.ctrl_mode = 1;
  // Each record is written once undisturbed to learn its exact text. The loop then starts with
  // record a in the file.
  ASSERT_EQ(write_cabinet_info_file(&b, file.c_str()), 0);
  const std::string text_b = slurp(file);
  ASSERT_EQ(write_cabinet_info_file(&a, file.c_str()), 0);
  const std::string text_a = slurp(file);
  ASSERT_NE(text_a, text_b);

  bool quiet = false;  // each forked writer silences its own echo once
  int n = 0;
  vb::test::kill_loop(
      300,
      [&] {
        if (!quiet) {
          const int null = open("/dev/null", O_WRONLY);
          if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
          }
          quiet = true;
        }
        // Alternates between the records, beginning with a, so that most writes replace the file
        // by a different text.
        write_cabinet_info_file(++n % 2 ? &a : &b, file.c_str());
      },
      [&](int round) {
        const std::string now = slurp(file);
        vb::JsonPtr j(cJSON_Parse(now.c_str()));
        // Checks that the file parses first and compares the text later, so a failure tells a
        // cut-off file from a complete but wrong one.
        ASSERT_TRUE(j) << "round " << round << ": " << now.size() << " bytes do not parse";
        ASSERT_EQ(cJSON_GetArraySize(j.get()), CABINET_INFO_TAB_COUNT) << "round " << round;
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round;
        // A writer killed before it finishes may leave its temporary file. At most one may exist,
        // so leftovers must not pile up over the 300 rounds.
        ASSERT_LE(vb::test::count_entries(dir, ".tmp-"), 1) << "round " << round;
      });
  // An undisturbed write after all the kills must still succeed and also clear away whatever
  // temporary file the last killed writer left.
  ASSERT_EQ(write_cabinet_info_file(&b, file.c_str()), 0);
  EXPECT_EQ(slurp(file), text_b);
  EXPECT_EQ(vb::test::count_entries(dir, ".tmp-"), 0);
}
