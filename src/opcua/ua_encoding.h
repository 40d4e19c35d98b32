// The OPC UA binary encoding of the built-in types: little-endian integers
// and IEEE floats, length-prefixed strings and arrays (length -1 = null),
// and the masked forms of NodeId, ExpandedNodeId, LocalizedText,
// ExtensionObject, Variant, DataValue and DiagnosticInfo.
//
// A Reader walks a span of bytes and never reads past it; every decode
// returns Good or the status that stopped it (BadDecodingError for malformed
// or truncated input, BadEncodingLimitsExceeded past a configured limit) and
// then leaves its output in an unspecified but valid state. Length fields are
// checked against the bytes left before anything is allocated.
//
// A Reader also keeps a memory budget for what it decodes: every array,
// heap-held string or byte string and every element held by pointer is
// charged (its size in memory, not on the wire) before it is allocated, and
// past the budget decoding stops with BadEncodingLimitsExceeded. So one
// message's decoded form costs at most a fixed multiple of its size, however
// its bytes are arranged (a 1-byte null DataValue becomes a C++ object of
// a hundred bytes and more).
//
// A Writer appends to a byte vector; the first value it cannot encode
// (a string longer than the format allows, matrix dimensions that do not
// match the element count) sets its status to BadEncodingError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "opcua/ua_status.h"
#include "opcua/ua_variant.h"

namespace vb::ua {

struct DecodeLimits {
  uint32_t max_string_length = 16 * 1024 * 1024;  // bytes of a String/ByteString/XmlElement
  uint32_t max_array_length = 1024 * 1024;        // elements of one array
  uint32_t max_depth = 64;                        // nesting of Variant/DataValue/DiagnosticInfo
  // The decoded form of an input may take this many times the input's size
  // in memory (0 = no budget), and at least min_decoded_budget bytes, so a
  // few bytes may still hold a structure larger than themselves.
  uint32_t max_decoded_ratio = 32;
  uint32_t min_decoded_budget = 4096;
};

// What one heap allocation is charged beyond its own bytes: the allocator's
// bookkeeping.
inline constexpr std::size_t kDecodedAllocationCost = 16;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, DecodeLimits limits = {})
      : data_(data), limits_(limits), budget_(budget_for(data.size(), limits)) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  const DecodeLimits &limits() const { return limits_; }

  // n raw bytes, or BadDecodingError when fewer remain.
  StatusCode read_bytes(std::size_t n, const uint8_t *&out);

  // Nesting guard: enter() fails with BadEncodingLimitsExceeded past the
  // limit; every successful enter() is matched by a leave().
  StatusCode enter();
  void leave() { --depth_; }

  // Charges n bytes of decoded memory before they are allocated:
  // BadEncodingLimitsExceeded (and nothing charged) beyond what is left.
  StatusCode charge(std::size_t n) {
    if (n > budget_) return status::BadEncodingLimitsExceeded;
    budget_ -= n;
    return status::Good;
  }
  // Whether decoded memory is limited at all (max_decoded_ratio not 0).
  bool budgeted() const { return limits_.max_decoded_ratio != 0; }
  std::size_t budget_left() const { return budget_; }

 private:
  static std::size_t budget_for(std::size_t size, const DecodeLimits &l) {
    if (l.max_decoded_ratio == 0) return SIZE_MAX;
    const std::size_t b = size * l.max_decoded_ratio;
    return b > l.min_decoded_budget ? b : l.min_decoded_budget;
  }

  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  DecodeLimits limits_;
  uint32_t depth_ = 0;
  std::size_t budget_;
};

class Writer {
 public:
  Writer() = default;
  void put(const void *p, std::size_t n);
  void fail(StatusCode s) {
    if (status_ == status::Good) status_ = s;
  }
  StatusCode status() const { return status_; }
  const std::vector<uint8_t> &bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  StatusCode status_ = status::Good;
};

#define VB_UA_CODEC(T)                      \
  void encode(Writer &w, const T &v);       \
  StatusCode decode(Reader &r, T &v);
VB_UA_CODEC(bool)
VB_UA_CODEC(int8_t)
VB_UA_CODEC(uint8_t)
VB_UA_CODEC(int16_t)
VB_UA_CODEC(uint16_t)
VB_UA_CODEC(int32_t)
VB_UA_CODEC(uint32_t)
VB_UA_CODEC(int64_t)
VB_UA_CODEC(uint64_t)
VB_UA_CODEC(float)
VB_UA_CODEC(double)
VB_UA_CODEC(std::string)  // null and empty both decode to ""; "" encodes as null
VB_UA_CODEC(DateTime)
VB_UA_CODEC(Guid)
VB_UA_CODEC(ByteString)  // as String
VB_UA_CODEC(XmlElement)
VB_UA_CODEC(NodeId)  // numeric ids in the smallest form
VB_UA_CODEC(ExpandedNodeId)
VB_UA_CODEC(StatusCode)
VB_UA_CODEC(QualifiedName)
VB_UA_CODEC(LocalizedText)
VB_UA_CODEC(ExtensionObject)
VB_UA_CODEC(Variant)
VB_UA_CODEC(DataValue)
VB_UA_CODEC(DiagnosticInfo)
#undef VB_UA_CODEC

// The fewest bytes one encoded value of T takes: a length field is checked
// against remaining() / min_encoded_size before anything is allocated.
template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
  else if constexpr (std::is_same_v<T, DateTime>) return 8;
  else if constexpr (std::is_same_v<T, Guid>) return 16;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteString> ||
                     std::is_same_v<T, XmlElement> || std::is_same_v<T, StatusCode>) return 4;
  else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) return 2;
  else if constexpr (std::is_same_v<T, QualifiedName>) return 6;
  else if constexpr (std::is_same_v<T, ExtensionObject>) return 3;
  else return 1;  // the masked forms: LocalizedText, Variant, DataValue, DiagnosticInfo
}

// Checks an array length field: -1 (null) gives 0; below -1 or more elements
// than the bytes left can hold is BadDecodingError; above the configured
// maximum BadEncodingLimitsExceeded.
StatusCode decode_array_length(Reader &r, std::size_t min_element_size, std::size_t &n);

// decode_array_length, then the n elements of element_size bytes in memory
// charged to the reader's budget (BadEncodingLimitsExceeded beyond it).
StatusCode decode_array_length(Reader &r, std::size_t min_element_size, std::size_t element_size,
                               std::size_t &n);

// An array: Int32 length (-1 = null, decoded as empty) and the elements.
// Empty arrays encode as null.
template <class T>
void encode_array(Writer &w, const std::vector<T> &v) {
  if (v.size() > 0x7FFFFFFFu) {
    w.fail(status::BadEncodingError);
    return;
  }
  encode(w, v.empty() ? int32_t{-1} : static_cast<int32_t>(v.size()));
  for (const auto &e : v) encode(w, static_cast<const T &>(e));
}

template <class T>
StatusCode decode_array(Reader &r, std::vector<T> &v) {
  v.clear();
  std::size_t n = 0;
  StatusCode s = decode_array_length(r, min_encoded_size<T>(), sizeof(T), n);
  if (s != status::Good) return s;
  // Charged in full, so reserved in full; without a budget a length may
  // still be a lie the elements do not bear out.
  v.reserve(r.budgeted() || n < 4096 ? n : 4096);
  for (std::size_t i = 0; i < n; ++i) {
    T e{};
    s = decode(r, e);
    if (s != status::Good) return s;
    v.push_back(std::move(e));
  }
  return status::Good;
}

// Whole-buffer helpers: decode_all fails with BadDecodingError when bytes
// are left over.
template <class T>
std::vector<uint8_t> encode_to_bytes(const T &v) {
  Writer w;
  encode(w, v);
  return w.take();
}
template <class T>
StatusCode decode_all(std::span<const uint8_t> data, T &v, DecodeLimits limits = {}) {
  Reader r(data, limits);
  StatusCode s = decode(r, v);
  if (s != status::Good) return s;
  return r.remaining() == 0 ? status::Good : status::BadDecodingError;
}

}  // namespace vb::ua
