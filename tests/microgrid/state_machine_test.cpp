// The microgrid state machine: the DC decision table row by row and as a
// whole against the rules a site must keep, the switch, check, entry and
// exit operations (what runs, what they log, what a failed entry leaves),
// and the copy of the decision inputs from the site model.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/model/model.h"
#include "microgrid/state_machine.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace {

using namespace microgrid;

constexpr int32_t X = NONE_DM;  // an input value no row names: only "any" columns match it

// The DC trace buffer "dc_micro.log", enabled, under a temporary root; the
// business and program logs captured.
class Traced : public ::testing::Test {
 protected:
  // micro_log, decision_data and g_microgrid_exception are globals that outlive a test, so the
  // constructor puts them back to a known start. Without this, inputs or an exception code left by
  // one test would show in the exact trace and log comparisons of the next. root_ and cap_ are
  // already built when this body runs, so the temporary root exists and the logs are captured from
  // the first call on.
  Traced() {
    std::filesystem::create_directories(root_.path("/tmp"));
    vb::business_log_reset_for_test();
    UD_log_init();
    micro_log = UD_log_creat("dc_micro.log", [](UD_log *) { return 1; });
    UD_log_update_en();
    decision_data = {};
    g_microgrid_exception.exception_code = 0;
    g_microgrid_exception.exception_action = 0;
    g_microgrid_exception.last_normal_state = 0;
  }
  // The global pointer is cleared before the trace logs are reset, so it is not left pointing at
  // this test's buffer. The members are destroyed only after this body, so the temporary root
  // still exists during the reset.
  ~Traced() override {
    micro_log = nullptr;
    vb::trace_log_reset_for_test();
  }
  // The trace since the last call.
  std::string trace() {
    // The flush is what moves the buffered text into the file, and the tests compare the result
    // exactly, so text from before the last call must not come back. Keep the returned string if
    // it is needed twice: a second call gives only what was traced in between.
    fwrite_flush_UD_log(micro_log);
    return vb::test::slurp(root_.path("/tmp/dc_micro.log"));
  }
  // Joins the area number and the text into one search string, so both must stand next to each
  // other in the line. business(157, "x") counts lines containing "id[157]:x"; the same text
  // logged under area 151 does not count.
  int business(int area, const std::string &needle) const {
    return cap_.count(vb::LOG_STREAM_BUSINESS, "id[" + std::to_string(area) + "]:" + needle);
  }
  // A syslog priority carries the facility above the level, so the level is masked out before the
  // comparison. LOG_USER | LOG_ERR is 8 + 3 = 11, and 11 & LOG_PRIMASK (7) gives 3, which is
  // LOG_ERR.
  int errors(const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : cap_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == LOG_ERR && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::test::TempRoot root_;
  vb::LogCapture cap_;
};

// ---- the decision table ---------------------------------------------------------------------------

struct Inputs {
  // The tables below fill these fields by position, so a changed order here would silently give
  // every row another meaning.
  int32_t en_sts, grid_statu, en_ats, ats_sign, en_mains, en_dg, en_icb, DG_sign, conn_sign;
};

void set_inputs(const Inputs &in) {
  // The tenth field is the result, not an input. It is set to X so that no result from an earlier
  // case stays behind.
  decision_data = {in.en_sts, in.grid_statu, in.en_ats,  in.ats_sign,  in.en_mains,
                   in.en_dg,  in.en_icb,     in.DG_sign, in.conn_sign, X};
}

// All ten fields, for comparisons.
std::vector<int32_t> fields(const DecisionMatrixEntry &e) {
  // Comparing vectors instead of structs makes gtest print all ten values when two entries differ.
  return {e.en_sts, e.grid_statu, e.en_ats, e.ats_sign, e.en_mains, e.en_dg, e.en_icb, e.DG_sign, e.conn_sign,
          e.result};
}

// Row 0 and a lookup without a match both end in STATE_ABNORMAL, so the state alone cannot tell
// them apart. The row number does: it is compared with the one in the trace, or with the message
// for no match when it is -1.
struct DecisionCase {
  const char *name;
  Inputs in;
  int row;  // -1: no row matches
  RELEVANCE_STATE want;
};

// Every row that can decide, each from inputs that no earlier row takes;
// X stands for a value (never read, -1) that only an "any" column accepts.
const DecisionCase kDecisions[] = {
    {"no ATS with mains and diesel, whatever the feedback", {X, X, 0, X, 1, 1, X, X, X}, 0, STATE_ABNORMAL},
    {"STS, grid status on, ATS on mains", {1, 1, 1, 1, 1, X, X, X, X}, 2, STATE_CONNECT_GRID},
    {"STS, grid status on, no ATS, mains", {1, 1, 0, X, 1, 0, X, X, X}, 3, STATE_CONNECT_GRID},
    {"no STS, ATS on mains, connected", {0, X, 1, 1, 1, X, X, X, 1}, 4, STATE_CONNECT_GRID},
    {"no STS, no ATS, mains, connected", {0, X, 0, X, 1, 0, X, X, 1}, 5, STATE_CONNECT_GRID},
    {"STS, ATS off mains, diesel running", {1, 1, 1, 0, 1, 1, X, 1, X}, 6, STATE_CF_CONNECT_GRID},
    {"STS, no ATS, diesel alone running", {1, 1, 0, X, 0, 1, X, 1, X}, 7, STATE_CF_CONNECT_GRID},
    {"no STS, ATS off mains, diesel running, connected", {0, X, 1, 0, X, 1, X, 1, 1}, 8, STATE_CF_CONNECT_GRID},
    {"no STS, no ATS, diesel alone running, connected", {0, X, 0, X, 0, 1, X, 1, 1}, 9, STATE_CF_CONNECT_GRID},
    {"no STS, ATS, diesel stopped, breaker of the program", {0, 0, 1, 0, 0, 1, 0, 0, 0}, 10, STATE_OFF_GRID},
    {"no STS, mains only, breaker not ours, unconnected", {0, X, X, X, 1, 0, 0, X, 0}, 11, STATE_AWAIT},
    {"no STS, diesel only, breaker not ours, unconnected", {0, 1, 1, 1, 0, 1, 0, X, 0}, 12, STATE_AWAIT},
    {"no STS, ATS, both sources, breaker not ours, unconnected", {0, X, 1, X, 1, 1, 0, X, 0}, 13, STATE_AWAIT},
    {"STS, grid status off", {1, 0, X, X, X, X, X, X, X}, 14, STATE_OFF_GRID},
    {"no STS, breaker of the program, unconnected", {0, 1, 1, 1, 1, 0, 1, 1, 0}, 15, STATE_OFF_GRID},
    {"no STS, no source, unconnected", {0, X, X, X, 0, 0, X, X, 0}, 15, STATE_OFF_GRID},
    {"STS, grid status on, no mains, diesel stopped", {1, 1, 1, 1, 0, 0, X, X, X}, 16, STATE_AWAIT},
    {"STS, grid status on, no mains, no diesel", {1, 1, 0, X, 0, 0, X, X, X}, 16, STATE_AWAIT},
    {"no STS, connected, no source", {0, X, X, X, 0, 0, X, X, 1}, 17, STATE_AWAIT},
    {"no STS, connected, diesel enabled but stopped", {0, X, 0, X, 0, 1, X, 0, 1}, 17, STATE_AWAIT},
    // The ATS on the mains side with mains off: neither a mains nor a diesel row.
    {"STS, ATS on mains, mains off, diesel running", {1, 1, 1, 1, 0, 1, X, 1, X}, 16, STATE_AWAIT},
    {"no match: STS, ATS off mains, mains only", {1, 1, 1, 0, 1, 0, X, X, X}, -1, STATE_ABNORMAL},
    {"no match: STS unread", {X, 1, 1, 1, 1, 0, 0, 0, 0}, -1, STATE_ABNORMAL},
    {"no match: connection unread", {0, 1, 1, 1, 1, 0, 1, 0, X}, -1, STATE_ABNORMAL},
};

// Each case reads the trace once, which also empties it for the next case. Row 1 has no case
// because it repeats row 0 and therefore can never be the first match; RowOneRepeatsRowZero guards
// that.
TEST_F(Traced, EachDecidingRowSelectsItsStateAndTracesItsNumber) {
  for (const DecisionCase &c : kDecisions) {
    SCOPED_TRACE(c.name);
    set_inputs(c.in);
    EXPECT_EQ(resolve_state(), c.want);
    const std::string t = trace();
    if (c.row >= 0) {
      // The brackets make the number exact: a search for "[1]" is not satisfied by row 16.
      EXPECT_NE(t.find("\n状态机判定机制，当前期望[" + std::to_string(c.row) + "]"), std::string::npos) << t;
      EXPECT_EQ(t.find("没有的状态"), std::string::npos);
    } else {
      // The whole trace is compared here, so a lookup without a match must not trace its inputs or
      // a row number either.
      EXPECT_EQ(t, "\n没有的状态 说明配置异常嵌入异常处理!直接进异常!!!");
    }
  }
}

// The inputs are those of the first row 15 case above. The text is compared byte for byte,
// including the runs of spaces and the missing line breaks between the fields, so a change of the
// trace format has to be made here as well.
TEST_F(Traced, AMatchTracesTheNineInputsInOrder) {
  set_inputs({0, 1, 1, 1, 1, 0, 1, 1, 0});
  ASSERT_EQ(resolve_state(), STATE_OFF_GRID);
  EXPECT_EQ(trace(),
            "\ndecision_data.en_sts = 0,            decision_data.grid_statu = 1,decision_data.en_ats = 1,"
            "            decision_data.ats_sign = 1,decision_data.en_mains = 1,            decision_data.en_dg = 0,"
            "decision_data.en_icb = 1,            decision_data.DG_sign = 1,decision_data.conn_sign = 0,"
            "\n状态机判定机制，当前期望[15]");
}

// Over every combination of 0 and 1 inputs, the states the table gives
// keep the site's rules.
TEST(DecisionTable, EveryBinaryInputKeepsTheSiteRules) {
  // Nine inputs of 0 or 1 give 512 combinations, and bit i is the i-th field of Inputs. For
  // example bits = 5 (binary 101) sets en_sts and en_ats and leaves the rest 0; with grid_statu 0
  // that must give STATE_OFF_GRID. The number is put in the failure message so that a combination
  // can be rebuilt from it.
  for (int bits = 0; bits < (1 << 9); ++bits) {
    const auto b = [bits](int i) { return (bits >> i) & 1; };
    const Inputs in{b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8)};
    SCOPED_TRACE("inputs " + std::to_string(bits));
    set_inputs(in);
    const RELEVANCE_STATE s = resolve_state();
    // The connection the site sees: the PCS grid status with a static
    // transfer switch, the connection feedback without one.
    const int connected = in.en_sts == 1 ? in.grid_statu : in.conn_sign;
    // This conflict outranks all the rules below, hence the continue. With en_sts 1 and grid_statu
    // 0 the later rule would ask for STATE_OFF_GRID, but when mains and diesel are both enabled
    // without an ATS the table answers from row 0 before it gets to row 14.
    if (in.en_ats == 0 && in.en_mains == 1 && in.en_dg == 1) {
      EXPECT_EQ(s, STATE_ABNORMAL);  // both sources without a transfer switch
      continue;
    }
    // STATE_INIT and STATE_DEFAULT are states of the machine but must never be an answer of the
    // table.
    EXPECT_TRUE(s == STATE_AWAIT || s == STATE_CONNECT_GRID || s == STATE_OFF_GRID ||
                s == STATE_CF_CONNECT_GRID || s == STATE_ABNORMAL)
        << s;
    // Only the ATS case needs its feedback checked. Without an ATS, mains together with diesel was
    // already handled above, so mains is then the sole enabled source.
    if (s == STATE_CONNECT_GRID) {
      EXPECT_EQ(in.en_mains, 1);
      EXPECT_EQ(connected, 1);
      if (in.en_ats == 1) {
        EXPECT_EQ(in.ats_sign, 1);
      }
    }
    // Mains may be enabled here as long as the ATS is not on its side: en_mains 1, en_ats 1,
    // ats_sign 0 with a running diesel is a valid diesel connection.
    if (s == STATE_CF_CONNECT_GRID) {
      EXPECT_EQ(in.en_dg, 1);
      EXPECT_EQ(in.DG_sign, 1);  // never on diesel that is not running
      EXPECT_EQ(connected, 1);
      EXPECT_FALSE(in.en_mains == 1 && in.en_ats == 1 && in.ats_sign == 1);  // mains comes first
    }
    // With an STS the grid status alone decides this case. The other inputs, conn_sign included,
    // must not change it once the source conflict is ruled out.
    if (in.en_sts == 1 && in.grid_statu == 0) {
      EXPECT_EQ(s, STATE_OFF_GRID);
    }
    if (in.en_sts == 0 && in.conn_sign == 0) {
      // Unconnected, the site waits for a source its breaker does not
      // switch; but a stopped diesel behind the ATS on its side, with the
      // PCS off-grid, runs off-grid.
      const bool stopped_diesel = in.grid_statu == 0 && in.en_ats == 1 && in.ats_sign == 0 && in.en_mains == 0 &&
                                  in.en_dg == 1 && in.DG_sign == 0;
      // Traced with en_icb 0: mains enabled waits. Diesel alone behind an ATS with ats_sign 0,
      // grid_statu 0 and DG_sign 0 is the stopped diesel, so it goes off-grid; set DG_sign to 1
      // and the same site waits. With en_icb 1, or with no source at all, nothing is waited for.
      const bool waits = in.en_icb == 0 && (in.en_mains == 1 || in.en_dg == 1) && !stopped_diesel;
      EXPECT_EQ(s, waits ? STATE_AWAIT : STATE_OFF_GRID);
    }
  }
}

TEST(DecisionTable, RowOneRepeatsRowZero) {
  // The result column is compared too. If row 1 is ever made different, this fails and the row
  // needs its own case in kDecisions.
  EXPECT_EQ(fields(decision_table[0]), fields(decision_table[1]));
  // The first argument is the input, the second the table column. A NONE_DM column accepts any
  // value, even 7, but a NONE_DM input does not satisfy a column that asks for TRUE_DM, which is
  // why X works as a value for "any" columns only.
  EXPECT_TRUE(resolve_state_check(7, NONE_DM));
  EXPECT_TRUE(resolve_state_check(0, FALES_DM));
  EXPECT_FALSE(resolve_state_check(NONE_DM, TRUE_DM));
}

TEST(DecisionTable, TheFlushCopiesTheNineInputsFromTheModel) {
  struct Source {
    int en_sts, grid_statu, en_ats, ats_sign, en_mains, en_dg, en_icb, DG_sign, conn_sign;
  };
  // The first two sources alternate 0 and 1 and are each other's opposite, so two neighbouring
  // fields that were swapped would show. The third has -1 in the feedback signals, which must
  // arrive as -1 and not be turned into 0 or 1.
  for (const Source &v : {Source{1, 0, 1, 0, 1, 0, 1, 0, 1}, Source{0, 1, 0, 1, 0, 1, 0, 1, 0},
                          Source{0, 0, 0, -1, 0, 0, 0, -1, -1}}) {
    microgrid_cfg.en_sts = v.en_sts;
    microgrid_data.grid_statu = v.grid_statu;
    microgrid_cfg.en_ats = v.en_ats;
    microgrid_cfg.en_mains = v.en_mains;
    microgrid_cfg.en_diesel_generator = v.en_dg;
    microgrid_cfg.en_icb = v.en_icb;
    auto &sig = dev_info_all.dido.dev[0].info.dido_data;
    sig.ats_sign = v.ats_sign;
    sig.DG_sign = v.DG_sign;
    sig.conn_sign = v.conn_sign;
    // The breaker feedback is set to the opposite of en_icb, so a flush that read it in place of
    // the configuration would fail the comparison.
    sig.icb_sign = 1 - v.en_icb;  // not an input
    // The 42 has to survive the flush: result belongs to the table lookup, and the copy must leave
    // it alone.
    decision_data.result = 42;
    EXPECT_EQ(decision_data_flush(), 0);
    EXPECT_EQ(fields(decision_data), fields({v.en_sts, v.grid_statu, v.en_ats, v.ats_sign, v.en_mains, v.en_dg,
                                             v.en_icb, v.DG_sign, v.conn_sign, 42}));
  }
  // This test has no fixture to clean up after it, and the Traced constructor does not reset the
  // site model, so the model is restored by hand for the tests that follow.
  microgrid_cfg = microgrid_cfg_t{};
  microgrid_data.grid_statu = 0;
  dev_info_all.dido.dev[0].info.dido_data = dido_data_t{};
  decision_data = {};
}

// ---- the engine -----------------------------------------------------------------------------------

// What the slot functions saw; one recorder per test.
struct Calls {
  // Detection receives only one state, so its third number is 0.
  std::vector<std::array<int, 3>> seen;  // {kind, a, b}: kind 0 init, 1 detect, 2 exit
  // The three results say where the machine should be after the call: the current state means
  // stay, another one means move. A test sets the one it needs before it calls the engine, since
  // the default STATE_AWAIT would ask for a move from any other state.
  RELEVANCE_STATE init_result = STATE_AWAIT;
  RELEVANCE_STATE detect_result = STATE_AWAIT;
  RELEVANCE_STATE exit_result = STATE_AWAIT;
};
// The slot functions are plain function pointers without a user argument, so they reach the
// recorder of the running test through this global. It is null outside Engine tests; the Record
// tests register the fakes but never run them.
Calls *calls = nullptr;

RELEVANCE_STATE fake_init(RELEVANCE_STATE prev, RELEVANCE_STATE cur) {
  calls->seen.push_back({0, prev, cur});
  return calls->init_result;
}
RELEVANCE_STATE fake_detect(RELEVANCE_STATE cur) {
  calls->seen.push_back({1, cur, 0});
  return calls->detect_result;
}
RELEVANCE_STATE fake_exit(RELEVANCE_STATE prev, RELEVANCE_STATE cur) {
  calls->seen.push_back({2, prev, cur});
  return calls->exit_result;
}
// Serves only as a recognisable address for the registration check; its calls are not recorded.
int fake_behaviour(RELEVANCE_STATE) { return 0; }

class Engine : public Traced {
 protected:
  Engine() {
    calls = &calls_;
    record_ = creat_state_machine();
    // The loop stops before STATE_DEFAULT, so slots 0 to 5 are filled and slot 6 stays empty for
    // the test of a state without an entry function. states_exit is not set either.
    for (int s = 0; s < STATE_DEFAULT; ++s)
      state_switch_registration(record_.get(), static_cast<RELEVANCE_STATE>(s), fake_init, fake_detect,
                                fake_behaviour);
  }
  // Runs before calls_ is destroyed, so the global never points at a recorder that is gone.
  ~Engine() override { calls = nullptr; }
  // The machine in state s after a switch from `from`, logs cleared.
  void place(RELEVANCE_STATE from, RELEVANCE_STATE s) {
    // Writing major_state directly lets the switch that follows record `from` as last_state. The
    // two states must differ: a switch to the current state changes nothing, and last_state would
    // keep its old value.
    record_->major_state = from;
    state_switch(record_.get(), s);
    // Called only to empty the trace. The switch above is a real one and logs like any other, so
    // all its output is dropped before the test starts counting.
    trace();
    vb::business_log_reset_for_test();
    cap_.clear();
  }

  Calls calls_;
  std::unique_ptr<current_stat_t> record_;
};

TEST(Record, ANewRecordIsZeroWithSevenSlots) {
  const auto r = creat_state_machine();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state_action_size, STATE_MAX);
  // STATE_AWAIT has the value 0, so a zeroed record already stands in a valid state before the
  // first switch.
  EXPECT_EQ(r->major_state, STATE_AWAIT);
  EXPECT_EQ(r->last_state, STATE_AWAIT);
  EXPECT_EQ(r->states_exit, nullptr);
  for (const STATE_INFO &s : r->state) {
    EXPECT_EQ(s.init, nullptr);
    EXPECT_EQ(s.handover_detect, nullptr);
    EXPECT_EQ(s.action_step_idx, 0);
  }
  EXPECT_STREQ(state_display_name(STATE_CF_CONNECT_GRID), "柴发并网");
  EXPECT_STREQ(state_display_name(STATE_DEFAULT), "默认状态");
}

// Success is 0, and a null record is refused with -1. Checking the slot of STATE_AWAIT shows that
// the neighbours are left empty.
TEST(Record, RegistrationFillsOneSlotAndRefusesAMissingRecord) {
  const auto r = creat_state_machine();
  EXPECT_EQ(state_switch_registration(r.get(), STATE_OFF_GRID, fake_init, fake_detect, fake_behaviour), 0);
  EXPECT_EQ(r->state[STATE_OFF_GRID].state_self, STATE_OFF_GRID);
  EXPECT_EQ(r->state[STATE_OFF_GRID].init, fake_init);
  EXPECT_EQ(r->state[STATE_OFF_GRID].handover_detect, fake_detect);
  EXPECT_EQ(r->state[STATE_OFF_GRID].behaviour_func, fake_behaviour);
  EXPECT_EQ(r->state[STATE_AWAIT].init, nullptr);
  EXPECT_EQ(state_switch_registration(nullptr, STATE_OFF_GRID, fake_init, fake_detect, fake_behaviour), -1);
}

// A state may ask for itself again in the middle of its step sequence. Had this call counted as a
// switch, the step index 3 would fall back to 0 and last_state would be overwritten with the
// current state.
TEST_F(Engine, ASwitchToTheCurrentStateIsNoSwitch) {
  place(STATE_INIT, STATE_CONNECT_GRID);
  record_->state[STATE_CONNECT_GRID].action_step_idx = 3;
  EXPECT_EQ(state_switch(record_.get(), STATE_CONNECT_GRID), 0);
  EXPECT_EQ(record_->major_state, STATE_CONNECT_GRID);
  EXPECT_EQ(record_->last_state, STATE_INIT);
  EXPECT_EQ(record_->state[STATE_CONNECT_GRID].action_step_idx, 3);
  EXPECT_EQ(trace(), "");
  EXPECT_TRUE(cap_.lines(vb::LOG_STREAM_BUSINESS).empty());
}

TEST_F(Engine, ASwitchRemembersTheOldStateZeroesTheStepIndexAndLogs) {
  place(STATE_AWAIT, STATE_INIT);
  // Both indexes start nonzero, so the checks below can tell a reset of the entered state from a
  // reset of all the states.
  record_->state[STATE_OFF_GRID].action_step_idx = 4;
  record_->state[STATE_INIT].action_step_idx = 2;
  EXPECT_EQ(state_switch(record_.get(), STATE_OFF_GRID), 1);
  EXPECT_EQ(record_->major_state, STATE_OFF_GRID);
  EXPECT_EQ(record_->last_state, STATE_INIT);
  EXPECT_EQ(record_->state[STATE_OFF_GRID].action_step_idx, 0);
  EXPECT_EQ(record_->state[STATE_INIT].action_step_idx, 2);  // only the state entered
  EXPECT_EQ(trace(), "  由 [4]状态 切入 [2]状态 -> ");
  EXPECT_EQ(business(157, "[直流耦合]: 由 [4]状态 切入 [2]状态 ->"), 1);
  EXPECT_TRUE(calls_.seen.empty());  // a switch runs no slot function

  EXPECT_EQ(state_switch(nullptr, STATE_AWAIT), -1);
  // 7 equals STATE_MAX, the first value without a slot; accepting it would index past the end of
  // the state array. A refused switch leaves the machine where it was.
  EXPECT_EQ(state_switch(record_.get(), STATE_MICROGRID{7}), -1);
  EXPECT_EQ(record_->major_state, STATE_OFF_GRID);
}

TEST_F(Engine, TheCheckAsksTheCurrentStateAndGoesWhereItSays) {
  struct Row {
    const char *name;
    RELEVANCE_STATE from, detect;
    int ret;
    bool exception_line;
  };
  // The exception line depends on the answer being STATE_ABNORMAL, not on a move: the last row
  // stays where it is and returns 0, yet the line is logged again.
  const Row rows[] = {
      {"stays", STATE_CONNECT_GRID, STATE_CONNECT_GRID, 0, false},
      {"moves", STATE_AWAIT, STATE_OFF_GRID, 1, false},
      {"gives up", STATE_OFF_GRID, STATE_ABNORMAL, 1, true},
      {"abnormal stays abnormal", STATE_ABNORMAL, STATE_ABNORMAL, 0, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // The row that starts in STATE_AWAIT is entered from STATE_INIT, because place() needs two
    // different states.
    place(r.from == STATE_AWAIT ? STATE_INIT : STATE_AWAIT, r.from);
    calls_.seen.clear();
    calls_.detect_result = r.detect;
    g_microgrid_exception.exception_code = 0x10;
    g_microgrid_exception.exception_action = 1;
    g_microgrid_exception.last_normal_state = r.from;
    EXPECT_EQ(state_check_and_switch(record_.get()), r.ret);
    EXPECT_EQ(calls_.seen, (std::vector<std::array<int, 3>>{{1, r.from, 0}}));
    EXPECT_EQ(record_->major_state, r.detect);
    const std::string t = trace();
    // rfind with position 0 succeeds only at the very start of the text. The rest is left open
    // because a check that moves the machine also traces the switch.
    EXPECT_EQ(t.rfind(" \n状态切换校验[\n \n目标状态:[" + std::to_string(r.detect) + "]  0:待机", 0), 0u) << t;
    EXPECT_EQ(business(157, "[直流耦合]: 目标状态:[" + std::to_string(r.detect) +
                                "]  0:待机 1:市电并网 2:离网 3:柴发并网 4:初始 5:异常状态 6:默认状态"),
              1);
    EXPECT_EQ(errors("exception_code 0x10, exception_action 1, last_normal_state " + std::to_string(r.from)),
              r.exception_line ? 1 : 0);
  }
  EXPECT_EQ(state_check_and_switch(nullptr), -1);
  // The last row left the machine in STATE_ABNORMAL, so this empties the slot that the next check
  // would ask. The check then returns -1 and moves nothing.
  record_->state[STATE_ABNORMAL].handover_detect = nullptr;
  EXPECT_EQ(state_check_and_switch(record_.get()), -1);
  EXPECT_EQ(record_->major_state, STATE_ABNORMAL);
}

// An entry function reports success by returning the state being entered. It receives last_state
// first and major_state second.
TEST_F(Engine, AnEntryThatSucceedsLeavesTheMachineWhereItIs) {
  place(STATE_AWAIT, STATE_INIT);
  calls_.seen.clear();
  calls_.init_result = STATE_INIT;
  EXPECT_EQ(state_init(record_.get()), 0);
  EXPECT_EQ(calls_.seen, (std::vector<std::array<int, 3>>{{0, STATE_AWAIT, STATE_INIT}}));
  EXPECT_EQ(record_->major_state, STATE_INIT);
  EXPECT_EQ(record_->last_state, STATE_AWAIT);
  EXPECT_EQ(trace(), "\n<[4] 状态初始化>\n");
  EXPECT_EQ(business(151, "[直流耦合]: <[4] 状态初始化>"), 1);
  EXPECT_EQ(errors("exception_code"), 0);
}

TEST_F(Engine, AFailedEntryMovesTheMachineToAbnormalAndLogsTheException) {
  place(STATE_INIT, STATE_OFF_GRID);
  calls_.seen.clear();
  calls_.init_result = STATE_ABNORMAL;
  // STATE_OFF_GRID comes back in the log line as last_normal_state 2, and the 2 as exception_code
  // 0x2.
  microgrid_set_exception_ctx(STATE_OFF_GRID, 1, 2, 1);
  record_->state[STATE_ABNORMAL].action_step_idx = 5;
  // The call returns 1 because the machine moved. The entry function of STATE_ABNORMAL does not
  // run in the same call, as the single recorded call shows; it has to wait for the next
  // state_init.
  EXPECT_EQ(state_init(record_.get()), 1);
  EXPECT_EQ(calls_.seen, (std::vector<std::array<int, 3>>{{0, STATE_INIT, STATE_OFF_GRID}}));
  EXPECT_EQ(record_->major_state, STATE_ABNORMAL);
  EXPECT_EQ(record_->last_state, STATE_OFF_GRID);
  EXPECT_EQ(record_->state[STATE_ABNORMAL].action_step_idx, 0);
  EXPECT_EQ(trace(), "\n<[2] 状态初始化>\n  由 [2]状态 切入 [5]状态 -> ");
  EXPECT_EQ(errors("exception_code 0x2, exception_action 1, last_normal_state 2"), 1);
  // The entry runs once; the next cycle's entry is the new state's.
  calls_.init_result = STATE_ABNORMAL;
  EXPECT_EQ(state_init(record_.get()), 0);
  EXPECT_EQ(calls_.seen.back(), (std::array<int, 3>{0, STATE_OFF_GRID, STATE_ABNORMAL}));
}

TEST_F(Engine, AStateWithoutEntryIsRefusedAndNothingChanges) {
  // Switching needs no slot functions, so the machine can be placed in this state; only the entry
  // is refused, and that happens before anything is logged.
  place(STATE_INIT, STATE_DEFAULT);  // the slot nobody registered
  EXPECT_EQ(state_init(record_.get()), -1);
  EXPECT_EQ(record_->major_state, STATE_DEFAULT);
  EXPECT_EQ(record_->last_state, STATE_INIT);
  EXPECT_EQ(trace(), "");
  EXPECT_TRUE(cap_.lines(vb::LOG_STREAM_BUSINESS).empty());
  EXPECT_EQ(state_init(nullptr), -1);
}

TEST_F(Engine, TheExitHookSeesBothStatesAndDecidesTheNext) {
  place(STATE_CONNECT_GRID, STATE_OFF_GRID);
  calls_.seen.clear();
  // The hook is optional, so a missing one gives 0, unlike a missing entry or detection function,
  // which gives -1.
  EXPECT_EQ(states_exit(record_.get()), 0);  // no hook: nothing runs, nothing moves
  EXPECT_EQ(record_->major_state, STATE_OFF_GRID);

  record_->states_exit = fake_exit;
  calls_.exit_result = STATE_OFF_GRID;
  EXPECT_EQ(states_exit(record_.get()), 0);
  calls_.exit_result = STATE_ABNORMAL;
  EXPECT_EQ(states_exit(record_.get()), 1);
  // Both calls see the same pair because the first one returned the current state and so moved
  // nothing.
  EXPECT_EQ(calls_.seen, (std::vector<std::array<int, 3>>{{2, STATE_CONNECT_GRID, STATE_OFF_GRID},
                                                          {2, STATE_CONNECT_GRID, STATE_OFF_GRID}}));
  EXPECT_EQ(record_->major_state, STATE_ABNORMAL);
  EXPECT_EQ(record_->last_state, STATE_OFF_GRID);
  EXPECT_EQ(states_exit(nullptr), -1);
}

}  // namespace
