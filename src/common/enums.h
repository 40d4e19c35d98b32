// Enumerations of the words that device configuration and templates use for
// protocols, point properties, value types, byte orders, CRC-16 variants and
// history modes, their name tables and the conversions in both directions.
//
// Every enumeration is a plain signed integer; each ends with a count value
// (`*_MAX`) that has no name. Name tables are indexed by the enumeration
// value. All name comparisons are exact and case-sensitive; the first equal
// entry wins.
#pragma once

typedef enum : int {
  PROTOCOL_TYPE_NONE = 0,
  PROTOCOL_TYPE_SCRIPT = 1,
  PROTOCOL_TYPE_MODBUS_TCP = 2,
  PROTOCOL_TYPE_MODBUS_RTU = 3,
  PROTOCOL_TYPE_DLT645_2007 = 4,
  PROTOCOL_TYPE_DLT645_1997 = 5,
  PROTOCOL_TYPE_EMS = 6,
  PROTOCOL_TYPE_UPS = 7,
  PROTOCOL_TYPE_BMSER_BIN = 8,
  PROTOCOL_TYPE_CAN = 9,
  PROTOCOL_TYPE_OPCUA = 10,
  PROTOCOL_TYPE_LC = 11,
  PROTOCOL_TYPE_MODBUS_RTU_RCRC = 12,
  PROTOCOL_TYPE_IEC104_CLIENT = 13,
  PROTOCOL_TYPE_CUSTOM = 14,
  PROTOCOL_TYPE_YDT1363_2014 = 15,
  PROTOCOL_TYPE_DLT698 = 16,
  PROTOCOL_TYPE_MAX = 17,
} protocol_type_t;

typedef enum : int {
  PROPERTY_REALDATA = 0,
  PROPERTY_SYSTEM = 1,
  PROPERTY_ALARM = 2,
  PROPERTY_SF = 3,
  PROPERTY_MAX = 4,
} PROPERTY_TYPE;

typedef enum : int {
  TYPE_TAG_ERROR = -1,
  TYPE_TAG_INT = 0,
  TYPE_TAG_FLOAT = 1,
  TYPE_TAG_MAX = 2,
} DATA_TAG_TYPE;

typedef enum : int {
  HISTORY_TYPE_OFF = 0,
  HISTORY_TYPE_CHANGE = 1,
  HISTORY_TYPE_PERIOD = 2,
  HISTORY_TYPE_BOTH = 3,
  HISTORY_TYPE_MAX = 4,
} DATA_HISTORY_TYPE;

typedef enum : int {
  TYPE_ERROR = -1,
  TYPE_BOOL = 0,
  TYPE_INT = 1,
  TYPE_UINT = 2,
  TYPE_FLOAT = 3,
  TYPE_BITS = 4,
  TYPE_SHORT = 5,
  TYPE_USHORT = 6,
  TYPE_MAX = 7,
} DATA_TYPE;

typedef enum : int {
  CRC16_ERROR = -1,
  CRC16_N = 0,
  CRC16_X = 1,
  CRC16_C = 2,
  CRC16_M = 3,
  CRC16_IBM = 4,
  CRC16_USB = 5,
  CRC16_DNP = 6,
  CRC16_DEC = 7,
  CRC16_MAX = 8,
} CRC16_TYPE;

typedef enum : int {
  ORDER_ERROR = -1,
  ORDER_A = 0,
  ORDER_AB = 1,
  ORDER_BA = 2,
  ORDER_ABCD = 3,
  ORDER_DCBA = 4,
  ORDER_BADC = 5,
  ORDER_CDAB = 6,
  ORDER_ABCDEFGH = 7,
  ORDER_GHEFCDAB = 8,
  ORDER_BADCFEHG = 9,
  ORDER_HGFEDCBA = 10,
  ORDER_MAX = 11,
} DATA_ORDER;

// Name tables, indexed by the enumeration value. Other modules (the
// north-side map writers among them) index them directly.
extern const char *const protocal_type_name[PROTOCOL_TYPE_MAX];
extern const char *const property_name[PROPERTY_MAX];
extern const char *const tag_type_string[TYPE_TAG_MAX];
extern const char *const type_string[TYPE_MAX];
extern const char *const crc16type_string[CRC16_MAX];
extern const char *const order_string[ORDER_MAX];

// Name -> value. What a name outside the table gives differs, and callers
// rely on it:
//   protocol  -> PROTOCOL_TYPE_NONE, silently
//   property  -> PROPERTY_REALDATA, warning "PROPERTY_TYPE_ERROR"
//   tag type  -> TYPE_TAG_ERROR,    warning "TAG_TYPE_ERROR"
//   history   -> HISTORY_TYPE_MAX,  warning "DATA_HISTORY_TYPE ERR"
//   data type -> TYPE_ERROR,        warning "TYPE_ERROR"
//   CRC-16    -> CRC16_ERROR,       warning "CRC16_ERROR"
//   order     -> ORDER_ERROR,       warning "type <name> ORDER_ERROR"
// Warnings go to the data-acquisition log. A NULL name counts as a name
// outside the table.
protocol_type_t get_protocal_type(const char *name);
PROPERTY_TYPE get_property_by_string(const char *name);
DATA_TAG_TYPE get_tag_type_by_string(const char *name);
DATA_HISTORY_TYPE get_history_type_by_string(const char *name);
DATA_TYPE get_type_by_string(const char *name);
CRC16_TYPE get_crc16_by_string(const char *name);
DATA_ORDER get_order_by_string(const char *name);

// Value -> name; NULL for a value outside the table.
const char *get_protocal_string(int protocol);
const char *get_string_property(int property);
const char *get_type_string(DATA_TYPE type);
const char *get_order_string(DATA_ORDER order);

// Number of 16-bit registers a value of this byte order takes: 1 for the
// one-register orders, 2 for the four-byte ones, 0 for the eight-byte ones
// (and 0 for a value outside the table).
int get_data_order_size(DATA_ORDER order);

// The tag value type a register value type is stored as: TYPE_TAG_INT for
// bool, int, uint and bits; TYPE_TAG_FLOAT for float; TYPE_MAX (7, no tag
// value type) for short, ushort and anything else. Callers only test the
// result for TYPE_TAG_FLOAT.
DATA_TAG_TYPE turn_data_type(DATA_TYPE type);
