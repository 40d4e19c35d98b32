// The north host test against a private broker and the test command server:
// the netcat command, the statuses and "WhitelistAlarm", and the worker that
// keeps the test off the main loop.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "uaserver/whitelist.h"

namespace {

using vb::test::eventually;
using vb::test::no_thread_named;
using vb::test::threads_named;

// The command that tests host:port with a 5 s limit.
std::string nc(const std::string &quoted_host, int port, int timeout_s = 5) {
  return "nc -z -w " + std::to_string(timeout_s) + " " + quoted_host + " " + std::to_string(port) +
         " >/dev/null 2>&1";
}

class NorthHosts : public ::testing::Test {
 protected:
  // The worker's last result is the process's: another test's host test
  // may have left one.
  NorthHosts() { vb::uaserver::north_host_test_reset_for_test(); }
  ~NorthHosts() override {
    vb::uaserver::north_host_test_reset_for_test();
    cmd_client_shutdown();
    std::free(var_->domain_list.list);
    var_->domain_list = {nullptr, 0};
  }

  // Broker, the command server answering by the script, the client connected.
  void start(const std::string &script) {
    vb::test::CommandServerOptions o;
    o.script = script;
    o.record_file = record_;
    commands_.emplace(o, "whitelist-test");
    ASSERT_TRUE(commands_->ready());
    ems_.tag("WhitelistAlarm")->read_cache.set_int(-7);
  }
  // The commands the server received, in order.
  std::vector<std::string> commands() const { return vb::test::recorded_commands(record_); }
  // Replaces the block's host list from north settings naming these hosts.
  void hosts(const std::vector<std::pair<std::string, int>> &list) {
    std::string text = "{\"standard\": [";
    for (std::size_t i = 0; i < list.size(); ++i)
      text += std::string(i ? "," : "") + "{\"enable\": 1, \"host\": \"" + list[i].first +
              "\", \"port\": " + std::to_string(list[i].second) + "}";
    text += "], \"custom\": [{\"enable\": 0, \"host\": \"off\"}]}";
    vb::test::spit(north_, text);
    ASSERT_EQ(vb::uaserver::north_host_sync(var_, north_.c_str()), 0);
  }
  std::vector<int> statuses() const {
    std::vector<int> out;
    for (int i = 0; i < var_->domain_list.count; ++i) out.push_back(var_->domain_list.list[i].status);
    return out;
  }
  int alarm() { return static_cast<int>(ems_.tag("WhitelistAlarm")->read_cache.to_int()); }

  vb::test::LogLevelGuard levels_;
  // Raised before any thread of the test runs (the log threshold is read unlocked).
  int level_ = g_ems_log_level = LOG_DEBUG;
  vb::LogCapture log_;
  vb::test::TempRoot root_;
  const std::string record_ = root_.path("/requests.jsonl");
  const std::string north_ = root_.path("/app/config/north/mqtt_north_cfg.json");
  std::optional<vb::test::CommandClient> commands_;
  vb::test::EmsDevice ems_;
  pcs_ctrl_var_t *var_ = get_pcs_ctrl_var();
};

TEST_F(NorthHosts, NetcatCommandCarriesTheHostAsOneQuotedWord) {
  // The server answers only these exact texts with success; anything else,
  // an unquoted host among them, is refused.
  vb::JsonPtr script(cJSON_CreateObject());
  for (const std::string &cmd : {nc("'up.example'", 8883), nc("'a;b'", 1), nc("'it'\\''s'", 2),
                                 nc("'$(reboot)'", 3), nc("'up.example'", 8883, 3)})
    cJSON_AddItemToObject(script.get(), cmd.c_str(), cJSON_CreateRaw("{\"status\": 0}"));
  cJSON_AddItemToObject(script.get(), nc("'down.example'", 8883).c_str(), cJSON_CreateRaw("{\"status\": 1}"));
  vb::JsonText text(cJSON_PrintUnformatted(script.get()));
  start(text.get());

  struct Row {
    const char *host;
    int port;
    int timeout_s;
    int rc;
    std::optional<std::string> sent;  // nullopt: no command at all
  };
  const Row rows[] = {
      {"up.example", 8883, 5, 0, nc("'up.example'", 8883)},
      {"up.example", 8883, 3, 0, nc("'up.example'", 8883, 3)},
      {"down.example", 8883, 5, -1, nc("'down.example'", 8883)},
      {"unknown.example", 8883, 5, -1, nc("'unknown.example'", 8883)},
      {"a;b", 1, 5, 0, nc("'a;b'", 1)},
      {"it's", 2, 5, 0, nc("'it'\\''s'", 2)},
      {"$(reboot)", 3, 5, 0, nc("'$(reboot)'", 3)},
      {"-e/bin/sh", 4, 5, -1, std::nullopt},
      {"", 5, 5, -1, std::nullopt},
  };
  std::vector<std::string> expected;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(Nc_Test_Port(row.host, static_cast<uint16_t>(row.port), row.timeout_s), row.rc);
    if (row.sent) expected.push_back(*row.sent);
  }
  ASSERT_TRUE(eventually([&] { return commands().size() == expected.size(); }));
  EXPECT_EQ(commands(), expected);
  // The request asks the server for the same limit the client waits.
  std::istringstream in(vb::test::slurp(record_));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  vb::JsonPtr second(cJSON_Parse(line.c_str()));
  ASSERT_TRUE(second);
  EXPECT_EQ(cJSON_GetObjectItem(second.get(), "timeout")->valueint, 3);
}

TEST_F(NorthHosts, EveryEntryIsTestedAndTheAlarmFollows) {
  start("{\"" + nc("'up.example'", 8883) + "\": {\"status\": 0}, \"" + nc("'up.example'", 1883) +
        "\": {\"status\": 0}}");
  hosts({{"up.example", 8883}, {"down.example", 8883}, {"up.example", 1883}, {"up.example", 8883}});
  EXPECT_EQ(check_domain_connectivity(&var_->domain_list), 1);
  EXPECT_EQ(statuses(), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ(commands(), (std::vector<std::string>{nc("'up.example'", 8883), nc("'down.example'", 8883),
                                                  nc("'up.example'", 1883), nc("'up.example'", 8883)}));
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "north host down.example:8883 unreachable"), 1);

  hosts({{"up.example", 8883}});
  EXPECT_EQ(check_domain_connectivity(&var_->domain_list), 0);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), 0);

  // A list that became empty clears the alarm too; no list at all is refused.
  ems_.tag("WhitelistAlarm")->read_cache.set_int(1);
  hosts({});
  EXPECT_EQ(var_->domain_list.count, 0);
  EXPECT_EQ(check_domain_connectivity(&var_->domain_list), 0);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), 0);
  ems_.tag("WhitelistAlarm")->read_cache.set_int(5);
  EXPECT_EQ(check_domain_connectivity(nullptr), -1);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), 5);
}

TEST_F(NorthHosts, WorkerTestsACopyAndWritesTheStatusesBack) {
  start("{\"" + nc("'slow.example'", 1) + "\": {\"status\": 0, \"delay\": 0.5}}");
  hosts({{"slow.example", 1}, {"down.example", 2}});
  EXPECT_EQ(vb::uaserver::north_host_test_result(), -1);

  // The request returns at once: the first reply is half a second away.
  vb::uaserver::north_host_test_request(var_);
  EXPECT_EQ(vb::uaserver::north_host_test_result(), -1);
  // A request while the test runs is dropped.
  vb::uaserver::north_host_test_request(var_);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "north host test still running: request dropped"), 1);

  ASSERT_TRUE(eventually([] { return vb::uaserver::north_host_test_result() != -1; }));
  EXPECT_EQ(vb::uaserver::north_host_test_result(), 1);
  EXPECT_EQ(statuses(), (std::vector<int>{0, 1}));
  ASSERT_TRUE(eventually([&] { return alarm() == 1; }));
  EXPECT_EQ(commands(), (std::vector<std::string>{nc("'slow.example'", 1), nc("'down.example'", 2)}));
  EXPECT_EQ(threads_named("north_host_test"), 1);

  // The next request tests again; a list that became empty gives 0.
  hosts({});
  ASSERT_TRUE(eventually([&] {
    vb::uaserver::north_host_test_request(var_);
    return vb::uaserver::north_host_test_result() == 0;
  }));
  ASSERT_TRUE(eventually([&] { return alarm() == 0; }));
  EXPECT_EQ(commands().size(), 2u);
}

TEST_F(NorthHosts, StopEndsTheWorkerAfterTheHostUnderTest) {
  start("{\"" + nc("'first.example'", 1) + "\": {\"status\": 0, \"delay\": 0.3}}");
  hosts({{"first.example", 1}, {"second.example", 2}, {"third.example", 3}});
  for (int i = 0; i < 3; ++i) var_->domain_list.list[i].status = 7;
  const int before = vb::uaserver::north_host_test_result();

  vb::uaserver::north_host_test_request(var_);
  ASSERT_TRUE(eventually([&] { return commands().size() == 1; }));
  EXPECT_EQ(threads_named("north_host_test"), 1);
  vb::uaserver::north_host_test_stop();
  EXPECT_TRUE(no_thread_named("north_host_test"));
  // Nothing after the host under test, and nothing of a cut test written back.
  EXPECT_EQ(commands(), (std::vector<std::string>{nc("'first.example'", 1)}));
  EXPECT_EQ(statuses(), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(vb::uaserver::north_host_test_result(), before);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), -7);

  // A later request starts the worker again.
  vb::uaserver::north_host_test_request(var_);
  ASSERT_TRUE(eventually([&] { return alarm() == 1; }));
  EXPECT_EQ(vb::uaserver::north_host_test_result(), 1);
  EXPECT_EQ(statuses(), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(commands().size(), 4u);
}

TEST_F(NorthHosts, AListReplacedDuringTheTestDropsThatTest) {
  start("{\"" + nc("'old.example'", 1) + "\": {\"status\": 1, \"delay\": 0.3}}");
  hosts({{"old.example", 1}});
  const int before = vb::uaserver::north_host_test_result();
  vb::uaserver::north_host_test_request(var_);
  ASSERT_TRUE(eventually([&] { return commands().size() == 1; }));
  hosts({{"new.example", 2}, {"other.example", 3}});
  ASSERT_TRUE(eventually([&] {
    return log_.count(vb::LOG_STREAM_PROGRAM, "north host list replaced during the test: result dropped") == 1;
  }));
  EXPECT_EQ(statuses(), (std::vector<int>{0, 0}));
  EXPECT_EQ(vb::uaserver::north_host_test_result(), before);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(alarm(), -7);
}

}  // namespace
