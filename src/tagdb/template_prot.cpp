// The protocol records of template points and poll entries, one builder
// per protocol family. Each checks the "prot" array of its entry first and
// keeps nothing of an entry that does not fit.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "tagdb/proto_bmser.h"
#include "tagdb/proto_can.h"
#include "tagdb/proto_custom.h"
#include "tagdb/proto_dlt645.h"
#include "tagdb/proto_dlt698.h"
#include "tagdb/proto_iec104.h"
#include "tagdb/proto_modbus.h"
#include "tagdb/proto_ups.h"
#include "tagdb/proto_ydt1363.h"
#include "tagdb/template_internal.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::rule_result;

namespace {

constexpr long kModbusAddrMax = 0xFFFF;

// Refuses an entry. The flag tells this apart from {true, nullptr}, where the entry stands but has
// no record.
rule_result no_fit() { return {false, nullptr}; }

// Gives a value-initialised record, so fields a builder leaves alone have a defined value. A
// failed allocation gives null and a log line, and the builders turn that into {true, nullptr}:
// the entry is accepted without a record.
template <class T>
std::unique_ptr<T> alloc_rec(const char *what) {
  std::unique_ptr<T> p(new (std::nothrow) T{});
  if (!p) PROTO_LOG(LOG_ERR, "calloc err for %s", what);
  return p;
}

// Hands the record over as an accepted result. The shared_ptr<void> takes over the deleter of the
// unique_ptr<T>, so the record is destroyed as a T although its type is no longer visible; the UPS
// point records, which hold a string, depend on that. A null p gives {true, nullptr}.
template <class T>
rule_result fit(std::unique_ptr<T> p) {
  return {true, std::shared_ptr<void>(std::move(p))};
}

// A Modbus address of the template plus the device's base address, or -1
// when the first or the last of its count registers (or bits) lies
// outside 0..0xFFFF.
long modbus_address(const cJSON *text, const device_t *dev, long count) {
  // The sum is made in long, so a result outside 16 bits is seen instead of wrapped. A missing
  // address text counts as 0 and leaves the base address alone.
  const long a = static_cast<long>(tj::addr(text)) + dev->base_addr;
  // count includes the first register, hence the - 1: 0xFFFE with count 2 ends at 65535 and
  // passes, with count 3 it ends at 65536 and is refused. count must be at least 1.
  if (a < 0 || a + count - 1 > kModbusAddrMax) return -1;
  return a;
}

// ---- points --------------------------------------------------------------------

rule_result modbus_point(cJSON *prot, const device_t *dev, bool write, int idx) {
  // Elements 0 to 3 are function code, address, data type and data order; a read point adds
  // bit_st, bit_len and reversal as 4 to 6. Further elements are ignored.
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
  // The span to check comes from the data order, not the data type, and a bit function takes one
  // address whatever the order says. An order of two registers at 0xFFFF would end at 65536 and is
  // refused.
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
  // Both directions use the same record type, so head marks which one it is: 1 for read, 0 for
  // write.
  r->head = write ? 0 : 1;
  r->func_code = fc;
  // Narrowing loses nothing, as modbus_address let only 0..0xFFFF through.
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

// Takes exactly two elements, data_id as an address text and the index as a number, so a quoted
// index reads as 0.
rule_result dlt645_point(cJSON *prot, int idx) {
  if (tj::size(prot) != 2) {
    PROTO_LOG(LOG_ERR, "dlt645 reg prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  auto r = alloc_rec<dlt645_rw_info_t>("dlt645_info");
  if (!r) return {true, nullptr};
  r->data_id = tj::addr(tj::at(prot, 0));
  r->index = static_cast<uint32_t>(tj::num(tj::at(prot, 1)));
  PROTO_LOG(LOG_DEBUG, "dlt645_info[%d]:data_id=0x%x, index=%d", idx, r->data_id, r->index);
  return fit(std::move(r));
}

rule_result dlt698_point(cJSON *prot, int idx) {
  if (tj::size(prot) != 2) {
    PROTO_LOG(LOG_ERR, "dlt698 reg prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  auto r = alloc_rec<dlt698_rw_info_t>("dlt698_info");
  if (!r) return {true, nullptr};
  // The text fills r->oad, which has an index of its own; r->index below comes from element 1 and
  // is a different value.
  dlt698_parse_oad_string(tj::text(tj::at(prot, 0)), &r->oad);
  r->index = static_cast<uint32_t>(tj::num(tj::at(prot, 1)));
  PROTO_LOG(LOG_DEBUG, "dlt698_info[%d]:oi=0x%04x, attr=%u, index=%u, value index=%u", idx, r->oad.oi, r->oad.attr,
            r->oad.index, r->index);
  return fit(std::move(r));
}

// Read and write points give different record types behind the same untyped pointer, so whoever
// reads the record later must know the direction, as template_to_json does by passing it to the
// family's hook.
rule_result ups_point(cJSON *prot, bool write, int idx) {
  const char *cmd = tj::text(tj::at(prot, 0));
  if (write) {
    if (tj::size(prot) != 2) {
      PROTO_LOG(LOG_ERR, "ups write reg prot cfg error!!! prot len = %d", tj::size(prot));
      return no_fit();
    }
    auto r = alloc_rec<ups_down_info_t>("ups_down_info");
    if (!r) return {true, nullptr};
    r->cmd = cmd ? cmd : "";
    r->need_par = tj::num(tj::at(prot, 1));
    PROTO_LOG(LOG_DEBUG, "ups_down_info[%d]:cmd=%s, need_par=%d", idx, r->cmd.c_str(), r->need_par);
    return fit(std::move(r));
  }
  if (tj::size(prot) != 5) {
    PROTO_LOG(LOG_ERR, "ups read reg prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  auto r = alloc_rec<ups_up_info_t>("ups_up_info");
  if (!r) return {true, nullptr};
  r->cmd = cmd ? cmd : "";
  r->type = analysis_ups_type(tj::text(tj::at(prot, 1)));
  r->pos = tj::num(tj::at(prot, 2));
  r->bit_pos = tj::num(tj::at(prot, 3));
  PROTO_LOG(LOG_DEBUG, "ups_up_info[%d]:cmd=%s, type=%d, pos=%d, bit_pos=%d", idx, r->cmd.c_str(), r->type, r->pos,
            r->bit_pos);
  return fit(std::move(r));
}

rule_result bmser_point(cJSON *prot, int idx) {
  if (tj::size(prot) != 6) {
    PROTO_LOG(LOG_ERR, "bmser reg prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  auto r = alloc_rec<bmser_parser_info_t>("bmser_info");
  if (!r) return {true, nullptr};
  // The two identifiers are address texts, the type is a name and the last three are plain
  // numbers; a bare number as block_id would read as 0.
  r->block_id = tj::addr(tj::at(prot, 0));
  r->sub_id = static_cast<uint16_t>(tj::addr(tj::at(prot, 1)));
  r->type = bmser_protocol_to_type(tj::text(tj::at(prot, 2)));
  r->bit_pos = static_cast<uint16_t>(tj::num(tj::at(prot, 3)));
  r->bit_len = static_cast<uint16_t>(tj::num(tj::at(prot, 4)));
  r->reverse = static_cast<uint8_t>(tj::num(tj::at(prot, 5)));
  // No element supplies byte_index; -1 cannot be taken for a position, as 0 could.
  r->byte_index = -1;
  PROTO_LOG(LOG_DEBUG, "bmser_info[%d]:block_id=0x%08x, sub_id=0x%04x, type=%d, bit_pos=%u, bit_len=%u, reverse=%u",
            idx, r->block_id, r->sub_id, r->type, r->bit_pos, r->bit_len, r->reverse);
  return fit(std::move(r));
}

// The information object address: "0x" hexadecimal, a leading 0 octal,
// else decimal. -1 when it is missing, does not read whole as a number or
// lies outside the three octets of an address.
int iec104_ioa(const cJSON *j) {
  const char *t = tj::text(j);
  if (t == nullptr) return -1;
  const int saved = errno;
  // strtol reports overflow through errno and does not clear it on success, so it is zeroed first;
  // the old value is put back for the caller.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(t, &end, 0);
  // The first test refuses an empty text, the second one with trailing characters. "0x10" gives
  // 16, "010" gives 8, "12x" and "-1" give -1.
  const bool ok = end != t && *end == '\0' && errno == 0 && v >= 0 && v <= IEC104_IOA_MAX;
  errno = saved;
  if (!ok) {
    PROTO_LOG(LOG_ERR, "invalid IEC104 address: %s", t);
    return -1;
  }
  return static_cast<int>(v);
}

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
  // The whole name must match, case included, so "float" does not catch "floatn" and the order of
  // the table has no effect; "Float" gives -1.
  for (const auto &k : kTypes)
    if (std::strcmp(t, k.name) == 0) return k.type;
  PROTO_LOG(LOG_ERR, "invalid IEC104 type: %s", t);
  return -1;
}

// Unlike the other point builders here it does not look at the size: a missing or invalid element
// leaves -1 in its field and the point is still accepted.
rule_result iec104_point(cJSON *prot, int idx) {
  auto r = alloc_rec<iec104_reg_info_t>("iec104_info");
  if (!r) return {true, nullptr};
  r->ioa_addr = iec104_ioa(tj::at(prot, 0));
  r->ioa_type = iec104_type(tj::at(prot, 1));
  PROTO_LOG(LOG_DEBUG, "iec104_info[%d]:ioa_addr=%d, ioa_type=%d", idx, r->ioa_addr, r->ioa_type);
  return fit(std::move(r));
}

// ---- poll entries ------------------------------------------------------------------

rule_result modbus_poll(cJSON *prot, const device_t *dev, int idx) {
  if (tj::size(prot) < 3) {
    PROTO_LOG(LOG_DEBUG, "invalid number of poll params at %d", idx);
    return no_fit();
  }
  const uint8_t fc = static_cast<uint8_t>(tj::num(tj::at(prot, 0)));
  const int count = tj::num(tj::at(prot, 2));
  const int max = modbus_max_read_count(fc);
  // This must come before modbus_address, which relies on a count of at least 1. With count 0,
  // address 65536 would end at 65535, pass the check and become 0 once narrowed to 16 bits.
  if (count < 1 || count > max) {
    PROTO_LOG(LOG_ERR, "device %s poll list[%d] refused: count %d of function code %d outside 1..%d", dev->no, idx,
              count, fc, max);
    return no_fit();
  }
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

// The type is given by name and looked up, the position and length are numbers. data_len is stored
// in eight bits, so a template must keep the length within 0..255.
rule_result dlt645_poll(cJSON *prot, int idx) {
  if (tj::size(prot) != 4) {
    PROTO_LOG(LOG_ERR, "dlt645_poll prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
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

// Same four elements as dlt645_poll except the first, which is a text parsed into oi, attr and
// index rather than a single number.
rule_result dlt698_poll(cJSON *prot, int idx) {
  if (tj::size(prot) != 4) {
    PROTO_LOG(LOG_ERR, "dlt698_poll prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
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

rule_result ups_poll(cJSON *prot, const device_t *dev, int idx) {
  if (tj::size(prot) != 1) {
    PROTO_LOG(LOG_ERR, "ups_poll prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  // The block is matched with its points over the command's length, so an
  // empty command would take every point and a cut one would be sent as
  // another command.
  const char *cmd = tj::text(tj::at(prot, 0));
  // A missing command counts as length 0, so the check below refuses it together with the empty
  // one.
  const std::size_t n = cmd ? std::strlen(cmd) : 0;
  if (n == 0 || n > static_cast<std::size_t>(UPS_POLL_CMD_MAX)) {
    PROTO_LOG(LOG_ERR, "device %s ups poll list[%d] refused: the command must have 1 to %d characters: %s", dev->no,
              idx, UPS_POLL_CMD_MAX, cmd ? cmd : "(none)");
    return no_fit();
  }
  auto r = alloc_rec<ups_poll_info_t>("ups_poll");
  if (!r) return {true, nullptr};
  // n + 1 copies the terminator too, so the command can be logged with %s, while cmd_len leaves it
  // out: "ABC" copies 4 bytes and gives 3. The cmd buffer must therefore have room for
  // UPS_POLL_CMD_MAX + 1 bytes.
  std::memcpy(r->cmd, cmd, n + 1);
  r->cmd_len = static_cast<int>(n);
  PROTO_LOG(LOG_DEBUG, "ups poll list[%d], cmd:%s, cmd_len:%d", idx, r->cmd, r->cmd_len);
  return fit(std::move(r));
}

rule_result bmser_poll(cJSON *prot, int idx) {
  if (tj::size(prot) != 3) {
    PROTO_LOG(LOG_ERR, "bmser_poll prot cfg error!!! prot len = %d", tj::size(prot));
    return no_fit();
  }
  auto r = alloc_rec<bmser_poll_info_t>("bmser_poll");
  if (!r) return {true, nullptr};
  r->block_id = tj::addr(tj::at(prot, 0));
  r->sub_id = static_cast<uint16_t>(tj::addr(tj::at(prot, 1)));
  r->sub_num = static_cast<uint16_t>(tj::num(tj::at(prot, 2)));
  PROTO_LOG(LOG_DEBUG, "bmser poll list[%d], block_id:0x%08x, sub_id:0x%04x, sub_num=%d", idx, r->block_id,
            r->sub_id, r->sub_num);
  return fit(std::move(r));
}

rule_result iec104_poll(cJSON *prot, int idx) {
  auto r = alloc_rec<proto_iec104_poll>("iec104_poll");
  if (!r) return {true, nullptr};
  cJSON *kind = tj::at(prot, 0);
  // An element that is missing or not a number gives 0, and the entry is still accepted.
  r->iec104_id = cJSON_IsNumber(kind) ? static_cast<uint32_t>(kind->valueint) : 0;
  PROTO_LOG(LOG_DEBUG, "iec104 poll list[%d], iec104_id:%u", idx, r->iec104_id);
  return fit(std::move(r));
}

}  // namespace

namespace vb::tagdb {

// Picks the builder by protocol; variants that share a record type share a builder. A missing prot
// has size 0, so the branches that check the size refuse it. The result owns the record, and idx
// serves log lines only.
rule_result build_point_rule(cJSON *prot, const device_t *dev, int prot_type, bool write, int idx) {
  switch (prot_type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
    case PROTOCOL_TYPE_MODBUS_RTU:
    case PROTOCOL_TYPE_MODBUS_RTU_RCRC:
      return modbus_point(prot, dev, write, idx);
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997:
      return dlt645_point(prot, idx);
    case PROTOCOL_TYPE_DLT698:
      return dlt698_point(prot, idx);
    case PROTOCOL_TYPE_UPS:
      return ups_point(prot, write, idx);
    case PROTOCOL_TYPE_BMSER_BIN:
      return bmser_point(prot, idx);
    case PROTOCOL_TYPE_IEC104_CLIENT:
      return iec104_point(prot, idx);
    case PROTOCOL_TYPE_CAN:
      // CAN takes seven or more elements, custom below exactly seven; the size is checked here,
      // before the creat_ function gets the array.
      if (tj::size(prot) < 7) {
        PROTO_LOG(LOG_ERR, "can reg prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      return fit(creat_can_parser_info(prot));
    case PROTOCOL_TYPE_CUSTOM:
      if (tj::size(prot) != 7) {
        PROTO_LOG(LOG_ERR, "custom reg prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      return fit(creat_custom_parser_info(prot));
    case PROTOCOL_TYPE_YDT1363_2014:
      if (tj::size(prot) < 7) {
        PROTO_LOG(LOG_ERR, "ydt1363 reg prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      return fit(creat_ydt1363_parser_info(prot));
    // The point is accepted with no rule, and template_to_json then shows its rule as null.
    default:  // none, script, ems, opcua, lc: points without a rule
      return {true, nullptr};
  }
}

// Counterpart of build_point_rule for poll entries. ydt matters only for YDT1363, dev only for
// Modbus, UPS and YDT1363.
rule_result build_poll_record(cJSON *prot, const device_t *dev, int prot_type, const ydt1363_user_def_s *ydt,
                              int idx) {
  switch (prot_type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
    case PROTOCOL_TYPE_MODBUS_RTU:
    case PROTOCOL_TYPE_MODBUS_RTU_RCRC:
      return modbus_poll(prot, dev, idx);
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997:
      return dlt645_poll(prot, idx);
    case PROTOCOL_TYPE_DLT698:
      return dlt698_poll(prot, idx);
    case PROTOCOL_TYPE_UPS:
      return ups_poll(prot, dev, idx);
    case PROTOCOL_TYPE_BMSER_BIN:
      return bmser_poll(prot, idx);
    case PROTOCOL_TYPE_IEC104_CLIENT:
      return iec104_poll(prot, idx);
    case PROTOCOL_TYPE_CAN:
      if (tj::size(prot) < 1) {
        PROTO_LOG(LOG_ERR, "cam_poll prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      return fit(creat_can_poll_info(prot));
    case PROTOCOL_TYPE_CUSTOM:
      if (tj::size(prot) < 1) {
        PROTO_LOG(LOG_ERR, "custom_poll prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      return fit(creat_custom_poll_info(prot));
    case PROTOCOL_TYPE_YDT1363_2014:
      if (tj::size(prot) < 3) {
        PROTO_LOG(LOG_ERR, "ydt1363_poll prot cfg error!!! prot len = %d", tj::size(prot));
        return no_fit();
      }
      // dev->proto_ptr is untyped and is read here as uint32_t data, so for this protocol it must
      // point at data of that type when the poll entries are built.
      return fit(creat_ydt1363_poll_info(prot, ydt, static_cast<const uint32_t *>(dev->proto_ptr), dev->no));
    // A poll entry of such a protocol is refused, while build_point_rule accepts its points
    // without a rule.
    default:
      PROTO_LOG(LOG_WARNING, "unspported type of protocol");
      return no_fit();
  }
}

}  // namespace vb::tagdb
