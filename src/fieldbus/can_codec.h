// The CAN field codec: a received frame's 8 data bytes (the poll block's
// buff) turned into the block's tags, and a queued write turned into a
// frame. The value codec is frame_codec.h's, over the 8 data bytes; CAN adds
// the mask/target gate of each tag's rule.
//
// Both functions run on the channel thread only: the block buffer, shared by
// reception, periodic transmission and writes, is not locked.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <functional>

#include "fieldbus/proto_can.h"
#include "tagdb/tag.h"

inline constexpr int CAN_DATA_BYTES = 8;

// Sends one frame on the channel's port (can_send): 16 when the whole frame
// went out, -1 when not. can_id carries the block's id as it stands
// (CAN_EXT_FRAME_FLAG is the socket's extended-frame flag).
using can_frame_sender = std::function<int(const struct can_frame &frame)>;

// Decodes the block's buffer into each of its tags, at cur_ms. With tags,
// first records a good exchange for the first tag's device
// (refresh_online_state). Then for each tag with a CAN rule: the gate
// ((data XOR data_target) AND data_mask must be 0, data byte 0 least
// significant) and the value, whose field must lie inside the 8 data bytes;
// a tag that fails either, or whose order does not fit its type, is left
// unchanged (order errors logged); an unsupported type logs "extract data
// error, date type isn't supported, ..." and the business line (level 3,
// area 71, object the tag's key). Last the block's tags and its first dlc
// bytes (as request and reply) go to abnormal_log_match_record. channel
// may be NULL. 0.
int extract_can_data(proto_can_poll *poll, uint64_t cur_ms, channel_t *channel);

// The tag's block: its channel's interval block poll_list_num when
// poll_list_type is 0, else the round-robin block; NULL when the tag has no
// channel or the index lies outside the lists.
proto_can_poll *can_tag_block(const tag_t *tag);

// Encodes the queued copy of a tag into its block's buffer (at the rule's
// byte_index, inside the 8 data bytes; the bytes stay there, so a block sent
// periodically carries the written value) and sends a frame through send:
// with send_id CAN_NO_SEND_ID the block's id, dlc and first dlc bytes;
// otherwise send_id with only the bytes placed (1, 2, 4 or 8). Returns
// send's result (16 sent, -1 not), or -1 without sending when the tag has
// no rule or block, the value cannot be encoded (order error, field past
// the 8 bytes, NaN) or the type is not writable ("write reg type error,
// [id:%d, index:0x%x, type=%d]" and the business line, level 2, area 70,
// object the tag's key). write_tag is not changed.
int can_tag_write_dev(const can_frame_sender &send, tag_t *write_tag);
