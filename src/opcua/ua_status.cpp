/*
 * Maps status codes to their symbolic names and back through one constant table, filled by
 * expanding ua_status_list.h. Both directions scan it from the start, so the first match wins.
 * status_text builds on status_name and falls back to hex digits for an unknown code.
 */
#include "opcua/ua_status.h"

#include <cstdio>

namespace vb::ua {

namespace {

struct Entry {
  std::string_view name;
  uint32_t value;
};

// Expands the same list that ua_status.h turns into constants, so an entry added there gets its
// constant and its name together.
constexpr Entry kTable[] = {
#define VB_UA_STATUS(name, v) {#name, v},
#include "opcua/ua_status_list.h"
#undef VB_UA_STATUS
};

}  // namespace

std::string_view status_name(StatusCode s) {
  // Clears the low 16 bits first: 0x80070480 is looked up as 0x80070000.
  uint32_t v = s.code().value;
  for (const auto &e : kTable)
    if (e.value == v) return e.name;
  return {};
}

std::string status_text(StatusCode s) {
  std::string_view n = status_name(s);
  if (!n.empty()) return std::string(n);
  char buf[16];
  // Prints the full value, info bits included; the 10 characters and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "0x%08X", unsigned(s.value));
  return buf;
}

bool status_from_name(std::string_view name, StatusCode &out) {
  for (const auto &e : kTable)
    if (e.name == name) {
      out = StatusCode{e.value};
      return true;
    }
  // out keeps its old value when the name is unknown.
  return false;
}

}  // namespace vb::ua
