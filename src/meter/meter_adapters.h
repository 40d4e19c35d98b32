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

// The clock-sync write handlers, run by the channel's write path with the
// written "SyncTime" copy and the channel's handle (a modbus_t for Modbus,
// a dlt645_hd_t for DL/T 645): 0 done; -100 a time before 2020, -88 not
// this meter's protocol (or not its "SyncTime"), -1 the write or the
// broadcast failed. "at_at182g" and "acrel_dtsd1352" write the controller's
// local time at 0x501A (BCD with the weekday, or plain numbers); on a DL/T
// 645 device they and "dlt645" broadcast the time set; "dlt698" refuses.
int meter_at_at182g_adp_handle(tag_t *tag, void *proto);
int meter_acrel_dtsd1352_adp_handle(tag_t *tag, void *proto);
int meter_dlt645_common_adp_handle(tag_t *tag, void *proto);
int meter_dlt698_common_adp_handle(tag_t *tag, void *proto);

// The low byte of value (0 to 99) as two BCD digits.
uint8_t to_bcd(int value);
