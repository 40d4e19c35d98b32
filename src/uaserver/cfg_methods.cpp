#include "uaserver/cfg_methods.h"

#include <atomic>

#include "platform/log.h"

// Placeholder until the configuration methods are built: nothing matches.
int save_ems_string_to_file(const char *, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "save_ems_string_to_file");
  return -2;
}
