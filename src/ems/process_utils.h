// Process utilities: the current period-plan segment in the shared plan
// key info, and the merge of the group members' linkage-rule files into
// one rule file for the master (the base rules, then each member's rules
// with every "name" (the tag names of conditions and actions) prefixed
// with the member number and a point).
#pragma once

#include <cjson/cJSON.h>

#include "common/atomic_field.h"
#include "settings/process.h"

// The current period-plan segment as last looked up. Each field is read
// and written whole, without a lock, by the strategy, microgrid and
// actuation threads.
typedef struct key_info_s {
  vb::atomic_field<int> power;      // kW, positive discharge; 0 without a segment
  vb::atomic_field<int> repower;    // kvar
  vb::atomic_field<int> socup;      // %
  vb::atomic_field<int> soclower;   // %
  vb::atomic_field<int> last_index{-1};  // kept by the readers
  vb::atomic_field<int> index{-1};       // -1 without a segment
} key_info_t;

extern key_info_t key_info;

// Looks up the current segment into key_info (not last_index): the plan's
// active power (0 without a segment). var is not used.
double update_plan_cfg(pcs_ctrl_var_t *var);

// Writes the merged file to output_path (base "/app/config/automatic_control.json",
// then "/app/config/lc_devs/<no>/automatic_control.json" of each member in
// member-list order). false on failure (logged; nothing written).
bool automatic_cfg_merged(const char *output_path);
// Appends copies of the elements of the file's JSON array to target,
// prefixing their names; target, or NULL (target unchanged) on failure.
cJSON *append_json_file(cJSON *target, const char *path, const char *prefix);
// Puts prefix before every text member "name" in item and below; item.
cJSON *add_prefix_to_name(cJSON *item, const char *prefix);

// Total bytes of the regular files directly inside dir (subdirectories are
// not entered); first_name (at least 256 bytes) gets the smallest of their
// names in byte order, "" when there is none. -1 when dir cannot be opened.
long long get_dir_size(const char *dir, char *first_name);
// 1 when path exists and is a directory, else 0.
int is_dir(const char *path);
