// The settings a group master hands down to its members: 48 tags of the
// "EMS" device (lc_server_sync_tag, ems/ems_callbacks.h: the on/off and
// connect commands, protection limits, thermal-management and voltage
// settings) are written to the tag of the same name on each enabled
// member's device ("<member no>.<tag>") at once when they are stored here,
// and all of them again every 60 s from a copy held in memory, so that a
// member that was offline or restarted catches up. The writes only queue;
// the member channels carry them.
//
// parameterSynchronizationIni (group/group.h) builds the copy and starts the
// periodic push; ems_stop ends it with parameterSynchronizationStop.
// lcServiceDataSync is the refresh callback on the 48 tags (the hook
// lcServiceDataSync of ems/ems_seams.h).
//
// Threads: the callback runs on whichever thread stores the "EMS" tag (a
// channel thread, an OPC UA or MQTT write), the push on its own thread. The
// copy is guarded by one lock, held across an update and the writes that
// follow it, so that an entry's type and value change together and a push
// never queues an older value after a newer one was written.
#pragma once

#include "tagdb/tag.h"

// One entry of the copy, in the order of lc_server_sync_tag.
struct lc_server_sync_info {
  const char *tag;    // the name without "EMS." (points into lc_server_sync_tag)
  int type;           // 0 integer (data.to_int), 1 floating value (data.to_float), -1 not available
  data_cache_u data;
};

// Builds the copy from the current values of the 48 tags, each read in its
// own type; a tag that cannot be read is kept with type -1 (logged). 0.
int lc_server_sync_data_init(void);

// Writes the whole copy to every enabled member (built first when it does
// not exist yet). Not repeated from here: "SetConnect" while a microgrid
// mode is set and a static transfer switch is present, "PcsFaultReset"
// while it holds 1, and to a virtual local controller a value its tag
// already holds.
void parameterSyncFlush(void);

// The watch callback on the 48 tags: name "EMS.<tag>", value as stored.
// With the cabinet setting en_pcs_bus, "EMS.OnOff" and "EMS.SetConnect" go
// to the PCS business handler and no further. Otherwise the value goes into
// the copy and at once to every enabled member. nullptr.
void *lcServiceDataSync(char *name, tag_value_t *value);

// Stores one value into the copy (the entry of the text after the first
// point of name). 0; -1 when no entry has that name or the value is neither
// integer nor floating (logged), the entry then being left as it was.
int clServiceDataChange(char *name, tag_value_t *value);

// Ends the periodic push and waits for its thread (within one period's
// sleep, which the stop interrupts). Nothing when it does not run.
void parameterSynchronizationStop(void);

namespace vb::group {

// For tests: the push stopped and the copy dropped, as before the first
// parameterSynchronizationIni.
void param_sync_reset_for_test();

}  // namespace vb::group
