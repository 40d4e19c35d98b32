// Device construction: timing and settings from "user_def", the sample
// period, and the refusal of protocols no family serves. (Each family's
// address records are tested with its library.)
#include <gtest/gtest.h>

#include <string>

#include "tagdb/device.h"
#include "tagdb/device_fixture.h"
#include "tagdb/tagdb.h"

using vb::test::device_entry;
using MadeDevice = vb::test::MadeDevice;

// The first two protocols give a device without an address record, although the entry carries an
// address. The others give no device at all, and each refusal leaves one business and one program
// entry; the empty protocol name is refused in the same way.
TEST(DeviceCreate, ProtocolsWithoutAddressOrFamily) {
  for (const char *p : {"ems", "lc"}) {
    MadeDevice m(device_entry(p, "5"));
    ASSERT_NE(m.dev, nullptr) << p;
    EXPECT_EQ(m.dev->proto_ptr, nullptr) << p;
  }
  for (const char *p : {"modbus", "none", "script", ""}) {
    SCOPED_TRACE(p);
    MadeDevice m(device_entry(p, "1"));
    EXPECT_EQ(m.dev, nullptr);
    EXPECT_EQ(m.business("协议不支持"), 1);
    EXPECT_EQ(m.program(std::string("unsupported this protocol:") + p), 1);
  }
}

TEST(DeviceCreate, SettingsAndNames) {
  // The default is process-wide. Seven differs from each "period" in the entries below, so a
  // sample period of 7 shows that the default was used.
  set_default_sample_rare(7);
  {
    MadeDevice m(R"({"NO":"P1","Name":"PCS one","Type":"DCDC","addr":"3","Protocol":"modbus_tcp","period":12.9,
               "user_def":"frame_timeout=3000;frame_interval=50;frame_wgap=10;base_addr=100;offline_time_interval=30.9;"})");
    ASSERT_NE(m.dev, nullptr);
    EXPECT_STREQ(m.dev->no, "P1") << "keys other than period without regard to case";
    EXPECT_STREQ(m.dev->disp_name, "PCS one");
    EXPECT_STREQ(m.dev->dev_child_type, "DCDC");
    EXPECT_EQ(m.dev->timeout, 3000);
    EXPECT_EQ(m.dev->interval, 50);
    EXPECT_EQ(m.dev->write_gap, 10);
    EXPECT_EQ(m.dev->base_addr, 100);
    // The fraction is dropped before seconds become milliseconds: 30.9 gives 30000, not 30900.
    EXPECT_EQ(m.dev->offline_time_interval, 30000);
    EXPECT_EQ(m.dev->sample_period, 12);
  }
  // Two seconds is too short and gives the same 120000 ms as no setting, while 3 is kept as 3000
  // ms.
  struct Case {
    const char *user_def;
    int offline_ms;
  } offline[] = {{"offline_time_interval=2;", 120000}, {"offline_time_interval=3;", 3000}, {"", 120000}};
  for (const Case &c : offline) {
    MadeDevice m(device_entry("modbus_tcp", "1", std::string(",\"user_def\":\"") + c.user_def + "\",\"Period\":5"));
    ASSERT_NE(m.dev, nullptr);
    EXPECT_EQ(m.dev->offline_time_interval, c.offline_ms) << c.user_def;
    EXPECT_EQ(m.dev->sample_period, 7) << "\"period\" is matched exactly";
  }
  {
    MadeDevice m(device_entry("modbus_tcp", "1", ",\"period\":\"5\",\"name\":5"));
    ASSERT_NE(m.dev, nullptr);
    EXPECT_EQ(m.dev->sample_period, 7) << "a period written as text is no number";
    EXPECT_STREQ(m.dev->disp_name, "") << "a name that is no text counts as missing";
    EXPECT_EQ(m.dev->timeout, 5000);
    EXPECT_EQ(m.dev->interval, 20);
    EXPECT_EQ(m.dev->write_gap, -1);
    EXPECT_EQ(m.dev->base_addr, 0);
    // A missing type leaves a null pointer, unlike a missing name, which reads as an empty text.
    EXPECT_EQ(m.dev->dev_child_type, nullptr);
  }
  {
    MadeDevice m(R"({"protocol":"modbus_tcp","addr":"1"})");
    ASSERT_NE(m.dev, nullptr);
    EXPECT_STREQ(m.dev->no, "") << "an entry without number loads with an empty one";
  }
  {
    // With its terminating zero this text needs 33 bytes; the entry is refused rather than cut
    // short.
    MadeDevice m("{\"no\":\"" + std::string(32, 'n') + "\",\"protocol\":\"modbus_tcp\",\"addr\":\"1\"}");
    EXPECT_EQ(m.dev, nullptr) << "a number the record cannot hold";
  }
  // Later tests in the same process would otherwise build their devices with 7.
  set_default_sample_rare(10);
}
