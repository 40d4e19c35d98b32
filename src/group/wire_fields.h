// Little-endian numbers and fixed-size text fields of the group's layer-2
// messages (the controller discovery and the cabinet broadcast). A text
// field holds its text NUL-terminated, cut to the field's size - 1, the
// rest zero; a field read from the wire is cut and terminated the same way
// whatever it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/json.h"

namespace vb::group::wire {

inline void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// text into the n bytes at p (nullptr: an empty field).
inline void put_text(uint8_t *p, std::size_t n, const char *text) {
  std::memset(p, 0, n);
  if (text != nullptr) std::memcpy(p, text, strnlen(text, n - 1));
}
// The n bytes at p into out (n bytes).
inline void get_text(const uint8_t *p, std::size_t n, char *out) {
  const std::size_t len = strnlen(reinterpret_cast<const char *>(p), n - 1);
  std::memcpy(out, p, len);
  std::memset(out + len, 0, n - len);
}
// A text into a field of a record in memory.
template <std::size_t N>
void copy_field(char (&dst)[N], const char *src) {
  std::memset(dst, 0, N);
  if (src != nullptr) std::memcpy(dst, src, strnlen(src, N - 1));
}

// A text from outside (the wire, an operator) as it may go into a log line
// or a JSON string: quotes and control characters escaped; nullptr is "".
inline std::string shown(const char *text) { return vb::json_escape(text != nullptr ? text : ""); }

}  // namespace vb::group::wire
