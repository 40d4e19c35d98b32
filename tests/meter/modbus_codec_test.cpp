// The Modbus register codec: block data into tag values, queued write values
// into register images.
#include "meter/modbus_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/log_guard.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"
#include "tagdb/channel_pool.h"
#include "tagdb/tagdb.h"

namespace {

using vb::tagdb::tag_list;

// Fields not given stay zero. The head follows the read argument, but the tests also pass the kind
// of rule to the decoder separately, and the round-robin test sets the head against the tag's list
// on purpose.
modbus_reg_info_t rule(uint8_t fc, uint16_t addr, DATA_TYPE type, DATA_ORDER order, bool read = true, int bit_st = 0,
                       int bit_len = 0, int reversal = 0) {
  modbus_reg_info_t r{};
  r.head = read ? 1 : 0;
  r.func_code = fc;
  r.reg_addr = addr;
  r.data_type = type;
  r.data_order = order;
  r.bit_st = bit_st;
  r.bit_len = bit_len;
  r.reversal = reversal;
  return r;
}

// Register data as the Modbus library leaves it: uint16_t values in host
// memory, in a buffer of exactly their size (so a read past it is caught).
std::vector<uint8_t> regs(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> out(values.size() * 2);
  std::size_t i = 0;
  // Each value is copied in the host's own byte order, so the byte orders in the tables below are
  // about the register's number, high byte first, and not about how it lies in memory.
  for (uint16_t v : values) std::memcpy(out.data() + 2 * i++, &v, 2);
  return out;
}

// The type and the union member have to agree, because the checks choose the member to read by the
// type. The remaining fields are zero, as a freshly decoded value is expected to have them.
tag_value_t ival(int64_t v) { return {TYPE_TAG_INT, 0, {.to_int = v}, {}}; }
tag_value_t dval(double v) { return {TYPE_TAG_FLOAT, 0, {.to_float = v}, {}}; }

// The block holds pointers only; the tags stay with their device and must outlive it.
modbus_poll_info_t block_of(uint8_t fc, uint16_t first, uint16_t size, std::vector<tag_t *> tags) {
  modbus_poll_info_t b{};
  b.func_code = fc;
  b.reg_addr = first;
  b.size = size;
  b.p_tag = std::move(tags);
  return b;
}

std::string show(const tag_value_t &v) {
  return v.type == TYPE_TAG_FLOAT ? "double " + std::to_string(v.value.to_float)
                                  : "int " + std::to_string(v.value.to_int);
}

// Floating values are compared exactly, as the tables hold the very doubles expected. The last two
// checks show that decoding into a zeroed value sets the type and the value and leaves the
// change-tracking fields alone.
void expect_value(const tag_value_t &got, const tag_value_t &want, const std::string &what) {
  EXPECT_EQ(got.type, want.type) << what << ": " << show(got);
  if (want.type == TYPE_TAG_FLOAT)
    EXPECT_EQ(got.value.to_float, want.value.to_float) << what;
  else
    EXPECT_EQ(got.value.to_int, want.value.to_int) << what;
  EXPECT_EQ(got.no_change_no_set, 0) << what;
  EXPECT_EQ(got.value_last.to_int, 0) << what;
}

// The name lookup gives null for an order outside its table, such as ORDER_ERROR or ORDER_MAX, and
// building a std::string from null is undefined.
const char *order_name(DATA_ORDER o) {
  const char *n = get_order_string(o);
  return n != nullptr ? n : "(outside)";
}

// Tags with register rules on a device of their own per test; the rules live
// in the fixture.
class ModbusCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_t *chan = vb::test::root_channel("codec_ch", PROTOCOL_TYPE_NONE);
    ASSERT_NE(chan, nullptr);
    // The counter lives as long as the process, so each test gets a device name of its own
    // although the channel name is the same every time. Tags left on an earlier device cannot then
    // be picked up by a round-robin update.
    static int n = 0;
    dev = vb::tagdb::add_device(chan, ("codec" + std::to_string(n++)).c_str());
    ASSERT_NE(dev, nullptr);
    // The guard is made before the level is changed, so that it sees the level as it was. The
    // tests count protocol error lines, which need the level set next.
    guard_ = std::make_unique<vb::test::LogLevelGuard>();
    g_proto_log_level = LOG_WARNING;
  }

  // Tags are called p1, p2 and so on by the number of rules so far, which keeps names unique on
  // the device and lets a test work out the name of the tag just made. The tag points into rules_,
  // so it is usable only as long as the fixture.
  tag_t *point(const modbus_reg_info_t &r, tag_list list = tag_list::ro, int tag_type = TYPE_TAG_INT) {
    rules_.push_back(r);
    tag_t *t = vb::tagdb::add_tag(dev, ("p" + std::to_string(rules_.size())).c_str(), tag_type, list);
    EXPECT_NE(t, nullptr);
    t->proto_ptr = &rules_.back();
    return t;
  }
  // A tag holding a value that a store would replace, stamped at 7.
  tag_t *preset(const modbus_reg_info_t &r, tag_list list = tag_list::ro) {
    tag_t *t = point(r, list);
    t->read_cache.set_int(42);
    t->read_cache_time = 7;
    return t;
  }

  struct stored {
    tag_t *tag;
    int64_t value;  // 42 and the time 7 of preset when not stored
    bool at_now;
  };
  // A tag that was not stored must show both the preset value and the time 7. Checking the time as
  // well catches a store that happens to write 42 again.
  static void expect_stores(const std::vector<stored> &want, int64_t now) {
    for (const auto &w : want) {
      EXPECT_EQ(w.tag->read_cache.to_int(), w.value) << w.tag->name;
      EXPECT_EQ(w.tag->read_cache_time, w.at_now ? now : 7) << w.tag->name;
    }
  }

  device_t *dev = nullptr;
  // A deque does not move its elements when it grows at the end, so the proto_ptr of earlier tags
  // stays valid as rules are added; a vector would leave them dangling when it reallocates.
  std::deque<modbus_reg_info_t> rules_;
  std::unique_ptr<vb::test::LogLevelGuard> guard_;
};

// ---- decoding -----------------------------------------------------------------------------

TEST(ModbusDecode, TypesAndOrdersFromRegisterData) {
  const double pi_f = static_cast<double>(3.14159274f);  // 0x40490FDB
  const double pi_d = 3.141592653589793;                 // 0x400921FB54442D18
  // The lowest byte is zero so that the number needs only 49 significant bits and fits a double
  // exactly; eight-byte integers are decoded to doubles.
  const double wide = static_cast<double>(0x0102030405060700ULL);
  // With registers 0x1234 and 0x5678, ABCD gives 0x12345678, CDAB swaps the registers, BADC swaps
  // the bytes inside each one, and DCBA does both. One-byte order A takes the low byte of its
  // register, 0xFE of 0x12FE, which is -2 when signed. The unsigned case ending in 0xF800 is 2^64
  // - 2048, the largest double below 2^64.
  const struct {
    DATA_TYPE type;
    DATA_ORDER order;
    int offset;  // of the point from the block's first register
    std::vector<uint8_t> data;
    tag_value_t want;
  } cases[] = {
      {TYPE_UINT, ORDER_ABCD, 0, regs({0x1234, 0x5678}), ival(0x12345678)},
      {TYPE_UINT, ORDER_CDAB, 0, regs({0x1234, 0x5678}), ival(0x56781234)},
      {TYPE_UINT, ORDER_DCBA, 0, regs({0x1234, 0x5678}), ival(0x78563412)},
      {TYPE_UINT, ORDER_BADC, 0, regs({0x1234, 0x5678}), ival(0x34127856)},
      {TYPE_UINT, ORDER_ABCD, 1, regs({0xAAAA, 0x1234, 0x5678}), ival(0x12345678)},
      {TYPE_UINT, ORDER_ABCD, 0, regs({0xFFFF, 0xFFFE}), ival(4294967294)},
      {TYPE_INT, ORDER_ABCD, 0, regs({0xFFFF, 0xFFFE}), ival(-2)},
      {TYPE_INT, ORDER_CDAB, 0, regs({0xFFFE, 0xFFFF}), ival(-2)},
      {TYPE_INT, ORDER_DCBA, 0, regs({0xFEFF, 0xFFFF}), ival(-2)},
      {TYPE_INT, ORDER_BADC, 0, regs({0xFFFF, 0xFEFF}), ival(-2)},
      {TYPE_INT, ORDER_AB, 0, regs({0xFFFE}), ival(-2)},
      {TYPE_UINT, ORDER_AB, 0, regs({0xFFFE}), ival(65534)},
      {TYPE_INT, ORDER_BA, 0, regs({0xFEFF}), ival(-2)},
      {TYPE_UINT, ORDER_BA, 2, regs({0, 0, 0x1234}), ival(0x3412)},
      {TYPE_INT, ORDER_A, 0, regs({0x12FE}), ival(-2)},
      {TYPE_UINT, ORDER_A, 0, regs({0x12FE}), ival(0xFE)},
      {TYPE_UINT, ORDER_ABCDEFGH, 0, regs({0x0000, 0x0001, 0x8000, 0x0000}), dval(6442450944.0)},
      {TYPE_UINT, ORDER_ABCDEFGH, 0, regs({0x0102, 0x0304, 0x0506, 0x0700}), dval(wide)},
      {TYPE_UINT, ORDER_GHEFCDAB, 0, regs({0x0700, 0x0506, 0x0304, 0x0102}), dval(wide)},
      {TYPE_UINT, ORDER_BADCFEHG, 0, regs({0x0201, 0x0403, 0x0605, 0x0007}), dval(wide)},
      {TYPE_UINT, ORDER_HGFEDCBA, 0, regs({0x0007, 0x0605, 0x0403, 0x0201}), dval(wide)},
      {TYPE_UINT, ORDER_ABCDEFGH, 0, regs({0xFFFF, 0xFFFF, 0xFFFF, 0xF800}), dval(18446744073709549568.0)},
      {TYPE_INT, ORDER_ABCDEFGH, 0, regs({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}), dval(-2.0)},
      {TYPE_INT, ORDER_HGFEDCBA, 0, regs({0xFEFF, 0xFFFF, 0xFFFF, 0xFFFF}), dval(-2.0)},
      {TYPE_FLOAT, ORDER_ABCD, 0, regs({0x3F80, 0x0000}), dval(1.0)},
      {TYPE_FLOAT, ORDER_ABCD, 0, regs({0x4049, 0x0FDB}), dval(pi_f)},
      {TYPE_FLOAT, ORDER_CDAB, 0, regs({0x0FDB, 0x4049}), dval(pi_f)},
      {TYPE_FLOAT, ORDER_DCBA, 0, regs({0xDB0F, 0x4940}), dval(pi_f)},
      {TYPE_FLOAT, ORDER_BADC, 0, regs({0x4940, 0xDB0F}), dval(pi_f)},
      {TYPE_FLOAT, ORDER_ABCDEFGH, 0, regs({0x4009, 0x21FB, 0x5444, 0x2D18}), dval(pi_d)},
      {TYPE_FLOAT, ORDER_GHEFCDAB, 0, regs({0x2D18, 0x5444, 0x21FB, 0x4009}), dval(pi_d)},
      {TYPE_FLOAT, ORDER_BADCFEHG, 0, regs({0x0940, 0xFB21, 0x4454, 0x182D}), dval(pi_d)},
      {TYPE_FLOAT, ORDER_HGFEDCBA, 0, regs({0x182D, 0x4454, 0xFB21, 0x0940}), dval(pi_d)},
  };
  for (const auto &c : cases) {
    // None of these types depends on the kind of rule, so read and write rules must decode alike.
    for (bool read_rule : {true, false}) {
      // The block starts at 0x100, so an offset of 1 puts the point at register 0x101, two bytes
      // into the data.
      const modbus_reg_info_t r = rule(3, static_cast<uint16_t>(0x100 + c.offset), c.type, c.order, read_rule);
      tag_value_t got{};
      const std::string what = std::string(get_type_string(c.type)) + " " + order_name(c.order);
      ASSERT_EQ(modbus_decode_point(&r, read_rule, c.data.data(), static_cast<int>(c.data.size()), 0x100, &got), 0)
          << what;
      expect_value(got, c.want, what);
    }
  }
}

TEST(ModbusDecode, BitsFields) {
  // The field is the register, put in order, shifted right by bit_st and cut to bit_len bits.
  // 0x00F0 from bit 3 is 0x1E, whose low three bits are 6. Reversal inverts inside the field
  // alone, so four clear bits become 15. A field must have at least one bit and end inside its
  // width: 10 + 7 passes 16, and 5 + 4 passes the 8 bits of order A.
  const struct {
    DATA_ORDER order;
    uint16_t reg;
    int bit_st, bit_len, reversal;
    int64_t want;  // -1: no defined field, not decoded
  } cases[] = {
      {ORDER_AB, 0x00F0, 4, 3, 0, 7},
      {ORDER_AB, 0x00F0, 4, 3, 1, 0},
      {ORDER_AB, 0x00F0, 3, 3, 0, 6},
      {ORDER_AB, 0x00F0, 0, 4, 1, 15},
      {ORDER_BA, 0xF000, 4, 3, 0, 7},
      {ORDER_AB, 0xBEEF, 0, 16, 0, 0xBEEF},
      {ORDER_AB, 0x0000, 0, 16, 1, 0xFFFF},
      {ORDER_AB, 0x8000, 15, 1, 0, 1},
      {ORDER_A, 0x12F0, 4, 4, 0, 15},
      {ORDER_A, 0xFF00, 0, 8, 0, 0},  // only the low byte counts
      {ORDER_A, 0x12F0, 0, 4, 1, 15},
      {ORDER_A, 0x12F0, 0, 8, 1, 0x0F},
      {ORDER_AB, 0xFFFF, 10, 7, 0, -1},
      {ORDER_A, 0xFFFF, 5, 4, 0, -1},
      {ORDER_AB, 0xFFFF, 0, 0, 0, -1},
      {ORDER_AB, 0xFFFF, -1, 4, 0, -1},
  };
  // These are plain tests without the fixture, so the log level is set here for the error lines to
  // be counted.
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  for (const auto &c : cases) {
    const auto data = regs({c.reg});
    const modbus_reg_info_t r = rule(4, 9, TYPE_BITS, c.order, true, c.bit_st, c.bit_len, c.reversal);
    const std::string what = std::string(order_name(c.order)) + " st " + std::to_string(c.bit_st) + " len " +
                             std::to_string(c.bit_len) + " rev " + std::to_string(c.reversal);
    // A capture of its own for each case keeps the line counts from adding up over the table.
    vb::LogCapture logs;
    tag_value_t got{};
    const int rc = modbus_decode_point(&r, true, data.data(), 2, 9, &got, "F");
    // An undefined field is refused with one log line, while a good one must decode without
    // logging anything.
    if (c.want < 0) {
      EXPECT_EQ(rc, -1) << what;
      EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "GET_BITS field error"), 1) << what;
    } else {
      ASSERT_EQ(rc, 0) << what;
      expect_value(got, ival(c.want), what);
      EXPECT_TRUE(logs.lines().empty()) << what;
    }
  }
}

TEST(ModbusDecode, BoolPoints) {
  // Bit blocks have one byte for each point, so offset 1 is byte 1; register blocks have two, so
  // offset 1 is bytes 2 and 3. The register cases put the set bit in the high byte, in the low
  // byte or in a neighbour, to show that the whole of the point's own register counts and nothing
  // else does.
  const struct {
    uint8_t fc;
    int offset;
    std::vector<uint8_t> data;
    bool read_rule;
    int reversal;
    int64_t want;
  } cases[] = {
      {1, 0, {1, 0}, true, 0, 1},
      {1, 1, {1, 0}, true, 0, 0},
      {2, 2, {0, 0, 2}, true, 0, 1},  // any nonzero byte is on
      {1, 0, {1}, true, 1, 0},
      {2, 0, {0}, true, 1, 1},
      {1, 0, {1}, false, 1, 1},  // write rules have no reversal
      {1, 0, {0}, false, 1, 0},
      // In register data a point is its whole register.
      {3, 0, regs({0x0100}), true, 0, 1},
      {3, 0, regs({0x0001}), true, 0, 1},
      {4, 0, regs({0x0000}), true, 0, 0},
      {3, 0, regs({0x0001}), true, 1, 0},
      {3, 1, regs({0x0000, 0x8000}), true, 0, 1},
      {4, 1, regs({0xFFFF, 0x0000}), true, 0, 0},
      {3, 1, regs({0xFFFF, 0x0000}), false, 1, 0},
  };
  for (const auto &c : cases) {
    // The order is ORDER_ERROR throughout, because a Boolean has to decode without one.
    const modbus_reg_info_t r = rule(c.fc, static_cast<uint16_t>(0x20 + c.offset), TYPE_BOOL, ORDER_ERROR,
                                     c.read_rule, 0, 0, c.reversal);
    const std::string what = "fc " + std::to_string(c.fc) + " offset " + std::to_string(c.offset) + " read " +
                             std::to_string(c.read_rule) + " rev " + std::to_string(c.reversal);
    tag_value_t got{};
    ASSERT_EQ(modbus_decode_point(&r, c.read_rule, c.data.data(), static_cast<int>(c.data.size()), 0x20, &got), 0)
        << what;
    expect_value(got, ival(c.want), what);
  }
}

TEST(ModbusDecode, OnlyValuesWhollyInsideTheData) {
  // A point is decoded only if its first and last bytes both lie in the data. With two registers
  // from 100, a four-byte value at 101 would need register 102. With a length of 3 bytes, register
  // 101 has only its first byte, so it is out as well, although the buffer itself is longer.
  const struct {
    uint8_t fc;
    DATA_TYPE type;
    DATA_ORDER order;
    int reg_addr;  // the data starts at 100
    std::vector<uint8_t> data;
    int len;  // -1: the whole data
    bool inside;
  } cases[] = {
      {3, TYPE_UINT, ORDER_ABCD, 100, regs({1, 2}), -1, true},
      {3, TYPE_UINT, ORDER_ABCD, 101, regs({1, 2}), -1, false},  // straddles the end
      {3, TYPE_FLOAT, ORDER_CDAB, 102, regs({1, 2, 3}), -1, false},
      {4, TYPE_INT, ORDER_HGFEDCBA, 100, regs({1, 2, 3, 4}), -1, true},
      {4, TYPE_INT, ORDER_ABCDEFGH, 101, regs({1, 2, 3, 4}), -1, false},
      {3, TYPE_UINT, ORDER_AB, 101, regs({1, 2}), -1, true},
      {3, TYPE_UINT, ORDER_AB, 102, regs({1, 2}), -1, false},  // past the end
      {3, TYPE_UINT, ORDER_AB, 99, regs({1, 2}), -1, false},   // before the start
      {3, TYPE_UINT, ORDER_AB, 101, regs({1, 2}), 3, false},   // a half register does not count
      {3, TYPE_BITS, ORDER_A, 102, regs({1, 2}), -1, false},
      {3, TYPE_BOOL, ORDER_ERROR, 102, regs({1, 2}), -1, false},
      {3, TYPE_UINT, ORDER_AB, 100, {}, 0, false},
      {1, TYPE_BOOL, ORDER_ERROR, 102, {1, 1, 1}, -1, true},
      {1, TYPE_BOOL, ORDER_ERROR, 103, {1, 1, 1}, -1, false},
      {2, TYPE_BOOL, ORDER_ERROR, 99, {1, 1, 1}, -1, false},
      {3, TYPE_INT, ORDER_ERROR, 102, regs({1, 2}), -1, false},  // a refused order still needs its point
  };
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  for (const auto &c : cases) {
    // The bit length of 4 makes the bit field a valid one, so that in its case the position is the
    // only thing left to refuse.
    const modbus_reg_info_t r = rule(c.fc, static_cast<uint16_t>(c.reg_addr), c.type, c.order, true, 0, 4);
    const int len = c.len < 0 ? static_cast<int>(c.data.size()) : c.len;
    const std::string what = "fc " + std::to_string(c.fc) + " " + order_name(c.order) + " at " +
                             std::to_string(c.reg_addr) + " len " + std::to_string(len);
    vb::LogCapture logs;
    tag_value_t got{};
    // Empty data is passed as a null pointer with length 0, which the decoder has to refuse before
    // it reads.
    const int rc = modbus_decode_point(&r, true, c.data.empty() ? nullptr : c.data.data(), len, 100, &got, "Edge");
    EXPECT_EQ(rc, c.inside ? 0 : -1) << what;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "value out of block data, tag=Edge"), c.inside ? 0 : 1) << what;
  }
}

// ---- stores of a block --------------------------------------------------------------------

TEST_F(ModbusCodec, OrdersATypeRefusesAreStoredAsZero) {
  // A refused order gives the raw value 0, which then goes through the tag's scaling like any
  // other: 0 + 5 = 5. For the reversed bit field the inversion still applies, so three zero bits
  // become 7 and 12 is stored.
  const struct {
    DATA_TYPE type;
    DATA_ORDER order;
    int reversal;
    const char *line;
    int64_t stored;  // raw 0 plus the tag's offset of 5
  } cases[] = {
      {TYPE_FLOAT, ORDER_AB, 0, "GET_FLOAT order error, order=1", 5},
      {TYPE_FLOAT, ORDER_A, 0, "GET_FLOAT order error, order=0", 5},
      {TYPE_FLOAT, ORDER_BA, 0, "GET_FLOAT order error, order=2", 5},
      {TYPE_INT, ORDER_ERROR, 0, "GET_INT order error, order=-1", 5},
      {TYPE_UINT, ORDER_MAX, 0, "GET_UINT order error, order=11", 5},
      {TYPE_BITS, ORDER_ABCD, 0, "GET_BITS order error, order=3", 5},
      {TYPE_BITS, ORDER_HGFEDCBA, 1, "GET_BITS order error, order=10", 5 + 7},  // the field of an inverted 0
  };
  // No register is zero, so a decoder that went ahead with some order would be seen. Four
  // registers are enough for the widest order in the table.
  const auto data = regs({0x1234, 0x5678, 0x9ABC, 0xDEF0});
  for (const auto &c : cases) {
    tag_t *t = preset(rule(3, 0x40, c.type, c.order, true, 1, 3, c.reversal));
    t->offset = 5;
    modbus_poll_info_t block = block_of(3, 0x40, 4, {t});
    vb::LogCapture logs;
    // The update reports success although the order was refused; the log line is what tells of the
    // error.
    ASSERT_EQ(modbus_update_tags_new(&block, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, c.line), 1) << c.line;
    EXPECT_EQ(t->read_cache.to_int(), c.stored) << c.line;
    // The stamp must have moved on from 7, which shows that the zero was really stored and not
    // just left out.
    EXPECT_NE(t->read_cache_time, 7) << c.line;
  }
}

TEST_F(ModbusCodec, TypesTheDecoderCannotTakeAreNotStored) {
  // Bit blocks take Booleans only, and bit fields are taken for read rules only. Unlike a refused
  // order, these leave the tag with its old value and time, and the update still returns 0.
  const struct {
    uint8_t fc;
    DATA_TYPE type;
    bool read_rule;
  } cases[] = {
      {3, TYPE_SHORT, true},  {4, TYPE_USHORT, true}, {3, TYPE_BITS, false}, {3, TYPE_ERROR, true},
      {4, TYPE_MAX, false},   {1, TYPE_INT, true},    {2, TYPE_FLOAT, true}, {1, TYPE_BITS, true},
  };
  const auto data = regs({0x1234, 0x5678});
  for (const auto &c : cases) {
    // The list is chosen to go with the rule's kind, so that the tag and its rule agree on whether
    // it is a read or a write point.
    tag_t *t = preset(rule(c.fc, 16, c.type, ORDER_AB, c.read_rule, 0, 4), c.read_rule ? tag_list::ro : tag_list::rw);
    modbus_poll_info_t block = block_of(c.fc, 16, 2, {t});
    const std::string line = "extract data error, date type isn't supported, data_type = " +
                             std::to_string(static_cast<int>(c.type)) + ", tag=" + t->name +
                             ", fun_code:" + std::to_string(c.fc) + ", start_addr:16";
    vb::LogCapture logs;
    ASSERT_EQ(modbus_update_tags_new(&block, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, line), 1) << line;
    EXPECT_EQ(t->read_cache.to_int(), 42) << line;
    EXPECT_EQ(t->read_cache_time, 7) << line;
  }
}

TEST_F(ModbusCodec, IntervalBlockStoresItsListAtOneTime) {
  vb::ScopedManualClock clock;
  tag_t *word = preset(rule(3, 0x10, TYPE_UINT, ORDER_AB));
  tag_t *read_bool = preset(rule(3, 0x11, TYPE_BOOL, ORDER_AB, true, 0, 0, 1));
  // A write rule's reversal field is not looked at, even when it is set.
  tag_t *write_bool = preset(rule(3, 0x11, TYPE_BOOL, ORDER_AB, false, 0, 0, 1), tag_list::rw);
  tag_t *read_bits = preset(rule(3, 0x12, TYPE_BITS, ORDER_AB, true, 8, 8));
  tag_t *write_bits = preset(rule(3, 0x12, TYPE_BITS, ORDER_AB, false, 8, 8), tag_list::rw);
  // The block ends with register 0x13, and this value also needs 0x14. It must be left out without
  // keeping the tag listed after it from being stored.
  tag_t *straddling = preset(rule(3, 0x13, TYPE_UINT, ORDER_ABCD));
  // Register 0x12 holds 0xFF38, which is -200 as a signed 16-bit value; the scale of 0.5 makes it
  // -100. The read bit field on the same register takes its high byte, 0xFF.
  tag_t *scaled = preset(rule(3, 0x12, TYPE_INT, ORDER_AB), tag_list::rw);
  scaled->scale = 0.5;
  modbus_poll_info_t block =
      block_of(3, 0x10, 4, {word, read_bool, write_bool, read_bits, write_bits, straddling, scaled});
  const auto data = regs({0xBEEF, 0x0001, 0xFF38, 0x0102});
  clock->advance(25);
  const int64_t now = static_cast<int64_t>(clock->mono_ms());

  ASSERT_EQ(modbus_update_tags_new(&block, data.data(), static_cast<int>(data.size())), 0);
  // The clock moves on before the checks, so the stamps can match now only if they were taken
  // during the update.
  clock->advance(1000);

  expect_stores(
      {
          {word, 0xBEEF, true},     {read_bool, 0, true},     {write_bool, 1, true},  {read_bits, 0xFF, true},
          {write_bits, 42, false},  {straddling, 42, false},  {scaled, -100, true},  // -200 times 0.5
      },
      now);
}

TEST_F(ModbusCodec, RoundRobinBlockTakesTheDeviceTagsInItsRange) {
  vb::ScopedManualClock clock;
  std::vector<std::string> order;
  // The callback notes the name of each tag as it is stored, which gives the order of the stores
  // as well as the fact.
  auto note = [](void *ctx, tag_t *tag) -> void * {
    static_cast<std::vector<std::string> *>(ctx)->push_back(tag->name);
    return nullptr;
  };
  // Registers 0x20..0x23 read with code 3.
  tag_t *rw_first = preset(rule(3, 0x20, TYPE_UINT, ORDER_BA), tag_list::rw);
  tag_t *in = preset(rule(3, 0x20, TYPE_UINT, ORDER_AB));
  tag_t *below = preset(rule(3, 0x1F, TYPE_UINT, ORDER_AB));
  tag_t *past = preset(rule(3, 0x24, TYPE_UINT, ORDER_AB));
  tag_t *other_code = preset(rule(4, 0x21, TYPE_UINT, ORDER_AB));
  // Register 0x23 is the last of the block, so this four-byte value starts inside it and ends
  // outside. The two-byte tag made next has the same address and fits.
  tag_t *straddling = preset(rule(3, 0x23, TYPE_UINT, ORDER_ABCD));
  tag_t *last = preset(rule(3, 0x23, TYPE_UINT, ORDER_AB));
  // Read-only tags are read rules and read-write tags write rules, whatever the head says.
  tag_t *ro_head0 = preset(rule(3, 0x21, TYPE_BOOL, ORDER_AB, false, 0, 0, 1));
  tag_t *rw_head1 = preset(rule(3, 0x21, TYPE_BOOL, ORDER_AB, true, 0, 0, 1), tag_list::rw);
  // The address is inside the block but the function code is 6, and a tag is taken only if its
  // code equals that of the block. The rule on code 4 above is left out for the same reason.
  tag_t *write_code = preset(rule(6, 0x22, TYPE_UINT, ORDER_AB), tag_list::rw);
  for (tag_t *t : {rw_first, in, last, ro_head0, rw_head1})
    ASSERT_EQ(register_data_flush_cb_by_tag(nullptr, t, note, &order), 0);

  const auto data = regs({0x1234, 0x0001, 0x5555, 0x0A0B});
  clock->advance(40);
  const int64_t now = static_cast<int64_t>(clock->mono_ms());
  // No tag list is passed: the tags are found from the device by function code and address.
  ASSERT_EQ(modbus_update_tags(dev, 3, 0x20, data.data(), static_cast<int>(data.size())), 0);

  expect_stores(
      {
          {rw_first, 0x3412, true}, {in, 0x1234, true},      {below, 42, false},   {past, 42, false},
          {other_code, 42, false},  {straddling, 42, false}, {last, 0x0A0B, true}, {ro_head0, 0, true},
          {rw_head1, 1, true},      {write_code, 42, false},
      },
      now);
  EXPECT_EQ(order, (std::vector<std::string>{in->name, last->name, ro_head0->name, rw_first->name, rw_head1->name}))
      << "read-only tags first";
}

TEST_F(ModbusCodec, RoundRobinBitBlockCountsOneBytePerBit) {
  tag_t *b0 = preset(rule(1, 8, TYPE_BOOL, ORDER_ERROR));
  tag_t *b2 = preset(rule(1, 10, TYPE_BOOL, ORDER_ERROR, true, 0, 0, 1));
  tag_t *b3 = preset(rule(1, 11, TYPE_BOOL, ORDER_ERROR));
  tag_t *coil_rw = preset(rule(1, 9, TYPE_BOOL, ORDER_ERROR, false), tag_list::rw);
  tag_t *discrete = preset(rule(2, 9, TYPE_BOOL, ORDER_ERROR));
  const std::vector<uint8_t> data = {1, 1, 1};
  // The length of 3 stands for three bits, 8 to 10. Taken as register data it would cover one
  // register only, and the points at 9 and 10 would be lost.
  ASSERT_EQ(modbus_update_tags(dev, 1, 8, data.data(), 3), 0);
  EXPECT_EQ(b0->read_cache.to_int(), 1);
  EXPECT_EQ(b2->read_cache.to_int(), 0);
  EXPECT_EQ(coil_rw->read_cache.to_int(), 1);
  EXPECT_EQ(b3->read_cache.to_int(), 42) << "bit 11 is past the three bits read";
  // Discrete input 9 lies in the same range as the coils, but its code is 2, so it must not take a
  // coil's state.
  EXPECT_EQ(discrete->read_cache.to_int(), 42);
}

// ---- encoding -----------------------------------------------------------------------------

struct WriteCase {
  DATA_TYPE type;
  DATA_ORDER order;
  tag_value_t value;  // the write value, of the tag's own type
  double scale, offset;
  // The number of bytes the encoder reports, which follows the width of the order, with 1 for a
  // Boolean whatever its order.
  int bytes;
  // Registers after those listed are expected to be 0.
  std::vector<uint16_t> image;
};

class ModbusEncode : public ModbusCodec {
 protected:
  // Each call makes a new tag whose type is that of the value, so the encoder reads the matching
  // member of the write cache. The scale and offset belong to the tag and not to the rule. The
  // result is the image's length in bytes, or 0 when nothing is to be written.
  int encode(const WriteCase &c, uint16_t out[4]) {
    tag_t *t = point(rule(3, 0x30, c.type, c.order, false), tag_list::rw, c.value.type);
    t->write_cache.set(c.value.value);
    t->scale = c.scale;
    t->offset = c.offset;
    return tag_2_modbus_data(t, static_cast<const modbus_reg_info_t *>(t->proto_ptr), out);
  }
};

// The raw number is the value less the offset, divided by the scale: 12.5 at 0.1 is 125, or
// 0x007D. Fractions are cut toward zero, so 12.58 also gives 125. In binary, 0.3 / 0.1 comes out
// just below 3 and still has to give 3, so a plain cut is not enough.
TEST_F(ModbusEncode, RegisterImages) {
  // An integer tag with a scale that counts as 1 is worked out in integers, with the offset cut
  // first: 10 with offset 2.7 gives 10 - 2 = 8, where 7.3 would give 7. This keeps
  // 9007199254740993 exact, which is 2^53 + 1 and has no double of its own. The same cut makes 3
  // less 1.5 the float 2.0.
  const WriteCase cases[] = {
      {TYPE_INT, ORDER_CDAB, ival(1000), 1, 0, 4, {0x03E8, 0x0000}},
      {TYPE_INT, ORDER_AB, dval(12.5), 0.1, 0, 2, {0x007D}},
      {TYPE_INT, ORDER_AB, dval(12.58), 0.1, 0, 2, {125}},  // cut toward zero
      {TYPE_INT, ORDER_AB, dval(-12.58), 0.1, 0, 2, {0xFF83}},
      {TYPE_INT, ORDER_AB, dval(2.9), 1, 0, 2, {2}},
      {TYPE_INT, ORDER_ABCD, dval(100000), 0.99995, 0, 4, {0x0001, 0x86A0}},  // a scale that counts as 1
      // Binary fractions a hair under the integer meant.
      {TYPE_INT, ORDER_AB, dval(0.3), 0.1, 0, 2, {3}},
      {TYPE_INT, ORDER_AB, dval(2.3), 0.1, 0, 2, {23}},
      {TYPE_INT, ORDER_AB, dval(-0.3), 0.1, 0, 2, {0xFFFD}},
      {TYPE_INT, ORDER_AB, dval(0.7), 0.01, 0, 2, {70}},
      {TYPE_INT, ORDER_AB, dval(1000.3), 0.1, 1000, 2, {3}},
      {TYPE_INT, ORDER_AB, dval(0.3), 0.1, -40, 2, {403}},
      {TYPE_INT, ORDER_AB, dval(2.3), 1, 0.3, 2, {2}},
      {TYPE_INT, ORDER_AB, ival(123), 0.1, 0, 2, {1230}},
      // Integer tags with a unit scale stay integers.
      {TYPE_INT, ORDER_AB, ival(10), 1, 2.7, 2, {8}},
      {TYPE_INT, ORDER_AB, ival(10), 1, -2.7, 2, {12}},
      {TYPE_INT, ORDER_AB, ival(10), 1.000001, 0, 2, {10}},
      {TYPE_INT, ORDER_ABCD, ival(16777217), 1, 0, 4, {0x0100, 0x0001}},
      {TYPE_UINT, ORDER_ABCDEFGH, ival(9007199254740993), 1, 0, 8, {0x0020, 0x0000, 0x0000, 0x0001}},
      {TYPE_INT, ORDER_A, ival(-2), 1, 0, 1, {0xFE}},  // one byte
      {TYPE_UINT, ORDER_A, ival(0xFE), 1, 0, 1, {0xFE}},
      {TYPE_UINT, ORDER_BA, ival(0x1234), 1, 0, 2, {0x3412}},
      {TYPE_UINT, ORDER_DCBA, ival(0x01020304), 1, 0, 4, {0x0403, 0x0201}},
      {TYPE_UINT, ORDER_BADC, ival(0x01020304), 1, 0, 4, {0x0201, 0x0403}},
      {TYPE_UINT, ORDER_GHEFCDAB, ival(0x0102030405060700), 1, 0, 8, {0x0700, 0x0506, 0x0304, 0x0102}},
      {TYPE_UINT, ORDER_BADCFEHG, ival(0x0102030405060700), 1, 0, 8, {0x0201, 0x0403, 0x0605, 0x0007}},
      {TYPE_UINT, ORDER_HGFEDCBA, ival(0x0102030405060700), 1, 0, 8, {0x0007, 0x0605, 0x0403, 0x0201}},
      {TYPE_FLOAT, ORDER_ABCD, dval(1.0), 1, 0, 4, {0x3F80, 0x0000}},
      {TYPE_FLOAT, ORDER_CDAB, dval(1.0), 1, 0, 4, {0x0000, 0x3F80}},
      {TYPE_FLOAT, ORDER_DCBA, dval(3.14159274), 1, 0, 4, {0xDB0F, 0x4940}},
      {TYPE_FLOAT, ORDER_ABCD, dval(12.5), 0.1, 0, 4, {0x42FA, 0x0000}},
      {TYPE_FLOAT, ORDER_ABCD, ival(3), 1, 1.5, 4, {0x4000, 0x0000}},
      {TYPE_FLOAT, ORDER_ABCDEFGH, dval(0.1), 1, 0, 8, {0x3FB9, 0x9999, 0x9999, 0x999A}},
      {TYPE_FLOAT, ORDER_ABCDEFGH, ival(16777217), 1, 0, 8, {0x4170, 0x0000, 0x1000, 0x0000}},
      {TYPE_FLOAT, ORDER_HGFEDCBA, dval(3.141592653589793), 1, 0, 8, {0x182D, 0x4454, 0xFB21, 0x0940}},
      {TYPE_BOOL, ORDER_ABCD, ival(5), 1, 0, 1, {1}},
      {TYPE_BOOL, ORDER_AB, ival(0), 1, 0, 1, {0}},
      {TYPE_BOOL, ORDER_ERROR, dval(-0.5), 0.1, 0, 1, {1}},
      {TYPE_BOOL, ORDER_A, dval(0.0), 1, 0, 1, {0}},
  };
  for (const auto &c : cases) {
    // The filler shows whether the encoder clears the registers it does not use, since the whole
    // array is compared below.
    uint16_t out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    const std::string what = std::string(get_type_string(c.type)) + " " + order_name(c.order) + " " +
                             show(c.value) + " scale " + std::to_string(c.scale);
    ASSERT_EQ(encode(c, out), c.bytes) << what;
    std::vector<uint16_t> image(out, out + 4);
    std::vector<uint16_t> want = c.image;
    // The expected image is padded with zeros to the four registers the encoder fills.
    want.resize(4, 0);
    EXPECT_EQ(image, want) << what;
  }
}

// A value beyond its register's range after scale and offset is sent as the
// range's limit, never as its low bits (3300 kW at 0.1 kW in an int16 would
// otherwise reach the PCS as -3253.6 kW), with an ERR line naming the tag;
// the registers read back as the limit.
TEST_F(ModbusEncode, ValuesBeyondTheRegistersRangeSaturate) {
  struct Case {
    const char *what;
    DATA_TYPE type;
    DATA_ORDER order;
    tag_value_t value;
    double scale, offset;
    int64_t raw;  // the register's value as read back
    bool beyond;
  };
  constexpr int64_t i32max = 2147483647, i32min = -2147483648LL, u32max = 4294967295LL;
  // The limit applies to the raw number after offset and scale: 2876.8 with offset -400 is 3276.8,
  // which at 0.1 is 32768, one above the int16 top. The cut comes first, so -0.05 at 0.1 is -0.5,
  // becomes 0 and is in range for a uint16, while -0.1 becomes -1 and is not. INT64_MAX with
  // offset -5 would wrap in int64 and must still end at the top.
  const Case cases[] = {
      {"int16 just inside", TYPE_INT, ORDER_AB, dval(3276.6), 0.1, 0, 32766, false},
      {"int16 at the top", TYPE_INT, ORDER_AB, dval(3276.7), 0.1, 0, 32767, false},
      {"int16 beyond the top", TYPE_INT, ORDER_AB, dval(3276.8), 0.1, 0, 32767, true},
      {"int16, 3300 kW at 0.1 kW", TYPE_INT, ORDER_AB, dval(3300), 0.1, 0, 32767, true},
      {"int16 at the bottom", TYPE_INT, ORDER_BA, dval(-3276.8), 0.1, 0, -32768, false},
      {"int16 beyond the bottom", TYPE_INT, ORDER_BA, dval(-3276.9), 0.1, 0, -32768, true},
      {"int16 with an offset, at the top", TYPE_INT, ORDER_AB, dval(2876.7), 0.1, -400, 32767, false},
      {"int16 with an offset, beyond", TYPE_INT, ORDER_AB, dval(2876.8), 0.1, -400, 32767, true},
      {"int16 integer tag with an offset", TYPE_INT, ORDER_AB, ival(32727), 1, -40, 32767, false},
      {"int16 integer tag with an offset, beyond", TYPE_INT, ORDER_AB, ival(32728), 1, -40, 32767, true},
      {"int16 integer tag past int64", TYPE_INT, ORDER_AB, ival(INT64_MAX), 1, -5, 32767, true},
      {"uint16 at the top", TYPE_UINT, ORDER_AB, dval(6553.5), 0.1, 0, 65535, false},
      {"uint16 beyond the top", TYPE_UINT, ORDER_AB, dval(6553.6), 0.1, 0, 65535, true},
      {"uint16 at zero", TYPE_UINT, ORDER_AB, dval(-0.05), 0.1, 0, 0, false},  // cut toward zero
      {"uint16 below zero", TYPE_UINT, ORDER_AB, dval(-0.1), 0.1, 0, 0, true},
      {"uint16 below zero by the offset", TYPE_UINT, ORDER_AB, dval(10), 0.1, 20, 0, true},
      {"int32 just inside", TYPE_INT, ORDER_ABCD, dval(214748364.6), 0.1, 0, i32max - 1, false},
      {"int32 at the top", TYPE_INT, ORDER_ABCD, dval(214748364.7), 0.1, 0, i32max, false},
      {"int32 beyond the top", TYPE_INT, ORDER_CDAB, dval(214748364.8), 0.1, 0, i32max, true},
      {"int32 at the bottom", TYPE_INT, ORDER_DCBA, dval(-214748364.8), 0.1, 0, i32min, false},
      {"int32 beyond the bottom", TYPE_INT, ORDER_BADC, dval(-214748364.9), 0.1, 0, i32min, true},
      {"int32 infinite", TYPE_INT, ORDER_ABCD, dval(INFINITY), 0.1, 0, i32max, true},
      {"uint32 at the top", TYPE_UINT, ORDER_CDAB, dval(429496729.5), 0.1, 0, u32max, false},
      {"uint32 beyond the top", TYPE_UINT, ORDER_CDAB, dval(429496729.6), 0.1, 0, u32max, true},
      {"uint32 below zero", TYPE_UINT, ORDER_ABCD, ival(-1), 1, 0, 0, true},
      {"int8 beyond the top", TYPE_INT, ORDER_A, ival(128), 1, 0, 127, true},
      {"int8 beyond the bottom", TYPE_INT, ORDER_A, ival(-129), 1, 0, -128, true},
      {"uint8 beyond the top", TYPE_UINT, ORDER_A, ival(256), 1, 0, 255, true},
  };
  for (const Case &c : cases) {
    vb::LogCapture logs;
    uint16_t out[4] = {};
    const int n = encode({c.type, c.order, c.value, c.scale, c.offset, 0, {}}, out);
    ASSERT_GT(n, 0) << c.what;
    // A one-byte image still travels in a whole register, and the decoder accepts no less than a
    // register, so two bytes are the least that is copied.
    std::vector<uint8_t> data(static_cast<std::size_t>(n < 2 ? 2 : n));
    std::memcpy(data.data(), out, data.size());
    const modbus_reg_info_t r = rule(3, 0x30, c.type, c.order, false);
    tag_value_t got{};
    ASSERT_EQ(modbus_decode_point(&r, false, data.data(), static_cast<int>(data.size()), 0x30, &got), 0) << c.what;
    EXPECT_EQ(got.value.to_int, c.raw) << c.what;
    // The encode call above added exactly one rule, so the current count is the number in the name
    // of the tag it wrote.
    const std::string line = "write of " + std::string(dev->no) + ".p" + std::to_string(rules_.size()) + ": ";
    // The tag's name and the reason are looked for separately, and a value that fits must produce
    // neither.
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, line), c.beyond ? 1 : 0) << c.what;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "does not fit its register"), c.beyond ? 1 : 0) << c.what;
  }

  // A float register holds what its precision can; a value that is not a
  // number is not written at all.
  vb::LogCapture logs;
  uint16_t out[4] = {};
  // 1e39 is beyond the largest float, about 3.4e38, and is held at that limit, 0x7F7FFFFF, instead
  // of becoming infinity.
  ASSERT_EQ(encode({TYPE_FLOAT, ORDER_ABCD, dval(1e39), 1, 0, 4, {}}, out), 4);
  EXPECT_EQ((std::vector<uint16_t>(out, out + 2)), (std::vector<uint16_t>{0x7F7F, 0xFFFF})) << "FLT_MAX";
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "does not fit its 4-byte float register"), 1);
  // NaN has no nearest limit to fall back on, so each type refuses it with a length of 0. Boolean
  // is included because NaN compares unequal to 0 and would otherwise go out as on.
  for (DATA_TYPE type : {TYPE_INT, TYPE_UINT, TYPE_FLOAT, TYPE_BOOL}) {
    EXPECT_EQ(encode({type, ORDER_ABCD, dval(NAN), 1, 0, 0, {}}, out), 0) << get_type_string(type);
  }
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "refused: the value is not a number"), 4);
}

TEST_F(ModbusEncode, RefusedTypesAndOrders) {
  // Decoding turns a refused order into a raw 0, but encoding gives no bytes at all, so that no
  // made-up value is sent. The value 7 fits every width here, which leaves the type or the order
  // as the only reason to refuse.
  const struct {
    DATA_TYPE type;
    DATA_ORDER order;
    const char *line;
  } cases[] = {
      {TYPE_INT, ORDER_ERROR, "SET INT order error, order=-1"},
      {TYPE_UINT, ORDER_MAX, "SET UINT order error, order=11"},
      {TYPE_FLOAT, ORDER_A, "SET FLOAT order error, order=0"},
      {TYPE_FLOAT, ORDER_AB, "SET FLOAT order error, order=1"},
      {TYPE_FLOAT, ORDER_BA, "SET FLOAT order error, order=2"},
      {TYPE_FLOAT, ORDER_ERROR, "SET FLOAT order error, order=-1"},
      {TYPE_BITS, ORDER_AB, "write reg type error, [funcode:3, addr:0x30, type=4]"},
      {TYPE_SHORT, ORDER_AB, "write reg type error, [funcode:3, addr:0x30, type=5]"},
      {TYPE_USHORT, ORDER_AB, "write reg type error, [funcode:3, addr:0x30, type=6]"},
      {TYPE_ERROR, ORDER_AB, "write reg type error, [funcode:3, addr:0x30, type=-1]"},
  };
  for (const auto &c : cases) {
    vb::LogCapture logs;
    uint16_t out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_EQ(encode({c.type, c.order, ival(7), 1, 0, 0, {}}, out), 0) << c.line;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, c.line), 1) << c.line;
  }
}

// What is written reads back as the same number, for every type and order.
TEST_F(ModbusEncode, EveryTypeAndOrderReadsBackAsWritten) {
  // One value for each width of 1, 2, 4 and 8 bytes, each fitting its own. The eight-byte ones
  // convert to double without loss, which the read-back needs.
  const int64_t int_of_width[] = {-2, -12345, -123456789, -1234567890123};
  // The first three have their top bit set, so they would read back negative if they were taken as
  // signed.
  const int64_t uint_of_width[] = {0xFE, 0xFEDC, 0xFEDCBA98, 0x0123456789ABCD00};
  auto width_index = [](int bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; };
  for (DATA_TYPE type : {TYPE_BOOL, TYPE_INT, TYPE_UINT, TYPE_FLOAT}) {
    for (int o = ORDER_A; o < ORDER_MAX; ++o) {
      const auto order = static_cast<DATA_ORDER>(o);
      // The width follows from the position of the order in its enumeration: A, then the two-byte
      // orders up to BA, the four-byte ones up to CDAB, and the eight-byte ones. An order added
      // elsewhere in the enumeration would be given the wrong width here.
      const int bytes = o == ORDER_A ? 1 : o <= ORDER_BA ? 2 : o <= ORDER_CDAB ? 4 : 8;
      // Floats exist in four and eight bytes only; the shorter orders are covered by the refusal
      // test.
      if (type == TYPE_FLOAT && bytes < 4) continue;
      // The value 9 matters for the Boolean alone: any nonzero value is written as 1, so 1 is what
      // must come back.
      WriteCase c{type, order, ival(9), 1, 0, 0, {}};
      tag_value_t want = ival(1);
      if (type == TYPE_FLOAT) {
        // -2.75 is exact in a four-byte float. 0.1 is not, and would come back changed, so it is
        // used only for the eight-byte orders.
        c.value = dval(bytes == 4 ? -2.75 : 0.1);
        want = c.value;
      } else if (type != TYPE_BOOL) {
        const int64_t v = (type == TYPE_INT ? int_of_width : uint_of_width)[width_index(bytes)];
        c.value = ival(v);
        // Eight-byte integers are written from an integer but read back as a double, so the
        // expected type changes along with the width.
        want = bytes == 8 ? dval(static_cast<double>(v)) : ival(v);
      }
      const std::string what = std::string(get_type_string(type)) + " " + order_name(order);
      uint16_t out[4];
      const int n = encode(c, out);
      ASSERT_EQ(n, type == TYPE_BOOL ? 1 : bytes) << what;
      // A one-byte image is the low byte of its register; a Boolean is read back from a coil.
      const bool coil = type == TYPE_BOOL;
      std::vector<uint8_t> data;
      if (coil) {
        data = {static_cast<uint8_t>(out[0])};
      } else {
        data.resize(static_cast<std::size_t>(n < 2 ? 2 : n));
        std::memcpy(data.data(), out, data.size());
      }
      // The Boolean is decoded with code 1, where a point is one byte, and the other types with
      // code 3, where it is made of registers. The rule has the address the data starts at, so the
      // point is at offset 0.
      const modbus_reg_info_t r = rule(coil ? 1 : 3, 0x30, type, order, false);
      tag_value_t got{};
      ASSERT_EQ(modbus_decode_point(&r, false, data.data(), static_cast<int>(data.size()), 0x30, &got), 0) << what;
      expect_value(got, want, what);
    }
  }
}

}  // namespace
