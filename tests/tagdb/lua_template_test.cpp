// Lua templates: the generated JSON template is found, or made once by the
// command server running the script with lua5.1, against a real mosquitto
// and the test command server in exec mode. The one-second waits run on a
// manual clock that the test moves.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/lua_scripts.h"
#include "tagdb/lua_template.h"

namespace {

using namespace std::chrono_literals;
using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;
using Steady = std::chrono::steady_clock;

// Writes the device's JSON template under the name the controller looks for
// (its own path without ".lua", "-LUAGEN-", the first twelve hex digits of
// the MD5 of its argument, ".json"), after "<name>.argv": the number of
// arguments on the first line, then each argument followed by a NUL byte.
// The digest comes from md5sum reading the argument from a temporary file,
// so the argument never enters a command line here.
const std::string kGenScript = std::string(kLuaScriptHead) + R"LUA(local out = (arg[0]:gsub("%.lua$", "")) .. "-LUAGEN-" .. md5(arg[1] or ""):sub(1, 12) .. ".json"
local a = assert(io.open(out .. ".argv", "wb"))
a:write(#arg, "\n")
for i = 1, #arg do a:write(arg[i], "\0") end
a:close()
local g = assert(io.open(out .. ".part", "wb"))
g:write('{"info":{"protocol":["modbus_tcp"]},"poll_list":[],"read_reg":[],"write_reg":[]}\n')
g:close()
assert(os.rename(out .. ".part", out))
)LUA";

// Never writes a template; appends a line to "<script>.ran" for each run.
constexpr const char *kSilentScript = R"LUA(#!/usr/bin/env lua5.1
local f = assert(io.open(arg[0] .. ".ran", "ab"))
f:write("ran\n")
f:close()
)LUA";

constexpr std::size_t kBufSize = 512;
constexpr char kFill = '\x5a';

struct Outcome {
  std::vector<char> buf;       // the whole buffer after the call
  std::vector<int64_t> waits;  // the waits the call made, in ms of the clock
  std::string path() const { return buf.data(); }
};

const std::vector<int64_t> kNoWait;
const std::vector<int64_t> kOneWait{1000};
const std::vector<int64_t> kThreeWaits{1000, 1000, 1000};

// A manual clock that records every wait asked of it.
class RecordingClock final : public vb::Clock {
 public:
  uint64_t mono_ms() const override { return manual_.mono_ms(); }
  int64_t epoch_ms() const override { return manual_.epoch_ms(); }
  bool sleep_ms(int64_t ms, std::stop_token stop) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(ms);
    }
    return manual_.sleep_ms(ms, stop);
  }
  std::chrono::milliseconds wait_slice(int64_t remaining_ms) const override {
    return manual_.wait_slice(remaining_ms);
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  vb::ManualClock &manual() { return manual_; }

 private:
  vb::ManualClock manual_;
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;
};

// Installs a RecordingClock for its lifetime.
struct InstalledClock {
  InstalledClock() { vb::set_clock(clock); }
  ~InstalledClock() { vb::set_clock(nullptr); }
  InstalledClock(const InstalledClock &) = delete;
  InstalledClock &operator=(const InstalledClock &) = delete;
  RecordingClock *operator->() const { return clock.get(); }
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
};

// The arguments the generating script received, from its ".argv" file.
std::optional<std::vector<std::string>> script_args(const std::string &generated) {
  const std::string text = slurp(generated + ".argv");
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::vector<std::string> args;
  for (std::size_t at = nl + 1; at < text.size();) {
    const auto end = text.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (std::to_string(args.size()) != text.substr(0, nl)) return std::nullopt;
  return args;
}

std::string md5_12(const std::string &text) {
  char hex[33] = {};
  EXPECT_TRUE(vb::md5_hex_bytes(text.data(), text.size(), hex));
  return std::string(hex, 12);
}

class LuaTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    g_proto_log_level = LOG_DEBUG;
    namespace fs = std::filesystem;
    // The command line starts with the word lua: give the server a lua that is lua5.1.
    fs::create_directories(bin_);
    fs::create_symlink("/usr/bin/lua5.1", bin_ + "/lua");
    fs::create_directories(run_root_);
    spit(gen_, kGenScript);
    spit(silent_, kSilentScript);

    ASSERT_TRUE(broker_.start());
    vb::test::CommandServerOptions opts;
    opts.record_file = record_;
    opts.run_prefixes = {"lua "};
    opts.run_root = run_root_;
    server_.emplace(broker_.port(), opts);  // inherits PATH with bin_ first
    ASSERT_TRUE(server_->ready());

    ASSERT_EQ(drive([] { return cmd_client_init("cmdclient"); }).get(), 0);
    ASSERT_EQ(count(LOG_ERR, "cmdclient connect error!"), 0);
  }
  void TearDown() override { cmd_client_shutdown(); }

  // Runs f on another thread; each time it waits on the clock, before(wait
  // index) runs and then the clock moves on to the end of that wait.
  template <class F>
  std::future<std::invoke_result_t<F>> drive(F f, const std::function<void(int)> &before = {}) {
    const std::size_t first = clk_->sleeps().size();
    std::size_t handled = first;
    auto done = std::async(std::launch::async, std::move(f));
    const auto limit = Steady::now() + 60s;
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (Steady::now() > limit) {
        ADD_FAILURE() << "the call does not return";
        clk_->manual().advance(1'000'000);
        done.wait();
        break;
      }
      const std::vector<int64_t> sleeps = clk_->sleeps();
      // A new wait, and its sleeper registered (the previous one has left).
      if (sleeps.size() == handled || !clk_->manual().wait_for_sleepers(1, 20ms)) continue;
      if (before) before(static_cast<int>(handled - first));
      clk_->manual().advance(sleeps[handled]);
      ++handled;
    }
    return done;
  }

  // Calls check_load_template_config with path in a buffer filled with a
  // pattern, moving the clock through its waits (see drive).
  Outcome run(const std::string &path, const char *userdef, unsigned maxlen = 192,
              const std::function<void(int)> &before_advance = {}) {
    Outcome o;
    o.buf.assign(kBufSize, kFill);
    std::memcpy(o.buf.data(), path.c_str(), path.size() + 1);
    const std::size_t first = clk_->sleeps().size();
    drive([&] { check_load_template_config(o.buf.data(), maxlen, userdef); }, before_advance).get();
    const std::vector<int64_t> sleeps = clk_->sleeps();
    o.waits.assign(sleeps.begin() + static_cast<long>(first), sleeps.end());
    return o;
  }

  // argv of every request the server received so far, in order. A marker
  // request behind them makes sure none is still on its way.
  std::vector<std::vector<std::string>> requests() {
    const std::string marker = "echo flush " + std::to_string(++flushes_);
    EXPECT_EQ(cmd_call(marker.c_str(), -1, nullptr, 0), 0);
    EXPECT_TRUE(vb::test::eventually([&] { return slurp(record_).find(marker) != std::string::npos; }));
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(record_));
    for (std::string line; std::getline(in, line);) {
      vb::JsonPtr req(cJSON_Parse(line.c_str()));
      std::vector<std::string> argv;
      const cJSON *item = nullptr;
      cJSON_ArrayForEach(item, cJSON_GetObjectItem(req.get(), "argv")) {
        argv.emplace_back(cJSON_GetStringValue(item) ? cJSON_GetStringValue(item) : "<not a text>");
      }
      if (argv.size() == 3 && argv[2].rfind("echo flush ", 0) == 0) continue;
      out.push_back(argv);
    }
    return out;
  }

  int count(int level, const std::string &needle) const {
    int n = 0;
    for (const auto &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  std::string generated(const std::string &script, const std::string &digest12) const {
    return script.substr(0, script.size() - 4) + "-LUAGEN-" + digest12 + ".json";
  }

  InstalledClock clk_;
  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::TempRoot tmp_;
  // A folder name with a space and a quote: the path is quoted as well.
  const std::string dir_ = tmp_.path("/app/template/site's templates");
  const std::string gen_ = dir_ + "/gen.lua";
  const std::string silent_ = dir_ + "/silent.lua";
  const std::string record_ = tmp_.path("/requests.jsonl");
  const std::string run_root_ = tmp_.path("/run");
  const std::string bin_ = tmp_.path("/bin");
  const char *const old_path_ = std::getenv("PATH");
  vb::test::ScopedEnv path_{"PATH", (bin_ + ":" + (old_path_ ? old_path_ : "/usr/bin:/bin")).c_str()};
  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  std::optional<vb::test::CommandServer> server_;
  int flushes_ = 0;
};

TEST_F(LuaTemplate, GeneratesOnceForEachUserDefAndReusesTheFile) {
  struct Row {
    const char *userdef;
    const char *digest12;
    bool runs;
    std::vector<std::string> args;  // what the script receives when it runs
  };
  const Row rows[] = {
      {"addr=1;", "6b024be90dd4", true, {"addr=1;"}},
      {"addr=2;", "6c2a6176481e", true, {"addr=2;"}},
      {"addr=1;", "6b024be90dd4", false, {}},
      {nullptr, "d41d8cd98f00", true, {}},  // the path alone
      {"", "d41d8cd98f00", false, {}},
  };
  std::size_t commands = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.userdef ? row.userdef : "(no user_def)");
    const std::string expected = generated(gen_, row.digest12);
    const Outcome o = run(gen_, row.userdef, 192, [&](int) {
      EXPECT_TRUE(vb::test::eventually([&] { return exists(expected); }, 10s));
    });
    EXPECT_EQ(o.path(), expected);
    // Found at the second check after a run, at the first otherwise.
    EXPECT_EQ(o.waits, row.runs ? kOneWait : kNoWait);
    const auto reqs = requests();
    commands += row.runs ? 1 : 0;
    ASSERT_EQ(reqs.size(), commands);
    if (row.runs) {
      EXPECT_EQ(reqs.back()[0], "/bin/sh");
      EXPECT_EQ(script_args(expected), row.args);
    }
  }
  EXPECT_EQ(count(LOG_INFO, "CMDSVR: execute script " + gen_ + "..."), 3);
  EXPECT_EQ(count(LOG_ERR, "Error"), 0);
}

TEST_F(LuaTemplate, UserDefReachesTheScriptAsOneLiteralArgument) {
  const std::string m = tmp_.path("/marker");
  const std::string userdef = "it's \"quoted\"; touch " + m + "1; `touch " + m + "2` $(touch " + m +
                              "3)\nsecond line | touch " + m + "4 && echo $HOME \\ ${PATH} '' end";
  const std::string expected = generated(gen_, md5_12(userdef));
  const auto no_markers = [&] {
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(exists(m + std::to_string(i))) << i;
  };

  const Outcome o = run(gen_, userdef.c_str(), 192, [&](int) {
    EXPECT_TRUE(vb::test::eventually([&] { return exists(expected); }, 10s));
  });
  EXPECT_EQ(o.path(), expected);
  EXPECT_EQ(script_args(expected), std::vector<std::string>{userdef});
  no_markers();

  // The exact line the server got, run once more by /bin/sh -c here.
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].size(), 3u);
  EXPECT_EQ(reqs[0][0], "/bin/sh");
  EXPECT_EQ(reqs[0][1], "-c");
  std::filesystem::remove(expected);
  std::filesystem::remove(expected + ".argv");
  int status = -1;
  vb::test::run_capture({"/bin/sh", "-c", reqs[0][2]}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists(expected));
  EXPECT_EQ(script_args(expected), std::vector<std::string>{userdef});
  no_markers();
  EXPECT_EQ(vb::test::count_entries(dir_, "-LUAGEN-"), 2);  // the template and its .argv, nothing else
}

TEST_F(LuaTemplate, ScriptThatNeverWritesTheFile) {
  const std::string expected = generated(silent_, "900150983cd2");
  struct Row {
    const char *name;
    int appears_in_wait;  // the test writes the file during this wait; -1 never
  };
  const Row rows[] = {{"never written", -1}, {"written during the third wait", 2}};
  int runs = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const int errors = count(LOG_ERR, "Error, failed to generate configure for " + silent_);
    const Outcome o = run(silent_, "abc", 192, [&](int wait) {
      if (wait == 0) {  // the script has run and ended
        EXPECT_TRUE(vb::test::eventually([&] { return slurp(silent_ + ".ran").size() == 4u * (runs + 1); }, 10s));
      }
      if (wait == row.appears_in_wait) spit(expected, "{}");
    });
    ++runs;
    EXPECT_EQ(o.waits, kThreeWaits);  // four checks, one second apart
    EXPECT_EQ(requests().size(), static_cast<std::size_t>(runs));  // one command per call
    if (row.appears_in_wait < 0) {
      EXPECT_EQ(std::vector<char>(o.buf.begin() + static_cast<long>(silent_.size()) + 1, o.buf.end()),
                std::vector<char>(kBufSize - silent_.size() - 1, kFill));
      EXPECT_EQ(o.path(), silent_);
      EXPECT_EQ(count(LOG_ERR, "Error, failed to generate configure for " + silent_), errors + 1);
    } else {
      EXPECT_EQ(o.path(), expected);  // the fourth check still looks
      EXPECT_EQ(count(LOG_ERR, "Error, failed to generate configure for " + silent_), errors);
    }
  }
  EXPECT_EQ(slurp(silent_ + ".ran"), "ran\nran\n");
}

TEST_F(LuaTemplate, OtherPathsAreLeftAlone) {
  // Generated-looking files next to them change nothing either.
  for (const char *f : {"/a-LUAGEN-d41d8cd98f00.json", "/b-LUAGEN-d41d8cd98f00.json",
                        "/b.lua-LUAGEN-d41d8cd98f00.json", "/c-LUAGEN-d41d8cd98f00.json"})
    spit(dir_ + f, "{}");
  const std::string paths[] = {
      dir_ + "/a.LUA", dir_ + "/b.lua.bak", dir_ + "/c.Lua", dir_ + "/c.lua ", dir_ + "/x.json",
      dir_ + "/lua",   dir_ + "/d.lua/e",   "lua",           "",
  };
  for (const std::string &p : paths) {
    SCOPED_TRACE("[" + p + "]");
    const Outcome o = run(p, nullptr);
    std::vector<char> untouched(kBufSize, kFill);
    std::memcpy(untouched.data(), p.c_str(), p.size() + 1);
    EXPECT_EQ(o.buf, untouched);
    EXPECT_EQ(o.waits, kNoWait);
  }
  check_load_template_config(nullptr, 192, "abc");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count(LOG_INFO, "CMDSVR"), 0);
}

TEST_F(LuaTemplate, GeneratedPathThatDoesNotFitLeavesTheScriptPath) {
  const std::string expected = generated(gen_, "900150983cd2");
  spit(expected, "{}");
  struct Row {
    unsigned maxlen;
    bool fits;
  };
  const Row rows[] = {{static_cast<unsigned>(expected.size()), false},
                      {static_cast<unsigned>(expected.size()) + 1, true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.maxlen);
    const Outcome o = run(gen_, "abc", row.maxlen);
    EXPECT_EQ(o.path(), row.fits ? expected : gen_);
    EXPECT_EQ(o.waits, kNoWait);
  }
  EXPECT_EQ(count(LOG_ERR, "Error, generated configure " + expected + " does not fit in " +
                               std::to_string(expected.size()) + " bytes"),
            1);
  EXPECT_TRUE(requests().empty());  // refused before any run
}

}  // namespace
