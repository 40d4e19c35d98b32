// A loopback server for the System methods: the four logins of the accounts
// file (admin's own password unless the server keeps the factory one, the
// others built-in, "user" with kSerial), an "Advance" folder built by
// ua_add_file, on a scratch root; and node-opcua calls on it
// (tests/peers/ua_method_call.js).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts_file.h"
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
  AccountsFile accounts;
  vb::LogCapture log;
  UA_SERVER_PARAM param;
  UA_NodeId advance;
  std::thread thread;

  // factory_password: admin keeps the built-in password.
  explicit MethodServer(bool factory_password = false) : accounts(root, !factory_password) {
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
  std::string password_of(const std::string &user) const { return accounts.password_of(user, kSerial); }
};

// The password of a login of the built-in accounts.
inline std::string password_of(const std::string &user) {
  return user == "user" ? std::string(kSerial) : std::string(vb::settings::kUaDefaultPassword);
}

inline std::string peers_dir() { return std::string(VB_SOURCE_DIR) + "/tests/peers"; }

// What one node-opcua run of calls (a JSON array, see the script) printed,
// by call index: its "CALL <i> <status> <outputs>" lines and its "DIAG <i>
// <text and info>" lines, without the kind and index; empty when the run
// failed (its output in the test's failure). diagnostics: the request
// header's returnDiagnostics ("": none asked).
struct NodeLines {
  std::vector<std::string> calls, diags;
};
inline NodeLines node_lines(const MethodServer &s, const std::string &user, const std::string &calls,
                            std::size_t count, const std::string &diagnostics = "") {
  const std::string file = s.root.path("/calls-" + user + ".json");
  spit(file, calls);
  int rc = -1;
  std::vector<std::string> argv = {"/usr/bin/node", peers_dir() + "/ua_method_call.js", "--url", s.url(), "--user",
                                   user, "--password", s.password_of(user), "--calls", file};
  if (!diagnostics.empty()) argv.insert(argv.end(), {"--diagnostics", diagnostics});
  const std::string out = run_capture(argv, &rc);
  NodeLines lines{std::vector<std::string>(count), std::vector<std::string>(count)};
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> *into = line.rfind("CALL ", 0) == 0 ? &lines.calls
                                     : line.rfind("DIAG ", 0) == 0 ? &lines.diags
                                                                   : nullptr;
    std::size_t i = 0;
    char rest[2] = {};
    if (into != nullptr && std::sscanf(line.c_str() + 5, "%zu %1c", &i, rest) == 2 && i < count)
      (*into)[i] = line.substr(line.find(' ', 5) + 1);
  }
  EXPECT_EQ(rc, 0) << out;
  return lines;
}

// The "CALL <i> <status> <outputs>" lines, by call index (see node_lines).
inline std::vector<std::string> node_calls(const MethodServer &s, const std::string &user, const std::string &calls,
                                           std::size_t count) {
  return node_lines(s, user, calls, count).calls;
}

}  // namespace vb::test
