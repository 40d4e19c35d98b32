#include "ems/actuation.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "adapter/pe.h"
#include "common/json.h"
#include "ems/ems_seams.h"
#include "ems/process_utils.h"
#include "ems/protections.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace {

// Guards everything below but last_turn_off_time; see actuation.h.
std::recursive_mutex g_mu;
lc_power_info_t lc_power_info{};
cab_info_t g_cab_info{};
// The time each PCS's set-point became zero (0: not waiting). One element
// per possible entry, so an entry never falls outside it whatever the
// cabinet count; cab_num of them are in use once the first distribution
// ran (table_ready).
time_t manual_pcs_auto_turn_off_time[CAB_ENTRY_MAX] = {};
int cab_num = 0;
bool table_ready = false;
int chadischapro = 0;  // the strategy's DOD state

std::atomic<time_t> last_turn_off_time{0};
// An off command (the operator's "EMS.OnOff" 0, the group's off) stands
// until the next start command. Read without a lock; changed under hold_mu.
std::atomic<bool> stop_hold{false};
// The hold's file once the start-up loaded it (empty: memory only), and
// whether the file shows the hold as it stands. hold_mu orders the changes
// and their writes, so the file never ends up older than the memory.
std::mutex hold_mu;
std::string hold_file;
bool hold_file_current = false;
constexpr const char *kHoldKey = "pcs_stop_hold";

// One dead band for every step: a power within it is no request at all.
constexpr double kZero = LC_POWER_DEAD_BAND;
bool is_zero(double p) { return std::fabs(p) <= kZero; }
bool charging(double p) { return p < -kZero; }

time_t now_s() { return static_cast<time_t>(vb::clock().epoch_ms() / 1000); }

// The PCS of entry i: "PCS", then "PCS2", "PCS3", ...
struct PcsName {
  explicit PcsName(int i) {
    if (i == 0)
      std::snprintf(text, sizeof text, "PCS");
    else
      std::snprintf(text, sizeof text, "PCS%d", i + 1);
  }
  char text[16];
};

// The entries a distribution covers: the cabinet count, at least the first
// and at most the table's size.
int entries(int cfg_sum) {
  if (cfg_sum < 1) return 1;
  return cfg_sum > CAB_ENTRY_MAX ? CAB_ENTRY_MAX : cfg_sum;
}

double ems_tag(const char *tag) { return dev_get_dev_tag_float("EMS", tag); }

// A power limit read from an "EMS" tag. A negative or non-numeric limit is
// a sign or unit problem of its source (the BMS template, a setting): it
// counts as 0, which stops that direction rather than reversing it, and is
// said once per episode.
class Limit {
 public:
  Limit(const char *tag, const char *what) : tag_(tag), what_(what) {}
  double read() {
    const double v = ems_tag(tag_);
    if (std::isfinite(v) && v >= 0) {
      bad_.end();
      return v;
    }
    if (bad_.begin())
      EMS_LOG(LOG_ERR, "EMS.%s reads %f: a negative or non-numeric %s counts as 0 (check the sign and unit of its source)",
              tag_, v, what_);
    return 0;
  }

 private:
  const char *tag_;
  const char *what_;
  vb::Episode bad_;
};

Limit charge_max{"chargeMaxPower", "charge limit"};
Limit discharge_max{"dischargeMaxPower", "discharge limit"};
Limit bms_charge_max{"MaxChargePower", "BMS charge limit (BMS template: rack voltage and current)"};
Limit bms_discharge_max{"MaxDischaPower", "BMS discharge limit (BMS template: rack voltage and current)"};

vb::Episode over_rating;
vb::Episode no_rating;

// The set-points within the cabinet's rated apparent power: the active
// power first, the reactive power in what is left. Never raises a
// magnitude or changes a sign.
void rating_limit(double &p, double &q) {
  const int rated = get_cabinet_info()->rated_power;
  if (rated > 0) {
    no_rating.end();
  } else if (no_rating.begin()) {
    EMS_LOG(LOG_ERR, "rated_power of the cabinet settings is %d: without a positive rating no power is sent", rated);
  }
  const double s = rated > 0 ? rated : 0.0;
  const double np = std::clamp(p, -s, s);
  const double q_room = std::sqrt(std::max(0.0, s * s - np * np));
  const double nq = std::clamp(q, -q_room, q_room);
  if (np != p || nq != q) {
    if (over_rating.begin())
      EMS_LOG(LOG_ERR,
              "request above the rated power of %d kVA: active %.2f kW and reactive %.2f kvar limited to %.2f kW and "
              "%.2f kvar",
              rated, p, q, np, nq);
  } else {
    over_rating.end();
  }
  p = np;
  q = nq;
}

// A request whose active or reactive power is not a finite number is a
// zero request; a phase value that is not is 0.
lc_power_info_t finite_request(const lc_power_info_t &r) {
  if (!std::isfinite(r.active_power) || !std::isfinite(r.reactive_power)) {
    EMS_LOG(LOG_ERR, "power request not a number (active=%f, reactive=%f): zero power instead", r.active_power,
            r.reactive_power);
    return {};
  }
  lc_power_info_t out = r;
  for (double *ph : {&out.phase_a_power, &out.phase_b_power, &out.phase_c_power}) {
    if (std::isfinite(*ph)) continue;
    EMS_LOG(LOG_ERR, "phase power of a request not a number (%f): taken as 0", *ph);
    *ph = 0;
  }
  return out;
}

// A set-point that is not a finite number is sent as 0 (the last guard:
// every input is checked before it gets here).
float finite_setpoint(double v, const char *dev, const char *what) {
  if (std::isfinite(v)) return static_cast<float>(v);
  EMS_LOG(LOG_ERR, "%s %s set-point not a number (%f): 0 sent", dev, what, v);
  return 0.0f;
}

// The stop states as the protections hold them, and as the tags show them
// (a tag written by someone else, or a member's copy, counts too).
bool system_fault() { return vb::ems::system_status_word() != 0 || nod_cmp_int("EMS", "SysStatus", 0) != 0; }

// The first configured BMS ("BMS", "BMS2", ...) that is not on line, or
// nullptr. Read from the tags, so a BMS that has not answered yet since the
// start counts as off line too.
const char *offline_bms() {
  static const char *const kBms[] = {"BMS",  "BMS2", "BMS3", "BMS4", "BMS5",
                                     "BMS6", "BMS7", "BMS8", "BMS9", "BMS10"};
  for (const char *bms : kBms) {
    int online = 0;
    if (dev_get_dev_tag_int_with_result(bms, "Online", &online) == 0 && online == 0) return bms;
  }
  return nullptr;
}

}  // namespace

bool charge_prohibited_now(void) {
  return vb::ems::charge_prohibit_word() != 0 || nod_cmp_int("EMS", "ProhibiteCha", 0) != 0;
}
bool discharge_prohibited_now(void) {
  return vb::ems::discharge_prohibit_word() != 0 || nod_cmp_int("EMS", "ProhibiteDisc", 0) != 0;
}

bool direction_prohibited_now(double power) {
  if (power > 0) return discharge_prohibited_now();
  if (power < 0) return charge_prohibited_now();
  return false;
}

std::string power_stop_reason(void) {
  if (system_fault()) return "系统状态异常，导致期望功率为0；请检查系统状态字确认系统状态异常原因";
  if (charge_prohibited_now() && discharge_prohibited_now())
    return "charging and discharging both prohibited: active and reactive set-points 0";
  if (const char *bms = offline_bms(); bms != nullptr)
    return std::string(bms) + " is off line: active and reactive set-points 0";
  if (stop_hold.load())
    return "off command standing (EMS.OnOff 0 or the group's off): set-points 0 until the next start command";
  return {};
}

namespace {

// Splits P over the phases by the weights w (already divided by their
// norm).
void split(lc_power_info_t &r, double p, double wa, double wb, double wc) {
  r.phase_a_power = p * wa;
  r.phase_b_power = p * wb;
  r.phase_c_power = p * wc;
}

bool is_running(const char *dev) { return def_get_pcs_onoff(dev) == 1; }
bool is_stopped(const char *dev) { return def_get_pcs_onoff(dev) == 0; }

}  // namespace

// ---- the request --------------------------------------------------------------------------

void set_lc_power(lc_power_info_t *request) {
  if (request == nullptr) return;
  std::lock_guard lk(g_mu);
  lc_power_info = finite_request(*request);
  EMS_LOG(LOG_NOTICE, "Set lc power: active=%f, reactive=%f", lc_power_info.active_power,
          lc_power_info.reactive_power);
  dev_set_dev_tag_float("EMS", "LocalCtrlPower", lc_power_info.active_power);
  lc_power_update(nullptr);
}

void check_lc_and_set(lc_power_info_t request) { set_lc_power(&request); }

lc_power_info_t get_lc_power_info(void) {
  std::lock_guard lk(g_mu);
  return lc_power_info;
}
double get_lc_power(void) { return get_lc_power_info().active_power; }
double get_ems_lc_power(void) { return get_lc_power(); }
double get_lc_repower(void) { return get_lc_power_info().reactive_power; }
double get_ems_lc_repower(void) { return get_lc_repower(); }
double get_ems_phase_a_power(void) { return get_lc_power_info().phase_a_power; }
double get_ems_phase_b_power(void) { return get_lc_power_info().phase_b_power; }
double get_ems_phase_c_power(void) { return get_lc_power_info().phase_c_power; }

void set_lc_power_active_seed(double active_power) {
  std::lock_guard lk(g_mu);
  lc_power_info.active_power = active_power;
}

int lc_power_update(void *) {
  std::lock_guard lk(g_mu);
  if (get_cabinet_info()->ctrl_mode == 1)
    vb::ems::ems_seams().update_lc_info();
  else
    update_cab_info();
  return 0;
}

void set_last_turn_off_time(time_t t) { last_turn_off_time.store(t); }

namespace {

// Writes the hold's file whole; false (logged) when it cannot.
bool save_hold(const std::string &path, bool hold) {
  vb::JsonPtr doc(cJSON_CreateObject());
  if (doc) cJSON_AddBoolToObject(doc.get(), kHoldKey, hold ? 1 : 0);
  vb::JsonText text(doc ? cJSON_PrintUnformatted(doc.get()) : nullptr);
  errno = 0;
  if (text && vb::atomic_write_file(path, text.get(), std::strlen(text.get())) == 0) return true;
  EMS_LOG(LOG_ERR, "%s cannot be written (%s): the PCS %s is not kept across a restart", path.c_str(),
          errno != 0 ? std::strerror(errno) : "out of memory", hold ? "off command" : "start command");
  return false;
}

// The hold a file records. A missing file is none; any other file that does
// not say 0 or 1 counts as a hold (logged): see load_pcs_stop_hold.
struct HoldRead {
  bool hold;
  bool current;  // the file says so as it is
};
HoldRead read_hold(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {false, true};
  const char *why = nullptr;
  const vb::JsonPtr doc = vb::json_load_file(path);
  const cJSON *v = doc ? cJSON_GetObjectItemCaseSensitive(doc.get(), kHoldKey) : nullptr;
  if (!doc)
    why = "cannot be read or is not JSON";
  else if (cJSON_IsBool(v))
    return {cJSON_IsTrue(v) != 0, true};
  else if (cJSON_IsNumber(v) && (v->valuedouble == 0 || v->valuedouble == 1))
    return {v->valuedouble == 1, true};
  else
    why = "holds no \"pcs_stop_hold\" of true/false or 1/0";
  EMS_LOG(LOG_ERR, "%s %s: counted as a standing PCS off command until the next start command", path.c_str(), why);
  return {true, false};
}

}  // namespace

void set_pcs_stop_hold(bool hold) {
  std::lock_guard lk(hold_mu);
  const bool was = stop_hold.exchange(hold);
  if (hold && !was) EMS_LOG(LOG_WARNING, "PCS off command: no request runs a PCS until the next start command");
  if (!hold && was) EMS_LOG(LOG_NOTICE, "PCS start command: the off command no longer holds");
  // Written on a change only (a repeated command is not a new state), and
  // again while the file does not show the state.
  if (!hold_file.empty() && (hold != was || !hold_file_current)) hold_file_current = save_hold(hold_file, hold);
}
bool pcs_stop_hold(void) { return stop_hold.load(); }

bool load_pcs_stop_hold(void) {
  std::lock_guard lk(hold_mu);
  hold_file = vb_path(PCS_STOP_HOLD_FILE);
  const HoldRead r = read_hold(hold_file);
  hold_file_current = r.current;
  stop_hold.store(r.hold);
  if (r.hold)
    EMS_LOG(LOG_WARNING, "PCS off command standing since before the start (%s): no request runs a PCS until the next "
            "start command", hold_file.c_str());
  return r.hold;
}

void pcs_stop_hold_persist_end(void) {
  std::lock_guard lk(hold_mu);
  hold_file.clear();
  hold_file_current = false;
}

time_t get_last_turn_off_time(void) { return last_turn_off_time.load(); }

int nod_cmp_int(const char *dev_no, const char *tag_name, int cmp) {
  const int v = dev_get_dev_tag_int(dev_no, tag_name);
  return v < cmp ? 1 : v > cmp ? -1 : 0;
}

// ---- limits -------------------------------------------------------------------------------

double ems_power_limit(bool charge) { return std::trunc(charge ? charge_max.read() : discharge_max.read()); }

double ems_limit_power(double power) {
  if (charging(power)) {
    const double limit = -ems_power_limit(true);
    if (power < limit) {
      BUSINESS_LOG(5, MS_ID_0006, nullptr, "[主从]EMS最大充电功率限制->%.2f", limit);
      return limit;
    }
    BUSINESS_LOG(5, MS_ID_0006, nullptr, "[主从]EMS最大充电功率限制->解除");
    return power;
  }
  const double limit = ems_power_limit(false);
  if (power > limit) {
    BUSINESS_LOG(5, MS_ID_0006, nullptr, "[主从]EMS最大放电功率限制->%.2f", limit);
    return limit;
  }
  BUSINESS_LOG(5, MS_ID_0006, nullptr, "[主从]EMS最大放电功率限制->解除");
  return power;
}

double bms_limit_power_disable_group(double power) {
  if (g_usercfg_variant.en_bms_power_limit == 0) return power;
  if (charging(power)) return std::max(power, -bms_charge_max.read());
  return std::min(power, bms_discharge_max.read());
}

// ---- the cabinet distribution ----------------------------------------------------------------

int update_cab_info(void) {
  std::lock_guard lk(g_mu);
  lc_power_info_t req = lc_power_info;
  req.active_power = ems_limit_power(req.active_power);
  const double p = req.active_power;
  if (p == 0.0) {
    split(req, 0.0, 0.0, 0.0, 0.0);
  } else if (get_cabinet_info()->is_slave != 0 && g_usercfg_variant.EnableSinglePhaseReverse == 1) {
    // A slave takes the split its master asked for.
    const double a = ems_tag("SetPhaseAPower"), b = ems_tag("SetPhaseBPower"), c = ems_tag("SetPhaseCPower");
    const double sum = a + b + c;
    if (sum != 0.0 && std::isfinite(sum))
      split(req, p, a / sum, b / sum, c / sum);
    else
      split(req, p, 1.0 / 3, 1.0 / 3, 1.0 / 3);
  } else {
    // Each phase its share of the pattern's absolute sum, taken in the
    // request's direction: a charge over charging phases stays a charge. A
    // pattern that runs against the request as a whole (or is empty) gives
    // thirds, so that the phases never add up to the opposite direction.
    const double a = req.phase_a_power, b = req.phase_b_power, c = req.phase_c_power;
    const double norm = std::fabs(a) + std::fabs(b) + std::fabs(c);
    const double dir = p > 0 ? 1.0 : -1.0;
    if (norm > 0.0 && std::isfinite(norm) && (a + b + c) * dir > 0)
      split(req, p, dir * a / norm, dir * b / norm, dir * c / norm);
    else
      split(req, p, 1.0 / 3, 1.0 / 3, 1.0 / 3);
  }
  EMS_LOG(LOG_NOTICE,
          "Updated power distribution: Total Active Power = %.2f, Phase A = %.2f, Phase B = %.2f, Phase C = %.2f",
          req.active_power, req.phase_a_power, req.phase_b_power, req.phase_c_power);
  lc_power_info_t availability = req;
  lc_power_info_t expected = req;
  update_ems_valid_info_disable_group(&g_cab_info, &availability);
  update_cab_expt_power_info_disable_group(&g_cab_info, &expected);
  update_cab_expt_power_sync(&g_cab_info);
  update_cab_power_sync_ems(&g_cab_info);
  return 0;
}

int update_ems_valid_info_disable_group(cab_info_t *info, lc_power_info_t *request) {
  std::lock_guard lk(g_mu);
  info->cfg_sum = get_pcs_ctrl_var()->cabinet_cnt;
  if (info->cfg_sum > 1) EMS_LOG(LOG_ERR, "cabinet cnt error");
  if (key_info.index != key_info.last_index || get_pcs_ctrl_var()->reflush_flag.load() == 1) {
    get_pcs_ctrl_var()->reflush_flag = 0;
    key_info.last_index = key_info.index.load();
    chadischapro = 0;
    EMS_LOG(LOG_WARNING, "策略时间段切换，强制清除策略DOD禁充、禁放标记...");
  }
  const int n = entries(info->cfg_sum);
  const double p = request->active_power;
  int valid = 0;
  // A stop holds every entry whatever the direction, also for a request
  // that is only reactive power.
  if (const std::string stop = power_stop_reason(); !stop.empty()) {
    EMS_LOG(LOG_ERR, "%s", stop.c_str());
    for (int i = 0; i < n; ++i) info->cab[i].status = 1;
    info->valid_sum = 0;
    return 0;
  }
  const bool by_strategy = g_usercfg_variant.ControlMode == 1 && g_usercfg_variant.StratagyType == 0;
  for (int i = 0; i < n; ++i) {
    cab_entry &e = info->cab[i];
    if (is_zero(p)) {
      e.status = 0;
      ++valid;
      continue;
    }
    const bool charge = charging(p);
    e.status = 1;
    if (charge ? charge_prohibited_now() : discharge_prohibited_now()) {
      if (charge)
        EMS_LOG(LOG_ERR, "禁充保护，导致期望功率为0；请检查BMS的当前SOC或BMS过压告警");
      else
        EMS_LOG(LOG_ERR, "禁放保护，导致期望功率为0；请检查BMS的当前SOC或BMS欠压告警");
      continue;
    }
    if (by_strategy && logic_dod_protect(&key_info, &chadischapro, ems_tag("SOC")) == (charge ? 1 : 2)) {
      if (charge)
        EMS_LOG(LOG_ERR, "策略DOD禁充保护，导致期望功率为0；请检查BMS的当前SOC");
      else
        EMS_LOG(LOG_ERR, "策略DOD禁放保护，导致期望功率为0；请检查BMS的当前SOC");
      continue;
    }
    e.status = 0;
    ++valid;
  }
  info->valid_sum = valid;
  return valid;
}

int update_cab_expt_power_info_disable_group(cab_info_t *info, lc_power_info_t *request) {
  std::lock_guard lk(g_mu);
  EMS_LOG(LOG_NOTICE, "cur valid rack sum:%d", info->valid_sum);
  if (info->valid_sum != 1) EMS_LOG(LOG_ERR, "cur valid rack sum:%d", info->valid_sum);
  const double r = request->active_power;
  request->active_power = 0;
  cab_entry &e = info->cab[0];
  if (e.status == 0) {
    const double bms = is_zero(r) ? 0.0 : bms_limit_power_disable_group(r);
    if ((charging(r) && bms - r > 1) || (r > kZero && r - bms > 1))
      EMS_LOG(LOG_ERR, "BMS对期望功率进行了限制。LC输入功率:%.2f, BMS限制后的期望功率:%.2f", r, bms);
    double p = bms;
    double q = request->reactive_power;
    rating_limit(p, q);
    e.exp_powert = p;
    request->active_power += e.exp_powert;
    e.exp_repowert = q;
    const double ratio = r != 0.0 ? e.exp_powert / r : 0.0;
    e.phase_a_exp_powert = request->phase_a_power * ratio;
    e.phase_b_exp_powert = request->phase_b_power * ratio;
    e.phase_c_exp_powert = request->phase_c_power * ratio;
    EMS_LOG(LOG_NOTICE, "Cab[0] Phases: A=%.2f, B=%.2f, C=%.2f", e.phase_a_exp_powert, e.phase_b_exp_powert,
            e.phase_c_exp_powert);
  } else {
    e.exp_powert = e.exp_repowert = 0;
    e.phase_a_exp_powert = e.phase_b_exp_powert = e.phase_c_exp_powert = 0;
  }
  info->phase_a_exp_powert = e.phase_a_exp_powert;
  info->phase_b_exp_powert = e.phase_b_exp_powert;
  info->phase_c_exp_powert = e.phase_c_exp_powert;
  info->exp_powert = request->active_power;
  info->exp_repowert = e.exp_repowert;
  dev_set_dev_tag_float("EMS", "ExpectPower", info->exp_powert);
  return 0;
}

int update_cab_expt_power_sync(cab_info_t *info) {
  std::lock_guard lk(g_mu);
  cab_num = info->cfg_sum;
  table_ready = true;
  const time_t now = now_s();
  const bool auto_turn = g_usercfg_variant.PcsAutoTurn != 0;
  const int off_after = g_usercfg_variant.PcsAutoTurnOffTime;
  const bool phases = g_usercfg_variant.EnableSinglePhaseReverse == 1;
  const int n = entries(info->cfg_sum);
  for (int i = 0; i < n; ++i) {
    const PcsName dev(i);
    cab_entry &e = info->cab[i];
    const double power = e.exp_powert;
    const bool zero = is_zero(power);
    time_t &waiting = manual_pcs_auto_turn_off_time[i];
    if (auto_turn && zero) {
      if (e.start_0_power_time == 0) {
        e.start_0_power_time = now;
        waiting = now;
      } else if (last_turn_off_time.load() < e.start_0_power_time && now - e.start_0_power_time >= off_after &&
                 is_running(dev.text)) {
        def_set_pcs_onoff(dev.text, 0);
      }
    } else {
      e.start_0_power_time = 0;
      waiting = 0;
      // Only a real active set-point of an entry that may run starts a PCS.
      if (!zero && e.status == 0 && is_stopped(dev.text)) def_set_pcs_onoff(dev.text, 1);
    }
    if (e.status == 0 || e.status == 1) {
      if (phases) {
        pe_set_value(dev.text, "set_power_A", finite_setpoint(e.phase_a_exp_powert, dev.text, "phase A"));
        pe_set_value(dev.text, "set_power_B", finite_setpoint(e.phase_b_exp_powert, dev.text, "phase B"));
        pe_set_value(dev.text, "set_power_C", finite_setpoint(e.phase_c_exp_powert, dev.text, "phase C"));
      } else {
        def_set_pcs_power(dev.text, finite_setpoint(zero ? 0.0 : power, dev.text, "active"));
      }
      def_set_pcs_repower(dev.text, finite_setpoint(e.exp_repowert, dev.text, "reactive"));
    } else {
      EMS_LOG(LOG_ERR, "柜[%d]的系统状态错误, 系统状态=%d", i, e.status);
    }
  }
  return 0;
}

int update_cab_power_sync_ems(cab_info_t *info) {
  std::lock_guard lk(g_mu);
  const bool phases = g_usercfg_variant.EnableSinglePhaseReverse == 1;
  double active = 0, reactive = 0;
  const int n = entries(info->cfg_sum);
  for (int i = 0; i < n; ++i) {
    const PcsName dev(i);
    if (dev_get_dev_tag_int(dev.text, "Online") == 0) continue;
    if (phases) {
      for (const char *f : {"get_power_A", "get_power_B", "get_power_C"}) {
        double v = 0;
        if (dev_get_function_double(dev.text, f, &v) == 0) active += v;
      }
    } else {
      active += def_get_pcs_power(dev.text);
    }
    reactive += def_get_pcs_repower(dev.text);
  }
  dev_set_dev_tag_float("EMS", "PcsActivePower", active);
  dev_set_dev_tag_float("EMS", "PcsReactivePower", reactive);
  return 0;
}

// ---- main-loop routines ---------------------------------------------------------------------

void update_total_power_sync(void) {
  std::lock_guard lk(g_mu);
  update_cab_power_sync_ems(&g_cab_info);
}

int check_DD_mode_pcs_autp_turn_off(void) {
  const int mode = g_usercfg_variant.ControlMode;
  if (mode != 0 && mode != 2) return -1;
  std::lock_guard lk(g_mu);
  if (!table_ready || g_usercfg_variant.PcsAutoTurn == 0) return -1;
  const time_t now = now_s();
  const int off_after = g_usercfg_variant.PcsAutoTurnOffTime;
  // The entries the distribution covers: the first one also when the
  // cabinet count is 0.
  const int n = entries(cab_num);
  for (int i = 0; i < n; ++i) {
    time_t &waiting = manual_pcs_auto_turn_off_time[i];
    const PcsName dev(i);
    if (waiting != 0 && last_turn_off_time.load() < waiting && now - waiting >= off_after && is_running(dev.text)) {
      def_set_pcs_onoff(dev.text, 0);
      waiting = 0;
    }
  }
  return 0;
}

void actuation_reset_for_test(void) {
  {
    std::lock_guard lk(g_mu);
    lc_power_info = {};
    g_cab_info = {};
    std::fill(std::begin(manual_pcs_auto_turn_off_time), std::end(manual_pcs_auto_turn_off_time), time_t{0});
    cab_num = 0;
    table_ready = false;
    chadischapro = 0;
  }
  last_turn_off_time = 0;
  std::lock_guard lk(hold_mu);
  stop_hold = false;
  hold_file.clear();
  hold_file_current = false;
}
