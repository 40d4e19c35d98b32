// Defaults until tag persistence and the hidden points are built: nothing
// is persisted and no point is hidden.
#include "platform/log.h"
#include "tagdb/hidden_points.h"
#include "tagdb/persistence.h"

int data_presistence_start(data_presistence_info *, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "data_presistence_start");
  return 0;
}

void init_nondisplay_tags(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "init_nondisplay_tags"); }
