// Power actuation: every power decision ends in set_lc_power with one
// request, which is stored, published in "EMS.LocalCtrlPower" and turned
// into set-points of the cabinet's PCS (or, on a group master, of the
// group's members). The same module sums the PCS's measured power into
// "EMS" tags and switches an idle PCS off after a configurable time.
//
// What the cabinet distribution guarantees, whatever the request:
// - A stop is a stop: a system fault (the protection's word or the
//   "EMS.SysStatus" tag), both directions prohibited, a configured BMS off
//   line ("BMS", "BMS2", ...) or a standing off command give every PCS zero
//   active and reactive set-points, and no PCS is started.
// - One dead band: a power within 0.001 kW is no request in every step; only
//   an active set-point outside it, to an entry that may run, starts a PCS.
// - A request that is not a finite number is a zero request.
// - The limiters keep the request's sign and never raise its magnitude, and
//   the set-points stay within the cabinet's rated apparent power
//   ("rated_power" of the cabinet settings): the active power first, the
//   reactive power in what is left.
//
// One lock serialises the request, the distribution table and the
// zero-power times: set_lc_power, the main-loop routines and the getters
// never see a half-made distribution. It is recursive, so a distribution
// that reads the request back (the member distribution does) or that
// re-enters set_lc_power on the same thread cannot deadlock.
#pragma once

#include <ctime>
#include <string>

// One power request: kW and kvar, positive discharge, negative charge.
typedef struct lc_power_info_s {
  double active_power;
  double reactive_power;
  double phase_a_power;
  double phase_b_power;
  double phase_c_power;
} lc_power_info_t;

// The dead band of every power step, kW: a power within it of 0 is no
// request (the cabinet's distribution and the group's sharing alike).
inline constexpr double LC_POWER_DEAD_BAND = 0.001;

// The most PCS entries of a cabinet's distribution table.
inline constexpr int CAB_ENTRY_MAX = 10;

struct cab_entry {
  int status;  // 0 may run, 1 prohibited
  time_t start_0_power_time;
  double exp_powert;
  double exp_repowert;
  double phase_a_exp_powert;
  double phase_b_exp_powert;
  double phase_c_exp_powert;
};

typedef struct cab_info {
  int cfg_sum;
  int valid_sum;
  double exp_powert;
  double exp_repowert;
  double phase_a_exp_powert;
  double phase_b_exp_powert;
  double phase_c_exp_powert;
  cab_entry cab[CAB_ENTRY_MAX];
} cab_info_t;

// ---- the request ----------------------------------------------------------------------
// Stores, publishes and distributes the request (on the caller's thread).
// A request whose active or reactive power is not a finite number is
// stored and sent as a zero request.
void set_lc_power(lc_power_info_t *request);
// set_lc_power with a copy.
void check_lc_and_set(lc_power_info_t request);
// A copy of the stored request and its members.
lc_power_info_t get_lc_power_info(void);
double get_lc_power(void);
double get_ems_lc_power(void);
double get_lc_repower(void);
double get_ems_lc_repower(void);
double get_ems_phase_a_power(void);
double get_ems_phase_b_power(void);
double get_ems_phase_c_power(void);
// Seeds the stored request's active power (the plan task, at its start).
void set_lc_power_active_seed(double active_power);

// The distribution of the stored request: to the members on a group master
// (ctrl_mode 1), else to the cabinet's own PCS. 0.
int lc_power_update(void *arg);

// ---- the cabinet distribution ----------------------------------------------------------
// The stored request to the cabinet's PCS; 0.
int update_cab_info(void);
// Its steps, on a table and a request.
int update_ems_valid_info_disable_group(cab_info_t *info, lc_power_info_t *request);
int update_cab_expt_power_info_disable_group(cab_info_t *info, lc_power_info_t *request);
int update_cab_expt_power_sync(cab_info_t *info);
int update_cab_power_sync_ems(cab_info_t *info);
// The BMS limit of a set-point (with the EMS setting en_bms_power_limit on):
// a charge below -0.001 kW no deeper than "EMS.MaxChargePower", any other
// value no higher than "EMS.MaxDischaPower".
double bms_limit_power_disable_group(double power);
// The master/slave limit of a request: a charge below -0.001 is raised to
// minus the whole kW of "EMS.chargeMaxPower", any other request lowered to
// the whole kW of "EMS.dischargeMaxPower". Each call leaves a business line.
//
// Both limiters keep the request's sign and never raise its magnitude: a
// limit that reads negative or not a number counts as 0 (said once per
// episode, as a sign or unit problem of its source).
double ems_limit_power(double power);
// The whole kW of "EMS.chargeMaxPower" (charge) or "EMS.dischargeMaxPower",
// truncated toward zero; a negative or non-numeric limit counts as 0 (said
// once per episode). The group's sharing clamps with the same limits.
double ems_power_limit(bool charge);

// ---- main-loop routines ------------------------------------------------------------------
// The PCS's measured power into "EMS.PcsActivePower" and "EMS.PcsReactivePower".
void update_total_power_sync(void);
// Turns an idle PCS off in the manual modes: -1 not applicable, 0 done.
int check_DD_mode_pcs_autp_turn_off(void);

// ---- the stop states ------------------------------------------------------------------------
// Why no PCS may run now, whatever the direction: a system fault (the
// protection's word or "EMS.SysStatus"), both directions prohibited, a
// configured BMS ("BMS", "BMS2", ...) off line or a standing off command;
// empty when one may. The cabinet distribution gives zero set-points for
// each; the microgrid engines, whose set-points do not pass through it, ask
// the same question before every step.
std::string power_stop_reason(void);
// One direction prohibited, as the protection holds it or its tag shows it.
bool charge_prohibited_now(void);
bool discharge_prohibited_now(void);
// The direction of power (kW, positive discharging) prohibited; 0 is none.
bool direction_prohibited_now(double power);

// An off command (the operator's "EMS.OnOff" 0, the group's off) holds
// until the next start command (the operator's "EMS.OnOff" 1, the group's
// on): meanwhile every set-point is 0 and no PCS is started.
//
// Once the start-up has loaded it (load_pcs_stop_hold), the hold survives a
// restart: each change is written whole to PCS_STOP_HOLD_FILE (under
// vb_path, through a temporary file renamed over it). Until then, and after
// pcs_stop_hold_persist_end, it lives in memory only, so code that never
// loads it never writes the file.
void set_pcs_stop_hold(bool hold);
bool pcs_stop_hold(void);

// The file of the hold: {"pcs_stop_hold": true} or {"pcs_stop_hold": false}.
inline constexpr const char *PCS_STOP_HOLD_FILE = "/app/config/pcs_stop_hold.json";
// Reads the hold from PCS_STOP_HOLD_FILE and keeps it there from now on;
// the start-up calls it before any control runs, so the first request after
// a restart already sees it. A missing file is no hold. A file that exists
// but cannot be read, is not JSON or holds no "pcs_stop_hold" of 0/1 or
// true/false counts as a hold (logged at ERR with the reason): an off
// command that may have been recorded is never forgotten, and the next
// start command lifts it and writes the file again. Returns the hold.
bool load_pcs_stop_hold(void);
// Stops writing the file (the orderly stop); the hold in memory stays.
void pcs_stop_hold_persist_end(void);

// The time of the last group on/off command (seconds since the epoch): an
// idle PCS is turned off automatically only after it.
void set_last_turn_off_time(time_t t);
time_t get_last_turn_off_time(void);

// The tag of the device read as an integer (0 when missing) against cmp:
// 1 below, -1 above, 0 equal.
int nod_cmp_int(const char *dev_no, const char *tag_name, int cmp);

// For tests alone: the actuation as at the start of the process (no request
// stored, no distribution run, no wait, no hold, the hold's file not kept).
void actuation_reset_for_test(void);
