#include "tagdb/online.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/tag_interface.h"

namespace {

// Texts and lists the settings and command items point into; they live as
// long as the devices and poll records that hold them, i.e. for the process.
struct SplitStore {
  std::mutex mu;
  std::deque<std::string> texts;
  std::deque<std::vector<const char *>> lists;
};

SplitStore &split_store() {
  static SplitStore s;
  return s;
}

// Per channel: the measured time of one pass of its channel function.
struct PassClock {
  uint64_t last_call_ms = 0;
  double pass_ms = 0;  // smoothed
};

struct PassClocks {
  mutable std::mutex mu;
  std::unordered_map<const channel_t *, PassClock> by_chan;
};

PassClocks &pass_clocks() {
  static PassClocks p;
  return p;
}

// Weight of the newest pass in the smoothed pass time.
constexpr double PASS_SMOOTHING = 1.0 / 8.0;

void note_pass(const channel_t *chan, uint64_t now) {
  PassClocks &p = pass_clocks();
  std::lock_guard lk(p.mu);
  PassClock &c = p.by_chan[chan];
  if (c.last_call_ms != 0 && now >= c.last_call_ms) {
    const double dt = static_cast<double>(now - c.last_call_ms);
    c.pass_ms = c.pass_ms == 0 ? dt : c.pass_ms + (dt - c.pass_ms) * PASS_SMOOTHING;
  }
  c.last_call_ms = now;
}

tag_t *sys_tag(device_t *dev, int slot) {
  if (dev == nullptr || slot < 0 || static_cast<std::size_t>(slot) >= dev->sys_info_tags.size()) return nullptr;
  return dev->sys_info_tags[static_cast<std::size_t>(slot)];
}

// Sets a system tag to state as a store would (callbacks included); a forced
// tag stays as it is.
void set_sys_tag(tag_t *tag, int state) {
  if (tag == nullptr || tag->force_set_cache.valid) return;
  tag->last_read_cache.set(tag->read_cache.get());
  tag->read_cache.set_int(state);
  reflush_data_up(tag);
}

int float_to_int_cut(float f) {
  if (std::isnan(f)) return 0;
  if (f >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (f <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(f);
}

// A setting read from one item: "key=value" from where name starts in it,
// the value as a float when the item holds a "." anywhere, else as an int.
struct setting_value {
  bool found = false;
  bool is_float = false;
  float f = 0;
  int i = 0;
};

setting_value read_setting(const char *item, const char *name) {
  setting_value v;
  const char *at = std::strstr(item, name);
  if (at == nullptr) return v;
  char key[32];
  v.is_float = std::strchr(item, '.') != nullptr;
  if (v.is_float)
    v.found = std::sscanf(at, "%31[^=]=%f", key, &v.f) == 2;
  else
    v.found = std::sscanf(at, "%31[^=]=%d", key, &v.i) == 2;
  return v;
}

}  // namespace

// ---- online state ---------------------------------------------------------

void refresh_online_state(device_t *dev) {
  if (dev == nullptr) return;
  dev->dev_data.last_refresh_time = clock_get_ms();
  set_sys_tag(sys_tag(dev, SYS_TAG_ONLINE), 1);
}

void check_online_state(device_t *dev) {
  if (dev == nullptr) return;
  const uint64_t now = clock_get_ms();
  const uint64_t last = dev->dev_data.last_refresh_time;
  // Unsigned: a clock reading before the last exchange counts as offline.
  const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(dev->offline_time_interval));
  const int online = (last == 0 || now - last > limit) ? 0 : 1;
  business_log(5, OFFLINE_ID_0001, __LINE__, dev->no, "[数采]: 设备%s 在线状态:%d [0 离线(通信故障), 1在线]", dev->no,
               online);
  set_sys_tag(sys_tag(dev, SYS_TAG_ONLINE), online);
}

int dev_is_online(device_t *dev) {
  tag_t *t = sys_tag(dev, SYS_TAG_ONLINE);
  return t == nullptr ? 0 : static_cast<int>(t->read_cache.to_int());
}

int check_online(device_t *dev) { return dev_is_online(dev); }

void set_dev_offline(device_t *dev) { set_sys_tag(sys_tag(dev, SYS_TAG_ONLINE), 0); }

void refresh_special_state(device_t *dev, int now_state, int tag_id) {
  set_sys_tag(sys_tag(dev, tag_id), now_state);
}

// ---- tag quality ------------------------------------------------------------

namespace vb::tagdb {

int64_t round_robin_stale_ms(const channel_t *chan) {
  if (chan == nullptr) return TAG_STALE_INTERVAL_MS;
  double pass_ms = 0;
  {
    PassClocks &p = pass_clocks();
    std::lock_guard lk(p.mu);
    auto it = p.by_chan.find(chan);
    if (it != p.by_chan.end()) pass_ms = it->second.pass_ms;
  }
  const double cycle_ms = pass_ms * static_cast<double>(chan->chunks_nonstop.size());
  const double limit = cycle_ms * static_cast<double>(TAG_STALE_ROUND_ROBIN_CYCLES);
  if (!(limit > static_cast<double>(TAG_STALE_INTERVAL_MS))) return TAG_STALE_INTERVAL_MS;
  if (limit >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)) return std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(limit);
}

}  // namespace vb::tagdb

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Judges the tag; gives the clock reading at which it turns stale when it
// is good and ageing, kNever otherwise.
int64_t judge_tag(tag_t *tag, int64_t now, int64_t rr_limit) {
  if (tag == nullptr) return kNever;
  if (tag->force_set_cache.valid) {
    tag->state_code = 0;
    return kNever;
  }
  const int64_t read = tag->read_cache_time;
  const int64_t age = now - read;
  int state;
  int64_t limit = kNever;
  switch (static_cast<unsigned char>(tag->poll_list_type)) {
    case 0: limit = TAG_STALE_INTERVAL_MS; break;
    case 1: limit = rr_limit; break;
    default: break;  // in no block: only "never stored" is stale
  }
  if (limit != kNever)
    state = age > limit ? 1 : 0;
  else
    state = tag->inited ? 0 : 1;
  tag->state_code = state;
  if (tag->last_state_code != state) tag->last_state_code = state;
  if (state != 0 || limit == kNever) return kNever;
  // Stale once the age exceeds the limit: at read + limit + 1.
  return read > kNever - limit - 1 ? kNever : read + limit + 1;
}

}  // namespace

int check_tag_state(channel_t *chan) {
  if (chan == nullptr) return 0;
  const uint64_t now_ms = clock_get_ms();
  note_pass(chan, now_ms);
  const int64_t now = static_cast<int64_t>(now_ms);
  const int64_t rr_limit = vb::tagdb::round_robin_stale_ms(chan);
  // Nothing can have turned: no tag has come to its limit, the limit has
  // not come nearer and no state was touched.
  const bool touched = chan->quality_changed.load();
  if (!touched && now < chan->quality_due && rr_limit >= chan->quality_rr_limit) return 0;
  chan->quality_changed = false;  // a change from here on makes the next check judge again
  int64_t due = kNever;
  const std::size_t ndev = chan->devs.size();
  for (std::size_t d = 0; d < ndev; ++d) {
    device_t *dev = chan->devs[d];
    if (dev == nullptr) continue;
    const std::size_t nro = dev->ro_tags.size();
    for (std::size_t i = 0; i < nro; ++i) due = std::min(due, judge_tag(dev->ro_tags[i], now, rr_limit));
    const std::size_t nrw = dev->rw_tags.size();
    for (std::size_t i = 0; i < nrw; ++i) due = std::min(due, judge_tag(dev->rw_tags[i], now, rr_limit));
  }
  chan->quality_rr_limit = rr_limit;
  chan->quality_due = due;
  return 0;
}

namespace vb::tagdb {

void tag_quality_changed(channel_t *chan) {
  if (chan != nullptr) chan->quality_changed = true;
}

void set_write_state(tag_t *tag, bool ok) {
  if (tag == nullptr) return;
  tag->state_code = ok ? 0 : 1;
  tag_quality_changed(tag->chan_ptr);
}

}  // namespace vb::tagdb

// ---- user_def settings ------------------------------------------------------

int count_semicolons(const char *text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (const char *p = text; *p; ++p)
    if (*p == ';') ++n;
  return n;
}

namespace vb::tagdb {

namespace {

// Cuts a kept copy of text at sep into at most slots non-empty pieces; the
// pieces point into the copy, which is dropped when there are none.
std::vector<const char *> split_kept(const char *text, char sep, std::size_t slots) {
  std::vector<const char *> pieces;
  SplitStore &s = split_store();
  std::lock_guard lk(s.mu);
  std::string &copy = s.texts.emplace_back(text);
  char *p = copy.data();
  char *const end = p + copy.size();
  while (p < end && pieces.size() < slots) {
    char *stop = static_cast<char *>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
    if (stop == nullptr) stop = end;
    *stop = '\0';
    if (stop != p) pieces.push_back(p);
    p = stop + 1;
  }
  if (pieces.empty()) s.texts.pop_back();
  return pieces;
}

const char **keep_list(std::vector<const char *> pieces) {
  SplitStore &s = split_store();
  std::lock_guard lk(s.mu);
  return s.lists.emplace_back(std::move(pieces)).data();
}

}  // namespace

}  // namespace vb::tagdb

void analysis_user_def(device_t *dev) {
  if (dev == nullptr) return;
  dev->user_def_list = nullptr;
  dev->user_def_list_num = 0;
  if (dev->user_def == nullptr || *dev->user_def == '\0') return;
  const std::size_t slots = static_cast<std::size_t>(count_semicolons(dev->user_def)) + 1;
  std::vector<const char *> pieces;
  try {
    pieces.reserve(slots);
  } catch (const std::bad_alloc &) {
    PROTO_LOG(LOG_ERR, "calloc failed for user_def_list");
    return;
  }
  try {
    pieces = vb::tagdb::split_kept(dev->user_def, ';', slots);
    if (pieces.empty()) return;
    const int n = static_cast<int>(pieces.size());
    dev->user_def_list = vb::tagdb::keep_list(std::move(pieces));
    dev->user_def_list_num = n;
  } catch (const std::bad_alloc &) {
    PROTO_LOG(LOG_ERR, "strdup failed");
  }
}

int find_int_in_user_def(device_t *dev, const char *name, int default_val) {
  int result = default_val;
  if (dev == nullptr || name == nullptr || dev->user_def_list == nullptr) return result;
  for (int i = 0; i < dev->user_def_list_num; ++i) {
    if (dev->user_def_list[i] == nullptr) continue;
    const setting_value v = read_setting(dev->user_def_list[i], name);
    if (!v.found) continue;
    result = v.is_float ? float_to_int_cut(v.f) : v.i;
    PROTO_LOG(LOG_DEBUG, "find %s %d", name, result);
  }
  return result;
}

float find_float_in_user_def(device_t *dev, const char *name, float default_val) {
  float result = default_val;
  if (dev == nullptr || name == nullptr || dev->user_def_list == nullptr) return result;
  for (int i = 0; i < dev->user_def_list_num; ++i) {
    if (dev->user_def_list[i] == nullptr) continue;
    const setting_value v = read_setting(dev->user_def_list[i], name);
    if (!v.found) continue;
    result = v.is_float ? v.f : static_cast<float>(v.i);
    PROTO_LOG(LOG_DEBUG, "find %s %f", name, static_cast<double>(result));
  }
  return result;
}
