// Small helpers the standard strategies share: their tag reads, their
// clock in whole seconds, the K3 share and the percentage settings.
#pragma once

#include <cstdint>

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

}  // namespace vb::strategy::util
