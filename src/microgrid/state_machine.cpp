/*
 * Drives a site's state record and works out which state a DC site should be in. Registration
 * fills the slots first; after that state_init runs the current state's entry, and
 * state_check_and_switch asks its detection for the next state. Both, like the exit hook, hand
 * their result to state_switch, the one place here that changes major_state. The decision table is
 * separate from the record: decision_data_flush copies the site inputs into the global
 * decision_data, and resolve_state matches that copy against the rows, so the flush has to come
 * first.
 */
#include "microgrid/state_machine.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "platform/log.h"

namespace microgrid {

namespace {

constexpr int32_t ANY = NONE_DM;

// Guards the indexing of the slot and name arrays, since a state returned by a registered function
// may hold any integer.
bool valid_state(RELEVANCE_STATE s) { return s >= 0 && s < STATE_MAX; }

// Appends to the DC trace buffer once the engine start has made it.
__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...) {
  UD_log *log = micro_log;
  if (log == nullptr) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off. The finished text is then passed as an argument to
  // "%s", so a percent sign in it is not read as a format again.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  UD_log_sprintf(log, "%s", text);
}

void log_exception() {
  EMS_LOG(LOG_ERR, "exception_code 0x%x, exception_action %d, last_normal_state %d",
          static_cast<int>(g_microgrid_exception.exception_code),
          static_cast<int>(g_microgrid_exception.exception_action),
          static_cast<int>(g_microgrid_exception.last_normal_state));
}

}  // namespace

// The order must follow the numbers of STATE_MICROGRID, because the state itself is the index.
const state_string_t state_string_enum_info[STATE_MAX] = {
    {"待机"}, {"市电并网"}, {"离网"}, {"柴发并网"}, {"初始"}, {"异常状态"}, {"默认状态"},
};

const char *state_display_name(RELEVANCE_STATE s) { return valid_state(s) ? state_string_enum_info[s].text : ""; }

// The empty braces leave every function pointer null and the machine in STATE_AWAIT, so state_init
// and state_check_and_switch return -1 until that slot is registered.
std::unique_ptr<current_stat_t> creat_state_machine() {
  std::unique_ptr<current_stat_t> record(new (std::nothrow) current_stat_t{});
  if (record == nullptr) return nullptr;
  record->state_action_size = STATE_MAX;
  return record;
}

// Null functions are accepted here and show up later: a missing init or handover_detect makes the
// matching operation return -1. Registering a state again replaces its functions but keeps its
// action_step_idx.
int state_switch_registration(current_stat_t *record, RELEVANCE_STATE state,
                              RELEVANCE_STATE (*init)(RELEVANCE_STATE, RELEVANCE_STATE),
                              RELEVANCE_STATE (*handover_detect)(RELEVANCE_STATE),
                              int (*behaviour_func)(RELEVANCE_STATE)) {
  if (record == nullptr || !valid_state(state)) return -1;
  STATE_INFO &slot = record->state[state];
  slot.init = init;
  slot.handover_detect = handover_detect;
  slot.behaviour_func = behaviour_func;
  slot.state_self = state;
  return 0;
}

// Does not run the new state's init; a result of 1 tells the caller that the machine has moved and
// that entry is still to be run through state_init.
int state_switch(current_stat_t *record, RELEVANCE_STATE next_state) {
  if (record == nullptr || !valid_state(next_state)) return -1;
  // Staying in a state keeps last_state and action_step_idx, so a step sequence in progress
  // carries on.
  if (next_state == record->major_state) return 0;
  // Saved before major_state is overwritten; state_init and states_exit pass it to their functions
  // as the previous state.
  record->last_state = record->major_state;
  record->major_state = next_state;
  record->state[next_state].action_step_idx = 0;
  trace("  由 [%d]状态 切入 [%d]状态 -> ", static_cast<int>(record->last_state), static_cast<int>(next_state));
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 由 [%d]状态 切入 [%d]状态 ->", static_cast<int>(record->last_state),
               static_cast<int>(next_state));
  return 1;
}

int state_check_and_switch(current_stat_t *record) {
  if (record == nullptr || !valid_state(record->major_state)) return -1;
  const auto detect = record->state[record->major_state].handover_detect;
  if (detect == nullptr) {
    EMS_LOG(LOG_ERR, "state %d has no handover detection", static_cast<int>(record->major_state));
    return -1;
  }
  trace(" \n状态切换校验[\n");
  const RELEVANCE_STATE ret = detect(record->major_state);
  trace(" \n目标状态:[%d]  0:待机 1:市电并网 2:离网 3:柴发并网 4:初始 5:异常状态 6:默认状态\n]\n", static_cast<int>(ret));
  BUSINESS_LOG(5, DC_ID_0008, nullptr,
               "[直流耦合]: 目标状态:[%d]  0:待机 1:市电并网 2:离网 3:柴发并网 4:初始 5:异常状态 6:默认状态",
               static_cast<int>(ret));
  // Logged whenever the detection answers STATE_ABNORMAL, even when that state is already current
  // and no switch follows.
  if (ret == STATE_ABNORMAL) log_exception();
  return state_switch(record, ret);
}

// A successful entry returns its own state, so the switch changes nothing and the result is 0. If
// the entry of state 1 returns 5, last_state becomes 1, major_state 5 and the result 1; the entry
// of state 5 has not run yet and needs another call.
int state_init(current_stat_t *record) {
  if (record == nullptr || !valid_state(record->major_state)) return -1;
  const RELEVANCE_STATE current = record->major_state;
  const auto init = record->state[current].init;
  if (init == nullptr) return -1;
  const RELEVANCE_STATE ret = init(record->last_state, current);
  trace("\n<[%d] 状态初始化>\n", static_cast<int>(current));
  BUSINESS_LOG(5, DC_ID_0002, state_display_name(current), "[直流耦合]: <[%d] 状态初始化>", static_cast<int>(current));
  if (ret == STATE_ABNORMAL) log_exception();
  return state_switch(record, ret);
}

int states_exit(current_stat_t *record) {
  if (record == nullptr) return -1;
  if (record->states_exit == nullptr) return 0;
  // The hook sees the pair left by the last switch. Returning the current state changes nothing;
  // returning another makes the state just entered the new last_state.
  return state_switch(record, record->states_exit(record->last_state, record->major_state));
}

// ---- DC decision table ---------------------------------------------------------------------------

// Columns: en_sts, grid_statu, en_ats, ats_sign, en_mains, en_dg, en_icb, DG_sign, conn_sign, result.
// Without an ATS, mains and diesel may not both be enabled. With a static
// transfer switch the PCS grid status decides, without one the connection
// feedback; mains comes before diesel, and diesel needs its running
// feedback. Without STS and with the grid-tie breaker not under program
// control the site waits for the connection; otherwise, unconnected, it
// runs off-grid.
const DecisionMatrixEntry decision_table[kDecisionRows] = {
    {ANY, ANY, 0, ANY, 1, 1, ANY, ANY, ANY, STATE_ABNORMAL},
    {ANY, ANY, 0, ANY, 1, 1, ANY, ANY, ANY, STATE_ABNORMAL},
    {1, 1, 1, 1, 1, ANY, ANY, ANY, ANY, STATE_CONNECT_GRID},
    {1, 1, 0, ANY, 1, ANY, ANY, ANY, ANY, STATE_CONNECT_GRID},
    {0, ANY, 1, 1, 1, ANY, ANY, ANY, 1, STATE_CONNECT_GRID},
    {0, ANY, 0, ANY, 1, ANY, ANY, ANY, 1, STATE_CONNECT_GRID},
    {1, 1, 1, 0, ANY, 1, ANY, 1, ANY, STATE_CF_CONNECT_GRID},
    {1, 1, 0, ANY, ANY, 1, ANY, 1, ANY, STATE_CF_CONNECT_GRID},
    {0, ANY, 1, 0, ANY, 1, ANY, 1, 1, STATE_CF_CONNECT_GRID},
    {0, ANY, 0, ANY, ANY, 1, ANY, 1, 1, STATE_CF_CONNECT_GRID},
    {0, 0, 1, 0, 0, 1, 0, 0, 0, STATE_OFF_GRID},
    {0, ANY, ANY, ANY, 1, 0, 0, ANY, 0, STATE_AWAIT},
    {0, ANY, ANY, ANY, 0, 1, 0, ANY, 0, STATE_AWAIT},
    {0, ANY, ANY, ANY, 1, 1, 0, ANY, 0, STATE_AWAIT},
    {1, 0, ANY, ANY, ANY, ANY, ANY, ANY, ANY, STATE_OFF_GRID},
    {0, ANY, ANY, ANY, ANY, ANY, ANY, ANY, 0, STATE_OFF_GRID},
    {1, 1, ANY, ANY, 0, ANY, ANY, ANY, ANY, STATE_AWAIT},
    {0, ANY, ANY, ANY, 0, ANY, ANY, ANY, 1, STATE_AWAIT},
};

// Shared by decision_data_flush and resolve_state without a lock, so both belong on the same
// thread. Before the first flush all inputs are 0, which matches row 15 and gives STATE_OFF_GRID.
DecisionMatrixEntry decision_data = {};

// The wildcard works on the table side alone: an input of -1 matches just those columns that are
// -1 themselves.
bool resolve_state_check(int32_t value, int32_t column) { return column == NONE_DM || column == value; }

// Row order matters, as specific rows stand before general ones. With en_sts 0, en_ats 0, en_mains
// 1, en_dg 0, en_icb 0 and conn_sign 0, row 11 gives STATE_AWAIT although row 15 fits too; with
// en_icb 1 row 11 drops out and row 15 gives STATE_OFF_GRID.
RELEVANCE_STATE resolve_state() {
  const DecisionMatrixEntry &d = decision_data;
  for (int row = 0; row < kDecisionRows; ++row) {
    const DecisionMatrixEntry &r = decision_table[row];
    if (resolve_state_check(d.en_sts, r.en_sts) && resolve_state_check(d.grid_statu, r.grid_statu) &&
        resolve_state_check(d.en_ats, r.en_ats) && resolve_state_check(d.ats_sign, r.ats_sign) &&
        resolve_state_check(d.en_mains, r.en_mains) && resolve_state_check(d.en_dg, r.en_dg) &&
        resolve_state_check(d.en_icb, r.en_icb) && resolve_state_check(d.DG_sign, r.DG_sign) &&
        resolve_state_check(d.conn_sign, r.conn_sign)) {
      trace("\ndecision_data.en_sts = %d,            decision_data.grid_statu = %d,decision_data.en_ats = %d,"
            "            decision_data.ats_sign = %d,decision_data.en_mains = %d,            decision_data.en_dg = "
            "%d,decision_data.en_icb = %d,            decision_data.DG_sign = %d,decision_data.conn_sign = %d,",
            d.en_sts, d.grid_statu, d.en_ats, d.ats_sign, d.en_mains, d.en_dg, d.en_icb, d.DG_sign, d.conn_sign);
      trace("\n状态机判定机制，当前期望[%d]", row);
      return static_cast<RELEVANCE_STATE>(r.result);
    }
  }
  // Reached, for example, with en_sts 1, en_ats 1 and a grid_statu that is neither 0 nor 1, since
  // the rows for a static switch ask for one of the two.
  trace("\n没有的状态 说明配置异常嵌入异常处理!直接进异常!!!");
  return STATE_ABNORMAL;
}

int decision_data_flush() {
  // The three feedback signals come from the first DIDO device alone; the switches come from the
  // site configuration and grid_statu from the live data.
  const auto &sig = dev_info_all.dido.dev[0].info.dido_data;
  decision_data.en_sts = microgrid_cfg.en_sts;
  decision_data.grid_statu = microgrid_data.grid_statu;
  decision_data.en_ats = microgrid_cfg.en_ats;
  decision_data.ats_sign = sig.ats_sign;
  decision_data.en_mains = microgrid_cfg.en_mains;
  decision_data.en_dg = microgrid_cfg.en_diesel_generator;
  decision_data.en_icb = microgrid_cfg.en_icb;
  decision_data.DG_sign = sig.DG_sign;
  decision_data.conn_sign = sig.conn_sign;
  return 0;
}

}  // namespace microgrid
