// The handover conditions of an AC-coupled site: six tables, one per state
// (INIT, AWAIT, CONNECT_GRID, OFF_GRID, CF_CONNECT_GRID on the diesel,
// ABNORMAL), whose rows name a target state and the conditions under which
// the site should go there. Once a cycle the current state's table is read
// top down after a model refresh; the first row that fires gives the next
// state.
//
// The operating conditions come in four variants each for the mains, the
// island and the diesel: "sts" (the PCS switch between grid and island by
// themselves, no grid-tie breaker), "cirbreak" (a grid-tie breaker whose
// feedback is read), "none" (neither) and "force" (a forced-switch request
// bit of cut_flag). With mains and diesel both configured the site needs
// its automatic transfer switch: without it the "sts" and "cirbreak"
// variants say "ATS must be opened!!!" and are false. The abnormal
// conditions look at the EMS system status, the cabinets and the breaker
// and diesel faults.
//
// A site moves between mains, island and diesel only through AWAIT: the
// operating tables lead to AWAIT, and only the INIT, AWAIT and ABNORMAL
// tables lead to an operating state.
//
// Everything here runs on the AC engine thread.
#pragma once

#include "microgrid/model/model.h"
#include "microgrid/state_machine.h"

namespace microgrid {

// How the conditions of a row combine.
enum LogicRelation { LOGIC_AND = 0, LOGIC_OR = 1 };

// The forced-switch request bit of each state (bit n of cut_flag asks for
// the state whose number here is n); STATE_DEFAULT has none.
inline constexpr unsigned kRequestAwait = 1;
inline constexpr unsigned kRequestGrid = 2;
inline constexpr unsigned kRequestOffGrid = 3;
inline constexpr unsigned kRequestCfGrid = 4;
inline constexpr unsigned kRequestInit = 5;
inline constexpr unsigned kRequestAbnormal = 6;
// Bits of cut_flag.
inline constexpr int kCutFlagBits = 128;

// One condition: the site model, the condition's parameter and the row's
// request-bit number.
using micr_condition_fn_t = bool (*)(dev_info_all_t *dev, int param, unsigned pos);
struct micr_condition_t {
  micr_condition_fn_t func;
  int param;
};

// One row of a table: the conditions end at the first empty function (at
// most kConditionsMax). The pre-check, when there is one, vetoes the row by
// returning false.
inline constexpr int kConditionsMax = 10;
struct micr_condition_and_check_t {
  const char *desc;  // names the target, logged when the row fires
  RELEVANCE_STATE state;
  unsigned pos;
  LogicRelation relation;
  micr_condition_t conditions[kConditionsMax];
  bool (*check_condi_perp)();
};

// A table: rows[0] .. rows[num - 1], read in that order.
struct micr_condition_table_t {
  const micr_condition_and_check_t *rows;
  int num;
};

extern const micr_condition_table_t init_handover_detect;      // 5 rows
extern const micr_condition_table_t await_handover_detect;     // 4
extern const micr_condition_table_t grid_handover_detect;      // 3
extern const micr_condition_table_t offgrid_handover_detect;   // 3
extern const micr_condition_table_t cf_grid_handover_detect;   // 3
extern const micr_condition_table_t abnormal_handover_detect;  // 3

// Refreshes the model (ac_refresh), then reads
// the rows in order: the first that fires is logged ("cute out state: %s"
// with its desc) and gives its state; none gives current.
RELEVANCE_STATE micr_condition_check(const micr_condition_and_check_t *table, int rows, RELEVANCE_STATE current);
inline RELEVANCE_STATE micr_condition_check(const micr_condition_table_t &t, RELEVANCE_STATE current) {
  return micr_condition_check(t.rows, t.num, current);
}

// True when the row fires: its pre-check (if any) passes and its conditions
// combine to true. Every condition is called, also once the result is
// settled.
bool check_conditions(const micr_condition_and_check_t *row);

// ---- the conditions ------------------------------------------------------------------------------

// On the mains.
bool grid_condition_with_sts(dev_info_all_t *dev, int param, unsigned pos);
bool grid_condition_with_cirbreak(dev_info_all_t *dev, int param, unsigned pos);
bool grid_condition_with_none(dev_info_all_t *dev, int param, unsigned pos);
bool grid_condition_with_force(dev_info_all_t *dev, int param, unsigned pos);
// Islanded.
bool offgrid_condition_with_sts(dev_info_all_t *dev, int param, unsigned pos);
bool offgrid_condition_with_cirbreak(dev_info_all_t *dev, int param, unsigned pos);
bool offgrid_condition_with_none(dev_info_all_t *dev, int param, unsigned pos);
bool offgrid_condition_with_force(dev_info_all_t *dev, int param, unsigned pos);
// On the diesel generator.
bool cfgrid_condition_with_sts(dev_info_all_t *dev, int param, unsigned pos);
bool cfgrid_condition_with_cirbreak(dev_info_all_t *dev, int param, unsigned pos);
bool cfgrid_condition_with_none(dev_info_all_t *dev, int param, unsigned pos);
bool cfgrid_condition_with_force(dev_info_all_t *dev, int param, unsigned pos);
// Always true.
bool await_condition(dev_info_all_t *dev, int param, unsigned pos);

// True when "EMS.SysStatus" is not 0, no cabinet is online, the state's own
// fault test holds, or no cabinet is usable (online with en 0).
bool await_abnormal_condition(dev_info_all_t *dev, int param, unsigned pos);     // no fault test
bool init_grid_abnormal_condition(dev_info_all_t *dev, int param, unsigned pos); // lcb 1
bool grid_abnormal_condition(dev_info_all_t *dev, int param, unsigned pos);      // icb 1 or lcb 1
bool offgrid_abnormal_condition(dev_info_all_t *dev, int param, unsigned pos);   // DG, icb or lcb 2
bool cf_grid_abnormal_condition(dev_info_all_t *dev, int param, unsigned pos);   // DG, icb or lcb 1

// The pre-checks of the ABNORMAL table: false (logged) while the faults
// that forbid the move persist.
bool abnormal_grid_condition_perp();     // icb_abnormal 1
bool abnormal_cfgrid_condition_perp();   // DG_abnormal 1 or icb_abnormal 1
bool abnormal_offgrid_condition_perp();  // DG, icb or lcb 2

// True when at least one cabinet is online with en 0.
bool any_cabinet_usable(const dev_info_all_t *dev);

// The model refresh of the AC engine, which the condition check, the state
// behaviours and the engine's manual cycles run: Relevant_data_refresh. 0.
int ac_refresh();

}  // namespace microgrid
