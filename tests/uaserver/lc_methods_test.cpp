// The group methods of the System object on a master with members of the
// three kinds: a member's configuration read and written in its own
// directory or handed to its management server (through a double of the
// OPC UA client calls), and agent commands through doubles of the
// discovery and agent calls.
#include "uaserver/lc_methods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "group/fake_agent.h"
#include "group/group.h"
#include "handler_call.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"

namespace {

using vb::test::HandlerReply;

// Finds the handler by its method name in the method table and calls it with the inputs as text,
// so a test goes through the same row that binds the name to its handler.
HandlerReply call(const char *method, const std::vector<std::string> &inputs = {}) {
  return vb::test::call_text_handler(vb::test::method_row(method).handler, inputs);
}

// The size plus one carries the terminating zero along. The block comes from malloc and nothing in
// this file frees it, so it belongs to whoever receives the reply.
char *copy_of(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// What the member-call doubles saw, and what they answer.
struct Calls {
  // The tests compare these lines as whole text and in call order, so a changed format in a double
  // must be changed in the expectations too.
  std::vector<std::string> seen;  // one line per call
  int result = 0;                 // of the discovery and agent calls
  std::string reply;              // "" none (the agent: no text; a peer: nullptr)
};
// The doubles are plain functions without a context argument, so they reach the current record
// through this pointer. It is set only while a GroupSite lives; a double called outside that time
// would dereference null.
Calls *g_calls = nullptr;

// The two flags are written side by side without a separator: sys 1 and app 0 for "B1" give
// "reboot B1 10".
int fake_reboot(const char *no, int sys, int app) {
  g_calls->seen.push_back(std::string("reboot ") + no + " " + std::to_string(sys) + std::to_string(app));
  return g_calls->result;
}
// The reply pointer is written only on success with a text to give; otherwise the caller's own
// value stays, which is how an agent that answers without text is played.
int fake_cmd(const char *no, const char *command, char **reply) {
  g_calls->seen.push_back(std::string("cmd ") + no + " " + command);
  if (g_calls->result == 0 && !g_calls->reply.empty()) *reply = copy_of(g_calls->reply);
  return g_calls->result;
}
// The result field plays no part here: a peer that fails is shown by a null reply alone.
char *fake_read(const char *url, char *par) {
  g_calls->seen.push_back(std::string("read ") + url + " " + par);
  return g_calls->reply.empty() ? nullptr : copy_of(g_calls->reply);
}
// The content is recorded by its length and not up to a terminator, so a wrong length from the
// caller would show in the recorded line.
char *fake_write(const char *url, char *name, char *content, int len) {
  g_calls->seen.push_back(std::string("write ") + url + " " + name + " " + std::string(content, len));
  return g_calls->reply.empty() ? nullptr : copy_of(g_calls->reply);
}

// A master (ctrl_mode 1) with its own virtual controller "LC", a local
// controller "B1" (serial "SN-B1"), a slave controller "S1" and a local
// controller "B2" whose serial number is a path; the doubles installed.
class GroupSite {
 public:
  // The initializers copy the present calls and mode before the body replaces them. The body must
  // write the member list before load_lc_list() reads it.
  GroupSite() : saved_calls_(vb::group::member_call_seams()), saved_mode_(get_cabinet_info()->ctrl_mode) {
    g_ems_log_level = LOG_DEBUG;
    get_cabinet_info()->ctrl_mode = 1;
    g_calls = &calls;
    // The order of the four doubles must follow the members of the seam structure.
    vb::group::member_call_seams() = {fake_reboot, fake_cmd, fake_read, fake_write};
    // The type decides the path the tests expect: "vlc" and "ems" members are served from their
    // directory under lc_devs, "lc" members through their management server.
    vb::test::spit(root.path("/app/config/ems_lc_list.json"), R"({"devices":[
      {"no":"LC","name":"Own","sn":"SN-SELF","type":"vlc","disabled":0,"ipaddr":"127.0.0.1"},
      {"no":"B1","name":"Cab1","sn":"SN-B1","type":"lc","disabled":0,"ipaddr":"192.168.7.21"},
      {"no":"S1","name":"Slave1","sn":"SN-S1","type":"ems","disabled":0,"ipaddr":"192.168.7.31"},
      {"no":"B2","name":"Cab2","sn":"../../x","type":"lc","disabled":0,"ipaddr":"192.168.7.22"}]})");
    EXPECT_EQ(load_lc_list(), 0);
    vb::test::spit(root.path("/app/config/def_device_config.json"), kDefault);
  }
  // The list file has to go before the reload, since it is its absence that empties the
  // process-wide list for the next test. The temporary root still exists here because members are
  // destroyed after this body.
  ~GroupSite() {
    std::remove(root.path("/app/config/ems_lc_list.json").c_str());
    load_lc_list();  // empty again
    vb::group::member_call_seams() = saved_calls_;
    get_cabinet_info()->ctrl_mode = saved_mode_;
    g_calls = nullptr;
    g_ems_log_level = saved_level_;
  }
  // The directory is named by the member's number, never by its serial number.
  std::string member_file(const std::string &no, const std::string &file) const {
    return root.path("/app/config/lc_devs/" + no + "/" + file);
  }
  int program(const std::string &needle) const { return log.count(vb::LOG_STREAM_PROGRAM, needle); }

  static constexpr const char *kDefault = R"({"dev_class":[]})";
  vb::test::TempRoot root;
  vb::LogCapture log;
  Calls calls;

 private:
  vb::group::member_call_seams_t saved_calls_;
  int saved_mode_;
  // This initializer runs before the constructor body raises the log level to debug, so it holds
  // the level to restore.
  int saved_level_ = g_ems_log_level;
};

// The info text is inserted without escaping, and there is no space after the comma. Some
// WriteLcCfg replies do have that space, so those are spelled out in the tests instead.
std::string error_info(const std::string &info) { return R"({"result":"error","info":")" + info + R"("})"; }

TEST(LcMethods, AMemberIsFoundByNumberOrSerialNumber) {
  GroupSite g;
  ASSERT_NE(get_lc_by_sn_or_no("B1"), nullptr);
  EXPECT_STREQ(get_lc_by_sn_or_no("SN-B1")->no, "B1");
  EXPECT_STREQ(get_lc_by_sn_or_no("S1")->no, "S1");
  EXPECT_EQ(get_lc_by_sn_or_no("Cab1"), nullptr) << "not by its name";
  EXPECT_EQ(get_lc_by_sn_or_no("B9"), nullptr);
}

TEST(LcMethods, ReadLcCfgReadsALocalMembersFileOrTheDefault) {
  GroupSite g;
  vb::test::spit(g.member_file("LC", "device_config.json"), R"({"dev_class":[{"type":"PCS"}]})");
  // "automatic" is stored as automatic_control.json, while "device_config" keeps its name. No such
  // file is written for "LC", which makes its "automatic" row fall back to the default.
  vb::test::spit(g.member_file("S1", "automatic_control.json"), R"({"rules":[]})");
  struct Case {
    std::vector<std::string> in;
    std::string reply;
  };
  // An unknown configuration name answers "null", an unknown member an error object. An empty
  // second parameter counts as a missing one, and 32 characters are already too long for either
  // parameter.
  const std::vector<Case> cases = {
      {{"LC", "device_config"}, R"({"dev_class":[{"type":"PCS"}]})"},
      {{"LC", "automatic"}, GroupSite::kDefault},  // its file is missing
      {{"S1", "automatic"}, R"({"rules":[]})"},
      {{"SN-S1", "automatic"}, R"({"rules":[]})"},
      {{"LC", "price_config"}, "null"},
      {{"B9", "device_config"}, error_info("lc list no find B9")},
      {{"LC"}, error_info("This method requires two parameters.")},
      {{"LC", ""}, error_info("This method requires two parameters.")},
      {{std::string(32, 'L'), "automatic"}, error_info("Input parameter is too long.")},
      {{"LC", std::string(32, 'a')}, error_info("Input parameter is too long.")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in[0] + (c.in.size() > 1 ? " " + c.in[1] : ""));
    const HandlerReply r = call("ReadLcCfg", c.in);
    // Refusals return 0 as well; the error travels in the reply text only.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.reply);
  }
  // The log gathers over all ten rows, so a count of 1 means that only the "price_config" row
  // wrote this line.
  EXPECT_EQ(g.program("LC config name error:price_config"), 1);
  EXPECT_TRUE(g.calls.seen.empty()) << "no member was called";
}

// The address comes from the member's ipaddr and port 4841, whether it was named by serial number
// or by number. The peer's text is passed on unchanged; clearing the reply makes the double return
// null, which becomes the error object.
TEST(LcMethods, ReadLcCfgAsksALocalControllersManagementServer) {
  GroupSite g;
  g.calls.reply = R"({"dev_class":[{"type":"BMS"}]})";
  EXPECT_EQ(call("ReadLcCfg", {"SN-B1", "device_config"}).text, g.calls.reply);
  g.calls.reply.clear();
  EXPECT_EQ(call("ReadLcCfg", {"B1", "port_config"}).text, error_info("UA client calling read_cfg error"));
  EXPECT_EQ(g.calls.seen, (std::vector<std::string>{"read opc.tcp://192.168.7.21:4841 device_config",
                                                    "read opc.tcp://192.168.7.21:4841 port_config"}));
}

TEST(LcMethods, WriteLcCfgWritesALocalMembersFile) {
  GroupSite g;
  const std::string content = R"({"dev_class":[{"type":"PCS","devs":[]}]})";
  EXPECT_EQ(call("WriteLcCfg", {"LC", "device_config", content}).text, R"({"result":"ok"})");
  EXPECT_EQ(vb::test::slurp(g.member_file("LC", "device_config.json")), content);
  EXPECT_EQ(call("WriteLcCfg", {"S1", "automatic", R"({"rules":[]})"}).text, R"({"result":"ok"})");
  EXPECT_EQ(vb::test::slurp(g.member_file("S1", "automatic_control.json")), R"({"rules":[]})");
  EXPECT_EQ(call("WriteLcCfg", {"LC", "price_config", content}).text,
            R"({"result":"error", "info":"config name error"})");
  // Text that would not load leaves the stored file alone.
  EXPECT_EQ(call("WriteLcCfg", {"LC", "device_config", "{broken"}).text,
            R"({"result":"error", "info":"write device_config error"})");
  EXPECT_EQ(vb::test::slurp(g.member_file("LC", "device_config.json")), content);
  EXPECT_TRUE(g.calls.seen.empty());
}

// Separators and ".." get the same reply as excessive length. Sixteen characters are too many for
// the number here, and that check comes before the lookup: the unlisted name of sixteen "B" is
// called too long, not missing. "B1" would be forwarded if accepted, so the empty call record
// shows that refusal comes first.
TEST(LcMethods, WriteLcCfgRefusesNamesThatLeaveTheMemberDirectory) {
  GroupSite g;
  struct Case {
    std::vector<std::string> in;
    std::string reply;
  };
  const std::string too_long = error_info("Input parameter is too long.");
  const std::vector<Case> cases = {
      {{"LC", "..", "{}"}, too_long},
      {{"B1", "../../config/system_cfg", "{}"}, too_long},
      {{"B1", "a/b", "{}"}, too_long},
      {{"B1", "a\\b", "{}"}, too_long},
      {{"B1", std::string(32, 'n'), "{}"}, too_long},
      {{std::string(16, 'B'), "device_config", "{}"}, too_long},
      {{"B1", "device_config"}, error_info("This method requires three parameters.")},
      {{"B9", "device_config", "{}"}, error_info("lc list no find B9")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in[0] + " " + c.in[1]);
    EXPECT_EQ(call("WriteLcCfg", c.in).text, c.reply);
  }
  EXPECT_TRUE(g.calls.seen.empty());
  EXPECT_EQ(vb::test::count_entries(g.root.path("/app/config"), ".json"), 2) << "the list and the default only";
}

// The copy is stored even when the member refuses, and the reply is then the member's own. "B2"
// shows this: the peer answers "refused", yet its device_config.json holds "{}".
TEST(LcMethods, WriteLcCfgKeepsALocalControllersCopyUnderItsNumberAndForwardsIt) {
  GroupSite g;
  g.calls.reply = R"({"result":"ok"})";
  const std::string port = R"({"dev_cfg":{"di":{"attr":[{"name":"DI1","disp_name":"Door","ncno":0}]},)"
                           R"("do":{"attr":[{"name":"DO1","disp_name":"Fan"}]}}})";
  // Named by its serial number: the copy lands under its number.
  EXPECT_EQ(call("WriteLcCfg", {"SN-B1", "port_config", port}).text, R"({"result":"ok"})");
  EXPECT_EQ(vb::test::slurp(g.member_file("B1", "port_config.json")), port);
  vb::JsonPtr dio(cJSON_Parse(vb::test::slurp(g.member_file("B1", "DIO_BRELOX_CFG_MODBUS.json")).c_str()));
  ASSERT_TRUE(dio) << "the member's DI/DO template";
  // One input and one output in the port configuration give one entry in each register list.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dio.get(), "read_reg")), 1);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dio.get(), "write_reg")), 1);
  EXPECT_FALSE(vb::test::exists(g.root.path("/app/config/lc_devs/SN-B1")));
  // A serial number that is a path names no directory either.
  g.calls.reply = R"({"result":"error","info":"refused"})";
  EXPECT_EQ(call("WriteLcCfg", {"../../x", "device_config", "{}"}).text, g.calls.reply);
  EXPECT_EQ(vb::test::slurp(g.member_file("B2", "device_config.json")), "{}");
  // Used as a directory name, the serial number would lead from lc_devs/../../x to /app/x.
  EXPECT_FALSE(vb::test::exists(g.root.path("/app/x")));
  // Only a port configuration produces the DI/DO template; this member was sent a device_config.
  EXPECT_FALSE(vb::test::exists(g.member_file("B2", "DIO_BRELOX_CFG_MODBUS.json")));
  // The member does not answer.
  g.calls.reply.clear();
  EXPECT_EQ(call("WriteLcCfg", {"B1", "device_config", "{}"}).text, error_info("UA client calling write_cfg error"));
  EXPECT_EQ(g.calls.seen, (std::vector<std::string>{"write opc.tcp://192.168.7.21:4841 port_config " + port,
                                                    "write opc.tcp://192.168.7.22:4841 device_config {}",
                                                    "write opc.tcp://192.168.7.21:4841 device_config {}"}));
}

// "reboot" sets the first flag and "restart" the second. The upgrade and template commands go to
// the agent, whose text is returned as it is, or an "ok" object if it gave none. "shutdown" is not
// a known command and fails without any call.
TEST(LcMethods, LcAgentSetRebootsThroughDiscoveryAndForwardsToTheAgent) {
  GroupSite g;
  struct Case {
    std::string command;
    int result;
    std::string agent_reply;
    std::string seen;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"reboot", 0, "", "reboot B1 10", R"({"result":"ok"})"},
      {"restart", 0, "", "reboot B1 01", R"({"result":"ok"})"},
      {"reboot", -1, "", "reboot B1 10", R"({"result":"error"})"},
      {"upgrade", 0, "upgrading", "cmd B1 upgrade", "upgrading"},
      {"templatesync", 0, "", "cmd B1 templatesync", R"({"result":"ok"})"},
      {"upgraden", -1, "", "cmd B1 upgraden", R"({"result":"error"})"},
      {"shutdown", 0, "", "", R"({"result":"error"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    g.calls.seen.clear();
    g.calls.result = c.result;
    g.calls.reply = c.agent_reply;
    EXPECT_EQ(call("lcAgentSet", {"B1", c.command}).text, c.reply);
    EXPECT_EQ(g.calls.seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
  }
  // Two of the rows fail, but only one of them logs this line.
  EXPECT_EQ(g.program("Device with 编号 not found: B1"), 1);
  EXPECT_EQ(call("lcAgentSet", {"B1"}).text,
            R"({"result":"error","info":"input name list:"restart,reboot,upgrade,upgraden,templatesync"})");
  // Only the first 255 bytes of the name are used.
  g.calls.seen.clear();
  g.calls.result = 0;
  // Unlike the configuration methods, this one shortens a long name instead of refusing it. The
  // name is in no member list either, yet the call is made.
  call("lcAgentSet", {std::string(300, 'n'), "reboot"});
  EXPECT_EQ(g.calls.seen, std::vector<std::string>{"reboot " + std::string(255, 'n') + " 10"});
}

}  // namespace

// With the group's own member calls (no doubles): "ReadLcCfg" and
// "WriteLcCfg" of a local controller reach its management server, here the
// node-opcua fake agent on the member port of VANTOR_LC_AGENT_PORT.
TEST(LcMethods, TheMemberMethodsReachAnAgent) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  GroupSite g;
  // Replaces the doubles that GroupSite has just installed; its destructor still restores the
  // calls saved before them.
  vb::group::member_call_seams() = vb::group::default_member_call_seams();
  // The "host" user gets the peer password of the settings. The configuration is a JSON text
  // inside a JSON string, hence the escaped quotes.
  vb::test::group::FakeAgent agent(
      g.root.path("/agent.json"), std::string(R"({"users": {"host": ")") + vb::settings::ua_peer_password() +
                                      R"("}, "cfg": {"device_config": "{\"dev_class\":[]}"}})");
  ASSERT_GT(agent.port(), 0);
  // Must be set before the first member call, so that the agent's own port is used in place of
  // 4841.
  vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", std::to_string(agent.port()).c_str());
  // The list is replaced by a single member on the loopback address, where the agent listens, and
  // takes effect only with the reload.
  vb::test::spit(g.root.path("/app/config/ems_lc_list.json"), R"({"devices":[
      {"no":"B1","name":"Cab1","sn":"SN-B1","type":"lc","disabled":0,"ipaddr":"127.0.0.1"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  EXPECT_EQ(call("ReadLcCfg", {"B1", "device_config"}).text, R"({"dev_class":[]})");
  EXPECT_EQ(call("WriteLcCfg", {"B1", "port_config", R"({"ports":[]})"}).text, R"({"result":"ok"})");
  // The agent's record is polled for up to five seconds, as it need not be there the moment the
  // reply arrives.
  EXPECT_TRUE(agent.wait_count(R"(CALL ReadCfg ["device_config"])", 1, std::chrono::seconds(5)));
  EXPECT_TRUE(agent.wait_count(R"(CALL WriteCfg ["port_config","{\"ports\":[]}"])", 1, std::chrono::seconds(5)));
}
