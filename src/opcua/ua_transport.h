// The opc.tcp framing: the 8-byte message header, HEL/ACK/ERR, and the
// secure-conversation chunks of the None policy (OPN with its asymmetric
// header, MSG and CLO with the token id), split to the negotiated chunk size
// and reassembled within the negotiated message size and chunk count.
// Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "opcua/ua_encoding.h"
#include "opcua/ua_status.h"

namespace vb::ua {

inline constexpr const char *kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char *kTransportProfileBinary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

struct TransportLimits {
  uint32_t receive_buffer_size = 65535;  // bytes of one chunk
  uint32_t send_buffer_size = 65535;
  uint32_t max_message_size = 64 * 1024 * 1024;  // a reassembled message, 0 = no limit
  uint32_t max_chunk_count = 0;                  // 0 = no limit
};

enum class MessageType : uint8_t { hello, acknowledge, error, reverse_hello, open, message, close, unknown };

struct MessageHeader {
  MessageType type = MessageType::unknown;
  char chunk_type = 'F';  // 'F' final, 'C' intermediate, 'A' abort
  uint32_t size = 0;      // the whole chunk, header included
};
inline constexpr std::size_t kMessageHeaderSize = 8;
// The smallest chunk size the protocol allows.
inline constexpr uint32_t kMinBufferSize = 8192;

struct HelloMessage {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
  std::string endpoint_url;
};
struct AcknowledgeMessage {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
};
struct ErrorMessage {
  StatusCode error;
  std::string reason;
};

// The header of the first complete frame in data. False when fewer than 8
// bytes are there. BadTcpMessageTypeInvalid for an unknown type or chunk
// letter, BadTcpMessageTooLarge beyond max_size, BadDecodingError below the
// header size.
bool peek_header(std::span<const uint8_t> data, MessageHeader &h, StatusCode &error,
                 uint32_t max_size);

std::vector<uint8_t> encode_hello(const HelloMessage &m);
std::vector<uint8_t> encode_acknowledge(const AcknowledgeMessage &m);
std::vector<uint8_t> encode_error(const ErrorMessage &m);
// The bodies after the 8-byte header.
StatusCode decode_hello(std::span<const uint8_t> body, HelloMessage &m);
StatusCode decode_acknowledge(std::span<const uint8_t> body, AcknowledgeMessage &m);
StatusCode decode_error(std::span<const uint8_t> body, ErrorMessage &m);

// One side's view of the negotiated sizes: what it may send and accept.
struct ChannelLimits {
  uint32_t send_chunk_size = 8192;
  uint32_t receive_chunk_size = 8192;
  uint32_t send_max_message = 0;  // 0 = no limit
  uint32_t send_max_chunks = 0;
  uint32_t receive_max_message = 0;
  uint32_t receive_max_chunks = 0;
};
// The server's side after a HEL: the ACK to send (its sizes revised down to
// the client's) and its limits. Buffer sizes below 8192 are raised to
// 8192, the protocol's minimum.
ChannelLimits negotiate_server(const TransportLimits &own, const HelloMessage &hello,
                               AcknowledgeMessage &ack);
// The client's side after an ACK.
ChannelLimits negotiate_client(const TransportLimits &own, const AcknowledgeMessage &ack);

// One decoded secure-conversation chunk.
struct Chunk {
  MessageType type = MessageType::message;
  char chunk_type = 'F';
  uint32_t channel_id = 0;
  // OPN: the asymmetric header; MSG/CLO: token_id.
  std::string security_policy_uri;
  ByteString sender_certificate;
  ByteString receiver_thumbprint;
  uint32_t token_id = 0;
  uint32_t sequence_number = 0;
  uint32_t request_id = 0;
  std::span<const uint8_t> body;  // points into the frame
};
// A whole frame (header included) of type OPN, MSG or CLO.
StatusCode decode_chunk(std::span<const uint8_t> frame, Chunk &c);

// The frames of one message. seq is the next sequence number to use and is
// advanced per chunk. BadRequestTooLarge/BadResponseTooLarge (as
// too_large) when the body needs more chunks or bytes than the limits allow.
struct ChunkSpec {
  MessageType type = MessageType::message;
  uint32_t channel_id = 0;
  uint32_t token_id = 0;  // MSG/CLO
  std::string security_policy_uri = kSecurityPolicyNone;  // OPN
  uint32_t request_id = 0;
};
// How many chunks of per_chunk body bytes a body needs (at least one), or
// too_large when that is more bytes or chunks than the limits allow.
StatusCode count_chunks(std::size_t body_size, std::size_t per_chunk, const ChannelLimits &limits,
                        StatusCode too_large, std::size_t &count);
StatusCode encode_chunks(const ChunkSpec &spec, std::span<const uint8_t> body,
                         const ChannelLimits &limits, uint32_t &seq,
                         std::vector<std::vector<uint8_t>> &frames, StatusCode too_large);

// Reassembles the chunks of messages, one request id at a time per
// message type in flight (chunks of different requests may not interleave on
// one channel with the None policy, but an abort ends one).
class Reassembler {
 public:
  explicit Reassembler(const ChannelLimits &limits) : limits_(limits) {}
  void set_limits(const ChannelLimits &l) { limits_ = l; }
  enum class Result { more, complete, aborted, error };
  // On complete, message holds the body and request_id its request.
  // On error, error holds BadTcpMessageTooLarge (size or chunk count) or
  // BadSequenceNumberInvalid (a gap); the channel must be closed.
  Result add(const Chunk &c, std::vector<uint8_t> &message, StatusCode &error);
  // Expected sequence numbers are checked from the first chunk on.
  void reset_sequence() { have_seq_ = false; }
  // Bytes held of the message in progress.
  std::size_t pending() const { return in_progress_ ? buffer_.size() : 0; }

 private:
  ChannelLimits limits_;
  std::vector<uint8_t> buffer_;
  uint32_t chunks_ = 0;
  uint32_t request_id_ = 0;
  bool in_progress_ = false;
  bool have_seq_ = false;
  uint32_t last_seq_ = 0;
};

}  // namespace vb::ua
