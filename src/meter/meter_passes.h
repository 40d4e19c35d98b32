// The polling skeleton the DL/T 645 and DL/T 698.45 channels share: the
// interval pass over the due blocks in channel order, with the write
// service before each, and the round-robin cursor.
#pragma once

#include <cstdint>

#include "platform/utils.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag.h"

namespace vb::meter {

enum class pass_end { go_on, end_call };

inline bool channel_stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// Every interval block whose scan rate has passed, stamped as polled now:
// write() runs before each, poll(dev, proto, chunk, now) reads it and
// ends the pass (and the call) with end_call; polled is set when one was
// read.
template <class Write, class Poll>
pass_end interval_pass(channel_t *chan, bool &polled, Write &&write, Poll &&poll) {
  check_tag_state(chan);
  const uint64_t now = clock_get_ms();
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    if (channel_stopping()) return pass_end::end_call;
    write();
    chunk_interv_t *chunk = chan->chunks_interv[i];
    device_t *dev = chunk->dev_ptr;
    if (dev == nullptr || chunk->chunk_proto_ptr == nullptr) continue;
    if (now - static_cast<uint64_t>(chunk->last_poll) < chunk->poll_interv) continue;
    chunk->last_poll = static_cast<long long>(now);
    if (poll(dev, chunk->chunk_proto_ptr, chunk, now) == pass_end::end_call) return pass_end::end_call;
    polled = true;
  }
  return pass_end::go_on;
}

// The round-robin block to read now (the cursor moves past it), or
// nullptr when the channel has none or its record is empty.
inline chunk_nonstop_t *next_round_robin(channel_t *chan) {
  const int count = static_cast<int>(chan->chunks_nonstop.size());
  if (count == 0) return nullptr;
  if (chan->chunks_nonstop_index >= count || chan->chunks_nonstop_index < 0) chan->chunks_nonstop_index = 0;
  chunk_nonstop_t *chunk = chan->chunks_nonstop[static_cast<std::size_t>(chan->chunks_nonstop_index)];
  chan->chunks_nonstop_index = (chan->chunks_nonstop_index + 1) % count;
  if (chunk->dev_ptr == nullptr || chunk->chunk_proto_ptr == nullptr) return nullptr;
  return chunk;
}

}  // namespace vb::meter
