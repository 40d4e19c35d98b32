// The local server side of the BMS binary flow: configuration, request
// handling, replies and the cyclic reports.
#include "fieldbus/bmser_server.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/codec.h"
#include "common/file_util.h"
#include "common/json.h"
#include "fieldbus/fieldbus.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Serves configured blocks of tags over MQTT. A JSON file is parsed into devices, blocks and
// items, with each item bound to a database tag; after that a request runs from topic check
// through packet check and block lookup to a published reply. A second thread publishes reports of
// whole blocks on their own cycles, using the same value encoder and packet builder as the
// replies. Both read the configuration, which is filled before the session starts, and share an
// atomic transaction counter. Call init, then start, and free at the end.
constexpr const char *kConfigPath = "/app/config/bmser_ipc_bin.json";
// Longest topic level accepted from a request; one with a longer level is ignored.
constexpr std::size_t kTopicLevelMax = 63;

// A size of 0 marks items that occupy no content bytes. The widths must agree with those
// read_content writes, or a Set laid out like a Get reply would be split at the wrong places.
int item_bytes(int type) {
  switch (type) {
    case MQTT_U16:
    case MQTT_S16: return 2;
    case MQTT_U32:
    case MQTT_S32:
    case MQTT_FLOAT: return 4;
    default: return 0;
  }
}

// Cuts what does not fit, always terminates, and treats null as "".
void copy_text(char *dst, std::size_t size, const char *src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// A missing key or a value that is not a string reads as "". The text belongs to the JSON tree, so
// it has to be copied before the tree is freed.
const char *text_of(const cJSON *obj, const char *key) {
  const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(j) ? j->valuestring : "";
}

// False when the topic would be cut, so callers skip it instead of using a shortened name.
bool topic_of(char *buf, std::size_t size, const north_mqtt_client_s *var, const mqtt_dev_info_t *dev,
              const char *kind) {
  const int n = std::snprintf(buf, size, "ipc/%s/%s/%s/%s/%s/binaryFlow", var->topic_sn, dev->module, dev->dev_id,
                              dev->type, kind);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// A request's own number is echoed so the sender can match the reply. Zero stands for none and
// draws from the counter, which is how the cyclic reports get theirs.
uint32_t next_trans(north_mqtt_client_s *var, uint32_t asked) {
  return asked != 0 ? asked : var->trans_id.fetch_add(1);
}

// Copies the request's device and command bytes, since the parsed header merely points into the
// received message.
bmser_pack_info reply_head(north_mqtt_client_s *var, const bmser_request &req) {
  bmser_pack_info info;
  info.trans_id = next_trans(var, req.head.trans_id);
  info.dev.assign(req.head.dev, req.head.dev + req.head.dev_len);
  info.cmd.assign(req.head.cmd, req.head.cmd + req.head.cmd_len);
  return info;
}

// The first block with the id wins; a duplicate further down is not reached by requests, though it
// is still reported on its cycle.
const mqtt_block_info_t *find_block(const mqtt_dev_info_t *dev, uint32_t block_id) {
  for (const mqtt_block_info_t &b : dev->mqtt_block_info)
    if (b.block_id == block_id) return &b;
  return nullptr;
}

// The items sub ids first .. first + count - 1 that the block has.
template <class Fn>
void each_item(const mqtt_block_info_t *block, uint32_t first, uint32_t count, Fn fn) {
  // Sub ids count from 1. Example: on a block of 4 items, first 3 and count 5 visit items 3 and 4
  // and pass over 5 to 7. Callers give 16-bit numbers, so the sum cannot overflow 32 bits.
  for (uint32_t n = first; n < first + count; ++n) {
    if (n < 1 || n > block->mqtt_sub_info.size()) continue;
    // A false result from fn ends the walk; true moves on to the next item.
    if (!fn(block->mqtt_sub_info[n - 1])) return;
  }
}

// The block's current values of the items asked for, in their wire form.
std::vector<uint8_t> read_content(const mqtt_block_info_t *block, uint32_t first, uint32_t count) {
  // Values are packed without gaps. A sub id the block lacks adds nothing, so the content can be
  // shorter than count suggests.
  std::vector<uint8_t> c;
  each_item(block, first, count, [&c](const mqtt_sub_info_t &s) {
    tag_value_t v{};
    switch (s.data_type) {
      case MQTT_U16:
      case MQTT_S16:
        // The second argument asks for an integer with 0 and a float with 1, matching the union
        // member read afterwards.
        read_data_form_tag_by_p(s.tag, 0, &v, s.scale);
        // Signed and unsigned share this path because the low 16 bits are the same: -2 goes out as
        // FF FE.
        bmser_put16(c, static_cast<uint16_t>(v.value.to_int));
        break;
      case MQTT_U32:
      case MQTT_S32:
        read_data_form_tag_by_p(s.tag, 0, &v, s.scale);
        bmser_put32(c, static_cast<uint32_t>(v.value.to_int));
        break;
      case MQTT_FLOAT: {
        read_data_form_tag_by_p(s.tag, 1, &v, s.scale);
        const float f = static_cast<float>(v.value.to_float);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        bmser_put32(c, bits);
        break;
      }
      default: break;  // BI16 and unknown items take no bytes
    }
    return true;
  });
  return c;
}

// The scale as the configuration wrote it: the shortest decimal that reads
// back as the stored float (0.1f is 0.100000001490116 as a double).
double decimal_scale(float scale) {
  char text[32];
  // Tries one more digit each time until the text converts back to the same float. For 0.1f the
  // first try, "0.1", already matches. Nine significant digits are enough for any finite float, so
  // the last try is sure to fit.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(scale));
    if (std::strtof(text, nullptr) == scale) break;
  }
  return std::strtod(text, nullptr);
}

// Queues the values of one Set block as tag writes.
void apply_block(const mqtt_block_info_t *block, const block_data &b) {
  // Read position in the content, moved along by the items that exist and have a size.
  std::size_t at = 0;
  each_item(block, b.start_sub_id, b.sub_num, [&](const mqtt_sub_info_t &s) {
    const int size = item_bytes(s.data_type);
    if (size == 0) return true;
    // Stops at the first value that is not wholly there. Items before it have already been handed
    // to the database and are not taken back.
    if (at + static_cast<std::size_t>(size) > b.bytes) {
      PROTO_LOG(LOG_WARNING, "data_index > data_len error!");
      return false;
    }
    const uint8_t *p = b.content + at;
    // Advanced before the refusals below, so a refused item still uses up its bytes and the next
    // one reads from the right place.
    at += static_cast<std::size_t>(size);
    tag_value_t v{};
    switch (s.data_type) {
      case MQTT_U16: v.value.to_int = bmser_be16(p); break;
      case MQTT_S16: v.value.to_int = static_cast<int16_t>(bmser_be16(p)); break;
      case MQTT_U32: v.value.to_int = bmser_be32(p); break;
      case MQTT_S32: v.value.to_int = static_cast<int32_t>(bmser_be32(p)); break;
      case MQTT_FLOAT: {
        const uint32_t bits = bmser_be32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        v.type = 1;
        v.value.to_float = f;
        break;
      }
      default: return true;
    }
    // A scale of 0 would divide the value into an infinity.
    if (s.scale == 0.0f) {
      PROTO_LOG(LOG_WARNING, "set %s refused: its item has scale 0", s.name);
      return true;
    }
    if (s.tag == nullptr) {
      PROTO_LOG(LOG_WARNING, "set %s refused: no such tag", s.name);
      return true;
    }
    // The division is done here, on the scale as the file wrote it (0.1, not
    // the float nearest it) and with the guard of cut_quotient, so that 5 at
    // 0.1 is 50 and not 49; the tag database then takes the quotient as is.
    const double scale = decimal_scale(s.scale);
    // Float values are divided plainly; integers go through cut_quotient, whose result the cast
    // below can take over without losing a unit.
    const double q = v.type == 1 ? v.value.to_float / scale
                                 : cut_quotient(static_cast<double>(v.value.to_int), 0.0, scale);
    // The bound lies just under the int64_t limit of about 9.22e18, because casting a larger
    // double to that type is undefined.
    if (!std::isfinite(q) || std::fabs(q) >= 9.2e18) {
      PROTO_LOG(LOG_WARNING, "set %s refused: %g at scale %g is out of range", s.name, q, scale);
      return true;
    }
    if (v.type == 1) v.value.to_float = q;
    else v.value.to_int = static_cast<int64_t>(q);
    const int r = write_data_to_tag_by_p(s.tag, &v, 1.0f);
    if (r != 0) PROTO_LOG(LOG_WARNING, "set %s refused by the tag database: %d", s.name, r);
    return true;
  });
}

std::vector<uint8_t> finish_reply(const bmser_pack_info &info, const std::vector<std::vector<uint8_t>> &blocks,
                                  int block_num, const char *what) {
  // An empty result means the packet could not be built. The size is added up again just for the
  // log line, and the empty vector tells publish to send nothing.
  std::vector<uint8_t> pack = new_bmser_proto_pack(info, blocks, block_num);
  if (pack.empty()) {
    std::size_t payload = 1;
    for (const auto &b : blocks) payload += b.size();
    PROTO_LOG(LOG_ERR, "%s: the reply needs %zu payload bytes, more than a packet holds: not sent", what, payload);
  }
  return pack;
}

void publish(north_mqtt_client_s *var, const mqtt_dev_info_t *dev, const char *kind,
             const std::vector<uint8_t> &pack, const char *what) {
  // Empty stands for a reply that finish_reply has already logged as failed.
  if (pack.empty()) return;
  char topic[1024];
  if (!topic_of(topic, sizeof topic, var, dev, kind)) return;
  if (mqtt_session_publish(var->session, topic, pack.data(), static_cast<int>(pack.size())) != 0)
    PROTO_LOG(LOG_WARNING, "send data error!!");
  if (g_proto_log_level >= LOG_INFO)
    PROTO_LOG(LOG_INFO, "%s: %s", what, bmser_hex(pack.data(), pack.size()).c_str());
}

// An item's place in the array is its sub id: the first entry becomes 1. Inserting or reordering
// entries in the file therefore changes the ids clients must use.
int paser_north_mqtt_sub(mqtt_block_info_t *block, const mqtt_dev_info_t *dev, const cJSON *subs) {
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, subs) {
    if (block->mqtt_sub_info.size() >= MQTT_NORTH_MAX_SUBS) break;
    mqtt_sub_info_t item;
    const char *type = text_of(s, "type");
    // An unknown type is stored as well rather than skipped, which keeps the ids of the items
    // after it in place.
    item.data_type = get_mqtt_type_by_string(type);
    const cJSON *scale = cJSON_GetObjectItemCaseSensitive(s, "scale");
    // A missing scale becomes 0, not 1, so each item has to state one to be usable.
    item.scale = cJSON_IsNumber(scale) ? static_cast<float>(scale->valuedouble) : 0.0f;
    // Names past 63 characters are cut (and then bind no tag).
    copy_text(item.name, sizeof item.name, (std::string(dev->dev_id) + "." + text_of(s, "tag")).c_str());
    // Looked up once at load time; an item whose name finds nothing holds null, and apply_block
    // refuses writes to it.
    item.tag = find_tag_by_name(vb::tagdb::make_root(), item.name);
    if (item.scale == 0.0f)
      PROTO_LOG(LOG_WARNING, "item %s of block 0x%08x has scale 0: it reads as 0 and takes no writes", item.name,
                block->block_id);
    block->mqtt_sub_info.push_back(item);
  }
  return 0;
}

int paser_north_mqtt_blocks(mqtt_dev_info_t *dev, const cJSON *blocks) {
  const cJSON *b = nullptr;
  cJSON_ArrayForEach(b, blocks) {
    if (dev->mqtt_block_info.size() >= MQTT_NORTH_MAX_BLOCKS) break;
    mqtt_block_info_t block;
    char id[64];
    copy_text(id, sizeof id, text_of(b, "block_id"));
    block.block_id = analysis_addr(id);
    const cJSON *cycle = cJSON_GetObjectItemCaseSensitive(b, "cycle");
    // Milliseconds; without a number it is 0, which turns cyclic reports off for the block.
    block.cycle = cJSON_IsNumber(cycle) ? cycle->valueint : 0;
    block.dev_info = dev;
    paser_north_mqtt_sub(&block, dev, cJSON_GetObjectItemCaseSensitive(b, "sub_id"));
    // Moved in once complete, so the item list is not copied.
    dev->mqtt_block_info.push_back(std::move(block));
  }
  return 0;
}

// Runs during initialisation, before the session is started. Devices whose topic would be too long
// are passed over.
void north_mqtt_subscribe_all(north_mqtt_client_s *var) {
  char topic[1024];
  for (const mqtt_dev_info_t &d : var->mqtt_dev_info)
    for (const char *kind : {"Set", "Get"})
      if (topic_of(topic, sizeof topic, var, &d, kind)) mqtt_session_subscribe(var->session, topic);
}

}  // namespace

// The report thread uses the session, so it has to end before the session is freed.
north_mqtt_client_s::~north_mqtt_client_s() {
  mqtt_cycle_tid.stop();
  mqtt_session_destroy_and_free(session);
}

int get_mqtt_type_by_string(const char *typeString) {
  // The position in this table is returned as the type code, so its order must follow the MQTT_
  // type constants. Matching is exact and case-sensitive.
  static const char *const names[] = {"U16", "S16", "U32", "S32", "FLOAT", "BI16"};
  for (int i = 0; i < 6; ++i)
    if (typeString != nullptr && std::strcmp(typeString, names[i]) == 0) return i;
  PROTO_LOG(LOG_WARNING, "MQTT_TYPE_ERROR: %s", typeString != nullptr ? typeString : "");
  return MQTT_TYPE_ERROR;
}

int paser_north_mqtt_file(north_mqtt_client_s *pcfg, const char *pdata) {
  // The JSON reader accepts comments in the text. The tree is freed on return, which is why the
  // fields are copied into fixed arrays.
  vb::JsonPtr root(json_parse_string_with_comments(pdata));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  const cJSON *devs = cJSON_GetObjectItemCaseSensitive(root.get(), "dev");
  if (!cJSON_IsArray(devs)) {
    PROTO_LOG(LOG_ERR, "get nodes_cfg failed");
    return -1;
  }
  pcfg->mqtt_dev_info.clear();
  pcfg->mqtt_dev_info.reserve(MQTT_NORTH_MAX_DEVS);  // blocks keep pointers to their device
  const cJSON *d = nullptr;
  cJSON_ArrayForEach(d, devs) {
    // Keeps the vector within its reserved size. Growing past it would move the devices and leave
    // each block's dev_info dangling.
    if (pcfg->mqtt_dev_info.size() >= MQTT_NORTH_MAX_DEVS) break;
    mqtt_dev_info_t &dev = pcfg->mqtt_dev_info.emplace_back();
    copy_text(dev.dev_id, sizeof dev.dev_id, text_of(d, "dev_id"));
    copy_text(dev.module, sizeof dev.module, text_of(d, "module"));
    copy_text(dev.type, sizeof dev.type, text_of(d, "type"));
    paser_north_mqtt_blocks(&dev, cJSON_GetObjectItemCaseSensitive(d, "blocks"));
  }
  return 0;
}

const mqtt_dev_info_t *find_dev_info_p_by_id(const north_mqtt_client_s *var, const char *deviceId) {
  if (var == nullptr || deviceId == nullptr) return nullptr;
  for (const mqtt_dev_info_t &d : var->mqtt_dev_info)
    if (std::strcmp(d.dev_id, deviceId) == 0) return &d;
  return nullptr;
}

// Fills out with pointers into data, so the request may be used only while the message lives. It
// is stricter than the channel's receiver: one overrunning block rejects the whole request, so no
// Set is applied in part because of a broken layout.
bool bmser_parse_request(const uint8_t *data, std::size_t len, bmser_request *out) {
  if (bms_extract_pack(data, len, &out->head) != 0) {
    PROTO_LOG(LOG_NOTICE, "length error!");
    return false;
  }
  if (out->head.dev_len > MQTT_NORTH_MAX_FIELD || out->head.cmd_len > MQTT_NORTH_MAX_FIELD) {
    PROTO_LOG(LOG_NOTICE, "request with a device field of %u or a command field of %u bytes ignored",
              out->head.dev_len, out->head.cmd_len);
    return false;
  }
  if (out->head.payload_len < 1) {
    PROTO_LOG(LOG_WARNING, "index>payloadLen error!");
    return false;
  }
  out->block_num = out->head.payload[0];
  // Tested before the walk, so the walk's own limit cannot quietly leave out blocks that were
  // asked for.
  if (static_cast<std::size_t>(out->block_num) > MQTT_NORTH_MAX_REQ_BLOCKS) {
    PROTO_LOG(LOG_WARNING, "request of %d blocks ignored (at most %zu)", out->block_num, MQTT_NORTH_MAX_REQ_BLOCKS);
    return false;
  }
  if (bmser_walk_blocks(out->head.payload, out->head.payload_len, MQTT_NORTH_MAX_REQ_BLOCKS, &out->blocks) !=
      bmser_walk_t::whole) {
    PROTO_LOG(LOG_WARNING, "index>payloadLen error!");
    return false;
  }
  return true;
}

std::vector<uint8_t> bmser_write_reply(north_mqtt_client_s *var, const mqtt_dev_info_t *dev,
                                       const bmser_request &req) {
  const bmser_pack_info info = reply_head(var, req);
  std::vector<std::vector<uint8_t>> blocks;
  // Blocks are applied and answered in request order, one result block for each.
  for (const block_data &b : req.blocks) {
    const mqtt_block_info_t *block = find_block(dev, b.block_id);
    if (block != nullptr) apply_block(block, b);
    // bytes 10: two zero bytes, the error code (32 bits), four zero bytes.
    uint8_t result[10] = {};
    // Index 5 is the low byte of the big-endian error code in bytes 2 to 5: 0 for a configured
    // block id, 1 for an unknown one. Items refused inside apply_block are logged there and do not
    // alter it.
    result[5] = block != nullptr ? 0 : 1;
    blocks.push_back(new_block_data(b.block_id, b.start_sub_id, result, b.sub_num, sizeof result));
  }
  return finish_reply(info, blocks, req.block_num, "resp_write_dev_info");
}

std::vector<uint8_t> bmser_read_reply(north_mqtt_client_s *var, const mqtt_dev_info_t *dev,
                                      const bmser_request &req) {
  const bmser_pack_info info = reply_head(var, req);
  std::vector<std::vector<uint8_t>> blocks;
  for (const block_data &b : req.blocks) {
    const mqtt_block_info_t *block = find_block(dev, b.block_id);
    if (block == nullptr) continue;  // left out; the count still says how many were asked for
    PROTO_LOG(LOG_NOTICE, "block_id:[%X]", b.block_id);
    const std::vector<uint8_t> c = read_content(block, b.start_sub_id, b.sub_num);
    // Echoes the requested start and count, while the bytes field gives the size actually
    // produced.
    blocks.push_back(new_block_data(b.block_id, b.start_sub_id, c.data(), b.sub_num, static_cast<uint16_t>(c.size())));
  }
  return finish_reply(info, blocks, req.block_num, "resp_read_dev_info");
}

int mqtt_handle_recv_msg(void *obj, mqtt_message_t *mqtt_msg) {
  auto *var = static_cast<north_mqtt_client_s *>(obj);
  if (var == nullptr || mqtt_msg == nullptr || mqtt_msg->topic == nullptr || mqtt_msg->payloadLen < 0) return 0;
  const std::string topic = mqtt_msg->topic;
  // ipc/<sn>/<module>/<dev_id>/<type>/<kind>/binaryFlow
  const std::string head = "ipc/", tail = "/binaryFlow";
  // The length test comes before the tail comparison, whose subtraction would wrap on a short
  // topic. It also rejects "ipc/binaryFlow", where head and tail would share a slash.
  if (topic.compare(0, head.size(), head) != 0 || topic.size() < head.size() + tail.size() ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  std::vector<std::string> levels;
  std::size_t at = head.size();
  const std::size_t end = topic.size() - tail.size();
  // Splits what lies between head and tail. Example: "ipc/S1/bms/D1/bcudata/Set/binaryFlow" gives
  // S1, bms, D1, bcudata and Set, so the device id is level 2 counted from 0. Empty levels are
  // kept and count towards the five.
  while (at <= end) {
    const std::size_t slash = topic.find('/', at);
    const std::size_t stop = slash == std::string::npos || slash > end ? end : slash;
    levels.push_back(topic.substr(at, stop - at));
    at = stop + 1;
  }
  if (levels.size() != 5) return 0;
  for (const std::string &l : levels)
    if (l.size() > kTopicLevelMax) return 0;
  PROTO_LOG(LOG_NOTICE, "device:[%s]", levels[2].c_str());
  const mqtt_dev_info_t *dev = find_dev_info_p_by_id(var, levels[2].c_str());
  if (dev == nullptr) {
    PROTO_LOG(LOG_WARNING, "can't find device %s!", levels[2].c_str());
    return 0;
  }
  bmser_request req;
  if (!bmser_parse_request(static_cast<const uint8_t *>(mqtt_msg->payload),
                           static_cast<std::size_t>(mqtt_msg->payloadLen), &req))
    return 0;
  // The kind decides whether values are written or read; any other kind gets no reply.
  if (topic.find("/Set/binaryFlow") != std::string::npos)
    publish(var, dev, "SetResp", bmser_write_reply(var, dev, req), "resp_write_dev_info:");
  else if (topic.find("/Get/binaryFlow") != std::string::npos)
    publish(var, dev, "GetResp", bmser_read_reply(var, dev, req), "resp_read_dev_info:");
  return 0;
}

// t counts the one-second ticks spent connected, as kept by the thread in mqtt_north_start.
void bmser_cycle_reports(north_mqtt_client_s *var, uint64_t t) {
  for (const mqtt_dev_info_t &d : var->mqtt_dev_info)
    for (const mqtt_block_info_t &b : d.mqtt_block_info) {
      // Cycles are cut to whole seconds: 2500 ms gives 2 and reports at ticks 2, 4 and 6. Dropping
      // those under 1000 first also keeps the divisor from being 0.
      if (b.cycle < 1000 || t % static_cast<uint64_t>(b.cycle / 1000) != 0) continue;
      bmser_pack_info info;
      info.trans_id = next_trans(var, 0);
      const auto n = static_cast<uint16_t>(b.mqtt_sub_info.size());
      // Starts at sub id 1 and covers every item, so a report has the same layout as the reply to
      // a Get for the whole block.
      const std::vector<uint8_t> c = read_content(&b, 1, n);
      const std::vector<std::vector<uint8_t>> blocks{
          new_block_data(b.block_id, 1, c.data(), n, static_cast<uint16_t>(c.size()))};
      publish(var, &d, "GetResp", finish_reply(info, blocks, -1, "mqtt_cycle_task"), "mqtt_cycle_task:");
    }
}

north_mqtt_client_s *north_mqtt_client_init(north_mqtt_param *mqttparam) {
  const std::string path = vb_path(kConfigPath);
  // The file text is released with free, whichever way the function returns.
  std::unique_ptr<char, decltype(&free)> text(read_file_data(path.c_str()), &free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "read cfg file %s error", path.c_str());
    return nullptr;
  }
  auto var = std::make_unique<north_mqtt_client_s>();
  if (paser_north_mqtt_file(var.get(), text.get()) != 0) return nullptr;
  north_mqtt_param none{};
  const north_mqtt_param &p = mqttparam != nullptr ? *mqttparam : none;
  // The session keeps this pointer as callback data. It stays right after release() below, which
  // gives up ownership without moving the object.
  var->session = mqtt_session_new(p.client_id[0] != '\0' ? p.client_id : "no_client_id", var.get());
  if (var->session == nullptr) {
    PROTO_LOG(LOG_ERR, "creat default!!");
    return nullptr;
  }
  copy_text(var->topic_sn, sizeof var->topic_sn, p.topic_sn[0] != '\0' ? p.topic_sn : "no_sn");
  const char *addr = p.addr[0] != '\0' ? p.addr : "localhost";
  const int port = p.port != 0 ? p.port : 1883;
  PROTO_LOG(LOG_NOTICE, "binary-flow server broker %s:%d user \"%s\"", addr, port, p.user);
  // Unusable broker settings are logged, and the client is still returned.
  if (mqtt_session_set_address(var->session, addr, port, p.user, p.pass) != 0)
    PROTO_LOG(LOG_ERR, "binary-flow server: broker settings not usable (%s:%d)", addr, port);
  mqtt_session_set_opts(var->session, 0, 10);
  mqtt_session_set_callbacks(var->session, mqtt_handle_recv_msg, nullptr);
  north_mqtt_subscribe_all(var.get());
  // Ownership passes to the caller, who gives it back through mqtt_north_free.
  return var.release();
}

void mqtt_north_start(north_mqtt_client_s *var) {
  if (var == nullptr || var->session == nullptr) return;
  PROTO_LOG(LOG_NOTICE, "MQTT CLIENT START!!");
  mqtt_session_start(var->session);
  // The thread captures the bare pointer, so it must be stopped before var is deleted.
  var->mqtt_cycle_tid.start("mqttCycleTask", [var](std::stop_token stop) {
    // Advances only while connected: an outage pauses the cycles, and they resume from the same
    // count.
    uint64_t connected = 0;
    while (vb::sleep_ms(1000, stop)) {
      if (mqtt_session_get_state(var->session) != MQTT_CONNECTED) {
        PROTO_LOG(LOG_WARNING, "mqtt no connected");
        continue;
      }
      // Incremented before use, so the first tick is 1 and a 5000 ms block first reports on the
      // fifth connected second, not at once.
      bmser_cycle_reports(var, ++connected);
    }
  });
}

void mqtt_north_stop(north_mqtt_client_s *var) {
  if (var == nullptr) return;
  // The report thread ends first, so it does not publish on a session that is being disconnected.
  var->mqtt_cycle_tid.stop();
  mqtt_session_disconn(var->session);
}

void mqtt_north_free(north_mqtt_client_s *var) {
  // Stops the thread and disconnects before the destructor frees the session.
  mqtt_north_stop(var);
  delete var;
}
