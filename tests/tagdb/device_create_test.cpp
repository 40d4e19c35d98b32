// Device construction: timing and settings from "user_def", the sample
// period, the address record of each protocol and the refusals, and the
// device adapters a template names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "tagdb/device.h"
#include "tagdb/tagdb.h"

namespace {

struct Made {
  device_t *dev = nullptr;
  vb::LogCapture cap;
  explicit Made(const std::string &entry) {
    vb::JsonPtr j(cJSON_Parse(entry.c_str()));
    EXPECT_TRUE(j) << entry;
    dev = device_create(j.get());
  }
  ~Made() { free_dev(dev); }
  int business(const std::string &s) const { return cap.count(vb::LOG_STREAM_BUSINESS, s); }
  int program(const std::string &s) const { return cap.count(vb::LOG_STREAM_PROGRAM, s); }
  uint32_t u32() const { return *static_cast<uint32_t *>(dev->proto_ptr); }
};

std::string entry(const std::string &protocol, const std::string &addr, const std::string &more = "") {
  static int n = 0;
  std::string s = "{\"no\":\"D" + std::to_string(++n) + "\",\"protocol\":\"" + protocol + "\"";
  if (addr != "-") s += ",\"addr\":\"" + addr + "\"";
  return s + more + "}";
}

}  // namespace

TEST(DeviceCreate, NumberedAddresses) {
  struct Case {
    const char *protocol, *addr;
    bool built;
    uint32_t value;
    const char *business;  // an entry expected, or ""
  } cases[] = {
      {"modbus_rtu", "0x10", true, 16, ""},
      {"modbus_tcp", "255", true, 255, ""},
      {"modbus_rtu", "0", true, 0, ""},  // an explicit 0 stays valid
      {"modbus_rtu", "-", true, 1, "MODBUS地址异常使用默认值1"},
      {"modbus_rtu", "", true, 1, "MODBUS地址异常使用默认值1"},
      {"modbus_rtu", "300", false, 0, "MODBUS地址[300]无效,将不会创建此设备"},
      {"modbus_rtu", "abc", false, 0, "MODBUS地址[abc]无效"},  // would poll the broadcast address
      {"modbus_rtu_rcrc", "1x", false, 0, "MODBUS地址[1x]无效"},
      {"modbus_rtu", "0x", false, 0, "MODBUS地址[0x]无效"},
      {"ydt1363_2014", "0", true, 1, ""},
      {"ydt1363_2014", "255", true, 254, ""},
      {"ydt1363_2014", "-", true, 1, "YDT1363地址异常,使用默认地址1"},
      {"can_raw", "0X1F", true, 31, ""},
      {"can_raw", "-", true, 1, ""},
      {"custom", "abc", true, 0, ""},
      {"custom", "-", true, 1, "自定义参数异常,使用默认地址1"},
      {"iec104", "0x20", true, 32, ""},
      {"iec104", "-", true, 1, "IEC104地址异常,使用默认地址1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " addr " + c.addr);
    Made m(entry(c.protocol, c.addr));
    ASSERT_EQ(m.dev != nullptr, c.built);
    if (*c.business) {
      EXPECT_EQ(m.business(c.business), 1);
    }
    if (!c.built) {
      EXPECT_EQ(m.business("创建失败"), 1);
      continue;
    }
    ASSERT_NE(m.dev->proto_ptr, nullptr);
    EXPECT_EQ(m.u32(), c.value);
    EXPECT_EQ(m.dev->proto_type, get_protocal_type(c.protocol));
  }
}

TEST(DeviceCreate, MeterAndFlowAddresses) {
  {
    Made m(entry("dlt645_2007", "000012345678"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<dlt645_dev_attr *>(m.dev->proto_ptr);
    const uint8_t want[6] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(a->bcd_addr, want, 6), 0);
    EXPECT_STREQ(m.dev->addr, "000012345678");
  }
  for (const char *addr : {"00001234567", "-", "0000123456G8"}) {
    SCOPED_TRACE(addr);
    Made m(entry("dlt645_1997", addr));
    ASSERT_NE(m.dev, nullptr) << "built, to be found on the bus";
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(static_cast<dlt645_dev_attr *>(m.dev->proto_ptr)->bcd_addr, zero, 6), 0);
    EXPECT_EQ(m.program("addr is empty or invalid, will auto discover later"), 1);
  }
  {
    Made m(entry("dlt698", "000000000001"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<dlt698_dev_attr *>(m.dev->proto_ptr);
    EXPECT_EQ(a->addr.len, 6);
    EXPECT_EQ(a->addr.bytes[5], 1);
  }
  for (const char *addr : {"12345", "-"}) {
    SCOPED_TRACE(addr);
    Made m(entry("dlt698", addr));
    EXPECT_EQ(m.dev, nullptr);
    EXPECT_EQ(m.business(std::string("DLT698地址异常,dev->addr length:") + (addr[0] == '-' ? "0" : "5")), 1);
    EXPECT_EQ(m.program("dlt698_parse_addr_string failed"), 1);
  }
  {
    Made m(entry("bmser_bin", "12"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<bmser_dev_attr *>(m.dev->proto_ptr);
    EXPECT_STREQ(a->addr.str, "12");
    EXPECT_EQ(a->addr.no, 12u);
    EXPECT_EQ(a->online, UINT32_MAX);
  }
  for (const char *p : {"ups", "ems", "opcua", "lc"}) {
    Made m(entry(p, "5"));
    ASSERT_NE(m.dev, nullptr) << p;
    EXPECT_EQ(m.dev->proto_ptr, nullptr) << p;
  }
  for (const char *p : {"modbus", "none", "script", ""}) {
    SCOPED_TRACE(p);
    Made m(entry(p, "1"));
    EXPECT_EQ(m.dev, nullptr);
    EXPECT_EQ(m.business("协议不支持"), 1);
    EXPECT_EQ(m.program(std::string("unsupported this protocol:") + p), 1);
  }
}

TEST(DeviceCreate, SettingsAndNames) {
  set_default_sample_rare(7);
  {
    Made m(R"({"NO":"P1","Name":"PCS one","Type":"DCDC","addr":"3","Protocol":"modbus_tcp","period":12.9,
               "user_def":"frame_timeout=3000;frame_interval=50;frame_wgap=10;base_addr=100;offline_time_interval=30.9;"})");
    ASSERT_NE(m.dev, nullptr);
    EXPECT_STREQ(m.dev->no, "P1") << "keys other than period without regard to case";
    EXPECT_STREQ(m.dev->disp_name, "PCS one");
    EXPECT_STREQ(m.dev->dev_child_type, "DCDC");
    EXPECT_EQ(m.dev->timeout, 3000);
    EXPECT_EQ(m.dev->interval, 50);
    EXPECT_EQ(m.dev->write_gap, 10);
    EXPECT_EQ(m.dev->base_addr, 100);
    EXPECT_EQ(m.dev->offline_time_interval, 30000);
    EXPECT_EQ(m.dev->sample_period, 12);
  }
  struct Case {
    const char *user_def;
    int offline_ms;
  } offline[] = {{"offline_time_interval=2;", 120000}, {"offline_time_interval=3;", 3000}, {"", 120000}};
  for (const Case &c : offline) {
    Made m(entry("modbus_tcp", "1", std::string(",\"user_def\":\"") + c.user_def + "\",\"Period\":5"));
    ASSERT_NE(m.dev, nullptr);
    EXPECT_EQ(m.dev->offline_time_interval, c.offline_ms) << c.user_def;
    EXPECT_EQ(m.dev->sample_period, 7) << "\"period\" is matched exactly";
  }
  {
    Made m(entry("modbus_tcp", "1", ",\"period\":\"5\",\"name\":5"));
    ASSERT_NE(m.dev, nullptr);
    EXPECT_EQ(m.dev->sample_period, 7) << "a period written as text is no number";
    EXPECT_STREQ(m.dev->disp_name, "") << "a name that is no text counts as missing";
    EXPECT_EQ(m.dev->timeout, 5000);
    EXPECT_EQ(m.dev->interval, 20);
    EXPECT_EQ(m.dev->write_gap, -1);
    EXPECT_EQ(m.dev->base_addr, 0);
    EXPECT_EQ(m.dev->dev_child_type, nullptr);
  }
  {
    Made m(R"({"protocol":"modbus_tcp","addr":"1"})");
    ASSERT_NE(m.dev, nullptr);
    EXPECT_STREQ(m.dev->no, "") << "an entry without number loads with an empty one";
  }
  {
    Made m("{\"no\":\"" + std::string(32, 'n') + "\",\"protocol\":\"modbus_tcp\",\"addr\":\"1\"}");
    EXPECT_EQ(m.dev, nullptr) << "a number the record cannot hold";
  }
  set_default_sample_rare(10);
}

TEST(DeviceCreate, AdapterProbe) {
  EXPECT_EQ(device_adapter_probe("dlt645"), dev_adp[2]);
  EXPECT_EQ(device_adapter_probe("at_at182g"), dev_adp[0]);
  EXPECT_EQ(device_adapter_probe("acrel_dtsd1352"), dev_adp[1]);
  EXPECT_EQ(device_adapter_probe("dlt698"), dev_adp[3]);
  EXPECT_EQ(device_adapter_probe("DLT645"), nullptr);
  EXPECT_EQ(device_adapter_probe("no_adapter"), nullptr);
  EXPECT_EQ(device_adapter_probe(nullptr), nullptr);
  // Until the meter library hands in its handlers, a clock write fails.
  EXPECT_NE(dev_adp[2]->handle(nullptr, nullptr), 0);
}
