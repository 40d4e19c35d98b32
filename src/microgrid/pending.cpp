// Default until the microgrid engine is built: no engine starts.
#include "microgrid/microgrid.h"

#include "platform/log.h"

int MicrogridtopologyIni(pcs_ctrl_var_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "MicrogridtopologyIni");
  return -1;
}
