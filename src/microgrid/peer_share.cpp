#include "microgrid/peer_share.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "group/discovery.h"
#include "logs/trace_log.h"
#include "microgrid/model/model.h"
#include "microgrid/power_bounds.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

constexpr int64_t kBroadcastWaitMs = 500;
constexpr double kFullSoc = 100.0;

// The controller's own cabinet record, or null before one is registered.
const cabinet_inside_t *own_cabinet() {
  const Cabinet_t &cabs = dev_info_all.cabinet_info;
  return cabs.num > 0 ? cabs.cabinet_inside[0] : nullptr;
}

// What the cabinet itself forbids; an unknown value forbids. The battery
// may charge only while its homing asks for a charge.
bool cabinet_forbids_charge(const cabinet_inside_t &cab) {
  const _ctrl &c = cab.cab_ctrl;
  return c.bms_charge_enabled.load() == 0 || !(c.bms_exp_power.load() < 0.0) || !(c.pcs_charge_max_set.load() <= -1.0);
}
bool cabinet_forbids_discharge(const cabinet_inside_t &cab) {
  const _ctrl &c = cab.cab_ctrl;
  return c.bms_discharge_enabled.load() == 0 || !(c.pcs_discharge_max_set.load() >= 1.0);
}

bool ems_flag(const char *tag) { return dev_get_dev_tag_int("EMS", tag) == 1; }

// Own participation: the unit's fault and prohibit tags, then the cabinet.
bool own_charge_excluded(const cabinet_inside_t &cab) {
  return ems_flag("SysStatus") || ems_flag("ProhibiteCha") || cabinet_forbids_charge(cab);
}
bool own_discharge_excluded(const cabinet_inside_t &cab) {
  return ems_flag("SysStatus") || ems_flag("ProhibiteDisc") || cabinet_forbids_discharge(cab);
}

// Own limit added to the peers' whole-kW sum, truncated.
int whole_kw(int peers, double own) {
  const double total = std::trunc(static_cast<double>(peers) + finite_or_0(own));
  return std::isfinite(total) ? static_cast<int>(total) : 0;
}

// P x own / (own + peers), a zero weight counted as 1; a share that is not
// a number (an unknown SOC) is none.
double weighted_share(double p, double own, double peers, const char *what) {
  double w = own + peers;
  if (w == 0.0) w = 1.0;
  const double share = p * own / w;
  if (std::isfinite(share)) return share;
  EMS_LOG(LOG_ERR, "%s: share of %f kW is not a number (own weight %f, peers %f): 0 kW", what, p, own, peers);
  return 0.0;
}

using excluded_fn = bool (*)(const cabinet_inside_t &);

// The peers' capability plus the own limit unless the own cabinet is left
// out; 0 without a cabinet.
int group_capability(void (*peers_sum)(int *), excluded_fn excluded, double own_limit) {
  const cabinet_inside_t *cab = own_cabinet();
  if (cab == nullptr) return 0;
  int peers = 0;
  peers_sum(&peers);
  return whole_kw(peers, excluded(*cab) ? 0.0 : own_limit);
}

// The own share of p weighted by soc_part x K3 against the peers' weight;
// 0 when the own cabinet is left out, none without a cabinet.
std::optional<double> own_share(double p, void (*peers_weight)(double *), excluded_fn excluded, double soc_part,
                                const char *what) {
  const cabinet_inside_t *cab = own_cabinet();
  if (cab == nullptr) return std::nullopt;
  if (excluded(*cab)) return 0.0;
  double peers = 0.0;
  peers_weight(&peers);
  return weighted_share(p, soc_part * g_usercfg_variant.K3.load(), peers, what);
}

}  // namespace

int micro_broadcast_data(std::stop_token stop) {
  const cabinet_inside_t *cab = own_cabinet();
  int charge_prohibited = 0;
  int discharge_prohibited = 0;
  if (cab != nullptr) {
    charge_prohibited = cabinet_forbids_charge(*cab) ? 1 : 0;
    discharge_prohibited = cabinet_forbids_discharge(*cab) ? 1 : 0;
    write_self_pcs_status(0, charge_prohibited, discharge_prohibited);
  }
  if (!vb::sleep_ms(kBroadcastWaitMs, stop)) return 0;
  if (cab == nullptr) return 0;
  int num = 0, c_act = 0, d_act = 0;
  get_micro_discover_dev_num(&num, &c_act, &d_act, charge_prohibited, discharge_prohibited);
  microgrid_data.ems_num = num;
  microgrid_data.c_act_num = c_act;
  microgrid_data.d_act_num = d_act;
  EMS_LOG(LOG_INFO, "ems_num=%d, c_act_num=%d, d_act_num=%d", num, c_act, d_act);
  return 0;
}

int micro_dc_equity_discharMax() {
  const int total = group_capability(get_extern_discharge_MaxPower, own_discharge_excluded,
                                     microgrid_ctrl.dischargeMaxPower.load());
  EMS_LOG(LOG_INFO, "support, dischar_Maxpower=%d", total);
  return total;
}

int micro_dc_equity_charMax() {
  const int total =
      group_capability(get_extern_charge_MaxPower, own_charge_excluded, microgrid_ctrl.chargeMaxPower.load());
  EMS_LOG(LOG_INFO, "support, char_Maxpower=%d", total);
  return total;
}

double micro_dc_equity(double p_exp_total) {
  return p_exp_total >= 0.0 ? micro_dc_equity_dischar(p_exp_total) : micro_dc_equity_char(p_exp_total);
}

double micro_dc_equity_dischar(double p_exp_total) {
  const std::optional<double> share = own_share(p_exp_total, get_extern_k3_soc_mul, own_discharge_excluded,
                                                microgrid_data.SOC_average.load(), "equity_dischar");
  if (!share) return 0.0;
  EMS_LOG(LOG_INFO, "equity_dischar, eq_power=%f", *share);
  if (micro_log != nullptr) UD_log_sprintf(micro_log, "\n<经对等SOC均衡算法后, 本柜期望放电功率 : %lf>\n", *share);
  return *share;
}

double micro_dc_equity_char(double p_exp_total) {
  const std::optional<double> share = own_share(p_exp_total, get_extern_k3_used_soc_mul, own_charge_excluded,
                                                kFullSoc - microgrid_data.SOC_average.load(), "equity_char");
  if (!share) return 0.0;
  EMS_LOG(LOG_INFO, "equity_char, eq_power=%f", *share);
  if (micro_log != nullptr) UD_log_sprintf(micro_log, "\n<经对等SOC均衡算法后, 本柜期望充电功率 : %lf>\n", *share);
  return *share;
}

}  // namespace microgrid
