// The BMS binary-flow packet: parse and build, every length checked
// against the bytes that are there.
#include "fieldbus/bmser_pack.h"

// Converts between byte buffers and packets for both ends of the flow. Parsing yields pointers
// into the caller's buffer, so that buffer must outlive the header and the blocks; building copies
// everything into new vectors. A packet is built from the inside out, first the blocks, then the
// packet that joins them, and the functions share no state.
void bmser_put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void bmser_put32(std::vector<uint8_t> &out, uint32_t v) {
  bmser_put16(out, static_cast<uint16_t>(v >> 16));
  bmser_put16(out, static_cast<uint16_t>(v));
}

int bms_extract_pack(const uint8_t *buff, std::size_t len, bmser_bin_pack *p) {
  if (buff == nullptr || p == nullptr || len < BMSER_PACK_HEAD_MIN) return -1;
  bmser_bin_pack h;
  h.trans_id = bmser_be32(buff);
  h.dev_len = buff[4];
  h.dev = buff + 5;
  std::size_t at = 5 + h.dev_len;
  // Each length byte is checked to exist before it is read. Example: dev_len 2 and cmd_len 1 put
  // cmd_len at 7, payload_len at 9 and the payload at 11.
  if (at + 1 > len) return -1;
  h.cmd_len = buff[at];
  h.cmd = buff + at + 1;
  at += 1 + h.cmd_len;
  if (at + 2 > len) return -1;
  h.payload_len = bmser_be16(buff + at);
  at += 2;
  h.payload = buff + at;
  // Trailing bytes are refused too, and *p stays untouched on any failure.
  if (at + h.payload_len != len) return -1;
  *p = h;
  return 0;
}

bmser_walk_t bmser_walk_blocks(const uint8_t *payload, std::size_t len, std::size_t max_blocks,
                               std::vector<block_data> *out) {
  out->clear();
  if (payload == nullptr || len < 1) return bmser_walk_t::empty;
  const std::size_t num = payload[0];
  std::size_t at = 1;
  for (std::size_t i = 0; i < num && i < max_blocks; ++i) {
    // Written as a subtraction, which cannot wrap because at never passes len.
    if (len - at < BMSER_BLOCK_HEAD) return bmser_walk_t::overrun;
    block_data b;
    b.offset = at;
    b.block_id = bmser_be32(payload + at);
    b.start_sub_id = bmser_be16(payload + at + 4);
    b.sub_num = bmser_be16(payload + at + 6);
    b.bytes = bmser_be16(payload + at + 8);
    if (len - at - BMSER_BLOCK_HEAD < b.bytes) return bmser_walk_t::overrun;
    b.content = payload + at + BMSER_BLOCK_HEAD;
    at += BMSER_BLOCK_HEAD + b.bytes;
    out->push_back(b);
  }
  return bmser_walk_t::whole;
}

std::vector<uint8_t> new_block_data(uint32_t block_id, uint16_t start_sub_id, const uint8_t *content,
                                    uint16_t sub_num, uint16_t bytes) {
  std::vector<uint8_t> b;
  b.reserve(BMSER_BLOCK_HEAD + bytes);
  bmser_put32(b, block_id);
  bmser_put16(b, start_sub_id);
  bmser_put16(b, sub_num);
  bmser_put16(b, bytes);
  // Null content gives a block of zeros with the stated size.
  if (content != nullptr) b.insert(b.end(), content, content + bytes);
  else b.resize(b.size() + bytes, 0);
  return b;
}

std::vector<uint8_t> new_bmser_proto_pack(const bmser_pack_info &pack_info,
                                          const std::vector<std::vector<uint8_t>> &block_arr, int block_num) {
  if (pack_info.dev.size() > 0xFF || pack_info.cmd.size() > 0xFF || block_arr.size() > 0xFF) return {};
  std::size_t payload = 1;
  for (const auto &b : block_arr) payload += b.size();
  // Checked before the cast to 16 bits, which would otherwise shorten the length field silently.
  if (payload > BMSER_PAYLOAD_MAX) return {};
  std::vector<uint8_t> out;
  out.reserve(BMSER_PACK_HEAD_MIN + pack_info.dev.size() + pack_info.cmd.size() + payload);
  bmser_put32(out, pack_info.trans_id);
  out.push_back(static_cast<uint8_t>(pack_info.dev.size()));
  out.insert(out.end(), pack_info.dev.begin(), pack_info.dev.end());
  out.push_back(static_cast<uint8_t>(pack_info.cmd.size()));
  out.insert(out.end(), pack_info.cmd.begin(), pack_info.cmd.end());
  bmser_put16(out, static_cast<uint16_t>(payload));
  // An override outside 0 to 255 falls back to the real count, as the default -1 does.
  out.push_back(static_cast<uint8_t>(block_num >= 0 && block_num <= 0xFF ? block_num : block_arr.size()));
  for (const auto &b : block_arr) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string bmser_hex(const uint8_t *data, std::size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(len * 3);
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 0x0F];
  }
  return s;
}
