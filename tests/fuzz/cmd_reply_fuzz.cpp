// The command client's reply handler on arbitrary payloads from the broker:
// no crash, no leak, whatever arrives on the reply topic.
#include <cstddef>
#include <cstdint>

#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  mqtt_message_t msg{};
  INIT_LIST_HEAD(&msg.list);
  msg.topic = "ipc/cmdsvr/resp/vantor_bridge";
  msg.payload = data;
  msg.payloadLen = static_cast<int>(size);
  cmd_client_recv_msg(nullptr, &msg);
  return 0;
}
