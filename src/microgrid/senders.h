// Paced set-point senders of the DC site: a PCS or MPPT charger is written
// only when its value changed and its minimum spacing has passed, or when
// its resend period has run out. A PCS set-point is split over the three
// phases under per-phase control ("EMS.EnableSinglePhaseReverse"). All
// writes go through the power-equipment facade.
//
// The senders keep no state of their own: the caller keeps the time and
// value of the last send in the device entry (last_time, last_set_power)
// and stores them when a sender returns 0. A value that is not a finite
// number is never sent.
//
// They run on the DC engine thread that owns the model.
#pragma once

#include <cstdint>

#include "microgrid/model/model.h"

namespace microgrid {

// Results of the paced senders.
enum send_result_t { SEND_DONE = 0, SEND_HELD_CHANGED = 1, SEND_HELD_SAME = 2 };

// Sends power_exp (kW) to the PCS dev unless the pacing holds it: held
// while less than adjust_time seconds have passed since last_time_ms (the
// monotonic milliseconds of the last send), or while power_exp equals
// last_power and less than overtime seconds have passed (a negative
// overtime resends whenever the spacing allows). SEND_DONE when sent;
// SEND_HELD_CHANGED when held although it differs from last_power (also
// for a value that is not a number), SEND_HELD_SAME when held and
// unchanged.
int set_power_pcs_dev(const char *dev, double power_exp, double last_power, int64_t last_time_ms, int adjust_time,
                      int overtime);
// The same for an MPPT charger.
int set_power_mppt_dev(const char *dev, double power_exp, double last_power, int64_t last_time_ms, int adjust_time,
                       int overtime);

// Switches the charger on or off by its target, at most once per 5 s
// (more than 4 s after its last_onoff_time, which is then set): off when
// power_set is 0 or bms_charge_enabled is not 1, else on; written only when
// the charger reports the opposite state, left alone when its state cannot
// be read. 0.
int set_mppt_onoff_by_power(_mppt_t *mppt, int bms_charge_enabled);

// The cabinet's pcs_exp_power = power x cab_cfg.scale (nothing stored when
// that is not a number). 0.
int test_pcs_set_power(cabinet_inside_t *cab, double power);

}  // namespace microgrid
