// An AC-coupled site on the site builder (micro_site.h) for the tests of
// the AC engine, its condition tables and its cabinet senders: two local
// controllers "AE_LC1" and "AE_LC2" (each a cabinet of the grouping file, read
// and commanded through its own tags), a PV inverter "AC_PV1" and the grid
// meter "GRID_METER". The field writes are recorded with their device
// ("AE_LC1.SetPower") and the clock time they were applied at; play() lets the
// controllers follow their commands as a plant would.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "logs/trace_log.h"
#include "microgrid/ac_conditions.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_engine.h"
#include "microgrid/ac_senders.h"
#include "microgrid/ac_states.h"
#include "microgrid/ac_steps.h"
#include "microgrid/micro_site.h"
#include "microgrid/model/model.h"
#include "microgrid/refresh.h"
#include "settings/usercfg.h"
#include "tagdb/channel.h"
#include "tagdb/virtual_channel.h"

namespace vb::test {

// A local controller numbered no: the tags its cabinet reader reads and the
// tags its sender writes.
inline PeDevice lc_device(const std::string &no) {
  PeDevice d{no, "", {}, "", "LC"};
  for (const char *t : {"OnOffStatus", "ConnectStatus", "SysStatus", "ProhibiteCha", "ProhibiteDisc", "PhaseAPower",
                        "PhaseBPower", "PhaseCPower", "LcCapacity", "OnOff", "SetConnect"})
    d.tags[t] = "int";
  for (const char *t : {"ActivePower", "SOC", "MaxChargePower", "MaxDischaPower", "SetPower", "SetPhaseAPower",
                        "SetPhaseBPower", "SetPhaseCPower"})
    d.tags[t] = "float";
  return d;
}

// A PV inverter switched and set through the facade, reporting its power.
inline PeDevice pv_inverter(const std::string &no) {
  return {no,
          "",
          {{"PowerSet", "float"}, {"OnOff", "int"}, {"ActivePower", "float"}},
          R"([{"function":"set_power","tagname":"PowerSet"},{"function":"set_onoff","tagname":"OnOff"},
              {"function":"get_onoff","tagname":"OnOff"},{"function":"get_power","tagname":"ActivePower"}])",
          "PV"};
}

// A field write as the recorder saw it.
struct FieldWrite {
  std::string key;  // "<device>.<tag>"
  double value;
  double at_s;  // seconds of the clock since the site was made
};

// One row of a cycle table on the running threads: the row's inputs, then
// `seconds` of the clock (the threads step it), then the values the field
// devices hold ("<device>.<tag>") and any further check.
struct AcRow {
  std::string name;
  std::function<void()> inputs{};
  double seconds = 1;
  std::map<std::string, double> fields{};
  std::function<void()> check{};
};

// The equipment switches of a case.
struct AcTopology {
  int en_mains = 1, en_dg = 0, en_ats = 0, en_sts = 1, en_icb = 0, en_lcb = 0, en_pv = 1;
};

class AcSite {
 public:
  static constexpr const char *kLc[2] = {"AE_LC1", "AE_LC2"};
  static constexpr const char *kPv = "AC_PV1";

  explicit AcSite(AcTopology t = {}) {
    s.write_groups(groups_file({group_of({group_dev("PCS", "PCS", R"(,"mp":"AE_LC1","mpd":"AE_LC1")")}),
                                group_of({group_dev("PCS", "PCS", R"(,"mp":"AE_LC2","mpd":"AE_LC2")")})}));
    EXPECT_EQ(s.load(), 0);
    EXPECT_EQ(s.cabinets(), 2);
    topology(t);
    start_ms_ = clk().mono_ms();
    for (const char *lc : kLc) {
      s.cab.report(lc, "OnOffStatus", 0);
      s.cab.report(lc, "ConnectStatus", 1);
      s.cab.report(lc, "SOC", 50);
      s.cab.report(lc, "MaxDischaPower", 100);
      s.cab.report(lc, "MaxChargePower", 100);
      s.cab.report(lc, "LcCapacity", 100);
      s.cab.report(lc, "SysStatus", 0);
    }
    for (const auto &[tag, v] : std::vector<std::pair<const char *, double>>{
             {"StateMachine", -1}, {"SysStatus", 0}, {"SysStatusWord", 0}, {"ConnSign", 0}, {"AtsSign", 0},
             {"IcbSign", 0}, {"LcbSign", 0}, {"DgSign", 0}, {"LcbAbnormal", 0}, {"IcbAbnormal", 0},
             {"DgAbnormal", 0}, {"LcbCtrl", 7}, {"DgCtrl", 7}, {"IcbCtrl", 7}})
      s.cab.set_ems(tag, v);
    s.cab.set_ems("SOCmax", 100, TYPE_TAG_FLOAT);
    s.cab.set_ems("SOCmin", 0, TYPE_TAG_FLOAT);
    s.cab.set_ems("dischargeMaxPower", 100);
    s.cab.set_ems("chargeMaxPower", 100);
    s.cab.set_ems("PvMaxPower", 100);
    s.cab.apply();
  }
  ~AcSite() {
    ::microgrid::ac_microgrid_stop();
    ::microgrid::set_ac_handover_mode(-1);
    ::microgrid::set_action_refresh(::microgrid::Relevant_data_refresh);
    g_usercfg_variant.ControlMode = 0;
    ::microgrid::microgrid_ctrl.ControlMode = 0;
    ::microgrid::microgrid_ctrl.phase_reflux = 0.0;
    ::microgrid::g_skip_pv_zero_on_switch = false;
    // The trace buffers stay (code caches them); only their mask goes back.
    ud_log_Level = 0;
    UD_log_update_en();
  }
  AcSite(const AcSite &) = delete;
  AcSite &operator=(const AcSite &) = delete;

  void topology(const AcTopology &t) {
    ::microgrid::microgrid_cfg_t &c = ::microgrid::microgrid_cfg;
    c.mode_microgrid = MODE_MICROGRID_AC;
    c.en_mains = t.en_mains;
    c.en_diesel_generator = t.en_dg;
    c.en_ats = t.en_ats;
    c.en_sts = t.en_sts;
    c.en_icb = t.en_icb;
    c.en_lcb = t.en_lcb;
    c.en_photovoltaic = t.en_pv;
  }

  ManualClock &clk() { return *s.cab.clock.clock; }
  double now_s() const { return static_cast<double>(s.cab.clock.clock->mono_ms() - start_ms_) / 1000.0; }
  ::microgrid::cabinet_inside_t &cab(int i) { return s.cabinet(i); }

  // Applies the field writes queued so far, recording them.
  std::vector<FieldWrite> apply() {
    std::vector<FieldWrite> out;
    vantor_bridge_t *var = s.cab.site().var;
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      channel_t *chan = var->channels[c];
      if (std::string(chan->channel) != PeSite::kChannel) continue;
      while (std::unique_ptr<write_list_t> e = get_data_from_list(chan)) {
        const tag_t &t = e->w_tag;
        const double v = t.data_type == TYPE_TAG_INT ? static_cast<double>(t.write_cache.to_int()) : t.write_cache.to_float();
        out.push_back({e->pw_tag->dev_tag_name, v, now_s()});
        sync_wtag_read_cache(e.get());
      }
    }
    writes.insert(writes.end(), out.begin(), out.end());
    return out;
  }

  // The controllers follow their on/off and connection commands (after
  // follow_delay_s) and their set-points at once; the inverter reports what
  // it was told while on.
  void play() {
    for (const FieldWrite &w : apply()) {
      for (int i = 0; i < 2; ++i) {
        const std::string lc = kLc[i];
        if (w.key == lc + ".OnOff" && follow) pending.push_back({lc + ".OnOffStatus", w.value, w.at_s + follow_delay_s});
        if (w.key == lc + ".SetConnect" && follow)
          pending.push_back({lc + ".ConnectStatus", w.value, w.at_s + follow_delay_s});
        if (w.key == lc + ".SetPower") s.cab.report(lc, "ActivePower", w.value);
      }
    }
    std::vector<FieldWrite> later;
    for (const FieldWrite &p : pending) {
      if (p.at_s > now_s()) {
        later.push_back(p);
        continue;
      }
      const std::size_t dot = p.key.find('.');
      s.cab.report(p.key.substr(0, dot), p.key.substr(dot + 1), p.value);
    }
    pending = later;
    const double on = s.cab.field(kPv, "OnOff");
    s.cab.report(kPv, "ActivePower", on == 1 ? s.cab.field(kPv, "PowerSet") : 0.0);
  }

  // Steps the clock step_ms each time `sleepers` threads sleep, playing the
  // plant before each step, until done() holds or limit_s seconds of the
  // clock have passed; done()'s last value.
  bool run_until(const std::function<bool()> &done, double limit_s = 120, int sleepers = 1, int64_t step_ms = 250) {
    const double start = now_s();
    while (now_s() - start < limit_s) {
      if (!clk().wait_for_sleepers(sleepers, std::chrono::milliseconds(20))) continue;
      play();
      if (done()) return true;
      clk().advance(step_ms);
    }
    play();
    return done();
  }
  void run_for(double seconds, int sleepers = 1) {
    run_until([] { return false; }, seconds, sleepers);
  }
  // The rows in order, `sleepers` threads stepping the clock. A row's
  // inputs land while every thread sleeps, between two of their passes.
  void run_rows(const std::vector<AcRow> &rows, int sleepers) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const AcRow &r = rows[i];
      SCOPED_TRACE("row " + std::to_string(i) + ": " + r.name);
      ASSERT_TRUE(clk().wait_for_sleepers(sleepers)) << "the threads run on";
      if (r.inputs) r.inputs();
      run_for(r.seconds, sleepers);
      for (const auto &[key, want] : r.fields) {
        const std::size_t dot = key.find('.');
        EXPECT_NEAR(s.cab.field(key.substr(0, dot), key.substr(dot + 1)), want, 1e-6) << key;
      }
      if (r.check) r.check();
    }
  }
  // An "EMS" tag's value once the threads have settled.
  double ems(const char *tag) {
    EXPECT_TRUE(s.cab.settled());
    return s.cab.ems_value(tag);
  }

  // The writes of key recorded so far (values in order).
  std::vector<double> values_of(const std::string &key) const {
    std::vector<double> v;
    for (const FieldWrite &w : writes)
      if (w.key == key) v.push_back(w.value);
    return v;
  }
  std::vector<double> times_of(const std::string &key) const {
    std::vector<double> v;
    for (const FieldWrite &w : writes)
      if (w.key == key) v.push_back(w.at_s);
    return v;
  }

  MicroSite s{{lc_device(kLc[0]), lc_device(kLc[1]), pv_inverter(kPv),
               device_with("GRID_METER", "METER",
                           {"get_power", "get_repower", "get_apprpower", "get_factor", "get_A_busvol", "get_B_busvol",
                            "get_C_busvol"},
                           R"(,"type":"GRID")")},
              MODE_MICROGRID_AC};
  std::vector<FieldWrite> writes;   // every field write applied, in order
  std::vector<FieldWrite> pending;  // feedback the controllers give later
  bool follow = true;
  double follow_delay_s = 1.0;

 private:
  uint64_t start_ms_ = 0;
};

}  // namespace vb::test
