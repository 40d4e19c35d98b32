#include "opcua/ua_secure_chunk.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace vb::ua {
namespace {

constexpr std::size_t kSequenceHeaderSize = 8;
// A key longer than this many bytes needs the second padding size byte.
constexpr std::size_t kExtraPaddingKeySize = 256;

// How the chunks of one direction are secured.
struct Layout {
  bool encrypt = false;
  std::size_t plain_block = 1;  // bytes of plain text per cipher block
  std::size_t cipher_block = 1;
  std::size_t signature = 0;
  bool extra_padding = false;
  std::size_t padding_fields() const { return encrypt ? 1 + (extra_padding ? 1 : 0) : 0; }
};

Layout asymmetric_layout(const SecurityPolicy &p, std::size_t encrypting_key, std::size_t signing_key) {
  Layout l;
  l.encrypt = true;
  l.plain_block = p.asymmetric_plain_block(encrypting_key);
  l.cipher_block = encrypting_key;
  l.signature = signing_key;
  l.extra_padding = encrypting_key > kExtraPaddingKeySize;
  return l;
}

Layout symmetric_layout(const SecurityPolicy &p, SecurityMode mode) {
  Layout l;
  l.encrypt = mode == SecurityMode::sign_and_encrypt;
  if (l.encrypt) l.plain_block = l.cipher_block = p.iv_length;
  l.signature = p.symmetric_signature_size;
  return l;
}

// The most body one chunk of chunk_size carries after header_size bytes of
// message and security header; 0 when nothing fits.
std::size_t max_body(const Layout &l, std::size_t chunk_size, std::size_t header_size) {
  if (chunk_size <= header_size || l.plain_block == 0) return 0;
  const std::size_t plain = (chunk_size - header_size) / l.cipher_block * l.plain_block;
  const std::size_t overhead = kSequenceHeaderSize + l.padding_fields() + l.signature;
  return plain > overhead ? plain - overhead : 0;
}

std::size_t padding_for(const Layout &l, std::size_t body) {
  if (!l.encrypt) return 0;
  const std::size_t used = kSequenceHeaderSize + body + l.padding_fields() + l.signature;
  return (l.plain_block - used % l.plain_block) % l.plain_block;
}

uint32_t next_sequence_number(uint32_t seq) { return seq >= 4294966271u ? 1 : seq + 1; }

const char *frame_type(MessageType t) {
  switch (t) {
    case MessageType::open: return "OPN";
    case MessageType::close: return "CLO";
    default: return "MSG";
  }
}

using SignFn = std::function<StatusCode(Bytes data, std::vector<uint8_t> &signature)>;
// Encrypts plain, which starts at offset plain_start of the frame, in
// place or into out (whose size must then come out as planned).
using EncryptFn = std::function<StatusCode(std::vector<uint8_t> &frame, std::size_t plain_start)>;

// One chunk: header and security header (already in frame, size patched
// here), sequence header, body, padding, signature, then encryption.
StatusCode seal_chunk(std::vector<uint8_t> &frame, const Layout &l, uint32_t seq, uint32_t request_id,
                      Bytes body, const SignFn &sign, const EncryptFn &encrypt) {
  const std::size_t plain_start = frame.size();
  const std::size_t padding = padding_for(l, body.size());
  const std::size_t plain_size = kSequenceHeaderSize + body.size() + l.padding_fields() + padding + l.signature;
  const std::size_t wire_size = plain_start + plain_size / l.plain_block * l.cipher_block;
  if (wire_size > 0xFFFFFFFFu) return status::BadEncodingError;
  Writer w;
  encode(w, seq);
  encode(w, request_id);
  frame.insert(frame.end(), w.bytes().begin(), w.bytes().end());
  frame.insert(frame.end(), body.begin(), body.end());
  if (l.encrypt) {
    frame.insert(frame.end(), padding + 1, static_cast<uint8_t>(padding & 0xFF));
    if (l.extra_padding) frame.push_back(static_cast<uint8_t>(padding >> 8));
  }
  const uint32_t size = static_cast<uint32_t>(wire_size);
  std::memcpy(frame.data() + 4, &size, 4);  // little-endian hosts only, as the codec
  std::vector<uint8_t> signature;
  StatusCode s = sign(frame, signature);
  if (s != status::Good) return s;
  if (signature.size() != l.signature) return status::BadInternalError;
  frame.insert(frame.end(), signature.begin(), signature.end());
  if (l.encrypt && (s = encrypt(frame, plain_start)) != status::Good) return s;
  return frame.size() == wire_size ? status::Good : status::BadInternalError;
}

// The frames of a message: header(i, last) writes each chunk's message and
// security headers.
StatusCode seal_message(const ChunkSpec &spec, Bytes body, const ChannelLimits &limits, uint32_t &seq,
                        const Layout &l, std::size_t header_size,
                        const std::function<void(Writer &, char)> &header, const SignFn &sign,
                        const EncryptFn &encrypt, std::vector<std::vector<uint8_t>> &frames,
                        StatusCode too_large) {
  frames.clear();
  const std::size_t per_chunk = max_body(l, limits.send_chunk_size, header_size);
  if (per_chunk == 0) return status::BadInternalError;
  std::size_t count = 0;
  if (StatusCode s = count_chunks(body.size(), per_chunk, limits, too_large, count); s != status::Good)
    return s;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = std::min(i * per_chunk, body.size());
    const std::size_t n = std::min(per_chunk, body.size() - off);
    Writer w;
    header(w, i + 1 == count ? 'F' : 'C');
    if (w.status() != status::Good) return w.status();
    std::vector<uint8_t> frame = w.take();
    const StatusCode s = seal_chunk(frame, l, seq, spec.request_id, body.subspan(off, n), sign, encrypt);
    if (s != status::Good) {
      frames.clear();
      return s;
    }
    seq = next_sequence_number(seq);
    frames.push_back(std::move(frame));
  }
  return status::Good;
}

void message_header(Writer &w, MessageType type, char chunk_type, uint32_t channel_id) {
  w.put(frame_type(type), 3);
  w.put(&chunk_type, 1);
  encode(w, uint32_t{0});
  encode(w, channel_id);
}

// Checks and strips what seal_chunk added after the security header, which
// ends at plain_start. plaintext holds the whole chunk in plain text.
// verify(data, signature) checks the signature over data.
StatusCode open_chunk(const std::vector<uint8_t> &plaintext, std::size_t plain_start, const Layout &l,
                      const std::function<StatusCode(Bytes, Bytes)> &verify, Chunk &c) {
  const std::size_t size = plaintext.size();
  if (size < plain_start + kSequenceHeaderSize + l.padding_fields() + l.signature)
    return status::BadDecodingError;
  const std::size_t signed_size = size - l.signature;
  const Bytes all(plaintext);
  if (verify(all.first(signed_size), all.subspan(signed_size)) != status::Good)
    return status::BadSecurityChecksFailed;
  std::size_t end = signed_size;  // of the body
  if (l.encrypt) {
    std::size_t padding = 0;
    if (l.extra_padding) padding = std::size_t{plaintext[--end]} << 8;
    const uint8_t low = plaintext[end - 1];
    padding |= low;
    // The size byte and the padding bytes all hold the low byte.
    if (padding + 1 > end - plain_start - kSequenceHeaderSize) return status::BadSecurityChecksFailed;
    for (std::size_t i = end - padding - 1; i < end; ++i)
      if (plaintext[i] != low) return status::BadSecurityChecksFailed;
    end -= padding + 1;
  }
  Reader r(all.subspan(plain_start, kSequenceHeaderSize));
  decode(r, c.sequence_number);
  decode(r, c.request_id);
  c.body = all.subspan(plain_start + kSequenceHeaderSize, end - plain_start - kSequenceHeaderSize);
  return status::Good;
}

StatusCode decode_open(std::span<const uint8_t> frame, SecureChannelSecurity &ctx, Chunk &c,
                       std::vector<uint8_t> &plaintext) {
  const SecurityPolicy &p = *ctx.policy;
  if (!ctx.local_key.valid() || !ctx.local_certificate.valid()) return status::BadInternalError;
  DecodeLimits lim;
  lim.max_string_length = 64 * 1024;  // certificates and policy URIs
  Reader r(frame.subspan(kMessageHeaderSize), lim);
  StatusCode s;
  if ((s = decode(r, c.channel_id)) != status::Good || (s = decode(r, c.security_policy_uri)) != status::Good ||
      (s = decode(r, c.sender_certificate)) != status::Good ||
      (s = decode(r, c.receiver_thumbprint)) != status::Good)
    return s;
  if (c.security_policy_uri != p.uri) return status::BadSecurityPolicyRejected;
  Certificate sender;
  if ((s = Certificate::from_der(bytes_of(c.sender_certificate), sender)) != status::Good ||
      (s = p.check_key_size(sender.key_size())) != status::Good)
    return status::BadCertificateInvalid;
  if (ctx.remote_certificate.valid() && ctx.remote_certificate.der() != sender.der())
    return status::BadCertificateInvalid;
  if (c.receiver_thumbprint != ctx.local_certificate.thumbprint()) return status::BadCertificateInvalid;
  if (ctx.trust_list != nullptr && (s = ctx.trust_list->check(sender)) != status::Good) return s;

  const std::size_t plain_start = kMessageHeaderSize + r.position();
  const Layout l = asymmetric_layout(p, ctx.local_key.key_size(), sender.key_size());
  std::vector<uint8_t> decrypted;
  s = p.asymmetric_decrypt(ctx.local_key, frame.subspan(plain_start), decrypted);
  if (s != status::Good) return s == status::BadDecodingError ? s : status::BadSecurityChecksFailed;
  plaintext.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(plain_start));
  plaintext.insert(plaintext.end(), decrypted.begin(), decrypted.end());
  s = open_chunk(plaintext, plain_start, l,
                 [&](Bytes data, Bytes sig) { return p.asymmetric_verify(sender, data, sig); }, c);
  if (s != status::Good) return s;
  if (!ctx.remote_certificate.valid()) ctx.remote_certificate = std::move(sender);
  return status::Good;
}

StatusCode decode_symmetric(std::span<const uint8_t> frame, const SecureChannelSecurity &ctx, Chunk &c,
                            std::vector<uint8_t> &plaintext) {
  Reader r(frame.subspan(kMessageHeaderSize));
  StatusCode s;
  if ((s = decode(r, c.channel_id)) != status::Good || (s = decode(r, c.token_id)) != status::Good) return s;
  const SecureChannelSecurity::TokenKeys *keys = ctx.keys_for(c.token_id);
  if (keys == nullptr) return status::BadSecureChannelTokenUnknown;
  const SymmetricKeys &k = keys->remote;
  const Layout l = symmetric_layout(*ctx.policy, ctx.mode);
  const std::size_t plain_start = kMessageHeaderSize + r.position();
  plaintext.assign(frame.begin(), frame.end());
  if (l.encrypt) {
    const Bytes cipher = frame.subspan(plain_start);
    if (cipher.empty() || cipher.size() % l.cipher_block != 0) return status::BadDecodingError;
    if ((s = aes_cbc_decrypt(k.encrypting, k.iv, cipher, plaintext.data() + plain_start)) != status::Good)
      return s;
  }
  return open_chunk(
      plaintext, plain_start, l,
      [&](Bytes data, Bytes sig) {
        const auto mac = hmac_sha256(k.signing, data);
        return constant_time_equal(mac, sig) ? status::Good : status::BadSecurityChecksFailed;
      },
      c);
}

}  // namespace

StatusCode SecureChannelSecurity::derive_keys(uint32_t token_id, Bytes local, Bytes remote, bool is_client) {
  if (policy == nullptr) return status::BadInternalError;
  if (local.size() != policy->nonce_length || remote.size() != policy->nonce_length)
    return status::BadNonceInvalid;
  const Bytes client = is_client ? local : remote, server = is_client ? remote : local;
  TokenKeys t;
  t.token_id = token_id;
  t.valid = true;
  SymmetricKeys client_keys = derive_symmetric_keys(*policy, server, client);
  SymmetricKeys server_keys = derive_symmetric_keys(*policy, client, server);
  t.local = std::move(is_client ? client_keys : server_keys);
  t.remote = std::move(is_client ? server_keys : client_keys);
  local_nonce = ByteString(local.data(), local.size());
  remote_nonce = ByteString(remote.data(), remote.size());
  if (current.valid) previous = std::move(current);
  current = std::move(t);
  return status::Good;
}

const SecureChannelSecurity::TokenKeys *SecureChannelSecurity::keys_for(uint32_t token_id) const {
  if (current.valid && current.token_id == token_id) return &current;
  if (previous.valid && previous.token_id == token_id) return &previous;
  return nullptr;
}

StatusCode encode_secure_chunks(const ChunkSpec &spec, std::span<const uint8_t> body, const ChannelLimits &limits,
                                uint32_t &seq, const SecureChannelSecurity &ctx,
                                std::vector<std::vector<uint8_t>> &frames, StatusCode too_large) {
  const bool open = spec.type == MessageType::open;
  if (open ? !ctx.secures_open() : !ctx.secures_messages())
    return encode_chunks(spec, body, limits, seq, frames, too_large);
  const SecurityPolicy &p = *ctx.policy;
  frames.clear();
  if (open) {
    if (!ctx.local_key.valid() || !ctx.local_certificate.valid() || !ctx.remote_certificate.valid())
      return status::BadInternalError;
    const Certificate &remote = ctx.remote_certificate;
    auto header = [&](Writer &w, char chunk_type) {
      message_header(w, spec.type, chunk_type, spec.channel_id);
      encode(w, std::string(p.uri));
      encode(w, ctx.local_certificate.der());
      encode(w, remote.thumbprint());
    };
    Writer probe;
    header(probe, 'F');
    return seal_message(
        spec, body, limits, seq, asymmetric_layout(p, remote.key_size(), ctx.local_key.key_size()),
        probe.bytes().size(), header,
        [&](Bytes data, std::vector<uint8_t> &sig) { return p.asymmetric_sign(ctx.local_key, data, sig); },
        [&](std::vector<uint8_t> &frame, std::size_t start) {
          std::vector<uint8_t> cipher;
          const StatusCode s = p.asymmetric_encrypt(remote, Bytes(frame).subspan(start), cipher);
          frame.resize(start);
          frame.insert(frame.end(), cipher.begin(), cipher.end());
          return s;
        },
        frames, too_large);
  }
  const SecureChannelSecurity::TokenKeys *keys = ctx.keys_for(spec.token_id);
  if (keys == nullptr) return status::BadSecureChannelTokenUnknown;
  const SymmetricKeys &k = keys->local;
  return seal_message(
      spec, body, limits, seq, symmetric_layout(p, ctx.mode), kMessageHeaderSize + 8,
      [&](Writer &w, char chunk_type) {
        message_header(w, spec.type, chunk_type, spec.channel_id);
        encode(w, spec.token_id);
      },
      [&](Bytes data, std::vector<uint8_t> &sig) {
        const auto mac = hmac_sha256(k.signing, data);
        sig.assign(mac.begin(), mac.end());
        return status::Good;
      },
      [&](std::vector<uint8_t> &frame, std::size_t start) {
        return aes_cbc_encrypt(k.encrypting, k.iv, Bytes(frame).subspan(start), frame.data() + start);
      },
      frames, too_large);
}

StatusCode decode_secure_chunk(std::span<const uint8_t> frame, SecureChannelSecurity &ctx, Chunk &c,
                               std::vector<uint8_t> &plaintext) {
  MessageHeader h;
  StatusCode err;
  if (!peek_header(frame, h, err, 0)) return status::BadDecodingError;
  if (err != status::Good) return err;
  if (h.size != frame.size()) return status::BadDecodingError;
  const bool open = h.type == MessageType::open;
  if (open ? !ctx.secures_open() : !ctx.secures_messages()) return decode_chunk(frame, c);
  if (!open && h.type != MessageType::message && h.type != MessageType::close)
    return status::BadTcpMessageTypeInvalid;
  c = Chunk{};
  c.type = h.type;
  c.chunk_type = h.chunk_type;
  return open ? decode_open(frame, ctx, c, plaintext) : decode_symmetric(frame, ctx, c, plaintext);
}

}  // namespace vb::ua
