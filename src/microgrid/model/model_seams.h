// The microgrid engine's power senders as the strategies below it (the
// manual-protect mode) use them, and the strategy it runs (for the G100
// protection). Each call goes through the hook table
// below, which the microgrid engine fills once it is built (tests install a
// fake). Until then the defaults do nothing, return 0 and say so once in
// the log: only a microgrid engine takes these paths, and a site without
// one has no cabinets, PCS or MPPT of the model to send to.
#pragma once

#include "microgrid/model/model.h"

namespace vb::microgrid {

// The records of the model, also under this name.
using namespace ::microgrid;

// A per-cabinet function of a walk over the cabinets: 0 goes on, another
// value is an error code that ends the walk.
using cabinet_func_t = int (*)(::microgrid::cabinet_inside_t *cab);

struct model_seams_t {
  // DC site.
  // Calls func for every cabinet in model order; 0, or 1 once a call
  // returned non-zero (the walk stops there).
  int (*traverse_cab_dev_func)(cabinet_func_t func);
  // The cabinet's expected PCS power from the site's pcs_exp_power and the
  // cabinet's share; 0.
  int (*cabinet_pcs_exp_power_set)(::microgrid::cabinet_inside_t *cab);
  // Limits the site request and sends each cabinet's expected power to its
  // PCS; flag 1 resends an unchanged value. 0.
  int (*PCS_set_power)(double power_exp, int flag);
  // Limits the site PV request and distributes and sends the MPPT targets;
  // flag as above. 0.
  int (*MPPT_set_power)(double exp_power, int flag);
  // AC site.
  // Ramps the PV target toward pv_target and hands it and the PCS request
  // over (the site's pcs_exp_power).
  void (*adjust_to_target)(double pv_target, double pcs_power);
  // Splits the handed-over PV and PCS set-points over the inverters and the
  // cabinets.
  void (*ac_set_power)(void);
  // Either site.
  // The microgrid strategy in force, a STRATAGY_TYPE (2: surplus to
  // grid), or -1 for none.
  int (*mode_select)(void);
};

model_seams_t default_model_seams();
model_seams_t &model_seams();

}  // namespace vb::microgrid

int traverse_cab_dev_func(vb::microgrid::cabinet_func_t func);
int cabinet_pcs_exp_power_set(microgrid::cabinet_inside_t *cab);
int PCS_set_power(double power_exp, int flag);
int MPPT_set_power(double exp_power, int flag);
void adjust_to_target(double pv_target, double pcs_power);
void ac_set_power(void);
int mode_select(void);
