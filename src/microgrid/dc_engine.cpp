/*
 * Drives a DC-coupled site through a table of states on one worker thread, turning the
 * measurements in microgrid_data and the settings in microgrid_ctrl into PCS and MPPT commands.
 * Each state registers an init, a handover detector and a behaviour; the thread calls state_init
 * and then cycles with a pause between cycles. A cycle handles stops and manual modes first, then
 * checks for a state change, and reaches the behaviour only if the state stayed. A change passes
 * through the exit hook, which zeroes the setpoints before the next init. A failed switching
 * command or an unresolved state leads to STATE_ABNORMAL with its reason recorded.
 */
#include "microgrid/dc_engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "ems/actuation.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/breakers.h"
#include "microgrid/dc_strategies.h"
#include "microgrid/distribution.h"
#include "microgrid/iterators.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/peer_share.h"
#include "microgrid/power_bounds.h"
#include "microgrid/refresh.h"
#include "microgrid/soc_window.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/manual_protect.h"
#include "tagdb/short_interface.h"

namespace microgrid {

// Non-owning view of g_record: null until state_machine_Init has run, and left set by
// state_machine_stop. The detectors read last_state through it.
current_stat_t *state_machine_Micgp = nullptr;

namespace {

// Pause before every cycle, taken with dev_log_rwlock released so that other threads can get at
// the data.
constexpr int64_t kCycleMs = 400;
// Added to kCycleMs, so a manual cycle comes round after about 1400 ms and one under a stop after
// about 3400 ms.
constexpr int64_t kManualExtraMs = 1000;
constexpr int64_t kFaultExtraMs = 3000;
constexpr int64_t kInitWaitMs = 5000;
constexpr int64_t kInitBehaviourMs = 1000;
// Cap on the custom entries read from a segment, whatever count the segment itself gives.
constexpr int kUserdefMax = 10;

// Actions of the exception record.
constexpr int kActInit = 1;
constexpr int kActDetect = 2;
// Operation types of the exception record.
constexpr int kTypeTable = 1;
// With this type and the next two, the recorded flag is the argument of the command that failed;
// with kTypeTable it is 0.
constexpr int kTypeOnoff = 2;
constexpr int kTypeConnect = 3;
constexpr int kTypeBreaker = 4;

// Owns the record that the worker thread uses through a raw pointer, so it may be replaced only
// while no worker runs.
std::unique_ptr<current_stat_t> g_record;
vb::NamedWorker g_worker;
// Serialises start and stop, so that two callers cannot both find the worker idle and start it.
std::mutex g_worker_mu;
std::atomic<uint64_t> g_cycles{0};
// The thread's stop token, for the waits inside the states.
thread_local std::stop_token t_stop;
// Tags of custom values already reported missing; the engine thread only.
std::set<std::string> g_missing_tags;

void flush_trace() {
  if (micro_log != nullptr) fwrite_flush_UD_log(micro_log);
}

bool sts() { return microgrid_cfg.en_sts.load() == 1; }
bool pv_enabled() { return microgrid_cfg.en_photovoltaic.load() != 0; }
bool diesel_enabled() { return microgrid_cfg.en_diesel_generator.load() != 0; }
int conn_sign() { return dev_info_all.dido.dev[0].info.dido_data.conn_sign.load(); }
// Mains present: the grid connection feedback, or with an STS the PCS grid state.
bool mains_present() { return sts() ? microgrid_data.grid_statu.load() == 1 : conn_sign() == 1; }
double soc() { return microgrid_data.SOC_average.load(); }
// A site without a grid meter counts as offline, so the on-grid behaviour then stops instead of
// regulating.
bool grid_meter_online() {
  const meter_grid_data_t *m = first_meter(dev_info_all.meter_grid);
  return m != nullptr && m->on_line.load() == 1;
}

void refresh() { Relevant_data_refresh(); }

void stop_pcs_and_mppt() {
  pcs_stop();
  mppt_stop();
}

// A failure is only logged here; unlike a failed PCS command it does not lead to STATE_ABNORMAL.
void mppt_stop_logged() {
  if (pv_enabled() && mppt_stop() != 0) EMS_LOG(LOG_ERR, "Err: MPPT power does not write 0!!!!");
}

// Records why state gave up and returns STATE_ABNORMAL.
RELEVANCE_STATE give_up(RELEVANCE_STATE state, int action, int type, int flag) {
  microgrid_set_exception_ctx(state, action, type, flag);
  return STATE_ABNORMAL;
}

// The command's result; on failure the exception context is recorded.
bool onoff_failed(int (*command)(int), int flag, RELEVANCE_STATE state, int action) {
  // The sense is inverted: the commands return 0 for success, while this returns true for failure,
  // so that a caller can bail out in a single condition.
  if (command(flag) == 0) return false;
  microgrid_set_exception_ctx(state, action, kTypeOnoff, flag);
  return true;
}
bool connect_failed(int flag, RELEVANCE_STATE state, int action) {
  if (set_pcs_connect(flag) == 0) return false;
  microgrid_set_exception_ctx(state, action, kTypeConnect, flag);
  return true;
}

// PCS off, then to grid (flag 1) or off-grid (0); false with the context
// recorded when a command failed.
bool off_then_connect(int (*off)(int), int flag, RELEVANCE_STATE state, int action) {
  // The short circuit matters: the connection is changed only once the off command has succeeded.
  // On success the PCS are left off, and the caller has to switch them on again where the state
  // needs it.
  return !onoff_failed(off, 0, state, action) && !connect_failed(flag, state, action);
}

// False when a stop request cut the wait short; one_cycle turns that into Cycle::kStopped.
bool sleep_or_stop(int64_t ms) { return vb::sleep_ms(ms, t_stop); }

// ---- INIT ---------------------------------------------------------------------------

RELEVANCE_STATE init_init(RELEVANCE_STATE, RELEVANCE_STATE state) {
  // The wait comes before the refresh, so the first detection works on data read after it and not
  // on values from before the pause.
  sleep_or_stop(kInitWaitMs);
  refresh();
  mppt_stop_logged();
  return state;
}

RELEVANCE_STATE init_handover_detect(RELEVANCE_STATE) {
  refresh();
  return resolve_state();
}

int init_behaviour_func(RELEVANCE_STATE) {
  sleep_or_stop(kInitBehaviourMs);
  return 0;
}

// ---- AWAIT --------------------------------------------------------------------------

RELEVANCE_STATE await_init(RELEVANCE_STATE, RELEVANCE_STATE state) {
  // PV is stopped ahead of the PCS, and only a failure of the PCS command makes the init give up.
  mppt_stop_logged();
  if (onoff_failed(set_pcs_onoff, 0, STATE_AWAIT, kActInit)) return STATE_ABNORMAL;
  return state;
}

RELEVANCE_STATE await_handover_detect(RELEVANCE_STATE state) {
  refresh();
  RELEVANCE_STATE next = resolve_state();
  if (next == STATE_ABNORMAL) return give_up(STATE_AWAIT, kActDetect, kTypeTable, 0);
  if (diesel_enabled() && !mains_present()) set_dg_statu(1, 0);
  // Upper edge of a hysteresis whose lower edge is SOC_min_netdead in off_handover_detect. With
  // edges of 10 and 15, a site that left off-grid at 10 is still held here at 14 and released at
  // 15. Without the gap it would swing between the two states around a single threshold.
  const double max_netdead = microgrid_ctrl.SOC_max_netdead.load();
  if (soc() >= max_netdead) mppt_stop();
  // Back from off-grid: hold until the battery has charged back.
  if ((next == STATE_OFF_GRID || next == STATE_AWAIT) && soc() < max_netdead &&
      state_machine_Micgp != nullptr && state_machine_Micgp->last_state == STATE_OFF_GRID)
    next = STATE_AWAIT;
  if (next == state && mains_present()) dido_set_icb(1, 0);
  // The power is taken to zero before the off command, and both are repeated in every cycle spent
  // in this state.
  pcs_stop();
  if (onoff_failed(set_pcs_onoff, 0, STATE_AWAIT, kActDetect)) return STATE_ABNORMAL;
  return next;
}

int await_behaviour_func(RELEVANCE_STATE) {
  refresh();
  cabinet_bms_centering();
  if (pv_enabled()) {
    traverse_cab_dev_func(cabinet_mppt_exp_power_set);
    // The PCS are kept off in this state, so only MPPT targets are sent; a negative site target is
    // raised to 0.
    MPPT_set_power(std::max(microgrid_ctrl.mppt_exp_power.load(), 0.0), 0);
  }
  return 0;
}

// ---- CONNECT_GRID -------------------------------------------------------------------

RELEVANCE_STATE connect_grid_init(RELEVANCE_STATE previous, RELEVANCE_STATE state) {
  // The init makes the connection itself only when coming from AWAIT without an STS; from other
  // states the detector's own check in the next cycle does it. The check returns 0 when the PCS
  // are already connected as asked, which avoids a needless off and on.
  if (!sts() && previous == STATE_AWAIT && pcs_check_connect(1) != 0 &&
      !off_then_connect(set_pcs_onoff, 1, STATE_CONNECT_GRID, kActInit))
    return STATE_ABNORMAL;
  if (onoff_failed(set_pcs_onoff, 1, STATE_CONNECT_GRID, kActInit)) return STATE_ABNORMAL;
  return state;
}

RELEVANCE_STATE connect_grid_handover_detect(RELEVANCE_STATE) {
  refresh();
  const RELEVANCE_STATE next = resolve_state();
  if (next == STATE_ABNORMAL) return give_up(STATE_CONNECT_GRID, kActDetect, kTypeTable, 0);
  // Mains carries the site in this state, so a diesel whose status is not 0 is told to stop.
  if (diesel_enabled() && get_dg_statu() != 0) set_dg_statu(0, 0);
  dido_set_icb(1, 0);
  // Checked again in each cycle, so PCS that drop out of grid connection are brought back. PV is
  // stopped first because the PCS go off during the changeover.
  if (!sts() && pcs_check_connect(1) != 0) {
    mppt_stop();
    if (!off_then_connect(set_all_pcs_onoff_tag_pcs_auto, 1, STATE_CONNECT_GRID, kActDetect)) return STATE_ABNORMAL;
  }
  // Sent whether or not a changeover took place, since off_then_connect leaves the PCS off.
  if (onoff_failed(set_all_pcs_onoff_tag_pcs_auto, 1, STATE_CONNECT_GRID, kActDetect)) return STATE_ABNORMAL;
  return next;
}

int connect_grid_behaviour_func(RELEVANCE_STATE) {
  refresh();
  // Regulation at the grid point needs a live meter reading; without one, zero power is commanded
  // and the state itself is kept.
  if (grid_meter_online()) {
    Grid_connected_mode(t_stop);
  } else {
    stop_pcs_and_mppt();
    dc_trace(" \n错误，关口表离线!!!\n");
  }
  return 0;
}

// ---- OFF_GRID -----------------------------------------------------------------------

RELEVANCE_STATE off_grid_init(RELEVANCE_STATE, RELEVANCE_STATE state) {
  refresh();
  // The order is off, connect off-grid, then on. With an STS the connection is left alone and only
  // the on command is sent.
  if (!sts() && !off_then_connect(set_pcs_onoff, 0, STATE_OFF_GRID, kActInit)) return STATE_ABNORMAL;
  if (onoff_failed(set_pcs_onoff, 1, STATE_OFF_GRID, kActInit)) return STATE_ABNORMAL;
  return state;
}

// Diesel charging is allowed outside time of use, and in time of use when
// the segment in force allows it (or no segment is in force).
bool diesel_charge_allowed() {
  if (microgrid_ctrl.choose_func.load() != kStrategyTou) return true;
  const TOU_local_info_t *seg = microgrid_ctrl.current_tou_info;
  return seg == nullptr || seg->ChargeDG.load() != 0;
}

RELEVANCE_STATE off_handover_detect(RELEVANCE_STATE) {
  refresh();
  const RELEVANCE_STATE next = resolve_state();
  if (next == STATE_ABNORMAL) return give_up(STATE_OFF_GRID, kActDetect, kTypeTable, 0);
  // An empty battery overrides the resolved state, though not STATE_ABNORMAL, which was handled
  // above. Returning here also skips the on command below.
  if (soc() <= microgrid_ctrl.SOC_min_netdead.load()) {
    mppt_stop();
    return STATE_AWAIT;
  }
  if (diesel_enabled()) {
    // With dg_boot_soc at 30, an SOC of 29 requests the diesel and an SOC of 30 does not. In the
    // second case, or when the segment forbids charging, a diesel whose status is not 0 is told to
    // stop.
    if (diesel_charge_allowed() && microgrid_ctrl.dg_boot_soc.load() > soc())
      set_dg_statu(1, 0);
    else if (get_dg_statu() != 0)
      set_dg_statu(0, 0);
  }
  dido_set_icb(0, 0);
  // The off and on pair runs only when the connection is wrong, so a site already off-grid is not
  // interrupted in each cycle.
  if (!sts() && pcs_check_connect(0) != 0 && !off_then_connect(set_pcs_onoff, 0, STATE_OFF_GRID, kActDetect))
    return STATE_ABNORMAL;
  if (onoff_failed(set_pcs_onoff, 1, STATE_OFF_GRID, kActDetect)) return STATE_ABNORMAL;
  return next;
}

int off_grid_behaviour_func(RELEVANCE_STATE) {
  off_grid_mode();
  return 0;
}

// ---- CF_CONNECT_GRID (on the diesel) ---------------------------------------------------

RELEVANCE_STATE dg_mode_init(RELEVANCE_STATE, RELEVANCE_STATE state) {
  // With the diesel disabled this state has no meaning, so the init hands back STATE_INIT before
  // it has sent any command.
  if (!diesel_enabled()) return STATE_INIT;
  mppt_stop();
  if (!sts()) {
    // Without PV the PCS are connected and switched on at once. With PV they stay off here, and
    // the detector decides later from DG_cap_pro.
    if (!pv_enabled()) {
      if (pcs_check_connect(1) != 0 && !off_then_connect(set_pcs_onoff, 1, STATE_CF_CONNECT_GRID, kActInit))
        return STATE_ABNORMAL;
      if (onoff_failed(set_pcs_onoff, 1, STATE_CF_CONNECT_GRID, kActInit)) return STATE_ABNORMAL;
    } else if (onoff_failed(set_pcs_onoff, 0, STATE_CF_CONNECT_GRID, kActInit)) {
      return STATE_ABNORMAL;
    }
  }
  // The one place where the result of dido_set_icb counts: a failure ends in STATE_ABNORMAL, while
  // the detectors repeat the command without looking at the result.
  if (microgrid_cfg.en_icb.load() != 0 && dido_set_icb(1, 1) != 0)
    return give_up(STATE_CF_CONNECT_GRID, kActInit, kTypeBreaker, 1);
  return state;
}

RELEVANCE_STATE dg_mode_handover_detect(RELEVANCE_STATE) {
  refresh();
  const RELEVANCE_STATE next = resolve_state();
  if (next == STATE_ABNORMAL) return give_up(STATE_CF_CONNECT_GRID, kActDetect, kTypeTable, 0);
  dido_set_icb(1, 0);
  set_dg_statu(1, 0);
  const double off_soc = microgrid_ctrl.dg_off_soc.load();
  // A limit of 0 switches this exit off. With dg_off_soc at 90, reaching an SOC of 90 stops the
  // diesel and goes to off-grid, overriding both the resolved state and the start command just
  // sent.
  if (off_soc != 0 && soc() >= off_soc) {
    set_dg_statu(0, 0);
    return STATE_OFF_GRID;
  }
  // DG_cap_pro decides whether the PCS run beside the diesel; when it is 0 they are held off in
  // every cycle.
  if (microgrid_ctrl.DG_cap_pro.load() != 0) {
    if (!sts() && pcs_check_connect(1) != 0 &&
        !off_then_connect(set_pcs_onoff, 1, STATE_CF_CONNECT_GRID, kActDetect))
      return STATE_ABNORMAL;
    if (onoff_failed(set_pcs_onoff, 1, STATE_CF_CONNECT_GRID, kActDetect)) return STATE_ABNORMAL;
  } else if (onoff_failed(set_pcs_onoff, 0, STATE_CF_CONNECT_GRID, kActDetect)) {
    return STATE_ABNORMAL;
  }
  return next;
}

int dg_mode_behaviour_func(RELEVANCE_STATE) {
  refresh();
  const bool peers = microgrid_data.ems_num.load() >= 2;
  // Charge power is negative. The -fabs makes the sign of the setting irrelevant: 100 and -100
  // both give -100.
  const double charge_limit =
      peers ? static_cast<double>(micro_dc_equity_charMax()) : -std::fabs(microgrid_ctrl.chargeMaxPower.load());
  dc_trace("\n<支持的最大充电功率 : %lf>\n", charge_limit);
  const double bms = cabinet_bms_centering();
  double pcs = 0.0;
  double mppt_sum = 0.0;
  if (microgrid_ctrl.DG_cap_pro.load() != 0) {
    // Only a battery wish to charge starts the regulation; otherwise the target stays 0 before any
    // sharing with peers. With a rated power of 200 and a DgDiff of 20, xl_antiReflux receives 200
    // and 180.
    if (bms < 0) {
      const double rated = microgrid_ctrl.dg_rated_power.load();
      pcs = xl_antiReflux(microgrid_data.dg_power.load(), rated, 1, 0, charge_limit, microgrid_data.pcs_power.load(),
                          rated - microgrid_ctrl.DgDiff.load(), 0);
    }
    if (peers) pcs = micro_dc_equity(pcs);
    pcs = finite_or_0(pcs);
    micro_broadcast_data(t_stop);
    // The order matters: the cabinets' own PCS targets must be in place before
    // peakLoadShifting_pcs_mppt_exp_power runs, because it reads them for a resting cabinet and
    // then overwrites them.
    traverse_cab_dev_func_arg(set_pcs_ctrl_chargepower, &pcs);
    microgrid_ctrl.pcs_exp_power.store(pcs, std::memory_order_release);
    traverse_cab_dev_func(cabinet_pcs_exp_power_set);
    traverse_cab_dev_func_arg(peakLoadShifting_pcs_mppt_exp_power, &mppt_sum);
  } else if (pv_enabled()) {
    pcs = finite_or_0(peers ? micro_dc_equity(0.0) : 0.0);
    microgrid_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
    traverse_cab_dev_func_arg(set_pcs_ctrl_chargepower, &pcs);
    traverse_cab_dev_func_arg(mppt_exp_power_set, &mppt_sum);
  }
  // Reached on every path, so with DG_cap_pro at 0 and PV disabled both commands go out as 0.
  PCS_set_power(pcs, 0);
  MPPT_set_power(finite_or_0(mppt_sum), 0);
  return 0;
}

// ---- ABNORMAL -----------------------------------------------------------------------

RELEVANCE_STATE ABNORMAL_init(RELEVANCE_STATE, RELEVANCE_STATE state) {
  // The result is not checked, as there is no further state to fall back to; the detector repeats
  // the command in every cycle.
  set_pcs_onoff(0);
  mppt_stop();
  return state;
}

RELEVANCE_STATE ABNORMAL_handover_detect(RELEVANCE_STATE state) {
  // Uses the data refreshed at the start of one_cycle. The result counts only if
  // EnMicroAutoRecovery is 1 and it is not STATE_ABNORMAL; otherwise the site stays here with PCS
  // and PV held off.
  const RELEVANCE_STATE next = resolve_state();
  dc_trace(" \n<ERROR 微网业务异常 请排查 本状态不会退出, 需退出请重启EMS进程>\n");
  set_pcs_onoff(0);
  mppt_stop();
  if (dev_get_dev_tag_int("EMS", "EnMicroAutoRecovery") == 1) {
    dc_trace(" \n<微网业务自动恢复使能，尝试切换状态 %d>\n", static_cast<int>(next));
    return next != STATE_ABNORMAL ? next : state;
  }
  dc_trace(" \n<微网业务自动恢复未使能，不切换状态 %d>\n", static_cast<int>(next));
  return state;
}

int ABNORMAL_behaviour_func(RELEVANCE_STATE) { return 0; }

// The exit hook: zero power to every PCS and MPPT, resend forced.
RELEVANCE_STATE states_exit(RELEVANCE_STATE, RELEVANCE_STATE current) {
  // Runs between two states, so the next init starts from zero setpoints instead of inheriting
  // those of the state just left.
  PCS_set_power(0, 1);
  MPPT_set_power(0, 1);
  mppt_stop();
  microgrid_ctrl.pcs_auto_statu = 0;
  return current;
}

// ---- the cycle ----------------------------------------------------------------------

enum class Cycle { kNext, kSwitched, kStopped };

// What the cycle remembers of the cycles before it.
struct ModeMemory {
  int last_mode = -1;       // the control mode of the last cycle; none before the first
  std::string stop_reason;  // the stop in force in the last cycle, empty when none
};

void business_dc(const char *obj, const char *text) { BUSINESS_LOG(5, 151, obj, "[直流耦合]: %s", text); }

// The one-time stop on entering manual or manual-protect mode.
void enter_manual(const char *text, const char *obj) {
  dc_trace("%s\n", text);
  business_dc(obj, text);
  EMS_LOG(LOG_ERR, "%s", text);
  stop_pcs_and_mppt();
}

// The result steers the thread's loop: kNext keeps cycling in the same state, kSwitched leaves the
// loop for the exit hook and the next init, and kStopped ends the thread. The caller must hold
// dev_log_rwlock.
Cycle one_cycle(current_stat_t *record, ModeMemory &m) {
  refresh();
  const char *obj = state_display_name(record->major_state);
  const int mode = g_usercfg_variant.ControlMode.load();
  const bool entered = mode != m.last_mode;
  // Stored before the stop check, so a mode change made while a stop holds is used up there. The
  // one-time manual stop is then not repeated when the hold ends, but the stop branch has already
  // commanded the same zero power.
  m.last_mode = mode;
  // The stops come first, in every mode: nothing runs while one holds (a
  // system fault, fire among its sources, both directions prohibited, a
  // BMS off line, an operator's off command). The engine's own off on a
  // master/slave cabinet ("EMS.OnOff") goes to the members through the
  // group's callback and sets no hold.
  if (std::string why = power_stop_reason(); !why.empty()) {
    // Logged only when the reason changes, while the stop commands below are sent again in each
    // cycle.
    if (why != m.stop_reason) EMS_LOG(LOG_WARNING, "dc_microgrid: PCS and MPPT stopped: %s", why.c_str());
    m.stop_reason = std::move(why);
    stop_pcs_and_mppt();
    dc_trace("系统异常字段\n");
    business_dc(obj, "系统异常字段");
    flush_trace();
    return sleep_or_stop(kFaultExtraMs) ? Cycle::kNext : Cycle::kStopped;
  }
  if (!m.stop_reason.empty()) {
    EMS_LOG(LOG_NOTICE, "dc_microgrid: the stop (%s) no longer holds", m.stop_reason.c_str());
    m.stop_reason.clear();
  }
  if (mode == kControlManual) {
    // Later manual cycles send no setpoints, which leaves the operator's values in place.
    if (entered) enter_manual("自动切手动模式，下发PCS 0功率", obj);
    dc_trace("手动模式\n");
    business_dc(obj, "手动模式");
    flush_trace();
    return sleep_or_stop(kManualExtraMs) ? Cycle::kNext : Cycle::kStopped;
  }
  if (mode == kControlManualProtect) {
    // The cycle that enters the mode stops; the later ones run the step.
    if (entered)
      enter_manual("自动切手动保护模式，下发PCS 0功率", obj);
    else
      manual_mode_power_protect();
    dc_trace("手动模式(功率保护)\n");
    business_dc(obj, "手动模式(功率保护)");
    flush_trace();
    return Cycle::kNext;
  }
  // Custom values are written before the state check, so they are applied even in a cycle that
  // switches state.
  if (TOU_userdef_mode() == 1) execute_TOU_userdef();
  collector_write_one_int_data("EMS.StateMachine", static_cast<int>(record->major_state));
  // After a switch the behaviour is skipped, because the new state has not been through its init
  // yet.
  if (state_check_and_switch(record) == 1) return Cycle::kSwitched;
  const STATE_INFO &slot = record->state[record->major_state];
  if (slot.behaviour_func != nullptr) {
    dc_trace("状态行为[\n");
    slot.behaviour_func(record->major_state);
    dc_trace("]\n");
  } else {
    EMS_LOG(LOG_ERR, "Err:state:%d : behaviour_func unregistered", static_cast<int>(record->major_state));
  }
  SocrearlyWarning();
  flush_trace();
  return Cycle::kNext;
}

}  // namespace

void state_machine_pthread(current_stat_t *record, std::stop_token stop) {
  t_stop = stop;
  bind_command_stop(stop);
  // Deferred, so the first state_init runs without the lock. After a switch the lock is still
  // held, and the next init runs under it.
  std::unique_lock<std::shared_mutex> lock(dev_log_rwlock, std::defer_lock);
  ModeMemory memory;
  // Stays true when the loop is left through a null record or a state_init result of -1; the
  // thread then logs an error every second until it is asked to stop.
  bool ended_by_itself = true;
  while (!stop.stop_requested()) {
    if (record == nullptr) {
      EMS_LOG(LOG_ERR, "state_machine is NULL !!!");
      break;
    }
    // A result of -1 ends the loop and 1 runs the exit hook and tries again; other values go on to
    // the cycles.
    const int init = state_init(record);
    if (init == -1) break;
    if (init == 1) {
      states_exit(record);
      flush_trace();
      continue;
    }
    if (!lock.owns_lock()) lock.lock();
    Cycle c = Cycle::kNext;
    while (c == Cycle::kNext) {
      lock.unlock();
      const bool slept = vb::sleep_ms(kCycleMs, stop);
      // Taken again even after an interrupted sleep, so that each way out of the loop leaves the
      // lock held.
      lock.lock();
      if (!slept) {
        c = Cycle::kStopped;
        break;
      }
      g_cycles.fetch_add(1, std::memory_order_relaxed);
      c = one_cycle(record, memory);
    }
    if (c == Cycle::kStopped) {
      ended_by_itself = false;
      break;
    }
    states_exit(record);
    flush_trace();
  }
  // Whatever ended the thread, nothing it commanded keeps running.
  if (!lock.owns_lock()) lock.lock();
  // Called under the lock, and also when the record was null, so no path leaves the thread without
  // clearing the setpoints.
  stop_all_setpoints();
  lock.unlock();
  dc_trace("\n\n");
  flush_trace();
  if (!ended_by_itself || stop.stop_requested()) return;
  while (vb::sleep_ms(1000, stop)) EMS_LOG(LOG_ERR, "Err:The state machine thread terminates!!");
}

int state_machine_Init() {
  std::lock_guard lk(g_worker_mu);
  // Checked before g_record is replaced, because a running worker still uses the old record.
  // Returns 1 here and on the failures below, 0 once the worker has started.
  if (g_worker.running()) {
    EMS_LOG(LOG_ERR, "dc_microgrid runs already");
    return 1;
  }
  g_record = creat_state_machine();
  current_stat_t *r = g_record.get();
  state_machine_Micgp = r;
  if (r == nullptr) return 1;
  state_switch_registration(r, STATE_INIT, init_init, init_handover_detect, init_behaviour_func);
  state_switch_registration(r, STATE_AWAIT, await_init, await_handover_detect, await_behaviour_func);
  state_switch_registration(r, STATE_CONNECT_GRID, connect_grid_init, connect_grid_handover_detect,
                            connect_grid_behaviour_func);
  state_switch_registration(r, STATE_OFF_GRID, off_grid_init, off_handover_detect, off_grid_behaviour_func);
  state_switch_registration(r, STATE_CF_CONNECT_GRID, dg_mode_init, dg_mode_handover_detect,
                            dg_mode_behaviour_func);
  state_switch_registration(r, STATE_ABNORMAL, ABNORMAL_init, ABNORMAL_handover_detect, ABNORMAL_behaviour_func);
  r->states_exit = states_exit;
  // The hook, fresh data and the initial state are all set up before the worker starts, so its
  // first pass finds them ready.
  set_stop_check_refresh(refresh);
  refresh();
  state_switch(r, STATE_INIT);
  if (!g_worker.start("dc_microgrid", [r](std::stop_token stop) { state_machine_pthread(r, std::move(stop)); })) {
    EMS_LOG(LOG_ERR, "Error setting thread name\n");
    return 1;
  }
  return 0;
}

void state_machine_stop() {
  std::lock_guard lk(g_worker_mu);
  // The worker is stopped first and the hook removed afterwards, the reverse of the start.
  g_worker.stop();
  set_stop_check_refresh(nullptr);
}

int TOU_userdef_mode() {
  if (microgrid_ctrl.choose_func.load() != kStrategyTou) return 0;
  dc_trace("TOU模式, 执行自定义参数逻辑\n");
  BUSINESS_LOG(5, 171, "TOU模式, 执行自定义参数逻辑", "TOU模式, 执行自定义参数逻辑\n");
  return 1;
}

int execute_TOU_userdef() {
  const TOU_local_info_t *seg = microgrid_ctrl.current_tou_info;
  if (seg == nullptr) {
    BUSINESS_LOG(5, 170, nullptr, "无自定义参数!!!");
    return 0;
  }
  // A count of 0 or below runs no entry, and a count of 25 is cut to 10.
  const int n = std::min(seg->userdefNum.load(), kUserdefMax);
  for (int i = 0; i < n; ++i) {
    const TOU_local_userdef_info_t &u = seg->userdef[i];
    const char *tag = u.tag.load();
    if (tag == nullptr || tag[0] == '\0') continue;
    auto missing = [&] {
      // insert reports true only for a tag not yet in the set, so a missing tag is logged once and
      // not in every cycle.
      if (g_missing_tags.insert(tag).second) EMS_LOG(LOG_ERR, "[TOU] custom param tag not found: %s", tag);
    };
    // Type 1 is written as a float; any other type is treated as an integer.
    if (u.data_type.load() == 1) {
      const double value = u.value.load();
      EMS_LOG(LOG_INFO, "[TOU] custom param info: [tag:%s data_type:float value:%f]", tag, value);
      double now = 0.0;
      if (collector_read_one_float_data(tag, &now) != 0) {
        missing();
        continue;
      }
      // Writing only on a difference above 1e-6 avoids a repeated write in each cycle. A value
      // that is not finite is never written.
      if (std::isfinite(value) && std::fabs(now - value) > 1e-6) {
        collector_write_one_float_data(tag, value);
        EMS_LOG(LOG_NOTICE, "[TOU] set [tag:%s value:%f]", tag, value);
      }
    } else {
      const double raw = u.value.load();
      // Truncates towards zero: 2.9 becomes 2 and -2.9 becomes -2. Unlike in the float branch, a
      // value that is not finite becomes 0 and is written if the tag differs from 0.
      const long value = std::isfinite(raw) ? static_cast<long>(raw) : 0;
      EMS_LOG(LOG_INFO, "[TOU] custom param info: [tag:%s data_type:int value:%ld]", tag, value);
      int now = 0;
      if (collector_read_one_int_data(tag, &now) != 0) {
        missing();
        continue;
      }
      if (now != value) {
        collector_write_one_int_data(tag, static_cast<int>(value));
        EMS_LOG(LOG_NOTICE, "[TOU] set [tag:%s value:%ld]", tag, value);
      }
    }
  }
  return 0;
}

// Sets the PCS and MPPT targets of one cabinet from the sign of its battery wish and adds the MPPT
// target to the double behind sum. It needs bms_exp_power and pcs_exp_power to be up to date, and
// always returns 0.
int peakLoadShifting_pcs_mppt_exp_power(cabinet_inside_t *cab, void *sum) {
  dc_trace("\n{单柜业务逻辑");
  _ctrl &c = cab->cab_ctrl;
  const double b = c.bms_exp_power.load();
  const double mppt_out = cab->cab_data.mppt_out_power.load();
  double target = 0.0;
  if (b < 0) {
    target = -b;
    // The PCS supply only what PV does not: a wish of -50 with 30 from PV gives -20, and with 70
    // from PV it gives 0, never a discharge.
    double e = std::min(b + mppt_out, 0.0);
    dc_trace("\n<BMS期望充电 光伏期望功率= %lf PCS期望功率= %lf>\n", target, e);
    BUSINESS_LOG(5, 155, cab->no,
                 "[直流耦合]: cab[%s] BMS期望充电，策略逻辑: 光伏期望功率= %lf(BMS最大充电功率) PCS期望功率= %lf(BMS最大充电功率) - %lf(光伏实际输出)",
                 cab->no, target, b, mppt_out);
    const double limit = c.pcs_charge_max_set.load();
    // Both values are negative, so max picks the weaker charge: -20 under a limit of -15 becomes
    // -15. A positive or non-finite limit counts as 0 and blocks charging.
    e = std::max(e, std::min(finite_or_0(limit), 0.0));
    BUSINESS_LOG(5, 156, cab->no, "[直流耦合]: cab[%s] 充电限制: %lf PCS期望功率限制后: %lf: %lf", cab->no, limit, e,
                 e);
    c.pcs_exp_power.store(finite_or_0(e), std::memory_order_release);
  } else if (b > 0) {
    // A discharging cabinet keeps the PCS target it came with; charging is closed off by a limit
    // of 0 and its PV target is 0.
    c.pcs_discharge_max_set = c.pcs_discharge_max_actual.load();
    c.pcs_charge_max_set = 0.0;
    target = 0.0;
    BUSINESS_LOG(5, 155, cab->no, "[直流耦合]: cab[%s] BMS期望放电 策略逻辑: 光伏期望功率写0 PCS期望功率: %lf", cab->no,
                 c.pcs_exp_power.load());
  } else {
    // Must be read before the store below replaces pcs_exp_power with the measured PV output. A
    // PCS target of 40 with a PV maximum of 30 gives an MPPT target of 30.
    target = std::min(c.pcs_exp_power.load(), cab->cab_cfg.mppt_power_max.load());
    const double e = pv_enabled() ? mppt_out : 0.0;
    c.pcs_exp_power.store(finite_or_0(e), std::memory_order_release);
    BUSINESS_LOG(5, 155, cab->no, "[直流耦合]: cab[%s] BMS静置 策略逻辑: 光伏门限期望功率: %lf PCS期望功率=%lf(光伏实际输出功率): %lf",
                 cab->no, target, e, e);
  }
  if (!pv_enabled()) target = 0.0;
  target = finite_or_0(target);
  c.mppt_exp_power = target;
  *static_cast<double *>(sum) += target;
  dc_trace("}\n");
  return 0;
}

int mppt_exp_power_set(cabinet_inside_t *cab, void *sum) {
  _ctrl &c = cab->cab_ctrl;
  // PV has to cover the PCS output plus the battery's charge: a PCS target of 10 and a wish of -40
  // give 50.
  const double target = finite_or_0(c.pcs_exp_power.load() - c.bms_exp_power.load());
  c.mppt_exp_power = target;
  *static_cast<double *>(sum) += target;
  return 0;
}

// Relaxed order is enough for a bare progress count; a reader must not conclude from it that other
// data of that cycle is visible.
uint64_t dc_engine_cycles() { return g_cycles.load(std::memory_order_relaxed); }

}  // namespace microgrid
