// The charge/discharge status of a device and the copy of the PCS phase
// powers, on the in-memory "EMS" device with a scripted power-equipment
// facade.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/member_sums.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/short_seams.h"
#include "tagdb/virtual_channel.h"

namespace {

class MemberSums : public ::testing::Test {
 protected:
  // The business log says a text once until it changes, so a state left by an earlier test could
  // swallow the first line counted here.
  MemberSums() { vb::business_log_reset_for_test(); }

  double value(tag_t *t) {
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  // Business lines of level 5 in area 5 whose text contains needle.
  int business(const std::string &needle) const {
    int n = 0;
    // LOG_PRIMASK strips the syslog facility bits, leaving the level to compare with 5.
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_BUSINESS))
      if ((l.priority & LOG_PRIMASK) == 5 && l.text.find("id[5]:" + needle) != std::string::npos) ++n;
    return n;
  }
  // Applies the writes queued for the devices of other numbers: "<key>=<value>" in order.
  std::vector<std::string> apply_field() {
    std::vector<std::string> out;
    // Each entry taken from the queue is owned by e and freed at the end of its round; the loop
    // ends when the queue is empty. Writes therefore show up in one call only, and the next call
    // returns just the newer ones.
    while (std::unique_ptr<write_list_t> e = get_data_from_list(ems_.field_)) {
      char v[32];
      const tag_t &t = e->w_tag;
      // %g drops trailing zeros, so integer and float tags compare alike: a float 10.0 gives "10".
      std::snprintf(v, sizeof v, "%g",
                    t.data_type == TYPE_TAG_INT ? static_cast<double>(t.write_cache.to_int()) : t.write_cache.to_float());
      out.push_back(std::string(e->w_tag.dev_tag_name) + "=" + v);
      sync_wtag_read_cache(e.get());
    }
    return out;
  }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::EmsDevice ems_;
};

TEST_F(MemberSums, ChargeDischargeStatusFromActivePower) {
  tag_t *power = ems_.tag("ActivePower", TYPE_TAG_FLOAT);
  tag_t *status = ems_.tag("ChDischStatus");
  struct Row {
    double power;
    int status;
    const char *line;  // the state's business text
    int lines;         // lines of that text so far
  };
  // Negative power is charging. The limits belong to the active states: -0.2 gives 1 and 0.2 gives
  // 2, while 0.19 and -0.19 are still idle. The last column counts per text, so the repeated -0.2
  // stays at 1 and the return to idle at -0.19 makes 2.
  const Row rows[] = {
      {0.19, 0, "静置", 1}, {-0.2, 1, "充电", 1}, {-0.2, 1, "充电", 1}, {0.2, 2, "放电", 1},
      {-0.19, 0, "静置", 2}, {0.0, 0, "静置", 2},  {-30, 1, "充电", 2},  {250.5, 2, "放电", 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.power);
    power->read_cache.set_float(row.power);
    EXPECT_EQ(set_ChDischStatus("EMS"), 0);
    ASSERT_TRUE(ems_.settled());
    EXPECT_EQ(value(status), row.status);
    EXPECT_EQ(business(std::string("[主从]EMS:充放电状态改变->") + row.line), row.lines);
  }
  // Eight rows, less the second -0.2 and the 0.0 that follows -0.19, leave six changes.
  EXPECT_EQ(business("[主从]EMS:"), 6) << "one line per change, none while it holds";

  // Another device keeps its own status and its own line.
  ems_.other("LC", "ActivePower", TYPE_TAG_FLOAT)->read_cache.set_float(-5);
  ems_.other("LC", "ChDischStatus");
  EXPECT_EQ(set_ChDischStatus("LC"), 0);
  EXPECT_EQ(apply_field(), (std::vector<std::string>{"LC.ChDischStatus=1"}));
  EXPECT_EQ(business("[主从]LC:充放电状态改变->充电"), 1);
}

// The facade's phase reads: a value for a device and function, or a failure.
std::map<std::pair<std::string, std::string>, double> &phase_reads() {
  // The map is static because the facade takes a plain function pointer, which cannot carry a
  // test's own data.
  static std::map<std::pair<std::string, std::string>, double> m;
  return m;
}
int scripted_double(const char *dev, const char *function, double *val) {
  // find() is needed here: operator[] would insert a 0 for an unknown pair and turn the failed
  // read into a good one.
  const auto it = phase_reads().find({dev, function});
  if (it == phase_reads().end()) {
    *val = 99;  // a failed read may leave anything behind
    return -1;
  }
  *val = it->second;
  return 0;
}

// The scripted facade while it lives.
struct ScriptedFacade {
  ScriptedFacade() {
    short_pe_seams s{};
    s.pe_get_double_value = scripted_double;
    short_set_pe_seams(&s);
  }
  ~ScriptedFacade() {
    // The seam is taken out before the map is emptied. Clearing matters because the static map
    // outlives the test and would feed its values to the next one.
    short_set_pe_seams(nullptr);
    phase_reads().clear();
  }
  ScriptedFacade(const ScriptedFacade &) = delete;
  ScriptedFacade &operator=(const ScriptedFacade &) = delete;
};

TEST_F(MemberSums, CabinetPhasePowersGoToTheEmsTags) {
  ScriptedFacade facade;
  // Phase B of "PCS" is left out so that its read fails. The 8 of "LC.PCS" must not be used in its
  // place, and the 7 set beforehand shows that a 0 is really written.
  phase_reads() = {{{"PCS", "get_power_A"}, 1.5}, {{"PCS", "get_power_C"}, -2.25}, {{"LC.PCS", "get_power_B"}, 8}};
  for (const char *t : {"PhaseAPower", "PhaseBPower", "PhaseCPower"})
    ems_.tag(t, TYPE_TAG_FLOAT)->read_cache.set_float(7);
  for (int ctrl_mode : {0, 2}) {
    SCOPED_TRACE(ctrl_mode);
    EXPECT_EQ(update_phase_power(ctrl_mode), 0);
    ASSERT_TRUE(ems_.settled());
    EXPECT_EQ(value(ems_.tag("PhaseAPower")), 1.5);
    EXPECT_EQ(value(ems_.tag("PhaseBPower")), 0) << "failed read";
    EXPECT_EQ(value(ems_.tag("PhaseCPower")), -2.25);
  }
}

TEST_F(MemberSums, MasterPhasePowersGoToEachVirtualLocalController) {
  ScriptedFacade facade;
  // B1 has a reading and is online but is no vlc, so nothing may be written for it. The 40 of the
  // plain "PCS" must not reach the EMS tag, which is set to 3 below. LC has no phase C, so that
  // read fails.
  phase_reads() = {{{"LC.PCS", "get_power_A"}, 10},  {{"LC.PCS", "get_power_B"}, 11},
                   {{"V2.PCS", "get_power_A"}, 20},  {{"V2.PCS", "get_power_B"}, 21},
                   {{"V2.PCS", "get_power_C"}, 22},  {{"B1.PCS", "get_power_A"}, 30},
                   {{"PCS", "get_power_A"}, 40}};
  lc_it members[3] = {};
  const std::pair<const char *, LC_TYPE> kinds[] = {{"LC", eLC_TYPE_VLC}, {"B1", eLC_TYPE_LC}, {"V2", eLC_TYPE_VLC}};
  for (int i = 0; i < 3; ++i) {
    std::strcpy(members[i].no, kinds[i].first);
    members[i].type = kinds[i].second;
    for (const char *t : {"PhaseAPower", "PhaseBPower", "PhaseCPower"})
      ems_.other(kinds[i].first, t, TYPE_TAG_FLOAT)->read_cache.set_float(5);
  }
  tag_t *lc_online = ems_.other("LC.PCS", "Online");
  tag_t *v2_online = ems_.other("V2.PCS", "Online");
  ems_.other("B1.PCS", "Online")->read_cache.set_int(1);
  ems_.tag("PhaseAPower", TYPE_TAG_FLOAT)->read_cache.set_float(3);

  const vb::ScopedLcList list(std::vector<lc_it>(members, members + 3));
  struct Row {
    int lc_online, v2_online;
    std::vector<std::string> writes;
  };
  // Only an Online of exactly 1 lets the readings through: with 2, LC gets zeros just as V2 does
  // with 0. An offline controller is still written, so old powers do not linger. In the first row
  // LC is online and its phase C is 0 because of the failed read.
  const Row rows[] = {
      {1, 1,
       {"LC.PhaseAPower=10", "LC.PhaseBPower=11", "LC.PhaseCPower=0", "V2.PhaseAPower=20", "V2.PhaseBPower=21",
        "V2.PhaseCPower=22"}},
      {1, 0,
       {"LC.PhaseAPower=10", "LC.PhaseBPower=11", "LC.PhaseCPower=0", "V2.PhaseAPower=0", "V2.PhaseBPower=0",
        "V2.PhaseCPower=0"}},
      {2, 1,
       {"LC.PhaseAPower=0", "LC.PhaseBPower=0", "LC.PhaseCPower=0", "V2.PhaseAPower=20", "V2.PhaseBPower=21",
        "V2.PhaseCPower=22"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.lc_online << "/" << row.v2_online);
    lc_online->read_cache.set_int(row.lc_online);
    v2_online->read_cache.set_int(row.v2_online);
    EXPECT_EQ(update_phase_power(1), 0);
    // The order is checked too: controllers as they stand in the member list, and phases A, B, C
    // within each.
    EXPECT_EQ(apply_field(), row.writes);
  }
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(value(ems_.tag("PhaseAPower")), 3) << "the EMS tags are not the master's";
}

}  // namespace
