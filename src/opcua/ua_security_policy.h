// The RSA security policies the stack offers (Basic256Sha256,
// Aes128_Sha256_RsaOaep): their algorithms and sizes, and what is built
// from them outside the chunks: the symmetric keys of a token, the
// encrypted user-token password and the CreateSession/ActivateSession
// signatures. Each policy is a constant in its own ua_policy_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua_crypto.h"

namespace vb::ua {

inline constexpr const char *kSecurityPolicyBasic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char *kSecurityPolicyAes128Sha256RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr const char *kRsaSha256SignatureUri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr const char *kRsaOaepEncryptionUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

enum class AsymmetricSignature : uint8_t { rsa_pkcs1_sha256 };
enum class AsymmetricEncryption : uint8_t { rsa_oaep_sha1 };

struct SecurityPolicy {
  std::string_view uri;
  AsymmetricSignature asymmetric_signature = AsymmetricSignature::rsa_pkcs1_sha256;
  AsymmetricEncryption asymmetric_encryption = AsymmetricEncryption::rsa_oaep_sha1;
  std::string_view asymmetric_signature_uri = kRsaSha256SignatureUri;
  // What a user token's encryptionAlgorithm names.
  std::string_view asymmetric_encryption_uri = kRsaOaepEncryptionUri;
  std::size_t symmetric_signature_size = kHmacSha256Size;  // HMAC-SHA-256
  std::size_t signing_key_length = 32;
  std::size_t encrypting_key_length = 32;  // AES-256-CBC (32) or AES-128-CBC (16)
  std::size_t iv_length = kAesBlockSize;   // and the symmetric block size
  std::size_t nonce_length = 32;
  std::size_t min_key_size = 256;  // RSA modulus in bytes: 2048 to 4096 bits
  std::size_t max_key_size = 512;

  // The asymmetric algorithms, as the policy chooses them.
  std::size_t asymmetric_plain_block(std::size_t key_size) const;
  StatusCode asymmetric_sign(const PrivateKey &key, Bytes data, std::vector<uint8_t> &signature) const;
  StatusCode asymmetric_verify(const Certificate &cert, Bytes data, Bytes signature) const;
  StatusCode asymmetric_encrypt(const Certificate &cert, Bytes plain, std::vector<uint8_t> &out) const;
  StatusCode asymmetric_decrypt(const PrivateKey &key, Bytes cipher, std::vector<uint8_t> &out) const;
  // Good, or BadCertificateInvalid for a key size outside the policy's range.
  StatusCode check_key_size(std::size_t key_size) const;
};

const SecurityPolicy &policy_basic256sha256();
const SecurityPolicy &policy_aes128_sha256_rsaoaep();
// The policy of a URI; nullptr for None and for what the stack does not offer.
const SecurityPolicy *find_policy(std::string_view uri);

// One direction's keys of a token.
struct SymmetricKeys {
  std::vector<uint8_t> signing, encrypting, iv;
  bool empty() const { return signing.empty(); }
};
// P_SHA256(secret, seed) cut into signing key, encrypting key and IV. The
// keys a client sends with come from secret = server nonce, seed = client
// nonce; the server's the other way round.
SymmetricKeys derive_symmetric_keys(const SecurityPolicy &policy, Bytes secret, Bytes seed);

// A user token's password for the server: the OAEP encryption of
// UInt32 (password and nonce length) | password | server nonce.
StatusCode encrypt_password(const SecurityPolicy &policy, const Certificate &server_cert,
                            std::string_view password, Bytes server_nonce, ByteString &out);
// The password back, BadIdentityTokenInvalid when the cipher text does not
// decrypt, its length field is wrong or it does not end in expected_nonce.
StatusCode decrypt_password(const SecurityPolicy &policy, const PrivateKey &server_key, Bytes cipher,
                            Bytes expected_nonce, std::string &out);

// The CreateSession/ActivateSession proof: a signature over
// certificate | nonce (the peer's certificate and the nonce it sent).
StatusCode sign_certificate_nonce(const SecurityPolicy &policy, const PrivateKey &key, Bytes certificate,
                                  Bytes nonce, ByteString &signature);
// Good or BadSecurityChecksFailed (also for an algorithm URI other than the
// policy's); the caller names the failure (BadApplicationSignatureInvalid...).
StatusCode verify_certificate_nonce(const SecurityPolicy &policy, const Certificate &signer, Bytes certificate,
                                    Bytes nonce, std::string_view algorithm_uri, Bytes signature);

}  // namespace vb::ua
