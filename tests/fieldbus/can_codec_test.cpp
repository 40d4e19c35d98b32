// The CAN field codec: received frame data into the tags of a block (with
// each rule's mask/target gate), queued writes into frames.
#include "fieldbus/can_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/log_guard.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace {

// The mask and target both stay 0, so the gate is open to any data. With CAN_NO_SEND_ID a write
// sends the whole block frame, so a test that wants a gate or a send identifier sets those fields
// on the returned rule.
can_parser_info_t can_rule(uint32_t id, uint16_t index, DATA_TYPE type, DATA_ORDER order, uint16_t bit_pos = 0,
                           uint16_t bit_len = 0, uint8_t reverse = 0) {
  can_parser_info_t r{};
  r.id = id;
  r.byte_index = index;
  r.data_type = type;
  r.data_order = order;
  r.bit_pos = bit_pos;
  r.bit_len = bit_len;
  r.reverse = reverse;
  r.data_target = 0;
  r.data_mask = 0;
  r.send_id = CAN_NO_SEND_ID;
  return r;
}

// Stands in for the socket. The lambda holds a pointer to this object, so the object must outlive
// each sender it hands out. It reads result at call time, so a test can change the outcome between
// writes.
struct sent_frames {
  std::vector<can_frame> frames;
  // 16 is the size of a classic can_frame on Linux, which is what a full socket write returns. The
  // tests expect can_tag_write_dev to hand this number back unchanged.
  int result = 16;
  can_frame_sender sender() {
    return [this](const can_frame &f) {
      frames.push_back(f);
      return result;
    };
  }
};

// Takes only the can_dlc bytes that would go on the wire, so a comparison checks the frame's
// length as well as its content.
std::vector<uint8_t> data_of(const can_frame &f) { return {f.data, f.data + f.can_dlc}; }

// One CAN channel per test with a device, blocks and tags; the rules and
// blocks live in the fixture.
class CanCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives every test a new channel and device name. The blocks and rules that a
    // test's tags point to end with the fixture, so no later test may reuse that channel.
    static int n = 0;
    const std::string no = std::to_string(n++);
    chan = vb::tagdb::add_channel(vb::tagdb::make_root(), ("can_codec" + no).c_str(), PROTOCOL_TYPE_NONE);
    ASSERT_NE(chan, nullptr);
    dev = vb::tagdb::add_device(chan, ("cancodec" + no).c_str());
    ASSERT_NE(dev, nullptr);
    guard_ = std::make_unique<vb::test::LogLevelGuard>();
    g_proto_log_level = LOG_WARNING;
  }

  proto_can_poll *block(uint32_t id, uint8_t dlc, bool round_robin = false) {
    auto &b = blocks_.emplace_back(std::make_unique<proto_can_poll>());
    b->id = id;
    b->data = 0;
    b->dlc = dlc;
    b->loop_tx = 0;
    b->remote_len = -1;
    // The flag picks the list the block joins: round robin goes to the nonstop list, everything
    // else to the interval list with a period of 1000. point() later searches both lists for it.
    if (round_robin)
      EXPECT_NE(vb::tagdb::add_nonstop_block(chan, dev, b.get()), nullptr);
    else
      EXPECT_NE(vb::tagdb::add_interv_block(chan, dev, 1000, b.get()), nullptr);
    return b.get();
  }

  // A tag of the block with the rule, holding 42 stamped at 7.
  tag_t *point(proto_can_poll *b, const can_parser_info_t &r, int tag_type = TYPE_TAG_INT) {
    // The rule is stored first because its count also names the tag: the first tag is p1, the
    // second p2, so names stay unique within the device.
    rules_.push_back(r);
    tag_t *t = vb::tagdb::add_tag(dev, ("p" + std::to_string(rules_.size())).c_str(), tag_type,
                                  vb::tagdb::tag_list::rw);
    EXPECT_NE(t, nullptr);
    t->proto_ptr = &rules_.back();
    // 42 and 7 are markers. A tag that still shows them after a decode was not written, and none
    // of the decoded frames would give 42 by itself.
    t->read_cache.set_int(42);
    t->read_cache_time = 7;
    // Finds the block's position so the tag carries the list type (0 interval, 1 nonstop) and
    // index. The write path gets from a tag to its block through these two numbers, so a tag
    // without them could not be written.
    for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
      if (chan->chunks_interv[i]->chunk_proto_ptr == b) {
        t->poll_list_type = 0;
        t->poll_list_num = static_cast<int>(i);
      }
    for (std::size_t i = 0; i < chan->chunks_nonstop.size(); ++i)
      if (chan->chunks_nonstop[i]->chunk_proto_ptr == b) {
        t->poll_list_type = 1;
        t->poll_list_num = static_cast<int>(i);
      }
    // Decoding walks the block's own tag list, so a tag left out of it would never receive frame
    // data.
    b->p_tag.push_back(t);
    return t;
  }

  // The queued copy of a write of v to the tag.
  tag_t queued(const tag_t *t, tag_value_t v, double scale = 1, double offset = 0) {
    // The copy keeps the original's rule pointer and list position; only the value and scaling are
    // its own. The codec sends (value - offset) / scale, so 25.0 at scale 0.1 becomes raw 250.
    tag_t copy = *t;
    copy.write_cache.set(v.value);
    copy.scale = scale;
    copy.offset = offset;
    return copy;
  }

  std::string key_of(const tag_t *t) const { return std::string(dev->no) + "." + t->name; }

  // Always fills all eight bytes whatever the block's dlc: short lists are padded with zeros, so
  // nothing is left over from an earlier frame.
  static void set_data(proto_can_poll *b, std::vector<uint8_t> bytes) {
    bytes.resize(8, 0);
    std::memcpy(b->buff, bytes.data(), 8);
  }

  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  // A deque, because tags keep pointers to its elements: push_back on a deque leaves them valid,
  // while a vector could move them.
  std::deque<can_parser_info_t> rules_;
  // Each block is allocated on its own, so the pointers held by the channel's lists stay good when
  // this vector grows.
  std::vector<std::unique_ptr<proto_can_poll>> blocks_;
  std::unique_ptr<vb::test::LogLevelGuard> guard_;
};

tag_value_t ival(int64_t v) { return {TYPE_TAG_INT, 0, {.to_int = v}, {}}; }
tag_value_t dval(double v) { return {TYPE_TAG_FLOAT, 0, {.to_float = v}, {}}; }

// ---- decoding -----------------------------------------------------------------------------

TEST_F(CanCodec, FrameDataIntoTheBlocksTags) {
  vb::ScopedManualClock clock;
  proto_can_poll *b = block(0x18FF50E5u | CAN_EXT_FRAME_FLAG, 8);
  const uint32_t id = b->id;
  tag_t *u_ba = point(b, can_rule(id, 2, TYPE_UINT, ORDER_BA));
  tag_t *u_ab = point(b, can_rule(id, 2, TYPE_UINT, ORDER_AB));
  tag_t *i_a = point(b, can_rule(id, 0, TYPE_INT, ORDER_A));
  tag_t *u_a = point(b, can_rule(id, 0, TYPE_UINT, ORDER_A));
  tag_t *u64 = point(b, can_rule(id, 0, TYPE_UINT, ORDER_GHEFCDAB), TYPE_TAG_FLOAT);
  tag_t *i64 = point(b, can_rule(id, 0, TYPE_INT, ORDER_GHEFCDAB), TYPE_TAG_FLOAT);
  // Byte 4 is 0x70, binary 0111 0000. Three bits from position 4 give 111, which is 7; the
  // reversed rule below inverts them to 0.
  tag_t *bits = point(b, can_rule(id, 4, TYPE_BITS, ORDER_AB, 4, 3));
  tag_t *bits_rev = point(b, can_rule(id, 4, TYPE_BITS, ORDER_AB, 4, 3, 1));
  tag_t *bool_rev = point(b, can_rule(id, 7, TYPE_BOOL, ORDER_ERROR, 0, 0, 1));
  tag_t *float_ab = point(b, can_rule(id, 0, TYPE_FLOAT, ORDER_AB), TYPE_TAG_FLOAT);
  // Four bytes from index 6 would need bytes 6 to 9, but a frame ends at byte 7.
  tag_t *past_end = point(b, can_rule(id, 6, TYPE_UINT, ORDER_BADC));
  // The order covers 16 bits, and 9 + 8 = 17 runs past them. The next rule has a length of zero;
  // both count as a field error.
  tag_t *too_wide_bits = point(b, can_rule(id, 0, TYPE_BITS, ORDER_AB, 9, 8));
  tag_t *empty_bits = point(b, can_rule(id, 0, TYPE_BITS, ORDER_AB, 2, 0));

  set_data(b, {0xFF, 0x00, 0x12, 0x34, 0x70, 0x00, 0x00, 0x00});
  vb::LogCapture logs;
  ASSERT_EQ(extract_can_data(b, 5000, chan), 0);
  EXPECT_EQ(u_ba->read_cache.to_int(), 0x1234);
  EXPECT_EQ(u_ab->read_cache.to_int(), 0x3412);
  EXPECT_EQ(i_a->read_cache.to_int(), -1);
  EXPECT_EQ(u_a->read_cache.to_int(), 255);
  // The first byte is the least significant here, so FF 00 12 34 70 reads as 0x70341200FF. That is
  // below 2^53, so a double holds it exactly.
  EXPECT_EQ(u64->read_cache.to_float(), static_cast<double>(0x70341200FFULL));
  EXPECT_EQ(i64->read_cache.to_float(), static_cast<double>(0x70341200FFULL));
  EXPECT_EQ(bits->read_cache.to_int(), 7);
  EXPECT_EQ(bits_rev->read_cache.to_int(), 0);
  EXPECT_EQ(bool_rev->read_cache.to_int(), 1);
  EXPECT_EQ(u_ba->read_cache_time, 5000);
  // A rule that fails leaves both value and time stamp alone, and does not stop the other tags of
  // the block from being decoded.
  for (const tag_t *t : {float_ab, past_end, too_wide_bits, empty_bits}) {
    EXPECT_EQ(t->read_cache.to_int(), 42) << t->name;
    EXPECT_EQ(t->read_cache_time, 7) << t->name;
  }
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "GET_FLOAT order error, order=1"), 1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "GET_BITS field error"), 2);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "field past the end of the frame"), 1);
  EXPECT_TRUE(logs.lines(vb::LOG_STREAM_BUSINESS).empty()) << "only an unsupported type writes the business log";

  // Only the low 32 bits are set. The signed tag must read 4294967295 too; a decoder that cut the
  // value to 32 bits would give -1.
  set_data(b, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(extract_can_data(b, 5001, chan), 0);
  EXPECT_EQ(u64->read_cache.to_float(), 4294967295.0);
  EXPECT_EQ(i64->read_cache.to_float(), 4294967295.0);
  set_data(b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(extract_can_data(b, 5002, chan), 0);
  EXPECT_EQ(i64->read_cache.to_float(), -1.0);
  EXPECT_EQ(u64->data_type, TYPE_TAG_FLOAT);
}

TEST_F(CanCodec, GateOnMaskedDataBytes) {
  vb::ScopedManualClock clock;
  proto_can_poll *b = block(0x321, 8);
  can_parser_info_t r = can_rule(b->id, 2, TYPE_UINT, ORDER_BA);
  r.data_mask = 0xFF;    // data byte 0
  r.data_target = 0x01;  // must be 0x01
  tag_t *gated = point(b, r);
  tag_t *open = point(b, can_rule(b->id, 2, TYPE_UINT, ORDER_BA));
  const struct {
    std::vector<uint8_t> data;
    bool passes;
  } frames[] = {
      {{0x01, 0x00, 0x12, 0x34}, true},
      {{0x01, 0xAA, 0x00, 0x05, 0xBB, 0xCC, 0xDD, 0xEE}, true},  // unmasked bytes do not matter
      {{0x02, 0x00, 0x12, 0x34}, false},
      {{0x00, 0x01, 0x12, 0x34}, false},
      {{0x81, 0x00, 0x12, 0x34}, false},
  };
  int64_t now = 100;
  for (const auto &f : frames) {
    // Put back before every frame, so that a value let through by an earlier frame cannot pass for
    // a result of this one.
    gated->read_cache.set_int(42);
    set_data(b, f.data);
    ASSERT_EQ(extract_can_data(b, ++now, chan), 0);
    // The same high-byte-first reading as the rule: 0x12 and 0x34 give 0x1234.
    const int64_t value = (int64_t{f.data[2]} << 8) | f.data[3];
    EXPECT_EQ(gated->read_cache.to_int(), f.passes ? value : 42) << int{f.data[0]};
    EXPECT_EQ(open->read_cache.to_int(), value);
  }
  // A mask over several bytes compares every masked bit.
  can_parser_info_t wide = can_rule(b->id, 0, TYPE_UINT, ORDER_A);
  // Mask byte n belongs to data byte n, counted from the low end. This one checks the high half of
  // byte 0 and all of byte 5: 0x3F & 0xF0 is 0x30 and 0xAB matches, so the low half of byte 0 is
  // free.
  wide.data_mask = 0x0000FF00000000F0ULL;
  wide.data_target = 0x0000AB0000000030ULL;
  tag_t *w = point(b, wide);
  set_data(b, {0x3F, 0, 0, 0, 0, 0xAB, 0, 0});
  ASSERT_EQ(extract_can_data(b, ++now, chan), 0);
  EXPECT_EQ(w->read_cache.to_int(), 0x3F);
  w->read_cache.set_int(42);
  // Byte 5 is now 0xAC while byte 0 still matches, so one wrong masked byte is enough to close the
  // gate.
  set_data(b, {0x3F, 0, 0, 0, 0, 0xAC, 0, 0});
  ASSERT_EQ(extract_can_data(b, ++now, chan), 0);
  EXPECT_EQ(w->read_cache.to_int(), 42);
}

// A good frame counts as an exchange with the device even when no tag
// passes its gate; an unsupported type leaves its tag and says so.
TEST_F(CanCodec, ExchangeRecordedAndUnsupportedTypesLogged) {
  vb::ScopedManualClock clock;
  proto_can_poll *b = block(0x123, 4);
  can_parser_info_t r = can_rule(b->id, 0, TYPE_UINT, ORDER_A);
  r.data_mask = 0xFF;
  r.data_target = 0x55;
  point(b, r);
  tag_t *short_tag = point(b, can_rule(b->id, 1, TYPE_SHORT, ORDER_AB));
  EXPECT_EQ(dev->dev_data.last_refresh_time.load(), 0u);
  set_data(b, {0x00, 0x01, 0x02, 0x03});
  vb::LogCapture logs;
  ASSERT_EQ(extract_can_data(b, 10, chan), 0);
  // The refresh time comes from the monotonic clock, not from the stamp of 10 passed to the call.
  EXPECT_EQ(dev->dev_data.last_refresh_time.load(), clock->mono_ms());
  EXPECT_EQ(short_tag->read_cache.to_int(), 42);
  // The log prints the identifier in decimal: 0x123 is 291.
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM,
                       "extract data error, date type isn't supported, data_type = 5, tag=" +
                           std::string(short_tag->name) + ", id:291, index:1"),
            1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_BUSINESS, "[数采]: id: 291, tag: " + std::string(short_tag->name) +
                                                    ", 5 不支持的协议数据类型, 请检查模板"),
            1);

  // A block without tags, and a null block with a null channel, both return 0 rather than an
  // error.
  proto_can_poll empty{};
  EXPECT_EQ(extract_can_data(&empty, 11, chan), 0);
  EXPECT_EQ(extract_can_data(nullptr, 11, nullptr), 0);
}

// ---- writes -------------------------------------------------------------------------------

TEST_F(CanCodec, WriteSendsTheBlockFrameOrOnlyTheEncodedBytes) {
  proto_can_poll *b = block(0x18FF0001u | CAN_EXT_FRAME_FLAG, 6);
  set_data(b, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  tag_t *t = point(b, can_rule(b->id, 0, TYPE_UINT, ORDER_BA), TYPE_TAG_FLOAT);
  sent_frames out;
  tag_t copy = queued(t, dval(25.0), 0.1);
  ASSERT_EQ(can_tag_write_dev(out.sender(), &copy), 16);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].can_id, b->id);
  // 25.0 / 0.1 is 250, or 0x00FA, placed high byte first in bytes 0 and 1. The other four bytes
  // come from the block, and the dlc of 6 keeps 0x77 and 0x88 off the wire.
  EXPECT_EQ(data_of(out.frames[0]), (std::vector<uint8_t>{0x00, 0xFA, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(std::vector<uint8_t>(b->buff, b->buff + 8),
            (std::vector<uint8_t>{0x00, 0xFA, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}))
      << "the value stays in the block for its periodic frames";

  can_parser_info_t r = can_rule(b->id, 4, TYPE_UINT, ORDER_BA);
  // With its own send identifier the frame carries just the two encoded bytes, starting at data
  // byte 0, although the rule's index in the block is 4. The block is still updated at that index.
  r.send_id = 0x301;
  tag_t *s = point(b, r, TYPE_TAG_FLOAT);
  copy = queued(s, dval(25.0), 0.1);
  ASSERT_EQ(can_tag_write_dev(out.sender(), &copy), 16);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].can_id, 0x301u);
  EXPECT_EQ(data_of(out.frames[1]), (std::vector<uint8_t>{0x00, 0xFA}));
  EXPECT_EQ(b->buff[4], 0x00);
  EXPECT_EQ(b->buff[5], 0xFA);

  // Sizes under a send identifier: 1, 4, 8 bytes.
  const struct {
    DATA_TYPE type;
    DATA_ORDER order;
    uint8_t dlc;
  } sizes[] = {{TYPE_BOOL, ORDER_ERROR, 1}, {TYPE_INT, ORDER_A, 1}, {TYPE_FLOAT, ORDER_CDAB, 4},
               {TYPE_INT, ORDER_HGFEDCBA, 8}};
  for (const auto &c : sizes) {
    can_parser_info_t rs = can_rule(b->id, 0, c.type, c.order);
    rs.send_id = 0x7FF;
    tag_t *ts = point(b, rs);
    copy = queued(ts, ival(1));
    ASSERT_EQ(can_tag_write_dev(out.sender(), &copy), 16);
    EXPECT_EQ(out.frames.back().can_dlc, c.dlc);
    EXPECT_EQ(out.frames.back().can_id, 0x7FFu);
  }

  // The sender's failure is the write's.
  out.result = -1;
  // The sender records the frame before it returns -1, so only the return value tells this write
  // from a good one.
  copy = queued(t, dval(1.0), 0.1);
  EXPECT_EQ(can_tag_write_dev(out.sender(), &copy), -1);
}

TEST_F(CanCodec, WritesThatCannotBeEncodedSendNothing) {
  proto_can_poll *b = block(0x200, 8);
  set_data(b, {1, 2, 3, 4, 5, 6, 7, 8});
  tag_t *bits = point(b, can_rule(b->id, 3, TYPE_BITS, ORDER_AB, 0, 4));
  tag_t *float_ab = point(b, can_rule(b->id, 0, TYPE_FLOAT, ORDER_AB), TYPE_TAG_FLOAT);
  // Eight bytes from index 2 would end at byte 9, past the eight-byte buffer.
  tag_t *past = point(b, can_rule(b->id, 2, TYPE_INT, ORDER_ABCDEFGH));
  tag_t *nan = point(b, can_rule(b->id, 0, TYPE_INT, ORDER_AB), TYPE_TAG_FLOAT);
  sent_frames out;
  vb::LogCapture logs;
  tag_t copy = queued(bits, ival(3));
  EXPECT_LT(can_tag_write_dev(out.sender(), &copy), 0);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "write reg type error, [id:512, index:0x3, type=4]"), 1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_BUSINESS, "[数采]: id: 512, 4 不支持的数据类型, 请检查模板配置"), 1);
  copy = queued(float_ab, dval(1.5));
  EXPECT_LT(can_tag_write_dev(out.sender(), &copy), 0);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "SET FLOAT order error, order=1"), 1);
  copy = queued(past, ival(3));
  EXPECT_LT(can_tag_write_dev(out.sender(), &copy), 0);
  copy = queued(nan, dval(NAN));
  EXPECT_LT(can_tag_write_dev(out.sender(), &copy), 0);
  EXPECT_TRUE(out.frames.empty());
  // A refused write must also leave the block unchanged, or its later frames would carry a
  // half-written value.
  EXPECT_EQ(std::vector<uint8_t>(b->buff, b->buff + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // No block or no rule: nothing to send.
  tag_t lost = queued(bits, ival(1));
  // Index 99 is beyond the interval list, so the lookup finds no block.
  lost.poll_list_num = 99;
  EXPECT_LT(can_tag_write_dev(out.sender(), &lost), 0);
  lost = queued(bits, ival(1));
  lost.proto_ptr = nullptr;
  EXPECT_LT(can_tag_write_dev(out.sender(), &lost), 0);
  EXPECT_LT(can_tag_write_dev(out.sender(), nullptr), 0);
  EXPECT_TRUE(out.frames.empty());
}

// Writes reach the round-robin block of their tag; an 8-byte integer order
// keeps the copy's own type; a value beyond the field saturates.
TEST_F(CanCodec, RoundRobinBlocksTypesAndSaturation) {
  // Gives the interval list an entry at index 0 as well, so finding rr proves that the list type
  // is used and not only the index.
  block(0x100, 8);
  proto_can_poll *rr = block(0x101, 8, true);
  tag_t *t64 = point(rr, can_rule(rr->id, 0, TYPE_INT, ORDER_BADCFEHG));
  EXPECT_EQ(can_tag_block(t64), rr);
  sent_frames out;
  tag_t copy = queued(t64, ival(-2));
  ASSERT_EQ(can_tag_write_dev(out.sender(), &copy), 16);
  EXPECT_EQ(copy.data_type, TYPE_TAG_INT);
  EXPECT_EQ(copy.write_cache.to_int(), -2);
  // High byte first, -2 in 64-bit two's complement is seven 0xFF bytes and then 0xFE.
  EXPECT_EQ(data_of(out.frames.back()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));

  tag_t *t16 = point(rr, can_rule(rr->id, 0, TYPE_INT, ORDER_BA), TYPE_TAG_FLOAT);
  vb::LogCapture logs;
  // 3300 / 0.1 is 33000, above the int16 limit of 32767, so 0x7FFF is sent. The write still
  // succeeds, and one log line names the tag by its device and name.
  copy = queued(t16, dval(3300), 0.1);
  ASSERT_EQ(can_tag_write_dev(out.sender(), &copy), 16);
  EXPECT_EQ(rr->buff[0], 0x7F);
  EXPECT_EQ(rr->buff[1], 0xFF);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "write of " + key_of(t16) + ": "), 1);
}

}  // namespace
