// The secured form of the chunks of ua_transport.h. An OPN chunk of a
// policy other than None is always signed with the sender's private key and
// encrypted with the receiver's public key (whatever the mode); MSG and CLO
// chunks are signed with HMAC-SHA-256 (Sign) and also AES-CBC encrypted
// (SignAndEncrypt) with the keys derived from the nonces of their token.
//
// Layout of a secured chunk: message header | security header | sequence
// header | body | padding | signature, where the signature covers everything
// before it and the encryption everything from the sequence header on. The
// padding (only when encrypting) fills the plain text to whole cipher
// blocks: one size byte, that many bytes of the same value, and a second,
// high size byte when the encrypting key is longer than 2048 bits.
//
// Without a policy (None), or with mode None for MSG/CLO, these fall back
// to encode_chunks/decode_chunk unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "opcua/ua_crypto.h"
#include "opcua/ua_security_policy.h"
#include "opcua/ua_transport.h"

namespace vb::ua {

// The values of the MessageSecurityMode enumeration.
enum class SecurityMode : uint8_t { none = 1, sign = 2, sign_and_encrypt = 3 };

// What one end of a secure channel secures its chunks with.
struct SecureChannelSecurity {
  // nullptr for None. A server sets it from the URI of the first OPN (read
  // with decode_chunk: the asymmetric header is never encrypted), and the
  // mode once the request is decoded.
  const SecurityPolicy *policy = nullptr;
  SecurityMode mode = SecurityMode::none;
  Certificate local_certificate;
  PrivateKey local_key;
  // The peer's certificate. When set, an OPN must come from it; when not,
  // decoding an OPN sets it to the verified sender's.
  Certificate remote_certificate;
  // When set, an OPN's sender certificate must be on it.
  const TrustList *trust_list = nullptr;
  ByteString local_nonce, remote_nonce;

  struct TokenKeys {
    uint32_t token_id = 0;
    bool valid = false;
    SymmetricKeys local;   // what this end signs and encrypts with
    SymmetricKeys remote;  // what it checks and decrypts with
  };
  TokenKeys current, previous;

  // The keys of a new token from both nonces (kept as local_nonce and
  // remote_nonce); the current token becomes the previous one, which the
  // receiving side still accepts until drop_previous().
  StatusCode derive_keys(uint32_t token_id, Bytes local, Bytes remote, bool is_client);
  void drop_previous() { previous = {}; }
  // The keys of a token id, nullptr when it is neither current nor previous.
  const TokenKeys *keys_for(uint32_t token_id) const;

  bool secures_open() const { return policy != nullptr; }
  bool secures_messages() const { return policy != nullptr && mode != SecurityMode::none; }
};

// As encode_chunks, secured by ctx: OPN with the asymmetric algorithms
// (ctx.local_key, ctx.local_certificate, ctx.remote_certificate), MSG/CLO
// with the keys of spec.token_id (the current or the previous token;
// BadSecureChannelTokenUnknown for another). Each frame fits
// limits.send_chunk_size after padding and encryption.
StatusCode encode_secure_chunks(const ChunkSpec &spec, std::span<const uint8_t> body, const ChannelLimits &limits,
                                uint32_t &seq, const SecureChannelSecurity &ctx,
                                std::vector<std::vector<uint8_t>> &frames, StatusCode too_large);

// As decode_chunk, verified and decrypted by ctx. c.body points into
// plaintext (caller-owned, overwritten) for a secured chunk, into the frame
// otherwise. Failures: BadSecurityChecksFailed (signature, padding, cipher
// text), BadCertificateInvalid (a sender certificate that does not parse,
// has a key size outside the policy, or differs from remote_certificate; a
// receiver thumbprint not of local_certificate), BadCertificateUntrusted,
// BadSecurityPolicyRejected (another policy URI), BadSecureChannelTokenUnknown,
// BadDecodingError (lengths). ctx changes only when an OPN sets the remote
// certificate.
StatusCode decode_secure_chunk(std::span<const uint8_t> frame, SecureChannelSecurity &ctx, Chunk &c,
                               std::vector<uint8_t> &plaintext);

}  // namespace vb::ua
