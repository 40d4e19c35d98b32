// The serial handles of the custom-protocol, UPS and YD/T 1363 channels,
// which the fieldbus library builds and fills in here at start-up. Each
// handle carries the byte-transport table of dlt_transport.h bound to a
// serial port; the set-up (dlt_setup.h) only creates, connects, names and
// frees it, so the handle is opaque on this side. A protocol whose four
// operations are not all set is not built yet: its set-up says so once in
// the log and opens nothing.
#pragma once

#include <functional>

namespace vb::meter {

struct serial_handle_ops {
  // new_<proto>_uart: (device path, baud, data bits, stop bits, parity
  // letter) a handle bound to the serial table and named after the path;
  // nullptr when memory runs out.
  std::function<void *(const char *dev, int baud, int data_bit, int stop_bit, char parity)> create;
  // <proto>_connect: opens and configures the port; 0, or -1.
  std::function<int(void *hd)> connect;
  // <proto>_set_name: at most 31 characters, shown in frame traces.
  std::function<void(void *hd, const char *name)> set_name;
  // <proto>_free: restores the port's settings, closes it, frees the handle.
  std::function<int(void *hd)> free;

  bool complete() const { return create && connect && set_name && free; }
};

struct serial_seams_t {
  serial_handle_ops ups;
  serial_handle_ops custom;
  serial_handle_ops ydt1363;
};

// The table in force; empty until the fieldbus library fills it.
serial_seams_t &serial_seams();

}  // namespace vb::meter
