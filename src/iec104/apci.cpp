/*
 * Builds and checks single APDUs, and cuts frames out of received bytes. The encoders keep no
 * state; decode_apdu checks the start byte, the length octet and the exact size, then lets
 * decode_control judge the control field. ApduParser runs the first two checks as bytes come in
 * and gives decode_apdu only a complete frame. Its state is the buffer, the count of bytes already
 * returned and an error text, which blocks feed and next once it is set.
 */
#include "iec104/apci.h"

#include <cstdio>

namespace vb::iec104 {

namespace {

std::string hex2(uint8_t b) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%02X", b);
  return s;
}

// Writes f only when it returns true. Two functions in one octet, such as 0x0F, match no case and
// are refused.
bool u_function_of(uint8_t c1, UFunction &f) {
  switch (c1) {
    case 0x07: case 0x0B: case 0x13: case 0x23: case 0x43: case 0x83:
      f = static_cast<UFunction>(c1);
      return true;
    default:
      return false;
  }
}

// Decodes the control field (4 octets) of an APDU with asdu_size ASDU bytes.
bool decode_control(const uint8_t *c, std::size_t asdu_size, Apdu &out, std::string &error) {
  // A clear bit 0 marks the I-format. Each number has 15 bits, the low 7 above that marker bit and
  // the high 8 in the next octet: 0x58 0x02 gives 44 + 256 = 300.
  if ((c[0] & 0x01) == 0) {
    if ((c[2] & 0x01) != 0) {
      error = "I-format control field with bit 0 of octet 3 set";
      return false;
    }
    if (asdu_size == 0) {
      error = "I-format APDU without ASDU";
      return false;
    }
    out.format = Format::I;
    out.send_seq = static_cast<uint16_t>((c[0] >> 1) | (c[1] << 7));
    out.recv_seq = static_cast<uint16_t>((c[2] >> 1) | (c[3] << 7));
    return true;
  }
  if ((c[0] & 0x03) == 0x01) {
    // Reserved bits must be zero, so an octet such as 0x05 is refused although its low two bits
    // say S-format.
    if (c[0] != 0x01 || c[1] != 0 || (c[2] & 0x01) != 0) {
      error = "unknown S-format control field " + hex2(c[0]) + " " + hex2(c[1]) + " " + hex2(c[2]);
      return false;
    }
    if (asdu_size != 0) {
      error = "S-format APDU of length " + std::to_string(asdu_size + kControlSize);
      return false;
    }
    out.format = Format::S;
    out.send_seq = 0;
    out.recv_seq = static_cast<uint16_t>((c[2] >> 1) | (c[3] << 7));
    return true;
  }
  UFunction f;
  if (!u_function_of(c[0], f) || c[1] != 0 || c[2] != 0 || c[3] != 0) {
    error = "unknown U-format control field " + hex2(c[0]) + " " + hex2(c[1]) + " " + hex2(c[2]) + " " +
            hex2(c[3]);
    return false;
  }
  if (asdu_size != 0) {
    error = "U-format APDU of length " + std::to_string(asdu_size + kControlSize);
    return false;
  }
  out.format = Format::U;
  out.function = f;
  out.send_seq = out.recv_seq = 0;
  return true;
}

bool check_length(uint8_t len, std::string &error) {
  if (len < kMinApduLength || len > kMaxApduLength) {
    error = "APDU length " + std::to_string(len) + " outside 4..253";
    return false;
  }
  return true;
}

bool check_start(uint8_t b, std::string &error) {
  if (b != kStartByte) {
    error = "start byte " + hex2(b) + " (0x68 expected)";
    return false;
  }
  return true;
}

void put_seq(std::vector<uint8_t> &v, uint16_t seq) {
  // Reducing first keeps the number within 15 bits, so seq >> 7 fits one octet; 32768 goes out as
  // 0.
  seq %= kSeqModulo;
  v.push_back(static_cast<uint8_t>((seq << 1) & 0xFE));
  v.push_back(static_cast<uint8_t>(seq >> 7));
}

}  // namespace

const char *u_function_name(UFunction f) {
  switch (f) {
    case UFunction::StartDtAct: return "STARTDT act";
    case UFunction::StartDtCon: return "STARTDT con";
    case UFunction::StopDtAct: return "STOPDT act";
    case UFunction::StopDtCon: return "STOPDT con";
    case UFunction::TestFrAct: return "TESTFR act";
    case UFunction::TestFrCon: return "TESTFR con";
  }
  return "unknown";
}

std::vector<uint8_t> encode_i(uint16_t send_seq, uint16_t recv_seq, std::span<const uint8_t> asdu) {
  if (asdu.empty() || asdu.size() > kMaxAsduSize) return {};
  std::vector<uint8_t> v;
  v.reserve(kApciSize + asdu.size());
  v.push_back(kStartByte);
  // The length octet leaves out itself and the start byte: a 10-byte ASDU gives 14 in a frame of
  // 16 bytes.
  v.push_back(static_cast<uint8_t>(kControlSize + asdu.size()));
  put_seq(v, send_seq);
  put_seq(v, recv_seq);
  v.insert(v.end(), asdu.begin(), asdu.end());
  return v;
}

std::vector<uint8_t> encode_s(uint16_t recv_seq) {
  std::vector<uint8_t> v{kStartByte, 4, 0x01, 0x00};
  put_seq(v, recv_seq);
  return v;
}

std::vector<uint8_t> encode_u(UFunction f) {
  return {kStartByte, 4, static_cast<uint8_t>(f), 0, 0, 0};
}

bool decode_apdu(std::span<const uint8_t> bytes, Apdu &out, std::string &error) {
  if (bytes.size() < kApciSize) {
    error = "APDU of " + std::to_string(bytes.size()) + " bytes is shorter than its header";
    return false;
  }
  if (!check_start(bytes[0], error) || !check_length(bytes[1], error)) return false;
  // Trailing bytes are refused as well as missing ones. The length was found to be at least 4
  // above, so the subtraction below cannot wrap.
  if (bytes.size() != 2u + bytes[1]) {
    error = "APDU of " + std::to_string(bytes.size()) + " bytes with length octet " + std::to_string(bytes[1]);
    return false;
  }
  const std::size_t asdu_size = bytes[1] - kControlSize;
  if (!decode_control(bytes.data() + 2, asdu_size, out, error)) return false;
  if (out.format == Format::I)
    out.asdu.assign(bytes.begin() + kApciSize, bytes.end());
  else
    out.asdu.clear();
  return true;
}

void ApduParser::feed(std::span<const uint8_t> bytes) {
  if (!error_.empty()) return;
  // A fully consumed buffer is reset without moving bytes; otherwise the consumed front is erased
  // only once it passes 4096 bytes, which spares a move for each frame.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

ApduParser::Status ApduParser::next(Apdu &out) {
  if (!error_.empty()) return Status::Error;
  const std::size_t left = buf_.size() - pos_;
  if (left == 0) return Status::NeedMore;
  std::string why;
  if (!check_start(buf_[pos_], why)) {
    error_ = why;
    return Status::Error;
  }
  if (left < 2) return Status::NeedMore;
  if (!check_length(buf_[pos_ + 1], why)) {
    error_ = why;
    return Status::Error;
  }
  const std::size_t total = 2u + buf_[pos_ + 1];
  if (left < total) return Status::NeedMore;
  // pos_ moves on only after a successful decode, so buffered() still counts the refused frame.
  if (!decode_apdu(std::span<const uint8_t>(buf_.data() + pos_, total), out, why)) {
    error_ = why;
    return Status::Error;
  }
  pos_ += total;
  return Status::Frame;
}

}  // namespace vb::iec104
