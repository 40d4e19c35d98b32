// The north host list from the north settings and the 4G whitelist file.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"
#include "uaserver/whitelist.h"

namespace {

using Entries = std::vector<std::pair<std::string, int>>;  // host, port

// A host list the test owns.
struct HostList {
  HostList() = default;
  HostList(const HostList &) = delete;
  HostList &operator=(const HostList &) = delete;
  // The list array comes from malloc-style allocation and is released here with free, which is why
  // copying is deleted: two copies would free the same array twice. A null list is harmless, since
  // free ignores it.
  ~HostList() { std::free(l.list); }
  Entries entries() const {
    Entries out;
    for (int i = 0; i < l.count; ++i) out.emplace_back(l.list[i].domain, l.list[i].port);
    return out;
  }
  domain_list_t l{nullptr, 0};
};

// The members of a JSON object in order, each printed unformatted.
std::vector<std::string> members(const std::string &text) {
  // Text that does not parse comes back as one "not JSON" entry, so a failed comparison shows the
  // offending text instead of crashing on a null root.
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  std::vector<std::string> out;
  if (!root) return {"not JSON: " + text};
  for (const cJSON *m = root->child; m != nullptr; m = m->next) {
    vb::JsonText v(cJSON_PrintUnformatted(m));
    // The root has to be an object: elements of an array carry no name, and building a string from
    // a null m->string is undefined.
    out.push_back(std::string(m->string) + "=" + v.get());
  }
  return out;
}

class Whitelist : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so levels_ already exists when the global log
  // level is changed.
  Whitelist() { g_ems_log_level = LOG_DEBUG; }
  int errors(const std::string &needle) const { return vb::test::program_lines(log_, LOG_ERR, needle); }
  // Writes the north settings and reads them into the list.
  int sync(const std::string &text) {
    vb::test::spit(north_, text);
    // Repeated calls in one test work on the same hosts_, so a later call starts from the list the
    // earlier one left. The tests use this to tell a list that was emptied from one that was left
    // alone.
    return sync_north_cfg_domain(&hosts_.l, north_.c_str());
  }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  // Must stay declared above north_ and g4_, whose initialisers call root_.path(); members are
  // initialised in declaration order.
  vb::test::TempRoot root_;
  const std::string north_ = root_.path("/app/config/north/mqtt_north_cfg.json");
  const std::string g4_ = root_.path("/app/config/modefor4g.json");
  HostList hosts_;
};

TEST_F(Whitelist, EnabledChannelsOfBothArraysInFileOrder) {
  const std::string long_host(200, 'h');
  // Only a non-zero number enables a channel: 2 and -1 pass, while the text "1" and the boolean
  // true do not. A channel also needs a non-empty text host. The raw string is closed and reopened
  // around long_host to splice in its 200 characters.
  ASSERT_EQ(sync(R"({
    "standard": [
      {"enable": 1, "host": "a.example", "port": 8883},
      {"enable": "1", "host": "text-enable.example", "port": 1},
      {"enable": 0, "host": "off.example", "port": 2},
      {"enable": 1, "host": "", "port": 3},
      {"enable": 1, "port": 4},
      {"enable": 1, "host": 5, "port": 5},
      {"enable": 1, "host": "b.example", "port": "8883"},
      {"enable": 1, "host": "no-port.example"},
      {"enable": 1, "host": "bad-port.example", "port": "mqtt"},
      {"enable": 2, "host": ")" + long_host + R"(", "port": 74419}
    ],
    "other": [{"enable": 1, "host": "not-a-channel.example", "port": 6}],
    "custom": [
      {"enable": -1, "host": "a.example", "port": 1883},
      {"enable": true, "host": "bool-enable.example", "port": 7}
    ]
  })"),
            0);
  // Duplicates stay in this list, so a.example appears once per channel, with standard entries
  // ahead of custom ones. A port may be numeric text; a missing or non-numeric one gives 0. Ports
  // wrap at 16 bits, so 74419 becomes 8883, and a host is cut to 127 characters.
  EXPECT_EQ(hosts_.entries(), (Entries{{"a.example", 8883},
                                       {"b.example", 8883},
                                       {"no-port.example", 0},
                                       {"bad-port.example", 0},
                                       {long_host.substr(0, 127), 74419 - 65536},
                                       {"a.example", 1883}}));
  for (int i = 0; i < hosts_.l.count; ++i) EXPECT_EQ(hosts_.l.list[i].status, 0);

  // The whitelist holds each host once, first occurrence first; the other
  // members of the 4G file stay as they were, in their places.
  vb::test::spit(g4_, R"({"apn": "internet", "ipw": ["old.example"], "net": {"mode": 4}, "n": 1})");
  // Six list entries become five names, because the second a.example differs only in its port and
  // ports are not written to the whitelist.
  ASSERT_EQ(update_sys_cfg_domain(&hosts_.l, g4_.c_str()), 0);
  const std::string text = vb::test::slurp(g4_);
  EXPECT_NE(text.find('\n'), std::string::npos) << "formatted";
  EXPECT_EQ(members(text), (std::vector<std::string>{
                               "apn=\"internet\"",
                               "ipw=[\"a.example\",\"b.example\",\"no-port.example\",\"bad-port.example\",\"" +
                                   long_host.substr(0, 127) + "\"]",
                               "net={\"mode\":4}", "n=1"}));
}

TEST_F(Whitelist, ChannelsThatAreAllDisabledEmptyTheListAndFilesWithoutChannelsLeaveIt) {
  ASSERT_EQ(sync(R"({"standard": [{"enable": 1, "host": "a.example", "port": 1}]})"), 0);
  const Entries one{{"a.example", 1}};
  ASSERT_EQ(hosts_.entries(), one);
  // No channel entries at all, whether the arrays are missing, of the wrong type or empty, counts
  // as success but leaves the earlier list in place.
  for (const char *no_channels : {"{}", R"({"standard": {}, "custom": "x"})", R"({"standard": [], "custom": []})"}) {
    SCOPED_TRACE(no_channels);
    EXPECT_EQ(sync(no_channels), 0);
    EXPECT_EQ(hosts_.entries(), one);
  }
  // Here channels exist and none is enabled, so the result is an empty list that replaces the old
  // one. The pointer must be null along with the zero count.
  EXPECT_EQ(sync(R"({"standard": [{"enable": 0, "host": "a.example"}], "custom": [{"enable": 0, "host": "b"}]})"), 0);
  EXPECT_EQ(hosts_.l.count, 0);
  EXPECT_EQ(hosts_.l.list, nullptr);

  // An empty list is still written out: the old a.example entry has to disappear from the file.
  vb::test::spit(g4_, R"({"ipw": ["a.example"]})");
  ASSERT_EQ(update_sys_cfg_domain(&hosts_.l, g4_.c_str()), 0);
  EXPECT_EQ(members(vb::test::slurp(g4_)), (std::vector<std::string>{"ipw=[]"}));
}

TEST_F(Whitelist, EmptyingTheWhitelistKeepsTheOtherMembers) {
  struct Row {
    const char *before;
    std::vector<std::string> after;
  };
  // An existing "ipw" is replaced at its own position, even when it is a string and not an array;
  // a missing one is appended after the other members.
  const Row rows[] = {
      {R"({"a": 1, "ipw": ["x.example", "y.example"], "b": [2]})", {"a=1", "ipw=[]", "b=[2]"}},
      {R"({"a": 1})", {"a=1", "ipw=[]"}},
      {R"({"ipw": "x.example", "b": null})", {"ipw=[]", "b=null"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.before);
    vb::test::spit(g4_, row.before);
    EXPECT_EQ(clean_4g_cfg_ipw(g4_.c_str()), 0);
    EXPECT_EQ(members(vb::test::slurp(g4_)), row.after);
  }
  // A file without "ipw" gets a filled one from the list.
  ASSERT_EQ(sync(R"({"custom": [{"enable": 1, "host": "c.example", "port": 1}]})"), 0);
  vb::test::spit(g4_, R"({"a": 1})");
  ASSERT_EQ(update_sys_cfg_domain(&hosts_.l, g4_.c_str()), 0);
  EXPECT_EQ(members(vb::test::slurp(g4_)), (std::vector<std::string>{"a=1", "ipw=[\"c.example\"]"}));
}

TEST_F(Whitelist, UnreadableOrInvalidFilesChangeNothing) {
  // Fills the list first, so that a failing call which cleared or altered it would be noticed
  // below.
  ASSERT_EQ(sync(R"({"standard": [{"enable": 1, "host": "kept.example", "port": 1}]})"), 0);
  const Entries kept{{"kept.example", 1}};
  enum class fn { sync, update, clean };
  struct Row {
    fn which;
    const char *content;  // nullptr: no file
    int rc;
    std::string error;
  };
  const std::string g4 = g4_;
  // A file that cannot be read gives -1 and one that cannot be used gives -2. The latter includes
  // valid JSON whose root is not an object, such as ["ipw"] or 42, and JSON with a leading
  // comment.
  const Row rows[] = {
      {fn::sync, nullptr, -1, "read north config failed"},
      {fn::sync, "{\"standard\": [", -2, "parse north config failed"},
      {fn::sync, "// comment\n{\"standard\": []}", -2, "parse north config failed"},
      {fn::update, nullptr, -1, "read sys config failed"},
      {fn::update, "{\"ipw\": [", -2, "parse sys config failed"},
      {fn::update, "[\"ipw\"]", -2, "parse sys config failed"},
      {fn::clean, nullptr, -1, "Failed to read 4G config: " + g4},
      {fn::clean, "not json", -2, "Failed to parse 4G config: " + g4},
      {fn::clean, "42", -2, "Failed to parse 4G config: " + g4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.error + " / " + (row.content ? row.content : "no file"));
    const std::string &path = row.which == fn::sync ? north_ : g4_;
    // Both files go before each row, so a row without content really runs against a missing file
    // and nothing carries over from the previous row.
    std::remove(north_.c_str());
    std::remove(g4_.c_str());
    if (row.content != nullptr) vb::test::spit(path, row.content);
    // Drops the lines of earlier rows, which share the same messages; otherwise the count of
    // exactly one error below would add up across rows.
    log_.clear();
    const int rc = row.which == fn::sync     ? sync_north_cfg_domain(&hosts_.l, path.c_str())
                   : row.which == fn::update ? update_sys_cfg_domain(&hosts_.l, path.c_str())
                                             : clean_4g_cfg_ipw(path.c_str());
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(errors(row.error), 1);
    EXPECT_EQ(hosts_.entries(), kept);
    if (row.content != nullptr)
      EXPECT_EQ(vb::test::slurp(path), row.content);
    else
      EXPECT_FALSE(vb::test::exists(path));
    // A failed call must not leave a temporary file in the folder that holds the 4G file.
    EXPECT_EQ(vb::test::count_entries(root_.path("/app/config"), ".tmp"), 0);
  }
}

}  // namespace
