/*
 * Makes the root, channels, devices, tags and poll blocks of the tag database and owns them in one
 * process-wide store. The root, channels and devices link to each other by raw pointers into that
 * store, so a record must keep its address while anything points to it. A maker takes the store's
 * mutex, checks the limits, fills the record in and then links it. The order of calls is root,
 * channel, device, tag; a tag is also entered in the root's key map, which refuses a key already
 * taken.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/file_util.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/dispatch.h"
#include "tagdb/ext_tags.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"

namespace {

// Every record lives for the process; the stores only grow.
struct Stores {
  std::mutex mu;  // one maker at a time
  std::unique_ptr<vantor_bridge_t> root;
  std::deque<std::unique_ptr<channel_t>> channels;
  std::deque<std::unique_ptr<device_t>> devices;
  std::deque<std::unique_ptr<tag_t>> tags;
  // A deque leaves its elements in place when it grows at the end, so the block pointers held by
  // the channels stay valid.
  std::deque<chunk_interv_t> interv_blocks;
  std::deque<chunk_nonstop_t> nonstop_blocks;
  // The names and keys of the tags and the other kept texts, packed end to
  // end in blocks.
  std::deque<std::unique_ptr<char[]>> name_blocks;
  std::size_t name_used = 0;  // bytes taken of the last block
  std::size_t name_room = 0;  // bytes left at its end
};

// The smallest block; a text that needs more gets a block of its own size.
constexpr std::size_t kNameBlock = 64 * 1024;

// A copy of text in the text blocks (its bytes and a terminator); under mu.
const char *pack_text(Stores &s, std::string_view text) {
  const std::size_t need = text.size() + 1;
  // A text is not split over two blocks; the rest of the old block stays unused. With 10 bytes
  // left, a 20-byte text needs 21, so a new block of 65536 is made and 65515 bytes remain.
  if (need > s.name_room) {
    s.name_blocks.push_back(std::make_unique<char[]>(std::max(kNameBlock, need)));
    s.name_room = std::max(kNameBlock, need);
    s.name_used = 0;
  }
  char *at = s.name_blocks.back().get() + s.name_used;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  s.name_used += need;
  s.name_room -= need;
  return at;
}

// Built on the first call, which C++ makes safe between threads and independent of the order of
// static initialisation.
Stores &stores() {
  static Stores s;
  return s;
}

// Atomic because get_vantor_bridge_var reads it without the mutex.
std::atomic<vantor_bridge_t *> g_root{nullptr};
std::atomic<int> g_default_sample_rate{10};

}  // namespace

vantor_bridge_t *get_vantor_bridge_var(void) { return g_root.load(); }

// Reaches devices made afterwards; existing ones keep the sample_period they copied when made.
void set_default_sample_rare(int rate) { g_default_sample_rate.store(rate); }

int get_default_sample_rare(void) { return g_default_sample_rate.load(); }

namespace vb::tagdb {

// Later calls give back the same root.
vantor_bridge_t *make_root() {
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  if (!s.root) {
    s.root = std::make_unique<vantor_bridge_t>();
    // Published after the root is fully built, so a reader without the lock gets null or a
    // complete record.
    g_root.store(s.root.get());
  }
  return s.root.get();
}

// The copy outlives the caller's buffer, and equal texts are copied again. This takes mu, which is
// not recursive, so code that already holds it has to call pack_text instead.
const char *keep_text(const char *text) {
  if (text == nullptr) return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  return pack_text(s, text);
}

// The stores are not emptied: old channel, device and tag records stay allocated, so pointers to
// them remain valid, but the root no longer lists them or finds them by key.
void clear_root_for_test() {
  vantor_bridge_t *var = g_root.load();
  if (var == nullptr) return;
  // The channel threads are stopped before the containers are torn down, and before mu is taken.
  for (std::size_t i = 0; i < var->channels.size(); ++i) stop_channel_thread(var->channels[i]);
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  // The containers are made afresh in place: the root keeps its address.
  std::destroy_at(&var->channels);
  std::construct_at(&var->channels);
  std::destroy_at(&var->tag_map_hash);
  std::construct_at(&var->tag_map_hash);
  std::destroy_at(&var->func_map_hash);
  std::construct_at(&var->func_map_hash);
  var->dev_info_string = nullptr;
  ext_adapter_list_clear();
}

// Takes no lock itself, because add_channel calls it with mu held and a second lock would
// deadlock.
bool channel_place_left(const vantor_bridge_t *var, protocol_type_t proto) {
  if (var == nullptr) return false;
  const bool internal = proto == PROTOCOL_TYPE_EMS || proto == PROTOCOL_TYPE_LC;
  const std::size_t n = var->channels.size();
  if (n >= TAGDB_MAX_CHANNELS) return false;
  // EMS and LC channels may use any place up to the total limit; the others must also fit the
  // field limit below.
  if (internal) return true;
  std::size_t field = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const protocol_type_t p = var->channels[i]->proto_type;
    // With three channels of which one is EMS, field is 2, so internal channels do not use up
    // field places.
    if (p != PROTOCOL_TYPE_EMS && p != PROTOCOL_TYPE_LC) ++field;
  }
  return field < TAGDB_MAX_FIELD_CHANNELS;
}

channel_t *add_channel(vantor_bridge_t *var, const char *name, protocol_type_t proto, const char *protocol) {
  if (var == nullptr || name == nullptr || *name == '\0') return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  // Checked under mu, so two makers cannot both take the last place.
  if (!channel_place_left(var, proto)) {
    PROTO_LOG(LOG_ERR, "channel %s refused: no place left (%zu channels, %zu of them kept for the EMS and local-controller channels)",
              name, TAGDB_MAX_CHANNELS, TAGDB_INTERNAL_CHANNELS);
    return nullptr;
  }
  auto c = std::make_unique<channel_t>();
  vb::utf8_strlcpy(c->channel, name, sizeof c->channel);
  // The caller's text comes first, then the type's own string, then an empty text.
  vb::utf8_strlcpy(c->protocol, protocol ? protocol : get_protocal_string(proto) ? get_protocal_string(proto) : "",
                   sizeof c->protocol);
  c->proto_type = proto;
  c->var = var;
  // Taken before the move, which leaves c empty.
  channel_t *raw = c.get();
  s.channels.push_back(std::move(c));
  var->channels.push_back(raw);
  return raw;
}

device_t *add_device(channel_t *chan, const char *no, const char *dev_type) {
  if (chan == nullptr || no == nullptr || *no == '\0') return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  if (chan->devs.size() >= TAGDB_MAX_DEVICES) {
    PROTO_LOG(LOG_ERR, "device %s refused: channel %s holds %zu devices", no, chan->channel, TAGDB_MAX_DEVICES);
    return nullptr;
  }
  auto d = std::make_unique<device_t>();
  vb::utf8_strlcpy(d->no, no, sizeof d->no);
  vb::utf8_strlcpy(d->disp_name, no, sizeof d->disp_name);
  // mu is held here, so the text is packed directly and not through keep_text.
  if (dev_type != nullptr) d->dev_type = pack_text(s, dev_type);
  d->proto_type = chan->proto_type;
  d->chan_ptr = chan;
  d->sample_period = g_default_sample_rate.load();
  device_t *raw = d.get();
  s.devices.push_back(std::move(d));
  chan->devs.push_back(raw);
  return raw;
}

// Makes a device with no number and no channel. The store owns it; the caller fills it in and
// links it with attach_device or list_device, or gives it back with release_device.
device_t *new_device() {
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  auto d = std::make_unique<device_t>();
  d->sample_period = g_default_sample_rate.load();
  device_t *raw = d.get();
  s.devices.push_back(std::move(d));
  return raw;
}

// With listed false the device knows its channel but the channel's list does not hold it. When the
// list is full the result is false and chan_ptr stays set; release_device still accepts such a
// device.
bool attach_device(channel_t *chan, device_t *dev, bool listed) {
  if (chan == nullptr || dev == nullptr) return false;
  dev->chan_ptr = chan;
  return listed ? list_device(chan, dev) : true;
}

// Adds to the channel's list but does not set chan_ptr; attach_device does that.
bool list_device(channel_t *chan, device_t *dev) {
  if (chan == nullptr || dev == nullptr) return false;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  if (chan->devs.size() >= TAGDB_MAX_DEVICES) return false;
  return chan->devs.push_back(dev);
}

chunk_interv_t *add_interv_block(channel_t *chan, device_t *dev, uint32_t poll_interv, void *proto) {
  if (chan == nullptr) return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  // Tested before the block is made, since blocks are not taken out of the store again.
  if (chan->chunks_interv.size() >= TAGDB_MAX_POLL_BLOCKS) return nullptr;
  chunk_interv_t &b = s.interv_blocks.emplace_back();
  b.poll_interv = poll_interv;
  b.dev_ptr = dev;
  b.chunk_proto_ptr = proto;
  chan->chunks_interv.push_back(&b);
  return &b;
}

// Works as add_interv_block does, but the block carries no interval.
chunk_nonstop_t *add_nonstop_block(channel_t *chan, device_t *dev, void *proto) {
  if (chan == nullptr) return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  if (chan->chunks_nonstop.size() >= TAGDB_MAX_POLL_BLOCKS) return nullptr;
  chunk_nonstop_t &b = s.nonstop_blocks.emplace_back();
  b.dev_ptr = dev;
  b.chunk_proto_ptr = proto;
  chan->chunks_nonstop.push_back(&b);
  return &b;
}

bool release_device(device_t *dev) {
  if (dev == nullptr) return false;
  // Tags point back to their device through dev_ptr, so a device with listed tags is not freed.
  if (dev->ro_tags.size() + dev->rw_tags.size() + dev->sys_info_tags.size() != 0) return false;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  if (dev->chan_ptr != nullptr) {
    const channel_t *c = dev->chan_ptr;
    // The channel holds a raw pointer, so a device it still lists must not be freed.
    for (std::size_t i = 0; i < c->devs.size(); ++i)
      if (c->devs[i] == dev) return false;
  }
  for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
    if (it->get() == dev) {
      // Destroys the device. The other devices keep their addresses, as the deque shifts just the
      // owning pointers; the iterator is no longer valid, hence the return at once.
      s.devices.erase(it);
      return true;
    }
  }
  return false;
}

tag_t *add_tag(device_t *dev, const char *name, int data_type, tag_list list, const char *key) {
  if (dev == nullptr || name == nullptr || *name == '\0') return nullptr;
  // A device on no channel (a slave controller's mirror device) makes its
  // tags in the process root, on no channel: nothing polls them and the tag
  // interface refuses writes to them.
  vantor_bridge_t *var = dev->chan_ptr ? dev->chan_ptr->var : get_vantor_bridge_var();
  if (var == nullptr) return nullptr;
  Stores &s = stores();
  std::lock_guard lk(s.mu);
  // A tag for tag_list::none goes on no list, so no limit applies.
  const bool arr_full = list == tag_list::rw    ? dev->rw_tags.size() >= TAGDB_MAX_TAGS
                        : list == tag_list::ro  ? dev->ro_tags.size() >= TAGDB_MAX_TAGS
                        : list == tag_list::sys ? dev->sys_info_tags.size() >= TAGDB_MAX_SYS_TAGS
                                                : false;
  if (arr_full) {
    PROTO_LOG(LOG_ERR, "tag %s.%s refused: the device's list is full", dev->no, name);
    return nullptr;
  }
  // Until the move into the store this pointer owns the tag, so a refusal below frees it.
  auto t = std::make_unique<tag_t>(tag_t{});
  // The name at most 63 bytes, the key at most 95, both cut as they
  // always were.
  char name_buf[64];
  char key_buf[TAG_KEY_SIZE];
  vb::utf8_strlcpy(name_buf, name, sizeof name_buf);
  // A given key is used as it is; otherwise device "D1" and name "temp" give "D1.temp". The key is
  // built from the uncut name: a 70-byte name is cut to at most 63 bytes as name, but its key
  // holds all 73.
  if (key != nullptr)
    std::snprintf(key_buf, sizeof key_buf, "%s", key);
  else
    std::snprintf(key_buf, sizeof key_buf, "%s.%s", dev->no, name);
  // Looked up before the texts are packed, because the text blocks do not take bytes back and a
  // refused tag would use them up.
  if (var->tag_map_hash.find(key_buf) != nullptr) {
    PROTO_LOG(LOG_ERR, "tag %s refused: the key is taken", key_buf);
    return nullptr;
  }
  t->name = pack_text(s, name_buf);
  // The key has to be set before the insert below, which is given nothing but the tag.
  t->dev_tag_name = pack_text(s, key_buf);
  t->data_type = data_type;
  t->chan_ptr = dev->chan_ptr;
  t->dev_ptr = dev;
  // Where char is signed this reads back as -1, so a comparison has to use the same cast and not
  // plain 255.
  t->poll_list_type = static_cast<char>(255);
  t->poll_list_num = -1;
  t->read_cache_time = static_cast<int64_t>(clock_get_ms());
  if (!var->tag_map_hash.insert(t.get())) {
    PROTO_LOG(LOG_ERR, "tag %s refused: the key is taken", t->dev_tag_name);
    return nullptr;
  }
  tag_t *raw = t.get();
  raw->disp_name = raw->name;
  s.tags.push_back(std::move(t));
  switch (list) {
    case tag_list::rw: dev->rw_tags.push_back(raw); break;
    case tag_list::ro: dev->ro_tags.push_back(raw); break;
    case tag_list::sys: dev->sys_info_tags.push_back(raw); break;
    case tag_list::none: break;
  }
  // Runs once the tag is linked but with mu still held, so nothing it calls may take mu. The
  // channel is null for a device on no channel.
  vb::tagdb::tag_quality_changed(raw->chan_ptr);
  return raw;
}

}  // namespace vb::tagdb
