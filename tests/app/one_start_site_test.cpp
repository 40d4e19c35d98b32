// One-key start through the whole program in-process, in manual mode
// against the site simulator on the real clock: from a PCS switched on by a
// set-point alone, off-grid with the battery contactor open, "start",
// repeated "get" and "set" {"setpower": 30} drive the simulated PCS off,
// then the BMS's contactor closed, the PCS connected and on at 30 kW, each
// step confirmed by what the simulated equipment reports.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/operator_site.h"
#include "common/json.h"
#include "meter/site_sim_fixture.h"
#include "strategy/one_start.h"
#include "support/test_support.h"

using vb::test::OperatorSite;
using vb::test::SimDevice;

namespace {

constexpr int kPcsOn = 0xFF00, kPcsOff = 0x00FF;  // "StartStopCtr"

// The simulated PCS: its start/stop word, its grid connection and its
// active set-point (kW x 10, high word first); the BMS's "Connect" coil.
struct Plant {
  int start_stop = -1, connect = -1, contactor = -1;
  int32_t active = INT32_MIN;
};
Plant plant(const vb::test::SiteSim &sim) {
  Plant p;
  uint16_t r[6] = {};
  if (sim.read(SimDevice::pcs, 0, 6, r)) {
    p.start_stop = r[0];
    p.connect = r[2];
    p.active = static_cast<int32_t>((static_cast<uint32_t>(r[4]) << 16) | r[5]);
  }
  p.contactor = sim.coil(SimDevice::bms, 0);
  return p;
}
std::string show(const Plant &p) {
  return "start/stop " + std::to_string(p.start_stop) + ", connect " + std::to_string(p.connect) + ", active " +
         std::to_string(p.active) + ", contactor " + std::to_string(p.contactor);
}

// One command; the reply's sequence status and the status of step i.
struct Reply {
  int code = 1, status = -1, step = -1;
  std::string text;
};
Reply command(const std::string &text, int i) {
  Reply r;
  vb::JsonText out(one_start_loop(text.c_str()));
  if (!out) return r;
  r.text = out.get();
  vb::JsonPtr j(cJSON_Parse(out.get()));
  if (!j) return r;
  r.code = cJSON_GetObjectItem(j.get(), "code")->valueint;
  if (const cJSON *s = cJSON_GetObjectItem(j.get(), "status")) r.status = s->valueint;
  if (const cJSON *it = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "it"), i))
    r.step = cJSON_GetObjectItem(it, "status")->valueint;
  return r;
}

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kPass = 2;

}  // namespace

TEST(OneStartSite, StartGetAndSetBringThePcsFromAnyStateToThirtyKilowatts) {
  OperatorSite s;
  ASSERT_TRUE(s.ready);
  // Any state: the PCS started by a set-point alone ("EMS.OnOff" still reads
  // 0) and running at 50 kW, then the contactor opened and the PCS taken
  // off-grid by the operator. Step 2 waits for the PCS itself to report off,
  // so the contactor is never closed under a PCS that is still switched on.
  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  ASSERT_TRUE(vb::test::eventually(
      [&] {
        const Plant p = plant(s.sim);
        return p.active == 500 && p.start_stop == kPcsOn;
      },
      kDeadline))
      << show(plant(s.sim)) << s.program_log();
  ASSERT_TRUE(s.write("EMS.BmsUpper", 0, TYPE_TAG_INT));
  ASSERT_TRUE(s.write("EMS.SetConnect", 0, TYPE_TAG_INT));
  // The program has read that state back too: its feedback is polled.
  ASSERT_TRUE(vb::test::eventually(
      [&] {
        const Plant p = plant(s.sim);
        return p.contactor == 0 && p.connect == 0 && s.tag("BMS.ContactorState")->read_cache.to_int() == 0 &&
               s.tag("PCS.StartStopCtr")->read_cache.to_int() == kPcsOn &&
               s.tag("PCS.setConnect")->read_cache.to_int() == 0;
      },
      kDeadline))
      << show(plant(s.sim)) << s.program_log();

  Reply r = command(R"({"opt":"start"})", 0);
  ASSERT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(r.status, 1) << r.text;

  // Steps 1 to 5 on "get" alone, each confirmed before the next; after each
  // the simulator shows what it commanded.
  struct Step {
    const char *name;
    bool (*reached)(const Plant &);
  };
  const Step steps[] = {
      {"Set 0 kWh", [](const Plant &p) { return p.active == 0; }},
      {"PCS Set Off", [](const Plant &p) { return p.start_stop == kPcsOff; }},
      {"BMS Upper", [](const Plant &p) { return p.contactor == 1; }},
      {"PCS Set Connect", [](const Plant &p) { return p.connect == 1; }},
      {"PCS Set On", [](const Plant &p) { return p.start_stop == kPcsOn; }},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_TRUE(vb::test::eventually(
        [&] {
          r = command(R"({"opt":"get"})", i);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return r.step == kPass;
        },
        kDeadline))
        << r.text << s.program_log();
    EXPECT_TRUE(vb::test::eventually([&] { return steps[i].reached(plant(s.sim)); }, kDeadline))
        << show(plant(s.sim)) << s.program_log();
  }
  // Move to the last step, which "get" cannot run: it has no parameter.
  r = command(R"({"opt":"get"})", 5);
  r = command(R"({"opt":"get"})", 5);
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_NE(r.text.find("Parameter Error"), std::string::npos) << r.text;

  EXPECT_TRUE(vb::test::eventually(
      [&] {
        r = command(R"({"opt":"set","par":{"setpower":30}})", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return r.step == kPass;
      },
      kDeadline))
      << r.text << s.program_log();
  r = command(R"({"opt":"get"})", 5);
  EXPECT_EQ(r.status, 2) << "completed: " << r.text;

  EXPECT_TRUE(vb::test::eventually(
      [&] {
        const Plant p = plant(s.sim);
        return p.start_stop == kPcsOn && p.connect == 1 && p.active == 300 && p.contactor == 1;
      },
      kDeadline))
      << show(plant(s.sim)) << s.program_log();
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("BMS.ContactorState")->read_cache.to_int() == 1; }, kDeadline));
}
