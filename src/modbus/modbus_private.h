// Inside of the Modbus library: the context, the backend operation table,
// the backend records and the engine calls the backends share. Only the
// library's own files and its tests include this.
#pragma once

#include "modbus/modbus.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "common/fifo.h"

inline constexpr int MODBUS_BACKEND_TYPE_RTU = 0;
inline constexpr int MODBUS_BACKEND_TYPE_TCP = 1;

enum msg_type_t { MSG_INDICATION, MSG_CONFIRMATION };

// The identity of a request that a reply is built from.
typedef struct _sft {
  int slave;
  int function;
  int t_id;
} sft_t;

// Base of every backend record; the context owns its record.
struct modbus_backend_data {
  virtual ~modbus_backend_data() = default;
};

typedef struct _modbus_backend {
  unsigned int backend_type;
  unsigned int header_length;
  unsigned int checksum_length;
  unsigned int max_adu_length;
  int (*set_slave)(modbus_t *ctx, int slave);
  int (*build_request_basis)(modbus_t *ctx, int function, int addr, int nb, uint8_t *req);
  int (*build_response_basis)(sft_t *sft, uint8_t *rsp);
  int (*prepare_response_tid)(const uint8_t *req, int *req_length);
  int (*send_msg_pre)(uint8_t *req, int req_length);
  ssize_t (*send)(modbus_t *ctx, const uint8_t *req, int req_length);
  int (*receive)(modbus_t *ctx, uint8_t *req);
  ssize_t (*recv)(modbus_t *ctx, uint8_t *rsp, int rsp_length);
  int (*check_integrity)(modbus_t *ctx, uint8_t *msg, const int msg_length);
  int (*pre_check_confirmation)(modbus_t *ctx, const uint8_t *req, const uint8_t *rsp, int rsp_length);
  int (*connect)(modbus_t *ctx);
  void (*close)(modbus_t *ctx);
  int (*flush)(modbus_t *ctx);
  // Waits until input is readable (tv NULL: no limit): a positive count, or
  // -1 with ETIMEDOUT when the wait expires.
  int (*select)(modbus_t *ctx, const struct timeval *tv, int length_to_read);
  void (*free)(modbus_t *ctx);
  int (*build_request_basis_communication_transparent)(modbus_t *ctx, const uint8_t *buf, int len, uint8_t *req);
  // Discards pending input only (output still being sent is kept); called
  // before every client request.
  int (*discard_input)(modbus_t *ctx);
  // recv never blocks (it fails with EAGAIN when nothing is there), so the
  // engine may read the rest of a frame before waiting for it.
  bool recv_nowait;
} modbus_backend_t;

struct _modbus {
  int slave = -1;
  int s = -1;
  int debug = 0;
  int error_recovery = MODBUS_ERROR_RECOVERY_NONE;
  struct timeval response_timeout {0, 500000};
  struct timeval byte_timeout {0, 500000};
  const modbus_backend_t *backend = nullptr;
  std::unique_ptr<modbus_backend_data> backend_data;
  char name[48] = {};
  modbus_raw_send_cb_t raw_send_cb = nullptr;
  void *raw_send_channel = nullptr;
  modbus_raw_receive_cb_t raw_receive_cb = nullptr;
  void *raw_receive_channel = nullptr;
  // What the last client request met: the reason it failed, by name
  // (empty after a success), the bytes dropped before it, the unit of its
  // reply.
  char refusal[128] = {};
  int dropped = 0;
  int reply_slave = -1;
  // RTU framing carries no transaction identifier: after a failed exchange
  // the line must fall silent for that exchange's response timeout before
  // the next request, so a late reply is never taken for a later one.
  bool resync_pending = false;
  struct timeval resync_timeout {};
  std::chrono::steady_clock::time_point quiet_since{};
};

// What every RTU kind keeps for the server role: set after a request for
// another unit, so that the next frame, that unit's reply, is read and dropped.
struct modbus_rtu_common : modbus_backend_data {
  int confirmation_to_ignore = 0;
};

// Serial RTU and reversed-CRC RTU.
struct modbus_rtu_t final : modbus_rtu_common {
  std::string device;
  int baud = 0;
  uint8_t data_bit = 8;
  uint8_t stop_bit = 1;
  char parity = 'N';
  struct termios old_tios {};
  bool have_old_tios = false;
  int serial_mode = MODBUS_RTU_RS232;
  int rts = MODBUS_RTU_RTS_NONE;
  int rts_delay = 0;     // microseconds
  int onebyte_time = 0;  // microseconds per character
  void (*set_rts)(modbus_t *ctx, int on) = nullptr;
};

// RTU frames over TCP.
struct modbus_rtu_tcp_t final : modbus_rtu_common {
  int port = 0;
  char ip[16] = {};
};

// The UDP ring holds one whole RTU frame of 256 bytes (a ring keeps one
// position free).
inline constexpr int MODBUS_RTU_UDP_RING = MODBUS_RTU_MAX_ADU_LENGTH + 1;

// RTU frames over UDP datagrams.
struct modbus_rtu_udp_t final : modbus_rtu_common {
  int port = 0;
  char ip[16] = {};
  struct sockaddr_in server_addr {};
  uint8_t rx_buff[MODBUS_RTU_UDP_RING] = {};
  custom_fifo fifo;
};

// What both TCP kinds keep: the last transaction identifier used.
struct modbus_tcp_common : modbus_backend_data {
  uint16_t t_id = 0;
};

struct modbus_tcp_t final : modbus_tcp_common {
  int port = 0;
  char ip[16] = {};
};

struct modbus_tcp_pi_t final : modbus_tcp_common {
  int port = 0;
  char node[1025] = {};
  char service[32] = {};
};

// ---- shared by the library's files -------------------------------------------
namespace vb::modbus::detail {

// A fresh context with the settings every kind starts from.
std::unique_ptr<modbus_t> new_context();
// Hands the context to a C caller (modbus_free takes it back).
modbus_t *release(std::unique_ptr<modbus_t> ctx);
// Runs a constructor body: NULL with ENOMEM when memory runs out.
template <class F>
modbus_t *guarded_new(F make) {
  try {
    return make();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}
// The backend free operation of every kind.
void free_context(modbus_t *ctx);

// The receive engine: one frame into msg (260 bytes).
int receive_msg(modbus_t *ctx, uint8_t *msg, msg_type_t type);
// Sends a complete request or reply (the checksum or MBAP length is filled in).
int send_msg(modbus_t *ctx, uint8_t *msg, int msg_length);
// Client side: discard input, send req, read and check the reply into rsp.
// The checked quantity, or -1.
int transaction(modbus_t *ctx, uint8_t *req, int req_length, uint8_t *rsp, int *rsp_length = nullptr);

// A plain sleep of the response timeout, resumed after a signal.
void sleep_response_timeout(modbus_t *ctx);

// Fails the client request: errno err, and the reason (printf style) for
// modbus_get_refusal; -1.
int refuse(modbus_t *ctx, int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Waits (poll) until the descriptor is readable; -1 with ETIMEDOUT on expiry.
int wait_readable(modbus_t *ctx, int fd, const struct timeval *tv);
// Reads and drops what is pending on a socket, 260 bytes at a time, until a
// read returns less (until nothing is left with all), or once limit bytes
// are dropped: the bytes dropped.
int drain_socket(int fd, bool all, int limit = 1 << 30);
// Transport operations of the stream kinds (TCP, RTU over TCP).
ssize_t stream_send(modbus_t *ctx, const uint8_t *req, int req_length);
ssize_t stream_recv(modbus_t *ctx, uint8_t *rsp, int rsp_length);
int stream_flush(modbus_t *ctx);
void stream_close(modbus_t *ctx);
// The select operation of the descriptor kinds.
int fd_select(modbus_t *ctx, const struct timeval *tv, int length_to_read);
// A constructor's text argument: not empty and shorter than room, else
// "The <what> string is empty" or "... has been truncated" and EINVAL.
bool text_fits(const char *text, size_t room, const char *what);
// Opens ctx->s: a non-blocking IPv4 TCP connection to ip:port with the
// socket options, bounded by the response timeout. strict refuses an
// address text that is no dotted IPv4 address. 0, or -1 with s at -1.
int connect_ipv4(modbus_t *ctx, const char *ip, int port, bool strict);
// No delay and low-delay service on a TCP socket; 0 or -1.
int set_socket_options(int s);
// Connects a non-blocking socket, waiting at most the response timeout;
// a pending socket error afterwards is ECONNREFUSED. 0 or -1.
int connect_socket(modbus_t *ctx, int s, const struct sockaddr *addr, socklen_t addrlen);
// Closes ctx->s (errno kept) and sets it to -1.
void close_socket(modbus_t *ctx);

// CRC-16/MODBUS as a number (the low byte goes on the wire first).
uint16_t crc16(const uint8_t *buffer, int length);

// Debug output, only when ctx->debug is set.
void debug_out(const modbus_t *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void debug_err(const modbus_t *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "ERROR %s" with the text of errno, then ": context\n" or "\n".
void error_print(const modbus_t *ctx, const char *context);

// A closed context of an IP kind (unit 255) whose record R keeps ip and port;
// init finishes the record. NULL with EINVAL for a bad address text.
template <class R, class Init>
modbus_t *new_ip_context(const modbus_backend_t *backend, const char *ip, int port, Init init) {
  if (ip == nullptr) ip = "0";
  if (!text_fits(ip, sizeof(R::ip), "IP")) return nullptr;
  return guarded_new([&] {
    auto ctx = new_context();
    auto d = std::make_unique<R>();
    snprintf(d->ip, sizeof d->ip, "%s", ip);
    d->port = port;
    init(*d);
    ctx->slave = MODBUS_TCP_SLAVE;
    ctx->backend = backend;
    ctx->backend_data = std::move(d);
    return release(std::move(ctx));
  });
}

}  // namespace vb::modbus::detail
