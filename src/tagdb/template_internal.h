// Pieces of the template parser shared between its files.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

#include "tagdb/template.h"

namespace vb::tagdb {

// Where a tag name of an adapter function is found, first match wins: a
// write point of the template, a read point, a tag already in the tag
// database under "<dev_no>.<name>" (when var is not NULL).
struct resolved_tag {
  enum { none, write_point, read_point, db_tag } kind = none;
  const reg_info_t *reg = nullptr;  // the point, for the first two
  tag_t *tag = nullptr;             // the tag, for the third
  int data_type = 0;
};
resolved_tag resolve_adapter_tag(vantor_bridge_t *var, const template_t *t, const char *dev_no, const char *name);

// get_adapter with the root whose map the functions enter (NULL: none).
template_t *get_adapter_into(vantor_bridge_t *var, cJSON *root, device_t *dev, template_t *t);

}  // namespace vb::tagdb
