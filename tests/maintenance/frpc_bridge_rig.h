// Pieces of the proxy bridge tests: a Modbus RTU channel running on one end
// of a socat pseudo-terminal pair (the far end a pymodbus serial server or
// the test itself), a bridge that is stopped and released when it goes,
// loopback clients and free ports.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/frpc_proxy.h"
#include "platform/fsutil.h"
#include "meter/modbus_channel.h"
#include "modbus/peer_process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"

namespace vb::test::bridge {

using vb::test::modbus::PeerProcess;

inline const std::string kModbusPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";
inline const std::string kReader = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_tcp_reader.py";

// Holding registers 0..49 every 200 ms; the peer's register n holds n.
inline const char kRtuTemplate[] = R"({"info":{"protocol":["modbus_rtu"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":200,"prot":[3,"0",10]}],
  "read_reg":[{"tag":"H5","type":"int","scale":1,"prot":[3,"5","int","AB",0,0,0]}],
  "write_reg":[]})";

// A socat pseudo-terminal pair: near (the program's port device) and far
// (the device side), both links made by socat; with a peer the far end is
// a pymodbus serial server (register n holds n).
class SerialPair {
 public:
  SerialPair(std::string near, std::string far, bool with_peer)
      : near_(std::move(near)), far_(std::move(far)), socat_(make_socat(near_, far_)) {
    EXPECT_TRUE(vb::test::eventually([&] { return vb::test::exists(near_) && vb::test::exists(far_); }));
    if (with_peer) start_peer();
  }
  void start_peer() {
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", kModbusPeer, "servers",
                                                                   "--serial", far_});
    EXPECT_FALSE(peer_->wait_line("ready ").empty());
  }
  void stop_peer() { peer_.reset(); }
  const std::string &far() const { return far_; }

 private:
  static PeerProcess make_socat(const std::string &near, const std::string &far) {
    vb::test::spit(near.substr(0, near.rfind('/')) + "/.keep", "");
    return PeerProcess({"/usr/bin/socat", "pty,raw,echo=0,link=" + near, "pty,raw,echo=0,link=" + far}, true);
  }
  std::string near_, far_;
  PeerProcess socat_;
  std::unique_ptr<PeerProcess> peer_;
};

// The port "RS485_9" ($VANTOR_ROOT/dev/ttytqx9) is one end of a socat pair;
// the channel's devices (unit 1) poll through it. With a peer the far end
// is a pymodbus serial server; without, the test opens it (far_fd()).
class RtuChannel {
 public:
  explicit RtuChannel(bool with_peer, const std::vector<std::string> &devices = {"S1"})
      : line_(site_.root.path("/dev/ttytqx9"), site_.root.path("/far-end"), with_peer) {
    if (!with_peer) {
      far_fd_ = open(line_.far().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(far_fd_, 0);
      termios t{};
      if (far_fd_ >= 0 && tcgetattr(far_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(far_fd_, TCSANOW, &t);
      }
    }
    vb::test::spit(site_.root.path("/app/config/port_config.json"),
                   R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_9","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    site_.write_template("rtu.json", kRtuTemplate);
    std::vector<std::string> entries;
    for (const std::string &no : devices)
      entries.push_back(vb::test::dev_entry(no, "RS485_9", "modbus_rtu", "rtu.json",
                                            ",\"addr\":\"1\",\"user_def\":\"frame_timeout=300;\""));
    meter_register_channel_functions();  // the family of "modbus_rtu", before the devices are made
    site_.load(vb::test::one_class("PCS", entries));
    vantor_bridge_later_handle();
    chan_ = site_.channel("RS485_9");
    EXPECT_NE(chan_, nullptr);
    if (chan_ != nullptr) {
      EXPECT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
    }
    // The bus is open once the channel has started its transport.
    EXPECT_TRUE(vb::test::eventually([&] { return chan_ != nullptr && chan_->s.load() > 0; }));
  }
  ~RtuChannel() {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
    if (far_fd_ >= 0) close(far_fd_);
  }
  RtuChannel(const RtuChannel &) = delete;
  RtuChannel &operator=(const RtuChannel &) = delete;

  void start_peer() { line_.start_peer(); }
  void stop_peer() { line_.stop_peer(); }

  channel_t *channel() const { return chan_; }
  tag_t *tag(const std::string &key) const { return site_.tag(key); }
  vb::test::Site &site() { return site_; }
  int far_fd() const { return far_fd_; }

 private:
  vb::test::Site site_;
  SerialPair line_;
  int far_fd_ = -1;
  channel_t *chan_ = nullptr;
};

// A bridge of the mode on the channel (or none), listening on a port the
// system chooses; stopped and released when it goes.
class Bridge {
 public:
  Bridge(int mode, channel_t *chan, int timeout_ms = 2000) {
    trans.mode = mode;
    trans.chan_pr = chan;
    trans.timeout = timeout_ms;
  }
  ~Bridge() {
    tcp_server_task_stop(&trans);
    tcp_server_task_destroy(&trans);
  }
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;
  int start() { return tcp_server_task_start(&trans); }

  tcp_trans_t trans;
};

// A TCP connection to 127.0.0.1:port, -1 when refused.
inline int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback port nobody listens on at the moment.
inline int free_port(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Reads exactly n bytes from fd, waiting up to limit for each chunk; what
// came when the wait ran out or the stream ended.
inline std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Writes all of data to fd, waiting up to limit each time it cannot take
// more: false when it failed or stayed full (a bridge that stopped reading
// fails the test instead of hanging it).
inline bool write_all(int fd, const std::string &data, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The far end of a serial pair, opened non-blocking.
    if (w < 0 && errno == ENOTSOCK) w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EAGAIN) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// A pattern of n bytes, different for each seed.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace vb::test::bridge
