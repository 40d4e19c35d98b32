/*
 * Checks the framing layer in both directions: the encoders against hand-written octets,
 * decode_apdu on whole frames, and ApduParser on a byte stream. The parser is driven by feeding
 * bytes and then calling next until it stops returning Frame. Once it has returned Error it must
 * keep doing so, which is why the tests build a new parser for each bad input.
 */
#include "iec104/apci.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb::iec104 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Iec104Apci, EncodersWriteTheStandardControlFields) {
  struct Case {
    const char *what;
    Bytes got;
    Bytes want;
  };
  // The control octets carry each sequence number shifted left by one, low octet first: N(S)=1
  // gives 02 00 and N(R)=2 gives 04 00, while 32767 becomes 0xFFFE and is written FE FF. The
  // length octet 0x0E is 14, the four control octets plus these ten.
  const Bytes asdu{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
  Bytes i_frame{0x68, 0x0E, 0x02, 0x00, 0x04, 0x00};
  i_frame.insert(i_frame.end(), asdu.begin(), asdu.end());
  Bytes i_wrap{0x68, 0x0E, 0xFE, 0xFF, 0x00, 0x00};
  i_wrap.insert(i_wrap.end(), asdu.begin(), asdu.end());
  const Case cases[] = {
      {"STARTDT act", encode_u(UFunction::StartDtAct), {0x68, 0x04, 0x07, 0x00, 0x00, 0x00}},
      {"STARTDT con", encode_u(UFunction::StartDtCon), {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}},
      {"STOPDT act", encode_u(UFunction::StopDtAct), {0x68, 0x04, 0x13, 0x00, 0x00, 0x00}},
      {"STOPDT con", encode_u(UFunction::StopDtCon), {0x68, 0x04, 0x23, 0x00, 0x00, 0x00}},
      {"TESTFR act", encode_u(UFunction::TestFrAct), {0x68, 0x04, 0x43, 0x00, 0x00, 0x00}},
      {"TESTFR con", encode_u(UFunction::TestFrCon), {0x68, 0x04, 0x83, 0x00, 0x00, 0x00}},
      {"S N(R)=5", encode_s(5), {0x68, 0x04, 0x01, 0x00, 0x0A, 0x00}},
      {"S N(R)=32767", encode_s(32767), {0x68, 0x04, 0x01, 0x00, 0xFE, 0xFF}},
      {"S N(R) taken modulo 32768", encode_s(32768 + 3), {0x68, 0x04, 0x01, 0x00, 0x06, 0x00}},
      {"I N(S)=1 N(R)=2", encode_i(1, 2, asdu), i_frame},
      {"I N(S)=32767 N(R)=0", encode_i(32767, 0, asdu), i_wrap},
      {"I without ASDU", encode_i(0, 0, {}), {}},
      {"I with 250 bytes", encode_i(0, 0, Bytes(250, 0)), {}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // 249 bytes is the largest ASDU: with four control octets the length octet reads 253, and the
  // start and length octets bring the frame to 255. One byte more, or no ASDU, gives the empty
  // result in the table.
  EXPECT_EQ(encode_i(0, 0, Bytes(249, 0)).size(), 255u);
}

TEST(Iec104Apci, DecodeReadsEveryFormat) {
  Apdu a;
  std::string err;
  // One Apdu goes through all the decodes in turn, so the empty asdu after the S-frame also shows
  // that the three bytes of the earlier I-frame are gone.
  ASSERT_TRUE(decode_apdu(encode_i(12345, 32767, Bytes{1, 2, 3}), a, err)) << err;
  EXPECT_EQ(a.format, Format::I);
  EXPECT_EQ(a.send_seq, 12345);
  EXPECT_EQ(a.recv_seq, 32767);
  EXPECT_EQ(a.asdu, (Bytes{1, 2, 3}));
  ASSERT_TRUE(decode_apdu(encode_s(20000), a, err)) << err;
  EXPECT_EQ(a.format, Format::S);
  EXPECT_EQ(a.recv_seq, 20000);
  EXPECT_TRUE(a.asdu.empty());
  for (UFunction f : {UFunction::StartDtAct, UFunction::StartDtCon, UFunction::StopDtAct, UFunction::StopDtCon,
                      UFunction::TestFrAct, UFunction::TestFrCon}) {
    ASSERT_TRUE(decode_apdu(encode_u(f), a, err)) << u_function_name(f) << ": " << err;
    EXPECT_EQ(a.format, Format::U);
    EXPECT_EQ(a.function, f);
  }
}

TEST(Iec104Apci, BadFramesAreRefusedWithTheirReason) {
  struct Case {
    const char *what;
    Bytes bytes;
    const char *reason;
  };
  // The two U cases with mixed bits are unions of valid codes: 0x0F is 0x07 | 0x0B and 0x47 is
  // 0x43 | 0x07. The decoder has to match the whole octet, since a test of single bits could
  // accept both.
  const Case cases[] = {
      {"start byte", {0x69, 0x04, 0x07, 0x00, 0x00, 0x00}, "start byte 0x69"},
      {"length 3", {0x68, 0x03, 0x07, 0x00, 0x00}, "length 3 outside 4..253"},
      {"length 254", {0x68, 0xFE, 0x07, 0x00, 0x00, 0x00}, "length 254 outside 4..253"},
      {"unknown U function", {0x68, 0x04, 0x0F, 0x00, 0x00, 0x00}, "unknown U-format control field 0x0F"},
      {"two U functions", {0x68, 0x04, 0x47, 0x00, 0x00, 0x00}, "unknown U-format control field 0x47"},
      {"U with rest of control set", {0x68, 0x04, 0x43, 0x00, 0x01, 0x00}, "unknown U-format"},
      {"U with data", {0x68, 0x05, 0x43, 0x00, 0x00, 0x00, 0x00}, "U-format APDU of length 5"},
      {"S with data", {0x68, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, "S-format APDU of length 5"},
      {"S with bits in octet 1", {0x68, 0x04, 0x05, 0x00, 0x00, 0x00}, "unknown S-format"},
      {"S with bit 0 of octet 3", {0x68, 0x04, 0x01, 0x00, 0x01, 0x00}, "unknown S-format"},
      {"I without ASDU", {0x68, 0x04, 0x00, 0x00, 0x00, 0x00}, "I-format APDU without ASDU"},
      {"I with bit 0 of octet 3", {0x68, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00}, "bit 0 of octet 3"},
  };
  for (const Case &c : cases) {
    ApduParser p;
    p.feed(c.bytes);
    Apdu a;
    EXPECT_EQ(p.next(a), ApduParser::Status::Error) << c.what;
    EXPECT_NE(p.error().find(c.reason), std::string::npos) << c.what << ": " << p.error();
    // The stream stays refused: nothing after a bad frame is trusted.
    p.feed(encode_u(UFunction::TestFrAct));
    EXPECT_EQ(p.next(a), ApduParser::Status::Error) << c.what;
  }
  Apdu a;
  std::string err;
  EXPECT_FALSE(decode_apdu(Bytes{0x68, 0x05, 0x07, 0x00, 0x00, 0x00}, a, err));  // length octet says one more
  EXPECT_NE(err.find("length octet 5"), std::string::npos) << err;
}

TEST(Iec104Apci, ParserCutsFramesOutOfAnyChunking) {
  Bytes stream;
  const std::vector<Bytes> frames = {encode_u(UFunction::StartDtAct), encode_i(0, 0, Bytes(249, 0xAB)),
                                     encode_s(7), encode_i(1, 7, Bytes{9}), encode_u(UFunction::TestFrCon)};
  for (const Bytes &f : frames) stream.insert(stream.end(), f.begin(), f.end());
  // The stream is 6 + 255 + 6 + 7 + 6 = 280 bytes. Chunks of 5 are shorter than any frame, chunks
  // of 7 can hold the end of one frame and the start of the next, and the whole stream at once
  // must yield all five frames from a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{7}, stream.size()}) {
    ApduParser p;
    std::vector<Format> got;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - off);
      p.feed(std::span<const uint8_t>(stream.data() + off, n));
      Apdu a;
      ApduParser::Status st;
      while ((st = p.next(a)) == ApduParser::Status::Frame) got.push_back(a.format);
      ASSERT_EQ(st, ApduParser::Status::NeedMore) << p.error();
    }
    EXPECT_EQ(got, (std::vector<Format>{Format::U, Format::I, Format::S, Format::I, Format::U})) << chunk;
    EXPECT_EQ(p.buffered(), 0u);
  }
}

TEST(Iec104Apci, ParserRefusesABadHeaderBeforeTheRestArrives) {
  ApduParser p;
  Apdu a;
  p.feed(Bytes{0x68});
  EXPECT_EQ(p.next(a), ApduParser::Status::NeedMore);
  p.feed(Bytes{0x02});  // a length below 4 needs no more bytes to be refused
  EXPECT_EQ(p.next(a), ApduParser::Status::Error);
  ApduParser q;
  q.feed(Bytes{0x00});
  EXPECT_EQ(q.next(a), ApduParser::Status::Error);
}

// 32760 + 20 is 32780, which wraps to 12. The distance counts forward from the first argument to
// the second, so from 32760 to 4 it is also 12 and not a negative number.
TEST(Iec104Apci, SequenceArithmeticWraps) {
  EXPECT_EQ(seq_add(32767, 1), 0);
  EXPECT_EQ(seq_add(32760, 20), 12);
  EXPECT_EQ(seq_distance(32760, 4), 12);
  EXPECT_EQ(seq_distance(5, 5), 0);
}

}  // namespace
}  // namespace vb::iec104
