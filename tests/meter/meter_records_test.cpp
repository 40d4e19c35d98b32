// The records of the Modbus, DL/T 645 and DL/T 698.45 families: template
// points and poll entries read back through the record's JSON form, the
// devices' address records and refusals, and the meter adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/codec.h"
#include "logs/business_log.h"
#include "meter/meter_adapters.h"
#include "meter/modbus_channel.h"
#include "meter/proto_dlt645.h"
#include "meter/proto_dlt698.h"
#include "meter/proto_modbus.h"
#include "tagdb/device.h"
#include "tagdb/device_fixture.h"
#include "tagdb/template_fixture.h"

using vb::test::device_entry;
using vb::test::expect_json_eq;
using vb::test::MadeDevice;
using vb::test::TemplateParse;
using vb::test::template_text;

namespace {

// Both TCP and RTU names are listed, so the same protocol array serves the RTU points test and the
// TCP bounds test.
const char kModbus[] = "[\"modbus_tcp\",\"modbus_rtu\"]";

// Googletest runs an environment's SetUp once, before the first test of the program, so the
// channel functions are registered by the time any template is parsed or any device is built.
class MeterFamilies : public ::testing::Environment {
 public:
  void SetUp() override { meter_register_channel_functions(); }
};
// The variable exists only for its initialiser, which runs during static initialisation and hands
// the environment to googletest before the tests start. Googletest takes ownership of the object
// and deletes it, so nothing here may free it. Nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const g_families = ::testing::AddGlobalTestEnvironment(new MeterFamilies);

}  // namespace

// ---- Modbus --------------------------------------------------------------------

TEST(TemplateModbus, PointsAndBlocksWithABaseAddress) {
  // The base address of 100 is added to each register address, whether written in hexadecimal or
  // decimal: "0x100" is 256 and becomes 356, "16" becomes 116. It has to be set before parse,
  // because the sum is stored in the record.
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  p.dev.base_addr = 100;
  // Parsing returns 0 although point c is malformed and two entries carry a surplus trailing
  // element; the surplus is ignored.
  ASSERT_EQ(p.parse(template_text(kModbus, R"(
    "poll_list":[{"scan_rate":1000,"prot":[3,"0x100",40]},{"scan_rate":10,"prot":[1,"16",2000,"extra"]}],
    "read_reg":[{"tag":"a","prot":[3,"0x10","uint","AB",0,0,0]},
                {"tag":"b","prot":[4,"20","bits","BA",3,2,1,"ignored"]},
                {"tag":"c","prot":[259,"0xzz","bogus","XY",0,0,0]}],
    "write_reg":[{"tag":"w","prot":[16,"0x20","float","ABCD"]}])")),
            0);
  expect_json_eq(p.rules("poll_list"),
                 R"([{"func_code":3,"reg_addr":356,"size":40},{"func_code":1,"reg_addr":116,"size":2000}])");
  // Point c shows how bad fields are stored rather than refused: function code 259 is kept as 3,
  // its low eight bits, "0xzz" counts as 0 so only the base of 100 remains, and the unknown type
  // and order words become -1.
  expect_json_eq(p.rules("read_reg"), R"([
      {"head":1,"func_code":3,"reg_addr":116,"data_type":2,"data_order":1,"bit_st":0,"bit_len":0,"reversal":0},
      {"head":1,"func_code":4,"reg_addr":120,"data_type":4,"data_order":2,"bit_st":3,"bit_len":2,"reversal":1},
      {"head":1,"func_code":3,"reg_addr":100,"data_type":-1,"data_order":-1,"bit_st":0,"bit_len":0,"reversal":0}])");
  // A write record has head 0 and no bit fields, and its address is shifted by the base as well:
  // 0x20 is 32, plus 100 gives 132.
  expect_json_eq(p.rules("write_reg"),
                 R"([{"head":0,"func_code":16,"reg_addr":132,"data_type":3,"data_order":3}])");
  EXPECT_EQ(p.program(" TYPE_ERROR"), 1);
  EXPECT_EQ(p.program("type XY ORDER_ERROR"), 1);
}

// Addresses and counts a real device could not serve are refused, never
// moved to another register.
TEST(TemplateModbus, AddressAndCountBounds) {
  // Each case checks a poll block and a read point separately, since one may be accepted while the
  // other is refused. A span may end exactly at 0xFFFF: 0xFFF0 with 16 registers fits, 0xFFF1 with
  // 16 runs one past. The byte order gives a register point its width, so ABCD takes two registers
  // and ABCDEFGH four, while a coil takes one address whatever its order says. Counts stop at 125
  // for registers and 2000 for bits.
  struct Case {
    const char *what;
    int base;
    const char *poll;   // a poll entry's prot
    const char *point;  // a read point's prot
    bool poll_ok, point_ok;
    int reg_addr;  // of the point when accepted
  } cases[] = {
      {"last register 0xFFFF", 0, R"([3,"0xFFFF",1])", R"([3,"0xFFFF","int","AB",0,0,0])", true, true, 0xFFFF},
      {"two-register value ending at 0xFFFF", 0, R"([3,"0xFFF0",16])", R"([3,"0xFFFE","float","ABCD",0,0,0])", true,
       true, 0xFFFE},
      {"two-register value past 0xFFFF", 0, R"([3,"0xFFF1",16])", R"([3,"0xFFFF","float","ABCD",0,0,0])", false,
       false, 0},
      {"eight-byte value past 0xFFFF", 0, R"([3,"0xFFFC",4])", R"([3,"0xFFFD","int","ABCDEFGH",0,0,0])", true,
       false, 0},
      {"a coil at 0xFFFF", 0, R"([1,"0xFFF0",16])", R"([1,"0xFFFF","bool","ABCD",0,0,0])", true, true, 0xFFFF},
      {"base address pushes past 0xFFFF", 2, R"([3,"0xFFFE",1])", R"([3,"0xFFFE","int","AB",0,0,0])", false, false,
       0},
      {"negative base address", -5, R"([3,"4",1])", R"([3,"4","int","AB",0,0,0])", false, false, 0},
      {"count 0", 0, R"([3,"0",0])", R"([3,"0","int","AB",0,0,0])", false, true, 0},
      {"count 125 registers", 0, R"([4,"0",125])", R"([4,"0","int","AB",0,0,0])", true, true, 0},
      {"count 126 registers", 0, R"([3,"0",126])", R"([3,"0","int","AB",0,0,0])", false, true, 0},
      {"count 256 bits", 0, R"([2,"0",256])", R"([2,"0","bool","AB",0,0,0])", true, true, 0},
      {"count 2001 bits", 0, R"([1,"0",2001])", R"([1,"0","bool","AB",0,0,0])", false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TemplateParse p(PROTOCOL_TYPE_MODBUS_TCP);
    p.dev.base_addr = c.base;
    ASSERT_EQ(p.parse(template_text(kModbus, std::string("\"poll_list\":[{\"scan_rate\":1000,\"prot\":") + c.poll +
                                                  "}],\"read_reg\":[{\"tag\":\"x\",\"prot\":" + c.point + "}]")),
              0);
    // A refused poll entry stays in the list with a null proto_ptr, so the size is 1 in every case
    // and users of the list must test the pointer. A refused read point is dropped from read_tags
    // instead.
    ASSERT_EQ(p.t->poll_list.size(), 1u);
    EXPECT_EQ(p.t->poll_list[0].proto_ptr != nullptr, c.poll_ok);
    if (c.poll_ok) {
      const auto *b = static_cast<modbus_poll_info_t *>(p.t->poll_list[0].proto_ptr);
      // The expected size is taken from the case text itself: the last comma precedes the count,
      // so "[3,\"0xFFF0\",16]" leaves "16]", and the number is read up to the bracket.
      EXPECT_EQ(b->size, analysis_addr(const_cast<char *>(std::strrchr(c.poll, ',') + 1)));
    } else {
      EXPECT_EQ(p.business("] 第[1]条 prot内容错误请核对"), 1);
      // The program log holds one refusal for the poll block and a second one when the read point
      // is refused too.
      EXPECT_EQ(p.program("refused"), c.point_ok ? 1 : 2);
    }
    // This has to be an ASSERT, because the next step indexes the first read tag.
    ASSERT_EQ(p.t->read_tags.size(), c.point_ok ? 1u : 0u);
    if (c.point_ok)
      EXPECT_EQ(static_cast<modbus_reg_info_t *>(p.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, c.reg_addr);
    else
      EXPECT_EQ(p.business("] 读点位第[1]条prot不正确"), 1);
  }
}

// ---- DL/T 645 and DL/T 698.45 --------------------------------------------------

TEST(TemplateDlt645, PointsAndBlocks) {
  // The data identifier is accepted in hexadecimal or decimal: 0x0201FF00 is 33685248. The kind
  // words are case-sensitive, so "Signed" is logged and stored as type 2, yet its entry survives.
  // A poll entry with three elements instead of four loses its record.
  TemplateParse p(PROTOCOL_TYPE_DLT645_2007);
  ASSERT_EQ(p.parse(template_text("[\"dlt645_1997\",\"dlt645_2007\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["0x0201FF00","unsigned",1,2]},
                 {"scan_rate":1000,"prot":["33619968","signed",3,3]},
                 {"scan_rate":1000,"prot":["1","Signed",0,4]},
                 {"scan_rate":1000,"prot":["1","signed",0]}],
    "read_reg":[{"tag":"Ua","prot":["0x0201FF00",0]},{"tag":"Ub","prot":["0x0201FF00",1]},
                {"tag":"Bad","prot":["0x0201FF00",1,2]}])")),
            0);
  // The null in fourth place is the short poll entry; it keeps its position, so the indexes of the
  // entries before it and after it do not shift.
  expect_json_eq(p.rules("poll_list"), R"([{"data_id":33685248,"type":0,"pos":1,"data_len":2},
      {"data_id":33619968,"type":1,"pos":3,"data_len":3},{"data_id":1,"type":2,"pos":0,"data_len":4},null])");
  expect_json_eq(p.rules("read_reg"), R"([{"data_id":33685248,"index":0},{"data_id":33685248,"index":1}])");
  EXPECT_EQ(p.program("dlt645 get extract type error, Signed!!!"), 1);
  EXPECT_EQ(p.program("dlt645_poll prot cfg error!!! prot len = 3"), 1);
  EXPECT_EQ(p.business("] 第[4]条 prot内容错误请核对"), 1);
  EXPECT_EQ(p.business("] 读点位第[3]条prot不正确"), 1);
}

// The object descriptor is one 32-bit number split into a 16-bit oi, an 8-bit attr and an 8-bit
// index. Decimal 1049088 equals 0x00100200, which gives oi 16, attr 2, index 0. As in the DL/T 645
// test, an unknown kind word is logged and stored as type 2, and a read point with the wrong
// number of elements is dropped.
TEST(TemplateDlt698, PointsAndBlocks) {
  TemplateParse p(PROTOCOL_TYPE_DLT698);
  vb::business_log_reset_for_test();  // the kind-word message carries no object
  ASSERT_EQ(p.parse(template_text("[\"dlt698\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["1049088","unsigned",2,0]},
                 {"scan_rate":1000,"prot":["0x20000200","long",0,3]}],
    "read_reg":[{"tag":"E","prot":["0x00100200",0]},{"tag":"U","prot":["0x20000200",2]},
                {"tag":"Bad","prot":["0x20000200"]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"oad":{"oi":16,"attr":2,"index":0},"type":0,"pos":2,"data_len":0},
      {"oad":{"oi":8192,"attr":2,"index":0},"type":2,"pos":0,"data_len":3}])");
  expect_json_eq(p.rules("read_reg"), R"([{"oad":{"oi":16,"attr":2,"index":0},"index":0},
      {"oad":{"oi":8192,"attr":2,"index":0},"index":2}])");
  EXPECT_EQ(p.business("dlt698 get extract type error, long!!!"), 1);
  EXPECT_EQ(p.business("] 读点位第[3]条prot不正确"), 1);
}

// Address text is taken as pairs of hexadecimal digits in either case and stored in text order. An
// odd length, an empty text or a non-hexadecimal digit gives -1. The longest accepted text has 32
// digits, that is 16 bytes; 34 digits are refused.
TEST(Dlt698Text, AddressesAndOads) {
  struct Case {
    const char *text;
    int result;
    const char *bytes;  // hexadecimal, in text order
  } cases[] = {
      {"000000000001", 0, "000000000001"},  // BCD
      {"0A0000000001", 0, "0A0000000001"},  // hexadecimal
      {"ab", 0, "AB"},
      {"12345", -1, nullptr},
      {"", -1, nullptr},
      {"0G", -1, nullptr},
      {"12345678901234567890123456789012", 0, "12345678901234567890123456789012"},
      {"1234567890123456789012345678901234", -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dlt698_addr_t a{};
    // A non-zero value is planted so that the later check proves a successful parse resets ca to 0
    // rather than leaving it untouched.
    a.ca = 7;
    ASSERT_EQ(dlt698_parse_addr_string(c.text, &a), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(a.len, std::strlen(c.bytes) / 2);
    EXPECT_EQ(a.ca, 0);
    std::string hex;
    for (int i = 0; i < a.len; ++i) {
      char b[3];
      // Three characters hold two digits and the terminator; upper case output is why the expected
      // bytes for "ab" are written "AB".
      std::snprintf(b, sizeof b, "%02X", a.bytes[i]);
      hex += b;
    }
    EXPECT_EQ(hex, c.bytes);
  }
  dlt698_addr_t a{};
  EXPECT_EQ(dlt698_parse_addr_string(nullptr, &a), -1);
  EXPECT_EQ(dlt698_parse_addr_string("01", nullptr), -1);

  dlt698_oad_t x{}, y{};
  EXPECT_EQ(dlt698_parse_oad_string("1049088", &x), 0);
  EXPECT_EQ(dlt698_parse_oad_string("0x00100200", &y), 0);
  EXPECT_EQ(x.oi, 0x0010);
  EXPECT_EQ(x.attr, 2);
  EXPECT_EQ(dlt698_oad_equal(&x, &y), 1);
  // Two descriptors that differ only in index count as different.
  y.index = 1;
  EXPECT_EQ(dlt698_oad_equal(&x, &y), 0);
  EXPECT_EQ(dlt698_oad_equal(&x, nullptr), 0);
  EXPECT_EQ(dlt698_parse_oad_string(nullptr, &x), -1);
  EXPECT_EQ(x.oi, 0x0010) << "nothing stored";
}

// ---- device addresses ------------------------------------------------------------

TEST(MeterDevices, ModbusSlaveAddresses) {
  // A missing address, "-" or empty, falls back to slave 1 with a message, but a text that is
  // present and wrong prevents the device from being created. The whole text must be a number, so
  // "1x" and "0x" are refused rather than read as 1 or 0, and 255 is the largest value tried that
  // passes.
  const vb::test::NumberedAddress cases[] = {
      {"modbus_rtu", "0x10", true, 16, ""},
      {"modbus_tcp", "255", true, 255, ""},
      {"modbus_rtu", "0", true, 0, ""},  // an explicit 0 stays valid
      {"modbus_rtu", "-", true, 1, "MODBUS地址异常使用默认值1"},
      {"modbus_rtu", "", true, 1, "MODBUS地址异常使用默认值1"},
      {"modbus_rtu", "300", false, 0, "MODBUS地址[300]无效,将不会创建此设备"},
      {"modbus_rtu", "abc", false, 0, "MODBUS地址[abc]无效"},  // would poll the broadcast address
      {"modbus_rtu_rcrc", "1x", false, 0, "MODBUS地址[1x]无效"},
      {"modbus_rtu", "0x", false, 0, "MODBUS地址[0x]无效"},
  };
  for (const auto &c : cases) vb::test::expect_numbered_address(c);
}

// The two families treat a bad address differently. A DL/T 645 device is still built, with an
// all-zero address left for discovery, while a DL/T 698.45 device is not created at all.
TEST(MeterDevices, MeterAddresses) {
  {
    MadeDevice m(device_entry("dlt645_2007", "000012345678"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<dlt645_dev_attr *>(m.dev->proto_ptr);
    // The twelve digits are packed two to a byte with the last pair first, so "000012345678"
    // begins with 0x78. The text in dev->addr keeps its original order.
    const uint8_t want[6] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(a->bcd_addr, want, 6), 0);
    EXPECT_STREQ(m.dev->addr, "000012345678");
  }
  // The three texts cover eleven digits, a missing address, and twelve characters with one that is
  // not a digit.
  for (const char *addr : {"00001234567", "-", "0000123456G8"}) {
    SCOPED_TRACE(addr);
    MadeDevice m(device_entry("dlt645_1997", addr));
    ASSERT_NE(m.dev, nullptr) << "built, to be found on the bus";
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(static_cast<dlt645_dev_attr *>(m.dev->proto_ptr)->bcd_addr, zero, 6), 0);
    EXPECT_EQ(m.program("addr is empty or invalid, will auto discover later"), 1);
  }
  {
    MadeDevice m(device_entry("dlt698", "000000000001"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<dlt698_dev_attr *>(m.dev->proto_ptr);
    EXPECT_EQ(a->addr.len, 6);
    // Unlike the DL/T 645 record, the bytes keep the text order, so the final "01" lands in the
    // last of the six.
    EXPECT_EQ(a->addr.bytes[5], 1);
  }
  for (const char *addr : {"12345", "-"}) {
    SCOPED_TRACE(addr);
    MadeDevice m(device_entry("dlt698", addr));
    EXPECT_EQ(m.dev, nullptr);
    // The message reports the length of the stored address: "-" is logged as 0, so it counts as no
    // address, and "12345" as 5.
    EXPECT_EQ(m.business(std::string("DLT698地址异常,dev->addr length:") + (addr[0] == '-' ? "0" : "5")), 1);
    EXPECT_EQ(m.program("dlt698_parse_addr_string failed"), 1);
  }
}

// The probe matches the exact, case-sensitive name and returns the address of the shared adapter
// object, so pointers can be compared directly. An unknown or null name yields null, which callers
// must check.
TEST(MeterDevices, AdapterProbe) {
  EXPECT_EQ(device_adapter_probe("dlt645"), &dlt645_meter_adp);
  EXPECT_EQ(device_adapter_probe("at_at182g"), &at_at182g_meter_adp);
  EXPECT_EQ(device_adapter_probe("acrel_dtsd1352"), &acrel_dtsd1352_meter_adp);
  EXPECT_EQ(device_adapter_probe("dlt698"), &dlt698_meter_adp);
  EXPECT_EQ(device_adapter_probe("DLT645"), nullptr);
  EXPECT_EQ(device_adapter_probe("no_adapter"), nullptr);
  EXPECT_EQ(device_adapter_probe(nullptr), nullptr);
  // A call without a written tag sets no clock.
  for (device_adapter *a : {&at_at182g_meter_adp, &acrel_dtsd1352_meter_adp, &dlt645_meter_adp, &dlt698_meter_adp})
    EXPECT_EQ(a->handle(nullptr, nullptr), -88);
}
