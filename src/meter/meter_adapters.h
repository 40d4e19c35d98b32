// The built-in device adapters of electricity meters, named by templates:
// "at_at182g" and "acrel_dtsd1352" (Modbus meters), "dlt645" and "dlt698".
// Each gives the meter a "SyncTime" point whose writes set the meter's
// clock through the adapter's handler. The Modbus family owns the first
// two, the DL/T 645 and DL/T 698.45 families one each.
#pragma once

#include "tagdb/device.h"
#include "tagdb/tag.h"

extern device_adapter at_at182g_meter_adp;
extern device_adapter acrel_dtsd1352_meter_adp;
extern device_adapter dlt645_meter_adp;
extern device_adapter dlt698_meter_adp;

// The tags_create operation of the meter adapters: "SyncTime" becomes the
// device adapter's tag. 0, -1 when its key is taken.
int merter_sync_time_tags_create(channel_t *chan_ptr, vantor_bridge_t *var, device_t *dev, void *db);

// The clock-sync write handlers: the written tag and the channel's protocol
// handle; 0 done, else failed. Until the meters' clock sync is built each
// gives -3 and says so once in the log.
int meter_at_at182g_adp_handle(tag_t *tag, void *proto);
int meter_acrel_dtsd1352_adp_handle(tag_t *tag, void *proto);
int meter_dlt645_common_adp_handle(tag_t *tag, void *proto);
int meter_dlt698_common_adp_handle(tag_t *tag, void *proto);
