// Power actuation: every power decision ends in set_lc_power with one
// request, which is stored, published in "EMS.LocalCtrlPower" and turned
// into set-points of the cabinet's PCS (or of the group's members).
#pragma once

// One power request: kW and kvar, positive discharge, negative charge.
typedef struct lc_power_info_s {
  double active_power;
  double reactive_power;
  double phase_a_power;
  double phase_b_power;
  double phase_c_power;
} lc_power_info_t;

// Stores, publishes and distributes the request.
void set_lc_power(lc_power_info_t *request);
// set_lc_power with a copy.
void check_lc_and_set(lc_power_info_t request);
// A copy of the stored request.
lc_power_info_t get_lc_power_info(void);
// Seeds the stored request's active power (the plan task, at its start).
void set_lc_power_active_seed(double active_power);
