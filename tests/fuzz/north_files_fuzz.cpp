// The north map generator on arbitrary files of its own folder: the first
// byte picks the file (fixed tags, device addresses, a tag order, a map
// whose version is read), the rest is its text; then one run of a protocol
// over a small site. No crash, no leak, no undefined behaviour, and no
// point listed twice at one address of a unit, whatever the files hold.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "north/north.h"
#include "north/north_model.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/tagdb.h"
#include "scratch_root.h"

namespace {

std::string g_dir;

void build_site() {
  vantor_bridge_t *var = vb::tagdb::make_root();
  channel_t *ems_chan = vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS);
  device_t *ems = vb::tagdb::add_device(ems_chan, "EMS", "EMS");
  for (const char *n : {"OnOff", "SetPower", "Spare"}) vb::tagdb::add_tag(ems, n, 0, vb::tagdb::tag_list::rw);
  tag_t *sw = vb::tagdb::add_tag(ems, "Switch", 0, vb::tagdb::tag_list::rw);
  sw->property = PROPERTY_SYSTEM;
  channel_t *chan = vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP);
  for (const char *no : {"PCS1", "PCS2"}) {
    device_t *d = vb::tagdb::add_device(chan, no, "PCS");
    for (const char *n : {"ActivePower", "DcVoltage", "Extra"}) vb::tagdb::add_tag(d, n, 1)->scale = 0.1;
    vb::tagdb::add_tag(d, "Online", 0, vb::tagdb::tag_list::sys)->property = PROPERTY_SYSTEM;
  }
  device_t *gm = vb::tagdb::add_device(chan, "GM1", "METER");
  gm->dev_child_type = "GRID";
  vb::tagdb::add_tag(gm, "ActivePower", 1);
  vb::tagdb::add_tag(gm, "Alarm", 0)->property = PROPERTY_ALARM;
}

// No address of a unit (Modbus registers take two) and no IOA of a
// common address and kind is listed twice, also across elements of one unit.
bool no_alias(const cJSON *map) {
  std::set<std::string> seen;
  const cJSON *unit = nullptr;
  cJSON_ArrayForEach(unit, cJSON_GetObjectItem(map, "pts")) {
    const cJSON *ua = cJSON_GetObjectItem(unit, "addr");
    if (ua == nullptr) ua = cJSON_GetObjectItem(unit, "commonAddr");
    const std::string u = std::to_string(ua->valueint) + "/";
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(unit, "pointInfo")) {
      if (cJSON_IsArray(e)) {  // Modbus: [name, function code, address, ...]
        const int fc = cJSON_GetArrayItem(e, 1)->valueint;
        const long a = std::strtol(cJSON_GetArrayItem(e, 2)->valuestring, nullptr, 10);
        for (long k = 0; k < (fc >= 3 ? 2 : 1); ++k)
          if (!seen.insert(u + std::to_string(fc) + ":" + std::to_string(a + k)).second) return false;
        continue;
      }
      const std::string kind = cJSON_GetObjectItem(e, "type")->valuestring;
      const cJSON *r = nullptr;
      cJSON_ArrayForEach(r, cJSON_GetObjectItem(e, "points")) {
        if (!seen.insert(u + kind + ":" + cJSON_GetArrayItem(r, 1)->valuestring).second) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = vb::fuzz::scratch_root("north_fuzz_");
  brelox_loglevel_set(0, 0);
  build_site();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const char *const kFiles[] = {"fixed_tags_config.json", "dev_addr_info.json", "tag_order.json_modbus.json",
                                       "tag_order.json_iec104.json", "modbustcp_north_map.json",
                                       "iec104_north_map.json"};
  const std::string dir = g_dir + NORTH_DIR;
  for (const char *f : kFiles) std::remove((dir + "/" + f).c_str());
  const int pick = data[0] % 6;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string path = dir + "/" + kFiles[pick];
  if (vb::atomic_write_file(path, text.data(), text.size()) != 0) std::abort();
  const int proto = (pick == 2 || pick == 4) ? 2 : 3;
  char out[NORTH_CFG_REPLY_SIZE];
  if (create_north_cfg(proto, out) != 0) std::abort();
  const char *map_name = proto == 2 ? "modbustcp_north_map.json" : "iec104_north_map.json";
  char *map = read_file_data((dir + "/" + map_name).c_str());
  if (map == nullptr) std::abort();
  cJSON *j = cJSON_Parse(map);
  std::free(map);
  if (j == nullptr || !no_alias(j)) std::abort();
  cJSON_Delete(j);
  return 0;
}
