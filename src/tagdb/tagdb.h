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

enum class tag_list { ro, rw, sys };

// Makes the root object without any server (the start-up's
// vantor_bridge_creat adds them) and makes it the global root; the object
// lives for the process. Calling it again gives the same object.
vantor_bridge_t *make_root();

// Appends a channel to the root: NULL when 64 exist or the name is empty.
channel_t *add_channel(vantor_bridge_t *var, const char *name, protocol_type_t proto, const char *protocol = nullptr);
// Appends a device to the channel: NULL when the channel holds 256 or the
// number is empty.
device_t *add_device(channel_t *chan, const char *no, const char *dev_type = nullptr);
// Makes a tag of the device in one of its lists and enters it in the tag
// map under "<device no>.<name>". NULL when the list is full, the name is
// empty, or the key is taken: the first tag under a key stays, the second
// is refused with a log line.
tag_t *add_tag(device_t *dev, const char *name, int data_type, tag_list list = tag_list::ro);

// The copy of a text the records keep for the life of the process.
const char *keep_text(const char *text);

}  // namespace vb::tagdb
