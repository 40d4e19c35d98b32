// YD/T 1363.3 answers on any bytes: the parser never reads outside the
// frame, and an answer it accepts gives at most 2047 INFO bytes, which
// build the same frame again (the parser does not look at VER, ADR, CID1,
// so those are taken from the answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fieldbus/ydt1363_channel.h"
#include "platform/log.h"

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int byte_at(const uint8_t *frame, int i) { return hex_value(frame[i]) * 16 + hex_value(frame[i + 1]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2 * YDT1363_INFO_MAX_BYTES + 64) return 0;
  // A copy of exactly the input's length, so a read past it is caught.
  std::vector<uint8_t> frame(data, data + size);
  std::vector<uint8_t> info(YDT1363_INFO_MAX_BYTES + 1, 0xA5);
  int info_len = -7;
  const int r = ydt1363_parseFrame(frame.data(), static_cast<int>(frame.size()), info.data(), &info_len);
  if (r != 0) {
    if (r != -1 || info_len != -7) std::abort();  // a refusal leaves the outputs alone
    return 0;
  }
  if (info_len < 0 || info_len > YDT1363_INFO_MAX_BYTES || info[YDT1363_INFO_MAX_BYTES] != 0xA5) std::abort();
  // Accepted: the INFO rebuilds a frame of the answer's VER, ADR, CID1 and
  // RTN that parses to the same INFO.
  if (frame.size() < 13) std::abort();
  const int ver = byte_at(frame.data(), 1), adr = byte_at(frame.data(), 3), cid1 = byte_at(frame.data(), 5),
            rtn = byte_at(frame.data(), 7);
  if (ver < 0 || adr < 0 || cid1 < 0 || rtn != 0) std::abort();
  std::vector<uint8_t> again(YDT1363_MIN_FRAME + 2 * static_cast<std::size_t>(info_len) + 8);
  int again_len = 0;
  if (ydt1363_createFrame(static_cast<uint8_t>(ver), static_cast<uint8_t>(adr), static_cast<uint8_t>(cid1),
                          static_cast<uint8_t>(rtn), info.data(), info_len, again.data(), &again_len) != 0)
    std::abort();
  std::vector<uint8_t> info2(YDT1363_INFO_MAX_BYTES + 1);
  int info2_len = 0;
  if (ydt1363_parseFrame(again.data(), again_len, info2.data(), &info2_len) != 0 || info2_len != info_len ||
      std::memcmp(info.data(), info2.data(), static_cast<std::size_t>(info_len)) != 0)
    std::abort();
  return 0;
}
