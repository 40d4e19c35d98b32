// The cabinet's PCS, BMS and PV as one group: commands to all of them,
// the present power and energy totals, the merge of device configurations
// class by class, and the trip pulse.
//
// PCS are named two ways. By cabinet count (cabinet_cnt): "PCS", then
// "PCS%d" from 2. By the EMS setting numOfPcs: "PCS%d" from 1 to numOfPcs,
// "PCS" alone when it is 0, and "PCS" for the first when the cabinet has no
// "PCS1". PV inverters: "PV", then "PV%d" from 2, up to pv_pcs_num.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

// ---- PCS group commands and readers ----------------------------------------------------------
// The PCS the on/off commands and the power distribution address (by
// cabinet count: "PCS" alone for 0 or 1), and those the connect and mode
// commands address (by numOfPcs), so that a reader of their states asks the
// PCS that were commanded.
std::vector<std::string> pcs_by_cabinet_count(void);
std::vector<std::string> pcs_by_num_of_pcs(void);
// The numbers of the devices of class cls ("BMS", "PCS"), in the order
// the commands to all of them go.
std::vector<std::string> devices_of_class(const char *cls);
// The time of the command, then on/off to every PCS (by cabinet count).
void set_total_pcs_onoff_reflush_time(int val);
// On (non-zero) or off to every PCS (by cabinet count), each recorded in the
// event log. Off first sends a zero request and holds every set-point at 0
// until the next on (set_pcs_stop_hold).
void set_total_pcs_onoff(int val);
// OR of the PCS's on/off states (by numOfPcs); the argument is not used.
int get_total_pcs_onoff(int unused);
// Grid connect (non-zero) or disconnect of every PCS (by numOfPcs).
void set_total_pcs_connect(int val);
// Working mode of every PCS (by numOfPcs).
void set_total_pcs_mode(int mode);
// The present active and reactive power (kW, kvar) of the cabinet's "PCS",
// or of the group's members on a group controller (en_lc_ctrl).
double get_cur_power(void);
double get_cur_reactive_power(void);
// "ReactivePower" of "EMS" on a group controller, else of "PCS".
double get_rea_power(void);
// The present power of one phase ("PhaseAPower", ...); 0 for NULL.
double get_cur_phase_power_by_name(const char *phase_power_name);
// Energy and power totals of the grid meters (or, when none is online, of
// the PCS meters) into "EMS.TotalForwardEnergy" and its kin.
void update_total_energy(void);
// The numbers (at most 31 characters) of the devices of class type_main and
// child type child_type, at most max_cnt: the number stored; -1 for a NULL
// type.
int get_same_child_type_devs_list(const char *type_main, const char *child_type, char (*dev_no_list)[32],
                                  int max_cnt);
// The PV power limit, percent.
void set_total_pv_power(double percent);

// ---- commands to all PCS and BMS --------------------------------------------------------------
// Connect state of every BMS.
void set_total_bms_connect(int connect);
// Reactive-power compensation switch (0/1) of every PCS.
void set_total_pcs_repower_comp(int on);
// Power factor of every PCS (clamped into the allowed bands first).
void set_total_pcs_power_factor(float factor);
// Fault reset (1) of every PCS.
void set_total_pcs_fault_reset(int val);

// ---- device configurations ------------------------------------------------------------------
// Appends the classes of src to dst ("dev_class" arrays), cells only when
// include_cells: 0, -1 an entry that cannot be taken, -2 one without "type"
// or "devs".
int dev_cfg_merge(cJSON *dst, cJSON *src, int include_cells);
// Moves the devices of devs into dst_dev_class's entry of type dev_class
// (made when missing): 0, -1 an entry that cannot be taken, -2 one without
// "type".
int dev_class_apend(cJSON *dst_dev_class, const char *dev_class, cJSON *devs);

// ---- the trip pulse -------------------------------------------------------------------------
// Pulses "EMS.Trip" (1 for about 1.1 s) on a detached thread "trip_task";
// when no thread can be started, on the caller (with an ERR line).
void do_trip(void);
// Tests: do_trip behaves as if no thread could be started.
void trip_thread_fails_for_test(bool fail);
// The pulse on the "Trip" tag of dev_no (NULL: "EMS"), on the calling
// thread; 0. The group starts it for its virtual controllers.
int trip_task(const char *dev_no);
