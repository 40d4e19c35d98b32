// The recording of tag values for the history of their variables, and the
// hand-off of changed values to the persistence store. Runs on the channel
// thread that refreshed the tag: no allocation, no lock of the server.
#pragma once

#include "tagdb/tag.h"
#include "uaserver/ua_server.h"

// Handed to the history with every value: the count the store reports
// (its queue depth) in cur; above limit / 0.75 a warning is logged.
struct ua_history_write_limit {
  int limit = 20000;
  int cur = 0;
};

// Records one refresh of tag by its history type (at most one value per
// refresh) and copies a changed value of a "both" tag of a persisting
// device into the persistence store when the server persists values; 0.
int save_history_data(UA_SERVER_PARAM *server, tag_t *tag);

// The legacy per-tag history table; nothing without a database (the
// running server passes none); 0.
int creat_table(void *db, const char *tag_key);

namespace vb::uaserver {

// The persistence copy of a refresh that changed the value of a "both" tag
// of a persisting device, when the server persists values (option -p).
void persist_changed_value(const UA_SERVER_PARAM &server, tag_t *tag);

}  // namespace vb::uaserver
