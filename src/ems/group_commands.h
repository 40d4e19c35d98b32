// Commands to every PCS, BMS and PV of the cabinet.
#pragma once

// The time of the command, then on/off to every PCS.
void set_total_pcs_onoff_reflush_time(int val);
// Grid connect (non-zero) or disconnect of every PCS.
void set_total_pcs_connect(int val);
// The PV power limit, percent.
void set_total_pv_power(double percent);
// Connect state of every BMS.
void set_total_bms_connect(int connect);
// Reactive-power compensation switch (0/1) of every PCS.
void set_total_pcs_repower_comp(int on);
// Power factor of every PCS.
void set_total_pcs_power_factor(float factor);
// Fault reset (1) of every PCS.
void set_total_pcs_fault_reset(int val);
