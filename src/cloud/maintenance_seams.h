// Calls of the cloud dispatcher into remote maintenance, which lies above
// the cloud link: the reverse-proxy sessions ("ProxyFrpc"), the reverse-
// proxy profile switch ("FrpcUpdate") and device firmware updates
// ("OtaUpdate"). Remote maintenance fills the table; src/app installs it
// before the clients start. Until then each default says so once and leads
// to one answer with result 1: "ProxyFrpc"'s default returns -1, which the
// dispatcher answers; the other two answer themselves.
#pragma once

#include "cloud/ovra2_client.h"

struct cJSON;

namespace vb::cloud {

struct maintenance_seams_t {
  // 0 when the command answers itself, -1 for the dispatcher's result 1.
  int (*frpc_proxy_cmd)(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
  // These answer themselves (acceptance first); their result is not used.
  int (*mqtt_frpc_cut_cmd)(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
  int (*ota_upgrade_cmd)(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
};

maintenance_seams_t &maintenance_seams();
maintenance_seams_t default_maintenance_seams();

}  // namespace vb::cloud
