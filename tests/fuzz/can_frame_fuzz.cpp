// Received CAN frames against a table of CAN rules: any frame data, with
// rules of every type and order at every byte (and more taken from the
// input), decode without reading outside the 8 data bytes; a tag whose gate
// refuses the frame, or whose field does not fit, keeps its value; what is
// stored has the rule's type and range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "fieldbus/can_codec.h"
#include "fieldbus/frame_codec.h"
#include "platform/log.h"
#include "rule_table.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int64_t kUntouched = 0x5EED;

struct CanTable : RuleTable<can_parser_info_t, proto_can_poll> {
  CanTable() : RuleTable("can_fuzz", "canfuzz") {
    block.id = 0x18FF50E5u | CAN_EXT_FRAME_FLAG;
    block.dlc = 8;
    block.remote_len = -1;
    // Every type and order at every byte index, the bits with a few fields,
    // and gates on single bytes and across bytes.
    for (int type = TYPE_ERROR; type <= TYPE_MAX; ++type)
      for (int order = ORDER_ERROR; order <= ORDER_MAX; ++order)
        for (int index = 0; index < 9; ++index) {
          can_parser_info_t r{};
          r.id = block.id;
          r.byte_index = static_cast<uint16_t>(index);
          r.data_type = static_cast<DATA_TYPE>(type);
          r.data_order = static_cast<DATA_ORDER>(order);
          r.bit_pos = static_cast<uint16_t>((index * 3) % 17);
          r.bit_len = static_cast<uint16_t>((index * 5) % 18);
          r.reverse = static_cast<uint8_t>(index & 1);
          r.data_mask = index % 3 == 0 ? 0 : (0xFFull << (8 * index % 64)) | 0x0F00000000000000ull;
          r.data_target = 0x0123456789ABCDEFull;
          r.send_id = CAN_NO_SEND_ID;
          add(r);
        }
    fixed = static_cast<int>(rules.size());
    for (int i = 0; i < 16; ++i) add(can_parser_info_t{});  // places for the input's rules
  }
};

bool gate_passes(uint64_t data, const can_parser_info_t &r) { return ((data ^ r.data_target) & r.data_mask) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static CanTable t;
  static uint64_t now = 1;
  if (size < 1) return 0;
  // A frame: its length byte (any value; at most 8 bytes are copied) and data.
  const int dlc = data[0] & 0x0F;
  const std::size_t copied = std::min<std::size_t>({static_cast<std::size_t>(dlc), 8, size - 1});
  std::memcpy(t.block.buff, data + 1, copied);  // bytes beyond keep the last frame's
  t.block.dlc = static_cast<uint8_t>(copied);
  // Then rules of 16 bytes each: index, type, order, bit position, bit
  // length, reverse, mask byte, target byte, and 8 more gate bytes.
  std::size_t at = 1 + copied;
  for (int i = t.fixed; i < static_cast<int>(t.rules.size()); ++i) {
    can_parser_info_t &r = t.rules[static_cast<std::size_t>(i)];
    r = {};
    r.id = t.block.id;
    r.data_type = TYPE_ERROR;
    r.data_order = ORDER_ERROR;
    if (at + 16 > size) continue;
    const uint8_t *p = data + at;
    at += 16;
    r.byte_index = p[0];
    r.data_type = static_cast<DATA_TYPE>(static_cast<int>(p[1] % 9) - 1);
    r.data_order = static_cast<DATA_ORDER>(static_cast<int>(p[2] % 13) - 1);
    r.bit_pos = p[3];
    r.bit_len = p[4];
    r.reverse = p[5];
    std::memcpy(&r.data_mask, p + 8, 8);
    r.data_target = r.data_mask ^ (uint64_t{p[6]} << (p[7] % 64));
  }

  for (tag_t *tag : t.block.p_tag) {
    tag->read_cache.set_int(kUntouched);
    tag->read_cache_time = 0;
  }
  ++now;
  if (extract_can_data(&t.block, now, t.chan) != 0) std::abort();

  for (tag_t *tag : t.block.p_tag) {
    const auto *r = static_cast<const can_parser_info_t *>(tag->proto_ptr);
    const vb::fieldbus::frame_field f = vb::fieldbus::frame_field_of(*r);
    const int bytes = vb::fieldbus::frame_field_bytes(f);
    const bool stored = tag->read_cache_time.load() == static_cast<int64_t>(now);
    const bool may_store = gate_passes(t.block.data, *r) && bytes > 0 && f.byte_index + bytes <= CAN_DATA_BYTES;
    if (stored && !may_store) std::abort();
    if (!stored && may_store) std::abort();
    if (!stored) {
      if (tag->read_cache.to_int() != kUntouched) std::abort();
      continue;
    }
    if (tag->data_type == TYPE_TAG_INT && (r->data_type == TYPE_BOOL || r->data_type == TYPE_BITS)) {
      const int64_t v = tag->read_cache.to_int();
      const int64_t top = r->data_type == TYPE_BOOL ? 1 : (int64_t{1} << r->bit_len) - 1;
      if (v < 0 || v > top) std::abort();
    }
  }
  return 0;
}
