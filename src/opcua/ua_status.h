// OPC UA status codes: a 32-bit value whose two top bits give the severity
// (00 good, 01 uncertain, 10 bad), the next 14 the sub-code and the low 16
// info bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vb::ua {

struct StatusCode {
  uint32_t value = 0;

  constexpr bool is_good() const { return (value >> 30) == 0; }
  constexpr bool is_uncertain() const { return (value >> 30) == 1; }
  constexpr bool is_bad() const { return (value >> 30) >= 2; }
  // The code without its info bits.
  constexpr StatusCode code() const { return StatusCode{value & 0xFFFF0000u}; }
  constexpr bool operator==(const StatusCode &) const = default;
  explicit constexpr operator bool() const = delete;
};

namespace status {
#define VB_UA_STATUS(name, v) inline constexpr StatusCode name{v};
#include "opcua/ua_status_list.h"
#undef VB_UA_STATUS
}  // namespace status

// The symbolic name ("BadDecodingError") of a code, info bits ignored; ""
// for a code missing from the table.
std::string_view status_name(StatusCode s);
// The name, or "0x%08X" for a code missing from the table.
std::string status_text(StatusCode s);
// The code of a name, or false.
bool status_from_name(std::string_view name, StatusCode &out);

}  // namespace vb::ua
