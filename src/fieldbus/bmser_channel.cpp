// The BMS binary-flow channel: the client session, the report decoder, the
// write encoder and the channel functions.
#include "fieldbus/bmser_channel.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/codec.h"
#include "common/enums.h"
#include "fieldbus/proto_bmser.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace {

// Carries one channel's life from start to stop: a client session is created, each device's reply
// topics are subscribed, the session is started, and a loop then drains the queue of tag writes
// until a stop request or a failed write. Incoming packets take a separate path, from the session
// callback through the block walk to the report decoder, which picks tags by block id and start
// sub id. The two paths meet in the client object and the live tags. The serial number and the
// transaction counter are process-wide, so channels share them. The client must be filled in
// before its callbacks are installed, and its session must go before the client does.
constexpr int kRestartLoopMs = 3000;
// Longest serial number kept; letters and digits after the 63rd are dropped.
constexpr std::size_t kSnMax = 63;

// Guards g_sn and g_sn_read together, so two channels starting at once cannot both fill the
// string.
std::mutex g_sn_mu;
std::string g_sn;
// Separate from g_sn.empty(), so that the file is not read again even if the stored text were
// empty.
bool g_sn_read = false;

// Atomic because several channel threads may draw numbers. Unsigned, so after 0xFFFFFFFF it wraps
// to 0.
std::atomic<uint32_t> g_trans_id{0x12345678u};

// Gives "" for a null device or one without protocol data, so callers can format the result
// without a null check.
const char *address_of(const device_t *dev) {
  const auto *a = dev != nullptr ? static_cast<const bmser_dev_attr *>(dev->proto_ptr) : nullptr;
  return a != nullptr ? a->addr.str : "";
}

// Prefers dev_tag_name and falls back to the bare name when that is empty.
const char *tag_full_name(const tag_t *tag) { return tag->dev_tag_name[0] != '\0' ? tag->dev_tag_name : tag->name; }

// "ipc/<sn>/bms/<addr>/bcudata/<kind>/binaryFlow", false when it would not fit.
bool flow_topic(char *buf, std::size_t size, const char *addr, const char *kind) {
  // snprintf returns the length the whole text needs, not what it wrote, so a result of size or
  // more means the topic was cut. A cut topic would name another destination, hence the refusal.
  const int n = std::snprintf(buf, size, "ipc/%s/bms/%s/bcudata/%s/binaryFlow", bmser_protocol_get_gw_sn(), addr, kind);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// Asked before building a hex dump, which costs an allocation of three characters per byte even if
// the line were then not logged.
bool trace_on(int level) { return g_proto_log_level >= level; }

// The value of one tag from the content, or false when it lies past the
// content (the tag is then left as it is).
bool decode_value(const bmser_parser_info_t *r, const uint8_t *content, std::size_t bytes, tag_value_t *v) {
  // Types outside the 32-bit ones count as 2 bytes here; an unknown type is turned away by the
  // switch below.
  const std::size_t size = r->type == BMSER_DATA_U32 || r->type == BMSER_DATA_S32 || r->type == BMSER_DATA_FLOAT ? 4 : 2;
  // The sign is tested before the cast, because a negative index would become a huge unsigned
  // number. Example: a U32 at byte_index 6 needs 10 bytes of content; with 8 the tag keeps its old
  // value.
  if (r->byte_index < 0 || static_cast<std::size_t>(r->byte_index) + size > bytes) return false;
  const uint8_t *c = content + r->byte_index;
  // Type 0 marks to_int as the member in use; the FLOAT case changes it to 1 for to_float.
  v->type = 0;
  switch (r->type) {
    case BMSER_DATA_U16: v->value.to_int = bmser_be16(c); break;
    // The cast through int16_t extends the sign: 0xFFFE becomes -2, where U16 gives 65534.
    case BMSER_DATA_S16: v->value.to_int = static_cast<int16_t>(bmser_be16(c)); break;
    case BMSER_DATA_U32: v->value.to_int = bmser_be32(c); break;
    case BMSER_DATA_S32: v->value.to_int = static_cast<int32_t>(bmser_be32(c)); break;
    // Cuts bit_len bits starting at bit_pos, counted from the least significant bit of the
    // big-endian word. Example: word 0x0350, bit_pos 4, bit_len 3 gives mask 7 and 0x35 & 7 = 5. A
    // position of 16 or more reads as 0, and a length of 0 gives mask 0 and so also 0.
    case BMSER_DATA_BIT16: {
      const unsigned len = r->bit_len >= 16 ? 16u : r->bit_len;
      const unsigned pos = r->bit_pos >= 16 ? 16u : r->bit_pos;
      const uint32_t word = bmser_be16(c);
      const uint32_t mask = len >= 16 ? 0xFFFFu : (1u << len) - 1u;
      v->value.to_int = pos >= 16 ? 0 : (word >> pos) & mask;
      break;
    }
    case BMSER_DATA_FLOAT: {
      const uint32_t bits = bmser_be32(c);
      float f;
      // Copies the bit pattern; converting the integer to float would change the number instead of
      // reinterpreting it.
      std::memcpy(&f, &bits, sizeof f);
      v->type = 1;
      v->value.to_float = f;
      break;
    }
    default: return false;
  }
  return true;
}

// The business-log text of a channel and its object.
#define BMSER_BUSINESS(level, area, obj, fmt, ...) business_log((level), (area), __LINE__, (obj), fmt, ##__VA_ARGS__)

}  // namespace

// ---- gateway serial number ------------------------------------------------------

std::string bmser_default_gw_sn() { return bmser_default_gw_sn_setting(); }

// Scans the whole file and keeps the result of the last line holding the marker. A missing file
// yields no lines and so "".
std::string bmser_read_gw_sn(const std::string &path) {
  std::ifstream f(path);
  std::string sn, line;
  while (std::getline(f, line)) {
    if (line.size() > 511) line.resize(511);
    // The marker may stand anywhere in the line, and its spaces must match exactly: "sn=AB12" is
    // not found.
    const std::size_t at = line.find("sn = ");
    if (at == std::string::npos) continue;
    std::string run;
    for (std::size_t i = at + 5; i < line.size() && run.size() < kSnMax; ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // The first other character ends the run, so "sn = AB12-7" gives "AB12". The test above 0x7F
      // keeps the result ASCII whatever letters the locale accepts.
      if (!std::isalnum(c) || c > 0x7F) break;
      run += static_cast<char>(c);
    }
    // Assigned even when the run is empty, so a later "sn = " with nothing usable behind it clears
    // an earlier number and leads to the default.
    sn = run;
  }
  return sn;
}

// The pointer refers to g_sn itself. It stays usable after the lock is released because the string
// is not changed once read, except by the test reset, which invalidates pointers handed out
// earlier.
const char *bmser_protocol_get_gw_sn() {
  std::lock_guard lk(g_sn_mu);
  if (!g_sn_read) {
    g_sn = bmser_read_gw_sn(vb_path("/app/config/fac.ini"));
    if (g_sn.empty()) g_sn = bmser_default_gw_sn();
    g_sn_read = true;
  }
  return g_sn.c_str();
}

void bmser_gw_sn_reset_for_test() {
  std::lock_guard lk(g_sn_mu);
  g_sn_read = false;
  g_sn.clear();
}

// ---- client --------------------------------------------------------------------

int bmser_handle_message(void *user_data, mqtt_message_t *message) {
  // The user data is the client passed to mqtt_session_new. Each path returns 0, so a malformed
  // packet is dropped without an error to the session.
  auto *bmser = static_cast<bmser_protocol *>(user_data);
  if (bmser == nullptr || message == nullptr || message->payloadLen < 0) return 0;
  const auto *data = static_cast<const uint8_t *>(message->payload);
  const std::size_t len = static_cast<std::size_t>(message->payloadLen);
  PROTO_LOG(LOG_DEBUG, "[%s:%d]received MQTT topic:%s payload length:%d", __func__, __LINE__, message->topic,
            message->payloadLen);
  if (trace_on(LOG_DEBUG))
    PROTO_LOG(LOG_DEBUG, "[%s:%d] rx:%d %s", __func__, __LINE__, message->payloadLen, bmser_hex(data, len).c_str());
  bmser_bin_pack pack;
  if (bms_extract_pack(data, len, &pack) != 0) return 0;
  std::vector<block_data> blocks;
  // SIZE_MAX sets no block limit of its own. The walk's result is ignored on purpose of the rule
  // that blocks before an overrun still count: with three announced and the third cut short, two
  // are reported.
  bmser_walk_blocks(pack.payload, pack.payload_len, SIZE_MAX, &blocks);
  PROTO_LOG(LOG_INFO, "blockNum:0x%02x\n", pack.payload_len > 0 ? pack.payload[0] : 0);
  for (const block_data &b : blocks) {
    if (bmser->data_report == nullptr) break;
    // Lends the callback a pointer into the local vector, whose content in turn points into the
    // message buffer. The callback must copy whatever it wants to keep.
    bmser->cb_par.proto_data = &b;
    bmser->data_report(&bmser->cb_par);
  }
  // The vector dies on return, so the shared cb_par must not keep pointing at one of its elements.
  bmser->cb_par.proto_data = nullptr;
  return 0;
}

// Builds the client in full before any packet can reach it; every failure path frees what was made
// so far and returns null. The caller frees a good result with delete_bmser_protocol.
bmser_protocol *new_bmser_protocol(const char *ip, int port, bmser_report_fn data_report, channel_t *top) {
  auto *bmser = new bmser_protocol;
  char id[48];
  std::snprintf(id, sizeof id, "%s_client_id_%lld", bmser_protocol_get_gw_sn(),
                static_cast<long long>(clock_get_ms()));
  bmser->mqtt = mqtt_session_new(id, bmser);
  if (bmser->mqtt == nullptr) {
    delete bmser;
    return nullptr;
  }
  std::snprintf(bmser->ip, sizeof bmser->ip, "%s", ip != nullptr ? ip : "");
  bmser->port = port;
  // The callback and the channel are stored before mqtt_session_set_callbacks installs the
  // receiver, since bmser_handle_message reads both.
  bmser->data_report = data_report;
  bmser->cb_par.top = top;
  // The flow's broker is the local one: no login.
  if (mqtt_session_set_address(bmser->mqtt, bmser->ip, port, nullptr, nullptr) != 0 ||
      mqtt_session_set_opts(bmser->mqtt, 0, 10) != 0 ||
      mqtt_session_set_callbacks(bmser->mqtt, bmser_handle_message, nullptr) != 0) {
    PROTO_LOG(LOG_ERR, "bmser client %s: broker %s:%d not usable", id, bmser->ip, port);
    // The session goes first because it holds bmser as its user data.
    mqtt_session_destroy_and_free(bmser->mqtt);
    delete bmser;
    return nullptr;
  }
  return bmser;
}

int bmser_protocol_add_dev(bmser_protocol *bmser, const char *dev_no) {
  if (bmser == nullptr || dev_no == nullptr) return -1;
  char topic[96];
  int r = -1;
  for (const char *kind : {"GetResp", "SetResp"}) {
    // A topic that does not fit counts as a failed subscription, and the session is not called for
    // it.
    r = flow_topic(topic, sizeof topic, dev_no, kind) ? mqtt_session_subscribe(bmser->mqtt, topic) : -1;
    if (r != 0) PROTO_LOG(LOG_ERR, "bmser subscribe %s/%s for device address %s failed", kind, "binaryFlow", dev_no);
  }
  return r;
}

int bmser_protocol_start(bmser_protocol *bmser) {
  if (bmser == nullptr) return -1000;
  return mqtt_session_start(bmser->mqtt);
}

int bmser_protocol_send_pack(bmser_protocol *this_p, const char *dev_no, const uint8_t *pack, int len) {
  if (this_p == nullptr || dev_no == nullptr) return -1;
  char topic[128];
  // A shortened topic is refused here rather than published to a different address.
  if (!flow_topic(topic, sizeof topic, dev_no, "Set")) {
    PROTO_LOG(LOG_ERR, "bmser Set topic for device address %s is too long", dev_no);
    return -1;
  }
  return mqtt_session_publish(this_p->mqtt, topic, pack, len);
}

int delete_bmser_protocol(bmser_protocol *bmser) {
  if (bmser == nullptr) return 0;
  // Disconnect, free the session, then delete the client: the receive callback dereferences bmser,
  // so the client must outlive the session.
  mqtt_session_disconn(bmser->mqtt);
  mqtt_session_destroy_and_free(bmser->mqtt);
  delete bmser;
  return 0;
}

// ---- reports -------------------------------------------------------------------

int bmser_data_report(cb_s *p) {
  if (p == nullptr || p->proto_data == nullptr || p->top == nullptr) return 0;
  const block_data *block = p->proto_data;
  channel_t *chan = p->top;
  PROTO_LOG(LOG_INFO, "channel:[%s] blockId:0x%08x, startSubId=0x%04x, SubNum:0x%04x, bytes:0x%04x\n", chan->channel,
            block->block_id, block->start_sub_id, block->sub_num, block->bytes);
  // The loop goes on after a match, so interval blocks sharing a block id and start sub id are all
  // updated from one report.
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    const auto *poll = static_cast<const bmser_poll_info_t *>(chan->chunks_interv[i]->chunk_proto_ptr);
    // The start must be equal, not merely overlap: a report starting at sub id 11 does not touch
    // an interval block that starts at 10, since byte_index counts from the start of the content.
    if (poll == nullptr || poll->block_id != block->block_id || poll->sub_id != block->start_sub_id) continue;
    if (trace_on(LOG_INFO))
      PROTO_LOG(LOG_INFO, "block->content:%d %s", block->bytes, bmser_hex(block->content, block->bytes).c_str());
    // Taken once per interval block, so all tags decoded for it carry the same time.
    const uint64_t now = clock_get_ms();
    for (tag_t *tag : poll->p_tag) {
      const auto *rule = static_cast<const bmser_parser_info_t *>(tag->proto_ptr);
      if (rule == nullptr) continue;
      // Checked ahead of decode_value, whose false result would pass an unknown type off as short
      // content.
      if (rule->type < BMSER_DATA_U16 || rule->type >= BMSER_DATA_MAX) {
        PROTO_LOG(LOG_ERR, "parse_info->type error, type = %d", rule->type);
        return -1;
      }
      tag_value_t v{};
      // A report shorter than configured updates the tags it covers; the others keep their value
      // and time.
      if (!decode_value(rule, block->content, block->bytes, &v)) continue;
      proto_set_tag(tag, v, now);
      PROTO_LOG(LOG_INFO, "TAG:%s->byte_index:0x%x[%d]", tag->name, rule->byte_index, rule->byte_index);
    }
    // Runs once per matching interval block, with the device of its last tag, and does not depend
    // on how many tags were decoded.
    if (!poll->p_tag.empty()) refresh_online_state(poll->p_tag.back()->dev_ptr);
  }
  return 0;
}

// ---- writes --------------------------------------------------------------------

int tag_to_bmser_buff(const tag_t *tag, uint8_t *buff, int max_len) {
  if (tag == nullptr || buff == nullptr) return -1;
  const auto *rule = static_cast<const bmser_parser_info_t *>(tag->proto_ptr);
  // A tag without a parse rule is mapped to BMSER_DATA_MAX, so it falls into the unsupported
  // branch below and returns -1.
  const int type = rule != nullptr ? rule->type : BMSER_DATA_MAX;
  // A bit field fills just part of its 16-bit word, and this function has no value for the
  // remaining bits. The 0 returned is treated as a failure by bmser_write_tag.
  if (type == BMSER_DATA_BIT16) {
    PROTO_LOG(LOG_WARNING, "type is not supported, type = %d", type);
    return 0;
  }
  if (type != BMSER_DATA_U16 && type != BMSER_DATA_S16 && type != BMSER_DATA_U32 && type != BMSER_DATA_S32) {
    PROTO_LOG(LOG_ERR, "type is not supported, type = %d", type);
    return -1;
  }
  const int bytes = type == BMSER_DATA_U16 || type == BMSER_DATA_S16 ? 2 : 4;
  if (max_len < bytes) return -1;
  // Holds both forms of the queued value; the tag's data type, not the wire type, decides which
  // one is used.
  write_number w{tag->data_type == TYPE_TAG_FLOAT, tag->write_cache.to_int(), tag->write_cache.to_float()};
  const double scale = tag->scale.load();
  // An integer at scale 1 is exact; anything else goes through the quotient,
  // which must be a number (a NaN write, or a scale of 0).
  if (w.is_double || !check_float_is_1(scale)) {
    // Example: value 25, offset 5, scale 2 gives (25 - 5) / 2 = 10. With scale 0 the quotient is
    // not finite and nothing is sent.
    const double q = cut_quotient(w.is_double ? w.d : static_cast<double>(w.i), tag->offset, scale);
    if (!std::isfinite(q)) {
      PROTO_LOG(LOG_ERR, "write of %s: (%g - %g) / %g is not a number: not sent", tag_full_name(tag),
                w.is_double ? w.d : static_cast<double>(w.i), tag->offset, scale);
      return -1;
    }
  }
  const bool is_signed = type == BMSER_DATA_S16 || type == BMSER_DATA_S32;
  const int64_t raw = write_field_integer(w, tag->offset, scale, is_signed, bytes, tag_full_name(tag), "field");
  // Keeps the low 32 bits in two's complement. Example: -2 becomes 0xFFFFFFFE, which goes out as
  // FF FE in two bytes or FF FF FF FE in four.
  const uint32_t u = static_cast<uint32_t>(raw);
  if (bytes == 2) {
    buff[0] = static_cast<uint8_t>(u >> 8);
    buff[1] = static_cast<uint8_t>(u);
  } else {
    buff[0] = static_cast<uint8_t>(u >> 24);
    buff[1] = static_cast<uint8_t>(u >> 16);
    buff[2] = static_cast<uint8_t>(u >> 8);
    buff[3] = static_cast<uint8_t>(u);
  }
  return bytes;
}

int bmser_write_tag(bmser_protocol *bmser, const tag_t *tag) {
  uint8_t value[4];
  const int n = tag_to_bmser_buff(tag, value, sizeof value);
  // Takes in 0 (BIT16) as well as -1. Past this check the tag and its rule are known to be
  // non-null, because the encoder returns -1 for either, so rule can be used unchecked below.
  if (n <= 0) {
    PROTO_LOG(LOG_ERR, "tag to bmser buff error,tag:%s", tag != nullptr ? tag->name : "");
    return -3;
  }
  const auto *rule = static_cast<const bmser_parser_info_t *>(tag->proto_ptr);
  std::vector<std::vector<uint8_t>> blocks;
  // The sub count is 1 for both widths; the value's size travels in the bytes field.
  blocks.push_back(new_block_data(rule->block_id, rule->sub_id, value, 1, static_cast<uint16_t>(n)));
  if (blocks.back().empty()) {
    PROTO_LOG(LOG_ERR, "new bmser block data err");
    return -1;
  }
  bmser_pack_info info;
  // fetch_add returns the value before the increment, so each packet gets its own number even when
  // channels write at the same time.
  info.trans_id = g_trans_id.fetch_add(1);
  // The device and command fields stay empty, as the topic carries the address. A U16 write is
  // thus 8 + 1 + 10 + 2 = 21 bytes.
  const std::vector<uint8_t> pack = new_bmser_proto_pack(info, blocks);
  if (pack.empty()) {
    PROTO_LOG(LOG_ERR, "new bmser proto pack error");
    return -2;
  }
  // The write counts as done once the session has the packet; the
  // publish result is only traced.
  const int sent = bmser_protocol_send_pack(bmser, address_of(tag->dev_ptr), pack.data(), static_cast<int>(pack.size()));
  if (trace_on(LOG_NOTICE))
    PROTO_LOG(LOG_NOTICE, "bmser tx:%d %s (publish %d)", static_cast<int>(pack.size()),
              bmser_hex(pack.data(), pack.size()).c_str(), sent);
  return 0;
}

// ---- channel functions ---------------------------------------------------------

int bmser_bin_channel(channel_t *channel) {
  if (channel == nullptr) return -1;
  const auto *transport = static_cast<const bmser_proto_s *>(channel->proto_ptr);
  // Fetched on the channel's own thread, then polled by the loop below.
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  bmser_protocol *client = transport != nullptr
                               ? new_bmser_protocol(transport->ip.c_str(), transport->port, bmser_data_report, channel)
                               : nullptr;
  if (client == nullptr) {
    PROTO_LOG(LOG_ERR, "new_bmser_protocol error");
    BMSER_BUSINESS(LOG_ERR, DAS_ID_BMSER_BIN_1, channel->channel, "[数采]: %s 通道创建失败", channel->channel);
    return -1;
  }
  // A device that cannot be subscribed is logged and passed over; the others are still served.
  for (std::size_t i = 0; i < channel->devs.size(); ++i) {
    device_t *dev = channel->devs[i];
    const bool ok = bmser_protocol_add_dev(client, address_of(dev)) == 0;
    BMSER_BUSINESS(ok ? LOG_NOTICE : LOG_ERR, DAS_ID_BMSER_BIN_2, dev->no,
                   ok ? "[数采]: %s 通道增加设备 %s 成功" : "[数采]: %s 通道增加设备 %s 失败", channel->channel, dev->no);
  }
  PROTO_LOG(LOG_NOTICE, "new_bmser_protocol success, bmser protocol start");
  BMSER_BUSINESS(LOG_NOTICE, DAS_ID_BMSER_BIN_1, channel->channel, "[数采]: %s 通道创建成功", channel->channel);
  if (bmser_protocol_start(client) < 0) {
    PROTO_LOG(LOG_ERR, "bmser protocol start error");
    BMSER_BUSINESS(LOG_ERR, DAS_ID_BMSER_BIN_3, channel->channel, "[数采]: %s 通道启动失败", channel->channel);
    delete_bmser_protocol(client);
    return -1;
  }
  BMSER_BUSINESS(LOG_NOTICE, DAS_ID_BMSER_BIN_3, channel->channel, "[数采]: %s 通道启动成功", channel->channel);

  while (!stop.stop_requested()) {
    check_tag_state(channel);
    // The wait is bounded, so a quiet queue still lets the loop check the tag states and notice a
    // stop request.
    if (sem_wait_time(&channel->write_sem, 1, 100) != 0) continue;
    std::unique_ptr<write_list_t> e = get_data_from_list(channel);
    // Coalesced writes leave wake-ups without an entry: nothing to do.
    if (!e) {
      PROTO_LOG(LOG_INFO, "get data from list is null");
      continue;
    }
    // The entry holds a copy of the tag with the value to send, while pw_tag points to the live
    // tag that receives the outcome. Encoding from the copy keeps a later write from changing this
    // one.
    const tag_t &w = e->w_tag;
    PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, long=%ld)]", w.dev_ptr->no, w.name,
              w.data_type, w.write_cache.to_float(), static_cast<long>(w.write_cache.to_int()));
    tag_t *live = e->pw_tag;
    // Saved before set_write_state records the outcome of this write.
    live->last_state_code = live->state_code.load();
    if (bmser_write_tag(client, &w) != 0) {
      vb::tagdb::set_write_state(live, false);
      BMSER_BUSINESS(LOG_ERR, DAS_ID_BMSER_BIN_4, tag_full_name(live), "[数采]: %s 通道写 tag: %s 失败",
                     channel->channel, live->name);
      // A failed write ends the channel function, so the client is freed here as on the other
      // exits.
      delete_bmser_protocol(client);
      return -3;
    }
    BMSER_BUSINESS(LOG_NOTICE, DAS_ID_BMSER_BIN_4, tag_full_name(live), "[数采]: %s 通道写 tag: %s 成功",
                   channel->channel, live->name);
    vb::tagdb::set_write_state(live, true);
    // Runs only after a successful send, and while the entry still exists: e is destroyed at the
    // end of this pass.
    sync_wtag_read_cache(e.get());
  }
  delete_bmser_protocol(client);
  return 0;
}

int bmser_bin_lib_channel(channel_t *channel) {
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  // The body runs before the first stop check, so the line is logged at least once; a stop request
  // during the sleep ends the loop.
  do {
    PROTO_LOG(LOG_ERR, "channel %s loop", channel != nullptr ? channel->channel : "");
  } while (vb::sleep_ms(kRestartLoopMs, stop));
  return 0;
}

channel_fn bmser_select_channel(channel_t *channel) {
  return vb::tagdb::channel_transport_mentions(channel, "bmser_lib") ? bmser_bin_lib_channel : bmser_bin_channel;
}
