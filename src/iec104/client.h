// The IEC 104 controlling station: one connection to an outstation, made in
// the background with a connect time-out (t0) and run on the thread
// "iec104_client". The event and ASDU handlers run on that thread with no
// lock of the engine held, so a handler may send. Sends are taken from any
// thread and answer at once: accepted, or refused (not started, window
// full, closed; invalid when the value or ASDU cannot be carried).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/connection.h"
#include "iec104/link.h"
#include "platform/worker.h"

namespace vb::iec104 {

enum class ClientEvent : uint8_t {
  Opened,         // TCP connection open (data transfer not started)
  Closed,         // an open connection ended
  StartDtCon,     // STARTDT con received: data transfer started
  StopDtCon,      // STOPDT con received (asked for or not): data transfer stopped
  ConnectFailed,  // the connection could not be made within t0
};
// "opened", "closed", "STARTDT con", "STOPDT con", "connect failed"
const char *client_event_name(ClientEvent e);

struct ClientSettings {
  std::string host;          // dotted IPv4 address or host name
  uint16_t port = 2404;
  LinkSettings link;         // link.t0_ms is the connect time-out
};

class Client {
 public:
  using EventHandler = std::function<void(Client &, ClientEvent)>;
  // The parsed ASDU and its bytes. ASDUs that do not parse are logged and
  // not handed on.
  using AsduHandler = std::function<void(Client &, const Asdu &, std::span<const uint8_t>)>;

  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Handlers, set before connect().
  void set_event_handler(EventHandler h) { on_event_ = std::move(h); }
  void set_asdu_handler(AsduHandler h) { on_asdu_ = std::move(h); }

  // Starts connecting in the background; false while a previous attempt or
  // connection still runs (close() it first).
  bool connect();
  // Ends the connection (or the attempt) and waits for the thread; from a
  // handler it only closes the connection (the thread ends after it).
  void close();

  // The TCP connection is open / data transfer is started.
  bool open() const;
  bool started() const;

  // STARTDT act / STOPDT act; false when not open or not allowed now.
  bool start_dt();
  bool stop_dt();

  // An ASDU as it stands.
  SendResult send_asdu(std::span<const uint8_t> asdu);
  // Commands with cause 6 (activation), direct execute.
  SendResult interrogation(uint16_t common_address, uint8_t qoi = kQoiStation);
  SendResult counter_interrogation(uint16_t common_address, uint8_t qcc = kQccGeneralCounter);
  SendResult single_command(uint16_t common_address, uint32_t ioa, bool on, uint8_t qu = 0);
  SendResult setpoint_normalised(uint16_t common_address, uint32_t ioa, double v, uint8_t ql = 0);
  SendResult setpoint_scaled(uint16_t common_address, uint32_t ioa, int16_t v, uint8_t ql = 0);
  SendResult setpoint_float(uint16_t common_address, uint32_t ioa, float v, uint8_t ql = 0);

  const ClientSettings &settings() const { return s_; }

 private:
  void body(std::stop_token stop);
  std::shared_ptr<Connection> current() const;
  SendResult send_built(const std::vector<uint8_t> &asdu);

  const ClientSettings s_;
  const std::string label_;
  EventHandler on_event_;
  AsduHandler on_asdu_;
  mutable std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> active_{false};  // an attempt or a connection runs
  std::atomic<std::thread::id> thread_{};  // the worker's, once it runs
  NamedWorker worker_;
};

// Connects a TCP socket to host:port, waiting at most timeout_ms of the
// clock in force (in wait_slice steps) or until stop. The socket, or an
// invalid one with the reason in error.
UniqueFd connect_with_timeout(const std::string &host, uint16_t port, int64_t timeout_ms, std::stop_token stop,
                              std::string &error);

}  // namespace vb::iec104
