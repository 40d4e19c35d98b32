/*
 * Converts between tag values and raw frame bytes, using one table of byte shifts for both
 * directions. A protocol's rule is first reduced to a frame_field, whose type and order give a
 * byte count that is checked against the buffer before a byte is touched. Decoding gathers the
 * bytes into a 64-bit pattern and reads it by type; encoding takes the number from the tag's write
 * cache, offset and scale and spreads its bits with the same shifts.
 */
#include "fieldbus/frame_codec.h"

#include <bit>
#include <cmath>

#include "common/codec.h"
#include "fieldbus/proto_can.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_ydt1363.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"

namespace vb::fieldbus {

namespace {

// An order's bytes: for each byte of the field in frame order, the shift
// that puts it in place in the value.
struct order_layout {
  int bytes = 0;
  int shift[8] = {};
};

// From the frame bytes that form the value, most significant first (digit
// k is the index of a frame byte).
constexpr order_layout layout_of(const char *msb_first) {
  order_layout l;
  while (msb_first[l.bytes] != '\0') ++l.bytes;
  // The leading digit gets the highest shift. For "1032", byte 1 gets 24, byte 0 gets 16, byte 3
  // gets 8 and byte 2 gets 0, so 12 34 56 78 in the frame reads as 0x34127856.
  for (int k = 0; k < l.bytes; ++k) l.shift[msb_first[k] - '0'] = 8 * (l.bytes - 1 - k);
  return l;
}

// Indexed by DATA_ORDER: A, AB, BA, ABCD, DCBA, BADC, CDAB, ABCDEFGH,
// GHEFCDAB, BADCFEHG, HGFEDCBA.
constexpr order_layout kOrders[ORDER_MAX] = {
    layout_of("0"),        layout_of("10"),       layout_of("01"),       layout_of("1032"),
    layout_of("2301"),     layout_of("0123"),     layout_of("3210"),     layout_of("10325476"),
    layout_of("76543210"), layout_of("01234567"), layout_of("67452301"),
};

// Each byte is widened to 64 bits before the shift, because shifts reach 56 and would overflow an
// int.
uint64_t assemble(const uint8_t *at, const order_layout &l) {
  uint64_t v = 0;
  for (int j = 0; j < l.bytes; ++j) v |= uint64_t{at[j]} << l.shift[j];
  return v;
}

// The inverse of assemble; the cast keeps the low eight bits of each shifted copy, so bits above
// the field's width are dropped.
void lay_out(uint64_t raw, const order_layout &l, uint8_t *at) {
  for (int j = 0; j < l.bytes; ++j) at[j] = static_cast<uint8_t>(raw >> l.shift[j]);
}

tag_value_t int_value(int64_t v) { return {TYPE_TAG_INT, 0, {.to_int = v}, {}}; }
tag_value_t double_value(double v) { return {TYPE_TAG_FLOAT, 0, {.to_float = v}, {}}; }

// The narrowing cast extends the sign: 0xFFFE in two bytes gives -2. Eight-byte values become
// doubles, which are exact only up to 2^53.
tag_value_t signed_value(uint64_t u, int n) {
  switch (n) {
    case 1: return int_value(static_cast<int8_t>(u));
    case 2: return int_value(static_cast<int16_t>(u));
    case 4: return int_value(static_cast<int32_t>(u));
    default: return double_value(static_cast<double>(static_cast<int64_t>(u)));
  }
}

// Four bytes still fit the signed 64-bit integer, so 0xFFFFFFFF stays 4294967295; eight bytes may
// not, hence the double.
tag_value_t unsigned_value(uint64_t u, int n) {
  return n == 8 ? double_value(static_cast<double>(u)) : int_value(static_cast<int64_t>(u));
}

bool bits_fit(const frame_field &f) { return f.bit_pos >= 0 && f.bit_len >= 1 && f.bit_pos + f.bit_len <= 16; }

// The bytes the type takes with this order, 0 when they do not go together
// (bits also when the bit field does not fit its 16-bit raw value), -1 for
// a type the codec does not handle.
int bytes_of(const frame_field &f) {
  // An order outside the table gives n = 0, which int and uint pass on as a mismatch; bool ignores
  // n and accepts such an order.
  const int n = frame_order_bytes(f.data_order);
  switch (f.data_type) {
    case TYPE_BOOL: return 1;
    case TYPE_INT:
    case TYPE_UINT: return n;
    case TYPE_FLOAT: return n >= 4 ? n : 0;
    case TYPE_BITS: return n >= 1 && n <= 2 && bits_fit(f) ? n : 0;
    default: return -1;
  }
}

void log_get_order_error(const frame_field &f, const char *tag_name) {
  const int order = static_cast<int>(f.data_order);
  switch (f.data_type) {
    case TYPE_INT: PROTO_LOG(LOG_ERR, "GET_INT order error, order=%d", order); break;
    case TYPE_UINT: PROTO_LOG(LOG_ERR, "GET_UINT order error, order=%d", order); break;
    case TYPE_FLOAT: PROTO_LOG(LOG_ERR, "GET_FLOAT order error, order=%d", order); break;
    default:
      // A one- or two-byte order is valid for bits, so here the bit range must be what was
      // refused.
      if (frame_order_bytes(f.data_order) == 1 || frame_order_bytes(f.data_order) == 2)
        PROTO_LOG(LOG_ERR, "GET_BITS field error, bit_st=%d, bit_len=%d, tag=%s", f.bit_pos, f.bit_len, tag_name);
      else
        PROTO_LOG(LOG_ERR, "GET_BITS order error, order=%d", order);
      break;
  }
}

void log_set_order_error(const frame_field &f) {
  const int order = static_cast<int>(f.data_order);
  switch (f.data_type) {
    case TYPE_INT: PROTO_LOG(LOG_ERR, "SET INT order error, order=%d", order); break;
    case TYPE_UINT: PROTO_LOG(LOG_ERR, "SET UINT order error, order=%d", order); break;
    default: PROTO_LOG(LOG_ERR, "SET FLOAT order error, order=%d", order); break;
  }
}

// Compares with len - bytes rather than adding to index, so a large index cannot overflow. Four
// bytes at index 6 of 8 fail, since 6 > 4.
bool lies_inside(int index, int bytes, int len) { return index >= 0 && len >= 0 && bytes <= len && index <= len - bytes; }

void log_past_end(const char *what, const frame_field &f, int bytes, int len, const char *tag_name) {
  PROTO_LOG(LOG_ERR, "%s: field past the end of the frame, tag=%s, index:%d, bytes:%d, frame bytes:%d", what, tag_name,
            f.byte_index, bytes, len);
}

const char *tag_key(const tag_t &tag) {
  if (tag.dev_tag_name != nullptr && tag.dev_tag_name[0] != '\0') return tag.dev_tag_name;
  return tag.name != nullptr ? tag.name : "";
}

void set_result(field_result *result, field_result r) {
  if (result != nullptr) *result = r;
}

}  // namespace

frame_field frame_field_of(const can_parser_info_s &r) {
  return {r.byte_index, r.data_type, r.data_order, r.bit_pos, r.bit_len, r.reverse != 0};
}

frame_field frame_field_of(const can_custom_info_s &r) {
  return {r.byte_index, r.data_type, r.data_order, r.bit_pos, r.bit_len, r.reverse != 0};
}

// The YD/T rule differs only in its member names; any nonzero reversal counts as true.
frame_field frame_field_of(const ydt1363_parser_info_s &r) {
  return {r.offset, r.data_type, r.data_order, r.bit_st, r.bit_len, r.reversal != 0};
}

int frame_order_bytes(DATA_ORDER order) { return order >= 0 && order < ORDER_MAX ? kOrders[order].bytes : 0; }

int frame_field_bytes(const frame_field &f) {
  const int n = bytes_of(f);
  return n > 0 ? n : 0;
}

field_result decode_frame_field(const frame_field &f, const uint8_t *buf, int len, tag_value_t *out,
                                const char *tag_name) {
  if (tag_name == nullptr) tag_name = "";
  // A null buffer counts as empty, so every field of a handled type and order ends as past_end.
  if (buf == nullptr) len = 0;
  const int n = bytes_of(f);
  if (n < 0) return field_result::type_error;
  if (n == 0) {
    log_get_order_error(f, tag_name);
    return field_result::order_error;
  }
  if (!lies_inside(f.byte_index, n, len)) {
    log_past_end("decode", f, n, len, tag_name);
    return field_result::past_end;
  }
  const uint8_t *at = buf + f.byte_index;
  // Handled before the table lookup, because a bool's order may lie outside kOrders. With reverse
  // set, a zero byte gives 1.
  if (f.data_type == TYPE_BOOL) {
    if (out != nullptr) *out = int_value((at[0] != 0) != f.reverse ? 1 : 0);
    return field_result::ok;
  }
  const order_layout &l = kOrders[f.data_order];
  tag_value_t v;
  switch (f.data_type) {
    case TYPE_INT: v = signed_value(assemble(at, l), n); break;
    case TYPE_UINT: v = unsigned_value(assemble(at, l), n); break;
    case TYPE_FLOAT:
      // The pattern is cut to 32 bits first because bit_cast needs both types to have the same
      // size.
      v = double_value(n == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(assemble(at, l))))
                              : std::bit_cast<double>(assemble(at, l)));
      break;
    default: {  // TYPE_BITS
      uint32_t raw = static_cast<uint32_t>(assemble(at, l));
      // With the one-byte order the upper eight raw bits are zero, so inverting makes them ones:
      // 0x05 becomes 0xFFFA.
      if (f.reverse) raw = ~raw & 0xFFFFu;
      // Shifts the bits above the field out of the 16-bit window, then moves the field down. With
      // bit_pos 4, bit_len 3 and raw 0x0050, the left shift by 9 gives 0xA000 and the right shift
      // by 13 gives 5.
      v = int_value(static_cast<int64_t>(((raw << (16 - f.bit_pos - f.bit_len)) & 0xFFFFu) >> (16 - f.bit_len)));
      break;
    }
  }
  if (out != nullptr) *out = v;
  return field_result::ok;
}

field_result decode_frame_tag(const frame_field &f, const uint8_t *buf, int len, tag_t *tag, uint64_t cur_ms) {
  if (tag == nullptr) return field_result::type_error;
  tag_value_t v;
  // Decodes into a local first, so a refused field never reaches proto_set_tag.
  const field_result r = decode_frame_field(f, buf, len, &v, tag_key(*tag));
  if (r == field_result::ok) proto_set_tag(tag, v, cur_ms);
  return r;
}

int encode_frame_field(const frame_field &f, const tag_t &tag, uint8_t *buf, int limit, field_result *result) {
  const int n = bytes_of(f);
  // Bits are refused here even when the field is well formed, so the order error below can only
  // concern int, uint or float.
  if (n < 0 || f.data_type == TYPE_BITS) {
    set_result(result, field_result::type_error);
    return 0;
  }
  if (n == 0) {
    log_set_order_error(f);
    set_result(result, field_result::order_error);
    return 0;
  }
  if (buf == nullptr) limit = 0;
  if (!lies_inside(f.byte_index, n, limit)) {
    log_past_end("encode", f, n, limit, tag_key(tag));
    set_result(result, field_result::past_end);
    return 0;
  }
  // Keeps an integer tag's value out of floating point, where large integers would lose their low
  // digits.
  const bool is_double = tag.data_type == TYPE_TAG_FLOAT;
  const write_number w = is_double ? write_number{true, 0, tag.write_cache.to_float()}
                                   : write_number{false, tag.write_cache.to_int(), 0.0};
  // Must come before the bool branch: NaN differs from 0.0 and would be sent as 1.
  if (is_double && std::isnan(w.d)) {
    PROTO_LOG(LOG_ERR, "write of %s refused: the value is not a number", tag_key(tag));
    set_result(result, field_result::not_number);
    return 0;
  }
  uint8_t *at = buf + f.byte_index;
  // A bool takes the cached value as it is, without offset or scale.
  if (f.data_type == TYPE_BOOL) {
    at[0] = (is_double ? w.d != 0.0 : w.i != 0) ? 1 : 0;
    set_result(result, field_result::ok);
    return 1;
  }
  const order_layout &l = kOrders[f.data_order];
  const double scale = tag.scale.load();
  switch (f.data_type) {
    case TYPE_INT:
    case TYPE_UINT:
      // Negative results travel as two's complement: -2 in the two-byte order AB is laid out as FE
      // FF.
      lay_out(static_cast<uint64_t>(
                  write_field_integer(w, tag.offset, scale, f.data_type == TYPE_INT, n, tag_key(tag), "field")),
              l, at);
      break;
    default: {  // TYPE_FLOAT
      const double d = write_field_real(w, tag.offset, scale, n, tag_key(tag), "field");
      lay_out(n == 4 ? std::bit_cast<uint32_t>(static_cast<float>(d)) : std::bit_cast<uint64_t>(d), l, at);
      break;
    }
  }
  set_result(result, field_result::ok);
  return n;
}

}  // namespace vb::fieldbus
