// The action steps of an AC site, one engine cycle a row on the manual
// clock: which step a list stands at, what the commands wrote and when a
// breaker step raises its fault. The feedback comes from a small plant in
// place of the model refresh.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/ac_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "microgrid/refresh.h"
#include "support/cycle_table.h"

namespace {

using microgrid::dev_info_all;
using microgrid::microgrid_abnormal;
using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using microgrid::microgrid_data;
using vb::test::CycleRow;
using vb::test::MicroSite;

// The plant that runs where the engine refreshes the model.
std::function<void()> g_plant;
int plant_refresh() {
  if (g_plant) g_plant();
  return 0;
}

microgrid::dido_data_t &fb() { return dev_info_all.dido.dev[0].info.dido_data; }
microgrid::dido_ctrl_t &cmd() { return dev_info_all.dido.dev[0].info.dido_ctrl; }

// Every feedback set to v (-1: no data).
void all_feedback(int v) {
  for (auto *f : {&microgrid_data.on_statu, &microgrid_data.off_statu, &microgrid_data.grid_statu,
                  &microgrid_data.offgrid_statu, &microgrid_data.pv_on_statu, &microgrid_data.pv_off_statu})
    *f = v;
  fb().icb_sign = v;
  fb().lcb_sign = v;
  fb().DG_sign = v;
}

// An AC site of two cabinets; no equipment, every command -1 and no
// feedback until a test says otherwise.
struct StepSite {
  StepSite() {
    for (int i = 0; i < 2; ++i) {
      auto *c = new microgrid::cabinet_inside_t;
      std::snprintf(c->no, sizeof c->no, "AS_CAB%d", i);
      c->cab_ctrl.onoff.store(-1);
      c->cab_ctrl.connect.store(-1);
      dev_info_all.cabinet_info.cabinet_inside[i] = c;
    }
    dev_info_all.cabinet_info.num = 2;
    dev_info_all.dido.num = 1;
    microgrid_ctrl.onoff.store(-1);
    microgrid_ctrl.Grid_offgrid.store(-1);
    microgrid_ctrl.pv_exp_onoff = -1;
    microgrid_ctrl.auto_off = 0;
    microgrid_ctrl.pv_isctrl = 0;
    microgrid_ctrl.action_timeout = 0;
    microgrid_abnormal = {};
    cmd().icb_ctrl = -1;
    cmd().lcb_ctrl = -1;
    cmd().DG_ctrl = -1;
    all_feedback(-1);
    for (const char *t : {"IcbAbnormal", "LcbAbnormal", "DgAbnormal"}) s.cab.set_ems(t, 0);
    microgrid::ac_step_state = {};
    microgrid::set_action_refresh(plant_refresh);
  }
  ~StepSite() {
    g_plant = nullptr;
    microgrid::set_action_refresh(microgrid::Relevant_data_refresh);
  }

  // One engine cycle on the list: excute_action_steps' result.
  int step(const microgrid::micr_action_list_t &list) { return microgrid::excute_action_steps(list, &idx); }
  std::function<void()> stepper(const microgrid::micr_action_list_t &list, int *result = nullptr) {
    return [this, &list, result] {
      const int r = step(list);
      if (result != nullptr) *result = r;
    };
  }

  // No field device: the model is made by hand (the tag database keeps
  // every device for the whole program, up to its channel limit).
  MicroSite s{std::vector<vb::test::PeDevice>{}};
  int idx = 0;
};

// A row that checks the step index after its cycle.
std::function<void(vb::test::CabinetSite &, const vb::test::Writes &)> at_step(int *idx, int want) {
  return [idx, want](vb::test::CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(*idx, want); };
}

TEST(AcSteps, AbnormalListWithoutFeedbackCompletesOnTheFourthCall) {
  StepSite site;
  microgrid_cfg.en_photovoltaic = 1;
  microgrid_cfg.en_lcb = 1;
  int result = -1;
  auto done = [&](int want_idx, int want_result) {
    return [&, want_idx, want_result](vb::test::CabinetSite &, const vb::test::Writes &) {
      EXPECT_EQ(site.idx, want_idx);
      EXPECT_EQ(result, want_result);
    };
  };
  const auto abnormal = site.stepper(microgrid::abnormal_init_actions, &result);
  vb::test::run_cycles(site.s.cab, {
                                       {"PV off passed at once", 0, nullptr, abnormal, {}, done(1, 0)},
                                       {"PCS off passed at once", 0, nullptr, abnormal, {}, done(2, 0)},
                                       {"load shed passed at once", 0, nullptr, abnormal, {}, done(3, 0)},
                                       {"complete", 0, nullptr, abnormal, {}, done(3, 1)},
                                   });
  EXPECT_EQ(microgrid_ctrl.pv_exp_onoff.load(), 0);
  EXPECT_EQ(microgrid_ctrl.onoff.load(), 0);
  EXPECT_EQ(site.s.cabinet(0).cab_ctrl.onoff.load(), 0);
  EXPECT_EQ(site.s.cabinet(1).cab_ctrl.onoff.load(), 0);
  EXPECT_EQ(cmd().lcb_ctrl.load(), 0);
  EXPECT_EQ(microgrid_abnormal.lcb_abnormal.load(), 0);
}

TEST(AcSteps, PcsStartWaitsForTheRunFeedbackUnlessTheyStartThemselves) {
  struct Case {
    const char *name;
    int auto_off, on_statu, want_idx;
  };
  const Case cases[] = {
      {"running", 0, 1, 1},
      {"not yet running: wait", 0, 0, 0},
      {"no data: passed over", 0, -1, 1},
      {"PCS start themselves", 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StepSite site;
    microgrid_ctrl.auto_off = c.auto_off;
    microgrid_data.on_statu = c.on_statu;
    EXPECT_EQ(site.step(microgrid::init_actions), 0);
    EXPECT_EQ(site.idx, c.want_idx);
    EXPECT_EQ(site.s.cabinet(1).cab_ctrl.onoff.load(), 1);
  }
}

TEST(AcSteps, StaticTransferSwitchSiteWritesNoConnectAndItsListsHaveNone) {
  StepSite site;
  microgrid_cfg.en_sts = 1;
  microgrid::update_pcs_connect(&dev_info_all, 1);
  EXPECT_EQ(microgrid_ctrl.Grid_offgrid.load(), -1);
  EXPECT_EQ(site.s.cabinet(0).cab_ctrl.connect.load(), -1);
  for (const microgrid::micr_action_list_t *list :
       {&microgrid::grid_init_actions_sts, &microgrid::offgrid_init_actions_sts, &microgrid::cf_grid_init_actions_sts,
        &microgrid::await_init_actions_sts})
    for (int i = 0; i < list->num; ++i) {
      EXPECT_NE(list->steps[i].update_cb, &microgrid::update_pcs_connect) << list->steps[i].desc;
      EXPECT_NE(list->steps[i].update_cb, &microgrid::update_gd_switch) << list->steps[i].desc;
    }
  int idx = 0;
  EXPECT_EQ(microgrid::excute_action_steps(microgrid::await_init_actions_sts, &idx), 1);

  microgrid_cfg.en_sts = 0;
  microgrid::update_pcs_connect(&dev_info_all, 1);
  EXPECT_EQ(microgrid_ctrl.Grid_offgrid.load(), 1);
  EXPECT_EQ(site.s.cabinet(0).cab_ctrl.connect.load(), 1);
  EXPECT_EQ(site.s.cabinet(1).cab_ctrl.connect.load(), 1);
}

TEST(AcSteps, GridTieBreakerThatStaysOpenRaisesItsFaultAtTheTimeOut) {
  struct Case {
    const char *name;
    int action_timeout;
    int timeout_s;      // what the time-out is
    int sign_at_limit;  // the breaker's feedback on the call at the limit
    int want_idx;       // the step index after that call
  };
  const Case cases[] = {
      {"default time-out, still open", 0, 120, 0, 2},
      {"set time-out, still open", 30, 30, 0, 2},
      {"closing on the call at the limit still faults", 0, 120, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StepSite site;
    microgrid_cfg.en_icb = 1;
    microgrid_ctrl.action_timeout = c.action_timeout;
    microgrid_data.off_statu = 1;
    microgrid_data.grid_statu = 1;
    fb().icb_sign = 0;
    const auto grid = site.stepper(microgrid::grid_init_actions);
    vb::test::run_cycles(
        site.s.cab,
        {
            {"PCS off", 0, nullptr, grid, {}, at_step(&site.idx, 1)},
            {"PCS on the grid", 1000, nullptr, grid, {}, at_step(&site.idx, 2)},
            {"breaker commanded closed", 1000, nullptr, grid, {{"EMS.IcbAbnormal", 0}}, at_step(&site.idx, 2)},
            {"a second short of the limit", (c.timeout_s - 1) * 1000, nullptr, grid, {{"EMS.IcbAbnormal", 0}},
             at_step(&site.idx, 2)},
            {"at the limit", 1000, [&](vb::test::CabinetSite &) { fb().icb_sign = c.sign_at_limit; }, grid,
             {{"EMS.IcbAbnormal", 1}}, at_step(&site.idx, c.want_idx)},
        });
    EXPECT_EQ(cmd().icb_ctrl.load(), 1);
    EXPECT_EQ(microgrid_abnormal.icb_abnormal.load(), 1);
    EXPECT_GE(site.s.program("~~: trigger abnormal: 并离网断路器合闸异常"), 1);
  }
}

TEST(AcSteps, MissingFeedbackOfEquipmentTheSiteHasNeverPassesItsStep) {
  struct Case {
    const char *name;
    int en_icb, en_dg;
    int want_idx;       // where the off-grid list waits
    int want_icb_fault;  // "EMS.IcbAbnormal" after the time-out
    int want_dg_fault;
  };
  const Case cases[] = {
      {"breaker without feedback: wait, then open fault", 1, 0, 1, 2, 0},
      {"diesel without feedback: wait, then stop fault", 0, 1, 0, 0, 2},
      {"neither configured: passed over up to the PCS", 0, 0, 2, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StepSite site;
    microgrid_cfg.en_icb = c.en_icb;
    microgrid_cfg.en_diesel_generator = c.en_dg;
    microgrid_data.off_statu = 0;  // the PCS do not report stopped: the list stops at "PCS关机"
    const auto off = site.stepper(microgrid::offgrid_init_actions);
    vb::test::run_cycles(site.s.cab, {
                                         {"first", 0, nullptr, off, {}, nullptr},
                                         {"second", 1000, nullptr, off, {}, nullptr},
                                         {"third", 1000, nullptr, off, {}, at_step(&site.idx, c.want_idx)},
                                         {"after the time-out", 120000, nullptr, off,
                                          {{"EMS.IcbAbnormal", c.want_icb_fault}, {"EMS.DgAbnormal", c.want_dg_fault}},
                                          at_step(&site.idx, c.want_idx)},
                                     });
    // The grid-forming start is never commanded while a breaker or the
    // diesel generator is not confirmed.
    EXPECT_NE(microgrid_ctrl.onoff.load(), 1);
    EXPECT_NE(site.s.cabinet(0).cab_ctrl.onoff.load(), 1);
  }
}

TEST(AcSteps, ListNeedsOneCallMoreThanStepsAndANewListRestartsTheStepClock) {
  StepSite site;
  microgrid_cfg.en_icb = 1;
  // The plant follows the commands one cycle later, except the breaker.
  g_plant = [] {
    const int on = microgrid_ctrl.onoff.load();
    microgrid_data.on_statu = on == 1 ? 1 : 0;
    microgrid_data.off_statu = on == 0 ? 1 : 0;
    const int grid = microgrid_ctrl.Grid_offgrid.load();
    microgrid_data.grid_statu = grid == 1 ? 1 : 0;
    microgrid_data.offgrid_statu = grid == 0 ? 1 : 0;
  };
  fb().icb_sign = 0;
  int await_idx = 0;
  int result = -1;
  const auto grid = site.stepper(microgrid::grid_init_actions);
  const auto await = [&] { result = microgrid::excute_action_steps(microgrid::await_init_actions, &await_idx); };
  vb::test::run_cycles(
      site.s.cab,
      {
          {"PCS off", 0, nullptr, grid, {}, at_step(&site.idx, 1)},
          {"on the grid", 1000, nullptr, grid, {}, at_step(&site.idx, 2)},
          {"breaker waits", 1000, nullptr, grid, {}, at_step(&site.idx, 2)},
          {"100 s later", 100000, nullptr, grid, {{"EMS.IcbAbnormal", 0}}, at_step(&site.idx, 2)},
          {"await: PV off (no PV)", 1000, nullptr, await, {}, nullptr},
          {"await: PCS off", 1000, nullptr, await, {}, nullptr},
          {"await complete", 1000, nullptr, await, {},
           [&](vb::test::CabinetSite &, const vb::test::Writes &) {
             EXPECT_EQ(await_idx, 2);
             EXPECT_EQ(result, 1);
           }},
          {"back on the breaker: its clock restarted", 30000, nullptr, grid, {{"EMS.IcbAbnormal", 0}},
           at_step(&site.idx, 2)},
          {"closed", 1000, [](vb::test::CabinetSite &) { fb().icb_sign = 1; }, grid, {{"EMS.IcbAbnormal", 0}},
           at_step(&site.idx, 3)},
      });
  EXPECT_EQ(microgrid_abnormal.icb_abnormal.load(), 0);
}

}  // namespace
