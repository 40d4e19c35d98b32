// Small helpers the standard strategies and their controllers share: their
// tag reads, their clock in whole seconds, the K3 share, the percentage
// settings, the bounds of a set-point and the output cadence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

// The line of a percentage setting out of range (the log takes literal formats).
#define VB_STRATEGY_SETTING_ERROR(name, value) \
  EMS_LOG(LOG_ERR, "function: ems_stratagy_period_ctrl : 输入参数非常规g_usercfg_variant." name " = %d!", \
          static_cast<int>(value))

namespace vb::strategy::util {

inline double ems_float(const char *tag) { return dev_get_dev_tag_float("EMS", tag); }
inline int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }
inline double grid_float(const char *tag) { return dev_get_dev_tag_float("GRID_METER", tag); }

// Whole seconds of the monotonic clock.
inline int64_t now_s() { return static_cast<int64_t>(vb::clock().mono_ms() / 1000); }

// K3 over K3 plus the summed K3 of others; 0 when K3 is 0 (or the sum
// leaves nothing to divide by).
inline double k3_share(int k3, double others) {
  const double all = k3 + others;
  return k3 == 0 || all == 0 ? 0.0 : k3 / all;
}

// A percentage setting as a fraction; false outside 0 to 1.
inline bool fraction_of(int percent, double *out) {
  *out = percent / 100.0;
  return *out >= 0 && *out <= 1;
}
// The same in single precision, as the charge periods compute it.
inline bool fraction_of_f(int percent, double *out) {
  const float f = static_cast<float>(percent) / 100.0f;
  *out = f;
  return f >= 0.0f && f <= 1.0f;
}

// ---- set-points ----------------------------------------------------------------------------------

inline bool all_finite(std::initializer_list<double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// A bound that is not a number allows no power on its side.
inline double usable_bound(double b) { return std::isfinite(b) ? b : 0.0; }

// A discharge is capped by hi, a charge by lo; 0 stays 0.
inline double sign_clamp(double e, double hi, double lo) {
  if (e > 0) return std::min(e, hi);
  if (e < 0) return std::max(e, lo);
  return e;
}

// When a strategy hands its set-point to the PCS: once "Adjpreriod" whole
// seconds have passed since the last regular output, and at once when the
// set-point lowers a discharge while the site exports (a decrease toward 0
// is always safe to send early). An early output leaves the regular
// cadence as it was.
class OutputCadence {
 public:
  // The cadence starts now.
  OutputCadence() : time_last_(now_s()) {}

  // Whether set_point goes out this pass. exporting: the grid reading shows
  // export while the strategy discharges; pcs_power: the PCS power
  // measured, the reference while nothing has been sent.
  bool due(double set_point, bool exporting, double pcs_power) {
    const int64_t now = now_s();
    if (now - time_last_ > ems_int("Adjpreriod")) {
      time_last_ = now;
      return true;
    }
    return exporting && set_point >= 0 && set_point < sent_.value_or(pcs_power);
  }
  // The set-point went out.
  void sent(double set_point) { sent_ = set_point; }

 private:
  int64_t time_last_;  // whole seconds of the monotonic clock
  std::optional<double> sent_;
};

}  // namespace vb::strategy::util
