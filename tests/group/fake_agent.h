// The node-opcua fake member of the group tests (tests/peers/ua_fake_agent.js)
// as a process: started on a spec, its output lines collected with the
// time each arrived, its commands sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/peer_process.h"
#include "support/test_support.h"

namespace vb::test::group {

class FakeAgent {
 public:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  // spec: the agent's JSON spec (written to spec_path); extra: more
  // arguments (--cert, --key, --secure-only).
  FakeAgent(const std::string &spec_path, const std::string &spec, std::vector<std::string> extra = {}) {
    std::ofstream(spec_path) << spec;
    std::vector<std::string> args{"/usr/bin/node", std::string(VB_SOURCE_DIR) + "/tests/peers/ua_fake_agent.js",
                                  "--spec", spec_path};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<vb::test::modbus::PeerProcess>(args, true);
    const std::string first = proc_->wait_line("LISTENING ", 60000);
    if (!first.empty()) port_ = std::stoi(first.substr(10));
    reader_ = std::thread([this] {
      while (!done_) {
        std::string l = proc_->wait_line("", 100);
        if (l.empty()) continue;
        std::lock_guard lk(mu_);
        lines_.push_back({std::move(l), std::chrono::steady_clock::now()});
      }
    });
  }
  ~FakeAgent() {
    done_ = true;
    reader_.join();
    proc_->stop();
  }
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

  int port() const { return port_; }
  bool send(const std::string &command) { return proc_->send_line(command); }

  // The lines so far that start with prefix.
  std::vector<Line> lines(const std::string &prefix = "") const {
    std::lock_guard lk(mu_);
    std::vector<Line> out;
    for (const Line &l : lines_)
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string &prefix) const { return lines(prefix).size(); }
  // Waits (real time) until n lines start with prefix.
  bool wait_count(const std::string &prefix, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return vb::test::eventually([&] { return count(prefix) >= n; }, limit);
  }
  // A command and the answer line that starts with answer; "" when none came.
  std::string ask(const std::string &command, const std::string &answer,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::size_t before = count(answer);
    if (!send(command) || !wait_count(answer, before + 1, limit)) return "";
    return lines(answer)[before].text;
  }

 private:
  std::unique_ptr<vb::test::modbus::PeerProcess> proc_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace vb::test::group
