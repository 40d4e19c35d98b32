// The default until the accident recorder is built: no recorder.
#include "platform/log.h"
#include "records/records.h"

int accident_Init(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "accident_Init");
  return -1;
}

