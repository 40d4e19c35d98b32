// The stack's server with its certificate against node-opcua clients:
// both security policies and modes, the encrypted password on the None
// endpoint, refusals of an untrusted certificate and a wrong password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "opcua/test_pki.h"
#include "support/test_support.h"

using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

}  // namespace

TEST(UaSecureInterop, NodeOpcuaLogsInOverEverySecuredEndpoint) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  const vb::ua::test::Pki pki({{"server", 2048, "urn:vantor.bridge.test"},
                               {"client", 2048, "urn:test:client"},
                               {"stranger", 2048, "urn:test:client"}});
  PeerProcess server({VB_UA_TEST_SERVER, "--port", "0", "--cert", pki.path("server.der"), "--key",
                      pki["server"].key_path, "--trust", pki.path("client.der")});
  const std::string line = server.wait_line("LISTENING ", 30000);
  ASSERT_FALSE(line.empty());
  const std::string url = "opc.tcp://127.0.0.1:" + line.substr(10);

  struct Case {
    const char *policy, *mode, *who, *password, *expect;
  } cases[] = {
      {"Basic256Sha256", "SignAndEncrypt", "client", "admin-pw", "OK 1.5"},
      {"Basic256Sha256", "Sign", "client", "admin-pw", "OK 1.5"},
      {"Aes128_Sha256_RsaOaep", "SignAndEncrypt", "client", "admin-pw", "OK 1.5"},
      {"Aes128_Sha256_RsaOaep", "Sign", "client", "admin-pw", "OK 1.5"},
      // The server takes no plain password over None: this login only
      // passes with the password encrypted for Basic256Sha256.
      {"None", "None", "client", "admin-pw", "OK 1.5"},
      {"Basic256Sha256", "SignAndEncrypt", "client", "wrong", "ERR BadUserAccessDenied"},
      {"Basic256Sha256", "SignAndEncrypt", "stranger", "admin-pw", "ERR"},
  };
  for (const auto &c : cases) {
    int rc = -1;
    const std::string out = vb::test::run_capture(
        {"/usr/bin/node", kPeers + "/ua_secure_login.js", "--url", url, "--policy", c.policy, "--mode", c.mode,
         "--cert", pki[c.who].cert_path, "--key", pki[c.who].key_path, "--user", "admin", "--password",
         c.password},
        &rc);
    EXPECT_EQ(out.rfind(c.expect, 0), 0u) << c.policy << "/" << c.mode << "/" << c.who << ": " << out;
    EXPECT_EQ(rc == 0, std::string(c.expect).rfind("OK", 0) == 0) << out;
  }
}
