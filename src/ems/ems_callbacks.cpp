/*
 * Connects tags of the database to the reactions of the control. variant_cb_register picks, by
 * control mode, which tag tables are watched and with which callback; configuration points then go
 * into the user configuration, control tags become commands to the PCS and BMS, and some device
 * values are mirrored under the EMS device. The operator's power requests pass through
 * mul_ems_expect_power_set, which lets them on in manual control alone, while zero requests go
 * straight to the set-point. Outside group mode a worker may also copy the PCS on/off and connect
 * states into EMS status tags. Several handlers write their own command tag back to 0, so a
 * delivered 0 has to stay without effect there.
 */
#include "ems/ems_callbacks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/business/pcs_business.h"
#include "ems/ems_refresh.h"
#include "ems/ems_seams.h"
#include "ems/group_commands.h"
#include "ems/process_utils.h"
#include "ems/protections.h"
#include "logs/trace_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/dev_query.h"

// Both control callbacks are registered with this table, but each handles its own part of it:
// SetConnect has a branch outside group mode alone, EnableSinglePhaseReverse in group mode alone.
// A name without a branch is just logged. The declared size must match the number of names, since
// missing ones would become null keys.
const char *const ems_contrl_tab[EMS_CONTRL_TAB_SIZE] = {
    "EMS.OnOff",        "EMS.SetPower",         "EMS.SetRePower",      "EMS.SetConnect",
    "EMS.ClrAlarm",     "EMS.SetPvPower",       "EMS.ControlMode",     "EMS.BmsUpper",
    "EMS.ENRPComp",     "EMS.SetPowerFactor",   "EMS.SingleVoltageTime", "EMS.PcsAutoTurn",
    "EMS.PcsFaultReset", "EMS.EnableSinglePhaseReverse",
};

// Some names stand in ems_contrl_tab as well, such as EMS.OnOff, so one write can reach two
// callbacks. A tag added here is not thereby a command, nor the other way round.
const char *const lc_server_sync_tag[LC_SERVER_SYNC_TAG_SIZE] = {
    "EMS.OnOff",          "EMS.SetConnect",        "EMS.BmsUpper",          "EMS.EnProtectDOD",
    "EMS.EnBmsAlarm",     "EMS.BmsPowerLimit",     "EMS.SOCmax",            "EMS.SOCmin",
    "EMS.PcsAutoTurn",    "EMS.PcsAutoTurnOffTime", "EMS.WStartHot",        "EMS.WEndHot",
    "EMS.WStartCool",     "EMS.WEndCool",          "EMS.WDistHot",          "EMS.WDistCool",
    "EMS.SStartHot",      "EMS.SEndHot",           "EMS.SStartCool",        "EMS.SEndCool",
    "EMS.SDistHot",       "EMS.SDistCool",         "EMS.TMSCtrlTempCold",   "EMS.TMSCtrlTempHot",
    "EMS.AirCondStartStopCtrl", "EMS.EnSelfLoopDiff", "EMS.StartSelfLoopDiff", "EMS.EndSelfLoopDiff",
    "EMS.EnableAirCond",  "EMS.EnableAutoCool",    "EMS.enSingleVoltage",   "EMS.EnDraughtFanPower",
    "EMS.DFanPowerThreShold", "EMS.EnDraughtFanTem", "EMS.DFanTemThreShold", "EMS.DeadTime",
    "EMS.singleMinVoltage", "EMS.singleMaxVoltage", "EMS.singleMinVoltageErr", "EMS.singleMaxVoltageErr",
    "EMS.SOCmaxErr",      "EMS.SOCminErr",         "EMS.ENRPComp",          "EMS.SetPowerFactor",
    "EMS.EnIoProtect",    "EMS.SingleVoltageTime", "EMS.PcsFaultReset",     "EMS.EnableSinglePhaseReverse",
};

namespace {

// This table and the next are registered outside group mode alone. Each pairs the rack voltage
// with one current limit, so that a change of either factor calls the callback for that direction.
const char *const fast_maximum_charg_power_tab[] = {"BMS.RackVoltage", "BMS.RackMaxChargeCur"};
const char *const fast_maximum_discharg_power_tab[] = {"BMS.RackVoltage", "BMS.RackMaxDisChaCur"};
const char *const fast_stop_dod_protect_tab[] = {"BMS.SOC", "BMS.SOH"};
const char *const fast_stop_charge_tab[] = {
    "BMS.CellVolHighWarn2", "BMS.CellVolHighWarn3", "BMS.RackVolHighWarn2", "BMS.RackVolHighWarn3", "BMS.SOC",
    "BMS.RackMaxVoltage",   "EMS.UserStopCha1",     "EMS.UserStopCha2",     "EMS.UserStopCha3"};
const char *const fast_stop_discharge_tab[] = {
    "BMS.CellVolLowWarn2", "BMS.CellVolLowWarn3", "BMS.RackVolLowWarn2",  "BMS.RackVolLowWarn3",  "BMS.SOC",
    "BMS.RackMinVoltage",  "EMS.UserStopDisCha1", "EMS.UserStopDisCha2", "EMS.UserStopDisCha3"};
// Despite its suffix this table goes to the same callback as fast_stop_system_state_tab;
// further_system_state_tags adds the devices it does not name.
const char *const fast_stop_system_state_tab_not[] = {"PCS.Online", "BMS.Online"};
const char *const fast_stop_temp_ctrl_tab[] = {"AIRCOND.Online", "AIRCOND.FaultWarning", "LIQUID_COOLING.Online",
                                               "LIQUID_COOLING.FaultWarning"};
const char *const fast_stop_dc_voltage_unusual_tab[] = {"BMS.RackVoltage"};
// EMS.OnOff is also in ems_contrl_tab, where it is carried out; through this table it is just
// copied to OnOffStatus.
const char *const ems_on_off_status_tab[] = {"EMS.OnOff"};
const char *const fast_ph_ctrl[] = {"EMS.PH_P", "EMS.PH_ON_OFF"};
const char *const fast_stop_fire_tab[] = {"EMS.ExFire", "EMS.Fire"};
// The part after the dot is also the name of the EMS tag that receives the value, so no two
// entries may share it: BMS.SOC goes to EMS.SOC.
const char *const node_sync_tab[] = {"BMS.SOC",           "PCS.ActivePower", "PCS.ReactivePower",
                                     "PCS.PhaseAPower",   "PCS.PhaseBPower", "PCS.PhaseCPower"};
const char *const fast_stop_power_tab[] = {"EMS.EMSPower"};
const char *const ud_log_ctrl[] = {"EMS.ud_log"};

// Field names of a TOU segment, joined to the segment number without a separator: segment 1 gives
// EMS.TOUS1StHour.
constexpr const char *kTouFixed[] = {"StHour", "StMin", "EnHour", "EnMin", "Power", "StratagyType",
                                     "SOCUpperLimit", "SOCLowerLimit", "SurplusToGrid", "EnBatteryNet",
                                     "ChargePower", "DischargePower", "ChargeGrid", "ChargeDG"};
// The same scheme with the shorter prefix: period 2 gives EMS.S2StHour.
constexpr const char *kPeriod[] = {"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower", "SOCUpperLimit",
                                   "SOCLowerLimit"};

// The value by its type.
double as_double(const tag_value_t *v) { return v->type == 1 ? v->value.to_float : static_cast<double>(v->value.to_int); }
// Reads the integer member without looking at the type, so it is meaningful for tags whose type is
// not 1.
int64_t as_int(const tag_value_t *v) { return v->value.to_int; }

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// Tags of a callback table that do not exist: such a site's protection or
// mirror is inactive, which the operator should know. Said once per tag.
vb::KeyedEpisodes missing_said;

// Does no more than report: the watch functions still hand the full table to the collector
// afterwards.
void report_missing(const char *const *keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (check_nod_exist(keys[i])) continue;
    if (missing_said.begin(keys[i]))
      EMS_LOG(LOG_WARNING, "callback tag %s does not exist: its callback is not registered", keys[i]);
  }
}

// The length N is deduced from the array, so a table can grow without a count to keep in step.
// This works for real arrays and not for pointers, which is why the tags built at run time are
// registered by hand.
template <std::size_t N>
int watch_change(pcs_ctrl_var_t *var, const char *const (&keys)[N], ems_data_cb_t cb, const char *error) {
  report_missing(keys, N);
  const int rc = collector_variant_monitor_add(var, keys, N, cb);
  if (rc != 0) EMS_LOG(LOG_ERR, "%s", error);
  return rc;
}

// Differs from watch_change in the collector function alone; which of the two a table uses decides
// how its callback is triggered, so they are not interchangeable.
template <std::size_t N>
int watch_refresh(pcs_ctrl_var_t *var, const char *const (&keys)[N], ems_data_cb_t cb, const char *error) {
  report_missing(keys, N);
  const int rc = collector_flush_variant_monitor_add(var, keys, N, cb);
  if (rc != 0) EMS_LOG(LOG_ERR, "%s", error);
  return rc;
}

int control_mode() { return g_usercfg_variant.ControlMode; }

// Bypasses the mode check of mul_ems_expect_power_set on purpose: a zero must also get through in
// modes where the operator's requests are held back.
void zero_request() {
  lc_power_info_t zero{};
  set_lc_power(&zero);
}

void power_request(double active, double reactive) {
  lc_power_info_t r{};
  r.active_power = active;
  r.reactive_power = reactive;
  mul_ems_expect_power_set(r);
}

void log_value(const char *name, const tag_value_t *v) {
  if (v->type == 1)
    EMS_LOG(LOG_NOTICE, "%s  -> [%f]", name, v->value.to_float);
  else
    EMS_LOG(LOG_NOTICE, "%s  -> [%ld]", name, static_cast<long>(v->value.to_int));
}

// The commands both control callbacks handle alike; true when handled.
bool common_command(const char *name, const tag_value_t *v) {
  if (is(name, "EMS.SetPower")) {
    // A request carries both powers, so the half that was not written is taken from its tag. With
    // SetRePower at 10, writing SetPower 50 requests 50 active and 10 reactive; the next branch
    // does the reverse.
    power_request(as_double(v), dev_get_dev_tag_float("EMS", "SetRePower"));
  } else if (is(name, "EMS.SetRePower")) {
    power_request(dev_get_dev_tag_float("EMS", "SetPower"), as_double(v));
  } else if (is(name, "EMS.SetPvPower")) {
    set_total_pv_power(as_double(v));
  } else if (is(name, "EMS.BmsUpper")) {
    set_total_bms_connect(static_cast<int>(as_int(v)));
  } else if (is(name, "EMS.PcsFaultReset")) {
    // The reset is a one-shot command: the tag is put back to 0 below, and when that 0 is
    // delivered here it matches the name but not this test, so nothing is sent twice.
    if (as_int(v) == 1) {
      set_total_pcs_fault_reset(1);
      EMS_LOG(LOG_WARNING, "PCS_FAULT_RESET");
      dev_set_dev_tag_int("EMS", "PcsFaultReset", 0);
    }
  } else {
    return false;
  }
  // True also for a reset value that was ignored, so the caller does not go on looking for a
  // branch.
  return true;
}

vb::NamedWorker &sync_worker() {
  static vb::NamedWorker w;
  return w;
}

// Writes a status tag just when it differs from what the PCS reports, which spares the tag
// database a write on each of the roughly five rounds a second.
void pcs_sync_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int onoff = def_get_pcs_onoff("PCS");
    if (onoff < 0) {
      EMS_LOG(LOG_ERR, "sync pcs: %s, get onoff failed", "PCS");
      // A failed on/off read does not skip the connect read below; if both fail, a round waits
      // 1000 + 1000 + 200 ms. A false return from a wait ends the loop at once.
      if (!vb::sleep_ms(1000, stop)) return;
    } else if (onoff != dev_get_dev_tag_int("EMS", "OnOffStatus")) {
      dev_set_dev_tag_int("EMS", "OnOffStatus", onoff);
    }
    const int connect = dev_get_pcs_connect("PCS");
    if (connect < 0) {
      EMS_LOG(LOG_ERR, "sync pcs: %s, get connect failed", "PCS");
      if (!vb::sleep_ms(1000, stop)) return;
    } else if (connect != dev_get_dev_tag_int("EMS", "ConnectStatus")) {
      dev_set_dev_tag_int("EMS", "ConnectStatus", connect);
    }
    if (!vb::sleep_ms(200, stop)) return;
  }
}

}  // namespace

// ---- registration ----------------------------------------------------------------

int ems_config_point_register(pcs_ctrl_var_t *var, const ems_cfg_info_t *tab, int count, ems_data_cb_t cb) {
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    rc = collector_variant_monitor_add_one(var, tab[i].nod, cb);
    if (rc == -1) break;
  }
  const int segments = get_tou_max_num();
  char key[128];
  for (int n = 1; n <= segments && rc != -1; ++n) {
    for (const char *p : kPeriod) {
      std::snprintf(key, sizeof key, "%s.S%d%s", "EMS", n, p);
      // A result of -1 ends the inner loop here and the outer one through its condition; other
      // results are passed over. The TOU points below are stricter and give up on a negative
      // result.
      rc = collector_variant_monitor_add_one(var, key, cb);
      if (rc == -1) break;
    }
  }
  EMS_LOG(LOG_ERR, "TOU regist start!!");
  for (int m = 1; m <= segments; ++m) {
    bool first = true;
    for (const char *p : kTouFixed) {
      std::snprintf(key, sizeof key, "%s.TOUS%d%s", "EMS", m, p);
      rc = collector_variant_monitor_add_one(var, key, cb);
      if (rc < 0) {
        if (first)
          EMS_LOG(LOG_ERR, "TOU regist %s err,err%d", key, rc);
        else
          EMS_LOG(LOG_ERR, "TOU regist %s err,err:%d", key, rc);
        return rc;
      }
      first = false;
    }
    // Segments count from 1 in the tag names and from 0 in the array: EMS.TOUS1 belongs to
    // TOU_info[0]. The segment count must therefore not exceed the size of that array.
    const TOU_local_info_t &seg = g_usercfg_variant.TOU_info[m - 1];
    // The configured count is capped at the capacity of userdef, so a larger number in the
    // configuration cannot lead the loop past its end.
    const int users = std::min<int>(seg.userdefNum, USERCFG_USERDEF_MAX);
    for (int j = 0; j < users; ++j) {
      const char *id = seg.userdef[j].id;
      // An unused slot is skipped without ending the loop, so gaps between the user-defined fields
      // do no harm.
      if (id == nullptr) continue;
      std::snprintf(key, sizeof key, "%s.TOUS%d%s", "EMS", m, id);
      rc = collector_variant_monitor_add_one(var, key, cb);
      if (rc < 0) {
        EMS_LOG(LOG_ERR, "TOU regist %s err,err:%d", key, rc);
        return rc;
      }
    }
  }
  return rc;
}

// The steps run one after another whether or not the one before succeeded. A failed step shows in
// the log; the value returned is the result of the last watch, the one on the ud_log tag.
int variant_cb_register(pcs_ctrl_var_t *var) {
  const cabinet_info_tm *cab = get_cabinet_info();
  const bool group = cab->ctrl_mode == 1;
  vb::ems::ems_seams_t &seams = vb::ems::ems_seams();
  int rc = ems_config_point_register(var, ems_config_tab, ems_config_tab_count_g, ems_config_data_change_cb);
  if (rc != 0) EMS_LOG(LOG_ERR, "load ems_config_tab table error");
  // Group mode takes other callbacks for the control tags and leaves out the charge and discharge
  // limit tables and the PCS sync worker; two seam registrations take their place. The tables
  // after this branch are watched in both modes.
  if (group) {
    rc = watch_refresh(var, ems_contrl_tab,
                       ems_contrl_data_change_cb_lc_ctr_mode, "load ems_contrl_tab table error");
    seams.vlc_variant_cb_register(var);
    seams.lc_variant_cb_register(var);
  } else {
    rc = watch_refresh(var, ems_contrl_tab,
                       ems_contrl_data_change_cb, "load ems_contrl_tab table error");
    rc = watch_change(var, fast_maximum_charg_power_tab, fast_charge_max_power_cb,
                      "load vlc_maximum_charg_power_tab table error");
    rc = watch_change(var, fast_maximum_discharg_power_tab, fast_discha_max_power_cb,
                      "load vlc_maximum_discharg_power_tab table error");
    if (cab->ms_mode == 1) seams.bau_variant_cb_register(var);
    // With a microgrid mode set the worker is not started here, and OnOffStatus then follows the
    // EMS.OnOff tag through ems_on_off_status_tab_cb alone.
    if (cab->mode_microgrid == MODE_MICROGRID_NONE) pcs_sync_start();
  }
  rc = watch_refresh(var, fast_stop_dod_protect_tab, fast_stop_dod_protect_cb,
                     "load collector_flush_variant_monitor_add table error");
  rc = watch_refresh(var, fast_stop_charge_tab, fast_stop_charge_tab_cb, "load fast_stop_charge_tab table error");
  rc = watch_refresh(var, fast_stop_discharge_tab, fast_stop_discharge_tab_cb,
                     "load fast_stop_discharge_tab table error");
  rc = watch_refresh(var,
                     fast_stop_system_state_tab,
                     fast_stop_system_state_cb, "load ffast_stop_system_state_tab error");
  rc = watch_refresh(var, fast_stop_system_state_tab_not, fast_stop_system_state_cb,
                     "load fast_stop_system_state_tab_not error");
  // Every PCS that gets a set-point and every BMS is watched, not only the
  // first ones the tables name.
  if (const std::vector<std::string> further = further_system_state_tags(var->cabinet_cnt); !further.empty()) {
    std::vector<const char *> keys;
    for (const std::string &k : further) keys.push_back(k.c_str());
    report_missing(keys.data(), keys.size());
    if (collector_flush_variant_monitor_add(var, keys.data(), keys.size(), fast_stop_system_state_cb) !=
        0)
      EMS_LOG(LOG_ERR, "load further PCS and BMS system state tags error");
  }
  rc = watch_change(var, fast_stop_temp_ctrl_tab, fast_stop_temp_ctrl_cb, "load fast_stop_temp_ctrl_tab table error");
  rc = watch_change(var, fast_stop_dc_voltage_unusual_tab, fast_stop_dc_voltage_unusual_cb,
                    "load fast_stop_dc_voltage_unusual_tab table error");
  rc = watch_refresh(var, lc_server_sync_tag,
                     seams.lcServiceDataSync, "load lc_server_sync_tag table error");
  rc = watch_change(var, ems_on_off_status_tab, ems_on_off_status_tab_cb, "load ems_on_off_status_tab table error");
  seams.register_fire_cb(lc_fire_cb);
  rc = watch_refresh(var, fast_ph_ctrl, fast_ph_ctrl_function, "load fast_fire_tab table error");
  rc = watch_change(var, fast_stop_fire_tab, fast_stop_fire_cb, "load fast_fire_tab table error");
  rc = watch_change(var, node_sync_tab, node_sync_tab_cb, "load fast_power_tab table error");
  rc = watch_change(var, fast_stop_power_tab, fast_stop_power_cb, "load fast_power_tab table error");
  rc = watch_refresh(var, ud_log_ctrl, ud_log_ctrl_function, "load ud_log_ctrl table error");
  if (group) {
    // Has to come before automatic_init, which is given the same path. Outside group mode the
    // configured file is used directly and nothing is merged.
    automatic_cfg_merged(vb_path("/tmp/automatic_control.json").c_str());
    seams.automatic_init(vb_path("/tmp/automatic_control.json").c_str());
  } else {
    seams.automatic_init(vb_path("/app/config/automatic_control.json").c_str());
  }
  return rc;
}

// ---- callbacks -------------------------------------------------------------------

void *ems_config_data_change_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  // A negative result sets neither flag, so an update that was not taken over does not cause the
  // configuration to be saved.
  if (update_ems_user_cfg(&g_usercfg_variant, name, value) >= 0) {
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    var->config_chaged = true;
    var->config_save = true;
  }
  return nullptr;
}

// Control commands outside group mode. The shared commands are tried first; what remains depends
// on whether the PCS business handler is enabled.
void *ems_contrl_data_change_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  log_value(name, value);
  if (common_command(name, value)) return nullptr;
  vb::ems::ems_seams_t &seams = vb::ems::ems_seams();
  const bool business = get_cabinet_info()->en_pcs_bus != 0;
  if (is(name, "EMS.OnOff")) {
    const int v = static_cast<int>(as_int(value));
    // An off command also clears the operator's set-point tag, so a later start does not find the
    // old power there. Writing the tag delivers EMS.SetPower as a command of its own.
    if (v == 0) dev_set_dev_tag_float("EMS", "SetPower", 0.0);
    if (business) {
      // The handler switches the PCS its own way; the hold and the zero
      // request of an off command are the same as without it.
      set_pcs_stop_hold(v == 0);
      if (v == 0) zero_request();
      pcs_business_initset_onoff(v);
    } else {
      set_total_pcs_onoff_reflush_time(v);
    }
  } else if (is(name, "EMS.ControlMode")) {
    // Manual control starts from zero: it never inherits the last result of
    // manual protect, which nothing protects in manual control (leaving the
    // strategies the dispatcher zeroes itself). Here, on the channel that
    // applies the operator's writes in order, a request written after the
    // change is never lost to this zero.
    if (as_int(value) == 0 && value->value.to_int != value->value_last.to_int) {
      // Reached on a real change to 0: 1 -> 0 or 2 -> 0 zeroes the request, while a repeated 0 ->
      // 0 leaves a running request alone.
      EMS_LOG(LOG_NOTICE, "ControlMode %ld -> 0: the set-point is zeroed", static_cast<long>(value->value_last.to_int));
      // Goes straight to the set-point, because the stored ControlMode may still be the old one at
      // this moment and mul_ems_expect_power_set would then drop the zero.
      zero_request();
    }
  } else if (is(name, "EMS.SetConnect")) {
    const int v = static_cast<int>(as_int(value));
    if (business)
      pcs_business_init_set_connect(v);
    else
      set_total_pcs_connect(v);
  } else if (is(name, "EMS.ClrAlarm")) {
    // The 0 written back below may be delivered here again and must not clear the stop state a
    // second time.
    if (as_int(value) != 0) {
      seams.clean_stop_state();
      dev_set_dev_tag_int("EMS", "ClrAlarm", 0);
    }
  } else if (is(name, "EMS.ENRPComp")) {
    set_total_pcs_repower_comp(static_cast<int>(as_int(value)));
  } else if (is(name, "EMS.SetPowerFactor")) {
    // A factor outside the band takes two rounds: 0.5 is written back to the tag as 0.85, and the
    // callback for that write sends 0.85 to the PCS.
    set_total_pcs_power_factor(static_cast<float>(as_double(value)));
  } else if (is(name, "EMS.SingleVoltageTime")) {
    // Written straight into the configuration, so the lock is needed against other users of it;
    // the changed and save flags are not set on this path.
    std::lock_guard lk(usercfg_lock());
    g_usercfg_variant.SingleVoltageTime = static_cast<int>(as_int(value));
  } else if (is(name, "EMS.PcsAutoTurn")) {
    const int mode = control_mode();
    // Modes 0 and 2 are those in which no strategy owns the set-point. The comparison with 0.0 is
    // exact, so an ActivePower of 0.1 already leaves the request as it is.
    if ((mode == 0 || mode == 2) && as_int(value) == 1 && dev_get_dev_tag_float("EMS", "ActivePower") == 0.0)
      zero_request();
  }
  return nullptr;
}

// Control commands in group mode. Most act on EMS tags here and not on a PCS directly, and several
// names of the table have no branch because this mode does nothing for them.
void *ems_contrl_data_change_cb_lc_ctr_mode(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  log_value(name, value);
  if (common_command(name, value)) return nullptr;
  if (is(name, "EMS.ClrAlarm")) {
    // Tests the tag as it stands now and not the value delivered, so if the alarm command has
    // already been put back to 0 nothing is cleared again.
    if (dev_get_dev_tag_int("EMS", "ClrAlarm") != 0) {
      clean_prohibite_chag_and_dischag(get_pcs_ctrl_var()->cabinet_cnt);
      dev_set_dev_tag_int("EMS", "ClrAlarm", 0);
    }
  } else if (is(name, "EMS.ControlMode")) {
    // Mode 1 writes OnOff on each delivery, even an unchanged one. Other modes zero SetPower just
    // on a real change, so 1 -> 2 clears it and a repeated 2 does not.
    if (as_int(value) == 1)
      dev_set_dev_tag_int("EMS", "OnOff", 1);
    else if (value->value.to_int != value->value_last.to_int)
      dev_set_dev_tag_float("EMS", "SetPower", 0.0);
  } else if (is(name, "EMS.EnableSinglePhaseReverse")) {
    // Just the switch to 0 acts: it removes the per-phase set-points, which would otherwise stay
    // in force on the PCS.
    if (as_int(value) == 0) clear_all_pcs_power();
  } else if (is(name, "EMS.OnOff")) {
    // The group's on/off goes to the members, which hold an off themselves;
    // a start command still lifts an off this cabinet holds (one kept from
    // before a restart), or nothing here ever could.
    if (as_int(value) == 1 && pcs_stop_hold()) set_pcs_stop_hold(false);
  }
  return nullptr;
}

void *ems_on_off_status_tab_cb(char *, tag_value_t *value) {
  // This shows the commanded state at once; where the sync worker runs, pcs_sync_loop replaces it
  // with the state the PCS reports if the two differ.
  if (value != nullptr) dev_set_dev_tag_int("EMS", "OnOffStatus", static_cast<int>(as_int(value)));
  return nullptr;
}

void *node_sync_tab_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  const char *dot = std::strchr(name, '.');
  if (dot == nullptr) {
    EMS_LOG(LOG_ERR, "No '.' found in the string:%s", name);
    return nullptr;
  }
  // The setter follows the type of the source value, so a float such as PCS.ActivePower reaches
  // EMS.ActivePower without losing its fraction.
  if (value->type == 1)
    dev_set_dev_tag_float("EMS", dot + 1, value->value.to_float);
  else
    dev_set_dev_tag_int("EMS", dot + 1, static_cast<int>(value->value.to_int));
  return nullptr;
}

void *fast_ph_ctrl_function(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  vb::ems::ems_seams_t &seams = vb::ems::ems_seams();
  if (is(name, "EMS.PH_P")) {
    seams.ph_set_power_callback(as_double(value));
  } else if (is(name, "EMS.PH_ON_OFF")) {
    const int64_t v = as_int(value);
    // Values other than 0 and 1 are dropped without a message.
    if (v == 0 || v == 1) seams.ph_set_onoff_callback(static_cast<int>(v));
  }
  return nullptr;
}

void *ud_log_ctrl_function(char *, tag_value_t *value) {
  if (value == nullptr) return nullptr;
  // Stored before the call below, which takes no argument and so cannot be told the new level
  // directly.
  ud_log_Level = static_cast<long>(as_int(value));
  UD_log_update_en();
  return nullptr;
}

// ---- actions ---------------------------------------------------------------------

void mul_ems_expect_power_set(lc_power_info_t request) {
  // Only manual control hands the operator's request over as it is: the
  // strategies own the set-point in mode 1, and in manual protect (2) the
  // request reaches the PCS only through the protection step, which reads
  // "EMS.SetPower" itself. Any other mode is no mode that takes a request.
  if (control_mode() != 0) return;
  lc_power_info_t copy = request;
  set_lc_power(&copy);
}

void clear_all_pcs_power(void) {
  static const char *const kPhases[] = {"set_power_A", "set_power_B", "set_power_C"};
  if (get_cabinet_info()->ctrl_mode == 1) {
    // Works on a snapshot, so the member list may change while the writes go out; a member added
    // meanwhile is not reached by this run.
    const vb::LcListSnapshot members = vb::lc_list_snapshot();
    EMS_LOG(LOG_NOTICE, "clear all vlc pcs power, members:%zu", members.size());
    for (const lc_it &m : members) {
      if (m.type != eLC_TYPE_VLC) continue;
      // A member's PCS is addressed through its own number: a member "V1" gives the device
      // "V1.PCS".
      const std::string pcs = std::string(m.no) + ".PCS";
      for (const char *f : kPhases) dev_set_function(pcs.c_str(), f, 0.0);
    }
  } else {
    EMS_LOG(LOG_NOTICE, "clear all pcs power");
    for (const char *f : kPhases) dev_set_function("PCS", f, 0.0);
  }
}

// The parameter is not used: both prohibitions are EMS tags that hold for the whole system, so the
// cabinet count callers pass makes no difference.
int clean_prohibite_chag_and_dischag(int) {
  EMS_LOG(LOG_NOTICE, "CLEAR CHARGE PROTO!!");
  dev_set_dev_tag_int("EMS", "ProhibiteCha", 0);
  dev_set_dev_tag_int("EMS", "ProhibiteDisc", 0);
  return 0;
}

void pcs_sync_start(void) { sync_worker().start("pcs_sync", pcs_sync_loop); }

void pcs_sync_stop(void) { sync_worker().stop(); }

bool pcs_sync_running(void) { return sync_worker().running(); }

// Sets how many PCS the control works with. variant_cb_register passes cabinet_cnt on to find
// further tags to watch, so the count has to be in place before it runs.
void require_cabinet_count(pcs_ctrl_var_t *var) {
  if (var == nullptr) return;
  if (!var->enable_group_ctrl) {
    // Without group control the device list is not consulted and pv_pcs_num keeps its value.
    var->cabinet_cnt = 1;
    return;
  }
  const int pcs = get_same_type_devs_cnt("PCS");
  if (pcs > 0) {
    var->cabinet_cnt = pcs;
    EMS_LOG(LOG_NOTICE, "Find %d PCS in device list", pcs);
  } else {
    // Falls back to 1 and not 0, so that code dividing by the count or looping over it still has
    // one cabinet.
    var->cabinet_cnt = 1;
    EMS_LOG(LOG_ERR, "System must be included PCS device");
  }
  const int pv = get_same_type_devs_cnt("PV");
  if (pv > 0) {
    var->pv_pcs_num = pv;
    EMS_LOG(LOG_NOTICE, "Find %d PV in device list", pv);
  } else {
    var->pv_pcs_num = 1;
    EMS_LOG(LOG_ERR, "System must be included PV device");
  }
}

void set_alarm_cnt(int count) {
  int sum = count;
  // A slave writes just its own count. Otherwise the members' counts are added: 2 alarms here and
  // 1 and 3 on two members give 6.
  if (get_cabinet_info()->is_slave == 0) {
    for (const lc_it &m : vb::lc_list_snapshot()) {
      // VLC members are left out of the sum, the reverse of clear_all_pcs_power, which addresses
      // them alone.
      if (m.type == eLC_TYPE_VLC) continue;
      sum += dev_get_dev_tag_int(m.no, "AlarmCnt");
    }
  }
  dev_set_dev_tag_int("EMS", "AlarmCnt", sum);
}

void set_hisalarm_cnt(int count) { dev_set_dev_tag_int("EMS", "AlarmHisCnt", count); }

void set_sample_period_by_run_state(void) {
  const double current = dev_get_dev_tag_float("BMS", "RackCurrent");
  // Charging and discharging count alike, and the limits themselves count as work: 0.5 and -0.5
  // select IdleSamplePeriod, 1.0 and -1.0 WorkSamplePeriod.
  const bool idle = current > -1.0 && current < 1.0;
  set_sample_period("BMS_CELLS", dev_get_dev_tag_int("EMS", idle ? "IdleSamplePeriod" : "WorkSamplePeriod"));
}

// Forgets which missing tags were reported, so the next registration warns about them again.
void ems_callbacks_reset_for_test(void) { missing_said.clear(); }
