// The site model over the simulated site (tests/peers/site_sim.py): a DC
// cabinet whose PCS, BMS and MPPT charger are the simulator's, polled by
// real Modbus channels on the real clock. One refresh fills the model with
// what the simulator's registers hold, and a site request sent through the
// distribution reaches the PCS's set-point register, within the limits the
// refresh read from the BMS.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter/pe.h"
#include "common/json.h"
#include "ems/ems_fixture.h"
#include "ems/ems_points.h"
#include "meter/modbus_channel.h"
#include "meter/site_sim_fixture.h"
#include "microgrid/distribution.h"
#include "microgrid/micro_site.h"
#include "microgrid/refresh.h"
#include "microgrid/registration.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

namespace {

using microgrid::cabinet_inside_t;
using vb::test::SimDevice;
using vb::test::SiteSim;

// ---- the simulator's registers (its register map) ---------------------------------------

enum class Kind { u16, i16, i32, f32 };

struct Reg {
  SimDevice dev;
  bool input;  // input register, else holding register
  int addr;
  Kind kind;
  double scale;
};

namespace pcs_reg {
constexpr Reg StartStopCtr{SimDevice::pcs, false, 0, Kind::u16, 1};
constexpr Reg setConnect{SimDevice::pcs, false, 2, Kind::u16, 1};
constexpr Reg ActPowSet{SimDevice::pcs, false, 4, Kind::i32, 0.1};
constexpr Reg ActivePower{SimDevice::pcs, false, 18, Kind::f32, 1};
constexpr Reg ReactivePower{SimDevice::pcs, false, 20, Kind::f32, 1};
}  // namespace pcs_reg
namespace bms_reg {
constexpr Reg SOC{SimDevice::bms, true, 0, Kind::u16, 0.1};
constexpr Reg RackVoltage{SimDevice::bms, true, 2, Kind::u16, 0.1};
constexpr Reg RackCurrent{SimDevice::bms, true, 3, Kind::i16, 0.1};
constexpr Reg RackMaxVoltage{SimDevice::bms, true, 4, Kind::u16, 1};
constexpr Reg RackMinVoltage{SimDevice::bms, true, 5, Kind::u16, 1};
constexpr Reg RackMaxChargeCur{SimDevice::bms, false, 0, Kind::u16, 0.1};
constexpr Reg RackMaxDisChaCur{SimDevice::bms, false, 1, Kind::u16, 0.1};
constexpr int kSetSocKnob = 8;  // a float
}  // namespace bms_reg
namespace mppt_reg {
constexpr Reg OnOff{SimDevice::mppt, false, 0, Kind::u16, 1};
constexpr Reg PowerSet{SimDevice::mppt, false, 2, Kind::i32, 0.1};
constexpr Reg OutPower{SimDevice::mppt, true, 2, Kind::f32, 1};
constexpr Reg OutVoltage{SimDevice::mppt, true, 4, Kind::u16, 0.1};
}  // namespace mppt_reg

constexpr uint16_t kPcsOn = 0xFF00, kPcsOff = 0x00FF;

// The BMS functions the microgrid BMS reader asks for, over the simulated
// BMS's points: the site's commissioning adds them to its template.
const char *const kBmsReaderFunctions[][2] = {
    {"SOC", "SOC"},
    {"get_vol", "RackVoltage"},
    {"get_cur", "RackCurrent"},
    {"get_chargecur", "RackMaxChargeCur"},
    {"get_dischacur", "RackMaxDisChaCur"},
    {"rackmaxv", "RackMaxVoltage"},
    {"rackminv", "RackMinVoltage"},
};

// The simulator's DC cabinet as the site model sees it: the three devices
// on channels of their own (their numbers new to the test program, which
// keeps every device it ever loaded), the grouping file, the "EMS"
// parameters, the model registered and its start parameters loaded.
class SimCabinet {
 public:
  SimCabinet() : sim_(SiteSim::with_mppt) {
    EXPECT_TRUE(sim_.ready());
    const std::string n = std::to_string(++instances_);
    pcs_ = "SIM_PCS" + n;
    bms_ = "SIM_BMS" + n;
    mppt_ = "SIM_MPPT" + n;
    for (const ems_base_variant_t *table : {ems_base_variant, ems_microgri_variant}) {
      const int count = table == ems_base_variant ? g_ems_base_variant_count : g_ems_microgri_count;
      for (int i = 0; i < count; ++i)
        if (std::string(table[i].dev) == "EMS")
          set_ems(table[i].variant, 0, table[i].data_type == EMS_POINT_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
    }
    set_ems("chargeMaxPower", 200);
    set_ems("dischargeMaxPower", 200);
    set_ems("PvMaxPower", 100);

    SiteSim::install_templates();
    SiteSim::install_mppt_template();
    install_bms_reader_template();
    meter_register_channel_functions();
    load_device_cfg(site_.var, device_config().c_str(), 0);
    vantor_bridge_later_handle();
    pe_adapter_probe();
    for (SimDevice d : {SimDevice::pcs, SimDevice::bms, SimDevice::mppt}) {
      channel_t *c = site_.channel(sim_.channel(d));
      EXPECT_NE(c, nullptr) << sim_.channel(d);
      if (c == nullptr) continue;
      EXPECT_EQ(vb::tagdb::start_channel_thread(c), 0);
      channels_.push_back(c);
      model_root_->channels.push_back(c);
    }

    vb::test::clear_site_model();
    microgrid::microgrid_data = {};
    microgrid::refresh_forget_load_time();
    get_cabinet_info()->mode_microgrid = MODE_MICROGRID_DC;
    get_cabinet_info()->ctrl_mode = 0;
    saved_enable_ems_ = get_pcs_ctrl_var()->enable_ems;
    get_pcs_ctrl_var()->enable_ems = true;
    vb::test::spit(site_.root.path(microgrid::kDevGroupCfgPath),
                   vb::test::groups_file({vb::test::group_of({vb::test::group_dev(pcs_, "PCS"),
                                                              vb::test::group_dev(bms_, "BMS"),
                                                              vb::test::group_dev(mppt_, "MPPT")})}));
    EXPECT_EQ(microgrid::microgrid_load_device_info(model_root_.get(), &microgrid::dev_info_all.cabinet_info), 0);
    microgrid::microgrid_cfg_flush(get_pcs_ctrl_var());
  }
  ~SimCabinet() {
    for (channel_t *c : channels_) vb::tagdb::stop_channel_thread(c);
    get_pcs_ctrl_var()->enable_ems = saved_enable_ems_;
    vb::test::clear_site_model();
    microgrid::microgrid_data = {};
    microgrid::microgrid_ctrl.pcs_exp_power = 0.0;
    microgrid::refresh_forget_load_time();
  }
  SimCabinet(const SimCabinet &) = delete;
  SimCabinet &operator=(const SimCabinet &) = delete;

  int cabinets() const { return microgrid::dev_info_all.cabinet_info.num; }
  cabinet_inside_t &cab() const { return *microgrid::dev_info_all.cabinet_info.cabinet_inside[0]; }

  // A register's value as the simulator holds it now; NAN when the read failed.
  double reg(const Reg &r) const {
    uint16_t w[2] = {};
    const int n = r.kind == Kind::i32 || r.kind == Kind::f32 ? 2 : 1;
    if (!sim_.read(r.dev, r.addr, n, w, r.input)) return NAN;
    const uint32_t both = (static_cast<uint32_t>(w[0]) << 16) | w[1];
    switch (r.kind) {
      case Kind::u16:
        return w[0] * r.scale;
      case Kind::i16:
        return static_cast<int16_t>(w[0]) * r.scale;
      case Kind::i32:
        return static_cast<int32_t>(both) * r.scale;
      case Kind::f32: {
        float f;
        std::memcpy(&f, &both, sizeof f);
        return f * r.scale;
      }
    }
    return NAN;
  }
  // Writes a one-register point (raw = value / scale), or a 32-bit one
  // high word first.
  bool put(const Reg &r, double value) const {
    const auto raw = static_cast<int32_t>(std::lround(value / r.scale));
    if (r.kind == Kind::i32)
      return sim_.write(r.dev, r.addr, static_cast<uint16_t>(static_cast<uint32_t>(raw) >> 16)) &&
             sim_.write(r.dev, r.addr + 1, static_cast<uint16_t>(raw & 0xFFFF));
    return sim_.write(r.dev, r.addr, static_cast<uint16_t>(raw));
  }
  bool set_soc(double soc) const { return sim_.write_float(SimDevice::bms, bms_reg::kSetSocKnob, static_cast<float>(soc)); }

  // A field tag's value (NAN when it does not exist).
  double tag(const std::string &no, const std::string &name) const {
    const tag_t *t = site_.tag(no + "." + name);
    if (t == nullptr) return NAN;
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  // True once the tag shows want within tol (generous bound: the channels poll every 0.5-1 s).
  bool tag_near(const std::string &no, const std::string &name, double want, double tol) const {
    return vb::test::eventually([&] { return std::fabs(tag(no, name) - want) <= tol; }, std::chrono::seconds(20));
  }

  const std::string &pcs() const { return pcs_; }
  const std::string &bms() const { return bms_; }
  const std::string &mppt() const { return mppt_; }

 private:
  void set_ems(const char *name, double v, int type = TYPE_TAG_INT) {
    tag_t *t = ems_.tag(name, type);
    if (t->data_type == TYPE_TAG_INT)
      t->read_cache.set_int(static_cast<int64_t>(v));
    else
      t->read_cache.set_float(v);
  }

  // The simulated BMS's template with the reader's functions added.
  static void install_bms_reader_template() {
    vb::JsonPtr t(json_parse_string_with_comments(vb::test::slurp(vb_path("/app/template/sim_bms.json")).c_str()));
    ASSERT_TRUE(t);
    cJSON *functions = cJSON_GetObjectItemCaseSensitive(t.get(), "adapter");
    ASSERT_TRUE(cJSON_IsArray(functions));
    for (const auto &f : kBmsReaderFunctions) {
      cJSON *e = cJSON_CreateObject();
      cJSON_AddStringToObject(e, "function", f[0]);
      cJSON_AddStringToObject(e, "tagname", f[1]);
      cJSON_AddItemToArray(functions, e);
    }
    vb::JsonText text(cJSON_Print(t.get()));
    vb::test::spit(vb_path("/app/template/sim_bms_microgrid.json"), text.get());
  }

  std::string device_config() const {
    auto entry = [&](const std::string &no, SimDevice d, const char *tmpl) {
      return vb::test::dev_entry(no, sim_.channel(d), "modbus_tcp", tmpl,
                                 ",\"addr\":\"1\",\"user_def\":\"frame_timeout=300;offline_time_interval=10;\"");
    };
    return "{\"dev_class\":[{\"type\":\"PCS\",\"devs\":[" + entry(pcs_, SimDevice::pcs, "sim_pcs.json") +
           "]},{\"type\":\"BMS\",\"devs\":[" + entry(bms_, SimDevice::bms, "sim_bms_microgrid.json") +
           "]},{\"type\":\"MPPT\",\"devs\":[" + entry(mppt_, SimDevice::mppt, "sim_mppt.json") + "]}]}";
  }

  static inline int instances_ = 0;
  vb::test::Site site_;  // first: its root holds the copied files
  vb::test::CabinetGuard cabinet_guard_;
  vb::test::EmsDevice ems_;
  SiteSim sim_;
  std::string pcs_, bms_, mppt_;
  std::vector<channel_t *> channels_;
  std::unique_ptr<vantor_bridge_t> model_root_ = std::make_unique<vantor_bridge_t>();  // the cabinet's channels only
  bool saved_enable_ems_ = false;
};

// ---- one refresh fills the model from the registers ------------------------------------

struct KnobRow {
  const char *name;
  bool pcs_on;
  double pcs_set;      // kW
  int connect;         // "setConnect"
  double soc;          // %
  double charge_cur;   // A
  double discharge_cur;
  bool mppt_on;
  double mppt_set;     // kW
};

TEST(SiteSimRefresh, OneRefreshFillsTheModelFromTheRegisters) {
  SimCabinet s;
  ASSERT_EQ(s.cabinets(), 1);
  ASSERT_EQ(s.cab().pcs.num, 1);
  ASSERT_EQ(s.cab().bms.num, 1);
  ASSERT_EQ(s.cab().mppt.num, 1);
  const KnobRow rows[] = {
      {"PCS discharging beside the MPPT", true, 30, 1, 63, 120, 90, true, 12},
      {"PCS off and off-grid, no discharge current, MPPT off", false, 0, 0, 20, 40, 0, false, 0},
  };
  for (const KnobRow &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(s.put(pcs_reg::StartStopCtr, r.pcs_on ? kPcsOn : kPcsOff));
    ASSERT_TRUE(s.put(pcs_reg::ActPowSet, r.pcs_set));
    ASSERT_TRUE(s.put(pcs_reg::setConnect, r.connect));
    ASSERT_TRUE(s.set_soc(r.soc));
    ASSERT_TRUE(s.put(bms_reg::RackMaxChargeCur, r.charge_cur));
    ASSERT_TRUE(s.put(bms_reg::RackMaxDisChaCur, r.discharge_cur));
    ASSERT_TRUE(s.put(mppt_reg::PowerSet, r.mppt_set));
    ASSERT_TRUE(s.put(mppt_reg::OnOff, r.mppt_on ? 1 : 0));
    const double pcs_p = r.pcs_on ? r.pcs_set : 0.0, mppt_p = r.mppt_on ? r.mppt_set : 0.0;
    // The channels have polled the plant's answer to the knobs.
    ASSERT_TRUE(s.tag_near(s.pcs(), "Online", 1, 0));
    ASSERT_TRUE(s.tag_near(s.bms(), "Online", 1, 0));
    ASSERT_TRUE(s.tag_near(s.mppt(), "Online", 1, 0));
    ASSERT_TRUE(s.tag_near(s.pcs(), "ActivePower", pcs_p, 0.01)) << s.tag(s.pcs(), "ActivePower");
    // (The command registers are polled apart from the measurements.)
    ASSERT_TRUE(s.tag_near(s.pcs(), "StartStopCtr", r.pcs_on ? kPcsOn : kPcsOff, 0));
    ASSERT_TRUE(s.tag_near(s.pcs(), "setConnect", r.connect, 0));
    ASSERT_TRUE(s.tag_near(s.mppt(), "OnOff", r.mppt_on ? 1 : 0, 0));
    ASSERT_TRUE(s.tag_near(s.bms(), "SOC", r.soc, 0.25)) << s.tag(s.bms(), "SOC");
    ASSERT_TRUE(s.tag_near(s.bms(), "RackMaxChargeCur", r.charge_cur, 0.01));
    ASSERT_TRUE(s.tag_near(s.bms(), "RackMaxDisChaCur", r.discharge_cur, 0.01));
    ASSERT_TRUE(s.tag_near(s.bms(), "RackPower", pcs_p - mppt_p, 0.01)) << s.tag(s.bms(), "RackPower");
    ASSERT_TRUE(s.tag_near(s.mppt(), "OutPower", mppt_p, 0.01)) << s.tag(s.mppt(), "OutPower");

    EXPECT_EQ(microgrid::Relevant_data_refresh(), 0);

    const microgrid::pcs_data_t &pcs = s.cab().pcs.dev[0].info.pcs_data;
    const microgrid::bms_data_t &bms = s.cab().bms.dev[0].info.bms_data;
    const microgrid::mppt_data_t &mppt = s.cab().mppt.dev[0].info.mppt_data;
    const microgrid::_data &cab = s.cab().cab_data;
    const microgrid::_ctrl &ctrl = s.cab().cab_ctrl;
    // PCS: power and states.
    EXPECT_NEAR(pcs.out_power.load(), s.reg(pcs_reg::ActivePower), 0.01);
    EXPECT_NEAR(pcs.out_power.load(), pcs_p, 0.01);
    EXPECT_NEAR(pcs.out_repower.load(), s.reg(pcs_reg::ReactivePower), 0.01);
    EXPECT_NEAR(cab.pcs_output_power.load(), pcs_p, 0.01);
    EXPECT_EQ(pcs.on_line.load(), 1);
    EXPECT_EQ(pcs.statu.load(), s.reg(pcs_reg::StartStopCtr) == kPcsOn ? 1 : 0);
    EXPECT_EQ(pcs.statu.load(), r.pcs_on ? 1 : 0);
    EXPECT_EQ(pcs.PF_network.load(), s.reg(pcs_reg::setConnect));
    EXPECT_EQ(pcs.PF_network.load(), r.connect);
    // BMS: SOC (it drifts by the battery power, well within a tenth here),
    // rack voltage and current, the cell extremes and the power limits
    // (current limit x rack voltage).
    const double volts = s.reg(bms_reg::RackVoltage);
    EXPECT_NEAR(bms.SOC.load(), s.reg(bms_reg::SOC), 0.11);
    EXPECT_NEAR(cab.SOC_average.load(), bms.SOC.load(), 1e-9);
    EXPECT_NEAR(bms.Vol.load(), volts, 0.2);
    EXPECT_NEAR(bms.Cur.load(), s.reg(bms_reg::RackCurrent), 0.2);
    EXPECT_NEAR(bms.Cur.load(), (pcs_p - mppt_p) * 1000.0 / volts, 0.2);
    EXPECT_NEAR(bms.rackVmax.load(), s.reg(bms_reg::RackMaxVoltage), 1.0);
    EXPECT_NEAR(bms.rackVmin.load(), s.reg(bms_reg::RackMinVoltage), 1.0);
    EXPECT_NEAR(bms.charging_power_max.load(), -s.reg(bms_reg::RackMaxChargeCur) * volts / 1000.0, 0.2);
    EXPECT_NEAR(bms.discharging_power_max.load(), s.reg(bms_reg::RackMaxDisChaCur) * volts / 1000.0, 0.2);
    EXPECT_EQ(ctrl.bms_charge_enabled.load(), r.charge_cur > 0 ? 1 : 0);
    EXPECT_EQ(ctrl.bms_discharge_enabled.load(), r.discharge_cur > 0 ? 1 : 0);
    // MPPT: power and state, and the site's DC bus from it.
    EXPECT_NEAR(mppt.power.load(), s.reg(mppt_reg::OutPower), 0.01);
    EXPECT_NEAR(mppt.power.load(), mppt_p, 0.01);
    EXPECT_NEAR(cab.mppt_out_power.load(), mppt_p, 0.01);
    EXPECT_EQ(mppt.statu.load(), s.reg(mppt_reg::OnOff));
    EXPECT_EQ(mppt.statu.load(), r.mppt_on ? 1 : 0);
    EXPECT_NEAR(microgrid::microgrid_data.mppt_BusVol.load(), s.reg(mppt_reg::OutVoltage), 0.2);
    EXPECT_NEAR(microgrid::microgrid_data.mppt_BusPow.load(), mppt_p, 0.01);
  }
}

// ---- the site request reaches the PCS set-point register -----------------------------------

TEST(SiteSimRefresh, PcsSetPowerReachesThePcsSetPointRegisterWithinTheBmsLimits) {
  SimCabinet s;
  ASSERT_EQ(s.cabinets(), 1);
  // Discharge held to 50 A by the BMS, charge to 100 A; the site allows 200 kW either way.
  ASSERT_TRUE(s.set_soc(50));
  ASSERT_TRUE(s.put(bms_reg::RackMaxChargeCur, 100));
  ASSERT_TRUE(s.put(bms_reg::RackMaxDisChaCur, 50));
  ASSERT_TRUE(s.put(pcs_reg::StartStopCtr, kPcsOn));
  ASSERT_TRUE(s.tag_near(s.pcs(), "Online", 1, 0));
  ASSERT_TRUE(s.tag_near(s.bms(), "RackMaxDisChaCur", 50, 0.01));
  ASSERT_TRUE(s.tag_near(s.bms(), "RackMaxChargeCur", 100, 0.01));
  ASSERT_TRUE(s.tag_near(s.bms(), "SOC", 50, 0.25));
  ASSERT_TRUE(s.tag_near(s.pcs(), "StartStopCtr", kPcsOn, 0));
  EXPECT_EQ(microgrid::Relevant_data_refresh(), 0);
  const double discharge_max = s.cab().bms.dev[0].info.bms_data.discharging_power_max.load();
  const double charge_max = s.cab().bms.dev[0].info.bms_data.charging_power_max.load();
  ASSERT_NEAR(discharge_max, 50 * s.reg(bms_reg::RackVoltage) / 1000.0, 0.5);
  ASSERT_NEAR(charge_max, -100 * s.reg(bms_reg::RackVoltage) / 1000.0, 0.5);

  const struct {
    const char *name;
    double request, set_point;
  } cases[] = {
      {"discharge within the limits", 20, 20},
      {"charge within the limits", -35, -35},
      {"discharge over the BMS's limit", 80, discharge_max},
      {"charge over the site's and the BMS's limits", -500, charge_max},
      {"idle", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(microgrid::set_pcs_exp_out_power(c.request), 0);
    EXPECT_EQ(microgrid::PCS_set_power(c.request, 1), 0);
    EXPECT_TRUE(vb::test::eventually([&] { return std::fabs(s.reg(pcs_reg::ActPowSet) - c.set_point) <= 0.051; },
                                     std::chrono::seconds(10)))
        << "set-point register " << s.reg(pcs_reg::ActPowSet) << ", wanted " << c.set_point;
    // The running PCS follows it.
    EXPECT_TRUE(vb::test::eventually([&] { return std::fabs(s.reg(pcs_reg::ActivePower) - c.set_point) <= 0.06; },
                                     std::chrono::seconds(10)))
        << "PCS output " << s.reg(pcs_reg::ActivePower);
  }
}

}  // namespace
