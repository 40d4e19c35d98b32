// Self-diagnosis suites on the cabinet fixture and the manual clock: the
// checks' verdicts and messages, the events of a run, a second start and a
// stop inside the charge suite's long wait. The pings are recorded by a
// stand-in; the real ping is tested with the command client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "logs/event_log.h"
#include "strategy/diagnosis_seams.h"
#include "strategy/self_diagnosis.h"
#include "support/test_support.h"

namespace {

using vb::test::CabinetSite;
using vb::test::PeDevice;

// The stock PCS with three more tags: the two voltages decide "PCS DC voltage" and alarmCnt
// decides "PCS Alarm".
PeDevice diag_pcs() {
  PeDevice d = vb::test::pcs_device("PCS");
  d.tags["DcVoltage"] = "float";
  d.tags["BatteryVol"] = "float";
  d.tags["alarmCnt"] = "int";
  return d;
}
PeDevice diag_bms() {
  PeDevice d = vb::test::bms_device();
  d.tags["alarmCnt"] = "int";
  return d;
}
// Eight inputs, DI0 to DI7. The DiagSite constructor sets them to 0 with a loop bound of 8, so the
// two must change together.
PeDevice dido_device() {
  return {"DIDO", "", vb::test::tags_of({"DI0", "DI1", "DI2", "DI3", "DI4", "DI5", "DI6", "DI7"}), "", "DIDO"};
}
PeDevice ac_device() { return {"AC", "", vb::test::tags_of({"AcOnOff"}), "", "AC"}; }

// The pings the checks asked for, answered for one host.
struct PingLog {
  // Held by fake_ping while it appends. The tests read asked without it, so they may do so only
  // once the run has logged its end.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked;  // host, timeout
  // Compared whole with the pinged host, so a text that matches none of them, such as "none",
  // makes every ping fail.
  std::string answering;
};
// The ping seam is a plain function without a context argument, so fake_ping finds its log through
// this global. That allows one DiagSite at a time.
PingLog *pings = nullptr;

// Answers at once and never sleeps on the clock, so pings add no simulated time to a run.
int fake_ping(const char *host, int timeout_s, std::stop_token) {
  std::lock_guard lk(pings->mu);
  pings->asked.emplace_back(host, timeout_s);
  return pings->answering == host ? 0 : -1;
}
std::string relay_host() { return "relay.example.net"; }
std::string no_host() { return ""; }

// The values seen here: 1 opens a run with the number of checks, 2 reports a finished check as
// "position,total,name", and 4 closes the run as "passed,failed". "10,1" is one failure among
// eleven.
struct Event {
  int value;
  std::string add;
  bool operator==(const Event &) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print events when a comparison
// fails.
void PrintTo(const Event &e, std::ostream *os) { *os << "{" << e.value << ", \"" << e.add << "\"}"; }

// Keeps the diagnosis entries only. The text is copied into the Event, and a null one becomes "",
// so the list does not depend on the log entry afterwards.
int collect(ONE_LOG_INFO *info, void *ctx) {
  if (info->log_code == LOG_CODE_DIAGNOSIS)
    static_cast<std::vector<Event> *>(ctx)->push_back({info->value, info->add ? info->add : ""});
  return 0;
}

// A cabinet at rest that passes every factory check, its event log empty and
// the pings recorded.
class DiagSite {
 public:
  DiagSite() : c({diag_pcs(), diag_bms(), vb::test::meter_device("PCS_METER", "PCS"), dido_device(), ac_device()}) {
    vb::event_log_reset_for_test();
    pings = &ping_log;
    ping_log.answering = "1.1.1.1";
    // Saved before the next line overwrites it; the destructor puts it back for the tests that
    // follow.
    saved_ = vb::strategy::diagnosis_seams();
    vb::strategy::diagnosis_seams() = {relay_host, no_host, fake_ping};
    // The field values outlive a site: every input the checks read is set.
    c.report("BMS", "SOC", 50);
    c.report("BMS", "alarmCnt", 0);
    c.report("PCS", "alarmCnt", 0);
    for (int i = 0; i < 8; ++i) c.report("DIDO", "DI" + std::to_string(i), 0);
    c.report("PCS", "DcVoltage", 750);
    c.report("PCS", "BatteryVol", 750);
    // Sleepers the fixture itself already has on the clock. The count must be taken before a run
    // starts, because drive() and asleep() read anything above it as the run sleeping.
    base_ = c.clock.clock->sleepers();
  }
  // A run still going would lose its seams and its ping log here. The tests declare the suite
  // after the site, so the suite is destroyed first.
  ~DiagSite() {
    vb::strategy::diagnosis_seams() = saved_;
    pings = nullptr;
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    client_get_log_with_offset(-1, 1, get_all_log_num(), collect, &out);
    return out;
  }
  // A stopped run logs no closing event, so this turns true only for a run that went through to
  // its end. The constructor empties the log, so an earlier site's closing event cannot count.
  bool ended() {
    const std::vector<Event> e = events();
    return !e.empty() && e.back().value == 4;
  }
  // Moves the clock a second at a time while the run sleeps, until done()
  // holds; false when the run stopped sleeping first.
  bool drive(const std::function<bool()> &done, int max_s = 1000) {
    // max_s counts simulated seconds. The charge suite needs at least 490 of them, which the
    // default of 1000 covers.
    for (int i = 0; i < max_s; ++i) {
      // Waits in real time until the run is done or asleep, and only then moves the clock.
      // Advancing while the run is still working would let simulated time pass that its next sleep
      // does not count.
      if (!vb::test::eventually([&] { return done() || c.clock.clock->sleepers() > base_; })) return false;
      if (done()) return true;
      c.clock.clock->advance(1000);
    }
    // The last advance may have let the run finish, so the condition is asked once more.
    return done();
  }
  // The run sleeps on the clock.
  bool asleep() {
    return vb::test::eventually([&] { return c.clock.clock->sleepers() > base_; });
  }
  // A whole run of s, its status read at the end.
  std::unique_ptr<cJSON, void (*)(cJSON *)> run(self_diagnosis *s) {
    // EXPECT rather than ASSERT, since the fatal macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(self_diagnosis_start(s), 0);
    EXPECT_TRUE(drive([&] { return ended(); }));
    return {self_diagnosis_get_status(s), cJSON_Delete};
  }

  CabinetSite c;
  PingLog ping_log;

 private:
  vb::strategy::diagnosis_seams_t saved_{};
  int base_ = 0;
};

struct Check {
  int status;
  std::string message;
};
// Finds a check by its name and copies the message, so the result outlives the JSON. An unknown
// name fails the test and gives status -1 instead of dereferencing null.
Check check(const cJSON *status, const char *name) {
  const cJSON *o = nullptr;
  cJSON_ArrayForEach(o, cJSON_GetObjectItem(status, "it")) {
    if (std::string(cJSON_GetObjectItem(o, "name")->valuestring) == name)
      return {cJSON_GetObjectItem(o, "status")->valueint, cJSON_GetObjectItem(o, "message")->valuestring};
  }
  ADD_FAILURE() << "no check " << name;
  return {-1, ""};
}

// Takes ownership of what the factory functions return, so the suite is deleted even when an
// ASSERT leaves the test early.
std::unique_ptr<self_diagnosis> suite(self_diagnosis *s) { return std::unique_ptr<self_diagnosis>(s); }

TEST(SelfDiagnosis, PassingFactoryRunAndItsEvents) {
  DiagSite d;
  auto s = suite(factory_diagnosis_new(""));
  ASSERT_NE(s, nullptr);
  auto st = d.run(s.get());
  EXPECT_EQ(cJSON_GetObjectItem(st.get(), "status")->valueint, self_diagnosis_completed);
  // Fatal on purpose: the loop below would pass without checking anything if the array were empty.
  ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(st.get(), "it")), 11);
  const cJSON *o = nullptr;
  cJSON_ArrayForEach(o, cJSON_GetObjectItem(st.get(), "it")) {
    EXPECT_EQ(cJSON_GetObjectItem(o, "status")->valueint, self_diagnosis_it_pass)
        << cJSON_GetObjectItem(o, "name")->valuestring;
    EXPECT_STREQ(cJSON_GetObjectItem(o, "message")->valuestring, "");
  }
  // Thirteen events in order: the opening one, eleven finished checks from "1,11," to "11,11,",
  // and the closing one with no failures.
  std::vector<Event> want = {{1, "11"}};
  for (int i = 0; i < factory_it_count; ++i)
    want.push_back({2, std::to_string(i + 1) + ",11," + factory_it[i].name});
  want.push_back({4, "11,0"});
  EXPECT_EQ(d.events(), want);
  // The relay host first, the empty cloud host skipped, the resolvers until one answers.
  const std::vector<std::pair<std::string, int>> asked = {{"relay.example.net", 5}, {"8.8.8.8", 5}, {"1.1.1.1", 5}};
  EXPECT_EQ(d.ping_log.asked, asked);
}

// One input away from the passing cabinet: the check that fails and its message.
TEST(SelfDiagnosis, FactoryChecksThatFail) {
  struct Case {
    const char *what;
    std::function<void(CabinetSite &, PingLog &)> set;
    const char *check;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"SOC 5", [](CabinetSite &c, PingLog &) { c.report("BMS", "SOC", 5); }, "SOC", "Abnormal SOC value"},
      {"SOC 100", [](CabinetSite &c, PingLog &) { c.report("BMS", "SOC", 100); }, "SOC", "Abnormal SOC value"},
      {"DC 500 on both",
       [](CabinetSite &c, PingLog &) {
         // Both voltages move together, so it is their level that fails and not a difference
         // between them.
         c.report("PCS", "DcVoltage", 500);
         c.report("PCS", "BatteryVol", 500);
       },
       "PCS DC voltage", "Abnormal total DC voltage"},
      {"DC 1200 on both",
       [](CabinetSite &c, PingLog &) {
         c.report("PCS", "DcVoltage", 1200);
         c.report("PCS", "BatteryVol", 1200);
       },
       "PCS DC voltage", "Abnormal total DC voltage"},
      {"BMS offline", [](CabinetSite &c, PingLog &) { c.online("BMS", false); }, "BMS Online",
       "Please check the BMS connection."},
      {"AC offline", [](CabinetSite &c, PingLog &) { c.online("AC", false); }, "AC Online",
       "Please check if the air conditioner is connected."},
      {"PCS alarms", [](CabinetSite &c, PingLog &) { c.report("PCS", "alarmCnt", 2); }, "PCS Alarm",
       "PCS has alarms, please check."},
      {"DI5 set", [](CabinetSite &c, PingLog &) { c.report("DIDO", "DI5", 1); }, "DI Status",
       "DI has a point with input 1."},
      {"no answer", [](CabinetSite &, PingLog &p) { p.answering = "none"; }, "Networking",
       "EMS connection to server failed, please check if SIM card or Ethernet cable is inserted."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh site for each case sets the inputs back to passing values; the case then changes its
    // own before the run starts.
    DiagSite d;
    k.set(d.c, d.ping_log);
    auto s = suite(factory_diagnosis_new(""));
    auto st = d.run(s.get());
    const Check got = check(st.get(), k.check);
    EXPECT_EQ(got.status, self_diagnosis_it_no_pass);
    EXPECT_EQ(got.message, k.message);
    const std::vector<Event> e = d.events();
    ASSERT_FALSE(e.empty());
    // Ten passes beside the one failure show that the change touched no other check. With the BMS
    // offline, for instance, the SOC check still passes on the reported 50.
    EXPECT_EQ(e.back(), (Event{4, "10,1"}));
  }
}

TEST(SelfDiagnosis, MemberNames) {
  {
    SCOPED_TRACE("\"LC\" is the local cabinet");
    DiagSite d;
    auto s = suite(factory_diagnosis_new("LC"));
    auto st = d.run(s.get());
    EXPECT_EQ(d.events().back(), (Event{4, "11,0"}));
    EXPECT_FALSE(d.ping_log.asked.empty()) << "the local cabinet pings";
  }
  {
    SCOPED_TRACE("a member with no devices here");
    DiagSite d;
    auto s = suite(factory_diagnosis_new("M9"));
    auto st = d.run(s.get());
    // The member name becomes a prefix of the device name, so the cabinet's own BMS, though
    // online, does not satisfy the check.
    EXPECT_EQ(check(st.get(), "BMS Online").status, self_diagnosis_it_no_pass) << "M9.BMS, not BMS";
    const Check meter = check(st.get(), "PCS-meter Online");
    // A missing meter counts as a pass with an explanatory message, unlike the missing BMS above.
    EXPECT_EQ(meter.status, self_diagnosis_it_pass);
    EXPECT_EQ(meter.message, "PCS-meter is not configured");
    const Check net = check(st.get(), "Networking");
    EXPECT_EQ(net.status, self_diagnosis_it_pass);
    EXPECT_EQ(net.message, "LC devices do not require network configuration.");
    EXPECT_TRUE(d.ping_log.asked.empty());
  }
}

// The cabinet charging as the charge suite expects, a step at a time.
void charging(DiagSite &d, double energy, double soc) {
  d.c.report("PCS_METER", "ActiveEnergy", energy);
  d.c.report("BMS", "SOC", soc);
}

TEST(SelfDiagnosis, ChargeSuite) {
  struct Case {
    const char *what;
    bool energy_stalls;
    const char *check;
    int status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"no protection: the grid meter is not needed", false, "Grid-meter Online", self_diagnosis_it_pass,
       "Grid-meter is not configured"},
      {"energy equal twice", true, "Energy direction of PCS-meter", self_diagnosis_it_no_pass,
       "Electrical energy direction error"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    DiagSite d;
    // With both protections off the suite does not ask for a grid meter, which this site does not
    // have.
    d.c.set_ems("EnProtectReverse", 0);
    d.c.set_ems("EnProtectTransf", 0);
    d.c.report("PCS_METER", "ActivePower", 10);
    charging(d, 100, 50);
    auto s = suite(charge_diagnosis_new(""));
    const uint64_t started = d.c.clock.clock->mono_ms();
    ASSERT_EQ(self_diagnosis_start(s.get()), 0);
    // Each second the readings move on (the energy not when it stalls).
    double energy = 100, soc = 50;
    // This condition has a side effect: every call reports new readings. drive() calls it at least
    // twice per simulated second, so energy and SOC keep rising between two samples of the run,
    // except energy when it stalls at 100.
    ASSERT_TRUE(d.drive([&] {
      if (!k.energy_stalls) energy += 0.01;
      soc += 0.001;
      charging(d, energy, soc);
      return d.ended();
    }));
    std::unique_ptr<cJSON, void (*)(cJSON *)> st(self_diagnosis_get_status(s.get()), cJSON_Delete);
    const Check got = check(st.get(), k.check);
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(got.message, k.message);
    // SOC rises in both cases, so a stalled energy reading must fail its own check and leave this
    // one passing.
    EXPECT_EQ(check(st.get(), "Charging direction of SOC").status, self_diagnosis_it_pass);
    // Eight pauses, two 60 s and two 180 s waits, two closing pauses.
    EXPECT_GE(d.c.clock.clock->mono_ms() - started, 8'000u + 120'000u + 360'000u + 2'000u);
  }
}

TEST(SelfDiagnosis, SecondStartAndStopInsideTheLongWait) {
  DiagSite d;
  auto s = suite(charge_diagnosis_new(""));
  ASSERT_EQ(self_diagnosis_start(s.get()), 0);
  // The first run cannot have finished by now, because nothing has advanced the manual clock since
  // it started.
  EXPECT_EQ(self_diagnosis_start(s.get()), -1) << "a run is going";
  // Into the SOC samples (the eighth check).
  ASSERT_TRUE(d.drive([&] {
    // The run's thread changes cur_it, so it is read under the suite's mutex. The index counts
    // from 0, so 7 is the eighth check.
    std::lock_guard lk(s->mu);
    return s->cur_it == 7;
  }));
  // cur_it may change before the thread goes to sleep; waiting for the sleep makes sure that stop
  // interrupts a wait.
  ASSERT_TRUE(d.asleep()) << "in the SOC samples";
  const std::vector<Event> before = d.events();
  // The clock is not advanced here, so stop itself has to wake the sleeping thread and cannot rely
  // on the wait running out.
  EXPECT_EQ(self_diagnosis_stop(s.get()), 0);
  EXPECT_FALSE(s->thread.running()) << "stop returns with the thread finished";
  std::unique_ptr<cJSON, void (*)(cJSON *)> st(self_diagnosis_get_status(s.get()), cJSON_Delete);
  EXPECT_EQ(cJSON_GetObjectItem(st.get(), "status")->valueint, self_diagnosis_stoped);
  EXPECT_EQ(check(st.get(), "Charging direction of SOC").status, self_diagnosis_it_processing);
  EXPECT_EQ(d.events(), before) << "no event for the check in progress";
  // The opening event and seven finished checks; the eighth has logged nothing.
  ASSERT_EQ(before.size(), 8u);
  // After a stop the interrupted check still reads as processing; this call is what returns it to
  // not started.
  self_diagnosis_stop_handle(s.get());
  st.reset(self_diagnosis_get_status(s.get()));
  EXPECT_EQ(check(st.get(), "Charging direction of SOC").status, self_diagnosis_it_no_start);
  EXPECT_EQ(self_diagnosis_stop(s.get()), 0) << "not running";
  EXPECT_EQ(self_diagnosis_stop(nullptr), -2);
  // A new start resets every check.
  ASSERT_EQ(self_diagnosis_start(s.get()), 0);
  st.reset(self_diagnosis_get_status(s.get()));
  // This check was finished in the first run, so reading it as not started shows that the new
  // start cleared the old verdict.
  EXPECT_EQ(check(st.get(), "BMS Online").status, self_diagnosis_it_no_start);
  // Ends the second run while the site, its clock and its seams still exist.
  EXPECT_EQ(self_diagnosis_stop(s.get()), 0);
}

}  // namespace
