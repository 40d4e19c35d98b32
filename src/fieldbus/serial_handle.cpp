/*
 * Runs request and reply exchanges over a serial line for three handle kinds that share one set of
 * templates. A handle is created without a descriptor, connected, given its two wait times and
 * then used for exchanges; freeing it also closes the line. Each exchange passes through send,
 * which drops queued bytes and writes the request, and then through the handle's operation table
 * to the receive loop. The custom and ydt1363 kinds return that result unchanged, while the UPS
 * kind terminates the reply as text and judges its content.
 */
#include "fieldbus/serial_handle.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/readiness.h"
#include "meter/serial_seams.h"
#include "platform/log.h"

namespace vb::fieldbus {

namespace {

constexpr int kTraceLine = 4096;
constexpr int kUpsWriteReply = 64;

// uart_rx hands this to the wait. Logging may change errno, so the old value is put back
// afterwards.
void trace_signal() {
  const int saved = errno;
  PROTO_LOG(LOG_ERR, "A non blocked signal was caught");
  errno = saved;
}

// "[name]->Tx(n):01 03 ..." at debug level: as many bytes as fit a line.
void trace_frame(const char *name, const char *direction, const uint8_t *bytes, int len) {
  if (g_proto_log_level <= 6) return;
  char line[kTraceLine];
  int n = std::snprintf(line, sizeof line, "[%s]->%s(%d):", name, direction, len);
  if (n < 0) return;
  // Each byte takes three characters and one place is kept for the terminator. After the
  // 15-character head "[ttyS1]->Tx(8):" there is room for (4096 - 1 - 15) / 3 = 1360 bytes; a
  // longer frame is cut, but the head still gives its full length.
  const int max_bytes = (kTraceLine - 1 - n) / 3;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < len && i < max_bytes; ++i) {
    line[n++] = kHex[bytes[i] >> 4];
    line[n++] = kHex[bytes[i] & 0x0F];
    line[n++] = ' ';
  }
  line[n] = '\0';
  PROTO_LOG(LOG_DEBUG, "%s", line);
}

// An error number of 0 becomes EIO, so an io_error result always names a cause. bytes keeps what
// arrived before the failure.
xfer_result io_failure(int err, int bytes) {
  return {.rc = -1, .status = xfer_status::io_error, .err = err != 0 ? err : EIO, .bytes = bytes};
}

// The count alone picks the status: 8 gives rc 8 and reply, 0 gives rc 0 and timed_out.
xfer_result received(int bytes) {
  return {.rc = bytes, .status = bytes > 0 ? xfer_status::reply : xfer_status::timed_out, .err = 0, .bytes = bytes};
}

// ---- the six serial operations ------------------------------------------------

template <class K>
int uart_connect(serial_hd_s<K> *hd) {
  hd->fd = open_uart(hd->data);
  return hd->fd < 0 ? -1 : 0;
}

template <class K>
int uart_tx(serial_hd_s<K> *hd, const uint8_t *data, int len) {
  return static_cast<int>(write(hd->fd, data, static_cast<std::size_t>(len)));
}

// Two waits shape the receive: read_time_out covers the first byte, interval the gap after each
// read. With 1000 ms, 50 ms and count 256, an 8-byte answer read in one go ends after 50 ms of
// silence with rc 8. A count equal to the reply's length avoids that last wait, because the loop
// stops once got reaches count.
template <class K>
xfer_result uart_rx(serial_hd_s<K> *hd, uint8_t *buf, int count) {
  if (hd->fd < 0) return io_failure(EBADF, 0);
  int got = 0;
  int64_t wait = hd->read_time_out;
  while (got < count) {
    const int ready = vb::wait_readable_for(hd->fd, wait, trace_signal);
    if (ready < 0) return io_failure(errno, got);
    if (ready == 0) {
      errno = ETIMEDOUT;  // kept for callers that still look; the status tells
      return received(got);
    }
    ssize_t n;
    // A signal can interrupt read before it delivers anything; that is no line error, so the same
    // read is tried again.
    do {
      n = read(hd->fd, buf + got, static_cast<std::size_t>(count - got));
    } while (n < 0 && errno == EINTR);
    // Readable without bytes: the line went away (a pseudo-terminal whose
    // peer closed, an unplugged adapter). Waiting again would spin.
    if (n == 0) return io_failure(EIO, got);
    if (n < 0) return io_failure(errno, got);
    got += static_cast<int>(n);
    // From here on silence means the end of the reply, no longer a missing one.
    wait = hd->interval;
  }
  return received(got);
}

template <class K>
int uart_flush(serial_hd_s<K> *hd) {
  return tcflush(hd->fd, TCIOFLUSH);
}

// The settings go back first because tcsetattr needs the open descriptor. With fd at -1, uart_free
// does not close the same number again, which by then may belong to another file.
template <class K>
int uart_dis_connect(serial_hd_s<K> *hd) {
  tcsetattr(hd->fd, TCSANOW, &hd->data->old_tios);
  const int rc = close(hd->fd);
  if (rc == 0) hd->fd = -1;
  return rc;
}

// Closing comes before the frees, as dis_connect reads old_tios from data. Both blocks came from
// calloc in new_uart, so they go back through free, not delete.
template <class K>
int uart_free(serial_hd_s<K> *hd) {
  if (hd == nullptr) return -1;
  if (hd->fd >= 0) hd->if_funs->dis_connect(hd);
  std::free(hd->data);
  std::free(hd);
  return 0;
}

// The initialisers must follow the slot order of serial_if_s. connect, flush, dis_connect and free
// share one signature, so swapping two of them would still compile.
template <class K>
constexpr serial_if_s<K> uart_table() {
  return {uart_connect<K>, uart_tx<K>, uart_rx<K>, uart_flush<K>, uart_dis_connect<K>, uart_free<K>};
}

// ---- handle functions ----------------------------------------------------------

template <class K>
serial_hd_s<K> *new_uart(const serial_if_s<K> *table, const char *dev, int baud, int data_bit, int stop_bit,
                         char parity) {
  // snprintf would cut a longer path without notice and another device could be named, so the
  // length is refused here. sizeof includes the terminator, hence >=.
  if (dev == nullptr || std::strlen(dev) >= sizeof(uart_attr::dev_f)) {
    PROTO_LOG(LOG_ERR, "%s serial device path too long or missing: %s", K::prefix, dev != nullptr ? dev : "(null)");
    return nullptr;
  }
  // calloc runs no constructors, so the handle and its record must stay plain data.
  auto *hd = static_cast<serial_hd_s<K> *>(std::calloc(1, sizeof(serial_hd_s<K>)));
  if (hd == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for hd");
    return nullptr;
  }
  hd->data = static_cast<uart_attr *>(std::calloc(1, sizeof(uart_attr)));
  if (hd->data == nullptr) {
    PROTO_LOG(LOG_ERR, "calloc error for data");
    std::free(hd);
    return nullptr;
  }
  std::snprintf(hd->data->dev_f, sizeof hd->data->dev_f, "%s", dev);
  hd->data->baud = baud;
  hd->data->data_bit = static_cast<uint8_t>(data_bit);
  hd->data->stop_bit = static_cast<uint8_t>(stop_bit);
  hd->data->parity = parity;
  hd->if_funs = table;
  // 0 is a valid descriptor, so the zeroed field must become -1 for send, uart_rx and uart_free to
  // see a handle that is not open.
  hd->fd = -1;
  std::snprintf(hd->name, sizeof hd->name, "%s", dev);
  return hd;
}

// The wrappers test for nullptr first, since the table pointer is read from the handle itself.
template <class K>
int connect(serial_hd_s<K> *hd) {
  return hd != nullptr ? hd->if_funs->connect(hd) : -1;
}
template <class K>
int dis_connect(serial_hd_s<K> *hd) {
  return hd != nullptr ? hd->if_funs->dis_connect(hd) : -1;
}
template <class K>
int free_handle(serial_hd_s<K> *hd) {
  return hd != nullptr ? hd->if_funs->free(hd) : -1;
}
template <class K>
int set_time(serial_hd_s<K> *hd, uint32_t timeout_ms, uint32_t interval) {
  if (hd == nullptr) return -1;
  hd->read_time_out = timeout_ms;
  hd->interval = interval;
  return 0;
}
template <class K>
void set_name(serial_hd_s<K> *hd, const char *new_name) {
  if (hd == nullptr || new_name == nullptr) return;
  std::snprintf(hd->name, sizeof hd->name, "%s", new_name);
}

// ---- exchanges -------------------------------------------------------------------

// Flush and one send; an io_error result when the send failed, else a
// timed_out one with rc 0 for the caller to replace.
template <class K>
xfer_result send(serial_hd_s<K> *hd, const uint8_t *bytes, int len) {
  if (hd == nullptr || hd->fd < 0) return io_failure(EBADF, 0);
  trace_frame(hd->name, "Tx", bytes, len);
  // Bytes left over from an earlier or late answer would be taken for the start of this reply, so
  // they are dropped before the request goes out.
  hd->if_funs->flush(hd);
  // Cleared so that a failure which sets no errno is not recorded with an old number; io_failure
  // then turns the 0 into EIO.
  errno = 0;
  if (hd->if_funs->tx(hd, bytes, len) < 0) {
    // Copied before logging, which may overwrite errno.
    const int err = errno;
    PROTO_LOG(LOG_ERR, "channel[%s], %s send data error!", hd->name, K::prefix);
    return io_failure(err, 0);
  }
  return received(0);
}

// The result of send counts only when it failed; otherwise the receive replaces it. Silence is
// traced too, with a count of 0.
template <class K>
xfer_result exchange(serial_hd_s<K> *hd, const uint8_t *tx_buff, int tx_len, uint8_t *rx_buff, int rx_len) {
  xfer_result r = send(hd, tx_buff, tx_len);
  if (r.io_failed()) return r;
  r = hd->if_funs->rx(hd, rx_buff, rx_len);
  if (!r.io_failed()) trace_frame(hd->name, "Rx", rx_buff, r.bytes);
  return r;
}

// Flush, send and receive of a text command: the reply terminated in buff;
// a receive failure gets rx_failed as its rc.
xfer_result text_exchange(ups_hd_t *hd, const char *cmd, char *buff, int buff_len, int rx_failed) {
  const char *text = cmd != nullptr ? cmd : "";
  // send checks the handle only later, so this trace needs its own nullptr test.
  if (hd != nullptr && g_proto_log_level > 6) PROTO_LOG(LOG_DEBUG, "[%s]->Tx ascii:%s", hd->name, text);
  xfer_result r = send(hd, reinterpret_cast<const uint8_t *>(text), static_cast<int>(std::strlen(text)));
  if (r.io_failed()) {
    if (buff_len > 0) buff[0] = '\0';
    return r;
  }
  // One byte stays free for the terminator. r.bytes is at most buff_len - 1, so the terminator
  // lands inside buff even after a receive cut short.
  r = hd->if_funs->rx(hd, reinterpret_cast<uint8_t *>(buff), buff_len - 1);
  buff[r.bytes] = '\0';
  if (r.io_failed()) {
    // A failed send has already returned with -1, so ups_write can tell it from a failed receive,
    // which it marks as -3.
    r.rc = rx_failed;
  } else {
    trace_frame(hd->name, "Rx", reinterpret_cast<const uint8_t *>(buff), r.bytes);
    if (g_proto_log_level > 6) PROTO_LOG(LOG_DEBUG, "[%s]->Rx ascii:%s", hd->name, buff);
  }
  return r;
}

// Hides the handle type behind void *. The casts are unchecked, so a pointer must only go to the
// functions of the same kind whose create made it.
template <class K>
vb::meter::serial_handle_ops seam_ops(serial_hd_s<K> *(*create)(const char *, int, int, int, char)) {
  return {
      .create = [create](const char *dev, int baud, int data_bit, int stop_bit,
                         char parity) -> void * { return create(dev, baud, data_bit, stop_bit, parity); },
      .connect = [](void *hd) { return connect(static_cast<serial_hd_s<K> *>(hd)); },
      .set_name = [](void *hd, const char *name) { set_name(static_cast<serial_hd_s<K> *>(hd), name); },
      .free = [](void *hd) { return free_handle(static_cast<serial_hd_s<K> *>(hd)); },
  };
}

}  // namespace

void install_serial_seams() {
  auto &s = vb::meter::serial_seams();
  s.custom = seam_ops<custom_kind>(new_custom_uart);
  s.ydt1363 = seam_ops<ydt1363_kind>(new_ydt1363_uart);
  s.ups = seam_ops<ups_kind>(new_ups_uart);
}

}  // namespace vb::fieldbus

namespace fb = vb::fieldbus;

// uart_table is constexpr, so the tables are filled before any dynamic initialisation runs.
// Handles keep only a pointer to them.
const custom_if custom_uart_if = fb::uart_table<fb::custom_kind>();
const ydt1363_if ydt1363_uart_if = fb::uart_table<fb::ydt1363_kind>();
const ups_if ups_uart_if = fb::uart_table<fb::ups_kind>();

custom_hd_t *new_custom_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity) {
  return fb::new_uart(&custom_uart_if, dev, baud, data_bit, stop_bit, parity);
}
int custom_connect(custom_hd_t *hd) { return fb::connect(hd); }
int custom_dis_connect(custom_hd_t *hd) { return fb::dis_connect(hd); }
int custom_free(custom_hd_t *hd) { return fb::free_handle(hd); }
int custom_set_time(custom_hd_t *hd, uint32_t timeout_ms, uint32_t interval) {
  return fb::set_time(hd, timeout_ms, interval);
}
void custom_set_name(custom_hd_t *hd, const char *new_name) { fb::set_name(hd, new_name); }

ydt1363_hd_t *new_ydt1363_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity) {
  return fb::new_uart(&ydt1363_uart_if, dev, baud, data_bit, stop_bit, parity);
}
int ydt1363_connect(ydt1363_hd_t *hd) { return fb::connect(hd); }
int ydt1363_dis_connect(ydt1363_hd_t *hd) { return fb::dis_connect(hd); }
int ydt1363_free(ydt1363_hd_t *hd) { return fb::free_handle(hd); }
int ydt1363_set_time(ydt1363_hd_t *hd, uint32_t timeout_ms, uint32_t interval) {
  return fb::set_time(hd, timeout_ms, interval);
}
void ydt1363_set_name(ydt1363_hd_t *hd, const char *new_name) { fb::set_name(hd, new_name); }

ups_hd_t *new_ups_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity) {
  return fb::new_uart(&ups_uart_if, dev, baud, data_bit, stop_bit, parity);
}
int ups_connect(ups_hd_t *hd) { return fb::connect(hd); }
int ups_dis_connect(ups_hd_t *hd) { return fb::dis_connect(hd); }
int ups_free(ups_hd_t *hd) { return fb::free_handle(hd); }
int ups_set_time(ups_hd_t *hd, uint32_t timeout_ms, uint32_t interval) { return fb::set_time(hd, timeout_ms, interval); }
void ups_set_name(ups_hd_t *hd, const char *new_name) { fb::set_name(hd, new_name); }

// A write runs the same exchange as a read, so it also waits for an answer and returns rc 0 when
// the line stays silent.
fb::xfer_result custom_read(custom_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                            int rx_buff_len) {
  return fb::exchange(hd, tx_buff, tx_buff_len, rx_buff, rx_buff_len);
}
fb::xfer_result custom_write(custom_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                             int rx_buff_len) {
  return fb::exchange(hd, tx_buff, tx_buff_len, rx_buff, rx_buff_len);
}
fb::xfer_result ydt1363_read(ydt1363_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                             int rx_buff_len) {
  return fb::exchange(hd, tx_buff, tx_buff_len, rx_buff, rx_buff_len);
}
fb::xfer_result ydt1363_write(ydt1363_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                              int rx_buff_len) {
  return fb::exchange(hd, tx_buff, tx_buff_len, rx_buff, rx_buff_len);
}

fb::xfer_result ups_read(ups_hd_t *hd, const char *cmd, char *buff, int buff_len) {
  // text_exchange always stores a terminator, so it needs room for at least one byte.
  if (buff == nullptr || buff_len < 1) return fb::io_failure(EINVAL, 0);
  fb::xfer_result r = fb::text_exchange(hd, cmd, buff, buff_len, -1);
  // Silence leaves here as timed_out; going on would index buff[-1].
  if (r.io_failed() || r.bytes == 0) return r;
  // "OK\n" has 3 bytes and buff[2] is the line feed, so rc stays 3. "OK" alone ends in 'K' and
  // becomes -3 with protocol.
  if (buff[r.bytes - 1] != '\n') {
    PROTO_LOG(LOG_ERR, "[%s] the received data has an error", hd->name);
    r.rc = -3;
    r.status = fb::xfer_status::protocol;
  }
  return r;
}

fb::xfer_result ups_write(ups_hd_t *hd, const char *cmd) {
  char reply[fb::kUpsWriteReply];
  fb::xfer_result r = fb::text_exchange(hd, cmd, reply, sizeof reply, -3);
  if (r.io_failed()) return r;
  if (std::strstr(reply, "ACK") != nullptr) {
    r.rc = 0;
    r.status = fb::xfer_status::reply;
  } else {
    r.rc = -2;
    // An empty reply keeps timed_out, so the status separates silence from a wrong answer although
    // both give rc -2.
    if (r.bytes > 0) r.status = fb::xfer_status::protocol;
  }
  return r;
}
