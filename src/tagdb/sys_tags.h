// The points every device has besides its template's: "Online" (its
// communication state, system slot 0) and "ChannelLock" (its bus is
// borrowed, slot 1); "SyncTime" of the meters whose template names a
// built-in meter adapter (the adapter's point, in no tag list); and the
// information variables of its OPC UA object: vendor, model and
// "FaultWords", the number of its active alarm points.
#pragma once

#include "tagdb/tag.h"

// The new system tag, or NULL when its key is taken. db goes on to the
// OPC UA publication (always NULL).
tag_t *sys_online_tags_create(channel_t *chan_ptr, vantor_bridge_t *var, device_t *dev, void *db);
tag_t *sys_locked_tags_create(channel_t *chan_ptr, vantor_bridge_t *var, device_t *dev, void *db);
// The vendor, model and "FaultWords" variables, then the extension data the
// cabinet settings ask for (the BMS map or the virtual battery units with
// ms_mode 1, the extension tags with en_tag_map 1). 0.
int dev_add_other_info(channel_t *chan_ptr, vantor_bridge_t *var, device_t *dev);
// The read of "FaultWords": name is the variable's node id text; the
// number before its last point names the devices. 0 with the count, -1
// when name holds no point.
int read_alarm_cb(char *name, int *value_v);
// Active alarm points (read tags of property alarm holding 1) of the
// devices numbered name.
int get_dev_alarm_cnt(const char *name);
