// The raw-Ethernet group transport's acceptance of received frames: any
// bytes, under a channel name taken from the input, are either refused or
// give a payload that lies inside the frame; a body built for the name is
// accepted when it fits the length byte and gives its payload back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meter/raw_transport.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::size_t name_len = std::min<std::size_t>(data[0] % 64, size - 1);
  const std::string name(reinterpret_cast<const char *>(data + 1), name_len);
  const uint8_t own[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t *rest = data + 1 + name_len;
  const std::size_t rest_len = size - 1 - name_len;

  // The rest as a received frame.
  std::size_t at = 0, len = 0;
  if (vb::meter::raw_accept_frame(rest, rest_len, name, own, &at, &len) && at + len > rest_len) std::abort();

  // The rest as a payload, framed for the name and received from a peer.
  std::vector<uint8_t> frame(RAW_FRAME_MAX);
  std::memset(frame.data(), 0xFF, 6);
  frame[6] = 0x02;  // not own
  frame[12] = 0x81;
  frame[13] = 0x10;
  const std::size_t body = vb::meter::raw_build_body(name, rest, rest_len, frame.data() + 14);
  if (body == 0 || 14 + body > frame.size()) std::abort();
  const bool fits = body <= 257 && std::memchr(name.data(), 0xFF, name.size()) == nullptr;
  const bool ok = vb::meter::raw_accept_frame(frame.data(), 14 + body, name, own, &at, &len);
  if (fits && (!ok || len != std::min<std::size_t>(rest_len, RAW_PAYLOAD_MAX) ||
               std::memcmp(frame.data() + at, rest, len) != 0))
    std::abort();
  return 0;
}
