// Opening the field transports: serial lines and TCP connections. Every
// opener either returns a ready descriptor or closes what it opened and
// returns -1. Reentrant; any thread.
#pragma once

#include <termios.h>

#include <cstdint>

// One serial line, filled by the caller.
struct uart_attr {
  char dev_f[64];          // device path (under the VANTOR_ROOT prefix), NUL-terminated
  int baud;                // bit/s; an unsupported rate opens at 9600
  uint8_t data_bit;        // 5, 6, 7; any other value means 8
  uint8_t stop_bit;        // 1: one stop bit; any other value: two
  char parity;             // 'N' none, 'E' even, any other letter odd
  struct termios old_tios; // the device's settings as found at open
};

// Fills the serial record (old_tios left alone); false, traced "serial
// device path too long or missing: <path>", for a path the record cannot
// hold.
bool fill_uart(uart_attr *a, const char *dev, int baud, int data_bit, int stop_bit, char parity);

// Opens dev_f read-write, non-blocking, close-on-exec, without becoming its
// controlling terminal, saves its settings in old_tios and sets it raw at
// the given speed and framing. The descriptor, or -1.
int open_uart(uart_attr *attr);

namespace vb {

// The settings open_uart applies for attr, built from all-zero settings:
// speed, character size, stop bits, parity, raw input and output. 0; 1 when
// the baud rate is not supported and 9600 was taken instead; -1 when the
// speed cannot be set.
int uart_termios(const uart_attr &attr, termios *tios);

}  // namespace vb

// Connects to the dotted IPv4 address and port, waiting at most cnt_timeout
// seconds. The socket, non-blocking, close-on-exec, TCP_NODELAY and low-delay
// type of service; or -1: errno ECONNREFUSED when the connection failed after
// the wait, whatever the wait left after a time-out.
int connect_tcp(const char *ip, int port, uint32_t cnt_timeout);
