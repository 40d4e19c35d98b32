// Dynamic power-factor correction: the reactive set-point that brings the
// power factor measured by "GRID_METER" back into the band around the
// target, limited by the cabinet's rated apparent power. The period
// strategy keeps the set-point and the time of the last adjustment.
#pragma once

#include <ctime>

// 1 a new set-point in *cur_repower (and now in *pfcor_last_time); -1 no
// adjustment due (inside the band, the period not elapsed, or the grid
// meter off line or reading no numbers: the set-point holds); -2 invalid
// target or deviation settings (a target of 0 among them).
int Dynamic_Power_Factor_Correction(double *cur_repower, time_t *pfcor_last_time);
// -1 invalid settings, 0 inside the band, 1 outside it.
int check_pf_adjust_condition(double current_power_factor, double target_power_factor,
                              double power_factor_deviation);
// The new reactive set-point (kvar), within +-rated_power (0 without a
// positive rating).
double exec_dynamic_reactive_compensation(double current_active_power, double current_reactive_power,
                                          double cur_repower, double current_power_factor,
                                          double target_power_factor, double rated_power);
