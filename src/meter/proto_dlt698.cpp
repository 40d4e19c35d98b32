// The DL/T 698.45 family's table: OADs of templates, the server address,
// the channel's transport (a serial port only) and the binding of points to
// the block of their OAD.
#include "meter/proto_dlt698.h"

#include <cstring>

#include "logs/business_log.h"
#include "meter/dlt698_channel.h"
#include "meter/meter_adapters.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

// The comparison is exact, so "Signed" or a text with a trailing blank also ends in
// DLT698_EXT_MAX, with one error line. Callers get a value rather than a failure and must decide
// themselves what to do with it.
dlt698_ext_t dlt698_get_ext_type_by_string(const char *str) {
  if (str != nullptr && std::strcmp(str, "unsigned") == 0) return DLT698_EXT_UNSIGNED;
  if (str != nullptr && std::strcmp(str, "signed") == 0) return DLT698_EXT_SIGNED;
  BUSINESS_LOG(LOG_ERR, DAS_ID_DLT698_1, nullptr, "dlt698 get extract type error, %s!!!", str ? str : "(null)");
  return DLT698_EXT_MAX;
}

int dlt698_parse_oad_string(const char *str, dlt698_oad_t *oad) {
  if (str == nullptr || oad == nullptr) return -1;
  // The number is cut up by shifts and narrowing casts: "0x00100201" gives oi 0x0010, attr 0x02
  // and index 0x01.
  const uint32_t v = analysis_addr(const_cast<char *>(str));
  oad->oi = static_cast<uint16_t>(v >> 16);
  oad->attr = static_cast<uint8_t>(v >> 8);
  oad->index = static_cast<uint8_t>(v);
  return 0;
}

// A NULL on either side gives 0, even when both are NULL, so two missing descriptors do not count
// as equal.
int dlt698_oad_equal(const dlt698_oad_t *a, const dlt698_oad_t *b) {
  return a != nullptr && b != nullptr && a->oi == b->oi && a->attr == b->attr && a->index == b->index;
}

int dlt698_parse_addr_string(const char *str, dlt698_addr_t *addr) {
  if (str == nullptr || addr == nullptr) return -1;
  const std::size_t n = std::strlen(str);
  // The longest text accepted is 32 characters, two for each of the 16 bytes. This bound has to be
  // checked before the conversion, which writes into a local array of that size.
  if (n == 0 || n % 2 != 0 || n > 2 * sizeof addr->bytes) return -1;
  // All decimal digits read as BCD, which for digits is the same as reading
  // the pairs as hexadecimal; anything else must be hexadecimal pairs.
  uint8_t bytes[sizeof addr->bytes];
  // The pairs go to a local array first, so a bad pair found halfway leaves the caller's address
  // as it was.
  if (tj::hex_text_bytes(str, n, bytes) < 0) return -1;
  // Clearing the whole array first leaves zeros behind the address: a 12-character text fills
  // bytes 0 to 5, sets len to 6 and leaves bytes 6 to 15 at 0.
  std::memset(addr->bytes, 0, sizeof addr->bytes);
  std::memcpy(addr->bytes, bytes, n / 2);
  addr->len = static_cast<uint8_t>(n / 2);
  addr->ca = 0;
  return 0;
}

std::unique_ptr<dlt698_dev_attr> creat_dlt698_dev_attr(const char *addr_str) {
  auto a = std::make_unique<dlt698_dev_attr>();
  if (dlt698_parse_addr_string(addr_str, &a->addr) != 0) {
    PROTO_LOG(LOG_ERR, "dlt698_parse_addr_string failed");
    return nullptr;
  }
  return a;
}

namespace {

// Builds a point's record from two elements: the OAD text, then the position of the value within
// the reply. The OAD is what block_matches later compares to find the point's poll block.
rule_result point_rule(cJSON *prot, const device_t *, int, bool, int idx) {
  if (!prot_len_ok(prot, "dlt698 reg", 2, 2)) return no_fit();
  auto r = alloc_rec<dlt698_rw_info_t>("dlt698_info");
  // A failed allocation gives a different result from no_fit(), so the caller can tell it from a
  // rule that has the wrong shape.
  if (!r) return {true, nullptr};
  dlt698_parse_oad_string(tj::text(tj::at(prot, 0)), &r->oad);
  r->index = static_cast<uint32_t>(tj::num(tj::at(prot, 1)));
  PROTO_LOG(LOG_DEBUG, "dlt698_info[%d]:oi=0x%04x, attr=%u, index=%u, value index=%u", idx, r->oad.oi, r->oad.attr,
            r->oad.index, r->index);
  return fit(std::move(r));
}

// Builds a poll block from four elements: OAD text, sign word, decimal places and value count. An
// unknown sign word does not refuse the block; it is stored as DLT698_EXT_MAX.
rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int idx) {
  if (!prot_len_ok(prot, "dlt698_poll", 4, 4)) return no_fit();
  auto r = alloc_rec<dlt698_poll_info_t>("dlt698_poll");
  if (!r) return {true, nullptr};
  dlt698_parse_oad_string(tj::text(tj::at(prot, 0)), &r->oad);
  r->type = dlt698_get_ext_type_by_string(tj::text(tj::at(prot, 1)));
  r->pos = tj::num(tj::at(prot, 2));
  r->data_len = static_cast<uint8_t>(tj::num(tj::at(prot, 3)));
  PROTO_LOG(LOG_DEBUG, "dlt698 poll list[%d], oi:0x%04x, attr:%u, index:%u, pos:%d, data_len=%d, type = %d", idx,
            r->oad.oi, r->oad.attr, r->oad.index, r->pos, r->data_len, r->type);
  return fit(std::move(r));
}

// The new object belongs to the caller. point_json and poll_json hand it to their own object,
// which frees it together with the rest.
cJSON *oad_json(const dlt698_oad_t &o) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "oi", o.oi);
  cJSON_AddNumberToObject(j, "attr", o.attr);
  cJSON_AddNumberToObject(j, "index", o.index);
  return j;
}

// The cast is unchecked: p must be a record made by this family's point_rule, as poll_json needs
// one made by poll_record.
cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const dlt698_rw_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddItemToObject(j, "oad", oad_json(r->oad));
  cJSON_AddNumberToObject(j, "index", r->index);
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const dlt698_poll_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddItemToObject(j, "oad", oad_json(r->oad));
  cJSON_AddNumberToObject(j, "type", r->type);
  cJSON_AddNumberToObject(j, "pos", r->pos);
  cJSON_AddNumberToObject(j, "data_len", r->data_len);
  return j;
}

// Parses the address text and gives the result to the device. On false nothing is attached to the
// device, and the business log says that it will not be created.
bool device_address(device_t *dev, const char *addr) {
  std::unique_ptr<dlt698_dev_attr> a = creat_dlt698_dev_attr(addr);
  if (!a) {
    PROTO_LOG(LOG_ERR, "dlt698 device:%s, creat_dlt698_dev_attr error!!!", dev->no);
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]DLT698地址异常,dev->addr length:%d, 将不会创建此设备", dev->no,
                addr ? static_cast<int>(std::strlen(addr)) : 0);
    return false;
  }
  // The move passes ownership on, so a is empty after this line.
  vb::tagdb::hold_address(dev, std::move(a));
  PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  const char *name = chan->channel;
  // A colon marks a "host:port" name, which this family refuses by returning an empty pointer
  // instead of a transport record.
  if (std::strchr(name, ':') != nullptr) {
    PROTO_LOG(LOG_ERR, "dlt698 only supports RS485 uart, tcp is not supported: %s", name);
    return nullptr;
  }
  auto r = std::make_shared<dlt698_proto_t>();
  r->dev_or_ip = name;
  PROTO_LOG(LOG_DEBUG, "channel info:proto=dlt698, uart=%s", name);
  return r;
}

// The value index is not compared, so several points that take different values of one reply share
// the block of their OAD.
bool block_matches(const void *block, const void *rule, bool) {
  return dlt698_oad_equal(&static_cast<const dlt698_poll_info_t *>(block)->oad,
                          &static_cast<const dlt698_rw_info_t *>(rule)->oad) == 1;
}

}  // namespace

const protocol_family *dlt698_family() {
  // The table is built on the first call and lives until the program ends, so callers may keep the
  // pointer. Designated initializers must stay in the order in which protocol_family declares its
  // members.
  static const protocol_family f{
      .name = "dlt698",
      .types = {PROTOCOL_TYPE_DLT698},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .channel = {.function = dlt698_channel},
      .adapters = {&dlt698_meter_adp},
  };
  return &f;
}
