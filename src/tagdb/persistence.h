// Tag persistence: the values of the tags kept across restarts, held in a
// memory file and copied to SQLite by the thread the start-up starts.
#pragma once

#include "tagdb/tag.h"

// Starts the thread (named thread_name) that copies the memory file of the
// store into its database every db_update_interval seconds; 0, or the
// thread-creation error.
int data_presistence_start(data_presistence_info *handle, const char *thread_name);
