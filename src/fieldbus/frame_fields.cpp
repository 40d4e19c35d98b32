/*
 * Writes each byte as two digits, high nibble first, so 0x0A gives "0A"; n of zero or less gives
 * an empty string.
 */
#include "fieldbus/frame_fields.h"

namespace vb::fieldbus {

std::string hex_bytes(const uint8_t *b, int n) {
  static const char *const d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace vb::fieldbus
