/*
 * Gives the rest of the program plain global functions for a cabinet's own values and the group's
 * sums, and sends each call on through one shared table of function pointers. The wrappers hold no
 * state, take no lock and check no argument, so locking and the handling of odd input rest with
 * the function the table points at. Replacing an entry redirects its wrapper from the next call
 * on.
 */
#include "group/discovery.h"

#include "group/cabinet_broadcast.h"
#include "group/vlc_protect.h"

namespace vb::group {

// The list is positional and must follow the field order of discovery_seams_t. Neighbours of the
// same signature, such as the phase a and b getters, would swap without a compile error.
discovery_seams_t default_discovery_seams() {
  return {bc_write_self_pcs_val_and_k3,
          bc_write_self_pcs_status,
          bc_write_self_pcs_abc_val,
          bc_get_discover_dev_num,
          bc_get_micro_discover_dev_num,
          bc_get_total_pcs_val,
          bc_get_total_pcs_a_val,
          bc_get_total_pcs_b_val,
          bc_get_total_pcs_c_val,
          bc_get_extern_agv_pcs_val,
          bc_get_total_low_point_info,
          bc_get_extern_k3_soc_mul,
          bc_get_extern_k3_used_soc_mul,
          bc_get_extern_charge_MaxPower,
          bc_get_extern_discharge_MaxPower,
          vlc_member_trip};
}

// The table is filled on the first call, which C++ makes thread-safe. Later writes through the
// returned reference are not synchronised, so replace entries before other threads call the
// wrappers.
discovery_seams_t &discovery_seams() {
  static discovery_seams_t s = default_discovery_seams();
  return s;
}

}  // namespace vb::group

using vb::group::discovery_seams;

void write_self_pcs_val_and_k3(float pcs_val, int chargeMaxPower, int dischargeMaxPower, int k3, const char *ID) {
  discovery_seams().write_self_pcs_val_and_k3(pcs_val, chargeMaxPower, dischargeMaxPower, k3, ID);
}
void write_self_pcs_status(int status, int micr_chr, int micr_dischr) {
  discovery_seams().write_self_pcs_status(status, micr_chr, micr_dischr);
}
void write_self_pcs_abc_val(float a, float b, float c) { discovery_seams().write_self_pcs_abc_val(a, b, c); }
int get_discover_dev_num(void) { return discovery_seams().get_discover_dev_num(); }
void get_micro_discover_dev_num(int *num, int *c_act_num, int *d_act_num, int micr_chr, int micr_dischr) {
  discovery_seams().get_micro_discover_dev_num(num, c_act_num, d_act_num, micr_chr, micr_dischr);
}
// Each getter is a separate call, so nothing here ties the total and the phase values to the same
// moment.
float get_total_pcs_val(void) { return discovery_seams().get_total_pcs_val(); }
float get_total_pcs_a_val(void) { return discovery_seams().get_total_pcs_a_val(); }
float get_total_pcs_b_val(void) { return discovery_seams().get_total_pcs_b_val(); }
float get_total_pcs_c_val(void) { return discovery_seams().get_total_pcs_c_val(); }
void get_extern_agv_pcs_val(float *ex_pcs_val, int *ex_acc_val) {
  discovery_seams().get_extern_agv_pcs_val(ex_pcs_val, ex_acc_val);
}
void get_total_low_point_info(double *pcs_power, int *ems_num, int *kvl) {
  discovery_seams().get_total_low_point_info(pcs_power, ems_num, kvl);
}
void get_extern_k3_soc_mul(double *soc_mul) { discovery_seams().get_extern_k3_soc_mul(soc_mul); }
void get_extern_k3_used_soc_mul(double *used_soc_mul) { discovery_seams().get_extern_k3_used_soc_mul(used_soc_mul); }
void get_extern_charge_MaxPower(int *chargeMaxPower) { discovery_seams().get_extern_charge_MaxPower(chargeMaxPower); }
void get_extern_discharge_MaxPower(int *dischargeMaxPower) {
  discovery_seams().get_extern_discharge_MaxPower(dischargeMaxPower);
}
// Returns nothing, so the caller cannot tell whether a trip took place.
void vlc_do_trip(const char *dev_tag) { discovery_seams().vlc_do_trip(dev_tag); }
