// Registration of the microgrid site model: once, before an engine runs,
// the site devices are taken from the tag database by class and child type,
// and the cabinets with their PCS, BMS, MPPT chargers and meters from the
// grouping file "/app/config/dev_group_cfg.json". Then every device gets its
// power share (scale).
//
// The grouping file is a JSON array, one element per cabinet group in the
// order of the cabinets:
//   [{"group": "name", "devices": [{"no": "PCS1", "type": "PCS",
//                                   "mp": "LC2", "mpd": "LC2"}, ...]}, ...]
// "type" is "PCS", "BMS", "MPPT" or "METER" (with "subtype" "PCS" or
// "MPPT"); a device may carry its own "devices" array of sub-devices, which
// registers nothing. The file comes from an OPC UA method unchecked: a file
// over 1 MiB, unreadable or unparsable yields no cabinet.
#pragma once

#include <string>

#include "microgrid/model/model.h"

struct cJSON;
typedef struct vantor_bridge_s vantor_bridge_t;

namespace microgrid {

// Where the grouping file lives (before the VANTOR_ROOT prefix).
inline constexpr const char *kDevGroupCfgPath = "/app/config/dev_group_cfg.json";
// A grouping file larger than this counts as unreadable.
inline constexpr long kDevGroupCfgMaxBytes = 1L << 20;

// Builds the whole model from the tag database var and the grouping file;
// cabinet_info is the cabinet list of dev_info_all. The file is read and
// parsed once for the cabinet count and the registration. 0.
int microgrid_load_device_info(vantor_bridge_t *var, Cabinet_t *cabinet_info);

// The number of groups of the grouping file at path (used as given), 0 to
// 16; 0 when it cannot be read or parsed or its root is not an array.
int dev_group_cfg_get_cab_num(const char *json_string);

// Registers the cabinet devices of the grouping file at path into the
// cabinet records already made.
void cab_dev_regist(const char *json_string);

// The PCS, PV, MPPT and cabinet scales from the registered counts.
void microgrid_scale_init();

// The registration summary, to the business log.
void microgrid_print_device_info();

// Capacity-based cabinet scales of an AC site of master-slave cabinets, and
// the configured limits from them.
void ac_cab_scale_calculate();

// Per-cabinet configured limits from the site limits and the cabinet scale.
void dev_cfg_flush();

namespace detail {

// The grouping file at path parsed, or null (logged) when it cannot be read,
// is over the size limit or does not parse.
cJSON *load_dev_group_cfg(const std::string &path);
// The cabinet count of a parsed file (0 when root is not an array).
int group_count(const cJSON *root);
// Registers the groups of a parsed file into the cabinet records made.
void register_groups(const cJSON *root);

}  // namespace detail

}  // namespace microgrid
