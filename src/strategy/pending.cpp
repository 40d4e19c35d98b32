// Defaults until the strategies are built: the dispatcher and thermal
// management start no thread and the G100 protection does nothing.
#include "platform/log.h"
#include "strategy/strategy.h"

struct g100_protect_t {
  int unused = 0;
};

g100_protect_t g100_protect;

int heat_management_main(int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "heat_management_main");
  return 0;
}

int g100_protect_init(g100_protect_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "g100_protect_init");
  return -1;
}

int g100_protect_task(g100_protect_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "g100_protect_task");
  return 0;
}
