// A master's group synchronisation: the passes against the node-opcua fake
// member (tests/peers/ua_fake_agent.js) as a local controller's agent or a
// slave controller, the device grouping as tables of trees, and the worker
// that keeps member exchanges off the main loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/fake_agent.h"
#include "group/group.h"
#include "group/group_sync.h"
#include "group/member_entry.h"
#include "group/slave_mirror.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using vb::test::group::FakeAgent;
using vb::test::group::member_entry;

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string host_users() { return std::string(R"({"host": ")") + vb::settings::ua_peer_password() + R"("})"; }

class GroupSync : public ::testing::Test {
 protected:
  GroupSync() {
    vb::group::group_sync_reset_for_test();
    vb::business_log_reset_for_test();
  }
  ~GroupSync() override {
    vb::group::group_sync_reset_for_test();
    for (slave_ems_s *s : slaves_) vb::group::slave_ems_free_for_test(s);
    get_cabinet_info()->ms_mode = saved_ms_mode_;
    get_cabinet_info()->is_slave = saved_slave_;
  }

  // An agent with these variables and ReadCfg replies; the member ports
  // point at it.
  FakeAgent &agent(const std::string &variables, const std::string &cfg, const std::string &more = "") {
    agent_.emplace(root_.path("/agent.json"), R"({"users": )" + host_users() + R"(, "variables": [)" + variables +
                                                  R"(], "cfg": )" + cfg + more + "}");
    EXPECT_GT(agent_->port(), 0);
    const std::string port = std::to_string(agent_->port());
    lc_port_.emplace("VANTOR_LC_AGENT_PORT", port.c_str());
    slave_port_.emplace("VANTOR_SLAVE_UA_PORT", port.c_str());
    return *agent_;
  }
  void members(std::vector<lc_it> list) { list_.emplace(std::move(list)); }
  // The one member E1, a slave at the agent with its mirror running (no
  // data mirroring); freed with the fixture.
  slave_ems_s *slave_member() {
    slave_ems_s *slave = new_slave_ems("127.0.0.1", "E1", "slave", 0);
    if (slave == nullptr) return nullptr;
    slaves_.emplace_back(slave);
    lc_it e1 = member_entry("E1", "slave", eLC_TYPE_EMS, "127.0.0.1");
    e1.slave = slave;
    members({e1});
    return slave_ems_start(slave) == 0 ? slave : nullptr;
  }
  int business(const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_BUSINESS))
      if (l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::size_t calls(const char *method) { return agent_->count(std::string("CALL ") + method + " "); }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::TempRoot root_;
  std::optional<FakeAgent> agent_;
  std::optional<vb::test::ScopedEnv> lc_port_, slave_port_;
  std::optional<vb::ScopedLcList> list_;
  std::vector<slave_ems_s *> slaves_;
  int saved_ms_mode_ = get_cabinet_info()->ms_mode;
  int saved_slave_ = get_cabinet_info()->is_slave;
};

}  // namespace

TEST_F(GroupSync, ALocalControllerGetsTheMastersLanguageUntilItReadsItBack) {
  const std::string locale = "LANG=zh_CN.UTF-8\n";
  vb::test::spit(root_.path("/etc/default/locale"), locale);
  FakeAgent &a = agent("", R"({"lang": "LANG=en_US.UTF-8\n"})");
  members({member_entry("L1", "one", eLC_TYPE_LC, "127.0.0.1"), member_entry("E1", "slave", eLC_TYPE_EMS, "127.0.0.1")});
  EXPECT_EQ(vb::group::sync_lc_lang(), 0);
  ASSERT_TRUE(a.wait_count("CALL WriteCfg ", 1));
  EXPECT_EQ(a.lines("CALL WriteCfg ")[0].text, "CALL WriteCfg [\"lang\",\"LANG=zh_CN.UTF-8\\n\"]");
  EXPECT_EQ(business("[主从]L1:开始同步语言"), 1);
  EXPECT_EQ(business("[主从]L1:同步语言写入成功"), 1);
  // Not done: the next pass reads again (the agent still answers its own).
  EXPECT_EQ(vb::group::sync_lc_lang(), 0);
  EXPECT_TRUE(a.wait_count("CALL ReadCfg ", 2));
  EXPECT_EQ(business("E1"), 0) << "a slave is no local controller";

  // An agent that answers the master's language is done without a write,
  // and never asked again.
  agent_.reset();
  FakeAgent &same = agent("", R"({"lang": "LANG=zh_CN.UTF-8\n"})");
  vb::group::group_sync_reset_for_test();
  EXPECT_EQ(vb::group::sync_lc_lang(), 0);
  EXPECT_EQ(vb::group::sync_lc_lang(), 0);
  EXPECT_EQ(same.count("CALL ReadCfg "), 1u);
  EXPECT_EQ(same.count("CALL WriteCfg "), 0u);
  EXPECT_GE(business("[主从]L1:同步语言成功"), 1);

  // Without the locale file nothing is asked.
  vb::group::group_sync_reset_for_test();
  std::remove(root_.path("/etc/default/locale").c_str());
  EXPECT_EQ(vb::group::sync_lc_lang(), -1);
}

TEST_F(GroupSync, ASlaveGetsTheMastersVariantOnceAndAnUnreadableOneIsAskedAgain) {
  get_cabinet_info()->is_slave = 0;
  get_cabinet_info()->ms_mode = 1;
  FakeAgent &a = agent(R"({"name": "ms_mode", "type": "Int32", "value": 0})", "{}");
  members({member_entry("E1", "slave", eLC_TYPE_EMS, "127.0.0.1"),
           member_entry("E2", "nowhere", eLC_TYPE_EMS, "0.0.0.0")});
  EXPECT_EQ(vb::group::sync_lc_ms_mode(), 0);
  ASSERT_TRUE(a.wait_count("WRITE ms_mode ", 1));
  EXPECT_EQ(a.lines("WRITE ms_mode ")[0].text, "WRITE ms_mode 1");
  EXPECT_EQ(business("[主从]E1:主从模式同步写入成功"), 1);
  EXPECT_EQ(business("E2"), 0) << "a member without an address is not reached";
  const std::string before = a.ask("counts", "COUNTS ");
  EXPECT_EQ(vb::group::sync_lc_ms_mode(), 0);  // done: not contacted again
  EXPECT_EQ(a.ask("counts", "COUNTS "), before);

  // A slave without the variable: -1, asked at every pass.
  agent_.reset();
  FakeAgent &none = agent("", "{}");
  vb::group::group_sync_reset_for_test();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(vb::group::sync_lc_ms_mode(), 0);
  EXPECT_EQ(business("[主从]E1:主从模式获取失败"), 1) << "said once while it holds";
  const std::string first = none.ask("counts", "COUNTS ");
  EXPECT_EQ(vb::group::sync_lc_ms_mode(), 0);
  EXPECT_NE(none.ask("counts", "COUNTS "), first) << "asked again";
  // A slave does nothing of this.
  get_cabinet_info()->is_slave = 1;
  const std::string last = none.ask("counts", "COUNTS ");
  EXPECT_EQ(vb::group::sync_lc_ms_mode(), 0);
  EXPECT_EQ(none.ask("counts", "COUNTS "), last);
}

TEST(GroupSyncTrees, DevicesGetTheirGroupFromTheGroupingFileOrTheirMember) {
  vb::test::TempRoot root;
  const std::string tree = R"({"dev_tree":[{"no":"PCS","type":"PCS"},
    {"type":"LC","no":"L1","name":"one","dev_tree":[{"no":"PCS1"},{"no":"BMS1"},{"no":"BMS2","group":"old"}]},
    {"type":"LC","no":"L2","name":"two","dev_tree":[{"no":"PCS1"}]}]})";
  // Without a grouping file: the member's number.
  std::string text = tree;
  EXPECT_EQ(vb::group::bau_mode_add_group_to_dev_tree(text, "/app/config/dev_group_cfg.json"), -1);
  ASSERT_EQ(vb::group::add_group_to_dev_tree(text), 0);
  vb::JsonPtr t(cJSON_Parse(text.c_str()));
  const cJSON *l1 = cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "dev_tree"), 1);
  const cJSON *l1_devs = cJSON_GetObjectItem(l1, "dev_tree");
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(l1_devs, i), "group"), "L1") << i;
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "dev_tree"), 0), "group"), nullptr);

  // With one: a device of group G1, a sub-device under it with its parent,
  // the rest their member's number.
  vb::test::spit(root.path("/app/config/dev_group_cfg.json"), R"([
    {"group": "G1", "devices": [{"no": "PCS1", "mp": "L1", "devices": [{"no": "BMS2", "mp": "L1"}]}]},
    {"group": "G2", "devices": [{"no": "PCS1", "mp": "L2"}]}])");
  text = tree;
  ASSERT_EQ(vb::group::bau_mode_add_group_to_dev_tree(text, "/app/config/dev_group_cfg.json"), 0);
  t.reset(cJSON_Parse(text.c_str()));
  const cJSON *top = cJSON_GetObjectItem(t.get(), "dev_tree");
  l1_devs = cJSON_GetObjectItem(cJSON_GetArrayItem(top, 1), "dev_tree");
  struct Row {
    const cJSON *dev;
    const char *group, *parent;
  };
  const Row rows[] = {{cJSON_GetArrayItem(l1_devs, 0), "G1", nullptr},
                      {cJSON_GetArrayItem(l1_devs, 1), "L1", nullptr},
                      {cJSON_GetArrayItem(l1_devs, 2), "G1", "PCS1"},
                      {cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(top, 2), "dev_tree"), 0), "G2", nullptr}};
  for (const Row &r : rows) {
    SCOPED_TRACE(vb::json_text(r.dev, "no"));
    EXPECT_STREQ(vb::json_text(r.dev, "group"), r.group);
    if (r.parent == nullptr)
      EXPECT_EQ(cJSON_GetObjectItem(r.dev, "parent"), nullptr);
    else
      EXPECT_STREQ(vb::json_text(r.dev, "parent"), r.parent);
  }
  // The errors of both.
  std::string bad = "not json";
  EXPECT_EQ(vb::group::bau_mode_add_group_to_dev_tree(bad, "/app/config/dev_group_cfg.json"), -3);
  EXPECT_EQ(vb::group::add_group_to_dev_tree(bad), -2);
  std::string no_array = R"({"x":1})";
  EXPECT_EQ(vb::group::bau_mode_add_group_to_dev_tree(no_array, "/app/config/dev_group_cfg.json"), -4);
  EXPECT_EQ(vb::group::add_group_to_dev_tree(no_array), -3);
  std::string empty;
  EXPECT_EQ(vb::group::add_group_to_dev_tree(empty), -1);
  vb::test::spit(root.path("/app/config/dev_group_cfg.json"), "[broken");
  text = tree;
  EXPECT_EQ(vb::group::bau_mode_add_group_to_dev_tree(text, "/app/config/dev_group_cfg.json"), -2);

  // Each slave's part: the last entry of its number.
  vb::JsonPtr two(cJSON_Parse(R"({"dev_tree":[{"no":"E1","dev_tree":[{"no":"A"}]},{"no":"E1","dev_tree":[{"no":"B"}]}]})"));
  EXPECT_EQ(vb::group::find_lc_ems_dev_group_cfg_info_by_no(two.get(), "E1"), R"({"dev_tree":[{"no":"B"}]})");
  EXPECT_EQ(vb::group::find_lc_ems_dev_group_cfg_info_by_no(two.get(), "E2"), "");
}

TEST_F(GroupSync, TheDeviceGroupFileIsWrittenOnlyWhenItsTextChanges) {
  vb::test::spit(root_.path("/app/config/device_config.json"),
                 R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS","name":"pcs","type":"PCS"}]}]})");
  members({});
  const std::string file = root_.path("/app/config/dev_group_info.json");
  ASSERT_EQ(vb::group::sync_dev_group_info_file(), 0);
  ASSERT_TRUE(vb::test::exists(file));
  struct stat first{};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  ASSERT_EQ(vb::group::sync_dev_group_info_file(), 0);
  struct stat second{};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged tree leaves the file alone";
  vb::test::spit(file, "{}");
  ASSERT_EQ(vb::group::sync_dev_group_info_file(), 0);
  EXPECT_NE(vb::test::slurp(file), "{}");
  // No device tree at all: -1.
  std::remove(root_.path("/app/config/device_config.json").c_str());
  EXPECT_EQ(vb::group::sync_dev_group_info_file(), -1);
}

TEST_F(GroupSync, ASlavesAddressIsFetchedOnceWhileItIsOnlineAndAgainWhenItComesBack) {
  agent("", R"({"subdomain_read": "{\"subdomain\":\"abc\"}"})");
  members({member_entry("E1", "slave", eLC_TYPE_EMS, "127.0.0.1")});
  vb::test::EmsDevice ems;
  tag_t *online = ems.other("E1", "Online");
  online->read_cache.set_int(1);
  EXPECT_EQ(vb::group::sync_slave_frpcaddr(), 1);
  EXPECT_EQ(vb::group::sync_slave_frpcaddr(), 1);
  EXPECT_EQ(calls("ReadCfg"), 1u) << "done while it stays online";
  ASSERT_EQ(get_lc_list_frpcaddr_count(), 1);
  EXPECT_STREQ(get_lc_list_frpcaddr()[0].lc_no, "E1");
  EXPECT_STREQ(get_lc_list_frpcaddr()[0].frpcaddr, "abc");

  // Offline, then back with another address: the row is updated, not doubled.
  online->read_cache.set_int(0);
  EXPECT_EQ(vb::group::sync_slave_frpcaddr(), 1);
  agent_.reset();
  FakeAgent &b = agent("", R"({"subdomain_read": "{\"subdomain\":\"xyz\"}"})");
  online->read_cache.set_int(1);
  EXPECT_EQ(vb::group::sync_slave_frpcaddr(), 1);
  EXPECT_EQ(b.count("CALL ReadCfg "), 1u);
  EXPECT_STREQ(get_lc_list_frpcaddr()[0].frpcaddr, "xyz");

  // The member list the web UI gets: the cabinet name on the first "vlc"
  // entry only, the address on its member.
  char text[512] = R"({"devices":[{"no":"V1","type":"vlc"},{"no":"E1","type":"ems"},{"no":"V2","type":"vlc"}]})";
  add_frpcaddr_info_to_lc_list(text, sizeof text);
  vb::JsonPtr doc(cJSON_Parse(text));
  const cJSON *devs = cJSON_GetObjectItem(doc.get(), "devices");
  EXPECT_NE(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 0), "cabname"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 2), "cabname"), nullptr);
  EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(devs, 1), "frpcaddr"), "xyz");

  // The alarm counts of the slaves.
  ems.other("E1", "AlarmCnt")->read_cache.set_int(3);
  ems.other("E1", "AlarmHisCnt")->read_cache.set_int(9);
  Text alarms(make_slave_alarm_info_json());
  ASSERT_NE(alarms, nullptr);
  EXPECT_STREQ(alarms.get(), R"({"lc_alarmcnt":[{"no":"E1","name":"slave","cur_alarmcnt":3,"his_alarmcnt":9}]})");
}

// Three members whose peers take the connection and never answer: the
// main loop's calls hand the passes over and return at once, and the
// worker is still the only one waiting.
TEST_F(GroupSync, MembersThatNeverAnswerHoldTheWorkerNotTheMainLoop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const vb::test::ScopedEnv lc("VANTOR_LC_AGENT_PORT", port.c_str());
  const vb::test::ScopedEnv slave("VANTOR_SLAVE_UA_PORT", port.c_str());
  vb::test::spit(root_.path("/etc/default/locale"), "LANG=C\n");
  members({member_entry("L1", "a", eLC_TYPE_LC, "127.0.0.1"), member_entry("L2", "b", eLC_TYPE_LC, "127.0.0.1"),
           member_entry("E1", "c", eLC_TYPE_EMS, "127.0.0.1")});
  get_cabinet_info()->is_slave = 0;
  check_lc_lang();
  // The worker is inside an exchange: its connection is there, unanswered.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the worker never reached the member";
  const int held = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(held, 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 5; ++pass) {
    check_lc_lang();
    check_lc_ms_mode();
    get_slave_frpcaddr_by_ua();
    check_lc_group_info();
    flush_dev_group_info_file();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "the passes only hand the work over";
  EXPECT_EQ(vb::test::threads_named("group_sync"), 1);
  vb::group::group_sync_stop();  // once the exchange under way has timed out
  EXPECT_EQ(vb::test::threads_named("group_sync"), 0);
  ::close(held);
  ::close(fd);
}

// The push of a slave's group information, against its mirror: once per
// read of the slave's texts, so a slave that restarts on the push is not
// restarted again before it is back; texts that say the same as JSON are
// the same.
TEST_F(GroupSync, AGroupPushWaitsForTheSlaveToBeReadAgain) {
  vb::test::spit(root_.path("/app/config/dev_group_info.json"),
                 R"({"dev_tree":[{"no":"PCS","type":"PCS"},{"type":"LC","no":"E1","dev_tree":[{"no":"PCS1","group":"G1"}]}]})");
  FakeAgent &a = agent("", R"({"dev_group_info": "{\"dev_tree\":[{\"no\":\"PCS1\",\"group\":\"OLD\"}]}"})");
  slave_ems_s *slave = slave_member();
  ASSERT_NE(slave, nullptr);
  const auto pushes = [&] { return a.count("CALL WriteCfg [\"dev_group_info\""); };
  const auto read_count = [&](unsigned n) {
    return vb::test::eventually([&] { return slave_ems_get_cfg_reads(slave) >= n; }, 30s);
  };
  ASSERT_TRUE(read_count(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vb::group::sync_lc_group_info(), 0);
  ASSERT_EQ(pushes(), 1u) << "one push until the slave is read again";
  EXPECT_EQ(a.lines("CALL WriteCfg [\"dev_group_info\"")[0].text, "CALL WriteCfg [\"dev_group_info\",\"" +
                                                   std::string(R"({\"dev_tree\":[{\"no\":\"PCS1\",\"group\":\"G1\"}]})") +
                                                   "\"]");
  EXPECT_EQ(business("[主从]给从机设置分组信息成功,lc:E1"), 1);
  // Back with the old text still: pushed again, once.
  ASSERT_FALSE(a.ask("restart", "LISTENING ").empty());
  ASSERT_TRUE(read_count(2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vb::group::sync_lc_group_info(), 0);
  EXPECT_EQ(pushes(), 2u);
  // Back with the new text, printed otherwise: settled.
  ASSERT_FALSE(a.ask(std::string("cfg dev_group_info { \"dev_tree\" : [ { \"group\" : \"G1\", \"no\" : \"PCS1\" } ] }"),
                     "CFG dev_group_info")
                   .empty());
  ASSERT_FALSE(a.ask("restart", "LISTENING ").empty());
  ASSERT_TRUE(read_count(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vb::group::sync_lc_group_info(), 0);
  EXPECT_EQ(pushes(), 2u);
}

// A slave that refuses the push runs on with its old information: it is
// told again at the next pass, and the refusal is reported with its text.
TEST_F(GroupSync, ARefusedGroupPushIsTriedAgainAtTheNextPass) {
  vb::test::spit(root_.path("/app/config/dev_group_info.json"),
                 R"({"dev_tree":[{"type":"LC","no":"E1","dev_tree":[{"no":"PCS1","group":"G1"}]}]})");
  FakeAgent &a = agent("", R"({"dev_group_info": "{\"dev_tree\":[]}"})", R"(, "write_reply": "{\"result\":\"error\"}")");
  slave_ems_s *slave = slave_member();
  ASSERT_NE(slave, nullptr);
  ASSERT_TRUE(vb::test::eventually([&] { return slave_ems_get_cfg_reads(slave) >= 1; }, 30s));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(vb::group::sync_lc_group_info(), 0);
  EXPECT_EQ(a.count("CALL WriteCfg [\"dev_group_info\""), 2u);
  EXPECT_EQ(business(R"([主从]给从机设置分组信息失败,lc:E1,ret:{"result":"error"})"), 1);
}
