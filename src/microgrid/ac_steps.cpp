/*
 * Runs the action lists that bring a site into a state. Each row pairs a command with a check:
 * excute_action_steps issues the current row's command, refreshes the measured data, runs the
 * check and moves the caller's index on once it passes or is skipped. The commands only store
 * values in the model, and the checks compare them with the feedback. ac_step_state, shared by all
 * lists, remembers which step is being waited for and since when; breaker and diesel checks use
 * that time to raise a fault. It has no lock, so the lists must be run from one thread.
 */
#include "microgrid/ac_steps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/iterators.h"
#include "microgrid/refresh.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

namespace microgrid {

// While this is null, ac_trace drops its text without an error.
UD_log *ac_micro_log = nullptr;
ac_step_state_t ac_step_state;

void ac_trace(const char *fmt, ...) {
  if (ac_micro_log == nullptr) return;
  // The extra byte holds the terminating zero; vsnprintf cuts a longer text to fit.
  char text[BUSINESS_LOG_TEXT_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument and not as the format, so a percent sign in it is
  // not interpreted a second time.
  UD_log_sprintf(ac_micro_log, "%s", text);
}

// Looked up by code, so the order of rows is free. The size is fixed by kAbnormalCount: a row left
// out would be filled with zeros and not reported by the compiler.
const micro_abnormal_tab_t micro_abnormal_tab[kAbnormalCount] = {
    {LCB_SIGN_ON, "trigger abnormal: 负载断路器合闸异常"},  {LCB_SIGN_OFF, "trigger abnormal: 负载断路器分闸异常"},
    {ICB_SIGN_ON, "trigger abnormal: 并离网断路器合闸异常"}, {ICB_SIGN_OFF, "trigger abnormal: 并离网断路器分闸异常"},
    {DG_SIGN_ON, "trigger abnormal: 柴发启动异常"},         {DG_SIGN_OFF, "trigger abnormal: 柴发关机异常"},
};

namespace {

constexpr int kDefaultActionTimeoutS = 120;

int (*g_action_refresh)() = Relevant_data_refresh;

// Both the start of a step and the time-out test take their time from here, so their difference is
// a span in milliseconds.
int64_t now_ms() { return static_cast<int64_t>(vb::clock().mono_ms()); }

// The breakers and the diesel are commanded and read back through the first DIDO device only.
_dido_t &dido(dev_info_all_t *dev) { return dev->dido.dev[0]; }

// The yes/no feedback of a PCS or PV step: 0 when the flag of the commanded
// direction is 1, 2 otherwise; 1 when that flag has no data.
int compare_flag(int value, int when_1, int when_0) {
  const int feedback = value == 1 ? when_1 : when_0;
  if (feedback == -1) return MICR_CONDITION_SKIP;
  return feedback == 1 ? MICR_CONDITION_OK : MICR_CONDITION_NO_MATCH;
}

// A breaker or diesel fault: the field, its tag and the codes of a close
// (or start) and an open (or stop) that timed out.
struct signal_fault_t {
  af<int> &field;
  const char *tag;
  ABNORMAL on_code;
  ABNORMAL off_code;
};

// The check of a breaker or diesel step of equipment the site has: a value
// other than 0 or 1 never matches; the time-out is tested on every call,
// then the feedback compared. No data (-1) does not match.
int check_signal(int value, int sign, const signal_fault_t &fault) {
  // A time-out records 1 for a failed close or start and 2 for a failed open or stop. It does not
  // end the step: the list stays there, repeating the command, until the feedback follows.
  if (value != 0 && value != 1) return MICR_CONDITION_NO_MATCH;
  if (value == 1)
    check_action_timeout(fault.field, fault.tag, 1, fault.on_code);
  else
    check_action_timeout(fault.field, fault.tag, 2, fault.off_code);
  return sign == value ? MICR_CONDITION_OK : MICR_CONDITION_NO_MATCH;
}

// ---- the lists ------------------------------------------------------------------------------

constexpr micr_action_and_check_t kGrid[] = {
    {"PCS关机", update_pcs_switch, 0, chk_pcs_switch, 0},
    {"PCS并网", update_pcs_connect, 1, chk_pcs_connect, 1},
    {"并离网断路器合闸", update_gd_switch, 1, chk_gd_switch, 1},
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"PV开机", update_pv_switch, 1, chk_pv_switch, 1},
    {"接通负载", update_load_switch, 1, chk_load_switch, 1},
};
// The STS lists have no connection step because update_pcs_connect does nothing on such a site,
// while chk_pcs_connect would still wait for the feedback of a command nobody gave.
constexpr micr_action_and_check_t kGridSts[] = {
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"PV开机", update_pv_switch, 1, chk_pv_switch, 1},
    {"接通负载", update_load_switch, 1, chk_load_switch, 1},
};
// The order matters: the diesel is confirmed stopped and the tie breaker open before the cabinets
// change to off-grid, and the cabinets are stopped while their connection mode changes.
constexpr micr_action_and_check_t kOffgrid[] = {
    {"确认CF关机", update_cf_switch, 0, chk_cf_switch, 0},
    {"确认并离网断路器分闸", update_gd_switch, 0, chk_gd_switch, 0},
    {"PCS关机", update_pcs_switch, 0, chk_pcs_switch, 0},
    {"PCS离网", update_pcs_connect, 0, chk_pcs_connect, 0},
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"PV开机", update_pv_switch, 1, chk_pv_switch, 1},
};
constexpr micr_action_and_check_t kOffgridSts[] = {
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"PV开机", update_pv_switch, 1, chk_pv_switch, 1},
};
// The diesel must report running before the breaker connects it, and the cabinets start only after
// that. PV is switched off and no later row turns it on again.
constexpr micr_action_and_check_t kCfGrid[] = {
    {"PCS关机", update_pcs_switch, 0, chk_pcs_switch, 0},
    {"PCS并网", update_pcs_connect, 1, chk_pcs_connect, 1},
    {"PV关机", update_pv_switch, 0, chk_pv_switch, 0},
    {"确认CF开机", update_cf_switch, 1, chk_cf_switch, 1},
    {"并离网断路器合闸", update_gd_switch, 1, chk_gd_switch, 1},
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"接通负载", update_load_switch, 1, chk_load_switch, 1},
};
constexpr micr_action_and_check_t kCfGridSts[] = {
    {"PV关机", update_pv_switch, 0, chk_pv_switch, 0},
    {"确认CF开机", update_cf_switch, 1, chk_cf_switch, 1},
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"接通负载", update_load_switch, 1, chk_load_switch, 1},
};
constexpr micr_action_and_check_t kAwait[] = {
    {"PV关机", update_pv_switch, 0, chk_pv_switch, 0},
    {"PCS关机", update_pcs_switch, 0, chk_pcs_switch, 0},
};
// A check parameter of -1 makes each check skip, so no feedback is awaited and a dead device
// cannot hold up the shutdown: three calls issue the three off commands and the fourth reports
// completion.
constexpr micr_action_and_check_t kAbnormal[] = {
    {"PV关机", update_pv_switch, 0, chk_pv_switch, -1},
    {"PCS关机", update_pcs_switch, 0, chk_pcs_switch, -1},
    {"断开负载", update_load_switch, 0, chk_load_switch, -1},
};
// Used for both topologies, so it has no connection or tie breaker row.
constexpr micr_action_and_check_t kInit[] = {
    {"PCS开机", update_pcs_switch, 1, chk_pcs_switch, 1},
    {"PV开机", update_pv_switch, 1, chk_pv_switch, 1},
    {"接通负载", update_load_switch, 1, chk_load_switch, 1},
};

template <std::size_t N>
constexpr micr_action_list_t list_of(const micr_action_and_check_t (&steps)[N]) {
  // The count is deduced from the array and cannot drift from its rows. The pointer stays valid
  // for the whole run and also identifies the list in excute_action_steps.
  return {steps, static_cast<int>(N)};
}

}  // namespace

const micr_action_list_t grid_init_actions = list_of(kGrid);
const micr_action_list_t grid_init_actions_sts = list_of(kGridSts);
const micr_action_list_t offgrid_init_actions = list_of(kOffgrid);
const micr_action_list_t offgrid_init_actions_sts = list_of(kOffgridSts);
const micr_action_list_t cf_grid_init_actions = list_of(kCfGrid);
const micr_action_list_t cf_grid_init_actions_sts = list_of(kCfGridSts);
const micr_action_list_t await_init_actions = list_of(kAwait);
// With no rows, excute_action_steps reports completion at once.
const micr_action_list_t await_init_actions_sts = {nullptr, 0};
const micr_action_list_t abnormal_init_actions = list_of(kAbnormal);
const micr_action_list_t init_actions = list_of(kInit);

// A null pointer turns the refresh off; the checks then see whatever data is already there.
void set_action_refresh(int (*refresh)()) { g_action_refresh = refresh; }

// ---- commands -------------------------------------------------------------------------------

void update_pcs_switch(dev_info_all_t *dev, int value) {
  // The site's field and each cabinet's own field are both set, so the two levels agree. The
  // release order lets a thread that reads with acquire also see what was written before.
  microgrid_ctrl.onoff.store(value, std::memory_order_release);
  each_cabinet(*dev, [value](int, cabinet_inside_t &c) { c.cab_ctrl.onoff.store(value, std::memory_order_release); });
}

void update_pcs_connect(dev_info_all_t *dev, int value) {
  // On an STS site the connection fields keep the value they had.
  if (microgrid_cfg.en_sts.load() != 0) return;
  microgrid_ctrl.Grid_offgrid.store(value, std::memory_order_release);
  each_cabinet(*dev, [value](int, cabinet_inside_t &c) { c.cab_ctrl.connect.store(value, std::memory_order_release); });
}

// The device argument is unused and only keeps the signature the lists need. Without PV nothing is
// stored, and chk_pv_switch skips on the same setting, so the step does not block.
void update_pv_switch(dev_info_all_t *, int value) {
  if (microgrid_cfg.en_photovoltaic.load() != 0) microgrid_ctrl.pv_exp_onoff = value;
}

// Here and in the next two commands the setting tested is the one the matching check tests:
// equipment the site lacks gets no command and its step is skipped.
void update_gd_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_icb.load() != 0) dido(dev).info.dido_ctrl.icb_ctrl = value;
}

void update_load_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_lcb.load() != 0) dido(dev).info.dido_ctrl.lcb_ctrl = value;
}

void update_cf_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_diesel_generator.load() != 0) dido(dev).info.dido_ctrl.DG_ctrl = value;
}

// ---- checks ---------------------------------------------------------------------------------

int chk_pcs_switch(dev_info_all_t *, int value) {
  const int on = microgrid_data.on_statu.load();
  const int off = microgrid_data.off_statu.load();
  EMS_LOG(LOG_INFO, "pcs status stop :%d, run :%d", off, on);
  // While auto_off is 1 a start is not waited for, which would otherwise hold the list at this
  // step; a stop is still checked.
  if (value == -1 || (value == 1 && microgrid_ctrl.auto_off.load() == 1)) return MICR_CONDITION_SKIP;
  if (value != 0 && value != 1) return MICR_CONDITION_NO_MATCH;
  return compare_flag(value, on, off);
}

int chk_pcs_connect(dev_info_all_t *, int value) {
  const int grid = microgrid_data.grid_statu.load();
  const int offgrid = microgrid_data.offgrid_statu.load();
  EMS_LOG(LOG_INFO, "pcs  grid_statu:%d, offgrid_statu :%d", grid, offgrid);
  if (value == -1) return MICR_CONDITION_SKIP;
  if (value != 0 && value != 1) return MICR_CONDITION_NO_MATCH;
  return compare_flag(value, grid, offgrid);
}

int chk_pv_switch(dev_info_all_t *, int value) {
  // Decided before the feedback is read, so a skipped PV step logs no status.
  if (microgrid_cfg.en_photovoltaic.load() == 0 || microgrid_ctrl.pv_isctrl.load() == 1 || value == -1)
    return MICR_CONDITION_SKIP;
  const int on = microgrid_data.pv_on_statu.load();
  const int off = microgrid_data.pv_off_statu.load();
  EMS_LOG(LOG_INFO, "pv status pv_on_statu :%d, pv_off_statu :%d", on, off);
  if (value != 0 && value != 1) return MICR_CONDITION_NO_MATCH;
  return compare_flag(value, on, off);
}

int chk_gd_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_icb.load() == 0 || value == -1) return MICR_CONDITION_SKIP;
  // A breaker has one signal for both directions, compared directly with the commanded value,
  // where the PCS has a flag for each.
  const int sign = dido(dev).info.dido_data.icb_sign.load();
  EMS_LOG(LOG_INFO, "icb sign :%d", sign);
  return check_signal(value, sign, {microgrid_abnormal.icb_abnormal, "IcbAbnormal", ICB_SIGN_ON, ICB_SIGN_OFF});
}

int chk_load_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_lcb.load() == 0 || value == -1) return MICR_CONDITION_SKIP;
  const int sign = dido(dev).info.dido_data.lcb_sign.load();
  EMS_LOG(LOG_INFO, "lcb sign :%d", sign);
  return check_signal(value, sign, {microgrid_abnormal.lcb_abnormal, "LcbAbnormal", LCB_SIGN_ON, LCB_SIGN_OFF});
}

// Example: a start (1) with DG_sign still 0 after 130 s and a limit of 120 s stores 1 in
// DG_abnormal and in the tag "DgAbnormal", logs the start fault and returns no match.
int chk_cf_switch(dev_info_all_t *dev, int value) {
  if (microgrid_cfg.en_diesel_generator.load() == 0 || value == -1) return MICR_CONDITION_SKIP;
  const int sign = dido(dev).info.dido_data.DG_sign.load();
  EMS_LOG(LOG_INFO, "DG sign :%d", sign);
  return check_signal(value, sign, {microgrid_abnormal.DG_abnormal, "DgAbnormal", DG_SIGN_ON, DG_SIGN_OFF});
}

// The elapsed time is that of the step in ac_step_state, so a call makes sense only from a check
// that excute_action_steps is running.
int check_action_timeout(af<int> &fault, const char *tag_name, int value, ABNORMAL code) {
  int timeout_s = microgrid_ctrl.action_timeout.load();
  if (timeout_s <= 0) timeout_s = kDefaultActionTimeoutS;
  // A negative start means that no step is being timed. With a limit of 120 s, 119999 ms still
  // passes and 120000 ms raises the fault. The product is formed in 64 bits so that a large limit
  // cannot overflow.
  if (ac_step_state.startTime < 0 || now_ms() - ac_step_state.startTime < int64_t{timeout_s} * 1000) return 0;
  // Repeated on each call while the step stays overdue, so the tag is written and the warning
  // logged every time.
  dev_set_dev_tag_int("EMS", tag_name, value);
  fault = value;
  print_abnormal_result(code);
  return 1;
}

void print_abnormal_result(ABNORMAL code) {
  // A code without a row logs nothing.
  for (const micro_abnormal_tab_t &a : micro_abnormal_tab)
    if (a.code == code) {
      EMS_LOG(LOG_WARNING, "~~: %s ", a.text);
      return;
    }
}

// ---- running a list -------------------------------------------------------------------------

int excute_action_steps(const micr_action_and_check_t *list, int *step_idx, int num) {
  if (step_idx == nullptr) return 0;
  // A change of list voids the remembered step. Otherwise a new list starting at index 0, after
  // another that was waiting at its own index 0, would inherit the old start time and could time
  // out at once. This stands before the completion test so that an empty or finished list counts
  // as a change too.
  if (list != ac_step_state.last_list) {
    ac_step_state.last_list = list;
    ac_step_state.last_step_idx = -1;
  }
  // A finished index stays at num, so further calls return 1 without sending commands until the
  // caller resets it.
  if (*step_idx >= num || list == nullptr) return 1;
  if (*step_idx < 0) *step_idx = 0;
  const int idx = *step_idx;
  // The time is taken only at the first call for a step; repeated calls keep it, so the time-out
  // covers the whole wait.
  if (idx != ac_step_state.last_step_idx) {
    ac_step_state.last_step_idx = idx;
    ac_step_state.startTime = now_ms();
  }
  const micr_action_and_check_t &step = list[idx];
  dev_info_all_t *dev = get_dev_info_all_var();
  // Issued on every call until the check passes, not just once.
  step.update_cb(dev, step.update_param);
  AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "当前：%d[%s]， 总步骤: %d 等待就绪...", idx, step.desc, num);
  // Placed between command and check so that the check judges data read after the command was
  // stored.
  if (g_action_refresh != nullptr) g_action_refresh();
  switch (step.condition_cb(dev, step.condition_param)) {
    case MICR_CONDITION_SKIP:
      EMS_LOG(LOG_INFO, "current action: %s, ignore step, invalid feedback data, go to step: [%d]!", step.desc,
              idx + 1);
      [[fallthrough]];
    case MICR_CONDITION_OK:
      *step_idx = idx + 1;
      EMS_LOG(LOG_INFO, "current action: %s, go to step: [%d]...", step.desc, *step_idx);
      break;
    // No match leaves the index alone, so the next call repeats this step.
    default:
      break;
  }
  // Also returned by the call that passes the last step. A list of six rows therefore needs at
  // least seven calls: six that return 0 and one that finds index 6 and returns 1.
  return 0;
}

}  // namespace microgrid
