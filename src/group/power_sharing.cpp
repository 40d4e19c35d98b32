/*
 * Turns one power request into set-points for the members of a group and writes them as tags.
 * update_lc_info clamps the request to the EMS limits, classifies the members, computes their
 * set-points and sends them, in that order, since each stage reads what the one before left in the
 * shared record g_info. A member's status decides both its share and whether it is written at all.
 * g_mu is held over the stages that work on the record, so lc_info_copy returns a finished step
 * and not half of one.
 */
#include "group/power_sharing.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ems/process_utils.h"
#include "ems/protections.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

// Indexed by the value of LC_STATUS_ENUM, so a new status needs its text at the same place. The
// last entry serves sync_lc_power for values out of range.
const char *const lc_status_string[LC_STATUS_MAX + 1] = {"正常", "禁用", "离线", "系统错误", "保护", "MAX"};

namespace {

constexpr double kZero = LC_POWER_DEAD_BAND;
// A power inside the dead band is not a charge, so the limiters take it through their discharge
// branch.
bool charging(double p) { return p < -kZero; }
// A NaN fails every comparison and would pass the clamps unchanged, so it becomes 0 before them.
double finite_or_0(double v) { return std::isfinite(v) ? v : 0.0; }

// The record of the steps and the lock of its copies (the steps themselves
// are serialised by the actuation's lock).
std::mutex g_mu;
lc_info_t g_info{};

// What is said once per key (a member and what was said of it).
vb::KeyedEpisodes g_said;

double member_float(const char *no, const char *tag) { return dev_get_dev_tag_float(no, tag); }
int member_int(const char *no, const char *tag) { return dev_get_dev_tag_int(no, tag); }

// A member's BMS limit: a negative or non-numeric one is a sign or unit
// problem of its source and counts as 0 (that direction stops instead of
// turning round), said once per episode.
double member_limit(const char *no, const char *tag) {
  // The key joins member and tag, as in "LC2.MaxChargePower", so the two limits of one member have
  // episodes of their own.
  const double v = member_float(no, tag);
  const std::string key = std::string(no) + "." + tag;
  if (std::isfinite(v) && v >= 0) {
    g_said.end(key);
    return v;
  }
  if (g_said.begin(key))
    EMS_LOG(LOG_ERR, "%s reads %f: a negative or non-numeric BMS limit counts as 0 (check the sign and unit of its source)",
            key.c_str(), v);
  return 0.0;
}

// The check of one direction: "ProhibiteCha" and DOD state 1 for a charge,
// "ProhibiteDisc" and 2 for a discharge.
LC_STATUS_ENUM direction_valid(single_lc_info_t *m, bool discharge) {
  // The first failing check names the status, and the order matters: an offline member with a
  // system fault must come out as OFFLINE, because sync_lc_power writes to SYSTEM_ERR members but
  // not to offline ones.
  if (member_int(m->no, "Online") == 0) return LC_STATUS_OFFLINE;
  if (member_int(m->no, "SysStatus") != 0) return LC_STATUS_SYSTEM_ERR;
  if (member_int(m->no, discharge ? "ProhibiteDisc" : "ProhibiteCha") != 0) return LC_STATUS_PROTECT;
  if (g_usercfg_variant.ControlMode == 1 && g_usercfg_variant.StratagyType == 0) {
    // chadischapro is passed by address and lives in the record, so the DOD state carries over
    // from step to step. A result of 2 bars a discharge only; a charge request still finds the
    // member usable.
    const int r = logic_dod_protect(&key_info, &m->chadischapro, member_float(m->no, "SOC"));
    if (r == (discharge ? 2 : 1)) {
      BUSINESS_LOG(4, discharge ? MS_ID_0002 : MS_ID_0001, m->no,
                   discharge ? "[主从]%s策略DOD禁放保护->触发" : "[主从]%s策略DOD禁充保护->触发", m->no);
      return LC_STATUS_PROTECT;
    }
    BUSINESS_LOG(5, discharge ? MS_ID_0002 : MS_ID_0001, m->no,
                 discharge ? "[主从]%s策略DOD禁放保护->解除" : "[主从]%s策略DOD禁充保护->解除", m->no);
  }
  return LC_STATUS_OK;
}

void zero(single_lc_info_t &m) {
  m.exp_powert = m.exp_repowert = 0;
  m.phase_a_exp_powert = m.phase_b_exp_powert = m.phase_c_exp_powert = 0;
}

// Splits p over the phases in the proportion of a, b and c, a third each
// when they sum to 0 or to no number.
void split(single_lc_info_t &m, double p, double a, double b, double c) {
  // With p = 30 and phases 10, 20 and 0 the result is 10, 20 and 0. Phases 10, -10 and 0 sum to 0
  // and would divide by zero, so each gets 10.
  const double sum = a + b + c;
  if (sum == 0.0 || !std::isfinite(sum)) {
    m.phase_a_exp_powert = m.phase_b_exp_powert = m.phase_c_exp_powert = p / 3.0;
    return;
  }
  m.phase_a_exp_powert = p * a / sum;
  m.phase_b_exp_powert = p * b / sum;
  m.phase_c_exp_powert = p * c / sum;
}

}  // namespace

lc_power_info_t ems_limit_power_info(lc_power_info_t *request) {
  if (request == nullptr) return lc_power_info_t{};
  lc_power_info_t &r = *request;
  r.reactive_power = finite_or_0(r.reactive_power);
  const double before = finite_or_0(r.active_power);
  double p = before;
  if (charging(p)) {
    // The limit is negated because a charge is negative: with a limit of 60 a request of -100 is
    // below -60 and becomes -60.
    const double limit = -ems_power_limit(true);
    if (p < limit) {
      BUSINESS_LOG(5, MS_ID_0006, nullptr, "EMS最大充电功率限制->%.2f", limit);
      p = limit;
    } else {
      BUSINESS_LOG(5, MS_ID_0006, nullptr, "EMS最大充电功率限制->解除");
    }
  } else {
    const double limit = ems_power_limit(false);
    if (p > limit) {
      BUSINESS_LOG(5, MS_ID_0006, nullptr, "EMS最大放电功率限制->%.2f", limit);
      p = limit;
    } else {
      BUSINESS_LOG(5, MS_ID_0006, nullptr, "EMS最大放电功率限制->解除");
    }
  }
  // A request of -100 clamped to -60 gives 0.6, so phases of -50, -30 and -20 become -30, -18 and
  // -12. An active power of 0 gives a factor of 0, which clears the phases too.
  const double k = before != 0.0 ? p / before : 0.0;
  r.phase_a_power = finite_or_0(r.phase_a_power) * k;
  r.phase_b_power = finite_or_0(r.phase_b_power) * k;
  r.phase_c_power = finite_or_0(r.phase_c_power) * k;
  r.active_power = p;
  return r;
}

LC_STATUS_ENUM lc_charge_valid(single_lc_info_t *member) {
  return member == nullptr ? LC_STATUS_OFFLINE : direction_valid(member, false);
}

LC_STATUS_ENUM lc_discharge_valid(single_lc_info_t *member) {
  return member == nullptr ? LC_STATUS_OFFLINE : direction_valid(member, true);
}

int update_lc_available(lc_info_t *info, lc_power_info_t *request) {
  if (info == nullptr || request == nullptr) return -1;
  // One snapshot serves the whole pass, so the count and the loop below agree even if the list is
  // edited meanwhile.
  const std::vector<lc_it> members = vb::group::usable_members(vb::lc_list_snapshot(), false);
  info->lc_sum = static_cast<int>(members.size());
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  // The DOD state belongs to one strategy period, so a new period index or a raised reflush_flag
  // clears it. Both triggers are reset here; otherwise each later step would clear the state
  // again.
  if (key_info.index.load() != key_info.last_index.load() || var->reflush_flag.load() == 1) {
    var->reflush_flag = 0;
    key_info.last_index = key_info.index.load();
    for (single_lc_info_t &m : info->lc) m.chadischapro = 0;
    EMS_LOG(LOG_NOTICE, "策略时间段切换,强制清除策略DOD禁充、禁放标记...");
  }
  // A request of 0 or inside the dead band is checked as a charge.
  const bool discharge = request->active_power > kZero;
  info->valid_sum = 0;
  for (int i = 0; i < info->lc_sum; ++i) {
    single_lc_info_t &m = info->lc[i];
    // A different member in this place starts without the DOD state of the
    // one before.
    if (std::strcmp(m.no, members[i].no) != 0) m.chadischapro = 0;
    std::snprintf(m.no, sizeof m.no, "%s", members[i].no);
    int coef = member_int(m.no, "Installedcab_coeff");
    if (coef < 0) {
      BUSINESS_LOG(4, MS_ID_0007, m.no, "[主从]%s:装机功率系数异常,强制按0计算", m.no);
      coef = 0;
    } else {
      BUSINESS_LOG(5, MS_ID_0007, m.no, "[主从]%s:装机功率系数->%d", m.no, coef);
    }
    m.installed_power_coef = coef;
    // Runs after the number and the DOD state are in place, because the checks read both. A
    // disabled member skips them.
    m.status = members[i].disabled != 0 ? LC_STATUS_DISABLE : discharge ? lc_discharge_valid(&m) : lc_charge_valid(&m);
    if (m.status == LC_STATUS_OK) ++info->valid_sum;
  }
  // update_lc_info ignores the -1; it is the 0 in valid_sum that makes update_lc_expect_power
  // leave every set-point at 0.
  if (dev_get_dev_tag_int("EMS", "SysStatus") != 0) {
    info->valid_sum = 0;
    return -1;
  }
  return info->valid_sum;
}

// Clamps by magnitude in the direction of power: -80 against a MaxChargePower of 50 gives -50. A
// null record or an index outside it returns power unclamped.
double bms_limit_power(int index, lc_info_t *info, double power) {
  if (g_usercfg_variant.en_bms_power_limit == 0 || info == nullptr || index < 0 || index >= info->lc_sum) return power;
  const char *no = info->lc[index].no;
  if (charging(power)) {
    const double limit = -member_limit(no, "MaxChargePower");
    if (power < limit) {
      BUSINESS_LOG(5, MS_ID_0004, no, "[主从]%s:BMS最大充电功率限制->%.2f", no, limit);
      return limit;
    }
    BUSINESS_LOG(5, MS_ID_0004, no, "[主从]%s:BMS最大充电功率限制->解除", no);
    return power;
  }
  const double limit = member_limit(no, "MaxDischaPower");
  if (power > limit) {
    BUSINESS_LOG(5, MS_ID_0004, no, "[主从]%s:BMS最大放电功率限制->%.2f", no, limit);
    return limit;
  }
  BUSINESS_LOG(5, MS_ID_0004, no, "[主从]%s:BMS最大放电功率限制->解除", no);
  return power;
}

double get_lc_installed_power_coefficient(lc_info_t *info, int index) {
  if (info == nullptr || index < 0 || index >= info->lc_sum) return 0.0;
  double total = 0;
  // Only usable members count, so their shares add up to 1. Coefficients 100, 50 and 50 with the
  // last member offline give 100/150, 50/150 and 0.
  for (int i = 0; i < info->lc_sum; ++i)
    if (info->lc[i].status == LC_STATUS_OK) total += info->lc[i].installed_power_coef;
  const single_lc_info_t &m = info->lc[index];
  // The test on total also catches usable members whose coefficients are all 0, which would divide
  // by zero.
  if (m.status != LC_STATUS_OK || !(total > 0)) return 0.0;
  BUSINESS_LOG(5, MS_ID_0005, m.no, "[主从]%s:装机功率->%d, 总装机功率%.2f", m.no, m.installed_power_coef, total);
  return m.installed_power_coef / total;
}

int update_lc_expect_power(lc_info_t *info, lc_power_info_t *request) {
  if (info == nullptr || request == nullptr) return 0;
  const double ea = dev_get_dev_tag_float("EMS", "SetPhaseAPower");
  const double eb = dev_get_dev_tag_float("EMS", "SetPhaseBPower");
  const double ec = dev_get_dev_tag_float("EMS", "SetPhaseCPower");
  const int control = g_usercfg_variant.ControlMode;
  const bool per_phase = g_usercfg_variant.EnableSinglePhaseReverse != 0 && control != 0 && control != 2;
  const bool resplit = get_cabinet_info()->is_slave != 0 && g_usercfg_variant.EnableSinglePhaseReverse == 1;
  // An off command stands: every member is held at 0, as the cabinet's own
  // distribution holds its PCS.
  const bool hold = pcs_stop_hold();
  info->exp_powert = info->exp_repowert = 0;
  for (int i = 0; i < info->lc_sum; ++i) {
    single_lc_info_t &m = info->lc[i];
    // Cleared before the test below, so a member that is skipped holds 0 and not the set-point of
    // the last step, which sync_lc_power would send again.
    zero(m);
    if (m.status != LC_STATUS_OK || info->valid_sum < 1 || hold) continue;
    const double c = get_lc_installed_power_coefficient(info, i);
    if (per_phase) {
      const double pa = request->phase_a_power, pb = request->phase_b_power, pc = request->phase_c_power;
      const double p = bms_limit_power(i, info, pa + pb + pc) * c;
      split(m, std::isfinite(p) ? p : 0.0, pa, pb, pc);
      m.exp_powert = m.phase_a_exp_powert + m.phase_b_exp_powert + m.phase_c_exp_powert;
    } else {
      // The limit applies to the member's own share, and what it cuts is not handed to the others:
      // 100 over two equal members, one limited to 30, gives 30 and 50.
      m.exp_powert = bms_limit_power(i, info, c * request->active_power);
    }
    // Only the phase values change here, in the proportion of the EMS phase set-points; the
    // member's total stays.
    if (resplit) split(m, m.exp_powert, ea, eb, ec);
    m.exp_repowert = c * request->reactive_power;
    // Keeps a non-finite value out of the tags and out of the sums, which one NaN would spoil for
    // the whole group.
    if (!std::isfinite(m.exp_powert) || !std::isfinite(m.exp_repowert)) zero(m);
    info->exp_powert += m.exp_powert;
    info->exp_repowert += m.exp_repowert;
  }
  // The sum of the shares after the BMS limits, so it can be smaller than the request: 80 in the
  // example of 30 and 50.
  dev_set_dev_tag_float("EMS", "ExpectPower", info->exp_powert);
  return 0;
}

int sync_lc_power(lc_info_t *info) {
  if (info == nullptr) return 0;
  const bool phases = g_usercfg_variant.EnableSinglePhaseReverse != 0;
  for (int i = 0; i < info->lc_sum; ++i) {
    const single_lc_info_t &m = info->lc[i];
    const int s = m.status >= 0 && m.status < LC_STATUS_MAX ? m.status : LC_STATUS_MAX;
    BUSINESS_LOG(5, MS_ID_0006, m.no, "[主从]%s:状态->[%d]%s", m.no, static_cast<int>(m.status), lc_status_string[s]);
    // Members in system fault or protection are written too: their set-points are 0, so they are
    // told to stop and do not keep an older value. Disabled and offline members get no write.
    if (m.status != LC_STATUS_OK && m.status != LC_STATUS_SYSTEM_ERR && m.status != LC_STATUS_PROTECT) continue;
    dev_set_dev_tag_float(m.no, "SetPower", m.exp_powert);
    dev_set_dev_tag_float(m.no, "SetRePower", m.exp_repowert);
    if (phases) {
      dev_set_dev_tag_float(m.no, "SetPhaseAPower", m.phase_a_exp_powert);
      dev_set_dev_tag_float(m.no, "SetPhaseBPower", m.phase_b_exp_powert);
      dev_set_dev_tag_float(m.no, "SetPhaseCPower", m.phase_c_exp_powert);
    }
  }
  return 0;
}

int update_lc_info(void) {
  lc_power_info_t request = get_lc_power_info();
  ems_limit_power_info(&request);
  // Taken after the request is fetched and clamped, so readers of the record wait only for the
  // stages that change it.
  std::lock_guard lk(g_mu);
  update_lc_available(&g_info, &request);
  update_lc_expect_power(&g_info, &request);
  sync_lc_power(&g_info);
  return 0;
}

lc_info_t lc_info_copy(void) {
  std::lock_guard lk(g_mu);
  return g_info;
}

namespace vb::group {

// Clearing g_said as well lets a bad limit be logged again by the next step.
void power_sharing_reset_for_test() {
  std::lock_guard lk(g_mu);
  g_info = lc_info_t{};
  g_said.clear();
}

}  // namespace vb::group
