// One open IEC 104 TCP connection: its socket, its Link and its two send
// queues, run by run() on the owner's thread (the client's or a server
// connection's vb::NamedWorker). run() waits on the socket in wait_slice
// steps of the clock in force, so a ManualClock drives t1, t2 and t3, and
// hands every link event to the owner's callback with no lock held: the
// callback may send on this connection.
//
// Sending, from any thread, never blocks: send() answers at once (accepted,
// or refused: not started, window full, closed); enqueue() keeps the ASDU
// in the high- or low-priority queue (the oldest gives way when it is full),
// and run() sends what is queued, high before low, once data transfer is
// started and as the k window allows. Bytes the socket cannot take yet wait
// in an output buffer that run() drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "iec104/link.h"
#include "platform/fsutil.h"

namespace vb::iec104 {

enum class Priority : uint8_t { High, Low };

class Connection {
 public:
  using EventFn = std::function<void(const LinkEvent &)>;

  // fd: a connected TCP socket (made non-blocking here). label names the
  // peer in log lines. high_limit, low_limit: the queues' capacities (at
  // least 1).
  Connection(Role role, const LinkSettings &settings, UniqueFd fd, std::string label,
             std::size_t high_limit = 100, std::size_t low_limit = 100);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Runs the connection until its link closes (peer gone, a rule broken, a
  // socket error, close()) or stop is requested; every link event, Closed
  // last, goes to on_event on this thread. The socket is closed on return.
  void run(std::stop_token stop, const EventFn &on_event);

  // An I-frame now, or the reason it cannot go.
  SendResult send(std::span<const uint8_t> asdu);
  // Queues asdu; false (nothing queued) once the connection has closed.
  bool enqueue(std::vector<uint8_t> asdu, Priority p);
  // ASDUs waiting in a queue.
  std::size_t queued(Priority p) const;
  // Controlling station: STARTDT act / STOPDT act (Link::start_dt / stop_dt).
  bool start_dt();
  bool stop_dt();
  // Closes the link with reason; run() then returns.
  void close(const std::string &reason);

  bool started() const;
  bool closed() const;
  const std::string &label() const { return label_; }

 private:
  void wake();
  bool act(bool (Link::*act)());  // a U act of the link, sent at once
  void pump_locked();   // queued ASDUs into the link while it accepts them
  void flush_locked();  // link output into the socket, the rest kept in out_
  void read_socket();

  const std::string label_;
  const std::size_t high_limit_;
  const std::size_t low_limit_;
  mutable std::mutex mu_;
  Link link_;
  UniqueFd fd_;
  UniqueFd wake_fd_;  // eventfd: a send or a stop request wakes run()
  std::vector<uint8_t> out_;
  std::deque<std::vector<uint8_t>> high_;
  std::deque<std::vector<uint8_t>> low_;
  bool dropping_ = false;  // a full queue has dropped since it last had room (logged once)
};

// "address:port" of a socket's peer, "?" when it cannot be read.
std::string peer_label(int fd);

}  // namespace vb::iec104
