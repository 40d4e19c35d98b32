// The breaker and diesel commands: what reaches the "EMS" control tags for
// each feedback, and the verified close on the manual clock, the feedback
// tags written as a DI device would.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/breakers.h"

#include <gtest/gtest.h>

#include "microgrid/engine_support.h"

namespace {

using microgrid::dev_info_all;
using microgrid::microgrid_cfg;
using vb::test::MicroSite;

// Each test builds one of these and calls reset() before every further case, so the cases share a
// site model that is loaded once, while the switches and command tags start afresh.
struct BreakerSite {
  BreakerSite() { reset(); }
  // The commands back to "never written", the switches off.
  void reset() {
    microgrid_cfg.en_icb = 0;
    microgrid_cfg.en_diesel_generator = 0;
    // Settling comes before the tags are set below, so that a write left over from the previous
    // case does not replace the fresh -1.
    s.cab.settled();
    s.write_groups(vb::test::groups_file({vb::test::group_of({vb::test::group_dev("BR_P1", "PCS")})}));
    // The model is global and keeps its cabinets between cases, so only a reset that finds none
    // loads the groups file.
    if (dev_info_all.cabinet_info.num == 0) {
      EXPECT_EQ(s.load(), 0);
    }
    microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;
    // The commands write 0 or 1, so a tag still at -1 afterwards shows that nothing was written.
    s.cab.ems_tag("IcbCtrl")->read_cache.set_int(-1);
    s.cab.ems_tag("DgCtrl")->read_cache.set_int(-1);
  }
  // A reference into the global model's first DIDO device: assigning through it sets the feedback
  // the commands compare against. It needs the model loaded, which the constructor does.
  microgrid::dido_data_t &fb() { return dev_info_all.dido.dev[0].info.dido_data; }
  MicroSite s{{vb::test::pcs_device("BR_P1")}};
};

TEST(Breakers, UnverifiedCommandsWriteOnlyWhileTheFeedbackDiffers) {
  struct Case {
    const char *name;
    int en_icb, icb_sign, set;
    double want_ctrl;  // "EMS.IcbCtrl" afterwards; -1 untouched
  };
  const Case cases[] = {
      {"breaker not under program control", 0, 0, 1, -1},
      {"open breaker closed", 1, 0, 1, 1},
      {"already closed", 1, 1, 1, -1},
      {"closed breaker opened", 1, 1, 0, 0},
  };
  BreakerSite b;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    microgrid_cfg.en_icb = c.en_icb;
    b.fb().icb_sign = c.icb_sign;
    // The second argument 0 asks for no verification, and the result is 0 even in the cases that
    // write nothing.
    EXPECT_EQ(microgrid::dido_set_icb(c.set, 0), 0);
    ASSERT_TRUE(b.s.cab.settled());
    EXPECT_EQ(b.s.cab.ems_value("IcbCtrl"), c.want_ctrl);
  }
}

TEST(Breakers, DieselCommandStoredAlwaysAndWrittenOnlyWhenEnabledAndDifferent) {
  struct Case {
    const char *name;
    int enabled, dg_sign, set;
    double want_tag;
  };
  const Case cases[] = {
      {"not enabled", 0, 0, 1, -1},
      {"running already", 1, 1, 1, -1},
      {"start", 1, 0, 1, 1},
      {"stop", 1, 1, 0, 0},
  };
  BreakerSite b;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    microgrid_cfg.en_diesel_generator = c.enabled;
    b.fb().DG_sign = c.dg_sign;
    EXPECT_EQ(microgrid::set_dg_statu(c.set, 0), 0);
    // The stored command follows the request whether or not the tag is written: with the generator
    // not enabled, 1 is stored while "DgCtrl" stays at -1.
    EXPECT_EQ(dev_info_all.dido.dev[0].info.dido_ctrl.DG_ctrl.load(), c.set);
    ASSERT_TRUE(b.s.cab.settled());
    EXPECT_EQ(b.s.cab.ems_value("DgCtrl"), c.want_tag);
  }
}

TEST(Breakers, DieselStatusReadsTheGridConnectionFeedback) {
  BreakerSite b;
  // DG_sign stays 1 throughout, so the change from 0 to 1 can only come from conn_sign.
  b.fb().DG_sign = 1;
  b.fb().conn_sign = 0;
  EXPECT_EQ(microgrid::get_dg_statu(), 0);
  b.fb().conn_sign = 1;
  EXPECT_EQ(microgrid::get_dg_statu(), 1);
}

TEST(Breakers, VerifiedCloseFollowsTheFeedbackOrGivesUp) {
  struct Case {
    const char *name;
    double follows_s;  // when the DI device reports closed; < 0 never
    int result;
    const char *log;
  };
  const Case cases[] = {
      {"closes after 3 s", 3, 0, "设置并离网断路器成功[1]"},
      {"never closes", -1, 1, "设置并离网断路器:[1]失败"},
  };
  BreakerSite b;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();
    microgrid_cfg.en_icb = 1;
    b.s.cab.set_ems("IcbSign", 0);
    b.fb().icb_sign = 0;
    double end = 0;
    // The clock moves 1000 ms a step and the callback gets the elapsed seconds: with follows_s = 3
    // the tag turns 1 at t = 3, while a negative value leaves it at 0 until the command gives up.
    const int ret = vb::test::run_stepped(*b.s.cab.clock.clock, 1000, [] { return microgrid::dido_set_icb(1, 1); },
                                          [&](double t) {
                                            end = t;
                                            if (c.follows_s >= 0 && t >= c.follows_s) b.s.cab.set_ems("IcbSign", 1);
                                          });
    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(b.s.business(c.log), 1);
    if (c.result != 0) {
      // In whole-second steps, 10 is the first time beyond 9 s.
      EXPECT_DOUBLE_EQ(end, 10) << "more than 9 s";
    }
    ASSERT_TRUE(b.s.cab.settled());
    // The close command reaches the tag in both cases, even when the feedback never follows.
    EXPECT_EQ(b.s.cab.ems_value("IcbCtrl"), 1);
  }
}

TEST(Breakers, StoredCommandsAreRewrittenAndDieselPowerNeedsItsMeter) {
  BreakerSite b;
  microgrid::dido_ctrl_t &c = dev_info_all.dido.dev[0].info.dido_ctrl;
  c.DG_ctrl = 1;
  c.lcb_ctrl = 0;
  c.icb_ctrl = 1;
  // Both enable switches are still 0 from reset(), yet the stored values are written to both tags.
  EXPECT_EQ(microgrid::dido_dg_ctrl_set(), 0);
  ASSERT_TRUE(b.s.cab.settled());
  EXPECT_EQ(b.s.cab.ems_value("DgCtrl"), 1);
  EXPECT_EQ(b.s.cab.ems_value("IcbCtrl"), 1);
  dev_info_all.meter_dg.num = 1;
  dev_info_all.meter_dg.dev[0].info.meter_dg_data.act_power = 42;
  // The meter already holds 42 kW, but the reading stays 0 until en_dg_meter is set.
  EXPECT_DOUBLE_EQ(microgrid::GD_get_out_power(), 0.0);
  microgrid_cfg.en_dg_meter = 1;
  EXPECT_DOUBLE_EQ(microgrid::GD_get_out_power(), 42.0);
}

}  // namespace
