// The DL/T 698.45 family: object attribute descriptors (OADs), the server
// address, the poll block, a point's rule and the channel's transport, and
// the text helpers the family's table uses. The family owns the "dlt698"
// meter adapter; its channel function is dlt698_channel (dlt698_channel.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct protocol_family;

typedef enum : int {
  DLT698_EXT_UNSIGNED = 0,
  DLT698_EXT_SIGNED = 1,
  DLT698_EXT_MAX = 2,
} dlt698_ext_t;

// The transport of a DL/T 698.45 channel: a serial port only.
typedef struct dlt698_proto_s {
  std::string dev_or_ip;
} dlt698_proto_t;

// Written in configuration as one 32-bit number: oi bits 31..16, attr
// bits 15..8, index bits 7..0.
typedef struct dlt698_oad {
  uint16_t oi;
  uint8_t attr;
  uint8_t index;
} dlt698_oad_t;

// The server address: bytes in the order written (the frame carries them
// reversed), len 1..16, client address ca (always 0).
typedef struct dlt698_addr {
  uint8_t bytes[16];
  uint8_t len;
  uint8_t ca;
} dlt698_addr_t;

typedef struct dlt698_dev_attr_s {
  dlt698_addr_t addr;
} dlt698_dev_attr;

// One poll block: the attribute requested and how its reply decodes.
typedef struct dlt698_item {
  dlt698_oad_t oad;
  dlt698_ext_t type;  // kept; the reply's own data type decides signedness
  int pos;            // decimal places
  uint8_t data_len;   // most values taken from an array or structure; 0 as many as fit
} dlt698_poll_info_t;

// A point: which value of the reply to oad it takes (from 0).
typedef struct dlt698_rw_info_s {
  dlt698_oad_t oad;
  uint32_t index;
} dlt698_rw_info_t;

// "unsigned" 0, "signed" 1; any other text (and NULL) 2 with the business-log
// ERR line "dlt698 get extract type error, %s!!!". Exact comparison.
dlt698_ext_t dlt698_get_ext_type_by_string(const char *str);

// Reads str as one 32-bit number ("0x" hexadecimal, else decimal; a text
// that does not parse gives 0) into oad. 0; -1 when an argument is NULL
// (nothing stored).
int dlt698_parse_oad_string(const char *str, dlt698_oad_t *oad);

// 1 when both exist and oi, attr and index are equal, else 0.
int dlt698_oad_equal(const dlt698_oad_t *a, const dlt698_oad_t *b);

// The address text: an even length of 2 to 32 characters; all decimal
// digits read as BCD (two digits a byte, the first in the high half),
// anything else as hexadecimal pairs. 0 with len = half the length and
// ca = 0; -1 for a NULL argument, an empty, odd or longer text, or a pair
// that is not hexadecimal (addr unchanged then).
int dlt698_parse_addr_string(const char *str, dlt698_addr_t *addr);

// DL/T 698.45 address, NULL when the text does not parse.
std::unique_ptr<dlt698_dev_attr> creat_dlt698_dev_attr(const char *addr_str);

// The family's table, registered by meter_register_channel_functions.
const protocol_family *dlt698_family();
