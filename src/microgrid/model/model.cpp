#include "microgrid/model/model.h"

namespace microgrid {

microgrid_ctrl_t microgrid_ctrl;
microgrid_data_t microgrid_data;
dev_info_all_t dev_info_all;

const meter_grid_data_t *first_meter(const Dev_METER_GRID_t &list) {
  return list.num > 0 ? &list.dev[0].info.meter_grid_data : nullptr;
}

}  // namespace microgrid
