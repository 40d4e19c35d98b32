// The merge of the group members' linkage-rule files into one rule file
// for the master: the base rules, then each member's rules with every
// "name" (the tag names of conditions and actions) prefixed with the
// member number and a point.
#pragma once

#include <cjson/cJSON.h>

// Writes the merged file to output_path (base "/app/config/automatic_control.json",
// then "/app/config/lc_devs/<no>/automatic_control.json" of each member in
// member-list order). false on failure (logged; nothing written).
bool automatic_cfg_merged(const char *output_path);
// Appends copies of the elements of the file's JSON array to target,
// prefixing their names; target, or NULL (target unchanged) on failure.
cJSON *append_json_file(cJSON *target, const char *path, const char *prefix);
// Puts prefix before every text member "name" in item and below; item.
cJSON *add_prefix_to_name(cJSON *item, const char *prefix);
