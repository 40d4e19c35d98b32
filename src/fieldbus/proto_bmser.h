// The BMS binary-flow family: the device's topic address, the poll block
// (a range of sub ids of one data block), a point's rule and the channel's
// transport record (the broker), the value type word of the templates, and
// the family's table (its channel functions are in bmser_channel.h).
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

struct tag_s;
struct channel_s;
struct protocol_family;

typedef enum : int {
  BMSER_DATA_U16 = 0,
  BMSER_DATA_S16 = 1,
  BMSER_DATA_U32 = 2,
  BMSER_DATA_S32 = 3,
  BMSER_DATA_FLOAT = 4,
  BMSER_DATA_BIT16 = 5,
  BMSER_DATA_MAX = 6,
} bmser_data_t;

// The transport of a binary-flow channel: the MQTT broker. A host text
// holding "bmser_lib" selects the idle channel.
struct bmser_proto_s {
  std::string ip;
  uint16_t port;
};

// The device part of the flow's topics: the text and its number.
typedef struct bmser_addr_s {
  char str[32];
  uint32_t no;
} bmser_addr_t;

typedef struct bmser_dev_attr_s {
  bmser_addr_t addr;
  uint32_t online;     // all bits set while not known
  int64_t last_time;   // ms clock of the last data, 0 none
} bmser_dev_attr;

// One poll block: sub ids sub_id .. sub_id + sub_num - 1 of data block block_id.
typedef struct bmser_poll_info_s {
  uint32_t block_id;
  uint16_t sub_id;
  uint16_t sub_num;
  std::vector<tag_s *> p_tag;  // the block's tags (bound after the parse)
} bmser_poll_info_t;

typedef struct bmser_parser_info_s {
  bmser_data_t type;
  uint32_t block_id;
  uint16_t sub_id;
  uint16_t bit_pos;
  uint16_t bit_len;
  uint8_t reverse;
  int byte_index;  // offset of the value in its block; -1 until bound
} bmser_parser_info_t;

// "U16" 0, "S16" 1, "U32" 2, "S32" 3, "FLOAT" 4, "BIT16" 5; any other text
// (and NULL) 6. Exact comparison, no log line.
bmser_data_t bmser_protocol_to_type(const char *str);

// Binary-flow address: the text and its number; online all bits set.
std::unique_ptr<bmser_dev_attr> creat_bmser_dev_attr(const char *addr_str);

// Gives each interval block of the channel the points of its sub-id range
// and each point its byte in the block; 0.
int bmser_channel_late_handle(channel_s *chan);

// The family's table, registered by fieldbus_register_channel_functions.
const protocol_family *bmser_family();
