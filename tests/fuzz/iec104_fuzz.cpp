// The IEC 104 engine on arbitrary peer bytes: the APDU framing, the link
// state of both station roles (timers included) and the ASDU codec of every
// I-frame that gets through. No crash, no overflow, no hang, whatever the
// peer sends; and a decoded ASDU encodes back to bytes that decode to the
// same ASDU.
//
// Input: byte 0 chooses the role (bit 0: controlled station), whether data
// transfer is started first (bit 1) and the chunk size the stream is fed in
// (bits 2..7, plus one). Each chunk is followed by a clock step of its first
// byte times 100 ms, so the timers fire too. The rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iec104/apci.h"
#include "iec104/asdu.h"
#include "iec104/link.h"
#include "platform/clock.h"

namespace {

using namespace vb::iec104;

vb::ManualClock &manual_clock() {
  static std::shared_ptr<vb::ManualClock> c = [] {
    auto m = std::make_shared<vb::ManualClock>();
    vb::set_clock(m);
    return m;
  }();
  return *c;
}

void check_codec(std::span<const uint8_t> asdu) {
  Asdu a;
  std::string err;
  if (!parse_asdu(asdu, a, err)) return;
  std::vector<uint8_t> once, twice;
  if (!encode_asdu(a, once, err)) return;  // a non-finite set-point is not sent on
  Asdu b;
  if (!parse_asdu(once, b, err) || !encode_asdu(b, twice, err) || once != twice) __builtin_trap();
  const std::vector<uint8_t> m = mirror(asdu, kCotUnknownType, true);
  if (m.size() != asdu.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  vb::ManualClock &clk = manual_clock();
  const Role role = (data[0] & 1) ? Role::Controlled : Role::Controlling;
  const bool start = (data[0] & 2) != 0;
  const size_t chunk = (data[0] >> 2) + 1u;
  ++data;
  --size;

  Apdu one;
  std::string err;
  if (decode_apdu(std::span<const uint8_t>(data, size), one, err) && one.format == Format::I) check_codec(one.asdu);

  Link link(role, LinkSettings{}, "fuzz");
  if (start) {
    if (role == Role::Controlling) {
      link.start_dt();
      link.on_bytes(encode_u(UFunction::StartDtCon));
    } else {
      link.on_bytes(encode_u(UFunction::StartDtAct));
    }
  }
  for (size_t off = 0; off < size && !link.closed(); off += chunk) {
    const size_t n = size - off < chunk ? size - off : chunk;
    link.on_bytes(std::span<const uint8_t>(data + off, n));
    for (const LinkEvent &e : link.take_events()) {
      if (e.kind != LinkEvent::Kind::Asdu) continue;
      check_codec(e.asdu);
      link.send_asdu(mirror(e.asdu, kCotActivationCon, false));
    }
    link.take_output();
    clk.advance(static_cast<int64_t>(data[off]) * 100);
    link.on_time();
    if (link.next_deadline() < clk.mono_ms()) __builtin_trap();  // on_time left a due timer
    link.take_output();
  }
  return 0;
}
