// Default until the remote maintenance is built: no switcher starts.
#include "maintenance/maintenance.h"

#include "platform/log.h"

int frpc_cut_fun(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "frpc_cut_fun");
  return -1;
}
