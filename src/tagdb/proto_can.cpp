#include "tagdb/proto_can.h"

#include <cstring>
#include <new>

#include "platform/log.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

namespace {

constexpr std::size_t kDataDigits = 16;

// A "0x"/"0X" hexadecimal text of up to 16 digits, byte-reversed so that
// the text's first digit pair is data byte 0 (the least significant byte)
// and a shorter text is aligned to the right. Any other text gives 0.
uint64_t frame_condition(const cJSON *j) {
  const char *t = tj::text(j);
  if (t == nullptr || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return 0;
  const char *d = t + 2;
  const std::size_t n = std::strlen(d);
  if (n == 0) return 0;
  if (n > kDataDigits) {
    PROTO_LOG(LOG_WARNING, "can frame condition longer than 16 digits: %s", t);
    return 0;
  }
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int x = tj::hex_nibble(d[i]);
    if (x < 0) {
      PROTO_LOG(LOG_WARNING, "can frame condition is not hexadecimal: %s", t);
      return 0;
    }
    v = v << 4 | static_cast<uint64_t>(x);
  }
  return __builtin_bswap64(v);
}

}  // namespace

uint32_t can_frame_id_from_text(const char *text) {
  if (text == nullptr) return 0;
  uint32_t id = analysis_addr(const_cast<char *>(text));
  if (std::strlen(text) > 5) id |= CAN_EXT_FRAME_FLAG;
  return id;
}

std::unique_ptr<can_parser_info_t> creat_can_parser_info(cJSON *prot) {
  std::unique_ptr<can_parser_info_t> p(new (std::nothrow) can_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for can_info");
    return p;
  }
  p->id = can_frame_id_from_text(tj::text(tj::at(prot, 0)));
  tj::frame_fields(*p, prot);
  p->data_target = frame_condition(tj::at(prot, 7));
  p->data_mask = frame_condition(tj::at(prot, 8));
  cJSON *send = tj::at(prot, 9);
  p->send_id = send != nullptr ? can_frame_id_from_text(tj::text(send)) : CAN_NO_SEND_ID;
  PROTO_LOG(LOG_DEBUG,
            "can_info: id=0x%08x, byte_index=%u, data_type=%d, data_order=%d, bit_pos=%u, bit_len=%u, "
            "reverse=%u, target=0x%016llx, mask=0x%016llx, send_id=0x%08x",
            p->id, p->byte_index, p->data_type, p->data_order, p->bit_pos, p->bit_len, p->reverse,
            static_cast<unsigned long long>(p->data_target), static_cast<unsigned long long>(p->data_mask),
            p->send_id);
  return p;
}

std::unique_ptr<proto_can_poll> creat_can_poll_info(cJSON *prot) {
  std::unique_ptr<proto_can_poll> p(new (std::nothrow) proto_can_poll{});
  if (!p) return p;
  p->id = can_frame_id_from_text(tj::text(tj::at(prot, 0)));
  p->dlc = 8;
  p->remote_len = -1;
  if (cJSON *data = tj::at(prot, 1)) {
    const char *digits = tj::text(data);
    if (digits == nullptr) digits = "";
    std::size_t n = std::strlen(digits);
    if (n != kDataDigits) PROTO_LOG(LOG_WARNING, "init data len:%d", static_cast<int>(n));
    if (n > kDataDigits) n = kDataDigits;
    const int bytes = tj::hex_text_bytes(digits, n, p->buff);
    if (bytes < 0) {
      PROTO_LOG(LOG_WARNING, "init data format err:%s", digits);
      p->data = 0;
      p->dlc = 0;
    } else {
      p->dlc = static_cast<uint8_t>(bytes);
    }
  }
  if (cJSON *tx = tj::at(prot, 2)) p->loop_tx = tj::num(tx) != 0 ? 1 : 0;
  if (cJSON *rl = tj::at(prot, 3)) p->remote_len = tj::num(rl);
  PROTO_LOG(LOG_DEBUG, "can poll: id=0x%08x, dlc=%u, loop_tx=%u, remote_len=%d, data=0x%016llx", p->id, p->dlc,
            p->loop_tx, p->remote_len, static_cast<unsigned long long>(p->data));
  return p;
}
