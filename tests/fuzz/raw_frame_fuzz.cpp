// The raw-Ethernet group transport's acceptance of received frames: any
// bytes, under a channel name taken from the input, are either refused or
// give a payload that lies inside the frame; a body built for the name is
// accepted when it fits the length byte and gives its payload back. Then
// the shared meter payloads: a payload is taken only for a block of the
// grid meter whose length it carries, and what a poller builds is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meter/meter_sharing.h"
#include "meter/raw_transport.h"
#include "platform/log.h"

namespace {

// A grid meter (unit 1) with a register block and a bit block, and a PCS
// of the same unit whose block comes between them.
struct MeterTable {
  device_t meter, pcs;
  modbus_poll_info_t regs{}, bits{}, pcs_regs{};
  std::vector<meter_dev_poll_t> table;
  MeterTable() {
    static uint32_t unit = 1;
    for (device_t *d : {&meter, &pcs}) d->proto_ptr = &unit;
    meter.is_meter = 1;
    meter.dev_child_type = "GRID";
    regs.func_code = 3;
    regs.size = 4;
    regs.index = 0;
    pcs_regs.func_code = 3;
    pcs_regs.size = 4;
    pcs_regs.index = 1;
    bits.func_code = 1;
    bits.size = 8;
    bits.index = 2;
    meter_dev_poll_t m;
    m.addr = 1;
    m.dev = &meter;
    m.poll = {&regs, &bits};
    m.poll_num = 2;
    table.push_back(m);
  }
};

void check_payload(const MeterTable &t, const uint8_t *p, std::size_t len) {
  device_t *dev = nullptr;
  const char *why = nullptr;
  modbus_poll_info_t *blk = vb::meter::shared_payload_block(t.table, p, static_cast<int>(len), &dev, &why);
  if (blk == nullptr) return;
  const int data_len = p[2] | p[3] << 8;
  if (blk == &t.pcs_regs || dev != &t.meter || data_len != vb::meter::shared_block_bytes(blk) ||
      5 + static_cast<std::size_t>(data_len) > len)
    std::abort();
  vb::meter::shared_payload_store(blk, p);
}

}  // namespace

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

  // The rest as a shared payload, and as the data of each block.
  static MeterTable t;
  check_payload(t, rest, rest_len);
  if (ok) check_payload(t, frame.data() + at, len);
  for (modbus_poll_info_t *blk : {&t.regs, &t.bits}) {
    const int bytes = vb::meter::shared_block_bytes(blk);
    if (rest_len < static_cast<std::size_t>(bytes)) continue;
    uint8_t payload[RAW_PAYLOAD_MAX];
    const int n = vb::meter::shared_payload_build(blk, 1, rest, bytes, payload);
    device_t *dev = nullptr;
    const char *why = nullptr;
    if (vb::meter::shared_payload_block(t.table, payload, n, &dev, &why) != blk) std::abort();
  }
  return 0;
}
