/*
 * Keeps one outgoing connection on a background thread and turns its link events into handler
 * calls. connect() starts the thread; body() connects the socket, wraps it in a Connection and
 * stays in Connection::run() until that ends. The Connection is shared through conn_ under mu_,
 * and the senders work on a shared_ptr copy of it. Before it exists and after it is gone they
 * answer Closed or false.
 */
#include "iec104/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

namespace vb::iec104 {

const char *client_event_name(ClientEvent e) {
  switch (e) {
    case ClientEvent::Opened: return "opened";
    case ClientEvent::Closed: return "closed";
    case ClientEvent::StartDtCon: return "STARTDT con";
    case ClientEvent::StopDtCon: return "STOPDT con";
    case ClientEvent::ConnectFailed: return "connect failed";
  }
  return "unknown";
}

UniqueFd connect_with_timeout(const std::string &host, uint16_t port, int64_t timeout_ms, std::stop_token stop,
                              std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0 || found == nullptr) {
    error = std::string("cannot resolve ") + host + ": " + gai_strerror(gai);
    return UniqueFd();
  }
  sockaddr_in addr{};
  // The hints allow AF_INET only, so the address is a sockaddr_in; the first result is copied out
  // so the list can be freed at once.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);

  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    error = std::string("socket: ") + strerror(errno);
    return UniqueFd();
  }
  const int one = 1;
  setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return s;
  if (errno != EINPROGRESS) {
    error = strerror(errno);
    return UniqueFd();
  }
  Clock &c = clock();
  // A negative time-out counts as 0, so the cast to unsigned cannot wrap; with 0 the first pass
  // below already reports the time-out.
  const uint64_t deadline = c.mono_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (stop.stop_requested()) {
      error = "stopped";
      return UniqueFd();
    }
    const uint64_t now = c.mono_ms();
    if (now >= deadline) {
      error = "no answer within t0 (" + std::to_string(timeout_ms) + " ms)";
      return UniqueFd();
    }
    const int64_t slice = c.wait_slice(static_cast<int64_t>(deadline - now)).count();
    // A stop request is seen within 100 ms of real time.
    pollfd p{s.get(), POLLOUT, 0};
    const int rc = poll(&p, 1, static_cast<int>(slice > 100 ? 100 : slice));
    if (rc < 0 && errno != EINTR) {
      error = std::string("poll: ") + strerror(errno);
      return UniqueFd();
    }
    if (rc <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // poll() also reports the socket when the handshake failed, so SO_ERROR tells whether it is
    // connected.
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return s;
    error = strerror(err);
    return UniqueFd();
  }
}

Client::Client(ClientSettings settings)
    : s_(std::move(settings)), label_(s_.host + ":" + std::to_string(s_.port)) {}

Client::~Client() { close(); }

// active_ stays true until body() has returned, handlers included, so connect() from a handler
// gives false and does not try to join its own thread.
bool Client::connect() {
  // A thread whose attempt or connection has ended is only joined here.
  if (active_.exchange(true)) return false;
  worker_.stop();
  return worker_.start("iec104_client", [this](std::stop_token st) {
    thread_ = std::this_thread::get_id();
    body(st);
    active_ = false;
  });
}

void Client::close() {
  // A thread cannot join itself, so a call from a handler must not reach worker_.stop(). Before
  // the first start thread_ holds an id that matches no running thread.
  if (std::this_thread::get_id() == thread_.load()) {
    // From a handler: the connection closes, the thread ends after the handler.
    if (const auto c = current()) c->close("closed by its owner");
    return;
  }
  worker_.stop();
}

void Client::body(std::stop_token stop) {
  std::string error;
  UniqueFd fd = connect_with_timeout(s_.host, s_.port, s_.link.t0_ms, stop, error);
  if (!fd.valid()) {
    PROTO_LOG(LOG_ERR, "IEC104 connection to %s failed: %s\n", label_.c_str(), error.c_str());
    // A stop during the attempt ends here too, with the reason "stopped", and is reported as
    // ConnectFailed; Opened and Closed are then not raised.
    if (on_event_) on_event_(*this, ClientEvent::ConnectFailed);
    return;
  }
  auto conn = std::make_shared<Connection>(Role::Controlling, s_.link, std::move(fd), label_);
  {
    // conn_ is set before Opened is raised, so that handler can already call start_dt().
    std::lock_guard lk(mu_);
    conn_ = conn;
  }
  PROTO_LOG(LOG_INFO, "IEC104 connected to %s\n", label_.c_str());
  if (on_event_) on_event_(*this, ClientEvent::Opened);
  conn->run(stop, [this](const LinkEvent &e) {
    switch (e.kind) {
      case LinkEvent::Kind::Started:
        if (on_event_) on_event_(*this, ClientEvent::StartDtCon);
        break;
      case LinkEvent::Kind::Stopped:
        if (on_event_) on_event_(*this, ClientEvent::StopDtCon);
        break;
      case LinkEvent::Kind::Asdu: {
        Asdu a;
        std::string why;
        if (!parse_asdu(e.asdu, a, why)) {
          PROTO_LOG(LOG_ERR, "IEC104 %s: ASDU dropped: %s\n", label_.c_str(), why.c_str());
          break;
        }
        if (on_asdu_) on_asdu_(*this, a, e.asdu);
        break;
      }
      // The client's Closed event is raised after run() returns and conn_ is reset, so its handler
      // sees open() as false.
      case LinkEvent::Kind::Closed:
        break;
    }
  });
  {
    std::lock_guard lk(mu_);
    conn_.reset();
  }
  if (on_event_) on_event_(*this, ClientEvent::Closed);
}

// Hands out a copy so that mu_ is free again before the Connection is used, and the object
// outlives the reset in body() while a caller still works with it.
std::shared_ptr<Connection> Client::current() const {
  std::lock_guard lk(mu_);
  return conn_;
}

bool Client::open() const {
  const auto c = current();
  return c != nullptr && !c->closed();
}

bool Client::started() const {
  const auto c = current();
  return c != nullptr && c->started();
}

bool Client::start_dt() {
  const auto c = current();
  return c != nullptr && c->start_dt();
}

bool Client::stop_dt() {
  const auto c = current();
  return c != nullptr && c->stop_dt();
}

SendResult Client::send_asdu(std::span<const uint8_t> asdu) {
  const auto c = current();
  return c == nullptr ? SendResult::Closed : c->send(asdu);
}

// The encoders return an empty vector for a value they cannot carry, which becomes Invalid without
// touching the link: a normalised 1.0 is above 1 - 2^-15 and ends here, while 0.5 is encoded as
// raw 16384.
SendResult Client::send_built(const std::vector<uint8_t> &asdu) {
  if (asdu.empty()) return SendResult::Invalid;
  return send_asdu(asdu);
}

SendResult Client::interrogation(uint16_t common_address, uint8_t qoi) {
  // The qualified name is needed: a plain interrogation would find this member, not the free
  // encoder.
  return send_built(vb::iec104::interrogation(common_address, qoi));
}

SendResult Client::counter_interrogation(uint16_t common_address, uint8_t qcc) {
  return send_built(vb::iec104::counter_interrogation(common_address, qcc));
}

SendResult Client::single_command(uint16_t common_address, uint32_t ioa, bool on, uint8_t qu) {
  return send_built(vb::iec104::single_command(common_address, ioa, on, qu));
}

SendResult Client::setpoint_normalised(uint16_t common_address, uint32_t ioa, double v, uint8_t ql) {
  return send_built(vb::iec104::setpoint_normalised(common_address, ioa, v, ql));
}

SendResult Client::setpoint_scaled(uint16_t common_address, uint32_t ioa, int16_t v, uint8_t ql) {
  return send_built(vb::iec104::setpoint_scaled(common_address, ioa, v, ql));
}

SendResult Client::setpoint_float(uint16_t common_address, uint32_t ioa, float v, uint8_t ql) {
  return send_built(vb::iec104::setpoint_float(common_address, ioa, v, ql));
}

}  // namespace vb::iec104
