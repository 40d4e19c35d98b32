// A cabinet whose fast-stop protections are wired to its tags as the
// start-up wires them, for cycle tests of the protections and of what the
// actuation makes of them: values fed as polls, the zero requests counted,
// and every trip pulse of the fire protection run to its end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "ems/protections.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

namespace vb::test {

inline constexpr const char *kZeroRequest = "Set lc power: active=0.000000, reactive=0.000000";

inline tag_value_t int_value(int v) {
  tag_value_t t{};
  t.type = 0;
  t.value.to_int = v;
  return t;
}

inline tag_value_t float_value(double v) {
  tag_value_t t{};
  t.type = 1;
  t.value.to_float = v;
  return t;
}

// Trip pulses still running: the threads of this process named
// "trip_task".
inline int trip_threads() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    if (std::getline(f, name) && name == "trip_task") ++n;
  }
  return n;
}

inline void call(ems_data_cb_t cb, const std::string &name, tag_value_t v) {
  std::string n = name;
  cb(n.data(), &v);
}

// The protections wired to the site's tags as the start-up wires them
// (refresh or change callbacks, the same tables); tags the site lacks are
// skipped.
inline void wire_protections() {
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  static const char *const dod[] = {"BMS.SOC", "BMS.SOH"};
  static const char *const charge[] = {"BMS.CellVolHighWarn2", "BMS.CellVolHighWarn3", "BMS.RackVolHighWarn2",
                                       "BMS.RackVolHighWarn3", "BMS.SOC",              "BMS.RackMaxVoltage",
                                       "EMS.UserStopCha1",     "EMS.UserStopCha2",     "EMS.UserStopCha3"};
  static const char *const discharge[] = {"BMS.CellVolLowWarn2", "BMS.CellVolLowWarn3", "BMS.RackVolLowWarn2",
                                          "BMS.RackVolLowWarn3", "BMS.SOC",             "BMS.RackMinVoltage",
                                          "EMS.UserStopDisCha1", "EMS.UserStopDisCha2", "EMS.UserStopDisCha3"};
  static const char *const state_not[] = {"PCS.Online", "BMS.Online"};
  static const char *const dc[] = {"BMS.RackVoltage"};
  static const char *const max_charge[] = {"BMS.RackVoltage", "BMS.RackMaxChargeCur"};
  static const char *const max_discharge[] = {"BMS.RackVoltage", "BMS.RackMaxDisChaCur"};
  static const char *const fire[] = {"EMS.ExFire", "EMS.Fire"};
  static const char *const power[] = {"EMS.EMSPower"};
  collector_flush_variant_monitor_add(var, dod, 2, fast_stop_dod_protect_cb);
  collector_flush_variant_monitor_add(var, charge, 9, fast_stop_charge_tab_cb);
  collector_flush_variant_monitor_add(var, discharge, 9, fast_stop_discharge_tab_cb);
  collector_flush_variant_monitor_add(var, fast_stop_system_state_tab, FAST_STOP_SYSTEM_STATE_TAB_SIZE,
                                      fast_stop_system_state_cb);
  collector_flush_variant_monitor_add(var, state_not, 2, fast_stop_system_state_cb);
  collector_variant_monitor_add(var, dc, 1, fast_stop_dc_voltage_unusual_cb);
  collector_variant_monitor_add(var, max_charge, 2, fast_charge_max_power_cb);
  collector_variant_monitor_add(var, max_discharge, 2, fast_discha_max_power_cb);
  collector_variant_monitor_add(var, fire, 2, fast_stop_fire_cb);
  collector_variant_monitor_add(var, power, 1, fast_stop_power_cb);
  // The further PCS (by the cabinet count) and BMS, as the start-up adds them.
  const std::vector<std::string> further = further_system_state_tags(var->cabinet_cnt);
  std::vector<const char *> keys;
  for (const std::string &k : further) keys.push_back(k.c_str());
  if (!keys.empty()) collector_flush_variant_monitor_add(var, keys.data(), keys.size(), fast_stop_system_state_cb);
}

// A cabinet with its protections wired, its PCS count (the cabinet count)
// set first.
class Protected : public CabinetSite {
 public:
  explicit Protected(const std::vector<PeDevice> &devices = {pcs_device("PCS"), bms_device()}, int pcs_count = 1)
      : CabinetSite(devices) {
    get_pcs_ctrl_var()->cabinet_cnt = pcs_count;
    wire_protections();
  }
  // Each trip pulse runs on its own thread and sleeps on the test's clock:
  // the clock moves until every pulse the fire protection started has begun
  // (its first line logged) and its thread has ended, one pulse per trip,
  // before the clock goes. (A count of "Trip" refreshes to 0 is no measure:
  // the "EMS" channel refreshes the tag again while a late pulse has not
  // begun.)
  ~Protected() {
    if (trips == 0) return;
    EXPECT_TRUE(vb::test::eventually([&] {
      clock.clock->advance(250);
      return program("trip!!!!!") >= trips && trip_threads() == 0;
    })) << "a trip pulse did not end";
    EXPECT_TRUE(settled());
    EXPECT_EQ(program("trip!!!!!"), trips);
    EXPECT_EQ(ems_value("Trip"), 0);
  }

  int trips = 0;  // trips the test expects the fire protection to have made

  // The value arrives: a field device's tag is polled, an "EMS" tag written;
  // then every "EMS" write it caused is applied.
  void feed(const std::string &dev, const std::string &tag, double v) {
    if (dev == "EMS") {
      if (ems_tag(tag)->data_type == TYPE_TAG_INT)
        dev_set_dev_tag_int("EMS", tag.c_str(), static_cast<int>(v));
      else
        dev_set_dev_tag_float("EMS", tag.c_str(), v);
    } else {
      poll(dev, tag, v);
    }
    ASSERT_TRUE(settled());
  }
  int zero_requests() { return program(kZeroRequest); }
  void soc_limits(double max, double max_err, double min, double min_err) {
    set_ems("SOCmax", max, TYPE_TAG_FLOAT);
    set_ems("SOCmaxErr", max_err, TYPE_TAG_FLOAT);
    set_ems("SOCmin", min, TYPE_TAG_FLOAT);
    set_ems("SOCminErr", min_err, TYPE_TAG_FLOAT);
  }
};

}  // namespace vb::test
