// The fast-stop protections, cycle by cycle: a BMS, PCS or "EMS" value
// arrives (polled, so the registered callbacks run), the clock moves or a
// main-loop step runs, then the words, the "EMS" result tags, the zero power
// requests and the business lines are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/protected_site.h"
#include "ems/protections.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/cycle_table.h"

using vb::test::call;
using vb::test::CabinetSite;
using vb::test::float_value;
using vb::test::int_value;
using vb::test::PeDevice;
using vb::test::Protected;
using vb::test::Writes;

namespace {

constexpr uint32_t bit(int n) { return 1u << n; }

// One side of the battery as the tests see it.
struct SideView {
  uint32_t (*word)();
  const char *flag;
  const char *triggered;  // the business text up to the source
  const char *released;
};
const SideView kCharge{vb::ems::charge_prohibit_word, "ProhibiteCha", "[单柜]EMS禁充->触发，触发源:BMS.SOC",
                       "[单柜]EMS禁充->解除"};
const SideView kDischarge{vb::ems::discharge_prohibit_word, "ProhibiteDisc", "[单柜]EMS禁放->触发，触发源:BMS.SOC",
                          "[单柜]EMS禁放->解除"};

struct SocCycle {
  int dod;  // "EMS.EnProtectDOD"
  double soc;
  bool prohibited;
  int zero_requests;  // so far
  int triggered;      // business lines so far
  int released;
};

void run_soc(Protected &c, const SideView &side, const std::vector<SocCycle> &cycles) {
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const SocCycle &k = cycles[i];
    SCOPED_TRACE("cycle " + std::to_string(i) + ": SOC " + std::to_string(k.soc));
    c.set_ems("EnProtectDOD", k.dod);
    c.feed("BMS", "SOC", k.soc);
    EXPECT_EQ((side.word() & bit(0)) != 0, k.prohibited);
    EXPECT_EQ(c.ems_value(side.flag), k.prohibited ? 1 : 0);
    EXPECT_EQ(c.zero_requests(), k.zero_requests);
    EXPECT_EQ(c.business(side.triggered), k.triggered);
    EXPECT_EQ(c.business(side.released), k.released);
  }
}

// The cell-voltage settings of the tests, restored afterwards.
class CellVoltageSettings {
 public:
  explicit CellVoltageSettings(int delay_s)
      : max_(g_usercfg_variant.SingleMaxVoltage),
        max_err_(g_usercfg_variant.SingleMaxVoltageErr),
        min_(g_usercfg_variant.SingleMinVoltage),
        min_err_(g_usercfg_variant.SingleMinVoltageErr),
        delay_(g_usercfg_variant.SingleVoltageTime) {
    g_usercfg_variant.SingleMaxVoltage = 4.2f;  // 4200 mV, recovered below 4000
    g_usercfg_variant.SingleMaxVoltageErr = 0.2f;
    g_usercfg_variant.SingleMinVoltage = 2.5f;  // 2500 mV, recovered above 2700
    g_usercfg_variant.SingleMinVoltageErr = 0.2f;
    g_usercfg_variant.SingleVoltageTime = delay_s;
  }
  ~CellVoltageSettings() {
    g_usercfg_variant.SingleMaxVoltage = max_;
    g_usercfg_variant.SingleMaxVoltageErr = max_err_;
    g_usercfg_variant.SingleMinVoltage = min_;
    g_usercfg_variant.SingleMinVoltageErr = min_err_;
    g_usercfg_variant.SingleVoltageTime = delay_;
  }

 private:
  float max_, max_err_, min_, min_err_;
  int delay_;
};

bool cell_bit(uint32_t word) { return (word & bit(5)) != 0; }

// The active set-point the PCS received last among the writes (NAN: none).
double act_pow_set(const Writes &w) {
  double v = NAN;
  for (const auto &x : w)
    if (x.tag == "ActPowSet") v = x.value;
  return v;
}

}  // namespace

// ---- charge and discharge prohibitions ---------------------------------------------------------

TEST(ProtectionsCharge, SocAtSocmaxProhibitsWithOneZeroRequestUntilBelowTheBand) {
  Protected c;
  c.soc_limits(95, 5, 0, 0);
  run_soc(c, kCharge,
          {
              {1, 92, false, 0, 0, 0},   // inside the band after a start: released
              {1, 94.9, false, 0, 0, 0},
              {1, 95, true, 1, 1, 0},    // exactly SOCmax
              {1, 98, true, 1, 1, 0},    // still there: no second request, no second line
              {1, 90, true, 1, 1, 0},    // 90 is not below 95 - 5
              {1, 89.9, false, 1, 1, 1},
              {1, 89.9, false, 1, 1, 1},
              {1, 96, true, 2, 2, 1},    // the same cause again is a new transition
              {0, 96, false, 2, 2, 2},   // DOD protection off releases
              {1, 96, true, 3, 3, 2},
          });
}

TEST(ProtectionsDischarge, SocAtSocminProhibitsUntilAboveTheBand) {
  Protected c;
  c.soc_limits(100, 0, 10, 5);
  run_soc(c, kDischarge,
          {
              {1, 12, false, 0, 0, 0},
              {1, 10.1, false, 0, 0, 0},
              {1, 10, true, 1, 1, 0},  // exactly SOCmin
              {1, 3, true, 1, 1, 0},
              {1, 15, true, 1, 1, 0},  // 15 is not above 10 + 5
              {1, 15.1, false, 1, 1, 1},
              {1, 9, true, 2, 2, 1},
              {0, 9, false, 2, 2, 2},
          });
}

TEST(ProtectionsCharge, BmsWarningsCountOnlyWithBmsAlarmsOn) {
  struct Cycle {
    int alarms;  // "EMS.EnBmsAlarm"
    const char *dev;
    const char *tag;
    int value;
    uint32_t charge, discharge;
  };
  const Cycle cycles[] = {
      {0, "BMS", "CellVolHighWarn2", 1, 0, 0},
      {1, "BMS", "CellVolHighWarn2", 1, bit(1), 0},
      {1, "BMS", "RackVolHighWarn3", 1, bit(1) | bit(4), 0},
      {1, "BMS", "CellVolLowWarn3", 1, bit(1) | bit(4), bit(2)},
      {1, "BMS", "RackVolLowWarn2", 1, bit(1) | bit(4), bit(2) | bit(3)},
      {1, "BMS", "CellVolHighWarn2", 2, bit(4), bit(2) | bit(3)},  // only 1 is a warning
      {1, "EMS", "UserStopCha1", 1, bit(4) | bit(6), bit(2) | bit(3)},
      {1, "BMS", "CellVolHighWarn3", 1, bit(2) | bit(4) | bit(6), bit(2) | bit(3)},
      // Alarms off: the side the tag feeds drops all four warnings, other causes stay.
      {0, "BMS", "CellVolHighWarn3", 0, bit(6), bit(2) | bit(3)},
      {0, "BMS", "RackVolLowWarn3", 1, bit(6), 0},
  };
  Protected c;
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.tag) + "=" + std::to_string(k.value) + " alarms " + std::to_string(k.alarms));
    c.set_ems("EnBmsAlarm", k.alarms);
    c.feed(k.dev, k.tag, k.value);
    EXPECT_EQ(vb::ems::charge_prohibit_word(), k.charge);
    EXPECT_EQ(vb::ems::discharge_prohibit_word(), k.discharge);
    EXPECT_EQ(c.ems_value("ProhibiteCha"), k.charge != 0 ? 1 : 0);
    EXPECT_EQ(c.ems_value("ProhibiteDisc"), k.discharge != 0 ? 1 : 0);
  }
  EXPECT_EQ(c.business("[单柜]EMS禁充->触发，触发源:BMS.CellVolHighWarn2"), 1);
  EXPECT_EQ(c.business("[单柜]EMS禁放->触发，触发源:BMS.CellVolLowWarn3"), 1);
  EXPECT_EQ(c.business("[单柜]EMS禁放->解除"), 1);
  EXPECT_EQ(c.business("[单柜]EMS禁充->解除"), 0);
  EXPECT_EQ(c.zero_requests(), 3) << "one per word entering its stop: charge, system (the level-3 warnings), discharge";
}

TEST(ProtectionsCharge, UserStopsShareOneBitAndLogEachTransitionOnce) {
  struct Cycle {
    const char *tag;
    int value;
    uint32_t charge, discharge;
    int charge_triggered, charge_released, discharge_triggered, discharge_released;
  };
  const Cycle cycles[] = {
      {"UserStopCha1", 1, bit(6), 0, 1, 0, 0, 0},
      {"UserStopCha2", 0, 0, 0, 1, 1, 0, 0},  // releases though UserStopCha1 still reads 1
      {"UserStopCha3", 1, bit(6), 0, 2, 1, 0, 0},
      {"UserStopCha3", 2, 0, 0, 2, 2, 0, 0},  // only 1 stops
      {"UserStopDisCha2", 1, 0, bit(7), 2, 2, 1, 0},
      {"UserStopDisCha1", 0, 0, 0, 2, 2, 1, 1},
  };
  Protected c;
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.tag) + "=" + std::to_string(k.value));
    for (int again = 0; again < 2; ++again) {  // a repeated write changes nothing
      c.feed("EMS", k.tag, k.value);
      EXPECT_EQ(vb::ems::charge_prohibit_word(), k.charge);
      EXPECT_EQ(vb::ems::discharge_prohibit_word(), k.discharge);
      EXPECT_EQ(c.ems_value("ProhibiteCha"), k.charge != 0 ? 1 : 0);
      EXPECT_EQ(c.ems_value("ProhibiteDisc"), k.discharge != 0 ? 1 : 0);
      EXPECT_EQ(c.business("[单柜]EMS禁充->触发，触发源:EMS.UserStopCha"), k.charge_triggered);
      EXPECT_EQ(c.business("[单柜]EMS禁充->解除"), k.charge_released);
      EXPECT_EQ(c.business("[单柜]EMS禁放->触发，触发源:EMS.UserStopDisCha"), k.discharge_triggered);
      EXPECT_EQ(c.business("[单柜]EMS禁放->解除"), k.discharge_released);
    }
  }
  EXPECT_EQ(c.zero_requests(), 3);
}

// ---- cell voltages -------------------------------------------------------------------------------

TEST(ProtectionsCellVoltage, WithoutDelayTripsAtTheLimitAndClearsTheAlarmOnlyWhenBothSidesRecovered) {
  struct Cycle {
    bool poll;  // false: the BMS only reports it (no callback)
    const char *tag;
    int mv;
    bool charge, discharge;
    int alarm;  // "EMS.CellThresholdAlarm"
  };
  const Cycle cycles[] = {
      {true, "RackMaxVoltage", 4199, false, false, 0},
      {true, "RackMaxVoltage", 4200, true, false, 1},  // the limit: 4.2 V is 4200 mV
      {true, "RackMaxVoltage", 4100, true, false, 1},  // inside the band
      {true, "RackMaxVoltage", 4000, true, false, 1},  // not below 4200 - 200
      {false, "RackMinVoltage", 2650, true, false, 1},
      {true, "RackMaxVoltage", 3999, false, false, 1},  // recovered, but the lowest cell is not
      {true, "RackMinVoltage", 2700, false, false, 1},  // not above 2500 + 200
      {true, "RackMinVoltage", 2701, false, false, 0},
      {true, "RackMinVoltage", 2500, false, true, 1},
      {true, "RackMaxVoltage", 4300, true, true, 1},
      {true, "RackMinVoltage", 2800, true, false, 1},  // the highest cell is still over
      {true, "RackMaxVoltage", 3000, false, false, 0},
  };
  CellVoltageSettings settings(0);
  Protected c;
  c.set_ems("enSingleVoltage", 1);
  c.report("BMS", "RackMinVoltage", 3000);
  c.report("BMS", "RackMaxVoltage", 3300);
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.tag) + "=" + std::to_string(k.mv));
    if (k.poll)
      c.feed("BMS", k.tag, k.mv);
    else
      c.report("BMS", k.tag, k.mv);
    EXPECT_EQ(cell_bit(vb::ems::charge_prohibit_word()), k.charge);
    EXPECT_EQ(cell_bit(vb::ems::discharge_prohibit_word()), k.discharge);
    EXPECT_EQ(c.ems_value("CellThresholdAlarm"), k.alarm);
  }
  EXPECT_EQ(c.business("[单柜]EMS禁充->触发，触发源:BMS.RackMaxVoltage"), 2);
}

namespace {

// One cell-voltage reading and what both sides make of it.
struct CellCycle {
  const char *tag;
  double value;
  int online;  // "BMS.Online"
  bool charge, discharge;
  int alarm;     // "EMS.CellThresholdAlarm"
  int volts;     // "taken as volts" lines so far
  int refused;   // "refused" lines so far
};

void run_cell_cycles(Protected &c, const std::vector<CellCycle> &cycles) {
  std::vector<vb::test::CycleRow> rows;
  for (const CellCycle &k : cycles) {
    rows.push_back({std::string(k.tag) + "=" + std::to_string(k.value) + (k.online ? "" : " off line"), 0,
                    [k](CabinetSite &s) {
                      s.report("BMS", "Online", k.online);
                      static_cast<Protected &>(s).feed("BMS", k.tag, k.value);
                    },
                    nullptr,
                    {{"EMS.CellThresholdAlarm", k.alarm}},
                    [k](CabinetSite &s, const Writes &) {
                      EXPECT_EQ(cell_bit(vb::ems::charge_prohibit_word()), k.charge);
                      EXPECT_EQ(cell_bit(vb::ems::discharge_prohibit_word()), k.discharge);
                      EXPECT_EQ(s.program("while the BMS is on line: taken as volts"), k.volts);
                      EXPECT_EQ(s.program("while the BMS is on line: neither volts nor millivolts"), k.refused);
                    }});
  }
  vb::test::run_cycles(c, rows);
}

}  // namespace

// A cell voltage in volts (below 10 from a BMS on line, a template whose
// unit or scale is wrong) is scaled to millivolts, so an over-voltage in
// volts trips and a recovered cell in volts recovers; one that can be
// neither (from 10 up to 1000, or negative) is refused and counts as beyond
// the limit. Each is said once per episode and tag.
TEST(ProtectionsCellVoltage, AValueInVoltsIsScaledAndOneInNoUnitIsRefused) {
  CellVoltageSettings settings(0);
  Protected c;
  c.set_ems("enSingleVoltage", 1);
  c.report("BMS", "RackMinVoltage", 3000);
  c.report("BMS", "RackMaxVoltage", 3300);
  run_cell_cycles(c, {
      {"RackMaxVoltage", 3, 1, false, false, 0, 1, 0},        // 3000 mV
      {"RackMaxVoltage", 5, 1, true, false, 1, 1, 0},         // 5000 mV: over the limit (not 5 mV)
      {"RackMaxVoltage", 3900, 1, false, false, 0, 1, 0},     // back, the lowest cell too
      {"RackMinVoltage", 2, 1, false, true, 1, 2, 0},         // 2000 mV
      {"RackMinVoltage", 3, 1, false, false, 0, 2, 0},        // 3000 mV: back (not still 3 mV)
      {"RackMaxVoltage", 500, 1, true, false, 1, 2, 1},       // no unit: refused, beyond the limit
      {"RackMaxVoltage", 500, 1, true, false, 1, 2, 1},       // once per episode
      {"RackMinVoltage", 3000, 1, true, false, 1, 2, 1},      // the highest cell is still over
      {"RackMaxVoltage", 3900, 1, false, false, 0, 2, 1},
      {"RackMaxVoltage", -1, 1, true, false, 1, 2, 2},        // a negative one: a new episode
      {"RackMaxVoltage", 3, 0, false, false, 0, 2, 2},        // off line: taken as it comes
      {"RackMaxVoltage", 3900, 1, false, false, 0, 2, 2},
  });
}

TEST(ProtectionsCellVoltage, OffOrInAMicrogridCabinetTheCellVoltageDoesNotProhibit) {
  CellVoltageSettings settings(0);
  Protected c;
  c.set_ems("enSingleVoltage", 1);
  c.feed("BMS", "RackMaxVoltage", 4300);
  ASSERT_TRUE(cell_bit(vb::ems::charge_prohibit_word()));
  c.set_ems("enSingleVoltage", 0);
  c.feed("BMS", "RackMaxVoltage", 4400);
  EXPECT_FALSE(cell_bit(vb::ems::charge_prohibit_word())) << "switching the check off releases";
  EXPECT_EQ(c.ems_value("CellThresholdAlarm"), 0);
  c.set_ems("enSingleVoltage", 1);
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_AC;
  c.feed("BMS", "RackMaxVoltage", 4500);
  EXPECT_FALSE(cell_bit(vb::ems::charge_prohibit_word()));
  EXPECT_EQ(c.ems_value("ProhibiteCha"), 0);
}

TEST(ProtectionsCellVoltage, WithADelayOnlyAVoltageThatStaysOverTheLimitTripsThroughTheMainLoop) {
  struct Cycle {
    int advance_s;
    const char *tag;  // polled with mv; null: the main loop's check_voltage_time_std
    int mv;
    bool charge, discharge;
  };
  const Cycle cycles[] = {
      {0, "RackMaxVoltage", 4250, false, false},  // the delay starts
      {9, nullptr, 0, false, false},
      {0, "RackMaxVoltage", 3999, false, false},  // back below the recovery level after 9 s
      {5, nullptr, 0, false, false},              // never trips
      {0, "RackMaxVoltage", 4250, false, false},
      {5, "RackMaxVoltage", 4300, false, false},  // a running delay is not restarted
      {4, nullptr, 0, false, false},
      {1, nullptr, 0, true, false},  // 10 s over the limit
      {1, nullptr, 0, true, false},
      {0, "RackMaxVoltage", 4100, true, false},  // inside the band: stays
      {0, "RackMaxVoltage", 3999, false, false},
      {30, nullptr, 0, false, false},
      {0, "RackMinVoltage", 2400, false, false},
      {9, "RackMinVoltage", 2600, false, false},  // inside the band: the delay runs on
      {1, nullptr, 0, false, true},
      {0, "RackMinVoltage", 2701, false, false},
  };
  CellVoltageSettings settings(10);
  Protected c;
  c.set_ems("enSingleVoltage", 1);
  c.report("BMS", "RackMinVoltage", 3000);
  c.report("BMS", "RackMaxVoltage", 3300);
  int t = 0;
  for (const Cycle &k : cycles) {
    t += k.advance_s;
    SCOPED_TRACE("t=" + std::to_string(t) + " " + (k.tag ? k.tag : "check"));
    c.advance_s(k.advance_s);
    if (k.tag != nullptr)
      c.feed("BMS", k.tag, k.mv);
    else
      check_voltage_time_std();
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(cell_bit(vb::ems::charge_prohibit_word()), k.charge);
    EXPECT_EQ(cell_bit(vb::ems::discharge_prohibit_word()), k.discharge);
    EXPECT_EQ(c.ems_value("CellThresholdAlarm"), k.charge || k.discharge ? 1 : 0);
  }
  EXPECT_EQ(c.zero_requests(), 2);
}

// A BMS whose template gives the cell voltages as decimals in volts: each
// is read as a double (3.65 V is 3650 mV, not 3), on both sides and for the
// other side's reading that clears the shared alarm. (A suite of its own:
// the fixture's "BMS" lives for the process with its first template.)
TEST(ProtectionsCellVoltageInDecimalVolts, EachReadingIsADoubleOnBothSides) {
  PeDevice bms = vb::test::bms_device();
  bms.tags["RackMaxVoltage"] = "float";
  bms.tags["RackMinVoltage"] = "float";
  CellVoltageSettings settings(0);
  Protected c({vb::test::pcs_device("PCS"), bms});
  c.set_ems("enSingleVoltage", 1);
  c.report("BMS", "RackMinVoltage", 3.1);
  c.report("BMS", "RackMaxVoltage", 3.3);
  run_cell_cycles(c, {
      {"RackMaxVoltage", 4.19, 1, false, false, 0, 1, 0},
      {"RackMaxVoltage", 4.25, 1, true, false, 1, 1, 0},    // 4250 mV (not 4)
      {"RackMaxVoltage", 4.05, 1, true, false, 1, 1, 0},    // inside the band
      {"RackMaxVoltage", 3.95, 1, false, false, 0, 2, 0},   // back; the lowest, 3.1 V, is 3100 mV (not 3)
      {"RackMinVoltage", 2.45, 1, false, true, 1, 2, 0},    // 2450 mV
      {"RackMinVoltage", 2.75, 1, false, false, 0, 2, 0},   // back; the highest, 3.95 V, too
      // Not a number from a BMS on line: the protection cannot read its
      // state, so the reading counts as beyond the limit.
      {"RackMinVoltage", NAN, 1, false, true, 1, 2, 1},
      {"RackMinVoltage", 2.75, 1, false, false, 0, 2, 1},   // a reading again: back
  });
}

// ---- system state -------------------------------------------------------------------------------

TEST(ProtectionsSystemState, SourcesSetTheirBitsAndTheWordLeaving0AsksForZeroPowerOnce) {
  struct Cycle {
    int alarms;
    const char *dev;
    const char *tag;
    int value;
    uint32_t word;
    int zero_requests;
    double powers;  // the "EMS" power readings
  };
  const Cycle cycles[] = {
      {1, "PCS", "DevFault", 1, bit(6), 1, 12},
      {1, "PCS", "TotalFailure", 1, bit(6) | bit(7), 1, 12},
      {1, "PCS", "DevFault", 0, bit(7), 1, 12},
      {1, "PCS", "TotalFailure", 0, 0, 1, 12},
      {1, "PCS", "Online", 0, bit(16), 2, 0},  // offline: the readings are zeroed
      {1, "PCS", "Online", 0, bit(16), 2, 0},  // refreshed again: no second request
      {1, "PCS", "Online", 1, 0, 2, 0},
      {1, "BMS", "Online", 0, bit(17), 3, 0},
      {0, "BMS", "Online", 1, 0, 3, 0},           // BMS alarms off: the BMS's presence still counts
      {0, "BMS", "Online", 0, bit(17), 4, 0},     // an off-line BMS stops the cabinet in any case
      {0, "BMS", "CellVolHighWarn3", 1, bit(17), 4, 0},  // but no alarm is set
      {1, "BMS", "Online", 1, 0, 4, 0},
      {1, "EMS", "UserStop2", 1, bit(9), 5, 0},
      {1, "EMS", "UserStop2", 0, 0, 5, 0},
  };
  Protected c;
  for (const char *p : {"ActivePower", "ReactivePower", "PhaseAPower", "PhaseBPower", "PhaseCPower"})
    c.set_ems(p, 12);
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.dev) + "." + k.tag + "=" + std::to_string(k.value));
    c.set_ems("EnBmsAlarm", k.alarms);
    c.feed(k.dev, k.tag, k.value);
    EXPECT_EQ(vb::ems::system_status_word(), k.word);
    EXPECT_EQ(c.ems_value("SysStatusWord"), k.word);
    EXPECT_EQ(c.ems_value("SysStatus"), k.word != 0 ? 1 : 0);
    EXPECT_EQ(c.zero_requests(), k.zero_requests);
    for (const char *p : {"ActivePower", "ReactivePower", "PhaseAPower", "PhaseBPower", "PhaseCPower"})
      EXPECT_EQ(c.ems_value(p), k.powers) << p;
  }
  EXPECT_EQ(c.program("enableBmsAlarm is not true, nod:BMS.CellVolHighWarn3, val:1"), 1);
}

TEST(ProtectionsSystemState, EachSourceOwnsItsBit) {
  struct Source {
    const char *name;
    int bit;
    int on, off;  // values that set and clear it
  };
  const Source sources[] = {
      {"BMS.CellVolHighWarn3", 0, 1, 0}, {"BMS.RackVolHighWarn3", 1, 2, 0}, {"BMS.CellVolLowWarn3", 2, 1, 0},
      {"BMS.RackVolLowWarn3", 3, 1, 0},  {"EMS.IoProtect", 4, 1, 0},        {"EMS.MeterError", 5, 1, 0},
      {"PCS.DevFault", 6, 7, 0},         {"PCS.TotalFailure", 7, 1, 0},     {"EMS.UserStop1", 8, 1, 0},
      {"EMS.UserStop2", 9, 1, 0},        {"EMS.UserStop3", 10, 1, 0},       {"EMS.TempCtrlErr", 11, 1, 0},
      {"EMS.AllFire", 12, 1, 0},         {"EMS.EmsConnectState", 13, 1, 0}, {"EMS.G100LockState", 14, 1, 0},
      {"EMS.LcSysStatus", 15, -1, 0},    {"PCS.Online", 16, 0, 1},          {"BMS.Online", 17, 0, 1},
  };
  Protected c;
  c.set_ems("EnBmsAlarm", 1);
  for (const Source &s : sources) {
    SCOPED_TRACE(s.name);
    call(fast_stop_system_state_cb, s.name, int_value(s.on));
    EXPECT_EQ(vb::ems::system_status_word(), bit(s.bit));
    call(fast_stop_system_state_cb, s.name, float_value(s.off));
    EXPECT_EQ(vb::ems::system_status_word(), 0u);
  }
}

// ---- DOD --------------------------------------------------------------------------------------------

TEST(ProtectionsDod, TheSocCallbackMirrorsSocAndSohAndLimitsTheBms) {
  struct Cycle {
    int dod;
    double soc;
    int limited;  // "EMS.BmsLimited"
  };
  const Cycle cycles[] = {
      {1, 50, 0},   {1, 95, 1},   {1, 91, 1}, {1, 89.9, 0}, {1, 10, 1}, {1, 15, 1}, {1, 15.1, 0},
      {1, 97, 1},
      {0, 50, 0},  // off: no limit, and the state is kept
      {1, 92, 1},  // still above the band: the kept state limits again
      {1, 80, 0},
  };
  Protected c;
  c.soc_limits(95, 5, 10, 5);
  for (const Cycle &k : cycles) {
    SCOPED_TRACE("SOC " + std::to_string(k.soc) + " DOD " + std::to_string(k.dod));
    c.set_ems("EnProtectDOD", k.dod);
    c.feed("BMS", "SOC", k.soc);
    EXPECT_EQ(c.ems_value("BmsLimited"), k.limited);
    EXPECT_DOUBLE_EQ(c.ems_value("SOC"), k.soc);
  }
  c.feed("BMS", "SOH", 87.6);
  EXPECT_EQ(c.ems_value("SOH"), 87);
}

TEST(ProtectionsDod, ThePlanLimitsKeepTheCallersStateWithTheirBands) {
  struct Cycle {
    int dod;
    double soc;
    int result, state;
  };
  const Cycle cycles[] = {
      {1, 50, 0, 0},   {1, 90, 1, 1},   {1, 85, 1, 1}, {1, 84.9, 0, 0}, {1, 20, 2, 2}, {1, 23, 2, 2},
      {1, 23.1, 0, 0}, {1, 95, 1, 1},
      {0, 50, 0, 1},  // off: 0, the state left alone
      {1, 86, 1, 1},   {1, 84, 0, 0},
  };
  Protected c;
  c.soc_limits(0, 5, 0, 3);  // the plan gives the limits, the settings their bands
  key_info_t key;
  key.socup = 90;
  key.soclower = 20;
  int state = 0;
  for (const Cycle &k : cycles) {
    SCOPED_TRACE("SOC " + std::to_string(k.soc) + " DOD " + std::to_string(k.dod));
    c.set_ems("EnProtectDOD", k.dod);
    EXPECT_EQ(logic_dod_protect(&key, &state, k.soc), k.result);
    EXPECT_EQ(state, k.state);
  }
}

// ---- temperature control, DC voltage, power limits --------------------------------------------------

TEST(ProtectionsTemperature, CoolingFaultsMakeTheTemperatureErrorThatStopsTheSystem) {
  struct Cycle {
    const char *tag;
    int value;
    int word;
    int err;  // "EMS.TempCtrlErr", which feeds bit 11 of the system word
  };
  const Cycle cycles[] = {
      {"AIRCOND.Online", 1, 0, 0},
      {"AIRCOND.Online", 0, 1, 1},
      {"LIQUID_COOLING.FaultWarning", 1, 9, 1},
      {"AIRCOND.Online", 1, 8, 1},
      {"LIQUID_COOLING.FaultWarning", 2, 0, 0},  // only 1 is a fault
      {"AIRCOND.FaultWarning", 1, 2, 1},
      {"LIQUID_COOLING.Online", 0, 6, 1},
      {"AIRCOND.FaultWarning", 0, 4, 1},
      {"LIQUID_COOLING.Online", 1, 0, 0},
  };
  Protected c;
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.tag) + "=" + std::to_string(k.value));
    call(fast_stop_temp_ctrl_cb, k.tag, int_value(k.value));
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(c.program("fast stop temp_ctrl [nod:" + std::string(k.tag) + "] -> [" + std::to_string(k.word) + "]"),
              1);
    EXPECT_EQ(c.ems_value("TempCtrlErr"), k.err);
    EXPECT_EQ(vb::ems::system_status_word(), k.err ? bit(11) : 0u);
  }
}

TEST(ProtectionsDcVoltage, BelowFiftyVoltsIsLow) {
  const std::pair<double, int> cycles[] = {{49.9, 1}, {50, 0}, {0.5, 1}, {812.4, 0}};
  Protected c;
  for (const auto &[volts, low] : cycles) {
    SCOPED_TRACE(volts);
    c.feed("BMS", "RackVoltage", volts);
    EXPECT_EQ(c.ems_value("DcTotalVolLow"), low);
  }
}

TEST(ProtectionsMaxPower, VoltageTimesCurrentInSinglePrecision) {
  struct Cycle {
    const char *tag;
    double value;
    float charge, discharge;  // kW
  };
  const Cycle cycles[] = {
      {"RackMaxChargeCur", 100.7, 0.0f, 0.0f},  // no voltage yet
      {"RackVoltage", 750.3, 750.3f * 100.7f / 1000, 0.0f},
      {"RackMaxDisChaCur", 80.9, 750.3f * 100.7f / 1000, 750.3f * 80.9f / 1000},
      {"RackVoltage", 761.1, 761.1f * 100.7f / 1000, 761.1f * 80.9f / 1000},
  };
  Protected c;
  for (const Cycle &k : cycles) {
    SCOPED_TRACE(std::string(k.tag) + "=" + std::to_string(k.value));
    c.feed("BMS", k.tag, k.value);
    EXPECT_DOUBLE_EQ(c.ems_value("MaxChargePower"), static_cast<double>(k.charge));
    EXPECT_DOUBLE_EQ(c.ems_value("MaxDischaPower"), static_cast<double>(k.discharge));
  }
  call(fast_charge_max_power_cb, "BMS.RackCurrent", float_value(50));
  ASSERT_TRUE(c.settled());
  EXPECT_EQ(c.ems_value("MaxChargePower"), 0) << "another tag gives neither voltage nor current";
}

// ---- fire --------------------------------------------------------------------------------------------

namespace {

// A fire cycle: what happened, then "EMS.AllFire" and whether the fire
// protection acted (trip, manual mode, zero set power) in this cycle.
struct FireCycle {
  int advance_s;
  const char *step;  // "loss", "back", "check" or "<tag>=<value>" of an "EMS" tag
  int all_fire;
  bool acted;
};

void run_fire(Protected &c, const std::vector<FireCycle> &cycles) {
  int t = 0;
  for (const FireCycle &k : cycles) {
    t += k.advance_s;
    SCOPED_TRACE("t=" + std::to_string(t) + " " + k.step);
    c.set_ems("ControlMode", 1);
    c.set_ems("SetPower", 30, TYPE_TAG_FLOAT);
    c.advance_s(k.advance_s);
    const std::string step = k.step;
    if (step == "loss" || step == "back") {
      c.feed("EMS", "EMSPower", step == "loss" ? 1 : 0);
    } else if (step == "check") {
      check_fire_after_power_loss();
    } else {
      const std::size_t eq = step.find('=');
      c.feed("EMS", step.substr(0, eq), std::stod(step.substr(eq + 1)));
    }
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(c.ems_value("AllFire"), k.all_fire);
    if (k.acted) ++c.trips;
    EXPECT_EQ(c.ems_value("ControlMode"), k.acted ? 0 : 1);
    EXPECT_EQ(c.ems_value("SetPower"), k.acted ? 0 : 30);
    EXPECT_EQ((vb::ems::system_status_word() & bit(12)) != 0, k.all_fire != 0);
  }
}

}  // namespace

TEST(ProtectionsFire, TheSameFireWordTripsOnce) {
  Protected c;
  run_fire(c, {
                  {0, "ExFire=1", 1, true},
                  {0, "EnIoProtect=0", 1, false},
                  {0, "Fire=1", 1, false},  // local fire ignored without IO protection
                  {0, "Fire=0", 1, false},
                  {0, "EnIoProtect=1", 1, false},
                  {0, "Fire=1", 1, true},  // another word
                  {0, "ExFire=0", 1, true},
                  {0, "Fire=0", 0, false},
              });
  // The same word again, as a direct call: already acted upon.
  call(fast_stop_fire_cb, "EMS.ExFire", int_value(1));
  ++c.trips;
  ASSERT_TRUE(c.settled());
  c.set_ems("ControlMode", 1);
  call(fast_stop_fire_cb, "EMS.ExFire", int_value(1));
  ASSERT_TRUE(c.settled());
  EXPECT_EQ(c.ems_value("ControlMode"), 1);
  EXPECT_EQ(c.program("fast stop fast_stop_fire [nod:EMS.ExFire] -> [1]"), 3);
}

TEST(ProtectionsFire, AFireThatRisesInsideTheSupplyLossWindowAndStaysTripsOnceTheWindowEnds) {
  Protected c;
  run_fire(c, {
                  {0, "loss", 0, false},
                  {2, "ExFire=1", 0, false},  // inside the window: ignored
                  {0, "check", 0, false},
                  {2, "check", 0, false},  // 4 s
                  {1, "check", 1, true},   // 5 s: the window is over
                  {1, "check", 1, false},  // once
                  {0, "ExFire=0", 0, false},
              });
  EXPECT_EQ(c.program("ems power change : 1"), 1);
}

TEST(ProtectionsFire, AFireGoneBeforeTheWindowEndsNeverTrips) {
  Protected c;
  run_fire(c, {
                  {0, "loss", 0, false},
                  {1, "ExFire=1", 0, false},
                  {1, "ExFire=0", 0, false},
                  {4, "check", 0, false},
                  {1, "check", 0, false},
              });
}

TEST(ProtectionsFire, TheWindowLastsFiveSecondsOrUntilTheSupplyIsBack) {
  Protected c;
  run_fire(c, {
                  {0, "loss", 0, false},
                  {5, "ExFire=1", 1, true},  // 5 s after the loss the signal counts
                  {0, "ExFire=0", 0, false},
                  {0, "back", 0, false},
                  {0, "loss", 0, false},
                  {1, "EnIoProtect=1", 0, false},
                  {0, "Fire=1", 0, false},
                  {1, "back", 0, false},
                  {0, "check", 1, true},  // the supply is back: the window is over
              });
  EXPECT_EQ(get_pcs_ctrl_var()->power_down_time.load(), 0);
}

TEST(ProtectionsFire, PeerCabinetsReportingFireRaiseTheExternalFire) {
  const std::pair<int, int> cycles[] = {{0, 0}, {2, 1}, {1, 1}, {0, 0}};
  Protected c;
  for (const auto &[peers, fire] : cycles) {
    SCOPED_TRACE(peers);
    lc_fire_cb(peers);
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(c.ems_value("ExFire"), fire);
    EXPECT_EQ(c.ems_value("AllFire"), fire);
  }
  c.trips = 1;
}

// ---- the words as the actuation sees them --------------------------------------------------------------

namespace {

struct RequestCycle {
  int cause;       // the cause's value
  double request;  // kW
  double set_point;
};

// Each cycle: the cause arrives, its tag is then made to read 0 (as before
// the "EMS" channel applied it), and a request follows at once.
void run_requests(Protected &c, const char *dev, const char *cause, const char *tag,
                  const std::vector<RequestCycle> &cycles) {
  c.set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.report("PCS", "RunState", 1);
  for (const RequestCycle &k : cycles) {
    SCOPED_TRACE(std::string(cause) + "=" + std::to_string(k.cause) + " request " + std::to_string(k.request));
    c.feed(dev, cause, k.cause);
    c.set_ems(tag, 0);
    c.apply();
    lc_power_info_t r{k.request, 0, 0, 0, 0};
    set_lc_power(&r);
    EXPECT_EQ(act_pow_set(c.apply()), k.set_point);
  }
}

}  // namespace

TEST(ProtectionsActuation, WithBmsAlarmsOnAWarningGivesZeroSetPointsToTheVeryNextCharge) {
  Protected c;
  c.set_ems("EnBmsAlarm", 1);
  run_requests(c, "BMS", "CellVolHighWarn2", "ProhibiteCha",
               {
                   {0, -50, -50},
                   {1, -50, 0},
                   {1, 50, 50},  // discharging stays allowed
                   {0, -50, -50},
               });
}

TEST(ProtectionsActuation, SysStatus1GivesZeroSetPointsBothWays) {
  Protected c;
  run_requests(c, "PCS", "DevFault", "SysStatus",
               {
                   {0, 50, 50},
                   {1, 50, 0},
                   {1, -50, 0},
                   {0, -50, -50},
               });
}

// ---- concurrency ------------------------------------------------------------------------------------------

TEST(ProtectionsConcurrency, TwoThreadsTogglingTwoBitsOfOneWordLoseNeither) {
  constexpr int kRounds = 1000;
  Protected c;
  c.set_ems("EnBmsAlarm", 1);
  // A third cause held throughout keeps the word away from 0.
  call(fast_stop_charge_tab_cb, "BMS.RackVolHighWarn3", int_value(1));
  ASSERT_TRUE(c.settled());
  std::atomic<int> lost{0};
  std::barrier start(2);
  auto toggle = [&](const char *name, uint32_t mask) {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      call(fast_stop_charge_tab_cb, name, int_value(1));
      if ((vb::ems::charge_prohibit_word() & mask) == 0) ++lost;
      call(fast_stop_charge_tab_cb, name, int_value(0));
      if ((vb::ems::charge_prohibit_word() & mask) != 0) ++lost;
    }
    call(fast_stop_charge_tab_cb, name, int_value(1));
  };
  std::thread a(toggle, "BMS.CellVolHighWarn2", bit(1));
  std::thread b(toggle, "EMS.UserStopCha1", bit(6));
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(vb::ems::charge_prohibit_word(), bit(1) | bit(4) | bit(6));
}

TEST(ProtectionsConcurrency, EnteringAndLeavingTheStopTogetherGivesOneRequestAndOneRelease) {
  constexpr int kRounds = 100;
  Protected c;
  c.set_ems("EnBmsAlarm", 1);
  std::barrier step(3);
  auto cause = [&](const char *name) {
    for (int i = 0; i < kRounds; ++i) {
      step.arrive_and_wait();
      call(fast_stop_charge_tab_cb, name, int_value(1));
      step.arrive_and_wait();
      step.arrive_and_wait();
      call(fast_stop_charge_tab_cb, name, int_value(0));
      step.arrive_and_wait();
    }
  };
  std::thread a(cause, "BMS.CellVolHighWarn2");
  std::thread b(cause, "EMS.UserStopCha1");
  for (int i = 0; i < kRounds; ++i) {
    step.arrive_and_wait();
    step.arrive_and_wait();  // both causes set
    EXPECT_EQ(c.zero_requests(), i + 1);
    c.apply();
    step.arrive_and_wait();
    step.arrive_and_wait();  // both cleared
    EXPECT_EQ(vb::ems::charge_prohibit_word(), 0u);
    EXPECT_EQ(c.business("[单柜]EMS禁充->解除"), i + 1);
  }
  a.join();
  b.join();
  ASSERT_TRUE(c.settled());
  EXPECT_EQ(c.ems_value("ProhibiteCha"), 0) << "the tag shows the last state";
}
