// The DL/T 698.45 codec on received bytes: the input, after a few bytes
// that pick the poll block, the value buffer and the reply buffer, is what
// arrives on the meter's line (one end of a socket pair). A frame is
// received within its buffer with at most four 0xFE in front and starts at
// the buffer's start; a frame that passes the checks has its length, end
// byte and both check sequences right; decoding reads only inside the frame
// (an exact-size copy), fills no more slots than its buffer and the block
// allow, and fails only with its own codes; a read transaction on the same
// bytes returns one of its results and moves the PIID within 1 .. 63.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meter/dlt698_codec.h"
#include "platform/log.h"

namespace {

constexpr size_t kMaxInput = 4096;  // well inside a socket's buffer

// A handle whose line holds the input: nothing waits for more (timeouts of
// 0), the far end stays open so that the line simply runs dry.
struct Line {
  int sv[2] = {-1, -1};
  dlt698_hd_t hd{};
  Line(const uint8_t *in, size_t len) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (len > 0 && write(sv[1], in, len) != static_cast<ssize_t>(len)) std::abort();
    std::strcpy(hd.name, "fuzz");
    hd.fd = sv[0];
    hd.frame_gap = -1;
    hd.piid = 1;
  }
  ~Line() {
    close(sv[0]);
    close(sv[1]);
  }
};

bool frame_is_sound(const std::vector<uint8_t> &f, int rc) {
  const int l = dlt698_read_u16_le(f.data() + 1);
  if (rc != l + 2 || rc > static_cast<int>(f.size()) || f[0] != 0x68 || f[rc - 1] != 0x16) return false;
  const int n = dlt698_sa_len_from_feature(f[4]);
  return dlt698_crc16(f.data() + 1, n + 5) == dlt698_read_u16_le(f.data() + 6 + n) &&
         dlt698_crc16(f.data() + 1, l - 2) == dlt698_read_u16_le(f.data() + l - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size - 4 > kMaxInput) return 0;
  dlt698_poll_info_t blk{};
  blk.pos = data[0] % 8 - 1;                         // -1 .. 6
  blk.data_len = static_cast<uint8_t>(data[1] % 5);  // 0 .. 4
  const int value_size = data[2];                    // bytes of the value buffer
  const int ack_size = 3 + data[3] * 2;              // 3 .. 513
  const uint8_t *in = data + 4;
  const size_t in_len = size - 4;

  // Reception.
  std::vector<uint8_t> ack(static_cast<size_t>(ack_size));
  int n, pre = -1;
  {
    Line line(in, in_len);
    n = dlt698_get_ack(&line.hd, ack.data(), ack_size, &pre);
  }
  if (n < 0 || n > ack_size || static_cast<size_t>(n) > in_len || pre < 0 || pre > 4) std::abort();

  // The frame as an exact-size copy; the server address and the OAD are
  // the frame's own where it has them, so that the checks pass often.
  std::vector<uint8_t> frame(ack.begin(), ack.begin() + n);
  dlt698_addr_t addr{};
  if (n >= 5) {
    const int sa = dlt698_sa_len_from_feature(frame[4]);
    if (n >= 5 + sa) {
      addr.len = static_cast<uint8_t>(sa);
      for (int i = 0; i < sa; ++i) addr.bytes[i] = frame[5 + sa - 1 - i];
      if (n >= 8 + sa + 7) {
        const uint8_t *o = frame.data() + 8 + sa + 3;
        blk.oad = {static_cast<uint16_t>(o[0] << 8 | o[1]), o[2], o[3]};
      }
    }
  }
  const dlt698_addr_t *want = addr.len > 0 ? &addr : nullptr;
  const int checked = dlt698_frame_check(frame.data(), n, want);
  if (checked > 0 && !frame_is_sound(frame, checked)) std::abort();
  if (checked < -7 || checked == -2 || checked == 0) std::abort();

  std::vector<uint8_t> values(static_cast<size_t>(value_size));
  const int count = dlt698_analysis(&blk, frame.data(), n, want, values.data(), value_size);
  if (count < -5) std::abort();
  if (checked < 0 && count != DLT698_AN_FRAME) std::abort();
  if (count > 0 && (count * DLT698_VALUE_SIZE > value_size || (blk.data_len > 0 && count > blk.data_len) ||
                    blk.pos < 0 || blk.pos > 5))
    std::abort();

  // A whole read transaction on the same bytes.
  Line line(in, in_len);
  std::vector<uint8_t> slots(256);
  int dar = -1;
  const int got = dlt698_read_data(&line.hd, &addr, nullptr, nullptr, &blk, slots.data(), 256, &dar);
  const bool known = got >= 0 || got == DLT698_READ_TX_FAILED || got == DLT698_READ_SHORT ||
                     got == DLT698_READ_NO_VALUES || got == DLT698_READ_REJECTED;
  if (!known || got > 256 / DLT698_VALUE_SIZE || (dar == 1 && got > 0) || dar < 0) std::abort();
  if (got != DLT698_READ_TX_FAILED && line.hd.piid != 2) std::abort();
  return 0;
}
