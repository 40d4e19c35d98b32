// UI point configuration: "/app/config/ui_tags_config.json" lists, per
// device number or per device class (optionally narrowed to one child
// type), the points that stay visible in the local web UI; every other point
// of such a device is hidden and not reported.
//
//   {"no_tags":   [{"no": "3", "tag_no": ["Ua", "Ub"]}, ...],
//    "type_tags": [{"type": "PCS", "sub_type": "DCDC", "tag_no": ["P"]}, ...]}
//
// Loaded once at start-up, before the tag database is built; read without a
// lock afterwards.
#pragma once

#include <set>
#include <string>

// One key set of the configuration; only the presence of a key counts.
using ui_tag_set = std::set<std::string, std::less<>>;

struct ui_tag_cfg_t {
  ui_tag_set dev_no_hash;    // configured device numbers
  ui_tag_set tag_no_hash;    // "<no>.<point>"
  ui_tag_set dev_type_hash;  // "<class>" of class-wide entries; "<class>.<child type>" of narrowed ones
  ui_tag_set tag_type_hash;  // "<class>.<point>"; "<class>.<child type>.<point>"
};

extern ui_tag_cfg_t ui_tag_cfg;

// Loads the file (plain JSON, no comments) into ui_tag_cfg. 0; -1 the file
// cannot be read; -2 it is not JSON; -3 "no_tags" is not an array (nothing
// loaded) or "type_tags" is not an array (the "no_tags" keys stay loaded).
// Entries without a text "no" / "type" are skipped; a "tag_no" that is not
// an array counts as empty, names that are not texts are skipped.
int ui_tag_cfg_init(void);

// Inserts the key unless present: 1 when it was already there (ERR line),
// 0 when inserted (INFO line), negative when it cannot be stored (ERR line):
// -1 for a NULL set or key, -3 out of memory.
int add_hash(ui_tag_set *hash, const char *it);

// Whether a point of a device is shown: 0 hidden, any other value shown.
//   1 / 0  the device number is configured: the point is listed for it / not;
//   2      the device has a child type and "<class>.<child type>" is not configured;
//   3      the device has none and its class is not configured;
//   4 / 0  the class (and child type) is configured: the point is listed / not.
// sub_type is NULL for a device without child type (an empty text is a child
// type). A NULL dev_no never matches a device number; a NULL dev_type or
// tag_no counts as the empty text.
int ui_tag_show(const char *tag_no, const char *dev_no, const char *dev_type, const char *sub_type);

namespace vb::tagdb {

// Empties the configuration (every point shown again); for tests.
void ui_tag_cfg_reset();

}  // namespace vb::tagdb
