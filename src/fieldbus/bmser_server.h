// The local server side of the BMS binary flow (option -m): other processes
// of the controller read and write this program's tags over the local MQTT
// broker with binary-flow packets (bmser_pack.h).
//
// "/app/config/bmser_ipc_bin.json" (comments allowed) maps devices ("dev":
// "dev_id", "module", "type", "blocks"), their numbered blocks ("block_id"
// text, "0x" hexadecimal; "cycle" ms) and each block's items ("sub_id":
// "type" U16/S16/U32/S32/FLOAT/BI16, "scale", "tag" within "dev_id") onto
// tags, bound by name when it is loaded. At most 256 devices, 256 blocks a
// device and 512 items a block; the rest is ignored.
//
// Topics "ipc/<topic_sn>/<module>/<dev_id>/<type>/<kind>/binaryFlow":
// Set and Get subscribed, SetResp and GetResp published. On this side
// items are numbered one by one whatever their size (a U32 is one number,
// 4 bytes); BI16 items take no bytes. Item n of a block is sub id n.
//
// A Get is answered with the values of the items asked for (tag value times
// the item's scale); a Set queues the values as tag writes (divided by the
// scale as the file writes it, cut toward zero; an item of scale 0 takes no
// writes) and answers 0 for each configured block, 1 for another; each
// refused write is logged. A reply past 65,535 payload bytes is not sent
// (logged). Blocks with
// a cycle of 1000 ms or more are reported unasked every cycle / 1000
// connected seconds by the thread "mqttCycleTask".
//
// Threads: requests are answered on the session's delivery thread, reports
// on "mqttCycleTask"; both only read the configuration, which never changes
// after it is loaded, and share the transaction counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fieldbus/bmser_pack.h"
#include "fieldbus/fieldbus.h"
#include "platform/mqtt_session.h"
#include "platform/worker.h"
#include "settings/process.h"
#include "tagdb/tag.h"

typedef enum { MQTT_TYPE_ERROR = -1, MQTT_U16 = 0, MQTT_S16, MQTT_U32, MQTT_S32, MQTT_FLOAT, MQTT_BI16 } MQTT_DATA_TYPE;

inline constexpr std::size_t MQTT_NORTH_MAX_DEVS = 256;
inline constexpr std::size_t MQTT_NORTH_MAX_BLOCKS = 256;
inline constexpr std::size_t MQTT_NORTH_MAX_SUBS = 512;
inline constexpr std::size_t MQTT_NORTH_MAX_REQ_BLOCKS = 32;
inline constexpr std::size_t MQTT_NORTH_MAX_FIELD = 128;  // device and command fields of a request

struct mqtt_sub_info_t {
  int data_type = MQTT_TYPE_ERROR;
  tag_t *tag = nullptr;  // none when no such tag existed at load
  char name[64] = {};    // "<dev_id>.<tag>"
  float scale = 0.0f;    // a missing "scale" is 0
};

struct mqtt_dev_info_t;

struct mqtt_block_info_t {
  uint32_t block_id = 0;
  int cycle = 0;  // ms; below 1000 never reported unasked
  std::vector<mqtt_sub_info_t> mqtt_sub_info;
  const mqtt_dev_info_t *dev_info = nullptr;
};

struct mqtt_dev_info_t {
  char dev_id[128] = {};
  char module[128] = {};
  char type[128] = {};
  std::vector<mqtt_block_info_t> mqtt_block_info;
};

// The server (the process block's north_mqtt_var).
struct north_mqtt_client_s {
  mqtt_session_t *session = nullptr;
  char topic_sn[128] = {};
  vb::NamedWorker mqtt_cycle_tid;
  std::vector<mqtt_dev_info_t> mqtt_dev_info;
  std::atomic<uint32_t> trans_id{1};  // for requests and reports numbered 0
  ~north_mqtt_client_s();
};
typedef north_mqtt_client_s north_mqtt_var_t;

// Loads the configuration text into the server's devices: 0, or -1 ("parse
// cfg file error" when it is not JSON, "get nodes_cfg failed" without "dev").
int paser_north_mqtt_file(north_mqtt_client_s *pcfg, const char *pdata);
// The type of an item's "type" text, MQTT_TYPE_ERROR for another.
int get_mqtt_type_by_string(const char *typeString);

// The session's receive callback: one request on a Set or Get topic.
int mqtt_handle_recv_msg(void *obj, mqtt_message_t *mqtt_msg);
// The configured device of that identifier, or NULL.
const mqtt_dev_info_t *find_dev_info_p_by_id(const north_mqtt_client_s *var, const char *deviceId);

// The parsed request: header, and the blocks of its payload.
struct bmser_request {
  bmser_bin_pack head;
  std::vector<block_data> blocks;
  int block_num = 0;  // as the request counts them
};
// Parses a request as the server takes it: the packet whole, fields of at
// most 128 bytes, at most 32 blocks each inside the payload. false (logged)
// when the request is to be ignored.
bool bmser_parse_request(const uint8_t *data, std::size_t len, bmser_request *out);

// The replies: the packet for the request (empty when it would pass the
// packet's 65,535 payload bytes, logged).
std::vector<uint8_t> bmser_write_reply(north_mqtt_client_s *var, const mqtt_dev_info_t *dev, const bmser_request &req);
std::vector<uint8_t> bmser_read_reply(north_mqtt_client_s *var, const mqtt_dev_info_t *dev, const bmser_request &req);

// One pass of the cyclic reports for connected second t (from 1).
void bmser_cycle_reports(north_mqtt_client_s *var, uint64_t t);

