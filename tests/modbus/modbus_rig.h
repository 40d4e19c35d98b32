// Test rigs of the Modbus library: frames written by hand (with a CRC
// computed here, bit by bit), a pseudo-terminal, loopback sockets, and a
// client context of any kind whose peer end the test holds. A reply is
// queued before a request; the context's raw send callback pushes it to the
// client when the request goes out, so a test needs no second thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "modbus/modbus.h"
#include "modbus/modbus_private.h"
#include "platform/fsutil.h"

namespace vb::test::modbus {

using Bytes = std::vector<uint8_t>;

// "01 03 00 0a" -> bytes.
inline Bytes hex(const char *text) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (const char *p = text; *p; ++p) {
    int d = -1;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02x ", c);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// CRC-16/MODBUS, bit by bit (the reference the library's table must meet).
inline uint16_t crc_ref(const Bytes &b) {
  unsigned crc = 0xFFFF;
  for (uint8_t c : b) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

inline Bytes with_crc(Bytes b) {
  const uint16_t c = crc_ref(b);
  b.push_back(static_cast<uint8_t>(c & 0xFF));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

inline Bytes with_rcrc(Bytes b) {
  const uint16_t c = crc_ref(b);
  b.push_back(static_cast<uint8_t>(c >> 8));
  b.push_back(static_cast<uint8_t>(c & 0xFF));
  return b;
}

// MBAP header of transaction t_id and protocol 0 before unit + PDU.
inline Bytes mbap(int t_id, const Bytes &unit_pdu, int protocol = 0) {
  const size_t len = unit_pdu.size();
  Bytes b = {static_cast<uint8_t>(t_id >> 8), static_cast<uint8_t>(t_id), static_cast<uint8_t>(protocol >> 8),
             static_cast<uint8_t>(protocol), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  return cat(b, unit_pdu);
}

inline void write_all(int fd, const Bytes &b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(n, 0) << strerror(errno);
    off += static_cast<size_t>(n);
  }
}

inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Exactly n bytes, or what came before limit_ms passed.
inline Bytes read_n(int fd, size_t n, int limit_ms = 2000) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readable(fd, static_cast<int>(left))) break;
    uint8_t buf[512];
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// A pseudo-terminal: the test holds the master, a context opens the slave.
class Pty {
 public:
  Pty() {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
        ptsname_r(master_.get(), name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
      return;
    }
    path_ = name;
  }
  int master() const { return master_.get(); }
  const std::string &path() const { return path_; }

 private:
  vb::UniqueFd master_;
  std::string path_;
};

// A TCP listener of the test on 127.0.0.1 and a free port.
class Listener {
 public:
  Listener() {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_.get(), 4) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
      ADD_FAILURE() << "listen: " << strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // The next connection, or none within two seconds.
  vb::UniqueFd accept_one() const {
    if (!readable(fd_.get(), 2000)) return vb::UniqueFd();
    return vb::UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  vb::UniqueFd fd_;
  int port_ = 0;
};

// A UDP socket bound to 127.0.0.1 (or another loopback address) and a free port.
inline vb::UniqueFd udp_socket(sockaddr_in *bound, const char *ip = "127.0.0.1") {
  vb::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    ADD_FAILURE() << "udp bind: " << strerror(errno);
  *bound = a;
  return fd;
}

// A loopback TCP connection: the test's client socket and a server context
// on the accepted socket.
inline vb::UniqueFd tcp_client_of(modbus_t *server, int *listener) {
  *listener = modbus_tcp_listen(server, 1);
  EXPECT_GE(*listener, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(*listener, reinterpret_cast<sockaddr *>(&a), &len);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  vb::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_GE(modbus_tcp_accept(server, listener), 0);
  return c;
}

enum class Kind { Rtu, RtuRcrc, RtuTcp, RtuUdp, Tcp };

inline const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Rtu: return "Rtu";
    case Kind::RtuRcrc: return "RtuRcrc";
    case Kind::RtuTcp: return "RtuTcp";
    case Kind::RtuUdp: return "RtuUdp";
    case Kind::Tcp: return "Tcp";
  }
  return "?";
}

inline void PrintTo(Kind k, std::ostream *os) { *os << kind_name(k); }

inline bool is_rtu(Kind k) { return k != Kind::Tcp; }

// A connected client context of one kind (unit 1, PROTOCOL recovery, a
// response timeout of 1 s) and the test's end of its transport.
class ClientRig {
 public:
  explicit ClientRig(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::Rtu:
      case Kind::RtuRcrc:
        ctx_.reset(kind == Kind::Rtu ? modbus_new_rtu(pty_.path().c_str(), 9600, 'N', 8, 1)
                                     : modbus_new_rtu_rcrc(pty_.path().c_str(), 9600, 'N', 8, 1));
        ok_ = ctx_ && modbus_connect(ctx_.get()) == 0;
        break;
      case Kind::RtuTcp:
      case Kind::Tcp:
        ctx_.reset(kind == Kind::Tcp ? modbus_new_tcp("127.0.0.1", listener_.port())
                                     : modbus_new_rtu_tcp("127.0.0.1", listener_.port()));
        ok_ = ctx_ && modbus_connect(ctx_.get()) == 0;
        if (ok_) peer_ = listener_.accept_one();
        break;
      case Kind::RtuUdp: {
        sockaddr_in server{};
        peer_ = udp_socket(&server);
        ctx_.reset(modbus_new_rtu_udp("127.0.0.1", ntohs(server.sin_port)));
        ok_ = ctx_ && modbus_connect(ctx_.get()) == 0;
        // Bound here so that the test knows where replies go before the
        // first request is sent.
        client_ = udp_bound_client();
        break;
      }
    }
    EXPECT_TRUE(ok_) << kind_name(kind) << ": " << strerror(errno);
    if (!ok_) return;
    modbus_set_slave(ctx_.get(), 1);
    modbus_set_error_recovery(ctx_.get(), MODBUS_ERROR_RECOVERY_PROTOCOL);
    modbus_set_response_timeout(ctx_.get(), 1, 0);
    modbus_set_raw_send_callback(ctx_.get(), &ClientRig::on_send, this);
  }

  modbus_t *ctx() const { return ctx_.get(); }
  Kind kind() const { return kind_; }
  bool ok() const { return ok_; }
  int fd() const { return modbus_get_socket(ctx_.get()); }

  // The frame of unit + PDU as this kind puts it on the wire; a TCP frame
  // takes the transaction identifier of the request it answers.
  Bytes wire(const Bytes &unit_pdu, int t_id = 1) const {
    switch (kind_) {
      case Kind::RtuRcrc: return with_rcrc(unit_pdu);
      case Kind::Tcp: return mbap(t_id, unit_pdu);
      default: return with_crc(unit_pdu);
    }
  }

  // Answers the next request with unit + PDU in this kind's framing.
  void reply(const Bytes &unit_pdu) { replies_.push_back({unit_pdu, false}); }
  // Answers the next request with exactly these bytes.
  void reply_raw(const Bytes &bytes) { replies_.push_back({bytes, true}); }
  // Answers the next request with nothing.
  void reply_none() { replies_.push_back({{}, true}); }

  // Bytes to the client now.
  void push(const Bytes &b) {
    if (kind_ == Kind::RtuUdp) {
      ASSERT_EQ(sendto(peer_.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&client_), sizeof client_),
                static_cast<ssize_t>(b.size()));
    } else {
      write_all(kind_ == Kind::Rtu || kind_ == Kind::RtuRcrc ? pty_.master() : peer_.get(), b);
    }
  }
  // The listener the stream kinds connected to.
  const Listener &listener() const { return listener_; }
  // Closes the test's end (stream kinds).
  void close_peer() { peer_.reset(); }
  // Waits until bytes pushed to the client have reached it.
  bool arrived(int limit_ms = 2000) const { return readable(fd(), limit_ms); }

  const std::vector<Bytes> &requests() const { return requests_; }
  // Where the client receives (UDP kind).
  const sockaddr_in &client_address() const { return client_; }
  // Runs when a request goes out, before its queued reply is pushed.
  std::function<void()> on_request;

 private:
  struct Reply {
    Bytes bytes;
    bool raw;
  };

  static void on_send(modbus_t *, const uint8_t *frame, int length, void *channel) {
    auto *self = static_cast<ClientRig *>(channel);
    Bytes req(frame, frame + length);
    self->requests_.push_back(req);
    if (self->on_request) self->on_request();
    if (self->replies_.empty()) return;
    Reply r = self->replies_.front();
    self->replies_.pop_front();
    if (r.bytes.empty()) return;
    self->push(r.raw ? r.bytes : self->wire(r.bytes, (req[0] << 8) | req[1]));
  }

  sockaddr_in udp_bound_client() const {
    sockaddr_in a{};
    if (!ok_) return a;
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int s = modbus_get_socket(ctx_.get());
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      ADD_FAILURE() << "bind: " << strerror(errno);
    return a;
  }

  Kind kind_;
  Pty pty_;
  Listener listener_;
  vb::UniqueFd peer_;
  sockaddr_in client_{};
  vb::modbus::ContextPtr ctx_;
  bool ok_ = false;
  std::deque<Reply> replies_;
  std::vector<Bytes> requests_;
};

inline std::vector<Kind> all_kinds() { return {Kind::Rtu, Kind::RtuRcrc, Kind::RtuTcp, Kind::RtuUdp, Kind::Tcp}; }

}  // namespace vb::test::modbus
