// The clients of the Modbus benchmark: read ten holding registers of unit 1
// from a Modbus TCP server on loopback, back to back, for a number of
// seconds, and print the rate in requests per second. Built twice from this
// file, on the program's library (VB_OWN_MODBUS) and on libmodbus, which
// share their function names; each runs as its own process.
//
//   modbus_rate_client PORT SECONDS
//   modbus_libmodbus_client PORT SECONDS
#ifdef VB_OWN_MODBUS
#include "modbus/modbus.h"
#else
#include <modbus.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT SECONDS\n", argv[0]);
    return 2;
  }
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  if (ctx == nullptr || modbus_connect(ctx) == -1) {
    fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  const auto length = std::chrono::duration<double>(atof(argv[2]));
  uint16_t regs[10];
  long done = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < length) {
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
      fprintf(stderr, "read: %s\n", modbus_strerror(errno));
      return 1;
    }
    ++done;
    if ((done & 63) == 0) now = std::chrono::steady_clock::now();
  }
  now = std::chrono::steady_clock::now();
  printf("%.1f\n", static_cast<double>(done) / std::chrono::duration<double>(now - start).count());
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
