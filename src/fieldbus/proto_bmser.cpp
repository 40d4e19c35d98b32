// The BMS binary-flow family's table: data blocks and sub ids of templates,
// the device's topic address, the channel's broker, and the binding of
// points to the block of their sub-id range.
#include "fieldbus/proto_bmser.h"

#include <cstring>

#include "fieldbus/bmser_channel.h"
#include "common/codec.h"
#include "common/file_util.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

bmser_data_t bmser_protocol_to_type(const char *str) {
  // The position of a text here is the enum value it returns, so the array must keep the order of
  // bmser_data_t. The array is sized by BMSER_DATA_MAX: an enumerator added without its text would
  // leave a null entry for strcmp to read.
  static const char *const names[BMSER_DATA_MAX] = {"U16", "S16", "U32", "S32", "FLOAT", "BIT16"};
  for (int i = 0; i < BMSER_DATA_MAX; ++i)
    if (str != nullptr && std::strcmp(str, names[i]) == 0) return static_cast<bmser_data_t>(i);
  return BMSER_DATA_MAX;
}

std::unique_ptr<bmser_dev_attr> creat_bmser_dev_attr(const char *addr_str) {
  auto a = std::make_unique<bmser_dev_attr>();
  vb::utf8_strlcpy(a->addr.str, addr_str ? addr_str : "", sizeof a->addr.str);
  // The number comes from the caller's text, not from the copy above, which is bounded by the
  // 32-byte field.
  a->addr.no = analysis_addr(const_cast<char *>(addr_str));
  a->online = UINT32_MAX;
  a->last_time = 0;
  return a;
}

// Needs the point rules and poll records of the channel in place, since it reads both. Each
// block's tag list is assigned anew, not appended to.
int bmser_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  vb::tagdb::each_device(chan, [](channel_t *c, device_t *dev) {
    vb::tagdb::each_block(c, dev, false, [dev](void *rec, std::size_t) {
      auto *b = static_cast<bmser_poll_info_t *>(rec);
      b->p_tag = vb::tagdb::block_tags(dev, [b](const tag_t *t, bool) {
        const auto *r = static_cast<const bmser_parser_info_t *>(t->proto_ptr);
        // A half-open range: sub_id 0x10 with sub_num 4 takes 0x10 to 0x13, and sub_num 0 takes no
        // point. The sum is computed as int, so a range ending at the top of the 16-bit ids does
        // not wrap round to 0.
        return r->block_id == b->block_id && b->sub_id <= r->sub_id && r->sub_id < b->sub_id + b->sub_num;
      });
      for (tag_t *t : b->p_tag) {
        auto *r = static_cast<bmser_parser_info_t *>(t->proto_ptr);
        // Each sub id stands for two bytes of the block: with the block starting at 0x10, the
        // point at 0x12 gets byte_index 4.
        r->byte_index = (r->sub_id - b->sub_id) * 2;
        PROTO_LOG(LOG_NOTICE, "--->tag:%s, block_id=0x%08x, sub_id=0x%04x, byte_index = %d", t->name, r->block_id,
                  r->sub_id, r->byte_index);
      }
    });
  });
  return 0;
}

namespace {

// Elements in order: block id, sub id, type word, bit position, bit length, reverse. A failed
// allocation is reported as {true, nullptr}, distinct from the no_fit() of a wrong length.
rule_result point_rule(cJSON *prot, const device_t *, int, bool, int idx) {
  if (!prot_len_ok(prot, "bmser reg", 6, 6)) return no_fit();
  auto r = alloc_rec<bmser_parser_info_t>("bmser_info");
  if (!r) return {true, nullptr};
  r->block_id = tj::addr(tj::at(prot, 0));
  // The cast keeps the low 16 bits, so 0x10012 would be stored as 0x0012.
  r->sub_id = static_cast<uint16_t>(tj::addr(tj::at(prot, 1)));
  // An unknown type word does not reject the entry; the point is kept with type BMSER_DATA_MAX.
  r->type = bmser_protocol_to_type(tj::text(tj::at(prot, 2)));
  r->bit_pos = static_cast<uint16_t>(tj::num(tj::at(prot, 3)));
  r->bit_len = static_cast<uint16_t>(tj::num(tj::at(prot, 4)));
  r->reverse = static_cast<uint8_t>(tj::num(tj::at(prot, 5)));
  // A point that no block's range covers keeps this value after the binding too.
  r->byte_index = -1;
  PROTO_LOG(LOG_DEBUG, "bmser_info[%d]:block_id=0x%08x, sub_id=0x%04x, type=%d, bit_pos=%u, bit_len=%u, reverse=%u",
            idx, r->block_id, r->sub_id, r->type, r->bit_pos, r->bit_len, r->reverse);
  return fit(std::move(r));
}

// Elements in order: block id, first sub id, number of sub ids. The tag list stays empty until
// bmser_channel_late_handle fills it.
rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int idx) {
  if (!prot_len_ok(prot, "bmser_poll", 3, 3)) return no_fit();
  auto r = alloc_rec<bmser_poll_info_t>("bmser_poll");
  if (!r) return {true, nullptr};
  r->block_id = tj::addr(tj::at(prot, 0));
  r->sub_id = static_cast<uint16_t>(tj::addr(tj::at(prot, 1)));
  r->sub_num = static_cast<uint16_t>(tj::num(tj::at(prot, 2)));
  PROTO_LOG(LOG_DEBUG, "bmser poll list[%d], block_id:0x%08x, sub_id:0x%04x, sub_num=%d", idx, r->block_id,
            r->sub_id, r->sub_num);
  return fit(std::move(r));
}

// The type is written as its enum number, not as the template's word. The caller owns the returned
// tree.
cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const bmser_parser_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "type", r->type);
  cJSON_AddNumberToObject(j, "block_id", r->block_id);
  cJSON_AddNumberToObject(j, "sub_id", r->sub_id);
  cJSON_AddNumberToObject(j, "bit_pos", r->bit_pos);
  cJSON_AddNumberToObject(j, "bit_len", r->bit_len);
  cJSON_AddNumberToObject(j, "reverse", r->reverse);
  cJSON_AddNumberToObject(j, "byte_index", r->byte_index);
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const bmser_poll_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "block_id", r->block_id);
  cJSON_AddNumberToObject(j, "sub_id", r->sub_id);
  cJSON_AddNumberToObject(j, "sub_num", r->sub_num);
  return j;
}

bool device_address(device_t *dev, const char *addr) {
  vb::tagdb::hold_address(dev, creat_bmser_dev_attr(addr));
  PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
  return true;
}

// The shared_ptr<void> still destroys the record as a bmser_proto_s, so its string is released
// properly.
std::shared_ptr<void> channel_transport(const channel_t *chan) {
  auto r = std::make_shared<bmser_proto_s>();
  const vb::tagdb::host_port hp = vb::tagdb::split_host_port(chan->channel);
  r->ip = hp.host;
  r->port = hp.port;
  PROTO_LOG(LOG_DEBUG, "channel info:proto=%s, ip_or_dev=%s, port=%d", chan->protocol, r->ip.c_str(), r->port);
  return r;
}

// The broker's host text: "bmser_lib" there selects the idle channel.
bool transport_mentions(const void *transport, const char *needle) {
  return static_cast<const bmser_proto_s *>(transport)->ip.find(needle) != std::string::npos;
}

// Compares the data block only; the sub-id range is applied in bmser_channel_late_handle.
bool block_matches(const void *block, const void *rule, bool) {
  return static_cast<const bmser_poll_info_t *>(block)->block_id ==
         static_cast<const bmser_parser_info_t *>(rule)->block_id;
}

}  // namespace

const protocol_family *bmser_family() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid.
  // The designated initializers must follow the member order of protocol_family.
  static const protocol_family f{
      .name = "bmser",
      .types = {PROTOCOL_TYPE_BMSER_BIN},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .transport_mentions = transport_mentions,
      .block_matches = block_matches,
      .bind_blocks = bmser_channel_late_handle,
      // "bmser_lib" in the broker host picks the idle variant.
      .channel = {.function = bmser_bin_channel, .select = bmser_select_channel},
  };
  return &f;
}
