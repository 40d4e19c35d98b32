// What the station tests share: a record of a client's events and ASDUs
// (its handlers run on the connection thread, the test reads from its own)
// and the settings of a client or server on a loopback port.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "iec104/client.h"
#include "iec104/server.h"
#include "support/test_support.h"

namespace vb::test::iec104 {

using namespace vb::iec104;

class ClientRecord {
 public:
  // Installs handlers on c; on_opened (when given) runs in the opened
  // handler, on the connection's thread.
  void attach(Client &c, std::function<void(Client &)> on_opened = {}) {
    c.set_event_handler([this, on_opened](Client &cl, ClientEvent e) {
      if (e == ClientEvent::Opened && on_opened) on_opened(cl);
      std::lock_guard lk(mu_);
      events_.push_back(e);
    });
    c.set_asdu_handler([this](Client &, const Asdu &a, std::span<const uint8_t>) {
      std::lock_guard lk(mu_);
      asdus_.push_back(a);
    });
  }
  int count(ClientEvent e) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }
  bool wait_event(ClientEvent e, int n = 1) const {
    return eventually([&] { return count(e) >= n; }, std::chrono::seconds(10));
  }
  std::vector<Asdu> asdus() const {
    std::lock_guard lk(mu_);
    return asdus_;
  }
  bool wait_asdus(std::size_t n) const {
    return eventually([&] { return asdus().size() >= n; }, std::chrono::seconds(10));
  }

 private:
  mutable std::mutex mu_;
  std::vector<ClientEvent> events_;
  std::vector<Asdu> asdus_;
};

inline ClientSettings loopback_client(uint16_t port) {
  ClientSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  return s;
}

inline ServerSettings loopback_server() {
  ServerSettings s;
  s.address = "127.0.0.1";
  s.port = 0;
  return s;
}

}  // namespace vb::test::iec104
