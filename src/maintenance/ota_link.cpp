// The device links of a firmware update: an RS485 serial
// line, a TCP connection or a CAN port, each behind the same table of six
// operations, and the exchange the script runner makes through them.
//
// A link of a job whose "same" is 0 on a channel with an open bus shares
// that bus: it is marked (effect_fd) at set-up and takes the channel's
// descriptor only at script start (ota_take_channel_fd), under the bus lock
// the runner holds from then on; it never closes that descriptor. Every
// wait runs on the injected clock and readiness.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/codec.h"
#include "common/netaddr.h"
#include "common/readiness.h"
#include "maintenance/ota.h"
#include "meter/modbus_transport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

constexpr uint32_t kConnectTimeoutS = 5;
constexpr uint64_t kLongAgoMs = 10000;     // lastread of a new link: its first send never waits
constexpr std::size_t kTcpFlushPiece = 128;
constexpr int kCanFlushMax = 256;          // frames discarded by one flush at most
constexpr int kBitrateSettleMs = 1000;     // after the bitrate command
constexpr int kUpChecks = 10;
constexpr int kUpCheckGapMs = 100;
constexpr int kWriteStallMs = 1000;        // a full output queue: how long a write waits for room
constexpr std::size_t kHostMax = 19;       // ota_data_tcp::ip

// ---- the channel's descriptor ---------------------------------------------------

// True when fd is a descriptor the channel has open; otherwise a line on
// standard error says why.
bool channel_fd_valid(int fd) {
  if (fd <= 0) {  // the channel's "none"
    std::fprintf(stderr, "[ERROR] fd=%d is invalid (EBADF: Bad file descriptor)\n", fd);
    return false;
  }
  if (fcntl(fd, F_GETFD) != -1) return true;
  const int e = errno;
  if (e == EBADF)
    std::fprintf(stderr, "[ERROR] fd=%d is invalid (EBADF: Bad file descriptor)\n", fd);
  else
    std::fprintf(stderr, "[ERROR] fd=%d check failed: %s (errno=%d)\n", fd, std::strerror(e), e);
  return false;
}

const char *kind_text(INTERFACE_TYPE t) {
  switch (t) {
    case INTERFACE_TCP: return "tcp";
    case INTERFACE_UART: return "uart";
    case INTERFACE_CAN: return "can";
    default: return "?";
  }
}

// With same 0, whether the new link will share the channel's bus: the
// channel's descriptor as it is now, logged.
void mark_channel_fd(ota_hd_t *hd) {
  if (hd->same != 0 || hd->chan == nullptr) return;
  const int s = hd->chan->s.load();
  if (channel_fd_valid(s)) {
    hd->effect_fd = 1;
    PROTO_LOG(LOG_NOTICE, "%s channel fd is Effect(%d), ota_hd inherit :%d", kind_text(hd->type), s, s);
  } else {
    hd->effect_fd = 0;
    PROTO_LOG(LOG_NOTICE, "%s channel fd is Invalid(%d), ota_hd will create!!!", kind_text(hd->type), s);
  }
}

// ---- records --------------------------------------------------------------------

ota_hd_t *alloc_link() {
  auto *hd = new (std::nothrow) ota_hd_t;
  if (hd == nullptr) PROTO_LOG(LOG_ERR, "calloc error for hd");
  return hd;
}

void init_link(ota_hd_t *hd, channel_t *chan, int same, INTERFACE_TYPE type, const ota_if_t *funs, void *data) {
  hd->fd = -1;
  hd->chan = chan;
  hd->same = same;
  hd->type = type;
  hd->if_funs = funs;
  hd->data = data;
  hd->frame_gap = -1;
  const uint64_t now = sysuptime();
  hd->lastread = now > kLongAgoMs ? now - kLongAgoMs : 0;
  mark_channel_fd(hd);
}

ota_data_tcp *tcp_of(ota_hd_t *hd) { return static_cast<ota_data_tcp *>(hd->data); }
uart_attr *uart_of(ota_hd_t *hd) { return static_cast<uart_attr *>(hd->data); }
ota_can_attr *can_of(ota_hd_t *hd) { return static_cast<ota_can_attr *>(hd->data); }

// ---- common receive ---------------------------------------------------------------

void trace_signal() {
  const int saved = errno;  // the log must not change what the wait reports
  PROTO_LOG(LOG_ERR, "A non blocked signal was caught");
  errno = saved;
}

int wait_stream(int fd, int64_t ms) { return vb::wait_readable_for(fd, ms, trace_signal); }

// The CAN port's own wait, resumed after a signal for the time that remains.
int wait_can(int fd, int64_t ms) {
  vb::Clock &c = vb::clock();
  const uint64_t deadline = c.mono_ms() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
  int64_t left = ms < 0 ? 0 : ms;
  for (;;) {
    const int rc = vb::fieldbus::can_port().wait(fd, static_cast<int>(left));
    if (rc >= 0 || errno != EINTR) return rc;
    trace_signal();
    const uint64_t now = c.mono_ms();
    left = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
  }
}

// One answer: the first piece within read_time_out, each further one within
// interval of the one before. The wait between pieces is exactly interval
// ms (an older conversion gave no wait at all for an interval of exactly
// 1000 ms, which cut answers that came in two pieces). The bytes received
// (0 none), or -1 when a wait failed. Ends early when the room is full, the
// peer closed or a read failed.
template <class Wait, class Read>
int receive(ota_hd_t *hd, uint8_t *buf, int room, Wait wait, Read read_piece) {
  if (hd == nullptr || buf == nullptr) return -1;
  if (room <= 0) return 0;
  vb::Clock &c = vb::clock();
  int received = 0;
  uint64_t deadline = c.mono_ms() + hd->read_time_out;
  while (received < room) {
    const uint64_t now = c.mono_ms();
    const int64_t left = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
    const int ready = wait(hd->fd, left);
    if (ready < 0) return -1;
    if (ready == 0) return received;
    const int n = read_piece(hd->fd, buf + received, room - received);
    if (n > 0) {
      received += n;
      hd->lastread = sysuptime();
      deadline = c.mono_ms() + hd->interval;
      continue;
    }
    // Readable, yet nothing to take: wait again for what remains.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return received;  // the peer closed, or the read failed
  }
  return received;
}

int recv_piece(int fd, uint8_t *p, int n) {
  return static_cast<int>(recv(fd, p, static_cast<std::size_t>(n), MSG_DONTWAIT));
}
int read_piece(int fd, uint8_t *p, int n) { return static_cast<int>(read(fd, p, static_cast<std::size_t>(n))); }
// One frame record a read; cut to the room left.
int can_piece(int fd, uint8_t *p, int n) {
  can_frame f{};
  const int got = vb::fieldbus::can_port().receive(fd, f);
  if (got <= 0) return got;
  const int take = got < n ? got : n;
  std::memcpy(p, &f, static_cast<std::size_t>(take));
  return take;
}

// ---- TCP --------------------------------------------------------------------------

int ota_connect_tcp(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->effect_fd) return 0;
  const ota_data_tcp *d = tcp_of(hd);
  hd->fd = connect_tcp(d->ip, d->port, d->connect_timeout);
  return hd->fd < 0 ? -1 : 0;
}

int ota_tx_tcp(ota_hd_t *hd, const uint8_t *buf, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  return vb::maintenance::_send(hd->fd, buf, len);
}

int ota_rx_tcp(ota_hd_t *hd, uint8_t *buf, int room) { return receive(hd, buf, room, wait_stream, recv_piece); }

// Pending bytes go without waiting, a piece at a time, while pieces come
// back full.
int drain_stream(int fd, std::size_t piece) {
  if (fd < 0) return -1;
  uint8_t devnull[256];
  if (piece > sizeof devnull) piece = sizeof devnull;
  for (;;) {
    const ssize_t n = recv(fd, devnull, piece, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (static_cast<std::size_t>(n) < piece) return 0;
  }
}

int ota_flush_tcp(ota_hd_t *hd) { return drain_stream(hd->fd, kTcpFlushPiece); }

int close_own(ota_hd_t *hd) {
  if (hd->effect_fd) return 0;  // the channel's: never closed here
  if (hd->fd < 0) return 0;
  const int rc = close(hd->fd);
  hd->fd = -1;
  return rc;
}

int ota_dis_connect_tcp(ota_hd_t *hd) { return hd != nullptr ? close_own(hd) : -1; }

int ota_free_tcp(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->fd >= 0) ota_dis_connect_tcp(hd);
  delete tcp_of(hd);
  delete hd;
  return 0;
}

// ---- RS485 ------------------------------------------------------------------------

int ota_connect_uart(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->effect_fd) return 0;
  hd->fd = open_uart(uart_of(hd));
  return hd->fd < 0 ? -1 : 0;
}

int ota_tx_uart(ota_hd_t *hd, const uint8_t *buf, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  return vb::maintenance::_write(hd->fd, buf, len);
}

int ota_rx_uart(ota_hd_t *hd, uint8_t *buf, int room) { return receive(hd, buf, room, wait_stream, read_piece); }

int ota_flush_uart(ota_hd_t *hd) { return hd->fd < 0 ? -1 : tcflush(hd->fd, TCIOFLUSH); }

int ota_dis_connect_uart(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->effect_fd || hd->fd < 0) return 0;
  tcsetattr(hd->fd, TCSANOW, &uart_of(hd)->old_tios);
  return close_own(hd);
}

int ota_free_uart(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->fd >= 0) ota_dis_connect_uart(hd);
  delete uart_of(hd);
  delete hd;
  return 0;
}

// ---- CAN --------------------------------------------------------------------------

int ota_connect_can(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->effect_fd) return 0;
  const ota_can_attr *d = can_of(hd);
  const int fd = connect_can(d->dev_f, d->data.get());
  if (fd < 0) return -1;
  hd->fd = fd;
  return 0;
}

// A request of exactly one frame record is one frame; anything else goes
// out as it is.
int ota_tx_can(ota_hd_t *hd, const uint8_t *buf, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  if (len != CAN_FRAME_BYTES) {
    PROTO_LOG(LOG_WARNING, "[%s] a request of %d bytes is not one CAN frame record (%d bytes): written as it is",
              hd->name, len, CAN_FRAME_BYTES);
    return vb::maintenance::_write(hd->fd, buf, len);
  }
  can_frame f{};
  std::memcpy(&f, buf, sizeof f);
  const int n = vb::fieldbus::can_port().send(hd->fd, f);
  if (n < 0) {
    const int e = errno;
    PROTO_LOG(LOG_ERR, "fd %d, write() failed: %s (errno=%d)", hd->fd, std::strerror(e), e);
    return -1;
  }
  return n;
}

int ota_rx_can(ota_hd_t *hd, uint8_t *buf, int room) { return receive(hd, buf, room, wait_can, can_piece); }

// Every frame waiting is discarded (each read yields one record, so a short
// piece does not mean the queue is empty), up to kCanFlushMax on a busy bus.
int ota_flush_can(ota_hd_t *hd) {
  if (hd->fd < 0) return -1;
  for (int i = 0; i < kCanFlushMax; ++i) {
    can_frame f{};
    if (vb::fieldbus::can_port().receive(hd->fd, f) <= 0) break;
  }
  return 0;
}

int ota_dis_connect_can(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->effect_fd || hd->fd < 0) return 0;
  vb::fieldbus::can_port().close(hd->fd);
  hd->fd = -1;
  return 0;
}

int ota_free_can(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->fd >= 0) ota_dis_connect_can(hd);
  delete can_of(hd);  // with its settings
  delete hd;
  return 0;
}

// ---- the exchange -------------------------------------------------------------------

void trace_bytes(const char *name, const char *dir, const uint8_t *buf, int len) {
  if (g_proto_log_level < LOG_DEBUG) return;
  PROTO_LOG(LOG_DEBUG, "[%s]->%s(%d):", name, dir, len);
  hex_trace_lines(buf, len, [](const char *line) { PROTO_LOG(LOG_DEBUG, "%s", line); });
}

}  // namespace

const ota_if_t ota_tcp_if{ota_connect_tcp, ota_tx_tcp, ota_rx_tcp, ota_flush_tcp, ota_dis_connect_tcp, ota_free_tcp};
const ota_if_t ota_uart_if{ota_connect_uart, ota_tx_uart,         ota_rx_uart,
                           ota_flush_uart,   ota_dis_connect_uart, ota_free_uart};
const ota_if_t ota_can_if{ota_connect_can, ota_tx_can, ota_rx_can, ota_flush_can, ota_dis_connect_can, ota_free_can};

// ---- choosing and registering ---------------------------------------------------------

int ota_interface_type(const channel_t *chan, int same, const char *port_value, ota_inter_t *out) {
  if (out == nullptr) return -1;
  *out = ota_inter_t{};
  const char *name = nullptr;
  if (same != 0) {
    name = port_value;
    PROTO_LOG(LOG_DEBUG, "ota new channel info: %s", name != nullptr ? name : "(null)");
  } else {
    name = chan != nullptr ? chan->channel : nullptr;
    PROTO_LOG(LOG_DEBUG, "ota origin channel info: %s", name != nullptr ? name : "(null)");
  }
  if (name == nullptr || name[0] == '\0') return -1;
  std::snprintf(out->channel, sizeof out->channel, "%.30s", name);
  const char *n = out->channel;
  if (std::strstr(n, "RS485_") != nullptr || std::strstr(n, "rs485_") != nullptr) {
    out->type = OTA_RS485;
    std::snprintf(out->dev_or_ip, sizeof out->dev_or_ip, "%s", n);
  } else if (std::strstr(n, "CAN") != nullptr || std::strstr(n, "can") != nullptr) {
    out->type = OTA_CAN;
    std::snprintf(out->dev_or_ip, sizeof out->dev_or_ip, "%s", n);
  } else if (std::strchr(n, ':') != nullptr) {
    char *host = nullptr;
    uint16_t port = 0;
    parse_host_port(n, &host, &port);
    if (host == nullptr) return -1;
    out->type = OTA_SOCKET_TCP;
    std::snprintf(out->dev_or_ip, sizeof out->dev_or_ip, "%s", host);
    out->port = port;
    std::free(host);
  } else {
    return -1;
  }
  PROTO_LOG(LOG_INFO, "ota channel info: %s, type: %d(1: RS485 2:CAN 3:SOCKET_TCP 4:SOCKET_UDP)", out->channel,
            static_cast<int>(out->type));
  return 0;
}

ota_hd_t *register_ota_interface(const char *dev_no, channel_t *chan, device_t *dev, int same,
                                 const char *port_value) {
  ota_inter_t choice;
  if (ota_interface_type(chan, same, port_value, &choice) != 0) {
    PROTO_LOG(LOG_ERR, "ota interface type error!!!");
    return nullptr;
  }
  ota_hd_t *hd = nullptr;
  switch (choice.type) {
    case OTA_RS485: {
      uart_par_t par{};
      if (extract_uart_par(choice.dev_or_ip, &par) != 0) return nullptr;
      const std::string device = vb_path(par.f_name);
      hd = new_ota_uart(chan, same, device.c_str(), par.baud, par.data_bit, par.stop_bit, par.parity);
      if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_ota_uart error !!!");
      break;
    }
    case OTA_CAN:
      hd = new_ota_can(chan, same, choice.dev_or_ip);
      if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_ota_can error !!!");
      break;
    case OTA_SOCKET_TCP:
      hd = new_ota_tcp(chan, same, choice.dev_or_ip, choice.port);
      if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_ota_tcp error !!!");
      break;
    default:
      break;
  }
  if (hd == nullptr) return nullptr;
  // A link sharing the channel's bus takes its descriptor at script start.
  if (!hd->effect_fd && ota_connect(hd) != 0) {
    PROTO_LOG(LOG_ERR, "ota_connect error !!!");
    ota_free(hd);
    return nullptr;
  }
  ota_set_name(hd, choice.channel);
  ota_set_time(hd, dev != nullptr ? static_cast<uint32_t>(dev->timeout) : 0u,
               dev != nullptr ? static_cast<uint32_t>(dev->interval) : 0u);
  PROTO_LOG(LOG_INFO, "dev_no[%s] ota link on %s (%s, %s)", dev_no != nullptr ? dev_no : "", hd->name,
            kind_text(hd->type), hd->effect_fd ? "the channel's bus" : "its own connection");
  return hd;
}

ota_hd_t *new_ota_tcp(channel_t *chan, int same, const char *host, uint16_t port) {
  ota_hd_t *hd = alloc_link();
  if (hd == nullptr) return nullptr;
  auto *d = new (std::nothrow) ota_data_tcp;
  if (d == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for data");
    delete hd;
    return nullptr;
  }
  std::snprintf(d->ip, sizeof d->ip, "%.*s", static_cast<int>(kHostMax), host != nullptr ? host : "");
  d->port = port;
  d->connect_timeout = kConnectTimeoutS;
  std::snprintf(hd->name, sizeof hd->name, "%s:%d", d->ip, static_cast<int>(port));
  init_link(hd, chan, same, INTERFACE_TCP, &ota_tcp_if, d);
  return hd;
}

ota_hd_t *new_ota_uart(channel_t *chan, int same, const char *dev_f, int baud, int data_bit, int stop_bit,
                       char parity) {
  // The path is the whole device path (under the root prefix): refused when
  // the record cannot hold it, rather than cut to another file's name.
  auto *d = new (std::nothrow) uart_attr{};
  if (d == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for data");
    return nullptr;
  }
  if (!fill_uart(d, dev_f, baud, data_bit, stop_bit, parity)) {
    delete d;
    return nullptr;
  }
  ota_hd_t *hd = alloc_link();
  if (hd == nullptr) {
    delete d;
    return nullptr;
  }
  std::snprintf(hd->name, sizeof hd->name, "%.*s", static_cast<int>(sizeof hd->name) - 1, d->dev_f);
  init_link(hd, chan, same, INTERFACE_UART, &ota_uart_if, d);
  return hd;
}

ota_hd_t *new_ota_can(channel_t *chan, int same, const char *port_name) {
  if (port_name == nullptr) return nullptr;
  std::unique_ptr<can_attr> settings = get_can_attr(port_name);
  if (!settings) return nullptr;  // logged by the settings' reader
  ota_hd_t *hd = alloc_link();
  if (hd == nullptr) return nullptr;
  auto *d = new (std::nothrow) ota_can_attr;
  if (d == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for ota_can_data");
    delete hd;
    return nullptr;
  }
  const std::string ifname = can_interface_name(port_name);
  std::snprintf(d->dev_f, sizeof d->dev_f, "%s", ifname.c_str());
  PROTO_LOG(LOG_WARNING, "hw_can[%s]->sw_can[%s]", port_name, d->dev_f);
  d->data = std::move(settings);
  std::snprintf(hd->name, sizeof hd->name, "%s", port_name);
  init_link(hd, chan, same, INTERFACE_CAN, &ota_can_if, d);
  return hd;
}

int ota_take_channel_fd(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (!hd->effect_fd) return hd->fd >= 0 ? 0 : ota_connect(hd);
  const int s = hd->chan != nullptr ? hd->chan->s.load() : -1;
  if (channel_fd_valid(s)) {
    hd->fd = s;
    PROTO_LOG(LOG_NOTICE, "%s channel fd is Effect(%d), ota_hd inherit :%d", kind_text(hd->type), s, s);
    return 0;
  }
  // The channel closed its bus since set-up: the link opens its own.
  PROTO_LOG(LOG_NOTICE, "%s channel fd is Invalid(%d), ota_hd will create!!!", kind_text(hd->type), s);
  hd->effect_fd = 0;
  hd->fd = -1;
  if (ota_connect(hd) != 0) {
    PROTO_LOG(LOG_ERR, "ota_connect error !!!");
    return -1;
  }
  return 0;
}

// ---- the operations through the table -----------------------------------------------

int ota_connect(ota_hd_t *hd) {
  return hd != nullptr && hd->if_funs != nullptr ? hd->if_funs->ota_connect(hd) : -1;
}

int ota_dis_connect(ota_hd_t *hd) {
  return hd != nullptr && hd->if_funs != nullptr ? hd->if_funs->ota_dis_connect(hd) : -1;
}

int ota_free(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  if (hd->if_funs == nullptr) {  // never made by a constructor: nothing of its own
    delete hd;
    return 0;
  }
  return hd->if_funs->ota_free(hd);
}

void ota_deinit(ota_hd_t *hd) {
  if (hd != nullptr) ota_free(hd);
}

int ota_write(ota_hd_t *hd, const uint8_t *req, int len, uint8_t *answer, int room) {
  if (hd == nullptr || hd->if_funs == nullptr || req == nullptr || len < 0) return -1;
  trace_bytes(hd->name, "Tx", req, len);
  hd->if_funs->ota_flush(hd);
  if (hd->if_funs->ota_tx(hd, req, len) < 0) {
    PROTO_LOG(LOG_ERR, "channel[%s], ota send data error!", hd->name);
    return -1;
  }
  if (answer == nullptr || room <= 0) return 0;
  const int n = hd->if_funs->ota_rx(hd, answer, room);
  if (n >= 0) trace_bytes(hd->name, "Rx", answer, n);
  return n;
}

void ota_set_name(ota_hd_t *hd, const char *name) {
  if (hd != nullptr && name != nullptr) std::snprintf(hd->name, sizeof hd->name, "%s", name);
}

void ota_set_time(ota_hd_t *hd, uint32_t wait_ms, uint32_t interval_ms) {
  if (hd == nullptr) return;
  hd->read_time_out = wait_ms;
  hd->interval = interval_ms;
}

void ota_set_single_time(ota_hd_t *hd, uint32_t wait_ms) {
  if (hd != nullptr) hd->read_time_out = wait_ms;
}

int connect_can(const char *ifname, const can_attr *attr) {
  const char *name = ifname != nullptr ? ifname : "";
  if (attr == nullptr) {
    PROTO_LOG(LOG_ERR, "get can attr error:%s", name);
    return -99;
  }
  if (attr->has_bitrate) {
    set_can_bitrate(name, attr->bitrate);
    vb::sleep_ms(kBitrateSettleMs);
  }
  const int fd = vb::fieldbus::can_port().open(name);
  if (fd < 0) return fd;  // the port logged why and closed what it made
  // The interface should be up before the filters go on; a port whose
  // flags cannot be read at all (no such interface) is not waited for.
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  for (int i = 0; i < kUpChecks; ++i) {
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
      PROTO_LOG(LOG_DEBUG, "%s interface flags cannot be read (%s): not waiting for it to come up", name,
                std::strerror(errno));
      break;
    }
    if (ifr.ifr_flags & IFF_UP) break;
    PROTO_LOG(LOG_WARNING, "%s interface not up (UP: %s, RUNNING: %s), waiting...", name,
              (ifr.ifr_flags & IFF_UP) ? "YES" : "NO", (ifr.ifr_flags & IFF_RUNNING) ? "YES" : "NO");
    vb::sleep_ms(kUpCheckGapMs);
  }
  set_can_attr(fd, attr);  // a failure is logged there and not acted on
  return fd;
}

namespace vb::maintenance {

namespace {

// Writes all bytes through op (write or send): the count, or -1 (errno) on
// an error or when the output stays full for kWriteStallMs.
template <class Op>
int write_whole(int fd, const uint8_t *buf, int len, Op op) {
  if (fd < 0 || (buf == nullptr && len > 0) || len < 0) {
    errno = fd < 0 ? EBADF : EINVAL;
    return -1;
  }
  int off = 0;
  while (off < len) {
    const ssize_t n = op(fd, buf + off, static_cast<std::size_t>(len - off));
    if (n > 0) {
      off += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kWriteStallMs) == 1 && !(p.revents & (POLLERR | POLLNVAL))) continue;
      errno = EAGAIN;
    }
    return -1;
  }
  return off;
}

}  // namespace

int _write(int fd, const uint8_t *buf, int len) {
  const int n = write_whole(fd, buf, len, [](int f, const uint8_t *p, std::size_t k) { return ::write(f, p, k); });
  if (n < 0) {
    const int e = errno;
    PROTO_LOG(LOG_ERR, "fd %d, write() failed: %s (errno=%d)", fd, std::strerror(e), e);
  }
  return n;
}

int _send(int fd, const uint8_t *buf, int len) {
  const int n = write_whole(fd, buf, len,
                            [](int f, const uint8_t *p, std::size_t k) { return ::send(f, p, k, MSG_NOSIGNAL); });
  if (n < 0) {
    const int e = errno;
    PROTO_LOG(LOG_ERR, "fd %d, send() failed: %s (errno=%d)", fd, std::strerror(e), e);
  }
  return n;
}

}  // namespace vb::maintenance
