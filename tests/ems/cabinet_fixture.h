// A cabinet for cycle tests of the control code: the "EMS" device with its
// channel thread running, field devices ("PCS", "BMS", meters) made from
// templates on a channel without a bus whose queued writes the test applies
// itself (a written value becomes the read value and runs the tag's
// callbacks, as a poll would), the power-equipment adapters probed over
// them, and a manual clock.
//
// A cycle: set input tags (report, or a write and apply), move the clock,
// run one step, then apply() the field writes and settle() the "EMS" ones
// and look at the outputs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/pe_fixture.h"
#include "ems/actuation.h"
#include "ems/ems_fixture.h"
#include "ems/ems_points.h"
#include "ems/process_utils.h"
#include "ems/protections.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace vb::test {

// The functions of the fixture PCS template (the common adapter runs them).
inline constexpr const char *kPcsFunctions = R"([
  {"function":"set_power","tagname":"ActPowSet"},{"function":"set_repower","tagname":"ReactPowSet"},
  {"function":"get_power","tagname":"ActivePower"},{"function":"get_repower","tagname":"ReactivePower"},
  {"function":"set_onoff","tagname":"StartStop"},{"function":"get_onoff","tagname":"RunState"},
  {"function":"set_connect","tagname":"Connect"},{"function":"get_connect","tagname":"Connect"},
  {"function":"set_mode","tagname":"WorkMode"},{"function":"get_mode","tagname":"WorkMode"},
  {"function":"fault_rst","tagname":"FaultRst"},
  {"function":"set_power_A","tagname":"PhaseASet"},{"function":"set_power_B","tagname":"PhaseBSet"},
  {"function":"set_power_C","tagname":"PhaseCSet"},
  {"function":"get_power_A","tagname":"PhaseAPower"},{"function":"get_power_B","tagname":"PhaseBPower"},
  {"function":"get_power_C","tagname":"PhaseCPower"},
  {"function":"set_powerfactor","tagname":"PowerFactor"},{"function":"set_repower_comp","tagname":"RepowerComp"}])";

// A fixture PCS numbered no: its set-points and measurements, switched by
// "StartStop" and reporting "RunState".
inline PeDevice pcs_device(const std::string &no) {
  return {no,
          "",
          {{"ActPowSet", "float"},   {"ReactPowSet", "float"}, {"ActivePower", "float"}, {"ReactivePower", "float"},
           {"StartStop", "int"},     {"RunState", "int"},      {"Connect", "int"},       {"WorkMode", "int"},
           {"FaultRst", "int"},      {"PhaseASet", "float"},   {"PhaseBSet", "float"},   {"PhaseCSet", "float"},
           {"PhaseAPower", "float"}, {"PhaseBPower", "float"}, {"PhaseCPower", "float"}, {"PowerFactor", "float"},
           {"RepowerComp", "int"},   {"DevFault", "int"},      {"TotalFailure", "int"}},
          kPcsFunctions};
}

// The fixture BMS: its SOC, warnings and cell voltages.
inline PeDevice bms_device(const std::string &no = "BMS") {
  PeDevice d{no, "", {}, R"([{"function":"set_connect","tagname":"Connect"}])", "BMS"};
  for (const char *t : {"CellVolHighWarn2", "CellVolHighWarn3", "RackVolHighWarn2", "RackVolHighWarn3",
                        "CellVolLowWarn2", "CellVolLowWarn3", "RackVolLowWarn2", "RackVolLowWarn3",
                        "RackMaxVoltage", "RackMinVoltage", "Connect"})
    d.tags[t] = "int";
  for (const char *t : {"SOC", "SOH", "RackVoltage", "RackMaxChargeCur", "RackMaxDisChaCur"}) d.tags[t] = "float";
  return d;
}

// A meter of child type child ("GRID", "PCS") with its totals.
inline PeDevice meter_device(const std::string &no, const std::string &child) {
  return {no,
          "",
          {{"ActiveEnergy", "float"},
           {"ReactiveEnergy", "float"},
           {"ActivePower", "float"},
           {"ReactivePower", "float"},
           {"ApparentPower", "float"},
           {"PowerFactor", "float"}},
          "",
          "METER",
          ",\"type\":\"" + child + "\""};
}

// The actuation (and the plan key info it keeps) and the fast protections
// put back as at the start of the process: at the start, and again at the
// end once the threads that call them have stopped (declare it before them).
struct ControlReset {
  ControlReset() { reset(); }
  ~ControlReset() { reset(); }
  static void reset() {
    actuation_reset_for_test();
    key_info = key_info_t{};
    vb::ems::protections_reset_for_test();
  }
};

class CabinetSite {
 public:
  // "PCS" and "BMS" unless other devices are given; every device online.
  explicit CabinetSite(const std::vector<PeDevice> &devices = {pcs_device("PCS"), bms_device()}) {
    // Every point of the "EMS" device, with its type.
    for (const ems_base_variant_t *table : {ems_base_variant, ems_microgri_variant}) {
      const int n = table == ems_base_variant ? g_ems_base_variant_count : g_ems_microgri_count;
      for (int i = 0; i < n; ++i)
        if (std::string(table[i].dev) == "EMS")
          ems.tag(table[i].variant, table[i].data_type == EMS_POINT_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
    }
    pe.build(devices);
    for (const PeDevice &d : devices) online(d.no, true);
    get_pcs_ctrl_var()->cabinet_cnt = 1;
    get_cabinet_info()->rated_power = kRatedKva;
  }

  // The cabinet's rated apparent power unless a test sets another.
  static constexpr int kRatedKva = 500;

  // The field devices' channel applies every queued write.
  Writes apply() { return pe.apply(); }
  // The "EMS" channel applied everything queued.
  bool settled() { return ems.settled(); }
  // Field writes applied, then the "EMS" writes they caused, twice over.
  void settle_all() {
    for (int i = 0; i < 2; ++i) {
      apply();
      ASSERT_TRUE(settled());
    }
  }

  void online(const std::string &no, bool on) { pe.report(no, "Online", on ? 1 : 0); }
  // The field device reports the value (no callback runs).
  void report(const std::string &no, const std::string &tag, double v) { pe.report(no, tag, v); }
  // The field device reads the value back: its write is applied and the
  // tag's callbacks run (on this thread).
  void poll(const std::string &no, const std::string &tag, double v) {
    if (site().tag(no + "." + tag)->data_type == TYPE_TAG_INT)
      dev_set_dev_tag_int(no.c_str(), tag.c_str(), static_cast<int>(v));
    else
      dev_set_dev_tag_float(no.c_str(), tag.c_str(), v);
    apply();
  }
  double field(const std::string &no, const std::string &tag) {
    tag_t *t = site().tag(no + "." + tag);
    EXPECT_NE(t, nullptr) << no << "." << tag;
    if (t == nullptr) return 0;
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  // An "EMS" tag (made when missing) and its value.
  tag_t *ems_tag(const std::string &name, int type = TYPE_TAG_INT) { return ems.tag(name, type); }
  double ems_value(const std::string &name) {
    tag_t *t = ems.tag(name);
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  // Sets an "EMS" tag's value at once (as the EMS channel would).
  void set_ems(const std::string &name, double v, int type = TYPE_TAG_INT) {
    tag_t *t = ems.tag(name, type);
    if (t->data_type == TYPE_TAG_INT)
      t->read_cache.set_int(static_cast<int64_t>(v));
    else
      t->read_cache.set_float(v);
  }
  void advance_s(int64_t s) { clock.clock->advance(s * 1000); }
  int program(const std::string &needle) { return site().program(needle); }
  int business(const std::string &needle) { return site().business(needle); }
  Site &site() { return pe.site; }

  TagDbGuard tags;         // first: the tags as they were once every thread below has stopped
  ControlReset control;
  PeSite pe;               // it sets the log levels before any thread runs
  ManualClockGuard clock;  // before the EMS device, whose thread waits on it
  CabinetGuard cabinet;    // restores the cabinet settings once the EMS thread has stopped
  EmsDevice ems;
};

}  // namespace vb::test
