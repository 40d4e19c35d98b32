// The Modbus register codec: the data of a read turned into tag values, and
// a tag's pending write value turned into the register image of a write.
//
// Block data: for function codes 1, 2 (and the coil write codes 5, 15) one
// byte per bit, 0 or 1, the first byte for the block's first bit; for the
// register codes the block's registers as uint16_t values in host memory,
// as the Modbus library's read calls fill them. Lengths are in bytes (two
// per register). A point's bit or first register sits at (rule reg_addr -
// block first address) of the block.
//
// Byte orders: the name of a DATA_ORDER lists, for each byte on the wire
// (each register high byte first), which byte of the value travels there,
// A being the most significant; "A" alone is the low byte of its register.
//
// A value is decoded only when all of it lies inside the data: a point whose
// bit, byte or registers run past the end (or start before the block) is
// left as it was, with a trace line. In register data a TYPE_BOOL point is
// its whole register (nonzero is 1); in bit data only TYPE_BOOL points are
// decoded.
//
// Decoding never allocates and takes no lock; the values are stored through
// proto_set_tag, which applies forcing, scale-factor tag, scale, offset and
// the tag's handler.
#pragma once

#include <cstdint>

#include "meter/proto_modbus.h"
#include "tagdb/tag.h"

// Interval blocks and shared meter payloads: decodes every tag of the
// block's list (a tag's rule is a read rule when its head is nonzero), the
// block's reg_addr being the first address of the data. 0.
int modbus_update_tags_new(modbus_poll_info_t *block, const uint8_t *data, int len);

// Round-robin blocks: every tag of the device (read-only tags with read
// rules, then read-write tags with write rules) whose rule has func_code and
// whose address lies in [first_reg, first_reg + count), count being len for
// the bit codes and len / 2 otherwise. 0.
int modbus_update_tags(device_t *dev, int func_code, int first_reg, const uint8_t *data, int len);

// The register image of a queued write, from the tag copy's write value,
// offset and scale: the number of bytes laid out (1, 2, 4 or 8), or 0 when
// the type or order cannot be written or the value is not a number
// (traced). A value beyond the register's range (int16, uint32, ..., or the
// float's) after scale and offset is sent as the range's limit, with an ERR
// line naming the tag. For 1 byte out[0] holds it
// (0/1 for a bool, the low byte for "A"); for more, out[i] is register i as
// the library's write calls take it (high byte = wire byte 2i). Unused
// entries are 0.
int tag_2_modbus_data(const tag_t *tag, const modbus_reg_info_t *rule, uint16_t out[4]);

// One point's value from block data whose first register (or bit) is
// first_addr; read_rule says whether the rule's bit fields and reversal
// apply. 0 with the value in *out (for the caller to store; an order the
// type does not take gives 0, traced); -1 when the type is not decodable
// (traced) or the value does not lie wholly inside the data. tag_name only
// names the point in trace lines.
int modbus_decode_point(const modbus_reg_info_t *rule, bool read_rule, const uint8_t *data, int len, int first_addr,
                        tag_value_t *out, const char *tag_name = "");
