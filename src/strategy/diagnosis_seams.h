// The hosts the self-diagnosis "Networking" check pings before the resolver
// addresses: the remote-access relay server's and the cloud MQTT server's.
// Those links fill the table when they are built; until then the defaults
// give "" (skipped by the check) and log once each.
#pragma once

#include <stop_token>
#include <string>

namespace vb::strategy {

struct diagnosis_seams_t {
  std::string (*relay_server_host)();  // "" when none is configured
  std::string (*cloud_server_host)();  // "" when none is configured
  // One echo request with a deadline: 0 answered (Ping_Test_IP unless a
  // test replaces it).
  int (*ping)(const char *host, int timeout_s, std::stop_token stop);
};

// The table in force (the start-up installs its entries; tests replace them).
diagnosis_seams_t &diagnosis_seams();
// The host entries give "" and log once; the ping is Ping_Test_IP.
diagnosis_seams_t default_diagnosis_seams();

}  // namespace vb::strategy
