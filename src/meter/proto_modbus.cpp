// The Modbus family's table: register rules and poll blocks of templates,
// the device's slave address, the channel's transport, the binding of
// blocks and tags, and the channel function with the shared-meter receiver
// before it.
#include "meter/proto_modbus.h"

#include <cstdlib>
#include <cstring>

#include "meter/meter_adapters.h"
#include "meter/meter_sharing.h"
#include "meter/modbus_channel.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::rule_result;

namespace {

// The sum of address and base is held in a long and compared with this limit before it is narrowed
// to the 16-bit reg_addr. Narrowed first, 65536 would wrap to 0 and poll another register.
constexpr long kModbusAddrMax = 0xFFFF;

// A Modbus address of the template plus the device's base address, or -1
// when the first or the last of its count registers (or bits) lies
// outside 0..0xFFFF.
long modbus_address(const cJSON *text, const device_t *dev, long count) {
  const long a = static_cast<long>(tj::addr(text)) + dev->base_addr;
  // The last address is a + count - 1: with a = 65535 one register fits, while two would end at
  // 65536 and give -1.
  if (a < 0 || a + count - 1 > kModbusAddrMax) return -1;
  return a;
}

// Builds the register rule of a point. Elements 0 to 3 are function code, address, data type and
// byte order; a read rule adds first bit, bit count and the inversion flag.
rule_result point_rule(cJSON *prot, const device_t *dev, int, bool write, int idx) {
  // These are minimum sizes: further elements are ignored, so a write rule may also be given in
  // the longer read form.
  const int need = write ? 4 : 7;
  if (tj::size(prot) < need) {
    if (write)
      PROTO_LOG(LOG_DEBUG, "invalid write reg :%d", idx);
    else
      PROTO_LOG(LOG_WARNING, "invalid read reg :%d", idx);
    return no_fit();
  }
  const uint8_t fc = static_cast<uint8_t>(tj::num(tj::at(prot, 0)));
  const DATA_TYPE type = get_type_by_string(tj::text(tj::at(prot, 2)));
  const DATA_ORDER order = get_order_by_string(tj::text(tj::at(prot, 3)));
  // A bit function code takes one address whatever the byte order says. For the others the order
  // gives 1, 2 or 4 registers, so a two-register value at 65535 is refused below.
  const long regs = modbus_func_is_bits(fc) ? 1 : modbus_value_registers(order);
  const long addr = modbus_address(tj::at(prot, 1), dev, regs);
  if (addr < 0) {
    PROTO_LOG(LOG_ERR, "device %s %s reg %d refused: address %s plus base address %d (%ld registers) lies beyond 0xFFFF",
              dev->no, write ? "write" : "read", idx, tj::text(tj::at(prot, 1)) ? tj::text(tj::at(prot, 1)) : "",
              dev->base_addr, regs);
    return no_fit();
  }
  auto r = alloc_rec<modbus_reg_info_t>(write ? "modbus_write_info" : "modbus_read_info");
  if (!r) return {true, nullptr};
  // head records which kind of rule this is; point_json relies on it to decide whether the bit
  // fields are written.
  r->head = write ? 0 : 1;
  r->func_code = fc;
  r->reg_addr = static_cast<uint16_t>(addr);
  r->data_type = type;
  r->data_order = order;
  if (!write) {
    r->bit_st = tj::num(tj::at(prot, 4));
    r->bit_len = tj::num(tj::at(prot, 5));
    r->reversal = tj::num(tj::at(prot, 6));
    PROTO_LOG(LOG_DEBUG,
              "******func_code:%d, reg_addr:0x%04x data_type:%d data_order:%d bit_st:%d bit_len:%d reversal:%d",
              r->func_code, r->reg_addr, r->data_type, r->data_order, r->bit_st, r->bit_len, r->reversal);
  } else {
    PROTO_LOG(LOG_DEBUG, "******func_code:%d, reg_addr:0x%04x data_type:%d data_order:%d", r->func_code,
              r->reg_addr, r->data_type, r->data_order);
  }
  return fit(std::move(r));
}

// Builds a poll block from function code, first address and count. Count and address range are
// both checked before the record is allocated, so a refused block leaves nothing to free.
rule_result poll_record(cJSON *prot, const device_t *dev, int, const void *, int idx) {
  if (tj::size(prot) < 3) {
    PROTO_LOG(LOG_DEBUG, "invalid number of poll params at %d", idx);
    return no_fit();
  }
  const uint8_t fc = static_cast<uint8_t>(tj::num(tj::at(prot, 0)));
  const int count = tj::num(tj::at(prot, 2));
  const int max = modbus_max_read_count(fc);
  // The count must be checked before the address: modbus_address derives the last address from it,
  // and a count of 0 would put that before the first. The limit also makes the later cast to
  // uint16_t lossless.
  if (count < 1 || count > max) {
    PROTO_LOG(LOG_ERR, "device %s poll list[%d] refused: count %d of function code %d outside 1..%d", dev->no, idx,
              count, fc, max);
    return no_fit();
  }
  // With a base address of 0, a block at 65500 may hold 36 registers (the last is 65535); a count
  // of 37 is refused.
  const long addr = modbus_address(tj::at(prot, 1), dev, count);
  if (addr < 0) {
    PROTO_LOG(LOG_ERR, "device %s poll list[%d] refused: address %s plus base address %d, %d %s, lies beyond 0xFFFF",
              dev->no, idx, tj::text(tj::at(prot, 1)) ? tj::text(tj::at(prot, 1)) : "", dev->base_addr, count,
              modbus_func_is_bits(fc) ? "bits" : "registers");
    return no_fit();
  }
  auto r = alloc_rec<modbus_poll_info_t>("modbus_poll");
  if (!r) return {true, nullptr};
  r->func_code = fc;
  r->size = static_cast<uint16_t>(count);
  r->reg_addr = static_cast<uint16_t>(addr);
  PROTO_LOG(LOG_DEBUG, "modbus poll list[%d], func_code:%d, reg_addr:0x%04x, size=%d", idx, r->func_code,
            r->reg_addr, r->size);
  return fit(std::move(r));
}

cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const modbus_reg_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "head", r->head);
  cJSON_AddNumberToObject(j, "func_code", r->func_code);
  cJSON_AddNumberToObject(j, "reg_addr", r->reg_addr);
  cJSON_AddNumberToObject(j, "data_type", r->data_type);
  cJSON_AddNumberToObject(j, "data_order", r->data_order);
  // A write rule carries no bit fields from its template, so they are left out of its JSON.
  if (r->head == 1) {
    cJSON_AddNumberToObject(j, "bit_st", r->bit_st);
    cJSON_AddNumberToObject(j, "bit_len", r->bit_len);
    cJSON_AddNumberToObject(j, "reversal", r->reversal);
  }
  return j;
}

// The tag list and the index are left out, because they are set by the later binding and not by
// the template.
cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const modbus_poll_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "func_code", r->func_code);
  cJSON_AddNumberToObject(j, "reg_addr", r->reg_addr);
  cJSON_AddNumberToObject(j, "size", r->size);
  return j;
}

// The whole text as a number: "0x" and hexadecimal digits, or decimal
// digits. false for anything else (also for an empty text).
bool whole_number(const char *t, uint32_t *out) {
  // Reading t[1] is within the text, because it happens only after t[0] was found to be '0', so at
  // worst it is the terminator.
  const bool hex = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const char *d = hex ? t + 2 : t;
  // A bare "0x" is refused here as well. Ten decimal digits are at most 9999999999, so strtoull
  // below cannot overflow its 64-bit result.
  if (*d == '\0' || std::strlen(d) > (hex ? 8u : 10u)) return false;
  // strtoull alone would accept leading blanks, a sign or trailing text. This check refuses "-1",
  // " 5" and "12a" before it is called.
  for (const char *p = d; *p; ++p)
    if (hex ? tj::hex_nibble(*p) < 0 : (*p < '0' || *p > '9')) return false;
  const unsigned long long v = std::strtoull(d, nullptr, hex ? 16 : 10);
  // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 is refused.
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The slave address: 1 when none is given.
bool device_address(device_t *dev, const char *addr) {
  // A missing address is no failure: the device is kept with slave address 1 and a warning. Only a
  // text that is present but unusable makes the function return false.
  if (addr == nullptr || *addr == '\0') {
    DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]MODBUS地址异常使用默认值1", dev->no);
    vb::tagdb::hold_address_number(dev, 1);
    return true;
  }
  // A text that is no number would poll the broadcast address 0 on a
  // serial line, and an address above 255 another slave than meant.
  uint32_t v = 0;
  // v is compared only after a successful parse. "0x10" gives 16 and "255" passes, while "256" and
  // "1a" are refused.
  if (!whole_number(addr, &v) || v > 255) {
    PROTO_LOG(LOG_ERR, "modbus device:%s addr %s is not a slave address (0 to 255)", dev->no, addr);
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]MODBUS地址[%s]无效,将不会创建此设备", dev->no, addr);
    return false;
  }
  vb::tagdb::hold_address_number(dev, v);
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  auto r = std::make_shared<modbus_proto>();
  // The name is split once for both types that may name a host; the serial cases take the unsplit
  // channel name instead.
  const vb::tagdb::host_port hp = vb::tagdb::split_host_port(chan->channel);
  switch (chan->proto_type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
      r->type = MDBUS_TCP;
      r->dev_or_ip = hp.host;
      r->port = hp.port;
      // A Modbus device on port 8080 is almost always a name written
      // without its port.
      if (!hp.has_colon) PROTO_LOG(LOG_WARNING, "modbus tcp channel %s names no port, port 8080 used", chan->channel);
      break;
    case PROTOCOL_TYPE_MODBUS_RTU:
      // The colon alone decides how RTU frames travel: "host:502" means RTU over TCP on port 502,
      // a name without a colon is a serial port.
      if (hp.has_colon) {
        r->type = MDBUS_RTU_OVER_TCP;
        r->dev_or_ip = hp.host;
        r->port = hp.port;
      } else {
        r->type = MDBUS_RTU;
        r->dev_or_ip = chan->channel;
        r->port = 0;
      }
      break;
    // Of the three types in the family's table only the reversed-CRC one is left for this branch.
    // Its name is used whole, even if it holds a colon.
    default:
      r->type = MDBUS_RTU_RCRC;
      r->dev_or_ip = chan->channel;
      r->port = 0;
      break;
  }
  PROTO_LOG(LOG_DEBUG, "channel info:proto=modbus,type=%d, ip_or_dev=%s, port=%d", r->type, r->dev_or_ip.c_str(),
            r->port);
  return r;
}

// A point belongs to the block of its function code whose range holds its
// first register.
bool in_block(const modbus_poll_info_t *b, const modbus_reg_info_t *r) {
  // The range excludes its end: a block at 100 of size 10 holds 100 to 109. The sum is computed as
  // int, so a block that ends at 65535 compares with 65536 and does not wrap.
  return b->func_code == r->func_code && b->reg_addr <= r->reg_addr && r->reg_addr < b->reg_addr + b->size;
}

bool block_matches(const void *block, const void *rule, bool) {
  return in_block(static_cast<const modbus_poll_info_t *>(block), static_cast<const modbus_reg_info_t *>(rule));
}

}  // namespace

const protocol_family *modbus_family() {
  // Besides its record functions this family fills two more entries: bind_blocks, which runs
  // modbus_channel_late_handle, and the receiver placed before the channel function. The object is
  // built once and stays valid for the life of the program.
  static const protocol_family f{
      .name = "modbus",
      .types = {PROTOCOL_TYPE_MODBUS_TCP, PROTOCOL_TYPE_MODBUS_RTU, PROTOCOL_TYPE_MODBUS_RTU_RCRC},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .bind_blocks = modbus_channel_late_handle,
      .channel = {.function = modbus_channel, .before = net_get_modbus_task},
      .adapters = {&at_at182g_meter_adp, &acrel_dtsd1352_meter_adp},
  };
  return &f;
}

// Walks the devices of the channel and the blocks of each device, and writes index and p_tag into
// the block records in place. A NULL channel is accepted and changes nothing.
int modbus_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  vb::tagdb::each_device(chan, [](channel_t *c, device_t *dev) {
    vb::tagdb::each_block(c, dev, false, [dev](void *rec, std::size_t index) {
      auto *b = static_cast<modbus_poll_info_t *>(rec);
      b->index = static_cast<int>(index);
      // The tags are chosen with in_block, the same test block_matches uses, so both agree on
      // which block carries a point. The list is assigned, not extended, so a second run does not
      // add tags twice.
      b->p_tag = vb::tagdb::block_tags(dev, [b](const tag_t *t, bool) {
        return in_block(b, static_cast<const modbus_reg_info_t *>(t->proto_ptr));
      });
      for (tag_t *t : b->p_tag) {
        const auto *r = static_cast<const modbus_reg_info_t *>(t->proto_ptr);
        PROTO_LOG(LOG_INFO, "--->tag:%s, func_code=0x%08x, reg_addr=0x%04x", t->name, r->func_code, r->reg_addr);
      }
    });
  });
  return 0;
}
