// Sharing the site power with the peer DC units: the own status in the
// discovery broadcast and the group counts after the half-second wait, the
// group's capabilities in whole kW and the SOC-weighted shares with their
// exclusions, on a fake of the discovery aggregates.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/peer_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "group/discovery.h"
#include "platform/clock.h"
#include "settings/usercfg.h"

namespace {

using microgrid::cabinet_inside_t;
using microgrid::microgrid_ctrl;
using microgrid::microgrid_data;

// What the peers heard within 2 s add up to, and what this unit published.
struct Peers {
  int seen = 0;
  int may_charge = 0, may_discharge = 0;
  double soc_k3 = 0, used_soc_k3 = 0;
  int charge_max = 0, discharge_max = 0;
  // The last write_self_pcs_status, and how many there were.
  int writes = 0, status = -1, charge_prohibited = -1, discharge_prohibited = -1;
};

Peers &peers() {
  static Peers p;
  return p;
}

// The discovery's aggregates over the peers above; this unit counts among
// those able to charge or discharge when the flag it hands over is 0.
void install_peers(const Peers &p) {
  peers() = p;
  vb::group::discovery_seams_t &s = vb::group::discovery_seams();
  s.write_self_pcs_status = +[](int status, int chr, int dis) {
    ++peers().writes;
    peers().status = status;
    peers().charge_prohibited = chr;
    peers().discharge_prohibited = dis;
  };
  s.get_micro_discover_dev_num = +[](int *num, int *c, int *d, int chr, int dis) {
    *num = peers().seen + 1;
    *c = peers().may_charge + (chr == 0 ? 1 : 0);
    *d = peers().may_discharge + (dis == 0 ? 1 : 0);
  };
  s.get_extern_k3_soc_mul = +[](double *v) { *v = peers().soc_k3; };
  s.get_extern_k3_used_soc_mul = +[](double *v) { *v = peers().used_soc_k3; };
  s.get_extern_charge_MaxPower = +[](int *v) { *v = peers().charge_max; };
  s.get_extern_discharge_MaxPower = +[](int *v) { *v = peers().discharge_max; };
}

// The own cabinet's battery and limits.
struct Own {
  int charge_enabled = 1, discharge_enabled = 1;
  double bms_exp = -10, charge_max_set = -50, discharge_max_set = 50;
};

// A site model of one cabinet (or none) on the discovery fake; the model,
// the hook table and K3 restored afterwards.
class PeerSite {
 public:
  explicit PeerSite(const Peers &p, bool with_cabinet = true, const Own &own = {}) {
    vb::test::clear_site_model();
    install_peers(p);
    if (with_cabinet) {
      auto *c = new cabinet_inside_t;
      c->cab_ctrl.bms_charge_enabled = own.charge_enabled;
      c->cab_ctrl.bms_discharge_enabled = own.discharge_enabled;
      c->cab_ctrl.bms_exp_power = own.bms_exp;
      c->cab_ctrl.pcs_charge_max_set = own.charge_max_set;
      c->cab_ctrl.pcs_discharge_max_set = own.discharge_max_set;
      microgrid::dev_info_all.cabinet_info.cabinet_inside[0] = c;
      microgrid::dev_info_all.cabinet_info.num = 1;
    }
    saved_k3_ = g_usercfg_variant.K3.load();
    g_usercfg_variant.K3 = 1;
  }
  ~PeerSite() {
    g_usercfg_variant.K3 = saved_k3_;
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    vb::test::clear_site_model();
    microgrid_data.SOC_average = 0.0;
    microgrid_data.ems_num = 0;
    microgrid_data.c_act_num = 0;
    microgrid_data.d_act_num = 0;
  }
  PeerSite(const PeerSite &) = delete;
  PeerSite &operator=(const PeerSite &) = delete;

 private:
  int saved_k3_ = 0;
};

// ---- the broadcast ----------------------------------------------------------------

// Runs micro_broadcast_data on a thread of its own, as the engine would.
class Broadcast {
 public:
  Broadcast()
      : thread_([this](std::stop_token st) {
          microgrid::micro_broadcast_data(st);
          done_ = true;
        }) {}
  bool done() const { return done_; }
  void stop() { thread_.request_stop(); }
  void join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

constexpr int kUnchanged = -7;

void mark_counts() {
  microgrid_data.ems_num = kUnchanged;
  microgrid_data.c_act_num = kUnchanged;
  microgrid_data.d_act_num = kUnchanged;
}

TEST(PeerBroadcast, StatusFirstThenTheCountsHalfASecondLater) {
  vb::ScopedManualClock clock;
  Peers p;
  p.seen = 2;
  p.may_discharge = 2;
  p.may_charge = 1;
  // Own discharge limit below 1 kW: this unit does not count as able to
  // discharge.
  PeerSite site(p, true, {1, 1, -10, -50, 0.5});
  mark_counts();
  Broadcast b;
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(peers().writes, 1);
  EXPECT_EQ(peers().status, 0);
  EXPECT_EQ(peers().discharge_prohibited, 1);
  EXPECT_EQ(microgrid_data.ems_num.load(), kUnchanged);
  clock->advance(499);
  EXPECT_EQ(clock->sleepers(), 1) << "still waiting at 499 ms";
  EXPECT_FALSE(b.done());
  clock->advance(1);
  b.join();
  EXPECT_EQ(microgrid_data.ems_num.load(), 3);
  EXPECT_EQ(microgrid_data.d_act_num.load(), 2);
  EXPECT_EQ(microgrid_data.c_act_num.load(), 2);
}

TEST(PeerBroadcast, ChargeProhibitedUnlessTheBatteryAsksToCharge) {
  vb::ScopedManualClock clock;
  const struct {
    const char *name;
    Own own;
    int prohibited;
  } cases[] = {
      {"homing asks to charge, limit -50: may charge", {1, 1, -10, -50, 50}, 0},
      {"homing asks nothing: prohibited", {1, 1, 0, -50, 50}, 1},
      {"charge limit above -1 kW: prohibited", {1, 1, -10, -0.5, 50}, 1},
      {"BMS forbids charging: prohibited", {0, 1, -10, -50, 50}, 1},
      {"an unknown wish: prohibited", {1, 1, NAN, -50, 50}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PeerSite site({}, true, c.own);
    Broadcast b;
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(500);
    b.join();
    EXPECT_EQ(peers().charge_prohibited, c.prohibited);
    EXPECT_EQ(peers().discharge_prohibited, 0);
    EXPECT_EQ(microgrid_data.c_act_num.load(), 1 - c.prohibited);
  }
}

TEST(PeerBroadcast, WithoutCabinetNothingIsPublishedButTheWaitStays) {
  vb::ScopedManualClock clock;
  PeerSite site({}, false);
  mark_counts();
  Broadcast b;
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(499);
  EXPECT_FALSE(b.done());
  clock->advance(1);
  b.join();
  EXPECT_EQ(peers().writes, 0);
  EXPECT_EQ(microgrid_data.ems_num.load(), kUnchanged);
  EXPECT_EQ(microgrid_data.d_act_num.load(), kUnchanged);
}

TEST(PeerBroadcast, AStopEndsTheWaitAndLeavesTheCounts) {
  vb::ScopedManualClock clock;
  PeerSite site({});
  mark_counts();
  Broadcast b;
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  b.stop();
  b.join();
  EXPECT_EQ(microgrid_data.ems_num.load(), kUnchanged);
}

// ---- capabilities and shares --------------------------------------------------------

// The unit's "EMS" fault and prohibit tags on the cabinet fixture.
struct EmsFlags {
  int fault = 0, no_charge = 0, no_discharge = 0;
};

class Shares {
 public:
  Shares(const Peers &p, double soc, const EmsFlags &f = {}, const Own &own = {}) : site_(p, true, own) {
    ems_.set_ems("SysStatus", f.fault);
    ems_.set_ems("ProhibiteCha", f.no_charge);
    ems_.set_ems("ProhibiteDisc", f.no_discharge);
    microgrid_data.SOC_average = soc;
    microgrid_ctrl.dischargeMaxPower = 50.7;
    microgrid_ctrl.chargeMaxPower = -40.7;
  }
  ~Shares() {
    microgrid_ctrl.dischargeMaxPower = 0.0;
    microgrid_ctrl.chargeMaxPower = 0.0;
  }

 private:
  vb::test::CabinetSite ems_;
  PeerSite site_;
};

// One peer at SOC 20 and K3 1, able to charge and discharge.
Peers one_peer_at_20() {
  Peers p;
  p.seen = 1;
  p.soc_k3 = 20;
  p.used_soc_k3 = 80;
  p.discharge_max = 70;
  p.charge_max = -60;
  return p;
}

TEST(PeerShare, SharesWeightedBySoc) {
  const struct {
    const char *name;
    Peers peers;
    double soc;
    EmsFlags flags;
    Own own;
    double request, share;
  } cases[] = {
      {"discharge: 100 x 80 / (80 + 20)", one_peer_at_20(), 80, {}, {}, 100, 80},
      {"charge: -100 x 20 / (20 + 80)", one_peer_at_20(), 80, {}, {}, -100, -20},
      {"discharge prohibited: none of the discharge", one_peer_at_20(), 80, {0, 0, 1}, {}, 100, 0},
      {"in fault: none of either", one_peer_at_20(), 80, {1, 0, 0}, {}, -100, 0},
      {"own SOC 0 and no peer able to discharge: weight 1, share 0", {}, 0, {}, {}, 100, 0},
      {"battery not asking to charge: no charge share", one_peer_at_20(), 80, {}, {1, 1, 0, -50, 50}, -100, 0},
      {"alone: the whole request", {}, 60, {}, {}, 100, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Shares s(c.peers, c.soc, c.flags, c.own);
    EXPECT_NEAR(microgrid::micro_dc_equity(c.request), c.share, 1e-9);
  }
}

TEST(PeerShare, CapabilitiesInWholeKilowatts) {
  const struct {
    const char *name;
    EmsFlags flags;
    Own own;
    int discharge, charge;
  } cases[] = {
      {"own limits added, the total truncated", {}, {}, 120, -100},
      {"discharge prohibited: the peers' sum alone", {0, 0, 1}, {}, 70, -100},
      {"charge prohibited: the peers' sum alone", {0, 1, 0}, {}, 120, -60},
      {"own discharge limit below 1 kW: left out", {}, {1, 1, -10, -50, 0.5}, 70, -100},
      {"battery not asking to charge: left out", {}, {1, 1, 5, -50, 50}, 120, -60},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Shares s(one_peer_at_20(), 80, c.flags, c.own);
    EXPECT_EQ(microgrid::micro_dc_equity_discharMax(), c.discharge);
    EXPECT_EQ(microgrid::micro_dc_equity_charMax(), c.charge);
  }
}

TEST(PeerShare, WithoutCabinetNothingIsShared) {
  PeerSite site(one_peer_at_20(), false);
  microgrid_data.SOC_average = 80;
  EXPECT_EQ(microgrid::micro_dc_equity(100), 0);
  EXPECT_EQ(microgrid::micro_dc_equity(-100), 0);
  EXPECT_EQ(microgrid::micro_dc_equity_discharMax(), 0);
  EXPECT_EQ(microgrid::micro_dc_equity_charMax(), 0);
}

TEST(PeerShare, AnUnknownSocSharesNothing) {
  Shares s(one_peer_at_20(), NAN);
  EXPECT_EQ(microgrid::micro_dc_equity(100), 0);
  EXPECT_EQ(microgrid::micro_dc_equity(-100), 0);
}

}  // namespace
