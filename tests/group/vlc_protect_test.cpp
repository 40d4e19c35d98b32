// The protections and measurements of a virtual local controller as cycle
// tables: each row is a poll of one of its BMS, PCS or own tags, the writes
// the callbacks queue carried out (and their callbacks), then its state
// tags read back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "group/discovery.h"
#include "group/vlc_protect.h"
#include "group/vlc_site.h"

using vb::test::VlcSite;
using vb::test::Writes;
using vb::test::wrote;

namespace {

// One row: what is polled, then the tags it must leave.
struct Row {
  // The rows of a table depend on each other: each starts from the state the one before left. An
  // empty name marks a row that completes the step above it.
  std::string name;
  std::function<Writes()> poll;
  std::map<std::string, double> want;
  std::function<void(const Writes &)> check = {};
};

class VlcProtect : public VlcSite {
 protected:
  // The poll is a stored function, so it runs when its row is reached and not while the table is
  // built. The tags are read after its writes have been carried out. A row with an empty want
  // checks no tag and only prepares the next one.
  void run(const std::vector<Row> &rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].name);
      const Writes w = rows[i].poll();
      for (const auto &[key, value] : rows[i].want) EXPECT_NEAR(tag(key), value, 1e-6) << key;
      if (rows[i].check) rows[i].check(w);
    }
  }
  // Returns the poll without making it; outside a table the result has to be called, as in
  // bms(...)(). The name is captured as a pointer, so it must outlive the table, which a string
  // literal does.
  std::function<Writes()> bms(const char *t, double v) {
    return [this, t, v] { return poll("VLC1.BMS", t, v); };
  }
  std::function<Writes()> pcs(const char *t, double v) {
    return [this, t, v] { return poll("VLC1.PCS", t, v); };
  }
  std::function<Writes()> own(const char *t, double v) {
    return [this, t, v] { return poll("VLC1", t, v); };
  }
  // The five set-points written 0.
  static void zeroed(const Writes &w) {
    // Looks at the writes and not at the tags: a set-point that was 0 already would read 0 even if
    // the callback had written nothing.
    for (const char *t : {"SetPower", "SetRePower", "SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"})
      EXPECT_TRUE(wrote(w, std::string("VLC1.") + t, 0)) << t;
  }
  static void not_zeroed(const Writes &w) { EXPECT_FALSE(wrote(w, "VLC1.SetPower", 0)); }
};

}  // namespace

// Discharge is prohibited at or below SOCmin and released above SOCmin + SOCminErr, 10 + 5 = 15,
// so 12 holds and 16 releases. Charge is prohibited from 95 and released below 95 - 5 = 90, so 91
// holds and 89 releases.
TEST_F(VlcProtect, DodProhibitionsFollowTheSocWithTheirHysteresis) {
  ems("SOCmin", 10);
  ems("SOCminErr", 5);
  ems("SOCmax", 95);
  ems("SOCmaxErr", 5);
  poll("VLC1", "EnProtectDOD", 1);
  // After DOD is switched off, the flags are checked only once another SOC has arrived. That SOC
  // is 5, well under the limit of 10, so the clearing comes from the switch and not from a
  // recovered battery.
  run({
      {"empty", bms("SOC", 9), {{"VLC1.BmsLimitedDc", 1}, {"VLC1.BmsLimited", 1}, {"VLC1.BmsLimitedCh", 0},
                                {"VLC1.ProhibiteDisc", 1}, {"VLC1.ProhibiteCha", 0}}},
      {"inside the band: held", bms("SOC", 12), {{"VLC1.BmsLimitedDc", 1}, {"VLC1.ProhibiteDisc", 1}}},
      {"above the band: released", bms("SOC", 16),
       {{"VLC1.BmsLimitedDc", 0}, {"VLC1.BmsLimited", 0}, {"VLC1.BmsLimitedCh", 0}, {"VLC1.ProhibiteDisc", 0}}},
      {"full", bms("SOC", 95), {{"VLC1.BmsLimitedCh", 1}, {"VLC1.BmsLimited", 1}, {"VLC1.ProhibiteCha", 1}}},
      {"inside the band: held", bms("SOC", 91), {{"VLC1.BmsLimitedCh", 1}, {"VLC1.ProhibiteCha", 1}}},
      {"below the band: released", bms("SOC", 89), {{"VLC1.BmsLimitedCh", 0}, {"VLC1.ProhibiteCha", 0}}},
      {"empty again", bms("SOC", 9), {{"VLC1.BmsLimitedDc", 1}}},
      {"not a number: nothing changes", bms("SOC", std::nan("")), {{"VLC1.BmsLimitedDc", 1}, {"VLC1.ProhibiteDisc", 1}}},
      {"DOD off: every SOC clears", own("EnProtectDOD", 0), {}},
      {"", bms("SOC", 5), {{"VLC1.BmsLimitedDc", 0}, {"VLC1.BmsLimited", 0}, {"VLC1.ProhibiteDisc", 0}}},
  });
  EXPECT_GE(business("禁用DOD,并且清除DOD禁充禁放"), 1);
  EXPECT_GE(business("VLC1:SOC 9.00,DOD禁放->触发"), 1);
}

// The limits are in volts and the polled cell voltages in millivolts: 2.8 is compared with 2800.
// The low alarm clears above 2.8 + 0.1, hence 2901, and the high one below 3.6 - 0.1, hence 3499.
TEST_F(VlcProtect, CellVoltageAtOnceAndAfterItsDelay) {
  ems("singleMinVoltage", 2.8);
  ems("singleMinVoltageErr", 0.1);
  ems("singleMaxVoltage", 3.6);
  ems("singleMaxVoltageErr", 0.1);
  poll("VLC1", "enSingleVoltage", 1);
  run({
      {"at the limit", bms("RackMinVoltage", 2800),
       {{"VLC1.ProhibiteDisc", 1}, {"VLC1.CellThresholdAlarm", 1}, {"VLC1.ProhibiteCha", 0}}},
      {"inside the margin: held", bms("RackMinVoltage", 2850), {{"VLC1.ProhibiteDisc", 1}}},
      {"above it: cleared", bms("RackMinVoltage", 2901),
       {{"VLC1.ProhibiteDisc", 0}, {"VLC1.CellThresholdAlarm", 0}}},
      {"over-voltage", bms("RackMaxVoltage", 3600), {{"VLC1.ProhibiteCha", 1}, {"VLC1.CellThresholdAlarm", 1}}},
      {"", bms("RackMaxVoltage", 3499), {{"VLC1.ProhibiteCha", 0}, {"VLC1.CellThresholdAlarm", 0}}},
  });
  // With a delay of 10 s, on the injected clock.
  poll("VLC1", "SingleVoltageTime", 10);
  EXPECT_EQ(record().voltage_delay_time, 10);
  site_.set_ems("enSingleVoltage", 1);
  // With a delay, a low voltage only starts the timing, and check_voltage_time() raises the
  // prohibition. The fixture runs no sync thread, so the rows call it themselves and then pump the
  // writes it queued. The value 2850 behaves differently here: it holds a prohibition already
  // raised, but cancels a delay still running.
  run({
      {"low: the delay starts", bms("RackMinVoltage", 2700), {{"VLC1.ProhibiteDisc", 0}}},
      {"9.9 s later: not yet",
       [this] {
         site_.clock.clock->advance(9'900);
         check_voltage_time();
         return pump();
       },
       {{"VLC1.ProhibiteDisc", 0}}},
      {"10 s: raised",
       [this] {
         // 9,900 ms have passed already, so these 100 ms complete the 10 s exactly; the limit
         // itself counts as reached.
         site_.clock.clock->advance(100);
         check_voltage_time();
         return pump();
       },
       {{"VLC1.ProhibiteDisc", 1}, {"VLC1.CellThresholdAlarm", 1}}},
      {"recovered", bms("RackMinVoltage", 2950), {{"VLC1.ProhibiteDisc", 0}}},
      {"low again, then 2850 in between", bms("RackMinVoltage", 2700), {}},
      {"", bms("RackMinVoltage", 2850), {}},
      {"10 s later: nothing raised",
       [this] {
         site_.clock.clock->advance(10'000);
         check_voltage_time();
         return pump();
       },
       {{"VLC1.ProhibiteDisc", 0}}},
  });
  // Protection off: the cell cause goes.
  bms("RackMinVoltage", 2700)();
  site_.clock.clock->advance(10'000);
  check_voltage_time();
  pump();
  // An assertion, because the clearing below would prove nothing if the prohibition had not been
  // raised first.
  ASSERT_EQ(tag("VLC1.ProhibiteDisc"), 1);
  poll("VLC1", "enSingleVoltage", 0);
  // The voltage is still 2700, below the limit, so only the disabled protection can explain that
  // the prohibition goes.
  bms("RackMinVoltage", 2700)();
  EXPECT_EQ(tag("VLC1.ProhibiteDisc"), 0);
}

TEST_F(VlcProtect, BmsWarningsCountOnlyWithBmsAlarmsOnButAlwaysFaultTheCabinet) {
  poll("VLC1", "ChDischStatus", 2);  // discharging
  // Each warning is a cause of its own, and the prohibition lasts until the last one has gone:
  // clearing CellVolLowWarn3 while CellVolLowWarn2 is set changes nothing. The set-points are
  // zeroed only when the prohibited direction is the one in use, with ChDischStatus 2 for
  // discharging and 1 for charging; when idle, the flag alone is set.
  run({
      {"alarms off", bms("CellVolLowWarn3", 1),
       {{"VLC1.ProhibiteDisc", 0}, {"VLC1.SysStatus", 1}, {"VLC1.SysStatusWord", 1 << 4}}},
      {"cleared", bms("CellVolLowWarn3", 0), {{"VLC1.SysStatus", 0}, {"VLC1.SysStatusWord", 0}}},
      {"alarms on", own("EnBmsAlarm", 1), {}},
      {"", bms("CellVolLowWarn3", 1), {{"VLC1.ProhibiteDisc", 1}, {"VLC1.SysStatus", 1}}, zeroed},
      {"a second cause", bms("CellVolLowWarn2", 1), {{"VLC1.ProhibiteDisc", 1}}},
      {"one cause gone: still prohibited", bms("CellVolLowWarn3", 0), {{"VLC1.ProhibiteDisc", 1}}},
      {"both gone", bms("CellVolLowWarn2", 0), {{"VLC1.ProhibiteDisc", 0}, {"VLC1.SysStatus", 0}}},
      {"charging is stopped when charging", own("ChDischStatus", 1), {}},
      {"", bms("RackVolHighWarn2", 1), {{"VLC1.ProhibiteCha", 1}, {"VLC1.ProhibiteDisc", 0}}, zeroed},
      {"", bms("RackVolHighWarn2", 0), {{"VLC1.ProhibiteCha", 0}}},
      {"idle: prohibited without zeroing", own("ChDischStatus", 0), {}},
      {"", bms("RackVolLowWarn2", 1), {{"VLC1.ProhibiteDisc", 1}}, not_zeroed},
  });
  EXPECT_GE(business("[虚拟从机]VLC1:禁放->触发，触发源:VLC1.BMS.CellVolLowWarn3"), 1);
  EXPECT_GE(business("[虚拟从机]VLC1:禁放->解除"), 1);
}

TEST_F(VlcProtect, PcsOfflineFaultsTheVlcAndZeroesItsPowers) {
  // Non-zero values first, so that the zeros expected after the loss of the PCS must have been
  // written.
  poll("VLC1", "ActivePower", 40);
  poll("VLC1", "PhaseAPower", 13);
  // The status word has one bit per cause: 1 for the BMS offline, 2 for the PCS offline, 1 << 6
  // for the PCS fault. BMS loss and fault together give 65, and when the BMS returns 64 is left.
  // SysStatus stays 1 until the whole word is 0.
  run({
      {"PCS lost", pcs("Online", 0),
       {{"VLC1.ActivePower", 0}, {"VLC1.ReactivePower", 0}, {"VLC1.PhaseAPower", 0}, {"VLC1.SysStatusWord", 2},
        {"VLC1.SysStatus", 1}},
       zeroed},
      {"PCS back", pcs("Online", 1), {{"VLC1.SysStatusWord", 0}, {"VLC1.SysStatus", 0}}},
      {"BMS lost", bms("Online", 0), {{"VLC1.SysStatusWord", 1}, {"VLC1.SysStatus", 1}}, zeroed},
      {"a PCS fault on top", pcs("DevFault", 1), {{"VLC1.SysStatusWord", 1 | 1 << 6}}},
      {"BMS back: the fault stays", bms("Online", 1), {{"VLC1.SysStatusWord", 1 << 6}, {"VLC1.SysStatus", 1}}},
      {"", pcs("DevFault", 0), {{"VLC1.SysStatusWord", 0}, {"VLC1.SysStatus", 0}}},
  });
  EXPECT_GE(business("[虚拟从机]系统状态异常->触发，触发源:VLC1.PCS.Online"), 1);
}

TEST_F(VlcProtect, MeasurementsAndMaximumPowers) {
  // The power is current times voltage over 1000, worked out again when either arrives. The value
  // just polled is cut to an integer and the other is read with its fraction: 768.9 gives 100 *
  // 768 / 1000 = 76.8, while 50.7 A gives 768.9 * 50 / 1000 = 38.445. The first current gives 0,
  // as no voltage has been polled yet.
  run({
      {"SOC", bms("SOC", 47.5), {{"VLC1.SOC", 47.5}}},
      {"SOH", bms("SOH", 98), {{"VLC1.SOH", 98}}},
      {"power", pcs("ActivePower", -33.25), {{"VLC1.ActivePower", -33.25}}},
      {"reactive power", pcs("ReactivePower", 4), {{"VLC1.ReactivePower", 4}}},
      {"current first", bms("RackMaxChargeCur", 100.0), {{"VLC1.MaxChargePower", 0}}},
      {"the voltage cut to 768", bms("RackVoltage", 768.9), {{"VLC1.MaxChargePower", 76.8}}},
      {"the current cut to 50, the voltage read as it is", bms("RackMaxDisChaCur", 50.7),
       {{"VLC1.MaxDischaPower", 768.9 * 50 / 1000}}},
  });
}

TEST_F(VlcProtect, FireTripsTheVlcForAboutASecond) {
  // The pulse thread sleeps 0.9 s and 0.2 s on the injected clock.
  auto trip_reads = [this](double want) {
    // The pulse thread only queues its writes, so each try pumps them before it reads the tag.
    return vb::test::eventually([&] {
      pump();
      return tag("VLC1.Trip") == want;
    });
  };
  auto clock = site_.clock.clock;
  // Takes a running pulse through both of its sleeps. The clock may move only when the thread is
  // asleep: an earlier advance would be over before the sleep began, and the thread would go on
  // waiting.
  auto pulse_ends = [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(900);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(200);
    ASSERT_TRUE(vb::test::eventually([] { return vb::group::vlc_trip_pulses_running() == 0; }));
  };
  poll("VLC1", "Fire", 1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(trip_reads(1));
  clock->advance(900);
  // The second sleeper shows that the thread has passed the 0.9 s and begun the 0.2 s. Trip is
  // still 1 there, so it falls only after 1.1 s in all.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  pump();
  EXPECT_EQ(tag("VLC1.Trip"), 1) << "held past 0.9 s";
  clock->advance(200);
  EXPECT_TRUE(trip_reads(0));
  ASSERT_TRUE(vb::test::eventually([] { return vb::group::vlc_trip_pulses_running() == 0; }));
  poll("VLC1", "Fire", 1);  // no change: no second pulse
  // A second pulse would be asleep on the clock by its first step; with no sleeper and no advance,
  // none is under way.
  EXPECT_EQ(clock->sleepers(), 0);
  // A linkage rule's target: the member before the first point.
  vlc_do_trip("VLC1.STRIP");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(trip_reads(1));
  pulse_ends();
  EXPECT_TRUE(trip_reads(0));
  // No member VLCX: the pulse goes to a device that does not exist.
  const int refused = site_.program("VLCX.STRIP");
  vlc_do_trip("VLCX.STRIP");
  pulse_ends();
  EXPECT_TRUE(vb::test::eventually([&] { return site_.program("VLCX.STRIP") >= refused + 2; }))
      << "both writes of the pulse refused";
  pump();
  // The pulse for the unknown member must not fall back on VLC1, whose Trip stays 0.
  EXPECT_EQ(tag("VLC1.Trip"), 0);
}
