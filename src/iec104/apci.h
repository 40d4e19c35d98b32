// IEC 60870-5-104 APDU framing: the start byte 0x68, one length octet
// (4..253: the bytes after it) and four control octets, then for I-format
// frames the ASDU. Three formats:
//   I  numbered information transfer: N(S) and N(R), modulo 32768;
//   S  numbered supervisory: N(R) only (acknowledges received I-frames);
//   U  unnumbered control: STARTDT, STOPDT and TESTFR, each act or con.
// The encoders build whole APDUs; ApduParser cuts whole APDUs out of a TCP
// byte stream and refuses, with a reason, a bad start byte, a length out of
// range or a control field that is none of the above. Nothing here keeps
// connection state (see link.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vb::iec104 {

inline constexpr uint8_t kStartByte = 0x68;
inline constexpr std::size_t kControlSize = 4;       // control octets
inline constexpr std::size_t kApciSize = 6;          // start, length, control
inline constexpr std::size_t kMinApduLength = 4;     // the length octet's range
inline constexpr std::size_t kMaxApduLength = 253;
inline constexpr std::size_t kMaxAsduSize = 249;     // kMaxApduLength - kControlSize
inline constexpr std::size_t kMaxApduSize = 255;     // kApciSize + kMaxAsduSize
inline constexpr uint16_t kSeqModulo = 32768;        // N(S) and N(R) run 0..32767

enum class Format : uint8_t { I, S, U };

// The U-format functions, as their first control octet.
enum class UFunction : uint8_t {
  StartDtAct = 0x07,
  StartDtCon = 0x0B,
  StopDtAct = 0x13,
  StopDtCon = 0x23,
  TestFrAct = 0x43,
  TestFrCon = 0x83,
};

// "STARTDT act", "TESTFR con", ...
const char *u_function_name(UFunction f);

// One decoded APDU.
struct Apdu {
  Format format = Format::U;
  uint16_t send_seq = 0;       // N(S), I-format only
  uint16_t recv_seq = 0;       // N(R), I- and S-format
  UFunction function = UFunction::TestFrAct;  // U-format only
  std::vector<uint8_t> asdu;   // I-format only: 1..249 bytes
};

// (a + n) mod 32768 and the distance from a forward to b, mod 32768.
inline uint16_t seq_add(uint16_t a, uint16_t n) { return static_cast<uint16_t>((a + n) % kSeqModulo); }
inline uint16_t seq_distance(uint16_t from, uint16_t to) {
  return static_cast<uint16_t>((to + kSeqModulo - from) % kSeqModulo);
}

// Whole APDUs. encode_i refuses (returns empty) an ASDU of 0 or more than
// 249 bytes; the numbers are taken modulo 32768.
std::vector<uint8_t> encode_i(uint16_t send_seq, uint16_t recv_seq, std::span<const uint8_t> asdu);
std::vector<uint8_t> encode_s(uint16_t recv_seq);
std::vector<uint8_t> encode_u(UFunction f);

// Decodes exactly one whole APDU (start byte through its last byte). False
// with the reason in error when it is not a valid APDU.
bool decode_apdu(std::span<const uint8_t> bytes, Apdu &out, std::string &error);

// Cuts whole APDUs out of a byte stream. After an error the stream cannot be
// resynchronised (the connection must close): next() keeps answering Error.
class ApduParser {
 public:
  enum class Status { Frame, NeedMore, Error };

  // Appends received bytes.
  void feed(std::span<const uint8_t> bytes);
  // The next whole APDU into out (Frame), NeedMore when the buffer holds no
  // whole APDU yet, or Error (see error()). The start byte and the length
  // octet are checked as soon as they arrive, before the rest is awaited.
  Status next(Apdu &out);
  // Why the stream was refused ("" before an error).
  const std::string &error() const { return error_; }
  // Bytes received but not yet returned as APDUs.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace vb::iec104
