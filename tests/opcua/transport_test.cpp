// The opc.tcp framing: negotiation, chunking and reassembly within limits,
// sequence numbers, aborts and broken headers.
#include <gtest/gtest.h>

#include <numeric>

#include "opcua/ua_transport.h"

using namespace vb::ua;

namespace {

// Byte i holds i mod 256, since the uint8_t counter wraps from 255 to 0. A full message chunk
// carries 8168 bytes, which is no multiple of 256, so the second chunk starts at value 232 and
// swapped or repeated chunks change the result.
std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

// Gives both directions the same figures. A max of 0 means no limit: limits(8192) alone lets a
// body of 5 MiB through.
ChannelLimits limits(uint32_t chunk, uint32_t max_message = 0, uint32_t max_chunks = 0) {
  ChannelLimits l;
  l.send_chunk_size = l.receive_chunk_size = chunk;
  l.send_max_message = l.receive_max_message = max_message;
  l.send_max_chunks = l.receive_max_chunks = max_chunks;
  return l;
}

// Splits body into chunks and feeds them back; the reassembled message.
std::vector<uint8_t> round_trip(MessageType type, const std::vector<uint8_t> &body, const ChannelLimits &l,
                                std::size_t &chunks) {
  ChunkSpec spec;
  spec.type = type;
  // The three ids differ from each other, so a header field written to or read from the wrong
  // place fails the checks below.
  spec.channel_id = 5;
  spec.token_id = 9;
  spec.request_id = 77;
  uint32_t seq = 1;
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_EQ(encode_chunks(spec, body, l, seq, frames, status::BadRequestTooLarge), status::Good);
  chunks = frames.size();
  Reassembler r(l);
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_LE(frames[i].size(), l.send_chunk_size);
    Chunk c;
    EXPECT_EQ(decode_chunk(frames[i], c), status::Good);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.channel_id, 5u);
    // Numbering starts at the seq of 1 set above and rises by one per chunk, so frame 0 carries 1
    // and frame 1 carries 2.
    EXPECT_EQ(c.sequence_number, i + 1);
    EXPECT_EQ(c.request_id, 77u);
    // An OPN chunk has the asymmetric security header, which holds no token id, so there is
    // nothing to compare for that type.
    if (type != MessageType::open) {
      EXPECT_EQ(c.token_id, 9u);
    }
    // Only the last frame is final ('F'); those before it are 'C'. An empty body still gives one
    // frame, which is then the final one.
    EXPECT_EQ(c.chunk_type, i + 1 == frames.size() ? 'F' : 'C');
    StatusCode err;
    const auto res = r.add(c, out, err);
    EXPECT_EQ(res, i + 1 == frames.size() ? Reassembler::Result::complete : Reassembler::Result::more);
  }
  return out;
}

}  // namespace

TEST(UaTransport, NegotiationTakesTheSmallerSizesAndTheProtocolMinimum) {
  TransportLimits own;
  own.receive_buffer_size = own.send_buffer_size = 65535;
  own.max_message_size = 1 << 24;
  own.max_chunk_count = 0;
  HelloMessage hello;
  hello.receive_buffer_size = 16384;
  hello.send_buffer_size = 8000;  // below the minimum: raised
  hello.max_message_size = 1 << 20;
  hello.max_chunk_count = 64;
  AcknowledgeMessage ack;
  // Sizes are matched crosswise: what the server receives is bounded by what the client sends.
  // Receiving gives min(65535, 8000) = 8000, raised to 8192; sending gives min(65535, 16384) =
  // 16384.
  ChannelLimits s = negotiate_server(own, hello, ack);
  EXPECT_EQ(ack.receive_buffer_size, 8192u);
  EXPECT_EQ(ack.send_buffer_size, 16384u);
  // The acknowledge announces the server's own message limit, while the limits it keeps for
  // sending take the client's smaller 1 << 20 and its 64 chunks.
  EXPECT_EQ(ack.max_message_size, 1u << 24);
  EXPECT_EQ(s.send_chunk_size, 16384u);
  EXPECT_EQ(s.receive_chunk_size, 8192u);
  EXPECT_EQ(s.send_max_message, 1u << 20);
  EXPECT_EQ(s.send_max_chunks, 64u);

  ChannelLimits c = negotiate_client(own, ack);
  EXPECT_EQ(c.send_chunk_size, 8192u);      // what the server receives
  EXPECT_EQ(c.receive_chunk_size, 16384u);  // what the server sends
  EXPECT_EQ(c.send_max_message, 1u << 24);
  EXPECT_EQ(c.receive_max_message, 1u << 24);

  // HEL and ACK survive their own encoding.
  hello.endpoint_url = "opc.tcp://127.0.0.1:4840";
  const auto bytes = encode_hello(hello);
  HelloMessage back;
  // decode_hello takes the body alone, so the 8 bytes of message header (type, chunk type, size)
  // are skipped first.
  ASSERT_EQ(decode_hello(std::span<const uint8_t>(bytes).subspan(8), back), status::Good);
  EXPECT_EQ(back.endpoint_url, hello.endpoint_url);
  EXPECT_EQ(back.max_chunk_count, 64u);
}

TEST(UaTransport, MessagesSplitAndReassembleAtEverySize) {
  const ChannelLimits l = limits(8192);
  // Largest body that fits one chunk: 8192 - 24 = 8168 bytes for a message, and 8192 - 79 = 8113
  // for an open, whose headers are longer. One byte more must start a second chunk.
  const std::size_t per_msg = 8192 - 24, per_opn = 8192 - (8 + 4 + 4 + 47 + 8 + 8);
  struct Case {
    MessageType type;
    std::size_t size, chunks;
  } cases[] = {
      {MessageType::message, 0, 1},
      {MessageType::message, 1, 1},
      {MessageType::message, per_msg, 1},
      {MessageType::message, per_msg + 1, 2},
      {MessageType::message, 5 * 1024 * 1024, (5 * 1024 * 1024 + per_msg - 1) / per_msg},
      {MessageType::open, per_opn, 1},
      {MessageType::open, per_opn + 1, 2},
      {MessageType::close, 10, 1},
  };
  // The expected count for the 5 MiB body is rounded up: (5242880 + 8167) / 8168 = 642.
  for (const auto &c : cases) {
    const auto body = pattern(c.size);
    std::size_t chunks = 0;
    EXPECT_EQ(round_trip(c.type, body, l, chunks), body) << c.size;
    EXPECT_EQ(chunks, c.chunks) << c.size;
  }
}

TEST(UaTransport, LimitsRefuseOversizedMessagesBothWays) {
  ChunkSpec spec;
  uint32_t seq = 1;
  std::vector<std::vector<uint8_t>> frames;
  const auto body = pattern(20000);
  // 20000 bytes need three chunks (8168 + 8168 + 3664), one more than the two allowed. The refusal
  // is the status passed as last argument, so the caller chooses between the request and the
  // response code.
  EXPECT_EQ(encode_chunks(spec, body, limits(8192, 0, 2), seq, frames, status::BadResponseTooLarge),
            status::BadResponseTooLarge);
  // Here the number of chunks is unlimited and the body itself is over the 10000 bytes.
  EXPECT_EQ(encode_chunks(spec, body, limits(8192, 10000), seq, frames, status::BadRequestTooLarge),
            status::BadRequestTooLarge);

  struct Case {
    ChannelLimits receive;
  } cases[] = {{limits(8192, 10000)}, {limits(8192, 0, 2)}};
  for (const auto &c : cases) {
    seq = 1;
    // The sender has no message limits here, so the refusal below can only come from the receiving
    // side.
    ASSERT_EQ(encode_chunks(spec, body, limits(8192), seq, frames, status::BadRequestTooLarge), status::Good);
    Reassembler r(c.receive);
    std::vector<uint8_t> out;
    StatusCode err;
    Reassembler::Result res = Reassembler::Result::more;
    for (const auto &f : frames) {
      Chunk ch;
      ASSERT_EQ(decode_chunk(f, ch), status::Good);
      res = r.add(ch, out, err);
      // Stops at the first result that is not "more". With the byte limit the second chunk already
      // brings the total to 16336, over 10000; with the chunk limit the third is one too many.
      if (res != Reassembler::Result::more) break;
    }
    EXPECT_EQ(res, Reassembler::Result::error);
    EXPECT_EQ(err, status::BadTcpMessageTooLarge);
  }
}

TEST(UaTransport, SequenceGapsAreRefusedAndAnAbortDropsTheMessage) {
  const ChannelLimits l = limits(8192);
  ChunkSpec spec;
  spec.request_id = 3;
  uint32_t seq = 10;
  std::vector<std::vector<uint8_t>> frames;
  ASSERT_EQ(encode_chunks(spec, pattern(20000), l, seq, frames, status::BadRequestTooLarge), status::Good);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<Chunk> chunks(3);
  // The chunks carry sequence numbers 10, 11 and 12, and the last is final. The cases below
  // reorder or alter copies of them.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(decode_chunk(frames[i], chunks[i]), status::Good);

  Reassembler gap(l);
  std::vector<uint8_t> out;
  StatusCode err;
  // A fresh reassembler accepts 10 as its first number; what counts is that the following ones
  // continue from there.
  EXPECT_EQ(gap.add(chunks[0], out, err), Reassembler::Result::more);
  EXPECT_EQ(gap.add(chunks[2], out, err), Reassembler::Result::error);
  EXPECT_EQ(err, status::BadSequenceNumberInvalid);

  // An abort chunk ends the message in progress; the next one arrives whole.
  Reassembler ab(l);
  EXPECT_EQ(ab.add(chunks[0], out, err), Reassembler::Result::more);
  // The abort keeps number 11, so the sequence stays unbroken and number 12 is accepted after it.
  Chunk abort = chunks[1];
  abort.chunk_type = 'A';
  EXPECT_EQ(ab.add(abort, out, err), Reassembler::Result::aborted);
  Chunk single = chunks[2];
  single.request_id = 4;
  EXPECT_EQ(ab.add(single, out, err), Reassembler::Result::complete);
  // Only the 3664 bytes of the last chunk may come out; the 8168 bytes gathered before the abort
  // must not be in front of them.
  EXPECT_EQ(out.size(), chunks[2].body.size());

  // Sequence numbers wrap below 1024 after 4294966271.
  Reassembler wrap(l);
  Chunk a = chunks[2], b = chunks[2];
  // This number is 19 past 4294966271, so a following number of 1 counts as a wrap and not as a
  // gap. Both chunks are final, so each completes a message by itself.
  a.sequence_number = 4294966290u;
  b.sequence_number = 1;
  EXPECT_EQ(wrap.add(a, out, err), Reassembler::Result::complete);
  EXPECT_EQ(wrap.add(b, out, err), Reassembler::Result::complete);
}

TEST(UaTransport, BrokenHeadersAreNamed) {
  struct Case {
    std::vector<uint8_t> bytes;
    // True means that the eight header bytes are there, not that they are valid: a broken header
    // also gives true, with the reason in error.
    bool complete;
    StatusCode error;
  } cases[] = {
      {{'M', 'S', 'G'}, false, status::Good},
      {{'M', 'S', 'G', 'F', 24, 0, 0, 0}, true, status::Good},
      {{'M', 'S', 'X', 'F', 24, 0, 0, 0}, true, status::BadTcpMessageTypeInvalid},
      {{'M', 'S', 'G', 'Z', 24, 0, 0, 0}, true, status::BadTcpMessageTypeInvalid},
      {{'M', 'S', 'G', 'F', 4, 0, 0, 0}, true, status::BadDecodingError},
      {{'M', 'S', 'G', 'F', 0, 0, 1, 0}, true, status::BadTcpMessageTooLarge},
  };
  for (const auto &c : cases) {
    MessageHeader h;
    StatusCode err;
    // The size is little-endian, so the bytes 0, 0, 1, 0 mean 65536, one over the limit of 65535
    // given here. A size of 4 is less than the header itself.
    EXPECT_EQ(peek_header(c.bytes, h, err, 65535), c.complete);
    if (c.complete) {
      EXPECT_EQ(err, c.error) << status_text(err);
    }
  }
  // A chunk whose header size disagrees with the frame, or is cut short.
  ChunkSpec spec;
  uint32_t seq = 1;
  std::vector<std::vector<uint8_t>> frames;
  ASSERT_EQ(encode_chunks(spec, pattern(10), limits(8192), seq, frames, status::BadRequestTooLarge), status::Good);
  Chunk c;
  auto cut = frames[0];
  // The frame is 24 + 10 = 34 bytes long and its header still says so after the cut to 20.
  cut.resize(20);
  EXPECT_EQ(decode_chunk(cut, c), status::BadDecodingError);
  // Byte 4 is the low byte of the size; the higher ones are 0 for so small a frame. Header and
  // length now agree on 20, which leaves the 24 bytes of headers incomplete.
  cut[4] = 20;
  EXPECT_EQ(decode_chunk(cut, c), status::BadDecodingError);  // too short for its headers
}
