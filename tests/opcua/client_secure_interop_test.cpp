// The stack's client against a node-opcua server that offers Basic256Sha256
// only (tests/peers/ua_peer_server.js --secure-only): what it offers and
// refuses, a login with the password encrypted, a subscription kept alive
// over several renewals of a short-lived channel, a read and a write on that
// same channel, and the loss and a fresh start when the server restarts on
// the same port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "opcua/test_pki.h"
#include "opcua/ua_client.h"
#include "support/broker.h"
#include "support/test_support.h"

using namespace vb::ua;
using vb::test::modbus::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";
const std::string kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
// node-opcua's refusal of a certificate that lacks a key usage it wants.
constexpr StatusCode kBadCertificateUseNotAllowed{0x80180000u};
// The lifetime the client asks for: the shortest node-opcua grants.
constexpr uint32_t kChannelLifetimeMs = 2500;

NodeId s1(const std::string &s) { return NodeId::string(1, s); }

template <class T>
T scalar_of(const Variant &v) {
  const auto *p = v.values<T>();
  return p && p->size() == 1 && !v.is_array() ? (*p)[0] : T{};
}

ByteString der_of(const vb::ua::test::Pki &pki, const std::string &name) {
  return ByteString::from_string(vb::test::slurp(pki.path(name + ".der")));
}

// The certificates: "server" for node-opcua, "plain" without a key usage
// extension (node-opcua takes that from a server certificate, it only
// warns, but refuses such a client certificate) and "client" with the key
// usages of an application certificate.
struct Certificates {
  vb::ua::test::Pki pki{{{"server", 2048, "urn:test:server"},
                         {"plain", 2048, "urn:test:client"},
                         {"client", 2048, "urn:test:client", true}}};

  // A client with the identity `who` ("" for none), trusting the server.
  ClientConfig config(const std::string &who) const {
    ClientConfig cc;
    if (!who.empty()) {
      cc.certificate = der_of(pki, who);
      cc.private_key_pem = vb::test::slurp(pki.path(who + ".key"));
    }
    cc.trusted_server_certificates.push_back(der_of(pki, "server"));
    cc.secure_channel_lifetime_ms = kChannelLifetimeMs;
    cc.connect_timeout_ms = 10000;
    return cc;
  }
};

// node-opcua on a given port with the "server" identity, Basic256Sha256 only,
// any client certificate accepted, Test.Counter counting every 100 ms and the
// token statistics of its channels.
struct SecureNodeServer {
  std::unique_ptr<PeerProcess> proc;
  int port = 0;
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

  SecureNodeServer(const vb::ua::test::Pki &pki, int on_port) {
    proc = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/node", kPeers + "/ua_peer_server.js", "--port", std::to_string(on_port),
                                 "--cert", pki["server"].cert_path, "--key", pki["server"].key_path, "--secure-only",
                                 "--trust-all", "--counter", "100", "--channel-stats", "--anonymous", "off"},
        true);
    const std::string line = proc->wait_line("LISTENING ", 60000);
    if (!line.empty()) port = std::stoi(line.substr(10));
  }
};

// What a data-change item on Test.Counter delivered, and when.
struct CounterLog {
  std::vector<int32_t> values;
  std::vector<SteadyClock::time_point> at;
  Client::DataChangeHandler handler() {
    return [this](const DataValue &dv) {
      if (!dv.value || (dv.status && !dv.status->is_good())) return;
      values.push_back(scalar_of<int32_t>(*dv.value));
      at.push_back(SteadyClock::now());
    };
  }
};

// A subscription (publishing every 200 ms) with one item on Test.Counter
// (sampled every 50 ms, queue of 10).
StatusCode subscribe_counter(Client &client, CounterLog &log) {
  Client::SubscriptionSettings ss;
  ss.publishing_interval_ms = 200;
  uint32_t sub = 0;
  StatusCode s = client.create_subscription(sub, ss);
  if (s != status::Good) return s;
  Client::ItemSettings is;
  is.sampling_interval_ms = 50;
  is.queue_size = 10;
  uint32_t item = 0;
  return client.monitor_data_change(sub, s1("Test.Counter"), log.handler(), item, is);
}

uint32_t read_u32(Client &client, const std::string &id) {
  Variant v;
  EXPECT_EQ(client.read_value(s1(id), v), status::Good) << id;
  return scalar_of<uint32_t>(v);
}

// Calls run_iterate(50) until pred holds or limit passes; false on a
// non-Good run_iterate or at the limit.
template <class F>
bool iterate_until(Client &client, F pred, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > end || client.run_iterate(50) != status::Good) return false;
  }
  return true;
}

// The first two tests share one server (node-opcua takes seconds to start);
// the restart test has servers of its own.
class UaClientSecureInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vb::test::exists(kPeers + "/node_modules/node-opcua")) return;
    shared_certs_ = new Certificates;
    shared_server_ = new SecureNodeServer(shared_certs_->pki, vb::test::free_port());
  }
  static void TearDownTestSuite() {
    delete shared_server_;
    delete shared_certs_;
    shared_server_ = nullptr;
    shared_certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  }
  static Certificates *shared_certs_;
  static SecureNodeServer *shared_server_;
};
Certificates *UaClientSecureInterop::shared_certs_ = nullptr;
SecureNodeServer *UaClientSecureInterop::shared_server_ = nullptr;

}  // namespace

TEST_F(UaClientSecureInterop, OnlySecuredEndpointsAreOfferedAndTheRightLoginsPass) {
  const Certificates &certs = *shared_certs_;
  const SecureNodeServer &srv = *shared_server_;
  ASSERT_GT(srv.port, 0);

  {
    Client probe(certs.config("client"));
    std::vector<EndpointDescription> eps;
    ASSERT_EQ(probe.get_endpoints(srv.url(), eps), status::Good);
    ASSERT_FALSE(eps.empty());
    bool sign_and_encrypt = false;
    for (const auto &e : eps) {
      EXPECT_EQ(e.security_policy_uri, kBasic256Sha256);
      EXPECT_NE(e.security_mode, MessageSecurityMode::none);
      sign_and_encrypt = sign_and_encrypt || e.security_mode == MessageSecurityMode::sign_and_encrypt;
      EXPECT_TRUE(e.server_certificate == der_of(certs.pki, "server"));
    }
    EXPECT_TRUE(sign_and_encrypt);
  }
  {
    // Without a certificate of its own the client has nothing it can use.
    Client client(certs.config(""));
    EXPECT_EQ(client.connect(srv.url(), "admin", "admin-pw"), status::BadSecurityPolicyRejected);
  }
  {
    // The password is checked, not only decrypted.
    Client client(certs.config("client"));
    EXPECT_EQ(client.connect(srv.url(), "admin", "wrong"), status::BadUserAccessDenied);
    EXPECT_NE(client.connection_status(), status::Good);
  }
  {
    // A certificate without key usages is refused however trusting the
    // server is, and the client reports node-opcua's own reason.
    Client client(certs.config("plain"));
    const StatusCode s = client.connect(srv.url(), "admin", "admin-pw");
    EXPECT_EQ(s.code(), kBadCertificateUseNotAllowed) << status_text(s);
  }
  {
    Client client(certs.config("client"));
    const StatusCode s = client.connect(srv.url(), "admin", "admin-pw");
    ASSERT_EQ(s, status::Good) << status_text(s);
    EXPECT_EQ(client.security_policy_uri(), kBasic256Sha256);
    EXPECT_EQ(client.security_mode(), MessageSecurityMode::sign_and_encrypt);
    // node-opcua grants the shortest lifetime it allows, as asked.
    EXPECT_EQ(read_u32(client, "Channels.Lifetime"), kChannelLifetimeMs);
  }
}

TEST_F(UaClientSecureInterop, SubscriptionKeepsDeliveringAcrossChannelRenewals) {
  const Certificates &certs = *shared_certs_;
  const SecureNodeServer &srv = *shared_server_;
  ASSERT_GT(srv.port, 0);

  // Before the client, which may still deliver to it while it closes.
  CounterLog log;
  Client client(certs.config("client"));
  const StatusCode s = client.connect(srv.url(), "admin", "admin-pw");
  ASSERT_EQ(s, status::Good) << status_text(s);
  ASSERT_EQ(client.security_policy_uri(), kBasic256Sha256);
  ASSERT_EQ(client.security_mode(), MessageSecurityMode::sign_and_encrypt);
  ASSERT_EQ(read_u32(client, "Channels.Lifetime"), kChannelLifetimeMs);
  const uint32_t tokens_before = read_u32(client, "Channels.Tokens");

  ASSERT_EQ(subscribe_counter(client, log), status::Good);

  // About 8 s, more than three lifetimes: the client renews every 3/4 of
  // one (1.875 s), so four renewals fall into this window.
  const auto start = SteadyClock::now();
  int not_good = 0;
  while (SteadyClock::now() - start < std::chrono::milliseconds(8000)) {
    if (client.run_iterate(50) != status::Good) ++not_good;
    if (client.connection_status() != status::Good) ++not_good;
    if (not_good) break;
  }
  const auto end = SteadyClock::now();
  ASSERT_EQ(not_good, 0) << status_text(client.connection_status());

  // Values arrived all along: no silence longer than a second, from the
  // start of the window to its end.
  ASSERT_GE(log.values.size(), 30u);
  auto longest = log.at.front() - start;
  for (std::size_t i = 1; i < log.at.size(); ++i) longest = std::max(longest, log.at[i] - log.at[i - 1]);
  longest = std::max(longest, end - log.at.back());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 1000);
  // And in order, none of them lost: a counter sampled at twice its rate
  // shows every step; a single missed sample is a late timer in node, a
  // lost notification message would take away two values or more.
  int skipped = 0;
  for (std::size_t i = 1; i < log.values.size(); ++i) {
    const int32_t step = log.values[i] - log.values[i - 1];
    EXPECT_TRUE(step == 1 || step == 2) << "from " << log.values[i - 1] << " to " << log.values[i];
    skipped += step == 2;
  }
  EXPECT_LE(skipped, 3);

  // The channel was renewed by the client on the way (the first token
  // counts before).
  const uint32_t tokens_after = read_u32(client, "Channels.Tokens");
  EXPECT_GE(tokens_after - tokens_before, 3u) << tokens_before << " -> " << tokens_after;
  EXPECT_LE(tokens_after - tokens_before, 6u) << tokens_before << " -> " << tokens_after;

  // A read and a write over the same, renewed channel (the old value put
  // back, the server being shared).
  Variant v;
  ASSERT_EQ(client.read_value(s1("Test.Int32"), v), status::Good);
  EXPECT_EQ(scalar_of<int32_t>(v), 7);
  ASSERT_EQ(client.write_value(s1("Test.Int32"), Variant::scalar(int32_t{-4711})), status::Good);
  ASSERT_EQ(client.read_value(s1("Test.Int32"), v), status::Good);
  EXPECT_EQ(scalar_of<int32_t>(v), -4711);
  EXPECT_EQ(client.write_value(s1("Test.Int32"), Variant::scalar(int32_t{7})), status::Good);
  EXPECT_NE(client.write_value(s1("Test.Counter"), Variant::scalar(int32_t{0})), status::Good);
  EXPECT_EQ(client.connection_status(), status::Good);
}

TEST_F(UaClientSecureInterop, ServerRestartOnTheSamePortIsALossThenANewClientSubscribesAgain) {
  const Certificates certs;
  const int port = vb::test::free_port();
  auto srv = std::make_unique<SecureNodeServer>(certs.pki, port);
  ASSERT_EQ(srv->port, port);

  // Before the client, which may still deliver to it while it closes.
  CounterLog log;
  Client client(certs.config("client"));
  StatusCode s = client.connect(srv->url(), "admin", "admin-pw");
  ASSERT_EQ(s, status::Good) << status_text(s);
  ASSERT_EQ(subscribe_counter(client, log), status::Good);
  ASSERT_TRUE(iterate_until(client, [&] { return log.values.size() >= 5; }, std::chrono::seconds(5)));

  srv->proc->stop();
  EXPECT_TRUE(vb::test::eventually([&] { return client.run_iterate(50) != status::Good; },
                                   std::chrono::seconds(10)));
  const std::size_t seen = log.values.size();
  // Lost for good: no call of this client works again.
  const auto lost_until = SteadyClock::now() + std::chrono::milliseconds(500);
  while (SteadyClock::now() < lost_until) ASSERT_NE(client.run_iterate(50), status::Good);
  EXPECT_NE(client.connection_status(), status::Good);
  Variant v;
  EXPECT_NE(client.read_value(s1("Test.Int32"), v), status::Good);

  srv = std::make_unique<SecureNodeServer>(certs.pki, port);
  ASSERT_EQ(srv->port, port);
  // Not even with a server back on the same address.
  EXPECT_NE(client.run_iterate(50), status::Good);
  EXPECT_NE(client.connection_status(), status::Good);
  EXPECT_EQ(log.values.size(), seen);

  Client again(certs.config("client"));
  s = again.connect(srv->url(), "admin", "admin-pw");
  ASSERT_EQ(s, status::Good) << status_text(s);
  EXPECT_EQ(again.security_mode(), MessageSecurityMode::sign_and_encrypt);
  CounterLog fresh;
  ASSERT_EQ(subscribe_counter(again, fresh), status::Good);
  ASSERT_TRUE(iterate_until(again, [&] { return fresh.values.size() >= 5; }, std::chrono::seconds(5)));
  for (std::size_t i = 1; i < fresh.values.size(); ++i) EXPECT_GT(fresh.values[i], fresh.values[i - 1]);
  EXPECT_EQ(again.connection_status(), status::Good);
}
