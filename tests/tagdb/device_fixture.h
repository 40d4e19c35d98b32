// Building single devices in tests: one device configuration entry through
// the device construction, with what it logged, released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "tagdb/device.h"

namespace vb::test {

struct MadeDevice {
  device_t *dev = nullptr;
  vb::LogCapture cap;
  explicit MadeDevice(const std::string &entry) {
    vb::JsonPtr j(cJSON_Parse(entry.c_str()));
    EXPECT_TRUE(j) << entry;
    dev = device_create(j.get());
  }
  ~MadeDevice() { free_dev(dev); }
  MadeDevice(const MadeDevice &) = delete;
  MadeDevice &operator=(const MadeDevice &) = delete;
  int business(const std::string &s) const { return cap.count(vb::LOG_STREAM_BUSINESS, s); }
  int program(const std::string &s) const { return cap.count(vb::LOG_STREAM_PROGRAM, s); }
  uint32_t u32() const { return *static_cast<uint32_t *>(dev->proto_ptr); }
};

// A device entry of a fresh number; addr "-" leaves the address out.
inline std::string device_entry(const std::string &protocol, const std::string &addr, const std::string &more = "") {
  static int n = 0;
  std::string s = "{\"no\":\"D" + std::to_string(++n) + "\",\"protocol\":\"" + protocol + "\"";
  if (addr != "-") s += ",\"addr\":\"" + addr + "\"";
  return s + more + "}";
}

// A table row of numbered addresses: the device is built (or refused) with
// the address record value and the business-log entry expected.
struct NumberedAddress {
  const char *protocol, *addr;
  bool built;
  uint32_t value;
  const char *business;  // an entry expected, or ""
};

inline void expect_numbered_address(const NumberedAddress &c) {
  SCOPED_TRACE(std::string(c.protocol) + " addr " + c.addr);
  MadeDevice m(device_entry(c.protocol, c.addr));
  ASSERT_EQ(m.dev != nullptr, c.built);
  if (*c.business) {
    EXPECT_EQ(m.business(c.business), 1);
  }
  if (!c.built) {
    EXPECT_EQ(m.business("创建失败"), 1);
    return;
  }
  ASSERT_NE(m.dev->proto_ptr, nullptr);
  EXPECT_EQ(m.u32(), c.value);
  EXPECT_EQ(m.dev->proto_type, get_protocal_type(c.protocol));
}

}  // namespace vb::test
