// A group master's virtual local controller VLC1 on the cabinet fixture: the
// VLC device with the point table the daemon writes for it, its PCS
// "VLC1.PCS" and its BMS "VLC1.BMS" on the fixture's channel, the member
// list holding VLC1, the records set up and every callback registered
// (without the sync thread: a test runs its passes). A write the callbacks
// queue is carried out (and runs the callbacks of its tag) by pump().
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_points.h"
#include "group/member_entry.h"
#include "group/vlc_control.h"
#include "group/vlc_info.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "platform/root.h"

namespace vb::test {

// A VLC device numbered no with every point of the VLC point table (but
// drop).
inline PeDevice vlc_device(const std::string &no, const std::string &drop = "") {
  PeDevice d{no, "", {}, "", "VLC"};
  for (int i = 0; i < g_vlc_variant_count; ++i)
    if (vlc_base_variant[i].variant != drop)
      d.tags[vlc_base_variant[i].variant] = vlc_base_variant[i].data_type == EMS_POINT_FLOAT ? "float" : "int";
  return d;
}

inline std::vector<PeDevice> vlc_devices(const std::string &no = "VLC1") {
  return {pcs_device(no + ".PCS"), bms_device(no + ".BMS"), vlc_device(no)};
}

class VlcSite : public ::testing::Test {
 protected:
  explicit VlcSite(std::vector<PeDevice> devices = vlc_devices(),
                   std::vector<lc_it> members = {group::member_entry("VLC1", "VLC1", eLC_TYPE_VLC, "")})
      : site_(devices),
        members_(std::move(members)),
        saved_control_(g_usercfg_variant.ControlMode.load()),
        saved_phases_(g_usercfg_variant.EnableSinglePhaseReverse.load()) {
    business_log_reset_for_test();
    g_ems_log_level = LOG_DEBUG;
    get_cabinet_info()->ctrl_mode = 1;
    get_cabinet_info()->ms_mode = MS_MODE_STD;
    g_usercfg_variant.ControlMode = EMS_MANUAL_MODE;
    g_usercfg_variant.EnableSinglePhaseReverse = 0;
    vb::group::vlc_info_reset_for_test();
    vb::group::vlc_control_reset_for_test();
    // The member folders the member loader makes.
    for (const lc_it &m : vb::lc_list_snapshot())
      std::filesystem::create_directories(vb_path(std::string("/app/config/lc_devs/") + m.no));
  }
  ~VlcSite() override {
    vb::group::vlc_control_reset_for_test();
    vb::group::vlc_info_reset_for_test();
    set_pcs_stop_hold(false);
    g_usercfg_variant.ControlMode = saved_control_;
    g_usercfg_variant.EnableSinglePhaseReverse = saved_phases_;
    business_log_reset_for_test();
  }

  // The set-up and the callbacks, then the writes they queued carried out.
  void SetUp() override {
    ASSERT_EQ(vlc_device_init(get_pcs_ctrl_var()), 0);
    vb::group::vlc_register_tables(get_pcs_ctrl_var());
    pump();
  }

  // Carries out the queued writes, and those their callbacks queue, until
  // none is left (at most 8 rounds); every write ("<device>.<tag>"), in order.
  Writes pump() {
    Writes all;
    for (int i = 0; i < 8; ++i) {
      Writes w = site_.pe.apply_keyed();
      EXPECT_TRUE(site_.settled());
      if (w.empty()) break;
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  }
  // The device writes value to its tag (a poll that reads it), and what follows.
  Writes poll(const std::string &no, const std::string &tag, double value) {
    if (site_.site().tag(no + "." + tag)->data_type == TYPE_TAG_INT)
      dev_set_dev_tag_int(no.c_str(), tag.c_str(), static_cast<int>(value));
    else
      dev_set_dev_tag_float(no.c_str(), tag.c_str(), value);
    return pump();
  }
  // The inputs polled ("<device>.<tag>", in order), the clock moved, one
  // pass of the sync thread; the writes of all.
  Writes pass(const std::vector<std::pair<std::string, double>> &inputs, int64_t advance_ms = 1'000) {
    Writes w;
    for (const auto &[key, v] : inputs) {
      const std::size_t dot = key.rfind('.');
      const Writes more = poll(key.substr(0, dot), key.substr(dot + 1), v);
      w.insert(w.end(), more.begin(), more.end());
    }
    site_.clock.clock->advance(advance_ms);
    vb::group::vlc_sync_pass({}, 0);
    const Writes more = pump();
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }
  double tag(const std::string &key) {
    const std::size_t dot = key.rfind('.');
    return site_.field(key.substr(0, dot), key.substr(dot + 1));
  }
  void ems(const std::string &name, double v, int type = TYPE_TAG_FLOAT) { site_.set_ems(name, v, type); }
  int business(const std::string &text) { return site_.business(text); }
  vlc_dev_info &record(std::size_t place = 0) { return g_vlc_info[place]; }
  vlc_power_ctr *view(std::size_t place = 0) { return &g_vlc_info[place].pwer_ctr_info; }

  CabinetSite site_;
  ScopedLcList members_;

 private:
  int saved_control_, saved_phases_;
};

// Whether w holds a write of key ("<device>.<tag>") with value.
inline bool wrote(const Writes &w, const std::string &tag, double value) {
  for (const Write &x : w)
    if (x.tag == tag && std::fabs(x.value - value) < 1e-6) return true;
  return false;
}

}  // namespace vb::test
