// The north-interface methods of the System object on a fixture north
// settings file: the point-map generator's protocol, storing and deleting
// station MQTT channels, the north control owner, the link states, and the
// brokers' passwords kept out of every log line.
#include "uaserver/north_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "handler_call.h"
#include "north/north.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "uaserver/cloud_seams.h"

namespace {

using vb::test::HandlerReply;

// Runs the handler straight from its method table row. With the default empty list the handler
// gets no input at all, which the tests below treat as a different case from one empty string.
HandlerReply call(const char *method, const std::vector<std::string> &inputs = {}) {
  return vb::test::call_text_handler(vb::test::method_row(method).handler, inputs);
}

// Holds no character that JSON would escape, so a plain text search finds it in the settings file
// or in a log line exactly as written here.
constexpr const char *kSecret = "br0ker-Pa55";

// What the doubles of the generator and the cloud report saw.
struct Seen {
  std::vector<int> protocols;
  int reports = 0;
};
// The doubles are free functions with no context argument, so they reach the running test's record
// through this pointer. It is set only while a NorthSite lives, which allows one NorthSite at a
// time.
Seen *g_seen = nullptr;

// Records the protocol before judging it, so a test also sees the numbers that are refused. On
// refusal the output buffer is left untouched.
int fake_create_north_cfg(int protocol, char *out) {
  g_seen->protocols.push_back(protocol);
  if (protocol < 1 || protocol > 3) return -1;
  std::snprintf(out, NORTH_CFG_REPLY_SIZE, R"({"result":"0","path":"north_%d.xlsx"})", protocol);
  return 0;
}

void fake_report() { ++g_seen->reports; }

// A scratch root with the fixture file (two standard channels, one holding
// a password, and one custom channel), every log line captured, the
// doubles installed and the north state cleared.
class NorthSite {
 public:
  // The seams are copied in the initializer list, before the body overwrites them; the destructor
  // depends on these copies to put the real functions back.
  NorthSite() : saved_north_(vb::north::north_seams()), saved_cloud_(vb::uaserver::cloud_seams()) {
    // The most talkative level lets debug lines reach the capture too; otherwise the password test
    // could miss a line that prints it.
    g_ems_log_level = LOG_DEBUG;
    g_seen = &seen;
    vb::north::north_seams().create_north_cfg = fake_create_north_cfg;
    vb::uaserver::cloud_seams().mqtt_ovra2_report_all_ems_on_north_control_changed = fake_report;
    northcfg_change = false;
    north_g_reflush_all_plan = 0;
    // Matches the north_control of the fixture file and gives ChangeControl a known "before" value
    // to log.
    set_north_control(-1);
    for (std::atomic<int> &s : north_conn_status) s = 0;
    // The standard indexes 0 and 3 leave a gap, so index 3 sits at array position 1 and a lookup
    // by position would show up as a wrong result. The custom entry carries no index, because
    // those channels are addressed by position, counted from 10.
    vb::test::spit(file(), std::string(R"({"standard":[)") +
                               R"({"index":0,"enable":1,"host":"10.1.1.1","port":1883,"password":")" + kSecret +
                               R"("},{"index":3,"enable":0,"host":"10.1.1.3","port":"1883"}],)" +
                               R"("custom":[{"enable":1,"host":"10.1.1.10","port":1883}],"north_control":-1})");
  }
  // The seams go back before g_seen is cleared, so no double can be called with a null record.
  ~NorthSite() {
    vb::north::north_seams() = saved_north_;
    vb::uaserver::cloud_seams() = saved_cloud_;
    g_seen = nullptr;
    g_ems_log_level = saved_level_;
    set_north_control(-1);
  }
  std::string file() const { return root.path("/app/config/north/mqtt_north_cfg.json"); }
  // Parses the file afresh at each call, so a test sees what is on disk now. The result is null
  // when the text is not JSON.
  vb::JsonPtr stored() const { return vb::JsonPtr(cJSON_Parse(vb::test::slurp(file()).c_str())); }
  // The compact print of member key of the stored file.
  std::string stored_member(const char *key) const {
    vb::JsonPtr j = stored();
    const cJSON *m = j ? cJSON_GetObjectItem(j.get(), key) : nullptr;
    return m != nullptr ? std::string(vb::JsonText(cJSON_PrintUnformatted(m)).get()) : "<none>";
  }
  bool logged_anywhere(const std::string &needle) const {
    for (const vb::LogLine &l : log.lines())
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }

  vb::test::TempRoot root;
  vb::LogCapture log;
  Seen seen;

 private:
  // This initializer runs before the constructor body raises the level, so it holds the level from
  // outside the test.
  int saved_level_ = g_ems_log_level;
  vb::north::north_seams_t saved_north_;
  vb::uaserver::cloud_seams_t saved_cloud_;
};

TEST(NorthMethods, CreateNorthcfgReadsTheProtocolByNumberOrName) {
  NorthSite n;
  struct Case {
    std::string input;
    int protocol;
    std::string reply;
  };
  // Names match by exact case: "Modbus" is no known name and reaches the generator as 0. A number
  // is passed on without a range check, so it is the generator that refuses 7. Both still return 0
  // and tell of the failure in the reply text.
  const std::vector<Case> cases = {
      {"modbus", 2, R"({"result":"0","path":"north_2.xlsx"})"},
      {"modbustcp", 2, R"({"result":"0","path":"north_2.xlsx"})"},
      {"mqtt", 1, R"({"result":"0","path":"north_1.xlsx"})"},
      {"iec104", 3, R"({"result":"0","path":"north_3.xlsx"})"},
      {"3", 3, R"({"result":"0","path":"north_3.xlsx"})"},
      {"7", 7, R"({"result":"1","path":""})"},
      {"Modbus", 0, R"({"result":"1","path":""})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // Emptied for each case, so the comparison below proves exactly one generator call.
    n.seen.protocols.clear();
    const HandlerReply r = call("CreateNorthcfg", {c.input});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.reply);
    EXPECT_EQ(n.seen.protocols, std::vector<int>{c.protocol});
  }
  // No input, or one past its 255 bytes: Bad, no reply, no generator.
  n.seen.protocols.clear();
  for (const std::string &in : {std::string(), std::string(256, '1')}) {
    const HandlerReply r = call("CreateNorthcfg", {in});
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.outputs, 0);
  }
  EXPECT_TRUE(n.seen.protocols.empty());
}

TEST(NorthMethods, WriteMQTTcfgReplacesOrAppendsByIndexAndTellsTheChannels) {
  NorthSite n;
  struct Case {
    std::string index;
    std::string json;
    std::string standard;  // afterwards
    std::string custom;
  };
  const std::string s0 =
      R"({"index":0,"enable":1,"host":"10.1.1.1","port":1883,"password":")" + std::string(kSecret) + R"("})";
  // The cases run in order on one file, each building on the one before: index 5 is appended after
  // the h3 entry that the first case stored, and channel 10 is replaced beside the c12 that the
  // third case added.
  const std::vector<Case> cases = {
      // "standard" holds index 3: replaced in place.
      {"3", R"({"index":3,"enable":1,"host":"h3"})", "[" + s0 + R"(,{"index":3,"enable":1,"host":"h3"}])",
       R"([{"enable":1,"host":"10.1.1.10","port":1883}])"},
      // No index 5 yet: appended.
      {"5", R"({"index":5,"host":"h5"})", "[" + s0 + R"(,{"index":3,"enable":1,"host":"h3"},{"index":5,"host":"h5"}])",
       R"([{"enable":1,"host":"10.1.1.10","port":1883}])"},
      // Channel 12 while "custom" holds one: appended as its position 1 (channel 11).
      {"12", R"({"host":"c12"})", "", R"([{"enable":1,"host":"10.1.1.10","port":1883},{"host":"c12"}])"},
      // Channel 10 is position 0: replaced.
      {"10", R"({"host":"c10"})", "", R"([{"host":"c10"},{"host":"c12"}])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    // Lowered each time, so that every case proves its own write raised it.
    northcfg_change = false;
    const HandlerReply r = call("WriteMQTTcfg", {c.index, c.json});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"result":"ok"})");
    EXPECT_TRUE(northcfg_change.load());
    // An empty expectation means the case writes to "custom" and "standard" is not compared.
    if (!c.standard.empty()) {
      EXPECT_EQ(n.stored_member("standard"), c.standard);
    }
    EXPECT_EQ(n.stored_member("custom"), c.custom);
  }
  // The member checks above reparse and print compactly, which hides the layout, so the raw text
  // is looked at here.
  EXPECT_NE(vb::test::slurp(n.file()).find('\n'), std::string::npos) << "formatted print";
}

TEST(NorthMethods, WriteMQTTcfgAnswersErrorWhenNothingWasStored) {
  NorthSite n;
  const std::string before = vb::test::slurp(n.file());
  // Not the settings format: the file stays, the channels are not told.
  for (const std::vector<std::string> &in : std::vector<std::vector<std::string>>{
           {"3", "not json"}, {"3", ""}, {"3", "{\"host\":\"" + std::string(1020, 'h') + "\"}"}}) {
    // The third input is well-formed JSON of 1031 bytes, so it is refused for its length and not
    // for its syntax.
    EXPECT_EQ(call("WriteMQTTcfg", in).text, "输入正确格式的配置");
  }
  EXPECT_EQ(vb::test::slurp(n.file()), before);
  // Storing fails: the reply says so and the channels are not told.
  struct Case {
    std::string file;  // "" no file
    std::string index;
  };
  // Appending needs an array that already holds a channel: index 3 fails on an empty "standard"
  // and 10 on an empty "custom", although index 5 was appended to a filled array in the test
  // above.
  const std::vector<Case> cases = {
      {"", "3"},
      {"{broken", "3"},
      {R"({"standard":[],"custom":[{"host":"c"}],"north_control":0})", "3"},  // no first channel in an empty array
      {R"({"standard":[{"index":0}],"north_control":0})", "11"},              // no "custom"
      {R"({"standard":[{"index":0}],"custom":[],"north_control":0})", "10"},
      {R"({"custom":[{"host":"c"}],"north_control":0})", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " index " + c.index);
    if (c.file.empty())
      std::remove(n.file().c_str());
    else
      vb::test::spit(n.file(), c.file);
    northcfg_change = false;
    EXPECT_EQ(call("WriteMQTTcfg", {c.index, R"({"host":"x"})"}).text, R"({"result":"error"})");
    EXPECT_FALSE(northcfg_change.load());
    // The removed file reads as empty text, so this one comparison also covers the first case.
    EXPECT_EQ(vb::test::slurp(n.file()), c.file);
  }
}

TEST(NorthMethods, DeleteMQTTcfgRemovesAStandardChannelOnly) {
  NorthSite n;
  EXPECT_EQ(call("DeleteMQTTcfg", {"3"}).text, R"({"result":"ok"})");
  vb::JsonPtr after = n.stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(after.get(), "standard")), 1);
  // Channel 10 lives in "custom", which is never deleted from.
  const std::string custom = n.stored_member("custom");
  EXPECT_EQ(call("DeleteMQTTcfg", {"10"}).text, "该通道不允许删除");
  // Channel 3 went with the first call, so a repeated delete gets the same refusal as a custom
  // channel.
  EXPECT_EQ(call("DeleteMQTTcfg", {"3"}).text, "该通道不允许删除");
  EXPECT_EQ(n.stored_member("custom"), custom);
  EXPECT_EQ(n.log.count(vb::LOG_STREAM_PROGRAM, "未找到index为 [10] 的通道"), 1);
  // Unlike a write, a delete does not raise the change flag.
  EXPECT_FALSE(northcfg_change.load());
  EXPECT_EQ(call("DeleteMQTTcfg").text, "输入正确格式的配置");
  std::remove(n.file().c_str());
  EXPECT_EQ(call("DeleteMQTTcfg", {"0"}).text, R"({"result":"error"})");
}

TEST(NorthMethods, ChangeControlSetsTheOwnerAndStoresItWhereItCan) {
  NorthSite n;
  const HandlerReply r = call("ChangeControl", {"1"});
  EXPECT_EQ(r.text, R"({"result":"ok"})");
  EXPECT_EQ(get_north_control(), 1);
  EXPECT_EQ(n.stored_member("north_control"), "1");
  EXPECT_EQ(n.stored_member("custom"), R"([{"enable":1,"host":"10.1.1.10","port":1883}])") << "the rest stays";
  // A change of owner also asks for the plans to be refreshed, through this flag.
  EXPECT_EQ(north_g_reflush_all_plan.load(), 1);
  EXPECT_EQ(n.seen.reports, 1);
  EXPECT_EQ(n.log.count(vb::LOG_STREAM_BUSINESS, "[北向]:北向投切改变，改变后投切索引为：[1]"), 1);
  EXPECT_EQ(n.log.count(vb::LOG_STREAM_PROGRAM, "before change :-1"), 1);
  EXPECT_EQ(n.log.count(vb::LOG_STREAM_PROGRAM, "after change :1"), 1);

  // Without the file (or without its member) the owner still changes.
  std::remove(n.file().c_str());
  EXPECT_EQ(call("ChangeControl", {"0"}).text, R"({"result":"ok"})");
  EXPECT_EQ(get_north_control(), 0);
  EXPECT_FALSE(vb::test::exists(n.file()));
  vb::test::spit(n.file(), R"({"standard":[]})");
  EXPECT_EQ(call("ChangeControl", {"-1"}).text, R"({"result":"ok"})");
  EXPECT_EQ(get_north_control(), -1);
  // A missing north_control member is not added; the file stays byte for byte as it was.
  EXPECT_EQ(vb::test::slurp(n.file()), R"({"standard":[]})");
  EXPECT_EQ(n.log.count(vb::LOG_STREAM_PROGRAM, "north_control field not found"), 1);
  // One report for each of the three accepted changes, whether or not the owner could be stored.
  EXPECT_EQ(n.seen.reports, 3);

  EXPECT_EQ(call("ChangeControl").text, R"({"result":"error"})");
  EXPECT_EQ(call("ChangeControl", {std::string(16, '1')}).text, R"({"result":"error"})");
  // Neither refused call moved the owner from the -1 set before; sixteen digits are too long to be
  // taken as a number.
  EXPECT_EQ(get_north_control(), -1);
}

TEST(NorthMethods, ABrokerPasswordReachesNoLogLine) {
  NorthSite n;
  // The password goes in through a replaced standard channel and an appended custom one, and the
  // channel 0 deleted below carries it from the fixture, so each method that rewrites the file
  // handles it.
  const std::string channel = R"({"index":3,"host":"10.1.1.3","user":"u","password":")" + std::string(kSecret) + "\"}";
  EXPECT_EQ(call("WriteMQTTcfg", {"3", channel}).text, R"({"result":"ok"})");
  EXPECT_EQ(call("WriteMQTTcfg", {"12", channel}).text, R"({"result":"ok"})");
  EXPECT_EQ(call("ChangeControl", {"2"}).text, R"({"result":"ok"})");
  EXPECT_EQ(call("DeleteMQTTcfg", {"0"}).text, R"({"result":"ok"})");
  // Without this check the search of the log could pass merely because the password had never been
  // kept.
  EXPECT_NE(vb::test::slurp(n.file()).find(kSecret), std::string::npos) << "stored, as the channels need it";
  EXPECT_FALSE(n.logged_anywhere(kSecret));
  // Shows that the input line was logged and captured, so the password's absence above means
  // something.
  EXPECT_GT(n.log.count(vb::LOG_STREAM_PROGRAM, "input[1].data: channel 3"), 0) << "the index and length instead";
}

TEST(NorthMethods, GetNorthcfgAndTheLinkStates) {
  NorthSite n;
  EXPECT_EQ(call("GetNorthcfg").text, vb::test::slurp(n.file()));
  north_conn_status[0] = 1;
  north_conn_status[2] = 2;
  north_conn_status[9] = 1;
  struct Case {
    std::string index;
    std::string reply;
  };
  // Indexes 0 to 9 are valid and the state is returned as text, so 2 stays "2". Sixteen zeros
  // would read as channel 0, so that input is refused for its length.
  for (const Case &c : std::vector<Case>{{"0", R"({"result":"1"})"},
                                         {"1", R"({"result":"0"})"},
                                         {"2", R"({"result":"2"})"},
                                         {"9", R"({"result":"1"})"},
                                         {"10", R"({"result":"error"})"},
                                         {"-1", R"({"result":"error"})"},
                                         {"", R"({"result":"error"})"},
                                         {std::string(16, '0'), R"({"result":"error"})"}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(call("GetNorthConnStatus", {c.index}).text, c.reply);
  }
  std::remove(n.file().c_str());
  const HandlerReply missing = call("GetNorthcfg");
  // The call itself succeeds when the file is gone; only the reply text carries the error.
  EXPECT_EQ(missing.rc, 0);
  EXPECT_EQ(missing.text, R"({"result":"error"})");
}

}  // namespace
