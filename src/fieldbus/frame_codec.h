// The value codec of raw frame bytes, shared by the CAN, custom and YD/T
// 1363 channels: one tag's field read out of received bytes into a tag
// value, and a tag's pending write value laid into bytes of a request.
//
// Byte orders (DATA_ORDER) name the bytes inside 16-bit words. With b0 the
// byte at the field's position, b1 the next and so on, the value (most
// significant byte first) is:
//   A b0 | AB b1 b0 | BA b0 b1 | ABCD b1 b0 b3 b2 | DCBA b2 b3 b0 b1 |
//   BADC b0 b1 b2 b3 | CDAB b3 b2 b1 b0 | ABCDEFGH b1 b0 b3 b2 b5 b4 b7 b6 |
//   GHEFCDAB b7 .. b0 | BADCFEHG b0 .. b7 | HGFEDCBA b6 b7 b4 b5 b2 b3 b0 b1
// So "AB" is a two-byte value sent low byte first, "BA" high byte first.
// These are not the Modbus register codec's orders (meter/modbus_codec.h).
//
// Types and orders:
//   bool   one byte, nonzero is 1 (inverted by reverse); the order is unused;
//   int    all eleven: 1, 2, 4 bytes sign-extended integers; 8 bytes a double;
//   uint   all eleven: 1, 2, 4 bytes integers; 8 bytes a double;
//   float  the 4-byte orders (IEEE 754 single, widened) and the 8-byte
//          orders (IEEE 754 double);
//   bits   "A" (8-bit raw), "AB", "BA" (16-bit raw); reverse inverts all 16
//          raw bits; the field is bits bit_pos .. bit_pos + bit_len - 1,
//          shifted down to bit 0. bit_len 0 or bit_pos + bit_len above 16 is
//          refused like an order error;
//   short, ushort and anything else: not handled (the caller logs its own
//          line, which names the protocol's ids).
//
// Neither direction reads or writes outside the caller's buffer: a field
// that does not lie wholly inside the given length is skipped (decode) or
// refused (encode), logged. Nothing allocates; nothing keeps state.
#pragma once

#include <cstdint>

#include "common/enums.h"
#include "tagdb/tag.h"

struct can_parser_info_s;
struct can_custom_info_s;
struct ydt1363_parser_info_s;

namespace vb::fieldbus {

// The codec's view of a tag's rule: the fields the CAN, custom and YD/T
// rules share under their own names.
struct frame_field {
  int byte_index = 0;  // first byte of the field, from the start of the caller's buffer
  DATA_TYPE data_type = TYPE_ERROR;
  DATA_ORDER data_order = ORDER_ERROR;
  int bit_pos = 0;  // "bits": first bit, counted from the least significant
  int bit_len = 0;  // "bits": number of bits
  bool reverse = false;  // "bool" and "bits": invert
};

// The field of each family's rule (CAN byte_index / bit_pos / bit_len /
// reverse, custom the same, YD/T offset / bit_st / bit_len / reversal).
frame_field frame_field_of(const can_parser_info_s &rule);
frame_field frame_field_of(const can_custom_info_s &rule);
frame_field frame_field_of(const ydt1363_parser_info_s &rule);

// Outcome of one field, either direction. Every value but ok leaves the tag
// (decode) or the request (encode) untouched.
enum class field_result {
  ok = 0,
  past_end,     // the field does not lie inside the buffer (logged)
  order_error,  // an order the type does not take, or a bit field that does not fit 16 bits (logged)
  type_error,   // a type the codec does not handle (NOT logged: the caller names its ids)
  not_number,   // encode only: the write value is NaN (logged)
};

// Bytes of a value of this order: 1, 2, 4 or 8; 0 for an order outside the table.
int frame_order_bytes(DATA_ORDER order);

// Bytes a field of this rule takes in a frame (bool 1, else by its order),
// or 0 when the type and order do not go together.
int frame_field_bytes(const frame_field &f);

// Reads the field out of buf[0 .. len) into *out: type 0 (integer) for
// bool, bits and the 1-, 2- and 4-byte integers, type 1 (double) for the
// 8-byte integers and every float; no_change_no_set and value_last are 0.
// Anything but ok leaves *out as it was; order errors write "GET_INT order
// error, order=%d" (GET_UINT, GET_FLOAT, GET_BITS), a field past the end a
// line naming tag_name. tag_name only names the tag in log lines (NULL: "").
field_result decode_frame_field(const frame_field &f, const uint8_t *buf, int len, tag_value_t *out,
                                const char *tag_name);

// Decodes the field and stores it in the tag with proto_set_tag(tag, value,
// cur_ms); the tag is untouched unless the result is ok.
field_result decode_frame_tag(const frame_field &f, const uint8_t *buf, int len, tag_t *tag, uint64_t cur_ms);

// Lays the tag's pending write value (its write_cache in the tag's own
// data_type, less its offset, divided by its scale unless the scale counts
// as 1, cut toward zero for the integer types) into buf[byte_index ..),
// inside buf[0 .. limit). Returns the bytes placed (1, 2, 4 or 8) with
// *result ok; otherwise 0 with the reason in *result (result may be NULL).
// The tag is never changed (an 8-byte integer order keeps the tag's type).
//   - Integer tag, scale 1: the value less the offset in integers (no
//     single-precision detour), for the integer and the float types alike;
//     4-byte float orders then place the nearest single, 8-byte ones the
//     double.
//   - A quotient within a few units in the last place of an integer counts
//     as that integer (0.7 at scale 0.1 is 7).
//   - A value beyond the field's range (int8 .. int64, uint8 .. uint32, uint64
//     up to the int64 maximum, the float's range) is placed as the range's
//     limit, never as its low bits, with an ERR line naming the tag.
//   - Order errors write "SET INT order error, order=%d" (SET UINT, SET
//     FLOAT); a "bits", "short", "ushort" or unknown type gives type_error,
//     which the caller logs with its own line.
int encode_frame_field(const frame_field &f, const tag_t &tag, uint8_t *buf, int limit, field_result *result);

}  // namespace vb::fieldbus
