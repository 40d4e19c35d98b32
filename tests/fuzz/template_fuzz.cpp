// The template parser on arbitrary text, for any device protocol, on a
// master and on a slave cabinet (where it also collects the extension
// maps). No crash, no leak, no undefined behaviour, whatever the file holds.
//
// Input: the first byte b chooses the device, the rest is the template
// file. b % 17 is the device's protocol; s = b / 17 gives the cabinet role
// (s & 1: slave) and the device's class ((s >> 1) & 3: PV, PCS, the DI/DO
// device, METER). So '5' is a PCS on Modbus TCP of a slave, 'W' the DI/DO
// device of a slave, '$' a PCS on Modbus TCP of a master.
#include <fcntl.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json.h"
#include "fieldbus/fieldbus.h"
#include "group/group.h"
#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "tagdb/ext_map.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_dump.h"

namespace {

// The one template file every input is written to.
std::string g_file;
vantor_bridge_t *g_root = nullptr;

struct DeviceKind {
  const char *cls;
  const char *no;
};
constexpr DeviceKind kKinds[4] = {{"PV", "PV1"}, {"PCS", "PCS1"}, {"OTHERS", "DIDO"}, {"METER", "METER1"}};

bool write_file(const uint8_t *data, size_t size) {
  const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

void free_collected() { vb::tagdb::ext_map_discard(); }

// Prints a collected array the way the slave writes it.
void print(const cJSON *array) {
  if (array != nullptr) vb::JsonText text(cJSON_Print(array));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  meter_register_channel_functions();
  fieldbus_register_channel_functions();
  group_register_channel_functions();
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  brelox_loglevel_set(0, 0);
  g_file = "/tmp/vb_template_fuzz." + std::to_string(getpid()) + ".json";
  std::atexit([] { unlink(g_file.c_str()); });
  g_root = vb::tagdb::make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int proto = data[0] % PROTOCOL_TYPE_MAX;
  const int sel = data[0] / PROTOCOL_TYPE_MAX;
  const DeviceKind &kind = kKinds[(sel >> 1) & 3];
  if (!write_file(data + 1, size - 1)) return 0;

  cabinet_info_tm *cab = get_cabinet_info();
  const int saved_slave = cab->is_slave;
  cab->is_slave = sel & 1;

  auto dev = std::make_unique<device_t>();
  std::snprintf(dev->no, sizeof dev->no, "%s", kind.no);
  std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", "fuzzed device");
  dev->dev_type = kind.cls;
  dev->proto_type = static_cast<protocol_type_t>(proto);
  dev->base_addr = 100;
  uint32_t addr = 5;
  if (proto == PROTOCOL_TYPE_YDT1363_2014) dev->proto_ptr = &addr;

  template_t *t = nullptr;
  if (parse_template_cfg(g_root, dev.get(), proto, g_file.c_str(), &t) == 0) {
    vb::JsonPtr dump = template_to_json(t, proto);
    print(dump.get());
    print(get_pcs_ctrl_var()->ext_map.ext_adapter);
    print(get_pcs_ctrl_var()->ext_map.ext_dev);
  }
  // The record takes its functions out of the root's map; the arrays go
  // with it, so every input starts from an empty root and no maps.
  free_template(t);
  free_collected();
  cab->is_slave = saved_slave;
  return 0;
}
