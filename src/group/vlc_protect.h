// The protections and measurements of the virtual local controllers
// (VLCs): tag callbacks on the VLC's BMS, its PCS and the VLC device that
// keep the record's cause words (vlc_info.h) and write the VLC's state
// tags, which its power control and the master's power sharing read:
//
//   vlc_dod_protect_cb             the BMS's SOC against "EMS.SOCmin"/"SOCmax"
//                                  with their hysteresis -> BmsLimitedDc/Ch
//   vlc_stop_discharge_tab_cb      lowest cell voltage, under-voltage warnings,
//                                  BmsLimitedDc -> ProhibiteDisc
//   vlc_stop_charge_tab_cb         highest cell voltage, over-voltage warnings,
//                                  BmsLimitedCh -> ProhibiteCha
//   vlc_stop_cab_state_tab_cb      BMS and PCS online, level-3 warnings, PCS
//                                  fault, IoProtect -> SysStatusWord, SysStatus
//   vlc_stop_fire_cb               Fire -> a trip pulse
//   vlc_node_sync_cb               SOC, SOH, PCS powers -> the VLC's tags
//   vlc_maximum_charg_power_cb,
//   vlc_maximum_discharg_power_cb  rack voltage x current limit -> kW
//
// Every callback takes the full tag name, the value and the VLC's record
// (context). Each change of a record's cause words or timers holds the
// record's lock. Tag writes are queued: the "LC" channel carries them out.
#pragma once

#include "group/vlc_info.h"
#include "tagdb/short_interface.h"

// The names watched by the stop and cabinet-state callbacks (a leading
// point: on the VLC's BMS). Entries 1 to 5 of the stop tables and the six
// cabinet-state names are the causes' bits (1 to 5, and 2 to 7).
extern const char *const vlc_stop_discharge_tab[6];
extern const char *const vlc_stop_charge_tab[6];
extern const char *const vlc_stop_cab_state_tab[6];
extern const char *const vlc_stop_cab_state_tab_not[2];

void *vlc_dod_protect_cb(char *name, tag_value_t *value, void *par);
// With value nullptr (the delay check): the delay of a pending cell voltage
// has passed, so the cause is raised.
void *vlc_stop_discharge_tab_cb(char *name, tag_value_t *value, void *par);
void *vlc_stop_charge_tab_cb(char *name, tag_value_t *value, void *par);
void *vlc_stop_cab_state_tab_cb(char *name, tag_value_t *value, void *par);
void *vlc_stop_fire_cb(char *name, tag_value_t *value, void *par);
void *vlc_node_sync_cb(char *name, tag_value_t *value, void *par);
void *vlc_maximum_charg_power_cb(char *name, tag_value_t *value, void *par);
void *vlc_maximum_discharg_power_cb(char *name, tag_value_t *value, void *par);

// The delay check of the cell-voltage protection, once a second: raises a
// pending under- or over-voltage whose delay has passed. 0.
int check_voltage_time(void);

namespace vb::group {

// What vlc_do_trip (discovery.h) does: pulses "Trip" of the member named by
// the text before the first point, or of the whole text when no member has
// that number, on a short thread "vlc_trip_task" (on the caller, with an
// error line, when no thread can be started).
void vlc_member_trip(const char *dev_tag);
// The pulses under way (a test waits for 0 before the tags go).
int vlc_trip_pulses_running();

}  // namespace vb::group
