/*
 * Turns OPC UA built-in values into their little-endian binary form and back, through overloads of
 * encode and decode that build on one another, from integers up to the types that nest. Encoders
 * append to a Writer and report a value without a valid form through its fail(). Decoders pull
 * from a Reader and return a status, stopping at the first failure with the target perhaps half
 * filled. Lengths from the input are checked against the bytes left and the limits before memory
 * is taken, and heap use is charged to the Reader. Nesting types also pass its depth counter.
 */
#include "opcua/ua_encoding.h"

#include <bit>
#include <cstring>

namespace vb::ua {

namespace {

constexpr StatusCode kGood = status::Good;
constexpr StatusCode kBad = status::BadDecodingError;

// Returns from the enclosing function on any status but Good, so a step that must run after a
// failure cannot rely on it. The do-while makes it one statement, which keeps it valid as the body
// of an if without braces.
#define VB_TRY(expr)                     \
  do {                                   \
    StatusCode vb_s_ = (expr);           \
    if (vb_s_ != kGood) return vb_s_;    \
  } while (0)

template <class U>
void put_le(Writer &w, U v) {
  uint8_t b[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  w.put(b, sizeof b);
}

// Sets v only when all bytes were there. Building the value from shifts avoids unaligned reads and
// the host's byte order; the cast back to U is needed because small types widen to int.
template <class U>
StatusCode get_le(Reader &r, U &v) {
  const uint8_t *p = nullptr;
  VB_TRY(r.read_bytes(sizeof(U), p));
  U x = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) x = static_cast<U>(x | (U(p[i]) << (8 * i)));
  v = x;
  return kGood;
}

// A length-prefixed byte run: String, ByteString, XmlElement.
void put_bytes(Writer &w, const void *p, std::size_t n) {
  if (n > 0x7FFFFFFFu) {
    w.fail(status::BadEncodingError);
    return;
  }
  // An empty run is written as length -1, the null form, so empty and null are the same on the
  // wire and read back as empty.
  put_le<uint32_t>(w, n == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n));
  w.put(p, n);
}

// Runs up to inline_capacity bytes are held in place (a short std::string);
// longer ones are charged as a heap allocation.
StatusCode get_bytes(Reader &r, const uint8_t *&p, std::size_t &n, std::size_t inline_capacity) {
  int32_t len = 0;
  VB_TRY(decode(r, len));
  p = nullptr;
  n = 0;
  if (len == -1) return kGood;
  if (len < -1) return kBad;
  if (static_cast<std::size_t>(len) > r.remaining()) return kBad;
  if (static_cast<uint32_t>(len) > r.limits().max_string_length) return status::BadEncodingLimitsExceeded;
  n = static_cast<std::size_t>(len);
  if (n > inline_capacity) VB_TRY(r.charge(n + 1 + kDecodedAllocationCost));
  return r.read_bytes(n, p);
}

// The characters a std::string holds without a heap allocation.
const std::size_t kStringInline = std::string().capacity();

// A value that may hold others, decoded one nesting level down.
template <class T>
StatusCode decode_nested(Reader &r, T &v, StatusCode (*inner)(Reader &, T &)) {
  // leave() must run even when inner fails, so its status is held back instead of going through
  // VB_TRY.
  VB_TRY(r.enter());
  StatusCode s = inner(r, v);
  r.leave();
  return s;
}

// The Variant's element of a built-in type.
template <class T>
void encode_elements(Writer &w, const std::vector<T> &v, bool array) {
  // A scalar is kept as a vector of one element, and only that element is written, with no length
  // before it. The cast picks the overload for T where front() gives a proxy, as std::vector<bool>
  // may.
  if (array)
    encode_array(w, v);
  else if (!v.empty())
    encode(w, static_cast<const T &>(v.front()));
}

}  // namespace

// Hands out a pointer into data_ rather than a copy, so callers copy what they want to keep. The
// position moves only on success.
StatusCode Reader::read_bytes(std::size_t n, const uint8_t *&out) {
  if (n > remaining()) return kBad;
  out = data_.data() + pos_;
  pos_ += n;
  return kGood;
}

StatusCode Reader::enter() {
  if (depth_ >= limits_.max_depth) return status::BadEncodingLimitsExceeded;
  ++depth_;
  return kGood;
}

void Writer::put(const void *p, std::size_t n) {
  if (n == 0) return;
  const auto *b = static_cast<const uint8_t *>(p);
  out_.insert(out_.end(), b, b + n);
}

// Dividing the bytes left by the least size of an element caps the count before anything is
// allocated: with 100 bytes left and 4 bytes each, 25 passes and 26 is a decoding error. A null
// array, length -1, gives n = 0 like an empty one, and a minimum size of 0 counts as 1.
StatusCode decode_array_length(Reader &r, std::size_t min_element_size, std::size_t &n) {
  int32_t len = 0;
  n = 0;
  VB_TRY(decode(r, len));
  if (len == -1) return kGood;
  if (len < -1) return kBad;
  if (static_cast<std::size_t>(len) > r.remaining() / (min_element_size ? min_element_size : 1)) return kBad;
  if (static_cast<uint32_t>(len) > r.limits().max_array_length) return status::BadEncodingLimitsExceeded;
  n = static_cast<std::size_t>(len);
  return kGood;
}

StatusCode decode_array_length(Reader &r, std::size_t min_element_size, std::size_t element_size,
                               std::size_t &n) {
  VB_TRY(decode_array_length(r, min_element_size, n));
  // n is at most the bytes left, so the product does not overflow.
  return n == 0 ? kGood : r.charge(n * element_size + kDecodedAllocationCost);
}

// ---- fixed-size values -------------------------------------------------------

void encode(Writer &w, const bool &v) { put_le<uint8_t>(w, v ? 1 : 0); }
StatusCode decode(Reader &r, bool &v) {
  uint8_t b = 0;
  VB_TRY(get_le(r, b));
  v = b != 0;
  return kGood;
}

// Signed types travel as the unsigned type of the same width, so the shifts in put_le and get_le
// work on unsigned values: int32_t -2 goes out as FE FF FF FF.
#define VB_UA_INT(T, U)                                                     \
  void encode(Writer &w, const T &v) { put_le<U>(w, static_cast<U>(v)); }   \
  StatusCode decode(Reader &r, T &v) {                                      \
    U u = 0;                                                                \
    VB_TRY(get_le(r, u));                                                   \
    v = static_cast<T>(u);                                                  \
    return kGood;                                                           \
  }
VB_UA_INT(int8_t, uint8_t)
VB_UA_INT(uint8_t, uint8_t)
VB_UA_INT(int16_t, uint16_t)
VB_UA_INT(uint16_t, uint16_t)
VB_UA_INT(int32_t, uint32_t)
VB_UA_INT(uint32_t, uint32_t)
VB_UA_INT(int64_t, uint64_t)
VB_UA_INT(uint64_t, uint64_t)
#undef VB_UA_INT

void encode(Writer &w, const float &v) { put_le(w, std::bit_cast<uint32_t>(v)); }
StatusCode decode(Reader &r, float &v) {
  uint32_t u = 0;
  VB_TRY(get_le(r, u));
  v = std::bit_cast<float>(u);
  return kGood;
}
void encode(Writer &w, const double &v) { put_le(w, std::bit_cast<uint64_t>(v)); }
StatusCode decode(Reader &r, double &v) {
  uint64_t u = 0;
  VB_TRY(get_le(r, u));
  v = std::bit_cast<double>(u);
  return kGood;
}

void encode(Writer &w, const DateTime &v) { encode(w, v.ticks); }
StatusCode decode(Reader &r, DateTime &v) { return decode(r, v.ticks); }

void encode(Writer &w, const StatusCode &v) { encode(w, v.value); }
StatusCode decode(Reader &r, StatusCode &v) { return decode(r, v.value); }

// The three integer fields are little-endian, but data4 is copied in its stored order, so the
// bytes differ from the order in a Guid's usual text form.
void encode(Writer &w, const Guid &v) {
  encode(w, v.data1);
  encode(w, v.data2);
  encode(w, v.data3);
  w.put(v.data4.data(), v.data4.size());
}
StatusCode decode(Reader &r, Guid &v) {
  VB_TRY(decode(r, v.data1));
  VB_TRY(decode(r, v.data2));
  VB_TRY(decode(r, v.data3));
  const uint8_t *p = nullptr;
  VB_TRY(r.read_bytes(v.data4.size(), p));
  std::memcpy(v.data4.data(), p, v.data4.size());
  return kGood;
}

// ---- byte runs -----------------------------------------------------------------

void encode(Writer &w, const std::string &v) { put_bytes(w, v.data(), v.size()); }
// Short strings fit inside std::string and are not charged. A null string arrives as p = nullptr
// with n = 0 and leaves v empty.
StatusCode decode(Reader &r, std::string &v) {
  const uint8_t *p = nullptr;
  std::size_t n = 0;
  VB_TRY(get_bytes(r, p, n, kStringInline));
  v.assign(reinterpret_cast<const char *>(p), n);
  return kGood;
}

void encode(Writer &w, const ByteString &v) { put_bytes(w, v.data(), v.length()); }
StatusCode decode(Reader &r, ByteString &v) {
  const uint8_t *p = nullptr;
  std::size_t n = 0;
  VB_TRY(get_bytes(r, p, n, 0));
  v = ByteString(p, n);
  return kGood;
}

void encode(Writer &w, const XmlElement &v) { encode(w, v.xml); }
StatusCode decode(Reader &r, XmlElement &v) { return decode(r, v.xml); }

// ---- node ids ------------------------------------------------------------------

namespace {

constexpr uint8_t kTwoByte = 0, kFourByte = 1, kNumeric = 2, kString = 3, kGuid = 4, kOpaque = 5;
constexpr uint8_t kHasUri = 0x80, kHasServer = 0x40;

// Picks the shortest form that fits. Without flags, namespace 0, id 255 is 00 FF; id 256 needs the
// four-byte form 01 00 00 01; namespace 300, id 5 needs the full form 02 2C 01 05 00 00 00. The
// flags share the encoding byte with the form and leave its low bits alone.
void encode_node_id(Writer &w, const NodeId &v, uint8_t flags) {
  uint16_t ns = v.namespace_index();
  switch (v.type()) {
    case NodeIdType::numeric: {
      uint32_t id = v.numeric_id();
      if (ns == 0 && id <= 0xFF) {
        encode(w, uint8_t(kTwoByte | flags));
        encode(w, uint8_t(id));
      } else if (ns <= 0xFF && id <= 0xFFFF) {
        encode(w, uint8_t(kFourByte | flags));
        encode(w, uint8_t(ns));
        encode(w, uint16_t(id));
      } else {
        encode(w, uint8_t(kNumeric | flags));
        encode(w, ns);
        encode(w, id);
      }
      return;
    }
    case NodeIdType::string:
      encode(w, uint8_t(kString | flags));
      encode(w, ns);
      put_bytes(w, v.string_id().data(), v.string_id().size());
      return;
    case NodeIdType::guid:
      encode(w, uint8_t(kGuid | flags));
      encode(w, ns);
      encode(w, v.guid_id());
      return;
    case NodeIdType::bytestring:
      encode(w, uint8_t(kOpaque | flags));
      encode(w, ns);
      encode(w, v.bytestring_id());
      return;
  }
}

// The node id after its encoding byte.
StatusCode decode_node_id_body(Reader &r, uint8_t kind, NodeId &v) {
  // The two compact forms hold a namespace of no or one byte, so they are handled before the
  // 16-bit namespace that the other forms share is read.
  switch (kind) {
    case kTwoByte: {
      uint8_t id = 0;
      VB_TRY(decode(r, id));
      v = NodeId::numeric(0, id);
      return kGood;
    }
    case kFourByte: {
      uint8_t ns = 0;
      uint16_t id = 0;
      VB_TRY(decode(r, ns));
      VB_TRY(decode(r, id));
      v = NodeId::numeric(ns, id);
      return kGood;
    }
    default: break;
  }
  uint16_t ns = 0;
  VB_TRY(decode(r, ns));
  switch (kind) {
    case kNumeric: {
      uint32_t id = 0;
      VB_TRY(decode(r, id));
      v = NodeId::numeric(ns, id);
      return kGood;
    }
    case kString: {
      // Held on the heap whatever its length, with its count.
      const uint8_t *p = nullptr;
      std::size_t n = 0;
      VB_TRY(get_bytes(r, p, n, 0));
      v = NodeId::string(ns, std::string_view(reinterpret_cast<const char *>(p), n));
      return kGood;
    }
    case kGuid: {
      Guid id;
      VB_TRY(decode(r, id));
      v = NodeId::guid(ns, id);
      return kGood;
    }
    case kOpaque: {
      ByteString id;
      VB_TRY(decode(r, id));
      v = NodeId::bytestring(ns, std::move(id));
      return kGood;
    }
    default: return kBad;
  }
}

}  // namespace

void encode(Writer &w, const NodeId &v) { encode_node_id(w, v, 0); }
StatusCode decode(Reader &r, NodeId &v) {
  uint8_t b = 0;
  VB_TRY(decode(r, b));
  // The flag bits announce a URI or server index after the id, which a plain NodeId has no place
  // for. Such input is refused rather than leaving those bytes to be read as the next field.
  if (b & (kHasUri | kHasServer)) return kBad;
  return decode_node_id_body(r, b, v);
}

void encode(Writer &w, const ExpandedNodeId &v) {
  uint8_t flags = (v.namespace_uri.empty() ? 0 : kHasUri) | (v.server_index == 0 ? 0 : kHasServer);
  encode_node_id(w, v.node_id, flags);
  if (flags & kHasUri) encode(w, v.namespace_uri);
  if (flags & kHasServer) encode(w, v.server_index);
}
StatusCode decode(Reader &r, ExpandedNodeId &v) {
  uint8_t b = 0;
  VB_TRY(decode(r, b));
  VB_TRY(decode_node_id_body(r, b & 0x3F, v.node_id));
  // Reset first, because v may hold an earlier value and an absent part writes nothing.
  v.namespace_uri.clear();
  v.server_index = 0;
  if (b & kHasUri) VB_TRY(decode(r, v.namespace_uri));
  if (b & kHasServer) VB_TRY(decode(r, v.server_index));
  return kGood;
}

// ---- names and texts -----------------------------------------------------------

void encode(Writer &w, const QualifiedName &v) {
  encode(w, v.namespace_index);
  encode(w, v.name);
}
StatusCode decode(Reader &r, QualifiedName &v) {
  VB_TRY(decode(r, v.namespace_index));
  return decode(r, v.name);
}

void encode(Writer &w, const LocalizedText &v) {
  uint8_t mask = (v.locale.empty() ? 0 : 0x01) | (v.text.empty() ? 0 : 0x02);
  encode(w, mask);
  if (mask & 0x01) encode(w, v.locale);
  if (mask & 0x02) encode(w, v.text);
}
StatusCode decode(Reader &r, LocalizedText &v) {
  uint8_t mask = 0;
  VB_TRY(decode(r, mask));
  // Unknown bits may stand for fields of unknown length, so reading on could lose the position.
  if (mask & ~0x03) return kBad;
  v.locale.clear();
  v.text.clear();
  if (mask & 0x01) VB_TRY(decode(r, v.locale));
  if (mask & 0x02) VB_TRY(decode(r, v.text));
  return kGood;
}

// ---- extension objects ---------------------------------------------------------

void encode(Writer &w, const ExtensionObject &v) {
  encode(w, v.type_id);
  encode(w, static_cast<uint8_t>(v.encoding));
  if (v.encoding == ExtensionObject::Body::none) return;
  if (v.body.length() > 0x7FFFFFFFu) {
    w.fail(status::BadEncodingError);
    return;
  }
  // The body's length is written even when empty: 0, not null.
  encode(w, static_cast<int32_t>(v.body.length()));
  w.put(v.body.data(), v.body.length());
}
StatusCode decode(Reader &r, ExtensionObject &v) {
  VB_TRY(decode(r, v.type_id));
  uint8_t enc = 0;
  VB_TRY(decode(r, enc));
  if (enc > 2) return kBad;
  v.encoding = static_cast<ExtensionObject::Body>(enc);
  v.body.clear();
  if (enc == 0) return kGood;
  // Length -1 and length 0 both read as an empty body; the encoding field still tells them from no
  // body.
  return decode(r, v.body);
}

// ---- variants --------------------------------------------------------------------

namespace {

constexpr uint8_t kArray = 0x80, kDims = 0x40, kTypeMask = 0x3F;

}  // namespace

// Writes a mask byte, then the value or a counted array, then any dimensions. The checks on the
// shape come before the mask, so a Variant refused by them writes nothing. Int32 is type 6 in OPC
// UA: a scalar has mask 06, an array 86, and an array with dimensions C6.
void encode(Writer &w, const Variant &v) {
  if (v.is_null()) {
    encode(w, uint8_t{0});
    return;
  }
  const auto type = static_cast<uint8_t>(v.type());
  const bool array = v.is_array();
  const auto &dims = v.dimensions();
  if (!array && type == static_cast<uint8_t>(BuiltinType::variant)) {
    w.fail(status::BadEncodingError);  // a Variant holds another only in an array
    return;
  }
  std::size_t count = 0;
  std::visit([&](const auto &vec) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) count = vec.size();
  }, v.storage());
  if (!array && count != 1) {
    w.fail(status::BadEncodingError);
    return;
  }
  if (array && !dims.empty()) {
    uint64_t product = 1;
    for (int32_t d : dims) {
      if (d < 0) {
        w.fail(status::BadEncodingError);
        return;
      }
      product *= static_cast<uint64_t>(d);
      // Dimensions 2 and 3 need 6 elements. Stopping above 2^32 - 1 keeps the product from
      // overflowing: a smaller one times at most 2^31 - 1 still fits in 64 bits.
      if (product > 0xFFFFFFFFu) break;
    }
    if (product != count) {
      w.fail(status::BadEncodingError);
      return;
    }
  }
  uint8_t mask = type | (array ? kArray : 0) | (array && !dims.empty() ? kDims : 0);
  encode(w, mask);
  std::visit([&](const auto &vec) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) encode_elements(w, vec, array);
  }, v.storage());
  if (mask & kDims) encode_array(w, dims);
}

namespace {

template <std::size_t I>
StatusCode decode_variant_body(Reader &r, Variant::Storage &out, bool array) {
  using Vec = std::variant_alternative_t<I, Variant::Storage>;
  using T = typename Vec::value_type;
  Vec vec;
  if (array) {
    VB_TRY(decode_array(r, vec));
  } else {
    VB_TRY(r.charge(sizeof(T) + kDecodedAllocationCost));  // the one element's vector
    T e{};
    VB_TRY(decode(r, e));
    vec.push_back(std::move(e));
  }
  out = std::move(vec);
  return kGood;
}

template <std::size_t... I>
StatusCode decode_variant_dispatch(Reader &r, std::size_t type, Variant::Storage &out, bool array,
                                   std::index_sequence<I...>) {
  StatusCode s = kBad;
  (void)((type == I + 1 ? (s = decode_variant_body<I + 1>(r, out, array), true) : false) || ...);
  return s;
}

// Refuses masks that contradict themselves: flags on a null, dimensions without an array, and a
// Variant held directly by a Variant, which is allowed only as an array element.
StatusCode decode_variant_inner(Reader &r, Variant &v) {
  uint8_t mask = 0;
  VB_TRY(decode(r, mask));
  const std::size_t type = mask & kTypeMask;
  const bool array = mask & kArray;
  v = Variant();
  if (type == 0) return mask == 0 ? kGood : kBad;
  if (type > static_cast<std::size_t>(BuiltinType::diagnostic_info)) return kBad;
  if ((mask & kDims) && !array) return kBad;
  if (!array && type == static_cast<std::size_t>(BuiltinType::variant)) return kBad;
  VB_TRY(decode_variant_dispatch(r, type, v.storage(), array,
                                 std::make_index_sequence<std::variant_size_v<Variant::Storage> - 1>{}));
  v.set_array(array);
  if (mask & kDims) {
    std::vector<int32_t> dims;
    VB_TRY(decode_array(r, dims));
    std::size_t count = 0;
    std::visit([&](const auto &vec) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) count = vec.size();
    }, v.storage());
    // An empty dimension list counts as 0 rather than 1, so it passes only with an empty array.
    uint64_t product = dims.empty() ? 0 : 1;
    for (int32_t d : dims) {
      if (d < 0) return kBad;
      product *= static_cast<uint64_t>(d);
      if (product > 0xFFFFFFFFu) return kBad;
    }
    if (product != count) return kBad;
    v.set_dimensions(std::move(dims));
  }
  return kGood;
}

}  // namespace

StatusCode decode(Reader &r, Variant &v) { return decode_nested(r, v, decode_variant_inner); }

// ---- data values -----------------------------------------------------------------

namespace {

constexpr uint8_t kDvValue = 0x01, kDvStatus = 0x02, kDvSourceTs = 0x04, kDvServerTs = 0x08,
                  kDvSourcePico = 0x10, kDvServerPico = 0x20;

StatusCode decode_data_value_inner(Reader &r, DataValue &v) {
  uint8_t mask = 0;
  VB_TRY(decode(r, mask));
  if (mask & 0xC0) return kBad;
  v = DataValue();
  // emplace() makes the optional hold a default value that decode then fills, so absent fields
  // stay unset.
  if (mask & kDvValue) VB_TRY(decode(r, v.value.emplace()));
  if (mask & kDvStatus) VB_TRY(decode(r, v.status.emplace()));
  if (mask & kDvSourceTs) VB_TRY(decode(r, v.source_timestamp.emplace()));
  // The order on the wire is not the order of the bits: the source picoseconds, bit 0x10, come
  // before the server timestamp, bit 0x08. encode must keep the same order.
  if (mask & kDvSourcePico) VB_TRY(decode(r, v.source_picoseconds.emplace()));
  if (mask & kDvServerTs) VB_TRY(decode(r, v.server_timestamp.emplace()));
  if (mask & kDvServerPico) VB_TRY(decode(r, v.server_picoseconds.emplace()));
  return kGood;
}

}  // namespace

void encode(Writer &w, const DataValue &v) {
  // A present field is sent even when it holds a zero or default value, since only presence sets
  // the bit.
  uint8_t mask = (v.value ? kDvValue : 0) | (v.status ? kDvStatus : 0) |
                 (v.source_timestamp ? kDvSourceTs : 0) | (v.server_timestamp ? kDvServerTs : 0) |
                 (v.source_picoseconds ? kDvSourcePico : 0) | (v.server_picoseconds ? kDvServerPico : 0);
  encode(w, mask);
  if (v.value) encode(w, *v.value);
  if (v.status) encode(w, *v.status);
  if (v.source_timestamp) encode(w, *v.source_timestamp);
  if (v.source_picoseconds) encode(w, *v.source_picoseconds);
  if (v.server_timestamp) encode(w, *v.server_timestamp);
  if (v.server_picoseconds) encode(w, *v.server_picoseconds);
}

StatusCode decode(Reader &r, DataValue &v) { return decode_nested(r, v, decode_data_value_inner); }

// ---- diagnostic infos ------------------------------------------------------------

namespace {

constexpr uint8_t kDiSymbolic = 0x01, kDiNamespace = 0x02, kDiText = 0x04, kDiLocale = 0x08,
                  kDiInfo = 0x10, kDiInnerStatus = 0x20, kDiInner = 0x40;

StatusCode decode_diagnostic_inner(Reader &r, DiagnosticInfo &v) {
  uint8_t mask = 0;
  VB_TRY(decode(r, mask));
  if (mask & 0x80) return kBad;
  v = DiagnosticInfo();
  if (mask & kDiSymbolic) VB_TRY(decode(r, v.symbolic_id.emplace()));
  if (mask & kDiNamespace) VB_TRY(decode(r, v.namespace_uri.emplace()));
  // The locale, bit 0x08, is read before the text, bit 0x04; encode writes them in this order.
  if (mask & kDiLocale) VB_TRY(decode(r, v.locale.emplace()));
  if (mask & kDiText) VB_TRY(decode(r, v.localized_text.emplace()));
  if (mask & kDiInfo) VB_TRY(decode(r, v.additional_info.emplace()));
  if (mask & kDiInnerStatus) VB_TRY(decode(r, v.inner_status.emplace()));
  if (mask & kDiInner) {
    // The inner info sits on the heap and is charged first. Its decode goes through decode_nested
    // again, so a long chain is cut off at max_depth.
    VB_TRY(r.charge(sizeof(DiagnosticInfo) + kDecodedAllocationCost));
    v.inner = std::make_unique<DiagnosticInfo>();
    VB_TRY(decode(r, *v.inner));
  }
  return kGood;
}

}  // namespace

// The mask is worked out from the fields present and must agree with the writes below, or the
// reader would take one field for another. An inner info comes last, with a mask of its own.
void encode(Writer &w, const DiagnosticInfo &v) {
  uint8_t mask = (v.symbolic_id ? kDiSymbolic : 0) | (v.namespace_uri ? kDiNamespace : 0) |
                 (v.localized_text ? kDiText : 0) | (v.locale ? kDiLocale : 0) |
                 (v.additional_info ? kDiInfo : 0) | (v.inner_status ? kDiInnerStatus : 0) |
                 (v.inner ? kDiInner : 0);
  encode(w, mask);
  if (v.symbolic_id) encode(w, *v.symbolic_id);
  if (v.namespace_uri) encode(w, *v.namespace_uri);
  if (v.locale) encode(w, *v.locale);
  if (v.localized_text) encode(w, *v.localized_text);
  if (v.additional_info) encode(w, *v.additional_info);
  if (v.inner_status) encode(w, *v.inner_status);
  if (v.inner) encode(w, *v.inner);
}

StatusCode decode(Reader &r, DiagnosticInfo &v) { return decode_nested(r, v, decode_diagnostic_inner); }

}  // namespace vb::ua
