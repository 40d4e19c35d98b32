// The four RTU backends: serial RTU, serial RTU with the CRC bytes swapped,
// RTU frames over a TCP connection and over UDP datagrams. They share the
// framing (unit, PDU, CRC-16/MODBUS) and differ in their transport.
#include "modbus/modbus_private.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace vb::modbus::detail;

namespace {

// Built at compile time: each entry is the CRC remainder of one byte value, worked out bit by bit
// with the low bit leaving first, which is why the polynomial appears in its reflected form
// 0xA001. Entry 1, for example, comes out as 0xC0C1. crc16 then needs one lookup per byte instead
// of eight shifts.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    t[i] = static_cast<uint16_t>(crc);
  }
  return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Zero and negative times return at once. The time is split because tv_nsec must stay below one
// second: 1500000 us becomes 1 s and 500000000 ns. A signal does not shorten the sleep, as the
// loop goes on with what remained.
void sleep_us(long us) {
  if (us <= 0) return;
  struct timespec request {us / 1'000'000, (us % 1'000'000) * 1000};
  struct timespec remaining {};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

// ---- framing shared by the four kinds -------------------------------------------

int rtu_set_slave(modbus_t *ctx, int slave) {
  // A refused number leaves the former unit in place.
  if (slave < 0 || slave > MODBUS_RTU_MAX_SLAVE) {
    errno = EINVAL;
    return -1;
  }
  ctx->slave = slave;
  return 0;
}

// Address and quantity go out high byte first, so address 300 is written as 01 2C. The result 6 is
// both the length so far and the offset where a caller appends further data; the CRC comes last,
// from the send_msg_pre operation.
int rtu_build_request_basis(modbus_t *ctx, int function, int addr, int nb, uint8_t *req) {
  req[0] = static_cast<uint8_t>(ctx->slave);
  req[1] = static_cast<uint8_t>(function);
  req[2] = static_cast<uint8_t>(addr >> 8);
  req[3] = static_cast<uint8_t>(addr);
  req[4] = static_cast<uint8_t>(nb >> 8);
  req[5] = static_cast<uint8_t>(nb);
  return 6;
}

// RTU frames have no transaction identifier, so sft->t_id is not used here.
int rtu_build_response_basis(sft_t *sft, uint8_t *rsp) {
  rsp[0] = static_cast<uint8_t>(sft->slave);
  rsp[1] = static_cast<uint8_t>(sft->function);
  return 2;
}

int rtu_prepare_response_tid(const uint8_t *, int *req_length) {
  *req_length -= 2;  // an echoed reply must not carry the request's CRC
  // Stands for the transaction identifier, which RTU does not have.
  return 0;
}

// Appends the CRC low byte first: 0x1234 goes out as 34 12. The buffer needs two free bytes after
// req_length, and the frame must be complete, since any later change to it makes the CRC wrong.
// The result is the new length.
int rtu_send_msg_pre(uint8_t *req, int req_length) {
  const uint16_t crc = crc16(req, req_length);
  req[req_length++] = static_cast<uint8_t>(crc & 0xFF);
  req[req_length++] = static_cast<uint8_t>(crc >> 8);
  return req_length;
}

// The same with the CRC bytes swapped: 0x1234 goes out as 12 34. rtu_rcrc_check_integrity reads
// this order, so the two must change together.
int rtu_rcrc_send_msg_pre(uint8_t *req, int req_length) {
  const uint16_t crc = crc16(req, req_length);
  req[req_length++] = static_cast<uint8_t>(crc >> 8);
  req[req_length++] = static_cast<uint8_t>(crc & 0xFF);
  return req_length;
}

// On a shared line the server also hears the traffic of other units. A request for another unit
// gives 0 and sets the flag; the next call then reads one frame as a confirmation, because a reply
// is laid out differently from a request and would be cut at the wrong length if read as one.
int rtu_receive(modbus_t *ctx, uint8_t *req) {
  auto *rtu = static_cast<modbus_rtu_common *>(ctx->backend_data.get());
  if (rtu->confirmation_to_ignore) {
    // The reply of the unit the last request was for.
    receive_msg(ctx, req, MSG_CONFIRMATION);
    // Cleared whatever receive_msg returned: if the other unit stays silent, the next frame is
    // again read as a request. The 0 returned below tells the server that there is nothing to
    // answer.
    rtu->confirmation_to_ignore = 0;
    debug_out(ctx, "Confirmation to ignore\n");
    return 0;
  }
  const int rc = receive_msg(ctx, req, MSG_INDICATION);
  if (rc == 0) rtu->confirmation_to_ignore = 1;
  return rc;
}

// Returns msg_length for a good frame, 0 for a frame of another unit and -1 for a bad one. The
// unit is compared first, so a frame for another unit gives 0 even when its CRC is wrong. msg[0]
// is read before the length is looked at, so the buffer must hold at least one byte.
int check_crc(modbus_t *ctx, uint8_t *msg, const int msg_length, bool reversed) {
  const int slave = msg[0];
  if (slave != ctx->slave && slave != MODBUS_BROADCAST_ADDRESS) {
    debug_out(ctx, "Request for slave %d ignored (not %d)\n", slave, ctx->slave);
    return 0;
  }
  // Three bytes are the unit and the CRC. With a length of 1 the reads below would start at
  // msg[-1].
  if (msg_length < 3) return refuse(ctx, MODBUS_ERROR_BAD_DATA, "short frame: %d bytes", msg_length);
  const uint16_t calculated = crc16(msg, msg_length - 2);
  // With the last two bytes 12 34, the reversed kind reads 0x1234 and the plain kind 0x3412.
  const uint16_t received = reversed ? static_cast<uint16_t>((msg[msg_length - 2] << 8) | msg[msg_length - 1])
                                     : static_cast<uint16_t>((msg[msg_length - 1] << 8) | msg[msg_length - 2]);
  if (calculated == received) return msg_length;
  debug_err(ctx, "ERROR CRC received 0x%0X != CRC calculated 0x%0X\n", received, calculated);
  // The rest of a damaged frame may still be pending and would be taken for the start of the next
  // one. The flush comes before refuse, so that errno ends up as the CRC error and not as
  // something the flush left.
  if (ctx->error_recovery & MODBUS_ERROR_RECOVERY_PROTOCOL) modbus_flush(ctx);
  return refuse(ctx, MODBUS_ERROR_BAD_CRC, "CRC 0x%04X, calculated 0x%04X", received, calculated);
}

int rtu_check_integrity(modbus_t *ctx, uint8_t *msg, const int msg_length) {
  return check_crc(ctx, msg, msg_length, false);
}

int rtu_rcrc_check_integrity(modbus_t *ctx, uint8_t *msg, const int msg_length) {
  return check_crc(ctx, msg, msg_length, true);
}

// A request to the broadcast address accepts a reply from any unit; any other request must be
// answered by the unit it named.
int rtu_pre_check_confirmation(modbus_t *ctx, const uint8_t *req, const uint8_t *rsp, int) {
  if (req[0] != MODBUS_BROADCAST_ADDRESS && req[0] != rsp[0]) {
    debug_err(ctx, "The responding slave %d isn't the requested slave %d\n", rsp[0], req[0]);
    return refuse(ctx, MODBUS_ERROR_BAD_SLAVE, "unit id %d, expected %d", rsp[0], req[0]);
  }
  return 0;
}

// ---- serial ------------------------------------------------------------------------

modbus_rtu_t *serial_of(modbus_t *ctx) { return static_cast<modbus_rtu_t *>(ctx->backend_data.get()); }

// The termios speeds are constants, not plain baud numbers, so each supported rate needs its own
// case. An unknown rate is no failure here: it gives B9600 with *known false, and serial_connect
// prints a warning and goes on.
speed_t speed_of(int baud, bool *known) {
  *known = true;
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: *known = false; return B9600;
  }
}

// Undoes the open after a later step failed. errno is saved because close may overwrite the reason
// the caller should see.
void serial_fail(modbus_t *ctx) {
  const int saved = errno;
  close(ctx->s);
  ctx->s = -1;
  errno = saved;
}

// Opens the device, remembers its settings and puts the line into raw mode with the speed and
// character format of the record. Any failure after the open goes through serial_fail, so ctx->s
// is either a configured port or -1.
int serial_connect(modbus_t *ctx) {
  modbus_rtu_t *rtu = serial_of(ctx);
  debug_out(ctx, "Opening %s at %d bauds (%c, %d, %d)\n", rtu->device.c_str(), rtu->baud, rtu->parity, rtu->data_bit,
            rtu->stop_bit);
  // O_NOCTTY keeps the port from becoming the controlling terminal of the process. O_NONBLOCK
  // keeps the open from waiting for a carrier signal, and later reads from blocking.
  ctx->s = open(rtu->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
  if (ctx->s == -1) {
    debug_err(ctx, "ERROR Can't open the device %s (%s)\n", rtu->device.c_str(), strerror(errno));
    return -1;
  }
  // serial_close puts the old settings back only when they could be read here.
  rtu->have_old_tios = tcgetattr(ctx->s, &rtu->old_tios) == 0;

  // Starts from all zeros instead of the old settings, so no mode bit left by another program gets
  // through; only what is set below is on.
  struct termios tios {};
  bool known = true;
  const speed_t speed = speed_of(rtu->baud, &known);
  if (!known) debug_err(ctx, "WARNING Unknown baud rate %d for %s (B9600 used)\n", rtu->baud, rtu->device.c_str());
  if (cfsetispeed(&tios, speed) < 0 || cfsetospeed(&tios, speed) < 0) {
    serial_fail(ctx);
    return -1;
  }
  // CREAD turns the receiver on. CLOCAL ignores the modem control lines, which a plain Modbus
  // cable often does not drive.
  tios.c_cflag |= (CREAD | CLOCAL);
  tios.c_cflag &= ~CSIZE;
  switch (rtu->data_bit) {
    case 5: tios.c_cflag |= CS5; break;
    case 6: tios.c_cflag |= CS6; break;
    case 7: tios.c_cflag |= CS7; break;
    default: tios.c_cflag |= CS8; break;
  }
  // Any value other than 1 gives two stop bits.
  if (rtu->stop_bit == 1)
    tios.c_cflag &= ~CSTOPB;
  else
    tios.c_cflag |= CSTOPB;
  if (rtu->parity == 'N') {
    tios.c_cflag &= ~PARENB;
  } else if (rtu->parity == 'E') {
    tios.c_cflag |= PARENB;
    tios.c_cflag &= ~PARODD;
  } else {
    // new_serial admits only N, E and O, so this branch is odd parity.
    tios.c_cflag |= PARENB | PARODD;
  }
  // Modbus frames are binary. Line mode would hold bytes back until a line end, echo would send
  // received bytes out again, and signal handling would turn a data byte such as 0x03 into an
  // interrupt.
  tios.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  if (rtu->parity == 'N')
    tios.c_iflag &= ~INPCK;
  else
    tios.c_iflag |= INPCK;
  // Software flow control would swallow the data bytes 0x11 and 0x13 as start and stop signs.
  tios.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Output processing could change data bytes, for instance by putting 0x0D before 0x0A.
  tios.c_oflag &= ~OPOST;
  // With both at 0 a read returns at once with whatever has arrived. The waiting is done by
  // fd_select, where the timeouts apply.
  tios.c_cc[VMIN] = 0;
  tios.c_cc[VTIME] = 0;
  if (tcsetattr(ctx->s, TCSANOW, &tios) < 0) {
    serial_fail(ctx);
    return -1;
  }
  return 0;
}

// Reads the modem lines first and changes one bit, so that the others, such as DTR, keep their
// level. If they cannot be read, as on a closed port, nothing is changed and nothing is reported.
void default_set_rts(modbus_t *ctx, int on) {
  int flags = 0;
  if (ioctl(ctx->s, TIOCMGET, &flags) < 0) return;
  if (on)
    flags |= TIOCM_RTS;
  else
    flags &= ~TIOCM_RTS;
  ioctl(ctx->s, TIOCMSET, &flags);
}

// With RTS in use, the line is set to the sending level, given rts_delay to settle, and returned
// to the idle level after the frame. Without it this is a plain write.
ssize_t serial_send(modbus_t *ctx, const uint8_t *req, int req_length) {
  modbus_rtu_t *rtu = serial_of(ctx);
  if (rtu->rts == MODBUS_RTU_RTS_NONE) return write(ctx->s, req, static_cast<size_t>(req_length));
  debug_out(ctx, "Sending request using RTS signal\n");
  rtu->set_rts(ctx, rtu->rts == MODBUS_RTU_RTS_UP);
  sleep_us(rtu->rts_delay);
  const ssize_t size = write(ctx->s, req, static_cast<size_t>(req_length));
  // write returns once the bytes are queued, not when they have left the port, so RTS must be held
  // for the time of the whole frame. At 9600 baud with 10 bits per character, 8 bytes take 8 *
  // 1041 us, and with the default delay of 1041 us the sleep is 9369 us. Releasing earlier would
  // cut the frame off on the line.
  sleep_us(static_cast<long>(rtu->onebyte_time) * req_length + rtu->rts_delay);
  rtu->set_rts(ctx, rtu->rts != MODBUS_RTU_RTS_UP);
  return size;
}

// May return fewer bytes than asked for, as a frame arrives piece by piece.
ssize_t serial_recv(modbus_t *ctx, uint8_t *rsp, int rsp_length) {
  return read(ctx->s, rsp, static_cast<size_t>(rsp_length));
}

// Drops the output queue too, unlike serial_discard_input, so a frame still being sent is cut
// short.
int serial_flush(modbus_t *ctx) { return tcflush(ctx->s, TCIOFLUSH); }

// Input only: a frame still in the output queue (a broadcast) goes out whole.
int serial_discard_input(modbus_t *ctx) { return tcflush(ctx->s, TCIFLUSH); }

// May be called again after a close. The old settings must go back before the close, while the
// descriptor is still valid.
void serial_close(modbus_t *ctx) {
  if (ctx->s == -1) return;
  modbus_rtu_t *rtu = serial_of(ctx);
  if (rtu->have_old_tios) tcsetattr(ctx->s, TCSANOW, &rtu->old_tios);
  close(ctx->s);
  ctx->s = -1;
}

// ---- RTU over TCP ------------------------------------------------------------------

int rtu_tcp_connect(modbus_t *ctx) {
  auto *d = static_cast<modbus_rtu_tcp_t *>(ctx->backend_data.get());
  // Strict, unlike tcp_connect: the text "0", which new_ip_context puts in for a null address, is
  // refused here with EINVAL.
  return connect_ipv4(ctx, d->ip, d->port, true);
}

// ---- RTU over UDP ------------------------------------------------------------------

modbus_rtu_udp_t *udp_of(modbus_t *ctx) { return static_cast<modbus_rtu_udp_t *>(ctx->backend_data.get()); }

int rtu_udp_connect(modbus_t *ctx) {
  modbus_rtu_udp_t *d = udp_of(ctx);
  // Never connected: an ICMP error then stays a timeout, and the source of
  // each datagram is checked on receipt instead.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == -1) return -1;
  ctx->s = s;
  debug_out(ctx, "Connecting to %s:%d\n", d->ip, d->port);
  d->server_addr = sockaddr_in{};
  d->server_addr.sin_family = AF_INET;
  d->server_addr.sin_port = htons(static_cast<uint16_t>(d->port));
  // The destination that rtu_udp_send uses and rtu_udp_take_datagram compares against. errno is
  // set after the close because inet_pton does not set it for a malformed text.
  if (inet_pton(AF_INET, d->ip, &d->server_addr.sin_addr) != 1) {
    debug_err(ctx, "Invalid IP address: %s\n", d->ip);
    close_socket(ctx);
    errno = EINVAL;
    return -1;
  }
  // Bytes left from an earlier connection must not be read as the start of a new reply.
  fifo_clear(&d->fifo);
  return 0;
}

// Each call sends one datagram, so a frame must be passed whole.
ssize_t rtu_udp_send(modbus_t *ctx, const uint8_t *req, int req_length) {
  modbus_rtu_udp_t *d = udp_of(ctx);
  return sendto(ctx->s, req, static_cast<size_t>(req_length), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr *>(&d->server_addr), sizeof d->server_addr);
}

// Takes one pending datagram into the empty ring: 1 taken, 0 dropped (from
// another address, empty or larger than a frame), -1 nothing pending or error.
int rtu_udp_take_datagram(modbus_t *ctx) {
  modbus_rtu_udp_t *d = udp_of(ctx);
  // MSG_TRUNC below makes recvfrom return the true size of a datagram even when the buffer is
  // smaller, so one of 1000 bytes gives n = 1000 and is dropped as too large, not cut and
  // accepted.
  uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH + 1];
  struct sockaddr_in from {};
  socklen_t from_len = sizeof from;
  // The socket itself is a blocking one. MSG_DONTWAIT matters because a datagram reported as
  // readable may be gone by now, for instance after a bad checksum, and the call would then hang
  // past the timeout.
  const ssize_t n =
      recvfrom(ctx->s, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) return -1;
  // Only the address is compared; a reply from another port of the same host is taken.
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != d->server_addr.sin_addr.s_addr) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    debug_err(ctx, "Datagram from %s dropped (not %s)\n", text, d->ip);
    return 0;
  }
  // An empty datagram must not count as taken, or rtu_udp_select would report input while the ring
  // is empty.
  if (n == 0 || n > MODBUS_RTU_MAX_ADU_LENGTH) {
    debug_err(ctx, "Datagram of %zd bytes dropped\n", n);
    return 0;
  }
  fifo_clear(&d->fifo);
  fifo_push_buff(&d->fifo, buf, static_cast<uint16_t>(n));
  return 1;
}

// Ready at once while the ring holds bytes; else waits for a datagram of the
// peer, dropping any other, until the time is up.
int rtu_udp_select(modbus_t *ctx, const struct timeval *tv, int) {
  using clock = std::chrono::steady_clock;
  modbus_rtu_udp_t *d = udp_of(ctx);
  // The engine reads a frame in several pieces, but it arrived as one datagram. Without this test
  // the second piece would wait for a datagram that never comes.
  if (fifi_get_counter(&d->fifo) > 0) return 1;
  fifo_clear(&d->fifo);
  // One fixed end for the whole wait, so dropped datagrams do not extend it: with a limit of 500
  // ms and a foreign datagram after 300 ms, the next wait is 200 ms.
  const auto deadline =
      tv ? clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec) : clock::time_point{};
  for (;;) {
    struct timeval left {};
    if (tv != nullptr) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
      // Once the time is up, left stays zero and wait_readable looks a last time without waiting.
      if (us > 0) {
        left.tv_sec = static_cast<time_t>(us / 1'000'000);
        left.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
      }
    }
    if (wait_readable(ctx, ctx->s, tv ? &left : nullptr) == -1) return -1;
    const int rc = rtu_udp_take_datagram(ctx);
    if (rc == 1) return 1;
    // These errors only mean that the datagram went away or a signal came, so the wait goes on
    // with the time left. Others end it.
    if (rc == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

// Reads the ring only, never the socket; rtu_udp_select has to fill the ring first.
ssize_t rtu_udp_recv(modbus_t *ctx, uint8_t *rsp, int rsp_length) {
  modbus_rtu_udp_t *d = udp_of(ctx);
  return fifo_pop_buff(&d->fifo, rsp, static_cast<uint16_t>(rsp_length));
}

int rtu_udp_flush(modbus_t *ctx) {
  modbus_rtu_udp_t *d = udp_of(ctx);
  // Each recv takes one datagram, which is nearly always shorter than the buffer, so a short read
  // says nothing about what is left. Hence all is true here. The result counts the socket's bytes,
  // not those dropped from the ring.
  const int rc = drain_socket(ctx->s, true);
  fifo_clear(&d->fifo);
  return rc;
}

void rtu_udp_close(modbus_t *ctx) {
  if (ctx->s == -1) return;
  close_socket(ctx);
}

// The entries are positional and must follow the member order of modbus_backend_t. The header is
// the unit byte, the checksum the two CRC bytes. The null entry is the transparent request, which
// no RTU kind offers.
const modbus_backend_t kRtuBackend = {
    MODBUS_BACKEND_TYPE_RTU, 1, 2, MODBUS_RTU_MAX_ADU_LENGTH, rtu_set_slave, rtu_build_request_basis,
    rtu_build_response_basis, rtu_prepare_response_tid, rtu_send_msg_pre, serial_send, rtu_receive, serial_recv,
    rtu_check_integrity, rtu_pre_check_confirmation, serial_connect, serial_close, serial_flush, fd_select,
    free_context, nullptr, serial_discard_input, false};

// Differs from kRtuBackend only in the two operations that write and check the CRC.
const modbus_backend_t kRtuRcrcBackend = {
    MODBUS_BACKEND_TYPE_RTU, 1, 2, MODBUS_RTU_MAX_ADU_LENGTH, rtu_set_slave, rtu_build_request_basis,
    rtu_build_response_basis, rtu_prepare_response_tid, rtu_rcrc_send_msg_pre, serial_send, rtu_receive,
    serial_recv, rtu_rcrc_check_integrity, rtu_pre_check_confirmation, serial_connect, serial_close, serial_flush,
    fd_select, free_context, nullptr, serial_discard_input, false};

// stream_recv does not block, so recv_nowait is true. stream_flush drops input only and can
// therefore serve as discard_input as well.
const modbus_backend_t kRtuTcpBackend = {
    MODBUS_BACKEND_TYPE_RTU, 1, 2, MODBUS_RTU_MAX_ADU_LENGTH, rtu_set_slave, rtu_build_request_basis,
    rtu_build_response_basis, rtu_prepare_response_tid, rtu_send_msg_pre, stream_send, rtu_receive, stream_recv,
    rtu_check_integrity, rtu_pre_check_confirmation, rtu_tcp_connect, stream_close, stream_flush, fd_select,
    free_context, nullptr, stream_flush, true};

// recv_nowait is false because rtu_udp_recv never looks at the socket; input has to come through
// rtu_udp_select.
const modbus_backend_t kRtuUdpBackend = {
    MODBUS_BACKEND_TYPE_RTU, 1, 2, MODBUS_RTU_MAX_ADU_LENGTH, rtu_set_slave, rtu_build_request_basis,
    rtu_build_response_basis, rtu_prepare_response_tid, rtu_send_msg_pre, rtu_udp_send, rtu_receive, rtu_udp_recv,
    rtu_check_integrity, rtu_pre_check_confirmation, rtu_udp_connect, rtu_udp_close, rtu_udp_flush, rtu_udp_select,
    free_context, nullptr, rtu_udp_flush, false};

// The serial record of a serial context, or NULL with EINVAL for any other.
modbus_rtu_t *serial_settings(modbus_t *ctx) {
  // The backend pointer is compared and not backend_type, which the TCP and UDP kinds share. Their
  // records are of other types, and the cast in serial_of would be wrong for them.
  if (ctx != nullptr && (ctx->backend == &kRtuBackend || ctx->backend == &kRtuRcrcBackend)) return serial_of(ctx);
  errno = EINVAL;
  return nullptr;
}

// Only builds the context; the device is opened by serial_connect. It may throw std::bad_alloc, so
// callers wrap it in guarded_new.
modbus_t *new_serial(const modbus_backend_t *backend, const char *device, int baud, char parity, int data_bit,
                     int stop_bit) {
  if (device == nullptr || *device == '\0') {
    fprintf(stderr, "The device string is empty\n");
    errno = EINVAL;
    return nullptr;
  }
  // The character time below divides by the baud rate.
  if (baud == 0) {
    fprintf(stderr, "The baud rate value must not be zero\n");
    errno = EINVAL;
    return nullptr;
  }
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    errno = EINVAL;
    return nullptr;
  }
  auto ctx = new_context();
  auto rtu = std::make_unique<modbus_rtu_t>();
  rtu->device = device;
  rtu->baud = baud;
  rtu->parity = parity;
  rtu->data_bit = static_cast<uint8_t>(data_bit);
  rtu->stop_bit = static_cast<uint8_t>(stop_bit);
  // One start bit, the data bits, a parity bit if used, and the stop bits. 9600 baud with 8 data
  // bits, even parity and 1 stop bit makes 11 bits, which is 1145 us after rounding down.
  rtu->onebyte_time = static_cast<int>(1'000'000LL * (1 + data_bit + (parity == 'N' ? 0 : 1) + stop_bit) / baud);
  rtu->rts_delay = rtu->onebyte_time;
  rtu->set_rts = default_set_rts;
  ctx->backend = backend;
  ctx->backend_data = std::move(rtu);
  return release(std::move(ctx));
}

}  // namespace

namespace vb::modbus::detail {

// Takes one byte per step through kCrcTable. The single byte 0x01 picks entry 0xFE, which is
// 0x8081, and gives 0x00FF ^ 0x8081 = 0x807E. A length of 0 gives the start value 0xFFFF.
uint16_t crc16(const uint8_t *buffer, int length) {
  unsigned crc = 0xFFFF;
  for (int i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ buffer[i]) & 0xFF];
  return static_cast<uint16_t>(crc);
}

bool text_fits(const char *text, size_t room, const char *what) {
  if (text == nullptr || *text == '\0') {
    fprintf(stderr, "The %s string is empty\n", what);
    errno = EINVAL;
    return false;
  }
  // room counts the terminating zero: 15 characters fit a field of 16 bytes, 16 do not. Despite
  // the message nothing is cut; the text is refused.
  if (strlen(text) >= room) {
    fprintf(stderr, "The %s string has been truncated\n", what);
    errno = EINVAL;
    return false;
  }
  return true;
}
}  // namespace vb::modbus::detail

// Appends the CRC to req and returns the new length, not the CRC itself, so req needs two free
// bytes after req_length.
int modbus_calculate_crc(uint8_t *req, int req_length) { return rtu_send_msg_pre(req, req_length); }

modbus_t *modbus_new_rtu(const char *device, int baud, char parity, int data_bit, int stop_bit) {
  return guarded_new([&] { return new_serial(&kRtuBackend, device, baud, parity, data_bit, stop_bit); });
}

modbus_t *modbus_new_rtu_rcrc(const char *device, int baud, char parity, int data_bit, int stop_bit) {
  return guarded_new([&] { return new_serial(&kRtuRcrcBackend, device, baud, parity, data_bit, stop_bit); });
}

modbus_t *modbus_new_rtu_tcp(const char *ip, int port) {
  return new_ip_context<modbus_rtu_tcp_t>(&kRtuTcpBackend, ip, port, [](modbus_rtu_tcp_t &) {});
}

modbus_t *modbus_new_rtu_udp(const char *ip, int port) {
  return new_ip_context<modbus_rtu_udp_t>(&kRtuUdpBackend, ip, port, [](modbus_rtu_udp_t &d) {
    // The ring keeps working on a buffer inside the same record. That holds because the record
    // stays at its place on the heap while only the pointer to it is moved into the context.
    fifo_init(&d.fifo, d.rx_buff, MODBUS_RTU_UDP_RING);
  });
}

// ---- serial line settings ----------------------------------------------------------

int modbus_rtu_set_serial_mode(modbus_t *ctx, int mode) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  if (rtu == nullptr) return -1;
  if (mode != MODBUS_RTU_RS232 && mode != MODBUS_RTU_RS485) {
    errno = EINVAL;
    return -1;
  }
  struct serial_rs485 conf {};
  if (mode == MODBUS_RTU_RS485) {
    conf.flags = SER_RS485_ENABLED;
    if (ioctl(ctx->s, TIOCSRS485, &conf) < 0) return -1;
  } else if (rtu->serial_mode == MODBUS_RTU_RS485) {
    conf.flags &= ~SER_RS485_ENABLED;
    if (ioctl(ctx->s, TIOCSRS485, &conf) < 0) return -1;
  }
  // Recorded only after the ioctl succeeded, so the getter shows what was last set on the port.
  rtu->serial_mode = mode;
  return 0;
}

int modbus_rtu_get_serial_mode(modbus_t *ctx) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  return rtu ? rtu->serial_mode : -1;
}

int modbus_rtu_set_rts(modbus_t *ctx, int mode) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  if (rtu == nullptr) return -1;
  // The range test relies on the three mode constants being consecutive, with NONE lowest and DOWN
  // highest.
  if (mode < MODBUS_RTU_RTS_NONE || mode > MODBUS_RTU_RTS_DOWN) {
    errno = EINVAL;
    return -1;
  }
  rtu->rts = mode;
  // UP means high while sending, so the line idles low; DOWN, and also NONE, set it high here.
  // serial_send returns to the same level after a frame.
  rtu->set_rts(ctx, mode != MODBUS_RTU_RTS_UP);  // the idle level
  return 0;
}

int modbus_rtu_get_rts(modbus_t *ctx) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  return rtu ? rtu->rts : -1;
}

int modbus_rtu_set_custom_rts(modbus_t *ctx, void (*set_rts)(modbus_t *ctx, int on)) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  if (rtu == nullptr) return -1;
  // serial_send and modbus_rtu_set_rts call the function without a test for null.
  if (set_rts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The new function is not called here. Install it before modbus_rtu_set_rts, so that the idle
  // level is already set through it.
  rtu->set_rts = set_rts;
  return 0;
}

int modbus_rtu_set_rts_delay(modbus_t *ctx, int us) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  if (rtu == nullptr) return -1;
  if (us < 0) {
    errno = EINVAL;
    return -1;
  }
  // Used both before and after a frame in serial_send, in place of the default of one character
  // time; 0 means no extra wait.
  rtu->rts_delay = us;
  return 0;
}

int modbus_rtu_get_rts_delay(modbus_t *ctx) {
  modbus_rtu_t *rtu = serial_settings(ctx);
  return rtu ? rtu->rts_delay : -1;
}
