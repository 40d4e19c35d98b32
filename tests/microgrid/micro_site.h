// A microgrid site for tests of the site model: the cabinet fixture's
// devices (PCS, BMS, meters, plus MPPT chargers and PV inverters made here),
// a grouping file written into the site's root, and a model that starts
// empty and is emptied again afterwards (the cabinet records freed).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "logs/business_log.h"
#include "microgrid/model/model.h"
#include "microgrid/registration.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "tagdb/tag.h"

namespace vb::test {

// An MPPT charger numbered no.
inline PeDevice mppt_device(const std::string &no) {
  return {no, "", {{"PvPower", "float"}, {"OnOff", "int"}, {"WorkMode", "int"}}, "", "MPPT"};
}

// A PV inverter numbered no.
inline PeDevice pv_device(const std::string &no) {
  return {no, "", {{"ActivePower", "float"}, {"ReactivePower", "float"}, {"OnOff", "int"}}, "", "PV"};
}

// A PV device of class cls (an MPPT charger or a PV inverter) whose
// set-point and switch the power-equipment facade writes and reads.
inline PeDevice pv_unit(const std::string &no, const std::string &cls = "MPPT") {
  return {no,
          "",
          {{"PowerSet", "float"}, {"OnOff", "int"}},
          R"([{"function":"set_power","tagname":"PowerSet"},{"function":"set_onoff","tagname":"OnOff"},
              {"function":"get_onoff","tagname":"OnOff"}])",
          cls};
}

// A grid meter numbered no whose template has the site readers' grid-meter
// functions (the AC site's "GRID_METER" has the same: a device number
// keeps the functions of its first template).
inline PeDevice grid_meter_with_functions(const std::string &no);

// The BMS functions the readers ask for.
inline const std::vector<std::string> kBmsFunctions = {"SOC",           "get_vol",         "get_cur",
                                                "get_chargecur", "get_dischacur",   "get_Chargepower",
                                                "get_disChapower", "rackmaxv",      "rackminv"};

// A device of class cls whose template has the given functions, each
// reading the float tag of its own name; more goes into its configuration
// entry. A device number keeps the functions of its first template for the
// whole test program: a variant takes a number of its own.
inline PeDevice device_with(const std::string &no, const std::string &cls, const std::vector<std::string> &functions,
                     const std::string &more = "") {
  PeDevice d{no, "", {}, "", cls, more};
  std::string fns = "[";
  for (const std::string &f : functions) {
    d.tags[f] = "float";
    fns += (fns.size() > 1 ? "," : "") + std::string("{\"function\":\"") + f + "\",\"tagname\":\"" + f + "\"}";
  }
  d.functions = fns + "]";
  return d;
}

inline PeDevice grid_meter_with_functions(const std::string &no) {
  return device_with(no, "METER",
                     {"get_power", "get_repower", "get_apprpower", "get_factor", "get_A_busvol", "get_B_busvol",
                      "get_C_busvol"},
                     R"(,"type":"GRID")");
}

// Empties the records that registration fills, freeing the cabinets.
inline void clear_site_model() {
  microgrid::Cabinet_t &cabs = microgrid::dev_info_all.cabinet_info;
  for (microgrid::cabinet_inside_t *&c : cabs.cabinet_inside) {
    delete c;
    c = nullptr;
  }
  microgrid::dev_info_all = {};
  microgrid::microgrid_cfg = {};
  microgrid::microgrid_ctrl.mpptnum = 0;
  microgrid::microgrid_ctrl.chargeMaxPower = 0.0;
  microgrid::microgrid_ctrl.dischargeMaxPower = 0.0;
  microgrid::microgrid_ctrl.pvMax = 0.0;
}

class MicroSite {
 public:
  // The site's devices in the tag database; mode is the cabinet's
  // MODE_MICROGRID.
  explicit MicroSite(const std::vector<PeDevice> &devices = {pcs_device("PCS"), bms_device()},
                     int mode = MODE_MICROGRID_DC)
      : cab(devices) {
    clear_site_model();
    business_log_reset_for_test();
    get_cabinet_info()->mode_microgrid = mode;
    // The tag database lives as long as the process and keeps the devices
    // of earlier sites: registration walks a root of this site's only.
    std::snprintf(chan_->channel, sizeof chan_->channel, "%s", PeSite::kChannel);
    for (device_t *d : cab.pe.loaded) chan_->devs.push_back(d);
    root_->channels.push_back(chan_.get());
  }
  ~MicroSite() { clear_site_model(); }
  MicroSite(const MicroSite &) = delete;
  MicroSite &operator=(const MicroSite &) = delete;

  // The grouping file's path in the site's root.
  std::string group_file() { return cab.site().root.path(microgrid::kDevGroupCfgPath); }
  void write_groups(const std::string &text) { spit(group_file(), text); }

  // Builds the model from the tag database and the grouping file.
  int load() { return microgrid::microgrid_load_device_info(root_.get(), &microgrid::dev_info_all.cabinet_info); }

  microgrid::cabinet_inside_t &cabinet(int i) const {
    return *microgrid::dev_info_all.cabinet_info.cabinet_inside[i];
  }
  int cabinets() const { return microgrid::dev_info_all.cabinet_info.num; }
  int business(const std::string &needle) { return cab.business(needle); }
  int program(const std::string &needle) { return cab.program(needle); }

  CabinetSite cab;

 private:
  std::unique_ptr<vantor_bridge_t> root_ = std::make_unique<vantor_bridge_t>();
  std::unique_ptr<channel_t> chan_ = std::make_unique<channel_t>();
};

// A grouping-file device object.
inline std::string group_dev(const std::string &no, const std::string &type, const std::string &more = "") {
  return "{\"no\":\"" + no + "\",\"type\":\"" + type + "\"" + more + "}";
}

// A group of device objects.
inline std::string group_of(const std::vector<std::string> &devices) {
  std::string s = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) s += (i ? "," : "") + devices[i];
  return s + "]}";
}

// A grouping file of groups.
inline std::string groups_file(const std::vector<std::string> &groups) {
  std::string s = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) s += (i ? "," : "") + groups[i];
  return s + "]";
}

}  // namespace vb::test
