// Device construction: one entry of the device configuration becomes a
// device record with its number and names, protocol, link timing from its
// "user_def" settings, history sample period and the address record its
// protocol family makes (proto_ptr); and the device adapters a template can
// name, which the protocol families own (such as the clock-sync point of
// electricity meters).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>

#include "tagdb/tag.h"

// A device adapter: named by templates (compatible), it adds a point to
// each device that names it and handles the writes of that point. The
// descriptors are shared by the devices that name them and live for the
// process.
struct device_adapter {
  const char *const *compatible;  // adapter names, ended by NULL
  tag_t *tag;                     // the point made last by tags_create
  int (*tags_create)(channel_t *chan, vantor_bridge_t *var, device_t *dev, void *db);
  // The written tag and the channel's protocol handle: 0 done, else failed.
  int (*handle)(tag_t *tag, void *proto);
};

// The first adapter whose compatible names hold adp_name exactly, or NULL:
// the adapters of the registered families, in the order of their lowest
// protocol type and in each family's order.
device_adapter *device_adapter_probe(const char *adp_name);

// A new device of the configuration entry dev_info, or NULL when it is
// refused (logged): a protocol no family serves, an address its family
// refuses, a number longer than 31 characters. The device is on no channel
// yet.
device_t *device_create(cJSON *dev_info);

// Releases a device that was not handed to a channel's list: its template,
// its address record and the record itself.
void free_dev(device_t *dev);
