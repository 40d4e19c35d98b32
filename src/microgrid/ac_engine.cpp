#include "microgrid/ac_engine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "ems/actuation.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/ac_conditions.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_senders.h"
#include "microgrid/ac_states.h"
#include "microgrid/ac_steps.h"
#include "microgrid/dc_engine.h"
#include "microgrid/engine_start.h"
#include "microgrid/iterators.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/registration.h"
#include "microgrid/soc_window.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "strategy/manual_protect.h"
#include "tagdb/short_interface.h"

namespace microgrid {

const micro_state_tab_t micro_state_tab[STATE_MAX] = {
    {STATE_AWAIT, "待机状态"},     {STATE_CONNECT_GRID, "市电并网状态"}, {STATE_OFF_GRID, "离网状态"},
    {STATE_CF_CONNECT_GRID, "柴发并网状态"}, {STATE_INIT, "初始状态"},     {STATE_ABNORMAL, "异常状态"},
    {STATE_DEFAULT, "默认状态"},
};

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int kStateLogEvery = 9;  // the state log once the counter has passed this
constexpr double kBmsLimitStartKw = 100.0;
constexpr int kCapacityStart = 100;

std::mutex g_mu;
vb::NamedWorker g_engine;
std::atomic<uint64_t> g_cycles{0};

const char *state_name(RELEVANCE_STATE s) {
  for (const micro_state_tab_t &t : micro_state_tab)
    if (t.state == s) return t.name;
  return "";
}

void flush_traces() {
  if (ac_micro_log != nullptr) fwrite_flush_UD_log(ac_micro_log);
  if (micro_log != nullptr) fwrite_flush_UD_log(micro_log);
}

void hint(const char *text) { AC_REPORT(LOG_INFO, 5, AC_ID_0001, "hint", "%s", text); }

// The entry into a manual mode (manual or manual protect, from any other
// mode): PCS and PV at 0, the PV inverters told 0 kW; then the hand-over
// belongs to that mode. Leaving automatic control, "EMS.SetPower" and
// "EMS.SetRePower" go to 0 too: automatic control shows the site's measured
// power there, which is no operator's request for manual protect.
void zero_power_handover(int mode, bool from_automatic) {
  hint("自动切手动模式，下发PCS/PV 0功率!!!");
  if (from_automatic) {
    dev_set_dev_tag_float("EMS", "SetPower", 0.0);
    dev_set_dev_tag_float("EMS", "SetRePower", 0.0);
  }
  adjust_to_target(0.0, 0.0);
  ac_set_power();
  ac_pv_stop();
  set_ac_handover_mode(mode);
}

// The entry into automatic control: the PCS at 0 until a state sets it (the
// PV set-point is kept, as the first switch keeps it); then the hand-over
// belongs to automatic control.
void enter_automatic() {
  adjust_to_target(microgrid_ctrl.pv_exp_power.load(), 0.0);
  ac_set_power();
  set_ac_handover_mode(kControlStrategy);
}

// While a stop state holds (power_stop_reason: a system fault, both
// directions prohibited, a BMS off line, the standing off command), in
// every control mode: every cabinet and the PV at 0 each cycle, the PV
// inverters told 0 kW, the reason said once per episode.
void hold_stopped(const std::string &reason, vb::Episode &episode) {
  adjust_to_target(0.0, 0.0);
  ac_set_power();
  if (!episode.begin()) return;
  AC_REPORT(LOG_ERR, 3, AC_ID_0001, "hint", "%s: every cabinet and the PV at 0 kW, no power step runs",
            reason.c_str());
  ac_pv_stop();
}

// Every set-point of the hand-over at 0 (at the start, and after the
// threads ended: nothing handed over stays in the model), in no mode yet.
void clear_handover() {
  each_cabinet([](int, cabinet_inside_t &cab) {
    cab.cab_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
    for (af<double> &p : cab.cab_ctrl.pcs_exp_phasepower) p = 0.0;
  });
  dev_info_all_t &all = dev_info_all;
  for (int n = 0; n < std::min(all.pv.num, kDevListMax); ++n) all.pv.dev[n].info.pv_ctrl.power_set = 0.0;
  microgrid_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
  microgrid_ctrl.pv_exp_power = 0.0;
  set_ac_handover_mode(-1);
}

// Outside automatic control the machine waits in STATE_INIT, every list
// back at its first step.
void hold_in_init(current_stat_t *record, int &ready) {
  bit_clean(microgrid_ctrl.cut_flag);
  clear_battery_flags();
  ready = 0;
  g_skip_pv_zero_on_switch = true;
  state_switch(record, STATE_INIT);
  for (STATE_INFO &s : record->state) s.action_step_idx = 0;
  ac_step_state = {};
}

// Without a record the thread only says so.
void run_without_record(std::stop_token &stop) {
  EMS_LOG(LOG_WARNING, "ac_state_machine is NULL!!!");
  while (vb::sleep_ms(kSecondMs, stop)) EMS_LOG(LOG_WARNING, "Err:The state machine thread terminates!!!");
}

void run_behaviour(current_stat_t *record) {
  const RELEVANCE_STATE s = record->major_state;
  const auto behaviour = s >= 0 && s < STATE_MAX ? record->state[s].behaviour_func : nullptr;
  if (behaviour != nullptr)
    behaviour(s);
  else
    EMS_LOG(LOG_WARNING, "Err:state:%d : behaviour_func unregistered", static_cast<int>(s));
}

int mode() { return microgrid_ctrl.ControlMode.load(); }

}  // namespace

void ac_microgrid_param_Init() {
  each_cabinet([](int, cabinet_inside_t &cab) {
    cab.cab_data.on_line = 1;
    cab.cab_data.onoff = -1;
    cab.cab_data.connect = -1;
    _ctrl &k = cab.cab_ctrl;
    k.onoff.store(-1, std::memory_order_release);
    k.connect.store(-1, std::memory_order_release);
    k.pcs_discharge_max_actual = kBmsLimitStartKw;
    k.pcs_charge_max_actual = -kBmsLimitStartKw;
    cab.cab_cfg.capacity = kCapacityStart;
  });
  clear_handover();
  dev_info_all_t &all = dev_info_all;
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.Grid_offgrid.store(-1, std::memory_order_release);
  c.onoff.store(-1, std::memory_order_release);
  c.pv_exp_onoff = -1;
  if (c.cut_flag == nullptr)
    c.cut_flag = bit_new(kCutFlagBits);
  else
    bit_clean(c.cut_flag);
  microgrid_data_t &d = microgrid_data;
  for (af<int> *f : {&d.grid_statu, &d.offgrid_statu, &d.on_statu, &d.off_statu, &d.pv_on_statu, &d.pv_off_statu})
    *f = -1;
  _dido_t &io = all.dido.dev[0];
  for (af<int> *f : {&io.info.dido_ctrl.icb_ctrl, &io.info.dido_ctrl.lcb_ctrl, &io.info.dido_ctrl.DG_ctrl}) *f = -1;
  dido_data_t &s = io.info.dido_data;
  for (af<int> *f : {&s.conn_sign, &s.ats_sign, &s.lcb_sign, &s.icb_sign, &s.DG_sign}) *f = -1;
  ac_cab_scale_calculate();
}

void inf_printf() {
  const microgrid_data_t &d = microgrid_data;
  dev_set_dev_tag_float("EMS", "TotalPvPower", d.pv_power.load());
  dev_set_dev_tag_float("EMS", "TotalPcsPower", d.pcs_power.load());
  dev_set_dev_tag_float("EMS", "AverSoc", d.SOC_average.load());
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0003, nullptr,
            "关口表功率 = %lf, 储能总功率 = %lf, 光伏总功率 = %lf, 负载功率（仅参考，不参与算法计算） = %lf, 多柜soc最大值 = "
            "%lf, 多柜soc平均值 = %lf, 多柜soc最小值 = %lf",
            d.grid_power.load(), d.pcs_power.load(), d.pv_power.load(), d.load_power.load(), d.SOC_ceiling.load(),
            d.SOC_average.load(), d.SOC_floor.load());
  const microgrid_ctrl_t &c = microgrid_ctrl;
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0004, nullptr, "微网配置参数 ：：： ------------------------------------------------");
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0004, nullptr,
            "控制模式 ControlMode = %d, 策略 choose_func = %d, 计划方向 plan_statu = %d, 计划功率 plan_set_power = %lf, "
            "最大充电功率 chargeMaxPower = %lf, 最大放电功率 dischargeMaxPower = %lf",
            c.ControlMode.load(), c.choose_func.load(), static_cast<int>(c.plan_statu.load()), c.plan_set_power.load(),
            c.chargeMaxPower.load(), c.dischargeMaxPower.load());
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0005, nullptr,
            "并网SOC SOC_max_combin = %lf, SOC_min_combin = %lf, 离网SOC SOC_max_netdead = %lf, SOC_min_netdead = %lf, "
            "SOCmaxReturnDiff = %lf, SOCminReturnDiff = %lf, en_DOD = %d, en_bms_power_limit = %d",
            c.SOC_max_combin.load(), c.SOC_min_combin.load(), c.SOC_max_netdead.load(), c.SOC_min_netdead.load(),
            c.SOCmaxReturnDiff.load(), c.SOCminReturnDiff.load(), c.en_DOD.load(), c.en_bms_power_limit.load());
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0006, nullptr,
            "光伏 pvMax = %lf, pv_km = %d, pv_mode = %d, dead_night = %d, pv_isctrl = %d, EnPvPrectrl = %d",
            c.pvMax.load(), c.pv_km.load(), c.pv_mode.load(), c.dead_night.load(), c.pv_isctrl.load(),
            c.EnPvPrectrl.load());
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0007, nullptr,
            "防逆流 en_anti_reflux = %d, anti_reflux = %lf, EnTraceLoad = %d, TraceLoad = %lf, EnProtectTransf = %d, "
            "Pmlmax = %lf, K1 = %d, PmlmaxDiff = %lf, EnProtectTrasLV = %d, PLVmlmax = %d, k4 = %lf, en_ac_d2c = %d, "
            "en_ac_c2d = %d",
            c.en_anti_reflux.load(), c.anti_reflux.load(), c.EnTraceLoad.load(), c.TraceLoad.load(),
            c.EnProtectTransf.load(), c.Pmlmax.load(), c.K1.load(), c.PmlmaxDiff.load(), c.EnProtectTrasLV.load(),
            c.PLVmlmax.load(), c.k4.load(), c.en_ac_d2c.load(), c.en_ac_c2d.load());
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0007, nullptr,
            "柴发 dg_rated_power = %lf, dg_boot_soc = %lf, DgDiff = %lf, action_timeout = %d, EnPhaseCtrl = %d, "
            "phase_reflux = %lf, SurplusPower = %d, EnBatteryNet = %d, auto_off = %d, TOU时段 = %s",
            c.dg_rated_power.load(), c.dg_boot_soc.load(), c.DgDiff.load(), c.action_timeout.load(),
            c.EnPhaseCtrl.load(), c.phase_reflux.load(), c.SurplusPower.load(), c.EnBatteryNet.load(),
            c.auto_off.load(), c.current_tou_info != nullptr ? "有" : "无");
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0007, nullptr, "------------------------------------------------");
}

void ac_state_machine_pthread(current_stat_t *record, std::stop_token stop) {
  bind_command_stop(stop);
  if (record == nullptr) {
    run_without_record(stop);
    return;
  }
  int ready = 0;
  int last_mode = -1;  // the control mode of the previous cycle
  int counter = 0;
  vb::Episode stopped;
  while (!stop.stop_requested()) {
    g_cycles.fetch_add(1, std::memory_order_relaxed);
    inf_printf();
    const int m = mode();
    const bool automatic = m == kControlStrategy;
    const bool entered = m != last_mode;
    const bool from_automatic = last_mode == kControlStrategy;
    last_mode = m;
    microgrid_ctrl.phase_reflux =
        record->major_state == STATE_CONNECT_GRID && automatic && microgrid_ctrl.EnPhaseCtrl.load() == 1 ? 1.0 : 0.0;
    // The stop states first, in every mode.
    const std::string stop_reason = power_stop_reason();
    if (stop_reason.empty()) stopped.end();
    if (!automatic) {
      if (entered) zero_power_handover(m, from_automatic);
      if (!stop_reason.empty())
        hold_stopped(stop_reason, stopped);
      else if (!entered)
        manual_mode_power_protect();
      ac_refresh();
      hint("温馨提示: 当前控制模式为手动模式, 请切自动模式运行策略!!!");
      hold_in_init(record, ready);
      if (!ac_wait_ms(kSecondMs)) break;
      flush_traces();
      continue;
    }
    if (entered) enter_automatic();
    if (TOU_userdef_mode() == 1) execute_TOU_userdef();
    hint("自动模式运行...");
    if (!stop_reason.empty()) {
      // The states still follow the site (a switch zeroes), but no init
      // commands anything and no behaviour sets a power.
      ac_refresh();
      dev_set_dev_tag_int("EMS", "StateMachine", static_cast<int>(record->major_state));
      if (state_check_and_switch(record) == 1) {
        ready = 0;
        clear_battery_flags();
        states_exit(record);
      }
      hold_stopped(stop_reason, stopped);
      SocrearlyWarning();
      if (!ac_wait_ms(kSecondMs)) break;
      flush_traces();
      continue;
    }
    if (ready == 0) {
      const int r = _state_init(record);
      if (stop.stop_requested()) break;
      if (r == -1) {
        ac_wait_ms(kSecondMs);
        continue;
      }
      ready = r;
    }
    dev_set_dev_tag_int("EMS", "StateMachine", static_cast<int>(record->major_state));
    if (counter > kStateLogEvery) {
      AC_REPORT(LOG_INFO, 5, AC_ID_0002, nullptr, "状态机当前状态 :%s [%d]!!!", state_name(record->major_state),
                static_cast<int>(record->major_state));
      counter = 0;
    }
    if (state_check_and_switch(record) == 1) {
      ready = 0;
      clear_battery_flags();
      states_exit(record);
    }
    if (mode() == kControlStrategy && ready == 1)
      run_behaviour(record);
    else if (mode() != kControlStrategy)
      EMS_LOG(LOG_INFO, "control mode is not auto!!!, ControlMode :%d", mode());
    ++counter;
    SocrearlyWarning();
    flush_traces();
  }
  flush_traces();
}

int start_ac_microgrid() {
  std::lock_guard lk(g_mu);
  if (g_engine.running()) {
    EMS_LOG(LOG_WARNING, "ac_microgrid runs already");
    return -1;
  }
  ac_microgrid_param_Init();
  // The senders and the engine's first cycle see the configured control
  // mode, not the zero of a model never refreshed.
  ac_refresh();
  // The trace exists before the senders that write to it start.
  open_engine_trace(ac_micro_log, "micro.log");
  microgrid_cabinet_ctrl_init(get_dev_info_all_var());
  current_stat_t *record = get_ac_state_machine();
  ac_state_machine_Init(record);
  bool started = false;
  try {
    started = g_engine.start("ac_microgrid",
                             [record](std::stop_token stop) { ac_state_machine_pthread(record, std::move(stop)); });
  } catch (const std::exception &) {
    started = false;
  }
  if (!started) {
    EMS_LOG(LOG_INFO, "Failed to create state_machine_pthread thread!");
    return -1;
  }
  return 0;
}

void ac_microgrid_stop() {
  bool ran = false;
  {
    std::lock_guard lk(g_mu);
    ran = g_engine.running();
    g_engine.stop();
  }
  // Each sender's last act leaves its cabinet (and cabinet 0 the PV) at 0.
  if (microgrid_cabinet_ctrl_stop() || ran) clear_handover();
}

uint64_t ac_engine_cycles() { return g_cycles.load(std::memory_order_relaxed); }

}  // namespace microgrid
