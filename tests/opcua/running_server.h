// A stack server on 127.0.0.1 (any free port) whose loop runs on its own
// thread from start() until the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "opcua/ua_server.h"

namespace vb::test {

inline ua::ServerConfig loopback_server_config() {
  ua::ServerConfig c;
  c.port = 0;
  c.bind_address = "127.0.0.1";
  c.host_name = "127.0.0.1";
  c.application_uri = "urn:test:server";
  c.application_name = {"en", "000000(EMS)"};
  c.log = [](int, const std::string &) {};
  return c;
}

struct RunningServer {
  ua::Server srv;
  std::thread thread;
  ua::StatusCode result = ua::status::Good;

  explicit RunningServer(ua::ServerConfig cfg = loopback_server_config(),
                         std::shared_ptr<ua::AccessControl> access = nullptr)
      : srv(std::move(cfg), std::move(access)) {}
  RunningServer(const RunningServer &) = delete;
  RunningServer &operator=(const RunningServer &) = delete;
  ~RunningServer() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    ASSERT_EQ(srv.start(), ua::status::Good);
    thread = std::thread([this] { result = srv.run(); });
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(srv.bound_port()); }
};

}  // namespace vb::test
