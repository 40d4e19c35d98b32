// A loopback server for the System methods: the four logins of the accounts
// file (built-in passwords, "user" with kSerial), an "Advance" folder built
// by ua_add_file, on a scratch root; and node-opcua calls on it
// (tests/peers/ua_method_call.js).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/running_server.h"
#include "platform/log.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "uaserver/ua_access.h"
#include "uaserver/ua_methods.h"
#include "uaserver/ua_server.h"

namespace vb::test {

inline constexpr const char *kSerial = "SN-METHODS-0007";

struct MethodServer {
  struct Level {
    int saved = g_ems_log_level;
    Level() { g_ems_log_level = LOG_DEBUG; }
    ~Level() { g_ems_log_level = saved; }
  } level;
  TempRoot root;
  vb::LogCapture log;
  UA_SERVER_PARAM param;
  UA_NodeId advance;
  std::thread thread;

  MethodServer() {
    vb::settings::reload_ua_accounts();  // the built-ins of the scratch root
    param.ua_server = std::make_unique<ua::Server>(
        loopback_server_config(), std::make_shared<vb::uaserver::UaAccess>(vb::settings::ua_accounts(), kSerial));
    param.ua_server->reserve_id(ua_user_string_2_node_id("Advance"));
    EXPECT_EQ(ua_add_file(param.ua_server.get(), ua::ns0_id(ua::ns0::ObjectsFolder), &advance, "Advance", "Advanced"),
              0);
  }
  ~MethodServer() { stop(); }
  // Ends the server's thread (again: nothing); what it read may change after.
  void stop() {
    param.ua_server->stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    ASSERT_EQ(param.ua_server->start(), ua::status::Good);
    thread = std::thread([this] { param.ua_server->run(); });
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(param.ua_server->bound_port()); }
  int program(const std::string &needle) const { return log.count(vb::LOG_STREAM_PROGRAM, needle); }
};

inline std::string password_of(const std::string &user) {
  return user == "user" ? std::string(kSerial) : std::string(vb::settings::kUaDefaultPassword);
}

inline std::string peers_dir() { return std::string(VB_SOURCE_DIR) + "/tests/peers"; }

// The "CALL <i> <status> <outputs>" lines of one node-opcua run of calls
// (a JSON array, see the script), by call index; empty when the run failed
// (its output in the test's failure).
inline std::vector<std::string> node_calls(const MethodServer &s, const std::string &user, const std::string &calls,
                                           std::size_t count) {
  const std::string file = s.root.path("/calls-" + user + ".json");
  spit(file, calls);
  int rc = -1;
  const std::string out = run_capture({"/usr/bin/node", peers_dir() + "/ua_method_call.js", "--url", s.url(), "--user",
                                       user, "--password", password_of(user), "--calls", file},
                                      &rc);
  std::vector<std::string> lines(count);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::size_t i = 0;
    char rest[2] = {};
    if (std::sscanf(line.c_str(), "CALL %zu %1c", &i, rest) == 2 && i < count)
      lines[i] = line.substr(line.find(' ', 5) + 1);
  }
  EXPECT_EQ(rc, 0) << out;
  return lines;
}

}  // namespace vb::test
