// Extension tags: tags of a device made without a template, keyed
// "<device no>.<node>.<point>", published in an extra OPC UA object below
// the device's object and held in the device's extension record. A group
// master gives them to the devices that stand for its members: the
// member's extension devices (its "ext_dev.json", with external adapters
// from "ext_adapter.json", both copied into "/app/config/lc_devs/<no>/"),
// a slave controller's battery units mirrored from the group device tree
// "/app/config/dev_group_info.json", and the controller's own virtual
// battery units. Extension tags sit in the tag map but in none of the
// device's tag lists; their first some_pr slot holds 99.
#pragma once

#include <cjson/cJSON.h>

#include "common/ua_types.h"
#include "tagdb/tag.h"

inline constexpr intptr_t EXT_TAG_MARK = 99;
inline constexpr int EXT_ADAPTER_DEVS_MAX = 128;

// One row of the built-in rack point table.
struct bms_node_map_desc {
  int type;  // DATA_TAG_TYPE
  const char *no;
  const char *description;
  const char *displayName;
  const char *desc;  // enumeration text, or NULL
};
inline constexpr int BMS_DESC_ROWS = 15;
extern const bms_node_map_desc bms_desc[BMS_DESC_ROWS];

// A device's extension record (its ext_par): the extension tags in order.
struct bms_map_ext_info {
  tag_t **tag_arr = nullptr;
  int tag_sum = 0;
};

// The device's extension devices from "/app/config/lc_devs/<no>/ext_dev.json":
// 0, -1 file unreadable (no log), -2 not JSON.
int add_ext_tag(channel_t *chan_ptr, device_t *dev);
// One extension device of that file: 0, -1 "dev_no" or "dev_name" missing
// or the record cannot grow.
int register_ext_tag(void *chan_ptr, void *dev, void *json);
// One battery-unit object with the 15 rack points: 0, -1 the record
// cannot grow.
int register_ext_info(channel_t *chan_ptr, device_t *dev, const char *bms_no, char *description, char *displayName);
// A slave controller's battery units from the group device tree: 0, -1
// tree unreadable, -2 not JSON.
int add_bms_map_node(channel_t *chan_ptr, device_t *dev);
// The controller's virtual battery units (device class "EMS" only): 0, -1
// another class or the tree unreadable, -2 not JSON or no "dev_tree" array.
int add_vir_bau_node(void *chan_ptr, device_t *dev);
// The external adapter adp of the extension device dev_no of cur_dev, from
// "/app/config/lc_devs/<no>/ext_adapter.json": 0, -1 unreadable, -2 not JSON.
int map_dev_add_adapter(device_t *cur_dev, const char *dev_no, const char *adp);
// A new extension tag keyed "<dev no>.<bms_no>.<point>"; NULL when the key
// is taken (logged).
tag_t *new_tag(channel_t *ch, device_t *dev, const char *bms_no, bms_node_map_desc *tag_par);
namespace vb::tagdb {
// A tag of point tag_par on dev (and channel ch) under key, in the tag map
// only and never polled: its values arrive as writes. NULL when the key is
// taken (logged).
tag_t *make_unpolled_tag(channel_t *ch, device_t *dev, const char *key, const bms_node_map_desc *tag_par);
}  // namespace vb::tagdb
// Publishes one extension tag below parent_id; 0.
int add_tag_to_ua(vantor_bridge_t *var, UA_NodeId *parent_id, device_t *dev, tag_t *tag, int read_only);
// The record's tags and their count.
tag_t **get_ext_tag(bms_map_ext_info *ext_par, int *out_sum);
// 1 for an extension tag, else 0.
int is_dev_tag(tag_t *tag);
// The extension devices that received an external adapter
// ("<dev no>.<extension dev no>").
int get_ext_need_adp_dev_sum(void);
const char *get_ext_need_adp_dev_no(int index);
// The extension operation of a device with extension data: does nothing; 0.
int bms_ex_fun(const void *par);

namespace vb::tagdb {

// Empties the external-adapter list (tests; start-up never needs it).
void ext_adapter_list_clear();

}  // namespace vb::tagdb
