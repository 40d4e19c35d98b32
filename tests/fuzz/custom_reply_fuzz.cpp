// Custom-protocol replies on any bytes: against a table of rules of every
// type and order at many byte indexes (and more from the input), a reply
// block checked by CRC16-M or not checked decodes without reading outside
// the reply; a CRC16-M block stores nothing from a reply whose CRC is wrong
// and nothing from its CRC bytes; a tag whose field does not fit keeps its
// value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "common/codec.h"
#include "fieldbus/custom_channel.h"
#include "fieldbus/frame_codec.h"
#include "platform/log.h"
#include "rule_table.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int64_t kUntouched = 0x5EED;

struct CustomTable : RuleTable<custom_parser_info_t, proto_custom_poll> {
  CustomTable() : RuleTable("custom_fuzz", "customfuzz") {
    block.id = 0x81;
    for (int type = TYPE_ERROR; type <= TYPE_MAX; ++type)
      for (int order = ORDER_ERROR; order <= ORDER_MAX; ++order)
        for (int index : {0, 1, 3, 7, 30, 250, 505, 511}) {
          custom_parser_info_t r{};
          r.id = block.id;
          r.byte_index = static_cast<uint16_t>(index);
          r.data_type = static_cast<DATA_TYPE>(type);
          r.data_order = static_cast<DATA_ORDER>(order);
          r.bit_pos = static_cast<uint16_t>((index * 3) % 17);
          r.bit_len = static_cast<uint16_t>((index * 5) % 18);
          r.reverse = static_cast<uint8_t>(index & 1);
          add(r);
        }
    fixed = static_cast<int>(rules.size());
    for (int i = 0; i < 16; ++i) add(custom_parser_info_t{});  // places for the input's rules
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static CustomTable t;
  static uint64_t now = 1;
  if (size < 2) return 0;
  // The first byte: the CRC check and how many input rules of 8 bytes
  // follow; then the rules; the rest is the reply, copied to a buffer of
  // exactly its length.
  const bool crc_m = (data[0] & 1) != 0;
  const std::size_t input_rules = std::min<std::size_t>(data[0] >> 4, 16);
  std::size_t at = 1;
  for (int i = t.fixed; i < static_cast<int>(t.rules.size()); ++i) {
    custom_parser_info_t &r = t.rules[static_cast<std::size_t>(i)];
    r = {};
    r.id = t.block.id;
    r.data_type = TYPE_ERROR;
    r.data_order = ORDER_ERROR;
    if (static_cast<std::size_t>(i - t.fixed) >= input_rules || at + 8 > size) continue;
    const uint8_t *p = data + at;
    at += 8;
    r.byte_index = static_cast<uint16_t>(p[0] | (p[1] << 8));
    r.data_type = static_cast<DATA_TYPE>(static_cast<int>(p[2] % 9) - 1);
    r.data_order = static_cast<DATA_ORDER>(static_cast<int>(p[3] % 13) - 1);
    r.bit_pos = p[4];
    r.bit_len = p[5];
    r.reverse = p[6];
  }
  // The channel receives into a buffer of CUSTOM_POLL_BUFF_SIZE bytes: no
  // reply it hands over is longer.
  if (size - at > static_cast<std::size_t>(CUSTOM_POLL_BUFF_SIZE)) return 0;
  // A buffer of exactly the reply's length (an empty reply is handed a
  // byte of its own: the channel is never given a null buffer).
  std::vector<uint8_t> reply(data + at, data + size);
  t.block.crc16 = crc_m ? CRC16_M : CRC16_N;

  for (tag_t *tag : t.block.p_tag) {
    tag->read_cache.set_int(kUntouched);
    tag->read_cache_time = 0;
  }
  ++now;
  const int rx_len = static_cast<int>(reply.size());
  uint8_t empty = 0;
  const uint8_t *bytes_in = reply.empty() ? &empty : reply.data();
  const int r = extract_custom_data(&t.block, bytes_in, rx_len, now);
  const bool crc_bad = crc_m && modbus_data_check_crc(bytes_in, rx_len) != 0;
  if (r != (crc_bad ? -1 : 0)) std::abort();
  const int usable = crc_m ? rx_len - 2 : rx_len;
  for (tag_t *tag : t.block.p_tag) {
    const auto *rule = static_cast<const custom_parser_info_t *>(tag->proto_ptr);
    const vb::fieldbus::frame_field f = vb::fieldbus::frame_field_of(*rule);
    const int bytes = vb::fieldbus::frame_field_bytes(f);
    const bool stored = tag->read_cache_time.load() == static_cast<int64_t>(now);
    if (crc_bad && stored) std::abort();
    if (stored && (bytes <= 0 || f.byte_index + bytes > usable || f.byte_index + bytes > CUSTOM_POLL_BUFF_SIZE))
      std::abort();
    if (!stored && tag->read_cache.to_int() != kUntouched) std::abort();
  }
  return 0;
}
