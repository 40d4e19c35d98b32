// The timing a meter channel reads with before any interval block has set
// its device's own: the first device's reply timeout and inter-byte
// interval, 2000 and 20 ms where they are below 1 (and for a channel
// without devices).
#pragma once

#include <cstdint>

#include "tagdb/tag.h"

namespace vb::meter {

struct line_timing {
  uint32_t timeout_ms;
  uint32_t interval_ms;
  bool defaults;  // the channel has no device
};

inline line_timing first_device_timing(const channel_t *chan) {
  constexpr uint32_t kTimeoutMs = 2000, kIntervalMs = 20;
  if (chan->devs.size() == 0) return {kTimeoutMs, kIntervalMs, true};
  const device_t *first = chan->devs[0];
  return {first->timeout < 1 ? kTimeoutMs : static_cast<uint32_t>(first->timeout),
          first->interval < 1 ? kIntervalMs : static_cast<uint32_t>(first->interval), false};
}

}  // namespace vb::meter
