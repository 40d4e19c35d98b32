// The controller discovery's messages as a peer may send them: any bytes
// are read as a header and as each of the three bodies without reading
// past the payload, every text comes back terminated inside its field, and
// what was read packs again into a message that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "group/lc_discovery.h"

namespace {

template <std::size_t N>
void terminated(const char (&text)[N]) {
  if (strnlen(text, N) >= N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  namespace g = vb::group;
  disc_message_t h;
  if (!g::disc_parse_header(data, size, h)) return 0;
  terminated(h.dmi_sn);
  uint8_t out[256];

  discmsg_basic_t b;
  bool fire = false;
  if (g::disc_parse_announce(data, size, b, &fire)) {
    terminated(b.ipaddr);
    terminated(b.softver);
    if (size < DISC_HEADER_LEN + h.dmi_len || h.dmi_len < 40) std::abort();
    discmsg_basic_t again;
    const std::size_t n = g::disc_pack_announce(h.gw_type, h.dmi_sn, b, out);
    if (!g::disc_parse_announce(out, n, again, nullptr) || std::strcmp(again.ipaddr, b.ipaddr) != 0 ||
        std::strcmp(again.softver, b.softver) != 0 || (fire && again.fire != b.fire))
      std::abort();
  }
  discmsg_setip_t s;
  if (g::disc_parse_setip(data, size, s)) {
    terminated(s.sn);
    terminated(s.ipaddr);
    terminated(s.gwip);
    discmsg_setip_t again;
    const std::size_t n = g::disc_pack_setip(h.dmi_sn, s, out);
    if (!g::disc_parse_setip(out, n, again) || std::strcmp(again.sn, s.sn) != 0 ||
        std::strcmp(again.ipaddr, s.ipaddr) != 0 || std::strcmp(again.gwip, s.gwip) != 0)
      std::abort();
  }
  discmsg_reboot_t r;
  if (g::disc_parse_reboot(data, size, r)) {
    terminated(r.sn);
    discmsg_reboot_t again;
    const std::size_t n = g::disc_pack_reboot(h.dmi_sn, r, out);
    if (!g::disc_parse_reboot(out, n, again) || again.reboot_magic != r.reboot_magic || std::strcmp(again.sn, r.sn) != 0 ||
        again.sys_reboot != (r.sys_reboot != 0) || again.app_reboot != (r.app_reboot != 0))
      std::abort();
  }
  return 0;
}
