// Sessions against clients that do not play fair: activation from another
// channel, the session limit filled with sessions never activated, the
// activation timeout, the connection limit, and monitored-item limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "opcua/hand_client.h"
#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "opcua/ua_server.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace vb::ua {
namespace {

class Accounts : public AccessControl {
 public:
  bool allow_anonymous() const override { return true; }
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    return (u == "admin" && p == "pw") || (u == "guest" && p == "guest-pw") ? status::Good
                                                                             : status::BadUserAccessDenied;
  }
};

using vb::test::Link;

ServerConfig quiet_config() { return vb::test::loopback_server_config(); }

TEST(UaSessionLimits, ASessionMovesOnlyWithItsOwnIdentity) {
  Server srv(quiet_config(), std::make_shared<Accounts>());
  Link owner(srv), other(srv);
  const NodeId admin = owner.create();
  ASSERT_EQ(owner.activate(admin, "admin", "pw"), status::Good);
  struct Case {
    const char *what, *user, *password;
    StatusCode expect;
  } refused[] = {
      {"anonymous", "", "", status::BadIdentityChangeNotSupported},
      {"another user", "guest", "guest-pw", status::BadIdentityChangeNotSupported},
      {"a wrong password", "admin", "nope", status::BadUserAccessDenied},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(other.activate(admin, c.user, c.password), c.expect) << c.what;
    EXPECT_EQ(owner.read(admin), status::Good) << c.what << ": the owner keeps the session";
    EXPECT_EQ(other.read(admin), status::BadSecureChannelIdInvalid) << c.what;
  }
  // The same user, proved again, moves it (a client after a reconnect).
  EXPECT_EQ(other.activate(admin, "admin", "pw"), status::Good);
  EXPECT_EQ(other.read(admin), status::Good);
  EXPECT_EQ(owner.read(admin), status::BadSecureChannelIdInvalid);

  // A session is first activated where it was created.
  const NodeId fresh = owner.create();
  EXPECT_EQ(other.activate(fresh, "admin", "pw"), status::BadSecurityChecksFailed);
  EXPECT_EQ(owner.activate(fresh, "admin", "pw"), status::Good);
  // On its own channel a session may change its user.
  EXPECT_EQ(owner.activate(fresh, "guest", "guest-pw"), status::Good);
}

TEST(UaSessionLimits, SessionsNeverActivatedGiveWayAtTheLimit) {
  ServerConfig cfg = quiet_config();
  cfg.max_sessions = 3;
  Server srv(cfg, std::make_shared<Accounts>());
  Link a(srv), flood(srv);
  const NodeId first = flood.create(), second = flood.create(), third = flood.create();
  ASSERT_FALSE(third.is_null());
  // The limit is full of sessions never activated: the oldest goes.
  const NodeId mine = a.create();
  ASSERT_FALSE(mine.is_null());
  EXPECT_EQ(flood.activate(first), status::BadSessionIdInvalid);
  EXPECT_EQ(a.activate(mine, "admin", "pw"), status::Good);
  EXPECT_EQ(srv.session_count(), 3u);
  // Activated sessions are never closed for a newcomer.
  ASSERT_EQ(flood.activate(second), status::Good);
  ASSERT_EQ(flood.activate(third), status::Good);
  CreateSessionResponse resp;
  EXPECT_EQ(flood.call(CreateSessionRequest{}, resp), status::BadTooManySessions);
  EXPECT_EQ(a.read(mine), status::Good);
}

TEST(UaSessionLimits, ASessionNotActivatedInTimeIsClosed) {
  vb::ScopedManualClock clock;  // before the server's loop, which reads it
  ServerConfig cfg = quiet_config();
  cfg.session_activation_timeout_ms = 200;
  vb::test::RunningServer running(cfg, std::make_shared<Accounts>());
  running.start();
  Link link(running.srv);
  const NodeId late = link.create(), kept = link.create();
  ASSERT_EQ(link.activate(kept), status::Good);
  (*clock).advance(200);
  EXPECT_EQ(running.srv.session_count(), 2u) << "not before its time";
  (*clock).advance(1);
  EXPECT_TRUE(vb::test::eventually([&] { return running.srv.session_count() == 1; }));
  EXPECT_EQ(link.activate(late), status::BadSessionIdInvalid);
  EXPECT_EQ(link.read(kept), status::Good);
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(UaSessionLimits, ConnectionsWithoutAChannelGiveWayAtTheLimit) {
  ServerConfig cfg = quiet_config();
  cfg.max_connections = 3;
  vb::test::RunningServer running(cfg, std::make_shared<Accounts>());
  running.start();
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(connect_to(running.srv.bound_port()));
  // Three clients with channels fill the limit; the silent ones gave way.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>());
    EXPECT_EQ(clients.back()->connect(running.url(), "admin", "pw"), status::Good) << i;
  }
  // Now every connection is in use: a fourth client is turned away, and
  // the three keep working.
  ClientConfig quick;
  quick.connect_timeout_ms = 2000;
  Client fourth(quick);
  EXPECT_NE(fourth.connect(running.url(), "admin", "pw"), status::Good);
  for (auto &c : clients) {
    Variant v;
    EXPECT_EQ(c->read_value(ns0_id(ns0::Server_ServerStatus_State), v), status::Good);
  }
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

TEST(UaSessionLimits, MonitoredItemsStopAtTheSessionAndServerLimits) {
  ServerConfig cfg = quiet_config();
  cfg.max_monitored_items_per_session = 3;
  cfg.max_monitored_items = 5;
  vb::test::RunningServer running(cfg, std::make_shared<Accounts>());
  running.start();
  Client a, b;
  ASSERT_EQ(a.connect(running.url()), status::Good);
  ASSERT_EQ(b.connect(running.url()), status::Good);
  uint32_t sa = 0, sb = 0;
  ASSERT_EQ(a.create_subscription(sa), status::Good);
  ASSERT_EQ(b.create_subscription(sb), status::Good);
  auto monitor = [](Client &c, uint32_t sub) {
    uint32_t id = 0;
    return c.monitor_data_change(sub, ns0_id(ns0::Server_ServerStatus_CurrentTime), [](const DataValue &) {}, id);
  };
  const StatusCode expect_a[] = {status::Good, status::Good, status::Good, status::BadTooManyMonitoredItems};
  for (std::size_t i = 0; i < std::size(expect_a); ++i) EXPECT_EQ(monitor(a, sa), expect_a[i]) << "a " << i;
  const StatusCode expect_b[] = {status::Good, status::Good, status::BadTooManyMonitoredItems};
  for (std::size_t i = 0; i < std::size(expect_b); ++i) EXPECT_EQ(monitor(b, sb), expect_b[i]) << "b " << i;
  // Deleting frees room again.
  ASSERT_EQ(a.delete_subscription(sa), status::Good);
  EXPECT_EQ(monitor(b, sb), status::Good);
}

}  // namespace
}  // namespace vb::ua
