// Virtual battery units of the grouped variant: a group of BCUs (BMS
// devices of subtype "BCU" under no battery unit of the device-group file)
// shown as one battery unit "<group>_BAU" with the 15 rack points, each
// recomputed from all BCUs of the group whenever the same point of one of
// them changes: SOC averaged and the current limits summed as whole
// numbers, the voltage warnings OR-ed, the online states AND-ed, the rack
// voltage of the group's last BCU, the cell-voltage extremes in single
// precision.
//
// The device set-up of the tag database lists the BCUs and makes the units
// (through vb::tagdb::group_seams()); the EMS callback registration hooks
// the recomputations on (vb::ems::ems_seams()). A unit's tags
// "<BAU>.<point>" sit on the carrying device (the internal "EMS" device)
// and its channel, in the tag map only, never polled: their values arrive
// as queued writes. They are published read-only below the unit's OPC UA
// object ns=1;s=<BAU>.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/ua_types.h"
#include "tagdb/device_seams.h"  // the hooks these functions fill
#include "tagdb/ext_tags.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag.h"

// One BCU of the list: its device number and the number of its unit, both
// whole. The recomputations get the entry as their context; entries never
// move and live for the process.
struct bcu_dev_info {
  std::string no;
  std::string group;
};

// The unit's point table (the rack table of the tag database) and the
// record that becomes the carrying device's extension data.
using bau_map_desc = bms_node_map_desc;
using bau_map_ext_info = bms_map_ext_info;
inline constexpr int BAU_DESC_ROWS = BMS_DESC_ROWS;
inline const bau_map_desc (&bau_desc)[BAU_DESC_ROWS] = bms_desc;

// The points of each rule.
extern const char *const bau_node_ave_sync_tab[1];
extern const char *const bau_node_sum_sync_tab[2];
extern const char *const bau_node_or_sync_tab[8];
extern const char *const bau_node_and_sync_tab[1];
extern const char *const bau_node_vol_charg_power_tab[1];
extern const char *const bau_node_max_sync_tab[1];
extern const char *const bau_node_min_sync_tab[1];

// Adds the BCU no to the unit group unless the pair is listed already; the
// number of BCUs listed. A pair that cannot be listed (memory) is logged
// and left out.
int get_bcu_dev_info(const char *no, const char *group);
// Makes the unit bau_no on dev (of channel chan_ptr): its OPC UA object
// (display name displayName), its 15 tags published below it, and its
// extension record as dev's ext_par with bau_ex_fun. A tag the tag map
// refuses is logged and left out; without the object the tags are still
// made and computed. curdev_no is not used. 0; -1 without a device or a
// unit number.
int register_vir_bau_info(channel_t *chan_ptr, device_t *dev, const char *curdev_no, const char *bau_no,
                          const char *displayName);
// The extension operation of a unit's carrying device: nothing; 0.
int bau_ex_fun(const void *par);
// Registers cb as a change callback on each of the size points of every
// listed BCU ("<BCU>.<point>"), with the BCU's entry as context; failures
// are logged and the others go on. 0.
int bau_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *node, std::size_t size,
                                      ems_data_par_cb cb);
// Registers the seven rules in table order; 0.
int bau_variant_cb_register(pcs_ctrl_var_t *var);

// The recomputations: name the changed "<BCU>.<point>", value its new
// value (its type says whether the unit's point is computed and written as
// a double or as an integer), par the BCU's entry.
void *bau_node_avg_sync_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_sum_sync_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_or_sync_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_and_sync_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_vol_charg_power_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_max_sync_tab_cb(char *name, tag_value_t *value, void *par);
void *bau_node_min_sync_tab_cb(char *name, tag_value_t *value, void *par);

namespace vb::group {

// One unit tag "<bau_no>.<point>" on dev and channel ch (NULL: dev's):
// never polled, no history, in the tag map only. NULL when the name is too
// long for a tag key or the map refuses it (logged).
tag_t *new_bau_tag(channel_t *ch, device_t *dev, const char *bau_no, const bau_map_desc *tag_par);
// Publishes a unit tag below parent_id on var's OPC UA server: read-only,
// Double or Int32, or the enumeration "<tag>_enum" of its description; its
// reads served from the tag. 0 (a failure is logged by the server).
int add_tag_to_ua(vantor_bridge_t *var, const UA_NodeId *parent_id, device_t *dev, tag_t *tag);

// A copy of the BCU list, in order.
std::vector<bcu_dev_info> bcu_dev_list();
// Empties the BCU list (tests only, with no recomputation registered on a
// live tag: the entries go).
void bcu_dev_list_clear_for_test();

}  // namespace vb::group
