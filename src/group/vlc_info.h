// What all logic of the virtual local controllers (VLCs) shares: one record
// per member place, their set-up at start-up (the BMS of each VLC, its
// settings list of vlc_cfg.h, the power-control view bound to the VLC
// device's live tag values), the lookups in the device-group file
// "/app/config/dev_group_info.json", the registration of one callback on a
// list of names for every VLC, the queue of power-sync requests and the
// zero-power routine.
//
// A VLC is a member of type eLC_TYPE_VLC; place i of the members this folder
// works on (vb::group::usable_members) owns record i of g_vlc_info. Its PCS
// is the device "<no>.PCS"; its BMS "<no>.BMS" in the standard variant, or
// the one the device-group file names in the grouped variant.
//
// Threads: the set-up and the registration run on the main thread before
// the channel threads start. The records never move; their cause words and
// timers are changed by callbacks on several channel threads and by the
// sync thread, always under the record's lock. The queue is filled by the
// callbacks and emptied by the sync thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "group/member_devices.h"
#include "group/vlc_cfg.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag.h"

// The cabinet's master/slave variant (cabinet setting ms_mode).
inline constexpr int MS_MODE_STD = 0;  // each VLC has the BMS "<no>.BMS"
inline constexpr int MS_MODE_DC = 1;   // the BMS comes from the device-group file

inline constexpr std::size_t VLC_INFO_MAX = 30;
inline constexpr int VLC_POWER_QUEUE_LIMIT = 50;  // more waiting: an add is refused

// The power-control view of one VLC: each pointer is the live value of a
// tag of the VLC device (read without a look-up), bound once at set-up.
struct vlc_power_ctr {
  tag_cache *on_off;            // OnOff (integer)
  tag_cache *prohibite_cha;     // ProhibiteCha (integer)
  tag_cache *prohibite_disc;    // ProhibiteDisc (integer)
  tag_cache *status;            // SysStatus (integer)
  tag_cache *set_power;         // SetPower (double)
  tag_cache *set_repower;       // SetRePower (double)
  tag_cache *set_a_power;       // SetPhaseAPower (double)
  tag_cache *set_b_power;       // SetPhaseBPower (double)
  tag_cache *set_c_power;       // SetPhaseCPower (double)
  tag_cache *limit_power;       // PowerLimit (double)
  tag_cache *en_bsm_limit;      // BmsPowerLimit (integer)
  tag_cache *bms_max_chrge;     // MaxChargePower (double)
  tag_cache *bms_max_dischrge;  // MaxDischaPower (double)
  tag_cache *max_soc;           // SOCmax (double)
  tag_cache *min_soc;           // SOCmin (double)
  tag_cache *dod_cha;           // BmsLimitedCh (integer)
  tag_cache *dod_disc;          // BmsLimitedDc (integer)
  // Computed by the power sync: monotonic ms of the start of a zero-power
  // period (0 none) and the set-points it last computed (kW, kvar).
  uint64_t start_0_power_time;
  double exp_powert, exp_repowert, exp_phaseA_powert, exp_phaseB_powert, exp_phaseC_powert;
  char no[64];  // the member number
};

// One VLC.
struct vlc_dev_info {
  char no[32];  // member number, its device number (at most 31 characters kept)
  // Guards the cause words and the timers below.
  std::mutex lock;
  uint32_t stop_dc_flag;     // causes of prohibited discharge
  uint32_t stop_ch_flag;     // causes of prohibited charge
  uint32_t cell_volt_flag;   // bit 0 cell over-voltage, bit 1 under-voltage
  uint32_t sys_status_flag;  // cabinet-state fault word
  const char *ext_info;      // the BMS device number (a text kept for the process), nullptr when none
  int voltage_delay_time;    // s, delay of the cell-voltage protection; 0 at once
  uint64_t voltage_dc_time;  // monotonic ms of a pending under-voltage, 0 none
  uint64_t voltage_ch_time;  // monotonic ms of a pending over-voltage, 0 none
  vlc_power_ctr pwer_ctr_info;
  vlc_cfg_it_list *cfg_list;  // the settings, nullptr when none could be made
};

extern vlc_dev_info g_vlc_info[VLC_INFO_MAX];

// One power-sync request.
struct vlc_power_it {
  vlc_power_ctr *pwer_ctr_info;  // the VLC to sync
};

// The queue of power-sync requests, oldest first.
struct vlc_power {
  std::mutex mutex;
  std::condition_variable_any cond;
  std::deque<std::unique_ptr<vlc_power_it>> list;
  int waiting = 0;  // threads inside vlc_power_wait
};

extern vlc_power vp;

// Sets up every VLC of the member list (par: the process control block).
// 0; -1 when ms_mode is neither MS_MODE_STD nor MS_MODE_DC; in MS_MODE_DC
// minus the number of VLCs without a BMS; -101 to -117 when a binding of the
// power-control view failed (100 + vlc_power_ctr_init's code; the later VLCs
// stay unbound).
int vlc_device_init(pcs_ctrl_var_t *par);

// Registers cb with kind type (0 change, else refresh) on each of the size
// names for every VLC, with its record as context: a name beginning with a
// point is appended to the VLC's BMS number, any other to "<member no>.".
// Failures are logged and the rest go on. 0.
int vlc_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *node, std::size_t size,
                                      ems_data_par_cb cb, int type);

// The live value of "<lc_no>.<tagname>" when that tag exists with data type
// type (0 integer, 1 double); nullptr otherwise, and for a name longer than
// 63 characters.
tag_cache *get_tag_value_point_by_tagname(const char *lc_no, const char *tagname, int type);

// Binds the view to the tags of device no, in a fixed order: 0, or the code
// of the first tag missing or of another type (OnOff -1, SysStatus -2,
// ProhibiteCha -3, ProhibiteDisc -4, SetPower -5, PowerLimit -6,
// BmsPowerLimit -7, MaxChargePower -8, MaxDischaPower -9, BmsLimitedCh -10,
// BmsLimitedDc -11, SOCmax -12, SOCmin -13, SetRePower -14, SetPhaseAPower
// -15, SetPhaseBPower -16, SetPhaseCPower -17). -1 as well for a null view or
// number.
int vlc_power_ctr_init(vlc_power_ctr *this_p, const char *no);

// Empties the queue (requests in it are released). 0.
int vlc_power_init(vlc_power *this_p);
// Queues it at the tail: 0; -1 (logged, it released) when more than
// VLC_POWER_QUEUE_LIMIT requests already wait, or for a null queue or request.
int vlc_power_add(vlc_power *this_p, std::unique_ptr<vlc_power_it> it);
// The oldest request, waiting up to timeout_ms of the monotonic clock in
// force (or until stop); nullptr when none came.
std::unique_ptr<vlc_power_it> vlc_power_wait(vlc_power *this_p, int timeout_ms, std::stop_token stop = {});
// The number of threads inside vlc_power_wait.
int vlc_power_waiting(vlc_power *this_p);

// In the device-group file: the group of device pcs_no of member lc_no. A
// new text (free()), or nullptr when none.
char *get_group_no_by_lc_pcs(const char *lc_no, const char *pcs_no);
// In the device-group file: "<member no>.<device no>" of the battery of
// group group_no among the devices of class dev_type: its unit (subtype
// "BAU"); else "<member no>.<group>_BAU" for several racks (subtype "BCU");
// else the one rack. The first member entry with a result wins. A new text
// (free()), or nullptr.
char *get_dev_no_by_group(const char *group_no, const char *dev_type);
// The BMS device number of VLC lc_no from the device-group file: the
// battery of the group of its "PCS". A new text (free()), or nullptr.
char *get_bms_no_by_lc_no(const char *lc_no);

// Queues integer writes of 0 to the VLC's "SetPower", "SetRePower",
// "SetPhaseAPower", "SetPhaseBPower" and "SetPhaseCPower".
void vlc_set_zero_power(const char *vlc_no);

namespace vb::group {

// f(place, member) for every VLC among the first VLC_INFO_MAX usable
// members, on one snapshot of the member list.
template <class F>
void each_vlc(F f) {
  const std::vector<lc_it> members = usable_members(lc_list_snapshot(), false);
  for (std::size_t i = 0; i < members.size() && i < VLC_INFO_MAX; ++i)
    if (members[i].type == eLC_TYPE_VLC) f(i, members[i]);
}

// get_bms_no_by_lc_no as a text kept for the process (the alarm conditions
// hold on to it), or nullptr.
const char *kept_bms_no_by_lc_no(const char *lc_no);

// For tests: every record and the queue as at the start of the process.
void vlc_info_reset_for_test();

}  // namespace vb::group
