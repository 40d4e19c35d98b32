// The binary-flow packet parser on any bytes: a packet parses only when its
// fields fill it exactly; its blocks are walked inside the payload, never
// past it, and a parsed packet built again from its parts gives the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fieldbus/bmser_pack.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_proto_log_level = 0;
  bmser_bin_pack p;
  if (bms_extract_pack(data, size, &p) != 0) return 0;
  if (size != BMSER_PACK_HEAD_MIN + p.dev_len + p.cmd_len + p.payload_len) std::abort();
  const uint8_t *end = data + size;
  if (p.dev < data || p.dev + p.dev_len > end || p.cmd < data || p.cmd + p.cmd_len > end || p.payload < data ||
      p.payload + p.payload_len != end)
    std::abort();

  std::vector<block_data> blocks;
  const bmser_walk_t w = bmser_walk_blocks(p.payload, p.payload_len, 255, &blocks);
  if ((w == bmser_walk_t::empty) != (p.payload_len == 0)) std::abort();
  std::size_t at = 1;
  for (const block_data &b : blocks) {
    if (b.offset != at || b.content != p.payload + at + BMSER_BLOCK_HEAD) std::abort();
    at += BMSER_BLOCK_HEAD + b.bytes;
    if (at > p.payload_len) std::abort();
  }
  if (w != bmser_walk_t::whole) return 0;
  if (blocks.size() != p.payload[0]) std::abort();

  // A packet whose blocks end where its payload does is rebuilt exactly.
  if (at != p.payload_len) return 0;
  bmser_pack_info info;
  info.trans_id = p.trans_id;
  info.dev.assign(p.dev, p.dev + p.dev_len);
  info.cmd.assign(p.cmd, p.cmd + p.cmd_len);
  std::vector<std::vector<uint8_t>> parts;
  for (const block_data &b : blocks)
    parts.push_back(new_block_data(b.block_id, b.start_sub_id, b.content, b.sub_num, b.bytes));
  const std::vector<uint8_t> again = new_bmser_proto_pack(info, parts);
  if (again != std::vector<uint8_t>(data, end)) std::abort();
  return 0;
}
