// An "EMS" device for tests: the virtual "EMS" channel with its thread
// running (so queued writes are applied and callbacks run), tags made on
// demand, and a wait for the channel to have applied everything queued.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "ems/ems_callbacks.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/channel_pool.h"
#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/virtual_channel.h"

namespace vb::test {

// The tag database as it was, back when the object goes. The database lives
// for the process (its records never go), so without this the tests of one
// program would share what each leaves: a later site's "PCS" would find the
// tags, adapter functions and callbacks of an earlier one, and commands to
// every device of a class would reach all the earlier ones too. So the
// devices made meanwhile (but on a channel kept for the program, keep())
// leave every look-up (the tag map, the adapter-function map, their
// channel's lists, so the searches by number and by class; their records
// stay, inert), every other tag gets back
// its values, quality and callbacks (a tag made meanwhile is as new), every
// device its online state, and writes left queued on a channel whose thread
// is not running are dropped. Declare it before anything that registers
// callbacks or starts a channel thread, so that it goes after them.
class TagDbGuard {
 public:
  TagDbGuard() {
    vantor_bridge_t *var = vb::tagdb::make_root();
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      channel_t *chan = var->channels[c];
      channels_.emplace(chan,
                        ChannelState{chan->devs.size(), chan->chunks_interv.size(), chan->chunks_nonstop.size()});
    }
    each_tag([&](tag_t *t) { tags_.emplace(t, TagState::of(t)); });
    each_device([&](device_t *d) { devices_.emplace(d, DeviceState{d->online, d->dev_data.last_refresh_time}); });
  }
  ~TagDbGuard() {
    vantor_bridge_t *var = vb::tagdb::make_root();
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      channel_t *chan = var->channels[c];
      if (!chan->thread.joinable())
        while (get_data_from_list(chan) != nullptr) chan->write_sem.try_wait();
      if (kept().count(chan) != 0) continue;
      auto it = channels_.find(chan);
      const ChannelState was = it == channels_.end() ? ChannelState{} : it->second;
      for (std::size_t d = was.devices; d < chan->devs.size(); ++d) retire(var, chan->devs[d]);
      chan->devs.truncate_for_test(was.devices);
      chan->chunks_interv.truncate_for_test(was.interval_blocks);
      chan->chunks_nonstop.truncate_for_test(was.nonstop_blocks);
    }
    each_tag([&](tag_t *t) {
      auto it = tags_.find(t);
      (it == tags_.end() ? TagState{} : it->second).put(t);
    });
    each_device([&](device_t *d) {
      auto it = devices_.find(d);
      const DeviceState s = it == devices_.end() ? DeviceState{} : it->second;
      d->online = s.online;
      d->dev_data.last_refresh_time = s.last_refresh;
    });
  }
  TagDbGuard(const TagDbGuard &) = delete;
  TagDbGuard &operator=(const TagDbGuard &) = delete;

  // A channel a fixture makes once for the whole program: its devices stay.
  static void keep(const channel_t *chan) { kept().insert(chan); }

 private:
  static std::set<const channel_t *> &kept() {
    static std::set<const channel_t *> k;
    return k;
  }
  struct CbList {
    tag_cb_t **slots = nullptr;
    int num = 0;
  };
  struct TagState {
    data_cache_u read{}, last_read{}, write{}, forced{};
    bool force_valid = false, abnormal = false;
    int state = 0, last_state = 0, inited = 0, active = 1, write_type = 0, samples = 0;
    CbList flushed, changed;
    static TagState of(const tag_t *t) {
      return {t->read_cache.get(), t->last_read_cache.get(), t->write_cache.get(), t->force_set_cache.value.get(),
              t->force_set_cache.valid, t->is_abnormal, t->state_code, t->last_state_code, t->inited, t->active,
              t->write_type, t->sample_counts, {t->tag_value_flushed_cb.slots(), t->tag_value_flushed_cb.num()},
              {t->tag_value_changed_cb.slots(), t->tag_value_changed_cb.num()}};
    }
    // A callback list grows by copying into a bigger array and keeps the
    // old ones, so an earlier (slots, num) is a whole list again.
    void put(tag_t *t) const {
      t->read_cache.set(read);
      t->last_read_cache.set(last_read);
      t->write_cache.set(write);
      t->force_set_cache.value.set(forced);
      t->force_set_cache.valid = force_valid;
      t->is_abnormal = abnormal;
      t->state_code = state;
      t->last_state_code = last_state;
      t->inited = inited;
      t->active = active;
      t->write_type = write_type;
      t->sample_counts = samples;
      t->tag_value_flushed_cb.publish(flushed.slots, flushed.num);
      t->tag_value_changed_cb.publish(changed.slots, changed.num);
    }
  };
  struct DeviceState {
    int online = 0;
    uint64_t last_refresh = 0;
  };
  struct ChannelState {
    std::size_t devices = 0, interval_blocks = 0, nonstop_blocks = 0;
  };
  // A device made meanwhile leaves the look-ups; its record stays.
  static void retire(vantor_bridge_t *var, device_t *d) {
    if (d->use_template != nullptr)
      for (const adapter_function_t *af : d->use_template->adapter_functions)
        var->func_map_hash.erase(vb::tagdb::adapter_function_key(d->no, af->function), af);
    each_tag_of(d, [&](tag_t *t) { var->tag_map_hash.erase(t->dev_tag_name, t); });
  }
  template <class F>
  static void each_tag_of(device_t *d, F f) {
    for (std::size_t i = 0; i < d->rw_tags.size(); ++i) f(d->rw_tags[i]);
    for (std::size_t i = 0; i < d->ro_tags.size(); ++i) f(d->ro_tags[i]);
    for (std::size_t i = 0; i < d->sys_info_tags.size(); ++i) f(d->sys_info_tags[i]);
  }
  template <class F>
  static void each_device(F f) {
    vantor_bridge_t *var = vb::tagdb::make_root();
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      channel_t *chan = var->channels[c];
      for (std::size_t d = 0; d < chan->devs.size(); ++d) f(chan->devs[d]);
    }
  }
  template <class F>
  static void each_tag(F f) {
    each_device([&](device_t *d) { each_tag_of(d, f); });
  }
  std::unordered_map<channel_t *, ChannelState> channels_;
  std::unordered_map<tag_t *, TagState> tags_;
  std::unordered_map<device_t *, DeviceState> devices_;
};

// The process's "EMS" channel and device (made once for each emptied
// database), its thread running
// while the object lives, and devices of other numbers on a second channel
// (made on demand; they go with the object).
class EmsDevice {
 public:
  EmsDevice() {
    // Lines said once (the business log's repeat check, the missing callback
    // tags) are said once per process: each device starts afresh.
    vb::business_log_reset_for_test();
    ems_callbacks_reset_for_test();
    if (get_pcs_ctrl_var()->tou_max_num == 0) get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
    var_ = vb::tagdb::make_root();
    // Made again once a site emptied the database (its records stay).
    static channel_t *chan = nullptr, *field = nullptr;
    static device_t *dev = nullptr;
    if (chan == nullptr || !in_root(chan)) {
      chan = vb::tagdb::add_channel(var_, "EMS", PROTOCOL_TYPE_EMS, "ems");
      dev = vb::tagdb::add_device(chan, "EMS", "EMS");
      TagDbGuard::keep(chan);
    }
    if (field == nullptr || !in_root(field)) field = vb::tagdb::add_channel(var_, "FIELD", PROTOCOL_TYPE_EMS, "ems");
    chan_ = chan;
    dev_ = dev;
    field_ = field;
    EXPECT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  }
  ~EmsDevice() { vb::tagdb::stop_channel_thread(chan_); }
  EmsDevice(const EmsDevice &) = delete;
  EmsDevice &operator=(const EmsDevice &) = delete;

  // The tag "EMS.<name>" (made when missing).
  tag_t *tag(const std::string &name, int type = TYPE_TAG_INT) { return tag_of(dev_, name, type); }
  // The tag "<no>.<name>" of another device (made when missing).
  tag_t *other(const std::string &no, const std::string &name, int type = TYPE_TAG_INT) {
    device_t *d = nullptr;
    for (std::size_t i = 0; i < field_->devs.size(); ++i)
      if (no == field_->devs[i]->no) d = field_->devs[i];
    if (d == nullptr) d = vb::tagdb::add_device(field_, no.c_str(), no.c_str());
    return tag_of(d, name, type);
  }
  // True once the channel applied every write queued before the call, and
  // the writes their callbacks queued in turn (writes are applied in order,
  // one at a time, with their callbacks): two rounds of a marker write.
  bool settled() {
    tag_t *marker = tag("TestMarker");
    for (int round = 0; round < 2; ++round) {
      const int64_t want = ++marker_;
      dev_set_dev_tag_int("EMS", "TestMarker", static_cast<int>(want));
      if (!eventually([&] { return marker->read_cache.to_int() == want; })) return false;
    }
    return true;
  }

  TagDbGuard tags_;  // put back after the channel thread stopped
  vantor_bridge_t *var_ = nullptr;
  channel_t *chan_ = nullptr;
  device_t *dev_ = nullptr;
  channel_t *field_ = nullptr;

 private:
  static inline int64_t marker_ = 0;
  tag_t *tag_of(device_t *d, const std::string &name, int type) {
    const std::string key = std::string(d->no) + "." + name;
    if (tag_t *t = find_tag_by_name(var_, key.c_str())) return t;
    return vb::tagdb::add_tag(d, name.c_str(), type, vb::tagdb::tag_list::rw);
  }
};

// A manual clock in force while it lives. Declare it before the EmsDevice:
// the channel thread waits on the clock in force, so the clock must outlive it.
struct ManualClockGuard {
  ManualClockGuard() { vb::set_clock(clock); }
  ~ManualClockGuard() { vb::set_clock(nullptr); }
  std::shared_ptr<vb::ManualClock> clock = std::make_shared<vb::ManualClock>();
};

// The settings records the control code reads, restored afterwards: the
// cabinet settings and the EMS user configuration whole, and the fields of
// the process block that the tests and the code under test set.
class CabinetGuard {
 public:
  CabinetGuard()
      : cabinet_(new cabinet_info_tm(*get_cabinet_info())), usercfg_(new usercfg_variant_t(g_usercfg_variant)) {
    const pcs_ctrl_var_t *p = get_pcs_ctrl_var();
    process_ = {p->tou_max_num,      p->cabinet_cnt,      p->pv_pcs_num,         p->system_status,
                p->chargeType,       p->device_layer_ptr, p->enable_ems,         p->enable_group_ctrl,
                p->power_down_time,  p->reflush_flag,     p->config_chaged,      p->config_save,
                p->cabinet_save};
  }
  ~CabinetGuard() {
    {
      std::lock_guard lk(cabinet_info_lock());
      *get_cabinet_info() = *cabinet_;
    }
    {
      std::lock_guard lk(usercfg_lock());
      g_usercfg_variant = *usercfg_;
    }
    pcs_ctrl_var_t *p = get_pcs_ctrl_var();
    p->tou_max_num = process_.tou_max_num;
    p->cabinet_cnt = process_.cabinet_cnt;
    p->pv_pcs_num = process_.pv_pcs_num;
    p->system_status = process_.system_status;
    p->chargeType = process_.charge_type;
    p->device_layer_ptr = process_.device_layer;
    p->enable_ems = process_.enable_ems;
    p->enable_group_ctrl = process_.enable_group_ctrl;
    p->power_down_time = process_.power_down_time;
    p->reflush_flag = process_.reflush_flag;
    p->config_chaged = process_.config_changed;
    p->config_save = process_.config_save;
    p->cabinet_save = process_.cabinet_save;
  }
  CabinetGuard(const CabinetGuard &) = delete;
  CabinetGuard &operator=(const CabinetGuard &) = delete;

 private:
  struct Process {
    int tou_max_num, cabinet_cnt, pv_pcs_num, system_status, charge_type;
    vantor_bridge_s *device_layer;
    bool enable_ems, enable_group_ctrl;
    time_t power_down_time;
    int reflush_flag;
    bool config_changed, config_save, cabinet_save;
  };
  std::unique_ptr<cabinet_info_tm> cabinet_;
  std::unique_ptr<usercfg_variant_t> usercfg_;
  Process process_;
};

}  // namespace vb::test
