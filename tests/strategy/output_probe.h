// The set-points a strategy hands to the actuation (set_lc_power's NOTICE
// line in the program log), for cycle rows that check whether their pass
// sent one.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "ems/cabinet_fixture.h"

namespace vb::test {

class OutputProbe {
 public:
  explicit OutputProbe(CabinetSite &site) : site_(site), seen_(count()) {}

  // A row's check: its pass sent exactly one set-point when sent, else none.
  std::function<void(CabinetSite &, const Writes &)> sends(bool sent) {
    return [this, sent](CabinetSite &, const Writes &) {
      const int now = count();
      EXPECT_EQ(now - seen_, sent ? 1 : 0) << "set-points sent";
      seen_ = now;
    };
  }

 private:
  int count() { return site_.program("Set lc power: active="); }

  CabinetSite &site_;
  int seen_;
};

}  // namespace vb::test
