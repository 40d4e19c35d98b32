/*
 * Creates, connects, reads, writes and frees the byte transports of the meter protocols. For DL/T
 * 645 the public functions dispatch through the handle's table to a TCP, UDP or serial
 * implementation, while the DL/T 698.45 handle calls the serial helpers directly. TCP and serial
 * replies are gathered chunk by chunk in read_reply, whereas UDP takes whole datagrams into a ring
 * and serves reads from there. Receiving updates lastread, and sending measures the frame gap from
 * it. A handle is constructed closed, given its times, connected, used and then freed, which also
 * closes it.
 */
#include "meter/dlt_transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/codec.h"
#include "common/readiness.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr uint32_t kConnectTimeoutS = 5;
constexpr uint64_t kLongAgoMs = 10000;  // lastread at creation: the first send never waits
constexpr std::size_t kFlushChunk = 128;
constexpr std::size_t kDatagramMax = 256;  // bytes taken of a datagram (the ring keeps at most 254)

void trace_signal() {
  const int saved = errno;  // the log must not change what the read reports
  PROTO_LOG(LOG_ERR, "A non blocked signal was caught");
  errno = saved;
}

// Reads one reply: at most count bytes, the first within first_ms, each
// further chunk within interval_ms of the one before. Stops at count, when a
// wait expires (errno ETIMEDOUT), at end of stream (errno ECONNRESET) or on
// a read error; returns what came, or -1 when the wait itself failed.
template <class Read>
int read_reply(int fd, uint8_t *buf, int count, uint32_t first_ms, uint32_t interval_ms, uint64_t *lastread,
               bool trace_interrupts, Read read_some) {
  errno = 0;
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int received = 0;
  // The first wait covers the meter's response time and later waits only the silence between
  // chunks. With count 20, first_ms 1000 and interval_ms 50, 8 bytes arriving after 400 ms
  // followed by silence end the read 50 ms later, returning 8 with errno ETIMEDOUT. The limits
  // apply per wait, so there is no limit on the whole reply.
  int64_t wait = first_ms;
  while (received < count) {
    const int ready = vb::wait_readable_for(fd, wait, trace_interrupts ? trace_signal : nullptr);
    // Bytes already gathered are not reported when the wait fails: the caller sees only -1.
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return received;
    }
    const ssize_t n = read_some(fd, buf + received, static_cast<std::size_t>(count - received));
    if (n > 0) {
      received += static_cast<int>(n);
      *lastread = sysuptime();
      // From here on a reply is under way, so the shorter silence limit replaces the response
      // time.
      wait = interval_ms;
      continue;
    }
    if (n == 0) {
      errno = ECONNRESET;  // the peer closed the stream
      return received;
    }
    // Readiness did not yield data, which is no error. The loop waits again with the full current
    // wait, not with what was left of it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    // errno stays as the failed read left it, so the caller can tell this short count from a
    // complete reply.
    return received;
  }
  return received;
}

// Drops what waits on a socket, 128 bytes a receive: until nothing waits or
// (streams) a receive comes back short. 0, or -1 when the socket cannot be
// polled.
int drain_socket(int fd, bool datagrams) {
  uint8_t devnull[kFlushChunk];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of zero only looks at what is already there, so the drain never waits for new
    // input.
    const int rc = poll(&p, 1, 0);
    if (rc < 0 || (p.revents & POLLNVAL)) return -1;
    if (rc == 0) return 0;
    const ssize_t n = recv(fd, devnull, sizeof devnull, MSG_DONTWAIT);
    // Also ends the loop at the end of a stream, which poll would go on reporting as readable for
    // ever.
    if (n <= 0) return 0;
    // On a stream a short receive means the queue was emptied: 300 waiting bytes come as 128, 128
    // and 44, and the 44 ends it. A datagram is often shorter than 128 bytes with others queued
    // behind it, so there the loop polls again.
    if (!datagrams && static_cast<std::size_t>(n) < sizeof devnull) return 0;
  }
}

int close_fd(int *fd) {
  const int rc = close(*fd);
  // The free functions close whenever fd is 0 or more. Resetting it stops a second close from
  // hitting a descriptor number the system has since given to something else.
  if (rc == 0) *fd = -1;
  return rc;
}

int restore_and_close(int *fd, const uart_attr &attr) {
  // The old line settings must go back while the descriptor is still open. The result is not
  // checked, so the port is closed even if they cannot be restored.
  tcsetattr(*fd, TCSANOW, &attr.old_tios);
  return close_fd(fd);
}

// A zero-filled handle with its zero-filled record, or nullptr (traced).
template <class Data>
dlt645_hd_t *alloc_handle(Data **data) {
  auto *hd = static_cast<dlt645_hd_t *>(std::calloc(1, sizeof(dlt645_hd_t)));
  if (hd == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for hd");
    return nullptr;
  }
  *data = static_cast<Data *>(std::calloc(1, sizeof(Data)));
  if (*data == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for data");
    // Callers test only the returned handle, so a half-made pair must not leave here.
    std::free(hd);
    return nullptr;
  }
  return hd;
}

void init_handle(dlt645_hd_t *hd, void *data, const dlt645_if_t *funs, dlt645_protocal_t ver) {
  // Needed after calloc: a zero would be a valid descriptor, and freeing an unconnected handle
  // would close descriptor 0 of the process.
  hd->fd = -1;
  hd->data = data;
  hd->if_funs = funs;
  hd->proto_ver = ver;
  hd->frame_gap = -1;
  hd->lastread = sysuptime() - kLongAgoMs;
}

template <class Net>
void fill_net(Net *d, dlt645_hd_t *hd, const char *ip, uint16_t port) {
  // Null becomes an empty string. At most 19 characters are kept, enough for the 15 of the longest
  // dotted IPv4 address, and with a colon and five port digits the name needs 25 of its 32 bytes.
  std::snprintf(d->ip, sizeof d->ip, "%s", ip != nullptr ? ip : "");
  d->port = port;
  d->connect_timeout = kConnectTimeoutS;
  std::snprintf(hd->name, sizeof hd->name, "%s:%d", d->ip, static_cast<int>(port));
}


// These casts are unchecked. They hold because each constructor passes the record and the matching
// table to init_handle together, so an operation of one kind must never be put in another kind's
// table.
dlt645_data_tcp *tcp_of(dlt645_hd_t *hd) { return static_cast<dlt645_data_tcp *>(hd->data); }
dlt645_data_udp *udp_of(dlt645_hd_t *hd) { return static_cast<dlt645_data_udp *>(hd->data); }
uart_attr *uart_of(dlt645_hd_t *hd) { return static_cast<uart_attr *>(hd->data); }

// MSG_DONTWAIT keeps a false report of readiness from blocking the thread. Serial ports need the
// read variant below, because recv works on sockets only.
ssize_t recv_some(int fd, uint8_t *p, std::size_t n) { return recv(fd, p, n, MSG_DONTWAIT); }
ssize_t read_some(int fd, uint8_t *p, std::size_t n) { return read(fd, p, n); }

// The settings both handle types share.
template <class Hd>
int store_time(Hd *hd, uint32_t read_time_out_ms, uint32_t interval_ms) {
  // A template because the two handle types are unrelated structs that merely share these field
  // names.
  if (hd == nullptr) return -1;
  hd->read_time_out = read_time_out_ms;
  hd->interval = interval_ms;
  return 0;
}

template <class Hd>
void store_name(Hd *hd, const char *name) {
  if (hd != nullptr && name != nullptr) std::snprintf(hd->name, sizeof hd->name, "%s", name);
}

template <class Hd>
void pause_read_time_out(Hd *hd) {
  if (hd != nullptr) vb::sleep_ms(hd->read_time_out);
}

// ---- TCP ----------------------------------------------------------------------

int tcp_connect(dlt645_hd_t *hd) {
  const dlt645_data_tcp *d = tcp_of(hd);
  hd->fd = connect_tcp(d->ip, d->port, d->connect_timeout);
  return hd->fd < 0 ? -1 : 0;
}

int tcp_tx(dlt645_hd_t *hd, const uint8_t *data, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that would
  // end the process. The system may accept fewer than len bytes, and the count is passed on as it
  // is.
  return static_cast<int>(send(hd->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL));
}

int tcp_rx(dlt645_hd_t *hd, uint8_t *buf, int count) {
  return read_reply(hd->fd, buf, count, hd->read_time_out, hd->interval, &hd->lastread, true, recv_some);
}

int tcp_flush(dlt645_hd_t *hd) { return drain_socket(hd->fd, false); }

int net_dis_connect(dlt645_hd_t *hd) { return close_fd(&hd->fd); }

// ---- UDP ----------------------------------------------------------------------

int udp_connect(dlt645_hd_t *hd) {
  dlt645_data_udp *d = udp_of(hd);
  // The socket is never connected to the peer: the address is kept in the record, used by each
  // send and compared with each sender. Success here therefore says nothing about whether the peer
  // exists.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    hd->fd = -1;
    return -1;
  }
  PROTO_LOG(LOG_NOTICE, "Connecting to %s:%d", d->ip, static_cast<int>(d->port));
  d->server_addr = sockaddr_in{};
  d->server_addr.sin_family = AF_INET;
  d->server_addr.sin_port = htons(d->port);
  // Accepts only a numeric IPv4 address, so a host name fails here with -2.
  if (inet_pton(AF_INET, d->ip, &d->server_addr.sin_addr) != 1) {
    PROTO_LOG(LOG_ERR, "Invalid IP address: %s", d->ip);
    close(s);
    hd->fd = -1;
    return -2;
  }
  // Bytes left in the ring from an earlier connection must not be read as a reply on this one.
  fifo_clear(&d->fifo);
  hd->fd = s;
  return 0;
}

int udp_tx(dlt645_hd_t *hd, const uint8_t *data, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  const dlt645_data_udp *d = udp_of(hd);
  return static_cast<int>(sendto(hd->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr *>(&d->server_addr), sizeof d->server_addr));
}

// Waits for one datagram of the peer and appends it to the ring. 1 taken (or
// dropped as too long), 0 the wait expired, -1 a wait or receive error.
// Datagrams from any other address or port are dropped and the wait goes on
// for the time that remains.
int udp_take_datagram(dlt645_hd_t *hd) {
  dlt645_data_udp *d = udp_of(hd);
  vb::Clock &c = vb::clock();
  // One deadline covers the whole call. With a timeout of 1000 ms, a stranger's datagram after 300
  // ms leaves 700 ms for the meter; restarting the full wait each time would let foreign traffic
  // hold the thread indefinitely.
  const uint64_t deadline = c.mono_ms() + hd->read_time_out;
  for (;;) {
    const uint64_t now = c.mono_ms();
    // The times are unsigned, so subtracting past the deadline would wrap to a huge wait. Zero is
    // used instead.
    const int64_t left = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
    const int ready = vb::wait_readable_for(hd->fd, left, trace_signal);
    if (ready <= 0) return ready;
    uint8_t buf[kDatagramMax];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when buf is smaller: 300 bytes
    // give n = 300 with 256 stored, which is how an overlong one is noticed below.
    const ssize_t n = recvfrom(hd->fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    // Both sides are in network byte order, so they are compared without conversion.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != d->server_addr.sin_addr.s_addr ||
        from.sin_port != d->server_addr.sin_port) {
      char text[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      PROTO_LOG(LOG_WARNING, "[%s] datagram from %s:%d dropped (not the meter's)", hd->name, text,
                static_cast<int>(ntohs(from.sin_port)));
      continue;
    }
    const int kept = n < static_cast<ssize_t>(sizeof buf) ? static_cast<int>(n) : static_cast<int>(sizeof buf);
    if (g_proto_log_level >= LOG_DEBUG) {
      // Three characters for each byte, two digits and a space, plus the terminator: 769 for a
      // full buffer.
      char text[kDatagramMax * 3 + 1];
      GEN_ARRHEX2ASIC(buf, text, static_cast<uint16_t>(kept), ' ');
      text[kept * 3] = '\0';
      PROTO_LOG(LOG_DEBUG, "%s:%d rx=%d %s", d->ip, static_cast<int>(d->port), static_cast<int>(n), text);
    }
    // An empty datagram counts as taken but leaves lastread and the ring alone, so the read that
    // waited for it returns no bytes.
    if (n == 0) return 1;
    hd->lastread = sysuptime();
    // The length test must come first: pushing n bytes when n exceeds kept would read past the end
    // of buf. It also stops the push, so a truncated datagram never enters the ring.
    if (n > kept || fifo_push_buff(&d->fifo, buf, static_cast<uint16_t>(n)) != 0)
      PROTO_LOG(LOG_WARNING, "[%s] datagram of %d bytes dropped: more than the ring holds", hd->name,
                static_cast<int>(n));
    return 1;
  }
}

int udp_rx(dlt645_hd_t *hd, uint8_t *buf, int count) {
  errno = 0;
  if (hd->fd < 0) {
    errno = EBADF;
    return -1;
  }
  dlt645_data_udp *d = udp_of(hd);
  // Leftover bytes are served first, without waiting. If a 20-byte datagram is read with count 12,
  // the next call gets the other 8 at once. A new datagram is taken only into an empty ring, and
  // interval plays no part for UDP.
  if (fifi_get_counter(&d->fifo) == 0) {
    const int rc = udp_take_datagram(hd);
    if (rc < 0) return -1;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -2;
    }
    errno = 0;  // whatever the traces of the receive left
  }
  if (count <= 0) return 0;
  // Limits the request before narrowing it: 70000 becomes 65535, where a bare cast would give
  // 4464.
  const uint16_t want = count > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(count);
  return fifo_pop_buff(&d->fifo, buf, want);
}

int udp_flush(dlt645_hd_t *hd) {
  // Every waiting datagram goes, not only the first short one.
  const int rc = drain_socket(hd->fd, true);
  // The ring is emptied even if the socket could not be polled, as udp_rx would otherwise hand out
  // old bytes before looking at the socket.
  fifo_clear(&udp_of(hd)->fifo);
  return rc;
}

// ---- serial -------------------------------------------------------------------

int uart_connect(dlt645_hd_t *hd) {
  hd->fd = open_uart(uart_of(hd));
  return hd->fd < 0 ? -1 : 0;
}

int uart_tx(dlt645_hd_t *hd, const uint8_t *data, int len) {
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  return static_cast<int>(write(hd->fd, data, static_cast<std::size_t>(len)));
}

int uart_rx(dlt645_hd_t *hd, uint8_t *buf, int count) {
  return read_reply(hd->fd, buf, count, hd->read_time_out, hd->interval, &hd->lastread, true, read_some);
}

// Input only: a frame written just before (the time set, which nothing
// answers) may still be leaving the port.
int uart_flush(dlt645_hd_t *hd) { return tcflush(hd->fd, TCIFLUSH); }

int uart_dis_connect(dlt645_hd_t *hd) { return restore_and_close(&hd->fd, *uart_of(hd)); }

// ---- all kinds ----------------------------------------------------------------

int handle_free(dlt645_hd_t *hd) {
  if (hd == nullptr) return -1;
  // Closing comes before freeing because the serial disconnect reads the old line settings from
  // data. Its result is ignored, so the memory is released even when the close fails.
  if (hd->fd >= 0) hd->if_funs->dlt645_dis_connect(hd);
  std::free(hd->data);
  std::free(hd);
  return 0;
}

}  // namespace

// The entries are positional and must follow the slot order of dlt645_if_t. Connect, flush,
// disconnect and free share one signature, so swapping two of them would still compile.
const dlt645_if_t dlt645_tcp_if = {tcp_connect, tcp_tx, tcp_rx, tcp_flush, net_dis_connect, handle_free};
const dlt645_if_t dlt645_udp_if = {udp_connect, udp_tx, udp_rx, udp_flush, net_dis_connect, handle_free};
const dlt645_if_t dlt645_uart_if = {uart_connect, uart_tx, uart_rx, uart_flush, uart_dis_connect, handle_free};

dlt645_hd_t *new_dlt645_tcp(const char *ip, uint16_t port, dlt645_protocal_t ver) {
  dlt645_data_tcp *d = nullptr;
  dlt645_hd_t *hd = alloc_handle(&d);
  if (hd == nullptr) return nullptr;
  fill_net(d, hd, ip, port);
  init_handle(hd, d, &dlt645_tcp_if, ver);
  return hd;
}

dlt645_hd_t *new_dlt645_udp(const char *ip, uint16_t port, dlt645_protocal_t ver) {
  dlt645_data_udp *d = nullptr;
  dlt645_hd_t *hd = alloc_handle(&d);
  if (hd == nullptr) return nullptr;
  fill_net(d, hd, ip, port);
  // The ring uses the buffer inside the same record, so it needs no allocation of its own and goes
  // when the record is freed.
  fifo_init(&d->fifo, d->rx_buff, sizeof d->rx_buff);
  fifo_clear(&d->fifo);
  init_handle(hd, d, &dlt645_udp_if, ver);
  return hd;
}

dlt645_hd_t *new_dlt645_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity,
                             dlt645_protocal_t ver) {
  uart_attr *d = nullptr;
  dlt645_hd_t *hd = alloc_handle(&d);
  if (hd == nullptr) return nullptr;
  if (!fill_uart(d, dev, baud, data_bit, stop_bit, parity)) {
    // Both blocks are freed by hand because init_handle has not run yet: the handle has no table
    // through which it could be freed.
    std::free(d);
    std::free(hd);
    return nullptr;
  }
  // The precision cuts a longer device path to the 31 characters that fit beside the terminator.
  std::snprintf(hd->name, sizeof hd->name, "%.*s", static_cast<int>(sizeof hd->name) - 1, d->dev_f);
  init_handle(hd, d, &dlt645_uart_if, ver);
  return hd;
}

// The null test has to come before the table is reached through the handle. Every constructed
// handle has a table, so if_funs itself is not tested.
int dlt645_connect(dlt645_hd_t *hd) { return hd != nullptr ? hd->if_funs->dlt645_connect(hd) : -1; }

int dlt645_dis_connect(dlt645_hd_t *hd) { return hd != nullptr ? hd->if_funs->dlt645_dis_connect(hd) : -1; }

int dlt645_free(dlt645_hd_t *hd) { return hd != nullptr ? hd->if_funs->dlt645_free(hd) : -1; }

int dlt645_set_time(dlt645_hd_t *hd, uint32_t read_time_out_ms, uint32_t interval_ms) {
  return store_time(hd, read_time_out_ms, interval_ms);
}

void dlt645_set_name(dlt645_hd_t *hd, const char *name) { store_name(hd, name); }

void dlt645_set_raw_send_callback(dlt645_hd_t *hd, dlt645_raw_cb_t cb, void *ctx) {
  if (hd == nullptr) return;
  // The callback and its context are only stored here. The context pointer is not owned by the
  // handle and is not released with it.
  hd->raw_send_cb = cb;
  hd->raw_send_channel = ctx;
}

void dlt645_set_raw_receive_callback(dlt645_hd_t *hd, dlt645_raw_cb_t cb, void *ctx) {
  if (hd == nullptr) return;
  hd->raw_receive_cb = cb;
  hd->raw_receive_channel = ctx;
}

void _sleep_response_timeout(dlt645_hd_t *hd) { pause_read_time_out(hd); }

// ---- DL/T 698.45 serial handle ---------------------------------------------------

dlt698_hd_t *new_dlt698_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity) {
  // The serial record is a member of this handle, not a second allocation, so one free releases
  // everything.
  auto *hd = static_cast<dlt698_hd_t *>(std::calloc(1, sizeof(dlt698_hd_t)));
  if (hd == nullptr) return nullptr;
  if (!fill_uart(&hd->data, dev, baud, data_bit, stop_bit, parity)) {
    std::free(hd);
    return nullptr;
  }
  std::snprintf(hd->name, sizeof hd->name, "%.*s", static_cast<int>(sizeof hd->name) - 1, hd->data.dev_f);
  // As for the DL/T 645 handles, -1 marks it closed, so freeing it before a connect touches no
  // descriptor.
  hd->fd = -1;
  hd->frame_gap = -1;
  hd->lastread = sysuptime() - kLongAgoMs;
  hd->piid = 1;
  return hd;
}

int dlt698_connect(dlt698_hd_t *hd) {
  if (hd == nullptr) return -1;
  hd->fd = open_uart(&hd->data);
  return hd->fd < 0 ? -1 : 0;
}

int dlt698_tx(dlt698_hd_t *hd, const uint8_t *data, int len) {
  if (hd == nullptr) return -1;
  frame_wgap_delay(hd->lastread, hd->frame_gap);
  return static_cast<int>(write(hd->fd, data, static_cast<std::size_t>(len)));
}

int dlt698_rx(dlt698_hd_t *hd, uint8_t *buf, int count) {
  if (hd == nullptr) return -1;
  // Same reading rules as the DL/T 645 serial port, except that interrupted waits are not traced.
  return read_reply(hd->fd, buf, count, hd->read_time_out, hd->interval, &hd->lastread, false, read_some);
}

int dlt698_flush(dlt698_hd_t *hd) { return hd != nullptr ? tcflush(hd->fd, TCIFLUSH) : -1; }

int dlt698_dis_connect(dlt698_hd_t *hd) { return hd != nullptr ? restore_and_close(&hd->fd, hd->data) : -1; }

int dlt698_free(dlt698_hd_t *hd) {
  if (hd == nullptr) return -1;
  // The disconnect needs both the descriptor and the line settings stored in the handle, so it
  // must run before the handle is freed.
  if (hd->fd >= 0) dlt698_dis_connect(hd);
  std::free(hd);
  return 0;
}

int dlt698_set_time(dlt698_hd_t *hd, uint32_t read_time_out_ms, uint32_t interval_ms) {
  return store_time(hd, read_time_out_ms, interval_ms);
}

void dlt698_set_name(dlt698_hd_t *hd, const char *name) { store_name(hd, name); }

void dlt698_sleep_response_timeout(dlt698_hd_t *hd) { pause_read_time_out(hd); }
