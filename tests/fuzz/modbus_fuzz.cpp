// The Modbus frame parsers on arbitrary bytes: the receive engine, the
// integrity checks and the reply checks of a client, and the request
// framing and answers of a server, for RTU, reversed-CRC RTU and TCP.
// No crash, no overflow, no hang, whatever the peer sends.
//
// A client makes its request twice, so that what the first left behind (a
// late answer, the rest of a refused frame) meets the second.
//
// Input: byte 0 chooses the role and framing: b % 6 = 0..2 a client of RTU,
// reversed-CRC RTU or TCP, 3..5 a server of the same. Byte 1 chooses the
// client's request (b % 12: function codes 1, 2, 3, 4, 5, 6, 15, 16, 22, 23,
// 17, then the pass-through on TCP); the rest is what the peer sends (a
// server reads it as requests, and also answers it whole as one request).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/modbus.h"

namespace {

struct Feed {
  int fd;
  const uint8_t *data;
  size_t size;
};

// The peer's bytes go out when the request does, after the input was cleared.
void push_feed(modbus_t *, const uint8_t *, int, void *channel) {
  auto *f = static_cast<Feed *>(channel);
  if (f->size > 0) send(f->fd, f->data, f->size, MSG_NOSIGNAL | MSG_DONTWAIT);
  f->size = 0;
  shutdown(f->fd, SHUT_WR);
}

modbus_t *make(int framing) {
  switch (framing) {
    case 0: return modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    case 1: return modbus_new_rtu_rcrc("/dev/null", 9600, 'N', 8, 1);
    default: return modbus_new_tcp("127.0.0.1", 502);
  }
}

void run_client(modbus_t *ctx, int request) {
  uint8_t bits[MODBUS_MAX_READ_BITS];
  uint16_t regs[MODBUS_MAX_READ_REGISTERS];
  const uint8_t src_bits[16] = {1, 0, 1};
  const uint16_t src_regs[4] = {1, 2, 3, 4};
  uint8_t dest[256];
  switch (request) {
    case 0: modbus_read_bits(ctx, 0, 2000, bits); break;
    case 1: modbus_read_input_bits(ctx, 3, 13, bits); break;
    case 2: modbus_read_registers(ctx, 0, 125, regs); break;
    case 3: modbus_read_input_registers(ctx, 7, 3, regs); break;
    case 4: modbus_write_bit(ctx, 1, 1); break;
    case 5: modbus_write_register(ctx, 1, 0x1234); break;
    case 6: modbus_write_bits(ctx, 0, 16, src_bits); break;
    case 7: modbus_write_registers(ctx, 0, 4, src_regs); break;
    case 8: modbus_mask_write_register(ctx, 0, 0xF2, 0x25); break;
    case 9: modbus_write_and_read_registers(ctx, 0, 4, src_regs, 0, 125, regs); break;
    case 10: modbus_report_slave_id(ctx, sizeof dest, dest); break;
    default: {
      const uint8_t req[6] = {1, 3, 0, 0, 0, 125};
      modbus_communication_transparent(ctx, req, sizeof req, dest);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int role = data[0] % 6;
  const int request = data[1] % 12;
  data += 2;
  size -= 2;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  vb::modbus::ContextPtr ctx(make(role % 3));
  modbus_set_socket(ctx.get(), sv[0]);
  modbus_set_slave(ctx.get(), 1);
  // The peer's bytes are all there before they are waited for.
  modbus_set_response_timeout(ctx.get(), 0, 1);
  modbus_set_byte_timeout(ctx.get(), 0, 1);
  modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_PROTOCOL);

  if (role < 3) {
    Feed feed{sv[1], data, size};
    modbus_set_raw_send_callback(ctx.get(), push_feed, &feed);
    run_client(ctx.get(), request);
    // A second request after whatever the first met: the wait for a silent
    // line, the recovery and the reasons of a refusal run on what is left.
    run_client(ctx.get(), request);
    (void)modbus_get_refusal(ctx.get());
  } else {
    vb::modbus::MappingPtr image(modbus_mapping_new_start_address(0, 100, 0, 100, 0, 100, 0, 100));
    // The whole input as one request, in a buffer of exactly its size.
    const std::vector<uint8_t> whole(data, data + size);
    modbus_reply(ctx.get(), whole.data(), static_cast<int>(whole.size()), image.get());
    // And as a stream of requests.
    send(sv[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(sv[1], SHUT_WR);
    uint8_t req[MODBUS_MAX_ADU_LENGTH];
    for (int i = 0; i < 1000; ++i) {
      const int n = modbus_receive(ctx.get(), req);
      if (n < 0) break;
      if (n > 0) modbus_reply(ctx.get(), req, n, image.get());
      uint8_t sink[4096];
      while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  }
  modbus_set_socket(ctx.get(), -1);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
