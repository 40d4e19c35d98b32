#include "meter/modbus_codec.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/codec.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/tag_interface.h"

namespace {

// A byte order: its byte count, and for each byte on the wire the shift
// that puts it in place in the value.
struct order_layout {
  int bytes = 0;
  int shift[8] = {};
};

// From the order's name: for each wire byte, the letter of the value byte
// that travels there ('A' the most significant).
constexpr order_layout layout_of(const char *name) {
  order_layout l;
  while (name[l.bytes] != '\0') ++l.bytes;
  for (int j = 0; j < l.bytes; ++j) l.shift[j] = 8 * (l.bytes - 1 - (name[j] - 'A'));
  return l;
}

// Indexed by DATA_ORDER.
constexpr order_layout kOrders[ORDER_MAX] = {
    layout_of("A"),        layout_of("AB"),       layout_of("BA"),       layout_of("ABCD"),
    layout_of("DCBA"),     layout_of("BADC"),     layout_of("CDAB"),     layout_of("ABCDEFGH"),
    layout_of("GHEFCDAB"), layout_of("BADCFEHG"), layout_of("HGFEDCBA"),
};

// Bytes of a value of this order: 1, 2, 4 or 8; 0 for an order outside the table.
int order_bytes(DATA_ORDER order) { return order >= 0 && order < ORDER_MAX ? kOrders[order].bytes : 0; }

bool is_bit_data(int func_code) { return modbus_func_is_bits(func_code); }

// Register i of register data (the buffer need not be aligned).
uint16_t register_at(const uint8_t *data, int i) {
  uint16_t r;
  std::memcpy(&r, data + 2 * i, sizeof r);
  return r;
}

// The value of an order's bytes from the registers at regs, as an unsigned
// number; "A" is the low byte of the first register.
uint64_t assemble(const uint8_t *regs, DATA_ORDER order) {
  if (order == ORDER_A) return register_at(regs, 0) & 0xFFu;
  const order_layout &l = kOrders[order];
  uint64_t v = 0;
  for (int j = 0; j < l.bytes; ++j) {
    const uint16_t r = register_at(regs, j / 2);
    const uint64_t wire = j % 2 == 0 ? r >> 8 : r & 0xFFu;
    v |= wire << l.shift[j];
  }
  return v;
}

// The register image of the low bytes of raw in an order; its byte count.
int lay_out(uint64_t raw, DATA_ORDER order, uint16_t out[4]) {
  if (order == ORDER_A) {
    out[0] = static_cast<uint16_t>(raw & 0xFFu);
    return 1;
  }
  const order_layout &l = kOrders[order];
  for (int j = 0; j < l.bytes; ++j) {
    const auto wire = static_cast<uint16_t>((raw >> l.shift[j]) & 0xFFu);
    out[j / 2] = static_cast<uint16_t>(out[j / 2] | (j % 2 == 0 ? wire << 8 : wire));
  }
  return l.bytes;
}

tag_value_t int_value(int64_t v) { return {TYPE_TAG_INT, 0, {.to_int = v}, {}}; }
tag_value_t double_value(double v) { return {TYPE_TAG_FLOAT, 0, {.to_float = v}, {}}; }

// A signed value of n bytes (two's complement): 8, 16 and 32 bits as an
// integer, 64 bits as a double.
tag_value_t signed_value(uint64_t u, int n) {
  switch (n) {
    case 1: return int_value(static_cast<int8_t>(u));
    case 2: return int_value(static_cast<int16_t>(u));
    case 4: return int_value(static_cast<int32_t>(u));
    default: return double_value(static_cast<double>(static_cast<int64_t>(u)));
  }
}

tag_value_t unsigned_value(uint64_t u, int n) {
  return n == 8 ? double_value(static_cast<double>(u)) : int_value(static_cast<int64_t>(u));
}

// The field of a "bits" point in word (width 8 or 16 bits): the word shifted
// up to drop the bits above the field, then down to drop those below it.
// false when the field does not fit the word.
bool bits_field(uint32_t word, int width, const modbus_reg_info_t *rule, const char *tag_name, int64_t *field) {
  const int st = rule->bit_st;
  const int n = rule->bit_len;
  if (st < 0 || n < 1 || st > width - n) {
    PROTO_LOG(LOG_ERR, "GET_BITS field error, bit_st=%d, bit_len=%d, tag=%s", st, n, tag_name);
    return false;
  }
  if (rule->reversal != 0) word = ~word & ((1u << width) - 1u);
  *field = static_cast<int64_t>(((word << (16 - st - n)) & 0xFFFFu) >> (16 - n));
  return true;
}

bool is_double_tag(const tag_t *tag) { return tag->data_type == TYPE_TAG_FLOAT; }

const char *tag_key(const tag_t *tag) { return tag->dev_tag_name[0] != '\0' ? tag->dev_tag_name : tag->name; }

write_number write_of(const tag_t *tag) {
  return is_double_tag(tag) ? write_number{true, 0, tag->write_cache.to_float()}
                            : write_number{false, tag->write_cache.to_int(), 0.0};
}

// The raw number of an integer register from the queued write value, cut
// toward zero and held inside the register's range (common/codec.h).
int64_t raw_integer(const tag_t *tag, bool is_signed, int bytes) {
  return write_field_integer(write_of(tag), tag->offset, tag->scale.load(), is_signed, bytes, tag_key(tag),
                             "register");
}

// The raw number of a floating-point register, held inside the range of
// its precision.
double raw_real(const tag_t *tag, int bytes) {
  return write_field_real(write_of(tag), tag->offset, tag->scale.load(), bytes, tag_key(tag), "register");
}

void store_point(tag_t *tag, bool read_rule, const uint8_t *data, int len, int first_addr, uint64_t now) {
  const auto *rule = static_cast<const modbus_reg_info_t *>(tag->proto_ptr);
  if (rule == nullptr) return;
  tag_value_t v;
  if (modbus_decode_point(rule, read_rule, data, len, first_addr, &v, tag->name) == 0) proto_set_tag(tag, v, now);
}

}  // namespace

int modbus_decode_point(const modbus_reg_info_t *rule, bool read_rule, const uint8_t *data, int len, int first_addr,
                        tag_value_t *out, const char *tag_name) {
  if (rule == nullptr || out == nullptr) return -1;
  if (tag_name == nullptr) tag_name = "";
  if (data == nullptr) len = 0;
  const DATA_TYPE type = rule->data_type;
  const bool bit_data = is_bit_data(rule->func_code);
  const bool decodable = type == TYPE_BOOL || (!bit_data && (type == TYPE_INT || type == TYPE_UINT ||
                                                             type == TYPE_FLOAT || (type == TYPE_BITS && read_rule)));
  if (!decodable) {
    PROTO_LOG(LOG_ERR,
              "extract data error, date type isn't supported, data_type = %d, tag=%s, fun_code:%d, start_addr:%d",
              static_cast<int>(type), tag_name, rule->func_code, rule->reg_addr);
    return -1;
  }

  const DATA_ORDER order = rule->data_order;
  const int bytes = order_bytes(order);
  const bool order_ok = type == TYPE_BOOL                      ? true
                        : type == TYPE_FLOAT                   ? bytes >= 4
                        : type == TYPE_BITS                    ? bytes >= 1 && bytes <= 2
                                                               : bytes >= 1;
  // Bits or registers the value takes; a value of a refused order reads nothing
  // but its point must still lie in the block.
  const int width = bit_data || type == TYPE_BOOL || !order_ok ? 1 : (bytes + 1) / 2;
  const int offset = static_cast<int>(rule->reg_addr) - first_addr;
  const int available = bit_data ? len : len / 2;
  if (offset < 0 || offset > available - width) {
    PROTO_LOG(LOG_ERR, "value out of block data, tag=%s, fun_code:%d, start_addr:%d, width:%d, block_addr:%d, len:%d",
              tag_name, rule->func_code, rule->reg_addr, width, first_addr, len);
    return -1;
  }
  const uint8_t *at = data + (bit_data ? offset : 2 * offset);

  switch (type) {
    case TYPE_BOOL: {
      bool on = bit_data ? at[0] != 0 : register_at(at, 0) != 0;
      if (read_rule && rule->reversal != 0) on = !on;
      *out = int_value(on ? 1 : 0);
      return 0;
    }
    case TYPE_INT:
      if (!order_ok) {
        PROTO_LOG(LOG_ERR, "GET_INT order error, order=%d", static_cast<int>(order));
        *out = int_value(0);
      } else {
        *out = signed_value(assemble(at, order), bytes);
      }
      return 0;
    case TYPE_UINT:
      if (!order_ok) {
        PROTO_LOG(LOG_ERR, "GET_UINT order error, order=%d", static_cast<int>(order));
        *out = int_value(0);
      } else {
        *out = unsigned_value(assemble(at, order), bytes);
      }
      return 0;
    case TYPE_FLOAT:
      if (!order_ok) {
        PROTO_LOG(LOG_ERR, "GET_FLOAT order error, order=%d", static_cast<int>(order));
        *out = double_value(0.0);
      } else if (bytes == 4) {
        *out = double_value(std::bit_cast<float>(static_cast<uint32_t>(assemble(at, order))));
      } else {
        *out = double_value(std::bit_cast<double>(assemble(at, order)));
      }
      return 0;
    default: {  // TYPE_BITS of a read rule
      uint32_t word = 0;
      if (!order_ok)
        PROTO_LOG(LOG_ERR, "GET_BITS order error, order=%d", static_cast<int>(order));
      else
        word = static_cast<uint32_t>(assemble(at, order));
      int64_t field;
      if (!bits_field(word, order == ORDER_A ? 8 : 16, rule, tag_name, &field)) return -1;
      *out = int_value(field);
      return 0;
    }
  }
}

int modbus_update_tags_new(modbus_poll_info_t *block, const uint8_t *data, int len) {
  if (block == nullptr) return 0;
  const uint64_t now = clock_get_ms();
  for (tag_t *tag : block->p_tag) {
    if (tag == nullptr || tag->proto_ptr == nullptr) continue;
    const bool read_rule = static_cast<const modbus_reg_info_t *>(tag->proto_ptr)->head != 0;
    store_point(tag, read_rule, data, len, block->reg_addr, now);
  }
  return 0;
}

int modbus_update_tags(device_t *dev, int func_code, int first_reg, const uint8_t *data, int len) {
  if (dev == nullptr) return 0;
  const uint64_t now = clock_get_ms();
  const int count = func_code == 1 || func_code == 2 ? len : len / 2;
  auto visit = [&](const vb::append_array<tag_t *, TAGDB_MAX_TAGS> &tags, bool read_rule) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      tag_t *tag = tags[i];
      const auto *rule = static_cast<const modbus_reg_info_t *>(tag->proto_ptr);
      if (rule == nullptr || rule->func_code != func_code) continue;
      if (rule->reg_addr < first_reg || rule->reg_addr - first_reg >= count) continue;
      store_point(tag, read_rule, data, len, first_reg, now);
    }
  };
  visit(dev->ro_tags, true);
  visit(dev->rw_tags, false);
  return 0;
}

int tag_2_modbus_data(const tag_t *tag, const modbus_reg_info_t *rule, uint16_t out[4]) {
  if (out == nullptr) return 0;
  for (int i = 0; i < 4; ++i) out[i] = 0;
  if (tag == nullptr || rule == nullptr) return 0;
  const DATA_ORDER order = rule->data_order;
  const int bytes = order_bytes(order);
  // A value that is not a number has no register image of any type.
  if (is_double_tag(tag) && std::isnan(tag->write_cache.to_float())) {
    PROTO_LOG(LOG_ERR, "write of %s refused: the value is not a number", tag_key(tag));
    return 0;
  }
  switch (rule->data_type) {
    case TYPE_BOOL:
      out[0] = (is_double_tag(tag) ? tag->write_cache.to_float() != 0.0 : tag->write_cache.to_int() != 0) ? 1 : 0;
      return 1;
    case TYPE_INT:
    case TYPE_UINT:
      if (bytes == 0) {
        if (rule->data_type == TYPE_INT)
          PROTO_LOG(LOG_ERR, "SET INT order error, order=%d", static_cast<int>(order));
        else
          PROTO_LOG(LOG_ERR, "SET UINT order error, order=%d", static_cast<int>(order));
        return 0;
      }
      return lay_out(static_cast<uint64_t>(raw_integer(tag, rule->data_type == TYPE_INT, bytes)), order, out);
    case TYPE_FLOAT: {
      if (bytes < 4) {
        PROTO_LOG(LOG_ERR, "SET FLOAT order error, order=%d", static_cast<int>(order));
        return 0;
      }
      const double d = raw_real(tag, bytes);
      const uint64_t image =
          bytes == 4 ? std::bit_cast<uint32_t>(static_cast<float>(d)) : std::bit_cast<uint64_t>(d);
      return lay_out(image, order, out);
    }
    default:
      PROTO_LOG(LOG_ERR, "write reg type error, [funcode:%d, addr:0x%x, type=%d]", rule->func_code, rule->reg_addr,
                static_cast<int>(rule->data_type));
      return 0;
  }
}
