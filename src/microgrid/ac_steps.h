// Action steps of an AC-coupled site: the fixed lists that bring the PCS,
// the grid-tie and load breakers, the diesel generator and the PV into the
// configuration of a state, one checked step per engine cycle.
//
// A step has a command half, which stores a command value into the site
// model (the cabinet sender threads pick it up and send it), and a check
// half, which compares the equipment's feedback with what was commanded.
// The list moves on only when the check reports the step done or passes
// it over. A breaker or diesel step whose feedback does not follow within
// the action time-out raises its fault ("EMS.IcbAbnormal", "EMS.LcbAbnormal",
// "EMS.DgAbnormal": 1 a close or start, 2 an open or stop timed out).
//
// Feedback -1 means no data. It passes a PCS, connect or PV step over; for a
// breaker or diesel generator the site has, it counts as not matching, so
// the step waits and its time-out raises the fault (a breaker that may be
// closed to the mains is never taken as open). A step told not to check
// (expected value -1) and equipment the site does not have are passed over.
//
// Everything here runs on the AC engine thread; the command fields are
// atomic because the sender threads read them.
#pragma once

#include <cstdint>

#include "logs/business_log.h"
#include "microgrid/model/model.h"
#include "platform/log.h"

struct UD_log;

namespace microgrid {

// ---- trace -----------------------------------------------------------------------------------

// The AC engine's trace buffer "micro.log"; null until the AC engine makes
// it (then it is flushed after each cycle).
extern UD_log *ac_micro_log;

// Appends formatted text to "micro.log" when the buffer exists; nothing
// otherwise.
void ac_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One line of the AC engine to the program log at log_level, to
// "micro.log" and to the business log at business_level for area (object
// obj, may be null) under the prefix "[交流耦合]: ". fmt is a literal.
#define AC_REPORT(log_level, business_level, area, obj, fmt, ...)                                  \
  do {                                                                                             \
    EMS_LOG(log_level, fmt, ##__VA_ARGS__);                                                        \
    ::microgrid::ac_trace(fmt "\n", ##__VA_ARGS__);                                                \
    BUSINESS_LOG((business_level), (area), (obj), "[交流耦合]: " fmt, ##__VA_ARGS__);                \
  } while (0)

// ---- steps -----------------------------------------------------------------------------------

// Result of a check.
enum MICR_CONDITION {
  MICR_CONDITION_OK = 0,        // the feedback matches: the step is done
  MICR_CONDITION_SKIP = 1,      // nothing to check or no feedback: passed over
  MICR_CONDITION_NO_MATCH = 2,  // the feedback differs: wait
};

// Faults of the breaker and diesel steps; their texts are micro_abnormal_tab.
enum ABNORMAL {
  LCB_SIGN_ON = 0,
  LCB_SIGN_OFF = 1,
  ICB_SIGN_ON = 2,
  ICB_SIGN_OFF = 3,
  DG_SIGN_ON = 4,
  DG_SIGN_OFF = 5,
};

struct micro_abnormal_tab_t {
  ABNORMAL code;
  const char *text;
};
inline constexpr int kAbnormalCount = 6;
extern const micro_abnormal_tab_t micro_abnormal_tab[kAbnormalCount];

// A command function stores value into the site model.
using micr_update_cb_t = void (*)(dev_info_all_t *dev, int value);
// A check function compares the feedback with value; a MICR_CONDITION.
using micr_condition_cb_t = int (*)(dev_info_all_t *dev, int value);

// One step.
struct micr_action_and_check_t {
  const char *desc;                  // names the step in the logs
  micr_update_cb_t update_cb;        // command
  int update_param;                  // command value
  micr_condition_cb_t condition_cb;  // check
  int condition_param;               // expected value; -1: do not check
};

// A list of steps: steps[0] .. steps[num - 1] (num may be 0).
struct micr_action_list_t {
  const micr_action_and_check_t *steps;
  int num;
};

// The lists of the states. The _sts lists serve sites with a static
// transfer switch (en_sts), whose PCS switch between grid and island
// themselves: they hold no connect or breaker step.
extern const micr_action_list_t grid_init_actions;         // 6 steps, into mains operation
extern const micr_action_list_t grid_init_actions_sts;     // 3
extern const micr_action_list_t offgrid_init_actions;      // 6, into island operation
extern const micr_action_list_t offgrid_init_actions_sts;  // 2
extern const micr_action_list_t cf_grid_init_actions;      // 7, onto the diesel generator
extern const micr_action_list_t cf_grid_init_actions_sts;  // 4
extern const micr_action_list_t await_init_actions;        // 2
extern const micr_action_list_t await_init_actions_sts;    // empty
extern const micr_action_list_t abnormal_init_actions;     // 3, each passed at once
extern const micr_action_list_t init_actions;              // 3, state INIT

// ---- commands (atomic stores) ----------------------------------------------------------------

// microgrid_ctrl.onoff and every cabinet's onoff (1 start, 0 stop).
void update_pcs_switch(dev_info_all_t *dev, int value);
// microgrid_ctrl.Grid_offgrid and every cabinet's connect (1 grid, 0
// island); nothing on a site with a static transfer switch.
void update_pcs_connect(dev_info_all_t *dev, int value);
// microgrid_ctrl.pv_exp_onoff, when the site has PV.
void update_pv_switch(dev_info_all_t *dev, int value);
// The grid-tie breaker's icb_ctrl (1 close, 0 open), when en_icb.
void update_gd_switch(dev_info_all_t *dev, int value);
// The load breaker's lcb_ctrl, when en_lcb.
void update_load_switch(dev_info_all_t *dev, int value);
// The diesel generator's DG_ctrl (1 start, 0 stop), when en_diesel_generator.
void update_cf_switch(dev_info_all_t *dev, int value);

// ---- checks (a MICR_CONDITION; each logs its feedback at INFO) -------------------------------

// on_statu (value 1) or off_statu (value 0) is 1. Passed over for value -1,
// for value 1 while auto_off is 1, or when the feedback is -1. No time-out.
int chk_pcs_switch(dev_info_all_t *dev, int value);
// grid_statu (1) or offgrid_statu (0) is 1; passed over for -1 either way.
int chk_pcs_connect(dev_info_all_t *dev, int value);
// pv_on_statu (1) or pv_off_statu (0) is 1; passed over without PV, with
// PV not controllable (pv_isctrl 1), for value -1 or feedback -1.
int chk_pv_switch(dev_info_all_t *dev, int value);
// icb_sign equals value; passed over without en_icb or for value -1. The
// time-out is tested before the comparison on every call (also the one on
// which the feedback matches): "IcbAbnormal" 1 for a close, 2 an open.
int chk_gd_switch(dev_info_all_t *dev, int value);
// lcb_sign, as chk_gd_switch: "LcbAbnormal".
int chk_load_switch(dev_info_all_t *dev, int value);
// DG_sign, as chk_gd_switch: "DgAbnormal".
int chk_cf_switch(dev_info_all_t *dev, int value);

// When the current step has run for at least action_timeout seconds (0
// reads as 120): writes value to the "EMS" tag tag_name and to fault and
// logs the code's text (print_abnormal_result); 1. Otherwise 0. The step is
// not advanced either way.
int check_action_timeout(af<int> &fault, const char *tag_name, int value, ABNORMAL code);

// Writes "~~: <text> " of the code to the program log at WARNING.
void print_abnormal_result(ABNORMAL code);

// ---- running a list --------------------------------------------------------------------------

// The step state of the engine, one for the engine thread: when the current
// step started (monotonic ms, -1 none), the index last started and the list
// last run.
struct ac_step_state_t {
  int64_t startTime = -1;
  int last_step_idx = -1;
  const micr_action_and_check_t *last_list = nullptr;
};
extern ac_step_state_t ac_step_state;

// Works one step of the list at *step_idx: a new list or index takes a
// fresh start time; the command is written, the model refreshed, the check
// run; the index advances on OK or SKIP and stays on NO_MATCH (the command is
// written again next call). 1 when *step_idx had already reached num (the
// list is complete: n + 1 calls for n steps), else 0.
int excute_action_steps(const micr_action_and_check_t *list, int *step_idx, int num);
inline int excute_action_steps(const micr_action_list_t &list, int *step_idx) {
  return excute_action_steps(list.steps, step_idx, list.num);
}

// The model refresh a step runs between its command and its check
// (Relevant_data_refresh unless set; null refreshes nothing). For tests.
void set_action_refresh(int (*refresh)());

}  // namespace microgrid
