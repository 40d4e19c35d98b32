// The microgrid engine's entries into the hook table that the strategies
// below it call.
#include "ems/ems_seams.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/distribution.h"
#include "microgrid/iterators.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"
#include "microgrid/pv_regulation.h"

namespace vb::microgrid {

// Both accessors return references, so the assignments change the shared tables in place.
void install_hooks() {
  model_seams_t &s = model_seams();
  // The leading :: is needed: inside vb::microgrid a plain microgrid:: would name this namespace,
  // not the global one that holds the engine functions.
  s.traverse_cab_dev_func = ::microgrid::traverse_cab_dev_func;
  s.mode_select = ::microgrid::mode_select;
  s.cabinet_pcs_exp_power_set = ::microgrid::cabinet_pcs_exp_power_set;
  s.PCS_set_power = ::microgrid::PCS_set_power;
  s.MPPT_set_power = ::microgrid::MPPT_set_power;
  s.adjust_to_target = ::microgrid::adjust_to_target;
  s.ac_set_power = ::microgrid::ac_set_power;
  // The phase power and on/off callbacks go into a separate table, owned by the ems side.
  vb::ems::ems_seams_t &ems = vb::ems::ems_seams();
  ems.ph_set_power_callback = ::microgrid::ph_set_power_callback;
  ems.ph_set_onoff_callback = ::microgrid::ph_set_onoff_callback;
}

}  // namespace vb::microgrid
