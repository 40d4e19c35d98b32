// The cabinet group broadcast's record as a peer sends it: any bytes give a
// record whose texts are terminated inside their fields; a whole record
// packed again gives back its numbers byte for byte and its texts up to
// their terminator; a short one carries no SOC, fault or prohibition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "group/cabinet_broadcast.h"
#include "platform/log.h"

namespace {

// The text fields: offset and size.
struct text_field {
  std::size_t at, size;
};
constexpr text_field kTexts[] = {{0, 32}, {65, 64}};

bool in_text(std::size_t i) {
  for (const text_field &t : kTexts)
    if (i >= t.at && i < t.at + t.size) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  discover_message_info_t r;
  std::memset(&r, 0x5A, sizeof r);
  const bool ok = vb::group::bc_unpack_record(data, size, r);
  if (ok != (size > 0)) std::abort();
  if (!ok) return 0;
  if (strnlen(r.sn, sizeof r.sn) >= sizeof r.sn || strnlen(r.LPID, sizeof r.LPID) >= sizeof r.LPID) std::abort();
  if (size < DISCOVER_RECORD_LEN && (r.soc != 0.0f || r.sys_sta != 0 || r.pro_char != 0 || r.pro_dischar != 0))
    std::abort();

  uint8_t out[DISCOVER_RECORD_LEN];
  vb::group::bc_pack_record(r, out);
  uint8_t in[DISCOVER_RECORD_LEN] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  if (size >= DISCOVER_RECORD_LEN) {
    for (std::size_t i = 0; i < DISCOVER_RECORD_LEN; ++i)
      if (!in_text(i) && out[i] != in[i]) std::abort();
  }
  // The texts: the input's up to its terminator (or the field's last byte),
  // then zeros.
  for (const text_field &t : kTexts) {
    const std::size_t len = strnlen(reinterpret_cast<const char *>(in + t.at), t.size - 1);
    if (std::memcmp(out + t.at, in + t.at, len) != 0) std::abort();
    for (std::size_t i = t.at + len; i < t.at + t.size; ++i)
      if (out[i] != 0) std::abort();
  }
  return 0;
}
