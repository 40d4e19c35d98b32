// An in-process plant behind a microgrid site's grid meter, for closed-loop
// tests of the strategies on the site builder (micro_site.h): a load, the
// PV on each cabinet's DC bus (behind its MPPT chargers) and the PCS that
// feed the AC side. Grid import = load - the PCS output.
//
// After each apply() the devices follow their set-points within the cycle:
// every PCS puts out its last "ActPowSet", every MPPT charger its last
// "PowerSet" up to its share of the PV the sun gives; then the plant writes
// what a refresh would read into the site model (device, cabinet and site
// values, the first grid meter). The battery takes up whatever the PV and
// the PCS leave between them. A plant of another coupling extends
// readback().
#pragma once

#include <algorithm>
#include <cmath>
#include <stop_token>
#include <string>

#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_strategies.h"
#include "microgrid/dc_strategies.h"
#include "microgrid/micro_site.h"
#include "microgrid/model/model.h"
#include "strategy/anti_reflux.h"

namespace vb::test {

class MicroPlant {
 public:
  explicit MicroPlant(MicroSite &site) : site_(site) {}
  virtual ~MicroPlant() = default;

  double load = 0.0;          // kW drawn by the site's load
  double pv_available = 0.0;  // kW the sun gives each cabinet's PV

  // Applies the field writes of a step, lets the devices follow them and
  // updates the model. The writes, in order.
  Writes apply() {
    const Writes w = site_.cab.apply();
    readback();
    return w;
  }

  // The grid import now (kW).
  double grid() const { return grid_; }
  double pcs_output() const { return pcs_total_; }

 protected:
  virtual void readback() {
    ::microgrid::Cabinet_t &cabs = ::microgrid::dev_info_all.cabinet_info;
    pcs_total_ = 0.0;
    double mppt_total = 0.0;
    for (int i = 0; i < cabs.num; ++i) {
      ::microgrid::cabinet_inside_t &cab = *cabs.cabinet_inside[i];
      double cab_pcs = 0.0;
      for (int p = 0; p < cab.pcs.num; ++p) {
        ::microgrid::pcs_data_t &d = cab.pcs.dev[p].info.pcs_data;
        d.out_power = set_point(cab.pcs.dev[p].no, "ActPowSet");
        cab_pcs += d.out_power.load();
      }
      double cab_pv = 0.0;
      const double share = cab.mppt.num > 0 ? pv_available / cab.mppt.num : 0.0;
      for (int m = 0; m < cab.mppt.num; ++m) {
        ::microgrid::mppt_data_t &d = cab.mppt.dev[m].info.mppt_data;
        d.power = std::clamp(set_point(cab.mppt.dev[m].no, "PowerSet"), 0.0, share);
        cab_pv += d.power.load();
      }
      cab.cab_data.pcs_output_power = cab_pcs;
      cab.cab_data.mppt_out_power = cab_pv;
      pcs_total_ += cab_pcs;
      mppt_total += cab_pv;
    }
    grid_ = load - pcs_total_;
    ::microgrid::microgrid_data.pcs_power = pcs_total_;
    ::microgrid::microgrid_data.self_pcs_power = pcs_total_;
    ::microgrid::microgrid_data.mppt_power = mppt_total;
    ::microgrid::microgrid_data.load_power = load;
    ::microgrid::microgrid_data.grid_power = grid_;
    ::microgrid::Dev_METER_GRID_t &meters = ::microgrid::dev_info_all.meter_grid;
    if (meters.num > 0) meters.dev[0].info.meter_grid_data.act_power = grid_;
  }

  // The value a device was last told (its write became its read value).
  double set_point(const char *no, const char *tag) {
    tag_t *t = site_.cab.site().tag(std::string(no) + "." + tag);
    if (t == nullptr) return 0.0;
    const double v = t->read_cache.to_float();
    return std::isfinite(v) ? v : 0.0;
  }

  MicroSite &site_;
  double grid_ = 0.0;
  double pcs_total_ = 0.0;
};

// The control values the DC strategies read, back to zero as the model
// starts, the controllers and the strategies' memory new again.
inline void reset_dc_control() {
  ::microgrid::microgrid_ctrl_t &c = ::microgrid::microgrid_ctrl;
  c.choose_func = 0;
  c.plan_statu = ENERGY_DEFAULT;
  c.plan_set_power = 0.0;
  c.dischargeMaxPower = 0.0;
  c.chargeMaxPower = 0.0;
  c.discharge_max_set = 0.0;
  c.charge_max_set = 0.0;
  c.EnTraceLoad = 0;
  c.TraceLoad = 0.0;
  c.en_anti_reflux = 0;
  c.anti_reflux = 0.0;
  c.EnPhaseCtrl = 0;
  c.EnProtectTransf = 0;
  c.Pmlmax = 0.0;
  c.K1 = 0;
  c.k4 = 0.0;
  c.PmlmaxDiff = 0.0;
  c.MaxDemand = 0.0;
  c.EnProtectTrasLV = 0;
  c.PLVmlmax = 0;
  c.rea_flt_hv = {};
  c.rea_flt_lv = {};
  c.upper_limit = 0;
  c.lower_limit = 0;
  c.DemandDiff = 0.0;
  c.DemandStartHour = 0;
  c.DemandStartMin = 0;
  c.DemandEndHour = 0;
  c.DemandEndMin = 0;
  c.SurplusPower = 0;
  c.EnBatteryNet = 0;
  c.current_tou_info = nullptr;
  c.sleep_pcs = 0;
  c.pvMax = 0.0;
  c.mppt_eq = 0;
  c.mppt_eq_tl = 0;
  c.mppt_eq_rt = 0;
  c.SOC_max = 0.0;
  c.SOC_min = 0.0;
  c.SOCmaxReturnDiff = 0.0;
  c.en_DOD = 0;
  c.pcs_exp_power = 0.0;
  c.mppt_exp_power = 0.0;
  c.bms_exp_power = 0.0;
  for (int x = 0; x < 3; ++x) c.pcs_exp_phasepower[x] = 0.0;
  ::microgrid::microgrid_data_t &d = ::microgrid::microgrid_data;
  d.pcs_power = 0.0;
  d.self_pcs_power = 0.0;
  d.grid_power = 0.0;
  d.grid_repower = 0.0;
  d.load_power = 0.0;
  d.mppt_power = 0.0;
  d.SOC_average = 0.0;
  d.ems_num = 0;
  for (int x = 0; x < 3; ++x) d.PhasePower[x] = 0.0;
  antiReflux_restart_for_test();
  ::microgrid::dc_strategies_restart_for_test();
}

// The plan's charge period at the full 100 kW.
inline void plan_charge_period() {
  ::microgrid::microgrid_ctrl_t &c = ::microgrid::microgrid_ctrl;
  c.choose_func = 0;
  c.plan_statu = CHARGE_DIRECTION;
  c.plan_set_power = -100.0;
}

// The low-voltage transformer protection of a site whose high-voltage
// transformer is rated 1000 kVA: 400 kVA x 90 %, margin 10 (target 360,
// ceiling 370).
inline void lv_transformer_400_at_90() {
  ::microgrid::microgrid_ctrl_t &c = ::microgrid::microgrid_ctrl;
  c.Pmlmax = 1000.0;
  c.EnProtectTrasLV = 1;
  c.PLVmlmax = 400;
  c.k4 = 90.0;
  c.PmlmaxDiff = 10.0;
}

// The DC strategies' step token with the stop already requested: the peer
// broadcast does not wait (its counts stay as the test set them).
inline std::stop_token no_broadcast_wait() {
  static std::stop_source source;
  source.request_stop();
  return source.get_token();
}

// One engine cycle: the 400 ms period plus the broadcast's 500 ms wait.
inline constexpr int64_t kDcCycleMs = 900;

// A DC site of one cabinet: PCS "DSP1" and MPPT charger "DSM1" (scales 1),
// the BMS "DSBMS" and the grid meter "DSGM" (numbers of their own: a number
// keeps its first template for the test program); limits of 100 kW both
// ways, PV as asked.
//
// A site's devices stay in the tag database for the test program, whose
// fixture channel holds at most 256: cases of one test share a site and
// restart() it.
struct DcStrategySite {
  explicit DcStrategySite(bool pv = false) {
    reset_dc_control();
    s.write_groups(groups_file({group_of({group_dev("DSP1", "PCS"), group_dev("DSBMS", "BMS"), group_dev("DSM1", "MPPT")})}));
    EXPECT_EQ(s.load(), 0);
    EXPECT_EQ(::microgrid::dev_info_all.meter_grid.num, 1) << "the grid meter is registered";
    restart(pv);
  }

  // Back to the state after construction: control values, controllers and
  // the strategies' memory, the business log's repeat memory, the cabinet's values and the senders' memory,
  // the devices' set-points at 0.
  void restart(bool pv = false) {
    reset_dc_control();
    business_log_reset_for_test();
    ::microgrid::microgrid_data.ems_num = 1;  // this unit alone
    ::microgrid::microgrid_ctrl.TraceLoad = 1.0;
    ::microgrid::cabinet_inside_t &c = cab();
    c.cab_ctrl.pcs_exp_power = 0.0;
    c.cab_ctrl.mppt_exp_power = 0.0;
    c.cab_ctrl.bms_exp_power = 0.0;
    c.cab_ctrl.RTM_EN = 0;
    c.cab_data = {};
    c.cab_cfg.scale = 1.0;
    c.pcs.dev[0].info.pcs_cfg.scale = 1.0;
    c.pcs.dev[0].info.pcs_ctrl = {};
    c.pcs.dev[0].info.pcs_data = {};
    c.mppt.dev[0].info.mppt_ctrl = {};
    c.mppt.dev[0].info.mppt_data = {};
    limits(100);
    ::microgrid::microgrid_cfg.en_photovoltaic = pv ? 1 : 0;
    ::microgrid::microgrid_ctrl_t &ctl = ::microgrid::microgrid_ctrl;
    ctl.pvMax = 100.0;
    ctl.mppt_eq = 100;
    ctl.mppt_eq_tl = 100;
    ctl.mppt_eq_rt = 100;
    c.cab_ctrl.mppt_power_max = 100.0;
    c.cab_cfg.mppt_power_max = 100.0;
    grid(0.0);
    s.cab.apply();
    s.cab.report("DSP1", "ActPowSet", 0);
    s.cab.report("DSM1", "PowerSet", 0);
  }

  ~DcStrategySite() { reset_dc_control(); }
  DcStrategySite(const DcStrategySite &) = delete;
  DcStrategySite &operator=(const DcStrategySite &) = delete;

  ::microgrid::cabinet_inside_t &cab() { return s.cabinet(0); }
  // The site's and the cabinet's limits, the battery free both ways.
  void limits(double kw) {
    ::microgrid::_ctrl &c = cab().cab_ctrl;
    c.pcs_discharge_max_set = kw;
    c.pcs_discharge_max_actual = kw;
    c.pcs_charge_max_set = -kw;
    c.pcs_charge_max_actual = -kw;
    c.bms_charge_enabled = 1;
    c.bms_discharge_enabled = 1;
    ::microgrid::microgrid_ctrl.dischargeMaxPower = kw;
    ::microgrid::microgrid_ctrl.chargeMaxPower = -kw;
  }
  // The grid meter's reading (and the site's copy of it).
  void grid(double kw, double kvar = 0.0) {
    ::microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data.act_power = kw;
    ::microgrid::microgrid_data.grid_power = kw;
    ::microgrid::microgrid_data.grid_repower = kvar;
  }
  // The PCS output the site measures.
  void pcs_out(double kw) {
    ::microgrid::microgrid_data.pcs_power = kw;
    cab().cab_data.pcs_output_power = kw;
  }

  MicroSite s{{pcs_device("DSP1"), bms_device("DSBMS"), pv_unit("DSM1"), meter_device("DSGM", "GRID")}};
};

// ---- AC-coupled site ----------------------------------------------------------------------------

// The control values the AC strategies read besides the DC ones, back to
// zero as the model starts; the full and empty flags and the strategies'
// memory new again.
inline void reset_ac_control() {
  reset_dc_control();
  ::microgrid::microgrid_ctrl_t &c = ::microgrid::microgrid_ctrl;
  c.en_ac_d2c = 0;
  c.en_ac_c2d = 0;
  c.EnPvPrectrl = 0;
  c.pv_km = 0;
  c.pv_mode = 0;
  c.pv_exp_power = 0.0;
  c.phase_reflux = 0.0;
  c.en_bms_power_limit = 0;
  c.SOCminReturnDiff = 0.0;
  c.SOC_min_combin = 0.0;
  c.SOC_max_combin = 0.0;
  c.SOC_min_netdead = 0.0;
  c.SOC_max_netdead = 0.0;
  c.dg_boot_soc = 0.0;
  c.dg_rated_power = 0.0;
  c.DgDiff = 0.0;
  c.auto_off = 0;
  c.onoff.store(0);
  c.rea_flt_hv_c2d = {};
  c.rea_flt_lv_c2d = {};
  ::microgrid::microgrid_data_t &d = ::microgrid::microgrid_data;
  d.pv_power = 0.0;
  d.dg_power = 0.0;
  d.night_flag = 0;
  d.SOC_ceiling = 0.0;
  d.SOC_floor = 0.0;
  d.battery_sta = ::microgrid::STATE_OR;
  ::microgrid::clear_battery_flags();
  ::microgrid::ac_strategies_restart_for_test();
}

// An AC site of one cabinet read through its own tags (limits of 100 kW
// both ways, SOC 50 in a window of 10 to 90), a grid meter, a low-voltage
// meter, a diesel meter and a PV inverter (PV up to 100 kW). The strategies
// see the site model only, so the site meters and the inverter are entries
// of the model without devices in the tag database, whose fixture channel
// the whole test program shares (256 devices at most). Cases of one test
// share a site and restart() it.
struct AcStrategySite {
  AcStrategySite() {
    s.write_groups(groups_file({group_of({})}));
    EXPECT_EQ(s.load(), 0);
    EXPECT_EQ(s.cabinets(), 1);
    ::microgrid::dev_info_all_t &all = ::microgrid::dev_info_all;
    all.meter_grid.num = 1;
    all.meter_grid_lv.num = 1;
    all.meter_dg.num = 1;
    all.pv.num = 1;
    restart();
  }
  ~AcStrategySite() { reset_ac_control(); }
  AcStrategySite(const AcStrategySite &) = delete;
  AcStrategySite &operator=(const AcStrategySite &) = delete;

  // Back to the state after construction: control values, controllers, the
  // strategies' memory, the business log's repeat memory, the cabinet and
  // the devices as described above, every hand-over value and command 0.
  void restart() {
    reset_ac_control();
    business_log_reset_for_test();
    ::microgrid::microgrid_ctrl_t &c = ::microgrid::microgrid_ctrl;
    c.TraceLoad = 1.0;
    c.pvMax = 100.0;
    c.dischargeMaxPower = 100.0;
    c.chargeMaxPower = -100.0;
    c.discharge_max_set = 100.0;
    c.charge_max_set = -100.0;
    c.SOC_min_combin = 10.0;
    c.SOC_max_combin = 90.0;
    c.SOC_min_netdead = 10.0;
    c.SOC_max_netdead = 90.0;
    c.SOCmaxReturnDiff = 5.0;
    c.SOCminReturnDiff = 5.0;
    c.Grid_offgrid.store(0);
    ::microgrid::microgrid_cfg.en_photovoltaic = 1;
    ::microgrid::microgrid_cfg.en_diesel_generator = 0;
    ::microgrid::microgrid_cfg.en_lcb = 0;
    ::microgrid::microgrid_cfg.en_icb = 0;
    ::microgrid::microgrid_cfg.en_sts = 0;
    ::microgrid::_dido_t &io = ::microgrid::dev_info_all.dido.dev[0];
    io.info.dido_ctrl = {};
    ::microgrid::cabinet_inside_t &k = cab();
    k.cab_data = {};
    k.cab_data.on_line = 1;
    k.cab_data.SOC_average = 50.0;
    k.cab_data.battery_sta = ::microgrid::STATE_OR;
    k.cab_cfg.scale = 1.0;
    k.cab_ctrl.scale = 1.0;
    k.cab_ctrl.discharge_max_cfg = 100.0;
    k.cab_ctrl.charge_max_cfg = -100.0;
    k.cab_ctrl.pcs_discharge_max_set = 100.0;
    k.cab_ctrl.pcs_charge_max_set = -100.0;
    k.cab_ctrl.pcs_discharge_max_actual = 100.0;
    k.cab_ctrl.pcs_charge_max_actual = -100.0;
    k.cab_ctrl.pcs_exp_power.store(0.0);
    k.cab_ctrl.onoff.store(0);
    k.cab_ctrl.connect.store(0);
    for (int x = 0; x < 3; ++x) k.cab_ctrl.pcs_exp_phasepower[x] = 0.0;
    ::microgrid::microgrid_data.SOC_average = 50.0;
    ::microgrid::microgrid_data.SOC_ceiling = 50.0;
    ::microgrid::microgrid_data.SOC_floor = 50.0;
    ::microgrid::dev_info_all.meter_dg.dev[0].info.meter_dg_data = {};
    ::microgrid::_pv_t &pv = ::microgrid::dev_info_all.pv.dev[0];
    pv.info.pv_cfg.scale = 1.0;
    pv.info.pv_data.on_line = 1;
    pv.info.pv_ctrl.power_set = 0.0;
    grid_meter().on_line = 1;
    grid(0.0);
    lv(0.0);
    s.cab.settle_all();
  }

  ::microgrid::cabinet_inside_t &cab() { return s.cabinet(0); }
  ::microgrid::meter_grid_data_t &grid_meter() {
    return ::microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data;
  }
  // The grid meter's reading, its reactive power and its phases (a third
  // each unless given).
  void grid(double kw, double kvar = 0.0) {
    ::microgrid::meter_grid_data_t &m = grid_meter();
    m.act_power = kw;
    m.rea_power = kvar;
    phases(kw / 3, kw / 3, kw / 3);
    ::microgrid::microgrid_data.grid_power = kw;
    ::microgrid::microgrid_data.grid_repower = kvar;
  }
  void phases(double a, double b, double c) {
    ::microgrid::meter_grid_data_t &m = grid_meter();
    m.AphaseActivePower = a;
    m.BphaseActivePower = b;
    m.CphaseActivePower = c;
  }
  // The low-voltage meter's reading.
  void lv(double kw, double kvar = 0.0) {
    ::microgrid::meter_grid_data_t &m = ::microgrid::dev_info_all.meter_grid_lv.dev[0].info.meter_grid_data;
    m.act_power = kw;
    m.rea_power = kvar;
  }
  // The measured site totals.
  void measured(double pcs, double pv, double load) {
    ::microgrid::microgrid_data.pcs_power = pcs;
    ::microgrid::microgrid_data.pv_power = pv;
    ::microgrid::microgrid_data.load_power = load;
    for (int x = 0; x < 3; ++x) ::microgrid::microgrid_data.PhasePower[x] = pcs / 3;
  }
  // The hand-over values of the last step.
  double site_request() const {
    return ::microgrid::microgrid_ctrl.pcs_exp_power.load(std::memory_order_acquire);
  }
  double pv_request() const { return ::microgrid::microgrid_ctrl.pv_exp_power.load(); }
  double cab_request() { return cab().cab_ctrl.pcs_exp_power.load(std::memory_order_acquire); }

  MicroSite s{{}, MODE_MICROGRID_AC};
};

// A test suite on one AcStrategySite, made for the suite and restarted
// before each test.
class AcSiteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new AcStrategySite; }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { site().restart(); }

  static AcStrategySite &site() { return *site_; }

 private:
  static inline AcStrategySite *site_ = nullptr;
};

// The plant behind an AC site's grid meter: a load, PV inverters that give
// what they are told up to what the sun gives, and cabinets whose PCS put
// out their handed-over set-points within the cycle. Grid import = load -
// PCS - PV, a third on each phase. After each engine step, step() applies
// the step's writes and writes what a refresh would read into the model.
class AcPlant {
 public:
  explicit AcPlant(AcStrategySite &site) : site_(site) {}

  double load = 0.0;          // kW drawn by the site's load
  double pv_available = 0.0;  // kW the sun gives the PV inverters together

  void step() {
    site_.s.cab.settle_all();
    ::microgrid::Cabinet_t &cabs = ::microgrid::dev_info_all.cabinet_info;
    pcs_ = 0.0;
    for (int i = 0; i < cabs.num; ++i) {
      ::microgrid::cabinet_inside_t &cab = *cabs.cabinet_inside[i];
      const double p = finite(cab.cab_ctrl.pcs_exp_power.load(std::memory_order_acquire));
      cab.cab_data.pcs_output_power = p;
      for (int x = 0; x < cab.pcs.num; ++x) cab.pcs.dev[x].info.pcs_data.out_power = p / cab.pcs.num;
      pcs_ += p;
    }
    // The inverters follow their own set-points when the PV is regulated
    // per inverter (kW), else the site's PV target.
    double told = 0.0;
    const ::microgrid::Dev_PV_t &pv = ::microgrid::dev_info_all.pv;
    if (::microgrid::microgrid_ctrl.EnPvPrectrl.load() != 0 && ::microgrid::microgrid_ctrl.pv_mode.load() == 0) {
      for (int i = 0; i < pv.num; ++i) told += finite(pv.dev[i].info.pv_ctrl.power_set.load());
    } else {
      told = finite(::microgrid::microgrid_ctrl.pv_exp_power.load());
    }
    pv_ = std::clamp(told, 0.0, pv_available);
    grid_ = load - pcs_ - pv_;
    site_.measured(pcs_, pv_, load);
    site_.grid(grid_);
  }

  double grid() const { return grid_; }
  double pcs_output() const { return pcs_; }
  double pv_output() const { return pv_; }

 private:
  static double finite(double v) { return std::isfinite(v) ? v : 0.0; }

  AcStrategySite &site_;
  double grid_ = 0.0;
  double pcs_ = 0.0;
  double pv_ = 0.0;
};

}  // namespace vb::test
