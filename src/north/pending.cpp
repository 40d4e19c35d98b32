// Defaults until the north interfaces are built: no station MQTT channels,
// no node map, no workbooks.
#include "north/north.h"
#include "north/north_model.h"

#include "platform/log.h"

int common_north_mqtt_Init(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "common_north_mqtt_Init");
  return -1;
}

void north_cloud_load_nodemap(const char *) { VB_NOT_BUILT_ONCE(EMS_LOG, "north_cloud_load_nodemap"); }

// No station MQTT channels.
const mqt_north_var_s *get_mqt_north_var(void) {
  static const mqt_north_var_s none{};
  return &none;
}

std::atomic<int> north_g_reflush_all_plan{0};
std::atomic<bool> northcfg_change{false};

// The station plans are not built yet: a Modbus plan write changes the
// "EMS" tags only.
int save_modbus_plan_to_file(int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "save_modbus_plan_to_file");
  return -1;
}

// The workbooks of the export are not built yet: the maps are written
// without them.
int create_iec_external_xlsx(mq_xlsx_book_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "create_iec_external_xlsx");
  return -1;
}

int create_mo_external_xlsx(mq_xlsx_book_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "create_mo_external_xlsx");
  return -1;
}

int create_mq_external_xlsx(mq_xlsx_book_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "create_mq_external_xlsx");
  return -1;
}

namespace vb::north {

north_seams_t default_north_seams() { return {north_cfg_generate}; }

north_seams_t &north_seams() {
  static north_seams_t s = default_north_seams();
  return s;
}

}  // namespace vb::north

int create_north_cfg(int protocol, char *out) { return vb::north::north_seams().create_north_cfg(protocol, out); }
