// Ports and the Modbus transport of a channel: the board's table from port
// names ("RS485_1" .. "RS485_12", "RS232_1") to serial devices, the serial
// settings of a port from "/app/config/port_config.json", and the opening,
// reading and closing of the Modbus context of every Modbus kind.
//
// Device paths are kept as the board names them ("/dev/ttytqx1"); whoever
// opens one prefixes it with vb_path(), so a test can put a pseudo-terminal
// at $VANTOR_ROOT/dev/ttytqx1. Every trace goes to the program log with the
// "[proto_syslog]" prefix. Reentrant: each call reads the file and the board
// name afresh; a context is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "meter/proto_modbus.h"
#include "modbus/modbus.h"

// Serial settings of one port.
typedef struct uart_par_s {
  char f_name[24];   // the device path, as the board table gives it
  int baud;
  uint8_t data_bit;
  uint8_t stop_bit;
  char parity;       // the first character of the entry's "parity"
} uart_par_t;

// The device path of a port (a port_enum_t value) on the running board
// (get_board_name()), or NULL when the board has none there or the value is
// not a port. The boards are tried in this order: "FENMARK-MT7628-128M-32M",
// "FENMARK-MT7621-512M-256M", "default-string-default-string" (exact names),
// names beginning with "TARQVEX_", names beginning with "BAU-K52-118", any
// other board.
const char *get_tty_from_port(int port);

// Copies the device path of the port name into out (at least 24 bytes): 0,
// or -1 (trace "uart name to dev error, %s") when the board name is empty,
// the name is not a port or the port has no device on this board.
int change_name_to_dev(const char *name, char *out);

// Fills *out from the "uart" entry named name in "/app/config/port_config.json"
// (comments allowed): 0, or -1 file unreadable, -2 not JSON, -3 no "dev_cfg",
// -4 no "uart", -6 no "attr", -7 no entry of that name (entries without a
// "name" are skipped), -9 no "baud" or no "data_bit", -10 no "stop_bit",
// -11 no "parity" (or an empty one), -12 no device for the port on this
// board; each failure writes its trace line. Numbers must be JSON numbers.
int load_uart_par(const char *name, uart_par_t *out);

// load_uart_par(), tracing "extract uart par error,Please check whether
// exist [%s] in you config" on failure; its code.
int extract_uart_par(const char *name, uart_par_t *out);

// 1 when the board name is exactly "TARQVEX_BAU-K52-118", else 0.
int is_bmser_BAU(void);

// A connected context for the channel's transport, or NULL:
// - MDBUS_RTU: on "TARQVEX_BAU-K52-118" a port relayed by the local bridge
//   (is_virtual_device_and_to_dup) is RTU over UDP to the bridge; any other
//   port is serial RTU with the port's settings; named by the port name.
// - MDBUS_RTU_RCRC: serial RTU with the CRC bytes swapped; the port name.
// - MDBUS_RTU_OVER_TCP, MDBUS_TCP: to dev_or_ip and port; named "%s:%d".
// - MDBUS_TCP_PI and anything else: NULL ("modbus proto init error !!!").
// The context has a response timeout of 5 s, the name (at most 31
// characters) and MODBUS_ERROR_RECOVERY_PROTOCOL.
modbus_t *modbus_proto_init(modbus_proto *p);

// Closes and frees the context (NULL is ignored); 0.
int modbus_proto_deinit(modbus_t *ctx);

// Reads count bits (function codes 1 and 2, buf is uint8_t[count], one byte
// per bit) or registers (3 and 4, buf is uint16_t[count]) from addr of the
// unit slave (its low 8 bits). The number of data bytes read (one per bit,
// two per register); -99 when the context refuses the unit (trace "modbus
// set slave addr error,ragnge:(0-247)"); -2 for another function code; or
// the library's negative result, errno telling why.
int modbus_proto_read(modbus_t *ctx, int slave, int func_code, int addr, int count, void *buf);

// Sets the response timeout to ms milliseconds: the library's result (0, or
// -1 with errno EINVAL for 0 ms or less, which keeps the old timeout).
int setmodebustimeout(modbus_t *ctx, int ms);

namespace vb::meter {

// The serial side of opening a port: extract_uart_par() into *par, then
// *device = vb_path(par->f_name), tracing "warning!!!!! another process is
// using the %s" when another process holds it open. extract_uart_par's code.
int serial_port_setup(const char *name, uart_par_t *par, std::string *device);
// The UDP endpoint (port, address in ip) through which the battery-unit
// board relays the serial port; 0 when the port is a real serial line.
int bridged_udp_port(const char *port_name, char ip[32]);

}  // namespace vb::meter
