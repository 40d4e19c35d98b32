/*
 * Holds the single instances of the site model, which the engine, the strategies and the screen
 * data share. The get_ functions hand out the addresses of these same objects, so a write through
 * a pointer and one through the global name meet in the same record. The remaining functions
 * record failures, log reader codes and look up a meter.
 */
#include "microgrid/model/model.h"

#include "platform/log.h"

namespace microgrid {

microgrid_ctrl_t microgrid_ctrl;
microgrid_data_t microgrid_data;
microgrid_cfg_t microgrid_cfg;
microgrid_abnormal_t microgrid_abnormal;
microgrid_exception_t g_microgrid_exception;
dev_info_all_t dev_info_all;
std::shared_mutex dev_log_rwlock;
UD_log *micro_log = nullptr;

// Searched by code, not by index. A new entry needs a larger kCodeTabCount; a count raised alone
// would leave a zero-filled entry that matches SUCCESS with a null text.
const code_tab_t code_tab[kCodeTabCount] = {
    {SUCCESS, "successful"},
    {BMS_ERR, "bms template cfg error"},
    {PCS_ERR, "pcs template cfg error"},
    {MPPT_ERR, "mppt template cfg error"},
    {METER_PCS_ERR, "meter_pcs template cfg error"},
    {METER_MPPT_ERR, "meter_mppt template cfg error"},
    {PV_ERR, "pv template cfg error"},
    {METER_PV_ERR, "meter_pv template cfg error"},
    {METER_GRID_ERR, "meter_grid template cfg error"},
    {METER_LOAD_ERR, "meter_load template cfg error"},
    {METER_DG_ERR, "meter_dg template cfg error"},
};

dev_info_all_t *get_dev_info_all_var() { return &dev_info_all; }
microgrid_ctrl_t *get_microgrid_ctrl_var() { return &microgrid_ctrl; }
microgrid_cfg_t *get_microgrid_cfg_var() { return &microgrid_cfg; }
microgrid_data_t *get_microgrid_data_var() { return &microgrid_data; }
microgrid_abnormal_t *get_microgrid_abnormal_var() { return &microgrid_abnormal; }

namespace {

// The code of a failed operation: its type and the commanded value.
int exception_code_of(int type, int flag) {
  // Any non-zero command counts as on: type 3 with flag 5 gives 0x08, with flag 0 it gives 0x10.
  const bool on = flag != 0;
  switch (type) {
    case 2:  // PCS on/off
      return on ? 0x02 : 0x04;
    case 3:  // PCS grid connect
      return on ? 0x08 : 0x10;
    case 4:  // grid-side breaker
      return on ? 0x20 : 0x40;
    default:
      return 0x01;
  }
}

}  // namespace

void microgrid_set_exception_ctx(int normal_state, int action, int type, int flag) {
  g_microgrid_exception.last_normal_state = normal_state;
  g_microgrid_exception.exception_action = action;
  g_microgrid_exception.exception_code = exception_code_of(type, flag);
}

void check_template_cfg_result(int code) {
  // A code absent from the table is still logged, with an empty text.
  const char *text = "";
  for (const code_tab_t &c : code_tab)
    if (c.code == code) text = c.text;
  EMS_LOG(LOG_ERR, "ERR: %s ", text);
}

// The result points into the list itself, so later refreshes show through it.
const meter_grid_data_t *first_meter(const Dev_METER_GRID_t &list) {
  return list.num > 0 ? &list.dev[0].info.meter_grid_data : nullptr;
}

}  // namespace microgrid
