// The handover conditions of an AC site: each condition function over the
// mains, diesel, ATS, STS and breaker switches and the feedback it reads;
// the abnormal conditions and the pre-checks; then the six tables as the
// states read them, cycle by cycle on the site builder with the real
// refresh (the controllers' and "EMS" tags are the inputs).
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/ac_site.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/utils.h"
#include "support/cycle_table.h"

namespace {

using microgrid::dev_info_all;
using microgrid::microgrid_abnormal;
using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using microgrid::microgrid_data;
using microgrid::RELEVANCE_STATE;
using vb::test::AcSite;
using vb::test::AcTopology;
using vb::test::CycleRow;

// Fragment of the warning that the tests count in the program log. They compare counts before and
// after a step, because earlier evaluations leave their own lines there.
constexpr const char *kAts = "ATS must be opened!!!";

// ---- the operating conditions, one function at a time --------------------------------------------

// The inputs the operating conditions read besides the sources and the ATS.
enum In { S, I, GRID, OFFGRID, CONN, ATS, ICB, BIT3, BIT4, kInputs };
// Indexed by In, so the strings have to stay in the enum's order; a failed expectation prints the
// name of the input that was changed.
const char *const kInputName[kInputs] = {"S", "I", "grid_statu", "offgrid_statu", "conn_sign", "ats_sign",
                                         "icb_sign", "bit3", "bit4"};

// Writes one setting straight into the global model, with v indexed by In and -1 standing for an
// unknown feedback. The source and ATS switches (en_mains, en_diesel_generator, en_ats) are not
// touched, so the caller sets them. Of the request bits only 3 and 4 are written; the others keep
// their value.
void set_inputs(const int (&v)[kInputs]) {
  microgrid_cfg.en_sts = v[S];
  microgrid_cfg.en_icb = v[I];
  microgrid_data.grid_statu = v[GRID];
  microgrid_data.offgrid_statu = v[OFFGRID];
  microgrid::dido_data_t &d = dev_info_all.dido.dev[0].info.dido_data;
  d.conn_sign = v[CONN];
  d.ats_sign = v[ATS];
  d.icb_sign = v[ICB];
  bit_set(microgrid_ctrl.cut_flag, 3, v[BIT3]);
  bit_set(microgrid_ctrl.cut_flag, 4, v[BIT4]);
}

// What a function needs in one column of its table: always false, always
// true, or these inputs (and the ATS when both sources are configured).
struct Need {
  // This kInputs is a kind of need, while the one of the enum In is the number of inputs. Outside
  // this struct the kind has to be written Need::kInputs.
  enum Kind { kFalse, kTrue, kInputs } kind = kFalse;
  // The values that must all hold together; inputs missing from the list must not matter to the
  // function. Read only when kind is kInputs.
  std::vector<std::pair<In, int>> inputs;
  // True where the function also logs the ATS warning when both sources are configured without the
  // ATS.
  bool ats = false;
};
// The empty braces give kFalse through the member's default.
Need never() { return {}; }
Need always() { return {Need::kTrue, {}, false}; }
Need when(std::vector<std::pair<In, int>> in, bool ats = false) { return {Need::kInputs, std::move(in), ats}; }

// One condition function with its expected behaviour in four columns, one for each combination of
// mains and diesel being configured.
struct Function {
  const char *name;
  microgrid::micr_condition_fn_t fn;
  Need both, only_mains, only_diesel, neither;
};

// The expected truth table. The order matters: a later test picks entries 0 (grid sts), 2 (grid
// none) and 8 (cfgrid none) by index, so a new entry belongs at the end.
const std::vector<Function> &functions() {
  using namespace microgrid;
  // Static, so the references callers keep to single entries stay valid.
  static const std::vector<Function> f = {
      {"grid sts", grid_condition_with_sts, when({{S, 1}, {I, 0}, {GRID, 1}, {ATS, 1}}, true),
       when({{S, 1}, {I, 0}, {GRID, 1}}), never(), never()},
      {"grid cirbreak", grid_condition_with_cirbreak, when({{S, 0}, {I, 1}, {CONN, 1}, {ATS, 1}}, true),
       when({{S, 0}, {I, 1}, {CONN, 1}}), never(), never()},
      {"grid none", grid_condition_with_none, never(), when({{S, 0}, {I, 0}}), never(), never()},
      {"offgrid sts", offgrid_condition_with_sts, when({{S, 1}, {I, 0}, {OFFGRID, 1}}, true),
       when({{S, 1}, {I, 0}, {OFFGRID, 1}}), when({{S, 1}, {I, 0}, {OFFGRID, 1}}), always()},
      {"offgrid cirbreak", offgrid_condition_with_cirbreak, when({{S, 0}, {I, 1}, {CONN, 0}, {ICB, 0}}, true),
       when({{S, 0}, {I, 1}, {CONN, 0}, {ICB, 0}}), when({{S, 0}, {I, 1}, {CONN, 0}, {ICB, 0}}), always()},
      {"offgrid none", offgrid_condition_with_none, never(), never(), when({{S, 0}, {I, 0}, {BIT4, 0}, {CONN, 0}}),
       always()},
      {"cfgrid sts", cfgrid_condition_with_sts, when({{S, 1}, {I, 0}, {GRID, 1}, {ATS, 0}}, true), never(),
       when({{S, 1}, {I, 0}, {GRID, 1}}), never()},
      {"cfgrid cirbreak", cfgrid_condition_with_cirbreak, when({{S, 0}, {I, 1}, {CONN, 1}, {ATS, 0}}, true), never(),
       when({{S, 0}, {I, 1}, {CONN, 1}}), never()},
      {"cfgrid none", cfgrid_condition_with_none, never(), never(), when({{S, 0}, {I, 0}, {BIT3, 0}, {CONN, 1}}),
       never()},
  };
  return f;
}

// The input settings a column that is always false or always true is
// tried with: every feedback 0, 1 or unknown under each of the three
// topologies of transfer switch and breaker.
std::vector<std::vector<int>> every_setting() {
  // Each row follows the order of In: S, I, five feedbacks, two bits. The five feedbacks move
  // together and the bits are set only with feedback 1, which makes 3 topologies x 3 values = 9
  // settings, for example {1, 0, -1, -1, -1, -1, -1, 0, 0}.
  std::vector<std::vector<int>> out;
  for (const auto &[s, i] : std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {0, 0}})
    for (int fb : {0, 1, -1}) out.push_back({s, i, fb, fb, fb, fb, fb, fb == 1, fb == 1});
  return out;
}

// A site for calling the condition functions directly. Its topology is only a starting point,
// since the tests overwrite the configuration before each evaluation.
struct ConditionSite : AcSite {
  ConditionSite() : AcSite(AcTopology{}) { microgrid::ac_microgrid_param_Init(); }
  // Applies v and calls the function once. v needs a value for each of the kInputs inputs, as the
  // copy below reads them all.
  bool eval(const Function &f, const std::vector<int> &v) {
    // set_inputs takes an array of exactly kInputs elements, so the vector is copied into one.
    int in[kInputs];
    for (int k = 0; k < kInputs; ++k) in[k] = v[k];
    set_inputs(in);
    // No ac_refresh comes between setting the inputs and this call; a refresh would read the tags
    // into the model and replace the hand-set values.
    return f.fn(&dev_info_all, 0, 0);
  }
};

// Runs each function through the four source columns. A constant column is tried with
// every_setting(). Any other column starts from a setting that names just the needed inputs and
// must be true; then each needed input is changed alone and must turn the result false. Together
// this shows that the named inputs are both sufficient and necessary.
TEST(AcConditions, EachOperatingConditionHoldsExactlyWhenItsColumnAsks) {
  ConditionSite site;
  struct Column {
    const char *name;
    int mains, diesel;
    // A pointer to member, so that one loop can pick the matching Need of whichever function is
    // under test.
    Need Function::*need;
  };
  const Column columns[] = {{"both", 1, 1, &Function::both},
                            {"only mains", 1, 0, &Function::only_mains},
                            {"only diesel", 0, 1, &Function::only_diesel},
                            {"neither", 0, 0, &Function::neither}};
  for (const Function &f : functions()) {
    for (const Column &c : columns) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      microgrid_cfg.en_mains = c.mains;
      microgrid_cfg.en_diesel_generator = c.diesel;
      // Set again for each column because the end of a "both" column clears it. Without this the
      // next function's "both" column would start without the ATS and its expected true would
      // fail.
      microgrid_cfg.en_ats = 1;
      const Need &need = f.*c.need;
      if (need.kind != Need::kInputs) {
        for (const std::vector<int> &v : every_setting())
          EXPECT_EQ(site.eval(f, v), need.kind == Need::kTrue) << "S " << v[S] << " I " << v[I] << " feedback " << v[GRID];
        continue;
      }
      // Every input the column does not name unknown (bits set): true.
      std::vector<int> v = {-1, -1, -1, -1, -1, -1, -1, 1, 1};
      // For "grid sts" with both sources this gives {1, 0, 1, -1, -1, 1, -1, 1, 1}: S, I, GRID and
      // ATS as asked, the other feedbacks unknown and both bits set.
      for (const auto &[in, want] : need.inputs) v[in] = want;
      EXPECT_TRUE(site.eval(f, v));
      // One named input otherwise: false.
      for (const auto &[in, want] : need.inputs) {
        // A wanted 1 is tried as 0 and -1, a wanted 0 as 1 and -1, so an unknown feedback must
        // never pass for the wanted value.
        for (int other : {want == 1 ? 0 : 1, -1}) {
          // A request bit cannot be unknown, so both rounds use 1. This relies on the table asking
          // for bits only as 0; a bit wanted as 1 would be "changed" to its own value here.
          if (in == BIT3 || in == BIT4) other = 1;
          // A fresh copy for each change, so that exactly one input differs from the setting that
          // held.
          std::vector<int> w = v;
          w[in] = other;
          EXPECT_FALSE(site.eval(f, w)) << kInputName[in] << " = " << other;
        }
      }
      // Both sources without the ATS: false, with the warning where the
      // column asks for the ATS.
      if (c.mains == 1 && c.diesel == 1) {
        // v is still the setting that was true, so the missing ATS is the only reason left for a
        // false result.
        microgrid_cfg.en_ats = 0;
        const int before = site.s.program(kAts);
        EXPECT_FALSE(site.eval(f, v));
        EXPECT_EQ(site.s.program(kAts) - before, need.ats ? 1 : 0);
      }
    }
  }
}

// The none variants compare their source with exactly 1, while an sts variant accepts other
// non-zero values. The force variants look at nothing but the bit of cut_flag whose number is
// their third argument.
TEST(AcConditions, TheNoneVariantsWantTheirSourceExactlyOneAndTheForceVariantsTheirRequestBit) {
  ConditionSite site;
  const Function &grid_none = functions()[2];
  const Function &grid_sts = functions()[0];
  microgrid_cfg.en_diesel_generator = 0;
  microgrid_cfg.en_mains = 2;
  EXPECT_FALSE(site.eval(grid_none, {0, 0, -1, -1, -1, -1, -1, 0, 0})) << "mains 2 is not exactly 1";
  EXPECT_TRUE(site.eval(grid_sts, {1, 0, 1, -1, -1, -1, -1, 0, 0})) << "mains 2 counts as set";
  microgrid_cfg.en_mains = 0;
  microgrid_cfg.en_diesel_generator = 2;
  // Entry 8 is "cfgrid none". CONN is 1 and bit 3 is clear, as its only-diesel column asks, which
  // leaves the diesel value as the cause.
  EXPECT_FALSE(site.eval(functions()[8], {0, 0, -1, -1, 1, -1, -1, 0, 0})) << "diesel 2 is not exactly 1";

  for (microgrid::micr_condition_fn_t force : {microgrid::grid_condition_with_force,
                                                microgrid::offgrid_condition_with_force,
                                                microgrid::cfgrid_condition_with_force}) {
    // Starts each variant from an empty set; bits 3 and 127 are still set from the round before.
    bit_clean(microgrid_ctrl.cut_flag);
    EXPECT_FALSE(force(&dev_info_all, 0, 2));
    bit_set(microgrid_ctrl.cut_flag, 3, 1);
    EXPECT_FALSE(force(&dev_info_all, 0, 2)) << "another bit";
    // The bit set above, now asked for by its own number.
    EXPECT_TRUE(force(&dev_info_all, 0, 3));
    bit_set(microgrid_ctrl.cut_flag, 127, 1);
    EXPECT_TRUE(force(&dev_info_all, 0, 127)) << "the set has 128 bits";
  }
  EXPECT_TRUE(microgrid::await_condition(&dev_info_all, 0, 0));
}

// ---- abnormal conditions and pre-checks --------------------------------------------------------

TEST(AcConditions, EveryAbnormalConditionSeesTheSystemAndTheCabinetsAndItsOwnFaults) {
  // Feedback faults are written into the model directly, but the system fault goes in through the
  // "EMS" tag, which is where the abnormal conditions take it from.
  ConditionSite site;
  using Fn = microgrid::micr_condition_fn_t;
  // The order is that of Case::want, which is compared by index.
  const Fn fns[5] = {microgrid::await_abnormal_condition, microgrid::init_grid_abnormal_condition,
                     microgrid::grid_abnormal_condition, microgrid::offgrid_abnormal_condition,
                     microgrid::cf_grid_abnormal_condition};
  struct Case {
    const char *name;
    // on_line is the site-wide value and is set apart from the cabinets' own flags.
    // usable_cabinets counts from cabinet 0. For the three fault fields 1 is a close or start
    // time-out and 2 an open or stop time-out.
    int sys, on_line, usable_cabinets, lcb, icb, dg;
    bool want[5];  // await, init, grid, offgrid, cf
  };
  // A time-out matters only to the states it contradicts: a load breaker that did not close (1)
  // disturbs init, grid and cf, one that did not open (2) only offgrid. System and cabinet faults
  // reach all five functions.
  for (const Case &c : std::vector<Case>{
           {"nominal", 0, 1, 1, 0, 0, 0, {false, false, false, false, false}},
           {"EMS system fault", 1, 1, 2, 0, 0, 0, {true, true, true, true, true}},
           {"no cabinet online", 0, 0, 1, 0, 0, 0, {true, true, true, true, true}},
           {"every cabinet faulty", 0, 1, 0, 0, 0, 0, {true, true, true, true, true}},
           {"load breaker close timed out", 0, 1, 2, 1, 0, 0, {false, true, true, false, true}},
           {"load breaker open timed out", 0, 1, 2, 2, 0, 0, {false, false, false, true, false}},
           {"grid-tie close timed out", 0, 1, 2, 0, 1, 0, {false, false, true, false, true}},
           {"grid-tie open timed out", 0, 1, 2, 0, 2, 0, {false, false, false, true, false}},
           {"diesel start timed out", 0, 1, 2, 0, 0, 1, {false, false, false, false, true}},
           {"diesel stop timed out", 0, 1, 2, 0, 0, 2, {false, false, false, true, false}},
       }) {
    SCOPED_TRACE(c.name);
    site.s.cab.set_ems("SysStatus", c.sys);
    microgrid_data.on_line = c.on_line;
    for (int i = 0; i < 2; ++i) {
      site.cab(i).cab_data.on_line = 1;
      // en is 0 for a usable cabinet. With usable_cabinets 1, cabinet 0 gets 0 and cabinet 1 gets
      // 1, and the nominal row shows that one usable cabinet is enough.
      site.cab(i).cab_data.en = i < c.usable_cabinets ? 0 : 1;
    }
    microgrid_abnormal.lcb_abnormal = c.lcb;
    microgrid_abnormal.icb_abnormal = c.icb;
    microgrid_abnormal.DG_abnormal = c.dg;
    for (int f = 0; f < 5; ++f) EXPECT_EQ(fns[f](&dev_info_all, 0, 6), c.want[f]) << "function " << f;
  }
  // A cabinet that is usable but offline does not count.
  site.s.cab.set_ems("SysStatus", 0);
  // Drops the diesel stop fault of the last row, so only the cabinets can cause the result below.
  microgrid_abnormal = {};
  site.cab(0).cab_data.on_line = 0;
  site.cab(0).cab_data.en = 0;
  // Cabinet 1 is still online from the loop but not usable, and cabinet 0 is usable but offline.
  // Neither is both, although the site-wide on_line is still 1.
  site.cab(1).cab_data.en = 1;
  EXPECT_TRUE(microgrid::await_abnormal_condition(&dev_info_all, 0, 6));
}

// Each pre-check returns true to allow the move. A grid-tie close fault (icb 1) blocks mains and
// diesel, a diesel start fault (dg 1) blocks the diesel alone, and any fault with code 2 blocks
// the island. A load breaker close fault (lcb 1) blocks none of them, though the abnormal
// conditions of init, grid and cf do react to it.
TEST(AcConditions, ThePreChecksVetoWhileTheFaultsThatForbidTheMovePersist) {
  ConditionSite site;
  struct Case {
    int lcb, icb, dg;
    bool grid, cfgrid, offgrid;
  };
  for (const Case &c : std::vector<Case>{{0, 0, 0, true, true, true},
                                         {0, 1, 0, false, false, true},
                                         {0, 0, 1, true, false, true},
                                         {0, 2, 0, true, true, false},
                                         {2, 0, 0, true, true, false},
                                         {0, 0, 2, true, true, false},
                                         {1, 0, 0, true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.lcb) + " " + std::to_string(c.icb) + " " + std::to_string(c.dg));
    microgrid_abnormal.lcb_abnormal = c.lcb;
    microgrid_abnormal.icb_abnormal = c.icb;
    microgrid_abnormal.DG_abnormal = c.dg;
    // The log grows from row to row, so each row compares with its own starting count.
    const int grid_msgs = site.s.program("不允许切市电并网");
    const int cf_msgs = site.s.program("不允许切柴发并网");
    const int off_msgs = site.s.program("不允许切离网");
    // Each pre-check is called once per row, because every refusal logs a line and the counts
    // below expect exactly one.
    EXPECT_EQ(microgrid::abnormal_grid_condition_perp(), c.grid);
    EXPECT_EQ(microgrid::abnormal_cfgrid_condition_perp(), c.cfgrid);
    EXPECT_EQ(microgrid::abnormal_offgrid_condition_perp(), c.offgrid);
    EXPECT_EQ(site.s.program("不允许切市电并网") - grid_msgs, c.grid ? 0 : 1);
    EXPECT_EQ(site.s.program("不允许切柴发并网") - cf_msgs, c.cfgrid ? 0 : 1);
    EXPECT_EQ(site.s.program("不允许切离网") - off_msgs, c.offgrid ? 0 : 1);
  }
  EXPECT_GE(site.s.business("[交流耦合]: 并离网断路器合闸异常，不允许切市电并网!!!"), 1);
}

TEST(AcConditions, ARowFiresOnlyPastItsPreCheckAndCallsEveryCondition) {
  ConditionSite site;
  // The functions in a row are plain pointers, so their lambdas cannot capture; a static local is
  // reachable without a capture.
  static int calls;
  // A static keeps its value if the test is run again in the same process.
  calls = 0;
  microgrid::micr_condition_fn_t yes = [](microgrid::dev_info_all_t *, int, unsigned) { return ++calls, true; };
  microgrid::micr_condition_fn_t no = [](microgrid::dev_info_all_t *, int, unsigned) { return ++calls, false; };
  using microgrid::LOGIC_AND;
  using microgrid::LOGIC_OR;
  microgrid::micr_condition_and_check_t row{"t", microgrid::STATE_AWAIT, 1, LOGIC_OR, {{yes, 0}, {no, 0}, {yes, 0}},
                                            nullptr};
  EXPECT_TRUE(microgrid::check_conditions(&row));
  EXPECT_EQ(calls, 3) << "every condition, also once the result is settled";
  // The functions stay yes, no, yes: OR was true, AND is false until the middle one is replaced.
  row.relation = LOGIC_AND;
  EXPECT_FALSE(microgrid::check_conditions(&row));
  row.conditions[1] = {yes, 0};
  EXPECT_TRUE(microgrid::check_conditions(&row));
  // The pre-check comes before the conditions, so a refusal leaves the call count at 0.
  row.check_condi_perp = [] { return false; };
  calls = 0;
  EXPECT_FALSE(microgrid::check_conditions(&row));
  EXPECT_EQ(calls, 0) << "a vetoed row tests nothing";
  row.check_condi_perp = nullptr;
  // Entries 1 and 2 still hold functions, yet the count stays 0: nothing behind an empty entry is
  // looked at. A row with AND and no conditions therefore fires whenever its pre-check lets it.
  row.conditions[0] = {nullptr, 0};
  calls = 0;
  EXPECT_TRUE(microgrid::check_conditions(&row)) << "the list ends at the first empty function: AND of none";
  EXPECT_EQ(calls, 0);
}

// ---- the tables, cycle by cycle ----------------------------------------------------------------

// A site whose detections run against the real refresh: the controllers'
// tags and the "EMS" signals are the inputs of each row.
struct TableSite : AcSite {
  // The state machine's setup fills record with the handover functions that detect() calls, after
  // the parameters have been initialised for this topology.
  explicit TableSite(AcTopology t) : AcSite(t) {
    microgrid::ac_microgrid_param_Init();
    microgrid::ac_state_machine_Init(&record);
  }
  // One detection from state `from`, its result kept for the row's check.
  // The model is refreshed first, as the previous cycle's behaviour (or
  // action step) does in the engine: ABNORMAL's own checks read it before
  // its table refreshes.
  std::function<void()> detect(RELEVANCE_STATE from) {
    // Captures this, so the site has to outlive the rows made from it.
    return [this, from] {
      microgrid::ac_refresh();
      // Calls the handover function of the given state directly. Each row names its own starting
      // state, so consecutive rows need not form a path the engine would take.
      next = record.state[from].handover_detect(from);
    };
  }
  // Builds a cycle whose detection stores its answer in next and whose check compares it with
  // want. Inputs stay as earlier rows left them, so a row with nullptr inputs continues from the
  // one before.
  CycleRow row(const char *name, std::function<void(vb::test::CabinetSite &)> inputs, RELEVANCE_STATE from,
               RELEVANCE_STATE want) {
    return {name, 0, std::move(inputs), detect(from), {},
            [this, want](vb::test::CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(next, want); }};
  }
  // Both controllers report this connection.
  static void connected(vb::test::CabinetSite &c, int v) {
    for (const char *lc : kLc) c.report(lc, "ConnectStatus", v);
  }

  microgrid::current_stat_t record;
  // No row expects this value, so a first check without a detection before it would fail.
  RELEVANCE_STATE next = microgrid::STATE_DEFAULT;
};

using microgrid::STATE_ABNORMAL;
using microgrid::STATE_AWAIT;
using microgrid::STATE_CF_CONNECT_GRID;
using microgrid::STATE_CONNECT_GRID;
using microgrid::STATE_INIT;
using microgrid::STATE_OFF_GRID;

TEST(AcConditionTables, MainsOnlyWithoutStsOrBreakerGoesToTheMainsAndStaysThereButOnAFaultOrARequest) {
  TableSite t(AcTopology{.en_mains = 1, .en_sts = 0, .en_icb = 0, .en_pv = 0});
  // Sets one request bit when its row runs, not while the list is being built. Bit 2 asks for the
  // mains, 3 for the island and 4 for the diesel.
  auto bit = [](int n, int v) { return [n, v](vb::test::CabinetSite &) { bit_set(microgrid_ctrl.cut_flag, n, v); }; };
  vb::test::run_cycles(t.s.cab, {
      t.row("INIT: the mains by the none variant", nullptr, STATE_INIT, STATE_CONNECT_GRID),
      t.row("no feedback needed", [](vb::test::CabinetSite &c) { c.set_ems("ConnSign", 0); }, STATE_CONNECT_GRID,
            STATE_CONNECT_GRID),
      t.row("whatever the cabinets report", [](vb::test::CabinetSite &c) { TableSite::connected(c, 0); },
            STATE_CONNECT_GRID, STATE_CONNECT_GRID),
      t.row("connected again", [](vb::test::CabinetSite &c) { c.set_ems("ConnSign", 1); TableSite::connected(c, 1); },
            STATE_CONNECT_GRID, STATE_CONNECT_GRID),
      t.row("the mains' own request bit leads nowhere", bit(2, 1), STATE_CONNECT_GRID, STATE_CONNECT_GRID),
      t.row("an off-grid request: AWAIT", bit(3, 1), STATE_CONNECT_GRID, STATE_AWAIT),
      t.row("AWAIT: the mains row comes before the island's request", nullptr, STATE_AWAIT, STATE_CONNECT_GRID),
      t.row("a diesel request: AWAIT", [](vb::test::CabinetSite &) {
              // Bits 2 and 3 are still set from the rows above, and bit 3 alone already leads to
              // AWAIT. Clearing them leaves the diesel request as the only cause.
              bit_clean(microgrid_ctrl.cut_flag);
              bit_set(microgrid_ctrl.cut_flag, 4, 1);
            }, STATE_CONNECT_GRID, STATE_AWAIT),
      t.row("no request, a system fault: ABNORMAL", [](vb::test::CabinetSite &c) {
              // Removes the diesel request, which would be a second reason to leave the mains.
              bit_clean(microgrid_ctrl.cut_flag);
              c.set_ems("SysStatus", 1);
            }, STATE_CONNECT_GRID, STATE_ABNORMAL),
      t.row("a load-breaker close fault: ABNORMAL", [](vb::test::CabinetSite &c) {
              // The system fault goes back to 0 first, so ABNORMAL can only come from the load
              // breaker.
              c.set_ems("SysStatus", 0);
              c.set_ems("LcbAbnormal", 1);
            }, STATE_CONNECT_GRID, STATE_ABNORMAL),
      t.row("cleared: stays", [](vb::test::CabinetSite &c) { c.set_ems("LcbAbnormal", 0); }, STATE_CONNECT_GRID,
            STATE_CONNECT_GRID),
  });
  EXPECT_GE(t.s.business("[交流耦合]: 市电并网状态, 检测切出条件..."), 1);
  EXPECT_GE(t.s.program("cute out state: 市电并网"), 1);
}

// With both sources and no ATS, the sts and cirbreak conditions are false and log the warning,
// while the none variants never hold. That leaves the request bits as the only way out of AWAIT.
TEST(AcConditionTables, BothSourcesWithoutTheAtsMoveOnlyByForce) {
  TableSite t(AcTopology{.en_mains = 1, .en_dg = 1, .en_ats = 0, .en_sts = 1, .en_icb = 0});
  int before = 0;
  // The first row is written out instead of using row(), because it also compares the warning
  // count taken just before its detection.
  vb::test::run_cycles(t.s.cab, {
      {"INIT waits: only AWAIT's row fires", 0, [&](vb::test::CabinetSite &) { before = t.s.program(kAts); },
       t.detect(STATE_INIT), {},
       [&](vb::test::CabinetSite &, const vb::test::Writes &) {
         EXPECT_EQ(t.next, STATE_AWAIT);
         // Three rows with two such conditions each give 6. The count depends on every condition
         // being called even when the result is settled, and on the cirbreak variants warning
         // although this site has an STS and no breaker.
         EXPECT_EQ(t.s.program(kAts) - before, 6) << "each sts and cirbreak condition of the three rows";
       }},
      t.row("AWAIT stays without a request", nullptr, STATE_AWAIT, STATE_AWAIT),
      t.row("the mains by request", [](vb::test::CabinetSite &) { bit_set(microgrid_ctrl.cut_flag, 2, 1); },
            STATE_AWAIT, STATE_CONNECT_GRID),
      t.row("the diesel by request", [](vb::test::CabinetSite &) {
              // The mains request of the row before must go, or it would still be pending beside
              // the diesel's.
              bit_clean(microgrid_ctrl.cut_flag);
              bit_set(microgrid_ctrl.cut_flag, 4, 1);
            }, STATE_AWAIT, STATE_CF_CONNECT_GRID),
      t.row("the island by request", [](vb::test::CabinetSite &) {
              // The island bit stays set after this row; the next one, starting on the diesel,
              // uses it as its request.
              bit_clean(microgrid_ctrl.cut_flag);
              bit_set(microgrid_ctrl.cut_flag, 3, 1);
            }, STATE_AWAIT, STATE_OFF_GRID),
      t.row("from the diesel, the island request: AWAIT", nullptr, STATE_CF_CONNECT_GRID, STATE_AWAIT),
      t.row("from the island, nothing asked", [](vb::test::CabinetSite &) { bit_clean(microgrid_ctrl.cut_flag); },
            STATE_OFF_GRID, STATE_OFF_GRID),
  });
}

TEST(AcConditionTables, WithoutMainsOrDieselTheSiteIslandsAndWithoutAnyEquipmentInitStays) {
  {
    // The inner block ends this site before the next one is built, since both configure the same
    // global model.
    TableSite t(AcTopology{.en_mains = 0, .en_dg = 0, .en_sts = 0, .en_icb = 0, .en_pv = 1});
    vb::test::run_cycles(t.s.cab, {
        t.row("INIT", nullptr, STATE_INIT, STATE_OFF_GRID),
        t.row("AWAIT", nullptr, STATE_AWAIT, STATE_OFF_GRID),
        t.row("the island stays", nullptr, STATE_OFF_GRID, STATE_OFF_GRID),
    });
  }
  // Differs from the first site only in en_pv: with PV and no source INIT goes to the island,
  // without it INIT has nowhere to go.
  TableSite t(AcTopology{.en_mains = 0, .en_dg = 0, .en_sts = 0, .en_icb = 0, .en_pv = 0});
  const int checks = t.s.program("cute out state");
  vb::test::run_cycles(t.s.cab, {t.row("no equipment at all", nullptr, STATE_INIT, STATE_INIT)});
  // INIT returns before testing any row, so the count of handover checks does not move.
  EXPECT_EQ(t.s.program("cute out state"), checks);
  EXPECT_EQ(t.s.business("初始状态, 检测切出条件..."), 0) << "nothing checked, nothing logged";
}

TEST(AcConditionTables, OnAStsSiteTheCabinetsConnectionDecidesAndModesChangeThroughAwait) {
  TableSite t(AcTopology{.en_mains = 1, .en_dg = 1, .en_ats = 1, .en_sts = 1, .en_icb = 0});
  // 1 puts the ATS on the mains, 0 on the diesel.
  auto ats = [](int v) { return [v](vb::test::CabinetSite &c) { c.set_ems("AtsSign", v); }; };
  // Only the ATS and the cabinets' ConnectStatus change here. Connected cabinets select the mains
  // or the diesel by the ATS, and islanded cabinets keep the island whatever source the ATS is on.
  // A change of mode passes through AWAIT, which picks the new state in a later detection.
  vb::test::run_cycles(t.s.cab, {
      t.row("INIT, ATS on the mains: the mains", ats(1), STATE_INIT, STATE_CONNECT_GRID),
      t.row("on the mains, the ATS moves to the diesel: AWAIT", ats(0), STATE_CONNECT_GRID, STATE_AWAIT),
      t.row("AWAIT: the diesel", nullptr, STATE_AWAIT, STATE_CF_CONNECT_GRID),
      t.row("the cabinets islanded, on the diesel: AWAIT",
            [](vb::test::CabinetSite &c) { TableSite::connected(c, 0); }, STATE_CF_CONNECT_GRID, STATE_AWAIT),
      t.row("the ATS back on the mains, the cabinets still islanded: the island stays", ats(1), STATE_OFF_GRID,
            STATE_OFF_GRID),
      t.row("the cabinets connected: AWAIT", [](vb::test::CabinetSite &c) { TableSite::connected(c, 1); },
            STATE_OFF_GRID, STATE_AWAIT),
      t.row("the ATS at the diesel, connected: AWAIT from the island",
            [](vb::test::CabinetSite &c) {
              c.set_ems("AtsSign", 0);
              // Already the case after the previous row; repeated so that this row states both of
              // its inputs.
              TableSite::connected(c, 1);
            },
            STATE_OFF_GRID, STATE_AWAIT),
  });
}

TEST(AcConditionTables, AbnormalComesWithTheSystemFaultAndLeavesOnlyOnceItAndTheCabinetsAllow) {
  TableSite t(AcTopology{.en_mains = 1, .en_sts = 1});
  auto sys = [](int v) { return [v](vb::test::CabinetSite &c) { c.set_ems("SysStatus", v); }; };
  // Collected in a vector because the first five rows come from a loop over the states. They run
  // in this order, and each inherits the inputs of those before it.
  std::vector<CycleRow> rows;
  for (RELEVANCE_STATE s : {STATE_INIT, STATE_AWAIT, STATE_CONNECT_GRID, STATE_OFF_GRID, STATE_CF_CONNECT_GRID})
    rows.push_back(t.row("system fault", sys(1), s, STATE_ABNORMAL));
  rows.push_back(t.row("held while it lasts", nullptr, STATE_ABNORMAL, STATE_ABNORMAL));
  rows.push_back(t.row("cleared, but every cabinet faulty", [](vb::test::CabinetSite &c) {
                   // Takes away the system fault and gives both controllers one of their own, so
                   // the reason to stay moves from the system to the cabinets.
                   c.set_ems("SysStatus", 0);
                   for (const char *lc : AcSite::kLc) c.report(lc, "SysStatus", 1);
                 }, STATE_ABNORMAL, STATE_ABNORMAL));
  // The cabinets' faults remain from the row above; seen from the mains state they lead into
  // ABNORMAL as well.
  rows.push_back(t.row("every abnormal row fires with them", nullptr, STATE_CONNECT_GRID, STATE_ABNORMAL));
  rows.push_back(t.row("every cabinet offline", [](vb::test::CabinetSite &c) {
                   for (const char *lc : AcSite::kLc) {
                     // The fault is cleared together with the connection, so being offline is the
                     // only thing that keeps the site in ABNORMAL.
                     c.report(lc, "SysStatus", 0);
                     c.online(lc, false);
                   }
                 }, STATE_ABNORMAL, STATE_ABNORMAL));
  // AE_LC2 comes back without a fault while the other stays offline: one cabinet that is online
  // and usable is enough to leave.
  rows.push_back(t.row("one usable cabinet: the mains", [](vb::test::CabinetSite &c) { c.online("AE_LC2", true); },
                       STATE_ABNORMAL, STATE_CONNECT_GRID));
  vb::test::run_cycles(t.s.cab, rows);
  // One message for each cause met above: the system fault, no cabinet that is both online and
  // usable, and no cabinet online. The last two include the cabinet count of 2.
  EXPECT_GE(t.s.program("EMS系统状态异常，异常状态字"), 1);
  EXPECT_GE(t.s.program("所有LC都离线或不可用，请排查网络或检查LC系统装态, lc_num: 2"), 1);
  EXPECT_GE(t.s.program("所有LC都离线 lc_num: 2"), 1);
}

// The grid-tie fault arrives through its "EMS" tag, and the pre-checks then refuse the mains and
// diesel rows. Whether the island row fires still depends on the cabinets: islanded they allow it,
// connected they do not, and the site stays in ABNORMAL.
TEST(AcConditionTables, InAbnormalAGridTieCloseFaultVetoesTheMainsAndTheDieselButNotTheIsland) {
  TableSite t(AcTopology{.en_mains = 1, .en_sts = 1});
  vb::test::run_cycles(t.s.cab, {
      t.row("the mains' conditions hold: the mains", [](vb::test::CabinetSite &c) { TableSite::connected(c, 1); },
            STATE_ABNORMAL, STATE_CONNECT_GRID),
      t.row("with the close fault and the cabinets islanded: the island",
            [](vb::test::CabinetSite &c) {
              // Both inputs change in one row: the fault closes the way to the mains, and the
              // islanded cabinets fulfil the island's condition.
              c.set_ems("IcbAbnormal", 1);
              TableSite::connected(c, 0);
            },
            STATE_ABNORMAL, STATE_OFF_GRID),
      t.row("connected again: nothing fires", [](vb::test::CabinetSite &c) { TableSite::connected(c, 1); },
            STATE_ABNORMAL, STATE_ABNORMAL),
      t.row("the fault cleared through its tag: the mains",
            [](vb::test::CabinetSite &c) { c.set_ems("IcbAbnormal", 0); }, STATE_ABNORMAL, STATE_CONNECT_GRID),
  });
  // The fault is present in two detections, and each refuses both moves, also the one that ends in
  // the island.
  EXPECT_GE(t.s.program("不允许切市电并网!!!"), 2);
  EXPECT_GE(t.s.program("不允许切柴发并网!!!"), 2);
}

}  // namespace
