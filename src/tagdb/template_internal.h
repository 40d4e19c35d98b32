// Pieces of the template parser shared between its files.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

#include "tagdb/template.h"

struct ydt1363_user_def_s;

namespace vb::tagdb {

// The outcome of building a protocol record from a "prot" array: fits
// false when the array does not fit the protocol (nothing was kept);
// rec is the record, NULL when the protocol has none or memory ran out.
struct rule_result {
  bool fits = true;
  std::shared_ptr<void> rec;
};

// The rule of point number idx (from 0) of the read or write section.
rule_result build_point_rule(cJSON *prot, const device_t *dev, int prot_type, bool write, int idx);
// The poll record of poll entry number idx (from 0); ydt holds the
// template's YD/T 1363 settings (or NULL).
rule_result build_poll_record(cJSON *prot, const device_t *dev, int prot_type, const ydt1363_user_def_s *ydt,
                              int idx);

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
