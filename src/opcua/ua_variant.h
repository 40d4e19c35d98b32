// The OPC UA built-in value types beyond the integers and floats: DateTime,
// XmlElement, ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject,
// Variant, DataValue and DiagnosticInfo. Plain values: copyable, comparable,
// no raw ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ua_types.h"
#include "opcua/ua_status.h"

namespace vb::ua {

using vb::ByteString;
using vb::Guid;
using vb::NodeId;

// The built-in type ids, as a Variant's encoding mask carries them.
enum class BuiltinType : uint8_t {
  null = 0,
  boolean = 1,
  sbyte = 2,
  byte = 3,
  int16 = 4,
  uint16 = 5,
  int32 = 6,
  uint32 = 7,
  int64 = 8,
  uint64 = 9,
  float_ = 10,
  double_ = 11,
  string = 12,
  datetime = 13,
  guid = 14,
  bytestring = 15,
  xml_element = 16,
  node_id = 17,
  expanded_node_id = 18,
  status_code = 19,
  qualified_name = 20,
  localized_text = 21,
  extension_object = 22,
  data_value = 23,
  variant = 24,
  diagnostic_info = 25,
};

// 100-nanosecond ticks since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;
  // The ticks of 1970-01-01 UTC.
  static constexpr int64_t kUnixEpoch = 116444736000000000LL;
  static constexpr DateTime from_unix_ms(int64_t ms) { return DateTime{kUnixEpoch + ms * 10000}; }
  constexpr int64_t to_unix_ms() const { return (ticks - kUnixEpoch) / 10000; }
  bool operator==(const DateTime &) const = default;
};

// An XML fragment, kept as its UTF-8 text.
struct XmlElement {
  std::string xml;
  bool operator==(const XmlElement &) const = default;
};

struct ExpandedNodeId {
  NodeId node_id;
  std::string namespace_uri;  // "" when absent
  uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId &) const = default;
};

struct QualifiedName {
  uint16_t namespace_index = 0;
  std::string name;
  bool operator==(const QualifiedName &) const = default;
};

// Either part "" when absent.
struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText &) const = default;
};

// A structure in its encoded form: the type id of its encoding and the body,
// left encoded (none, binary or XML).
struct ExtensionObject {
  enum class Body : uint8_t { none = 0, binary = 1, xml = 2 };
  NodeId type_id;
  Body encoding = Body::none;
  ByteString body;
  bool operator==(const ExtensionObject &) const = default;
};

class Variant;
struct DataValue;
struct DiagnosticInfo;

// A value of any built-in type: null, a scalar, a one-dimensional array or a
// matrix (an array with its dimensions, the first varying slowest).
class Variant {
 public:
  using Storage = std::variant<std::monostate, std::vector<bool>, std::vector<int8_t>,
                               std::vector<uint8_t>, std::vector<int16_t>, std::vector<uint16_t>,
                               std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
                               std::vector<uint64_t>, std::vector<float>, std::vector<double>,
                               std::vector<std::string>, std::vector<DateTime>, std::vector<Guid>,
                               std::vector<ByteString>, std::vector<XmlElement>, std::vector<NodeId>,
                               std::vector<ExpandedNodeId>, std::vector<StatusCode>,
                               std::vector<QualifiedName>, std::vector<LocalizedText>,
                               std::vector<ExtensionObject>, std::vector<DataValue>,
                               std::vector<Variant>, std::vector<DiagnosticInfo>>;

  Variant();
  ~Variant();
  Variant(const Variant &);
  Variant(Variant &&) noexcept;
  Variant &operator=(const Variant &);
  Variant &operator=(Variant &&) noexcept;

  // A scalar (T is the element type of one of the storage vectors; for
  // DateTime, StatusCode and the rest their own types select the built-in
  // type).
  template <class T>
  static Variant scalar(T v) {
    Variant out;
    out.data_ = std::vector<T>{std::move(v)};
    out.array_ = false;
    return out;
  }
  template <class T>
  static Variant array(std::vector<T> v, std::vector<int32_t> dimensions = {}) {
    Variant out;
    out.data_ = std::move(v);
    out.array_ = true;
    out.dimensions_ = std::move(dimensions);
    return out;
  }

  BuiltinType type() const { return static_cast<BuiltinType>(data_.index()); }
  bool is_null() const { return type() == BuiltinType::null; }
  bool is_array() const { return array_; }
  const std::vector<int32_t> &dimensions() const { return dimensions_; }
  // The elements (one for a scalar); nullptr when the type is another.
  template <class T>
  const std::vector<T> *values() const { return std::get_if<std::vector<T>>(&data_); }
  const Storage &storage() const { return data_; }
  Storage &storage() { return data_; }
  void set_array(bool a) { array_ = a; }
  void set_dimensions(std::vector<int32_t> d) { dimensions_ = std::move(d); }

  bool operator==(const Variant &) const;

 private:
  Storage data_;
  bool array_ = false;
  std::vector<int32_t> dimensions_;
};

struct DataValue {
  std::optional<Variant> value = {};
  std::optional<StatusCode> status = {};
  std::optional<DateTime> source_timestamp = {};
  std::optional<uint16_t> source_picoseconds = {};
  std::optional<DateTime> server_timestamp = {};
  std::optional<uint16_t> server_picoseconds = {};
  bool operator==(const DataValue &) const = default;
};

// Indices refer to the string table of the response that carries it.
struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id;
  std::optional<int32_t> namespace_uri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localized_text;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status;
  std::unique_ptr<DiagnosticInfo> inner;

  DiagnosticInfo() = default;
  DiagnosticInfo(const DiagnosticInfo &o);
  DiagnosticInfo(DiagnosticInfo &&) noexcept = default;
  DiagnosticInfo &operator=(const DiagnosticInfo &o);
  DiagnosticInfo &operator=(DiagnosticInfo &&) noexcept = default;
  ~DiagnosticInfo() = default;
  bool operator==(const DiagnosticInfo &o) const;
};

}  // namespace vb::ua
