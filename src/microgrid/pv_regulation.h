// PV commands and PV regulation.
//
// The fast path: a write of the "EMS" tags "PH_P" or "PH_ON_OFF" reaches
// ph_set_power_callback or ph_set_onoff_callback (through the EMS hook
// table), which spread the command at once over every PV device of the
// site, outside the state machine: the PV inverters of an AC site, the MPPT
// chargers of every cabinet of a DC site. They run on the "EMS" channel
// thread and read the device lists of the model without its lock (the
// lists never change once registered); before registration they find no
// device and send nothing.
//
// The regulation: one run moves several PV units (the MPPT chargers of a
// cabinet, the cabinets of a DC site, the PV inverters behind an AC
// cabinet) towards a common target while keeping them balanced. It keeps
// no state between runs and works on its caller's record.
#pragma once

#include <vector>

namespace microgrid {

// One PV unit of a regulation run.
struct Photovoltaic_info {
  double output_power = 0.0;  // present output (kW)
  double k = 0.0;             // weight: the unit's share of the target
  double power_set = 0.0;     // result: the unit's new target
  double Sle = 0.0;           // 1 when the unit delivers at least its share, else 0
};

// One regulation run.
struct Photovoltaic_power_adjust {
  double exp_power = 0.0;      // the common target
  double Step_value = 0.0;     // largest change of any unit per run
  double Pulse_peak = 0.0;     // largest total change per run, shared by the units that move
  double Balanced_step = 0.0;  // largest change of a unit below its share when the total is on target
  std::vector<Photovoltaic_info> info;  // the units, sized by the init
  // The units in use. Callers that fill the table with a running count set
  // it to 0 after the init and count it up again while filling.
  int num = 0;
};

// Switches every PV device of the site on (1) or off (0): the bitwise OR of
// the facade results, 0 when all succeeded; 0 on a standard cabinet.
int ph_set_onoff_callback(int onoff);
// Spreads the total PV power (kW) evenly over every PV device of the site:
// the OR of the facade results on an AC site, 0 on a DC site. A power that
// is not a finite number is never sent (-1, an ERR line).
int ph_set_power_callback(double power);

// Prepares the record: target, the three step limits, num and a zeroed
// table of num units. 0, or -1 ("info_data_err") without a record.
int Photovoltaic_adjust_init(Photovoltaic_power_adjust *info, double exp_power, double step_value,
                             double pulse_peak, double Balanced_step, int num);
// Stores unit n's output and weight: 0, or -1 without a record or table,
// or when n exceeds num or lies outside the table.
int Photovoltaic_adjust_info_set_data(Photovoltaic_power_adjust *info, double output_power, double k, int n);
// Fills every unit's power_set: 0, or -1 ("info_data_err") when the record,
// its table or its units are missing, or a target or output is not a
// finite number (then no power_set is touched).
int Photovoltaic_regulation_algorithm(Photovoltaic_power_adjust *arg);

}  // namespace microgrid
