// The process-wide settings records back to what the process starts with,
// before and after each test of a suite that touches them.
#pragma once

#include <gtest/gtest.h>

#include "settings/cabinet.h"
#include "settings/process.h"

namespace vb::test {

inline void reset_settings_records() {
  cabinet_info_set_builtin(get_cabinet_info());
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->cabinet_save = false;
  var->config_save = false;
}

class SettingsRecords : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_records(); }
  void TearDown() override { reset_settings_records(); }
};

}  // namespace vb::test
