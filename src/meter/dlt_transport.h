// Byte transports of the meter protocols: a handle and a table of six
// operations through which a codec reaches a serial line, a TCP connection
// or a UDP peer without knowing which it is. The DL/T 645 codec and its
// channel use it; the serial handles of the custom, UPS and YD/T 1363
// protocols carry the same table with the same contract. The DL/T 698.45
// serial handle has the same operations as plain functions.
//
// Table contract:
//   connect     0 when open, negative on failure; fd is the descriptor or -1.
//   tx          bytes handed to the system, negative on error; waits first
//               until frame_gap ms have passed since lastread (none for a
//               gap of 0 or less).
//   rx          bytes received (0 to count), negative on a system error;
//               errno is ETIMEDOUT when the wait expired (the UDP kind then
//               returns -2 when nothing at all was waiting). errno is
//               cleared before the wait, so it tells about this read only.
//   flush       0, or negative when the descriptor cannot be polled;
//               discards waiting input.
//   dis_connect the result of closing; fd is -1 after a successful close.
//   free        -1 for nullptr; else closes when fd >= 0 and frees; 0.
//
// A handle belongs to one thread at a time (its channel thread).
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "common/fifo.h"
#include "common/port_open.h"

typedef enum : int { DLT645_2007 = 0, DLT645_1997 = 1 } dlt645_protocal_t;

struct dlt645_hd_s;
typedef int (*dlt645_raw_cb_t)(struct dlt645_hd_s *hd, const uint8_t *data, int len, void *ctx);

// The six operations, in slot order.
typedef struct dlt645_if {
  int (*dlt645_connect)(struct dlt645_hd_s *hd);
  int (*dlt645_tx)(struct dlt645_hd_s *hd, const uint8_t *data, int len);
  int (*dlt645_rx)(struct dlt645_hd_s *hd, uint8_t *buf, int count);
  int (*dlt645_flush)(struct dlt645_hd_s *hd);
  int (*dlt645_dis_connect)(struct dlt645_hd_s *hd);
  int (*dlt645_free)(struct dlt645_hd_s *hd);
} dlt645_if_t;

typedef struct dlt645_hd_s {
  char name[32];  // "%s:%d" for TCP and UDP, the device path for serial; frame traces show it
  int fd;         // -1 when closed
  int error_recovery;  // reserved
  dlt645_protocal_t proto_ver;
  const dlt645_if_t *if_funs;
  void *data;  // the transport record
  uint32_t read_time_out;  // ms for the first byte of a reply; the pause after a rejected one
  uint32_t interval;       // ms of silence that end a reply
  int32_t frame_gap;       // ms between the last received byte and the next send; -1 none
  uint64_t lastread;       // sysuptime() of the last received bytes
  dlt645_raw_cb_t raw_send_cb;
  void *raw_send_channel;
  dlt645_raw_cb_t raw_receive_cb;
  void *raw_receive_channel;
} dlt645_hd_t;

typedef struct dlt645_data_tcp {
  char ip[20];
  uint16_t port;
  uint32_t connect_timeout;  // s
} dlt645_data_tcp;

typedef struct dlt645_data_udp {
  char ip[20];
  uint16_t port;
  uint32_t connect_timeout;  // s
  sockaddr_in server_addr;   // the peer; datagrams from elsewhere are dropped
  uint8_t rx_buff[255];
  custom_fifo fifo;
} dlt645_data_udp;

extern const dlt645_if_t dlt645_tcp_if;
extern const dlt645_if_t dlt645_udp_if;
extern const dlt645_if_t dlt645_uart_if;

// Constructors (closed; read_time_out and interval 0 until dlt645_set_time);
// nullptr when memory runs out ("calloc error for hd" / "... for data").
dlt645_hd_t *new_dlt645_tcp(const char *ip, uint16_t port, dlt645_protocal_t ver);
dlt645_hd_t *new_dlt645_udp(const char *ip, uint16_t port, dlt645_protocal_t ver);
dlt645_hd_t *new_dlt645_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity,
                             dlt645_protocal_t ver);

// The handle's slot of that name; its result (-1 for nullptr).
int dlt645_connect(dlt645_hd_t *hd);
int dlt645_dis_connect(dlt645_hd_t *hd);
int dlt645_free(dlt645_hd_t *hd);

int dlt645_set_time(dlt645_hd_t *hd, uint32_t read_time_out_ms, uint32_t interval_ms);  // 0
// (set_time: -1 for a null handle; the setters do nothing for one.)
void dlt645_set_name(dlt645_hd_t *hd, const char *name);  // at most 31 characters
void dlt645_set_raw_send_callback(dlt645_hd_t *hd, dlt645_raw_cb_t cb, void *ctx);
void dlt645_set_raw_receive_callback(dlt645_hd_t *hd, dlt645_raw_cb_t cb, void *ctx);
// Sleeps read_time_out ms (on the clock).
void _sleep_response_timeout(dlt645_hd_t *hd);

// ---- DL/T 698.45 serial handle ---------------------------------------------

struct dlt698_hd_s;
typedef int (*dlt698_raw_cb_t)(struct dlt698_hd_s *hd, const uint8_t *data, int len, void *ctx);

typedef struct dlt698_hd_s {
  char name[32];
  int fd;
  int error_recovery;
  uart_attr data;
  uint32_t read_time_out;
  uint32_t interval;
  int32_t frame_gap;
  uint64_t lastread;
  uint16_t piid;  // the request counter, from 1
  dlt698_raw_cb_t raw_send_cb;
  void *raw_send_channel;
  dlt698_raw_cb_t raw_receive_cb;
  void *raw_receive_channel;
} dlt698_hd_t;

dlt698_hd_t *new_dlt698_uart(const char *dev, int baud, int data_bit, int stop_bit, char parity);
int dlt698_connect(dlt698_hd_t *hd);
int dlt698_tx(dlt698_hd_t *hd, const uint8_t *data, int len);
int dlt698_rx(dlt698_hd_t *hd, uint8_t *buf, int count);
int dlt698_flush(dlt698_hd_t *hd);
int dlt698_dis_connect(dlt698_hd_t *hd);
int dlt698_free(dlt698_hd_t *hd);
int dlt698_set_time(dlt698_hd_t *hd, uint32_t read_time_out_ms, uint32_t interval_ms);
void dlt698_set_name(dlt698_hd_t *hd, const char *name);
void dlt698_sleep_response_timeout(dlt698_hd_t *hd);
