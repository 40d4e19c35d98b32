// The IEC 60870-5-104 client family: a point's information object and the
// command type of its writes, the interrogation a poll block sends, the
// channel's transport record (the outstation), and the family's table with
// its channel function (iec104_channel.h). Its tags belong to no poll block.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "tagdb/tag.h"

struct protocol_family;

// A write sent to the outstation and awaiting its activation confirmation.
struct iec104_pending_write {
  std::unique_ptr<write_list_t> entry;  // the queued copy
  int type = 0;                         // command type sent
  uint32_t common_address = 0;
  int ioa = 0;
  uint64_t deadline_ms = 0;  // ms clock; the write fails when nothing came by then
};

// The transport of an IEC 104 client channel: the outstation's address,
// and the channel's connection state.
struct iec104_proto {
  std::string iec104_ip;
  uint16_t iec104_port = 0;
  uint16_t connected = 0;  // 0 closed, 1 connected, 2 data transfer started
  std::mutex connect_lock;  // guards connected; held only to read or set it
  device_s *last_device = nullptr;  // the last tag that received a value (the ASDU handler's alone)
  int last_ro_index = 0;
  // Writes awaiting their confirmation, oldest first (at most
  // TAGDB_MAX_PENDING_WRITES).
  std::mutex pending_lock;
  std::deque<iec104_pending_write> pending;
};

// Command types of writes (type identification).
inline constexpr int IEC104_TYPE_SINGLE_COMMAND = 45;  // "bool"   C_SC_NA_1
inline constexpr int IEC104_TYPE_NORMALISED = 48;      // "floatn" C_SE_NA_1
inline constexpr int IEC104_TYPE_SCALED = 49;          // "int16"  C_SE_NB_1
inline constexpr int IEC104_TYPE_FLOAT = 50;           // "float"  C_SE_NC_1
inline constexpr int IEC104_IOA_MAX = 0xFFFFFF;        // three octets

typedef struct iec104_reg_info_s {
  int ioa_addr;  // information object address; -1 none
  int ioa_type;  // command type of a write; -1 none: the point cannot be written
} iec104_reg_info_t;

// 0: a general interrogation (qualifier 20); any other value a counter
// interrogation (qualifier 5), both to the device's common address.
typedef struct proto_iec104_poll_s {
  uint32_t iec104_id;
} proto_iec104_poll;

// The family's table, registered by fieldbus_register_channel_functions. A
// return of its channel function is always followed by the online check.
const protocol_family *iec104_family();
