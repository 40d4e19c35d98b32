// The tag interface: the one way the program finds a tag, reads it, queues
// a write to it, forces it and watches it, and the store through which the
// channel functions put polled values into tags.
//
// Result codes: 0 done; -1 key absent (reads, writes, force) or callback
// list full (registration); -2 the channel's write queue already holds more
// than TAGDB_MAX_PENDING_WRITES writes (writes) or key absent
// (registration); -3 tag forced or of no channel (writes; logged with the
// tag's name) or an argument is NULL.
//
// Integer values keep their 64 bits throughout. A double becomes an integer
// through change_float_to_int, except in the stores of polled values, the
// direct cache writes and the scaled integer paths of the by-pointer
// operations, which cut toward zero. Both conversions saturate at the
// int64 limits and give 0 for a NaN.
#pragma once

#include <cstdint>

#include "tagdb/tag.h"

// Lookup.
// The tag under key, or NULL when absent or an argument is NULL.
tag_t *find_tag_by_name(vantor_bridge_t *var, const char *key);
// The tag "<dev_no>.<node>", or NULL; a key longer than 95 characters is
// not found.
tag_t *find_tag_by_dev_and_node(vantor_bridge_t *var, const char *dev_no, const char *node);
// false when the key is absent; true when present, and when key or var is NULL.
bool check_tag_by_name(vantor_bridge_t *var, const char *key);

// Reads. data_type 1 asks for a double, anything else for an integer.
// 0; -1 key absent; -3 key, tag_val or var NULL.
int read_data_form_tag_by_name(vantor_bridge_t *var, const char *key, int data_type, tag_value_t *tag_val);
// The value times scale (a scale that counts as 1 leaves an integer as it
// is). 0; -1 NULL tag (the value is set to 0); -3 NULL tag_val.
int read_data_form_tag_by_p(tag_t *tag, int data_type, tag_value_t *tag_val, float scale);

// Queued writes.
// 0 queued, or skipped when no_change_no_set is set and the tag already
// holds the value (compared in the value's own view); -1 key absent; -2 too
// many writes pending on the channel; -3 tag forced, or key, tag_val or
// var NULL.
int write_data_to_tag_by_name(vantor_bridge_t *var, const char *key, tag_value_t *tag_val);
// Divides the caller's value by scale in place (unless the scale counts as
// 1), then queues it. 0 queued (a NULL tag is only logged); -2 too many
// pending; -3 tag forced or tag_val NULL.
int write_data_to_tag_by_p(tag_t *tag, tag_value_t *tag_val, float scale);

// Set a tag's read cache without a bus write: the old value moves to
// last_read_cache; no time stamp, no callback. 0; -1 tag absent.
int write_int_to_tag_cache_directly(const char *dev_no, const char *node, int64_t value);
int write_double_to_tag_cache_directly(const char *dev_no, const char *node, double value);

// Force. The forced value reaches the read cache at the tag's next store.
// 0; -1 key absent; -3 key, tag_val or var NULL.
int reflush_data_by_name_force(vantor_bridge_t *var, const char *key, tag_value_t *tag_val);
// Clears the force of one tag, or of every tag when key is NULL.
// 0; -1 key absent; -3 var NULL.
int clean_force_tag(vantor_bridge_t *var, const char *key);
// Calls action(tag, context) for every tag: channel by channel, device by
// device, the system tags, then the read-only, then the read-write tags.
// The OR of all results; -3 when var or action is NULL.
int do_some_action_foreach_tag(vantor_bridge_t *var, each_tag_cb action, void *context);
// The visitor that clears a tag's force; 0.
int clean_each_tag_force(tag_t *tag, void *context);

// Callbacks, called as cb(context, tag) on the storing thread. Refresh
// callbacks run at every store, change callbacks when a store changes the
// value (and at the first store). Registrations are never removed.
// 0; -1 the list already holds TAGDB_MAX_CALLBACKS; -3 tag or cb NULL.
int register_data_flush_cb_by_tag(vantor_bridge_t *var, tag_t *tag, tag_get_data_cb cb, void *context);
int register_data_collect_cb_by_tag(vantor_bridge_t *var, tag_t *tag, tag_get_data_cb cb, void *context);
// As by tag; also -2 key absent, -3 key or var NULL.
int register_data_flush_cb_by_name(vantor_bridge_t *var, const char *key, tag_get_data_cb cb, void *context);
int register_data_collect_cb_by_name(vantor_bridge_t *var, const char *key, tag_get_data_cb cb, void *context);
// Runs the tag's callbacks as after a store: the change callbacks when the
// store changed the value (the first store always does), then the refresh
// callbacks.
void reflush_data_up(tag_t *tag);

// Stores of polled values (channel functions). cur_ms is the millisecond
// clock reading of the poll. 0; -3 NULL tag.
int proto_set_tag(tag_t *tag, tag_value_t v, uint64_t cur_ms);
// The same without scale factor, scale and offset (values mirrored from
// other controllers).
int proto_set_tag_no_scale_offset(tag_t *tag, tag_value_t v, uint64_t cur_ms);

// Cut toward zero, then rounded away from zero when the remainder exceeds
// one half (2.5 -> 2, 2.51 -> 3, -2.5 -> -2, -2.51 -> -3); saturates at the
// int64 limits, 0 for a NaN.
int64_t change_float_to_int(double x);

// The value handlers a template point can name by its "handle" key, ended
// by a row with an empty name and function.
extern const handle_funptr handle_fptrs[];

namespace vb::tagdb {

// "<dev_no>.<tag_name>" in buf; false when either is NULL or the key does not
// fit (a cut key is never looked up, so it cannot match another cut key).
bool make_tag_key(char (&buf)[TAG_KEY_SIZE], const char *dev_no, const char *tag_name);

}  // namespace vb::tagdb
