#include "microgrid/refresh.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ems/process_utils.h"
#include "group/discovery.h"
#include "microgrid/iterators.h"
#include "microgrid/model/model.h"
#include "microgrid/readers.h"
#include "microgrid/soc_window.h"
#include "microgrid/state_machine.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

constexpr const char *kEms = "EMS";
// The load is computed at most this often.
constexpr uint64_t kLoadPeriodMs = 4000;
// "DemandMargin" 0 stands for this margin (kW).
constexpr double kDemandMarginDefault = 30.0;

// The last load computation; none yet until the first refresh.
uint64_t g_load_ms = 0;
bool g_load_done = false;

int ems_int(const char *tag) { return dev_get_dev_tag_int(kEms, tag); }

// A float tag; a reading that is not a number counts as missing (0).
double ems_float(const char *tag) {
  const double v = dev_get_dev_tag_float(kEms, tag);
  if (std::isfinite(v)) return v;
  EMS_LOG(LOG_ERR, "refresh: EMS.%s is not a number, read as 0", tag);
  return 0.0;
}

// A cell-voltage limit in V as integer mV (truncated).
int ems_millivolt(const char *tag) { return static_cast<int>(ems_float(tag) * 1000.0); }

// A return difference: 0 when not above 0.
double positive_or_zero(int v) { return v > 0 ? v : 0; }

pcs_ctrl_var_t *process_var() { return microgrid_cfg.var != nullptr ? microgrid_cfg.var : get_pcs_ctrl_var(); }

bool dc_site() { return microgrid_cfg.mode_microgrid == MODE_MICROGRID_DC; }
bool ac_site() { return microgrid_cfg.mode_microgrid == MODE_MICROGRID_AC; }

int cabinets() { return dev_info_all.cabinet_info.num; }
cabinet_inside_t *cabinet_at(int i) { return dev_info_all.cabinet_info.cabinet_inside[i]; }

// Runs a cabinet reader over every cabinet; a failure is logged for its
// cabinet and the walk goes on.
void read_every_cabinet(cab_func_t reader, const char *what) {
  for (int i = 0; i < cabinets(); ++i) {
    cabinet_inside_t *cab = cabinet_at(i);
    if (cab == nullptr) continue;
    const int code = reader(cab);
    if (code == SUCCESS) continue;
    EMS_LOG(LOG_ERR, "refresh: %s reader of cabinet %d (%s) failed", what, i, cab->no);
    check_template_cfg_result(code);
  }
}

// Brings "<max>" / "<min>" pairs inside "SOCmax" / "SOCmin".
void clamp_soc_tags() {
  const double soc_max = ems_float("SOCmax");
  const double soc_min = ems_float("SOCmin");
  for (const char *tag : {"SOCmaxNet", "SOCmaxNetDead"})
    if (ems_float(tag) > soc_max) dev_set_dev_tag_float(kEms, tag, soc_max);
  for (const char *tag : {"SOCminNet", "SOCminNetDead"})
    if (ems_float(tag) < soc_min) dev_set_dev_tag_float(kEms, tag, soc_min);
}

// ---- the steps ------------------------------------------------------------------

void read_mode() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.choose_func = g_usercfg_variant.StratagyType.load();
  c.ControlMode = g_usercfg_variant.ControlMode.load();
  c.current_tou_info = get_current_TOU_plan(&g_usercfg_variant);
}

void read_first_parameters() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.dg_rated_power = ems_float("DGRatedPower");
  c.dg_boot_soc = ems_float("DGBootSoc");
  c.dg_off_soc = ems_float("DGOffSoc");
  c.MaxDemand = ems_int("MaxDemand");
  c.SurplusPower = ems_int("SurplusPower");
  EMS_LOG(LOG_DEBUG, "microgrid_ctrl.SurplusPower:%d", c.SurplusPower.load());
  c.en_anti_reflux = ems_int("EnProtectReverse");
  c.EnTraceLoad = ems_int("EnTraceLoad");
  c.EnProtectTransf = ems_int("EnProtectTransf");
  c.K1 = g_usercfg_variant.K1.load();
  const double trace = 1.0 - ems_int("K2") / 100.0;
  c.TraceLoad = (trace < 0.0 || trace > 1.0) ? 1.0 : trace;
  c.anti_reflux = ems_int("Pset");
  c.pvMax = ems_int("PvMaxPower");
  c.dischargeMaxPower = std::abs(ems_int("dischargeMaxPower"));
  c.chargeMaxPower = -std::abs(ems_int("chargeMaxPower"));
}

void read_cabinet_limits() {
  for (int i = 0; i < cabinets(); ++i)
    if (cabinet_at(i) != nullptr) traverse_dev_cfg_callback(cabinet_at(i));
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.SOCmaxReturnDiff = positive_or_zero(ems_int("SOCmaxErr"));
  c.SOCminReturnDiff = positive_or_zero(ems_int("SOCminErr"));
  c.en_DOD = ems_int("EnProtectDOD");
  c.mppt_eq_tl = ems_int("Mppt_EQ_TL");
  c.mppt_eq = c.mppt_eq_tl.load();
  c.mppt_eq_rt = ems_int("Mppt_EQ_RATIO");
}

void read_later_parameters() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.Pmlmax = ems_int("Pmlmax");
  c.pcs_auto_turn = ems_int("PcsAutoTurn");
  c.auto_off = c.pcs_auto_turn.load();
  c.pcs_auto_turn_off_time = ems_int("PcsAutoTurnOffTime");
  const double margin = ems_float("DemandMargin");
  c.PmlmaxDiff = margin == 0.0 ? kDemandMarginDefault : margin;
  c.DgDiff = ems_float("DgDiff");
  c.SocAlarmThreshold = ems_int("SocAlarmThreshold");
  c.en_ac_c2d = ems_int("EnSwC2D");
  c.en_ac_d2c = ems_int("EnSwD2C");
  c.action_timeout = ems_int("ActionTimeout");
  c.EnProtectTrasLV = ems_int("EnProtectTrasLV");
  c.PLVmlmax = ems_int("PLVmlmax");
  c.k4 = ems_int("K4");
  c.DG_cap_pro = ems_int("DG_Capacity_protection");
  c.en_bms_power_limit = ems_int("BmsPowerLimit");
  c.pv_km = ems_int("PvKm");
  c.pv_mode = ems_int("PvMode");
  c.pv_isctrl = ems_int("PvIsctrl");
  c.dead_night = ems_int("DeadNight");
  c.DemandDiff = ems_int("DynamicAugmentation");
  c.sleep_pcs = ems_int("Adjpreriod");
  c.EnPvPrectrl = ems_int("EnPvPrectrl");
  c.EnPhaseCtrl = ems_int("EnableSinglePhaseReverse");
  c.volmax = ems_millivolt("singleMaxVoltage");
  c.volmaxerr = ems_millivolt("singleMaxVoltageErr");
  c.volmin = ems_millivolt("singleMinVoltage");
  c.volminerr = ems_millivolt("singleMinVoltageErr");
  c.EN_CELL_VOLT = ems_int("enSingleVoltage");
  c.singleV_sleep = ems_int("SingleVoltageTime");
}

void read_demand_window() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  const TOU_local_info_t *period = c.current_tou_info;
  int sh = 0, sm = 0, eh = 24, em = 0;
  if (c.choose_func == kStrategyTou && period != nullptr) {
    c.upper_limit = period->DischargePower.load();
    c.lower_limit = period->ChargePower.load();
  } else {
    c.upper_limit = ems_int("dischargeThreshold");
    c.lower_limit = ems_int("chargeStartPower");
    sh = ems_int("DemandStartHour");
    sm = ems_int("DemandStartMin");
    eh = ems_int("DemandEndHour");
    em = ems_int("DemandEndMin");
  }
  // The window never wraps past midnight: a reversed one is emptied.
  if (sh >= eh && sm >= em) {
    if (eh != sh || em != sm) {
      dev_set_dev_tag_int(kEms, "DemandEndHour", sh);
      dev_set_dev_tag_int(kEms, "DemandEndMin", sm);
    }
    eh = sh;
    em = sm;
  }
  c.DemandStartHour = sh;
  c.DemandStartMin = sm;
  c.DemandEndHour = eh;
  c.DemandEndMin = em;
}

void pick_soc_window() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  const int grid = check_connect();
  if (grid == 1) {
    c.SOC_max = c.SOC_max_combin.load();
    c.SOC_min = c.SOC_min_combin.load();
  } else if (grid == 0) {
    c.SOC_max = c.SOC_max_netdead.load();
    c.SOC_min = c.SOC_min_netdead.load();
  }
}

void sum_cabinet_limits() {
  microgrid_ctrl.discharge_max_set = 0.0;
  microgrid_ctrl.charge_max_set = 0.0;
  traverse_cab_dev_func_arg(get_all_en_power, nullptr);
}

// 1 when every PCS of every cabinet is on (also when there is none).
int every_pcs_on() {
  for (int i = 0; i < cabinets(); ++i) {
    const cabinet_inside_t *cab = cabinet_at(i);
    if (cab == nullptr) continue;
    for (int p = 0; p < cab->pcs.num; ++p)
      if (cab->pcs.dev[p].info.pcs_data.statu != 1) return 0;
  }
  return 1;
}

void read_dc_cabinets() {
  microgrid_data_t &d = microgrid_data;
  d.mppt_BusVol = 0.0;
  d.mppt_BusCur = 0.0;
  d.mppt_BusPow = 0.0;
  d.mppt_OnOff = 0;
  microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm = 0;
  // The PCS reader raises the enable flags that the BMS reader may clear.
  read_every_cabinet(pcs_flush_data, "PCS");
  read_every_cabinet(bms_flush_data, "BMS");
  dev_set_dev_tag_int(kEms, "CellThresholdAlarm", microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm);
  read_every_cabinet(mppt_flush_data, "MPPT");
  read_every_cabinet(meter_mppt_flush_data, "MPPT meter");
  read_every_cabinet(meter_pcs_flush_data, "PCS meter");
  read_every_cabinet(get_phase_power_dc, "phase power");
  const pcs_ctrl_var_t *var = process_var();
  if (var != nullptr && var->enable_ems) {
    dev_set_dev_tag_int(kEms, "ConnectStatus", d.grid_statu);
    dev_set_dev_tag_int(kEms, "OnOffStatus", every_pcs_on());
  }
  dev_set_dev_tag_float(kEms, "BusVol_MPPT", d.mppt_BusVol);
  dev_set_dev_tag_float(kEms, "BusCur_MPPT", d.mppt_BusCur);
  dev_set_dev_tag_float(kEms, "BusPow_MPPT", d.mppt_BusPow);
  dev_set_dev_tag_int(kEms, "OnOff_MPPT", d.mppt_OnOff);
}

void read_ac_cabinets() {
  read_every_cabinet(lc_flush_data, "cabinet");
  read_every_cabinet(get_phase_power_ac, "phase power");
  microgrid_data_t &d = microgrid_data;
  const std::pair<const char *, af<double> *> phases[] = {
      {"Aphase_V_PV", &d.Aphase_V_PV}, {"Bphase_V_PV", &d.Bphase_V_PV}, {"Cphase_V_PV", &d.Cphase_V_PV},
      {"Aphase_C_PV", &d.Aphase_C_PV}, {"Bphase_C_PV", &d.Bphase_C_PV}, {"Cphase_C_PV", &d.Cphase_C_PV}};
  for (const auto &[tag, field] : phases) *field = 0.0;
  meter_pv_flush_data();
  pv_flush_data();
  for (const auto &[tag, field] : phases) dev_set_dev_tag_float(kEms, tag, *field);
}

void read_site_meters() {
  meter_grid_flush_data();
  meter_grid_lv_flush_data();
  meter_load_flush_data();
  meter_dg_flush_data();
}

void read_plan() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  if (c.ControlMode == kControlStrategy) {
    const double p = update_plan_cfg(process_var());
    c.plan_set_power = std::isfinite(p) ? p : 0.0;
  }
  const double p = c.plan_set_power;
  c.plan_statu = p > 0.0 ? DISCHARGE_DIRECTION : p < 0.0 ? CHARGE_DIRECTION : ENERGY_DEFAULT;
}

void dc_site_totals() {
  microgrid_data_t &d = microgrid_data;
  double power = 0.0, repower = 0.0;
  traverse_cab_dev_func_arg(get_all_cab_out_power, &power);
  traverse_cab_dev_func_arg(get_all_cab_out_repower, &repower);
  d.self_pcs_power = power;
  d.pcs_repower = repower;
  // PhasePower keeps the per-cabinet sums of the PCS phase readings.
  d.mppt_power = get_all_mppt_power();
  get_soc_average();
  const microgrid_ctrl_t &c = microgrid_ctrl;
  write_self_pcs_val_and_k3(static_cast<float>(power), static_cast<int>(c.chargeMaxPower.load()),
                            static_cast<int>(c.dischargeMaxPower.load()), g_usercfg_variant.K3.load(),
                            get_cabinet_info()->cnt_id_l);
  const double peers = get_total_pcs_val();
  d.pcs_power = power + (std::isfinite(peers) ? peers : 0.0);
}

void read_grid_and_diesel() {
  microgrid_data_t &d = microgrid_data;
  const meter_grid_data_t &g = dev_info_all.meter_grid.dev[0].info.meter_grid_data;
  d.grid_power = g.act_power.load();
  d.grid_repower = g.rea_power.load();
  d.grid_appower = g.appr_power.load();
  const meter_dg_data_t &dg = dev_info_all.meter_dg.dev[0].info.meter_dg_data;
  d.dg_power = dg.act_power.load();
  d.dg_repower = dg.rea_power.load();
}

void compute_load() {
  const uint64_t now = vb::clock().mono_ms();
  if (g_load_done && now - g_load_ms < kLoadPeriodMs) return;
  g_load_done = true;
  g_load_ms = now;
  microgrid_data_t &d = microgrid_data;
  if (dev_info_all.meter_load.num > 0)
    d.load_power = dev_info_all.meter_load.dev[0].info.meter_load_data.power.load();
  else if (ac_site())
    d.load_power = d.grid_power + d.pcs_power + d.pv_power + d.dg_power;
  else
    d.load_power = d.grid_power + d.pcs_power + d.dg_power;
}

void read_signals() {
  dido_data_t &s = dev_info_all.dido.dev[0].info.dido_data;
  s.conn_sign = ems_int("ConnSign");
  s.ats_sign = ems_int("AtsSign");
  s.lcb_sign = ems_int("LcbSign");
  s.icb_sign = ems_int("IcbSign");
  s.DG_sign = ems_int("DgSign");
  microgrid_abnormal.DG_abnormal = ems_int("DgAbnormal");
  microgrid_abnormal.icb_abnormal = ems_int("IcbAbnormal");
  microgrid_abnormal.lcb_abnormal = ems_int("LcbAbnormal");
  decision_data_flush();
}

void publish() {
  const microgrid_data_t &d = microgrid_data;
  dev_set_dev_tag_float(kEms, "GridPower", d.grid_power);
  dev_set_dev_tag_float(kEms, "LoadPower", d.grid_power + d.pcs_power);
  if (microgrid_ctrl.ControlMode == kControlStrategy) {
    dev_set_dev_tag_float(kEms, "SetPower", d.pcs_power);
    dev_set_dev_tag_float(kEms, "ExpectPower", d.pcs_power);
  }
  dev_set_dev_tag_float(kEms, "PH_PW", ac_site() ? d.pv_power.load() : d.mppt_power.load());
}

}  // namespace

int Relevant_data_refresh() {
  read_mode();
  read_first_parameters();
  read_cabinet_limits();
  clamp_soc_tags();
  Microgrid_soc_decision();
  read_later_parameters();
  read_demand_window();
  pick_soc_window();
  if (dc_site()) sum_cabinet_limits();
  microgrid_ctrl.pcs_exp_power_actual = 0.0;
  for (af<double> &p : microgrid_data.PhasePower) p = 0.0;
  if (dc_site()) read_dc_cabinets();
  if (ac_site()) read_ac_cabinets();
  read_site_meters();
  read_plan();
  if (ac_site()) calculate_lc_data();
  if (dc_site()) dc_site_totals();
  read_grid_and_diesel();
  compute_load();
  read_signals();
  publish();
  return 0;
}

void microgrid_cfg_flush(pcs_ctrl_var_t *var) {
  microgrid_cfg_t &cfg = microgrid_cfg;
  const cabinet_info_t &cab = *get_cabinet_info();
  cfg.var = var;
  cfg.RTM_EN = 0;
  cfg.mode_microgrid = cab.mode_microgrid.load();
  cfg.en_diesel_generator = cab.en_diesel_generator.load();
  cfg.en_photovoltaic = cab.en_photovoltaic.load();
  cfg.en_mains = cab.en_mains.load();
  cfg.en_charging_pile = cab.en_charging_pile.load();
  cfg.en_esc = cab.en_esc.load();
  cfg.en_sts = cab.en_sts.load();
  cfg.en_icb = cab.en_icb.load();
  cfg.en_lcb = cab.en_lcb.load();
  cfg.en_ats = cab.en_ats.load();

  microgrid_ctrl_t &c = microgrid_ctrl;
  const usercfg_variant_t &u = g_usercfg_variant;
  c.en_anti_reflux = u.EnProtectReverse.load();
  c.dischargeMaxPower = std::abs(u.dischargeThreshold.load());
  c.chargeMaxPower = -std::abs(u.chargeMaxPower.load());
  c.EnProtectTransf = u.EnProtectTransf.load();
  c.Pmlmax = u.Pmlmax.load();
  c.K1 = u.K1.load();
  c.PmlmaxDiff = u.DemandMargin.load();
  c.DgDiff = u.DgDiff.load();
  c.SocAlarmThreshold = u.SocAlarmThreshold.load();
  c.en_ac_c2d = u.EnSwC2D.load();
  c.en_ac_d2c = u.EnSwD2C.load();
  c.action_timeout = u.action_timeout.load();

  c.anti_reflux = ems_int("Pset");
  c.pvMax = ems_int("PvMaxPower");
  c.SOCmaxReturnDiff = positive_or_zero(ems_int("SOCmaxErr"));
  c.SOCminReturnDiff = positive_or_zero(ems_int("SOCminErr"));
  c.en_DOD = ems_int("EnProtectDOD");
  c.DemandDiff = ems_int("DynamicAugmentation");
  c.dg_rated_power = ems_float("DGRatedPower");
  c.dg_boot_soc = ems_float("DGBootSoc");
  c.dg_off_soc = ems_float("DGOffSoc");
  c.en_bms_power_limit = ems_int("BmsPowerLimit");
  c.pv_km = ems_int("PvKm");
  c.dead_night = ems_int("DeadNight");
  c.pv_mode = ems_int("PvMode");
  c.pv_isctrl = ems_int("PvIsctrl");
  c.auto_off = ems_int("PcsAutoTurn");
  c.EnPvPrectrl = ems_int("EnPvPrectrl");
  microgrid_abnormal.lcb_abnormal = ems_int("LcbAbnormal");
  microgrid_abnormal.icb_abnormal = ems_int("IcbAbnormal");
  microgrid_abnormal.DG_abnormal = ems_int("DgAbnormal");

  clamp_soc_tags();
  if (c.en_DOD == 1) {
    c.SOC_max_combin = ems_float("SOCmaxNet");
    c.SOC_min_combin = ems_float("SOCminNet");
    c.SOC_max_netdead = ems_float("SOCmaxNetDead");
    c.SOC_min_netdead = ems_float("SOCminNetDead");
  } else {
    c.SOC_max_combin = 100.0;
    c.SOC_min_combin = 0.0;
    c.SOC_max_netdead = 100.0;
    c.SOC_min_netdead = 0.0;
    c.SOCmaxReturnDiff = 0.0;
    c.SOCminReturnDiff = 0.0;
  }
}

void refresh_forget_load_time() {
  g_load_done = false;
  g_load_ms = 0;
}

}  // namespace microgrid
