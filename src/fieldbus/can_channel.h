// The CAN channel: one raw socket on the channel's CAN port; the frames of
// the blocks marked for it go out on schedule, every frame that passes the
// port's filters updates the tags of each block with its id, and queued
// tag writes become frames (the value codec is fieldbus/can_codec.h).
#pragma once

#include "fieldbus/can_port.h"
#include "fieldbus/proto_can.h"
#include "tagdb/tag.h"

// The channel function of the CAN family: -2 when the port cannot be
// opened, -1 after 6 consecutive send or read failures (socket closed);
// otherwise it returns only when the channel thread is asked to stop (-1).
int can_channel(channel_t *channel);

// Writes the frame on the socket: CAN_FRAME_BYTES (16) when the whole frame
// went out, else -1. Traced at the most verbose level.
int can_send(int can_fd, const can_frame *frame);

// Serves one queued write when the write semaphore is posted within
// time_out ms: 0 when nothing came or one write was served (either way),
// -1 when the semaphore was posted but the list was empty.
int can_channel_check_write(int can_fd, channel_t *channel, int time_out);

// Raw-frame hooks of a block (a null block is ignored). Nothing installs
// them and the channel does not call them; the stock hooks keep a copy of
// the bytes as the channel's last frame sent or received.
void can_set_raw_send_callback(proto_can_poll *poll, can_raw_cb cb, channel_t *channel);
void can_set_raw_receive_callback(proto_can_poll *poll, can_raw_cb cb, channel_t *channel);
void can_raw_send_callback(proto_can_poll *poll, const uint8_t *data, int data_length, channel_t *channel);
void can_raw_receive_callback(proto_can_poll *poll, const uint8_t *data, int data_length, channel_t *channel);
