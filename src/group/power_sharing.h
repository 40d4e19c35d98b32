// A group master's power sharing: every power request of the strategies is
// split over the usable members in proportion to their installed power,
// clamped by the "EMS" limits and by each member's BMS limits, and written
// to the member devices (numbered by the member numbers) through the short
// tag interface. kW, positive discharge, negative charge.
//
// The step runs only inside lc_power_update (ems/actuation.h), under the
// actuation's lock, which serialises it with every other request; whoever
// else reads the step's record takes a copy (lc_info_copy).
//
// What the sharing guarantees, whatever the request:
// - a stop is a stop: while an off command holds (pcs_stop_hold) or the
//   "EMS" system status is faulted, every member that gets a write gets 0;
// - the limiters keep the request's sign and never raise its magnitude: a
//   member's BMS limit that reads negative or not a number counts as 0;
// - a request that is not a finite number is no request (0).
#pragma once

#include "ems/actuation.h"
#include "group/member_devices.h"

// The status of a member in a power step.
enum LC_STATUS_ENUM : int {
  LC_STATUS_OK = 0,
  LC_STATUS_DISABLE = 1,
  LC_STATUS_OFFLINE = 2,
  LC_STATUS_SYSTEM_ERR = 3,
  LC_STATUS_PROTECT = 4,
  LC_STATUS_MAX = 5,
};
// Their display texts, by value ("正常" ... "MAX").
extern const char *const lc_status_string[LC_STATUS_MAX + 1];

struct single_lc_info_t {
  char no[64];                  // the member's number
  LC_STATUS_ENUM status;
  int installed_power_coef;     // "Installedcab_coeff", a negative one read as 0
  double exp_powert, exp_repowert;
  double phase_a_exp_powert, phase_b_exp_powert, phase_c_exp_powert;
  int chadischapro;             // DOD state kept between steps: 0, 1 no charge, 2 no discharge
};

struct lc_info_t {
  int lc_sum;     // members of the last step
  int valid_sum;  // of them with status 0 (0 while the "EMS" system status is faulted)
  double exp_powert, exp_repowert;
  single_lc_info_t lc[vb::group::kMaxMembers];
};

// One power step over the members (the seam of ems_seams().update_lc_info).
// 0.
int update_lc_info(void);
// A copy of the step's record.
lc_info_t lc_info_copy(void);

// The request with its active power clamped by the "EMS" limits (the rule
// of ems_limit_power, with lines of its own) and its phase powers scaled by
// the same factor; request itself is changed too.
lc_power_info_t ems_limit_power_info(lc_power_info_t *request);
// Classifies the members: the number usable, or -1 while the "EMS"
// system status is faulted.
int update_lc_available(lc_info_t *info, lc_power_info_t *request);
LC_STATUS_ENUM lc_charge_valid(single_lc_info_t *member);
LC_STATUS_ENUM lc_discharge_valid(single_lc_info_t *member);
// power clamped by member index's BMS limits (en_bms_power_limit set), or
// power as it is.
double bms_limit_power(int index, lc_info_t *info, double power);
// Member index's share (0 to 1) of the usable members' installed power.
double get_lc_installed_power_coefficient(lc_info_t *info, int index);
// The members' set-points (and "EMS.ExpectPower"), then their writes.
int update_lc_expect_power(lc_info_t *info, lc_power_info_t *request);
int sync_lc_power(lc_info_t *info);

namespace vb::group {

// The step's record emptied (tests).
void power_sharing_reset_for_test();

}  // namespace vb::group
