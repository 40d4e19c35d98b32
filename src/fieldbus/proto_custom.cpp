// The custom family's table: the requests and replies of templates, the
// device's number, the channel's transport and the binding of points to the
// block of their id.
#include "fieldbus/proto_custom.h"

#include <cstring>
#include <new>

#include "common/codec.h"
#include "fieldbus/custom_channel.h"
#include "fieldbus/frame_fields.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

// Turns a template's "prot" arrays into decode rules and poll blocks, writes poll blocks and rules
// back as JSON, and ties the two together by id. The family table is the way in: point_rule and
// poll_record check the array's length first, because the creat functions below do not, and hand
// the new record on through fit. Once a device's rules and blocks exist,
// custom_channel_late_handle fills each block's p_tag. block_matches makes the same id comparison
// on a single pair, so the two must change together.
std::unique_ptr<custom_parser_info_t> creat_custom_parser_info(cJSON *prot) {
  std::unique_ptr<custom_parser_info_t> p(new (std::nothrow) custom_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for custom_info");
    return p;
  }
  p->id = tj::addr(tj::at(prot, 0));
  vb::fieldbus::frame_fields(*p, prot);
  PROTO_LOG(LOG_DEBUG,
            "custom_info: id=0x%08x, byte_index=%u, data_type=%d, data_order=%d, bit_pos=%u, bit_len=%u, reverse=%u",
            p->id, p->byte_index, p->data_type, p->data_order, p->bit_pos, p->bit_len, p->reverse);
  return p;
}

// The record starts zeroed, so an element left out of the array keeps its default: no request
// bytes, CRC16_N and loop_tx 0.
std::unique_ptr<proto_custom_poll> creat_custom_poll_info(cJSON *prot) {
  std::unique_ptr<proto_custom_poll> p(new (std::nothrow) proto_custom_poll{});
  if (!p) return p;
  p->id = tj::addr(tj::at(prot, 0));
  if (cJSON *data = tj::at(prot, 1)) {
    const char *digits = tj::text(data);
    if (digits == nullptr) digits = "";
    std::size_t n = std::strlen(digits);
    // Two hex digits make one byte, so the 512-byte buff takes at most 1024 digits. Longer text is
    // cut to that length with a warning, not refused; without the cut the conversion could run
    // past buff.
    constexpr std::size_t kMaxDigits = 2 * CUSTOM_POLL_BUFF_SIZE;
    if (n > kMaxDigits) {
      PROTO_LOG(LOG_WARNING, "init data len:%d", static_cast<int>(n));
      n = kMaxDigits;
    }
    // A negative result marks text that could not be converted. The block is still returned, but
    // with len 0, so it carries no request bytes.
    const int bytes = tj::hex_text_bytes(digits, n, p->buff);
    if (bytes < 0) PROTO_LOG(LOG_WARNING, "init data format err:%s", digits);
    p->len = bytes < 0 ? 0 : bytes;
  }
  if (cJSON *crc = tj::at(prot, 2)) {
    const char *name = tj::text(crc);
    // The name is kept as written for the log and for poll_json. A null or empty name gives
    // CRC16_N without a lookup, the same result as leaving the element out.
    p->crc16_des = name ? name : "";
    p->crc16 = p->crc16_des.empty() ? CRC16_N : get_crc16_by_string(p->crc16_des.c_str());
  }
  // Any non-zero number is stored as 1, so 5 in the template also marks the block as sent.
  if (cJSON *tx = tj::at(prot, 3)) p->loop_tx = tj::num(tx) != 0 ? 1 : 0;
  PROTO_LOG(LOG_DEBUG, "custom poll: id=0x%08x, len=%d, crc16=%s(%d), loop_tx=%u", p->id, p->len,
            p->crc16_des.c_str(), p->crc16, p->loop_tx);
  return p;
}

// Casts every tag's proto_ptr to this family's rule, so the channel must belong to this family and
// its points must already be parsed. p_tag is assigned, not appended to, so a second run replaces
// the earlier binding. Blocks that share an id each get the same tags.
int custom_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  vb::tagdb::each_device(chan, [](channel_t *c, device_t *dev) {
    vb::tagdb::each_block(c, dev, true, [dev](void *rec, std::size_t) {
      auto *b = static_cast<proto_custom_poll *>(rec);
      b->p_tag = vb::tagdb::block_tags(dev, [b](const tag_t *t, bool) {
        return static_cast<const custom_parser_info_t *>(t->proto_ptr)->id == b->id;
      });
      vb::fieldbus::log_frame_tags<custom_parser_info_t>(b->p_tag);
    });
  });
  return 0;
}

namespace {

rule_result point_rule(cJSON *prot, const device_t *, int, bool, int) {
  if (!prot_len_ok(prot, "custom reg", 7, 7)) return no_fit();
  return fit(creat_custom_parser_info(prot));
}

// Only the id is required; there is no upper limit here, and elements after the fourth are not
// read.
rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int) {
  if (!prot_len_ok(prot, "custom_poll", 1)) return no_fit();
  return fit(creat_custom_poll_info(prot));
}

cJSON *point_json(const void *p, int, bool) {
  cJSON *j = cJSON_CreateObject();
  vb::fieldbus::frame_fields_json(j, *static_cast<const custom_parser_info_t *>(p));
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const proto_custom_poll *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "id", r->id);
  cJSON_AddStringToObject(j, "data", vb::fieldbus::hex_bytes(r->buff, r->len).c_str());
  cJSON_AddNumberToObject(j, "len", r->len);
  cJSON_AddStringToObject(j, "crc16_des", r->crc16_des.c_str());
  cJSON_AddNumberToObject(j, "crc16", r->crc16);
  cJSON_AddNumberToObject(j, "loop_tx", r->loop_tx);
  return j;
}

// Always returns true: a missing address is logged and replaced by 1 rather than refusing the
// device. A given address is held as parsed, with no range check here.
bool device_address(device_t *dev, const char *addr) {
  const bool empty = addr == nullptr || *addr == '\0';
  if (empty) DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]自定义参数异常,使用默认地址1", dev->no);
  vb::tagdb::hold_address_number(dev, empty ? 1 : analysis_addr(const_cast<char *>(addr)));
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  return vb::tagdb::serial_or_tcp<custom_proto_t>(chan->channel, "custom");
}

// The last argument is ignored, since read and write points use the same record type and both
// match on id.
bool block_matches(const void *block, const void *rule, bool) {
  return static_cast<const proto_custom_poll *>(block)->id == static_cast<const custom_parser_info_t *>(rule)->id;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// pointer and must not free it.
const protocol_family *custom_family() {
  static const protocol_family f{
      .name = "custom",
      .types = {PROTOCOL_TYPE_CUSTOM},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .bind_blocks = custom_channel_late_handle,
      .channel = {.function = custom_channel, .after_return = after_return_t::always_check},
  };
  return &f;
}
