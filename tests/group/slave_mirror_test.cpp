// A group master's mirror of a slave controller, against the node-opcua
// fake agent as the slave on loopback: the text helpers, the getters of a
// record without a connection, the refused addresses, the mirror devices
// (no "EMS", numbers that collide after the cut), their point lists and
// limits, the sub-types from the slave's tree (its own number first), the
// cabinet name, the device configuration with the group, the notifications,
// the thread with mirroring on and off across a restart of the slave, a
// write to a mirror tag, and readers of every getter while the slave
// restarts every second.
#include "group/slave_mirror.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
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
#include "group/fake_agent.h"
#include "group/group.h"
#include "group/member_entry.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

using vb::test::eventually;
using vb::test::group::FakeAgent;
using namespace std::chrono_literals;

namespace {

// ---- texts the slave answers ----

struct point {
  std::string name;
  // In the slave's texts 1 makes a floating point tag and 0 an integer one.
  int type = 1;
};

// The returned array has no owner yet: the caller hangs it into an object, which then frees it.
// Without full a point carries only its name and type, which keeps a list of thousands short and
// leaves the other members missing for the reader.
cJSON *points_json(const std::vector<point> &pts, bool full) {
  cJSON *a = cJSON_CreateArray();
  for (const point &p : pts) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "NAME", p.name.c_str());
    if (full) {
      cJSON_AddStringToObject(o, "DISP", (p.name + " shown").c_str());
      cJSON_AddNumberToObject(o, "TYPE", p.type);
      cJSON_AddNumberToObject(o, "SCALE", 0.1);
      cJSON_AddNumberToObject(o, "PROPERTY", 2);
      cJSON_AddStringToObject(o, "DESC", "0:off;1:on");
    } else {
      cJSON_AddNumberToObject(o, "TYPE", p.type);
    }
    cJSON_AddItemToArray(a, o);
  }
  return a;
}

// The four lists end up in different places: setting becomes the read-write tags, alarm and data
// together the read-only ones, and of status only the points with Online in their name are kept.
struct sort_dev {
  std::string type, no, disp;
  std::vector<point> setting, alarm, data, status;
};

// A "node_sort" text (one line).
std::string node_sort(const std::vector<sort_dev> &devs, bool full = true) {
  // Only the outer array needs an owner; each object added to it is freed along with it.
  vb::JsonPtr a(cJSON_CreateArray());
  for (const sort_dev &d : devs) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "TYPE", d.type.c_str());
    cJSON_AddStringToObject(o, "DEV_NO", d.no.c_str());
    cJSON_AddStringToObject(o, "DISP", d.disp.c_str());
    // Sent empty, so a device's sub-type in these tests can come only from the "dev_tree" text.
    cJSON_AddStringToObject(o, "CHILD_TYPE", "");
    cJSON_AddItemToObject(o, "SETTING", points_json(d.setting, full));
    cJSON_AddItemToObject(o, "ALARM", points_json(d.alarm, full));
    cJSON_AddItemToObject(o, "DATA", points_json(d.data, full));
    cJSON_AddItemToObject(o, "STATUS", points_json(d.status, full));
    cJSON_AddItemToArray(a.get(), o);
  }
  vb::JsonText t(cJSON_PrintUnformatted(a.get()));
  return t.get();
}

// The four point lists start empty; a test fills the ones it needs on the returned copy.
sort_dev dev(const std::string &type, const std::string &no) { return {type, no, no + " shown", {}, {}, {}, {}}; }

// The agent's spec: logins, variables (JSON objects) and ReadCfg answers.
std::string agent_spec(const std::string &variables, const std::vector<std::pair<std::string, std::string>> &cfg) {
  // The ReadCfg answers are JSON texts inside JSON, so cJSON builds this object and escapes their
  // quotes. The variables are pasted as they are and must already be objects separated by commas.
  vb::JsonPtr c(cJSON_CreateObject());
  for (const auto &[par, text] : cfg) cJSON_AddStringToObject(c.get(), par.c_str(), text.c_str());
  vb::JsonText ct(cJSON_PrintUnformatted(c.get()));
  return std::string(R"({"users": {"host": ")") + vb::settings::ua_peer_password() + R"("}, "variables": [)" +
         variables + R"(], "cfg": )" + ct.get() + "}";
}

// PCS1 has a sub-type and BMS1 has no entry, so one tree serves both outcomes. It is compared
// character for character with what the getter returns, so its spacing matters.
constexpr const char *kTree = R"({"dev_tree":[{"no":"EMS","type":"EMS","dev_tree":[{"no":"PCS1","type":"PCS","subtype":"PCS_A"}]}]})";
constexpr const char *kGroupInfo = R"({"dev_tree":[{"no":"LC2","dev_tree":[]}]})";
// Neither device has a "group" member, so one found later must have been added on the master's
// side.
constexpr const char *kDevInfo = R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","name":"Pcs"}]},{"type":"BMS","devs":[{"no":"BMS1"}]}]})";

// A null tree prints as no text and gives "", so a failed parse shows as a mismatch instead of a
// crash.
std::string dump(const cJSON *j) {
  vb::JsonText t(cJSON_PrintUnformatted(j));
  return t ? t.get() : "";
}

// The first byte gives the length of a character: "中" is E4 B8 AD, E4 >> 4 is 14, so three bytes,
// and the other two must have the form 10xxxxxx.
bool valid_utf8(const std::string &s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A length of 0 is a byte that cannot start a character; running past the end is a character
    // cut in two.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The cache holds the number in the form of the tag's own type, so the type decides which member
// is read.
double value_of(const tag_t *t) {
  return t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
}

class SlaveMirror : public ::testing::Test {
 protected:
  SlaveMirror() {
    // Many tests count log lines, so the finest level is on. The member levels_ was built before
    // this body ran and has noted the level from before.
    g_ems_log_level = LOG_DEBUG;
    vb::tagdb::make_root();
  }
  ~SlaveMirror() override {
    // The records go first, while the agent, the database and the log capture are still there;
    // members are destroyed only after this body.
    for (slave_ems_s *s : records_) vb::group::slave_ems_free_for_test(s);
    if (HasFailure()) {
      const auto lines = log_.lines();
      // Only the last 80 lines are shown: of 200, those from index 120 on. The comparison keeps
      // the unsigned subtraction from wrapping when there are fewer.
      for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
    }
  }

  // The agent as the slave, and the slave port set to its port.
  void start_agent(const std::string &spec) {
    // An ASSERT in a helper leaves only the helper. Callers therefore wrap these helpers in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on without an agent.
    agent_ = std::make_unique<FakeAgent>(root_.path("/agent_spec.json"), spec);
    ASSERT_GT(agent_->port(), 0);
    port_env_.emplace("VANTOR_SLAVE_UA_PORT", std::to_string(agent_->port()).c_str());
  }
  void answer(const std::string &par, const std::string &text) {
    // Waiting for the agent's "CFG" line makes sure that the next read gets the new text. The
    // command is a single line, so the text must not contain a line break.
    ASSERT_FALSE(agent_->ask("cfg " + par + " " + text, "CFG " + par).empty()) << par;
  }
  slave_ems_s *record(int en_data_sub, const char *url = "127.0.0.1") {
    // Each record is LC2 with the name Cab2, matching the entry in members_. It is noted in
    // records_ so that the destructor frees it even when an assertion ends the test early.
    slave_ems_s *s = new_slave_ems(url, "LC2", "Cab2", en_data_sub);
    records_.push_back(s);
    return s;
  }
  // The steps of one connection up to the mirror tags, on the test's thread.
  void build(slave_ems_s *s, int dev_ret = 0) {
    // The order is fixed: devices are made from the "node_sort" text that slave_ems_get_cfg reads,
    // and tags need their devices. With an expected failure in dev_ret the tags are not tried.
    ASSERT_EQ(slave_ems_connect(s), 0);
    slave_ems_get_cfg(s);
    ASSERT_EQ(slave_ems_creat_dev(s), dev_ret);
    if (dev_ret == 0) {
      ASSERT_EQ(slave_ems_creat_dev_tag(s), 0);
    }
  }
  int logged(const std::string &needle) const { return log_.count(vb::LOG_STREAM_PROGRAM, needle); }
  // The inputs of the last "CALL WriteCfg" line whose first input is name.
  std::string last_write_cfg(const std::string &name) const {
    // The inputs arrive as a JSON array of name and content. Each match overwrites the one before,
    // so the latest call wins; without a match the result is empty.
    std::string content;
    for (const auto &l : agent_->lines("CALL WriteCfg ")) {
      vb::JsonPtr in(cJSON_Parse(l.text.c_str() + std::strlen("CALL WriteCfg ")));
      const cJSON *n = cJSON_GetArrayItem(in.get(), 0), *c = cJSON_GetArrayItem(in.get(), 1);
      if (cJSON_IsString(n) && name == n->valuestring && cJSON_IsString(c)) content = c->valuestring;
    }
    return content;
  }
  static tag_t *tag(const std::string &key) { return find_tag_by_name(vb::tagdb::make_root(), key.c_str()); }

  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::test::EmptyDatabase db_;
  vb::LogCapture log_;
  // The list holds the one slave of these tests, under the same number as the records. The cabinet
  // name sent to the slave is looked up here.
  vb::ScopedLcList members_{{vb::test::group::member_entry("LC2", "Cab2", eLC_TYPE_EMS, "127.0.0.1")}};
  // Optional because the port is known only once the agent listens; until then the setting is left
  // alone.
  std::optional<vb::test::ScopedEnv> port_env_;
  std::unique_ptr<FakeAgent> agent_;
  std::vector<slave_ems_s *> records_;
};

}  // namespace

// ---- text helpers ----

TEST(SlaveMirrorText, PrefixGroupAndNumberHelpers) {
  {
    vb::LogCapture cap;
    // The prefix depends on the key and on the value being a string: "no" gets "LC2." and "name"
    // gets "Cab2." at any depth, while the number 7 and the value "no" under "model" stay as they
    // are.
    vb::JsonPtr t(string_to_json_and_add_prefix(
        R"({"dev_class":[{"type":"PCS","no":7,"devs":[{"no":"PCS1","name":"Pcs","model":"no","sub":{"no":"X","name":3}}]}],"name":"top"})",
        "LC2", "Cab2"));
    ASSERT_TRUE(t);
    EXPECT_EQ(dump(t.get()),
              R"({"dev_class":[{"type":"PCS","no":7,"devs":[{"no":"LC2.PCS1","name":"Cab2.Pcs","model":"no","sub":{"no":"LC2.X","name":3}}]}],"name":"Cab2.top"})");
    EXPECT_EQ(string_to_json_and_add_prefix("{not json", "LC2", "Cab2"), nullptr);
    EXPECT_EQ(string_to_json_and_add_prefix(nullptr, "LC2", "Cab2"), nullptr);
    // Both the broken text and the null pointer are logged, so two lines are expected.
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "cjSON parse faild"), 2);
  }
  {
    // A class needs both a "type" and an array of "devs" for its devices to get the group, and an
    // older group is replaced. An empty "dev_class" array still gives a text; a "dev_class" that
    // is no array gives none.
    const struct {
      const char *in;
      const char *out;  // compact; nullptr: none
    } rows[] = {
        {R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1"},{"no":"PCS2","group":"old"}]},{"devs":[{"no":"B"}]},{"type":"M","devs":{}}]})",
         R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","group":"LC2"},{"no":"PCS2","group":"LC2"}]},{"devs":[{"no":"B"}]},{"type":"M","devs":{}}]})"},
        {R"({"dev_class":[]})", R"({"dev_class":[]})"},
        {R"({"dev_class":{}})", nullptr},
        {R"({"devs":[]})", nullptr},
        {"[1,2]", nullptr},
        {"not json", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &r : rows) {
      char *out = add_group_to_devices(r.in, "LC2");
      if (r.out == nullptr) {
        EXPECT_EQ(out, nullptr) << (r.in ? r.in : "NULL");
      } else {
        ASSERT_NE(out, nullptr) << r.in;
        // The result is printed with line breaks, so it is parsed and printed compactly before it
        // is compared.
        EXPECT_NE(std::strchr(out, '\n'), nullptr) << "formatted";
        vb::JsonPtr j(cJSON_Parse(out));
        EXPECT_EQ(dump(j.get()), r.out);
      }
      // The text belongs to the caller and comes from malloc. In the rows without a result this
      // frees a null pointer, which does nothing.
      std::free(out);
    }
  }
  {
    // The cut goes through the first dot: "LC2.PCS1.P" leaves "PCS1.P" and "LC2." leaves an empty
    // text. Without a dot the whole text is copied.
    const struct {
      const char *in, *out;
    } rows[] = {{"LC2.PCS1", "PCS1"}, {"LC2.PCS1.P", "PCS1.P"}, {"PCS1", "PCS1"}, {"LC2.", ""}, {"", ""}, {nullptr, nullptr}};
    for (const auto &r : rows) {
      char *out = remove_slave_ems_no(r.in);
      if (r.out == nullptr) {
        EXPECT_EQ(out, nullptr);
      } else {
        EXPECT_STREQ(out, r.out) << r.in;
      }
      std::free(out);
    }
  }
  {
    // What is removed is the part together with the dot after it, and only its first occurrence:
    // "LC2.PCS1.PCS1.P" keeps the second PCS1. In "LC2.PCS1" no dot follows, so nothing is
    // removed.
    const struct {
      const char *no, *tag, *out;
    } rows[] = {{"LC2.PCS1.P", "PCS1", "LC2.P"},   {"LC2.PCS1.PCS1.P", "PCS1", "LC2.PCS1.P"},
                {"LC2.PCS1", "PCS1", "LC2.PCS1"}, {"LC2.PCS1", "", "LC2.PCS1"},
                {"LC2.PCS1", "BMS", "LC2.PCS1"},  {nullptr, "x", nullptr},
                {"x", nullptr, nullptr}};
    for (const auto &r : rows) {
      char *out = remove_substring(r.no, r.tag);
      if (r.out == nullptr) {
        EXPECT_EQ(out, nullptr);
      } else {
        EXPECT_STREQ(out, r.out) << r.no << " - " << r.tag;
      }
      std::free(out);
    }
  }
  {
    // The function frees the elements as well as the array, so both must come from malloc. A null
    // array is accepted whatever the count.
    char **p = static_cast<char **>(std::malloc(2 * sizeof(char *)));
    p[0] = static_cast<char *>(std::malloc(4));
    p[1] = static_cast<char *>(std::malloc(4));
    EXPECT_EQ(free_char_p_array(p, 2), 0);  // freed (the sanitizer sees a leak otherwise)
    EXPECT_EQ(free_char_p_array(nullptr, 3), 0);
  }
  {
    vb::JsonPtr j(cJSON_Parse(R"({"a":1})"));
    testing::internal::CaptureStdout();
    print_cjson(j.get(), 0);
    print_cjson(j.get(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The compact form has 7 characters and a line break, so the first 8 characters are exactly
    // the first call's output. The tab looked for below occurs only in the formatted form.
    EXPECT_EQ(out.substr(0, 8), "{\"a\":1}\n");
    EXPECT_NE(out.find("\"a\":\t1"), std::string::npos) << out;
    testing::internal::CaptureStderr();
    print_cjson(nullptr, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: NULL cJSON pointer\n");
  }
}

// ---- the record without a connection ----

TEST_F(SlaveMirror, ARecordWithoutAConnectionAnswersNothing) {
  EXPECT_EQ(slave_ems_get_dev_info(nullptr), nullptr);
  EXPECT_EQ(slave_ems_get_dev_tree(nullptr), nullptr);
  EXPECT_EQ(slave_ems_get_dev_group_info(nullptr), nullptr);
  EXPECT_EQ(slave_ems_get_dev_node_sort(nullptr), nullptr);
  EXPECT_EQ(slave_ems_get_dev(nullptr, "LC2.PCS1"), nullptr);
  // An unknown device counts as online, so 1 alone does not prove that a device is mirrored.
  EXPECT_EQ(slave_ems_get_dev_oline(nullptr, "LC2.PCS1"), 1);
  // The count starts at 7 to show that the getter sets it to 0 even when it has no list to return.
  int n = 7;
  EXPECT_EQ(slave_ems_get_ro_tags(nullptr, "LC2.PCS1", &n), nullptr);
  EXPECT_EQ(n, 0);

  slave_ems_s *s = record(1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->url, "127.0.0.1");
  EXPECT_STREQ(s->no, "LC2");
  EXPECT_STREQ(s->name, "Cab2");
  EXPECT_EQ(s->en_data_sub, 1);
  EXPECT_EQ(slave_ems_get_dev_info(s), nullptr);
  EXPECT_EQ(slave_ems_get_dev_tree(s), nullptr);
  EXPECT_EQ(slave_ems_get_dev_group_info(s), nullptr);
  EXPECT_EQ(slave_ems_get_dev_node_sort(s), nullptr);
  EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), nullptr);
  EXPECT_EQ(slave_ems_get_dev(s, nullptr), nullptr);
  EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.PCS1"), 1);
  n = 7;
  EXPECT_EQ(slave_ems_get_rw_tags(s, "LC2.PCS1", &n), nullptr);
  EXPECT_EQ(n, 0);
  // The count pointer may be null.
  EXPECT_EQ(slave_ems_get_ro_tags(s, "LC2.PCS1", nullptr), nullptr);
  EXPECT_EQ(slave_ems_set_dev_group_info(s, "{}"), -1);
  EXPECT_EQ(slave_ems_set_lc_cabname(s), -1) << "no connection, no reply";
  EXPECT_EQ(slave_ems_creat_dev(s), -2) << "no node_sort";
  EXPECT_EQ(slave_ems_creat_dev_tag(s), -1) << "no node_sort";
  EXPECT_EQ(slave_ems_data_change_sub(s), -1);

  // A name is cut to 19 characters, a number to 31.
  slave_ems_s *l = new_slave_ems("10.0.0.1", std::string(40, 'N').c_str(), "a name of more than nineteen", 0);
  records_.push_back(l);
  EXPECT_EQ(std::string(l->no), std::string(31, 'N'));
  EXPECT_STREQ(l->name, "a name of more than");
}

TEST_F(SlaveMirror, NoClientForAMemberWithoutAddressOrAtThisControllersOwnServer) {
  const std::string own_port = std::to_string(vb::settings::ua_accounts().port);
  const struct {
    const char *url;
    const char *port;  // the slave port setting
    const char *why;
  } rows[] = {
      {"0.0.0.0", "4840", "the member has no address"},
      {"127.0.0.1", own_port.c_str(), "it is this controller's own server"},
  };
  for (const auto &r : rows) {
    vb::test::ScopedEnv port("VANTOR_SLAVE_UA_PORT", r.port);
    log_.clear();
    slave_ems_s *s = record(1, r.url);
    // The second call shows that the refusal holds while its reason is not logged again.
    EXPECT_EQ(slave_ems_connect(s), -1) << r.url;
    EXPECT_EQ(slave_ems_connect(s), -1) << r.url;
    EXPECT_EQ(logged(r.why), 1) << "said once: " << r.url;
    EXPECT_EQ(logged("Failed to connect"), 0) << "nothing is tried: " << r.url;
    // The thread keeps to it as well, and ends on its stop.
    ASSERT_EQ(slave_ems_start(s), 0);
    EXPECT_EQ(slave_ems_start(s), -1) << "one thread per record";
    // The thread bears the member's number as its name, which is how the tests find it and see it
    // end.
    EXPECT_TRUE(eventually([&] { return vb::test::threads_named("LC2") == 1; }));
    vb::group::slave_ems_stop_for_test(s);
    EXPECT_TRUE(vb::test::no_thread_named("LC2"));
    EXPECT_EQ(logged(r.why), 1) << r.url;
    EXPECT_EQ(slave_ems_get_dev_tree(s), nullptr);
  }
}

// ---- mirror devices and tags, step by step on the test's thread ----

TEST_F(SlaveMirror, EveryDeviceButEmsIsMirroredWhereverEmsStands) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {{"dev_tree", kTree}, {"dev_group_info", kGroupInfo}, {"dev_info", kDevInfo}})));
  slave_ems_s *s = record(1);
  // EMS stands first, in the middle, last and not at all, so that leaving it out cannot shift or
  // drop one of its neighbours.
  const std::vector<std::vector<std::string>> orders = {
      {"EMS", "PCS1", "BMS1"}, {"PCS1", "EMS", "BMS1"}, {"PCS1", "BMS1", "EMS"}, {"PCS1", "BMS1"}};
  for (const auto &order : orders) {
    std::vector<sort_dev> devs;
    // The type is the first three characters of the number, "PCS1" giving "PCS".
    for (const std::string &no : order) devs.push_back(dev(no == "EMS" ? "EMS" : no.substr(0, 3), no));
    ASSERT_NO_FATAL_FAILURE(answer("node_sort", node_sort(devs)));
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(build(s));
    const std::string what = order[0] + "," + order[1];
    device_t *pcs = slave_ems_get_dev(s, "LC2.PCS1");
    device_t *bms = slave_ems_get_dev(s, "LC2.BMS1");
    ASSERT_NE(pcs, nullptr) << what;
    ASSERT_NE(bms, nullptr) << what;
    EXPECT_EQ(slave_ems_get_dev(s, "LC2.EMS"), nullptr) << what;
    EXPECT_STREQ(pcs->disp_name, "Cab2.PCS1 shown");
    EXPECT_STREQ(pcs->dev_type, "PCS");
    EXPECT_STREQ(bms->dev_type, "BMS");
    EXPECT_EQ(pcs->chan_ptr, nullptr) << "a mirror device is on no channel";
    EXPECT_STREQ(pcs->dev_child_type, "PCS_A");
    EXPECT_EQ(bms->dev_child_type, nullptr);
    // 0 here and 1 for EMS below: a mirrored device is offline until the slave reports on it,
    // whereas a number without a mirror answers 1.
    EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.PCS1"), 0) << "no online notification yet";
    EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.EMS"), 1);
    EXPECT_STREQ(slave_ems_get_dev_tree(s), kTree);
    EXPECT_STREQ(slave_ems_get_dev_group_info(s), kGroupInfo);
    slave_ems_print(s);
    EXPECT_EQ(logged("slave_ems[127.0.0.1] dev_sum:2"), 1) << what;
    // The tree has no entry for BMS1. The failed search is logged and costs the device only its
    // sub-type.
    EXPECT_EQ(logged("Not found: LC2.BMS1"), 1) << what;
    // Cleaning takes the texts, the devices and the connection from the record, so each round
    // connects again and reads the new answer.
    clean_slave_ems(s);
    EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), nullptr);
    EXPECT_EQ(slave_ems_get_dev_tree(s), nullptr);
    EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.PCS1"), 1);
  }

  // The device configuration gets the member's group; one that is none
  // leaves dev_info NULL.
  ASSERT_NO_FATAL_FAILURE(answer("node_sort", node_sort({dev("PCS", "PCS1")})));
  // Only PCS1 is mirrored now, yet the BMS1 entry of the configuration must get the group too: the
  // text is worked on as a whole, whatever devices were made.
  ASSERT_NO_FATAL_FAILURE(build(s));
  ASSERT_NE(slave_ems_get_dev_info(s), nullptr);
  vb::JsonPtr info(cJSON_Parse(slave_ems_get_dev_info(s)));
  const cJSON *classes = cJSON_GetObjectItem(info.get(), "dev_class");
  ASSERT_EQ(cJSON_GetArraySize(classes), 2);
  // cJSON keeps an array's elements as a linked list, so child and next visit each one.
  for (const cJSON *c = classes->child; c != nullptr; c = c->next)
    for (const cJSON *d = cJSON_GetObjectItem(c, "devs")->child; d != nullptr; d = d->next)
      EXPECT_STREQ(vb::json_text(d, "group"), "LC2");
  clean_slave_ems(s);
  for (const char *bad : {"[1]", "not json", ""}) {
    ASSERT_NO_FATAL_FAILURE(answer("dev_info", bad));
    // An unusable configuration text does not stop the build: devices and tags are still made with
    // their normal results.
    ASSERT_NO_FATAL_FAILURE(build(s));
    EXPECT_EQ(slave_ems_get_dev_info(s), nullptr) << bad;
    clean_slave_ems(s);
  }

  // Without a usable node_sort no device is made.
  for (const char *bad : {"", "{\"a\":1}", "not json"}) {
    ASSERT_NO_FATAL_FAILURE(answer("node_sort", bad));
    ASSERT_NO_FATAL_FAILURE(build(s, -2));
    EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), nullptr);
    // An empty answer leaves the record without a "node_sort" text and gives -1. A text that is
    // there but cannot be used gives -2.
    EXPECT_EQ(slave_ems_creat_dev_tag(s), std::string(bad).empty() ? -1 : -2) << bad;
    clean_slave_ems(s);
  }
}

TEST_F(SlaveMirror, PointListsTheirLimitsAndTheTagsMade) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {})));
  sort_dev pcs = dev("PCS", "PCS1");
  pcs.setting = {{"SetP", 1}, {"Mode", 0}};
  // 3000 alarms and 1200 data points make 4200, which is 104 more than the list holds. Alarms go
  // first, so D0 stands at index 3000, D1095 at 4095, and D1096 to D1199 are dropped.
  for (int i = 0; i < 3000; ++i) pcs.alarm.push_back({"A" + std::to_string(i), 0});
  for (int i = 0; i < 1200; ++i) pcs.data.push_back({"D" + std::to_string(i), 1});
  pcs.status = {{"RunStatus", 0}, {"Online", 0}, {"CommOnline", 0}};
  ASSERT_NO_FATAL_FAILURE(answer("node_sort", node_sort({pcs}, false)));
  slave_ems_s *s = record(1);
  ASSERT_NO_FATAL_FAILURE(build(s));
  device_t *d = slave_ems_get_dev(s, "LC2.PCS1");
  ASSERT_NE(d, nullptr);
  int n = 0;
  tag_t **rw = slave_ems_get_rw_tags(s, "LC2.PCS1", &n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(rw[0]->dev_tag_name, "LC2.PCS1.SetP");
  EXPECT_STREQ(rw[1]->dev_tag_name, "LC2.PCS1.Mode");
  tag_t **ro = slave_ems_get_ro_tags(s, "LC2.PCS1", &n);
  ASSERT_EQ(n, 4096) << "ALARM and DATA fill the read-only list together";
  EXPECT_STREQ(ro[0]->name, "A0");
  EXPECT_STREQ(ro[2999]->name, "A2999");
  EXPECT_STREQ(ro[3000]->name, "D0");
  EXPECT_STREQ(ro[4095]->name, "D1095");
  EXPECT_EQ(tag("LC2.PCS1.D1096"), nullptr) << "the rest are dropped";
  ASSERT_EQ(d->sys_info_tags.size(), 2u) << "only points named ...Online...";
  EXPECT_STREQ(d->sys_info_tags[0]->name, "Online");
  EXPECT_STREQ(d->sys_info_tags[1]->name, "CommOnline");
  EXPECT_EQ(tag("LC2.PCS1.RunStatus"), nullptr);
  EXPECT_EQ(d->ro_tags.size(), 4096u);
  // The device's own lists hold the same numbers of tags as the record's getters return.
  EXPECT_EQ(d->rw_tags.size(), 2u);

  // A rebuild (a reconnection) finds the same tags: none is made twice.
  tag_t *a0 = tag("LC2.PCS1.A0");
  log_.clear();
  // The two steps are repeated without a clean in between, and the lists must come out with the
  // same length, not doubled.
  ASSERT_EQ(slave_ems_creat_dev(s), 0);
  ASSERT_EQ(slave_ems_creat_dev_tag(s), 0);
  EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), d) << "the record is reused by number";
  EXPECT_EQ(slave_ems_get_ro_tags(s, "LC2.PCS1", &n)[0], a0);
  EXPECT_EQ(logged("the key is taken"), 0);
  EXPECT_EQ(d->ro_tags.size(), 4096u);
  clean_slave_ems(s);

  // What a made tag carries; members of the wrong type are left at zero; a
  // point without a name is skipped.
  vb::JsonPtr sort(cJSON_Parse(node_sort({dev("BMS", "BMS1")}).c_str()));
  // The points are added by hand because points_json can only write members of the right type.
  cJSON *data = cJSON_GetObjectItem(cJSON_GetArrayItem(sort.get(), 0), "DATA");
  cJSON_AddItemToArray(data, cJSON_Parse(R"({"NAME":"Soc","DISP":"SOC","TYPE":1,"SCALE":0.1,"PROPERTY":2,"DESC":"d"})"));
  // Each member here has the wrong type. The display name falls back to the point's name, and
  // type, scale and property end as 0.
  cJSON_AddItemToArray(data, cJSON_Parse(R"({"NAME":"Odd","DISP":5,"TYPE":"1","SCALE":"x","PROPERTY":null})"));
  cJSON_AddItemToArray(data, cJSON_Parse(R"({"DISP":"no name"})"));
  cJSON_AddItemToArray(data, cJSON_Parse(R"({"NAME":7})"));
  ASSERT_NO_FATAL_FAILURE(answer("node_sort", dump(sort.get())));
  ASSERT_NO_FATAL_FAILURE(build(s));
  ro = slave_ems_get_ro_tags(s, "LC2.BMS1", &n);
  // Four points were sent and the two without a usable name leave no gap, so "Odd" follows "Soc"
  // directly.
  ASSERT_EQ(n, 2);
  const tag_t *soc = ro[0], *odd = ro[1];
  EXPECT_STREQ(soc->disp_name, "SOC");
  EXPECT_EQ(soc->data_type, TYPE_TAG_FLOAT);
  EXPECT_DOUBLE_EQ(soc->scale.load(), 0.1);
  EXPECT_EQ(soc->property, 2);
  EXPECT_STREQ(soc->desc, "d");
  EXPECT_EQ(soc->active.load(), 0);
  EXPECT_EQ(soc->chan_ptr, nullptr);
  EXPECT_EQ(soc->dev_ptr, slave_ems_get_dev(s, "LC2.BMS1"));
  EXPECT_EQ(odd->data_type, 0);
  EXPECT_DOUBLE_EQ(odd->scale.load(), 0.0);
  EXPECT_EQ(odd->property, 0);
  EXPECT_STREQ(odd->disp_name, "Odd");
  EXPECT_EQ(tag("LC2.BMS1.Soc"), soc) << "in the tag map under its key";

  // A mirror tag is read-only: the tag interface refuses a write to it.
  tag_value_t v{};
  v.type = 1;
  v.value.to_float = 50;
  EXPECT_EQ(write_data_to_tag_by_name(vb::tagdb::make_root(), "LC2.BMS1.Soc", &v), -3);
  EXPECT_EQ(logged("LC2.BMS1.Soc belongs to no channel"), 1);
}

TEST_F(SlaveMirror, SubTypesComeFromTheTreeTheSlavesOwnNumberFirst) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {})));
  // PCS1 is contained in PCS10, so a search by containment alone can give PCS10 the sub-type of
  // PCS1.
  ASSERT_NO_FATAL_FAILURE(answer("node_sort", node_sort({dev("PCS", "PCS1"), dev("PCS", "PCS10"), dev("BMS", "BMS1")})));
  const struct {
    const char *what;
    const char *tree;
    // Containment means that the tree's number is part of the device's: the entry "BMS" matches
    // BMS1, and "PCS1" matches PCS10 if no entry has exactly that number.
    const char *pcs1, *pcs10, *bms1;  // nullptr: none
  } rows[] = {
      {"an exact number wins over an earlier containing one",
       R"({"dev_tree":[{"no":"EMS","dev_tree":[{"no":"PCS1","subtype":"A"},{"no":"PCS10","subtype":"B"}]}]})", "A", "B",
       nullptr},
      {"an exact number in a later entry wins as well",
       R"({"dev_tree":[{"no":"E1","dev_tree":[{"no":"BMS","subtype":"first"}]},{"no":"E2","dev_tree":[{"no":"BMS1","subtype":"exact"}]}]})",
       nullptr, nullptr, "exact"},
      {"without an exact number the first containing entry matches",
       R"({"dev_tree":[{"no":"EMS","dev_tree":[{"no":"PCS1","subtype":"A"},{"no":"BMS","subtype":"Q"}]}]})", "A", "A",
       "Q"},
      {"a match without a subtype leaves it empty",
       R"({"dev_tree":[{"no":"EMS","dev_tree":[{"no":"PCS1"},{"no":"PCS10","subtype":"B"}]}]})", nullptr, "B", nullptr},
      {"an entry without a nested tree: the top level is searched and the search ends",
       R"({"dev_tree":[{"no":"PCS1","subtype":"T"},{"no":"X","dev_tree":[{"no":"BMS1","subtype":"N"}]}]})", "T", "T",
       nullptr},
      {"nested trees before the top level",
       R"({"dev_tree":[{"no":"X","dev_tree":[{"no":"PCS10","subtype":"N"}]},{"no":"PCS1","subtype":"T"}]})", "T", "N",
       nullptr},
      {"no tree array", R"({"tree":[]})", nullptr, nullptr, nullptr},
      {"no tree", "", nullptr, nullptr, nullptr},
  };
  slave_ems_s *s = record(1);
  for (const auto &r : rows) {
    // The tree changes per row while the devices stay the same, so any difference in sub-types
    // comes from the tree.
    ASSERT_NO_FATAL_FAILURE(answer("dev_tree", r.tree));
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(build(s));
    const struct {
      const char *no, *want;
    } devs[] = {{"LC2.PCS1", r.pcs1}, {"LC2.PCS10", r.pcs10}, {"LC2.BMS1", r.bms1}};
    for (const auto &d : devs) {
      device_t *m = slave_ems_get_dev(s, d.no);
      ASSERT_NE(m, nullptr) << r.what;
      // No match and a match without a sub-type look the same afterwards: the pointer is null, not
      // an empty text.
      if (d.want == nullptr) {
        EXPECT_EQ(m->dev_child_type, nullptr) << r.what << ": " << d.no;
      } else {
        EXPECT_STREQ(m->dev_child_type, d.want) << r.what << ": " << d.no;
      }
    }
    // Without this clean a device could keep the sub-type of the row before and hide a missing
    // match.
    clean_slave_ems(s);
  }
}

TEST_F(SlaveMirror, ANumberTakenAfterTheCutIsSkippedAndTheRestMirrored) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {})));
  // "LC2." and 30 characters: both numbers are the same in their first 31.
  const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", b = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0124";
  sort_dev first = dev("PCS", a), second = dev("PCS", b);
  first.data = {{"P", 1}};
  second.data = {{"Q", 1}};
  ASSERT_NO_FATAL_FAILURE(answer("node_sort", node_sort({first, second, dev("BMS", "BMS1")})));
  slave_ems_s *s = record(1);
  ASSERT_NO_FATAL_FAILURE(build(s));
  // The devices are found under the cut number only: "LC2.", the 26 letters and the first digit.
  const std::string cut = ("LC2." + a).substr(0, 31);
  device_t *m = slave_ems_get_dev(s, cut.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_NE(slave_ems_get_dev(s, "LC2.BMS1"), nullptr) << "the rest are mirrored";
  // The second device cannot enter the map because its key is taken. One line says so, and the
  // build still returns 0.
  EXPECT_EQ(logged("hash_intptr_addptr failed, key: " + cut), 1);
  int n = 0;
  tag_t **ro = slave_ems_get_ro_tags(s, cut.c_str(), &n);
  // A count of 1 shows that the second device's point Q was not added to the first device's list.
  ASSERT_EQ(n, 1) << "the first keeps its number and its points";
  EXPECT_STREQ(ro[0]->name, "P");
  slave_ems_print(s);
  EXPECT_EQ(logged("slave_ems[127.0.0.1] dev_sum:2"), 1);
}

TEST_F(SlaveMirror, TheCabinetNameIsJsonWithinItsLimit) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {})));
  const std::string quotes56(56, '"');
  // A character outside ASCII takes several bytes, here three, so 21 of them are 63 bytes.
  const std::string han21 = [] {
    std::string s;
    for (int i = 0; i < 21; ++i) s += "中";
    return s;
  }();
  // The limit counts bytes of the finished text: 11 for the frame {"name":""} and 2 for each
  // escaped quote. 56 quotes and "中" make 11 + 112 + 3 = 126; "文" would make it 129 and is left
  // out whole.
  const struct {
    std::string member_name, sent;
  } rows[] = {
      {"Cab2", "Cab2"},
      {"Cab\"2\\", "Cab\"2\\"},
      {han21, han21},                               // 63 bytes: fits whole
      {quotes56 + "中文", quotes56 + "中"},          // escaped, cut at a character boundary
      {std::string(63, '"'), std::string(58, '"')},  // 11 + 2 * 58 = 127
  };
  slave_ems_s *s = record(0);
  ASSERT_EQ(slave_ems_connect(s), 0);
  for (const auto &r : rows) {
    // The record itself keeps the name Cab2. The name that is sent follows the member list at the
    // time of the call, so replacing the list is enough.
    vb::ScopedLcList members({vb::test::group::member_entry("LC2", r.member_name.c_str(), eLC_TYPE_EMS, "127.0.0.1")});
    // The agent's lines pile up over the rows, so each row waits for one more than there were
    // before.
    const std::size_t before = agent_->count("CALL WriteCfg ");
    log_.clear();
    ASSERT_EQ(slave_ems_set_cfg(s), 0) << r.member_name;
    ASSERT_TRUE(agent_->wait_count("CALL WriteCfg ", before + 1));
    const std::string content = last_write_cfg("lc_set_cabname");
    EXPECT_LE(content.size(), 127u) << content;
    EXPECT_TRUE(valid_utf8(content)) << content;
    vb::JsonPtr j(cJSON_Parse(content.c_str()));
    ASSERT_TRUE(j) << content;
    // A quote in the name must stay inside the value; unescaped it could end the text early or
    // start another member.
    EXPECT_EQ(cJSON_GetArraySize(j.get()), 1);
    EXPECT_STREQ(vb::json_text(j.get(), "name"), r.sent.c_str()) << r.member_name;
    EXPECT_EQ(logged("lc no[LC2] set cabname:[" + content + "]"), 1);
  }
  // No member entry of that number: nothing is sent.
  vb::ScopedLcList other({vb::test::group::member_entry("LC9", "Cab9", eLC_TYPE_EMS, "127.0.0.1")});
  const std::size_t before = agent_->count("CALL WriteCfg ");
  // The list has no LC2 any more, so the lookup by the record's number fails and the call count
  // stays as it was.
  EXPECT_EQ(slave_ems_set_cfg(s), -1);
  EXPECT_EQ(agent_->count("CALL WriteCfg "), before);
}

TEST_F(SlaveMirror, DevGroupInfoIsWrittenOverTheRecordsConnection) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec("", {})));
  slave_ems_s *s = record(0);
  EXPECT_EQ(slave_ems_set_dev_group_info(s, "{\"a\":1}"), -1) << "no connection yet";
  ASSERT_EQ(slave_ems_connect(s), 0);
  EXPECT_EQ(slave_ems_set_dev_group_info(s, R"({"dev_tree":["x"]})"), 0);
  ASSERT_TRUE(agent_->wait_count("CALL WriteCfg [\"dev_group_info\"", 1));
  EXPECT_EQ(last_write_cfg("dev_group_info"), R"({"dev_tree":["x"]})");
  // Cleaning also drops the connection, so the same call that worked above fails again.
  clean_slave_ems(s);
  EXPECT_EQ(slave_ems_set_dev_group_info(s, "{}"), -1);
}

// ---- notifications ----

TEST_F(SlaveMirror, NotificationsStoreInTheTagsTypeAndSetOnline) {
  // The device and its tags are made by hand, so the handlers can be called directly without a
  // slave or a subscription.
  device_t *d = vb::tagdb::new_device();
  std::snprintf(d->no, sizeof d->no, "LC2.N1");
  tag_t *i = vb::tagdb::add_tag(d, "I", TYPE_TAG_INT, vb::tagdb::tag_list::none);
  tag_t *f = vb::tagdb::add_tag(d, "F", TYPE_TAG_FLOAT, vb::tagdb::tag_list::none);
  ASSERT_NE(i, nullptr);
  ASSERT_NE(f, nullptr);
  slave_ems_s *s = record(1);
  // Wraps a variant as a notification's value; std::nullopt stands for a notification that carries
  // none.
  auto dv = [](std::optional<vb::ua::Variant> v) {
    vb::ua::DataValue x;
    x.value = std::move(v);
    return x;
  };
  // The rows build on each other: 2.51 into the integer tag is rounded to 3, where cutting it off
  // would give 2. The later rows show that this 3, and the 4 in the other tag, survive an unusable
  // value.
  const struct {
    const char *what;
    tag_t *tag;
    vb::ua::DataValue value;
    double want;
    const char *log;
  } rows[] = {
      {"Int32 into an integer tag", i, dv(vb::ua::Variant::scalar<int32_t>(-7)), -7, "[127.0.0.1]LC2.N1.I changed, value:-7"},
      {"Double into a double tag", f, dv(vb::ua::Variant::scalar<double>(2.5)), 2.5, "LC2.N1.F changed, value:2.500000"},
      {"Int32 into a double tag", f, dv(vb::ua::Variant::scalar<int32_t>(4)), 4, "LC2.N1.F changed, value:4"},
      {"Double into an integer tag", i, dv(vb::ua::Variant::scalar<double>(2.51)), 3, "LC2.N1.I changed, value:2.510000"},
      {"a String leaves it", i, dv(vb::ua::Variant::scalar<std::string>("x")), 3, "[127.0.0.1] data type error"},
      {"no value leaves it", f, dv(std::nullopt), 4, "[127.0.0.1] data type error"},
  };
  for (const auto &r : rows) {
    log_.clear();
    handler_data_changed(s, r.tag, r.value);
    EXPECT_DOUBLE_EQ(value_of(r.tag), r.want) << r.what;
    EXPECT_EQ(logged(r.log), 1) << r.what;
  }
  // The value is 1 before the two unusable notifications, so neither can be mistaken for a change
  // to offline. Even a Double of 0 is refused, and only the Int32 0 changes it.
  const struct {
    const char *what;
    vb::ua::DataValue value;
    int want;
    const char *log;
  } online[] = {
      {"Int32 1", dv(vb::ua::Variant::scalar<int32_t>(1)), 1, "[127.0.0.1] LC2.N1.Online=1"},
      {"no value", dv(std::nullopt), 1, "Online status change: Invalid data value"},
      {"a Double", dv(vb::ua::Variant::scalar<double>(0)), 1, "Online status change: Unexpected data type"},
      {"Int32 0", dv(vb::ua::Variant::scalar<int32_t>(0)), 0, "[127.0.0.1] LC2.N1.Online=0"},
  };
  for (const auto &r : online) {
    log_.clear();
    handler_online_changed(s, d, r.value);
    EXPECT_EQ(d->online.load(), r.want) << r.what;
    EXPECT_EQ(logged(r.log), 1) << r.what;
  }
}

// ---- the thread ----

namespace {

// These are the slave's own names, without "LC2.". The master adds that prefix to its tags and
// leaves it off when it asks the slave for a node.
constexpr const char *kSlaveVariables = R"(
  {"name": "PCS1.Online", "type": "Int32", "value": 1},
  {"name": "PCS1.P", "type": "Double", "value": 2.5},
  {"name": "PCS1.Count", "type": "Int32", "value": 7},
  {"name": "PCS1.SetP", "type": "Double", "value": 0})";

// PCS1 (P, Count; SetP), EMS, and BMS1 whose nodes the slave does not have
// (Online and 120 points).
std::string slave_sort() {
  sort_dev pcs = dev("PCS", "PCS1"), bms = dev("BMS", "BMS1");
  pcs.data = {{"P", 1}, {"Count", 0}};
  pcs.setting = {{"SetP", 1}};
  // 120 points push the monitored items past two full requests of 50, so the splitting into
  // several requests is tested.
  for (int k = 0; k < 120; ++k) bms.data.push_back({"T" + std::to_string(k), 0});
  return node_sort({pcs, dev("EMS", "EMS"), bms});
}

// Mirrored, and on line by the slave's word (an unknown number is on line too).
bool mirrored_online(slave_ems_s *s, const char *no) {
  // The device is looked up first because an unknown number is reported as online; without that
  // check the wait would end before anything is mirrored.
  return slave_ems_get_dev(s, no) != nullptr && slave_ems_get_dev_oline(s, no) == 1;
}

int count_of(FakeAgent &agent, const char *request) {
  const std::string line = agent.ask("counts", "COUNTS ");
  vb::JsonPtr j(cJSON_Parse(line.c_str() + std::strlen("COUNTS ")));
  const cJSON *n = cJSON_GetObjectItem(j.get(), request);
  // A kind of request that the agent has not counted is missing from its answer and reads as 0.
  return cJSON_IsNumber(n) ? n->valueint : 0;
}

}  // namespace

TEST_F(SlaveMirror, TheThreadMirrorsValuesAndOnlineAcrossARestartOfTheSlave) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec(kSlaveVariables, {{"dev_tree", kTree}, {"dev_group_info", kGroupInfo}, {"node_sort", slave_sort()}})));
  slave_ems_s *s = record(1);
  ASSERT_EQ(slave_ems_start(s), 0);
  EXPECT_TRUE(eventually([&] { return vb::test::threads_named("LC2") == 1; }));
  // Online becomes 1 only through a notification, so this wait covers the whole way: connection,
  // texts, devices, tags and subscription.
  ASSERT_TRUE(eventually([&] { return mirrored_online(s, "LC2.PCS1"); }, 30s));
  tag_t *p = tag("LC2.PCS1.P");
  tag_t *count = tag("LC2.PCS1.Count");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(count, nullptr);
  EXPECT_TRUE(eventually([&] { return value_of(p) == 2.5 && value_of(count) == 7; }, 20s));
  // The slave has no nodes for BMS1, so its items fail and no notification ever comes. The device
  // exists all the same and stays offline.
  EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.BMS1"), 0) << "mirrored, no notification";
  EXPECT_EQ(slave_ems_get_dev_oline(s, "LC2.EMS"), 1) << "not mirrored";
  EXPECT_STREQ(slave_ems_get_dev_tree(s), kTree);
  EXPECT_TRUE(agent_->wait_count("CALL WriteCfg [\"lc_set_cabname\"", 1));

  // 1 + 2 + 1 items of PCS1, 1 + 120 of BMS1: three requests of at most 50.
  ASSERT_TRUE(eventually([&] { return logged("DataChange succeeded") + logged("DataChange error") >= 125; }, 30s));
  // The four are PCS1's Online, P, Count and SetP; the other 121 items belong to BMS1 and fail.
  // 125 items at 50 per request take 50 + 50 + 25.
  EXPECT_EQ(logged("DataChange succeeded"), 4);
  EXPECT_EQ(logged("[127.0.0.1] Monitoring BMS1.Online DataChange error"), 1);
  EXPECT_EQ(logged("[127.0.0.1] Monitoring PCS1.SetP DataChange succeeded"), 1);
  EXPECT_EQ(count_of(*agent_, "CreateMonitoredItemsRequest"), 3);
  EXPECT_EQ(count_of(*agent_, "CreateSubscriptionRequest"), 1);

  // Values follow the slave; a write to a mirror tag is refused.
  ASSERT_FALSE(agent_->ask("set PCS1.P 3.5", "SET PCS1.P").empty());
  EXPECT_TRUE(eventually([&] { return value_of(p) == 3.5; }, 20s));
  tag_value_t w{};
  w.type = 1;
  w.value.to_float = 9;
  EXPECT_EQ(write_data_to_tag_by_name(vb::tagdb::make_root(), "LC2.PCS1.SetP", &w), -3);
  // The write is refused on the master: the agent never sees a request.
  EXPECT_EQ(agent_->count("WRITE "), 0u);

  // The slave restarts: the mirror keeps its values through the pause and
  // follows again on the new subscription, with the same tags and device.
  device_t *pcs = slave_ems_get_dev(s, "LC2.PCS1");
  ASSERT_FALSE(agent_->ask("restart", "LISTENING").empty());
  // The line shows that the thread has noticed the loss of the connection. Only after that does
  // the kept value of 3.5 say something about the pause.
  ASSERT_TRUE(eventually([&] { return logged("slave_ems[127.0.0.1] restart") == 1; }, 20s));
  EXPECT_EQ(value_of(p), 3.5);
  // 4.5 differs from the kept 3.5 and from the 2.5 in the agent's spec, so it can only arrive
  // through the new subscription.
  ASSERT_FALSE(agent_->ask("set PCS1.P 4.5", "SET PCS1.P").empty());
  EXPECT_TRUE(eventually([&] { return value_of(p) == 4.5; }, 40s));
  // Tag and device keep their addresses across a reconnection, so a pointer taken earlier still
  // leads to the current value.
  EXPECT_EQ(tag("LC2.PCS1.P"), p);
  EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), pcs);
  EXPECT_EQ(logged("the key is taken"), 0);
  EXPECT_TRUE(eventually([&] { return mirrored_online(s, "LC2.PCS1"); }, 20s));

  vb::group::slave_ems_stop_for_test(s);
  EXPECT_TRUE(vb::test::no_thread_named("LC2"));
}

TEST_F(SlaveMirror, WithMirroringOffOnlyTheTextsAndTheCabinetName) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec(
      kSlaveVariables,
      {{"dev_tree", kTree}, {"dev_group_info", kGroupInfo}, {"node_sort", slave_sort()}, {"dev_info", kDevInfo}})));
  slave_ems_s *s = record(0);
  ASSERT_EQ(slave_ems_start(s), 0);
  // The record has the text of "node_sort", but with mirroring off no devices or tags are made
  // from it, as the checks below show.
  ASSERT_TRUE(eventually([&] { return slave_ems_get_dev_node_sort(s) != nullptr; }, 30s));
  EXPECT_STREQ(slave_ems_get_dev_tree(s), kTree);
  EXPECT_STREQ(slave_ems_get_dev_group_info(s), kGroupInfo);
  EXPECT_TRUE(agent_->wait_count("CALL WriteCfg [\"lc_set_cabname\"", 1));
  // The agent does have an answer for "dev_info", so null means that the text is not kept in this
  // mode.
  EXPECT_EQ(slave_ems_get_dev_info(s), nullptr);
  EXPECT_EQ(slave_ems_get_dev(s, "LC2.PCS1"), nullptr);
  EXPECT_EQ(tag("LC2.PCS1.P"), nullptr);
  EXPECT_EQ(count_of(*agent_, "CreateSubscriptionRequest"), 0);
  EXPECT_EQ(logged("slave_ems[127.0.0.1] restart"), 0) << "the connection is kept";
  // Kept until the slave goes: then cleaned, and read again after the pause.
  ASSERT_FALSE(agent_->ask("restart", "LISTENING").empty());
  ASSERT_TRUE(eventually([&] { return logged("slave_ems[127.0.0.1] restart") == 1; }, 20s));
  // A second write of the cabinet name can only come from a new connection, so it marks the end of
  // the pause.
  EXPECT_TRUE(agent_->wait_count("CALL WriteCfg [\"lc_set_cabname\"", 2, 30s));
  EXPECT_TRUE(eventually([&] { return slave_ems_get_dev_node_sort(s) != nullptr; }, 30s));
}

TEST_F(SlaveMirror, EveryGetterIsSafeWhileTheSlaveRestartsEverySecond) {
  ASSERT_NO_FATAL_FAILURE(start_agent(agent_spec(
      kSlaveVariables,
      {{"dev_tree", kTree}, {"dev_group_info", kGroupInfo}, {"node_sort", slave_sort()}, {"dev_info", kDevInfo}})));
  slave_ems_s *s = record(1);
  ASSERT_EQ(slave_ems_start(s), 0);
  ASSERT_TRUE(eventually([&] { return mirrored_online(s, "LC2.PCS1"); }, 30s));
  std::atomic<bool> done{false};
  std::atomic<long> seen_devices{0}, seen_texts{0};
  // Each reader uses what a getter returned after the call is over, while the thread may be
  // cleaning or rebuilding the record. Texts, devices and tag lists must therefore stay readable
  // beyond the moment the record lets go of them.
  auto reader = [&] {
    std::size_t sum = 0;
    while (!done) {
      for (const char *t : {slave_ems_get_dev_info(s), slave_ems_get_dev_tree(s), slave_ems_get_dev_group_info(s),
                            slave_ems_get_dev_node_sort(s)}) {
        // Between a clean and the next read the record has no texts, so null is a normal answer
        // here and not a failure.
        if (t == nullptr) continue;
        sum += std::strlen(t);
        ++seen_texts;
      }
      for (const char *no : {"LC2.PCS1", "LC2.BMS1", "LC2.EMS"}) {
        if (device_t *d = slave_ems_get_dev(s, no)) {
          // The type and the sub-type can be null, as the sub-type of BMS1 is with this tree, so
          // both are checked before their length is taken.
          sum += std::strlen(d->no) + std::strlen(d->disp_name) + (d->dev_type ? std::strlen(d->dev_type) : 0) +
                 (d->dev_child_type ? std::strlen(d->dev_child_type) : 0);
          ++seen_devices;
        }
        sum += static_cast<std::size_t>(slave_ems_get_dev_oline(s, no));
        for (bool rw : {false, true}) {
          int n = 0;
          // List and count come from one call and must fit together: a count from before a clean
          // with a list from after it would read past the end.
          tag_t **tags = rw ? slave_ems_get_rw_tags(s, no, &n) : slave_ems_get_ro_tags(s, no, &n);
          for (int k = 0; k < n; ++k) sum += std::strlen(tags[k]->dev_tag_name) + static_cast<std::size_t>(tags[k]->read_cache.to_int() & 1);
        }
      }
      // Writing over the connection is mixed in as well, to meet the moment when the thread drops
      // it. The result is ignored because -1 is expected during a pause.
      slave_ems_set_dev_group_info(s, kGroupInfo);
    }
    EXPECT_GT(sum, 0u);
  };
  std::thread r1(reader), r2(reader);
  for (int k = 0; k < 8; ++k) {
    // EXPECT and not ASSERT: a fatal failure would leave the test while r1 and r2 are still
    // joinable, and destroying a joinable std::thread ends the program.
    EXPECT_FALSE(agent_->ask("restart", "LISTENING").empty()) << k;
    std::this_thread::sleep_for(1s);  // the rhythm of the restarts
  }
  // Mirrored once more after the last restart, with the readers still on.
  EXPECT_TRUE(eventually([&] { return mirrored_online(s, "LC2.PCS1"); }, 30s));
  // The flag is set before the joins, since the readers loop until they see it.
  done = true;
  r1.join();
  r2.join();
  // The counts show that the readers met real devices and texts, and not null in each round.
  EXPECT_GT(seen_devices.load(), 0);
  EXPECT_GT(seen_texts.load(), 0);
  // Restarts that come a second apart can fall into one pause of the thread, so eight of them need
  // not give eight lines.
  EXPECT_GE(logged("slave_ems[127.0.0.1] restart"), 1);
}
