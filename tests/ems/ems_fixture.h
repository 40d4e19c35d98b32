// An "EMS" device for tests: the virtual "EMS" channel with its thread
// running (so queued writes are applied and callbacks run), tags made on
// demand, and a wait for the channel to have applied everything queued.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/clock.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"

namespace vb::test {

// The process's "EMS" channel and device (made once), its thread running
// while the object lives, and devices of other numbers on a second channel.
class EmsDevice {
 public:
  EmsDevice() {
    if (get_pcs_ctrl_var()->tou_max_num == 0) get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
    var_ = vb::tagdb::make_root();
    static channel_t *chan = vb::tagdb::add_channel(var_, "EMS", PROTOCOL_TYPE_EMS, "ems");
    static device_t *dev = vb::tagdb::add_device(chan, "EMS", "EMS");
    static channel_t *field = vb::tagdb::add_channel(var_, "FIELD", PROTOCOL_TYPE_EMS, "ems");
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

// Cabinet settings and the configuration's ControlMode restored afterwards.
class CabinetGuard {
 public:
  CabinetGuard() {
    const cabinet_info_tm *c = get_cabinet_info();
    saved_[0] = c->ctrl_mode;
    saved_[1] = c->mode_microgrid;
    saved_[2] = c->en_pcs_bus;
    saved_[3] = c->is_slave;
    saved_[4] = c->ms_mode;
    saved_[5] = c->en_north_mqtt;
    saved_[6] = c->en_mqtt_ovra2;
    saved_[7] = c->en_mqtt_stactrl;
    saved_[8] = g_usercfg_variant.ControlMode;
    saved_[9] = c->rated_power;
  }
  ~CabinetGuard() {
    cabinet_info_tm *c = get_cabinet_info();
    c->ctrl_mode = saved_[0];
    c->mode_microgrid = saved_[1];
    c->en_pcs_bus = saved_[2];
    c->is_slave = saved_[3];
    c->ms_mode = saved_[4];
    c->en_north_mqtt = saved_[5];
    c->en_mqtt_ovra2 = saved_[6];
    c->en_mqtt_stactrl = saved_[7];
    g_usercfg_variant.ControlMode = saved_[8];
    c->rated_power = saved_[9];
  }

 private:
  int saved_[10];
};

}  // namespace vb::test
