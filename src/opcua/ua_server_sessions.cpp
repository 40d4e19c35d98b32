// Sessions and discovery: the request dispatch with its session check,
// GetEndpoints, FindServers, CreateSession, ActivateSession (with the
// identity tokens), CloseSession, Cancel, and session expiry.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "opcua/ua_server_internal.h"
#include "platform/log.h"

namespace vb::ua {

namespace {

constexpr const char *kAnonymousPolicy = "anonymous";
constexpr const char *kUserNamePolicy = "username";

std::string own_host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

std::string endpoint_url_of(const Server &srv, const Server::Connection &c) {
  if (!c.endpoint_url.empty()) return c.endpoint_url;
  std::string host = srv.config().host_name.empty() ? own_host_name() : srv.config().host_name;
  return "opc.tcp://" + host + ":" + std::to_string(srv.bound_port() ? srv.bound_port() : srv.config().port);
}

}  // namespace

StatusCode Server::security_status() const { return impl_->security_status; }

std::vector<EndpointDescription> Server::endpoints(const std::string &endpoint_url) const {
  EndpointDescription e;
  e.endpoint_url = endpoint_url;
  e.server.application_uri = config_.application_uri;
  e.server.product_uri = config_.product_uri;
  e.server.application_name = config_.application_name;
  e.server.application_type = ApplicationType::server;
  e.server.discovery_urls = {endpoint_url};
  e.security_mode = MessageSecurityMode::none;
  e.security_policy_uri = kSecurityPolicyNone;
  if (access_->allow_anonymous()) {
    UserTokenPolicy p;
    p.policy_id = kAnonymousPolicy;
    p.token_type = UserTokenType::anonymous;
    e.user_identity_tokens.push_back(p);
  }
  UserTokenPolicy u;
  u.policy_id = kUserNamePolicy;
  u.token_type = UserTokenType::user_name;
  // With encryption every user-name policy is bound to the last security
  // policy, so passwords travel encrypted even over None.
  u.security_policy_uri =
      impl_->secure ? std::string(policy_basic256sha256().uri) : std::string(kSecurityPolicyNone);
  e.user_identity_tokens.push_back(u);
  e.transport_profile_uri = kTransportProfileBinary;
  e.security_level = 0;
  if (!impl_->secure) return {e};
  e.server_certificate = impl_->certificate.der();
  std::vector<EndpointDescription> out{e};
  uint8_t level = 1;
  for (const SecurityPolicy *p : {&policy_aes128_sha256_rsaoaep(), &policy_basic256sha256()})
    for (auto mode : {MessageSecurityMode::sign, MessageSecurityMode::sign_and_encrypt}) {
      EndpointDescription x = e;
      x.security_policy_uri = p->uri;
      x.security_mode = mode;
      x.security_level = level++;
      out.push_back(std::move(x));
    }
  return out;
}

namespace {

// What a service asks of the session its header names.
enum class Need {
  none,     // none (discovery, CreateSession)
  exists,   // a known session, on any channel (ActivateSession)
  here,     // a session of this channel, activated or not (CloseSession)
  active,   // an activated session of this channel
};

// The session of a request header, checked: BadSessionIdInvalid when
// unknown, BadSecureChannelIdInvalid on another channel,
// BadSessionNotActivated.
Session *session_of(ServiceContext &c, const RequestHeader &h, Need need, StatusCode &s) {
  auto it = c.impl.sessions.find(h.authentication_token);
  if (it == c.impl.sessions.end()) {
    s = status::BadSessionIdInvalid;
    return nullptr;
  }
  Session &ss = *it->second;
  s = status::Good;
  if (need == Need::exists) return &ss;
  if (ss.channel_id != c.conn.channel.id) {
    s = status::BadSecureChannelIdInvalid;
    return nullptr;
  }
  if (need == Need::active && !ss.activated) {
    s = status::BadSessionNotActivated;
    return nullptr;
  }
  ss.last_activity = c.impl.effective_now();
  return &ss;
}

// Decodes the body of Req and serves it; the session, when the service
// needs one, was checked from the header before.
template <class Req>
Reply decode_and_serve(ServiceContext &c, Reader &r, Session *ss) {
  Req req;
  const StatusCode s = decode(r, req);
  if (s != status::Good) {
    c.cfg.log(LOG_NOTICE, "request " + std::to_string(Req::kBinaryId) + " on secure channel " +
                              std::to_string(c.conn.channel.id) + " refused: " + status_text(s));
    return fault(req.request_header, s);
  }
  if constexpr (requires { serve(c, req); }) {
    (void)ss;
    return serve(c, req);
  } else {
    return serve(c, *ss, req);
  }
}

struct Entry {
  uint32_t id;
  Need need;
  Reply (*run)(ServiceContext &, Reader &, Session *);
};

template <class Req>
constexpr Entry entry(Need need) {
  return {Req::kBinaryId, need, &decode_and_serve<Req>};
}

constexpr Entry kServices[] = {
    entry<GetEndpointsRequest>(Need::none),
    entry<FindServersRequest>(Need::none),
    entry<CreateSessionRequest>(Need::none),
    entry<ActivateSessionRequest>(Need::exists),
    entry<CloseSessionRequest>(Need::here),
    entry<CancelRequest>(Need::active),
    entry<BrowseRequest>(Need::active),
    entry<BrowseNextRequest>(Need::active),
    entry<TranslateBrowsePathsToNodeIdsRequest>(Need::active),
    entry<RegisterNodesRequest>(Need::active),
    entry<UnregisterNodesRequest>(Need::active),
    entry<ReadRequest>(Need::active),
    entry<WriteRequest>(Need::active),
    entry<CallRequest>(Need::active),
    entry<HistoryReadRequest>(Need::active),
    entry<CreateSubscriptionRequest>(Need::active),
    entry<ModifySubscriptionRequest>(Need::active),
    entry<SetPublishingModeRequest>(Need::active),
    entry<DeleteSubscriptionsRequest>(Need::active),
    entry<CreateMonitoredItemsRequest>(Need::active),
    entry<ModifyMonitoredItemsRequest>(Need::active),
    entry<SetMonitoringModeRequest>(Need::active),
    entry<DeleteMonitoredItemsRequest>(Need::active),
    entry<RepublishRequest>(Need::active),
    entry<PublishRequest>(Need::active),
};

}  // namespace

Reply dispatch(ServiceContext &c, std::span<const uint8_t> message) {
  DecodeLimits lim;
  lim.max_array_length = 1024 * 1024;
  lim.max_string_length = c.cfg.limits.max_message_size ? c.cfg.limits.max_message_size : 0x7FFFFFFF;
  Reader r(message, lim);
  NodeId type;
  RequestHeader h;
  if (decode(r, type) != status::Good || type.namespace_index() != 0 || type.type() != NodeIdType::numeric)
    return fault(h, status::BadDecodingError);
  // The header alone first: a request without a valid session costs no
  // more than its header.
  Reader header_reader = r;
  const StatusCode hs = decode(header_reader, h);
  const Entry *e = nullptr;
  for (const auto &x : kServices)
    if (x.id == type.numeric_id()) e = &x;
  if (hs != status::Good) return fault(RequestHeader{}, hs);
  if (!e) return fault(h, status::BadServiceUnsupported);
  Session *ss = nullptr;
  if (e->need != Need::none) {
    StatusCode s;
    ss = session_of(c, h, e->need, s);
    if (!ss) return fault(h, s);
  }
  return e->run(c, r, ss);
}

Reply serve(ServiceContext &c, const GetEndpointsRequest &req) {
  GetEndpointsResponse resp;
  fill_header(resp, req.request_header);
  const std::string url = req.endpoint_url.empty() ? endpoint_url_of(c.srv, c.conn) : req.endpoint_url;
  bool want = req.profile_uris.empty();
  for (const auto &p : req.profile_uris) want |= p == kTransportProfileBinary;
  if (want) resp.endpoints = c.srv.endpoints(url);
  return encode_response(resp);
}

Reply serve(ServiceContext &c, const FindServersRequest &req) {
  FindServersResponse resp;
  fill_header(resp, req.request_header);
  bool want = req.server_uris.empty();
  for (const auto &u : req.server_uris) want |= u == c.cfg.application_uri;
  if (want) {
    const std::string url = req.endpoint_url.empty() ? endpoint_url_of(c.srv, c.conn) : req.endpoint_url;
    resp.servers.push_back(c.srv.endpoints(url)[0].server);
  }
  return encode_response(resp);
}

namespace {

void close_session(Server::Impl &impl, const ServerConfig &cfg, const NodeId &token, const char *why) {
  auto it = impl.sessions.find(token);
  if (it == impl.sessions.end()) return;
  cfg.log(LOG_DEBUG, "session " + it->second->id.to_string() + " " + why);
  impl.subs->close_session(it->second->key);
  impl.sessions.erase(it);
}

// Room for one more session: at the limit the oldest session that was
// never activated gives way; false when every session is in use.
bool make_room(Server::Impl &impl, const ServerConfig &cfg) {
  if (impl.sessions.size() < cfg.max_sessions) return true;
  const Session *oldest = nullptr;
  for (const auto &[token, s] : impl.sessions)
    if (!s->activated && (!oldest || s->key < oldest->key)) oldest = s.get();
  if (!oldest) return false;
  cfg.log(LOG_NOTICE, "session " + oldest->id.to_string() +
                          " closed unactivated: the session limit is reached");
  close_session(impl, cfg, oldest->token, "closed");
  return impl.sessions.size() < cfg.max_sessions;
}

// Counts a refused session in the diagnostics; security: a refused
// activation.
void count_rejected(ServiceContext &c, bool security) {
  ++c.impl.rejected_sessions;
  if (security) ++c.impl.security_rejected_sessions;
  c.space.set_session_rejections(c.impl.rejected_sessions, c.impl.security_rejected_sessions);
}

}  // namespace

Reply serve(ServiceContext &c, const CreateSessionRequest &req) {
  if (!make_room(c.impl, c.cfg)) {
    count_rejected(c, false);
    return fault(req.request_header, status::BadTooManySessions);
  }
  auto s = std::make_unique<Session>();
  s->key = c.impl.next_session_key++;
  s->id = NodeId::guid(1, random_guid());
  s->token = NodeId::guid(1, random_guid());
  s->name = req.session_name;
  s->channel_id = c.conn.channel.id;
  double t = req.requested_session_timeout;
  if (!(t > 0)) t = c.cfg.max_session_timeout_ms;
  s->timeout_ms = std::clamp(t, 10000.0, c.cfg.max_session_timeout_ms);
  s->created_at = s->last_activity = c.impl.effective_now();
  s->info.session_id = s->id;
  s->mode = c.conn.sec.mode;
  s->policy = c.conn.sec.policy;
  // The certificate the channel proved, not the one the request names.
  if (c.conn.sec.policy) s->client_certificate = c.conn.sec.remote_certificate.der();
  CreateSessionResponse resp;
  fill_header(resp, req.request_header);
  resp.session_id = s->id;
  resp.authentication_token = s->token;
  resp.revised_session_timeout = s->timeout_ms;
  resp.server_nonce = s->server_nonce = random_bytes(32);
  if (c.impl.secure) resp.server_certificate = c.impl.certificate.der();
  if (c.conn.sec.policy) {
    // Proof that this server holds the key of its certificate.
    resp.server_signature.algorithm = c.conn.sec.policy->asymmetric_signature_uri;
    if (sign_certificate_nonce(*c.conn.sec.policy, c.impl.key, bytes_of(req.client_certificate),
                               bytes_of(req.client_nonce), resp.server_signature.signature) != status::Good)
      return fault(req.request_header, status::BadInternalError);
  }
  resp.server_endpoints = c.srv.endpoints(endpoint_url_of(c.srv, c.conn));
  resp.max_request_message_size = c.cfg.limits.max_message_size;
  c.cfg.log(LOG_DEBUG, "session " + s->id.to_string() + " created (\"" + s->name + "\")");
  c.impl.sessions.emplace(s->token, std::move(s));
  return encode_response(resp);
}

namespace {

// The user a token proves ("" for anonymous), or why it does not.
StatusCode identify(ServiceContext &c, const ExtensionObject &token, const Session &ss, std::string &user) {
  const bool null_token = token.encoding == ExtensionObject::Body::none && token.type_id.is_null();
  if (null_token || token.type_id == ns0_id(AnonymousIdentityToken::kBinaryId)) {
    AnonymousIdentityToken a;
    if (!null_token && from_extension(token, a) != status::Good) return status::BadIdentityTokenInvalid;
    if (!c.ac.allow_anonymous()) return status::BadIdentityTokenInvalid;
    if (!null_token && !a.policy_id.empty() && a.policy_id != kAnonymousPolicy)
      return status::BadIdentityTokenInvalid;
    return status::Good;
  }
  if (token.type_id == ns0_id(UserNameIdentityToken::kBinaryId)) {
    UserNameIdentityToken u;
    if (from_extension(token, u) != status::Good) return status::BadIdentityTokenInvalid;
    if (u.policy_id != kUserNamePolicy) return status::BadIdentityTokenInvalid;
    std::string password;
    if (!u.encryption_algorithm.empty()) {
      // Encrypted for the user-token policy's security policy.
      const SecurityPolicy &p = policy_basic256sha256();
      if (!c.impl.secure || u.encryption_algorithm != p.asymmetric_encryption_uri)
        return status::BadIdentityTokenInvalid;
      if (decrypt_password(p, c.impl.key, bytes_of(u.password), bytes_of(ss.server_nonce), password) !=
          status::Good)
        return status::BadIdentityTokenInvalid;
    } else if (c.impl.secure && c.conn.sec.mode != SecurityMode::sign_and_encrypt) {
      // The policy asks for an encrypted password; a plain one would
      // have crossed the network readable.
      return status::BadIdentityTokenInvalid;
    } else {
      password = std::string(u.password.view());
    }
    user = u.user_name;
    StatusCode s = c.ac.check_user(u.user_name, password);
    return s == status::Good ? s : (s.is_bad() ? s : status::BadUserAccessDenied);
  }
  return status::BadIdentityTokenInvalid;
}

// Most answers one connection may have held back; a client never needs
// more than one login at a time.
constexpr std::size_t kMaxHeldPerConnection = 8;

// The record of c's peer while it counts: forgotten once a window passed
// without a failure.
LoginThrottle::Peer *peer_record(ServiceContext &c, uint64_t now) {
  auto &peers = c.impl.logins.peers;
  auto it = peers.find(c.conn.peer_address);
  if (it == peers.end()) return nullptr;
  if (now - std::min(now, it->second.last_failure) >= c.cfg.login_failure_window_ms) {
    peers.erase(it);
    return nullptr;
  }
  return &it->second;
}

// A refused activation of c's peer: counted, and the peer throttled at
// the configured number within the window.
void count_failure(ServiceContext &c, uint64_t now) {
  count_rejected(c, true);
  if (!c.cfg.login_failures) return;
  auto &peers = c.impl.logins.peers;
  LoginThrottle::Peer *p = peer_record(c, now);
  if (!p) {
    if (peers.size() >= std::max<uint32_t>(1, c.cfg.login_throttle_addresses)) {
      // Full: the address whose last failure is oldest gives way.
      auto oldest = std::min_element(peers.begin(), peers.end(), [](const auto &a, const auto &b) {
        return a.second.last_failure < b.second.last_failure;
      });
      peers.erase(oldest);
    }
    p = &peers[c.conn.peer_address];
  }
  p->last_failure = now;
  if (p->throttled) return;
  std::erase_if(p->failures, [&](uint64_t t) { return now - t >= c.cfg.login_failure_window_ms; });
  p->failures.push_back(now);
  if (p->failures.size() >= c.cfg.login_failures) {
    p->throttled = true;
    p->failures.clear();
  }
}

// An attempt of a throttled peer: refused without a look at the identity,
// the answer held back. Empty when c's peer is not throttled.
std::optional<Reply> refuse_throttled(ServiceContext &c, const RequestHeader &h, uint64_t now) {
  if (!c.cfg.login_failures) return std::nullopt;
  LoginThrottle::Peer *p = peer_record(c, now);
  if (!p || !p->throttled) return std::nullopt;
  uint64_t delay = c.cfg.login_first_delay_ms;
  for (uint32_t i = 0; i < p->delayed && delay && delay < c.cfg.login_max_delay_ms; ++i) delay *= 2;
  delay = std::min<uint64_t>(delay, c.cfg.login_max_delay_ms);
  if (p->delayed++ == 0)
    c.cfg.log(LOG_WARNING, "logins from " + c.conn.peer_address + " throttled: " +
                               std::to_string(c.cfg.login_failures) + " refused within " +
                               std::to_string(c.cfg.login_failure_window_ms / 1000) +
                               " s; each further attempt is refused after a growing delay");
  count_failure(c, now);
  if (c.conn.held.size() >= kMaxHeldPerConnection) {
    c.cfg.log(LOG_NOTICE, "connection of " + c.conn.peer_address + " closed: too many throttled logins at once");
    send_error(c.conn, status::BadTooManyOperations, "too many logins at once");
    return Reply{};
  }
  c.conn.held.push_back({now + delay, c.request_id, fault(h, status::BadUserAccessDenied)});
  return Reply{};
}

// A session moves to another channel only onto one at least as secure
// (the same policy, or any where it had None; a mode no weaker) that
// proved the certificate the session was created with.
bool may_move_to(const Session &ss, const Server::Connection &conn) {
  if (ss.policy && conn.sec.policy != ss.policy) return false;
  if (static_cast<int>(conn.sec.mode) < static_cast<int>(ss.mode)) return false;
  return ss.client_certificate.empty() || (conn.sec.policy && conn.sec.remote_certificate.der() == ss.client_certificate);
}

}  // namespace

Reply serve(ServiceContext &c, Session &ss, const ActivateSessionRequest &req) {
  const uint64_t now = now_ms();
  if (auto held = refuse_throttled(c, req.request_header, now)) return *held;
  auto refuse = [&](StatusCode s) {
    count_failure(c, now);
    return fault(req.request_header, s);
  };
  if (c.conn.sec.policy &&
      verify_certificate_nonce(*c.conn.sec.policy, c.conn.sec.remote_certificate,
                               bytes_of(c.impl.certificate.der()), bytes_of(ss.server_nonce),
                               req.client_signature.algorithm,
                               bytes_of(req.client_signature.signature)) != status::Good)
    return refuse(status::BadApplicationSignatureInvalid);
  const bool other_channel = ss.channel_id != c.conn.channel.id;
  if (other_channel && (!ss.activated || !may_move_to(ss, c.conn))) {
    // A session is first activated on the channel that created it, and
    // never moves to a weaker channel or another client's.
    c.cfg.log(LOG_NOTICE, "session " + ss.id.to_string() + " refused on channel " +
                              std::to_string(c.conn.channel.id) + ": not its client or a weaker channel");
    return refuse(status::BadSecurityChecksFailed);
  }
  std::string user;
  StatusCode s = identify(c, req.user_identity_token, ss, user);
  if (s != status::Good) {
    c.cfg.log(LOG_NOTICE, "login refused" + (user.empty() ? std::string() : " for \"" + user + "\"") +
                              (c.conn.peer_address.empty() ? std::string() : " from " + c.conn.peer_address) +
                              ": " + status_text(s));
    return refuse(s);
  }
  if (other_channel && user != ss.info.user_name) {
    // Only the user who owns the session may take it to a new channel.
    c.cfg.log(LOG_NOTICE, "session " + ss.id.to_string() + " refused on channel " +
                              std::to_string(c.conn.channel.id) + ": another identity");
    return refuse(status::BadIdentityChangeNotSupported);
  }
  // Activation binds the session to this channel (a client may move it
  // to a new channel after a reconnect).
  ss.channel_id = c.conn.channel.id;
  ss.activated = true;
  ss.mode = c.conn.sec.mode;
  ss.policy = c.conn.sec.policy;
  if (c.conn.sec.policy) ss.client_certificate = c.conn.sec.remote_certificate.der();
  ss.info.user_name = user;
  c.impl.subs->set_session_info(ss.key, ss.info);
  ss.last_activity = c.impl.effective_now();
  ActivateSessionResponse resp;
  fill_header(resp, req.request_header);
  resp.server_nonce = ss.server_nonce = random_bytes(32);
  return encode_response(resp);
}

Reply serve(ServiceContext &c, Session &ss, const CloseSessionRequest &req) {
  close_session(c.impl, c.cfg, ss.token, "closed");
  CloseSessionResponse resp;
  fill_header(resp, req.request_header);
  return encode_response(resp);
}

Reply serve(ServiceContext &, Session &, const CancelRequest &req) {
  CancelResponse resp;
  fill_header(resp, req.request_header);
  return encode_response(resp);
}

void expire_sessions(Server::Impl &impl, const ServerConfig &cfg, uint64_t now) {
  std::vector<NodeId> gone;
  for (const auto &[token, s] : impl.sessions) {
    if (static_cast<double>(now - std::min(now, s->last_activity)) > s->timeout_ms) {
      cfg.log(LOG_NOTICE, "session " + s->id.to_string() + " timed out");
      gone.push_back(token);
    } else if (!s->activated && now - std::min(now, s->created_at) > cfg.session_activation_timeout_ms) {
      cfg.log(LOG_NOTICE, "session " + s->id.to_string() + " closed: not activated in time");
      gone.push_back(token);
    }
  }
  for (const auto &t : gone) close_session(impl, cfg, t, "closed");
}

}  // namespace vb::ua
