/*
 * Walks the channels and their devices in the tag database to find one by its number; both public
 * functions go through find_device and differ only in what they do with the hit.
 */
#include "tagdb/dev_lookup.h"

#include <cstring>

#include "platform/log.h"

namespace {

device_t *find_device(vantor_bridge_t *var, const char *name, channel_t **chan_out) {
  // chan_out is written only on a hit, so a miss leaves the caller's variable as it was.
  if (var == nullptr || name == nullptr) return nullptr;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      if (std::strcmp(chan->devs[d]->no, name) == 0) {
        *chan_out = chan;
        return chan->devs[d];
      }
    }
  }
  return nullptr;
}

}  // namespace

int find_dev_channel_pr_by_dev_no(vantor_bridge_t *var, const char *name, channel_t **chan_pr, device_t **dev_pr) {
  channel_t *chan = nullptr;
  device_t *dev = find_device(var, name, &chan);
  if (dev == nullptr) return -1;
  PROTO_LOG(LOG_NOTICE, "find dev :%s 's channel pr\n", name);
  // Either output may be NULL when the caller wants only the other one.
  if (chan_pr != nullptr) *chan_pr = chan;
  if (dev_pr != nullptr) *dev_pr = dev;
  return 0;
}

int set_sample_period_by_dev_no(vantor_bridge_t *var, const char *name, int sample_period) {
  channel_t *chan = nullptr;
  device_t *dev = find_device(var, name, &chan);
  if (dev == nullptr) {
    PROTO_LOG(LOG_INFO, "no find :%s\n", name ? name : "");
    return -1;
  }
  dev->sample_period = sample_period;
  return 0;
}
