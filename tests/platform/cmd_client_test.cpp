// Command client against a real mosquitto and the test command server.
// The client's session is process-wide: every test starts it and the
// fixture (or a guard declared after a manual clock) shuts it down.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CallResult {
  int rc = 0;
  std::optional<std::string> text;  // *dist_arg as handed over
};

CallResult call(const std::string &cmd, int timeout) {
  char *out = nullptr;
  CallResult r;
  r.rc = cmd_call(cmd.c_str(), timeout, &out, 1);
  if (out != nullptr) r.text = out;
  std::free(out);
  return r;
}

// Shuts the client down on scope exit; declared after a ScopedManualClock so
// the session's threads end before the clock is taken away.
struct ShutdownAtExit {
  ShutdownAtExit() = default;
  ShutdownAtExit(const ShutdownAtExit &) = delete;
  ShutdownAtExit &operator=(const ShutdownAtExit &) = delete;
  ~ShutdownAtExit() { cmd_client_shutdown(); }
};

// Runs cmd_client_init on another thread and moves the manual clock a second
// at a time (each() runs before every step) until it returns.
int drive_init(vb::ManualClock &clk, const std::function<void()> &each = {}) {
  auto done = std::async(std::launch::async, [] { return cmd_client_init("cmdclient"); });
  const auto limit = Clock::now() + 60s;
  while (done.wait_for(0ms) != std::future_status::ready && Clock::now() < limit) {
    clk.wait_for_sleepers(1, 100ms);
    if (each) each();
    clk.advance(1000);
  }
  return done.get();
}

std::vector<std::string> read_lines(const std::string &path) {
  std::istringstream in(vb::test::slurp(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

vb::test::CommandServerOptions with_script(std::string script) {
  vb::test::CommandServerOptions o;
  o.script = std::move(script);
  return o;
}

struct JsonDelete {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

class CmdClient : public ::testing::Test {
 protected:
  CmdClient() { g_ems_log_level = LOG_DEBUG; }
  void TearDown() override { cmd_client_shutdown(); }

  // Broker up, the test server with these options, the client connected.
  void start(vb::test::CommandServerOptions opts = {}) {
    ASSERT_TRUE(broker_.running() || broker_.start());
    start_server(std::move(opts));
    ASSERT_EQ(cmd_client_init("cmdclient"), 0);
    ASSERT_EQ(count(LOG_ERR, "cmdclient connect error!"), 0);
  }
  void start_server(vb::test::CommandServerOptions opts = {}) {
    if (opts.record_file.empty()) opts.record_file = record_;
    server_.emplace(broker_.port(), std::move(opts));
    ASSERT_TRUE(server_->ready());
  }

  // Waits in real time until the broker has seen the client connect.
  bool connected_within(std::chrono::milliseconds limit) const {
    return poll_until([&] { return broker_.log().find(" as cmdclient ") != std::string::npos; }, limit);
  }

  // Lines of the program log at this level whose text contains needle.
  int count(int level, const std::string &needle) const {
    int n = 0;
    for (const auto &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::TempRoot tmp_;
  const std::string record_ = tmp_.path("/requests.jsonl");
  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  std::optional<vb::test::CommandServer> server_;
};

TEST_F(CmdClient, ReplyGivesStatusAndText) {
  start(with_script(R"({
    "job ok":               {"status": 0, "resp": "done"},
    "job fails":            {"status": 3, "resp": ""},
    "job timedout":         {"status": 0, "timedout": 1, "resp": "partial"},
    "job without status":   {"omit": ["status"], "resp": "x"},
    "job without resp":     {"status": 0, "omit": ["resp"]},
    "job without timedout": {"status": 0, "omit": ["timedout"], "resp": "y"}
  })"));
  struct Row {
    const char *cmd;
    int rc;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"echo hello   world", 0, "hello world\n"},
      {"rm -rf /nonexistent", 127, "refused"},
      {"job ok", 0, "done"},
      {"job fails", 3, std::nullopt},
      {"job timedout", -1, std::nullopt},
      {"job without status", -1, "x"},
      {"job without resp", 0, std::nullopt},
      {"job without timedout", 0, "y"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cmd);
    const CallResult r = call(row.cmd, 5);
    EXPECT_EQ(r.rc, row.rc);
    EXPECT_EQ(r.text, row.text);
  }
  EXPECT_EQ(cmd_call("job ok", 5, nullptr, 1), 0);  // text discarded
}

TEST_F(CmdClient, ConcurrentCallsEachGetTheirOwnReply) {
  // The server answers "echo 10" first and "echo 1" last.
  std::string script = "{";
  for (int i = 1; i <= 10; ++i)
    script += (i > 1 ? "," : "") + std::string("\"echo ") + std::to_string(i) + "\": {\"delay\": " +
              std::to_string(0.1 * (11 - i)) + "}";
  script += "}";
  start(with_script(script));

  std::vector<CallResult> results(10);
  {
    std::vector<std::jthread> callers;
    for (int i = 1; i <= 10; ++i)
      callers.emplace_back([&results, i] { results[i - 1] = call("echo " + std::to_string(i), 10); });
  }
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i - 1].rc, 0);
    EXPECT_EQ(results[i - 1].text, std::to_string(i) + "\n");
  }
  // The replies really came out of order: each of the ten arrived once,
  // "echo 10" (0.1 s) well before "echo 1" (1 s). Neighbours 0.1 s apart
  // may swap on a loaded machine, so only the far ends are compared.
  std::vector<std::string> order;
  for (const auto &l : log_.lines(vb::LOG_STREAM_PROGRAM)) {
    const auto at = l.text.find(",resp:");
    if (at != std::string::npos) order.push_back(l.text.substr(at + 6, l.text.find('\n', at) - at - 6));
  }
  ASSERT_EQ(order.size(), 10u);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  const auto pos = [&](const char *v) { return std::find(order.begin(), order.end(), v) - order.begin(); };
  EXPECT_LT(pos("10"), pos("1"));
  EXPECT_LT(pos("9"), pos("2"));
}

TEST_F(CmdClient, WaitEndsOnTheMonotonicClockAndALateReplyIsDropped) {
  vb::ScopedManualClock clk;
  ShutdownAtExit shutdown;
  ASSERT_TRUE(broker_.start());
  start_server(with_script(R"({"slow job": {"delay": 1.0, "resp": "late"}, "echo next": {"delay": 1.5}})"));
  // The session connects in real time: each manual second waits for the
  // broker to have seen the client, so a loaded machine does not use up the
  // thirty checks first.
  ASSERT_EQ(drive_init(*clk, [&] { connected_within(10s); }), 0);
  ASSERT_EQ(count(LOG_ERR, "cmdclient connect error!"), 0);

  auto slow = std::async(std::launch::async, [] { return call("slow job", 2); });
  EXPECT_TRUE(poll_until([&] { return read_lines(record_).size() == 1; }));
  // Setting the date neither ends the wait nor stretches it.
  clk->set_epoch_ms(clk->epoch_ms() + 3'600'000);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  clk->advance(1999);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  clk->advance(1);
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  const CallResult r = slow.get();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, std::nullopt);

  // The late reply comes while the next call waits; that call gets its own.
  auto next = std::async(std::launch::async, [] { return call("echo next", 10); });
  if (next.wait_for(10s) != std::future_status::ready) clk->advance(10'000);  // never leave it hanging
  const CallResult n = next.get();
  EXPECT_EQ(n.rc, 0);
  EXPECT_EQ(n.text, "next\n");
  EXPECT_EQ(count(LOG_INFO, ",resp:late,"), 1);
}

TEST_F(CmdClient, RequestCarriesTheCommandTextUnchanged) {
  start();
  const std::string text = "printf \"%s\\n\" 'a\\b' \"c\\\"d\"\n\techo \x01 end\x1f\r";
  // The server's strict parser accepted the request: it refused the command by name.
  EXPECT_EQ(call(text, 7).rc, 127);
  char *untouched = nullptr;
  EXPECT_EQ(cmd_call("echo async", -1, &untouched, 0), 0);
  EXPECT_EQ(untouched, nullptr);
  ASSERT_TRUE(poll_until([&] { return read_lines(record_).size() == 2; }));

  const std::vector<std::string> lines = read_lines(record_);
  const struct {
    std::string command;
    int timeout;
  } expected[] = {{text, 7}, {"echo async", -1}};
  int first_seq = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    Json req(cJSON_Parse(lines[i].c_str()));
    ASSERT_TRUE(req);
    std::vector<std::string> members;
    for (const cJSON *m = req->child; m != nullptr; m = m->next) members.emplace_back(m->string);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "argv", "timeout", "seq"}));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(req.get(), "name")), "vantor_bridge");
    const cJSON *argv = cJSON_GetObjectItem(req.get(), "argv");
    ASSERT_EQ(cJSON_GetArraySize(argv), 3);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(argv, 0)), "/bin/sh");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(argv, 1)), "-c");
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetArrayItem(argv, 2))), expected[i].command);
    EXPECT_EQ(cJSON_GetObjectItem(req.get(), "timeout")->valueint, expected[i].timeout);
    const int seq = cJSON_GetObjectItem(req.get(), "seq")->valueint;
    if (i == 0)
      first_seq = seq;
    else
      EXPECT_EQ(seq, first_seq + 1);  // every call takes a number, waiting or not
  }
}

TEST_F(CmdClient, MalformedAndUnmatchedRepliesAreDropped) {
  start(with_script(R"({"echo mine": {"delay": 0.5}})"));
  auto mine = std::async(std::launch::async, [] { return call("echo mine", 10); });
  ASSERT_TRUE(poll_until([&] { return read_lines(record_).size() == 1; }));

  struct SessionFree {
    void operator()(mqtt_session_t *s) const { mqtt_session_destroy_and_free(s); }
  };
  std::unique_ptr<mqtt_session_t, SessionFree> owned(mqtt_session_new("stray-peer", nullptr));
  mqtt_session_t *peer = owned.get();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(mqtt_session_set_address(peer, "127.0.0.1", broker_.port(), nullptr, nullptr), 0);
  ASSERT_EQ(mqtt_session_start(peer), 0);
  EXPECT_TRUE(poll_until([&] { return mqtt_session_get_state(peer) == MQTT_CONNECTED; }));
  for (const std::string payload : {"not json", R"({"status":0,"resp":"no seq"})",
                                    R"({"seq":999999,"status":0,"resp":"stray"})"})
    EXPECT_EQ(mqtt_session_publish(peer, "ipc/cmdsvr/resp/vantor_bridge", payload.data(),
                                   static_cast<int>(payload.size())),
              0);
  EXPECT_TRUE(poll_until([&] { return count(LOG_ERR, "recv is not json [not json]") == 1; }));
  owned.reset();

  const CallResult r = mine.get();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "mine\n");
}

TEST_F(CmdClient, WithoutBrokerInitGivesUpAfterThirtyChecksAndPublishingFailsAtOnce) {
  vb::ScopedManualClock clk;
  ShutdownAtExit shutdown;
  const auto t0 = Clock::now();
  EXPECT_EQ(drive_init(*clk), 0);
  EXPECT_LT(Clock::now() - t0, 20s);  // manual seconds, not real ones
  EXPECT_EQ(count(LOG_NOTICE, "wait cmdclient connect!"), 30);
  EXPECT_EQ(count(LOG_ERR, "cmdclient connect error!"), 1);
  EXPECT_EQ(count(LOG_NOTICE, "cmdclient connect success!"), 1);

  const auto t1 = Clock::now();
  EXPECT_NE(cmd_call("echo x", -1, nullptr, 0), 0);
  EXPECT_LT(Clock::now() - t1, 1s);
  EXPECT_EQ(count(LOG_WARNING, "send data error!!"), 1);
}

TEST_F(CmdClient, ConnectsToABrokerThatComesUpDuringTheWait) {
  vb::ScopedManualClock clk;
  ShutdownAtExit shutdown;
  bool started = false;
  EXPECT_EQ(drive_init(*clk,
                       [&] {
                         // The first check has failed: bring the broker up, then
                         // give the session real time (up to 10 s a check) to reconnect.
                         if (!started)
                           started = broker_.start();
                         else
                           connected_within(10s);
                       }),
            0);
  EXPECT_TRUE(started);
  EXPECT_GE(count(LOG_NOTICE, "wait cmdclient connect!"), 1);
  EXPECT_EQ(count(LOG_ERR, "cmdclient connect error!"), 0);
  EXPECT_EQ(count(LOG_NOTICE, "cmdclient connect success!"), 1);
  EXPECT_EQ(cmd_call("echo x", -1, nullptr, 0), 0);  // accepted for sending
}

}  // namespace
