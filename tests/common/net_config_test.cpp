// WAN address updates of the port configuration file, and the LAN set-up
// through the command client against a real broker and the test command
// server.
#include "common/net_config.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "log_guard.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace {

using vb::test::slurp;
using vb::test::spit;

// Program-log lines of this level on this log ("ems_syslog" or
// "proto_syslog") whose text contains needle.
int count_lines(const vb::LogCapture &cap, const char *log, int level, const std::string &needle) {
  int n = 0;
  // The priority may carry facility bits, so the mask leaves only the severity for the comparison.
  // The log is recognised by its name in brackets within the text.
  for (const auto &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos &&
        l.text.find(std::string("[") + log + "]") != std::string::npos)
      ++n;
  return n;
}

// A port configuration with two WAN ports and a LAN port; not in the layout
// cJSON prints.
constexpr const char *kPortConfig = R"({"dev_cfg": {
  "lan": {"attr": [{"name": "lan1", "type": "static", "ip": "192.168.10.1", "mask": "255.255.255.0"}]},
  "wan": {"attr": [
    {"name": "wan1", "ip": "172.18.36.254", "gateway": "172.18.36.1", "mask": "255.255.255.0", "metric": "80", "type": "dhcp"},
    {"name": "wan2", "ip": "172.18.37.254", "gateway": "172.18.37.1", "mask": "255.255.255.0", "metric": "90", "type": "static"}
  ]}
}})";

// Gives each test a fresh port configuration file and a log capture. Members are built before the
// constructor body runs, so the root, the path and the capture exist when the file is written, and
// levels_ has been built before the threshold is changed.
class WanUpdate : public ::testing::Test {
 protected:
  WanUpdate() {
    // Opens the program's log fully, so that a line is not missed because of its level.
    g_ems_log_level = LOG_DEBUG;
    spit(file_, kPortConfig);
  }

  // Uses plain cJSON_Parse without comment removal, so it also shows that the file written is
  // strict JSON. The result is null if it is not.
  vb::JsonPtr load() const { return vb::JsonPtr(cJSON_Parse(slurp(file_).c_str())); }
  // The first WAN entry of the file as it is now.
  static const cJSON *first_wan(const cJSON *root) {
    // The cJSON getters pass null along, so a missing level of the path ends in null here rather
    // than in a crash.
    return cJSON_GetArrayItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "dev_cfg"), "wan"), "attr"), 0);
  }
  // "key=value" for every member, in order, so duplicates and order show.
  static std::vector<std::string> members(const cJSON *o) {
    std::vector<std::string> out;
    // Walks the child list directly, since a lookup by name would find only the first of several
    // equal keys. A null object gives an empty list, and a value that is not a string shows as
    // "?".
    for (const cJSON *m = o != nullptr ? o->child : nullptr; m != nullptr; m = m->next)
      out.push_back(std::string(m->string) + "=" + (cJSON_IsString(m) ? m->valuestring : "?"));
    return out;
  }

  // Declared first and so destroyed last, after the capture and the temporary root.
  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  // Built from root_, so it has to stay below it in the class.
  const std::string file_ = root_.path("/app/config/port_config.json");
  vb::LogCapture cap_;
};

TEST_F(WanUpdate, StaticOrDhcpFromTheArguments) {
  struct Case {
    const char *ip, *gw, *mask;
    std::vector<std::string> first;  // members of the first WAN entry afterwards
    const char *log;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.1", nullptr,
       {"name=wan1", "metric=80", "ip=10.1.2.3", "gateway=10.1.2.1", "mask=255.255.255.0", "type=static"},
       "Setting WAN static ipaddr: 10.1.2.3, gateway: 10.1.2.1"},
      {"10.1.2.3", "10.1.2.1", "255.255.0.0",
       {"name=wan1", "metric=80", "ip=10.1.2.3", "gateway=10.1.2.1", "mask=255.255.0.0", "type=static"},
       "Setting WAN static ipaddr: 10.1.2.3, gateway: 10.1.2.1"},
      {"10.1.2.3", "10.1.2.1", "255.255.0",
       {"name=wan1", "metric=80", "ip=10.1.2.3", "gateway=10.1.2.1", "mask=255.255.255.0", "type=static"},
       "Setting WAN static ipaddr: 10.1.2.3, gateway: 10.1.2.1"},
      {"10.1.2.3", "10.1.2", nullptr, {"name=wan1", "metric=80", "type=dhcp"}, "Setting WAN DHCP"},
      {"10.1.2.300", "10.1.2.1", "255.255.255.0", {"name=wan1", "metric=80", "type=dhcp"}, "Setting WAN DHCP"},
      {nullptr, "10.1.2.1", nullptr, {"name=wan1", "metric=80", "type=dhcp"}, "Setting WAN DHCP"},
      {"10.1.2.3", "", nullptr, {"name=wan1", "metric=80", "type=dhcp"}, "Setting WAN DHCP"},
      {nullptr, nullptr, nullptr, {"name=wan1", "metric=80", "type=dhcp"}, "Setting WAN DHCP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ip ? c.ip : "NULL") << " " << (c.gw ? c.gw : "NULL") << " "
                                    << (c.mask ? c.mask : "NULL"));
    // Each case starts from the original file, because the update of the case before would
    // otherwise decide whether there is a change.
    spit(file_, kPortConfig);
    cap_.clear();
    // 1 means the file was changed. The DHCP cases return it too, although wan1 is already "dhcp":
    // its leftover ip, gateway and mask have to go.
    EXPECT_EQ(port_config_update_wan(c.ip, c.gw, c.mask), 1);
    vb::JsonPtr now = load();
    ASSERT_TRUE(now);
    EXPECT_EQ(members(first_wan(now.get())), c.first);
    // The line is expected at error level although it reports a normal change.
    EXPECT_EQ(count_lines(cap_, "ems_syslog", LOG_ERR, c.log), 1);

    // Everything but the first WAN entry is as it was.
    vb::JsonPtr before(cJSON_Parse(kPortConfig));
    cJSON *wan_before = cJSON_GetObjectItem(cJSON_GetObjectItem(before.get(), "dev_cfg"), "wan");
    cJSON *wan_now = cJSON_GetObjectItem(cJSON_GetObjectItem(now.get(), "dev_cfg"), "wan");
    // Dropping the first entry on both sides leaves the parts that must be equal. The comparison
    // is made on parsed trees because the file is written in another layout; the last argument
    // makes key names case-sensitive.
    cJSON_DeleteItemFromArray(cJSON_GetObjectItem(wan_before, "attr"), 0);
    cJSON_DeleteItemFromArray(cJSON_GetObjectItem(wan_now, "attr"), 0);
    EXPECT_TRUE(cJSON_Compare(before.get(), now.get(), true));
  }
}

TEST_F(WanUpdate, SameArgumentsTwiceWriteOnce) {
  // The cast gives both list elements the type const char *; a bare nullptr would keep the loop's
  // list from having one element type.
  for (const char *ip : {"10.9.8.7", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(ip ? ip : "dhcp");
    spit(file_, kPortConfig);
    EXPECT_EQ(port_config_update_wan(ip, ip ? "10.9.8.1" : nullptr, nullptr), 1);
    const std::string written = slurp(file_);
    struct stat st1 {};
    ASSERT_EQ(stat(file_.c_str(), &st1), 0);
    // Forgets the line logged by the first call, so the check below sees the second call alone.
    cap_.clear();
    EXPECT_EQ(port_config_update_wan(ip, ip ? "10.9.8.1" : nullptr, nullptr), 0);
    EXPECT_EQ(slurp(file_), written);
    struct stat st2 {};
    ASSERT_EQ(stat(file_.c_str(), &st2), 0);
    EXPECT_EQ(st2.st_ino, st1.st_ino);  // not replaced by another write of the same text
    EXPECT_TRUE(cap_.lines().empty());
  }
  // Another address after that is a change again.
  EXPECT_EQ(port_config_update_wan("10.9.8.6", "10.9.8.1", nullptr), 1);
  EXPECT_EQ(port_config_update_wan("10.9.8.6", "10.9.8.1", nullptr), 0);
}

TEST_F(WanUpdate, DuplicatedKeysAllGo) {
  // "ip" appears three times and the other address keys twice. Removing only the first of each
  // would leave an old value ahead of the new one, where a lookup by name would find it.
  spit(file_, R"({"dev_cfg": {"wan": {"attr": [{
      "name": "wan", "ip": "1.1.1.1", "type": "static", "ip": "2.2.2.2", "mask": "255.0.0.0",
      "gateway": "1.1.1.254", "mask": "255.255.0.0", "ip": "3.3.3.3", "gateway": "2.2.2.254", "type": "dhcp",
      "type": "static", "metric": "80", "IP": "9.9.9.9"}]}}})");
  EXPECT_EQ(port_config_update_wan("10.0.0.2", "10.0.0.1", nullptr), 1);
  vb::JsonPtr now = load();
  ASSERT_TRUE(now);
  // Member names are exact: "IP" is not one of the address keys.
  EXPECT_EQ(members(first_wan(now.get())),
            (std::vector<std::string>{"name=wan", "metric=80", "IP=9.9.9.9", "ip=10.0.0.2", "gateway=10.0.0.1",
                                      "mask=255.255.255.0", "type=static"}));

  // The same for DHCP: both copies of each address key go and a single "type" comes back.
  spit(file_, R"({"dev_cfg": {"wan": {"attr": [{"name": "wan", "ip": "1.1.1.1", "ip": "2.2.2.2",
      "gateway": "1.1.1.254", "gateway": "2.2.2.254", "type": "static", "type": "static"}]}}})");
  EXPECT_EQ(port_config_update_wan(nullptr, nullptr, nullptr), 1);
  now = load();
  EXPECT_EQ(members(first_wan(now.get())), (std::vector<std::string>{"name=wan", "type=dhcp"}));
}

TEST_F(WanUpdate, BrokenFilesFailAndStayAsTheyWere) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string log;
  };
  // The cases follow the way down the file: read, parse, dev_cfg, wan, attr, first entry. A level
  // of the wrong type is reported like a missing one, and a document that is not an object counts
  // as a parse failure.
  const std::vector<Case> cases = {
      {std::nullopt, "failed to read config: " + file_},
      {"not json", "failed to parse config: " + file_},
      // Comments are not accepted in this file.
      {"// note\n{\"dev_cfg\": {\"wan\": {\"attr\": [{}]}}}", "failed to parse config: " + file_},
      {R"([{"dev_cfg": {}}])", "failed to parse config: " + file_},
      {R"({"lan": {}})", "failed to find dev_cfg"},
      {R"({"dev_cfg": [1]})", "failed to find dev_cfg"},
      {R"({"dev_cfg": {"lan": {}}})", "failed to find wan"},
      {R"({"dev_cfg": {"wan": "eth0"}})", "failed to find wan"},
      {R"({"dev_cfg": {"wan": {}}})", "failed to find attr"},
      {R"({"dev_cfg": {"wan": {"attr": {"name": "wan"}}}})", "failed to find attr"},
      {R"({"dev_cfg": {"wan": {"attr": []}}})", "failed to find first WAN config"},
      // Keys added to a number would never reach the file.
      {R"({"dev_cfg": {"wan": {"attr": [5, {"name": "wan2"}]}}})", "failed to find first WAN config"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    // Needed for the case without a file, since the fixture has already written one.
    std::remove(file_.c_str());
    if (c.text) spit(file_, *c.text);
    cap_.clear();
    EXPECT_EQ(port_config_update_wan("10.0.0.2", "10.0.0.1", nullptr), -1);
    EXPECT_EQ(count_lines(cap_, "ems_syslog", LOG_ERR, c.log), 1);
    // The single line is the error itself, so a failed update does not also announce a new WAN
    // setting.
    EXPECT_EQ(cap_.lines().size(), 1u);
    if (c.text) {
      EXPECT_EQ(slurp(file_), *c.text);
    } else {
      // A failed update must not create the file.
      EXPECT_FALSE(vb::test::exists(file_));
    }
  }
}

// ---- LAN set-up through the command server -------------------------------

std::vector<std::string> read_lines(const std::string &path) {
  std::istringstream in(slurp(path));
  std::vector<std::string> lines;
  // getline drops the newline, so a recorded value that contains one comes back as two entries.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The command text and time-out of every recorded request, in order.
struct Request {
  // Holds the two parts of a request that the tests compare.
  std::string command;
  int timeout;
  // EXPECT_EQ on two vectors of Request needs this comparison.
  bool operator==(const Request &o) const { return command == o.command && timeout == o.timeout; }
};
// Lets a failed comparison print requests readably, such as "5:set_vlan.sh set lan", instead of as
// raw bytes.
std::ostream &operator<<(std::ostream &os, const Request &r) { return os << r.timeout << ":" << r.command; }

std::vector<Request> recorded(const std::string &path) {
  std::vector<Request> out;
  for (const std::string &line : read_lines(path)) {
    vb::JsonPtr req(cJSON_Parse(line.c_str()));
    // The command text is the third element of argv. The pointer belongs to the parsed tree, so it
    // is copied into the result before the tree goes at the end of the loop step.
    const char *cmd = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(req.get(), "argv"), 2));
    out.push_back({cmd != nullptr ? cmd : "?", static_cast<int>(cJSON_GetNumberValue(
                                                   cJSON_GetObjectItem(req.get(), "timeout")))});
  }
  return out;
}

// Runs the LAN set-up against a real broker and command server. A test first prepares its options
// and environment, then calls start(), and only then writes the configuration and calls
// set_net_par().
class LanSetup : public ::testing::Test {
 protected:
  LanSetup() { g_proto_log_level = LOG_DEBUG; }
  // TearDown runs before the members are destroyed, so the client stops while broker and server
  // still exist.
  void TearDown() override { cmd_client_shutdown(); }

  // The order matters: the server needs a running broker, and the client is started once the
  // server reports ready, so a request finds somebody to answer it.
  void start(vb::test::CommandServerOptions opts) {
    ASSERT_TRUE(broker_.start());
    // Set here for all tests of the fixture, so recorded() can read the requests from one known
    // path.
    opts.record_file = record_;
    server_.emplace(broker_.port(), std::move(opts));
    ASSERT_TRUE(server_->ready());
    ASSERT_EQ(cmd_client_init("cmdclient"), 0);
  }

  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  const std::string file_ = root_.path("/app/config/port_config.json");
  const std::string record_ = root_.path("/requests.jsonl");
  // Must stay above port_, whose initialiser asks it for the port. That happens before start() is
  // called, so the port has to be settled when the object is built.
  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  // Optional because its options differ from test to test; it is built in start().
  std::optional<vb::test::CommandServer> server_;
  vb::LogCapture cap_;
};

TEST_F(LanSetup, OneQuotedCommandPerAddressedPort) {
  // Names that make the line exactly 255 characters, and one more.
  const std::string fixed = "set_vlan.sh set '' --ipaddr '10.0.0.9'";
  // The line with an empty name has 38 characters, so a name of 217 gives exactly 255 and one of
  // 218 gives 256.
  const std::string fits(255 - fixed.size(), 'n');
  const std::string too_long = fits + "n";
  // Values from the file are put in single quotes, and a quote inside a value is written as '\'' :
  // close, escaped quote, open again. So a'; rm -rf / # becomes 'a'\''; rm -rf / #'. The default
  // name lan is not quoted, and --netmask appears only when the port has a mask.
  const std::vector<std::string> expected = {
      "set_vlan.sh set 'eth1' --ipaddr '192.168.1.5' --netmask '255.255.255.0'",
      "set_vlan.sh set lan --ipaddr '192.168.2.5'",
      "set_vlan.sh set 'a'\\''; rm -rf / #' --ipaddr '10.0.0.5'",
      "set_vlan.sh set 'eth4' --ipaddr '$(reboot)' --netmask '`id` \"x\"'",
      "set_vlan.sh set '" + fits + "' --ipaddr '10.0.0.9'",
  };
  // Guards the arithmetic above: if the command format changes, this fails before the limit is
  // tested with the wrong length.
  ASSERT_EQ(expected[4].size(), 255u);
  vb::test::CommandServerOptions opts;
  // Only the first command gets a scripted status; the others are expected to come back with 127.
  // The command holds no double quote or backslash, so it can serve as a JSON key without
  // escaping.
  opts.script = R"({")" + expected[0] + R"(": {"status": 0}})";
  start(opts);

  // The delimiter j is needed because "$(reboot)" contains a bracket followed by a quote, which
  // would end a plain raw string. Entry 3 has no address, and entries 5 and 6 get their long names
  // below.
  vb::JsonPtr lan(cJSON_Parse(R"j([
      {"name": "eth1", "ip": "192.168.1.5", "mask": "255.255.255.0"},
      {"ip": "192.168.2.5"},
      {"name": "a'; rm -rf / #", "ip": "10.0.0.5"},
      {"name": "eth3", "mask": "255.0.0.0"},
      {"name": "eth4", "ip": "$(reboot)", "mask": "`id` \"x\""},
      {"name": "", "ip": "10.0.0.9"},
      {"name": "", "ip": "10.0.0.9"}
  ])j"));
  ASSERT_TRUE(lan);
  cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetArrayItem(lan.get(), 5), "name"), fits.c_str());
  cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetArrayItem(lan.get(), 6), "name"), too_long.c_str());
  vb::JsonText lan_text(cJSON_Print(lan.get()));
  // The file may carry comments.
  spit(file_, std::string("/* board LAN ports */\n{\"dev_cfg\": {\"lan\": {\"attr\": ") + lan_text.get() +
                  "}, // WAN left alone\n \"wan\": {\"attr\": []}}}");

  // 0 although one port has no address, one line is too long and four commands fail: trouble with
  // a single port is logged and does not stop the others or change the result.
  EXPECT_EQ(set_net_par(), 0);

  std::vector<Request> want;
  for (const std::string &cmd : expected) want.push_back({cmd, 5});
  // Equal lists also prove that entries 3 and 6 sent nothing and that the ports are handled in
  // file order, with a time-out of 5.
  EXPECT_EQ(recorded(record_), want);

  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_INFO, "system run:" + expected[0] + " success"), 1);
  for (size_t i = 1; i < expected.size(); ++i)
    EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_INFO, "system run:" + expected[i] + " err, 127"), 1) << i;
  // Positions in the messages count from 0, so 1 is the second port, the one without a name.
  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_WARNING, "lan port uses defult name at 1"), 1);
  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_ERR, "lan attribute config error at 3, lan port must have a ip"),
            1);
  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_ERR, "lan attribute config error at 6"), 1);
  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_ERR, too_long), 0);  // that line is never run
}

TEST_F(LanSetup, TheShellSeesEachValueAsOneWord) {
  // The command server really runs the script: a stand-in set_vlan.sh on
  // PATH writes the arguments it got, one per line in brackets. The values
  // would run "touch" if they were pasted in bare or inside plain quotes.
  const std::string bin = root_.path("/bin");
  const std::string script = bin + "/set_vlan.sh";
  // Each call appends its arguments and then a "--" line, which separates the two calls in the
  // file read back later.
  spit(script,
       "#!/bin/sh\n"
       "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"$VB_ARGS_FILE\"\n"
       "echo -- >> \"$VB_ARGS_FILE\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string args_file = root_.path("/args.txt");
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // Both variables are set before start(), so they are already in the environment when the server
  // is built.
  vb::test::ScopedEnv path_env("PATH", path.c_str());
  vb::test::ScopedEnv args_env("VB_ARGS_FILE", args_file.c_str());
  const std::string run_root = root_.path("/run");
  // Writing a file into it makes sure the working folder exists before commands run there.
  spit(run_root + "/.keep", "");
  vb::test::CommandServerOptions opts;
  opts.run_prefixes = {"set_vlan.sh"};
  opts.run_root = run_root;
  start(opts);

  // The raw string keeps \n as two characters, and the JSON parser turns it into a real newline,
  // so the second address spans two lines of a shell command.
  spit(file_, R"j({"dev_cfg": {"lan": {"attr": [
      {"name": "x'; touch pwned1; echo '", "ip": "10.0.0.7", "mask": "$(touch pwned2)"},
      {"name": "two words; touch pwned5", "ip": "`touch pwned3`;\n touch pwned4"}
  ]}}})j");
  EXPECT_EQ(set_net_par(), 0);

  // The address with the newline is one argument, yet it fills two entries because the file is
  // read by lines: the bracket opened before `touch pwned3` closes after pwned4. The second port
  // has no mask, hence no --netmask.
  EXPECT_EQ(read_lines(args_file),
            (std::vector<std::string>{"[set]", "[x'; touch pwned1; echo ']", "[--ipaddr]", "[10.0.0.7]",
                                      "[--netmask]", "[$(touch pwned2)]", "--", "[set]", "[two words; touch pwned5]",
                                      "[--ipaddr]", "[`touch pwned3`;", " touch pwned4]", "--"}));
  // Had part of a value been run as a command, touch would have left one of these files in its
  // working folder; the script's folder is searched as well.
  for (const char *f : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"}) {
    EXPECT_FALSE(vb::test::exists(run_root + "/" + f)) << f;
    EXPECT_FALSE(vb::test::exists(bin + "/" + f)) << f;
  }
  EXPECT_EQ(count_lines(cap_, "proto_syslog", LOG_INFO, " success"), 2);
}

// Needs no broker or client: the cases end before a command would be sent. The negative codes tell
// how far reading got, from -1 for no file to -6 for a missing attr, and an empty port list is a
// silent success.
TEST(LanSetupFile, ErrorCodes) {
  vb::test::LogLevelGuard levels;
  g_proto_log_level = LOG_DEBUG;
  vb::test::TempRoot root;
  const std::string file = root.path("/app/config/port_config.json");
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    int rc;
    std::string log;  // ERR line; empty: no line at all
  };
  const std::vector<Case> cases = {
      {std::nullopt, -1, "load device config file error, file:" + file},
      {"{\"dev_cfg\": ", -2, "parse file to json obj error, file:" + file},
      {R"({"lan": {"attr": []}})", -3, "invalid dev_cfg"},
      {R"({"dev_cfg": {"wan": {"attr": []}}})", -4, "invalid lan"},
      {R"({"dev_cfg": {"lan": {"att": []}}})", -6, "invalid attr"},
      {R"({"dev_cfg": {"lan": {"attr": []}}})", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    std::remove(file.c_str());
    if (c.text) spit(file, *c.text);
    // A new capture for each case, so lines from the case before are not counted.
    vb::LogCapture cap;
    EXPECT_EQ(set_net_par(), c.rc);
    if (c.log.empty()) {
      EXPECT_TRUE(cap.lines().empty());
    } else {
      EXPECT_EQ(count_lines(cap, "proto_syslog", LOG_ERR, c.log), 1);
      EXPECT_EQ(cap.lines().size(), 1u);
    }
  }
}

}  // namespace
