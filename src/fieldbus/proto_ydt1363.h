// The YD/T 1363.3 family: the template's protocol settings, the poll block
// (one command and the INFO items it sends), a point's decode rule, the
// channel's transport record, and the family's table (its channel function
// is in fieldbus/ydt1363_channel.h).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/enums.h"

struct tag_s;
struct channel_s;
struct proto_ydt1363_poll;
struct protocol_family;

// The transport of a YD/T 1363 channel: a serial port, or "host:port".
typedef struct ydt1363_proto_s {
  enum : int { YDT1363_UART = 0, YDT1363_TCP = 1 } type;
  std::string dev_or_ip;
  uint16_t port;
} ydt1363_proto_t;

// The INFO items, in the order they are joined into a request's INFO.
typedef enum : int {
  YDT1363_INFO_CUSTOM = 0,
  YDT1363_INFO_GROUP = 1,
  YDT1363_INFO_ID = 2,
  YDT1363_INFO_TYPE = 3,
  YDT1363_INFO_TIME = 4,
  YDT1363_INFO_DATAI = 5,
  YDT1363_INFO_DATAF = 6,
  YDT1363_INFO_MAX = 7,
} command_info_t;

// Item names by index: "CUSTOM", "GROUP", "ID", "TYPE", "TIME", "DATAI", "DATAF".
extern const char *const ydt1363_code_tab[YDT1363_INFO_MAX];

inline constexpr int YDT1363_ITEM_BUFF_SIZE = 2048;
inline constexpr int YDT1363_FRAME_SIZE = 4113;

// The protocol settings of a template ("info"."user_def").
typedef struct ydt1363_user_def_s {
  std::string ver;                    // protocol version text, "2.2" by default
  uint32_t cid1;                      // 0x46 by default
  std::optional<std::string> custom;  // fixed text of the requests' CUSTOM item
} ydt1363_user_def_t;

typedef struct ydt1363_comman_info_item {
  const char *des;  // the item's name; NULL while absent
  uint8_t exist;    // 1: the item is part of the request
  int len;          // bytes in use
  uint8_t buff[YDT1363_ITEM_BUFF_SIZE];
} ydt1363_comman_info_item;

typedef int (*ydt1363_block_fun)(proto_ydt1363_poll *p, const uint8_t *data, int len);

struct proto_ydt1363_poll {
  uint32_t cid2;
  std::string command_info;                   // item names joined by "+"
  std::vector<std::string> command_info_list;  // its pieces, at most 7
  uint32_t val;  // value byte: the first present item after CUSTOM carries its low byte
  uint32_t id;   // 0 a read block; otherwise the write block of the points with this id
  ydt1363_comman_info_item item[YDT1363_INFO_MAX];
  uint32_t len;                      // request frame, built by the channel
  uint8_t buff[YDT1363_FRAME_SIZE];
  ydt1363_block_fun fun = nullptr;
  std::vector<tag_s *> p_tag;  // the block's tags (bound after the parse)
};

typedef struct ydt1363_parser_info_s {
  uint32_t cid2;    // command whose reply carries the value
  uint16_t offset;  // byte of the value in the reply's INFO (a write: in the named item)
  DATA_TYPE data_type;
  DATA_ORDER data_order;
  int bit_st;
  int bit_len;
  int reversal;
  std::string item;  // INFO item a written value goes into; empty when not given
  uint32_t id;       // write block id; 0 when not given
} ydt1363_parser_info_t;

inline constexpr int YDT1363_COMMAND_INFO_MAX = 7;

// Splits the block's command_info at every "+" into command_info_list
// (empty pieces skipped, at most 7 kept).
void analysis_command_info(proto_ydt1363_poll *poll);

// The decode rule of a point from its "prot" (at least 7 elements, checked
// by the caller: CID2, offset, type, order, first bit, bit count, reversal;
// then optional item name and write block id). NULL only when memory runs out.
std::unique_ptr<ydt1363_parser_info_t> creat_ydt1363_parser_info(cJSON *prot);

// The poll block of a poll entry's "prot" (at least 3 elements, checked by
// the caller: CID2, command info, value; then an optional block id).
// "$ADR" as value takes dev_addr (NULL: 0, with the warning "get val fail");
// user_def (or NULL) gives the CUSTOM item.
std::unique_ptr<proto_ydt1363_poll> creat_ydt1363_poll_info(cJSON *prot, const ydt1363_user_def_t *user_def,
                                                            const uint32_t *dev_addr, const char *dev_no);

// Gives each block of the channel its tags: a read block (id 0) the read
// points of its CID2, a write block the write points of its id; 0.
int ydt1363_channel_late_handle(channel_s *chan);

// The family's table, registered by fieldbus_register_channel_functions. A
// return of its channel function is always followed by the online check.
const protocol_family *ydt1363_family();
