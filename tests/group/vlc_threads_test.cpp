// A virtual local controller's callbacks arriving from three threads at
// once, as the BMS, PCS and "LC" channel threads call them, while the sync
// thread's passes run on a fourth. Each thread owns bits of the cause
// words and ends at known values, so a lost update shows as a wrong bit
// (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "group/vlc_control.h"
#include "group/vlc_protect.h"
#include "group/vlc_site.h"

using vb::test::VlcSite;

namespace {

tag_value_t int_value(int64_t v) {
  tag_value_t t{};
  t.type = 0;
  t.value.to_int = v;
  return t;
}
tag_value_t double_value(double v) {
  tag_value_t t{};
  t.type = 1;
  t.value.to_float = v;
  return t;
}

}  // namespace

using VlcThreads = VlcSite;

TEST_F(VlcThreads, CallbacksFromThreeChannelsWhileTheSyncRuns) {
  poll("VLC1", "EnBmsAlarm", 1);
  poll("VLC1", "enSingleVoltage", 1);
  ems("singleMinVoltage", 2.8);
  ems("singleMinVoltageErr", 0.1);
  vlc_dev_info *info = &record();
  constexpr int kRounds = 2'000;
  std::atomic<bool> done{false};
  // The BMS channel: the warnings and the lowest cell voltage, ending clear
  // for the warnings and low for the voltage.
  std::thread bms([&] {
    char warn2[] = "VLC1.BMS.CellVolLowWarn2", warn3[] = "VLC1.BMS.CellVolLowWarn3";
    char cell[] = "VLC1.BMS.RackMinVoltage", online[] = "VLC1.BMS.Online", soc[] = "VLC1.BMS.SOC";
    for (int i = 0; i < kRounds; ++i) {
      tag_value_t on = int_value(i % 2), volt = double_value(i % 2 ? 2700 : 3000), s = double_value(50 + i % 7);
      tag_value_t last = int_value(i == kRounds - 1 ? 0 : i % 2);
      vlc_stop_discharge_tab_cb(warn2, &last, info);
      vlc_stop_discharge_tab_cb(warn3, &on, info);
      vlc_stop_cab_state_tab_cb(warn3, &on, info);
      vlc_stop_discharge_tab_cb(cell, &volt, info);
      vlc_node_sync_cb(soc, &s, info);
      tag_value_t up = int_value(1);
      vlc_stop_cab_state_tab_cb(online, &up, info);
    }
    char w3[] = "VLC1.BMS.CellVolLowWarn3";
    tag_value_t clear = int_value(0), low = double_value(2700);
    vlc_stop_discharge_tab_cb(w3, &clear, info);
    vlc_stop_cab_state_tab_cb(w3, &clear, info);
    vlc_stop_discharge_tab_cb(cell, &low, info);
  });
  // The PCS channel: its fault word and online state, ending healthy.
  std::thread pcs([&] {
    char fault[] = "VLC1.PCS.DevFault", online[] = "VLC1.PCS.Online", power[] = "VLC1.PCS.ActivePower";
    for (int i = 0; i <= kRounds; ++i) {
      tag_value_t f = int_value(i == kRounds ? 0 : i % 3 == 0), on = int_value(i == kRounds ? 1 : i % 2);
      tag_value_t p = double_value(i);
      vlc_stop_cab_state_tab_cb(fault, &f, info);
      vlc_stop_cab_state_tab_cb(online, &on, info);
      vlc_node_sync_cb(power, &p, info);
    }
  });
  // The "LC" channel: the DOD prohibition and the commands, ending released.
  std::thread lc([&] {
    char dod[] = "VLC1.BmsLimitedDc", set[] = "VLC1.SetPower", clr[] = "VLC1.ClrAlarm";
    for (int i = 0; i <= kRounds; ++i) {
      tag_value_t d = int_value(i == kRounds ? 0 : i % 2), p = double_value(i % 50), c = int_value(i % 10 == 0);
      vlc_stop_discharge_tab_cb(dod, &d, info);
      vlc_contrl_cb(set, &p, info);
      vlc_contrl_cb(clr, &c, info);
    }
  });
  std::thread sync([&] {
    while (!done) {
      site_.clock.clock->advance(100);
      vb::group::vlc_sync_pass({}, 0);
      check_voltage_time();
    }
  });
  bms.join();
  pcs.join();
  lc.join();
  done = true;
  sync.join();
  // Only the cell under-voltage is left (the last value was low): bit 0 of
  // the discharge word and the under-voltage bit.
  std::lock_guard lk(info->lock);
  EXPECT_EQ(info->stop_dc_flag, 1u);
  EXPECT_EQ(info->cell_volt_flag, 2u);
  EXPECT_EQ(info->sys_status_flag, 0u);
}
