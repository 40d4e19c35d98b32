// The cabinet discovery's own values and group aggregates as the
// strategies and the microgrid engine use them. Each call goes through the
// hook table below, whose defaults are the group broadcast's
// (cabinet_broadcast.h; tests install a fake with peers). Before the
// broadcast starts, and on a slave where it never does, they answer a
// group of this cabinet alone: counts 1 (this cabinet), sums 0, the
// writers doing nothing.
#pragma once

namespace vb::group {

struct discovery_seams_t {
  // Own values placed into the outgoing message.
  void (*write_self_pcs_val_and_k3)(float pcs_val, int chargeMaxPower, int dischargeMaxPower, int k3,
                                    const char *ID);
  void (*write_self_pcs_status)(int status, int micr_chr, int micr_dischr);
  void (*write_self_pcs_abc_val)(float a, float b, float c);
  // Aggregates over the peers heard within 2 s.
  int (*get_discover_dev_num)(void);
  void (*get_micro_discover_dev_num)(int *num, int *c_act_num, int *d_act_num, int micr_chr, int micr_dischr);
  float (*get_total_pcs_val)(void);
  float (*get_total_pcs_a_val)(void);
  float (*get_total_pcs_b_val)(void);
  float (*get_total_pcs_c_val)(void);
  void (*get_extern_agv_pcs_val)(float *ex_pcs_val, int *ex_acc_val);
  void (*get_total_low_point_info)(double *pcs_power, int *ems_num, int *kvl);
  void (*get_extern_k3_soc_mul)(double *soc_mul);
  void (*get_extern_k3_used_soc_mul)(double *used_soc_mul);
  void (*get_extern_charge_MaxPower)(int *chargeMaxPower);
  void (*get_extern_discharge_MaxPower)(int *dischargeMaxPower);
  // Pulses the "Trip" tag of the member named by "<member>.<tag>" (1 for
  // 1.1 s, on a thread of its own); the whole text is the device number
  // when no member matches. The default is vlc_member_trip (vlc_protect.h).
  void (*vlc_do_trip)(const char *dev_tag);
};

discovery_seams_t default_discovery_seams();
discovery_seams_t &discovery_seams();

}  // namespace vb::group

void write_self_pcs_val_and_k3(float pcs_val, int chargeMaxPower, int dischargeMaxPower, int k3, const char *ID);
void write_self_pcs_status(int status, int micr_chr, int micr_dischr);
void write_self_pcs_abc_val(float a, float b, float c);
// 1 plus the peers heard within 2 s.
int get_discover_dev_num(void);
// The cabinet count, and those able to charge and to discharge (this one
// counted when "EMS.SysStatus", its prohibit tag and the given flag are 0).
void get_micro_discover_dev_num(int *num, int *c_act_num, int *d_act_num, int micr_chr, int micr_dischr);
float get_total_pcs_val(void);
float get_total_pcs_a_val(void);
float get_total_pcs_b_val(void);
float get_total_pcs_c_val(void);
void get_extern_agv_pcs_val(float *ex_pcs_val, int *ex_acc_val);
void get_total_low_point_info(double *pcs_power, int *ems_num, int *kvl);
void get_extern_k3_soc_mul(double *soc_mul);
void get_extern_k3_used_soc_mul(double *used_soc_mul);
void get_extern_charge_MaxPower(int *chargeMaxPower);
void get_extern_discharge_MaxPower(int *dischargeMaxPower);
void vlc_do_trip(const char *dev_tag);
