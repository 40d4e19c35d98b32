// The copies a channel keeps of its last request and reply on the bus, for
// the abnormal-point log: replaced by the channel thread as frames pass,
// read when values are offered to the log, both under the channel's
// frame_copy_mu (a receiving thread offers its values beside the channel).
#pragma once

#include <cstdint>

#include "tagdb/tag.h"

namespace vb::meter {

// Replaces the copy of the last request (sent) or reply with a heap copy
// of the frame; nothing for nullptr or a length of 0 or less. A failed
// allocation leaves the copy empty (pointer and size always agree).
void keep_frame_copy(channel_t *chan, bool sent, const uint8_t *frame, int len);
// Drops both copies.
void drop_frame_copies(channel_t *chan);
// Offers the tags with the channel's frame copies to the abnormal-point
// log; abnormal_log_match_record's result.
int offer_to_abnormal_log(channel_t *chan, tag_t *const *tags, int count);

}  // namespace vb::meter
