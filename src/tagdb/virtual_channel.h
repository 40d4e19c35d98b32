// Channels without a bus, and raw access to a device's bus.
//
// The "EMS" device of the controller (protocol type 6) and the virtual local
// controllers of a group (type 11, "LC") change only when someone writes
// them: their channel functions apply each queued write at once, the
// written value becoming the read value, and run the tag's callbacks.
#pragma once

#include <cstdint>

#include "tagdb/tag.h"

// Channel functions of the "EMS" and "LC" virtual channels; they return
// only when their channel thread is stopped.
int ems_channel(channel_t *chan);
int lc_channel(channel_t *chan);

struct protocol_family;
namespace vb::tagdb {
// The families of the two virtual channels, registered from the start: a
// channel record without an address, no device address, no poll blocks,
// points without rules.
const protocol_family *ems_family();
const protocol_family *lc_family();
}  // namespace vb::tagdb

// The channel ems_channel runs, NULL until it has started (and after its
// thread has stopped).
channel_t *get_ems_channel_pr(void);

// 1 when the EMS virtual channel's write list is empty, else 0. Waits until
// that channel has started; when the runtime is stopping it gives 1 at once.
int ems_channel_is_idle(void);

// Completes a queued write without a bus: the written value becomes the live
// tag's read value (the old one its last value, stamped now), and the
// callbacks run on the entry's copy of the tag, as they were when the write
// was queued. The copy goes with the entry, so a callback must not keep it.
// 0; -1 for a NULL entry.
int sync_wtag_read_cache(write_list_t *entry);

// Sends the bytes to the bus of device dev_no and reads its reply under the
// channel's bus lock: the reply's length (> 0); -1 no such device; -2 no open
// bus, the send failed or no reply came. A reply longer than recv_buf_size is
// cut.
int send_data_and_get_return_by_dev_no(const char *dev_no, int timeout, const uint8_t *send, int send_len,
                                       uint8_t *recv, int recv_buf_size);

// Reads what comes on fd: waits up to timeout ms for the first bytes, then
// takes bytes until 20 ms pass without any, the buffer is full or the stream
// ends. The number of bytes read (0 when nothing came in time), -1 when the
// wait failed.
int read_data_timeout(int fd, uint8_t *buf, int buffsize, int timeout);
