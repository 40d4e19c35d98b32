// The serial handles of the custom-protocol, YD/T 1363 and UPS channels:
// one handle design in three named kinds (custom_hd_t, ydt1363_hd_t,
// ups_hd_t), each bound to a six-slot operation table over one serial line
// opened with open_uart. The kinds differ only in their names, their log
// texts ("channel[%s], custom send data error!", "... ydt1363 ...",
// "... ups ...") and, for the UPS kind, a text exchange in place of the byte
// exchange.
//
// Every exchange reports how it ended in a xfer_result, so a channel decides
// "system I/O error, give up" from the status and its recorded error number,
// never from errno (a normal reply ends by silence, which leaves ETIMEDOUT
// behind). Waits go through vb::wait_readable_for (common/readiness.h) on
// the clock in force, so timing is testable on a ManualClock.
//
// A handle belongs to the thread of the channel that opened it; it has no
// lock of its own (the channel holds its bus lock around each exchange).
// A handle is never reopened: the channel frees it and creates a new one.
#pragma once

#include <cstdint>

#include "common/port_open.h"

namespace vb::fieldbus {

// How a receive or an exchange ended.
enum class xfer_status : int {
  reply,      // bytes came: the reply ended by silence or filled the buffer
  timed_out,  // no byte within read_time_out (bytes 0)
  protocol,   // bytes came but are not an acceptable answer (UPS: no final line feed, no "ACK")
  io_error,   // a system call failed, or the port reported readable and yielded no bytes
};

struct xfer_result {
  // The exchange's classic result: reply bytes (0 for silence) or -1 for the
  // byte exchanges and rx; for ups_read bytes, 0, -1 (send/receive failed) or
  // -3 (no final line feed); for ups_write 0 ("ACK" seen), -1 (send failed),
  // -2 (no "ACK", also an empty reply) or -3 (receive failed).
  int rc = 0;
  xfer_status status = xfer_status::timed_out;
  // io_error: the error number of the call that failed (EIO when a readable
  // port gave end of input, EAGAIN when it gave nothing); 0 otherwise.
  int err = 0;
  // Bytes actually received (also for a protocol error or a receive cut
  // short by an I/O error).
  int bytes = 0;

  bool io_failed() const { return status == xfer_status::io_error; }
};

// The handle's kind: its prefix in log texts ("custom", "ydt1363", "ups").
struct custom_kind {
  static constexpr const char *prefix = "custom";
};
struct ydt1363_kind {
  static constexpr const char *prefix = "ydt1363";
};
struct ups_kind {
  static constexpr const char *prefix = "ups";
};

template <class Kind>
struct serial_hd_s;

// The six operations, in slot order.
template <class Kind>
struct serial_if_s {
  // Opens data->dev_f with open_uart, stores the descriptor; 0, or -1.
  int (*connect)(serial_hd_s<Kind> *hd);
  // One write of len bytes: its result (-1 with errno set).
  int (*tx)(serial_hd_s<Kind> *hd, const uint8_t *data, int len);
  // The receive: at most count bytes, the first within read_time_out ms,
  // each next within interval ms of the one before; returns at once when
  // count bytes came. Status reply (rc = bytes), timed_out (rc 0) or
  // io_error (rc -1, err set; a readable port that gives no bytes is one).
  // A wait interrupted by a signal logs "A non blocked signal was caught"
  // and resumes for what was left of it.
  xfer_result (*rx)(serial_hd_s<Kind> *hd, uint8_t *buf, int count);
  // Discards the input and output queues: tcflush's result.
  int (*flush)(serial_hd_s<Kind> *hd);
  // Restores the saved terminal settings and closes; fd -1 when the close
  // succeeded. The close's result.
  int (*dis_connect)(serial_hd_s<Kind> *hd);
  // -1 for nullptr; else dis_connect when a descriptor is held, frees the
  // record and the handle; 0.
  int (*free)(serial_hd_s<Kind> *hd);
};

template <class Kind>
struct serial_hd_s {
  char name[32];        // in traces and log lines; the tty path until <kind>_set_name
  int fd;               // -1 when not open (also right after creation)
  int error_recovery;   // unused, 0
  const serial_if_s<Kind> *if_funs;
  uart_attr *data;      // the line: path, settings, terminal settings saved at open; owned
  uint32_t read_time_out;  // ms for the first byte of a reply; 0 until set
  uint32_t interval;       // ms of silence after a byte that end a reply; 0 until set
};

}  // namespace vb::fieldbus

typedef vb::fieldbus::serial_hd_s<vb::fieldbus::custom_kind> custom_hd_t;
typedef vb::fieldbus::serial_hd_s<vb::fieldbus::ydt1363_kind> ydt1363_hd_t;
typedef vb::fieldbus::serial_hd_s<vb::fieldbus::ups_kind> ups_hd_t;
typedef vb::fieldbus::serial_if_s<vb::fieldbus::custom_kind> custom_if;
typedef vb::fieldbus::serial_if_s<vb::fieldbus::ydt1363_kind> ydt1363_if;
typedef vb::fieldbus::serial_if_s<vb::fieldbus::ups_kind> ups_if;

extern const custom_if custom_uart_if;
extern const ydt1363_if ydt1363_uart_if;
extern const ups_if ups_uart_if;

// ---- handle functions (the same for the three kinds) ------------------------
//
// new_<kind>_uart: a zeroed handle without a descriptor, its own uart_attr
//   with the path (up to the record's 63 characters, as the root prefix
//   makes paths long; nullptr with a log line for a longer or missing one)
//   and the four settings, bound to <kind>_uart_if and named after the path
//   (31 characters). nullptr when memory runs out ("calloc error for hd",
//   "calloc error for data").
// <kind>_connect / _dis_connect / _free: the slot's result (-1 for nullptr).
// <kind>_set_time: read_time_out and interval in ms; 0 (-1 for nullptr).
// <kind>_set_name: at most 31 characters of new_name (nothing for nullptr).

custom_hd_t *new_custom_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity);
int custom_connect(custom_hd_t *hd);
int custom_dis_connect(custom_hd_t *hd);
int custom_free(custom_hd_t *hd);
int custom_set_time(custom_hd_t *hd, uint32_t timeout_ms, uint32_t interval);
void custom_set_name(custom_hd_t *hd, const char *new_name);

ydt1363_hd_t *new_ydt1363_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity);
int ydt1363_connect(ydt1363_hd_t *hd);
int ydt1363_dis_connect(ydt1363_hd_t *hd);
int ydt1363_free(ydt1363_hd_t *hd);
int ydt1363_set_time(ydt1363_hd_t *hd, uint32_t timeout_ms, uint32_t interval);
void ydt1363_set_name(ydt1363_hd_t *hd, const char *new_name);

ups_hd_t *new_ups_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity);
int ups_connect(ups_hd_t *hd);
int ups_dis_connect(ups_hd_t *hd);
int ups_free(ups_hd_t *hd);
int ups_set_time(ups_hd_t *hd, uint32_t timeout_ms, uint32_t interval);
void ups_set_name(ups_hd_t *hd, const char *new_name);

// ---- exchanges ---------------------------------------------------------------
//
// Byte exchange (<kind>_read and <kind>_write are the same; one serves polls,
// the other writes): a debug trace "[%s]->Tx(%d):" and the bytes in hex
// (program-log threshold above 6), flush, one send (failure: "channel[%s],
// custom send data error!" / "... ydt1363 ...", rc -1, io_error with the
// write's errno), rx into rx_buff with rx_len as the wanted count, the trace
// "[%s]->Rx(%d):" unless rx failed. rx's result (see serial_if_s::rx).
vb::fieldbus::xfer_result custom_read(custom_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                                      int rx_buff_len);
vb::fieldbus::xfer_result custom_write(custom_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                                       int rx_buff_len);
vb::fieldbus::xfer_result ydt1363_read(ydt1363_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                                       int rx_buff_len);
vb::fieldbus::xfer_result ydt1363_write(ydt1363_hd_t *hd, const uint8_t *tx_buff, int tx_buff_len, uint8_t *rx_buff,
                                        int rx_buff_len);

// UPS text read: traces (also "[%s]->Tx ascii:%s"), flush, sends cmd as it
// stands (no terminator added; failure "channel[%s], ups send data error!",
// rc -1), receives at most buff_len - 1 bytes into buff and terminates them
// ("[%s]->Rx ascii:%s"). rc: the count when the last byte is a line feed
// (reply); 0 for silence (timed_out); -3 with "[%s] the received data has
// an error" when it is not (protocol); -1 for a receive failure (io_error).
vb::fieldbus::xfer_result ups_read(ups_hd_t *hd, const char *cmd, char *buff, int buff_len);
// UPS write: traces, flush, sends cmd (failure: -1 as above), receives at
// most 63 bytes. rc 0 when the reply holds "ACK" anywhere (reply); -2 when
// it does not (protocol; timed_out for silence); -3 when the receive
// failed (io_error).
vb::fieldbus::xfer_result ups_write(ups_hd_t *hd, const char *cmd);

namespace vb::fieldbus {

// Fills vb::meter::serial_seams() with the constructors above (create,
// connect, set_name, free of each kind). Start-up, from
// fieldbus_register_channel_functions(), before the channel threads run.
void install_serial_seams();

}  // namespace vb::fieldbus
