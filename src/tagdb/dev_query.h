// Queries over the built devices and tags.
#pragma once

#include <cjson/cJSON.h>

#include "tagdb/tag.h"

// Devices (listed on their channels) of class type: the count, -1 for NULL.
int get_same_type_devs_cnt(const char *type);
// Devices of class type_main and child type child_type: the count, -1 when
// either is NULL. A device without a child type does not match.
int get_same_child_type_devs_cnt(const char *type_main, const char *child_type);
// The live value of the tag keyed name when its data_type equals type
// (0 integer, 1 double), else NULL. Valid for the process.
tag_cache *get_tag_value_point_by_name(const char *name, int type);
// 1 when the group device tree cfg holds a PCS of group g under a local
// controller ("LC"), else 0 (logged).
int cur_group_not_exist_pcs(cJSON *cfg, const char *g);
