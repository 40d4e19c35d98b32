/*
 * Turns a parsed template into a device's live records on its channel. The poll blocks come first,
 * because each tag made afterwards searches the channel's block lists for the one that covers it
 * and stores that block's index. System tags, read tags, write tags and the adapter's own tags
 * follow, and only then is the device put in the channel's list and given its information
 * variables. Failures along the way are logged and the build carries on.
 */
#include "tagdb/tag_build.h"

#include <cstdio>
#include <cstring>

#include "common/codec.h"
#include "common/file_util.h"
#include "platform/log.h"
#include "tagdb/device.h"
#include "tagdb/device_seams.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/persistence.h"
#include "tagdb/sys_tags.h"
#include "tagdb/tagdb.h"

namespace {

// Start value for finding the smallest scan rate; a device whose template has no usable poll entry
// keeps it.
constexpr uint64_t kNoScanRate = 999999999;
constexpr uint64_t kIntervalFrom = 100;  // ms: a poll entry of this rate or more is an interval block

}  // namespace

// Finds the block that polls a tag and records it in poll_list_type and poll_list_num. The number
// is an index into the channel's list, not the device's: if another device already holds interval
// blocks 0 to 2, this device's first one is 3. Interval blocks are searched first, so they win
// when a block of each kind matches. -1 means no block was found.
int get_poll_list_num(channel_t *chan_ptr, protocol_type_t proto_type, device_t *dev, tag_t *tag, void *proto_ptr,
                      int readonly) {
  if (chan_ptr == nullptr || tag == nullptr) return -1;
  const protocol_family *f = tagdb_protocol_family(proto_type);
  // Such a protocol has no blocks to search; 0 here means success, so the caller does not warn.
  if (f != nullptr && f->blockless) {
    tag->poll_list_type = 0;
    tag->poll_list_num = 0;
    return 0;
  }
  // Where char is signed this reads back as -1, so a comparison needs the same cast, not a plain
  // 255.
  tag->poll_list_type = static_cast<char>(255);
  tag->poll_list_num = -1;
  if (proto_ptr == nullptr || f == nullptr || f->block_matches == nullptr) return -1;
  for (std::size_t i = 0; i < chan_ptr->chunks_interv.size(); ++i) {
    const chunk_interv_t *b = chan_ptr->chunks_interv[i];
    // The list is shared by the channel's devices, and two of them may use the same registers, so
    // the owner is checked as well.
    if (b->dev_ptr == dev && f->block_matches(b->chunk_proto_ptr, proto_ptr, readonly != 0)) {
      tag->poll_list_type = 0;
      tag->poll_list_num = static_cast<int>(i);
      return tag->poll_list_num;
    }
  }
  for (std::size_t i = 0; i < chan_ptr->chunks_nonstop.size(); ++i) {
    const chunk_nonstop_t *b = chan_ptr->chunks_nonstop[i];
    if (b->dev_ptr == dev && f->block_matches(b->chunk_proto_ptr, proto_ptr, readonly != 0)) {
      tag->poll_list_type = 1;
      tag->poll_list_num = static_cast<int>(i);
      return tag->poll_list_num;
    }
  }
  return -1;
}

// Multiplies the tag's scale by the device's "ct" and "pt" factors when the register asks for
// them, looking at the first five extras at most. With scale 0.1, ct 50 and pt 10 the result is
// 0.1 * 50 * 10 = 50. The template's scale must already be in the tag, and a second call would
// multiply again.
void extra_detail(tag_t *tag, device_t *dev, reg_info_t *tag_info) {
  if (tag == nullptr || dev == nullptr || tag_info == nullptr) return;
  for (int i = 0; i < tag_info->extra_num && i < 5; ++i) {
    const std::string &x = tag_info->extra[i];
    PROTO_LOG(LOG_INFO, "tag_info.extra[%d]: %s", i, x.c_str());
    if (x != "ct" && x != "pt") continue;
    const float factor = find_float_in_user_def(dev, x.c_str(), 1.0f);
    if (check_float_is_1(factor)) continue;
    tag->scale = tag->scale.load() * factor;
    PROTO_LOG(LOG_NOTICE, "%s.%s from extra get new %s:%f, now scale:%f", dev->no, tag->name, x.c_str(), factor,
              tag->scale.load());
  }
}

tag_t *tags_create(channel_t *chan_ptr, protocol_type_t protocol_type, vantor_bridge_t *var, device_t *dev,
                   reg_info_t *tag_info, int readonly, void *db) {
  if (chan_ptr == nullptr || var == nullptr || dev == nullptr || tag_info == nullptr) return nullptr;
  tag_t *tag = vb::tagdb::add_tag(dev, tag_info->name, tag_info->data_type,
                                  readonly ? vb::tagdb::tag_list::ro : vb::tagdb::tag_list::rw);
  if (tag == nullptr) {
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s.%s", dev->no, tag_info->name);
    return nullptr;
  }
  // The texts live in the template, which lives as long as the device.
  tag->disp_name = tag_info->disp_name;
  tag->sf = tag_info->sf;
  tag->primary = tag_info->primary;
  tag->offset = tag_info->offset;
  tag->scale = tag_info->scale;
  tag->no_snapshoot = tag_info->no_snapshoot;
  tag->property = tag_info->property;
  tag->point_type = tag_info->property;
  tag->history_type = tag_info->history_type;
  tag->proto_ptr = tag_info->proto_ptr;
  tag->funptr = tag_info->funptr;
  // The description lives in the template, which lives as long as the device.
  tag->desc = tag_info->desc.empty() ? nullptr : tag_info->desc.c_str();
  if (tag->desc != nullptr && var->ua_server_param != nullptr) {
    char name[128];
    std::snprintf(name, sizeof name, "%s.%s_enum", dev->no, tag->name);
    tag->ua_enum_type = vb::tagdb::ua_seams().ua_creat_custom_enum(var->ua_server_param, name, tag->desc);
    if (tag->ua_enum_type != nullptr)
      PROTO_LOG(LOG_NOTICE, "dev:%s tag:%s creat ua custom enum success", dev->no, tag->name);
    else
      PROTO_LOG(LOG_ERR, "dev:%s tag:%s creat ua custom enum err!!!!!!!", dev->no, tag->name);
  }
  const int block = get_poll_list_num(chan_ptr, protocol_type, dev, tag, tag->proto_ptr, readonly);
  // Runs before the tag is linked and published below, so both get it with its final scale.
  extra_detail(tag, dev, tag_info);
  if (block < 0)
    PROTO_LOG(LOG_WARNING, "dev:%s, %s's poll_list no find", dev->no, tag->name);
  else
    PROTO_LOG(LOG_DEBUG, "%s get poll_list %d", tag->name, block);
  // A scale-factor tag stays in the database but is neither linked to persistence nor published.
  if (tag->property != PROPERTY_SF) {
    vb::tagdb::persistence_link_published_tag(var, dev, tag);
    vb::tagdb::ua_seams().ua_server_add_data_item(var, dev, tag, tag->property, readonly, db);
  }
  PROTO_LOG(LOG_INFO, "Add success: %s", tag->dev_tag_name);
  return tag;
}

// Returns -1 only for a null argument; 0 does not mean that every block, tag or listing succeeded.
int dev_tags_creat_and_add_to_channle(device_t *dev, template_t *temp_ptr, channel_t *chan_ptr) {
  if (dev == nullptr || temp_ptr == nullptr || chan_ptr == nullptr) return -1;
  vantor_bridge_t *var = chan_ptr->var;
  dev->chan_ptr = chan_ptr;
  dev->min_scan_rate = kNoScanRate;
  for (const template_poll_t &p : temp_ptr->poll_list) {
    if (p.proto_ptr == nullptr) {
      PROTO_LOG(LOG_ERR, "invalid poll config at template!");
      continue;
    }
    // A rate of 100 makes an interval block, 99 a round-robin one. The interval field has 32 bits,
    // so a larger rate is capped instead of wrapping to a short one.
    if (p.scan_rate >= kIntervalFrom) {
      const uint32_t interv = p.scan_rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(p.scan_rate);
      if (chunk_interv_t *b = vb::tagdb::add_interv_block(chan_ptr, dev, interv, p.proto_ptr))
        dev->chunks_interv.push_back(b);
      else
        PROTO_LOG(LOG_WARNING, "chunks_interv_size is too large!");
    } else {
      if (chunk_nonstop_t *b = vb::tagdb::add_nonstop_block(chan_ptr, dev, p.proto_ptr)) {
        dev->chunks_nonstop.push_back(b);
        chan_ptr->chunks_nonstop_index = 0;
      } else {
        PROTO_LOG(LOG_WARNING, "chunks_nonstop_size is too large!");
      }
    }
    // Counts even when the block did not fit in the list; entries without a protocol record were
    // skipped above.
    if (p.scan_rate < dev->min_scan_rate) dev->min_scan_rate = p.scan_rate;
  }
  PROTO_LOG(LOG_WARNING, "dev:%s,chunks_interv_size:%d,chunks_nonstop_size:%d", dev->no,
            static_cast<int>(dev->chunks_interv.size()), static_cast<int>(dev->chunks_nonstop.size()));
  // Rates of 50 and 1000 give a minimum of 50, raised here to 100.
  if (dev->min_scan_rate < kIntervalFrom) dev->min_scan_rate = kIntervalFrom;

  PROTO_LOG(LOG_INFO, "ADD SYSTEM INFO TAG:");
  sys_online_tags_create(chan_ptr, var, dev, nullptr);
  sys_locked_tags_create(chan_ptr, var, dev, nullptr);
  PROTO_LOG(LOG_INFO, "ADD READ TAG:");
  // The protocol passed on is the channel's, not the device's own proto_type.
  for (auto &r : temp_ptr->read_tags) tags_create(chan_ptr, chan_ptr->proto_type, var, dev, &r->read_reg, 1, nullptr);
  PROTO_LOG(LOG_INFO, "ADD WRITE TAG:");
  for (auto &w : temp_ptr->write_tags) {
    if (tag_t *tag = tags_create(chan_ptr, chan_ptr->proto_type, var, dev, &w->write_reg, 0, nullptr))
      tag->no_fetch = w->no_fetch;
  }
  if (dev->adp != nullptr && dev->adp->tags_create != nullptr) {
    if (dev->adp->tags_create(chan_ptr, var, dev, nullptr) == 0)
      PROTO_LOG(LOG_INFO, "%s adapter tags create success", dev->no);
    else
      PROTO_LOG(LOG_INFO, "%s adapter tags create fail", dev->no);
  }
  // Taken before the device is added, so on success it is the slot the device gets.
  const int index = static_cast<int>(chan_ptr->devs.size());
  // Listed only after its tags exist, so code walking the channel's devices does not meet one
  // still without them.
  if (vb::tagdb::list_device(chan_ptr, dev))
    PROTO_LOG(LOG_NOTICE, "channel[%d] created device %s", index, dev->no);
  else
    PROTO_LOG(LOG_ERR, "channel[%s] created device[%s] error, devs_size=%d", chan_ptr->channel, dev->no, index);
  dev_add_other_info(chan_ptr, var, dev);
  return 0;
}
