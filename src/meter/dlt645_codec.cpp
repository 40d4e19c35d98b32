/*
 * Builds DL/T 645 request frames, collects reply bytes through the function table in the handle,
 * checks them and turns their BCD payload into numbers. A read packs a request, flushes, sends,
 * gathers the reply and then checks it before decoding, because the decoder trusts the length byte
 * and the control code it finds. The address search runs the same exchange with a wildcard address
 * and its own checks, and the clock sync sends without receiving. Functions here keep no state
 * between calls: buffers are on the stack, while the protocol version, callbacks and transport
 * come from the handle.
 */
#include "meter/dlt645_codec.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/codec.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr uint8_t kStart = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kPreamble = 0xFE;
constexpr uint8_t kOffset = 0x33;
constexpr int kHead = 10;           // 68, address, 68, control, L
// dlt645_get_ack looks for the start byte at index pre, so at most 5 keeps that index inside the
// 10 bytes it has read by then.
constexpr int kMaxPreamble = 5;
constexpr uint8_t kCtrlRead2007 = 0x11;
constexpr uint8_t kCtrlRead1997 = 0x01;
constexpr uint8_t kCtrlReadAddr = 0x13;
constexpr uint8_t kCtrlTimeSet = 0x08;
constexpr uint8_t kCtrlReply1997 = 0x81;
constexpr uint8_t kCtrlReply2007 = 0x91;
// These bits are combined with a request code: a 2007 read 0x11 is answered by 0x91 (0x80 added)
// or, when abnormal, by 0xD1 (0x80 and 0x40 added).
constexpr uint8_t kCtrlAbnormal = 0x40;
constexpr uint8_t kCtrlFollowUp = 0x20;
constexpr uint8_t kCtrlSlave = 0x80;
constexpr int kAddrLen = 6;
// 10 header bytes, 6 address bytes, the sum and the end byte.
constexpr int kAddrReplyLen = 18;
constexpr int kAddrPauseMs = 200;
constexpr int kAddrAttempts = 3;

bool tracing() { return g_proto_log_level >= LOG_DEBUG; }

// A hex dump under heading, 16 bytes a line, at the most verbose level.
void dump(const char *heading, const uint8_t *p, int n) {
  if (!tracing()) return;
  PROTO_LOG(LOG_DEBUG, "%s", heading);
  hex_trace_lines(p, n, [](const char *line) { PROTO_LOG(LOG_DEBUG, "%s", line); });
}

void dump_frame(const dlt645_hd_t *hd, const char *dir, const uint8_t *p, int n) {
  if (!tracing()) return;
  char heading[64];
  std::snprintf(heading, sizeof heading, "[%s]->%s(%d):", hd->name, dir, n);
  dump(heading, p, n);
}

// 68 addr 68 ctrl L data(+0x33) sum 16 at buf; its length.
int pack_frame(uint8_t *buf, const uint8_t addr[6], uint8_t ctrl, const uint8_t *data, int len) {
  // Nothing is bounded here: the caller must provide len + 12 bytes at buf, and len must fit the
  // single length byte.
  buf[0] = kStart;
  std::memcpy(buf + 1, addr, kAddrLen);
  buf[7] = kStart;
  buf[8] = ctrl;
  buf[9] = static_cast<uint8_t>(len);
  // The offset wraps modulo 256, so 0xFF goes out as 0x32; the decoders subtract it with the same
  // wrap.
  for (int i = 0; i < len; ++i) buf[kHead + i] = static_cast<uint8_t>(data[i] + kOffset);
  // The sum runs from the first 0x68 through the last data byte, after the offset was added. A
  // preamble in front of buf is not part of it.
  buf[kHead + len] = sum_check(buf, kHead + len);
  buf[kHead + len + 1] = kEnd;
  return kHead + len + 2;
}

// Returns the frame length, or -1 when a pointer is null or size is too small: 16 bytes are needed
// with a 4-byte identifier, 14 with a 2-byte one.
int pack_read(const uint8_t addr[6], uint32_t data_id, uint8_t *buf, int size, uint8_t ctrl, int di_len) {
  if (buf == nullptr || addr == nullptr || size < kHead + di_len + 2) return -1;
  uint8_t di[4];
  // The identifier travels low byte first: 0x02010100 becomes 00 01 01 02, and 33 34 34 35 after
  // the offset. With di_len 2 the upper half is not sent.
  for (int i = 0; i < 4; ++i) di[i] = static_cast<uint8_t>(data_id >> (8 * i));
  return pack_frame(buf, addr, ctrl, di, di_len);
}

// Reads until count bytes are in or a read gives nothing; the bytes read.
int rx_full(dlt645_hd_t *hd, uint8_t *buf, int count) {
  int got = 0;
  while (got < count) {
    const int n = hd->if_funs->dlt645_rx(hd, buf + got, count - got);
    // A failed read is not reported as such: the caller sees a count below the one it asked for,
    // and any detail has to come from errno.
    if (n <= 0) break;
    got += n;
  }
  return got;
}

int tx(dlt645_hd_t *hd, const uint8_t *p, int n) { return hd->if_funs->dlt645_tx(hd, p, n); }
void flush(dlt645_hd_t *hd) { (void)hd->if_funs->dlt645_flush(hd); }

int digit_of(uint8_t d) { return d > 9 ? -1 : d; }

// The BCD value of width bytes (least significant first, 0x33 already
// off); false when a nibble is not a digit.
bool bcd_value(const uint8_t *b, int width, bool is_signed, int64_t *out) {
  // Each byte adds two digits and scale grows by 100: 0x45 0x23 0x01 gives 45 + 2300 + 10000 =
  // 12345. The widest value used here, 5 bytes, has 10 digits and fits easily.
  int64_t v = 0, scale = 1;
  bool negative = false;
  for (int k = 0; k < width; ++k, scale *= 100) {
    uint8_t byte = b[k];
    if (is_signed && k == width - 1) {
      // The sign is the top bit of the last, most significant byte and must be removed before the
      // digit test. 0x50 0x81 thus reads as -150.
      negative = (byte & 0x80) != 0;
      byte &= 0x7F;
    }
    const int hi = digit_of(byte >> 4), lo = digit_of(byte & 0x0F);
    if (hi < 0 || lo < 0) return false;
    v += (hi * 10 + lo) * scale;
  }
  *out = negative ? -v : v;
  return true;
}

// A reply whose control is the abnormal answer to the request of ver, from
// the meter at addr, with start, length, end and sum right.
bool own_abnormal_reply(const uint8_t *f, int len, const uint8_t addr[6], dlt645_protocal_t ver) {
  const uint8_t req = ver == DLT645_1997 ? kCtrlRead1997 : kCtrlRead2007;
  if (len < kHead + 2 || f[8] != (req | kCtrlSlave | kCtrlAbnormal)) return false;
  // A result of -4 proves the framing and sum but not the address, since dlt645_common_check tests
  // the control code before the address. The address is therefore compared here; changing that
  // order would break this function.
  return dlt645_common_check(f, len, addr) == -4 && std::memcmp(f + 1, addr, kAddrLen) == 0;
}

// Both arrays are indexed by the same strategy number and must stay in step.
const char *const kStrategies[] = {"plain", "with_fe_preamble"};
constexpr int kStrategyPreamble[] = {0, 4};

// One attempt of the address read; 6 with the address in out, else its
// failure code. *sent is false when the request could not be sent.
int read_addr_once(dlt645_hd_t *hd, uint8_t out[6], int strategy, int attempt, bool *sent) {
  // The failure codes follow the order of the checks: -2 send, -3 nothing or too little received,
  // -4 start bytes, -5 control, -6 data length, -7 frame length or end byte, -8 sum, -9 no usable
  // address.
  const char *s = kStrategies[strategy];
  const int pre = kStrategyPreamble[strategy];
  uint8_t req[DLT645_REQ_BUF];
  std::memset(req, kPreamble, pre);
  // 0xA is not a decimal digit, so this wildcard can never pass dlt645_is_valid_bcd_addr and be
  // taken for a found address.
  const uint8_t wildcard[kAddrLen] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const int req_len = pre + pack_frame(req + pre, wildcard, kCtrlReadAddr, nullptr, 0);
  char heading[96];
  PROTO_LOG(LOG_NOTICE, "[%s] dlt645 auto_addr try strategy=%s attempt=%d", hd->name, s, attempt);
  std::snprintf(heading, sizeof heading, "[%s] dlt645 auto_addr tx", hd->name);
  dump(heading, req, req_len);

  flush(hd);
  *sent = tx(hd, req, req_len) >= 0;
  if (!*sent) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr tx failed, strategy=%s attempt=%d errno=%d", hd->name, s, attempt,
              errno);
    return -2;
  }
  uint8_t rx[DLT645_ACK_BUF];
  int rpre = 0;
  // Cleared so that the errno logged below belongs to this receive and not to an earlier call.
  errno = 0;
  const int n = dlt645_get_ack(hd, rx, sizeof rx, &rpre);
  if (n <= 0) {
    PROTO_LOG(LOG_WARNING, "[%s] dlt645 auto_addr no response, strategy=%s attempt=%d rx_len=%d errno=%d", hd->name,
              s, attempt, n, errno);
    return -3;
  }
  std::snprintf(heading, sizeof heading, "[%s] dlt645 auto_addr rx(pre_sum=%d)", hd->name, rpre);
  dump(heading, rx, n);
  const uint8_t *f = rx + rpre;
  const int flen = n - rpre;
  // Must come before the tests below, which read header bytes up to index 9.
  if (flen < kHead + 2) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr rx too short, rx_len=%d pre=%d strategy=%s attempt=%d", hd->name, n,
              rpre, s, attempt);
    return -3;
  }
  if (f[0] != kStart || f[7] != kStart) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr start code invalid, b0=0x%02x b7=0x%02x strategy=%s attempt=%d",
              hd->name, f[0], f[7], s, attempt);
    return -4;
  }
  // The mask drops the reply, abnormal and follow-up bits, so a normal answer 0x93 compares as
  // 0x13.
  if ((f[8] & 0x1F) != kCtrlReadAddr) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr ctrl invalid, ctrl=0x%02x strategy=%s attempt=%d", hd->name, f[8], s,
              attempt);
    return -5;
  }
  if (f[9] != kAddrLen) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr data_len invalid, data_len=%d(expect=6) strategy=%s attempt=%d",
              hd->name, f[9], s, attempt);
    return -6;
  }
  if (flen != kAddrReplyLen || f[kAddrReplyLen - 1] != kEnd) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr frame len/end invalid, len=%d strategy=%s attempt=%d", hd->name, flen,
              s, attempt);
    return -7;
  }
  // Covers the first 16 bytes; the received sum is at index 16 and the end byte at 17.
  const uint8_t calc = sum_check(f, kAddrReplyLen - 2);
  if (calc != f[kAddrReplyLen - 2]) {
    PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr checksum invalid, calc=0x%02x recv=0x%02x strategy=%s attempt=%d",
              hd->name, calc, f[kAddrReplyLen - 2], s, attempt);
    return -8;
  }
  return dlt645_decode_rda_addr(hd, f, out, s, attempt) == 0 ? kAddrLen : -9;
}

}  // namespace

int dlt645_2007_pack_read_cmd(const uint8_t addr[6], uint32_t data_id, uint8_t *buf, int size) {
  return pack_read(addr, data_id, buf, size, kCtrlRead2007, 4);
}

int dlt645_1997_pack_read_cmd(const uint8_t addr[6], uint32_t data_id, uint8_t *buf, int size) {
  return pack_read(addr, data_id, buf, size, kCtrlRead1997, 2);
}

// The sum is kept modulo 256. For the wildcard address request the bytes before the sum add up to
// 1247, which leaves 223, or 0xDF.
uint8_t sum_check(const uint8_t *data, int count) {
  uint8_t s = 0;
  for (int i = 0; i < count; ++i) s = static_cast<uint8_t>(s + data[i]);
  return s;
}

// Returns the bytes stored, preamble included, and the caller finds the frame at buf + *pre_len. A
// return says nothing about validity: short and malformed input comes back as it is, and *pre_len
// stays 0 unless part of the frame's tail arrived.
int dlt645_get_ack(dlt645_hd_t *hd, uint8_t *buf, int size, int *pre_len) {
  if (pre_len != nullptr) *pre_len = 0;
  if (hd == nullptr || buf == nullptr || size < kHead) return 0;
  // A reply may come in chunks (datagrams of a bridge, chunks of a TCP
  // peer): each part is read until it is whole or a read gives nothing.
  const int first = rx_full(hd, buf, kHead);
  if (first < kHead) return first;
  int total = kHead, pre = 0;
  if (buf[0] == kPreamble) {
    while (pre < kMaxPreamble && buf[pre] == kPreamble) ++pre;
    if (buf[pre] != kStart) return total;  // a sixth 0xFE or another byte: the checks refuse it
    if (pre + kHead > size) return total;
    // The first 10 bytes held pre preamble bytes, so pre bytes of the header are still to come.
    // With four 0xFE, 4 more make 14, and the length byte is then at index 13.
    const int n = rx_full(hd, buf + total, pre);
    total += n;
    if (n < pre) return total;
  }
  // The length byte counts data only; 2 adds the sum and end bytes. L = 6 after four 0xFE means 8
  // more bytes, 22 in total.
  const int rest = buf[pre + 9] + 2;
  // A frame too long for the buffer is left unread beyond its header, and the callers' checks then
  // refuse the truncated result.
  if (total + rest <= size) {
    const int n = rx_full(hd, buf + total, rest);
    if (n > 0) {
      total += n;
      if (pre_len != nullptr) *pre_len = pre;
    }
  }
  return total;
}

// Expects the frame without its preamble. Returns 0, or -1 for start or end byte, -2 length, -3
// sum, -4 abnormal or follow-up bit, -6 address. The tests run in an order that keeps each index
// within len.
int dlt645_common_check(const uint8_t *frame, int len, const uint8_t addr[6]) {
  if (frame == nullptr || addr == nullptr || len < 8 || frame[0] != kStart || frame[7] != kStart) {
    PROTO_LOG(LOG_DEBUG, "dlt645 check code error!");
    return -1;
  }
  if (len < kHead) {
    PROTO_LOG(LOG_DEBUG, "dlt645 check len error!");
    return -2;
  }
  const int l = frame[9];
  // The end byte is tested only if it was received, and before the exact length, so an overlong
  // frame with a wrong byte there gives -1 rather than -2.
  if (kHead + l + 1 < len && frame[kHead + l + 1] != kEnd) {
    PROTO_LOG(LOG_DEBUG, "dlt645 check code error!");
    return -1;
  }
  if (len != l + 12) {
    PROTO_LOG(LOG_DEBUG, "dlt645 check len error!");
    return -2;
  }
  if (sum_check(frame, kHead + l) != frame[kHead + l]) {
    PROTO_LOG(LOG_DEBUG, "check sum error!");
    return -3;
  }
  // A reply announcing follow-up data is refused as well as an abnormal one, so the decoder sees
  // complete single-frame answers.
  if ((frame[8] & (kCtrlAbnormal | kCtrlFollowUp)) != 0) {
    PROTO_LOG(LOG_DEBUG, "Check ctrl_code error! ctrl code = 0x%x", frame[8]);
    return -4;
  }
  if (std::memcmp(frame + 1, addr, kAddrLen) != 0) {
    PROTO_LOG(LOG_DEBUG, "Check code error!");
    return -6;
  }
  return 0;
}

// Folds each failure of the common check into -1 and returns -2 for an identifier mismatch, which
// keeps a late reply to another block from being decoded as this one.
int dlt645_recv_check(const uint8_t *frame, int len, const uint8_t addr[6], uint32_t data_id) {
  if (dlt645_common_check(frame, len, addr) != 0) return -1;
  const int l = frame[9];
  bool ok = true;
  if (frame[8] == kCtrlReply1997) {
    // A 1997 reply carries two identifier bytes, so an identifier with anything in its upper half
    // cannot match.
    ok = (data_id >> 16) == 0;
    // The bound on l keeps the comparison inside the data field. A reply too short to hold values
    // still passes here and ends as a count of 0 in dlt645_extract_data.
    for (int i = 0; ok && i < 2 && i < l; ++i)
      ok = frame[kHead + i] == static_cast<uint8_t>((data_id >> (8 * i)) + kOffset);
  } else if (frame[8] == kCtrlReply2007) {
    for (int i = 0; ok && i < 4 && i < l; ++i)
      ok = frame[kHead + i] == static_cast<uint8_t>((data_id >> (8 * i)) + kOffset);
  }
  if (!ok) {
    PROTO_LOG(LOG_DEBUG, "dlt645 data id error!");
    return -2;
  }
  return 0;
}

// The frame must have been checked already, since its length byte is used unverified. Returns the
// number of values, including undecodable ones, or -1 for a null pointer or negative pos, -2 if
// values is too small, -3 or -4 for an unusable width or pos.
int dlt645_extract_data(const dlt645_poll_info_t *block, const uint8_t *frame, void *values, int size,
                        uint8_t *invalid) {
  if (block == nullptr || frame == nullptr || values == nullptr) return -1;
  const int di_len = frame[8] == kCtrlReply1997 ? 2 : 4;
  const int l = frame[9];
  const int bytes = l > di_len ? l - di_len : 0;
  const int width = block->data_len;
  // Leftover bytes that do not fill a value are dropped. A 2007 reply with L = 16 and width 4
  // gives (16 - 4) / 4 = 3 values. Width 0 is caught here to avoid dividing by zero and refused
  // further down.
  const int count = width == 0 ? 0 : bytes / width;
  if (block->pos < 0) return -1;
  if (size < count * DLT645_VALUE_SIZE) return -2;
  // These limits protect the 5-byte buffer b and the six entries of kScale.
  if (width > 5 || block->pos > 5) return -3;
  PROTO_LOG(LOG_DEBUG, "data_id = %08x, pos = %d, len = %d, data_len = %d", block->data_id, block->pos, l, width);
  if (width < 1) return -4;

  static constexpr double kScale[] = {1, 10, 100, 1000, 10000, 100000};
  auto *slots = static_cast<uint8_t *>(values);
  const uint8_t *p = frame + kHead + di_len;
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    uint8_t b[5];
    for (int k = 0; k < width; ++k) b[k] = static_cast<uint8_t>(p[i * width + k] - kOffset);
    int64_t v = 0;
    const bool ok = bcd_value(b, width, block->type == DLT645_EXT_SIGNED, &v);
    if (!ok) ++bad;
    // A bad value keeps its slot, so the values after it keep their index, which is what ties a
    // value to its tag.
    if (invalid != nullptr) invalid[i] = ok ? 0 : 1;
    // The slot type depends on pos: int64_t when it is 0, double otherwise, and readers must
    // choose by the same rule. Received 0x83 0x55 becomes 0x50 0x22, or 2250, and pos 1 stores
    // 225.0. An undecodable value is stored as the int64_t minimum or NaN.
    if (block->pos == 0) {
      const int64_t iv = ok ? v : std::numeric_limits<int64_t>::min();
      std::memcpy(slots + i * DLT645_VALUE_SIZE, &iv, sizeof iv);
    } else {
      const double dv = ok ? static_cast<double>(v) / kScale[block->pos] : std::nan("");
      std::memcpy(slots + i * DLT645_VALUE_SIZE, &dv, sizeof dv);
    }
  }
  if (bad > 0)
    PROTO_LOG(LOG_WARNING, "dlt645 data_id = %08x: %d of %d values not BCD, left out", block->data_id, bad, count);
  return count;
}

// Checks and decodes a frame that is already in memory, without touching a transport. Returns the
// value count, -1 if the frame is refused, or -7 if it yields no values.
int dlt645_analysis(const dlt645_poll_info_t *block, const uint8_t *frame, int len, const uint8_t addr[6],
                    void *values, int size, uint8_t *invalid) {
  if (block == nullptr || dlt645_recv_check(frame, len, addr, block->data_id) != 0) return -1;
  const int count = dlt645_extract_data(block, frame, values, size, invalid);
  if (count <= 0) {
    PROTO_LOG(LOG_ERR, "dlt645 extract data");
    return -7;
  }
  return count;
}

// One complete request and reply. A positive result is the value count, 0 means the receive timed
// out without a usable reply, and the DLT645_READ_ codes name the other failures. The two raw
// callbacks see traffic before it is checked, while reply_cb gets a checked frame without
// preamble.
int dlt645_read_data(dlt645_hd_t *hd, const uint8_t addr[6], dlt645_raw_cb_t reply_cb, void *ctx,
                     const dlt645_poll_info_t *block, void *values, int size, uint8_t *invalid) {
  if (hd == nullptr || addr == nullptr || block == nullptr) return DLT645_READ_TX_FAILED;
  uint8_t req[DLT645_REQ_BUF];
  const int req_len = hd->proto_ver == DLT645_1997 ? dlt645_1997_pack_read_cmd(addr, block->data_id, req, sizeof req)
                                                   : dlt645_2007_pack_read_cmd(addr, block->data_id, req, sizeof req);
  // Drops input left from an earlier exchange, which could otherwise be read as the answer to this
  // request.
  flush(hd);
  dump_frame(hd, "Tx", req, req_len);
  if (hd->raw_send_cb != nullptr) hd->raw_send_cb(hd, req, req_len, hd->raw_send_channel);
  if (tx(hd, req, req_len) < 0) {
    PROTO_LOG(LOG_ERR, "send data error!");
    return DLT645_READ_TX_FAILED;
  }

  uint8_t rx[DLT645_ACK_BUF];
  int pre = 0;
  errno = 0;
  const int n = dlt645_get_ack(hd, rx, sizeof rx, &pre);
  // Saved at once, because the dump and the callback below may change errno. It works only because
  // errno was cleared before the receive.
  const bool timed_out = errno == ETIMEDOUT;
  dump_frame(hd, "Rx", rx, n);
  if (n > 0 && hd->raw_receive_cb != nullptr) hd->raw_receive_cb(hd, rx, n, hd->raw_receive_channel);

  int ret;
  if (n < kHead + 1) {
    PROTO_LOG(LOG_ERR, "dlt645 rx data error");
    ret = DLT645_READ_SHORT;
  } else {
    const uint8_t *f = rx + pre;
    const int flen = n - pre;
    if (dlt645_recv_check(f, flen, addr, block->data_id) != 0) {
      if (own_abnormal_reply(f, flen, addr, hd->proto_ver)) {
        // A whole, well-formed answer: nothing of it is left to drain.
        PROTO_LOG(LOG_DEBUG, "[%s] dlt645 abnormal reply, data_id = %08x, ctrl = 0x%x, err = 0x%02x", hd->name,
                  block->data_id, f[8], f[9] > 0 ? static_cast<uint8_t>(f[kHead] - kOffset) : 0);
        flush(hd);
        return DLT645_READ_ABNORMAL;
      }
      PROTO_LOG(LOG_ERR, "dlt645 recv check error");
      // After a refused reply more bytes may still be on their way; waiting before the flush lets
      // them arrive and be discarded instead of opening the next reply.
      _sleep_response_timeout(hd);
      flush(hd);
      return timed_out ? 0 : DLT645_READ_REJECTED;
    }
    // Runs before decoding, so a reply that passes the checks is handed on even when no values can
    // be extracted from it.
    if (reply_cb != nullptr) reply_cb(hd, f, flen, ctx);
    ret = dlt645_extract_data(block, f, values, size, invalid);
    if (ret > 0) return ret;
    PROTO_LOG(LOG_ERR, "dlt645 extract data error");
    ret = DLT645_READ_NO_VALUES;
  }
  return timed_out ? 0 : ret;
}

// Tries the plain request three times, then the one with four 0xFE bytes three times. Returns 6 on
// the first success, otherwise the code of the last attempt; bcd_addr is written on success only.
int dlt645_get_broadcast_addr(dlt645_hd_t *hd, uint8_t *bcd_addr, uint32_t max_len) {
  if (hd == nullptr || bcd_addr == nullptr || max_len < kAddrLen) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr invalid arg, hd=%p bcd_addr=%p max_len=%u", static_cast<void *>(hd),
              static_cast<void *>(bcd_addr), max_len);
    return -1;
  }
  int ret = -3;
  for (int s = 0; s < 2; ++s) {
    for (int attempt = 1; attempt <= kAddrAttempts; ++attempt) {
      uint8_t found[kAddrLen];
      bool sent = false;
      ret = read_addr_once(hd, found, s, attempt, &sent);
      if (ret == kAddrLen) {
        std::memcpy(bcd_addr, found, kAddrLen);
        char heading[64];
        std::snprintf(heading, sizeof heading, "[%s] dlt645 auto_addr bcd", hd->name);
        dump(heading, bcd_addr, kAddrLen);
        PROTO_LOG(LOG_NOTICE, "[%s] dlt645 auto_addr success, strategy=%s attempt=%d", hd->name, kStrategies[s],
                  attempt);
        return kAddrLen;
      }
      // A request that was sent is followed by a pause before the next one; a failed send is
      // retried at once.
      if (sent) vb::clock().sleep_ms(kAddrPauseMs, {});
    }
  }
  return ret;
}

// The frame must hold at least 16 bytes, which read_addr_once has ensured. The address is stored
// in wire order, the order pack_frame copies into a request.
int dlt645_decode_rda_addr(dlt645_hd_t *hd, const uint8_t *frame, uint8_t out[6], const char *strategy,
                           int attempt) {
  if (hd == nullptr || frame == nullptr || out == nullptr) return -1;
  const char *s = strategy != nullptr ? strategy : "";
  uint8_t less[kAddrLen];
  for (int i = 0; i < kAddrLen; ++i) less[i] = static_cast<uint8_t>(frame[kHead + i] - kOffset);
  const struct {
    const uint8_t *bytes;
    const char *what;
  } candidates[] = {{less, "data-0x33"}, {frame + kHead, "data-raw"}, {frame + 1, "frame-addr"}};
  // The first candidate made of decimal digits wins, so the order matters. Data byte 0x45 gives
  // 0x12 and is accepted with the offset removed; data byte 0x12 would give 0xDF, so the raw data
  // is tried next and the frame's own address field last.
  for (const auto &c : candidates) {
    if (!dlt645_is_valid_bcd_addr(c.bytes)) continue;
    std::memcpy(out, c.bytes, kAddrLen);
    PROTO_LOG(LOG_NOTICE, "[%s] dlt645 auto_addr decode %s, strategy=%s attempt=%d", hd->name, c.what, s, attempt);
    return 0;
  }
  PROTO_LOG(LOG_ERR, "[%s] dlt645 auto_addr bcd invalid, strategy=%s attempt=%d", hd->name, s, attempt);
  return -9;
}

int dlt645_is_valid_bcd_addr(const uint8_t addr[6]) {
  if (addr == nullptr) return 0;
  for (int i = 0; i < kAddrLen; ++i)
    if ((addr[i] >> 4) > 9 || (addr[i] & 0x0F) > 9) return 0;
  return 1;
}

// Broadcasts the local time and waits for no answer: 0 means the frame was sent, not that a meter
// took it over.
int dlt645_sync_date_time(dlt645_hd_t *hd, time_t t) {
  if (hd == nullptr) return -1;
  tm lt{};
  localtime_r(&t, &lt);
  // Packs a two-digit number into one byte, for example 37 into 0x37; values must be below 100.
  auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); };
  // Seconds go first and the year last. tm_mon counts from 0, hence the + 1, and tm_year counts
  // from 1900, so 124 becomes 24.
  const uint8_t data[6] = {bcd(lt.tm_sec), bcd(lt.tm_min), bcd(lt.tm_hour),
                           bcd(lt.tm_mday), bcd(lt.tm_mon + 1), bcd(lt.tm_year % 100)};
  const uint8_t broadcast[kAddrLen] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
  uint8_t frame[DLT645_REQ_BUF];
  const int len = pack_frame(frame, broadcast, kCtrlTimeSet, data, sizeof data);
  dump_frame(hd, "Tx", frame, len);
  if (tx(hd, frame, len) < 0) {
    PROTO_LOG(LOG_ERR, "send data error!");
    return -1;
  }
  return 0;
}
