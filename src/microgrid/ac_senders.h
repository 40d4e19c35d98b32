// The cabinet sender threads of an AC-coupled site: one thread per cabinet
// ("cabinet_loop<index>") turns the commands and set-points the AC engine
// hands over through the model's atomic fields into the cabinet's tags,
// four times a second. A command goes again while the cabinet's feedback
// does not follow (at most every 3 s); an unchanged set-point is repeated
// every 30 s so that a controller that restarted gets it again. The thread
// of cabinet 0 also drives the PV inverters (on/off, power) and writes the
// site's breaker and diesel commands to "EMS.LcbCtrl", "EMS.DgCtrl" and
// "EMS.IcbCtrl".
//
// Outside automatic control ("ControlMode" not 1) every thread writes its
// cabinet's zero set-point once in each mode it enters ("SetPower" 0, and
// zero phases after per-phase sending; manual protect to manual zeroes
// again); under manual protect (2) it then sends the set-point the
// manual-protect step hands over, and cabinet 0 the PV power. On/off,
// connection, PV on/off, breakers and diesel are sent in automatic control
// only. A command of -1 (none yet) is never sent.
//
// A set-point is passed only in the control mode its hand-over belongs to
// (ac_handover_mode, named by the engine once it zeroed the hand-over on
// entering the mode): until then a cabinet gets 0 and the PV inverters
// 0 kW, and a cabinet gets 0 in a direction the site prohibits. While a stop state holds (power_stop_reason of
// ems/actuation.h), in every mode, every cabinet gets 0 at once and from
// then on, cabinet 0 tells the PV inverters 0 kW, and no cabinet or PV is
// started (off commands still go). A thread's last act, once stopped, is
// its cabinet's zero ("SetPower" and the phase set-points it has) and, on
// cabinet 0, the PV inverters' 0 kW.
//
// The threads read the model without a lock: the hand-over fields and
// everything else they read are atomic fields of the model.
#pragma once

#include <stop_token>

#include "microgrid/model/model.h"

namespace microgrid {

// A sender thread's argument: the site model and the cabinet's slot (its
// index).
struct ctrl_thread_var_t {
  dev_info_all_t *dev = nullptr;
  int index = 0;
};
extern ctrl_thread_var_t threads_var[kCabinetMax];

// Starts one sender per cabinet of the model (each stored in the cabinet's
// action_thread): 0, or -1 when a thread cannot be started ("failed to
// created cabinet_loop %s" with the reason; the threads after it are not
// started).
int microgrid_cabinet_ctrl_init(dev_info_all_t *dev);
// Ends every sender thread, each within one pass and leaving its cabinet at
// 0; true when one ran.
bool microgrid_cabinet_ctrl_stop();

// The sender loop of one cabinet; returns once stop is requested.
void cabinet_loop(ctrl_thread_var_t *arg, std::stop_token stop);

// The command against the cabinet's feedback (logged): 1 when either is -1
// (nothing to compare), 0 when they agree, 2 when they differ.
int ac_chk_pcs_switch(dev_info_all_t *dev, int index, int command);
int ac_chk_pcs_connection(dev_info_all_t *dev, int index, int command);
// Writes the cabinet's "OnOff" (logged); the connection "SetConnect" of
// "EMS" and of the cabinet. "EMS.OnOff" is the operator's command (its 0
// is the standing off command) and is never written here.
void ac_send_pcs_switch(dev_info_all_t *dev, int index, int value);
void ac_send_pcs_connection(dev_info_all_t *dev, int index, int value);

// The set-point bounded by the cabinet's BMS limits when "BmsPowerLimit" is
// on (a discharge at most pcs_discharge_max_actual, a charge at least
// pcs_charge_max_actual, never past 0); 0 for 0, for a value that is not a
// number and when zero_flag is 1 (a faulty cabinet).
double chk_avail_power_modified(dev_info_all_t *dev, int index, int zero_flag, double setpoint);

// The phase set-points fitted to the cabinet's set-point v: scaled by
// v / their sum when the sum is above v, or below a v of 0 or less (a
// charge bounded to 0 zeroes the phases too); a sum of 0 leaves them.
// Phases of both signs that the factor would raise or turn round get v / 3
// each: no phase ends beyond v.
void fit_phases_to_setpoint(double phases[3], double v);

}  // namespace microgrid
