/*
 * Opens serial lines and TCP connections as non-blocking descriptors. A serial record is filled by
 * fill_uart, then open_uart opens the device, saves its present settings and applies those built
 * by uart_termios. connect_tcp starts a connection and waits for its outcome up to a deadline.
 * Both openers hold the descriptor in a UniqueFd until the last step has succeeded, so an early
 * return closes it and only release() passes it to the caller.
 */
#include "common/port_open.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace {

// The speed constant of a supported rate; false for any other rate.
bool baud_to_speed(int baud, speed_t *speed) {
  // The B constants are codes that need not equal the rate, hence a table rather than a cast. For
  // an unlisted rate *speed stays unset, and the caller has to choose one.
  switch (baud) {
    case 110: *speed = B110; return true;
    case 300: *speed = B300; return true;
    case 600: *speed = B600; return true;
    case 1200: *speed = B1200; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    case 38400: *speed = B38400; return true;
    case 57600: *speed = B57600; return true;
    case 115200: *speed = B115200; return true;
    case 230400: *speed = B230400; return true;
    case 460800: *speed = B460800; return true;
    case 500000: *speed = B500000; return true;
    case 576000: *speed = B576000; return true;
    case 921600: *speed = B921600; return true;
    case 1000000: *speed = B1000000; return true;
    case 1152000: *speed = B1152000; return true;
    case 1500000: *speed = B1500000; return true;
    case 2500000: *speed = B2500000; return true;
    case 3000000: *speed = B3000000; return true;
    case 3500000: *speed = B3500000; return true;
    case 4000000: *speed = B4000000; return true;
    default: return false;  // 2000000 is deliberately not offered
  }
}

tcflag_t char_size(uint8_t data_bit) {
  switch (data_bit) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Waits until fd is writable or timeout_s has passed; a signal does not cut
// the wait short. poll's result: > 0 ready, 0 timed out, < 0 failed.
int wait_writable(int fd, uint32_t timeout_s) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once on the monotonic clock, so neither repeated signals nor a change of
  // the system time stretches the wait.
  const auto end = Clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and end the wait early. A
    // timeout of 3000000 s is 3000000000 ms, more than an int holds, so it is waited for in chunks
    // of at most INT_MAX ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const int ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    pollfd p{fd, POLLOUT, 0};
    const int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && ms > 0 && Clock::now() < end) continue;  // INT_MAX chunk of a very long wait
    return rc;
  }
}

}  // namespace

int vb::uart_termios(const uart_attr &attr, termios *tios) {
  // Starting from zero keeps settings left by an earlier user of the device out of the result;
  // whatever is not set below is off.
  std::memset(tios, 0, sizeof *tios);

  speed_t speed;
  const bool known = baud_to_speed(attr.baud, &speed);
  if (!known) speed = B9600;
  if (cfsetispeed(tios, speed) < 0 || cfsetospeed(tios, speed) < 0) return -1;

  // CREAD turns the receiver on; CLOCAL ignores the modem control lines, so a line without carrier
  // detect still works.
  tios->c_cflag |= CREAD | CLOCAL;
  tios->c_cflag |= char_size(attr.data_bit);
  if (attr.stop_bit != 1) tios->c_cflag |= CSTOPB;
  // PARENB alone means even parity; PARODD turns it into odd.
  if (attr.parity == 'E') {
    tios->c_cflag |= PARENB;
  } else if (attr.parity != 'N') {
    tios->c_cflag |= PARENB | PARODD;
  }

  // Raw line: no canonical mode, echo or signals; no flow control, no output
  // processing; reads return at once with what is there.
  tios->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  // With INPCK but neither IGNPAR nor PARMRK, a byte with a parity error is read as 0 instead of
  // being dropped, so the protocol's own checksum has to catch it.
  if (attr.parity != 'N') tios->c_iflag |= INPCK;
  tios->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tios->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tios->c_cc[VMIN] = 0;
  tios->c_cc[VTIME] = 0;
  return known ? 0 : 1;
}

bool fill_uart(uart_attr *a, const char *dev, int baud, int data_bit, int stop_bit, char parity) {
  // The path needs room for its NUL: 63 characters fit, 64 are refused. Nothing is written to the
  // record on failure.
  if (a == nullptr || dev == nullptr || std::strlen(dev) >= sizeof a->dev_f) {
    PROTO_LOG(LOG_ERR, "serial device path too long or missing: %s", dev != nullptr ? dev : "(null)");
    return false;
  }
  std::snprintf(a->dev_f, sizeof a->dev_f, "%s", dev);
  a->baud = baud;
  a->data_bit = static_cast<uint8_t>(data_bit);
  a->stop_bit = static_cast<uint8_t>(stop_bit);
  a->parity = parity;
  return true;
}

int open_uart(uart_attr *attr) {
  if (attr == nullptr) return -1;
  // The field is fixed size: never read past it, even when the caller
  // filled every byte.
  const std::string dev(attr->dev_f, strnlen(attr->dev_f, sizeof attr->dev_f));
  PROTO_LOG(LOG_INFO, "Opening %s at %d bauds (%c, %d, %d)\n", dev.c_str(), attr->baud, attr->parity,
            attr->data_bit, attr->stop_bit);
  // A length equal to the field's size means no NUL was found, so the path may have been cut and
  // could name another device.
  if (dev.size() == sizeof attr->dev_f) {
    PROTO_LOG(LOG_ERR, "ERROR Can't open the device %s (%s)\n", dev.c_str(), strerror(ENAMETOOLONG));
    return -1;
  }

  // O_NONBLOCK also keeps open itself from waiting for a carrier, as CLOCAL is not set yet at this
  // point.
  vb::UniqueFd fd(open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC));
  if (!fd.valid()) {
    PROTO_LOG(LOG_ERR, "ERROR Can't open the device %s (%s)\n", dev.c_str(), strerror(errno));
    return -1;
  }

  // Must come before tcsetattr, or old_tios would hold the new settings. It also fails for a path
  // that is not a terminal.
  if (tcgetattr(fd.get(), &attr->old_tios) != 0) return -1;

  termios tios;
  const int built = vb::uart_termios(*attr, &tios);
  if (built == 1)
    PROTO_LOG(LOG_ERR, "WARNING Unknown baud rate %d for %s (B9600 used)\n", attr->baud, dev.c_str());
  if (built < 0) return -1;

  if (tcsetattr(fd.get(), TCSANOW, &tios) < 0) return -1;
  return fd.release();
}

int connect_tcp(const char *ip, int port, uint32_t cnt_timeout) {
  // Non-blocking from the start, so that connect returns at once and cnt_timeout, not the system's
  // own limit, bounds the wait.
  vb::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -1;

  const int one = 1;
  const int tos = IPTOS_LOWDELAY;
  if (setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
    return -1;

  const char *shown = ip != nullptr ? ip : "(null)";
  PROTO_LOG(LOG_NOTICE, "Connecting to %s:%d\n", shown, port);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (ip == nullptr || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    PROTO_LOG(LOG_ERR, "Invalid IP address: %s\n", shown);
    return -1;
  }

  if (connect(s.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return s.release();
  if (errno != EINPROGRESS) {
    // Closing the socket may change errno, so the value the caller is to see is kept across
    // reset().
    const int err = errno;
    s.reset();
    errno = err;
    return -1;
  }

  if (wait_writable(s.get(), cnt_timeout) <= 0) {
    const int err = errno;
    s.reset();
    errno = err;
    return -1;
  }

  // A socket becomes writable when the connection fails as well as when it succeeds; SO_ERROR
  // tells which. Every such failure is reported as ECONNREFUSED, even an unreachable host.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
    s.reset();
    errno = ECONNREFUSED;
    return -1;
  }
  return s.release();
}
