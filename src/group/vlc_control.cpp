/*
 * Turns set-point and command tags of each virtual controller into commands for its PCS. A tag
 * write arrives in vlc_contrl_cb, which acts on a switch command at once but only queues a request
 * for a power change. The worker takes the request in vlc_sync_pass, and vlc_power_sync then has
 * power_limit compute the allowed values from the tags as they stand at that moment and sends
 * them. Callbacks and worker meet in the request queue, the off holds and the records in
 * g_vlc_info. Tables are registered before the worker starts, and the worker zeroes the PCSs after
 * its last pass.
 */
#include "group/vlc_control.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter/pe.h"
#include "ems/actuation.h"
#include "group/member_devices.h"
#include "group/member_sums.h"
#include "group/vlc_protect.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "platform/worker.h"
#include "settings/lc_list.h"
#include "settings/usercfg.h"

namespace {

// Powers this close to 0 count as no request, so rounding residue neither starts a PCS nor
// restarts a zero-power timer.
constexpr double kTolerance = 0.001;

uint64_t now_ms() { return vb::clock().mono_ms(); }

std::string pcs_of(const char *no) { return std::string(no) + ".PCS"; }

// The off command of each record, by place.
std::array<std::atomic<bool>, VLC_INFO_MAX> g_off_hold{};

// Turns a record's address into its index in g_vlc_info. An address outside the array gives -1,
// and held() then looks at the controller's own off command alone.
int place_of(const vlc_dev_info *info) {
  if (info < &g_vlc_info[0] || info >= &g_vlc_info[VLC_INFO_MAX]) return -1;
  return static_cast<int>(info - &g_vlc_info[0]);
}
// The view is recognised by its address inside a record, so a copy of a view gives -1 and would
// escape that record's off hold.
int place_of(const vlc_power_ctr *view) {
  for (std::size_t i = 0; i < VLC_INFO_MAX; ++i)
    if (&g_vlc_info[i].pwer_ctr_info == view) return static_cast<int>(i);
  return -1;
}
bool held(int place) { return pcs_stop_hold() || (place >= 0 && g_off_hold[place].load()); }

// An unbound tag reads as 0: for a status or prohibition that means not set, for a limit it means
// no power allowed.
int64_t read_int(const tag_cache *c) { return c != nullptr ? c->to_int() : 0; }
double read_double(const tag_cache *c) { return c != nullptr ? c->to_float() : 0.0; }
// A limit that is negative or not a number allows nothing.
double read_limit(const tag_cache *c) {
  const double v = read_double(c);
  return std::isfinite(v) && v > 0 ? v : 0.0;
}
// A set-point that is not a number asks for nothing (logged).
double read_setpoint(const tag_cache *c, const char *no, const char *what) {
  const double v = read_double(c);
  if (std::isfinite(v)) return v;
  EMS_LOG(LOG_ERR, "%s: %s is not a number, taken as 0", no, what);
  return 0.0;
}

// The range is half open: -0.001 counts as zero, +0.001 does not. power_limit has already turned
// values within the tolerance into exact zeros.
bool zero_power(double p) { return p >= -kTolerance && p < kTolerance; }

// The VLC places of the member list and their numbers (a pass uses them
// several times on one snapshot).
std::vector<std::pair<std::size_t, std::string>> vlc_places() {
  // The numbers are copied, so the result stays usable while the caller works through it, whatever
  // happens to the member list.
  std::vector<std::pair<std::size_t, std::string>> out;
  vb::group::each_vlc([&](std::size_t i, const lc_it &m) { out.emplace_back(i, m.no); });
  return out;
}

// The SetPower tag pointer stands for the whole view: without it the periodic sync and the final
// zeroing skip the record.
bool bound(const vlc_power_ctr &v) { return v.set_power != nullptr; }

// The request holds only a pointer to the view inside the record, not the set-points. Several
// requests queued in a row therefore all compute from the newest tag values, and the record must
// outlive the queue entry.
void queue_sync(vlc_dev_info *info) {
  if (vlc_power_add(&vp, std::make_unique<vlc_power_it>(vlc_power_it{&info->pwer_ctr_info})) != 0)
    EMS_LOG(LOG_WARNING, "%s: power sync request dropped", info->no);
}

// Sends the computed fields, so power_limit must have run first. A failed command is logged and
// the remaining ones are still sent; reactive power goes out in either mode.
void send_setpoints(vlc_power_ctr *p) {
  const std::string pcs = pcs_of(p->no);
  if (g_usercfg_variant.EnableSinglePhaseReverse == 1) {
    const char *fns[3] = {"set_power_A", "set_power_B", "set_power_C"};
    const double v[3] = {p->exp_phaseA_powert, p->exp_phaseB_powert, p->exp_phaseC_powert};
    for (int i = 0; i < 3; ++i) {
      PROTO_LOG(LOG_INFO, "%s %s %f", pcs.c_str(), fns[i], v[i]);
      if (pe_set_value(pcs.c_str(), fns[i], v[i]) != 0) EMS_LOG(LOG_ERR, "设置PCS有功功率失败");
    }
  } else if (pe_set_power(pcs.c_str(), p->exp_powert) != 0) {
    EMS_LOG(LOG_ERR, "设置PCS有功功率失败");
  }
  if (pe_set_repower(pcs.c_str(), p->exp_repowert) != 0) EMS_LOG(LOG_ERR, "设置PCS无功功率失败");
}

// Scales the three phases by f.
void scale(double (&ph)[3], double f) {
  for (double &x : ph) x *= f;
}

// Kept from one pass to the next. auto_off gets its size once, in the first pass, and last_s is
// the monotonic second in which the periodic work last ran.
struct sync_state {
  std::vector<vlc_pcs_auto_off> auto_off;  // by member place
  bool made = false;
  int64_t last_s = 0;
};
// Shared by vlc_sync_pass and check_manual_mode_pcs_auto_off, which takes the number of timers
// from here.
sync_state &pass_state() {
  static sync_state s;
  return s;
}

vb::NamedWorker &sync_worker() {
  static vb::NamedWorker w;
  return w;
}

// Every PCS the thread drove back at 0.
void zero_all_pcs() {
  // Results are ignored because no later pass could retry. In phase mode the phases are zeroed in
  // addition to the total.
  for (const auto &[place, no] : vlc_places()) {
    if (!bound(g_vlc_info[place].pwer_ctr_info)) continue;
    const std::string pcs = pcs_of(no.c_str());
    if (g_usercfg_variant.EnableSinglePhaseReverse == 1)
      for (const char *fn : {"set_power_A", "set_power_B", "set_power_C"}) (void)pe_set_value(pcs.c_str(), fn, 0.0);
    (void)pe_set_power(pcs.c_str(), 0.0);
    (void)pe_set_repower(pcs.c_str(), 0.0);
  }
}

const char *const kContrlTab[] = {"OnOff",          "ClrAlarm",       "SetConnect",     "ClrManualProtect",
                                  "SetPower",       "SetRePower",     "SetPhaseAPower", "SetPhaseBPower",
                                  "SetPhaseCPower", "SingleVoltageTime", "PcsAutoTurn",  "PcsFaultReset"};
const char *const kDodTab[] = {".SOC"};
const char *const kFireTab[] = {"Fire"};
const char *const kNodeSyncTab[] = {".SOC", ".SOH", "PCS.ActivePower", "PCS.ReactivePower"};
const char *const kMaxChargeTab[] = {".RackVoltage", ".RackMaxChargeCur"};
const char *const kMaxDischargeTab[] = {".RackVoltage", ".RackMaxDisChaCur"};

constexpr int kChange = 0, kRefresh = 1;

// N is deduced from the table, so the count passed on cannot drift from the number of entries.
template <std::size_t N>
void watch(pcs_ctrl_var_t *var, const char *const (&tab)[N], ems_data_par_cb cb, int kind) {
  vlc_collector_variant_monitor_add(var, tab, N, cb, kind);
}

// A VLC whose BMS cannot be watched has no SOC, DOD, voltage or warning
// protection: it is held in the BMS-offline state (zero set-points, system
// status 1), which the master's sharing sees as a system error.
void hold_unwatched_bms() {
  for (const auto &[place, no] : vlc_places()) {
    vlc_dev_info &info = g_vlc_info[place];
    const char *bms = info.ext_info;
    if (bms != nullptr && check_nod_exist((std::string(bms) + ".Online").c_str())) continue;
    {
      // The lock covers both the change of the flag word and its publication, so the tag shows the
      // word this change produced. The other fault bits stay as they were.
      std::lock_guard lk(info.lock);
      info.sys_status_flag |= 1u;
      dev_set_dev_tag_int(no.c_str(), "SysStatusWord", static_cast<int>(info.sys_status_flag));
    }
    dev_set_dev_tag_int(no.c_str(), "SysStatus", 1);
    vlc_set_zero_power(no.c_str());
    BUSINESS_LOG(3, VLC_ID_0013, no.c_str(), "[虚拟从机]%s:BMS无法监视(%s),系统状态异常,功率置0", no.c_str(),
                 bms != nullptr ? bms : "没有BMS");
  }
}

}  // namespace

// Negative power charges, positive power discharges. The BMS maximum is applied first and the
// power limit to its result, so the tighter one wins: a request of -120 with a BMS maximum of 80
// and a limit of 100 gives -80, with a limit of 50 it gives -50.
void power_limit(vlc_power_ctr *this_p) {
  if (this_p == nullptr) return;
  vlc_power_ctr &p = *this_p;
  const char *no = p.no;
  // A fault or an off hold overrides every set-point, and the reactive power too.
  if (read_int(p.status) != 0 || held(place_of(this_p))) {
    p.exp_powert = p.exp_repowert = 0;
    p.exp_phaseA_powert = p.exp_phaseB_powert = p.exp_phaseC_powert = 0;
    return;
  }
  double P = read_setpoint(p.set_power, no, "SetPower");
  double Q = read_setpoint(p.set_repower, no, "SetRePower");
  const bool no_charge = read_int(p.prohibite_cha) != 0;
  const bool no_discharge = read_int(p.prohibite_disc) != 0;
  const bool bms_limit = read_int(p.en_bsm_limit) != 0;
  const double max_ch = read_limit(p.bms_max_chrge);
  const double max_dc = read_limit(p.bms_max_dischrge);
  const double limit = read_limit(p.limit_power);
  if (g_usercfg_variant.EnableSinglePhaseReverse != 0) {
    double ph[3] = {0, 0, 0};
    // In phase mode SetPower only acts as a gate: at 0 the phase tags are not read, so values left
    // in them send nothing. Otherwise the total is the sum of the phases, not SetPower.
    if (P != 0) {
      ph[0] = read_setpoint(p.set_a_power, no, "SetPhaseAPower");
      ph[1] = read_setpoint(p.set_b_power, no, "SetPhaseBPower");
      ph[2] = read_setpoint(p.set_c_power, no, "SetPhaseCPower");
    }
    double T = ph[0] + ph[1] + ph[2];
    if (T < -kTolerance) {
      if (no_charge) {
        scale(ph, 0);
      } else {
        if (bms_limit && T < -max_ch) {
          BUSINESS_LOG(5, VLC_ID_0001, no, "[%s]:单相BMS最大可充限制->%.2f", no, -max_ch);
          // One factor for all phases keeps their ratio: -60, -30, -30 sum to -120, and a maximum
          // of 80 gives 2/3, so -40, -20, -20. T is below a value that is at most 0, so the
          // division never meets a zero.
          scale(ph, -max_ch / T);
          // The next check needs the reduced total. With -80 and a limit of 60 its factor is 0.75,
          // giving -30, -15, -15; the old total would cut too far.
          T = -max_ch;
        }
        if (T < -limit) {
          BUSINESS_LOG(5, VLC_ID_0002, no, "[%s]:单相功率限制->%.2f", no, -limit);
          scale(ph, -limit / T);
        }
      }
    } else if (T > kTolerance && !no_discharge) {
      if (bms_limit && T > max_dc) {
        BUSINESS_LOG(5, VLC_ID_0003, no, "[%s]:单相BMS最大可放限制->%.2f", no, max_dc);
        scale(ph, max_dc / T);
        T = max_dc;
      }
      if (T > limit) {
        BUSINESS_LOG(5, VLC_ID_0004, no, "[%s]:单相功率限制->%.2f", no, limit);
        scale(ph, limit / T);
      }
    } else {
      // Reached when discharging is prohibited and also when the sum is near 0, so phases of +20,
      // -20 and 0 are all sent as 0.
      scale(ph, 0);
    }
    for (double &x : ph) x += 0.0;  // no negative zero reaches the PCS
    p.exp_phaseA_powert = ph[0];
    p.exp_phaseB_powert = ph[1];
    p.exp_phaseC_powert = ph[2];
    p.exp_powert = ph[0] + ph[1] + ph[2];
    p.exp_repowert = Q;
  } else {
    if (P < -kTolerance) {
      if (no_charge) {
        // A prohibited direction drops the reactive power along with the active power.
        P = Q = 0;
      } else {
        if (bms_limit && P < -max_ch) {
          BUSINESS_LOG(5, VLC_ID_0001, no, "[%s]:BMS最大可充限制->%.2f", no, -max_ch);
          P = -max_ch;
        }
        if (P < -limit) {
          BUSINESS_LOG(5, VLC_ID_0002, no, "[%s]:功率限制->%.2f", no, -limit);
          P = -limit;
        }
      }
    } else if (P <= kTolerance) {
      // Q is kept here, so reactive power can be asked for without active power.
      P = 0;
    } else if (no_discharge) {
      P = Q = 0;
    } else {
      if (bms_limit && P > max_dc) {
        BUSINESS_LOG(5, VLC_ID_0003, no, "[%s]:BMS最大可放限制->%.2f", no, max_dc);
        P = max_dc;
      }
      if (P > limit) {
        BUSINESS_LOG(5, VLC_ID_0004, no, "[%s]:功率限制->%.2f", no, limit);
        P = limit;
      }
    }
    // Adding 0.0 turns a negative zero, as left by a charge request under a limit of 0, into a
    // plain 0.
    p.exp_powert = P + 0.0;
    p.exp_repowert = Q;
  }
  // The set-points are read again for the log, so a write in between can show a newer request than
  // the one the result came from.
  EMS_LOG(LOG_NOTICE, "set_power=%f exp_powert=%f, set_repower=%f exp_repowert=%f, prohibite_cha=%d, prohibite_disc=%d, status=%d",
          read_double(p.set_power), p.exp_powert, read_double(p.set_repower), p.exp_repowert, no_charge ? 1 : 0,
          no_discharge ? 1 : 0, static_cast<int>(read_int(p.status)));
}

// Computes, publishes ExpectPower, then reads the PCS state. If that state cannot be read, nothing
// is sent and the zero-power timer stays as it is. The result is 0 on failures as well, which are
// only logged.
int vlc_power_sync(vlc_power_ctr *this_p) {
  if (this_p == nullptr || this_p->no[0] == '\0') return 0;
  vlc_power_ctr &p = *this_p;
  const char *no = p.no;
  power_limit(this_p);
  dev_set_dev_tag_float(no, "ExpectPower", p.exp_powert);
  const std::string pcs = pcs_of(no);
  const int state = pe_get_onoff(pcs.c_str());
  if (state < 0) {
    BUSINESS_LOG(5, VLC_ID_0005, no, "[虚拟从机]%s:获取PCS开关机状态失败->%d", no, state);
    EMS_LOG(LOG_ERR, "获取%s开关机状态错误", "PCS");
    return 0;
  }
  BUSINESS_LOG(5, VLC_ID_0005, no, "[虚拟从机]%s:获取PCS开关机状态->%d", no, state);
  const bool zero = zero_power(p.exp_powert);
  if (zero && dev_get_dev_tag_int(no, "PcsAutoTurn") != 0) {
    // Sent before any waiting, so the PCS already runs at zero active power during the turn-off
    // delay.
    send_setpoints(this_p);
    // The first sync at zero power only starts the timer; the delay is judged by later syncs.
    if (p.start_0_power_time == 0) {
      p.start_0_power_time = now_ms();
      return 0;
    }
    const int64_t off_s = dev_get_dev_tag_int(no, "PcsAutoTurnOffTime");
    if (state == 1) {
      BUSINESS_LOG(5, VLC_ID_0006, no, "[虚拟从机]%s:等待PCS关机", no);
      // With a turn-off time of 60 and a start at 5000 ms, the off command goes out in the first
      // sync at or after 65000 ms. The timer keeps its start, so a PCS that still reports 1 is
      // told again at the next sync.
      if (static_cast<int64_t>(now_ms() - p.start_0_power_time) >= off_s * 1000) {
        (void)pe_set_onoff(pcs.c_str(), 0);
        BUSINESS_LOG(5, VLC_ID_0006, no, "[虚拟从机]%s:设置PCS关机", no);
      }
    }
    return 0;
  }
  // Any power request, or PcsAutoTurn at 0, ends the period, so the delay counts one unbroken
  // stretch at zero.
  p.start_0_power_time = 0;
  // (A held VLC computes zero: it starts nothing.)
  if (!zero && state == 0) {
    BUSINESS_LOG(5, VLC_ID_0007, no, "[虚拟从机]%s:设置PCS开机", no);
    if (pe_set_onoff(pcs.c_str(), 1) != 0) {
      BUSINESS_LOG(5, VLC_ID_0007, no, "[虚拟从机]%s:设置PCS开机失败", no);
      EMS_LOG(LOG_ERR, "设置PCS开关机失败");
    }
  }
  // Sent even if the start command failed; a later sync tries the start again while the state
  // still reads 0.
  send_setpoints(this_p);
  return 0;
}

// Finds the command by searching the tag name for a fragment, and the first match in the chain
// wins. A new command whose name contains an earlier fragment would be taken for that one.
void *vlc_contrl_cb(char *nod, tag_value_t *data_value, void *par) {
  auto *info = static_cast<vlc_dev_info *>(par);
  if (info == nullptr || nod == nullptr || data_value == nullptr) return nullptr;
  const char *no = info->no;
  const bool is_int = data_value->type == 0;
  // A floating value leaves iv at 0, so branches that act on iv must also test is_int; otherwise a
  // floating write to OnOff would look like an off command.
  const int64_t iv = is_int ? data_value->value.to_int : 0;
  const bool nonzero = is_int ? iv != 0 : data_value->value.to_float != 0;
  EMS_LOG(LOG_NOTICE, "vlc_contrl_cb:nod=%s,value=%ld, %f, vlc_no=%s", nod, static_cast<long>(data_value->value.to_int),
          data_value->value.to_float, no);
  const std::string pcs = pcs_of(no);
  const int place = place_of(info);
  auto has = [nod](const char *t) { return std::strstr(nod, t) != nullptr; };
  if (has("ClrAlarm")) {
    if (nonzero) {
      dev_set_dev_tag_int(no, "ProhibiteCha", 0);
      dev_set_dev_tag_int(no, "ProhibiteDisc", 0);
      // Resets the command so that it can be given again. A callback for this 0 ends at the
      // nonzero test.
      dev_set_dev_tag_int(no, "ClrAlarm", 0);
    }
  } else if (has("OnOff")) {
    if (!is_int) return nullptr;
    if (iv == 0) {
      // Held at zero until an "OnOff" 1.
      if (place >= 0) g_off_hold[place] = true;
      (void)pe_set_onoff(pcs.c_str(), 0);
      // The hold is set before the request is queued, so the sync computes zeros.
      queue_sync(info);
    } else if (pcs_stop_hold()) {
      // The VLC's own hold is not cleared here, so once the controller's off command is lifted, a
      // VLC that was switched off still needs a new OnOff 1.
      EMS_LOG(LOG_WARNING, "%s: OnOff %ld not carried out: this controller's off command stands", no,
              static_cast<long>(iv));
    } else {
      if (place >= 0) g_off_hold[place] = false;
      // A faulted VLC is not switched on by the command; once its system
      // status is back, the next set-point asked for starts its PCS.
      if (read_int(info->pwer_ctr_info.status) != 0)
        EMS_LOG(LOG_WARNING, "%s: OnOff %ld not carried out while its system status is faulted", no,
                static_cast<long>(iv));
      else
        (void)pe_set_onoff(pcs.c_str(), static_cast<int>(iv));
      // Queued in both cases: a set-point that waited under the hold is computed afresh, and comes
      // out as 0 while the fault lasts.
      queue_sync(info);
    }
  } else if (has("SetConnect")) {
    if (is_int) (void)pe_set_connect(pcs.c_str(), static_cast<int>(iv));
  } else if (has("ClrManualProtect")) {
    if (is_int && iv != 0) {
      dev_set_dev_tag_int(no, "ClrManualProtect", 0);
      dev_set_dev_tag_int(no, "ManualProtect", 0);
    }
  } else if (has(".SetPower") || has(".SetRePower") || has(".SetPhaseAPower") || has(".SetPhaseBPower") ||
             has(".SetPhaseCPower")) {
    // The value in the callback is not used; power_limit reads the tag when the worker takes the
    // request.
    queue_sync(info);
  } else if (has("SingleVoltageTime")) {
    std::lock_guard lk(info->lock);
    // A floating delay is cut to its whole part, 2.9 to 2.
    info->voltage_delay_time = static_cast<int>(is_int ? iv : static_cast<int64_t>(data_value->value.to_float));
  } else if (has("PcsAutoTurn")) {
    // Manual modes have no periodic sync, so switching the option on at zero power needs this
    // request to start the zero-power timers.
    const int mode = g_usercfg_variant.ControlMode;
    if ((mode == EMS_MANUAL_MODE || mode == EMS_MANUAL_PROTECT_MODE) && is_int && iv == 1 &&
        dev_get_dev_tag_float(no, "ActivePower") == 0.0)
      queue_sync(info);
  } else if (has("PcsFaultReset")) {
    if (is_int && iv == 1) (void)pe_set_fault_rst(pcs.c_str(), 1);
  }
  return nullptr;
}

// The run state is published before the grid state is read, so a failure of the second read leaves
// OnOffStatus new and ConnectStatus old.
int vlc_sync_pcs(const char *lc_no) {
  if (lc_no == nullptr) return -1;
  const std::string pcs = pcs_of(lc_no);
  const int state = def_get_pcs_onoff(pcs.c_str());
  if (state < 0) return -1;
  dev_set_dev_tag_int(lc_no, "OnOffStatus", state);
  const int connect = dev_get_pcs_connect(pcs.c_str());
  if (connect < 0) return -1;
  dev_set_dev_tag_int(lc_no, "ConnectStatus", connect);
  return 0;
}

// Finds the timer by VLC number, not by index, and uses the power that the last power_limit left
// in the view. It must therefore run after vlc_power_sync.
int update_vlc_manual_mode_set_zero_time(vlc_pcs_auto_off *timers, vlc_power_ctr *this_p, int cur_sum) {
  if (timers == nullptr || this_p == nullptr) return -1;
  for (int i = 0; i < cur_sum; ++i) {
    if (this_p->no[0] == '\0' || timers[i].vlc_no[0] == '\0') {
      EMS_LOG(LOG_ERR,
              "update_vlc_manual_mode_set_zero_time: NULL pointer detected (this_p[%d].no or "
              "manual_mode_pcs_auto_off_time->vlc_no)",
              i);
      continue;
    }
    if (std::strcmp(timers[i].vlc_no, this_p->no) != 0) continue;
    if (zero_power(this_p->exp_powert)) {
      // Set only when no period is running, so repeated zero set-points do not push the turn-off
      // back.
      if (timers[i].set_zero_power_time == 0) timers[i].set_zero_power_time = now_ms();
    } else {
      timers[i].set_zero_power_time = 0;
    }
  }
  return 0;
}

int check_manual_mode_pcs_auto_off(vlc_pcs_auto_off *timers) {
  if (timers == nullptr) return -1;
  // The count comes from the pass state, not from the caller, so the array passed in must hold at
  // least that many timers.
  const std::size_t n = pass_state().auto_off.size();
  for (const auto &[place, no] : vlc_places()) {
    for (std::size_t i = 0; i < n; ++i) {
      vlc_pcs_auto_off &t = timers[i];
      if (no != t.vlc_no || t.set_zero_power_time == 0) continue;
      if (dev_get_dev_tag_int(no.c_str(), "PcsAutoTurn") == 0) continue;
      const int64_t off_s = dev_get_dev_tag_int(no.c_str(), "PcsAutoTurnOffTime");
      const std::string pcs = pcs_of(no.c_str());
      // Manual operation gets its turn-off here because no new set-point may arrive to trigger a
      // sync. After the command the timer is cleared, so it is not repeated until a later sync
      // starts a new period.
      if (pe_get_onoff(pcs.c_str()) == 1 && static_cast<int64_t>(now_ms() - t.set_zero_power_time) >= off_s * 1000) {
        (void)pe_set_onoff(pcs.c_str(), 0);
        t.set_zero_power_time = 0;
      }
    }
  }
  return 0;
}

// Counts every member of the list, not just the virtual ones. One member at status 0 is enough to
// lift the group fault; an empty list raises it.
int sync_check_ems_sys_status(void) {
  int normal = 0;
  for (const lc_it &m : vb::lc_list_snapshot())
    if (dev_get_dev_tag_int(m.no, "SysStatus") == 0) ++normal;
  if (normal == 0) {
    dev_set_dev_tag_int("EMS", "LcSysStatus", 1);
    BUSINESS_LOG(5, VLC_ID_0011, nullptr, "[虚拟从机]所有从机异常->触发");
  } else {
    dev_set_dev_tag_int("EMS", "LcSysStatus", 0);
    BUSINESS_LOG(5, VLC_ID_0011, nullptr, "[虚拟从机]所有从机异常->解除");
  }
  return normal;
}

namespace vb::group {

bool vlc_off_held(const vlc_dev_info *info) { return held(place_of(info)); }

void vlc_register_tables(pcs_ctrl_var_t *var) {
  watch(var, kContrlTab, vlc_contrl_cb, kRefresh);
  watch(var, kDodTab, vlc_dod_protect_cb, kRefresh);
  watch(var, vlc_stop_discharge_tab, vlc_stop_discharge_tab_cb, kRefresh);
  watch(var, vlc_stop_charge_tab, vlc_stop_charge_tab_cb, kRefresh);
  watch(var, vlc_stop_cab_state_tab, vlc_stop_cab_state_tab_cb, kRefresh);
  watch(var, vlc_stop_cab_state_tab_not, vlc_stop_cab_state_tab_cb, kRefresh);
  watch(var, kFireTab, vlc_stop_fire_cb, kChange);
  watch(var, kNodeSyncTab, vlc_node_sync_cb, kRefresh);
  watch(var, kMaxChargeTab, vlc_maximum_charg_power_cb, kChange);
  watch(var, kMaxDischargeTab, vlc_maximum_discharg_power_cb, kChange);
  // Comes last, so its tag writes happen with the callbacks already registered.
  hold_unwatched_bms();
}

// Refreshes the PCS states, drains the queue, then does the once-a-second work and the settings
// saves. Waiting on the queue is what paces the thread: an idle pass lasts about wait_ms.
void vlc_sync_pass(std::stop_token stop, int wait_ms) {
  sync_state &s = pass_state();
  const std::vector<std::pair<std::size_t, std::string>> places = vlc_places();
  if (!s.made) {
    // The size is fixed by the member list of the first pass; a VLC at a place beyond it gets no
    // manual turn-off timer.
    const std::size_t n = vb::group::usable_members(vb::lc_list_snapshot(), false).size();
    s.auto_off.assign(n, vlc_pcs_auto_off{});
    s.made = true;
    s.last_s = static_cast<int64_t>(now_ms() / 1000);
  }
  // Taken before the queue is drained. Seconds that go by during a long drain are not made up for:
  // the periodic work runs at most once per pass.
  const int64_t cur_s = static_cast<int64_t>(now_ms() / 1000);
  for (const auto &[place, no] : places) {
    vlc_sync_pcs(no.c_str());
    set_ChDischStatus(no.c_str());
    if (place < s.auto_off.size()) std::snprintf(s.auto_off[place].vlc_no, sizeof s.auto_off[place].vlc_no, "%s", no.c_str());
  }
  while (std::unique_ptr<vlc_power_it> it = vlc_power_wait(&vp, wait_ms, stop)) {
    vlc_power_ctr *view = it->pwer_ctr_info;
    vlc_power_sync(view);
    if (view != nullptr && dev_get_dev_tag_int(view->no, "PcsAutoTurn") != 0 && !s.auto_off.empty())
      update_vlc_manual_mode_set_zero_time(s.auto_off.data(), view, static_cast<int>(s.auto_off.size()));
    // Leaves without the periodic work and the saves, so that the worker gets to zeroing the PCSs
    // quickly.
    if (stop.stop_requested()) return;
  }
  if (cur_s != s.last_s) {
    const int mode = g_usercfg_variant.ControlMode;
    if (mode == EMS_MANUAL_MODE || mode == EMS_MANUAL_PROTECT_MODE) {
      if (!s.auto_off.empty()) check_manual_mode_pcs_auto_off(s.auto_off.data());
    } else if (mode == EMS_AUTO_MODE) {
      // Sending again each second repairs a lost command and applies changed limits, prohibitions
      // or faults without a new set-point.
      for (const auto &[place, no] : places)
        if (bound(g_vlc_info[place].pwer_ctr_info)) vlc_power_sync(&g_vlc_info[place].pwer_ctr_info);
    }
    if (dev_get_dev_tag_int("EMS", "enSingleVoltage") != 0) check_voltage_time();
    sync_check_ems_sys_status();
    s.last_s = cur_s;
  }
  // Tried in every pass, since the call itself checks whether a save is due. The result can be
  // ignored because a failed save leaves the list pending.
  for (const auto &[place, no] : places) (void)vlc_cfg_it_list_save_if_due(g_vlc_info[place].cfg_list);
}

void vlc_control_reset_for_test() {
  // The worker must be stopped first, as it uses the timers and holds reset below.
  sync_worker().stop();
  for (auto &h : g_off_hold) h = false;
  pass_state() = sync_state{};
}

}  // namespace vb::group

int vlc_variant_cb_register(pcs_ctrl_var_t *var) {
  const int rc = vlc_device_init(var);
  // Only codes below -100 mean that tags could not be bound; with any other result the set-up goes
  // on.
  if (rc < -100) {
    BUSINESS_LOG(3, VLC_ID_0013, nullptr,
                 "[虚拟从机]虚拟从机初始化失败,是因为从机点位不存在，查看模板目录是否存在，或者硬盘满了无法写入");
    EMS_LOG(LOG_CRIT, "虚拟从机初始化失败 错误码:%d", rc);
    // The wait takes the shutdown token, so a shutdown need not sit out the 10 s.
    vb::sleep_ms(10'000, vb::shutdown_token());
    vb::request_exit(kVlcBindingExit);
    return 0;
  }
  vb::group::vlc_register_tables(var);
  (void)sync_worker().start("vlc_sync", [](std::stop_token stop) {
    while (!stop.stop_requested()) vb::group::vlc_sync_pass(stop);
    // Runs on the worker itself after the loop, so no later pass can send a set-point over these
    // zeros.
    zero_all_pcs();
  });
  return 0;
}

void vlc_sync_stop(void) { sync_worker().stop(); }
