// The DL/T 645 channel: one call opens the channel's transport, finds the
// address of a meter configured without one, then serves the queued writes
// (only the clock-sync adapter writes to a meter), polls the interval
// blocks that are due and one round-robin block per pass, stores the
// values and re-broadcasts the meter replies to the other cabinets of the
// group on "<group>-SUBDLT645". The thread "NetGetDltTask", started once
// per channel after its first call returns, decodes the replies other
// cabinets re-broadcast into the tags of this channel's devices.
#pragma once

#include <cstdint>

#include "meter/dlt645_codec.h"
#include "tagdb/tag.h"

// The channel function of "dlt645_2007" and "dlt645_1997"; -1 in every
// case, after closing its transport (the channel's s is -1 again).
int dlt645_channel(channel_t *chan);

// Serves at most one queued write, waiting wait_ms for it: -2 nothing was
// pending or one was served, -1 woken with an empty write list.
int dlt645_check_write(dlt645_hd_t *hd, channel_t *chan, int wait_ms);

// Stores the count decoded values of block into the device's tags (each
// read-only, then read-write tag of the block's identifier takes the
// value of its index) and offers each stored tag to the abnormal-point
// log; a value flagged in invalid leaves its tag alone. 0.
int dlt645_update_tags(device_t *dev, const dlt645_poll_info_t *block, const void *values, int count,
                       channel_t *chan, const uint8_t *invalid = nullptr);

// The body of "NetGetDltTask": returns only when the process stops.
void net_get_dlt_task(channel_t *chan);
// Starts "NetGetDltTask" for the channel (the dispatcher's step after the
// channel function first returns); 0, or -1 when it runs already.
int dlt645_receiver_start(channel_t *chan);
// Stops every "NetGetDltTask" and waits for it (tests, shutdown).
void dlt645_receivers_stop(void);

// The reply hook of a read: sends the checked reply frame as one group
// frame on the handle given as ctx (a RAW_SOCK); send_protocol_data's
// result, -1 without a handle.
int send_protocol_data_cb(dlt645_hd_t *hd, const uint8_t *frame, int len, void *raw);

// Keep copies of the last request and reply in the channel's send_buf and
// recv_buf (under its frame-copy lock); 0.
int dlt645_raw_send_callback(dlt645_hd_t *hd, const uint8_t *frame, int len, void *channel);
int dlt645_raw_receive_callback(dlt645_hd_t *hd, const uint8_t *frame, int len, void *channel);
