#include "common/ua_types.h"

#include <cstdio>

namespace vb {

std::string Guid::to_string() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(data1),
                unsigned(data2), unsigned(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                data4[5], data4[6], data4[7]);
  return buf;
}

NodeIdType NodeId::type() const {
  switch (id_.index()) {
    case 0: return NodeIdType::numeric;
    case 1: return NodeIdType::string;
    case 2: return NodeIdType::guid;
    default: return NodeIdType::bytestring;
  }
}

const std::string &NodeId::string_id() const {
  static const std::string empty;
  return type() == NodeIdType::string ? std::get<std::string>(id_) : empty;
}

const Guid &NodeId::guid_id() const {
  static const Guid zero;
  return type() == NodeIdType::guid ? std::get<Guid>(id_) : zero;
}

const ByteString &NodeId::bytestring_id() const {
  static const ByteString empty;
  return type() == NodeIdType::bytestring ? std::get<ByteString>(id_) : empty;
}

namespace {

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
  switch (type()) {
    case NodeIdType::numeric: s += "i=" + std::to_string(std::get<uint32_t>(id_)); break;
    case NodeIdType::string: s += "s=" + std::get<std::string>(id_); break;
    case NodeIdType::guid: s += "g=" + std::get<Guid>(id_).to_string(); break;
    case NodeIdType::bytestring: s += "b=" + base64(std::get<ByteString>(id_)); break;
  }
  return s;
}

std::size_t NodeId::hash() const {
  std::size_t h = std::hash<uint16_t>{}(ns_);
  std::size_t v = 0;
  switch (type()) {
    case NodeIdType::numeric: v = std::hash<uint32_t>{}(std::get<uint32_t>(id_)); break;
    case NodeIdType::string: v = std::hash<std::string>{}(std::get<std::string>(id_)); break;
    case NodeIdType::guid: v = std::hash<std::string>{}(std::get<Guid>(id_).to_string()); break;
    case NodeIdType::bytestring: v = std::hash<std::string_view>{}(std::get<ByteString>(id_).view()); break;
  }
  h ^= std::size_t(id_.index());
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

}  // namespace vb

UA_NodeId ua_user_string_2_node_id(const char *str) {
  if (str != nullptr && std::string_view(str) == "Advance") return vb::NodeId::numeric(0, kAdvanceNodeNumber);
  return vb::NodeId::string(1, str != nullptr ? str : "");
}
