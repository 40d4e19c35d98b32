/*
 * Puts one process-wide table of function pointers between the free functions at the bottom and
 * whatever does their work. Each forwarder fetches the table anew on every call, so a replaced
 * entry takes effect from the next call. The table starts out with stubs that log once and return
 * a fixed value.
 */
#include "microgrid/model/model_seams.h"

#include <atomic>

#include "platform/log.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(EMS_LOG, what)

int no_cabinets(vb::microgrid::cabinet_func_t) {
  VB_SAY_ONCE("traverse_cab_dev_func");
  return 0;
}
int no_cabinet_share(microgrid::cabinet_inside_t *) {
  VB_SAY_ONCE("cabinet_pcs_exp_power_set");
  return 0;
}
int no_pcs(double, int) {
  VB_SAY_ONCE("PCS_set_power");
  return 0;
}
int no_mppt(double, int) {
  VB_SAY_ONCE("MPPT_set_power");
  return 0;
}
void no_ac_target(double, double) { VB_SAY_ONCE("adjust_to_target"); }
void no_ac_split() { VB_SAY_ONCE("ac_set_power"); }
int no_strategy() {
  VB_SAY_ONCE("mode_select");
  return -1;
}

}  // namespace

namespace vb::microgrid {

model_seams_t default_model_seams() {
  // Filled by position, so the order must match the members of model_seams_t. The PCS and MPPT
  // entries share a signature: swapped, they would still compile.
  return {no_cabinets, no_cabinet_share, no_pcs, no_mppt, no_ac_target, no_ac_split, no_strategy};
}

// Built on the first call, which C++ makes thread-safe; later writes to entries have no lock here.
model_seams_t &model_seams() {
  static model_seams_t s = default_model_seams();
  return s;
}

}  // namespace vb::microgrid

using vb::microgrid::model_seams;

int traverse_cab_dev_func(vb::microgrid::cabinet_func_t func) { return model_seams().traverse_cab_dev_func(func); }
int cabinet_pcs_exp_power_set(microgrid::cabinet_inside_t *cab) { return model_seams().cabinet_pcs_exp_power_set(cab); }
int PCS_set_power(double power_exp, int flag) { return model_seams().PCS_set_power(power_exp, flag); }
int MPPT_set_power(double exp_power, int flag) { return model_seams().MPPT_set_power(exp_power, flag); }
void adjust_to_target(double pv_target, double pcs_power) { model_seams().adjust_to_target(pv_target, pcs_power); }
void ac_set_power(void) { model_seams().ac_set_power(); }
int mode_select(void) { return model_seams().mode_select(); }
