#include "meter/raw_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace {

constexpr std::size_t kHeader = 14;
constexpr std::size_t kFill = 40;
constexpr std::size_t kBodyMax = 1500;      // the Ethernet payload
constexpr std::size_t kAcceptedBody = 257;  // what the length byte can announce
constexpr int kSendRetries = 5;

std::mutex opener_mu;
vb::meter::raw_opener &opener_slot() {
  static vb::meter::raw_opener o;
  return o;
}

// The bytes in hex, for the most verbose traces.
std::string hex(const uint8_t *p, std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}
bool tracing() { return g_proto_log_level >= LOG_DEBUG; }

int bind_to_device(int sock, const char *ifname) {
  const unsigned index = if_nametoindex(ifname);
  if (index == 0) return -1;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(RAW_ETHER_TYPE);
  addr.sll_ifindex = static_cast<int>(index);
  return bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

// The system's opener: raw frames of 0x8110 on the interface.
int raw_socket_init(const char *ifname, uint8_t mac[6]) {
  char text[18];
  if (get_local_macaddr(ifname, text) != 0 || mac_string2mac_hex(text, mac) != 0) {
    PROTO_LOG(LOG_ERR, "%s get local macaddr failed", ifname);
    return -1;
  }
  const int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(RAW_ETHER_TYPE));
  if (sock < 0 || set_socket_timeout_val(sock, SO_RCVTIMEO, 1, 0) != 0 || bind_to_device(sock, ifname) != 0) {
    PROTO_LOG(LOG_ERR, "raw socket init failed: %s, %s", ifname, std::strerror(errno));
    if (sock >= 0) close(sock);
    return -1;
  }
  // A frame that came in before the bind is not this channel's business.
  uint8_t discard[RAW_FRAME_MAX];
  (void)recv(sock, discard, sizeof discard, 0);
  return sock;
}

void eth_header_init(RAW_SOCK *raw) {
  std::memset(raw->dmac_hex, 0xFF, sizeof raw->dmac_hex);
  std::memcpy(raw->send_buffer, raw->dmac_hex, 6);
  std::memcpy(raw->send_buffer + 6, raw->smac_hex, 6);
  raw->send_buffer[12] = static_cast<uint8_t>(RAW_ETHER_TYPE >> 8);
  raw->send_buffer[13] = static_cast<uint8_t>(RAW_ETHER_TYPE & 0xFF);
}

RAW_SOCK *raw_config_init(const char *ifname, const char *channel_name) {
  if (ifname == nullptr || channel_name == nullptr) {
    PROTO_LOG(LOG_ERR, "some data null");
    return nullptr;
  }
  if (std::strlen(channel_name) > RAW_NAME_MAX) {
    PROTO_LOG(LOG_ERR, "raw channel name %s longer than %d", channel_name, RAW_NAME_MAX);
    return nullptr;
  }
  auto *raw = new RAW_SOCK;
  raw->ifname = ifname;
  raw->channel_name = channel_name;
  vb::meter::raw_opener open;
  {
    std::lock_guard lk(opener_mu);
    open = opener_slot();
  }
  raw->sock = open ? open(ifname, raw->smac_hex) : raw_socket_init(ifname, raw->smac_hex);
  if (raw->sock < 0) {
    PROTO_LOG(LOG_ERR, "raw socket init failed");
    delete raw;
    return nullptr;
  }
  eth_header_init(raw);
  return raw;
}

// One frame out; a full socket buffer is tried again a few times.
int raw_data_send(RAW_SOCK *raw, std::size_t len) {
  if (len < kHeader || len > RAW_FRAME_MAX) return -1;
  for (int attempt = 0;; ++attempt) {
    const ssize_t n = send(raw->sock, raw->send_buffer, len, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) {
      raw->len = static_cast<int>(len);
      return 0;
    }
    const bool would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!would_block || attempt == kSendRetries) {
      PROTO_LOG(LOG_ERR, "raw data send error ret = %d, errno=%d strerror(errno)=%s raw->sock=%d",
                static_cast<int>(n), errno, std::strerror(errno), raw->sock);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One frame in; its length, or -1 (a timeout without a word).
int raw_data_recv(RAW_SOCK *raw) {
  const ssize_t n = recv(raw->sock, raw->rcv_buffer, sizeof raw->rcv_buffer, 0);
  if (n > 0) {
    raw->len = static_cast<int>(n);
    return static_cast<int>(n);
  }
  if (n == 0)
    PROTO_LOG(LOG_ERR, "socket %d disconnected", raw->sock);
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    PROTO_LOG(LOG_ERR, "Failed to recv. errno:%s", std::strerror(errno));
  return -1;
}

}  // namespace

namespace vb::meter {

void set_raw_opener(raw_opener opener) {
  std::lock_guard lk(opener_mu);
  opener_slot() = std::move(opener);
}

std::size_t raw_build_body(const std::string &name, const uint8_t *payload, std::size_t len, uint8_t *body) {
  const std::size_t n = name.size();
  if (n > RAW_NAME_MAX) return 0;
  // The body with its sum stays within the Ethernet payload.
  const std::size_t p = std::min({len, static_cast<std::size_t>(RAW_PAYLOAD_MAX), kBodyMax - 43 - n});
  const std::size_t total = 43 + n + p;
  std::memset(body, 0, total);
  std::memcpy(body + 1, name.data(), n);
  std::memset(body + 1 + n, 0xFF, kFill);
  body[41 + n] = static_cast<uint8_t>(p & 0xFF);
  if (p > 0 && payload != nullptr) std::memcpy(body + 42 + n, payload, p);
  body[0] = static_cast<uint8_t>((n + 41 + p) & 0xFF);
  body[42 + n + p] = csum(body, static_cast<int>(42 + n + p));
  return total;
}

bool raw_accept_frame(const uint8_t *frame, std::size_t len, const std::string &name, const uint8_t own_mac[6],
                      std::size_t *payload_at, std::size_t *payload_len) {
  if (frame == nullptr || len <= 46 || len > RAW_FRAME_MAX) return false;
  // An interface that hands back its own frames ("lo") behaves as any other.
  if (std::memcmp(frame + 6, own_mac, 6) == 0) return false;
  const uint8_t *body = frame + kHeader;
  const std::size_t body_len = len - kHeader;
  const std::size_t n = name.size();
  if (body_len > kAcceptedBody || static_cast<std::size_t>(body[0]) + 2 != body_len) return false;
  // The name runs from offset 1 to the fill.
  if (1 + n + kFill + 2 > body_len || std::memcmp(body + 1, name.data(), n) != 0 || body[1 + n] != 0xFF) return false;
  const std::size_t p = body[41 + n];
  if (42 + n + p + 1 != body_len) return false;
  if (csum(body, static_cast<int>(42 + n + p)) != body[42 + n + p]) return false;
  *payload_at = kHeader + 42 + n;
  *payload_len = p;
  return true;
}

}  // namespace vb::meter

RAW_SOCK *protocol_Init(const char *ifname, const char *channel_name) { return raw_config_init(ifname, channel_name); }

RAW_SOCK *protocol_Init_with_group(const char *ifname, const char *group, const char *channel_name) {
  const std::string g = group != nullptr ? group : "";
  const std::string c = channel_name != nullptr ? channel_name : "";
  if (g.size() + c.size() > 62) {
    PROTO_LOG(LOG_ERR, "protocol_Init_with_group parameter too long,%s.%s", g.c_str(), c.c_str());
    return nullptr;
  }
  // Without a group the name is empty, which no sender uses.
  const std::string name = group != nullptr && channel_name != nullptr ? g + "-" + c : std::string();
  return raw_config_init(ifname, name.c_str());
}

int send_protocol_data(RAW_SOCK *raw, const uint8_t *data, int len) {
  if (raw == nullptr || raw->sock < 0) return -1;
  uint8_t *body = raw->send_buffer + kHeader;
  const std::size_t n = vb::meter::raw_build_body(raw->channel_name, data, len > 0 ? static_cast<std::size_t>(len) : 0,
                                                  body);
  if (n == 0) return -1;
  if (tracing()) PROTO_LOG(LOG_DEBUG, "mac_proto_send:%s", hex(body, n).c_str());
  return raw_data_send(raw, kHeader + n);
}

int read_protocol_data(RAW_SOCK *raw, uint8_t *out, int *len) {
  if (raw == nullptr || raw->sock < 0 || out == nullptr || len == nullptr) return -1;
  const int n = raw_data_recv(raw);
  if (n < 0) return -1;
  std::size_t at = 0, p = 0;
  if (!vb::meter::raw_accept_frame(raw->rcv_buffer, static_cast<std::size_t>(n), raw->channel_name, raw->smac_hex,
                                   &at, &p)) {
    if (tracing()) PROTO_LOG(LOG_DEBUG, "analysis data error!");
    return -1;
  }
  std::memcpy(out, raw->rcv_buffer + at, p);
  *len = static_cast<int>(p);
  if (tracing()) {
    PROTO_LOG(LOG_DEBUG, "[%s] recv:%s", raw->channel_name.c_str(), hex(raw->rcv_buffer, static_cast<std::size_t>(n)).c_str());
    PROTO_LOG(LOG_DEBUG, "[%s] data_get:%s", raw->channel_name.c_str(), hex(out, p).c_str());
  }
  PROTO_LOG(LOG_INFO, "channel :%s check protocol head success len:%d!", raw->channel_name.c_str(), *len);
  return 0;
}

int raw_config_deinit(RAW_SOCK *raw) {
  if (raw == nullptr) return 0;
  if (raw->sock >= 0) close(raw->sock);
  delete raw;
  return 0;
}

void mac_hex2mac_string(const uint8_t mac[6], char *out) {
  std::snprintf(out, 18, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int mac_string2mac_hex(const char *text, uint8_t mac[6]) {
  if (text == nullptr) return -1;
  std::string digits;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ':' || *p == '-') {
      if (digits.size() % 2 != 0) return -1;  // one digit between separators
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return -1;
    digits += *p;
  }
  if (digits.size() != 12) return -1;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  return 0;
}

int get_local_macaddr(const char *ifname, char *out) {
  if (ifname == nullptr || out == nullptr || std::strlen(ifname) >= IFNAMSIZ) return -1;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname, std::strlen(ifname));
  const int rc = ioctl(s, SIOCGIFHWADDR, &req);
  close(s);
  if (rc != 0) return -1;
  mac_hex2mac_string(reinterpret_cast<const uint8_t *>(req.ifr_hwaddr.sa_data), out);
  return 0;
}

uint8_t csum(const uint8_t *p, int len) {
  if (p == nullptr) return 0;
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += p[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

int set_socket_timeout_val(int sock, int option, int sec, int usec) {
  timeval tv{sec, usec};
  if (setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) == 0) return 0;
  PROTO_LOG(LOG_ERR, "set sock timeout error, socket: %d, type: %s, sec: %d, usec: %d", sock,
            option == SO_RCVTIMEO ? "SO_RCVTIMEO" : "SO_SNDTIMEO", sec, usec);
  return -1;
}

int set_socket_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ? -1 : 0;
}
