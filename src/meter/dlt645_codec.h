// DL/T 645-2007 and DL/T 645-1997 frames: the read of one data identifier
// with its reply checks and the decoding of its BCD values, the broadcast
// read of a meter's address and the broadcast time set. Works over any
// transport handle of dlt_transport.h, only through its operation table.
//
// Frame: 68, six address bytes (lowest digits first), 68, control, L, L
// data bytes each sent as value + 0x33, 8-bit sum of all bytes before it,
// 16. A reply may carry up to five 0xFE in front of it.
//
// Values: a reply's values go into 8-byte slots of the caller's buffer,
// int64_t when the block's pos is 0, double (the value over 10^pos) for pos
// 1 to 5, so a 5-byte value (up to 9 999 999 999) comes back whole. A value
// whose bytes are not BCD (a nibble above 9 once 0x33 and, for the signed
// type, the sign bit are taken off; the FF filler of a meter that has no
// such value is one) is not a reading: its slot holds INT64_MIN or a NaN,
// its flag in the optional `invalid` array is 1, and the caller must leave
// the tag of that index alone. The reply's other values are good.
#pragma once

#include <cstdint>
#include <ctime>

#include "meter/dlt_transport.h"
#include "meter/proto_dlt645.h"

// Results of dlt645_read_data.
enum : int {
  DLT645_READ_TX_FAILED = -1,  // the request could not be sent
  DLT645_READ_SHORT = -3,      // fewer than 11 bytes came back
  DLT645_READ_NO_VALUES = -7,  // the reply passed the checks but held no value
  DLT645_READ_REJECTED = -8,   // the reply failed the checks (garbled, foreign, wrong identifier)
  // The polled meter itself answered with an abnormal reply (control 0xD1,
  // or 0xC1 in the 1997 edition): the line works, the meter has no such
  // item. Never turned into 0 by a timeout.
  DLT645_READ_ABNORMAL = -9,
};

constexpr int DLT645_REQ_BUF = 32;  // a request's buffer
constexpr int DLT645_ACK_BUF = 128; // a reply's buffer
constexpr int DLT645_VALUE_SIZE = 8;  // bytes of one value slot

// The 2007 read (control 0x11, L 4) of data_id from addr; 16, or -1 when
// size is below 16.
int dlt645_2007_pack_read_cmd(const uint8_t addr[6], uint32_t data_id, uint8_t *buf, int size);
// The 1997 read (control 0x01, L 2, the low 16 bits of data_id); 14, or -1
// when size is below 14.
int dlt645_1997_pack_read_cmd(const uint8_t addr[6], uint32_t data_id, uint8_t *buf, int size);
// The bytes' sum modulo 256.
uint8_t sum_check(const uint8_t *data, int count);

// Receives one reply into buf (at most size bytes): the head, then the L + 2
// bytes it announces. *pre_len is the number of 0xFE in front (at most 5)
// when the whole reply came, else 0. Returns the bytes received, never
// negative.
int dlt645_get_ack(dlt645_hd_t *hd, uint8_t *buf, int size, int *pre_len);

// 0; -1 bad start or end byte; -2 length other than L + 12; -3 bad sum; -4
// control with the abnormal (0x40) or follow-up (0x20) bit; -6 another
// meter's address.
int dlt645_common_check(const uint8_t *frame, int len, const uint8_t addr[6]);
// 0; -1 the common check failed; -2 a normal reply (0x91, or 0x81) whose
// identifier is not data_id. A reply shorter than its identifier passes
// when the bytes it has match, and gives no values.
int dlt645_recv_check(const uint8_t *frame, int len, const uint8_t addr[6], uint32_t data_id);

// The values of a checked reply for block: their number (0 when L is
// shorter than the identifier), or -1 negative pos, -2 fewer than count x 8
// bytes of room, -3 data_len or pos above 5, -4 data_len 0. invalid, when
// given, has a flag for every slot that fits in size.
int dlt645_extract_data(const dlt645_poll_info_t *block, const uint8_t *frame, void *values, int size,
                        uint8_t *invalid = nullptr);
// Checks a whole reply (no preamble) then extracts: the number of values,
// -1 when the checks fail, -7 when nothing was extracted.
int dlt645_analysis(const dlt645_poll_info_t *block, const uint8_t *frame, int len, const uint8_t addr[6],
                    void *values, int size, uint8_t *invalid = nullptr);

// One read transaction of block from the meter at addr. reply_cb, when
// given, is called with the checked reply (without preamble) and ctx. The
// number of values, or a DLT645_READ_* code; a missing or rejected reply
// whose last read ended in a timeout gives 0. After a rejected reply it
// sleeps read_time_out and flushes, so the rest of it is not taken for the
// next one.
int dlt645_read_data(dlt645_hd_t *hd, const uint8_t addr[6], dlt645_raw_cb_t reply_cb, void *ctx,
                     const dlt645_poll_info_t *block, void *values, int size, uint8_t *invalid = nullptr);

// Reads the address of the one meter on the bus (request to AA AA AA AA AA
// AA, control 0x13): three attempts plain, then three with four 0xFE in
// front, 200 ms apart after a failed reply. 6 with the address in bcd_addr;
// -1 for a null argument or max_len below 6; else the last attempt's code:
// -2 send failed, -3 no or short reply, -4 start byte, -5 control, -6 L not
// 6, -7 length or end byte, -8 sum, -9 no valid address.
int dlt645_get_broadcast_addr(dlt645_hd_t *hd, uint8_t *bcd_addr, uint32_t max_len);
// The address of an 18-byte address reply: the data bytes less 0x33, the
// data bytes as they are, or the reply's address field, the first that is
// BCD. 0, -1 for a null argument, -9 when none is.
int dlt645_decode_rda_addr(dlt645_hd_t *hd, const uint8_t *frame, uint8_t out[6], const char *strategy,
                           int attempt);
// 1 when every nibble of the six bytes is 0 to 9, else 0 (also for NULL).
int dlt645_is_valid_bcd_addr(const uint8_t addr[6]);

// Broadcasts the local time of t (to 99 99 99 99 99 99, control 0x08); 0, or
// -1 when it could not be sent. Nothing answers it.
int dlt645_sync_date_time(dlt645_hd_t *hd, time_t t);
