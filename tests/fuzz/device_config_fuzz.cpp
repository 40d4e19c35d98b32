// The readers of the device configuration on arbitrary text: every device
// entry through the device construction (released again, so the database
// does not grow), the same text as a UI point configuration and as a file
// of parked local-controller devices merged into a base file. No crash, no
// leak, no undefined behaviour, whatever the files hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "fieldbus/fieldbus.h"
#include "group/group.h"
#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "tagdb/device.h"
#include "tagdb/device_config.h"
#include "tagdb/tagdb.h"
#include "tagdb/ui_tags.h"
#include "scratch_root.h"

namespace {

std::string g_dir;

// A plain write: the readers are under test here, not the atomic writer.
bool put(const std::string &path, const void *data, size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  meter_register_channel_functions();
  fieldbus_register_channel_functions();
  group_register_channel_functions();
  brelox_loglevel_set(0, 0);
  g_dir = vb::fuzz::scratch_root("vb_devcfg_fuzz_");
  if (mkdir((g_dir + "/app").c_str(), 0700) != 0 || mkdir((g_dir + "/app/config").c_str(), 0700) != 0) return 0;
  vb::tagdb::make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (vb::JsonPtr root{json_parse_string_with_comments(text.c_str())}) {
    cJSON *cls = nullptr;
    cJSON_ArrayForEach(cls, cJSON_GetObjectItemCaseSensitive(root.get(), "dev_class")) {
      cJSON *dev = nullptr;
      cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(cls, "devs")) free_dev(device_create(dev));
    }
  }

  const std::string ui = g_dir + "/app/config/ui_tags_config.json";
  if (put(ui, data, size)) {
    ui_tag_cfg_init();
    ui_tag_show("P", "1", "PCS", nullptr);
    ui_tag_show("P", "2", "PCS", "DCDC");
    vb::tagdb::ui_tag_cfg_reset();
  }

  static const char kBase[] = R"({"dev_class":[{"type":"PCS","devs":[{"no":"P1"}]}]})";
  const std::string base = g_dir + "/base.json", add = g_dir + "/add.json";
  if (put(base, kBase, sizeof kBase - 1) && put(add, data, size))
    merge_device_cfg_files(base.c_str(), add.c_str());
  return 0;
}
