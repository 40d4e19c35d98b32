// Defaults until the north interfaces are built: no node map, no workbooks.
#include "north/north.h"
#include "north/north_model.h"

#include "platform/log.h"

void north_cloud_load_nodemap(const char *) { VB_NOT_BUILT_ONCE(EMS_LOG, "north_cloud_load_nodemap"); }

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
