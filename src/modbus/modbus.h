// The program's Modbus library: one context type for both roles (client
// polls and writes devices, server answers from a register image) over six
// transports: serial RTU, serial RTU with the CRC bytes swapped, RTU frames
// over TCP and over UDP, Modbus TCP and Modbus TCP by host name.
//
// Every call returns -1 with errno set on failure. Library errors are errno
// values above MODBUS_ERROR_BASE; a smaller number is a system error.
// A context has no lock: one thread uses it at a time.
#pragma once

#include <cstdint>
#include <memory>

// ---- limits ----------------------------------------------------------------
inline constexpr int MODBUS_MAX_READ_BITS = 2000;
inline constexpr int MODBUS_MAX_WRITE_BITS = 1968;
inline constexpr int MODBUS_MAX_READ_REGISTERS = 125;
inline constexpr int MODBUS_MAX_WRITE_REGISTERS = 123;
inline constexpr int MODBUS_MAX_WR_WRITE_REGISTERS = 121;
inline constexpr int MODBUS_MAX_WR_READ_REGISTERS = 125;
inline constexpr int MODBUS_MAX_ADU_LENGTH = 260;  // every frame buffer of the library
inline constexpr int MODBUS_RTU_MAX_ADU_LENGTH = 256;
inline constexpr int MODBUS_TCP_MAX_ADU_LENGTH = 260;
inline constexpr int MODBUS_TRANSPARENT_MAX_LENGTH = 100;
inline constexpr int MODBUS_BROADCAST_ADDRESS = 0;
inline constexpr int MODBUS_TCP_SLAVE = 255;
inline constexpr int MODBUS_RTU_MAX_SLAVE = 247;

// ---- errors ----------------------------------------------------------------
inline constexpr int MODBUS_ERROR_BASE = 112345678;

enum {
  MODBUS_EXCEPTION_ILLEGAL_FUNCTION = 1,
  MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
  MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
  MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE,
  MODBUS_EXCEPTION_ACKNOWLEDGE,
  MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY,
  MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE,
  MODBUS_EXCEPTION_MEMORY_PARITY,
  MODBUS_EXCEPTION_NOT_DEFINED,
  MODBUS_EXCEPTION_GATEWAY_PATH,
  MODBUS_EXCEPTION_GATEWAY_TARGET,
  MODBUS_EXCEPTION_MAX
};

// errno of a received exception reply: MODBUS_ERROR_BASE + its code (1..11).
inline constexpr int MODBUS_ERROR_BAD_CRC = MODBUS_ERROR_BASE + 12;
inline constexpr int MODBUS_ERROR_BAD_DATA = MODBUS_ERROR_BASE + 13;
inline constexpr int MODBUS_ERROR_BAD_EXCEPTION = MODBUS_ERROR_BASE + 14;
inline constexpr int MODBUS_ERROR_TOO_MANY_DATA = MODBUS_ERROR_BASE + 16;
inline constexpr int MODBUS_ERROR_BAD_SLAVE = MODBUS_ERROR_BASE + 17;

// Text of a library error number, or the system's text of any other; never NULL.
const char *modbus_strerror(int errnum);

// ---- types -----------------------------------------------------------------
typedef struct _modbus modbus_t;

typedef void (*modbus_raw_send_cb_t)(modbus_t *ctx, const uint8_t *frame, int length, void *channel);
typedef void (*modbus_raw_receive_cb_t)(modbus_t *ctx, const uint8_t *frame, int length, void *channel);

typedef enum {
  MODBUS_ERROR_RECOVERY_NONE = 0,
  MODBUS_ERROR_RECOVERY_LINK = 2,
  MODBUS_ERROR_RECOVERY_PROTOCOL = 4
} modbus_error_recovery_mode;

// A server's register image. A table covers the addresses from its start for
// its count of entries; a table of count 0 is NULL. Coils and discrete inputs
// take one byte each (0 or 1).
typedef struct _modbus_mapping_t {
  int nb_bits;
  int start_bits;
  int nb_input_bits;
  int start_input_bits;
  int nb_input_registers;
  int start_input_registers;
  int nb_registers;
  int start_registers;
  uint8_t *tab_bits;
  uint8_t *tab_input_bits;
  uint16_t *tab_input_registers;
  uint16_t *tab_registers;
} modbus_mapping_t;

// ---- constructors (a closed context, or NULL with errno) -------------------
// parity 'N', 'E' or 'O'; the unit stays unset (-1) until modbus_set_slave.
modbus_t *modbus_new_rtu(const char *device, int baud, char parity, int data_bit, int stop_bit);
// The same, with the two CRC bytes sent and expected high byte first.
modbus_t *modbus_new_rtu_rcrc(const char *device, int baud, char parity, int data_bit, int stop_bit);
// RTU frames over TCP or UDP to a dotted IPv4 address (NULL: "0"); unit 255.
modbus_t *modbus_new_rtu_tcp(const char *ip, int port);
modbus_t *modbus_new_rtu_udp(const char *ip, int port);
// Modbus TCP to a dotted IPv4 address (NULL: "0", any address when listening); unit 255.
modbus_t *modbus_new_tcp(const char *ip, int port);
// Modbus TCP by host name or address and service name or port; unit 255.
modbus_t *modbus_new_tcp_pi(const char *node, const char *service);

// ---- context and settings --------------------------------------------------
int modbus_connect(modbus_t *ctx);
void modbus_close(modbus_t *ctx);
// Frees the context; close it first. NULL is ignored.
void modbus_free(modbus_t *ctx);
int modbus_flush(modbus_t *ctx);
// RTU kinds accept 0..247, TCP kinds 0..247 and 255.
int modbus_set_slave(modbus_t *ctx, int slave);
int modbus_get_slave(modbus_t *ctx);
int modbus_set_error_recovery(modbus_t *ctx, modbus_error_recovery_mode mode);
int modbus_set_socket(modbus_t *ctx, int s);
int modbus_get_socket(modbus_t *ctx);
int get_fd_by_ctx(modbus_t *ctx);
int modbus_set_response_timeout(modbus_t *ctx, uint32_t sec, uint32_t usec);
int modbus_get_response_timeout(modbus_t *ctx, uint32_t *sec, uint32_t *usec);
// Both zero disables the byte timeout.
int modbus_set_byte_timeout(modbus_t *ctx, uint32_t sec, uint32_t usec);
int modbus_get_byte_timeout(modbus_t *ctx, uint32_t *sec, uint32_t *usec);
int modbus_get_header_length(modbus_t *ctx);
int modbus_set_debug(modbus_t *ctx, int flag);
// Keeps at most 47 characters; shown in the frame trace lines.
int modbus_set_name(modbus_t *ctx, const char *name);
const char *modbus_get_name(modbus_t *ctx);
// Called with every complete frame sent (before it is written) or received
// (after its integrity check passed or ignored it). NULL removes the callback.
void modbus_set_raw_send_callback(modbus_t *ctx, modbus_raw_send_cb_t cb, void *channel);
void modbus_set_raw_receive_callback(modbus_t *ctx, modbus_raw_receive_cb_t cb, void *channel);

// ---- what the last client request met (for the caller's log) ---------------
// Why it failed, by name: "transaction id 0x0005, expected 0x0004", "unit
// id 3, expected 1", "function code 0x04, expected 0x03", "MBAP length 0,
// frame of 9 bytes", "byte count 6, expected 4", "CRC 0x1234, calculated
// 0x5678", "exception 2 (Illegal data address)", "timeout, no reply",
// "short frame: 5 of 9 bytes received", ...; "" after a success, or when
// nothing of the reply was looked at. Never NULL.
const char *modbus_get_refusal(modbus_t *ctx);
// Bytes dropped before the request while the line fell silent after an
// earlier failed exchange (RTU framing); 0 when it did not have to wait.
int modbus_get_dropped(modbus_t *ctx);
// The unit identifier of the last accepted reply, -1 before one. A Modbus
// TCP reply from unit 0 or 255 answers a request for any unit (devices that
// ignore the unit identifier answer so); any other unit must be the one
// asked.
int modbus_get_reply_slave(modbus_t *ctx);

// ---- client requests (unit = the context's slave) --------------------------
int modbus_read_bits(modbus_t *ctx, int addr, int nb, uint8_t *dest);
int modbus_read_input_bits(modbus_t *ctx, int addr, int nb, uint8_t *dest);
int modbus_read_registers(modbus_t *ctx, int addr, int nb, uint16_t *dest);
int modbus_read_input_registers(modbus_t *ctx, int addr, int nb, uint16_t *dest);
int modbus_write_bit(modbus_t *ctx, int addr, int status);
int modbus_write_register(modbus_t *ctx, int addr, int value);
int modbus_write_bits(modbus_t *ctx, int addr, int nb, const uint8_t *src);
int modbus_write_registers(modbus_t *ctx, int addr, int nb, const uint16_t *src);
int modbus_mask_write_register(modbus_t *ctx, int addr, uint16_t and_mask, uint16_t or_mask);
int modbus_write_and_read_registers(modbus_t *ctx, int write_addr, int write_nb, const uint16_t *src,
                                    int read_addr, int read_nb, uint16_t *dest);
int modbus_report_slave_id(modbus_t *ctx, int max_dest, uint8_t *dest);
// raw_req: unit, function code and data (2..254 bytes); header and checksum
// are added. No reply is read.
int modbus_send_raw_request(modbus_t *ctx, const uint8_t *raw_req, int raw_req_length);
// One reply frame into rsp (260 bytes), read with the response timeout.
int modbus_receive_confirmation(modbus_t *ctx, uint8_t *rsp);
// buf: an RTU request without CRC (at most 100 bytes), sent to a TCP device;
// dest (256 bytes) gets the reply in RTU form with its CRC. TCP kinds only.
int modbus_communication_transparent(modbus_t *ctx, const uint8_t *buf, int len, uint8_t *dest);

// ---- server role -----------------------------------------------------------
// One request into req (260 bytes): its length, -1 on error (drop the client),
// 0 for an RTU request addressed to another unit.
int modbus_receive(modbus_t *ctx, uint8_t *req);
// Answers a request from the image: bytes sent, 0 when the answer is
// suppressed (unit 0), -1 on error.
int modbus_reply(modbus_t *ctx, const uint8_t *req, int req_length, modbus_mapping_t *mb_mapping);
int modbus_reply_exception(modbus_t *ctx, const uint8_t *req, unsigned int exception_code);

// Note the order: holding registers before input registers.
modbus_mapping_t *modbus_mapping_new_start_address(int start_bits, int nb_bits, int start_input_bits,
                                                   int nb_input_bits, int start_registers, int nb_registers,
                                                   int start_input_registers, int nb_input_registers);
modbus_mapping_t *modbus_mapping_new(int nb_bits, int nb_input_bits, int nb_registers, int nb_input_registers);
void modbus_mapping_free(modbus_mapping_t *mb_mapping);

// Server sockets: the listening socket, or the accepted client (also made
// the context's socket). Accepting keeps the listener on a transient error
// (aborted connection, descriptor shortage, interrupted call); any other
// failure closes it and sets *s to -1.
int modbus_tcp_listen(modbus_t *ctx, int nb_connection);
int modbus_tcp_accept(modbus_t *ctx, int *s);
int modbus_tcp_pi_listen(modbus_t *ctx, int nb_connection);
int modbus_tcp_pi_accept(modbus_t *ctx, int *s);

// ---- serial line settings (serial kinds only) -------------------------------
inline constexpr int MODBUS_RTU_RS232 = 0;
inline constexpr int MODBUS_RTU_RS485 = 1;
inline constexpr int MODBUS_RTU_RTS_NONE = 0;
inline constexpr int MODBUS_RTU_RTS_UP = 1;
inline constexpr int MODBUS_RTU_RTS_DOWN = 2;
int modbus_rtu_set_serial_mode(modbus_t *ctx, int mode);
int modbus_rtu_get_serial_mode(modbus_t *ctx);
int modbus_rtu_set_rts(modbus_t *ctx, int mode);
int modbus_rtu_get_rts(modbus_t *ctx);
int modbus_rtu_set_custom_rts(modbus_t *ctx, void (*set_rts)(modbus_t *ctx, int on));
int modbus_rtu_set_rts_delay(modbus_t *ctx, int us);
int modbus_rtu_get_rts_delay(modbus_t *ctx);

// Appends the CRC-16/MODBUS of req (low byte first) and returns req_length + 2.
int modbus_calculate_crc(uint8_t *req, int req_length);

// ---- data conversion -------------------------------------------------------
void modbus_set_bits_from_byte(uint8_t *dest, int idx, uint8_t value);
void modbus_set_bits_from_bytes(uint8_t *dest, int idx, unsigned int nb_bits, const uint8_t *tab_byte);
uint8_t modbus_get_byte_from_bits(const uint8_t *src, int idx, unsigned int nb_bits);
float modbus_get_float(const uint16_t *src);
float modbus_get_float_abcd(const uint16_t *src);
float modbus_get_float_dcba(const uint16_t *src);
float modbus_get_float_badc(const uint16_t *src);
float modbus_get_float_cdab(const uint16_t *src);
void modbus_set_float(float f, uint16_t *dest);
void modbus_set_float_abcd(float f, uint16_t *dest);
void modbus_set_float_dcba(float f, uint16_t *dest);
void modbus_set_float_badc(float f, uint16_t *dest);
void modbus_set_float_cdab(float f, uint16_t *dest);

// ---- owning handles for C++ callers ----------------------------------------
namespace vb::modbus {

struct ContextCloser {
  void operator()(modbus_t *ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
struct MappingFreer {
  void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
};
// Closes and frees its context.
using ContextPtr = std::unique_ptr<modbus_t, ContextCloser>;
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFreer>;

}  // namespace vb::modbus
