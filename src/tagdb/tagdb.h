// The root object and the making of records. The device configuration
// builds channels, devices and tags through these calls; tests and
// benchmarks use them to build a database directly.
#pragma once

#include "tagdb/tag.h"

// The root object, NULL before it is made.
vantor_bridge_t *get_vantor_bridge_var(void);
// Default sample_period of devices without a "period"; 10 at start.
void set_default_sample_rare(int rate);
int get_default_sample_rare(void);

namespace vb::tagdb {

// The device list a new tag joins; none: the tag map only (points made
// outside the template, such as a meter's "SyncTime" or extension tags).
enum class tag_list { ro, rw, sys, none };

// Makes the root object without any server (the start-up's
// vantor_bridge_creat adds them) and makes it the global root; the object
// lives for the process. Calling it again gives the same object.
vantor_bridge_t *make_root();

// Empties the root as the process began it: every channel's thread is
// stopped, then the channels, the tag map, the adapter-function map, the
// published device list and the external-adapter list are dropped from it.
// The records themselves stay where they are (whoever holds one may still
// read it). For tests only, each of which builds its own database: nothing
// may use the database meanwhile.
void clear_root_for_test();

// Whether the root has a place for one more channel of the protocol: the
// internal "EMS" and local-controller channels may take any of the 64
// places, a field channel only one of the first TAGDB_MAX_FIELD_CHANNELS, so
// that the internal ones always find theirs.
bool channel_place_left(const vantor_bridge_t *var, protocol_type_t proto);
// Appends a channel to the root: NULL when the root has no place left for
// it (channel_place_left, logged) or the name is empty.
channel_t *add_channel(vantor_bridge_t *var, const char *name, protocol_type_t proto, const char *protocol = nullptr);
// Appends a device to the channel: NULL when the channel holds 256 or the
// number is empty.
device_t *add_device(channel_t *chan, const char *no, const char *dev_type = nullptr);
// A device record on no channel yet (the device construction fills it
// before it knows the channel); never NULL.
device_t *new_device();
// Attaches a device made by new_device to its channel (chan_ptr), so that
// tags can be made for it; listed adds it to the channel's device list as
// well: false when the channel holds 256 already (the device stays
// attached, unlisted).
bool attach_device(channel_t *chan, device_t *dev, bool listed);
bool list_device(channel_t *chan, device_t *dev);
// Appends a poll block of dev to the channel's interval (or round-robin)
// list: NULL when the list holds TAGDB_MAX_POLL_BLOCKS already.
chunk_interv_t *add_interv_block(channel_t *chan, device_t *dev, uint32_t poll_interv, void *proto);
chunk_nonstop_t *add_nonstop_block(channel_t *chan, device_t *dev, void *proto);
// Releases a device that holds no tag and is on no channel's list: its
// record goes. Anything else is refused (false).
bool release_device(device_t *dev);
// Makes a tag of the device in one of its lists and enters it in the tag
// map under "<device no>.<name>" (or under key when given). NULL when the
// list is full, the name is empty, or the key is taken: the first tag
// under a key stays, the second is refused with a log line.
tag_t *add_tag(device_t *dev, const char *name, int data_type, tag_list list = tag_list::ro,
               const char *key = nullptr);

// The copy of a text the records keep for the life of the process.
const char *keep_text(const char *text);

}  // namespace vb::tagdb
