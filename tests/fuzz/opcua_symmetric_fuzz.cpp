// MSG and CLO chunks signed, or signed and encrypted, under either policy
// and either token, in both directions, then changed as the input says
// (see opcua_test_keys.h for the input layout).
#include <cstddef>
#include <cstdint>

#include "opcua_test_keys.h"

using namespace vb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::TestChannel channels[] = {
      {ua::policy_basic256sha256(), ua::SecurityMode::sign},
      {ua::policy_basic256sha256(), ua::SecurityMode::sign_and_encrypt},
      {ua::policy_aes128_sha256_rsaoaep(), ua::SecurityMode::sign},
      {ua::policy_aes128_sha256_rsaoaep(), ua::SecurityMode::sign_and_encrypt},
  };
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const fuzz::TestChannel &ch = channels[control & 3];
  const bool to_server = control & 4;
  fuzz::seal_mutate_decode(data, size, control & 8 ? ua::MessageType::close : ua::MessageType::message,
                           control & 16 ? 2 : 1, to_server ? ch.client : ch.server,
                           to_server ? ch.server : ch.client);
  return 0;
}
