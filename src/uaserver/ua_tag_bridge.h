// The tag-node bridge: the data sources of the tag variables, which hold no
// value of their own (a read answers from the tag's read cache with a
// quality from the device's online state, a write becomes a queued write on
// the tag's channel with its event-log and operation-log entries), and the
// small value writers and readers of plain variables.
//
// Threading. readTag and writeTag run on the server thread, under the server
// lock; they read the tag's caches without its lock (each is one atomic
// word). The writers and readers may be called from any thread: the stack
// server's internal read and write take the server lock themselves.
#pragma once

#include <memory>

#include "opcua/ua_server.h"
#include "records/records.h"
#include "tagdb/tag.h"
#include "uaserver/ua_server.h"

// The read callback of a tag variable (context: the tag). The internal
// session gets Good and nothing else. Otherwise the value is the read
// cache (Int32 of its low 32 bits for an integer tag, Double for any other)
// with status Good when the tag is forced, or fresh (state_code 0) on an
// online device, else Bad; always answered Good.
vb::ua::StatusCode readTag(const vb::ua::SessionInfo &session, const UA_NodeId &node, void *context,
                           vb::ua::DataValue &out);
// The write callback of a tag variable (context: the tag). The internal
// session gets Good and nothing else. Bad, without any entry or queued
// write, for a write without a value of the tag's kind, for a forced tag
// (logged "tag %s have force set!"), while the channel holds more than
// TAGDB_MAX_PENDING_WRITES writes at three readings in a row (two warnings,
// one error), and for a device offline. Otherwise: the event-log entry
// 70201 ":<tag>/<value>", the value into the write cache, the write queued
// on the channel, the operation-log entry (who the session's user name or
// "unknown", the device number, the translated "Set", the display name,
// the value) unless a slave controller is written by the user "host";
// Good. The channel applies the write later.
vb::ua::StatusCode writeTag(const vb::ua::SessionInfo &session, const UA_NodeId &node, void *context,
                            const vb::ua::DataValue &in);
// The two as one data source.
std::shared_ptr<vb::ua::DataSource> tag_data_source();

// Stores a written Int32 (widened) or Double in the tag's write cache.
void ua_write_data_to_tag(tag_t *tag, const vb::ua::Variant &value);

// Write a Double, Int32 or String value into a plain variable through the
// server's internal session, the numbers with status Good for state code 0
// and Bad otherwise, the text without status. The write's result is not
// looked at; nothing happens without a server.
void set_double_to_node(UA_SERVER_PARAM *ua_server_param, const UA_NodeId &id, int state_code, double value);
void set_int_to_node(vb::ua::Server *server, const UA_NodeId &id, int value, int state_code);
void set_char_to_node(vb::ua::Server *server, const UA_NodeId &id, const char *text);
// Read a plain variable's Int32, or its Double as a float, through the
// internal session into out: 0, or -1 when the read fails or gives no value
// of that type (logged). A tag variable gives no value this way.
int get_a_value_int(vb::ua::Server *server, const UA_NodeId &id, int *out);
int get_a_value_float(vb::ua::Server *server, const UA_NodeId &id, float *out);

namespace vb::uaserver {

// Where writeTag's operation-log entries go: opt_log_add, unless a test
// puts a recorder of its own here.
using opt_log_add_fn = int (*)(opt_log_t *log, const char *who, const char *opt, const char *optdev,
                               const char *what, const char *content);
opt_log_add_fn &tag_write_opt_log();

}  // namespace vb::uaserver
