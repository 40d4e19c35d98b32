// The reactive-aware transformer limits. Each caller keeps its own filter
// (the site model holds one per use), so the smoothing of one use never
// disturbs another; all of them are stepped by the energy engine's thread.
#include "strategy/reactive_limit.h"

#include <cmath>
#include <limits>

#include "platform/log.h"

namespace {

constexpr double kTooLarge = 1e150;  // squares of larger values lose all precision or overflow
constexpr double kKeep = 0.7;        // weight of the filtered value against a new sample

}  // namespace

void update_rea_power_filter(rea_power_filter_t *f, double raw) {
  if (f == nullptr) return;
  if (!std::isfinite(raw)) {
    EMS_LOG(LOG_WARNING, "grid_rea_power %f is not a number, grid_rea_power_flt %f kept", raw,
            f->grid_rea_power_flt);
    return;
  }
  if (f->inited == 0) {
    f->grid_rea_power_flt = raw;
    f->inited = 1;
    return;
  }
  f->grid_rea_power_flt = kKeep * f->grid_rea_power_flt + (1.0 - kKeep) * raw;
  EMS_LOG(LOG_INFO, "calc grid_rea_power_flt %f according to grid_rea_power %f", f->grid_rea_power_flt, raw);
}

double calc_available_active_power(double appower_cap, double repower) {
  // Written so that a NaN, an infinity or a huge negative value fails it too:
  // none of them may reach a limit.
  if (!(std::fabs(appower_cap) <= kTooLarge && std::fabs(repower) <= kTooLarge)) {
    EMS_LOG(LOG_WARNING, "appower_cap or repower too large, cap %f, rep %f", appower_cap, repower);
    return 0.0;
  }
  const double d = appower_cap * appower_cap - repower * repower;
  if (d < 0) {
    EMS_LOG(LOG_ERR, "this scenario should not happen, appower_cap %f, repower %f", appower_cap, repower);
    return 0.0;
  }
  return std::sqrt(d);
}

int calc_active_power_limits(rea_power_filter_t *f, double pmlmax, double pmlmax_target, double grid_rea_power,
                             active_power_result_t *out) {
  if (f == nullptr || out == nullptr) return -1;
  update_rea_power_filter(f, grid_rea_power);
  // A filter without a usable sample knows no reactive power: the ceilings
  // fall to 0 (as for any impossible input) rather than assume none.
  const double q = f->inited != 0 ? f->grid_rea_power_flt : std::numeric_limits<double>::quiet_NaN();
  out->limit = calc_available_active_power(pmlmax, q);
  out->target = calc_available_active_power(pmlmax_target, q);
  return 0;
}
