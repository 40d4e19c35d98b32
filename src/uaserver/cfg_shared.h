// What the configuration methods share: how a branch writes its file and
// how a handler gives its one result.
#pragma once

#include <cjson/cJSON.h>

#include "common/ua_types.h"

namespace vb::uaserver::cfg {

// Replaces the file (a path of the program, before the root prefix) with
// text, atomically; secret: a new file is created owner-only. 0, or
// SAVE_CFG_WRITE_FAILED (logged) with the old content kept.
int write_text(const char *path, const char *text, bool secret = false);
// The same with root printed formatted, or compact.
int write_tree(const char *path, const cJSON *root, bool compact = false, bool secret = false);
// Gives text as the handler's one result (ua_fill_json_output); 0 whatever
// became of it.
int reply(function_data *output, int *output_num, const char *text);

}  // namespace vb::uaserver::cfg
