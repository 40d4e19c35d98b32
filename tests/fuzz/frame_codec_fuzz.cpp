// The byte-frame value codec on any bytes: a rule taken from the input's
// first bytes reads a field of the rest, never outside it; what it reads is
// of the type the rule gives, and encoding it back at the same place reads
// as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fieldbus/frame_codec.h"
#include "platform/log.h"

namespace {

using vb::fieldbus::field_result;
using vb::fieldbus::frame_field;

bool same_value(const tag_value_t &a, const tag_value_t &b) {
  if (a.type != b.type) return false;
  if (a.type == TYPE_TAG_INT) return a.value.to_int == b.value.to_int;
  return std::memcmp(&a.value.to_float, &b.value.to_float, sizeof(double)) == 0 ||
         a.value.to_float == b.value.to_float;  // 0.0 and -0.0 of a cut integer
}

// Checks the decoded value against the rule: its type, and the range of a
// Boolean or a bit field.
void check_value(const frame_field &f, int bytes, const tag_value_t &v) {
  switch (f.data_type) {
    case TYPE_BOOL:
      if (v.type != TYPE_TAG_INT || (v.value.to_int != 0 && v.value.to_int != 1)) std::abort();
      break;
    case TYPE_BITS:
      if (v.type != TYPE_TAG_INT || v.value.to_int < 0 || v.value.to_int >= (int64_t{1} << f.bit_len)) std::abort();
      break;
    case TYPE_INT:
    case TYPE_UINT:
      if (v.type != (bytes == 8 ? TYPE_TAG_FLOAT : TYPE_TAG_INT)) std::abort();
      break;
    default:
      if (v.type != TYPE_TAG_FLOAT) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  frame_field f;
  f.data_type = static_cast<DATA_TYPE>(static_cast<int>(data[0] % 9) - 1);     // -1 .. 7
  f.data_order = static_cast<DATA_ORDER>(static_cast<int>(data[1] % 13) - 1);  // -1 .. 11
  f.byte_index = data[2];
  f.bit_pos = data[3] % 20;
  f.bit_len = data[4] % 20;
  f.reverse = (data[5] & 1) != 0;
  const std::size_t len = size - 6;
  // An exact copy of the bytes, so that a read past them is caught.
  auto buf = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
  if (len != 0) std::memcpy(buf.get(), data + 6, len);

  tag_value_t v{TYPE_TAG_INT, 0, {.to_int = 4242}, {}};
  const field_result r = vb::fieldbus::decode_frame_field(f, buf.get(), static_cast<int>(len), &v, "fuzz");
  const int bytes = vb::fieldbus::frame_field_bytes(f);
  if (r != field_result::ok) {
    if (v.value.to_int != 4242) std::abort();  // refused: the value stays
    return 0;
  }
  if (bytes == 0 || f.byte_index + static_cast<std::size_t>(bytes) > len) std::abort();
  check_value(f, bytes, v);

  // Encoded back at the same place, the value reads the same.
  if (f.data_type == TYPE_BITS || (f.data_type == TYPE_BOOL && f.reverse)) return 0;
  // Infinities are written as the largest finite value (saturation).
  if (v.type == TYPE_TAG_FLOAT && !std::isfinite(v.value.to_float)) return 0;
  if (f.data_type == TYPE_UINT && bytes == 8 && v.value.to_float >= 9223372036854775807.0) return 0;
  tag_t tag{};
  tag.name = "fuzz";
  tag.dev_tag_name = "";
  tag.data_type = v.type;
  tag.write_cache.set(v.value);
  tag.offset = 0;
  auto out = std::make_unique<uint8_t[]>(len);
  field_result er = field_result::past_end;
  if (vb::fieldbus::encode_frame_field(f, tag, out.get(), static_cast<int>(len), &er) != bytes ||
      er != field_result::ok)
    std::abort();
  tag_value_t back{};
  if (vb::fieldbus::decode_frame_field(f, out.get(), static_cast<int>(len), &back, "fuzz") != field_result::ok ||
      !same_value(back, v))
    std::abort();
  return 0;
}
