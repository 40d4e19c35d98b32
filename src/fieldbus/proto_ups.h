// The family of a UPS that answers short ASCII commands: the poll block
// (the command sent), a read point's rule (which field of which answer), a
// write point's rule (the command sent for a write), the channel's
// transport record, and the family's table (its channel function is in
// fieldbus/ups_channel.h).
#pragma once

#include <cstdint>
#include <string>

struct protocol_family;

typedef enum : int {
  UPS_DATA_FLOAT = 0,  // "num": a number field
  UPS_DATA_BIT = 1,    // "bits": one bit of an eight-character bit field
  UPS_DATA_MAX = 2,    // any other word
} ups_data_t;

// The transport of a UPS channel: a serial port, or "host:port".
typedef struct ups_proto_s {
  enum : int { UPS_UART = 0, UPS_TCP = 1 } type;
  std::string dev_or_ip;
  uint16_t port;
} ups_proto_t;

inline constexpr int UPS_POLL_CMD_MAX = 7;  // characters of a poll command

typedef struct ups_poll_info_s {
  int cmd_len;                      // length of cmd
  char cmd[UPS_POLL_CMD_MAX + 1];   // the command sent at each poll, with its own line end
} ups_poll_info_t;

typedef struct ups_up_info_s {
  std::string cmd;  // the command whose answer holds the value
  ups_data_t type;
  int pos;      // field number in the answer, from 0
  int bit_pos;  // bit of a "bits" field
} ups_up_info_t, ups_read_info_t;

typedef struct ups_down_info_s {
  std::string cmd;  // the command sent for a write
  int need_par;     // non-zero: the written value is appended to cmd
} ups_down_info_t, ups_write_info_t;

// "num" 0, "bits" 1, any other text (and NULL) 2; no log line.
ups_data_t analysis_ups_type(const char *t);

// The family's table, registered by fieldbus_register_channel_functions.
const protocol_family *ups_family();
