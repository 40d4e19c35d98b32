// The raw CAN family: the poll block (one frame id, sent or only received),
// a point's decode rule and the channel's transport record, the binding of
// the frame adapters' handlers, and the family's table with its channel
// function (fieldbus/can_channel.h). Frame ids keep bit 31 (0x80000000)
// for an extended 29-bit id: an id written with more than 5 characters in
// the template is extended, whatever its value (0x123 is standard, 0x0123
// extended).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/enums.h"

struct tag_s;
struct channel_s;
struct proto_can_poll;
struct protocol_family;

inline constexpr uint32_t CAN_EXT_FRAME_FLAG = 0x80000000u;
inline constexpr uint32_t CAN_NO_SEND_ID = 0xFFFFFFFFu;

// The transport of a CAN channel: the CAN port name (such as "CAN1").
struct can_proto_s {
  char dev[32];
};

// A frame adapter's handler for one id: decodes the frame just received
// into the block's tags. 0 decoded, -1 too few tags.
typedef int (*can_frame_fun)(proto_can_poll *p);
// Raw-frame hooks of a block (the block, frame bytes, length, context).
typedef void (*can_raw_cb)(proto_can_poll *poll, const uint8_t *data, int len, channel_s *channel);

struct proto_can_poll {
  uint32_t id;
  union {
    uint8_t buff[8];  // data to send; afterwards the last data received for the id
    uint64_t data;    // the same bytes, data byte 0 least significant
  };
  uint8_t dlc;       // data bytes of the frame
  uint8_t loop_tx;   // 1: sent every poll period; 0: only received
  int remote_len;    // 0 or more: sent as a remote frame of this length; -1 not
  can_frame_fun fun = nullptr;  // the frame adapter's handler, set when bound
  std::vector<tag_s *> p_tag;   // the block's tags (bound after the parse)
  can_raw_cb raw_send_cb = nullptr;
  channel_s *raw_send_channel = nullptr;
  can_raw_cb raw_receive_cb = nullptr;
  channel_s *raw_receive_channel = nullptr;
};

typedef struct can_parser_info_s {
  uint32_t id;
  uint16_t byte_index;  // first data byte of the value
  DATA_TYPE data_type;
  DATA_ORDER data_order;
  uint16_t bit_pos;  // first bit of a "bits" value
  uint16_t bit_len;  // bit count of a "bits" value
  uint8_t reverse;   // non-zero inverts a "bool" or "bits" value
  // The point takes a frame only when the frame's data agree with
  // data_target on every bit set in data_mask (0 accepts every frame).
  // Data byte 0 is the least significant byte of both.
  uint64_t data_target;
  uint64_t data_mask;
  uint32_t send_id;  // id of the frame a write sends; CAN_NO_SEND_ID when not given
} can_parser_info_t;

// The id of a template text: its number, with CAN_EXT_FRAME_FLAG when the
// text is longer than 5 characters. NULL gives 0.
uint32_t can_frame_id_from_text(const char *text);

// The decode rule of a point from its "prot" (at least 7 elements, checked
// by the caller: id, byte index, type, order, bit position, bit length,
// reverse; then optional target, mask and send id). NULL only when memory
// runs out (logged).
std::unique_ptr<can_parser_info_t> creat_can_parser_info(cJSON *prot);

// The poll block of a poll entry's "prot" (at least 1 element, checked by
// the caller: id; then optional data digits, send flag and remote length).
std::unique_ptr<proto_can_poll> creat_can_poll_info(cJSON *prot);

// A frame adapter: a named set of handlers, one per frame id (the
// extended-frame flag included), each decoding a whole frame into the tags
// of its block.
struct can_frame_handle_map {
  uint32_t id;
  can_frame_fun fun;
};
struct proto_can_adp {
  const char *name;  // the template's "adapter" selects it
  int handle_map_size;
  const can_frame_handle_map *handle_map;
};

// The adapters find_proto_can_adp searches: "olipower" (multiplexed
// frames 0x80003221 and 0x80003231: data bytes 0-1 a little-endian group
// number G, bytes 2-7 three unsigned little-endian 16-bit values for tags
// 3G, 3G+1 and 3G+2 of the block).
std::vector<const proto_can_adp *> &can_adp_arr();

// The adapter whose name equals name exactly, or NULL; the handler of its
// first row for id (compared as a whole 32-bit value), or NULL.
const void *find_proto_can_adp(const char *name);
can_frame_fun find_proto_can_adp_handle(const void *adp, uint32_t id);

// Gives each block of the channel the tags of its id and, for a device
// whose template names a frame adapter, the adapter's handler; 0.
int can_channel_late_handle(channel_s *chan);

// The family's table, registered by fieldbus_register_channel_functions.
const protocol_family *can_family();
