// Basic256Sha256: RSA PKCS#1 v1.5 SHA-256 signatures, RSA-OAEP (SHA-1)
// encryption, HMAC-SHA-256 and AES-256-CBC for the symmetric part.
#include "opcua/ua_security_policy.h"

namespace vb::ua {

const SecurityPolicy &policy_basic256sha256() {
  static constexpr SecurityPolicy p{.uri = kSecurityPolicyBasic256Sha256, .encrypting_key_length = 32};
  return p;
}

}  // namespace vb::ua
