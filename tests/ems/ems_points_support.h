// Helpers of the "EMS" point and file tests: the process-wide records they
// change, put back around each test, and a fresh process of this test
// program for what happens once per process (translation) or must start
// from an empty tag database (a whole start of the "EMS" device).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ems/ems_points.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"

namespace vb::test {

// The registry as a vector.
inline std::vector<ems_base_variant_t *> ems_registry() {
  ems_base_variant_t **arr = nullptr;
  int n = 0;
  ems_base_variant_get(&arr, &n);
  return std::vector<ems_base_variant_t *>(arr, arr + n);
}

// The registry empty, the cabinet and the EMS user configuration at their
// built-in values, the segment count and the table descriptions that
// set_point_desc fills put back, before and after each test.
class EmsPointsRecords : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    ems_base_variant_free();
    cabinet_info_set_builtin(get_cabinet_info());
    usercfg_set_builtin(&g_usercfg_variant);
    get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
    for (ems_base_variant_t &row : ems_base_variant)
      if (std::string(row.variant) == "StratagyType") row.desc = nullptr;
  }

  static std::vector<ems_base_variant_t *> registry() { return ems_registry(); }
};

// Runs the DISABLED_ helper test `test` ("Suite.DISABLED_Name") of this
// program in a new process with the extra environment; its exit status, and
// its standard output in *output when given.
inline int run_helper_test(const std::string &test, const std::vector<std::pair<std::string, std::string>> &env,
                           std::string *output = nullptr) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const auto &[k, v] : env) scoped.push_back(std::make_unique<ScopedEnv>(k.c_str(), v.c_str()));
  int status = -1;
  std::string out = run_capture({exe, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, &status, true);
  if (output != nullptr) *output = std::move(out);
  return status;
}

// A report of lines of tab-separated fields, written by a helper and read by
// the test that ran it.
using ReportLines = std::vector<std::vector<std::string>>;

inline ReportLines read_report(const std::string &path) {
  ReportLines out;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', pos);
      fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace vb::test
