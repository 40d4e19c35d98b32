/*
 * For each channel in index order, the protocol family's binding runs first and adds to the sum,
 * then the channel's devices are scanned and hidden tags get no_report set.
 */
#include "tagdb/binding.h"

#include "platform/log.h"
#include "tagdb/dispatch.h"
#include "tagdb/tagdb.h"
#include "tagdb/ui_tags.h"

int set_tag_no_show_no_report(channel_t *chan) {
  if (chan == nullptr) return 0;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    auto hide = [dev](const vb::append_array<tag_t *, TAGDB_MAX_TAGS> &list) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        tag_t *t = list[i];
        // A result of 0 means hidden; other tags keep the no_report value they already had.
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
    const protocol_family *f = tagdb_protocol_family(chan->proto_type);
    // A channel without a family or a bind_blocks function adds nothing to the sum, yet its hidden
    // tags are still marked.
    if (f != nullptr && f->bind_blocks != nullptr) sum += f->bind_blocks(chan);
    set_tag_no_show_no_report(chan);
  }
  return sum;
}
