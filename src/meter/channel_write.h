// The head of a meter channel's write service: the next queued write, and
// a write to a system tag of its device ("ChannelLock"), which has no
// register and takes effect at once.
#pragma once

#include <memory>

#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/online.h"

namespace vb::meter {

// When the write is to a system tag of its device: applies it, marks the
// write done and says so.
inline bool apply_system_write(write_list_t &e) {
  device_t *dev = e.w_tag.dev_ptr;
  const int sys_id = find_tag_id_by_dev_and_node(dev, e.w_tag.name);
  if (sys_id < 1) return false;
  refresh_special_state(dev, static_cast<int>(e.w_tag.write_cache.to_int()), sys_id);
  check_online_state(dev);
  vb::tagdb::set_write_state(e.pw_tag, true);
  return true;
}

// The channel's next write for the bus, waited for up to wait_ms; nullptr
// with *rc -2 when none came or it was a system tag's, -1 when the list
// was empty after all.
inline std::unique_ptr<write_list_t> next_bus_write(channel_t *chan, int wait_ms, int *rc) {
  *rc = -2;
  if (sem_wait_time(&chan->write_sem, wait_ms / 1000, wait_ms % 1000) != 0) return nullptr;
  std::unique_ptr<write_list_t> e = get_data_from_list(chan);
  if (!e) {
    PROTO_LOG(LOG_DEBUG, "get data from list is null");
    *rc = -1;
    return nullptr;
  }
  if (apply_system_write(*e)) return nullptr;
  return e;
}

}  // namespace vb::meter
