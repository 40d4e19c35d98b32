// The command line, the north MQTT settings repair and the history removal.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/process_entry.h"
#include "platform/log.h"
#include "platform/root.h"
#include "support/test_support.h"

namespace {

// Parses argv (the program name first) into a fresh block.
struct Parsed {
  pcs_ctrl_var_t var{};
  cli_options opts;
  int status = 0;
  std::string out;
};

// Puts the program name in front of the arguments, fills the block with its defaults, runs
// parse_command_line and keeps its status and what it printed. The pointers are taken after the
// insert, and args is not touched again, so they hold for the whole call. argv ends with a null
// pointer that argc does not count: {"-n", "br0"} gives argc 3 and four entries.
std::unique_ptr<Parsed> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vantor_bridge");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto p = std::make_unique<Parsed>();
  // The defaults must come before the parse, which changes fields on top of them; the case with no
  // options reads "eth0" from here.
  pcs_ctrl_var_set_defaults(&p->var);
  // The capture is closed right after the call, before a check can fail, because gtest allows one
  // stdout capture at a time.
  testing::internal::CaptureStdout();
  p->status = parse_command_line(&p->var, static_cast<int>(args.size()), argv.data(), &p->opts);
  p->out = testing::internal::GetCapturedStdout();
  return p;
}

}  // namespace

TEST(CommandLine, EachOptionSetsItsField) {
  struct Case {
    std::vector<std::string> args;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    bool (*check)(const Parsed &);
    const char *what;
  };
  const Case cases[] = {
      {{}, [](const Parsed &p) { return std::strcmp(p.var.net_node, "eth0") == 0 && !p.var.enable_ems; },
       "defaults: eth0, gateway only"},
      {{"-n", "br0"}, [](const Parsed &p) {
         return std::strcmp(p.var.net_node, "br0") == 0 &&
                std::strcmp(static_cast<char *>(p.var.param.ua_base_data.someExInfo[3]), "br0") == 0;
       }, "-n"},
      {{"-e"}, [](const Parsed &p) { return p.var.enable_ems; }, "-e"},
      {{"-u"}, [](const Parsed &p) { return !p.var.param.ua_base_data.en_encryption; }, "-u"},
      {{"-p"}, [](const Parsed &p) { return p.var.param.ua_base_data.data_persistence; }, "-p"},
      {{"-g"}, [](const Parsed &p) { return !p.var.enable_group_ctrl; }, "-g has no effect"},
      {{"-c", "-d", "-v"}, [](const Parsed &p) { return p.opts.console && p.opts.delete_history && p.opts.version; },
       "-c -d -v"},
      {{"-l", "6", "-L", "9"}, [](const Parsed &p) { return p.opts.ems_level == 6 && p.opts.proto_level == 9; },
       "levels are kept for the range check"},
      {{"-l", "x"}, [](const Parsed &p) { return p.opts.ems_level == 0; }, "a non-number level is 0"},
  };
  for (const Case &c : cases) {
    const auto p = parse(c.args);
    // Status -1 means that no option asked for the process to end; 0 is the exit status of the
    // options that do, as in the next test.
    EXPECT_EQ(p->status, -1) << c.what;
    EXPECT_TRUE(c.check(*p)) << c.what;
  }
}

TEST(CommandLine, HelpTestAndUnknownOptionsEndTheProcessWithStatus0) {
  // Has to outlive the loop, since "-t" prints this name both there and in the parse after it.
  vb::test::ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_TEST");
  struct Case {
    std::vector<std::string> args;
    const char *expect;
  };
  const Case cases[] = {
      {{"-h"}, "Usage: vantor_bridge [OPTIONS]"},
      {{"-x"}, "Usage: vantor_bridge [OPTIONS]"},
      {{"-l"}, "Usage: vantor_bridge [OPTIONS]"},  // a missing argument
      {{"-t", "-e"}, "board_name:TARQVEX_TEST"},
  };
  for (const Case &c : cases) {
    const auto p = parse(c.args);
    EXPECT_EQ(p->status, 0) << c.args[0];
    EXPECT_NE(p->out.find(c.expect), std::string::npos) << c.args[0] << ": " << p->out;
  }
  const auto t = parse({"-t", "-e"});
  EXPECT_FALSE(t->var.enable_ems) << "-t ends the parse before the options after it";
  // Compared whole, so the output is the name alone, without a line end.
  EXPECT_EQ(t->out, "board_name:TARQVEX_TEST");
}

TEST(CommandLine, MqttArgumentKeepsThePasswordOffTheOutput) {
  // The first three colons separate address, port, user and password; the two after them belong to
  // the password.
  const auto m = parse({"-m", "10.0.0.5:1884:site:pa:ss:word"});
  const Parsed &p = *m;
  EXPECT_TRUE(p.var.north_mqtt_enable);
  EXPECT_STREQ(p.var.mqttparam.addr, "10.0.0.5");
  EXPECT_EQ(p.var.mqttparam.port, 1884);
  EXPECT_STREQ(p.var.mqttparam.user, "site");
  EXPECT_STREQ(p.var.mqttparam.pass, "pa:ss:word") << "the password is the rest, colons included";
  EXPECT_NE(p.out.find("10.0.0.5"), std::string::npos);
  // Looks for the first half of the password, so a print that cuts it short is caught as well.
  EXPECT_EQ(p.out.find("pa:ss"), std::string::npos) << p.out;

  const auto pm = parse({"-m", "broker"});
  const Parsed &partial = *pm;
  EXPECT_STREQ(partial.var.mqttparam.addr, "broker");
  EXPECT_EQ(partial.var.mqttparam.port, 0) << "a missing port stays 0";
  EXPECT_STREQ(partial.var.mqttparam.user, "");
}

TEST(CommandLine, APasswordLeftOutComesFromTheFileBeforeTheEnvironment) {
  vb::test::TempRoot root;
  const std::string file = root.path("/pass");
  vb::test::spit(file, "from-file\nsecond line\n");
  // One record serves all the calls, so each parse has to replace the password the one before it
  // left; the last check expects it emptied.
  north_mqtt_param p{};
  {
    vb::test::ScopedEnv env("VANTOR_MQTT_PASS", "from-env");
    parse_mqtt_argument("h:1:u", &p);
    EXPECT_STREQ(p.pass, "from-env");
    vb::test::ScopedEnv path("VANTOR_MQTT_PASS_FILE", file.c_str());
    // The colon after the user with nothing behind it counts as a password left out, just as no
    // colon does. From the two-line file the first line is taken, without its line end.
    parse_mqtt_argument("h:1:u:", &p);
    EXPECT_STREQ(p.pass, "from-file") << "the file wins over the environment";
    parse_mqtt_argument("h:1:u:given", &p);
    EXPECT_STREQ(p.pass, "given") << "a password in the argument wins";
  }
  // Both variables were put back at the end of the block, so no source is left and the password
  // becomes empty.
  parse_mqtt_argument("h:1:u", &p);
  EXPECT_STREQ(p.pass, "");
}

TEST(NorthMqttRepair, TheCopyReplacesAFileWithoutTwoStandardEntries) {
  struct Case {
    const char *file;  // nullptr: missing
    bool copy_wins;
    int result;
  };
  const char *good = R"({"standard":[{"name":"iec104"},{"name":"modbus"}]})";
  const Case cases[] = {
      {good, false, 0},
      {R"({"standard":[{"name":"iec104"}]})", true, 0},
      {R"({"standard":{}})", true, 0},
      {R"({"custom":[]})", true, 0},
      {"{not json", true, 0},
      {nullptr, false, -1},
  };
  for (const Case &c : cases) {
    // A new root for each case, made before vb_path is asked, so that both files lie inside it and
    // nothing of the case before remains.
    vb::test::TempRoot root;
    const std::string cfg = vb_path("/app/config/north/mqtt_north_cfg.json");
    const std::string copy = vb_path("/app/config/north/mqtt_north_cfg_copy.json");
    vb::test::spit(copy, good);
    if (c.file != nullptr) vb::test::spit(cfg, c.file);
    EXPECT_EQ(check_and_handle_mqtt_config(), c.result) << (c.file ? c.file : "missing");
    // With no settings file the call fails with -1 and does not put the copy in its place.
    if (c.file == nullptr) {
      EXPECT_FALSE(vb::test::exists(cfg));
      EXPECT_TRUE(vb::test::exists(copy));
      continue;
    }
    EXPECT_EQ(vb::test::slurp(cfg), c.copy_wins ? good : c.file) << c.file;
    // The copy is gone after the call whether it replaced the file or was not needed.
    EXPECT_FALSE(vb::test::exists(copy)) << c.file;
  }
}

TEST(NorthMqttRepair, AMissingCopyLeavesABrokenFileAlone) {
  vb::test::TempRoot root;
  const std::string cfg = vb_path("/app/config/north/mqtt_north_cfg.json");
  vb::test::spit(cfg, "{}");
  // The result is 0 although "{}" has no "standard" list, so 0 does not tell that the file is
  // usable.
  EXPECT_EQ(check_and_handle_mqtt_config(), 0);
  EXPECT_EQ(vb::test::slurp(cfg), "{}");
}

TEST(DeleteHistory, RemovesTheDatabaseAndLogsTheOutcome) {
  // Declared before the level is changed, so the old thresholds return when the test ends.
  vb::test::ScopedLogLevels levels;
  vb::test::TempRoot root;
  const std::string db = vb_path("/app/database/opc-history.db");
  vb::test::spit(db, "x");
  g_ems_log_level = 7;
  vb::LogCapture cap;
  EXPECT_EQ(delete_history(), 0);
  EXPECT_FALSE(vb::test::exists(db));
  // The file went with the first call, so the second has nothing to remove: it returns -1 and logs
  // the one "error" line counted below.
  EXPECT_EQ(delete_history(), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "remove " + db + " ok"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "remove " + db + " error"), 1);
}
