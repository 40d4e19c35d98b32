// A channel's bus lock and write list: every bus transaction is made under
// the bus lock, and every write reaches a bus through the write list, which
// the channel thread drains.
#pragma once

#include <memory>

#include "tagdb/tag.h"

// Lock and unlock the channel's bus (a plain mutex, not recursive).
void channel_lock(channel_t *chan);
void channel_unlock(channel_t *chan);

// Queues the tag's pending write (its write_cache) on its channel and posts
// the channel's write semaphore. A coalescing tag (write_type 1) with a
// copy already queued has that copy replaced in place.
void awake_dev_sync(tag_t *tag);
// The oldest queued write, or nullptr; the caller owns it.
std::unique_ptr<write_list_t> get_data_from_list(channel_t *chan);
// The number of queued writes.
int check_list_num(channel_t *chan);
// Takes the channel's write semaphore, waiting up to seconds + ms on the
// monotonic clock: 0 taken, -1 on time-out.
int sem_wait_time(vb::counting_sem *sem, int seconds, int milliseconds);
