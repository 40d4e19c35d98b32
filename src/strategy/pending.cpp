// Defaults until the strategies are built: thermal management starts no
// thread.
#include "platform/log.h"
#include "strategy/strategy.h"

int heat_management_main(int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "heat_management_main");
  return 0;
}
