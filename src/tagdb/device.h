// Device construction: one entry of the device configuration becomes a
// device record with its number and names, protocol, link timing from its
// "user_def" settings, history sample period and the address record its
// protocol driver reads from proto_ptr; and the device adapters a template
// can name, which give electricity meters their clock-sync point.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>

#include "tagdb/proto_bmser.h"
#include "tagdb/proto_dlt645.h"
#include "tagdb/proto_dlt698.h"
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

// The built-in adapters, searched in this order: the four electricity
// meter adapters "at_at182g", "acrel_dtsd1352", "dlt645" and "dlt698".
inline constexpr int DEV_ADP_COUNT = 4;
extern device_adapter *const dev_adp[DEV_ADP_COUNT];

// The first adapter whose compatible names hold adp_name exactly, or NULL.
device_adapter *device_adapter_probe(const char *adp_name);

// A new device of the configuration entry dev_info, or NULL when it is
// refused (logged): no protocol a channel can serve, a DL/T 698.45 address
// that does not parse, a Modbus address that is no number or above 255, a
// number longer than 31 characters. The device is on no channel yet.
device_t *device_create(cJSON *dev_info);

// DL/T 645 address of a 12-digit text (the last digit pair is byte 0), NULL
// for another length; and an all-zero one (address not known).
std::unique_ptr<dlt645_dev_attr> creat_dlt645_dev_attr(const char *addr_str);
std::unique_ptr<dlt645_dev_attr> creat_empty_dlt645_dev_attr(void);
// DL/T 698.45 address, NULL when the text does not parse.
std::unique_ptr<dlt698_dev_attr> creat_dlt698_dev_attr(const char *addr_str);
// Binary-flow address: the text and its number; online all bits set.
std::unique_ptr<bmser_dev_attr> creat_bmser_dev_attr(const char *addr_str);

// Releases a device that was not handed to a channel's list: its template,
// its address record and the record itself.
void free_dev(device_t *dev);
