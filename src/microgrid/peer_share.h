// Sharing the site power with the peer DC units behind the same grid
// meter. Every unit broadcasts whether it may charge and discharge (through
// the cabinet discovery, group/discovery.h), counts the units of the group
// able to do either, and takes a share of the site request weighted by its
// SOC: discharge in proportion to SOC x K3, charge in proportion to
// (100 - SOC) x K3, so fuller batteries discharge more and emptier ones
// charge more.
//
// Own exclusions (the first cabinet stands for this unit):
// - discharge: "EMS.SysStatus" 1, "EMS.ProhibiteDisc" 1, the cabinet's
//   bms_discharge_enabled 0 or its pcs_discharge_max_set below 1 kW;
// - charge: "EMS.SysStatus" 1, "EMS.ProhibiteCha" 1, bms_charge_enabled 0,
//   bms_exp_power 0 or more (the battery does not ask to charge) or
//   pcs_charge_max_set above -1 kW.
//
// Runs on the DC engine thread with dev_log_rwlock held for writing; the
// peer aggregates are read through the discovery getters, which guard them.
#pragma once

#include <stop_token>

namespace microgrid {

// Publishes this unit's status and prohibitions (write_self_pcs_status),
// waits 500 ms of vb::clock(), then fills microgrid_data.ems_num, c_act_num
// and d_act_num from get_micro_discover_dev_num. Without a cabinet nothing
// is published and the counts stay, but the wait is kept. A stop request
// ends the wait at once and the counts stay as they were. 0.
int micro_broadcast_data(std::stop_token stop = {});

// The group's discharge capability in whole kW: the peers' summed
// capability plus microgrid_ctrl.dischargeMaxPower unless own discharge is
// excluded, truncated; 0 without a cabinet.
int micro_dc_equity_discharMax();
// The group's charge capability in whole kW (negative): the peers' sum
// plus microgrid_ctrl.chargeMaxPower unless own charge is excluded,
// truncated; 0 without a cabinet.
int micro_dc_equity_charMax();

// This unit's share of a site request: micro_dc_equity_dischar for 0 or
// more, micro_dc_equity_char for a charge.
double micro_dc_equity(double p_exp_total);
// P x SOC x K3 / (own SOC x K3 + the peers' sum), a zero weight counted as
// 1; 0 without a cabinet or with own discharge excluded.
double micro_dc_equity_dischar(double p_exp_total);
// P x (100 - SOC) x K3 / (own (100 - SOC) x K3 + the peers' sum), a zero
// weight counted as 1; 0 without a cabinet or with own charge excluded.
double micro_dc_equity_char(double p_exp_total);

}  // namespace microgrid
