// The device configuration: "/app/config/device_config.json" names every
// southbound device, grouped in classes ("dev_class": [{"type", "devs"}]),
// each with its channel (bus or connection, also the transport address),
// protocol, address, number, names, template and settings. Loading turns it
// into channels, devices and tags and keeps the published device list
// (dev_info_string). Devices parked in the local-controller file
// "/app/config/lc/device_config.json" are merged back into the main file
// before the first load when master/slave control runs without local
// controllers.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

#include "tagdb/tag.h"

// Loads a device configuration, given as a file path (is_file non-zero) or
// as the JSON text itself, into var. Always 0: every failure is logged and
// whatever could be built stays built. A file whose path holds
// "/device_config.json" becomes the published device list.
int load_device_cfg(vantor_bridge_t *var, const char *device_config_pwd, int is_file);

// Applies the pending local-controller merge (ctrl_mode 1 and en_lc 0); 0.
int check_device_cfg_update(void);

// Appends the classes of add_path to base_path (devices of a class that
// exists in the base go after its devices; other classes at the end) and
// rewrites base_path. 0; -1 NULL argument, -2 a file unreadable, -3 not
// JSON, -4 no "dev_class" array, -5 not printable, -6 not written.
int merge_device_cfg_files(const char *base_path, const char *add_path);

// The first class of the array whose "type" is the text type, or NULL.
cJSON *find_dev_class_by_type(cJSON *dev_class_arr, const char *type);
// Appends deep copies of the source class's devices to the destination.
void append_devs_array(cJSON *dst_dev_class, cJSON *src_dev_class);

// Builds one device entry of class dev_type into its channel (found by name
// or created): the channel, or NULL when the device was refused (logged).
// The entry gains "vendor" and "model" once its template is loaded.
channel_t *channel_create(vantor_bridge_t *var, cJSON *dev_info, const char *dev_type);

// The transport record the channel's protocol family makes of its name, or
// NULL (no family for the protocol, or a name the family refuses).
std::shared_ptr<void> creat_channle_attr(channel_t *chan_ptr);
