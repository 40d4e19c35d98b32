/*
 * Refreshes the site model from the devices and works out cabinet and site values from it. The
 * cabinet readers fill one cabinet's data and control records, the site readers cover the grid,
 * PV, load and DG meters and the inverters, and the summaries and sums then work on those records
 * alone. On a DC cabinet pcs_flush_data has to run before bms_flush_data: the first sets the
 * enable flags and power limits, the second narrows them. Several readers add to fields of
 * microgrid_data and microgrid_ctrl that nothing here sets back, so those must be zeroed before
 * each pass.
 */
#include "microgrid/readers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "adapter/pe.h"
#include "ems/protections.h"
#include "microgrid/iterators.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

// STRATAGY_TYPE of the time-of-use plan.
constexpr int kTimeOfUse = 5;
// Below this PV power (kW) the site counts as dark.
constexpr double kNightPvKw = 1.0;
// The night hold time when "DeadNight" is 0 (s).
constexpr int kDefaultDeadNightS = 180;

int cabinet_count() { return dev_info_all.cabinet_info.num; }
cabinet_inside_t *cabinet(int i) { return dev_info_all.cabinet_info.cabinet_inside[i]; }

int online(const char *no) { return dev_get_dev_tag_int(no, "Online"); }

// A named function of the device into *out; true when it read a number.
// A failed read leaves *out untouched.
bool read_value(const char *no, const char *function, double *out) {
  double v = 0.0;
  // A NaN or an infinity counts as a failed read, so that it cannot enter the sums and limits
  // built on the value.
  if (dev_get_function_double(no, function, &v) != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}
// Keeps the field's last good value when the read fails, so what is computed from the field
// afterwards uses the earlier reading.
bool read_field(const char *no, const char *function, af<double> &field) {
  double v = 0.0;
  if (!read_value(no, function, &v)) return false;
  field = v;
  return true;
}
bool read_int_field(const char *no, const char *function, af<int> &field) {
  int v = 0;
  if (dev_get_function_int(no, function, &v) != 0) return false;
  field = v;
  return true;
}
// A facade power read into field; true when it read a number.
bool read_power(int (*get)(const char *, double *), const char *no, af<double> &field) {
  double v = 0.0;
  if (get(no, &v) != 0 || !std::isfinite(v)) return false;
  field = v;
  return true;
}

// A function of a device and the field it fills.
template <class Data>
struct fn_field {
  const char *function;
  af<double> Data::*field;
};

// Reads every function of the table into d in order; with stop_at_failure
// the first failure ends the reading. True when all were read.
template <class Data, std::size_t N>
bool read_table(const char *no, Data &d, const fn_field<Data> (&table)[N], bool stop_at_failure) {
  bool all = true;
  for (const fn_field<Data> &f : table) {
    // With stop_at_failure the fields after the failed one keep their old values, so the order of
    // a table decides what is still refreshed.
    if (read_field(no, f.function, d.*(f.field))) continue;
    all = false;
    if (stop_at_failure) break;
  }
  return all;
}

// Reads "Online" and the table of every device of the list (data(entry)
// its data record); with stop_at_failure the first failure ends the
// reading. True when all were read.
template <class List, class Data, class Record, std::size_t N>
bool read_list(List &list, Data data, const fn_field<Record> (&table)[N], bool stop_at_failure) {
  bool all = true;
  for (int i = 0; i < list.num; ++i) {
    Record &r = data(list.dev[i]);
    r.on_line = online(list.dev[i].no);
    // The read stands left of the &&: the other way round, one failure would skip the table of
    // every later device even without stop_at_failure.
    all = read_table(list.dev[i].no, r, table, stop_at_failure) && all;
    if (!all && stop_at_failure) break;
  }
  return all;
}

meter_pcs_data_t &meter_pcs_data(_meter_pcs_t &m) { return m.info.meter_pcs_data; }
meter_mppt_data_t &meter_mppt_data(_meter_mppt_t &m) { return m.info.meter_mppt_data; }
meter_pv_data_t &meter_pv_data(_meter_pv_t &m) { return m.info.meter_pv_data; }
pv_data_t &pv_data(_pv_t &p) { return p.info.pv_data; }
meter_load_data_t &meter_load_data(_meter_load_t &m) { return m.info.meter_load_data; }

// Read only while EnPhaseCtrl is 1; otherwise the phase powers stay at their last value.
constexpr fn_field<pcs_data_t> kPcsPhases[] = {{"get_power_A", &pcs_data_t::AphaseActivePower},
                                               {"get_power_B", &pcs_data_t::BphaseActivePower},
                                               {"get_power_C", &pcs_data_t::CphaseActivePower}};

constexpr fn_field<meter_pcs_data_t> kMeterPcs[] = {
    {"get_power", &meter_pcs_data_t::power},
    {"get_A_busvol", &meter_pcs_data_t::AphaseVoltage},
    {"get_B_busvol", &meter_pcs_data_t::BphaseVoltage},
    {"get_C_busvol", &meter_pcs_data_t::CphaseVoltage},
    {"get_power_A", &meter_pcs_data_t::AphaseActivePower},
    {"get_power_B", &meter_pcs_data_t::BphaseActivePower},
    {"get_power_C", &meter_pcs_data_t::CphaseActivePower}};

constexpr fn_field<meter_mppt_data_t> kMeterMppt[] = {{"get_power", &meter_mppt_data_t::power},
                                                      {"get_vol", &meter_mppt_data_t::Vol},
                                                      {"get_cur", &meter_mppt_data_t::Cur}};

constexpr fn_field<meter_grid_data_t> kMeterGrid[] = {{"get_power", &meter_grid_data_t::act_power},
                                                      {"get_repower", &meter_grid_data_t::rea_power},
                                                      {"get_apprpower", &meter_grid_data_t::appr_power},
                                                      {"get_factor", &meter_grid_data_t::factor},
                                                      {"get_A_busvol", &meter_grid_data_t::AphaseVoltage},
                                                      {"get_B_busvol", &meter_grid_data_t::BphaseVoltage},
                                                      {"get_C_busvol", &meter_grid_data_t::CphaseVoltage}};
// Kept apart from kMeterGrid because only the meter_grid list reads the phases, and only while
// EnPhaseCtrl is 1; the meter_grid_lv list leaves them out.
constexpr fn_field<meter_grid_data_t> kMeterGridPhases[] = {
    {"get_power_A", &meter_grid_data_t::AphaseActivePower},
    {"get_power_B", &meter_grid_data_t::BphaseActivePower},
    {"get_power_C", &meter_grid_data_t::CphaseActivePower}};

constexpr fn_field<meter_pv_data_t> kMeterPv[] = {{"get_power", &meter_pv_data_t::power},
                                                  {"get_repower", &meter_pv_data_t::repower},
                                                  {"get_A_busvol", &meter_pv_data_t::AphaseVoltage},
                                                  {"get_B_busvol", &meter_pv_data_t::BphaseVoltage},
                                                  {"get_C_busvol", &meter_pv_data_t::CphaseVoltage}};

constexpr fn_field<pv_data_t> kPvPowers[] = {{"get_power", &pv_data_t::power}, {"get_repower", &pv_data_t::repower}};
constexpr fn_field<pv_data_t> kPvPhases[] = {
    {"get_A_busvol", &pv_data_t::AphaseVoltage}, {"get_B_busvol", &pv_data_t::BphaseVoltage},
    {"get_C_busvol", &pv_data_t::CphaseVoltage}, {"get_A_buscur", &pv_data_t::A_Cur},
    {"get_B_buscur", &pv_data_t::B_Cur},         {"get_C_buscur", &pv_data_t::C_Cur}};

constexpr fn_field<meter_load_data_t> kMeterLoad[] = {{"get_power", &meter_load_data_t::power}};

constexpr fn_field<meter_dg_data_t> kMeterDg[] = {{"get_power", &meter_dg_data_t::act_power},
                                                  {"get_repower", &meter_dg_data_t::rea_power},
                                                  {"get_A_busvol", &meter_dg_data_t::AphaseVoltage},
                                                  {"get_B_busvol", &meter_dg_data_t::BphaseVoltage},
                                                  {"get_C_busvol", &meter_dg_data_t::CphaseVoltage}};

// A refused highest cell voltage: beyond every over-voltage limit, and
// within an int (the rack extremes are compared as whole millivolts).
constexpr double kCellMvBeyondHigh = 1'000'000;

// Among these readers only pcs_flush_data sets the flags to 1 again, so a direction cleared here
// stays barred until its next pass.
void clear_enable_flags(_ctrl &ctrl) {
  ctrl.bms_charge_enabled = 0;
  ctrl.bms_discharge_enabled = 0;
}

void add_exp_power(const cabinet_inside_t *cab) {
  microgrid_ctrl.pcs_exp_power_actual =
      microgrid_ctrl.pcs_exp_power_actual + cab->cab_ctrl.pcs_exp_power.load(std::memory_order_acquire);
}

// A rack's highest or lowest cell voltage (the BMS's function) into field
// in millivolts (cell_voltage_mv): a BMS on line that reports volts is
// scaled, and a reading in no unit is refused and stored beyond the limit
// of its side (beyond, the highest or the lowest possible value). True when
// the function gave a reading.
bool read_cell_voltage(_bms_t &bms, const char *function, double beyond, af<double> &field) {
  double raw = 0.0;
  if (!read_value(bms.no, function, &raw)) return false;
  char what[96];
  std::snprintf(what, sizeof what, "BMS %s %s", bms.no, function);
  bms_ctrl_t &said = bms.info.bms_ctrl;
  // The scaling depends on on_line, so bms_flush_data reads "Online" before it calls this.
  const CellVoltage v =
      cell_voltage_mv(raw, bms.info.bms_data.on_line == 1, what, said.cell_volts_said, said.cell_refused_said);
  // A refused reading still returns true: the BMS does not count as failed, but its 1,000,000 or 0
  // puts the rack outside the limit, and cell_voltage_protect acts on that when it is enabled.
  field = v.refused ? beyond : v.mv;
  return true;
}

// The cell-voltage protection of a cabinet whose rack extremes are read:
// a side outside its limit for longer than "SingleVoltageTime" raises the
// alarm and takes that direction's total away.
void cell_voltage_protect(cabinet_inside_t *cab, double &charge_total, double &discharge_total) {
  _data &data = cab->cab_data;
  _ctrl &ctrl = cab->cab_ctrl;
  const microgrid_ctrl_t &mc = microgrid_ctrl;
  if (mc.EN_CELL_VOLT != 1) {
    data.single_cell_alarm = 0;
    return;
  }
  const int64_t now = static_cast<int64_t>(vb::clock().mono_ms());
  const int64_t hold_ms = static_cast<int64_t>(mc.singleV_sleep) * 1000;
  // 0 means no pass has run yet; both sides then start as if they had just been within their
  // limits.
  if (data.singleVmaxtime == 0) {
    data.singleVmaxtime = now;
    data.singleVmintime = now;
  }
  const int vmax = data.rackVmax, vmin = data.rackVmin;
  // The alarm ends with a margin: with volmax 3600 and volmaxerr 50, a vmax of 3590 is within the
  // limit, but only one below 3550 counts as back.
  const bool high_back = vmax < mc.volmax - mc.volmaxerr;
  const bool low_back = vmin > mc.volmin + mc.volminerr;

  // singleVmaxtime is the last time this side was within its limit: a pass below volmax renews it,
  // a pass at or above leaves it to age. With a hold of 5 s, 5000 ms over the limit is still
  // tolerated and 5001 ms trips.
  if (vmax < mc.volmax || now - data.singleVmaxtime <= hold_ms) {
    if (high_back) {
      // Both sides share one alarm, so it ends only when the other side is back as well.
      if (low_back) data.single_cell_alarm = 0;
      data.singleVmaxtime = now;
    } else if (vmax < mc.volmax) {
      data.singleVmaxtime = now;
    }
  } else {
    // Repeated on each pass, since pcs_flush_data allows the charge anew. Once vmax is below
    // volmax the charge is free again, though the alarm stays until both sides are back.
    data.single_cell_alarm = 1;
    charge_total = 0.0;
    ctrl.bms_charge_enabled = 0;
  }

  // The mirror of the high side: it bars discharge alone, so a low cell can still be charged.
  if (vmin > mc.volmin || now - data.singleVmintime <= hold_ms) {
    if (low_back) {
      if (high_back) data.single_cell_alarm = 0;
      data.singleVmintime = now;
    } else if (vmin > mc.volmin) {
      data.singleVmintime = now;
    }
  } else {
    data.single_cell_alarm = 1;
    discharge_total = 0.0;
    ctrl.bms_discharge_enabled = 0;
  }
}

// The time-of-use cap: no more charge or discharge than the period's power.
void tou_cap(_ctrl &ctrl) {
  const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info;
  // Without a current period the cap is 0 and stops both directions; a fraction is dropped, so
  // 30.7 caps at 30.
  int p = tou != nullptr ? static_cast<int>(tou->Power) : 0;
  if (p < 0) {
    EMS_LOG(LOG_WARNING, "TOU power must >= 0 current value is %d ,will use 0!", p);
    p = 0;
  }
  // Only narrows: with limits of -100 and 80, a period of 50 gives -50 and 50, one of 90 gives -90
  // and 80.
  ctrl.pcs_charge_max_actual = std::max<double>(ctrl.pcs_charge_max_actual, -p);
  ctrl.pcs_discharge_max_actual = std::min<double>(ctrl.pcs_discharge_max_actual, p);
}

// A cabinet that counts in the SOC mean of an AC site.
bool counts_in_soc_mean(const cabinet_inside_t *cab) {
  // The SOC sum and its divisor both use this test, so they cover the same cabinets.
  return cab->cab_data.on_line == 1 && cab->cab_data.en == 0 && cab->pcs.num > 0;
}

// The AC state summaries: a pass over entries 0..n-1 that answers at once
// when answer(i) gives a value, else 1 when an entry passed was online.
template <class Answer, class Online>
int summary(int n, Answer answer, Online is_online) {
  bool any_online = false;
  for (int i = 0; i < n; ++i) {
    if (std::optional<int> a = answer(i)) return *a;
    any_online = any_online || is_online(i);
  }
  return any_online ? 1 : 0;
}

}  // namespace

// ---- cabinet readers (DC) ------------------------------------------------------

int pcs_flush_data(cabinet_inside_t *cab) {
  _ctrl &ctrl = cab->cab_ctrl;
  // Each pass starts with both directions allowed; the steps that follow, here and in
  // bms_flush_data, only clear the flags.
  ctrl.bms_charge_enabled = 1;
  ctrl.bms_discharge_enabled = 1;
  double power_sum = 0.0, repower_sum = 0.0;
  bool any_online = false, any_state = false;
  for (int i = 0; i < cab->pcs.num; ++i) {
    _pcs_t &pcs = cab->pcs.dev[i];
    pcs_data_t &d = pcs.info.pcs_data;
    d.on_line = online(pcs.no);
    bool read = read_power(pe_get_power, pcs.no, d.out_power);
    read = read_power(pe_get_repower, pcs.no, d.out_repower) && read;
    if (microgrid_ctrl.EnPhaseCtrl == 1) read = read_table(pcs.no, d, kPcsPhases, false) && read;
    // A failure of any of the reads above, the reactive or phase powers included, counts as no
    // active power, so no stale value enters the sum. The reactive power is not set back.
    if (!read) d.out_power = 0.0;
    d.statu = pe_get_onoff(pcs.no);
    d.PF_network = pe_get_connect(pcs.no);
    // An unknown grid state ends the reading here: later PCS are not read, the cabinet's powers
    // and limits keep their old values, and its expected power is not added to the site sum.
    if (d.PF_network < 0) {
      clear_enable_flags(ctrl);
      return PCS_ERR;
    }
    power_sum += d.out_power;
    repower_sum += d.out_repower;
    any_online = any_online || d.on_line == 1;
    any_state = any_state || d.statu >= 0;
  }
  _data &data = cab->cab_data;
  for (af<double> &p : data.PhasePower) p = 0.0;
  // One PCS on line and one with a known switch state are enough, and need not be the same. A
  // cabinet without PCS has neither and gets both flags cleared.
  if (!any_online || !any_state) clear_enable_flags(ctrl);
  data.pcs_output_power = power_sum;
  data.pcs_output_repower = repower_sum;
  const double scale = cab->cab_cfg.scale;
  // With site limits of 200 and -200, a scale of 0.25 gives the cabinet 50 and -50. The _set pair
  // keeps these values as the outer bound when bms_flush_data rewrites the _actual pair.
  ctrl.pcs_discharge_max_actual = microgrid_ctrl.dischargeMaxPower * scale;
  ctrl.pcs_charge_max_actual = microgrid_ctrl.chargeMaxPower * scale;
  ctrl.pcs_discharge_max_set = ctrl.pcs_discharge_max_actual.load();
  ctrl.pcs_charge_max_set = ctrl.pcs_charge_max_actual.load();
  add_exp_power(cab);
  return SUCCESS;
}

int bms_flush_data(cabinet_inside_t *cab) {
  _ctrl &ctrl = cab->cab_ctrl;
  _data &data = cab->cab_data;
  // The extremes start at the opposite limits, so a rack reading can widen them and a cabinet
  // without BMS does not look out of range to the cell protection.
  data.rackVmax = static_cast<int>(microgrid_ctrl.volmin);
  data.rackVmin = static_cast<int>(microgrid_ctrl.volmax);
  const int n = cab->bms.num;
  double soc_sum = 0.0, soc_max = 0.0, soc_min = 100.0;
  double charge_total = 0.0, discharge_total = 0.0;
  bool can_charge = false, can_discharge = false, last_failed = false;
  const char *offline = nullptr;  // the first BMS of the cabinet off line
  for (int i = 0; i < n; ++i) {
    _bms_t &bms = cab->bms.dev[i];
    bms_data_t &d = bms.info.bms_data;
    const char *no = bms.no;
    const double charge_share = ctrl.charge_max_cfg / n;
    const double discharge_share = ctrl.discharge_max_cfg / n;
    bool failed = false;

    bool all = read_field(no, "SOC", d.SOC);
    soc_sum += d.SOC;
    soc_max = std::max<double>(soc_max, d.SOC);
    soc_min = std::min<double>(soc_min, d.SOC);
    d.on_line = online(no);
    if (d.on_line != 1 && offline == nullptr) offline = no;
    all = read_field(no, "get_vol", d.Vol) && all;
    all = read_field(no, "get_cur", d.Cur) && all;
    double charge_cur = 0.0, discharge_cur = 0.0;
    all = read_value(no, "get_chargecur", &charge_cur) && all;
    all = read_value(no, "get_dischacur", &discharge_cur) && all;

    double charge = 0.0, discharge = 0.0;
    // Limits come from current times voltage, 100 A at 800 V giving 80 kW. If any read above
    // failed, the SOC included, the BMS's own power functions are asked instead.
    if (all) {
      charge = charge_cur * d.Vol / 1000.0;
      discharge = discharge_cur * d.Vol / 1000.0;
    } else {
      const bool c = read_value(no, "get_Chargepower", &charge);
      const bool dc = read_value(no, "get_disChapower", &discharge);
      if (!c || !dc) {
        charge = discharge = 0.0;
        failed = true;
      }
    }
    // Both reads run before the check, so the lowest cell is read even when the highest fails. A
    // failed read leaves the rack's last value in the extremes.
    const bool vmax_read = read_cell_voltage(bms, "rackmaxv", kCellMvBeyondHigh, d.rackVmax);
    const bool vmin_read = read_cell_voltage(bms, "rackminv", 0.0, d.rackVmin);
    if (!vmax_read || !vmin_read) failed = true;
    data.rackVmax = static_cast<int>(std::max<double>(data.rackVmax, d.rackVmax));
    data.rackVmin = static_cast<int>(std::min<double>(data.rackVmin, d.rackVmin));

    // Fixes the signs whatever the BMS reports. A limit of 0 becomes -0.0, which is not below 0.0
    // and so does not enable the charge.
    charge = -std::fabs(charge);
    discharge = std::fabs(discharge);
    can_charge = can_charge || charge < 0.0;
    can_discharge = can_discharge || discharge > 0.0;
    // The value nearer 0 wins. With -100 configured over two BMS the share is -50: one that allows
    // -30 gets -30, one that allows -80 gets -50, and the total is -80.
    d.charging_power_max = std::max(charge_share, charge);
    d.discharging_power_max = std::min(discharge_share, discharge);
    charge_total += d.charging_power_max;
    discharge_total += d.discharging_power_max;
    last_failed = failed;
  }
  // A cabinet without BMS never enters the loop, so both its flags are cleared here.
  if (!can_charge) ctrl.bms_charge_enabled = 0;
  if (!can_discharge) ctrl.bms_discharge_enabled = 0;

  // A cabinet without BMS has no SOC of its own: 0, and the site mean
  // leaves it out.
  data.SOC_average = n > 0 ? soc_sum / n : 0.0;
  data.SOC_ceiling = n > 0 ? soc_max : 0.0;
  data.SOC_floor = n > 0 ? soc_min : 0.0;

  // Takes the totals by reference and may zero them, so it has to run after the loop and before
  // the limits are written below.
  cell_voltage_protect(cab, charge_total, discharge_total);
  // ORed into the site alarm, so a later cabinet without an alarm does not wipe an earlier one's.
  microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm =
      microgrid_ctrl.Single_Cell_Vol_Threshold_Alarm | data.single_cell_alarm;

  // A BMS off line no longer guards its rack: what it last said it allows
  // is no limit, so its cabinet goes neither way.
  if (offline != nullptr) {
    if (ctrl.bms_offline_said.begin())
      EMS_LOG(LOG_ERR, "cabinet %s: BMS %s is off line: the cabinet neither charges nor discharges until it is back",
              cab->no, offline);
    charge_total = 0.0;
    discharge_total = 0.0;
    clear_enable_flags(ctrl);
  } else if (ctrl.bms_offline_said.active()) {
    ctrl.bms_offline_said.end();
    EMS_LOG(LOG_NOTICE, "cabinet %s: every BMS is on line again", cab->no);
  }

  // The tighter of the BMS total and the PCS limit: -80 from the BMS against -50 gives -50, and a
  // total zeroed above gives 0.
  ctrl.pcs_charge_max_actual = std::max<double>(charge_total, ctrl.pcs_charge_max_set);
  ctrl.pcs_discharge_max_actual = std::min<double>(discharge_total, ctrl.pcs_discharge_max_set);
  if (microgrid_ctrl.choose_func == kTimeOfUse) tou_cap(ctrl);
  return last_failed ? BMS_ERR : SUCCESS;
}

int mppt_flush_data(cabinet_inside_t *cab) {
  cab->cab_ctrl.mppt_power_max = microgrid_ctrl.pvMax * cab->cab_cfg.scale;
  microgrid_data_t &site = microgrid_data;
  double sum = 0.0;
  for (int i = 0; i < cab->mppt.num; ++i) {
    _mppt_t &mppt = cab->mppt.dev[i];
    mppt_data_t &d = mppt.info.mppt_data;
    d.on_line = online(mppt.no);
    read_int_field(mppt.no, "get_onoff", d.statu);
    double vol = 0.0, cur = 0.0;
    // With a power reading, voltage and current are extras: the one that fails stays 0, and the
    // current is not asked for once the voltage failed.
    if (read_power(pe_get_power, mppt.no, d.power)) {
      if (read_value(mppt.no, "get_vol", &vol)) read_value(mppt.no, "get_cur", &cur);
    } else {
      // Without a power reading they have to stand in: 600 V and 10 A make 6 kW. If either fails
      // the pass ends, later MPPT are not read and the cabinet keeps its old mppt_out_power.
      if (!read_value(mppt.no, "get_vol", &vol) || !read_value(mppt.no, "get_cur", &cur)) return MPPT_ERR;
      d.power = std::fabs(vol) * std::fabs(cur) / 1000.0;
    }
    if (d.on_line == 1) {
      // The voltage is that of the last MPPT on line, while current and power add up and the
      // switch states are ORed.
      site.mppt_BusVol = vol < 0.0 ? 0.0 : vol;
      site.mppt_BusCur = site.mppt_BusCur + cur;
      site.mppt_BusPow = site.mppt_BusPow + d.power;
      site.mppt_OnOff = site.mppt_OnOff | d.statu;
    }
    // Unlike the site values, the cabinet sum also takes an MPPT that is off line.
    sum += d.power;
  }
  cab->cab_data.mppt_out_power = sum;
  return SUCCESS;
}

int meter_mppt_flush_data(cabinet_inside_t *cab) {
  return read_list(cab->meter_mppt, meter_mppt_data, kMeterMppt, true) ? SUCCESS : METER_MPPT_ERR;
}

int meter_pcs_flush_data(cabinet_inside_t *cab) {
  return read_list(cab->meter_pcs, meter_pcs_data, kMeterPcs, true) ? SUCCESS : METER_PCS_ERR;
}

namespace {
void add_phase_power(double a, double b, double c) {
  // Adds to the site's sums, so each cabinet may be passed only once between two resets.
  af<double> *p = microgrid_data.PhasePower;
  p[PHASE_A] = p[PHASE_A] + a;
  p[PHASE_B] = p[PHASE_B] + b;
  p[PHASE_C] = p[PHASE_C] + c;
}
}  // namespace

int get_phase_power_dc(cabinet_inside_t *cab) {
  // Only the first meter counts, and the first PCS stands in when there is none; with neither,
  // nothing is added. The PCS phases are fresh only while EnPhaseCtrl is 1.
  if (cab->meter_pcs.num > 0) {
    const meter_pcs_data_t &m = cab->meter_pcs.dev[0].info.meter_pcs_data;
    add_phase_power(m.AphaseActivePower, m.BphaseActivePower, m.CphaseActivePower);
  } else if (cab->pcs.num > 0) {
    const pcs_data_t &p = cab->pcs.dev[0].info.pcs_data;
    add_phase_power(p.AphaseActivePower, p.BphaseActivePower, p.CphaseActivePower);
  }
  return 0;
}

// ---- cabinet readers (AC) ------------------------------------------------------

int lc_flush_data(cabinet_inside_t *cab) {
  const char *no = cab->no;
  _data &d = cab->cab_data;
  struct int_tag {
    const char *tag;
    af<int> _data::*field;
  };
  static constexpr int_tag kInts[] = {
      {"Online", &_data::on_line},         {"OnOffStatus", &_data::onoff},
      {"ConnectStatus", &_data::connect},  {"SysStatus", &_data::en},
      {"ProhibiteCha", &_data::prohibited_char}, {"ProhibiteDisc", &_data::prohibited_dischar},
      {"PhaseAPower", &_data::PhasePowerA}, {"PhaseBPower", &_data::PhasePowerB},
      {"PhaseCPower", &_data::PhasePowerC}};
  for (const int_tag &t : kInts) {
    int v = 0;
    // An unreadable tag leaves its field as it was, so a short read failure does not look like a
    // change of state.
    if (dev_get_dev_tag_int_with_result(no, t.tag, &v) == 0) d.*(t.field) = v;
  }
  // A float tag of the cabinet device, or nothing when it cannot be read.
  auto read_float = [no](const char *tag) -> std::optional<double> {
    double v = 0.0;
    if (dev_get_dev_tag_float_with_result(no, tag, &v) != 0 || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  if (std::optional<double> v = read_float("ActivePower")) {
    d.pcs_output_power = *v;
    // No tag for the reactive power is read, so it is set to 0 along with each new active power.
    d.pcs_output_repower = 0.0;
  }
  if (std::optional<double> v = read_float("SOC")) d.SOC_average = *v;
  // The sign is forced to the charge side: 50 and -50 both become -50. The discharge limit is
  // taken as it comes.
  if (std::optional<double> v = read_float("MaxChargePower")) cab->cab_ctrl.pcs_charge_max_actual = -std::fabs(*v);
  if (std::optional<double> v = read_float("MaxDischaPower")) cab->cab_ctrl.pcs_discharge_max_actual = *v;
  int capacity = 0;
  // A reported 0 counts as 100, so the cabinet still has a weight when calculate_lc_data works out
  // the scales.
  if (dev_get_dev_tag_int_with_result(no, "LcCapacity", &capacity) == 0)
    cab->cab_cfg.capacity = capacity == 0 ? 100 : capacity;
  add_exp_power(cab);
  return 0;
}

int get_phase_power_ac(cabinet_inside_t *cab) {
  const _data &d = cab->cab_data;
  add_phase_power(d.PhasePowerA, d.PhasePowerB, d.PhasePowerC);
  return 0;
}

// ---- site readers --------------------------------------------------------------

namespace {
// Reads every grid meter of the list: true when every read succeeded.
bool read_grid_meters(Dev_METER_GRID_t &list, bool phases) {
  bool all = true;
  for (int i = 0; i < list.num; ++i) {
    _meter_grid_t &m = list.dev[i];
    meter_grid_data_t &d = m.info.meter_grid_data;
    d.on_line = online(m.no);
    all = read_table(m.no, d, kMeterGrid, false) && all;
    if (phases) all = read_table(m.no, d, kMeterGridPhases, false) && all;
  }
  return all;
}
}  // namespace

int meter_grid_flush_data() {
  return read_grid_meters(dev_info_all.meter_grid, microgrid_ctrl.EnPhaseCtrl == 1) ? SUCCESS : METER_GRID_ERR;
}

int meter_grid_lv_flush_data() {
  Dev_METER_GRID_t &list = dev_info_all.meter_grid_lv;
  const bool all = read_grid_meters(list, false);
  // Only the first meter of the list gives the site value, and after a failed read that is its
  // last good one.
  if (list.num > 0) microgrid_data.grid_lv_appower = list.dev[0].info.meter_grid_data.appr_power.load();
  return all ? SUCCESS : METER_GRID_ERR;
}

int meter_pv_flush_data() {
  return read_list(dev_info_all.meter_pv, meter_pv_data, kMeterPv, false) ? SUCCESS : METER_PV_ERR;
}

int pv_flush_data() {
  Dev_PV_t &list = dev_info_all.pv;
  microgrid_data_t &site = microgrid_data;
  bool all = true;
  for (int i = 0; i < list.num; ++i) {
    _pv_t &pv = list.dev[i];
    pv_data_t &d = pv.info.pv_data;
    d.on_line = online(pv.no);
    all = read_table(pv.no, d, kPvPowers, false) && all;
    all = read_int_field(pv.no, "get_mode", d.mode) && all;
    all = read_int_field(pv.no, "get_onoff", d.statu) && all;
    all = read_table(pv.no, d, kPvPhases, false) && all;
    // Tested after the reads: an inverter off line has its record refreshed and may fail the
    // result, but does not touch the site values.
    if (d.on_line != 1) continue;
    auto non_negative = [](double v) { return v < 0.0 ? 0.0 : v; };
    site.Aphase_V_PV = non_negative(d.AphaseVoltage);
    site.Bphase_V_PV = non_negative(d.BphaseVoltage);
    site.Cphase_V_PV = non_negative(d.CphaseVoltage);
    site.Aphase_C_PV = site.Aphase_C_PV + d.A_Cur;
    site.Bphase_C_PV = site.Bphase_C_PV + d.B_Cur;
    site.Cphase_C_PV = site.Cphase_C_PV + d.C_Cur;
  }
  return all ? SUCCESS : PV_ERR;
}

int meter_load_flush_data() {
  return read_list(dev_info_all.meter_load, meter_load_data, kMeterLoad, true) ? SUCCESS : METER_LOAD_ERR;
}

int meter_dg_flush_data() {
  Dev_METER_DG_t &list = dev_info_all.meter_dg;
  if (microgrid_cfg.en_dg_meter != 1 || list.num < 1) return SUCCESS;
  _meter_dg_t &m = list.dev[0];
  m.info.meter_dg_data.on_line = online(m.no);
  return read_table(m.no, m.info.meter_dg_data, kMeterDg, true) ? SUCCESS : METER_DG_ERR;
}

// ---- AC site values ------------------------------------------------------------

void calculate_lc_data() {
  // Works on what lc_flush_data and the PV readers stored, so they have to run first.
  microgrid_data_t &site = microgrid_data;
  // A single PV meter in the list makes the meters the source; meter and inverter sums are not
  // mixed, so the same power is not counted twice.
  const bool by_meter = dev_info_all.meter_pv.num > 0;
  const double pv = by_meter ? get_all_meter_pv_power() : get_all_pv_power();
  site.pv_repower = by_meter ? get_all_meter_pv_repower() : get_all_pv_repower();
  site.pv_power = pv < 0.0 ? 0.0 : pv;
  update_dead_night_flag(static_cast<float>(site.pv_power));

  site.pv_on_statu = flush_pv_onoff(1);
  site.pv_off_statu = flush_pv_onoff(0);
  site.on_line = flush_cabinet_online();
  site.on_statu = flush_cabinet_onoff(1);
  site.off_statu = flush_cabinet_onoff(0);
  site.grid_statu = flush_cabinet_grid_offgrid(1);
  site.offgrid_statu = flush_cabinet_grid_offgrid(0);

  double power = 0.0, repower = 0.0;
  traverse_cab_dev_func_arg(get_all_cab_out_power, &power);
  traverse_cab_dev_func_arg(get_all_cab_out_repower, &repower);
  site.pcs_power = power;
  site.pcs_repower = repower;

  double soc_sum = 0.0;
  int soc_count = 0;
  traverse_cab_dev_func_arg(get_all_cab_soc_sum, &soc_sum);
  traverse_cab_dev_func_arg(get_all_cab_real_sum, &soc_count);
  // Two counted cabinets at 80 and 60 give 70; with none the mean is 0 rather than a division by
  // zero.
  site.SOC_average = soc_count > 0 ? soc_sum / soc_count : 0.0;
  double ceiling = 0.0, floor = 100.0;
  for (int i = 0; i < cabinet_count(); ++i) {
    const _data &d = cabinet(i)->cab_data;
    if (d.on_line != 1 || d.en != 0) continue;
    ceiling = std::max<double>(ceiling, d.SOC_average);
    floor = std::min<double>(floor, d.SOC_average);
  }
  site.SOC_ceiling = ceiling;
  site.SOC_floor = floor;

  // Capacities of 100 and 300 give scales of 0.25 and 0.75. The total covers cabinets that are off
  // line too, and it has to be complete before the first scale is set.
  long total_capacity = 0;
  for (int i = 0; i < cabinet_count(); ++i) total_capacity += cabinet(i)->cab_cfg.capacity;
  for (int i = 0; i < cabinet_count(); ++i) {
    cabinet_inside_t *cab = cabinet(i);
    cab->cab_cfg.scale =
        total_capacity > 0 ? static_cast<double>(cab->cab_cfg.capacity) / static_cast<double>(total_capacity) : 0.0;
    EMS_LOG(LOG_INFO, "cabinet no: %s scale: %lf", cab->no, static_cast<double>(cab->cab_cfg.scale));
    traverse_cab_scale_flush_callback(cab);
  }
}

void update_dead_night_flag(float pv_power) {
  // When the PV power last went below and above the night threshold.
  static std::optional<int64_t> below_since, above_since;
  const int64_t now = static_cast<int64_t>(vb::clock().mono_ms());
  const int dead_night = microgrid_ctrl.dead_night;
  const int64_t hold_ms = static_cast<int64_t>(dead_night == 0 ? kDefaultDeadNightS : dead_night) * 1000;
  const bool dark = pv_power < kNightPvKw;
  // Each call runs one timer and clears the other, so crossing the threshold starts the hold
  // again: with a hold of 180 s, one call at 1.0 kW after 170 s of dark means a full new wait.
  std::optional<int64_t> &since = dark ? below_since : above_since;
  (dark ? above_since : below_since).reset();
  if (!since) since = now;
  // Until the hold is over the flag keeps its value, so a short dip or peak does not flip it.
  if (now - *since >= hold_ms) microgrid_data.night_flag = dark ? 1 : 0;
}

int flush_cabinet_online() {
  return summary(
      cabinet_count(),
      [](int i) -> std::optional<int> {
        const cabinet_inside_t *cab = cabinet(i);
        EMS_LOG(LOG_DEBUG, "LC[%d] no: %s: on_line: %d", i, cab->no, static_cast<int>(cab->cab_data.on_line));
        if (cab->cab_data.on_line == 1) return 1;
        return std::nullopt;
      },
      [](int) { return false; });
}

namespace {
// A summary pass over the cabinets, each logged with its on-line state and
// the field shown (named label), answering at once with answer(record)
// when that gives a value.
template <class Answer>
int cabinet_summary(const char *label, af<int> _data::*shown, Answer answer) {
  return summary(
      cabinet_count(),
      [&](int i) -> std::optional<int> {
        const cabinet_inside_t *cab = cabinet(i);
        const _data &d = cab->cab_data;
        EMS_LOG(LOG_DEBUG, "LC[%d] no: %s: on_line: %d %s: %d", i, cab->no, static_cast<int>(d.on_line), label,
                static_cast<int>(d.*shown));
        return answer(d);
      },
      [](int i) { return cabinet(i)->cab_data.on_line == 1; });
}
}  // namespace

int flush_cabinet_onoff(int onoff) {
  return cabinet_summary("statu", &_data::onoff, [onoff](const _data &d) -> std::optional<int> {
    if (d.en == 0 && d.onoff == 1) return onoff == 0 ? 0 : 1;
    return std::nullopt;
  });
}

int flush_cabinet_grid_offgrid(int grid_offgrid) {
  // Asked whether all are off-grid, a connected cabinet says no; asked
  // whether all are connected, a disconnected one does.
  const int refuting = grid_offgrid == 0 ? 1 : 0;
  // On a mixed site, one cabinet connected and one not, both questions get 0. A cabinet with en
  // other than 0 cannot refute, yet counts as on line.
  return cabinet_summary("connect", &_data::connect, [refuting](const _data &d) -> std::optional<int> {
    if (d.en == 0 && d.connect == refuting) return 0;
    return std::nullopt;
  });
}

int flush_pv_onoff(int onoff) {
  const Dev_PV_t &list = dev_info_all.pv;
  return summary(
      list.num,
      [onoff](int i) -> std::optional<int> {
        const Dev_PV_t &pv = dev_info_all.pv;
        const pv_data_t &d = pv.dev[i].info.pv_data;
        EMS_LOG(LOG_DEBUG, "_pv[%d] no: %s: on_line: %d statu: %d", i, pv.dev[i].no, static_cast<int>(d.on_line),
                static_cast<int>(d.statu));
        if (d.on_line == 1 && d.statu == 1) return onoff == 0 ? 0 : 1;
        return std::nullopt;
      },
      [](int i) { return dev_info_all.pv.dev[i].info.pv_data.on_line == 1; });
}

// ---- site sums -----------------------------------------------------------------

namespace {
// The sum of one field of the list's data records (data(entry)) over the
// entries that are online.
template <class List, class Data, class Record>
double sum_online(List &list, Data data, af<double> Record::*field) {
  double sum = 0.0;
  for (int i = 0; i < list.num; ++i) {
    const Record &r = data(list.dev[i]);
    // An entry off line may still hold the values of its last good read, which must not stay in
    // the sum.
    if (r.on_line == 1) sum += r.*field;
  }
  return sum;
}
}  // namespace

double get_all_pv_power() { return sum_online(dev_info_all.pv, pv_data, &pv_data_t::power); }
double get_all_pv_repower() { return sum_online(dev_info_all.pv, pv_data, &pv_data_t::repower); }
double get_all_meter_pv_power() { return sum_online(dev_info_all.meter_pv, meter_pv_data, &meter_pv_data_t::power); }
double get_all_meter_pv_repower() {
  return sum_online(dev_info_all.meter_pv, meter_pv_data, &meter_pv_data_t::repower);
}

// No on-line test here: an MPPT off line counts with the power last stored.
double get_all_mppt_power() {
  double sum = 0.0;
  for (int c = 0; c < cabinet_count(); ++c)
    for (int i = 0; i < cabinet(c)->mppt.num; ++i) sum += cabinet(c)->mppt.dev[i].info.mppt_data.power;
  return sum;
}

// Takes off-line PCS as well; pcs_flush_data has stored 0 for one whose power could not be read.
double get_all_pcs_outpower() {
  double sum = 0.0;
  for (int c = 0; c < cabinet_count(); ++c)
    for (int i = 0; i < cabinet(c)->pcs.num; ++i) sum += cabinet(c)->pcs.dev[i].info.pcs_data.out_power;
  return sum;
}

double get_soc_average() {
  double sum = 0.0;
  int n = 0;
  for (int c = 0; c < cabinet_count(); ++c) {
    // Cabinets without BMS hold a SOC of 0 and would pull the mean down. The others weigh the same
    // whatever their number of BMS: 80 from three and 60 from one give 70.
    if (cabinet(c)->bms.num == 0) continue;
    sum += cabinet(c)->cab_data.SOC_average;
    ++n;
  }
  microgrid_data.SOC_average = n > 0 ? sum / n : 0.0;
  return microgrid_data.SOC_average;
}

// ---- aggregate callbacks -------------------------------------------------------

int get_all_en_power(cabinet_inside_t *cab, void *) {
  // Adds the limits as narrowed by bms_flush_data, so the walk has to follow the cabinet readers;
  // both site sums have to start from 0.
  microgrid_ctrl.discharge_max_set = microgrid_ctrl.discharge_max_set + cab->cab_ctrl.pcs_discharge_max_actual;
  microgrid_ctrl.charge_max_set = microgrid_ctrl.charge_max_set + cab->cab_ctrl.pcs_charge_max_actual;
  return 0;
}

int get_all_soc_average(cabinet_inside_t *cab, void *) {
  if (cab->bms.num > 0) microgrid_data.SOC_average = microgrid_data.SOC_average + cab->cab_data.SOC_average;
  return 0;
}

int get_all_cab_out_power(cabinet_inside_t *cab, void *arg) {
  *static_cast<double *>(arg) += cab->cab_data.pcs_output_power;
  return 0;
}

int get_all_cab_out_repower(cabinet_inside_t *cab, void *arg) {
  *static_cast<double *>(arg) += cab->cab_data.pcs_output_repower;
  return 0;
}

int get_all_cab_out_phasepower(cabinet_inside_t *cab, void *arg) {
  // arg has to point to three doubles, one per phase, set to 0 before the walk.
  double *acc = static_cast<double *>(arg);
  for (int p = 0; p < 3; ++p) acc[p] += cab->cab_data.PhasePower[p];
  return 0;
}

int get_all_cab_soc_sum(cabinet_inside_t *cab, void *arg) {
  if (counts_in_soc_mean(cab)) *static_cast<double *>(arg) += cab->cab_data.SOC_average;
  return 0;
}

int get_all_cab_real_sum(cabinet_inside_t *cab, void *arg) {
  // The counter is an int, unlike the double the SOC sum needs; the two callbacks must not get
  // each other's arg.
  if (counts_in_soc_mean(cab)) ++*static_cast<int *>(arg);
  return 0;
}

}  // namespace microgrid
