// Reading a Modbus TCP peer's holding registers from a test, over a
// connection of its own (unit 1), beside whatever the program under test
// keeps open.
#pragma once

#include <cstdint>
#include <vector>

#include "modbus/modbus.h"

namespace vb::test::modbus {

// The count registers from addr; empty when the peer did not answer.
inline std::vector<uint16_t> holding_registers(int port, int addr, int count) {
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return {};
  std::vector<uint16_t> r(static_cast<std::size_t>(count));
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0 || modbus_read_registers(ctx, addr, count, r.data()) != count) r.clear();
  modbus_close(ctx);
  modbus_free(ctx);
  return r;
}

}  // namespace vb::test::modbus
