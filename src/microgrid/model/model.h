// The microgrid site model: the record that the microgrid engine, the
// standard strategies and the manual-protect mode share. So far it holds the
// control record's four reactive-power filters of the transformer limits.
#pragma once

// A smoothed reactive power (kvar); inited 0 until the first sample.
struct rea_power_filter_t {
  double grid_rea_power_flt = 0.0;
  int inited = 0;
};

namespace microgrid {

struct microgrid_ctrl_t {
  rea_power_filter_t rea_flt_hv;      // high-voltage side, charging
  rea_power_filter_t rea_flt_hv_c2d;  // high-voltage side, over-capacity discharge
  rea_power_filter_t rea_flt_lv;      // low-voltage side, charging
  rea_power_filter_t rea_flt_lv_c2d;  // low-voltage side, over-capacity discharge
};

// Written only by the thread of the energy engine that runs.
extern microgrid_ctrl_t microgrid_ctrl;

}  // namespace microgrid
