// Frames of the raw-Ethernet group transport as the wire carries them, for
// the tests that forge what a peer sends.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "meter/raw_transport.h"

namespace vb::test {

using Mac = std::array<uint8_t, 6>;

// The broadcast header from src, then the body of the name and payload.
inline std::vector<uint8_t> raw_frame(const Mac &src, const std::string &name, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f(RAW_FRAME_MAX);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = RAW_ETHER_TYPE >> 8;
  f[13] = RAW_ETHER_TYPE & 0xFF;
  const std::size_t n = vb::meter::raw_build_body(name, payload.data(), payload.size(), f.data() + 14);
  f.resize(14 + n);
  return f;
}

}  // namespace vb::test
