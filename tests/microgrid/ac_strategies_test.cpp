// The AC strategies, case by case on a one-cabinet AC site: the
// grid-connected dispatch with the peak and export-priority computations,
// the valley and rest computations with their transformer bounds, the
// off-grid and diesel steps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_steps.h"
#include "microgrid/ac_strategies.h"
#include "microgrid/micro_plant.h"
#include "microgrid/model/model.h"
#include "settings/usercfg.h"

namespace {

using namespace ::microgrid;
using vb::test::AcStrategySite;

// A value outside the directions 0, 1 and 2 that the rows expect. run() compares the direction
// when a row's wanted r differs from it, so a row that gives just two numbers, such as {0.0, 0.0},
// leaves its direction unchecked.
constexpr int kAnyDirection = -100;

// What a case gives: the PCS request, the PV target and, for a
// computation, its direction.
struct Out {
  double p = 0.0;
  double t = 0.0;
  int r = kAnyDirection;
};

// One case: inputs on a restarted site, one step, what it must give and
// any further checks.
struct Row {
  // The order in run() is inputs, then step, then the comparison with want, then check. inputs may
  // be left empty, and check may run further cycles because want has been compared by then.
  std::string name;
  std::function<void(AcStrategySite &)> inputs;
  std::function<Out()> step;
  Out want;
  std::function<void(AcStrategySite &)> check = {};
  // An operator line the step writes once, or empty.
  std::string line = {};
};

using computation = std::function<int(double *, double *)>;

// A computation's result.
std::function<Out()> computed(computation fn) {
  // fn is captured by value, since the returned step outlives this call. Both outputs start at 0,
  // so a computation that leaves one of them unwritten is compared as 0.
  return [fn] {
    Out o;
    o.r = fn(&o.p, &o.t);
    return o;
  };
}

// Fixture for tables of independent rows. A step is built either by computed(), which takes the
// numbers straight from a computation, or by handed(), which reads the requests the site holds
// after a whole strategy step.
class AcStrategies : public vb::test::AcSiteSuite {
 protected:
  // The values a step handed over to the dispatch.
  static std::function<Out()> handed(std::function<void()> fn) {
    // The requests are read after fn has returned, so they include what the dispatch made of the
    // step's numbers. No direction is available this way: r keeps kAnyDirection, and a row using
    // handed() must not ask for one.
    return [fn] {
      fn();
      return Out{site().site_request(), site().pv_request()};
    };
  }

  static void run(const std::vector<Row> &rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row &row = rows[i];
      SCOPED_TRACE("row " + std::to_string(i) + ": " + row.name);
      // Restarting before each row keeps set-points, flags and configuration changed by one row
      // from deciding the next.
      site().restart();
      if (row.inputs) row.inputs(site());
      // Counted after the inputs and compared as a difference, so lines logged by earlier rows or
      // by the inputs do not count. The step must add exactly one.
      const int lines_before = row.line.empty() ? 0 : site().s.business(row.line);
      const Out got = row.step();
      if (!row.line.empty()) {
        EXPECT_EQ(site().s.business(row.line), lines_before + 1) << row.line;
      }
      EXPECT_NEAR(got.p, row.want.p, 1e-6) << "PCS request";
      EXPECT_NEAR(got.t, row.want.t, 1e-6) << "PV target";
      if (row.want.r != kAnyDirection) {
        EXPECT_EQ(got.r, row.want.r) << "direction";
      }
      if (row.check) row.check(site());
    }
  }

  // Set-points of an earlier cycle, in force until a step replaces them.
  static void earlier_set_points(AcStrategySite &) {
    // Leaves 40 at the cabinet, so a later 0 proves that the step replaced the old set-point and
    // did not just leave an untouched zero. Call it before putting the fault in place. A failing
    // ASSERT leaves this helper but not the row that called it.
    adjust_to_target(60.0, 40.0);
    ac_set_power();
    ASSERT_NEAR(site().cab_request(), 40.0, 1e-9);
  }
};

microgrid_ctrl_t &ctl() { return microgrid_ctrl; }
_dido_t &io() { return dev_info_all.dido.dev[0]; }

// A time-of-use period with its power limit; the rest as the case sets.
TOU_local_info_t g_period;
// Selects strategy 5 and hands the control data the address of g_period, which therefore has to
// outlive the row's inputs. Each call sets these four fields again, so a row does not inherit them
// from an earlier one.
void tou_period(int charge_grid, int charge_dg) {
  g_period.Power = 100;
  g_period.SurplusToGrid = 0;
  g_period.ChargeGrid = charge_grid;
  g_period.ChargeDG = charge_dg;
  ctl().choose_func = 5;
  ctl().current_tou_info = &g_period;
}

// Rows through grid_step cover the choice of strategy and the zeroing on errors. Rows through peak
// and priority check the arithmetic of one computation, without the dispatch.
TEST_F(AcStrategies, GridConnectedDispatchPeakAndExportPriority) {
  auto grid_step = handed([] { start_ac_connect_grid_strategy(); });
  auto peak = [](int reflux, int trace, int d2c) {
    return computed([=](double *p, double *t) { return ac_cal_peak_pv_power(p, t, reflux, trace, d2c, 0); });
  };
  auto priority = [](double allowed) {
    return computed([=](double *p, double *t) { return ac_cal_priority_pv_power(p, t, allowed, 2); });
  };
  // The discharge period at the plan's 100 kW with a margin of 5 kW, the
  // grid, PCS, PV and load as given.
  auto peak_site = [](double grid, double pcs, double pv, double load, double discharge_max = 100.0) {
    // The expected requests follow from the grid reading less the 5 kW margin: -20 gives -25
    // (charge), 40 gives 35 (discharge). With discharge_max at 0 the same 35 kW shortfall gives 0.
    // A grid reading that is not a number counts as 0 and gives -5.
    return [=](AcStrategySite &s) {
      ctl().anti_reflux = 5.0;
      ctl().plan_set_power = 100.0;
      ctl().discharge_max_set = discharge_max;
      s.grid(grid);
      s.measured(pcs, pv, load);
    };
  };
  // The shortfall in the row names is the grid reading plus the allowance of 20: -5 gives 15 and
  // 30 gives 50. With battery_net 1 the battery supplies all of it. With 0 the allowance is taken
  // off again, leaving 30 of the 50 and nothing of the 15. A reading of -40 gives -20, a charge.
  auto export_case = [](double grid, int battery_net) {
    return [=](AcStrategySite &s) {
      ctl().choose_func = 2;
      ctl().EnBatteryNet = battery_net;
      s.grid(grid);
      s.measured(0.0, 10.0, 40.0);
    };
  };
  run({
      {"grid meter offline: 0 to the PCS and the PV, the error line",
       [](AcStrategySite &s) {
         // The set-points go out while the meter is still online; the meter drops out afterwards,
         // so the step under test is the first to see it offline.
         earlier_set_points(s);
         s.grid_meter().on_line = 0;
       },
       grid_step, {0.0, 0.0}, [](AcStrategySite &s) { EXPECT_EQ(s.cab_request(), 0.0); }, "错误，关口表离线!!!"},
      {"dynamic capacity sends 0, reported once per selection",
       [](AcStrategySite &s) {
         earlier_set_points(s);
         ctl().choose_func = 1;
       },
       grid_step, {0.0, 0.0},
       [](AcStrategySite &s) {
         EXPECT_EQ(s.cab_request(), 0.0);
         // said already includes the line of the row's own step. A second cycle on the same
         // selection must add none, while passing through strategy 3 and back to 1 must add one.
         const int said = s.s.program("不支持动态增容");
         start_ac_connect_grid_strategy();
         EXPECT_EQ(s.s.program("不支持动态增容"), said) << "still selected";
         ctl().choose_func = 3;
         start_ac_connect_grid_strategy();
         ctl().choose_func = 1;
         start_ac_connect_grid_strategy();
         EXPECT_EQ(s.s.program("不支持动态增容"), said + 1) << "selected anew";
       },
       "不支持动态增容"},
      {"unknown strategy sends 0",
       [](AcStrategySite &s) {
         earlier_set_points(s);
         ctl().choose_func = 9;
       },
       grid_step, {0.0, 0.0}},
      {"export priority without PV sends 0 with the error line",
       [](AcStrategySite &s) {
         earlier_set_points(s);
         ctl().choose_func = 2;
         microgrid_cfg.en_photovoltaic = 0;
       },
       grid_step, {0.0, 0.0}, {}, "必须使能光伏"},
      {"unknown plan period sends 0",
       [](AcStrategySite &s) {
         earlier_set_points(s);
         // 3 is neither the charge nor the discharge direction used by the other rows, so the step
         // has to take its branch for unknown periods.
         ctl().plan_statu = static_cast<ENERGY_DIRECTION>(3);
       },
       grid_step, {0.0, 0.0}, {}, "设置PCS，光伏0功率!!!"},
      {"peak with PV, no anti-backflow or tracking, d2c off: the plan power unbounded by direction",
       [](AcStrategySite &) { ctl().plan_set_power = 150.0; }, peak(0, 0, 0), {150.0, 100.0, 0}},
      {"peak without PV: the plan power, no PV target",
       [](AcStrategySite &) {
         ctl().plan_set_power = 60.0;
         microgrid_cfg.en_photovoltaic = 0;
       },
       peak(0, 0, 0), {60.0, 0.0, 0}},
      {"peak under anti-backflow, PV above the load, d2c on: the battery takes the surplus",
       peak_site(-20.0, 0.0, 50.0, 30.0), peak(1, 0, 1), {-25.0, 100.0, 2}},
      {"peak under anti-backflow, PV short, d2c off: the battery covers the rest",
       peak_site(40.0, 0.0, 10.0, 50.0), peak(1, 0, 0), {35.0, 45.0, 1}},
      {"peak shortfall with no discharge available: no request",
       peak_site(40.0, 0.0, 10.0, 50.0, 0.0), peak(1, 0, 0), {0.0, 45.0, 0}},
      {"readings that are not numbers count as 0",
       peak_site(std::nan(""), std::nan(""), std::nan(""), 30.0), peak(1, 0, 1), {-5.0, 95.0, 2}},
      {"per-phase load tracking: phase C's target as A's and B's",
       [](AcStrategySite &s) {
         ctl().EnPhaseCtrl = 1;
         ctl().plan_set_power = 100.0;
         s.grid(30.0);
         s.measured(0.0, 0.0, 30.0);
       },
       peak(0, 1, 0), {20.0, 30.0, 0},
       [](AcStrategySite &) {
         // The expected target is 6.67 kW a phase; three of these make the 20 kW expected as the
         // total request.
         EXPECT_NEAR(ctl().pcs_exp_phasepower[PHASE_A].load(), 10.0 - 10.0 / 3, 1e-9);
         EXPECT_NEAR(ctl().pcs_exp_phasepower[PHASE_C].load(), ctl().pcs_exp_phasepower[PHASE_A].load(), 1e-9);
       }},
      {"export priority, battery not to the grid, allowance 20, shortfall 15: nothing",
       export_case(-5.0, 0), priority(20.0), {0.0, 100.0, 1}},
      {"export priority, battery not to the grid, allowance 20, shortfall 50: 30",
       export_case(30.0, 0), priority(20.0), {30.0, 100.0, 1}},
      {"export priority, battery to the grid, shortfall 15: 15", export_case(-5.0, 1), priority(20.0),
       {15.0, 100.0, 1}},
      {"export priority, battery to the grid, shortfall 50: 50", export_case(30.0, 1), priority(20.0),
       {50.0, 100.0, 1}},
      {"export priority, PV beyond load and allowance: the battery charges",
       export_case(-40.0, 0), priority(20.0), {-20.0, 90.0, 2}},
      {"plan direction 1 to 2: the full and empty flags cleared on the first valley cycle",
       [](AcStrategySite &) {
         ctl().plan_set_power = -50.0;
         ctl().plan_statu = DISCHARGE_DIRECTION;
         // This cycle records the discharge direction as the previous one. The flags are set after
         // it, so it cannot be what clears them, and the change to charging is first seen by the
         // row's step.
         ac_Cutpeak_Fillvalley();
         site_battery_flag.chargefull = 1;
         battery_flag[0].dischargefull = 1;
         ctl().plan_statu = CHARGE_DIRECTION;
       },
       handed(ac_Cutpeak_Fillvalley), {-50.0, 100.0},
       [](AcStrategySite &) {
         EXPECT_EQ(site_battery_flag.chargefull, 0);
         EXPECT_EQ(battery_flag[0].dischargefull, 0);
         EXPECT_EQ(last_paln_statu.load(), CHARGE_DIRECTION);
         // Set again and run once more in the same direction: the clearing belongs to the change
         // of period, not to each valley cycle.
         site_battery_flag.chargefull = 1;
         ac_Cutpeak_Fillvalley();
         EXPECT_EQ(site_battery_flag.chargefull, 1) << "the same period keeps them";
       }},
  });
}

// In the expected values a negative request charges the battery and a positive one discharges it.
// The first argument of valley and rest selects the protection: 0 none, 1 transformer, 2 demand.
TEST_F(AcStrategies, ValleyAndRestUnderTheTransformerBounds) {
  auto valley = [](int transf, int c2d, int strategy = 0) {
    return computed([=](double *p, double *t) { return ac_cal_vall_pv_power(p, t, transf, 0, 0, c2d, strategy); });
  };
  auto rest = [](int transf, int c2d) {
    return computed([=](double *p, double *t) { return ac_cal_falt_pv_power(p, t, transf, 0, 0, c2d, 0); });
  };
  // High-voltage transformer 200 kVA aimed at 90 %.
  auto transformer = [](double grid) {
    // The ceiling is 200 * 90 % = 180 kW. A grid reading of 300 is 120 over, of which the battery
    // gives its 100 kW limit; a reading of 230 is 50 over and gives 50.
    return [=](AcStrategySite &s) {
      ctl().Pmlmax = 200.0;
      ctl().K1 = 90;
      ctl().plan_set_power = -100.0;
      s.grid(grid);
    };
  };
  run({
      {"valley without protection: the full charge limit", [](AcStrategySite &) { ctl().plan_set_power = -150.0; },
       valley(0, 0), {-100.0, 100.0, 2}},
      {"valley without protection: the plan power bounds the charge",
       [](AcStrategySite &) { ctl().plan_set_power = -60.0; }, valley(0, 0), {-60.0, 100.0, 2}},
      {"standby: the valley without the plan bound",
       [](AcStrategySite &) {
         // Under the plan bound of the row before, -20 would hold the charge at 20 kW; strategy 4
         // must ignore it and reach the full 100.
         ctl().choose_func = 4;
         ctl().plan_set_power = -20.0;
       },
       valley(0, 0, 4), {-100.0, 100.0, 2}},
      {"transformer over its ceiling with c2d: the battery discharges to relieve it", transformer(300.0),
       valley(1, 1), {100.0, 100.0, 1}},
      {"both protections on: never a discharge, whatever c2d",
       [&](AcStrategySite &s) {
         // The same high-voltage overload that gives a 100 kW discharge in the row before. With
         // the low-voltage protection also on, at a ceiling of 150 * 90 % = 135 kW, the request
         // must stop at 0.
         transformer(300.0)(s);
         ctl().EnProtectTrasLV = 1;
         ctl().PLVmlmax = 150;
         ctl().k4 = 90.0;
         s.lv(300.0);
       },
       valley(1, 1), {0.0, 100.0, 2}},
      {"demand protection: the charge backs off to the demand target",
       [](AcStrategySite &s) {
         // The demand limit of 150 is below the transformer's 200 and sets the target: 150 - 10 =
         // 140 kW. The grid at 180 is 40 over, so the present charge of 100 shrinks to 60.
         ctl().MaxDemand = 150.0;
         ctl().Pmlmax = 200.0;
         ctl().K1 = 100;
         ctl().PmlmaxDiff = 10.0;
         ctl().plan_set_power = -100.0;
         s.grid(180.0);
         s.measured(-100.0, 0.0, 80.0);
       },
       valley(2, 0), {-60.0, 100.0, 2}},
      {"rest with transformer and c2d: a discharge only as far as needed", transformer(230.0), rest(1, 1),
       {50.0, 100.0, 1}},
      {"rest with transformer, c2d off: the battery rests", transformer(230.0), rest(1, 0), {0.0, 100.0, 2}},
      {"rest without protection, PV exporting: the battery takes it",
       [](AcStrategySite &s) {
         // The charge is the 20 kW being exported plus the 5 kW margin, which gives -25.
         ctl().anti_reflux = 5.0;
         s.grid(-20.0);
       },
       rest(0, 0), {-25.0, 100.0, 2}},
      {"time-of-use valley without charging from the grid, 30 kW of PV: at most 30 kW of charge",
       [](AcStrategySite &s) {
         // With ChargeGrid at 0 the measured PV power bounds the charge, so 30 kW of PV gives -30
         // although the plan would allow more.
         tou_period(0, 1);
         s.grid(0.0);
         s.measured(0.0, 30.0, 30.0);
       },
       computed([](double *p, double *t) { return ac_cal_vall_pv_power_tou(p, t, 0, 0, 0, 0, 5); }),
       {-30.0, 100.0, 2}},
  });
}

// These rows check the switching commands as well as the power, since the island keeps its balance
// by starting the diesel, shedding load or stopping the PCS.
TEST_F(AcStrategies, OffGridAndDiesel) {
  auto off = computed([](double *p, double *t) {
    ac_cal_off_pv_power(p, t);
    return kAnyDirection;
  });
  // An island whose battery takes 40 kW; the load connected, every PCS on.
  auto island = [](STATE_BATTERY battery, int diesel, int breaker) {
    return [=](AcStrategySite &) {
      // The 40 kW the battery can take is the PV target expected in the rows that keep the PV
      // running.
      ctl().charge_max_set = -40.0;
      microgrid_data.battery_sta = battery;
      microgrid_cfg.en_diesel_generator = diesel;
      microgrid_cfg.en_lcb = breaker;
      // The load breaker and the PCS start commanded on, so that a later 0 shows a real shed or
      // stop. In the rows without a load breaker the expected 1 is this starting value, left
      // alone.
      io().info.dido_ctrl.lcb_ctrl = 1;
      update_pcs_switch(&dev_info_all, 1);
    };
  };
  auto commands = [](int dg, int lcb, int onoff) {
    // Both the site's and the cabinet's on/off command are compared, because a stop has to reach
    // the cabinet as well as the site-wide value.
    return [=](AcStrategySite &s) {
      EXPECT_EQ(io().info.dido_ctrl.DG_ctrl.load(), dg) << "diesel";
      EXPECT_EQ(io().info.dido_ctrl.lcb_ctrl.load(), lcb) << "load breaker";
      EXPECT_EQ(ctl().onoff.load(), onoff) << "site on/off";
      EXPECT_EQ(s.cab().cab_ctrl.onoff.load(), onoff) << "cabinet on/off";
    };
  };
  run({
      {"normal battery with a load breaker: the load reconnected on every cycle",
       [&](AcStrategySite &s) {
         island(STATE_OR, 0, 1)(s);
         double p = 0, t = 0;
         // A first cycle runs with the load already connected; then the command is dropped by
         // hand. The row's step must close it again although the battery state has not changed in
         // between.
         ac_cal_off_pv_power(&p, &t);
         io().info.dido_ctrl.lcb_ctrl = 0;
       },
       off, {5.0, 40.0}, commands(0, 1, 1)},
      {"empty, diesel allowed: the diesel starts", island(STATE_EMPTY, 1, 1), off, {5.0, 40.0}, commands(1, 1, 1)},
      {"empty, diesel forbidden by the period, load breaker: the load is shed",
       [&](AcStrategySite &s) {
         island(STATE_EMPTY, 1, 1)(s);
         tou_period(1, 0);
       },
       off, {5.0, 40.0}, commands(0, 0, 1)},
      {"empty, diesel forbidden (no period), no load breaker: every PCS stops with request 0",
       [&](AcStrategySite &s) {
         island(STATE_EMPTY, 1, 0)(s);
         // Strategy 5 is selected without tou_period(), so this row supplies no period that could
         // permit the diesel.
         ctl().choose_func = 5;
       },
       off, {0.0, 40.0}, commands(0, 1, 0)},
      {"low SOC not yet empty, diesel forbidden: nothing is done",
       [&](AcStrategySite &s) {
         island(STATE_OR, 1, 1)(s);
         tou_period(1, 0);
         // The floor of 15 lies below the diesel's start level of 20, but the battery state is not
         // empty. With the diesel forbidden, the load must stay connected and the PCS must stay
         // on.
         microgrid_data.SOC_floor = 15.0;
         ctl().dg_boot_soc = 20.0;
       },
       off, {5.0, 40.0}, commands(0, 1, 1)},
      {"empty without diesel or load breaker: every PCS stops with request 0", island(STATE_EMPTY, 0, 0), off,
       {0.0, 40.0}, commands(0, 1, 0)},
      {"full battery: the PV stops", island(STATE_FULL, 0, 1), off, {5.0, 0.0}, commands(0, 1, 1)},
      {"off-grid step on the off-grid window: a cabinet above its maximum takes no PV",
       [](AcStrategySite &s) {
         // The cabinet's 50 % is above this window's maximum of 45 %, so the step must bring the
         // charge limit down to 0, and the PV target with it.
         ctl().SOC_max_netdead = 45.0;
         s.cab().cab_data.SOC_average = 50.0;
       },
       handed([] { start_ac_off_grid_strategy(); }), {5.0, 0.0},
       [](AcStrategySite &s) {
         EXPECT_EQ(ctl().charge_max_set.load(), 0.0);
         EXPECT_NEAR(s.cab_request(), 5.0, 1e-9);
       }},
      {"diesel: the battery charges with what the generator spares below its rating",
       [](AcStrategySite &) {
         // The generator spares 100 - 10 - 50 = 40 kW, expected as a charge of -40.
         dev_info_all.meter_dg.dev[0].info.meter_dg_data.act_power = 50.0;
         ctl().dg_rated_power = 100.0;
         ctl().DgDiff = 10.0;
       },
       computed(ac_cal_cf_pv_power), {-40.0, 0.0, 2}},
      {"diesel with every cabinet full: request 0 and the diesel off",
       [](AcStrategySite &) {
         dev_info_all.meter_dg.dev[0].info.meter_dg_data.act_power = 50.0;
         ctl().dg_rated_power = 100.0;
         // A charge limit of 0 stands for full cabinets here; the generator still has the power to
         // spare of the row before. The diesel starts commanded on, so the 0 checked below is a
         // real switch-off.
         ctl().charge_max_set = 0.0;
         microgrid_cfg.en_diesel_generator = 1;
         io().info.dido_ctrl.DG_ctrl = 1;
       },
       handed(ac_start_cf_process), {0.0, 0.0},
       [](AcStrategySite &) { EXPECT_EQ(io().info.dido_ctrl.DG_ctrl.load(), 0); }},
  });
}

}  // namespace
