// A member-list entry as the loader makes it, for the group tests.
#pragma once

#include <cstdio>

#include "settings/lc_list.h"

namespace vb::test::group {

inline lc_it member_entry(const char *no, const char *name, LC_TYPE type, const char *ip) {
  lc_it m{};
  std::snprintf(m.no, sizeof m.no, "%s", no);
  std::snprintf(m.name, sizeof m.name, "%s", name);
  std::snprintf(m.ipaddr, sizeof m.ipaddr, "%s", ip);
  m.type = type;
  return m;
}

}  // namespace vb::test::group
