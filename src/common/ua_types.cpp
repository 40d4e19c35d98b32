#include "common/ua_types.h"

namespace vb {

const std::string &NodeId::string_id() const {
  static const std::string empty;
  return type() == NodeIdType::string ? std::get<std::string>(id_) : empty;
}

std::string NodeId::to_string() const {
  std::string s;
  if (ns_ != 0) s = "ns=" + std::to_string(ns_) + ";";
  if (type() == NodeIdType::numeric)
    s += "i=" + std::to_string(std::get<uint32_t>(id_));
  else
    s += "s=" + std::get<std::string>(id_);
  return s;
}

std::size_t NodeId::hash() const {
  std::size_t h = std::hash<uint16_t>{}(ns_);
  std::size_t v = type() == NodeIdType::numeric ? std::hash<uint32_t>{}(std::get<uint32_t>(id_))
                                                 : std::hash<std::string>{}(std::get<std::string>(id_));
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

}  // namespace vb
