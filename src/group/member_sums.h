// Status values the main loop keeps from the PCS readings.
#pragma once

// "ChDischStatus" of a device from its "ActivePower": 0 idle (within
// ±0.2), 1 charging, 2 discharging; 0.
int set_ChDischStatus(const char *dev);
// Per-phase PCS powers: ctrl_mode other than 1 copies the cabinet PCS's
// into the "EMS" tags, 1 those of every virtual local controller; 0.
int update_phase_power(int ctrl_mode);
