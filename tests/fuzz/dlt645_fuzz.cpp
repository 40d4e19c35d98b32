// The DL/T 645 codec on received bytes: the input, after a few bytes that
// pick the read chunk size, the reply buffer and the poll block, is what a
// transport hands out. A reply is received within its buffer with at most
// five 0xFE in front; a frame that passes the checks has exactly L + 12
// bytes; extraction reads only inside the frame (an exact-size copy) and
// gives no more values than its buffer and L hold; a read transaction and
// the address decoding never fail on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meter/dlt645_codec.h"
#include "platform/log.h"

namespace {

struct Source {
  const uint8_t *p;
  size_t left;
  int chunk;
};

int src_rx(dlt645_hd_t *hd, uint8_t *buf, int count) {
  auto *s = static_cast<Source *>(hd->data);
  size_t n = static_cast<size_t>(count < s->chunk ? count : s->chunk);
  if (n > s->left) n = s->left;
  if (n > 0) std::memcpy(buf, s->p, n);
  s->p += n;
  s->left -= n;
  return static_cast<int>(n);
}
int src_tx(dlt645_hd_t *, const uint8_t *, int n) { return n; }
int src_none(dlt645_hd_t *) { return 0; }
const dlt645_if_t kSourceIf = {src_none, src_tx, src_rx, src_none, src_none, src_none};

dlt645_hd_t handle(Source *s, dlt645_protocal_t ver) {
  dlt645_hd_t hd{};
  hd.fd = 0;
  hd.proto_ver = ver;
  hd.if_funs = &kSourceIf;
  hd.data = s;
  return hd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const int chunk = 1 + data[0] % 16;
  const int ack_size = 10 + data[1] % (DLT645_ACK_BUF - 9);
  dlt645_poll_info_t blk{};
  blk.pos = data[2] % 8 - 1;        // -1 .. 6
  blk.data_len = data[3] % 7;       // 0 .. 6
  blk.type = static_cast<dlt645_ext_t>(data[3] / 7 % 3);
  const int value_size = data[4];  // bytes of the value buffer
  const dlt645_protocal_t ver = (data[2] & 0x80) ? DLT645_1997 : DLT645_2007;
  const uint8_t *in = data + 5;
  const size_t in_len = size - 5;

  // Reception.
  Source s{in, in_len, chunk};
  dlt645_hd_t hd = handle(&s, ver);
  std::vector<uint8_t> ack(static_cast<size_t>(ack_size));
  int pre = -1;
  const int n = dlt645_get_ack(&hd, ack.data(), ack_size, &pre);
  if (n < 0 || n > ack_size || static_cast<size_t>(n) > in_len || pre < 0 || pre > 5 || pre > n) std::abort();

  // The frame after the preamble, as an exact-size copy; the meter's
  // address and the identifier are the frame's own where it has them, so
  // that the checks pass often.
  std::vector<uint8_t> frame(ack.begin() + pre, ack.begin() + n);
  const int flen = static_cast<int>(frame.size());
  uint8_t addr[6] = {};
  if (flen >= 7) std::memcpy(addr, frame.data() + 1, 6);
  uint32_t di = 0;
  for (int i = 0; i < 4 && 10 + i < flen; ++i) di |= static_cast<uint32_t>(static_cast<uint8_t>(frame[10 + i] - 0x33)) << (8 * i);
  if (flen > 8 && frame[8] == 0x81) di &= 0xFFFF;
  blk.data_id = di;
  const int common = dlt645_common_check(frame.data(), flen, addr);
  const int recv = dlt645_recv_check(frame.data(), flen, addr, di);
  if ((common == 0) != (recv == 0 || recv == -2)) std::abort();
  if (recv == 0) {
    if (flen != frame[9] + 12) std::abort();
    std::vector<uint8_t> values(static_cast<size_t>(value_size));
    std::vector<uint8_t> invalid(static_cast<size_t>(value_size / DLT645_VALUE_SIZE) + 1);
    const int count = dlt645_extract_data(&blk, frame.data(), values.data(), value_size, invalid.data());
    if (count > 0 && (count * DLT645_VALUE_SIZE > value_size || count * blk.data_len > frame[9])) std::abort();
    const int a = dlt645_analysis(&blk, frame.data(), flen, addr, values.data(), value_size, invalid.data());
    if (a != (count > 0 ? count : -7)) std::abort();
  }
  if (flen == 18) {
    uint8_t out[6];
    if (dlt645_decode_rda_addr(&hd, frame.data(), out, "fuzz", 1) == 0 && !dlt645_is_valid_bcd_addr(out)) std::abort();
  }

  // A whole read transaction on the same bytes.
  Source s2{in, in_len, chunk};
  dlt645_hd_t hd2 = handle(&s2, ver);
  std::vector<uint8_t> values(256);
  const int got = dlt645_read_data(&hd2, addr, nullptr, nullptr, &blk, values.data(), 256);
  if (got > 32) std::abort();
  return 0;
}
