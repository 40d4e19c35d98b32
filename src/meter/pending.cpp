// Defaults until the meter tariff tables and the meter sharing are built.
#include "meter/meter.h"
#include "meter/meter_sharing.h"

#include "platform/log.h"
#include "settings/cabinet.h"

int get_rate_cfg(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "get_rate_cfg");
  return -1;
}

// Until the meter sharing is built no meter is shared: every channel polls
// its meters itself and nothing is broadcast.
const char *get_cnt_id(void) { return get_cabinet_info()->cnt_id; }

int contain_meter(channel_t *) { return 0; }
int net_get_modbus_task(channel_t *) { return 0; }
int modbus_broadcast(RAW_SOCK *, int, modbus_poll_info_t *, const uint8_t *, int) { return 0; }
int check_broadcast_data_start(channel_t *) { return 0; }
int check_broadcast_data_stop(channel_t *) { return 0; }
int get_is_rx_broadcast_data(void) { return 0; }
