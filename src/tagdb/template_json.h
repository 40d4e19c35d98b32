// Readers of template JSON elements shared by the template parser and the
// protocol record builders. Elements of another JSON type than expected
// read as absent: a text that is not a text is NULL (an address text then
// gives 0, as one that does not parse), a number that is not a number 0.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "common/codec.h"
#include "common/enums.h"

namespace vb::tagdb::tj {

inline const char *text(const cJSON *j) { return cJSON_IsString(j) ? j->valuestring : nullptr; }
inline int num(const cJSON *j, int dflt = 0) { return cJSON_IsNumber(j) ? j->valueint : dflt; }
// An address text: "0x" hexadecimal, else decimal.
inline uint32_t addr(const cJSON *j) { return analysis_addr(const_cast<char *>(text(j))); }
inline int size(const cJSON *arr) { return cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0; }
inline cJSON *at(const cJSON *arr, int i) { return cJSON_IsArray(arr) ? cJSON_GetArrayItem(arr, i) : nullptr; }

// The value of a hexadecimal digit of either case, or -1.
inline int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes written by the first ndigits characters of digits, two digits
// a byte (the first in the upper half); an odd last digit is dropped.
// Returns the byte count, or -1 (nothing written) when one of those
// characters is not a hexadecimal digit.
inline int hex_text_bytes(const char *digits, std::size_t ndigits, uint8_t *out) {
  for (std::size_t i = 0; i < ndigits; ++i)
    if (hex_nibble(digits[i]) < 0) return -1;
  const std::size_t n = ndigits / 2;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(hex_nibble(digits[2 * i]) << 4 | hex_nibble(digits[2 * i + 1]));
  return static_cast<int>(n);
}

}  // namespace vb::tagdb::tj
