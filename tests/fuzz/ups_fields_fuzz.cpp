// UPS answers on any text: the split gives at most 30 fields, each a piece
// of the answer after its first character, in order and without overlap;
// the field rules give a value or none, never a non-finite one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fieldbus/ups_channel.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);
  const ups_fields f = ups_split_fields(answer);
  if (f.count < 0 || f.count > UPS_MAX_FIELDS) std::abort();
  const char *end = answer.data() + answer.size();
  const char *last = answer.data() + (answer.empty() ? 0 : 1);
  for (int i = 0; i < f.count; ++i) {
    const std::string_view field = f.field[i];
    if (field.data() < last || field.data() + field.size() > end) std::abort();
    last = field.data() + field.size();
  }
  // Each field under each kind of rule, the byte choosing the bit.
  for (int i = 0; i < f.count; ++i) {
    for (int kind = 0; kind < 3; ++kind) {
      ups_up_info_t rule{};
      rule.pos = i;
      rule.bit_pos = static_cast<int>(data[0] % 10) - 1;
      rule.type = static_cast<ups_data_t>(kind);
      tag_value_t v{};
      if (ups_field_value(rule, f.field[i], "fuzz", &v) && v.type == TYPE_TAG_FLOAT && !std::isfinite(v.value.to_float))
        std::abort();
    }
  }
  return 0;
}
