// Value types the tag records hold and the OPC UA stack adopts: a byte
// string, a GUID and a node id (namespace index with a numeric, string, GUID
// or opaque byte-string id), and the text argument of a method handler. They
// keep the tag database and the subsystems that serve methods free of any
// OPC UA header.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vb {

class ByteString {
 public:
  ByteString() = default;
  explicit ByteString(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ByteString(const void *data, std::size_t len)
      : bytes_(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len) {}
  static ByteString from_string(std::string_view s) { return ByteString(s.data(), s.size()); }

  std::size_t length() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // NULL for the empty byte string.
  const uint8_t *data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint8_t *data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()};
  }
  void clear() { bytes_.clear(); }

  bool operator==(const ByteString &) const = default;

 private:
  std::vector<uint8_t> bytes_;
};

// A 16-byte GUID in its field form; text "09087e75-8e5e-499b-954f-f2a9603db28a".
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  std::string to_string() const;
  bool operator==(const Guid &) const = default;
};

// The values are the identifier kinds' encoding bytes of the OPC UA binary form.
enum class NodeIdType : uint8_t { numeric = 0, string = 3, guid = 4, bytestring = 5 };

// A node id is 16 bytes: a numeric id is held in place; a string, GUID or
// byte-string id lives once on the heap, immutable, and every copy of the
// id (a reference's target, a tag's record, a monitored item) shares it
// (copies count references; any thread may copy and drop them). A string
// id's bytes are held with its count, in one allocation.
class NodeId {
 public:
  NodeId() = default;
  NodeId(const NodeId &o) noexcept : ns_(o.ns_), type_(o.type_), numeric_(o.numeric_), payload_(o.payload_) {
    retain();
  }
  NodeId(NodeId &&o) noexcept : ns_(o.ns_), type_(o.type_), numeric_(o.numeric_), payload_(o.payload_) {
    o.payload_ = nullptr;
    o.type_ = NodeIdType::numeric;
    o.numeric_ = 0;
  }
  NodeId &operator=(const NodeId &o) noexcept {
    NodeId copy(o);
    swap(copy);
    return *this;
  }
  NodeId &operator=(NodeId &&o) noexcept {
    NodeId moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~NodeId() { release(); }

  static NodeId numeric(uint16_t ns, uint32_t id) { return NodeId(ns, id); }
  static NodeId string(uint16_t ns, std::string_view id);
  static NodeId guid(uint16_t ns, const Guid &id);
  static NodeId bytestring(uint16_t ns, ByteString id);

  uint16_t namespace_index() const { return ns_; }
  NodeIdType type() const { return type_; }
  bool is_null() const { return ns_ == 0 && type_ == NodeIdType::numeric && numeric_ == 0; }
  // Each kind's id; a default (0, "", the zero GUID, the empty byte string)
  // for a node id of another kind. The bytes of string_id() are followed by
  // a NUL (its data() may be given as a C string), and live as long as the
  // node id or a copy of it.
  uint32_t numeric_id() const { return type_ == NodeIdType::numeric ? numeric_ : 0; }
  std::string_view string_id() const;
  const Guid &guid_id() const;
  const ByteString &bytestring_id() const;

  // The standard text form: "ns=1;s=EMS.SetPower", "i=85" (namespace 0
  // omitted), "g=<guid>", "b=<base64>".
  std::string to_string() const;

  bool operator==(const NodeId &o) const;
  std::size_t hash() const;
  // A hint for a batch of lookups: fetch the first cache line of the
  // heap-held id (a short string id's bytes mostly lie in it, beside its
  // count). Nothing for a numeric id.
  void prefetch() const noexcept {
    if (payload_ != nullptr) __builtin_prefetch(payload_);
  }

 private:
  struct Payload;  // the heap-held id of a string, GUID or byte-string node id: its count
  struct Text;     // a string id's: the count, the length, then the bytes and a NUL
  struct Other;    // a GUID or byte-string id's
  NodeId(uint16_t ns, uint32_t id) : ns_(ns), numeric_(id) {}
  NodeId(uint16_t ns, NodeIdType type, Payload *p) : ns_(ns), type_(type), payload_(p) {}
  void swap(NodeId &o) noexcept {
    std::swap(ns_, o.ns_);
    std::swap(type_, o.type_);
    std::swap(numeric_, o.numeric_);
    std::swap(payload_, o.payload_);
  }
  void retain() const noexcept;
  void release() noexcept;

  uint16_t ns_ = 0;
  NodeIdType type_ = NodeIdType::numeric;
  uint32_t numeric_ = 0;  // the numeric id; the payload's hash otherwise
  Payload *payload_ = nullptr;
};

}  // namespace vb

// One text argument or result of a management method's handler. An input is
// a NUL-terminated copy that lives for the call only. A result's data is a
// buffer the handler allocates with malloc (at least data_len + 1 bytes,
// holding the text) and the caller frees with free.
struct function_data {
  char *data;
  int data_len;
};

// The names the records of the system use.
using UA_ByteString = vb::ByteString;
using UA_NodeId = vb::NodeId;

// The node id of a folder or method of the "System" object by its name, the
// one mapping the server and every client of a peer controller use:
// "Advance" (exactly so written) is ns=0;i=50000, every other name
// ns=1;s=<name>.
inline constexpr uint32_t kAdvanceNodeNumber = 50000;
UA_NodeId ua_user_string_2_node_id(const char *str);

template <>
struct std::hash<vb::NodeId> {
  std::size_t operator()(const vb::NodeId &n) const noexcept { return n.hash(); }
};
