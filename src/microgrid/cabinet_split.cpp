/*
 * Divides one site power over the cabinets, giving them an expected PCS power (negative charges)
 * and an MPPT target. The sign of bms_exp_power puts a cabinet in the charging, discharging or
 * resting class, and the passes treat the classes differently. A discharge request runs the PCS
 * pass first, because the MPPT results are capped by the new expected powers. Charge and rest
 * requests run the PV regulation first, because the PCS pass reads its MPPT targets, and finish
 * with a pass that corrects those targets. The steps hand values on through pcs_exp_power and
 * mppt_exp_power in the shared model, so their order is part of the result.
 */
#include "microgrid/cabinet_split.h"

#include <algorithm>
#include <cmath>

#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/distribution.h"
#include "microgrid/iterators.h"
#include "microgrid/power_bounds.h"
#include "microgrid/pv_regulation.h"
#include "platform/log.h"
#include "settings/usercfg.h"

namespace microgrid {

namespace {


// Appends to the DC engine's trace buffer once the engine made it.
#define SPLIT_TRACE(...)                                              \
  do {                                                                \
    if (micro_log != nullptr) UD_log_sprintf(micro_log, __VA_ARGS__); \
  } while (0)

enum class Wish { charging, discharging, resting };

// The cabinet's inputs, an unknown value read as 0.
double bms_of(const cabinet_inside_t &c) { return finite_or_0(c.cab_ctrl.bms_exp_power.load()); }
double pv_of(const cabinet_inside_t &c) { return finite_or_0(c.cab_data.mppt_out_power.load()); }
double output_of(const cabinet_inside_t &c) { return finite_or_0(c.cab_data.pcs_output_power.load()); }
double dmax_of(const cabinet_inside_t &c) { return finite_or_0(c.cab_ctrl.pcs_discharge_max_set.load()); }
double cmax_of(const cabinet_inside_t &c) { return finite_or_0(c.cab_ctrl.pcs_charge_max_set.load()); }
double expected_of(const cabinet_inside_t &c) {
  return finite_or_0(c.cab_ctrl.pcs_exp_power.load(std::memory_order_acquire));
}
void set_expected(cabinet_inside_t &c, double v) {
  // The release store pairs with the acquire load in expected_of, so a thread that reads the new
  // value there also sees what was written before it.
  c.cab_ctrl.pcs_exp_power.store(finite_or_0(v), std::memory_order_release);
}

Wish wish_of(const cabinet_inside_t &c) {
  const double b = bms_of(c);
  // An unknown wish was read as 0 and therefore counts as resting.
  return b < 0.0 ? Wish::charging : b > 0.0 ? Wish::discharging : Wish::resting;
}

int cabinet_count() { return std::clamp(dev_info_all.cabinet_info.num, 0, kCabinetMax); }

// A sum over the cabinets of one class (any class when wish is null).
template <class Value>
double sum_of(const Wish *wish, Value value) {
  double s = 0.0;
  each_cabinet([&](int, const cabinet_inside_t &c) {
    if (wish == nullptr || wish_of(c) == *wish) s += value(c);
  });
  return s;
}
constexpr Wish kCharging = Wish::charging;
constexpr Wish kDischarging = Wish::discharging;
constexpr Wish kResting = Wish::resting;

// Traces the entry's headline; true (with the ERR line) without a cabinet.
bool without_cabinet(const char *headline) {
  SPLIT_TRACE("%s", headline);
  if (cabinet_count() > 0) return false;
  EMS_LOG(LOG_ERR, "Multi_cabinet_power_distribution: not find cab");
  return true;
}

// The run a callback works on.
Photovoltaic_power_adjust *run_of(void *arg) { return static_cast<Photovoltaic_power_adjust *>(arg); }

// One regulation run across the cabinets: each enters through fill, and
// after the run every result is handed out through apply. A failed run
// (logged by the regulation) leaves the MPPT targets as they were.
void regulate_cabinets(double target, cab_arg_func_t fill, cab_arg_func_t apply) {
  Photovoltaic_power_adjust run;
  Photovoltaic_adjust_init(&run, finite_or_0(target), microgrid_ctrl.mppt_eq.load(), microgrid_ctrl.mppt_eq_tl.load(),
                           microgrid_ctrl.mppt_eq_rt.load(), cabinet_count());
  // num serves as the cursor of both traversals: fill advances it per stored unit, and it is
  // rewound before apply. The two callbacks must take one slot per cabinet in the same order, or
  // results land on the wrong cabinet.
  run.num = 0;
  traverse_cab_dev_func_arg(fill, &run);
  if (Photovoltaic_regulation_algorithm(&run) != 0) return;
  run.num = 0;
  traverse_cab_dev_func_arg(apply, &run);
}

// Stores the next unit of a run; false past the table.
bool enter_unit(void *arg, double output) {
  Photovoltaic_power_adjust *run = run_of(arg);
  if (run == nullptr) return false;
  const int n = run->num;
  // The units get equal weights, 0.25 each with four cabinets. The entries turn away a count of 0
  // before a run starts, which keeps this division defined.
  if (Photovoltaic_adjust_info_set_data(run, finite_or_0(output), 1.0 / cabinet_count(), n) != 0) return false;
  run->num = n + 1;
  return true;
}

// The next unit's result; false past the table.
bool next_result(void *arg, double *result) {
  Photovoltaic_power_adjust *run = run_of(arg);
  if (run == nullptr || run->num < 0 || static_cast<std::size_t>(run->num) >= run->info.size()) return false;
  *result = finite_or_0(run->info[static_cast<std::size_t>(run->num)].power_set);
  ++run->num;
  return true;
}

// The export allowance the discharge split adds: only under a time-of-use
// segment of self-consumption without anti-backflow, when the charging
// cabinets' PV and charge wishes exceed the segment's allowance.
double extra_export(double charging_pv) {
  const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info;
  if (microgrid_ctrl.choose_func.load() != kStrategyTou || tou == nullptr ||
      tou->strategy.load() != kTouSelfConsumption || microgrid_ctrl.en_anti_reflux.load() != 0)
    return 0.0;
  const double wishes = sum_of(nullptr, [](const cabinet_inside_t &c) { return std::min(bms_of(c), 0.0); });
  const double d = std::max(charging_pv - wishes, 0.0);
  const double allowance = tou->SurplusToGrid.load();
  // The result is the whole allowance or nothing, not the excess. With 30 kW of charging PV and
  // wishes of -40 kW, d is 70: an allowance of 50 returns 50, an allowance of 80 returns 0.
  return d > allowance ? allowance : 0.0;
}

// The MPPT target after the charge and rest passes.
double mppt_after_pass(const cabinet_inside_t &c) {
  const double b = bms_of(c);
  const double v = finite_or_0(c.cab_ctrl.mppt_exp_power.load()) - b;
  switch (wish_of(c)) {
    case Wish::discharging:
      return 0.0;
    case Wish::charging:
      // Limits the PV to what the battery takes plus what the PCS passes on. With b = -50 and an
      // expected power of -15, the cap is 35: 35 kW of PV and 15 kW through the PCS make up the 50
      // kW charge.
      return std::min(v, expected_of(c) - b);
    case Wish::resting:
      break;
  }
  // A resting cabinet has b = 0, so v is still the regulated target here; the negated charge limit
  // caps it.
  return std::min(v, -finite_or_0(c.cab_ctrl.pcs_charge_max_actual.load()));
}

// The charge and rest splits: MPPT targets from the regulation towards
// target (less the charging cabinets' expected power, in whole kW for the
// rest split), then the charge pass.
void charge_split(double release, double charge_limit, bool rest) {
  traverse_cab_dev_func(mppt_power_reset);
  // Read before cab_pcs_chargpower overwrites these values, so x holds the expected powers stored
  // before this split.
  const double x = sum_of(&kCharging, expected_of);
  // Both terms are cut towards zero separately: a release of 5.7 and x = -10.4 give 5 + 10 = 15,
  // where the charge split would use 16.1.
  const double target = rest ? std::trunc(release) - std::trunc(x) : release - x;
  regulate_cabinets(target, cab_charge_info_set_data_callback, cab_charge_info_set_mppt_power_callback);
  SPLIT_TRACE("\nPCS期望功率:");
  cab_pcs_chargpower(release, charge_limit);
  if (rest) SPLIT_TRACE("\n柜光伏总需求:");
  // Must come last: it sets the MPPT target of discharging cabinets to 0, while cab_pcs_chargpower
  // still needs their regulated target as the expected power.
  traverse_cab_dev_func(cabinet_mppt_and_bms_power_set);
}

}  // namespace

// ---- entries -------------------------------------------------------------------------

int Multi_cabinet_power_distribution(double power) {
  if (without_cabinet("\n直流多柜光伏动态调度算法:放电调度算法")) return -1;
  power = finite_or_0(power);
  SPLIT_TRACE("\nPCS期望放电:");
  const double charging_pv = sum_of(&kCharging, pv_of);
  // Has to precede the regulation, whose apply callback caps the MPPT targets with the expected
  // powers stored here. The extra export raises only this PCS split, not the regulation target
  // below.
  cab_pcs_dispower(power + extra_export(charging_pv));
  SPLIT_TRACE("\n柜光伏总需求:");
  regulate_cabinets(power + charging_pv, info_set_data_callback, info_set_mppt_power_callback);
  return 0;
}

int Multi_cabinet_power_distribution_charge(double exp_power, double charge_max) {
  if (without_cabinet("\n直流多柜光伏动态调度算法:充电调度算法")) return -1;
  charge_split(finite_or_0(exp_power), finite_or_0(charge_max), false);
  return 0;
}

int Multi_cabinet_power_distribution_stewing(double power) {
  if (without_cabinet("\n直流多柜光伏动态调度算法:静置调度算法")) return -1;
  // A charge limit of 0 keeps the scaled shares of the charging cabinets from adding up to a net
  // charge: shares of -30 and -20 both become 0.
  charge_split(finite_or_0(power), 0.0, true);
  return 0;
}

// ---- cabinet passes ----------------------------------------------------------------

void cab_pcs_dispower(double pcs_power) {
  const double p = finite_or_0(pcs_power);
  const double a = sum_of(nullptr, dmax_of);
  const double dd = sum_of(&kDischarging, dmax_of);
  const double cd = sum_of(&kCharging, dmax_of);
  const double cm = sum_of(&kCharging, pv_of);
  const double im = sum_of(&kResting, pv_of);
  const double mall = cm + im;
  // What remains of the request after the resting cabinets' PV; charging cabinets serve it first,
  // up to cd, and discharging ones take the rest.
  const double d = p - im;
  each_cabinet([&](int i, cabinet_inside_t &c) {
    const double m = pv_of(c);
    const double dmax = dmax_of(c);
    double e = 0.0;
    if (p >= mall) {
      // Each cabinet passes on its own PV and adds a part of the remainder by discharge limit. For
      // two charging or resting cabinets with PV 20 and 10, equal limits of 100 and p = 100, the
      // remainder 70 splits evenly, giving 55 and 45. The floor of 1 avoids dividing by zero when
      // all limits are 0.
      e = m + (p - mall) * dmax / std::max(a, 1.0);
    } else {
      switch (wish_of(c)) {
        case Wish::resting:
          e = im == 0.0 ? 0.0 : std::min(p * m / im, m);
          break;
        case Wish::charging:
          // Below 0 the resting cabinets' PV already covers the request.
          if (d < 0.0 || im > p)
            e = 0.0;
          else if (d < cd)
            e = cm == 0.0 ? d * dmax / cd : d * m / cm;
          else
            e = dmax;
          break;
        case Wish::discharging:
          e = d < cd || dd == 0.0 ? 0.0 : (d - cd) * dmax / dd;
          break;
      }
    }
    set_expected(c, e);
    e = expected_of(c);
    SPLIT_TRACE("\n cab[%d]期望功率: %f", i, e);
    BUSINESS_LOG(5, DC_ID_0015, c.no, "[直流耦合]: cab[%d]期望功率: %f", i, e);
  });
}

void cab_pcs_chargpower(double power, double charge_limit) {
  const double p = finite_or_0(power);
  // A charge limit never turns into a discharge.
  const double limit = std::min(finite_or_0(charge_limit), 0.0);
  double share[kCabinetMax] = {};
  double s_sum = 0.0;
  int n = 0;
  each_cabinet([&](int i, cabinet_inside_t &c) {
    if (wish_of(c) != Wish::charging) return;
    const double own = bms_of(c) + pv_of(c);
    set_expected(c, own);
    // Both values are normally negative, so max picks the weaker charge: a wish of -50 with 10 kW
    // of PV needs -40 from the PCS, and a limit of -30 makes the share -30.
    share[i] = std::max(cmax_of(c), own);
    s_sum += share[i];
    ++n;
  });
  // The larger value is the smaller charge, so the total exceeds neither the shares nor the limit.
  // Shares of -30 and -20 under a limit of -25 scale to -15 and -10.
  const double t = std::max(s_sum, limit);
  each_cabinet([&](int i, cabinet_inside_t &c) {
    switch (wish_of(c)) {
      case Wish::charging: {
        if (n == 0) break;
        const double v = s_sum == 0.0 ? 0.0 : share[i] / s_sum * t;
        // The first pass left the cabinet's own need in pcs_exp_power; max keeps the scaled share
        // from charging harder than that.
        set_expected(c, std::max(v, expected_of(c)));
        c.cab_ctrl.mppt_exp_power = std::min(finite_or_0(c.cab_ctrl.mppt_exp_power.load()), -bms_of(c));
        break;
      }
      case Wish::discharging:
        set_expected(c, std::min(finite_or_0(c.cab_ctrl.mppt_exp_power.load()), p));
        break;
      case Wish::resting:
        set_expected(c, std::min(pv_of(c), p));
        break;
    }
    const double e = expected_of(c);
    SPLIT_TRACE("\ncab[%d]柜期望功率: %lf", i, e);
    BUSINESS_LOG(5, DC_ID_0016, c.no, "[直流耦合]: cab[%d]期望功率: %f", i, e);
  });
}

void cab_pcs_stewing() {
  const double so = sum_of(nullptr, [](const cabinet_inside_t &c) {
    return wish_of(c) == Wish::charging ? 0.0 : output_of(c);
  });
  const double n = sum_of(&kCharging, [](const cabinet_inside_t &) { return 1.0; });
  const double own = sum_of(&kCharging, [](const cabinet_inside_t &c) { return bms_of(c) + pv_of(c); });
  const double t = std::max(own, so);
  each_cabinet([&](int, cabinet_inside_t &c) {
    switch (wish_of(c)) {
      case Wish::charging:
        // n is at least 1 in this branch, provided the cabinet's class has not changed since it
        // was counted.
        set_expected(c, std::min({expected_of(c), so / n, t / n}));
        break;
      case Wish::discharging:
        set_expected(c, c.cab_ctrl.mppt_exp_power.load());
        break;
      case Wish::resting:
        set_expected(c, pv_of(c));
        break;
    }
  });
}

// ---- per-cabinet callbacks -----------------------------------------------------------

int info_set_data_callback(cabinet_inside_t *cab, void *arg) { return enter_unit(arg, output_of(*cab)) ? 0 : -1; }

int info_set_mppt_power_callback(cabinet_inside_t *cab, void *arg) {
  double r = 0.0;
  if (!next_result(arg, &r)) return -1;
  cabinet_inside_t &c = *cab;
  const double b = bms_of(c);
  // Battery wish plus PCS output bound the PV: with r = 40, b = -20 and an expected power of 25, r
  // - b is 60 but the target becomes 45.
  const double ceiling = expected_of(c) - b;
  double v = std::min(r - b, ceiling);
  switch (wish_of(c)) {
    case Wish::discharging:
      v = 0.0;
      break;
    case Wish::charging:
      v = std::min(v, ceiling);
      break;
    case Wish::resting:
      v = std::min(v, -finite_or_0(c.cab_ctrl.pcs_charge_max_actual.load()));
      break;
  }
  c.cab_ctrl.mppt_exp_power = v;
  SPLIT_TRACE("\n cab[%s]光伏总需求: %lf", c.no, v);
  BUSINESS_LOG(5, DC_ID_0017, c.no, "[直流耦合]: cab[%s]光伏总需求: %lf", c.no, v);
  return 0;
}

int cab_charge_info_set_data_callback(cabinet_inside_t *cab, void *arg) {
  // A charging cabinet enters with 0 because charge_split already took its expected power out of
  // the target; it still fills a slot so that the results stay aligned.
  return enter_unit(arg, wish_of(*cab) == Wish::charging ? 0.0 : output_of(*cab)) ? 0 : -1;
}

int cab_charge_info_set_mppt_power_callback(cabinet_inside_t *cab, void *arg) {
  double r = 0.0;
  if (!next_result(arg, &r)) return -1;
  // Stored without the battery wish, which mppt_after_pass subtracts once the PCS pass has used
  // this value.
  cab->cab_ctrl.mppt_exp_power = r;
  return 0;
}

int cabinet_mppt_and_bms_power_set(cabinet_inside_t *cab) {
  cabinet_mppt_and_bms_power_set_dispower(cab);
  const double e = expected_of(*cab);
  SPLIT_TRACE("\ncab[%s]柜期望功率: %lf", cab->no, e);
  BUSINESS_LOG(5, DC_ID_0018, cab->no, "[直流耦合]: cab[%s]柜期望功率: %lf", cab->no, e);
  return 0;
}

int cabinet_mppt_and_bms_power_set_dispower(cabinet_inside_t *cab) {
  cab->cab_ctrl.mppt_exp_power = mppt_after_pass(*cab);
  return 0;
}

}  // namespace microgrid
