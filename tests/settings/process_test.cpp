// The process settings file "/app/config/proto_sys.json".
#include "settings/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <array>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file_transfer.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"

using vb::test::spit;
using vb::test::TempRoot;

namespace {

// These records live as long as the process, so a test's changes would reach the next one. In the
// control block just the two save flags are cleared here; tests that depend on other fields set
// them first.
void reset_records() {
  cabinet_info_set_builtin(get_cabinet_info());
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->cabinet_save = false;
  var->config_save = false;
}

class ProcessSettings : public ::testing::Test {
 protected:
  // Resetting on both sides means a test neither inherits state from earlier suites nor leaves its
  // own behind; GoogleTest runs TearDown even after a fatal assertion.
  void SetUp() override { reset_records(); }
  void TearDown() override { reset_records(); }
};

// What load_sys_cfg leaves in the block.
struct Settings {
  // The initial values are the expected defaults, so a plain Settings{} is the expectation for a
  // file that sets nothing usable. When a default changes in the program, it has to change here
  // too.
  int sample_rate = 10;
  bool open_history = true;
  bool data_persistence = false;
  int snapshoot_interval = 15;
  int tou_max_num = 96;
  int ch_broadcast_timeout = 10;
  int history_data_rolling = 14;
  int db_update_interval = 60;
  std::string tsdb_dir = "/mnt/ssd/taos";
  // The file-transfer settings.
  int transfer_tls_verify = 1;
  // The times are in seconds, 14400 being four hours.
  long transfer_connect_timeout = 30;
  long transfer_low_speed_limit = 1;
  long transfer_low_speed_time = 120;
  long transfer_total_timeout = 14400;
  // The self-diagnosis resolver addresses.
  std::array<std::string, 3> resolvers = {"8.8.8.8", "1.1.1.1", "114.114.114.114"};
  // How device update scripts run.
  std::string ota_lua = "lua", ota_luac = "luac", ota_python = "python3", ota_node = "node";
  int ota_response_open_timeout = 10;
};

// Gathers one comparable value from the control block and three separate getters. A new setting
// needs a line here, in Settings, in scramble() and among the comparisons of LoadSysCfg, or it
// goes unchecked.
Settings current() {
  const pcs_ctrl_var_t *v = get_pcs_ctrl_var();
  Settings s;
  s.sample_rate = v->sample_rate;
  s.open_history = v->param.ua_base_data.open_history;
  s.data_persistence = v->param.ua_base_data.data_persistence;
  s.snapshoot_interval = v->snapshoot_interval;
  s.tou_max_num = v->tou_max_num;
  s.ch_broadcast_timeout = v->ch_broadcast_timeout;
  s.history_data_rolling = v->history_data_rolling;
  s.db_update_interval = v->param.db_update_interval;
  // Copied into a string, so the snapshot does not change when the block's buffer is written
  // again.
  s.tsdb_dir = v->param.tsdb_dir;
  const vb::TransferSettings t = vb::transfer_settings();
  s.transfer_tls_verify = t.tls_verify;
  s.transfer_connect_timeout = t.connect_timeout_s;
  s.transfer_low_speed_limit = t.low_speed_limit;
  s.transfer_low_speed_time = t.low_speed_time_s;
  s.transfer_total_timeout = t.total_timeout_s;
  s.resolvers = diagnosis_resolvers();
  const OtaScriptSettings o = ota_script_settings();
  s.ota_lua = o.lua;
  s.ota_luac = o.luac;
  s.ota_python = o.python;
  s.ota_node = o.node;
  s.ota_response_open_timeout = o.response_open_timeout_s;
  return s;
}

// Values no rule gives, so a field left alone shows.
void scramble() {
  pcs_ctrl_var_t *v = get_pcs_ctrl_var();
  v->sample_rate = -7;
  // The two flags have no impossible value, so each takes the opposite of its default.
  v->param.ua_base_data.open_history = false;
  v->param.ua_base_data.data_persistence = true;
  v->snapshoot_interval = -7;
  v->tou_max_num = -7;
  v->ch_broadcast_timeout = -7;
  v->history_data_rolling = -7;
  v->param.db_update_interval = -7;
  std::snprintf(v->param.tsdb_dir, sizeof v->param.tsdb_dir, "%s", "scrambled");
  // The resolvers are not scrambled. That they return to their defaults is shown by the order of
  // the cases instead.
  vb::set_transfer_settings(vb::TransferSettings{-7, -7, -7, -7, -7});
  set_ota_script_settings(OtaScriptSettings{"x", "x", "x", "x", -7});
}

// Starts from the defaults and lets f change what the case is about. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
Settings with(void (*f)(Settings &)) {
  Settings s;
  f(s);
  return s;
}

}  // namespace

// Runs load_sys_cfg() against one file per case and compares every setting each time, so a key
// that disturbs an unrelated field shows up too.
TEST_F(ProcessSettings, LoadSysCfg) {
  struct Case {
    const char *what;
    std::optional<std::string> file;  // nullopt: no file
    const char *board;                // VANTOR_BOARD_NAME; nullptr: unset
    // 0 for a file that was parsed, whatever its values; -1 when there is no file; -2 when it is
    // not JSON. The defaults must be in place after the two failures as well.
    int result;
    Settings want;
  };
  // The order matters in one place: the empty object after the "resolvers" case shows that
  // addresses from an earlier load do not linger. Keys match by case, and a value of the wrong
  // JSON type is treated as if the key were absent.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, nullptr, -1, Settings{}},
      {"no file on the RV340", std::nullopt, "TARQVEX_RV340", -1, with([](Settings &s) { s.snapshoot_interval = 30; })},
      {"not JSON", "{\"tou_max_num\": 20,", nullptr, -2, Settings{}},
      {"not JSON on the RV340", "{", "TARQVEX_RV340", -2, with([](Settings &s) { s.snapshoot_interval = 30; })},
      {"empty object", "{}", nullptr, 0, Settings{}},
      {"tou_max_num 5 gives 10", R"({"tou_max_num": 5})", nullptr, 0, with([](Settings &s) { s.tou_max_num = 10; })},
      {"tou_max_num 200 gives 96", R"({"tou_max_num": 200})", nullptr, 0,
       with([](Settings &s) { s.tou_max_num = 96; })},
      {"tou_max_num 48", R"({"tou_max_num": 48})", nullptr, 0, with([](Settings &s) { s.tou_max_num = 48; })},
      {"history_rolling 0 gives 14", R"({"history_rolling": 0})", nullptr, 0,
       with([](Settings &s) { s.history_data_rolling = 14; })},
      {"history_rolling -3 gives 14", R"({"history_rolling": -3})", nullptr, 0,
       with([](Settings &s) { s.history_data_rolling = 14; })},
      {"history_rolling 48", R"({"history_rolling": 48})", nullptr, 0,
       with([](Settings &s) { s.history_data_rolling = 48; })},
      {"db_update_interval 0 keeps 60", R"({"db_update_interval": 0})", nullptr, 0, Settings{}},
      {"db_update_interval 30", R"({"db_update_interval": 30})", nullptr, 0,
       with([](Settings &s) { s.db_update_interval = 30; })},
      {"tsdb_dir", R"({"tsdb_dir": "/data/tsdb"})", nullptr, 0, with([](Settings &s) { s.tsdb_dir = "/data/tsdb"; })},
      {"tsdb_dir relative keeps the default",
       R"({"tsdb_dir": "data"})", nullptr, 0, Settings{}},
      {"tsdb_dir with ..", R"({"tsdb_dir": "/mnt/../etc"})", nullptr, 0, Settings{}},
      {"tsdb_dir a number", R"({"tsdb_dir": 5})", nullptr, 0, Settings{}},
      {"key case counts", R"({"Sample_rate": 3, "TOU_MAX_NUM": 20})", nullptr, 0, Settings{}},
      {"sample_rate", R"({"sample_rate": 3})", nullptr, 0, with([](Settings &s) { s.sample_rate = 3; })},
      {"a text counts as absent", R"({"sample_rate": "3", "history": "0", "tou_max_num": "20"})", nullptr, 0,
       Settings{}},
      {"true counts as absent", R"({"data_persistence": true})", nullptr, 0, Settings{}},
      {"history 0", R"({"history": 0, "data_persistence": 1})", nullptr, 0,
       with([](Settings &s) {
         // The key "history" ends up in open_history. Both flags are written as the numbers 0 and
         // 1 in the file; the literal true does not count, as the case before shows.
         s.open_history = false;
         s.data_persistence = true;
       })},
      {"snapshoot_interval stored unchanged", R"({"snapshoot_interval": 0})", "TARQVEX_RV340", 0,
       with([](Settings &s) { s.snapshoot_interval = 0; })},
      {"ch_broadcast_timeout", R"({"ch_broadcast_timeout": 3})", nullptr, 0,
       with([](Settings &s) { s.ch_broadcast_timeout = 3; })},
      {"transfer settings", R"({"transfer_tls_verify": 0, "transfer_connect_timeout": 5, "transfer_low_speed_limit": 100,
           "transfer_low_speed_time": 9, "transfer_total_timeout": 600})",
       nullptr, 0, with([](Settings &s) {
         // Five different values, so two settings stored in each other's place would be noticed.
         s.transfer_tls_verify = 0;
         s.transfer_connect_timeout = 5;
         s.transfer_low_speed_limit = 100;
         s.transfer_low_speed_time = 9;
         s.transfer_total_timeout = 600;
       })},
      {"transfer_tls_verify 2 counts as on", R"({"transfer_tls_verify": 2})", nullptr, 0, Settings{}},
      {"transfer limits 0 keep their defaults, total 0 means none",
       R"({"transfer_connect_timeout": 0, "transfer_low_speed_limit": 0, "transfer_low_speed_time": 0,
           "transfer_total_timeout": 0})",
       nullptr, 0, with([](Settings &s) { s.transfer_total_timeout = 0; })},
      {"negative transfer limits keep their defaults",
       R"({"transfer_connect_timeout": -1, "transfer_low_speed_limit": -1, "transfer_low_speed_time": -1,
           "transfer_total_timeout": -1})",
       nullptr, 0, Settings{}},
      {"a text transfer setting counts as absent", R"({"transfer_tls_verify": "0"})", nullptr, 0, Settings{}},
      {"resolvers", R"({"diagnosis_resolvers": ["9.9.9.9", "dns.example.net", "208.67.222.222"]})", nullptr, 0,
       with([](Settings &s) { s.resolvers = {"9.9.9.9", "dns.example.net", "208.67.222.222"}; })},
      {"the next file without them gives the defaults again", "{}", nullptr, 0, Settings{}},
      {"a resolver that is not an address keeps its default, a missing one too",
       R"({"diagnosis_resolvers": ["9.9.9.9; reboot", "9.9.9.9"]})", nullptr, 0,
       with([](Settings &s) { s.resolvers[1] = "9.9.9.9"; })},
      {"resolvers not a list", R"({"diagnosis_resolvers": "9.9.9.9"})", nullptr, 0, Settings{}},
      {"update script interpreters and the answer FIFO bound",
       R"({"ota_lua": "/opt/lua/bin/lua5.1", "ota_luac": "luac5.1", "ota_python": "/usr/bin/python3",
           "ota_node": "nodejs", "ota_response_open_timeout": 30})",
       nullptr, 0, with([](Settings &s) {
         // An interpreter may be a bare command name or an absolute path; both forms are stored as
         // given.
         s.ota_lua = "/opt/lua/bin/lua5.1";
         s.ota_luac = "luac5.1";
         s.ota_python = "/usr/bin/python3";
         s.ota_node = "nodejs";
         s.ota_response_open_timeout = 30;
       })},
      {"interpreter names with blanks, empty or not texts keep their defaults; a bound out of range too",
       R"({"ota_lua": "lua; reboot", "ota_luac": "", "ota_python": 3, "ota_node": "a\tb",
           "ota_response_open_timeout": 0})",
       nullptr, 0, Settings{}},
      {"comments allowed", "/* site */ {\"tou_max_num\": 24 // segments\n}", nullptr, 0,
       with([](Settings &s) { s.tou_max_num = 24; })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, so the file of the previous case cannot be found by one that
    // expects none.
    TempRoot root;
    vb::test::ScopedEnv board("VANTOR_BOARD_NAME", c.board);
    if (c.file) spit(root.path("/app/config/proto_sys.json"), *c.file);
    // Has to come right before the load: the values compared afterwards must then have been
    // written by load_sys_cfg() and cannot be left over from the previous case.
    scramble();
    EXPECT_EQ(load_sys_cfg(), c.result);
    const Settings got = current();
    EXPECT_EQ(got.sample_rate, c.want.sample_rate);
    EXPECT_EQ(got.open_history, c.want.open_history);
    EXPECT_EQ(got.data_persistence, c.want.data_persistence);
    // Without a value in the file this depends on the board, 30 on the RV340 and 15 otherwise. A
    // value in the file wins and has no lower limit, so 0 is stored even on the RV340.
    EXPECT_EQ(got.snapshoot_interval, c.want.snapshoot_interval);
    // Held between 10 and 96: 5 is raised to 10, 200 is lowered to 96, and 48 passes unchanged.
    EXPECT_EQ(got.tou_max_num, c.want.tou_max_num);
    EXPECT_EQ(got.ch_broadcast_timeout, c.want.ch_broadcast_timeout);
    // Zero and negative values do not go to a nearest limit but back to the default, so both 0 and
    // -3 give 14.
    EXPECT_EQ(got.history_data_rolling, c.want.history_data_rolling);
    EXPECT_EQ(got.db_update_interval, c.want.db_update_interval);
    // Just an absolute path without ".." replaces the default; a relative path, one with ".." or a
    // number leaves it.
    EXPECT_EQ(got.tsdb_dir, c.want.tsdb_dir);
    // Stored as 0 or 1: a 2 in the file comes out as 1.
    EXPECT_EQ(got.transfer_tls_verify, c.want.transfer_tls_verify);
    EXPECT_EQ(got.transfer_connect_timeout, c.want.transfer_connect_timeout);
    EXPECT_EQ(got.transfer_low_speed_limit, c.want.transfer_low_speed_limit);
    EXPECT_EQ(got.transfer_low_speed_time, c.want.transfer_low_speed_time);
    // Unlike the other three limits, 0 is a real value here and means no bound, while -1 still
    // falls back to 14400.
    EXPECT_EQ(got.transfer_total_timeout, c.want.transfer_total_timeout);
    // The getter must agree with the field in the block after the limits have been applied.
    EXPECT_EQ(get_tou_max_num(), c.want.tou_max_num);
    // Each of the three places is judged alone. With a bad first entry, a good second and no
    // third, just the second changes. Host names are accepted as well as numeric addresses.
    EXPECT_EQ(got.resolvers, c.want.resolvers);
    // A name with a blank or tab, an empty one or a number leaves the default, and does so for
    // each interpreter separately.
    EXPECT_EQ(got.ota_lua, c.want.ota_lua);
    EXPECT_EQ(got.ota_luac, c.want.ota_luac);
    EXPECT_EQ(got.ota_python, c.want.ota_python);
    EXPECT_EQ(got.ota_node, c.want.ota_node);
    EXPECT_EQ(got.ota_response_open_timeout, c.want.ota_response_open_timeout);
  }
  // reset_records() makes no call for the update script settings, so they are put back here for
  // the tests that follow.
  set_ota_script_settings(OtaScriptSettings{});
}

// Asks for the board's interval directly, without any settings file. Each block ends its override
// of the variable before the next one starts.
TEST_F(ProcessSettings, SnapshotIntervalByBoard) {
  {
    TempRoot root;
    vb::test::ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RV340");
    EXPECT_EQ(get_snapshoot_interval_by_board_name(), 30);
  }
  {
    TempRoot root;
    vb::test::ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RK3568");
    EXPECT_EQ(get_snapshoot_interval_by_board_name(), 15);
  }
}

TEST_F(ProcessSettings, DefaultsOfTheBlock) {
  TempRoot root;
  // Unsets the variable, so a board name in the environment of the test run cannot influence the
  // defaults.
  vb::test::ScopedEnv board("VANTOR_BOARD_NAME", nullptr);
  pcs_ctrl_var_t *v = get_pcs_ctrl_var();
  // Both fields are first moved off their defaults, false and 10, so the checks fail if the call
  // below does not write them.
  v->enable_ems = true;
  v->sample_rate = 1;
  pcs_ctrl_var_set_defaults(v);
  EXPECT_FALSE(v->enable_ems);
  EXPECT_FALSE(v->enable_group_ctrl);
  EXPECT_FALSE(v->north_mqtt_enable);
  EXPECT_EQ(v->sample_rate, 10);
  EXPECT_EQ(v->tou_max_num, 96);
  EXPECT_TRUE(v->param.enable_open_ua);
  EXPECT_TRUE(v->param.enable_modbus_server);
  EXPECT_TRUE(v->param.ua_base_data.open_history);
  EXPECT_TRUE(v->param.ua_base_data.en_encryption);
  EXPECT_FALSE(v->param.ua_base_data.data_persistence);
  EXPECT_EQ(v->param.ua_base_data.history_num, 60000);
  EXPECT_EQ(v->param.db_update_interval, 60);
  EXPECT_STREQ(v->param.modbus_ser_data.config_file_pwd, "/app/config/tag_addr_map.json");
  EXPECT_EQ(g_ems_log_level, 4);
  EXPECT_EQ(g_proto_log_level, 4);
  // The accessor hands out the same block on each call; callers may keep the pointer and still see
  // later changes.
  EXPECT_EQ(get_pcs_ctrl_var(), v);
}
