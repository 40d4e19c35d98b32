// The BMS binary-flow packet, big-endian throughout:
//
//   trans_id (4) | dev_len (1) | dev | cmd_len (1) | cmd | payload_len (2) | payload
//   payload:  block_num (1), then block_num blocks of
//             block_id (4) | start_sub_id (2) | sub_num (2) | bytes (2) | content (bytes)
//
// A packet is whole when its length is exactly 8 + dev_len + cmd_len +
// payload_len. Both ends of the flow (the channel and the local server)
// parse and build packets here; what each does with a block that runs past
// its payload is its own rule (see bmser_walk_blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t BMSER_PACK_HEAD_MIN = 8;   // a packet with empty fields and payload
inline constexpr std::size_t BMSER_BLOCK_HEAD = 10;     // block_id .. bytes
inline constexpr std::size_t BMSER_PAYLOAD_MAX = 0xFFFF;

// A parsed packet header; the pointers point into the caller's buffer.
struct bmser_bin_pack {
  uint32_t trans_id = 0;
  uint8_t dev_len = 0;
  const uint8_t *dev = nullptr;
  uint8_t cmd_len = 0;
  const uint8_t *cmd = nullptr;
  uint16_t payload_len = 0;
  const uint8_t *payload = nullptr;
};

// One block of a payload, read in place.
struct block_data {
  uint32_t block_id = 0;
  uint16_t start_sub_id = 0;
  uint16_t sub_num = 0;
  uint16_t bytes = 0;
  const uint8_t *content = nullptr;
  std::size_t offset = 0;  // of the block header in the payload
};

// What a new packet carries before its payload.
struct bmser_pack_info {
  uint32_t trans_id = 0;
  std::vector<uint8_t> dev;  // at most 255 bytes
  std::vector<uint8_t> cmd;  // at most 255 bytes
};

// Big-endian numbers.
inline uint16_t bmser_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t bmser_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void bmser_put16(std::vector<uint8_t> &out, uint16_t v);
void bmser_put32(std::vector<uint8_t> &out, uint32_t v);

// 0 when buff holds exactly one whole packet (its header in *p), -1 when it
// is shorter than its fields say, longer, or shorter than 8 bytes.
int bms_extract_pack(const uint8_t *buff, std::size_t len, bmser_bin_pack *p);

// How a walk over a payload's blocks ended.
enum class bmser_walk_t {
  whole,    // every block counted by block_num lies inside the payload
  overrun,  // a block's header or content runs past the payload: the walk stopped there
  empty,    // the payload has no block-count byte
};
// The blocks of the payload in order, at most max_blocks of them (the rest
// are not read). Blocks before an overrunning one are kept in *out.
bmser_walk_t bmser_walk_blocks(const uint8_t *payload, std::size_t len, std::size_t max_blocks,
                               std::vector<block_data> *out);

// A block as it travels: its 10-byte header and a copy of content.
std::vector<uint8_t> new_block_data(uint32_t block_id, uint16_t start_sub_id, const uint8_t *content,
                                    uint16_t sub_num, uint16_t bytes);

// The packet of the blocks (each as new_block_data makes it) after the
// header of pack_info: empty when the payload would pass 65,535 bytes, the
// blocks are more than 255 or a field is longer than 255 bytes. The
// block-count byte says block_num when it is given (a reply that leaves
// blocks out still counts those asked for), else the number of blocks.
std::vector<uint8_t> new_bmser_proto_pack(const bmser_pack_info &pack_info,
                                          const std::vector<std::vector<uint8_t>> &block_arr, int block_num = -1);

// The bytes as space-separated hexadecimal pairs, for trace lines.
std::string bmser_hex(const uint8_t *data, std::size_t len);
