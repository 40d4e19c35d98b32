#include "opcua/ua_transport.h"

#include <algorithm>
#include <cstring>

namespace vb::ua {
namespace {

struct TypeName {
  MessageType type;
  char name[4];
};
constexpr TypeName kTypes[] = {
    {MessageType::hello, "HEL"},  {MessageType::acknowledge, "ACK"}, {MessageType::error, "ERR"},
    {MessageType::reverse_hello, "RHE"}, {MessageType::open, "OPN"}, {MessageType::message, "MSG"},
    {MessageType::close, "CLO"},
};

const char *type_name(MessageType t) {
  for (const auto &n : kTypes)
    if (n.type == t) return n.name;
  return "MSG";
}

// The header with a size to patch once the body is written.
void begin_frame(Writer &w, MessageType t, char chunk) {
  w.put(type_name(t), 3);
  w.put(&chunk, 1);
  encode(w, uint32_t{0});
}
std::vector<uint8_t> end_frame(Writer &w) {
  std::vector<uint8_t> out = w.take();
  const uint32_t size = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 4, &size, 4);  // little-endian hosts only, as the codec
  return out;
}

// Encoded size of the security header of one chunk.
std::size_t security_header_size(const ChunkSpec &spec) {
  if (spec.type == MessageType::open) return 4 + 4 + spec.security_policy_uri.size() + 4 + 4;
  return 4 + 4;  // channel id, token id
}

uint32_t at_least_min(uint32_t v) { return std::max(v, kMinBufferSize); }
uint32_t min_nonzero(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

bool peek_header(std::span<const uint8_t> data, MessageHeader &h, StatusCode &error,
                 uint32_t max_size) {
  error = status::Good;
  if (data.size() < kMessageHeaderSize) return false;
  h.type = MessageType::unknown;
  for (const auto &n : kTypes)
    if (std::memcmp(data.data(), n.name, 3) == 0) h.type = n.type;
  h.chunk_type = static_cast<char>(data[3]);
  std::memcpy(&h.size, data.data() + 4, 4);
  if (h.type == MessageType::unknown ||
      (h.chunk_type != 'F' && h.chunk_type != 'C' && h.chunk_type != 'A'))
    error = status::BadTcpMessageTypeInvalid;
  else if (h.size < kMessageHeaderSize)
    error = status::BadDecodingError;
  else if (max_size != 0 && h.size > max_size)
    error = status::BadTcpMessageTooLarge;
  return true;
}

std::vector<uint8_t> encode_hello(const HelloMessage &m) {
  Writer w;
  begin_frame(w, MessageType::hello, 'F');
  encode(w, m.protocol_version);
  encode(w, m.receive_buffer_size);
  encode(w, m.send_buffer_size);
  encode(w, m.max_message_size);
  encode(w, m.max_chunk_count);
  encode(w, m.endpoint_url);
  return end_frame(w);
}

std::vector<uint8_t> encode_acknowledge(const AcknowledgeMessage &m) {
  Writer w;
  begin_frame(w, MessageType::acknowledge, 'F');
  encode(w, m.protocol_version);
  encode(w, m.receive_buffer_size);
  encode(w, m.send_buffer_size);
  encode(w, m.max_message_size);
  encode(w, m.max_chunk_count);
  return end_frame(w);
}

std::vector<uint8_t> encode_error(const ErrorMessage &m) {
  Writer w;
  begin_frame(w, MessageType::error, 'F');
  encode(w, m.error);
  encode(w, m.reason);
  return end_frame(w);
}

StatusCode decode_hello(std::span<const uint8_t> body, HelloMessage &m) {
  DecodeLimits lim;
  lim.max_string_length = 4096;  // the endpoint URL
  Reader r(body, lim);
  StatusCode s;
  for (uint32_t *f : {&m.protocol_version, &m.receive_buffer_size, &m.send_buffer_size,
                      &m.max_message_size, &m.max_chunk_count})
    if ((s = decode(r, *f)) != status::Good) return s;
  if ((s = decode(r, m.endpoint_url)) != status::Good) return s;
  return status::Good;
}

StatusCode decode_acknowledge(std::span<const uint8_t> body, AcknowledgeMessage &m) {
  Reader r(body);
  StatusCode s;
  for (uint32_t *f : {&m.protocol_version, &m.receive_buffer_size, &m.send_buffer_size,
                      &m.max_message_size, &m.max_chunk_count})
    if ((s = decode(r, *f)) != status::Good) return s;
  return status::Good;
}

StatusCode decode_error(std::span<const uint8_t> body, ErrorMessage &m) {
  DecodeLimits lim;
  lim.max_string_length = 4096;
  Reader r(body, lim);
  StatusCode s = decode(r, m.error);
  if (s != status::Good) return s;
  return decode(r, m.reason);
}

ChannelLimits negotiate_server(const TransportLimits &own, const HelloMessage &hello,
                               AcknowledgeMessage &ack) {
  ack.protocol_version = 0;
  ack.receive_buffer_size = at_least_min(std::min(own.receive_buffer_size, hello.send_buffer_size));
  ack.send_buffer_size = at_least_min(std::min(own.send_buffer_size, hello.receive_buffer_size));
  ack.max_message_size = own.max_message_size;
  ack.max_chunk_count = own.max_chunk_count;
  ChannelLimits l;
  l.send_chunk_size = ack.send_buffer_size;
  l.receive_chunk_size = ack.receive_buffer_size;
  l.send_max_message = hello.max_message_size;
  l.send_max_chunks = hello.max_chunk_count;
  l.receive_max_message = own.max_message_size;
  l.receive_max_chunks = own.max_chunk_count;
  return l;
}

ChannelLimits negotiate_client(const TransportLimits &own, const AcknowledgeMessage &ack) {
  ChannelLimits l;
  l.send_chunk_size = at_least_min(min_nonzero(own.send_buffer_size, ack.receive_buffer_size));
  l.receive_chunk_size = at_least_min(min_nonzero(own.receive_buffer_size, ack.send_buffer_size));
  l.send_max_message = ack.max_message_size;
  l.send_max_chunks = ack.max_chunk_count;
  l.receive_max_message = own.max_message_size;
  l.receive_max_chunks = own.max_chunk_count;
  return l;
}

StatusCode decode_chunk(std::span<const uint8_t> frame, Chunk &c) {
  MessageHeader h;
  StatusCode err;
  if (!peek_header(frame, h, err, 0)) return status::BadDecodingError;
  if (err != status::Good) return err;
  if (h.size != frame.size()) return status::BadDecodingError;
  if (h.type != MessageType::open && h.type != MessageType::message && h.type != MessageType::close)
    return status::BadTcpMessageTypeInvalid;
  c.type = h.type;
  c.chunk_type = h.chunk_type;
  DecodeLimits lim;
  lim.max_string_length = 64 * 1024;  // certificates and policy URIs
  Reader r(frame.subspan(kMessageHeaderSize), lim);
  StatusCode s = decode(r, c.channel_id);
  if (s != status::Good) return s;
  if (h.type == MessageType::open) {
    if ((s = decode(r, c.security_policy_uri)) != status::Good) return s;
    if ((s = decode(r, c.sender_certificate)) != status::Good) return s;
    if ((s = decode(r, c.receiver_thumbprint)) != status::Good) return s;
  } else if ((s = decode(r, c.token_id)) != status::Good) {
    return s;
  }
  if ((s = decode(r, c.sequence_number)) != status::Good) return s;
  if ((s = decode(r, c.request_id)) != status::Good) return s;
  c.body = frame.subspan(kMessageHeaderSize + r.position());
  return status::Good;
}

StatusCode count_chunks(std::size_t body_size, std::size_t per_chunk, const ChannelLimits &limits,
                        StatusCode too_large, std::size_t &count) {
  count = body_size == 0 ? 1 : (body_size + per_chunk - 1) / per_chunk;
  if ((limits.send_max_message != 0 && body_size > limits.send_max_message) ||
      (limits.send_max_chunks != 0 && count > limits.send_max_chunks))
    return too_large;
  return status::Good;
}

StatusCode encode_chunks(const ChunkSpec &spec, std::span<const uint8_t> body,
                         const ChannelLimits &limits, uint32_t &seq,
                         std::vector<std::vector<uint8_t>> &frames, StatusCode too_large) {
  frames.clear();
  const std::size_t header = kMessageHeaderSize + security_header_size(spec) + 8;
  if (limits.send_chunk_size <= header) return status::BadInternalError;
  const std::size_t per_chunk = limits.send_chunk_size - header;
  std::size_t count = 0;
  if (StatusCode s = count_chunks(body.size(), per_chunk, limits, too_large, count); s != status::Good)
    return s;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * per_chunk;
    const std::size_t n = std::min(per_chunk, body.size() - std::min(off, body.size()));
    Writer w;
    begin_frame(w, spec.type, i + 1 == count ? 'F' : 'C');
    encode(w, spec.channel_id);
    if (spec.type == MessageType::open) {
      encode(w, spec.security_policy_uri);
      encode(w, int32_t{-1});  // no sender certificate
      encode(w, int32_t{-1});  // no receiver thumbprint
    } else {
      encode(w, spec.token_id);
    }
    encode(w, seq);
    // Sequence numbers wrap before 2^32 - 1024 to a small value.
    seq = seq >= 4294966271u ? 1 : seq + 1;
    encode(w, spec.request_id);
    if (n) w.put(body.data() + off, n);
    frames.push_back(end_frame(w));
  }
  return status::Good;
}

Reassembler::Result Reassembler::add(const Chunk &c, std::vector<uint8_t> &message,
                                     StatusCode &error) {
  error = status::Good;
  if (have_seq_) {
    const bool wrapped = last_seq_ >= 4294966271u && c.sequence_number < 1024;
    if (c.sequence_number != last_seq_ + 1 && !wrapped) {
      error = status::BadSequenceNumberInvalid;
      return Result::error;
    }
  }
  have_seq_ = true;
  last_seq_ = c.sequence_number;
  if (c.chunk_type == 'A') {
    const bool mine = in_progress_ && c.request_id == request_id_;
    if (mine) {
      in_progress_ = false;
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    request_id_ = c.request_id;
    return Result::aborted;
  }
  if (!in_progress_) {
    in_progress_ = true;
    request_id_ = c.request_id;
    chunks_ = 0;
    buffer_.clear();
  } else if (c.request_id != request_id_) {
    error = status::BadTcpMessageTypeInvalid;
    return Result::error;
  }
  ++chunks_;
  if ((limits_.receive_max_chunks != 0 && chunks_ > limits_.receive_max_chunks) ||
      (limits_.receive_max_message != 0 &&
       buffer_.size() + c.body.size() > limits_.receive_max_message)) {
    error = status::BadTcpMessageTooLarge;
    in_progress_ = false;
    buffer_.clear();
    return Result::error;
  }
  buffer_.insert(buffer_.end(), c.body.begin(), c.body.end());
  if (c.chunk_type == 'C') return Result::more;
  in_progress_ = false;
  message = std::move(buffer_);
  buffer_ = {};
  return Result::complete;
}

}  // namespace vb::ua
