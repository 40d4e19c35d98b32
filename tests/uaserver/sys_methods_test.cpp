// The system control methods of the System object: the restart and reboot
// requests; the commands through the command client and the test command
// server (tests/peers/cmd_server.py, which records every request and
// answers by its script: nothing is run); the upgrade fetch from
// python3 -m http.server and from a server that never answers; the
// language and the commissioning date.
#include "uaserver/sys_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "accounts_file.h"
#include "common/log_guard.h"
#include "method_call.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/log_methods.h"

namespace {

using vb::test::call_method;
using vb::test::EventEntry;
using vb::test::MethodCall;

// The broker, the command server answering by the script (every request
// recorded), and the command client connected to it.
class SysMethods : public ::testing::Test {
 protected:
  // The event log is shared by the whole process and the tests compare complete entry lists, so it
  // is emptied before and after each test; an entry left over from another one would break those
  // comparisons.
  void SetUp() override { vb::event_log_reset_for_test(); }
  ~SysMethods() override { vb::event_log_reset_for_test(); }
  // Called from the test body and not from SetUp, because each test brings its own script and some
  // run without a command server. The client must be ready before the first method call that sends
  // a command.
  void start(const std::string &script) {
    vb::test::CommandServerOptions o;
    o.script = script;
    o.record_file = record_;
    commands_.emplace(o, "sys-methods-test");
    ASSERT_TRUE(commands_->ready());
  }
  // The commands the server received, in order.
  std::vector<std::string> commands() const { return vb::test::recorded_commands(record_); }

  // Members are built in the order written here: the guard has to exist before the next line
  // changes the level it watches over.
  vb::test::LogLevelGuard levels_;
  // The int itself is not read; its initializer raises the level to debug during construction,
  // before the capture and the test body start.
  int level_ = g_ems_log_level = LOG_DEBUG;
  vb::LogCapture log_;
  vb::test::TempRoot root_;
  vb::test::AccountsFile accounts_{root_};  // admin's own password: "cmd" and "upgrade" run
  // Lies under the scratch root, so it has to be declared after root_.
  const std::string record_ = root_.path("/requests.jsonl");
  // Optional because the script is known only in the test body. Declared last, so it is destroyed
  // first, while the root holding its record file still exists.
  std::optional<vb::test::CommandClient> commands_;
};

}  // namespace

TEST_F(SysMethods, RestartAndRebootOnlySetTheirFlags) {
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  // The variables are one process-wide object, so both requests are cleared first; otherwise a
  // value set earlier could pass for the effect of these calls.
  var->restart_code = false;
  var->reboot_code = 0;
  MethodCall c = call_method(&ua_restart, {});
  EXPECT_TRUE(c.good());
  EXPECT_EQ(c.text(), "The system is restarting.");
  EXPECT_TRUE(var->restart_code);
  // A restart must not ask for a reboot as well: the two requests are separate fields.
  EXPECT_EQ(var->reboot_code, 0);
  c = call_method(&ua_resboot, {});
  EXPECT_EQ(c.text(), "The device is restarting.");
  EXPECT_EQ(var->reboot_code, REBOOT_REQUEST_CODE);
  EXPECT_EQ(vb::test::event_entries(), (std::vector<EventEntry>{{LOG_CODE_OPC_RESTART, "EMS", 1, ""},
                                                                {LOG_CODE_OPC_REBOOT, "EMS", 1, ""}}));
  // Withdraws both requests, so that code running later in this process does not find one pending.
  var->restart_code = false;
  var->reboot_code = 0;
}

TEST_F(SysMethods, TheFormatDoublesItsForceOnlyOnAMountedDisk) {
  start(R"({"ssd_format.sh -f -f": {"status": 0, "resp": ""}})");
  vb::test::ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RK3568");
  // The folder exists in every case, so only the text of the mount table decides between one and
  // two "-f".
  std::filesystem::create_directories(root_.path("/mnt/ssd"));
  const std::string mtab = root_.path("/etc/mtab");
  struct Case {
    std::string mtab;
    std::string command;
    std::string reply;
    int value;
  };
  // In the first row the mount point is exactly the disk's folder, so "-f -f" is sent, the script
  // answers status 0, and the event value is 1. An empty table gives the single "-f", a refusal
  // and the value 2.
  const std::vector<Case> cases = {
      {"/dev/sda1 " + root_.path("/mnt/ssd") + " ext4 rw 0 0\n", "ssd_format.sh -f -f", "Format successful", 1},
      // "/mnt/ssd2" is another disk; the script refuses the single force.
      {"/dev/sda1 " + root_.path("/mnt/ssd2") + " ext4 rw 0 0\n", "ssd_format.sh -f", "Format failed", 2},
      {"", "ssd_format.sh -f", "Format failed", 2},
  };
  std::vector<std::string> sent;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.command);
    vb::test::spit(mtab, k.mtab);
    const MethodCall c = call_method(&formate_exDisk, {});
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.text(), k.reply);
    // Entries pile up over the cases, so the last one is the entry of the call just made.
    EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_FORMATE_DISK).back().value, k.value);
    sent.push_back(k.command);
  }
  EXPECT_EQ(commands(), sent);

  // A board outside the family has no data disk: nothing runs.
  vb::test::ScopedEnv other("VANTOR_BOARD_NAME", "OTHER_BOARD");
  EXPECT_EQ(call_method(&formate_exDisk, {}).text(), "Format failed");
  // Still three, one per case above: the failure for this board is decided before a command is
  // sent.
  EXPECT_EQ(commands().size(), cases.size());
}

TEST_F(SysMethods, AConsoleCommandRepliesItsOutputWhichTheEventLogNeverHolds) {
  // The echo command has no entry here although its output is expected below. The entries cover
  // what the reply depends on otherwise: no output, a non-zero exit status and a timeout.
  start(R"({"touch /tmp/x": {"status": 0, "resp": ""}, "false": {"status": 1, "resp": ""},
            "sleep 60": {"timedout": 1, "resp": ""}})");
  MethodCall c = call_method(&ua_console_cmd, {"echo key=s3cr3t"});
  EXPECT_TRUE(c.good());
  EXPECT_EQ(c.text(), "key=s3cr3t\n");
  EXPECT_EQ(call_method(&ua_console_cmd, {"touch /tmp/x"}).text(), "Success");
  // A command that ran and exited with 1 still replies "Success"; it is the timeout that yields
  // "Unknown error".
  EXPECT_EQ(call_method(&ua_console_cmd, {"false"}).text(), "Success");
  EXPECT_EQ(call_method(&ua_console_cmd, {"sleep 60"}).text(), "Unknown error");
  // Empty input is answered without the server: neither the recorded commands nor the event
  // entries below contain a fifth item.
  EXPECT_EQ(call_method(&ua_console_cmd, {""}).text(), "Please enter the correct IP or domain name.");
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo key=s3cr3t", "touch /tmp/x", "false", "sleep 60"}));
  // The value is 1 for a command that was answered and 2 for the timeout. A byte count is added
  // only where there was output: "key=s3cr3t" has 10 characters and the newline makes 11.
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_CONSOLE),
            (std::vector<EventEntry>{{LOG_CODE_OPC_CONSOLE, "EMS", 1, "echo key=s3cr3t,11 bytes"},
                                     {LOG_CODE_OPC_CONSOLE, "EMS", 1, "touch /tmp/x"},
                                     {LOG_CODE_OPC_CONSOLE, "EMS", 1, "false"},
                                     {LOG_CODE_OPC_CONSOLE, "EMS", 2, "sleep 60"}}));
  // What every account reads back of the event log.
  const MethodCall page = call_method(&ua_get_log, {"10", "1"});
  EXPECT_NE(page.text().find("echo key=s3cr3t,11 bytes"), std::string::npos) << page.text();
  // Looks for a backslash followed by "n", the form a newline takes inside JSON text. Without it
  // the search would hit the logged command, which contains the same key.
  EXPECT_EQ(page.text().find("key=s3cr3t\\n"), std::string::npos) << page.text();
}

TEST_F(SysMethods, APingGoesOutOnlyForAHostOrAnAddress) {
  // The keys are complete command lines, so the quotes around the host, the options and the
  // redirection must match to the letter for the script to answer.
  start(R"({"ping '127.0.0.1' -w5 -c1 > /dev/null": {"status": 0, "resp": ""},
            "ping '::1' -w5 -c1 > /dev/null": {"status": 0, "resp": ""},
            "ping 'relay.example.net' -w5 -c1 > /dev/null": {"status": 1, "resp": ""}})");
  struct Case {
    std::string host;
    std::string reply;
  };
  // Differs from the console command's prompt for empty input, so the two texts cannot share one
  // constant.
  const std::string prompt = "Please rnter the correct IP or domain name.";
  // The refused inputs cover different reasons: shell syntax, a leading dash that ping would take
  // as an option, an incomplete IPv4 address, a space, too great a length, and nothing at all.
  const std::vector<Case> cases = {
      {"127.0.0.1", "Success"}, {"::1", "Success"},         {"relay.example.net", "Overtime"},
      {"a;b", prompt},          {"$(reboot)", prompt},      {"-w9", prompt},
      {"1.2.3", prompt},        {"a b", prompt},            {std::string(256, 'a'), prompt},
      {"", prompt},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.host);
    const MethodCall c = call_method(&ua_pingnet, {k.host});
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.text(), k.reply);
  }
  EXPECT_EQ(commands(), (std::vector<std::string>{"ping '127.0.0.1' -w5 -c1 > /dev/null",
                                                  "ping '::1' -w5 -c1 > /dev/null",
                                                  "ping 'relay.example.net' -w5 -c1 > /dev/null"}));
  // Refused hosts leave no event. An unanswered ping does, with the value 2.
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_PING),
            (std::vector<EventEntry>{{LOG_CODE_OPC_PING, "EMS", 1, "127.0.0.1"},
                                     {LOG_CODE_OPC_PING, "EMS", 1, "::1"},
                                     {LOG_CODE_OPC_PING, "EMS", 2, "relay.example.net"}}));
}

TEST_F(SysMethods, TheLanguageIsWrittenForTheNextStart) {
  const std::string locale = root_.path("/etc/default/locale");
  EXPECT_EQ(call_method(&change_sys_language, {"zh_CN"}).text(), "Success");
  EXPECT_EQ(vb::test::slurp(locale), "LANG=zh_CN.UTF-8\n");
  EXPECT_EQ(call_method(&change_sys_language, {"en_US"}).text(), "Success");
  EXPECT_EQ(vb::test::slurp(locale), "LANG=en_US.UTF-8\n");
  EXPECT_EQ(call_method(&change_sys_language, {"fr_FR"}).text(), "Failure");
  EXPECT_EQ(call_method(&change_sys_language, {""}).text(), "Failure");
  // Both refusals leave the file as the last accepted language wrote it.
  EXPECT_EQ(vb::test::slurp(locale), "LANG=en_US.UTF-8\n");
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "change_sys_language input_num=0"), 1);
}

TEST_F(SysMethods, TheNetworkStatusIsTheCloudLinksFragmentWithinItsLimit) {
  // The method supplies the outer braces; the source delivers only the "messages" member, as the
  // replacement below does.
  EXPECT_EQ(call_method(&ua_get_net_status, {}).text(), R"({"messages":[]})");
  const vb::uaserver::cloud_seams_t saved = vb::uaserver::cloud_seams();
  // Builds at least 40000 characters, and snprintf cuts them to the length the method passes in,
  // so the fragment fills whatever room it was given.
  vb::uaserver::cloud_seams().get_net_string = [](char *buf, int len) {
    std::string text = "\"messages\":[";
    while (text.size() < 40000) text += "{\"port\":\"eth0\",\"link\":1},";
    std::snprintf(buf, static_cast<size_t>(len), "%s", text.c_str());
    return buf;
  };
  const std::string text = call_method(&ua_get_net_status, {}).text();
  // Put back before the checks, so later tests see the original function whatever the results are.
  vb::uaserver::cloud_seams() = saved;
  // The limit includes both braces: the fragment has to be cut early enough for the closing one to
  // fit.
  EXPECT_EQ(text.size(), static_cast<size_t>(NET_STATUS_REPLY_MAX));
  EXPECT_EQ(text.substr(0, 13), "{\"messages\":[");
  EXPECT_EQ(text.back(), '}');
}

TEST(Commissioning, TheFirstCallRecordsTheDateTheNextNamesIt) {
  vb::test::TempRoot root;
  vb::test::ScopedTimeZone tz;
  vb::ScopedManualClock clock;
  vb::test::spit(root.path("/etc/default/locale"), "LANG=en_US.UTF-8\n");
  EXPECT_EQ(call_method(&set_equipment_activition, {}).text(), "Device activated");
  // One hour on, a reply built from the current time would say 01:00:00; the expected 00:00:00
  // proves that the recorded date is used.
  clock->advance(3600 * 1000);
  EXPECT_EQ(call_method(&set_equipment_activition, {}).text(),
            "Device already activated, activation time: 2026-01-01 00:00:00");
  // The locale file is changed between two calls, which shows that the reply's language is looked
  // up at each call.
  vb::test::spit(root.path("/etc/default/locale"), "LANG=zh_CN.UTF-8\n");
  EXPECT_EQ(call_method(&set_equipment_activition, {}).text(), "设备已启用, 启用时间: 2026-01-01 00:00:00");
}

namespace {

const std::string kTransferPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/transfer_peer.py";

// python3 -m http.server on a free loopback port, serving folder.
class HttpServer {
 public:
  explicit HttpServer(const std::string &folder)
      : port_(vb::test::free_port()),
        peer_({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder,
               std::to_string(port_)},
              true) {
    // Python needs a moment to start listening. The result is kept for ready(), so that the test
    // can assert on it.
    ready_ = vb::test::wait_port(port_, 15000);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Must stay ahead of peer_, whose command line is built from this port during construction.
  int port_;
  vb::test::modbus::PeerProcess peer_;
  bool ready_ = false;
};

}  // namespace

TEST_F(SysMethods, AnUpgradeFetchesAPlainUrlIntoItsFileAndRunsNoCommand) {
  // The server is there to record: the empty list at the end means something only if a command
  // could have arrived.
  start("");
  const vb::test::TempRoot &root = root_;
  vb::test::spit(root.path("/www/fw.bin"), "firmware image");
  vb::test::spit(root.path("/victim"), "keep");
  HttpServer http(root.path("/www"));
  ASSERT_TRUE(http.ready());
  const std::string update = root.path("/tmp/ems.update");

  // Refused before anything is touched: the old file stays.
  vb::test::spit(update, "old");
  for (const std::string &url : std::vector<std::string>{
           "", http.url("/fw.bin;reboot"), http.url("/fw.bin") + " -o /etc/x", http.url("/$(id)"),
        "file:///etc/passwd", "http://", "http://a/'b'", "gopher://127.0.0.1/", http.url("/") + std::string(500, 'a')}) {
    SCOPED_TRACE(url);
    const MethodCall c = call_method(&ua_upgrade, {url});
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.out, (std::vector<std::string>{"-1", "File retrieval failed"}));
  }
  EXPECT_EQ(vb::test::slurp(update), "old");

  // The old file is unlinked, not written through: a link planted in its
  // place leaves its target alone.
  ASSERT_EQ(std::remove(update.c_str()), 0);
  // Were the download written through the link, "/victim" would hold "firmware image" instead of
  // "keep".
  ASSERT_EQ(symlink(root.path("/victim").c_str(), update.c_str()), 0);
  MethodCall c = call_method(&ua_upgrade, {http.url("/fw.bin")});
  EXPECT_EQ(c.out, (std::vector<std::string>{"0", "File retrieval successful"}));
  EXPECT_EQ(vb::test::slurp(update), "firmware image");
  EXPECT_EQ(vb::test::slurp(root.path("/victim")), "keep");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a surviving link and report its target as a
  // regular file.
  ASSERT_EQ(lstat(update.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  c = call_method(&ua_upgrade, {http.url("/missing.bin")});
  EXPECT_EQ(c.out, (std::vector<std::string>{"-1", "File retrieval failed"}));
  // One entry for the one successful fetch: the nine refused URLs and the missing file add none.
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_UPGRADE),
            (std::vector<EventEntry>{{LOG_CODE_OPC_UPGRADE, "EMS", 1, ""}}));
  vb::uaserver::upgrade_fetch_stop();
  EXPECT_EQ(commands(), std::vector<std::string>{}) << "the fetch and the removal run no command";
}

// A fetch that outlasts the 10 s wait is reported failed and goes on; the
// next call ends it before it fetches.
TEST(Upgrade, AFetchOutlastingItsWaitIsReportedFailedAndEndedByTheNext) {
  vb::test::TempRoot root;
  vb::test::AccountsFile accounts(root);
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_DEBUG;
  vb::LogCapture log;
  vb::ScopedManualClock clock;
  vb::test::spit(root.path("/www/fw.bin"), "second image");
  std::filesystem::create_directories(root.path("/tmp"));
  // The peer prints "ready " and a JSON object with its ports: "stall" accepts a fetch that gets
  // no answer, "http" serves the files of the root.
  vb::test::modbus::PeerProcess peer({"/usr/bin/python3", kTransferPeer, "--dir", root.path("")});
  const std::string ready = peer.wait_line("ready ");
  vb::JsonPtr ports(cJSON_Parse(ready.size() > 6 ? ready.c_str() + 6 : "{}"));
  ASSERT_TRUE(ports) << ready;
  const int stall = cJSON_GetObjectItemCaseSensitive(ports.get(), "stall")->valueint;
  const int http = cJSON_GetObjectItemCaseSensitive(ports.get(), "http")->valueint;

  // Written by the caller thread and read here only after join(), so it needs no lock.
  std::optional<MethodCall> first;
  std::atomic<bool> answered{false};
  // The call blocks until its wait is over, and that wait runs on the manual clock, so another
  // thread has to make it while this one moves the time.
  std::thread caller([&] {
    first = call_method(&ua_upgrade, {"http://127.0.0.1:" + std::to_string(stall) + "/fw"});
    answered = true;
  });
  ASSERT_TRUE(vb::test::eventually([&] { return log.count(vb::LOG_STREAM_PROGRAM, "upgrade by admin: fetching") == 1; }));
  // The wait starts after that line: the answer comes once the clock has
  // moved 10 s past it, not before.
  int64_t moved = 0;
  // Each round advances 500 ms, so the answer is due after 20 rounds at the earliest; the 60000 ms
  // bound ends the loop if it does not come.
  while (!answered && moved < 60000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answered) break;
    clock->advance(500);
    moved += 500;
  }
  caller.join();
  EXPECT_GE(moved, 10000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->out, (std::vector<std::string>{"-1", "File retrieval failed"}));
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "upgrade: no result within 10000 ms, reported failed"), 1);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "ended:"), 0) << "the fetch goes on";

  const MethodCall second = call_method(&ua_upgrade, {"http://127.0.0.1:" + std::to_string(http) + "/fw.bin"});
  EXPECT_EQ(second.out, (std::vector<std::string>{"0", "File retrieval successful"}));
  // The count of "ended:" lines was 0 just before this call, so the first fetch was ended within
  // it.
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "/fw ended: 42"), 1) << "aborted by the second call";
  EXPECT_EQ(vb::test::slurp(root.path("/tmp/ems.update")), "second image");
  vb::uaserver::upgrade_fetch_stop();
}
