// The test command server (tests/peers/cmd_server.py) as a scoped process:
// started against a broker port, ready once it has subscribed, stopped by
// the destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

}  // namespace vb::test
