#include "common/enums.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_guard.h"
#include "platform/log.h"

namespace {

using vb::LOG_STREAM_PROGRAM;

// Every name of every table converts to its index, and back where a reverse
// conversion exists.
TEST(Enums, EveryTableNameConvertsBothWays) {
  const std::vector<std::string> protocols = {
      "none", "script", "modbus_tcp", "modbus_rtu", "dlt645_2007", "dlt645_1997", "ems",    "ups",   "bmser_bin",
      "can_raw", "opcua", "lc", "modbus_rtu_rcrc", "iec104", "custom", "ydt1363_2014", "dlt698"};
  ASSERT_EQ(protocols.size(), static_cast<size_t>(PROTOCOL_TYPE_MAX));
  for (int i = 0; i < PROTOCOL_TYPE_MAX; ++i) {
    EXPECT_EQ(get_protocal_type(protocols[i].c_str()), i) << protocols[i];
    EXPECT_STREQ(get_protocal_string(i), protocols[i].c_str());
    EXPECT_STREQ(protocal_type_name[i], protocols[i].c_str());
  }
  EXPECT_EQ(get_protocal_type("can_raw"), PROTOCOL_TYPE_CAN);
  EXPECT_EQ(get_protocal_type("iec104"), PROTOCOL_TYPE_IEC104_CLIENT);

  const std::vector<std::string> props = {"realdata", "system", "alarm", "sf"};
  for (int i = 0; i < PROPERTY_MAX; ++i) {
    EXPECT_EQ(get_property_by_string(props[i].c_str()), i);
    EXPECT_STREQ(get_string_property(i), props[i].c_str());
    EXPECT_STREQ(property_name[i], props[i].c_str());
  }

  EXPECT_EQ(get_tag_type_by_string("int"), TYPE_TAG_INT);
  EXPECT_EQ(get_tag_type_by_string("float"), TYPE_TAG_FLOAT);
  EXPECT_STREQ(tag_type_string[TYPE_TAG_FLOAT], "float");

  const std::vector<std::string> hist = {"off", "change", "period", "both"};
  for (int i = 0; i < HISTORY_TYPE_MAX; ++i) EXPECT_EQ(get_history_type_by_string(hist[i].c_str()), i);

  const std::vector<std::string> types = {"bool", "int", "uint", "float", "bits", "short", "ushort"};
  for (int i = 0; i < TYPE_MAX; ++i) {
    EXPECT_EQ(get_type_by_string(types[i].c_str()), i);
    EXPECT_STREQ(get_type_string(static_cast<DATA_TYPE>(i)), types[i].c_str());
    EXPECT_STREQ(type_string[i], types[i].c_str());
  }

  const std::vector<std::string> crcs = {"CRC16-N",   "CRC16-X",   "CRC16-C",   "CRC16-M",
                                         "CRC16-IBM", "CRC16-USB", "CRC16-DNP", "CRC16-DEC"};
  for (int i = 0; i < CRC16_MAX; ++i) {
    EXPECT_EQ(get_crc16_by_string(crcs[i].c_str()), i);
    EXPECT_STREQ(crc16type_string[i], crcs[i].c_str());
  }

  struct Order {
    const char *name;
    int regs;
  };
  const std::vector<Order> orders = {{"A", 1},    {"AB", 1},       {"BA", 1},       {"ABCD", 2},
                                     {"DCBA", 2}, {"BADC", 2},     {"CDAB", 2},     {"ABCDEFGH", 0},
                                     {"GHEFCDAB", 0}, {"BADCFEHG", 0}, {"HGFEDCBA", 0}};
  ASSERT_EQ(orders.size(), static_cast<size_t>(ORDER_MAX));
  for (int i = 0; i < ORDER_MAX; ++i) {
    const auto o = static_cast<DATA_ORDER>(i);
    EXPECT_EQ(get_order_by_string(orders[i].name), o);
    EXPECT_STREQ(get_order_string(o), orders[i].name);
    EXPECT_STREQ(order_string[i], orders[i].name);
    EXPECT_EQ(get_data_order_size(o), orders[i].regs) << orders[i].name;
  }
}

TEST(Enums, ValuesOutsideTheTablesHaveNoName) {
  for (int v : {-1, 17, 33}) EXPECT_EQ(get_protocal_string(v), nullptr) << v;
  EXPECT_STREQ(get_protocal_string(9), "can_raw");
  EXPECT_EQ(get_type_string(TYPE_MAX), nullptr);
  EXPECT_EQ(get_type_string(TYPE_ERROR), nullptr);
  EXPECT_EQ(get_order_string(ORDER_MAX), nullptr);
  EXPECT_EQ(get_order_string(ORDER_ERROR), nullptr);
  EXPECT_EQ(get_string_property(PROPERTY_MAX), nullptr);
  EXPECT_EQ(get_string_property(-1), nullptr);
  EXPECT_EQ(get_data_order_size(ORDER_MAX), 0);
  EXPECT_EQ(get_data_order_size(ORDER_ERROR), 0);
}

// Unknown names: the result each conversion gives and the warning it writes.
struct Unknown {
  const char *what;
  std::function<int()> convert;
  int expected;
  const char *warning;  // nullptr: no line at all
};

std::vector<Unknown> unknown_cases() {
  return {
      {"protocol in capitals", [] { return get_protocal_type("MODBUS_TCP"); }, PROTOCOL_TYPE_NONE, nullptr},
      {"protocol empty", [] { return get_protocal_type(""); }, PROTOCOL_TYPE_NONE, nullptr},
      {"protocol can", [] { return get_protocal_type("can"); }, PROTOCOL_TYPE_NONE, nullptr},
      {"protocol iec104_client", [] { return get_protocal_type("iec104_client"); }, PROTOCOL_TYPE_NONE, nullptr},
      {"property", [] { return get_property_by_string("Alarm"); }, PROPERTY_REALDATA, "PROPERTY_TYPE_ERROR"},
      {"tag type", [] { return get_tag_type_by_string("double"); }, TYPE_TAG_ERROR, "TAG_TYPE_ERROR"},
      {"history on", [] { return get_history_type_by_string("on"); }, HISTORY_TYPE_MAX, "DATA_HISTORY_TYPE ERR"},
      {"data type", [] { return get_type_by_string("INT"); }, TYPE_ERROR, "TYPE_ERROR"},
      {"crc lower case", [] { return get_crc16_by_string("crc16-m"); }, CRC16_ERROR, "CRC16_ERROR"},
      {"order lower case", [] { return get_order_by_string("abcd"); }, ORDER_ERROR, "type abcd ORDER_ERROR"},
  };
}

TEST(Enums, UnknownNamesGiveTheirDefaultAndOneWarning) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = 4;
  for (const Unknown &c : unknown_cases()) {
    vb::LogCapture cap;
    EXPECT_EQ(c.convert(), c.expected) << c.what;
    const auto lines = cap.lines(LOG_STREAM_PROGRAM);
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_WARNING) << c.what;
    EXPECT_NE(lines[0].text.find("[proto_syslog]"), std::string::npos) << lines[0].text;
    const std::string t = lines[0].text;
    EXPECT_EQ(t.substr(t.size() - std::string(c.warning).size()), c.warning) << t;
  }
}

TEST(Enums, UnknownNamesAreSilentBelowWarningThreshold) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = 3;
  for (const Unknown &c : unknown_cases()) {
    vb::LogCapture cap;
    EXPECT_EQ(c.convert(), c.expected) << c.what;
    EXPECT_TRUE(cap.lines(LOG_STREAM_PROGRAM).empty()) << c.what;
  }
}

TEST(Enums, KnownNamesWriteNoLine) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = 7;
  vb::LogCapture cap;
  EXPECT_EQ(get_order_by_string("ABCD"), ORDER_ABCD);
  EXPECT_EQ(get_crc16_by_string("CRC16-M"), CRC16_M);
  EXPECT_EQ(get_history_type_by_string("both"), HISTORY_TYPE_BOTH);
  EXPECT_EQ(get_property_by_string("sf"), PROPERTY_SF);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Enums, TurnDataType) {
  struct Case {
    DATA_TYPE in;
    int out;
  };
  const std::vector<Case> cases = {{TYPE_BOOL, TYPE_TAG_INT},  {TYPE_INT, TYPE_TAG_INT},     {TYPE_UINT, TYPE_TAG_INT},
                                   {TYPE_BITS, TYPE_TAG_INT},  {TYPE_FLOAT, TYPE_TAG_FLOAT}, {TYPE_SHORT, TYPE_MAX},
                                   {TYPE_USHORT, TYPE_MAX},    {TYPE_ERROR, TYPE_MAX},       {TYPE_MAX, TYPE_MAX}};
  for (const Case &c : cases) EXPECT_EQ(turn_data_type(c.in), c.out) << c.in;
}

}  // namespace
