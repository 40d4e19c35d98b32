/*
 * Decides in each call whether a set-point or on/off command may go out now, and writes it to the
 * device if so. The two power senders reject non-finite values, then apply a shared pacing rule to
 * the caller's last value and time, then write and trace. On/off switching is paced apart from
 * them, by a timestamp kept in the charger's own record.
 */
#include "microgrid/senders.h"

#include <cmath>

#include "adapter/pe.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace microgrid {

namespace {

// The comparison is inclusive: 4000 ms after the last attempt is still held, 4001 ms passes.
constexpr int64_t kOnOffSpacingMs = 4000;

// The pacing rule shared by both senders: SEND_DONE when the value may go
// out now.
int pace(double power_exp, double last_power, int64_t last_time_ms, int adjust_time, int overtime) {
  const int64_t elapsed = static_cast<int64_t>(vb::clock().mono_ms()) - last_time_ms;
  const bool same = power_exp == last_power;
  // With adjust_time 2 and overtime 60, a changed value is held at 1.5 s and sent at 2 s, while an
  // unchanged one waits until 60 s. Widening before the multiplication keeps large settings from
  // overflowing int.
  if (elapsed < static_cast<int64_t>(adjust_time) * 1000 ||
      (same && elapsed < static_cast<int64_t>(overtime) * 1000))
    return same ? SEND_HELD_SAME : SEND_HELD_CHANGED;
  return SEND_DONE;
}

// power_exp over the three phases: a discharge by the site's per-phase
// set-points, a charge or idle evenly.
void phase_split(double power_exp, double out[3]) {
  if (power_exp > 0) {
    double w[3];
    double total = 0.0;
    for (int i = 0; i < 3; ++i) {
      w[i] = microgrid_ctrl.pcs_exp_phasepower[i].load();
      // One NaN weight would otherwise make the total, and so all three phases, NaN.
      if (!std::isfinite(w[i])) w[i] = 0.0;
      total += w[i];
    }
    // The set-points act as weights: 30 kW over 10, 20 and 30 gives 5, 10 and 15 kW. A zero total
    // yields zeros instead of a division by zero.
    for (int i = 0; i < 3; ++i) out[i] = total != 0.0 ? power_exp * w[i] / total : 0.0;
    EMS_LOG(LOG_NOTICE, "放电，三相均衡，exp_aphase %lf, exp_bphase %lf, exp_cphase %lf", w[0], w[1], w[2]);
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] = power_exp / 3.0;
  EMS_LOG(LOG_NOTICE, "<0 充电 / =0静置，不考虑三相均衡，直接取均值");
}

void trace_send(const char *dev, double power_exp) {
  if (micro_log != nullptr) UD_log_sprintf(micro_log, "\n设备<%s>下发功率:%lf\n", dev, power_exp);
}

// Must run before pace(): NaN compares unequal to everything, so it would count as a changed value
// and go out once the spacing had passed.
bool sendable(const char *dev, double power_exp) {
  if (dev == nullptr) return false;
  if (std::isfinite(power_exp)) return true;
  EMS_LOG(LOG_ERR, "set-point %f of device %s is not a number: not sent", power_exp, dev);
  return false;
}

}  // namespace

int set_power_pcs_dev(const char *dev, double power_exp, double last_power, int64_t last_time_ms, int adjust_time,
                      int overtime) {
  if (!sendable(dev, power_exp)) return SEND_HELD_CHANGED;
  const int r = pace(power_exp, last_power, last_time_ms, adjust_time, overtime);
  if (r != SEND_DONE) return r;
  if (microgrid_ctrl.EnPhaseCtrl.load() == 0) {
    pe_set_power(dev, power_exp);
  } else {
    double phase[3];
    phase_split(power_exp, phase);
    EMS_LOG(LOG_NOTICE, "PCS %s, aphase %lf, bphase %lf, cphase %lf", dev, phase[0], phase[1], phase[2]);
    pe_set_value(dev, "set_power_A", phase[0]);
    pe_set_value(dev, "set_power_B", phase[1]);
    pe_set_value(dev, "set_power_C", phase[2]);
  }
  trace_send(dev, power_exp);
  return SEND_DONE;
}

int set_power_mppt_dev(const char *dev, double power_exp, double last_power, int64_t last_time_ms, int adjust_time,
                       int overtime) {
  if (!sendable(dev, power_exp)) return SEND_HELD_CHANGED;
  const int r = pace(power_exp, last_power, last_time_ms, adjust_time, overtime);
  if (r != SEND_DONE) return r;
  BUSINESS_LOG(5, DC_ID_0009, dev, "[直流耦合]: 设备<%s>下发功率:%lf", dev, power_exp);
  pe_set_power(dev, power_exp);
  trace_send(dev, power_exp);
  return SEND_DONE;
}

int set_mppt_onoff_by_power(_mppt_t *mppt, int bms_charge_enabled) {
  if (mppt == nullptr) return 0;
  const int64_t now = static_cast<int64_t>(vb::clock().mono_ms());
  mppt_ctrl_t &ctrl = mppt->info.mppt_ctrl;
  if (now - ctrl.last_onoff_time.load() <= kOnOffSpacingMs) return 0;
  // Stamped before the state is read, so an attempt that fails to read it or finds nothing to
  // switch also uses up the spacing.
  ctrl.last_onoff_time = now;
  const int state = pe_get_onoff(mppt->no);
  if (state < 0) return 0;
  const bool want_on = ctrl.power_set.load() != 0.0 && bms_charge_enabled == 1;
  if (!want_on && state == 1)
    pe_set_onoff(mppt->no, 0);
  else if (want_on && state == 0)
    pe_set_onoff(mppt->no, 1);
  return 0;
}

int test_pcs_set_power(cabinet_inside_t *cab, double power) {
  if (cab == nullptr) return 0;
  const double v = power * cab->cab_cfg.scale.load();
  // A non-finite product leaves the previous set-point in force; 100 kW at scale 0.25 stores 25.
  if (std::isfinite(v)) cab->cab_ctrl.pcs_exp_power.store(v, std::memory_order_release);
  return 0;
}

}  // namespace microgrid
