// The member channel ("opcua" family) of a group master against the
// node-opcua fake agent on loopback: the peer names of a channel's devices,
// tags that follow the subscription and the full read, queued writes as
// Int32 or Double and a refused one, the heartbeat (1, 255 once disabled),
// the online state, a reconnection after the agent restarts, SignAndEncrypt,
// nodes the agent makes late, a channel without a usable address, and an
// 8,000-tag device set up in batches through a proxy that delays every
// answer.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "group/fake_agent.h"
#include "group/group.h"
#include "group/member_entry.h"
#include "group/opcua_channel.h"
#include "modbus/peer_process.h"
#include "opcua/test_pki.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/dispatch.h"
#include "tagdb/ext_tags.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace fs = std::filesystem;
using vb::test::eventually;
using vb::test::group::FakeAgent;
using namespace std::chrono_literals;

namespace {

void write(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

lc_it member(const char *no, LC_TYPE type, const char *ip = "127.0.0.1") {
  return vb::test::group::member_entry(no, no, type, ip);
}

// A template of read points (float unless named in ints) and write points.
std::string template_of(const std::vector<std::string> &reads, const std::vector<std::string> &writes,
                        const std::vector<std::string> &ints = {}) {
  auto points = [&](const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) {
      if (!out.empty()) out += ",";
      const bool integer = std::find(ints.begin(), ints.end(), n) != ints.end();
      out += R"({"tag":")" + n + R"(","name":")" + n + R"(","type":")" + (integer ? "int" : "float") +
             R"(","property":"realdata","scale":1,"prot":""})";
    }
    return out;
  };
  return R"({"info":{"protocol":["opcua"],"vendor":"Vantor","model":"T","type":"X"},"read_reg":[)" + points(reads) +
         R"(],"write_reg":[)" + points(writes) + "]}";
}

// The channel of a member LC3 at 127.0.0.1:port: its own device (class
// "LC", "is_lc=1;") and LC3.PCS1 ("is_lc_dev=1;").
std::string channel_config(int port, const char *pcs_template = "pcs_t.json") {
  const std::string ch = "127.0.0.1:" + std::to_string(port);
  return R"({"dev_class":[
    {"type":"LC","period":1,"devs":[{"no":"LC3","name":"LC3","type":"LC","channel":")" + ch +
         R"(","protocol":"opcua","user_def":"is_lc=1;offline_time_interval=3;","template":"lc_t.json"}]},
    {"type":"PCS","period":1,"devs":[{"no":"LC3.PCS1","name":"PCS1","type":"PCS","channel":")" + ch +
         R"(","protocol":"opcua","user_def":"is_lc_dev=1;offline_time_interval=3;","template":")" + pcs_template +
         R"("}]}]})";
}

// The agent's variables for channel_config's devices.
constexpr const char *kAgentVariables = R"(
  {"name": "LC.Soc", "type": "Double", "value": 1.5},
  {"name": "LC.Online", "type": "Int32", "value": 1},
  {"name": "LC.ChannelLock", "type": "Int32", "value": 0},
  {"name": "PCS1.ChannelLock", "type": "Int32", "value": 0},
  {"name": "PCS1.P", "type": "Double", "value": 2.5},
  {"name": "PCS1.Count", "type": "Int32", "value": 7},
  {"name": "PCS1.Flt", "type": "Float", "value": 3.5},
  {"name": "PCS1.Str", "type": "String", "value": "x"},
  {"name": "PCS1.Late", "type": "Int32", "value": 3, "late": true},
  {"name": "PCS1.SetP", "type": "Double", "value": 0},
  {"name": "PCS1.Mode", "type": "Int32", "value": 0},
  {"name": "PCS1.Locked", "type": "Double", "value": 0, "refuse": true},
  {"name": "PCS1.Online", "type": "Int32", "value": 1})";

// users: the agent's logins (JSON object); empty: host with the group's
// peer password.
std::string agent_spec(const std::string &extra_bulk = "", std::string users = "") {
  if (users.empty()) users = std::string(R"({"host": ")") + vb::settings::ua_peer_password() + R"("})";
  return R"({"users": )" + users + R"(, "variables": [)" + kAgentVariables + R"(], "bulk": [)" + extra_bulk +
         R"(], "cfg": {"language": "{\"lang\":\"en\"}"}})";
}

class MemberChannel : public ::testing::Test {
 protected:
  MemberChannel() {
    vb::group::opcua_channel_reset_for_test();
    group_register_channel_functions();
    write(root_.path("/app/template/lc_t.json"), template_of({"Soc"}, {}));
    write(root_.path("/app/template/pcs_t.json"),
          template_of({"P", "Count", "Flt", "Str"}, {"SetP", "Mode", "Locked"}, {"Count", "Mode"}));
    write(root_.path("/app/template/pcs_late.json"), template_of({"P", "Late"}, {}, {"Late"}));
    fs::create_directories(root_.path("/app/config"));
  }
  ~MemberChannel() override {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
    if (HasFailure()) {
      const auto lines = log_.lines();
      for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
    }
  }

  // Loads channel_config for the port and starts the channel's thread.
  void start(int port, const char *pcs_template = "pcs_t.json") {
    const std::string cfg = channel_config(port, pcs_template);
    ASSERT_GE(load_device_cfg(vb::tagdb::make_root(), cfg.c_str(), 0), 0);
    device_t *dev = nullptr;
    ASSERT_EQ(find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), "LC3", &chan_, &dev), 0);
    ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  }

  static tag_t *tag(const char *key) { return find_tag_by_name(vb::tagdb::make_root(), key); }
  static double value(const char *key) {
    tag_t *t = tag(key);
    return t == nullptr ? -1 : (t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int())
                                                               : t->read_cache.to_float());
  }
  static int online(const char *no) {
    channel_t *c = nullptr;
    device_t *d = nullptr;
    return find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), no, &c, &d) == 0 ? dev_is_online(d) : -1;
  }
  static int queue(const char *key, double v, bool integer) {
    tag_value_t tv{};
    tv.type = integer ? 0 : 1;
    if (integer)
      tv.value.to_int = static_cast<int64_t>(v);
    else
      tv.value.to_float = v;
    return write_data_to_tag_by_name(vb::tagdb::make_root(), key, &tv);
  }
  bool logged(const std::string &needle) const {
    for (const vb::LogLine &l : log_.lines())
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }

  vb::test::TempRoot root_;
  vb::test::EmptyDatabase db_;
  vb::LogCapture log_;
  vb::ScopedLcList members_{{member("LC3", eLC_TYPE_LC)}};
  channel_t *chan_ = nullptr;
};

}  // namespace

TEST(MemberChannelNames, ThePeerPrefixFollowsTheUserDef) {
  struct Row {
    const char *no, *user_def, *prefix;
  } rows[] = {
      {"LC3", "is_lc=1;", "LC"},
      {"E1", "is_ems=1;", "EMS"},
      {"LC3.PCS1", "is_lc_dev=1;", "PCS1"},
      {"LC3.", "is_lc_dev=1;", "LC3."},
      {"LC3", "is_lc_dev=1;", "LC3"},
      {"PCS9", "", "PCS9"},
      {"X", "is_lc=1;is_ems=1;", "LC"},
  };
  for (const Row &r : rows) {
    device_t d;
    std::snprintf(d.no, sizeof d.no, "%s", r.no);
    d.user_def = r.user_def;
    EXPECT_STREQ(dev_no_map(&d), r.prefix) << r.no << " " << r.user_def;
  }
}

TEST_F(MemberChannel, TheRequestTableNamesEveryTagOnThePeerInOrder) {
  int ret = 0;
  EXPECT_TRUE(new_dev_re_req(nullptr, &ret).empty());
  EXPECT_EQ(ret, -1);
  const std::string cfg = channel_config(1);
  ASSERT_GE(load_device_cfg(vb::tagdb::make_root(), cfg.c_str(), 0), 0);
  device_t *dev = nullptr;
  ASSERT_EQ(find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), "LC3", &chan_, &dev), 0);
  const channel_ua_reqs req = new_dev_re_req(chan_, &ret);
  ASSERT_EQ(ret, 2);
  std::vector<std::string> names;
  for (const auto &r : req[1].request) names.push_back(r.node_id.to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"ns=1;s=PCS1.P", "ns=1;s=PCS1.Count", "ns=1;s=PCS1.Flt",
                                             "ns=1;s=PCS1.Str", "ns=1;s=PCS1.SetP",
                                             "ns=1;s=PCS1.Mode", "ns=1;s=PCS1.Locked", "ns=1;s=PCS1.Online",
                                             "ns=1;s=PCS1.ChannelLock"}));
  EXPECT_EQ(req[0].request.front().node_id.to_string(), "ns=1;s=LC.Soc");
  EXPECT_EQ(req[0].online_node_id.to_string(), "ns=1;s=LC.Online");
  // Extension tags come first, by their key without its first part.
  char desc[] = "rack 1", disp[] = "Rack 1";
  ASSERT_EQ(register_ext_info(chan_, dev, "BMS1", desc, disp), 0);
  const channel_ua_reqs with_ext = new_dev_re_req(chan_, &ret);
  ASSERT_EQ(with_ext[0].request.size(), req[0].request.size() + BMS_DESC_ROWS);
  EXPECT_EQ(with_ext[0].request.front().node_id.to_string(), "ns=1;s=BMS1.SOC");
  EXPECT_EQ(with_ext[0].tags.front(), tag("LC3.BMS1.SOC"));
  EXPECT_EQ(with_ext[0].request[BMS_DESC_ROWS].node_id.to_string(), "ns=1;s=LC.Soc");
  ASSERT_TRUE(channel_contain_lc(chan_));
  EXPECT_STREQ(channel_contain_lc(chan_)->no, "LC3");
  chan_ = nullptr;  // no thread was started
}

// Over None (the agent offers nothing else; the member is configured, so
// the password may go): the mirror, the writes, the heartbeat and the
// online state, then a restart of the agent.
TEST_F(MemberChannel, MirrorsWritesAndBeatsAndReconnects) {
  FakeAgent agent(root_.path("/agent.json"), agent_spec());
  ASSERT_GT(agent.port(), 0);
  start(agent.port());

  // Tags follow the subscription; only Int32 and Double reach them.
  ASSERT_TRUE(eventually([] { return value("LC3.Soc") == 1.5 && value("LC3.PCS1.Count") == 7; }, 20s));
  EXPECT_EQ(value("LC3.PCS1.P"), 2.5);
  ASSERT_EQ(agent.ask("set PCS1.P 9.25", "SET"), "SET PCS1.P");
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.P") == 9.25; }, 5s));
  EXPECT_EQ(tag("LC3.PCS1.Flt")->inited.load(), 0);
  EXPECT_EQ(tag("LC3.PCS1.Str")->inited.load(), 0);
  EXPECT_TRUE(eventually([&] { return logged("data type error: LC3.PCS1.Flt"); }));
  EXPECT_EQ(online("LC3"), 1);
  EXPECT_EQ(online("LC3.PCS1"), 1);

  // Queued writes: Int32 for an integer tag, Double for another; a refused
  // one leaves the tag's quality bad and its value as it was.
  ASSERT_EQ(queue("LC3.PCS1.Mode", 3, true), 0);
  ASSERT_EQ(queue("LC3.PCS1.SetP", 12.5, false), 0);
  EXPECT_TRUE(agent.wait_count("WRITE PCS1.Mode 3", 1, 5s));
  EXPECT_TRUE(agent.wait_count("WRITE PCS1.SetP 12.5", 1, 5s));
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.SetP") == 12.5; }));
  EXPECT_EQ(tag("LC3.PCS1.SetP")->state_code.load(), 0);
  ASSERT_EQ(queue("LC3.PCS1.Locked", 4.5, false), 0);
  EXPECT_TRUE(agent.wait_count("REFUSED PCS1.Locked", 1, 5s));
  EXPECT_TRUE(eventually([] { return tag("LC3.PCS1.Locked")->state_code.load() == 1; }));
  EXPECT_EQ(value("LC3.PCS1.Locked"), 0);
  EXPECT_TRUE(logged("can write tag error, tag:LC3.PCS1.Locked, ret = -2"));
  // A set-point that is no number never leaves; one from the peer is no
  // measurement: the tag keeps its value.
  ASSERT_EQ(queue("LC3.PCS1.SetP", std::nan(""), false), 0);
  EXPECT_TRUE(eventually([&] { return logged("can write tag error, tag:LC3.PCS1.SetP, ret = -4"); }));
  EXPECT_TRUE(eventually([] { return tag("LC3.PCS1.SetP")->state_code.load() == 1; }));  // set after the line
  EXPECT_EQ(value("LC3.PCS1.SetP"), 12.5);
  EXPECT_EQ(agent.count("WRITE PCS1.SetP null"), 0u);
  ASSERT_EQ(agent.ask("set PCS1.P NaN", "SET"), "SET PCS1.P");
  EXPECT_TRUE(eventually([&] { return logged("value error: LC3.PCS1.P is not a number on the peer"); }));
  EXPECT_EQ(value("LC3.PCS1.P"), 9.25);
  ASSERT_EQ(agent.ask("set PCS1.P 9.5", "SET"), "SET PCS1.P");
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.P") == 9.5; }));

  // The heartbeat every second; 255 once the member is disabled.
  ASSERT_TRUE(agent.wait_count("WRITE EmsHeartbeat 1", 3, 10s));
  const auto beats = agent.lines("WRITE EmsHeartbeat 1");
  const auto gap = beats.back().at - beats[beats.size() - 2].at;
  EXPECT_GT(gap, 500ms);
  EXPECT_LT(gap, 2000ms);
  vb::lc_list_edit([](std::vector<lc_it> &l) { l[0].disabled = 1; });
  EXPECT_TRUE(agent.wait_count("WRITE EmsHeartbeat 255", 2, 10s));

  // An "Online" of 0 takes the device off line only after its interval
  // (3 s) since the last non-zero read.
  ASSERT_EQ(agent.ask("set PCS1.Online 0", "SET"), "SET PCS1.Online");
  const auto set_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return online("LC3.PCS1") == 0; }, 10s));
  EXPECT_GT(std::chrono::steady_clock::now() - set_at, 1500ms);
  EXPECT_EQ(online("LC3"), 1);
  ASSERT_EQ(agent.ask("set PCS1.Online 1", "SET"), "SET PCS1.Online");
  ASSERT_TRUE(eventually([] { return online("LC3.PCS1") == 1; }, 10s));

  // A restart: the channel connects again and its tags follow again.
  ASSERT_EQ(agent.ask("restart", "LISTENING", 60s).substr(0, 9), "LISTENING");
  const std::size_t before = agent.count("WRITE EmsHeartbeat");
  ASSERT_EQ(agent.ask("set LC.Soc 4.75", "SET"), "SET LC.Soc");
  EXPECT_TRUE(eventually([] { return value("LC3.Soc") == 4.75; }, 30s));
  EXPECT_TRUE(agent.wait_count("WRITE EmsHeartbeat", before + 2, 20s));
}

// Basic256Sha256 SignAndEncrypt with the client certificate of /app/cert
// and the login of the channel's credentials file: the same mirror, no
// warning about a password in the clear.
TEST_F(MemberChannel, ASecureAgentIsReachedOverSignAndEncrypt) {
  vb::ua::test::Pki pki({{"server", 2048, "urn:test:agent"}, {"client", 2048, "urn:vantor.bridge.client", true}});
  vb::test::ScopedEnv back_to_the_site("VANTOR_ROOT", root_.dir().c_str());  // the Pki made its own
  write(vb_path("/app/cert/client_cert.der"), vb::test::slurp(pki.path("client.der")));
  write(vb_path("/app/cert/client_key.pem"), vb::test::slurp(pki["client"].key_path));
  write(vb_path("/app/cert/server_cert.der"), vb::test::slurp(pki.path("server.der")));
  // The channel's own login from the credentials file, which the agent
  // alone takes.
  FakeAgent agent(vb_path("/agent.json"), agent_spec("", R"({"ops": "pw-ops"})"),
                  {"--cert", pki["server"].cert_path, "--key", pki["server"].key_path, "--secure-only"});
  ASSERT_GT(agent.port(), 0);
  write(vb_path("/app/config/opcua_chan_cfg.json"), R"({"info": [{"url": "127.0.0.1:)" + std::to_string(agent.port()) +
                                                         R"(", "username": "ops", "password": "pw-ops"}]})");
  start(agent.port());
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.Count") == 7; }, 30s));
  EXPECT_TRUE(agent.wait_count("WRITE EmsHeartbeat 1", 2, 20s));
  EXPECT_FALSE(logged("unencrypted"));
  EXPECT_FALSE(logged("连接不上"));
}

// The peer's answers through the one-shot calls of the System object's
// member methods.
TEST_F(MemberChannel, TheOneShotCallsReachTheAgent) {
  FakeAgent agent(root_.path("/agent.json"), agent_spec());
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(agent.port());
  char par[] = "language";
  char *reply = vb::group::peer_read_cfg(url.c_str(), par);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "{\"lang\":\"en\"}");
  std::free(reply);
  char name[] = "language";
  char content[] = "{\"lang\":\"zh\"}";
  reply = vb::group::peer_write_cfg(url.c_str(), name, content, static_cast<int>(std::strlen(content)));
  ASSERT_NE(reply, nullptr);
  std::free(reply);
  EXPECT_TRUE(agent.wait_count("CALL ReadCfg [\"language\"]", 1, 5s));
  EXPECT_TRUE(agent.wait_count("CALL WriteCfg [\"language\",\"{\\\"lang\\\":\\\"zh\\\"}\"]", 1, 5s));
}

// No connection for a member without an address, nor for a slave
// controller that is this controller's own server; an unreachable peer is
// reported every second and its devices stay off line.
TEST_F(MemberChannel, ChannelsWithoutAUsablePeerNeverConnect) {
  start(0);  // the channel "127.0.0.1:0": nobody listens
  EXPECT_TRUE(eventually([&] {
    int n = 0;
    for (const vb::LogLine &l : log_.lines()) n += l.text.find("UA通道[127.0.0.1:0]连接不上") != std::string::npos;
    return n >= 2;
  }, 10s));
  EXPECT_EQ(online("LC3"), 0);
  vb::tagdb::stop_channel_thread(chan_);
  chan_ = nullptr;

  vb::test::EmptyDatabase again;
  vb::ScopedLcList nowhere{{member("LC3", eLC_TYPE_LC, "0.0.0.0")}};
  const std::string cfg = std::string(R"({"dev_class":[{"type":"LC","devs":[{"no":"LC3","name":"LC3","type":"LC",)") +
                          R"("channel":"0.0.0.0:4841","protocol":"opcua","user_def":"is_lc=1;","template":"lc_t.json"}]}]})";
  ASSERT_GE(load_device_cfg(vb::tagdb::make_root(), cfg.c_str(), 0), 0);
  device_t *dev = nullptr;
  ASSERT_EQ(find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), "LC3", &chan_, &dev), 0);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  EXPECT_TRUE(eventually([&] { return logged("UA通道[0.0.0.0:4841]: no connection, the member has no address"); }));
  vb::tagdb::stop_channel_thread(chan_);
  chan_ = nullptr;

  vb::test::EmptyDatabase third;
  vb::ScopedLcList self{{member("E1", eLC_TYPE_EMS, "127.0.0.1")}};
  const std::string own = "127.0.0.1:" + std::to_string(vb::settings::ua_accounts().port);
  const std::string cfg2 = R"({"dev_class":[{"type":"LC","devs":[{"no":"E1","name":"E1","type":"EMS","channel":")" + own +
                           R"(","protocol":"opcua","user_def":"is_ems=1;","template":"lc_t.json"}]}]})";
  ASSERT_GE(load_device_cfg(vb::tagdb::make_root(), cfg2.c_str(), 0), 0);
  ASSERT_EQ(find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), "E1", &chan_, &dev), 0);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  EXPECT_TRUE(eventually([&] { return logged("no connection, it is this controller's own server"); }));
  EXPECT_FALSE(logged("UA通道[" + own + "]连接不上"));
}

namespace {

// Moves the injected clock 50 ms every 5 ms of real time (ten times real
// time) while it lives, so that the channel's timers run without the test
// sleeping on them. Slow enough for the client's keep-alive watch, which
// runs on the same clock while the peer's keep-alives come in real time.
class FastClock {
 public:
  explicit FastClock(vb::ManualClock &c) : clock_(c), thread_([this] {
    while (!done_) {
      std::this_thread::sleep_for(5ms);
      clock_.advance(50);
    }
  }) {}
  ~FastClock() {
    done_ = true;
    thread_.join();
  }

 private:
  vb::ManualClock &clock_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// A node the agent makes only after the set-up's 20 s budget: awaited no
// longer than the budget, monitored at the next retry pass after it
// appears; the rest of the device is mirrored meanwhile.
TEST_F(MemberChannel, ANodeMadeLateIsMonitoredAtTheNextRetry) {
  FakeAgent agent(root_.path("/agent.json"), agent_spec());
  vb::ScopedManualClock clock;
  FastClock fast(*clock);
  const uint64_t t0 = clock->mono_ms();
  start(agent.port(), "pcs_late.json");
  ASSERT_TRUE(eventually([&] { return logged("Monitoring LC3.PCS1.Late DataChange error"); }, 20s));
  EXPECT_GE(clock->mono_ms() - t0, 20000u);
  EXPECT_TRUE(logged("waiting for node[LC3.PCS1.Late]"));
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.P") == 2.5; }, 10s));
  // Retried every 10 s while it is missing.
  ASSERT_TRUE(eventually([&] { return logged("Retry subscription Monitoring failed for LC3.PCS1.Late"); }, 20s));
  EXPECT_EQ(tag("LC3.PCS1.Late")->inited.load(), 0);

  ASSERT_EQ(agent.ask("add-late", "ADDED"), "ADDED 1");
  EXPECT_TRUE(eventually([] { return value("LC3.PCS1.Late") == 3; }, 20s));
  vb::tagdb::stop_channel_thread(chan_);  // before the clock goes
  chan_ = nullptr;
}

// 8,000 tags through a proxy that delays every answer by 0.2 s: the set-up
// goes in a few batched requests and the heartbeat keeps its rhythm.
TEST_F(MemberChannel, ABigDeviceIsSetUpInBatchesWithoutMissingTheHeartbeat) {
  constexpr int kTags = 8000;
  // Half read-only, half read-write (a list holds at most 4,096).
  std::vector<std::string> ro_names, rw_names;
  for (int i = 0; i < kTags; ++i) (i < kTags / 2 ? ro_names : rw_names).push_back("T" + std::to_string(i));
  std::vector<std::string> all_names = ro_names;
  all_names.insert(all_names.end(), rw_names.begin(), rw_names.end());
  write(root_.path("/app/template/pcs_bulk.json"), template_of(ro_names, rw_names, all_names));
  FakeAgent agent(root_.path("/agent.json"),
                  agent_spec(R"({"prefix": "PCS1", "count": )" + std::to_string(kTags) + R"(, "type": "Int32"})"));
  ASSERT_GT(agent.port(), 0);
  vb::test::modbus::PeerProcess proxy({"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/delay_proxy.py",
                                       "--target-port", std::to_string(agent.port()), "--delay", "0.2"},
                                      true);
  const std::string line = proxy.wait_line("LISTENING ", 10000);
  ASSERT_FALSE(line.empty());
  start(std::stoi(line.substr(10)), "pcs_bulk.json");

  const std::string last = "LC3.PCS1.T" + std::to_string(kTags - 1);
  ASSERT_TRUE(eventually([&] { return value(last.c_str()) == kTags - 1; }, 120s));
  // Past the set-up: at least one more beat.
  const std::size_t beats = agent.count("WRITE EmsHeartbeat");
  ASSERT_TRUE(agent.wait_count("WRITE EmsHeartbeat", beats + 1, 10s));
  const auto beat_lines = agent.lines("WRITE EmsHeartbeat");
  ASSERT_GE(beat_lines.size(), 2u);
  auto widest = std::chrono::steady_clock::duration::zero();
  for (std::size_t i = 1; i < beat_lines.size(); ++i) widest = std::max(widest, beat_lines[i].at - beat_lines[i - 1].at);
  EXPECT_LT(widest, 5s);

  const std::string counts = agent.ask("counts", "COUNTS");
  vb::JsonPtr c(cJSON_Parse(counts.substr(7).c_str()));
  ASSERT_TRUE(c) << counts;
  const cJSON *created = cJSON_GetObjectItem(c.get(), "CreateMonitoredItemsRequest");
  ASSERT_TRUE(cJSON_IsNumber(created)) << counts;
  EXPECT_LE(created->valueint, kTags / 500 + 4) << counts;
  const cJSON *reads = cJSON_GetObjectItem(c.get(), "ReadRequest");
  ASSERT_TRUE(cJSON_IsNumber(reads)) << counts;
  EXPECT_LT(reads->valueint, 200) << counts;
  std::printf("8,000 tags through the proxy: %d CreateMonitoredItems and %d Read requests, widest heartbeat gap %lld ms\n",
              created->valueint, reads->valueint,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(widest).count()));
}
