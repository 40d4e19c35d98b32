// The PV commands of the "EMS" tags and the PV regulation step.
#include "microgrid/pv_regulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ems/ems_callbacks.h"
#include "ems/ems_seams.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"
#include "microgrid/micro_site.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using microgrid::Photovoltaic_power_adjust;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;

// ---- regulation ------------------------------------------------------------------

struct RegulationCase {
  const char *name;
  std::vector<double> outputs;
  double k;  // every unit's weight
  // In the expected values, a raise is the smallest of step, pulse times k and the open gap times
  // k. In the first row these are 5, 30 / 3 = 10 and (60 - 30) / 3 = 10, so each unit goes from 10
  // to 15. The balanced value limits how far a low unit catches up when the total needs no raise.
  double target, step, pulse, balanced;
  std::vector<double> want;
};

TEST(PvRegulation, MovesUnitsTowardsTheTarget) {
  // In the catch-up row the total is 48 against a target of 10: the 8 rises by 2 to its share of
  // 10 instead of by the balanced 4, and the 40 comes down by the whole excess of 38. In the
  // fraction row 30.1 and 30.9 are both 30 in whole kilowatts, so nothing is raised by the step;
  // the low unit gains the balanced 4 and the high one takes the missing 0.8.
  const std::vector<RegulationCase> cases = {
      {"below target: every unit raised by the smallest limit", {10, 10, 10}, 1.0 / 3, 60, 5, 30, 100, {15, 15, 15}},
      {"on target: the low unit catches up, the high one gives back", {30, 10}, 0.5, 30, 5, 10, 4, {20, 14}},
      {"whole kilowatts compare: 29.7 against 30.2 raises", {29.7}, 1.0, 30.2, 5, 10, 4, {30.2}},
      {"a raise never passes the pulse share", {0, 0}, 0.5, 100, 50, 10, 4, {5, 5}},
      {"a catch-up never passes the target", {8, 40}, 1.0, 10, 5, 10, 4, {10, 2}},
      {"a fraction below the target does not raise", {20.1, 10}, 0.5, 30.9, 5, 10, 4, {20.9, 14}},
      {"units above their share with zero output give back nothing", {0, 0}, 0.0, 0, 5, 10, 4, {0, 0}},
  };
  for (const RegulationCase &c : cases) {
    SCOPED_TRACE(c.name);
    Photovoltaic_power_adjust r;
    const int n = static_cast<int>(c.outputs.size());
    ASSERT_EQ(microgrid::Photovoltaic_adjust_init(&r, c.target, c.step, c.pulse, c.balanced, n), 0);
    r.num = 0;  // filled with a running count, as the callers do
    for (double out : c.outputs) ASSERT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&r, out, c.k, r.num++), 0);
    ASSERT_EQ(microgrid::Photovoltaic_regulation_algorithm(&r), 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(r.info[i].power_set, c.want[i], 1e-9) << i;
  }
}

TEST(PvRegulation, RefusesMissingOrUnusableRecords) {
  vb::LogCapture cap;
  EXPECT_EQ(microgrid::Photovoltaic_adjust_init(nullptr, 1, 1, 1, 1, 1), -1);
  EXPECT_EQ(microgrid::Photovoltaic_regulation_algorithm(nullptr), -1);
  // A record that never went through the init has no table, so both the algorithm and the setter
  // must refuse it instead of indexing into nothing.
  Photovoltaic_power_adjust empty;
  EXPECT_EQ(microgrid::Photovoltaic_regulation_algorithm(&empty), -1);
  EXPECT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&empty, 1, 1, 0), -1);

  Photovoltaic_power_adjust r;
  ASSERT_EQ(microgrid::Photovoltaic_adjust_init(&r, 30, 5, 10, 4, 2), 0);
  // The table was set up for 2 units, so the valid indices are 0 and 1; 2 is the first one past
  // the end.
  EXPECT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&r, 1, 0.5, 2), -1) << "outside the table";
  EXPECT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&r, 1, 0.5, -1), -1);
  r.num = 3;
  EXPECT_EQ(microgrid::Photovoltaic_regulation_algorithm(&r), -1) << "more units than the table holds";

  // A NaN output never turns into a target: no power_set is touched.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The record is set up anew for each bad value, because num was left at 3 above and such a
    // count is refused on its own, which would hide what this loop checks.
    ASSERT_EQ(microgrid::Photovoltaic_adjust_init(&r, 30, 5, 10, 4, 2), 0);
    r.info[0].power_set = r.info[1].power_set = 7;
    // The setter accepts a NaN or infinite output and returns 0; the refusal comes from the
    // algorithm, which has to look at every unit before it writes the first power_set. Unit 0 is
    // good here and must still keep its 7.
    ASSERT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&r, 10, 0.5, 0), 0);
    ASSERT_EQ(microgrid::Photovoltaic_adjust_info_set_data(&r, bad, 0.5, 1), 0);
    EXPECT_EQ(microgrid::Photovoltaic_regulation_algorithm(&r), -1);
    EXPECT_EQ(r.info[0].power_set, 7);
    EXPECT_EQ(r.info[1].power_set, 7);
  }
  // Nine refusals are provoked above; the lower bound leaves open which of them write the log
  // line.
  EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, "info_data_err"), 5);
}

// ---- fast PV commands ----------------------------------------------------------------

using vb::test::pv_unit;

// The engine's hooks installed while it lives, the tables restored after.
class HooksGuard {
 public:
  HooksGuard() { vb::microgrid::install_hooks(); }
  ~HooksGuard() {
    vb::ems::ems_seams() = ems_;
    vb::microgrid::model_seams() = model_;
  }

 private:
  // Both members are initialised before the constructor's body runs, so they copy the tables as
  // they were before install_hooks. Moving the copies into the body after that call would make the
  // destructor restore the hooks.
  vb::ems::ems_seams_t ems_ = vb::ems::ems_seams();
  vb::microgrid::model_seams_t model_ = vb::microgrid::model_seams();
};

// The "EMS" callbacks are registered once for the process, as at start-up.
void register_ems_callbacks() {
  // The function-local static makes the registration run on the first call only, and the comma
  // operator turns it into the value true. The registration outlives the test, unlike the hook
  // tables.
  static const bool done = (variant_cb_register(get_pcs_ctrl_var()), true);
  (void)done;
}

// Writes the "EMS" tag through the tag interface and waits for the EMS
// channel to have applied it (with its callbacks).
void write_ems(MicroSite &s, const char *key, double v, int type) {
  // Type 1 carries a float; any other type is sent as an integer, with the fraction cut off. A
  // failed ASSERT in here leaves only this helper, and the calling test runs on.
  tag_value_t val{};
  val.type = type;
  if (type == 1)
    val.value.to_float = v;
  else
    val.value.to_int = static_cast<int64_t>(v);
  ASSERT_EQ(write_data_to_tag_by_name(vb::tagdb::make_root(), key, &val), 0) << key;
  ASSERT_TRUE(s.cab.settled());
}

TEST(PvCommands, PowerWrittenToTheEmsTagReachesEveryMppt) {
  MicroSite s({vb::test::pcs_device("PCS"), vb::test::bms_device(), pv_unit("M1", "MPPT"), pv_unit("M2", "MPPT"),
               pv_unit("M3", "MPPT")},
              MODE_MICROGRID_DC);
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev("M1", "MPPT"), group_dev("M2", "MPPT")}),
                              group_of({group_dev("M3", "MPPT")})}));
  // Declared after the site, so it is destroyed first and the hook tables are back before the site
  // goes.
  HooksGuard hooks;
  register_ems_callbacks();
  // The callbacks choose the kind of site by this field. The mode handed to MicroSite is not
  // enough, as the AC test below shows: its commands do nothing until the field is set.
  microgrid::microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;

  // Before the site is registered there is no device to send to.
  write_ems(s, "EMS.PH_P", 90, 1);
  write_ems(s, "EMS.PH_ON_OFF", 1, 0);
  EXPECT_TRUE(s.cab.apply().empty());

  ASSERT_EQ(s.load(), 0);
  ASSERT_EQ(s.cabinets(), 2);
  ASSERT_EQ(s.cabinet(0).mppt.num, 2);
  ASSERT_EQ(s.cabinet(1).mppt.num, 1);
  // The 90 kW are split over the MPPTs of the whole site, 90 / 3 = 30 each. A split by cabinet
  // first would give 22.5, 22.5 and 45. The tag already holds 90 from the write before the load,
  // so the test relies on an equal value still reaching the callback.
  write_ems(s, "EMS.PH_P", 90, 1);
  s.cab.apply();
  for (const char *m : {"M1", "M2", "M3"}) EXPECT_DOUBLE_EQ(s.cab.field(m, "PowerSet"), 30.0) << m;
  EXPECT_GE(s.program("Cab equity, Set mppt M3 power 30.000000"), 1);

  write_ems(s, "EMS.PH_ON_OFF", 1, 0);
  s.cab.apply();
  for (const char *m : {"M1", "M2", "M3"}) EXPECT_EQ(s.cab.field(m, "OnOff"), 1.0) << m;
  write_ems(s, "EMS.PH_ON_OFF", 2, 0);  // neither on nor off: no command
  write_ems(s, "EMS.PH_ON_OFF", 0, 0);
  // Both preceding writes are collected by this one apply, so a count of 3 shows that the value 2
  // added no command.
  const vb::test::Writes off = s.cab.apply();
  EXPECT_EQ(off.size(), 3u) << "one switch-off per MPPT, nothing for the value 2";
  for (const char *m : {"M1", "M2", "M3"}) EXPECT_EQ(s.cab.field(m, "OnOff"), 0.0) << m;

  // A power that is not a number is never sent.
  EXPECT_EQ(microgrid::ph_set_power_callback(std::nan("")), -1);
  EXPECT_EQ(microgrid::ph_set_power_callback(std::numeric_limits<double>::infinity()), -1);
  EXPECT_TRUE(s.cab.apply().empty());
  for (const char *m : {"M1", "M2", "M3"}) EXPECT_DOUBLE_EQ(s.cab.field(m, "PowerSet"), 30.0) << m;
}

TEST(PvCommands, AcSiteSplitsOverThePvInverters) {
  MicroSite s({vb::test::pcs_device("PCS"), vb::test::bms_device(), pv_unit("PV1", "PV"), pv_unit("PV2", "PV")},
              MODE_MICROGRID_AC);
  // The inverters are in no group: they are counted in the site-wide dev_info_all.pv and not in a
  // cabinet.
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS")})}));
  ASSERT_EQ(s.load(), 0);
  ASSERT_EQ(microgrid::dev_info_all.pv.num, 2);

  // A standard cabinet has no PV commands.
  EXPECT_EQ(microgrid::ph_set_power_callback(90), 0);
  // The return value 0 means that having nothing to do is no error; only the empty apply below
  // tells it from a command that was sent.
  EXPECT_EQ(microgrid::ph_set_onoff_callback(1), 0);
  EXPECT_TRUE(s.cab.apply().empty());

  microgrid::microgrid_cfg.mode_microgrid = MODE_MICROGRID_AC;
  EXPECT_EQ(microgrid::ph_set_power_callback(90), 0);
  EXPECT_EQ(microgrid::ph_set_onoff_callback(1), 0);
  s.cab.apply();
  EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.pv_exp_power.load(), 90.0);
  for (const char *p : {"PV1", "PV2"}) {
    EXPECT_DOUBLE_EQ(s.cab.field(p, "PowerSet"), 45.0) << p;
    EXPECT_EQ(s.cab.field(p, "OnOff"), 1.0) << p;
  }

  // The check must come before the target is stored, otherwise pv_exp_power would hold a NaN
  // although no inverter was commanded.
  EXPECT_EQ(microgrid::ph_set_power_callback(std::nan("")), -1);
  EXPECT_TRUE(s.cab.apply().empty());
  EXPECT_DOUBLE_EQ(microgrid::microgrid_ctrl.pv_exp_power.load(), 90.0) << "the target keeps its last number";
}

}  // namespace
