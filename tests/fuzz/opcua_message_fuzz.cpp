// The server's message path after HEL: every input opens a connection (HEL,
// OPN, ActivateSession of one long-lived session) and then feeds bytes in
// one of three ways, chosen by the first byte:
//   0: raw bytes, as frames or garbage;
//   1: each piece (2-byte length, then bytes) wrapped in a MSG chunk of the
//      open channel, so the service decoders see arbitrary bodies;
//   2: as 1, but each piece starts with a known request type and a valid
//      request header of the session, so the services themselves run;
//   3: as 1, but each piece is a known request type followed by the input
//      as header and body, so the header decoding and the session check
//      that come before any body is decoded see arbitrary headers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "opcua/ua_server.h"

using namespace vb::ua;

namespace {

struct Harness {
  std::unique_ptr<Server> server;
  NodeId token;
  uint32_t channel_id = 0, token_id = 0;

  Harness() {
    ServerConfig cfg;
    cfg.port = 0;
    cfg.log = [](int, const std::string &) {};
    cfg.limits.max_message_size = 1 << 20;
    struct Open : AccessControl {
      bool allow_anonymous() const override { return true; }
    };
    server = std::make_unique<Server>(cfg, std::make_shared<Open>());
    Server::ObjectSpec o;
    o.id = NodeId::string(1, "Obj");
    o.browse_name = {1, "Obj"};
    server->add_object(o, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes));
    Server::VariableSpec v;
    v.id = NodeId::string(1, "Var");
    v.browse_name = {1, "Var"};
    v.data_type = ns0_id(ns0::Double);
    v.access_level = 3;
    v.value = Variant::scalar(1.0);
    server->add_variable(v, o.id, ns0_id(ns0::HasComponent));
    Server::MethodSpec m;
    m.id = NodeId::string(1, "M");
    m.browse_name = {1, "M"};
    Argument a;
    a.name = "s";
    a.data_type = ns0_id(ns0::String);
    m.input_arguments = {a};
    m.handler = [](const SessionInfo &, const NodeId &, const NodeId &, void *,
                   const std::vector<Variant> &, std::vector<Variant> &) { return status::Good; };
    server->add_method(m, o.id, ns0_id(ns0::HasComponent));
    // One session for every input.
    auto c = open();
    CreateSessionRequest cs;
    cs.requested_session_timeout = 1e9;
    std::vector<uint8_t> out;
    send(*c, MessageType::message, body_of(cs), out);
    // The response: the frame header (24 bytes of MSG), the type id, then
    // the response; decode it to learn the token.
    Reader r(std::span<const uint8_t>(out).subspan(24));
    NodeId type;
    CreateSessionResponse resp;
    if (decode(r, type) == status::Good && decode(r, resp) == status::Good) token = resp.authentication_token;
    // Activated first where it was created; each input's connection then
    // takes it over with the same (anonymous) identity.
    ActivateSessionRequest act;
    act.request_header.authentication_token = token;
    out.clear();
    send(*c, MessageType::message, body_of(act), out);
  }

  template <class T>
  static std::vector<uint8_t> body_of(const T &req) {
    Writer w;
    encode_message(w, req);
    return w.take();
  }

  void send(Server::Connection &c, MessageType t, const std::vector<uint8_t> &body,
            std::vector<uint8_t> &out) {
    ChunkSpec spec;
    spec.type = t;
    spec.channel_id = channel_id;
    spec.token_id = token_id;
    spec.request_id = seq;
    ChannelLimits l;
    l.send_chunk_size = 65535;
    std::vector<std::vector<uint8_t>> frames;
    encode_chunks(spec, body, l, seq, frames, status::BadRequestTooLarge);
    for (const auto &f : frames) server->feed(c, f, out);
  }

  Server::ConnectionPtr open() {
    auto c = server->open_loopback();
    seq = 1;
    std::vector<uint8_t> out;
    HelloMessage h;
    h.receive_buffer_size = h.send_buffer_size = 65535;
    h.endpoint_url = "opc.tcp://fuzz:4840";
    server->feed(*c, encode_hello(h), out);
    out.clear();
    OpenSecureChannelRequest o;
    o.security_mode = MessageSecurityMode::none;
    o.requested_lifetime = 600000;
    channel_id = 0;
    send(*c, MessageType::open, body_of(o), out);
    // OPN response: header 8, channel id 4, policy uri (4 + 47), two null
    // byte strings (8), sequence header 8, then the type id and response.
    if (out.size() > 12) std::memcpy(&channel_id, out.data() + 8, 4);
    const std::size_t body = 8 + 4 + 4 + std::strlen(kSecurityPolicyNone) + 8 + 8;
    Reader r(std::span<const uint8_t>(out).subspan(std::min(body, out.size())));
    NodeId type;
    OpenSecureChannelResponse resp;
    if (decode(r, type) == status::Good && decode(r, resp) == status::Good)
      token_id = resp.security_token.token_id;
    if (!token.is_null()) {
      ActivateSessionRequest a;
      a.request_header.authentication_token = token;
      out.clear();
      send(*c, MessageType::message, body_of(a), out);
    }
    return c;
  }

  uint32_t seq = 1;
};

constexpr uint32_t kRequests[] = {
    GetEndpointsRequest::kBinaryId, FindServersRequest::kBinaryId, CreateSessionRequest::kBinaryId,
    ActivateSessionRequest::kBinaryId, CloseSessionRequest::kBinaryId, BrowseRequest::kBinaryId,
    BrowseNextRequest::kBinaryId, TranslateBrowsePathsToNodeIdsRequest::kBinaryId,
    ReadRequest::kBinaryId, WriteRequest::kBinaryId, CallRequest::kBinaryId,
    RegisterNodesRequest::kBinaryId, CancelRequest::kBinaryId,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness h;
  if (size < 1) return 0;
  auto c = h.open();
  std::vector<uint8_t> out;
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (mode == 0) {
    h.server->feed(*c, rest, out);
    return 0;
  }
  while (rest.size() >= 2) {
    std::size_t n = rest[0] | (rest[1] << 8);
    rest = rest.subspan(2);
    n = std::min(n, rest.size());
    std::vector<uint8_t> body;
    if (mode == 2 && n >= 1) {
      // A request of a known type with a valid header (never CloseSession:
      // the session must live on for the next input).
      uint32_t id = kRequests[rest[0] % std::size(kRequests)];
      if (id == CloseSessionRequest::kBinaryId) id = ReadRequest::kBinaryId;
      Writer w;
      encode(w, NodeId::numeric(0, id));
      RequestHeader rh;
      rh.authentication_token = h.token;
      encode(w, rh);
      body = w.take();
      body.insert(body.end(), rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (mode == 3 && n >= 1) {
      uint32_t id = kRequests[rest[0] % std::size(kRequests)];
      Writer w;
      encode(w, NodeId::numeric(0, id));
      body = w.take();
      body.insert(body.end(), rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    }
    rest = rest.subspan(n);
    h.send(*c, MessageType::message, body, out);
    out.clear();
  }
  return 0;
}
