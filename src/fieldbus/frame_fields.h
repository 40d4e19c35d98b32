// What the CAN and custom-protocol families share: the decode fields of a
// point, and their text forms.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/enums.h"
#include "platform/log.h"
#include "tagdb/tag.h"
#include "tagdb/template_json.h"

namespace vb::fieldbus {

// Elements 1 to 6 of a CAN or custom point's "prot": byte index, type,
// order, first bit, bit count, reverse.
template <class R>
void frame_fields(R &r, const cJSON *prot) {
  namespace tj = vb::tagdb::tj;
  r.byte_index = static_cast<uint16_t>(tj::num(tj::at(prot, 1)));
  r.data_type = get_type_by_string(tj::text(tj::at(prot, 2)));
  r.data_order = get_order_by_string(tj::text(tj::at(prot, 3)));
  r.bit_pos = static_cast<uint16_t>(tj::num(tj::at(prot, 4)));
  r.bit_len = static_cast<uint16_t>(tj::num(tj::at(prot, 5)));
  r.reverse = static_cast<uint8_t>(tj::num(tj::at(prot, 6)));
}

// The point fields as JSON, for the template check tool.
template <class R>
void frame_fields_json(cJSON *j, const R &r) {
  cJSON_AddNumberToObject(j, "id", r.id);
  cJSON_AddNumberToObject(j, "byte_index", r.byte_index);
  cJSON_AddNumberToObject(j, "data_type", r.data_type);
  cJSON_AddNumberToObject(j, "data_order", r.data_order);
  cJSON_AddNumberToObject(j, "bit_pos", r.bit_pos);
  cJSON_AddNumberToObject(j, "bit_len", r.bit_len);
  cJSON_AddNumberToObject(j, "reverse", r.reverse);
}

// Bytes as upper-case hexadecimal digits.
std::string hex_bytes(const uint8_t *b, int n);

// Logs the tags bound to a block with their frame id and byte.
template <class R>
void log_frame_tags(const std::vector<tag_s *> &tags) {
  for (tag_s *t : tags) {
    const auto *r = static_cast<const R *>(t->proto_ptr);
    PROTO_LOG(LOG_NOTICE, "--->tag:%s, id=0x%08x, byte_index = %d", t->name, r->id, static_cast<int>(r->byte_index));
  }
}

}  // namespace vb::fieldbus
