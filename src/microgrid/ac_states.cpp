/*
 * Supplies the AC site's six working states to the shared state machine: ac_state_machine_Init
 * puts a detection, an init and a behaviour into each state's slot. Detections log and let a
 * condition table choose the next state. Inits push the state's action list forward by one step
 * through excute_action_steps, with the position kept in the state's slot of g_ac_record, so
 * progress lasts between calls. Behaviours clear their request bit, wait a second and then either
 * hold the site at zero or run a strategy. The record must be filled before the first _state_init,
 * and all of it runs on one thread.
 */
#include "microgrid/ac_states.h"

#include "logs/business_log.h"
#include "microgrid/ac_conditions.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_steps.h"
#include "microgrid/ac_strategies.h"
#include "microgrid/pcs_commands.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/short_interface.h"

namespace microgrid {

std::atomic<bool> g_skip_pv_zero_on_switch{false};

namespace {

// Used by _state_init and by behaviour_start alike, so a pass that runs both an init and a
// behaviour waits two seconds in total.
constexpr int64_t kStepWaitMs = 1000;

// init_step advances the step index in this record, whatever record its caller holds, so the
// engine has to run on the one get_ac_state_machine returns.
current_stat_t g_ac_record;

bool sts_site() { return microgrid_cfg.en_sts.load() != 0; }

// An AC init in a slot of the shared record, whose inits return a state:
// the slot carries the completion (1 or 0) in its place.
template <int (*Init)(RELEVANCE_STATE, RELEVANCE_STATE)>
RELEVANCE_STATE slot_init(RELEVANCE_STATE previous, RELEVANCE_STATE current) {
  // The number only becomes meaningful again in _state_init, which casts it back to int. Taken as
  // a next state, a 0 or 1 would select whichever state has that value.
  return static_cast<RELEVANCE_STATE>(Init(previous, current));
}

// The init message, then one step of the list the site's topology takes.
int init_step(RELEVANCE_STATE state, const char *message, const micr_action_list_t &with_sts,
              const micr_action_list_t &without) {
  AC_REPORT(LOG_INFO, 5, AC_ID_0016, "init", "%s", message);
  // The index is passed by address from the state's own slot, so a list that is still waiting for
  // feedback resumes at the same step on the next call.
  return excute_action_steps(sts_site() ? with_sts : without, &g_ac_record.state[state].action_step_idx);
}

// The check message, then the state's table.
RELEVANCE_STATE detect(const char *message, const micr_condition_table_t &table, RELEVANCE_STATE current) {
  AC_REPORT(LOG_INFO, 5, AC_ID_0015, "check", "%s", message);
  return micr_condition_check(table, current);
}

// The start of every behaviour: its request bit cleared (all bits for
// ABNORMAL), its message, one second's wait; false when the engine was
// stopped meanwhile (the behaviour then does nothing more).
bool behaviour_start(int request_bit, const char *message) {
  // The bit goes before the wait, so a request for the same state that arrives during that second
  // is not wiped by this call.
  if (request_bit < 0)
    bit_clean(microgrid_ctrl.cut_flag);
  else
    bit_set(microgrid_ctrl.cut_flag, request_bit, 0);
  AC_REPORT(LOG_INFO, 5, AC_ID_0014, "exec", "%s", message);
  return ac_wait_ms(kStepWaitMs);
}

// INIT, AWAIT and ABNORMAL: the site held at zero, every cabinet and the
// PV commanded off.
void hold_at_zero() {
  // Refreshed first so that the dispatch works on current data. The off commands are written again
  // on every pass, which overrides an on command left over from an earlier state.
  ac_refresh();
  adjust_to_target(0.0, 0.0);
  ac_set_power();
  dev_info_all_t *dev = get_dev_info_all_var();
  update_pcs_switch(dev, 0);
  update_pv_switch(dev, 0);
}

}  // namespace

bool ac_wait_ms(int64_t ms) { return vb::sleep_ms(ms, command_stop()); }

current_stat_t *get_ac_state_machine() { return &g_ac_record; }

void ac_state_machine_Init(current_stat_t *record) {
  if (record == nullptr) return;
  *record = current_stat_t{};
  record->state_action_size = STATE_MAX;
  // One row per state; each row names its own slot, so the order of the rows carries no meaning.
  struct Slot {
    RELEVANCE_STATE state;
    RELEVANCE_STATE (*detect)(RELEVANCE_STATE);
    int (*behaviour)(RELEVANCE_STATE);
    RELEVANCE_STATE (*init)(RELEVANCE_STATE, RELEVANCE_STATE);
  };
  const Slot slots[] = {
      {STATE_AWAIT, ac_await_handover_detect, ac_await_behaviour_func, slot_init<ac_await_init>},
      {STATE_CONNECT_GRID, ac_grid_handover_detect, ac_grid_behaviour_func, slot_init<ac_grid_init>},
      {STATE_OFF_GRID, ac_off_grid_handover_detect, ac_off_grid_behaviour_func, slot_init<ac_off_grid_init>},
      {STATE_CF_CONNECT_GRID, ac_cfgrid_handover_detect, ac_cfgrid_behaviour_func, slot_init<ac_cfgrid_init>},
      {STATE_INIT, ac_init_handover_detect, ac_init_behaviour_func, slot_init<ac_init_init>},
      {STATE_ABNORMAL, ac_abnormal_handover_detect, ac_abnormal_behaviour_func, slot_init<ac_abnormal_init>},
  };
  for (const Slot &s : slots) state_switch_registration(record, s.state, s.init, s.detect, s.behaviour);
  // This slot gets only its own number, no callbacks: it is not a state the site works in.
  record->state[STATE_DEFAULT].state_self = STATE_DEFAULT;
  record->states_exit = states_switch_exev;
  // The switch comes last, once the slots and the exit callback are in place, so whatever it reads
  // of the record is already filled.
  state_switch(record, STATE_INIT);
}

int _state_init(current_stat_t *record) {
  // An engine stopped during the wait commands nothing more.
  if (!ac_wait_ms(kStepWaitMs)) return 0;
  // Tested after the wait, so a caller that keeps retrying on -1 is still held to one try a
  // second.
  if (record == nullptr) return -1;
  const RELEVANCE_STATE current = record->major_state;
  // major_state serves as an array index, so a value out of range is turned into a missing init
  // and ends in the same -1.
  const auto init = current >= 0 && current < STATE_MAX ? record->state[current].init : nullptr;
  if (init == nullptr) {
    EMS_LOG(LOG_WARNING, "Err state_init: state:%d init unregistered", static_cast<int>(current));
    return -1;
  }
  return static_cast<int>(init(record->last_state, current));
}

RELEVANCE_STATE states_switch_exev(RELEVANCE_STATE, RELEVANCE_STATE current) {
  // exchange reads and clears the flag in one operation, so it covers a single switch. With
  // pv_exp_power at 80 the first switch calls adjust_to_target(80, 0), the following one
  // adjust_to_target(0, 0).
  if (g_skip_pv_zero_on_switch.exchange(false)) {
    AC_REPORT(LOG_INFO, 5, AC_ID_0014, "exec", "手动切自动，状态切换仅设置PCS 0功率，保留光伏功率!!!");
    adjust_to_target(microgrid_ctrl.pv_exp_power.load(), 0.0);
  } else {
    AC_REPORT(LOG_INFO, 5, AC_ID_0014, "exec", "状态切换，设置PCS，光伏0功率!!!");
    adjust_to_target(0.0, 0.0);
  }
  ac_set_power();
  return current;
}

// ---- handover detections -----------------------------------------------------------------

RELEVANCE_STATE ac_init_handover_detect(RELEVANCE_STATE current) {
  const microgrid_cfg_t &c = microgrid_cfg;
  const bool any = c.en_diesel_generator.load() != 0 || c.en_photovoltaic.load() != 0 || c.en_mains.load() != 0 ||
                   c.en_charging_pile.load() != 0 || c.en_esc.load() != 0 || c.en_sts.load() != 0 ||
                   c.en_icb.load() != 0 || c.en_lcb.load() != 0 || c.en_ats.load() != 0;
  // With none of these kinds of equipment enabled the table is not consulted and the site stays in
  // INIT without a message.
  if (!any) return STATE_INIT;
  return detect("初始状态, 检测切出条件...", init_handover_detect, current);
}

// This detection and the next three have no tests of their own: the state's table alone decides.
RELEVANCE_STATE ac_await_handover_detect(RELEVANCE_STATE current) {
  return detect("待机状态, 检测切出条件...", await_handover_detect, current);
}

RELEVANCE_STATE ac_grid_handover_detect(RELEVANCE_STATE current) {
  return detect("市电并网状态, 检测切出条件...", grid_handover_detect, current);
}

RELEVANCE_STATE ac_off_grid_handover_detect(RELEVANCE_STATE current) {
  return detect("离网状态, 检测切出条件...", offgrid_handover_detect, current);
}

RELEVANCE_STATE ac_cfgrid_handover_detect(RELEVANCE_STATE current) {
  return detect("柴发并网状态, 检测切出条件...", cf_grid_handover_detect, current);
}

RELEVANCE_STATE ac_abnormal_handover_detect(RELEVANCE_STATE current) {
  // Three tests must pass before the table is asked, and the first that fails logs its reason and
  // keeps the state. The cabinet count is used only in the messages.
  const int cabinets = get_dev_info_all_var()->cabinet_info.num;
  if (dev_get_dev_tag_int("EMS", "SysStatus") != 0) {
    AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "EMS系统状态异常，异常状态字: %d",
              dev_get_dev_tag_int("EMS", "SysStatusWord"));
    return STATE_ABNORMAL;
  }
  if (microgrid_data.on_line.load() == 0) {
    AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "所有LC都离线 lc_num: %d", cabinets);
    return STATE_ABNORMAL;
  }
  // Needed besides the on_line test, because cabinets can be online and still not usable.
  if (!any_cabinet_usable(get_dev_info_all_var())) {
    AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr,
              "所有LC都离线或不可用，请排查网络或检查LC系统装态, lc_num: %d", cabinets);
    return STATE_ABNORMAL;
  }
  return detect("异常状态, 检测切出条件...", abnormal_handover_detect, current);
}

// ---- inits -------------------------------------------------------------------------------

int ac_init_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  return init_step(STATE_INIT, "初始状态, 初始化中...", init_actions, init_actions);
}

int ac_await_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  // The list for an STS site is empty, so this init is complete at its first call; there the off
  // commands come from the behaviour.
  return init_step(STATE_AWAIT, "待机状态, 初始化中...", await_init_actions_sts, await_init_actions);
}

int ac_grid_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  return init_step(STATE_CONNECT_GRID, "市电并网状态, 初始化中...", grid_init_actions_sts, grid_init_actions);
}

int ac_off_grid_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  return init_step(STATE_OFF_GRID, "离网状态, 初始化中...", offgrid_init_actions_sts, offgrid_init_actions);
}

int ac_cfgrid_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  return init_step(STATE_CF_CONNECT_GRID, "柴发并网状态, 初始化中...", cf_grid_init_actions_sts,
                   cf_grid_init_actions);
}

int ac_abnormal_init(RELEVANCE_STATE, RELEVANCE_STATE) {
  // The same list is given twice because the topology makes no difference here, as in
  // ac_init_init.
  return init_step(STATE_ABNORMAL, "异常状态, 初始化中...", abnormal_init_actions, abnormal_init_actions);
}

// ---- behaviours --------------------------------------------------------------------------

int ac_init_behaviour_func(RELEVANCE_STATE) {
  if (!behaviour_start(kRequestInit, "初始状态行为，执行中...")) return 0;
  hold_at_zero();
  return 0;
}

int ac_await_behaviour_func(RELEVANCE_STATE) {
  if (!behaviour_start(kRequestAwait, "待机状态行为，执行中...")) return 0;
  hold_at_zero();
  return 0;
}

int ac_abnormal_behaviour_func(RELEVANCE_STATE) {
  // -1 drops all pending requests, so a forced switch asked for earlier has to be requested again
  // after the fault.
  if (!behaviour_start(-1, "异常状态行为，执行中...")) return 0;
  hold_at_zero();
  return 0;
}

int ac_grid_behaviour_func(RELEVANCE_STATE) {
  if (!behaviour_start(kRequestGrid, "市电并网状态行为, 执行中...")) return 0;
  ac_refresh();
  // Only a feedback of exactly 1 lets the strategy run. With 0 or no data (-1) this pass sets no
  // new targets, and the next one tests again.
  if (microgrid_data.grid_statu.load() == 1)
    start_ac_connect_grid_strategy();
  else
    EMS_LOG(LOG_WARNING, "pcs is not Grid status, waiting...");
  return 0;
}

int ac_off_grid_behaviour_func(RELEVANCE_STATE) {
  if (!behaviour_start(kRequestOffGrid, "离网状态行为，执行中...")) return 0;
  ac_refresh();
  // Off-grid has a flag of its own and is not inferred from grid_statu being 0, so there can be
  // passes in which neither strategy would run.
  if (microgrid_data.offgrid_statu.load() == 1)
    start_ac_off_grid_strategy();
  else
    EMS_LOG(LOG_WARNING, "pcs is not offgrid status, waiting...");
  return 0;
}

int ac_cfgrid_behaviour_func(RELEVANCE_STATE) {
  if (!behaviour_start(kRequestCfGrid, "柴发并网状态行为，执行中...")) return 0;
  ac_refresh();
  // The SOC limits are read on each pass, so a changed window takes effect at the next one. Unlike
  // the two behaviours above, no connection feedback is required first.
  accord_soc_cal_supportpower(microgrid_ctrl.SOC_min_combin.load(), microgrid_ctrl.SOC_max_combin.load());
  ac_start_cf_process();
  return 0;
}

}  // namespace microgrid
