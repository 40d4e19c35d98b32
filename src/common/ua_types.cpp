/*
 * Implements node ids whose string, GUID and byte-string forms share one immutable,
 * reference-counted heap block. The factories build the block and store a hash of the id in
 * numeric_, which equality and hash() then use without reading the heap first. Copies call retain
 * and destructors call release, and the last release frees the block. type_ alone says which block
 * payload_ points to, so the two must always change together.
 */
#include "common/ua_types.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace vb {

std::string Guid::to_string() const {
  // The text is 36 characters and a NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(data1),
                unsigned(data2), unsigned(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                data4[5], data4[6], data4[7]);
  return buf;
}

// The count starts at 1 for the NodeId that the factory returns, which therefore does not call
// retain.
struct NodeId::Payload {
  std::atomic<uint32_t> refs{1};
};

// The characters start right behind the struct, at this + 1. For a 5-character id the block is
// sizeof(Text) + 5 + 1 bytes.
struct NodeId::Text : Payload {
  uint32_t size = 0;
  const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
  std::string_view view() const { return {bytes(), size}; }
  static std::size_t allocation(uint32_t size) { return sizeof(Text) + size + 1; }

  static Text *make(std::string_view s) {
    Text *t = new (::operator new(allocation(static_cast<uint32_t>(s.size())))) Text;
    t->size = static_cast<uint32_t>(s.size());
    if (!s.empty()) std::memcpy(t->bytes(), s.data(), s.size());
    t->bytes()[s.size()] = '\0';
    return t;
  }
  // The block is larger than sizeof(Text) and came from a plain operator new, so it is destroyed
  // and freed in two steps; a delete expression could pass the wrong size.
  static void destroy(Text *t) {
    t->~Text();
    ::operator delete(t);
  }
};

struct NodeId::Other : Payload {
  std::variant<Guid, ByteString> id;
  explicit Other(std::variant<Guid, ByteString> v) : id(std::move(v)) {}
};

namespace {

// The hash of a heap-held id, kept in numeric_ (so lookups never rehash a
// string): the id's bytes, a GUID by its text form.
uint32_t id_hash(const std::string_view bytes) { return static_cast<uint32_t>(std::hash<std::string_view>{}(bytes)); }

}  // namespace

NodeId NodeId::string(uint16_t ns, std::string_view id) {
  NodeId n(ns, NodeIdType::string, Text::make(id));
  n.numeric_ = id_hash(id);
  return n;
}

NodeId NodeId::guid(uint16_t ns, const Guid &id) {
  NodeId n(ns, NodeIdType::guid, new Other(id));
  n.numeric_ = id_hash(id.to_string());
  return n;
}

NodeId NodeId::bytestring(uint16_t ns, ByteString id) {
  // Hashed before the move below empties id.
  const uint32_t h = id_hash(id.view());
  NodeId n(ns, NodeIdType::bytestring, new Other(std::move(id)));
  n.numeric_ = h;
  return n;
}

// Relaxed order is enough: the caller already holds a reference, so the block cannot vanish
// meanwhile.
void NodeId::retain() const noexcept {
  if (payload_ != nullptr) payload_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Acquire-release order makes the other threads' use of the block happen before its deletion.
// Payload has no virtual destructor, so the block must be cast to its real type first.
void NodeId::release() noexcept {
  if (payload_ != nullptr && payload_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (type_ == NodeIdType::string) Text::destroy(static_cast<Text *>(payload_));
    else delete static_cast<Other *>(payload_);
  }
  payload_ = nullptr;
}

std::string_view NodeId::string_id() const {
  return type_ == NodeIdType::string ? static_cast<const Text *>(payload_)->view() : std::string_view("");
}

const Guid &NodeId::guid_id() const {
  // Static, so the reference returned for an id of another kind stays valid.
  static const Guid zero;
  return type_ == NodeIdType::guid ? std::get<Guid>(static_cast<const Other *>(payload_)->id) : zero;
}

const ByteString &NodeId::bytestring_id() const {
  static const ByteString empty;
  return type_ == NodeIdType::bytestring ? std::get<ByteString>(static_cast<const Other *>(payload_)->id) : empty;
}

bool NodeId::operator==(const NodeId &o) const {
  // Differing hashes settle most comparisons here. Equal ones prove nothing for heap-held ids, so
  // their contents are compared below; two numeric ids both have a null payload and are equal at
  // the next test.
  if (ns_ != o.ns_ || type_ != o.type_ || numeric_ != o.numeric_) return false;
  if (payload_ == o.payload_) return true;
  if (payload_ == nullptr || o.payload_ == nullptr) return false;
  if (type_ == NodeIdType::string)
    return static_cast<const Text *>(payload_)->view() == static_cast<const Text *>(o.payload_)->view();
  return static_cast<const Other *>(payload_)->id == static_cast<const Other *>(o.payload_)->id;
}

namespace {

// Three bytes become four digits, with '=' for those missing at the end: the two bytes 0x4D 0x61
// give n = 0x4D6100, digits 19, 22 and 4, and so "TWE=".
std::string base64(const ByteString &b) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto &v = b.bytes();
  std::string out;
  for (std::size_t i = 0; i < v.size(); i += 3) {
    uint32_t n = uint32_t(v[i]) << 16;
    if (i + 1 < v.size()) n |= uint32_t(v[i + 1]) << 8;
    if (i + 2 < v.size()) n |= v[i + 2];
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < v.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < v.size() ? digits[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::string NodeId::to_string() const {
  std::string s;
  if (ns_ != 0) s = "ns=" + std::to_string(ns_) + ";";
  switch (type_) {
    case NodeIdType::numeric: s += "i=" + std::to_string(numeric_); break;
    case NodeIdType::string: s.append("s=").append(string_id()); break;
    case NodeIdType::guid: s += "g=" + guid_id().to_string(); break;
    case NodeIdType::bytestring: s += "b=" + base64(bytestring_id()); break;
  }
  return s;
}

// Mixes just the three fields that operator== compares first, so equal ids hash alike and a lookup
// does not touch the heap.
std::size_t NodeId::hash() const {
  std::size_t h = std::hash<uint16_t>{}(ns_);
  const std::size_t v = std::hash<uint32_t>{}(numeric_);
  h ^= static_cast<std::size_t>(type_);
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

}  // namespace vb

UA_NodeId ua_user_string_2_node_id(const char *str) {
  if (str != nullptr && std::string_view(str) == "Advance") return vb::NodeId::numeric(0, kAdvanceNodeNumber);
  // NULL is treated like an empty name and gives a string id, not the null node id.
  return vb::NodeId::string(1, str != nullptr ? str : "");
}
