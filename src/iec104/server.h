// The IEC 104 controlled station: a listener ("iec104_server" thread) on a
// settable address and port that takes at most max_connections masters at
// a time, each run on a thread of its own ("iec104_conn") as its own
// redundancy group with a high- and a low-priority queue.
//
// - enqueue() (any thread, never blocking) puts an ASDU in the low-priority
//   queue of every open connection; StationConnection::send() puts one in
//   the high-priority queue of its connection. In a full queue the oldest
//   ASDU gives way. Queued ASDUs go out once the master has started data
//   transfer (STARTDT), high before low, as the k window allows; a
//   connection that is not started keeps the newest of them.
// - Handlers run on the connection's thread with no engine lock held.
//   Received ASDUs go to the interrogation handler (type 100), the clock
//   synchronisation handler (type 103), then the ASDU handler; an ASDU that
//   no handler takes comes back with cause 44 (unknown type) and the
//   negative flag. The clock handler may set the time the confirmation
//   carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/connection.h"
#include "iec104/link.h"
#include "platform/worker.h"

namespace vb::iec104 {

struct ServerSettings {
  std::string address = "0.0.0.0";  // dotted IPv4 address to listen on
  uint16_t port = 2404;             // 0: a free port (port() tells which)
  int max_connections = 10;
  std::size_t high_queue = 100;     // ASDUs each connection's queues hold
  std::size_t low_queue = 100;
  LinkSettings link;
};

enum class ServerEvent : uint8_t {
  Opened,       // a master's connection was accepted
  Closed,       // it ended
  Activated,    // STARTDT: data transfer started
  Deactivated,  // STOPDT: data transfer stopped
};
// "opened", "closed", "activated", "deactivated"
const char *server_event_name(ServerEvent e);

// One master's connection as the handlers see it, for the length of the
// handler's call (the server drops it once the connection has closed and its
// thread has ended). Sends after the close are refused.
class StationConnection {
 public:
  StationConnection(std::shared_ptr<Connection> conn, std::string peer_address, uint64_t id);
  // Queues asdu on the high-priority queue; false once closed.
  bool send(std::span<const uint8_t> asdu);
  // Encodes and queues it; false when it cannot be encoded (logged) or closed.
  bool send(const Asdu &asdu);
  // The received ASDU bytes again with cause and the negative flag (mirror()).
  bool answer(std::span<const uint8_t> request, uint8_t cause, bool negative = false);

  const std::string &peer() const { return peer_; }          // "address:port"
  const std::string &peer_address() const { return address_; }  // "address"
  uint64_t id() const { return id_; }                        // 1, 2, ... in accept order
  bool started() const { return conn_->started(); }
  bool closed() const { return conn_->closed(); }
  std::size_t queued(Priority p) const { return conn_->queued(p); }
  Connection &connection() { return *conn_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::string address_;
  std::string peer_;
  uint64_t id_;
};

class Server {
 public:
  // True accepts the master at this address (dotted IPv4).
  using RequestHandler = std::function<bool(const std::string &address)>;
  using EventHandler = std::function<void(StationConnection &, ServerEvent)>;
  // Handlers of received ASDUs: true when they took it (answered it
  // themselves); false passes it on.
  using AsduHandler = std::function<bool(StationConnection &, const Asdu &, std::span<const uint8_t>)>;
  // Clock synchronisation: time holds the received time; true confirms
  // with the time as the handler left it, false confirms negatively.
  using ClockSyncHandler = std::function<bool(StationConnection &, const Asdu &, Cp56Time &time)>;

  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Handlers, set before start().
  void set_request_handler(RequestHandler h) { on_request_ = std::move(h); }
  void set_event_handler(EventHandler h) { on_event_ = std::move(h); }
  void set_interrogation_handler(AsduHandler h) { on_interrogation_ = std::move(h); }
  void set_clock_sync_handler(ClockSyncHandler h) { on_clock_ = std::move(h); }
  void set_asdu_handler(AsduHandler h) { on_asdu_ = std::move(h); }

  // Binds, listens and starts the listener thread; false (logged) when the
  // address cannot be bound or the server runs already.
  bool start();
  // Closes every connection and the listener, and waits for the threads.
  // Not from a handler (StationConnection::connection().close() ends one
  // connection from there).
  void stop();
  bool running() const { return listener_.running(); }
  // The port listened on (the bound one when the settings said 0).
  uint16_t port() const { return bound_port_; }

  // Queues asdu on the low-priority queue of every open connection; the
  // number of connections that took it.
  int enqueue(std::span<const uint8_t> asdu);
  int enqueue(const Asdu &asdu);
  // Connections open now.
  int open_connections() const;

  const ServerSettings &settings() const { return s_; }

 private:
  struct Slot;
  void listen_body(std::stop_token stop);
  void accept_one();
  void reap(bool all);
  void dispatch(StationConnection &sc, const LinkEvent &e);
  void handle_asdu(StationConnection &sc, std::span<const uint8_t> bytes);

  const ServerSettings s_;
  RequestHandler on_request_;
  EventHandler on_event_;
  AsduHandler on_interrogation_;
  ClockSyncHandler on_clock_;
  AsduHandler on_asdu_;

  UniqueFd listen_fd_;
  uint16_t bound_port_ = 0;
  uint64_t next_id_ = 1;
  mutable std::mutex mu_;  // slots_
  std::vector<std::unique_ptr<Slot>> slots_;
  NamedWorker listener_;
};

}  // namespace vb::iec104
