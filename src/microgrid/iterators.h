// Walks over the site model shared by the refresh, the command layer, the
// strategies of both engines and the G100 protection: over the cabinets,
// over the PCS and MPPT chargers inside them, and over the devices of one
// class in the tag database; the per-cabinet limit callbacks of the
// refresh; the site's grid-connection check; the strategy in force.
//
// Every walk goes in model order, cabinet 0 first, and each device list in
// registration order. The walks read the model without its lock: the
// caller is the engine thread that owns it, or holds dev_log_rwlock.
#pragma once

#include "microgrid/model/model.h"
#include "tagdb/tag.h"

namespace microgrid {

// Callbacks of the walks: 0 goes on; what another result does is told at
// each walk.
using cab_func_t = int (*)(cabinet_inside_t *cab);
using cab_arg_func_t = int (*)(cabinet_inside_t *cab, void *arg);
using pcs_func_t = int (*)(_pcs_t *pcs, const char *tag, void *value);
using mppt_func_t = int (*)(_mppt_t *mppt, const char *tag, void *value);
using dev_func_t = int (*)(device_t *dev, void *value);

// Calls fn(index, cabinet) for each cabinet of the site model dev (the
// model's own by default), in model order.
template <class Fn>
void each_cabinet(dev_info_all_t &dev, Fn fn) {
  Cabinet_t &cabs = dev.cabinet_info;
  const int n = cabs.num < 0 ? 0 : (cabs.num > kCabinetMax ? kCabinetMax : cabs.num);
  for (int i = 0; i < n; ++i)
    if (cabs.cabinet_inside[i] != nullptr) fn(i, *cabs.cabinet_inside[i]);
}
template <class Fn>
void each_cabinet(Fn fn) {
  each_cabinet(dev_info_all, fn);
}

// Calls func for each cabinet. The first non-zero result ends the walk: its
// code is logged with its text ("ERR: <text>") and 1 is returned; 0 when
// every call returned 0.
int traverse_cab_dev_func(cab_func_t func);
// The same, with arg handed to every call.
int traverse_cab_dev_func_arg(cab_arg_func_t func, void *arg);

// Calls func(pcs, tag, value) for each PCS of each cabinet. A result of 1
// skips the rest of that cabinet's PCS; any other non-zero result ends the
// walk and is returned; 0 at the end.
int traverse_pcs(pcs_func_t func, const char *tag, void *value);
// The same over the MPPT chargers.
int traverse_mppt(mppt_func_t func, const char *tag, void *value);

// Calls func(device, value) for every device of every channel of the tag
// database whose class is dev_type. -1 ends the walk with -1; 1 skips the
// rest of that channel; 0 otherwise.
int traversing_dev_to_type(const char *dev_type, dev_func_t func, void *value);

// The cabinet's configured limits from the site limits and its scale:
// charge_max_cfg = -|chargeMaxPower x scale|, discharge_max_cfg =
// |dischargeMaxPower x scale|. 0.
int traverse_cab_scale_flush_callback(cabinet_inside_t *cab);
// The same, and the cabinet's PV ceiling: pvMax / number of cabinets. 0.
int traverse_dev_cfg_callback(cabinet_inside_t *cab);

// 0 when every PCS of the site reports PF_network equal to flag (also when
// there is none), else non-zero.
int pcs_check_connect(int flag);
// The site's grid state: when some PCS disagrees with grid_statu, it
// becomes 0 when every PCS reports 0 and 1 when every PCS reports 1, and
// stays when they disagree among themselves. Returns grid_statu.
int check_connect();

// The strategy in force as a STRATAGY_TYPE: with choose_func 5 (time of
// use) and a period in force, the period's strategy mapped (0 PV storage
// 3, 1 surplus to grid 2, 2 standby 4, 3 demand fixed 1, other -1);
// otherwise choose_func.
int mode_select();

}  // namespace microgrid
