// The snapshot writer ("snapshoot_task"): one CSV file per device and day on
// the data disk, a row of the device's tags at every interval boundary, and
// the pause the snapshot upload asks for while it copies a day's file.
#pragma once

#include "tagdb/tag.h"

typedef enum {
  SNAPSHOOT_FREE = 0,  // not writing: not yet started, or paused
  SNAPSHOOT_BUSY = 1,  // writing
} SNAPSHOOT_STATE;

struct snapshoot_param_s {
  int snapshoot_interval;  // seconds between two rows
};

// Asks the writer to flush its files and pause, and waits (100 ms polls)
// until it has. 0 paused; -1 at once when there is no writer or it is not
// writing (already paused, or still in its start delay).
int sync_snapshoot_data_and_block(void);
// Lets the paused writer go on; nothing without a writer.
void complete_and_start_snapshoot(void);
// The snapshot directory ("<data disk>/history/"), nullptr without a writer.
// The text stays valid for the life of the process.
const char *get_history_dir(void);

namespace vb::records {

// Starts "snapshoot_task" on the devices of root with a copy of param,
// without looking at the data disk's mount (snapshoot_init does); false when
// it runs already.
bool snapshoot_start(const snapshoot_param_s &param, vantor_bridge_t *root);

}  // namespace vb::records
