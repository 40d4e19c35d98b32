// An "EMS" setting written through the tag interface, as an operator writes
// it, for the fixtures that run the whole program in-process.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/tag_interface.h"

namespace vb::test {

// True once the setting record and the tag hold the value.
inline bool set_ems_setting(vantor_bridge_t *root, const char *key, double value) {
  const std::string name = std::string("EMS.") + key;
  tag_t *t = find_tag_by_name(root, name.c_str());
  const ems_cfg_info_t *row = ems_cfg_find_row(key);
  if (t == nullptr || row == nullptr) {
    ADD_FAILURE() << name << " is not a setting";
    return false;
  }
  tag_value_t v{};
  const bool dbl = t->data_type == TYPE_TAG_FLOAT;
  v.type = dbl ? TYPE_TAG_FLOAT : TYPE_TAG_INT;
  if (dbl)
    v.value.to_float = value;
  else
    v.value.to_int = static_cast<int64_t>(value);
  if (write_data_to_tag_by_name(root, name.c_str(), &v) != 0) return false;
  const bool held = eventually([&] {
    const double in_tag = dbl ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
    return std::fabs(in_tag - value) < 1e-6 && std::fabs(ems_cfg_get_float(&g_usercfg_variant, row) - value) < 1e-6;
  });
  EXPECT_TRUE(held) << name << " did not take " << value;
  return held;
}

// Several, in order; true once all hold.
inline bool set_ems_settings(vantor_bridge_t *root,
                             std::initializer_list<std::pair<const char *, double>> settings) {
  for (const auto &[key, value] : settings)
    if (!set_ems_setting(root, key, value)) return false;
  return true;
}

}  // namespace vb::test
