// One opc.tcp connection to a server on loopback over a real socket, spoken
// by hand on SecurityPolicy None: HEL/ACK and OPN on construction, then
// message bodies the test builds itself (a request's encoding id and its
// fields, well-formed or not), sent in chunks of the negotiated size.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "opcua/ua_address_space.h"
#include "opcua/ua_services.h"
#include "opcua/ua_transport.h"

namespace vb::test {

class RawChannel {
 public:
  explicit RawChannel(uint16_t port) {
    if (!handshake(port)) close_fd();
  }
  ~RawChannel() { close_fd(); }
  RawChannel(const RawChannel &) = delete;
  RawChannel &operator=(const RawChannel &) = delete;

  bool open() const { return fd_ >= 0; }

  // The frames of one message body, built ahead so that sending it costs
  // no more memory than the socket's own.
  std::vector<std::vector<uint8_t>> frames(std::span<const uint8_t> body, ua::MessageType t = ua::MessageType::message) {
    ua::ChunkSpec spec;
    spec.type = t;
    spec.channel_id = channel_id_;
    spec.token_id = token_id_;
    spec.security_policy_uri = ua::kSecurityPolicyNone;
    spec.request_id = ++request_id_;
    std::vector<std::vector<uint8_t>> out;
    ua::encode_chunks(spec, body, limits_, seq_, out, ua::status::BadRequestTooLarge);
    return out;
  }

  // Sends the frames and reads the answer: Good with the response body, or
  // the ERR's status (BadConnectionClosed when the server closed silently).
  ua::StatusCode send(const std::vector<std::vector<uint8_t>> &fs, std::vector<uint8_t> &body) {
    body.clear();
    for (const auto &f : fs)
      if (!send_all(f)) return ua::status::BadConnectionClosed;
    for (;;) {
      ua::MessageHeader h;
      std::vector<uint8_t> frame;
      if (!read_frame(h, frame)) return ua::status::BadConnectionClosed;
      if (h.type == ua::MessageType::error) {
        ua::ErrorMessage em;
        ua::decode_error(std::span<const uint8_t>(frame).subspan(ua::kMessageHeaderSize), em);
        close_fd();
        return em.error;
      }
      // Header, channel id, the security header, the sequence header.
      std::size_t off = ua::kMessageHeaderSize + 4;
      if (h.type == ua::MessageType::open)
        off += 4 + std::strlen(ua::kSecurityPolicyNone) + 4 + 4;
      else
        off += 4;
      off += 8;
      if (frame.size() < off) return ua::status::BadDecodingError;
      body.insert(body.end(), frame.begin() + static_cast<std::ptrdiff_t>(off), frame.end());
      if (h.chunk_type == 'F') return ua::status::Good;
    }
  }

  ua::StatusCode exchange(ua::MessageType t, std::span<const uint8_t> body, std::vector<uint8_t> &reply) {
    return send(frames(body, t), reply);
  }

  // The service result of a response body: a ServiceFault's, or resp's
  // own when it decodes as Resp.
  template <class Resp>
  static ua::StatusCode result_of(std::span<const uint8_t> body, Resp &resp) {
    ua::Reader r(body);
    ua::NodeId type;
    if (ua::decode(r, type) != ua::status::Good) return ua::status::BadDecodingError;
    if (type == ua::ns0_id(ua::ServiceFault::kBinaryId)) {
      ua::ServiceFault f;
      if (ua::decode(r, f) != ua::status::Good) return ua::status::BadDecodingError;
      return f.response_header.service_result;
    }
    if (type != ua::ns0_id(Resp::kBinaryId) || ua::decode(r, resp) != ua::status::Good)
      return ua::status::BadDecodingError;
    return resp.response_header.service_result;
  }

  // One well-formed request on the session (if any).
  template <class Req, class Resp>
  ua::StatusCode call(Req req, Resp &resp) {
    req.request_header.authentication_token = token;
    req.request_header.request_handle = ++handle_;
    ua::Writer w;
    ua::encode_message(w, req);
    std::vector<uint8_t> reply;
    const ua::StatusCode s = exchange(ua::MessageType::message, w.bytes(), reply);
    return s == ua::status::Good ? result_of(reply, resp) : s;
  }

  // CreateSession and ActivateSession with a user name; token is the
  // session's afterwards.
  ua::StatusCode login(const std::string &user, const std::string &password) {
    ua::CreateSessionRequest cs;
    cs.session_name = "raw";
    cs.requested_session_timeout = 600000;
    ua::CreateSessionResponse created;
    ua::StatusCode s = call(cs, created);
    if (s != ua::status::Good) return s;
    token = created.authentication_token;
    ua::ActivateSessionRequest a;
    ua::UserNameIdentityToken u;
    u.policy_id = "username";
    u.user_name = user;
    u.password = ua::ByteString::from_string(password);
    a.user_identity_token = ua::to_extension(u);
    ua::ActivateSessionResponse activated;
    return call(a, activated);
  }

  // A Read of the server's state: Good when the server serves.
  ua::StatusCode read_state() {
    ua::ReadRequest r;
    ua::ReadValueId rv;
    rv.node_id = ua::ns0_id(ua::ns0::Server_ServerStatus_State);
    rv.attribute_id = static_cast<uint32_t>(ua::AttributeId::value);
    r.nodes_to_read = {rv};
    ua::ReadResponse resp;
    ua::StatusCode s = call(r, resp);
    if (s == ua::status::Good && (resp.results.size() != 1 || !resp.results[0].value)) s = ua::status::BadUnexpectedError;
    return s;
  }

  // A request header of the session, for bodies built by hand.
  ua::RequestHeader header() {
    ua::RequestHeader h;
    h.authentication_token = token;
    h.request_handle = ++handle_;
    h.timeout_hint = 30000;
    return h;
  }

  ua::NodeId token;

 private:
  // HEL/ACK and OPN on a new socket.
  bool handshake(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    ua::HelloMessage h;
    h.receive_buffer_size = h.send_buffer_size = 65535;
    h.endpoint_url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    std::vector<uint8_t> ack;
    ua::MessageHeader ah;
    if (!send_all(ua::encode_hello(h)) || !read_frame(ah, ack) || ah.type != ua::MessageType::acknowledge)
      return false;
    ua::AcknowledgeMessage am;
    if (ua::decode_acknowledge(std::span<const uint8_t>(ack).subspan(ua::kMessageHeaderSize), am) != ua::status::Good)
      return false;
    limits_.send_chunk_size = am.receive_buffer_size;
    ua::OpenSecureChannelRequest o;
    o.security_mode = ua::MessageSecurityMode::none;
    o.requested_lifetime = 600000;
    ua::Writer w;
    ua::encode_message(w, o);
    std::vector<uint8_t> reply;
    ua::OpenSecureChannelResponse resp;
    if (exchange(ua::MessageType::open, w.bytes(), reply) != ua::status::Good || !parse(reply, resp)) return false;
    channel_id_ = resp.security_token.channel_id;
    token_id_ = resp.security_token.token_id;
    return true;
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_all(std::span<const uint8_t> b) {
    while (fd_ >= 0 && !b.empty()) {
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // n bytes within a generous deadline.
  bool recv_all(uint8_t *p, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd_ >= 0 && n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return n == 0;
  }

  // One whole frame, its header included.
  bool read_frame(ua::MessageHeader &h, std::vector<uint8_t> &frame) {
    frame.assign(ua::kMessageHeaderSize, 0);
    ua::StatusCode e;
    if (!recv_all(frame.data(), frame.size()) || !ua::peek_header(frame, h, e, 0) || e != ua::status::Good)
      return false;
    frame.resize(h.size);
    return recv_all(frame.data() + ua::kMessageHeaderSize, h.size - ua::kMessageHeaderSize);
  }

  template <class Resp>
  static bool parse(std::span<const uint8_t> body, Resp &resp) {
    return result_of(body, resp) == ua::status::Good;
  }

  int fd_ = -1;
  ua::ChannelLimits limits_;
  uint32_t channel_id_ = 0, token_id_ = 0, seq_ = 1, request_id_ = 0, handle_ = 0;
};

}  // namespace vb::test
