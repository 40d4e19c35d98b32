#include "tagdb/binding.h"

#include <vector>

#include "platform/log.h"
#include "tagdb/device_seams.h"
#include "tagdb/proto_bmser.h"
#include "tagdb/proto_can.h"
#include "tagdb/proto_custom.h"
#include "tagdb/proto_modbus.h"
#include "tagdb/proto_ydt1363.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/ui_tags.h"

namespace {

// The device's tags that belong to a block, read-only tags first, at most
// BLOCK_TAGS_MAX (further matches are logged and left out).
template <class Match>
std::vector<tag_t *> collect(const device_t *dev, Match match) {
  std::vector<tag_t *> out;
  auto take = [&](const vb::append_array<tag_t *, TAGDB_MAX_TAGS> &list, bool readonly) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      tag_t *tag = list[i];
      if (tag->proto_ptr == nullptr || !match(tag, readonly)) continue;
      if (out.size() >= BLOCK_TAGS_MAX) {
        PROTO_LOG(LOG_ERR, "tag arr size error");
        continue;
      }
      out.push_back(tag);
    }
  };
  take(dev->ro_tags, true);
  take(dev->rw_tags, false);
  return out;
}

// Calls f(block record, index, interval?) for the device's blocks: the
// interval blocks, then (when both) the round-robin ones.
template <class F>
void each_block(channel_t *chan, const device_t *dev, bool round_robin_too, F f) {
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
    if (chan->chunks_interv[i]->dev_ptr == dev) f(chan->chunks_interv[i]->chunk_proto_ptr, i);
  if (!round_robin_too) return;
  for (std::size_t i = 0; i < chan->chunks_nonstop.size(); ++i)
    if (chan->chunks_nonstop[i]->dev_ptr == dev) f(chan->chunks_nonstop[i]->chunk_proto_ptr, i);
}

void each_device(channel_t *chan, void (*f)(channel_t *, device_t *)) {
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    PROTO_LOG(LOG_NOTICE, "->dev:%s", chan->devs[d]->no);
    f(chan, chan->devs[d]);
  }
}

void log_frame_tags(const std::vector<tag_t *> &tags, uint32_t id_of(const tag_t *), int byte_of(const tag_t *)) {
  for (tag_t *t : tags)
    PROTO_LOG(LOG_NOTICE, "--->tag:%s, id=0x%08x, byte_index = %d", t->name, id_of(t), byte_of(t));
}

}  // namespace

int modbus_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  each_device(chan, [](channel_t *c, device_t *dev) {
    each_block(c, dev, false, [dev](void *rec, std::size_t index) {
      auto *b = static_cast<modbus_poll_info_t *>(rec);
      b->index = static_cast<int>(index);
      b->p_tag = collect(dev, [b](const tag_t *t, bool) {
        const auto *r = static_cast<const modbus_reg_info_t *>(t->proto_ptr);
        return r->func_code == b->func_code && b->reg_addr <= r->reg_addr && r->reg_addr < b->reg_addr + b->size;
      });
      for (tag_t *t : b->p_tag) {
        const auto *r = static_cast<const modbus_reg_info_t *>(t->proto_ptr);
        PROTO_LOG(LOG_INFO, "--->tag:%s, func_code=0x%08x, reg_addr=0x%04x", t->name, r->func_code, r->reg_addr);
      }
    });
  });
  return 0;
}

int bmser_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  each_device(chan, [](channel_t *c, device_t *dev) {
    each_block(c, dev, false, [dev](void *rec, std::size_t) {
      auto *b = static_cast<bmser_poll_info_t *>(rec);
      b->p_tag = collect(dev, [b](const tag_t *t, bool) {
        const auto *r = static_cast<const bmser_parser_info_t *>(t->proto_ptr);
        return r->block_id == b->block_id && b->sub_id <= r->sub_id && r->sub_id < b->sub_id + b->sub_num;
      });
      for (tag_t *t : b->p_tag) {
        auto *r = static_cast<bmser_parser_info_t *>(t->proto_ptr);
        r->byte_index = (r->sub_id - b->sub_id) * 2;
        PROTO_LOG(LOG_NOTICE, "--->tag:%s, block_id=0x%08x, sub_id=0x%04x, byte_index = %d", t->name, r->block_id,
                  r->sub_id, r->byte_index);
      }
    });
  });
  return 0;
}

int can_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  each_device(chan, [](channel_t *c, device_t *dev) {
    const char *adp_name = dev->use_template ? dev->use_template->adapter : nullptr;
    const void *adp = adp_name ? vb::tagdb::can_seams().find_proto_can_adp(adp_name) : nullptr;
    if (adp != nullptr) PROTO_LOG(LOG_NOTICE, "find proto can adp ok, adp:%s", adp_name);
    each_block(c, dev, true, [dev, adp](void *rec, std::size_t) {
      auto *b = static_cast<proto_can_poll *>(rec);
      b->p_tag = collect(dev, [b](const tag_t *t, bool) {
        return static_cast<const can_parser_info_t *>(t->proto_ptr)->id == b->id;
      });
      if (adp != nullptr) {
        b->fun = vb::tagdb::can_seams().find_proto_can_adp_handle(adp, b->id);
        if (b->fun != nullptr)
          PROTO_LOG(LOG_NOTICE, "find adp handle:0x%08x", b->id);
        else
          PROTO_LOG(LOG_WARNING, "not find adp handle:0x%08x", b->id);
      }
      log_frame_tags(
          b->p_tag, [](const tag_t *t) { return static_cast<const can_parser_info_t *>(t->proto_ptr)->id; },
          [](const tag_t *t) { return static_cast<int>(static_cast<const can_parser_info_t *>(t->proto_ptr)->byte_index); });
    });
  });
  return 0;
}

int custom_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  each_device(chan, [](channel_t *c, device_t *dev) {
    each_block(c, dev, true, [dev](void *rec, std::size_t) {
      auto *b = static_cast<proto_custom_poll *>(rec);
      b->p_tag = collect(dev, [b](const tag_t *t, bool) {
        return static_cast<const custom_parser_info_t *>(t->proto_ptr)->id == b->id;
      });
      log_frame_tags(
          b->p_tag, [](const tag_t *t) { return static_cast<const custom_parser_info_t *>(t->proto_ptr)->id; },
          [](const tag_t *t) {
            return static_cast<int>(static_cast<const custom_parser_info_t *>(t->proto_ptr)->byte_index);
          });
    });
  });
  return 0;
}

int ydt1363_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  each_device(chan, [](channel_t *c, device_t *dev) {
    each_block(c, dev, true, [dev](void *rec, std::size_t) {
      auto *b = static_cast<proto_ydt1363_poll *>(rec);
      b->p_tag = collect(dev, [b](const tag_t *t, bool readonly) {
        const auto *r = static_cast<const ydt1363_parser_info_t *>(t->proto_ptr);
        return readonly ? b->id == 0 && b->cid2 == r->cid2 : b->id != 0 && b->id == r->id;
      });
    });
  });
  return 0;
}

int set_tag_no_show_no_report(channel_t *chan) {
  if (chan == nullptr) return 0;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    auto hide = [dev](const vb::append_array<tag_t *, TAGDB_MAX_TAGS> &list) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        tag_t *t = list[i];
        if (ui_tag_show(t->name, dev->no, dev->dev_type, dev->dev_child_type) != 0) continue;
        t->no_report = 1;
        PROTO_LOG(LOG_NOTICE, "-->%s clean no_report", t->dev_tag_name);
      }
    };
    hide(dev->ro_tags);
    hide(dev->rw_tags);
  }
  return 0;
}

int vantor_bridge_later_handle(void) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) return 0;
  int sum = 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    PROTO_LOG(LOG_NOTICE, "vantor bridge later handle [%zu], %s, %s", c, chan->channel, chan->protocol);
    switch (chan->proto_type) {
      case PROTOCOL_TYPE_MODBUS_TCP:
      case PROTOCOL_TYPE_MODBUS_RTU:
      case PROTOCOL_TYPE_MODBUS_RTU_RCRC: sum += modbus_channel_late_handle(chan); break;
      case PROTOCOL_TYPE_BMSER_BIN: sum += bmser_channel_late_handle(chan); break;
      case PROTOCOL_TYPE_CAN: sum += can_channel_late_handle(chan); break;
      case PROTOCOL_TYPE_CUSTOM: sum += custom_channel_late_handle(chan); break;
      case PROTOCOL_TYPE_YDT1363_2014: sum += ydt1363_channel_late_handle(chan); break;
      default: break;
    }
    set_tag_no_show_no_report(chan);
  }
  return sum;
}
