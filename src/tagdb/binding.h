// Gives every channel's poll blocks the list of the tags each block carries
// (each tag already knows one block of its own), through the binding of the
// channel's protocol family, and marks the tags the UI point configuration
// hides as not reported. Runs once at start-up, after every device is built
// and before the channel threads start.
#pragma once

#include "tagdb/tag.h"

// Every channel in order: its family's binding, then the hidden tags. The
// sum of the bindings' results.
int vantor_bridge_later_handle(void);

// Sets no_report on every read-only and read-write tag of the channel that
// the UI point configuration hides; 0.
int set_tag_no_show_no_report(channel_t *chan);
