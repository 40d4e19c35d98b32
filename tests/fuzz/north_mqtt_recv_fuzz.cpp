// What a station MQTT channel receives, on arbitrary topics and payloads:
// the first byte chooses the topic, the channel's compression and login
// state, the rest is the payload (a text, or an LZ4 block on a compressed
// channel). The answers are built and handed to a channel without a
// session. No crash, no overrun, no undefined behaviour, and nothing but
// "EMS" tags written, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "north/north_mqtt.h"
#include "north/north_plans.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "tagdb/dispatch.h"
#include "tagdb/tagdb.h"
#include "scratch_root.h"

namespace {

constexpr const char *kMap = R"({"dev_class": [
  {"class_type": "GRID_METER", "name": "GRID_METER", "devs": [
    {"no": "GRID_METER_1", "name": "Grid", "tag_info": [["P", "realdata", "F32"], ["A", "alarm", "I32"]]}]},
  {"class_type": "EMS", "name": "EMS", "devs": [
    {"no": "EMS", "name": "EMS", "tag_info": [["SetPower", "realdata", "F32"]]}]}]})";

const char *const kTopics[] = {
    "brelox/Get/SN/DevData",     "brelox/Get/SN/AllAlarm",     "brelox/Set/SN/EmsSet",
    "brelox/Set/SN/Schedule",    "brelox/PostRsp/SN/Login",    "brelox/PostRsp/SN/HeartBeat",
    "brelox/Get/SN/AllAlarm/lz4", "brelox/Set/SN/EmsSet/lz4",   "brelox/Set/SN/Schedule/lz4",
    "brelox/Get/SN/DevData/lz4", "brelox//SN/x",               "brelox/Set/SN/EmsSet/extra/levels",
    "brelox/Get",                "brelox/Set/SN/EmsSetEmsSetEmsSetEmsSetEmsSetEmsSetEmsSetEmsSetEmsSetEmsSet",
    "other/Get/SN/AllAlarm",     "brelox/PostRsp/SN/Login/lz4",
};

mqt_north_channel_t *g_ch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  // Read as "/map.json" under the root.
  const std::string map = vb::fuzz::scratch_root("north_mqtt_recv_fuzz.") + "/map.json";
  FILE *f = std::fopen(map.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs(kMap, f);
  std::fclose(f);
  vantor_bridge_t *var = vb::tagdb::make_root();
  device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
  vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  device_t *gm = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "GRID_METER_1",
                                       "METER");
  gm->dev_child_type = "GRID";
  vb::tagdb::add_tag(gm, "P", TYPE_TAG_FLOAT);
  vb::tagdb::add_tag(gm, "A", TYPE_TAG_INT);
  mqt_north_var_t &state = vb::north::mqt_north_state();
  if (load_north_dev_info(&state, "/map.json") != 0) std::abort();
  std::snprintf(state.sn_str, sizeof state.sn_str, "SN");
  g_ch = &state.channel[0];
  g_ch->var = &state;
  g_ch->index = 2;
  set_north_control(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  g_ch->lz4 = (pick >> 4) & 1;
  g_ch->comm_status = (pick >> 5) & 1 ? COMM_STATUS_LOGIN : COMM_STATUS_CONNECTED;
  mqtt_message_t m{};
  m.topic = kTopics[pick % std::size(kTopics)];
  m.payloadLen = static_cast<int>(size - 1);
  m.payload = size > 1 ? data + 1 : nullptr;
  recv_north_cloud_mqtt_msg(g_ch, &m);
  return 0;
}
