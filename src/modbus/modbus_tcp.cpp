// The Modbus TCP backends (dotted address, and host name with service), the
// server sockets, and the socket helpers every IP kind uses.
#include "modbus/modbus_private.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace vb::modbus::detail;

namespace vb::modbus::detail {

// Returns a positive count, or -1 with errno set. A zero tv looks once without waiting.
int wait_readable(modbus_t *ctx, int fd, const struct timeval *tv) {
  using clock = std::chrono::steady_clock;
  // ppoll skips negative descriptors, so a closed context would otherwise wait out the whole time,
  // or forever without a limit.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The end is fixed before the loop, so that signals, which restart the wait, cannot make it
  // longer.
  const auto deadline =
      tv ? clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec) : clock::time_point{};
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    struct timespec ts {};
    if (tv != nullptr) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count();
      // When the time has run out, ts stays zero and ppoll still looks once: input that is already
      // there wins over the timeout.
      if (ns > 0) {
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
    }
    const int rc = ppoll(&p, 1, tv ? &ts : nullptr, nullptr);
    if (rc == -1) {
      if (errno == EINTR) {
        debug_err(ctx, "A non blocked signal was caught\n");
        continue;
      }
      return -1;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // The descriptor is not open. ppoll reports this as an event and not as a failure, so it must
    // be turned into an error here.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // A hang-up or a socket error also ends here as ready; the read that follows then reports it.
    return rc;
  }
}

int fd_select(modbus_t *ctx, const struct timeval *tv, int) { return wait_readable(ctx, ctx->s, tv); }

// The limit is tested between reads, not within one, so more than limit may be dropped: with a
// limit of 300, two full reads of 260 bytes drop 520. The default leaves room for one more read
// without overflowing total.
int drain_socket(int fd, bool all, int limit) {
  uint8_t devnull[MODBUS_MAX_ADU_LENGTH];
  int total = 0;
  while (total < limit) {
    const ssize_t rc = recv(fd, devnull, sizeof devnull, MSG_DONTWAIT);
    // Nothing pending, a closed connection and an error all end the loop alike. The result is a
    // count and never -1.
    if (rc <= 0) break;
    total += static_cast<int>(rc);
    // On a stream a read that does not fill the buffer has emptied the socket, so another call is
    // saved.
    if (!all && rc < static_cast<ssize_t>(sizeof devnull)) break;
  }
  return total;
}

// MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
// default end the process. Fewer bytes than asked for may be sent.
ssize_t stream_send(modbus_t *ctx, const uint8_t *req, int req_length) {
  return send(ctx->s, req, static_cast<size_t>(req_length), MSG_NOSIGNAL);
}

// The flag is needed even though client sockets are non-blocking: those from accept_client are
// not, and the backend tables promise a recv that never waits. 0 means that the peer closed the
// connection.
ssize_t stream_recv(modbus_t *ctx, uint8_t *rsp, int rsp_length) {
  return recv(ctx->s, rsp, static_cast<size_t>(rsp_length), MSG_DONTWAIT);
}

int stream_flush(modbus_t *ctx) { return drain_socket(ctx->s, false); }

void close_socket(modbus_t *ctx) {
  if (ctx->s == -1) return;
  // close may change errno, and callers use this on their error paths, where errno holds the
  // reason for the failure.
  const int saved = errno;
  close(ctx->s);
  ctx->s = -1;
  errno = saved;
}

int connect_ipv4(modbus_t *ctx, const char *ip, int port, bool strict) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s == -1) return -1;
  // Stored before the connection stands, so that close_socket can undo every failure below.
  ctx->s = s;
  if (set_socket_options(s) == -1) {
    close_socket(ctx);
    return -1;
  }
  debug_out(ctx, "Connecting to %s:%d\n", ip, port);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!strict) {
    addr.sin_addr.s_addr = inet_addr(ip);  // text that does not convert gives an address nothing answers
  } else if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    debug_err(ctx, "Invalid IP address: %s\n", ip);
    close_socket(ctx);
    // Set after the close, since inet_pton leaves errno alone for a malformed text.
    errno = EINVAL;
    return -1;
  }
  if (connect_socket(ctx, s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
    close_socket(ctx);
    return -1;
  }
  return 0;
}

void stream_close(modbus_t *ctx) {
  if (ctx->s == -1) return;
  // Ends the connection for the peer even if another process holds a copy of the descriptor; close
  // alone would then leave it open.
  shutdown(ctx->s, SHUT_RDWR);
  close_socket(ctx);
}

// Modbus exchanges are small frames that each wait for an answer. TCP_NODELAY sends them at once
// instead of holding them to be merged with later data. IP_TOS is an IPv4 option, so this is for
// IPv4 sockets.
int set_socket_options(int s) {
  int on = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1) return -1;
  int tos = IPTOS_LOWDELAY;
  if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == -1) return -1;
  return 0;
}

// The time limit works only with a non-blocking socket: there connect returns EINPROGRESS and the
// wait happens below. On a failure s stays open and the caller closes it.
int connect_socket(modbus_t *ctx, int s, const struct sockaddr *addr, socklen_t addrlen) {
  const int rc = connect(s, addr, addrlen);
  if (rc == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(ctx->response_timeout.tv_sec) +
                        std::chrono::microseconds(ctx->response_timeout.tv_usec);
  for (;;) {
    struct pollfd p {s, POLLOUT, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count();
    struct timespec ts {};
    if (ns > 0) {
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    const int ready = ppoll(&p, 1, &ts, nullptr);
    // The remaining time is worked out anew from the deadline, so a signal does not extend the
    // wait.
    if (ready == -1 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
    break;
  }
  // A socket becomes writable when the attempt has ended, whether it succeeded or not; SO_ERROR
  // tells which. Any such failure is reported as ECONNREFUSED, also an unreachable host.
  int optval = 0;
  socklen_t optlen = sizeof optval;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &optval, &optlen) == -1 || optval != 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  return 0;
}

}  // namespace vb::modbus::detail

namespace {

// Transaction, protocol and length with two bytes each, then the unit byte.
constexpr int kMbapLength = 7;

// Besides the RTU range, MODBUS_TCP_SLAVE is allowed, the unit every IP context starts with.
int tcp_set_slave(modbus_t *ctx, int slave) {
  if ((slave >= 0 && slave <= MODBUS_RTU_MAX_SLAVE) || slave == MODBUS_TCP_SLAVE) {
    ctx->slave = slave;
    return 0;
  }
  errno = EINVAL;
  return -1;
}

// The next transaction identifier of a context (the first is 1; 65535 wraps to 0).
uint16_t next_t_id(modbus_t *ctx) { return ++static_cast<modbus_tcp_common *>(ctx->backend_data.get())->t_id; }

// Writes the first six bytes only; the unit byte at offset 6 is left to the caller. Bytes 2 and 3
// are the protocol identifier, which is 0 for Modbus.
void put_mbap_start(uint8_t *p, int t_id) {
  p[0] = static_cast<uint8_t>(t_id >> 8);
  p[1] = static_cast<uint8_t>(t_id);
  p[2] = 0;
  p[3] = 0;
  p[4] = 0;  // length: filled in before sending
  p[5] = 0;
}

// Each call uses up a transaction identifier, by which tcp_pre_check_confirmation later matches
// the reply. Numbers go high byte first: address 300 becomes 01 2C. The result 12 is the offset
// where a caller appends data.
int tcp_build_request_basis(modbus_t *ctx, int function, int addr, int nb, uint8_t *req) {
  put_mbap_start(req, next_t_id(ctx));
  req[6] = static_cast<uint8_t>(ctx->slave);
  req[7] = static_cast<uint8_t>(function);
  req[8] = static_cast<uint8_t>(addr >> 8);
  req[9] = static_cast<uint8_t>(addr);
  req[10] = static_cast<uint8_t>(nb >> 8);
  req[11] = static_cast<uint8_t>(nb);
  return 12;
}

// The reply has to carry the request's identifier, or the client cannot match it.
int tcp_build_response_basis(sft_t *sft, uint8_t *rsp) {
  put_mbap_start(rsp, sft->t_id);
  rsp[6] = static_cast<uint8_t>(sft->slave);
  rsp[7] = static_cast<uint8_t>(sft->function);
  return 8;
}

// Reads the identifier for the reply. The length stays as it is, since there is no checksum to cut
// off.
int tcp_prepare_response_tid(const uint8_t *req, int *) { return (req[0] << 8) | req[1]; }

// The MBAP length counts what follows the length field, that is the unit and the PDU: a 12-byte
// read request carries 6. It must run once the frame is complete; unlike the RTU versions it adds
// no bytes.
int tcp_send_msg_pre(uint8_t *req, int req_length) {
  const int mbap_length = req_length - 6;
  req[4] = static_cast<uint8_t>(mbap_length >> 8);
  req[5] = static_cast<uint8_t>(mbap_length);
  return req_length;
}

int tcp_receive(modbus_t *ctx, uint8_t *req) { return receive_msg(ctx, req, MSG_INDICATION); }

// TCP checks the bytes itself, so there is no CRC. The unit is not compared either, so a server
// gets the requests for every unit.
int tcp_check_integrity(modbus_t *, uint8_t *, const int msg_length) { return msg_length; }

int tcp_pre_check_confirmation(modbus_t *ctx, const uint8_t *req, const uint8_t *rsp, int rsp_length) {
  const int req_t_id = (req[0] << 8) | req[1];
  const int rsp_t_id = (rsp[0] << 8) | rsp[1];
  // A late reply to an earlier request carries an older identifier and is stopped here, before its
  // data can be taken for the answer to this one.
  if (req_t_id != rsp_t_id) {
    debug_err(ctx, "Invalid transaction ID received 0x%X (not 0x%X)\n", rsp_t_id, req_t_id);
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "transaction id 0x%04X, expected 0x%04X", rsp_t_id, req_t_id);
  }
  const int protocol = (rsp[2] << 8) | rsp[3];
  if (protocol != 0) {
    debug_err(ctx, "Invalid protocol ID received 0x%X (not 0x0)\n", protocol);
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "protocol id 0x%04X, expected 0", protocol);
  }
  // The reply was framed by its function code and byte count: its MBAP
  // length must say the same.
  const int length = (rsp[4] << 8) | rsp[5];
  // A reply with two registers has 7 + 1 + 1 + 4 = 13 bytes, so its length field must say 7.
  if (length != rsp_length - 6)
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "MBAP length %d, expected %d", length, rsp_length - 6);
  // As on a serial line, the reply comes from the unit asked, unless the
  // request went to unit 0; a device that ignores the unit identifier
  // answers from 0 or 255, which is taken for any unit.
  const int asked = req[6];
  const int unit = rsp[6];
  // With unit 5 asked, replies from 5, 0 and 255 pass and one from 7 is refused.
  if (asked != MODBUS_BROADCAST_ADDRESS && unit != asked && unit != 0 && unit != MODBUS_TCP_SLAVE)
    return refuse(ctx, MODBUS_ERROR_BAD_SLAVE, "unit id %d, expected %d", unit, asked);
  return 0;
}

int tcp_connect(modbus_t *ctx) {
  auto *d = static_cast<modbus_tcp_t *>(ctx->backend_data.get());
  // Not strict: inet_addr also takes short forms such as "0".
  return connect_ipv4(ctx, d->ip, d->port, false);
}

// Tries the addresses of the host in the order the resolver gives them and keeps the first that
// connects. Each gets the full response timeout, so with 500 ms three silent addresses take 1.5 s.
int tcp_pi_connect(modbus_t *ctx) {
  auto *d = static_cast<modbus_tcp_pi_t *>(ctx->backend_data.get());
  struct addrinfo hints {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  // Without a node the resolver gets NULL and, as AI_PASSIVE is not set, returns the loopback
  // address.
  const int rc = getaddrinfo(d->node[0] ? d->node : nullptr, d->service, &hints, &list);
  if (rc != 0) {
    debug_err(ctx, "Error returned by getaddrinfo: %s\n", gai_strerror(rc));
    errno = ECONNREFUSED;
    return -1;
  }
  // Frees the list on every way out of the function.
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> owned(list, freeaddrinfo);
  for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    const int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s == -1) continue;
    ctx->s = s;
    // IPv6 sockets skip the options, because setting IP_TOS belongs to IPv4.
    if (ai->ai_family == AF_INET && set_socket_options(s) == -1) {
      close_socket(ctx);
      continue;
    }
    debug_out(ctx, "Connecting to [%s]:%s\n", d->node, d->service);
    if (connect_socket(ctx, s, ai->ai_addr, ai->ai_addrlen) == -1) {
      close_socket(ctx);
      continue;
    }
    return 0;
  }
  return -1;
}

// buf starts with the unit byte, which lands at offset 6 right behind the MBAP start; 5 bytes make
// a frame of 11. The length field is filled in by tcp_send_msg_pre. req must have room for len + 6
// bytes, as nothing is checked here.
int tcp_build_request_basis_communication_transparent(modbus_t *ctx, const uint8_t *buf, int len, uint8_t *req) {
  put_mbap_start(req, next_t_id(ctx));
  if (len > 0) std::memcpy(req + 6, buf, static_cast<size_t>(len));
  return len + 6;
}

// Positional, in the member order of modbus_backend_t. The checksum length is 0, and stream_flush
// serves both as flush and as discard_input because it only reads.
const modbus_backend_t kTcpBackend = {
    MODBUS_BACKEND_TYPE_TCP, kMbapLength, 0, MODBUS_TCP_MAX_ADU_LENGTH, tcp_set_slave, tcp_build_request_basis,
    tcp_build_response_basis, tcp_prepare_response_tid, tcp_send_msg_pre, stream_send, tcp_receive, stream_recv,
    tcp_check_integrity, tcp_pre_check_confirmation, tcp_connect, stream_close, stream_flush, fd_select, free_context,
    tcp_build_request_basis_communication_transparent, stream_flush, true};

// Differs from kTcpBackend only in the connect operation. The listen functions compare these
// addresses to tell the two record types apart.
const modbus_backend_t kTcpPiBackend = {
    MODBUS_BACKEND_TYPE_TCP, kMbapLength, 0, MODBUS_TCP_MAX_ADU_LENGTH, tcp_set_slave, tcp_build_request_basis,
    tcp_build_response_basis, tcp_prepare_response_tid, tcp_send_msg_pre, stream_send, tcp_receive, stream_recv,
    tcp_check_integrity, tcp_pre_check_confirmation, tcp_pi_connect, stream_close, stream_flush, fd_select,
    free_context, tcp_build_request_basis_communication_transparent, stream_flush, true};

// Errors of accept() after which the listening socket is still good: the
// pending connection went away, descriptors or memory ran short for a while,
// or a signal came (and the network errors Linux passes on from a new socket).
bool accept_error_is_transient(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a repeated case label is an error.
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// On success the client's descriptor is both returned and stored in ctx->s. The former ctx->s is
// replaced without being closed, so a server with several clients has to keep their descriptors
// itself.
int accept_client(modbus_t *ctx, int *s, sockaddr *addr, socklen_t *addrlen) {
  const int client = accept4(*s, addr, addrlen, SOCK_CLOEXEC);
  if (client == -1) {
    const int saved = errno;
    // After a passing error the listening socket stays open and the caller may try again. After
    // any other it is closed and *s becomes -1, so the caller must look at *s before accepting
    // again.
    if (!accept_error_is_transient(saved)) {
      close(*s);
      *s = -1;
    }
    errno = saved;
    return -1;
  }
  // Replies go out at once, like the requests of a client context.
  set_socket_options(client);
  ctx->s = client;
  return client;
}

}  // namespace

modbus_t *modbus_new_tcp(const char *ip, int port) {
  return new_ip_context<modbus_tcp_t>(&kTcpBackend, ip, port, [](modbus_tcp_t &) {});
}

modbus_t *modbus_new_tcp_pi(const char *node, const char *service) {
  // The return type is spelled out because the body returns both nullptr and a modbus_t pointer,
  // from which none can be deduced.
  return guarded_new([&]() -> modbus_t * {
    auto d = std::make_unique<modbus_tcp_pi_t>();
    // A null node is allowed and leaves the field empty, which the connect and listen functions
    // pass on as NULL; the service is required.
    if (node != nullptr) {
      if (!text_fits(node, sizeof d->node, "node")) return nullptr;
      snprintf(d->node, sizeof d->node, "%s", node);
    }
    if (!text_fits(service, sizeof d->service, "service")) return nullptr;
    snprintf(d->service, sizeof d->service, "%s", service);
    auto ctx = new_context();
    ctx->slave = MODBUS_TCP_SLAVE;
    ctx->backend = &kTcpPiBackend;
    ctx->backend_data = std::move(d);
    return release(std::move(ctx));
  });
}

// Returns the listening socket, which belongs to the caller and goes to modbus_tcp_accept; ctx->s
// is not touched. nb_connection is the backlog of connections waiting to be accepted.
int modbus_tcp_listen(modbus_t *ctx, int nb_connection) {
  if (ctx == nullptr || ctx->backend != &kTcpBackend) {
    errno = EINVAL;
    return -1;
  }
  auto *d = static_cast<modbus_tcp_t *>(ctx->backend_data.get());
  const int s = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s == -1) return -1;
  int on = 1;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d->port));
  // Any text that starts with 0 means all local interfaces, including the "0" put in for a null
  // address.
  addr.sin_addr.s_addr = d->ip[0] == '0' ? htonl(INADDR_ANY) : inet_addr(d->ip);
  // SO_REUSEADDR must come before bind: it lets a restarted server take its port while old
  // connections are still in TIME_WAIT.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
      bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 || listen(s, nb_connection) == -1) {
    const int saved = errno;
    close(s);
    errno = saved;
    return -1;
  }
  return s;
}

int modbus_tcp_accept(modbus_t *ctx, int *s) {
  if (ctx == nullptr || s == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_in addr {};
  socklen_t addrlen = sizeof addr;
  const int client = accept_client(ctx, s, reinterpret_cast<sockaddr *>(&addr), &addrlen);
  if (client != -1) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    debug_out(ctx, "The client connection from %s is accepted\n", text);
  }
  return client;
}

int modbus_tcp_pi_listen(modbus_t *ctx, int nb_connection) {
  if (ctx == nullptr || ctx->backend != &kTcpPiBackend) {
    errno = EINVAL;
    return -1;
  }
  auto *d = static_cast<modbus_tcp_pi_t *>(ctx->backend_data.get());
  struct addrinfo hints {};
  // AI_PASSIVE together with a null node gives the wildcard address, so the server listens on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *list = nullptr;
  const int rc = getaddrinfo(d->node[0] ? d->node : nullptr, d->service[0] ? d->service : "502", &hints, &list);
  if (rc != 0) {
    debug_err(ctx, "Error returned by getaddrinfo: %s\n", gai_strerror(rc));
    errno = ECONNREFUSED;
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> owned(list, freeaddrinfo);
  // Only one socket is returned: the first address that can be bound and listened on ends the
  // search, and later ones are not opened.
  for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    const int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s == -1) {
      debug_err(ctx, "socket: %s\n", strerror(errno));
      continue;
    }
    int on = 1;
    // Names the first step that failed; the chain stops there, so errno still belongs to that step
    // when it is printed.
    const char *failed = nullptr;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
      failed = "setsockopt";
    else if (bind(s, ai->ai_addr, ai->ai_addrlen) == -1)
      failed = "bind";
    else if (listen(s, nb_connection) == -1)
      failed = "listen";
    if (failed == nullptr) return s;
    debug_err(ctx, "%s: %s\n", failed, strerror(errno));
    close(s);
  }
  return -1;
}

int modbus_tcp_pi_accept(modbus_t *ctx, int *s) {
  if (ctx == nullptr || s == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Large enough for IPv4 and IPv6 peers alike, as the listening socket may be of either family.
  struct sockaddr_storage addr {};
  socklen_t addrlen = sizeof addr;
  const int client = accept_client(ctx, s, reinterpret_cast<sockaddr *>(&addr), &addrlen);
  if (client != -1) debug_out(ctx, "The client connection is accepted.\n");
  return client;
}
