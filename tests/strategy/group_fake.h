// A fake of the group discovery for strategy tests: the cabinet count, the
// peers' PCS power (total and per phase) and K3, and the low-voltage
// point's peers, installed into the discovery hook table. The test's
// fixture restores the defaults.
#pragma once

#include "group/discovery.h"

namespace vb::test {

struct Group {
  int cabinets = 1;
  float peers_pcs = 0, peers_a = 0, peers_b = 0, peers_c = 0;
  int peers_k3 = 0;
  double low_pcs = 0;
  int low_cabinets = 1;
  int low_k3 = 0;
};

inline Group &installed_group() {
  static Group g;
  return g;
}

inline void install_group(const Group &g) {
  installed_group() = g;
  vb::group::discovery_seams_t &s = vb::group::discovery_seams();
  s.get_discover_dev_num = +[] { return installed_group().cabinets; };
  s.get_total_pcs_val = +[] { return installed_group().peers_pcs; };
  s.get_total_pcs_a_val = +[] { return installed_group().peers_a; };
  s.get_total_pcs_b_val = +[] { return installed_group().peers_b; };
  s.get_total_pcs_c_val = +[] { return installed_group().peers_c; };
  s.get_extern_agv_pcs_val = +[](float *pcs, int *k3) {
    *pcs = installed_group().peers_pcs;
    *k3 = installed_group().peers_k3;
  };
  s.get_total_low_point_info = +[](double *pcs, int *n, int *k3) {
    *pcs = installed_group().low_pcs;
    *n = installed_group().low_cabinets;
    *k3 = installed_group().low_k3;
  };
}

}  // namespace vb::test
