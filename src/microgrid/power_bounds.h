// Power values the engine takes from the model, tags and settings.
// Powers are signed: discharge positive, charge negative.
#pragma once

#include <algorithm>
#include <cmath>

namespace microgrid {

// A NaN or an infinity counts as 0.
inline double finite_or_0(double v) { return std::isfinite(v) ? v : 0.0; }

// A discharge ceiling only lowers a discharge towards 0; a charge floor
// only lowers a charge towards 0. An unknown (NaN) bound stops the flow.
inline double cap_discharge(double p, double ceiling) { return std::min(p, std::max(finite_or_0(ceiling), 0.0)); }
inline double cap_charge(double p, double floor) { return std::max(p, std::min(finite_or_0(floor), 0.0)); }

}  // namespace microgrid
