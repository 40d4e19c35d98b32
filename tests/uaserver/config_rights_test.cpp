// The rights on the "System" object's Config variables: the four logins of
// the accounts file write a cabinet setting through node-opcua
// (tests/peers/ua_write_as.js) and read it back; the operators change the
// setting, the viewer is refused and changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/log_guard.h"
#include "opcua/running_server.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "uaserver/method_server.h"
#include "uaserver/system_info.h"
#include "uaserver/ua_access.h"
#include "uaserver/ua_server.h"
#include "uaserver/uaserver.h"

namespace {

std::string cabinet_name() {
  char text[sizeof get_cabinet_info()->name] = {};
  read_cabinet_info_by_name("name", text);
  return text;
}

// The System object in a loopback server with the real logins, on the
// scratch root of the test; the server runs on a thread of the test.
class RightsServer {
 public:
  RightsServer() : saved_mode_(get_cabinet_info()->ctrl_mode), saved_name_(cabinet_name()) {
    g_ems_log_level = LOG_DEBUG;
    get_cabinet_info()->ctrl_mode = 0;
    vb::settings::reload_ua_accounts();  // the built-ins of the scratch root
    param.user_data.open_history = false;
    param.ua_server = std::make_unique<vb::ua::Server>(
        vb::test::loopback_server_config(),
        std::make_shared<vb::uaserver::UaAccess>(vb::settings::ua_accounts(), vb::test::kSerial));
    add_systrm_info(&param);
    EXPECT_EQ(param.ua_server->start(), vb::ua::status::Good);
    thread_ = std::thread([this] { param.ua_server->run(); });
  }
  ~RightsServer() {
    vb::uaserver::status_refresh_stop();
    param.ua_server->stop();
    if (thread_.joinable()) thread_.join();
    write_cabinet_info_by_name("name", saved_name_.c_str());
    get_pcs_ctrl_var()->cabinet_save = false;
    get_cabinet_info()->ctrl_mode = saved_mode_;
  }
  RightsServer(const RightsServer &) = delete;
  RightsServer &operator=(const RightsServer &) = delete;

  // The script's two lines for the login's write of value to node.
  std::string write_as(const std::string &user, const std::string &node, const std::string &value) const {
    int rc = -1;
    const std::string out = vb::test::run_capture(
        {"/usr/bin/node", vb::test::peers_dir() + "/ua_write_as.js", "--url", url(), "--user", user, "--password",
         vb::test::password_of(user), "--node", node, "--value", value},
        &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  int program(const std::string &needle) const { return log_.count(vb::LOG_STREAM_PROGRAM, needle); }

  UA_SERVER_PARAM param;

 private:
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(param.ua_server->bound_port()); }

  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::LogCapture log_;
  int saved_mode_;
  std::string saved_name_;
  std::thread thread_;
};

// Each login writes the cabinet's "name" and reads it back: the operators
// (admin, host, smu) change the setting, the viewer (user) is refused with
// BadUserAccessDenied, logged, and the setting stays; every login reads.
TEST(ConfigRights, EachLoginWritesAConfigKey) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  RightsServer s;
  struct Row {
    const char *user;
    const char *value;  // what the login writes
    const char *write;  // the write's status
    const char *after;  // the setting afterwards
  };
  const Row rows[] = {
      {"admin", "Cabinet admin", "Good", "Cabinet admin"},
      {"host", "Cabinet host", "Good", "Cabinet host"},
      {"smu", "Cabinet smu", "Good", "Cabinet smu"},
      {"user", "Cabinet user", "BadUserAccessDenied", "Cabinet smu"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.user);
    get_pcs_ctrl_var()->cabinet_save = false;
    const std::string want = std::string("WRITE ") + r.write + "\nREAD Good " + r.after + "\n";
    EXPECT_EQ(s.write_as(r.user, "ns=1;s=name", r.value), want);
    EXPECT_EQ(cabinet_name(), r.after);
    EXPECT_EQ(get_pcs_ctrl_var()->cabinet_save.load(), std::string(r.write) == "Good") << "saved only when written";
  }
  EXPECT_EQ(s.program("OPC UA write of ns=1;s=name refused to user (role viewer)"), 1);
  EXPECT_EQ(s.program("OPC UA write of ns=1;s=name refused to"), 1) << "only the viewer";
}

}  // namespace

namespace {

// The master heartbeat "EmsHeartbeat" is the peer login's: host (a master)
// writes it, the viewer user is refused.
TEST(ConfigRights, OnlyThePeerLoginWritesTheHeartbeat) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  RightsServer s;
  EXPECT_EQ(s.write_as("host", "ns=1;s=EmsHeartbeat", "1").rfind("WRITE Good\n", 0), 0u);
  EXPECT_EQ(s.write_as("user", "ns=1;s=EmsHeartbeat", "1").rfind("WRITE BadUserAccessDenied\n", 0), 0u);
}

}  // namespace
