// A board serial port for the YD/T 1363 and UPS channel tests: "RS485_<n>"
// is $VANTOR_ROOT/dev/ttytqx<n>, one end of a socat pseudo-terminal pair
// with tests/peers/serial_responder.py on the other end in one of its
// modes. The responder prints "rx <hex>" for each request and answers as
// the test tells it on its standard input.
//
// The tag database's root lives for the process, so each test takes its
// own port number and device numbers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fieldbus/fieldbus.h"
#include "modbus/peer_process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"

namespace vb::test {

inline const std::string kSerialResponder = std::string(VB_SOURCE_DIR) + "/tests/peers/serial_responder.py";

// A device number no earlier test of the process used.
inline std::string fresh_device(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

class ResponderLine {
 public:
  // Port RS485_<port> on the site's root with the responder in mode.
  ResponderLine(Site &site, int port, const std::string &mode)
      : site_(site), name_("RS485_" + std::to_string(port)), mode_(mode) {
    near_ = site.root.path("/dev/ttytqx" + std::to_string(port));
    far_ = site.root.path("/far-" + std::to_string(port));
    spit(site.root.path("/dev/.keep"), "");
    spit(site.root.path("/app/config/port_config.json"),
         R"({"dev_cfg":{"uart":{"attr":[{"name":")" + name_ +
             R"(","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    start_socat();
    start_responder();
  }
  ~ResponderLine() { stop(); }

  bool ready() const { return ready_; }
  const std::string &name() const { return name_; }
  modbus::PeerProcess &responder() { return *responder_; }

  // Tells the responder a line and waits for its "ok".
  bool tell(const std::string &line) { return responder_->command(line); }
  // The next request the responder received that starts with prefix, ""
  // after limit_ms.
  std::string request(const std::string &prefix, int limit_ms = 10000) {
    const std::string line = responder_->wait_line("rx " + hex(prefix), limit_ms);
    std::string text;
    for (std::size_t i = 3; i + 1 < line.size(); i += 2)
      text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    return text;
  }

  // Loads the configuration (devices on this port), binds the blocks and
  // starts the channel of device no.
  channel_t *start(const std::string &config, const std::string &no) {
    site_.load(config);
    vantor_bridge_later_handle();
    device_t *dev = site_.device(no);
    EXPECT_NE(dev, nullptr) << no;
    chan_ = dev != nullptr ? dev->chan_ptr : nullptr;
    if (chan_ != nullptr) {
      EXPECT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
    }
    return chan_;
  }
  void stop() {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
    chan_ = nullptr;
  }

  // Ends socat (the pair and its links go away) and the responder.
  void end_line() {
    socat_.reset();
    responder_.reset();
  }
  // A new pair under the same links, the responder in the same mode (told
  // nothing yet).
  void restart_line() {
    start_socat();
    start_responder();
  }

 private:
  void start_socat() {
    socat_.emplace(std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + near_,
                                            "pty,raw,echo=0,link=" + far_},
                   true);
    EXPECT_TRUE(eventually([&] { return exists(near_) && exists(far_); }));
  }
  void start_responder() {
    responder_.emplace(
        std::vector<std::string>{"/usr/bin/python3", kSerialResponder, "--serial", far_, "--mode", mode_});
    ready_ = !responder_->wait_line("ready").empty();
  }

  static std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
    return out;
  }

  Site &site_;
  std::string name_, mode_, near_, far_;
  std::optional<modbus::PeerProcess> socat_;
  std::optional<modbus::PeerProcess> responder_;
  bool ready_ = false;
  channel_t *chan_ = nullptr;
};

}  // namespace vb::test
