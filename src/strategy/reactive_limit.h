// The transformer ceilings turned into active power for the reactive load of
// the moment: a transformer is rated in apparent power, so the active power
// it may carry shrinks as the reactive power grows. The grid meter's
// reactive power is smoothed first so that the ceilings do not jump with
// every reading.
#pragma once

#include "microgrid/model/model.h"

// Active power (kW) allowed under the apparent-power ceiling and under the
// apparent-power target.
struct active_power_result_t {
  double limit = 0.0;
  double target = 0.0;
};

// Feeds one reactive-power sample (kvar) into the filter: the first sample
// sets it, later ones weigh 0.3 against 0.7 of the filtered value. A sample
// that is not a finite number leaves the filter as it was. Nothing for a
// null f.
void update_rea_power_filter(rea_power_filter_t *f, double raw);

// The active power (kW) available under an apparent-power cap (kVA) with
// the reactive power repower (kvar): sqrt(cap^2 - repower^2). 0 when an
// input is beyond 1e150 in size or not a number (WARNING), or when the
// reactive power exceeds the cap (ERR).
double calc_available_active_power(double appower_cap, double repower);

// Feeds grid_rea_power into f and sets out's limit and target from the
// ceiling pmlmax and the target pmlmax_target (kVA) for the filtered
// reactive power. 0, or -1 when f or out is null (nothing changed then).
// While f has never had a usable sample, both results are 0.
int calc_active_power_limits(rea_power_filter_t *f, double pmlmax, double pmlmax_target, double grid_rea_power,
                             active_power_result_t *out);
