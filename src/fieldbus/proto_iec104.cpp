// The IEC 104 client family's table: information objects and command types
// of templates, the device's common address, the channel's outstation and
// its channel function.
#include "fieldbus/proto_iec104.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/codec.h"
#include "fieldbus/iec104_channel.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::rule_result;

namespace {

// The information object address: "0x" hexadecimal, a leading 0 octal,
// else decimal. -1 when it is missing, does not read whole as a number or
// lies outside the three octets of an address.
int iec104_ioa(const cJSON *j) {
  const char *t = tj::text(j);
  if (t == nullptr) return -1;
  // strtol reports overflow only through errno and never clears it, so errno is zeroed before the
  // call. The caller's value is put back afterwards, which keeps this parse from disturbing an
  // error still being examined.
  const int saved = errno;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(t, &end, 0);
  // Each part rejects a different input: empty text leaves end at t, "12a" stops at the "a", and
  // 16777216 is one above the three-octet limit. "0x10" passes as 16 and "010" as 8.
  const bool ok = end != t && *end == '\0' && errno == 0 && v >= 0 && v <= IEC104_IOA_MAX;
  errno = saved;
  if (!ok) {
    PROTO_LOG(LOG_ERR, "invalid IEC104 address: %s", t);
    return -1;
  }
  return static_cast<int>(v);
}

// Matches the whole word, case included, so "Float" is refused. Both failures give -1, but only an
// unknown word is logged; a missing one is silent.
int iec104_type(const cJSON *j) {
  const char *t = tj::text(j);
  if (t == nullptr) return -1;
  static const struct {
    const char *name;
    int type;
  } kTypes[] = {{"bool", IEC104_TYPE_SINGLE_COMMAND},
                {"int16", IEC104_TYPE_SCALED},
                {"float", IEC104_TYPE_FLOAT},
                {"floatn", IEC104_TYPE_NORMALISED}};
  for (const auto &k : kTypes)
    if (std::strcmp(t, k.name) == 0) return k.type;
  PROTO_LOG(LOG_ERR, "invalid IEC104 type: %s", t);
  return -1;
}

// Does not check the array's length. A missing or unreadable element is stored as -1 and the point
// is kept, so users of the record must test both fields for -1. Read and write points get the same
// record.
rule_result point_rule(cJSON *prot, const device_t *, int, bool, int idx) {
  auto r = alloc_rec<iec104_reg_info_t>("iec104_info");
  if (!r) return {true, nullptr};
  r->ioa_addr = iec104_ioa(tj::at(prot, 0));
  r->ioa_type = iec104_type(tj::at(prot, 1));
  PROTO_LOG(LOG_DEBUG, "iec104_info[%d]:ioa_addr=%d, ioa_type=%d", idx, r->ioa_addr, r->ioa_type);
  return fit(std::move(r));
}

rule_result poll_record(cJSON *prot, const device_t *, int, const void *, int idx) {
  auto r = alloc_rec<proto_iec104_poll>("iec104_poll");
  if (!r) return {true, nullptr};
  cJSON *kind = tj::at(prot, 0);
  // Anything that is not a JSON number becomes 0, which selects the general interrogation. A
  // fraction is truncated first, so 0.5 also ends up as 0.
  r->iec104_id = cJSON_IsNumber(kind) ? static_cast<uint32_t>(kind->valueint) : 0;
  PROTO_LOG(LOG_DEBUG, "iec104 poll list[%d], iec104_id:%u", idx, r->iec104_id);
  return fit(std::move(r));
}

cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const iec104_reg_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "ioa_addr", r->ioa_addr);
  cJSON_AddNumberToObject(j, "ioa_type", r->ioa_type);
  return j;
}

cJSON *poll_json(const void *p, int) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "iec104_id", static_cast<const proto_iec104_poll *>(p)->iec104_id);
  return j;
}

// The common address: 1 when none is given.
bool device_address(device_t *dev, const char *addr) {
  const bool empty = addr == nullptr || *addr == '\0';
  if (empty) DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]IEC104地址异常,使用默认地址1", dev->no);
  const uint32_t v = empty ? 1 : analysis_addr(const_cast<char *>(addr));
  // The address goes into its own heap uint32_t, and ownership passes to the device with the move
  // of the unique_ptr.
  vb::tagdb::hold_address(dev, std::make_unique<uint32_t>(v));
  PROTO_LOG(LOG_ERR, "IEC104 client, dev->proto_ptr: dev_addr=%u", v);
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  // The record holds two mutexes and cannot be copied, so it is built in place and shared by
  // pointer. Only the host and port are filled in; the connection state starts closed and the
  // pending queue empty.
  auto r = std::make_shared<iec104_proto>();
  const vb::tagdb::host_port hp = vb::tagdb::split_host_port(chan->channel);
  r->iec104_ip = hp.host;
  r->iec104_port = hp.port;
  return r;
}

}  // namespace

// Tags of this family belong to no poll block, so the table sets blockless and gives neither
// block_matches nor bind_blocks.
const protocol_family *iec104_family() {
  static const protocol_family f{
      .name = "iec104",
      .types = {PROTOCOL_TYPE_IEC104_CLIENT},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .blockless = true,
      .channel = {.function = iec104_client_channel, .after_return = after_return_t::always_check},
  };
  return &f;
}
