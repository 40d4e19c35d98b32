// Secure channels: OpenSecureChannel issue and renewal, the policy and
// mode a channel keeps, its tokens and their lifetimes.
#include <algorithm>

#include "opcua/ua_server_internal.h"

namespace vb::ua {

void handle_open(Server::Impl &impl, Server::Connection &c, const Chunk &chunk, std::span<const uint8_t> message,
                 const ServerConfig &cfg) {
  Reader r(message);
  NodeId type;
  OpenSecureChannelRequest req;
  if (decode(r, type) != status::Good || type != ns0_id(OpenSecureChannelRequest::kBinaryId) ||
      decode(r, req) != status::Good) {
    send_error(c, status::BadDecodingError, "malformed OpenSecureChannel");
    return;
  }
  const SecurityPolicy *policy = c.sec.policy;
  if (!policy ? req.security_mode != MessageSecurityMode::none
              : req.security_mode != MessageSecurityMode::sign &&
                    req.security_mode != MessageSecurityMode::sign_and_encrypt) {
    send_error(c, status::BadSecurityModeRejected, "security mode not offered with this policy");
    return;
  }
  if (policy && req.client_nonce.length() != policy->nonce_length) {
    send_error(c, status::BadNonceInvalid, "client nonce of the wrong length");
    return;
  }
  if (req.request_type == SecurityTokenRequestType::issue) {
    if (c.channel.open) {
      send_error(c, status::BadRequestTypeInvalid, "channel already open");
      return;
    }
    c.channel.id = impl.next_channel_id++;
    if (impl.next_channel_id == 0) impl.next_channel_id = 1;
    c.channel.open = true;
  } else if (req.request_type == SecurityTokenRequestType::renew) {
    if (!c.channel.open || chunk.channel_id != c.channel.id) {
      send_error(c, status::BadSecureChannelIdInvalid, "renewal of an unknown channel");
      return;
    }
  } else {
    send_error(c, status::BadRequestTypeInvalid, "unknown request type");
    return;
  }
  uint32_t lifetime = req.requested_lifetime ? req.requested_lifetime : cfg.max_channel_lifetime_ms;
  lifetime = std::clamp(lifetime, cfg.min_channel_lifetime_ms, cfg.max_channel_lifetime_ms);
  c.channel.previous_token_id = c.channel.token_id;
  c.channel.previous_token_expires = c.channel.token_expires;
  c.channel.token_id = impl.next_token_id++;
  if (impl.next_token_id == 0) impl.next_token_id = 1;
  ByteString server_nonce;
  if (policy) {
    if (req.request_type == SecurityTokenRequestType::renew &&
        c.sec.mode != static_cast<SecurityMode>(req.security_mode)) {
      send_error(c, status::BadSecurityModeRejected, "renewal in another security mode");
      return;
    }
    c.sec.mode = static_cast<SecurityMode>(req.security_mode);
    server_nonce = random_nonce(policy->nonce_length);
    StatusCode ks = c.sec.derive_keys(c.channel.token_id, bytes_of(server_nonce), bytes_of(req.client_nonce), false);
    if (ks != status::Good) {
      send_error(c, ks, "key derivation failed");
      return;
    }
  }
  // A token may be used up to a quarter beyond its lifetime.
  c.channel.token_expires = impl.effective_now() + lifetime + lifetime / 4;
  OpenSecureChannelResponse resp;
  fill_header(resp, req.request_header);
  resp.security_token.channel_id = c.channel.id;
  resp.security_token.token_id = c.channel.token_id;
  resp.security_token.created_at = now_dt();
  resp.security_token.revised_lifetime = lifetime;
  resp.server_nonce = server_nonce;
  send_message(c, MessageType::open, chunk.request_id, encode_response(resp), &req.request_header);
}

}  // namespace vb::ua
