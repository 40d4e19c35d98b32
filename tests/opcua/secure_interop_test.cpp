// The stack's server with its certificate against node-opcua clients:
// both security policies and modes, the encrypted password on the None
// endpoint, refusals of an untrusted certificate and a wrong password.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "opcua/test_pki.h"
#include "opcua/ua_client.h"
#include "support/test_support.h"

using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

// The stack's test server with the pki's "server" identity, trusting
// "client"; url receives its address ("" when it did not start).
std::unique_ptr<PeerProcess> secure_server(const vb::ua::test::Pki &pki, std::string &url) {
  auto p = std::make_unique<PeerProcess>(std::vector<std::string>{
      VB_UA_TEST_SERVER, "--port", "0", "--cert", pki.path("server.der"), "--key", pki["server"].key_path,
      "--trust", pki.path("client.der")});
  const std::string line = p->wait_line("LISTENING ", 30000);
  url = line.empty() ? "" : "opc.tcp://127.0.0.1:" + line.substr(10);
  return p;
}

}  // namespace

TEST(UaSecureInterop, NodeOpcuaLogsInOverEverySecuredEndpoint) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  const vb::ua::test::Pki pki({{"server", 2048, "urn:vantor.bridge.test"},
                               {"client", 2048, "urn:test:client"},
                               {"stranger", 2048, "urn:test:client"}});
  std::string url;
  const auto server = secure_server(pki, url);
  ASSERT_FALSE(url.empty());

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

TEST(UaSecureInterop, TheStacksClientChoosesTheStrongestEndpointItTrusts) {
  const vb::ua::test::Pki pki({{"server", 2048, "urn:vantor.bridge.test"},
                               {"client", 2048, "urn:test:client"},
                               {"stranger", 2048, "urn:test:stranger"}});
  using namespace vb::ua;
  auto der = [&](const std::string &n) { return ByteString::from_string(vb::test::slurp(pki.path(n + ".der"))); };
  std::string url;
  const auto server = secure_server(pki, url);
  ASSERT_FALSE(url.empty());

  struct Case {
    const char *who;  // "" = no certificate of its own
    std::vector<std::string> trusted;
    const char *password;
    StatusCode expect;
    MessageSecurityMode mode;
  } cases[] = {
      {"client", {"server"}, "admin-pw", status::Good, MessageSecurityMode::sign_and_encrypt},
      {"", {}, "admin-pw", status::Good, MessageSecurityMode::none},  // the password still travels encrypted
      {"client", {"server"}, "wrong", status::BadUserAccessDenied, MessageSecurityMode::none},
      {"client", {"stranger"}, "admin-pw", status::BadCertificateUntrusted, MessageSecurityMode::none},
      {"stranger", {}, "admin-pw", status::BadCertificateUntrusted, MessageSecurityMode::none},
  };
  for (const auto &c : cases) {
    ClientConfig cc;
    if (*c.who) {
      cc.certificate = der(c.who);
      cc.private_key_pem = vb::test::slurp(pki[c.who].key_path);
    }
    for (const auto &t : c.trusted) cc.trusted_server_certificates.push_back(der(t));
    Client client(cc);
    const StatusCode s = client.connect(url, "admin", c.password);
    EXPECT_EQ(s, c.expect) << c.who << ": " << status_text(s);
    if (s != status::Good) continue;
    EXPECT_EQ(client.security_mode(), c.mode) << c.who;
    if (c.mode != MessageSecurityMode::none) {
      EXPECT_EQ(client.security_policy_uri(), "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    }
    Variant v;
    EXPECT_EQ(client.read_value(NodeId::string(1, "Test.Double"), v), status::Good);
    std::vector<Variant> out;
    EXPECT_EQ(client.call(NodeId::string(1, "TestObject"), NodeId::string(1, "Concat"),
                          {Variant::scalar(std::string("a")), Variant::scalar(std::string("b"))}, out),
              status::Good);
  }
}
