#include "tagdb/proto_dlt698.h"

#include <cstring>

#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/template_json.h"

dlt698_ext_t dlt698_get_ext_type_by_string(const char *str) {
  if (str != nullptr && std::strcmp(str, "unsigned") == 0) return DLT698_EXT_UNSIGNED;
  if (str != nullptr && std::strcmp(str, "signed") == 0) return DLT698_EXT_SIGNED;
  BUSINESS_LOG(LOG_ERR, DAS_ID_DLT698_1, nullptr, "dlt698 get extract type error, %s!!!", str ? str : "(null)");
  return DLT698_EXT_MAX;
}

int dlt698_parse_oad_string(const char *str, dlt698_oad_t *oad) {
  if (str == nullptr || oad == nullptr) return -1;
  const uint32_t v = analysis_addr(const_cast<char *>(str));
  oad->oi = static_cast<uint16_t>(v >> 16);
  oad->attr = static_cast<uint8_t>(v >> 8);
  oad->index = static_cast<uint8_t>(v);
  return 0;
}

int dlt698_oad_equal(const dlt698_oad_t *a, const dlt698_oad_t *b) {
  return a != nullptr && b != nullptr && a->oi == b->oi && a->attr == b->attr && a->index == b->index;
}

int dlt698_parse_addr_string(const char *str, dlt698_addr_t *addr) {
  if (str == nullptr || addr == nullptr) return -1;
  const std::size_t n = std::strlen(str);
  if (n == 0 || n % 2 != 0 || n > 2 * sizeof addr->bytes) return -1;
  // All decimal digits read as BCD, which for digits is the same as reading
  // the pairs as hexadecimal; anything else must be hexadecimal pairs.
  uint8_t bytes[sizeof addr->bytes];
  if (vb::tagdb::tj::hex_text_bytes(str, n, bytes) < 0) return -1;
  std::memset(addr->bytes, 0, sizeof addr->bytes);
  std::memcpy(addr->bytes, bytes, n / 2);
  addr->len = static_cast<uint8_t>(n / 2);
  addr->ca = 0;
  return 0;
}
