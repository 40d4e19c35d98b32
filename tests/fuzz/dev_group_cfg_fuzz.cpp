// The grouping-file loader on arbitrary text: the file comes unchecked from
// an OPC UA method. Each input is written as the grouping file and the site
// model is built from it (a DC site for even sizes, an AC site for odd
// ones), then the scales and limits are computed. No crash, no leak, no
// undefined behaviour, and never more cabinets or devices than the model
// holds, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "microgrid/model/model.h"
#include "microgrid/registration.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "tagdb/tag.h"
#include "scratch_root.h"

namespace {

vantor_bridge_t *empty_root() {
  static vantor_bridge_t *root = new vantor_bridge_t();
  return root;
}

void clear_model() {
  for (microgrid::cabinet_inside_t *&c : microgrid::dev_info_all.cabinet_info.cabinet_inside) {
    delete c;
    c = nullptr;
  }
  microgrid::dev_info_all = {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = vb::fuzz::scratch_root("dev_group_cfg_fuzz.");
  std::error_code ec;
  std::filesystem::create_directories(dir + "/app/config", ec);
  if (ec) std::abort();
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = vb_path(microgrid::kDevGroupCfgPath);
  if (vb::atomic_write_file(path, data, size) != 0) return 0;
  get_cabinet_info()->mode_microgrid = size % 2 == 0 ? MODE_MICROGRID_DC : MODE_MICROGRID_AC;
  get_cabinet_info()->ctrl_mode = 1;

  microgrid::microgrid_load_device_info(empty_root(), &microgrid::dev_info_all.cabinet_info);
  const microgrid::Cabinet_t &cabs = microgrid::dev_info_all.cabinet_info;
  if (cabs.num < 0 || cabs.num > microgrid::kCabinetMax) std::abort();
  for (int i = 0; i < cabs.num; ++i) {
    const microgrid::cabinet_inside_t *c = cabs.cabinet_inside[i];
    if (c == nullptr || c->pcs.num > microgrid::kDevListMax || c->bms.num > microgrid::kDevListMax ||
        c->mppt.num > microgrid::kDevListMax || c->meter_pcs.num > microgrid::kDevListMax ||
        c->meter_mppt.num > microgrid::kDevListMax)
      std::abort();
  }
  microgrid::dev_cfg_flush();
  microgrid::ac_cab_scale_calculate();
  clear_model();
  return 0;
}
