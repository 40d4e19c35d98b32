#include "microgrid/iterators.h"

#include <cmath>
#include <cstring>

#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace microgrid {

namespace {


int cabinet_count() { return dev_info_all.cabinet_info.num; }
cabinet_inside_t *cabinet(int i) { return dev_info_all.cabinet_info.cabinet_inside[i]; }

// The walk over the cabinets: call(cab) for each; the first non-zero code
// is logged with its text and ends the walk with 1.
template <class Call>
int walk_cabinets(Call call) {
  for (int i = 0; i < cabinet_count(); ++i) {
    const int code = call(cabinet(i));
    if (code != 0) {
      check_template_cfg_result(code);
      return 1;
    }
  }
  return 0;
}

// The walk over one device list of every cabinet: 1 skips the rest of the
// cabinet's list, another non-zero result ends the walk.
template <class List, class Func>
int walk_devices(List cabinet_inside_t::*list, Func func, const char *tag, void *value) {
  for (int i = 0; i < cabinet_count(); ++i) {
    auto &devs = cabinet(i)->*list;
    for (int d = 0; d < devs.num; ++d) {
      const int ret = func(&devs.dev[d], tag, value);
      if (ret == 1) break;
      if (ret != 0) return ret;
    }
  }
  return 0;
}

// A PCS that does not report the wanted grid-connection state ends the walk.
int pcs_connect_differs(_pcs_t *pcs, const char *, void *value) {
  return pcs->info.pcs_data.PF_network != *static_cast<const int *>(value) ? 2 : 0;
}

// The STRATAGY_TYPE of a time-of-use period's strategy, or -1.
int tou_strategy(int strategy) {
  switch (strategy) {
    case 0:
      return 3;  // PV storage
    case 1:
      return 2;  // surplus to grid
    case 2:
      return 4;  // standby
    case 3:
      return 1;  // demand fixed
    default:
      return -1;
  }
}

}  // namespace

int traverse_cab_dev_func(cab_func_t func) {
  return walk_cabinets([func](cabinet_inside_t *cab) { return func(cab); });
}

int traverse_cab_dev_func_arg(cab_arg_func_t func, void *arg) {
  return walk_cabinets([func, arg](cabinet_inside_t *cab) { return func(cab, arg); });
}

int traverse_pcs(pcs_func_t func, const char *tag, void *value) {
  return walk_devices(&cabinet_inside_t::pcs, func, tag, value);
}

int traverse_mppt(mppt_func_t func, const char *tag, void *value) {
  return walk_devices(&cabinet_inside_t::mppt, func, tag, value);
}

int traversing_dev_to_type(const char *dev_type, dev_func_t func, void *value) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr || dev_type == nullptr) return 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      device_t *dev = chan->devs[d];
      if (dev->dev_type == nullptr || std::strcmp(dev->dev_type, dev_type) != 0) continue;
      const int ret = func(dev, value);
      if (ret == -1) return -1;
      if (ret == 1) break;
    }
  }
  return 0;
}

int traverse_cab_scale_flush_callback(cabinet_inside_t *cab) {
  const double scale = cab->cab_cfg.scale;
  cab->cab_ctrl.charge_max_cfg = -std::fabs(microgrid_ctrl.chargeMaxPower * scale);
  cab->cab_ctrl.discharge_max_cfg = std::fabs(microgrid_ctrl.dischargeMaxPower * scale);
  return 0;
}

int traverse_dev_cfg_callback(cabinet_inside_t *cab) {
  traverse_cab_scale_flush_callback(cab);
  const int n = cabinet_count();
  cab->cab_cfg.mppt_power_max = n > 0 ? microgrid_ctrl.pvMax / n : 0.0;
  return 0;
}

int pcs_check_connect(int flag) { return traverse_pcs(pcs_connect_differs, nullptr, &flag); }

int check_connect() {
  microgrid_data_t &data = microgrid_data;
  if (pcs_check_connect(data.grid_statu) != 0) {
    if (pcs_check_connect(0) == 0)
      data.grid_statu = 0;
    else if (pcs_check_connect(1) == 0)
      data.grid_statu = 1;
  }
  return data.grid_statu;
}

int mode_select() {
  const int choose = microgrid_ctrl.choose_func;
  const TOU_local_info_t *period = microgrid_ctrl.current_tou_info;
  int result = choose;
  if (choose == kStrategyTou && period != nullptr) {
    result = tou_strategy(period->strategy);
    EMS_LOG(LOG_NOTICE, "当前是TOU");
  } else {
    EMS_LOG(LOG_NOTICE, "当前不是TOU");
  }
  EMS_LOG(LOG_NOTICE, "当前的策略模式:%d", result);
  return result;
}

}  // namespace microgrid
