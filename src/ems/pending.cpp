// Default bodies of the actuation, the fast-stop protections and the
// commands to all PCS and BMS, until those are built: a request is stored
// and published, commands and protections do nothing, and each says so once
// in the log. Replace a group here when its own file lands.
#include <atomic>
#include <mutex>

#include "ems/actuation.h"
#include "ems/group_commands.h"
#include "ems/protections.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(EMS_LOG, what)

std::mutex g_request_mu;
lc_power_info_t g_request{};

}  // namespace

// ---- actuation -------------------------------------------------------------------

void set_lc_power(lc_power_info_t *request) {
  if (request == nullptr) return;
  {
    std::lock_guard lk(g_request_mu);
    g_request = *request;
  }
  EMS_LOG(LOG_NOTICE, "Set lc power: active=%f, reactive=%f", request->active_power, request->reactive_power);
  dev_set_dev_tag_float("EMS", "LocalCtrlPower", request->active_power);
  VB_SAY_ONCE("power distribution to the PCS");
}

void check_lc_and_set(lc_power_info_t request) { set_lc_power(&request); }

lc_power_info_t get_lc_power_info(void) {
  std::lock_guard lk(g_request_mu);
  return g_request;
}

void set_lc_power_active_seed(double active_power) {
  std::lock_guard lk(g_request_mu);
  g_request.active_power = active_power;
}

// ---- commands to all PCS and BMS ------------------------------------------------------

void set_total_pcs_onoff_reflush_time(int) { VB_SAY_ONCE("PCS group on/off"); }
void set_total_pcs_connect(int) { VB_SAY_ONCE("PCS group connect"); }
void set_total_pv_power(double) { VB_SAY_ONCE("PV power limit"); }
void set_total_bms_connect(int) { VB_SAY_ONCE("BMS group connect"); }
void set_total_pcs_repower_comp(int) { VB_SAY_ONCE("PCS reactive compensation"); }
void set_total_pcs_power_factor(float) { VB_SAY_ONCE("PCS power factor"); }
void set_total_pcs_fault_reset(int) { VB_SAY_ONCE("PCS fault reset"); }

// ---- fast-stop protections ----------------------------------------------------------------

const char *const fast_stop_system_state_tab[FAST_STOP_SYSTEM_STATE_TAB_SIZE] = {
    "BMS.CellVolHighWarn3", "BMS.RackVolHighWarn3", "BMS.CellVolLowWarn3",  "BMS.RackVolLowWarn3",
    "EMS.IoProtect",        "EMS.MeterError",       "PCS.DevFault",         "PCS.TotalFailure",
    "EMS.UserStop1",        "EMS.UserStop2",        "EMS.UserStop3",        "EMS.TempCtrlErr",
    "EMS.AllFire",          "EMS.EmsConnectState",  "EMS.G100LockState",    "EMS.LcSysStatus",
};

#define VB_PROTECTION(fn)                        \
  void *fn(char *, tag_value_t *) {              \
    VB_SAY_ONCE("fast-stop protections");        \
    return nullptr;                              \
  }
VB_PROTECTION(fast_charge_max_power_cb)
VB_PROTECTION(fast_discha_max_power_cb)
VB_PROTECTION(fast_stop_dod_protect_cb)
VB_PROTECTION(fast_stop_charge_tab_cb)
VB_PROTECTION(fast_stop_discharge_tab_cb)
VB_PROTECTION(fast_stop_system_state_cb)
VB_PROTECTION(fast_stop_temp_ctrl_cb)
VB_PROTECTION(fast_stop_dc_voltage_unusual_cb)
VB_PROTECTION(fast_stop_fire_cb)
VB_PROTECTION(fast_stop_power_cb)

void lc_fire_cb(int) { VB_SAY_ONCE("fast-stop protections"); }
