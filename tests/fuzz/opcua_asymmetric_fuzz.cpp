// OPN chunks signed and encrypted under either policy, in both directions,
// then changed as the input says (see opcua_test_keys.h for the input
// layout). The receiving server starts without the client's certificate
// half of the time, so it learns it from the chunk.
#include <cstddef>
#include <cstdint>

#include "opcua_test_keys.h"

using namespace vb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::TestChannel channels[] = {
      {ua::policy_basic256sha256(), ua::SecurityMode::sign_and_encrypt},
      {ua::policy_aes128_sha256_rsaoaep(), ua::SecurityMode::sign},
  };
  static ua::TrustList trust = [] {
    ua::TrustList t;
    t.add(channels[0].client.local_certificate.der());
    t.add(channels[0].server.local_certificate.der());
    return t;
  }();
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const fuzz::TestChannel &ch = channels[control & 1];
  const bool to_server = control & 2;
  ua::SecureChannelSecurity to = to_server ? ch.server : ch.client;
  if (to_server && (control & 4)) to.remote_certificate = {};
  if (control & 8) to.trust_list = &trust;
  fuzz::seal_mutate_decode(data, size, ua::MessageType::open, 1, to_server ? ch.client : ch.server, to);
  return 0;
}
