// The test command server (tests/peers/cmd_server.py) as a scoped process:
// started against a broker port, ready once it has subscribed, stopped by
// the destructor.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/test_support.h"

namespace vb::test {

struct CommandServerOptions {
  // JSON text of the script (replies by exact command text); empty: none.
  std::string script;
  // Every request payload is appended to this file as one line; empty: none.
  std::string record_file;
  // Commands starting with one of these are really run, in run_root.
  std::vector<std::string> run_prefixes;
  std::string run_root;
};

class CommandServer {
 public:
  CommandServer(int broker_port, CommandServerOptions opts = {});
  ~CommandServer();
  CommandServer(const CommandServer &) = delete;
  CommandServer &operator=(const CommandServer &) = delete;

  // True once the server printed "ready" (waited for in the constructor).
  bool ready() const { return ready_; }
  void stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string dir_;  // holds the script file
};

// The command client of the program (platform/cmd_client.h) connected as
// client_id through a private broker to a test command server started with
// opts; the broker's address is in the environment while it lives. The
// destructor shuts the client down.
class CommandClient {
 public:
  CommandClient(const CommandServerOptions &opts, const char *client_id);
  ~CommandClient();
  CommandClient(const CommandClient &) = delete;
  CommandClient &operator=(const CommandClient &) = delete;

  // True once the broker, the server and the client are up.
  bool ready() const { return ready_; }

 private:
  Broker broker_;
  ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  std::optional<CommandServer> server_;  // once the broker runs
  bool ready_ = false;
};

// The command texts of the requests a record file holds, in order (a line
// that is no request gives "bad request: <line>").
std::vector<std::string> recorded_commands(const std::string &record_file);

}  // namespace vb::test
