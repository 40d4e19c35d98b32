// Internal to the stack's structure codecs: a structure's encode and decode
// written once, as the list of its fields in encoding order. Enums travel as
// Int32, vectors as arrays (length and elements), everything else with its
// own encode/decode. Include it only from a codec source.
#pragma once

#include <type_traits>
#include <vector>

#include "opcua/ua_encoding.h"

namespace vb::ua::fields_detail {

template <class T>
void put(Writer &w, const T &v) {
  if constexpr (std::is_enum_v<T>)
    encode(w, static_cast<int32_t>(v));
  else
    encode(w, v);
}
template <class T>
void put(Writer &w, const std::vector<T> &v) {
  encode_array(w, v);
}

// An enum keeps whatever Int32 arrived; the users check the range.
template <class T>
StatusCode get(Reader &r, T &v) {
  if constexpr (std::is_enum_v<T>) {
    int32_t raw = 0;
    StatusCode s = decode(r, raw);
    v = static_cast<T>(raw);
    return s;
  } else {
    return decode(r, v);
  }
}
template <class T>
StatusCode get(Reader &r, std::vector<T> &v) {
  return decode_array(r, v);
}

// Each field in order, stopping at the first that fails.
template <class... F>
void fields(Writer &w, const F &...f) {
  (void)((put(w, f), w.status() == status::Good) && ...);
}
template <class... F>
StatusCode fields(Reader &r, F &...f) {
  StatusCode s = status::Good;
  (void)(((s = get(r, f)) == status::Good) && ...);
  return s;
}

}  // namespace vb::ua::fields_detail

// Defines encode and decode of T inside namespace vb::ua. The field list
// names the value `v`: const in encode, mutable in decode.
#define VB_UA_FIELDS(T, ...)                                                                        \
  void encode(Writer &w, const T &v) { ::vb::ua::fields_detail::fields(w, __VA_ARGS__); }           \
  StatusCode decode(Reader &r, T &v) { return ::vb::ua::fields_detail::fields(r, __VA_ARGS__); }
