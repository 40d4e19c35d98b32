// The DL/T 698.45 channel: one call opens the channel's serial line, then
// serves the queued writes (every one goes to the meter adapter, which
// refuses: the meters are read only), polls the interval blocks that are
// due with one GET-Request-Normal each and one round-robin block per pass,
// and stores the decoded values. No address discovery, no sharing.
#pragma once

#include "meter/dlt698_codec.h"
#include "tagdb/tag.h"

// The channel function of "dlt698"; -1 in every case, after closing its
// line (the channel's s is -1 again).
int dlt698_channel(channel_t *chan);

// Serves at most one queued write, waiting wait_ms for it: -2 nothing was
// pending or one was served, -1 woken with an empty write list.
int dlt698_check_write(dlt698_hd_t *hd, channel_t *chan, int wait_ms);

// Stores the count decoded values of block into the device's tags (each
// read-only, then read-write tag of the block's OAD takes the value of its
// index) and offers each stored tag to the abnormal-point log. 0.
int dlt698_update_tags(device_t *dev, const dlt698_poll_info_t *block, const void *values, int count,
                       channel_t *chan);

// Keep copies of the last transmission and reply in the channel's send_buf
// and recv_buf (under its frame-copy lock); 0.
int dlt698_raw_send_callback(dlt698_hd_t *hd, const uint8_t *frame, int len, void *channel);
int dlt698_raw_receive_callback(dlt698_hd_t *hd, const uint8_t *frame, int len, void *channel);
