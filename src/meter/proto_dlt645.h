// The DL/T 645-2007 / DL/T 645-1997 family: the meter's address, the poll
// block (one data identifier), a point's rule and the channel's transport,
// and the value kind word of the templates. The family owns the "dlt645"
// meter adapter; its channel function is dlt645_channel (dlt645_channel.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct protocol_family;

typedef enum : int {
  DLT645_EXT_UNSIGNED = 0,
  DLT645_EXT_SIGNED = 1,
  DLT645_EXT_MAX = 2,
} dlt645_ext_t;

// The transport of a DL/T 645 channel: a serial port, or "host:port".
typedef struct dlt645_proto_s {
  enum : int { DLT645_UART = 0, DLT645_TCP = 1 } type;
  std::string dev_or_ip;
  uint16_t port;
} dlt645_proto_t;

// The meter address, six BCD bytes in wire order (byte 0 holds the last
// two digits of the configured address). All zero: not known yet, found on
// the bus by a broadcast read.
typedef struct dlt645_dev_attr_s {
  uint8_t bcd_addr[6];
} dlt645_dev_attr;

// One poll block: the data identifier requested and how its reply decodes.
typedef struct dlt645_item {
  uint32_t data_id;
  dlt645_ext_t type;
  int pos;           // decimal places (the decoder takes at most 5)
  uint8_t data_len;  // bytes of each value in the reply (at most 5)
} dlt645_poll_info_t;

// A point: which value of the reply to data_id it takes (from 0).
typedef struct dlt645_rw_info_s {
  uint32_t data_id;
  uint32_t index;
} dlt645_rw_info_t;

// "unsigned" 0, "signed" 1; any other text (and NULL) 2 with the warning
// "dlt645 get extract type error, %s!!!". Exact comparison.
dlt645_ext_t dlt645_get_ext_type_by_string(const char *str);

// DL/T 645 address of a 12-digit text (the last digit pair is byte 0), NULL
// for another length; and an all-zero one (address not known).
std::unique_ptr<dlt645_dev_attr> creat_dlt645_dev_attr(const char *addr_str);
std::unique_ptr<dlt645_dev_attr> creat_empty_dlt645_dev_attr(void);

// The family's table, registered by meter_register_channel_functions. A
// return of its channel function is never followed by the online check.
const protocol_family *dlt645_family();
