// The Modbus family (Modbus TCP, RTU and RTU with the reversed CRC): the
// register rule of a point, the poll block and the channel's transport
// record, which the template parser and the device construction make
// through the family's table and the Modbus channel reads. The family
// owns the "at_at182g" and "acrel_dtsd1352" meter adapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/enums.h"

struct tag_s;
struct channel_s;
struct protocol_family;

// The transport of a Modbus channel, from the channel's name: a serial
// port name, or "host:port" (8080 when the port is not given).
typedef enum : int {
  MDBUS_RTU = 0,
  MDBUS_RTU_OVER_TCP = 1,
  MDBUS_TCP = 2,
  MDBUS_TCP_PI = 3,
  MDBUS_RTU_RCRC = 4,
} modbus_if_t;

typedef struct modbus_proto_s {
  modbus_if_t type;
  std::string dev_or_ip;  // the port name, or the host
  uint16_t port;          // 0 on a serial port
} modbus_proto;

// The register rule of a point. Read and write rules share one layout, so
// code that needs only the function code and the address reads either kind
// alike; a write rule leaves the three bit fields 0.
typedef struct modbus_reg_info_s {
  uint32_t head;      // 1 read rule, 0 write rule
  uint8_t func_code;  // function code used to read (or to write)
  uint16_t reg_addr;  // register or coil address, the device's base address included
  DATA_TYPE data_type;
  DATA_ORDER data_order;
  int bit_st;    // first bit of a "bits" value
  int bit_len;   // number of bits of a "bits" value
  int reversal;  // non-zero inverts a "bool" or "bits" value
} modbus_reg_info_t;
typedef modbus_reg_info_t modbus_read_reg_info_t;
typedef modbus_reg_info_t modbus_write_reg_info_t;

// One poll block: a read request of size registers or bits from reg_addr.
typedef struct modbus_poll_info_s {
  uint8_t func_code;
  uint16_t size;      // 1..125 registers, or 1..2000 bits for function codes 1 and 2
  uint16_t reg_addr;  // first address, the device's base address included
  std::vector<tag_s *> p_tag;  // the block's tags (bound after the parse)
  int index = 0;               // position among the channel's interval blocks
} modbus_poll_info_t;

// The largest request of a read function code: 2000 bits for 1 and 2
// (coils, discrete inputs), 125 registers for the others.
constexpr int modbus_max_read_count(int func_code) { return func_code == 1 || func_code == 2 ? 2000 : 125; }

// 16-bit registers a value of this byte order takes: 1, 2 or 4 (an
// unknown order counts as one register).
constexpr int modbus_value_registers(DATA_ORDER order) {
  return order >= ORDER_ABCDEFGH && order < ORDER_MAX ? 4 : order >= ORDER_ABCD && order < ORDER_MAX ? 2 : 1;
}

// True when the function code addresses bits (coils or discrete inputs).
constexpr bool modbus_func_is_bits(int func_code) {
  return func_code == 1 || func_code == 2 || func_code == 5 || func_code == 15;
}

// The family's table, registered by meter_register_channel_functions.
const protocol_family *modbus_family();

// Gives each of the channel's interval blocks its number and the tags it
// carries (the binding of the family); 0.
int modbus_channel_late_handle(channel_s *chan);
