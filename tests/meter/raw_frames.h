// Frames of the raw-Ethernet group transport as the wire carries them, for
// the tests that forge what a peer sends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "meter/raw_transport.h"
#include "support/test_support.h"

namespace vb::test {

using Mac = std::array<uint8_t, 6>;

// The broadcast header from src, then the body of the name and payload.
inline std::vector<uint8_t> raw_frame(const Mac &src, const std::string &name, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f(RAW_FRAME_MAX);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = RAW_ETHER_TYPE >> 8;
  f[13] = RAW_ETHER_TYPE & 0xFF;
  const std::size_t n = vb::meter::raw_build_body(name, payload.data(), payload.size(), f.data() + 14);
  f.resize(14 + n);
  return f;
}

// While it lives, every open of the group transport takes one end of a
// fresh datagram socketpair, with the MAC own; the test keeps the far ends,
// in the order of the opens, to forge frames and see what was sent.
struct PairOpener {
  mutable std::mutex mu;  // far: the opens run on the sharing's threads
  std::vector<int> far;
  std::atomic<int> opens{0};
  std::atomic<bool> refuse{false};
  PairOpener(const Mac &own, int receive_timeout_ms) {
    vb::meter::set_raw_opener([this, own, receive_timeout_ms](const char *, uint8_t mac[6]) {
      ++opens;
      if (refuse) return -1;
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
      timeval tv{receive_timeout_ms / 1000, receive_timeout_ms % 1000 * 1000};
      for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::memcpy(mac, own.data(), 6);
      std::lock_guard lk(mu);
      far.push_back(fds[1]);
      return fds[0];
    });
  }
  ~PairOpener() {
    vb::meter::set_raw_opener(nullptr);
    for (int fd : far) close(fd);
  }
  PairOpener(const PairOpener &) = delete;
  PairOpener &operator=(const PairOpener &) = delete;

  int end_at(std::size_t i) const {
    std::lock_guard lk(mu);
    return far.at(i);
  }
  bool wait_open(std::size_t n) const {
    return vb::test::eventually([&] {
      std::lock_guard lk(mu);
      return far.size() >= n;
    });
  }
  // A frame of channel name from src (with its sum broken when asked).
  void send(std::size_t end, const Mac &src, const std::string &name, const std::vector<uint8_t> &payload,
            bool bad_sum = false) const {
    std::vector<uint8_t> f = raw_frame(src, name, payload);
    if (bad_sum) f.back() ^= 0x5A;
    ASSERT_EQ(::send(end_at(end), f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // The payload of the next frame on the far end, empty after wait_ms; {0xEE}
  // for a frame that is no intact frame of name from another MAC than
  // not_from.
  std::vector<uint8_t> sent(std::size_t end, const std::string &name, const Mac &not_from, int wait_ms = 200) const {
    timeval tv{wait_ms / 1000, wait_ms % 1000 * 1000};
    setsockopt(end_at(end), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t f[RAW_FRAME_MAX];
    const ssize_t n = recv(end_at(end), f, sizeof f, 0);
    if (n <= 0) return {};
    std::size_t at = 0, len = 0;
    if (!vb::meter::raw_accept_frame(f, static_cast<std::size_t>(n), name, not_from.data(), &at, &len))
      return {0xEE};
    return {f + at, f + at + len};
  }
};

}  // namespace vb::test
