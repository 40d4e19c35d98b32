// Building a device into its channel: its poll blocks appended to the
// channel's interval and round-robin lists, its system tags, one tag per
// template read and write point bound to the block that carries it, the
// device adapter's point, and its information nodes and extension data.
#pragma once

#include "common/enums.h"
#include "tagdb/tag.h"
#include "tagdb/template.h"

// 0, -1 when an argument is NULL. The device must be attached to the
// channel (chan_ptr); it is listed on the channel here when the channel
// has room.
int dev_tags_creat_and_add_to_channle(device_t *dev, template_t *temp_ptr, channel_t *chan_ptr);

// One tag of a template point (readonly 1 read point, 0 write point) in the
// device's ro_tags or rw_tags: bound to its block, entered in the tag map
// and published. NULL when the key is taken.
tag_t *tags_create(channel_t *chan_ptr, protocol_type_t protocol_type, vantor_bridge_t *var, device_t *dev,
                   reg_info_t *tag_info, int readonly, void *db);

// The block of the device that carries the tag (interval blocks first):
// sets poll_list_type (0 interval, 1 round-robin, 255 none) and
// poll_list_num (index in the channel's list, -1 none) and gives the index.
// Tags of a family without poll blocks give 0 and 0 without a search; a
// protocol no family serves finds none.
int get_poll_list_num(channel_t *chan_ptr, protocol_type_t proto_type, device_t *dev, tag_t *tag, void *proto_ptr,
                      int readonly);

// "ct" and "pt" extras multiply the tag's scale by the device's settings.
void extra_detail(tag_t *tag, device_t *dev, reg_info_t *tag_info);
