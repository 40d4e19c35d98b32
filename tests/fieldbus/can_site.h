// A scratch site of CAN channels for the tests: the port table written under
// the root, the loopback port in place of SocketCAN, the manual clock, and
// a receive wait that lets the channel make one pass at a time.
//
// The tag database's root lives for the process, so every test names its
// own channels and devices.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/readiness.h"
#include "fieldbus/can_channel.h"
#include "fieldbus/can_port.h"
#include "fieldbus/fieldbus.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

namespace vb::test {

// The channel's receive wait, one pass at a time: each wait blocks until
// the test grants it; a frame waiting on the socket then makes it ready,
// otherwise the 20 ms run out on the manual clock.
class PassGate final : public vb::Readiness {
 public:
  explicit PassGate(vb::ManualClock &clock) : clock_(clock) {}

  int wait_readable(int fd, int64_t timeout_ms) override {
    std::stop_token stop = vb::tagdb::channel_stop_token();
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, stop, [&] { return grants_ > 0; });
      --waiting_;
      if (grants_ == 0) return 0;  // stopped
      --grants_;
      cv_.notify_all();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return 1;
    clock_.advance(timeout_ms);
    return 0;
  }

  // Waits until the channel waits for a pass.
  bool waiting() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ > 0 && grants_ == 0; });
  }
  // Lets n waits end and returns once the channel waits again.
  bool pass(int n = 1) {
    std::unique_lock lk(mu_);
    grants_ += n;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return grants_ == 0 && waiting_ > 0; });
  }
  // Lets one wait end without waiting for the next.
  void grant() {
    std::lock_guard lk(mu_);
    ++grants_;
    cv_.notify_all();
  }

 private:
  vb::ManualClock &clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
  int grants_ = 0;
};

// A name no earlier test of the process used (the root keeps every
// channel and device).
inline std::string fresh(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

inline can_frame frame(uint32_t id, std::vector<uint8_t> data, int dlc = -1) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = static_cast<uint8_t>(dlc >= 0 ? dlc : static_cast<int>(data.size()));
  if (!data.empty()) std::memcpy(f.data, data.data(), data.size() < 8 ? data.size() : 8);
  return f;
}

inline std::vector<uint8_t> data_of(const can_frame &f) {
  return std::vector<uint8_t>(f.data, f.data + (f.can_dlc < 8 ? f.can_dlc : 8));
}

class CanSite {
 public:
  CanSite() {
    saved_level_ = g_proto_log_level;
    g_proto_log_level = LOG_DEBUG;
    fieldbus_register_channel_functions();
  }
  ~CanSite() {
    if (::testing::Test::HasFailure() && std::getenv("DUMP"))
      for (const vb::LogLine &l : site.cap.lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
    for (channel_t *c : started_) vb::tagdb::stop_channel_thread(c);
    g_proto_log_level = saved_level_;
  }
  // The "can" section's entries (JSON objects, joined).
  void ports(const std::string &entries) {
    spit(site.root.path("/app/config/port_config.json"), "{\"dev_cfg\":{\"can\":{\"attr\":[" + entries + "]}}}");
  }
  void load(const std::vector<std::string> &devices) {
    site.load(one_class("PCS", devices));
    vantor_bridge_later_handle();
  }
  channel_t *start(const std::string &name) {
    channel_t *c = site.channel(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    EXPECT_EQ(vb::tagdb::start_channel_thread(c), 0);
    started_.push_back(c);
    return c;
  }
  double real(const std::string &key) const {
    const tag_t *t = site.tag(key);
    return t == nullptr ? -1e300 : t->read_cache.to_float();
  }
  int64_t integer(const std::string &key) const {
    const tag_t *t = site.tag(key);
    return t == nullptr ? INT64_MIN : t->read_cache.to_int();
  }
  proto_can_poll *interval_block(const std::string &chan, std::size_t i) const {
    return static_cast<proto_can_poll *>(site.channel(chan)->chunks_interv[i]->chunk_proto_ptr);
  }

  vb::ScopedManualClock clock;
  Site site;
  std::shared_ptr<vb::fieldbus::LoopbackCanPort> port = std::make_shared<vb::fieldbus::LoopbackCanPort>();
  std::shared_ptr<PassGate> gate = std::make_shared<PassGate>(*clock);

 private:
  vb::fieldbus::ScopedCanPort port_scope_{port};
  vb::ScopedReadiness gate_scope_{gate};
  int saved_level_;
  std::vector<channel_t *> started_;
};

// A port entry that passes every frame and keeps the interface's bitrate.
inline std::string open_port(const std::string &name) { return "{\"name\":\"" + name + "\",\"filter\":[{}]}"; }

}  // namespace vb::test
