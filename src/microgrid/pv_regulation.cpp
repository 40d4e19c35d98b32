/*
 * Spreads PV switching and power commands over the devices of the model, and computes balanced
 * targets for the units of a caller's record. The two ph_ callbacks choose their walk by site
 * mode: each_pv over the AC list, each_mppt over the chargers nested in the DC cabinets. The
 * regulation is a separate path: Photovoltaic_adjust_init sizes the table,
 * Photovoltaic_adjust_info_set_data fills it unit by unit, and Photovoltaic_regulation_algorithm
 * turns it into power_set. The init has to come first, since it wipes the table and the other two
 * refuse an empty one.
 */
#include "microgrid/pv_regulation.h"

#include <algorithm>
#include <cmath>

#include "adapter/pe.h"
#include "microgrid/model/model.h"
#include "platform/log.h"
#include "settings/cabinet.h"

namespace microgrid {

namespace {

// The lists hold at most their capacity, whatever a count says.
int clamp_count(int n, int max) { return std::clamp(n, 0, max); }

// The cabinets of the site in model order; fn(cabinet, mppt) for each MPPT.
template <class Fn>
void each_mppt(Fn fn) {
  const Cabinet_t &cabs = dev_info_all.cabinet_info;
  const int count = clamp_count(cabs.num, kCabinetMax);
  for (int c = 0; c < count; ++c) {
    cabinet_inside_t *cab = cabs.cabinet_inside[c];
    if (cab == nullptr) continue;
    const int n = clamp_count(cab->mppt.num, kDevListMax);
    for (int m = 0; m < n; ++m) fn(*cab, cab->mppt.dev[m]);
  }
}

template <class Fn>
void each_pv(Fn fn) {
  const int n = clamp_count(dev_info_all.pv.num, kDevListMax);
  for (int i = 0; i < n; ++i) fn(dev_info_all.pv.dev[i]);
}

bool has_units(const Photovoltaic_power_adjust *arg) {
  // num can be changed after the init, so it is checked against the table; a larger num would send
  // the loops past the table's end.
  return arg != nullptr && arg->num > 0 && !arg->info.empty() &&
         static_cast<std::size_t>(arg->num) <= arg->info.size();
}

// Runs before anything is written, so a refused run leaves the record as it was. A NaN would fail
// the comparisons and spread through the sums into power_set.
bool finite_inputs(const Photovoltaic_power_adjust &arg) {
  if (!std::isfinite(arg.exp_power) || !std::isfinite(arg.Step_value) || !std::isfinite(arg.Pulse_peak) ||
      !std::isfinite(arg.Balanced_step))
    return false;
  for (int i = 0; i < arg.num; ++i)
    if (!std::isfinite(arg.info[i].output_power) || !std::isfinite(arg.info[i].k)) return false;
  return true;
}

}  // namespace

int ph_set_onoff_callback(int onoff) {
  int ret = 0;
  switch (microgrid_cfg.mode_microgrid.load()) {
    case MODE_MICROGRID_AC:
      each_pv([&](const _pv_t &pv) {
        ret |= pe_set_onoff(pv.no, onoff);
        EMS_LOG(LOG_NOTICE, "Set pv %s onoff %d", pv.no, onoff);
      });
      break;
    case MODE_MICROGRID_DC:
      each_mppt([&](const cabinet_inside_t &cab, const _mppt_t &mppt) {
        ret |= pe_set_onoff(mppt.no, onoff);
        EMS_LOG(LOG_NOTICE, "Cab %s, Set mppt %s onoff %d", cab.no, mppt.no, onoff);
      });
      break;
    default:
      break;
  }
  return ret;
}

int ph_set_power_callback(double power) {
  const int mode = microgrid_cfg.mode_microgrid.load();
  if (mode != MODE_MICROGRID_AC && mode != MODE_MICROGRID_DC) return 0;
  if (!std::isfinite(power)) {
    EMS_LOG(LOG_ERR, "PV power set-point %f is not a number: not sent", power);
    return -1;
  }
  int ret = 0;
  if (mode == MODE_MICROGRID_AC) {
    // Stored before the devices are counted, so the set-point is kept even when the list is empty.
    microgrid_ctrl.pv_exp_power = power;
    const int n = clamp_count(dev_info_all.pv.num, kDevListMax);
    if (n == 0) return 0;
    const double each = power / n;
    each_pv([&](const _pv_t &pv) {
      ret |= pe_set_power(pv.no, each);
      EMS_LOG(LOG_NOTICE, "Set pv %s power %f", pv.no, each);
    });
    return ret;
  }
  // The count spans all cabinets because the split is per MPPT: 60 kW over cabinets with two and
  // one gives 20 kW each.
  int n = 0;
  each_mppt([&](const cabinet_inside_t &, const _mppt_t &) { ++n; });
  if (n == 0) return 0;
  const double each = power / n;
  each_mppt([&](const cabinet_inside_t &cab, const _mppt_t &mppt) {
    pe_set_power(mppt.no, each);
    EMS_LOG(LOG_NOTICE, "Cab %s, Set mppt %s power %f", cab.no, mppt.no, each);
  });
  return 0;
}

int Photovoltaic_adjust_init(Photovoltaic_power_adjust *info, double exp_power, double step_value,
                             double pulse_peak, double Balanced_step, int num) {
  if (info == nullptr) {
    EMS_LOG(LOG_ERR, "info_data_err");
    return -1;
  }
  info->exp_power = exp_power;
  info->Step_value = step_value;
  info->Pulse_peak = pulse_peak;
  info->Balanced_step = Balanced_step;
  info->num = num;
  info->info.assign(static_cast<std::size_t>(std::max(num, 0)), Photovoltaic_info{});
  return 0;
}

int Photovoltaic_adjust_info_set_data(Photovoltaic_power_adjust *info, double output_power, double k, int n) {
  // n equal to num passes, so a caller with a running count can write slot n before raising num;
  // the table size is the hard bound.
  if (info == nullptr || info->info.empty() || n < 0 || n > info->num ||
      static_cast<std::size_t>(n) >= info->info.size())
    return -1;
  info->info[n].output_power = output_power;
  info->info[n].k = k;
  return 0;
}

int Photovoltaic_regulation_algorithm(Photovoltaic_power_adjust *arg) {
  if (!has_units(arg) || !finite_inputs(*arg)) {
    EMS_LOG(LOG_ERR, "info_data_err");
    return -1;
  }
  const int num = arg->num;
  Photovoltaic_info *units = arg->info.data();
  int n0 = 0;        // units below their share
  double p1 = 0.0;   // output of the units at or above their share
  double pall = 0.0; // output of every unit
  for (int i = 0; i < num; ++i) {
    Photovoltaic_info &u = units[i];
    if (u.output_power < arg->exp_power * u.k) {
      u.Sle = 0;
      ++n0;
    } else {
      u.Sle = 1;
      p1 += u.output_power;
    }
    pall += u.output_power;
  }

  // Whole kilowatts compare, so a fraction below the target does not raise.
  if (std::trunc(pall) < std::trunc(arg->exp_power)) {
    // With a target of 100, a total of 70 and three units the step is 10 each; a Step_value of 8
    // lowers it to 8 and a Pulse_peak of 15 to 5.
    double step = (arg->exp_power - pall) / num;
    step = std::min(step, arg->Step_value);
    step = std::min(step, arg->Pulse_peak / num);
    step = std::min(step, arg->Step_value);
    for (int i = 0; i < num; ++i) units[i].power_set = units[i].output_power + step;
    return 0;
  }

  // At or above the target: the units below their share catch up, the
  // others give back the excess in proportion to their output.
  const double excess = pall - arg->exp_power;
  for (int i = 0; i < num; ++i) {
    Photovoltaic_info &u = units[i];
    if (u.Sle == 0) {
      // n0 cannot be 0 here, since this unit was counted in it.
      const double step = std::min({arg->Balanced_step, arg->Pulse_peak / n0, arg->Step_value});
      u.power_set = std::min(u.output_power + step, arg->exp_power);
    } else {
      // With a target of 100, weights of 0.5 and outputs of 80 and 40, excess is 20 and p1 is 80:
      // the first unit drops to 60 while the second climbs by its step. p1 is 0 when the units at
      // their share deliver nothing.
      const double share = p1 == 0.0 ? 0.0 : (u.output_power / p1) * excess;
      u.power_set = u.output_power - share;
    }
  }
  return 0;
}

}  // namespace microgrid
