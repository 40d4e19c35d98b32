// What the tests' hand-made clients share (None policy): a request as the
// bytes of its chunks, the service result of an answer, and Link, one
// opc.tcp connection fed straight into a server.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "opcua/ua_server.h"
#include "opcua/ua_transport.h"

namespace vb::test {

// The chunks of one request; seq is the next sequence number.
template <class Req>
std::vector<uint8_t> request_bytes(ua::MessageType type, const Req &req, uint32_t channel, uint32_t token,
                                   uint32_t request_id, uint32_t &seq) {
  ua::Writer w;
  ua::encode_message(w, req);
  ua::ChunkSpec spec;
  spec.type = type;
  spec.channel_id = channel;
  spec.token_id = token;
  spec.request_id = request_id;
  ua::ChannelLimits l;
  l.send_chunk_size = 65535;
  std::vector<std::vector<uint8_t>> frames;
  ua::encode_chunks(spec, w.take(), l, seq, frames, ua::status::BadRequestTooLarge);
  std::vector<uint8_t> all;
  for (const auto &f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// The service result of an answer's body (type id, then the response or a
// ServiceFault); resp holds the response when Good.
template <class Resp>
ua::StatusCode answer_status(std::span<const uint8_t> body, Resp &resp) {
  ua::Reader r(body);
  ua::NodeId type;
  if (ua::decode(r, type) != ua::status::Good) return ua::status::BadDecodingError;
  if (type == ua::ns0_id(ua::ServiceFault::kBinaryId)) {
    ua::ServiceFault f;
    ua::decode(r, f);
    return f.response_header.service_result;
  }
  if (ua::decode(r, resp) != ua::status::Good) return ua::status::BadDecodingError;
  return resp.response_header.service_result;
}

// One opc.tcp connection fed straight into the server, from peer_address.
class Link {
 public:
  explicit Link(ua::Server &srv, std::string peer_address = "")
      : srv_(srv), conn_(srv.open_loopback(std::move(peer_address))) {
    ua::HelloMessage h;
    h.receive_buffer_size = h.send_buffer_size = 65535;
    h.endpoint_url = "opc.tcp://loopback:4840";
    std::vector<uint8_t> out;
    srv_.feed(*conn_, ua::encode_hello(h), out);
    ua::OpenSecureChannelRequest o;
    o.security_mode = ua::MessageSecurityMode::none;
    o.requested_lifetime = 600000;
    out = send(ua::MessageType::open, o);
    // OPN: header, channel id, policy uri, two null byte strings, sequence
    // header, then the body.
    if (out.size() > 12) std::memcpy(&channel_, out.data() + 8, 4);
    ua::Reader r(std::span<const uint8_t>(out).subspan(
        std::min(out.size(), 8 + 4 + 4 + std::strlen(ua::kSecurityPolicyNone) + 8 + 8)));
    ua::NodeId type;
    ua::OpenSecureChannelResponse resp;
    if (ua::decode(r, type) == ua::status::Good && ua::decode(r, resp) == ua::status::Good)
      token_id_ = resp.security_token.token_id;
  }

  // The service result of one request; resp holds the response when Good.
  // BadConnectionClosed when no answer came.
  template <class Req, class Resp>
  ua::StatusCode call(Req req, Resp &resp, const ua::NodeId &token = {}) {
    req.request_header.authentication_token = token;
    req.request_header.request_handle = ++handle_;
    return answer(send(ua::MessageType::message, req), resp);
  }
  // The answer the server sends when fed nothing (one it held back).
  template <class Resp>
  ua::StatusCode collect(Resp &resp) {
    std::vector<uint8_t> out;
    srv_.feed(*conn_, {}, out);
    return answer(out, resp);
  }

  ua::NodeId create() {
    ua::CreateSessionRequest cs;
    cs.session_name = "link";
    cs.requested_session_timeout = 600000;
    ua::CreateSessionResponse resp;
    return call(cs, resp) == ua::status::Good ? resp.authentication_token : ua::NodeId{};
  }

  ua::StatusCode activate(const ua::NodeId &token, const std::string &user = "", const std::string &password = "") {
    ua::ActivateSessionRequest a;
    if (!user.empty()) {
      ua::UserNameIdentityToken u;
      u.policy_id = "username";
      u.user_name = user;
      u.password = ua::ByteString::from_string(password);
      a.user_identity_token = ua::to_extension(u);
    }
    ua::ActivateSessionResponse resp;
    return call(a, resp, token);
  }

  ua::StatusCode read(const ua::NodeId &token) {
    ua::ReadRequest r;
    ua::ReadValueId rv;
    rv.node_id = ua::ns0_id(ua::ns0::Server_ServerStatus_State);
    rv.attribute_id = static_cast<uint32_t>(ua::AttributeId::value);
    r.nodes_to_read = {rv};
    ua::ReadResponse resp;
    return call(r, resp, token);
  }

 private:
  template <class Req>
  std::vector<uint8_t> send(ua::MessageType t, const Req &req) {
    std::vector<uint8_t> out;
    const uint32_t id = seq_;
    srv_.feed(*conn_, request_bytes(t, req, channel_, token_id_, id, seq_), out);
    return out;
  }
  template <class Resp>
  static ua::StatusCode answer(const std::vector<uint8_t> &out, Resp &resp) {
    if (out.size() < 24) return ua::status::BadConnectionClosed;
    return answer_status(std::span<const uint8_t>(out).subspan(24), resp);
  }

  ua::Server &srv_;
  ua::Server::ConnectionPtr conn_;
  uint32_t channel_ = 0, token_id_ = 0, seq_ = 1, handle_ = 0;
};

}  // namespace vb::test
