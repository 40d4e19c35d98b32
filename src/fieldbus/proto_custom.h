// The family of the template-defined serial protocol ("custom"): the poll
// block (a request sent, or a reply expected), a point's decode rule, the
// channel's transport record, and the family's table (its channel function
// is custom_channel.h's).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/enums.h"

struct tag_s;
struct channel_s;
struct proto_custom_poll;
struct protocol_family;

// The transport of a custom-protocol channel: a serial port, or "host:port".
typedef struct custom_proto_s {
  enum : int { CUS_UART = 0, CUS_TCP = 1 } type;
  std::string dev_or_ip;
  uint16_t port;
} custom_proto_t;

inline constexpr int CUSTOM_POLL_BUFF_SIZE = 512;

// A handler that replaces the decoder for one block; none is installed by
// the loader.
typedef int (*custom_block_fun)(proto_custom_poll *p, const uint8_t *data, int len);

// The channel sends the blocks that have loop_tx set and decodes each reply
// into the blocks whose id equals the sent block's id with bit 0x80 set.
struct proto_custom_poll {
  uint32_t id;
  uint8_t buff[CUSTOM_POLL_BUFF_SIZE];  // the request bytes
  int len;                              // request bytes in buff
  std::string crc16_des;                // CRC-16 name of the request, as written
  CRC16_TYPE crc16;                     // CRC16_N (0) when none is named
  uint8_t loop_tx;                      // non-zero: a request that is sent
  custom_block_fun fun = nullptr;
  std::vector<tag_s *> p_tag;  // the block's tags (bound after the parse)
};

typedef struct can_custom_info_s {
  uint32_t id;  // id of the block whose reply carries the value
  uint16_t byte_index;
  DATA_TYPE data_type;
  DATA_ORDER data_order;
  uint16_t bit_pos;
  uint16_t bit_len;
  uint8_t reverse;
} can_custom_info_t, custom_parser_info_t;

// The decode rule of a point from its "prot" (exactly 7 elements, checked
// by the caller). NULL only when memory runs out.
std::unique_ptr<custom_parser_info_t> creat_custom_parser_info(cJSON *prot);

// The poll block of a poll entry's "prot" (at least 1 element, checked by
// the caller: id; then optional request digits, CRC name and send flag).
std::unique_ptr<proto_custom_poll> creat_custom_poll_info(cJSON *prot);

// Gives each block of the channel the tags of its id; 0.
int custom_channel_late_handle(channel_s *chan);

// The family's table, registered by fieldbus_register_channel_functions. A
// return of its channel function is always followed by the online check.
const protocol_family *custom_family();
