// Device online state, tag quality and the user_def settings of a device.
//
// The online state of a device is its system tag "Online" (slot 0 of
// sys_info_tags): channel functions report every good exchange with
// refresh_online_state and call check_online_state after a failed one; the
// check turns the time since the last good exchange into 1 or 0. Slot 1 is
// "ChannelLock", set by refresh_special_state. A forced system tag freezes:
// none of these calls change it.
//
// Tag quality (state_code, 0 good, 1 stale or last write failed) is refreshed
// by check_tag_state once per pass of a channel function:
//   - a tag of an interval block (poll_list_type 0, also every tag of a
//     virtual channel) is stale when it was last stored more than 120 s ago;
//   - a tag of a round-robin block (1) is refreshed once per round-robin
//     cycle, one block per pass; it is stale when it was last stored longer
//     ago than three cycles, and never sooner than an interval tag (120 s).
//     The cycle is the channel's measured pass time times its number of
//     round-robin blocks;
//   - a tag in no block (255) is not polled, so its age says nothing: it is
//     stale until its first store and good after it;
//   - a forced tag is always good.
// The check does not look at every tag on every pass: it judges the
// channel's tags when the first of its good tags comes to its age limit
// (the schedule it keeps in the channel), when the round-robin limit has
// shrunk, or when something changed a tag's state since the last check (a
// store of a stale tag, a force set or cleared, a write's result, a new
// tag: tag_quality_changed). So a pass sees the states it saw before, and a
// quiet channel costs no scan.
//
// The user_def settings ("key=value;key=value") are split once when the
// device is made and looked up by name while the device and its template
// are built.
#pragma once

#include <cstdint>

#include "tagdb/tag.h"

// Slots of the system tags.
inline constexpr int SYS_TAG_ONLINE = 0;
inline constexpr int SYS_TAG_CHANNEL_LOCK = 1;

// Age above which a tag of an interval block is stale, ms.
inline constexpr int64_t TAG_STALE_INTERVAL_MS = 120000;
// Round-robin cycles a tag may miss before it is stale.
inline constexpr int64_t TAG_STALE_ROUND_ROBIN_CYCLES = 3;

// Records a good exchange: last_refresh_time = now, Online = 1 (its refresh
// callbacks run every time).
void refresh_online_state(device_t *dev);
// Online = 1 unless no good exchange was ever made or the last one is more
// than offline_time_interval ms ago; writes the state to the business log.
void check_online_state(device_t *dev);
// The Online tag's value (1 or 0; 0 for a device without one).
int dev_is_online(device_t *dev);
int check_online(device_t *dev);
// Online = 0, last_refresh_time untouched.
void set_dev_offline(device_t *dev);
// Sets system tag number tag_id of the device to now_state.
void refresh_special_state(device_t *dev, int now_state, int tag_id);

// Refreshes state_code of every read-only and read-write tag of every
// device of the channel (when one may have changed, above); 0.
int check_tag_state(channel_t *chan);

namespace vb::tagdb {

// Something changed what the quality check gives for a tag of the channel:
// the next check judges the channel's tags. NULL does nothing.
void tag_quality_changed(channel_t *chan);
// The result of a queued write into the tag's quality: 0 when it
// succeeded, 1 when it failed; until the next check.
void set_write_state(tag_t *tag, bool ok);

}  // namespace vb::tagdb

// Splits user_def at ";" into user_def_list (empty pieces skipped).
void analysis_user_def(device_t *dev);
// Number of ";" in text, 0 for NULL.
int count_semicolons(const char *text);
// The value of the last item that holds name and reads as key=value, or
// default_val. An item with a "." anywhere is read as a float.
int find_int_in_user_def(device_t *dev, const char *name, int default_val);
float find_float_in_user_def(device_t *dev, const char *name, float default_val);

namespace vb::tagdb {

// The current staleness threshold of the channel's round-robin tags, ms.
int64_t round_robin_stale_ms(const channel_t *chan);

}  // namespace vb::tagdb
