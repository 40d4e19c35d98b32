// What a cloud-link client and its management sub-session receive, on
// arbitrary topics and payloads: the first byte chooses the receiver and
// the topic (plain or compressed), the rest is the payload (a text, or an
// LZ4 block on a compressed topic). The client has no session, so answers
// are built and dropped. No crash, no overrun and no undefined behaviour,
// whatever arrives. (The sub-session's "Config" and "Upgrade" are left out:
// they download from the address in the request.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_client.h"
#include "cloud/ovra2_cycle.h"
#include "common/lz4_text.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "scratch_root.h"

namespace {

const char *const kTopics[] = {
    "ovra2/LcPostResp/SN/Login",  "ovra2/LcPostResp/SN/HeartBeat", "ovra2/Get/SN/Telemetry",
    "ovra2/Set/SN/Telecontrol",   "ovra2/Set/SN/Config",           "ovra2/LcPostResp/SN/Login/lz4",
    "ovra2/Get/SN/Schedule/lz4",  "ovra2/Set/SN/Telecontrol/lz4",  "ovra2/LcPostResp/SN/ContinueData",
    "ovra2//SN/x",                "ovra2/Get",                     "other/Get/SN/Telemetry",
    "ovra2/Set/SN/a/b/c/lz4",     "ovra2/Get/SN/TelemetryTelemetryTelemetryTelemetryTelemetryTelemetryTelem",
    "ovra2/Set/SN/Schedule",      "ovra2/Set/SN/SubTelecontrol",   "ovra2/Set/SN/DashboardCtrl",
    "ovra2/Get/SN/SubTelemetry",
};

// The management sub-session's own topics.
const char *const kDpTopics[] = {
    "ovra2/LcPostResp/SN/Login", "ovra2/LcPostResp/SN/Active",  "ovra2/Get/SN/Active/lz4",
    "ovra2/Set/SN/Monitor",      "ovra2/Set/SN/Heartbeat/lz4",  "ovra2/Set/SN/Unknown",
    "ovra2/Set",                 "ovra2/Set/SN/Active/lz4/57",
};

mqtt_ovra2_var_t *g_var = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  vb::fuzz::scratch_root("cloud_recv_fuzz.");
  g_var = mqtt_ovra2_client_init("mqtt_ovra2");
  if (g_var == nullptr || g_var->dp == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool to_dp = (data[0] & 0x40) != 0;
  const char *topic = to_dp ? kDpTopics[data[0] % (sizeof kDpTopics / sizeof kDpTopics[0])]
                            : kTopics[data[0] % (sizeof kTopics / sizeof kTopics[0])];
  const bool compress = (data[0] & 0x80) != 0 && std::string(topic).find("lz4") != std::string::npos;
  std::vector<char> payload(reinterpret_cast<const char *>(data + 1), reinterpret_cast<const char *>(data + size));
  if (compress) payload = vb::lz4_compress_text(payload.data(), static_cast<int>(payload.size()));
  mqtt_message_t msg{};
  msg.topic = topic;
  msg.payload = payload.data();
  msg.payloadLen = static_cast<int>(payload.size());
  if (to_dp)
    mqtt_dp_handle_recv_msg(g_var->dp, &msg);
  else
    vb::cloud::mqtt_handle_recv_msg(g_var, &msg);
  g_var->ovra2_status = OVRA2_LOGINING;
  return 0;
}
