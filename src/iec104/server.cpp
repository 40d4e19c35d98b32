/*
 * Accepts TCP connections and runs each on its own thread, passing what it receives to the
 * registered handlers. The listener thread alternates between reaping finished slots and accepting
 * new ones; each connection thread feeds link events through dispatch to handle_asdu. slots_ is
 * shared between these threads and callers of enqueue, and is guarded by mu_. Handlers are read
 * without a lock, so they must be in place before start.
 */
#include "iec104/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"

namespace vb::iec104 {

namespace {

constexpr int64_t kListenLookMs = 200;  // the listener looks at its stop request this often

}  // namespace

const char *server_event_name(ServerEvent e) {
  switch (e) {
    case ServerEvent::Opened: return "opened";
    case ServerEvent::Closed: return "closed";
    case ServerEvent::Activated: return "activated";
    case ServerEvent::Deactivated: return "deactivated";
  }
  return "unknown";
}

StationConnection::StationConnection(std::shared_ptr<Connection> conn, std::string peer_address, uint64_t id)
    : conn_(std::move(conn)), address_(std::move(peer_address)), peer_(conn_->label()), id_(id) {}

bool StationConnection::send(std::span<const uint8_t> asdu) {
  return conn_->enqueue(std::vector<uint8_t>(asdu.begin(), asdu.end()), Priority::High);
}

bool StationConnection::send(const Asdu &asdu) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!encode_asdu(asdu, bytes, why)) {
    PROTO_LOG(LOG_ERR, "IEC104 %s: ASDU of type %u not sent: %s\n", peer_.c_str(), asdu.type, why.c_str());
    return false;
  }
  return send(bytes);
}

// An empty result from mirror means there is nothing to send back and counts as failure.
bool StationConnection::answer(std::span<const uint8_t> request, uint8_t cause, bool negative) {
  const std::vector<uint8_t> bytes = mirror(request, cause, negative);
  return !bytes.empty() && send(bytes);
}

// One accepted connection and the thread that runs it.
struct Server::Slot {
  std::shared_ptr<StationConnection> station;
  // Set by the connection's thread without mu_ and read by other threads, hence atomic.
  std::atomic<bool> done{false};
  NamedWorker worker;
};

Server::Server(ServerSettings settings) : s_(std::move(settings)) {}

Server::~Server() { stop(); }

bool Server::start() {
  if (listener_.running()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s_.port);
  if (inet_pton(AF_INET, s_.address.c_str(), &addr.sin_addr) != 1) {
    PROTO_LOG(LOG_ERR, "IEC104 server: invalid listen address %s\n", s_.address.c_str());
    return false;
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd.get(), 16) != 0) {
    PROTO_LOG(LOG_ERR, "IEC104 server: cannot listen on %s:%u: %s\n", s_.address.c_str(), s_.port, strerror(errno));
    return false;
  }
  // With port 0 the system picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  // Handed over only after every step has worked, so a failed start leaves listen_fd_ as it was.
  listen_fd_ = std::move(fd);
  PROTO_LOG(LOG_NOTICE, "IEC104 server listening on %s:%u (at most %d connections)\n", s_.address.c_str(),
            bound_port_, s_.max_connections);
  return listener_.start("iec104_server", [this](std::stop_token st) { listen_body(st); });
}

// The order matters: with the listener ended first, no new slot can appear after reap(true), and
// the descriptor it polls is released last.
void Server::stop() {
  listener_.stop();
  reap(true);
  listen_fd_.reset();
}

// A slot marked done but not yet reaped is left out, so an ended connection frees its place at
// once.
int Server::open_connections() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto &slot : slots_)
    if (!slot->done) ++n;
  return n;
}

// mu_ is held throughout so that reap cannot take a slot away meanwhile. Each connection gets its
// own copy of the bytes; with three slots, one of them done, the result is at most 2.
int Server::enqueue(std::span<const uint8_t> asdu) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto &slot : slots_)
    if (!slot->done && slot->station->connection().enqueue(std::vector<uint8_t>(asdu.begin(), asdu.end()),
                                                           Priority::Low))
      ++n;
  return n;
}

int Server::enqueue(const Asdu &asdu) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!encode_asdu(asdu, bytes, why)) {
    PROTO_LOG(LOG_ERR, "IEC104 server: ASDU of type %u not queued: %s\n", asdu.type, why.c_str());
    // The same value as when no connection took the ASDU; only the log tells the two apart.
    return 0;
  }
  return enqueue(bytes);
}

void Server::listen_body(std::stop_token stop) {
  while (!stop.stop_requested()) {
    reap(false);
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The wait is bounded so that a stop request and finished slots are noticed even when nobody
    // connects.
    const int rc = poll(&p, 1, static_cast<int>(clock().wait_slice(kListenLookMs).count()));
    if (rc > 0 && (p.revents & POLLIN)) accept_one();
  }
}

void Server::accept_one() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  UniqueFd fd(accept4(listen_fd_.get(), reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd.valid()) {
    // The listening socket does not block, so a peer that left between poll and accept shows up as
    // one of these and is not worth logging.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      PROTO_LOG(LOG_ERR, "IEC104 server: accept failed: %s\n", strerror(errno));
    return;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  const std::string address = text;
  const std::string label = address + ":" + std::to_string(ntohs(addr.sin_port));
  // Only the listener thread adds slots, so the count cannot grow between this test and the push
  // below. With a limit of 10, an eleventh peer is turned away before the request handler is
  // asked.
  if (open_connections() >= s_.max_connections) {
    PROTO_LOG(LOG_WARNING, "IEC104 server: connection from %s refused: %d connections open\n", label.c_str(),
              s_.max_connections);
    return;
  }
  if (on_request_ && !on_request_(address)) {
    PROTO_LOG(LOG_NOTICE, "IEC104 server: connection from %s refused by the request handler\n", label.c_str());
    return;
  }
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Connection>(Role::Controlled, s_.link, std::move(fd), label, s_.high_queue,
                                           s_.low_queue);
  auto slot = std::make_unique<Slot>();
  slot->station = std::make_shared<StationConnection>(conn, address, next_id_++);
  // The pointer stays good while slots_ grows or shrinks, because only the unique_ptr moves; reap
  // joins the thread before the slot is freed.
  Slot *raw = slot.get();
  {
    std::lock_guard lk(mu_);
    slots_.push_back(std::move(slot));
  }
  raw->worker.start("iec104_conn", [this, raw](std::stop_token st) {
    StationConnection &sc = *raw->station;
    if (on_event_) on_event_(sc, ServerEvent::Opened);
    sc.connection().run(st, [this, &sc](const LinkEvent &e) { dispatch(sc, e); });
    // Set before the Closed event, so a handler that asks open_connections() no longer finds this
    // one counted.
    raw->done = true;
    if (on_event_) on_event_(sc, ServerEvent::Closed);
  });
}

// Works in two steps: slots are moved out under mu_, then joined without it. A handler still
// running may call enqueue() or open_connections(), which take mu_, so joining under the lock
// would deadlock.
void Server::reap(bool all) {
  std::vector<std::unique_ptr<Slot>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (all || (*it)->done) {
        gone.push_back(std::move(*it));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &slot : gone) slot->worker.stop();  // joins; the connection closes on the stop request
}

void Server::dispatch(StationConnection &sc, const LinkEvent &e) {
  switch (e.kind) {
    case LinkEvent::Kind::Started:
      if (on_event_) on_event_(sc, ServerEvent::Activated);
      break;
    case LinkEvent::Kind::Stopped:
      if (on_event_) on_event_(sc, ServerEvent::Deactivated);
      break;
    case LinkEvent::Kind::Asdu:
      handle_asdu(sc, e.asdu);
      break;
    case LinkEvent::Kind::Closed:
      // Not reported here, because the connection's thread raises the Closed event itself once
      // run() has returned.
      break;
  }
}

void Server::handle_asdu(StationConnection &sc, std::span<const uint8_t> bytes) {
  Asdu a;
  std::string why;
  if (!parse_asdu(bytes, a, why)) {
    PROTO_LOG(LOG_ERR, "IEC104 %s: ASDU dropped: %s\n", sc.peer().c_str(), why.c_str());
    return;
  }
  bool taken = false;
  // An interrogation handler that returns false leaves the ASDU to the general handler below.
  if (a.type == C_IC_NA_1 && on_interrogation_) taken = on_interrogation_(sc, a, bytes);
  if (!taken && a.type == C_CS_NA_1 && on_clock_ && !a.objects.empty()) {
    // The handler edits a copy. A positive confirmation carries its time, a negative one the time
    // received, and either way the ASDU counts as taken.
    Cp56Time t = a.objects.front().time;
    const bool ok = on_clock_(sc, a, t);
    Asdu con = a;
    con.cause = kCotActivationCon;
    con.negative = !ok;
    if (ok) con.objects.front().time = t;
    sc.send(con);
    taken = true;
  }
  if (!taken && on_asdu_) taken = on_asdu_(sc, a, bytes);
  if (!taken) {
    PROTO_LOG(LOG_INFO, "IEC104 %s: ASDU of type %u (%s) not handled, answered with cause 44\n", sc.peer().c_str(),
              a.type, type_name(a.type));
    // Answers with the bytes as received, so the reply does not depend on encoding the parsed ASDU
    // again.
    sc.answer(bytes, kCotUnknownType, true);
  }
}

}  // namespace vb::iec104
