// Defaults until the meter tariff tables are built.
#include "meter/meter.h"

#include "platform/log.h"

int get_rate_cfg(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "get_rate_cfg");
  return -1;
}
