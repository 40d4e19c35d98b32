// The microgrid engines' state machine: the record one engine drives (seven
// states, each with an entry, a handover detection and a cycle's work), the
// switching operations the DC and AC engines share, and the DC decision
// table that maps the site's equipment switches and breaker feedback to the
// state a DC-coupled site should be in.
//
// A record belongs to the engine thread that drives it; its slots are filled
// once before that thread runs. The switching operations trace to the DC
// trace buffer "dc_micro.log" and write the business log under the DC prefix,
// for either engine.
#pragma once

#include <cstdint>
#include <memory>

#include "microgrid/model/model.h"

namespace microgrid {

// The states of a site; "CF" is the diesel generator (the site running on
// it).
enum STATE_MICROGRID : int32_t {
  STATE_AWAIT = 0,
  STATE_CONNECT_GRID = 1,
  STATE_OFF_GRID = 2,
  STATE_CF_CONNECT_GRID = 3,
  STATE_INIT = 4,
  STATE_ABNORMAL = 5,
  STATE_DEFAULT = 6,
};
using RELEVANCE_STATE = STATE_MICROGRID;

// Number of states, and of slots of a record.
inline constexpr int STATE_MAX = 7;

// Display names of the states, indexed by state number; the business log
// uses them as object id.
struct state_string_t {
  char text[100];
};
extern const state_string_t state_string_enum_info[STATE_MAX];

// The display name of a state, or "" outside 0..6.
const char *state_display_name(RELEVANCE_STATE s);

// One state's slot.
struct STATE_INFO {
  // The state the site should be in next; called once a cycle while the
  // state is current.
  RELEVANCE_STATE (*handover_detect)(RELEVANCE_STATE current) = nullptr;
  // The state's work of one cycle; the result is ignored.
  int (*behaviour_func)(RELEVANCE_STATE current) = nullptr;
  // Entry: the state itself when entry succeeded, another state (as a rule
  // STATE_ABNORMAL) when it failed.
  RELEVANCE_STATE (*init)(RELEVANCE_STATE previous, RELEVANCE_STATE current) = nullptr;
  RELEVANCE_STATE state_self = STATE_AWAIT;
  // Index of the next action step; 0 on every entry into the state.
  int action_step_idx = 0;
};

// One state machine; zero-filled at start.
struct current_stat_t {
  RELEVANCE_STATE major_state = STATE_AWAIT;
  int state_action_size = 0;
  RELEVANCE_STATE last_state = STATE_AWAIT;
  // Exit hook, run after a state was left; may be empty.
  RELEVANCE_STATE (*states_exit)(RELEVANCE_STATE previous, RELEVANCE_STATE current) = nullptr;
  STATE_INFO state[STATE_MAX];
};

// A new zero-filled record with STATE_MAX slots; null when memory runs out.
std::unique_ptr<current_stat_t> creat_state_machine();

// Stores the three functions in slot state and marks the slot as that
// state's; 0, or -1 for a missing record or a state outside 0..6.
int state_switch_registration(current_stat_t *record, RELEVANCE_STATE state,
                              RELEVANCE_STATE (*init)(RELEVANCE_STATE, RELEVANCE_STATE),
                              RELEVANCE_STATE (*handover_detect)(RELEVANCE_STATE),
                              int (*behaviour_func)(RELEVANCE_STATE));

// 0 when next_state is already current (nothing changes); otherwise makes it
// current, remembers the old one in last_state, zeroes the new state's
// action_step_idx, logs the switch and returns 1. -1 for a missing record or
// a state outside 0..6 (nothing changes).
int state_switch(current_stat_t *record, RELEVANCE_STATE next_state);

// Asks the current state's handover detection for the next state and
// switches to it: state_switch's result, or -1 for a missing record or a
// current state without a detection.
int state_check_and_switch(current_stat_t *record);

// Runs the current state's entry and switches to its result: -1 when the
// current state has none, else state_switch's result (1 when the entry moved
// the machine to another state).
int state_init(current_stat_t *record);

// When the record has an exit hook, calls it with (last_state, major_state)
// and switches to its result: state_switch's result; 0 without a hook, -1
// for a missing record.
int states_exit(current_stat_t *record);

// ---- DC decision table ---------------------------------------------------------------------------

enum decision_matrix : int32_t { NONE_DM = -1, FALES_DM = 0, TRUE_DM = 1 };

// One row of the table, or the current inputs (decision_data, whose result
// nobody reads). A column of -1 matches any value.
struct DecisionMatrixEntry {
  int32_t en_sts;      // the site has a static transfer switch
  int32_t grid_statu;  // every PCS grid-connected 1, every PCS off-grid 0
  int32_t en_ats;      // the site has an automatic transfer switch
  int32_t ats_sign;    // ATS feedback: 1 on the mains side
  int32_t en_mains;    // mains supply enabled
  int32_t en_dg;       // diesel generator enabled
  int32_t en_icb;      // grid-tie breaker under program control
  int32_t DG_sign;     // diesel running feedback
  int32_t conn_sign;   // grid connection feedback
  int32_t result;      // a RELEVANCE_STATE
};

inline constexpr int kDecisionRows = 18;
extern const DecisionMatrixEntry decision_table[kDecisionRows];
extern DecisionMatrixEntry decision_data;

// Copies the nine inputs from the site model into decision_data; 0.
int decision_data_flush();

// True when column is -1 or equals value.
bool resolve_state_check(int32_t value, int32_t column);

// The result of the first row of decision_table that matches decision_data
// in all nine columns, or STATE_ABNORMAL when none does.
RELEVANCE_STATE resolve_state();

}  // namespace microgrid
