// The stack against node-opcua on loopback, both ways, and the stack's client
// against its own test server (tests/opcua/ua_test_server.cpp).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "opcua/ua_client.h"
#include "support/broker.h"
#include "support/test_support.h"

using namespace vb::ua;
using vb::test::modbus::PeerProcess;

namespace {

// Sets the stack's client and server against node-opcua, and against each other, as separate
// processes over loopback TCP. ServerProcess starts a server, learns its port from the line it
// prints and builds the URL the tests connect to. With the stack as server, the node client script
// gives its verdict through its exit code and output; with the stack as client, the tests call
// Client directly and compare statuses and values. Both client tests end by stopping the server,
// after which the client must report the loss.
const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

NodeId s1(const std::string &s) { return NodeId::string(1, s); }

// A server process that prints "LISTENING <port>".
struct ServerProcess {
  std::unique_ptr<PeerProcess> proc;
  int port = 0;
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

  // Port 0 leaves the choice to the server, and the real port comes back in its LISTENING line.
  // start() reads that line for both kinds of server.
  static ServerProcess stack(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VB_UA_TEST_SERVER, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(std::move(args), false);
  }
  // This server is given a port picked beforehand, unlike stack().
  static ServerProcess node(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"/usr/bin/node", kPeers + "/ua_peer_server.js", "--port",
                                  std::to_string(vb::test::free_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(std::move(args), true);
  }
  static ServerProcess start(std::vector<std::string> args, bool by_signal) {
    ServerProcess s;
    s.proc = std::make_unique<PeerProcess>(std::move(args), by_signal);
    const std::string line = s.proc->wait_line("LISTENING ", 60000);
    // The prefix "LISTENING " is ten characters long, so "LISTENING 4840" gives 4840. With no such
    // line in time the port stays 0, which the tests catch before they connect.
    if (!line.empty()) s.port = std::stoi(line.substr(10));
    return s;
  }
};

ByteString random_blob(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so a failed comparison can be repeated.
  std::mt19937 g(7);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(g());
  return ByteString(std::move(v));
}

template <class T>
T scalar_of(const Variant &v) {
  // A value of another type, an array, or a count other than one gives T{}. An array holding just
  // 1.5 therefore reads as 0.0, so the expected values in the tests are chosen different from T{}.
  const auto *p = v.values<T>();
  return p && p->size() == 1 && !v.is_array() ? (*p)[0] : T{};
}

}  // namespace

TEST(UaInterop, NodeOpcuaClientAgainstTheStack) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  ServerProcess srv = ServerProcess::stack();
  ASSERT_GT(srv.port, 0);
  int rc = -1;
  const std::string out = vb::test::run_capture(
      {"/usr/bin/node", kPeers + "/ua_peer_client.js", "--url", srv.url(), "--layout", "stack",
       "--user", "admin", "--password", "admin-pw"},
      &rc);
  // An exit code of 0 is not enough: the output must also hold DONE and no FAIL. The whole output
  // is shown on failure.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
}

TEST(UaInterop, StackClientAgainstNodeOpcua) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  ServerProcess srv = ServerProcess::node();
  ASSERT_GT(srv.port, 0);

  Client client;
  std::vector<EndpointDescription> eps;
  // The endpoints are asked for before connect(), on a client that has no session yet.
  ASSERT_EQ(client.get_endpoints(srv.url(), eps), status::Good);
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps[0].security_policy_uri, kSecurityPolicyNone);

  ASSERT_EQ(client.connect(srv.url()), status::Good);
  EXPECT_EQ(client.connection_status(), status::Good);
  EXPECT_GE(client.socket(), 0);

  Variant v;
  ASSERT_EQ(client.read_value(s1("Test.Double"), v), status::Good);
  EXPECT_EQ(scalar_of<double>(v), 1.5);
  NodeClass nc{};
  ASSERT_EQ(client.read_node_class(s1("Test.Int32"), nc), status::Good);
  EXPECT_EQ(nc, NodeClass::variable);
  EXPECT_NE(client.read_node_class(s1("No.Such.Node"), nc), status::Good);

  // The new values differ from what was there, such as 3.25 over the 1.5 read above, so the reads
  // that follow prove that the writes took effect.
  EXPECT_EQ(client.write_value(s1("Test.Int32"), Variant::scalar(int32_t{-5})), status::Good);
  EXPECT_EQ(client.write_value(s1("Test.Double"), Variant::scalar(3.25)), status::Good);
  ASSERT_EQ(client.read_value(s1("Test.Int32"), v), status::Good);
  EXPECT_EQ(scalar_of<int32_t>(v), -5);
  ASSERT_EQ(client.read_value(s1("Test.Double"), v), status::Good);
  EXPECT_EQ(scalar_of<double>(v), 3.25);
  // Any bad status will do from this server; the next test holds the stack's own server to
  // BadNotWritable.
  EXPECT_EQ(client.write_value(s1("Test.ReadOnly"), Variant::scalar(int32_t{1})).is_bad(), true);

  std::vector<Variant> out;
  ASSERT_EQ(client.call(s1("TestObject"), s1("Concat"),
                        {Variant::scalar(std::string("ab")), Variant::scalar(std::string("cd"))}, out),
            status::Good);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(scalar_of<std::string>(out[0]), "ab|cd");

  // The blob is 5242880 bytes and crosses the connection twice in one call. The peer returns its
  // length and then the bytes themselves.
  const ByteString blob = random_blob(5 * 1024 * 1024);
  ASSERT_EQ(client.call(s1("TestObject"), s1("Blob"), {Variant::scalar(blob)}, out), status::Good);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(scalar_of<uint32_t>(out[0]), blob.length());
  EXPECT_TRUE(scalar_of<ByteString>(out[1]) == blob);

  // This must be Good before the stop, or the wait for a lost connection below would pass without
  // proving anything.
  EXPECT_EQ(client.run_iterate(100), status::Good);  // quiet and healthy
  srv.proc->stop();
  bool lost = vb::test::eventually([&] { return client.run_iterate(50) != status::Good; },
                                   std::chrono::seconds(10));
  EXPECT_TRUE(lost);
  // And it stays lost: no silent reconnect.
  EXPECT_NE(client.run_iterate(10), status::Good);
  EXPECT_NE(client.connection_status(), status::Good);
  EXPECT_NE(client.read_value(s1("Test.Double"), v), status::Good);
}

TEST(UaInterop, StackClientLoginsAndSessions) {
  // The 8200 bench nodes are numbered from 0 to 8199, matching the loop of the large Read below.
  ServerProcess srv = ServerProcess::stack({"--bench", "8200"});
  ASSERT_GT(srv.port, 0);

  struct Case {
    const char *user, *password;
    StatusCode expect;
  } cases[] = {
      {"admin", "admin-pw", status::Good},
      {"admin", "wrong", status::BadUserAccessDenied},
      {"nobody", "admin-pw", status::BadUserAccessDenied},
      {"", "", status::BadIdentityTokenInvalid},  // anonymous: no policy offered
  };
  for (const auto &c : cases) {
    // Each login gets a client of its own, so no case inherits a session from the one before.
    Client client;
    EXPECT_EQ(client.connect(srv.url(), c.user, c.password), c.expect) << c.user << "/" << c.password;
  }

  // Several clients at once, each its own session; the data source sees the
  // caller's user name.
  Client a, b;
  ASSERT_EQ(a.connect(srv.url(), "admin", "admin-pw"), status::Good);
  ASSERT_EQ(b.connect(srv.url(), "admin", "admin-pw"), status::Good);
  Variant v;
  ASSERT_EQ(a.read_value(s1("Test.Who"), v), status::Good);
  EXPECT_EQ(scalar_of<std::string>(v), "admin");
  // One session writes and the other reads, which shows that the value belongs to the server and
  // not to a session.
  ASSERT_EQ(b.write_value(s1("Test.Int32"), Variant::scalar(int32_t{11})), status::Good);
  ASSERT_EQ(a.read_value(s1("Test.Int32"), v), status::Good);
  EXPECT_EQ(scalar_of<int32_t>(v), 11);

  // A whole device's worth of nodes in one Read.
  std::vector<ReadValueId> nodes;
  for (int i = 0; i < 8200; ++i) {
    ReadValueId r;
    r.node_id = s1("Bench." + std::to_string(i));
    nodes.push_back(r);
  }
  std::vector<DataValue> values;
  ASSERT_EQ(a.read(nodes, values), status::Good);
  ASSERT_EQ(values.size(), nodes.size());
  // The last entry is checked because answers come in request order: node 8199 holds 8199.5, so a
  // lost or shifted result would show here.
  EXPECT_EQ(scalar_of<double>(*values[8199].value), 8199.5);

  // Typed writes: Int32 to an enumeration passes, a Double to an Int32 does not.
  EXPECT_EQ(a.write_value(s1("Test.Enum"), Variant::scalar(int32_t{1})), status::Good);
  EXPECT_EQ(a.write_value(s1("Test.Int32"), Variant::scalar(2.0)), status::BadTypeMismatch);
  EXPECT_EQ(a.write_value(s1("Test.ReadOnly"), Variant::scalar(int32_t{2})), status::BadNotWritable);

  std::vector<Variant> out;
  EXPECT_EQ(a.call(s1("TestObject"), s1("Locked"), {}, out), status::BadUserAccessDenied);
  // One argument of two is reported as missing, while the right number with an Int32 in place of a
  // string is an invalid argument.
  EXPECT_EQ(a.call(s1("TestObject"), s1("Concat"), {Variant::scalar(std::string("x"))}, out),
            status::BadArgumentsMissing);
  EXPECT_EQ(a.call(s1("TestObject"), s1("Concat"),
                   {Variant::scalar(std::string("x")), Variant::scalar(int32_t{1})}, out),
            status::BadInvalidArgument);

  EXPECT_EQ(a.run_iterate(50), status::Good);
  srv.proc->stop();
  // One client notices the stop while iterating. The other has not iterated at all and must still
  // fail on its next read.
  EXPECT_TRUE(vb::test::eventually([&] { return a.run_iterate(20) != status::Good; },
                                   std::chrono::seconds(10)));
  EXPECT_NE(b.read_value(s1("Test.Int32"), v), status::Good);
}
