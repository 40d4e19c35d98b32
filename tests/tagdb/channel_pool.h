// Channels the channel, dispatcher and virtual-channel tests share. The
// database is process-wide and holds at most 64 channels, so a test takes a
// channel by name from this pool (made once per database, reset on every
// take) and adds the tags it needs under fresh names. A test that builds a
// database of its own empties the root (EmptyDatabase): a channel kept
// across tests is made again in the root when the root no longer holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace vb::test {

// Whether the root holds the channel.
inline bool in_root(const channel_t *chan) {
  const vantor_bridge_t *var = vb::tagdb::make_root();
  for (std::size_t i = 0; i < var->channels.size(); ++i)
    if (var->channels[i] == chan) return true;
  return false;
}

// The root's channel of that name, added when the root has none.
inline channel_t *root_channel(const char *name, protocol_type_t proto) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  for (std::size_t i = 0; i < var->channels.size(); ++i)
    if (std::strcmp(var->channels[i]->channel, name) == 0) return var->channels[i];
  return vb::tagdb::add_channel(var, name, proto);
}

inline std::string unique_name(const std::string &prefix) {
  static std::atomic<int> n{0};
  return prefix + "_u" + std::to_string(++n);
}

// A channel with one device, whose "Online" tag counts the online checks.
struct PooledChannel {
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  tag_t *online = nullptr;
  std::atomic<int> online_checks{0};

  // A new tag of the device under a fresh name.
  tag_t *tag(const char *prefix, int data_type, vb::tagdb::tag_list list = vb::tagdb::tag_list::rw) {
    return vb::tagdb::add_tag(dev, unique_name(prefix).c_str(), data_type, list);
  }
  int start() { return vb::tagdb::start_channel_thread(chan); }
  void stop() { vb::tagdb::stop_channel_thread(chan); }

  static void *count_check(void *ctx, tag_t *) {
    static_cast<PooledChannel *>(ctx)->online_checks++;
    return nullptr;
  }
};

// The pooled channel of that name, stopped and reset, now of protocol type;
// nullptr members when the database is full.
inline PooledChannel &pooled_channel(const std::string &name, protocol_type_t type, const char *dev_type = nullptr) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<PooledChannel>> pool;
  std::lock_guard lk(mu);
  auto &slot = pool[name];
  if (!slot) slot = std::make_unique<PooledChannel>();
  if (slot->chan == nullptr || !in_root(slot->chan)) {
    slot->stop();
    vantor_bridge_t *var = vb::tagdb::make_root();
    slot->chan = vb::tagdb::add_channel(var, name.c_str(), type, "test");
    slot->dev = vb::tagdb::add_device(slot->chan, unique_name(dev_type ? dev_type : "DEV").c_str(), dev_type);
    slot->online = vb::tagdb::add_tag(slot->dev, "Online", 0, vb::tagdb::tag_list::sys);
    register_data_flush_cb_by_tag(var, slot->online, &PooledChannel::count_check, slot.get());
  }
  PooledChannel &p = *slot;
  if (p.chan == nullptr) return p;
  p.stop();
  p.chan->proto_type = type;
  p.dev->proto_type = type;
  p.chan->s = -1;
  p.chan->some_sign = 0;
  p.chan->proto_ptr = nullptr;
  while (get_data_from_list(p.chan)) {
  }
  while (p.chan->write_sem.try_wait()) {
  }
  p.dev->offline_time_interval = 120000;
  p.dev->dev_data.last_refresh_time = 0;
  p.online->read_cache.set_int(0);
  p.online_checks = 0;
  return p;
}

}  // namespace vb::test
