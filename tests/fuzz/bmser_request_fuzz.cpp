// The binary-flow server's request parser, and its replies, on any bytes: a
// request is taken only when it is whole, with fields of at most 128 bytes
// and at most 32 blocks all inside its payload; the replies built for it on
// a configured device are whole packets that answer it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fieldbus/bmser_server.h"
#include "platform/log.h"

namespace {

// One device: block 1 of every item type (no tags bound: they read 0),
// block 2 of one U32.
north_mqtt_client_s *server() {
  static north_mqtt_client_s *s = [] {
    auto *v = new north_mqtt_client_s;
    paser_north_mqtt_file(v, R"({"dev":[{"dev_id":"F","module":"bms","type":"bcudata","blocks":[
      {"block_id":"1","sub_id":[{"type":"U16","scale":0.1,"tag":"a"},{"type":"S16","scale":1,"tag":"b"},
        {"type":"U32","scale":1,"tag":"c"},{"type":"S32","tag":"d"},{"type":"FLOAT","scale":2,"tag":"e"},
        {"type":"BI16","scale":1,"tag":"f"}]},
      {"block_id":"2","sub_id":[{"type":"U32","scale":1,"tag":"g"}]}]}]})");
    return v;
  }();
  return s;
}

void check_reply(const std::vector<uint8_t> &reply, const bmser_request &req) {
  if (reply.empty()) return;  // longer than a packet holds
  bmser_bin_pack h;
  if (bms_extract_pack(reply.data(), reply.size(), &h) != 0) std::abort();
  if (req.head.trans_id != 0 && h.trans_id != req.head.trans_id) std::abort();
  if (h.dev_len != req.head.dev_len || h.cmd_len != req.head.cmd_len) std::abort();
  if (h.payload_len == 0 || h.payload[0] != req.block_num) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_proto_log_level = 0;
  bmser_request req;
  if (!bmser_parse_request(data, size, &req)) return 0;
  if (req.head.dev_len > MQTT_NORTH_MAX_FIELD || req.head.cmd_len > MQTT_NORTH_MAX_FIELD) std::abort();
  if (req.block_num < 0 || static_cast<std::size_t>(req.block_num) > MQTT_NORTH_MAX_REQ_BLOCKS ||
      req.blocks.size() != static_cast<std::size_t>(req.block_num))
    std::abort();
  const uint8_t *end = req.head.payload + req.head.payload_len;
  for (const block_data &b : req.blocks)
    if (b.content < req.head.payload || b.content + b.bytes > end) std::abort();

  north_mqtt_client_s *var = server();
  const mqtt_dev_info_t *dev = find_dev_info_p_by_id(var, "F");
  if (dev == nullptr) std::abort();
  check_reply(bmser_read_reply(var, dev, req), req);
  // Writes to the unbound items are refused one by one; the reply still answers.
  check_reply(bmser_write_reply(var, dev, req), req);
  return 0;
}
