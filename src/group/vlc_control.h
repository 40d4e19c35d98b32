// The power control of the virtual local controllers (VLCs): the set-points
// written to a VLC device (by the master's power sharing or an operator)
// become commands for the VLC's PCS "<no>.PCS", limited by the VLC's
// prohibitions, its BMS's maximum powers and its own power limit, with the
// PCS switched on when power is asked for and off after a time at zero
// power. The commands OnOff, SetConnect, ClrAlarm, ClrManualProtect and
// PcsFaultReset are carried out as they arrive.
//
// An "OnOff" 0 that reaches a VLC, or this controller's own off command
// (pcs_stop_hold), holds the VLC at zero set-points: its PCS is started by
// nothing but an "OnOff" 1 (and not while the controller's off command
// stands).
//
// The thread "vlc_sync" (started by vlc_variant_cb_register, ended by
// vlc_sync_stop) copies the PCS's run and grid states into the VLC's tags,
// carries out the queued power syncs, re-sends the set-points every second
// in strategy operation, runs the turn-off timers of manual operation, the
// cell-voltage delay check and the group fault, and saves the VLC settings.
// Its periods run on the monotonic clock. When it ends, every PCS it drove
// is left at set-point 0.
#pragma once

#include <cstdint>

#include "group/vlc_info.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

inline constexpr int EMS_MANUAL_MODE = 0;
inline constexpr int EMS_AUTO_MODE = 1;
inline constexpr int EMS_MANUAL_PROTECT_MODE = 2;
inline constexpr int EMS_SUM_SYS_MODE = 3;

// The exit status of a VLC set-up whose tags could not be bound.
inline constexpr int kVlcBindingExit = 22;

// The zero-power timer of manual operation, one per member place.
struct vlc_pcs_auto_off {
  uint64_t set_zero_power_time;  // monotonic ms of the start of a zero-power period, 0 none
  char vlc_no[64];
};

// Sets up the VLCs, registers their callbacks and starts "vlc_sync". On a
// binding failure: the business-log line, a critical line, 10 s, and the
// process is asked to end with status 22 (nothing registered). 0.
int vlc_variant_cb_register(pcs_ctrl_var_t *var);
// Ends "vlc_sync" (its PCSs left at 0).
void vlc_sync_stop(void);

// The limited set-points into the view's computed fields.
void power_limit(vlc_power_ctr *this_p);
// Limits and sends the set-points to the PCS, switching it on or off. 0.
int vlc_power_sync(vlc_power_ctr *this_p);
// The command callback on the VLC's control tags (par: the VLC's record).
void *vlc_contrl_cb(char *nod, tag_value_t *data_value, void *par);
// OnOffStatus and ConnectStatus from the PCS: 0, -1 when a state cannot be read.
int vlc_sync_pcs(const char *lc_no);
// 0; -1 for a null argument.
int update_vlc_manual_mode_set_zero_time(vlc_pcs_auto_off *manual_mode_pcs_auto_off_time, vlc_power_ctr *this_p,
                                         int cur_sum);
int check_manual_mode_pcs_auto_off(vlc_pcs_auto_off *manual_mode_pcs_auto_off_time);
// "EMS.LcSysStatus" 1 when no member's SysStatus reads 0; the count of
// those that do.
int sync_check_ems_sys_status(void);

namespace vb::group {

// Whether the VLC of this record is held at zero by an off command.
bool vlc_off_held(const vlc_dev_info *info);
// The callbacks of every VLC, in their fixed order; then each VLC whose BMS
// cannot be watched is held in the BMS-offline state. (The registration
// without the thread, for tests.)
void vlc_register_tables(pcs_ctrl_var_t *var);
// One pass of "vlc_sync": the queue is drained until no request came for
// wait_ms (tests pass 0: what is queued). The zero-power timers are the
// thread's own, made by the first pass.
void vlc_sync_pass(std::stop_token stop = {}, int wait_ms = 200);
// For tests: the holds, the timers and the pass state as at the start.
void vlc_control_reset_for_test();

}  // namespace vb::group
