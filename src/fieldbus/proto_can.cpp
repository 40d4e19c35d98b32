// The CAN family's table: frame ids of templates, the device's number, the
// channel's CAN port, and the binding of points and frame-adapter handlers
// to the block of their id.
#include "fieldbus/proto_can.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/codec.h"
#include "fieldbus/can_channel.h"
#include "fieldbus/frame_fields.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "records/records.h"
#include "tagdb/family_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/template.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

namespace {

// Two digits for each of the eight data bytes of a classic CAN frame; the limit for both the frame
// conditions and the initial data of a poll block.
constexpr std::size_t kDataDigits = 16;

// A "0x"/"0X" hexadecimal text of up to 16 digits, byte-reversed so that
// the text's first digit pair is data byte 0 (the least significant byte)
// and a shorter text is aligned to the right. Any other text gives 0.
uint64_t frame_condition(const cJSON *j) {
  const char *t = tj::text(j);
  if (t == nullptr || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return 0;
  const char *d = t + 2;
  const std::size_t n = std::strlen(d);
  if (n == 0) return 0;
  // Without this limit the shift below would push the first digits out of the 64-bit value
  // unnoticed.
  if (n > kDataDigits) {
    PROTO_LOG(LOG_WARNING, "can frame condition longer than 16 digits: %s", t);
    return 0;
  }
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int x = tj::hex_nibble(d[i]);
    if (x < 0) {
      PROTO_LOG(LOG_WARNING, "can frame condition is not hexadecimal: %s", t);
      return 0;
    }
    v = v << 4 | static_cast<uint64_t>(x);
  }
  // "0x1122334455667788" becomes 0x8877665544332211, with 0x11 as byte 0. The short "0x0102"
  // becomes 0x0201000000000000, so its digits land in bytes 6 and 7.
  return __builtin_bswap64(v);
}

}  // namespace

uint32_t can_frame_id_from_text(const char *text) {
  if (text == nullptr) return 0;
  uint32_t id = analysis_addr(const_cast<char *>(text));
  // The length of the text decides the frame format, not the value: "0x123" has five characters
  // and stays standard, while "0x0123" has six and gets the extended flag. Points and blocks are
  // matched on the result, so a template must write the same id in the same format in both places.
  if (std::strlen(text) > 5) id |= CAN_EXT_FRAME_FLAG;
  return id;
}

// Element 0 is the frame id, 7 and 8 are the condition's target and mask, and 9 is the id to send
// on. Returns null when the allocation fails.
std::unique_ptr<can_parser_info_t> creat_can_parser_info(cJSON *prot) {
  std::unique_ptr<can_parser_info_t> p(new (std::nothrow) can_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for can_info");
    return p;
  }
  p->id = can_frame_id_from_text(tj::text(tj::at(prot, 0)));
  vb::fieldbus::frame_fields(*p, prot);
  // Target and mask go through the same byte reversal, so their bits stay aligned with each other.
  p->data_target = frame_condition(tj::at(prot, 7));
  p->data_mask = frame_condition(tj::at(prot, 8));
  cJSON *send = tj::at(prot, 9);
  // The separate constant keeps a missing element apart from an id that is given.
  p->send_id = send != nullptr ? can_frame_id_from_text(tj::text(send)) : CAN_NO_SEND_ID;
  PROTO_LOG(LOG_DEBUG,
            "can_info: id=0x%08x, byte_index=%u, data_type=%d, data_order=%d, bit_pos=%u, bit_len=%u, "
            "reverse=%u, target=0x%016llx, mask=0x%016llx, send_id=0x%08x",
            p->id, p->byte_index, p->data_type, p->data_order, p->bit_pos, p->bit_len, p->reverse,
            static_cast<unsigned long long>(p->data_target), static_cast<unsigned long long>(p->data_mask),
            p->send_id);
  return p;
}

// Only the id is required. Without a data element the block keeps zeroed data with dlc 8; with
// one, the dlc follows the text.
std::unique_ptr<proto_can_poll> creat_can_poll_info(cJSON *prot) {
  std::unique_ptr<proto_can_poll> p(new (std::nothrow) proto_can_poll{});
  if (!p) return p;
  p->id = can_frame_id_from_text(tj::text(tj::at(prot, 0)));
  p->dlc = 8;
  p->remote_len = -1;
  if (cJSON *data = tj::at(prot, 1)) {
    const char *digits = tj::text(data);
    if (digits == nullptr) digits = "";
    std::size_t n = std::strlen(digits);
    // A length other than 16 is only logged. Shorter text is still used, so eight digits give four
    // bytes and dlc 4; longer text is cut on the next line to keep the write within eight bytes.
    if (n != kDataDigits) PROTO_LOG(LOG_WARNING, "init data len:%d", static_cast<int>(n));
    if (n > kDataDigits) n = kDataDigits;
    const int bytes = tj::hex_text_bytes(digits, n, p->buff);
    if (bytes < 0) {
      PROTO_LOG(LOG_WARNING, "init data format err:%s", digits);
      p->data = 0;
      // Malformed data leaves a dlc of 0, unlike missing data, which leaves 8.
      p->dlc = 0;
    } else {
      p->dlc = static_cast<uint8_t>(bytes);
    }
  }
  if (cJSON *tx = tj::at(prot, 2)) p->loop_tx = tj::num(tx) != 0 ? 1 : 0;
  if (cJSON *rl = tj::at(prot, 3)) p->remote_len = tj::num(rl);
  PROTO_LOG(LOG_DEBUG, "can poll: id=0x%08x, dlc=%u, loop_tx=%u, remote_len=%d, data=0x%016llx", p->id, p->dlc,
            p->loop_tx, p->remote_len, static_cast<unsigned long long>(p->data));
  return p;
}

namespace {

// A multiplexed frame: bytes 0-1 the group G (little-endian), bytes 2-7
// three unsigned little-endian words for tags 3G .. 3G+2 of the block.
int olipower_frame(proto_can_poll *p, uint32_t id) {
  const int group = p->buff[0] | p->buff[1] << 8;
  // Tags are addressed by their position in p_tag, so the order of the block's tags decides which
  // value each one receives. Bytes 02 00 give group 2 and tags 6, 7 and 8.
  const int first = 3 * group;
  const int sum = static_cast<int>(p->p_tag.size());
  // The last of the three tags must exist, or none is set: with nine tags, group 2 passes (8 < 9)
  // and group 3 is refused (11). A block with no tags refuses every group.
  if (first + 2 >= sum) {
    PROTO_LOG(LOG_ERR, "0x%08x tag sum:%d, cur index:%d", id, sum, first);
    return -1;
  }
  // Read once, so the three tags of a frame carry the same time.
  const uint64_t now = clock_get_ms();
  for (int i = 0; i < 3; ++i) {
    tag_value_t v{};
    v.type = 0;
    // For i = 1 this reads bytes 4 and 5: 34 12 gives 0x1234, or 4660. The words are never
    // negative.
    v.value.to_int = p->buff[2 + 2 * i] | p->buff[3 + 2 * i] << 8;
    proto_set_tag(p->p_tag[static_cast<std::size_t>(first + i)], v, now);
  }
  abnormal_log_match_record(p->p_tag.data(), sum, p->buff, p->dlc, p->buff, p->dlc);
  return 0;
}

// A handler receives only the block, so the id for the log line is fixed at compile time, with one
// instantiation per table entry.
template <uint32_t Id>
int olipower(proto_can_poll *p) {
  return olipower_frame(p, Id);
}

// The ids are compared whole with the block's id, flag bits included.
constexpr can_frame_handle_map kOlipowerHandles[] = {
    {0x80003221u, &olipower<0x80003221u>},
    {0x80003231u, &olipower<0x80003231u>},
};
// The 2 is the number of entries in kOlipowerHandles and bounds the search in
// find_proto_can_adp_handle; change it together with the table.
constexpr proto_can_adp kOlipowerAdp{"olipower", 2, kOlipowerHandles};

}  // namespace

// A reference to the one shared table, so entries added by a caller are seen by later lookups. It
// holds plain pointers: an added adapter must outlive its use. When names repeat, the first entry
// wins.
std::vector<const proto_can_adp *> &can_adp_arr() {
  static std::vector<const proto_can_adp *> table{&kOlipowerAdp};
  return table;
}

const void *find_proto_can_adp(const char *name) {
  if (name == nullptr) return nullptr;
  for (const proto_can_adp *a : can_adp_arr())
    if (std::strcmp(a->name, name) == 0) return a;
  return nullptr;
}

// The cast is unchecked, so adp must be a result of find_proto_can_adp; null is accepted and gives
// null.
can_frame_fun find_proto_can_adp_handle(const void *adp, uint32_t id) {
  const auto *a = static_cast<const proto_can_adp *>(adp);
  if (a == nullptr) return nullptr;
  for (int i = 0; i < a->handle_map_size; ++i)
    if (a->handle_map[i].id == id) return a->handle_map[i].fun;
  return nullptr;
}

// Runs once the point rules and poll records exist, and before olipower_frame can place any value,
// as that depends on p_tag.
int can_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  vb::tagdb::each_device(chan, [](channel_t *c, device_t *dev) {
    const char *adp_name = dev->use_template ? dev->use_template->adapter : nullptr;
    const void *adp = adp_name ? find_proto_can_adp(adp_name) : nullptr;
    if (adp != nullptr) PROTO_LOG(LOG_NOTICE, "find proto can adp ok, adp:%s", adp_name);
    vb::tagdb::each_block(c, dev, true, [dev, adp](void *rec, std::size_t) {
      auto *b = static_cast<proto_can_poll *>(rec);
      b->p_tag = vb::tagdb::block_tags(dev, [b](const tag_t *t, bool) {
        return static_cast<const can_parser_info_t *>(t->proto_ptr)->id == b->id;
      });
      // Without a known adapter the block's handler is left untouched; with one, an id missing
      // from its table sets the handler to null.
      if (adp != nullptr) {
        b->fun = find_proto_can_adp_handle(adp, b->id);
        if (b->fun != nullptr)
          PROTO_LOG(LOG_NOTICE, "find adp handle:0x%08x", b->id);
        else
          PROTO_LOG(LOG_WARNING, "not find adp handle:0x%08x", b->id);
      }
      vb::fieldbus::log_frame_tags<can_parser_info_t>(b->p_tag);
    });
  });
  return 0;
}

namespace {

rule_result point_rule(cJSON *prot, const device_t *, int, bool, int) {
  // Seven elements suffice: elements 7 to 9, read by creat_can_parser_info, are optional.
  if (!prot_len_ok(prot, "can reg", 7)) return no_fit();
  return fit(creat_can_parser_info(prot));
}

rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int) {
  if (!prot_len_ok(prot, "cam_poll", 1)) return no_fit();
  return fit(creat_can_poll_info(prot));
}

// Text rather than a JSON number, because cJSON holds numbers as doubles, which are exact only up
// to 53 bits.
std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const can_parser_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  vb::fieldbus::frame_fields_json(j, *r);
  // Shows the stored, byte-reversed value: a template's "0x1122334455667788" appears as
  // "0x8877665544332211".
  cJSON_AddStringToObject(j, "data_target", hex64(r->data_target).c_str());
  cJSON_AddStringToObject(j, "data_mask", hex64(r->data_mask).c_str());
  cJSON_AddNumberToObject(j, "send_id", r->send_id);
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const proto_can_poll *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "id", r->id);
  // Only the first dlc bytes are shown, so a block whose data text was malformed has none.
  cJSON_AddStringToObject(j, "data", vb::fieldbus::hex_bytes(r->buff, r->dlc).c_str());
  cJSON_AddNumberToObject(j, "dlc", r->dlc);
  cJSON_AddNumberToObject(j, "loop_tx", r->loop_tx);
  cJSON_AddNumberToObject(j, "remote_len", r->remote_len);
  return j;
}

bool device_address(device_t *dev, const char *addr) {
  const bool empty = addr == nullptr || *addr == '\0';
  // A missing or empty address makes the device number 1; no address text is refused.
  vb::tagdb::hold_address_number(dev, empty ? 1 : analysis_addr(const_cast<char *>(addr)));
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  auto r = std::make_shared<can_proto_s>();
  // The channel text is the port name as a whole; snprintf cuts it to the field and always
  // terminates it.
  std::snprintf(r->dev, sizeof r->dev, "%s", chan->channel);
  PROTO_LOG(LOG_DEBUG, "channel info:proto=%s, dev=%s", chan->protocol, r->dev);
  return r;
}

// The same whole-id test as in can_channel_late_handle; the two must agree, or a point could match
// a block that it is never bound to.
bool block_matches(const void *block, const void *rule, bool) {
  return static_cast<const proto_can_poll *>(block)->id == static_cast<const can_parser_info_t *>(rule)->id;
}

}  // namespace

const protocol_family *can_family() {
  // The members not named here, such as transport_mentions and the channel's select, keep their
  // defaults.
  static const protocol_family f{
      .name = "can",
      .types = {PROTOCOL_TYPE_CAN},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .bind_blocks = can_channel_late_handle,
      .channel = {.function = can_channel},
  };
  return &f;
}
