// The DL/T 645 family's table: data identifiers of templates, the meter's
// BCD address, the channel's transport and the binding of points to the
// block of their identifier.
#include "meter/proto_dlt645.h"

#include <cstring>

#include "meter/dlt645_channel.h"
#include "meter/meter_adapters.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

dlt645_ext_t dlt645_get_ext_type_by_string(const char *str) {
  if (str != nullptr && std::strcmp(str, "unsigned") == 0) return DLT645_EXT_UNSIGNED;
  if (str != nullptr && std::strcmp(str, "signed") == 0) return DLT645_EXT_SIGNED;
  PROTO_LOG(LOG_WARNING, "dlt645 get extract type error, %s!!!", str ? str : "(null)");
  return DLT645_EXT_MAX;
}

std::unique_ptr<dlt645_dev_attr> creat_dlt645_dev_attr(const char *addr_str) {
  if (addr_str == nullptr || std::strlen(addr_str) != 12) return nullptr;
  auto a = std::make_unique<dlt645_dev_attr>();
  // Two digits a byte, high digit first; the last pair of the text is byte
  // 0. Hexadecimal digits are taken as written (the wildcard AA included).
  for (int i = 0; i < 6; ++i) {
    const int hi = tj::hex_nibble(addr_str[2 * i]), lo = tj::hex_nibble(addr_str[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    a->bcd_addr[5 - i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return a;
}

std::unique_ptr<dlt645_dev_attr> creat_empty_dlt645_dev_attr(void) { return std::make_unique<dlt645_dev_attr>(); }

namespace {

rule_result point_rule(cJSON *prot, const device_t *, int, bool, int idx) {
  if (!prot_len_ok(prot, "dlt645 reg", 2, 2)) return no_fit();
  auto r = alloc_rec<dlt645_rw_info_t>("dlt645_info");
  if (!r) return {true, nullptr};
  r->data_id = tj::addr(tj::at(prot, 0));
  r->index = static_cast<uint32_t>(tj::num(tj::at(prot, 1)));
  PROTO_LOG(LOG_DEBUG, "dlt645_info[%d]:data_id=0x%x, index=%d", idx, r->data_id, r->index);
  return fit(std::move(r));
}

rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int idx) {
  if (!prot_len_ok(prot, "dlt645_poll", 4, 4)) return no_fit();
  auto r = alloc_rec<dlt645_poll_info_t>("dlt645_poll");
  if (!r) return {true, nullptr};
  r->data_id = tj::addr(tj::at(prot, 0));
  r->type = dlt645_get_ext_type_by_string(tj::text(tj::at(prot, 1)));
  r->pos = tj::num(tj::at(prot, 2));
  r->data_len = static_cast<uint8_t>(tj::num(tj::at(prot, 3)));
  PROTO_LOG(LOG_DEBUG, "dlt645 poll list[%d], data_id:0x%x, pos:%d, data_len=%d, type = %d", idx, r->data_id, r->pos,
            r->data_len, r->type);
  return fit(std::move(r));
}

cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const dlt645_rw_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "data_id", r->data_id);
  cJSON_AddNumberToObject(j, "index", r->index);
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const dlt645_poll_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "data_id", r->data_id);
  cJSON_AddNumberToObject(j, "type", r->type);
  cJSON_AddNumberToObject(j, "pos", r->pos);
  cJSON_AddNumberToObject(j, "data_len", r->data_len);
  return j;
}

// A meter whose address is missing or does not read is found on the bus.
bool device_address(device_t *dev, const char *addr) {
  std::unique_ptr<dlt645_dev_attr> a = creat_dlt645_dev_attr(addr);
  if (!a) {
    PROTO_LOG(LOG_WARNING, "dlt645 device:%s addr is empty or invalid, will auto discover later", dev->no);
    a = creat_empty_dlt645_dev_attr();
  }
  vb::tagdb::hold_address(dev, std::move(a));
  PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  return vb::tagdb::serial_or_tcp<dlt645_proto_t>(chan->channel, "dlt645");
}

bool block_matches(const void *block, const void *rule, bool) {
  return static_cast<const dlt645_poll_info_t *>(block)->data_id == static_cast<const dlt645_rw_info_t *>(rule)->data_id;
}

}  // namespace

const protocol_family *dlt645_family() {
  static const protocol_family f{
      .name = "dlt645",
      .types = {PROTOCOL_TYPE_DLT645_2007, PROTOCOL_TYPE_DLT645_1997},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .channel = {.function = dlt645_channel, .after_first = dlt645_receiver_start,
                  .after_return = after_return_t::never_check},
      .adapters = {&dlt645_meter_adp},
  };
  return &f;
}
