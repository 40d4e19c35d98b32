// Cycle tables for control code: each row is one pass on the cabinet
// fixture (tests/ems/cabinet_fixture.h). A row moves the manual clock, sets
// its inputs, runs one step of the code under test, applies the field
// writes the step queued and lets the "EMS" channel settle, then checks the
// tags it names and, when it has one, the writes (a check of its own). A
// failure names the row.
//
//   run_cycles(site, {
//       {"export corrects at once", 500, [&](CabinetSite &s) { s.report("GRID_METER", "ActivePower", -10); },
//        [&] { step(); }, {{"EMS.ExpectPower", 35}}},
//   });
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ems/cabinet_fixture.h"

namespace vb::test {

struct CycleRow {
  std::string name;                       // names the row in a failure
  int64_t advance_ms = 0;                 // the clock moves first
  std::function<void(CabinetSite &)> inputs;  // input tags (report, set_ems), or nothing
  std::function<void()> step;             // one step of the code under test
  std::map<std::string, double> tags;     // "<device>.<tag>" -> value after the pass
  // Further checks: the field writes the pass made, in order.
  std::function<void(CabinetSite &, const Writes &)> check = {};
};

// Values closer than this are equal in a row's tag checks.
inline constexpr double kCycleTolerance = 1e-6;

inline void run_cycles(CabinetSite &site, const std::vector<CycleRow> &rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CycleRow &r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + r.name);
    if (r.advance_ms != 0) site.clock.clock->advance(r.advance_ms);
    if (r.inputs) r.inputs(site);
    if (r.step) r.step();
    const Writes writes = site.apply();
    ASSERT_TRUE(site.settled());
    for (const auto &[key, want] : r.tags) {
      tag_t *t = site.site().tag(key);
      ASSERT_NE(t, nullptr) << key;
      const double got =
          t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
      EXPECT_NEAR(got, want, kCycleTolerance) << key;
    }
    if (r.check) r.check(site, writes);
  }
}

}  // namespace vb::test
