// The value codec of raw frame bytes: fields of received bytes into tag
// values, pending write values into bytes, for every type and order.
#include "fieldbus/frame_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/log_guard.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_ydt1363.h"
#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace {

using vb::fieldbus::decode_frame_field;
using vb::fieldbus::decode_frame_tag;
using vb::fieldbus::encode_frame_field;
using vb::fieldbus::field_result;
using vb::fieldbus::frame_field;

// The order of the parameters differs from that of the members, where the byte index comes first.
// The braces fill frame_field by position, so reordering its members would silently mix up values
// of like types.
frame_field field(DATA_TYPE type, DATA_ORDER order, int index = 0, int bit_pos = 0, int bit_len = 0,
                  bool reverse = false) {
  return {index, type, order, bit_pos, bit_len, reverse};
}

// The value union is set by member name, but the outer members go by position. Value and type must
// agree, since later checks choose the union member by the type.
tag_value_t ival(int64_t v) { return {TYPE_TAG_INT, 0, {.to_int = v}, {}}; }
tag_value_t dval(double v) { return {TYPE_TAG_FLOAT, 0, {.to_float = v}, {}}; }

// The type decides which union member is read. The text serves failure messages only:
// std::to_string prints six decimals, so two nearby doubles may look equal here and still fail an
// exact comparison.
std::string show(const tag_value_t &v) {
  return v.type == TYPE_TAG_FLOAT ? "double " + std::to_string(v.value.to_float)
                                  : "int " + std::to_string(v.value.to_int);
}

// The tables use orders outside the named range, such as ORDER_ERROR, on purpose. Appending a null
// name to a std::string is undefined, so a null result is replaced before what_of uses it.
const char *order_name(DATA_ORDER o) {
  const char *n = get_order_string(o);
  return n != nullptr ? n : "(outside)";
}

std::string what_of(const frame_field &f) {
  const char *t = get_type_string(f.data_type);
  return std::string(t != nullptr ? t : "(type)") + " " + order_name(f.data_order) + " @" +
         std::to_string(f.byte_index);
}

// Doubles are compared exactly, so the expected values in the tables must be the very numbers that
// decoding gives, rounding included.
void expect_value(const tag_value_t &got, const tag_value_t &want, const std::string &what) {
  EXPECT_EQ(got.type, want.type) << what << ": " << show(got);
  if (want.type == TYPE_TAG_FLOAT)
    EXPECT_EQ(got.value.to_float, want.value.to_float) << what;
  else
    EXPECT_EQ(got.value.to_int, want.value.to_int) << what;
  // Decoding may set the type and the value only. These two members must still be 0, which holds
  // because callers pass a value that starts with them zeroed.
  EXPECT_EQ(got.no_change_no_set, 0) << what;
  EXPECT_EQ(got.value_last.to_int, 0) << what;
}

// Decodes from a buffer of exactly the given bytes, so that a read past
// them is caught by the address sanitizer.
field_result decode(const frame_field &f, const std::vector<uint8_t> &bytes, tag_value_t *out) {
  auto buf = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  // The name t turns up in the log lines that the tests below search for.
  return decode_frame_field(f, buf.get(), static_cast<int>(bytes.size()), out, "t");
}

// ---- decoding -----------------------------------------------------------------------------

TEST(FrameDecode, TypesOrdersAndBits) {
  // All bytes differ, so each order gives a number of its own. The letters of an order name the
  // bytes as they arrive, and the value is built from B, A, D, C, highest first. For CDAB the
  // bytes 01 02 03 04 are C, D, A, B, which gives 0x04030201.
  const std::vector<uint8_t> w1234 = {0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> w8 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // In order GHEFCDAB the first byte received is the lowest, so these bytes are
  // 0x00000000FFFFFFFF. That is positive as a signed 64-bit number too, hence 4294967295 for both
  // TYPE_INT and TYPE_UINT.
  const std::vector<uint8_t> ff4_004 = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> ff8(8, 0xFF);
  const std::vector<uint8_t> pi_be = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  // The 8-byte patterns need more bits than a double holds, so the expected numbers are cast the
  // same way as the decoded ones. For bits, 0x0070 shifted by 4 and cut to 3 bits is 7; inverted
  // first it is 0xFF8F, and the same bits give 0.
  const struct {
    frame_field f;
    std::vector<uint8_t> bytes;
    tag_value_t want;
  } cases[] = {
      {field(TYPE_UINT, ORDER_BA, 2), {0x00, 0x00, 0x12, 0x34}, ival(0x1234)},
      {field(TYPE_UINT, ORDER_AB, 2), {0x00, 0x00, 0x12, 0x34}, ival(0x3412)},
      {field(TYPE_INT, ORDER_A), {0xFF}, ival(-1)},
      {field(TYPE_UINT, ORDER_A), {0xFF}, ival(255)},
      {field(TYPE_INT, ORDER_AB), {0xFF, 0xFF}, ival(-1)},
      {field(TYPE_UINT, ORDER_BA), {0xFF, 0xFF}, ival(65535)},
      {field(TYPE_INT, ORDER_BA), {0x80, 0x00}, ival(-32768)},
      {field(TYPE_UINT, ORDER_ABCD), w1234, ival(0x02010403)},
      {field(TYPE_UINT, ORDER_BADC), w1234, ival(0x01020304)},
      {field(TYPE_UINT, ORDER_CDAB), w1234, ival(0x04030201)},
      {field(TYPE_UINT, ORDER_DCBA), w1234, ival(0x03040102)},
      {field(TYPE_INT, ORDER_BADC), {0xFF, 0xFF, 0xFF, 0xFE}, ival(-2)},
      {field(TYPE_UINT, ORDER_BADC), {0xFF, 0xFF, 0xFF, 0xFE}, ival(4294967294)},
      {field(TYPE_FLOAT, ORDER_CDAB), {0x00, 0x00, 0x80, 0x3F}, dval(1.0)},
      {field(TYPE_FLOAT, ORDER_BADC), {0x3F, 0x80, 0x00, 0x00}, dval(1.0)},
      {field(TYPE_FLOAT, ORDER_ABCD), {0x80, 0x3F, 0x00, 0x00}, dval(1.0)},
      {field(TYPE_FLOAT, ORDER_DCBA), {0x00, 0x00, 0x3F, 0x80}, dval(1.0)},
      {field(TYPE_FLOAT, ORDER_BADC), {0x40, 0x49, 0x0F, 0xDB}, dval(static_cast<double>(3.14159274f))},
      // 8-byte integers reach the tag as doubles.
      {field(TYPE_UINT, ORDER_GHEFCDAB), ff4_004, dval(4294967295.0)},
      {field(TYPE_INT, ORDER_GHEFCDAB), ff4_004, dval(4294967295.0)},
      {field(TYPE_INT, ORDER_GHEFCDAB), ff8, dval(-1.0)},
      {field(TYPE_UINT, ORDER_BADCFEHG), ff8, dval(18446744073709551615.0)},
      {field(TYPE_UINT, ORDER_BADCFEHG), w8, dval(static_cast<double>(0x0102030405060708ULL))},
      {field(TYPE_UINT, ORDER_ABCDEFGH), w8, dval(static_cast<double>(0x0201040306050807ULL))},
      {field(TYPE_UINT, ORDER_HGFEDCBA), w8, dval(static_cast<double>(0x0708050603040102ULL))},
      {field(TYPE_UINT, ORDER_GHEFCDAB), w8, dval(static_cast<double>(0x0807060504030201ULL))},
      {field(TYPE_FLOAT, ORDER_BADCFEHG), pi_be, dval(3.141592653589793)},
      {field(TYPE_FLOAT, ORDER_GHEFCDAB), {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}, dval(3.141592653589793)},
      // Bits: the field of the raw byte or word, after inversion of all 16 bits.
      {field(TYPE_BITS, ORDER_AB, 0, 4, 3), {0x70, 0x00}, ival(7)},
      {field(TYPE_BITS, ORDER_AB, 0, 4, 3, true), {0x70, 0x00}, ival(0)},
      {field(TYPE_BITS, ORDER_BA, 0, 4, 4), {0x00, 0xF0}, ival(15)},
      {field(TYPE_BITS, ORDER_BA, 0, 4, 4, true), {0x00, 0xF0}, ival(0)},
      {field(TYPE_BITS, ORDER_BA, 0, 8, 8), {0xA5, 0x00}, ival(0xA5)},
      {field(TYPE_BITS, ORDER_AB, 0, 0, 16), {0x34, 0x12}, ival(0x1234)},
      {field(TYPE_BITS, ORDER_A, 1, 0, 1), {0x00, 0x01}, ival(1)},
      {field(TYPE_BITS, ORDER_A, 0, 8, 8, true), {0x0F}, ival(0xFF)},  // the 8-bit raw value inverted as 16 bits
      {field(TYPE_BITS, ORDER_A, 0, 0, 8, true), {0x0F}, ival(0xF0)},
      // Bool: one byte, any order.
      {field(TYPE_BOOL, ORDER_ERROR), {0x00}, ival(0)},
      {field(TYPE_BOOL, ORDER_ERROR, 0, 0, 0, true), {0x00}, ival(1)},
      {field(TYPE_BOOL, ORDER_BADCFEHG, 1), {0x00, 0x80}, ival(1)},
      {field(TYPE_BOOL, ORDER_A, 1, 0, 0, true), {0x00, 0x80}, ival(0)},
  };
  for (const auto &c : cases) {
    tag_value_t got{};
    ASSERT_EQ(decode(c.f, c.bytes, &got), field_result::ok) << what_of(c.f);
    expect_value(got, c.want, what_of(c.f));
  }
}

TEST(FrameDecode, RefusedOrdersAndBitFieldsLeaveTheValue) {
  // The guard is constructed before the level changes, so it sees the level in force before the
  // test. The level is set here so that the expected lines do not depend on what an earlier test
  // or a default left behind.
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  // Eight bytes are enough for the widest order, so no refusal below can come from a short frame.
  const std::vector<uint8_t> bytes(8, 0x5A);
  // A bit field must start at 0 or later, have a length of at least 1 and end within 16 bits: 10 +
  // 7 = 17 is one too many. A bad bit field is reported as order_error as well, so only the log
  // line tells it from a bad order.
  const struct {
    frame_field f;
    field_result want;
    const char *line;  // nullptr: nothing logged
  } cases[] = {
      {field(TYPE_FLOAT, ORDER_AB), field_result::order_error, "GET_FLOAT order error, order=1"},
      {field(TYPE_FLOAT, ORDER_A), field_result::order_error, "GET_FLOAT order error, order=0"},
      {field(TYPE_FLOAT, ORDER_BA), field_result::order_error, "GET_FLOAT order error, order=2"},
      {field(TYPE_INT, ORDER_ERROR), field_result::order_error, "GET_INT order error, order=-1"},
      {field(TYPE_UINT, ORDER_MAX), field_result::order_error, "GET_UINT order error, order=11"},
      {field(TYPE_BITS, ORDER_ABCD, 0, 0, 4), field_result::order_error, "GET_BITS order error, order=3"},
      {field(TYPE_BITS, ORDER_GHEFCDAB, 0, 0, 4), field_result::order_error, "GET_BITS order error, order=8"},
      {field(TYPE_BITS, ORDER_AB, 0, 10, 7), field_result::order_error, "GET_BITS field error, bit_st=10, bit_len=7"},
      {field(TYPE_BITS, ORDER_AB, 0, 3, 0), field_result::order_error, "GET_BITS field error, bit_st=3, bit_len=0"},
      {field(TYPE_BITS, ORDER_A, 0, -1, 4), field_result::order_error, "GET_BITS field error, bit_st=-1, bit_len=4"},
      {field(TYPE_SHORT, ORDER_AB), field_result::type_error, nullptr},
      {field(TYPE_USHORT, ORDER_AB), field_result::type_error, nullptr},
      {field(TYPE_ERROR, ORDER_AB), field_result::type_error, nullptr},
      {field(TYPE_MAX, ORDER_AB), field_result::type_error, nullptr},
  };
  for (const auto &c : cases) {
    // A new capture for each case makes the counts start at zero, so a line from an earlier case
    // cannot satisfy this one.
    vb::LogCapture logs;
    // 4242 is a marker that none of the decodes can produce from these bytes unnoticed. Finding it
    // again shows that a refusal writes neither the type nor the value.
    tag_value_t got = ival(4242);
    EXPECT_EQ(decode(c.f, bytes, &got), c.want) << what_of(c.f);
    expect_value(got, ival(4242), what_of(c.f));
    if (c.line != nullptr)
      EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, c.line), 1) << what_of(c.f);
    else
      EXPECT_TRUE(logs.lines(vb::LOG_STREAM_PROGRAM).empty()) << what_of(c.f);
  }
}

// A field is read only when all of it lies inside the bytes received.
TEST(FrameDecode, FieldsPastTheEndAreSkipped) {
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  // Index plus width may be at most 4. A two-byte field at 2 ends exactly there and is read; at 3
  // it would need a fifth byte. A bool takes one byte, so index 4 is already outside.
  const std::vector<uint8_t> four = {0x11, 0x22, 0x33, 0x44};
  const struct {
    frame_field f;
    field_result want;
  } cases[] = {
      {field(TYPE_UINT, ORDER_A, 3), field_result::ok},
      {field(TYPE_UINT, ORDER_BA, 2), field_result::ok},
      {field(TYPE_FLOAT, ORDER_BADC, 0), field_result::ok},
      {field(TYPE_BOOL, ORDER_ERROR, 4), field_result::past_end},
      {field(TYPE_UINT, ORDER_BA, 3), field_result::past_end},
      {field(TYPE_INT, ORDER_CDAB, 1), field_result::past_end},
      {field(TYPE_FLOAT, ORDER_GHEFCDAB, 0), field_result::past_end},
      {field(TYPE_BITS, ORDER_AB, 3, 0, 4), field_result::past_end},
      {field(TYPE_UINT, ORDER_A, 65535), field_result::past_end},
      {field(TYPE_UINT, ORDER_A, -1), field_result::past_end},
  };
  for (const auto &c : cases) {
    vb::LogCapture logs;
    tag_value_t got = ival(4242);
    EXPECT_EQ(decode(c.f, four, &got), c.want) << what_of(c.f);
    // For fields that fit, only the result is checked, as their values are covered by the table of
    // types and orders. The refused ones must leave the marker and name the tag in the log.
    if (c.want != field_result::ok) {
      expect_value(got, ival(4242), what_of(c.f));
      EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "field past the end of the frame, tag=t"), 1) << what_of(c.f);
    }
  }
  tag_value_t got = ival(4242);
  // A null buffer is refused even though the length claims 8 bytes, and a negative length is
  // refused as well. The second call also passes a null tag name, so the log line has to cope with
  // having none.
  EXPECT_EQ(decode_frame_field(field(TYPE_UINT, ORDER_A), nullptr, 8, &got, "t"), field_result::past_end);
  EXPECT_EQ(decode_frame_field(field(TYPE_UINT, ORDER_A), four.data(), -3, &got, nullptr), field_result::past_end);
  expect_value(got, ival(4242), "no bytes");
}

// Members are compared one at a time, so that a failure shows which one was mapped wrongly.
void expect_field(const frame_field &got, const frame_field &want) {
  EXPECT_EQ(got.byte_index, want.byte_index);
  EXPECT_EQ(got.data_type, want.data_type);
  EXPECT_EQ(got.data_order, want.data_order);
  EXPECT_EQ(got.bit_pos, want.bit_pos);
  EXPECT_EQ(got.bit_len, want.bit_len);
  EXPECT_EQ(got.reverse, want.reverse);
}

// The two families name the same things differently: byte_index and offset, bit_pos and bit_st,
// reverse and reversal. Each record's index, bit position and bit length differ, so swapping two
// of them in a mapping would fail.
TEST(FrameDecode, RulesOfEachFamily) {
  custom_parser_info_t c{};
  c.byte_index = 5;
  c.data_type = TYPE_BITS;
  c.data_order = ORDER_BA;
  c.bit_pos = 3;
  c.bit_len = 2;
  c.reverse = 1;
  expect_field(vb::fieldbus::frame_field_of(c), field(TYPE_BITS, ORDER_BA, 5, 3, 2, true));
  ydt1363_parser_info_t y{};
  y.offset = 7;
  y.data_type = TYPE_UINT;
  y.data_order = ORDER_AB;
  y.bit_st = 1;
  y.bit_len = 9;
  y.reversal = 0;
  expect_field(vb::fieldbus::frame_field_of(y), field(TYPE_UINT, ORDER_AB, 7, 1, 9, false));

  // A width of 0 means that the type cannot be used with that order, as for a float in two bytes
  // or a type the codec does not take. A bool is one byte even with ORDER_ERROR.
  EXPECT_EQ(vb::fieldbus::frame_field_bytes(field(TYPE_BOOL, ORDER_ERROR)), 1);
  EXPECT_EQ(vb::fieldbus::frame_field_bytes(field(TYPE_INT, ORDER_HGFEDCBA)), 8);
  EXPECT_EQ(vb::fieldbus::frame_field_bytes(field(TYPE_FLOAT, ORDER_AB)), 0);
  EXPECT_EQ(vb::fieldbus::frame_field_bytes(field(TYPE_SHORT, ORDER_AB)), 0);
}

// ---- encoding (tags of their own per test) ---------------------------------------------------

class FrameEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel is made once and shared by all tests of the fixture, while each test adds a
    // device of its own to it.
    static channel_t *chan = vb::tagdb::add_channel(vb::tagdb::make_root(), "frame_codec_ch", PROTOCOL_TYPE_NONE);
    ASSERT_NE(chan, nullptr);
    // The counter is static because GoogleTest builds a new fixture object for each test. An
    // ordinary member would start at 0 again and repeat the device number.
    static int n = 0;
    dev = vb::tagdb::add_device(chan, ("fcodec" + std::to_string(n++)).c_str());
    ASSERT_NE(dev, nullptr);
    guard_ = std::make_unique<vb::test::LogLevelGuard>();
    g_proto_log_level = LOG_WARNING;
  }

  // A read-write tag of the value's type holding it as its pending write.
  tag_t *writing(tag_value_t v, double scale = 1, double offset = 0) {
    // The tag takes its data type from the value, so passing ival or dval decides whether the
    // encoder sees an integer or a floating tag. The counter keeps the names distinct within the
    // device.
    tag_t *t = vb::tagdb::add_tag(dev, ("w" + std::to_string(++tags_)).c_str(), v.type, vb::tagdb::tag_list::rw);
    EXPECT_NE(t, nullptr);
    // The raw union goes into the write cache without its type, which is sound only because the
    // tag was created with v.type just above.
    t->write_cache.set(v.value);
    t->scale = scale;
    t->offset = offset;
    return t;
  }
  // This is the device.tag form in which log lines name a tag.
  std::string key_of(const tag_t *t) const { return std::string(dev->no) + "." + t->name; }

  device_t *dev = nullptr;
  int tags_ = 0;
  std::unique_ptr<vb::test::LogLevelGuard> guard_;
};

TEST_F(FrameEncode, BytesPlaced) {
  // The number placed is (value - offset) / scale. 0.7 / 0.1 falls just under 7 in binary and must
  // still give 7, while 125.8 is cut to 125. An integer tag of 10 with offset 2.7 gives 8, not the
  // 7 that cutting 7.3 would give. 9007199254740993 is 2^53 + 1, which a double cannot hold.
  const struct {
    frame_field f;
    tag_value_t value;
    double scale, offset;
    std::vector<uint8_t> bytes;  // the field's bytes in frame order
  } cases[] = {
      {field(TYPE_INT, ORDER_BA), ival(1234), 1, 0, {0x04, 0xD2}},
      {field(TYPE_INT, ORDER_AB), ival(1234), 1, 0, {0xD2, 0x04}},
      {field(TYPE_UINT, ORDER_BA), dval(25.0), 0.1, 0, {0x00, 0xFA}},
      // Binary fractions a hair under the integer meant.
      {field(TYPE_UINT, ORDER_A), dval(0.7), 0.1, 0, {7}},
      {field(TYPE_UINT, ORDER_A), dval(0.3), 0.1, 0, {3}},
      {field(TYPE_INT, ORDER_A), dval(-0.3), 0.1, 0, {0xFD}},
      {field(TYPE_INT, ORDER_AB), dval(12.58), 0.1, 0, {125, 0}},  // cut toward zero
      {field(TYPE_INT, ORDER_AB), dval(-12.58), 0.1, 0, {0x83, 0xFF}},
      {field(TYPE_INT, ORDER_AB), dval(2.9), 1, 0, {2, 0}},
      {field(TYPE_INT, ORDER_AB), dval(1000.3), 0.1, 1000, {3, 0}},
      {field(TYPE_INT, ORDER_AB), ival(123), 0.1, 0, {0xCE, 0x04}},
      {field(TYPE_INT, ORDER_AB), ival(10), 1, 2.7, {8, 0}},
      // An integer tag at scale 1 goes straight to the integer, whatever its size.
      {field(TYPE_INT, ORDER_BADC), ival(16777217), 1, 0, {0x01, 0x00, 0x00, 0x01}},
      {field(TYPE_UINT, ORDER_BADCFEHG), ival(9007199254740993), 1, 0, {0, 0x20, 0, 0, 0, 0, 0, 1}},
      {field(TYPE_FLOAT, ORDER_BADCFEHG), ival(16777217), 1, 0, {0x41, 0x70, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}},
      // 4-byte float orders stay single precision.
      {field(TYPE_FLOAT, ORDER_BADC), ival(16777217), 1, 0, {0x4B, 0x80, 0x00, 0x00}},
      {field(TYPE_FLOAT, ORDER_CDAB), dval(1.0), 1, 0, {0x00, 0x00, 0x80, 0x3F}},
      {field(TYPE_FLOAT, ORDER_ABCD), dval(1.0), 1, 0, {0x80, 0x3F, 0x00, 0x00}},
      {field(TYPE_FLOAT, ORDER_DCBA), dval(1.0), 1, 0, {0x00, 0x00, 0x3F, 0x80}},
      {field(TYPE_FLOAT, ORDER_BADC), dval(12.5), 0.1, 0, {0x42, 0xFA, 0x00, 0x00}},
      {field(TYPE_FLOAT, ORDER_GHEFCDAB), dval(3.141592653589793), 1, 0,
       {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}},
      {field(TYPE_UINT, ORDER_ABCDEFGH), ival(0x0102030405060708), 1, 0, {2, 1, 4, 3, 6, 5, 8, 7}},
      {field(TYPE_UINT, ORDER_HGFEDCBA), ival(0x0102030405060708), 1, 0, {7, 8, 5, 6, 3, 4, 1, 2}},
      {field(TYPE_UINT, ORDER_ABCD), ival(0x01020304), 1, 0, {2, 1, 4, 3}},
      {field(TYPE_UINT, ORDER_DCBA), ival(0x01020304), 1, 0, {3, 4, 1, 2}},
      {field(TYPE_BOOL, ORDER_ERROR), ival(5), 1, 0, {1}},
      {field(TYPE_BOOL, ORDER_ABCD), dval(-0.5), 0.1, 0, {1}},
      {field(TYPE_BOOL, ORDER_A, 0, 0, 0, true), ival(0), 1, 0, {0}},  // reverse applies to reading only
  };
  for (const auto &c : cases) {
    tag_t *t = writing(c.value, c.scale, c.offset);
    const std::string what = what_of(c.f) + " " + show(c.value);
    // Ten bytes leave one spare byte on each side of an 8-byte field placed at index 1. With both
    // filled with 0xEE, a write one byte too early or too late shows up.
    uint8_t buf[10];
    std::memset(buf, 0xEE, sizeof buf);
    // The table is const and its fields start at index 0, so the index is changed in a copy.
    frame_field f = c.f;
    f.byte_index = 1;
    // The result starts as an error, so the check for ok fails if the encoder never sets it.
    field_result r = field_result::past_end;
    // The return value is the number of bytes placed, not the index after them.
    ASSERT_EQ(encode_frame_field(f, *t, buf, sizeof buf, &r), static_cast<int>(c.bytes.size())) << what;
    EXPECT_EQ(r, field_result::ok) << what;
    EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + 1 + c.bytes.size()), c.bytes) << what;
    EXPECT_EQ(buf[0], 0xEE) << what;
    EXPECT_EQ(buf[1 + c.bytes.size()], 0xEE) << what;
  }
}

TEST_F(FrameEncode, RefusalsPlaceNothing) {
  // Bits can be read but not written, so TYPE_BITS is a type_error here. The limit, not the
  // buffer, bounds the field: a 4-byte float at index 0 is refused with limit 3 although the
  // buffer has 8 bytes. NaN is refused even for a bool, where any other non-zero number would give
  // 1.
  const struct {
    frame_field f;
    tag_value_t value;
    int limit;
    field_result want;
    const char *line;  // nullptr: nothing logged
  } cases[] = {
      {field(TYPE_INT, ORDER_ERROR), ival(7), 8, field_result::order_error, "SET INT order error, order=-1"},
      {field(TYPE_UINT, ORDER_MAX), ival(7), 8, field_result::order_error, "SET UINT order error, order=11"},
      {field(TYPE_FLOAT, ORDER_A), ival(7), 8, field_result::order_error, "SET FLOAT order error, order=0"},
      {field(TYPE_FLOAT, ORDER_AB), ival(7), 8, field_result::order_error, "SET FLOAT order error, order=1"},
      {field(TYPE_FLOAT, ORDER_BA), ival(7), 8, field_result::order_error, "SET FLOAT order error, order=2"},
      {field(TYPE_BITS, ORDER_AB, 0, 0, 4), ival(7), 8, field_result::type_error, nullptr},
      {field(TYPE_SHORT, ORDER_AB), ival(7), 8, field_result::type_error, nullptr},
      {field(TYPE_USHORT, ORDER_AB), ival(7), 8, field_result::type_error, nullptr},
      {field(TYPE_ERROR, ORDER_AB), ival(7), 8, field_result::type_error, nullptr},
      {field(TYPE_INT, ORDER_GHEFCDAB, 1), ival(7), 8, field_result::past_end, "field past the end of the frame"},
      {field(TYPE_UINT, ORDER_BA, 7), ival(7), 8, field_result::past_end, "field past the end of the frame"},
      {field(TYPE_BOOL, ORDER_ERROR, 8), ival(1), 8, field_result::past_end, "field past the end of the frame"},
      {field(TYPE_FLOAT, ORDER_BADC), dval(1), 3, field_result::past_end, "field past the end of the frame"},
      {field(TYPE_FLOAT, ORDER_BADC), dval(NAN), 8, field_result::not_number, "refused: the value is not a number"},
      {field(TYPE_INT, ORDER_BA), dval(NAN), 8, field_result::not_number, "refused: the value is not a number"},
      {field(TYPE_BOOL, ORDER_ERROR), dval(NAN), 8, field_result::not_number, "refused: the value is not a number"},
  };
  for (const auto &c : cases) {
    vb::LogCapture logs;
    tag_t *t = writing(c.value);
    const std::string what = what_of(c.f) + " " + show(c.value);
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    // Here the result starts as ok, the opposite of the test above, so each refusal must be
    // written by the encoder.
    field_result r = field_result::ok;
    EXPECT_EQ(encode_frame_field(c.f, *t, buf, c.limit, &r), 0) << what;
    EXPECT_EQ(r, c.want) << what;
    // The whole buffer is compared, not just the field's place, so a refusal halfway through
    // writing would be noticed too.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0xEE)) << what;
    if (c.line != nullptr)
      EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, c.line), 1) << what;
    else
      EXPECT_TRUE(logs.lines(vb::LOG_STREAM_PROGRAM).empty()) << what;
  }
}

// A value beyond its field's range after scale and offset is placed as the
// range's limit, never as its low bits, with an ERR line naming the tag.
TEST_F(FrameEncode, ValuesBeyondTheFieldSaturate) {
  // 3300 / 0.1 is 33000, and its low 16 bits read as a signed number would be -32536, a command of
  // the opposite sign. The field gets 32767 instead. In the same way 65536 would turn into 0 in a
  // uint16, and is placed as 65535.
  const struct {
    const char *what;
    frame_field f;
    tag_value_t value;
    double scale, offset;
    tag_value_t back;  // decoded from the bytes placed
    bool beyond;
  } cases[] = {
      {"int16, 3300 kW at 0.1 kW", field(TYPE_INT, ORDER_BA), dval(3300), 0.1, 0, ival(32767), true},
      {"int16 at the top", field(TYPE_INT, ORDER_BA), dval(3276.7), 0.1, 0, ival(32767), false},
      {"int16 beyond the bottom", field(TYPE_INT, ORDER_AB), dval(-3276.9), 0.1, 0, ival(-32768), true},
      {"uint16 at 25.0 and 0.1", field(TYPE_UINT, ORDER_BA), dval(25.0), 0.1, 0, ival(250), false},
      {"uint16 beyond the top", field(TYPE_UINT, ORDER_BA), dval(6553.6), 0.1, 0, ival(65535), true},
      {"uint16 below zero", field(TYPE_UINT, ORDER_AB), ival(-1), 1, 0, ival(0), true},
      {"uint8 beyond the top", field(TYPE_UINT, ORDER_A), ival(256), 1, 0, ival(255), true},
      {"int8 beyond the bottom", field(TYPE_INT, ORDER_A), ival(-129), 1, 0, ival(-128), true},
      {"int32 infinite", field(TYPE_INT, ORDER_CDAB), dval(INFINITY), 0.1, 0, ival(2147483647), true},
      {"uint32 beyond the top", field(TYPE_UINT, ORDER_DCBA), ival(4294967296), 1, 0, ival(4294967295), true},
      {"uint64 below zero", field(TYPE_UINT, ORDER_GHEFCDAB), dval(-5), 1, 0, dval(0), true},
      {"int64 beyond the top", field(TYPE_INT, ORDER_BADCFEHG), dval(1e19), 1, 0, dval(9223372036854775807.0), true},
      {"float beyond single precision", field(TYPE_FLOAT, ORDER_BADC), dval(1e39), 1, 0,
       dval(static_cast<double>(std::numeric_limits<float>::max())), true},
      {"float below single precision", field(TYPE_FLOAT, ORDER_CDAB), dval(-1e39), 1, 0,
       dval(-static_cast<double>(std::numeric_limits<float>::max())), true},
      {"double holds 1e39", field(TYPE_FLOAT, ORDER_BADCFEHG), dval(1e39), 1, 0, dval(1e39), false},
  };
  for (const auto &c : cases) {
    vb::LogCapture logs;
    tag_t *t = writing(c.value, c.scale, c.offset);
    // The buffer is as wide as the widest field, so every case fits at index 0 and nothing is
    // refused for lack of room.
    uint8_t buf[8] = {};
    // The last argument may be null when the caller needs only the byte count.
    ASSERT_GT(encode_frame_field(c.f, *t, buf, sizeof buf, nullptr), 0) << c.what;
    tag_value_t got{};
    ASSERT_EQ(decode_frame_field(c.f, buf, sizeof buf, &got, "t"), field_result::ok) << c.what;
    // The expected number is the raw field value, since decode_frame_field knows no scale or
    // offset: 25.0 at scale 0.1 comes back as 250. The 8-byte integers come back as doubles, so
    // the int64 limit is compared as 2^63.
    expect_value(got, c.back, c.what);
    // A value that fits must produce no line at all. This matters for 3276.7 at 0.1, which lands
    // exactly on the int16 limit and must not be reported as beyond it.
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "write of " + key_of(t) + ": "), c.beyond ? 1 : 0) << c.what;
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "does not fit its"), c.beyond ? 1 : 0) << c.what;
  }
}

// What is encoded decodes back to the same number, for every type and
// order the encoder takes, with values that use the field's whole width.
// 8-byte integers come back as doubles; the tag keeps its own type.
TEST_F(FrameEncode, EveryTypeAndOrderDecodesAsEncoded) {
  // There is one number for each width of 1, 2, 4 and 8 bytes, and the width picks the entry. Each
  // needs its field's width, and the negative sign shows whether it is extended correctly.
  const int64_t int_of_width[] = {-2, -12345, -123456789, -1234567890123};
  // The first three have their top bit set, so reading them as signed would give a negative
  // number. The last uses 49 significant bits, fewer than the 53 of a double, so it comes back
  // exactly from a floating tag too.
  const int64_t uint_of_width[] = {0xFE, 0xFEDC, 0xFEDCBA98, 0x0123456789ABCD00};
  auto width_index = [](int bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; };
  // TYPE_BITS is left out because the encoder refuses it.
  for (DATA_TYPE type : {TYPE_BOOL, TYPE_INT, TYPE_UINT, TYPE_FLOAT}) {
    // The orders run from 0 up to but not including ORDER_MAX, so an order added before ORDER_MAX
    // is tested without a change here. ORDER_ERROR is -1 and stays outside.
    for (int o = ORDER_A; o < ORDER_MAX; ++o) {
      const auto order = static_cast<DATA_ORDER>(o);
      const int bytes = vb::fieldbus::frame_order_bytes(order);
      if (type == TYPE_FLOAT && bytes < 4) continue;
      for (bool double_tag : {false, true}) {
        // These defaults are the complete case for a bool written from an integer tag; the
        // branches below change them for the others.
        tag_value_t value = ival(1);
        tag_value_t want = ival(1);
        if (type == TYPE_FLOAT) {
          // -2.75 is exact in single precision, whereas 0.1 is not and would come back changed
          // from a 4-byte field. It is therefore used with the 8-byte orders only.
          value = double_tag ? dval(bytes == 4 ? -2.75 : 0.1) : ival(-3);
          want = dval(double_tag ? value.value.to_float : -3.0);
        } else if (type != TYPE_BOOL) {
          const int64_t v = (type == TYPE_INT ? int_of_width : uint_of_width)[width_index(bytes)];
          value = double_tag ? dval(static_cast<double>(v)) : ival(v);
          want = bytes == 8 ? dval(static_cast<double>(v)) : ival(v);
        } else if (double_tag) {
          // 0.5 would become 0 if it were cut to an integer first. The expected value stays 1,
          // since any non-zero number counts as true.
          value = dval(0.5);
        }
        tag_t *t = writing(value);
        const int tag_type = t->data_type;
        // The field is placed so that it ends with the buffer: a two-byte field starts at 6 and a
        // bool at 7. This checks the last index allowed for each width, in encoding and decoding
        // alike.
        const frame_field f = field(type, order, 8 - (type == TYPE_BOOL ? 1 : bytes));
        const std::string what = what_of(f) + (double_tag ? " double tag" : " integer tag");
        uint8_t buf[8] = {};
        ASSERT_EQ(encode_frame_field(f, *t, buf, sizeof buf, nullptr), type == TYPE_BOOL ? 1 : bytes) << what;
        tag_value_t got{};
        ASSERT_EQ(decode_frame_field(f, buf, sizeof buf, &got, "t"), field_result::ok) << what;
        expect_value(got, want, what);
        EXPECT_EQ(t->data_type, tag_type) << what << ": the tag's type never changes";
      }
    }
  }
}

// The decoded value goes through the tag database (scale, offset), so an
// encoded write reads back as the value written.
TEST_F(FrameEncode, WritesReadBackThroughTheTag) {
  // For -1234.5 with offset -100 and scale 0.1 the raw number is (-1234.5 + 100) / 0.1 = -11345,
  // and reading turns it back with -11345 * 0.1 - 100. For 300 with offset 20 the raw number is
  // 280.
  const struct {
    frame_field f;
    tag_value_t value;
    double scale, offset;
  } cases[] = {
      {field(TYPE_UINT, ORDER_BA), dval(25.0), 0.1, 0},
      {field(TYPE_INT, ORDER_CDAB), dval(-1234.5), 0.1, -100},
      {field(TYPE_INT, ORDER_HGFEDCBA), dval(-77.0), 1, 0},
      {field(TYPE_FLOAT, ORDER_GHEFCDAB), dval(0.1), 1, 0},
      {field(TYPE_UINT, ORDER_AB), ival(300), 1, 20},
  };
  for (const auto &c : cases) {
    tag_t *t = writing(c.value, c.scale, c.offset);
    uint8_t buf[8] = {};
    ASSERT_GT(encode_frame_field(c.f, *t, buf, sizeof buf, nullptr), 0) << what_of(c.f);
    // Unlike decode_frame_field, this stores into the tag, applying its scale and offset, and
    // records the given time. The encoder read write_cache while this fills read_cache, so the
    // comparison below cannot pass just because the written value was left in place.
    ASSERT_EQ(decode_frame_tag(c.f, buf, sizeof buf, t, 1234), field_result::ok) << what_of(c.f);
    // The cache must be read by the tag's own type, not by the field's: an 8-byte integer field
    // decodes to a double whatever the tag holds.
    const double got = t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float()
                                                       : static_cast<double>(t->read_cache.to_int());
    const double want = c.value.type == TYPE_TAG_FLOAT ? c.value.value.to_float
                                                       : static_cast<double>(c.value.value.to_int);
    // Dividing and multiplying by 0.1 is not exact in binary, so a small difference is allowed,
    // unlike in the tests of raw fields.
    EXPECT_NEAR(got, want, 1e-9) << what_of(c.f);
    EXPECT_EQ(t->read_cache_time, 1234) << what_of(c.f);
  }
  // A refused field leaves the tag as it was.
  tag_t *t = writing(ival(0));
  // The value and its time are set to known numbers directly, so that any store by the refused
  // calls can be seen.
  t->read_cache.set_int(42);
  t->read_cache_time = 7;
  const uint8_t buf[2] = {1, 2};
  // The two calls fail for different reasons. A float has no two-byte order, though both bytes are
  // there, while BADC is a valid order that needs four bytes and finds two.
  EXPECT_EQ(decode_frame_tag(field(TYPE_FLOAT, ORDER_AB), buf, 2, t, 99), field_result::order_error);
  EXPECT_EQ(decode_frame_tag(field(TYPE_UINT, ORDER_BADC), buf, 2, t, 99), field_result::past_end);
  EXPECT_EQ(t->read_cache.to_int(), 42);
  // The time must stay as well. Were 99 recorded on a refusal, the old value would pass for a
  // fresh reading.
  EXPECT_EQ(t->read_cache_time, 7);
}

}  // namespace
