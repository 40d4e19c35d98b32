/*
 * Carries a policy's choices into work. The SecurityPolicy methods switch on the policy's enums
 * and forward to the RSA helpers; the free functions below them derive token keys, pack and unpack
 * passwords, and sign or check certificate and nonce. A caller looks the policy up by URI first
 * and hands it to each later call. No state is kept between calls, and the free functions that
 * return a status write their out-parameter only when they return Good.
 */
#include "opcua/ua_security_policy.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vb::ua {

// Both policies use the same asymmetric pair so far; the switches are where
// a policy with another choice comes in.
std::size_t SecurityPolicy::asymmetric_plain_block(std::size_t key_size) const {
  switch (asymmetric_encryption) {
    case AsymmetricEncryption::rsa_oaep_sha1: return rsa_oaep_sha1_plain_block(key_size);
  }
  // Reached only by an enum value without a case above. With no default label, compilers that warn
  // about unhandled enumerators point here when one is added.
  return 0;
}

StatusCode SecurityPolicy::asymmetric_sign(const PrivateKey &key, Bytes data,
                                           std::vector<uint8_t> &signature) const {
  switch (asymmetric_signature) {
    case AsymmetricSignature::rsa_pkcs1_sha256: return rsa_sha256_sign(key, data, signature);
  }
  return status::BadInternalError;
}

StatusCode SecurityPolicy::asymmetric_verify(const Certificate &cert, Bytes data, Bytes signature) const {
  switch (asymmetric_signature) {
    case AsymmetricSignature::rsa_pkcs1_sha256: return rsa_sha256_verify(cert, data, signature);
  }
  return status::BadInternalError;
}

StatusCode SecurityPolicy::asymmetric_encrypt(const Certificate &cert, Bytes plain,
                                              std::vector<uint8_t> &out) const {
  switch (asymmetric_encryption) {
    case AsymmetricEncryption::rsa_oaep_sha1: return rsa_oaep_sha1_encrypt(cert, plain, out);
  }
  return status::BadInternalError;
}

StatusCode SecurityPolicy::asymmetric_decrypt(const PrivateKey &key, Bytes cipher,
                                              std::vector<uint8_t> &out) const {
  switch (asymmetric_encryption) {
    case AsymmetricEncryption::rsa_oaep_sha1: return rsa_oaep_sha1_decrypt(key, cipher, out);
  }
  return status::BadInternalError;
}

StatusCode SecurityPolicy::check_key_size(std::size_t key_size) const {
  // Sizes are bytes and both ends count: with the default range 256 and 512 pass, while 128 (a
  // 1024-bit key) does not.
  return key_size >= min_key_size && key_size <= max_key_size ? status::Good : status::BadCertificateInvalid;
}

const SecurityPolicy *find_policy(std::string_view uri) {
  // The match is exact, case included. A new policy can be found only once its accessor is in this
  // list.
  for (const SecurityPolicy *p : {&policy_basic256sha256(), &policy_aes128_sha256_rsaoaep()})
    if (p->uri == uri) return p;
  return nullptr;
}

SymmetricKeys derive_symmetric_keys(const SecurityPolicy &policy, Bytes secret, Bytes seed) {
  const std::size_t sign = policy.signing_key_length, enc = policy.encrypting_key_length;
  // The order of the cuts is part of the protocol, as both peers must slice the same stream.
  // Lengths 32, 32 and 16 give 80 bytes: signing 0-31, encrypting 32-63, IV 64-79.
  const std::vector<uint8_t> k = p_sha256(secret, seed, sign + enc + policy.iv_length);
  SymmetricKeys keys;
  keys.signing.assign(k.begin(), k.begin() + sign);
  keys.encrypting.assign(k.begin() + sign, k.begin() + sign + enc);
  keys.iv.assign(k.begin() + sign + enc, k.end());
  return keys;
}

StatusCode encrypt_password(const SecurityPolicy &policy, const Certificate &server_cert,
                            std::string_view password, Bytes server_nonce, ByteString &out) {
  const std::size_t len = password.size() + server_nonce.size();
  // Keeps the length within a positive Int32, so the cast below loses nothing.
  if (len > 0x7FFFFFFFu) return status::BadEncodingError;
  std::vector<uint8_t> plain(4 + len);
  const uint32_t le = static_cast<uint32_t>(len);
  // Shifting writes little-endian on any host: a 5-byte password and a 32-byte nonce give 37,
  // stored as 25 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(le >> (8 * i));
  if (!password.empty()) std::memcpy(plain.data() + 4, password.data(), password.size());
  if (!server_nonce.empty()) std::memcpy(plain.data() + 4 + password.size(), server_nonce.data(), server_nonce.size());
  std::vector<uint8_t> cipher;
  const StatusCode s = policy.asymmetric_encrypt(server_cert, plain, cipher);
  // Wiped before the status is looked at, so the failure path clears the password too. A plain
  // memset on a dying buffer could be optimised away.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (s != status::Good) return s;
  out = ByteString(std::move(cipher));
  return status::Good;
}

StatusCode decrypt_password(const SecurityPolicy &policy, const PrivateKey &server_key, Bytes cipher,
                            Bytes expected_nonce, std::string &out) {
  std::vector<uint8_t> plain;
  StatusCode s = policy.asymmetric_decrypt(server_key, cipher, plain);
  if (s == status::Good) {
    uint32_t len = 0;
    for (std::size_t i = 0; i < 4 && i < plain.size(); ++i) len |= uint32_t{plain[i]} << (8 * i);
    // The order matters: the size test keeps size - 4 from wrapping, and the length tests keep the
    // nonce pointer inside the buffer. With 41 bytes and a 32-byte nonce, the length must be 37,
    // the nonce starts at 9 and the password is bytes 4 to 8.
    if (plain.size() < 4 || len != plain.size() - 4 || len < expected_nonce.size() ||
        !constant_time_equal({plain.data() + plain.size() - expected_nonce.size(), expected_nonce.size()},
                             expected_nonce))
      s = status::BadIdentityTokenInvalid;
    else
      out.assign(reinterpret_cast<const char *>(plain.data()) + 4, len - expected_nonce.size());
  } else {
    // The same code as for bad content, so the answer does not tell a failed decryption from a
    // wrong nonce.
    s = status::BadIdentityTokenInvalid;
  }
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  return s;
}

namespace {
std::vector<uint8_t> concat(Bytes a, Bytes b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}
}  // namespace

StatusCode sign_certificate_nonce(const SecurityPolicy &policy, const PrivateKey &key, Bytes certificate,
                                  Bytes nonce, ByteString &signature) {
  std::vector<uint8_t> sig;
  // The joined temporary lives until the full expression ends, so it outlasts the call. Signer and
  // verifier must join in the same order.
  const StatusCode s = policy.asymmetric_sign(key, concat(certificate, nonce), sig);
  if (s == status::Good) signature = ByteString(std::move(sig));
  return s;
}

StatusCode verify_certificate_nonce(const SecurityPolicy &policy, const Certificate &signer, Bytes certificate,
                                    Bytes nonce, std::string_view algorithm_uri, Bytes signature) {
  if (algorithm_uri != policy.asymmetric_signature_uri) return status::BadSecurityChecksFailed;
  return policy.asymmetric_verify(signer, concat(certificate, nonce), signature);
}

}  // namespace vb::ua
