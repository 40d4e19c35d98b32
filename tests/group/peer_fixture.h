// Pieces of the group's OPC UA peer tests: the client identity and the
// trusted peer certificate under "/app/cert" of the root in force.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "opcua/test_pki.h"
#include "platform/root.h"
#include "support/test_support.h"

namespace vb::test::group {

// pki's certificate (DER) and key of client as this controller's client
// identity, and the certificate of server as the one trusted peer.
inline void install_peer_certs(const vb::ua::test::Pki &pki, const std::string &client = "client",
                               const std::string &server = "server") {
  const std::pair<const char *, std::string> files[] = {
      {"/app/cert/client_cert.der", pki.path(client + ".der")},
      {"/app/cert/client_key.pem", pki[client].key_path},
      {"/app/cert/server_cert.der", pki.path(server + ".der")},
  };
  for (const auto &[to, from] : files) {
    const std::string path = vb_path(to);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << vb::test::slurp(from);
  }
}

}  // namespace vb::test::group
