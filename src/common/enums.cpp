/*
 * Translates between the names used for protocols, properties, data types, checksums and byte
 * orders and their enum values. Each table is indexed by the enum value, so a name's position is
 * its meaning. Name lookups go through one linear search and turn a miss into a fallback value, in
 * most cases with a warning; the reverse lookups check the range and return a null pointer outside
 * it.
 */
#include "common/enums.h"

#include <cstring>

#include "platform/log.h"

// Entries must stay in enum order. An enumerator added without its name leaves a null entry at the
// end, which the search would pass to strcmp.
const char *const protocal_type_name[PROTOCOL_TYPE_MAX] = {
    "none",        "script",      "modbus_tcp", "modbus_rtu", "dlt645_2007",     "dlt645_1997",
    "ems",         "ups",         "bmser_bin",  "can_raw",    "opcua",           "lc",
    "modbus_rtu_rcrc", "iec104",  "custom",     "ydt1363_2014", "dlt698",
};

const char *const property_name[PROPERTY_MAX] = {"realdata", "system", "alarm", "sf"};

const char *const tag_type_string[TYPE_TAG_MAX] = {"int", "float"};

const char *const type_string[TYPE_MAX] = {"bool", "int", "uint", "float", "bits", "short", "ushort"};

const char *const crc16type_string[CRC16_MAX] = {"CRC16-N",   "CRC16-X",   "CRC16-C",   "CRC16-M",
                                                 "CRC16-IBM", "CRC16-USB", "CRC16-DNP", "CRC16-DEC"};

const char *const order_string[ORDER_MAX] = {"A",    "AB",   "BA",       "ABCD",     "DCBA",    "BADC",
                                             "CDAB", "ABCDEFGH", "GHEFCDAB", "BADCFEHG", "HGFEDCBA"};

namespace {

const char *const history_type_string[HISTORY_TYPE_MAX] = {"off", "change", "period", "both"};

// 16-bit registers per byte order; the eight-byte orders hold 0.
const int tag_md_size[ORDER_MAX] = {1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0};

// Index of the first entry equal to name, or -1.
template <int N>
int find_name(const char *const (&table)[N], const char *name) {
  // A null name counts as not found, since strcmp must not receive one. The match is exact and
  // case-sensitive: "float" gives 1 in tag_type_string, "Float" gives -1.
  if (name == nullptr) return -1;
  for (int i = 0; i < N; ++i)
    if (std::strcmp(table[i], name) == 0) return i;
  return -1;
}

}  // namespace

// Unlike the other name lookups it logs nothing on a miss; a caller that needs to report an
// unknown protocol must do so itself.
protocol_type_t get_protocal_type(const char *name) {
  const int i = find_name(protocal_type_name, name);
  return i < 0 ? PROTOCOL_TYPE_NONE : static_cast<protocol_type_t>(i);
}

// Takes a plain int, so any number may be passed; callers must handle the null result before
// printing it.
const char *get_protocal_string(int protocol) {
  if (protocol < 0 || protocol >= PROTOCOL_TYPE_MAX) return nullptr;
  return protocal_type_name[protocol];
}

PROPERTY_TYPE get_property_by_string(const char *name) {
  const int i = find_name(property_name, name);
  if (i < 0) {
    PROTO_LOG(LOG_WARNING, "PROPERTY_TYPE_ERROR");
    // An unknown name is treated as real data, so the warning is the only sign of a misspelling.
    return PROPERTY_REALDATA;
  }
  return static_cast<PROPERTY_TYPE>(i);
}

const char *get_string_property(int property) {
  if (property < 0 || property >= PROPERTY_MAX) return nullptr;
  return property_name[property];
}

DATA_TAG_TYPE get_tag_type_by_string(const char *name) {
  const int i = find_name(tag_type_string, name);
  if (i < 0) {
    PROTO_LOG(LOG_WARNING, "TAG_TYPE_ERROR");
    return TYPE_TAG_ERROR;
  }
  return static_cast<DATA_TAG_TYPE>(i);
}

DATA_HISTORY_TYPE get_history_type_by_string(const char *name) {
  const int i = find_name(history_type_string, name);
  if (i < 0) {
    PROTO_LOG(LOG_WARNING, "DATA_HISTORY_TYPE ERR");
    // One past the last valid index, so callers must test for it before using the result as an
    // index.
    return HISTORY_TYPE_MAX;
  }
  return static_cast<DATA_HISTORY_TYPE>(i);
}

DATA_TYPE get_type_by_string(const char *name) {
  const int i = find_name(type_string, name);
  if (i < 0) {
    PROTO_LOG(LOG_WARNING, "TYPE_ERROR");
    return TYPE_ERROR;
  }
  return static_cast<DATA_TYPE>(i);
}

const char *get_type_string(DATA_TYPE type) {
  if (type < 0 || type >= TYPE_MAX) return nullptr;
  return type_string[type];
}

CRC16_TYPE get_crc16_by_string(const char *name) {
  const int i = find_name(crc16type_string, name);
  if (i < 0) {
    PROTO_LOG(LOG_WARNING, "CRC16_ERROR");
    return CRC16_ERROR;
  }
  return static_cast<CRC16_TYPE>(i);
}

DATA_ORDER get_order_by_string(const char *name) {
  const int i = find_name(order_string, name);
  if (i < 0) {
    // A null name is replaced before logging because "%s" must not be given a null pointer.
    PROTO_LOG(LOG_WARNING, "type %s ORDER_ERROR", name != nullptr ? name : "(null)");
    return ORDER_ERROR;
  }
  return static_cast<DATA_ORDER>(i);
}

const char *get_order_string(DATA_ORDER order) {
  if (order < 0 || order >= ORDER_MAX) return nullptr;
  return order_string[order];
}

// Works on the result of get_order_by_string: "CDAB" is entry 6 and gives 2 registers. An
// out-of-range order gives 0, as the eight-byte orders do, so 0 must not be used as a register
// count.
int get_data_order_size(DATA_ORDER order) {
  if (order < 0 || order >= ORDER_MAX) return 0;
  return tag_md_size[order];
}

DATA_TAG_TYPE turn_data_type(DATA_TYPE type) {
  switch (type) {
    case TYPE_BOOL:
    case TYPE_INT:
    case TYPE_UINT:
    // Booleans and bit fields share the integer tag type with the plain integers.
    case TYPE_BITS:
      return TYPE_TAG_INT;
    case TYPE_FLOAT:
      return TYPE_TAG_FLOAT;
    default:
      return static_cast<DATA_TAG_TYPE>(TYPE_MAX);
  }
}
