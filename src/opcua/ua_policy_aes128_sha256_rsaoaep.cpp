// Aes128_Sha256_RsaOaep: RSA PKCS#1 v1.5 SHA-256 signatures, RSA-OAEP
// (SHA-1) encryption, HMAC-SHA-256 and AES-128-CBC for the symmetric part.
#include "opcua/ua_security_policy.h"

namespace vb::ua {

const SecurityPolicy &policy_aes128_sha256_rsaoaep() {
  static constexpr SecurityPolicy p{.uri = kSecurityPolicyAes128Sha256RsaOaep, .encrypting_key_length = 16};
  return p;
}

}  // namespace vb::ua
