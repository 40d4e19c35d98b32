/*
 * Checks helpers that validate dotted IPv4 text, take an address from a cJSON item, split host and
 * port, look up an interface's IPv4 address and map a serial line name to a relay port. Most tests
 * walk a table of cases and put the input into the failure message. The helpers signal failure
 * differently, by a fallback address, -1, 0 or outputs left untouched, and the tests pin each
 * form. The interface tests read the running machine, so "lo" must exist there and carry
 * 127.0.0.1.
 */
#include "common/netaddr.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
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
  // Level 3 equals LOG_ERR, the priority expected of the captured lines below.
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
    // A new capture for each case keeps the line count to what this one call logged.
    vb::LogCapture cap;
    // An absent key makes cJSON_GetObjectItem return null, and a number item has no string value;
    // both must end in the same fallback and message as the empty string.
    EXPECT_STREQ(get_cJSON_valid_ip_str(cJSON_GetObjectItem(j.get(), c.key)), c.result) << c.key;
    const auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.key;
      continue;
    }
    // A fatal check, because lines[0] below must not be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.key;
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_NE(lines[0].text.find("[ems_syslog]"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.log), std::string::npos) << lines[0].text;
  }
  EXPECT_STREQ(get_cJSON_valid_ip_str(nullptr), "0.0.0.0");
}

}  // namespace

namespace {

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

// Without a colon the port is 8080. With one, leading digits count and the rest is dropped:
// "meter:502x" gives 502, "a:1:2" gives 1, and no digits give 0.
TEST(HostPort, SplitsAtFirstColon) {
  struct Case {
    const char *url;
    const char *host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.20", 8080},
      {"192.168.1.20:502", "192.168.1.20", 502},
      {"192.168.1.20:", "192.168.1.20", 0},
      {"meter:abc", "meter", 0},
      {"meter:502x", "meter", 502},
      {"a:1:2", "a", 1},
      {":2404", "", 2404},
      {"", "", 8080},
      {"h:65535", "h", 65535},
  };
  for (const Case &c : cases) {
    char *host = nullptr;
    // Starts at 1 so that the rows expecting 0 pass only if the port was really written.
    uint16_t port = 1;
    parse_host_port(c.url, &host, &port);
    std::unique_ptr<char, FreeDeleter> owned(host);
    ASSERT_NE(host, nullptr) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

TEST(HostPort, HostIsACopy) {
  std::string url = "10.0.0.1:502";
  char *host = nullptr;
  uint16_t port = 0;
  parse_host_port(url.c_str(), &host, &port);
  std::unique_ptr<char, FreeDeleter> owned(host);
  // Overwrites the source characters in place, so a host pointing into the url would now read as
  // x's.
  url.assign(url.size(), 'x');
  EXPECT_STREQ(host, "10.0.0.1");
}

TEST(HostPort, NullTextLeavesOutputsAlone) {
  char sentinel[] = "keep";
  char *host = sentinel;
  uint16_t port = 7;
  parse_host_port(nullptr, &host, &port);
  // Compares pointers, not text. The host is not handed to a FreeDeleter here, since it still
  // points at a local array.
  EXPECT_EQ(host, sentinel);
  EXPECT_EQ(port, 7);
}

TEST(LocalIp, Loopback) {
  char ip[16] = "junk";
  ASSERT_EQ(get_localip("lo", ip), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(LocalIp, Failures) {
  char ip[16] = "";
  EXPECT_EQ(get_localip(nullptr, ip), -1);
  EXPECT_EQ(get_localip("lo", nullptr), -1);
  EXPECT_EQ(get_localip("vbnosuchif0", ip), -1);
  // 16 characters: longer than an interface name may be; its first 15
  // must not be taken for another interface.
  EXPECT_EQ(get_localip("lo_____________x", ip), -1);
  // An interface that is up or down but carries no IPv4 address, when this
  // machine has one.
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::set<std::string> all, with_v4;
  // The list has an entry per interface and address, so a name can come up several times; the sets
  // merge them. An entry may also have no address at all, hence the null check.
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    all.insert(a->ifa_name);
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) with_v4.insert(a->ifa_name);
  }
  freeifaddrs(list);
  for (const std::string &name : all) {
    if (with_v4.count(name) == 0) {
      EXPECT_EQ(get_localip(name.c_str(), ip), -1) << name;
    }
  }
}

TEST(UartToUdp, Table) {
  struct Case {
    const char *name;
    int port;  // 0: not relayed
  };
  // Names must match exactly, including case and length. The ports do not follow the number
  // throughout: RS485_5 gives 12004, but RS485_10 gives 12100.
  const std::vector<Case> cases = {
      {"RS485_1", 12000}, {"RS485_2", 12001}, {"RS485_3", 12002}, {"RS485_4", 12003},
      {"RS485_5", 12004}, {"RS485_10", 12100}, {"RS485_6", 0},        {"rs485_1", 0},
      {"RS485_1 ", 0},    {"RS485_", 0},       {"RS485_100", 0},      {"", 0},
  };
  for (const Case &c : cases) {
    char ip[16] = "untouched";
    EXPECT_EQ(is_virtual_device_and_to_dup(c.name, ip), c.port) << c.name;
    EXPECT_STREQ(ip, c.port != 0 ? "127.0.0.1" : "untouched") << c.name;
  }
  char ip[16] = "";
  EXPECT_EQ(is_virtual_device_and_to_dup(nullptr, ip), 0);
}

}  // namespace
