// The server's logins and rights seen from a client: each of the four logins
// writing a plain variable and the peer variable "EmsHeartbeat", and calling
// a method of each role; refused logins; the refusals in the log.
#include "uaserver/ua_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "tagdb/site_fixture.h"

namespace {

namespace ua = vb::ua;
using ua::status::BadUserAccessDenied;
using ua::status::Good;
using vb::uaserver::Role;

constexpr const char *kSerial = "SN-ACCESS-0042";
const std::string kPassword = vb::settings::kUaDefaultPassword;

ua::NodeId s1(const std::string &s) { return ua::NodeId::string(1, s); }

// The loopback server with the accounts and a small "System"-like object:
// a writable variable, the peer variable and one method per rule.
struct AccessSite {
  // The refusals are logged at notice level.
  struct Level {
    int saved = g_ems_log_level;
    Level() { g_ems_log_level = LOG_DEBUG; }
    ~Level() { g_ems_log_level = saved; }
  } level;
  vb::test::Site site;
  vb::test::RunningServer server;

  // More refusals from one address than a test makes before the stack
  // throttles its logins (which has tests of its own).
  static ua::ServerConfig config() {
    ua::ServerConfig c = vb::test::loopback_server_config();
    c.login_failures = 20;
    return c;
  }

  explicit AccessSite(vb::settings::ua_accounts_t accounts = {})
      : server(config(), std::make_shared<vb::uaserver::UaAccess>(accounts, kSerial)) {
    ua::Server &srv = server.srv;
    ua::Server::ObjectSpec o;
    o.id = s1("Sys");
    o.browse_name = {1, "Sys"};
    EXPECT_EQ(srv.add_object(o, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)), Good);
    add_int("Test.Writable");
    add_int("EmsHeartbeat");
    vb::uaserver::set_peer_variable(s1("EmsHeartbeat"));
    add_method("ViewMethod");
    vb::uaserver::set_method_role(s1("ViewMethod"), Role::viewer);
    add_method("OperateMethod");
    vb::uaserver::set_method_role(s1("OperateMethod"), Role::operator_);
    add_method("AdminMethod");
    vb::uaserver::set_method_role(s1("AdminMethod"), Role::admin);
    add_method("UnsetMethod");  // never registered: admin only
    add_method("PeerMethod");
    vb::uaserver::set_method_role(s1("PeerMethod"), Role::admin, true);
    server.start();
  }
  void add_int(const std::string &name) {
    ua::Server::VariableSpec v;
    v.id = s1(name);
    v.browse_name = {1, name};
    v.data_type = ua::ns0_id(ua::ns0::Int32);
    v.access_level = ua::access::current_read | ua::access::current_write;
    v.value = ua::Variant::scalar<int32_t>(0);
    EXPECT_EQ(server.srv.add_variable(v, s1("Sys"), ua::ns0_id(ua::ns0::HasComponent)), Good);
  }
  void add_method(const std::string &name) {
    ua::Server::MethodSpec m;
    m.id = s1(name);
    m.browse_name = {1, name};
    m.handler = [](const ua::SessionInfo &, const ua::NodeId &, const ua::NodeId &, void *,
                   const std::vector<ua::Variant> &, std::vector<ua::Variant> &) { return Good; };
    EXPECT_EQ(server.srv.add_method(m, s1("Sys"), ua::ns0_id(ua::ns0::HasComponent)), Good);
  }
};

ua::StatusCode call(ua::Client &c, const std::string &method) {
  std::vector<ua::Variant> out;
  return c.call(s1("Sys"), s1(method), {}, out);
}

uint8_t user_access_level(ua::Client &c, const std::string &node) {
  std::vector<ua::DataValue> out;
  ua::ReadValueId r;
  r.node_id = s1(node);
  r.attribute_id = static_cast<uint32_t>(ua::AttributeId::user_access_level);
  if (c.read({r}, out) != Good || out.size() != 1 || !out[0].value) return 0xFF;
  const auto *v = out[0].value->values<uint8_t>();
  return v != nullptr && v->size() == 1 ? (*v)[0] : 0xFF;
}

struct Row {
  const char *user;
  std::string password;
  bool write, heartbeat, view, operate, admin, unset, peer_method;
};

TEST(UaAccess, RightsOfEachLogin) {
  AccessSite s;
  const Row rows[] = {
      // user    password   write  heartb view  operate admin  unset  peer method
      {"admin", kPassword, true, false, true, true, true, true, true},
      {"host", kPassword, true, true, true, true, false, false, true},
      {"smu", kPassword, true, false, true, true, false, false, false},
      {"user", kSerial, false, false, true, false, false, false, false},
  };
  const auto expect = [](bool ok) { return ok ? Good : BadUserAccessDenied; };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.user);
    ua::Client c;
    ASSERT_EQ(c.connect(s.server.url(), r.user, r.password), Good);
    ua::Variant v;
    EXPECT_EQ(c.read_value(s1("Test.Writable"), v), Good) << "every login reads";
    EXPECT_EQ(c.write_value(s1("Test.Writable"), ua::Variant::scalar<int32_t>(7)), expect(r.write));
    EXPECT_EQ(c.write_value(s1("EmsHeartbeat"), ua::Variant::scalar<int32_t>(1)), expect(r.heartbeat));
    EXPECT_EQ(user_access_level(c, "Test.Writable"), r.write ? 3 : 1) << "UserAccessLevel shows the right";
    EXPECT_EQ(user_access_level(c, "EmsHeartbeat"), r.heartbeat ? 3 : 1);
    EXPECT_EQ(call(c, "ViewMethod"), expect(r.view));
    EXPECT_EQ(call(c, "OperateMethod"), expect(r.operate));
    EXPECT_EQ(call(c, "AdminMethod"), expect(r.admin));
    EXPECT_EQ(call(c, "UnsetMethod"), expect(r.unset));
    EXPECT_EQ(call(c, "PeerMethod"), expect(r.peer_method));
    c.disconnect();
  }
  // One line per refusal, naming the login, the node and the operation.
  EXPECT_EQ(s.site.program("OPC UA write of ns=1;s=Test.Writable refused to user (role viewer)"), 1);
  EXPECT_EQ(s.site.program("OPC UA write of ns=1;s=EmsHeartbeat refused to smu (role operator)"), 1);
  EXPECT_EQ(s.site.program("OPC UA call of ns=1;s=AdminMethod refused to host (role operator, peer)"), 1);
  EXPECT_EQ(s.site.program("refused to admin"), 1) << "admin is refused only the peer variable";
}

TEST(UaAccess, RightsFollowTheTable) {
  vb::settings::ua_accounts_t a;
  a.rights[0] = {Role::admin, true};      // admin may act as a peer
  a.rights[1] = {Role::viewer, false};    // host only reads
  AccessSite s(a);
  for (const char *user : {"admin", "host"}) {
    SCOPED_TRACE(user);
    ua::Client c;
    ASSERT_EQ(c.connect(s.server.url(), user, kPassword), Good);
    const bool admin = std::string(user) == "admin";
    EXPECT_EQ(c.write_value(s1("EmsHeartbeat"), ua::Variant::scalar<int32_t>(1)), admin ? Good : BadUserAccessDenied);
    EXPECT_EQ(c.write_value(s1("Test.Writable"), ua::Variant::scalar<int32_t>(1)), admin ? Good : BadUserAccessDenied);
    EXPECT_EQ(call(c, "OperateMethod"), admin ? Good : BadUserAccessDenied);
  }
}

TEST(UaAccess, RefusedLogins) {
  vb::settings::ua_accounts_t a;
  a.admin_password = "Adm1n-Own-3";
  AccessSite s(a);
  struct Login {
    const char *user;
    std::string password;
    const char *logged;  // the refusal line's end
  } refused[] = {
      {"admin", kPassword, "refused: admin"},  // its own password replaces the shared one
      {"host", "vb2026smt", "refused: host"},
      {"smu", "", "refused: smu"},
      {"user", kPassword, "refused: user"},  // only the serial number
      {"root", kPassword, "refused: unknown user name"},
      {"Adm1n-Own-3", "admin", "refused: unknown user name"},  // a password typed as the name
  };
  for (const Login &l : refused) {
    SCOPED_TRACE(l.user);
    vb::LogCapture cap;
    ua::Client c;
    EXPECT_EQ(c.connect(s.server.url(), l.user, l.password), BadUserAccessDenied);
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, std::string("OPC UA login ") + l.logged), 1);
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Adm1n-Own-3"), 0) << "no password in the log";
  }
  ua::Client anonymous;
  EXPECT_NE(anonymous.connect(s.server.url()), Good) << "no anonymous session";
  ua::Client own;
  EXPECT_EQ(own.connect(s.server.url(), "admin", "Adm1n-Own-3"), Good);
}

TEST(UaAccess, NoAnonymousPolicyOffered) {
  AccessSite s;
  ua::Client c;
  std::vector<ua::EndpointDescription> eps;
  ASSERT_EQ(c.get_endpoints(s.server.url(), eps), Good);
  ASSERT_FALSE(eps.empty());
  for (const auto &e : eps)
    for (const auto &p : e.user_identity_tokens) EXPECT_NE(p.token_type, ua::UserTokenType::anonymous);
}

}  // namespace
