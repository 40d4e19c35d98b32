#include "common/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "log_guard.h"

namespace {

TEST(Ipv4, ValidText) {
  struct Case {
    const char *text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", true}, {"0.0.0.0", true},    {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},       {"1.2.3.4.5", false}, {"host.local", false},     {" 1.2.3.4", false},
      {"1.2.3.4 ", false},    {"", false},          {"01.2.3.4", false},
  };
  for (const Case &c : cases) EXPECT_EQ(is_valid_ipv4_str(c.text), c.valid) << c.text;
  EXPECT_FALSE(is_valid_ipv4_str(nullptr));
}

TEST(Ipv4, JsonItem) {
  vb::test::LogLevelGuard guard;
  g_ems_log_level = 3;
  vb::JsonPtr j(cJSON_Parse(R"({"ok":"10.0.0.2","big":"10.0.0.300","empty":"","num":5})"));
  ASSERT_TRUE(j);
  struct Case {
    const char *key;
    const char *result;
    const char *log;  // nullptr: no line
  };
  const std::vector<Case> cases = {
      {"ok", "10.0.0.2", nullptr},
      {"big", "0.0.0.0", "the cJSON ip str is invalid: 10.0.0.300"},
      {"empty", "0.0.0.0", "the cJSON ip addr is invalid (NULL or empty)"},
      {"num", "0.0.0.0", "the cJSON ip addr is invalid (NULL or empty)"},
      {"absent", "0.0.0.0", "the cJSON ip addr is invalid (NULL or empty)"},
  };
  for (const Case &c : cases) {
    vb::LogCapture cap;
    EXPECT_STREQ(get_cJSON_valid_ip_str(cJSON_GetObjectItem(j.get(), c.key)), c.result) << c.key;
    const auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.key;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.key;
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_NE(lines[0].text.find("[ems_syslog]"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.log), std::string::npos) << lines[0].text;
  }
  EXPECT_STREQ(get_cJSON_valid_ip_str(nullptr), "0.0.0.0");
}

}  // namespace
