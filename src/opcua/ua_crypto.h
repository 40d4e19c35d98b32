// The cryptography the secure channel needs, on OpenSSL's EVP interface:
// X.509 certificates and RSA private keys as value objects, RSA PKCS#1 v1.5
// SHA-256 signatures, RSA-OAEP (SHA-1) over as many blocks as the data needs,
// HMAC-SHA-256, AES-CBC without padding, the P_SHA256 key expansion, random
// bytes and the list of trusted certificates.
//
// Every failure is a status code: BadCertificateInvalid for a certificate or
// key that does not parse, BadSecurityChecksFailed for a signature that does
// not verify or a cipher text that does not decrypt, BadDecodingError for
// lengths that cannot be right, BadInternalError when OpenSSL itself fails.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ua_types.h"
#include "opcua/ua_status.h"

namespace vb::ua {

using Bytes = std::span<const uint8_t>;
inline Bytes bytes_of(const ByteString &b) { return {b.data(), b.length()}; }
inline Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

inline constexpr std::size_t kThumbprintSize = 20;  // SHA-1
inline constexpr std::size_t kHmacSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;
// What one RSA-OAEP (SHA-1) block carries less than the key size.
inline constexpr std::size_t kOaepSha1Overhead = 42;

// A parsed X.509 certificate with an RSA key. Copies share the parsed form.
class Certificate {
 public:
  Certificate() = default;
  static StatusCode from_der(Bytes der, Certificate &out);
  static StatusCode from_pem(std::string_view pem, Certificate &out);

  bool valid() const { return x509_ != nullptr; }
  const ByteString &der() const { return der_; }
  // SHA-1 of the DER form.
  const ByteString &thumbprint() const { return thumbprint_; }
  // The modulus length in bytes: the RSA block and signature size.
  std::size_t key_size() const { return key_size_; }
  // The first URI entry of the subjectAltName, "" without one.
  const std::string &application_uri() const { return application_uri_; }
  EVP_PKEY *public_key() const { return key_.get(); }

 private:
  std::shared_ptr<X509> x509_;
  std::shared_ptr<EVP_PKEY> key_;
  ByteString der_, thumbprint_;
  std::size_t key_size_ = 0;
  std::string application_uri_;
};

// An RSA private key. Copies share the key.
class PrivateKey {
 public:
  PrivateKey() = default;
  // PEM, PKCS#8 or traditional, unencrypted.
  static StatusCode from_pem(std::string_view pem, PrivateKey &out);

  bool valid() const { return key_ != nullptr; }
  std::size_t key_size() const { return key_size_; }
  EVP_PKEY *key() const { return key_.get(); }
  // True when cert carries this key's public half.
  bool matches(const Certificate &cert) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::size_t key_size_ = 0;
};

// RSA PKCS#1 v1.5 with SHA-256. The signature has the key's size.
StatusCode rsa_sha256_sign(const PrivateKey &key, Bytes data, std::vector<uint8_t> &signature);
StatusCode rsa_sha256_verify(const Certificate &cert, Bytes data, Bytes signature);

// RSA-OAEP with SHA-1 and MGF1-SHA-1, block by block: each key_size - 42
// bytes of plain text become key_size bytes. Decrypting wants a whole
// number of blocks (BadDecodingError otherwise).
std::size_t rsa_oaep_sha1_plain_block(std::size_t key_size);
StatusCode rsa_oaep_sha1_encrypt(const Certificate &cert, Bytes plain, std::vector<uint8_t> &out);
StatusCode rsa_oaep_sha1_decrypt(const PrivateKey &key, Bytes cipher, std::vector<uint8_t> &out);

std::array<uint8_t, kHmacSha256Size> hmac_sha256(Bytes key, Bytes data);

// AES-CBC with a 16- or 32-byte key and a 16-byte IV, no padding: in must be
// whole blocks; out has room for in.size() bytes and may be in itself.
StatusCode aes_cbc_encrypt(Bytes key, Bytes iv, Bytes in, uint8_t *out);
StatusCode aes_cbc_decrypt(Bytes key, Bytes iv, Bytes in, uint8_t *out);

// P_SHA256(secret, seed): HMAC-SHA-256 chained to length bytes.
std::vector<uint8_t> p_sha256(Bytes secret, Bytes seed, std::size_t length);

// Cryptographic random bytes; false when the generator fails.
bool random_bytes(std::span<uint8_t> out);
// n random bytes, empty when the generator fails.
ByteString random_nonce(std::size_t n);

// Equal length and content, in time that does not depend on the content.
bool constant_time_equal(Bytes a, Bytes b);

// Trusted peers by their exact certificate: no chains, no revocation lists.
class TrustList {
 public:
  void add(const ByteString &der);
  void clear() { trusted_.clear(); }
  bool empty() const { return trusted_.empty(); }
  // Good, or BadCertificateUntrusted.
  StatusCode check(const Certificate &cert) const;

 private:
  std::vector<ByteString> trusted_;
};

}  // namespace vb::ua
