#include "tagdb/proto_custom.h"

#include <cstring>
#include <new>

#include "platform/log.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

std::unique_ptr<custom_parser_info_t> creat_custom_parser_info(cJSON *prot) {
  std::unique_ptr<custom_parser_info_t> p(new (std::nothrow) custom_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for custom_info");
    return p;
  }
  p->id = tj::addr(tj::at(prot, 0));
  tj::frame_fields(*p, prot);
  PROTO_LOG(LOG_DEBUG,
            "custom_info: id=0x%08x, byte_index=%u, data_type=%d, data_order=%d, bit_pos=%u, bit_len=%u, reverse=%u",
            p->id, p->byte_index, p->data_type, p->data_order, p->bit_pos, p->bit_len, p->reverse);
  return p;
}

std::unique_ptr<proto_custom_poll> creat_custom_poll_info(cJSON *prot) {
  std::unique_ptr<proto_custom_poll> p(new (std::nothrow) proto_custom_poll{});
  if (!p) return p;
  p->id = tj::addr(tj::at(prot, 0));
  if (cJSON *data = tj::at(prot, 1)) {
    const char *digits = tj::text(data);
    if (digits == nullptr) digits = "";
    std::size_t n = std::strlen(digits);
    constexpr std::size_t kMaxDigits = 2 * CUSTOM_POLL_BUFF_SIZE;
    if (n > kMaxDigits) {
      PROTO_LOG(LOG_WARNING, "init data len:%d", static_cast<int>(n));
      n = kMaxDigits;
    }
    const int bytes = tj::hex_text_bytes(digits, n, p->buff);
    if (bytes < 0) PROTO_LOG(LOG_WARNING, "init data format err:%s", digits);
    p->len = bytes < 0 ? 0 : bytes;
  }
  if (cJSON *crc = tj::at(prot, 2)) {
    const char *name = tj::text(crc);
    p->crc16_des = name ? name : "";
    p->crc16 = p->crc16_des.empty() ? CRC16_N : get_crc16_by_string(p->crc16_des.c_str());
  }
  if (cJSON *tx = tj::at(prot, 3)) p->loop_tx = tj::num(tx) != 0 ? 1 : 0;
  PROTO_LOG(LOG_DEBUG, "custom poll: id=0x%08x, len=%d, crc16=%s(%d), loop_tx=%u", p->id, p->len,
            p->crc16_des.c_str(), p->crc16, p->loop_tx);
  return p;
}
